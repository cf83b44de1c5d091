// Sectors kept in host memory. Sparse: storage exists only for pages that
// hold data, so a terabyte drive costs what was written to it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "hw/media/Backing.h"

namespace hbxhw::media {

class RamBacking final : public Backing {
public:
    // Throws std::invalid_argument for a geometry geometryValid() rejects.
    explicit RamBacking(Geometry geometry);

    bool read(uint64_t lba, uint64_t count, uint8_t* out) override;
    bool write(uint64_t lba, uint64_t count, const uint8_t* in) override;
    bool deallocate(uint64_t lba, uint64_t count) override;
    uint64_t allocatedBytes() const override;

    static constexpr uint32_t kPageBytes = 4096;

private:
    using Page = std::unique_ptr<uint8_t[]>;

    uint64_t sectorsPerPage() const { return kPageBytes / geometry().sectorSize; }
    void dropPagesIn(uint64_t firstPage, uint64_t endPage);

    std::unordered_map<uint64_t, Page> pages_;
};

}  // namespace hbxhw::media
