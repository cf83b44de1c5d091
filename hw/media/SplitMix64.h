// The store's own pseudo-random generator: small, fast, and identical on
// every platform and standard library, so a seed means the same run anywhere.
#pragma once

#include <cstdint>

namespace hbxhw::media {

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed = 0) : state_(seed) {}

    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, bound); bound 0 yields 0. Rejection sampling keeps the
    // distribution exact for bounds that do not divide 2^64.
    uint64_t below(uint64_t bound)
    {
        if (bound == 0) return 0;
        const uint64_t threshold = (0 - bound) % bound;
        for (;;) {
            const uint64_t r = next();
            if (r >= threshold) return r % bound;
        }
    }

    void reseed(uint64_t seed) { state_ = seed; }

private:
    uint64_t state_;
};

}  // namespace hbxhw::media
