// The firmware image's entry point; the host build starts configEntry itself.
#include "config/ConfigTool.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable)
{
    return uefi::configEntry(image, systemTable);
}
