// The platform's software-trace routine (the ETW side of WPP), declared in our own form.
#pragma once

#include <stdarg.h>

#include "nt/guid.h"

// Trace levels of WPP messages.
constexpr UCHAR TRACE_LEVEL_CRITICAL = 1;
constexpr UCHAR TRACE_LEVEL_ERROR = 2;
constexpr UCHAR TRACE_LEVEL_WARNING = 3;
constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

// One trace message: the message GUID of the source file, its number, and the arguments as
// {PVOID pointer, size_t length} pairs ending with a null pointer. The level travels in the low
// byte of messageFlags.
NTSTATUS WmiTraceMessage(ULONG64 loggerHandle, ULONG messageFlags, const GUID* messageGuid,
                         USHORT messageNumber, ...);
NTSTATUS WmiTraceMessageVa(ULONG64 loggerHandle, ULONG messageFlags, const GUID* messageGuid,
                           USHORT messageNumber, va_list messageArgs);
