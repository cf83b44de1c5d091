/*
 * Describes and assembles the functions behind a controller. The spec functions turn a kind and
 * options into configuration-space descriptions, and JoxTopologyBuilder adds functions made from
 * them to one of the controller's fabrics. Building goes top down, because a port's secondary bus
 * has to exist before anything can be placed below it. The fabrics hold the result, and
 * describeTopology() later walks them and reads back the state at that moment, such as bus numbers
 * and link status.
 */
#include "hw/jox/JoxTopology.h"

#include <functional>
#include <stdexcept>

namespace hbxhw::jox {

using hbxhw::pci::BarSpec;
using hbxhw::pci::FunctionSpec;
using hbxhw::pci::PciBusNode;
using hbxhw::pci::PciFabric;
using hbxhw::pci::PciFunction;

const char* functionKindName(FunctionKind kind) {
    switch (kind) {
        case FunctionKind::Nvme: return "nvme";
        case FunctionKind::Ahci: return "ahci";
        case FunctionKind::RaidClass: return "raid";
        case FunctionKind::NonStorage: return "other";
    }
    return "?";
}

// A zero ID or vector count means the kind's own choice; the link options are copied as given.
FunctionSpec endpointSpec(FunctionKind kind, const EndpointOptions& o) {
    FunctionSpec s;
    s.pcie.maxLinkSpeed = o.maxLinkSpeed;
    s.pcie.maxLinkWidth = o.maxLinkWidth;
    s.pcie.serialNumber = o.serialNumber;
    switch (kind) {
        case FunctionKind::Nvme:
        case FunctionKind::RaidClass:
            // An NVMe controller: registers and doorbells in BAR0, the MSI-X table and PBA
            // in the same BAR above them.
            s.identity = {o.vendorId ? o.vendorId : uint16_t{0x1E0F}, o.deviceId ? o.deviceId : uint16_t{0x0011},
                          0x01, 0x02, 0x08, 0x01, 0x1E0F, 0x0001};
            if (kind == FunctionKind::RaidClass) {
                // The registers stay those of the NVMe kind; only the class code changes, from 01
                // 08 02 to 01 04 00, so software sees a RAID controller.
                s.identity.subclass = 0x04;
                s.identity.progIf = 0x00;
            }
            s.bars = {{16 << 10, o.bar64}};
            s.msi = {true, true, true, 5};
            // The table starts at 0x2000 and the PBA at 0x3000, which leaves room for 256 entries
            // of 16 bytes.
            s.msix = {o.msixVectors ? o.msixVectors : 64, 0, 0x2000, 0, 0x3000};
            s.pcie.ltr = true;
            s.pcie.l1ss = true;
            break;
        case FunctionKind::Ahci:
            // A SATA AHCI controller integrated in the root complex: ABAR in BAR5.
            s.identity = {o.vendorId ? o.vendorId : kMakerVendorId, o.deviceId ? o.deviceId : uint16_t{0x7AE2},
                          0x11, 0x01, 0x06, 0x01, kMakerVendorId, 0x7270};
            // The position in the list is the register number here, so five empty 32-bit entries
            // come before the 8 KiB one.
            s.bars = {{0, false}, {0, false}, {0, false}, {0, false}, {0, false}, {8 << 10, false}};
            s.msi = {true, false, false, 4};
            // Unlike the other kinds there is no default count. The gap from 0x1000 to 0x1800
            // holds 128 entries.
            if (o.msixVectors) s.msix = {o.msixVectors, 5, 0x1000, 5, 0x1800};
            s.pcie.portType = hbxhw::pci::RootComplexIntegrated;
            s.pcie.ltr = false;
            s.pcie.l1ss = false;
            s.pcie.dsn = false;
            break;
        case FunctionKind::NonStorage:
            s.identity = {o.vendorId ? o.vendorId : uint16_t{0x10EC}, o.deviceId ? o.deviceId : uint16_t{0x8125},
                          0x05, 0x00, 0x00, 0x02, 0x10EC, 0x0123};
            s.bars = {{64 << 10, true}, {16 << 10, true}};
            s.msi = {true, true, false, 0};
            // Table and PBA are in the second BAR, whose register index is 2 because the first one
            // is 64 bits wide.
            s.msix = {o.msixVectors ? o.msixVectors : 8, 2, 0, 2, 0x800};
            break;
    }
    return s;
}

FunctionSpec rootPortSpec(uint16_t deviceId, unsigned maxLinkSpeed, unsigned width) {
    FunctionSpec s;
    s.identity = {kMakerVendorId, deviceId, 0x11, 0x00, 0x04, 0x06, 0, 0};
    s.bridge = true;
    s.msi = {true, false, false, 0};
    s.pcie.portType = hbxhw::pci::RootPort;
    s.pcie.maxLinkSpeed = maxLinkSpeed;
    s.pcie.maxLinkWidth = width;
    s.pcie.slotImplemented = true;
    s.pcie.dsn = false;
    s.pcie.flr = false;
    return s;
}

FunctionSpec switchPortSpec(bool upstream, unsigned maxLinkSpeed, unsigned width) {
    FunctionSpec s;
    s.identity = {0x10B5, static_cast<uint16_t>(upstream ? 0x8724 : 0x8725), 0xCA, 0x00, 0x04, 0x06, 0, 0};
    s.bridge = true;
    s.msi = {true, true, false, 0};
    s.pcie.portType = upstream ? hbxhw::pci::SwitchUpstream : hbxhw::pci::SwitchDownstream;
    s.pcie.maxLinkSpeed = maxLinkSpeed;
    s.pcie.maxLinkWidth = width;
    s.pcie.slotImplemented = !upstream;
    s.pcie.flr = false;
    s.pcie.l1ss = upstream;
    return s;
}

JoxTopologyBuilder::JoxTopologyBuilder(JoxController& jox, unsigned domain) : jox_(jox), domain_(domain) {
    // Domain 1 is accepted even when the controller runs without selector 3; what is built there
    // is then neither reachable through the windows nor listed by describeTopology().
    if (domain > 1) throw std::invalid_argument("JoxTopologyBuilder: domain 0 or 1");
}

PciBusNode& JoxTopologyBuilder::rootBus() { return jox_.domain(domain_).root(); }

PciFunction& JoxTopologyBuilder::rootPort(unsigned device, unsigned function, unsigned maxLinkSpeed) {
    // The device ID follows the device number: device 6 gets 0x7A3E, and ports 1.0 and 1.2 share
    // 0x7A39.
    return jox_.domain(domain_).add(rootBus(), device, function, rootPortSpec(0x7A38 + device, maxLinkSpeed, 4));
}

PciFunction& JoxTopologyBuilder::switchBelow(PciFunction& port, unsigned ports) {
    if (!port.secondary()) throw std::invalid_argument("JoxTopologyBuilder: not a bridge");
    PciFunction& up = jox_.domain(domain_).add(*port.secondary(), 0, 0, switchPortSpec(true));
    // The upstream port is a bridge by its spec, so its secondary bus is used without a check.
    // Each downstream port becomes function 0 of its own device, which is where downstreamPort()
    // looks for it.
    for (unsigned i = 0; i < ports; ++i) jox_.domain(domain_).add(*up.secondary(), i, 0, switchPortSpec(false));
    return up;
}

PciFunction& JoxTopologyBuilder::downstreamPort(PciFunction& switchUpstream, unsigned index) {
    PciFunction* f = switchUpstream.secondary() ? switchUpstream.secondary()->find(index, 0) : nullptr;
    if (!f) throw std::invalid_argument("JoxTopologyBuilder: no such downstream port");
    return *f;
}

PciFunction& JoxTopologyBuilder::endpoint(PciBusNode& bus, unsigned device, unsigned function, FunctionKind kind,
                                          const EndpointOptions& options) {
    EndpointOptions o = options;
    // Works on a copy, so the caller's options stay unchanged. The counter belongs to this
    // builder: two builders start from the same number and hand out the same serials.
    if (!o.serialNumber) o.serialNumber = nextSerial_++;
    return jox_.domain(domain_).add(bus, device, function, endpointSpec(kind, o));
}

PciFunction& JoxTopologyBuilder::endpointBelow(PciFunction& port, FunctionKind kind, const EndpointOptions& options) {
    if (!port.secondary()) throw std::invalid_argument("JoxTopologyBuilder: not a bridge");
    return endpoint(*port.secondary(), 0, 0, kind, options);
}

PciFunction& JoxTopologyBuilder::place(PciBusNode& bus, unsigned device, unsigned function,
                                       std::shared_ptr<PciFunction> fn) {
    return jox_.domain(domain_).add(bus, device, function, std::move(fn));
}

std::vector<TopologyEntry> describeTopology(JoxController& jox) {
    std::vector<TopologyEntry> out;
    for (unsigned d = 0; d < (jox.hasSecondDomain() ? 2u : 1u); ++d) {
        PciFabric& fabric = jox.domain(d);
        // A std::function, because the lambda has to call itself by name. A port is listed before
        // the functions below it.
        std::function<void(hbxhw::pci::PciBusNode&, unsigned, unsigned)> walk = [&](hbxhw::pci::PciBusNode& node,
                                                                                  unsigned bus, unsigned depth) {
            for (const auto& fp : node.functions()) {
                PciFunction& f = *fp;
                // Zeroed, so fields that do not apply, such as the link of an absent function,
                // stay 0.
                TopologyEntry e{};
                e.domain = d;
                e.depth = depth;
                e.bus = bus;
                e.device = f.device();
                e.function = f.function();
                e.present = f.present();
                e.vendorId = f.spec().identity.vendorId;
                e.deviceId = f.spec().identity.deviceId;
                e.baseClass = f.spec().identity.baseClass;
                e.subclass = f.spec().identity.subclass;
                e.progIf = f.spec().identity.progIf;
                e.bridge = f.isBridge();
                for (unsigned r = 0; r < 6; ++r) e.bar[r] = f.barAddress(r);
                if (f.spec().pcie.present && f.present()) {
                    // Link Status has the speed in bits 3:0 and the width in bits 9:4: 0x0043 is
                    // speed 3, width 4.
                    uint16_t status = f.read16(PciFunction::kPcieCapability + 0x12);
                    e.linkSpeed = status & 0xF;
                    e.linkWidth = (status >> 4) & 0x3F;
                }
                if (e.bridge) {
                    e.secondaryBus = f.secondaryBus();
                    e.subordinateBus = f.subordinateBus();
                }
                out.push_back(e);
                // The walk follows the nodes and not the bus numbers, so functions behind a bridge
                // are listed even before its numbers are programmed.
                if (e.bridge && f.secondary()) walk(*f.secondary(), e.secondaryBus, depth + 1);
            }
        };
        walk(fabric.root(), fabric.rootBusNumber(), 0);
    }
    return out;
}

std::vector<DefaultFunction> buildDefaultTopology(JoxController& jox) {
    JoxTopologyBuilder b(jox);
    // The entries hold plain pointers to functions in the controller's fabric, so they must not be
    // used once it is gone.
    std::vector<DefaultFunction> out;
    PciFunction& sata = b.endpoint(b.rootBus(), 23, 0, FunctionKind::Ahci);
    out.push_back({FunctionKind::Ahci, "0:23.0", &sata});
    PciFunction& rp1 = b.rootPort(1, 0);
    out.push_back({FunctionKind::Nvme, "0:1.0/0.0", &b.endpointBelow(rp1, FunctionKind::Nvme)});
    PciFunction& rp2 = b.rootPort(1, 2);
    out.push_back({FunctionKind::Nvme, "0:1.2/0.0", &b.endpointBelow(rp2, FunctionKind::Nvme)});
    PciFunction& rp3 = b.rootPort(6, 0, 3);
    PciFunction& up = b.switchBelow(rp3, 2);
    // Each step of the position goes one level down: root port 6.0, upstream port 0.0, downstream
    // port 0.0, drive 0.0. The options keep the default IDs and the automatic serial but set speed
    // 3 and width 4.
    out.push_back({FunctionKind::Nvme, "0:6.0/0.0/0.0/0.0",
                   &b.endpointBelow(b.downstreamPort(up, 0), FunctionKind::Nvme, {0, 0, 0, 3, 4})});
    out.push_back({FunctionKind::Nvme, "0:6.0/0.0/1.0/0.0",
                   &b.endpointBelow(b.downstreamPort(up, 1), FunctionKind::Nvme, {0, 0, 0, 3, 4})});
    PciFunction& rp4 = b.rootPort(28, 0, 3);
    // Not added to the result, which lists storage functions only.
    b.endpointBelow(rp4, FunctionKind::NonStorage, {0, 0, 0, 3, 1});
    return out;
}

}  // namespace hbxhw::jox
