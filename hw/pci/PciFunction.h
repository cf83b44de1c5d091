// One PCI Express function's configuration space (type 0 header) with the
// power-management, MSI and PCI Express capabilities, BAR sizing and the
// read-only and write-1-to-clear rules of the PCI Express base specification.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace hbxhw::pci {

struct FunctionIdentity {
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint8_t revision = 0;
    uint8_t progIf = 0;
    uint8_t subclass = 0;
    uint8_t baseClass = 0;
    uint16_t subsystemVendorId = 0;
    uint16_t subsystemId = 0;
};

// A memory BAR of size bytes (a power of two, at least 16), 32 or 64 bits wide.
struct BarSpec {
    uint64_t size = 0;
    bool is64 = false;
};

class PciFunction {
public:
    static constexpr uint32_t kConfigBytes = 4096;  // PCI Express extended space
    static constexpr uint8_t kPmCapability = 0x40;
    static constexpr uint8_t kMsiCapability = 0x50;
    static constexpr uint8_t kPcieCapability = 0x70;

    explicit PciFunction(const FunctionIdentity& identity, std::vector<BarSpec> bars = {});

    uint8_t read8(uint32_t offset) const;
    uint16_t read16(uint32_t offset) const;
    uint32_t read32(uint32_t offset) const;
    void read(uint32_t offset, void* out, uint32_t bytes) const;
    void write32(uint32_t offset, uint32_t value);
    void write16(uint32_t offset, uint16_t value);

    // A removed function reads all ones, as the bus returns for a missing device.
    void setPresent(bool present) { present_ = present; }
    bool present() const { return present_; }
    // Function-level reset: the header returns to its power-on values.
    void reset();
    uint64_t barAddress(unsigned index) const;

    // Attaches the function as bus/slot of the machine's bus data (StorPortGetBusData).
    void attach(uint32_t bus, uint32_t slot);

private:
    void powerOn();
    uint32_t writableMask(uint32_t dwordOffset) const;
    FunctionIdentity identity_;
    std::vector<BarSpec> bars_;
    std::array<uint8_t, kConfigBytes> space_{};
    bool present_ = true;
};

}  // namespace hbxhw::pci
