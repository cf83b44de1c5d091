// The dump port's questions for the hand-off block. The normal instance
// answers them before a crash or hibernation can happen; what it answers is
// what the dump instance will be given, so every byte written must lie in the
// caller's buffer.
#include <string.h>

#include "nt/dump.h"
#include "raidport/Raidport.h"
#include "raidport/Trace.h"

namespace raidport {
namespace {

UCHAR answer(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = static_cast<UCHAR>(status | (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID));
    return status;
}

const DumpContextBlock* blockOf(const Raidport* port) {
    return port->context != nullptr ? &port->context->dumpBlock : nullptr;
}

}  // namespace

UCHAR fillDumpInfo(SCSI_REQUEST_BLOCK* srb, const DumpContextBlock* block) {
    if (srb->DataBuffer == nullptr) return answer(srb, SRB_STATUS_INVALID_REQUEST);
    if (block == nullptr) return answer(srb, SRB_STATUS_ERROR);
    // The version word is read and the block written only inside the buffer.
    if (srb->DataTransferLength < kDumpInfoBytes) return answer(srb, SRB_STATUS_INVALID_REQUEST);
    auto* bytes = static_cast<UCHAR*>(srb->DataBuffer);
    USHORT version = 0;
    memcpy(&version, bytes + 12, sizeof(version));
    if (version != 1) return answer(srb, SRB_STATUS_INVALID_REQUEST);
    memset(bytes, 0, srb->DataTransferLength);
    const ULONG sizes[2] = {kDumpInfoBytes, kDumpInfoBytes};
    memcpy(bytes, sizes, sizeof(sizes));
    const ULONG signature = kDumpInfoSignature;
    memcpy(bytes + 8, &signature, sizeof(signature));
    const void* address = block;
    memcpy(bytes + 16, &address, sizeof(address));
    return answer(srb, SRB_STATUS_SUCCESS);
}

UCHAR fillDumpPointers(SCSI_REQUEST_BLOCK* srb, const DumpContextBlock* block) {
    // The answer claims a structure of its full Size: a shorter buffer cannot hold what the
    // dump port will read back.
    if (srb->DataBuffer == nullptr || srb->DataTransferLength < kDumpPointersBytes) {
        return answer(srb, SRB_STATUS_INVALID_REQUEST);
    }
    if (block == nullptr) return answer(srb, SRB_STATUS_ERROR);
    auto* pointers = static_cast<MINIPORT_DUMP_POINTERS*>(srb->DataBuffer);
    pointers->Version = DUMP_MINIPORT_VERSION_1;
    pointers->Size = static_cast<USHORT>(kDumpPointersBytes);
    pointers->MiniportPrivateDumpData = const_cast<DumpContextBlock*>(block);
    return answer(srb, SRB_STATUS_SUCCESS);
}

BOOLEAN DumpPointersRequest::buildIo() {
    srb->SrbStatus = 0;
    return 1;
}

BOOLEAN DumpPointersRequest::startIo() {
    if (srb->Function == SRB_FUNCTION_DUMP_POINTERS) {
        const UCHAR status = fillDumpPointers(srb, blockOf(owner));
        RP_TRACE(TRACE_LEVEL_INFORMATION, "DumpPointersRequest::startIo status 0x%x", status);
    } else {
        answer(srb, SRB_STATUS_SUCCESS);
    }
    return 0;
}

BOOLEAN DumpInfoRequest::buildIo() {
    srb->SrbStatus = 0;
    return 1;
}

BOOLEAN DumpInfoRequest::startIo() {
    if (srb->Function == SRB_FUNCTION_GET_DUMP_INFO) {
        const UCHAR status = fillDumpInfo(srb, blockOf(owner));
        RP_TRACE(TRACE_LEVEL_INFORMATION, "DumpInfoRequest::startIo status 0x%x", status);
    } else {
        answer(srb, SRB_STATUS_SUCCESS);
    }
    return 0;
}

}  // namespace raidport
