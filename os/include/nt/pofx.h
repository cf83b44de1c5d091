// The runtime power (PoFx) description a miniport registers for its adapter or
// a unit, declared in our own form. Version 1 has a 16-byte header; version 3
// adds the idle time-out (24-byte header) and version 2 components.
#pragma once

#include "nt/guid.h"
#include "nt/types.h"

constexpr ULONG STOR_POFX_DEVICE_VERSION_V1 = 1;
constexpr ULONG STOR_POFX_DEVICE_VERSION_V3 = 3;
constexpr ULONG STOR_POFX_DEVICE_FLAG_NO_D0 = 0x01;
constexpr ULONG STOR_POFX_DEVICE_FLAG_NO_D3 = 0x02;
constexpr ULONG STOR_POFX_DEVICE_FLAG_ENABLE_D3_COLD = 0x04;

struct STOR_POFX_DEVICE {
    ULONG Version;
    ULONG Size;
    ULONG ComponentCount;
    ULONG Flags;
    // Version 1: the components follow at offset 16. Version 3: the idle time-out (ms) at 16,
    // the components at 24.
};
static_assert(sizeof(STOR_POFX_DEVICE) == 16);

struct STOR_POFX_COMPONENT_V2 {
    ULONG Version;  // 1 (32 bytes, no trailing word) or 2 (40 bytes)
    ULONG Size;
    ULONG FStateCount;
    ULONG DeepestWakeableFState;
    GUID Id;
    ULONG64 DeepestAdapterPowerRequiredFState;  // version 2 only
};
static_assert(sizeof(STOR_POFX_COMPONENT_V2) == 40);

struct STOR_POFX_COMPONENT_IDLE_STATE {
    ULONG Version;
    ULONG Size;
    ULONG64 TransitionLatency;
    ULONG64 ResidencyRequirement;
    ULONG NominalPower;
    ULONG Reserved;
};
static_assert(sizeof(STOR_POFX_COMPONENT_IDLE_STATE) == 32);
