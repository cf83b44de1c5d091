// A drive's volatile write cache. Writes wait here, newest data winning on
// read, until a flush, a forced destage or a power loss decides their fate.
//
// Every cached write keeps its own data even when a later cached write covers
// the same sectors, because on power loss each write lives or dies on its own
// (the later one may be lost while the earlier one reached the medium).
// Persisted data is applied in arrival order, so the newest surviving write
// wins. Data that reached the medium directly (a FUA write, a trim) is newer
// than anything cached for those sectors: those cached sectors become dead
// and are never written back.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "hw/media/Backing.h"
#include "hw/media/SplitMix64.h"

namespace hbxhw::media {

// Relative weights of the three fates of an unflushed write at power loss.
// A single-sector write cannot tear (sectors are atomic); it is dropped or
// persisted by the remaining weights. A write no weight can apply to is
// dropped.
struct PowerLossPolicy {
    uint32_t dropWeight = 1;
    uint32_t persistWeight = 1;
    uint32_t tearWeight = 1;
};

enum class WriteFate : uint8_t { Dropped, Persisted, Torn };

struct PowerLossOutcome {
    uint64_t seq = 0;
    uint64_t lba = 0;
    uint64_t count = 0;
    WriteFate fate = WriteFate::Dropped;
    // Leading sectors of the write that reached the medium: 0 when dropped,
    // count when persisted, 1..count-1 when torn. Sectors of that prefix that
    // newer data had already replaced on the medium are not written back.
    uint64_t persistedSectors = 0;
};

struct UnflushedWrite {
    uint64_t seq = 0;
    uint64_t lba = 0;
    uint64_t count = 0;
    uint64_t liveSectors = 0;  // sectors whose cached data still matters
};

class WriteCache {
public:
    explicit WriteCache(uint32_t sectorSize) : sectorSize_(sectorSize) {}

    bool empty() const { return writes_.empty(); }
    uint64_t bytes() const { return bytes_; }
    // Distinct sectors whose newest data is only in the cache.
    uint64_t dirtySectors() const { return newest_.size(); }
    bool holds(uint64_t lba) const { return newest_.count(lba) != 0; }

    void insert(uint64_t seq, uint64_t lba, uint64_t count, const uint8_t* data);
    // Newest cached data of a sector, or nullptr when the medium has it.
    const uint8_t* lookup(uint64_t lba) const;
    // Newer data for these sectors went straight to the medium.
    void supersede(uint64_t lba, uint64_t count);

    // Commits every cached write in order; the cache is empty afterwards
    // unless the backing failed (then what is left stays cached).
    bool commitAll(Backing& backing);
    // Commits the oldest write (a drive destaging to make room).
    bool commitOldest(Backing& backing);

    // Power is cut: each write meets a seeded fate and the cache empties.
    std::vector<PowerLossOutcome> powerLoss(Backing& backing, SplitMix64& rng, const PowerLossPolicy& policy);

    std::vector<UnflushedWrite> unflushed() const;

private:
    struct Pending {
        uint64_t seq;
        uint64_t lba;
        uint64_t count;
        uint64_t liveCount;
        std::vector<uint8_t> data;
        std::vector<bool> live;
    };

    // Writes the live sectors of w[0, prefix) to the backing.
    bool apply(Backing& backing, const Pending& w, uint64_t prefix);
    void forget(std::list<Pending>::iterator it);

    uint32_t sectorSize_;
    std::list<Pending> writes_;  // oldest first; nodes stay put, so newest_ may point at them
    std::unordered_map<uint64_t, Pending*> newest_;
    uint64_t bytes_ = 0;
};

}  // namespace hbxhw::media
