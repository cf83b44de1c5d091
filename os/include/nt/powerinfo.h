// The power manager's platform query (ZwPowerInformation) in the one form the
// driver asks: whether the platform has connected standby (AoAc).
#pragma once

#include "nt/types.h"

enum POWER_INFORMATION_LEVEL : ULONG {
    PlatformInformation = 75,
};

struct POWER_PLATFORM_INFORMATION {
    BOOLEAN AoAc;
};

NTSTATUS ZwPowerInformation(POWER_INFORMATION_LEVEL level, PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer,
                            ULONG outputLength);
