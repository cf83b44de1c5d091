// A PCI Express hierarchy: a root bus with root-complex functions and root
// ports, switches and endpoints below them. Configuration requests are routed
// by the bus numbers software wrote into the bridges (type 0 on the bridge's
// secondary bus, type 1 further down); memory requests go down only through
// bridges whose memory space is enabled and whose memory or prefetchable
// window holds the address, and reach an endpoint only through its BARs.
// Requests nothing claims end as unsupported requests: reads return all ones.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "hw/pci/PciFunction.h"

namespace hbxhw::pci {

class PciFabric {
public:
    explicit PciFabric(uint8_t rootBusNumber = 0);
    ~PciFabric();
    PciFabric(const PciFabric&) = delete;
    PciFabric& operator=(const PciFabric&) = delete;

    uint8_t rootBusNumber() const { return rootBusNumber_; }
    PciBusNode& root() { return *root_; }

    // Places a function at device/function of a bus (the root bus, or a bridge's secondary
    // bus). A bridge spec gets its secondary bus. Returns the placed function.
    PciFunction& add(PciBusNode& bus, unsigned device, unsigned function, std::shared_ptr<PciFunction> fn);
    PciFunction& add(PciBusNode& bus, unsigned device, unsigned function, FunctionSpec spec);

    // ---- configuration requests as software issues them
    PciFunction* route(uint8_t bus, unsigned device, unsigned function) const;
    uint32_t configRead(uint8_t bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes) const;
    void configWrite(uint8_t bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes,
                     uint32_t value);

    // ---- memory requests from the root
    PciFunction* decoder(uint64_t address) const;
    uint64_t mmioRead(uint64_t address, unsigned bytes);  // all ones when unclaimed
    bool mmioWrite(uint64_t address, unsigned bytes, uint64_t value);  // false when unclaimed
    uint64_t unsupportedRequests() const { return unsupported_; }

    // ---- upstream traffic
    // Every message write (MSI/MSI-X) of a function below, as address and data.
    std::function<void(uint64_t address, uint32_t data, PciFunction& source)> onMessage;
    // A function asserted its INTx pin.
    std::function<void(PciFunction& source)> onIntx;
    // DMA translation for bus-master reads and writes; default: the machine's physical memory.
    std::function<void*(uint64_t physical, size_t bytes)> dmaTranslate;

    // Every function of the hierarchy, depth first, with a callback.
    void forEach(const std::function<void(PciFunction&)>& fn) const;

private:
    PciFunction* routeBelow(const PciBusNode& node, uint8_t bus, unsigned device, unsigned function) const;
    PciFunction* decodeBelow(const PciBusNode& node, uint64_t address) const;
    struct DecodeHit {
        bool valid = false;
        uint64_t address = 0;
        PciFunction* function = nullptr;
    };
    mutable std::array<DecodeHit, 64> decodeCache_{};
    mutable uint64_t decodeEpoch_ = ~uint64_t{0};
    uint8_t rootBusNumber_;
    std::unique_ptr<PciBusNode> root_;
    uint64_t unsupported_ = 0;
};

}  // namespace hbxhw::pci
