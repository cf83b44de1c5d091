// A cache manager as frame jobs see it: the real LRU manager and frame-header
// table (two PRBs of Host frames), pools of jobs, AFRs and host requests, a
// worker queue, and two in-memory drives (the cache device and the
// accelerated volume) that carry out each request with injectable failures
// and can hold requests to show what is in flight. The double keeps the
// counts a manager keeps (dirty, bad, dirty-and-bad, destages in progress,
// backing requests) and marks frames bad as the manager's bad-frame path
// does: a media error marks the frame bad; a clean frame loses its sectors,
// a dirty one stays dirty.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "nvcache_frames/NvcTrace.h"
#include "nvcache_preos/LruDouble.h"
#include "raid/nvcache/NvcFrameJob.h"
#include "raid/nvcache/NvcMultiFrame.h"

namespace nvjobs {

struct IoRecord {
    NvcIo::Target target;
    UCHAR command;
    UCHAR ioClass;
    UCHAR traceKind;
    ULONG64 address;
    ULONG bytes;
};

struct HostIo {
    NvCacheHostReq* req = nullptr;
    std::vector<UCHAR> data;
    int completions = 0;
    USHORT status = 0;
    USHORT detail = 0;
    bool redone = false;
};

class JobHost : public NvcJobHost {
public:
    static constexpr ULONG kPrbs = 2;
    static constexpr ULONG64 kFrameBase = 64;
    static constexpr ULONG kJobs = 16;
    static constexpr ULONG kAfrs = 8;
    static constexpr ULONG kHostReqs = 8;

    JobHost();
    ~JobHost() = default;

    // ---- NvcJobHost
    LruManager& lru() override { return lru_; }
    ULONG64 frameBaseNba() const override { return kFrameBase; }
    ULONG64 volumeSectors() const override { return volumeSectors_; }
    LONG cacheMode() const override { return mode; }
    bool partialWrites() const override { return partial; }
    NvCacheReq* allocJob() override;
    void freeJob(NvCacheReq* job) override;
    void waitForJob(NvActiveFrameReqs* afr) override { jobWaiters.push_back(afr); }
    void releaseAfr(NvActiveFrameReqs* afr) override;
    void releaseHostReq(NvCacheHostReq* hostReq) override;
    NvCacheHostReq* takePartHostReq(NvCacheHostReq& whole, ULONG64 lba, ULONG sectors) override;
    void returnPartHostReq(NvCacheHostReq* part) override;
    bool startIo(NvcIo& io) override;
    void post(const QobEvent& event) override { events.push_back(event); }
    void waitForVolumeIo(ULONG, const QobEvent& granted) override { post(granted); }
    void copyFromHost(NvCacheHostReq& r, ULONG offset, void* to, ULONG bytes) override;
    void copyToHost(NvCacheHostReq& r, ULONG offset, const void* from, ULONG bytes) override;
    void zeroHost(NvCacheHostReq& r, ULONG offset, ULONG bytes) override;
    void logFrameEntry(NvCacheReq& job, const QobEvent& done) override;
    void logFrameRun(NvCacheReq& job, const QobEvent& done) override;
    bool cacheMarkedDirty(const QobEvent& whenMarked) override;
    void setDestageFlushNeeded(ULONG prb) override;
    void frameDirtied(NvCacheFrameHdr* frame) override;
    void frameCleaned(NvCacheFrameHdr* frame, bool wasBad) override;
    void markFrameBad(NvCacheReq& job, USHORT detail, bool countIfAlreadyBad) override;
    // As the manager's bridge: the flush owes an error, and a frame whose
    // cache write failed is lost (bad, dirty, its destage fails).
    void writeLostAfterCompletion(NvCacheHostReq&, NvCacheReq& job) override;
    bool frameLost(const NvCacheFrameHdr* frame) const override;
    void incDestageInProgCount() override { ++destagesInProgress; }
    void decDestageInProgCount() override { --destagesInProgress; }
    void cleanAreaFrameWritten(NvCacheFrameHdr*) override { ++cleanAreaWrites; }
    void backingIoEnded(const NvcIo& io) override {
        --backingInFlight;
        (io.command == NvcScsiOp::Read10 ? volumeReadSectors : volumeWriteSectors) += io.bytes / 512;
    }
    bool hostIoDone(NvCacheHostReq& r, USHORT status, USHORT detail) override;
    void redoOnVolume(NvCacheHostReq& r) override;
    void frameIdle() override { ++idleCalls; }

    // ---- what tests drive
    // Runs the worker queue until nothing is left (held requests stay held).
    void settle();
    // Completes the held requests in the order they were started.
    void releaseHeld();
    // Completes one held request, out of order.
    void releaseOne(size_t index);
    // Segment s lives in frame s (both PRBs filled with segments 0-255).
    NvCacheFrameHdr* frame(ULONG segment) { return lru_.frameHdr(segment); }
    void setFrame(ULONG segment, ULONG invalidMask, bool dirty);
    NvActiveFrameReqs* afrFor(NvCacheFrameHdr* frame);
    NvActiveFrameReqs* afrOf(NvCacheFrameHdr* frame);
    // A host request with its data, not split into jobs.
    HostIo& hostRequest(UCHAR command, ULONG64 lba, ULONG sectors, const std::vector<UCHAR>& writeData = {});
    // A host request split into one job per segment and queued.
    HostIo& submit(UCHAR command, ULONG64 lba, ULONG sectors, const std::vector<UCHAR>& writeData = {},
                   bool earlyCompletion = false);
    // A frame job (Destage, Stage, Wipe) queued on the segment's frame.
    NvCacheReq* queueFrameJob(NvcJobType type, ULONG segment, ULONG64 lba = 0, ULONG sectors = 0,
                              const QobEvent& completion = {});

    std::vector<UCHAR>& cacheDev() { return cache_; }
    std::vector<UCHAR>& volume() { return volume_; }
    std::vector<UCHAR> volumeSectorsAt(ULONG64 lba, ULONG sectors) const;
    std::vector<UCHAR> cacheFrameSectors(ULONG segment, ULONG first, ULONG sectors) const;
    void setVolumeSectors(ULONG64 sectors) { volumeSectors_ = sectors; }
    size_t freeJobs() const { return freeJobs_.size(); }
    size_t freeHostReqs() const { return freeHostReqs_.size(); }

    LONG mode = NvcMode::Performance;
    bool partial = true;
    bool markedDirty = true;
    bool holdAll = false;
    // Fails the request (status 6 with the given detail) when it returns
    // non-zero; the request is carried out otherwise.
    std::function<USHORT(const NvcIo&)> fail;
    // Refuses to start the request when it returns true (as a disk that
    // cannot take it does).
    std::function<bool(const NvcIo&)> refuse;

    std::vector<IoRecord> ios;
    std::deque<QobEvent> events;
    std::vector<NvcIo*> held;
    std::vector<std::pair<ULONG, NvcPackedEntry>> logged;
    std::vector<ULONG> destageBits;
    std::vector<QobEvent> dirtyMarkWaiters;
    std::vector<NvActiveFrameReqs*> jobWaiters;
    std::vector<std::unique_ptr<HostIo>> hostIos;
    LONG dirtyFrames = 0;
    LONG badFrames = 0;
    LONG dirtyAndBad = 0;
    LONG destagesInProgress = 0;
    LONG backingInFlight = 0;
    ULONG64 volumeReadSectors = 0;
    ULONG64 volumeWriteSectors = 0;
    int cleanAreaWrites = 0;
    int idleCalls = 0;
    int badCalls = 0;
    bool flushMustFail = false;
    std::vector<const NvCacheFrameHdr*> lostFrames;
    LONG jobsOut = 0;
    // Jobs held back from the pool: allocJob fails while it is above 0.
    int jobsWithheld = 0;

private:
    void carryOut(NvcIo& io);
    HostIo* hostIoOf(NvCacheHostReq* r);

    nvpreostest::LruDouble lru_;
    ULONG64 volumeSectors_ = 256 * 16;
    std::vector<UCHAR> cache_;
    std::vector<UCHAR> volume_;
    std::vector<NvCacheReq> jobs_;
    std::vector<NvCacheReq*> freeJobs_;
    std::unique_ptr<NvActiveFrameReqs[]> afrs_;
    std::vector<NvActiveFrameReqs*> freeAfrs_;
    std::vector<NvCacheHostReq> hostReqs_;
    std::vector<NvCacheHostReq*> freeHostReqs_;
};

// Each test starts with checks off, a clean error word and an empty trace.
class JobTest : public nvframes::NvcTest {
protected:
    std::vector<UCHAR> pattern(ULONG sectors, UCHAR seed) const {
        std::vector<UCHAR> bytes(sectors * 512);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<UCHAR>(seed + i * 13 + i / 512);
        return bytes;
    }
};

}  // namespace nvjobs
