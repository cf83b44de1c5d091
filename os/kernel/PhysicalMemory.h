// The simulated physical arena: one stretch of anonymous memory (in huge pages
// where the host has them) holding every byte the driver is given, moved to a
// shared-memory file under the same addresses once a device or an outside model
// needs another view of it.
//
// Physical layout: the low quarter is handed out physically contiguous; the
// rest backs the scattered view, whose consecutive virtual pages sit on
// shuffled, never adjacent, physical pages so that ordinary pool is not
// physically contiguous, as on a real machine.
//
// The arena holds the scattered part in the scattered view's (virtual) order, so
// that each view is one mapping: a view page by page costs a system call and a
// kernel mapping object per page, which made the kernel's share of a run as
// large as the run's own work. Devices reach a physical range through the
// arena in that order (the driver's own addresses until a file backs it) as
// long as it lies in one page or in the contiguous part; a transfer across
// scattered physical pages gets a window in physical order, mapped page by page
// from the file as transfers first reach its pages. An
// outside device model needs the file in physical order (file offset = physical
// address): the first fd() lays the file out so, once, and from then on the
// scattered view is mapped page by page.
//
// A fill of a long run of whole pages (a large block's pattern at allocation or
// free) is put off: the pages are closed and remember their byte, and the first
// touch (a fault the arena serves) or a device's reach for them writes it. A
// driver that takes a large block and uses a corner of it pays for that corner,
// which on a virtual machine, where every page's first touch is an exit to the
// hypervisor, is most of a short run's time; what any reader sees is unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/kernel/NodeStash.h"

namespace hbxos {

class PhysicalMemory {
public:
    static constexpr uint64_t kPageSize = 4096;
    static constexpr uint64_t kPhysBase = 0x100000;  // physical address of arena offset 0

    PhysicalMemory(uint64_t bytes, uint64_t seed);
    ~PhysicalMemory();
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    // The arena's file for an outside device model: file offset = physical address; the
    // first kPhysBase bytes are unused. Lays the file out in physical order on the first call.
    int fd();
    uint64_t size() const { return size_; }
    uint64_t contiguousBytes() const { return contigBytes_; }

    // Scattered view: virtually contiguous, physically shuffled. Blocks of a
    // page or more are page aligned, smaller ones 16-byte aligned.
    void* allocateScattered(uint64_t bytes, uint64_t alignment = 16);
    void freeScattered(void* p, uint64_t bytes);

    // Physically contiguous, page aligned, within [low, high] (inclusive) and
    // not crossing a multiple of boundary (0 = any).
    void* allocateContiguous(uint64_t bytes, uint64_t low, uint64_t high, uint64_t boundary);
    void freeContiguous(void* p, uint64_t bytes);

    // Translation; false when the address is not simulated memory.
    bool physicalOf(const void* p, uint64_t* phys) const;
    bool contains(const void* p, uint64_t bytes) const;
    // Host pointer of a physical range, contiguous over the range and outside the
    // sanitizer's poisoning (devices are checked by the machine instead), or null.
    void* hostOf(uint64_t phys, uint64_t bytes) const;
    // The address the driver knows a physical byte by: in the scattered view for its pages,
    // in the identity view for contiguous memory; null for registered host memory or none.
    const void* driverAddressOf(uint64_t phys) const;
    // Whether the physical address belongs to registered host memory (an image's statics).
    bool isHostRange(uint64_t phys, uint64_t bytes) const;

    uint64_t scatteredPagesMapped() const { return mappedPages_; }

    // Fills [p, p + bytes) with `value`. A zero fill leaves alone the pages at or above
    // `freshFrom` (freshFrom() read before the block was taken; null for none): pages of the
    // scattered view never handed out read zero already. With `putOff`, a long run of whole
    // pages of the scattered view gets its bytes only when first touched (a pool block's
    // pattern; never memory the host hands to a system call).
    void fill(void* p, uint64_t bytes, uint8_t value, const void* freshFrom, bool putOff = false);
    // Maps the pages of a range about to be written in full (a large block's fill) in one go
    // rather than a fault per page; small ranges are left to the write.
    void prefault(void* p, uint64_t bytes);
    // Writes the fills put off over [p, p + bytes), so that the range may be handed to the
    // host (a system call reads or writes it) or read through another view.
    void settleFills(const void* p, uint64_t bytes);
    // Scattered pages whose fill is still put off (for tests and reports).
    uint64_t pagesAwaitingFill() const { return deferredPages_.load(std::memory_order_relaxed); }
    // Serves a fault at `address` when it is a page awaiting its fill in some arena: the page
    // (and its closed neighbours of the same stretch) gets its bytes and opens.
    static bool serveFault(const void* address);
    // The least run of whole pages whose fill is put off.
    static constexpr uint64_t kDeferredFillLeastPages = 256;

    // The first address of the contiguous part never handed out so far: the file reads zero
    // from there on.
    const void* contiguousFreshFrom() const { return identity_ + contigTop_; }
    // The first address of the scattered view never handed out so far.
    const void* freshFrom() const { return scattered_ + handedPages_ * kPageSize; }

    // Host memory outside the arena (a driver image's statics, a caller's pages lent
    // to one request) that devices may reach: it gets physical addresses of its own,
    // above the arena, contiguous over the range. Returns the physical address of p.
    // Unregistering gives the addresses up; a later range may get them.
    uint64_t registerHostRange(void* p, uint64_t bytes);
    void unregisterHostRange(void* p);

private:
    bool inScattered(const void* p) const;
    bool inIdentity(const void* p) const;
    void mapScatteredUpTo(uint64_t pages);
    void mapScatteredPage(uint64_t v);
    // Offset in the file, from kPhysBase, of the arena's page `page` (physical order).
    uint64_t fileOffsetOfPage(uint64_t page) const;
    void* windowOf(uint64_t off, uint64_t bytes) const;
    void layOutInPhysicalOrder();
    // Closes scattered pages [first, last) with `value` as their fill to come.
    void deferFill(uint64_t first, uint64_t last, uint8_t value);
    // Writes and opens the pages of [first, last) still awaiting their fill.
    void settlePages(uint64_t first, uint64_t last) const;
    // Free ranges keyed by their end, holding their start: a block carved from the front of a
    // range, or given back just before one, moves the range's start and leaves the map's shape
    // alone, and a request's buffers come and go several times per request.
    using FreeMap = std::map<uint64_t, uint64_t>;
    bool takeFit(FreeMap& free, uint64_t bytes, uint64_t alignment, uint64_t* out);
    void giveBack(FreeMap& free, uint64_t off, uint64_t bytes);
    // Enters [off, end) into a free map (just before `hint`), in a node let go of earlier where
    // there is one.
    void putFree(FreeMap& free, FreeMap::iterator hint, uint64_t off, uint64_t end);

    // Moves the arena from anonymous memory to a shared file, under the same addresses.
    void backWithFile() const;

    mutable int fd_ = -1;  // the file backing the arena, once it has one
    uint64_t size_ = 0;
    uint64_t contigBytes_ = 0;
    uint8_t* identity_ = nullptr;   // the contiguous part, the driver's and the devices' view; the scattered view follows it
    uint8_t* scattered_ = nullptr;  // the scattered view (identity_ + contigBytes_)
    mutable uint8_t* fileView_ = nullptr;  // the arena in file order for devices: identity_ until a file backs it
    bool physicalOrder_ = false;    // the file's scattered part is in physical order (an outside model has it)
    mutable uint8_t* window_ = nullptr;  // whole arena in physical order, pages mapped on first use
    mutable std::vector<bool> windowMapped_;
    uint64_t scatteredPages_ = 0;
    uint64_t mappedPages_ = 0;
    uint64_t handedPages_ = 0;  // scattered pages below this were part of a block at some time
    std::vector<uint32_t> pageMap_;  // scattered virtual page -> physical page within the scattered part
    std::vector<uint32_t> pageOwner_;  // the inverse: physical page of the scattered part -> virtual page
    uint64_t contigTop_ = 0;  // end of the contiguous part ever handed out (poisoning reaches no further)
    FreeMap scatteredFree_;  // below the high-water mark
    // Where a first fit for a block of [2^k, 2^(k+1)) bytes starts looking, for blocks aligned
    // under a page and page-aligned ones: no free range starting below `least` could hold
    // 2^k bytes (from a page boundary, for the second), none starting below `sized` the last
    // block of the class searched for (`bytes` at `alignment`). The quarantine leaves many
    // small ranges low in the view, which a search from the bottom would step over on every
    // allocation, and a request's blocks come in a few sizes that recur.
    struct FitHint {
        uint64_t least = 0;
        uint64_t sized = 0;
        uint64_t bytes = 0;
        uint64_t alignment = 0;
    };
    FitHint hints_[2][64] = {};
    // The lowest start of a range of 2^k bytes or more freed since class k was last searched:
    // its hints are lowered so when it is next searched, not on every free.
    uint64_t freedLow_[64] = {};
    void freedRange(uint64_t off, uint64_t bytes);
    uint64_t scatteredTop_ = 0;
    FreeMap contigFree_;
    NodeStash<FreeMap> spareFree_;  // nodes of either free map, kept for the next entries

    struct HostRange {
        uint8_t* host;
        uint64_t bytes;
        uint64_t phys;
        uint64_t window;  // bytes of physical address space from its page on, the gap excluded
    };
    // Per scattered page: 0, or kAwaiting | the byte its put-off fill writes.
    static constexpr uint16_t kAwaiting = 0x100;
    std::unique_ptr<std::atomic<uint16_t>[]> deferred_;
    uint64_t deferredCapacity_ = 0;  // entries of deferred_ (a table kept from an earlier arena may have more)
    mutable std::atomic<uint64_t> deferredPages_{0};
    int registrySlot_ = -1;  // where the fault handler finds this arena; -1: fills are never put off

    std::vector<HostRange> hostRanges_;
    uint64_t nextHostPhys_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> freeHostWindows_;  // physical start, bytes
    const HostRange* hostRangeOf(const void* p, uint64_t bytes) const;
};

}  // namespace hbxos
