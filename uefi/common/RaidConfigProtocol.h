// The firmware RAID driver's configuration protocol as the configuration tool
// calls it, and the records it exchanges. The driver is not ours: these
// layouts are what both sides agree on, pinned below.
#pragma once

#include <efi/Efi.h>

namespace uefi {

inline constexpr EFI_GUID kRaidConfigProtocolGuid = {
    0x089B17F4, 0x0CBE, 0x4387, {0xAD, 0x55, 0xF3, 0xC1, 0x57, 0xB8, 0x13, 0xEF}};

// The client calls an instance only when it has the expected layout, so the version, slot count
// and size below have to change together with the structs they describe.
constexpr UINT32 kRaidConfigVersion = 4;
constexpr UINT32 kRaidConfigSlotCount = 53;
// The 16 bytes are the two 32-bit header fields and the name pointer, followed by one 8-byte
// pointer per slot: 16 + 53 * 8 = 440. This holds only where pointers are 64 bits wide.
constexpr UINT32 kRaidConfigSize = 16 + kRaidConfigSlotCount * 8;
static_assert(kRaidConfigSize == 440);

// Status the wrappers answer when an operation cannot be reached.
constexpr UINT32 kRaidNotProvided = 28;
// What the join and separation wrappers answer when the driver cannot be
// reached: the driver's own "internal error".
constexpr UINT16 kRaidJoinUnavailable = 14;

// The reserved spans stand where the compiler would otherwise pad or where the tool reads nothing,
// for example 17 + 21 + 2 = 40 puts totalBlocks on an 8-byte boundary. A new field has to be
// carved out of a reserved span so that nothing after it moves.
struct RaidDiskRecord {
    UINT8 reserved0[17];
    char serial[21];
    UINT8 reserved1[2];
    UINT64 totalBlocks;
    UINT64 freeBlocks;
    // A bit set. The disk commands test bit 9 for a SMART event and bit 6 for pass-through, and
    // ignore the rest.
    UINT32 stateFlags;
    UINT32 diskId;
    // Starts at 64 and fills the bytes up to arrayIndex at 105. A reader should not count on a
    // terminator inside it; the spare command copies it into a buffer one byte longer.
    char model[41];
    UINT8 arrayIndex;
    UINT8 reserved2[2];
    UINT32 attributes;
    UINT8 solidState;
    UINT8 reserved3[3];
    UINT32 stateCode;
    // The disk commands treat 1 as free and 2 as a member of an array; creation refuses a selected
    // disk with another value.
    UINT32 usage;
    UINT8 reserved4[4];
    // The metadata reset looks at the low two bits; when either is set, a disk that is not free
    // counts as having something to remove.
    UINT8 metadataBits;
    UINT8 reserved5[15];
};
static_assert(offsetof(RaidDiskRecord, serial) == 17);
static_assert(offsetof(RaidDiskRecord, totalBlocks) == 40);
static_assert(offsetof(RaidDiskRecord, stateFlags) == 56);
static_assert(offsetof(RaidDiskRecord, diskId) == 60);
static_assert(offsetof(RaidDiskRecord, model) == 64);
static_assert(offsetof(RaidDiskRecord, arrayIndex) == 105);
static_assert(offsetof(RaidDiskRecord, attributes) == 108);
static_assert(offsetof(RaidDiskRecord, solidState) == 112);
static_assert(offsetof(RaidDiskRecord, stateCode) == 116);
static_assert(offsetof(RaidDiskRecord, usage) == 120);
static_assert(offsetof(RaidDiskRecord, metadataBits) == 128);
static_assert(sizeof(RaidDiskRecord) == 144);

// Has two uses: the driver's record of a slot without a disk, and an entry the user did not list
// in the tool's own id tables.
constexpr UINT32 kNoDiskId = 0xFFFFFFFF;

struct RaidVolumeRecord {
    // A name may fill the 16 bytes without a terminator, so compare it with a bound, as
    // findVolumeByName does.
    char name[16];
    UINT8 reserved0;
    UINT8 targetId;
    UINT8 reserved1[2];
    // One bit per RAID level, not the level's number: RAID 5 is 4 here and RAID 10 is 8.
    UINT32 levelMask;
    UINT64 totalBlocks;
    UINT16 stripKb;
    UINT8 diskCount;
    UINT8 reserved2;
    UINT32 mapState;
    UINT8 domains;
    UINT8 reserved3[3];
    UINT32 migrationState;
    UINT8 arrayIndex;
    UINT8 reserved4[3];
    UINT32 flags;
    UINT8 reserved5[3];
    // Thirteen bytes from the odd offset 59 end exactly at accelerationState, 72. Being characters
    // they need no alignment, so no padding creeps in.
    char pairId[13];
    UINT8 accelerationState;
    UINT8 unsynchronised;
    UINT8 reserved6[10];
    UINT32 migrationType;
    UINT8 bootable;
    UINT8 reserved7[3];
    UINT32 stateCode;
    UINT32 levelCode;
    UINT8 reserved8[4];
    UINT32 cacheModeCode;
    UINT32 cacheModeStateCode;
    UINT8 reserved9[16];
};
static_assert(offsetof(RaidVolumeRecord, targetId) == 17);
static_assert(offsetof(RaidVolumeRecord, levelMask) == 20);
static_assert(offsetof(RaidVolumeRecord, totalBlocks) == 24);
static_assert(offsetof(RaidVolumeRecord, stripKb) == 32);
static_assert(offsetof(RaidVolumeRecord, diskCount) == 34);
static_assert(offsetof(RaidVolumeRecord, mapState) == 36);
static_assert(offsetof(RaidVolumeRecord, domains) == 40);
static_assert(offsetof(RaidVolumeRecord, migrationState) == 44);
static_assert(offsetof(RaidVolumeRecord, arrayIndex) == 48);
static_assert(offsetof(RaidVolumeRecord, flags) == 52);
static_assert(offsetof(RaidVolumeRecord, pairId) == 59);
static_assert(offsetof(RaidVolumeRecord, accelerationState) == 72);
static_assert(offsetof(RaidVolumeRecord, unsynchronised) == 73);
static_assert(offsetof(RaidVolumeRecord, migrationType) == 84);
static_assert(offsetof(RaidVolumeRecord, bootable) == 88);
static_assert(offsetof(RaidVolumeRecord, stateCode) == 92);
static_assert(offsetof(RaidVolumeRecord, levelCode) == 96);
static_assert(offsetof(RaidVolumeRecord, cacheModeCode) == 104);
static_assert(offsetof(RaidVolumeRecord, cacheModeStateCode) == 108);
static_assert(sizeof(RaidVolumeRecord) == 128);

struct RaidArrayRecord {
    UINT8 diskCount;
    UINT8 volumeCount;
    UINT8 reserved[2];
    UINT32 freeMb;
    UINT32 state;
    UINT32 totalMb;
};
static_assert(sizeof(RaidArrayRecord) == 16);

// Passed as sizeMb to ask for whatever space is left. It is also the largest 32-bit value, so a
// real size in MB compares below it.
constexpr UINT32 kAllRemainingCapacity = 0xFFFFFFFF;
// Stands in place of an array index when the volume is to be built from free disks instead of in
// an existing array.
constexpr UINT8 kNewArray = 255;

// Used in both directions: createCommand sends it once with commit 0, reads the largest possible
// size back from sizeMb, then sends the same struct with commit 1. The name is a borrowed pointer
// and has to stay valid across both calls.
struct RaidCreateParameters {
    const char* name;
    UINT32 sizeMb;
    UINT16 stripKb;
    UINT8 reserved[2];
    UINT32 levelMask;
    UINT8 reserved2[4];
};
static_assert(offsetof(RaidCreateParameters, sizeMb) == 8);
static_assert(offsetof(RaidCreateParameters, stripKb) == 12);
static_assert(offsetof(RaidCreateParameters, levelMask) == 16);

struct NuvellVolumeRecord {
    UINT64 totalBlocks;
    UINT8 reserved[8];
    UINT32 separationMode;
    char name[44];
};
static_assert(offsetof(NuvellVolumeRecord, separationMode) == 16);
static_assert(offsetof(NuvellVolumeRecord, name) == 20);
static_assert(sizeof(NuvellVolumeRecord) == 64);

// The driver calls this function, so an implementation must carry EFIAPI; with another calling
// convention the two arguments would arrive in the wrong registers.
typedef VOID(EFIAPI* SeparationProgressCallback)(VOID* context, INT32 percent);
struct SeparationProgress {
    SeparationProgressCallback callback;
    VOID* context;
};

// The firmware's version record, "$VER", as far as the tools read it.
struct FirmwareVersionRecord {
    // Four characters with no room for a terminator; compare it by count, not as a string.
    char signature[4];
    UINT8 headerMajor;
    UINT8 headerMinor;
    UINT16 major;
    UINT16 minor;
    UINT16 hotfix;
    UINT16 build;
    UINT8 length;
    UINT8 checksum;
    UINT16 raidLevels;
    UINT16 stripSizes;
    // createCommand refuses a selection with more disks than this, provided a version table was
    // found.
    UINT16 maxDisksPerArray;
    // Completes the 38 bytes. No member needs more than 2-byte alignment, so the compiler adds no
    // tail padding.
    UINT8 rest[16];
};
static_assert(offsetof(FirmwareVersionRecord, major) == 6);
static_assert(offsetof(FirmwareVersionRecord, build) == 12);
static_assert(offsetof(FirmwareVersionRecord, maxDisksPerArray) == 20);
static_assert(sizeof(FirmwareVersionRecord) == 38);

// Declared ahead because the operations take a pointer to the protocol, while the protocol holds
// the operations by value and so must be defined after them.
struct RaidConfigProtocol;

// The operations, one slot each. Those with arguments of their own take no
// instance; byte-sized arguments travel as 8-bit values.
struct RaidConfigOperations {
    UINT8(EFIAPI* getArrayCount)(RaidConfigProtocol* self);
    UINT32(EFIAPI* getArrayInfo)(UINT8 array, RaidArrayRecord* record);
    UINT32(EFIAPI* getDiskInfo)(UINT8 disk, RaidDiskRecord* record);
    UINT32(EFIAPI* createVolume)(RaidCreateParameters* parameters, UINT8 array, UINT8 commit,
                                 UINT8 clearPartitionTable);
    UINT32(EFIAPI* getVolumeInfo)(UINT8 volume, RaidVolumeRecord* record);
    // The last argument has no counterpart in the client's wrapper of the same name, so callers
    // there cannot choose it. The other slots with a parameter named zero or one follow the same
    // pattern.
    UINT32(EFIAPI* setDiskSelected)(UINT8 disk, UINT8 on, UINT8 zero);
    UINT32(EFIAPI* deleteVolume)(UINT8 volume);
    UINT16(EFIAPI* getMinVolumeSize)(RaidConfigProtocol* self, UINT8 zero);
    UINT8(EFIAPI* isLevelAllowedOnArray)(UINT8 array, UINT32 levelMask);
    UINT32(EFIAPI* getLevelDiskMask)(UINT32 levelMask, UINT8 newArray);
    UINT32(EFIAPI* getDefaultRaidLevel)(RaidConfigProtocol* self);
    UINT32(EFIAPI* resetDiskMetadata)(UINT8 disk);
    UINT16(EFIAPI* getStripMask)(UINT32 levelMask, UINT8 zero);
    const char*(EFIAPI* getStatusText)(UINT32 status);
    const char*(EFIAPI* getStateText)(UINT32 code);
    UINT8(EFIAPI* getDiskCount)(RaidConfigProtocol* self);
    UINT8(EFIAPI* getVolumeCount)(RaidConfigProtocol* self);
    UINT8(EFIAPI* getPresentDiskCount)(RaidConfigProtocol* self);
    UINT16(EFIAPI* stripBitToKb)(UINT16 stripBit);
    UINT32(EFIAPI* markSpare)(UINT8 disk);
    UINT8(EFIAPI* isFeatureSupported)(UINT8 feature);
    const FirmwareVersionRecord*(EFIAPI* getVersionTable)(RaidConfigProtocol* self);
    // Placeholders that keep the later slots in position. The number is the offset from the start
    // of the protocol: 16 + 22 * 8 = 192 for this one.
    VOID* unused192;
    VOID* unused200;
    VOID* unused208;
    UINT8(EFIAPI* isVolumeHidden)(const RaidVolumeRecord* record);
    UINT8(EFIAPI* isDiskHiddenFromVolumeList)(const RaidDiskRecord* record);
    VOID* unused232;
    VOID* unused240;
    UINT32(EFIAPI* endConfigurationCommand)(UINT8 zero);
    UINT32(EFIAPI* enableRecoveryDisk)(UINT8 volume, UINT8 which);
    UINT8(EFIAPI* checkRecoveryAction)(UINT8 volume, UINT8 which);
    UINT32(EFIAPI* removeAcceleration)(const char* pairId, UINT8* alsoRemovedSingleDisk);
    UINT8(EFIAPI* isHibernateResume)(RaidConfigProtocol* self);
    UINT8(EFIAPI* isVolumeAccelerated)(const RaidVolumeRecord* record);
    UINT32(EFIAPI* startSync)(UINT8 one);
    UINT16(EFIAPI* syncStep)(UINT32 offset);
    VOID(EFIAPI* finishSync)(const char* pairId);
    UINT32(EFIAPI* getSyncTotal)(RaidConfigProtocol* self);
    UINT16(EFIAPI* getDefaultStrip)(UINT32 levelMask, UINT8 diskCount, UINT8 allSolidState);
    UINT8(EFIAPI* getMinDisks)(UINT32 levelMask);
    UINT32(EFIAPI* checkLevelForDiskCount)(UINT8 diskCount, UINT32 levelMask);
    UINT16(EFIAPI* stripKbToBit)(UINT16 kb);
    UINT8(EFIAPI* getDiskIdMajor)(UINT32 diskId);
    UINT32(EFIAPI* getDiskInterfaceKind)(UINT32 diskId);
    UINT32(EFIAPI* getDiskInterfaceSubKind)(UINT32 diskId);
    UINT8(EFIAPI* getDiskIdMinor)(UINT32 diskId);
    UINT32(EFIAPI* getDiskIdFromParts)(UINT8 major, UINT8 minor);
    const char*(EFIAPI* getDiskTypeText)(UINT32 diskId);
    const char*(EFIAPI* getInterfaceText)(UINT32 kind, UINT32 subKind);
    UINT16(EFIAPI* concatenate)(const char* fastDiskId, const char* slowDiskId, UINT32 startLba, UINT8 zero);
    UINT16(EFIAPI* deconcatenate)(UINT8 safe, SeparationProgress* progress);
    UINT32(EFIAPI* getNuvellVolumeInfo)(NuvellVolumeRecord* record);
};
// Catches a slot added or dropped but not two slots swapped, since their sizes are equal; the
// offset checks after RaidConfigProtocol pin a few slots by position.
static_assert(sizeof(RaidConfigOperations) == kRaidConfigSlotCount * 8);

// The operations are embedded, not pointed to, so the first slot follows the 16 header bytes
// directly.
struct RaidConfigProtocol {
    UINT32 version;
    UINT32 size;
    const char* controllerName;
    RaidConfigOperations ops;
};
// Anchors on both sides of the unused slots and near the end: a slot inserted or lost between two
// anchors shifts the later one and stops the build.
static_assert(offsetof(RaidConfigProtocol, ops) + offsetof(RaidConfigOperations, getArrayCount) == 16);
static_assert(offsetof(RaidConfigProtocol, ops) + offsetof(RaidConfigOperations, getVersionTable) == 184);
static_assert(offsetof(RaidConfigProtocol, ops) + offsetof(RaidConfigOperations, isVolumeHidden) == 216);
static_assert(offsetof(RaidConfigProtocol, ops) + offsetof(RaidConfigOperations, endConfigurationCommand) == 248);
static_assert(offsetof(RaidConfigProtocol, ops) + offsetof(RaidConfigOperations, isVolumeAccelerated) == 288);
static_assert(offsetof(RaidConfigProtocol, ops) + offsetof(RaidConfigOperations, getDiskIdMajor) == 360);
static_assert(offsetof(RaidConfigProtocol, ops) + offsetof(RaidConfigOperations, getNuvellVolumeInfo) == 432);
static_assert(sizeof(RaidConfigProtocol) == kRaidConfigSize);

}  // namespace uefi
