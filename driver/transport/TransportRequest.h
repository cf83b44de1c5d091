// The transport's own request: a small object carrying its SRB, sense buffer
// and a 512-byte buffer for small data phases. It travels through a device
// queue to the child miniport below the bus driver, is retried by the
// transport itself and on completion runs its class's completion step. Every
// command the transport issues is one: discovery, internal commands, resets,
// REPORT LUNS, adapter power requests and the engine's member-disk I/O.
//
// The object is a block of the transport's request pool; the SRB extension the
// child sees is a separate block whose RaidportSrbHeader (tag 0) points back
// at the request.
#pragma once

#include "nt/miniport.h"
#include "platform/LinkedList.h"
#include "raidport/SrbExtension.h"

class DeviceQueue;
class Transport;
class TransportOwner;
struct QobIoReq;

// Request states.
namespace TransportRequestState {
constexpr ULONG Constructed = 0;  // also after scheduleRetry
constexpr ULONG Submitted = 4;
constexpr ULONG Preparing = 5;
constexpr ULONG AtChild = 6;
constexpr ULONG Analysing = 8;
constexpr ULONG Completing = 9;
constexpr ULONG Destroying = 10;
constexpr ULONG Destroyed = 11;
// Ended without the child's answer; the block waits for a late completion.
constexpr ULONG Abandoned = 12;
}  // namespace TransportRequestState

constexpr ULONG kTransportRequestBlockBytes = 1136;
constexpr ULONG kTransportDataBufferBytes = 512;
constexpr ULONG kTransportSenseBufferBytes = 128;
// Bypass masks of the request kinds that pass holds.
constexpr ULONG kLunResetBypass = 0x3A;
constexpr ULONG kTargetResetBypass = 0x3E;
constexpr ULONG kAdapterPowerBypass = 0xFF;
constexpr ULONG kDiscoveryBypass = 0x1;
// Uncounted BUSY and BUS_RESET retries end this long after the first
// submission (the engine's member time-out), 100 ns units.
constexpr LONG64 kBusyRetryLimit = 300000000;

class TransportRequest {
public:
    // Constructs on queue q in a request-pool block: takes an SRB-extension
    // block and ties it to this request.
    explicit TransportRequest(DeviceQueue* q);
    TransportRequest(const TransportRequest&) = delete;
    TransportRequest& operator=(const TransportRequest&) = delete;

    // slot 0: just before the request goes to the child
    virtual void prepare() {}
    // slot 1: returns the SRB-extension block and SG list; an engine-owned
    // request posts the engine's completion. The memory itself goes back
    // through Transport::releaseRequest.
    virtual ~TransportRequest();
    // slot 2: what the child-port scatter/gather service hands the child
    virtual STOR_SCATTER_GATHER_LIST* sgList() { return scatterGatherList; }
    // slot 3: the class's completion step
    virtual void complete() = 0;
    // slot 4: command and host requests send a LUN reset for their device
    virtual void resetDevice() {}

    // The status analysis after the child completed the SRB; true = retry.
    bool shouldRetry();
    // Onto the queue's retry list; the queue's 10 ms timer resubmits it.
    void scheduleRetry();

    // An SG list from the transport's pool for `length` bytes of `buffer`;
    // false when none could be had (the request then goes without one).
    bool attachSgList(void* buffer, ULONG length);
    // The SRB as every builder starts it: Length 88, the address, the
    // extension, the sense buffer; DataBuffer = the own buffer when `length` is
    // not 0 (and an SG list over it).
    void initSrb(UCHAR function, UCHAR path, UCHAR target, UCHAR lun, ULONG srbFlags, ULONG length, ULONG timeOut);
    // The engine request an engine-owned request completes (the header's third word).
    QobIoReq* engineRequest() const;
    void setEngineRequest(QobIoReq* request);
    // The request behind an SRB whose header carries tag 0, else null.
    static TransportRequest* fromSrb(SCSI_REQUEST_BLOCK* srb, ULONG lowerSrbExtensionSize);

    TransportOwner* raidport;
    Transport* transport;
    ULONG bypassMask;
    SCSI_REQUEST_BLOCK srb;
    SCSI_REQUEST_BLOCK* srbInUse;
    ULONG savedTransferLength;
    ULONG retriesLeft;
    DeviceQueue* queue;
    ListLink spareLink;
    ListLink queueLink;  // pending, retry or outstanding list of its queue
    raidport::RaidportSrbHeader* srbHeader;
    STOR_SCATTER_GATHER_LIST* scatterGatherList;
    UCHAR dataBuffer[kTransportDataBufferBytes];
    UCHAR senseBuffer[kTransportSenseBufferBytes];
    ULONG state;
    UCHAR engineOwned;
    UCHAR pollInDump;
    // A BUSY answer: the watchdog's clock starts again when the retry is sent.
    UCHAR restampOnResend;
    LONG64 startTime;  // 100 ns; construction or last restamp
    // First submission: uncounted BUSY retries end 30 s after it.
    LONG64 firstSubmitTime;
    // Tells one start on the child from a later start of a reused block.
    ULONG64 startToken;
    // Set while a start waits in the child's build-I/O: the request's release marks it, so
    // the start learns of a completion there without reading the freed block.
    volatile bool* releaseWitness;

    // Ends a request the child never answered: the status, the completion
    // step and the engine's completion now; the destructor and the block only
    // when a late answer comes.
    void abandon(UCHAR srbStatus);
    // Posts the engine's completion of an engine-owned request, once.
    void postEngineCompletion();
};

// Adapter power request on the transport's control queue. The RAID port
// layer's power sub-steps pick the kind, which selects the completion.
enum class PowerTransitionKind : ULONG { Suspend = 0, Resume = 1, Shutdown = 2, Remove = 3 };

class PowerTransitionRequest final : public TransportRequest {
public:
    // devicePowerState: STOR_DEVICE_POWER_STATE; powerAction: STOR_POWER_ACTION.
    PowerTransitionRequest(Transport* owner, PowerTransitionKind kind, LONG devicePowerState, LONG powerAction);
    void complete() override;
    SCSI_POWER_REQUEST_BLOCK* powerSrb() { return reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(&srb); }
    // The whole SrbStatus byte must be SUCCESS: frozen or autosense bits count as failure.
    bool succeeded() const { return srb.SrbStatus == SRB_STATUS_SUCCESS; }

    DeviceQueue* controlQueue;
    Transport* owningTransport;
    PowerTransitionKind kind;
};
