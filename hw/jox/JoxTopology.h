// Building the PCI Express hierarchy behind a JOX controller: root ports,
// switches and the functions behind them (NVMe drives, a SATA AHCI controller,
// functions in RAID mode, non-storage functions), and the default machine's
// topology. Device models (hw/nvme, hw/ahci) either attach a BarHandler to a
// function built here or place a function of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hw/jox/JoxController.h"

namespace hbxhw::jox {

enum class FunctionKind { Nvme, Ahci, RaidClass, NonStorage };

const char* functionKindName(FunctionKind kind);

struct EndpointOptions {
    uint16_t vendorId = 0;  // 0: a plausible default for the kind
    uint16_t deviceId = 0;
    uint64_t serialNumber = 0;
    unsigned maxLinkSpeed = 4;
    unsigned maxLinkWidth = 4;
    unsigned msixVectors = 0;  // 0: the kind's default (NVMe 64, non-storage 8, AHCI none)
    bool bar64 = true;         // NVMe / RAID-class BAR0 width
};

// Configuration-space specs of the parts of a hierarchy.
hbxhw::pci::FunctionSpec endpointSpec(FunctionKind kind, const EndpointOptions& options = {});
hbxhw::pci::FunctionSpec rootPortSpec(uint16_t deviceId = 0x7A38, unsigned maxLinkSpeed = 4, unsigned width = 4);
hbxhw::pci::FunctionSpec switchPortSpec(bool upstream, unsigned maxLinkSpeed = 4, unsigned width = 4);

class JoxTopologyBuilder {
public:
    explicit JoxTopologyBuilder(JoxController& jox, unsigned domain = 0);

    hbxhw::pci::PciBusNode& rootBus();
    // A root port on the domain's root bus.
    hbxhw::pci::PciFunction& rootPort(unsigned device, unsigned function, unsigned maxLinkSpeed = 4);
    // A switch below a port: its upstream port at device 0 of the port's bus and `ports`
    // downstream ports at devices 0.. of the switch's internal bus. Returns the upstream port.
    hbxhw::pci::PciFunction& switchBelow(hbxhw::pci::PciFunction& port, unsigned ports);
    hbxhw::pci::PciFunction& downstreamPort(hbxhw::pci::PciFunction& switchUpstream, unsigned index);
    // An endpoint at device/function of a bus, or the one endpoint below a port.
    hbxhw::pci::PciFunction& endpoint(hbxhw::pci::PciBusNode& bus, unsigned device, unsigned function,
                                      FunctionKind kind, const EndpointOptions& options = {});
    hbxhw::pci::PciFunction& endpointBelow(hbxhw::pci::PciFunction& port, FunctionKind kind,
                                           const EndpointOptions& options = {});
    // A function a device model built (its own subclass of PciFunction).
    hbxhw::pci::PciFunction& place(hbxhw::pci::PciBusNode& bus, unsigned device, unsigned function,
                                   std::shared_ptr<hbxhw::pci::PciFunction> fn);

private:
    JoxController& jox_;
    unsigned domain_;
    uint64_t nextSerial_ = 0x5EED0001;
};

// Where a storage function of the default topology sits, for the machine description.
struct DefaultFunction {
    FunctionKind kind;
    std::string position;  // "0:23.0", "0:1.0/0:0.0", ...
    hbxhw::pci::PciFunction* function;
};

// One function of the hierarchy as software sees it now (bus numbers as the bus driver
// programmed them), for reports such as hbxsim's PCI tree.
struct TopologyEntry {
    unsigned domain;
    unsigned depth;  // 0 on the root bus
    unsigned bus, device, function;
    uint16_t vendorId, deviceId;
    uint8_t baseClass, subclass, progIf;
    bool bridge;
    unsigned secondaryBus, subordinateBus;  // bridges
    uint64_t bar[6];                        // assigned addresses (register index)
    unsigned linkSpeed, linkWidth;          // current, from Link Status; 0 without PCI Express
    bool present;
};
std::vector<TopologyEntry> describeTopology(JoxController& jox);

// The default machine: a SATA AHCI controller at 0:23.0 on the root bus, NVMe drives behind
// root ports 0:1.0 and 0:1.2, two NVMe drives behind a two-port switch below root port
// 0:6.0, and a network controller (not storage) behind root port 0:28.0.
std::vector<DefaultFunction> buildDefaultTopology(JoxController& jox);

}  // namespace hbxhw::jox
