/*
 * Turns result codes, map states and migration types into fixed texts held in two constant tables.
 * Each lookup bounds its index first and sends a value out of range to a catch-all text, so
 * callers may pass raw numbers. The strings are static: callers neither free nor change them.
 */
#include "raid/config/ConfigResult.h"

#include <string.h>

namespace {

// Indexed by the ConfigResult value, so the order must follow the enum. The last entry doubles as
// the catch-all; a new text goes before it and raises kConfigResultCount.
const char* const kConfigResultTexts[kConfigResultCount] = {
    "Ok",
    "HELP!",
    "Volume Table Full",
    "Volume Name Must Not Contain Spaces",
    "Disk Table Full",
    "You must enter a Volume Name",
    "Volume Name Too Long",
    "Volume Name Not Unique",
    "No Members Selected",
    "Too Few Members Selected",
    "Too Many Members Selected",
    "Volume Needs At Least Three Members",
    "Too Many Online Disks: One or more disks not made online",
    "Array Must Be Stable Before Expansion/Migration",
    "Not Enough Available Disk Space",
    "RAID3 Stripe Too Big",
    "Volume name must have one non-numeric character",
    "Disk too small to add to array",
    "Volume not found",
    "Operation Not Implemented",
    "Volume Name Contains Invalid Characters",
    "Volume Name Must Start With A-Z or a-z",
    "Volume actions still in progress",
    "Not Enough Resources for Expand Array or Modify Volume",
    "Abort Migration Failed",
    "Initialize Parity Failed",
    "Verify Parity Failed",
    "Raid Config has changed, please resubmit",
    "Another Create Volume request still in progress",
    "Unspecified Error",
    "Volume Already Migrating",
    "Volume Reserve/Release/Reset Action Failed",
    "Volume Deleted - Action Not Done",
    "Disk Deleted - Action Not Done",
    "Disk Not Found",
    "Disk actions still in progress",
    "Illegal Disk Action",
    "Invalid Strip Size",
    "Action Ignored, Disk missing or failed",
    "Action Ignored, Array currently rebuilding",
    "All volumes in array must be Normal mode",
    "Invalid Raid Level",
    "Array Must Contain Only One Volume",
    "Invalid parameter - Action Not Done",
    "NV Cache in use - Action Not Done",
    "NV Cache Not Present - Action Not Done",
    "NV Cache Too Large - Action Not Done",
    "AOAC Error",
    "Invalid Spindown Policy Error",
    "Invalid Error Code",
};

constexpr ULONG kRebuild = 1;
constexpr ULONG kUnknownMigration = 6;

}  // namespace

// Entries 0 to 3 are map states, 4 to 9 migration types 0 to 5, and 10 the fallback for a type out
// of range.
const char* const kRaidStateAndMigrationNames[kRaidNameTableSize] = {
    "Normal",     "Uninitialized", "Degraded",    "Failed",       "Initialize", "Rebuild",
    "Verify",     "Migration",     "StateChange", "VerifyAndFix", "Unknown",
};

const char* configResultText(ULONG code) {
    return kConfigResultTexts[code < kConfigResultCount ? code : kConfigResultCount - 1];
}

void copyConfigResultText(ULONG code, char* field) {
    const char* text = configResultText(code);
    size_t length = strlen(text);
    // Capped at 63 characters, which leaves the fill below at least one zero byte as terminator.
    // The fill also overwrites whatever the caller's field held before.
    if (length > kConfigResultTextField - 1) {
        length = kConfigResultTextField - 1;
    }
    memcpy(field, text, length);
    memset(field + length, 0, kConfigResultTextField - length);
}

const char* raidStateName(ULONG state) {
    // Bounded by the number of states, not by the table: state 4 would otherwise read as
    // "Initialize".
    return state < kRaidStateNameCount ? kRaidStateAndMigrationNames[state] : "Unknown";
}

const char* migrationTypeName(ULONG type) {
    // Type 2 gives entry 4 + 2 = 6, "Verify"; type 6 and above give 4 + 6 = 10, "Unknown".
    return kRaidStateAndMigrationNames[kMigrationNameBase + (type < kUnknownMigration ? type : kUnknownMigration)];
}

const char* migrationProgressName(ULONG type, ULONG mapState) {
    // Below 2 means Normal or Uninitialised; a rebuild of a Degraded map (2) keeps the name
    // "Rebuild".
    if (type == kRebuild && mapState < 2) {
        return "DiskReplace";
    }
    return migrationTypeName(type);
}
