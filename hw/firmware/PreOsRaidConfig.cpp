/*
 * Serves a RAID configuration tool before the operating system runs, through a UEFI protocol: a
 * table of plain functions that list arrays, disks and volumes, create and delete volumes, and
 * empty a cache onto the volume it accelerates. The functions that need state reach the one live
 * PreOsRaidConfig through g_driver. Its methods check a request against state_, hand the work to
 * drives_ and reread the state afterwards, so indexes a caller kept from before a change may no
 * longer fit. CacheWriteBack copies in numbered steps what the cache holds and the volume lacks,
 * and clears the volume's dirty mark after all steps and a flush.
 */
#include "hw/firmware/PreOsRaidConfig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hbxhw::firmware {

using namespace uefi;

namespace {

// The operations are plain function pointers, and most get no pointer to the protocol instance, so
// they find their driver here. The constructor sets it and the destructor clears it.
PreOsRaidConfig* g_driver = nullptr;

// One bit for each level, and a caller passes exactly one: ruleOf() compares for equality, so a
// combination such as 3 matches no rule. The recovery bit has no rule either, so createVolume()
// answers kBadLevel for it.
constexpr uint32_t kMaskRaid0 = 1;
constexpr uint32_t kMaskRaid1 = 2;
constexpr uint32_t kMaskRaid5 = 4;
constexpr uint32_t kMaskRaid10 = 8;
constexpr uint32_t kMaskRecovery = 16;

// Which side of a recovery volume a tool enables.
constexpr uint8_t kRecoveryDisk = 2;
constexpr uint8_t kRecoveryMaster = 3;

// State flags of a disk record, by bit.
constexpr uint32_t kFlagSpare = 1u << 0;
constexpr uint32_t kFlagConfigured = 1u << 1;
constexpr uint32_t kFlagFailed = 1u << 2;
constexpr uint32_t kFlagUsable = 1u << 3;
constexpr uint32_t kFlagDetected = 1u << 4;
constexpr uint32_t kFlagClaimed = 1u << 5;
constexpr uint32_t kFlagPassThrough = 1u << 6;
constexpr uint32_t kFlagConfigOnDisk = 1u << 8;
constexpr uint32_t kFlag4kBlocks = 1u << 25;
constexpr uint32_t kAttr4kBlocks = 0x8000;
constexpr uint32_t kAttrNoRaidSupport = 0x10000;

// A disk in an array counts as array use even though it also carries metadata; metadata on a disk
// outside the arrays makes it other use.
constexpr uint32_t kUsageFree = 1;
constexpr uint32_t kUsageArray = 2;
constexpr uint32_t kUsageOther = 3;

// The codes getStateText names: disk states, volume states, levels, cache modes.
enum StateCode : uint32_t {
    // Each group starts at its own round number and counts up, so kVolumeDegraded is 12 and
    // kCacheDirty is 34. opGetStateText() switches over all the groups at once, so a group must
    // not grow into the next.
    kDiskNonRaid = 1,
    kDiskMember,
    kDiskFailed,
    kDiskForeign,
    kDiskUnsupported,
    kDiskSpare,
    kVolumeNormal = 10,
    kVolumeUninitialised,
    kVolumeDegraded,
    kVolumeFailed,
    kVolumeMigrating,
    kLevelText0 = 20,
    kLevelText1,
    kLevelText5,
    kLevelText10,
    kLevelTextOther,
    kCacheOff = 30,
    kCacheNone,
    kCacheAccelerated,
    kCacheClean,
    kCacheDirty,
};

// Feature ids the tool asks about.
constexpr UINT8 kFeatureRecovery = 5;
constexpr UINT8 kFeatureAcceleration = 7;
constexpr UINT8 kFeatureSpares = 11;

// Acceleration states of a volume record: 10 none.
constexpr UINT8 kAccelerationOn = 1;
constexpr UINT8 kAccelerationNone = 10;

// Answers of the concatenation slot the tool has texts for.
constexpr UINT16 kConcatFastNotFound = 7;
constexpr UINT16 kConcatSlowNotFound = 8;
constexpr UINT16 kConcatFastLarger = 5;
constexpr UINT16 kConcatUnsupportedPlatform = 13;
constexpr UINT16 kConcatInternalError = 14;
constexpr UINT16 kNothingToSeparate = 9;

// Strip bits: bit n is 4 KB << n.
constexpr uint16_t kStrip4To128 = 0x3F;
// 0x1F sets bits 0 to 4, which is 4 to 64 KB; 0x3C sets bits 2 to 5, which is 16 to 128 KB; 0x10
// is bit 4 alone, 64 KB.
constexpr uint16_t kStrip4To64 = 0x1F;
constexpr uint16_t kStrip16To128 = 0x3C;
constexpr uint16_t kStrip64 = 0x10;

// Gives the level number PreOsCreate wants. createVolume() calls it after ruleOf() has accepted
// the mask, so the default value does not reach a request from there.
unsigned levelOfMask(uint32_t mask)
{
    switch (mask) {
    case kMaskRaid0: return 0;
    case kMaskRaid1: return 1;
    case kMaskRaid5: return 5;
    case kMaskRaid10: return 10;
    default: return ~0u;
    }
}

// The member counts and strips the engine serves a new array of each level with.
struct LevelRule {
    uint32_t mask;
    // Both bounds are inclusive. They hold for the disks selected for a new array and for the
    // member count of an existing one.
    uint8_t minDisks;
    uint8_t maxDisks;
    uint16_t strips;
    // Must be one of the sizes in strips, or the default the tool is offered would be refused by
    // createVolume().
    uint16_t defaultStripKb;
    uint32_t tooFew;  // checkLevelForDiskCount's answer below minDisks
    uint32_t tooMany;
};
// One row for each level that can be created; a mask without a row is refused wherever ruleOf() is
// asked. RAID 1 takes exactly two disks and RAID 10 exactly four, so each of them gives the same
// answer for too few and too many.
constexpr LevelRule kRules[] = {
    {kMaskRaid0, 2, 6, kStrip4To128, 128, 33, 10},
    {kMaskRaid1, 2, 2, kStrip64, 64, 36, 36},
    {kMaskRaid5, 3, 6, kStrip16To128, 64, 34, 10},
    {kMaskRaid10, 4, 4, kStrip4To64, 64, 37, 37},
};

// Points into the static table, so the result stays valid. It is null for zero, for combined bits
// and for the recovery mask, and callers must test for that.
const LevelRule* ruleOf(uint32_t mask)
{
    for (const LevelRule& rule : kRules) {
        if (rule.mask == mask) {
            return &rule;
        }
    }
    return nullptr;
}

// Cuts the text to N - 1 characters so that the last byte stays zero: in an 8-byte field, ten
// characters keep their first seven.
template <size_t N>
void copyText(char (&to)[N], const std::string& from)
{
    // Clears the whole field first, so that a short text leaves no old bytes behind it in a record
    // handed to the caller.
    std::memset(to, 0, N);
    std::memcpy(to, from.data(), std::min(from.size(), N - 1));
}

// Looks the driver up on each call, so an operation called after the driver is gone aborts in
// current() instead of reading a dead object.
PreOsRaidConfig& driver() { return PreOsRaidConfig::current(); }
const PreOsRaidState& state() { return driver().state(); }

// The first test that holds wins, so the order sets the priority: a failed array member reads as
// failed, not as a member. Metadata counts as foreign only when neither an array nor a spare
// explains it.
uint32_t diskStateCode(const PreOsDisk& disk)
{
    if (disk.largeSectors) return kDiskUnsupported;
    if (disk.failed) return kDiskFailed;
    if (disk.spare) return kDiskSpare;
    if (disk.array >= 0) return kDiskMember;
    return disk.metadata ? kDiskForeign : kDiskNonRaid;
}

// A migration hides the map state beneath it, and a map state above 2 reads as failed.
uint32_t volumeStateCode(const PreOsVolume& volume)
{
    if (volume.migrating) return kVolumeMigrating;
    switch (volume.state) {
    case 0: return kVolumeNormal;
    case 1: return kVolumeUninitialised;
    case 2: return kVolumeDegraded;
    default: return kVolumeFailed;
    }
}

uint32_t levelTextCode(const PreOsVolume& volume)
{
    switch (volume.level) {
    case 0: return kLevelText0;
    case 1: return kLevelText1;
    case 5: return kLevelText5;
    case 10: return kLevelText10;
    default: return kLevelTextOther;
    }
}

// ---- The operations ---------------------------------------------------------

UINT8 EFIAPI opGetArrayCount(RaidConfigProtocol*) { return static_cast<UINT8>(std::min<size_t>(state().arrays, 16)); }

// Builds the totals by walking the disks and volumes, as the state keeps no record for an array
// itself.
UINT32 EFIAPI opGetArrayInfo(UINT8 array, RaidArrayRecord* record)
{
    if (record == nullptr) return PreOsRaidConfig::kBadArgument;
    if (array >= state().arrays) return PreOsRaidConfig::kNoSuchArray;
    std::memset(record, 0, sizeof(*record));
    uint64_t totalSectors = 0;
    uint64_t freeSectors = 0;
    for (const PreOsDisk& disk : state().disks) {
        // disk.array is negative for a disk outside the arrays, so it can never equal the unsigned
        // index.
        if (disk.array == array) {
            ++record->diskCount;
            totalSectors += disk.blocks;
            freeSectors += disk.freeBlocks;
        }
    }
    for (const PreOsVolume& volume : state().volumes) {
        record->volumeCount += volume.array == array ? 1 : 0;
    }
    // 2048 blocks of 512 bytes make one MiB, hence the shift by 11: 4194304 blocks give 2048. The
    // cap keeps a larger total from wrapping in the 32-bit field.
    record->totalMb = static_cast<UINT32>(std::min<uint64_t>(totalSectors >> 11, 0xFFFFFFFF));
    record->freeMb = static_cast<UINT32>(std::min<uint64_t>(freeSectors >> 11, 0xFFFFFFFF));
    return PreOsRaidConfig::kOk;
}

// The index is the disk's place in state().disks, the same number that selecting, resetting and
// marking a spare take. The diskId put in the record is a different number, the one diskWithId()
// looks up.
UINT32 EFIAPI opGetDiskInfo(UINT8 index, RaidDiskRecord* record)
{
    if (record == nullptr) return PreOsRaidConfig::kBadArgument;
    if (index >= state().disks.size()) return PreOsRaidConfig::kNoSuchDisk;
    const PreOsDisk& disk = state().disks[index];
    std::memset(record, 0, sizeof(*record));
    copyText(record->serial, disk.serial);
    copyText(record->model, disk.model);
    record->totalBlocks = disk.blocks;
    record->freeBlocks = disk.freeBlocks;
    record->diskId = disk.target;  // major part 0
    record->stateFlags = kFlagDetected | kFlagClaimed;
    // A disk with large sectors is listed but not marked usable, in step with select() and
    // markSpare(), which refuse it.
    if (disk.largeSectors) {
        record->stateFlags |= kFlag4kBlocks;
        record->attributes |= kAttr4kBlocks | kAttrNoRaidSupport;
    } else {
        record->stateFlags |= kFlagUsable;
    }
    if (disk.metadata) record->stateFlags |= kFlagConfigOnDisk;
    if (disk.spare) record->stateFlags |= kFlagSpare;
    // A drive no array and no spare claims is passed through to the OS as it is.
    if (disk.array < 0 && !disk.metadata && !disk.largeSectors) record->stateFlags |= kFlagPassThrough;
    if (disk.array >= 0) record->stateFlags |= kFlagConfigured;
    if (disk.failed) record->stateFlags |= kFlagFailed;
    // 0xFF stands for no array, because 0 is the index of a real one.
    record->arrayIndex = static_cast<UINT8>(disk.array >= 0 ? disk.array : 0xFF);
    record->solidState = disk.solidState ? 1 : 0;
    record->stateCode = diskStateCode(disk);
    // The array test comes first: a member disk carries metadata too and would otherwise be
    // reported as other use.
    record->usage = disk.array >= 0 ? kUsageArray : disk.metadata ? kUsageOther : kUsageFree;
    record->metadataBits = disk.metadata ? 1 : 0;
    return PreOsRaidConfig::kOk;
}

// A zero commit only asks for the largest possible size, which comes back in parameters->sizeMb;
// any other value writes the volume.
UINT32 EFIAPI opCreateVolume(RaidCreateParameters* parameters, UINT8 array, UINT8 commit, UINT8 clear)
{
    return driver().createVolume(parameters, array, commit != 0, clear != 0);
}

UINT32 EFIAPI opGetVolumeInfo(UINT8 index, RaidVolumeRecord* record)
{
    if (record == nullptr) return PreOsRaidConfig::kBadArgument;
    if (index >= state().volumes.size()) return PreOsRaidConfig::kNoSuchVolume;
    const PreOsVolume& volume = state().volumes[index];
    std::memset(record, 0, sizeof(*record));
    // A name as long as the field fills it and leaves no terminating byte, so a reader must stop
    // at the field's size. volumeOfRecord() compares the field in full for the same reason.
    std::memcpy(record->name, volume.name.data(), std::min(volume.name.size(), sizeof(record->name)));
    // volumeOfRecord() uses this index to find the volume again when the tool hands the record
    // back.
    record->targetId = index;
    record->levelMask = levelMaskOf(volume);
    record->totalBlocks = volume.blocks;
    record->stripKb = static_cast<UINT16>(volume.stripKiB);
    record->diskCount = static_cast<UINT8>(volume.members);
    record->mapState = volume.state;
    // Mirrored levels keep two copies and report 2; the others report 1.
    record->domains = volume.level == 1 || volume.level == 10 ? 2 : 1;
    record->migrationState = volume.migrating ? 1 : 0;
    record->arrayIndex = static_cast<UINT8>(volume.array);
    record->stateCode = volumeStateCode(volume);
    record->levelCode = levelTextCode(volume);
    if (volume.accelerated) {
        // The pair is named after the accelerated volume; the record's
        // terminating byte stays zero.
        std::memcpy(record->pairId, volume.name.data(), std::min(volume.name.size(), sizeof(record->pairId) - 1));
        record->accelerationState = kAccelerationOn;
        record->unsynchronised = volume.cacheDirty ? 1 : 0;
        record->cacheModeCode = kCacheAccelerated;
        record->cacheModeStateCode = volume.cacheDirty ? kCacheDirty : kCacheClean;
    } else {
        record->accelerationState = kAccelerationNone;
        record->cacheModeCode = kCacheOff;
        record->cacheModeStateCode = kCacheNone;
    }
    return PreOsRaidConfig::kOk;
}

UINT32 EFIAPI opSetDiskSelected(UINT8 disk, UINT8 on, UINT8) { return driver().select(disk, on != 0); }
UINT32 EFIAPI opDeleteVolume(UINT8 volume) { return driver().deleteVolume(volume); }
UINT16 EFIAPI opGetMinVolumeSize(RaidConfigProtocol*, UINT8) { return 1; }
UINT8 EFIAPI opIsLevelAllowedOnArray(UINT8 array, UINT32 level) { return driver().levelAllowedOnArray(array, level) ? 1 : 0; }
UINT32 EFIAPI opGetLevelDiskMask(UINT32 level, UINT8 newArray) { return driver().levelDiskMask(level, newArray != 0); }
UINT32 EFIAPI opGetDefaultRaidLevel(RaidConfigProtocol*) { return kMaskRaid0; }
UINT32 EFIAPI opResetDiskMetadata(UINT8 disk) { return driver().resetDisk(disk); }
// Returns the strip bits that opStripBitToKb() turns into sizes one at a time. An unknown level
// gives 0, meaning that no strip fits.
UINT16 EFIAPI opGetStripMask(UINT32 level, UINT8)
{
    const LevelRule* rule = ruleOf(level);
    return rule != nullptr ? rule->strips : 0;
}
const char* EFIAPI opGetStatusText(UINT32 status) { return driver().statusText(status); }

// Names the codes that opGetDiskInfo() and opGetVolumeInfo() put in their records. The texts are
// literals, so a caller may keep the pointer, unlike the one from opGetStatusText().
const char* EFIAPI opGetStateText(UINT32 code)
{
    switch (code) {
    case kDiskNonRaid: return "Non-RAID Disk";
    case kDiskMember: return "Member Disk";
    case kDiskFailed: return "Failed Disk";
    case kDiskForeign: return "Unrecognised Metadata";
    case kDiskUnsupported: return "Not RAID Capable";
    case kDiskSpare: return "Spare Disk";
    case kVolumeNormal: return "Normal";
    case kVolumeUninitialised: return "Uninitialized";
    case kVolumeDegraded: return "Degraded";
    case kVolumeFailed: return "Failed";
    case kVolumeMigrating: return "Migrating";
    case kLevelText0: return "RAID0(Stripe)";
    case kLevelText1: return "RAID1(Mirror)";
    case kLevelText5: return "RAID5(Parity)";
    case kLevelText10: return "RAID10(RAID0+1)";
    case kLevelTextOther: return "Other";
    case kCacheOff: return "Off";
    case kCacheNone: return "None";
    case kCacheAccelerated: return "Accelerated";
    case kCacheClean: return "Clean";
    case kCacheDirty: return "Holds data not yet on the volume";
    default: return "Unknown";
    }
}

// The cap of 32 matches the 32 bits of the mask from levelDiskMask(): a disk past it could not be
// offered for a level.
UINT8 EFIAPI opGetDiskCount(RaidConfigProtocol*) { return static_cast<UINT8>(std::min<size_t>(state().disks.size(), 32)); }
// The cap keeps the count within a byte; without it, 256 volumes would be reported as none.
UINT8 EFIAPI opGetVolumeCount(RaidConfigProtocol*) { return static_cast<UINT8>(std::min<size_t>(state().volumes.size(), 254)); }
UINT8 EFIAPI opGetPresentDiskCount(RaidConfigProtocol* p) { return opGetDiskCount(p); }

// Takes a single bit and answers 0 for a combination or an unknown bit. Bit 0x10 is found at n = 4
// and gives 4 << 4, which is 64 KB.
UINT16 EFIAPI opStripBitToKb(UINT16 bit)
{
    for (unsigned n = 0; n < 6; ++n) {
        if (bit == (1u << n)) return static_cast<UINT16>(4u << n);
    }
    return 0;
}

// The inverse of opStripBitToKb(): 64 gives 0x10, while 48 or 0 match no step and give 0.
// createVolume() relies on that 0 to refuse a size that is no power of two.
UINT16 EFIAPI opStripKbToBit(UINT16 kb)
{
    for (unsigned n = 0; n < 6; ++n) {
        if (kb == (4u << n)) return static_cast<UINT16>(1u << n);
    }
    return 0;
}

UINT32 EFIAPI opMarkSpare(UINT8 disk) { return driver().markSpare(disk); }

UINT8 EFIAPI opIsFeatureSupported(UINT8 feature)
{
    // RAID 0, 1, 10 and 5, and spares.
    // Acceleration is answered where a cache is configured: the tool's
    // acceleration commands then find the accelerated volume.
    if (feature == kFeatureAcceleration) return driver().hasAcceleration() ? 1 : 0;
    // Recovery volumes: the engine keeps them, and this firmware switches
    // their disks (a new one is made once the operating system runs).
    return feature == 0 || feature == 1 || feature == 2 || feature == 4 || feature == kFeatureRecovery ||
                   feature == kFeatureSpares
               ? 1
               : 0;
}

// Points into the driver object, so the record lasts as long as the driver does.
const FirmwareVersionRecord* EFIAPI opGetVersionTable(RaidConfigProtocol*) { return &driver().versionRecord(); }
UINT8 EFIAPI opIsVolumeHidden(const RaidVolumeRecord*) { return 0; }
UINT8 EFIAPI opIsDiskHiddenFromVolumeList(const RaidDiskRecord*) { return 0; }
UINT32 EFIAPI opEndConfigurationCommand(UINT8) { return 0; }
UINT32 EFIAPI opEnableRecoveryDisk(UINT8 volume, UINT8 which) { return driver().enableRecoveryDisk(volume, which); }
UINT8 EFIAPI opCheckRecoveryAction(UINT8 volume, UINT8 which)
{
    return driver().recoveryActionAllowed(volume, which) ? 1 : 0;
}
UINT32 EFIAPI opRemoveAcceleration(const char* pairId, UINT8* alsoRemoved)
{
    return driver().removeAcceleration(pairId, alsoRemoved);
}
UINT8 EFIAPI opIsHibernateResume(RaidConfigProtocol*) { return 0; }
// Answers from the current state and not from the caller's copy, which may have been taken before
// the cache was removed.
UINT8 EFIAPI opIsVolumeAccelerated(const RaidVolumeRecord* record)
{
    const PreOsVolume* volume = driver().volumeOfRecord(record);
    return volume != nullptr && volume->accelerated ? 1 : 0;
}
// A synchronisation runs in order: opStartSync() opens it, opGetSyncTotal() gives the end offset,
// opSyncStep() takes each multiple of 512 below that end, and opFinishSync() closes it. Three
// steps give a total of 1536 and the offsets 0, 512 and 1024.
UINT32 EFIAPI opStartSync(UINT8) { return driver().startSync(); }
UINT16 EFIAPI opSyncStep(UINT32 offset) { return driver().syncStep(offset); }
VOID EFIAPI opFinishSync(const char* pairId) { driver().finishSync(pairId); }
UINT32 EFIAPI opGetSyncTotal(RaidConfigProtocol*) { return driver().syncTotal(); }

UINT16 EFIAPI opGetDefaultStrip(UINT32 level, UINT8, UINT8)
{
    const LevelRule* rule = ruleOf(level);
    return rule != nullptr ? rule->defaultStripKb : 64;
}

UINT8 EFIAPI opGetMinDisks(UINT32 level)
{
    const LevelRule* rule = ruleOf(level);
    return rule != nullptr ? rule->minDisks : 2;
}

// For RAID 5, two disks give 34, three to six give 0 and seven give 10. A level without a rule
// gives 9.
UINT32 EFIAPI opCheckLevelForDiskCount(UINT8 count, UINT32 level)
{
    const LevelRule* rule = ruleOf(level);
    if (rule == nullptr) return 9;
    if (count < rule->minDisks) return rule->tooFew;
    if (count > rule->maxDisks) return rule->tooMany;
    return 0;
}

// An id holds the major part above the low byte and the minor part in it: 0x0102 splits into 1 and
// 2. parseDiskIdText() packs typed ids the same way, so the two must change together.
UINT8 EFIAPI opGetDiskIdMajor(UINT32 id) { return static_cast<UINT8>(id >> 8); }
UINT8 EFIAPI opGetDiskIdMinor(UINT32 id) { return static_cast<UINT8>(id); }
UINT32 EFIAPI opGetDiskIdFromParts(UINT8 major, UINT8 minor) { return (UINT32{major} << 8) | minor; }

// Looks for the disk's target number, not its place in the list. The pointer leads into the
// driver's state, so use it before anything rereads that state.
const PreOsDisk* diskWithId(UINT32 id)
{
    for (const PreOsDisk& disk : state().disks) {
        if (disk.target == id) return &disk;
    }
    return nullptr;
}

// Interface kinds: 1 SATA, 2 NVMe (PCI Express).
UINT32 EFIAPI opGetDiskInterfaceKind(UINT32 id)
{
    const PreOsDisk* disk = diskWithId(id);
    return disk == nullptr ? 0 : disk->nvme ? 2 : 1;
}
UINT32 EFIAPI opGetDiskInterfaceSubKind(UINT32) { return 0; }
const char* EFIAPI opGetDiskTypeText(UINT32 id)
{
    const PreOsDisk* disk = diskWithId(id);
    return disk == nullptr ? "Unknown" : disk->solidState ? "SSD" : "HDD";
}
const char* EFIAPI opGetInterfaceText(UINT32 kind, UINT32)
{
    return kind == 1 ? "SATA" : kind == 2 ? "PCIe NVMe" : "Unknown";
}

UINT16 EFIAPI opConcatenate(const char* fast, const char* slow, UINT32, UINT8)
{
    return driver().concatenate(fast, slow);
}
// No drive pair on this platform is ever concatenated: nothing to separate.
UINT16 EFIAPI opDeconcatenate(UINT8, SeparationProgress*) { return kNothingToSeparate; }
UINT32 EFIAPI opGetNuvellVolumeInfo(NuvellVolumeRecord*) { return PreOsRaidConfig::kNoSuchVolume; }

// Builds the table that install() copies into each protocol instance. A new operation has to be
// assigned here as well, or the tool cannot reach its function.
RaidConfigOperations allOperations()
{
    RaidConfigOperations ops{};
    ops.getArrayCount = opGetArrayCount;
    ops.getArrayInfo = opGetArrayInfo;
    ops.getDiskInfo = opGetDiskInfo;
    ops.createVolume = opCreateVolume;
    ops.getVolumeInfo = opGetVolumeInfo;
    ops.setDiskSelected = opSetDiskSelected;
    ops.deleteVolume = opDeleteVolume;
    ops.getMinVolumeSize = opGetMinVolumeSize;
    ops.isLevelAllowedOnArray = opIsLevelAllowedOnArray;
    ops.getLevelDiskMask = opGetLevelDiskMask;
    ops.getDefaultRaidLevel = opGetDefaultRaidLevel;
    ops.resetDiskMetadata = opResetDiskMetadata;
    ops.getStripMask = opGetStripMask;
    ops.getStatusText = opGetStatusText;
    ops.getStateText = opGetStateText;
    ops.getDiskCount = opGetDiskCount;
    ops.getVolumeCount = opGetVolumeCount;
    ops.getPresentDiskCount = opGetPresentDiskCount;
    ops.stripBitToKb = opStripBitToKb;
    ops.markSpare = opMarkSpare;
    ops.isFeatureSupported = opIsFeatureSupported;
    ops.getVersionTable = opGetVersionTable;
    ops.isVolumeHidden = opIsVolumeHidden;
    ops.isDiskHiddenFromVolumeList = opIsDiskHiddenFromVolumeList;
    ops.endConfigurationCommand = opEndConfigurationCommand;
    ops.enableRecoveryDisk = opEnableRecoveryDisk;
    ops.checkRecoveryAction = opCheckRecoveryAction;
    ops.removeAcceleration = opRemoveAcceleration;
    ops.isHibernateResume = opIsHibernateResume;
    ops.isVolumeAccelerated = opIsVolumeAccelerated;
    ops.startSync = opStartSync;
    ops.syncStep = opSyncStep;
    ops.finishSync = opFinishSync;
    ops.getSyncTotal = opGetSyncTotal;
    ops.getDefaultStrip = opGetDefaultStrip;
    ops.getMinDisks = opGetMinDisks;
    ops.checkLevelForDiskCount = opCheckLevelForDiskCount;
    ops.stripKbToBit = opStripKbToBit;
    ops.getDiskIdMajor = opGetDiskIdMajor;
    ops.getDiskInterfaceKind = opGetDiskInterfaceKind;
    ops.getDiskInterfaceSubKind = opGetDiskInterfaceSubKind;
    ops.getDiskIdMinor = opGetDiskIdMinor;
    ops.getDiskIdFromParts = opGetDiskIdFromParts;
    ops.getDiskTypeText = opGetDiskTypeText;
    ops.getInterfaceText = opGetInterfaceText;
    ops.concatenate = opConcatenate;
    ops.deconcatenate = opDeconcatenate;
    ops.getNuvellVolumeInfo = opGetNuvellVolumeInfo;
    return ops;
}

FirmwareVersionRecord makeVersionRecord()
{
    FirmwareVersionRecord record{};
    std::memcpy(record.signature, "$VER", 4);
    record.headerMajor = 2;
    record.headerMinor = 2;
    record.major = 21;
    record.minor = 1;
    record.build = 5003;
    record.length = sizeof(record);
    record.raidLevels = 0x0F;
    record.stripSizes = kStrip4To128;
    // Equals the largest maxDisks in kRules; change both together.
    record.maxDisksPerArray = 6;
    // The record's bytes sum to zero.
    uint8_t sum = 0;
    // The sum runs while the checksum byte is still zero from the initialisation, and after the
    // other fields are set. A field changed later would break the zero sum.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof(record); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    // With a sum of 0x30 the checksum is 0xD0, and together they wrap to zero. A sum of 0 gives
    // 0x100, which the cast turns into 0.
    record.checksum = static_cast<uint8_t>(0x100 - sum);
    return record;
}

}  // namespace

// Recovery is tested first, so such a volume shows its own mask whatever level it is built on.
uint32_t levelMaskOf(const PreOsVolume& volume)
{
    if (volume.recovery) return kMaskRecovery;
    switch (volume.level) {
    // A single-disk RAID 0 reports 32, which has no row in kRules: it can be shown, but not asked
    // for as a new volume.
    case 0: return volume.members == 1 ? 32 : kMaskRaid0;
    case 1: return kMaskRaid1;
    case 5: return kMaskRaid5;
    case 10: return kMaskRaid10;
    default: return 0;
    }
}

PreOsRaidConfig::PreOsRaidConfig(efisim::UefiFirmware& firmware, PreOsRaidDrives& drives)
    : firmware_(firmware), drives_(drives), version_(makeVersionRecord())
{
    // The operations can serve one driver only, so a second one stops the program before it takes
    // over the first one's callers.
    if (g_driver != nullptr) {
        std::fprintf(stderr, "one firmware RAID driver at a time\n");
        std::abort();
    }
    g_driver = this;
    // Loads the state before install() can publish the protocol, so that the first operation
    // already finds the disks.
    reread();
}

// Withdraws each instance from the firmware while its memory still exists. handles_ and instances_
// are paired by index, which is why install() adds to both.
PreOsRaidConfig::~PreOsRaidConfig()
{
    for (size_t i = 0; i < instances_.size(); ++i) {
        firmware_.uninstallProtocol(handles_[i], kRaidConfigProtocolGuid, instances_[i].get());
    }
    g_driver = nullptr;
}

PreOsRaidConfig& PreOsRaidConfig::current()
{
    if (g_driver == nullptr) {
        std::fprintf(stderr, "RAID operation called without the firmware RAID driver\n");
        std::abort();
    }
    return *g_driver;
}

// Each call publishes another instance on a handle of its own, and all of them work on this one
// driver.
RaidConfigProtocol& PreOsRaidConfig::install()
{
    // The instance lives on the heap because the firmware keeps its address: growing instances_
    // moves the owning pointers but not the protocol itself.
    instances_.push_back(
        std::make_unique<RaidConfigProtocol>(RaidConfigProtocol{kRaidConfigVersion, kRaidConfigSize, "JOX", allOperations()}));
    EFI_HANDLE handle = nullptr;
    firmware_.installProtocol(&handle, kRaidConfigProtocolGuid, instances_.back().get());
    handles_.push_back(handle);
    return *instances_.back();
}

// Keeps the reason so that statusText(kRefused) can show it. There is room for one reason only, so
// the tool has to ask before the next refusal replaces it.
uint32_t PreOsRaidConfig::refused(const std::string& why)
{
    lastRefusal_ = why;
    return kRefused;
}

uint32_t PreOsRaidConfig::select(uint8_t disk, bool on)
{
    if (disk >= state_.disks.size()) return kNoSuchDisk;
    const PreOsDisk& d = state_.disks[disk];
    // Refuses only switching on: a disk claimed since it was selected can still be switched off.
    if (on && (d.array >= 0 || d.metadata || d.largeSectors)) return kDiskInUse;
    selected_[disk] = on;
    return kOk;
}

// Bit i stands for disk i: if disks 0 and 2 qualify, the mask is 5. For a new array the free disks
// qualify, and for a volume in an existing array the members of arrays that allow the level.
uint32_t PreOsRaidConfig::levelDiskMask(uint32_t levelMask, bool newArray) const
{
    if (ruleOf(levelMask) == nullptr) return 0;
    uint32_t mask = 0;
    // Stops at 32 because the mask has no further bits, and shifting a 32-bit value by 32 is
    // undefined.
    for (size_t i = 0; i < state_.disks.size() && i < 32; ++i) {
        const PreOsDisk& d = state_.disks[i];
        const bool usable = newArray ? d.array < 0 && !d.metadata && !d.largeSectors
                                     : d.array >= 0 && levelAllowedOnArray(static_cast<uint8_t>(d.array), levelMask);
        if (usable) mask |= 1u << i;
    }
    return mask;
}

// Both the mask shown to the tool and the creation itself ask this, so the two agree. An array of
// four healthy disks whose volumes are normal allows RAID 0, 5 and 10, but not RAID 1, which takes
// exactly two.
bool PreOsRaidConfig::levelAllowedOnArray(uint8_t array, uint32_t levelMask) const
{
    const LevelRule* rule = ruleOf(levelMask);
    if (rule == nullptr || array >= state_.arrays) return false;
    size_t members = 0;
    for (const PreOsDisk& d : state_.disks) {
        if (d.array != array) continue;
        // A volume added to an array with a failed member would start degraded.
        if (d.failed) return false;
        ++members;
    }
    // A volume of the array takes every member, so the level must fit their count.
    if (members < rule->minDisks || members > rule->maxDisks) return false;
    for (const PreOsVolume& v : state_.volumes) {
        // A migration or a cache changes the array's layout: that is the OS driver's.
        if (v.array == array && (v.migrating || v.cacheDevice || v.accelerated || v.state >= 2)) return false;
    }
    return true;
}

// The size query and the real creation pass through the same checks, so a request refused for its
// name, level, strip or disks is refused in both. Nothing reaches the drives before
// sizeOrCreate().
uint32_t PreOsRaidConfig::createVolume(RaidCreateParameters* parameters, uint8_t array, bool commit, bool clearStart)
{
    if (parameters == nullptr || parameters->name == nullptr) return kBadArgument;
    // The name is the caller's text: bounded before it is taken.
    const size_t nameLength = strnlen(parameters->name, 17);
    // A length of 17 means that no terminator was found within the bound, so the name is longer
    // than the 16 characters allowed.
    if (nameLength == 0 || nameLength > 16) return kBadName;
    const LevelRule* rule = ruleOf(parameters->levelMask);
    if (rule == nullptr) return kBadLevel;
    const uint16_t bit = opStripKbToBit(parameters->stripKb);
    // The strip must exist and suit the level: 128 KB is bit 0x20, which RAID 0 has in 0x3F but
    // RAID 10 lacks in 0x1F, so there the answer is kBadStrip.
    if (bit == 0 || (bit & rule->strips) == 0) return kBadStrip;
    PreOsCreate request;
    request.name.assign(parameters->name, nameLength);
    request.level = levelOfMask(parameters->levelMask);
    request.stripKiB = parameters->stripKb;
    request.clearStart = clearStart;
    // The engine takes up a recovery volume only as the only volume of its
    // system: a volume made beside it would cost the recovery volume.
    if (hasRecovery()) return refused("A recovery volume is the only volume of its system");
    // An existing array brings its own members, so the disks selected in the tool matter only for
    // a new one.
    if (array != kNewArray) return createInArray(parameters, request, array, commit);
    for (size_t i = 0; i < selected_.size(); ++i) {
        if (selected_[i]) request.disks.push_back(i);
    }
    // An empty selection gets its own answer, so that the user is not told the level is wrong.
    if (request.disks.empty()) return kNoDisksSelected;
    if (request.disks.size() < rule->minDisks || request.disks.size() > rule->maxDisks) return kBadLevel;
    return sizeOrCreate(parameters, request, commit);
}

// The checks run from the array to its members so that the tool gets the most exact reason. A
// volume here spans the whole array, so the member list comes from the state and not from the
// caller.
uint32_t PreOsRaidConfig::createInArray(RaidCreateParameters* parameters, PreOsCreate& request, uint8_t array,
                                        bool commit)
{
    if (array >= state_.arrays) return kNoSuchArray;
    const size_t volumes = static_cast<size_t>(std::count_if(
        state_.volumes.begin(), state_.volumes.end(), [&](const PreOsVolume& v) { return v.array == array; }));
    if (volumes >= 2) return kArrayFull;
    if (!levelAllowedOnArray(array, parameters->levelMask)) return kLevelNotOnArray;
    request.array = array;
    for (size_t i = 0; i < state_.disks.size(); ++i) {
        if (state_.disks[i].array != array) continue;
        // One full member is enough to refuse, since the new volume needs space on each of them.
        if (state_.disks[i].freeBlocks == 0) return kNoFreeSpace;
        request.disks.push_back(i);
    }
    return sizeOrCreate(parameters, request, commit);
}

// Without commit the tool asks how large the volume may be; with it the
// volume is written.
uint32_t PreOsRaidConfig::sizeOrCreate(RaidCreateParameters* parameters, PreOsCreate& request, bool commit)
{
    // The query changes nothing on the drives, so it needs no reread. The answer goes back in the
    // caller's own sizeMb, capped to fit its 32 bits.
    if (!commit) {
        const PreOsResult largest = drives_.largest(request);
        if (!largest.done) return refused(largest.why);
        parameters->sizeMb = static_cast<UINT32>(std::min<uint64_t>(largest.largestMiB, 0xFFFFFFFE));
        return kOk;
    }
    // The marker for all remaining capacity goes to the drives as a size of zero.
    request.sizeMiB = parameters->sizeMb == kAllRemainingCapacity ? 0 : parameters->sizeMb;
    const PreOsResult created = drives_.create(request);
    // Rereads before looking at the result, because a creation that failed halfway may also have
    // changed the drives. The other changing calls keep the same order.
    reread();
    return created.done ? kOk : refused(created.why);
}

uint32_t PreOsRaidConfig::deleteVolume(uint8_t volume)
{
    if (volume >= state_.volumes.size()) return kNoSuchVolume;
    // A cache device's frames may be the only copy of what its accelerated
    // volume was last written with; only the OS driver can write them back
    // and detach the cache before the device goes.
    if (state_.volumes[volume].cacheDevice) return kCacheDeviceInUse;
    const PreOsResult removed = drives_.remove(volume);
    reread();
    return removed.done ? kOk : refused(removed.why);
}

// Checks only the index here; whether the disk may be reset is for drives_ to decide, and its
// reason is passed on to the tool.
uint32_t PreOsRaidConfig::resetDisk(uint8_t disk)
{
    if (disk >= state_.disks.size()) return kNoSuchDisk;
    const PreOsResult reset = drives_.reset(disk);
    reread();
    return reset.done ? kOk : refused(reset.why);
}

uint32_t PreOsRaidConfig::markSpare(uint8_t disk)
{
    if (disk >= state_.disks.size()) return kNoSuchDisk;
    const PreOsDisk& d = state_.disks[disk];
    // The same test as in select(): a disk with metadata may belong to an array that is not
    // recognised here, so it is not turned into a spare.
    if (d.array >= 0 || d.metadata || d.largeSectors) return kNotSpareable;
    const PreOsResult marked = drives_.markSpare(disk);
    reread();
    return marked.done ? kOk : refused(marked.why);
}

namespace {

// A disk id as the tool's user writes it: "minor" or "major.minor", decimal.
// The text is the caller's: bounded before it is read.
bool parseDiskIdText(const char* text, uint32_t* id)
{
    // Reads "5" as 5 and "1.2" as 258. It refuses ".5", "1.", "1.2.3" and "256", since each part
    // needs at least one digit and must fit in a byte.
    if (text == nullptr) return false;
    const size_t length = strnlen(text, 11);
    if (length == 0 || length > 10) return false;
    uint32_t parts[2] = {0, 0};
    unsigned part = 0;
    bool digits = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '.' && part == 0 && digits) {
            part = 1;
            digits = false;
            continue;
        }
        if (c < '0' || c > '9') return false;
        parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps the sum small: the next step reaches at most 255 * 10 +
        // 9, so a long run of digits cannot overflow.
        if (parts[part] > 0xFF) return false;
        digits = true;
    }
    if (!digits) return false;
    *id = part == 0 ? parts[0] : (parts[0] << 8) | parts[1];
    return true;
}

}  // namespace

// The drives are checked as the tool names them, so that a mistyped id is
// told apart from what this platform cannot do: join a fast drive to a slow
// one. The engine keeps no such pair, so none is ever made.
uint16_t PreOsRaidConfig::concatenate(const char* fast, const char* slow) const
{
    uint32_t fastId = 0;
    uint32_t slowId = 0;
    // A text that does not parse and an id that no disk has get the same answer: the disk was not
    // found.
    const PreOsDisk* fastDisk = parseDiskIdText(fast, &fastId) ? diskWithId(fastId) : nullptr;
    if (fastDisk == nullptr) return kConcatFastNotFound;
    const PreOsDisk* slowDisk = parseDiskIdText(slow, &slowId) ? diskWithId(slowId) : nullptr;
    if (slowDisk == nullptr) return kConcatSlowNotFound;
    if (fastDisk == slowDisk) return kConcatInternalError;
    // Equal sizes pass this test and, like the remaining valid pairs, end at the answer for an
    // unsupported platform.
    if (fastDisk->blocks > slowDisk->blocks) return kConcatFastLarger;
    return kConcatUnsupportedPlatform;
}

const PreOsVolume* PreOsRaidConfig::volumeOfRecord(const RaidVolumeRecord* record) const
{
    // The record is the caller's copy of one of ours: its index and name must both match.
    if (record == nullptr || record->targetId >= state_.volumes.size()) return nullptr;
    const PreOsVolume& volume = state_.volumes[record->targetId];
    // The name is padded with zeros to the field's full size, so the comparison covers the tail as
    // well and "Vol" does not match "Vol1". A record whose index now belongs to a volume of
    // another name gives null.
    char name[sizeof(record->name)] = {};
    std::memcpy(name, volume.name.data(), std::min(volume.name.size(), sizeof(name)));
    return std::memcmp(name, record->name, sizeof(name)) == 0 ? &volume : nullptr;
}

// A cache device alone is enough, so the tool still offers its acceleration commands when the
// accelerated volume is not there.
bool PreOsRaidConfig::hasAcceleration() const
{
    return std::any_of(state_.volumes.begin(), state_.volumes.end(),
                       [](const PreOsVolume& v) { return v.accelerated || v.cacheDevice; });
}

const char* PreOsRaidConfig::statusText(uint32_t status) const
{
    switch (status) {
    case kOk: return "Success";
    // Points into lastRefusal_, so the text is good only until another refusal is stored.
    case kRefused: return lastRefusal_.c_str();
    case kNoSuchDisk: return "No such disk";
    case kNoSuchVolume: return "No such volume";
    case kNoSuchArray: return "No such array";
    case kDiskInUse: return "The disk is in use";
    case kBadLevel: return "Invalid RAID level for the selected disks";
    case kBadStrip: return "Invalid strip size";
    case kBadName: return "Invalid volume name";
    case kNoDisksSelected: return "No disks selected";
    case kBadArgument: return "Invalid parameter";
    case kNotSpareable: return "Only a disk outside every array and without RAID metadata can be a spare";
    case kArrayFull: return "The array already holds two volumes";
    case kNoFreeSpace: return "The array has no free space for another volume";
    case kLevelNotOnArray: return "The RAID level is not allowed on the selected array";
    case kCacheDeviceInUse: return "The volume holds a cache: delete it once the operating system runs";
    case kNotAccelerated: return "No accelerated volume has this pair identifier";
    case kWriteBackFailed: return lastRefusal_.c_str();
    case kNoSync: return "No synchronization was started";
    case kNotRecoveryVolume: return "The volume is not a recovery volume";
    case kNotProvided: return "Operation not provided";
    default: return "Unknown status";
    }
}

// ---- Writing a cache back to its volume --------------------------------------

namespace {

// Sync offsets step by 512 and must stay below a 32-bit total.
constexpr uint32_t kSyncUnit = 512;
// Comes to 8388607 steps; times 512 that is 4294966784, which still fits in 32 bits.
// CacheWriteBack::open() groups extents so as not to exceed it.
constexpr size_t kMostSyncSteps = 0xFFFFFFFFu / kSyncUnit;

// The newest image of every volume on the drives: each member carries its
// array's image, and the highest generation speaks for the array.
std::vector<preos::RaidVolumeInfo> newestVolumes(const std::vector<preos::PreOsDrive>& drives)
{
    std::vector<preos::RaidVolumeInfo> found;
    for (const preos::PreOsDrive& d : drives) {
        if (d.device == nullptr) continue;
        std::string why;
        auto volumes = preos::readRaidMetadata(*d.device, &why);
        // A drive without readable metadata is passed over, because the volumes may still be found
        // on the other drives.
        if (!volumes) continue;
        for (preos::RaidVolumeInfo& v : *volumes) {
            auto same = std::find_if(found.begin(), found.end(), [&](const preos::RaidVolumeInfo& f) {
                return f.family == v.family && f.volumeId == v.volumeId;
            });
            // Family and volume identifier together name a volume. On equal generations the image
            // found first stays.
            if (same == found.end()) {
                found.push_back(std::move(v));
            } else if (same->generation < v.generation) {
                *same = std::move(v);
            }
        }
    }
    return found;
}

// Keeps the members in the order of the metadata, with null in the place of a missing drive: the
// position in the list decides which strips a member holds. RaidVolumeDevice::open() judges
// whether the volume can do without it.
std::unique_ptr<preos::RaidVolumeDevice> openOnDrives(const preos::RaidVolumeInfo& info,
                                                      const std::vector<preos::PreOsDrive>& drives, std::string* why)
{
    std::vector<preos::SectorDevice*> members;
    for (const std::string& serial : info.memberSerials) {
        auto it = std::find_if(drives.begin(), drives.end(), [&](const preos::PreOsDrive& d) { return d.serial == serial; });
        members.push_back(it == drives.end() ? nullptr : it->device);
    }
    return preos::RaidVolumeDevice::open(info, std::move(members), why);
}

}  // namespace

CacheWriteBack::~CacheWriteBack() = default;

// Finds the accelerated volume by name, then its cache device through the binding in its metadata,
// opens both and asks the cache what the volume lacks. Nothing is written here, and a failure at
// any point gives null with the reason in why.
std::unique_ptr<CacheWriteBack> CacheWriteBack::open(const std::vector<preos::PreOsDrive>& drives,
                                                     const std::string& volume, std::string* why)
{
    auto refuse = [&](std::string text) -> std::unique_ptr<CacheWriteBack> {
        if (why != nullptr) *why = std::move(text);
        return nullptr;
    };
    const std::vector<preos::RaidVolumeInfo> volumes = newestVolumes(drives);
    auto accelerated = std::find_if(volumes.begin(), volumes.end(), [&](const preos::RaidVolumeInfo& v) {
        return v.isAccelerated() && v.name == volume;
    });
    if (accelerated == volumes.end()) return refuse("no accelerated volume " + volume + " on the drives");
    auto device = std::find_if(volumes.begin(), volumes.end(), [&](const preos::RaidVolumeInfo& v) {
        return v.isCacheDevice() && v.family == accelerated->boundFamily && v.volumeId == accelerated->boundVolumeId;
    });
    if (device == volumes.end()) return refuse("the cache device of " + volume + " is missing");
    std::unique_ptr<CacheWriteBack> w(new CacheWriteBack());
    // finish() needs the drives again to rewrite the mark, long after this call has returned.
    w->drives_ = drives;
    w->name_ = volume;
    w->family_ = accelerated->family;
    w->volumeId_ = accelerated->volumeId;
    std::string problem;
    w->cacheDevice_ = openOnDrives(*device, drives, &problem);
    if (!w->cacheDevice_) return refuse("the cache device " + device->name + " cannot be read: " + problem);
    w->volume_ = openOnDrives(*accelerated, drives, &problem);
    if (!w->volume_) return refuse("the volume " + volume + " cannot be written: " + problem);
    // The cache reader works on *cacheDevice_, and later on *volume_, so this object has to keep
    // both devices for as long as it uses cache_.
    w->cache_ = std::make_unique<preos::CacheFirmware>(*w->cacheDevice_);
    if (!w->cache_->powerOn()) return refuse("the cache cannot be read: " + w->cache_->report().problem);
    // The volume is attached before the extents are asked for, because what is newer can be told
    // only against a given volume.
    w->cache_->attachVolume(*w->volume_, w->family_, w->volumeId_);
    std::optional<std::vector<preos::Extent>> extents = w->cache_->extentsNewerThanVolume();
    // No answer differs from an empty list: an empty list means there is nothing to write, while
    // no answer must stop the caller from taking the volume as complete.
    if (!extents) return refuse("the cache cannot tell what it holds that " + volume + " lacks");
    w->extents_ = std::move(*extents);
    // Rounds up so that the step count stays within kMostSyncSteps: 1000 extents go one to a step,
    // 10000000 go two to a step and make 5000000 steps. The minimum of 1 keeps steps() from
    // dividing by zero when there are no extents.
    w->perStep_ = std::max<size_t>(1, (w->extents_.size() + kMostSyncSteps - 1) / kMostSyncSteps);
    // Needs extents_ and perStep_ in place, since steps() is worked out from both.
    w->done_.assign(w->steps(), false);
    return w;
}

// Rounds up: five extents at two a step make three steps, and no extents make none.
size_t CacheWriteBack::steps() const { return (extents_.size() + perStep_ - 1) / perStep_; }

// Steps may come in any order and may be repeated. A step that fails stays marked as not done, so
// finish() refuses until it has been run again with success.
bool CacheWriteBack::step(size_t index)
{
    if (index >= done_.size()) return false;
    std::vector<uint8_t> data;
    // The last step may be short: with five extents at two a step, step 2 covers extent 4 alone.
    const size_t end = std::min(extents_.size(), (index + 1) * perStep_);
    for (size_t i = index * perStep_; i < end; ++i) {
        const preos::Extent& e = extents_[i];
        // Widens before multiplying, so that a large extent does not overflow 32 bits.
        data.resize(static_cast<size_t>(e.sectors) * preos::kSectorBytes);
        // Reads through the cache, which has the newer data, but writes to the volume directly,
        // past the cache. If an extent fails, those before it in the step are already written, and
        // a repeat writes them again.
        if (!cache_->read(e.lba, e.sectors, data.data()) || !volume_->write(e.lba, e.sectors, data.data())) return false;
    }
    done_[index] = true;
    return true;
}

// True when there are no steps at all, so a cache with nothing to add can be finished at once.
bool CacheWriteBack::allDone() const { return std::all_of(done_.begin(), done_.end(), [](bool d) { return d; }); }

// Clearing the mark declares that the volume lacks nothing, so it comes last.
bool CacheWriteBack::finish(std::string* why)
{
    if (!allDone()) {
        if (why != nullptr) *why = "not all of the cache's data reached " + name_;
        return false;
    }
    // Data still waiting in a member's own write cache could be lost with the power. The flush
    // therefore comes before the mark is cleared, or the volume would claim data it does not have.
    if (!volume_->flush()) {
        if (why != nullptr) *why = "the members of " + name_ + " could not be flushed";
        return false;
    }
    return preos::clearCacheDirtyMark(drives_, family_, volumeId_, why);
}

// The answers in this group refuse the work and give a reason, which PreOsRaidConfig passes on to
// the tool.
PreOsResult PreOsRaidDrives::detachCache(size_t)
{
    return PreOsResult{false, "these drives offer no cache work", 0};
}

// removeAcceleration() asks this before it opens the cache, so a refusal here means that no data
// has been moved.
PreOsResult PreOsRaidDrives::checkDetachCache(size_t)
{
    return PreOsResult{false, "these drives offer no cache work", 0};
}

// A refusal here does not fail removeAcceleration(): the cache is already off, and the single-disk
// volume simply stays.
PreOsResult PreOsRaidDrives::releaseSingleDisk(size_t)
{
    return PreOsResult{false, "these drives keep no single-disk volume to release", 0};
}

PreOsResult PreOsRaidDrives::switchRecovery(size_t, bool, bool)
{
    return PreOsResult{false, "these drives keep no recovery volume", 0};
}

bool PreOsRaidConfig::hasRecovery() const
{
    return std::any_of(state_.volumes.begin(), state_.volumes.end(), [](const PreOsVolume& v) { return v.recovery; });
}

// Allowed as the engine would allow it: a recovery volume that is not
// migrating or failed, every member present, the disk to enable usable.
bool PreOsRaidConfig::recoveryActionAllowed(uint8_t volume, uint8_t which)
{
    if (volume >= state_.volumes.size() || !state_.volumes[volume].recovery) return false;
    if (which != kRecoveryMaster && which != kRecoveryDisk) return false;
    // The last argument false only asks whether the switch would be accepted; enableRecoveryDisk()
    // passes true and rereads the state afterwards.
    return drives_.switchRecovery(volume, which == kRecoveryMaster, false).done;
}

uint32_t PreOsRaidConfig::enableRecoveryDisk(uint8_t volume, uint8_t which)
{
    if (volume >= state_.volumes.size()) return kNoSuchVolume;
    if (!state_.volumes[volume].recovery) return kNotRecoveryVolume;
    if (which != kRecoveryMaster && which != kRecoveryDisk) return kBadArgument;
    const PreOsResult switched = drives_.switchRecovery(volume, which == kRecoveryMaster, true);
    reread();
    return switched.done ? kOk : refused(switched.why);
}

// Returns the index of the accelerated volume with this identifier, or -1. Callers must test for
// -1 before using it as an index.
int PreOsRaidConfig::acceleratedByPair(const char* pairId) const
{
    if (pairId == nullptr) return -1;
    // The identifier is the caller's text: at most the record's field is read.
    const size_t length = strnlen(pairId, sizeof(RaidVolumeRecord::pairId));
    // A length equal to the whole field means that no terminator was found in it, which
    // opGetVolumeInfo() never produces.
    if (length == 0 || length == sizeof(RaidVolumeRecord::pairId)) return -1;
    for (size_t i = 0; i < state_.volumes.size(); ++i) {
        const PreOsVolume& v = state_.volumes[i];
        // Cuts the name as opGetVolumeInfo() cuts it for pairId, so that a long name still matches
        // the identifier the tool was shown.
        const size_t shown = std::min(v.name.size(), sizeof(RaidVolumeRecord::pairId) - 1);
        if (v.accelerated && length == shown && std::memcmp(v.name.data(), pairId, length) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint32_t PreOsRaidConfig::startSync()
{
    // Starting again drops an unfinished synchronisation. Its mark has not been cleared, so the
    // volume still counts as lacking data.
    sync_.reset();
    syncRefusal_.clear();
    // Set before anything can fail, so that after a failed start syncTotal() and syncStep() can
    // tell it from one that was never asked for.
    syncStarted_ = true;
    // Takes the first accelerated volume marked dirty; one call serves one volume.
    auto dirty = std::find_if(state_.volumes.begin(), state_.volumes.end(),
                              [](const PreOsVolume& v) { return v.accelerated && v.cacheDirty; });
    if (dirty == state_.volumes.end()) {
        syncRefusal_ = "No accelerated volume holds data to synchronize";
        return kNotAccelerated;
    }
    sync_ = CacheWriteBack::open(drives_.sectorDrives(), dirty->name, &syncRefusal_);
    return sync_ ? kOk : refused(syncRefusal_);
}

uint32_t PreOsRaidConfig::syncTotal() const
{
    // A synchronisation that cannot run still has one step, which fails, so
    // that the tool reports errors instead of a synchronisation that did not happen.
    if (!sync_) return syncStarted_ ? kSyncUnit : 0;
    // Cannot overflow, because perStep_ was chosen to keep the step count within kMostSyncSteps.
    return static_cast<uint32_t>(sync_->steps() * kSyncUnit);
}

uint16_t PreOsRaidConfig::syncStep(uint32_t offset)
{
    // After a failed start, each step repeats the reason kept from it; without a start the answer
    // is kNoSync.
    if (!sync_) return static_cast<uint16_t>(syncStarted_ ? refused(syncRefusal_) : kNoSync);
    // Accepts only exact step offsets: with three steps, 1024 is the last good one, while 700 is
    // not a multiple of 512 and 1536 is past the end.
    if (offset % kSyncUnit != 0 || offset / kSyncUnit >= sync_->steps()) return kBadArgument;
    if (sync_->step(offset / kSyncUnit)) return kOk;
    lastRefusal_ = "Part of the cache's data could not be written to " + sync_->volumeName();
    return kWriteBackFailed;
}

void PreOsRaidConfig::finishSync(const char* pairId)
{
    // Taken out of the member first, so that the synchronisation is over whichever way this
    // returns, and a new start is needed to go on.
    std::unique_ptr<CacheWriteBack> sync = std::move(sync_);
    syncStarted_ = false;
    // The mark goes only for the volume synchronised, and only when every step reached it.
    const int named = acceleratedByPair(pairId);
    if (!sync || named < 0 || state_.volumes[static_cast<size_t>(named)].name != sync->volumeName()) return;
    std::string why;
    // The operation returns nothing, so a failure is left in lastRefusal_ and the mark stays set.
    if (!sync->finish(&why)) lastRefusal_ = why;
    sync.reset();
    reread();
}

// Works in a fixed order: ask whether the cache can come off, write its data back, clear the mark,
// then detach. A failure before the detach leaves the volume accelerated, so the data in the cache
// can still be reached.
uint32_t PreOsRaidConfig::removeAcceleration(const char* pairId, uint8_t* alsoRemovedSingleDisk)
{
    // Cleared first, so that each early return leaves the flag at zero.
    if (alsoRemovedSingleDisk != nullptr) *alsoRemovedSingleDisk = 0;
    // A synchronisation left open reads a cache that is about to go.
    sync_.reset();
    syncStarted_ = false;
    const int index = acceleratedByPair(pairId);
    if (index < 0) return kNotAccelerated;
    const PreOsVolume& volume = state_.volumes[static_cast<size_t>(index)];
    // What would stop the cache coming off stops it before any data moves.
    const PreOsResult detachable = drives_.checkDetachCache(static_cast<size_t>(index));
    if (!detachable.done) return refused(detachable.why);
    // Whatever only the cache holds reaches the volume before the cache goes:
    // a cache that cannot be read refuses the removal, unless the volume's
    // mark says the cache holds nothing it lacks.
    std::string why;
    // Opens afresh from the drives instead of going by the dirty mark alone, so extents the cache
    // holds are written back even if the mark is clear.
    std::unique_ptr<CacheWriteBack> writeBack = CacheWriteBack::open(drives_.sectorDrives(), volume.name, &why);
    if (writeBack) {
        for (size_t i = 0; i < writeBack->steps(); ++i) {
            // Stops at the first failed step. The steps before it did no harm, as the volume now
            // holds what the cache would have given.
            if (!writeBack->step(i)) return refused("Part of the cache's data could not be written to " + volume.name +
                                                    "; the volume stays accelerated");
        }
        if (!writeBack->finish(&why)) return refused(why + "; the volume stays accelerated");
    } else if (volume.cacheDirty) {
        return refused(why + "; the volume stays accelerated");
    }
    // Releases the cache reader and its devices before the cache is detached, so that nothing
    // still works on a cache that is gone.
    writeBack.reset();
    // volume refers into state_, which the reread refreshes, so the name is copied for the search
    // that follows.
    const std::string name = volume.name;
    const PreOsResult detached = drives_.detachCache(static_cast<size_t>(index));
    reread();
    if (!detached.done) return refused(detached.why);
    // A pass-through disk the engine made a single-disk RAID 0 of, only so
    // that it could be accelerated, goes back to being that disk. Should that
    // be refused, the volume stays, still served, and the flag stays clear.
    for (size_t i = 0; i < state_.volumes.size(); ++i) {
        // Searches by name, because taking the cache off may have changed the volumes' order. Only
        // a single-member RAID 0 that is neither migrating nor still accelerated qualifies.
        const PreOsVolume& v = state_.volumes[i];
        if (v.name != name || v.level != 0 || v.members != 1 || v.migrating || v.accelerated) continue;
        const bool alone = std::count_if(state_.volumes.begin(), state_.volumes.end(),
                                         [&](const PreOsVolume& other) { return other.array == v.array; }) == 1;
        // Another volume on the same array still needs the disk as a member, so the disk is not
        // released.
        if (!alone) break;
        const PreOsResult released = drives_.releaseSingleDisk(i);
        reread();
        if (released.done && alsoRemovedSingleDisk != nullptr) *alsoRemovedSingleDisk = 1;
        // Ends the loop, because v and the index belong to the state from before the reread.
        break;
    }
    // The cache is off at this point, so the answer is success even when the single-disk volume
    // could not be released; the flag tells the two apart.
    return kOk;
}

}  // namespace hbxhw::firmware
