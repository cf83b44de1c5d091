// The parameter of a power-setting notification a miniport receives through
// adapter control (ScsiPowerSettingNotification), declared in our own form.
#pragma once

#include "nt/guid.h"

struct STOR_POWER_SETTING_INFO {
    GUID PowerSettingGuid;
    PVOID Value;
    ULONG ValueLength;
};

// The parameter of ScsiAdapterSystemPowerHints: the system's power level
// (RAID_SYSTEM_POWER) and the resume latency it can bear.
struct STOR_SYSTEM_POWER_HINTS {
    UCHAR Version;
    ULONG Size;
    ULONG SystemPower;  // 1 lowest (connected standby), 2 low, 3 medium, 4 high
    ULONG ResumeLatencyMSec;
};
