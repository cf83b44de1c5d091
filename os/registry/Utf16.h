// UTF-16 (the platform's WCHAR strings) to and from UTF-8, for the stand-ins.
#pragma once

#include <string>

#include "nt/types.h"

namespace hbxos {

// Turns UTF-16 units into UTF-8 bytes, first joining a surrogate pair into one code point: 0xD83D
// 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
inline std::string toUtf8(const WCHAR* s, size_t chars) {
    std::string out;
    for (size_t i = 0; i < chars; ++i) {
        uint32_t c = s[i];
        // The bound on i + 1 comes before the read of the second unit. A surrogate without its
        // partner fails this test and is written by itself in three bytes.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < chars && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Length counts bytes, hence the division.
inline std::string toUtf8(const UNICODE_STRING* s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return toUtf8(s->Buffer, s->Length / sizeof(WCHAR));
}

// ASCII and Latin-1 text widened one character per byte.
inline std::u16string widen(const std::string& s) {
    std::u16string out;
    // Going through unsigned char keeps 0xE9 at U+00E9 instead of sign-extending it.
    for (unsigned char c : s) out += static_cast<char16_t>(c);
    return out;
}

}  // namespace hbxos
