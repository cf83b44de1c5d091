// The PCI identities the driver recognises. These are settings of the product:
// one place holds them so that every layer agrees.
#pragma once

#include "nt/types.h"

constexpr USHORT kMakerPciVendorId = 0x1E5A;

// Device ids of the storage remapping controller.
constexpr USHORT kRemappingControllerDeviceIds[] = {0x4A0B, 0x4A7F, 0x4AD0};
// The remapping controller whose ACPI description carries per-volume objects.
constexpr USHORT kRemappingControllerWithVolumeObjects = 0x4AD0;

// The maker's hybrid memory module (the transport, the NVMe driver and a
// volume's creation tell it apart): three single device ids, one block of 64,
// and the two second ids of its variants.
constexpr USHORT kHybridModuleIds[] = {0x0975, 0x0976, 0x0A54};
constexpr USHORT kHybridModuleRangeFirst = 0x2520;
constexpr USHORT kHybridModuleRangeCount = 64;
constexpr USHORT kHybridSecondIdA = 0x0911;
constexpr USHORT kHybridSecondIdB = 0x0912;

bool isRemappingControllerDeviceId(USHORT deviceId);
// From the 256-byte copy of the function's configuration space (vendor and device id).
bool isRemappingControllerConfig(const UCHAR* pciConfig);
