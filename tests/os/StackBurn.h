// Stack taken on purpose, for the tests of the kernel's stack budget.
#pragma once

#include <cstddef>

namespace stacktest {

constexpr size_t kFrame = 1024;

// Takes at least `bytes` of the stack it runs on, every byte of it written.
// Outside the sanitizer's reach, so its locals stay on the real stack in every
// build.
__attribute__((noinline, no_sanitize("address"))) inline unsigned burn(size_t bytes) {
    volatile unsigned char frame[kFrame];
    for (size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<unsigned char>(i);
    if (bytes <= kFrame) return frame[kFrame - 1];
    return burn(bytes - kFrame) + frame[0];
}

}  // namespace stacktest
