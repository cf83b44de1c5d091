/*
 * Supplies the string, memory, number and capacity routines that a tool without a C library would
 * otherwise lack. The routines keep no state and, apart from the capacity text, work purely on the
 * caller's pointers, which must not be null. Number parsing rests on one digit table shared with
 * its prefix test and holds large values at a limit instead of wrapping. Capacity texts are
 * computed in integers and handed to the console's formatter with the buffer size fixed by the
 * header.
 */
#include "Text.h"

#include "Console.h"

namespace uefi {

UINTN textLength(const char* text)
{
    UINTN length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

char toUpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

int textCompareN(const char* a, const char* b, UINTN count)
{
    for (UINTN i = 0; i < count; ++i) {
        // Compared as unsigned, so bytes above 127 sort after ASCII. Equal terminators end the
        // loop too, and nothing past the end of either text is read.
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb || ca == '\0') {
            return ca - cb;
        }
    }
    return 0;
}

int textCompareNoCaseN(const char* a, const char* b, UINTN count)
{
    for (UINTN i = 0; i < count; ++i) {
        const auto ca = static_cast<unsigned char>(toUpperAscii(a[i]));
        const auto cb = static_cast<unsigned char>(toUpperAscii(b[i]));
        if (ca != cb || ca == '\0') {
            return ca - cb;
        }
    }
    return 0;
}

const char* findChar(const char* text, char c)
{
    for (; *text != '\0'; ++text) {
        if (*text == c) {
            return text;
        }
    }
    return nullptr;
}

const char* findAnyOf(const char* text, const char* set)
{
    for (; *text != '\0'; ++text) {
        if (findChar(set, *text) != nullptr) {
            return text;
        }
    }
    return nullptr;
}

void copyBytes(void* to, const void* from, UINTN count)
{
    auto* d = static_cast<volatile UINT8*>(to);
    const auto* s = static_cast<const UINT8*>(from);
    // Copies upward, so overlapping ranges come out right only when the target lies below the
    // source.
    for (UINTN i = 0; i < count; ++i) {
        d[i] = s[i];
    }
}

void fillBytes(void* to, UINT8 value, UINTN count)
{
    // volatile: a freestanding image has no memset for the compiler to call.
    auto* d = static_cast<volatile UINT8*>(to);
    for (UINTN i = 0; i < count; ++i) {
        d[i] = value;
    }
}

bool isAllDigits(const char* text)
{
    // An empty text passes, as no character fails the test; parseNumber then makes 0 of it.
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

const char* trimLeadingSpaces(const char* text)
{
    while (*text == ' ') {
        ++text;
    }
    return text;
}

namespace {

int digitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    // Above the highest base, 36, so any other character, the terminator included, ends a number.
    return 99;
}

bool hasHexPrefix(const char* p)
{
    // A digit must follow the x: "0x" alone reads as 0 and parsing stops at the x.
    return p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16;
}

}  // namespace

INT64 parseNumber(const char* text, const char** end, UINT32 base)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p == '+') {
        ++p;
    }
    if (base == 0) {
        // Without a hexadecimal prefix a leading zero is an ordinary digit:
        // "012" is twelve, never octal.
        base = hasHexPrefix(p) ? 16 : 10;
    }
    if (base == 16 && hasHexPrefix(p)) {
        p += 2;
    }
    UINT64 value = 0;
    const char* first = p;
    if (base >= 2 && base <= 36) {
        // A number too large for the result stays the largest one: wrapped
        // round, a huge size or index would pass as a small one.
        constexpr UINT64 kLargest = 0x7FFFFFFFFFFFFFFFull;
        for (int digit = digitValue(*p); digit < static_cast<int>(base); digit = digitValue(*++p)) {
            const auto d = static_cast<UINT64>(digit);
            // The division tests for overflow before multiplying. Once held at the limit, the
            // value stays there while the remaining digits are still consumed.
            value = value > (kLargest - d) / base ? kLargest : value * base + d;
        }
    }
    if (end != nullptr) {
        *end = (p == first) ? text : p;
    }
    return negative ? static_cast<INT64>(0 - value) : static_cast<INT64>(value);
}

UINT64 formatCapacity(char* buffer, UINT64 blocks, bool nearestTenth, bool fourKBlocks)
{
    // Both divisors give MiB: 256 blocks of 4096 bytes or 2048 blocks of 512.
    const UINT64 mib = fourKBlocks ? blocks / 256 : blocks / 2048;
    // Hundredths of a GiB; the largest block count keeps this below 2^63.
    UINT64 h = mib * 100 / 1024;
    if (nearestTenth) {
        h += 5;
    }
    if (h < 102400) {
        // With 1953525168 blocks of 512 bytes, mib is 953869 and h is 93151, or 93156 after
        // rounding; 931 and 9315 - 9310 = 5 give "931.5GB", and 9315 is returned.
        formatString(buffer, kCapacityTextSize, "%ld.%ldGB", static_cast<UINT32>(h / 100),
                     static_cast<UINT32>(h / 10 - 10 * (h / 100)));
    } else {
        const UINT64 tb = h / 102400;
        formatString(buffer, kCapacityTextSize, "%ld.%ldTB", static_cast<UINT32>(tb),
                     static_cast<UINT32>(h / 10240 - 10 * tb));
    }
    return h / 10;
}

}  // namespace uefi
