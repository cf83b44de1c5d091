// The geometry of a map: how many rows of 256-sector units its size takes,
// and what that leaves on each member. Used when a volume is created and
// when a migration or an expansion prepares its second map.
#include "raid/metadata/CfgRaidMap.h"

#include "raid/metadata/ArrayExtents.h"

namespace {

constexpr ULONG64 kUnitSectors = 256;

// A power of two from 8 to 256 divides the 256-sector unit evenly, so the strips per unit come out
// whole.
bool validStrip(ULONG strip) { return strip >= 8 && strip <= kUnitSectors && (strip & (strip - 1)) == 0; }

}  // namespace

ConfigResult CfgRaidMap::setGeometry(CfgDisk* const* disks, ULONG n, ULONG64 size, ULONG64 start, ULONG strip) {
    // An unset domain count is taken as one, which also keeps the division below from dividing by
    // zero.
    const ULONG c = domains != 0 ? domains : 1;
    const ULONG d = n / c;
    if (n == 0) {
        return ConfigResult::NoMembersSelected;
    }
    // A map lists at most this many members; more would be dropped silently.
    if (n > kCfgMapMaxMembers || (nested() && c > kCfgMapMaxMembers)) {
        return ConfigResult::TooManyMembers;
    }
    ULONG64 preset = 0;
    // Data sectors in one row of units, first with every disk counted; the parity levels replace
    // it below.
    ULONG64 width = static_cast<ULONG64>(n) * kUnitSectors;
    switch (level) {
    case 1:
        if (n < c) {
            return ConfigResult::TooFewMembers;
        }
        // Each disk then holds the whole volume, so its share is the exact size instead of one
        // rounded up to full rows.
        if (n == c || n == 1) {
            preset = size;
        }
        break;
    case 0:
        if (n == 1) {
            preset = size;
        }
        break;
    case 3:
        // The data strips of one stripe must fit in a unit: strip 128 on three disks gives 256 and
        // passes, on four 384 and is refused.
        if (static_cast<ULONG64>(strip) * (n - 1) > kUnitSectors) {
            return ConfigResult::Raid3StripeTooBig;
        }
        [[fallthrough]];
    case 5:
        if (n < 3) {
            return ConfigResult::TooFewMembers;
        }
        width = static_cast<ULONG64>(n - 1) * kUnitSectors;
        break;
    case 30:
        // With fewer disks than spans d is 0 and d - 1 would wrap; such a case falls through to
        // TooFewMembers.
        if (d >= 1 && static_cast<ULONG64>(strip) * (d - 1) > kUnitSectors) {
            return ConfigResult::Raid3StripeTooBig;
        }
        [[fallthrough]];
    case 50:
        if (d < 3) {
            return ConfigResult::TooFewMembers;
        }
        // Each span gives up one disk to parity: six disks in two spans leave (6 - 2) * 256 = 1024
        // sectors a row.
        width = static_cast<ULONG64>(n - c) * kUnitSectors;
        break;
    default:
        return ConfigResult::InvalidRaidLevel;
    }
    if (!validStrip(strip)) {
        return ConfigResult::InvalidStripSize;
    }
    // The last check before the map is written to, so a refused geometry leaves it unchanged.
    if (nested()) {
        for (ULONG i = 0; i < c; ++i) {
            if (members[i].span == nullptr) {
                return ConfigResult::InvalidRaidLevel;
            }
        }
    }

    // Rounds up to whole rows. Two striped disks, size 1000 and strip 64: width 512 gives 2 rows,
    // 8 stripes and 64 * 4 * 2 = 512 sectors per member.
    const ULONG64 rows = size / width + (size % width != 0 ? 1 : 0);
    const ULONG64 stripsPerUnit = kUnitSectors / strip;
    stripeCount = stripsPerUnit * rows;
    ULONG64 data = preset;
    if (data == 0) {
        data = strip * stripsPerUnit * rows;
        // The width counted every disk, though each sector is stored c times, so a member holds c
        // times as much. Four disks with two copies and size 1024 take one row and 512 sectors
        // each.
        if (level == 1) {
            data *= c;
        }
    }
    blocksPerMember = data + kCfgVolumeTrailerSectors;
    stripSectors = strip;
    startLba = start;

    if (!nested()) {
        memberCount = static_cast<UCHAR>(n);
        for (ULONG i = 0; i < n; ++i) {
            members[i].disk = disks != nullptr ? disks[i] : nullptr;
            memberState[i] = 0;
            memberRebuild[i] = 0;
        }
        return ConfigResult::Ok;
    }
    memberCount = static_cast<UCHAR>(c);
    ULONG next = 0;
    for (ULONG s = 0; s < c; ++s) {
        CfgRaidMap* span = members[s].span;
        // Disks left over go one each to the first spans: seven in two spans make 4 and 3, taken
        // in list order.
        const ULONG share = d + (s < n % c ? 1 : 0);
        span->state = 0;
        // The tens digit is the level inside a span: 50 gives 5, 30 gives 3.
        span->level = static_cast<UCHAR>(level / 10);
        span->blocksPerMember = blocksPerMember;
        span->stripeCount = stripeCount;
        span->stripSectors = strip;
        span->domains = 1;
        span->startLba = start;
        span->memberCount = static_cast<UCHAR>(share);
        for (ULONG j = 0; j < share && next < n; ++j, ++next) {
            span->members[j].disk = disks != nullptr ? disks[next] : nullptr;
            span->memberState[j] = 0;
            span->memberRebuild[j] = 0;
        }
    }
    return ConfigResult::Ok;
}
