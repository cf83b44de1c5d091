// The one synchronous read of the transport: the first sectors of a member
// disk, read by a caller that waits for them at PASSIVE_LEVEL (the engine's
// worker, when a disk's partition table is wanted).
//
// The data lands in a block of its own that the waiting caller and the
// request share and the last of the two gives back: a request the watchdog
// gave up on may still be answered late by the child, and that answer must
// land in memory nobody else uses by then.
#pragma once

#include "nt/kernel.h"
#include "platform/AddressMap.h"
#include "platform/Pool.h"
#include "transport/TransportRequest.h"

class TransportDevice;

namespace transport {

// What the synchronous read reads: 34 sectors of 512 bytes.
constexpr ULONG kSyncReadBytes = 17408;

struct SyncReadBlock {
    LONG references;  // the waiter and the request
    PoolOwner* pool;  // the block's owner, so either holder can give it back
    KEVENT done;
    UCHAR srbStatus;
    ULONG received;
    UCHAR data[kSyncReadBytes];
};

enum class SyncReadResult : ULONG {
    Read = 0,      // the data is in the view
    NotSent = 1,   // nothing reached the device (no request, no memory, not at PASSIVE_LEVEL, dump)
    Failed = 2,    // the device answered with an error, or not in time
};

// The answer of a synchronous read while its caller looks at it.
struct SyncReadView {
    const UCHAR* data;
    ULONG received;        // bytes the device transferred (at most kSyncReadBytes)
    ULONG blockBytes;      // the device's logical block size
    ULONG64 capacity;      // the device's capacity in logical blocks
    SyncReadBlock* block;  // given back by endSyncRead
};

// Reads the first kSyncReadBytes bytes of the device (the engine's handle of
// a transport device), waiting at PASSIVE_LEVEL. On Read the view holds the
// data until endSyncRead; on any other answer the view is empty.
SyncReadResult readDeviceHead(void* device, SyncReadView* view);
void endSyncRead(SyncReadView* view);

}  // namespace transport

// A read on the device's own queue, not engine-owned, 3 counted retries.
// While it runs the unit that exposes the device holds a power reference, so
// the read does not meet a powered-down disk.
class HostSyncRequest final : public TransportRequest {
public:
    HostSyncRequest(TransportDevice* device, transport::SyncReadBlock* shared);
    ~HostSyncRequest() override;
    void complete() override;
    void resetDevice() override;

    TransportDevice* device;
    UCHAR powerReferenceTaken;
    UnitAddressKey exposedAt;
    transport::SyncReadBlock* shared;
};
