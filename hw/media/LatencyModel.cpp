#include "hw/media/LatencyModel.h"

#include <algorithm>
#include <limits>

namespace hbxhw::media {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kUnitsPerSecond = 10'000'000;  // 100 ns units

uint64_t addSat(uint64_t a, uint64_t b)
{
    return a > kMax - b ? kMax : a + b;
}

uint64_t mulSat(uint64_t a, uint64_t b)
{
    return (a != 0 && b > kMax / a) ? kMax : a * b;
}

// A profile given for 512-byte sectors, its transfer scaled to the sector size.
LatencyProfile scaled(LatencyProfile p, uint32_t sectorSize)
{
    p.perSector = mulSat(p.perSector, std::max<uint32_t>(sectorSize, 512) / 512);
    return p;
}

}  // namespace

DriveTiming typicalTiming(DriveKind kind, uint32_t sectorSize)
{
    // 100 ns units; per-sector costs for 512 bytes: 2 is 2.56 GB/s, 3 is
    // 1.71 GB/s, 9 is 569 MB/s, 26 is 197 MB/s. A flush costs its fixed part:
    // the sectors it commits were timed when they were written.
    DriveTiming t;
    switch (kind) {
    case DriveKind::NvmeSsd:
        t.read = {800, 2, 100};    // 80 us to the first byte
        t.write = {150, 3, 50};    // 15 us into the drive's buffer
        t.flush = {500, 0, 0};
        t.trim = {100, 0, 0};
        break;
    case DriveKind::SataSsd:
        t.read = {900, 9, 100};
        t.write = {400, 9, 100};
        t.flush = {2000, 0, 0};
        t.trim = {500, 0, 0};
        break;
    case DriveKind::SataHdd:
        // Sequential streams: the heads rarely move between commands, so the
        // access part is the drive's command overhead, not a seek.
        t.read = {1000, 26, 500};
        t.write = {1000, 26, 500};
        t.flush = {80000, 0, 0};
        t.trim = {1000, 0, 0};
        break;
    }
    t.read = scaled(t.read, sectorSize);
    t.write = scaled(t.write, sectorSize);
    return t;
}

void LatencyModel::set(const DriveTiming& timing)
{
    set(OpKind::Read, timing.read);
    set(OpKind::Write, timing.write);
    set(OpKind::Flush, timing.flush);
    set(OpKind::Trim, timing.trim);
}

void LatencyModel::setClock(Clock clock)
{
    clock_ = std::move(clock);
    mediumFreeAt_ = 0;
}

uint64_t LatencyModel::sample(OpKind kind, uint64_t sectors)
{
    const LatencyProfile& p = get(kind);
    uint64_t access = p.fixed;
    if (p.jitter != 0) access = addSat(access, p.jitter == kMax ? rng_.next() : rng_.below(p.jitter + 1));
    const uint64_t transfer = mulSat(p.perSector, sectors);
    if (!clock_) return addSat(access, transfer);
    // The transfer starts once the command reached the medium and the medium
    // is free of the transfers before it.
    constexpr uint64_t kTimeMax = uint64_t(std::numeric_limits<int64_t>::max());
    const uint64_t now = uint64_t(std::max<int64_t>(clock_(), 0));
    const uint64_t start = std::max(addSat(now, access), uint64_t(std::max<int64_t>(mediumFreeAt_, 0)));
    const uint64_t end = std::min(addSat(start, transfer), kTimeMax);
    mediumFreeAt_ = int64_t(end);
    return end - now;
}

uint64_t LatencyModel::sequentialBytesPerSecond(OpKind kind, uint32_t sectorSize) const
{
    const uint64_t perSector = get(kind).perSector;
    if (perSector == 0) return 0;
    return mulSat(sectorSize, kUnitsPerSecond) / perSector;
}

}  // namespace hbxhw::media
