// Poisoning of simulated memory for the address sanitizer, where the build has it: arena
// memory nobody holds (red zones, freed blocks, pages never handed out) is poisoned, so the
// sanitizer stops the first access by driver or stand-in code. Device DMA goes through the
// machine's own check instead (Machine::dmaPointer).
#pragma once

#include <cstddef>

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

}  // namespace hbxos
