// A firmware RAID driver reduced to one canned "JOX" instance: two free disks,
// no volume, and only the slots a status display needs (the others are null,
// as a driver may leave them). The same source is a boot-service driver image
// for real firmware and a function the stand-in's tests call, so that both
// firmwares run the tool against the very same driver.
#pragma once

#include <efi/Efi.h>

extern "C" EFI_STATUS EFIAPI cannedRaidInstall(EFI_BOOT_SERVICES* bootServices);
