// The top layer of a volume's I/O chain and the single entry of host I/O into
// the volume. It queues host requests, dispatches them by command code into
// the chain, counts what is in the chain, and quiesces the chain for stops,
// synchronize-cache and for those who need the volume idle (array-lock
// preemption). Every quiesce is preceded by one internal cache flush. All of
// it runs on the engine's worker.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"
#include "raid/volume/IoTarget.h"

class RaidQob;
class RaidDev;

// Finds the host's sequential streams in units of 1024 sectors, so that the
// coalescer can tell a stream's requests from random ones.
class SeqStreamDetector {
public:
    static constexpr ULONG kSlots = 8;
    static constexpr ULONG64 kEmpty = 0xFFFFFFFFull;
    static constexpr LONG kMaxScore = 67;
    static constexpr LONG kSequentialScore = 42;

    // check's results.
    static constexpr LONG kNotSequential = 0;
    static constexpr LONG kStreamOpened = 1;
    static constexpr LONG kContinuesStream = 2;
    static constexpr LONG kCrossingNoStream = 3;

    struct Slot {
        ULONG64 firstUnit;
        ULONG64 lastUnit;  // kEmpty when the slot is free
        LONG score;
        bool sequential;
    };

    void reset(ULONG strip);
    LONG check(ULONG64 lba, ULONG sectors);

    LONG lastHit;
    LONG activeStreams;
    ULONG unitSize;
    ULONG strip;
    ULONG unitShift;
    ULONG unitMask;
    bool enabled;
    Slot slots[kSlots];

private:
    LONG update(ULONG64 first, ULONG64 extra);
    void settle(ULONG k, bool duplicateNoted);
    void emptySlot(ULONG i);
    bool sequentialHit(Slot& slot, ULONG64 unit);
};

// The quiesce grants of an IoPathMgr.
struct FlushSyncInfo {
    static constexpr LONG Idle = 0;
    static constexpr LONG Requested = 1;  // the marker is queued
    static constexpr LONG Granting = 2;
    static constexpr LONG Held = 3;

    LONG state;
    QobEventList waiters;
    RaidDev* volume;
    LONG holders;

    // Hands the path to the next waiter. False when nobody holds it
    // afterwards (the caller restarts I/O).
    bool grantNext(RaidQob* engine);
};

// The argument 2 a quiesce requester's event is posted with when it could not
// be queued; the requester asks again.
constexpr ULONG_PTR kQuiesceNotQueued = static_cast<ULONG_PTR>(-1);

class IoPathMgr : public IoTarget {
public:
    // Layer flags.
    static constexpr ULONG kCoalescerBound = 0x1;
    static constexpr ULONG kVolCacheBound = 0x2;
    static constexpr ULONG kNvCacheBound = 0x4;
    static constexpr ULONG kPathBuilding = 0x8;

    // The memory of the path's layers, taken right behind the path object:
    // whatever is allocated after them (a raid device's volume objects, built
    // again at a re-bind, and spans added later) never lies where the host's
    // requests are counted and coalesced.
    struct LayerPlaces {
        void* readStream;
        void* writeStream;
        void* coalescer;
    };
    static LayerPlaces takeLayerPlaces(RaidQob* engine);
    IoPathMgr(RaidQob* engine, RaidDev* raidDev, const LayerPlaces& places);

    // The table: every request operation is submitCb; the command code
    // decides.
    void read(QobIoReq* request) override;
    void write(QobIoReq* request) override;
    void writeLong(QobIoReq* request) override;
    void trim(QobIoReq* request) override;
    void cacheFlush(QobIoReq* request) override;
    void powerMgmt(QobIoReq* request) override;
    void shutdown(QobIoReq* request) override;
    void deviceReset(QobIoReq* request) override;
    void lunReset(QobIoReq* request) override;
    void passThrough(QobIoReq* request) override;
    void stop(QobIoReq* request) override;
    void start(QobIoReq* request) override;

    // Builds the chain below this layer and calls `done` when it stands.
    void buildIoPath(const IoTargetDone& done);

    // The worker-event form of submit: {submitCb, IoPathMgr, request}.
    static void submitCb(void* ioPathMgr, ULONG_PTR request);
    // The start routine of a Disk that is one of the engine's own volumes.
    static bool submitFromDisk(void* ioPathMgr, QobIoReq* request);
    void submit(QobIoReq* request);

    // The quiesce bracket: the event runs on the worker once no host request
    // of this volume is in the chain; resumeIo ends it. False when the
    // requester could not be queued; its event is then posted with argument 2
    // kQuiesceNotQueued so it is not left waiting.
    bool quiesceIo(const QobEvent& linkEvent);
    void resumeIo();

    // Fails every queued request with `detail`.
    void destroyPendingHostReqs(USHORT detail);

    void processPendingHostReqs();
    void dispatchPending();

    RaidQob* engine;
    SeqStreamDetector* readStream;
    SeqStreamDetector* writeStream;
    // The layers that may stand between this one and the RaidDev, each held
    // as the layer it is in the chain: the IoCoalescer (null without the
    // engine's coalesced-request pool), the NvCache (bound only for a volume
    // cached on a non-volatile cache device) and the VolCache (null without
    // the engine's CacheMgr).
    IoTarget* coalescer;
    IoTarget* nvCache;
    IoTarget* volCache;
    RaidDev* volume;
    LONG activeReqCount;
    QobIoReq* pendingHead;
    QobIoReq* pendingTail;
    bool blockPendingIoReqsQueue;
    // The queue is worked through by one loop: a request that completes
    // inside its own dispatch asks for another pass instead of running the
    // queue from within, so a long queue needs the stack of one request.
    bool dispatching{};
    bool dispatchAgain{};
    FlushSyncInfo flushSync;
    QobIoReq flushSyncReq;
    bool markerQueued;
    QobIoReq flushIoReq;
    bool internalFlushIssued;
    // What the internal flush answered: a synchronize that waited for it has
    // nothing else to say whether the data reached the members.
    QobIoStatus internalFlushResult;
    IoTargetDone buildDone;
    ULONG layerFlags;

private:
    void appendPending(QobIoReq* request);
    void pushPendingFront(QobIoReq* request);
    QobIoReq* popPending();
    void queueMarker();

    bool currentlyQuiesced(QobIoReq* request);
    // A stop whose flush failed: answered with that failure, the path runs on.
    void refuseStop(QobIoReq* request);
    void restartIo();
    void streamCheck(SeqStreamDetector* detector, QobIoReq* request);
    // False when the request was failed instead of dispatched.
    bool volumeChecks(QobIoReq* request);
    bool passesSuspendedQueue(const QobIoReq* request) const;
    void submitPastQueue(QobIoReq* request);
    void failUnknown(QobIoReq* request);

    // The chain, layer by layer: each continues in the bind-done of the
    // layer it bound.
    static void bindCoalescer(void* ioPathMgr, ULONG_PTR boundLayer);
    static void bindNvCache(void* ioPathMgr, ULONG_PTR boundLayer);
    static void bindTop(void* ioPathMgr, ULONG_PTR boundLayer);
    bool volumeNvCached() const;
    bool volCacheWanted() const;

    static void completeIo(void* ioPathMgr, QobIoReq* request);
    static void completeFailedIo(void* ioPathMgr, QobIoReq* request);
    static void completePassThrough(void* ioPathMgr, QobIoReq* request);
    static void quiescedCmdDone(void* ioPathMgr, QobIoReq* request);
    static void internalFlushDone(void* ioPathMgr, QobIoReq* request);
    static void startCompleted(void* ioPathMgr, QobIoReq* request);
    static void stopCompleted(void* ioPathMgr, QobIoReq* request);
    static void failUnknownCb(void* ioPathMgr, ULONG_PTR request);
    void finishIo(QobIoReq* request);
};
