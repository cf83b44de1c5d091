#include "raid/metadata/MpbParser.h"

#include "raid/metadata/BbmLogFormat.h"

#include <string.h>

namespace {

bool isKnownLevel(ULONG level) {
    switch (level) {
    case 0:
    case 1:
    case 3:
    case 5:
    case 10:
    case 30:
    case 50:
        return true;
    default:
        return false;
    }
}

bool isPowerOfTwo(ULONG v) { return v != 0 && (v & (v - 1)) == 0; }

// True when [offset, offset + bytes) lies inside an image of `size` bytes,
// without letting the sum wrap.
bool fits(ULONG offset, ULONG bytes, ULONG size) { return offset <= size && bytes <= size - offset; }

// The flat maps of an image (the maps whose members are disks), each with
// the volume it belongs to; a nested map's extents are those of its spans.
struct FlatMap {
    ULONG volume;
    ULONG generation;  // 0: the current layout, 1: the one a migration moves to
    const UCHAR* map;
};
// An image of the bound holds at most bound / 160 entries of at most 14 maps.
constexpr ULONG kMaxFlatMaps = 512;

ULONG64 mapStart(const UCHAR* map) { return mpbGet64(map, MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh); }
ULONG64 mapSectors(const UCHAR* map) {
    return mpbGet64(map, MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh);
}
ULONG mapMember(const UCHAR* map, ULONG m) { return mpbGet32(map, MpbMap::Size + 4 * m) & 0xFFFF; }

// Sectors of volume data a flat map holds: its data width times the sectors
// it takes of each member. Saturates instead of wrapping.
ULONG64 flatMapData(const UCHAR* map) {
    const ULONG members = mpbGet8(map, MpbMap::MemberCount);
    const ULONG level = mpbGet8(map, MpbMap::Level);
    ULONG width = members;
    if (level == 1) {
        const ULONG domains = mpbGet8(map, MpbMap::Domains);
        width = domains > 1 ? members / domains : members;
    } else if (level == 3 || level == 5) {
        width = members - 1;
    }
    const ULONG64 sectors = mapSectors(map);
    if (width != 0 && sectors > ~0ULL / width) {
        return ~0ULL;
    }
    return sectors * width;
}

ULONG64 addSaturating(ULONG64 a, ULONG64 b) { return a > ~0ULL - b ? ~0ULL : a + b; }

// Serials compare as the reader normalises them: only the bytes 0x21..0x7E,
// up to the first NUL.
ULONG packSerial(const UCHAR* field, UCHAR* out) {
    ULONG n = 0;
    for (ULONG i = 0; i < MpbDisk::SerialLength && field[i] != 0; ++i) {
        if (field[i] >= 0x21 && field[i] <= 0x7E) {
            out[n++] = field[i];
        }
    }
    return n;
}

// Collects the flat maps of every entry; false when the table would overflow.
bool collectFlatMaps(const UCHAR* image, const MpbLayout& layout, FlatMap* maps, ULONG* count) {
    *count = 0;
    const UCHAR* entry = image + layout.firstRaidDev;
    for (ULONG r = 0; r < layout.raidDevCount; ++r) {
        const bool devMigrating = mpbGet8(entry + MpbDev::Size, MpbVol::MigrationState) != 0;
        const UCHAR* cursor = entry + MpbDev::Size + MpbVol::Size;
        for (ULONG g = 0; g < (devMigrating ? 2u : 1u); ++g) {
            if (mpbGet8(cursor, MpbMap::Level) < 10) {
                if (*count >= kMaxFlatMaps) {
                    return false;
                }
                maps[(*count)++] = FlatMap{r, g, cursor};
            }
            cursor += mpbMapLength(mpbGet8(cursor, MpbMap::MemberCount));
        }
        const ULONG subVolumes = mpbGet8(entry, MpbDev::SubVolumeCount);
        for (ULONG sv = 0; sv < subVolumes; ++sv) {
            const bool subMigrating = devMigrating || mpbGet8(cursor, MpbVol::MigrationState) != 0;
            cursor += MpbVol::Size;
            for (ULONG g = 0; g < (subMigrating ? 2u : 1u); ++g) {
                if (*count >= kMaxFlatMaps) {
                    return false;
                }
                maps[(*count)++] = FlatMap{r, g, cursor};
                cursor += mpbMapLength(mpbGet8(cursor, MpbMap::MemberCount));
            }
        }
        entry = nextMpbRaidDev(entry);
    }
    return true;
}

}  // namespace

MpbFault MpbParser::checkLayout(const UCHAR* image, const MpbLayout& layout) {
    // One disk, one entry: two entries with one serial would let a single
    // disk stand for two members.
    for (ULONG a = 0; a < layout.diskCount; ++a) {
        UCHAR first[MpbDisk::SerialLength];
        const ULONG firstLength = packSerial(image + MpbHdr::Size + MpbDisk::Size * a, first);
        for (ULONG b = a + 1; b < layout.diskCount; ++b) {
            UCHAR second[MpbDisk::SerialLength];
            const ULONG secondLength = packSerial(image + MpbHdr::Size + MpbDisk::Size * b, second);
            if (firstLength == secondLength && memcmp(first, second, firstLength) == 0) {
                return MpbFault::DuplicateSerial;
            }
        }
    }

    FlatMap maps[kMaxFlatMaps];
    ULONG count = 0;
    if (!collectFlatMaps(image, layout, maps, &count)) {
        return MpbFault::RaidDevBounds;
    }
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* map = maps[i].map;
        const ULONG members = mpbGet8(map, MpbMap::MemberCount);
        const ULONG level = mpbGet8(map, MpbMap::Level);
        const ULONG domains = mpbGet8(map, MpbMap::Domains);
        const ULONG failed = mpbGet8(map, MpbMap::FailedMember);
        if (members == 0 || (failed != MpbMap::NoFailedMember && failed >= members) ||
            ((level == 3 || level == 5) && members < 2) ||
            (level == 1 && (domains > members || members % domains != 0))) {
            return MpbFault::MapShape;
        }
        // A disk is one member of one layout of a volume: within a map, and
        // among the spans of the same layout.
        for (ULONG j = 0; j <= i; ++j) {
            if (maps[j].volume != maps[i].volume || maps[j].generation != maps[i].generation) {
                continue;
            }
            const ULONG otherMembers = mpbGet8(maps[j].map, MpbMap::MemberCount);
            for (ULONG a = 0; a < members; ++a) {
                for (ULONG b = 0; b < otherMembers; ++b) {
                    if ((j != i || b != a) && mapMember(map, a) == mapMember(maps[j].map, b)) {
                        return MpbFault::DuplicateMember;
                    }
                }
            }
        }
        // Two volumes never share a sector of a disk.
        const ULONG64 start = mapStart(map);
        const ULONG64 end = addSaturating(start, mapSectors(map));
        for (ULONG j = 0; j < i; ++j) {
            if (maps[j].volume == maps[i].volume) {
                continue;
            }
            const ULONG64 otherStart = mapStart(maps[j].map);
            const ULONG64 otherEnd = addSaturating(otherStart, mapSectors(maps[j].map));
            if (start >= otherEnd || otherStart >= end || start == end || otherStart == otherEnd) {
                continue;
            }
            const ULONG otherMembers = mpbGet8(maps[j].map, MpbMap::MemberCount);
            for (ULONG a = 0; a < members; ++a) {
                for (ULONG b = 0; b < otherMembers; ++b) {
                    if (mapMember(map, a) == mapMember(maps[j].map, b)) {
                        return MpbFault::Overlap;
                    }
                }
            }
        }
    }

    const UCHAR* entry = image + layout.firstRaidDev;
    for (ULONG r = 0; r < layout.raidDevCount; ++r) {
        const ULONG subVolumes = mpbGet8(entry, MpbDev::SubVolumeCount);
        const bool devMigrating = mpbGet8(entry + MpbDev::Size, MpbVol::MigrationState) != 0;
        const UCHAR* top[2] = {entry + MpbDev::Size + MpbVol::Size, nullptr};
        if (devMigrating) {
            top[1] = top[0] + mpbMapLength(mpbGet8(top[0], MpbMap::MemberCount));
        }
        ULONG64 data[2] = {0, 0};
        for (ULONG g = 0; g < 2 && top[g] != nullptr; ++g) {
            const ULONG members = mpbGet8(top[g], MpbMap::MemberCount);
            const bool nested = mpbGet8(top[g], MpbMap::Level) >= 10;
            // A spanning map has one member per sub-volume record; a flat one
            // has no records at all.
            if (members == 0 || (nested && members != subVolumes) || (!nested && subVolumes != 0)) {
                return MpbFault::MapShape;
            }
            data[g] = nested ? 0 : flatMapData(top[g]);
        }
        // The spans' data: a nested volume holds what its spans hold, in
        // their current layout and in the one a migration moves them to.
        const UCHAR* last = top[devMigrating ? 1 : 0];
        const UCHAR* cursor = last + mpbMapLength(mpbGet8(last, MpbMap::MemberCount));
        const bool nested0 = mpbGet8(top[0], MpbMap::Level) >= 10;
        const bool nested1 = top[1] != nullptr ? mpbGet8(top[1], MpbMap::Level) >= 10 : nested0;
        for (ULONG sv = 0; sv < subVolumes; ++sv) {
            const bool subMigrating = devMigrating || mpbGet8(cursor, MpbVol::MigrationState) != 0;
            cursor += MpbVol::Size;
            const ULONG64 current = flatMapData(cursor);
            cursor += mpbMapLength(mpbGet8(cursor, MpbMap::MemberCount));
            ULONG64 next = current;
            if (subMigrating) {
                next = flatMapData(cursor);
                cursor += mpbMapLength(mpbGet8(cursor, MpbMap::MemberCount));
            }
            if (nested0) {
                data[0] = addSaturating(data[0], current);
            }
            if (nested1) {
                data[1] = addSaturating(data[1], next);
            }
        }
        const ULONG64 size = mpbGet64(entry, MpbDev::SizeLow, MpbDev::SizeHigh);
        // While a migration runs the volume may already have the size of
        // either layout.
        const ULONG64 room = data[0] > data[1] ? data[0] : data[1];
        if (size > room) {
            return MpbFault::VolumeSize;
        }
        entry = nextMpbRaidDev(entry);
    }

    ULONG64 capacities[256];
    for (ULONG d = 0; d < layout.diskCount; ++d) {
        const UCHAR* disk = image + MpbHdr::Size + MpbDisk::Size * d;
        capacities[d] = mpbGet64(disk, MpbDisk::CapacityLow, MpbDisk::CapacityHigh);
    }
    return checkFits(image, layout, capacities);
}

MpbFault MpbParser::checkFits(const UCHAR* image, const MpbLayout& layout, const ULONG64* capacities) {
    if (layout.raidDevCount == 0) {
        return MpbFault::None;
    }
    // The array's reserved area starts this far below its smallest member;
    // the metadata, the migration record and the error log are there.
    ULONG64 smallest = 0;
    for (ULONG d = 0; d < layout.diskCount; ++d) {
        if (capacities[d] != 0 && (smallest == 0 || capacities[d] < smallest)) {
            smallest = capacities[d];
        }
    }
    const ULONG64 usableEnd = smallest > kMpbReservedSectors ? smallest - kMpbReservedSectors : 0;
    if (usableEnd == 0) {
        return MpbFault::Extent;  // volumes on disks with no room for any
    }
    FlatMap maps[kMaxFlatMaps];
    ULONG count = 0;
    if (!collectFlatMaps(image, layout, maps, &count)) {
        return MpbFault::RaidDevBounds;
    }
    for (ULONG i = 0; i < count; ++i) {
        const ULONG64 start = mapStart(maps[i].map);
        const ULONG64 sectors = mapSectors(maps[i].map);
        if (start > usableEnd || sectors > usableEnd - start) {
            return MpbFault::Extent;
        }
    }
    return MpbFault::None;
}

MpbFault MpbParser::checkMap(const UCHAR* image, ULONG size, ULONG offset, ULONG diskCount, bool subVolume,
                             ULONG subVolumes, ULONG* length) {
    if (!fits(offset, MpbMap::Size, size)) {
        return MpbFault::RaidDevBounds;
    }
    const UCHAR* map = image + offset;
    ULONG members = mpbGet8(map, MpbMap::MemberCount);
    ULONG level = mpbGet8(map, MpbMap::Level);
    ULONG strip = mpbGet16(map, MpbMap::StripSectors);
    if (members > kMaxMembers) {
        return MpbFault::MemberCount;
    }
    if (!isKnownLevel(level)) {
        return MpbFault::Level;
    }
    if (!isPowerOfTwo(strip) || strip < kMinStrip || strip > kMaxStrip) {
        return MpbFault::Strip;
    }
    if (mpbGet8(map, MpbMap::Domains) < 1) {
        return MpbFault::Domains;
    }
    if (!fits(offset, mpbMapLength(members), size)) {
        return MpbFault::RaidDevBounds;
    }
    if (level >= 10) {
        // The members of a spanning map are the volume's sub-volume records;
        // a sub-volume cannot span again, and each member must have its record.
        if (subVolume) {
            return MpbFault::Level;
        }
        if (members > subVolumes) {
            return MpbFault::SubVolumeCount;
        }
    } else {
        for (ULONG m = 0; m < members; ++m) {
            ULONG index = mpbGet32(map, MpbMap::Size + 4 * m) & 0xFFFF;
            if (index >= diskCount) {
                return MpbFault::MemberIndex;
            }
        }
    }
    *length = mpbMapLength(members);
    return MpbFault::None;
}

MpbFault MpbParser::checkStructure(const UCHAR* image, ULONG size, MpbLayout* layout) {
    ULONG disks = Mpb::diskCount(image);
    ULONG raidDevs = Mpb::raidDevCount(image);
    if (ULONG64(MpbHdr::Size) + ULONG64(MpbDisk::Size) * disks > size) {
        return MpbFault::DiskTable;
    }
    ULONG offset = MpbHdr::Size + MpbDisk::Size * disks;
    layout->imageSize = size;
    layout->diskCount = disks;
    layout->raidDevCount = raidDevs;
    layout->firstRaidDev = offset;

    for (ULONG r = 0; r < raidDevs; ++r) {
        if (!fits(offset, MpbDev::Size + MpbVol::Size, size)) {
            return MpbFault::RaidDevBounds;
        }
        const UCHAR* entry = image + offset;
        ULONG subVolumes = mpbGet8(entry, MpbDev::SubVolumeCount);
        if (subVolumes > kMaxMembers) {
            return MpbFault::SubVolumeCount;
        }
        bool devMigrating = mpbGet8(entry + MpbDev::Size, MpbVol::MigrationState) != 0;
        ULONG cursor = offset + MpbDev::Size + MpbVol::Size;
        ULONG length = 0;
        MpbFault fault = checkMap(image, size, cursor, disks, false, subVolumes, &length);
        if (fault != MpbFault::None) {
            return fault;
        }
        cursor += length;
        if (devMigrating) {
            fault = checkMap(image, size, cursor, disks, false, subVolumes, &length);
            if (fault != MpbFault::None) {
                return fault;
            }
            cursor += length;
        }
        for (ULONG s = 0; s < subVolumes; ++s) {
            if (!fits(cursor, MpbVol::Size, size)) {
                return MpbFault::RaidDevBounds;
            }
            bool subMigrating = devMigrating || mpbGet8(image + cursor, MpbVol::MigrationState) != 0;
            cursor += MpbVol::Size;
            fault = checkMap(image, size, cursor, disks, true, 0, &length);
            if (fault != MpbFault::None) {
                return fault;
            }
            cursor += length;
            if (subMigrating) {
                fault = checkMap(image, size, cursor, disks, true, 0, &length);
                if (fault != MpbFault::None) {
                    return fault;
                }
                cursor += length;
            }
        }
        offset = cursor;
    }
    layout->entriesEnd = offset;
    layout->bbmLogOffset = offset;

    ULONG bbmSize = mpbGet32(image, MpbHdr::BbmLogSize);
    layout->bbmLogSize = bbmSize;
    layout->bbmLogPresent = false;
    layout->bbmLogEntries = 0;
    if (bbmSize != 0) {
        if (bbmSize < BbmLogArea::HeaderSize || bbmSize > BbmLogArea::MaxAreaSize || !fits(offset, bbmSize, size)) {
            return MpbFault::BbmLogSize;
        }
        const UCHAR* area = image + offset;
        if (mpbGet32(area, BbmLogArea::Signature) == kBbmLogSignature) {
            ULONG entries = (bbmSize - BbmLogArea::HeaderSize) / BbmLogArea::EntrySize;
            for (ULONG i = 0; i < entries; ++i) {
                const UCHAR* e = area + BbmLogArea::HeaderSize + i * BbmLogArea::EntrySize;
                if (mpbGet8(e, BbmLogArea::EntryMember) >= disks) {
                    return MpbFault::BbmLogMember;
                }
            }
            layout->bbmLogPresent = true;
            layout->bbmLogEntries = entries;
        }
    }
    return checkLayout(image, *layout);
}

MpbVerdict MpbParser::parse(const UCHAR* image, ULONG length, ULONG bound, MpbLayout* layout, MpbFault* fault) {
    MpbFault dummy;
    MpbFault& why = fault != nullptr ? *fault : dummy;
    why = MpbFault::None;
    if (length < MpbHdr::Size) {
        why = MpbFault::ShortBuffer;
        return length >= MpbHdr::SignatureLength && Mpb::hasSignature(image) ? MpbVerdict::Corrupted
                                                                              : MpbVerdict::NotMetadata;
    }
    if (!Mpb::hasSignature(image)) {
        return MpbVerdict::NotMetadata;
    }
    if (!Mpb::isAcceptable(image)) {
        return MpbVerdict::UpRev;
    }
    ULONG size = Mpb::imageSize(image);
    if (size > bound) {
        return MpbVerdict::UpRev;
    }
    if (size < MpbHdr::Size) {
        why = MpbFault::ImageSize;
        return MpbVerdict::Corrupted;
    }
    if (size > length) {
        why = MpbFault::ShortBuffer;
        return MpbVerdict::Corrupted;
    }
    if ((mpbGet32(image, MpbHdr::Attributes) & MpbAttr::Always) != 0 &&
        Mpb::computeChecksum(image) != mpbGet32(image, MpbHdr::Checksum)) {
        why = MpbFault::Checksum;
        return MpbVerdict::Corrupted;
    }
    why = checkStructure(image, size, layout);
    return why == MpbFault::None ? MpbVerdict::Valid : MpbVerdict::Corrupted;
}
