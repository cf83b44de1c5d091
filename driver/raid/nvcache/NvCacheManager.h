// The engine-wide manager of the non-volatile cache: one per engine, built
// when the engine becomes ready. It owns the cache device's metadata manager,
// the frame tables (as the LRU manager), the packed metadata and the delta
// log, the fixed pools every cache request is served from, the gate that
// holds new host requests back while a pool runs low, the flush gate, and the
// one client slot through which an NvCache layer uses it. It makes the caching
// decision for each read and write of that layer and hands the frame work to
// the frame jobs (NvcFrameIo).
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/Sgl.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheDeltaLog.h"
#include "raid/nvcache/NvCacheIoTarget.h"
#include "raid/nvcache/NvCacheMdMgr.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/nvcache/NvCachePackedMd.h"
#include "raid/nvcache/NvCacheStats.h"
#include "raid/nvcache/NvcAggrDetector.h"
#include "raid/nvcache/NvcDecision.h"
#include "raid/nvcache/NvcIdleClean.h"
#include "raid/nvcache/NvcModeHost.h"

class Disk;
class RaidQob;
class VendorSpecificDriveHandler;
class NvcPowerBridge;

class NvCacheManager;
class NvcJobBridge;
class NvcModeBridge;
class NvCacheModeMgr;
class NvcLightRoaming;
class NvcLightRoamingBridge;
struct NvcBootLogCounts;

// One host request inside the cache: the jobs it waits for and, for a read
// whose missed segments the backing volume serves, the request for them.
struct NvcHostReq {
    static constexpr ULONG kMissSglBytes = 288 * sizeof(SglEntry);

    QobIoReq* request;
    NvCache* layer;
    NvCacheManager* manager;
    ULONG64 lba;
    ULONG sectors;
    LONG jobsOutstanding;
    bool earlyCompletionAllowed;
    bool failed;
    NvcHostReq* next;  // the pool's free list
    QobIoReq missReq;
    SglEntry fragment[kMissSglBytes / sizeof(SglEntry)];
    SglEntry missSgl[kMissSglBytes / sizeof(SglEntry)];

    // One job of the request ended; the last one completes the request
    // through its layer and returns this record to the pool.
    void jobCompleted(QobIoStatus status);
};

// What the decision needs of the frame jobs: the work on one frame. The frame
// jobs keep their own per-frame state (active-frame requests) and count it
// in the manager's active-frame pool.
class NvcFrameIo {
public:
    // Queues a job moving sectors [lba, lba + sectors) of the request between
    // the host buffer and the frame; it ends with hostReq->jobCompleted.
    virtual bool queueFrameIo(NvcHostReq* hostReq, NvCacheFrameHdr* frame, ULONG64 lba, ULONG sectors,
                              bool isWrite) = 0;
    // Writes the frame's dirty sectors to the backing volume; `completion`
    // is posted when done. False when the frame's requests are busy.
    virtual bool queueDestage(NvCacheFrameHdr* frame, const QobEvent* completion) = 0;
    // A job runs or waits on the frame.
    virtual bool frameBusy(const NvCacheFrameHdr* frame) const = 0;
    // A write job runs on the frame.
    virtual bool writeRunning(const NvCacheFrameHdr* frame) const = 0;
    // Sectors of the frame were invalidated: a Stage running on it must not
    // make them valid again.
    virtual void sectorsInvalidated(NvCacheFrameHdr* frame, ULONG mask) {
        (void)frame;
        (void)mask;
    }
    // Whether jobs for `parts` frame parts can be queued now; when not, the
    // layer is restarted once some come back.
    virtual bool canTake(ULONG parts) {
        (void)parts;
        return true;
    }
    // Queues one job for a run of `count` hits that are consecutive frames
    // (frames[0..count)), moving sectors [lba, lba + sectors) of the request
    // in one cache-device transfer; false (nothing taken) when the run
    // cannot be had now, and the caller serves the frames one by one.
    virtual bool queueRunIo(NvcHostReq* hostReq, NvCacheFrameHdr* const* frames, ULONG count, ULONG64 lba,
                            ULONG sectors, bool isWrite) {
        (void)hostReq, (void)frames, (void)count, (void)lba, (void)sectors, (void)isWrite;
        return false;
    }
    // Whether a run starting at `fromSector` of this frame can share it
    // with the run already holding some of its sectors.
    virtual bool runCanJoin(const NvCacheFrameHdr* frame, ULONG fromSector, bool isWrite) const {
        (void)frame, (void)fromSector, (void)isWrite;
        return false;
    }

protected:
    ~NvcFrameIo() = default;
};

// Pool sizes (the engine's memory may give fewer).
struct NvcPoolSizes {
    ULONG hostReqs = 512;
    ULONG dmaReqs = 22400;
    ULONG cacheReqs = 22400;
    ULONG cacheLocks = 512;
    ULONG activeFrameReqs = 4480;
};

class NvCacheManager final : public NvCacheMgr,
                             public LruManager,
                             public NvCacheMdOwner,
                             public NvCacheLogClient,
                             public NvcLayerHost {
public:
    // NvInitState.
    enum class InitState : LONG {
        Built = 0,
        GrantingMemory = 1,
        ReadyToAssociate = 2,
        Loading = 3,
        Operational = 4,
        Unavailable = 5,
    };

    static constexpr ULONG kDmaLowMark = 17;
    static constexpr ULONG kDmaResumeMark = 14933;
    static constexpr ULONG kAfrGateMark = 35;        // fewer free: requests wait
    static constexpr ULONG kAfrReleaseMark = 1120;   // re-evaluate the gate on the way up
    static constexpr LONG kIdleCleanGateMark = 18;   // this many or fewer: requests wait
    static constexpr ULONG kMinAfrBuffers = 64;

    // Reads the parameters and builds the pools from the engine's current
    // memory areas; `ok()` tells whether the metadata objects were had.
    NvCacheManager(RaidQob* engine, const NvcPoolSizes& sizes = NvcPoolSizes{});
    bool ok() const;

    // ---- the engine's view
    void saveMetadataCallback() override;
    NvCacheMdView* metadataManager() override { return &md_; }
    NvCacheInvalidDataWiper* wiper() override { return wiper_; }
    void setWiper(NvCacheInvalidDataWiper* w) { wiper_ = w; }
    void setFrameIo(NvcFrameIo* io) { frameIo_ = io; }
    // The frame jobs the manager built for itself (null when memory ran out).
    NvcJobBridge* frameJobs() const { return jobs_; }
    // The mode manager and the wiper, with what they need of the manager.
    NvcModeBridge* modeHost() const { return modeBridge_; }
    // The power savings of the attached layer (null before the first attach).
    NvcPowerBridge* powerSavings() const { return power_; }
    NvCacheModeMgr* modeMgr() const;
    const NvcFrameCounts& frameCounts() const { return counts_; }

    // ---- sizing
    ULONG getNvCacheDramSizeInKb();
    ULONG64 getCacheSizeInBlocks() const;
    Disk* cacheDisk() const { return cacheDisk_; }
    ULONG64 cacheDeviceSectors() const { return cacheDeviceSectors_; }
    const NvcParams& params() const { return params_; }

    // ---- frames
    // Takes the frame memory for the layout's frames, builds an empty cache
    // and opens the metadata for it. False when the frames do not fit.
    bool setupFrames(void* memory, ULONG deviceFrames);

    // ---- the engine's start-up
    // The pool sizes the engine builds with: what fits its cache block
    // beside the metadata objects, the rest going to active-frame buffers.
    static NvcPoolSizes enginePoolSizes();
    // The engine's builder: the manager in the block's cached area, and the
    // DRAM it needs for its frame tables and buffers (0: no cache here).
    static NvCacheMgr* buildForEngine(RaidQob* engine, UCHAR* block, ULONG* dramNeedKb);
    // Takes the table memory, parks `ready` and loads the cache from its
    // device; false (and `ready` not kept) when there is nothing to load.
    bool makeOperational(UCHAR* tableMemory, ULONG64 tableBytes, const QobEvent& ready) override;
    void tick() override;
    // The engine suspends for shutdown or removal: no idle pass starts any
    // more, the shutdown window opens and boot-time caching ends.
    void shutdownSuspendBegins() override;
    // Ends boot-time caching (the first minute, or its budget spent); once.
    void endBootCaching();
    bool bootCachingOver() const { return classify.bootPhaseOver; }
    bool shuttingDown() const { return shuttingDown_; }
    bool cachesVolume(ULONG family, ULONG volumeId) const override {
        const NvCacheControlData& header = md_.image();
        return header.cachedFamily != 0 && header.cachedFamily == family && header.cachedVolumeId == volumeId;
    }
    // Why the last start-up left the cache out of use; null when it is used.
    const char* unavailableReason() const { return whyUnavailable_; }
    // The accelerated volume this start-up keeps offline because its newest
    // data may be on a cache that cannot be used; null when none is held.
    // The hold lives only in this run: nothing of it reaches the volume's
    // metadata, so the volume loads with its cache when the drive is back.
    const RaidDev* heldVolume() const { return heldVolume_; }
    bool holdsOffline(const RaidDev* volume) const override { return volume != nullptr && volume == heldVolume_; }
    // The cache device was lost or keeps failing while the volume runs: its
    // disk is given up and the cache forced towards Off (a write-back cache
    // destages what it still can; frames it cannot read fail the volume
    // rather than let it serve older blocks).
    void failCacheDevice(const char* why);
    bool cacheDeviceGivenUp() const { return deviceGivenUp_; }
    const NvcIdleCleanClock& idleClock() const { return idleClock_; }
    LONG idleCleansOutstanding() const { return idleCleansOut_; }
    ULONG dirtySegments() const { return dirtySegCount(); }
    // What the last load did with the device's contents.
    enum class LoadKind : LONG { None = 0, Cold = 1, Warm = 2, Refused = 3 };
    LoadKind lastLoad() const { return loadKind_; }

    // ---- initialisation
    InitState initState() const { return initState_; }
    // Parks `waiter` until the cache is operational (posted with its own
    // argument) or unavailable (argument -1); posted at once when settled.
    void waitOperational(const QobEvent& waiter);
    void setInitState(InitState s);

    // ---- the client
    // Attaches the layer; false when the slot is taken.
    bool attachClient(NvCache* layer);
    // The bind's offer: taken when the cache device is there, its metadata
    // names this volume (or none), and every segment of the volume gets a
    // frame key of its own. The layer starts in the header's mode.
    bool attachLayer(NvCache* layer) override;
    IoTarget* layerFor(RaidDev* volume) override;
    void clearDanglingClients();
    NvCache* client() const { return client_; }

    // ---- the layer's host
    bool reqsDisabled() const override { return reqsDisabled_; }
    void updateReqsDisabled() override;
    NvcDecisionResult checkCaching(NvCache* layer, QobIoReq* request, bool isWrite, QobIoReq** missRequest) override;
    void missFragmentDone(QobIoReq* missRequest) override;
    bool writeThroughOnly() const override { return policy_ == NvcPolicy::WriteThroughOnly; }
    NvcCacheLock* takeCacheLock() override;
    void putCacheLock(NvcCacheLock* lock) override;
    void demoteRange(NvcCacheLock* lock, bool start, const QobEvent& ready) override;
    bool requestFlushGate(const QobEvent& granted) override;
    bool flushGateGranted() const override { return flushGate_ == FlushGate::Granted; }
    bool framesQuiet() const override;
    void beforeLowerFlush() override { log_.resetAllDestageFlushNeeded(); }
    void flushDeltaLog(const QobEvent& done) override;
    bool takeLostWrite() override;
    void resumeAfterFlush() override;
    void abortWiping() override;
    void saveMetadata(const QobEvent& done) override;
    IoTarget* cacheDeviceTarget() override;
    bool fastRead(QobIoReq* request, FastReadDone done, void* context) override;
    void reloadHeader(const QobEvent& done) override;
    // Staging of the frames the boot firmware's log promoted (NvcOromStage.cpp).
    bool oromStagingPending() const override { return oromStagingPending_; }
    bool oromStageAllowed() override;
    NvcOromStep stageOromFrame(NvCacheFrameHdr** cursor, const QobEvent& done) override;
    void oromStagingEnded() override { oromStagingPending_ = false; }
    // What a pass over the boot firmware's log left: frames it promoted
    // without data wait for staging (which holds idle cleaning back).
    void bootLogProcessed(const NvcBootLogCounts& counts);
    // Seconds since the last caching decision (the host's last I/O).
    ULONG hostIdleSeconds() const { return hostIdleSecs_; }
    static constexpr ULONG kStageMinFreeAfrs = 192;
    // The partition table's protection after an attach (NvcLightRoaming).
    void afterAttach(const QobEvent& done) override;
    const NvcLightRoaming* lightRoaming() const;

    // ---- the flush gate's other side: cleaning and log flushes
    void noteCleaningStarted() { ++cleansOutstanding_; }
    void noteCleaningEnded();
    // A cache write that failed after its request had completed.
    void noteLostWrite() { lostWrite_ = true; }

    // ---- pools
    // DMA requests as a count with the gate's marks.
    bool getDmaReq();
    void putDmaReq();
    ULONG dmaFree() const { return dmaFree_; }
    bool dmaLow() const { return dmaLow_; }
    // Active-frame requests as a count, taken and released by the frame jobs.
    bool takeFreeAfr();
    void releaseAfr();
    ULONG afrFree() const { return afrFree_; }
    ULONG afrTarget() const { return afrTarget_; }
    ULONG hostReqsFree() const { return hostReqFree_; }
    ULONG cacheLocksFree() const { return lockFree_; }
    NvcHostReq* takeHostReq();
    void putHostReq(NvcHostReq* r);

    // ---- frame work
    NvcCleanResult cleanFrame(NvCacheFrameHdr* frame, const QobEvent* completion) override;
    void invalidateSectors(NvCacheFrameHdr* frame, ULONG first, ULONG count);

    // ---- state read by the decision
    NvcClassifyState classify{};
    LONG policy() const { return policy_; }
    void setPolicy(LONG p) { policy_ = p; classify.policy = p; }
    bool inConnectedStandby = false;
    // Bandwidth aggregation of a hybrid module's halves is on.
    bool aggregationEnabled() const { return aggr_.enabled != 0; }
    ULONG lowResourceWriteMisses = 0;
    ULONG notCachedReads = 0;
    ULONG notCachedWrites = 0;
    ULONG hits = 0;
    ULONG aggregatedRequests = 0;  // served by the backing half for bandwidth

    NvCacheMdMgr& md() { return md_; }
    NvCacheDeltaLog& deltaLog() { return log_; }
    NvCachePackedMd& packed() { return packed_; }

    // ---- what configuration requests and management ask of the cache
    ULONG64 cacheSizeInBlocks() override;
    ULONG64 tablesBuiltForBlocks() override;
    NvCacheControlData* header() override { return &md_.image(); }
    bool attachedMode(const RaidDev* volume, LONG* mode) override;
    bool changeMode(LONG mode) override;
    bool transitionProgress(ULONG* toDestage, ULONG* destaged) override;
    bool recordCachedVolume(const RaidDev* volume, LONG mode, const QobEvent& done) override;
    bool cacheDeviceCreated(RaidDev* device, const QobEvent& done) override;
    bool resetMetadata(const QobEvent& done) override;
    NvCacheStats* statistics(NvCacheStatsLive* live) override;
    void frameFigures(ULONG* usable, ULONG* valid, ULONG* dirty, ULONG* bad) override;
    // Connected standby (NvcPowerManager.cpp).
    void powerStateChangeNotify(bool enter, bool allowed) override;
    void thermalThrottleChanged(bool throttled) override { thermalThrottled = throttled; }
    void hitFigures(ULONG* readHits, ULONG* writeHits, ULONG* readMisses, ULONG* writeMisses) override;
    bool failed() const override { return initState_ == InitState::Unavailable; }
    NvCacheStats stats_{};

protected:
    // ---- the LRU manager's side
    void countQueuedDestage(NvCacheFrameHdr* frame, ULONG kind) override;
    RaidQob* getEngine() override { return engine_; }
    // The delta log's compact records (multi-frame runs, free-frame runs)
    // follow the engine's start-up switch, which the platform's "NVC MULTI
    // FRAME" feature switch sets.
    bool compactLogRecords() const;
    // The power-savings side steers the clean area (NvcPowerManager.cpp).
    bool cleanAreaMayGrow() override;
    bool framesCleanable() override;
    void notePurgedPrbs(ULONG, ULONG) override {}
    bool prbEvicting(NvcPrbDesc* prb) override;

    // ---- the metadata manager's side
    ULONG dirtySegCount() const override;
    ULONG64 frameTableAddress() const override { return reinterpret_cast<ULONG64>(promoBlkSet.base); }
    NvCacheStats* attachedStats(NvCacheStatsLive*) override { return nullptr; }
    bool recordCleanBatch(ULONG batch, const QobEvent& then) override;

    // ---- the delta log's side
    void framesFreed(ULONG first, ULONG count) override;
    void cacheDeviceFailed() override;
    bool flushAcceleratedVolume(const QobEvent& done) override;

private:
    // The decision itself; checkCaching counts what it answered in the
    // statistics record.
    NvcDecisionResult decideCaching(NvCache* layer, QobIoReq* request, bool isWrite, QobIoReq** missRequest);
    void countDecision(bool isWrite, NvcDecisionResult result, ULONG sectors);
    friend class NvcJobBridge;
    friend class NvcModeBridge;
    friend class NvcLightRoamingBridge;
    enum class FlushGate : LONG { Idle = 0, Requested = 1, Granted = 2 };

    struct Lookup;
    void lookupRange(ULONG first, ULONG last, bool isWrite, Lookup& out);
    // The hits served by one multi-frame job.
    NvcRunChoice chooseHitRun(Lookup& look, LONG mode, bool isWrite, ULONG64 lba, ULONG64 end);
    // The LRU update of a request's hits by its classification, then the
    // Boot and HiPri lists held to their limits.
    void ageHits(const Lookup& look, const NvcClassifyOutcome& outcome, bool isWrite);
    static void releaseSetupGuard(void* hostReq, ULONG_PTR);
    NvcDecisionResult oversizeDecision(ULONG first, ULONG last, bool isWrite);
    static void cleanDone(void* self, ULONG_PTR);
    bool buildMissRequest(NvcHostReq* hr, const Lookup& look);
    // Promotion of the misses (NvcPromotion.cpp).
    bool promotionAllowed(LONG mode, const NvcClassifyOutcome& outcome, ULONG hitCount, ULONG missCount,
                          ULONG64 requestEnd) const;
    ULONG promoteMisses(NvcHostReq* hr, const ULONG* misses, ULONG missCount, ULONG type, bool isWrite);
    ULONG promotionsByType_[kNvcFrameTypeCount]{};
    void checkFlushGate();
    static void flushGateEvent(void* self, ULONG_PTR);
    static void deltaLogFlushed(void* waiter, ULONG_PTR what);
    static void metadataSaved(void* self, ULONG_PTR what);
    static void demoteLogged(void* self, ULONG_PTR what);
    static void headerRead(void* self, ULONG_PTR);
    void demoteStep(NvcCacheLock* lock);
    static void demoteFlushed(void* lock, ULONG_PTR what);
    void retryDemotes();
    ULONG queuedIdleCleans = 0;
    ULONG queuedLruCleans = 0;
    // A frame job's cache-device I/O failed: a media error makes the frame
    // bad; a clean frame's sectors are then the volume's again, a dirty
    // frame keeps its data (it exists nowhere else) and stays dirty.
    void frameJobFailed(NvCacheFrameHdr* frame, bool failedWrite, USHORT detail, bool countIfAlreadyBad);
    void decDirtyAndBad();
    NvcFrameCounts counts_{};
    NvcJobBridge* jobs_ = nullptr;
    NvcModeBridge* modeBridge_ = nullptr;
    NvcLightRoamingBridge* lightRoaming_ = nullptr;
    NvcCacheLock* demoteWaitHead_ = nullptr;
    QobEventList volumeFlushWaiters_{};
    QobEventList volumeFlushNext_{};
    void startVolumeFlush();
    static void volumeFlushed(void* self, QobIoReq* request);
    Disk* findCacheDisk() const;

    // Start-up: association, header, packed metadata, lists, log, pre-OS work.
    void startAssociation();
    static void assocHeaderRead(void* self, ULONG_PTR);
    static void packedLoaded(void* self, ULONG_PTR what);
    static void tailRelocated(void* self, ULONG_PTR what);
    static void logOpened(void* self, ULONG_PTR what);
    static void preOsDone(void* self, ULONG_PTR what);
    static void coldTrimmed(void* self, ULONG_PTR what);
    bool takeTableMemory();
    void rebuildFromEntries();
    void openLog();
    void finishInit(bool ok);
    void failLoad(const char* why);
    void holdWriteBackVolumeOffline(RaidDev* volume, const char* why);
    void holdOffline(RaidDev* volume);
    RaidDev* heldVolume_ = nullptr;
    // Whether the cache device volume can still serve the cache.
    bool cacheDeviceLost() const;
    bool deviceGivenUp_ = false;
    // The header's clean mark follows a flush of the accelerated volume, so
    // that nothing a destage wrote sits only in a drive's volatile cache
    // when the mark says the volume holds everything.
    void startHeaderClean();
    bool dirtyBesidesPinnedSegment0() const;
    static void headerCleanFlushed(void* self, ULONG_PTR);
    bool headerCleanRunning_ = false;
    ULONG headerCleanWrites_ = 0;
    ULONG writeDecisions_ = 0;
    bool lastVolumeFlushFailed_ = false;
    // The reset of the metadata waits for a flush of the volume.
    static void resetVolumeFlushed(void* self, ULONG_PTR);
    QobEvent resetDone_{};
    bool resetRunning_ = false;
    // The tick's idle cleaning: a pass hands dirty frames of every cached
    // list to destaging, at most the tier's cleans at a time.
    void idleCleanPass();
public:
    // Whether an idle pass may start now (re-evaluates the power-savings
    // clean-area mode on the way).
    bool bgCleanAllowed();
    // Set and cleared as the engine's thermal zone throttles and recovers.
    bool thermalThrottled = false;

private:
    NvcIdleCleanClock idleClock_{};
    LONG idleCleansOut_ = 0;
    ULONG idleCursor_ = 0;  // the frame the next idle pass starts at
    static void idleCleanDone(void* self, ULONG_PTR);
    static constexpr ULONG kBootCachingTicks = 60;
    ULONG bootTicks_ = 0;
    bool bootCachingEnded_ = false;
    bool shuttingDown_ = false;
    UCHAR* tableMemory_ = nullptr;
    ULONG64 tableBytes_ = 0;
    class NvcMdSequences* sequences_ = nullptr;
    const char* whyUnavailable_ = nullptr;
    LoadKind loadKind_ = LoadKind::None;

    // The header image comes first in the metadata manager; it is the first
    // member so that the crash-dump instance can find it from the manager.
    NvCacheMdMgr md_;
    NvCachePackedMd packed_;
    NvCacheDeltaLog log_;
    RaidQob* engine_;
    NvCacheInvalidDataWiper* wiper_ = nullptr;
    NvcFrameIo* frameIo_ = nullptr;
    Lookup* look_ = nullptr;
    NvcParams params_{};
    LONG policy_ = NvcPolicy::Classifier;
    Disk* cacheDisk_ = nullptr;
    ULONG64 cacheDeviceSectors_ = 0;
    // Bandwidth aggregation of a hybrid module's two halves, and the watch
    // of the backing half's SLC buffer it brings (NvcAggrManager.cpp).
    AggrDetector aggr_{};
    VendorSpecificDriveHandler* slc_ = nullptr;
    void startAggregation(RaidDev* volume);
    // AggrDisable, AggrFastRd/Wr, AggrSlowRd/Wr, AggrUseSlowFirstRd/Wr.
    static constexpr ULONG kAggrParamFirst = 59;
    static constexpr ULONG kAggrParamCount = 7;
    bool readRegistryProfile();
    // The decision's aggregation step (NvcAggrManager.cpp): true with
    // `result` when the backing half takes the request. `classFlags` is the
    // classifier's word for it: a registered range stays off the split, and
    // a long stream keeps its placement in the classifier's stream slot.
    bool aggregationTakes(bool isWrite, ULONG classFlags, NvCacheFrameHdr* const* hits, ULONG hitCount,
                          NvcDecisionResult* result, bool* cleanDirtyAfter);
    void cleanAggregatedDirtyHits(NvCacheFrameHdr* const* hits, ULONG hitCount);
    bool aggregationDecides(bool isWrite, ULONG classFlags);
    // Power savings of the accelerated volume (NvcPowerManager.cpp).
    NvcPowerBridge* power_ = nullptr;
    void startPowerSavings(NvCache* layer);
    InitState initState_ = InitState::Built;
    QobEventList initWaiters_{};
    NvCache* client_ = nullptr;
    bool reqsDisabled_ = true;
    bool lostWrite_ = false;
    bool oromStagingPending_ = false;
    ULONG hostIdleSecs_ = 0;
    ULONG64 hostIosAtTick_ = 0;
    // The boot firmware's list walked from its most recent frame towards
    // older ones, frame by frame, whatever holes its PRBs have.
    NvCacheFrameHdr* newestOromFrame() const;
    NvCacheFrameHdr* olderOromFrame(NvCacheFrameHdr* frame) const;
    // Sectors of the frame inside the volume that are still to be loaded.
    bool oromFrameNeedsStage(const NvCacheFrameHdr* frame) const;

    // Pools.
    NvcHostReq* hostReqHead_ = nullptr;
    ULONG hostReqFree_ = 0;
    NvcCacheLock* lockHead_ = nullptr;
    ULONG lockFree_ = 0;
    ULONG dmaFree_ = 0;
    ULONG dmaTotal_ = 0;
    bool dmaLow_ = true;
    ULONG afrFree_ = 0;
    ULONG afrTarget_ = 0;

    // The flush gate and what it waits for.
    FlushGate flushGate_ = FlushGate::Granted;
    QobEvent flushGateDone_{};
    LONG cleansOutstanding_ = 0;
    bool bgCleanRunning_ = false;

    // Waiters of a delta-log flush, a save and a header reload.
    static constexpr ULONG kLogWaiters = 4;
    struct LogWaiter {
        NvCacheManager* manager;
        QobEvent done;
        bool inUse;
    };
    LogWaiter logWaiters_[kLogWaiters]{};
    QobEvent reloadDone_{};
    QobIoReq volumeFlushReq_{};
    bool volumeFlushRunning_ = false;
};
