// The NvmePort object, its entry points, interrupts and completion draining.
#include "nvme/NvmePort.h"
#include "nvme/NvmeManagementIoctl.h"

#include <new>
#include <string.h>

#include "nt/pci.h"
#include "nt/pofx.h"
#include "nt/bugcheck.h"
#include "nt/srbpnp.h"
#include "nt/workitem.h"
#include "nvme/NvmeIoctl.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x06}};
constexpr char kBugCheckComponent[] = "HBX_NVME_CONTROLLER";

// A full memory barrier for compiler and processor; drainCompletionQueue issues it behind its
// doorbell write.
void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

NvmePort* portOf(PVOID ext) { return static_cast<NvmePort*>(ext); }

// The SCSI READ and WRITE operation codes in pairs: 0x08/0x0A for the 6-byte CDB, 0x28/0x2A for 10
// bytes, 0xA8/0xAA for 12 and 0x88/0x8A for 16. NvmePortBuildIo asks this before it applies its
// data alignment rule.
bool isReadWriteOpcode(UCHAR op) {
    return op == 0x08 || op == 0x0A || op == 0x28 || op == 0x2A || op == 0xA8 || op == 0xAA || op == 0x88 ||
           op == 0x8A;
}

constexpr LONG kRegisteredDataUsage = 7;  // ScsiUnitUsage type whose units register host data pages
constexpr ULONG kBusTypeNvme = 17;
constexpr UCHAR kSrbFunctionReceiveEvent = 0x03;
constexpr ULONG kMessageAffinityTag = makePoolTag("hbxr");

// The states in which interrupts and deferred calls may look at the queues. A logically disabled
// port counts as servicing although NvmePortBuildIo refuses its SCSI requests, so completions are
// still drained there.
bool servicing(NvmePortState s) { return s == NvmePortState::Started || s == NvmePortState::logicalStateDisabled; }

// The allocator object lives right behind the port in the child extension.
constexpr ULONG allocatorRoom() {
    // Which allocator gets built depends on the mode NvmePortFindAdapter runs in, while
    // nvmePortExtensionSize reports one size for both, so the room must hold the larger of the
    // two.
    return sizeof(DumpDmaAllocator) > sizeof(ContiguousDmaAllocator) ? sizeof(DumpDmaAllocator)
                                                                      : sizeof(ContiguousDmaAllocator);
}
// Rounds the port's size up to the next multiple of 16 to align the allocator: a size of 1000
// gives 1015 & ~15 = 1008, and a size of 1008 stays 1008.
constexpr ULONG allocatorOffset() { return (sizeof(NvmePort) + 15) & ~15u; }
}  // namespace

VendorPreparationTarget nvmeVendorPreparationTarget = {0, 0};
// Null until someone installs the service; NvmePortBuildIo tests it before telling the layers
// above the queue depth of a unit.
ChildQueueDepthService nvmeSetDeviceQueueDepth = nullptr;

// The child extension must be at least this long: NvmePortFindAdapter constructs the port at its
// start and the allocator at allocatorOffset() with placement new, and neither checks the room.
ULONG nvmePortExtensionSize() { return allocatorOffset() + allocatorRoom(); }

const char* stateName(NvmePortState state) {
    switch (state) {
        case NvmePortState::Stopped: return "Stopped";
        case NvmePortState::Stopping: return "Stopping";
        case NvmePortState::Initialized: return "Initialized";
        case NvmePortState::Initializing: return "Initializing";
        case NvmePortState::Started: return "Started";
        case NvmePortState::Starting: return "Starting";
        case NvmePortState::ShutDown: return "ShutDown";
        case NvmePortState::ShuttingDown: return "ShuttingDown";
        case NvmePortState::Failed: return "Failed";
        case NvmePortState::logicalStateDisabled: return "logicalStateDisabled";
    }
    // Reached by a value outside the enumeration, so that a trace line can print a damaged state
    // without a null string.
    return "?";
}

// ---------------------------------------------------------------- object

NvmePort::NvmePort(PlatformContext* context, volatile UCHAR* regs, ULONG index, DmaAllocator* allocator,
                   const UCHAR* pciConfig)
    : heldHead(-1),
      heldTail(-1),
      held{},
      heldCount(0),
      balancedOperationalIdle(100),
      powerSource(3),
      balancedSchemeActive(0),
      hybridPowerPolicyHeld(0),
      hybridPowerPolicy(0),
      maxTransfer(0),
      uninitializeFlags(0),
      identifyController_{},
      identifyNamespaceBuffer{},
      apstTable{},
      apstOverrides{},
      apstOperationalIdleMs(60),
      apstNonOperationalIdleMs(3000),
      controllerIndex(index),
      settings(),
      platformContext(context),
      msixTableSize(0),
      pciDeviceId(0),
      pciVendorId(0),
      pciSubsystemId(0),
      adminCommand(),
      errorRecoveryLog{},
      errorRecoveryLogRecovery{},
      registers(this, regs, pciConfig),
      dumpUsageCount(0),
      queues(this, &context->poolOwner, regs, registers.dstrd(), allocator),
      translator(this, &context->poolOwner),
      namespaces(this, &context->poolOwner),
      namespaceZero(nullptr),
      parked(nullptr),
      apstEnabled(1),
      hostMemoryBuffer(this, &context->poolOwner),
      bugCheck{},
      messageAffinity(nullptr),
      messageAffinityStatus(STOR_STATUS_UNSUCCESSFUL),
      coreTypeMap(),
      watchdog(&context->timers, this),
      timestampTimer(&context->timers, this),
      transitionBusy(0),
      messageDpcs(nullptr),
      messageDpcCount(0),
      state(NvmePortState::Stopped),
      unitPoweredDown(0),
      timestampCommand(),
      dma(allocator),
      adminPage{nullptr, 0},
      activeNamespaces{},
      droppedCompletions(0),
      lateCompletions(0),
      busyRejections(0),
      defaultSchemeWrites(0),
      errorLogWaiting(nullptr),
      aerHandler(this, context) {
    // Set before the callback is registered below, because copyNvmeRegistersOnBugCheck gives up on
    // a record that has no owner.
    bugCheck.owner = this;
    if (!isCrashdumpMode()) {
        // The crash-dump instance gets no work items: startPanicRecovery, for one, runs its
        // recovery directly in that mode.
        resetItem.init(context->poolOwner.hwDeviceExtension, context->osLevel);
        panicItem.init(context->poolOwner.hwDeviceExtension, context->osLevel);
        PVOID adapter = nullptr;
        if (StorPortGetDeviceObjects(context->poolOwner.hwDeviceExtension, &adapter, nullptr, nullptr) ==
                STOR_STATUS_SUCCESS &&
            adapter != nullptr) {
            // Allocated now so that an end requested at raised IRQL does not depend on an
            // allocation at that moment. It may be null; teardown then traces an error and does
            // the work at the caller's level.
            endWork = IoAllocateWorkItem(static_cast<DEVICE_OBJECT*>(adapter));
        }
    }
    if (isCrashdumpMode() && context->dumpBlock.hasDumpUsageFlag()) {
        // The units the normal instance had registering their data pages still do.
        dumpUsageCount = context->dumpBlock.dumpUsageFlag;
    }
    if (!isCrashdumpMode()) {
        // Only an explicit 0 turns the register copy off.
        ULONG enabled = 1;
        // A value that cannot be read leaves the copy on, since the test below needs both a
        // successful read and a 0.
        bool read = context->readRegistryDword("ControllerRegistersCopyOnBugCheckEnabled", &enabled);
        if (!(read && enabled == 0)) {
            bugCheck.registered = KeRegisterBugCheckReasonCallback(
                &bugCheck.record, &NvmePort::copyNvmeRegistersOnBugCheck, KbCallbackAddPages,
                reinterpret_cast<const UCHAR*>(kBugCheckComponent));
        }
    }
    // This is the configuration image NvmePortFindAdapter composed for the child, and registers
    // was constructed from the same bytes. Offsets 0, 2 and 0x2E are the standard places of the
    // vendor, device and subsystem identifiers.
    if (pciConfig != nullptr) {
        msixTableSize = registers.msixTableSize;
        memcpy(&pciVendorId, pciConfig + 0, 2);
        memcpy(&pciDeviceId, pciConfig + 2, 2);
        memcpy(&pciSubsystemId, pciConfig + 0x2E, 2);
    }
}

// Takes the port apart in order of dependence: the bug-check callback and timers first, then the
// controller, then the memory the controller could still write. NvmePortFindAdapter also calls it
// when the admin queues could not be allocated, so pointers that may never have been filled are
// tested before they are freed.
NvmePort::~NvmePort() {
    // The record is part of this object. Left registered, it would keep the kernel's callback list
    // pointing into an extension that is about to be given up.
    if (bugCheck.registered) KeDeregisterBugCheckReasonCallback(&bugCheck.record);
    bugCheck.registered = 0;
    if (messageAffinity != nullptr && !isCrashdumpMode()) freePool(poolOwner(), messageAffinity);
    messageAffinity = nullptr;
    // Set before the cancel: an expiry already running looks at stop before it starts the timer
    // again, and would otherwise re-arm it behind the cancel.
    watchdog.stop = 1;
    watchdog.cancel();
    timestampTimer.cancel();
    // Whatever path ends the port, the controller lets go of host memory before that memory
    // goes: a port ended without a stop disables its controller here. One that has already
    // outlasted a whole wait is only looked at again.
    if (!registers.quiescent && !isCrashdumpMode()) {
        // Leaving the servicing states first makes serviceMessage and drainQueueLocked return
        // early, so an interrupt that arrives during the disable does not touch the queues.
        state = NvmePortState::Stopping;
        registers.disableController(!registers.disableFailed);
    }
    failWaitingRequests();
    // A controller that could not be disabled (gone, or deaf to CC.EN) may still write its
    // completion queues and use its host memory buffer: that memory is left to it rather
    // than handed to someone else. Its pages stay counted against the buffer budget.
    const bool giveBack = registers.quiescent || isCrashdumpMode();
    // kept adds up the bytes deliberately left allocated, starting with those of the queues, for
    // the trace line at the end. When giveBack is true, the host memory buffer and the admin page
    // add nothing to it.
    ULONG64 kept = queues.destroyQueues(giveBack);
    if (messageDpcs != nullptr && !isCrashdumpMode()) freePool(poolOwner(), messageDpcs);
    messageDpcs = nullptr;
    // drainAllCall is embedded in the port: if it stayed queued, it would later run on an object
    // that no longer exists.
    if (drainAllReady != 0) KeRemoveQueueDpc(&drainAllCall.dpc);
    if (hostMemoryBuffer.allocated) {
        if (giveBack) {
            // Read before release(), because the size is still needed afterwards to correct the
            // shared page count.
            ULONG pages = hostMemoryBuffer.size;
            hostMemoryBuffer.release();
            // The amount taken off is capped at what is counted, so the shared total stops at 0
            // instead of wrapping: with 1024 pages counted and a buffer of 2048, 1024 are
            // subtracted.
            platformContext->hostMemoryBufferPagesUsed -= pages < platformContext->hostMemoryBufferPagesUsed
                                                              ? pages
                                                              : platformContext->hostMemoryBufferPagesUsed;
        } else {
            kept += hostMemoryBuffer.abandon();
        }
    }
    if (adminPage.virtualAddress != nullptr) {
        if (giveBack) dma->free(adminPage.virtualAddress, 4096);
        else kept += 4096;
    }
    adminPage.virtualAddress = nullptr;
    if (resetItem.state == WorkItem::StateQueued) {
        // Removal waits for outstanding requests, the reset SRB among them: a reset still
        // queued here cannot be waited for at this level.
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 12, "port ended with a reset still queued");
    } else {
        resetItem.free();
    }
    if (panicItem.state == WorkItem::StateQueued) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 15, "port ended with a panic recovery still queued");
    } else {
        panicItem.free();
    }
    // The end's own run frees its item itself when it is done.
    if (endWork != nullptr) IoFreeWorkItem(endWork);
    endWork = nullptr;
    if (kept != 0) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 11,
                  "controller %u not disabled (CSTS 0x%x): %llu bytes of its memory are left to it", controllerIndex,
                  registers.read32(nvmereg::CSTS), static_cast<unsigned long long>(kept));
    }
}

ChildSlot* NvmePort::childSlot() { return childSlotOf(this); }
void* NvmePort::topAdapterExtension() const { return platformContext->firstUserExtension(); }
PoolOwner* NvmePort::poolOwner() const { return &platformContext->poolOwner; }

// Ends the port with no request to complete. In uninitializeFlags bit 0 is the guard
// serveTransition takes before it ends a port, and bit 1 is set by teardown once the port is gone.
// Bit 0 is cleared first, since teardown carries the remaining bits over into the dead extension.
void NvmePort::uninitialize() {
    InterlockedAnd(&uninitializeFlags, ~1);
    teardown();
}

// Returns true when the port has been ended within this call and false when the end is left to the
// work item. completeAfter may be null; otherwise it is completed after the port is gone, so the
// caller must not complete it as well.
bool NvmePort::teardown(SCSI_REQUEST_BLOCK* completeAfter) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL && !isCrashdumpMode()) {
        if (endQueued) return false;
        if (endWork != nullptr) {
            // Both fields are written before the item is queued, because endWorkRoutine can start
            // on another processor at once and reads endingSrb.
            endQueued = 1;
            endingSrb = completeAfter;
            IoQueueWorkItemEx(endWork, &NvmePort::endWorkRoutine, DelayedWorkQueue, this);
            return false;
        }
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 16, "port ended above PASSIVE_LEVEL without its end work item");
    }
    // What is needed after the destructor is copied to locals first: the allocator pointer and the
    // flags are members, and the object's lifetime ends with the destructor call below.
    void* self = this;
    DmaAllocator* allocator = dma;
    LONG flags = uninitializeFlags;
    // The port was built by placement new, so its destructor is called by hand and no memory is
    // freed for the object itself. The order is fixed: the destructor frees through dma and the
    // context's pool owner, so the allocator and then the context must go after it.
    this->~NvmePort();
    allocator->~DmaAllocator();
    PlatformContext::release(self);
    // What is left of the extension tells a late request that the port is gone.
    uninitializeFlags = flags | 2;
    // Stopped is not a servicing state, so a late interrupt is answered with false before a queue
    // is looked at.
    state = NvmePortState::Stopped;
    namespaceZero = nullptr;
    // Left to the end because the extension may be freed as soon as the request completes; nothing
    // after this line touches it.
    if (completeAfter != nullptr) ChildPortNotification(RequestComplete, self, completeAfter);
    return true;
}

// Runs the deferred end at PASSIVE_LEVEL, where teardown passes its IRQL test and does the work
// itself. The request is read from the port and endWork is detached beforehand; otherwise the
// destructor would free the item this routine is running from.
void NvmePort::endWorkRoutine(PVOID, PVOID context, IO_WORKITEM* item) {
    auto* port = static_cast<NvmePort*>(context);
    SCSI_REQUEST_BLOCK* srb = port->endingSrb;
    port->endWork = nullptr;  // freed here, once the port is gone
    port->teardown(srb);
    IoFreeWorkItem(item);
}

// Registered for the add-pages reason but adds no page of its own: it reports a count of 0 and
// uses the call to copy the controller registers into registers.snapshot while the device can
// still be read.
void NvmePort::copyNvmeRegistersOnBugCheck(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                           PVOID data, ULONG length) {
    if (reason != KbCallbackAddPages) return;
    auto* pages = static_cast<KBUGCHECK_ADD_PAGES*>(data);
    if (pages != nullptr && length >= sizeof(KBUGCHECK_ADD_PAGES)) {
        pages->Flags = KB_ADD_PAGES_FLAG_VIRTUAL_ADDRESS;
        pages->Address = 0;
        pages->Count = 0;
    }
    // The kernel hands back the address of the embedded record, so this cast needs record to stay
    // the first member of NvmeBugCheckRecord.
    auto* owned = reinterpret_cast<NvmeBugCheckRecord*>(record);
    if (record->Component == nullptr || owned->owner == nullptr) return;
    // sizeof includes the terminating zero, so a longer component name that merely begins the same
    // way does not match.
    if (memcmp(record->Component, kBugCheckComponent, sizeof kBugCheckComponent) != 0) return;
    NvmeRegisters& regs = owned->owner->registers;
    // at is a byte offset. The registers are read as whole 32-bit values at aligned offsets 0, 4,
    // 8 and so on, and not with a memcpy from device memory, whose access width would be left to
    // the compiler.
    for (ULONG at = 0; at < sizeof regs.snapshot; at += 4) {
        ULONG v = regs.read32(at);
        memcpy(regs.snapshot + at, &v, 4);
    }
}

// ---------------------------------------------------------------- timers

void CompletionWatchdogTimer::onExpired() {
    NvmePort* p = port;
    // Finds completions no deferred call has picked up: commands are outstanding and a new entry
    // is waiting. The loop stops at the shorter of the two lists because index i names the
    // submission queue, its completion queue and the message alike. The work goes to the message's
    // own deferred call, so draining takes the same path as after an interrupt.
    for (ULONG i = 0; i < p->queues.cqs.count && i < p->queues.sqs.count; ++i) {
        NvmeSubmissionQueue* sq = p->queues.sqs.items[i];
        NvmeCompletionQueue* cq = p->queues.cqs.items[i];
        if (!sq->idle() && cq->hasNew() && p->messageDpcs != nullptr && i < p->messageDpcCount) {
            p->messageDpcs[i].argument1 = p;
            p->messageDpcs[i].argument2 = reinterpret_cast<void*>(static_cast<ULONG_PTR>(i));
            getOsServices()->queueDpc(&p->messageDpcs[i]);
            ++rescues;
        }
    }
    // The timer fires once for each start, so it is re-armed here until the destructor sets stop.
    if (!stop) start(period);
}

// Sends the timestamp again and re-arms the timer by hand, since a start covers a single expiry.
void TimestampTimer::onExpired() {
    port->sendTimestamp(false);
    start(period);
}

// ---------------------------------------------------------------- interrupts

BOOLEAN NvmePortInterrupt(PVOID ext) {
    NvmePort* port = portOf(ext);
    if (!servicing(port->state)) return FALSE_B;
    // The line may be shared with other devices, so the interrupt is claimed only when a
    // completion queue holds a new entry; FALSE lets the kernel ask the next handler. Message 0
    // stands for whichever queue that was: under masking, its deferred call goes through the whole
    // list of queues.
    for (ULONG i = 0; i < port->queues.cqs.count; ++i) {
        if (port->queues.cqs.items[i]->hasNew()) return port->serviceMessage(0) ? TRUE_B : FALSE_B;
    }
    return FALSE_B;
}

// The short answer is limited to ports without INTMS masking. With masking, a message has to reach
// serviceMessage even for an idle queue, because the mask set there is cleared again by the
// deferred call.
BOOLEAN NvmePortMessageInterrupt(PVOID ext, ULONG messageId) {
    NvmePort* port = portOf(ext);
    // Behind the remapping controller every child shares the bus driver's
    // messages, so most calls find their queue with nothing outstanding: that
    // answer (serviceMessage's own) is given here without the full call.
    if (messageId < port->queues.cqs.count && servicing(port->state) && !port->registers.intmsMasking) {
        const NvmeSubmissionQueue* sq = port->queues.sq(messageId);
        if (sq == nullptr || sq->idle()) return TRUE_B;
    }
    return port->serviceMessage(messageId) ? TRUE_B : FALSE_B;
}

// The interrupt half of completion handling: masks where needed, then passes message i to a
// deferred call that ends in runMessageDpc. It returns false only for an index beyond the queues
// or a port that is not servicing; an idle queue still answers true, since the message was this
// port's.
bool NvmePort::serviceMessage(ULONG i) {
    if (i >= queues.cqs.count || !servicing(state)) return false;
    if (registers.intmsMasking) {
        if (!isCrashdumpMode()) {
            // INTMS holds one bit for each of 32 vectors and setting a bit masks that vector:
            // message 5 writes 0x20. A line interrupt has no vector of its own, so the whole
            // register is set. runMessageDpc writes the same value to INTMC to undo it, and the
            // two must stay in step.
            if (registers.mode == InterruptMode::LineBased) registers.write32(nvmereg::INTMS, 0xFFFFFFFF);
            else if (registers.mode == InterruptMode::MultiMessage) registers.write32(nvmereg::INTMS, 1u << (i & 31));
        }
    } else {
        NvmeSubmissionQueue* sq = queues.sq(i);
        if (sq == nullptr || sq->idle()) return true;
    }
    // The dump environment has no deferred calls to rely on, so the queue is drained before
    // returning.
    if (isCrashdumpMode()) {
        runMessageDpc(i);
        return true;
    }
    // The choice falls back in steps: the message's own deferred call, then the one that drains
    // every queue, then draining right here. messageDpcs can be null, or shorter than the list of
    // completion queues.
    if (messageDpcs == nullptr || i >= messageDpcCount) {
        if (drainAllReady != 0) {
            getOsServices()->queueDpc(&drainAllCall);
        } else {
            runMessageDpc(i);  // no deferred call at all: drain here rather than lose the entries
        }
        return true;
    }
    // The two arguments reach messageDpcRoutine as owner and message. The index travels inside a
    // pointer-sized value and is cast back there, so it is not an address to follow.
    messageDpcs[i].argument1 = this;
    messageDpcs[i].argument2 = reinterpret_cast<void*>(static_cast<ULONG_PTR>(i));
    getOsServices()->queueDpc(&messageDpcs[i]);
    return true;
}

void NvmePort::drainAllRoutine(KDPC*, PVOID, PVOID owner, PVOID) {
    auto* port = static_cast<NvmePort*>(owner);
    // Which messages came is not kept: every queue is looked at (and, under
    // masking, every message unmasked) once.
    for (ULONG q = 0; q < port->queues.cqs.count; ++q) port->runMessageDpc(q);
}

void NvmePort::messageDpcRoutine(KDPC*, PVOID, PVOID owner, PVOID message) {
    static_cast<NvmePort*>(owner)->runMessageDpc(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(message)));
}

// The deferred half of completion handling: drains, unmasks what serviceMessage masked, then uses
// the room the completions may have made for the parked request and a waiting error log read.
void NvmePort::runMessageDpc(ULONG i) {
    if (registers.intmsMasking) {
        // With masking, one message may stand for several queues, so the whole list is drained.
        // This comes before the INTMC write, so the interrupt does not return at once for entries
        // that have just been consumed.
        for (ULONG q = 0; q < queues.cqs.count; ++q) drainQueueLocked(q);
        if (!isCrashdumpMode()) {
            if (registers.mode == InterruptMode::LineBased) registers.write32(nvmereg::INTMC, 0xFFFFFFFF);
            else if (registers.mode == InterruptMode::MultiMessage) registers.write32(nvmereg::INTMC, 1u << (i & 31));
        }
    } else {
        drainQueueLocked(i);
    }
    // The exchange takes the request and empties parked in one step. Deferred calls for different
    // messages can run on several processors together, and with a plain read two of them could
    // submit the same request.
    SCSI_REQUEST_BLOCK* srb =
        static_cast<SCSI_REQUEST_BLOCK*>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&parked), nullptr));
    if (srb != nullptr) submitCommand(srb);
    translator.startWaitingErrorLogRead();
}

// The state is tested again because it may have changed between the interrupt and this call. The
// lock serialises draining of one queue: under masking, each deferred call walks the whole list,
// so two processors can arrive at the same queue.
void NvmePort::drainQueueLocked(ULONG index) {
    if (!servicing(state)) return;
    NvmeCompletionQueue* cq = queues.cq(index);
    if (cq == nullptr) return;
    KLOCK_QUEUE_HANDLE handle;
    cq->lock.acquire(&handle);
    drainCompletionQueue(cq);
    cq->lock.release(&handle);
}

// Consumes entries from head until it meets one the controller has not written in this pass, and
// returns how many it took. It changes head and oldPhase without taking a lock; drainQueueLocked
// holds cq->lock around it. The doorbell is left to the caller, and dropped entries are counted
// too, since their slots must also go back to the controller.
ULONG NvmePort::reapCompletions(NvmeCompletionQueue* cq) {
    ULONG consumed = 0;
    while (true) {
        volatile NvmeCqe* slot = &cq->ring[cq->head];
        // Bit 0 of the status is the phase tag, which the controller inverts on each pass through
        // the ring. While it equals oldPhase, the slot still holds the previous pass's entry, or
        // none yet.
        if ((slot->status & 1) == cq->oldPhase) break;
        NvmeCqe entry;
        // Everything below works on this copy, so the identifier that is range-checked is the same
        // value that then indexes the table, whatever happens to the ring memory meanwhile.
        memcpy(&entry, const_cast<NvmeCqe*>(slot), sizeof entry);
        cq->head = static_cast<USHORT>(cq->head + 1);
        // Example with 4 entries and oldPhase 0: slots 0 to 3 are taken while their phase is 1,
        // then head returns to 0 and oldPhase becomes 1. Slot 0 still shows phase 1, so the loop
        // stops there until the controller writes it again with phase 0.
        if (cq->head >= cq->entries) {
            cq->head = 0;
            cq->oldPhase ^= 1;
        }
        ++consumed;
        // The queue identifier comes from the device: an identifier beyond the queues we
        // created names nothing to complete.
        NvmeSubmissionQueue* sq = queues.sqForEntry(entry);
        // cid indexes sq->table, so it must be below entries: in a queue of 64, identifiers 0 to
        // 63 are accepted. The head has already moved on, so a refused entry is consumed and
        // cannot hold up the queue.
        if (sq == nullptr || entry.cid >= sq->entries) {
            ++droppedCompletions;
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "completion for queue %u identifier %u dropped", entry.sqid,
                      entry.cid);
            continue;
        }
        NvmeCommand* command = sq->table[entry.cid];
        // No command is outstanding under this identifier, for example because a completion came
        // twice. freeSlots is left alone, since the slot was not in use and counting it again
        // would promise room that is not there.
        if (command == nullptr) {
            ++droppedCompletions;
            continue;
        }
        // The controller reports here how far it has fetched from the submission queue.
        sq->reportedHead = entry.sqhd;
        // The slot is emptied before freeSlots goes up, so whoever sees the free slot does not
        // find the old command in it. Both happen before completeCommand, which may lead to new
        // submissions to this queue.
        sq->table[entry.cid] = nullptr;
        InterlockedIncrement(&sq->freeSlots);
        // kQuarantinedSlot is a marker and not a command, so it has to be recognised before
        // anything follows the pointer. The slot has been freed above like that of an ordinary
        // completion.
        if (command == kQuarantinedSlot) {
            // The command it belonged to gave up waiting long ago; its identifier is free again.
            ++lateCompletions;
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "late completion for identifier %u of queue %u", entry.cid,
                      entry.sqid);
            continue;
        }
        // Called with the queue's lock held when reached through drainQueueLocked. entry is a
        // local copy that lasts only for this call, so a completion routine must not keep the
        // pointer.
        completeCommand(command, &entry);
    }
    return consumed;
}

// Writes the doorbell once for the whole batch, and not at all when nothing was taken. The write
// hands the consumed slots back to the controller, so it must follow the copying done in
// reapCompletions.
void NvmePort::drainCompletionQueue(NvmeCompletionQueue* cq) {
    if (reapCompletions(cq) != 0) {
        WRITE_REGISTER_ULONG(cq->headDoorbell, cq->head);
        fence();
    }
}

// ---------------------------------------------------------------- entry points

ULONG NvmePortFindAdapter(PVOID ext, PVOID, PVOID, char* argumentString, PORT_CONFIGURATION_INFORMATION* config,
                          BOOLEAN*) {
    ChildSlot* slot = childSlotOf(ext);
    // A missing slot or an empty resource list is answered as not found, before anything has been
    // acquired that would have to be released.
    if (slot == nullptr || config == nullptr || config->NumberOfAccessRanges == 0 || config->AccessRanges == nullptr) {
        return SP_RETURN_NOT_FOUND;
    }
    const auto* range = static_cast<const ACCESS_RANGE*>(config->AccessRanges);
    void* mapping = nullptr;
    // Only the first access range is examined. It must begin exactly where the slot's register
    // range or MSI-X table range begins; mapping serves as proof of that match before the register
    // mapping takes its place.
    if (range->RangeStart.QuadPart == slot->registerRange.RangeStart.QuadPart) mapping = slot->registerMapping;
    else if (range->RangeStart.QuadPart == slot->msixTableRange.RangeStart.QuadPart) mapping = slot->msixTableMapping;
    if (mapping == nullptr || !range->RangeInMemory) return SP_RETURN_NOT_FOUND;
    // The port's registers are the register BAR's mapping whichever range was listed.
    mapping = slot->registerMapping;
    if (mapping == nullptr) return SP_RETURN_NOT_FOUND;

    // Paired with PlatformContext::release, on the failure path at the end of this function or
    // later in teardown.
    PlatformContext* context = PlatformContext::acquire(ext, config, "NvmePort");
    if (context == nullptr) return SP_RETURN_ERROR;

    UCHAR pci[256];
    memcpy(pci, context->pciConfig, sizeof pci);
    // Configuration space is read from the bus, except by a crash-dump instance whose dump block
    // has a version other than 0: that one keeps the copy taken from context->pciConfig above.
    if (!isCrashdumpMode() || context->dumpBlock.version == 0) {
        ULONG got = StorPortGetBusData(context->firstUserExtension(), PCIConfiguration, config->SystemIoBusNumber,
                                       config->SlotNumber, pci, sizeof pci);
        // A short read leaves zeros instead of stale bytes: if 64 bytes came back, bytes 64 to 255
        // are cleared.
        if (got < sizeof pci) memset(pci + got, 0, sizeof pci - got);
    }
    // The child as the bus driver presents it: one interrupt capability at 0x40.
    pci[0x34] = 0x40;
    // Clearing 16 bytes also sets the next-capability pointer at 0x41 to 0, so the list ends after
    // this one entry. With neither interrupt mode below, the capability identifier stays 0.
    memset(pci + 0x40, 0, 16);
    if (slot->interruptMode == ChildInterruptMsi) {
        // Capability identifier 0x05 is MSI, and bit 0 of the control word at 0x42 is its enable
        // bit.
        pci[0x40] = 0x05;
        pci[0x42] = 0x01;
    } else if (slot->interruptMode == ChildInterruptMsix) {
        // The MSI-X control word stores the table size less one, with the enable bit at 0x8000: 8
        // messages give 7 and a word of 0x8007. A count of 0 is kept at 0 instead of wrapping to
        // the largest size.
        ULONG count = slot->messageCount ? slot->messageCount - 1 : 0;
        USHORT control = static_cast<USHORT>(0x8000 | (count & 0x7FF));
        memcpy(pci + 0x42, &control, 2);
        // An MSI-X table entry is 16 bytes and the low three bits of this register select the BAR:
        // firstMessage 3 gives 48 | 1 = 0x31, which is offset 0x30 in BAR 1.
        ULONG table = slot->firstMessage * 16 | 1;
        memcpy(pci + 0x44, &table, 4);
        pci[0x40] = 0x11;
    }
    if (slot->enabled && slot->attachment == ChildAttachmentRootBusSata) memcpy(pci + 0x14, pci + 0x10, 4);
    // The slot's identifiers replace those read from the bus. This must precede the port's
    // construction, since the constructor takes its identifiers from this image.
    memcpy(pci + 0, &slot->vendorId, 2);
    memcpy(pci + 2, &slot->deviceId, 2);
    memcpy(pci + 0x2E, &slot->subsystemId, 2);

    ULONG index = 0;
    // Reads the leading decimal digits and stops at the first other character: "12;x" gives 1,
    // then 12. A null string or one without digits gives controller 0.
    for (const char* c = argumentString; c != nullptr && *c >= '0' && *c <= '9'; ++c) index = index * 10 + (*c - '0');

    auto* base = static_cast<UCHAR*>(ext);
    DmaAllocator* allocator;
    auto* port = static_cast<NvmePort*>(ext);
    if (isCrashdumpMode()) {
        allocator = new (base + allocatorOffset()) DumpDmaAllocator(
            config->DumpRegion.VirtualBase, static_cast<ULONG64>(config->DumpRegion.PhysicalBase.QuadPart));
    } else {
        // At this point port is no more than an address, as the object is constructed just below.
        // The allocator comes first because the port's constructor stores it and passes it on to
        // the queues.
        allocator = new (base + allocatorOffset()) ContiguousDmaAllocator(port);
    }
    new (port) NvmePort(context, static_cast<volatile UCHAR*>(mapping), index, allocator, pci);
    ULONG result = port->allocateAdminQueues(config);
    if (result != SP_RETURN_FOUND) {
        // Undone in the same order as in teardown: the port still needs its allocator and context
        // while it is destroyed.
        port->~NvmePort();
        allocator->~DmaAllocator();
        PlatformContext::release(ext);
    }
    return result;
}

// In a normal run this prepares the message affinities and registers the routine that starts the
// controller later, so TRUE does not yet mean the drive is up. The crash-dump instance has no
// later stage and starts the controller here.
BOOLEAN NvmePortInitialize(PVOID ext) {
    NvmePort* port = portOf(ext);
    if (isCrashdumpMode()) return port->passiveInitialize() ? TRUE_B : FALSE_B;
    ChildSlot* slot = port->childSlot();
    // The message affinities come from the bus driver's own table (child message i is its
    // message i + 1): the core-type map built from them puts each processor on the queue whose
    // message it takes. Without them queue selection spreads the processors over the queues.
    const ULONG usable = port->registers.usableMessageCount();
    if (port->messageAffinity == nullptr && slot != nullptr && usable != 0) {
        // Sized for the larger of the two counts: a table of 9 with 8 usable messages gets 9
        // entries. Entries that are not filled stay zero from the memset below.
        const ULONG entries = port->msixTableSize > usable ? port->msixTableSize : usable;
        port->messageAffinity = static_cast<GROUP_AFFINITY*>(
            allocatePool(port->poolOwner(), entries * sizeof(GROUP_AFFINITY), kMessageAffinityTag));
        if (port->messageAffinity != nullptr) memset(port->messageAffinity, 0, entries * sizeof(GROUP_AFFINITY));
    }
    if (port->messageAffinity != nullptr) {
        if (slot == nullptr) {
            port->messageAffinityStatus = STOR_STATUS_INVALID_PARAMETER;
        } else {
            const ULONG wanted = usable < slot->messageCount ? usable : slot->messageCount;
            const ULONG copied = ChildPortMessageAffinities(ext, port->messageAffinity, wanted);
            // A partial copy does not count as success: with 8 wanted and 6 copied,
            // passiveInitialize skips the core-type map rather than build it from incomplete data.
            port->messageAffinityStatus = copied == wanted ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
        }
    }
    // The lambda captures nothing, so it converts to a plain function pointer; the port is found
    // again through the extension it is called with.
    if (slot != nullptr) slot->passiveInitialize = [](PVOID e) -> BOOLEAN {
        return portOf(e)->passiveInitialize() ? TRUE_B : FALSE_B;
    };
    return TRUE_B;
}

namespace {
// {DCAF9C10-895F-481F-A492-D4CED2F55633}: StorPort's adapter component.
constexpr GUID kAdapterComponent = {0xDCAF9C10, 0x895F, 0x481F, {0xA4, 0x92, 0xD4, 0xCE, 0xD2, 0xF5, 0x56, 0x33}};
constexpr ULONG kPoFxTag = makePoolTag("Rdpt");
constexpr LONG kPoFxV3OsLevel = 5;
constexpr ULONG kNoUnitRegistration = 0x40;
}  // namespace

// Registers the adapter as one power component and returns 0 on success, 1 on failure. One
// allocation holds the device header, the component and its single idle state back to back.
ULONG NvmePort::initializeAdapterPoFxPowerInfo() {
    traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 16, "initializeAdapterPoFxPowerInfo");
    const bool v3 = platformContext->osLevel >= kPoFxV3OsLevel;
    // The header's size also places what follows it: the component starts at 24 and the idle state
    // at 24 + 40 = 64 in the newer layout, at 16 and 16 + 32 = 48 in the older.
    const ULONG header = v3 ? 24 : 16;
    const ULONG componentBytes = v3 ? 40 : 32;
    const ULONG bytes = header + componentBytes + sizeof(STOR_POFX_COMPONENT_IDLE_STATE);
    auto* raw = static_cast<UCHAR*>(allocatePool(poolOwner(), bytes, kPoFxTag));
    if (raw == nullptr) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 17, "initializeAdapterPoFxPowerInfo: no memory");
        return 1;
    }
    memset(raw, 0, bytes);
    auto* device = reinterpret_cast<STOR_POFX_DEVICE*>(raw);
    device->Version = v3 ? STOR_POFX_DEVICE_VERSION_V3 : STOR_POFX_DEVICE_VERSION_V1;
    device->Size = header;
    device->ComponentCount = 1;
    // D3 cold for the adapter; from level 5 its units are not registered one by one.
    device->Flags = STOR_POFX_DEVICE_FLAG_ENABLE_D3_COLD | (v3 ? kNoUnitRegistration : 0);
    auto* component = reinterpret_cast<STOR_POFX_COMPONENT_V2*>(raw + header);
    component->Version = v3 ? 2 : 1;
    component->Size = componentBytes;
    // F0, the fully powered state, is the one F-state described, so the deepest state the
    // component can wake from is also 0.
    component->FStateCount = 1;
    component->DeepestWakeableFState = 0;
    component->Id = kAdapterComponent;
    auto* f0 = reinterpret_cast<STOR_POFX_COMPONENT_IDLE_STATE*>(raw + header + componentBytes);
    f0->Version = 1;
    f0->Size = sizeof *f0;
    f0->NominalPower = 0xFFFFFFFF;  // unknown
    BOOLEAN d3Cold = 0;
    const ULONG status = ChildPortInitializePoFxPower(this, nullptr, device, &d3Cold);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 18, "initializeAdapterPoFxPowerInfo: status 0x%x, D3 cold %u",
              status, static_cast<ULONG>(d3Cold));
    freePool(poolOwner(), raw);
    if (status != STOR_STATUS_SUCCESS) return 1;
    // Set only after a successful registration. recoverFromPanic reads it before it takes a power
    // reference on the component.
    poFxRegistered = 1;
    d3ColdEnabled = d3Cold == 1 ? 1 : 0;
    return 0;
}

// Brings the controller from its present state to running I/O queues; false means it did not get
// there. It waits on the controller, so in a normal run it is called through the slot's
// passive-level routine and not from NvmePortInitialize.
bool NvmePort::passiveInitialize() {
    if (!isCrashdumpMode() && messageAffinityStatus == STOR_STATUS_SUCCESS && messageAffinity != nullptr) {
        coreTypeMap.build(messageAffinity, registers.usableMessageCount());
    }
    // Initialized and logicalStateDisabled go straight on to the I/O queues. From other states the
    // controller is first stopped and its admin queues started, since I/O queues are created
    // through admin commands.
    if (state != NvmePortState::Initialized && state != NvmePortState::logicalStateDisabled) {
        if (!stopControllerExclusive() || !startAdminQueues()) return false;
    }
    if (!startIoQueues()) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "passiveInitialize: I/O queues did not start (%s)",
                  stateName(state));
        return false;
    }
    // Without runtime power the adapter simply stays in D0.
    if (!isCrashdumpMode()) initializeAdapterPoFxPowerInfo();
    registerDriveLog();
    return true;
}

// FALSE means the request has been dealt with here, completed or already submitted; TRUE passes it
// on to NvmePortStartIo. SCSI requests return FALSE on each path, so start-I/O does not submit
// them a second time.
BOOLEAN NvmePortBuildIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    NvmePort* port = portOf(ext);
    NvmeCommand* command = commandOf(srb);
    // The command record belongs to the request and may hold leftovers of an earlier use, so it is
    // reset before a field is set, and before any early return completes the request.
    command->reset();
    command->srb = srb;
    command->controllerIndex = port->controllerIndex;
    // A request without an originating IRP counts as internal, except in crash-dump mode, where
    // the test says nothing about who sent it. Internal requests are exempt from the alignment
    // rule below.
    command->internalRequest = srb->OriginalRequest == nullptr && !isCrashdumpMode();
    auto finish = [&](UCHAR status) {
        // Replaces the status but keeps the flag that says valid sense data is present, which the
        // storage stack reads from the same byte.
        srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | status);
        port->completeSrb(srb);
        return FALSE_B;
    };
    srb->SrbStatus &= SRB_STATUS_AUTOSENSE_VALID;
    // The child presents one path with one target, and its namespaces are told apart by LUN.
    if (srb->PathId != 0) return finish(SRB_STATUS_INVALID_PATH_ID);
    if (srb->TargetId != 0) return finish(SRB_STATUS_INVALID_TARGET_ID);
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI: {
            // Each LUN is its own namespace: a request for a LUN without one is refused, never
            // served from another namespace's blocks.
            const NvmeNamespace* ns = port->namespace0() != nullptr ? port->namespaces.find(srb->Lun) : nullptr;
            if (ns == nullptr) return finish(SRB_STATUS_INVALID_LUN);
            if (port->unitPoweredDown == 1) return finish(SRB_STATUS_NOT_POWERED);
            if (port->state == NvmePortState::Failed || port->state == NvmePortState::logicalStateDisabled) {
                return finish(SRB_STATUS_NO_DEVICE);
            }
            // BUSY is for conditions that pass, such as a reset or a panic recovery holding
            // transitionBusy, and the layers above try again. The lasting conditions were answered
            // above with NO_DEVICE, which does not invite a retry.
            if (port->transitionBusy == 1 || port->state != NvmePortState::Started) return finish(SRB_STATUS_BUSY);
            // TranslationPending means a command was prepared for the drive; other results are
            // complete as they stand, and the status translate() left in the request is returned
            // with it.
            TranslationResult result = port->translator.translate(srb, ns, port->namespaces.length);
            if (result == TranslationPending) {
                // While a unit has data registration in use (dumpUsageCount, see ScsiUnitUsage), a
                // host read or write must begin on a 16-byte boundary: an address ending in 0x08
                // is refused, one ending in 0x10 passes.
                if (port->dumpUsageCount != 0 && !command->internalRequest && isReadWriteOpcode(srb->Cdb[0]) &&
                    (command->primary.entry.prp1 & 15) != 0) {
                    // translate() may already have set up a bounce for this command, so it is
                    // dropped before the request is completed with an error.
                    port->translator.dropBounce(command);
                    return finish(SRB_STATUS_ERROR);
                }
                port->selectQueue(command);
                port->submitCommand(srb);
                return FALSE_B;
            }
            if (result == TranslationComplete && srb->Cdb[0] == 0x12 && nvmeSetDeviceQueueDepth != nullptr) {
                // An INQUIRY (0x12) is the occasion to announce the depth, capped at 254: an I/O
                // queue of 1024 is announced as 254, one of 128 as 128. A refusal is only traced,
                // and the INQUIRY still completes.
                ULONG depth = port->queues.ioQueueDepth < 254 ? port->queues.ioQueueDepth : 254;
                if (!nvmeSetDeviceQueueDepth(port, 0, srb->TargetId, srb->Lun, depth)) {
                    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 7, "NvmePortBuildIo: queue depth %u not set", depth);
                }
            }
            if (result == TranslationInvalid || result == TranslationUnsupported) {
                traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 8, "NvmePortBuildIo: %s, function 0x%x, operation 0x%02x",
                          translationResultName(result), srb->Function, srb->Cdb[0]);
            }
            port->completeSrb(srb);
            return FALSE_B;
        }
        case SRB_FUNCTION_IO_CONTROL: {
            const NvmeNamespace* ns = port->namespaces.find(srb->Lun);
            if (ns == nullptr) return finish(SRB_STATUS_INVALID_LUN);
            return dispatchIoctl(port, srb, ns) ? TRUE_B : FALSE_B;
        }
        case SRB_FUNCTION_PROTOCOL_COMMAND: {
            auto* request = static_cast<STORAGE_PROTOCOL_COMMAND*>(srb->DataBuffer);
            // The buffer must hold the whole structure before Version and Length are read from it,
            // and both must match exactly.
            if (request == nullptr || srb->DataTransferLength < sizeof *request ||
                request->Version != STORAGE_PROTOCOL_STRUCTURE_VERSION || request->Length != sizeof *request) {
                return finish(SRB_STATUS_INVALID_REQUEST);
            }
            // The answer if processProtocolCommand refuses the command without choosing a status
            // of its own.
            UCHAR status = SRB_STATUS_INVALID_REQUEST;
            if (!processProtocolCommand(port, request, command, srb->DataTransferLength, &status)) return finish(status);
            return TRUE_B;
        }
        // Nothing to do for these: the drive keeps no queue of its own to lock, flush or abort.
        case kSrbFunctionReceiveEvent:
        case SRB_FUNCTION_FLUSH:
        case SRB_FUNCTION_ABORT_COMMAND:
        case SRB_FUNCTION_RELEASE_RECOVERY:
        case SRB_FUNCTION_TERMINATE_IO:
        case SRB_FUNCTION_LOCK_QUEUE:
        case SRB_FUNCTION_UNLOCK_QUEUE:
        case SRB_FUNCTION_GET_DUMP_INFO:
        case SRB_FUNCTION_FREE_DUMP_INFO:
            return finish(SRB_STATUS_SUCCESS);
        // These change the state of the port or the controller, so they are left to
        // NvmePortStartIo, which also sees to their completion.
        case SRB_FUNCTION_SHUTDOWN:
        case SRB_FUNCTION_RESET_BUS:
        case SRB_FUNCTION_RESET_DEVICE:
        case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        case SRB_FUNCTION_POWER:
        case SRB_FUNCTION_PNP:
            return TRUE_B;
        default: return finish(SRB_STATUS_BAD_FUNCTION);
    }
}

namespace {

// The flag marking an adapter request lies in a different structure for POWER and for PNP, so
// Function decides how the request is read. Requests for a single unit answer false and are not
// deferred.
bool isAdapterTransition(const SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function == SRB_FUNCTION_POWER) {
        return (reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb)->SrbPowerFlags &
                SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0;
    }
    if (srb->Function == SRB_FUNCTION_PNP) {
        return (reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb)->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0;
    }
    return false;
}

// True for a stop, a removal or a surprise removal of the adapter itself. The same actions on a
// unit leave the port alive.
bool endsPort(const SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function != SRB_FUNCTION_PNP) return false;
    auto* pnp = reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb);
    return (pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) &&
           (pnp->PnPAction == StorRemoveDevice || pnp->PnPAction == StorStopDevice ||
            pnp->PnPAction == StorSurpriseRemoval);
}

void setStatus(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | status);
}

// Serves a POWER or PNP request and completes it; an adapter stop or removal also ends the port.
void serveTransition(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    NvmePort* port = portOf(ext);
    if (srb->Function == SRB_FUNCTION_POWER) {
        port->processPowerRequest(srb);
    } else {
        // A port already torn down has nothing left to stop.
        if ((port->uninitializeFlags & 2) == 0) port->processPnpRequest(srb);
        else setStatus(srb, SRB_STATUS_SUCCESS);
    }
    // The bus driver may free the child's extension as soon as the removal completes: the
    // child is torn down first, and the guard bit stays set so that a repeated request finds
    // nothing left to tear down.
    if (endsPort(srb) && (InterlockedOr(&port->uninitializeFlags, 1) & 1) == 0) {
        // Ended now it has been completed; ended later it completes then.
        port->teardown(srb);
        // teardown completes the request, now or from its work item; going on to the notification
        // below would complete it twice.
        return;
    }
    ChildPortNotification(RequestComplete, ext, srb);
}

// Carries one deferred request to transitionWorkRoutine. It is stored in the request's
// SrbExtension, so deferring needs no pool allocation and the extension must be at least this
// large.
struct TransitionWork {
    PVOID extension;
    SCSI_REQUEST_BLOCK* srb;
};

void transitionWorkRoutine(PVOID, PVOID context, IO_WORKITEM* item) {
    auto* work = static_cast<TransitionWork*>(context);
    const TransitionWork copy = *work;
    // The record lives in the request's own extension, which the completion hands back.
    serveTransition(copy.extension, copy.srb);
    // The item belongs to this run and not to the port, so it can be freed even if the port has
    // just been ended.
    IoFreeWorkItem(item);
}

// Adapter power and PnP requests arrive in start-I/O at DISPATCH_LEVEL, but what they do waits
// on the controller (admin commands, the ready and shutdown waits) for up to seconds: they are
// served at PASSIVE_LEVEL in a work item of their own, which completes them.
bool deferAdapterTransition(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    // Returns false when there is no device object or no memory for a work item. Nothing has been
    // changed by then, so the caller can still serve the request itself.
    NvmePort* port = portOf(ext);
    PVOID adapter = nullptr;
    if (StorPortGetDeviceObjects(port->platformContext->poolOwner.hwDeviceExtension, &adapter, nullptr, nullptr) !=
            STOR_STATUS_SUCCESS ||
        adapter == nullptr) {
        return false;
    }
    IO_WORKITEM* item = IoAllocateWorkItem(static_cast<DEVICE_OBJECT*>(adapter));
    if (item == nullptr) return false;
    auto* work = static_cast<TransitionWork*>(srb->SrbExtension);
    work->extension = ext;
    work->srb = srb;
    IoQueueWorkItemEx(item, transitionWorkRoutine, DelayedWorkQueue, work);
    return true;
}

}  // namespace

BOOLEAN NvmePortStartIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    NvmePort* port = portOf(ext);
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
        case SRB_FUNCTION_IO_CONTROL:
        case SRB_FUNCTION_PROTOCOL_COMMAND:
            port->submitCommand(srb);
            return TRUE_B;
        case SRB_FUNCTION_POWER:
        case SRB_FUNCTION_PNP:
            // Only adapter requests arriving above PASSIVE_LEVEL are deferred. If that fails, they
            // are served here at the caller's level with an error traced, because a request left
            // unanswered would hang the layers above.
            if (isAdapterTransition(srb) && KeGetCurrentIrql() > PASSIVE_LEVEL && !isCrashdumpMode()) {
                if (deferAdapterTransition(ext, srb)) return TRUE_B;
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 13, "adapter request 0x%x served at raised IRQL: no work item",
                          srb->Function);
            }
            serveTransition(ext, srb);
            return TRUE_B;
        case SRB_FUNCTION_RESET_BUS:
        case SRB_FUNCTION_RESET_DEVICE:
        case SRB_FUNCTION_RESET_LOGICAL_UNIT:
            // Completed by the reset, later, or at once when it cannot start.
            port->resetRequest(srb);
            return TRUE_B;
        case SRB_FUNCTION_SHUTDOWN:
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 5, "SHUTDOWN in %s", stateName(port->state));
            // The crash-dump instance is the last to touch the drive: it leaves it shut down.
            if (isCrashdumpMode()) port->powerDown(StorPowerActionShutdown, true);
            // A normal instance answers the shutdown without touching the drive.
            setStatus(srb, SRB_STATUS_SUCCESS);
            break;
        default:
            setStatus(srb, SRB_STATUS_INVALID_REQUEST);
            break;
    }
    // Reached only by the cases that break out of the switch. The ones that return have handed the
    // request to a path that completes it.
    ChildPortNotification(RequestComplete, ext, srb);
    return TRUE_B;
}

BOOLEAN NvmePortResetBus(PVOID ext, ULONG) {
    NvmePort* port = portOf(ext);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "NvmePortResetBus in %s", stateName(port->state));
    return port->resetController() ? TRUE_B : FALSE_B;
}

namespace {
// Interrupt message affinities: the first message near the device, the second on the highest
// processor, then one processor each from processor 0 up.
bool filterResourceRequirements(STOR_FILTER_RESOURCE_REQUIREMENTS* filter) {
    if (filter == nullptr || filter->ResourceRequirementsList == nullptr) return false;
    IO_RESOURCE_REQUIREMENTS_LIST* requirements = filter->ResourceRequirementsList;
    ULONG processors = KeQueryActiveProcessorCountEx(0);
    // Shifting a 64-bit value by 64 is undefined, so a full group is handled apart: 8 processors
    // give 0xFF, 64 give all bits.
    KAFFINITY mask = processors >= 64 ? ~0ull : ((1ull << processors) - 1);
    if (mask == 0) return true;
    // The highest processor in the mask: a full 64-processor group has no (mask + 1) / 2.
    KAFFINITY highest = 1ull << (63 - __builtin_clzll(mask));
    IO_RESOURCE_LIST* list = requirements->List;
    for (ULONG a = 0; a < requirements->AlternativeLists; ++a) {
        ULONG k = 0;
        KAFFINITY previous = 0;
        for (ULONG d = 0; d < list->Count; ++d) {
            IO_RESOURCE_DESCRIPTOR& desc = list->Descriptors[d];
            // Only message-signalled interrupt descriptors are changed; the token in both vector
            // bounds marks them. Line interrupts and memory ranges keep their requirements.
            if (desc.Type != CmResourceTypeInterrupt || !(desc.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) ||
                desc.u.Interrupt.MinimumVector != CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN ||
                desc.u.Interrupt.MaximumVector != CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN) {
                continue;
            }
            if (k == 0) {
                desc.u.Interrupt.AffinityPolicy = IrqPolicyAllCloseProcessors;
                desc.u.Interrupt.PriorityPolicy = 0;
            } else {
                // With 4 processors the mask is 0xF. Message 0 uses the close-processors policy,
                // message 1 gets 0x8, message 2 would get 0x10, which is outside the mask and
                // becomes 0x1, then come 0x2, 0x4, 0x8 and 0x1 again. With 64 processors the shift
                // of the top bit gives 0, which also becomes 1.
                KAFFINITY target = k == 1 ? highest : previous << 1;
                if (target == 0 || (target & mask) == 0) target = 1;
                desc.u.Interrupt.AffinityPolicy = IrqPolicySpecifiedProcessors;
                desc.u.Interrupt.TargetedProcessors = target;
                previous = target;
            }
            ++k;
        }
        // The first alternative that contains message interrupts is adjusted, and the alternatives
        // behind it are left as they are.
        if (k != 0) break;
        // A resource list ends with its descriptors, so the next alternative begins right behind
        // the last one used and cannot be reached by ordinary indexing.
        list = reinterpret_cast<IO_RESOURCE_LIST*>(&list->Descriptors[list->Count]);
    }
    return true;
}
}  // namespace

SCSI_ADAPTER_CONTROL_STATUS NvmePortAdapterControl(PVOID ext, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    switch (type) {
        case ScsiQuerySupportedControlTypes: {
            auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
            if (list == nullptr) return ScsiAdapterControlUnsuccessful;
            for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = 0;
            // The port driver sends only control types reported here, so a case added to the
            // switch also needs its number in this list. The caller's array has MaxControlType
            // entries: with 5, types 0, 1, 2 and 4 are marked and the rest skipped.
            const ULONG supported[] = {0, 1, 2, 4, 5, 12, 13, 14};
            for (ULONG t : supported)
                if (list->MaxControlType > t) list->SupportedTypeList[t] = 1;
            return ScsiAdapterControlSuccess;
        }
        case ScsiAdapterFilterResourceRequirements:
            return filterResourceRequirements(static_cast<STOR_FILTER_RESOURCE_REQUIREMENTS*>(parameters))
                       ? ScsiAdapterControlSuccess
                       : ScsiAdapterControlUnsuccessful;
        // Accepted with nothing done here. Ending the port belongs to the adapter's PNP requests,
        // which serveTransition handles.
        case ScsiStopAdapter:
        case ScsiRestartAdapter:
        case ScsiSetRunningConfig:
        case ScsiAdapterSystemPowerHints:
        case ScsiAdapterPoFxMaxOperationalPower:
            return ScsiAdapterControlSuccess;
        case ScsiPowerSettingNotification:
            return portOf(ext)->powerSettingNotification(static_cast<const STOR_POWER_SETTING_INFO*>(parameters));
        default: return ScsiAdapterControlUnsuccessful;
    }
}

SCSI_UNIT_CONTROL_STATUS NvmePortUnitControl(PVOID ext, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    NvmePort* port = portOf(ext);
    switch (type) {
        case ScsiQuerySupportedUnitControlTypes: {
            auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
            if (list == nullptr) return ScsiUnitControlUnsuccessful;
            for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = 0;
            LONG os = port->platformContext->osLevel;
            list->SupportedTypeList[0] = list->MaxControlType > 0;
            if (list->MaxControlType > 3) list->SupportedTypeList[3] = 1;
            if (list->MaxControlType > 11) list->SupportedTypeList[11] = 1;
            // Types 4 and 12 are offered only from the given OS levels up; below those they stay 0
            // from the loop above.
            if (os >= 3 && list->MaxControlType > 4) list->SupportedTypeList[4] = 1;
            if (os >= 6 && list->MaxControlType > 12) list->SupportedTypeList[12] = 1;
            return ScsiUnitControlSuccess;
        }
        case ScsiUnitRichDescription: {
            auto* d = static_cast<STOR_RICH_DEVICE_DESCRIPTION*>(parameters);
            if (d == nullptr) return ScsiUnitControlUnsuccessful;
            memset(d->VendorId, 0, sizeof d->VendorId);
            memset(d->ModelNumber, 0, sizeof d->ModelNumber);
            memset(d->FirmwareRevision, 0, sizeof d->FirmwareRevision);
            memcpy(d->VendorId, "NVMe", 4);
            // Offsets 24 and 64 in the Identify Controller data hold the model number (40 bytes)
            // and the firmware revision (8 bytes). Both are fixed-length fields without a
            // terminator, so their lengths are given explicitly.
            memcpy(d->ModelNumber, port->identifyController_ + 24, 40);
            memcpy(d->FirmwareRevision, port->identifyController_ + 64, 8);
            return ScsiUnitControlSuccess;
        }
        case ScsiUnitPower: {
            auto* p = static_cast<STOR_UNIT_CONTROL_POWER*>(parameters);
            if (p == nullptr) return ScsiUnitControlUnsuccessful;
            if (p->PowerState == StorPowerDeviceD0) {
                return port->powerUp(p->PowerAction) ? ScsiUnitControlSuccess : ScsiUnitControlUnsuccessful;
            }
            if (p->PowerState == StorPowerDeviceD3) {
                // A unit the host has not stopped (START STOP UNIT) keeps its controller running.
                if (port->translator.started == 1) {
                    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 9, "unit power D3 of a started unit: left running");
                    return ScsiUnitControlSuccess;
                }
                return port->powerDown(p->PowerAction, false) ? ScsiUnitControlSuccess : ScsiUnitControlUnsuccessful;
            }
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 10, "unit power state %d refused", static_cast<int>(p->PowerState));
            return ScsiUnitControlUnsuccessful;
        }
        case ScsiUnitUsage: {
            // Only the usage that asks for each host read and write to be registered with
            // StorPort is counted here.
            struct UsageRecord {
                STOR_ADDRESS* Address;
                LONG UsageType;
                BOOLEAN InUse;
            };
            auto* usage = static_cast<UsageRecord*>(parameters);
            // Other kinds of usage are accepted but not counted, so they do not switch on the
            // alignment rule in NvmePortBuildIo.
            if (usage == nullptr || usage->UsageType != kRegisteredDataUsage) return ScsiUnitControlSuccess;
            if (usage->InUse) {
                InterlockedIncrement(&port->dumpUsageCount);
            } else if (InterlockedDecrement(&port->dumpUsageCount) < 0) {
                traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 14, "usage type %d ended without having begun",
                          kRegisteredDataUsage);
                // An end without a beginning would leave the count negative, which
                // NvmePortBuildIo's test for non-zero would take as in use; it is put back to 0.
                InterlockedExchange(&port->dumpUsageCount, 0);
            }
            // What the crash-dump instance's port starts from.
            const LONG count = port->dumpUsageCount;
            // The dump block keeps the count in one byte. 300 is stored as 255; a plain cast would
            // store 44, and would turn 256 into 0, as if no unit had registration in use.
            port->platformContext->dumpBlock.dumpUsageFlag = static_cast<UCHAR>(count > 0xFF ? 0xFF : count);
            return ScsiUnitControlSuccess;
        }
        case ScsiUnitQueryBusType: {
            struct BusTypeRecord {
                STOR_ADDRESS* Address;
                ULONG BusType;
            };
            auto* query = static_cast<BusTypeRecord*>(parameters);
            if (query == nullptr) return ScsiUnitControlUnsuccessful;
            query->BusType = kBusTypeNvme;
            // The layers above address the unit by the child's own path.
            if (query->Address != nullptr) {
                reinterpret_cast<STOR_ADDRESS_BTL8*>(query->Address)->Path = static_cast<UCHAR>(port->controllerIndex);
            }
            return ScsiUnitControlSuccess;
        }
        // Unlike NvmePortAdapterControl, a type not handled here is reported as successful.
        default: return ScsiUnitControlSuccess;
    }
}
