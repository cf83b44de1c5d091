/*
 * Reads the first blocks of a device while the calling thread waits, using one READ(10) sent
 * through the device's queue. readDeviceHead puts the data buffer, the event and the result fields
 * in one shared pool block, builds the request around it and submits it. complete() stores the
 * outcome in that block and sets the event, which wakes the waiter. Waiter and request each hold a
 * reference, so either may leave first. After a successful read the waiter's reference passes to
 * the caller's view, and endSyncRead must be called to drop it.
 */
#include "transport/HostSyncRequest.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "transport/Trace.h"
#include "transport/Transport.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"
#include "transport/TransportWatchdog.h"

// The request is constructed in place in a block from allocRequestBlock, so a member that made it
// outgrow that block would overrun it.
static_assert(sizeof(HostSyncRequest) <= kTransportRequestBlockBytes);

namespace {

constexpr ULONG kSyncReadRetries = 3;
constexpr ULONG kSyncReadTimeOut = 60;
// The watchdog ends a request that hangs at the child well before this; the
// bound only keeps the worker from waiting for ever on a request nothing
// will ever end.
constexpr LONG64 kSyncReadWaitLimit = 3000000000LL;  // 5 minutes in 100 ns units
constexpr ULONG kPowerBusy = 0xC100000C;

UnitAddressKey addressKeyOf(const TransportDevice* device) {
    return UnitAddressKey::make(device->pathId(), device->targetId(), device->lunId());
}

PoolOwner* poolOwnerOf(Transport* transport) {
    return transport != nullptr && transport->platformContext != nullptr ? &transport->platformContext->poolOwner
                                                                         : nullptr;
}

// The waiter and the request each hold one reference; the last one gives the block back.
void dropReference(transport::SyncReadBlock* block) {
    if (block == nullptr) {
        return;
    }
    // Release ordering publishes each side's last writes, and acquire lets the side that reaches
    // zero free the block only after seeing them.
    if (__atomic_sub_fetch(&block->references, 1, __ATOMIC_ACQ_REL) == 0) {
        freePool(block->pool, block);
    }
}

bool readSucceeded(UCHAR srbStatus) {
    const UCHAR status = SRB_STATUS(srbStatus);
    // An underrun still delivered the bytes it reports.
    return status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN;
}

}  // namespace

HostSyncRequest::HostSyncRequest(TransportDevice* target, transport::SyncReadBlock* block)
    : TransportRequest(target), device(target), powerReferenceTaken(0), exposedAt{}, shared(block) {
    retriesLeft = kSyncReadRetries;
    engineOwned = 0;
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = target->pathId();
    srb.TargetId = target->targetId();
    srb.Lun = target->lunId();
    srb.SenseInfoBuffer = senseBuffer;
    srb.SenseInfoBufferLength = kTransportSenseBufferBytes;
    // The transfer goes to the shared block, not to the caller's memory, so data arriving after
    // the waiter timed out still lands in memory the request keeps alive.
    srb.DataBuffer = shared->data;
    srb.TimeOutValue = kSyncReadTimeOut;

    // Keep the exposing unit powered for the read.
    TransportOwner* owner = transport != nullptr ? transport->raidport : nullptr;
    UnitAddressKey exposed{};
    if (owner != nullptr && owner->mapMemberAddressToTarget(addressKeyOf(device), &exposed)) {
        const ULONG status = owner->unitPowerComponent(exposed, true);
        // The busy status counts as a reference taken, so complete() gives it back just as after
        // success. The unit's address is saved because the mapping may have changed by then.
        if (status == STOR_STATUS_SUCCESS || status == kPowerBusy) {
            powerReferenceTaken = 1;
            exposedAt = exposed;
        } else {
            TP_TRACE(3, "HostSyncRequest: no power reference for %u:%u:%u (0x%x)", exposed.path, exposed.target,
                     exposed.lun, status);
        }
    }
}

HostSyncRequest::~HostSyncRequest() {
    dropReference(shared);
    shared = nullptr;
}

void HostSyncRequest::complete() {
    if (powerReferenceTaken != 0) {
        // Given back to the unit it was taken from, while that unit still
        // exposes the device; a unit that went took its references along.
        TransportOwner* owner = transport != nullptr ? transport->raidport : nullptr;
        UnitAddressKey now{};
        if (owner != nullptr && owner->mapMemberAddressToTarget(addressKeyOf(device), &now) && now == exposedAt) {
            owner->unitPowerComponent(exposedAt, false);
        }
        // Cleared even when nothing was given back, so a repeated call cannot return the same
        // reference twice.
        powerReferenceTaken = 0;
    }
    if (shared == nullptr) {
        return;
    }
    shared->srbStatus = srb.SrbStatus;
    const ULONG length = savedTransferLength != 0 ? savedTransferLength : transport::kSyncReadBytes;
    // The reported count is capped at the requested length: of 4096 bytes asked, a report of 512
    // gives 512 and one of 8192 gives 4096.
    ULONG received = srb.DataTransferLength < length ? srb.DataTransferLength : length;
    if (!readSucceeded(srb.SrbStatus)) {
        received = 0;
    }
    shared->received = received;
    // Set last, because the waiter reads srbStatus and received as soon as it wakes. The request's
    // own reference, dropped only in the destructor, keeps the event valid during this call.
    KeSetEvent(&shared->done, 0, 0);
}

void HostSyncRequest::resetDevice() {
    if (!sendLunReset(transport, device->bus, device->targetId(), device->lunId())) {
        TP_TRACE(2, "HostSyncRequest::resetDevice: no request for the LUN reset of %u:%u:%u", device->pathId(),
                 device->targetId(), device->lunId());
    }
}

namespace transport {

SyncReadResult readDeviceHead(void* handle, SyncReadView* view) {
    // Cleared before the first check, so after NotSent or Failed the view holds no block and
    // endSyncRead does nothing with it.
    memset(view, 0, sizeof(*view));
    auto* device = static_cast<TransportDevice*>(handle);
    if (device == nullptr || device->gone != 0 || isCrashdumpMode()) {
        return SyncReadResult::NotSent;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        TP_TRACE(2, "transport::readDeviceHead: %u:%u:%u asked above PASSIVE_LEVEL", device->pathId(),
                 device->targetId(), device->lunId());
        return SyncReadResult::NotSent;
    }
    const ULONG blockBytes = device->identity.logicalBlockBytes != 0 ? device->identity.logicalBlockBytes : 512;
    // The last test accepts only powers of two: 4096 & 4095 is 0 and passes, 520 & 519 is 512 and
    // is refused. The upper bound guarantees at least one whole block below.
    if (blockBytes < 512 || blockBytes > kSyncReadBytes || (blockBytes & (blockBytes - 1)) != 0) {
        TP_TRACE(2, "transport::readDeviceHead: %u:%u:%u block size %u not readable", device->pathId(),
                 device->targetId(), device->lunId(), blockBytes);
        return SyncReadResult::NotSent;
    }
    const ULONG blocks = kSyncReadBytes / blockBytes;
    const ULONG length = blocks * blockBytes;

    Transport* owner = device->transport;
    PoolOwner* pool = poolOwnerOf(owner);
    if (owner == nullptr || pool == nullptr) {
        return SyncReadResult::NotSent;
    }
    auto* block = static_cast<SyncReadBlock*>(allocatePool(pool, sizeof(SyncReadBlock), kBlockPoolTag));
    if (block == nullptr) {
        return SyncReadResult::NotSent;
    }
    memset(block, 0, sizeof(*block));
    // Both references exist before submission, since the request may complete and be destroyed
    // before submit() returns.
    block->references = 2;
    block->pool = pool;
    KeInitializeEvent(&block->done, NotificationEvent, 0);

    void* requestBlock = owner->allocRequestBlock();
    if (requestBlock == nullptr) {
        freePool(pool, block);
        return SyncReadResult::NotSent;
    }
    auto* request = new (requestBlock) HostSyncRequest(device, block);
    // The block address stays zero, and the count is big-endian in bytes 7 and 8: 8 blocks give 0,
    // 8.
    const UCHAR cdb[10] = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(blocks >> 8), static_cast<UCHAR>(blocks),
                           0};
    memcpy(request->srb.Cdb, cdb, sizeof(cdb));
    request->srb.CdbLength = sizeof(cdb);
    request->srb.SrbFlags = SRB_FLAGS_DATA_IN;
    request->srb.DataTransferLength = length;
    if (request->srbHeader == nullptr || !request->attachSgList(block->data, length)) {
        // Nothing was sent: the request gives its power reference and its
        // share of the block back as if it had ended.
        request->srb.SrbStatus = SRB_STATUS_INSUFFICIENT_RESOURCES;
        request->complete();
        request->~HostSyncRequest();
        owner->releaseRequest(request);
        dropReference(block);
        return SyncReadResult::NotSent;
    }
    // From here the request may already have ended, so only the shared block is used.
    device->submit(request);

    LARGE_INTEGER limit;
    // A negative value makes the timeout relative to now.
    limit.QuadPart = -kSyncReadWaitLimit;
    const NTSTATUS waited = KeWaitForSingleObject(&block->done, Executive, KernelMode, 0, &limit);
    if (waited == STATUS_TIMEOUT) {
        TP_TRACE(2, "transport::readDeviceHead: %u:%u:%u no answer in time", device->pathId(), device->targetId(),
                 device->lunId());
        // Only the waiter's share goes; the request's destructor frees the block later if the
        // request still holds it.
        dropReference(block);
        return SyncReadResult::Failed;
    }
    if (!readSucceeded(block->srbStatus) || block->received == 0) {
        TP_TRACE(3, "transport::readDeviceHead: %u:%u:%u read failed (0x%x)", device->pathId(), device->targetId(),
                 device->lunId(), block->srbStatus);
        dropReference(block);
        return SyncReadResult::Failed;
    }
    view->data = block->data;
    view->received = block->received;
    view->blockBytes = blockBytes;
    view->capacity = device->identity.capacity;
    // The waiter's reference moves into the view instead of being dropped, which keeps data valid
    // until endSyncRead.
    view->block = block;
    return SyncReadResult::Read;
}

void endSyncRead(SyncReadView* view) {
    if (view == nullptr || view->block == nullptr) {
        return;
    }
    SyncReadBlock* block = view->block;
    // Clearing the view makes a second call on it harmless.
    view->block = nullptr;
    view->data = nullptr;
    dropReference(block);
}

}  // namespace transport
