// What the driver's platform context sees of a machine: the OS level, the
// firmware's feature switches and where the version record came from, and the
// controller's ACPI children. Built by joining a platform context in this
// program (the driver's static library) for the controller function, reading
// it and leaving again.
//
// Wiring (hbx_sim): include ${HBX_ROOT}/driver and link hbx_driver; then
// installDefaultPlatform() while the default machine is built, and
// platformView() for "show".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hbxsim {

struct PlatformViewChild {
    uint32_t address = 0;  // _ADR
    std::string path;
    uint32_t methods = 0;  // presence bits (_GTF 0x1, _SDD 0x2, _ADR 0x4, _DSM 0x8, ..., VHBX 0x100)
};

struct PlatformViewSwitch {
    unsigned number = 0;
    bool present = false;
    bool allowed = false;
    bool enabled = false;
};

struct PlatformView {
    bool available = false;  // false: the driver library is not part of this program
    int osLevel = 0;
    uint16_t pciVendorId = 0;
    uint16_t pciDeviceId = 0;
    bool remappingController = false;
    unsigned featureSource = 0;  // 0 none, 1 option ROM, 2 UEFI ACPI table
    std::vector<PlatformViewSwitch> presentSwitches;
    std::string controllerPath;
    std::vector<PlatformViewChild> children;  // by _ADR (remapping controller) or ports/volumes
};

// The default machine's platform: the remapping controller function at bus/slot, UEFI firmware
// tables allowing RAID 0/1/10/5, and an ACPI namespace with one child per root port.
void installDefaultPlatform(uint32_t bus, uint32_t slot, unsigned rootPorts);

// Joins a context for the controller at bus/slot on a fresh adapter extension, reads it, leaves.
PlatformView platformView(uint32_t bus, uint32_t slot);

}  // namespace hbxsim
