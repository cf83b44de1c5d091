// StorPort's registration of power-setting notifications and its query of a
// PCI function's inline-encryption (NVMe ICE) information, declared in our
// own form.
#pragma once

#include "nt/guid.h"
#include "nt/miniport.h"

// Function code of StorPortExtendedFunction.
constexpr ULONG ExtFunctionSetPowerSettingNotificationGuids = 26;

// The adapter receives ScsiPowerSettingNotification (STOR_POWER_SETTING_INFO)
// for every setting of the list whenever its value changes.
inline ULONG StorPortSetPowerSettingNotificationGuids(PVOID hwDeviceExtension, ULONG count, const GUID* guids) {
    return StorPortExtendedFunction(ExtFunctionSetPowerSettingNotificationGuids, hwDeviceExtension, count,
                                    reinterpret_cast<ULONG_PTR>(guids));
}

// The inline-encryption information of the PCI function at (bus, slot), slot =
// device | function << 5, written into the ScsiUnitNvmeIceInformation record
// the caller was given. STOR_STATUS_SUCCESS when the function has it.
ULONG StorPortGetInlineEncryptionInformation(PVOID hwDeviceExtension, ULONG busNumber, ULONG slotNumber,
                                            PVOID buffer);
