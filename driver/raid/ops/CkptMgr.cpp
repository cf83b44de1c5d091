/*
 * Stores migration progress for an array as one small record of numbered slots, kept in the last
 * sector of up to kCkptCopies member disks. A device claims a slot, then writeCkpt puts its value
 * into the shared buffer and sends the whole record to each copy, flush first. readCkpt scans the
 * copies once, takes the highest sequence number and afterwards answers from memory. Reads and
 * writes use the same buffer and requests, so they exclude each other, and late writes wait in
 * pending. Results go back through the engine's event queue. A manager returns to the pool after
 * its last device leaves and its work has drained.
 */
#include "raid/ops/CkptMgr.h"

#include "raid/ops/MigrWalk.h"
#include "raid/volume/RaidVol.h"

#include <new>
#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr USHORT kCkptOrigin = 0;
// Lies above the byte that carries the copy index, so both fit in one event argument: 0x101 means
// copy 1, refused.
constexpr ULONG_PTR kRefused = 0x100;
// A copy that reads back different from what the scan saw starts the scan
// again; a disk that keeps changing under it ends the read without a record.
constexpr ULONG kCkptReadScans = 3;

// Stores the low byte first whatever the host's order, so 0x01020304 becomes 04 03 02 01 in the
// record.
void put32(UCHAR* p, ULONG v) {
    for (ULONG i = 0; i < 4; ++i) {
        p[i] = static_cast<UCHAR>(v >> (8 * i));
    }
}

ULONG get32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}

// Slot 0 is excluded because the sequence number occupies the start of the record; claimCkptId
// also uses 0 for "no slot yet".
bool validSlot(LONG slot) { return slot >= 1 && slot <= kCkptSlots; }

const char* serialOf(const Disk* disk) { return disk != nullptr ? disk->serial : ""; }

}  // namespace

// ---- lists

void CkptReqList::append(CkptReq* node) {
    node->next = nullptr;
    node->prev = last;
    if (last != nullptr) {
        last->next = node;
    } else {
        first = node;
    }
    last = node;
}

CkptReq* CkptReqList::popFront() {
    CkptReq* node = first;
    if (node != nullptr) {
        first = node->next;
        if (first != nullptr) {
            first->prev = nullptr;
        } else {
            last = nullptr;
        }
        // Both links are cleared so the node can go straight onto another list.
        node->next = node->prev = nullptr;
    }
    return node;
}

void CkptReqList::appendAll(CkptReqList& other) {
    // Moves the nodes one by one in their order and leaves the other list empty, so no node is
    // ever on both.
    while (CkptReq* node = other.popFront()) {
        append(node);
    }
}

// ---- construction

CkptMgr::CkptMgr(RaidQob* owner, UCHAR* buffer)
    : inPool(1),
      pending{},
      inFlight{},
      readWaiters{},
      map(nullptr),
      engine(owner),
      bestSequence(0),
      bestDisk(-1),
      record(buffer),
      readDisk(0),
      written(0),
      readInProgress(0),
      writesOutstanding(0),
      requests{MemberDiskReq(nullptr, 0), MemberDiskReq(nullptr, 0)},
      array(nullptr),
      largeLayout(0),
      loaded(0),
      heldSlots(0),
      copyTries{},
      copyDone{},
      copyWritten{},
      copyFlushed{},
      returnWhenIdle(0),
      recordWrites(0),
      copyFailures(0),
      foreignCopies(0),
      readScans(0),
      rereading(0),
      bufferDisk(-1) {
    // The record requests take the manager's flat buffer: no SGL area.
    for (MemberDiskReq& request : requests) {
        request.engine = owner;
    }
    makeEmpty();
}

// This and nonCachedBytes must match the two allocations in create, rounded the way the allocator
// rounds them.
ULONG CkptMgr::cachedBytes() { return MemoryAllocator::roundedSize(sizeof(CkptMgr)); }

ULONG CkptMgr::nonCachedBytes() { return MemoryAllocator::roundedSize(kCkptBufferBytes); }

CkptMgr* CkptMgr::create(RaidQob* owner) {
    void* place = MemoryMgr::memAlloc(owner, sizeof(CkptMgr));
    auto* buffer = static_cast<UCHAR*>(owner->memory.newNonCached(kCkptBufferBytes));
    if (place == nullptr || buffer == nullptr) {
        return nullptr;
    }
    return new (place) CkptMgr(owner, buffer);
}

const char* CkptMgr::arrayName() const {
    if (array != nullptr && array->raidDevCount != 0 && array->raidDevs[0] != nullptr) {
        return array->raidDevs[0]->name;
    }
    return "";
}

ULONG CkptMgr::familyNumber(ULONG* original) const {
    const MpbMgr* store = array != nullptr ? array->mpbMgr : nullptr;
    *original = store != nullptr ? store->originalFamily : 0;
    return store != nullptr ? store->family : 0;
}

LONG CkptMgr::copyCount() const {
    if (map == nullptr) {
        return 0;
    }
    return map->memberCount < static_cast<LONG>(kCkptCopies) ? map->memberCount : static_cast<LONG>(kCkptCopies);
}

Disk* CkptMgr::copyDisk(ULONG index) const {
    if (static_cast<LONG>(index) >= copyCount()) {
        return nullptr;
    }
    Disk* disk = map->members[index].disk;
    // A disk without capacity counts as absent: the record goes to sector capacity - 1, which
    // would wrap around for 0.
    return disk != nullptr && disk->capacity != 0 ? disk : nullptr;
}

void CkptMgr::init(RaidDev* raidDev) {
    array = raidDev->array;
    largeLayout = array != nullptr && array->hasLargeMember() ? 1 : 0;
    map = raidDev->volume != nullptr ? raidDev->volume->lowMap : nullptr;
    // A nested volume keeps the record on the members of its first span.
    if (map != nullptr && map->getSubVolumeCount() > 0 && map->members[0].volume != nullptr &&
        map->members[0].volume->lowMap != nullptr) {
        map = map->members[0].volume->lowMap;
    }
    host::logPrint(4, "CkptMgr::init: Array %s using disks %s and %s for checkpoints\n",
                   array != nullptr ? arrayName() : raidDev->name, serialOf(copyDisk(0)), serialOf(copyDisk(1)));
    pending.clear();
    inFlight.clear();
    readWaiters.clear();
    // Must come after largeLayout is set, because the layout decides where each slot lies. It also
    // wipes what the manager held for its previous array.
    makeEmpty();
    written = 0;
    readInProgress = 0;
    writesOutstanding = 0;
    loaded = 0;
    heldSlots = 0;
    returnWhenIdle = 0;
    rereading = 0;
    bufferDisk = -1;
}

// ---- the record in memory

ULONG CkptMgr::sequence() const { return get32(record); }

ULONG64 CkptMgr::slotValue(LONG slot) const {
    // An invalid slot reads as free, so callers need no separate range test before comparing.
    if (!validSlot(slot)) {
        return freeValue();
    }
    if (largeLayout) {
        // Wide slots take 8 bytes and narrow ones 4, so slot 2 lies at byte 16 or at byte 8. Slot
        // 1 clears the 4-byte sequence number in both layouts.
        const UCHAR* p = record + 8 * slot;
        return static_cast<ULONG64>(get32(p)) | (static_cast<ULONG64>(get32(p + 4)) << 32);
    }
    return get32(record + 4 * slot);
}

void CkptMgr::putSlot(LONG slot, ULONG64 value) {
    if (!validSlot(slot)) {
        return;
    }
    if (largeLayout) {
        put32(record + 8 * slot, static_cast<ULONG>(value));
        put32(record + 8 * slot + 4, static_cast<ULONG>(value >> 32));
    } else {
        put32(record + 4 * slot, static_cast<ULONG>(value));
    }
}

void CkptMgr::makeEmpty() {
    memset(record, 0, kCkptBufferBytes);
    for (LONG slot = 1; slot <= kCkptSlots; ++slot) {
        putSlot(slot, freeValue());
    }
}

void CkptMgr::markOwner() {
    // Only the current family is stored; the original is fetched because familyNumber requires the
    // out parameter.
    ULONG original = 0;
    put32(record + kCkptOwnerMarkOffset, kCkptOwnerMarker);
    put32(record + kCkptOwnerMarkOffset + 4, familyNumber(&original));
}

bool CkptMgr::foreignRecord() const {
    // A record without the marker names no owner, so it is accepted as this array's.
    if (get32(record + kCkptOwnerMarkOffset) != kCkptOwnerMarker) {
        return false;
    }
    ULONG original = 0;
    const ULONG family = familyNumber(&original);
    const ULONG owner = get32(record + kCkptOwnerMarkOffset + 4);
    // An array whose family is not known yet cannot tell.
    return family != 0 && owner != family && owner != original;
}

bool CkptMgr::checkedValue(LONG slot, ULONG64 unitLimit, ULONG64* value) const {
    *value = freeValue();
    if (!validSlot(slot)) {
        return false;
    }
    const ULONG64 held = slotValue(slot);
    // A unitLimit of 0 means no upper bound. With a limit of 100, 99 is accepted and 100 is not;
    // on refusal the caller is left with the free value.
    if (held == freeValue() || (unitLimit != 0 && held >= unitLimit)) {
        return false;
    }
    *value = held;
    return true;
}

// ---- slots

void RaidDev::assignCkptMgr() {
    // Safe to repeat: claimCkptId calls this each time, and a device that already has a manager
    // keeps it.
    if (ckptMgr != nullptr) {
        host::logPrint(4, "RaidDev::assignCkptMgr: RaidDev '%s' already owns CkptMgr %p\n", name,
                       static_cast<void*>(ckptMgr));
        return;
    }
    // The array's manager when another of its devices (or one that just let
    // it go while its write still runs) has one: one record per array.
    if (array != nullptr) {
        for (ULONG i = 0; i < engine->ckptMgrMade; ++i) {
            CkptMgr* candidate = engine->ckptMgrTable[i];
            // A pooled manager may still carry old fields, so inPool is tested before its array is
            // compared.
            if (candidate->inPool == 0 && candidate->array == array) {
                // Cancels a return that was waiting for the last write, which would otherwise pool
                // the manager under its new device.
                candidate->returnWhenIdle = 0;
                ckptMgr = candidate;
                return;
            }
        }
    }
    ckptMgr = engine->takeCkptMgr();
    if (ckptMgr != nullptr) {
        ckptMgr->init(this);
    }
}

// Gives the device a slot, either the number it brings in or the first free one. The claim changes
// memory only; the disks learn of it with the next record write. On failure the number is 0 and
// the device has no checkpoint.
bool CkptMgr::claimCkptId(RaidDev* raidDev, ULONG* slot) {
    raidDev->assignCkptMgr();
    CkptMgr* self = raidDev->ckptMgr;
    if (self == nullptr) {
        host::logPrint(2, "CkptMgr::claimCkptId: RaidDev '%s' has no checkpoint manager\n", raidDev->name);
        return false;
    }
    if (*slot != 0) {
        // A number the metadata kept: the slot is this device's again.
        if (*slot > static_cast<ULONG>(kCkptSlots)) {
            host::logPrint(2, "CkptMgr::claimCkptId: RaidDev '%s' stored ckptId = %lu names no slot\n",
                           raidDev->name, static_cast<unsigned long>(*slot));
            *slot = 0;
            return false;
        }
        // Bit n stands for slot n, so slot 3 sets 0x8 and bit 0 stays unused. The slot's value is
        // left alone, as it may be the progress to resume from.
        self->heldSlots |= 1u << *slot;
        return true;
    }
    for (LONG s = 1; s <= kCkptSlots; ++s) {
        // Both tests are needed. A slot taken over by its stored number may still read as free
        // before the record is loaded, and an unheld slot may carry a value from the disk.
        if ((self->heldSlots & (1u << s)) == 0 && self->slotValue(s) == self->freeValue()) {
            // Zero differs from the free value, so the slot shows as claimed before any progress
            // is written.
            self->putSlot(s, 0);
            self->heldSlots |= 1u << s;
            *slot = static_cast<ULONG>(s);
            return true;
        }
    }
    // Slots still in use on disk (stale ones included) can fill the record:
    // the device goes on without a checkpoint rather than stopping the engine.
    host::logPrint(2, "CkptMgr::claimCkptId: No free slots in migration checkpoint record!\n");
    return false;
}

void CkptMgr::releaseCkptId(RaidDev* raidDev, ULONG* slot) {
    CkptMgr* self = raidDev->ckptMgr;
    if (self != nullptr) {
        if (*slot > static_cast<ULONG>(kCkptSlots)) {
            host::logPrint(2, "CkptMgr::releaseCkptId: Attempt to free invalid ckptId = %d!\n",
                           static_cast<int>(*slot));
        } else if (*slot != 0) {
            // Frees the slot in memory; the copies on disk change only with the next record write.
            self->putSlot(static_cast<LONG>(*slot), self->freeValue());
            self->heldSlots &= ~(1u << *slot);
        }
        *slot = 0;
    }
    giveUp(raidDev);
}

void CkptMgr::giveUp(RaidDev* raidDev) {
    CkptMgr* self = raidDev->ckptMgr;
    if (self == nullptr) {
        return;
    }
    // Cleared before the search below, so that the search finds only other devices still using the
    // manager.
    raidDev->ckptMgr = nullptr;
    // Nothing may complete into a volume that goes: its node leaves the
    // lists (a write that carries its value still goes to the disks).
    if (raidDev->volume != nullptr) {
        self->forget(&raidDev->volume->ckptReq);
    }
    RaidQob* engine = self->engine;
    for (LONG i = 0; i < engine->raidDevSlotsInUse; ++i) {
        if (engine->raidDevs[i] != nullptr && engine->raidDevs[i]->ckptMgr == self) {
            return;
        }
    }
    self->returnWhenIdle = 1;
    self->returnIfIdle();
}

void CkptReqList::remove(CkptReq* node) {
    // Searches for the node before touching its links. forget can therefore try all three lists,
    // and those that do not hold the node stay as they are.
    for (CkptReq* at = first; at != nullptr; at = at->next) {
        if (at != node) {
            continue;
        }
        (node->prev != nullptr ? node->prev->next : first) = node->next;
        (node->next != nullptr ? node->next->prev : last) = node->prev;
        node->next = node->prev = nullptr;
        return;
    }
}

void CkptMgr::forget(CkptReq* node) {
    pending.remove(node);
    inFlight.remove(node);
    readWaiters.remove(node);
}

void CkptMgr::returnIfIdle() {
    // Each test stands for work that would still come back to this manager. Callers do this as
    // their last step, since the manager may belong to another array afterwards.
    if (returnWhenIdle == 0 || writesOutstanding != 0 || readInProgress != 0 || !pending.empty() ||
        !inFlight.empty()) {
        return;
    }
    returnWhenIdle = 0;
    map = nullptr;
    array = nullptr;
    engine->returnCkptMgr(this);
}

// ---- writing

void CkptMgr::writeCkpt(CkptReq* node, LONG slot, ULONG64 value, const QobEvent& completion) {
    // From here on the memory copy is the authority: with loaded set, readCkpt answers from it and
    // starts no scan that would overwrite it.
    written = 1;
    loaded = 1;
    node->slot = slot;
    node->value = value;
    node->completion = completion;
    node->status = CkptStatus::Written;
    node->copiesWritten = 0;
    if (!validSlot(slot)) {
        node->status = CkptStatus::InvalidSlot;
        // Posted like any other completion, so the caller has one path for results and is not
        // re-entered from this call.
        engine->eventQueue().post(completion);
        return;
    }
    // One write at a time; a read fills the same buffer; a general
    // migration's record holds the sector.
    if (writesOutstanding != 0 || readInProgress != 0 || migrRecordHeld()) {
        // The value stays in the node and not in the record, because the buffer may be on its way
        // to a disk or about to be filled by a read.
        pending.append(node);
        return;
    }
    putSlot(slot, value);
    inFlight.append(node);
    startRecordWrite();
}

void CkptMgr::startRecordWrite() {
    // Counted once per record, not per copy or retry, so copies of the same write carry the same
    // number and a copy that missed it shows a lower one.
    put32(record, get32(record) + 1);
    markOwner();
    ++recordWrites;
    const LONG copies = copyCount();
    // Set to the full count before the first copy starts, so the record cannot count as done while
    // another copy is still to be started.
    writesOutstanding = static_cast<ULONG>(copies);
    for (ULONG i = 0; i < kCkptCopies; ++i) {
        copyTries[i] = 0;
        copyDone[i] = 0;
        copyWritten[i] = 0;
        copyFlushed[i] = 0;
    }
    if (copies == 0) {
        // With no copy to write, the count of 1 keeps the manager busy until the posted event
        // runs. Calling recordWriteDone directly could recurse, as it may start the next record
        // itself.
        writesOutstanding = 1;
        engine->eventQueue().post(recordWriteDoneCb, this, 0);
        return;
    }
    for (LONG i = 0; i < copies; ++i) {
        startCopy(static_cast<ULONG>(i));
    }
}

void CkptMgr::recordWriteDoneCb(void* manager, ULONG_PTR) {
    auto* self = static_cast<CkptMgr*>(manager);
    self->writesOutstanding = 0;
    self->recordWriteDone();
}

// The disk's cache is flushed first, so that what the checkpoint says was
// copied is on the medium before the checkpoint is.
void CkptMgr::startCopy(ULONG index) {
    Disk* disk = copyDisk(index);
    // Counts this attempt, the first included. A retry starts again with the flush, and the
    // cleared flag lets a failure message name the right step.
    ++copyTries[index];
    copyFlushed[index] = 0;
    if (disk == nullptr || !disk->startDiskIo(&requests[index], QobIoCmd::Flush, 0, 0, nullptr, false,
                                              QobEvent{copyFlushed_, this, index}, kCkptOrigin, 0)) {
        // A refused start takes the same route as a failed one: the event arrives later, with the
        // refusal flag added to the index.
        engine->eventQueue().post(copyFlushed_, this, index | kRefused);
    }
}

void CkptMgr::copyFlushed_(void* manager, ULONG_PTR argument) {
    auto* self = static_cast<CkptMgr*>(manager);
    const ULONG index = static_cast<ULONG>(argument & 0xFF);
    // The refusal flag is tested first, because a request that was not started still holds the
    // status of an earlier command.
    const bool ok = (argument & kRefused) == 0 && self->requests[index].request.status == kQobStatusSuccess;
    if (!ok) {
        // The copied data may not be on the medium: writing the checkpoint
        // now would claim more than the disk holds.
        self->copyEnded(index, false);
        return;
    }
    self->copyFlushed[index] = 1;
    Disk* disk = self->copyDisk(index);
    // The flush has finished, so its request is free to carry the write. The disk is looked up
    // again because it may have gone in between.
    if (disk == nullptr ||
        !disk->startDiskIo(&self->requests[index], QobIoCmd::Write, disk->capacity - 1, kCkptRecordBytes,
                           self->record, false, QobEvent{copyWriteDone, self, index}, kCkptOrigin, 0)) {
        self->engine->eventQueue().post(copyWriteDone, self, index | kRefused);
    }
}

void CkptMgr::copyWriteDone(void* manager, ULONG_PTR argument) {
    auto* self = static_cast<CkptMgr*>(manager);
    const ULONG index = static_cast<ULONG>(argument & 0xFF);
    const bool ok = (argument & kRefused) == 0 && self->requests[index].request.status == kQobStatusSuccess;
    self->copyEnded(index, ok);
}

void CkptMgr::copyEnded(ULONG index, bool ok) {
    if (!ok) {
        ++copyFailures;
        Disk* disk = copyDisk(index);
        host::logPrint(3, "CkptMgr::copyEnded: checkpoint %s on %s failed (try %u)\n",
                       copyFlushed[index] != 0 ? "write" : "flush", serialOf(disk),
                       static_cast<unsigned>(copyTries[index]));
        // A retry returns before the counter is touched, so a copy leaves writesOutstanding once,
        // with its final result.
        if (copyTries[index] < kCkptWriteTries && disk != nullptr && disk->usable()) {
            startCopy(index);
            return;
        }
    }
    copyDone[index] = 1;
    copyWritten[index] = ok ? 1 : 0;
    if (--writesOutstanding == 0) {
        recordWriteDone();
    }
}

void CkptMgr::recordWriteDone() {
    const LONG copies = copyCount();
    ULONG taken = 0;
    for (LONG i = 0; i < copies; ++i) {
        taken += copyWritten[i];
    }
    // Written means that every copy took the record. With two copies and one failure the status is
    // CopyLost and copiesWritten is 1, which lets the caller tell a partial loss from a total one.
    const ULONG status = copies != 0 && taken == static_cast<ULONG>(copies) ? CkptStatus::Written : CkptStatus::CopyLost;
    if (status != CkptStatus::Written) {
        host::logPrint(2, "CkptMgr::recordWriteDone: Array %s checkpoint %lx on %lu of %ld copies\n", arrayName(),
                       static_cast<unsigned long>(sequence()), static_cast<unsigned long>(taken),
                       static_cast<long>(copies));
    }
    // The finished nodes are set aside first, because the next record refills inFlight and its
    // nodes must not be completed with this result.
    CkptReqList done = inFlight;
    inFlight.clear();
    // What arrived meanwhile goes out together in the next write.
    if (!pending.empty() && !migrRecordHeld()) {
        for (CkptReq* node = pending.first; node != nullptr; node = node->next) {
            // Applied in order of arrival, so when two writes wait for one slot the later value
            // stands.
            putSlot(node->slot, node->value);
        }
        inFlight.appendAll(pending);
        startRecordWrite();
    }
    // The next record is already under way here, so a handler that reacts with another write finds
    // the manager busy and queues behind it.
    while (CkptReq* node = done.popFront()) {
        node->status = status;
        node->copiesWritten = taken;
        engine->eventQueue().post(node->completion);
    }
    returnIfIdle();
}

bool CkptMgr::migrRecordHeld() const {
    if (array == nullptr) {
        return false;
    }
    // Looks at every device of the array, since one device's migration holds a sector that all of
    // them share.
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        const CfgRaidDev* config = array->raidDevs[i];
        const RaidDev* device = config != nullptr ? config->raidDev : nullptr;
        const RaidVol* volume = device != nullptr ? device->volume : nullptr;
        if (volume != nullptr && volume->migrWalk != nullptr && volume->migrWalk->holdsRecordSector != 0) {
            return true;
        }
    }
    return false;
}

namespace {

CkptMgr* managerOfArray(const RaidDev* raidDev) {
    const CfgArray* array = raidDev != nullptr ? raidDev->array : nullptr;
    if (array == nullptr) {
        return nullptr;
    }
    // The first manager found will do, because devices of one array share it.
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        const CfgRaidDev* config = array->raidDevs[i];
        if (config != nullptr && config->raidDev != nullptr && config->raidDev->ckptMgr != nullptr) {
            return config->raidDev->ckptMgr;
        }
    }
    return nullptr;
}

}  // namespace

bool CkptMgr::recordWriteBusy(const RaidDev* raidDev) {
    const CkptMgr* manager = managerOfArray(raidDev);
    return manager != nullptr && manager->writesOutstanding != 0;
}

void CkptMgr::resumeAfterMigrRecord(RaidDev* raidDev) {
    CkptMgr* manager = managerOfArray(raidDev);
    // The migration must have dropped holdsRecordSector before this call. Otherwise nothing is
    // started and the waiting writes stay in pending.
    if (manager == nullptr || manager->writesOutstanding != 0 || manager->readInProgress != 0 ||
        manager->pending.empty() || manager->migrRecordHeld()) {
        return;
    }
    for (CkptReq* node = manager->pending.first; node != nullptr; node = node->next) {
        manager->putSlot(node->slot, node->value);
    }
    manager->inFlight.appendAll(manager->pending);
    manager->startRecordWrite();
}

// ---- reading

void CkptMgr::readCkpt(CkptReq* node, LONG slot, ULONG64 unitLimit, const QobEvent& completion) {
    node->slot = slot;
    node->unitLimit = unitLimit;
    node->completion = completion;
    // The read path does not report a missing value through status; the node's value is then the
    // free value.
    node->status = CkptStatus::Written;
    node->copiesWritten = 0;
    if (loaded != 0 && readInProgress == 0) {
        // The result can be ignored, because a refused value has already been replaced by the free
        // value.
        checkedValue(slot, unitLimit, &node->value);
        engine->eventQueue().post(completion);
        return;
    }
    readWaiters.append(node);
    // Only the first reader starts a scan; those that come later wait for the same one.
    if (readInProgress == 0) {
        readInProgress = 1;
        bestSequence = 0;
        bestDisk = -1;
        bufferDisk = -1;
        rereading = 0;
        readScans = 1;
        readMigrCkptRec(0);
    }
}

// Copies are read one at a time, because they all land in the one record buffer and use
// requests[0]. readDisk remembers which copy is on its way, so the event needs no index.
void CkptMgr::readMigrCkptRec(ULONG diskIndex) {
    readDisk = diskIndex;
    Disk* disk = copyDisk(diskIndex);
    host::logPrint(4, "CkptMgr::readMigrCkptRec: Reading checkpoint from %s\n", serialOf(disk));
    if (disk == nullptr ||
        !disk->startDiskIo(&requests[0], QobIoCmd::Read, disk->capacity - 1, kCkptRecordBytes, record, false,
                           QobEvent{gotMigrCkptRec, this, 0}, kCkptOrigin, 0)) {
        host::logPrint(3, "CkptMgr::readMigrCkptRec: Skip checkpoint read from %s: not usable\n", serialOf(disk));
        engine->eventQueue().post(gotMigrCkptRec, this, kRefused);
    }
}

void CkptMgr::gotMigrCkptRec(void* manager, ULONG_PTR argument) {
    auto* self = static_cast<CkptMgr*>(manager);
    const LONG index = static_cast<LONG>(self->readDisk);
    Disk* disk = self->copyDisk(self->readDisk);
    bool usable = false;
    // Until the checks below pass, the buffer counts as nobody's copy, because a failed read may
    // have left anything in it.
    self->bufferDisk = -1;
    if ((argument & kRefused) != 0) {
        // Traced when it was skipped.
    } else if (self->requests[0].request.status != kQobStatusSuccess) {
        host::logPrint(3, "CkptMgr::gotMigrCkptRec: Read checkpoint FAILED on %s\n", serialOf(disk));
    } else if (self->foreignRecord()) {
        ++self->foreignCopies;
        host::logPrint(3, "CkptMgr::gotMigrCkptRec: Checkpoint on %s belongs to another array: ignored\n",
                       serialOf(disk));
    } else {
        usable = true;
        self->bufferDisk = index;
    }

    if (self->rereading != 0) {
        // The copy the scan chose, read again: it must still be what it was.
        if (usable && self->sequence() == self->bestSequence) {
            self->processAllReadCkpts();
            return;
        }
        self->rereading = 0;
        self->bestSequence = 0;
        self->bestDisk = -1;
        // The first scan counted as 1, so mismatches allow a second and a third. The next one
        // reaches 4 and ends with bestDisk at -1, which scanDone treats as no record found.
        if (++self->readScans > kCkptReadScans) {
            self->scanDone();
            return;
        }
        self->readMigrCkptRec(0);
        return;
    }

    // On a tie the later copy wins, and as it is already in the buffer no second read is needed.
    // The equality also lets a valid copy with sequence 0 be chosen.
    if (usable && self->sequence() >= self->bestSequence) {
        host::logPrint(4, "CkptMgr::gotMigrCkptRec: Using checkpoint from %s\n", serialOf(disk));
        self->bestSequence = self->sequence();
        self->bestDisk = index;
    }
    // The last index to scan is -1, 0 or 1 for no, one or two copies. With none, the refused read
    // of index 0 goes straight to scanDone.
    const LONG last = self->copyCount() - 1 < 1 ? self->copyCount() - 1 : 1;
    if (index < last) {
        self->readMigrCkptRec(self->readDisk + 1);
        return;
    }
    self->scanDone();
}

void CkptMgr::scanDone() {
    if (bestDisk < 0) {
        host::logPrint(3, "CkptMgr::gotMigrCkptRec: NO VALID CHECKPOINTS FOUND!\n");
        // The buffer may hold a foreign or damaged copy at this point, so it is reset before the
        // waiters are answered from it.
        makeEmpty();
        processAllReadCkpts();
        return;
    }
    // If copy 0 has sequence 8 and copy 1 has 7, the buffer ends up with copy 1 while copy 0 was
    // chosen, so copy 0 is read once more.
    if (bufferDisk != bestDisk) {
        host::logPrint(4, "CkptMgr::gotMigrCkptRec: Re-read most recent checkpoint...\n");
        rereading = 1;
        readMigrCkptRec(static_cast<ULONG>(bestDisk));
        return;
    }
    processAllReadCkpts();
}

void CkptMgr::processAllReadCkpts() {
    readInProgress = 0;
    rereading = 0;
    loaded = 1;
    // Bytes past the defined fields are not this engine's to keep.
    memset(record + kCkptRecordBytes, 0, kCkptBufferBytes - kCkptRecordBytes);
    if (largeLayout) {
        host::logPrint(4, "CkptMgr::processAllReadCkpts: Ckpt %llx read: %llx %llx %llx %llx\n",
                       static_cast<unsigned long long>(sequence()), static_cast<unsigned long long>(slotValue(1)),
                       static_cast<unsigned long long>(slotValue(2)), static_cast<unsigned long long>(slotValue(3)),
                       static_cast<unsigned long long>(slotValue(4)));
    } else {
        host::logPrint(4, "CkptMgr::processAllReadCkpts: Ckpt %llx read: %x %x %x %x\n",
                       static_cast<unsigned long long>(sequence()), static_cast<unsigned>(slotValue(1)),
                       static_cast<unsigned>(slotValue(2)), static_cast<unsigned>(slotValue(3)),
                       static_cast<unsigned>(slotValue(4)));
    }
    // Moved aside so that reads arriving from now on do not mix with those being answered.
    CkptReqList waiting = readWaiters;
    readWaiters.clear();
    // Values are taken before held slots and waiting writes are applied, so readers get what the
    // disk held. The message is for a real value beyond the limit, not for a free or invalid slot.
    for (CkptReq* node = waiting.first; node != nullptr; node = node->next) {
        if (!checkedValue(node->slot, node->unitLimit, &node->value) && validSlot(node->slot) &&
            slotValue(node->slot) != freeValue()) {
            host::logPrint(3, "CkptMgr::processAllReadCkpts: Ckpt slot %d value %llx not below %llx units: ignored\n",
                           static_cast<int>(node->slot), static_cast<unsigned long long>(slotValue(node->slot)),
                           static_cast<unsigned long long>(node->unitLimit));
        }
    }
    // Comes before the waiting writes go out, so that the record they send also shows the held
    // slots as taken.
    reapplyHeldSlots();
    // Writes that waited for the buffer go out now.
    if (!pending.empty() && writesOutstanding == 0) {
        for (CkptReq* node = pending.first; node != nullptr; node = node->next) {
            putSlot(node->slot, node->value);
        }
        inFlight.appendAll(pending);
        startRecordWrite();
    }
    while (CkptReq* node = waiting.popFront()) {
        engine->eventQueue().post(node->completion);
    }
    returnIfIdle();
}

// A slot a device of the array holds stays claimed whatever the disk said.
void CkptMgr::reapplyHeldSlots() {
    // The scan replaced the buffer, and with it the zero a claim had put there. With heldSlots at
    // 0x0A, slots 1 and 3 are set back to 0 if they read as free, while progress found on disk is
    // kept.
    for (LONG s = 1; s <= kCkptSlots; ++s) {
        if ((heldSlots & (1u << s)) != 0 && slotValue(s) == freeValue()) {
            putSlot(s, 0);
        }
    }
}
