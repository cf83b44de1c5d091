// `hbxsim uefi TOOL ARGS...`: one of the UEFI tools run in the machine's
// firmware before any OS, with the firmware's RAID driver over the drives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hw/firmware/PreOsRaidConfig.h"
#include "os/uefi/UefiPlatform.h"
#include "sim/DiskCommands.h"

namespace hbxsim {

class SimMachine;
class MachineShell;

struct UefiRequest {
    std::string tool;               // "HbxJoxConfig" or "HbxJoxInfo" (".efi" may follow; any case)
    std::vector<std::string> args;  // as typed after the tool's name in the shell
    std::string answers;            // keys typed at the tool's questions, in order ("yn")
};

// The drives' RAID configuration as the firmware's RAID driver reads and
// changes it: the engine's metadata builder and parser on the drives' media
// (RaidFactory), erasing a drive's metadata as the engine's disk store does.
std::unique_ptr<hbxhw::firmware::PreOsRaidDrives> engineRaidDrives(SimMachine& sim);

// What the board's firmware shows a shell tool on this machine beyond the RAID
// driver's protocol (installed first): ACPI tables with the RAID driver's
// version table, the platform's and the driver's variables, the controller's
// PCI function with its window and the bridges behind it numbered, the
// driver's driver-model interfaces, ATA and NVMe pass-through on the
// controller, and the block devices the driver exports (the volumes it can
// serve, the drives no volume takes). All taken out again when it goes.
class PreOsShell {
public:
    PreOsShell(SimMachine& sim, efisim::UefiFirmware& firmware, hbxhw::firmware::PreOsRaidConfig& raid);
    ~PreOsShell();
    PreOsShell(const PreOsShell&) = delete;
    PreOsShell& operator=(const PreOsShell&) = delete;
    // The tables as published (table 1 is the version table).
    efisim::AcpiTables& acpi();

private:
    std::unique_ptr<MachineShell> shell_;
};

// Prints the tool's console (control characters escaped) and ends with 0 when
// the tool reported success, 1 when it did not, 2 for an unknown tool.
int runUefi(const RunContext& context, const UefiRequest& request);

}  // namespace hbxsim
