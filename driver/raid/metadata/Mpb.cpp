/*
 * Reads and edits metadata images as plain byte arrays and keeps no state of its own. One group
 * handles the header, the checksum and the disk serials; the other walks raid-device entries,
 * whose lengths follow from count and migration bytes inside them. mpbRaidDevLength and
 * mpbFlatMaps step through the same layout separately, so a change to the entry format has to be
 * made in both.
 */
#include "raid/metadata/Mpb.h"

#include <string.h>

// The trailing space is the 24th compared byte; the NUL takes no part.
const char kMpbSignature[MpbHdr::SignatureLength + 1] = "Tavix Raid QOB Cfg Sig. ";

namespace MpbVersion {
const char v1_0_00[8] = "1.0.00";
const char v1_1_00[8] = "1.1.00";
const char v1_2_00[8] = "1.2.00";
const char v1_2_01[8] = "1.2.01";
const char v1_2_02[8] = "1.2.02";
const char v1_2_04[8] = "1.2.04";
const char v1_2_06[8] = "1.2.06";
const char v1_3_00[8] = "1.3.00";
const char v1_4_01[8] = "1.4.01";
}  // namespace MpbVersion

// The size comes from the image itself, so it must not exceed the buffer. The sum wraps at 32
// bits, and bytes after the last whole dword are left out.
ULONG Mpb::computeChecksum(const UCHAR* image) {
    ULONG dwords = imageSize(image) / 4;
    ULONG sum = 0;
    for (ULONG i = 0; i < dwords; ++i) {
        if (i * 4 != MpbHdr::Checksum) {
            sum += mpbGet32(image, i * 4);
        }
    }
    return sum;
}

// ImageSize and all other covered fields must be final before this call, or the stored sum no
// longer matches.
ULONG Mpb::updateChecksum(UCHAR* image) {
    mpbPut32(image, MpbHdr::Checksum, 0);
    ULONG sum = computeChecksum(image);
    mpbPut32(image, MpbHdr::Checksum, sum);
    return sum;
}

// Packing in place works because `kept` never passes `i`. A serial " AB 12" becomes "AB12"
// followed by zeros. The stored checksum is replaced at the end, so it can only be verified before
// this call.
void Mpb::normalizeSerials(UCHAR* image) {
    ULONG count = diskCount(image);
    for (ULONG d = 0; d < count; ++d) {
        UCHAR* serial = image + MpbHdr::Size + d * MpbDisk::Size + MpbDisk::Serial;
        ULONG kept = 0;
        for (ULONG i = 0; i < MpbDisk::SerialLength && serial[i] != 0; ++i) {
            if (serial[i] >= 0x21 && serial[i] <= 0x7E) {
                serial[kept++] = serial[i];
            }
        }
        memset(serial + kept, 0, MpbDisk::SerialLength - kept);
    }
    updateChecksum(image);
}

bool Mpb::hasSignature(const UCHAR* image) {
    return memcmp(image + MpbHdr::Signature, kMpbSignature, MpbHdr::SignatureLength) == 0;
}

// The first differing byte decides: "1.2.06" sorts before "1.3.00" because '2' is less than '3'.
int Mpb::compareVersion(const UCHAR* a, const char* b) {
    for (ULONG i = 0; i < MpbHdr::VersionLength; ++i) {
        UCHAR x = a[i];
        UCHAR y = static_cast<UCHAR>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

bool Mpb::isAcceptable(const UCHAR* image) {
    if (!hasSignature(image)) {
        return false;
    }
    const UCHAR* version = image + MpbHdr::Version;
    int againstExtended = compareVersion(version, MpbVersion::v1_3_00);
    if (againstExtended < 0) {
        return true;  // an older layout: its attribute bits meant nothing yet
    }
    // From 1.3.00 on, only these two versions pass, and only without unknown attribute bits:
    // 0x10000000 is outside Known and gets the image refused.
    if (againstExtended == 0 || compareVersion(version, MpbVersion::v1_4_01) == 0) {
        return (mpbGet32(image, MpbHdr::Attributes) & ~MpbAttr::Known) == 0;
    }
    return false;
}

ULONG Mpb::readFirstMapState(const UCHAR* device, const UCHAR* volPart) {
    ULONG state = mpbGet8(volPart + MpbVol::Size, MpbMap::State);
    // Only a normal state is replaced; a degraded or failed map keeps its state even with the
    // status bit set.
    if (state == MpbMap::StateNormal && (mpbGet32(device, MpbDev::Status) & MpbDev::StatusUninitMirror) != 0) {
        return MpbMap::StateUninitialized;
    }
    return state;
}

ULONG Mpb::readMigrationType(const UCHAR* device, const UCHAR* volPart) {
    ULONG type = mpbGet8(volPart, MpbVol::MigrationType);
    if (type == MpbMigrType::Verify && (mpbGet32(device, MpbDev::Status) & MpbDev::StatusVerifyRepairs) != 0) {
        return MpbMigrType::VerifyAndFix;
    }
    return type;
}

// A two-member entry without migration or sub-volumes takes 80 + 32 + 56 = 168 bytes. During a
// migration a second map follows the first; with three members it adds 60, giving 228.
ULONG mpbRaidDevLength(const UCHAR* entry) {
    const UCHAR* vol = entry + MpbDev::Size;
    const UCHAR* map = vol + MpbVol::Size;
    bool devMigrating = mpbGet8(vol, MpbVol::MigrationState) != 0;
    ULONG length = MpbDev::Size + MpbVol::Size + mpbMapLength(mpbGet8(map, MpbMap::MemberCount));
    if (devMigrating) {
        length += mpbMapLength(mpbGet8(entry + length, MpbMap::MemberCount));
    }
    ULONG subVolumes = mpbGet8(entry, MpbDev::SubVolumeCount);
    for (ULONG s = 0; s < subVolumes; ++s) {
        const UCHAR* subVol = entry + length;
        // A migrating device gives each sub-volume a second map, whatever the sub-volume's own
        // state byte says.
        bool subMigrating = devMigrating || mpbGet8(subVol, MpbVol::MigrationState) != 0;
        length += MpbVol::Size;
        length += mpbMapLength(mpbGet8(entry + length, MpbMap::MemberCount));
        if (subMigrating) {
            length += mpbMapLength(mpbGet8(entry + length, MpbMap::MemberCount));
        }
    }
    return length;
}

const UCHAR* nextMpbRaidDev(const UCHAR* entry) { return entry + mpbRaidDevLength(entry); }

ULONG mpbFlatMaps(UCHAR* entry, UCHAR** maps, ULONG max) {
    ULONG count = 0;
    UCHAR* vol = entry + MpbDev::Size;
    const bool devMigrating = mpbGet8(vol, MpbVol::MigrationState) != 0;
    UCHAR* cursor = vol + MpbVol::Size;
    for (ULONG g = 0; g < (devMigrating ? 2u : 1u); ++g) {
        // A map of level 10 or above is not collected, but the cursor still moves past it to reach
        // the sub-volumes. The collected pointers lead into the entry itself, so writing through
        // them changes the image.
        if (mpbGet8(cursor, MpbMap::Level) < 10 && count < max) {
            maps[count++] = cursor;
        }
        cursor += mpbMapLength(mpbGet8(cursor, MpbMap::MemberCount));
    }
    const ULONG subVolumes = mpbGet8(entry, MpbDev::SubVolumeCount);
    for (ULONG s = 0; s < subVolumes; ++s) {
        const bool subMigrating = devMigrating || mpbGet8(cursor, MpbVol::MigrationState) != 0;
        cursor += MpbVol::Size;
        for (ULONG g = 0; g < (subMigrating ? 2u : 1u); ++g) {
            if (count < max) {
                maps[count++] = cursor;
            }
            cursor += mpbMapLength(mpbGet8(cursor, MpbMap::MemberCount));
        }
    }
    return count;
}

const UCHAR* findMpbRaidDevByName(const UCHAR* image, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const UCHAR* entry = image + Mpb::firstRaidDevOffset(image);
    for (ULONG i = 0; i < Mpb::raidDevCount(image); ++i) {
        // All 16 bytes count, padding included, so `name` must point to a full 16-byte field.
        if (memcmp(entry + MpbDev::Name, name, MpbDev::NameLength) == 0) {
            return entry;
        }
        entry = nextMpbRaidDev(entry);
    }
    return nullptr;
}

// With three sectors, bytes 512 to 1535 come first and bytes 0 to 511 last. Written at
// mpbWriteLba, capacity - 4, this puts the anchor at capacity - 2. `sectors` must be at least 1,
// and `out` must not overlap the image.
void mpbArrangeForWrite(const UCHAR* image, ULONG sectors, UCHAR* out) {
    ULONG rest = (sectors - 1) * kSectorSize;
    memcpy(out, image + kSectorSize, rest);
    memcpy(out + rest, image, kSectorSize);
}
