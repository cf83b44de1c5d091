/*
 * Finds requests that have been out too long and escalates from a LUN reset to a target reset to
 * giving the target up. Each timer expiry walks the queues with one visitor: beginQueue clears the
 * verdict, visitRequest records one for an overdue request, and endQueue acts on it once the queue
 * has been seen. The resets are themselves requests submitted to the bus queue, so a later walk
 * finds an overdue reset there and takes the next step.
 */
#include "transport/TransportWatchdog.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/DriverGlobals.h"
#include "platform/OsServices.h"
#include "transport/Trace.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"

namespace {

constexpr UCHAR kUnmap = 0x42;

const char* functionName(UCHAR function) {
    switch (function) {
        case SRB_FUNCTION_EXECUTE_SCSI: return "EXECUTE_SCSI";
        case SRB_FUNCTION_IO_CONTROL: return "IO_CONTROL";
        case SRB_FUNCTION_RESET_DEVICE: return "RESET_DEVICE";
        case SRB_FUNCTION_RESET_LOGICAL_UNIT: return "RESET_LOGICAL_UNIT";
        case SRB_FUNCTION_POWER: return "POWER";
        case SRB_FUNCTION_PNP: return "PNP";
        default: return "OTHER";
    }
}

bool isRead(UCHAR opcode) {
    return opcode == SCSIOP_READ6 || opcode == SCSIOP_READ || opcode == SCSIOP_READ12 || opcode == SCSIOP_READ16;
}

}  // namespace

// sendLunReset builds the request by placement new in a block from allocRequestBlock. A class
// grown past the block size has to stop the build here, or it would write beyond the block.
static_assert(sizeof(LunResetRequest) <= kTransportRequestBlockBytes);

// ---------------------------------------------------------------- the walk

void Transport::watchdogExpired() {
    // The time is read once, so every request of this walk is measured against the same moment.
    TransportWatchdogVisitor visitor(this, getOsServices()->queryTime(nullptr));
    visitAll(&visitor);
    // Started again only after the walk, so the period counts from its end. In crash dump mode the
    // timer is not restarted here.
    if (!isCrashdumpMode()) {
        watchdogTimer.start(watchdogTimer.period);
    }
}

ULONG TransportWatchdogVisitor::limitFor(const TransportRequest* request) {
    const SCSI_REQUEST_BLOCK* srb = request->srbInUse;
    // All three conditions must hold for the internal read limit. A read with a TimeOutValue of 5
    // that carries an OriginalRequest gets the transport's ordinary limit instead.
    if (srb->TimeOutValue == 5 && isRead(srb->Cdb[0]) && srb->OriginalRequest == nullptr) {
        return kInternalReadTimeLimit;
    }
    return request->transport != nullptr ? request->transport->requestTimeLimit() : kRequestTimeLimit;
}

// Clears the verdict so that one queue's overdue request does not cause a reset on behalf of the
// next. The target and LUN may keep old values, as they are read only after an action has been set
// with them.
void TransportWatchdogVisitor::beginQueue(DeviceQueue*) {
    action = WatchdogAction::None;
    memset(givenUp, 0, sizeof(givenUp));
}

void TransportWatchdogVisitor::visitBus(TransportBus* b, ULONG) { bus = b; }

void TransportWatchdogVisitor::visitRequest(TransportRequest* request, bool outstanding) {
    const ULONG limit = limitFor(request);
    // Reaching the limit exactly counts as overdue: with a limit of 10000 and a start of 5000, a
    // request passes at 14999 and is overdue at 15000.
    if (now - request->startTime < static_cast<LONG64>(limit)) {
        return;
    }
    const SCSI_REQUEST_BLOCK* srb = request->srbInUse;
    TP_TRACE(3, "TransportWatchdogVisitor::visitRequest: %s request %p overdue (limit %u, start %lld, now %lld)",
             functionName(srb->Function), request, limit, static_cast<long long>(request->startTime),
             static_cast<long long>(now));
    switch (srb->Function) {
        case SRB_FUNCTION_RESET_DEVICE:
            // This action has no case of its own in endQueue, so it sends nothing; the givenUp
            // bits do the work. Only a reset that is outstanding sets its bit, for target 37 bit 5
            // of word 1. There is a bit per target because one queue can hold overdue resets for
            // several.
            action = WatchdogAction::OverdueTargetReset;
            target = srb->TargetId;
            if (outstanding) {
                givenUp[srb->TargetId / 32] |= 1u << (srb->TargetId % 32);
            }
            return;
        case SRB_FUNCTION_RESET_LOGICAL_UNIT:
            // An overdue LUN reset is answered with the next stronger step, a reset of the whole
            // target.
            action = WatchdogAction::TargetReset;
            target = srb->TargetId;
            return;
        case SRB_FUNCTION_EXECUTE_SCSI:
            // REPORT LUNS asks about the target and not about one unit, so the LUN reset step is
            // skipped.
            if (srb->Cdb[0] == SCSIOP_REPORT_LUNS) {
                action = WatchdogAction::TargetReset;
                target = srb->TargetId;
                return;
            }
            // An overdue unmap causes no reset. It returns without touching the action, so a
            // verdict from another request in the queue stands.
            if (srb->Cdb[0] == kUnmap) {
                return;
            }
            break;
        default:
            break;
    }
    // Everything else starts with the mildest step. There is one action per queue, so a later
    // overdue request replaces an earlier one's verdict.
    action = WatchdogAction::LunReset;
    target = srb->TargetId;
    lun = srb->Lun;
}

void TransportWatchdogVisitor::endQueue(DeviceQueue* queue) {
    // Resets are submitted to the bus queue, so the givenUp bits are acted on only when that queue
    // ends, not when a device's queue does.
    if (bus != nullptr && queue == bus) {
        // The counter is wider than a target number, because a UCHAR would wrap to 0 after 255 and
        // the loop would not end.
        for (ULONG t = 0; t < 256; ++t) {
            if ((givenUp[t / 32] & (1u << (t % 32))) != 0) {
                giveUpTarget(queue, static_cast<UCHAR>(t));
            }
        }
    }
    switch (action) {
        case WatchdogAction::LunReset: {
            TransportDevice* device = transport->deviceOnBus(bus, target, lun);
            if (device == nullptr || device->retired != 0) {
                return;
            }
            // One reading of the flags serves both tests. A reset already under way is left to
            // finish or become overdue, instead of being joined by another at each walk.
            const ULONG f = device->currentFlags();
            if ((f & (DeviceQueueFlag::LunResetPending | DeviceQueueFlag::TargetResetPending)) != 0) {
                return;
            }
            sendLunReset(transport, bus, target, lun);
            return;
        }
        case WatchdogAction::TargetReset: {
            // A target given up above has its resets still at the child:
            // nothing more is sent to it.
            TransportDevice* device = transport->deviceOnBus(bus, target, 0);
            if (device == nullptr || device->retired != 0 ||
                (device->currentFlags() & DeviceQueueFlag::TargetResetPending) != 0) {
                return;
            }
            sendTargetReset(transport, bus, target);
            return;
        }
        default:
            return;
    }
}

// The child answers nothing on the target, not even a reset: what its
// devices have outstanding will never come back. Each device ends those
// requests as a selection time-out (so a member fails and its array degrades)
// and takes nothing more; then the bus queue lets go of its own requests for
// the target, the reset among them, so the bus can go on. A REPORT LUNS among
// them fails too, and the scan then removes the target's devices itself; only
// when none is waiting are they retired here, so no device is removed twice.
void TransportWatchdogVisitor::giveUpTarget(DeviceQueue* busQueue, UCHAR targetId) {
    TP_TRACE(2, "TransportWatchdogVisitor::giveUpTarget: target reset of %u:%u overdue, target given up", bus->path,
             targetId);
    // The LUNs retired here, by number: a pointer per LUN would make this the
    // largest frame of the driver, and the devices are found again by LUN.
    ULONG64 newlyRetired[256 / 64] = {};
    for (ULONG l = 0; l < bus->lunCount; ++l) {
        TransportDevice* device = transport->deviceOnBus(bus, targetId, static_cast<UCHAR>(l));
        if (device == nullptr) {
            continue;
        }
        // Only devices not retired before are noted, so one retired earlier is not retired again
        // below. LUN 70 sets bit 6 of word 1.
        if (device->retired == 0) {
            newlyRetired[l / 64] |= 1ULL << (l % 64);
        }
        // Marked before its requests are ended, so whatever their completion sets off already
        // finds the device retired.
        device->retired = 1;
        device->abandonOutstanding(SRB_STATUS_SELECTION_TIMEOUT);
        device->flush(SRB_STATUS_SELECTION_TIMEOUT);
    }
    // Has to be asked before abandonOutstandingFor below, which takes the REPORT LUNS away
    // together with the target's other requests.
    const bool scanRemoves = busQueue->hasOutstandingCommand(targetId, SCSIOP_REPORT_LUNS);
    if (!scanRemoves) {
        for (ULONG l = 0; l < bus->lunCount; ++l) {
            if ((newlyRetired[l / 64] & (1ULL << (l % 64))) == 0) {
                continue;
            }
            // Looked up afresh, since ending the requests above may have changed which devices
            // exist.
            TransportDevice* device = transport->deviceOnBus(bus, targetId, static_cast<UCHAR>(l));
            if (device != nullptr && device->retired != 0) {
                device->retire();
            }
        }
    }
    busQueue->abandonOutstandingFor(targetId, SRB_STATUS_SELECTION_TIMEOUT);
}

// ---------------------------------------------------------------- resets

ResetRequest::ResetRequest(TransportBus* owner, UCHAR targetId, UCHAR lunId, bool targetReset)
    : TransportRequest(owner), bus(owner), target(targetId), lun(targetReset ? 0 : lunId), failedOut(0) {
    // Uses the member lun, not lunId, so a target reset carries LUN 0. prepare and complete then
    // look up the same LUN 0 device that endQueue checks for a pending target reset.
    initSrb(targetReset ? SRB_FUNCTION_RESET_DEVICE : SRB_FUNCTION_RESET_LOGICAL_UNIT, owner->path, targetId, lun, 0, 0,
            kResetTimeOut);
    srb.DataBuffer = dataBuffer;
    bypassMask = targetReset ? kTargetResetBypass : kLunResetBypass;
    // A reset gets no retries of its own; when it is overdue the watchdog goes on to the next
    // step.
    retriesLeft = 0;
}

void ResetRequest::prepare() {
    TransportDevice* device = transport->deviceOnBus(bus, target, lun);
    if (device != nullptr) {
        // The flag goes up before the flush, so the reset already shows as pending while the
        // device's requests are being ended.
        device->setFlags(isTargetReset() ? DeviceQueueFlag::TargetResetPending : DeviceQueueFlag::LunResetPending);
        device->flush(SRB_STATUS_ABORTED);
    }
    // A scan that is running may lose commands to this reset. Asking again makes the RAID port
    // layer owe one more scan after it.
    if (raidport != nullptr && raidport->enumerationActive()) {
        raidport->startEnumeration();
    }
}

// Undoes what prepare set, whatever the SRB status: the status is only traced, and a failed reset
// releases the device as well. A device that has gone meanwhile needs nothing.
void ResetRequest::complete() {
    TransportDevice* device = transport->deviceOnBus(bus, target, lun);
    if (device == nullptr) {
        return;
    }
    TP_TRACE(4, "ResetRequest::complete: %s of %u:%u:%u done (0x%x)", isTargetReset() ? "target reset" : "LUN reset",
             bus->path, target, lun, srb.SrbStatus);
    // A reset also ends a busy condition of the device.
    device->clearFlags((isTargetReset() ? DeviceQueueFlag::TargetResetPending : DeviceQueueFlag::LunResetPending) |
                       DeviceQueueFlag::Busy);
}

// Returns false when there is no bus or no free block. endQueue ignores the result, since a
// request that stays overdue is found again by the next walk, which tries once more.
bool sendLunReset(Transport* transport, TransportBus* bus, UCHAR target, UCHAR lun) {
    if (bus == nullptr) {
        return false;
    }
    void* block = transport->allocRequestBlock();
    if (block == nullptr) {
        return false;
    }
    bus->submit(new (block) LunResetRequest(bus, target, lun));
    return true;
}

bool sendTargetReset(Transport* transport, TransportBus* bus, UCHAR target) {
    if (bus == nullptr) {
        return false;
    }
    void* block = transport->allocRequestBlock();
    if (block == nullptr) {
        return false;
    }
    // The request object lives in the allocated block and belongs to the bus queue from here on,
    // so it must not be touched after submit.
    bus->submit(new (block) TargetResetRequest(bus, target));
    return true;
}
