// What the driver's platform context sees of a machine: the OS level, the
// firmware's feature switches and where the version record came from, and the
// controller's ACPI children. Built by joining a platform context in this
// program (the driver's static library) for the controller function, reading
// it and leaving again.
//
// hbx_sim links the driver's static library for this; SimMachine installs the
// platform while it builds a machine and takes the view for its report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hbxsim {

struct PlatformViewChild {
    uint32_t address = 0;  // _ADR
    std::string path;
    uint32_t methods = 0;  // the record's presence bits, as the driver keeps them
    std::vector<std::string> methodNames;  // the methods those bits say the child has ("_ADR", "_DSD", ...)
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

// The controller's device in the ACPI namespace.
extern const char* const kControllerAcpiPath;

// The default machine's platform: the remapping controller function at bus/slot (unless the
// caller places a controller model there itself), UEFI firmware tables allowing RAID 0/1/10/5,
// and an ACPI namespace with one child per root port. nvCache: the firmware offers the
// non-volatile cache (the version record's NVM attribute, and the platform's and its set-up's
// feature sets with NVM in both, published as firmware variables).
void installDefaultPlatform(uint32_t bus, uint32_t slot, unsigned rootPorts, bool controllerFunction = true,
                            bool linkRateManagement = false, bool nvCache = false);

// The feature sets the platform firmware publishes as variables: the platform's own ("HbxJoxD",
// 4 bytes) and the one its set-up configured ("TavixHbxFeatures", the set in bytes 4-7 of 8).
// levels: the RAID-level bits of the sets' low byte.
std::vector<uint8_t> platformFeatureSet(bool nvCache);
std::vector<uint8_t> configuredFeatureSet(uint8_t levels, bool nvCache);

// Joins a context for the controller at bus/slot on a fresh adapter extension, reads it, leaves.
PlatformView platformView(uint32_t bus, uint32_t slot);

}  // namespace hbxsim
