// PCI configuration access through StorPort, declared in our own form.
#pragma once

#include "nt/types.h"

enum BUS_DATA_TYPE : ULONG {
    PCIConfiguration = 4,
};

// Slot numbers as StorPort passes them: device in bits 0-4, function in bits 5-7.
constexpr ULONG pciSlotNumber(ULONG device, ULONG function) { return (device & 0x1F) | ((function & 0x7) << 5); }

// Reads up to length bytes of the function's configuration space from offset 0. Returns the
// bytes read; 0 when the bus does not exist; 2 when no function answers at that slot (the
// vendor id then reads 0xFFFF, as on the bus).
ULONG StorPortGetBusData(PVOID hwDeviceExtension, ULONG busDataType, ULONG systemIoBusNumber,
                         ULONG slotNumber, PVOID buffer, ULONG length);

constexpr ULONG PCI_COMMON_HDR_LENGTH = 64;
constexpr ULONG PCI_CONFIG_SPACE_LENGTH = 256;
constexpr USHORT PCI_INVALID_VENDORID = 0xFFFF;
