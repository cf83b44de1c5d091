// Submission and completion of NVMe commands: queue selection, the held ring,
// the parked vendor command, PRP entries of a contiguous buffer, and the
// synchronous admin path used by bring-up and management.
#include <string.h>

#include "nvme/NvmePort.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x07}};
void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// The autosense bit survives the change, so sense data already placed in the SRB stays valid; the
// rest of the old status is replaced.
void setSrbStatus(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | status);
}

// The result holds only up to the end of the page that p lies in, since neighbouring virtual pages
// may be far apart physically. Buffers that cross a page need one call for each page, as
// buildPrpList does.
ULONG64 physicalOf(const void* p) {
    return static_cast<ULONG64>(MmGetPhysicalAddress(const_cast<void*>(p)).QuadPart);
}

// Between polls of a synchronous command the processor spins this long.
constexpr ULONG kAdminPollMicroseconds = 20;

// Floor for the reset timer that submitCommand starts: an SRB time-out of 0 or 3 becomes 10
// seconds, while 30 stays 30.
constexpr ULONG kHeldResetLeastSeconds = 10;
}  // namespace

// Index 0 is the admin pair, so I/O commands are spread over 1 to pairCount - 1 by the current
// processor.
void NvmePort::selectQueue(NvmeCommand* command) {
    if (command->primary.kind == NvmeCommandKindAdmin) {
        command->queueIndex = 0;
        return;
    }
    ULONG64 q;
    if (coreTypeMap.processorViewCount != 0) {
        q = coreTypeMap.queueForCurrentProcessor();
    } else {
        // With 4 pairs there are 3 I/O queues, and processor 5 gets 1 + 5 % 3 = 3. The divisor is
        // held at 1 or more, so a port with no I/O pair yet does not divide by zero.
        ULONG ioQueues = queues.pairCount > 1 ? queues.pairCount - 1u : 1u;
        q = 1 + KeGetCurrentProcessorNumberEx(nullptr) % ioQueues;
    }
    // An index outside the existing queues falls back to 1. That queue may be absent too, which
    // submitCommand catches with its null check.
    if (q == 0 || q >= queues.pairCount || q >= queues.sqs.count) q = 1;
    command->queueIndex = static_cast<UCHAR>(q);
}

// Each flag or pointer is cleared as its resource is given back, so nothing is released twice, and
// paths that released something earlier can still end here.
void NvmePort::completeSrb(SCSI_REQUEST_BLOCK* srb) {
    NvmeCommand* command = commandOf(srb);
    if (command->storportRegistered) command->storportRegistered = 0;
    // Whatever path ends an I/O control (refused, held and failed, never placed), what it
    // took is given back: its power reference, its buffer, the unit it paused.
    if (command->powerReference) {
        ChildPortPoFxIdleComponent(this, nullptr);
        command->powerReference = 0;
    }
    if (command->ioctlAllocation != nullptr) {
        freePool(poolOwner(), command->ioctlAllocation);
        command->ioctlAllocation = nullptr;
    }
    if (command->unitPaused) {
        command->unitPaused = 0;
        ChildPortResumeDevice(this, 0, srb->TargetId, srb->Lun);
    }
    // This comes last: once StorPort is notified, the SRB and the command found through it are no
    // longer the driver's to touch.
    ChildPortNotification(RequestComplete, this, srb);
}

// The SRB takes one of three ways: into the held ring while the port is in neither accepted state,
// into the parked slot if it is a vendor command that finds the queues busy, or onto its
// submission queue. Failures complete the SRB here, so the caller gets no result to check.
void NvmePort::submitCommand(SCSI_REQUEST_BLOCK* srb) {
    NvmeCommand* command = commandOf(srb);
    if (state != NvmePortState::Started && state != NvmePortState::logicalStateDisabled) {
        // A negative heldTail or heldHead means an empty ring. Both indexes name occupied slots,
        // so the ring is full when the slot after the tail is the head: with 4 slots, head 0 and
        // tail 3 give next = 0.
        LONG next = heldTail < 0 ? 0 : (heldTail + 1) % static_cast<LONG>(kHeldRing);
        if (heldHead >= 0 && next == heldHead) {
            if (command->powerReference) {
                ULONG s = ChildPortPoFxIdleComponent(this, nullptr);
                // If the answer is neither of these two, the flag stays set and completeSrb makes
                // the idle call again.
                if (s == STOR_STATUS_SUCCESS || s == STOR_STATUS_BUSY) command->powerReference = 0;
            }
            setSrbStatus(srb, SRB_STATUS_NOT_POWERED);
            completeSrb(srb);
            return;
        }
        held[next] = srb;
        if (heldHead < 0) heldHead = next;
        heldTail = next;
        ++heldCount;
        return;
    }
    if (command->management && command->isVendorSpecific()) {
        // A managed vendor command goes out only when every submission queue, the admin queue
        // included, has its reportedHead level with its tail.
        bool busy = false;
        for (ULONG i = 0; i < queues.sqs.count; ++i) {
            if (queues.sqs.items[i]->reportedHead != queues.sqs.items[i]->tail) busy = true;
        }
        if (busy) {
            // The exchange succeeds only if the slot was empty, so two processors cannot both park
            // a command and lose one of them.
            SCSI_REQUEST_BLOCK* expected = nullptr;
            if (!__atomic_compare_exchange_n(const_cast<SCSI_REQUEST_BLOCK**>(&parked), &expected, srb, false,
                                             __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                // One parked vendor command at a time: the second is told to come back.
                ++busyRejections;
                setSrbStatus(srb, SRB_STATUS_BUSY);
                completeSrb(srb);
                return;
            }
            ULONG q = command->queueIndex;
            if (messageDpcs != nullptr && q < messageDpcCount) {
                messageDpcs[q].argument1 = this;
                messageDpcs[q].argument2 = reinterpret_cast<void*>(static_cast<ULONG_PTR>(q));
                getOsServices()->queueDpc(&messageDpcs[q]);
            }
            return;
        }
    }
    NvmeSubmissionQueue* sq = queues.sq(command->queueIndex);
    NvmeCompletionQueue* cq = queues.cq(command->queueIndex);
    if (sq == nullptr || cq == nullptr) {
        setSrbStatus(srb, SRB_STATUS_ERROR);
        completeSrb(srb);
        return;
    }
    KLOCK_QUEUE_HANDLE handle;
    // The completion queue's lock also guards the submission queue of the same index. Push and
    // doorbell write stay under one hold; otherwise a processor with an older tail could ring
    // after one with a newer tail and move the doorbell backwards.
    cq->lock.acquire(&handle);
    if (srb->SrbFlags == SRB_FLAGS_DATA_IN || srb->SrbFlags == SRB_FLAGS_DATA_OUT) drainCompletionQueue(cq);
    USHORT tail;
    if (sq->push(command, &tail) != 0) {
        // The lock is dropped before the SRB is completed, so the completion does not run under
        // it.
        cq->lock.release(&handle);
        ChildSlot* slot = childSlot();
        RpiDeviceBusy(remapPortExtensionOf(this), slot ? slot->childIndex : 0, 0, 0, 32);
        setSrbStatus(srb, SRB_STATUS_BUSY);
        completeSrb(srb);
        return;
    }
    WRITE_REGISTER_ULONG(sq->tailDoorbell, tail);
    fence();
    cq->lock.release(&handle);
    if (command->management && command->isVendorSpecific()) {
        // A request without a time-out still gets the least the unit's pause allows.
        ULONG seconds = srb->TimeOutValue < kHeldResetLeastSeconds ? kHeldResetLeastSeconds : srb->TimeOutValue;
        heldResetTimer.start(seconds * 1000);
    }
}

// Takes no lock: the caller must already hold the lock of the completion queue with this command's
// index, as a completion routine does during a drain. On false nothing was queued and the SRB is
// still the caller's to complete.
bool NvmePort::resubmitFromCompletion(NvmeCommand* command) {
    if (state != NvmePortState::Started) return false;
    NvmeSubmissionQueue* sq = queues.sq(command->queueIndex);
    if (sq == nullptr) return false;
    USHORT tail;
    if (sq->push(command, &tail) != 0) return false;
    WRITE_REGISTER_ULONG(sq->tailDoorbell, tail);
    fence();
    return true;
}

// The base class is given the platform's timers during construction, so the port's platformContext
// must be set before this object is built.
HeldResetTimer::HeldResetTimer(NvmePort* owner) : PlatformTimer(&owner->platformContext->timers, 0), port(owner) {}

// Reached only if completeCommand did not cancel the timer first. The whole controller is reset,
// not just the one command.
void HeldResetTimer::onExpired() {
    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "vendor command unanswered: controller reset");
    port->resetController();
}

// Status and entry are copied into the command before anything else, because the completion
// routine and submitAndWait read them there and the ring slot will be reused.
void NvmePort::completeCommand(NvmeCommand* command, const NvmeCqe* entry) {
    command->statusType = entry->sct();
    command->statusCode = entry->sc();
    command->completion = *entry;
    if (command->management && command->isVendorSpecific()) heldResetTimer.cancel();
    if (command->powerReference) {
        ChildPortPoFxIdleComponent(this, nullptr);
        command->powerReference = 0;
    }
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (srb != nullptr) {
        // An entry whose identifier matches neither record ends the SRB with an error, and the
        // routine is not run on it.
        if (entry->cid != command->primary.entry.cid() && entry->cid != command->secondary.entry.cid()) {
            setSrbStatus(srb, SRB_STATUS_ERROR);
            command->completed = 1;
            completeSrb(srb);
            return;
        }
        // A command sent as two entries starts at 2: the first completion lowers it to 1 and
        // returns, the second goes on to finish the request.
        if (command->outstanding > 1) {
            --command->outstanding;
            return;
        }
        if (command->routine == nullptr) {
            setSrbStatus(srb, command->statusType == 0 && command->statusCode == 0 ? SRB_STATUS_SUCCESS
                                                                                   : SRB_STATUS_ERROR);
            command->completed = 1;
            completeSrb(srb);
            return;
        }
    }
    // Set before the routine runs, because the routine may reuse this command for a follow-up and
    // clear the flag; setting it afterwards would mark the follow-up as finished. The command must
    // not be touched after the call, as its SRB may be complete.
    command->completed = 1;
    if (command->routine != nullptr) command->routine(this, command, entry, command->context);
}

// For a buffer starting 3584 bytes into a page, firstBytes is 512. A length of 512 needs prp1
// alone, 4608 leaves 4096 bytes that prp2 addresses directly, and 4609 leaves 4097 bytes, so prp2
// points to a list of 2 pages.
NvmeCommandResult NvmePort::buildPrpList(NvmeCommand* command) {
    NvmeSqe& sqe = command->primary.entry;
    if (command->dataLength == 0 || command->dataBuffer == nullptr) return {NvmeResultSuccess, 0, 0};
    auto* start = static_cast<UCHAR*>(command->dataBuffer);
    ULONG_PTR va = reinterpret_cast<ULONG_PTR>(start);
    ULONG firstBytes = static_cast<ULONG>(4096 - (va & 4095));
    sqe.prp1 = physicalOf(start);
    sqe.prp2 = 0;
    if (command->dataLength <= firstBytes) return {NvmeResultSuccess, 0, 0};
    ULONG rest = command->dataLength - firstBytes;
    UCHAR* next = start + firstBytes;
    if (rest <= 4096) {
        sqe.prp2 = physicalOf(next);
        return {NvmeResultSuccess, 0, 0};
    }
    ULONG pages = (rest + 4095) / 4096;
    // Checked before the list is written, so a long buffer cannot run past the command's list
    // page.
    if (pages > kPrpListEntries) return {NvmeResultBuildPrpError, 0, 0};
    ULONG64* list = command->prpListPage();
    ULONG64 listPhysical = physicalOf(list);
    if (listPhysical == 0) return {NvmeResultBuildPrpError, 0, 0};
    // next lies on a page boundary, so every entry has offset 0, as PRP list entries must.
    for (ULONG i = 0; i < pages; ++i) list[i] = physicalOf(next + i * 4096ull);
    command->prpListCount = pages;
    sqe.prp2 = listPhysical;
    return {NvmeResultSuccess, 0, 0};
}

NvmeCommandResult NvmePort::submitAndWait(NvmeCommand* command, NvmeCqe* entryOut) {
    NvmeSubmissionQueue* sq = queues.sq(0);
    NvmeCompletionQueue* cq = queues.cq(0);
    if (sq == nullptr || cq == nullptr) return {NvmeResultUnknownError, 0, 0};
    command->queueIndex = 0;
    // Cleared before the doorbell is rung; a 1 left from an earlier use would end the wait at
    // once.
    command->completed = 0;
    KLOCK_QUEUE_HANDLE handle;
    cq->lock.acquire(&handle);
    USHORT tail;
    if (sq->push(command, &tail) != 0) {
        cq->lock.release(&handle);
        return {NvmeResultQueueFull, 0, 0};
    }
    USHORT cid = command->primary.entry.cid();
    WRITE_REGISTER_ULONG(sq->tailDoorbell, tail);
    fence();
    cq->lock.release(&handle);
    // The wait may last the whole admin time-out: the queue's lock is taken only to look at the
    // ring, never across a stall, so the queue's deferred call (which may complete this command
    // itself) and other submitters go on meanwhile.
    OsServices* os = getOsServices();
    LONG64 startTime = os->queryTime(nullptr);
    while (!__atomic_load_n(&command->completed, __ATOMIC_ACQUIRE)) {
        cq->lock.acquire(&handle);
        // Reaping may complete other commands than this one, so the loop tests the flag again,
        // without a stall or a time check, after giving the slots back through the head doorbell.
        if (reapCompletions(cq) != 0) {
            WRITE_REGISTER_ULONG(cq->headDoorbell, cq->head);
            fence();
            cq->lock.release(&handle);
            continue;
        }
        cq->lock.release(&handle);
        if (os->queryTime(nullptr) - startTime >= kAdminTimeout) break;
        StorPortStallExecution(kAdminPollMicroseconds);
    }
    // The flag is read again under the lock, since the deferred call may have completed the
    // command after the loop's last look.
    cq->lock.acquire(&handle);
    if (!command->completed) {
        // The controller may still answer: keep the identifier out of use until it does
        // (or the queues restart), so the late entry completes nothing and moves no data
        // the identifier's next owner expects.
        if (sq->table[cid] == command) sq->table[cid] = kQuarantinedSlot;
        sq->reportedHead = tail;
        cq->lock.release(&handle);
        return {NvmeResultTimeout, 0, 0};
    }
    cq->lock.release(&handle);
    if (entryOut != nullptr) *entryOut = command->completion;
    if (command->statusType == 0 && command->statusCode == 0) return {NvmeResultSuccess, 0, 0};
    return {NvmeResultCommandError, command->statusType, command->statusCode};
}

// A command whose PRP entries cannot be built is never sent. In the trace, 0/0 as status means the
// failure did not come from the controller.
NvmeCommandResult NvmePort::executeAdminCommand(NvmeCommand* command) {
    NvmeCommandResult r = buildPrpList(command);
    if (r.ok()) r = submitAndWait(command, nullptr);
    if (!r.ok()) {
        const NvmeSqe& e = command->primary.entry;
        const char* name = command->primary.kind == NvmeCommandKindAdmin ? adminCommandName(e)
                                                                         : nvmCommandName(command->primary.kind,
                                                                                          e.opcode());
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "%s: %s (%u/%u)", name, commandResultName(r.code), r.sct, r.sc);
    }
    return r;
}

// Queues without waiting; the result arrives through the command's routine. It takes the admin
// queue's lock itself, so it must not be called with that lock held. On false the command remains
// the caller's, and startWaitingErrorLogRead then completes the SRB.
bool NvmePort::submitAdminCommand(NvmeCommand* command) {
    NvmeSubmissionQueue* sq = queues.sq(0);
    NvmeCompletionQueue* cq = queues.cq(0);
    if (state != NvmePortState::Started || sq == nullptr || cq == nullptr) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "submitAdminCommand refused in %s", stateName(state));
        return false;
    }
    // The command may have been on an I/O queue before, as an error log read is, so the old index
    // is replaced.
    command->queueIndex = 0;
    KLOCK_QUEUE_HANDLE handle;
    cq->lock.acquire(&handle);
    USHORT tail;
    bool placed = sq->push(command, &tail) == 0;
    if (placed) {
        WRITE_REGISTER_ULONG(sq->tailDoorbell, tail);
        fence();
    }
    cq->lock.release(&handle);
    return placed;
}

ULONG NvmePort::maximumTransferLength() {
    // Byte 77 of the Identify Controller data is MDTS, a power of two counted in minimum-size
    // pages, so it is passed with MPSMIN. The identify data must be read before this runs;
    // 0x200000 is 2 MiB.
    maxTransfer = transferLimit(registers.mpsmin(), identifyController_[77], 0x200000u);
    return maxTransfer;
}
