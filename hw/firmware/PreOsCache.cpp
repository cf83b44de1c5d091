#include "hw/firmware/PreOsCache.h"

#include <algorithm>
#include <cstring>

namespace hbxhw::firmware::preos {

namespace {

constexpr uint32_t kHeapBytes = 0x10000;
constexpr uint32_t kIndexEntriesPerHeapWord = 1024;

const char* endName(LogEnd end) {
    switch (end) {
        case LogEnd::OtherGeneration: return "the generation ends";
        case LogEnd::Torn: return "a torn block";
        case LogEnd::Malformed: return "a block that fails a check";
        case LogEnd::WholeArea: return "the whole area";
        case LogEnd::ReadFailed: return "a block that could not be read";
    }
    return "?";
}

}  // namespace

bool CacheFirmware::powerOn() {
    header_ = readHeader(cache_);
    if (!header_) {
        report_.problem = "no cache header on the cache-device volume";
        return false;
    }
    std::string why;
    layout_ = checkLayout(*header_, cache_.sectors(), &why);
    if (!layout_) {
        report_.problem = "cache header refused: " + why;
        header_.reset();
        return false;
    }
    report_.cacheFound = true;
    const uint32_t flags = header_->flags();
    if ((flags & kPackedComplete) == 0) {
        if (!replay()) return false;
    } else {
        indexCurrent_ = (flags & (kIndexWritten | kHeapWritten)) == (kIndexWritten | kHeapWritten);
    }
    loadDumpOverlay();
    usable_ = true;
    return true;
}

bool CacheFirmware::replay() {
    const CacheLayout& l = *layout_;
    // Until the replay is written, the named copy is older than the log: never read it.
    framesTried_ = true;
    auto frames = readPackedCopy(cache_, l.otherCopy, l.frames);
    if (!frames) {
        report_.problem = "the packed copy the delta log builds on is unreadable or malformed";
        return false;
    }
    report_.replay = replayDeltaLog(cache_, l, *frames);
    note("delta log generation " + std::to_string(l.generation) + ": " + std::to_string(report_.replay.blocks) +
         " blocks, " + std::to_string(report_.replay.records) + " records, ended at " + endName(report_.replay.end));
    if (report_.replay.end == LogEnd::Malformed || report_.replay.end == LogEnd::ReadFailed) {
        // Committing a part of the log would make its remainder unreachable for good.
        report_.problem = std::string("delta log not replayed: ") + endName(report_.replay.end);
        return false;
    }
    // The named copy first: until the header marks it complete, a cut here
    // leaves the unnamed copy and the log to replay again.
    if (!writePackedCopy(cache_, l.namedCopy, *frames)) {
        report_.problem = "writing the replayed packed metadata failed";
        return false;
    }
    CacheHeader updated = *header_;
    // The auxiliary area, index and heap describe an older state than the copy just written.
    updated.setFlags((updated.flags() | kPackedComplete) & ~(kAuxMatches | kIndexWritten | kHeapWritten));
    // A dirty word that the replayed frames no longer bear out (the power
    // went after the word was written but before a frame became dirty, or
    // after the last dirty frame was cleaned but before the word was
    // cleared) would keep the driver from starting the cache afresh: it goes
    // with this header write. Any frame with data still dirty keeps it.
    const bool anyDirty = std::any_of(frames->begin(), frames->end(), [](const PackedEntry& e) {
        return e.holdsData() && (e.state & PackedEntry::kDirty) != 0;
    });
    const uint32_t dirtyWord = updated.u32(hdr::kDirtyWord);
    if (!anyDirty && (dirtyWord & 1) != 0) {
        updated.set32(hdr::kDirtyWord, dirtyWord & ~1u);
        report_.dirtyCleared = true;
        note("no frame is dirty after the replay: the header's dirty mark is cleared");
    }
    if (!writeHeader(cache_, updated)) {
        report_.problem = "writing the header after the replay failed";
        return false;
    }
    header_ = updated;
    frames_ = std::move(frames);
    framesTried_ = true;
    report_.replayed = true;
    loadFrames();
    return true;
}

bool CacheFirmware::holdsNothingNewerFor(uint32_t family, uint16_t volumeId) {
    if (!usable_ || !header_ || family == 0) return false;
    if (header_->u32(hdr::kCachedFamily) != family || header_->u16(hdr::kCachedVolumeId) != volumeId) return false;
    // The header is written dirty before any frame is, and clean only once
    // none is: a clear word with a dirty frame behind it is a header this
    // firmware does not understand, and the mark stays.
    if ((header_->u32(hdr::kDirtyWord) & 1) != 0) return false;
    if (!loadFrames()) return false;
    return std::none_of(frames_->begin(), frames_->end(), [](const PackedEntry& e) {
        return e.holdsData() && (e.state & PackedEntry::kDirty) != 0;
    });
}

std::optional<std::vector<Extent>> CacheFirmware::extentsNewerThanVolume() {
    if (!volume_ || !usable_ || !header_) return std::nullopt;
    // A header caching another volume holds nothing of this one.
    if (!report_.volumeMatches) return std::vector<Extent>{};
    if (!loadFrames()) return std::nullopt;
    const uint64_t end = volume_->sectors();
    std::vector<Extent> found;
    auto add = [&](uint64_t lba, uint64_t sectors) {
        if (lba >= end) return;
        found.push_back({lba, static_cast<uint32_t>(std::min<uint64_t>(sectors, end - lba))});
    };
    for (const PackedEntry& e : *frames_) {
        if (e.holdsData() && (e.state & PackedEntry::kDirty) != 0 && (e.state & PackedEntry::kBad) == 0) {
            add(uint64_t{e.segment} * kFrameSectors, kFrameSectors);
        }
    }
    for (const MapEntry& m : map_) add(m.extent.lba, m.extent.sectors);
    std::sort(found.begin(), found.end(), [](const Extent& a, const Extent& b) { return a.lba < b.lba; });
    // Neighbours and overlaps become one extent, each at most one frame run long.
    std::vector<Extent> merged;
    for (const Extent& e : found) {
        if (!merged.empty() && e.lba <= merged.back().lba + merged.back().sectors &&
            e.lba + e.sectors - merged.back().lba <= kMaxWriteBackSectors) {
            const uint64_t last = std::max(merged.back().lba + merged.back().sectors, e.lba + e.sectors);
            merged.back().sectors = static_cast<uint32_t>(last - merged.back().lba);
        } else {
            merged.push_back(e);
        }
    }
    return merged;
}

void CacheFirmware::loadDumpOverlay() {
    report_.dumpState = header_->dumpState();
    if (report_.dumpState == DumpState::None) return;
    if (static_cast<uint16_t>(report_.dumpState) > static_cast<uint16_t>(DumpState::Overflowed)) {
        note("unknown pre-OS state " + std::to_string(static_cast<uint16_t>(report_.dumpState)) + ": ignored");
        return;
    }
    std::string why;
    if (auto map = readUsedMapEntries(cache_, *header_, *layout_, &why)) {
        map_ = std::move(*map);
    } else {
        note("clean-PRB map ignored: " + why);
    }
    if (auto log = readExtentLog(cache_, *layout_, &why)) {
        extentLog_ = std::move(*log);
    } else {
        note("extent log ignored: " + why);
    }
    report_.mapExtents = map_.size();
    report_.extentLogExtents = extentLog_.size();
}

bool CacheFirmware::loadFrames() {
    if (!framesTried_) {
        framesTried_ = true;
        frames_ = readPackedCopy(cache_, layout_->namedCopy, layout_->frames);
        if (!frames_) note("named packed copy unreadable or malformed: reads bypass the cache");
    }
    if (!frames_) return false;
    if (bySegment_.empty() && ambiguous_.empty()) {
        const uint32_t limit = layout_->freeKeyLimit();
        for (uint32_t f = 0; f < frames_->size(); ++f) {
            const PackedEntry& e = (*frames_)[f];
            if (!e.holdsData() || e.segment >= limit) continue;
            // Two frames claiming one segment: neither can be trusted to hold its data.
            if (!bySegment_.emplace(e.segment, f).second) ambiguous_.insert(e.segment);
        }
        for (uint32_t s : ambiguous_) bySegment_.erase(s);
    }
    return true;
}

std::optional<uint32_t> CacheFirmware::indexLookup(uint32_t segment) {
    const CacheLayout& l = *layout_;
    if (!heap_) {
        heap_.emplace();
        const bool fits = header_->layout32(lay::kHeapBytes) == kHeapBytes && l.heapNba >= 2 * kHeaderSectors &&
                          l.heapNba + kHeapBytes / kSectorBytes <= l.deviceSectors &&
                          l.indexNba >= 2 * kHeaderSectors && l.indexNba + l.indexSectors <= l.deviceSectors;
        std::vector<uint8_t> raw;
        if (!fits || !cache_.readBytes(l.heapNba, kHeapBytes / kSectorBytes, raw)) {
            note("segment-number heap unusable: lookups use the packed metadata");
            indexCurrent_ = false;
            return std::nullopt;
        }
        for (size_t i = 0; i < kHeapBytes / 4; ++i) heap_->push_back(getLe32(raw.data() + 4 * i));
    }
    const uint32_t chunks = (l.frames + kIndexEntriesPerHeapWord - 1) / kIndexEntriesPerHeapWord;
    if (chunks > heap_->size() || (*heap_)[0] > segment) return std::nullopt;
    uint32_t k = 0;
    while (k + 1 < chunks && (*heap_)[k + 1] <= segment) ++k;
    const uint32_t entries = std::min(kIndexEntriesPerHeapWord, l.frames - k * kIndexEntriesPerHeapWord);
    std::vector<uint8_t> raw;
    if (!cache_.readBytes(l.indexNba + static_cast<uint64_t>(k) * 16, (entries * 8 + kSectorBytes - 1) / kSectorBytes,
                          raw)) {
        return std::nullopt;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        if (getLe32(raw.data() + 8 * i) == segment) {
            report_.indexUsed = true;
            return getLe32(raw.data() + 8 * i + 4);
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> CacheFirmware::frameOf(uint32_t segment) {
    if (!loadFrames() || ambiguous_.count(segment)) return std::nullopt;
    if (indexCurrent_) {
        std::optional<uint32_t> f = indexLookup(segment);
        if (indexCurrent_) {
            // The index only points; the packed entry must agree before its frame is read.
            if (f && *f < frames_->size() && (*frames_)[*f].segment == segment && (*frames_)[*f].holdsData()) return f;
            return std::nullopt;
        }
    }
    auto it = bySegment_.find(segment);
    if (it == bySegment_.end()) return std::nullopt;
    return it->second;
}

void CacheFirmware::attachVolume(SectorDevice& volume, uint32_t family, uint16_t volumeId) {
    volume_ = &volume;
    report_.volumeMatches = header_ && family != 0 && header_->u32(hdr::kCachedFamily) == family &&
                            header_->u16(hdr::kCachedVolumeId) == volumeId;
    if (header_ && !report_.volumeMatches) note("the header caches another volume: reads bypass the cache");
}

bool CacheFirmware::readSector(uint64_t lba, uint8_t* out) {
    auto fromVolume = [&] {
        ++report_.sectorsFromVolume;
        return volume_->read(lba, 1, out);
    };
    if (!report_.volumeMatches || !usable_) return fromVolume();
    for (auto it = map_.rbegin(); it != map_.rend(); ++it) {
        if (lba >= it->extent.lba && lba - it->extent.lba < it->extent.sectors) {
            ++report_.sectorsFromMap;
            return cache_.read(it->prbNba + (lba - it->extent.lba), 1, out);
        }
    }
    for (const Extent& e : extentLog_) {
        if (lba >= e.lba && lba - e.lba < e.sectors) return fromVolume();
    }
    const uint64_t segment = lba / kFrameSectors;
    if (segment >= layout_->freeKeyLimit()) return fromVolume();
    segmentsRead_.insert(static_cast<uint32_t>(segment));
    std::optional<uint32_t> frame = frameOf(static_cast<uint32_t>(segment));
    if (!frame) return fromVolume();
    const PackedEntry& e = (*frames_)[*frame];
    if (e.state & PackedEntry::kBad) return fromVolume();
    // A PRB the dump path wrote over no longer holds what its frames say.
    const uint64_t frameNba = layout_->firstFrame + static_cast<uint64_t>(*frame) * kFrameSectors;
    for (const MapEntry& m : map_) {
        if (frameNba >= m.prbNba && frameNba - m.prbNba < kPrbSectors) return fromVolume();
    }
    const uint32_t sector = static_cast<uint32_t>(lba % kFrameSectors);
    if ((e.invalidMask & (1u << sector)) == 0) {
        ++report_.sectorsFromFrames;
        if (cache_.read(layout_->firstFrame + static_cast<uint64_t>(*frame) * kFrameSectors + sector, 1, out)) return true;
        // A clean frame's data is on the volume too; a dirty one's is nowhere else.
        return (e.state & PackedEntry::kDirty) == 0 && fromVolume();
    }
    if (e.state & PackedEntry::kZeroFill) {
        ++report_.sectorsZeroFilled;
        std::memset(out, 0, kSectorBytes);
        return true;
    }
    return fromVolume();
}

bool CacheFirmware::read(uint64_t lba, uint32_t count, uint8_t* out) {
    if (!volume_ || lba > volume_->sectors() || count > volume_->sectors() - lba) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!readSector(lba + i, out + static_cast<size_t>(i) * kSectorBytes)) return false;
    }
    return true;
}

bool CacheFirmware::finish() {
    if (!usable_ || segmentsRead_.empty()) return true;
    const CacheLayout& l = *layout_;
    std::vector<SegmentRun> runs;
    std::vector<uint8_t> old;
    // A log no driver has taken in yet is kept; this boot's reads follow it.
    if ((header_->flags() & kBootLogPending) && cache_.readBytes(l.bootLogNba, l.bootLogSectors, old)) {
        runs = decodeBootLog(old);
    }
    for (uint32_t s : segmentsRead_) {
        if (!runs.empty() && runs.back().first + runs.back().count == s && runs.back().count < UINT32_MAX) {
            ++runs.back().count;
        } else {
            runs.push_back({s, 1});
        }
    }
    std::vector<uint8_t> log = encodeBootLog(runs, l.bootLogSectors, &report_.bootLogEntries);
    if (!cache_.write(l.bootLogNba, l.bootLogSectors, log.data()) || !cache_.flush()) {
        note("writing the boot-firmware log failed");
        return false;
    }
    CacheHeader updated = *header_;
    updated.setFlags(updated.flags() | kBootLogPending);
    if (!writeHeader(cache_, updated)) {
        note("writing the header after the boot-firmware log failed");
        return false;
    }
    header_ = updated;
    return true;
}

}  // namespace hbxhw::firmware::preos
