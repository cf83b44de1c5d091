// The stand-in firmware on a simulated machine: the JOX controller's PCI
// function at 0:14.0 with its configuration window in the firmware's memory
// map, the bus numbers a platform's PCI enumeration gives the bridges behind
// it before any driver runs, and block devices over the machine's drives.
#pragma once

#include <memory>
#include <vector>

#include "hw/firmware/PreOsDevice.h"
#include "hw/jox/JoxController.h"
#include "os/uefi/UefiDevices.h"
#include "os/uefi/UefiPlatform.h"

namespace efisim {

// A function model's configuration space as the root complex reaches it.
class ModelConfig final : public PciConfigBackend {
public:
    explicit ModelConfig(hbxhw::pci::PciFunction& function) : function_(function) {}
    uint32_t configRead(uint32_t offset, unsigned bytes) override;
    void configWrite(uint32_t offset, unsigned bytes, uint32_t value) override;

private:
    hbxhw::pci::PciFunction& function_;
};

class MachinePci {
public:
    MachinePci(UefiFirmware& firmware, hbxhw::jox::JoxController& jox);
    ~MachinePci();
    MachinePci(const MachinePci&) = delete;
    MachinePci& operator=(const MachinePci&) = delete;

    PciFunction& controller() { return *controller_; }
    // Numbers the buses below the controller's first domain depth first, as
    // the platform's enumeration does, through the configuration window;
    // returns the highest bus given.
    unsigned assignBuses();

private:
    uint32_t windowRead(unsigned bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes);
    void windowWrite(unsigned bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes,
                     uint32_t value);
    unsigned numberBelow(unsigned bus, unsigned next, unsigned depth);

    UefiFirmware& firmware_;
    hbxhw::jox::JoxController& jox_;
    ModelConfig config_;
    std::unique_ptr<PciFunction> controller_;
    size_t windowKey_ = 0;
};

// A drive or volume the pre-OS firmware reads and writes in 512-byte sectors.
class SectorMedium final : public BlockMedium {
public:
    explicit SectorMedium(hbxhw::firmware::preos::SectorDevice& device) : device_(device) {}
    uint32_t blockSize() const override { return hbxhw::firmware::preos::kSectorBytes; }
    uint64_t blocks() const override { return device_.sectors(); }
    bool read(uint64_t lba, uint64_t count, uint8_t* out) override;
    bool write(uint64_t lba, uint64_t count, const uint8_t* in) override;
    bool flush() override { return device_.flush(); }

private:
    hbxhw::firmware::preos::SectorDevice& device_;
};

}  // namespace efisim
