// TEMPORARY: placeholders while the management request kinds are written in
// parallel; each owner deletes the definitions it implements. Removed before
// the session ends.
#include "raidport/IoctlRequest.h"

namespace raidport {

// ==== D2: SMART, hybrid disk, MPDSM, statistics, topology, "TavixAoa", CSMI
IoctlRequest* Raidport::buildCsmiRequest(SCSI_REQUEST_BLOCK*, void*, RaidportTarget*, ULONG) { return nullptr; }
IoctlRequest* newSmartRequest(Raidport*, SCSI_REQUEST_BLOCK*, void*, RaidportTarget*, ULONG) { return nullptr; }
IoctlRequest* newMpdsmRequest(Raidport*, SCSI_REQUEST_BLOCK*, void*, RaidportTarget*, ULONG) { return nullptr; }
IoctlRequest* newHybridDiskRequest(Raidport*, SCSI_REQUEST_BLOCK*, void*, RaidportTarget*, ULONG) { return nullptr; }
IoctlRequest* newStatisticsRequest(Raidport*, SCSI_REQUEST_BLOCK*, void*, RaidportTarget*, ULONG) { return nullptr; }
IoctlRequest* newTopologyRequest(Raidport*, SCSI_REQUEST_BLOCK*, void*, RaidportTarget*, ULONG) { return nullptr; }
IoctlRequest* newAoaRequest(Raidport*, SCSI_REQUEST_BLOCK*, void*, RaidportTarget*, ULONG) { return nullptr; }

}  // namespace raidport
