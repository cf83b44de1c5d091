#include "os/kernel/PhysicalMemory.h"
#include "os/kernel/FaultChain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "os/kernel/ArenaPoison.h"

#include "os/kernel/Random.h"

namespace hbxos {

namespace {
constexpr uint64_t kMapChunkPages = 16;
constexpr uint64_t kSettleStretchPages = 512;  // a huge page
constexpr uint64_t kHugePage = 2ull << 20;
uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
uint64_t alignDown(uint64_t v, uint64_t a) { return v / a * a; }

// Arenas whose fills may be put off, for the fault handler; a process holds a few machines
// at a time (a test beside hbxsim's views), and an arena that finds no slot fills at once.
constexpr int kRegistrySlots = 64;
std::atomic<PhysicalMemory*> g_arenas[kRegistrySlots];
struct sigaction g_previousFault;

void onArenaFault(int number, siginfo_t* info, void* context) {
    if (PhysicalMemory::serveFault(info->si_addr)) return;  // the access runs again, on the page's bytes
    passFaultOn(g_previousFault, number, info, context);
}

// The handler goes in once, in front of whatever was there (the sanitizer's, the buffer
// window's), which still gets every fault that is not a put-off fill.
bool installFaultHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = &onArenaFault;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        return sigaction(SIGSEGV, &action, &g_previousFault) == 0;
    }();
    return installed;
}

// The bytes of pages that may belong to a freed block, which the sanitizer forbids the code to
// touch through the driver's address: written by an instruction it does not watch, through the
// one mapping the driver and the faulting access use (another view would be a second first
// touch of every page).
__attribute__((no_sanitize("address"))) void fillUnchecked(uint8_t* p, uint8_t value, uint64_t bytes) {
#if defined(__x86_64__)
    asm volatile("rep stosb" : "+D"(p), "+c"(bytes) : "a"(value) : "memory");
#else
    for (volatile uint8_t* q = p; bytes != 0; --bytes) *q++ = value;
#endif
}

// Copies bytes a sanitizer may have poisoned (freed blocks, red zones) from one view to
// another, with an instruction it does not watch.
__attribute__((no_sanitize("address"))) void copyUnchecked(uint8_t* to, const uint8_t* from, uint64_t bytes) {
#if defined(__x86_64__)
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(bytes) : : "memory");
#else
    for (uint64_t i = 0; i < bytes; ++i) static_cast<volatile uint8_t*>(to)[i] = from[i];
#endif
}

// Huge pages for the arena and, in the sanitizer build, for its shadow, which the sanitizer
// keeps in small pages unless asked: poisoning a fresh stretch writes its shadow first.
void adviseHugePages(const void* p, uint64_t bytes) {
    auto advise = [](uintptr_t begin, uintptr_t end) {
        begin = alignUp(begin, kHugePage);
        end = alignDown(end, kHugePage);
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    };
    const auto a = reinterpret_cast<uintptr_t>(p);
    advise(a, a + bytes);
#if HBX_ARENA_ASAN
    size_t scale = 0, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    advise((a >> scale) + offset, ((a + bytes) >> scale) + offset);
#endif
}

// The per-page tables of the last arena the process dropped, for the next one: a test
// program builds a machine per test, and tables of a few hundred KiB each, taken fresh, are
// new pages every time (a fifth of the page faults of the stand-in's own tests). Their
// contents are written anew by each arena.
struct PageTables {
    std::vector<uint32_t> map;
    std::vector<uint32_t> owner;
    std::unique_ptr<std::atomic<uint16_t>[]> deferred;
    uint64_t deferredCapacity = 0;
};
std::mutex g_spareTablesLock;
PageTables* g_spareTables = nullptr;

PageTables takeTables() {
    std::lock_guard<std::mutex> hold(g_spareTablesLock);
    PageTables t;
    if (g_spareTables != nullptr) t = std::move(*g_spareTables);
    return t;
}

void giveTables(PageTables&& t) {
    std::lock_guard<std::mutex> hold(g_spareTablesLock);
    if (g_spareTables == nullptr) g_spareTables = new PageTables;
    *g_spareTables = std::move(t);
}

int registerArena(PhysicalMemory* m) {
    if (!installFaultHandler()) return -1;
    for (int i = 0; i < kRegistrySlots; ++i) {
        PhysicalMemory* expected = nullptr;
        if (g_arenas[i].compare_exchange_strong(expected, m)) return i;
    }
    return -1;
}

}  // namespace

PhysicalMemory::PhysicalMemory(uint64_t bytes, uint64_t seed) {
    size_ = std::max<uint64_t>(bytes / kPageSize * kPageSize, 16ull << 20);
    contigBytes_ = size_ / 4 / kPageSize * kPageSize;
    scatteredPages_ = (size_ - contigBytes_) / kPageSize;

    // Anonymous memory in huge pages where the host gives them: the file order (the contiguous
    // part, then the scattered part in the driver's order) is the scattered view's own order,
    // so the scattered view is the reservation's upper part and a device reaches the same
    // bytes at the same addresses. On a virtual machine whose hypervisor follows the guest's
    // page tables each 4 KiB page's first touch is an exit, and a 2 MiB page costs one for
    // 512: the driver's start writes tens of megabytes of pool, which was half of a short
    // run. A shared file (whose pages the host keeps small) backs the arena only once a
    // device needs physical order across pages or an outside model needs the file.
    const uint64_t reserve = size_ + kHugePage;
    void* r = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) throw std::runtime_error("physical arena: reservation failed");
    const auto raw = reinterpret_cast<uintptr_t>(r);
    const uintptr_t aligned = alignUp(raw, kHugePage);
    if (aligned > raw) munmap(r, aligned - raw);
    if (raw + reserve > aligned + size_) munmap(reinterpret_cast<void*>(aligned + size_), raw + reserve - aligned - size_);
    identity_ = reinterpret_cast<uint8_t*>(aligned);
    fileView_ = identity_;
    adviseHugePages(identity_, size_);
    scattered_ = identity_ + contigBytes_;
    // Inaccessible until handed out: pages are opened as the high-water mark reaches them.
    if (mprotect(scattered_, scatteredPages_ * kPageSize, PROT_NONE) != 0) {
        throw std::runtime_error("physical arena: scattered view cannot be closed");
    }

    // A seeded shuffle, then repaired so that no virtual page is followed by
    // the physical page after its own: a block spanning pages never looks
    // contiguous to a scatter-gather builder.
    PageTables kept = takeTables();
    pageMap_ = std::move(kept.map);
    pageOwner_ = std::move(kept.owner);
    pageMap_.resize(scatteredPages_);
    for (uint64_t i = 0; i < scatteredPages_; ++i) pageMap_[i] = static_cast<uint32_t>(i);
    Random rng(seed ^ 0x5CA77E4EDull);
    for (uint64_t i = scatteredPages_; i > 1; --i) std::swap(pageMap_[i - 1], pageMap_[rng.below(i)]);
    for (int pass = 0; pass < 8; ++pass) {
        bool clean = true;
        for (uint64_t v = 1; v < scatteredPages_; ++v) {
            if (pageMap_[v] == pageMap_[v - 1] + 1) {
                std::swap(pageMap_[v], pageMap_[(v + 1 + rng.below(scatteredPages_ - 1)) % scatteredPages_]);
                clean = false;
            }
        }
        if (clean) break;
    }

    pageOwner_.resize(scatteredPages_);
    for (uint64_t v = 0; v < scatteredPages_; ++v) pageOwner_[pageMap_[v]] = static_cast<uint32_t>(v);

    contigFree_[contigBytes_] = 0;

    if (kept.deferred != nullptr && kept.deferredCapacity >= scatteredPages_) {
        deferred_ = std::move(kept.deferred);
        deferredCapacity_ = kept.deferredCapacity;
        for (uint64_t v = 0; v < scatteredPages_; ++v) deferred_[v].store(0, std::memory_order_relaxed);
    } else {
        deferred_ = std::make_unique<std::atomic<uint16_t>[]>(scatteredPages_);
        deferredCapacity_ = scatteredPages_;
    }
    // HBX_EAGER_FILLS=1 writes every fill at once, the same bytes at the same time as far as
    // the driver can tell: for tools that do not deliver the fault a put-off fill waits for as
    // the process itself would (valgrind), where the first touch would stop the run.
    const char* eager = std::getenv("HBX_EAGER_FILLS");
    registrySlot_ = eager != nullptr && std::strcmp(eager, "1") == 0 ? -1 : registerArena(this);
}

PhysicalMemory::~PhysicalMemory() {
    if (registrySlot_ >= 0) g_arenas[registrySlot_].store(nullptr);
    // The sanitizer's shadow outlives the mappings: a later machine may map the same addresses.
    if (scattered_ != nullptr) unpoisonArena(scattered_, mappedPages_ * kPageSize);
    if (identity_ != nullptr) unpoisonArena(identity_, contigTop_);
    if (window_ != nullptr) munmap(window_, size_);
    if (fileView_ != nullptr && fileView_ != identity_) munmap(fileView_, size_);
    // The contiguous part and the scattered view are one stretch of addresses in either backing.
    if (identity_ != nullptr) munmap(identity_, size_);
    if (fd_ >= 0) close(fd_);
    giveTables(PageTables{std::move(pageMap_), std::move(pageOwner_), std::move(deferred_), deferredCapacity_});
}

void PhysicalMemory::mapScatteredPage(uint64_t v) {
    off_t off = static_cast<off_t>(kPhysBase + contigBytes_ + static_cast<uint64_t>(pageMap_[v]) * kPageSize);
    void* p = mmap(scattered_ + v * kPageSize, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, off);
    if (p == MAP_FAILED) throw std::runtime_error("physical arena: page map failed (vm.max_map_count?)");
}

void PhysicalMemory::mapScatteredUpTo(uint64_t pages) {
    if (pages <= mappedPages_) return;
    // Opened a huge page at a time, so that the open part of the view ends on a huge page's
    // boundary (a page by page view, an outside model's, a little at a time).
    uint64_t target = std::min(scatteredPages_, alignUp(pages, physicalOrder_ ? kMapChunkPages : kHugePage / kPageSize));
    if (physicalOrder_) {
        for (uint64_t v = mappedPages_; v < target; ++v) mapScatteredPage(v);
    } else if (mprotect(scattered_ + mappedPages_ * kPageSize, (target - mappedPages_) * kPageSize,
                        PROT_READ | PROT_WRITE) != 0) {
        throw std::runtime_error("physical arena: scattered pages cannot be opened");
    }
    // Nobody holds them yet: only an allocation makes bytes touchable.
    poisonArena(scattered_ + mappedPages_ * kPageSize, (target - mappedPages_) * kPageSize);
    mappedPages_ = target;
}

void PhysicalMemory::putFree(FreeMap& free, FreeMap::iterator hint, uint64_t off, uint64_t end) {
    auto node = spareFree_.take();
    if (node.empty()) {
        free.emplace_hint(hint, end, off);
        return;
    }
    node.key() = end;
    node.mapped() = off;
    free.insert(hint, std::move(node));
}

void PhysicalMemory::freedRange(uint64_t off, uint64_t bytes) {
    const int classes = std::bit_width(bytes);
    for (int k = 0; k < classes; ++k) freedLow_[k] = std::min(freedLow_[k], off);
}

bool PhysicalMemory::takeFit(FreeMap& free, uint64_t bytes, uint64_t alignment, uint64_t* out) {
    // Only the scattered view's map is searched so; ranges that cannot hold the least block
    // of the class cannot hold this one, and none that can lies below where the search starts.
    const int k = std::bit_width(bytes) - 1;
    const uint64_t least = uint64_t{1} << k;
    const bool paged = alignment >= kPageSize;
    // Ranges freed since the class was last searched may lie below its hints.
    for (auto& mode : hints_) {
        mode[k].least = std::min(mode[k].least, freedLow_[k]);
        mode[k].sized = std::min(mode[k].sized, freedLow_[k]);
    }
    freedLow_[k] = UINT64_MAX;
    FitHint& h = hints_[paged][k];
    // The last block of the class searched for had this size and alignment: the search goes
    // on from where that one's stopped, past the ranges of the class too short for it.
    const bool sameBlock = h.bytes == bytes && h.alignment == alignment;
    const uint64_t from = sameBlock ? std::max(h.least, h.sized) : h.least;
    const bool seesClass = from == h.least;  // every range from the class's hint on is met
    uint64_t candidate = UINT64_MAX;  // the first range met that could hold the least block of the class
    h.bytes = bytes;
    h.alignment = alignment;
    for (auto it = free.upper_bound(from); it != free.end(); ++it) {
        const uint64_t off = it->second, end = it->first;
        if (off < from || end - off < least) continue;
        if (paged && alignUp(off, kPageSize) + least > end) continue;
        candidate = std::min(candidate, off);
        const uint64_t start = alignUp(off, alignment);
        if (start + bytes > end) continue;
        // Carved from the front, the rest keeps its node: only its start moves.
        if (start + bytes < end) {
            it->second = start + bytes;
            if (start > off) putFree(free, it, off, start);
        } else {
            auto next = std::next(it);
            auto node = free.extract(it);
            if (start > off) {
                node.key() = start;
                free.insert(next, std::move(node));
            } else {
                spareFree_.keep(std::move(node));
            }
        }
        if (seesClass) h.least = candidate;
        h.sized = off;
        *out = start;
        return true;
    }
    if (seesClass) h.least = candidate;
    h.sized = UINT64_MAX;
    return false;
}

void PhysicalMemory::giveBack(FreeMap& free, uint64_t off, uint64_t bytes) {
    const uint64_t end = off + bytes;
    auto next = free.upper_bound(off);
    const bool joinsNext = next != free.end() && next->second == end;
    const bool joinsPrev = next != free.begin() && std::prev(next)->first == off;
    uint64_t from = off, to = end;
    if (joinsNext) {
        // The range after keeps its node and reaches down over the block (and the range before).
        if (joinsPrev) {
            auto prev = std::prev(next);
            from = prev->second;
            spareFree_.keep(free.extract(prev));
        }
        next->second = from;
        to = next->first;
    } else if (joinsPrev) {
        auto node = free.extract(std::prev(next));
        from = node.mapped();
        node.key() = end;
        free.insert(next, std::move(node));
    } else {
        putFree(free, next, off, end);
    }
    if (&free == &scatteredFree_) freedRange(from, to - from);
}

void* PhysicalMemory::allocateScattered(uint64_t bytes, uint64_t alignment) {
    if (bytes == 0) bytes = 1;
    if (bytes >= kPageSize) alignment = std::max(alignment, kPageSize);
    alignment = std::max<uint64_t>(alignment, 16);
    uint64_t rounded = alignUp(bytes, 16);
    uint64_t off = 0;
    if (!takeFit(scatteredFree_, rounded, alignment, &off)) {
        uint64_t start = alignUp(scatteredTop_, alignment);
        if (start + rounded > scatteredPages_ * kPageSize) return nullptr;
        if (start > scatteredTop_) giveBack(scatteredFree_, scatteredTop_, start - scatteredTop_);
        off = start;
        scatteredTop_ = start + rounded;
        mapScatteredUpTo((scatteredTop_ + kPageSize - 1) / kPageSize);
    }
    handedPages_ = std::max(handedPages_, (off + rounded + kPageSize - 1) / kPageSize);
    return scattered_ + off;
}

void PhysicalMemory::fill(void* p, uint64_t bytes, uint8_t value, const void* freshFrom, bool putOff) {
    auto* b = static_cast<uint8_t*>(p);
    uint64_t written = bytes;
    if (value == 0 && freshFrom != nullptr && !physicalOrder_ && inScattered(p)) {
        // Pages of the view never handed out still read zero from the file: a zero fill over
        // them would only fault them in. freshFrom is a page boundary.
        const auto* fresh = static_cast<const uint8_t*>(freshFrom);
        if (fresh <= b) {
            written = 0;
        } else if (fresh < b + bytes) {
            written = static_cast<uint64_t>(fresh - b);
        }
    }
    // A long run of whole pages gets its bytes when first touched: a large block is seldom
    // used whole, and a freed one mostly never again before it is handed out anew.
    const auto begin = reinterpret_cast<uintptr_t>(b);
    const uint64_t firstPage = alignUp(begin, kPageSize);
    const uint64_t endPage = (begin + written) / kPageSize * kPageSize;
    if (putOff && registrySlot_ >= 0 && !physicalOrder_ && inScattered(p) && endPage > firstPage &&
        (endPage - firstPage) / kPageSize >= kDeferredFillLeastPages) {
        fillArena(b, value, firstPage - begin);
        fillArena(reinterpret_cast<uint8_t*>(endPage), value, begin + written - endPage);
        const auto base = reinterpret_cast<uintptr_t>(scattered_);
        deferFill((firstPage - base) / kPageSize, (endPage - base) / kPageSize, value);
        return;
    }
    prefault(p, written);
    fillArena(p, value, written);
}

void PhysicalMemory::deferFill(uint64_t first, uint64_t last, uint8_t value) {
    uint64_t newlyClosed = 0;
    for (uint64_t v = first; v < last; ++v) {
        if (deferred_[v].exchange(static_cast<uint16_t>(kAwaiting | value), std::memory_order_relaxed) == 0) ++newlyClosed;
    }
    deferredPages_.fetch_add(newlyClosed, std::memory_order_relaxed);
    if (mprotect(scattered_ + first * kPageSize, (last - first) * kPageSize, PROT_NONE) != 0) {
        // Kept open (the kernel is out of mapping objects): the pages take their bytes now.
        settlePages(first, last);
    }
}

void PhysicalMemory::settlePages(uint64_t first, uint64_t last) const {
    for (uint64_t v = first; v < last;) {
        if ((deferred_[v].load(std::memory_order_relaxed) & kAwaiting) == 0) {
            ++v;
            continue;
        }
        uint64_t end = v + 1;
        while (end < last && (deferred_[end].load(std::memory_order_relaxed) & kAwaiting) != 0) ++end;
        uint8_t* run = scattered_ + v * kPageSize;
        if (mprotect(run, (end - v) * kPageSize, PROT_READ | PROT_WRITE) != 0) {
            throw std::runtime_error("physical arena: pages awaiting their fill cannot be opened");
        }
        populateForWrite(run, (end - v) * kPageSize);
        for (uint64_t u = v; u < end; ++u) {
            fillUnchecked(scattered_ + u * kPageSize, deferred_[u].load(std::memory_order_relaxed) & 0xFF, kPageSize);
        }
        for (uint64_t u = v; u < end; ++u) deferred_[u].store(0, std::memory_order_relaxed);
        deferredPages_.fetch_sub(end - v, std::memory_order_relaxed);
        v = end;
    }
}

void PhysicalMemory::settleFills(const void* p, uint64_t bytes) {
    if (deferredPages_.load(std::memory_order_relaxed) == 0 || bytes == 0 || !inScattered(p)) return;
    const uint64_t off = static_cast<uint64_t>(static_cast<const uint8_t*>(p) - scattered_);
    settlePages(off / kPageSize, std::min(mappedPages_, (off + bytes + kPageSize - 1) / kPageSize));
}

bool PhysicalMemory::serveFault(const void* address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (auto& slot : g_arenas) {
        const PhysicalMemory* m = slot.load(std::memory_order_acquire);
        if (m == nullptr) continue;
        const auto base = reinterpret_cast<uintptr_t>(m->scattered_);
        if (a < base || a >= base + m->mappedPages_ * kPageSize) continue;
        const uint64_t v = (a - base) / kPageSize;
        if ((m->deferred_[v].load(std::memory_order_relaxed) & kAwaiting) == 0) return false;
        // Its stretch of a huge page opens with it, mapped in one call: a driver that sets up a
        // block walks all of it and faults once a stretch, and the kernel keeps few mapping
        // pieces.
        const uint64_t first = v / kSettleStretchPages * kSettleStretchPages;
        m->settlePages(first, std::min(m->mappedPages_, first + kSettleStretchPages));
        return true;
    }
    return false;
}

void PhysicalMemory::prefault(void* p, uint64_t bytes) { populateForWrite(p, bytes); }

void PhysicalMemory::freeScattered(void* p, uint64_t bytes) {
    if (bytes == 0) bytes = 1;
    uint64_t off = static_cast<uint64_t>(static_cast<uint8_t*>(p) - scattered_);
    giveBack(scatteredFree_, off, alignUp(bytes, 16));
}

void* PhysicalMemory::allocateContiguous(uint64_t bytes, uint64_t low, uint64_t high, uint64_t boundary) {
    if (bytes == 0) return nullptr;
    uint64_t len = alignUp(bytes, kPageSize);
    for (auto it = contigFree_.begin(); it != contigFree_.end(); ++it) {
        const uint64_t off = it->second, end = it->first;
        uint64_t start = std::max(off, low > kPhysBase ? alignUp(low - kPhysBase, kPageSize) : 0);
        while (start + len <= end) {
            uint64_t phys = kPhysBase + start;
            if (phys + len - 1 > high) break;
            if (boundary != 0 && phys / boundary != (phys + len - 1) / boundary) {
                start = alignUp(phys + 1, boundary) - kPhysBase;
                continue;
            }
            contigFree_.erase(it);
            if (start > off) contigFree_[start] = off;
            if (start + len < end) contigFree_[end] = start + len;
            if (start + len > contigTop_) {
                // First use of these pages: poison what lies between the old top and the block.
                if (start > contigTop_) poisonArena(identity_ + contigTop_, start - contigTop_);
                contigTop_ = start + len;
            }
            return identity_ + start;
        }
    }
    return nullptr;
}

void PhysicalMemory::freeContiguous(void* p, uint64_t bytes) {
    uint64_t off = static_cast<uint64_t>(static_cast<uint8_t*>(p) - identity_);
    giveBack(contigFree_, off, alignUp(bytes, kPageSize));
}

bool PhysicalMemory::inScattered(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(scattered_);
    return a >= b && a < b + mappedPages_ * kPageSize;
}

bool PhysicalMemory::inIdentity(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(identity_);
    return a >= b && a < b + contigBytes_;
}

uint64_t PhysicalMemory::registerHostRange(void* p, uint64_t bytes) {
    if (nextHostPhys_ == 0) nextHostPhys_ = alignUp(kPhysBase + size_, 1ull << 30);
    auto* b = static_cast<uint8_t*>(p);
    const uint64_t inPage = reinterpret_cast<uintptr_t>(b) % kPageSize;
    const uint64_t span = alignUp(inPage + bytes, kPageSize);
    // A window given up by an earlier range is used again (the smallest that fits), so that
    // ranges registered for one request at a time keep their addresses in a bounded stretch
    // above the arena instead of climbing for as long as the machine runs.
    uint64_t base = 0;
    auto best = freeHostWindows_.end();
    for (auto it = freeHostWindows_.begin(); it != freeHostWindows_.end(); ++it) {
        if (it->second >= span && (best == freeHostWindows_.end() || it->second < best->second)) best = it;
    }
    HostRange r{b, bytes, 0, 0};
    if (best != freeHostWindows_.end()) {
        base = best->first;
        r.window = best->second;
        freeHostWindows_.erase(best);
    } else {
        base = nextHostPhys_;
        r.window = span;
        // A page left out between windows, so that a device running off a range's end finds no memory.
        nextHostPhys_ = base + span + kPageSize;
    }
    r.phys = base + inPage;
    hostRanges_.push_back(r);
    return r.phys;
}

void PhysicalMemory::unregisterHostRange(void* p) {
    for (auto it = hostRanges_.begin(); it != hostRanges_.end(); ++it) {
        if (it->host == p) {
            freeHostWindows_.push_back({alignDown(it->phys, kPageSize), it->window});
            hostRanges_.erase(it);
            return;
        }
    }
}

const PhysicalMemory::HostRange* PhysicalMemory::hostRangeOf(const void* p, uint64_t bytes) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    for (const auto& r : hostRanges_) {
        auto b = reinterpret_cast<uintptr_t>(r.host);
        if (a >= b && a - b < r.bytes && bytes <= r.bytes - (a - b)) return &r;
    }
    return nullptr;
}

bool PhysicalMemory::physicalOf(const void* p, uint64_t* phys) const {
    if (const HostRange* r = hostRangeOf(p, 1)) {
        *phys = r->phys + (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(r->host));
        return true;
    }
    if (inIdentity(p)) {
        *phys = kPhysBase + static_cast<uint64_t>(static_cast<const uint8_t*>(p) - identity_);
        return true;
    }
    if (inScattered(p)) {
        uint64_t off = static_cast<uint64_t>(static_cast<const uint8_t*>(p) - scattered_);
        *phys = kPhysBase + contigBytes_ + static_cast<uint64_t>(pageMap_[off / kPageSize]) * kPageSize + off % kPageSize;
        return true;
    }
    return false;
}

bool PhysicalMemory::contains(const void* p, uint64_t bytes) const {
    if (bytes == 0) bytes = 1;
    if (hostRangeOf(p, bytes) != nullptr) return true;
    auto a = reinterpret_cast<uintptr_t>(p);
    if (inIdentity(p)) return a + bytes <= reinterpret_cast<uintptr_t>(identity_) + contigBytes_;
    if (inScattered(p)) return a + bytes <= reinterpret_cast<uintptr_t>(scattered_) + mappedPages_ * kPageSize;
    return false;
}

const void* PhysicalMemory::driverAddressOf(uint64_t phys) const {
    if (phys < kPhysBase) return nullptr;
    uint64_t off = phys - kPhysBase;
    if (off >= size_) return nullptr;
    if (off < contigBytes_) return identity_ + off;
    uint64_t page = (off - contigBytes_) / kPageSize;
    uint64_t v = pageOwner_[page];
    if (v >= mappedPages_) return nullptr;
    return scattered_ + v * kPageSize + off % kPageSize;
}

bool PhysicalMemory::isHostRange(uint64_t phys, uint64_t bytes) const {
    for (const auto& r : hostRanges_) {
        if (phys >= r.phys && phys - r.phys < r.bytes && bytes <= r.bytes - (phys - r.phys)) return true;
    }
    return false;
}

void* PhysicalMemory::hostOf(uint64_t phys, uint64_t bytes) const {
    for (const auto& r : hostRanges_) {
        if (phys >= r.phys && phys - r.phys < r.bytes && bytes <= r.bytes - (phys - r.phys)) return r.host + (phys - r.phys);
    }
    if (phys < kPhysBase) return nullptr;
    uint64_t off = phys - kPhysBase;
    if (off >= size_ || bytes > size_ - off) return nullptr;
    if (deferredPages_.load(std::memory_order_relaxed) != 0 && off + bytes > contigBytes_) {
        // A device sees the file: fills put off over its pages are written first.
        const uint64_t contigPages = contigBytes_ / kPageSize;
        const uint64_t last = (off + std::max<uint64_t>(bytes, 1) - 1) / kPageSize;
        for (uint64_t page = std::max(off / kPageSize, contigPages); page <= last; ++page) {
            const uint64_t v = pageOwner_[page - contigPages];
            if (v < mappedPages_) settlePages(v, v + 1);
        }
    }
    if (physicalOrder_ || off + bytes <= contigBytes_) return fileView_ + off;
    uint64_t first = off / kPageSize, last = (off + std::max<uint64_t>(bytes, 1) - 1) / kPageSize;
    if (first == last) {
        // Without a file the devices' view is the driver's, closed above the high-water mark:
        // a device reaching a page never handed out gets the file's view, which reads (zero)
        // and takes writes as it always did.
        if (fd_ < 0 && pageOwner_[first - contigBytes_ / kPageSize] >= mappedPages_) backWithFile();
        return fileView_ + fileOffsetOfPage(first) + off % kPageSize;
    }
    return windowOf(off, bytes);
}

uint64_t PhysicalMemory::fileOffsetOfPage(uint64_t page) const {
    uint64_t contigPages = contigBytes_ / kPageSize;
    if (physicalOrder_ || page < contigPages) return page * kPageSize;
    return contigBytes_ + static_cast<uint64_t>(pageOwner_[page - contigPages]) * kPageSize;
}

void* PhysicalMemory::windowOf(uint64_t off, uint64_t bytes) const {
    // Pages in physical order are mappings of the file's pages: the arena moves to the file.
    backWithFile();
    if (window_ == nullptr) {
        void* w = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (w == MAP_FAILED) throw std::runtime_error("physical arena: window reservation failed");
        window_ = static_cast<uint8_t*>(w);
        windowMapped_.assign(size_ / kPageSize, false);
    }
    uint64_t end = (off + bytes + kPageSize - 1) / kPageSize;
    for (uint64_t page = off / kPageSize; page < end;) {
        if (windowMapped_[page]) {
            ++page;
            continue;
        }
        // Pages that follow each other in the file too go in one mapping.
        uint64_t run = 1;
        while (page + run < end && !windowMapped_[page + run] &&
               fileOffsetOfPage(page + run) == fileOffsetOfPage(page) + run * kPageSize) {
            ++run;
        }
        void* p = mmap(window_ + page * kPageSize, run * kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
                       static_cast<off_t>(kPhysBase + fileOffsetOfPage(page)));
        if (p == MAP_FAILED) throw std::runtime_error("physical arena: window page map failed");
        for (uint64_t i = 0; i < run; ++i) windowMapped_[page + i] = true;
        page += run;
    }
    return window_ + off;
}

int PhysicalMemory::fd() {
    if (!physicalOrder_) layOutInPhysicalOrder();
    return fd_;
}

void PhysicalMemory::backWithFile() const {
    if (fd_ >= 0) return;
    // Every page of the view below the high-water mark gets its bytes and opens, so that the
    // copy below sees what any reader would.
    settlePages(0, mappedPages_);
    const int fd = memfd_create("hbx-physical", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("physical arena: memfd_create failed");
    // The file starts at physical address 0 (the first megabyte is never handed out), so
    // that an outside device model can take it as its guest RAM: file offset = physical.
    if (ftruncate(fd, static_cast<off_t>(kPhysBase + size_)) != 0) {
        close(fd);
        throw std::runtime_error("physical arena: ftruncate failed");
    }
    void* view = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, kPhysBase);
    if (view == MAP_FAILED) {
        close(fd);
        throw std::runtime_error("physical arena: file view map failed");
    }
    auto* file = static_cast<uint8_t*>(view);
    // Only what was ever handed out holds bytes; the rest of the file reads zero as the
    // memory did.
    copyUnchecked(file, identity_, contigTop_);
    copyUnchecked(file + contigBytes_, scattered_, mappedPages_ * kPageSize);
    // The driver's addresses stay (and the sanitizer's shadow, kept by address, with them);
    // the file is mapped in under them.
    if (mmap(identity_, contigBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, kPhysBase) == MAP_FAILED ||
        mmap(scattered_, scatteredPages_ * kPageSize, PROT_NONE, MAP_SHARED | MAP_FIXED | MAP_NORESERVE, fd,
             static_cast<off_t>(kPhysBase + contigBytes_)) == MAP_FAILED ||
        (mappedPages_ != 0 && mprotect(scattered_, mappedPages_ * kPageSize, PROT_READ | PROT_WRITE) != 0)) {
        throw std::runtime_error("physical arena: the file cannot be mapped under the driver's addresses");
    }
    fd_ = fd;
    fileView_ = file;
}

void PhysicalMemory::layOutInPhysicalOrder() {
    // The outside model reads the file as it is: every fill put off is written, and none is
    // put off from now on (the page-by-page view has no room for it).
    backWithFile();
    settlePages(0, mappedPages_);
    // Only pages below the high-water mark were ever reachable; the rest of the file is zero.
    uint64_t pages = mappedPages_;
    uint8_t* part = fileView_ + contigBytes_;
    std::vector<uint8_t> copy(part, part + pages * kPageSize);
    if (pages != 0 && fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                static_cast<off_t>(kPhysBase + contigBytes_), static_cast<off_t>(pages * kPageSize)) != 0) {
        throw std::runtime_error("physical arena: cannot clear the scattered part");
    }
    for (uint64_t v = 0; v < pages; ++v) {
        std::memcpy(part + static_cast<uint64_t>(pageMap_[v]) * kPageSize, copy.data() + v * kPageSize, kPageSize);
    }
    physicalOrder_ = true;
    // The same addresses now reach the same bytes at their new places; the sanitizer's
    // shadow, kept by address, is untouched.
    for (uint64_t v = 0; v < pages; ++v) mapScatteredPage(v);
    if (window_ != nullptr) {
        void* w = mmap(window_, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(kPhysBase));
        if (w == MAP_FAILED) throw std::runtime_error("physical arena: window map failed");
    }
}

}  // namespace hbxos
