/*
 * Turns raw sectors of the cache device into checked structures, and encodes structures back into
 * sectors. A header comes first: checkLayout derives the area addresses from it, and the map and
 * extent log readers need that layout to know where to read and what to accept. Readers return
 * nullopt when a read or check fails, some with a reason through `why`, while an area that is
 * merely empty gives an empty list. Nothing is kept between calls, so the caller holds the header
 * and layout and must derive the layout again if the header's layout record changes.
 */
#include "hw/firmware/PreOsCacheFormat.h"

#include <algorithm>
#include <cstring>

namespace hbxhw::firmware::preos {

// Values are assembled byte by byte because fields lie at unaligned offsets (the map address is at
// 0x02E), and the result does not depend on the host's byte order.
uint16_t getLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t getLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t getLe64(const uint8_t* p) {
    return getLe32(p) | (static_cast<uint64_t>(getLe32(p + 4)) << 32);
}
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The length of 32 covers the text with its three trailing spaces and leaves out the literal's
// terminating NUL. A different version is refused as if there were no header, since the offsets
// hold for this one only.
bool CacheHeader::signatureValid() const {
    return std::memcmp(bytes.data(), kHeaderSignature, 32) == 0 && u16(hdr::kVersion) == kHeaderVersion;
}

namespace {

struct Area {
    const char* name;
    uint64_t nba;
    uint64_t sectors;
};

// Comparing by subtraction keeps a huge address from wrapping past the check. The size test must
// come first, or deviceSectors - a.sectors could itself wrap. On 1000 sectors, an area of 16 fits
// at 984 but not at 985.
bool within(const Area& a, uint64_t deviceSectors) {
    return a.sectors <= deviceSectors && a.nba <= deviceSectors - a.sectors;
}

// Ranges are half-open, so areas that merely touch do not overlap: 0-31 and one starting at 32
// pass. An empty area overlaps nothing.
bool overlap(const Area& a, const Area& b) {
    return a.sectors != 0 && b.sectors != 0 && a.nba < b.nba + b.sectors && b.nba < a.nba + a.sectors;
}

// Rounds up to whole sectors: 100 frames need 800 bytes of entries, hence 2 sectors.
uint32_t sectorsFor(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + kSectorBytes - 1) / kSectorBytes);
}

}  // namespace

// Fills the layout field by field and stops at the first value that fails, so a returned layout
// has passed every test here. `why` may be null.
std::optional<CacheLayout> checkLayout(const CacheHeader& header, uint64_t deviceSectors, std::string* why) {
    auto refuse = [&](std::string text) -> std::optional<CacheLayout> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    if (!header.signatureValid()) return refuse("no cache header");
    CacheLayout l;
    l.deviceSectors = deviceSectors;
    l.frames = header.layout32(lay::kFrameCount);
    // Bounding the count here keeps the later size calculations small, and zero would leave no
    // entries to read.
    if (l.frames == 0 || l.frames > kMaxFrames) return refuse("frame count out of range");
    if (header.layout32(lay::kFrameBytes) != kFrameSectors * kSectorBytes) return refuse("frame size is not 8 KiB");
    l.packedSectors = sectorsFor(8ull * l.frames);
    if (header.layout32(lay::kPackedBytes) < 8ull * l.frames) return refuse("packed copy smaller than its frames");
    const uint64_t copy0 = header.layout32(lay::kCopy0);
    const uint64_t copy1 = header.layout32(lay::kCopy1);
    // Any nonzero selector names copy 0; zero names copy 1.
    const bool selectsCopy0 = header.layout32(lay::kSelector) != 0;
    l.namedCopy = selectsCopy0 ? copy0 : copy1;
    l.otherCopy = selectsCopy0 ? copy1 : copy0;
    l.firstFrame = header.layout32(lay::kFirstFrame);
    l.logNba = header.layout32(lay::kLogNba);
    const uint32_t logBytes = header.layout32(lay::kLogBytes);
    if (logBytes == 0 || logBytes % kSectorBytes != 0) return refuse("delta log size is not whole sectors");
    l.logSectors = logBytes / kSectorBytes;
    l.generation = header.layout32(lay::kGeneration);
    l.generationStart = header.layout32(lay::kGenerationStart);
    l.bootLogNba = header.layout32(lay::kBootLogNba);
    l.bootLogSectors = header.layout32(lay::kBootLogSectors);
    if (l.bootLogSectors == 0 || l.bootLogSectors > 64) return refuse("boot-firmware log size out of range");
    l.extentLogNba = header.layout32(lay::kExtentLogNba);
    l.indexNba = header.layout32(lay::kIndexNba);
    l.indexSectors = sectorsFor(8ull * l.frames);
    l.heapNba = header.layout32(lay::kHeapNba);

    // Packed copies are entered with the sectors their entries fill, not with the byte size the
    // header states, which was only required to be large enough.
    const Area areas[] = {
        {"headers", 0, 2 * kHeaderSectors},
        {"packed copy 0", copy0, l.packedSectors},
        {"packed copy 1", copy1, l.packedSectors},
        {"delta log", l.logNba, l.logSectors},
        {"boot-firmware log", l.bootLogNba, l.bootLogSectors},
        {"extent log", l.extentLogNba, kExtentLogSectors},
        {"frames", l.firstFrame, static_cast<uint64_t>(l.frames) * kFrameSectors},
    };
    for (const Area& a : areas) {
        if (!within(a, deviceSectors)) return refuse(std::string(a.name) + " lies beyond the device");
    }
    // Starting j at i + 1 tests each pair once and keeps an area from being compared with itself.
    for (size_t i = 0; i < std::size(areas); ++i) {
        for (size_t j = i + 1; j < std::size(areas); ++j) {
            if (overlap(areas[i], areas[j])) {
                return refuse(std::string(areas[i].name) + " overlaps " + areas[j].name);
            }
        }
    }
    // The generation start is a device address, not an offset into the log, and must name a sector
    // inside it.
    if (l.generationStart < l.logNba || l.generationStart >= l.logNba + l.logSectors) {
        return refuse("generation start outside the delta log");
    }
    return l;
}

std::optional<CacheHeader> readHeader(SectorDevice& device) {
    for (uint64_t nba : {uint64_t{0}, uint64_t{kHeaderSectors}}) {
        // A fresh buffer for each copy, so nothing from a failed first read can reach the second
        // attempt.
        CacheHeader h;
        if (device.read(nba, kHeaderSectors, h.bytes.data()) && h.signatureValid()) return h;
    }
    return std::nullopt;
}

// True only when both the write and the flush succeeded; areas the header refers to must already
// be flushed by then.
bool writeHeader(SectorDevice& device, const CacheHeader& header) {
    std::vector<uint8_t> both(2 * kHeaderBytes);
    std::memcpy(both.data(), header.bytes.data(), kHeaderBytes);
    std::memcpy(both.data() + kHeaderBytes, header.bytes.data(), kHeaderBytes);
    return device.write(0, 2 * kHeaderSectors, both.data()) && device.flush();
}

void encodePacked(const PackedEntry& e, uint8_t* out) {
    putLe32(out, e.segment);
    putLe16(out + 4, e.invalidMask);
    out[6] = e.state;
    out[7] = 0;
}

std::optional<std::vector<PackedEntry>> readPackedCopy(SectorDevice& device, uint64_t nba, uint32_t frames) {
    std::vector<uint8_t> raw;
    if (!device.readBytes(nba, sectorsFor(8ull * frames), raw)) return std::nullopt;
    std::vector<PackedEntry> out(frames);
    for (uint32_t f = 0; f < frames; ++f) {
        const uint8_t* p = raw.data() + 8ull * f;
        PackedEntry& e = out[f];
        e.segment = getLe32(p);
        e.invalidMask = getLe16(p + 4);
        e.state = p[6];
        // The type field has three bits, so 7 is the one value refused. A single such entry
        // rejects the whole copy, because the copy as a whole can then not be relied on.
        if (e.type() > 6) return std::nullopt;
    }
    return out;
}

bool writePackedCopy(SectorDevice& device, uint64_t nba, const std::vector<PackedEntry>& frames) {
    // Zero-filled to whole sectors: 100 frames give 1024 bytes, of which the last 224 stay zero.
    std::vector<uint8_t> raw(static_cast<size_t>(sectorsFor(8ull * frames.size())) * kSectorBytes, 0);
    for (size_t f = 0; f < frames.size(); ++f) encodePacked(frames[f], raw.data() + 8 * f);
    return device.write(nba, static_cast<uint32_t>(raw.size() / kSectorBytes), raw.data()) && device.flush();
}

// For example, raw 0x0000080000001000 is 8 sectors from LBA 4096.
Extent decodeExtent(uint64_t raw) {
    return {raw & ((1ull << 40) - 1), static_cast<uint32_t>(raw >> 40)};
}

std::optional<std::vector<MapEntry>> readUsedMapEntries(SectorDevice& device, const CacheHeader& header,
                                                        const CacheLayout& layout, std::string* why) {
    auto refuse = [&](const char* text) -> std::optional<std::vector<MapEntry>> {
        if (why) *why = text;
        return std::nullopt;
    };
    const uint64_t nba = header.u32(hdr::kMapNba);
    const uint32_t sectors = header.u32(hdr::kMapSectors);
    const uint32_t used = header.u32(hdr::kMapUsed);
    // No map or no used entries is a valid answer, an empty list, which the caller can tell apart
    // from the nullopt of a map that failed.
    if (nba == 0 || sectors == 0 || used == 0) return std::vector<MapEntry>{};
    if (sectors > kMapMaxSectors) return refuse("clean-PRB map size above 256 sectors");
    // The map lies behind the rest of the layout; anywhere else it would be read over live metadata or frames.
    const uint64_t framesEnd = layout.firstFrame + static_cast<uint64_t>(layout.frames) * kFrameSectors;
    if (nba < framesEnd || !within({"map", nba, sectors}, layout.deviceSectors)) {
        return refuse("clean-PRB map outside its area");
    }
    std::vector<uint8_t> raw;
    if (!device.readBytes(nba, sectors, raw)) return refuse("clean-PRB map unreadable");
    if (getLe32(raw.data()) != kMapMagic || getLe32(raw.data() + 4) != 2 || getLe32(raw.data() + 20) != kPrbSectors) {
        return refuse("clean-PRB map header invalid");
    }
    const uint32_t n = getLe32(raw.data() + 24);
    if (n > kMapMaxEntries) return refuse("clean-PRB map entry count above 10919");
    // Entries of 12 bytes follow a 28-byte head, then the closing magic. With 10919 entries it
    // ends at byte 131060, inside the 131072 bytes of 256 sectors. The bound must be tested before
    // the magic is read.
    const uint64_t closing = 28 + 12ull * n;
    if (closing + 4 > raw.size()) return refuse("clean-PRB map entries beyond the map");
    if (getLe32(raw.data() + closing) != kMapMagic) return refuse("clean-PRB map closing magic missing");
    if (used > n) return refuse("clean-PRB map used count above its entries");
    std::vector<MapEntry> entries;
    for (uint32_t i = 0; i < used; ++i) {
        const uint8_t* p = raw.data() + 28 + 12ull * i;
        MapEntry e{decodeExtent(getLe64(p)), getLe32(p + 8)};
        // The first test guards the subtractions after it. With frames from sector 4096, address
        // 8192 is PRB 2, but 300 frames make only two whole PRBs (0 and 1), so it is refused.
        if (e.prbNba < layout.firstFrame || (e.prbNba - layout.firstFrame) % kPrbSectors != 0 ||
            (e.prbNba - layout.firstFrame) / kPrbSectors >= layout.prbCount()) {
            return refuse("clean-PRB map entry names no PRB");
        }
        if (e.extent.sectors > kPrbSectors) return refuse("clean-PRB map extent larger than its PRB");
        // An empty extent is skipped only after its PRB address passed, so a bad address still
        // rejects the map.
        if (e.extent.sectors == 0) continue;
        entries.push_back(e);
    }
    return entries;
}

std::optional<std::vector<Extent>> readExtentLog(SectorDevice& device, const CacheLayout& layout, std::string* why) {
    std::vector<uint8_t> raw;
    if (!device.readBytes(layout.extentLogNba, kExtentLogSectors, raw)) {
        if (why) *why = "extent log unreadable";
        return std::nullopt;
    }
    const uint32_t count = getLe32(raw.data());
    // 4095 extents of 8 bytes after the 8-byte head fill the 64 sectors exactly; a larger count
    // would read past the buffer.
    if (count > kExtentLogMax) {
        if (why) *why = "extent log count above 4095";
        return std::nullopt;
    }
    std::vector<Extent> extents;
    for (uint32_t i = 0; i < count; ++i) {
        Extent e = decodeExtent(getLe64(raw.data() + 8 + 8ull * i));
        if (e.sectors != 0) extents.push_back(e);
    }
    return extents;
}

// Stops at the first record that is empty, has an impossible count or is not full, keeping the
// runs gathered so far. A full record is 2 + 85 * 6 = 512 bytes, so its entries stay within the
// sector.
std::vector<SegmentRun> decodeBootLog(const std::vector<uint8_t>& log) {
    std::vector<SegmentRun> runs;
    for (size_t r = 0; (r + 1) * kSectorBytes <= log.size(); ++r) {
        const uint8_t* rec = log.data() + r * kSectorBytes;
        const uint16_t n = getLe16(rec);
        if (n == 0 || n > kBootLogEntriesPerRecord) break;
        for (uint16_t k = 0; k < n; ++k) {
            runs.push_back({getLe32(rec + 2 + 6 * k), static_cast<uint32_t>(getLe16(rec + 6 + 6 * k) / 4)});
        }
        if (n < kBootLogEntriesPerRecord) break;
    }
    return runs;
}

// `kept` counts entries after splitting, not runs, so it can exceed the number of runs passed in.
std::vector<uint8_t> encodeBootLog(const std::vector<SegmentRun>& runs, uint32_t sectors, size_t* kept) {
    // Runs longer than one entry can say are split over several entries.
    std::vector<SegmentRun> entries;
    for (SegmentRun run : runs) {
        while (run.count != 0) {
            // 16383 segments is the most whose fourfold length, 65532, fits 16 bits. A run of
            // 20000 from segment 100 becomes 16383 from 100 and 3617 from 16483.
            uint32_t take = std::min(run.count, kBootLogMaxSegmentsPerEntry);
            entries.push_back({run.first, take});
            run.first += take;
            run.count -= take;
        }
    }
    std::vector<uint8_t> log(static_cast<size_t>(sectors) * kSectorBytes, 0);
    size_t written = 0;
    for (uint32_t r = 0; r < sectors; ++r) {
        uint8_t* rec = log.data() + static_cast<size_t>(r) * kSectorBytes;
        // 170 entries in three sectors give counts 85, 85 and 0. 200 entries in two sectors keep
        // the first 170 and drop the rest.
        const size_t n = std::min<size_t>(kBootLogEntriesPerRecord, entries.size() - written);
        // A full record says another follows: a log that ends exactly on a full
        // record is closed by an empty one, which a reader stops at.
        putLe16(rec, static_cast<uint16_t>(n));
        for (size_t k = 0; k < n; ++k) {
            putLe32(rec + 2 + 6 * k, entries[written + k].first);
            putLe16(rec + 6 + 6 * k, static_cast<uint16_t>(entries[written + k].count * 4));
        }
        written += n;
        if (n < kBootLogEntriesPerRecord) break;
    }
    if (kept) *kept = written;
    return log;
}

}  // namespace hbxhw::firmware::preos
