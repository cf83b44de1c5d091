// What the platform's pre-OS firmware reads and writes: volumes addressed in
// 512-byte sectors, whatever sector size the drives under them have, with a
// flush that makes every write before it durable. The firmware sees nothing
// else of a drive or a volume.
#pragma once

#include <cstdint>
#include <vector>

namespace hbxhw::media {
class BlockStore;
}

namespace hbxhw::firmware::preos {

inline constexpr uint32_t kSectorBytes = 512;

class SectorDevice {
public:
    virtual ~SectorDevice() = default;
    // Capacity in 512-byte sectors.
    virtual uint64_t sectors() const = 0;
    // False when the range lies beyond the end or the medium failed.
    virtual bool read(uint64_t lba, uint32_t count, uint8_t* out) = 0;
    virtual bool write(uint64_t lba, uint32_t count, const uint8_t* in) = 0;
    virtual bool flush() = 0;

    // Bytes at a sector address, or nothing when the read failed.
    bool readBytes(uint64_t lba, uint32_t count, std::vector<uint8_t>& out);
};

// A drive's media store seen in 512-byte sectors: a drive with larger sectors
// is read whole sectors at a time and written read-modify-write, as a
// firmware's block layer does for it.
class StoreDevice final : public SectorDevice {
public:
    explicit StoreDevice(hbxhw::media::BlockStore& store) : store_(store) {}
    uint64_t sectors() const override;
    bool read(uint64_t lba, uint32_t count, uint8_t* out) override;
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override;
    bool flush() override;

private:
    hbxhw::media::BlockStore& store_;
};

}  // namespace hbxhw::firmware::preos
