// How long the medium takes: fixed + per sector + seeded jitter, per kind of
// command, in 100 ns units. The store only computes the figure; the device
// model schedules the completion on the virtual clock.
#pragma once

#include <array>
#include <cstdint>

#include "hw/media/MediaTypes.h"
#include "hw/media/SplitMix64.h"

namespace hbxhw::media {

struct LatencyProfile {
    uint64_t fixed = 0;
    uint64_t perSector = 0;  // a flush counts the dirty sectors it commits
    uint64_t jitter = 0;     // a uniform extra in [0, jitter]
};

class LatencyModel {
public:
    explicit LatencyModel(uint64_t seed = 0) : rng_(seed) {}

    void set(OpKind kind, LatencyProfile profile) { profiles_[unsigned(kind)] = profile; }
    const LatencyProfile& get(OpKind kind) const { return profiles_[unsigned(kind)]; }
    void reseed(uint64_t seed) { rng_.reseed(seed); }

    // A command that worked the medium. Saturates rather than wraps.
    uint64_t sample(OpKind kind, uint64_t sectors);
    // A command turned away before touching the medium: no transfer, no
    // jitter, and the jitter sequence of the other commands stays the same.
    uint64_t rejected(OpKind kind) const { return get(kind).fixed; }

private:
    std::array<LatencyProfile, kOpKinds> profiles_{};
    SplitMix64 rng_;
};

}  // namespace hbxhw::media
