// The frame jobs as the cache manager runs them. The manager decides which
// frames a host request touches; this object turns each of those parts into
// a job on the frame's active-frame request, keeps the pools the jobs come
// from (jobs, active-frame requests, the jobs' host requests and one engine
// request per job I/O), and answers the jobs' needs from the manager, its
// metadata, the cache device and the accelerated volume's I/O path. A job's
// cache-device I/O is its own member-disk request started on the cache
// device's Disk; its I/O to the accelerated volume goes down the layer's
// chain. All of it is carved from the engine's memory when the manager is
// built.
#pragma once

#include "nt/types.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/Sgl.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcFrameJob.h"


class NvcJobBridge final : public NvcFrameIo, public NvcJobHost {
public:
    NvcJobBridge(NvCacheManager* manager, RaidQob* engine, ULONG jobs, ULONG afrs, ULONG hostReqs);
    NvcJobBridge(const NvcJobBridge&) = delete;
    NvcJobBridge& operator=(const NvcJobBridge&) = delete;

    // Too few frame requests would keep the manager's request gate shut.
    bool ok() const {
        return jobCount_ != 0 && afrCount_ >= 2 * NvCacheManager::kAfrGateMark && hostReqCount_ != 0 && zeros_ != nullptr;
    }
    ULONG afrCount() const { return afrCount_; }

    // ---- what the manager asks of the jobs
    // One part of a host request on one frame; the part ends with the host
    // request's jobCompleted.
    bool queueFrameIo(NvcHostReq* hostReq, NvCacheFrameHdr* frame, ULONG64 lba, ULONG sectors, bool isWrite) override;
    bool queueDestage(NvCacheFrameHdr* frame, const QobEvent* completion) override;
    // A job writing zeros over `first`..`first + count` of the frame (the
    // wiper); `done` is posted with the job's status.
    bool queueWipe(NvCacheFrameHdr* frame, ULONG first, ULONG count, const QobEvent& done);
    // A Stage loading the frame's invalid sectors from the accelerated
    // volume; `done` is posted with the job's status. Only for a frame that
    // may take one now (stageNow).
    bool queueStage(NvCacheFrameHdr* frame, const QobEvent& done);
    // No job runs or waits on the frame that a stage must not overtake or
    // that would leave a queued stage with nothing to load.
    bool stageNow(const NvCacheFrameHdr* frame) const;
    bool frameBusy(const NvCacheFrameHdr* frame) const override;
    bool writeRunning(const NvCacheFrameHdr* frame) const override;
    void sectorsInvalidated(NvCacheFrameHdr* frame, ULONG mask) override;
    bool canTake(ULONG parts) override;
    bool queueRunIo(NvcHostReq* hostReq, NvCacheFrameHdr* const* frames, ULONG count, ULONG64 lba, ULONG sectors,
                    bool isWrite) override;
    bool runCanJoin(const NvCacheFrameHdr* frame, ULONG fromSector, bool isWrite) const override;
    bool hasActiveRequest(const NvCacheFrameHdr* frame) const { return afrOf(frame) != nullptr; }
    LONG destagesInProgress() const { return destagesInProgress_; }
    LONG backingInFlight() const { return backingInFlight_; }

    // ---- NvcJobHost
    LruManager& lru() override;
    ULONG64 frameBaseNba() const override;
    ULONG64 volumeSectors() const override;
    LONG cacheMode() const override;
    bool partialWrites() const override;
    NvCacheReq* allocJob() override;
    void freeJob(NvCacheReq* job) override;
    void waitForJob(NvActiveFrameReqs* afr) override;
    void releaseAfr(NvActiveFrameReqs* afr) override;
    void releaseHostReq(NvCacheHostReq* hostReq) override;
    NvCacheHostReq* takePartHostReq(NvCacheHostReq& whole, ULONG64 lba, ULONG sectors) override;
    void returnPartHostReq(NvCacheHostReq* part) override;
    bool startIo(NvcIo& io) override;
    void post(const QobEvent& event) override;
    void waitForVolumeIo(ULONG segment, const QobEvent& granted) override;
    void copyFromHost(NvCacheHostReq& hostReq, ULONG offset, void* to, ULONG bytes) override;
    void copyToHost(NvCacheHostReq& hostReq, ULONG offset, const void* from, ULONG bytes) override;
    void zeroHost(NvCacheHostReq& hostReq, ULONG offset, ULONG bytes) override;
    void logFrameEntry(NvCacheReq& job, const QobEvent& done) override;
    void logFrameRun(NvCacheReq& job, const QobEvent& done) override;
    bool cacheMarkedDirty(const QobEvent& whenMarked) override;
    void setDestageFlushNeeded(ULONG prb) override;
    void frameDirtied(NvCacheFrameHdr* frame) override;
    void frameCleaned(NvCacheFrameHdr* frame, bool wasBad) override;
    void markFrameBad(NvCacheReq& job, USHORT detail, bool countIfAlreadyBad) override;
    void writeLostAfterCompletion(NvCacheHostReq& hostReq, NvCacheReq& job) override;
    bool frameLost(const NvCacheFrameHdr* frame) const override;
    void incDestageInProgCount() override { ++destagesInProgress_; }
    void decDestageInProgCount() override {
        if (destagesInProgress_ > 0) --destagesInProgress_;
    }
    void cleanAreaFrameWritten(NvCacheFrameHdr* frame) override;
    void backingIoEnded(const NvcIo& io) override;
    void backingIoStarted();
    bool hostIoDone(NvCacheHostReq& hostReq, USHORT status, USHORT detail) override;
    void redoOnVolume(NvCacheHostReq& hostReq) override;
    void frameIdle() override;

    // ---- 4 KiB reads served straight from the cache device
    // Starts the read of `request` (sectors [lba, lba + 8) of one segment)
    // from its frame when every sector is valid, the frame has no active
    // request and a DMA request and a member request are free; false leaves
    // the request untouched for the normal path. `done` is called once the
    // read ended; with `redo` set when the read failed or the frame changed
    // under it (its data cannot be trusted): the request must then take the
    // normal path, whose jobs deal with the frame.
    using FastReadDone = NvcLayerHost::FastReadDone;
    bool fastRead(QobIoReq* request, FastReadDone done, void* context);
    ULONG fastReadsInFlight() const { return fastReadsOut_; }

private:
    // An engine request carrying one job I/O (or a host request's redo).
    // The cache-device slot of a job also owns the member-disk request that
    // carries it to the device.
    static constexpr ULONG kSlotSglEntries = 20;
    struct IoSlot {
        QobIoReq request;
        NvcIo* io;
        NvcJobBridge* owner;
        NvCacheHostReq* redoFor;
        MemberDiskReq* mdr;
        SglEntry sgl[kSlotSglEntries];
    };
    // A member request is split on a device with a smaller transfer size;
    // each piece's list is built in the request's own area, and a piece of a
    // slot's list never needs more elements than the list plus its cut.
    static constexpr ULONG kMdrSplitEntries = kSlotSglEntries + 4;
    // A read served straight from the cache device.
    struct FastRead {
        MemberDiskReq* mdr;
        NvcJobBridge* owner;
        QobIoReq* request;
        const NvCacheFrameHdr* frame;
        ULONG segment;
        ULONG sector;  // within the frame
        FastReadDone done;
        void* context;
        FastRead* next;  // the free list
    };
    static constexpr ULONG kFastReads = 64;
    // A job's frame record waiting for room in the delta log.
    struct LogWait {
        NvcJobBridge* owner;
        NvCacheReq* job;
        QobEvent done;
        LogWait* next;
        bool recorded;
        bool run;       // every frame of the job's run
        ULONG runNext;  // the run's frames recorded so far
    };

    NvActiveFrameReqs* afrOf(const NvCacheFrameHdr* frame) const;
    NvActiveFrameReqs* afrFor(NvCacheFrameHdr* frame);
    NvCacheReq* frameJob(NvCacheFrameHdr* frame, NvcJobType type, NvActiveFrameReqs*& afr);
    NvCacheHostReq* takeJobHostReq();
    ULONG jobIndex(const NvCacheReq* job) const { return static_cast<ULONG>(job - jobs_); }
    IoSlot* slotFor(NvcIo& io);
    bool buildSgl(IoSlot& slot, const NvcIo& io);
    bool appendEntry(IoSlot& slot, ULONG& count, const void* address, ULONG bytes);
    bool issue(IoSlot& slot, bool isRead, void (*done)(void*, QobIoReq*));
    bool issueMember(IoSlot& slot, const NvcIo& io, bool isRead);
    MemberDiskReq* carveMdr(ULONG splitEntries);
    static void slotDone(void* slot, QobIoReq* request);
    static void memberDone(void* slot, ULONG_PTR);
    static void fastReadEnded(void* fastRead, ULONG_PTR);
    void countFastReadServed();
    static void redoDone(void* slot, QobIoReq* request);
    static void cleanAreaEvent(void* self, ULONG_PTR frame);
    // Byte `offset` of a job host request's data within its manager request.
    static QobIoReq* hostRequestOf(NvCacheHostReq& r, ULONG& offset);
    void copyHost(NvCacheHostReq& r, ULONG offset, UCHAR* memory, ULONG bytes, int direction);
    void startLogWait(NvCacheReq& job, const QobEvent& done, bool run);
    void recordFrame(LogWait* w);
    bool compactRun(const NvCacheReq& job) const;
    static void logFlushed(void* wait, ULONG_PTR what);
    void retryLogWaits();

    NvCacheManager* mgr_;
    RaidQob* engine_;
    NvCacheReq* jobs_ = nullptr;
    ULONG jobCount_ = 0;
    NvCacheReq* freeJobs_ = nullptr;
    IoSlot* slots_ = nullptr;  // two per job: its cache-device and its backing request
    LogWait* logWaits_ = nullptr;
    LogWait* logWaitHead_ = nullptr;
    NvActiveFrameReqs** afrs_ = nullptr;
    ULONG afrCount_ = 0;
    USHORT* freeAfrStack_ = nullptr;
    ULONG freeAfrTop_ = 0;
    bool* afrWaitsForJob_ = nullptr;
    ULONG afrsWaiting_ = 0;
    NvCacheHostReq* hostReqs_ = nullptr;
    IoSlot* redoSlots_ = nullptr;
    ULONG hostReqCount_ = 0;
    USHORT* freeHostReqStack_ = nullptr;
    ULONG freeHostReqTop_ = 0;
    bool partsShort_ = false;  // a decision found too few: restart the layer on a release
    UCHAR* zeros_ = nullptr;
    UCHAR* bitBucket_ = nullptr;
    LONG destagesInProgress_ = 0;
    LONG backingInFlight_ = 0;
    // Job I/O counted into the layer's count (and the layer it went to).
    LONG layerCounted_ = 0;
    NvCache* countedLayer_ = nullptr;
    // Frames whose data was lost after an early completion. An entry counts
    // only while its frame is dirty: a frame cleaned, freed or reused is not
    // lost any more.
    static constexpr ULONG kLostFrames = 64;
    const NvCacheFrameHdr** lost_ = nullptr;
    FastRead* fastReads_ = nullptr;
    FastRead* freeFastReads_ = nullptr;
    ULONG fastReadsOut_ = 0;
};
