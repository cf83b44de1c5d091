// TEMPORARY: placeholders while the management request kinds are written in
// parallel; each owner deletes the definitions it implements. Removed before
// the session ends.
#include "raidport/IoctlRequest.h"

namespace raidport {

// ==== D1: dispatch and "TavixRdp"
IoctlRequest* Raidport::buildIoctlRequest(SCSI_REQUEST_BLOCK*, void*) { return nullptr; }
IoctlRequest* Raidport::buildManagementRequest(SCSI_REQUEST_BLOCK*, void*, RaidportTarget*, ULONG) { return nullptr; }
IoctlRequest* Raidport::buildRdpRequest(SCSI_REQUEST_BLOCK*, void*, RaidportTarget*, ULONG) { return nullptr; }
void IoctlRequest::destroy() { RaidportRequest::destroy(); }
BOOLEAN IoctlRequest::buildIo() { return onBuildIo(); }
BOOLEAN IoctlRequest::startIo() { return onStartIo(); }
void EngineFieldRound::prepare(ULONG, ULONG, ULONG, ULONG, void*, ULONG) {}
bool EngineFieldRound::post(Raidport*, void (*)(void*, ULONG_PTR), void*) { return false; }

}  // namespace raidport
