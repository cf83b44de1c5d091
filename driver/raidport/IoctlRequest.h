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
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/QobIoReq.h"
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

    // The check every kind makes first: 0 when there is a buffer holding the
    // header, DataTransferLength reaches minimumTransfer and the header's
    // Length reaches minimumLength; else the SRB status that refuses the
    // request (ERROR without a buffer, INVALID_REQUEST when short). The
    // minimums are 64-bit so that a sum built from the buffer cannot wrap.
    UCHAR sizeRefusal(ULONG64 minimumTransfer, ULONG64 minimumLength) const;
    // The same check with the refusal stored in the SRB: false when refused.
    bool admits(ULONG64 minimumTransfer, ULONG64 minimumLength);

    // Little-endian words of the buffer, only where DataTransferLength covers them.
    bool readU32(ULONG offset, ULONG* value) const;
    bool writeU32(ULONG offset, ULONG value);
    bool writeU64(ULONG offset, ULONG64 value);
    void setReturnCode(ULONG code);
    // Puts the address the SRB arrived with back in place.
    void restoreAddress();
    // The lower miniport completed an SRB this request handed it (pass-through
    // tag): the caller's address goes back and the target is let go; the SRB
    // itself is completed by the caller.
    void lowerCompleted();

    UCHAR raidOnly;
    ULONG savedAddress;  // PathId | TargetId << 8 | Lun << 16 | 0xFF << 24

protected:
    ~IoctlRequest() = default;
};

// Goes to the lower miniport unchanged; the target has tagged the SRB, so its
// completion comes back through the tag path, never through this request.
class ChildIoctlRequest final : public IoctlRequest {
public:
    ChildIoctlRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 0) {}
    BOOLEAN onBuildIo() override;
};

// Answers SRB_STATUS_INVALID_REQUEST at build time.
class InvalidIoctlRequest final : public IoctlRequest {
public:
    InvalidIoctlRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 0) {}
    BOOLEAN onBuildIo() override;
    BOOLEAN onStartIo() override { return 0; }
};

// Handed to the RAID engine: the volume's I/O path gives it to the member
// disk its address names, which gets the caller's SRB_IO_CONTROL unchanged.
class EngineIoctlRequest : public IoctlRequest {
public:
    EngineIoctlRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress);
    // Only a RAID volume has an engine to take it.
    BOOLEAN onBuildIo() override;
    BOOLEAN onStartIo() override;

    QobIoReq io;
};
static_assert(sizeof(EngineIoctlRequest) <= kRequestAreaBytes);

// A raw NVMe command ("TavixNvm" 0xF0002808) for a RAID member: only the
// commands that read the drive go on to the engine.
class NvmeCommandIoctlRequest final : public EngineIoctlRequest {
public:
    using EngineIoctlRequest::EngineIoctlRequest;
    BOOLEAN onBuildIo() override;
};

// The allow-list of requests that always go to the lower miniport.
bool isChildIoctl(const SRB_IO_CONTROL* header, ULONG targetType);
// Requests whose buffer names code or data inside the driver (a callback to
// register): only the driver builds those, never a caller above this layer.
bool carriesKernelPointer(const SRB_IO_CONTROL* header);
// Raw NVMe opcodes a RAID member takes from a management application.
bool nvmeOpcodeAllowedOnMember(UCHAR opcode);

// Whether the engine still runs what is posted to it: once the shutdown or
// removal step has told its worker to end, nothing queued is ever run, so a
// request must be answered rather than posted.
bool engineTakesWork(const Raidport* port);

// One engine attribute round trip of a management request: the FieldRequest
// the engine's dispatcher serves, and the completion it calls on the worker.
struct EngineFieldRound {
    FieldRequest field;
    FieldCompletion completion;

    void prepare(ULONG objectType, ULONG index, ULONG fieldId, ULONG direction, void* data, ULONG length);
    // Posts {RaidQob::processFieldRequest, engine, &field}; routine(argument,
    // 0) runs on the worker once the status is stored. False when the layer
    // runs no engine, its worker was told to end, or its queue is full
    // (nothing was posted).
    bool post(Raidport* port, void (*routine)(void*, ULONG_PTR), void* argument);
};

// The request kinds of the SMART, hybrid-disk, MPDSM, statistics, topology
// and "TavixAoa" signatures: built in `area` on `target` (never null). The
// request built takes over the caller's reference to the target; when none is
// built (null), the reference stays with the caller. Raidport::buildCsmiRequest
// keeps the same rule.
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
// The child answered a "TOPOLOGY" query (the owner in its SRB's header).
void topologyQueryAnswered(void* progress);
// "TavixAoa" with one of its engine control codes (the dispatcher has
// checked the code).
IoctlRequest* newAoaRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                            ULONG savedAddress);

}  // namespace raidport
