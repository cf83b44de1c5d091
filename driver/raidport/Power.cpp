// The adapter's power and PnP state machine. A transition starts from an
// adapter power or removal request in the start-I/O path, lets the engine
// suspend its arrays and volumes (the answer comes on the engine's worker),
// goes on with sub-steps here, and sends the adapter request itself to the
// layer below through the transport's control queue; that request's
// completion ends it. A removal ends at PASSIVE_LEVEL, where the engine's
// worker can be waited for and this layer's object destroyed.
#include <new>
#include <string.h>

#include "nt/kernel.h"
#include "nt/srb.h"
#include "nt/unitcontrol.h"
#include "platform/Acpi.h"
#include "platform/CdbFields.h"
#include "platform/DriverGlobals.h"
#include "platform/PortShim.h"
#include "raid/engine/RaidQob.h"
#include "raidport/Raidport.h"
#include "raidport/Trace.h"
#include "transport/DeviceQueue.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportRequest.h"
#include "volport/VolPort.h"

namespace raidport {

namespace {
constexpr ULONG kResumedBit = 0x20000;
constexpr ULONG kAllPorts = 0x7FF;
constexpr ULONG kWatchdogMs = 5000;

// Raises to DISPATCH_LEVEL where the caller may be lower (the engine's
// worker): the transport and the completion path expect it.
class AtDispatch {
public:
    AtDispatch() : old_(PASSIVE_LEVEL), raised_(KeGetCurrentIrql() < DISPATCH_LEVEL) {
        if (raised_) KeRaiseIrql(DISPATCH_LEVEL, &old_);
    }
    ~AtDispatch() {
        if (raised_) KeLowerIrql(old_);
    }

private:
    KIRQL old_;
    bool raised_;
};
}  // namespace

const char* powerStateName(ULONG state) {
    switch (state) {
    case POWER_STATE_NONE: return "POWER_STATE_NONE";
    case POWER_STATE_STARTING: return "POWER_STATE_STARTING";
    case POWER_STATE_STARTED: return "POWER_STATE_STARTED";
    case POWER_STATE_SUSPENDING: return "POWER_STATE_SUSPENDING";
    case POWER_STATE_SUSPENDED: return "POWER_STATE_SUSPENDED";
    case POWER_STATE_RESUMING: return "POWER_STATE_RESUMING";
    case POWER_STATE_SHUTTING_DOWN: return "POWER_STATE_SHUTTING_DOWN";
    case POWER_STATE_SHUT_DOWN: return "POWER_STATE_SHUT_DOWN";
    default: return "POWER_STATE_UNKNOWN";
    }
}

const char* mpPowerActionName(ULONG action) {
    switch (action) {
    case MP_POWER_NONE: return "MP_POWER_NONE";
    case MP_POWER_ADAPTER_OFF: return "MP_POWER_ADAPTER_OFF";
    case MP_POWER_ADAPTER_ENTER_S3_S4: return "MP_POWER_ADAPTER_ENTER_S3_S4";
    case MP_POWER_ADAPTER_RESUME_FROM_S3_S4: return "MP_POWER_ADAPTER_RESUME_FROM_S3_S4";
    default: return "MP_POWER_UNKNOWN";
    }
}

MpPowerAction mpPowerAction(LONG devicePowerState, LONG powerAction) {
    if (devicePowerState == StorPowerDeviceD0) {
        return MP_POWER_ADAPTER_RESUME_FROM_S3_S4;
    }
    if (devicePowerState < StorPowerDeviceD1 || devicePowerState > StorPowerDeviceD3) {
        return MP_POWER_NONE;
    }
    switch (powerAction) {
    case StorPowerActionShutdown:
    case StorPowerActionShutdownReset:
    case StorPowerActionShutdownOff:
    case StorPowerActionWarmEject:
        return MP_POWER_ADAPTER_OFF;
    case StorPowerActionSleep:
    case StorPowerActionHibernate:
        return MP_POWER_ADAPTER_ENTER_S3_S4;
    default:
        RP_TRACE(TRACE_LEVEL_WARNING, "PowerRequest::start: power action %d of a low-power state is not handled",
                 static_cast<int>(powerAction));
        return MP_POWER_NONE;
    }
}

BOOLEAN PowerRequest::startIo() { return owner->startPowerRequest(srb); }

BOOLEAN PnpRequest::buildIo() {
    // Build-I/O let only the adapter's removal and stop through.
    return 1;
}

BOOLEAN PnpRequest::startIo() { return owner->startPnpRequest(srb); }

bool Raidport::engineRunning() const { return qob != nullptr && passThrough == 0 && engineStopped == 0; }

// ================================================================ start

void Raidport::startSubstateTransitionComplete() {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::startSubstateTransitionComplete %s %u", powerStateName(powerState),
             subState);
    if (subState == 1) {
        // The layer below's deferred initialization already ran in front of this layer's.
        subState = 2;
        if (!crashDump) {
            transport.startWatchdog(kWatchdogMs);
        }
    }
    startTransitionComplete();
}

void Raidport::startTransitionComplete() {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::startTransitionComplete %s", powerStateName(powerState));
    powerState = POWER_STATE_STARTED;
    pnpState = POWER_STATE_STARTED;
    subState = 0;
}

// ================================================================ power requests

BOOLEAN Raidport::startPowerRequest(SCSI_REQUEST_BLOCK* srb) {
    auto* power = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb);
    if ((power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return 0;
    }
    RP_TRACE(TRACE_LEVEL_INFORMATION, "PowerRequest::start action %d device state %d %s", power->PowerAction,
             power->DevicePowerState, powerStateName(powerState));
    // After a sleep or hibernation the adapter comes back with D0 whatever
    // action the request names: without the resume it would stay suspended,
    // never enumerate again and keep the engine's arrays locked.
    const bool resumeAnyway = power->DevicePowerState == StorPowerDeviceD0 && powerState == POWER_STATE_SUSPENDED;
    if (power->PowerAction == StorPowerActionNone && !resumeAnyway) {
        header(srb)->tag = DirectPassThrough;
        if (!lowerBuildIo(srb)) {
            RP_TRACE(TRACE_LEVEL_WARNING, "PowerRequest::start: the layer below refused to build the request");
            return 1;
        }
        return passDown(srb);
    }
    const MpPowerAction action =
        resumeAnyway ? MP_POWER_ADAPTER_RESUME_FROM_S3_S4 : mpPowerAction(power->DevicePowerState, power->PowerAction);
    RP_TRACE(TRACE_LEVEL_INFORMATION, "PowerRequest::start %s", mpPowerActionName(action));
    if (action == MP_POWER_NONE) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return 0;
    }
    if (pendingPower != nullptr || subState != 0 || pendingPnp != nullptr) {
        // One transition at a time; StorPort sends the request again.
        RP_TRACE(TRACE_LEVEL_WARNING, "PowerRequest::start: a transition runs (%s, sub-state %u)",
                 powerStateName(powerState), subState);
        srb->SrbStatus = SRB_STATUS_BUSY;
        return 0;
    }
    if (action == MP_POWER_ADAPTER_RESUME_FROM_S3_S4) {
        if (powerState != POWER_STATE_SUSPENDED) {
            // Nothing was suspended (after a shutdown the engine is gone, and a
            // resume would show its members as plain disks): the layer below
            // still hears of D0.
            header(srb)->tag = DirectPassThrough;
            if (!lowerBuildIo(srb)) return 1;
            return passDown(srb);
        }
        hibernationInUse = 0;
        resume(srb, power->PowerAction, power->DevicePowerState);
        return 1;
    }
    pendingPower = srb;
    pendingPowerAction = power->PowerAction;
    pendingDeviceState = power->DevicePowerState;
    pendingMpAction = action;
    bool held = false;
    {
        QueuedSpinLockGuard guard(&mapLock);
        if (scanState != ScanIdle) {
            powerHeld = 1;
            held = true;
        }
    }
    if (held) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "PowerRequest::start: a scan runs; the request waits for its end");
        return 1;
    }
    beginPowerTransition();
    return 1;
}

void Raidport::beginPowerTransition() {
    powerHeld = 0;
    const bool off = pendingMpAction == MP_POWER_ADAPTER_OFF;
    powerState = off ? POWER_STATE_SHUTTING_DOWN : POWER_STATE_SUSPENDING;
    subState = 1;
    if (!engineRunning()) {
        engineTimer.cancel();
        if (off) {
            shutdownSubstateTransitionComplete(true);
        } else {
            suspendSubstateTransitionComplete(true);
        }
        return;
    }
    postEngineSuspend(off ? kSuspendShutdown
                          : (pendingPowerAction == StorPowerActionHibernate ? kSuspendHibernate : kSuspendSleep));
}

void Raidport::postEngineSuspend(ULONG reason) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport: RaidQob::suspend reason %u", reason);
    qob->suspendReason = reason;
    engineReply = QobEvent{&Raidport::engineSuspended, this, 0};
    qob->eventQueue().post(QobEvent{&RaidQob::suspendEvent, qob, reinterpret_cast<ULONG_PTR>(&engineReply)});
}

void Raidport::engineSuspended(void* owner, ULONG_PTR) {
    auto* port = static_cast<Raidport*>(owner);
    if (!port->crashDump) {
        port->engineTimer.cancel();
    }
    AtDispatch dispatch;
    if (port->pnpState == POWER_STATE_SUSPENDING) {
        port->removeSubstateTransitionComplete();
    } else if (port->powerState == POWER_STATE_SHUTTING_DOWN) {
        port->shutdownSubstateTransitionComplete(true);
    } else if (port->powerState == POWER_STATE_SUSPENDING) {
        port->suspendSubstateTransitionComplete(true);
    } else {
        RP_TRACE(TRACE_LEVEL_WARNING, "Raidport::engineSuspended: no transition waits (%s)",
                 powerStateName(port->powerState));
    }
}

bool Raidport::submitPowerTransition(ULONG kind) {
    void* block = transport.allocRequestBlock();
    if (block == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport: no request for the adapter's power transition");
        return false;
    }
    auto* request = new (block) PowerTransitionRequest(&transport, static_cast<PowerTransitionKind>(kind),
                                                       pendingDeviceState, pendingPowerAction);
    AtDispatch dispatch;
    transport.controlQueue.submit(request);
    return true;
}

bool Raidport::submitRemoval() {
    void* block = transport.allocRequestBlock();
    if (block == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport: no request for the adapter's removal");
        return false;
    }
    auto* request = new (block) PowerTransitionRequest(&transport, PowerTransitionKind::Remove, 0, 0);
    // The same request block carries the adapter's PnP request instead.
    void* extension = request->srb.SrbExtension;
    auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(&request->srb);
    memset(pnp, 0, sizeof(*pnp));
    pnp->Length = sizeof(SCSI_PNP_REQUEST_BLOCK);
    pnp->Function = SRB_FUNCTION_PNP;
    pnp->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    pnp->PnPAction = pendingPnpAction;
    pnp->SrbExtension = extension;
    AtDispatch dispatch;
    transport.controlQueue.submit(request);
    return true;
}

void Raidport::completePending(SCSI_REQUEST_BLOCK** pending, bool ok) {
    SCSI_REQUEST_BLOCK* srb = *pending;
    *pending = nullptr;
    if (srb == nullptr) return;
    ++transitions;
    AtDispatch dispatch;
    completeWith(srb, ok ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
}

// ---------------------------------------------------------------- suspend

void Raidport::suspendSubstateTransitionComplete(bool ok) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::suspendSubstateTransitionComplete %u %s %u", ok ? 1u : 0u,
             powerStateName(powerState), subState);
    if (!ok) {
        return suspendTransitionComplete(false);
    }
    switch (subState) {
    case 1:
        subState = 2;
        if (qob != nullptr && passThrough == 0 && workerHeld == 0) {
            // Nothing the engine does may reach a powered-down adapter.
            qob->eventQueue().raiseHold();
            workerHeld = 1;
        }
        [[fallthrough]];
    case 2:
        subState = 3;
        transport.watchdogTimer.cancel();
        transport.suspendQueues();
        if (!submitPowerTransition(static_cast<ULONG>(PowerTransitionKind::Suspend))) {
            suspendTransitionComplete(false);
        }
        return;
    case 3:
        return suspendTransitionComplete(true);
    default:
        return suspendTransitionComplete(false);
    }
}

void Raidport::suspendTransitionComplete(bool ok) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::suspendTransitionComplete %u %s", ok ? 1u : 0u,
             powerStateName(powerState));
    powerState = POWER_STATE_SUSPENDED;
    subState = 0;
    completePending(&pendingPower, ok);
}

// ---------------------------------------------------------------- resume

void Raidport::resume(SCSI_REQUEST_BLOCK* srb, LONG powerAction, LONG devicePowerState) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::resume %s", powerStateName(powerState));
    pendingPower = srb;
    pendingPowerAction = powerAction;
    pendingDeviceState = devicePowerState;
    pendingMpAction = MP_POWER_ADAPTER_RESUME_FROM_S3_S4;
    powerState = POWER_STATE_RESUMING;
    holdDevicesUntilPoweredUp();
    if (qob != nullptr && passThrough == 0) {
        // Every disk may have lost power: the start after the next enumeration knows it.
        qob->eventQueue().post(QobEvent{&RaidQob::markDisksInD3Event, qob, 0});
    }
    subState = 1;
    transport.startWatchdog(kWatchdogMs);
    initializing = 1;
    __atomic_store_n(&transport.resuming, 1, __ATOMIC_RELEASE);
    if (!submitPowerTransition(static_cast<ULONG>(PowerTransitionKind::Resume))) {
        // The queues the suspend held are released all the same.
        transport.resumeQueues();
        __atomic_store_n(&transport.resuming, 0, __ATOMIC_RELEASE);
        resumeTransitionComplete(false);
    }
}

// The disks came back with the adapter, but the host powers each unit up on
// its own, after the adapter: until its unit's D0 a device keeps its I/O and
// the scans pass its target by. A target whose slot keeps the mark of a
// removal is not held; neither is a device that no unit's power reaches (no
// unit of its own and no member of a volume shown to the host: a spare, a
// member kept apart or of a hidden volume), which would otherwise stay held,
// unscanned and unread, for good.
void Raidport::holdDevicesUntilPoweredUp() {
    for (UCHAR path = 0; path < transport.busCount; ++path) {
        TransportBus* bus = transport.busAt(path);
        for (ULONG t = 0; bus != nullptr && t < bus->targetCount; ++t) {
            TransportDevice* device = transport.deviceOnBus(bus, static_cast<UCHAR>(t), 0);
            if (device == nullptr) {
                continue;
            }
            if (bus->identityMarked(static_cast<UCHAR>(t))) {
                RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::resume: %u:%u:0 was removed before; not held", path, t);
                continue;
            }
            if (!unitPowerReaches(device)) {
                RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::resume: %u:%u:0 is no unit's; not held", path, t);
                continue;
            }
            RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::resume: %u:%u:0 held until its unit's D0", path, t);
            device->holdUntilPoweredUp();
        }
    }
}

ULONG Raidport::devicesHeldForResume() {
    ULONG held = 0;
    for (UCHAR path = 0; path < transport.busCount; ++path) {
        TransportBus* bus = transport.busAt(path);
        for (ULONG t = 0; bus != nullptr && t < bus->targetCount; ++t) {
            TransportDevice* device = transport.deviceOnBus(bus, static_cast<UCHAR>(t), 0);
            if (device != nullptr && device->resumeHeld()) {
                ++held;
            }
        }
    }
    return held;
}

// A held target is passed by: a disk swapped there while the power was off
// would go on being shown as the one before, and the host would write to it
// as such. Once it is released, the adapter is scanned again.
void Raidport::resumeHoldReleased() {
    if (resumeScanStarted == 0) {
        return;
    }
    if (devicesHeldForResume() == 0) {
        resumeScanStarted = 0;
    }
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::unitControl: a held disk has power again; the adapter is scanned");
    startEnumeration();
}

bool Raidport::unitPowerReaches(TransportDevice* device) {
    if (device->hasPassthroughTarget()) {
        return true;
    }
    // A volume's unit power goes to each of its members.
    return findRaidTargetOfMember(device->view.address())->type() == RaidportTargetType_RaidTarget;
}

void Raidport::resumeSubstateTransitionComplete(bool ok) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::resumeSubstateTransitionComplete %u %s %u", ok ? 1u : 0u,
             powerStateName(powerState), subState);
    if (!ok) {
        return resumeTransitionComplete(false);
    }
    switch (subState) {
    case 1:
        subState = 2;
        if (workerHeld != 0 && qob != nullptr) {
            workerHeld = 0;
            qob->eventQueue().lowerHold();
        }
        [[fallthrough]];
    case 2:
        subState = 3;
        if (engineRunning() && !crashDump && engineTimer.target != nullptr) {
            engineTimer.start(1000);
        }
        [[fallthrough]];
    case 3:
        return resumeTransitionComplete(true);
    default:
        return resumeTransitionComplete(false);
    }
}

void Raidport::resumeTransitionComplete(bool ok) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::resumeTransitionComplete %u %s", ok ? 1u : 0u,
             powerStateName(powerState));
    if (workerHeld != 0 && qob != nullptr) {
        // A failed resume still lets the engine run.
        workerHeld = 0;
        qob->eventQueue().lowerHold();
    }
    initializing = 0;
    powerState = POWER_STATE_STARTED;
    subState = 0;
    completePending(&pendingPower, ok);
    if (ok) {
        resumeScanStarted = devicesHeldForResume() != 0 ? 1 : 0;
        startEnumeration();
    }
    if (!crashDump) {
        context->notifier.notify(kResumedBit);
    }
}

// ---------------------------------------------------------------- shutdown

void Raidport::shutdownSubstateTransitionComplete(bool ok) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::shutdownSubstateTransitionComplete %u %s %u", ok ? 1u : 0u,
             powerStateName(powerState), subState);
    if (!ok) {
        return shutdownTransitionComplete(false);
    }
    switch (subState) {
    case 1:
        subState = 2;
        if (qob != nullptr && passThrough == 0 && !crashDump) {
            EventQueue::setStopFlag();
            engineStopped = 1;
        }
        [[fallthrough]];
    case 2:
        subState = 3;
        transport.watchdogTimer.cancel();
        if (!submitPowerTransition(static_cast<ULONG>(PowerTransitionKind::Shutdown))) {
            shutdownTransitionComplete(false);
        }
        return;
    case 3:
        return shutdownTransitionComplete(true);
    default:
        return shutdownTransitionComplete(false);
    }
}

// The end of a shutdown or removal runs at PASSIVE_LEVEL, where the engine's worker can be
// waited for. Without a work item the request stays pending rather than end half-done.
void Raidport::queuePassive(void (*routine)(void*, void*), SCSI_REQUEST_BLOCK* srb, const char* who) {
    if ((removalWork.item == nullptr && !removalWork.init(context->poolOwner.hwDeviceExtension, 0)) ||
        !removalWork.queue(routine, this, srb)) {
        RP_TRACE(TRACE_LEVEL_ERROR, "%s: no work item; the request stays pending", who);
    }
}

void Raidport::shutdownTransitionComplete(bool ok) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::shutdownTransitionComplete %u %s", ok ? 1u : 0u,
             powerStateName(powerState));
    powerState = POWER_STATE_SHUT_DOWN;
    subState = 0;
    SCSI_REQUEST_BLOCK* srb = pendingPower;
    if (srb == nullptr) return;
    srb->SrbStatus = ok ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    if (crashDump) {
        completePending(&pendingPower, ok);
        return;
    }
    queuePassive(shutdownWorker, srb, "Raidport::shutdownTransitionComplete");
}

void Raidport::shutdownWorker(void* owner, void* argument) {
    auto* port = static_cast<Raidport*>(owner);
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(argument);
    // The worker was told to end: its memory goes back now, not at the removal.
    port->stopEngine();
    if (port->pendingPower == srb) {
        port->completePending(&port->pendingPower, srb->SrbStatus == SRB_STATUS_SUCCESS);
    }
}

// ================================================================ removal

BOOLEAN Raidport::startPnpRequest(SCSI_REQUEST_BLOCK* srb) {
    auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
    if (!isAdapterRemovalRequest(srb)) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return 0;
    }
    RP_TRACE(TRACE_LEVEL_INFORMATION, "PnpRequest::startIo action 0x%x %s %s", pnp->PnPAction,
             powerStateName(powerState), powerStateName(pnpState));
    if (pendingPnp != nullptr || pendingPower != nullptr || subState != 0) {
        // A power transition runs: StorPort sends the removal again.
        RP_TRACE(TRACE_LEVEL_WARNING, "PnpRequest::startIo: a transition runs (sub-state %u)", subState);
        srb->SrbStatus = SRB_STATUS_BUSY;
        return 0;
    }
    pendingPnp = srb;
    pendingPnpAction = pnp->PnPAction;
    bool held = false;
    {
        QueuedSpinLockGuard guard(&mapLock);
        if (scanState != ScanIdle) {
            // The scan's requests and deferred calls still use this object.
            pnpHeld = 1;
            rescanPending = 0;
            held = true;
        }
    }
    if (held) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "PnpRequest::startIo: a scan runs; the removal waits for its end");
        return 1;
    }
    beginRemoval();
    return 1;
}

void Raidport::beginRemoval() {
    pnpHeld = 0;
    // The controller's timers keep running while the engine stops: its last
    // metadata writes may wake a member in runtime D3, and the port brings the
    // disk back on those timers. They stop once the engine has ended.
    pnpState = POWER_STATE_SUSPENDING;
    subState = 1;
    if (!engineRunning() || crashDump) {
        engineTimer.cancel();
        removeSubstateTransitionComplete();
        return;
    }
    postEngineSuspend(kSuspendRemove);
}

void Raidport::removeSubstateTransitionComplete() {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::removeSubstateTransitionComplete %s %u", powerStateName(pnpState),
             subState);
    switch (subState) {
    case 1:
        subState = 2;
        if (qob != nullptr && passThrough == 0 && !crashDump) {
            EventQueue::setStopFlag();
            engineStopped = 1;
        }
        [[fallthrough]];
    case 2:
        subState = 3;
        context->timers.stop();
        // Nothing may look at the layer below's requests once it is gone.
        transport.watchdogTimer.cancel();
        if (!submitRemoval()) {
            removeTransitionComplete(false);
        }
        return;
    case 3:
        return removeTransitionComplete(true);
    default:
        return removeTransitionComplete(false);
    }
}

void Raidport::removeTransitionComplete(bool ok) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::removeTransitionComplete %u %s", ok ? 1u : 0u,
             powerStateName(pnpState));
    pnpState = POWER_STATE_SUSPENDED;
    subState = 0;
    SCSI_REQUEST_BLOCK* srb = pendingPnp;
    if (srb == nullptr) return;
    srb->SrbStatus = ok ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    if (crashDump) {
        teardown(srb);
        return;
    }
    queuePassive(teardownWorker, srb, "Raidport::removeTransitionComplete");
}

void Raidport::teardownWorker(void* owner, void* argument) {
    static_cast<Raidport*>(owner)->teardown(static_cast<SCSI_REQUEST_BLOCK*>(argument));
}

void Raidport::teardown(SCSI_REQUEST_BLOCK* srb) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::teardown");
    pendingPnp = nullptr;
    ++transitions;
    // The destructor waits for the engine's worker (at PASSIVE_LEVEL), drops
    // the registrations and frees the targets and the transport.
    void* extension = this;
    this->~Raidport();
    AtDispatch dispatch;
    // The volume port goes on this completion and gives the platform context back.
    VolPortNotification(RequestComplete, extension, srb);
}

// ================================================================ the system's power state

void Raidport::powerStateChanged(void* owner, ULONG_PTR kind, bool flag) {
    static_cast<Raidport*>(owner)->setPowerState(static_cast<ULONG>(kind), flag ? 1 : 0);
}

// The cache hears of connected standby on the engine's worker.
void Raidport::connectedStandbyNotify(bool enter) {
    if (qob == nullptr || engineStopped != 0 || crashDump) return;
    qob->eventQueue().post(QobEvent{&RaidQob::connectedStandbyChangedEvent, qob,
                                    (enter ? kStandbyEnter : 0u) | (platformAoAc != 0 ? kStandbyAllowed : 0u)});
}

void Raidport::setPowerState(ULONG type, ULONG value) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::setPowerState %u %u", type, value);
    if (type == PO_CB_AC_STATUS) {
        if (passThrough == 0 && qob != nullptr && engineStopped == 0) {
            // value 1: on AC power; the engine is told whether it runs on battery.
            qob->eventQueue().post(QobEvent{&RaidQob::powerSourceChangedEvent, qob, value ^ 1u});
        }
        return;
    }
    if (type != PO_CB_SYSTEM_STATE_LOCK || crashDump) {
        return;
    }
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::enterExitS0 %u", value);
    const bool remapping = isRemappingController();
    if (value == 1) {
        enableRtd3(true);
        return;
    }
    enableRtd3(false);
    // Leaving S0: every port is brought to D0 so that the sleep finds them powered.
    const bool sent = remapping ? adapterDsm(Wcdl::kHbxdSendD0, &kAllPorts, 1)
                                : platformHbxd(0, kAllPorts, Wcdl::kHbxdSendD0);
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::enterExitS0: SEND_D0 for all ports %s", sent ? "sent" : "failed");
}

}  // namespace raidport
