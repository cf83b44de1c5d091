// The non-volatile cache's layer in an accelerated volume's I/O chain
// (IoPathMgr -> NvCache -> [IoCoalescer] -> RaidDev). The layer decides
// nothing about caching: it asks its manager what to do with each read and
// write, counts what it has outstanding in the cache and in the backing
// volume, serialises backing-store writes with its own LBA locks, holds new
// requests back in arrival order while the manager is short of resources,
// and sequences flush, stop and start. Everything runs on the engine worker.
#pragma once

#include "nt/types.h"
#include "raid/engine/LbaLockSet.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/NvcDecision.h"
#include "raid/volume/IoTarget.h"

class NvCache;
class RaidQob;
class RaidDev;
struct NvCacheFrameHdr;

// What staging did with one frame of the boot firmware's list.
enum class NvcOromStep : LONG {
    End = 0,           // no frame left: the walk is over
    StagedBefore = 1,  // nothing of it is left to load
    CannotStage = 2,   // a job on the frame keeps a stage out for now
    Queued = 3,        // a stage job was queued for it
    NoJob = 4,         // no job to stage with: the walk waits at this frame
};

// One of the manager's cache locks: the LBA lock a backing-store write holds
// against the cache, with what its grant needs.
struct NvcCacheLock {
    LbaLock lock;
    NvCache* layer;
    QobIoReq* request;
    NvcDecisionResult decision;
    NvcCacheLock* next;  // the pool's free list, or the manager's waiting line while held
    // A demotion around the write: the segments still to retire and who
    // waits for them to be durable.
    ULONG demoteNext;
    ULONG demoteLast;
    bool recordOwed;
    bool finalFlush;
    void* demoteOwner;  // the manager retiring them
    QobEvent demoteReady;
};

// What the layer needs of its manager.
class NvcLayerHost {
public:
    // ---- the request gate
    virtual bool reqsDisabled() const = 0;
    // Re-evaluates the gate and restarts every bound layer when it lifts.
    virtual void updateReqsDisabled() = 0;

    // ---- the decision
    // `missRequest` receives the request for the missed segments of a read
    // answered MissFragments; the layer completes it through its own stack.
    virtual NvcDecisionResult checkCaching(NvCache* layer, QobIoReq* request, bool isWrite,
                                           QobIoReq** missRequest) = 0;
    // The backing volume answered a read's missed segments.
    virtual void missFragmentDone(QobIoReq* missRequest) = 0;
    // Writes go through to the backing volume whatever the mode.
    virtual bool writeThroughOnly() const = 0;
    // Null when the pool is empty (the gate keeps that from happening).
    virtual NvcCacheLock* takeCacheLock() = 0;
    virtual void putCacheLock(NvcCacheLock* lock) = 0;
    // Marks (start) or unmarks (end) the request's cached frames as being
    // demoted. A start invalidates the written sectors and makes that
    // durable before `ready` is posted (argument 2: 0 done, 1 failed); it may
    // wait for resources, but never lets the write pass with frames that
    // still read as valid. An end posts `ready` at once.
    virtual void demoteRange(NvcCacheLock* lock, bool start, const QobEvent& ready) = 0;

    // ---- reads served straight from the cache device
    // Called once the read ended: with `redo` set when the request must take
    // the normal path after all (the read failed or its frame changed).
    using FastReadDone = void (*)(void* context, QobIoReq* request, bool redo);
    // Starts a 4 KiB read of one segment from its frame on the cache device
    // when every sector is valid there and nothing else works on the frame;
    // false leaves the request as it was. A manager without frame jobs
    // serves every read through the decision.
    virtual bool fastRead(QobIoReq* request, FastReadDone done, void* context) {
        (void)request;
        (void)done;
        (void)context;
        return false;
    }

    // ---- the flush
    // Asks for the flush gate; `granted` runs once cleaning and the delta log
    // are quiet. False when a request is already outstanding (it will run
    // the first asker's event).
    virtual bool requestFlushGate(const QobEvent& granted) = 0;
    virtual bool flushGateGranted() const = 0;
    // No frame job holds an active-frame request and no stage is out.
    virtual bool framesQuiet() const = 0;
    // Right before the lower flush: the destages so far are covered by it.
    virtual void beforeLowerFlush() = 0;
    // A durable delta-log flush; `done` argument 2: 0 written, 1 failed.
    virtual void flushDeltaLog(const QobEvent& done) = 0;
    // A cache write that failed after its request had completed: the next
    // flush of the volume reports it (once).
    virtual bool takeLostWrite() = 0;
    virtual void resumeAfterFlush() = 0;

    // ---- stop and start
    virtual void abortWiping() = 0;
    // Saves the whole cache metadata; `done` runs when it is on the device.
    virtual void saveMetadata(const QobEvent& done) = 0;
    // The top of the cache-device volume's chain, null without one.
    virtual IoTarget* cacheDeviceTarget() = 0;
    virtual void reloadHeader(const QobEvent& done) = 0;
    // ---- staging of the frames the boot firmware's log promoted
    // Frames promoted from the log still wait for their data.
    virtual bool oromStagingPending() const { return false; }
    // The manager's half of whether staging may go on now: no flush waits
    // for the gate, enough active-frame requests are free, the volume has
    // been idle long enough, the boot phase is over and the header's mode
    // is one that keeps clean data.
    virtual bool oromStageAllowed() { return false; }
    // Looks at `*cursor` (null: the list's most recently used frame), queues
    // a stage for it when it needs and can take one (its end posts `done`,
    // argument 2 the job's status) and moves the cursor to the next older
    // frame; NoJob leaves the cursor where it was.
    virtual NvcOromStep stageOromFrame(NvCacheFrameHdr** cursor, const QobEvent& done) {
        (void)cursor, (void)done;
        return NvcOromStep::End;
    }
    // The walk reached the list's end with every frame seen staged or staging.
    virtual void oromStagingEnded() {}

    // What must follow an attach before the layer answers its bind; `done`
    // runs when it has ended.
    virtual void afterAttach(const QobEvent& done) {
        if (done.callback != nullptr) done.callback(done.argument1, done.argument2);
    }

protected:
    ~NvcLayerHost() = default;
};

class NvCache final : public IoTarget {
public:
    // The request flags this layer owns.
    static constexpr USHORT kOneCompletionLeft = 0x8;  // the next completion finishes the request
    static constexpr USHORT kBypassCache = 0x80;       // not to be looked up in the cache
    // The classifier has answered for the request: its word is in layer word
    // kClassWord. A request sent back to the layer's queue is still one
    // request when the decision runs it again: classified a second time the
    // classifier would count it twice and take it for the start of a new
    // stream. Held only while the layer holds the request (the layers below
    // own the words once it is passed down).
    static constexpr USHORT kClassified = 0x2000;
    static constexpr ULONG kClassWord = 1;
    static constexpr ULONG kMaxBytes = 0x200000;

    enum class FlushState : ULONG { Idle = 0, Requested = 1, Issued = 2 };

    NvCache(RaidQob* engine, RaidDev* raidDev);

    // The classifier's word kept for the request, false when none is kept.
    static bool classifiedBefore(const QobIoReq* request, ULONG* flags);
    static void keepClassification(QobIoReq* request, ULONG flags);
    static void dropClassification(QobIoReq* request);

    // Takes the manager; the layer is then the volume's top cache layer.
    void attachHost(NvcLayerHost* host, LONG slot);
    void detachHost();

    // ---- the chain's operations
    // Offers the layer to the engine's manager; the reply names this layer
    // when it was taken, else `lower` (the layer stays out of the chain).
    void bind(IoTarget* lower, const IoTargetDone& done) override;
    void read(QobIoReq* request) override;
    void write(QobIoReq* request) override;
    void writeLong(QobIoReq* request) override;
    void trim(QobIoReq* request) override;
    void cacheFlush(QobIoReq* request) override;
    // Passed down; then staging of the boot firmware's frames goes on when
    // it may, and the manager's flush gate is re-evaluated.
    void stageFrames() override;
    void stop(QobIoReq* request) override;
    void start(QobIoReq* request) override;

    // ---- the gate
    // Re-reads the manager's gate; when it lifts, the queued requests run
    // from a posted event, in arrival order.
    void scheduleRestart();
    void restartPendingReqs();

    // A completion of a host request: the first of two only marks it.
    void decHostIosInProgress(QobIoReq* request);
    void decMissTgtIosInProgress();
    // Jobs that take backing-volume I/O of their own count it here.
    void incCacheTgtIos() { ++cacheTgtIosInProgress; }
    void decCacheTgtIos();
    // The manager's frame jobs all ended: a flush waiting for them runs.
    void framesWentIdle() {
        if (flushState == FlushState::Requested) tryIssueFlush();
    }

    // ---- staging of the boot firmware's frames (NvcOromStage.cpp)
    bool canStageOromFrames() const;
    // Queues stages while it may; `oneFinished`: a stage of this walk ended.
    void stageOromFrames(bool oneFinished);
    // Posts stageOromFrames(false) to the worker.
    void postStageOromFrames();
    LONG stagesInFlight() const { return stagesOutstanding; }
    // The current pass: frames found staged, stages queued, frames skipped busy.
    ULONG64 passStagedBefore() const { return passBefore; }
    ULONG64 passStagedNew() const { return passNew; }
    ULONG64 passCannotStage() const { return passCannot; }
    static constexpr LONG kMaxStagesOutstanding = 30;

    LONG currentMode() const { return mode; }
    void setMode(LONG newMode) { mode = newMode; }
    LONG clientSlot() const { return slot; }
    bool requestsEnabled() const { return reqsEnabled; }
    ULONG pendingCount() const;
    FlushState currentFlushState() const { return flushState; }
    LONG hostIos() const { return hostIosInProgress; }
    LONG missIos() const { return missTgtIosInProgress; }
    LONG cacheIos() const { return cacheTgtIosInProgress; }
    RaidDev* accelerated() const { return raidDev; }

    // Counters the statistics record takes.
    ULONG64 readsCompleted = 0;
    ULONG64 writesCompleted = 0;
    ULONG64 readSectors = 0;
    ULONG64 writeSectors = 0;
    ULONG64 flushes = 0;

private:
    bool queuePendingReq(QobIoReq* request);
    void requeueFront(QobIoReq* request);
    void execRead(QobIoReq* request, bool mayReadFast = true);
    bool fastReadHit(QobIoReq* request);
    void execWrite(QobIoReq* request);
    void trimPassDown(QobIoReq* request);
    void runPending(QobIoReq* request);
    void tryIssueFlush();
    void completeCacheFlush();
    void failNow(QobIoReq* request);
    bool volumeFailed() const;
    void checkRequest(QobIoReq* request, const char* flushing, const char* tooLarge) const;

    static void restartEvent(void* layer, ULONG_PTR);
    static void oromStageDone(void* layer, ULONG_PTR status);
    static void stageOromEvent(void* layer, ULONG_PTR);
    static void hostIoDone(void* layer, QobIoReq* request);
    static void missIoDone(void* layer, QobIoReq* request);
    static void fastReadDone(void* layer, QobIoReq* request, bool redo);
    static void missFragDone(void* layer, QobIoReq* request);
    static void lockGranted(void* cacheLock, ULONG_PTR);
    static void demoteStarted(void* cacheLock, ULONG_PTR failed);
    static void backingWriteDone(void* cacheLock, QobIoReq* request);
    static void demoteEnded(void* cacheLock, ULONG_PTR);
    static void trimDone(void* layer, QobIoReq* request);
    static void flushGateGrantedEvent(void* layer, ULONG_PTR);
    static void lowerFlushDone(void* layer, QobIoReq* request);
    static void deltaLogFlushed(void* layer, ULONG_PTR failed);
    static void metadataSaved(void* layer, ULONG_PTR);
    static void cacheDeviceStopped(void* layer, QobIoReq* request);
    static void lowerStopped(void* layer, QobIoReq* request);
    static void cacheDeviceStarted(void* layer, QobIoReq* request);
    static void lowerStarted(void* layer, QobIoReq* request);
    static void headerReloaded(void* layer, ULONG_PTR);

    RaidQob* engine;
    RaidDev* raidDev;
    NvcLayerHost* host = nullptr;
    LONG slot = -1;
    LONG mode = NvcMode::Off;
    LONG hostIosInProgress = 0;
    LONG missTgtIosInProgress = 0;
    LONG cacheTgtIosInProgress = 0;
    FlushState flushState = FlushState::Idle;
    QobIoReq* flushReq = nullptr;
    QobIoStatus flushResult{};
    LbaLockSet cacheLocks;
    LONG locksPending = 0;
    bool reqsEnabled = false;
    bool restartPosted = false;
    bool restartRunning = false;
    QobIoReq* pendingHead = nullptr;
    QobIoReq* pendingTail = nullptr;
    QobIoReq* stopReq = nullptr;
    QobIoReq* startReq = nullptr;
    LONG stagesOutstanding = 0;
    NvCacheFrameHdr* stageCursor = nullptr;  // the next frame to look at; null: from the most recent
    bool stageWalkStarted = false;           // the cursor's pass has begun (null is also its start)
    bool stagePosted = false;
    bool stagingRunning = false;
    ULONG64 passBefore = 0;
    ULONG64 passNew = 0;
    ULONG64 passCannot = 0;
};
