// Engine entry points the RAID port layer posts when a device arrives.
#pragma once

#include "nt/types.h"

struct DeviceIdentity;

// Worker event: the device whose identity record argument2 points at has
// arrived (the poster keeps the record alive while the device is present).
// The drive takes the Disk of its serial, or a free slot of the disk table.
void engineDiskAdded(void* engine, ULONG_PTR identity);
