// The management level imposed on the NVMe children: a power state through the
// child's pass-through request and a link speed through retraining the link
// above the drive. Also the internal requests that ask a child for its Identify
// Controller data and set its power state.
#include "nt/acpi.h"
#include "nt/kernel.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"
#include "remapport/LinkRate.h"
#include "platform/EventLogWriter.h"
#include <new>
#include "remapport/RemapPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x0A}};
constexpr ULONG kSurveyTag = makePoolTag("surv");
constexpr ULONG kLinkRateTag = makePoolTag("dlrm");
constexpr ULONG kPowerModeEvent = 0x40071008;

// A request's data follows this header, so offsets into the data are taken as kHeader + n.
// writeHeader stores the same number as the header's own length.
constexpr ULONG kHeader = 28;
constexpr ULONG kIdentifyCode = 0xF0002800;
constexpr ULONG kPassThroughCode = 0xF0002808;
constexpr ULONG kIdentifyBytes = 4096;
// With the 28-byte header in front, a pass-through buffer is 164 bytes long, bytes 0 to 163.
constexpr ULONG kPassThroughBytes = 136;
// This offset and the completion's are counted from the start of the buffer, header included. The
// 64-byte NVMe command fills bytes 32 to 95 and the 16-byte completion entry bytes 97 to 112, both
// inside the 164 bytes.
constexpr ULONG kPassThroughEntry = 32;
constexpr ULONG kPassThroughCompletion = 97;
constexpr ULONG kPollMicroseconds = 250;
constexpr ULONG kPollCount = 20000;  // 5 s

// Stores v with its low byte first, one byte at a time, so the target needs no alignment:
// 0xF0002808 becomes 08 28 00 F0.
void put32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
// The bytewise counterpart of put32. It has to work on unaligned addresses too: the completion
// status is read at offset 97 + 12 = 109.
ULONG get32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}

// Fills the 28 bytes of an SRB_IO_CONTROL by offset. The signature must have at least eight
// characters, as eight are copied without looking for a terminator. The length counts the data
// after the header, not the header itself, and the return code starts at 0.
void writeHeader(UCHAR* buffer, const char* signature, ULONG code, ULONG length, ULONG timeout) {
    put32(buffer, kHeader);
    for (int i = 0; i < 8; ++i) buffer[4 + i] = static_cast<UCHAR>(signature[i]);
    put32(buffer + 12, timeout);
    put32(buffer + 16, code);
    put32(buffer + 20, 0);
    put32(buffer + 24, length);
}

// Who frees a waited-for power-state request: the waiter while it polls, the
// completion once the waiter gave up. The word sits behind the request's data.
enum PowerRequestOwner : LONG { OwnerWaiter = 0, OwnerCompleted = 1, OwnerAbandoned = 2 };

// Three views of one request, none of which owns anything by itself: data is the SRB's DataBuffer
// and owner points behind the payload in that same allocation. Once the SRB is freed or handed to
// the completion, the other two pointers are dead as well.
struct InternalRequest {
    SCSI_REQUEST_BLOCK* srb;
    UCHAR* data;
    volatile LONG* owner;
};

// Frees a request from the sender's side. The two buffers go first because their addresses are
// read from the SRB. Crash-dump mode gives nothing back to the pool.
void freeParts(PoolOwner* pool, SCSI_REQUEST_BLOCK* srb) {
    if (isCrashdumpMode() || srb == nullptr) return;
    if (srb->DataBuffer) freePool(pool, srb->DataBuffer);
    if (srb->SrbExtension) freePool(pool, srb->SrbExtension);
    freePool(pool, srb);
}

// An IO_CONTROL SRB with a data buffer of dataBytes (+ an owner word) and a bus-driver SRB extension.
bool buildInternal(RemapPort* rp, ULONG dataBytes, ULONG timeout, RemapPortCompletionRoutine routine,
                   InternalRequest* out) {
    PoolOwner* pool = &rp->platformContext->poolOwner;
    const ULONG extension = remapPortSrbExtensionSize();
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(allocatePool(pool, sizeof(SCSI_REQUEST_BLOCK), kSurveyTag));
    // The eight extra bytes leave room for the owner word after rounding up to a multiple of 4: at
    // most 3 bytes of padding plus 4 bytes of word.
    auto* data = srb ? static_cast<UCHAR*>(allocatePool(pool, dataBytes + 8, kSurveyTag)) : nullptr;
    auto* ext = data ? static_cast<UCHAR*>(allocatePool(pool, extension, kSurveyTag)) : nullptr;
    // An allocation is tried only when the one before it succeeded, so a null ext stands for a
    // failure of any of the three, and what was obtained before it is released here.
    if (ext == nullptr) {
        if (!isCrashdumpMode()) {
            if (data) freePool(pool, data);
            if (srb) freePool(pool, srb);
        }
        return false;
    }
    auto* raw = reinterpret_cast<UCHAR*>(srb);
    for (ULONG i = 0; i < sizeof(SCSI_REQUEST_BLOCK); ++i) raw[i] = 0;
    // Clearing the extra bytes also sets the owner word to OwnerWaiter, which is 0, so a new
    // request starts out belonging to its sender.
    for (ULONG i = 0; i < dataBytes + 8; ++i) data[i] = 0;
    for (ULONG i = 0; i < extension; ++i) ext[i] = 0;
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_IO_CONTROL;
    srb->TimeOutValue = timeout;
    srb->DataBuffer = data;
    srb->DataTransferLength = dataBytes;
    srb->SrbFlags = SRB_FLAGS_DATA_IN;
    srb->SrbExtension = ext;
    RemapPortSrbPart* part = remapPortSrbPart(srb);
    // These requests go straight to the child's routines and do not pass through RemapPortBuildIo,
    // which would reset both fields.
    part->internalRequest = 1;
    part->completionRoutine = routine;
    out->srb = srb;
    out->data = data;
    // For a power-state request dataBytes is 28 + 136 = 164, already a multiple of 4, so the word
    // lies at offset 164. powerStateAnswered repeats this calculation, and the two must stay the
    // same.
    out->owner = reinterpret_cast<volatile LONG*>(data + ((dataBytes + 3) & ~3u));
    return true;
}

// Completion of a power-state request: while the sender still watches it (it waits, or has
// not yet let go) the sender frees it; once the sender gave up or went on, the completion does.
void powerStateAnswered(PVOID remapPortExtension, SCSI_REQUEST_BLOCK* srb, PVOID) {
    const ULONG dataBytes = kHeader + kPassThroughBytes;
    // The completion receives just the SRB, so it finds the owner word again from the data buffer
    // and the fixed size of a power-state request.
    auto* owner = reinterpret_cast<volatile LONG*>(static_cast<UCHAR*>(srb->DataBuffer) + ((dataBytes + 3) & ~3u));
    LONG expected = OwnerWaiter;
    // The exchange decides who frees. If the word still says OwnerWaiter it becomes OwnerCompleted
    // and the sender frees the request. If the sender has already written OwnerAbandoned, the
    // exchange fails and the request is freed below. As both sides change the word by
    // compare-exchange, exactly one of them wins.
    if (__atomic_compare_exchange_n(owner, &expected, static_cast<LONG>(OwnerCompleted), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return;
    freeInternalRequest(remapPortExtension, srb, nullptr);
}

// The controller's link-rate management _DSM: C41F8AFB-4701-F0EB-1D26-0296648C30E4.
constexpr UCHAR kLinkRateDsm[16] = {0xFB, 0x8A, 0x1F, 0xC4, 0x01, 0x47, 0xEB, 0xF0,
                                    0x1D, 0x26, 0x02, 0x96, 0x64, 0x8C, 0x30, 0xE4};

// Writes one ACPI method argument: type and length as two little-endian 16-bit values, then the
// value itself. It takes 4 + length bytes, and a null data pointer gives zeros.
void putArgument(UCHAR* at, USHORT type, USHORT length, const UCHAR* data) {
    at[0] = static_cast<UCHAR>(type);
    at[1] = static_cast<UCHAR>(type >> 8);
    at[2] = static_cast<UCHAR>(length);
    at[3] = static_cast<UCHAR>(length >> 8);
    for (USHORT i = 0; i < length; ++i) at[4 + i] = data ? data[i] : 0;
}

// The number of operational power states among descriptors 0..NPSS of the Identify data.
UCHAR operationalStates(const UCHAR* identify) {
    // Byte 263 is NPSS, the zero-based number of the last power state. Capped at 31, the highest
    // byte read is 2048 + 32 * 31 + 3 = 3043, inside the 4096 bytes of Identify data.
    ULONG last = identify[263];
    if (last > 31) last = 31;
    UCHAR count = 0;
    // Bit 1 of a descriptor's byte 3 marks a non-operational state. With NPSS 4 and states 3 and 4
    // so marked, the count is 3.
    for (ULONG i = 0; i <= last; ++i)
        if ((identify[2048 + 32 * i + 3] & 0x02) == 0) ++count;
    // A drive that marks all its states non-operational still counts as having one, so
    // setDlrmLevel can take the count minus 1 as a state number.
    return count != 0 ? count : 1;
}
constexpr ULONG kPowerModeBuild = 26100;
// The names are writable arrays because UNICODE_STRING takes a non-const buffer, and arrays rather
// than pointers because sizeof has to give their full length in bytes.
WCHAR kRegisterPowerModeName[] = u"PoRegisterForEffectivePowerModeNotifications";
WCHAR kUnregisterPowerModeName[] = u"PoUnregisterFromEffectivePowerModeNotifications";

// bytes includes the terminating zero, which Length must leave out. The result is null when the
// running kernel does not export the name, so callers test it before calling.
PVOID systemRoutine(WCHAR* name, ULONG bytes) {
    UNICODE_STRING s;
    s.Buffer = name;
    s.Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>(bytes);
    return MmGetSystemRoutineAddress(&s);
}
}  // namespace

// At PASSIVE_LEVEL once the transport runs it: runtime power of the adapter, the
// children's deferred initialization, whether link-rate management is enabled,
// and how many power states each NVMe drive can work in.
void RemapPort::passiveInitialize() {
    Wcdl::StorageD3Result d3;
    platformContext->acpi.queryStorageD3Enable(&d3, 0);
    ULONG d3Value = 0;
    // find runs only when pairs is set, and a value of 0 counts as not enabled. The result is
    // freed on both outcomes.
    const bool d3Enabled = d3.pairs != nullptr && d3.find(0, &d3Value) && d3Value != 0;
    d3.free();
    if (d3Enabled) registerAdapterPoFx();
    else traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 10, "passiveInitialize: StorageD3Enable not set");
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = slots[i];
        if (s.enabled && s.found && s.passiveInitialize) s.passiveInitialize(s.deviceExtension);
    }
    passiveInitializationDone = 1;

    // _DSM function 1: management enabled by the platform.
    UCHAR input[56] = {};
    put32(input, ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE);
    input[4] = '_', input[5] = 'D', input[6] = 'S', input[7] = 'M';
    put32(input + 8, sizeof(input));
    put32(input + 12, 4);
    const UCHAR one[4] = {1, 0, 0, 0};
    putArgument(input + 16, ACPI_METHOD_ARGUMENT_BUFFER, 16, kLinkRateDsm);
    putArgument(input + 36, ACPI_METHOD_ARGUMENT_INTEGER, 4, one);
    putArgument(input + 44, ACPI_METHOD_ARGUMENT_INTEGER, 4, one);
    putArgument(input + 52, ACPI_METHOD_ARGUMENT_INTEGER, 0, nullptr);
    UCHAR output[60] = {};
    const NTSTATUS dsm = RpiInvokeAcpiMethod(this, nullptr, acpiMethodName("_DSM"), input, 56, output, sizeof(output));
    // Output: signature, length, count, then {type, length, value}.
    if (dsm == 0 && get32(output + 8) >= 1 && get32(output + 16) == 1) {
        linkRateEnabledByDsm = 1;
    } else {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 11, "passiveInitialize: _DSM status %08x, no answer 1", dsm);
    }
    if (!isCrashdumpMode()) {
        ULONG value = 0;
        // Both 0 and 0xFFFFFFFF leave the registry switch off. It is not read in crash-dump mode.
        if (platformContext->readRegistryDword("DLRMEnable", &value) && value != 0 && value != 0xFFFFFFFF)
            linkRateEnabledByRegistry = 1;
    }

    // Either source is enough: a platform without the _DSM can be enabled through the registry,
    // and a registry value of 0 does not overrule a platform that answered 1.
    const bool managed = linkRateEnabledByRegistry || linkRateEnabledByDsm;
    // One buffer serves the Identify data of all children in turn. Without it the loop goes on,
    // and the drives are taken to have one operational state.
    UCHAR* scratch = static_cast<UCHAR*>(allocatePool(&platformContext->poolOwner, kIdentifyBytes, kSurveyTag));
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = slots[i];
        if (!s.enabled) continue;
        PciFunction* bridge = s.pciFunction != nullptr ? s.pciFunction->parentBridge : nullptr;
        if (managed && !isCrashdumpMode() && s.linkRateManager == nullptr && !s.pciFunction->isSata() &&
            bridge != nullptr && bridge->pcieCap != 0) {
            void* memory = allocatePool(&platformContext->poolOwner, sizeof(LinkRateManager), kLinkRateTag);
            if (memory == nullptr) {
                traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 12, "passiveInitialize: child %u not link-rate managed", i);
            } else {
                // The manager is constructed in pool memory, so it has to be destroyed and freed
                // by hand through the slot. A failed allocation above costs this child its
                // management and nothing more.
                auto* manager = new (memory) LinkRateManager(s.deviceExtension, static_cast<UCHAR>(i), platformContext);
                manager->initialize(bridge);
                s.linkRateManager = manager;
            }
        }
        if (s.kind == ChildKindNvme && s.attachment == ChildAttachmentOther) {
            // With the fallback of 1, setDlrmLevel asks for power state 0 at every level, so a
            // drive that cannot be identified is not sent to a state it may lack.
            s.operationalPowerStates =
                scratch != nullptr && readNvmeIdentify(s, scratch) ? operationalStates(scratch) : 1;
        }
    }
    // The power mode (battery saver to maximum performance) steers the managers; the routines
    // that report it exist only from build 26100 and are looked up, not imported.
    if (!isCrashdumpMode() && managed && osBuildNumber() >= kPowerModeBuild && !getDriverGlobals()->winPe &&
        powerModeRegistration == nullptr) {
        auto subscribe = reinterpret_cast<PO_REGISTER_FOR_EFFECTIVE_POWER_MODE_NOTIFICATIONS>(
            systemRoutine(kRegisterPowerModeName, sizeof kRegisterPowerModeName));
        NTSTATUS status = STATUS_NOT_IMPLEMENTED;
        if (subscribe != nullptr) {
            // The kernel keeps this as the callback's context, so unregisterPowerMode has to run
            // before the object goes away.
            status = subscribe(&RemapPort::powerModeCallback, this, PO_EFFECTIVE_POWER_MODE_V2, &powerModeRegistration);
            // A failed registration must leave the handle null, as unregisterPowerMode takes any
            // other value for a live registration.
            if (!NT_SUCCESS(status)) powerModeRegistration = nullptr;
        }
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 13, "passiveInitialize: power-mode registration %08x",
                  static_cast<ULONG>(status));
    }
    if (scratch != nullptr && !isCrashdumpMode()) freePool(&platformContext->poolOwner, scratch);
}

// The static function the kernel can call; it turns the context given at registration back into
// the object.
void RemapPort::powerModeCallback(PO_EFFECTIVE_POWER_MODE mode, PVOID context) {
    if (context != nullptr) static_cast<RemapPort*>(context)->onEffectivePowerModeChange(mode);
}

// Clearing the handle makes a second call do nothing and lets passiveInitialize register again.
void RemapPort::unregisterPowerMode() {
    if (powerModeRegistration == nullptr) return;
    auto unsubscribe = reinterpret_cast<PO_UNREGISTER_FROM_EFFECTIVE_POWER_MODE_NOTIFICATIONS>(
        systemRoutine(kUnregisterPowerModeName, sizeof kUnregisterPowerModeName));
    if (unsubscribe != nullptr) unsubscribe(powerModeRegistration);
    powerModeRegistration = nullptr;
}

// Gives each managed child the parameters for the new mode and starts its statistics afresh, so
// that traffic measured under the old mode does not count towards the new one.
void RemapPort::onEffectivePowerModeChange(ULONG mode) {
    // setDlrmLevel holds this flag while a level other than 0 is imposed. A mode reported in that
    // time changes neither the managers nor linkRateDeactivated, and writes no event.
    if (linkRateSuspended) return;
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = slots[i];
        if (!s.enabled || s.linkRateManager == nullptr) continue;
        auto* manager = static_cast<LinkRateManager*>(s.linkRateManager);
        const LinkRateParameters block = linkRateParametersForMode(mode);
        const LONG64 now = KeQueryPerformanceCounter(nullptr).QuadPart;
        manager->lastChange = now;
        manager->statisticsReset = now;
        manager->applyParameters(block);
        manager->resetStatistics();
    }
    // Modes 0 to 2, up to balanced, keep the management active; 3 and above, the performance
    // modes, turn it off.
    linkRateDeactivated = mode > 2 ? 1 : 0;
    char text[240];
    if (mode > 2) {
        formatText(text, sizeof text,
                   "Power mode change detected, HBX DLRM deactivated as the new mode (%d) is higher than "
                   "PoEffectivePowerModeBalanced.",
                   static_cast<int>(mode));
    } else {
        formatText(text, sizeof text,
                   "Power mode change detected, HBX DLRM activated as the new mode (%d) is "
                   "PoEffectivePowerModeBalanced or lower.",
                   static_cast<int>(mode));
    }
    writeEventLogAnsi(kPowerModeEvent, text);
}

// Works only with a child that answers from its build-I/O: FALSE there with a success status means
// the data is in the buffer. The request has no completion routine and stays with this method,
// which frees it on both outcomes. identify4096 is written on success alone.
BOOLEAN RemapPort::readNvmeIdentify(ChildSlot& slot, UCHAR* identify4096) {
    InternalRequest r;
    if (!slot.enabled || slot.hwInitializationData.HwBuildIo == nullptr ||
        !buildInternal(this, kHeader + kIdentifyBytes, 30, nullptr, &r))
        return FALSE_B;
    writeHeader(r.data, "TavixNvm", kIdentifyCode, kIdentifyBytes, 30);
    const BOOLEAN pending = slot.hwInitializationData.HwBuildIo(slot.deviceExtension, r.srb);
    // The status starts at 0, which is pending, so a child that returns FALSE without setting it
    // counts as failed. The autosense bit is masked out before the comparison.
    const bool ok = !pending && (r.srb->SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID) == SRB_STATUS_SUCCESS;
    if (ok)
        for (ULONG i = 0; i < kIdentifyBytes; ++i) identify4096[i] = r.data[kHeader + i];
    if (pending) {
        // Handed on to a start-I/O that is never called: the child did not take it.
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "readNvmeIdentify: child %u did not answer at once",
                  slot.childIndex);
    }
    freeParts(&platformContext->poolOwner, r.srb);
    return ok ? TRUE_B : FALSE_B;
}

// Sends Set Features, Power Management to one child. With wait, the answer reflects the SRB status
// and may take 5 s; without it, TRUE usually means only that the child took the request. The owner
// word settles who frees the request when it is answered late.
BOOLEAN RemapPort::setChildPowerState(ChildSlot& slot, UCHAR powerState, bool wait) {
    InternalRequest r;
    const ULONG dataBytes = kHeader + kPassThroughBytes;
    if (!slot.enabled || slot.hwInitializationData.HwBuildIo == nullptr ||
        slot.hwInitializationData.HwStartIo == nullptr ||
        !buildInternal(this, dataBytes, 5, &powerStateAnswered, &r))
        return FALSE_B;
    writeHeader(r.data, "TavixNvm", kPassThroughCode, kPassThroughBytes, 5);
    r.data[kHeader] = 1;
    UCHAR* entry = r.data + kPassThroughEntry;
    entry[0] = 0x09;                          // Set Features
    put32(entry + 40, 2);                     // Power Management
    // The power state is a 5-bit field in the low bits of command dword 11, which lies at byte 44
    // of the command.
    put32(entry + 44, powerState & 0x1Fu);
    SCSI_REQUEST_BLOCK* srb = r.srb;
    srb->SrbStatus = SRB_STATUS_PENDING;
    // A FALSE from either routine means the child completed the request or never took it: in
    // both cases nobody else holds it (the completion only marks it answered while we own it).
    if (!slot.hwInitializationData.HwBuildIo(slot.deviceExtension, srb) ||
        !slot.hwInitializationData.HwStartIo(slot.deviceExtension, srb)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "setChildPowerState: child %u refused state %u, status %02x",
                  slot.childIndex, powerState, srb->SrbStatus);
        freeParts(&platformContext->poolOwner, srb);
        return FALSE_B;
    }
    if (*r.owner == OwnerCompleted) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "setChildPowerState: child %u answered state %u at once, %02x",
                  slot.childIndex, powerState, srb->SrbStatus);
        freeParts(&platformContext->poolOwner, srb);
        return FALSE_B;
    }
    if (!wait) {
        // The child owns the request now; its completion frees it, whenever it comes.
        LONG mine = OwnerWaiter;
        // If the exchange succeeds the request belongs to the completion, and nothing in it may be
        // touched any more. If it fails the answer has just arrived, so the status can be read and
        // the request freed here.
        if (__atomic_compare_exchange_n(r.owner, &mine, static_cast<LONG>(OwnerAbandoned), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return TRUE_B;
        const bool ok = (srb->SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID) == SRB_STATUS_SUCCESS;
        freeParts(&platformContext->poolOwner, srb);
        return ok ? TRUE_B : FALSE_B;
    }
    ULONG polls = 0;
    // 20000 polls of 250 microseconds make up the 5 s. The wait spins and does not sleep, so the
    // processor is busy for as long as the child takes.
    while (*r.owner == OwnerWaiter && polls < kPollCount) {
        KeStallExecutionProcessor(kPollMicroseconds);
        ++polls;
    }
    LONG expected = OwnerWaiter;
    // The loop may have ended on its count just as the answer came in, so the exchange and not the
    // poll count decides whether this was a timeout.
    if (__atomic_compare_exchange_n(r.owner, &expected, static_cast<LONG>(OwnerAbandoned), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        // The child still holds it: the completion frees it when it finally comes.
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "setChildPowerState: child %u state %u unanswered after 5 s",
                  slot.childIndex, powerState);
        return FALSE_B;
    }
    const UCHAR status = srb->SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID;
    // The last dword of the completion entry holds the command identifier in bits 0 to 15 and the
    // phase tag in bit 16; the shift drops both. A dword of 0x00040000 gives 2: code type 0,
    // status code 2.
    const ULONG completionStatus = get32(r.data + kPassThroughCompletion + 12) >> 17;
    BOOLEAN ok = status == SRB_STATUS_SUCCESS ? TRUE_B : FALSE_B;
    if (!ok) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "setChildPowerState: child %u state %u status %02x",
                  slot.childIndex, powerState, status);
    } else if (completionStatus != 0) {
        // An NVMe error is logged here without changing the result, which follows the SRB status.
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "setChildPowerState: child %u state %u NVMe status %u/%u",
                  slot.childIndex, powerState, (completionStatus >> 8) & 7, completionStatus & 0xFF);
    }
    freeParts(&platformContext->poolOwner, srb);
    return ok;
}

void RemapPort::setDlrmLevel(SCSI_REQUEST_BLOCK* srb) {
    // Byte 31 is the fourth byte after the 28-byte header. The caller has to make sure that the
    // buffer is at least 32 bytes long.
    const UCHAR level = static_cast<UCHAR*>(srb->DataBuffer)[31];
    managementLevel = level;
    // Set before the first child is touched, so that a power-mode change arriving during the loop
    // does not give the managers new parameters.
    if (level != 0) linkRateSuspended = 1;
    bool failed = false;
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = slots[i];
        if (!s.enabled || s.kind != ChildKindNvme || s.attachment != ChildAttachmentOther) continue;
        const ULONG generation = s.linkSpeedCode > 0 ? s.linkSpeedCode - 1 : 0;
        const ULONG states = s.operationalPowerStates != 0 ? s.operationalPowerStates : 1;
        // Level 3 and above take these starting values: the last operational state and speed 2.
        ULONG powerState = states - 1;
        ULONG speed = 2;
        if (level < 3) {
            // Lower levels move both values in quarters. With 5 states and a linkSpeedCode of 5,
            // so generation 4, level 0 gives state 0 and speed 4, level 1 state 1 and speed 3,
            // level 2 state 2 and speed 2. Speed does not go below 2.
            const ULONG quarter = level * states / 4;
            if (quarter < powerState) powerState = quarter;
            const ULONG scaled = (4 - level) * generation / 4;
            speed = scaled > 2 ? scaled : 2;
        }
        // Waits for each drive in turn, so every silent child can add 5 s.
        if (!setChildPowerState(s, static_cast<UCHAR>(powerState), true)) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 7, "setDlrmLevel: child %u refused power state %u", i,
                      powerState);
            failed = true;
            // A child that refused the power state keeps its link as it is, and the remaining
            // children still get the level. One refusal makes the whole request end in error,
            // whereas a link that was not retrained is merely logged.
            continue;
        }
        if (s.pciFunction == nullptr || !s.pciFunction->retrainUpstreamLink(speed))
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 8, "setDlrmLevel: child %u link not retrained to %u", i, speed);
    }
    // The layers above take completions as from a DPC.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    completeHere(srb, failed ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS);
    KeLowerIrql(old);
    void* expected = srb;
    // After completion srb is compared as an address and not read through. The slot is cleared
    // only if it still names this request, so a different one recorded there is left alone;
    // expected then holds that other address for the trace.
    if (!__atomic_compare_exchange_n(&pendingManagementRequest, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 9, "setDlrmLevel: another request %p was pending", expected);
    // Level 0 lifts the suspension at the very end, after the drives and links have been set back,
    // so mode changes reach the managers again from here on.
    if (level == 0) linkRateSuspended = 0;
}
