// The parameter of a power-setting notification a miniport receives through
// adapter control (ScsiPowerSettingNotification), declared in our own form.
#pragma once

#include "nt/guid.h"

struct STOR_POWER_SETTING_INFO {
    GUID PowerSettingGuid;
    PVOID Value;
    ULONG ValueLength;
};
