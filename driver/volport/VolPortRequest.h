// The volume port's object for one SRB, built in place in the volume port's
// part of the SRB extension. Build I/O picks its class; StorPort's start I/O
// runs it; the completion that comes back up through the shim runs its
// complete operation, which tells StorPort.
#pragma once

#include "nt/miniport.h"
#include "platform/AddressMap.h"

namespace volport {

class VolPort;
class Volume;

class VolPortRequest {
public:
    using Hook = void (*)(VolPortRequest* request);

    VolPortRequest(VolPort* port, SCSI_REQUEST_BLOCK* request)
        : owner(port), srb(request), completeOnDestroy(true), hook(nullptr) {}

    virtual void destroy() {}
    virtual void complete();
    virtual BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) = 0;
    virtual BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) = 0;
    virtual STOR_SCATTER_GATHER_LIST* getScatterGatherList();
    virtual ULONG getStartIoPerformanceParameters(STARTIO_PERFORMANCE_PARAMETERS* parameters);

    // Fixed-format ILLEGAL REQUEST sense with the ASC, CHECK CONDITION, no data.
    static void setInvalidOpcodeSense(SCSI_REQUEST_BLOCK* srb, UCHAR asc);
    // Hook of an adapter removal: the lower layers are done with it, the adapter object goes.
    static void onAdapterRemoval(VolPortRequest* request);
    // Hook of a CSMI GET_RAID_INFO while an accelerated volume hides its two members in one set.
    static void onRaidInfoReply(VolPortRequest* request);

    // The request an SRB carries (host or internal).
    static VolPortRequest* of(VolPort* port, SCSI_REQUEST_BLOCK* srb);

    VolPort* owner;
    SCSI_REQUEST_BLOCK* srb;
    bool completeOnDestroy;
    Hook hook;

protected:
    ~VolPortRequest() = default;
};

// Passed to the layer below unchanged.
class ForwardRequest : public VolPortRequest {
public:
    using VolPortRequest::VolPortRequest;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;
};

// An SRB that already has its answer.
class RejectRequest : public VolPortRequest {
public:
    using VolPortRequest::VolPortRequest;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK*) override { return 0; }
};

// SRB_FUNCTION_POWER: keeps the controller's timers in step with the adapter's power.
class AdapterPowerRequest : public VolPortRequest {
public:
    using VolPortRequest::VolPortRequest;
    void complete() override;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;
};

// Carried to one member at the member's address; the volume's address is back
// in the SRB whenever the layers above can see it.
class MemberForwardRequest : public VolPortRequest {
public:
    MemberForwardRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, UnitAddressKey memberAddress,
                         UnitAddressKey volumeAddress)
        : VolPortRequest(port, request), member(memberAddress), volume(volumeAddress) {}
    void complete() override;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;

    UnitAddressKey member;
    UnitAddressKey volume;
};

// Standard INQUIRY answered from a volume's own identity.
class EmulatedInquiryRequest : public VolPortRequest {
public:
    EmulatedInquiryRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, const Volume* v)
        : VolPortRequest(port, request), volume(v) {}
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK*) override { return 0; }
    const Volume* volume;
};

// READ CAPACITY (10) and (16) answered from a volume's own capacity.
class EmulatedCapacityRequest : public VolPortRequest {
public:
    EmulatedCapacityRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, const Volume* v)
        : VolPortRequest(port, request), volume(v) {}
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK*) override { return 0; }
    const Volume* volume;
};

class InternalRequest;
class ConcatenationVolume;

// CSMI GET_RAID_CONFIG while the accelerated volume hides its two members: set 0 is the volume,
// the lower layer's other sets follow it. The lower layer is asked for its sets (GET_RAID_INFO),
// then for each set in turn, on internal requests; the caller hears once, when all have answered.
class RaidConfigRequest : public VolPortRequest {
public:
    // Holds the volume until the caller has its answer.
    RaidConfigRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v);
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK*) override { return 1; }
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;
    static void onRaidInfoDone(InternalRequest* request, void* context);
    static void onRaidConfigDone(InternalRequest* request, void* context);

    ConcatenationVolume* volume;
    ULONG sets;         // the lower layer's sets
    ULONG nextSet;      // the next one to ask for
    ULONG counted;      // the lower sets that count towards the caller's index
    ULONG wanted;       // the caller's index (uRaidSetIndex)
    UCHAR reported[2];  // a member's drive entry came from the lower layer's set of it

private:
    bool askNextSet();
    void takeSet(const UCHAR* set, ULONG bytes);
    void finish(UCHAR status);
};

static_assert(sizeof(ForwardRequest) <= 256 && sizeof(AdapterPowerRequest) <= 256 &&
              sizeof(MemberForwardRequest) <= 256 && sizeof(EmulatedInquiryRequest) <= 256 &&
              sizeof(EmulatedCapacityRequest) <= 256 && sizeof(RaidConfigRequest) <= 256);

}  // namespace volport
