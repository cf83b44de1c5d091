// A platform as the diagnostic run expects to find it: the stand-in firmware
// with the controller's PCI function, its pass-through protocols, a firmware
// RAID driver with its driver-model protocols, the version record in ACPI and
// in a variable, the feature variables and the platform information
// instances. Tests break one piece at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/uefi/UefiFirmware.h"
#include "os/uefi/UefiPlatform.h"
#include "uefi_common/TestRaidDriver.h"

namespace infotest {

// A version record with the given header revision and fields; its checksum
// made right.
std::vector<uint8_t> versionRecord(uint8_t major, uint8_t minor, uint16_t levels = 0x0037,
                                   uint16_t strips = 0x00FE, uint32_t attributes = 0x2F000037,
                                   uint16_t capabilities = 0x007F, uint32_t features = 0x00033E7F);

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
    EFI_HANDLE driverHandle = nullptr;
    uefi::RaidConfigProtocol* instance = nullptr;
    int ataPassThru = 0;
    int nvmePassThru = 0;
    std::vector<uint8_t> record;
};

}  // namespace infotest
