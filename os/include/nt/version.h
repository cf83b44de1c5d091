// The running system's version, as the kernel answers a driver, declared in our own form.
#pragma once

#include "nt/types.h"

// NTDDI_* values: 0x0A000000 is 10.0; the low word counts later releases of it.
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);
BOOLEAN RtlIsServicePackVersionInstalled(ULONG version);
