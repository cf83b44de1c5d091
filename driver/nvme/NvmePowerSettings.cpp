// Power-setting notifications: the APST idle times, the power source and the
// active scheme, after which APST is programmed again.
#include <string.h>

#include "nt/powersetting.h"
#include "nt/registry.h"
#include "nvme/NvmePort.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x09}};

constexpr GUID kGeneric1 = {0x7F68C523, 0x7536, 0x4A79, {0xB3, 0x39, 0x0B, 0xA0, 0x99, 0x8F, 0x5D, 0xC4}};
constexpr GUID kGeneric2 = {0x5E8C011F, 0x01BC, 0x4821, {0xB9, 0x47, 0xDE, 0xFF, 0xA9, 0x5A, 0xF8, 0xD2}};
constexpr GUID kNuvell1 = {0xBB50CCC4, 0xEF9F, 0x4008, {0xA4, 0x70, 0xE6, 0xEA, 0x67, 0x37, 0xF1, 0x52}};
constexpr GUID kNuvell2 = {0x4016ABEF, 0x65AF, 0x42A2, {0x99, 0x39, 0x45, 0xCB, 0x45, 0xE9, 0x26, 0x34}};
constexpr GUID kNand1 = {0xB6C43707, 0x23D2, 0x46D4, {0xBD, 0x1A, 0xAC, 0x91, 0x68, 0x5C, 0x76, 0xBB}};
constexpr GUID kNand2 = {0x54BBD65B, 0xB333, 0x4808, {0xAE, 0x71, 0x46, 0x1B, 0x69, 0x6B, 0xF6, 0x0E}};
constexpr GUID kBalanced = {0x381B4222, 0xF694, 0x41F0, {0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}};
constexpr GUID kHighPerformance = {0x8C5E7FDA, 0xE8BF, 0x4A96, {0x9A, 0x85, 0xA6, 0xE2, 0x3A, 0x8C, 0x63, 0x5C}};
constexpr GUID kPowerSaver = {0xA1841308, 0x3541, 0x4FAB, {0xBC, 0x81, 0xF7, 0x15, 0x56, 0xF2, 0x0B, 0x4A}};
constexpr GUID kAcDcPowerSource = {0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}};
constexpr GUID kPersonality = {0x245D8541, 0x3943, 0x4422, {0xB0, 0x25, 0x13, 0xA7, 0x84, 0xF6, 0x79, 0xB7}};
constexpr ACCESS_MASK kSchemeKeyAccess = GENERIC_WRITE | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS;
// The path and value-name strings are writable arrays because UNICODE_STRING::Buffer takes a plain
// WCHAR pointer. The code here only reads them.
WCHAR kNandBalancedDefaults[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Power\\PowerSettings\\"
    u"0012ee47-9041-4b5d-9b77-535fba8b1442\\b6c43707-23d2-46d4-bd1a-ac91685c76bb\\DefaultPowerSchemeValues\\"
    u"381b4222-f694-41f0-9685-ff5bb260df2e";
WCHAR kNuvellBalancedDefaults[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Power\\PowerSettings\\"
    u"0012ee47-9041-4b5d-9b77-535fba8b1442\\bb50ccc4-ef9f-4008-a470-e6ea6737f152\\DefaultPowerSchemeValues\\"
    u"381b4222-f694-41f0-9685-ff5bb260df2e";
WCHAR kAcSettingIndex[] = u"ACSettingIndex";
WCHAR kDcSettingIndex[] = u"DCSettingIndex";

// Counts WCHAR units up to the terminator and leaves the terminator out. Callers multiply by
// sizeof(WCHAR), since UNICODE_STRING lengths are in bytes. A null pointer is not accepted.
ULONG wideLength(const WCHAR* s) {
    ULONG n = 0;
    while (s[n] != 0) ++n;
    return n;
}
}  // namespace

// Returns a string literal on every path, so the result needs no freeing and an unknown GUID still
// gives the trace line something to print.
const char* powerSettingName(const GUID& g) {
    if (IsEqualGUID(g, kGeneric1)) return "HBX_APST_IDLE_TIMEOUT_GENERIC_1";
    if (IsEqualGUID(g, kGeneric2)) return "HBX_APST_IDLE_TIMEOUT_GENERIC_2";
    if (IsEqualGUID(g, kNuvell1)) return "HBX_APST_IDLE_TIMEOUT_HYBRID_NUVELL_1";
    if (IsEqualGUID(g, kNuvell2)) return "HBX_APST_IDLE_TIMEOUT_HYBRID_NUVELL_2";
    if (IsEqualGUID(g, kNand1)) return "HBX_APST_IDLE_TIMEOUT_HYBRID_NAND_1";
    if (IsEqualGUID(g, kNand2)) return "HBX_APST_IDLE_TIMEOUT_HYBRID_NAND_2";
    if (IsEqualGUID(g, kBalanced)) return "HBX_GUID_BALANCE_POWER_PLAN";
    if (IsEqualGUID(g, kHighPerformance)) return "HBX_GUID_HIGH_PERFORMANCE_POWER_PLAN";
    if (IsEqualGUID(g, kPowerSaver)) return "HBX_GUID_POWER_SAVER_POWER_PLAN";
    if (IsEqualGUID(g, kAcDcPowerSource)) return "HBX_GUID_ACDC_POWER_SOURCE";
    if (IsEqualGUID(g, kPersonality)) return "HBX_GUID_POWERSCHEME_PERSONALITY";
    return "Unrecognized GUID";
}

// The first matching id test wins. Both the list of settings and the handling of a notification
// depend on this answer, so a change here moves the two together.
NvmePort::DeviceKind NvmePort::deviceKind() const {
    if (isHybridModuleWithSecondIdA(pciDeviceId, pciSubsystemId)) return DeviceKind::MemorySide;
    if (isHybridModuleWithSecondIdB(pciDeviceId, pciSubsystemId)) return DeviceKind::StorageSide;
    return DeviceKind::Generic;
}

// Stores one idle time in memory only; the caller runs reapplyApst afterwards to program it. False
// means a malformed value, but with APST off the value is not examined at all and the result is
// true.
bool NvmePort::applyApstIdleSetting(bool operational, const STOR_POWER_SETTING_INFO* info) {
    if (!apstEnabled) return true;  // APST is off: the idle times keep their values
    // Exactly four bytes are accepted because the copy below fills one ULONG. A rejected value
    // leaves both idle times as they were.
    if (info->ValueLength != 4 || info->Value == nullptr) return false;
    ULONG v;
    memcpy(&v, info->Value, 4);
    if (operational) apstOperationalIdleMs = v;
    else apstNonOperationalIdleMs = v;
    // Under the Balanced scheme the operational time goes back to balancedOperationalIdle,
    // whichever of the two was just stored. A non-operational time of 500 therefore stays 500,
    // while an operational time of 500 is replaced at once.
    if (balancedSchemeActive && !hybridPowerPolicyHeld && hybridPowerPolicy) writeDefaultPowerSchemeValues(true);
    return true;
}

// Returns 0 when APST was programmed or nothing had to be done, and 1 on failure. The order of the
// tests counts: a powered-down unit reports 0 even if its state is Failed.
ULONG NvmePort::reapplyApst() {
    if (unitPoweredDown) return 0;  // the power-up programs it
    if (state == NvmePortState::Failed) return 1;
    if (isCrashdumpMode()) return 0;
    NvmeCommandResult r = configureApst();
    if (!r.ok()) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "reapplyApst: %s (%u/%u)", commandResultName(r.code), r.sct,
                  r.sc);
        return 1;
    }
    return 0;
}

// Returns how many settings apply, not how many were copied, so a null list can be passed to learn
// the count. A hybrid side with room for 4 receives its own two idle times, the personality and
// the power source, and the result is still 6.
ULONG NvmePort::composePowerSettingList(GUID* list, ULONG room) const {
    // Six is the largest case: two idle times of one hybrid side, personality and power source,
    // and the generic pair. Another setting needs a larger array.
    const GUID* settings[6];
    ULONG n = 0;
    const DeviceKind kind = deviceKind();
    if (kind == DeviceKind::MemorySide) {
        settings[n++] = &kNuvell1;
        settings[n++] = &kNuvell2;
    } else if (kind == DeviceKind::StorageSide) {
        settings[n++] = &kNand1;
        settings[n++] = &kNand2;
    }
    if (kind != DeviceKind::Generic) {
        settings[n++] = &kPersonality;
        settings[n++] = &kAcDcPowerSource;
    }
    // Hybrid sides list the generic pair too, because powerSettingNotification listens to it when
    // hybridPowerPolicy is off.
    settings[n++] = &kGeneric1;
    settings[n++] = &kGeneric2;
    for (ULONG i = 0; i < n && i < room && list != nullptr; ++i) list[i] = *settings[i];
    return n;
}

// Makes the Balanced idle time the current one and, on request, stores it as the AC and DC default
// of both hybrid settings. Registry failures are only counted and traced, so callers go on to
// program APST regardless. The Zw registry calls require PASSIVE_LEVEL.
void NvmePort::writeDefaultPowerSchemeValues(bool write) {
    // Set ahead of both early returns, so the time in memory changes even when nothing is written
    // to the registry.
    apstOperationalIdleMs = balancedOperationalIdle;
    if (!write) return;
    // The Balanced scheme's defaults belong to the hybrid module's two sides only.
    if (deviceKind() == DeviceKind::Generic) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "default scheme values not written for a generic controller");
        return;
    }
    // Counts passes, not values: a pass without failures adds 1 here and 4 to
    // defaultSchemeValueWrites, two values under each of two keys.
    ++defaultSchemeWrites;
    // The Balanced scheme's defaults of both hybrid operational settings, storage side first.
    WCHAR* const keys[] = {kNandBalancedDefaults, kNuvellBalancedDefaults};
    WCHAR* const values[] = {kAcSettingIndex, kDcSettingIndex};
    for (WCHAR* path : keys) {
        UNICODE_STRING name;
        name.Buffer = path;
        name.Length = static_cast<USHORT>(wideLength(path) * sizeof(WCHAR));
        name.MaximumLength = static_cast<USHORT>(name.Length + sizeof(WCHAR));
        OBJECT_ATTRIBUTES attributes;
        // OBJ_KERNEL_HANDLE keeps the handle out of the handle table of whichever process happens
        // to be current.
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        NTSTATUS status = ZwOpenKey(&key, kSchemeKeyAccess, &attributes);
        if (!NT_SUCCESS(status)) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "default scheme values: key not opened (%08x)",
                      static_cast<ULONG>(status));
            // An unopened key counts as one failure although two values go unwritten. The loop
            // still tries the other key.
            ++defaultSchemeValueFailures;
            continue;
        }
        for (WCHAR* valueName : values) {
            UNICODE_STRING value;
            value.Buffer = valueName;
            // Length excludes the terminator and MaximumLength includes it: "ACSettingIndex" has
            // 14 characters, which gives 28 and 30 bytes.
            value.Length = static_cast<USHORT>(wideLength(valueName) * sizeof(WCHAR));
            value.MaximumLength = static_cast<USHORT>(value.Length + sizeof(WCHAR));
            ULONG idle = apstOperationalIdleMs;
            status = ZwSetValueKey(key, &value, 0, REG_DWORD, &idle, sizeof idle);
            if (NT_SUCCESS(status)) {
                ++defaultSchemeValueWrites;
            } else {
                ++defaultSchemeValueFailures;
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "default scheme values: value not set (%08x)",
                          static_cast<ULONG>(status));
            }
        }
        ZwClose(key);
    }
}

// Sorts one notification by its GUID. A personality or an idle time can lead to reapplyApst, whose
// result becomes the status returned; the power source is only recorded.
SCSI_ADAPTER_CONTROL_STATUS NvmePort::powerSettingNotification(const STOR_POWER_SETTING_INFO* info) {
    if (info == nullptr) return ScsiAdapterControlUnsuccessful;
    const GUID& g = info->PowerSettingGuid;
    DeviceKind kind = deviceKind();
    // Both conditions are needed. A hybrid side with the policy off is treated like a generic
    // controller and follows the generic pair.
    bool hybrid = kind != DeviceKind::Generic && hybridPowerPolicy;
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "power setting %s", powerSettingName(g));
    if (IsEqualGUID(g, kPersonality)) {
        if (hybrid && info->ValueLength >= sizeof(GUID) && info->Value != nullptr) {
            GUID personality;
            memcpy(&personality, info->Value, sizeof personality);
            // Any other personality clears the flag and programs nothing here, so the operational
            // idle time keeps its last value until a later notification changes it.
            balancedSchemeActive = IsEqualGUID(personality, kBalanced);
            if (balancedSchemeActive && !hybridPowerPolicyHeld) {
                writeDefaultPowerSchemeValues(true);
                return reapplyApst() == 0 ? ScsiAdapterControlSuccess : ScsiAdapterControlUnsuccessful;
            }
        }
        // A personality that is too short, or that this controller does not follow, is ignored and
        // still reported as success.
        return ScsiAdapterControlSuccess;
    }
    if (IsEqualGUID(g, kAcDcPowerSource)) {
        if (hybrid && info->ValueLength == 4 && info->Value != nullptr) memcpy(&powerSource, info->Value, 4);
        return ScsiAdapterControlSuccess;
    }
    // One pair of idle GUIDs counts for a given controller; the other pairs fall through to the
    // success return below.
    const GUID* first = &kGeneric1;
    const GUID* second = &kGeneric2;
    if (hybrid && kind == DeviceKind::MemorySide) {
        first = &kNuvell1;
        second = &kNuvell2;
    } else if (hybrid && kind == DeviceKind::StorageSide) {
        first = &kNand1;
        second = &kNand2;
    }
    if (IsEqualGUID(g, *first)) {
        // Balanced takes precedence over the notified operational time. The value is not even read
        // on this path, so its length cannot make the call fail.
        if (balancedSchemeActive && !hybridPowerPolicyHeld && hybridPowerPolicy) {
            writeDefaultPowerSchemeValues(true);
        } else if (!applyApstIdleSetting(true, info)) {
            return ScsiAdapterControlUnsuccessful;
        }
    } else if (IsEqualGUID(g, *second)) {
        if (!applyApstIdleSetting(false, info)) return ScsiAdapterControlUnsuccessful;
    } else {
        return ScsiAdapterControlSuccess;  // a setting for another kind of controller
    }
    return reapplyApst() == 0 ? ScsiAdapterControlSuccess : ScsiAdapterControlUnsuccessful;
}
