// The system's effective power mode and the kernel's look-up of a routine by
// name, declared in our own form. The power-mode routines exist only on newer
// systems: a driver finds them at run time rather than importing them.
#pragma once

#include "nt/types.h"

// The kernel routine of that name, or null when this system has none.
PVOID MmGetSystemRoutineAddress(UNICODE_STRING* systemRoutineName);

enum PO_EFFECTIVE_POWER_MODE : ULONG {
    PoEffectivePowerModeBatterySaver = 0,
    PoEffectivePowerModeBetterBattery = 1,
    PoEffectivePowerModeBalanced = 2,
    PoEffectivePowerModeHighPerformance = 3,
    PoEffectivePowerModeMaxPerformance = 4,
    PoEffectivePowerModeGameMode = 5,
    PoEffectivePowerModeMixedReality = 6,
};

constexpr ULONG PO_EFFECTIVE_POWER_MODE_V2 = 2;

// Called at PASSIVE_LEVEL with the new mode; once right after registration with the current one.
using PO_EFFECTIVE_POWER_MODE_CALLBACK = void(PO_EFFECTIVE_POWER_MODE mode, PVOID context);

// PoRegisterForEffectivePowerModeNotifications and PoUnregisterFromEffectivePowerModeNotifications,
// as MmGetSystemRoutineAddress hands them out.
using PO_REGISTER_FOR_EFFECTIVE_POWER_MODE_NOTIFICATIONS = NTSTATUS (*)(PO_EFFECTIVE_POWER_MODE_CALLBACK* callback,
                                                                        PVOID context, ULONG version,
                                                                        PVOID* registrationHandle);
using PO_UNREGISTER_FROM_EFFECTIVE_POWER_MODE_NOTIFICATIONS = NTSTATUS (*)(PVOID registrationHandle);
