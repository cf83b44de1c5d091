#include "volport/PartitionManager.h"
#include "volport/LeBytes.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/CdbFields.h"
#include "volport/InternalRequest.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"

namespace volport {

namespace {

constexpr ULONG kMbrEntries = 446;
constexpr ULONG kGptHeader = 512;
constexpr ULONG kGptEntries = 1024;  // LBA 2
constexpr ULONG kGptEntryLimit = 128;
constexpr ULONG kGptEntryBytes = 128;
constexpr ULONG kBusyRetryLimit = 120;
// A unit answering BUSY is given this long before the read goes again (120 tries: 6 s).
constexpr ULONG kBusyRetryPeriodMs = 50;


void onTableRead(InternalRequest* request, void* context);

}  // namespace

ULONG parsePartitionTable(const UCHAR* table, ULONG bytes, ULONG64 capacity, ULONG64* firstFree, ULONG* style,
                          ULONG* count) {
    *firstFree = 0;
    *style = PartitionUnknown;
    *count = 0;
    if (bytes < 512 || table[510] != 0x55 || table[511] != 0xAA) {
        return 0;
    }
    for (ULONG i = 0; i < 4; ++i) {
        const UCHAR* entry = table + kMbrEntries + 16 * i;
        const UCHAR type = entry[4];
        if (type == 0x42) {
            *firstFree = capacity;
            return kStatusNotSupported;
        }
        if (type == 0xEE) {
            // The entries are taken from where the 34 blocks put them, at most 128 of 128 bytes
            // (or as many of the header's size as fit the same 16 KiB): never from an LBA or a
            // count the header could make point anywhere.
            if (bytes < kGptEntries) {
                break;
            }
            const UCHAR* header = table + kGptHeader;
            ULONG entries = loadLe32(header + 80);
            ULONG entrySize = loadLe32(header + 84);
            if (entrySize < kGptEntryBytes || entrySize % 8 != 0) {
                entrySize = kGptEntryBytes;
            }
            const ULONG room = (bytes - kGptEntries) / entrySize;
            const ULONG limit = entrySize == kGptEntryBytes ? kGptEntryLimit : room;
            if (entries > limit) entries = limit;
            if (entries > room) entries = room;
            for (ULONG e = 0; e < entries; ++e) {
                const UCHAR* p = table + kGptEntries + e * entrySize;
                const ULONG64 last = loadLe64(p + 40);
                if (last != 0 && last >= *firstFree) {
                    ++*count;
                    *firstFree = last + 34;
                }
            }
            *firstFree += 1;
            break;
        }
        const ULONG64 end = static_cast<ULONG64>(loadLe32(entry + 8)) + loadLe32(entry + 12);
        if (end > *firstFree) {
            *firstFree = end;
        }
    }
    *style = table[kMbrEntries + 4] == 0xEE ? PartitionGpt : PartitionMbr;
    return 0;
}

namespace {

void finishRead(InternalRequest* request, PhysicalUnit* unit, bool ok) {
    VolPort* port = request->owner;
    PartitionReadState& state = port->partitionRead;
    const PartitionsRead done = state.done;
    void* context = state.context;
    if (ok) {
        ULONG64 firstFree = 0;
        ULONG style = 0;
        ULONG count = 0;
        const ULONG status = parsePartitionTable(static_cast<const UCHAR*>(request->ownSrb.DataBuffer),
                                                 request->ownSrb.DataTransferLength, unit->capacity, &firstFree,
                                                 &style, &count);
        unit->partitionStyle = style;
        unit->firstLbaAfterPartitions =
            status == 0 && firstFree <= unit->capacity ? static_cast<LONG64>(firstFree) : -1;
        unit->partitionVerdict = status == 0 ? 0 : 2;
    } else {
        unit->firstLbaAfterPartitions = -1;
        unit->partitionVerdict = 1;
    }
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::PartitionManager %u:%u:%u style %u first free %lld", unit->key.path,
             unit->key.target, unit->key.lun, unit->partitionStyle,
             static_cast<long long>(unit->firstLbaAfterPartitions));
    port->internalPool.free(&request);
    // Cleared on every way out, before the caller may start the next read.
    state.unit = nullptr;
    __atomic_store_n(&state.reading, 0, __ATOMIC_RELEASE);
    if (done != nullptr) {
        done(port, unit, context);
    }
    unit->release();
}

void onTableRead(InternalRequest* request, void*) {
    VolPort* port = request->owner;
    PartitionReadState& state = port->partitionRead;
    PhysicalUnit* unit = state.unit;
    if (unit == nullptr) {
        port->internalPool.free(&request);  // the adapter went and dropped the unit's hold
        __atomic_store_n(&state.reading, 0, __ATOMIC_RELEASE);
        return;
    }
    const UCHAR status = SRB_STATUS(request->ownSrb.SrbStatus);
    if (status == SRB_STATUS_BUSY && ++state.busyRetries < kBusyRetryLimit) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::PartitionManager::readPartitionTable busy, retry %u", state.busyRetries);
        request->ownSrb.SrbStatus = 0;
        request->ownSrb.DataTransferLength = kPartitionTableBytes;
        __atomic_store_n(&state.pending, request, __ATOMIC_RELEASE);
        state.retryTimer.start(kBusyRetryPeriodMs);
        return;
    }
    finishRead(request, unit, status == SRB_STATUS_SUCCESS && request->abandoned == 0);
}

}  // namespace

void PartitionRetryTimer::onExpired() {
    PartitionReadState& state = port->partitionRead;
    InternalRequest* request = __atomic_exchange_n(&state.pending, static_cast<InternalRequest*>(nullptr),
                                                   __ATOMIC_ACQ_REL);
    if (request == nullptr) {
        return;
    }
    PhysicalUnit* unit = state.unit;
    if (unit == nullptr) {
        port->internalPool.free(&request);  // the adapter went and dropped the unit's hold
        __atomic_store_n(&state.reading, 0, __ATOMIC_RELEASE);
        return;
    }
    if (!request->start()) {
        finishRead(request, unit, false);
    }
}

void initPartitionReads(VolPort* port) {
    new (&port->partitionRead.retryTimer)
        PartitionRetryTimer(port->context != nullptr ? &port->context->timers : nullptr, port);
    port->partitionRead.retryTimer.runInlineInCrashdump = 1;
}

void cancelPartitionRetry(VolPort* port) {
    PartitionReadState& state = port->partitionRead;
    state.retryTimer.cancel();
    InternalRequest* request = __atomic_exchange_n(&state.pending, static_cast<InternalRequest*>(nullptr),
                                                   __ATOMIC_ACQ_REL);
    if (request != nullptr) {
        port->internalPool.free(&request);
        __atomic_store_n(&state.reading, 0, __ATOMIC_RELEASE);
    }
}

bool readPartitionTable(VolPort* port, PhysicalUnit* unit, PartitionsRead done, void* context) {
    PartitionReadState& state = port->partitionRead;
    UCHAR expected = 0;
    if (!__atomic_compare_exchange_n(&state.reading, &expected, static_cast<UCHAR>(1), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::PartitionManager::readPartitionTable another read runs");
        return false;
    }
    if (unit->logicalBlockSize != 512) {
        __atomic_store_n(&state.reading, 0, __ATOMIC_RELEASE);
        return false;
    }
    InternalRequest* request = port->internalPool.buildCommand(CommandRead16, kPartitionTableBytes, onTableRead,
                                                               nullptr, unit);
    if (request == nullptr) {
        __atomic_store_n(&state.reading, 0, __ATOMIC_RELEASE);
        return false;
    }
    memset(request->ownSrb.DataBuffer, 0, kPartitionTableBytes);
    request->ownSrb.Cdb[0] = SCSIOP_READ;
    request->ownSrb.CdbLength = 10;
    request->ownSrb.TimeOutValue = 60;
    setCdbLogicalBlockAddress(&request->ownSrb, 0);
    setCdbTransferLength(&request->ownSrb, kPartitionTableBytes / 512);
    state.done = done;
    state.context = context;
    state.busyRetries = 0;
    state.unit = unit;
    unit->acquire();
    if (!request->start()) {
        port->internalPool.free(&request);
        state.unit = nullptr;
        unit->release();
        __atomic_store_n(&state.reading, 0, __ATOMIC_RELEASE);
        return false;
    }
    return true;
}

}  // namespace volport
