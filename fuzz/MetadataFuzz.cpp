// libFuzzer target: metadata images and error-log images as a disk could hand
// them to the reader. Whatever the bytes, the parsers must decide without
// reading outside them, and what they accept must be usable by every reader of
// the format.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/BbmLogFormat.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbParser.h"

namespace {

// Every accepted image fits the disks it names, checked here without the
// parser's own walkers: the volumes end below the reserved area of the
// smallest disk, hold no more than their maps, name each disk once per map
// and carry each serial once; every map has a shape its level can serve.
uint64_t get64(const UCHAR* p, ULONG low, ULONG high) { return mpbGet32(p, low) | (uint64_t(mpbGet32(p, high)) << 32); }

bool parityLevel(unsigned level) { return level == 3 || level == 5; }

unsigned dataColumns(const UCHAR* map) {
    const unsigned members = map[MpbMap::MemberCount];
    const unsigned level = map[MpbMap::Level];
    if (level == 1) {
        return members / map[MpbMap::Domains];
    }
    return parityLevel(level) ? members - 1 : members;
}

// Member rows (a strip on every member) whose sectors lie inside the map; a
// parity map's data stops at its data stripes.
uint64_t memberRows(const UCHAR* map) {
    if (parityLevel(map[MpbMap::Level])) {
        return get64(map, MpbMap::DataStripesLow, MpbMap::DataStripesHigh);
    }
    return get64(map, MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh) / mpbGet16(map, MpbMap::StripSectors);
}

uint64_t clamp(unsigned __int128 v) { return v > ~uint64_t(0) ? ~uint64_t(0) : uint64_t(v); }

// Volume sectors a flat map holds so that every one of them lands on its
// member inside the map's sectors.
uint64_t mapData(const UCHAR* map) {
    const uint64_t strip = mpbGet16(map, MpbMap::StripSectors);
    const uint64_t sectors = get64(map, MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh);
    const unsigned __int128 whole = (unsigned __int128)memberRows(map) * dataColumns(map) * strip;
    return clamp(parityLevel(map[MpbMap::Level]) ? whole : whole + sectors % strip);
}

// A shape the map's level serves: mirrors of two or three copies, parity on
// at least three members with its data stripes inside its sectors, and a
// state the format defines.
void checkShape(const UCHAR* map) {
    if (map[MpbMap::State] > MpbMap::StateFailed) {
        abort();
    }
    const unsigned level = map[MpbMap::Level];
    if (level >= 10) {
        return;
    }
    const unsigned members = map[MpbMap::MemberCount];
    const unsigned copies = map[MpbMap::Domains];
    if (level == 1 ? copies < 2 || copies > 3 || members % copies != 0 : copies != 1) {
        abort();  // a mirror of one copy is read as a stripe set twice its room
    }
    if (parityLevel(level)) {
        const unsigned __int128 data = (unsigned __int128)get64(map, MpbMap::DataStripesLow, MpbMap::DataStripesHigh) *
                                       mpbGet16(map, MpbMap::StripSectors);
        if (members < 3 || data > get64(map, MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh)) {
            abort();  // the journal behind the data stripes would leave the map
        }
    }
}

void checkFitsItsDisks(const UCHAR* image, const MpbLayout& layout) {
    uint64_t smallest = 0;
    for (ULONG d = 0; d < layout.diskCount; ++d) {
        const UCHAR* disk = image + MpbHdr::Size + MpbDisk::Size * d;
        const uint64_t capacity = get64(disk, MpbDisk::CapacityLow, MpbDisk::CapacityHigh);
        if (capacity != 0 && (smallest == 0 || capacity < smallest)) {
            smallest = capacity;
        }
        UCHAR a[16];
        unsigned an = 0;
        for (unsigned i = 0; i < 16 && disk[i] != 0; ++i) {
            if (disk[i] > 0x20 && disk[i] < 0x7F) a[an++] = disk[i];
        }
        for (ULONG e = d + 1; e < layout.diskCount; ++e) {
            const UCHAR* other = image + MpbHdr::Size + MpbDisk::Size * e;
            UCHAR b[16];
            unsigned bn = 0;
            for (unsigned i = 0; i < 16 && other[i] != 0; ++i) {
                if (other[i] > 0x20 && other[i] < 0x7F) b[bn++] = other[i];
            }
            if (an == bn && memcmp(a, b, an) == 0) {
                abort();  // one disk entered twice
            }
        }
    }
    if (layout.raidDevCount == 0) {
        return;
    }
    if (smallest <= kMpbReservedSectors) {
        abort();  // volumes on disks that have no room for them
    }
    const uint64_t usableEnd = smallest - kMpbReservedSectors;
    const UCHAR* entry = image + layout.firstRaidDev;
    for (ULONG r = 0; r < layout.raidDevCount; ++r) {
        const bool migrating = entry[MpbDev::Size + MpbVol::MigrationState] != 0;
        const unsigned subVolumes = entry[MpbDev::SubVolumeCount];
        const UCHAR* cursor = entry + MpbDev::Size + MpbVol::Size;
        uint64_t room = 0;
        bool nested = false;
        const UCHAR* tops[2] = {cursor, nullptr};
        std::vector<const UCHAR*> flat;
        for (unsigned g = 0; g < (migrating ? 2u : 1u); ++g) {
            tops[g] = cursor;
            checkShape(cursor);
            if (cursor[MpbMap::Level] >= 10) {
                nested = true;
            } else {
                flat.push_back(cursor);
                room = std::max(room, mapData(cursor));
            }
            cursor += mpbMapLength(cursor[MpbMap::MemberCount]);
        }
        // A spanning volume takes a member row of every span per row: the
        // span with the fewest rows ends it.
        uint64_t spanRow[2] = {0, 0};
        uint64_t spanRows[2] = {~uint64_t(0), ~uint64_t(0)};
        for (unsigned s = 0; s < subVolumes; ++s) {
            const bool subMigrating = migrating || cursor[MpbVol::MigrationState] != 0;
            cursor += MpbVol::Size;
            const UCHAR* maps[2] = {cursor, cursor};
            checkShape(cursor);
            flat.push_back(cursor);
            cursor += mpbMapLength(cursor[MpbMap::MemberCount]);
            if (subMigrating) {
                maps[1] = cursor;
                checkShape(cursor);
                flat.push_back(cursor);
                cursor += mpbMapLength(cursor[MpbMap::MemberCount]);
            }
            for (unsigned g = 0; g < 2; ++g) {
                const UCHAR* top = tops[migrating ? g : 0];
                if (top[MpbMap::Level] >= 10 && maps[g][MpbMap::Level] != top[MpbMap::Level] / 10) {
                    abort();  // a span of another level than its volume's
                }
                const uint64_t row = uint64_t(dataColumns(maps[g])) * mpbGet16(maps[g], MpbMap::StripSectors);
                spanRow[g] = clamp((unsigned __int128)spanRow[g] + row);
                spanRows[g] = std::min(spanRows[g], memberRows(maps[g]));
            }
        }
        if (nested && subVolumes > 0) {
            for (unsigned g = 0; g < 2; ++g) {
                room = std::max(room, clamp((unsigned __int128)spanRows[g] * spanRow[g]));
            }
        }
        if (get64(entry, MpbDev::SizeLow, MpbDev::SizeHigh) > room) {
            abort();  // a volume larger than its maps: writes would leave its extent
        }
        for (const UCHAR* map : flat) {
            const uint64_t start = get64(map, MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh);
            const uint64_t sectors = get64(map, MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh);
            if (start > usableEnd || sectors > usableEnd - start) {
                abort();  // an extent reaching the metadata at the end of the members
            }
            const unsigned members = map[MpbMap::MemberCount];
            if (map[MpbMap::Level] < 10 && members == 0) {
                abort();
            }
            for (unsigned a = 0; a < members; ++a) {
                for (unsigned b = a + 1; b < members; ++b) {
                    if ((mpbGet32(map, MpbMap::Size + 4 * a) & 0xFFFF) == (mpbGet32(map, MpbMap::Size + 4 * b) & 0xFFFF)) {
                        abort();  // one disk standing for two members
                    }
                }
            }
        }
        entry = nextMpbRaidDev(entry);
    }
}

void checkImage(UCHAR* image, size_t size) {
    MpbLayout layout;
    if (MpbParser::parse(image, ULONG(size), kMpbBound, &layout) != MpbVerdict::Valid) {
        return;
    }
    checkFitsItsDisks(image, layout);
    const UCHAR* entry = image + layout.firstRaidDev;
    for (ULONG r = 0; r < layout.raidDevCount; ++r) {
        volatile ULONG sink = mpbGet32(entry, MpbDev::Status) + mpbGet8(entry, MpbDev::SubVolumeCount);
        (void)sink;
        entry = nextMpbRaidDev(entry);
    }
    if (ULONG(entry - image) != layout.entriesEnd) {
        abort();  // the parser and the walkers disagree on the length rule
    }
    if (layout.raidDevCount > 0) {
        char name[MpbDev::NameLength];
        memcpy(name, image + layout.firstRaidDev + MpbDev::Name, sizeof(name));
        if (findMpbRaidDevByName(image, name) == nullptr) {
            abort();
        }
    }
    if (layout.bbmLogPresent) {
        for (ULONG i = 0; i < layout.bbmLogEntries; ++i) {
            BbmLogRange range = BbmLogFormat::entry(image + layout.bbmLogOffset, i);
            if (range.member >= layout.diskCount || range.last < range.first) {
                abort();
            }
        }
    }
    if (layout.bbmLogPresent) {
        // The log goes into the member trees and must come back within the limit.
        static BbmNode nodes[BbmLogMgr::kNodes];
        BbmLogMgr mgr;
        mgr.init(nodes, BbmLogMgr::kNodes);
        std::vector<BbmTree> trees(layout.diskCount);
        std::vector<BbmTree*> members(layout.diskCount);
        for (ULONG d = 0; d < layout.diskCount; ++d) {
            BbmLogMgr::initTree(&trees[d]);
            members[d] = &trees[d];
        }
        mgr.bbmLogMpbToRuntime(image + layout.bbmLogOffset, layout.bbmLogSize, members.data(), layout.diskCount);
        UCHAR area[BbmLogArea::HeaderSize + BbmLogArea::EntrySize * kBbmLogMaxEntries];
        bool trimmed = false;
        bool mismatch = false;
        ULONG written = mgr.bbmLogRuntimeToMpb(members.data(), layout.diskCount, area, &trimmed, &mismatch);
        if (trimmed || mismatch || written > kBbmLogMaxEntries) {
            abort();
        }
    }
    Mpb::normalizeSerials(image);
    MpbLayout again;
    if (MpbParser::parse(image, ULONG(size), kMpbBound, &again) != MpbVerdict::Valid) {
        abort();  // normalising serials keeps an image valid
    }
}

void checkErrorLog(const UCHAR* data, size_t size) {
    if (size < ErrorLogImage::Size) {
        return;
    }
    static UCHAR buffer[kErrorLogBufferSize];
    ArrayErrorLog array;
    array.init(buffer);
    memcpy(buffer, data, ErrorLogImage::Size);
    ErrorLog logs[ErrorLogImage::MaxVolumes];
    ErrorLog* volumes[ErrorLogImage::MaxVolumes];
    ULONG known[ErrorLogImage::MaxVolumes];
    for (ULONG k = 0; k < ErrorLogImage::MaxVolumes; ++k) {
        known[k] = (k + 1) << 8;
        logs[k].attach(&array, known[k]);
        volumes[k] = &logs[k];
    }
    bool dropped = false;
    array.loadUp(volumes, ErrorLogImage::MaxVolumes, known, ErrorLogImage::MaxVolumes, &dropped);
    for (ULONG k = 0; k < ErrorLogImage::MaxVolumes; ++k) {
        for (ULONG i = 0; i <= kErrorLogVolumeEntries; ++i) {
            logs[k].addEntry(UCHAR(i), 1, USHORT(i), 0xFFFFFFFF);
        }
        if (logs[k].entryCount() > kErrorLogVolumeEntries) {
            abort();
        }
    }
    array.buildImage(volumes, ErrorLogImage::MaxVolumes);
    if (!array.loadUp(volumes, ErrorLogImage::MaxVolumes, known, ErrorLogImage::MaxVolumes, &dropped)) {
        abort();  // what this system built, it reads back
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMpbBound) {
        return -1;  // the reader never holds more than the bound
    }
    // An exact-size copy: a read one byte past the input is a sanitizer report.
    UCHAR* image = static_cast<UCHAR*>(malloc(size == 0 ? 1 : size));
    memcpy(image, data, size);
    checkImage(image, size);
    checkErrorLog(data, size);
    // Mutations nearly always break the checksum; with it repaired the
    // structural checks get the rest of the input.
    if (size >= MpbHdr::Size && Mpb::hasSignature(image) && Mpb::imageSize(image) <= size) {
        Mpb::updateChecksum(image);
        checkImage(image, size);
    }
    free(image);
    return 0;
}
