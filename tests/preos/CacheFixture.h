// One cache device of 128 MiB with the driver's layout for it, its header
// copies and both packed copies written as after a start with every frame
// free; tests change what their case needs and power the firmware on.
#pragma once

#include <vector>

#include "preos/CacheImage.h"

namespace preostest {

inline constexpr uint32_t kCacheSectors = 0x40000;
inline constexpr uint32_t kLogNba = 0x130;
inline constexpr uint32_t kLogSectors = 49152;

struct CacheFixture {
    Layout layout = computeLayout(kCacheSectors);
    MemoryDevice dev{kCacheSectors};
    CacheHeader header;

    // Selector 0 names copy 1, so copy 0 is the one the log builds on.
    explicit CacheFixture(uint32_t generation = 7, uint32_t selector = 0) {
        header = freshHeader(layout, generation, selector);
        putAllFree(dev, layout.copy0, layout.frames);
        putAllFree(dev, layout.copy1, layout.frames);
        writeHeader();
    }
    uint64_t named() const { return header.layout32(lay::kSelector) ? layout.copy0 : layout.copy1; }
    uint64_t other() const { return header.layout32(lay::kSelector) ? layout.copy1 : layout.copy0; }
    void setLayout(size_t offset, uint32_t v) { header.set32(hdr::kLayout + offset, v); }
    void setFlags(uint32_t v) { setLayout(lay::kFlags, v); }
    void writeHeader() {
        dev.put(0, header.bytes);
        dev.put(kHeaderSectors, header.bytes);
    }
    void startAt(uint32_t offset) { setLayout(lay::kGenerationStart, kLogNba + offset), writeHeader(); }
    void block(uint32_t offset, const std::vector<uint8_t>& bytes) { dev.put(kLogNba + offset, bytes); }
    std::vector<PackedEntry> copy(uint64_t nba) { return *readPackedCopy(dev, nba, layout.frames); }
    CacheHeader onDevice() {
        CacheHeader h;
        h.bytes = dev.get(0, kHeaderSectors);
        return h;
    }
    uint64_t frameNba(uint32_t frame, uint32_t sector = 0) const {
        return layout.firstFrame + 16ull * frame + sector;
    }
};

}  // namespace preostest
