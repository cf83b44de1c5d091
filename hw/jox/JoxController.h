// The JOX remapping controller: one PCI function of the platform behind which
// a private PCI Express hierarchy (one or two domains) is hidden from the
// operating system. Its BAR0 is a configuration window (one megabyte of
// configuration space per bus), BAR1 decodes the memory BARs of the functions
// behind it, BAR2 is a small register block that is only mapped. A function
// behind it signals an interrupt by writing to 0xFEE00000 | n << 12, which the
// controller turns into its own message n; any other message address is a
// programming fault of the host and stops the machine.
//
// Configuration registers of its own space:
//   0x40 bit 0      bus-number restriction supported
//   0x44 bits 9:8   restriction selector (0: buses 1..127, 1: 129..255, 2: 225..255,
//                   3: two domains with the ranges below)
//   0xC8 / 0xC9     first / last bus of the first domain (selector 3)
//   0xCC / 0xCD     first / last bus of the second domain (selector 3)
//   0xD0            bytes of BAR1 given to the first domain (selector 3)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hw/pci/PciFabric.h"
#include "os/hal/MmioSpace.h"

namespace hbxhw::jox {

constexpr uint16_t kMakerVendorId = 0x1E5A;  // the controller maker's PCI vendor ID (a setting)
constexpr uint16_t kJoxDeviceId = 0x4A0B;

struct JoxConfig {
    uint16_t deviceId = kJoxDeviceId;
    unsigned msixVectors = 32;  // 0 = no MSI-X capability
    bool restrictionSupported = true;
    unsigned selector = 0;      // bits 9:8 of 0x44
    uint8_t firstBus1 = 0x01, lastBus1 = 0x3F;  // 0xC8 / 0xC9
    uint8_t firstBus2 = 0x81, lastBus2 = 0xBF;              // 0xCC / 0xCD
    uint32_t domain1MemoryBytes = 32u << 20;                // 0xD0
    // BAR placement (the platform firmware's choice).
    uint64_t bar0Address = 0xD0000000;
    uint64_t bar0Size = 256ull << 20;
    uint64_t bar1Address = 0xC0000000;
    uint64_t bar1Size = 64ull << 20;
    uint64_t bar2Address = 0xCF000000;
    uint64_t bar2Size = 16 << 10;
    // Where StorPortGetBusData finds the controller.
    uint32_t systemBus = 0;
    uint32_t slot = 14;  // device 14, function 0
};

class JoxController : public hbxhw::pci::BarHandler {
public:
    explicit JoxController(JoxConfig config = {});
    ~JoxController() override;
    JoxController(const JoxController&) = delete;
    JoxController& operator=(const JoxController&) = delete;

    const JoxConfig& config() const { return config_; }
    hbxhw::pci::PciFunction& function() { return *function_; }
    // Domain 0 (root bus 0) and, with selector 3, domain 1 (root bus 128).
    hbxhw::pci::PciFabric& domain(unsigned index) { return *domains_[index]; }
    bool hasSecondDomain() const { return config_.restrictionSupported && config_.selector == 3; }

    // Makes the controller's own configuration space answer StorPortGetBusData and claims its
    // BARs in the machine's memory space.
    void attach();
    void detach();

    // The adapter's message sink (StorPort installs it; tests install their own).
    std::function<void(unsigned message)> onMessage;
    uint64_t messages(unsigned n) const { return n < 64 ? messageCounts_[n] : 0; }
    uint64_t faults() const { return faults_; }
    // Memory requests that reached the controller's BARs (the driver's register accesses).
    uint64_t barAccesses() const { return barAccesses_; }
    std::string lastFault() const { return lastFault_; }

    // BAR0: which (domain, bus) a megabyte of the window reaches; false outside.
    bool configTarget(uint64_t offset, unsigned* domain, uint8_t* bus) const;

    // The controller's BARs as its function decodes them (register index 0, 2, 4).
    uint64_t barRead(unsigned bar, uint64_t offset, unsigned bytes) override;
    void barWrite(unsigned bar, uint64_t offset, unsigned bytes, uint64_t value) override;

private:
    void messageWrite(uint64_t address, uint32_t data, hbxhw::pci::PciFunction& source);
    void fault(const std::string& text);
    uint64_t barBase(unsigned bar) const;
    hbxhw::pci::PciFabric* memoryDomain(uint64_t address);

    struct Window : hbxos::MmioHandler {
        JoxController* owner = nullptr;
        uint64_t base = 0;
        uint64_t mmioRead(uint64_t offset, unsigned bytes) override;
        void mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override;
    };
    Window windows_[3];
    JoxConfig config_;
    std::shared_ptr<hbxhw::pci::PciFunction> function_;
    std::unique_ptr<hbxhw::pci::PciFabric> domains_[2];
    uint32_t bar2Registers_[4096] = {};
    uint64_t messageCounts_[64] = {};
    uint64_t faults_ = 0;
    uint64_t barAccesses_ = 0;
    std::string lastFault_;
    bool attached_ = false;
};

}  // namespace hbxhw::jox
