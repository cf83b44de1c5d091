// Poisoning of simulated memory for the address sanitizer, where the build has it: arena
// memory nobody holds (red zones, freed blocks, pages never handed out) is poisoned, so the
// sanitizer stops the first access by driver or stand-in code. Device DMA goes through the
// machine's own check instead (Machine::dmaPointer).
#pragma once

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
#endif

namespace hbxos {

#if HBX_ARENA_ASAN
constexpr bool kArenaPoisoning = true;
inline void poisonArena(const void* p, size_t bytes) {
    if (bytes != 0) __asan_poison_memory_region(p, bytes);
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
// every request: sixteen bytes a store, a stretch of four to a step, where the library's
// memset goes a byte an instruction for blocks of this size (rep stosb). Larger ranges go to
// memset.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
inline void fillArena(void* p, uint8_t value, size_t bytes) {
    constexpr size_t kLarge = 64 * 1024;
    if (bytes >= kLarge || bytes < 16) {
        std::memset(p, value, bytes);
        return;
    }
    typedef uint64_t Wide __attribute__((vector_size(16)));
    const uint64_t word = 0x0101010101010101ull * value;
    const Wide wide = {word, word};
    auto* b = static_cast<unsigned char*>(p);
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        std::memcpy(b + i, &wide, 16);
        std::memcpy(b + i + 16, &wide, 16);
        std::memcpy(b + i + 32, &wide, 16);
        std::memcpy(b + i + 48, &wide, 16);
    }
    for (; i + 16 <= bytes; i += 16) std::memcpy(b + i, &wide, 16);
    std::memcpy(b + bytes - 16, &wide, 16);  // the last few bytes, overlapping what is written
}

}  // namespace hbxos
