// Basic types of the platform API, declared in our own form.
// The product includes only headers under os/include; the stand-in in os/
// implements every routine declared here.
#pragma once

#include <stddef.h>
#include <stdint.h>

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = int32_t;
using KIRQL = uint8_t;
using KPRIORITY = int32_t;
using KAFFINITY = uint64_t;
using ACCESS_MASK = uint32_t;

// Both views share the same eight bytes, low half first: a QuadPart of 0x100000002 reads as
// LowPart 2 and HighPart 1. QuadPart also gives the union its 8-byte alignment, on which record
// layouts holding a PHYSICAL_ADDRESS depend.
union LARGE_INTEGER {
    struct {
        uint32_t LowPart;
        int32_t HighPart;
    } u;
    int64_t QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

using PHYSICAL_ADDRESS = LARGE_INTEGER;

// Lengths count bytes, not characters: "abc" has Length 6. Buffer need not end in a terminator, so
// readers must stop at Length.
struct UNICODE_STRING {
    USHORT Length;         // bytes, without terminator
    USHORT MaximumLength;  // bytes
    WCHAR* Buffer;
};

constexpr BOOLEAN TRUE_B = 1;
constexpr BOOLEAN FALSE_B = 0;

// NTSTATUS values the driver uses.
constexpr NTSTATUS STATUS_SUCCESS = 0;
// This value and STATUS_PENDING are positive, so NT_SUCCESS accepts them; code that cares must
// compare for them explicitly.
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);

// Failures have the top bit set and are negative as NTSTATUS: 0xC000000D is -1073741811 and fails,
// while 0x103 passes. Warnings such as STATUS_BUFFER_OVERFLOW fail too.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
