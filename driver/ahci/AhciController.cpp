/*
 * Runs one AHCI controller: it owns the per-port objects, passes port requests to the request
 * layer of the port named by TargetId, and handles adapter-wide power and removal itself. An
 * adapter power request is spread over the implemented ports, which report back through
 * portPowerTransitionDone() until their mask is full; if some are still missing when start-I/O
 * returns, the request stays at SRB_STATUS_PENDING and the last report completes it. Removal
 * destroys the object in place, so nothing may touch its members afterwards. A dump instance takes
 * shorter paths, without pools, callbacks or work items.
 */
#include "ahci/AhciController.h"

#include <new>
#include <stddef.h>
#include <string.h>

#include "ahci/AhciSrbExtension.h"
#include "ahci/devices/EndDevice.h"
#include "nt/bugcheck.h"
#include "nt/callback.h"
#include "nt/pofx.h"
#include "nt/hal.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {

constexpr GUID kTraceGuid = {0x8e2a61d4, 0x0b37, 0x4f95, {0xa4, 0x1c, 0x33, 0x7d, 0xe0, 0x92, 0x5b, 0x6f}};

constexpr ULONG kVendorSpecificControl = 0xA0;
constexpr ULONG kVendorDeviceIdOverride = 0xC0;
constexpr ULONG kSgListElements = 53;
constexpr ULONG kSystemPowerLowest = 1;
constexpr ULONG kSystemPowerMedium = 3;
constexpr USHORT kSignatureQuirkVendor = 0x144D;  // reports no usable signature on its one port

AhciSrbExtension* extensionOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<AhciSrbExtension*>(srb->SrbExtension); }

// A range test over the StorPort power-action values: the shutdown variants for reset and
// power-off lie between the two ends and count as well.
bool isShutdownAction(LONG action) {
    return action >= StorPowerActionShutdown && action <= StorPowerActionWarmEject;
}

}  // namespace

const char kAhciBugCheckComponent[] = "HBX_AHCI_CONTROLLER";

// Reads the controller's registers right away, so hbaBase must be mapped already. context may be
// null: the PCI identity, the stored settings and the timer list are then left out.
AhciController::AhciController(volatile UCHAR* hbaBase, PlatformContext* context, ULONG number)
    : platformContext(context), abar(hbaBase), controllerNumber(number), dumpInstance(isCrashdumpMode()) {
    settings.setDefaults();
    settings.controllerNumber = number;
    settings.registry = context != nullptr ? &context->registry : nullptr;
    startIoLock.init();
    powerDoneLock.init();
    if (!dumpInstance && context != nullptr) {
        // An I/O work item at every OS level: the removal frees its own work item
        // from inside the routine, which a StorPort worker does not allow (it
        // would stay allocated for ever).
        if (!removeWork.init(context->firstUserExtension(), 0)) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciController::AhciController: no removal work item");
        }
    }
    // Eight ports at the most: higher bits of the ports-implemented register are dropped, and the
    // power code waits for exactly the bits kept here.
    piMask = readRegister(ahcireg::PI) & 0xFF;
    vs = readRegister(ahcireg::VS);
    cap = readRegister(ahcireg::CAP);
    if (context != nullptr) {
        vendorId = context->pciVendorId();
        deviceId = context->pciDeviceId();
        revision = context->pciConfig[8];
    }
    if ((readRegister(kVendorSpecificControl) & 0x8) != 0) {
        deviceId = static_cast<USHORT>(readRegister(kVendorDeviceIdOverride));
    }
    ULONG ghc = readRegister(ahcireg::GHC);
    if ((ghc & ahcireg::kGhcAe) == 0) writeRegister(ahcireg::GHC, ghc | ahcireg::kGhcAe);
    if (context != nullptr) settings.load(number, &context->registry);

    PlatformTimerList* timers = context != nullptr ? &context->timers : nullptr;
    // The objects are built by placement new, which is why the destructor calls their destructors
    // by hand. State machines and request layers take the address of their port, so the port comes
    // first.
    for (ULONG n = 0; n < kMaxPorts; ++n) {
        new (&portSlots[n].port) AhciPort(timers);
        new (&machineSlots[n].machine) AhciPortStateMachine(timers, &portSlots[n].port);
        portSlots[n].port.bindSteps(&machineSlots[n].machine);
    }
    for (ULONG n = 0; n < kMaxPorts; ++n) {
        new (&layerSlots[n].layer) AhciPortRequestLayer(&portHost, &portSlots[n].port);
        // Discovery builds the device that serves the port's requests in the port's request layer.
        machineSlots[n].machine.bindDevices(&layerSlots[n].layer);
    }

    if (!dumpInstance) {
        if (piMask != 0) createPools();
        // Set before registering, because the callback finds the controller through this field.
        bugCheck.owner = this;
        ULONG copyEnabled = 1;
        if (!settings.readDword("ControllerRegistersCopyOnBugCheckEnabled", &copyEnabled)) copyEnabled = 1;
        if (copyEnabled != 0) {
            bugCheckRegistered =
                KeRegisterBugCheckReasonCallback(&bugCheck.record, &copyAhciRegistersOnBugCheck, KbCallbackAddPages,
                                                 reinterpret_cast<const UCHAR*>(kAhciBugCheckComponent)) != 0;
        }
        powerStateCallback.registerCallback(&AhciController::onPowerState, this);
        powerStateCallbackRegistered = true;
    }
}

// Also called by hand from removeAdapter(), since the controller lives in the device extension.
// Devices are torn down only at PASSIVE_LEVEL; at a higher IRQL that step is skipped and the rest
// still runs.
AhciController::~AhciController() {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        for (ULONG n = 0; n < kMaxPorts; ++n) {
            EndDevice* device = portImplemented(n) ? portSlots[n].port.attachedDevice() : nullptr;
            if (device != nullptr) device->teardown();
        }
    }
    // The callbacks go before the port objects: onPowerState() walks the request layers, which
    // must still exist when it runs.
    if (powerStateCallbackRegistered) {
        powerStateCallback.teardown(nullptr);
        powerStateCallbackRegistered = false;
    }
    if (bugCheckRegistered) {
        KeDeregisterBugCheckReasonCallback(&bugCheck.record);
        bugCheckRegistered = false;
    }
    // The state machines go first: each waits for a timer expiry still running
    // its steps, which reach the request layer and the port.
    for (ULONG n = 0; n < kMaxPorts; ++n) machineSlots[n].machine.~AhciPortStateMachine();
    for (ULONG n = 0; n < kMaxPorts; ++n) layerSlots[n].layer.~AhciPortRequestLayer();
    for (ULONG n = 0; n < kMaxPorts; ++n) portSlots[n].port.~AhciPort();
    if (!dumpInstance) {
        destroyPools();
        removeWork.free();
    }
}

ULONG AhciController::readRegister(ULONG offset) const {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(abar + offset));
}

void AhciController::writeRegister(ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(abar + offset), value);
}

AhciPortBinding AhciController::portBinding(ULONG number) {
    AhciPortBinding binding{};
    binding.abar = abar;
    binding.cap = cap;
    binding.childExtension = this;
    binding.startIoLock = &startIoLock;
    binding.dumpInstance = dumpInstance;
    binding.asyncSignalRecovery = number < kAhciMaxPorts && settings.asrEnable[number] != 0;
    // True only for the quirk vendor with port 0 as the single implemented port: a mask of 1
    // passes, 2 or 3 does not.
    binding.signatureIsAta = vendorId == kSignatureQuirkVendor && piMask == 1;
    return binding;
}

// Can be called repeatedly: each pool has its own flag, so one that exists is kept and one that
// failed earlier is tried anew. A failure is not reported; the flag just stays false.
void AhciController::createPools() {
    if (platformContext == nullptr) return;
    if (!bufferPoolPresent) {
        bufferPoolPresent = bufferPool.init(&platformContext->poolOwner, kBufferBlockBytes, 1, 0) != nullptr;
    }
    if (!sgListPoolPresent) {
        sgListPoolPresent = sgListPool.init(&platformContext->poolOwner, kSgListBlockBytes, 8, 0) != nullptr;
        // Each block is a scatter-gather list for a buffer the driver maps itself.
        if (sgListPoolPresent) sgListPool.elementLimit = kSgListElements;
    }
}

// Clearing the flags lets createPools() rebuild the pools on the next D0 and makes a second call,
// such as the destructor's after a shutdown, do nothing.
void AhciController::destroyPools() {
    if (bufferPoolPresent) bufferPool.destroy();
    if (sgListPoolPresent) sgListPool.destroy();
    bufferPoolPresent = sgListPoolPresent = false;
}

// Requests flagged AhciSrbInternal are not announced to the port driver above; a request without
// an extension counts as an external one.
void AhciController::completeUp(SCSI_REQUEST_BLOCK* srb) {
    AhciSrbExtension* ext = extensionOf(srb);
    if (ext != nullptr && (ext->flags & AhciSrbInternal) != 0) return;
    ChildPortNotification(RequestComplete, this, srb);
}

// ---- requests

void AhciController::buildIo(SCSI_REQUEST_BLOCK* srb) {
    switch (srb->Function) {
    case SRB_FUNCTION_SHUTDOWN:
        // Only a dump instance hands one shutdown to every port that has a request layer;
        // otherwise the request leaves the switch and goes to its target like a read or write.
        if (dumpInstance) {
            for (ULONG n = 0; n < kMaxPorts; ++n) {
                AhciPortRequests* layer = portImplemented(n) ? portSlots[n].port.requests() : nullptr;
                if (layer != nullptr) layer->buildIo(srb);
            }
            return;
        }
        break;
    case SRB_FUNCTION_POWER:
        if ((reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb)->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) == 0) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "AhciController::buildIo: unit POWER at adapter level");
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        }
        return;
    case SRB_FUNCTION_PNP:
        if ((reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb)->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0) return;
        break;
    default:
        break;
    }
    // portImplemented() is asked first, so portSlots is indexed only with a target it accepts. A
    // port without a request layer gets the same answer as an absent one.
    AhciPortRequests* layer = portImplemented(srb->TargetId) ? portSlots[srb->TargetId].port.requests() : nullptr;
    if (layer == nullptr) {
        srb->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
        return;
    }
    layer->buildIo(srb);
}

void AhciController::startIo(SCSI_REQUEST_BLOCK* srb) {
    switch (srb->Function) {
    case SRB_FUNCTION_SHUTDOWN:
        if (dumpInstance) {
            // The ports get the same request block one after another. With no request layer at all
            // nobody would set a status, so it is set here.
            bool any = false;
            for (ULONG n = 0; n < kMaxPorts; ++n) {
                AhciPortRequests* layer = portImplemented(n) ? portSlots[n].port.requests() : nullptr;
                if (layer == nullptr) continue;
                any = true;
                layer->startIo(srb);
            }
            if (!any) srb->SrbStatus = SRB_STATUS_SUCCESS;
            return;
        }
        break;
    case SRB_FUNCTION_POWER:
        startPower(srb);
        return;
    case SRB_FUNCTION_PNP:
        if ((reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb)->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) == 0) break;
        // Other adapter PnP requests succeed without work. After startRemoval() the controller may
        // already be destroyed, so no member is read before returning.
        if (isAdapterRemoval(srb)) {
            startRemoval(srb);
        } else {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        }
        return;
    default:
        break;
    }
    AhciPortRequests* layer = portImplemented(srb->TargetId) ? portSlots[srb->TargetId].port.requests() : nullptr;
    if (layer == nullptr) {
        srb->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
        return;
    }
    layer->startIo(srb);
}

// Brings the implemented ports to the requested power state. They report through
// portPowerTransitionDone(), inside the loop or later, and the report that fills piMask ends the
// request. With no port implemented it succeeds at once.
void AhciController::startPower(SCSI_REQUEST_BLOCK* srb) {
    auto* power = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb);
    if ((power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) == 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "AhciController::startIo: unit POWER at adapter level");
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    bool toD0 = power->DevicePowerState == StorPowerDeviceD0;
    if (toD0) {
        ULONG ghc = readRegister(ahcireg::GHC);
        // The |= also updates the local copy, so the interrupt-enable write below does not clear
        // the AE bit again.
        if ((ghc & ahcireg::kGhcAe) == 0) writeRegister(ahcireg::GHC, ghc |= ahcireg::kGhcAe);
        if (piMask != 0) writeRegister(ahcireg::GHC, ghc | ahcireg::kGhcIe);
        // The pools a shutdown or warm eject gave back are needed again.
        if (!dumpInstance && piMask != 0) createPools();
    }
    if (piMask == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return;
    }
    // This state has to be in place before the loop, since a port can report from inside it: the
    // report takes the request from pendingPowerSrb and adds its bit to a mask that must start
    // empty.
    pendingPowerSrb = srb;
    powerDoneMask = 0;
    completePowerSrbByCaller = 1;
    // A port that reports inside this loop, whatever it says of itself, reports
    // to start-I/O: the request is completed once, by start-I/O's caller.
    powerIterating = true;
    for (ULONG n = 0; n < kMaxPorts && pendingPowerSrb != nullptr; ++n) {
        if (!portImplemented(n)) continue;
        AhciPort& p = portSlots[n].port;
        AhciPortRequests* layer = p.requests();
        UCHAR number = static_cast<UCHAR>(n);
        if (toD0) {
            if (power->PowerAction != StorPowerActionNone) p.initialize(number, portBinding(n), p.memory());
            if (!dumpInstance && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
                // The engines may take their time to stop (half a second and
                // more): a timer waits for them, and the port goes on from there.
                p.channelSetupPaced(&AhciController::onChannelSetupDone, this);
                continue;
            }
            powerUpPort(number, p.channelSetup(), true);
        } else if (layer == nullptr || layer->powerStateUnknown()) {
            // A port with no request layer or an unknown power state still has to set its bit, or
            // the mask would never fill and the request would stay pending.
            portPowerTransitionDone(number, true);
        } else {
            layer->powerDown(power->PowerAction);
        }
    }
    powerIterating = false;
    completePowerSrbByCaller = 0;
    // Every port reported inside the loop: the request carries SUCCESS and the
    // caller completes it. Otherwise the last report completes it.
    if (pendingPowerSrb == srb) srb->SrbStatus = SRB_STATUS_PENDING;
}

// Channel set-up may finish while startPower() is still looping; passing powerIterating on makes
// such a result count as coming from start-I/O.
void AhciController::onChannelSetupDone(void* owner, UCHAR portNumber, bool ok) {
    auto* controller = static_cast<AhciController*>(owner);
    controller->powerUpPort(portNumber, ok, controller->powerIterating);
}

// A port whose set-up failed, that has no request layer, or whose layer returns false from
// powerUp() is counted as done right here. Such a port does not hold up the request, which still
// ends in SRB_STATUS_SUCCESS. When powerUp() returns true, the report is left to the layer.
void AhciController::powerUpPort(UCHAR portNumber, bool setUp, bool fromStartIo) {
    SCSI_REQUEST_BLOCK* srb = pendingPowerSrb;
    if (srb == nullptr) return;
    if (!setUp) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4, "AhciController::startIo: port %u channel set-up failed",
                  portNumber);
        portPowerTransitionDone(portNumber, fromStartIo);
        return;
    }
    AhciPortRequests* layer = portSlots[portNumber].port.requests();
    if (layer == nullptr || !layer->powerUp(reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb)->PowerAction)) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 5, "AhciController::startIo: port %u up at once", portNumber);
        portPowerTransitionDone(portNumber, fromStartIo);
    }
}

// Counts one port as done. With piMask 0x05, a report from port 2 makes the mask 0x04 and returns;
// port 0 then makes it 0x05 and that call finishes the request. A report with no request pending
// is ignored.
void AhciController::portPowerTransitionDone(UCHAR portNumber, bool fromStartIo) {
    SCSI_REQUEST_BLOCK* srb = pendingPowerSrb;
    if (srb == nullptr) return;
    if (!fromStartIo && !powerIterating) completePowerSrbByCaller = 0;
    {
        KLOCK_QUEUE_HANDLE handle;
        // Ports can report at the same time: with the update and the test under one lock, no bit
        // is lost and the last reporter sees the full mask.
        powerDoneLock.acquire(&handle);
        powerDoneMask |= 1u << portNumber;
        bool all = (powerDoneMask & piMask) == piMask;
        powerDoneLock.release(&handle);
        if (!all) return;
    }
    auto* power = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    if (power->DevicePowerState == StorPowerDeviceD0) {
        if (adapterPowerObserver != nullptr) adapterPowerObserver->exitSystemSleep();
        if (piMask != 0) writeRegister(ahcireg::GHC, readRegister(ahcireg::GHC) | ahcireg::kGhcIe);
    } else {
        writeRegister(ahcireg::GHC, readRegister(ahcireg::GHC) & ~ahcireg::kGhcIe);
        if (adapterPowerObserver != nullptr) adapterPowerObserver->enterSystemSleep();
        // Sleep and hibernation keep the pools; after one of the shutdown actions, startPower()
        // builds them again on the next D0.
        if (isShutdownAction(power->PowerAction) && !dumpInstance) destroyPools();
    }
    // Cleared before completion, because the request block is no longer the driver's once it is
    // reported, and a late port report must not find it.
    pendingPowerSrb = nullptr;
    if (completePowerSrbByCaller == 0) completeUp(srb);
}

bool AhciController::isAdapterRemoval(const SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function != SRB_FUNCTION_PNP) return false;
    auto* pnp = reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb);
    return (pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0 &&
           (pnp->PnPAction == StorRemoveDevice || pnp->PnPAction == StorStopDevice ||
            pnp->PnPAction == StorSurpriseRemoval);
}

// Returns true when the request already carries its final status, false when removeAdapter()
// finishes it. Interrupts are turned off first, even for a repeated request.
bool AhciController::startRemoval(SCSI_REQUEST_BLOCK* srb) {
    writeRegister(ahcireg::GHC, readRegister(ahcireg::GHC) & ~ahcireg::kGhcIe);
    if (InterlockedCompareExchange(&removeInProgress, 1, 0) != 0) {
        // The first request tears the adapter down and completes itself; this one
        // has nothing left to do, and must not stay pending for ever.
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "AhciController::startIo: removal already in progress");
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return true;
    }
    srb->SrbStatus = SRB_STATUS_PENDING;
    pendingPnpSrb = srb;
    if (dumpInstance) {
        // Runs inline and destroys the controller, so only the constant return may follow.
        removeAdapter(this, nullptr);
        return false;
    }
    if (!removeWork.queue(&AhciController::removeAdapter, this, nullptr)) {
        // Nothing will run the teardown: the mark must not block the next
        // request, and this one fails instead of hanging.
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 7, "AhciController::startIo: removal work item not queued");
        pendingPnpSrb = nullptr;
        InterlockedExchange(&removeInProgress, 0);
        srb->SrbStatus = SRB_STATUS_ERROR;
        return true;
    }
    return false;
}

// Ends the controller's life, as a work item or called directly by a dump instance. What is needed
// after the destructor is copied to locals first; from then on owner serves only as an address for
// PlatformContext::release() and the completion.
void AhciController::removeAdapter(void* owner, void*) {
    auto* controller = static_cast<AhciController*>(owner);
    if (!controller->dumpInstance) {
        // The start-I/O that queued this work may still hold the lock: wait it out
        // before the controller goes.
        KLOCK_QUEUE_HANDLE handle;
        controller->startIoLock.acquire(&handle);
        controller->startIoLock.release(&handle);
    }
    SCSI_REQUEST_BLOCK* srb = controller->pendingPnpSrb;
    controller->pendingPnpSrb = nullptr;
    InterlockedExchange(&controller->removeInProgress, 0);
    PlatformContext* context = controller->platformContext;
    controller->~AhciController();
    if (context != nullptr) PlatformContext::release(controller);
    // The removal's completion lets the bus driver free the extension the
    // controller lives in: it goes last, when nothing of the controller is read again.
    if (srb != nullptr) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        // The same test as in completeUp(), repeated because no method of the destroyed controller
        // may be called.
        AhciSrbExtension* ext = extensionOf(srb);
        if (ext == nullptr || (ext->flags & AhciSrbInternal) == 0) ChildPortNotification(RequestComplete, owner, srb);
    }
}

// ---- system power

void AhciController::connectedStandbyNotify(ULONG hint) {
    // Acts on changes only: lowest, lowest, medium gives one enter and one exit for each port with
    // a request layer, and other hints do nothing.
    if (hint == kSystemPowerLowest && inConnectedStandby == 0) {
        inConnectedStandby = 1;
        for (ULONG n = 0; n < kMaxPorts; ++n) {
            AhciPortRequests* layer = portImplemented(n) ? portSlots[n].port.requests() : nullptr;
            if (layer != nullptr) layer->enterConnectedStandby();
        }
    } else if (hint == kSystemPowerMedium && inConnectedStandby != 0) {
        inConnectedStandby = 0;
        for (ULONG n = 0; n < kMaxPorts; ++n) {
            AhciPortRequests* layer = portImplemented(n) ? portSlots[n].port.requests() : nullptr;
            if (layer != nullptr) layer->exitConnectedStandby();
        }
    }
}

void AhciController::onPowerState(void* owner, ULONG_PTR kind, bool flag) {
    static_cast<AhciController*>(owner)->setPowerState(kind, flag);
}

void AhciController::setPowerState(ULONG_PTR kind, bool flag) {
    if (kind != PO_CB_AC_STATUS) {
        traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 8, "AhciController::setPowerState: callback %llu",
                  static_cast<unsigned long long>(kind));
        return;
    }
    powerSource = flag ? 1 : 0;
    for (ULONG n = 0; n < kMaxPorts; ++n) {
        AhciPortRequests* layer = portImplemented(n) ? portSlots[n].port.requests() : nullptr;
        if (layer != nullptr) layer->reconfigureApm(true);
    }
}

void AhciController::notePagingFilePort(ULONG number, bool everyPort) {
    // The slot find-adapter set up for the dump instance; the controller lives in its extension.
    if (platformContext == nullptr || platformContext->osLevel < 3 || number >= kMaxPorts) return;
    ULONG size = 0;
    UCHAR* record = PlatformContext::getUserDumpSlot(platformContext, this, &size);
    if (record == nullptr || size < 8) return;
    // Byte 0 of the slot is a port bit mask: 0x01 with port 2 added becomes 0x05, while everyPort
    // replaces it with the whole piMask.
    record[0] = static_cast<UCHAR>(everyPort ? piMask : record[0] | 1u << number);
}

ULONG AhciController::countInterruptMessages() {
    ULONG count = ChildPortMessageCount(this);
    if (count > kMaxPorts) count = kMaxPorts;
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 9, "AhciController::countInterruptMessages: %u", count);
    return count;
}

// ---- bug-check snapshot

void AhciController::takeRegisterSnapshot() {
    ULONG bytes = 256;
    for (ULONG n = kMaxPorts; n-- > 0;) {
        if (portImplemented(n)) {
            // AHCI port registers start at 0x100 with 0x80 bytes per port, so port n ends at 128 *
            // (n + 3): 1024 bytes for port 5. Gaps below the highest port are copied too. snapshot
            // must hold 128 * (kMaxPorts + 2) bytes.
            bytes = 128 * (n + 3);
            break;
        }
    }
    for (ULONG at = 0; at < bytes; at += 4) {
        ULONG value = readRegister(at);
        memcpy(snapshot + at, &value, sizeof value);
    }
}

// Called by the kernel while it writes a crash dump. It asks for no extra dump pages (Count is 0)
// and uses the call to copy the registers into the controller's own memory.
void copyAhciRegistersOnBugCheck(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                 PVOID reasonSpecificData, ULONG reasonSpecificDataLength) {
    if (reason != KbCallbackAddPages || record == nullptr) return;
    if (reasonSpecificData != nullptr && reasonSpecificDataLength >= sizeof(KBUGCHECK_ADD_PAGES)) {
        auto* pages = static_cast<KBUGCHECK_ADD_PAGES*>(reasonSpecificData);
        pages->Flags = KB_ADD_PAGES_FLAG_VIRTUAL_ADDRESS;
        pages->Address = 0;
        pages->Count = 0;
    }
    if (record->Component == nullptr ||
        strcmp(reinterpret_cast<const char*>(record->Component), kAhciBugCheckComponent) != 0) {
        return;
    }
    // Works only while the record is the first member of BugCheckRegistration.
    AhciController* controller = reinterpret_cast<AhciController::BugCheckRegistration*>(record)->owner;
    if (controller != nullptr) controller->takeRegisterSnapshot();
}

// ---- adapter runtime power

namespace {

// {DCAF9C10-895F-481F-A492-D4CED2F55633}
constexpr GUID kAdapterComponentId = {0xDCAF9C10, 0x895F, 0x481F, {0xA4, 0x92, 0xD4, 0xCE, 0xD2, 0xF5, 0x56, 0x33}};
constexpr LONG kPoFxV3OsLevel = 5;

}  // namespace

// Describes the adapter to the power framework as one component with one F-state. The description
// is packed by hand because its layout depends on the version: the component starts at byte 16 for
// V1 or 24 for V3, and the idle state at 16 + 32 = 48 or 24 + 40 = 64.
ULONG AhciController::registerPoFx() {
    bool everyPortD3 = true;
    for (ULONG n = 0; n < kMaxPorts; ++n) {
        if (!portImplemented(n)) continue;
        AhciPortRequests* layer = portSlots[n].port.requests();
        // One implemented port without a request layer or without D3 is enough to set the no-D3
        // flags for the whole adapter.
        if (layer == nullptr || !layer->storageD3Enabled()) everyPortD3 = false;
    }
    const bool v3 = platformContext != nullptr && platformContext->osLevel >= kPoFxV3OsLevel;
    // Header, one component and its one F-state, laid out as the version says.
    alignas(8) UCHAR description[24 + sizeof(STOR_POFX_COMPONENT_V2) + sizeof(STOR_POFX_COMPONENT_IDLE_STATE)]{};
    auto* device = reinterpret_cast<STOR_POFX_DEVICE*>(description);
    device->Version = v3 ? STOR_POFX_DEVICE_VERSION_V3 : STOR_POFX_DEVICE_VERSION_V1;
    device->Size = v3 ? 24 : 16;
    device->ComponentCount = 1;
    device->Flags = (v3 ? 0x30 : 0) | (everyPortD3 ? 0 : STOR_POFX_DEVICE_FLAG_NO_D0 | STOR_POFX_DEVICE_FLAG_NO_D3);
    if (v3 && platformContext != nullptr) {
        // These two values fill bytes 16 to 23, which exist only in the longer V3 header; in V1
        // the component starts there.
        ULONG idle[2] = {platformContext->poFx.adapterIdleTimeMs, platformContext->poFx.adaptiveIdleTimeMs};
        memcpy(description + 16, idle, sizeof idle);
    }
    UCHAR* at = description + device->Size;
    STOR_POFX_COMPONENT_V2 component{};
    component.Version = v3 ? 2 : 1;
    component.Size = v3 ? 40 : 32;
    component.FStateCount = 1;
    component.DeepestWakeableFState = 0;
    component.Id = kAdapterComponentId;
    memcpy(at, &component, component.Size);
    at += component.Size;
    STOR_POFX_COMPONENT_IDLE_STATE f0{};
    f0.Version = 1;
    f0.Size = sizeof f0;
    f0.NominalPower = 0xFFFFFFFF;
    memcpy(at, &f0, sizeof f0);
    ULONG status = ChildPortInitializePoFxPower(this, nullptr, device, nullptr);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 10, "AhciController::registerPoFx: flags 0x%x status 0x%x",
              device->Flags, status);
    return status;
}
