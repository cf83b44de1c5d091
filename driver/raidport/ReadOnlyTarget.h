// A disk that must not be written: a former RAID member shown on its own.
// Reads pass to the disk within the capacity left in front of the RAID
// metadata; every command that could change the medium is refused with DATA
// PROTECT, except a one-sector write of LBA 0, which lands in this target's
// own shadow so that the system can stamp its disk signature; later reads of
// that sector come from the shadow.
#pragma once

#include "raidport/Raidport.h"

namespace raidport {

class ReadOnlyPassthroughTarget final : public PassthroughTarget {
public:
    // blocks and blockSize as the disk reports them.
    ReadOnlyPassthroughTarget(Raidport* port, UnitAddressKey address, ULONG64 blocks, ULONG blockSize,
                              TargetDevice* device = nullptr);
    ULONG type() const override { return RaidportTargetType_ReadOnlyPassthroughTarget; }
    bool isPassThrough(SCSI_REQUEST_BLOCK* srb) override;
    RaidportRequest* buildRequest(SCSI_REQUEST_BLOCK* srb, void* area) override;
    const DeviceIdentity* deviceIdentity() const override;

    // The disk's blocks less the metadata image and the checkpoint sector.
    static ULONG64 reducedBlocks(ULONG64 blocks, ULONG blockSize);

    ULONG64 capacityBlocks;  // reduced
    ULONG blockSize;
    UCHAR shadowFull;
    UCHAR shadow[512];
};

class ReadOnlySectorRequest final : public RaidportRequest {
public:
    ReadOnlySectorRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, ReadOnlyPassthroughTarget* target)
        : RaidportRequest(port, request, target), readOnly(target) {}
    BOOLEAN buildIo() override;

private:
    ReadOnlyPassthroughTarget* readOnly;
};

}  // namespace raidport
