// Member-disk requests: the engine's member commands, each turned into a
// transport request on the disk's device queue. The engine's request rides in
// the SRB header; the request's destruction posts its completion to the
// engine's worker, so every path that ends a request tells the engine once.
#pragma once

#include "nt/miniport.h"
#include "transport/TransportRequest.h"

class TransportDevice;
struct QobIoReq;
struct QobEvent;

class HostIoRequest : public TransportRequest {
public:
    // Addressed to the device, 3 counted retries, engine-owned.
    HostIoRequest(TransportDevice* device, QobIoReq* io);
    // The common completion: the SRB's result becomes the engine's status.
    void complete() override;
    void resetDevice() override;
    // Ends a request that needs nothing of the device: completion, then
    // destruction (which tells the engine) and release.
    void finishAtOnce(UCHAR srbStatus);

    TransportDevice* device;
};

// UNMAP of the engine's descriptor list. The list goes out from a copy the
// request owns: the engine's list stays as the engine wrote it, so a retry of
// the engine's request trims the same blocks again.
class TrimRequest final : public HostIoRequest {
public:
    TrimRequest(TransportDevice* device, QobIoReq* io);
    ~TrimRequest() override;

    UCHAR* list;         // the own data buffer, or a pool block for longer lists
    ULONG listBytes;
    UCHAR listAllocated;
};

// The SMART status poll: a REQUEST SENSE whose failure-prediction ASC turns
// into a CHECK CONDITION before the common completion.
class SmartStatusRequest final : public HostIoRequest {
public:
    using HostIoRequest::HostIoRequest;
    void complete() override;
};

// Reads the caching page (MODE SENSE) and, when asked to change it, writes it
// back with the write-cache bit set or cleared (MODE SELECT).
class WriteCacheRequest final : public HostIoRequest {
public:
    // mode 0: query (result receives WCE); otherwise a change to `enable`.
    WriteCacheRequest(TransportDevice* device, QobIoReq* io, bool enable, UCHAR mode, UCHAR* result);
    void complete() override;

    UCHAR enable;
    UCHAR mode;
    UCHAR* result;
};

// "TavixATA" 0xC0002808: power-up in standby on (1) or off (0).
class AtaPortControlRequest final : public HostIoRequest {
public:
    AtaPortControlRequest(TransportDevice* device, QobIoReq* io, UCHAR value);
    void complete() override;

    UCHAR buffer[32];
};

// "TavixATA" 0xC000280C: one reply word stored in the engine's record.
class AtaQueryRequest final : public HostIoRequest {
public:
    AtaQueryRequest(TransportDevice* device, QobIoReq* io, ULONG* output);
    void complete() override;

    ULONG* output;
    UCHAR buffer[68];
};

namespace transport {

// host::startDiskIo for disks behind the transport: true when the request was
// taken (also when it ended at once), false when the device's queue cannot
// take it now.
bool startDiskIo(void* device, QobIoReq* request);
// host::unitControl for such disks: the device's own unit control; 0 on
// success, non-zero on failure (also without a device).
ULONG unitControl(void* device, ULONG type, void* parameters);
// host::logicalDeviceRemoved for such a disk: its target goes once the
// requests it still has are done; `done` (or null) is posted to the engine then.
void replaceDeviceTarget(void* device, const QobEvent* done);

}  // namespace transport
