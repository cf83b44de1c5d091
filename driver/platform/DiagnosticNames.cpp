/*
 * Turns numeric StorPort and SRB codes into constant strings for tracing. Most functions index a
 * table by the code itself through pick, which covers codes past the end and gaps in the
 * numbering; sparse or offset codes have their own switch or range check. The strings are static,
 * so callers neither free them nor need a lock. Some functions return null for an unknown code and
 * others a fallback text, so a caller has to know which kind it uses.
 */
#include "platform/DiagnosticNames.h"

namespace {

// N is deduced from the array, so the bound follows the table when entries are added. Codes are
// unsigned, so a negative value passed in arrives as a large index and gets the fallback.
template <size_t N>
const char* pick(const char* const (&table)[N], ULONG index, const char* other) {
    if (index < N && table[index] != nullptr) {
        return table[index];
    }
    return other;
}

const char* const kUnitControlStatus[] = {
    "ScsiUnitControlSuccess",
    "ScsiUnitControlUnsuccessful",
    "ScsiUnitControlNotSupported",
};

const char* const kRaidSystemPower[] = {
    "RaidSystemPowerUnknown", "RaidSystemPowerLowest", "RaidSystemPowerLow",
    "RaidSystemPowerMedium",  "RaidSystemPowerHigh",
};

// The position in the table is the code, so entries can't be reordered or dropped. The null
// entries for 28 and 29 keep the last name at 30 and make those two codes print the fallback.
const char* const kAdapterControlType[] = {
    "ScsiQuerySupportedControlTypes",         // 0
    "ScsiStopAdapter",                        // 1
    "ScsiRestartAdapter",                     // 2
    "ScsiSetBootConfig",                      // 3
    "ScsiSetRunningConfig",                   // 4
    "ScsiPowerSettingNotification",           // 5
    "ScsiAdapterPower",                       // 6
    "ScsiAdapterPoFxPowerRequired",           // 7
    "ScsiAdapterPoFxPowerActive",             // 8
    "ScsiAdapterPoFxPowerSetFState",          // 9
    "ScsiAdapterPoFxPowerControl",            // 10
    "ScsiAdapterPrepareForBusReScan",         // 11
    "ScsiAdapterSystemPowerHints",            // 12
    "ScsiAdapterFilterResourceRequirements",  // 13
    "ScsiAdapterPoFxMaxOperationalPower",     // 14
    "ScsiAdapterPoFxSetPerfState",            // 15
    "ScsiAdapterSurpriseRemoval",             // 16
    "ScsiAdapterSerialNumber",                // 17
    "ScsiAdapterCryptoOperation",             // 18
    "ScsiAdapterQueryFruId",                  // 19
    "ScsiAdapterSetEventLogging",             // 20
    "ScsiAdapterReportInternalData",          // 21
    "ScsiAdapterControlType22",               // 22
    "ScsiAdapterControlType23",               // 23
    "ScsiAdapterControlType24",               // 24
    "ScsiAdapterControlType25",               // 25
    "ScsiAdapterControlType26",               // 26
    "ScsiAdapterPreparePLDR",                 // 27
    nullptr,                                  // 28
    nullptr,                                  // 29
    "ScsiAdapterControlMax",                  // 30
};

const char* const kUnitControlType[] = {
    "ScsiQuerySupportedUnitControlTypes",  // 0
    "ScsiUnitUsage",                       // 1
    "ScsiUnitStart",                       // 2
    "ScsiUnitPower",                       // 3
    "ScsiUnitPoFxPowerInfo",               // 4
    "ScsiUnitPoFxPowerRequired",           // 5
    "ScsiUnitPoFxPowerActive",             // 6
    "ScsiUnitPoFxPowerSetFState",          // 7
    "ScsiUnitPoFxPowerControl",            // 8
    "ScsiUnitRemove",                      // 9
    "ScsiUnitSurpriseRemoval",             // 10
    "ScsiUnitRichDescription",             // 11
    "ScsiUnitQueryBusType",                // 12
    "ScsiUnitQueryFruId",                  // 13
    "ScsiUnitReportInternalData",          // 14
    "ScsiUnitKsrPowerDown",                // 15
    "ScsiUnitNvmeIceInformation",          // 16
    "ScsiUnitControlMax",                  // 17
};

const char* const kStorPowerDevice[] = {
    "StorPowerDeviceUnspecified", "StorPowerDeviceD0", "StorPowerDeviceD1",
    "StorPowerDeviceD2",          "StorPowerDeviceD3", "StorPowerDeviceMaximum",
};

const char* const kStorPowerAction[] = {
    "StorPowerActionNone",     "StorPowerActionReserved",      "StorPowerActionSleep",
    "StorPowerActionHibernate", "StorPowerActionShutdown",     "StorPowerActionShutdownReset",
    "StorPowerActionShutdownOff", "StorPowerActionWarmEject",
};

// Starts at code 0xC1000001 rather than 0, so storStatusName subtracts that base: 0xC1000004
// becomes index 3, BUFFER_TOO_SMALL.
const char* const kStorStatus[] = {
    "UNSUCCESSFUL",          // 0xC1000001
    "NOT_IMPLEMENTED",       // 0xC1000002
    "INSUFFICIENT_RESOURCES",
    "BUFFER_TOO_SMALL",
    "ACCESS_DENIED",
    "INVALID_PARAMETER",
    "INVALID_DEVICE_REQUEST",
    "INVALID_IRQL",
    "INVALID_DEVICE_STATE",
    "INVALID_BUFFER_SIZE",
    "UNSUPPORTED_VERSION",
    "BUSY",  // 0xC100000C
};

// Indexed by the function code. The two runs of five nulls stand for 0x0B to 0x0F and 0x1B to
// 0x1F; without them every later name would shift to a wrong code.
const char* const kSrbFunction[] = {
    "EXECUTE_SCSI",           // 0x00
    "CLAIM_DEVICE",           // 0x01
    "IO_CONTROL",             // 0x02
    "RECEIVE_EVENT",          // 0x03
    "RELEASE_QUEUE",          // 0x04
    "ATTACH_DEVICE",          // 0x05
    "RELEASE_DEVICE",         // 0x06
    "SHUTDOWN",               // 0x07
    "FLUSH",                  // 0x08
    "PROTOCOL_COMMAND",       // 0x09
    "EXECUTE_NVME",           // 0x0A
    nullptr, nullptr, nullptr, nullptr, nullptr,
    "ABORT_COMMAND",          // 0x10
    "RELEASE_RECOVERY",       // 0x11
    "RESET_BUS",              // 0x12
    "RESET_DEVICE",           // 0x13
    "TERMINATE_IO",           // 0x14
    "FLUSH_QUEUE",            // 0x15
    "REMOVE_DEVICE",          // 0x16
    "WMI",                    // 0x17
    "LOCK_QUEUE",             // 0x18
    "UNLOCK_QUEUE",           // 0x19
    "QUIESCE_DEVICE",         // 0x1A
    nullptr, nullptr, nullptr, nullptr, nullptr,
    "RESET_LOGICAL_UNIT",     // 0x20
    "SET_LINK_TIMEOUT",       // 0x21
    "LINK_TIMEOUT_OCCURRED",  // 0x22
    "LINK_TIMEOUT_COMPLETE",  // 0x23
    "POWER",                  // 0x24
    "PNP",                    // 0x25
    "DUMP_POINTERS",          // 0x26
    "FREE_DUMP_POINTERS",     // 0x27
    "STORAGE_REQUEST_BLOCK",  // 0x28
    nullptr,                  // 0x29
    "GET_DUMP_INFO",          // 0x2A
    "FREE_DUMP_INFO",         // 0x2B
};

// Codes without a name (0x0C, 0x17-0x1F, 0x29-0x2F) are gaps.
#define HBX_SRB_STATUSES(X, GAP)                                                                          \
    X(PENDING) X(SUCCESS) X(ABORTED) X(ABORT_FAILED) X(ERROR) X(BUSY) X(INVALID_REQUEST)                  \
    X(INVALID_PATH_ID) X(NO_DEVICE) X(TIMEOUT) X(SELECTION_TIMEOUT) X(COMMAND_TIMEOUT) GAP                \
    X(MESSAGE_REJECTED) X(BUS_RESET) X(PARITY_ERROR) X(REQUEST_SENSE_FAILED) X(NO_HBA) X(DATA_OVERRUN)    \
    X(UNEXPECTED_BUS_FREE) X(PHASE_SEQUENCE_FAILURE) X(BAD_SRB_BLOCK_LENGTH) X(REQUEST_FLUSHED)           \
    GAP GAP GAP GAP GAP GAP GAP GAP GAP                                                                   \
    X(INVALID_LUN) X(INVALID_TARGET_ID) X(BAD_FUNCTION) X(ERROR_RECOVERY) X(NOT_POWERED) X(LINK_DOWN)      \
    X(INSUFFICIENT_RESOURCES) X(THROTTLED_REQUEST) X(INVALID_PARAMETER)                                   \
    GAP GAP GAP GAP GAP GAP GAP X(INTERNAL_ERROR)

// The three helpers each end in a comma, so the list expands straight into an array initializer.
// The # operator takes the name as written, even if it is also defined as a macro elsewhere.
#define HBX_PLAIN(name) #name,
// Adjacent literals are joined at compile time, so BUSY gives "AUTOSENSE|BUSY" and no string has
// to be built while tracing.
#define HBX_AUTOSENSE(name) "AUTOSENSE|" #name,
#define HBX_GAP nullptr,
// Both tables come from the same list, so a code has the same index in each and their gaps
// coincide. srbStatusName depends on this when it checks only the plain table.
const char* const kSrbStatus[] = {HBX_SRB_STATUSES(HBX_PLAIN, HBX_GAP)};
const char* const kSrbStatusAutosense[] = {HBX_SRB_STATUSES(HBX_AUTOSENSE, HBX_GAP)};
#undef HBX_GAP
#undef HBX_PLAIN
#undef HBX_AUTOSENSE
#undef HBX_SRB_STATUSES

// The highest status is 0x30, so a GAP too many or too few breaks the build instead of shifting
// names. Two swapped names would not be noticed.
static_assert(sizeof(kSrbStatus) / sizeof(kSrbStatus[0]) == 0x31);
// The same check for the function table, whose last code is 0x2B.
static_assert(sizeof(kSrbFunction) / sizeof(kSrbFunction[0]) == 0x2C);

}  // namespace

// Returns null for a code outside the table, as do the power name functions; the caller must
// handle that before printing the result as a string.
const char* unitControlStatusName(ULONG status) { return pick(kUnitControlStatus, status, nullptr); }

const char* raidSystemPowerName(ULONG level) { return pick(kRaidSystemPower, level, nullptr); }

const char* adapterControlTypeName(ULONG type) {
    // This value lies far outside the table, so it has to be tested before pick, which would give
    // the fallback text.
    if (type == 0xFFFFFFFFu) {
        return "MakeAdapterControlTypeSizeOfUlong";
    }
    return pick(kAdapterControlType, type, "ScsiAdapter_NotSupported");
}

const char* unitControlTypeName(ULONG type) {
    if (type == 0xFFFFFFFFu) {
        return "MakeUnitControlTypeSizeOfUlong";
    }
    return pick(kUnitControlType, type, "ScsiUnit_NotSupported");
}

const char* storPowerDeviceName(ULONG state) { return pick(kStorPowerDevice, state, nullptr); }

const char* storPowerActionName(ULONG action) { return pick(kStorPowerAction, action, nullptr); }

// The named codes are few and scattered between 0 and 23, so a switch replaces a table that would
// be mostly gaps. Any other action gives null.
const char* storPnpActionName(ULONG action) {
    switch (action) {
        case 0:
            return "StorStartDevice";
        case 2:
            return "StorRemoveDevice";
        case 4:
            return "StorStopDevice";
        case 9:
            return "StorQueryCapabilities";
        case 11:
            return "StorQueryResourceRequirements";
        case 13:
            return "StorFilterResourceRequirements";
        case 23:
            return "StorSurpriseRemoval";
        default:
            return nullptr;
    }
}

const char* storStatusName(ULONG status) {
    if (status == 0) {
        return "SUCCESS";
    }
    // The range matches the twelve entries of kStorStatus exactly; a name added to the table needs
    // the upper bound raised too.
    if (status >= 0xC1000001u && status <= 0xC100000Cu) {
        return kStorStatus[status - 0xC1000001u];
    }
    return "unknown status";
}

// Only the low byte counts, so the index stays below 256 and pick handles what lies past 0x2B. For
// example, 0x128 is named like 0x28.
const char* srbFunctionName(ULONG function) { return pick(kSrbFunction, function & 0xFF, "unknown function"); }

const char* srbStatusName(ULONG status) {
    // The low six bits are the status and the two high bits are flags. 0x84 splits into code 4 and
    // the autosense flag and gives "AUTOSENSE|ERROR"; the flag 0x40 is dropped without a trace in
    // the name.
    ULONG code = status & 0x3F;
    const char* plain = pick(kSrbStatus, code, nullptr);
    if (plain == nullptr) {
        return "unknown status";
    }
    // The direct index needs no check of its own: a plain name was found, so the code is inside
    // the table and not a gap.
    return (status & 0x80) != 0 ? kSrbStatusAutosense[code] : plain;
}
