// The volume port's part of the crash-dump hand-off: the crash-dump instance
// starts from empty platform contexts, and the unit addresses of the volumes
// that hold the hibernation file and the crash-dump file are kept in the block.
#pragma once

#include "nt/storport.h"
#include "platform/PlatformContext.h"

namespace volport {

// Unit usages StorPort reports for special files.
constexpr ULONG kUsagePaging = 1;
constexpr ULONG kUsageHibernation = 2;
constexpr ULONG kUsageDumpFile = 3;

// The find-adapter rule: a crash-dump instance with dump data forgets every context before any
// layer joins. Returns whether it did.
bool prepareDumpInstanceContexts(const PORT_CONFIGURATION_INFORMATION* portConfig);

// A unit-usage notification of a volume: records (inUse) or clears its address for the
// hibernation file or the dump file. Nothing in the crash-dump instance.
void recordDumpVolumeAddress(PlatformContext* context, ULONG usage, UCHAR path, UCHAR target, UCHAR lun, bool inUse);

}  // namespace volport
