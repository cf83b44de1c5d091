// How long the medium takes: fixed + per sector + seeded jitter, per kind of
// command, in 100 ns units. The store only computes the figure; the device
// model schedules the completion on the virtual clock.
//
// The fixed part (command overhead, access time) and the jitter overlap
// between commands; the per-sector part is the medium's transfer and does not:
// with a clock, the medium moves one command's sectors at a time, so commands
// queued together share its bandwidth rather than each getting all of it.
// Without a clock every command is timed alone, as if the drive were idle.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "hw/media/MediaTypes.h"
#include "hw/media/SplitMix64.h"

namespace hbxhw::media {

struct LatencyProfile {
    uint64_t fixed = 0;
    uint64_t perSector = 0;  // a flush counts the dirty sectors it commits
    uint64_t jitter = 0;     // a uniform extra in [0, jitter]
};

// The timing of every kind of command of a drive.
struct DriveTiming {
    LatencyProfile read, write, flush, trim;
};

// The kinds of drive the simulated machines carry, each with the timing of a
// typical drive of its kind at a logical sector size (the per-sector cost
// grows with the sector).
enum class DriveKind : uint8_t { NvmeSsd, SataSsd, SataHdd };
DriveTiming typicalTiming(DriveKind kind, uint32_t sectorSize);

class LatencyModel {
public:
    // The virtual time now, in 100 ns units.
    using Clock = std::function<int64_t()>;

    explicit LatencyModel(uint64_t seed = 0) : rng_(seed) {}

    void set(OpKind kind, LatencyProfile profile) { profiles_[unsigned(kind)] = profile; }
    void set(const DriveTiming& timing);
    const LatencyProfile& get(OpKind kind) const { return profiles_[unsigned(kind)]; }
    void reseed(uint64_t seed) { rng_.reseed(seed); }
    // Transfers then take turns on the medium; an empty clock times each
    // command alone again. The clock must stay callable while it is set.
    void setClock(Clock clock);

    // A command that worked the medium. Saturates rather than wraps.
    uint64_t sample(OpKind kind, uint64_t sectors);
    // A command turned away before touching the medium: no transfer, no
    // jitter, and the jitter sequence of the other commands stays the same.
    uint64_t rejected(OpKind kind) const { return get(kind).fixed; }

    // The bytes per virtual second one kind of command moves when the medium
    // is kept busy with long sequential transfers: its per-sector cost alone.
    // 0 when the kind has no per-sector cost (no bandwidth limit modelled).
    uint64_t sequentialBytesPerSecond(OpKind kind, uint32_t sectorSize) const;

private:
    std::array<LatencyProfile, kOpKinds> profiles_{};
    SplitMix64 rng_;
    Clock clock_;
    int64_t mediumFreeAt_ = 0;  // when the medium ends the last transfer it took
};

}  // namespace hbxhw::media
