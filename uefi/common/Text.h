// Text helpers of the UEFI tools: bounded string functions, number parsing and
// capacity texts. Freestanding: the tools link no C library.
#pragma once

#include <efi/Efi.h>

namespace uefi {

UINTN textLength(const char* text);
// Compares at most `count` characters; 0 when equal, else the difference of
// the first characters that differ.
int textCompareN(const char* a, const char* b, UINTN count);
int textCompareNoCaseN(const char* a, const char* b, UINTN count);
char toUpperAscii(char c);
// The first occurrence of `c` in `text`, or null.
const char* findChar(const char* text, char c);
// The first character of `text` that is one of `set`, or null.
const char* findAnyOf(const char* text, const char* set);
void copyBytes(void* to, const void* from, UINTN count);
void fillBytes(void* to, UINT8 value, UINTN count);

bool isAllDigits(const char* text);
const char* trimLeadingSpaces(const char* text);

// Reads an integer the way the tools' command line writes them (see the
// definition for the prefixes). `end` receives where parsing stopped; it is the
// start of `text` when no digit was taken. Magnitudes beyond the largest
// signed 64-bit value are held at it.
INT64 parseNumber(const char* text, const char** end, UINT32 base);

// "931.5GB" / "3.6TB" for a capacity in blocks; returns the capacity in tenths
// of GiB. The buffer holds kCapacityTextSize characters, its terminator included.
constexpr UINTN kCapacityTextSize = 10;
UINT64 formatCapacity(char* buffer, UINT64 blocks, bool nearestTenth, bool fourKBlocks);

}  // namespace uefi
