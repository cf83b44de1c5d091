// What hbxsim tells about a machine it built and ran, as data, so that the
// administrator's text and the --json document always say the same thing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/AdapterView.h"
#include "sim/AhciView.h"
#include "sim/ControllerView.h"
#include "sim/DiskView.h"
#include "sim/LinkRateView.h"
#include "sim/MachineDescription.h"
#include "sim/PlatformView.h"
#include "sim/VolumeView.h"

namespace hbxsim {

struct DriveReport {
    std::string name;
    std::string bus;       // "SATA", "NVMe"
    std::string location;  // "AHCI port 0", "NVMe slot 1"
    std::string model;
    std::string serial;
    std::string firmware;
    uint32_t sectorSize = 0;
    uint64_t sectors = 0;
    bool writeCache = false;
    std::string image;          // full path of the backing file
    bool imageCreated = false;  // this run made the image (a new, blank drive)
    bool imageWasMissing = false;  // ... because it was missing beside the other drives' images
    uint64_t imageAllocated = 0;  // host bytes the image's written sectors take
    // The drive's power state when the machine stopped, or after the idle time and connected
    // standby the run asked for: "active", "idle" or "asleep" (standby)
    // for a SATA disk, "PS<n>" for an NVMe drive; empty when the drive was not reached.
    std::string power;
};

struct DriverReport {
    std::string image;  // path of the driver image loaded
    bool loaded = false;
    std::string entryStatus;  // the entry point's NTSTATUS, e.g. "0x00000000"
    bool unloaded = false;
};

struct MachineReport {
    std::string name;
    std::string description;  // "built-in" or the description file
    std::string stateDir;
    bool stateCreated = false;
    uint64_t seed = 0;
    unsigned processors = 0;
    std::string cpuBrand;
    uint64_t memoryBytes = 0;
    std::string controller;
    unsigned ahciPorts = 0;
    unsigned nvmeDrives = 0;
    std::vector<DriveReport> drives;
    std::vector<OpticalDescription> opticals;  // optical drives on AHCI ports, as described
    std::optional<PlatformView> platform;  // when it was inspected
    std::optional<ControllerView> controllerView;  // when the bus driver's discovery ran
    std::optional<LinkRateView> linkRates;  // the NVMe links, when hbxsim asked the loaded driver
    std::optional<AhciView> ahci;  // the AHCI function's ports, when the machine has one
    DriverReport driver;
    std::optional<AdapterView> adapter;  // when the driver registered and the PnP manager started it
    std::optional<DiskView> disks;       // when the class layer looked at the adapter's units
    std::optional<VolumeView> volumes;   // when the driver was loaded: its RAID volumes at the end of the run
    // Virtual seconds the loaded machine idled, then spent in connected standby, before the
    // drives' power states were taken (0: taken when it stopped).
    uint64_t idleSeconds = 0;
    uint64_t standbySeconds = 0;
    int64_t virtualTime = 0;  // 100 ns units the machine ran
    std::vector<std::string> problems;  // violations, bug checks, leaks, failures: empty = clean
    bool clean() const { return problems.empty(); }

    nlohmann::ordered_json toJson() const;
    std::string toText() const;
};

}  // namespace hbxsim
