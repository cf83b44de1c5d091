// The NVMe child's asynchronous event handler, the named-event and event-read
// I/O controls, and the admin submission of an Asynchronous Event Request.
#include "nvme/NvmeAerHandler.h"

#include <string.h>

#include "nt/kernel.h"
#include "nt/storport.h"
#include "nvme/NvmeIoctl.h"
#include "nvme/NvmePort.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"

namespace {

constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x20}};
constexpr ULONG kRecordTag = makePoolTag("trea");
constexpr ULONG kWorkItemRefused = 0xC1000001;
constexpr LONGLONG kDrainPoll = 10000;  // 1 ms in 100 ns units

constexpr UCHAR kOpcodeGetLogPage = 0x02;
constexpr UCHAR kOpcodeSetFeatures = 0x09;
constexpr UCHAR kOpcodeAsyncEventRequest = 0x0C;
constexpr ULONG kFeatureAsyncEventConfig = 0x0B;
constexpr UCHAR kStatusAbortedSqDeletion = 0x08;
constexpr UCHAR kVendorPanicLog = 0xC1;

// I/O-control layout of the named events and the event read.
constexpr ULONG kRegisterPayload = 64;        // 0xF0000014
constexpr ULONG kRegisterSecondPayload = 48;  // 0xF0003000
// Offsets below count from the start of the data buffer: the 32-byte name fills bytes 28 to 59,
// the value bytes 61 to 64 and the flag bytes 104 to 107. The value is not aligned, so it has to
// be moved with memcpy.
constexpr ULONG kEventReadPayload = 80;       // 0xF0003800
constexpr ULONG kEventReadNameOffset = 28;
constexpr ULONG kEventReadValueOffset = 61;
constexpr ULONG kEventReadFlagOffset = 104;

constexpr ULONG kControlRegister = 0xF0000014;
constexpr ULONG kControlRegisterSecond = 0xF0003000;
constexpr ULONG kControlEventRead = 0xF0003800;

// Status type 0 with code 0x08 means the submission queue was deleted under the command. The
// completion handlers test this first, because such a record is just freed: a replacement request
// would have no queue to go to.
bool aborted(const NvmeCqe* entry) { return entry->sct() == 0 && entry->sc() == kStatusAbortedSqDeletion; }
bool succeeded(const NvmeCqe* entry) { return entry->sct() == 0 && entry->sc() == 0; }

// The critical-warning bit a SMART/health event's information byte names.
ULONG warningBitOf(UCHAR information) {
    // The information byte is not a bit number: 0 gives reliability, 0x04, while 2 gives spare,
    // 0x01. Shifting 1 by the byte would mask the wrong warning.
    switch (information) {
        case 0: return kAerWarningReliability;
        case 1: return kAerWarningTemperature;
        case 2: return kAerWarningSpare;
        // Zero makes runConfigure leave the enabled set as it is, though it still sends the
        // command so that the record moves on.
        default: return 0;
    }
}

NvmeAerHandler* handlerOf(void* context) { return static_cast<NvmeAerHandler*>(context); }

void eventRoutine(NvmePort*, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    handlerOf(context)->eventCompleted(command, entry);
}

void maskRoutine(NvmePort*, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    NvmeAerHandler* h = handlerOf(context);
    NvmeAerRecord* record = h->recordOf(command);
    // A restart may have cleared the records since this command was sent. The lookup then gives
    // null and the late completion is dropped.
    if (record != nullptr) h->maskCompleted(record, entry);
}

void reenableStepRoutine(NvmePort*, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    NvmeAerHandler* h = handlerOf(context);
    NvmeAerRecord* record = h->recordOf(command);
    if (record != nullptr) h->reenableStepCompleted(record, entry);
}

void logRoutine(NvmePort*, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    NvmeAerHandler* h = handlerOf(context);
    NvmeAerRecord* record = h->recordOf(command);
    if (record != nullptr) h->logCompleted(record, entry);
}

// reenableCommand belongs to the handler and not to a record, so there is no lookup here.
void reenableDoneRoutine(NvmePort*, NvmeCommand*, const NvmeCqe* entry, void* context) {
    handlerOf(context)->reenableCompleted(entry);
}

}  // namespace

// ---------------------------------------------------------------- work items of the port

ULONG queuePortWorkItem(WorkItem* item, WorkItemRoutine routine, void* owner, void* argument) {
    if (item == nullptr || routine == nullptr || owner == nullptr) return kWorkItemRefused;
    if (isCrashdumpMode()) {
        // The dump instance runs the routine on the caller's stack, so the caller must not hold a
        // lock that the routine takes.
        routine(owner, argument);
        return 0;
    }
    if (item->queue(routine, owner, argument)) return 0;
    return item->state == WorkItem::StateQueueFailed ? STOR_STATUS_UNSUCCESSFUL : kWorkItemRefused;
}

// ---------------------------------------------------------------- admin submission

bool NvmePort::submitAsyncEventRequest(NvmeCommand* command) {
    NvmeSubmissionQueue* sq = queues.sq(0);
    NvmeCompletionQueue* cq = queues.cq(0);
    // Bring-up arms while Starting; a stopped or failed controller takes nothing.
    if (sq == nullptr || cq == nullptr || (state != NvmePortState::Started && state != NvmePortState::Starting)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "submitAsyncEventRequest refused in %s", stateName(state));
        return false;
    }
    command->queueIndex = 0;
    KLOCK_QUEUE_HANDLE handle;
    // The completion queue's lock also guards the push and the head count below. Completion
    // routines already run under it, so calling this from one would deadlock; they call arm(),
    // which defers the submission to a DPC.
    cq->lock.acquire(&handle);
    USHORT tail;
    const bool placed = sq->push(command, &tail) == 0;
    if (placed) {
        // The doorbell follows the push, since the controller may fetch the entry as soon as it
        // sees the new tail. It is written under the lock so that tails reach the register in the
        // order of the pushes.
        WRITE_REGISTER_ULONG(sq->tailDoorbell, tail);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // The request stays with the controller until an event: no completion
        // will report the slot it consumed, so count it as fetched now.
        if (sq->reportedHead != sq->tail) sq->reportedHead = static_cast<USHORT>((sq->reportedHead + 1) % sq->entries);
    }
    cq->lock.release(&handle);
    return placed;
}

// ---------------------------------------------------------------- object

void NvmeAerUnmaskTimer::onExpired() { handler->unmaskExpired(); }

NvmeAerHandler::NvmeAerHandler(NvmePort* owner, PlatformContext* context)
    : EventNotifier(&context->poolOwner, context->osLevel),
      port(owner),
      outstanding(0),
      unmaskDelayMs(kDefaultUnmaskDelayMs),
      logNamespaceId(0),
      unmaskTimer(&context->timers, this),
      records(nullptr),
      recordCount(0),
      enabledWarnings(0),
      pendingReenable(0),
      requestedWarnings(0),
      ringCapacity(kDefaultRingCapacity),
      notifyItem(),
      notifyBits(0),
      armCall(),
      reenableCall(),
      readLogCall(),
      configureCall(),
      armCount(0),
      reenableCommand(),
      recordLock(),
      droppedEvents(0),
      droppedNotifications(0) {
    recordLock.init();
    // The dump instance skips init() below, so the zeroed item is what leaves notifyItem.item null
    // there.
    memset(&notifyItem, 0, sizeof notifyItem);
    if (!isCrashdumpMode()) notifyItem.init(context->poolOwner.hwDeviceExtension, context->osLevel);
    void* adapter = context->firstUserExtension();
    // The handler travels as the call's first argument and comes back as the third parameter of
    // the static routine. Nothing is armed here: without records runArm has nothing to claim, so
    // the port calls prepareRecords() before arm().
    armCall.prepare(&NvmeAerHandler::armRoutine, adapter, this, nullptr);
    reenableCall.prepare(&NvmeAerHandler::reenableRoutine, adapter, this, nullptr);
    readLogCall.prepare(&NvmeAerHandler::readLogRoutine, adapter, this, nullptr);
    configureCall.prepare(&NvmeAerHandler::configureRoutine, adapter, this, nullptr);
    OsServices* os = getOsServices();
    os->initializeDpc(&armCall);
    os->initializeDpc(&reenableCall);
    os->initializeDpc(&readLogCall);
    os->initializeDpc(&configureCall);
}

NvmeAerHandler::~NvmeAerHandler() {
    // The timer goes first because its expiry queues reenableCall; cancelled later, it could queue
    // that call again after its removal below.
    unmaskTimer.cancel();
    const bool dump = isCrashdumpMode();
    if (!dump) {
        KeRemoveQueueDpc(&armCall.dpc);
        KeRemoveQueueDpc(&reenableCall.dpc);
        KeRemoveQueueDpc(&readLogCall.dpc);
        KeRemoveQueueDpc(&configureCall.dpc);
    }
    // A registration or a notification still running uses the slots and their rings: they go
    // only when both are done. The port ends at PASSIVE_LEVEL, where this may wait; above it
    // nothing waits, and what the queued work still uses is left rather than freed under it.
    if (!dump) {
        LARGE_INTEGER interval;
        // A negative interval is relative to now, a positive one would be an absolute time. -10000
        // units of 100 ns wait 1 ms between two tries.
        interval.QuadPart = -kDrainPoll;
        while (!retire()) {
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "NvmeAerHandler destroyed above PASSIVE_LEVEL while busy");
                break;
            }
            KeDelayExecutionThread(KernelMode, FALSE_B, &interval);
        }
    } else {
        retire();
    }
    if (records != nullptr && !dump) freePool(owner, records);
    records = nullptr;
    recordCount = 0;
}

// Works in stages and may be called again after false. closing stays set from the first call, so
// the queued work can only run out between tries.
bool NvmeAerHandler::retire() {
    if (isCrashdumpMode()) {
        for (EventSlot& slot : slots) freeRing(&slot);
        return true;
    }
    {
        QueuedSpinLockGuard guard(&lock);
        // Set under the lock that notifyType holds while it tests closing and queues the work
        // item. A notification is therefore either seen as queued on the next line or not queued
        // at all.
        closing = 1;
        if (registrationQueued != 0 || notifyItem.state == WorkItem::StateQueued) return false;
    }
    if (notifyItem.item != nullptr && notifyItem.osLevel >= WorkItem::kStorPortWorkerOsLevel) {
        // StorPort keeps its worker until the routine has returned to it.
        if (StorPortFreeWorker(notifyItem.hwDeviceExtension, notifyItem.item) == STOR_STATUS_BUSY) return false;
        // Cleared so that a later call skips the worker that was just freed.
        notifyItem.item = nullptr;
        notifyItem.state = WorkItem::StateNone;
    }
    // Comes after the checks above: with nothing queued or running, no registration can still be
    // building a ring in a slot.
    for (EventSlot& slot : slots) freeRing(&slot);
    notifyItem.free();
    return true;
}

// Can be repeated, since the pointer is cleared. The entries lie in the same allocation as the
// ring header, so one free releases both; the dump instance only drops the pointer.
void NvmeAerHandler::freeRing(EventSlot* slot) {
    if (slot->extension == nullptr) return;
    if (!isCrashdumpMode()) freePool(owner, slot->extension);
    slot->extension = nullptr;
}

// Gives the slot an empty ring and leaves in requestedWarnings what registrationCompleted will add
// to the enabled set. A slot whose mask has bit 1 (SMART/health) asks for 0x1F, another for 0.
void NvmeAerHandler::onSlotAdded(EventSlot* slot) {
    // A ring left from an earlier use of the slot starts over.
    freeRing(slot);
    // One entry stays unused to tell a full ring from an empty one, so capacity 1 could hold
    // nothing: (0 + 1) % 1 is 0, which reads as full. The default 10 holds 9 events in 24 + 4 * 10
    // = 64 bytes.
    const ULONG capacity = ringCapacity < 2 ? 2 : ringCapacity;
    auto* ring = static_cast<NvmeAerRing*>(allocatePool(owner, sizeof(NvmeAerRing) + 4 * capacity, kRecordTag));
    if (ring == nullptr) {
        // Without a ring the registration adds no warnings. deliver() skips the slot, while
        // notifyWorker, which does not look at rings, can still signal it.
        requestedWarnings = 0;
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "no event ring for registration \"%.32s\"", slot->name);
        return;
    }
    ring->entries = reinterpret_cast<ULONG*>(ring + 1);
    ring->capacity = capacity;
    ring->write = 0;
    ring->read = 0;
    ring->reserved = 0;
    slot->extension = ring;
    // A registration for SMART/health events wants every critical warning reported.
    requestedWarnings = (slot->mask & (1ull << kAerTypeSmartHealth)) != 0 ? static_cast<UCHAR>(kAerWarningMask) : 0;
}

void NvmeAerHandler::onSlotRemoved(EventSlot* slot) { freeRing(slot); }

// ---------------------------------------------------------------- start-up

bool NvmeAerHandler::prepareRecords(ULONG count) {
    // recordCount is a byte; 256 would be stored as 0.
    if (count > 255) count = 255;
    NvmeAerRecord* fresh = records;
    NvmeAerRecord* stale = nullptr;
    // With an unchanged count the array is reused and only cleared below. A count of 0 or a failed
    // allocation leaves fresh null: the old array still goes and the function returns false.
    if (records == nullptr || recordCount != count) {
        fresh = nullptr;
        if (count != 0) {
            fresh = static_cast<NvmeAerRecord*>(allocatePool(owner, static_cast<ULONG>(sizeof(NvmeAerRecord) * count),
                                                             kRecordTag));
            if (fresh == nullptr) {
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "no memory for %u event records", count);
            }
        }
        stale = records;
    }
    {
        // Records a restart left behind (the reset aborted their requests or
        // their steps) are all free again; a deferred call that still looks
        // finds nothing to do.
        QueuedSpinLockGuard guard(&recordLock);
        records = fresh;
        recordCount = fresh != nullptr ? static_cast<UCHAR>(count) : 0;
        // Clearing inUse and queuedCall together cancels steps that were queued but not yet taken
        // by runQueued.
        if (records != nullptr) memset(static_cast<void*>(records), 0, sizeof(NvmeAerRecord) * recordCount);
        outstanding = 0;
    }
    // Freed after the swap and outside the lock, once a new search can no longer find the old
    // array.
    if (stale != nullptr && !isCrashdumpMode()) freePool(owner, stale);
    return records != nullptr;
}

void NvmeAerHandler::arm(ULONG count) {
    if (count == 0) return;
    // Counts add up until the call runs: two arm(1) before it starts become one run that places
    // two requests. The count is raised before the DPC is queued, so the run cannot miss it.
    InterlockedExchangeAdd(&armCount, static_cast<LONG>(count));
    getOsServices()->queueDpc(&armCall);
}

void NvmeAerHandler::configured(ULONG warnings) {
    InterlockedExchange(&enabledWarnings, static_cast<LONG>(warnings & kAerWarningMask));
    // The configuration just sent replaces the whole set, so a re-enable still waiting has nothing
    // left to do; runReenable returns at once when it finds 0.
    InterlockedExchange(&pendingReenable, 0);
}

// ---------------------------------------------------------------- records

NvmeAerRecord* NvmeAerHandler::recordOf(NvmeCommand* command) {
    for (ULONG i = 0; records != nullptr && i < recordCount; ++i) {
        // The command is embedded in its record, so its address identifies the record. inUse
        // rejects a completion for a record that has been freed or cleared meanwhile.
        if (&records[i].command == command && records[i].inUse) return &records[i];
    }
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "completion for identifier %u names no event record",
              command != nullptr ? command->completion.cid : 0xFFFF);
    return nullptr;
}

void NvmeAerHandler::freeRecord(NvmeAerRecord* record) {
    // Zeroing also resets phase, retries, delivered and queuedCall, so the next use starts with a
    // masking step. The event is lost too: callers read what they need from it beforehand.
    memset(static_cast<void*>(record), 0, sizeof *record);
    // prepareRecords sets the count to 0 while a step from before the restart may still free its
    // record. The decrement would then give -1, which is put back to 0.
    if (InterlockedDecrement(&outstanding) < 0) InterlockedExchange(&outstanding, 0);
}

void NvmeAerHandler::queueStep(NvmeAerRecord* record, Call call) {
    // Stored before the DPC is queued so that the run finds it. CallDeliver shares readLogCall;
    // which of the two DPCs runs does not matter, since both end in runQueued.
    InterlockedExchange(&record->queuedCall, call);
    getOsServices()->queueDpc(call == CallConfigure ? &configureCall : &readLogCall);
}

void NvmeAerHandler::stepFailed(NvmeAerRecord* record, Call step) {
    // Failures 1 to 20 queue the step again and the 21st gives the record up. A successful mask or
    // log read sets the count back to 0, so the limit applies to one step and not to the whole
    // event.
    if (++record->retries > kAerStepRetries) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 6, "event 0x%x: step %d failed %u times, record given up", record->event,
                  step, record->retries);
        InterlockedExchange(&pendingReenable, 0);
        // Freed before arm(), so that the replacement request can claim this very record.
        freeRecord(record);
        arm(1);
        return;
    }
    queueStep(record, step);
}

// A step that could not even be placed gives its record up. While the port
// runs that was a passing refusal (a full admin queue): a replacement request
// keeps the number of outstanding requests; a stopped port re-arms at restart.
void NvmeAerHandler::runQueued() {
    for (ULONG i = 0;; ++i) {
        NvmeAerRecord* record = nullptr;
        LONG call = CallNone;
        {
            QueuedSpinLockGuard guard(&recordLock);
            // Tested again on each pass because a restart may swap or shrink the array between two
            // records.
            if (records == nullptr || i >= recordCount) return;
            if (records[i].inUse) {
                // The exchange hands the step to one caller. Both DPCs may walk the array at once
                // on different processors, and the second then reads CallNone. The step itself
                // runs without the lock.
                call = InterlockedExchange(&records[i].queuedCall, CallNone);
                if (call != CallNone) record = &records[i];
            }
        }
        if (record == nullptr) continue;
        switch (call) {
            case CallReadLog: runReadLog(record); break;
            case CallConfigure: runConfigure(record); break;
            case CallDeliver: runDeliver(record); break;
            default: break;
        }
    }
}

// ---------------------------------------------------------------- steps

void NvmeAerHandler::armRoutine(KDPC*, PVOID, PVOID handler, PVOID) { handlerOf(handler)->runArm(); }
void NvmeAerHandler::reenableRoutine(KDPC*, PVOID, PVOID handler, PVOID) { handlerOf(handler)->runReenable(); }
void NvmeAerHandler::readLogRoutine(KDPC*, PVOID, PVOID handler, PVOID) { handlerOf(handler)->runQueued(); }
void NvmeAerHandler::configureRoutine(KDPC*, PVOID, PVOID handler, PVOID) { handlerOf(handler)->runQueued(); }

void NvmeAerHandler::runArm() {
    // Takes the whole count at once; requests arriving from here on queue another run.
    LONG count = InterlockedExchange(&armCount, 0);
    for (; count > 0; --count) {
        NvmeAerRecord* record = nullptr;
        {
            QueuedSpinLockGuard guard(&recordLock);
            for (ULONG i = 0; records != nullptr && i < recordCount; ++i) {
                if (!records[i].inUse) {
                    record = &records[i];
                    // Taken before the request goes out: its event may complete at once.
                    record->inUse = 1;
                    InterlockedIncrement(&outstanding);
                    break;
                }
            }
        }
        // The array bounds the outstanding requests: arm(4) with three free records places three,
        // and the fourth is dropped, not kept for later.
        if (record == nullptr) {
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 7, "arm: no free event record (%u records)", recordCount);
            continue;
        }
        record->command.reset();
        record->command.setRecord(adminRecord(kOpcodeAsyncEventRequest));
        record->command.routine = &eventRoutine;
        record->command.context = this;
        if (!port->submitAsyncEventRequest(&record->command)) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 8, "arm: the event request was not placed");
            // The record goes back and the request is not retried from here.
            freeRecord(record);
        }
    }
}

// Decides the first step of a new event. It runs under the admin queue's lock, so it submits
// nothing itself and leaves that to queueStep and arm.
void NvmeAerHandler::eventCompleted(NvmeCommand* command, const NvmeCqe* entry) {
    NvmeAerRecord* record = recordOf(command);
    if (record == nullptr) return;
    record->commandId = entry->cid;
    if (aborted(entry)) {
        freeRecord(record);
        return;
    }
    if (!succeeded(entry)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 9, "event request failed (%u/%u)", entry->sct(), entry->sc());
        freeRecord(record);
        arm(1);
        return;
    }
    // For example 0x00020101 is type 1 (SMART/health), information 1 (temperature), log page 2.
    record->event = entry->dw0;
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 10, "asynchronous event: type %u information 0x%x log page 0x%x",
              record->type(), record->information(), record->logPage());
    if (record->type() == kAerTypeSmartHealth) {
        // Masked before the log is read: the read clears the event, and a condition that still
        // holds would otherwise raise it again at once.
        queueStep(record, CallConfigure);
        return;
    }
    if (record->type() == kAerTypeVendor && record->logPage() == kVendorPanicLog) {
        // The panic recovery takes the drive over; the restart arms the requests again.
        if (port->startPanicRecovery()) {
            freeRecord(record);
            return;
        }
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 11, "vendor event names the panic log: not recovered");
    }
    queueStep(record, CallReadLog);
}

// Serves both configure steps, told apart by phase. Repeating one after a failure is harmless, as
// setting or clearing the same bit twice changes nothing. An event that is not SMART/health first
// arrives here from runDeliver with phase 0 and so goes through mask, second read and re-enable.
void NvmeAerHandler::runConfigure(NvmeAerRecord* record) {
    const ULONG bit = warningBitOf(record->information());
    if (bit == 0) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 12, "event 0x%x names no critical warning", record->event);
    } else if (record->phase == 0) {
        // Atomic because other records, the re-enable and a registration change the same set. With
        // 0x1F enabled, a temperature event leaves 0x1D, and phase 1 brings back 0x1F.
        InterlockedAnd(&enabledWarnings, ~static_cast<LONG>(bit));
    } else {
        InterlockedOr(&enabledWarnings, static_cast<LONG>(bit));
    }
    NvmeCommandRecord r = adminRecord(kOpcodeSetFeatures);
    r.entry.cdw10 = kFeatureAsyncEventConfig;
    // Set Features replaces the whole value, so the full set is sent and not just the changed bit.
    // Bits above 4 go out as zero.
    r.entry.cdw11 = static_cast<ULONG>(enabledWarnings) & kAerWarningMask;
    record->command.reset();
    record->command.setRecord(r);
    record->command.routine = record->phase == 0 ? &maskRoutine : &reenableStepRoutine;
    record->command.context = this;
    if (!port->submitAdminCommand(&record->command)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 13, "event 0x%x: configuration not placed, record given up",
                  record->event);
        freeRecord(record);
        if (port->state == NvmePortState::Started) arm(1);
    }
}

void NvmeAerHandler::maskCompleted(NvmeAerRecord* record, const NvmeCqe* entry) {
    if (aborted(entry)) {
        freeRecord(record);
        return;
    }
    if (!succeeded(entry)) {
        stepFailed(record, CallConfigure);
        return;
    }
    record->retries = 0;
    // From here the next configure step of this record re-enables. A failed mask keeps phase 0, so
    // its retry masks again.
    record->phase = 1;
    queueStep(record, CallReadLog);
}

void NvmeAerHandler::reenableStepCompleted(NvmeAerRecord* record, const NvmeCqe* entry) {
    if (aborted(entry)) {
        freeRecord(record);
        return;
    }
    if (!succeeded(entry)) {
        stepFailed(record, CallConfigure);
        return;
    }
    freeRecord(record);
    arm(1);
}

void NvmeAerHandler::runReadLog(NvmeAerRecord* record) {
    const UCHAR page = record->logPage();
    // 64 bytes are one error log entry and 512 the whole health page. For other types one dword is
    // enough, because the read itself clears the event.
    const ULONG length = record->type() == kAerTypeError ? 64 : record->type() == kAerTypeSmartHealth ? 512 : 4;
    // The error log is read with namespace 0, and the health log with 0xFFFFFFFF, which asks for
    // the controller as a whole.
    const ULONG nsid = page == 1 ? 0 : page == 2 ? 0xFFFFFFFF : logNamespaceId;
    // The field counts dwords less one: 512 bytes give 127, 64 give 15 and 4 give 0.
    const ULONG numdl = (length < 4 ? 4 : length) / 4 - 1;
    NvmeCommandRecord r = adminRecord(kOpcodeGetLogPage, nsid);
    // Page 2 with 512 bytes gives 0x007F0002. Bit 15, Retain Asynchronous Event, stays clear; set,
    // it would keep the event from being cleared.
    r.entry.cdw10 = page | numdl << 16;
    record->command.reset();
    record->command.setRecord(r);
    // The controller writes into the record itself, so the record has to stay claimed until
    // logCompleted.
    record->command.dataBuffer = record->logData;
    record->command.dataLength = length;
    record->command.routine = &logRoutine;
    record->command.context = this;
    if (!port->buildPrpList(&record->command).ok() || !port->submitAdminCommand(&record->command)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 14, "event 0x%x: log read not placed, record given up",
                  record->event);
        freeRecord(record);
        if (port->state == NvmePortState::Started) arm(1);
    }
}

void NvmeAerHandler::logCompleted(NvmeAerRecord* record, const NvmeCqe* entry) {
    if (aborted(entry)) {
        freeRecord(record);
        return;
    }
    if (!succeeded(entry)) {
        stepFailed(record, CallReadLog);
        return;
    }
    record->retries = 0;
    if (record->logPage() == 2) {
        USHORT kelvin;
        // Bytes 1 and 2 hold the composite temperature in kelvin, at an odd offset, hence the
        // copy. 307 prints as 34 C, and 263 as -10 C thanks to the signed cast.
        memcpy(&kelvin, record->logData + 1, sizeof kelvin);
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 15, "health log: critical warning 0x%x, composite %d C",
                  record->logData[0], static_cast<int>(static_cast<short>(kelvin - 273)));
    }
    queueStep(record, CallDeliver);
}

void NvmeAerHandler::runDeliver(NvmeAerRecord* record) {
    const UCHAR type = record->type();
    // An event that is masked after its first log read is read a second time;
    // it is still one event for the applications.
    if (!record->delivered) {
        record->delivered = 1;
        // The ring is filled before the notification, so an application that wakes up finds the
        // event there.
        deliver(record->event);
        notifyType(type);
    }
    const UCHAR information = record->information();
    // Temperature and spare take the delayed path. Reliability, information 0, falls through to
    // runConfigure and is re-enabled without a delay.
    if (type == kAerTypeSmartHealth && (information == 1 || information == 2)) {
        // A persistent condition: its warning stays masked for the unmask delay.
        const LONG bit = static_cast<LONG>(warningBitOf(information));
        // Only the first pending bit starts the timer; later ones join the delay already running.
        // Temperature (0x02) followed by spare (0x01) leaves 0x03 for a single expiry.
        if (InterlockedOr(&pendingReenable, bit) == 0) unmaskTimer.start(unmaskDelayMs);
        // The record does not wait for the unmask: it is freed and armed again while the warning
        // is still masked, so other events keep being reported.
        freeRecord(record);
        arm(1);
        return;
    }
    runConfigure(record);
}

// ---------------------------------------------------------------- delivery

void NvmeAerHandler::deliver(ULONG event) {
    const ULONG64 bit = 1ull << (event & 7);
    // The registration frees and allocates rings under this lock.
    QueuedSpinLockGuard guard(&lock);
    for (EventSlot& slot : slots) {
        if ((slot.event == nullptr && slot.callback == nullptr) || (slot.mask & bit) == 0) continue;
        auto* ring = static_cast<NvmeAerRing*>(slot.extension);
        if (ring == nullptr || ring->capacity == 0) continue;
        const ULONG next = (ring->write + 1) % ring->capacity;
        // Full: the new event is dropped and the older ones are kept for the reader.
        if (next == ring->read) {
            ++droppedEvents;
            continue;
        }
        ring->entries[ring->write] = event;
        ring->write = next;
    }
}

void NvmeAerHandler::notifyType(ULONG type) {
    const LONG bit = static_cast<LONG>(1u << (type & 7));
    if (isCrashdumpMode()) {
        signalSlots(static_cast<ULONG64>(bit));
        return;
    }
    // Bits gather while the work item waits, so one queued run signals them all.
    InterlockedOr(&notifyBits, bit);
    QueuedSpinLockGuard guard(&lock);
    if (closing) return;
    // A run that has already taken its bits is followed by one more, so a late
    // bit never waits for the next event; a run already owed signals it too.
    const ULONG status = queuePortWorkItem(&notifyItem, &NvmeAerHandler::notifyWorker, this);
    // A refusal while the item is queued loses nothing, since that run will take the bit set
    // above. In another state no run is owed, and the notification counts as dropped.
    if (status != 0 && notifyItem.state != WorkItem::StateQueued) {
        ++droppedNotifications;
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 16, "event notification not queued (0x%x)", status);
    }
}

void NvmeAerHandler::notifyWorker(void* owner, void*) {
    auto* self = static_cast<NvmeAerHandler*>(owner);
    const ULONG64 bits = static_cast<ULONG>(InterlockedExchange(&self->notifyBits, 0));
    // An earlier run may already have taken the bits that this one was queued for.
    if (bits == 0) return;
    NotifierCallback callbacks[kNotifierSlots];
    void* contexts[kNotifierSlots];
    ULONG count = 0;
    {
        // Events are set while the registration cannot close them; callbacks
        // are called after the lock is given back.
        QueuedSpinLockGuard guard(&self->lock);
        for (EventSlot& slot : self->slots) {
            if ((slot.mask & bits) == 0) continue;
            if (slot.event != nullptr) {
                // An event takes precedence over a callback in the same slot. Wait is FALSE
                // because the call is made under a spin lock, where the thread must not go on to
                // wait.
                KeSetEvent(slot.event, 0, FALSE_B);
            } else if (slot.callback != nullptr) {
                callbacks[count] = slot.callback;
                contexts[count] = slot.callbackContext;
                ++count;
            }
        }
    }
    for (ULONG i = 0; i < count; ++i) callbacks[i](contexts[i]);
}

// ---------------------------------------------------------------- unmask

void NvmeAerHandler::unmaskExpired() { getOsServices()->queueDpc(&reenableCall); }

void NvmeAerHandler::runReenable() {
    // Read without clearing: the bits leave pendingReenable when the command completes, so a
    // refused or failed attempt still has them for the next try.
    const ULONG pending = static_cast<ULONG>(pendingReenable);
    if (pending == 0) return;
    NvmeCommandRecord r = adminRecord(kOpcodeSetFeatures);
    r.entry.cdw10 = kFeatureAsyncEventConfig;
    // With 0x1D enabled and 0x02 pending this sends 0x1F. enabledWarnings itself changes only
    // after the controller has accepted the value.
    r.entry.cdw11 = (static_cast<ULONG>(enabledWarnings) | pending) & kAerWarningMask;
    reenableCommand.reset();
    reenableCommand.setRecord(r);
    reenableCommand.routine = &reenableDoneRoutine;
    reenableCommand.context = this;
    if (port->submitAdminCommand(&reenableCommand)) return;
    if (port->state == NvmePortState::Started) {
        // A full admin queue passes: try again rather than leave the warning masked.
        unmaskTimer.start(kRetryUnmaskDelayMs);
        return;
    }
    // A stopped port configures every warning again when it restarts.
    InterlockedExchange(&pendingReenable, 0);
}

void NvmeAerHandler::reenableCompleted(const NvmeCqe* entry) {
    if (aborted(entry)) {
        InterlockedExchange(&pendingReenable, 0);
        return;
    }
    if (succeeded(entry)) {
        const LONG pending = InterlockedExchange(&pendingReenable, 0);
        InterlockedOr(&enabledWarnings, pending);
        return;
    }
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 17, "re-enable of warnings 0x%x failed (%u/%u)",
              static_cast<ULONG>(pendingReenable), entry->sct(), entry->sc());
    // The pending bits stay set for the next expiry, 1000 ms later. Unlike stepFailed, this path
    // has no retry limit.
    unmaskTimer.start(kRetryUnmaskDelayMs);
}

// ---------------------------------------------------------------- registrations and reads

void NvmeAerHandler::registrationCompleted(void* context, SCSI_REQUEST_BLOCK* srb) {
    NvmeAerHandler* self = handlerOf(context);
    {
        QueuedSpinLockGuard guard(&self->lock);
        // Only the host's copy of the set changes here; the next Set Features built from it
        // carries the new bits to the drive. The lock covers requestedWarnings, which onSlotAdded
        // writes.
        InterlockedOr(&self->enabledWarnings, static_cast<LONG>(self->requestedWarnings & kAerWarningMask));
    }
    // Completed after the guard's block has ended, so the notifier's lock is not held during the
    // completion.
    self->port->completeSrb(srb);
}

bool NvmeAerHandler::readEvent(const char* name32, ULONG* value) {
    QueuedSpinLockGuard guard(&lock);
    for (EventSlot& slot : slots) {
        // A mask of 0 marks a slot that takes no events. All 32 bytes are compared, including
        // those after a terminator, so the reader must pad the name just as the registration did.
        if (slot.mask == 0 || memcmp(slot.name, name32, kEventNameBytes) != 0) continue;
        auto* ring = static_cast<NvmeAerRing*>(slot.extension);
        // The search ends at the first slot with the name, even when its ring is missing or empty.
        if (ring == nullptr || ring->capacity == 0 || ring->read == ring->write) return false;
        *value = ring->entries[ring->read];
        ring->read = (ring->read + 1) % ring->capacity;
        return true;
    }
    return false;
}

bool processEventIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, ULONG controlCode) {
    NvmeAerHandler& handler = port->aerHandler;
    if (controlCode == kControlEventRead) {
        if (!ioctlPayloadOk(srb, kEventReadPayload)) {
            return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kIoctlReturnFailure);
        }
        auto* data = static_cast<UCHAR*>(srb->DataBuffer);
        char name[kEventNameBytes];
        memcpy(name, data + kEventReadNameOffset, sizeof name);
        ULONG value = 0;
        // An empty ring or an unknown name is not an error: the request succeeds with flag 0 and
        // the value bytes are left as the caller sent them.
        const ULONG flag = handler.readEvent(name, &value) ? 1 : 0;
        if (flag) memcpy(data + kEventReadValueOffset, &value, sizeof value);
        memcpy(data + kEventReadFlagOffset, &flag, sizeof flag);
        return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
    }
    if (controlCode != kControlRegister && controlCode != kControlRegisterSecond) {
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kIoctlReturnFailure);
    }
    const ULONG minimum = controlCode == kControlRegister ? kRegisterPayload : kRegisterSecondPayload;
    if (!ioctlPayloadOk(srb, minimum)) {
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kIoctlReturnFailure);
    }
    // Only a request the driver built itself may carry a callback. Every
    // request from above carries the system's own request (OriginalRequest);
    // the layers of this driver build theirs without one.
    const bool internalRequest = srb->OriginalRequest == nullptr;
    if (!handler.registerEvents(srb, &NvmeAerHandler::registrationCompleted, &handler, internalRequest)) {
        return false;  // pending: the registration's work item completes it
    }
    // Here the registration has ended without queuing work, so the request must be completed now.
    // 0xF0000014 answers with an invalid request, while 0xF0003000 completes the SRB without
    // setting a status here.
    if (controlCode == kControlRegister) {
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kIoctlReturnFailure);
    }
    port->completeSrb(srb);
    // The same result as for a pending registration, although the request is already complete:
    // false does not tell the caller which of the two happened.
    return false;
}
