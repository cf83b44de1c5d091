// The PCI identities the driver recognises. These are settings of the product:
// one place holds them so that every layer agrees.
#pragma once

#include "nt/types.h"

constexpr USHORT kMakerPciVendorId = 0x1E5A;

// Device ids of the storage remapping controller.
constexpr USHORT kRemappingControllerDeviceIds[] = {0x4A0B, 0x4A7F, 0x4AD0};
// The remapping controller whose ACPI description carries per-volume objects.
constexpr USHORT kRemappingControllerWithVolumeObjects = 0x4AD0;

bool isRemappingControllerDeviceId(USHORT deviceId);
// From the 256-byte copy of the function's configuration space (vendor and device id).
bool isRemappingControllerConfig(const UCHAR* pciConfig);
