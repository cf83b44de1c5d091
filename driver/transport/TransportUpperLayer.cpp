/*
 * Answers the bus driver's calls for services of the layers above it. Calls about a unit go
 * through device(), which looks up the transport's TransportDevice for the path, target and LUN,
 * and an unknown unit gets a neutral answer or no action. Requests are found again from their SRB,
 * either through the transport or through the RAID port header. Calls for the volume port use the
 * RAID port pointer as the extension from which the volume port finds itself, and calls for
 * StorPort use storPortExtension. The timer and the passive initialization run the other way: the
 * bus driver leaves a routine here, which later gets lowerExtension, so setLowerExtension has to
 * come before either can run.
 */
#include "transport/TransportUpperLayer.h"

#include "nt/storportext.h"
#include "nt/storportpower.h"
#include "platform/AddressMap.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/PortShim.h"
#include "platform/TraceLogger.h"
#include "raidport/Raidport.h"
#include "transport/Transport.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportRequest.h"
#include "volport/VolPort.h"
#include "volport/VolPortRequest.h"

namespace {
constexpr GUID kTraceGuid = {0x3d0c7a21, 0x6e4b, 0x4f19, {0x8a, 0x52, 0x0c, 0x91, 0x7e, 0x44, 0x2b, 0x13}};

// Turns a StorPort address into the key used for target lookups. The type is tested before the
// cast because only a BTL8 address has the Path, Target and Lun fields read here. On false the key
// is left as it was, so callers must not use it.
bool btl8(const STOR_ADDRESS* address, UnitAddressKey* key) {
    if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8) return false;
    const auto* b = reinterpret_cast<const STOR_ADDRESS_BTL8*>(address);
    *key = UnitAddressKey::make(b->Path, b->Target, b->Lun);
    return true;
}
}  // namespace

// Both extension pointers for callbacks start out null, so neither the timer nor the passive
// initialization calls down until they are set. The timer joins the platform's timer list, or gets
// a null list when there is no transport or platform context. It stores this object's address.
TransportUpperLayer::TransportUpperLayer(Transport* owner, raidport::Raidport* port, void* storExt)
    : transport(owner),
      raidport(port),
      storPortExtension(storExt),
      lowerExtension(nullptr),
      passiveRoutine(nullptr),
      adapterPowerReferenceGranted(0),
      notificationTimer(owner != nullptr && owner->platformContext != nullptr ? &owner->platformContext->timers
                                                                                : nullptr,
                        this) {}

// The timer holds a plain pointer back to this object, so it is cancelled before the members go
// away.
TransportUpperLayer::~TransportUpperLayer() { notificationTimer.cancel(); }

void* TransportUpperLayer::raidportExtension() const { return raidport; }

// Shared lookup behind the unit methods. Null means that there is no transport or no such device,
// and each caller has to test for it.
TransportDevice* TransportUpperLayer::device(UCHAR path, UCHAR target, UCHAR lun) {
    return transport != nullptr ? transport->findDevice(path, target, lun) : nullptr;
}

BOOLEAN TransportUpperLayer::runPassiveInitialization() {
    // Nothing to run counts as success, so a bus driver that registered no routine does not fail
    // the start of the adapter.
    if (passiveRoutine == nullptr || lowerExtension == nullptr) return TRUE_B;
    return passiveRoutine(lowerExtension);
}

// ---------------------------------------------------------------- transport

void TransportUpperLayer::countDownToReady() {
    if (transport != nullptr) transport->countDownToReady();
}

bool TransportUpperLayer::adapterPowerTransitionInFlight() {
    // The RAID port layer is between its power states while either is not settled.
    if (raidport == nullptr) return false;
    return raidport->powerState == raidport::POWER_STATE_STARTING || raidport->subState != 0;
}

void TransportUpperLayer::requestEnumeration() {
    // The RAID port layer decides under its own lock whether a scan starts or one more is
    // owed after the running one.
    if (raidport != nullptr) raidport->startEnumeration();
}

void TransportUpperLayer::NotificationTimer::onExpired() {
    // The routine is read once into a local, because armNotificationTimer may set the field to
    // null between the test and the call.
    PHW_TIMER r = routine;
    if (r != nullptr && upper->lowerExtension != nullptr) r(upper->lowerExtension);
}

void TransportUpperLayer::armNotificationTimer(PHW_TIMER routine, ULONG milliseconds) {
    // The old timer is cancelled before the routine changes, so that an earlier request's expiry
    // is not left armed for the new routine. Arming 100 ms and then 500 ms therefore leaves one
    // expiry, 500 ms after the second call.
    notificationTimer.cancel();
    // The transport's copy follows the same rule as the timer: a zero delay or a null routine
    // leaves it null.
    if (transport != nullptr) transport->notificationRoutine = milliseconds != 0 ? routine : nullptr;
    // Either a null routine or a zero delay means disarm. The cancel above has already stopped the
    // timer, so only the routine is left to clear.
    if (routine == nullptr || milliseconds == 0) {
        notificationTimer.routine = nullptr;
        return;
    }
    notificationTimer.routine = routine;
    notificationTimer.start(milliseconds);
}

// ---------------------------------------------------------------- units

bool TransportUpperLayer::unitExists(UCHAR path, UCHAR target, UCHAR lun) { return device(path, target, lun) != nullptr; }

void TransportUpperLayer::setUnitQueueDepth(UCHAR path, UCHAR target, UCHAR lun, ULONG depth) {
    // A depth for a unit that is not known is dropped, not remembered. It has to be set again once
    // the device exists.
    if (TransportDevice* d = device(path, target, lun)) d->setDepth(depth);
}

void TransportUpperLayer::pauseUnitQueue(UCHAR path, UCHAR target, UCHAR lun) {
    // The hold is a flag and not a count: pausing twice still takes only one resumeUnitQueue to
    // release.
    if (TransportDevice* d = device(path, target, lun)) d->setFlags(DeviceQueueFlag::Paused);
}

void TransportUpperLayer::resumeUnitQueue(UCHAR path, UCHAR target, UCHAR lun) {
    // Clearing the hold runs the queue when requests wait.
    if (TransportDevice* d = device(path, target, lun)) d->clearFlags(DeviceQueueFlag::Paused);
}

void TransportUpperLayer::freezeUnitQueue(UCHAR path, UCHAR target, UCHAR lun, ULONG count) {
    if (TransportDevice* d = device(path, target, lun)) d->markBusy(count);
}

bool TransportUpperLayer::unitHasPassthroughTarget(UCHAR path, UCHAR target, UCHAR lun) {
    TransportDevice* d = device(path, target, lun);
    return d != nullptr && d->hasPassthroughTarget();
}

// The three bytes are both input and output. They are overwritten with the address the device's
// target exposes, and stay unchanged when the unit is unknown or no target is found, so a caller
// can use them afterwards in either case.
void TransportUpperLayer::translateByTarget(UCHAR* path, UCHAR* target, UCHAR* lun) {
    TransportDevice* d = device(*path, *target, *lun);
    if (d == nullptr) return;
    // The RAID port layer knows a device by its view, not by the TransportDevice itself.
    raidport::TargetRef t = raidport->targetOfDevice(&d->view);
    if (t) t->exposedAddress(path, target, lun);
}

ULONG TransportUpperLayer::unitAcpiAddress(UCHAR path, UCHAR target, UCHAR lun) {
    // The address discovery took from the capabilities the bus driver answered for the unit;
    // 0 (no ACPI child) while the unit is unknown or still being discovered.
    TransportDevice* d = device(path, target, lun);
    return d != nullptr ? d->identity.capabilitiesWord : 0;
}

void TransportUpperLayer::setUnitInlineEncryption(UCHAR path, UCHAR target, UCHAR lun, bool available) {
    TransportDevice* d = device(path, target, lun);
    // Traced before the null test, so a setting for an unknown unit still leaves a line, marked
    // "(no device)", though nothing is stored for it.
    traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 2, "TransportUpperLayer: unit %u:%u:%u inline encryption %u%s", path,
              target, lun, available ? 1u : 0u, d != nullptr ? "" : " (no device)");
    if (d != nullptr) d->inlineEncryptionAvailable = available ? 1 : 0;
}

// ---------------------------------------------------------------- RAID port layer

bool TransportUpperLayer::targetSetChanging() { return raidport != nullptr && raidport->targetSetChangeOpen(); }

// Two different ways up: completeRequest ends a request of the RAID port layer, while
// lowerRequestComplete hands over the answer to a command as coming from the layer below. Both
// need the RAID port layer to be present.
void TransportUpperLayer::completeRaidportRequest(SCSI_REQUEST_BLOCK* srb) { raidport->completeRequest(srb); }
void TransportUpperLayer::internalCommandAnswered(SCSI_REQUEST_BLOCK* srb) { raidport->lowerRequestComplete(srb); }

// Writes the address kept in the RAID port header back over the one in the SRB. The header must
// therefore still be intact and hold the address wanted when this is called.
void TransportUpperLayer::restoreAddressedPassThrough(SCSI_REQUEST_BLOCK* srb) {
    raidport::RaidportSrbHeader* h = raidport->header(srb);
    srb->PathId = h->path;
    srb->TargetId = h->target;
    srb->Lun = h->lun;
}

ULONG TransportUpperLayer::transportRequestState(SCSI_REQUEST_BLOCK* srb) {
    TransportRequest* r = transport->requestOfSrb(srb);
    // An SRB that leads to no request is reported as Destroyed, so the caller needs no separate
    // answer for a request that is gone.
    return r != nullptr ? r->state : TransportRequestState::Destroyed;
}

void TransportUpperLayer::restoreOriginalRequest(SCSI_REQUEST_BLOCK*) {
    // The transport builds its SRBs itself and keeps its request in the header: no caller's
    // OriginalRequest travels with them.
}

void TransportUpperLayer::completeTransportRequest(SCSI_REQUEST_BLOCK* srb) { transport->completeChildSrb(srb); }

void TransportUpperLayer::failTransportRequest(SCSI_REQUEST_BLOCK* srb) {
    // The transport knows what each state means: a request it gave up on gets its block back
    // at this late answer, any other is traced and left to whoever holds it.
    transport->completeChildSrb(srb);
}

STOR_SCATTER_GATHER_LIST* TransportUpperLayer::scatterGatherList(SCSI_REQUEST_BLOCK* srb, void*) {
    raidport::RaidportSrbHeader* h = raidport->header(srb);
    // The tag tells who owns the SRB, and it has to be tested first: a pass-through SRB belongs to
    // a volume port request, any other to a TransportRequest. Both branches give null when no
    // owner is found.
    if (raidport::isPassThroughTag(h->tag)) {
        // The volume port's request owns the SRB: StorPort's list for a host SRB, its own for the
        // volume port's internal requests, which StorPort never saw.
        volport::VolPortRequest* owner = volport::VolPortRequest::of(volport::VolPort::fromLower(raidport), srb);
        return owner != nullptr ? owner->getScatterGatherList() : nullptr;
    }
    TransportRequest* r = transport->requestOfSrb(srb);
    return r != nullptr ? r->sgList() : nullptr;
}

ULONG TransportUpperLayer::targetInitializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device,
                                                     BOOLEAN* d3Cold) {
    UnitAddressKey key{};
    if (!btl8(address, &key)) return STOR_STATUS_INVALID_PARAMETER;
    traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 1, "RpiInitializePoFxPower %u:%u:%u", key.path, key.target, key.lun);
    // The key goes in as the member's address and is passed by pointer so that it can be mapped to
    // the exposing target. The lookup below must use the mapped key, while the caller's address is
    // passed on as it came.
    if (!raidport->mapMemberAddressToTarget(&key)) return STOR_STATUS_INVALID_PARAMETER;
    // The exposing target decides: a pass-through unit registers with the volume port, a RAID
    // volume gathers its member's values for its own registration.
    raidport::TargetRef t = raidport->findTarget(key.path, key.target, key.lun);
    return t->initializePoFxPower(address, device, d3Cold);
}

ULONG TransportUpperLayer::targetPoFxComponent(STOR_ADDRESS* address, bool activate) {
    UnitAddressKey key{};
    if (!btl8(address, &key)) return STOR_STATUS_INVALID_PARAMETER;
    // A unit can be a member of a RAID target or a target of its own. Membership is tried first,
    // and only when that gives the empty target is the key looked up as a target address.
    raidport::TargetRef t = raidport->findRaidTargetOfMember(key);
    if (t == &raidport->emptyTarget) t = raidport->findTarget(key.path, key.target, key.lun);
    // The empty target stands for "none found" and is recognized by its address. An activate
    // followed by an idle moves its count from 0 to 1 and back to 0, and both report success.
    if (t == &raidport->emptyTarget) {
        // Counted all the same, so that the references balance when the unit returns.
        raidport->emptyTarget.poFxReferences += activate ? 1 : -1;
        return STOR_STATUS_SUCCESS;
    }
    // Component 0 is the only one used here, so activate and idle always concern the same
    // component.
    return activate ? t->poFxActivateComponent(0) : t->poFxIdleComponent(0);
}

// ---------------------------------------------------------------- volume port

void TransportUpperLayer::volPortResetDetected() { VolPortNotification(ResetDetected, raidportExtension()); }

BOOLEAN TransportUpperLayer::volPortPauseDevice(UCHAR path, UCHAR target, UCHAR lun, ULONG seconds) {
    // The leading :: is needed here and in the methods like it: inside the class the plain name
    // finds this member, which hides the free function of the same name.
    return ::volPortPauseDevice(raidportExtension(), path, target, lun, seconds);
}

BOOLEAN TransportUpperLayer::volPortResumeDevice(UCHAR path, UCHAR target, UCHAR lun) {
    return ::volPortResumeDevice(raidportExtension(), path, target, lun);
}

BOOLEAN TransportUpperLayer::volPortSetDeviceQueueDepth(UCHAR path, UCHAR target, UCHAR lun, ULONG depth) {
    return ::volPortSetDeviceQueueDepth(raidportExtension(), path, target, lun, depth);
}

ULONG TransportUpperLayer::volPortTranslateUnitAddress(UCHAR* path, UCHAR* target, UCHAR* lun) {
    // No free function is used for this one: the volume port object is found from the RAID port
    // pointer and rewrites the three bytes through the pointers given.
    return volport::VolPort::fromLower(raidportExtension())->translateUnitAddress(path, target, lun);
}

BOOLEAN TransportUpperLayer::volPortDeviceBusy(UCHAR path, UCHAR target, UCHAR lun, ULONG) {
    return ::volPortDeviceBusy(raidportExtension(), path, target, lun);
}

ULONG TransportUpperLayer::volPortInitializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device,
                                                      BOOLEAN* d3Cold) {
    return ::volPortInitializePoFxPower(raidportExtension(), address, device, d3Cold);
}

ULONG TransportUpperLayer::volPortSetUnitAttributes(UCHAR path, UCHAR target, UCHAR lun, ULONG attributes) {
    // The caller gives three bytes but the volume port takes a STOR_ADDRESS, so one is built on
    // the stack. It is valid only until this call returns.
    STOR_ADDRESS_BTL8 address = makeBtl8Address(path, target, lun);
    return ::volPortSetUnitAttributes(raidportExtension(), reinterpret_cast<STOR_ADDRESS*>(&address), attributes);
}

NTSTATUS TransportUpperLayer::volPortInvokeAcpiMethod(STOR_ADDRESS* address, ULONG method, PVOID input,
                                                      ULONG inputLength, PVOID output, ULONG outputLength) {
    // The volume port's function reports a returned length, which the bus driver's interface has
    // no parameter for. It ends here, and the caller gets only the status.
    ULONG returned = 0;
    return static_cast<NTSTATUS>(::volPortInvokeAcpiMethod(raidportExtension(), address, method, input, inputLength,
                                                           output, outputLength, &returned));
}

// Goes straight to the volume port's power table with the address as given, without the member and
// target lookup that targetPoFxComponent does.
ULONG TransportUpperLayer::unitPowerComponent(STOR_ADDRESS* address, bool activate) {
    volport::VolPort* vp = volport::VolPort::fromLower(raidportExtension());
    return activate ? vp->powerTable.activateComponent(address, 0) : vp->powerTable.idleComponent(address, 0);
}

// ---------------------------------------------------------------- StorPort

bool TransportUpperLayer::messageInterruptInformation(ULONG message, GROUP_AFFINITY* affinity) {
    // The structure only serves the question whether StorPort knows this message. On failure the
    // caller's affinity is left untouched, on success it is cleared.
    MESSAGE_INTERRUPT_INFORMATION info{};
    if (StorPortGetMessageInterruptInformation(storPortExtension, message, &info) != STOR_STATUS_SUCCESS) return false;
    // Where the message goes is told by the performance optimizations' message targets.
    if (affinity != nullptr) *affinity = GROUP_AFFINITY{};
    return true;
}

ULONG TransportUpperLayer::initializePerformanceOptimizations(ULONG concurrentChannels, ULONG firstRedirectionMessage,
                                                              ULONG lastRedirectionMessage, ULONG flags,
                                                              GROUP_AFFINITY* messageTargets) {
    // Zeroed first, so that fields not set below reach StorPort as zero. MessageTargets is the
    // caller's own array, passed by pointer, and has to stay valid for the call.
    PERF_CONFIGURATION_DATA data{};
    data.Version = 8;
    data.Size = sizeof data;
    data.Flags = flags;
    data.ConcurrentChannels = concurrentChannels;
    data.FirstRedirectionMessageNumber = firstRedirectionMessage;
    data.LastRedirectionMessageNumber = lastRedirectionMessage;
    data.MessageTargets = messageTargets;
    return StorPortInitializePerformanceOptimizations(storPortExtension, &data);
}

// Counts the processors of all groups. A count for one group alone would stop at 64 on larger
// machines.
ULONG TransportUpperLayer::activeProcessorCount() { return KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS); }

ULONG TransportUpperLayer::setPowerSettingNotificationGuids(ULONG count, const GUID* guids) {
    // The settings' changes come back as adapter control through the volume port and the RAID
    // port layer, which hand them down to the bus driver.
    if (storPortExtension == nullptr || count == 0 || guids == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    return StorPortSetPowerSettingNotificationGuids(storPortExtension, count, guids);
}

ULONG TransportUpperLayer::inlineEncryptionInformation(ULONG bus, ULONG slot, PVOID buffer) {
    if (storPortExtension == nullptr || buffer == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    return StorPortGetInlineEncryptionInformation(storPortExtension, bus, slot, buffer);
}
