/*
 * Keeps the volume's record in step on its two member units and decides from it what a discovered
 * unit is. A read lands in the unit's in-memory copy, checkUnitMetadata sorts the unit by that
 * copy, and compareMemberMetadata judges whether two copies make a pair. A write is followed by a
 * cache flush, and the unit's busy flag and queue, both under the port's recordLock, let one
 * through at a time. writeMetadata changes the in-memory copy before the disk is touched, so later
 * steps see the new record without waiting for it.
 */
#include "volport/ConcatenationMetadata.h"

#include <string.h>

#include "platform/CdbFields.h"
#include "volport/ConcatenationVolume.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"
#include "volport/Volume.h"

namespace volport {

// The area has a fixed size of 4096 bytes: 512-byte blocks give 8, 4096-byte blocks give 1. A
// result of 0 means the unit cannot hold a record, and writeMetadata refuses on it.
ULONG metadataBlocks(ULONG logicalBlockSize) {
    if (logicalBlockSize == 0 || logicalBlockSize > kMetadataAreaBytes) {
        return 0;
    }
    return kMetadataAreaBytes / logicalBlockSize;
}

ULONG64 metadataLba(ULONG64 capacity, ULONG logicalBlockSize) {
    const ULONG blocks = metadataBlocks(logicalBlockSize);
    const ULONG64 end = capacity >= blocks ? capacity - blocks : 0;
    // The start is rounded down to a multiple of 16 blocks, so the area may begin earlier than its
    // size alone requires. With 512-byte blocks a capacity of 1007 gives 1007 - 8 = 999 and then
    // 992. A unit smaller than the area yields 0, which looks like an ordinary block address, so
    // writeMetadata tests the capacity itself.
    return end & ~0xFull;
}

ULONG readU32(const UCHAR* record, ULONG offset) {
    ULONG v;
    memcpy(&v, record + offset, 4);
    return v;
}

ULONG64 readU64(const UCHAR* record, ULONG offset) {
    ULONG64 v;
    memcpy(&v, record + offset, 8);
    return v;
}

void writeU32(UCHAR* record, ULONG offset, ULONG value) { memcpy(record + offset, &value, 4); }

// Adds up the bytes in front of the checksum field, offsets 0 to 403. The counters lie behind it,
// so a change in them alone leaves the sum as it was, while a new generation changes it. The sum
// cannot overflow: 404 bytes of 255 make 103020. A version 1 record counts as having checksum 0.
ULONG metadataChecksum(const UCHAR* record) {
    if (readU32(record, md::kVersion) == 1) {
        return 0;
    }
    ULONG sum = 0;
    for (ULONG i = 0; i < md::kChecksum; ++i) {
        sum += record[i];
    }
    return sum;
}

bool readMetadata(VolPort* port, PhysicalUnit* unit, InternalRequest::Completion completion, void* context) {
    InternalRequest* request =
        port->internalPool.buildCommand(CommandRead16, kMetadataAreaBytes, completion, context, unit);
    if (request == nullptr) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::readMetadata %u:%u:%u no internal request free", unit->key.path,
                 unit->key.target, unit->key.lun);
        return false;
    }
    setCdbLogicalBlockAddress(&request->ownSrb, metadataLba(unit->capacity, unit->logicalBlockSize));
    setCdbTransferLength(&request->ownSrb, metadataBlocks(unit->logicalBlockSize));
    // A request that would not start is freed here, and the caller learns of it from the false
    // result.
    if (!request->start()) {
        port->internalPool.free(&request);
        return false;
    }
    return true;
}

bool metadataReadDone(VolPort* port, InternalRequest* request) {
    const SCSI_REQUEST_BLOCK& srb = request->ownSrb;
    bool read = false;
    // The unit is looked up again by the SRB's address, because it may have gone while the read
    // was in flight. The Held reference keeps it for the rest of this function.
    Held<PhysicalUnit> unit = port->findUnit(UnitAddressKey::make(srb.PathId, srb.TargetId, srb.Lun));
    if (!unit) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::onMetadataRead %u:%u:%u has no unit", srb.PathId, srb.TargetId,
                 srb.Lun);
    } else if (SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS && request->abandoned == 0 &&
               srb.DataBuffer != nullptr && srb.DataTransferLength >= kMetadataRecordBytes) {
        memcpy(unit->metadata, srb.DataBuffer, kMetadataRecordBytes);
        unit->metadataNotRead = 0;
        read = true;
    } else {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::onMetadataRead %u:%u:%u status 0x%x", srb.PathId, srb.TargetId,
                 srb.Lun, srb.SrbStatus);
        // Remembers whether the unit was locked when its read failed, which checkUnitMetadata
        // needs to treat a locked drive apart from one that fails its reads. metadataNotRead is
        // left alone, so the buffer is not taken for a fresh record.
        unit->readFailedLocked = unit->locked;
    }
    port->internalPool.free(&request);
    return read;
}

void writeU64(UCHAR* record, ULONG offset, ULONG64 value) { memcpy(record + offset, &value, 8); }

namespace {

void startQueuedRecordWrite(VolPort* port, InternalRequest* write);

// The write and its flush are over: the caller hears how it went, the unit's next write goes.
void finishRecordWrite(VolPort* port, InternalRequest* write, UCHAR status) {
    // The hold is taken over once: by this completion, or by the adapter going.
    PhysicalUnit* unit =
        __atomic_exchange_n(&write->recordUnit, static_cast<PhysicalUnit*>(nullptr), __ATOMIC_ACQ_REL);
    if (unit == nullptr) {
        port->internalPool.free(&write);  // the adapter went meanwhile and dropped the unit's hold
        return;
    }
    if (SRB_STATUS(status) != SRB_STATUS_SUCCESS) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::writeMetadata %u:%u:%u failed (0x%x)", unit->key.path,
                 unit->key.target, unit->key.lun, status);
    }
    // The callback runs without recordLock and while recordWriteBusy is still set. A callback that
    // writes another record to this unit therefore queues it, and the code below picks it up.
    if (write->recordDone != nullptr) {
        write->recordDone(port, unit, status, write->recordContext);
    }
    InternalRequest* next = nullptr;
    {
        QueuedSpinLockGuard guard(&port->recordLock);
        next = unit->recordQueue;
        if (next != nullptr) {
            // The busy flag stays set while something is queued: the turn passes straight to that
            // write, and a new writeMetadata call lines up behind it. The flag drops under the
            // same lock that found the queue empty, so no write can slip in unseen.
            unit->recordQueue = next->recordNext;
            next->recordNext = nullptr;
        } else {
            unit->recordWriteBusy = 0;
        }
    }
    port->internalPool.free(&write);
    // Drops the hold writeMetadata took for this write. A queued write carries its own hold, so
    // the unit outlives this release when there is a next one.
    unit->release();
    if (next != nullptr) {
        if (port->internalPool.closing()) {
            // The adapter goes: what waits is answered now, not sent.
            finishRecordWrite(port, next, SRB_STATUS_NO_DEVICE);
            return;
        }
        startQueuedRecordWrite(port, next);
    }
}

void onRecordFlushDone(InternalRequest* flush, void* context) {
    // The write request stays allocated until its flush is over, because it carries the unit, the
    // callback and the callback's context. The flush's status becomes the outcome for both.
    auto* write = static_cast<InternalRequest*>(context);
    const UCHAR status = flush->ownSrb.SrbStatus;
    VolPort* port = write->owner;
    flush->pool->free(&flush);
    finishRecordWrite(port, write, status);
}

// The flush goes from the write's completion: issued at once it could overtake the write.
void onRecordWriteDone(InternalRequest* write, void*) {
    VolPort* port = write->owner;
    if (SRB_STATUS(write->ownSrb.SrbStatus) != SRB_STATUS_SUCCESS ||
        __atomic_load_n(&write->recordUnit, __ATOMIC_ACQUIRE) == nullptr) {
        finishRecordWrite(port, write, write->ownSrb.SrbStatus);
        return;
    }
    InternalRequest* flush = port->internalPool.buildCommand(CommandSynchronizeCache, 0, onRecordFlushDone, write,
                                                             write->recordUnit);
    if (flush == nullptr || !flush->start()) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::writeMetadata %u:%u:%u not flushed", write->recordUnit->key.path,
                 write->recordUnit->key.target, write->recordUnit->key.lun);
        port->internalPool.free(&flush);
        finishRecordWrite(port, write, SRB_STATUS_ERROR);
    }
}

void startQueuedRecordWrite(VolPort* port, InternalRequest* write) {
    // A write that does not start still passes through finishRecordWrite, so that its callback is
    // told and the writes queued behind it move on.
    if (!write->start()) {
        finishRecordWrite(port, write, SRB_STATUS_ERROR);
    }
}

}  // namespace

bool writeMetadata(VolPort* port, UCHAR* record, PhysicalUnit* unit, RecordWritten done, void* context) {
    static const UCHAR zero[8] = {};
    // An all-zero signature marks an erased record. It gets no checksum, so that the area on disk
    // ends up entirely zero.
    if (memcmp(record + md::kSignature, zero, sizeof(zero)) != 0) {
        writeU32(record, md::kChecksum, metadataChecksum(record));
    }
    // The in-memory copy changes first and stays changed even when this function then returns
    // false. compareMemberMetadata relies on that when it heals a copy and compares it straight
    // afterwards.
    memcpy(unit->metadata, record, kMetadataRecordBytes);
    const ULONG blocks = metadataBlocks(unit->logicalBlockSize);
    if (blocks == 0 || unit->capacity < blocks) {
        return false;
    }
    InternalRequest* write =
        port->internalPool.buildCommand(CommandWrite16, kMetadataAreaBytes, onRecordWriteDone, nullptr, unit);
    if (write == nullptr) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::writeMetadata %u:%u:%u no internal request free", unit->key.path,
                 unit->key.target, unit->key.lun);
        return false;
    }
    auto* data = static_cast<UCHAR*>(write->ownSrb.DataBuffer);
    memset(data, 0, kMetadataAreaBytes);
    memcpy(data, record, kMetadataRecordBytes);
    setCdbLogicalBlockAddress(&write->ownSrb, metadataLba(unit->capacity, unit->logicalBlockSize));
    setCdbTransferLength(&write->ownSrb, blocks);
    write->recordDone = done;
    write->recordContext = context;
    // The unit, its hold and the callback must be in place before the request is queued or
    // started, since its completion can run at once and takes them from here.
    write->recordUnit = unit;
    unit->acquire();
    bool startNow = false;
    {
        // Two writes of one record in flight at once could land in either order.
        QueuedSpinLockGuard guard(&port->recordLock);
        if (unit->recordWriteBusy == 0) {
            unit->recordWriteBusy = 1;
            startNow = true;
        } else {
            // Walks to the end of the list so that the unit's records reach the disk in the order
            // they were asked for; the last one asked for is the one that remains.
            InternalRequest** tail = &unit->recordQueue;
            while (*tail != nullptr) {
                tail = &(*tail)->recordNext;
            }
            *tail = write;
        }
    }
    if (startNow) {
        startQueuedRecordWrite(port, write);
    }
    // True means the write was accepted. From here on the outcome goes to the callback alone,
    // which may already have run if the write did not start.
    return true;
}

// Kept out of line: inlined into a caller that holds a record of its own, the
// two kilobyte-sized records would share one stack frame.
__attribute__((noinline)) bool clearMetadata(VolPort* port, PhysicalUnit* unit, RecordWritten done, void* context) {
    UCHAR empty[kMetadataRecordBytes] = {};
    return writeMetadata(port, empty, unit, done, context);
}

void updateMetadata(ConcatenationVolume* volume, UCHAR* record) {
    memcpy(record + md::kCounterTag, "PerfCtrs", 8);
    for (ULONG i = 0; i < kCounterPairs; ++i) {
        writeU64(record, md::kCounters + 16 * i, __atomic_load_n(&volume->counters[i][0], __ATOMIC_RELAXED));
        writeU64(record, md::kCounters + 16 * i + 8, __atomic_load_n(&volume->counters[i][1], __ATOMIC_RELAXED));
    }
    // The generation rises once, before either write, so both members get the same number. If one
    // write is lost the copies are one apart, which is the gap compareMemberMetadata can heal.
    writeU32(record, md::kGeneration, readU32(record, md::kGeneration) + 1);
    for (ULONG slot = 0; slot < 2; ++slot) {
        if (PhysicalUnit* unit = volume->member(slot)) {
            writeMetadata(volume->owner, record, unit);
        }
    }
}

void dissolveMetadata(ConcatenationVolume* volume) {
    PhysicalUnit* fast = volume->member(0);
    if (fast == nullptr && volume->member(1) == nullptr) {
        return;
    }
    UCHAR record[kMetadataRecordBytes];
    // Works on a stack copy, taken from the fast member or, without one, from the slow member.
    memcpy(record, (fast != nullptr ? fast : volume->member(1))->metadata, sizeof(record));
    // Position equal to the region start with direction 2 and no pending relocation is what
    // checkUnitMetadata reads as a finished separation. If power fails before the erasing below,
    // the next start recognises the mark and erases the records then.
    writeU64(record, md::kMigrationPosition, readU64(record, md::kRegionStart));
    writeU32(record, md::kMigrationDirection, 2);
    record[md::kRelocatePending] = 0;
    // A newer generation, so that a copy this write missed is healed from it at the next start.
    writeU32(record, md::kGeneration, readU32(record, md::kGeneration) + 1);
    for (ULONG slot = 0; slot < 2; ++slot) {
        if (PhysicalUnit* unit = volume->member(slot)) {
            writeMetadata(volume->owner, record, unit);
        }
    }
    // The erasing goes in a second pass, after both members have been handed the mark. On each
    // unit the record queue keeps the erase behind the mark.
    for (ULONG slot = 0; slot < 2; ++slot) {
        if (PhysicalUnit* unit = volume->member(slot)) {
            unit->kind = PhysicalUnit::KindNew;
            clearMetadata(volume->owner, unit);
        }
    }
}

namespace {

// An empty identifier matches nothing; otherwise a unit without one would match an empty member
// field.
bool sameId(const UCHAR* record, ULONG offset, const char* identifier) {
    return identifier[0] != 0 && strncmp(reinterpret_cast<const char*>(record + offset), identifier,
                                         md::kMemberIdChars) == 0;
}

void clearRecordOf(VolPort* port, PhysicalUnit* unit) {
    UCHAR empty[kMetadataRecordBytes] = {};
    unit->kind = PhysicalUnit::KindPassthrough;
    writeMetadata(port, empty, unit);
}

}  // namespace

void checkUnitMetadata(VolPort* port, PhysicalUnit* unit) {
    const UCHAR* record = unit->metadata;
    VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::checkUnitMetadata %u:%u:%u capacity %llu (%llu) metadata at %llu",
             unit->key.path, unit->key.target, unit->key.lun, static_cast<unsigned long long>(unit->capacity),
             static_cast<unsigned long long>(unit->capacity >> 21),
             static_cast<unsigned long long>(metadataLba(unit->capacity, unit->logicalBlockSize)));
    if (unit->metadataNotRead != 0) {
        if (unit->readFailedLocked != 0) {
            unit->kind = unit->passwordLocked != 0 && unit->deviceKind == DeviceNvme ? PhysicalUnit::KindHidden
                                                                                     : PhysicalUnit::KindPassthrough;
        } else {
            // Read again and again in vain. A unit that refuses every read (a failed RAID volume
            // below) is hidden; one whose other blocks read is a disk with a bad record area,
            // the host's still: shown as a plain disk rather than lost.
            unit->kind = unit->metadataUnreadable != 0 ? PhysicalUnit::KindPassthrough : PhysicalUnit::KindHidden;
        }
        return;
    }
    if (memcmp(record + md::kSignature, kMetadataSignature, sizeof(kMetadataSignature)) != 0) {
        unit->kind = PhysicalUnit::KindPassthrough;
        return;
    }
    // Hidden is the result unless a later step proves otherwise. A record that names another pair,
    // has another version or finds no matching partner leaves the unit hidden, so the host does
    // not see half a volume as a disk.
    unit->kind = PhysicalUnit::KindHidden;
    const bool first = sameId(record, md::kMemberId0, unit->identifier);
    const bool second = sameId(record, md::kMemberId1, unit->identifier);
    if (!first && !second) {
        return;
    }
    if (readU32(record, md::kVersion) != kMetadataVersion) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::checkUnitMetadata %u:%u:%u record version %u", unit->key.path,
                 unit->key.target, unit->key.lun, readU32(record, md::kVersion));
        return;
    }
    char partnerId[kIdentifierBytes] = {};
    memcpy(partnerId, record + (first ? md::kMemberId1 : md::kMemberId0), md::kMemberIdChars);
    Held<PhysicalUnit> found = partnerId[0] != 0 ? port->findUnitByIdentifier(partnerId) : Held<PhysicalUnit>();
    // A record whose partner field holds the unit's own identifier finds the unit itself, which
    // does not count as a partner.
    PhysicalUnit* partner = found.get() != unit ? found.get() : nullptr;
    if (readU32(record, md::kMigrationDirection) == 2 &&
        readU64(record, md::kRegionStart) == readU64(record, md::kMigrationPosition) && record[md::kRelocatePending] == 0) {
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::checkUnitMetadata %u:%u:%u separation finished", unit->key.path,
                 unit->key.target, unit->key.lun);
        clearRecordOf(port, unit);
        if (partner != nullptr) {
            clearRecordOf(port, partner);
        }
        return;
    }
    if (partner != nullptr && partner->metadataNotRead == 0 &&
        memcmp(partner->metadata + md::kSignature, kMetadataSignature, sizeof(kMetadataSignature)) != 0 &&
        readU32(record, md::kGeneration) == 1 && readU32(record, md::kCreationType) == 2 &&
        readU32(record, md::kMigrationDirection) == 1 &&
        readU64(record, md::kMigrationPosition) == readU64(record, md::kRegionStart)) {
        // A creation cut short between its two record writes: nothing was copied yet, every block
        // is still on the slow unit, and the volume never existed. The unit is the host's again.
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::checkUnitMetadata %u:%u:%u creation never finished",
                 unit->key.path, unit->key.target, unit->key.lun);
        clearRecordOf(port, unit);
        return;
    }
    if (partner != nullptr && compareMemberMetadata(port, partner, unit)) {
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::checkUnitMetadata %u:%u:%u pairs with %u:%u:%u", unit->key.path,
                 unit->key.target, unit->key.lun, partner->key.path, partner->key.target, partner->key.lun);
        // Both units become members in one go, so whichever is checked first settles the pair.
        unit->kind = PhysicalUnit::KindMember;
        partner->kind = PhysicalUnit::KindMember;
    }
}

bool compareMemberMetadata(VolPort* port, PhysicalUnit* a, PhysicalUnit* b) {
    UCHAR* ra = a->metadata;
    UCHAR* rb = b->metadata;
    ULONG reason = 0;
    // Both helpers read through ra and rb at the time of the call, so after the healing below they
    // see the healed copy.
    auto differ32 = [&](ULONG offset) { return readU32(ra, offset) != readU32(rb, offset); };
    auto differ64 = [&](ULONG offset) { return readU64(ra, offset) != readU64(rb, offset); };
    const ULONG ga = readU32(ra, md::kGeneration);
    const ULONG gb = readU32(rb, md::kGeneration);
    // The smaller is taken from the larger, so the unsigned difference cannot wrap: 7 and 8 give 1
    // in either order.
    const ULONG gap = ga > gb ? ga - gb : gb - ga;
    if (gap == 1 && memcmp(ra, rb, 8) == 0 &&
        memcmp(ra + md::kMemberId0, rb + md::kMemberId0, md::kMemberIdChars) == 0 &&
        memcmp(ra + md::kMemberId1, rb + md::kMemberId1, md::kMemberIdChars) == 0 &&
        readU32(ga > gb ? ra : rb, md::kChecksum) == metadataChecksum(ga > gb ? ra : rb)) {
        // One update reached one member and not the other (a power cut between the two writes):
        // the newer copy, whole and naming the same pair, is the truth, and the older is healed
        // before anything else is compared.
        UCHAR newer[kMetadataRecordBytes];
        // writeMetadata stores a checksum into the record it is given, so it gets a stack copy and
        // the newer member's own copy stays untouched.
        memcpy(newer, ga > gb ? ra : rb, sizeof(newer));
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::compareMemberMetadata generations %u and %u: healed", ga, gb);
        writeMetadata(port, newer, ga > gb ? b : a);
    }
    // The first mismatch decides, and its number goes to the trace. The tests run on the in-memory
    // copies, so a pair healed above passes without waiting for the disk.
    if (memcmp(ra, rb, 8) != 0) {
        reason = 19;
    } else if (differ32(md::kCreationType)) {
        reason = 20;
    } else if (differ32(md::kLayout)) {
        reason = 21;
    } else if (differ64(md::kRegionLength)) {
        reason = 22;
    } else if (differ64(md::kRegionStart)) {
        reason = 23;
    } else if (differ64(md::kRelocationStart)) {
        reason = 24;
    } else if (differ32(md::kMigrationDirection)) {
        reason = 25;
    } else if (ra[md::kRelocatePending] != rb[md::kRelocatePending]) {
        reason = 26;
    } else if (differ32(md::kVersion)) {
        reason = 27;
    } else if (memcmp(ra + md::kMemberId0, rb + md::kMemberId0, md::kMemberIdChars) != 0 ||
               memcmp(ra + md::kMemberId1, rb + md::kMemberId1, md::kMemberIdChars) != 0) {
        reason = 28;
    } else if (memcmp(ra + md::kMemberId0, ra + md::kMemberId1, md::kMemberIdChars) == 0) {
        reason = 29;
    } else if (gap > 1) {
        // The gap was measured before the healing. One generation apart is tolerated here; two or
        // more mean that a member missed several updates, and the pair is refused.
        reason = 18;
    } else if (differ64(md::kMigrationPosition)) {
        reason = 30;
    } else if (differ32(md::kChecksum) || readU32(ra, md::kChecksum) != metadataChecksum(ra)) {
        reason = 31;
    }
    if (reason != 0) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::compareMemberMetadata %u:%u:%u and %u:%u:%u differ (%u)",
                 a->key.path, a->key.target, a->key.lun, b->key.path, b->key.target, b->key.lun, reason);
    }
    return reason == 0;
}

}  // namespace volport
