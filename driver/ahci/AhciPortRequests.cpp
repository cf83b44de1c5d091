/*
 * Stands between a port's engine and the object that models its drive. It builds that object in
 * its own storage, lets port mode and power state decide whether a request is answered, refused or
 * handed to the device, and takes the port between D0 and D3. A SCSI request passes buildIo, then
 * startIo, and goes to the port's queue if startExecuteScsi leaves it SRB_STATUS_PENDING. A
 * power-down is a chain of steps that may wait on a timer or on the drive, and a power-up that
 * arrives meanwhile is remembered and carried out at its end. The end of a discovery run comes
 * back through onModeChanged, which settles the power state, the link power settings and the
 * reports still owed. Timer callbacks and the power branch of unitControl take the start-I/O lock
 * before they touch this shared state.
 */
#include "ahci/AhciPortRequests.h"

#include <string.h>

#include "ahci/AhciController.h"
#include "ahci/AhciRegistry.h"
#include "nt/srbpnp.h"
#include "nt/unitcontrol.h"
#include "platform/Acpi.h"
#include "platform/PlatformContext.h"
#include "platform/QueuedSpinLock.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"
#include "transport/DeviceIdentity.h"

namespace {
constexpr GUID kTraceGuid = {0x2f8d41c9, 0x5e07, 0x4b1a, {0x9c, 0x63, 0xd0, 0x18, 0x7e, 0xa4, 0x25, 0xb9}};

constexpr UCHAR kSynchronizeCache10 = 0x35;
constexpr UCHAR kSynchronizeCache16 = 0x91;
constexpr UCHAR kStartStopUnit = 0x1B;
constexpr ULONG kBusTypeSata = 11;
constexpr ULONG kPxCmdSt = 1u << 0;
// BSY (0x80) and DRQ (0x08) of the task file status. Either one set at power-up means the drive is
// still in the middle of a command, and powerUpPort then asks for a COMRESET.
constexpr ULONG kPxTfdBusyDrq = 0x88;
constexpr ULONG kPxSctlDetMask = 0xF;
// DET value 4 keeps the phy offline. powerUpPort has to clear it before a discovery can see a
// link.
constexpr ULONG kPxSctlDetOffline = 4;
// The highest level reconfigureApm passes on: a setting of 255 is traced and leaves the drive as
// it is.
constexpr LONG kMaxApmLevel = 254;

// The result may be null, so callers test it before they use the flags or the write generation.
AhciSrbExtension* extensionOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<AhciSrbExtension*>(srb->SrbExtension); }

bool isSynchronizeCache(UCHAR op) { return op == kSynchronizeCache10 || op == kSynchronizeCache16; }

// Commands that leave the drive's write cache as it was.
bool leavesCacheClean(UCHAR op) {
    // An opcode missing from this list counts as a write. That costs at most one unneeded flush,
    // while a writing opcode added here by mistake would let a needed flush be skipped.
    switch (op) {
        case 0x00: case 0x08: case 0x12: case 0x1A: case 0x25: case 0x28:
        case 0x5A: case 0x88: case 0x9E: case 0xA0: case 0xA8:
            return true;
        default:
            return false;
    }
}

// Reads, writes and verifies, which a paused port turns away as BUSY while it still lets other
// commands through to the device.
bool isMediaAccess(UCHAR op) {
    switch (op) {
        case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x2E: case 0x2F: case 0x88:
        case 0x8A: case 0x8E: case 0x8F: case 0xA8: case 0xAA: case 0xAE: case 0xAF:
            return true;
        default:
            return false;
    }
}
}  // namespace

const char* ahciPortPowerStateName(AhciPortPowerState state) {
    switch (state) {
        case AhciPortPowerState::D0: return "D0";
        case AhciPortPowerState::D3: return "D3";
        case AhciPortPowerState::D0Transition: return "D0Transition";
        case AhciPortPowerState::D3Transition: return "D3Transition";
        case AhciPortPowerState::Unknown: return "Unknown";
    }
    // Reached for a value outside the enumerators, so that a trace line still gets a printable
    // string.
    return "Unknown";
}

// ---------------------------------------------------------------- the controller as host

const AhciRegistrySettings& AhciControllerPortHost::settings() const { return controller->registrySettings(); }
ULONG AhciControllerPortHost::capabilities() const { return controller->capabilities(); }
QueuedSpinLock* AhciControllerPortHost::startIoLock() { return controller->startIoSpinLock(); }
// The flag is read from port 0's binding and stands for the whole controller.
bool AhciControllerPortHost::dumpInstance() const { return controller->portBinding(0).dumpInstance; }
bool AhciControllerPortHost::connectedStandby() const { return controller->connectedStandby(); }
// Without a platform the level is 0, which sends callers down the branches for the older, shorter
// structures (levels below 3 and below 5).
LONG AhciControllerPortHost::osLevel() const {
    return controller->platform() != nullptr ? controller->platform()->osLevel : 0;
}
void AhciControllerPortHost::portPowerTransitionDone(UCHAR port, bool fromStartIo) {
    controller->portPowerTransitionDone(port, fromStartIo);
}
// Buffer and list are handed out as a pair or not at all: when null is returned, *list is null
// too. returnBuffer takes both back.
void* AhciControllerPortHost::takeBuffer(STOR_SCATTER_GATHER_LIST** list) {
    *list = nullptr;
    BlockPool* buffers = controller->dataBufferPool();
    BlockPool* lists = controller->scatterGatherPool();
    if (buffers == nullptr || lists == nullptr) return nullptr;
    void* buffer = buffers->alloc();
    if (buffer == nullptr) return nullptr;
    *list = lists->allocSgList(buffer, AhciController::kBufferBlockBytes);
    // A buffer without its list is of no use to the caller, so it goes back to the pool here and
    // is not leaked.
    if (*list == nullptr) {
        buffers->free(buffer);
        return nullptr;
    }
    return buffer;
}

// Either argument may be null, and the pools are looked up again because the controller may have
// none.
void AhciControllerPortHost::returnBuffer(void* buffer, STOR_SCATTER_GATHER_LIST* list) {
    if (list != nullptr && controller->scatterGatherPool() != nullptr) controller->scatterGatherPool()->free(list);
    if (buffer != nullptr && controller->dataBufferPool() != nullptr) controller->dataBufferPool()->free(buffer);
}

// Describes memory the caller already owns. The list goes back through releaseList, which leaves
// the buffer alone.
STOR_SCATTER_GATHER_LIST* AhciControllerPortHost::describeBuffer(void* buffer, ULONG length) {
    BlockPool* lists = controller->scatterGatherPool();
    return lists != nullptr ? lists->allocSgList(buffer, length) : nullptr;
}

void AhciControllerPortHost::releaseList(STOR_SCATTER_GATHER_LIST* list) {
    if (list != nullptr && controller->scatterGatherPool() != nullptr) controller->scatterGatherPool()->free(list);
}

// Path and LUN stay 0 from the initialisation, so the port number as target is enough to name the
// unit. The 4 in AddressLength is the size of the BTL8 address body.
ULONG AhciControllerPortHost::idleUnitComponent(UCHAR target) {
    STOR_ADDRESS_BTL8 address{};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    address.AddressLength = 4;
    address.Target = target;
    return ChildPortPoFxIdleComponent(controller, reinterpret_cast<STOR_ADDRESS*>(&address));
}

STOR_SCATTER_GATHER_LIST* AhciControllerPortHost::scatterGatherList(SCSI_REQUEST_BLOCK* srb) {
    return ChildPortGetScatterGatherList(controller, srb);
}
Wcdl::ACPI* AhciControllerPortHost::acpi() {
    return controller->platform() != nullptr ? &controller->platform()->acpi : nullptr;
}
void AhciControllerPortHost::completeRequest(SCSI_REQUEST_BLOCK* srb) {
    ChildPortNotification(RequestComplete, controller, srb);
}
// Path and LUN are passed as 0, in line with buildIo, which refuses any other LUN on a port.
bool AhciControllerPortHost::setQueueDepth(UCHAR target, ULONG depth) {
    return ChildPortSetDeviceQueueDepth(controller, 0, target, 0, depth) != 0;
}
bool AhciControllerPortHost::onAcPower() const { return controller->acPower() != 0; }
ULONG AhciControllerPortHost::registerUnitPoFx(STOR_ADDRESS* address, STOR_POFX_DEVICE* description) {
    return ChildPortInitializePoFxPower(controller, address, description, nullptr);
}
ULONG AhciControllerPortHost::unitIdleTimeMs() const {
    return controller->platform() != nullptr ? controller->platform()->poFx.unitIdleTimeMs : 0;
}
// Without a platform there is no setting to read and the answer is "off", so
// initializeScsiUnitPoFxPowerInfo does not ask for adaptive idle.
bool AhciControllerPortHost::adaptiveIdleOff() const {
    return controller->platform() == nullptr || controller->platform()->poFx.adaptiveOff != 0;
}
PoolOwner* AhciControllerPortHost::poolOwner() {
    return controller->platform() != nullptr ? &controller->platform()->poolOwner : nullptr;
}
// Null for the dump instance or without a platform. The constructor then prepares no work items,
// and the ACPI queries that depend on them are refused when somebody asks for them.
void* AhciControllerPortHost::workItemExtension() {
    if (controller->platform() == nullptr || dumpInstance()) return nullptr;
    return controller->platform()->firstUserExtension();
}
PlatformTimerList* AhciControllerPortHost::timerList() {
    return controller->platform() != nullptr ? &controller->platform()->timers : nullptr;
}
void AhciControllerPortHost::notePagingFilePort(UCHAR port, bool everyPort) {
    controller->notePagingFilePort(port, everyPort);
}

// ---------------------------------------------------------------- construction

AhciPortRequestLayer::AhciPortRequestLayer(AhciPortHost* portHost, AhciPort* ownPort)
    : host(portHost),
      port(ownPort),
      linkPowerState(ownPort, portHost->timerList()),
      hybridHintState(portHost->dumpInstance() ? nullptr : portHost->timerList()),
      powerDownTimer(this, portHost->timerList()),
      engineStopTimer(this, portHost->timerList()),
      hybridIdleTimer(this, portHost->dumpInstance() ? nullptr : portHost->timerList()),
      internalCommandTimer(this, portHost->dumpInstance() ? nullptr : portHost->timerList()),
      kindChangeTimer(this, portHost->timerList()),
      taskFiles(portHost->poolOwner()) {
    // From here on the port reaches this layer. Above, the dump instance was given no timer list
    // for the hybrid and internal-command timers, and the code that uses those two tests the list
    // for null before it chooses to wait by timer.
    port->bindRequests(this);
    // The dump instance passes no lock here, nor to the hint state below.
    linkPowerState.bind(&host->settings(), host->dumpInstance() ? nullptr : host->startIoLock(), host->dumpInstance());
    hybridHintState.bind(host->dumpInstance() ? nullptr : host->startIoLock(), host->settings().aoacTimeout);
    void* extension = host->workItemExtension();
    // The result of init is kept because later queueing and freeing depend on it: a work item that
    // was not set up must be neither queued nor freed.
    if (extension != nullptr && host->poolOwner() != nullptr) taskFileWorkPresent = taskFileWork.init(extension, 0);
    if (extension != nullptr && host->poolOwner() != nullptr) zpoddWorkPresent = zpoddWork.init(extension, 0);
}

// Shuts down in order of dependence: timers first so that no callback starts new steps, then the
// task file query, then its results, the device, and last the link from the port.
AhciPortRequestLayer::~AhciPortRequestLayer() {
    // Set before anything else. restoreDrivePowerLater then switches the drive on directly instead
    // of queueing work, and the engine-stop and kind-change callbacks return without acting.
    closing = true;
    powerDownTimer.cancel();
    engineStopTimer.cancel();
    hybridIdleTimer.cancel();
    internalCommandTimer.cancel();
    kindChangeTimer.cancel();
    hybridHintState.cancel();
    linkPowerState.reset();
    if (taskFileWorkPresent) {
        // A query still running reads this layer: it finishes first.
        while (InterlockedCompareExchange(&taskFileWorkBusy, 0, 0) != 0 && KeGetCurrentIrql() < DISPATCH_LEVEL) {
            LARGE_INTEGER interval;
            // A negative interval is relative and counts 100 ns units, so 10000 of them make a
            // wait of 1 ms. The loop condition checks the IRQL because a thread cannot sleep at
            // DISPATCH_LEVEL.
            interval.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE_B, &interval);
        }
        taskFileWork.free();
        taskFileWorkPresent = false;
    }
    taskFiles.release();
    destroyDevice();
    if (zpoddWorkPresent) zpoddWork.free();
    // The link is taken back only if it still leads here, so a layer bound in the meantime keeps
    // its own.
    if (port->requests() == this) port->bindRequests(nullptr);
}

// Ends the device object in place. It was built with placement new in this layer's storage, so its
// destructor is called by hand and no memory is freed. The flags that record which class the
// storage holds are cleared with it, which is what lets the next object be built there. Calling it
// with no device does nothing.
void AhciPortRequestLayer::destroyDevice() {
    if (current == nullptr) return;
    if (port->attachedDevice() == current) port->setAttachedDevice(nullptr);
    current->~EndDevice();
    current = nullptr;
    linkPowerState.setDevice(nullptr);
    currentIsPuis = false;
    currentIsHybrid = false;
    hybridHintState.setDevice(nullptr);
    currentIsZpodd = false;
}

// Replaces whatever device was there. An unknown signature leaves no device, and the port and the
// link power state are then told null, which is also the return value.
EndDevice* AhciPortRequestLayer::createDevice(ULONG signature) {
    destroyDevice();
    if (signature == kAtaSignature) {
        // A disk starts as a plain AtaDevice because the signature says nothing about standby or
        // hybrid features. updateDeviceKind exchanges the object once IDENTIFY data is there.
        current = new (&storage.ata) AtaDevice(this, this, signature);
    } else if (signature == kAtapiSignature) {
        current = createPacketDevice(signature, false);
    } else {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciPort::createDevice: signature 0x%08x on port %u",
                  signature, port->number());
    }
    port->setAttachedDevice(current);
    linkPowerState.setDevice(current);
    return current;
}

// Stores new IDENTIFY data and, if the kind it yields does not fit the class of the current
// object, builds the right class in its place. The data must not lie inside the current device,
// since that object may be destroyed before the data is used a second time. False means no device,
// too little data or data the device refused; true does not say whether the object changed.
bool AhciPortRequestLayer::updateDeviceKind(const UCHAR* identify, ULONG length) {
    if (current == nullptr || identify == nullptr || length < kIdentifyDataBytes) return false;
    if (!current->setIdentifyData(identify, length)) return false;
    // Read after the new data went in and before any object is destroyed: it is the kind that
    // decides which class is wanted.
    const EndDeviceKind previous = current->deviceKind();
    if (current->deviceSignature() == kAtapiSignature) {
        // A drive in a zero-power bay and one that is not are different objects.
        const bool zeroPower = previous == EndDeviceKind::ZeroPowerOptical;
        // Compares the kind with the class really built. A drive found by signature has
        // currentIsZpodd false, so when its kind becomes ZeroPowerOptical the two differ and it is
        // rebuilt as a ZpoddDevice; on the next call they agree and nothing happens.
        if (zeroPower != currentIsZpodd) {
            const ULONG signature = current->deviceSignature();
            destroyDevice();
            current = createPacketDevice(signature, zeroPower);
            port->setAttachedDevice(current);
            linkPowerState.setDevice(current);
            // The replacement starts without the data its predecessor was given, so it is stored
            // once more.
            current->setIdentifyData(identify, length);
        }
        return true;
    }
    const bool wantPuis = previous == EndDeviceKind::PuisDisk;
    const bool wantHybrid = previous == EndDeviceKind::HybridDisk;
    if ((wantPuis != currentIsPuis || wantHybrid != currentIsHybrid) && current->deviceSignature() == kAtaSignature) {
        const ULONG signature = current->deviceSignature();
        destroyDevice();
        if (wantPuis) current = new (&storage.puis) PuisAtaDevice(this, this, signature);
        else if (wantHybrid) current = new (&storage.hybrid) HybridAtaDevice(this, this, this, signature);
        else current = new (&storage.ata) AtaDevice(this, this, signature);
        // destroyDevice cleared both flags, so they are set again to match the class just built.
        // Otherwise the next call would see a mismatch and rebuild the object again.
        currentIsPuis = wantPuis;
        currentIsHybrid = wantHybrid;
        hybridHintState.setDevice(hybridDevice());
        port->setAttachedDevice(current);
        linkPowerState.setDevice(current);
        current->setIdentifyData(identify, length);
    }
    return true;
}

// The overloads that take a port are the engine's way in. A call for a port other than this
// layer's own is turned away without effect.
EndDevice* AhciPortRequestLayer::createDevice(AhciPort* owner, ULONG signature) {
    if (owner != port) return nullptr;
    return createDevice(signature);
}

// The object may be a different one afterwards, so the caller has to go on with the returned
// pointer and drop the one it passed in.
EndDevice* AhciPortRequestLayer::updateDeviceKind(AhciPort* owner, EndDevice* device) {
    if (owner != port || device == nullptr || device != current) return device;
    // The data lives in the device, and a device of another kind is built in
    // the same storage: it is read from a copy.
    UCHAR identify[kIdentifyDataBytes];
    memcpy(identify, device->identifyData(), sizeof identify);
    updateDeviceKind(identify, sizeof identify);
    return current;
}

void AhciPortRequestLayer::destroyDevice(AhciPort* owner, EndDevice* device) {
    if (owner == port && device != nullptr && device == current) destroyDevice();
}

void AhciPortRequestLayer::onModeChanged(AhciPort* owner, AhciPortMode previous, bool lockHeld) {
    if (owner == port) onModeChanged(previous, !lockHeld);
}

// Starts the ACPI task file query on a work item, for which the IDENTIFY data must already be in
// the device. The result is fetched later with taskFileAnswer. False means nothing was queued,
// also when an earlier query is still running.
bool AhciPortRequestLayer::queueTaskFileQuery(AhciPort* owner) {
    if (owner != port || current == nullptr || !taskFileWorkPresent || host->acpi() == nullptr) return false;
    // Claims the one work item by changing 0 to 1 in a single step: of two callers at once, the
    // second sees 1 and gets false.
    if (InterlockedCompareExchange(&taskFileWorkBusy, 1, 0) != 0) return false;
    // Cleared before the work is queued, or taskFileAnswer would hand out the previous query's
    // result as the new one.
    InterlockedExchange(&taskFilesSignalled, 0);
    // The worker runs later, when the device may have been replaced, so it gets its own copy of
    // the data.
    memcpy(taskFileIdentify, current->identifyData(), sizeof taskFileIdentify);
    if (!taskFileWork.queue(&AhciPortRequestLayer::taskFileWorker, this, nullptr)) {
        // The claim is given back, or no later query could start and the destructor would wait for
        // a worker that never runs.
        InterlockedExchange(&taskFileWorkBusy, 0);
        return false;
    }
    return true;
}

// Null means there is no answer yet, which a caller may poll for. The exchange of 0 for 0 changes
// nothing and serves as an interlocked read. The returned object belongs to this layer and is
// filled anew by the next query.
const AhciAcpiTaskFiles* AhciPortRequestLayer::taskFileAnswer(AhciPort* owner) {
    if (owner != port || InterlockedCompareExchange(&taskFilesSignalled, 0, 0) == 0) return nullptr;
    return &taskFiles;
}

void AhciPortRequestLayer::taskFileWorker(void* owner, void*) {
    auto* self = static_cast<AhciPortRequestLayer*>(owner);
    self->taskFiles.evaluate(self->host->acpi(), self->port->number(), self->taskFileIdentify);
    // The answer is published before the busy flag falls. Clearing the busy flag must stay the
    // last access to the layer, because the destructor frees everything as soon as it reads 0.
    InterlockedExchange(&self->taskFilesSignalled, 1);
    InterlockedExchange(&self->taskFileWorkBusy, 0);
}

// ---------------------------------------------------------------- requests

void AhciPortRequestLayer::buildIo(SCSI_REQUEST_BLOCK* srb) {
    // A port carries one unit, LUN 0. A request that passes these checks keeps its status, which
    // is how startOwnRequest tells a refused request from one that goes on to startIo.
    if (srb->Lun != 0) {
        srb->SrbStatus = SRB_STATUS_INVALID_LUN;
        return;
    }
    // startExecuteScsi decides by the opcode in Cdb[0], which an empty CDB does not have.
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->CdbLength == 0) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    }
}

// The outcome is left in SrbStatus. A request that was queued or held is completed later; any
// other final status is the answer.
void AhciPortRequestLayer::startIo(SCSI_REQUEST_BLOCK* srb) {
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            startExecuteScsi(srb);
            return;
        case SRB_FUNCTION_SHUTDOWN:
            // The dump instance powers the port down right here. In normal operation the port's
            // power follows unit control and the adapter's power calls instead.
            if (host->dumpInstance()) powerDownPort(StorPowerActionShutdown, true, false);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return;
        case SRB_FUNCTION_FLUSH:
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return;
        case SRB_FUNCTION_RESET_BUS:
        case SRB_FUNCTION_RESET_DEVICE:
        case SRB_FUNCTION_RESET_LOGICAL_UNIT:
            // An accepted reset keeps its status and stays held in heldResetRequest until the
            // discovery run it starts has ended.
            if (port->mode() == AhciPortMode::Ready) requestReset(srb);
            else srb->SrbStatus = SRB_STATUS_BUSY;
            return;
        case SRB_FUNCTION_PNP:
            if (reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb)->PnPAction == StorQueryCapabilities) {
                queryCapabilities(srb);
            } else {
                srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            }
            return;
        default:
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return;
    }
}

void AhciPortRequestLayer::queryCapabilities(SCSI_REQUEST_BLOCK* srb) {
    auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
    const bool extended = host->osLevel() >= 3;
    // The shorter form is 8 bytes long, and reportCapabilities then writes nothing but Flags. From
    // OS level 3 on the extended structure must fit, because Address is written too.
    const ULONG minimum = extended ? sizeof(STOR_DEVICE_CAPABILITIES_EX) : 8;
    if (pnp->DataBuffer == nullptr || pnp->DataTransferLength < minimum) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    reportCapabilities(static_cast<STOR_DEVICE_CAPABILITIES_EX*>(pnp->DataBuffer), pnp->DataTransferLength, 0);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
}

// Works on the flags already in the caller's buffer: some are cleared, some forced, the others
// kept. clearMask names further flags the caller wants gone. False means the buffer is missing or
// too short, and nothing was written.
bool AhciPortRequestLayer::reportCapabilities(STOR_DEVICE_CAPABILITIES_EX* caps, ULONG bytes, ULONG clearMask) {
    constexpr ULONG kD1 = 1u << 0, kD2 = 1u << 1, kLock = 1u << 2, kEject = 1u << 3, kRemovable = 1u << 4,
                    kDock = 1u << 5, kUniqueId = 1u << 6, kSilentInstall = 1u << 7, kSurpriseRemovalOk = 1u << 9,
                    kAfterSurpriseRemoval = 1u << 10;
    const bool extended = host->osLevel() >= 3;
    if (caps == nullptr || bytes < (extended ? sizeof(STOR_DEVICE_CAPABILITIES_EX) : 8)) return false;
    ULONG flags = caps->Flags & ~(kD1 | kD2 | kLock | kDock | kUniqueId | clearMask);
    flags |= kSilentInstall;
    const UCHAR p = port->number();
    if (extended) {
        flags &= ~kAfterSurpriseRemoval;
        // The port number goes in the high word and 0xFFFF, for no port multiplier, in the low
        // one: port 3 gives 0x0003FFFF. switchDrivePower builds its address in the same form.
        caps->Address = static_cast<ULONG>(p) << 16 | 0xFFFF;
    }
    const ULONG cap = host->capabilities();
    const ULONG cmd = port->read(ahcireg::PxCMD);
    // Both the controller (CAP.SMPS) and this port (PxCMD.MPSP) have to report the mechanical
    // presence switch.
    const bool presenceSwitch = (cap & ahcireg::kCapSmps) != 0 && (cmd & ahcireg::kCmdMpsp) != 0;
    const bool comeAndGo = disksComeAndGo();
    if (comeAndGo || presenceSwitch) flags |= kRemovable;
    else flags &= ~kRemovable;
    Wcdl::ACPI* acpi = host->acpi();
    // Eject is offered only where the port's ACPI object has an _EJ0 method. The index is checked
    // first because the ACPI array may cover fewer ports.
    if (acpi != nullptr && p < Wcdl::kAcpiPorts && Wcdl::ACPI::childHasMethod(&acpi->ports[p], Wcdl::kMethodEj0)) {
        flags |= kEject;
    } else {
        flags &= ~kEject;
    }
    flags |= kSurpriseRemovalOk;
    if (comeAndGo) flags &= ~kSurpriseRemovalOk;
    // The setting has the last word: 0 clears the flag, 1 sets it, and another value, such as the
    // -1 used beyond the array, keeps what was derived. A hot-plug port with setting 1 has the
    // flag set, cleared and set again.
    const LONG setting = p < kAhciMaxPorts ? host->settings().surpriseRemovalOk[p] : -1;
    if (setting == 0) flags &= ~kSurpriseRemovalOk;
    else if (setting == 1) flags |= kSurpriseRemovalOk;
    caps->Flags = flags;
    return true;
}

// Works in two stages. The port's mode and power state first choose a status or hand the request
// to the device; then the opcode updates the record of START STOP UNIT and of writes. What is
// still PENDING after both goes to the port's queue. The second stage also sees refused requests,
// which can mark the cache dirty without need but never clean.
void AhciPortRequestLayer::startExecuteScsi(SCSI_REQUEST_BLOCK* srb) {
    const AhciPortMode mode = port->mode();
    const UCHAR op = srb->Cdb[0];
    if (mode == AhciPortMode::NoDeviceFound || (mode == AhciPortMode::Ready && current == nullptr)) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        return;
    }
    if (mode == AhciPortMode::Ready && (powerDownWaitsForDevice || engineStopWait != EngineStopWait::None)) {
        // The disk is being put to standby: host requests wait for D0, and are
        // asked again when a power-up already waits for the standby's end.
        srb->SrbStatus = powerUpAfterPowerDown ? SRB_STATUS_BUSY : SRB_STATUS_NOT_POWERED;
    } else if (mode == AhciPortMode::Ready) {
        // The device translates the command and sets the status: PENDING means there is something
        // for the port to send.
        current->startRequest(srb);
    } else if (mode == AhciPortMode::NotReady && port->deferredStart()) {
        // The drive's start was put off until somebody needs it. A cache flush is no reason to
        // start it and succeeds at once; any other command clears the flag, starts discovery and
        // is told to come back.
        if (isSynchronizeCache(op)) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        } else {
            port->setDeferredStart(false);
            if (port->steps() != nullptr) port->steps()->startEnumeration(false, true);
            srb->SrbStatus = SRB_STATUS_BUSY;
        }
    } else if (mode != AhciPortMode::Uninitialized &&
               (powerState == AhciPortPowerState::D3 || powerState == AhciPortPowerState::D3Transition)) {
        // BUSY asks the class driver to try again, which fits when power will return by itself or
        // the drive is a zero-power optical one. Otherwise the request fails as not powered.
        srb->SrbStatus = powerUpAfterPowerDown ||
                                 (current != nullptr && current->deviceKind() == EndDeviceKind::ZeroPowerOptical)
                             ? SRB_STATUS_BUSY
                             : SRB_STATUS_NOT_POWERED;
    } else if (mode == AhciPortMode::Paused && current != nullptr && !isMediaAccess(op)) {
        // A runtime power-down also leaves the port Paused, but with powerState D3, and is caught
        // by the branch above. This one serves a pause with the drive still powered.
        current->startRequest(srb);
    } else {
        srb->SrbStatus = SRB_STATUS_BUSY;
    }

    if (op == kStartStopUnit) {
        // Bit 0 of byte 4 is START. Unit control reads it at the next D3: if the last command
        // started the unit, the port is not taken down.
        lastStartBit = srb->Cdb[4] & 1;
        ++writeGeneration;
    } else if (isSynchronizeCache(op)) {
        // With nothing to flush the command ends here and replaces the status chosen above. The
        // translation flag is taken off as well, since the command will not reach the drive.
        if (!writeCacheDirty()) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            AhciSrbExtension* ext = extensionOf(srb);
            if (ext != nullptr) ext->flags &= ~AhciSrbTranslationActive;
        } else if (AhciSrbExtension* ext = extensionOf(srb)) {
            // The flush vouches for writes counted so far; flushCompleted compares this number
            // with the count at its end.
            ext->writeGeneration = writeGeneration;
        }
    } else if (!leavesCacheClean(op)) {
        ++writeGeneration;
    }
    // Comes last because the flush shortcut above can still turn a PENDING request into a finished
    // one, which must not be queued.
    if (srb->SrbStatus == SRB_STATUS_PENDING) port->queueRequest(srb);
}

// Tells whether a write may still be on its way to the drive. The layer's internal requests and
// flushes are left out, as neither makes the cache dirty.
bool AhciPortRequestLayer::writeInFlight() const {
    // Requests still waiting for a slot are not looked into: a flush that
    // finishes with any of them waiting leaves the cache marked.
    if (port->ringCount() != 0) return true;
    for (UCHAR slot = 0; slot < AhciPort::kSlotCount; ++slot) {
        const SCSI_REQUEST_BLOCK* srb = port->slotRequest(slot);
        if (srb == nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI) continue;
        const auto* ext = static_cast<const AhciSrbExtension*>(srb->SrbExtension);
        if (ext != nullptr && (ext->flags & AhciSrbInternal) != 0) continue;
        if (!leavesCacheClean(srb->Cdb[0]) && !isSynchronizeCache(srb->Cdb[0])) return true;
    }
    return false;
}

// Marks the cache clean only if no write started or remained open during the flush. If the flush
// recorded generation 5 and a write has since made it 6, the cache stays dirty. It also stays
// dirty at 5 and 5 when the write counted as 5 is still in a slot, because the flush may have
// passed it by.
void AhciPortRequestLayer::flushCompleted(SCSI_REQUEST_BLOCK* srb) {
    AhciSrbExtension* ext = extensionOf(srb);
    if (ext == nullptr) return;
    if (ext->writeGeneration == writeGeneration && !writeInFlight()) {
        cleanGeneration = ext->writeGeneration;
    } else {
        traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 2,
                  "AhciPort: flush of generation %u done on port %u, writes up to %u started", ext->writeGeneration,
                  port->number(), writeGeneration);
    }
}

// Answers a reset with a new discovery run. One request can be held at a time, and onModeChanged
// completes it with success when the run ends.
void AhciPortRequestLayer::requestReset(SCSI_REQUEST_BLOCK* srb) {
    const AhciPortMode mode = port->mode();
    const bool allowed = mode == AhciPortMode::Uninitialized || mode == AhciPortMode::Ready ||
                         mode == AhciPortMode::NoDeviceFound || mode == AhciPortMode::Failed;
    if (!allowed || heldResetRequest != nullptr) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        return;
    }
    // Held before the run starts, so that the run's end finds it however soon it comes. If the run
    // is refused, the request is released and failed here.
    heldResetRequest = srb;
    if (port->steps() == nullptr || !port->steps()->startEnumeration(false, true)) {
        heldResetRequest = nullptr;
        srb->SrbStatus = SRB_STATUS_ERROR;
    }
}

// Sends a request straight to the port, past the checks of startExecuteScsi, so the holds on host
// requests during a standby sequence do not stop it. False means its status was already settled
// within the call.
bool AhciPortRequestLayer::issueRequest(SCSI_REQUEST_BLOCK* srb) {
    srb->SrbStatus = SRB_STATUS_PENDING;
    port->queueRequest(srb);
    return srb->SrbStatus == SRB_STATUS_PENDING;
}

// A power state of Unknown passes here, as it does in the first discovery after start. readyInD0
// is stricter and wants D0 itself.
bool AhciPortRequestLayer::readyForDeviceCommands() const {
    return port->mode() == AhciPortMode::Ready && powerState != AhciPortPowerState::D0Transition &&
           powerState != AhciPortPowerState::D3Transition;
}

bool AhciPortRequestLayer::allowsDeviceSleep() const {
    const UCHAR p = port->number();
    return p < kAhciMaxPorts && host->settings().devSlp[p] != 0;
}

// Wipes the 20 bytes of the device-to-host register FIS, so that an old one cannot later be taken
// for the answer to a new command.
void AhciPortRequestLayer::clearLastRegisterFis() {
    UCHAR* fis = port->memory().receivedFis;
    if (fis != nullptr) memset(fis + kReceivedFisD2hOffset, 0, 20);
}

bool AhciPortRequestLayer::setUnitQueueDepth(ULONG depth) {
    return host->setQueueDepth(port->number(), depth);
}

void AhciPortRequestLayer::restartDiscovery() {
    // The run's start masks the port's interrupts and enters Enumerating itself; entering it
    // here first would make the run refuse to start, and the spun-up disk would keep the
    // incomplete IDENTIFY data it was found with.
    if (port->steps() != nullptr && port->steps()->startEnumeration(false, false)) return;
    // No run could be started. With interrupts masked and the mode at Enumerating, host commands
    // are held off and do not reach the device.
    port->write(ahcireg::PxIE, 0);
    port->setMode(AhciPortMode::Enumerating);
}

// ---------------------------------------------------------------- runtime power of the unit

namespace {
constexpr GUID kUnitComponentId = {0x585D326B, 0x0B3A, 0x4088, {0x89, 0x39, 0x88, 0xB0, 0x0F, 0x69, 0x58, 0xBE}};
constexpr LONG kUnitPoFxV3OsLevel = 5;
constexpr ULONG kUnitFlagD3Allowed = 0x10;
constexpr ULONG kUnitFlagAdaptiveIdle = 0x20;
}  // namespace

// Describes the unit to the power framework as one component with one F-state. Header, component
// and idle state lie back to back in one buffer, at offsets that depend on the version: 24 + 40
// bytes before the idle state for version 3, 16 + 32 for version 1.
ULONG AhciPortRequestLayer::initializeScsiUnitPoFxPowerInfo(bool d3Allowed) {
    if (current == nullptr) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "AhciPort::initializeScsiUnitPoFxPowerInfo: no device on port %u",
                  port->number());
        return ScsiUnitControlUnsuccessful;
    }
    const bool v3 = host->osLevel() >= kUnitPoFxV3OsLevel;
    // Sized for the larger version and zeroed, so fields that are not written below read as 0. The
    // alignment is needed because the bytes are used as structures.
    alignas(8) UCHAR description[24 + sizeof(STOR_POFX_COMPONENT_V2) + sizeof(STOR_POFX_COMPONENT_IDLE_STATE)]{};
    auto* device = reinterpret_cast<STOR_POFX_DEVICE*>(description);
    device->Version = v3 ? STOR_POFX_DEVICE_VERSION_V3 : STOR_POFX_DEVICE_VERSION_V1;
    device->Size = v3 ? 24 : 16;
    device->ComponentCount = 1;
    const bool rotating = current->isRotational() || current->deviceKind() == EndDeviceKind::HybridDisk;
    if (!d3Allowed) {
        // Without permission for D3 the framework must leave the unit's power alone in both
        // directions.
        device->Flags = STOR_POFX_DEVICE_FLAG_NO_D0 | STOR_POFX_DEVICE_FLAG_NO_D3;
    } else if (v3) {
        device->Flags = kUnitFlagD3Allowed;
        if (rotating && !host->adaptiveIdleOff()) device->Flags |= kUnitFlagAdaptiveIdle;
    }
    if (v3) {
        const ULONG idle = host->unitIdleTimeMs();
        // The idle time sits at byte 16, just past the end of the version 1 header, and is
        // therefore written for version 3 only.
        memcpy(description + 16, &idle, sizeof idle);
    }
    UCHAR* at = description + device->Size;
    STOR_POFX_COMPONENT_V2 component{};
    component.Version = v3 ? 2 : 1;
    component.Size = v3 ? 40 : 32;
    component.FStateCount = 1;
    component.Id = kUnitComponentId;
    // Only component.Size bytes are copied, so version 1 gets the first 32 bytes of the larger
    // structure and the idle state follows directly after them.
    memcpy(at, &component, component.Size);
    at += component.Size;
    STOR_POFX_COMPONENT_IDLE_STATE f0{};
    f0.Version = 1;
    f0.Size = sizeof f0;
    f0.NominalPower = 0xFFFFFFFF;
    memcpy(at, &f0, sizeof f0);
    STOR_ADDRESS_BTL8 address{};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    address.AddressLength = 4;
    address.Path = 0;
    address.Target = port->number();
    address.Lun = 0;
    const ULONG status = host->registerUnitPoFx(reinterpret_cast<STOR_ADDRESS*>(&address), device);
    unitPoFxRegisteredFlag = true;
    return status == 0 ? ScsiUnitControlSuccess : ScsiUnitControlUnsuccessful;
}

// ---------------------------------------------------------------- unit control

bool AhciPortRequestLayer::disksComeAndGo() {
    // A disk can come and go if the port is hot-pluggable (HPCP), or if it is external, for which
    // both the controller (CAP.SXS) and the port (PxCMD.ESP) must say so.
    const ULONG cmd = port->read(ahcireg::PxCMD);
    const bool hotPlug = (cmd & ahcireg::kCmdHpcp) != 0;
    const bool external = (host->capabilities() & ahcireg::kCapSxs) != 0 && (cmd & ahcireg::kCmdEsp) != 0;
    return hotPlug || external;
}

ULONG AhciPortRequestLayer::unitControl(ULONG controlType, void* parameters) {
    switch (controlType) {
        case ScsiQuerySupportedUnitControlTypes:
            return ScsiUnitControlUnsuccessful;
        case ScsiUnitUsage: {
            struct UsageRecord {
                STOR_ADDRESS* Address;
                LONG UsageType;
                BOOLEAN InUse;
            };
            constexpr LONG kPaging = 1, kHibernation = 2, kRegisteredData = 7;
            const auto* usage = static_cast<const UsageRecord*>(parameters);
            if (usage == nullptr) return ScsiUnitControlUnsuccessful;
            if (usage->UsageType == kRegisteredData) return ScsiUnitControlNotSupported;
            if (!host->dumpInstance() && (usage->UsageType == kPaging || usage->UsageType == kHibernation)) {
                host->notePagingFilePort(port->number(), disksComeAndGo());
            }
            return ScsiUnitControlSuccess;
        }
        case ScsiUnitPower: {
            if (host->dumpInstance() || parameters == nullptr) return ScsiUnitControlUnsuccessful;
            const auto* power = static_cast<const STOR_UNIT_CONTROL_POWER*>(parameters);
            // Held through the whole transition. It also raises the IRQL, so powerUpPort and
            // powerDownPort take their timer-driven paths and do not stall in place.
            QueuedSpinLockGuard guard(host->startIoLock());
            if (power->PowerState == StorPowerDeviceD0) {
                return powerUpPort(power->PowerAction, true) ? ScsiUnitControlSuccess : ScsiUnitControlUnsuccessful;
            }
            if (power->PowerState == StorPowerDeviceD3) {
                // The port goes down unless the last START STOP UNIT had START set. In that case a
                // hibernation only records D3, so that the next power-up runs a discovery and does
                // not stop at "already D0".
                if (lastStartBit != 1) {
                    return powerDownPort(power->PowerAction, true, true) ? ScsiUnitControlSuccess
                                                                         : ScsiUnitControlUnsuccessful;
                }
                // The class driver did not stop the unit: the drive stays powered.
                if (power->PowerAction == StorPowerActionHibernate) powerState = AhciPortPowerState::D3;
                return ScsiUnitControlSuccess;
            }
            return ScsiUnitControlUnsuccessful;
        }
        case ScsiUnitPoFxPowerInfo:
            if (host->dumpInstance()) return ScsiUnitControlSuccess;
            return initializeScsiUnitPoFxPowerInfo(storageD3Enabled());
        // The one component was registered with a single F-state, so there is no deeper state to
        // switch to.
        case ScsiUnitPoFxPowerRequired:
        case ScsiUnitPoFxPowerSetFState:
            return ScsiUnitControlSuccess;
        case ScsiUnitRichDescription: {
            if (parameters == nullptr || current == nullptr) return ScsiUnitControlUnsuccessful;
            auto* d = static_cast<STOR_RICH_DEVICE_DESCRIPTION*>(parameters);
            memset(d->VendorId, 0, sizeof d->VendorId);
            memcpy(d->VendorId, "ATA", 3);
            const UCHAR* id = current->identifyData();
            memset(d->ModelNumber, 0, sizeof d->ModelNumber);
            memset(d->FirmwareRevision, 0, sizeof d->FirmwareRevision);
            // IDENTIFY words are two bytes wide: the model name starts at word 27, byte 54, and
            // takes 40 bytes; the firmware revision starts at word 23, byte 46, and takes 8.
            transport::copyAtaString(d->ModelNumber, id + 2 * 27, 40);
            transport::copyAtaString(d->FirmwareRevision, id + 2 * 23, 8);
            return ScsiUnitControlSuccess;
        }
        case ScsiUnitQueryBusType: {
            if (parameters == nullptr) return ScsiUnitControlUnsuccessful;
            struct BusTypeRecord {
                STOR_ADDRESS* Address;
                ULONG BusType;
            };
            static_cast<BusTypeRecord*>(parameters)->BusType = kBusTypeSata;
            return ScsiUnitControlSuccess;
        }
        default:
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3, "AhciPort::unitControl: type %u on port %u not handled",
                      controlType, port->number());
            return ScsiUnitControlUnsuccessful;
    }
}

// A missing ACPI object or a missing value means D3 is not allowed. The value is copied out before
// the result is freed.
bool AhciPortRequestLayer::storageD3Enabled() {
    Wcdl::ACPI* acpi = host->acpi();
    if (acpi == nullptr) return false;
    Wcdl::StorageD3Result result;
    acpi->queryStorageD3Enable(&result, 0);
    ULONG value = 0;
    const bool found = result.find(0, &value);
    result.free();
    return found && value != 0;
}

// ---------------------------------------------------------------- port power

bool AhciPortRequestLayer::powerUp(LONG powerAction) { return powerUpPort(powerAction, false); }

// The false for alreadyAcknowledged means the end is reported through portPowerTransitionDone.
// Unit control passes true, because its return value is the answer.
void AhciPortRequestLayer::powerDown(LONG powerAction) { powerDownPort(powerAction, false, false); }

// Brings the port up by starting a discovery run. True means a run is under way or remembered, and
// onModeChanged will send the report if one is owed. False means nothing will follow, so a caller
// that owes a report has to send it itself, as completePowerDown does.
bool AhciPortRequestLayer::powerUpPort(LONG powerAction, bool alreadyAcknowledged) {
    if (powerState == AhciPortPowerState::D3Transition) {
        // The standby sequence or the engine stop is under way and cannot be
        // taken back halfway: the power-up waits for its end and is carried
        // out from there. Dropping it would leave the disk down for good while
        // the layers above believe it on.
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "AhciPort::powerUp: port %u going down, powers up after",
                  port->number());
        // The last action counts, but every request that waits for a report
        // gets one: a later D0 must not swallow an earlier one's.
        powerUpAfterPowerDown = true;
        powerUpAfterPowerDownAction = powerAction;
        // The count stops at 255, since a wrap to 0 would lose all the reports owed.
        if (!alreadyAcknowledged && powerUpAfterPowerDownReportsOwed < 0xFF) ++powerUpAfterPowerDownReportsOwed;
        return true;
    }
    if (powerState == AhciPortPowerState::D0 || powerState == AhciPortPowerState::D0Transition) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "AhciPort::powerUp: port %u already %s", port->number(),
                  ahciPortPowerStateName(powerState));
        if (current != nullptr) {
            // Both registers clear the bits written as 1, so writing back what was read removes
            // exactly the events seen. PxSERR goes first because some PxIS bits only mirror it and
            // would stay set.
            port->write(ahcireg::PxSERR, port->read(ahcireg::PxSERR));
            port->write(ahcireg::PxIS, port->read(ahcireg::PxIS));
        }
        return false;
    }
    powerState = AhciPortPowerState::D0Transition;
    port->setMode(AhciPortMode::NotReady);
    // A 0 here makes onModeChanged send the report for this power-up.
    powerTransitionAcknowledged = alreadyAcknowledged ? 1 : 0;
    const ULONG det = port->read(ahcireg::PxSCTL) & kPxSctlDetMask;
    // A reset of the link is needed when it was switched off under a known device, or when the
    // drive still shows BSY or DRQ and would not take a command.
    const bool comreset = (det == kPxSctlDetOffline && current != nullptr) ||
                          (port->read(ahcireg::PxTFD) & kPxTfdBusyDrq) != 0;
    if (det == kPxSctlDetOffline) port->write(ahcireg::PxSCTL, port->read(ahcireg::PxSCTL) & ~kPxSctlDetMask);
    // A run that busy-polls holds the processor for its whole length: raised
    // (unit control holds the start-I/O lock) it goes on its timer instead.
    const bool synchronousRun = powerAction == StorPowerActionNone && KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (port->steps() == nullptr || !port->steps()->startEnumeration(synchronousRun, comreset)) {
        // Nothing will report for the port: it stays down.
        powerState = AhciPortPowerState::Unknown;
        // No run will end for this request, so a later mode change must not report for it. The
        // false returned tells the caller.
        powerTransitionAcknowledged = 1;
        return false;
    }
    if (current != nullptr) {
        port->write(ahcireg::PxSERR, port->read(ahcireg::PxSERR));
        port->write(ahcireg::PxIS, port->read(ahcireg::PxIS));
    }
    return true;
}

// Takes the port to D3 in steps: stop the engine, fail what is outstanding, start the engine again
// for the drive's standby sequence, then stop it for good. Depending on IRQL and device the rest
// may run later from a timer or the port DPC, so true can mean "on its way". A caller that is not
// yet acknowledged gets its report in every case.
bool AhciPortRequestLayer::powerDownPort(LONG powerAction, bool alreadyAcknowledged, bool deviceArgument) {
    if (powerState == AhciPortPowerState::D3 || powerState == AhciPortPowerState::D3Transition) {
        // The last word counts: a power-up remembered meanwhile is taken back.
        dropPowerUpAfterPowerDown();
        if (!alreadyAcknowledged) host->portPowerTransitionDone(port->number(), true);
        return true;
    }
    if (powerState == AhciPortPowerState::D0Transition) {
        if (!alreadyAcknowledged) host->portPowerTransitionDone(port->number(), true);
        // A power-up under way is not broken off. The power-down is refused, yet still reported,
        // so that the adapter does not wait for this port.
        return false;
    }
    powerState = AhciPortPowerState::D3Transition;
    // Parked in members because the later steps run from callbacks that have no access to these
    // arguments.
    pendingPowerAction = powerAction;
    pendingPowerDownAcknowledged = alreadyAcknowledged;
    pendingDeviceArgument = deviceArgument;
    if (current != nullptr) {
        // The engine is stopped first: a request failed here must not have
        // the HBA still moving its data afterwards.
        const bool running = (port->read(ahcireg::PxCMD) & kPxCmdSt) != 0;
        // At raised IRQL the stop is only begun here, and onEngineStopPoll goes on from it.
        // Otherwise restartPort below waits in place and stops and restarts the engine in one
        // call.
        if (running && pacesEngineStop()) {
            port->stopForRestart();
            port->failAllRequests(SRB_STATUS_NOT_POWERED);
            // As long as the stalled stop would have waited: for ST and CR, then for CR.
            waitForEngineStop(EngineStopWait::BeforeStandby, 1000);
            return true;
        }
        if (running) port->restartPort();
        port->failAllRequests(SRB_STATUS_NOT_POWERED);
        // The standby commands finish through the port's interrupt, so it has to be on again
        // before they are sent.
        if (running) port->enableInterrupts();
        powerDownAfterRestart();
        return true;
    }
    finishPowerDown();
    return true;
}

// The drive's standby sequence is possible only while the port is Ready. In any other mode it is
// skipped and the port is stopped at once.
void AhciPortRequestLayer::powerDownAfterRestart() {
    if (current != nullptr && port->mode() == AhciPortMode::Ready) {
        // The standby sequence runs on the device's own requests and
        // finishes in the port DPC; the port goes down when it reports.
        powerDownWaitsForDevice = true;
        // Flag and timer are set before the device is called, because devicePowerDownDone ignores
        // a report that comes while the flag is off. The timer covers a drive that never reports.
        powerDownTimer.start(kDevicePowerDownLimitMs);
        current->doPowerDown(static_cast<ULONG>(pendingPowerAction), pendingDeviceArgument);
        return;
    }
    finishPowerDown();
}

// True where a wait for the engine must go by timer. Below DISPATCH_LEVEL, or in the dump
// instance, the callers wait in place instead.
bool AhciPortRequestLayer::pacesEngineStop() const {
    return !host->dumpInstance() && host->timerList() != nullptr && KeGetCurrentIrql() >= DISPATCH_LEVEL;
}

void AhciPortRequestLayer::waitForEngineStop(EngineStopWait what, ULONG limitMs) {
    engineStopWait = what;
    // The system time counts 100 ns units, so a limit of 1000 ms adds 10,000,000.
    engineStopDeadline = getOsServices()->queryTime(nullptr) + static_cast<LONG64>(limitMs) * 10000;
    engineStopTimer.start(kEngineStopPollMs);
}

// Looks at the engine again and goes on with the power-down once it has stopped or the deadline
// has passed. A stuck engine delays the sequence but does not end it.
void AhciPortRequestLayer::onEngineStopPoll() {
    QueuedSpinLockGuard guard(host->startIoLock());
    const EngineStopWait what = engineStopWait;
    if (what == EngineStopWait::None || closing) return;
    const ULONG cmd = port->read(ahcireg::PxCMD);
    // Before standby the wait is for CR alone; before D3 both ST and CR have to read 0.
    const ULONG bits = what == EngineStopWait::BeforeStandby ? ahcireg::kCmdCr : kPxCmdSt | ahcireg::kCmdCr;
    if ((cmd & bits) != 0 && getOsServices()->queryTime(nullptr) < engineStopDeadline) {
        engineStopTimer.start(kEngineStopPollMs);
        return;
    }
    // Cleared before going on, because powerDownAfterRestart can reach finishPowerDown, which may
    // set up the second wait. Clearing it afterwards would wipe that one out.
    engineStopWait = EngineStopWait::None;
    if (what == EngineStopWait::BeforeStandby) {
        // As the stalled restart does, the engine starts again even if CR never cleared.
        port->finishRestart();
        port->enableInterrupts();
        powerDownAfterRestart();
    } else {
        completePowerDown();
    }
}

// Device report and timeout race for the same flag. The first one clears it and the other finds
// nothing to do, so finishPowerDown runs once per power-down.
void AhciPortRequestLayer::devicePowerDownDone() {
    if (!powerDownWaitsForDevice) return;
    powerDownWaitsForDevice = false;
    powerDownTimer.cancel();
    finishPowerDown();
}

void AhciPortRequestLayer::onPowerDownTimeout() {
    QueuedSpinLockGuard guard(host->startIoLock());
    if (!powerDownWaitsForDevice) return;
    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 5, "AhciPort::powerDown: port %u standby sequence timed out",
              port->number());
    powerDownWaitsForDevice = false;
    // The device is told to give up its sequence, so that its own state does not stay in the
    // middle of a power-down that the port now finishes without it.
    if (current != nullptr && current->deviceSignature() == kAtaSignature) {
        static_cast<AtaDevice*>(current)->abandonPowerDown();
    }
    finishPowerDown();
}

// Masks interrupts, stops the engine and ends in completePowerDown, directly or from the timer.
// For a zero-power optical drive the engine stop is left out here.
void AhciPortRequestLayer::finishPowerDown() {
    port->write(ahcireg::PxIE, 0);
    port->setMode(AhciPortMode::Stopped);
    if (current == nullptr || current->deviceKind() != EndDeviceKind::ZeroPowerOptical) {
        const ULONG cmd = port->read(ahcireg::PxCMD);
        if ((cmd & kPxCmdSt) != 0) {
            port->failAllRequests(SRB_STATUS_NOT_POWERED);
            if (pacesEngineStop()) {
                // The write does not wait for the engine. onEngineStopPoll does that for up to 500
                // ms and then calls completePowerDown.
                port->writePxCmdNoWait(cmd & ~kPxCmdSt);
                waitForEngineStop(EngineStopWait::BeforeD3, 500);
                return;
            }
            port->writePxCmd(cmd & ~kPxCmdSt);
        }
    }
    completePowerDown();
}

void AhciPortRequestLayer::completePowerDown() {
    if ((current == nullptr || current->deviceKind() != EndDeviceKind::ZeroPowerOptical) &&
        pendingPowerAction == StorPowerActionNone) {
        // With no system power action the port ends Paused and not Stopped; powerState D3 still
        // keeps host requests from the device.
        port->setMode(AhciPortMode::Paused);
    }
    // Must be set before the remembered power-up below: in D3Transition powerUpPort would only
    // remember it once more and the port would stay down.
    powerState = AhciPortPowerState::D3;
    if (!pendingPowerDownAcknowledged) host->portPowerTransitionDone(port->number(), true);
    if (!powerUpAfterPowerDown) return;
    powerUpAfterPowerDown = false;
    // With two adapter power-ups waiting, owed is 2: one extra report is noted, the run's end
    // sends the first and reportExtraPowerTransitions the second. With 0 owed only unit control
    // asked, and powerUpPort is told that no report is due.
    const UCHAR owed = powerUpAfterPowerDownReportsOwed;
    powerUpAfterPowerDownReportsOwed = 0;
    // The run's end reports once; the other requests that waited are reported with it.
    extraPowerReportsOwed = owed > 1 ? static_cast<UCHAR>(owed - 1) : 0;
    // Runs from the port DPC or a timer: the discovery goes on its timer.
    if (!powerUpPort(powerUpAfterPowerDownAction, owed == 0) && owed != 0) {
        // Up already, or nothing will run: each request is answered now.
        extraPowerReportsOwed = 0;
        for (UCHAR i = 0; i < owed; ++i) host->portPowerTransitionDone(port->number(), true);
    }
}

void AhciPortRequestLayer::dropPowerUpAfterPowerDown() {
    if (!powerUpAfterPowerDown) return;
    powerUpAfterPowerDown = false;
    // Adapter power-ups still waiting for their reports end with the port down.
    const UCHAR owed = powerUpAfterPowerDownReportsOwed;
    powerUpAfterPowerDownReportsOwed = 0;
    for (UCHAR i = 0; i < owed; ++i) host->portPowerTransitionDone(port->number(), true);
}

void AhciPortRequestLayer::reportExtraPowerTransitions() {
    const UCHAR owed = extraPowerReportsOwed;
    // Taken and zeroed before the loop, so a nested call would not send the same reports twice.
    extraPowerReportsOwed = 0;
    for (UCHAR i = 0; i < owed; ++i) host->portPowerTransitionDone(port->number(), false);
}

// Settles what depends on the port's mode, in order: the device and a held reset when a discovery
// has just ended, then the power state, the link power settings, and last the power report.
// lockFree is true when the caller does not hold the start-I/O lock; the overload above turns the
// engine's lockHeld around.
void AhciPortRequestLayer::onModeChanged(AhciPortMode previous, bool lockFree) {
    if (previous == AhciPortMode::Enumerating) {
        if (current != nullptr) current->portModeChanged();
        reconfigureApm(lockFree);
        if (heldResetRequest != nullptr) {
            SCSI_REQUEST_BLOCK* srb = heldResetRequest;
            // The place is freed before the request is completed, so a new reset that follows the
            // completion is not refused as BUSY.
            heldResetRequest = nullptr;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            host->completeRequest(srb);
        }
    }
    // A discovery that found the device ready leaves the port in D0, also the
    // first one after start (the state was not known before): a later
    // power-down then runs the device's standby sequence.
    if (port->mode() == AhciPortMode::Ready &&
        (powerState == AhciPortPowerState::D0Transition || powerState == AhciPortPowerState::Unknown)) {
        powerState = AhciPortPowerState::D0;
    }
    if (current != nullptr) current->applyConnectedStandbyApm(lockFree);
    {
        // Recovery's pause of DevSleep ends with the run; the connected-standby
        // timing follows the system's state whatever the run changed.
        AhciOptionalLock guard(lockFree && !host->dumpInstance() ? host->startIoLock() : nullptr);
        // The run may have replaced the device object, so the link power state gets the current
        // one before it applies anything.
        linkPowerState.setDevice(current);
        linkPowerState.restoreAfterRecovery();
        if (current != nullptr) {
            if (host->connectedStandby()) {
                linkPowerState.setMsEntryDevSlpConfig(readyInD0());
            } else {
                linkPowerState.setMsExitDevSlpConfig(readyInD0());
            }
        }
    }
    if (powerTransitionAcknowledged == 0) {
        // Sent after the power state and the link settings are in place. Setting the flag to 1
        // keeps later mode changes from reporting the same transition again.
        host->portPowerTransitionDone(port->number(), false);
        powerTransitionAcknowledged = 1;
        reportExtraPowerTransitions();
    }
}

// ---------------------------------------------------------------- link power hooks

void AhciPortRequestLayer::enterConnectedStandby() {
    if (current != nullptr && port->mode() != AhciPortMode::NoDeviceFound) current->enterConnectedStandby();
    // The platform's callback holds no lock; the device's own request took it by itself.
    AhciOptionalLock guard(host->dumpInstance() ? nullptr : host->startIoLock());
    linkPowerState.setDevice(current);
    linkPowerState.enterConnectedStandby(readyInD0());
}

void AhciPortRequestLayer::exitConnectedStandby() {
    if (current != nullptr && port->mode() != AhciPortMode::NoDeviceFound) current->exitConnectedStandby();
    AhciOptionalLock guard(host->dumpInstance() ? nullptr : host->startIoLock());
    linkPowerState.setDevice(current);
    linkPowerState.exitConnectedStandby(readyInD0());
}

void AhciPortRequestLayer::pause() {
    if (port->mode() == AhciPortMode::Paused) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 8, "AhciPort::pause: port %u already paused", port->number());
        return;
    }
    // Keeps the mode to return to. The early return above matters here: a second pause would store
    // Paused and resume could no longer find the way back.
    pausedFrom = port->mode();
    port->setMode(AhciPortMode::Paused);
}

void AhciPortRequestLayer::resume() {
    if (port->mode() != AhciPortMode::Paused) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 9, "AhciPort::resume: port %u not paused", port->number());
        return;
    }
    const AhciPortMode back = pausedFrom;
    pausedFrom = AhciPortMode::Paused;
    // A discovery interrupted by the pause has no run behind it any more. Setting the mode back
    // would leave the port waiting in it, so the run is started anew.
    if (back == AhciPortMode::Enumerating) {
        if (port->steps() != nullptr) port->steps()->startEnumeration(false, true);
        return;
    }
    port->setMode(back);
    // What waited for the pause to end goes now.
    if (back == AhciPortMode::Ready) port->issueCommands();
}

bool AhciPortRequestLayer::readyInD0() const {
    return port->mode() == AhciPortMode::Ready && powerState == AhciPortPowerState::D0;
}

void AhciPortRequestLayer::configureLinkPower(AhciPort*) {
    // The current device is handed over before each use, because a change of kind may have put
    // another object in its place.
    linkPowerState.setDevice(current);
    linkPowerState.configureLpm();
}

void AhciPortRequestLayer::configureDeviceSleep(AhciPort*) {
    linkPowerState.setDevice(current);
    linkPowerState.configureDevSlp(host->connectedStandby());
}

bool AhciPortRequestLayer::beginDeviceSleep(AhciPort*) {
    linkPowerState.setDevice(current);
    return linkPowerState.beginDevSlpConfiguration(host->connectedStandby(), true);
}

bool AhciPortRequestLayer::continueDeviceSleep(AhciPort*) { return linkPowerState.continueDevSlpConfiguration(); }

void AhciPortRequestLayer::suspendDeviceSleep(AhciPort*) { linkPowerState.disableDevSlp(true); }

// Applies the configured APM level for the present power source to a rotating ATA disk on a Ready
// port. The argument tells the device whether the start-I/O lock still has to be taken.
void AhciPortRequestLayer::reconfigureApm(bool onPowerSourceChange) {
    auto* ata = current != nullptr && current->deviceSignature() == kAtaSignature ? static_cast<AtaDevice*>(current)
                                                                                   : nullptr;
    if (ata == nullptr || !ata->isRotational() || port->mode() != AhciPortMode::Ready) return;
    const UCHAR p = port->number();
    if (p >= kAhciMaxPorts) return;
    const LONG onAc = host->settings().apmOnAc[p];
    const LONG onDc = host->settings().apmOnDc[p];
    // With 0 for AC and 128 for battery, the disk gets 128 on battery. Back on AC the 0 means "no
    // level", and the drive's own saved level is restored.
    LONG level = host->onAcPower() ? onAc : onDc;
    if (level > kMaxApmLevel) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 10, "AhciPort::reconfigureApm: level %d ignored on port %u", level,
                  p);
        return;
    }
    const AtaFeature& apm = ata->apmFeature;
    // The drive must support APM, have it wanted and have it switched on before a level can be
    // set.
    if (apm.supported == 0 || apm.desired == 0 || apm.enabled == 0) return;
    if (level == 0) {
        // Only a port that ever asked for a level has one to take back.
        if (onAc == 0 && onDc == 0) return;
        level = ata->savedApmLevel();
    }
    // A power-source change comes from the platform's callback, without the
    // start-I/O lock; the run-end hook holds it already.
    ata->reconfigureApm(level, onPowerSourceChange);
}

// ---------------------------------------------------------------- power-up in standby switch

namespace {
bool standbyEnabledIn(const EndDevice* device) {
    const UCHAR* id = const_cast<EndDevice*>(device)->identifyData();
    // Bit 5 of IDENTIFY word 86, which lies in the word's low byte at offset 172, says that
    // power-up in standby is enabled.
    return id != nullptr && (id[2 * 86] >> 5 & 1) != 0;
}
}  // namespace

// Meant to be called until it stops answering BUSY. The first call closes the port to new commands
// and starts the timer, onDeviceKindChange makes the switch, and a later call collects the result.
// *enabledNow is written only together with SRB_STATUS_SUCCESS.
UCHAR AhciPortRequestLayer::switchPowerUpInStandby(bool enable, bool* enabledNow) {
    if (current == nullptr) return SRB_STATUS_INVALID_REQUEST;
    current->detectKind(current->identifyData());
    // Also holds the answer back while the feature run keeps the port out of Ready, since
    // standbySwitchDone is set when that run is started, not when it ends.
    if (!readyInD0()) return SRB_STATUS_BUSY;
    if (current->deviceKind() == EndDeviceKind::HybridDisk) {
        // A hybrid drive keeps the state its hint support needs: answered as it is.
        *enabledNow = standbyEnabledIn(current);
        return SRB_STATUS_SUCCESS;
    }
    if (standbySwitchInProgress && !standbySwitchDone) return SRB_STATUS_BUSY;
    if (standbySwitchDone) {
        // Both flags are cleared so that the next call can begin a new switch. The answer comes
        // from the drive's present IDENTIFY data, not from what was asked for.
        standbySwitchInProgress = standbySwitchDone = false;
        *enabledNow = standbyEnabledIn(current);
        return SRB_STATUS_SUCCESS;
    }
    // New commands wait (BUSY) while the port drains and the drive is set.
    port->setMode(AhciPortMode::NotReady);
    standbySwitchInProgress = true;
    standbyWanted = enable;
    kindChangeTimer.start(kKindChangeRetryMs);
    return SRB_STATUS_BUSY;
}

// Carries out the switch once the port is empty. True asks the timer to call again; false means
// the step is over, whether by a run, because nothing had to change, or because the run was
// refused.
bool AhciPortRequestLayer::onDeviceKindChange(bool wantStandby) {
    EndDevice* device = current;
    if (device != nullptr) device->detectKind(device->identifyData());
    const EndDeviceKind kind = device != nullptr ? device->deviceKind() : EndDeviceKind::Unknown;
    if (kind != EndDeviceKind::AtaDisk && kind != EndDeviceKind::PuisDisk) {
        // Nothing to switch: the port serves again and the request answers the state as it is,
        // rather than leaving the port NotReady for good.
        if (port->mode() == AhciPortMode::NotReady) port->setMode(AhciPortMode::Ready);
        standbySwitchDone = true;
        return false;
    }
    if ((kind == EndDeviceKind::PuisDisk) == wantStandby) {
        port->setMode(AhciPortMode::Ready);
    } else {
        // The feature run needs the port to itself, so requests already taken are allowed to
        // finish. New ones are held off by the NotReady mode.
        if (port->outstandingCount() != 0) return true;
        // The run reads the wish from here, so it has to be set before startFeatureRun.
        static_cast<AtaDevice*>(device)->puisFeature.desired = wantStandby ? 1 : 0;
        standbySwitchInProgress = true;
        if (port->mode() != AhciPortMode::Failed && (port->steps() == nullptr || !port->steps()->startFeatureRun())) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 11, "AhciPort: port %u feature run for the standby switch refused",
                      port->number());
            // No run will bring the port back, so it is opened again here and the drive keeps its
            // old setting.
            if (port->mode() == AhciPortMode::NotReady) port->setMode(AhciPortMode::Ready);
        }
    }
    standbySwitchDone = true;
    return false;
}

// Supplies the start-I/O lock that onDeviceKindChange needs, and starts the timer again only after
// the lock is released. Nothing is started any more once the layer is closing.
void AhciPortRequestLayer::KindChangeTimer::onExpired() {
    if (layer->closing) return;
    QueuedSpinLock* lock = layer->host->dumpInstance() ? nullptr : layer->host->startIoLock();
    KLOCK_QUEUE_HANDLE handle;
    if (lock != nullptr) lock->acquire(&handle);
    const bool again = layer->onDeviceKindChange(layer->standbyWanted);
    if (lock != nullptr) lock->release(&handle);
    if (again) start(kKindChangeRetryMs);
}
