// The child-port services (what a hosted child calls instead of StorPort) and
// the bus driver's upward services. A child always sees path 0; the layers
// above know its units under its child index, which these services put back.
#include "remapport/ChildPort.h"
#include "platform/AddressMap.h"

#include <stdarg.h>

#include "nt/pofx.h"
#include "nt/scsi.h"
#include "platform/Acpi.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"
#include "remapport/RemapPort.h"

namespace {
// Trace calls in this file pass this GUID with a message number written by hand, 1 to 7, each used
// once. A new trace line needs a number that is still free.
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x07}};

// RpiNotification compares these with the tag of a completed request to choose who finishes it. A
// request with any other value, 0 included, is handled as a transport request.
constexpr ULONG kTagDirectPassThrough = 0xFE01DC23;
constexpr ULONG kTagAddressedPassThrough = 0x3B484741;
constexpr ULONG kTagInternalCommand = 0xFE89A8C3;


// The tag is the first four bytes behind the bus driver's own part of the SRB extension, lowest
// byte first: 23 DC 01 FE reads as 0xFE01DC23. Reading byte by byte needs no alignment. A request
// without an extension gives 0, which matches none of the three tags.
ULONG raidportTag(SCSI_REQUEST_BLOCK* srb) {
    if (srb->SrbExtension == nullptr) return 0;
    const UCHAR* header = static_cast<const UCHAR*>(srb->SrbExtension) + remapPortSrbExtensionSize();
    return static_cast<ULONG>(header[0]) | static_cast<ULONG>(header[1]) << 8 | static_cast<ULONG>(header[2]) << 16 |
           static_cast<ULONG>(header[3]) << 24;
}

// Filled by handlesOf, and valid only when that returned true; the members have no initial values.
struct ChildHandles {
    RemapPort* port;
    ChildSlot* slot;
};

// Finds the bus driver and the child's slot through the prefix that belongs to the child's
// extension. A null extension, or a prefix with either pointer still null, gives false and leaves
// `out` unwritten, so callers must return before they read it.
bool handlesOf(PVOID childExtension, ChildHandles* out) {
    if (childExtension == nullptr) return false;
    ChildExtensionPrefix* prefix = childExtensionPrefix(childExtension);
    if (prefix->remapPortExtension == nullptr || prefix->slot == nullptr) return false;
    out->port = RemapPort::fromExtension(prefix->remapPortExtension);
    out->slot = prefix->slot;
    return true;
}
}  // namespace

// ---------------------------------------------------------------- notifications

void ChildPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID childExtension, ...) {
    ChildHandles h;
    // This return comes before va_start, so it needs no va_end. The cases below leave through
    // break for the same reason: va_end must still run.
    if (!handlesOf(childExtension, &h)) return;
    va_list args;
    va_start(args, childExtension);
    switch (type) {
        case RequestComplete: {
            auto* srb = va_arg(args, SCSI_REQUEST_BLOCK*);
            RemapPortSrbPart* part = remapPortSrbPart(srb);
            // An internal request ends here: its completion routine, if it has one, gets the SRB,
            // and nothing is reported upward.
            if (part->internalRequest) {
                if (part->completionRoutine) part->completionRoutine(h.port, srb, nullptr);
            } else if (part->fanOut) {
                // A fan-out part is not reported upward by itself; completeFanOut takes it over.
                h.port->completeFanOut(srb);
            } else {
                // The child worked with path 0, so the saved path goes back first and the layers
                // above find the unit again. The upward call comes last because it hands the
                // request on for completion; srb is not touched after it.
                srb->PathId = part->savedPath;
                h.port->completeOnChild(srb);
                RpiNotification(RequestComplete, h.port, srb);
            }
            break;
        }
        case ResetDetected:
            RpiNotification(ResetDetected, h.port);
            break;
        case RequestTimerCall: {
            // The two arguments must be read in the order the child passed them, routine before
            // time. The time stays in microseconds here and is converted in RpiNotification.
            PHW_TIMER routine = va_arg(args, PHW_TIMER);
            ULONG microseconds = va_arg(args, ULONG);
            RpiNotification(RequestTimerCall, h.port, routine, microseconds);
            break;
        }
        case BusChangeDetected:
            // The child's index stands in for the path. The cast matters: RpiNotification reads
            // this variadic argument as a ULONG, and the compiler does not convert it to that type
            // by itself.
            RpiNotification(BusChangeDetected, h.port, static_cast<ULONG>(h.slot->childIndex));
            break;
        default:
            break;
    }
    va_end(args);
}

void RpiNotification(SCSI_NOTIFICATION_TYPE type, PVOID remapPortExtension, ...) {
    RemapPort* rp = RemapPort::fromExtension(remapPortExtension);
    RemapPortUpperLayer* up = rp->upper();
    va_list args;
    va_start(args, remapPortExtension);
    switch (type) {
        case RequestComplete: {
            auto* srb = va_arg(args, SCSI_REQUEST_BLOCK*);
            // Every member completion passes here: skip the call and its arguments unless the level is on.
            if (traceLevelEnabled(TRACE_LEVEL_VERBOSE))
                traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 1,
                          "RpiNotification: complete function %02x path %u target %u cdb %02x", srb->Function,
                          srb->PathId, srb->TargetId, srb->CdbLength ? srb->Cdb[0] : 0);
            // Runs for each completion that arrives here, before the tag is looked at, so internal
            // commands count as well.
            up->countDownToReady();
            // The low six bits of CDB byte 2 are the page code and the upper two the page control,
            // so 0x5C also matches page 0x1C. Only the autosense flag is cleared; the rest of the
            // status stays as the child set it. This comes before the sorting by tag and so holds
            // for all request kinds.
            if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->Cdb[0] == SCSIOP_MODE_SENSE &&
                (srb->Cdb[2] & 0x3F) == 0x1C && (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID))
                srb->SrbStatus &= static_cast<UCHAR>(~SRB_STATUS_AUTOSENSE_VALID);
            // The tag is read before any completion call, while the request and its extension
            // still belong to this path.
            ULONG tag = raidportTag(srb);
            if (tag == kTagDirectPassThrough) {
                up->completeRaidportRequest(srb);
            } else if (tag == kTagAddressedPassThrough) {
                // The address is put back before the completion, so that whoever receives the
                // request sees the one it was sent with.
                up->restoreAddressedPassThrough(srb);
                up->completeRaidportRequest(srb);
            } else if (tag == kTagInternalCommand) {
                traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 2, "RpiNotification: internal command completed");
                up->internalCommandAnswered(srb);
            } else {
                // The original request is restored before its state is read and before either
                // ending. States 1 and 6 complete normally; any other state is ended as failed, so
                // the request still gets an answer.
                up->restoreOriginalRequest(srb);
                ULONG state = up->transportRequestState(srb);
                if (state == 1 || state == 6) {
                    up->completeTransportRequest(srb);
                } else {
                    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3,
                              "RpiNotification: completion in request state %u, ended as failed", state);
                    up->failTransportRequest(srb);
                }
            }
            break;
        }
        case ResetDetected:
            up->volPortResetDetected();
            break;
        case RequestTimerCall: {
            PHW_TIMER routine = va_arg(args, PHW_TIMER);
            ULONG microseconds = va_arg(args, ULONG);
            // The timer is armed in milliseconds, and the division drops the remainder: 2500
            // microseconds become 2.
            up->armNotificationTimer(routine, microseconds / 1000);
            break;
        }
        case BusChangeDetected: {
            ULONG path = va_arg(args, ULONG);
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "RpiNotification: bus change on path %u", path);
            // During an adapter power transition the bus change is only traced, and no enumeration
            // is requested from here.
            if (!up->adapterPowerTransitionInFlight()) up->requestEnumeration();
            break;
        }
        default:
            break;
    }
    va_end(args);
}

// ---------------------------------------------------------------- queues

STOR_SCATTER_GATHER_LIST* ChildPortGetScatterGatherList(PVOID childExtension, SCSI_REQUEST_BLOCK* srb) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return nullptr;
    return h.port->upper()->scatterGatherList(srb, h.port);
}

// The unnamed path argument is ignored, since a child knows only path 0; its index is used
// instead. TRUE means the unit exists and its own queue depth was set, not that the host port was
// told.
BOOLEAN ChildPortSetDeviceQueueDepth(PVOID childExtension, UCHAR, UCHAR target, UCHAR lun, ULONG depth) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return FALSE_B;
    RemapPortUpperLayer* up = h.port->upper();
    UCHAR path = h.slot->childIndex;
    if (!up->unitExists(path, target, lun)) return FALSE_B;
    up->setUnitQueueDepth(path, target, lun, depth);
    // The host port hears of the depth only for a unit with a passthrough target, and only while
    // the target set is stable, because the translated address could otherwise be out of date. The
    // translation overwrites path, target and lun, so calls that need the unit's own address must
    // come before it.
    if (!up->targetSetChanging() && up->unitHasPassthroughTarget(path, target, lun)) {
        up->translateByTarget(&path, &target, &lun);
        up->volPortSetDeviceQueueDepth(path, target, lun, depth);
    }
    return TRUE_B;
}

BOOLEAN ChildPortPauseDevice(PVOID childExtension, UCHAR, UCHAR target, UCHAR lun, ULONG timeoutSeconds) {
    ChildHandles h;
    // Crash dump mode refuses a pause before the child's extension is even looked at.
    if (isCrashdumpMode() || !handlesOf(childExtension, &h)) return FALSE_B;
    RemapPortUpperLayer* up = h.port->upper();
    UCHAR path = h.slot->childIndex;
    if (!up->unitExists(path, target, lun)) return FALSE_B;
    // The unit's own queue is paused first, under the untranslated address. The timeout goes only
    // to the host port; pauseUnitQueue is not given one.
    up->pauseUnitQueue(path, target, lun);
    if (!up->unitHasPassthroughTarget(path, target, lun)) return TRUE_B;  // a member: only its queue
    up->translateByTarget(&path, &target, &lun);
    return up->volPortPauseDevice(path, target, lun, timeoutSeconds);
}

BOOLEAN ChildPortResumeDevice(PVOID childExtension, UCHAR, UCHAR target, UCHAR lun) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return FALSE_B;
    RemapPortUpperLayer* up = h.port->upper();
    UCHAR path = h.slot->childIndex;
    if (!up->unitExists(path, target, lun)) return FALSE_B;
    // Mirrors the pause: own queue first, then the host port for a unit with a passthrough target.
    // Both must keep the same split, or one of the two queues would stay paused.
    up->resumeUnitQueue(path, target, lun);
    if (!up->unitHasPassthroughTarget(path, target, lun)) return TRUE_B;
    up->translateByTarget(&path, &target, &lun);
    return up->volPortResumeDevice(path, target, lun);
}

BOOLEAN ChildPortDeviceBusy(PVOID childExtension, UCHAR target, UCHAR lun, ULONG requestsToComplete) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return FALSE_B;
    return RpiDeviceBusy(h.port, h.slot->childIndex, target, lun, requestsToComplete);
}

// The LUN and the requested count are not used: the unit is looked up at LUN 0, and the count is
// fixed at 32 on both routes. A child asking for 5 completions therefore still gets 32.
BOOLEAN RpiDeviceBusy(PVOID remapPortExtension, UCHAR path, UCHAR target, UCHAR, ULONG) {
    RemapPortUpperLayer* up = RemapPort::fromExtension(remapPortExtension)->upper();
    if (!up->unitExists(path, target, 0)) return FALSE_B;
    if (up->unitHasPassthroughTarget(path, target, 0)) {
        UCHAR lun = 0;
        up->translateByTarget(&path, &target, &lun);
        // Two translations follow each other: from the unit to its target's address, then to the
        // address exposed to the host, where 0 means success. Both work in place, so the warning
        // prints what they left in the variables. Without an exposed unit the answer is still
        // TRUE.
        if (up->volPortTranslateUnitAddress(&path, &target, &lun) == 0) {
            up->volPortDeviceBusy(path, target, lun, 32);
        } else {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "RpiDeviceBusy: %u:%u:%u has no exposed unit", path,
                      target, lun);
        }
        return TRUE_B;
    }
    // A unit without a passthrough target has no host device to mark busy, so its own queue is
    // frozen instead.
    up->freezeUnitQueue(path, target, 0, 32);
    return TRUE_B;
}

ULONG ChildPortSetUnitAttributes(PVOID childExtension, UCHAR target, UCHAR lun, ULONG attributes) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return STOR_STATUS_INVALID_PARAMETER;
    return RpiSetUnitAttributes(h.port, h.slot->childIndex, target, lun, attributes);
}

ULONG RpiSetUnitAttributes(PVOID remapPortExtension, UCHAR path, UCHAR target, UCHAR lun, ULONG attributes) {
    RemapPortUpperLayer* up = RemapPort::fromExtension(remapPortExtension)->upper();
    // The order of the checks sets the answer: an unknown unit is invalid, a unit without a
    // passthrough target succeeds at once, and only one that would be reported upward can get
    // STOR_STATUS_BUSY.
    if (!up->unitExists(path, target, lun)) return STOR_STATUS_INVALID_PARAMETER;
    // A member's attributes are its volume's business; a unit the discovery still looks at is
    // told again by the class layer's own INQUIRY once its target exposes it.
    if (!up->unitHasPassthroughTarget(path, target, lun)) return STOR_STATUS_SUCCESS;
    // The exposed address may be about to change with the target set.
    if (up->targetSetChanging()) return STOR_STATUS_BUSY;
    up->translateByTarget(&path, &target, &lun);
    return up->volPortSetUnitAttributes(path, target, lun, attributes);
}

// ---------------------------------------------------------------- PoFx

ULONG ChildPortInitializePoFxPower(PVOID childExtension, STOR_ADDRESS* address, STOR_POFX_DEVICE* device,
                                   BOOLEAN* d3ColdEnabled) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return STOR_STATUS_INVALID_PARAMETER;
    // With an address this registers one of the child's units; with null it deals with the child
    // adapter itself, whose request is kept in the slot and not passed to RpiInitializePoFxPower.
    if (address != nullptr) {
        // The child's index is written into the caller's own structure, which keeps it after the
        // return. Other address types pass through unchanged.
        if (address->Type == STOR_ADDRESS_TYPE_BTL8)
            reinterpret_cast<STOR_ADDRESS_BTL8*>(address)->Path = h.slot->childIndex;
        ULONG status = RpiInitializePoFxPower(h.port, address, device, d3ColdEnabled);
        if (status != STOR_STATUS_SUCCESS) return status;
        // Counted only once the registration above has succeeded.
        ++h.slot->unitPoFxRegistrationsPassedUp;
        // A registered unit also takes a reference on the adapter's power. BUSY counts as taken
        // just like SUCCESS; after any other status the counter stays put, yet the registration is
        // still reported as successful.
        ULONG r = h.port->upper()->unitPowerComponent(nullptr, true);
        if (r == STOR_STATUS_SUCCESS || r == STOR_STATUS_BUSY) InterlockedIncrement(&h.slot->adapterPowerReferences);
        return STOR_STATUS_SUCCESS;
    }
    ULONG flags = device ? device->Flags : 0;
    h.slot->poFxFlags = flags;
    // This function only sets the mark and does not clear it, so a later call without the flag
    // leaves it standing. childPoFxComponent picks its route by it.
    if (flags & STOR_POFX_DEVICE_FLAG_ENABLE_D3_COLD) h.slot->d3ColdRequest = 1;
    // The child's own unit is target 0, LUN 0 under its index. The answer for it is kept in the
    // slot and handed to the caller if it asked for one.
    STOR_ADDRESS_BTL8 unit = makeBtl8Address(h.slot->childIndex, 0, 0);
    BOOLEAN grant = h.port->queryChildD3Enable(reinterpret_cast<STOR_ADDRESS*>(&unit));
    h.slot->d3ColdGrant = grant;
    if (d3ColdEnabled) *d3ColdEnabled = grant;
    return STOR_STATUS_SUCCESS;
}

// Activate and idle share this body so that both follow the same route and references stay paired,
// as long as the slot's marks do not change in between.
static ULONG childPoFxComponent(PVOID childExtension, STOR_ADDRESS* address, bool activate) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return STOR_STATUS_INVALID_PARAMETER;
    if (address != nullptr) {
        if (address->Type == STOR_ADDRESS_TYPE_BTL8)
            reinterpret_cast<STOR_ADDRESS_BTL8*>(address)->Path = h.slot->childIndex;
        return activate ? RpiPoFxActivateComponent(h.port, address) : RpiPoFxIdleComponent(h.port, address);
    }
    // A child that did not ask for D3 cold uses the adapter's component directly, which the null
    // address selects.
    if (!h.slot->d3ColdRequest)
        return activate ? RpiPoFxActivateComponent(h.port, nullptr) : RpiPoFxIdleComponent(h.port, nullptr);
    // A child that asked for D3 cold holds its power through its own unit, once registered.
    if (!h.slot->childUnitPoFxRegistered) return STOR_STATUS_SUCCESS;
    STOR_ADDRESS_BTL8 unit = makeBtl8Address(h.slot->childIndex, 0, 0);
    auto* a = reinterpret_cast<STOR_ADDRESS*>(&unit);
    return activate ? RpiPoFxActivateComponent(h.port, a) : RpiPoFxIdleComponent(h.port, a);
}

ULONG ChildPortPoFxActivateComponent(PVOID childExtension, STOR_ADDRESS* address) {
    return childPoFxComponent(childExtension, address, true);
}

ULONG ChildPortPoFxIdleComponent(PVOID childExtension, STOR_ADDRESS* address) {
    return childPoFxComponent(childExtension, address, false);
}

ULONG RpiInitializePoFxPower(PVOID remapPortExtension, STOR_ADDRESS* address, STOR_POFX_DEVICE* device,
                             BOOLEAN* d3ColdEnabled) {
    RemapPortUpperLayer* up = RemapPort::fromExtension(remapPortExtension)->upper();
    // A null address registers the adapter with the host port; a unit's registration goes to the
    // target that stands for it.
    if (address == nullptr) return up->volPortInitializePoFxPower(nullptr, device, d3ColdEnabled);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 6, "RpiInitializePoFxPower: unit registration");
    return up->targetInitializePoFxPower(address, device, d3ColdEnabled);
}

ULONG RpiPoFxActivateComponent(PVOID remapPortExtension, STOR_ADDRESS* address) {
    RemapPortUpperLayer* up = RemapPort::fromExtension(remapPortExtension)->upper();
    // A null address means the adapter, and goes through the same unitPowerComponent call that
    // ChildPortInitializePoFxPower uses for its reference.
    return address ? up->targetPoFxComponent(address, true) : up->unitPowerComponent(nullptr, true);
}

ULONG RpiPoFxIdleComponent(PVOID remapPortExtension, STOR_ADDRESS* address) {
    RemapPortUpperLayer* up = RemapPort::fromExtension(remapPortExtension)->upper();
    return address ? up->targetPoFxComponent(address, false) : up->unitPowerComponent(nullptr, false);
}

// ---------------------------------------------------------------- ACPI and function reset

NTSTATUS RpiInvokeAcpiMethod(PVOID remapPortExtension, STOR_ADDRESS* address, ULONG methodName, PVOID input,
                             ULONG inputLength, PVOID output, ULONG outputLength) {
    RemapPort* rp = RemapPort::fromExtension(remapPortExtension);
    RemapPortUpperLayer* up = rp->upper();
    // Only VHBX is handled here. Any other method goes to the host port with address and buffers
    // as given, and a null address is allowed there.
    if (methodName != acpiMethodName("VHBX"))
        return up->volPortInvokeAcpiMethod(address, methodName, input, inputLength, output, outputLength);
    const auto invalid = static_cast<NTSTATUS>(STOR_STATUS_INVALID_PARAMETER);
    if (address == nullptr) return invalid;
    // An address that is not BTL8 leaves 0xFF in all three fields, and the unitExists check below
    // decides on that.
    UCHAR path = 0xFF, target = 0xFF, lun = 0xFF;
    if (address->Type == STOR_ADDRESS_TYPE_BTL8) {
        const auto* btl = reinterpret_cast<const STOR_ADDRESS_BTL8*>(address);
        path = btl->Path;
        target = btl->Target;
        lun = btl->Lun;
    }
    if (!up->unitExists(path, target, lun)) return invalid;
    const Wcdl::AcpiObjectRecord* child = rp->platformContext->acpi.findChild(up->unitAcpiAddress(path, target, lun));
    if (child == nullptr) return invalid;
    // The method is evaluated without arguments or result, so for VHBX the caller's buffers are
    // neither read nor written here.
    return rp->platformContext->acpi.evaluateChildMethod(child, Wcdl::kMethodVhbx, nullptr, 0, nullptr, 0);
}

ULONG ChildPortResetPciFunction(PVOID childExtension) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return STOR_STATUS_INVALID_PARAMETER;
    STOR_ADDRESS_BTL8 unit = makeBtl8Address(h.slot->childIndex, 0, 0);
    // The method runs on the child's own unit. If it fails, the function returns before the
    // restore and the configuration is left alone.
    NTSTATUS status = RpiInvokeAcpiMethod(h.port, reinterpret_cast<STOR_ADDRESS*>(&unit), acpiMethodName("VHBX"),
                                          nullptr, 0, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 7, "ChildPortResetPciFunction: child %u VHBX status %08x",
                  h.slot->childIndex, static_cast<ULONG>(status));
        return STOR_STATUS_UNSUCCESSFUL;
    }
    return ChildPortRestorePciFunction(childExtension);
}

NTSTATUS ChildPortInvokeAcpiMethod(PVOID childExtension, ULONG methodName, PVOID input, ULONG inputLength,
                                   PVOID output, ULONG outputLength) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return static_cast<NTSTATUS>(STOR_STATUS_INVALID_PARAMETER);
    STOR_ADDRESS_BTL8 unit = makeBtl8Address(h.slot->childIndex, 0, 0);
    return RpiInvokeAcpiMethod(h.port, reinterpret_cast<STOR_ADDRESS*>(&unit), methodName, input, inputLength, output,
                               outputLength);
}

NTSTATUS ChildPortInvokeAdapterDsm(PVOID childExtension, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return static_cast<NTSTATUS>(STOR_STATUS_INVALID_PARAMETER);
    // A port address in the input names the port below the child; the platform knows it by the
    // child's own address.
    h.port->adjustChildDsmPortAddress(*h.slot, input, inputLength);
    // The input must be adjusted before this call, since the platform gets the same buffer. The
    // null address sends the method to the adapter, which works because _DSM does not take the
    // VHBX route.
    return RpiInvokeAcpiMethod(h.port, nullptr, acpiMethodName("_DSM"), input, inputLength, output, outputLength);
}

ULONG ChildPortRestorePciFunction(PVOID childExtension) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h)) return STOR_STATUS_INVALID_PARAMETER;
    // The configuration is restored first and the interrupts are set up on top of it; the other
    // way round, the restore could overwrite them. A child without a PCI function has nothing to
    // restore and still gets success.
    if (h.slot->pciFunction) {
        h.slot->pciFunction->restoreConfiguration(h.port->controllerDeviceId);
        h.port->configureChildInterrupts(h.slot);
    }
    return STOR_STATUS_SUCCESS;
}

ULONG ChildPortMessageAffinities(PVOID childExtension, GROUP_AFFINITY* table, ULONG entries) {
    ChildHandles h;
    if (table == nullptr || !handlesOf(childExtension, &h)) return 0;
    const RemapPort* rp = h.port;
    ULONG n = 0;
    // Table entry n describes controller message n + 1, so message 0 is left out. With 4 granted
    // messages, and 8 for both entries and messageCount, entries 0 to 2 are filled from messages 1
    // to 3; n = 3 would need message 4, so the loop stops and 3 is returned.
    for (; n < entries && n < h.slot->messageCount; ++n) {
        const ULONG message = n + 1;
        if (message >= rp->grantedMessages || message >= kMaxControllerMessages) break;
        table[n] = GROUP_AFFINITY{};
        table[n].Mask = rp->messageAffinity[message];
        // Without a table of message targets the group is taken as 0; the mask comes from
        // messageAffinity either way.
        table[n].Group = rp->messageTargets != nullptr ? rp->messageTargets[message].Group : 0;
    }
    return n;
}

ULONG ChildPortMessageCount(PVOID childExtension) {
    ChildHandles h;
    if (!handlesOf(childExtension, &h) || h.slot->pciFunction == nullptr) return 0;
    const PciFunction* f = h.slot->pciFunction;
    RemapPortUpperLayer* up = h.port->upper();
    GROUP_AFFINITY affinity;
    // The affinity is not used here; the call only tells whether the controller message exists. It
    // is message 1 for a SATA child and 0 for others, and the result is 1 or 0.
    if (h.slot->interruptMode == ChildInterruptMsi) {
        // The child's one message is the controller message its MSI address names.
        return up->messageInterruptInformation(f->isSata() ? 1 : 0, &affinity) ? 1 : 0;
    }
    if (h.slot->interruptMode != ChildInterruptMsix) return 0;
    // Entries beyond the programmed ones stay masked: a queue there would only ever be
    // completed by polling.
    ULONG wired = f->msixProgrammed < h.slot->messageCount ? f->msixProgrammed : h.slot->messageCount;
    // Counts the unbroken run from firstMessage on and stops at the first message the host port
    // does not know. With 8 wired entries, firstMessage 1 and messages known up to 4, the result
    // is 4, so a child can use entries 0 to n - 1 without gaps.
    ULONG n = 0;
    while (n < wired && up->messageInterruptInformation(h.slot->firstMessage + n, &affinity)) ++n;
    return n;
}
