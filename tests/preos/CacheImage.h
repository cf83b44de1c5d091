// Cache devices built byte by byte from the on-media formats, for the pre-OS
// firmware's tests: a sparse in-memory volume that can fail chosen reads and
// counts writes, a layout computed as the driver computes it, and builders for
// packed entries, delta-log blocks, the clean-PRB map and the extent log.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "hw/firmware/PreOsCacheFormat.h"
#include "hw/firmware/PreOsDevice.h"

namespace preostest {

using namespace hbxhw::firmware::preos;

class MemoryDevice : public SectorDevice {
public:
    explicit MemoryDevice(uint64_t sectors) : sectors_(sectors) {}
    uint64_t sectors() const override { return sectors_; }
    bool read(uint64_t lba, uint32_t count, uint8_t* out) override;
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override;
    bool flush() override { return true; }

    std::set<uint64_t> failReads;  // sectors whose reads fail
    // What a sector never written reads as (zeros when not set).
    std::function<void(uint64_t lba, uint8_t* sector)> unwritten;
    uint64_t writes = 0;           // write commands that reached the medium

    std::vector<uint8_t> get(uint64_t lba, uint32_t count);
    void put(uint64_t lba, const std::vector<uint8_t>& bytes);  // whole sectors, zero padded
    template <typename Fn>
    void forEachSector(Fn fn) const {
        for (const auto& [lba, bytes] : data_) fn(lba, bytes.data());
    }

private:
    uint64_t sectors_;
    std::map<uint64_t, std::array<uint8_t, kSectorBytes>> data_;
};

// A layout as the driver's computation gives it for a device of `sectors`.
struct Layout {
    uint32_t frames = 0;
    uint32_t copy0 = 0xC200, copy1 = 0, packedBytes = 0, aux = 0, auxBytes = 0;
    uint32_t firstFrame = 0, indexNba = 0, end = 0;
};
Layout computeLayout(uint32_t sectors);

// A header for a fresh cache over `layout`: every field the firmware reads.
CacheHeader freshHeader(const Layout& layout, uint32_t generation, uint32_t selector);

inline void putPacked(MemoryDevice& dev, uint64_t copyNba, uint32_t frame, const PackedEntry& e) {
    std::vector<uint8_t> sector = dev.get(copyNba + frame / 64, 1);
    encodePacked(e, sector.data() + 8 * (frame % 64));
    dev.put(copyNba + frame / 64, sector);
}

// Every frame of a copy free, as a freshly written copy has them.
void putAllFree(MemoryDevice& dev, uint64_t copyNba, uint32_t frames);
inline PackedEntry freeEntry(uint32_t frame) {
    return {~frame, 0xFFFF, PackedEntry::kFreeType};
}

// One delta-log block.
class LogBlock {
public:
    LogBlock& rec0(uint8_t state, uint16_t mask, uint32_t frame, uint32_t segment);
    LogBlock& rec1(uint8_t state, uint16_t mask, uint32_t frame);
    LogBlock& rec2(uint32_t batch);
    LogBlock& rec3(uint8_t state, uint16_t count, uint32_t segment, uint32_t frame, uint8_t offset);
    LogBlock& rec4(uint8_t state, uint16_t count, uint32_t frame, uint8_t offset);
    LogBlock& rec5(uint16_t run, uint32_t first);
    LogBlock& rec6(uint32_t first, uint16_t count = 128);
    LogBlock& raw(std::vector<uint8_t> bytes, uint32_t records = 1);
    LogBlock& freeWord(uint32_t frame);
    std::vector<uint8_t> bytes(uint32_t generation, uint32_t tailGeneration) const;
    std::vector<uint8_t> bytes(uint32_t generation) const { return bytes(generation, generation); }

    uint32_t recordCountOverride = UINT32_MAX;
    uint32_t wordCountOverride = UINT32_MAX;

private:
    std::vector<uint8_t> records_;
    uint32_t count_ = 0;
    std::vector<uint32_t> words_;
};

// A clean-PRB map of `entries` {extent, PRB NBA} with the closing magic.
std::vector<uint8_t> cleanPrbMap(const std::vector<std::pair<Extent, uint32_t>>& entries, uint32_t reserve = 2048);
uint64_t encodeExtent(uint64_t lba, uint32_t sectors);
std::vector<uint8_t> extentLog(const std::vector<Extent>& extents, uint32_t countOverride = UINT32_MAX);

// A sector filled with one byte value and its LBA, so that where it came from shows.
std::vector<uint8_t> stamp(uint8_t tag, uint64_t lba);

}  // namespace preostest
