// The tools' console: one printf whose output ends up on the firmware console
// in UTF-16, with colour markers, and the key prompts.
#pragma once

#include <efi/Efi.h>
#include <stdarg.h>

namespace uefi {

// A byte 0xF0 in printed text introduces a colour marker: the byte after it
// becomes the text attribute (0xEn changes only the foreground to n).
constexpr char kColourMarker = static_cast<char>(0xF0);

// The longest text one consolePrintf call prints; more is cut.
constexpr UINTN kConsoleLineSize = 256;

// Formats into `buffer` (`size` bytes with the terminator); returns the number
// of characters written. Every '\n' becomes "\r\n".
UINTN formatString(char* buffer, UINTN size, const char* format, ...);
UINTN formatStringV(char* buffer, UINTN size, const char* format, va_list args);

void consolePrintf(const char* format, ...);
void printWithAttributes(const char* text);

// The name of an EFI status, or null when it has none.
const char* statusName(EFI_STATUS status);
const char* raidLevelName(UINT32 levelMask);

// (scan code << 16) | Unicode character of the next key; 0 when no key can be read.
UINT32 waitForKey();
// Y/y answers yes; N/n and Escape answer no.
bool askYesNo();

}  // namespace uefi
