// Engine entry points the layers below post when a device arrives or leaves
// (RaidQob::diskRemoved is defined beside them).
#pragma once

#include "nt/types.h"

struct DeviceIdentity;

// Worker event: the device whose identity record argument2 points at has
// arrived (the poster keeps the record alive while the device is present).
// The drive takes the Disk of its serial, or a free slot of the disk table.
void engineDiskAdded(void* engine, ULONG_PTR identity);
