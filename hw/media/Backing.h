// Where the sectors of a block store really live. A backing knows nothing of
// caches or faults: it keeps what was committed to the medium.
#pragma once

#include <cstdint>

#include "hw/media/MediaTypes.h"

namespace hbxhw::media {

class Backing {
public:
    explicit Backing(Geometry geometry) : geometry_(geometry) {}
    virtual ~Backing() = default;
    Backing(const Backing&) = delete;
    Backing& operator=(const Backing&) = delete;

    const Geometry& geometry() const { return geometry_; }

    // Whole sectors. Each returns false when the range is not on the medium
    // or the host failed the I/O; a sector never written reads as zeros.
    virtual bool read(uint64_t lba, uint64_t count, uint8_t* out) = 0;
    virtual bool write(uint64_t lba, uint64_t count, const uint8_t* in) = 0;
    // Releases the sectors' storage; they read as zeros afterwards.
    virtual bool deallocate(uint64_t lba, uint64_t count) = 0;

    // Host storage the written sectors take, in bytes.
    virtual uint64_t allocatedBytes() const = 0;

    // The drive was told to make data durable: a flush (everything written
    // so far) or a forced-unit-access write (its range). What the backing
    // holds must then survive a crash of the host; false when the host could
    // not promise it. Every call is counted, so tests see that a command
    // reached the backing without timing the host.
    bool syncAll()
    {
        ++syncs_;
        return hostSync(0, geometry_.capacity);
    }
    bool syncRange(uint64_t lba, uint64_t count)
    {
        ++syncs_;
        return hostSync(lba, count);
    }
    uint64_t syncs() const { return syncs_; }

protected:
    // Memory is as durable as it gets without a host file: nothing to do.
    virtual bool hostSync(uint64_t /*lba*/, uint64_t /*count*/) { return true; }

    bool inRange(uint64_t lba, uint64_t count) const
    {
        return lba <= geometry_.capacity && count <= geometry_.capacity - lba;
    }

private:
    Geometry geometry_;
    uint64_t syncs_ = 0;
};

}  // namespace hbxhw::media
