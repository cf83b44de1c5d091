// The machine's firmware as the OS sees it: physical memory the firmware
// leaves behind (the option-ROM window, ACPI tables), the firmware variable
// store (persisted in the machine's state directory), the PCI configuration
// spaces behind StorPortGetBusData, and the version answers of the kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nt/guid.h"
#include "os/kernel/Machine.h"

namespace hbxos {

struct FirmwareVariable {
    GUID vendor{};
    std::u16string name;
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
};

class Firmware {
public:
    explicit Firmware(Machine& machine);
    static Firmware& current();

    // ---- physical memory the firmware publishes
    void addMemory(uint64_t physical, std::vector<uint8_t> bytes);
    void clearMemory();
    // Reads a range; false when it is not wholly inside one published range.
    bool readMemory(uint64_t physical, void* out, size_t bytes) const;
    size_t liveMappings() const { return mappings_.size(); }
    uint64_t mapCount() const { return maps_; }
    void* map(uint64_t physical, size_t bytes);
    bool unmap(void* address, size_t bytes);

    // ---- firmware variables
    std::optional<FirmwareVariable> variable(const GUID& vendor, const std::u16string& name) const;
    void setVariable(const GUID& vendor, const std::u16string& name, std::vector<uint8_t> data,
                     uint32_t attributes);
    bool deleteVariable(const GUID& vendor, const std::u16string& name);
    std::vector<FirmwareVariable> variables() const;
    // Called at the start of each ExGetFirmwareEnvironmentVariable (tests re-enter the driver here).
    std::function<void(const std::u16string& name)> onGetVariable;
    // A status every ExSetFirmwareEnvironmentVariable returns instead of storing (0 = none).
    int32_t failSetStatus = 0;
    uint64_t variableWrites() const { return writes_; }

    // ---- PCI configuration spaces: bus, slot -> reader of the function's space
    using ConfigReader = std::function<void(uint32_t offset, void* out, uint32_t bytes)>;
    void attachPciFunction(uint32_t bus, uint32_t slot, ConfigReader reader);
    void detachPciFunction(uint32_t bus, uint32_t slot);
    const ConfigReader* pciFunction(uint32_t bus, uint32_t slot) const;
    bool pciBusExists(uint32_t bus) const;

    // ---- what the kernel says about its version (NTDDI value)
    uint32_t ntddiVersion = 0x0A00000C;
    uint32_t buildNumber = 22621;  // RtlGetVersion's build of the running system

private:
    void load();
    void save() const;

    struct Range {
        uint64_t base;
        std::vector<uint8_t> bytes;
    };
    std::vector<Range> memory_;
    std::map<void*, size_t> mappings_;
    uint64_t maps_ = 0;
    std::vector<FirmwareVariable> variables_;
    std::string file_;
    uint64_t writes_ = 0;
    std::map<std::pair<uint32_t, uint32_t>, ConfigReader> pci_;
};

}  // namespace hbxos
