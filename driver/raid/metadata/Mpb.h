// The RAID metadata image every array member carries at its end: byte layout,
// checksum, versions and the walk over its variable-length entries. An image
// read from a disk is outside input; MpbParser checks its structure before any
// of these walkers is used on it.
#pragma once

#include "nt/types.h"

// Little-endian field access at a byte offset; images are byte arrays and the
// fields are often misaligned.
inline ULONG mpbGet8(const UCHAR* p, ULONG off) { return p[off]; }
inline ULONG mpbGet16(const UCHAR* p, ULONG off) { return p[off] | (ULONG(p[off + 1]) << 8); }
inline ULONG mpbGet32(const UCHAR* p, ULONG off) {
    return p[off] | (ULONG(p[off + 1]) << 8) | (ULONG(p[off + 2]) << 16) | (ULONG(p[off + 3]) << 24);
}
inline ULONG64 mpbGet64(const UCHAR* p, ULONG lowOff, ULONG highOff) {
    return mpbGet32(p, lowOff) | (ULONG64(mpbGet32(p, highOff)) << 32);
}
inline void mpbPut8(UCHAR* p, ULONG off, ULONG v) { p[off] = UCHAR(v); }
inline void mpbPut16(UCHAR* p, ULONG off, ULONG v) {
    p[off] = UCHAR(v);
    p[off + 1] = UCHAR(v >> 8);
}
inline void mpbPut32(UCHAR* p, ULONG off, ULONG v) {
    p[off] = UCHAR(v);
    p[off + 1] = UCHAR(v >> 8);
    p[off + 2] = UCHAR(v >> 16);
    p[off + 3] = UCHAR(v >> 24);
}

constexpr ULONG kSectorSize = 512;

// Header (216 bytes at offset 0).
namespace MpbHdr {
constexpr ULONG Signature = 0x00;
constexpr ULONG SignatureLength = 24;
constexpr ULONG Version = 0x18;
constexpr ULONG VersionLength = 7;  // six characters and the NUL
constexpr ULONG Checksum = 0x20;
constexpr ULONG ImageSize = 0x24;
constexpr ULONG Family = 0x28;
constexpr ULONG Generation = 0x2C;
constexpr ULONG ErrorLogSize = 0x30;
constexpr ULONG Attributes = 0x34;
constexpr ULONG DiskCount = 0x38;
constexpr ULONG RaidDevCount = 0x39;
constexpr ULONG ErrorLogPosition = 0x3A;
constexpr ULONG OriginalFamily = 0x40;
constexpr ULONG PowerCycleCount = 0x44;
constexpr ULONG BbmLogSize = 0x48;
constexpr ULONG CarriedWord = 0x4C;
constexpr ULONG Filler = 0x50;
constexpr ULONG FillerLength = 136;
constexpr ULONG Size = 216;
}  // namespace MpbHdr

extern const char kMpbSignature[MpbHdr::SignatureLength + 1];

// Attribute bits (header offset 0x34).
namespace MpbAttr {
constexpr ULONG Raid0 = 0x00000001;
constexpr ULONG Raid1 = 0x00000002;
constexpr ULONG Raid10 = 0x00000004;
constexpr ULONG Raid5 = 0x00000010;
constexpr ULONG RecoveryMirror = 0x00000020;
constexpr ULONG LargeStrip = 0x00000040;
constexpr ULONG Extended01 = 0x01000000;
constexpr ULONG Cached = 0x02000000;
constexpr ULONG LargeDisk = 0x04000000;
constexpr ULONG BbmLog = 0x08000000;
constexpr ULONG LargeVolume = 0x20000000;
constexpr ULONG Always = 0x80000000;
constexpr ULONG Known = 0xAF00007F;  // what a "1.3.00"/"1.4.01" reader understands
}  // namespace MpbAttr

// Version texts, oldest first; comparisons are byte-wise over the 7 bytes.
namespace MpbVersion {
extern const char v1_0_00[8];
extern const char v1_1_00[8];
extern const char v1_2_00[8];
extern const char v1_2_01[8];
extern const char v1_2_02[8];
extern const char v1_2_04[8];
extern const char v1_2_06[8];
extern const char v1_3_00[8];
extern const char v1_4_01[8];
}  // namespace MpbVersion

// Disk entry (48 bytes each from offset 216).
namespace MpbDisk {
constexpr ULONG Serial = 0;
constexpr ULONG SerialLength = 16;
constexpr ULONG CapacityLow = 16;
constexpr ULONG ScsiAddress = 20;
constexpr ULONG Status = 24;
constexpr ULONG Unused28 = 28;
constexpr ULONG CapacityHigh = 32;
constexpr ULONG Zero36 = 36;
constexpr ULONG Size = 48;
constexpr ULONG PersistentBits = 0xC20287;
}  // namespace MpbDisk

// Raid-device entry: device part, vol part, maps, sub-volume records.
namespace MpbDev {
constexpr ULONG Name = 0;
constexpr ULONG NameLength = 16;
constexpr ULONG SizeLow = 16;
constexpr ULONG SizeHigh = 20;
constexpr ULONG Status = 24;
constexpr ULONG LbaOffset = 28;
constexpr ULONG IoThrottle = 32;
constexpr ULONG SubVolumeCount = 33;
constexpr ULONG TargetId = 34;
constexpr ULONG MirrorMaster = 35;
constexpr ULONG PolicyLow = 36;
constexpr ULONG PolicyHigh = 37;
constexpr ULONG MirrorState = 38;
constexpr ULONG MirrorSubState = 39;
constexpr ULONG VolumeId = 40;
constexpr ULONG CacheMode = 42;
constexpr ULONG FlagByte = 43;
constexpr ULONG BoundFamily = 44;
constexpr ULONG BoundVolumeId = 48;
constexpr ULONG Zero50 = 50;
constexpr ULONG Size = 80;

// Status bits the format itself gives a meaning to.
constexpr ULONG StatusVerifyRepairs = 0x80;
constexpr ULONG StatusUninitMirror = 0x100;
constexpr ULONG StatusRecoveryMirror = 0x400;
constexpr ULONG StatusNotPersisted = 0x2000;
constexpr ULONG StatusNvCacheVolume = 0x4000;
constexpr ULONG StatusExtended = 0x10000;
}  // namespace MpbDev

namespace MpbVol {
constexpr ULONG MigrationUnitLow = 0;
constexpr ULONG CheckpointId = 4;
constexpr ULONG MigrationState = 8;
constexpr ULONG MigrationType = 9;
constexpr ULONG Dirty = 10;
constexpr ULONG MirrorState = 11;
constexpr ULONG VerifyErrors = 12;
constexpr ULONG BadBlocks = 14;
constexpr ULONG MigrationUnitHigh = 16;
constexpr ULONG Zero20 = 20;
constexpr ULONG Size = 32;
}  // namespace MpbVol

namespace MpbMap {
constexpr ULONG FirstLbaLow = 0;
constexpr ULONG SectorsPerMemberLow = 4;
constexpr ULONG DataStripesLow = 8;
constexpr ULONG StripSectors = 12;
constexpr ULONG State = 14;
constexpr ULONG Level = 15;
constexpr ULONG MemberCount = 16;
constexpr ULONG Domains = 17;
constexpr ULONG FailedMember = 18;
constexpr ULONG FlagByte = 19;
constexpr ULONG FirstLbaHigh = 20;
constexpr ULONG SectorsPerMemberHigh = 24;
constexpr ULONG DataStripesHigh = 28;
constexpr ULONG Zero32 = 32;
constexpr ULONG Size = 48;  // the member table follows, 4 bytes a member

constexpr ULONG StateNormal = 0;
constexpr ULONG StateUninitialized = 1;
constexpr ULONG StateDegraded = 2;
constexpr ULONG StateFailed = 3;
constexpr ULONG NoFailedMember = 0xFF;
}  // namespace MpbMap

// Migration types of the vol part; 5 lives only in memory.
namespace MpbMigrType {
constexpr ULONG Initialize = 0;
constexpr ULONG Rebuild = 1;
constexpr ULONG Verify = 2;
constexpr ULONG Migration = 3;
constexpr ULONG StateChange = 4;
constexpr ULONG VerifyAndFix = 5;
}  // namespace MpbMigrType

// Sizing: an image is sized for kMpbDiskEntries disk entries and kMpbRaidDevEntries
// raid-device entries; the bound follows from them.
constexpr ULONG kMpbDiskEntries = 6;
constexpr ULONG kMpbRaidDevEntries = 4;
constexpr ULONG mpbBound(ULONG disks, ULONG raidDevs) {
    return (4 * (raidDevs * (2 * disks + 135) + 12 * disks) + 2815) / kSectorSize * kSectorSize;
}
constexpr ULONG kMpbBound = mpbBound(kMpbDiskEntries, kMpbRaidDevEntries);
static_assert(kMpbBound == 5120);
constexpr ULONG kMpbDiskBufferSize = 512;

// Sectors at the end of an array's smallest member that no volume may use:
// the metadata, the migration record and the error log live there.
constexpr ULONG kMpbReservedSectors = 417;

// A map's length: header and member table.
constexpr ULONG mpbMapLength(ULONG members) { return MpbMap::Size + 4 * members; }

class Mpb {
public:
    // Sum of size / 4 dwords with the checksum field zero; stored and returned.
    static ULONG updateChecksum(UCHAR* image);
    // The same sum without touching the image (the stored field counts as zero).
    static ULONG computeChecksum(const UCHAR* image);
    // Serials keep only their bytes 0x21..0x7E, packed to the front and zero
    // filled, so that spaces and non-ASCII bytes never take part in a comparison.
    static void normalizeSerials(UCHAR* image);
    // Header test: signature, version and the attributes that version allows.
    static bool isAcceptable(const UCHAR* image);
    static bool hasSignature(const UCHAR* image);
    // Byte-wise comparison of two 7-byte version texts.
    static int compareVersion(const UCHAR* a, const char* b);

    static ULONG imageSize(const UCHAR* image) { return mpbGet32(image, MpbHdr::ImageSize); }
    static ULONG diskCount(const UCHAR* image) { return mpbGet8(image, MpbHdr::DiskCount); }
    static ULONG raidDevCount(const UCHAR* image) { return mpbGet8(image, MpbHdr::RaidDevCount); }
    static ULONG firstRaidDevOffset(const UCHAR* image) {
        return MpbHdr::Size + MpbDisk::Size * diskCount(image);
    }

    // Values as a reader takes them back from an entry: the state of the
    // first map of a vol part (an uninitialised mirror is stored as state 0
    // with device status 0x100), and the migration type (a repairing verify
    // is stored as type 2 with device status 0x80).
    static ULONG readFirstMapState(const UCHAR* device, const UCHAR* volPart);
    static ULONG readMigrationType(const UCHAR* device, const UCHAR* volPart);
};

// Placement on a member of n sectors: the anchor at n - 2, the rest of the
// image directly below it; n - 1 belongs to the migration checkpoint record.
constexpr ULONG mpbSectors(ULONG imageBytes) { return (imageBytes + kSectorSize - 1) / kSectorSize; }
constexpr ULONG64 mpbAnchorLba(ULONG64 capacity) { return capacity - 2; }
constexpr ULONG64 mpbWriteLba(ULONG64 capacity, ULONG imageBytes) { return capacity - 1 - mpbSectors(imageBytes); }

// Start of the following raid-device entry (length rule). Only for images the
// parser accepted or that this system built.
const UCHAR* nextMpbRaidDev(const UCHAR* entry);
ULONG mpbRaidDevLength(const UCHAR* entry);
// The maps of an entry whose members are disks (a spanning map's members are
// its sub-volumes): at most `max` of them into `maps`, their number returned.
// Only for entries the parser accepted or this system built.
constexpr ULONG kMpbMaxFlatMaps = 14;
ULONG mpbFlatMaps(UCHAR* entry, UCHAR** maps, ULONG max);
// First raid-device entry whose 16-byte name equals the given one, or null.
const UCHAR* findMpbRaidDevByName(const UCHAR* image, const char* name);
// Arranges a built image for its one write of `sectors` sectors: image bytes
// 512 .. end first, then the anchor sector (bytes 0 .. 511).
void mpbArrangeForWrite(const UCHAR* image, ULONG sectors, UCHAR* out);
