// SCSI requests on a RAID volume's target. Data commands, flushes, trims and
// the volume's start and stop become one engine request that rides in the
// SRB's request area and is posted to the volume's I/O path; the commands
// that describe the volume (INQUIRY, READ CAPACITY, MODE SENSE...) are
// answered here from the target's data and the engine's state.
#pragma once

#include "raid/engine/QobIoReq.h"
#include "raidport/Raidport.h"

namespace raidport {

class RaidTarget;

class HostRequest : public RaidportRequest {
public:
    HostRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidTarget* target);
    // Range checks of the block commands; everything else goes on to start.
    BOOLEAN buildIo() override;
    BOOLEAN startIo() override;

    // SYNCHRONIZE CACHE and FLUSH: the volume's write-back data to its disks.
    void postSynchronize();
    // Hands the engine request to the volume's I/O path on the worker; false
    // (and the SRB answered NOT READY) when the volume has no running path.
    bool postHostIo();
    // Posts an event that carries `io` to the volume's engine; false (and the
    // SRB answered NOT READY or BUSY) when it cannot take it now.
    bool postToEngine(const QobEvent& event);

    RaidTarget* raid() const;
    // Gives back the byte check's read buffer, then completes as every request does.
    void destroy() override;
    // After the engine's read of a VERIFY with a byte check: MISCOMPARE when the blocks differ
    // from what the host sent.
    void finishByteCheck();

    QobIoReq io;
    // The blocks a VERIFY with a byte check reads to compare; the request owns it.
    UCHAR* compareBuffer = nullptr;

protected:
    ~HostRequest() = default;

private:
    BOOLEAN startScsi();
    BOOLEAN requestSense();
    BOOLEAN modeSelect();
    BOOLEAN modeSense();
    BOOLEAN unmap();
    BOOLEAN pnp();
    BOOLEAN prepareByteCheck(UCHAR byteCheck, ULONG64 blocks);
};

// INQUIRY, with its VPD pages: the whole answer at build time.
class HostInquiryRequest final : public HostRequest {
public:
    using HostRequest::HostRequest;
    BOOLEAN buildIo() override;
};

// READ CAPACITY(10) and SERVICE ACTION IN(16): the whole answer at build time.
class HostCapacityRequest final : public HostRequest {
public:
    using HostRequest::HostRequest;
    BOOLEAN buildIo() override;
};

static_assert(sizeof(HostInquiryRequest) <= kRequestAreaBytes);
static_assert(sizeof(HostCapacityRequest) <= kRequestAreaBytes);

// CHECK CONDITION with fixed-format sense. For REQUEST SENSE the sense data
// is the command's data: it goes to the data buffer and the SRB succeeds.
void setCheckCondition(SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq);
// The sense of a failed engine request, into the sense buffer when there is one.
void setHostIoSense(SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq);
// The engine's result of a host request as SRB status, sense and length.
void setSrbFromEngine(SCSI_REQUEST_BLOCK* srb, const QobIoReq* io);

// Whether the SRB names the other direction than its command moves data in
// (a WRITE whose buffer the host marked as one to be filled, a READ into a
// buffer marked outbound). Checked once, for every command this layer answers
// itself rather than passing down.
bool contradictsDataDirection(const SCSI_REQUEST_BLOCK* srb);

// The answering steps, shared with the targets that keep a volume's identity.
// Standard INQUIRY data as the target keeps it, cut to what the host asked for.
void answerStandardInquiry(SCSI_REQUEST_BLOCK* srb, const UCHAR* inquiry);
// READ CAPACITY(10)/(16) of `blocks` 512-byte blocks.
void answerCapacity(SCSI_REQUEST_BLOCK* srb, ULONG64 blocks, UCHAR exponent, bool provisioning, bool zeroes);

}  // namespace raidport

namespace host {
// The final completion of every engine request a RAID target posts; runs on
// the engine's worker and completes the SRB.
void completeHostIo(void* context, QobIoReq* request);
}  // namespace host
