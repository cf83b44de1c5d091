// The registration template the layer below the volume port fills at driver
// entry, with the values of its own that the volume port reads.
#pragma once

#include "nt/miniport.h"

struct StagedLowerLayer {
    HW_INITIALIZATION_DATA tmpl;  // 208 bytes; its size field says how much is valid
    ULONG osBuildNumber;          // of the running system, as the lower layer read it
};

StagedLowerLayer* stagedLowerLayer();

// The lower layer's part of driver entry: fills the staged template.
using LowerDriverEntry = NTSTATUS (*)(void* driverObject, UNICODE_STRING* registryPath, StagedLowerLayer* staged);
