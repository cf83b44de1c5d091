// Internal command requests on a device's own queue: the plain SCSI commands
// of discovery and thermal steps, the private SRB_IO_CONTROL queries the child
// drivers answer, and the PnP capabilities query. Each completes by calling
// the caller's next step with the device and the finished request; the
// request is destroyed and released right after that step returns.
#pragma once

#include "nt/miniport.h"
#include "transport/TransportRequest.h"

class TransportDevice;
class CommandRequest;

using CommandContinuation = void (*)(TransportDevice* device, CommandRequest* request);

constexpr ULONG kSrbIoControlHeaderBytes = 28;
constexpr ULONG kCommandTimeOut = 30;
constexpr ULONG kCommandRetries = 3;
// Pool tag of the larger I/O-control payloads.
constexpr ULONG kIoctlBufferTag = 0x4E495254;  // "TRIN"

// Private I/O-control operations sent by discovery and thermal steps.
enum class ControlKind : ULONG {
    RemappedPortKind,     // "TavixRmp" 0x80000D01
    RemappedDeviceIds,    // "TavixRmp" 0x80000D04
    NvmeIdentify,         // "PROTOCOL" identify controller
    TemperatureEvent,     // "TavixNvm" 0xF0000014
    TemperatureLog,       // "TavixNvm" 0xF0000010
    ThresholdProgramming, // "SETTEMPT" 0x002DD200
    ThermalThresholdsSet, // "TavixNvm" 0xE0003814, set
    ThermalThresholdsGet, // "TavixNvm" 0xE0003814, get
    PairedDeviceFlags,    // "TavixNvm" 0xFFFF3BB8
};

class CommandRequest : public TransportRequest {
public:
    // A request on the device's queue: retries 3, the device's address, no data yet.
    CommandRequest(TransportDevice* device, CommandContinuation next);
    ~CommandRequest() override;
    void complete() override;
    // A LUN reset for the device on its bus's queue; nothing when the pool is empty.
    void resetDevice() override;

    // EXECUTE_SCSI with the CDB; data moves through the own buffer (at most 512 bytes).
    void buildScsi(const UCHAR* cdb, UCHAR cdbLength, ULONG srbFlags, ULONG dataLength);
    bool succeeded() const { return (srb.SrbStatus & ~(SRB_STATUS_QUEUE_FROZEN | SRB_STATUS_AUTOSENSE_VALID)) == SRB_STATUS_SUCCESS; }
    // The data buffer the SRB carries (the own buffer or an allocated one).
    UCHAR* data() const { return static_cast<UCHAR*>(srb.DataBuffer); }

    TransportDevice* device;
    CommandContinuation next;
    UCHAR* allocatedBuffer;  // "TRIN" pool, freed by the destructor
    ULONG allocatedBytes;
    // What a thermal step hands to the next one with its request (the
    // threshold read's rearm, the second temperature of a zone's pair).
    LONG stepArgument = 0;
    UCHAR stepFlag = 0;
};

// An SRB_IO_CONTROL request of one of the kinds above.
class ControlRequest final : public CommandRequest {
public:
    struct Arguments {
        USHORT first;    // threshold programming: warning temperature; thresholds set: first threshold; flags: first flag
        USHORT second;   // threshold programming: temperature; thresholds set: second threshold; flags: second flag
        UCHAR selector;  // threshold programming
        void* callback;  // temperature event
    };
    ControlRequest(TransportDevice* device, ControlKind kind, CommandContinuation next, const Arguments* arguments = nullptr);

    // Payload bytes after the 28-byte header, and the reply's length in the buffer.
    UCHAR* payload() const { return data() + kSrbIoControlHeaderBytes; }
    ULONG payloadBytes() const;
    ULONG replyWord32(ULONG payloadOffset) const;
    USHORT replyWord16(ULONG payloadOffset) const;
    // The 4096-byte Identify Controller data of an NVMe identify, or null when
    // the request had no room for it or did not succeed exactly.
    const UCHAR* identifyData() const;

    ControlKind kind;
};

// StorQueryCapabilities through a PnP SRB; the reply block is inside the request.
class PnpCapabilitiesRequest final : public CommandRequest {
public:
    PnpCapabilitiesRequest(TransportDevice* device, CommandContinuation next);
    SCSI_PNP_REQUEST_BLOCK* pnpSrb() { return reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(&srb); }
    ULONG capabilitiesWord() const;
    // The child reads it as its capabilities record: aligned as that record is.
    alignas(8) UCHAR capabilities[24];
};

// The name an NVMe temperature event is registered under: "Global\p:t:l_raidport".
void formatTemperatureEventName(char* out, ULONG outBytes, UCHAR path, UCHAR target, UCHAR lun);
