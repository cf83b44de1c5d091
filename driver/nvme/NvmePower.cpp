// Power transitions of an NVMe controller outside first bring-up: power-down
// ending in a normal shutdown (CC.SHN, then CSTS.SHST reporting the controller
// ready to lose power), power-up through a restart, and the adapter's POWER
// requests. Every transition owns the controller through transitionBusy while
// it runs; new SCSI requests meanwhile complete busy, or wait in the held ring
// until the controller runs again.
#include <string.h>

#include "nt/srb.h"
#include "nt/srbpnp.h"
#include "nt/unitcontrol.h"
#include "nvme/NvmePort.h"
#include "platform/DiagnosticNames.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {

constexpr GUID kTraceGuid = {0x3b7e45c2, 0x91d4, 0x4f0a, {0x8c, 0x36, 0x5e, 0x12, 0xa9, 0x70, 0x4d, 0x18}};
constexpr ULONG kShutdownPollMicroseconds = 500;
constexpr LONG kShutdownBudgetMicroseconds = 19'000'500;
constexpr ULONG kShutdownTimedOut = 246;

bool takeTransition(volatile short* busy) {
    short expected = 0;
    return __atomic_compare_exchange_n(busy, &expected, short(1), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
void giveTransition(volatile short* busy) { __atomic_store_n(busy, short(0), __ATOMIC_SEQ_CST); }

void setSrbStatusKeepingSense(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | status);
}

}  // namespace

void NvmePort::stopTimers() {
    if (timestampTimer.queued()) timestampTimer.cancel();
    watchdog.stop = 1;
    if (watchdog.queued()) watchdog.cancel();
}

// Sends one admin command on the scratch command; failures are traced by the synchronous path.
void NvmePort::sendAdminNoData(const NvmeCommandRecord& record) {
    adminCommand.reset();
    adminCommand.setRecord(record);
    executeAdminCommand(&adminCommand);
}

bool NvmePort::shutdownController() {
    if (!takeTransition(&transitionBusy)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "shutdownController: another transition owns the controller");
        return false;
    }
    if (state == NvmePortState::ShutDown || state == NvmePortState::ShuttingDown) {
        giveTransition(&transitionBusy);
        return true;
    }
    // The drive must stop using host memory before that memory may go away with the power.
    if (hostMemoryBuffer.allocated && state == NvmePortState::Started) {
        NvmeCommandRecord r = adminRecord(0x09);
        r.entry.cdw10 = 0x0D;
        adminCommand.reset();
        adminCommand.setRecord(r);
        if (executeAdminCommand(&adminCommand).ok()) hostMemoryBuffer.enabled = 0;
    }
    stopTimers();
    state = NvmePortState::ShuttingDown;
    if (registers.mode != InterruptMode::MsiX && !isCrashdumpMode()) registers.write32(nvmereg::INTMS, 0xFFFFFFFF);
    for (USHORT id = 1; id < queues.requestedCount; ++id) {
        NvmeCommandRecord r = adminRecord(0x00);
        r.entry.cdw10 = id;
        sendAdminNoData(r);
    }
    for (USHORT id = 1; id < queues.pairCount; ++id) {
        NvmeCommandRecord r = adminRecord(0x04);
        r.entry.cdw10 = id;
        sendAdminNoData(r);
    }
    queues.flushAll();
    if ((registers.cc & nvmereg::CC_SHN_MASK) != 1u << 14) {
        registers.cc = (registers.cc & ~nvmereg::CC_SHN_MASK) | 1u << 14;  // normal shutdown
        registers.write32(nvmereg::CC, registers.cc);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        LONG budget = kShutdownBudgetMicroseconds;
        while (((registers.read32(nvmereg::CSTS) >> 2) & 3) != 2) {
            budget -= static_cast<LONG>(kShutdownPollMicroseconds);
            if (budget <= 0) {
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "shutdownController: CSTS 0x%x, no shutdown completion",
                          registers.read32(nvmereg::CSTS));
                registers.lastFailure = kShutdownTimedOut;
                state = NvmePortState::Failed;
                ChildPortNotification(BusChangeDetected, this, static_cast<ULONG>(0));
                giveTransition(&transitionBusy);
                return false;
            }
            StorPortStallExecution(kShutdownPollMicroseconds);
        }
    }
    state = NvmePortState::ShutDown;
    giveTransition(&transitionBusy);
    return true;
}

BOOLEAN NvmePort::powerDown(LONG action, bool deepest) {
    unitPoweredDown = 1;
    switch (state) {
        case NvmePortState::Stopped:
        case NvmePortState::Stopping:
        case NvmePortState::ShutDown:
        case NvmePortState::ShuttingDown:
        case NvmePortState::Failed: return TRUE_B;
        default: break;
    }
    stopTimers();
    if (deepest) {
        // The deepest power state the drive lists (NPSS) before the power goes.
        NvmeCommandRecord r = adminRecord(0x09);
        r.entry.cdw10 = 0x02;
        r.entry.cdw11 = identifyController_[263] & 0x1F;
        sendAdminNoData(r);
    }
    if (!shutdownController()) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "powerDown (%s): shutdown failed in %s", storPowerActionName(action),
                  stateName(state));
        return FALSE_B;
    }
    return TRUE_B;
}

bool NvmePort::restartController() {
    UCHAR identity[62];
    memcpy(identity, identifyController_, 2);
    memcpy(identity + 2, identifyController_ + 4, 60);
    ULONG disabled = registers.disableController();
    if (disabled != NvmeRegisters::Disabled) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "restartController: disable answered %u", disabled);
        return failController();
    }
    queues.flushAll();
    if (state != NvmePortState::ShutDown) state = NvmePortState::Stopped;
    bool started = startAdminQueues() && startIoQueues();
    // Another drive answers (vendor, serial or model changed): the layers above must find it
    // again rather than take it for the one they knew. A restart that failed has told them
    // already.
    if (started &&
        (memcmp(identity, identifyController_, 2) != 0 || memcmp(identity + 2, identifyController_ + 4, 60) != 0)) {
        ChildPortNotification(BusChangeDetected, this, static_cast<ULONG>(0));
    }
    return started && state == NvmePortState::Started;
}

bool NvmePort::resetController(bool deferAbovePassive) {
    auto* pending = static_cast<SCSI_REQUEST_BLOCK*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&resetSlot), nullptr));
    if (pending != nullptr) {
        setSrbStatusKeepingSense(pending, SRB_STATUS_BUS_RESET);
        completeSrb(pending);
    }
    if (!takeTransition(&transitionBusy)) {
        registers.abortWait = 1;
        return false;
    }
    // The bus reset and the held-reset timer come at DISPATCH_LEVEL, where the seconds a
    // restart may wait on the controller must not be spent: the reset work item restarts it.
    if (deferAbovePassive && KeGetCurrentIrql() > PASSIVE_LEVEL && !isCrashdumpMode()) {
        if (resetItem.queue(&NvmePort::resetWorkRoutine, this, nullptr)) return true;
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 11, "resetController: work item state %u", resetItem.state);
        giveTransition(&transitionBusy);
        return false;
    }
    bool ok = restartController();
    // Requests that reached submission while the controller was down go now, or fail.
    releaseHeldRequests(!ok);
    giveTransition(&transitionBusy);
    return ok;
}

void NvmePort::resetRequest(SCSI_REQUEST_BLOCK* srb) {
    if (!takeTransition(&transitionBusy)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 9, "reset request 0x%x: another transition owns the controller",
                  srb->Function);
        setSrbStatusKeepingSense(srb, SRB_STATUS_ERROR);
        completeSrb(srb);
        return;
    }
    if (isCrashdumpMode()) {
        resetWork(srb);
        return;
    }
    if (!resetItem.queue(&NvmePort::resetWorkRoutine, this, srb)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 10, "reset request 0x%x: work item state %u", srb->Function,
                  resetItem.state);
        setSrbStatusKeepingSense(srb, SRB_STATUS_ERROR);
        completeSrb(srb);
        giveTransition(&transitionBusy);
    }
}

void NvmePort::resetWorkRoutine(void* owner, void* srb) {
    static_cast<NvmePort*>(owner)->resetWork(static_cast<SCSI_REQUEST_BLOCK*>(srb));
}

// Runs owning the controller (transitionBusy), which it gives back at the end.
void NvmePort::resetWork(SCSI_REQUEST_BLOCK* srb) {
    if (srb == nullptr) {
        // A bus reset's restart: nothing to answer but the requests that wait for it.
        releaseHeldRequests(!restartController());
        registers.abortWait = 0;
        giveTransition(&transitionBusy);
        return;
    }
    SCSI_REQUEST_BLOCK* expected = nullptr;
    if (!__atomic_compare_exchange_n(const_cast<SCSI_REQUEST_BLOCK**>(&resetSlot), &expected, srb, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        setSrbStatusKeepingSense(srb, SRB_STATUS_ERROR);
        completeSrb(srb);
        giveTransition(&transitionBusy);
        return;
    }
    const bool ok = restartController();
    releaseHeldRequests(!ok);
    // A reset of the bus meanwhile may have answered the request already.
    auto* mine = static_cast<SCSI_REQUEST_BLOCK*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&resetSlot), nullptr));
    if (mine != nullptr) {
        setSrbStatusKeepingSense(mine, ok ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
        completeSrb(mine);
    }
    registers.abortWait = 0;
    giveTransition(&transitionBusy);
}

void NvmePort::releaseHeldRequests(bool fail) {
    while (heldHead >= 0) {
        SCSI_REQUEST_BLOCK* srb = held[heldHead];
        if (heldHead == heldTail) {
            heldHead = heldTail = -1;
        } else {
            heldHead = (heldHead + 1) % static_cast<LONG>(kHeldRing);
        }
        if (heldCount != 0) --heldCount;
        if (!fail) {
            NvmePortStartIo(this, srb);
            continue;
        }
        NvmeCommand* command = static_cast<NvmeCommand*>(srb->SrbExtension);
        if (command->powerReference) {
            ULONG s = ChildPortPoFxIdleComponent(this, nullptr);
            traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 5, "held request: power reference given back (%u)", s);
            command->powerReference = 0;
        }
        setSrbStatusKeepingSense(srb, SRB_STATUS_ERROR);
        completeSrb(srb);
    }
}

BOOLEAN NvmePort::powerUp(LONG action) {
    if (action == StorPowerActionHibernate) return TRUE_B;
    unitPoweredDown = 0;
    if (state == NvmePortState::Starting || (state == NvmePortState::Started && action == StorPowerActionNone)) {
        return TRUE_B;
    }
    // Unit power arrives at DISPATCH_LEVEL, where the seconds the controller may take to become
    // ready must not be spent: the reset work item restarts it and releases what waits for it,
    // and a restart that fails there is told through the bus change.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL && !isCrashdumpMode()) return resetController(true) ? TRUE_B : FALSE_B;
    const bool ok = resetController(false);
    releaseHeldRequests(!ok);
    return ok ? TRUE_B : FALSE_B;
}

void NvmePort::processPowerRequest(SCSI_REQUEST_BLOCK* srb) {
    auto* power = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb);
    if ((power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) == 0) {
        setSrbStatusKeepingSense(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    BOOLEAN ok = TRUE_B;
    if (power->DevicePowerState == StorPowerDeviceD0) ok = powerUp(power->PowerAction);
    else if (power->DevicePowerState == StorPowerDeviceD3) ok = powerDown(power->PowerAction, false);
    setSrbStatusKeepingSense(srb, ok ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
}

bool NvmePort::stopController() {
    // A controller that reads all ones is gone: a command sent to it would only wait out its
    // time-out.
    const bool present = registers.read32(nvmereg::CSTS) != 0xFFFFFFFF;
    if (present && hostMemoryBuffer.enabled && state == NvmePortState::Started) {
        NvmeCommandRecord r = adminRecord(0x09);
        r.entry.cdw10 = 0x0D;  // host memory buffer disabled (EHM 0)
        adminCommand.reset();
        adminCommand.setRecord(r);
        if (executeAdminCommand(&adminCommand).ok()) hostMemoryBuffer.enabled = 0;
    }
    stopTimers();
    state = NvmePortState::Stopping;
    if (present && registers.mode != InterruptMode::MsiX && !isCrashdumpMode()) {
        registers.write32(nvmereg::INTMS, 0xFFFFFFFF);
    }
    const ULONG disabled = registers.disableController();
    // What the controller completed is completed with its status; the rest as aborted.
    queues.flushAll();
    failWaitingRequests();
    if (disabled != NvmeRegisters::Disabled) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 6, "stopController: disable answered %u, CC 0x%x, CSTS 0x%x",
                  disabled, registers.read32(nvmereg::CC), registers.read32(nvmereg::CSTS));
        state = NvmePortState::Failed;
        return false;
    }
    // A disabled controller has dropped the buffer with the rest of its state.
    hostMemoryBuffer.enabled = 0;
    state = NvmePortState::Stopped;
    return true;
}

void NvmePort::failWaitingRequests() {
    releaseHeldRequests(true);
    auto* parkedSrb = static_cast<SCSI_REQUEST_BLOCK*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&parked), nullptr));
    if (parkedSrb != nullptr) {
        setSrbStatusKeepingSense(parkedSrb, SRB_STATUS_ERROR);
        completeSrb(parkedSrb);
    }
    // Outside Started neither can reach the controller: each completes as it stands, or failed.
    translator.startWaitingErrorLogRead();
    ioctlFollowUpRoutine(nullptr, this, this, nullptr);
}

namespace {

// STOR_DEVICE_CAPABILITIES_EX flag bits.
constexpr ULONG kCapsCleared = 0x7F;  // D1, D2, lock, eject, removable, dock, unique id
constexpr ULONG kCapSilentInstall = 1u << 7;
constexpr ULONG kCapSurpriseRemovalOk = 1u << 8;
constexpr ULONG kCapNoDisplayInUi = 1u << 9;

}  // namespace

void NvmePort::queryUnitCapabilities(SCSI_REQUEST_BLOCK* srb) {
    auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
    const bool extended = platformContext->osLevel >= 3;
    // The caller's buffer: the flags, and from OS level 3 the address as well.
    const ULONG needed = extended ? offsetof(STOR_DEVICE_CAPABILITIES_EX, UINumber) : 8;
    if (pnp->DataBuffer == nullptr || pnp->DataTransferLength < needed) {
        setSrbStatusKeepingSense(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    auto* caps = static_cast<STOR_DEVICE_CAPABILITIES_EX*>(pnp->DataBuffer);
    ULONG flags = (caps->Flags & ~kCapsCleared) | kCapSilentInstall;
    if (extended) {
        flags |= kCapNoDisplayInUi;
        caps->Address = 0;
    } else {
        flags = (flags | kCapSurpriseRemovalOk) & ~kCapNoDisplayInUi;
    }
    caps->Flags = flags;
    setSrbStatusKeepingSense(srb, SRB_STATUS_SUCCESS);
}

void NvmePort::processPnpRequest(SCSI_REQUEST_BLOCK* srb) {
    auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
    const ULONG action = static_cast<ULONG>(pnp->PnPAction);
    if ((pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) == 0) {
        if (pnp->PnPAction == StorQueryCapabilities) queryUnitCapabilities(srb);
        else setSrbStatusKeepingSense(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    switch (pnp->PnPAction) {
        case StorQueryCapabilities: break;
        case StorStartDevice:
            if (!takeTransition(&transitionBusy)) {
                traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 12, "PNP start: another transition owns the controller");
                break;
            }
            // Only a controller a stop left behind is brought up again; a running one stays.
            if (state == NvmePortState::Stopped || state == NvmePortState::ShutDown) {
                if (!(startAdminQueues() && startIoQueues())) {
                    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 13, "PNP start: the controller did not start (%s)",
                              stateName(state));
                }
            }
            giveTransition(&transitionBusy);
            break;
        case StorStopDevice:
        case StorRemoveDevice:
        case StorSurpriseRemoval:
            if (!takeTransition(&transitionBusy)) {
                // The teardown that follows still keeps whatever memory a controller it never saw
                // disabled may use.
                traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 7, "PNP action %u: another transition owns the controller",
                          action);
                break;
            }
            if (!stopController()) {
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 8, "PNP action %u: the controller was not disabled", action);
            }
            giveTransition(&transitionBusy);
            break;
        default:
            setSrbStatusKeepingSense(srb, SRB_STATUS_INVALID_REQUEST);
            return;
    }
    // Whatever the outcome: the layers above learn of a failure through the bus change.
    setSrbStatusKeepingSense(srb, SRB_STATUS_SUCCESS);
}
