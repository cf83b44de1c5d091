// The firmware image's entry: HbxJoxInfo.efi as the shell loads it.
#include "Info.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable)
{
    return uefi::info::infoEntry(image, systemTable);
}
