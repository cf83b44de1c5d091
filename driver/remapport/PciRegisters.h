// Configuration registers of the PCI and PCI Express specifications that the
// bus driver programs behind the remapping controller, and the window type the
// domains hand out.
#pragma once

#include "nt/types.h"

namespace pcireg {
constexpr ULONG kVendorId = 0x00, kCommand = 0x04, kStatus = 0x06, kRevision = 0x08, kProgIf = 0x09,
                kSubclass = 0x0A, kBaseClass = 0x0B, kHeaderType = 0x0E, kBar0 = 0x10, kBusNumbers = 0x18,
                kMemoryBase = 0x20, kPrefetchBase = 0x24, kPrefetchBaseUpper = 0x28, kPrefetchLimitUpper = 0x2C,
                kSubsystemId = 0x2E, kCapabilityPointer = 0x34, kCardbusCapabilityPointer = 0x14,
                kType0RomBar = 0x30, kPlatformBits = 0xD4;
constexpr USHORT kCommandMemory = 0x0002, kCommandBusMaster = 0x0004, kCommandIntxDisable = 0x0400;
constexpr USHORT kStatusCapabilities = 0x0010;

constexpr UCHAR kCapPowerManagement = 0x01, kCapMsi = 0x05, kCapPcie = 0x10, kCapMsix = 0x11;
constexpr USHORT kExtCapDsn = 0x0003, kExtCapLtr = 0x0018, kExtCapL1ss = 0x001E, kExtCapPtm = 0x001F;

// PCI Express capability.
constexpr ULONG kPcieCaps = 0x02, kDevCap = 0x04, kDevCtl = 0x08, kLinkCap = 0x0C, kLinkCtl = 0x10,
                kLinkStatus = 0x12, kDevCap2 = 0x24, kDevCtl2 = 0x28, kLinkCtl2 = 0x30;
constexpr USHORT kLinkCtlAspmMask = 0x0003, kLinkCtlRetrain = 0x0020, kLinkCtlCommonClock = 0x0040,
                 kLinkCtlClockPm = 0x0100;
constexpr USHORT kLinkStatusTraining = 0x0800, kLinkStatusSlotClock = 0x1000;
constexpr ULONG kDevCtl2Ltr = 0x0400, kDevCap2Ltr = 0x0800;

constexpr UCHAR kPortTypeSwitchUpstream = 5;

// Power management: PMCSR.
constexpr ULONG kPmcsr = 0x04;
// MSI / MSI-X message control bits.
constexpr USHORT kMsiEnable = 0x0001, kMsiPerVectorMask = 0x0100, kMsi64Bit = 0x0080;
constexpr USHORT kMsixEnable = 0x8000, kMsixFunctionMask = 0x4000;

constexpr ULONG kConfigBytes = 4096;
constexpr ULONG kBusWindowBytes = 1u << 20;
}  // namespace pcireg

// A window of the controller's BARs: its mapping, physical address and length. The domain's
// memory window is also its cursor: both addresses advance as BARs are assigned.
struct PciWindow {
    UCHAR* mapped;
    ULONG64 physical;
    ULONG64 length;
};
