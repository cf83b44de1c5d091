// Memory-mapped register access and the mapping of a device's memory BARs,
// declared in our own form. A driver never dereferences a mapped register
// pointer itself: every access goes through these routines, as on the real
// platform, so that the access reaches the device behind the address.
#pragma once

#include "nt/types.h"

enum INTERFACE_TYPE : LONG {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    PCIBus = 5,
};

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* registerAddress);
USHORT READ_REGISTER_USHORT(volatile USHORT* registerAddress);
ULONG READ_REGISTER_ULONG(volatile ULONG* registerAddress);
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* registerAddress);
void WRITE_REGISTER_UCHAR(volatile UCHAR* registerAddress, UCHAR value);
void WRITE_REGISTER_USHORT(volatile USHORT* registerAddress, USHORT value);
void WRITE_REGISTER_ULONG(volatile ULONG* registerAddress, ULONG value);
void WRITE_REGISTER_ULONG64(volatile ULONG64* registerAddress, ULONG64 value);

// Maps numberOfBytes of a bus memory address for register access. Returns null for I/O
// space and for a length of 0.
PVOID StorPortGetDeviceBase(PVOID hwDeviceExtension, INTERFACE_TYPE busType, ULONG systemIoBusNumber,
                            PHYSICAL_ADDRESS ioAddress, ULONG numberOfBytes, BOOLEAN inIoSpace);
void StorPortFreeDeviceBase(PVOID hwDeviceExtension, PVOID mappedAddress);
