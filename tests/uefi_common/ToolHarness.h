// Runs a tool body through the shared shell entry on the stand-in firmware,
// as the shell would start a tool image.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/Options.h"
#include "common/ShellEntry.h"
#include "os/uefi/UefiFirmware.h"

namespace uefitest {

class ToolHarness {
public:
    explicit ToolHarness(efisim::UefiFirmware& firmware) : firmware_(firmware) {}

    void setOptions(std::vector<uefi::OptionEntry> options) { options_ = std::move(options); }
    const std::vector<uefi::OptionEntry>& options() const { return options_; }

    // Runs `body` as the tool's main routine with the tool name "Tool.efi"
    // before `args`.
    EFI_STATUS run(std::function<int(int, char**)> body, const std::vector<std::string>& args = {},
                   efisim::ShellKind shell = efisim::ShellKind::Parameters);

private:
    static EFI_STATUS EFIAPI entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable);
    static int main(int argc, char** argv);

    efisim::UefiFirmware& firmware_;
    std::vector<uefi::OptionEntry> options_;
    std::function<int(int, char**)> body_;
    uefi::ToolDescription tool_{};
};

}  // namespace uefitest
