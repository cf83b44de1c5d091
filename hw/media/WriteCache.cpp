#include "hw/media/WriteCache.h"

#include <algorithm>
#include <cstring>

namespace hbxhw::media {

void WriteCache::insert(uint64_t seq, uint64_t lba, uint64_t count, const uint8_t* data)
{
    if (count == 0) return;
    Pending w{seq, lba, count, count, {}, {}};
    w.data.assign(data, data + count * sectorSize_);
    w.live.assign(count, true);
    writes_.push_back(std::move(w));
    Pending* p = &writes_.back();
    for (uint64_t i = 0; i < count; ++i) newest_[lba + i] = p;
    bytes_ += count * sectorSize_;
}

const uint8_t* WriteCache::lookup(uint64_t lba) const
{
    auto it = newest_.find(lba);
    if (it == newest_.end()) return nullptr;
    const Pending* w = it->second;
    return w->data.data() + (lba - w->lba) * sectorSize_;
}

void WriteCache::supersede(uint64_t lba, uint64_t count)
{
    const uint64_t end = lba + count;
    for (auto it = writes_.begin(); it != writes_.end();) {
        Pending& w = *it;
        const uint64_t from = std::max(lba, w.lba);
        const uint64_t to = std::min(end, w.lba + w.count);
        if (from < to) {
            for (uint64_t s = from; s < to; ++s) {
                const uint64_t i = s - w.lba;
                if (!w.live[i]) continue;
                w.live[i] = false;
                --w.liveCount;
                auto n = newest_.find(s);
                if (n != newest_.end() && n->second == &w) newest_.erase(n);
            }
            if (w.liveCount == 0) {
                auto dead = it++;
                forget(dead);
                continue;
            }
        }
        ++it;
    }
}

void WriteCache::forget(std::list<Pending>::iterator it)
{
    Pending& w = *it;
    for (uint64_t i = 0; i < w.count; ++i) {
        if (!w.live[i]) continue;
        auto n = newest_.find(w.lba + i);
        if (n != newest_.end() && n->second == &w) newest_.erase(n);
    }
    bytes_ -= w.count * sectorSize_;
    writes_.erase(it);
}

bool WriteCache::apply(Backing& backing, const Pending& w, uint64_t prefix)
{
    // One backing call per run of live sectors.
    uint64_t i = 0;
    while (i < prefix) {
        if (!w.live[i]) {
            ++i;
            continue;
        }
        uint64_t j = i;
        while (j < prefix && w.live[j]) ++j;
        if (!backing.write(w.lba + i, j - i, w.data.data() + i * sectorSize_)) return false;
        i = j;
    }
    return true;
}

bool WriteCache::commitAll(Backing& backing)
{
    while (!writes_.empty()) {
        if (!commitOldest(backing)) return false;
    }
    return true;
}

bool WriteCache::commitOldest(Backing& backing)
{
    if (writes_.empty()) return true;
    if (!apply(backing, writes_.front(), writes_.front().count)) return false;
    forget(writes_.begin());
    return true;
}

std::vector<PowerLossOutcome> WriteCache::powerLoss(Backing& backing, SplitMix64& rng, const PowerLossPolicy& policy)
{
    std::vector<PowerLossOutcome> outcomes;
    outcomes.reserve(writes_.size());
    for (const Pending& w : writes_) {
        PowerLossOutcome o{w.seq, w.lba, w.count, WriteFate::Dropped, 0};
        const uint64_t tear = w.count >= 2 ? policy.tearWeight : 0;
        const uint64_t total = uint64_t(policy.dropWeight) + policy.persistWeight + tear;
        const uint64_t r = rng.below(total);
        if (total == 0 || r < policy.dropWeight) {
            o.fate = WriteFate::Dropped;
        } else if (r < uint64_t(policy.dropWeight) + policy.persistWeight) {
            o.fate = WriteFate::Persisted;
            o.persistedSectors = w.count;
        } else {
            o.fate = WriteFate::Torn;
            o.persistedSectors = 1 + rng.below(w.count - 1);
        }
        // The medium is what survives; a host error here has nowhere to be
        // reported and the image keeps what it managed to take.
        (void)apply(backing, w, o.persistedSectors);
        outcomes.push_back(o);
    }
    writes_.clear();
    newest_.clear();
    bytes_ = 0;
    return outcomes;
}

std::vector<UnflushedWrite> WriteCache::unflushed() const
{
    std::vector<UnflushedWrite> out;
    out.reserve(writes_.size());
    for (const Pending& w : writes_) out.push_back({w.seq, w.lba, w.count, w.liveCount});
    return out;
}

}  // namespace hbxhw::media
