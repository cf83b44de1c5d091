/*
 * Serves requests counted in 512-byte sectors from a store whose own sectors may be larger. A
 * range is checked in 512-byte units first, then goes straight to the store when the sizes match,
 * or through a buffer covering the whole drive sectors it touches.
 */
#include "hw/firmware/PreOsDevice.h"

#include <cstring>

#include "hw/media/BlockStore.h"

namespace hbxhw::firmware::preos {

bool SectorDevice::readBytes(uint64_t lba, uint32_t count, std::vector<uint8_t>& out) {
    // The buffer gets its full length before the read, so only the return value tells a failed
    // read from sectors of zeros.
    out.assign(static_cast<size_t>(count) * kSectorBytes, 0);
    return count == 0 || read(lba, count, out.data());
}

uint64_t StoreDevice::sectors() const {
    return store_.capacity() * (store_.sectorSize() / kSectorBytes);
}

namespace {

// The drive sectors that hold 512-byte sectors [lba, lba + count).
struct Span {
    uint64_t first;
    uint64_t count;
    uint64_t skip;  // bytes of the first drive sector before lba
};

Span spanOf(const hbxhw::media::BlockStore& store, uint64_t lba, uint32_t count) {
    const uint64_t per = store.sectorSize() / kSectorBytes;
    uint64_t first = lba / per;
    // Rounds the end up: with 4096-byte drive sectors, lba 6 and count 4 give first 0, last (10 +
    // 7) / 8 = 2 and skip 3072.
    uint64_t last = (lba + count + per - 1) / per;
    return {first, last - first, (lba % per) * kSectorBytes};
}

}  // namespace

bool StoreDevice::read(uint64_t lba, uint32_t count, uint8_t* out) {
    if (count == 0) return true;
    if (lba > sectors() || count > sectors() - lba) return false;
    if (store_.sectorSize() == kSectorBytes) {
        return store_.read(lba, count, {out, static_cast<size_t>(count) * kSectorBytes}).ok();
    }
    Span s = spanOf(store_, lba, count);
    std::vector<uint8_t> buffer(s.count * store_.sectorSize());
    if (!store_.read(s.first, s.count, buffer).ok()) return false;
    std::memcpy(out, buffer.data() + s.skip, static_cast<size_t>(count) * kSectorBytes);
    return true;
}

bool StoreDevice::write(uint64_t lba, uint32_t count, const uint8_t* in) {
    if (count == 0) return true;
    if (lba > sectors() || count > sectors() - lba) return false;
    if (store_.sectorSize() == kSectorBytes) {
        return store_.write(lba, count, {in, static_cast<size_t>(count) * kSectorBytes}).ok();
    }
    Span s = spanOf(store_, lba, count);
    std::vector<uint8_t> buffer(s.count * store_.sectorSize());
    // The edge sectors also hold neighbouring data, which has to be read back or the write would
    // replace it with zeros.
    if (!store_.read(s.first, s.count, buffer).ok()) return false;
    std::memcpy(buffer.data() + s.skip, in, static_cast<size_t>(count) * kSectorBytes);
    return store_.write(s.first, s.count, buffer).ok();
}

bool StoreDevice::flush() {
    return store_.flush().ok();
}

}  // namespace hbxhw::firmware::preos
