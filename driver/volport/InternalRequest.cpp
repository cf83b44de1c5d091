/*
 * Runs the port's own SRBs through the lower layer: the pool builds a request in a block, start
 * queues it as a DPC, submit hands it down, and complete calls the owner's completion. An atomic
 * lower state decides who ends a request, since an answer, a timeout and adapter removal can race.
 * A request that times out is followed by a LUN reset, then a target reset, then a bus reset, and
 * is at last failed to its owner. One abandoned while held below keeps its memory until both its
 * owner and the late completion have let go.
 */
#include "volport/InternalRequest.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/DriverGlobals.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"

namespace volport {

namespace {
constexpr ULONG kRequestPoolInitial = 32;
constexpr ULONG kRequestPoolInitialDump = 8;
constexpr ULONG kDataPoolInitial = 8;
constexpr ULONG kResetRetryMs = 1000;
constexpr UCHAR kModeSelectExceptionsCdb[10] = {0x55, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x00};
}  // namespace

// ================================================================ request

InternalRequest::InternalRequest(VolPort* port, InternalRequestPool* owningPool, PlatformTimerList* timers)
    : VolPortRequest(port, &ownSrb), completion(nullptr), context(nullptr), sgList(nullptr), ownSrb(), sense(),
      ownsData(0), call(), timer(timers, this), hostSrb(nullptr), pool(owningPool), generation(0),
      lowerState(LowerIdle), abandoned(0), released(0), resetTarget(nullptr), resetTargetGeneration(0),
      recordDone(nullptr), recordContext(nullptr), recordUnit(nullptr), recordNext(nullptr), liveNext(nullptr),
      livePrev(nullptr) {}

void InternalRequest::destroy() {
    // The buffer goes back the way it came: to the fixed pool in a crash dump, to StorPort
    // otherwise. A host's buffer, copied in with its SRB, has ownsData 0 and is left alone.
    if (ownsData != 0 && ownSrb.DataBuffer != nullptr) {
        if (isCrashdumpMode()) {
            pool->dataPool.free(ownSrb.DataBuffer);
        } else {
            StorPortFreePool(owner, ownSrb.DataBuffer);
        }
        ownSrb.DataBuffer = nullptr;
        ownsData = 0;
    }
    timer.cancel();
}

// Takes the lower layer's answer, and also serves submit and buildIo when they end a request
// without passing it down. Only a request in LowerHeld moves to LowerAnswered and reaches its
// owner, so a second completion of the same submission is merely traced.
void InternalRequest::complete() {
    if (!isCrashdumpMode()) {
        timer.cancel();
    }
    UCHAR expected = LowerHeld;
    if (!__atomic_compare_exchange_n(&lowerState, &expected, static_cast<UCHAR>(LowerAnswered), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        if (expected == LowerAbandoned) {
            onLateCompletion();
        } else {
            VP_TRACE(TRACE_LEVEL_ERROR, "volport::InternalRequest::complete %u:%u:%u not held below (state %u)",
                     ownSrb.PathId, ownSrb.TargetId, ownSrb.Lun, expected);
        }
        return;
    }
    if (hostSrb == nullptr) {
        owner->logSrb(SrbCompleted, &ownSrb);
    }
    if (completion != nullptr) {
        completion(this, context);
    }
}

void InternalRequest::onLateCompletion() {
    // Its owner was told long ago; the lower layer has let go of it at last.
    VP_TRACE(TRACE_LEVEL_WARNING, "volport::InternalRequest::complete late completion %u:%u:%u", ownSrb.PathId,
             ownSrb.TargetId, ownSrb.Lun);
    // Two sides must let go of an abandoned request: its owner through free, and the lower layer
    // here. Whoever comes first changes released from 0 to 1 and leaves; whoever finds 1 returns
    // the block. If the owner was first, the free called here reads 1 as well and goes on to
    // release.
    if (__atomic_exchange_n(&released, 1, __ATOMIC_ACQ_REL) != 0) {
        InternalRequest* self = this;
        pool->free(&self);
    }
}

// Winning the exchange takes the right to answer away from the lower layer: complete then fails
// its own exchange and treats the answer as late. False means the request was not held below, so
// the caller must leave its outcome alone.
bool InternalRequest::abandon() {
    UCHAR expected = LowerHeld;
    if (!__atomic_compare_exchange_n(&lowerState, &expected, static_cast<UCHAR>(LowerAbandoned), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return false;
    }
    abandoned = 1;
    timer.cancel();
    return true;
}

// Unlike abandon, this leaves the timer running: close calls it with liveLock held, and giveUp
// cancels the timer after the lock is dropped.
bool InternalRequest::takeFromLower() {
    UCHAR expected = LowerHeld;
    if (!__atomic_compare_exchange_n(&lowerState, &expected, static_cast<UCHAR>(LowerAbandoned), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return false;
    }
    abandoned = 1;
    return true;
}

// Call this only after takeFromLower has succeeded, because it sets the status without looking at
// lowerState. The completion may free the request, so nothing may be read from it afterwards.
void InternalRequest::giveUp(UCHAR status) {
    timer.cancel();
    VP_TRACE(TRACE_LEVEL_WARNING, "volport::InternalRequest::giveUp %u:%u:%u function 0x%x cdb 0x%x held below",
             ownSrb.PathId, ownSrb.TargetId, ownSrb.Lun, ownSrb.Function, ownSrb.Cdb[0]);
    ownSrb.SrbStatus = status;
    if (completion != nullptr) {
        completion(this, context);
    }
}

BOOLEAN InternalRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    Held<PhysicalUnit> unit = owner->findUnit(UnitAddressKey::make(request->PathId, request->TargetId, request->Lun));
    // A paused unit takes nothing new. complete accepts the request because submit has already
    // marked it held, and it may free it, so the 0 returned here tells submit to stop touching it.
    if (unit && unit->paused != 0) {
        request->SrbStatus = SRB_STATUS_BUSY;
        complete();
        return 0;
    }
    return owner->lowerBuildIo(request);
}

BOOLEAN InternalRequest::startIo(SCSI_REQUEST_BLOCK* request) { return owner->lowerStartIo(request); }

bool InternalRequest::start() {
    // The request goes down later, from the DPC, and not inside the caller's stack. On false this
    // call queued nothing, and the caller still has to dispose of the request.
    call.argument1 = this;
    return getOsServices()->queueDpc(&call);
}

namespace {

// Every allocation and every submission gets its own: an escalation that outlived the
// submission it was started for (the block freed, or the request reused for another command)
// must not fail what came after.
ULONG nextGeneration() {
    static ULONG last = 0;
    ULONG generation = __atomic_add_fetch(&last, 1, __ATOMIC_RELAXED);
    // Zero is skipped when the counter wraps, because release leaves 0 in a returned block: after
    // 0xFFFFFFFF the first add gives 0 and the second gives 1.
    if (generation == 0) {
        generation = __atomic_add_fetch(&last, 1, __ATOMIC_RELAXED);
    }
    return generation;
}

}  // namespace

void InternalRequest::submit(KDPC*, void*, void* argument1, void*) {
    auto* self = static_cast<InternalRequest*>(argument1);
    self->generation = nextGeneration();
    // Held must be set before any path that can end the request: the closing check and a paused
    // unit both go through complete, which accepts no other state.
    __atomic_store_n(&self->lowerState, static_cast<UCHAR>(LowerHeld), __ATOMIC_RELEASE);
    if (!isCrashdumpMode()) {
        // Starts the timeout afresh, so time spent between allocation and submission does not
        // count. TimeOutValue is in seconds: 30 becomes 30000 ms.
        self->timer.start(self->ownSrb.TimeOutValue * 1000);
    }
    self->owner->logSrb(SrbSubmitted, &self->ownSrb);
    if (self->pool->closing()) {
        // The adapter is going: a lower layer being removed must not take new work.
        self->ownSrb.SrbStatus = SRB_STATUS_NO_DEVICE;
        self->complete();
        return;
    }
    if (self->buildIo(&self->ownSrb)) {
        // Logged before the call, because the lower layer may complete the request, and its owner
        // free it, before lowerStartIo returns.
        self->owner->logSrb(SrbPassedDown, &self->ownSrb);
        self->owner->lowerStartIo(&self->ownSrb);
    }
}

// ---------------------------------------------------------------- reset escalation

bool InternalRequest::startReset(InternalRequestPool* pool, UCHAR function, const SCSI_REQUEST_BLOCK& address,
                                 InternalRequest* timedOut, ULONG timedOutGeneration) {
    // Queues a reset for the given address. Its non-null resetTarget is what onTimeout later
    // recognizes it by, and the generation ties it to one submission of the timed-out request. On
    // false nothing is left behind, and the caller must carry on the escalation itself.
    InternalRequest* reset = pool->allocate(nullptr, false, CommandNone);
    if (reset == nullptr) {
        return false;
    }
    reset->ownSrb.Function = function;
    reset->ownSrb.PathId = address.PathId;
    reset->ownSrb.TargetId = address.TargetId;
    reset->ownSrb.Lun = address.Lun;
    reset->completion = onResetDone;
    reset->context = pool->owner;
    reset->resetTarget = timedOut;
    reset->resetTargetGeneration = timedOutGeneration;
    if (!reset->start()) {
        pool->free(&reset);
        return false;
    }
    return true;
}

// The pointer may be stale by now. A freed request has generation 0 and a resubmitted one a newer
// number, so an escalation started for generation 7 leaves a block now at 9 alone. If the request
// was answered but not yet freed, abandon fails instead.
void InternalRequest::failTimedOut(InternalRequest* timedOut, ULONG timedOutGeneration) {
    // The end of the escalation: a request the resets did not bring back is failed to its owner,
    // who must not wait for a lower layer that has stopped answering.
    if (timedOut == nullptr || timedOut->generation != timedOutGeneration || !timedOut->abandon()) {
        return;
    }
    VP_TRACE(TRACE_LEVEL_ERROR, "volport::InternalRequest %u:%u:%u failed after the resets", timedOut->ownSrb.PathId,
             timedOut->ownSrb.TargetId, timedOut->ownSrb.Lun);
    // After abandon, an answer from below can only be a late one, so the status and the completion
    // call cannot race with complete.
    timedOut->ownSrb.SrbStatus = SRB_STATUS_TIMEOUT;
    if (timedOut->completion != nullptr) {
        timedOut->completion(timedOut, timedOut->context);
    }
}

// The timer is not rearmed once a reset is queued, since that reset's completion or timeout
// decides what happens next. With a 30-second request and nothing answering, the LUN reset goes
// out after about 30 seconds, the target reset after 60, and after 90 the bus is reset and the
// request failed.
void InternalRequest::onTimeout() {
    if (resetTarget != nullptr) {
        onResetTimeout();
        return;
    }
    if (__atomic_load_n(&lowerState, __ATOMIC_ACQUIRE) != LowerHeld) {
        return;  // answered meanwhile, or not sent yet: nothing below to reset
    }
    VP_TRACE(TRACE_LEVEL_WARNING, "volport::InternalRequest::onTimeout %u:%u:%u function 0x%x cdb 0x%x",
             ownSrb.PathId, ownSrb.TargetId, ownSrb.Lun, ownSrb.Function, ownSrb.Cdb[0]);
    if (!startReset(pool, SRB_FUNCTION_RESET_LOGICAL_UNIT, ownSrb, this, generation)) {
        // Without a reset the escalation could never end and the owner would wait for ever: ask again.
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::InternalRequest::onTimeout no request free for the reset");
        timer.start(kResetRetryMs);
    }
}

void InternalRequest::onResetTimeout() {
    // The lower layer holds the reset and may still answer it: the SRB is never sent again. Its
    // late completion only returns it; the escalation goes on with a request of its own.
    if (!abandon()) {
        return;
    }
    VP_TRACE(TRACE_LEVEL_WARNING, "volport::InternalRequest::onResetTimeout %u:%u:%u function 0x%x",
             ownSrb.PathId, ownSrb.TargetId, ownSrb.Lun, ownSrb.Function);
    InternalRequest* self = this;
    // Without a request for the target reset, the bus reset needs none.
    if (ownSrb.Function != SRB_FUNCTION_RESET_LOGICAL_UNIT ||
        !startReset(pool, SRB_FUNCTION_RESET_DEVICE, ownSrb, resetTarget, resetTargetGeneration)) {
        // A target reset that has itself timed out comes here too. The bus reset is the last step,
        // so the original request is failed straight after it.
        owner->lowerResetBus(ownSrb.PathId);
        failTimedOut(resetTarget, resetTargetGeneration);
    }
    // This reset is in LowerAbandoned, so unless its late completion has already come, the call
    // only marks it released and the block stays for the lower layer.
    pool->free(&self);
}

void InternalRequest::onResetDone(InternalRequest* reset, void*) {
    SCSI_REQUEST_BLOCK& srb = reset->ownSrb;
    InternalRequestPool* pool = reset->pool;
    if (reset->abandoned != 0) {
        // Given up with the adapter while the lower layer still holds it: it is never sent again,
        // and no reset goes down to a layer being removed.
        failTimedOut(reset->resetTarget, reset->resetTargetGeneration);
        pool->free(&reset);
        return;
    }
    // A successful reset goes straight to failTimedOut, which ends the original request only if
    // the reset has not brought it back.
    if (SRB_STATUS(srb.SrbStatus) != SRB_STATUS_SUCCESS) {
        if (srb.Function == SRB_FUNCTION_RESET_LOGICAL_UNIT) {
            // Answered, so the lower layer has let go of it: it can carry the target reset.
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::InternalRequest::onResetDone LUN reset %u:%u:%u failed",
                     srb.PathId, srb.TargetId, srb.Lun);
            // Starting again gives the same block a new generation and marks it held once more.
            // Its completion returns here as a target reset, so another failure leads to the bus
            // reset, as does a start that cannot be queued.
            srb.Function = SRB_FUNCTION_RESET_DEVICE;
            srb.SrbStatus = 0;
            if (reset->start()) {
                return;
            }
        } else {
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::InternalRequest::onResetDone target reset %u:%u:%u failed",
                     srb.PathId, srb.TargetId, srb.Lun);
        }
        reset->owner->lowerResetBus(srb.PathId);
    }
    failTimedOut(reset->resetTarget, reset->resetTargetGeneration);
    pool->free(&reset);
}

// A completion for requests whose outcome matters only to the trace. It returns the request
// itself, so whoever started it must not use it afterwards.
void InternalRequest::onDoneTraceAndFree(InternalRequest* request, void*) {
    if (SRB_STATUS(request->ownSrb.SrbStatus) != SRB_STATUS_SUCCESS) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::InternalRequest::onDoneTraceAndFree status 0x%x function 0x%x cdb 0x%x",
                 request->ownSrb.SrbStatus, request->ownSrb.Function, request->ownSrb.Cdb[0]);
    }
    request->pool->free(&request);
}

// ================================================================ pool

void InternalRequestPool::init(VolPort* port, PoolOwner* poolOwner, ULONG lowerSrbExtensionSize,
                               ULONG maximumTransferLength) {
    owner = port;
    // Each block holds the lower layer's SRB extension first and the InternalRequest right behind
    // it: allocate adds this offset to reach the request, and release subtracts it to find the
    // block.
    requestOffset = lowerSrbExtensionSize;
    closed = 0;
    live = nullptr;
    liveLock.init();
    const bool dump = isCrashdumpMode();
    requestPool.init(poolOwner, lowerSrbExtensionSize + sizeof(InternalRequest),
                     dump ? kRequestPoolInitialDump : kRequestPoolInitial, 4);
    if (dump) {
        dataPool.init(poolOwner, kInternalDataBytes, kDataPoolInitial, 12);
    } else {
        memset(&dataPool, 0, sizeof(dataPool));
    }
    // One element per 4096-byte page, plus one for a buffer that does not start on a page
    // boundary: 65536 bytes give 17 elements.
    const ULONG elements = maximumTransferLength / 4096 + 1;
    sgPool.init(poolOwner, offsetof(STOR_SCATTER_GATHER_LIST, List) + elements * sizeof(STOR_SCATTER_GATHER_ELEMENT),
                dump ? kRequestPoolInitialDump : kRequestPoolInitial, 3);
    sgPool.elementLimit = elements;
    created = 1;
}

void InternalRequestPool::destroy() {
    if (created == 0) {
        return;
    }
    __atomic_store_n(&closed, 1, __ATOMIC_RELEASE);
    // The lower layers have been removed: what they still held they dropped, and nothing of it
    // will be completed. Each block's timer and buffer go now, before the pools under them.
    for (;;) {
        InternalRequest* r;
        {
            // The lock covers only the reading of the head, because release takes it again to
            // unlink the block. Each pass therefore finds a new head until the list is empty.
            QueuedSpinLockGuard guard(&liveLock);
            r = live;
        }
        if (r == nullptr) {
            break;
        }
        if (__atomic_load_n(&r->lowerState, __ATOMIC_ACQUIRE) != InternalRequest::LowerIdle &&
            __atomic_load_n(&r->lowerState, __ATOMIC_ACQUIRE) != InternalRequest::LowerAnswered) {
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::InternalRequestPool::destroy %u:%u:%u dropped below",
                     r->ownSrb.PathId, r->ownSrb.TargetId, r->ownSrb.Lun);
        }
        // This bypasses free, which would keep an abandoned request waiting for a late completion
        // that no longer comes.
        release(r);
    }
    requestPool.destroy();
    sgPool.destroy();
    if (isCrashdumpMode()) {
        dataPool.destroy();
    }
    // allocate and a repeated destroy both test this first and then do nothing.
    created = 0;
}

InternalRequest* InternalRequestPool::allocate(SCSI_REQUEST_BLOCK* hostSrb, bool, ULONG command) {
    if (created == 0) {
        return nullptr;
    }
    auto* block = static_cast<UCHAR*>(requestPool.alloc());
    if (block == nullptr) {
        return nullptr;
    }
    auto* area = reinterpret_cast<InternalRequest*>(block + requestOffset);
    // The lower layer's extension is cleared along with the request, so nothing from the block's
    // last use reaches it.
    memset(block, 0, requestOffset + sizeof(InternalRequest));
    if (closing()) {
        requestPool.free(block);
        return nullptr;
    }
    auto* request = new (area) InternalRequest(owner, this, owner->context != nullptr ? &owner->context->timers
                                                                                      : nullptr);
    {
        QueuedSpinLockGuard guard(&liveLock);
        request->liveNext = live;
        if (live != nullptr) {
            live->livePrev = request;
        }
        live = request;
    }
    request->generation = nextGeneration();
    request->call.prepare(InternalRequest::submit, owner, request, nullptr);
    getOsServices()->initializeDpc(&request->call);
    SCSI_REQUEST_BLOCK& srb = request->ownSrb;
    if (hostSrb != nullptr) {
        // The copy keeps the host's CDB, address and timeout. The sense buffer, SRB extension and
        // status are replaced below, so the lower layer works on this block's own areas for them.
        memcpy(&srb, hostSrb, sizeof(srb));
        // The sense data goes to the request's own array, so a longer length from the host must be
        // cut to fit it.
        if (srb.SenseInfoBufferLength > sizeof(request->sense)) {
            srb.SenseInfoBufferLength = sizeof(request->sense);
        }
        request->hostSrb = hostSrb;
    } else {
        srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        srb.CdbLength = 16;
        srb.SenseInfoBufferLength = sizeof(request->sense);
        srb.DataBuffer = nullptr;
        // In seconds: a 16-byte read during enumeration gets 5, so a silent device holds discovery
        // up for less time than the usual 30 would.
        srb.TimeOutValue = owner->currentState() == VolPortState::Enumerating && command == CommandRead16 ? 5 : 30;
    }
    srb.SenseInfoBuffer = request->sense;
    srb.SrbExtension = block;
    srb.SrbStatus = 0;
    // Already armed at allocation. Should it run out before submission, onTimeout finds the
    // request not held and returns.
    if (!isCrashdumpMode()) {
        request->timer.start(srb.TimeOutValue * 1000);
    }
    return request;
}

InternalRequest* InternalRequestPool::allocateWithData(SCSI_REQUEST_BLOCK* hostSrb, ULONG length, ULONG command) {
    InternalRequest* request = allocate(hostSrb, length != 0, command);
    if (request == nullptr) {
        return nullptr;
    }
    request->ownSrb.DataTransferLength = length;
    if (length == 0) {
        request->ownSrb.DataBuffer = nullptr;
        return request;
    }
    void* data = nullptr;
    if (isCrashdumpMode()) {
        // The crash-dump pool has a single buffer size, so a longer request fails instead of
        // getting a buffer too small for it.
        data = length <= kInternalDataBytes ? dataPool.alloc() : nullptr;
    } else if (StorPortAllocatePool(owner, length, kInternalDataTag, &data) != STOR_STATUS_SUCCESS) {
        data = nullptr;
    }
    if (data == nullptr) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::InternalRequestPool::allocateWithData no buffer of %u bytes", length);
        free(&request);
        return nullptr;
    }
    request->ownSrb.DataBuffer = data;
    // Set before the list is allocated, so that if this fails, the free below returns the buffer
    // too. The request is still idle then and is released at once.
    request->ownsData = 1;
    request->sgList = sgPool.allocSgList(data, length);
    if (request->sgList == nullptr) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::InternalRequestPool::allocateWithData no scatter/gather list");
        free(&request);
        return nullptr;
    }
    return request;
}

// Prepares a command without starting it. For reads and writes only the opcode, CDB length and
// direction are set; block address and count are still zero on return. Null means an unknown
// command or no memory, and the completion is not called for it.
InternalRequest* InternalRequestPool::buildCommand(ULONG command, ULONG length, InternalRequest::Completion completion,
                                                   void* context, PhysicalUnit* unit) {
    if (command > CommandRequestSense) {
        return nullptr;
    }
    InternalRequest* request = allocateWithData(nullptr, length, command);
    if (request == nullptr) {
        return nullptr;
    }
    SCSI_REQUEST_BLOCK& srb = request->ownSrb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 10;
    memset(srb.Cdb, 0, sizeof(srb.Cdb));
    switch (command) {
    case CommandTestUnitReady:
        break;
    case CommandRead16:
        srb.Cdb[0] = SCSIOP_READ16;
        srb.CdbLength = 16;
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
        break;
    case CommandWrite16:
        srb.Cdb[0] = SCSIOP_WRITE16;
        srb.CdbLength = 16;
        srb.SrbFlags = SRB_FLAGS_DATA_OUT;
        break;
    case CommandSynchronizeCache:
        srb.Cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
        break;
    case CommandModeSelectExceptions: {
        memcpy(srb.Cdb, kModeSelectExceptionsCdb, sizeof(kModeSelectExceptionsCdb));
        srb.SrbFlags = SRB_FLAGS_DATA_OUT;
        // The 28 bytes, also given in CDB byte 8 as 0x1C, are an 8-byte header, an 8-byte block
        // descriptor and a 12-byte page at data[16], whose length byte of 10 leaves out its first
        // two bytes. A shorter buffer is not edited.
        if (srb.DataBuffer != nullptr && length >= 28) {
            auto* data = static_cast<UCHAR*>(srb.DataBuffer);
            data[2] = 0;
            data[6] = 0;
            data[7] = 8;
            data[16] = static_cast<UCHAR>((data[16] & ~0x23) | 0x1C);
            data[17] = 10;
            data[19] = static_cast<UCHAR>((data[19] & ~0x09) | 0x06);
        }
        break;
    }
    case CommandRequestSense:
        srb.Cdb[0] = SCSIOP_REQUEST_SENSE;
        srb.Cdb[4] = 18;
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
        break;
    default:
        break;
    }
    // Without a unit the address stays 0:0:0 from the cleared block.
    if (unit != nullptr) {
        srb.PathId = unit->key.path;
        srb.TargetId = unit->key.target;
        srb.Lun = unit->key.lun;
    }
    request->completion = completion;
    request->context = context;
    return request;
}

// The caller's pointer is cleared in every case, even when the block has to stay behind for the
// lower layer.
void InternalRequestPool::free(InternalRequest** request) {
    InternalRequest* r = *request;
    *request = nullptr;
    if (r == nullptr) {
        return;
    }
    if (__atomic_load_n(&r->lowerState, __ATOMIC_ACQUIRE) == InternalRequest::LowerAbandoned &&
        __atomic_exchange_n(&r->released, 1, __ATOMIC_ACQ_REL) == 0) {
        // The lower layer may still write into it, through its list or into its buffer: all of
        // it goes back with the late completion.
        return;
    }
    release(r);
}

void InternalRequestPool::close() {
    // Set before the walk, so that a request whose submission starts after this is answered by
    // submit with NO_DEVICE and does not go down.
    __atomic_store_n(&closed, 1, __ATOMIC_RELEASE);
    // The owner's completion may free its request (unlinking it) or leave it for the late
    // completion: the walk starts again after each, and a given-up request is never held again.
    for (;;) {
        InternalRequest* held = nullptr;
        {
            QueuedSpinLockGuard guard(&liveLock);
            for (InternalRequest* r = live; r != nullptr; r = r->liveNext) {
                // Taken here, under the lock, so that a completion racing in cannot free it first:
                // it finds the request abandoned and leaves its return to whoever comes last.
                if (r->takeFromLower()) {
                    held = r;
                    break;
                }
            }
        }
        if (held == nullptr) {
            return;
        }
        // Runs outside the lock because the completion may call free, and release takes liveLock
        // again.
        held->giveUp(SRB_STATUS_NO_DEVICE);
    }
}

void InternalRequestPool::release(InternalRequest* r) {
    {
        QueuedSpinLockGuard guard(&liveLock);
        // A request with no predecessor is either the head or already unlinked, so live moves on
        // only if it points here.
        if (r->livePrev != nullptr) {
            r->livePrev->liveNext = r->liveNext;
        } else if (live == r) {
            live = r->liveNext;
        }
        if (r->liveNext != nullptr) {
            r->liveNext->livePrev = r->livePrev;
        }
        r->liveNext = nullptr;
        r->livePrev = nullptr;
    }
    if (r->sgList != nullptr) {
        sgPool.free(r->sgList);
        r->sgList = nullptr;
    }
    // The timer must be cancelled and destroyed before the block goes back to the pool, or it
    // could fire on memory that another request has taken over.
    r->destroy();
    r->timer.~TimeoutTimer();
    r->generation = 0;
    requestPool.free(reinterpret_cast<UCHAR*>(r) - requestOffset);
}

}  // namespace volport
