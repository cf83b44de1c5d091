// Firmware physical memory and firmware environment variables, declared in our own form.
#pragma once

#include "nt/guid.h"
#include "nt/storport.h"

// Maps a physical range (option-ROM window, ACPI tables) into system space; null when the range
// is not backed by anything the platform can map.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType);
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);

// UEFI variable attributes.
constexpr ULONG EFI_VARIABLE_NON_VOLATILE = 0x00000001;
constexpr ULONG EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
constexpr ULONG EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;

constexpr NTSTATUS STATUS_VARIABLE_NOT_FOUND = static_cast<NTSTATUS>(0xC0000100);

// PASSIVE_LEVEL. On STATUS_BUFFER_TOO_SMALL *valueLength receives the size the value needs;
// on success the size copied. attributes may be null.
NTSTATUS ExGetFirmwareEnvironmentVariable(UNICODE_STRING* variableName, GUID* vendorGuid, PVOID value,
                                          ULONG* valueLength, ULONG* attributes);
// PASSIVE_LEVEL. A zero length deletes the variable.
NTSTATUS ExSetFirmwareEnvironmentVariable(UNICODE_STRING* variableName, GUID* vendorGuid, PVOID value,
                                          ULONG valueLength, ULONG attributes);
