// A firmware image of nothing but the tools' library: linking it proves the
// library needs nothing the firmware does not give (no C library, no host).
#include <efi/Efi.h>

#include "common/RaidConfigClient.h"
#include "common/ShellEntry.h"

namespace {

int probeMain(int, char**)
{
    uefi::RaidConfigClient client;
    client.open(uefi::toolContext().imageHandle);
    client.close();
    return 0;
}

const uefi::ToolDescription kProbe{probeMain, nullptr, 0, "probe", "UefiLinkProbe.efi"};

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable)
{
    return uefi::shellEntry(image, systemTable, kProbe);
}
