/*
 * Runs a test's callable as a tool image: run stores it, the firmware calls entry, and the shared
 * shell entry calls main, which forwards to the callable.
 */
#include "ToolHarness.h"

namespace uefitest {

namespace {
ToolHarness* g_running = nullptr;
}  // namespace

EFI_STATUS ToolHarness::run(std::function<int(int, char**)> body, const std::vector<std::string>& args,
                            efisim::ShellKind shell)
{
    body_ = std::move(body);
    tool_ = uefi::ToolDescription{main, options_.data(), static_cast<UINT32>(options_.size()), "Test Tool Banner",
                                  "Tool.efi"};
    std::vector<std::string> argv{"Tool.efi"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The two static callbacks have no context argument and find the harness here, so it must be
    // set before the image starts.
    g_running = this;
    const EFI_STATUS status = firmware_.runImage(entry, argv, shell);
    g_running = nullptr;
    return status;
}

EFI_STATUS EFIAPI ToolHarness::entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable)
{
    return uefi::shellEntry(image, systemTable, g_running->tool_);
}

int ToolHarness::main(int argc, char** argv)
{
    return g_running->body_(argc, argv);
}

}  // namespace uefitest
