// The dump start-I/O's cache filter: in the crash-dump instance, requests to
// the volume the non-volatile cache accelerates go through NvCrashDmp first,
// which does its own cache-drive and volume I/O synchronously by polling the
// layer below.
#pragma once

#include "nt/types.h"
#include "raidport/Raidport.h"

namespace raidport {

enum class DumpFilterResult { PassDown, Handled };

// For a request of a RAID target: PassDown sends it on as it stands;
// Handled means the SRB is answered (status set) and is to be completed.
// `finalizeAfter` is set for a SYNCHRONIZE CACHE of the cached volume: once
// it is passed down, dumpCacheFinalize writes the run's records.
DumpFilterResult dumpCacheFilter(Raidport* port, RaidportTarget* target, SCSI_REQUEST_BLOCK* srb, bool* finalizeAfter);
void dumpCacheFinalize(Raidport* port);

}  // namespace raidport
