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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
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

// Where a write's data comes from when it is not one flat buffer (a request's
// scatter-gather list): copies the data's first `bytes` bytes to dest; false
// when it has fewer. A store asks once per command.
using DataSource = std::function<bool(uint8_t* dest, size_t bytes)>;

// Room for the cache's list and map nodes, carved from slabs a few dozen at a
// time: every cached write brings a record and an extent, and the host
// allocator would take and give back both for each. Free nodes are kept by
// size (poisoned for the address sanitizer while they wait).
class NodeSlabs {
public:
    NodeSlabs() = default;
    ~NodeSlabs();
    NodeSlabs(const NodeSlabs&) = delete;
    NodeSlabs& operator=(const NodeSlabs&) = delete;
    void* take(size_t bytes);
    void give(void* node, size_t bytes);

private:
    static constexpr size_t kNodesPerSlab = 64;
    struct SizeClass {
        size_t bytes = 0;
        std::vector<void*> free;
    };
    SizeClass& sizeClass(size_t bytes);
    std::vector<SizeClass> classes_;
    std::vector<std::unique_ptr<std::max_align_t[]>> slabs_;
};

template <class T>
struct SlabAllocator {
    using value_type = T;
    NodeSlabs* slabs;
    explicit SlabAllocator(NodeSlabs* s) : slabs(s) {}
    template <class U>
    SlabAllocator(const SlabAllocator<U>& other) : slabs(other.slabs) {}
    T* allocate(size_t n) {
        if (n != 1) return std::allocator<T>{}.allocate(n);
        return static_cast<T*>(slabs->take(sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        if (n != 1) return std::allocator<T>{}.deallocate(p, n);
        slabs->give(p, sizeof(T));
    }
    template <class U>
    bool operator==(const SlabAllocator<U>& other) const { return slabs == other.slabs; }
};

class WriteCache {
public:
    explicit WriteCache(uint32_t sectorSize) : sectorSize_(sectorSize) {}
    ~WriteCache();
    WriteCache(const WriteCache&) = delete;
    WriteCache& operator=(const WriteCache&) = delete;

    bool empty() const { return writes_.empty(); }
    uint64_t bytes() const { return bytes_; }
    // Distinct sectors whose newest data is only in the cache.
    uint64_t dirtySectors() const { return dirty_; }
    bool holds(uint64_t lba) const { return lookup(lba) != nullptr; }

    void insert(uint64_t seq, uint64_t lba, uint64_t count, const uint8_t* data);
    // The same with the data taken from a source straight into the cache;
    // false (and nothing cached) when the source ran short.
    bool insertFrom(uint64_t seq, uint64_t lba, uint64_t count, const DataSource& source);
    // Newest cached data of a sector, or nullptr when the medium has it.
    const uint8_t* lookup(uint64_t lba) const;
    // Newer data for these sectors went straight to the medium.
    void supersede(uint64_t lba, uint64_t count);

    // Puts the newest cached data of every sector on the medium; the cache is
    // empty afterwards unless the backing failed (then every write stays cached).
    bool commitAll(Backing& backing);
    // Commits the oldest write (a drive destaging to make room).
    bool commitOldest(Backing& backing);

    // Power is cut: each write meets a seeded fate and the cache empties.
    std::vector<PowerLossOutcome> powerLoss(Backing& backing, SplitMix64& rng, const PowerLossPolicy& policy);

    std::vector<UnflushedWrite> unflushed() const;

private:
    struct Pending {
        uint64_t seq = 0;
        uint64_t lba = 0;
        uint64_t count = 0;
        uint64_t liveCount = 0;
        uint8_t* data = nullptr;  // from takeBuffer
        std::vector<bool> dead;  // empty while every sector is live
        bool live(uint64_t i) const { return dead.empty() || !dead[i]; }
    };
    // Sectors [first, end) whose newest cached data is `write`'s.
    struct Extent {
        uint64_t end;
        Pending* write;
    };
    // By first sector; never overlapping.
    using Extents = std::map<uint64_t, Extent, std::less<uint64_t>, SlabAllocator<std::pair<const uint64_t, Extent>>>;
    using Writes = std::list<Pending, SlabAllocator<Pending>>;

    // Writes the live sectors of w[0, prefix) to the backing.
    bool apply(Backing& backing, const Pending& w, uint64_t prefix);
    void forget(Writes::iterator it);
    // A write entering the cache (its data still to be filled in), and the same undone.
    Pending& open(uint64_t seq, uint64_t lba, uint64_t count);
    void abandon();
    void link(Pending& w);
    // No sector of [lba, end) has cached newest data any more; returns the first extent
    // after the range, where one starting at lba goes.
    Extents::iterator unmap(uint64_t lba, uint64_t end);
    NodeSlabs nodes_;  // declared before every container whose nodes it holds
    // Extent nodes and write records are kept when they leave and reused by the next ones:
    // every cached write brings one of each and its destage takes them away again.
    Extents::iterator place(Extents::iterator hint, uint64_t first, Extent extent);
    Extents::iterator drop(Extents::iterator it);
    static constexpr size_t kSpareNodes = 64;
    std::vector<Extents::node_type> spareExtents_;
    Writes spareWrites_{SlabAllocator<Pending>(&nodes_)};

    // Data buffers. Those of small writes come from slabs and go back to a
    // free list of their size when their write leaves the cache (a busy
    // drive caches and destages the same sizes over and over, and the host
    // allocator is slow at it); big ones are the host allocator's, and a few
    // of them are kept for the next writes of their size: the host maps a
    // big block afresh for each allocation, and its pages fault in and are
    // cleared again on every write of a long copy.
    uint8_t* takeBuffer(size_t bytes);
    void giveBuffer(uint8_t* buffer, size_t bytes);
    static constexpr size_t kSlabBufferMax = 64 * 1024;
    static constexpr size_t kSlabBytes = 256 * 1024;
    static constexpr size_t kSpareBigBytes = 16u << 20;  // big buffers kept, in all

    uint32_t sectorSize_;
    std::map<size_t, std::vector<uint8_t*>> spare_;
    std::map<size_t, std::vector<std::unique_ptr<uint8_t[]>>> spareBig_;
    size_t spareBigBytes_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> slabs_;
    Writes writes_{SlabAllocator<Pending>(&nodes_)};  // oldest first; nodes stay put, so newest_ may point at them
    Extents newest_{SlabAllocator<std::pair<const uint64_t, Extent>>(&nodes_)};
    uint64_t dirty_ = 0;  // sectors newest_ covers
    uint64_t bytes_ = 0;
};

}  // namespace hbxhw::media
