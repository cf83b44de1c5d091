#include "raid/metadata/MpbParser.h"

#include "raid/metadata/BbmLogFormat.h"

#include <string.h>

// The engine worker parses on a kernel thread's stack, beside the reader's own
// frames: a frame that holds a table of the image's parts fails the build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic error "-Wframe-larger-than=2048"
#endif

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

// A disk entry's status bit of a configured member (a spare has none).
constexpr ULONG kEntryConfigured = 0x2;

bool isParityLevel(ULONG level) { return level == 3 || level == 5; }

bool isPowerOfTwo(ULONG v) { return v != 0 && (v & (v - 1)) == 0; }

// True when [offset, offset + bytes) lies inside an image of `size` bytes,
// without letting the sum wrap.
bool fits(ULONG offset, ULONG bytes, ULONG size) { return offset <= size && bytes <= size - offset; }

ULONG64 addSaturating(ULONG64 a, ULONG64 b) { return a > ~0ULL - b ? ~0ULL : a + b; }
ULONG64 mulSaturating(ULONG64 a, ULONG64 b) { return b != 0 && a > ~0ULL / b ? ~0ULL : a * b; }

ULONG mapLevel(const UCHAR* map) { return mpbGet8(map, MpbMap::Level); }
ULONG mapMembers(const UCHAR* map) { return mpbGet8(map, MpbMap::MemberCount); }
ULONG mapCopies(const UCHAR* map) { return mpbGet8(map, MpbMap::Domains); }
ULONG mapStrip(const UCHAR* map) { return mpbGet16(map, MpbMap::StripSectors); }
ULONG64 mapStart(const UCHAR* map) { return mpbGet64(map, MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh); }
ULONG64 mapSectors(const UCHAR* map) {
    return mpbGet64(map, MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh);
}
ULONG64 mapStripes(const UCHAR* map) { return mpbGet64(map, MpbMap::DataStripesLow, MpbMap::DataStripesHigh); }
ULONG mapMember(const UCHAR* map, ULONG m) { return mpbGet32(map, MpbMap::Size + 4 * m) & 0xFFFF; }
const UCHAR* mapEnd(const UCHAR* map) { return map + mpbMapLength(mapMembers(map)); }

// The geometry of a flat map (one whose members are disks), in member rows:
// a member row is one strip on every member. Only for maps whose shape has
// been checked (members, copies and strip agree with the level).
//
// Volume sectors of one member row: a strip per member, less the parity
// strip, shared among a mirror's copies.
ULONG64 rowData(const UCHAR* map) {
    const ULONG members = mapMembers(map);
    ULONG columns = members;
    if (mapLevel(map) == 1) {
        columns = members / mapCopies(map);
    } else if (isParityLevel(mapLevel(map))) {
        columns = members - 1;
    }
    return ULONG64(columns) * mapStrip(map);
}

// Whole member rows the map holds. A parity map's data ends with its data
// stripes: its write journal lies right behind them.
ULONG64 wholeRows(const UCHAR* map) {
    return isParityLevel(mapLevel(map)) ? mapStripes(map) : mapSectors(map) / mapStrip(map);
}

// Volume sectors a flat map holds so that each one lands inside the map's
// sectors on its member: its whole rows, and of a last partial row the part
// that the row's first strip has room for.
ULONG64 flatMapRoom(const UCHAR* map) {
    const ULONG64 whole = mulSaturating(wholeRows(map), rowData(map));
    return isParityLevel(mapLevel(map)) ? whole : addSaturating(whole, mapSectors(map) % mapStrip(map));
}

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

// A flat map of an image with the volume it belongs to; a nested map's
// extents are those of its spans.
struct FlatMap {
    ULONG ordinal;     // position among the image's flat maps
    ULONG volume;      // raid-device entry
    ULONG generation;  // 0: the current layout, 1: the one a migration moves to
    const UCHAR* map;
};

// Calls visit(const FlatMap&) for every flat map of a structurally checked
// image, in image order, until it answers false; false then.
template <class Visit>
bool forEachFlatMap(const UCHAR* image, const MpbLayout& layout, Visit&& visit) {
    ULONG ordinal = 0;
    const UCHAR* entry = image + layout.firstRaidDev;
    for (ULONG r = 0; r < layout.raidDevCount; ++r) {
        const bool devMigrating = mpbGet8(entry + MpbDev::Size, MpbVol::MigrationState) != 0;
        const UCHAR* cursor = entry + MpbDev::Size + MpbVol::Size;
        bool topNested[2] = {mapLevel(cursor) >= 10, false};
        topNested[1] = topNested[0];
        for (ULONG g = 0; g < (devMigrating ? 2u : 1u); ++g) {
            topNested[g] = mapLevel(cursor) >= 10;
            if (!topNested[g] && !visit(FlatMap{ordinal++, r, g, cursor})) {
                return false;
            }
            cursor = mapEnd(cursor);
        }
        const ULONG subVolumes = mpbGet8(entry, MpbDev::SubVolumeCount);
        for (ULONG sv = 0; sv < subVolumes; ++sv) {
            const bool subMigrating = devMigrating || mpbGet8(cursor, MpbVol::MigrationState) != 0;
            cursor += MpbVol::Size;
            for (ULONG g = 0; g < (subMigrating ? 2u : 1u); ++g) {
                // A span's map of a layout that is not nested only repeats
                // its map of the nested one: it holds no sectors of its own.
                const bool placeholder = devMigrating && !topNested[g];
                if (!placeholder && !visit(FlatMap{ordinal++, r, g, cursor})) {
                    return false;
                }
                cursor = mapEnd(cursor);
            }
        }
        entry = nextMpbRaidDev(entry);
    }
    return true;
}

// What a flat map says of itself must be a map the level can serve.
MpbFault checkFlatShape(const UCHAR* map) {
    const ULONG members = mapMembers(map);
    const ULONG level = mapLevel(map);
    const ULONG copies = mapCopies(map);
    const ULONG failed = mpbGet8(map, MpbMap::FailedMember);
    if (members == 0 || (failed != MpbMap::NoFailedMember && failed >= members) ||
        (isParityLevel(level) && members < MpbParser::kMinParityMembers) ||
        (level == 1 && (copies > members || members % copies != 0))) {
        return MpbFault::MapShape;
    }
    // One copy is no mirror: a mirror of one copy would be read as a
    // stripe set as wide as its members, twice the room they have for it.
    if (level == 1 ? copies < MpbParser::kMinCopies || copies > MpbParser::kMaxCopies : copies != 1) {
        return MpbFault::Copies;
    }
    // A parity map's data stripes place its write journal: right behind
    // them, inside what the map has of each member.
    if (isParityLevel(level) && mulSaturating(mapStripes(map), mapStrip(map)) > mapSectors(map)) {
        return MpbFault::DataStripes;
    }
    return MpbFault::None;
}

// A disk is one member of one layout of a volume (within a map, and among
// the spans of the same layout), and two volumes never share a sector of a
// disk. `a` comes later in the image than `b`, or is `b`.
MpbFault checkPair(const FlatMap& a, const FlatMap& b) {
    const ULONG membersA = mapMembers(a.map);
    const ULONG membersB = mapMembers(b.map);
    if (a.volume == b.volume) {
        if (a.generation != b.generation) {
            return MpbFault::None;
        }
        for (ULONG i = 0; i < membersA; ++i) {
            for (ULONG j = 0; j < membersB; ++j) {
                if ((a.ordinal != b.ordinal || i != j) && mapMember(a.map, i) == mapMember(b.map, j)) {
                    return MpbFault::DuplicateMember;
                }
            }
        }
        return MpbFault::None;
    }
    const ULONG64 start = mapStart(a.map);
    const ULONG64 end = addSaturating(start, mapSectors(a.map));
    const ULONG64 otherStart = mapStart(b.map);
    const ULONG64 otherEnd = addSaturating(otherStart, mapSectors(b.map));
    if (start >= otherEnd || otherStart >= end || start == end || otherStart == otherEnd) {
        return MpbFault::None;
    }
    for (ULONG i = 0; i < membersA; ++i) {
        for (ULONG j = 0; j < membersB; ++j) {
            if (mapMember(a.map, i) == mapMember(b.map, j)) {
                return MpbFault::Overlap;
            }
        }
    }
    return MpbFault::None;
}

// The volume sectors that layout g of a spanning volume holds: the volume is
// striped over its spans row by row, a row taking one member row of every
// span, so the span with the fewest rows ends it. Spans have their volume's
// level below the spanning one and the same shape, as the volume was made.
MpbFault spanRoom(const UCHAR* top, const UCHAR* firstRecord, ULONG records, bool devMigrating, ULONG g,
                  ULONG64* room) {
    const UCHAR* cursor = firstRecord;
    const UCHAR* first = nullptr;
    ULONG64 row = 0;
    ULONG64 rows = ~0ULL;
    for (ULONG sv = 0; sv < records; ++sv) {
        const bool subMigrating = devMigrating || mpbGet8(cursor, MpbVol::MigrationState) != 0;
        const UCHAR* current = cursor + MpbVol::Size;
        const UCHAR* next = subMigrating ? mapEnd(current) : current;
        cursor = mapEnd(next);
        const UCHAR* span = g == 0 ? current : next;
        if (mapLevel(span) != mapLevel(top) / 10 ||
            (first != nullptr && (mapMembers(span) != mapMembers(first) || mapStrip(span) != mapStrip(first)))) {
            return MpbFault::SpanShape;
        }
        first = first != nullptr ? first : span;
        row = addSaturating(row, rowData(span));
        const ULONG64 spanRows = wholeRows(span);
        rows = spanRows < rows ? spanRows : rows;
    }
    *room = first != nullptr ? mulSaturating(rows, row) : 0;
    return MpbFault::None;
}

// Each volume against its maps: a spanning map has one member per
// sub-volume record, a flat one no records at all, and the volume is no
// larger than its maps hold.
MpbFault checkVolumes(const UCHAR* image, const MpbLayout& layout) {
    const UCHAR* entry = image + layout.firstRaidDev;
    for (ULONG r = 0; r < layout.raidDevCount; ++r) {
        // A recovery mirror is a two-disk mirror of its own; the non-volatile
        // cache volume is a single-disk volume of its own: no volume is both.
        const ULONG status = mpbGet32(entry, MpbDev::Status);
        const UCHAR* firstMap = entry + MpbDev::Size + MpbVol::Size;
        if ((status & MpbDev::StatusRecoveryMirror) != 0 &&
            ((status & MpbDev::StatusNvCacheVolume) != 0 || mapLevel(firstMap) != 1 || mapMembers(firstMap) != 2)) {
            return MpbFault::VolumeStatus;
        }
        const ULONG subVolumes = mpbGet8(entry, MpbDev::SubVolumeCount);
        const bool devMigrating = mpbGet8(entry + MpbDev::Size, MpbVol::MigrationState) != 0;
        const UCHAR* top[2] = {entry + MpbDev::Size + MpbVol::Size, nullptr};
        top[1] = devMigrating ? mapEnd(top[0]) : top[0];
        // A migration between a flat and a nested layout keeps the spans of
        // the nested one.
        const bool anyNested = mapLevel(top[0]) >= 10 || mapLevel(top[1]) >= 10;
        for (ULONG g = 0; g < 2; ++g) {
            const ULONG members = mapMembers(top[g]);
            const bool nested = mapLevel(top[g]) >= 10;
            if (members == 0 || (nested && members != subVolumes) || (!nested && subVolumes != 0 && !anyNested)) {
                return MpbFault::MapShape;
            }
        }
        // While a migration runs the volume may already have the size of
        // either layout; a span's own second map (a span being rebuilt) is
        // one more layout of the same volume.
        const UCHAR* records = mapEnd(top[1]);
        ULONG64 room = 0;
        for (ULONG g = 0; g < 2; ++g) {
            ULONG64 layoutRoom = 0;
            if (mapLevel(top[g]) < 10) {
                layoutRoom = flatMapRoom(top[g]);
            } else {
                const MpbFault fault = spanRoom(top[g], records, subVolumes, devMigrating, g, &layoutRoom);
                if (fault != MpbFault::None) {
                    return fault;
                }
            }
            room = layoutRoom > room ? layoutRoom : room;
        }
        if (mpbGet64(entry, MpbDev::SizeLow, MpbDev::SizeHigh) > room) {
            return MpbFault::VolumeSize;
        }
        entry = nextMpbRaidDev(entry);
    }
    return MpbFault::None;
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

    MpbFault fault = MpbFault::None;
    forEachFlatMap(image, layout, [&](const FlatMap& map) {
        fault = checkFlatShape(map.map);
        return fault == MpbFault::None;
    });
    if (fault != MpbFault::None) {
        return fault;
    }
    // Every pair of flat maps, each map with itself included.
    forEachFlatMap(image, layout, [&](const FlatMap& later) {
        forEachFlatMap(image, layout, [&](const FlatMap& earlier) {
            if (earlier.ordinal > later.ordinal) {
                return false;
            }
            fault = checkPair(later, earlier);
            return fault == MpbFault::None;
        });
        return fault == MpbFault::None;
    });
    if (fault != MpbFault::None) {
        return fault;
    }
    fault = checkVolumes(image, layout);
    if (fault != MpbFault::None) {
        return fault;
    }

    ULONG64 smallest = 0;
    for (ULONG d = 0; d < layout.diskCount; ++d) {
        const UCHAR* disk = image + MpbHdr::Size + MpbDisk::Size * d;
        const ULONG64 capacity = mpbGet64(disk, MpbDisk::CapacityLow, MpbDisk::CapacityHigh);
        if (capacity != 0 && (smallest == 0 || capacity < smallest)) {
            smallest = capacity;
        }
    }
    return checkFitsBelow(image, layout, smallest);
}

MpbFault MpbParser::checkClaims(const UCHAR* image, const MpbLayout& layout) {
    // The cache attribute makes a reader without caching set every disk of
    // the image aside; only a volume with a cache mode or the cache volume
    // itself gives a store a reason to write it.
    if ((mpbGet32(image, MpbHdr::Attributes) & MpbAttr::Cached) != 0) {
        bool cached = false;
        const UCHAR* entry = image + layout.firstRaidDev;
        for (ULONG r = 0; r < layout.raidDevCount && !cached; ++r) {
            cached = mpbGet8(entry, MpbDev::CacheMode) != 0 ||
                     (mpbGet32(entry, MpbDev::Status) & MpbDev::StatusNvCacheVolume) != 0;
            entry = nextMpbRaidDev(entry);
        }
        if (!cached) {
            return MpbFault::Attributes;
        }
    }
    // Members of an array with nothing on it: the last volume's deletion
    // erases its members' images, so an image like this names as its
    // members disks that hold another array's data.
    if (layout.raidDevCount == 0) {
        for (ULONG d = 0; d < layout.diskCount; ++d) {
            const ULONG status = mpbGet32(image + MpbHdr::Size + MpbDisk::Size * d, MpbDisk::Status);
            if ((status & kEntryConfigured) != 0) {
                return MpbFault::NoVolume;
            }
        }
    }
    return MpbFault::None;
}

MpbFault MpbParser::checkFits(const UCHAR* image, const MpbLayout& layout, const ULONG64* capacities) {
    ULONG64 smallest = 0;
    for (ULONG d = 0; d < layout.diskCount; ++d) {
        if (capacities[d] != 0 && (smallest == 0 || capacities[d] < smallest)) {
            smallest = capacities[d];
        }
    }
    return checkFitsBelow(image, layout, smallest);
}

MpbFault MpbParser::checkFitsBelow(const UCHAR* image, const MpbLayout& layout, ULONG64 smallestCapacity) {
    if (layout.raidDevCount == 0) {
        return MpbFault::None;
    }
    // The array's reserved area starts this far below its smallest member;
    // the metadata, the migration record and the error log are there.
    const ULONG64 usableEnd = smallestCapacity > kMpbReservedSectors ? smallestCapacity - kMpbReservedSectors : 0;
    if (usableEnd == 0) {
        return MpbFault::Extent;  // volumes on disks with no room for any
    }
    MpbFault fault = MpbFault::None;
    forEachFlatMap(image, layout, [&](const FlatMap& map) {
        const ULONG64 start = mapStart(map.map);
        const ULONG64 sectors = mapSectors(map.map);
        if (start > usableEnd || sectors > usableEnd - start) {
            fault = MpbFault::Extent;
        }
        return fault == MpbFault::None;
    });
    return fault;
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
    if (mpbGet8(map, MpbMap::State) > MpbMap::StateFailed) {
        return MpbFault::MapState;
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
