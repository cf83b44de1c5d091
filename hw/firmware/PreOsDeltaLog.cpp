#include "hw/firmware/PreOsDeltaLog.h"

#include <algorithm>
#include <set>

namespace hbxhw::firmware::preos {

namespace {

uint32_t recordSize(uint8_t type) {
    switch (type) {
        case 0: return 12;
        case 1: return 8;
        case 2: return 8;
        case 3: return 16;
        case 4: return 12;
        case 5: return 8;
        case 6: return 8;
        case 7: return 12;
        default: return 0;
    }
}

// One record, decoded and bounded.
struct Record {
    uint8_t type = 0;
    uint8_t state = 0;
    uint16_t mask = 0;
    uint32_t frame = 0;
    uint32_t count = 1;    // frames the record covers
    uint32_t segment = 0;
    uint8_t offset = 0;    // first-sector offset of a multi-frame record
};

bool decode(const uint8_t* p, uint32_t frameCount, Record& r) {
    r.type = p[0];
    switch (r.type) {
        case 0:
            r.state = p[1], r.mask = getLe16(p + 2), r.frame = getLe32(p + 4), r.segment = getLe32(p + 8);
            break;
        case 1:
            r.state = p[1], r.mask = getLe16(p + 2), r.frame = getLe32(p + 4);
            break;
        case 2:
            return true;
        case 3:
            r.state = p[1], r.count = getLe16(p + 2), r.segment = getLe32(p + 4), r.frame = getLe32(p + 8);
            r.offset = p[12] & 0x0F;
            break;
        case 4:
            r.state = p[1], r.count = getLe16(p + 2), r.frame = getLe32(p + 4), r.offset = p[8] & 0x0F;
            break;
        case 5:
            r.count = getLe16(p + 2), r.frame = getLe32(p + 4);
            break;
        case 6:
            r.count = getLe16(p + 2), r.frame = getLe32(p + 4);
            if (r.count != kPrbFrames || r.frame % kPrbFrames != 0) return false;
            break;
        case 7:
            return true;  // a range of the accelerated volume; no frame changes with it
        default:
            return false;
    }
    if (((r.state & PackedEntry::kTypeMask) >> 2) > 6) return false;
    if (r.count == 0 || r.frame >= frameCount || r.count > frameCount - r.frame) return false;
    // A segment assigned by a multi-frame record must not run past the 32-bit key space.
    if (r.type == 3 && r.segment > UINT32_MAX - (r.count - 1)) return false;
    return true;
}

void makeFree(PackedEntry& e, uint32_t frame) {
    e.segment = ~frame;
    e.invalidMask = 0xFFFF;
    e.state = PackedEntry::kFreeType;
}

// The mask bits of sectors [from, 16) of a frame.
uint16_t sectorsFrom(uint8_t from) {
    return static_cast<uint16_t>(0xFFFFu << from);
}

}  // namespace

bool applyLogBlock(const uint8_t* block, uint32_t frameCount, std::vector<PackedEntry>& frames, ReplayStats& stats) {
    const uint32_t records = getLe32(block + 4);
    const uint32_t words = getLe32(block + 8);
    if (words > (kLogBlockTail - kLogRecordStart) / 4) return false;
    const uint32_t recordEnd = kLogBlockTail - 4 * words;  // records may not reach the first free-frame word
    std::vector<Record> decoded;
    uint32_t at = kLogRecordStart;
    for (uint32_t i = 0; i < records; ++i) {
        if (at >= recordEnd) return false;
        const uint32_t size = recordSize(block[at]);
        if (size == 0 || size > recordEnd - at) return false;
        Record r;
        if (!decode(block + at, frameCount, r)) return false;
        decoded.push_back(r);
        at += size;
    }
    std::vector<uint32_t> freedHere;
    for (uint32_t k = 1; k <= words; ++k) {
        const uint32_t frame = getLe32(block + 504 - 4 * (k - 1));
        if (frame >= frameCount) return false;
        freedHere.push_back(frame);
    }
    // A block keeps no order between its records and its free-frame words.
    // The writer gives it one: a frame recorded as free is handed out again
    // only after the write carrying that record, and every such write starts
    // the next records in a fresh block. So within one block each record of a
    // frame belongs to the life its free ends, and the frees come last.
    std::vector<const Record*> freeRuns;
    for (const Record& r : decoded) {
        switch (r.type) {
            case 0:
                frames[r.frame] = {r.segment, r.mask, static_cast<uint8_t>(r.state & ~PackedEntry::kZeroFill)};
                break;
            case 1:
                frames[r.frame].invalidMask = r.mask;
                frames[r.frame].state = static_cast<uint8_t>(r.state & ~PackedEntry::kZeroFill);
                break;
            case 2:
                ++stats.cleanBatches;
                break;
            case 3:
            case 4:
                // The record names where the job began in its first frame but
                // not where it ended: every frame after the first is taken as
                // wholly written, as the job's frames are filled before it is
                // recorded.
                for (uint32_t i = 0; i < r.count; ++i) {
                    const uint32_t f = r.frame + i;
                    PackedEntry& e = frames[f];
                    const uint16_t written = i == 0 ? sectorsFrom(r.offset) : 0xFFFF;
                    if (r.type == 3) {
                        e.segment = r.segment + i;
                        e.invalidMask = static_cast<uint16_t>(~written);
                    } else {
                        e.invalidMask = static_cast<uint16_t>(e.invalidMask & ~written);
                    }
                    e.state = static_cast<uint8_t>(r.state & ~PackedEntry::kZeroFill);
                }
                break;
            case 5:
                freeRuns.push_back(&r);
                break;
            case 6:
                for (uint32_t i = 0; i < r.count; ++i) {
                    PackedEntry& e = frames[r.frame + i];
                    e.segment = ~(r.frame + i);
                    e.invalidMask = 0xFFFF;
                    e.state &= PackedEntry::kTypeMask | PackedEntry::kInCleanArea;
                }
                break;
            default:
                break;
        }
        if (r.type != 2 && r.type != 7) {
            for (uint32_t i = 0; i < r.count; ++i) {
                PackedEntry& e = frames[r.frame + i];
                if (!e.holdsData()) e.state &= static_cast<uint8_t>(~PackedEntry::kDirty);
            }
        }
    }
    for (const Record* run : freeRuns) {
        for (uint32_t i = 0; i < run->count; ++i) makeFree(frames[run->frame + i], run->frame + i);
    }
    for (uint32_t frame : freedHere) makeFree(frames[frame], frame);
    stats.records += records;
    stats.freeWords += words;
    return true;
}

ReplayStats replayDeltaLog(SectorDevice& device, const CacheLayout& layout, std::vector<PackedEntry>& frames) {
    ReplayStats stats;
    stats.end = LogEnd::WholeArea;
    std::vector<uint8_t> block(kSectorBytes);
    const uint64_t startOffset = layout.generationStart - layout.logNba;
    for (uint32_t i = 0; i < layout.logSectors; ++i) {
        const uint64_t nba = layout.logNba + (startOffset + i) % layout.logSectors;
        if (!device.read(nba, 1, block.data())) {
            stats.end = LogEnd::ReadFailed;
            break;
        }
        const uint32_t head = getLe32(block.data());
        const uint32_t tail = getLe32(block.data() + kLogBlockTail);
        if (head != layout.generation && tail != layout.generation) {
            stats.end = LogEnd::OtherGeneration;
            break;
        }
        if (head != tail) {
            stats.end = LogEnd::Torn;
            break;
        }
        if (!applyLogBlock(block.data(), layout.frames, frames, stats)) {
            stats.end = LogEnd::Malformed;
            break;
        }
        ++stats.blocks;
    }
    return stats;
}

}  // namespace hbxhw::firmware::preos
