// Result codes of configuration requests, with the fixed texts management
// applications show, and the names of RAID states and migration types that
// progress texts use.
#pragma once

#include "nt/types.h"

enum class ConfigResult : ULONG {
    Ok = 0,
    Help = 1,
    VolumeTableFull = 2,
    VolumeNameHasSpaces = 3,
    DiskTableFull = 4,
    VolumeNameMissing = 5,
    VolumeNameTooLong = 6,
    VolumeNameNotUnique = 7,
    NoMembersSelected = 8,
    TooFewMembers = 9,
    TooManyMembers = 10,
    NeedsThreeMembers = 11,
    TooManyOnlineDisks = 12,
    ArrayNotStable = 13,
    NotEnoughSpace = 14,
    Raid3StripeTooBig = 15,
    VolumeNameAllNumeric = 16,
    DiskTooSmall = 17,
    VolumeNotFound = 18,
    NotImplemented = 19,
    VolumeNameInvalidChars = 20,
    VolumeNameBadStart = 21,
    VolumeActionsInProgress = 22,
    NotEnoughResources = 23,
    AbortMigrationFailed = 24,
    InitParityFailed = 25,
    VerifyParityFailed = 26,
    ConfigChanged = 27,
    CreateInProgress = 28,
    Unspecified = 29,
    AlreadyMigrating = 30,
    ReserveReleaseFailed = 31,
    VolumeDeleted = 32,
    DiskDeleted = 33,
    DiskNotFound = 34,
    DiskActionsInProgress = 35,
    IllegalDiskAction = 36,
    InvalidStripSize = 37,
    DiskMissingOrFailed = 38,
    ArrayRebuilding = 39,
    VolumesNotNormal = 40,
    InvalidRaidLevel = 41,
    ArrayNotSingleVolume = 42,
    InvalidParameter = 43,
    NvCacheInUse = 44,
    NvCacheNotPresent = 45,
    NvCacheTooLarge = 46,
    AoacError = 47,
    InvalidSpindownPolicy = 48,
    InvalidErrorCode = 49,
};

constexpr ULONG kConfigResultCount = 50;
// Readers copy a text into a field of this many characters.
constexpr ULONG kConfigResultTextField = 64;

// The text of a code; codes of 50 and above read as "Invalid Error Code".
const char* configResultText(ULONG code);
inline const char* configResultText(ConfigResult code) { return configResultText(static_cast<ULONG>(code)); }

// Copies the text into a 64-character field, always terminated.
void copyConfigResultText(ULONG code, char* field);

// Names of map states (0..3) and migration types (0..5), one table.
constexpr ULONG kRaidStateNameCount = 4;
constexpr ULONG kMigrationNameBase = 4;
constexpr ULONG kRaidNameTableSize = 11;
extern const char* const kRaidStateAndMigrationNames[kRaidNameTableSize];

const char* raidStateName(ULONG state);
const char* migrationTypeName(ULONG type);
// The name a progress text shows: a rebuild of a map that is normal or
// uninitialised replaces a member rather than repairing one.
const char* migrationProgressName(ULONG type, ULONG mapState);
