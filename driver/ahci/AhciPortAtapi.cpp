// The port's services for packet devices: making the ATAPI or zero-power
// device, the zero-power determination's _DSM query, the bay's power switch,
// the port's disable and enable around it, and the hand-back of a request the
// drive held while it had no power; the port's side of a drive's asynchronous
// notification.
#include <string.h>

#include "ahci/AhciController.h"
#include "ahci/AhciMiniport.h"
#include "ahci/AhciPortRequests.h"
#include "ahci/AhciRegisters.h"
#include "ahci/ZpoddDsm.h"
#include "ahci/devices/AtapiDevice.h"
#include "nt/miniport.h"
#include "nt/unitcontrol.h"
#include "platform/Acpi.h"
#include "platform/DriverGlobals.h"
#include "platform/OsServices.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"
#include "remapport/ChildSlot.h"
#include "remapport/RemapPort.h"

namespace {
constexpr GUID kTraceGuid = {0x41e6b3d8, 0x0c27, 0x4f95, {0xa3, 0x1b, 0x8d, 0x52, 0x6e, 0x04, 0xf9, 0x7a}};
constexpr ULONG kPxCmdSt = 1u << 0;
constexpr ULONG kPxSctlDetMask = 0xF;
constexpr ULONG kPxSctlDetOffline = 4;
constexpr ULONG kBusyRequests = 32;
// What the class driver is asked to look at again after a drive's notification:
// media status, device status and device operation.
constexpr ULONG64 kNotifyMediaStatus = 1;
constexpr ULONG64 kNotifyDeviceStatus = 2;
constexpr ULONG64 kNotifyDeviceOperation = 4;
}  // namespace

// ---------------------------------------------------------------- the controller as host

PlatformContext* AhciControllerPortHost::platformContext() { return controller->platform(); }
void* AhciControllerPortHost::childExtension() { return controller; }
void AhciControllerPortHost::setSystemSleepListener(AhciAdapterPowerObserver* listener) {
    controller->setPowerObserver(listener);
}

// ---------------------------------------------------------------- asynchronous notification

void AhciPort::serviceNotification() {
    if (areas.receivedFis == nullptr) return;
    ULONG first = 0;
    memcpy(&first, areas.receivedFis + ahcireg::kReceivedFisSdb, sizeof first);
    if ((first & ahcireg::kSdbNotification) == 0) return;  // a queued completion or an error, not news
    ++notifications;
    const ULONG pmPort = first >> ahcireg::kSdbPmPortShift & ahcireg::kSdbPmPortMask;
    // PxSNTF is write-one-to-clear; without CAP.SSNTF the register is not there. The received-FIS
    // area holds only the last SDB FIS, so every port PxSNTF names is taken with this one: a bit
    // left standing would never be cleared.
    if ((binding.cap & ahcireg::kCapSsntf) != 0) write(ahcireg::PxSNTF, read(ahcireg::PxSNTF) | 1u << pmPort);

    // Only an optical drive that had asynchronous notification enabled means its media or its
    // state changed; anything else is traced and otherwise ignored.
    const bool packet = device != nullptr && (device->deviceKind() == EndDeviceKind::Atapi ||
                                              device->deviceKind() == EndDeviceKind::ZeroPowerOptical);
    if (!packet || static_cast<AtapiDevice*>(device)->asyncNotificationFeature.enabled == 0) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 7, "AhciPort: port %u notification from PM port %lu ignored",
                  portNumber, static_cast<unsigned long>(pmPort));
        return;
    }
    void* storPort = nullptr;
    UCHAR childIndex = 0;
    if (!binding.dumpInstance && binding.childExtension != nullptr) {
        ChildExtensionPrefix* prefix = childExtensionPrefix(binding.childExtension);
        if (prefix->remapPortExtension != nullptr && prefix->slot != nullptr) {
            RemapPort* bus = RemapPort::fromExtension(prefix->remapPortExtension);
            if (bus->upper() != nullptr) storPort = bus->storPortExtension();
            childIndex = prefix->slot->childIndex;
        }
    }
    if (storPort == nullptr) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 8, "AhciPort: port %u notification without a bus-driver link",
                  portNumber);
        return;
    }
    STOR_ADDRESS_BTL8 unit{};
    unit.Type = STOR_ADDRESS_TYPE_BTL8;
    unit.AddressLength = 4;
    unit.Path = childIndex;
    unit.Target = portNumber;
    unit.Lun = 0;
    const ULONG status = StorPortAsyncNotificationDetected(storPort, reinterpret_cast<STOR_ADDRESS*>(&unit),
                                                           kNotifyMediaStatus | kNotifyDeviceStatus |
                                                               kNotifyDeviceOperation);
    if (status != STOR_STATUS_SUCCESS) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 9, "AhciPort: port %u notification refused 0x%x", portNumber,
                  status);
    }
}

// ---------------------------------------------------------------- devices

EndDevice* AhciPortRequestLayer::createPacketDevice(ULONG signature, bool zeroPower) {
    currentIsZpodd = zeroPower;
    if (zeroPower) return new (&storage.zpodd) ZpoddDevice(this, this, this, signature);
    return new (&storage.atapi) AtapiDevice(this, this, this, signature);
}

// ---------------------------------------------------------------- zero-power determination

void AhciPortRequestLayer::setZpoddPortKind(AhciPort* owner, UCHAR kind) {
    if (owner == port) zpoddKind = kind;
}

UCHAR AhciPortRequestLayer::zpoddDsmAnswer(AhciPort* owner) {
    return owner == port ? static_cast<UCHAR>(__atomic_load_n(&zpoddAnswer, __ATOMIC_ACQUIRE)) : 2;
}

bool AhciPortRequestLayer::queueZpoddQuery(AhciPort* owner) {
    if (owner != port) return false;
    if (getDriverGlobals()->operatingMode != OperatingMode::Normal) {
        // Outside normal operation the bay is left as the firmware set it.
        zpoddAnswer = 2;
        return false;
    }
    if (!zpoddWorkPresent || host->childExtension() == nullptr) return false;
    return zpoddWork.queue(&AhciPortRequestLayer::zpoddQueryWorker, this, nullptr);
}

void AhciPortRequestLayer::zpoddQueryWorker(void* owner, void*) {
    auto* self = static_cast<AhciPortRequestLayer*>(owner);
    const bool supported = zpodd::portSupportsZeroPower(self->host->childExtension(), self->port->number());
    UCHAR expected = 0;
    __atomic_compare_exchange_n(&self->zpoddAnswer, &expected, static_cast<UCHAR>(supported ? 1 : 2), false,
                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "AhciPort: port %u zero-power bay %u", self->port->number(),
              supported);
}

// ---------------------------------------------------------------- the bay's power

bool AhciPortRequestLayer::switchDrivePower(bool on) {
    if (!zeroPowerBay()) return true;
    const ULONG address = static_cast<ULONG>(port->number()) << 16 | 0xFFFF;
    return zpodd::evaluatePowerDsm(host->childExtension(), address, on);
}

void AhciPortRequestLayer::zpoddPowerWorker(void* owner, void*) {
    auto* self = static_cast<AhciPortRequestLayer*>(owner);
    if (!self->switchDrivePower(true)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "AhciPort: port %u drive power not restored", self->port->number());
    }
}

void AhciPortRequestLayer::restoreDrivePowerLater() {
    if (closing) {
        // The layer goes with the controller, at PASSIVE_LEVEL: the drive gets its power now.
        if (KeGetCurrentIrql() == PASSIVE_LEVEL && !switchDrivePower(true)) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 6, "AhciPort: port %u drive power not restored", port->number());
        }
        return;
    }
    if (!zpoddWorkPresent || !zpoddWork.queue(&AhciPortRequestLayer::zpoddPowerWorker, this, nullptr)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "AhciPort: port %u no work item to restore drive power",
                  port->number());
    }
}

void AhciPortRequestLayer::disablePort(bool offline) {
    port->setLinkChangesIgnored(true);
    const ULONG cmd = port->read(ahcireg::PxCMD);
    if ((cmd & kPxCmdSt) != 0) {
        port->failAllRequests(SRB_STATUS_NOT_POWERED);
        port->writePxCmd(cmd & ~kPxCmdSt);
    }
    if (offline) {
        port->write(ahcireg::PxSCTL, (port->read(ahcireg::PxSCTL) & ~kPxSctlDetMask) | kPxSctlDetOffline);
    }
}

void AhciPortRequestLayer::enablePort(bool rediscover) {
    port->setLinkChangesIgnored(false);
    if (rediscover && port->steps() != nullptr) port->steps()->startEnumeration(false, true);
}

void AhciPortRequestLayer::abortAndRediscover(UCHAR srbStatus) {
    port->failAllRequests(srbStatus);
    if (port->steps() != nullptr) port->steps()->startEnumeration(false, true);
}

// ---------------------------------------------------------------- held requests

void AhciPortRequestLayer::heldRequestRoutine(KDPC*, PVOID context, PVOID, PVOID srb) {
    AhciHwStorStartIo(context, static_cast<SCSI_REQUEST_BLOCK*>(srb));
}

void AhciPortRequestLayer::restartHeldRequest(SCSI_REQUEST_BLOCK* srb) {
    void* child = host->childExtension();
    if (child == nullptr || host->dumpInstance()) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        host->completeRequest(srb);
        return;
    }
    if (!heldCallPrepared) {
        heldCall.prepare(&AhciPortRequestLayer::heldRequestRoutine, child, this, srb);
        getOsServices()->initializeDpc(&heldCall);
        heldCallPrepared = true;
    }
    heldCall.argument2 = srb;
    if (!getOsServices()->queueDpc(&heldCall)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4, "AhciPort: port %u held request already on its way",
                  port->number());
    }
}

void AhciPortRequestLayer::reportUnitBusy() {
    void* child = host->childExtension();
    if (child == nullptr || host->dumpInstance()) return;
    if (!ChildPortDeviceBusy(child, port->number(), 0, kBusyRequests)) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 5, "AhciPort: port %u busy not reported", port->number());
    }
}

ULONG AhciPortRequestLayer::reportUnitAttributes(ULONG attributes) {
    // The crash-dump instance has no class layer above it to take them.
    void* child = host->childExtension();
    if (child == nullptr || host->dumpInstance()) return STOR_STATUS_NOT_IMPLEMENTED;
    return ChildPortSetUnitAttributes(child, port->number(), 0, attributes);
}

// ---------------------------------------------------------------- device attention

namespace {
// The platform's list of powered-off drives handed to the ACPI notification.
void listenersOf(PlatformContext* context, Wcdl::AcpiNotifyListener** out) {
    for (ULONG i = 0; i < Wcdl::kAcpiListeners; ++i) {
        out[i] = static_cast<Wcdl::AcpiNotifyListener*>(context->deviceAttentionInterfaces[i]);
    }
}
}  // namespace

bool AhciPortRequestLayer::registerAttention() {
    PlatformContext* context = host->platformContext();
    if (context == nullptr || host->dumpInstance()) return false;
    if (__atomic_load_n(&driveAttentionRegistered, __ATOMIC_ACQUIRE) != 0) return true;
    Wcdl::AcpiNotifyListener* list[Wcdl::kAcpiListeners];
    listenersOf(context, list);
    if (!context->acpi.registerNotifications(list, Wcdl::kAcpiListeners)) return false;
    __atomic_store_n(&driveAttentionRegistered, 1u, __ATOMIC_RELEASE);
    return true;
}

bool AhciPortRequestLayer::setAttentionListener(Wcdl::AcpiNotifyListener* listener, bool add) {
    PlatformContext* context = host->platformContext();
    if (context == nullptr || listener == nullptr) return false;
    bool done = false;
    for (ULONG i = 0; i < Wcdl::kAcpiListeners && !done; ++i) {
        void*& place = context->deviceAttentionInterfaces[i];
        if (add && place == nullptr) {
            place = static_cast<void*>(listener);
            done = true;
        } else if (!add && place == static_cast<void*>(listener)) {
            place = nullptr;
            done = true;
        }
    }
    if (!done) return false;
    // The notification reads the list as it stands now.
    if (__atomic_load_n(&driveAttentionRegistered, __ATOMIC_ACQUIRE) != 0) {
        Wcdl::AcpiNotifyListener* list[Wcdl::kAcpiListeners];
        listenersOf(context, list);
        context->acpi.registerNotifications(list, Wcdl::kAcpiListeners);
    }
    return true;
}
