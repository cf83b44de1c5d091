/*
 * Stores sectors in fixed-size pages held in a hash map by page number; a page absent from the map
 * reads as zeros. Reads and writes check the range first and then go page by page, and a write
 * creates a page only when it brings nonzero data. Deallocation frees the whole pages in its range
 * and clears the covered part of the pages at its edges, so the map shrinks again.
 */
#include "hw/media/RamBacking.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hbxhw::media {

namespace {

// Compares the buffer with itself shifted by one byte: when the first byte is zero and each byte
// equals the next, all of them are zero.
bool allZero(const uint8_t* p, size_t n)
{
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

RamBacking::RamBacking(Geometry geometry) : Backing(geometry)
{
    if (!geometryValid(geometry)) throw std::invalid_argument("RamBacking: unsupported geometry");
}

bool RamBacking::read(uint64_t lba, uint64_t count, uint8_t* out)
{
    if (!inRange(lba, count)) return false;
    const uint32_t ss = geometry().sectorSize;
    const uint64_t spp = sectorsPerPage();
    while (count > 0) {
        const uint64_t page = lba / spp;
        const uint64_t within = lba % spp;
        // Stops at the page's end. With 8 sectors per page, 10 sectors from lba 6 go as 2 from
        // page 0, then 8 from page 1.
        const uint64_t n = std::min(count, spp - within);
        const size_t bytes = size_t(n) * ss;
        auto it = pages_.find(page);
        if (it == pages_.end())
            std::memset(out, 0, bytes);
        else
            std::memcpy(out, it->second.get() + within * ss, bytes);
        out += bytes;
        lba += n;
        count -= n;
    }
    return true;
}

bool RamBacking::write(uint64_t lba, uint64_t count, const uint8_t* in)
{
    if (!inRange(lba, count)) return false;
    const uint32_t ss = geometry().sectorSize;
    const uint64_t spp = sectorsPerPage();
    while (count > 0) {
        const uint64_t page = lba / spp;
        const uint64_t within = lba % spp;
        const uint64_t n = std::min(count, spp - within);
        const size_t bytes = size_t(n) * ss;
        auto it = pages_.find(page);
        if (it != pages_.end()) {
            std::memcpy(it->second.get() + within * ss, in, bytes);
        } else if (!allZero(in, bytes)) {
            // Zeros written to a page that holds nothing change nothing;
            // skipping them keeps images that were zero-filled sparse.
            // A page the write fills whole needs no clearing first.
            Page fresh(bytes == kPageBytes ? new uint8_t[kPageBytes] : new uint8_t[kPageBytes]());
            std::memcpy(fresh.get() + within * ss, in, bytes);
            pages_.emplace(page, std::move(fresh));
        }
        in += bytes;
        lba += n;
        count -= n;
    }
    return true;
}

void RamBacking::dropPagesIn(uint64_t firstPage, uint64_t endPage)
{
    if (endPage - firstPage > pages_.size()) {
        // A trim of most of the drive: walk what exists, not the range.
        for (auto it = pages_.begin(); it != pages_.end();) {
            if (it->first >= firstPage && it->first < endPage)
                it = pages_.erase(it);
            else
                ++it;
        }
        return;
    }
    for (uint64_t p = firstPage; p < endPage; ++p) pages_.erase(p);
}

bool RamBacking::deallocate(uint64_t lba, uint64_t count)
{
    if (!inRange(lba, count)) return false;
    if (count == 0) return true;
    const uint32_t ss = geometry().sectorSize;
    const uint64_t spp = sectorsPerPage();
    const uint64_t end = lba + count;

    // Partial pages at either end are zeroed in place; whole pages are freed.
    auto zeroPart = [&](uint64_t from, uint64_t to) {
        // The part must lie inside one page, because only the page of its first sector is looked
        // up.
        auto it = pages_.find(from / spp);
        if (it == pages_.end()) return;
        std::memset(it->second.get() + (from % spp) * ss, 0, size_t(to - from) * ss);
        // An all-zero page reads the same as an absent one, so its storage can go.
        if (allZero(it->second.get(), kPageBytes)) pages_.erase(it);
    };
    // Rounds the start up and the end down to page boundaries. With 8 sectors per page, trimming
    // [5, 27) gives firstWhole 1 and endWhole 3: pages 1 and 2 are freed, and sectors 5 to 7 and
    // 24 to 26 are zeroed.
    uint64_t firstWhole = (lba + spp - 1) / spp;
    uint64_t endWhole = end / spp;
    if (firstWhole >= endWhole) {
        // The range lies inside one page or straddles a single boundary.
        const uint64_t boundary = (lba / spp + 1) * spp;
        if (end <= boundary) {
            zeroPart(lba, end);
        } else {
            zeroPart(lba, boundary);
            zeroPart(boundary, end);
        }
        return true;
    }
    if (lba % spp) zeroPart(lba, firstWhole * spp);
    dropPagesIn(firstWhole, endWhole);
    if (end % spp) zeroPart(endWhole * spp, end);
    return true;
}

uint64_t RamBacking::allocatedBytes() const
{
    return uint64_t(pages_.size()) * kPageBytes;
}

}  // namespace hbxhw::media
