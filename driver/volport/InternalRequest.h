// The volume port's own SCSI commands and I/O controls to the units below it,
// and the pool they come from. Each carries its own SRB, is started through a
// deferred call on the lower layer's build and start I/O, completes through
// the shim like a host SRB, and is watched by a time-out that escalates from a
// LUN reset to a target reset to a bus reset.
#pragma once

#include "nt/miniport.h"
#include "platform/BlockPool.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"
#include "volport/VolPortRequest.h"

namespace volport {

class PhysicalUnit;
class InternalRequestPool;

enum InternalCommand : ULONG {
    CommandTestUnitReady = 0,
    CommandRead16 = 1,
    CommandWrite16 = 2,
    CommandSynchronizeCache = 3,
    CommandModeSelectExceptions = 4,
    CommandRequestSense = 5,
    CommandNone = 0xFFFFFFFF,  // the caller fills the SRB itself
};

// The outcome of a record write and its flush.
using RecordWritten = void (*)(VolPort* port, PhysicalUnit* unit, UCHAR srbStatus, void* context);

class InternalRequest : public VolPortRequest {
public:
    using Completion = void (*)(InternalRequest* request, void* context);

    class TimeoutTimer : public PlatformTimer {
    public:
        TimeoutTimer(PlatformTimerList* list, InternalRequest* r) : PlatformTimer(list, 0), request(r) {}
        void onExpired() override { request->onTimeout(); }
        InternalRequest* request;
    };

    InternalRequest(VolPort* port, InternalRequestPool* owningPool, PlatformTimerList* timers);

    void destroy() override;
    void complete() override;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;
    STOR_SCATTER_GATHER_LIST* getScatterGatherList() override { return sgList; }
    ULONG getStartIoPerformanceParameters(STARTIO_PERFORMANCE_PARAMETERS*) override {
        return STOR_STATUS_NOT_IMPLEMENTED;
    }

    // Queues the request's deferred call, which submits it; false when it could not be queued.
    bool start();
    static void submit(KDPC* dpc, void* context, void* argument1, void* argument2);
    void onTimeout();
    static void onResetDone(InternalRequest* reset, void* context);
    static void onDoneTraceAndFree(InternalRequest* request, void* context);
    // The adapter goes while the lower layer holds it: taken from the lower layer (once), then
    // its owner is told, now; the block stays for the late completion or until the pool learns
    // the lower layer has let go.
    bool takeFromLower();
    void giveUp(UCHAR status);

    // Where the request stands with the layer below. Only the move out of Held decides who
    // answers the owner: the lower layer's completion (Answered) or the reset escalation giving
    // up on it (Abandoned), whose later completion only returns the request.
    enum LowerState : UCHAR { LowerIdle, LowerHeld, LowerAnswered, LowerAbandoned };

    Completion completion;
    void* context;
    STOR_SCATTER_GATHER_LIST* sgList;
    SCSI_REQUEST_BLOCK ownSrb;
    UCHAR sense[18];
    UCHAR ownsData;
    DeferredCall call;
    TimeoutTimer timer;
    SCSI_REQUEST_BLOCK* hostSrb;  // the host SRB a copy stands for
    InternalRequestPool* pool;
    ULONG generation;     // changes with every allocation and every submission of the block
    UCHAR lowerState;     // a LowerState
    UCHAR abandoned;      // its owner was told it failed; a late completion only returns it
    UCHAR released;       // abandoned: set by the first of the owner's free and the late completion
    InternalRequest* resetTarget;  // reset requests: the request that timed out
    ULONG resetTargetGeneration;   // ... in the submission that timed out
    // Record writes: who hears the outcome, and the next write queued for the same unit.
    RecordWritten recordDone;
    void* recordContext;
    PhysicalUnit* recordUnit;
    InternalRequest* recordNext;
    InternalRequest* liveNext;     // the pool's list of the requests it handed out
    InternalRequest* livePrev;

private:
    bool abandon();
    void onResetTimeout();
    void onLateCompletion();
    static bool startReset(InternalRequestPool* pool, UCHAR function, const SCSI_REQUEST_BLOCK& address,
                           InternalRequest* timedOut, ULONG timedOutGeneration);
    static void failTimedOut(InternalRequest* timedOut, ULONG timedOutGeneration);
};

class InternalRequestPool {
public:
    // Creates the pools (sizes from the adapter's limits); the ones that cannot be made stay absent.
    void init(VolPort* port, PoolOwner* poolOwner, ULONG lowerSrbExtensionSize, ULONG maximumTransferLength);
    void destroy();

    InternalRequest* allocate(SCSI_REQUEST_BLOCK* hostSrb, bool hasData, ULONG command);
    InternalRequest* allocateWithData(SCSI_REQUEST_BLOCK* hostSrb, ULONG length, ULONG command);
    InternalRequest* buildCommand(ULONG command, ULONG length, InternalRequest::Completion completion, void* context,
                                  PhysicalUnit* unit);
    void free(InternalRequest** request);
    // The adapter is being removed: nothing new is handed out or sent down, and every request
    // the layer below holds is given up (its timer stopped, its owner told once).
    void close();
    bool closing() const { return __atomic_load_n(&closed, __ATOMIC_ACQUIRE) != 0; }

    VolPort* owner;
    BlockPool sgPool;
    BlockPool requestPool;
    BlockPool dataPool;
    ULONG requestOffset;  // where the request sits in a block: the lower SRB-extension area first
    UCHAR created;
    UCHAR closed;
    QueuedSpinLock liveLock;
    InternalRequest* live;  // every request handed out and not yet returned

private:
    void release(InternalRequest* request);
};

constexpr ULONG kInternalDataBytes = 0x20000;
constexpr ULONG kInternalDataTag = 0x74706C76;  // "vlpt"

}  // namespace volport
