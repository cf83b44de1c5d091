// Entries of the Windows system event log, written as I/O error-log entries
// of the driver object: the error code is a message identifier of the driver's
// message table and the entry carries UTF-16 insertion strings (%2, %3, ...).
// Only the normal instance writes: safe mode and the crash-dump instance do not.
#pragma once

#include <stdarg.h>

#include "nt/eventlog.h"

// Message identifiers (severity in the top two bits, facility 7).
constexpr ULONG kEventInformational = 0x40070001;
constexpr ULONG kEventError = 0xC0070002;
constexpr ULONG kEventPatrolStarted = 0x40071001;
constexpr ULONG kEventPatrolStopped = 0x40071002;
constexpr ULONG kEventPatrolError = 0x80071003;
constexpr ULONG kEventPatrolRecovered = 0x40071004;
constexpr ULONG kEventPatrolNotRecovered = 0xC0071005;
constexpr ULONG kEventSmart = 0xC0071006;
constexpr ULONG kEventBadBlocks = 0x40071007;
constexpr ULONG kEventNotice = 0x40071008;
constexpr ULONG kEventWarning = 0x80071009;
constexpr ULONG kEventFailure = 0xC007100A;

constexpr ULONG kEventLogHeaderBytes = 48;
// The size is figured with four bytes of slack beyond the header.
constexpr ULONG kEventLogSizeBase = 52;
constexpr ULONG kEventLogMaxStringChars = 240;
// The longest single string an entry can carry within ERROR_LOG_MAXIMUM_SIZE.
constexpr ULONG kEventLogEntryMaxChars = (ERROR_LOG_MAXIMUM_SIZE - kEventLogSizeBase - 2) / 2;
constexpr ULONG kEventLogAnsiMaxChars = 256;
constexpr ULONG kEventLogFormattedChars = 120;

// strings: [begin, end) of string pointers; copying stops at the first null one.
void writeEventLogEntry(ULONG messageId, const WCHAR* const* begin, const WCHAR* const* end);
// PASSIVE_LEVEL only: at a higher IRQL nothing is written. A text longer than one entry
// carries is written as several consecutive entries, split between words where it can be.
void writeEventLogAnsi(ULONG messageId, const char* text);
void writeEventLogFormatted(ULONG messageId, const WCHAR* format, ...);

// The wide formatter (printf rules of the kernel's wide routines: %s and %ls
// wide strings, %S and %hs ANSI strings, %c, %C, %d %i %u %x %X %o %p with
// h/l/ll/I64/z and flags, width and precision). Always terminates when
// capacity > 0; returns the characters written without the terminator.
ULONG formatWide(WCHAR* out, ULONG capacity, const WCHAR* format, va_list args);
