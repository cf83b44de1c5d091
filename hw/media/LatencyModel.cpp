#include "hw/media/LatencyModel.h"

#include <limits>

namespace hbxhw::media {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t addSat(uint64_t a, uint64_t b)
{
    return a > kMax - b ? kMax : a + b;
}

uint64_t mulSat(uint64_t a, uint64_t b)
{
    return (a != 0 && b > kMax / a) ? kMax : a * b;
}

}  // namespace

uint64_t LatencyModel::sample(OpKind kind, uint64_t sectors)
{
    const LatencyProfile& p = get(kind);
    uint64_t t = addSat(p.fixed, mulSat(p.perSector, sectors));
    if (p.jitter != 0) t = addSat(t, p.jitter == kMax ? rng_.next() : rng_.below(p.jitter + 1));
    return t;
}

}  // namespace hbxhw::media
