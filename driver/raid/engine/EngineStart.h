// Engine entry points the layers below post when a device arrives or leaves
// (RaidQob::diskRemoved is defined beside them).
#pragma once

#include "nt/types.h"
#include "raid/engine/InitParms.h"

struct DeviceIdentity;
class Disk;
class RaidQob;

// Worker event: the device whose identity record argument2 points at has
// arrived (the poster keeps the record alive while the device is present).
// The drive takes the Disk of its serial, or a free slot of the disk table.
void engineDiskAdded(void* engine, ULONG_PTR identity);

// The arrival itself, on the worker: the Disk the drive took (a full disk
// table: none), with its flags set from the identity and its configuration
// disk bound.
Disk* engineDiskArrived(RaidQob* engine, const DeviceIdentity& identity);

// completeInit's DRAM side: the IoCoalescer pool (and its room in the cached
// area given up when the registry turned the DRAM cache off).
void engineStartDramCache(RaidQob* engine);
// Bytes of the cached area the DRAM side takes in an instance that may have it.
ULONG engineDramCacheCachedBytes(const InitParms& parms);
