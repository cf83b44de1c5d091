// Poisoning of simulated memory for the address sanitizer, where the build has it: arena
// memory nobody holds (red zones, freed blocks, pages never handed out) is poisoned, so the
// sanitizer stops the first access by driver or stand-in code. Device DMA goes through the
// machine's own check instead (Machine::dmaPointer).
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define HBX_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HBX_ARENA_ASAN 1
#endif
#endif

#if HBX_ARENA_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_get_shadow_mapping(size_t* shadow_scale, size_t* shadow_offset);
#endif

namespace hbxos {

// The pages of a range about to be written in full, mapped in one call rather than by a
// fault at the first write to each: on a virtual machine every fault is an exit to the
// hypervisor, and the faults of the large blocks a driver takes at its start (and of their
// shadow) were a third of a short run's time. What the pages hold is unchanged. Ranges under
// a few pages are left to the write; a kernel without the call (before 5.14) as well.
inline void populateForWrite(const void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    constexpr size_t kPage = 4096;
    constexpr size_t kLeast = 64 * kPage;
    static bool works = true;
    if (bytes < kLeast || !works) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) / kPage * kPage;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / kPage * kPage;
    if (end <= begin) return;
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
        works = false;
    }
}

#if HBX_ARENA_ASAN
constexpr bool kArenaPoisoning = true;
inline void poisonArena(const void* p, size_t bytes) {
    if (bytes == 0) return;
    size_t scale = 0, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    // Poisoning a fresh stretch of the arena is the first write to its shadow.
    populateForWrite(reinterpret_cast<const void*>((reinterpret_cast<uintptr_t>(p) >> scale) + offset), bytes >> scale);
    __asan_poison_memory_region(p, bytes);
}
inline void unpoisonArena(const void* p, size_t bytes) {
    if (bytes != 0) __asan_unpoison_memory_region(p, bytes);
}
#else
constexpr bool kArenaPoisoning = false;
inline void poisonArena(const void*, size_t) {}
inline void unpoisonArena(const void*, size_t) {}
#endif

// memset for the fills of the special pool, blocks of a few bytes to a few pages written on
// every request: a vector a store, four to a step, where the library's memset goes a byte an
// instruction for blocks of this size (rep stosb). Larger ranges go to memset.
#if defined(__x86_64__) && defined(__GNUC__)
inline bool arenaHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#define HBX_ARENA_AVX2 1
#endif

template <size_t kWidth>
struct ArenaVector;
template <>
struct ArenaVector<16> {
    typedef uint64_t Type __attribute__((vector_size(16)));
};
template <>
struct ArenaVector<32> {
    typedef uint64_t Type __attribute__((vector_size(32)));
};

template <size_t kWidth>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
__attribute__((always_inline)) inline void fillArenaWide(unsigned char* b, uint64_t word, size_t bytes) {
    using Wide = typename ArenaVector<kWidth>::Type;
    Wide wide;
    for (size_t j = 0; j < kWidth / 8; ++j) wide[j] = word;
    size_t i = 0;
    for (; i + 4 * kWidth <= bytes; i += 4 * kWidth) {
        std::memcpy(b + i, &wide, kWidth);
        std::memcpy(b + i + kWidth, &wide, kWidth);
        std::memcpy(b + i + 2 * kWidth, &wide, kWidth);
        std::memcpy(b + i + 3 * kWidth, &wide, kWidth);
    }
    for (; i + kWidth <= bytes; i += kWidth) std::memcpy(b + i, &wide, kWidth);
    std::memcpy(b + bytes - kWidth, &wide, kWidth);  // the last few bytes, overlapping what is written
}

#if HBX_ARENA_AVX2
__attribute__((target("avx2"))) inline void fillArenaAvx2(unsigned char* b, uint64_t word, size_t bytes) {
    fillArenaWide<32>(b, word, bytes);
}
#endif

inline void fillArena(void* p, uint8_t value, size_t bytes) {
    constexpr size_t kLarge = 64 * 1024;
    if (bytes >= kLarge || bytes < 16) {
        std::memset(p, value, bytes);
        return;
    }
    const uint64_t word = 0x0101010101010101ull * value;
#if HBX_ARENA_AVX2
    if (bytes >= 32 && arenaHasAvx2()) {
        fillArenaAvx2(static_cast<unsigned char*>(p), word, bytes);
        return;
    }
#endif
    fillArenaWide<16>(static_cast<unsigned char*>(p), word, bytes);
}

}  // namespace hbxos
