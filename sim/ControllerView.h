// The remapping controller of a simulated machine and what the bus driver
// makes of it: the controller's function with the PCI Express hierarchy the
// description asks for behind it (a SATA AHCI function on the root bus, each
// NVMe drive behind a root port or a switch, a network function that is not
// storage), and the view the bus driver's own objects give after its
// discovery: the tree as it numbered it, and each storage function with the
// path (child index) its path map gave it. The path map lives in the machine's
// firmware variable store, so a later run on the same state finds the same
// paths.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hw/ahci/AhciFunction.h"
#include "hw/ahci/SataOpticalBay.h"
#include "hw/jox/JoxController.h"
#include "hw/media/BlockStore.h"
#include "hw/nvme/NvmeController.h"
#include "sim/MachineDescription.h"

namespace hbxsim {

// The medium of a drive (its image); null leaves the drive's model a store in RAM.
using DriveStores = std::function<hbxhw::media::BlockStore*(const DriveDescription&)>;

// What an NVMe drive of a description tells its controller model: identity, namespace 1
// on the drive's medium, write cache.
hbxhw::nvme::NvmeConfig nvmeConfigOf(const DriveDescription& drive, hbxhw::media::BlockStore* medium);
// What a SATA drive of a description tells the HBA's disk model: identity, the medium, write
// cache.
hbxhw::ahci::SataDiskConfig sataConfigOf(const DriveDescription& drive, hbxhw::media::BlockStore* medium);

class ControllerModel {
public:
    // Builds the controller and its hierarchy and attaches it at bus/slot (the machine must
    // exist). Every NVMe drive becomes a controller model on its function, its namespace on
    // the medium `stores` gives, and every SATA drive a disk on its port of the AHCI function,
    // on its medium likewise (the media must outlive this object).
    ControllerModel(const MachineDescription& description, uint32_t bus, uint32_t slot, DriveStores stores = {});
    ~ControllerModel();
    ControllerModel(const ControllerModel&) = delete;
    ControllerModel& operator=(const ControllerModel&) = delete;

    hbxhw::jox::JoxController& jox() { return *jox_; }
    // What sits at a position ("0:1.0/0.0"): the drive names the description put there.
    const std::map<std::string, std::string>& drivesByPosition() const { return drives_; }
    // The NVMe drive's controller model and its PCI function; null for other names.
    hbxhw::nvme::NvmeController* nvme(const std::string& drive) const;
    hbxhw::pci::PciFunction* nvmeFunction(const std::string& drive) const;
    // The AHCI function's HBA; null when the description has no AHCI function.
    hbxhw::ahci::AhciHba* ahci() const { return ahci_ ? &ahci_->hba() : nullptr; }
    hbxhw::ahci::AhciFunction* ahciFunction() const { return ahci_.get(); }

private:
    struct NvmeDrive {
        hbxhw::nvme::NvmeController* controller;
        hbxhw::pci::PciFunction* function;
    };
    std::unique_ptr<hbxhw::jox::JoxController> jox_;
    std::map<std::string, std::string> drives_;
    std::map<std::string, NvmeDrive> nvme_;
    std::shared_ptr<hbxhw::ahci::AhciFunction> ahci_;
    std::vector<std::unique_ptr<hbxhw::ahci::SataOpticalBay>> bays_;  // zero-power bays' platform side
};

struct ControllerFunctionView {
    unsigned domain = 0;
    unsigned depth = 0;  // 0 on the root bus
    unsigned bus = 0, device = 0, function = 0;
    std::string position;  // the chain of device.function from the root bus, "0:1.0/0.0"
    uint16_t vendorId = 0, deviceId = 0;
    uint8_t baseClass = 0, subclass = 0, progIf = 0;
    std::string kind;  // "root port", "switch upstream port", "NVMe", "AHCI", "RAID", "other", ...
    bool bridge = false;
    unsigned secondaryBus = 0, subordinateBus = 0;
    uint64_t bar0 = 0;
    unsigned linkSpeed = 0, linkWidth = 0;  // from Link Status; 0 without PCI Express
    unsigned maxLinkSpeed = 0;              // from Link Capabilities
    // Storage functions the bus driver took as children.
    int path = -1;           // child index (2..15), -1 when none
    std::string childDriver;  // "AHCI", "NVMe"
    uint32_t acpiAddress = 0;
    std::string drives;  // from the description
};

struct ControllerView {
    bool available = false;  // the bus driver found the adapter
    std::string error;
    uint16_t vendorId = 0, deviceId = 0;
    unsigned msixVectors = 0;
    uint64_t bar[3] = {};
    bool secondDomain = false;
    bool pathMapLoaded = false;  // the firmware variable was there before this run
    unsigned pathRecords = 0;
    std::vector<ControllerFunctionView> functions;  // tree order
};

// Runs the bus driver's find-adapter (the driver's code linked into this program) on the
// controller at bus/slot, reads its objects and tears it down again.
ControllerView controllerView(ControllerModel& model, uint32_t bus, uint32_t slot);

nlohmann::ordered_json controllerJson(const ControllerView& view);
std::string controllerText(const ControllerView& view);

}  // namespace hbxsim
