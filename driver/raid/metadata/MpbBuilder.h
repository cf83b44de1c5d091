// Builds metadata images from plain records: the configuration model fills the
// records from its objects and the runtime volume state, this lays them out.
// An image is built whole in the manager's buffer; bytes the format keeps "as
// the buffer holds them" are left alone, so the buffer must hold the previous
// image (or zeros).
#pragma once

#include "nt/types.h"
#include "raid/metadata/BbmLogFormat.h"
#include "raid/metadata/Mpb.h"

constexpr ULONG kMpbMaxMapMembers = 6;
constexpr ULONG kMpbMaxSubVolumes = 6;

struct MpbDiskRecord {
    char serial[MpbDisk::SerialLength];  // not terminated when 16 characters long
    ULONG64 capacity;                    // sectors
    ULONG scsiAddress;                   // path << 16 | target << 8 | lun
    ULONG flags;                         // the disk's flag word
};

struct MpbMapRecord {
    ULONG64 firstLba;
    ULONG64 sectorsPerMember;
    ULONG64 dataStripes;
    USHORT stripSectors;
    UCHAR state;
    UCHAR level;
    UCHAR memberCount;
    UCHAR domains;
    UCHAR failedMember;  // MpbMap::NoFailedMember when none
    UCHAR flagByte;
    ULONG members[kMpbMaxMapMembers];  // disk-entry index | rebuild flag << 24
};

struct MpbVolRecord {
    ULONG64 migrationUnit;
    ULONG checkpointId;
    UCHAR migrationState;  // non-zero: maps[1] is written too
    UCHAR migrationType;   // 0..5; 5 is written as 2 with device status 0x80
    UCHAR dirty;
    UCHAR mirrorState;     // 0xFF when the volume has none
    USHORT verifyErrors;
    USHORT badBlocks;
    MpbMapRecord maps[2];
};

struct MpbRaidDevRecord {
    char name[MpbDev::NameLength];
    ULONG64 size;
    ULONG status;
    ULONG lbaOffset;
    UCHAR ioThrottle;
    UCHAR targetId;
    UCHAR mirrorMaster;
    UCHAR policyLow;
    UCHAR policyHigh;
    UCHAR mirrorState;
    UCHAR mirrorSubState;
    USHORT volumeId;
    ULONG cacheMode;    // written only when 0..3 or 5..9
    UCHAR flagByte;     // written as bit 0 of byte 43
    ULONG cachePolicy;  // 0..3 written into bits 1-2 of byte 43; other values leave them
    ULONG boundFamily;
    USHORT boundVolumeId;
    MpbVolRecord vol;
    ULONG subVolumeCount;
    MpbVolRecord subVolumes[kMpbMaxSubVolumes];
};

struct MpbArrayRecord {
    const MpbDiskRecord* disks;
    ULONG diskCount;
    const MpbRaidDevRecord* raidDevs;
    ULONG raidDevCount;
    const BbmLogRange* bbmRanges;  // in member order, ascending within a member
    ULONG bbmRangeCount;
    bool engineHasExtendedVolume;  // some volume of the engine has status 0x10000
    ULONG legacyOverride;          // the reserved start-up parameter; non-zero keeps legacy versions
    // Entries of volumes read but not built, written as they are behind the
    // built ones (their member tables already in this image's disk order).
    const UCHAR* keptEntries = nullptr;
    ULONG keptBytes = 0;
    ULONG keptCount = 0;
};

// The lineage fields a metadata manager keeps between stores.
struct MpbLineage {
    ULONG family;
    ULONG originalFamily;
    ULONG generation;
    ULONG powerCycleCount;
    USHORT carriedWord;
};

enum class MpbBuildStatus : ULONG {
    Ok = 0,
    TooLarge = 1,      // the image would not fit the buffer: nothing was written
    BadRecord = 2,     // a record the format cannot carry, or that a reader would refuse
};

struct MpbBuildResult {
    MpbBuildStatus status;
    ULONG imageSize;
    ULONG writeLength;  // bytes to write: the image size rounded up to whole sectors
    ULONG bbmEntries;
    bool bbmTrimmed;          // the log had more than the format carries
    bool cacheModeChanged;    // a volume's cache-mode byte changed (user event 0x8000)
};

// What the store of a disk outside every array does.
enum class MpbDiskStore : ULONG {
    Nothing = 0,  // no image of ours is owed to this disk
    Write = 1,    // a one-disk image (spare, failed, claimed, offline, cache disabled)
    Erase = 2,    // a present disk that had metadata and is no member any more
};

// The disk flag bits the builder reads, under their own name so that this
// header and the engine's Disk.h can meet in one file.
namespace MpbDiskFlag {
constexpr ULONG Spare = 0x1;
constexpr ULONG Configured = 0x2;
constexpr ULONG Failed = 0x4;
constexpr ULONG Detected = 0x10;
constexpr ULONG Claimed = 0x20;
constexpr ULONG Offline = 0x80;
constexpr ULONG ConfigOnDisk = 0x100;
constexpr ULONG Formatting = 0x800;
constexpr ULONG ReadConfigNeeded = 0x8000;
constexpr ULONG ConfigIsUprev = 0x10000;
constexpr ULONG WriteCacheDisabled = 0x20000;
constexpr ULONG PoweredOff = 0x100000;
constexpr ULONG ClaimRefused = 0x800000;
}  // namespace MpbDiskFlag

class MpbBuilder {
public:
    // Decides the store of a disk outside every array and updates its flags
    // as that store leaves them.
    static MpbDiskStore diskStoreAction(ULONG* flags);
    // Invalidates the signature of the 512-byte buffer that is written to erase.
    static void eraseImage(UCHAR* buffer) { buffer[0] = 0; }

    // Resets the header fields a build rewrites; lineage fields are left.
    static void initMpbHeader(UCHAR* image);
    // Lineage fields and checksum. `tick` is the engine's one-second counter,
    // mixed into the family number of a new lineage.
    static void finalizeMpb(UCHAR* image, MpbLineage* lineage, ULONG tick);

    // The image an array record needs, in bytes, or 0 for a record the format
    // cannot carry.
    static ULONG imageSizeFor(const MpbArrayRecord& array);

    // Builds the array image into `image` (capacity bytes). Refuses, leaving
    // the buffer untouched, when the image would exceed the capacity.
    static MpbBuildResult buildArrayImage(UCHAR* image, ULONG capacity, const MpbArrayRecord& array,
                                          MpbLineage* lineage, ULONG tick);

    // The one-disk image of a spare, failed or unconfigured disk (512 bytes).
    static MpbBuildResult buildDiskImage(UCHAR* image, const MpbDiskRecord& disk, MpbLineage* lineage, ULONG tick);

    // Version choice of a finished attribute set (step shared with tests).
    static const char* chooseVersion(ULONG attributes, ULONG volumeCount, ULONG legacyOverride,
                                     ULONG lastMembers, ULONG lastLevel, bool lastRecoveryMirror,
                                     ULONG levelBits, ULONG* finalAttributes);

private:
    static ULONG writeDiskEntry(UCHAR* image, ULONG offset, const MpbDiskRecord& disk);
    static ULONG writeMap(UCHAR* image, ULONG offset, const MpbMapRecord& map);
    static ULONG writeVolPart(UCHAR* image, ULONG offset, ULONG deviceOffset, const MpbVolRecord& vol,
                              bool secondMap, bool recoveryMirror);
    static ULONG writeRaidDev(UCHAR* image, ULONG offset, const MpbRaidDevRecord& dev, bool* cacheModeChanged);
};
