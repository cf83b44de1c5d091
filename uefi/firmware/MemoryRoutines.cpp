// The four memory routines a compiler may call on its own in freestanding code
// (structure copies and clears). The firmware image links no C library, so the
// tools bring their own; the host build takes the C library's.
#include <efi/Efi.h>

extern "C" {

void* memset(void* to, int value, size_t count)
{
    auto* d = static_cast<volatile UINT8*>(to);
    for (size_t i = 0; i < count; ++i) {
        d[i] = static_cast<UINT8>(value);
    }
    return to;
}

void* memcpy(void* to, const void* from, size_t count)
{
    auto* d = static_cast<volatile UINT8*>(to);
    const auto* s = static_cast<const UINT8*>(from);
    for (size_t i = 0; i < count; ++i) {
        d[i] = s[i];
    }
    return to;
}

void* memmove(void* to, const void* from, size_t count)
{
    auto* d = static_cast<volatile UINT8*>(to);
    const auto* s = static_cast<const UINT8*>(from);
    if (d < s) {
        for (size_t i = 0; i < count; ++i) {
            d[i] = s[i];
        }
    } else {
        for (size_t i = count; i != 0; --i) {
            d[i - 1] = s[i - 1];
        }
    }
    return to;
}

int memcmp(const void* a, const void* b, size_t count)
{
    const auto* x = static_cast<const UINT8*>(a);
    const auto* y = static_cast<const UINT8*>(b);
    for (size_t i = 0; i < count; ++i) {
        if (x[i] != y[i]) {
            return x[i] - y[i];
        }
    }
    return 0;
}

}  // extern "C"
