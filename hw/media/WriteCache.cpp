/*
 * Holds writes that are not yet on the medium in two linked structures: a list of write records in
 * arrival order, each with its own data, and a map of disjoint extents that names the write
 * holding the newest data of each sector. A write is opened, filled, and only then linked, which
 * takes its sectors from older extents. Lookups and a full commit follow the extents; destaging
 * the oldest write and power loss follow the records and skip dead sectors. Extents point at
 * records, so a record's extents must go before it does. Nodes and buffers are recycled.
 */
#include "hw/media/WriteCache.h"

#include <algorithm>
#include <cstring>

#include "os/kernel/ArenaPoison.h"

namespace hbxhw::media {

NodeSlabs::~NodeSlabs()
{
    // The slabs go whole: their free nodes may not stay poisoned for whoever gets the memory.
    for (SizeClass& c : classes_) {
        for (void* node : c.free) hbxos::unpoisonArena(node, c.bytes);
    }
}

// The reference holds only until the next new size is added, since push_back may move the vector.
NodeSlabs::SizeClass& NodeSlabs::sizeClass(size_t bytes)
{
    for (SizeClass& c : classes_) {
        if (c.bytes == bytes) return c;
    }
    classes_.push_back(SizeClass{bytes, {}});
    return classes_.back();
}

void* NodeSlabs::take(size_t bytes)
{
    // Rounding keeps every node in a slab aligned. give() rounds the same way, so a node returns
    // to the size class it came from.
    bytes = (bytes + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
    SizeClass& c = sizeClass(bytes);
    if (c.free.empty()) {
        const size_t words = bytes / sizeof(std::max_align_t);
        slabs_.emplace_back(new std::max_align_t[words * kNodesPerSlab]);
        std::max_align_t* base = slabs_.back().get();
        // Pushed last to first: nodes are taken from the back, so a new slab is handed out in
        // ascending address order.
        for (size_t i = kNodesPerSlab; i-- > 0;) {
            c.free.push_back(base + i * words);
            hbxos::poisonArena(base + i * words, bytes);
        }
    }
    void* node = c.free.back();
    c.free.pop_back();
    hbxos::unpoisonArena(node, bytes);
    return node;
}

void NodeSlabs::give(void* node, size_t bytes)
{
    bytes = (bytes + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
    hbxos::poisonArena(node, bytes);
    sizeClass(bytes).free.push_back(node);
}

void WriteCache::insert(uint64_t seq, uint64_t lba, uint64_t count, const uint8_t* data)
{
    if (count == 0) return;
    Pending& w = open(seq, lba, count);
    std::memcpy(w.data, data, count * sectorSize_);
    link(w);
}

bool WriteCache::insertFrom(uint64_t seq, uint64_t lba, uint64_t count, const DataSource& source)
{
    if (count == 0) return true;
    Pending& w = open(seq, lba, count);
    // Filling comes before linking, so when the source runs short the older cached data of these
    // sectors is still mapped as the newest.
    if (!source(w.data, count * sectorSize_)) {
        abandon();
        return false;
    }
    link(w);
    return true;
}

// Until link() runs, the record is in writes_ but no extent names it and neither dirty_ nor bytes_
// counts it.
WriteCache::Pending& WriteCache::open(uint64_t seq, uint64_t lba, uint64_t count)
{
    if (spareWrites_.empty()) {
        writes_.emplace_back();
    } else {
        // Splicing moves the list node without copying, so the record's dead list keeps its
        // capacity.
        writes_.splice(writes_.end(), spareWrites_, spareWrites_.begin());
    }
    Pending& w = writes_.back();
    w.seq = seq;
    w.lba = lba;
    w.count = count;
    w.liveCount = count;
    w.dead.clear();
    // Filled by the caller: nothing to clear first.
    w.data = takeBuffer(count * sectorSize_);
    return w;
}

// Valid only straight after open(), while the record is still the last in the list. The counters
// need no correction because link() has not run.
void WriteCache::abandon()
{
    Pending& w = writes_.back();
    giveBuffer(w.data, w.count * sectorSize_);
    w.data = nullptr;
    spareWrites_.splice(spareWrites_.begin(), writes_, std::prev(writes_.end()));
}

WriteCache::~WriteCache()
{
    // Records hold their buffers by raw pointer, so they are handed back by hand. giveBuffer may
    // add big ones to spareBig_, which is why the unpoisoning loop comes second.
    for (Pending& w : writes_) giveBuffer(w.data, w.count * sectorSize_);
    for (auto& [bytes, kept] : spareBig_) {
        for (auto& buffer : kept) hbxos::unpoisonArena(buffer.get(), bytes);
    }
}

uint8_t* WriteCache::takeBuffer(size_t bytes)
{
    if (bytes > kSlabBufferMax) {
        // A kept big buffer serves only a request of exactly its own size.
        auto kept = spareBig_.find(bytes);
        if (kept == spareBig_.end() || kept->second.empty()) return new uint8_t[bytes];
        uint8_t* b = kept->second.back().release();
        kept->second.pop_back();
        spareBigBytes_ -= bytes;
        hbxos::unpoisonArena(b, bytes);
        return b;
    }
    std::vector<uint8_t*>& free = spare_[bytes];
    if (free.empty()) {
        // A 4096-byte size gets 64 buffers from a slab, a 64 KiB size gets 4.
        const size_t n = std::max<size_t>(1, kSlabBytes / bytes);
        slabs_.emplace_back(new uint8_t[n * bytes]);
        uint8_t* base = slabs_.back().get();
        for (size_t i = n; i-- > 0;) free.push_back(base + i * bytes);
    }
    uint8_t* b = free.back();
    free.pop_back();
    return b;
}

void WriteCache::giveBuffer(uint8_t* buffer, size_t bytes)
{
    if (buffer == nullptr) return;
    if (bytes > kSlabBufferMax) {
        // The limit covers all sizes together: with 12 MiB kept, a 4 MiB buffer is still kept but
        // an 8 MiB one is freed.
        if (spareBigBytes_ + bytes > kSpareBigBytes) {
            delete[] buffer;
            return;
        }
        hbxos::poisonArena(buffer, bytes);
        spareBig_[bytes].emplace_back(buffer);
        spareBigBytes_ += bytes;
        return;
    }
    spare_[bytes].push_back(buffer);
}

void WriteCache::link(Pending& w)
{
    // Clearing the range first keeps the extents disjoint and takes its old sectors off dirty_.
    // Rewriting the same 8 sectors therefore leaves dirty_ unchanged, while bytes_ grows because
    // both copies stay cached.
    auto next = unmap(w.lba, w.lba + w.count);
    place(next, w.lba, Extent{w.lba + w.count, &w});
    dirty_ += w.count;
    bytes_ += w.count * sectorSize_;
}

WriteCache::Extents::iterator WriteCache::place(Extents::iterator hint, uint64_t first, Extent extent)
{
    if (spareExtents_.empty()) return newest_.emplace_hint(hint, first, extent);
    Extents::node_type node = std::move(spareExtents_.back());
    spareExtents_.pop_back();
    // A key may be changed only while its node is outside the map.
    node.key() = first;
    node.mapped() = extent;
    return newest_.insert(hint, std::move(node));
}

WriteCache::Extents::iterator WriteCache::drop(Extents::iterator it)
{
    auto next = std::next(it);
    Extents::node_type node = newest_.extract(it);
    // Past the limit, the node is freed when its handle goes out of scope.
    if (spareExtents_.size() < kSpareNodes) spareExtents_.push_back(std::move(node));
    return next;
}

WriteCache::Extents::iterator WriteCache::unmap(uint64_t lba, uint64_t end)
{
    // Unmapping [40, 60) from an extent [0, 100) takes 20 off dirty_, shortens the extent to [0,
    // 40) and places [60, 100) for the same write.
    auto it = newest_.upper_bound(lba);  // the first extent starting after lba
    if (it != newest_.begin()) {
        auto before = std::prev(it);
        const uint64_t beforeEnd = before->second.end;
        if (beforeEnd > lba) {
            // It starts at or before lba and reaches into the range: only what lies outside
            // the range stays. Extents never overlap, so nothing else can be inside then.
            dirty_ -= std::min(beforeEnd, end) - lba;
            // Saved now, because the extent may be dropped before its tail is placed again.
            Pending* write = before->second.write;
            if (before->first < lba) {
                before->second.end = lba;
            } else {
                drop(before);
            }
            if (beforeEnd > end) return place(it, end, Extent{beforeEnd, write});
        }
    }
    while (it != newest_.end() && it->first < end) {
        const uint64_t itEnd = it->second.end;
        Pending* write = it->second.write;
        if (itEnd > end) {
            // Its tail outlives the range.
            dirty_ -= end - it->first;
            it = drop(it);
            return place(it, end, Extent{itEnd, write});
        }
        dirty_ -= itEnd - it->first;
        it = drop(it);
    }
    return it;
}

const uint8_t* WriteCache::lookup(uint64_t lba) const
{
    auto it = newest_.upper_bound(lba);
    if (it == newest_.begin()) return nullptr;
    --it;
    if (lba >= it->second.end) return nullptr;
    const Pending* w = it->second.write;
    // The offset counts from the write's own first sector, not the extent's, since the extent may
    // have been cut at the front.
    return w->data + (lba - w->lba) * sectorSize_;
}

void WriteCache::supersede(uint64_t lba, uint64_t count)
{
    const uint64_t end = lba + count;
    // Goes through every cached write, not just the newest: an older copy left live could later be
    // destaged, or persisted at power loss, over the medium's newer data.
    for (auto it = writes_.begin(); it != writes_.end();) {
        Pending& w = *it;
        const uint64_t from = std::max(lba, w.lba);
        const uint64_t to = std::min(end, w.lba + w.count);
        if (from < to) {
            for (uint64_t s = from; s < to; ++s) {
                const uint64_t i = s - w.lba;
                if (!w.live(i)) continue;
                if (w.dead.empty()) w.dead.assign(w.count, false);
                w.dead[i] = true;
                --w.liveCount;
            }
            if (w.liveCount == 0) {
                // Steps on first, because forget() erases the node or moves it to the spare list.
                auto dead = it++;
                forget(dead);
                continue;
            }
        }
        ++it;
    }
    // The medium now has the newest data of every sector in the range.
    unmap(lba, end);
}

void WriteCache::forget(Writes::iterator it)
{
    Pending& w = *it;
    // The extents that still name this write lie inside its range.
    const uint64_t end = w.lba + w.count;
    // upper_bound passes over an extent starting exactly at w.lba, hence the step back. That
    // entry, or a later one, may belong to another write, so the owner is checked.
    auto e = newest_.upper_bound(w.lba);
    if (e != newest_.begin()) --e;
    while (e != newest_.end() && e->first < end) {
        if (e->second.write == &w) {
            dirty_ -= e->second.end - e->first;
            e = drop(e);
        } else {
            ++e;
        }
    }
    // The whole write is counted until it leaves, dead sectors included, matching what link()
    // added.
    bytes_ -= w.count * sectorSize_;
    giveBuffer(w.data, w.count * sectorSize_);
    w.data = nullptr;
    // The record is kept for the next write (its dead-sector list keeps its room too).
    if (spareWrites_.size() < kSpareNodes) {
        spareWrites_.splice(spareWrites_.begin(), writes_, it);
    } else {
        writes_.erase(it);
    }
}

bool WriteCache::apply(Backing& backing, const Pending& w, uint64_t prefix)
{
    // One backing call per run of live sectors.
    uint64_t i = 0;
    // Sectors live, live, dead, live with prefix 4 make two calls, of 2 and 1 sectors. If a call
    // fails, the earlier runs are already on the backing.
    while (i < prefix) {
        if (!w.live(i)) {
            ++i;
            continue;
        }
        uint64_t j = i;
        while (j < prefix && w.live(j)) ++j;
        if (!backing.write(w.lba + i, j - i, w.data + i * sectorSize_)) return false;
        i = j;
    }
    return true;
}

bool WriteCache::commitAll(Backing& backing)
{
    // Afterwards the medium holds each cached sector's newest data, and only that: written by
    // address, one extent after the other, so a sequential stream reaches the medium in order
    // and data a later write replaced never goes out. A host failure leaves every write
    // cached; applied again in order, they give the same.
    for (const auto& [first, extent] : newest_) {
        // Dead sectors need no check here, since supersede() unmaps them and no extent covers
        // them.
        const Pending* w = extent.write;
        if (!backing.write(first, extent.end - first, w->data + (first - w->lba) * sectorSize_)) return false;
    }
    while (!writes_.empty()) forget(writes_.begin());
    return true;
}

bool WriteCache::commitOldest(Backing& backing)
{
    if (writes_.empty()) return true;
    // This also writes sectors that a later cached write covers. That later write stays cached, so
    // lookups still find its data, and its own commit overwrites these. On failure the write stays
    // first in line.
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
        // Summed in 64 bits, as three 32-bit weights can overflow 32.
        const uint64_t total = uint64_t(policy.dropWeight) + policy.persistWeight + tear;
        // With weights 1, 1, 1 and two or more sectors, 0 drops, 1 persists and 2 tears; a single
        // sector draws from 0 and 1 only. Each write takes its draws in arrival order, so adding
        // or removing a draw changes the fates of later writes under the same seed.
        const uint64_t r = rng.below(total);
        if (total == 0 || r < policy.dropWeight) {
            o.fate = WriteFate::Dropped;
        } else if (r < uint64_t(policy.dropWeight) + policy.persistWeight) {
            o.fate = WriteFate::Persisted;
            o.persistedSectors = w.count;
        } else {
            o.fate = WriteFate::Torn;
            // For 4 sectors, below(3) gives 0 to 2, so 1 to 3 sectors persist and a torn write is
            // neither empty nor complete.
            o.persistedSectors = 1 + rng.below(w.count - 1);
        }
        // The medium is what survives; a host error here has nowhere to be
        // reported and the image keeps what it managed to take.
        (void)apply(backing, w, o.persistedSectors);
        outcomes.push_back(o);
    }
    // Buffers go back before the records are cleared, because the records hold the only pointers
    // to them.
    for (Pending& w : writes_) giveBuffer(w.data, w.count * sectorSize_);
    writes_.clear();
    newest_.clear();
    spareWrites_.clear();
    spareExtents_.clear();
    dirty_ = 0;
    bytes_ = 0;
    return outcomes;
}

std::vector<UnflushedWrite> WriteCache::unflushed() const
{
    std::vector<UnflushedWrite> out;
    out.reserve(writes_.size());
    // Only supersede() lowers liveCount, so a write fully covered by later cached ones still
    // reports those sectors as live: it may be the one that survives a power loss.
    for (const Pending& w : writes_) out.push_back({w.seq, w.lba, w.count, w.liveCount});
    return out;
}

}  // namespace hbxhw::media
