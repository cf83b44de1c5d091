// Special pool and DMA ownership.
//
// Every block the machine hands out of the arena (pool, common buffers, the
// buffers and extensions StorPort gives a miniport) sits between red zones
// that belong to nobody: a block written past its end is found when it is
// freed, and the sanitizer build poisons them so the first such access stops.
// A freed block is filled and kept out of circulation for a while (the
// quarantine), so a late write into it or a second free finds the block it
// meant, not the next one handed out at the same address. Devices reach the
// arena only through Machine::dmaPointer, which lets them into live blocks
// alone: DMA into freed or never-allocated memory is a fault here as it is
// under Driver Verifier's DMA checks.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unwind.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "os/kernel/ArenaPoison.h"
#include "os/kernel/Fiber.h"
#include "nt/blockverify.h"
#include "os/kernel/MachineImpl.h"

#if HBX_ARENA_ASAN
extern "C" void __asan_set_error_report_callback(void (*callback)(const char*));
extern "C" void* __asan_get_report_address();
#endif

namespace hbxos {

namespace {

constexpr uint8_t kPoolFill = 0xCD;       // allocated, never written
constexpr uint8_t kRedZoneFill = 0xFB;    // beside a block
constexpr uint8_t kFreedFill = 0xDD;      // freed
constexpr uint8_t kCompletedFill = 0xE5;  // an SRB extension after RequestComplete
constexpr uint64_t kPage = PhysicalMemory::kPageSize;

uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

uint64_t rawBytes(const Allocation& a) { return a.before + a.bytes + a.after; }

// The first byte of [p, p + n) that is not `fill`, or n. The range may be poisoned.
// Blocks are checked on every free and every SRB extension on every request: the
// bulk goes a vector a load, four loads to a step, and only the word that differs
// is looked at byte by byte.
template <size_t kWidth>
__attribute__((always_inline)) inline uint64_t firstChangedWide(const uint8_t* p, uint64_t n, uint8_t fill) {
    uint64_t i = 0;
    auto byteByByte = [&](uint64_t end) {
        for (; i < end; ++i) {
            if (p[i] != fill) return true;
        }
        return false;
    };
    const uint64_t head = std::min<uint64_t>(n, (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15);
    if (byteByByte(head)) return i;
    const uint64_t pattern = 0x0101010101010101ull * fill;
    using Wide = typename ArenaVector<kWidth>::Type;
    Wide widePattern;
    for (size_t j = 0; j < kWidth / 8; ++j) widePattern[j] = pattern;
    for (; i + 4 * kWidth <= n; i += 4 * kWidth) {
        Wide w[4];
        std::memcpy(w, p + i, sizeof w);
        const Wide d = (w[0] ^ widePattern) | (w[1] ^ widePattern) | (w[2] ^ widePattern) | (w[3] ^ widePattern);
        uint64_t any = 0;
        for (size_t j = 0; j < kWidth / 8; ++j) any |= d[j];
        if (any != 0) break;
    }
    auto word = [&](uint64_t at) {
        uint64_t w;
        std::memcpy(&w, p + at, sizeof w);
        return w ^ pattern;
    };
    for (; i + 8 <= n; i += 8) {
        const uint64_t differs = word(i);
        if (differs == 0) continue;
        if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(differs) / 8;
        break;
    }
    byteByByte(n);
    return i;
}

#if HBX_ARENA_AVX2
__attribute__((target("avx2"), always_inline)) inline __m256i differsAt(const uint8_t* p, __m256i pattern) {
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), pattern);
}

// SRB extensions of several KiB and quarantined blocks are compared on every request: eight
// vectors go to a step and are folded into one test; the step that differs, and what is left,
// are looked at closer.
__attribute__((target("avx2"))) uint64_t firstChangedAvx2(const uint8_t* p, uint64_t n, uint8_t fill) {
    const __m256i pattern = _mm256_set1_epi8(static_cast<char>(fill));
    uint64_t i = 0;
    for (; i + 256 <= n; i += 256) {
        const uint8_t* q = p + i;
        const __m256i low = _mm256_or_si256(_mm256_or_si256(differsAt(q, pattern), differsAt(q + 32, pattern)),
                                            _mm256_or_si256(differsAt(q + 64, pattern), differsAt(q + 96, pattern)));
        const __m256i high = _mm256_or_si256(_mm256_or_si256(differsAt(q + 128, pattern), differsAt(q + 160, pattern)),
                                             _mm256_or_si256(differsAt(q + 192, pattern), differsAt(q + 224, pattern)));
        const __m256i any = _mm256_or_si256(low, high);
        if (!_mm256_testz_si256(any, any)) break;
    }
    return i + firstChangedWide<32>(p + i, n - i, fill);
}
#endif

// Red zones beside small blocks are 16 to 31 bytes and seldom 16-byte aligned: read as words
// from their first byte, the last word overlapping the one before, they need no byte-by-byte
// head. Several are compared on every pool operation.
__attribute__((always_inline)) inline uint64_t firstChangedShort(const uint8_t* p, uint64_t n, uint8_t fill) {
    const uint64_t pattern = 0x0101010101010101ull * fill;
    auto differs = [&](uint64_t at) {
        uint64_t w;
        std::memcpy(&w, p + at, sizeof w);
        return w ^ pattern;
    };
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (const uint64_t d = differs(i); d != 0) return i + std::countr_zero(d) / 8;
    }
    if (i == n) return n;
    if (n >= 8) {
        // Bytes [n - 8, i) are known to match: the first that differs lies at i or later.
        const uint64_t d = differs(n - 8);
        return d != 0 ? n - 8 + std::countr_zero(d) / 8 : n;
    }
    for (; i < n; ++i) {
        if (p[i] != fill) return i;
    }
    return n;
}

uint64_t firstChanged(const uint8_t* p, uint64_t n, uint8_t fill) {
    unpoisonArena(p, n);
    if constexpr (std::endian::native == std::endian::little) {
        if (n <= 64) return firstChangedShort(p, n, fill);
    }
#if HBX_ARENA_AVX2
    if (n >= 128 && arenaHasAvx2()) return firstChangedAvx2(p, n, fill);
#endif
    return firstChangedWide<16>(p, n, fill);
}

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

const char* kindText(Allocation::Kind kind) {
    switch (kind) {
    case Allocation::Kind::Pool: return "pool block";
    case Allocation::Kind::Contiguous: return "common buffer";
    case Allocation::Kind::Buffer: return "buffer";
    case Allocation::Kind::Adapter: return "device extension";
    }
    return "block";
}

#if HBX_ARENA_ASAN
// After the sanitizer's own report of an access to poisoned arena memory: which block it was.
void describePoisonedAccess(const char*) {
    Machine* machine = Machine::current();
    if (machine == nullptr) return;
    void* address = __asan_get_report_address();
    if (address == nullptr || !machine->impl().memory->contains(address, 1)) return;
    Machine::Impl& m = machine->impl();
    // Code that goes on after a stop may trip over what the stop left behind: say what stopped it.
    if (m.stopped) std::fprintf(stderr, "hbxos: the machine had stopped before: %s\n", m.stopReason.c_str());
    const auto a = reinterpret_cast<uintptr_t>(address);
    auto ext = m.completedExtensions.upper_bound(a);
    if (ext != m.completedExtensions.begin()) {
        --ext;
        if (a < ext->first + ext->second.bytes) {
            std::fprintf(stderr, "hbxos: [srb extension] the access above is to byte +%s of the SRB extension of %s after its RequestComplete (%s)\n",
                         hex(a - ext->first).c_str(), describeSrb(ext->second.srb).c_str(),
                         m.describeSiteOf(ext->second.completedAt).c_str());
            return;
        }
    }
    std::fprintf(stderr, "hbxos: [pool] the access above is to %s\n", m.describeArenaAddress(a).c_str());
}

void installReportHook() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    __asan_set_error_report_callback(&describePoisonedAccess);
}
#else
void installReportHook() {}
#endif

// ---- where a block was taken or given back
//
// Every allocation, free and completed SRB extension records the calls that led
// to it, several times per request: the unwinder (backtrace) costs about two
// thousand instructions a frame, following the frame-pointer chain a few dozen.
// The chain holds only where the code was built keeping frame pointers (every
// build of the project is; a library need not be), so it is trusted only after
// it gave the same frames as the unwinder for a capture, read then only inside
// the stack the unwinder walked. Until then, and for good when they differ, the
// unwinder serves. Only return addresses are kept: names are looked
// up when a report is made.

enum class Capture { Undecided, FramePointers, Unwinder };
std::atomic<Capture> g_capture{Capture::Undecided};

// A return address must lie in a loaded object: a step that lands elsewhere read a frame
// pointer some code used for something else.
bool isCode(const void* pc) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    // The few objects captures pass through (the program, the driver image) are remembered:
    // a look-up per frame would cost more than the rest of the walk.
    struct Span {
        uintptr_t begin = 0;
        uintptr_t end = 0;
    };
    constexpr int kSpans = 4;
    thread_local Span spans[kSpans];
    thread_local int nextSpan = 0;
    const auto a = reinterpret_cast<uintptr_t>(pc);
    for (const Span& s : spans) {
        if (a >= s.begin && a < s.end) return true;
    }
    dl_find_object object;
    if (_dl_find_object(const_cast<void*>(pc), &object) != 0) return false;
    spans[nextSpan] = {reinterpret_cast<uintptr_t>(object.dlfo_map_start), reinterpret_cast<uintptr_t>(object.dlfo_map_end)};
    nextSpan = (nextSpan + 1) % kSpans;
    return true;
#else
    Dl_info info{};
    return dladdr(pc, &info) != 0;
#endif
}

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kFramePointerChain = true;
#else
constexpr bool kFramePointerChain = false;
#endif

struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
};

// The stack the caller runs on: the fiber's (or the kernel stack a fiber called onto), or
// the host thread's own, learned once per thread.
StackBounds currentStack() {
    if (const StackArea* area = Fiber::stackInUse()) {
        return {reinterpret_cast<uintptr_t>(area->bottom), reinterpret_cast<uintptr_t>(area->top())};
    }
    thread_local StackBounds host = [] {
        StackBounds b;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t bytes = 0;
            if (pthread_attr_getstack(&attr, &low, &bytes) == 0) {
                b.low = reinterpret_cast<uintptr_t>(low);
                b.high = b.low + bytes;
            }
            pthread_attr_destroy(&attr);
        }
        return b;
    }();
    return host;
}

// Return addresses along the frame-pointer chain, the first into whoever called
// this (as backtrace gives them). Only words inside the stack the caller runs on
// are read: every step goes up that stack to an aligned frame, and lands on a
// return address inside loaded code; anything else ends the capture (a shorter
// one, not a wrong one). With `highest` set only frames below it are read (the
// check against the unwinder, whose frames reach that far).
__attribute__((noinline, no_sanitize("address"))) int walkFramePointers(void** out, int max, uintptr_t highest) {
    auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const StackBounds stack = currentStack();
    const uintptr_t top = highest != 0 && highest < stack.high ? highest : stack.high;
    int n = 0;
    while (n < max && fp >= stack.low && (fp & 7) == 0 && fp + 2 * sizeof(void*) <= top) {
        auto* const* slot = reinterpret_cast<void* const*>(fp);
        void* ret = slot[1];
        if (ret == nullptr || !isCode(ret)) break;
        out[n++] = ret;
        const auto next = reinterpret_cast<uintptr_t>(slot[0]);
        if (next <= fp) break;
        fp = next;
    }
    return n;
}

struct UnwoundFrames {
    uintptr_t highestCfa = 0;
    int frames = 0;
    int max = 0;
};

_Unwind_Reason_Code noteFrame(_Unwind_Context* context, void* arg) {
    auto* u = static_cast<UnwoundFrames*>(arg);
    u->highestCfa = std::max<uintptr_t>(u->highestCfa, _Unwind_GetCFA(context));
    return ++u->frames < u->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// The first capture decides: the chain is trusted when it names the same callers
// as the unwinder, over enough frames to mean something.
__attribute__((noinline)) void decideCapture(ArenaSite& s) {
    UnwoundFrames u;
    u.max = ArenaSite::kFrames + 2;
    _Unwind_Backtrace(&noteFrame, &u);
    void* chain[ArenaSite::kFrames] = {};
    const int chainDepth = kFramePointerChain && u.highestCfa != 0
                               ? walkFramePointers(chain, ArenaSite::kFrames, u.highestCfa)
                               : 0;
    s.depth = backtrace(s.frames, ArenaSite::kFrames);
    constexpr int kEnough = 4;
    if (s.depth < kEnough) return;  // too short to tell: the next capture decides
    // Frame 0 is this function either way, at two different calls, and a sanitizer's backtrace
    // may lead with a frame of its own: from there on the chain must give the unwinder's frames.
    void** last = s.frames + std::min(s.depth, 3);
    void** from = chainDepth > 1 ? std::find(s.frames + 1, last, chain[1]) : last;
    const auto unwound = static_cast<int>(s.frames + s.depth - from);
    const bool same = from != last && chainDepth - 1 >= unwound && std::equal(from, s.frames + s.depth, chain + 1);
    g_capture.store(same ? Capture::FramePointers : Capture::Unwinder, std::memory_order_relaxed);
}

ArenaSite captureSite(const char* routine, int64_t now) {
    ArenaSite s;
    s.routine = routine;
    s.time = now;
    switch (g_capture.load(std::memory_order_relaxed)) {
    case Capture::FramePointers: s.depth = walkFramePointers(s.frames, ArenaSite::kFrames, 0); break;
    case Capture::Unwinder: s.depth = backtrace(s.frames, ArenaSite::kFrames); break;
    case Capture::Undecided: decideCapture(s); break;
    }
    return s;
}

}  // namespace

ArenaSite captureSiteHere(const char* routine, int64_t now) { return captureSite(routine, now); }

std::string Machine::Impl::describeSiteOf(const ArenaSite& site) const {
    std::ostringstream s;
    s << (site.routine != nullptr ? site.routine : "?");
    char t[32];
    std::snprintf(t, sizeof t, " at %.7f s", static_cast<double>(site.time) / 1e7);
    s << t;
    // The stand-in's own frames lead every capture; the first few after them tell who asked.
    int shown = 0;
    bool ownFrames = true;
    for (int i = 0; i < site.depth && shown < 4; ++i) {
        std::string f = symbolizeCaller(site.frames[i]);
        if (ownFrames && (f.find("hbxos::") != std::string::npos || f.find("captureSite") != std::string::npos ||
                          f.find("backtrace") != std::string::npos || f.find("HbxVerify") != std::string::npos ||
                          f.find("BlockPool::") != std::string::npos)) {
            continue;
        }
        ownFrames = false;
        s << (shown == 0 ? ", from " : " <- ") << f;
        ++shown;
    }
    return s.str();
}

namespace {
std::string describeBlock(const Machine::Impl& m, uintptr_t key, const Allocation& a) {
    std::ostringstream s;
    s << kindText(a.kind) << " " << reinterpret_cast<void*>(key) << " of " << a.bytes << " bytes";
    if (a.kind == Allocation::Kind::Pool) s << " tag " << Machine::Impl::tagText(a.tag);
    if (a.owner != nullptr) s << " owner " << m.describeOwner(a.owner);
    s << ", allocated by " << m.describeSiteOf(a.site);
    return s.str();
}

// What a block's red zones tell: where the first byte written over lies, in words ("past its
// end: byte +0x40 is 0x0"), or empty when both are whole. The zones are poisoned again after.
std::string redZoneDamage(uintptr_t key, const Allocation& a) {
    if (a.before == 0 && a.after == 0) return {};
    auto* p = reinterpret_cast<uint8_t*>(key);
    const uint64_t under = firstChanged(p - a.before, a.before, kRedZoneFill);
    const uint64_t over = firstChanged(p + a.bytes, a.after, kRedZoneFill);
    std::string damage;
    if (over < a.after) {
        damage = "past its end: byte +" + hex(a.bytes + over) + " is " + hex(p[a.bytes + over]);
    } else if (under < a.before) {
        damage = "before its start: byte -" + hex(a.before - under) + " is " + hex(p[-int64_t(a.before - under)]);
    }
    poisonArena(p - a.before, a.before);
    poisonArena(p + a.bytes, a.after);
    return damage;
}

// Both red zones as they were put down (poisoned again after): the look every pool operation
// takes at a few live blocks, which words are needed for only when one is not.
bool redZonesWhole(uintptr_t key, const Allocation& a) {
    if (a.before == 0 && a.after == 0) return true;
    auto* p = reinterpret_cast<uint8_t*>(key);
    const bool whole = firstChanged(p - a.before, a.before, kRedZoneFill) == a.before &&
                       firstChanged(p + a.bytes, a.after, kRedZoneFill) == a.after;
    poisonArena(p - a.before, a.before);
    poisonArena(p + a.bytes, a.after);
    return whole;
}

std::string liveDamageText(const Machine::Impl& m, uintptr_t key, const Allocation& a, const std::string& damage,
                           const char* when) {
    return describeBlock(m, key, a) + ", still live, was written " + damage + " (red zone " + hex(kRedZoneFill) +
           "; found " + when + ")";
}
}  // namespace

void Machine::Impl::checkLiveSlice() {
    // A few blocks per pool operation, in address order, so that every live block comes round
    // while the run goes on: a block written over and never freed is named long before the
    // leak report, at a cost of a few short compares per operation.
    constexpr int kSlice = 4;
    if (!verifier.specialPool || stopped || live.empty()) return;
    auto it = live.lower_bound(liveCheckCursor);
    for (int i = 0; i < kSlice; ++i) {
        if (it == live.end()) it = live.begin();
        if (__builtin_expect(!redZonesWhole(it->first, it->second), 0)) {
            const std::string damage = redZoneDamage(it->first, it->second);
            liveCheckCursor = it->first + 1;
            violation("pool", liveDamageText(*this, it->first, it->second, damage, "while it lives"));
            return;
        }
        ++it;
    }
    liveCheckCursor = it == live.end() ? 0 : it->first;
}

std::vector<Violation> Machine::Impl::sweepLiveRedZones() {
    std::vector<Violation> out;
    if (!verifier.specialPool) return out;
    for (const auto& [key, a] : live) {
        std::string damage = redZoneDamage(key, a);
        if (!damage.empty()) out.push_back({"pool", liveDamageText(*this, key, a, damage, "while it lives")});
    }
    return out;
}

std::vector<Violation> Machine::Impl::unloadLeaks(const std::vector<void*>& owners, const std::string& driver) {
    std::vector<Violation> out;
    if (owners.empty()) return out;
    for (auto& [key, a] : live) {
        if ((a.kind != Allocation::Kind::Pool && a.kind != Allocation::Kind::Contiguous) || a.leakReported) continue;
        if (std::find(owners.begin(), owners.end(), a.owner) == owners.end()) continue;
        a.leakReported = true;
        out.push_back({"pool", "at the unload of " + driver + ", still held: " + describeBlock(*this, key, a)});
    }
    return out;
}

void* Machine::Impl::poolAllocate(uint64_t bytes, uint32_t tag, void* o, Allocation::Kind kind, const char* routine,
                                  uint64_t alignment, bool requestData) {
    installReportHook();
    const bool special = verifier.specialPool;
    if (special) checkLiveSlice();
    alignment = std::max<uint64_t>(alignment, 16);
    Allocation a;
    a.kind = kind;
    a.bytes = bytes;
    a.tag = tag;
    a.owner = o;
    a.sequence = ++allocSequence;
    a.requestData = requestData;
    // A leading red zone keeps the block 16-byte aligned. A driver's pool block of a page or
    // more is page aligned, as the system's pool gives it: its leading red zone is a whole
    // page. The machine's own request buffers (a host's data) keep none at that size: a page
    // each would scatter a run of large transfers over more memory than the machine has.
    const bool leadingPage = bytes >= kPage && kind == Allocation::Kind::Pool;
    a.before = !special ? 0 : leadingPage ? static_cast<uint32_t>(std::max<uint64_t>(alignment, kPage))
                                          : bytes < kPage && alignment <= 16 ? 16 : 0;
    a.after = special ? static_cast<uint32_t>(alignUp(std::max<uint64_t>(bytes, 1), 16) - bytes + 16) : 0;
    const void* fresh = memory->freshFrom();
    auto* raw = static_cast<uint8_t*>(memory->allocateScattered(rawBytes(a), alignment));
    if (raw == nullptr && !quarantine.empty()) {
        // The quarantine is worth less than the memory: it lets go before an allocation fails.
        evictQuarantine(0);
        raw = static_cast<uint8_t*>(memory->allocateScattered(rawBytes(a), alignment));
    }
    if (raw == nullptr) return nullptr;
    uint8_t* p = raw + a.before;
    const auto key = reinterpret_cast<uintptr_t>(p);
    unpoisonArena(raw, rawBytes(a));
    // A freed block's fill may still be put off where this one lies: memory whose bytes the
    // block keeps as they are (a host's buffer, which system calls may read or write) takes
    // them now; a filled block's own fill replaces them.
    if (kind == Allocation::Kind::Buffer || (kind == Allocation::Kind::Pool && !special)) {
        memory->settleFills(raw, rawBytes(a));
    }
    if (special) {
        fillArena(raw, kRedZoneFill, a.before);
        fillArena(p + bytes, kRedZoneFill, a.after);
        poisonArena(raw, a.before);
        poisonArena(p + bytes, a.after);
        a.site = captureSite(routine, scheduler->now());
    }
    // Whatever was freed where this block now lies is no longer what an address there means.
    forgetFreed(reinterpret_cast<uintptr_t>(raw), reinterpret_cast<uintptr_t>(raw) + rawBytes(a));
    enterLive(key, a);
    if (kind == Allocation::Kind::Pool) {
        stats.liveBytes += bytes;
        stats.liveAllocations++;
        stats.totalAllocations++;
        ownerBytes[o] += bytes;
        // Pool is not zeroed: a driver that reads what it never wrote sees this. Without the
        // special pool (a run that measures the stack, not one that checks it) the block keeps
        // what the memory last held, as pool on the real system does.
        if (special) memory->fill(p, bytes, kPoolFill, fresh, true);
    } else if (kind != Allocation::Kind::Buffer) {
        memory->fill(p, bytes, 0, fresh, true);
    }
    return p;
}

void* Machine::Impl::contiguousAllocate(uint64_t bytes, uint64_t low, uint64_t high, uint64_t boundary, void* o,
                                        const char* routine, uint8_t fill) {
    installReportHook();
    if (verifier.specialPool) checkLiveSlice();
    const auto* fresh = static_cast<const uint8_t*>(memory->contiguousFreshFrom());
    auto* p = static_cast<uint8_t*>(memory->allocateContiguous(bytes, low, high, boundary));
    if (p == nullptr && !quarantine.empty()) {
        evictQuarantine(0);
        p = static_cast<uint8_t*>(memory->allocateContiguous(bytes, low, high, boundary));
    }
    if (p == nullptr) return nullptr;
    Allocation a;
    a.kind = Allocation::Kind::Contiguous;
    a.bytes = bytes;
    a.owner = o;
    a.sequence = ++allocSequence;
    a.after = static_cast<uint32_t>(alignUp(bytes, kPage) - bytes);
    const auto key = reinterpret_cast<uintptr_t>(p);
    unpoisonArena(p, bytes + a.after);
    if (verifier.specialPool) {
        // The rest of the last page is the red zone: contiguous memory comes in pages.
        fillArena(p + bytes, kRedZoneFill, a.after);
        poisonArena(p + bytes, a.after);
        a.site = captureSite(routine, scheduler->now());
    } else {
        a.after = 0;
    }
    forgetFreed(key, key + bytes + a.after);
    enterLive(key, a);
    stats.liveBytes += bytes;
    stats.liveAllocations++;
    stats.totalAllocations++;
    ownerBytes[o] += bytes;
    // Pages never handed out read zero from the file already: a zero fill over them would only
    // fault them in (queues and extensions of many pages are taken once at start).
    const uint64_t written = fill != 0 || p < fresh ? std::min<uint64_t>(bytes, fill != 0 ? bytes : fresh - p) : 0;
    memory->prefault(p, written);
    std::memset(p, fill, written);
    return p;
}

bool Machine::Impl::poolFree(void* p, const char* routine, Allocation::Kind kind, uint64_t expectBytes) {
    auto key = reinterpret_cast<uintptr_t>(p);
    auto it = live.find(key);
    if (it == live.end() || it->second.kind != kind) {
        std::ostringstream m;
        const FreedBlock* f = findFreed(key);
        if (f != nullptr && f->block.kind == kind) {
            m << routine << ": " << p << " freed twice (tag " << tagText(f->block.tag)
              << "): " << describeBlock(*this, key, f->block) << "; freed first by " << describeSiteOf(f->freedAt);
        } else {
            m << routine << ": " << p << " was not allocated by "
              << (kind == Allocation::Kind::Contiguous ? "the contiguous allocator" : "the pool");
            if (memory->contains(p, 1)) m << " (it is " << describeArenaAddress(key) << ")";
        }
        fail("pool", m.str());
    }
    const Allocation& a = it->second;
    if (expectBytes != 0 && expectBytes != a.bytes) {
        std::ostringstream m;
        m << routine << ": " << p << " freed with " << expectBytes << " bytes; it was allocated with " << a.bytes;
        fail("pool", m.str());
    }
    // Kernel objects still in use inside the block would be used after the free.
    auto who = [&] {
        std::ostringstream w;
        w << routine << ": " << p << " (tag " << tagText(a.tag) << ")";
        return w.str();
    };
    checkNothingInside(key, a.bytes, who, "freed");
    if (kind == Allocation::Kind::Pool || kind == Allocation::Kind::Contiguous) {
        stats.liveBytes -= a.bytes;
        stats.liveAllocations--;
        auto ob = ownerBytes.find(a.owner);
        if (ob != ownerBytes.end()) {
            ob->second -= a.bytes;
            if (ob->second == 0) ownerBytes.erase(ob);
        }
    }
    releaseBlock(it, routine);
    return true;
}

void Machine::Impl::checkNothingInside(uintptr_t key, uint64_t bytes, const std::function<std::string()>& who,
                                       const char* verb) {
    auto inside = [&](const void* q) {
        auto x = reinterpret_cast<uintptr_t>(q);
        return x >= key && x < key + std::max<uint64_t>(bytes, 1);
    };
    for (const auto& [dpc, queued] : queuedDpcs) {
        if (queued && inside(dpc)) {
            std::ostringstream m;
            m << who() << " " << verb << " with " << dpcName(dpc) << " still queued";
            // Whose DPC: the routine that would run on freed memory (an entry point, not a
            // return address: the symboliser looks one byte back).
            if (dpc->DeferredRoutine != nullptr) {
                m << " (routine " << symbolizePc(reinterpret_cast<const char*>(dpc->DeferredRoutine) + 1) << ")";
            }
            fail("dpc", m.str());
        }
    }
    const HeldLock* heldInside = nullptr;
    for (const HeldLock& held : scheduler->locks()) {
        if (inside(held.lock) && (heldInside == nullptr || held.lock < heldInside->lock)) heldInside = &held;
    }
    if (heldInside != nullptr) {
        std::ostringstream m;
        m << who() << " " << verb << " with spin lock " << static_cast<const void*>(heldInside->lock)
          << " held (taken by " << heldInside->routine << ")";
        fail("spinlock", m.str());
    }
    for (const Context* c : scheduler->contexts()) {
        if (c->state == ContextState::Waiting && c->waitObject != nullptr && inside(c->waitObject)) {
            std::ostringstream m;
            m << who() << " " << verb << " while '" << c->name << "' waits on an object inside it";
            fail("pool", m.str());
        }
    }
}

void Machine::Impl::enterLive(uintptr_t key, const Allocation& a) { spareLive.put(live, key, a); }

FreedBlock& Machine::Impl::enterFreed(uintptr_t key, const Allocation& a, bool quarantined) {
    auto node = spareFreed.take();
    if (!quarantined) {
        if (node.empty()) {
            // None kept yet: a new one.
            std::map<uintptr_t, FreedBlock> one;
            node = one.extract(one.try_emplace(key).first);
        }
        // The slot's entry, the oldest of them, goes into the map; an entry already there for
        // the address stays.
        const size_t slot = recentFreedNext;
        recentFreedNext = (recentFreedNext + 1) % recentFreed.size();
        if (recentFreedSlots & (uint32_t{1} << slot)) {
            auto r = freed.insert(std::move(recentFreed[slot]));
            if (!r.inserted) spareFreed.keep(std::move(r.node));
        }
        recentFreedSlots |= uint32_t{1} << slot;
        node.key() = key;
        node.mapped().block = a;
        node.mapped().quarantined = false;
        recentFreed[slot] = std::move(node);
        recentFreedSpan[slot] = {key - a.before, key + a.bytes + a.after};
        return recentFreed[slot].mapped();
    }
    std::map<uintptr_t, FreedBlock>::iterator f;
    if (node.empty()) {
        f = freed.try_emplace(key).first;
    } else {
        node.key() = key;
        auto r = freed.insert(std::move(node));
        if (!r.inserted) spareFreed.keep(std::move(r.node));
        f = r.position;
    }
    f->second.block = a;
    f->second.quarantined = quarantined;
    if (quarantined) quarantine.push_back(f);
    return f->second;
}

FreedBlock* Machine::Impl::findFreed(uintptr_t key) {
    for (uint32_t slots = recentFreedSlots; slots != 0; slots &= slots - 1) {
        auto& recent = recentFreed[std::countr_zero(slots)];
        if (recent.key() == key) return &recent.mapped();
    }
    auto f = freed.find(key);
    return f == freed.end() ? nullptr : &f->second;
}

void Machine::Impl::forgetFreed(uintptr_t begin, uintptr_t end) {
    for (uint32_t slots = recentFreedSlots; slots != 0; slots &= slots - 1) {
        const int i = std::countr_zero(slots);
        if (recentFreedSpan[i].first < end && recentFreedSpan[i].second > begin) {
            spareFreed.keep(std::move(recentFreed[i]));
            recentFreedSlots &= ~(uint32_t{1} << i);
        }
    }
    auto overlaps = [&](uintptr_t key, const FreedBlock& f) {
        const Allocation& b = f.block;
        return !f.quarantined && key - b.before < end && key + b.bytes + b.after > begin;
    };
    if (freed.empty()) return;
    auto f = freed.lower_bound(begin);
    if (f != freed.begin() && overlaps(std::prev(f)->first, std::prev(f)->second)) {
        spareFreed.keep(freed.extract(std::prev(f)));
    }
    while (f != freed.end() && f->first < end + 16) {
        if (overlaps(f->first, f->second)) {
            auto next = std::next(f);
            spareFreed.keep(freed.extract(f));
            f = next;
        } else {
            ++f;
        }
    }
}

void Machine::Impl::releaseBlock(uintptr_t key, const char* routine) {
    auto it = live.find(key);
    if (it != live.end()) releaseBlock(it, routine);
}

void Machine::Impl::releaseBlock(std::map<uintptr_t, Allocation>::iterator it, const char* routine) {
    const uintptr_t key = it->first;
    const Allocation& a = it->second;
    auto* p = reinterpret_cast<uint8_t*>(key);
    if (!completedExtensions.empty()) completedExtensions.erase(key);
    if (verifier.specialPool) {
        uint64_t under = firstChanged(p - a.before, a.before, kRedZoneFill);
        uint64_t over = firstChanged(p + a.bytes, a.after, kRedZoneFill);
        if (under < a.before || over < a.after) {
            std::ostringstream m;
            m << routine << ": " << describeBlock(*this, key, a) << ", was written "
              << (over < a.after ? "past its end: byte +" + hex(a.bytes + over) + " is " + hex(p[a.bytes + over])
                                 : "before its start: byte -" + hex(a.before - under) + " is " + hex(p[-int64_t(a.before - under)]))
              << " (red zone " << hex(kRedZoneFill) << ")";
            fail("pool", m.str());
        }
    }
    forgetLocks(key, key + std::max<uint64_t>(a.bytes, 1));
    // A block larger than a quarter of the quarantine would only push the others out: it goes
    // back at once (poisoned all the same).
    const uint64_t limit = std::min<uint64_t>(verifier.quarantineLimitBytes, memory->size() / 16);
    const bool quarantined = verifier.specialPool && rawBytes(a) <= limit / 4;
    FreedBlock& f = enterFreed(key, a, quarantined);
    f.freedAt = verifier.specialPool ? captureSite(routine, scheduler->now()) : ArenaSite{};
    f.freedAt.routine = routine;
    spareLive.keep(live.extract(it));
    const Allocation& b = f.block;
    // The fill is what the quarantine checks, and what a late read through a stale pointer
    // sees while the special pool runs; without it nobody looks.
    if (quarantined || (verifier.specialPool && b.kind != Allocation::Kind::Buffer)) {
        unpoisonArena(p, b.bytes);
        memory->fill(p, b.bytes, kFreedFill, nullptr, true);
    }
    poisonArena(p - b.before, rawBytes(b));
    if (!quarantined) {
        if (b.kind == Allocation::Kind::Contiguous) {
            memory->freeContiguous(p, b.bytes);
        } else {
            memory->freeScattered(p - b.before, rawBytes(b));
        }
        return;
    }
    quarantineBytes += rawBytes(b);
    evictQuarantine(limit);
}

void Machine::Impl::evictQuarantine(uint64_t keepBytes) {
    while (quarantineBytes > keepBytes && !quarantine.empty()) {
        const auto q = quarantine.front();
        quarantine.pop_front();
        if (!q->second.quarantined) continue;
        const uintptr_t oldest = q->first;
        FreedBlock& b = q->second;
        auto* op = reinterpret_cast<uint8_t*>(oldest);
        quarantineBytes -= rawBytes(b.block);
        b.quarantined = false;
        uint64_t changed = firstChanged(op, b.block.bytes, kFreedFill);
        uint64_t over = firstChanged(op + b.block.bytes, b.block.after, kRedZoneFill);
        if (changed < b.block.bytes || over < b.block.after) {
            uint64_t at = changed < b.block.bytes ? changed : b.block.bytes + over;
            violation("pool", describeBlock(*this, oldest, b.block) + ", freed by " + describeSiteOf(b.freedAt) +
                                  ", was written after its free: byte +" + hex(at) + " is " + hex(op[at]));
        }
        poisonArena(op - b.block.before, rawBytes(b.block));
        if (b.block.kind == Allocation::Kind::Contiguous) {
            memory->freeContiguous(op, b.block.bytes);
        } else {
            memory->freeScattered(op - b.block.before, rawBytes(b.block));
        }
    }

}

std::vector<Violation> Machine::Impl::sweepQuarantine() {
    std::vector<Violation> out;
    for (const auto q : quarantine) {
        if (!q->second.quarantined) continue;
        const uintptr_t key = q->first;
        const FreedBlock& b = q->second;
        auto* op = reinterpret_cast<uint8_t*>(key);
        uint64_t changed = firstChanged(op, b.block.bytes, kFreedFill);
        uint64_t over = firstChanged(op + b.block.bytes, b.block.after, kRedZoneFill);
        poisonArena(op - b.block.before, rawBytes(b.block));
        if (changed < b.block.bytes || over < b.block.after) {
            uint64_t at = changed < b.block.bytes ? changed : b.block.bytes + over;
            unpoisonArena(op + at, 1);
            const uint8_t seen = op[at];
            poisonArena(op + at, 1);
            out.push_back({"pool", describeBlock(*this, key, b.block) + ", freed by " + describeSiteOf(b.freedAt) +
                                       ", was written after its free: byte +" + hex(at) + " is " + hex(seen)});
        }
    }
    return out;
}

std::string Machine::Impl::describeArenaAddress(uintptr_t address) const {
    auto within = [address](uintptr_t key, const Allocation& a) {
        return address + a.before >= key && address < key + a.bytes + a.after;
    };
    auto where = [address](uintptr_t key, const Allocation& a) {
        if (address < key) return "byte -" + hex(key - address) + " (red zone) before";
        if (address >= key + a.bytes) return "byte +" + hex(address - key) + " (red zone) past the end of";
        return "byte +" + hex(address - key) + " of";
    };
    auto l = live.upper_bound(address);
    if (l != live.end() && within(l->first, l->second)) return where(l->first, l->second) + " " + describeBlock(*this, l->first, l->second);
    if (l != live.begin() && within(std::prev(l)->first, std::prev(l)->second)) {
        --l;
        return where(l->first, l->second) + " " + describeBlock(*this, l->first, l->second);
    }
    auto describeFreed = [&](uintptr_t key, const FreedBlock& f) {
        return where(key, f.block) + " the freed " + describeBlock(*this, key, f.block) + ", freed by " +
               describeSiteOf(f.freedAt) + (f.quarantined ? " (in quarantine)" : " (given back to the arena since)");
    };
    for (uint32_t slots = recentFreedSlots; slots != 0; slots &= slots - 1) {
        const auto& recent = recentFreed[std::countr_zero(slots)];
        if (within(recent.key(), recent.mapped().block)) return describeFreed(recent.key(), recent.mapped());
    }
    auto f = freed.upper_bound(address);
    for (int i = 0; i < 2; ++i) {
        if (f != freed.end() && within(f->first, f->second.block)) {
            return describeFreed(f->first, f->second);
        }
        if (f == freed.begin()) break;
        --f;
    }
    return "arena memory " + hex(address) + " that no block holds (never handed out, or freed long ago)";
}

bool Machine::Impl::dmaOwned(uint64_t physical, uint64_t bytes, std::string* why) const {
    if (!verifier.checkDmaOwnership || bytes == 0) return true;
    if (memory->isHostRange(physical, bytes)) return true;
    uint64_t at = physical;
    const uint64_t end = physical + bytes;
    while (at < end) {
        const uint64_t pieceEnd = std::min(end, (at / kPage + 1) * kPage);
        const auto* v = static_cast<const uint8_t*>(memory->driverAddressOf(at));
        if (v == nullptr) {
            *why = "physical " + hex(at) + " is arena memory never mapped for the driver";
            return false;
        }
        const auto a = reinterpret_cast<uintptr_t>(v);
        auto l = live.upper_bound(a);
        bool owned = false;
        if (l != live.begin()) {
            --l;
            owned = a >= l->first && a + (pieceEnd - at) <= l->first + std::max<uint64_t>(l->second.bytes, 1);
        }
        if (owned && !completedExtensions.empty()) {
            auto ext = completedExtensions.upper_bound(a + (pieceEnd - at) - 1);
            if (ext != completedExtensions.begin() && a < std::prev(ext)->first + std::prev(ext)->second.bytes) {
                --ext;
                *why = "physical " + hex(at) + " is in the SRB extension of " + describeSrb(ext->second.srb) +
                       " after its RequestComplete (" + describeSiteOf(ext->second.completedAt) + ")";
                return false;
            }
        }
        if (owned && l->second.requestData) {
            // Pieces are page-sized at most and one scatter-gather element belongs to one
            // request, so a single request's range covers a legitimate piece.
            const uintptr_t pieceEnd2 = a + (pieceEnd - at);
            bool covered = false;
            for (auto r = requestDataOut.lower_bound(l->first); r != requestDataOut.end() && r->first <= a; ++r) {
                if (r->second >= pieceEnd2) {
                    covered = true;
                    break;
                }
            }
            if (!covered) {
                *why = "physical " + hex(at) + " is " + describeArenaAddress(a) +
                       ", a request data buffer no outstanding request covers (its request completed, or was never sent)";
                return false;
            }
        }
        if (!owned) {
            // Name the first byte that is not inside a live block.
            uintptr_t bad = a;
            if (l != live.end() && a >= l->first && a < l->first + l->second.bytes) bad = l->first + l->second.bytes;
            *why = "physical " + hex(at + (bad - a)) + " is " + describeArenaAddress(bad);
            return false;
        }
        at = pieceEnd;
    }
    return true;
}

std::string describeSrb(const SrbIdentity& srb) {
    std::ostringstream s;
    s << "SRB " << srb.address << " (function 0x" << std::hex << unsigned(srb.function) << ", CDB[0] 0x"
      << unsigned(srb.cdb0) << std::dec << ", address " << unsigned(srb.path) << ":" << unsigned(srb.target) << ":"
      << unsigned(srb.lun) << ")";
    return s.str();
}

void Machine::Impl::srbExtensionCompleted(void* extension, uint64_t bytes, const SrbIdentity& srb) {
    if (!verifier.checkSrbExtensions || extension == nullptr || bytes == 0) return;
    fillArena(extension, kCompletedFill, bytes);
    poisonArena(extension, bytes);
    CompletedExtension c;
    c.bytes = bytes;
    c.srb = srb;
    c.completedAt = captureSite("RequestComplete", scheduler->now());
    spareCompleted.put(completedExtensions, reinterpret_cast<uintptr_t>(extension), c);
}

void Machine::Impl::requestDataSent(const void* data, uint64_t bytes) {
    if (data == nullptr || bytes == 0 || !memory->contains(data, 1)) return;
    const auto a = reinterpret_cast<uintptr_t>(data);
    auto l = live.upper_bound(a);
    if (l == live.begin()) return;
    --l;
    if (a >= l->first + std::max<uint64_t>(l->second.bytes, 1) || l->second.kind != Allocation::Kind::Buffer) return;
    l->second.requestData = true;
    auto node = requestDataNodes.take();
    if (node.empty()) {
        requestDataOut.emplace(a, a + bytes);
        return;
    }
    node.key() = a;
    node.mapped() = a + bytes;
    requestDataOut.insert(std::move(node));
}

void Machine::Impl::requestDataDone(const void* data, uint64_t bytes) {
    const auto a = reinterpret_cast<uintptr_t>(data);
    auto [first, last] = requestDataOut.equal_range(a);
    for (auto r = first; r != last; ++r) {
        if (r->second == a + bytes) {
            requestDataNodes.keep(requestDataOut.extract(r));
            return;
        }
    }
}

void Machine::Impl::srbExtensionTaken(void* extension, uint64_t bytes) {
    if (extension == nullptr) return;
    auto it = completedExtensions.find(reinterpret_cast<uintptr_t>(extension));
    if (it == completedExtensions.end()) return;
    const CompletedExtension c = it->second;
    spareCompleted.keep(completedExtensions.extract(it));
    auto* p = static_cast<uint8_t*>(extension);
    const uint64_t n = std::min(bytes, c.bytes);
    const uint64_t changed = firstChanged(p, c.bytes, kCompletedFill);
    if (changed < n) {
        fail("srb extension", "the SRB extension " + hex(reinterpret_cast<uintptr_t>(extension)) + " of " + describeSrb(c.srb) +
                                  " was written after its RequestComplete (" + describeSiteOf(c.completedAt) +
                                  "): byte +" + hex(changed) + " is " + hex(p[changed]));
    }
}

}  // namespace hbxos

using hbxos::machineImpl;

void HbxVerifyBlockReturned(const void* pool, const void* block, ULONG bytes, ULONG fault) {
    auto& m = machineImpl();
    const auto key = reinterpret_cast<uintptr_t>(block);
    // Put into words only when something is wrong: blocks come back on every request.
    auto who = [&] {
        std::ostringstream w;
        w << "block " << block << " of " << bytes << " bytes of the driver's block pool " << pool;
        if (m.memory->contains(pool, 1)) w << " (" << m.describeArenaAddress(reinterpret_cast<uintptr_t>(pool)) << ")";
        w << ", returned by " << m.describeSiteOf(hbxos::captureSiteHere("BlockPool::free", m.scheduler->now()));
        return w.str();
    };
    if (fault == HBX_BLOCK_ALREADY_FREE) m.fail("block pool", who() + ", was already free (returned twice)");
    if (fault == HBX_BLOCK_NOT_OF_POOL) m.fail("block pool", who() + ", is not a block of that pool");
    m.checkNothingInside(key, bytes, who, "returned");
}

void HbxVerifyBlockPoolDestroyed(const void* pool, ULONG blocksOut, ULONG bytes) {
    if (blocksOut == 0) return;
    auto& m = machineImpl();
    std::ostringstream who;
    who << "the driver's block pool " << pool;
    if (m.memory->contains(pool, 1)) who << " (" << m.describeArenaAddress(reinterpret_cast<uintptr_t>(pool)) << ")";
    who << " of " << bytes << "-byte blocks was destroyed by "
        << m.describeSiteOf(hbxos::captureSiteHere("BlockPool::destroy", m.scheduler->now())) << " with " << blocksOut
        << " of its blocks still in use: they now point into freed memory";
    m.fail("block pool", who.str());
}
