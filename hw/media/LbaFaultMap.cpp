/*
 * Keeps the medium's faulty sectors as disjoint half-open ranges in a map ordered by first sector,
 * so the range covering a sector is found by one step back from upper_bound. Changes first cut
 * ranges at the edges of the target with splitAt, so that whole entries can then be erased. The
 * fault queries share firstMatching, which walks the overlapping ranges in address order and takes
 * the flags to test as a predicate.
 */
#include "hw/media/LbaFaultMap.h"

#include <algorithm>
#include <limits>

namespace hbxhw::media {

namespace {

// Saturates instead of wrapping: lba 2^64-2 with count 5 ends at 2^64-1, not at 3.
uint64_t endOf(uint64_t lba, uint64_t count)
{
    return count > std::numeric_limits<uint64_t>::max() - lba ? std::numeric_limits<uint64_t>::max() : lba + count;
}

}  // namespace

void LbaFaultMap::splitAt(uint64_t lba)
{
    auto it = ranges_.upper_bound(lba);
    if (it == ranges_.begin()) return;
    --it;
    // A range that already starts at lba needs no cut. Splitting [10, 20) at 15 leaves [10, 15)
    // and [15, 20) with the same fault.
    if (it->first < lba && lba < it->second.end) {
        Entry tail{it->second.end, it->second.fault};
        it->second.end = lba;
        ranges_.emplace(lba, tail);
    }
}

void LbaFaultMap::clear(uint64_t lba, uint64_t count)
{
    if (count == 0) return;
    const uint64_t end = endOf(lba, count);
    splitAt(lba);
    splitAt(end);
    ranges_.erase(ranges_.lower_bound(lba), ranges_.lower_bound(end));
}

void LbaFaultMap::add(uint64_t lba, uint64_t count, LbaFault fault)
{
    if (count == 0) return;
    clear(lba, count);
    ranges_.emplace(lba, Entry{endOf(lba, count), fault});
}

std::optional<LbaFault> LbaFaultMap::at(uint64_t lba) const
{
    auto it = ranges_.upper_bound(lba);
    if (it == ranges_.begin()) return std::nullopt;
    --it;
    if (lba < it->second.end) return it->second.fault;
    return std::nullopt;
}

template <class Pred>
std::optional<uint64_t> LbaFaultMap::firstMatching(uint64_t lba, uint64_t count, Pred pred) const
{
    if (count == 0 || ranges_.empty()) return std::nullopt;
    const uint64_t end = endOf(lba, count);
    auto it = ranges_.upper_bound(lba);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end; ++it) {
        // The range stepped back to may end at or before lba and so miss the request.
        if (it->second.end <= lba || !pred(it->second.fault)) continue;
        return std::max(lba, it->first);
    }
    return std::nullopt;
}

std::optional<uint64_t> LbaFaultMap::firstReadFault(uint64_t lba, uint64_t count) const
{
    return firstMatching(lba, count, [](const LbaFault& f) { return f.failRead; });
}

std::optional<uint64_t> LbaFaultMap::firstWriteFault(uint64_t lba, uint64_t count) const
{
    return firstMatching(lba, count, [](const LbaFault& f) { return f.failWrite && !f.remapOnWrite; });
}

void LbaFaultMap::written(uint64_t lba, uint64_t count)
{
    // Checked before cutting, so a write that heals nothing does not fragment the ranges it
    // crosses.
    if (!firstMatching(lba, count, [](const LbaFault& f) { return f.remapOnWrite; })) return;
    const uint64_t end = endOf(lba, count);
    splitAt(lba);
    splitAt(end);
    for (auto it = ranges_.lower_bound(lba); it != ranges_.end() && it->first < end;) {
        if (it->second.fault.remapOnWrite)
            it = ranges_.erase(it);
        else
            ++it;
    }
}

std::vector<LbaFaultRange> LbaFaultMap::ranges() const
{
    std::vector<LbaFaultRange> out;
    for (const auto& [lba, e] : ranges_) out.push_back({lba, e.end - lba, e.fault});
    return out;
}

}  // namespace hbxhw::media
