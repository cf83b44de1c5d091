// Registry access of the kernel (Zw routines) and of StorPort (the adapter's
// Parameters\Device key), declared in our own form.
#pragma once

#include "nt/kernel.h"

// Declares what a driver needs to read, write and enumerate registry keys by two routes. The Zw
// routines work on an open key handle, take counted Unicode names and fill one of the information
// structures, chosen by the class argument. The StorPort routines need no handle: they take the
// device extension and an ANSI value name, and pass data through a buffer that StorPort allocates
// and frees.
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;

constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;

// Ends an enumeration. The cast is needed because NTSTATUS is signed; the value becomes negative,
// so a success test fails on it and loops must check for it by name.
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);

enum KEY_INFORMATION_CLASS : ULONG {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
};

struct KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    // Not null-terminated; NameLength bounds it. A 10-character name needs 16 + 20 = 36 bytes,
    // counted from the offset of Name, as sizeof includes padding.
    WCHAR Name[1];
};
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);

struct KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    // In bytes, like the other maxima, so it can size one buffer for a whole enumeration.
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
};
static_assert(offsetof(KEY_FULL_INFORMATION, SubKeys) == 20);
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44);

enum KEY_VALUE_INFORMATION_CLASS : ULONG {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // Starts at offset 12, so a REG_DWORD needs 16 bytes in all and a REG_QWORD 20. In an 8-byte
    // aligned buffer a REG_QWORD is misaligned here; copy it out.
    UCHAR Data[1];
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS keyInformationClass, PVOID keyInformation, ULONG length,
                    ULONG* resultLength);
// Count index up from 0 until STATUS_NO_MORE_ENTRIES. When the buffer is too small, resultLength
// tells the size needed.
NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS keyInformationClass,
                        PVOID keyInformation, ULONG length, ULONG* resultLength);
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                         ULONG length, ULONG* resultLength);
// Creates or replaces a value of an open key; the key must have been opened for setting values.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, UNICODE_STRING* valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                             PVOID keyValueInformation, ULONG length, ULONG* resultLength);

// StorPort's registry access. Global = 1 addresses the service's
// Parameters\Device key, 0 the adapter's own Parameters\Device<n> key. Value
// names are ANSI; REG_SZ data is ANSI on both sides. PASSIVE_LEVEL only.
UCHAR* StorPortAllocateRegistryBuffer(PVOID hwDeviceExtension, ULONG* length);
void StorPortFreeRegistryBuffer(PVOID hwDeviceExtension, UCHAR* buffer);
// bufferLength goes in as the buffer's capacity and comes back as the data's size, so set it again
// before each read. The BOOLEAN result does not say why a read failed.
BOOLEAN StorPortRegistryRead(PVOID hwDeviceExtension, UCHAR* valueName, ULONG global, ULONG type, UCHAR* buffer,
                             ULONG* bufferLength);
BOOLEAN StorPortRegistryWrite(PVOID hwDeviceExtension, UCHAR* valueName, ULONG global, ULONG type, PVOID buffer,
                              ULONG bufferLength);
