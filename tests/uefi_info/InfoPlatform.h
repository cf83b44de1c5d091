// A platform as the diagnostic run expects to find it: the stand-in firmware
// with the controller's PCI function, its pass-through protocols, a firmware
// RAID driver with its driver-model protocols, the version record in ACPI and
// in a variable, the feature variables and the platform information
// instances. Tests break one piece at a time.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/uefi/UefiDevices.h"
#include "os/uefi/UefiFirmware.h"
#include "os/uefi/UefiPlatform.h"
#include "uefi_common/TestRaidDriver.h"

namespace infotest {

// A version record with the given header revision and fields; its checksum
// made right.
std::vector<uint8_t> versionRecord(uint8_t major, uint8_t minor, uint16_t levels = 0x0037,
                                   uint16_t strips = 0x00FE, uint32_t attributes = 0x2F000037,
                                   uint16_t capabilities = 0x007F, uint32_t features = 0x00033E7F);

// The controller's configuration window as its BAR decodes it: 4 KiB of
// configuration space per function at ((bus * 32 + device) * 8 + function)
// pages from the base; a function nobody placed reads all ones, as an
// unanswered configuration request does.
class ConfigWindow {
public:
    ConfigWindow(efisim::UefiFirmware& firmware, uint64_t base, unsigned sizeShift);
    ~ConfigWindow();
    // The function's space, placed (zeroed) on first use.
    std::array<uint8_t, 4096>& at(unsigned bus, unsigned device, unsigned function);
    uint64_t base() const { return base_; }
    // Takes the window out of the memory map.
    void close();
    uint64_t reads = 0;

private:
    efisim::UefiFirmware& firmware_;
    uint64_t base_;
    size_t key_;
    bool open_ = true;
    std::map<uint64_t, std::array<uint8_t, 4096>> functions_;
};

// An NVMe controller answering the admin commands the diagnostic run sends:
// Identify Controller and Get Features (host memory buffer). Other commands
// complete with Invalid Command Opcode, as a controller refuses them.
class NvmeDrive final : public efisim::NvmeCommandTarget {
public:
    NvmeDrive();
    std::vector<uint32_t> namespaces() override { return namespaceIds; }
    uint64_t eui64(uint32_t id) override { return 0x0025388B00000000ull | id; }
    bool execute(bool admin, uint32_t namespaceId, const EFI_NVM_EXPRESS_COMMAND& command, void* data,
                 uint32_t length, uint64_t timeout100ns, EFI_NVM_EXPRESS_COMPLETION* completion) override;

    std::vector<uint32_t> namespaceIds{1};
    std::array<uint8_t, 4096> identify{};
    // The host memory buffer's state: dword 0 of Get Features and its data.
    uint32_t hmbDword0 = 0x1;
    std::array<uint32_t, 4> hmbAttributes{0x2000, 0x7F001000, 0x1, 0x8};
    // Commands that never complete, counted from the next one (0 = none).
    unsigned failAfter = 0;
    std::vector<uint8_t> opcodes;

    void setHmb(uint32_t preferred, uint32_t minimum);
    void setText(size_t at, size_t width, const std::string& text);
};

// A block device's medium in memory: blocks never written read zero.
class RamMedium final : public efisim::BlockMedium {
public:
    RamMedium(uint32_t blockSize, uint64_t blocks) : blockSize_(blockSize), blocks_(blocks) {}
    uint32_t blockSize() const override { return blockSize_; }
    uint64_t blocks() const override { return blocks_; }
    bool read(uint64_t lba, uint64_t count, uint8_t* out) override;
    bool write(uint64_t lba, uint64_t count, const uint8_t* in) override;
    bool flush() override { return true; }

private:
    uint32_t blockSize_;
    uint64_t blocks_;
    std::map<uint64_t, std::vector<uint8_t>> written_;
};

class Platform {
public:
    Platform();
    ~Platform();

    // Runs HbxJoxInfo.efi with `args`; returns its status.
    EFI_STATUS run(const std::vector<std::string>& args = {});
    std::string transcript() const { return fw.transcript(); }

    void setVariable(const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data);
    void removeVariable(const std::u16string& name, const EFI_GUID& guid);
    // Publishes `record` as the version table's data (and, with `alsoVariable`,
    // as the variable copy).
    void setVersionRecord(const std::vector<uint8_t>& record, bool alsoVariable = true);

    efisim::UefiFirmware fw;
    efisim::AcpiTables acpi{fw};
    efisim::PciFunction bridge{fw, 0, 1, 0, 0x8086, 0x7A38};
    efisim::PciFunction controller{fw, 0, 14, 0, 0x1E5A, 0x4A0B};
    efisim::InstalledPath controllerPath{fw, controller.handle(), efisim::DevicePath::pciRoot().pci(14, 0)};
    // The window the controller's BAR names; empty unless a test places
    // functions in it.
    ConfigWindow window{fw, 0xD0000000, 28};
    NvmeDrive drive;
    std::unique_ptr<efisim::NvmePassThru> nvme;
    RamMedium volumeMedium{512, 1953525168};  // a 1 TB drive
    std::unique_ptr<efisim::BlockDevice> volume;
    uefitest::TestRaidDriver driver{fw};
    std::unique_ptr<efisim::PlatformInfo> pch;
    std::unique_ptr<efisim::PlatformInfo> lpc;
    // Interfaces installed on the driver's handle, by protocol.
    struct DriverModel {
        EFI_DRIVER_BINDING_PROTOCOL binding{};
        EFI_COMPONENT_NAME2_PROTOCOL name2{};
        int name = 0;
        int supportedVersion = 0;
        int devicePath = 0;
        int configAccess = 0;
    };
    std::unique_ptr<DriverModel> model;
    // The exported devices' names as GetControllerName gives them.
    std::map<EFI_HANDLE, std::u16string> deviceNames;
    EFI_HANDLE driverHandle = nullptr;
    uefi::RaidConfigProtocol* instance = nullptr;
    int ataPassThru = 0;
    std::vector<uint8_t> record;
};

}  // namespace infotest
