// Bandwidth aggregation between the two halves of a hybrid module: a small
// fast cache drive in front of a large flash drive. When the flash drive has
// spare bandwidth a cache hit may be served by it instead, so that both
// drives work at once. The detector keeps the pair's bandwidth profile and
// answers, per request, which half should serve it. Engine worker only.
#pragma once

#include "nt/types.h"

class Disk;

// Where a request stream's earlier choice is kept between its requests.
namespace AggrStreamHint {
constexpr UCHAR None = 0;
constexpr UCHAR Cache = 1;
constexpr UCHAR Backing = 2;
}  // namespace AggrStreamHint

// One bandwidth profile: limits are sectors in flight per direction.
struct AggrProfile {
    ULONG cacheRead;
    ULONG cacheWrite;
    ULONG backingRead;
    ULONG backingWrite;
    UCHAR preferSlowRead;
    UCHAR preferSlowWrite;
};

// One row of the constant profile table.
struct AggrProfileRow {
    USHORT deviceId;
    USHORT zero;
    ULONG capacityGiB;
    ULONG readFigure;
    ULONG writeFigure;
};
static_assert(sizeof(AggrProfileRow) == 16);

class AggrDetector {
public:
    static constexpr ULONG kProfileRows = 16;

    // The table's rows, exposed so that the lookup's rule can be checked
    // against what it holds.
    static const AggrProfileRow* profileTable();

    // The first row of `deviceId` whose capacity class C holds `sizeGiB`
    // (floor(2C/3) < size <= C): {read figure, write figure} packed as
    // read | write << 32, or 0 when no row fits.
    static ULONG64 lookupProfile(USHORT deviceId, ULONG64 sizeGiB);

    // Whether `deviceId` names a hybrid module, and its substitute cache and
    // backing identifiers (0 for a module without a listed profile).
    static bool isHybridModule(USHORT deviceId);
    static void hybridSubstitutes(USHORT moduleId, USHORT* cacheId, USHORT* backingId);

    // At attach: true when a profile is in force for this pair.
    bool init(Disk* cacheDisk, Disk* backingDisk);

    // True when the backing device should serve the request. `streamHint`
    // is the request stream's placement slot (null: the stream keeps none);
    // with `refine` the answer follows and updates it.
    bool decide(bool isWrite, bool bypass, bool refine, UCHAR* streamHint) const;

    // The registry's profile, already checked by the manager: all four
    // figures non-zero. It takes precedence over the table.
    void setRegistryProfile(const AggrProfile& profile);

    const AggrProfile& activeProfile() const { return registryOverride != 0 ? registry : table; }

    UCHAR disabled = 0;
    UCHAR enabled = 0;
    UCHAR registryOverride = 0;
    Disk* cacheDisk = nullptr;
    Disk* backingDisk = nullptr;
    AggrProfile table{};
    AggrProfile registry{};
};
