// Names of StorPort and SRB codes for trace lines. Tracing only: nothing may
// decide anything on these texts.
#pragma once

#include "nt/types.h"

const char* unitControlStatusName(ULONG status);
const char* raidSystemPowerName(ULONG level);
const char* adapterControlTypeName(ULONG type);
const char* unitControlTypeName(ULONG type);
const char* storPowerDeviceName(ULONG state);
const char* storPowerActionName(ULONG action);
const char* storPnpActionName(ULONG action);
const char* storStatusName(ULONG status);
const char* srbFunctionName(ULONG function);
const char* srbStatusName(ULONG status);
