// Management I/O controls (SRB_FUNCTION_IO_CONTROL) at the RAID port layer.
// Each SRB becomes one IoctlRequest in the SRB's request area: it either goes
// to the lower miniport unchanged, is answered here, or is handed to the RAID
// engine. Whatever route it takes, the SRB leaves with the address it came
// with.
//
// The SRB's data buffer (header and payload) comes from outside the driver:
// a kind reads or writes a byte of it only after checking that
// DataTransferLength covers that byte; the header's Length is never trusted
// on its own.
#pragma once

#include "nt/srb.h"
#include "raid/metadata/Attributes.h"
#include "raidport/Raidport.h"

namespace raidport {

constexpr ULONG kIoctlHeaderBytes = 28;  // sizeof(SRB_IO_CONTROL)

class IoctlRequest : public RaidportRequest {
public:
    IoctlRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress,
                 UCHAR raidOnly)
        : RaidportRequest(port, request, target), raidOnly(raidOnly), savedAddress(savedAddress) {}

    // Writes savedAddress back into the SRB and completes it.
    void destroy() override;
    // Refuse a raidOnly request in pass-through mode, else the kind's step.
    BOOLEAN buildIo() final;
    BOOLEAN startIo() final;
    // TRUE: on to start I/O; FALSE: finished, completed at once (unless the
    // SRB was tagged for the lower miniport, which then owns it).
    virtual BOOLEAN onBuildIo() = 0;
    // TRUE: completes later through its own completion; FALSE: complete now.
    virtual BOOLEAN onStartIo() { return 1; }

    SRB_IO_CONTROL* control() const { return static_cast<SRB_IO_CONTROL*>(srb->DataBuffer); }
    UCHAR* bytes() const { return static_cast<UCHAR*>(srb->DataBuffer); }
    // True when DataTransferLength covers `count` bytes from `offset`.
    bool covers(ULONG offset, ULONG count) const {
        return srb->DataBuffer != nullptr && offset <= srb->DataTransferLength &&
               count <= srb->DataTransferLength - offset;
    }

    UCHAR raidOnly;
    ULONG savedAddress;  // PathId | TargetId << 8 | Lun << 16 | 0xFF << 24

protected:
    ~IoctlRequest() = default;
};

// One engine attribute round trip of a management request: the FieldRequest
// the engine's dispatcher serves, and the completion it calls on the worker.
struct EngineFieldRound {
    FieldRequest field;
    FieldCompletion completion;

    void prepare(ULONG objectType, ULONG index, ULONG fieldId, ULONG direction, void* data, ULONG length);
    // Posts {RaidQob::processFieldRequest, engine, &field}; routine(argument,
    // 0) runs on the worker once the status is stored. False when the layer
    // runs no engine or its queue is full (nothing was posted).
    bool post(Raidport* port, void (*routine)(void*, ULONG_PTR), void* argument);
};

// The request kinds of the SMART, hybrid-disk, MPDSM, statistics, topology
// and "TavixAoa" signatures: built in `area` on `target` (never null).
IoctlRequest* newSmartRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                              ULONG savedAddress);
IoctlRequest* newMpdsmRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                              ULONG savedAddress);
IoctlRequest* newHybridDiskRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                   ULONG savedAddress);
IoctlRequest* newStatisticsRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                   ULONG savedAddress);
IoctlRequest* newTopologyRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                 ULONG savedAddress);
// "TavixAoa" with one of its engine control codes (the dispatcher has
// checked the code).
IoctlRequest* newAoaRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                            ULONG savedAddress);

}  // namespace raidport
