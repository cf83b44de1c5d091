#include "raid/levels/journal/DsMgr.h"

#include <new>
#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/WriteHole.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/config/RaidCfgMgr.h"

namespace {

constexpr ULONG kSector = 512;
constexpr ULONG kPage = 4096;
constexpr UCHAR kWriteCommand = 0x2A;
constexpr USHORT kJournalOrigin = 0;
// Each journal write is the one write that must reach the media before the
// writes waiting on it go on: force unit access where it reaches the drive,
// else the write and a flush of its drive.
constexpr UCHAR kOneDurableWrite = MdrFlag::FlushAfterWrite | MdrFlag::FuaSuffices;

void put32(UCHAR* p, ULONG v) {
    for (ULONG i = 0; i < 4; ++i) {
        p[i] = static_cast<UCHAR>(v >> (8 * i));
    }
}

void put64(UCHAR* p, ULONG64 v) {
    for (ULONG i = 0; i < 8; ++i) {
        p[i] = static_cast<UCHAR>(v >> (8 * i));
    }
}

MpbMgr* arrayStoreOf(RaidQob* engine, const Disk* disk) {
    if (engine == nullptr || disk == nullptr || engine->raidCfgMgr == nullptr) {
        return nullptr;
    }
    CfgDisk* record = engine->raidCfgMgr->findCfgDiskBySerial(disk->serial);
    return record != nullptr && record->array != nullptr ? record->array->mpbMgr : nullptr;
}

}  // namespace

// ---- entries and lists

void DsReq::init(RaidReq* ownerRequest, const QobEvent& onDisk) {
    if (inUse != 0) {
        host::logPrint(2, "DsReq::init: inUse != 0!\n");
        qobAbort(kQobAbortEngineCheck);
    }
    next = prev = nullptr;
    owner = ownerRequest;
    ppList = nullptr;
    completion = onDisk;
    row = ownerRequest != nullptr ? DsMgr::rowOf(ownerRequest, ownerRequest->rowOffset) : 0;
    isLogEntry = 0;
    slot = 0;
    inUse = 1;
}

void DsReqList::append(DsReq* entry) {
    entry->next = nullptr;
    entry->prev = tail;
    if (tail != nullptr) {
        tail->next = entry;
    } else {
        head = entry;
    }
    tail = entry;
}

DsReq* DsReqList::popFront() {
    DsReq* entry = head;
    if (entry != nullptr) {
        remove(entry);
    }
    return entry;
}

void DsReqList::remove(DsReq* entry) {
    if (entry->prev != nullptr) {
        entry->prev->next = entry->next;
    } else if (head == entry) {
        head = entry->next;
    }
    if (entry->next != nullptr) {
        entry->next->prev = entry->prev;
    } else if (tail == entry) {
        tail = entry->prev;
    }
    entry->next = entry->prev = nullptr;
}

void DsReqList::appendAll(DsReqList& other) {
    while (DsReq* entry = other.popFront()) {
        append(entry);
    }
}

// ---- construction

DsMgr::DsMgr(RaidQob* owner, UCHAR* buffers, MemberDiskReq* recordRequest, MemberDiskReq* logRequest,
             UCHAR* recoveryBuffers)
    : engine(owner),
      map(nullptr),
      recordDisk(nullptr),
      recordMember(-1),
      recordSector(0),
      recordReq(recordRequest),
      logReq(logRequest),
      usedSlots(0),
      inactive(1),
      recordBusy(0),
      logBusy(0),
      record(reinterpret_cast<ULONG*>(buffers)),
      recordCopy(reinterpret_cast<ULONG*>(buffers + kDsRecordSlots * 4)),
      header(buffers + 2 * kDsRecordSlots * 4),
      flushing{},
      waiting{},
      overflow{},
      logWriting{},
      logPending{},
      logDone{},
      logCounter(0),
      logActive(0),
      logBytes(0),
      familyNumber(0),
      recordTries(0),
      logTries(0),
      logOnDisk(0),
      triedMembers(0),
      flushedForMove(0),
      cleanedSinceWrite(0),
      unflushedRows{},
      unflushedCount(0),
      takenOut(0),
      flushFor(0),
      flushMember(0),
      logFlushMember(0),
      memberFlushes(0),
      quietWaiters{},
      logSgl{},
      scratch(recoveryBuffers),
      candidates{},
      candidateCount(0),
      candidateAt(0),
      recordsValid(0),
      logDisk(nullptr),
      bestLog(-1),
      bestSequence(0),
      validLogs(0),
      recoveryDone{},
      logRecoveryNeeded(0),
      recoveryStep(0),
      recoveryMember(-1),
      recoverySlot(0),
      rowSector(0),
      rowLeft(0),
      pieceBytes(0),
      logCursor(0),
      entryCount(0),
      rowsRecovered(0),
      entriesRecovered(0),
      probeSector(-1),
      lostSectors(0),
      runFirst(0),
      runSectors(0),
      sectorsLost(0),
      lostUnlogged(0),
      recordWrites(0),
      logWrites(0),
      writeFailures(0) {
    memset(buffers, 0, 2 * kDsRecordSlots * 4 + kDsPpHeaderBuffer);
    resetLists();
}

ULONG DsMgr::allocationBytes(ULONG which) {
    switch (which) {
    case 0:
        return sizeof(DsMgr);
    case 1:
        return 2 * kDsRecordSlots * 4 + kDsPpHeaderBuffer;
    case 2:
    case 3:
        return sizeof(MemberDiskReq);
    default:
        return 2 * kDsRecoveryPieceBytes;
    }
}

ULONG DsMgr::memoryBytes() {
    ULONG bytes = 0;
    for (ULONG i = 0; i < kAllocations; ++i) {
        bytes += allocationBytes(i);
    }
    return bytes;
}

DsMgr* DsMgr::create(RaidQob* owner) {
    void* place = MemoryMgr::memAlloc(owner, allocationBytes(0));
    auto* buffers = static_cast<UCHAR*>(MemoryMgr::memAlloc(owner, allocationBytes(1)));
    void* a = MemoryMgr::memAlloc(owner, allocationBytes(2));
    void* b = MemoryMgr::memAlloc(owner, allocationBytes(3));
    auto* scratch = static_cast<UCHAR*>(MemoryMgr::memAlloc(owner, allocationBytes(4)));
    if (place == nullptr || buffers == nullptr || a == nullptr || b == nullptr || scratch == nullptr) {
        return nullptr;
    }
    // Both requests take flat buffers or an SGL of the manager's own: no
    // SGL area of their own.
    auto* recordRequest = new (a) MemberDiskReq(nullptr, 0);
    auto* logRequest = new (b) MemberDiskReq(nullptr, 0);
    recordRequest->engine = owner;
    logRequest->engine = owner;
    return new (place) DsMgr(owner, buffers, recordRequest, logRequest, scratch);
}

void DsMgr::resetLists() {
    // An empty record: slot i names slot i + 1 as the next free one.
    for (ULONG i = 0; i < kDsRecordSlots - 1; ++i) {
        record[i] = i + 1;
    }
    record[kDsRecordSlots - 1] = 0;
    usedSlots = 0;
    // Rows still owed a flush of the members are not carried over: the
    // members are flushed before the next record write instead.
    if (unflushedCount != 0) {
        cleanedSinceWrite = 1;
        unflushedCount = 0;
        takenOut = 0;
    }
    flushing.clear();
    waiting.clear();
    overflow.clear();
    logWriting.clear();
    logPending.clear();
    logDone.clear();
    logCounter = 0;
    logActive = 0;
}

bool DsMgr::diskGood(const Disk* disk) const {
    return disk != nullptr &&
           (disk->flags & (RaidMapDiskFlag::Usable | RaidMapDiskFlag::Failed)) == RaidMapDiskFlag::Usable;
}

// The record disk is still the disk at its member position, usable and not
// failed. A map change can put another disk there (a replacement, a rebuild
// in place): the journal then follows the member, never writing to a disk
// that has left the volume.
bool DsMgr::recordDiskCurrent() const {
    return recordDisk != nullptr && diskGood(recordDisk) && map != nullptr && recordMember >= 0 &&
           recordMember < map->memberCount && map->members[recordMember].disk == recordDisk &&
           map->members[recordMember].failed == 0;
}

// The journal goes on another disk: what the record on the old one names is
// not on the new one, so the members are flushed before the first record
// write there (the record written then names every row still in flight).
void DsMgr::chooseAgain() {
    Disk* before = recordDisk;
    chooseDisk(recordMember >= 0 && recordDisk != nullptr && diskGood(recordDisk) &&
                       map->members[recordMember].disk == recordDisk
                   ? recordMember
                   : -1);
    if (recordDisk != before) {
        cleanedSinceWrite = 1;
    }
}

// The first usable member after `startAfter` (member-table order) that the
// journal write in progress has not failed on yet.
bool DsMgr::chooseDisk(LONG startAfter) {
    recordDisk = nullptr;
    recordMember = -1;
    if (map == nullptr) {
        return false;
    }
    const LONG n = map->memberCount;
    for (LONG step = 1; step <= n; ++step) {
        const LONG m = startAfter < 0 ? step - 1 : (startAfter + step) % n;
        if (startAfter >= 0 && step == n) {
            break;  // every other member was tried
        }
        Disk* disk = map->members[m].disk;
        if ((triedMembers & (1u << m)) == 0 && map->members[m].failed == 0 && diskGood(disk)) {
            recordDisk = disk;
            recordMember = m;
            host::logPrint(4, "DsMgr::initDiskWithDsRec: %s Using DsRecord on '%s'\n",
                           map->volumeName != nullptr ? map->volumeName : "", disk->serial);
            refreshFamily();
            return true;
        }
    }
    return false;
}

// The log belongs to the array whose family number it carries. A volume is
// built before its array's metadata manager knows the family, so the number
// is taken again whenever the log is written or read.
void DsMgr::refreshFamily() {
    for (LONG m = 0; map != nullptr && m < map->memberCount; ++m) {
        if (MpbMgr* store = arrayStoreOf(engine, map->members[m].disk); store != nullptr) {
            familyNumber = store->family;
            return;
        }
    }
}

void DsMgr::setPbaOfDsRecord(ParityMap* parityMap) {
    map = parityMap;
    resetLists();
    inactive = 1;
    logOnDisk = 0;
    logDisk = nullptr;
    flushedForMove = 0;
    recordSector = 0;
    if (map != nullptr) {
        recordSector = map->startLba + map->levelLbaBias + map->stripeCount * static_cast<ULONG64>(map->stripBlocks);
    }
    chooseDisk(-1);
}

void DsMgr::setPbaOfDsRecord(ULONG64 sector) {
    if (usedSlots != 0) {
        host::logPrint(2, "DsMgr::setPbaOfDsRecord: %s DS Record not empty when origin is being set!\n",
                       map != nullptr && map->volumeName != nullptr ? map->volumeName : "");
        qobAbort(kQobAbortEngineCheck);
    }
    // The record at the new place does not name the rows still owed a flush.
    if (unflushedCount != 0) {
        cleanedSinceWrite = 1;
        unflushedCount = 0;
        takenOut = 0;
    }
    recordSector = sector;
    chooseDisk(-1);
}

bool DsMgr::dsRecordValid() {
    // The sectors behind the data are the journal's only while no other
    // volume and no reserved end lies there; metadata is outside input, and
    // a volume built before the rest of its array only learns it now. The
    // journal then stays silent rather than write into them.
    const RaidVol* volume = map != nullptr ? map->owner : nullptr;
    if (volume != nullptr && !volume->journalAreaFree()) {
        inactive = 1;
        noteWriteHoleCover(volume, WriteHoleCover::NoJournalArea);
        return false;
    }
    noteWriteHoleCover(volume, WriteHoleCover::Journaled);
    const bool valid = recordDisk != nullptr || (map != nullptr && map->state == kRaidMapDegraded);
    inactive = valid ? 0 : 1;
    return valid;
}

// Only ever towards silence: whether sectors that came free are the
// journal's again is for the next start to find out, with every volume's
// layout known.
bool DsMgr::yieldTakenArea() {
    const RaidVol* volume = map != nullptr ? map->owner : nullptr;
    if (volume != nullptr && !volume->journalAreaFree()) {
        inactive = 1;
        noteWriteHoleCover(volume, WriteHoleCover::NoJournalArea);
        return true;
    }
    return false;
}

// Busy also covers a flush sequence of the members ahead of a journal write
// and a metadata store: each ends soon, and a silent journal writes nothing
// after it.
bool DsMgr::afterWritesInFlight(const QobEvent& then) {
    if (!recordBusy && !logBusy) {
        return false;
    }
    engine->queueEvent(&quietWaiters, then);
    return true;
}

void DsMgr::wakeQuietWaiters() {
    if (!recordBusy && !logBusy && !quietWaiters.empty()) {
        engine->releaseEvents(&quietWaiters);
    }
}

ULONG DsMgr::rowOf(const RaidReq* request, ULONG64 lba) {
    const RaidMap* m = request->map;
    const ULONG64 rowBlocks = m->rowDataBlocks > 0 ? static_cast<ULONG64>(m->rowDataBlocks) : 1;
    // The volume LBA: the period's volume base plus the offset in it.
    const ULONG64 periods = m->memberRowBlocks != 0 ? request->rowBase / m->memberRowBlocks : 0;
    return static_cast<ULONG>((periods * m->rowBlocks + lba) / rowBlocks);
}

// ---- the record

void DsMgr::addDirtyEntry(DsReq* entry) {
    entry->isLogEntry = 0;
    if (record[0] == 0) {
        host::logPrint(4, "DsMgr::addDirtyEntry: %s DsRecord full.  Entry added to overflow list.\n",
                       map != nullptr && map->volumeName != nullptr ? map->volumeName : "");
        overflow.append(entry);
        return;
    }
    const ULONG slot = record[0];
    record[0] = record[slot];
    record[slot] = entry->row;
    entry->slot = static_cast<UCHAR>(slot);
    ++usedSlots;
    if (!recordBusy && waiting.empty()) {
        engine->eventQueue().post(flushDsRecord, this, 0);
    }
    waiting.append(entry);
}

void DsMgr::flushDsRecord(void* argument, ULONG_PTR) {
    auto* self = static_cast<DsMgr*>(argument);
    if (self->recordBusy || self->waiting.empty()) {
        return;
    }
    if (self->logBusy == 2) {
        // The log is being invalidated: a row it names must not be written
        // before the log stops naming it. The invalidation posts us again.
        return;
    }
    memcpy(self->recordCopy, self->record, kDsRecordSlots * 4);
    self->flushing.appendAll(self->waiting);
    self->recordBusy = 1;
    self->recordTries = 0;
    self->triedMembers = 0;
    if (!self->inactive &&
        (self->cleanedSinceWrite != 0 || self->takenOut >= kDsUnflushedRows || !self->nameUnflushed())) {
        // Rows this write drops had their member writes complete, perhaps
        // only into the members' caches: those go to the media first. The
        // copy names no row taken out: once the members are flushed, every
        // one of them is on the media.
        memcpy(self->recordCopy, self->record, kDsRecordSlots * 4);
        self->cleanedSinceWrite = 0;
        self->unflushedCount = 0;
        self->takenOut = 0;
        self->flushMember = 0;
        self->flushNextMember(false);
        return;
    }
    self->startRecordWrite();
}

// A row taken out of the record whose member writes may not be on the media
// yet: the record writes name it until the members are flushed.
void DsMgr::keepUnflushed(ULONG row) {
    ++takenOut;
    for (ULONG i = 0; i < unflushedCount; ++i) {
        if (unflushedRows[i] == row) {
            return;
        }
    }
    if (unflushedCount < kDsUnflushedRows) {
        unflushedRows[unflushedCount++] = row;
        return;
    }
    cleanedSinceWrite = 1;
}

// The copy about to be written names the rows still owed a flush, each in a
// slot the copy has free (the record in memory does not change). False when
// the copy has too few free slots: the members are flushed instead.
bool DsMgr::nameUnflushed() {
    for (ULONG i = 0; i < unflushedCount; ++i) {
        const ULONG slot = recordCopy[0];
        if (slot == 0 || slot >= kDsRecordSlots) {
            return false;
        }
        recordCopy[0] = recordCopy[slot];
        recordCopy[slot] = unflushedRows[i];
    }
    return true;
}

void DsMgr::startRecordWrite() {
    if (inactive) {
        recordBusy = 0;
        completeList(flushing);
        if (!waiting.empty()) {
            engine->eventQueue().post(flushDsRecord, this, 0);
        }
        wakeQuietWaiters();
        return;
    }
    if (!recordDiskCurrent()) {
        const Disk* before = recordDisk;
        chooseAgain();
        if (recordDisk != nullptr && recordDisk != before && !flushedForMove) {
            // The members first (the copy names no row taken out: once
            // they are flushed, every one of them is on the media).
            memcpy(recordCopy, record, kDsRecordSlots * 4);
            cleanedSinceWrite = 0;
            unflushedCount = 0;
            takenOut = 0;
            flushedForMove = 1;
            flushMember = 0;
            flushNextMember(false);
            return;
        }
    }
    flushedForMove = 0;
    if (recordDisk == nullptr) {
        markVolumeDirty(false);
        return;
    }
    ++recordWrites;
    if (!recordDisk->startDiskIo(recordReq, kWriteCommand, recordSector, kSector, recordCopy, false,
                                 QobEvent{flushComplete, this, 0}, kJournalOrigin, kOneDurableWrite)) {
        engine->eventQueue().post(flushComplete, this, 1);
    }
}

void DsMgr::recordWritten(void* argument, ULONG_PTR refused) {
    auto* self = static_cast<DsMgr*>(argument);
    if (refused != 0 || self->recordReq->request.status != 0) {
        ++self->writeFailures;
        host::logPrint(3, "DsMgr::flushComplete: %s DsRec flush to disk %s failed, retrying...\n",
                       self->map != nullptr && self->map->volumeName != nullptr ? self->map->volumeName : "",
                       self->recordDisk != nullptr ? self->recordDisk->serial : "");
        // A bounded number of tries on this member, then the next one.
        if (++self->recordTries >= kDsWriteRetries) {
            self->recordTries = 0;
            if (self->recordMember >= 0) {
                self->triedMembers |= 1u << self->recordMember;
            }
            self->chooseDisk(self->recordMember);
            if (self->recordDisk == nullptr) {
                self->markVolumeDirty(false);
                return;
            }
        }
        self->startRecordWrite();
        return;
    }
    self->recordBusy = 0;
    self->completeList(self->flushing);
    if (!self->waiting.empty()) {
        self->engine->eventQueue().post(flushDsRecord, self, 0);
    }
    self->wakeQuietWaiters();
}

void DsMgr::completeList(DsReqList& list) {
    while (DsReq* entry = list.popFront()) {
        // The entry waits for its owner's member writes now; the lists only
        // see it again when it is taken out.
        if (entry->isLogEntry != 0) {
            logDone.append(entry);
        }
        const QobEvent done = entry->completion;
        if (done.callback != nullptr) {
            done.callback(done.argument1, done.argument2);
        }
    }
}

// No member can carry the journal: the volume is dirty without a record, and
// the writes go on once the metadata says so.
void DsMgr::markVolumeDirty(bool forLog) {
    if (map != nullptr && map->owner != nullptr) {
        map->owner->dirtyStatus = RaidVolDirty::Dirty;
    }
    MpbMgr* store = nullptr;
    for (LONG m = 0; map != nullptr && m < map->memberCount && store == nullptr; ++m) {
        store = arrayStoreOf(engine, map->members[m].disk);
    }
    const QobEvent after{metadataStored, this, forLog ? 1u : 0u};
    if (store != nullptr) {
        store->storeMpbAfter(after, kMpbStoreConfigChange);
        return;
    }
    engine->eventQueue().post(after);
}

void DsMgr::metadataStored(void* argument, ULONG_PTR forLog) {
    auto* self = static_cast<DsMgr*>(argument);
    if (forLog != 0) {
        self->logBusy = 0;
        self->completeList(self->logWriting);
        self->wakeQuietWaiters();
        return;
    }
    self->recordBusy = 0;
    self->completeList(self->flushing);
    if (!self->waiting.empty()) {
        self->engine->eventQueue().post(flushDsRecord, self, 0);
    }
    self->wakeQuietWaiters();
}

// ---- the partial-parity log

void DsMgr::queuePpEntry(DsReq* entry) {
    entry->isLogEntry = 1;
    const bool wasEmpty = logPending.empty();
    logPending.append(entry);
    if (wasEmpty && logActive == 0 && !logBusy) {
        engine->eventQueue().post(flushPpLog, this, 0);
    }
}

void DsMgr::flushPpLog(void* argument, ULONG_PTR) {
    auto* self = static_cast<DsMgr*>(argument);
    if (self->logPending.empty() || self->logBusy || self->logActive != 0) {
        return;
    }
    memset(self->header, 0, kDsPpHeaderBuffer);
    UCHAR* listArea = self->logSgl + sizeof(SglEntry);
    ULONG listUsed = 0;
    ULONG dataBytes = 0;
    ULONG taken = 0;
    ULONG maxTransfer = self->recordDisk != nullptr && self->recordDisk->maxTransfer != 0
                            ? self->recordDisk->maxTransfer
                            : 0x20000;
    // The log ends inside the free sectors behind the volume: a disk that
    // takes larger transfers must not carry it into the next volume.
    if (maxTransfer > kDsMaxLogBytes) {
        maxTransfer = kDsMaxLogBytes;
    }
    while (!self->logPending.empty() && taken < kDsMaxPpEntries) {
        DsReq* entry = self->logPending.head;
        RaidReq* owner = entry->owner;
        const ParityWork& work = parityWork(owner);
        const SglEntry* pp = entry->ppList;
        const ULONG bytes = work.chunkBlocks * kSector;
        const ULONG listBytes = 8 + 8 * ((bytes + kPage - 1) / kPage);
        if (taken > 0 && (1024 + dataBytes + bytes > maxTransfer || listUsed + listBytes > kDsPpListAreaBytes)) {
            break;
        }
        if (listUsed + listBytes > kDsPpListAreaBytes) {
            // Cannot happen for an entry the maps build (the area holds the
            // worst one); refuse it rather than overrun the area.
            host::logPrint(2, "DsMgr::flushPpLog: entry of %u bytes does not fit\n", bytes);
            qobAbort(kQobAbortEngineCheck);
            break;
        }
        const ParityMap* m = static_cast<const ParityMap*>(owner->map);
        DsPpEntry record{};
        record.sector = owner->mapStart + owner->rowBase + m->levelLbaBias + work.rangeStart + work.chunkStart;
        record.length = bytes;
        record.dataMember = work.dataMember;
        record.parityMember = work.parityMember;
        UCHAR* at = self->header + kDsPpEntryOffset + taken * kDsPpEntryBytes;
        put64(at, record.sector);
        put32(at + 8, record.length);
        at[12] = record.dataMember;
        at[13] = record.parityMember;
        // The partial parity's own page list, not the last element.
        auto* element = reinterpret_cast<SglEntry*>(listArea + listUsed);
        element->length = bytes;
        element->flags = kSglTypePageList;
        element->reserved[0] = element->reserved[1] = element->reserved[2] = 0;
        const ULONG pages = (bytes + kPage - 1) / kPage;
        for (ULONG p = 0; p < pages; ++p) {
            element->pages()[p] = pp->pages()[p] & ~static_cast<ULONG64>(kPage - 1);
        }
        listUsed += listBytes;
        dataBytes += bytes;
        ++taken;
        self->logPending.popFront();
        self->logWriting.append(entry);
    }
    if (taken == 0) {
        host::logPrint(2, "DsMgr::flushPpLog: flushPpLog with no entries!\n");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    // Header element first, trailer (the same sector) last.
    auto* first = reinterpret_cast<SglEntry*>(self->logSgl);
    first->length = kDsPpHeaderBytes;
    first->flags = kSglTypeBuffer;
    first->reserved[0] = first->reserved[1] = first->reserved[2] = 0;
    first->address = reinterpret_cast<ULONG64>(self->header);
    auto* last = reinterpret_cast<SglEntry*>(listArea + listUsed);
    last->length = kDsPpHeaderBytes;
    last->flags = kSglTypeBuffer | kSglLast;
    last->reserved[0] = last->reserved[1] = last->reserved[2] = 0;
    last->address = reinterpret_cast<ULONG64>(self->header);
    ++self->logCounter;
    self->refreshFamily();
    put32(self->header + 0, self->familyNumber);
    put32(self->header + 4, self->logCounter);
    put64(self->header + 8, self->recordSector + (1024 + dataBytes) / kSector);
    put32(self->header + 16, taken);
    self->logActive = taken;
    self->logBytes = 1024 + dataBytes;
    self->logBusy = 1;
    self->logTries = 0;
    self->triedMembers = 0;
    self->startLogWrite();
}

void DsMgr::startLogWrite() {
    if (inactive) {
        logBusy = 0;
        completeList(logWriting);
        wakeQuietWaiters();
        return;
    }
    if (!recordDiskCurrent()) {
        chooseAgain();
    }
    if (recordDisk == nullptr) {
        markVolumeDirty(true);
        return;
    }
    ++logWrites;
    if (!recordDisk->startDiskIo(logReq, kWriteCommand, recordSector + 1, logBytes, logSgl, true,
                                 QobEvent{flushPpLogDone, this, 0}, kJournalOrigin, kOneDurableWrite)) {
        engine->eventQueue().post(flushPpLogDone, this, 1);
    }
}

void DsMgr::logWritten(void* argument, ULONG_PTR refused) {
    auto* self = static_cast<DsMgr*>(argument);
    if (refused != 0 || self->logReq->request.status != 0) {
        ++self->writeFailures;
        host::logPrint(3, "DsMgr::flushPpLogDone: %s DsMgr flushPpLog to disk %s failed, retrying...\n",
                       self->map != nullptr && self->map->volumeName != nullptr ? self->map->volumeName : "",
                       self->recordDisk != nullptr ? self->recordDisk->serial : "");
        if (++self->logTries >= kDsWriteRetries) {
            self->logTries = 0;
            const LONG failed = self->recordMember;
            if (failed >= 0) {
                self->triedMembers |= 1u << failed;
            }
            self->chooseDisk(failed);
            // The log on the new member starts afresh: the record there too.
            if (self->recordDisk != nullptr) {
                self->engine->eventQueue().post(flushDsRecord, self, 0);
            }
        }
        self->startLogWrite();
        return;
    }
    self->logBusy = 0;
    self->logOnDisk = 1;
    self->logDisk = self->recordDisk;
    self->completeList(self->logWriting);
    self->wakeQuietWaiters();
}

void DsMgr::markEntryClean(DsReq* entry) {
    if (entry->inUse == 0) {
        host::logPrint(2, "DsMgr::markEntryClean: dsReq->inUse == 0!\n");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    entry->inUse = 0;
    if (entry->isLogEntry == 0) {
        // Still queued (never flushed): it leaves its list first.
        DsReqList* const lists[] = {&waiting, &overflow, &flushing};
        for (DsReqList* list : lists) {
            for (DsReq* e = list->head; e != nullptr; e = e->next) {
                if (e == entry) {
                    list->remove(entry);
                    break;
                }
            }
        }
        if (entry->slot != 0) {
            record[entry->slot] = record[0];
            record[0] = entry->slot;
            entry->slot = 0;
            --usedSlots;
            keepUnflushed(entry->row);
        }
        if (DsReq* next = overflow.popFront()) {
            addDirtyEntry(next);
        }
        return;
    }
    logDone.remove(entry);
    if (logActive > 0) {
        --logActive;
    }
    if (logActive != 0) {
        return;
    }
    // Every write of the log is done: the log on disk names rows that later
    // writes may change, so it stops naming them before any other write of
    // this volume's journal goes out.
    if (logOnDisk != 0 && recordDisk != nullptr && !inactive) {
        logBusy = 2;
        logActive = 1;
        // The entries' member writes reach the media before the log stops
        // naming them.
        logFlushMember = 0;
        flushNextMember(true);
        return;
    }
    if (!logPending.empty()) {
        engine->eventQueue().post(flushPpLog, this, 0);
    }
}

void DsMgr::startInvalidate() {
    memset(header + 16, 0, 4);
    put32(header + 0, familyNumber + 1);
    // A journal that fell silent while its members were being flushed no
    // longer owns the sectors: the log there is not its own to invalidate.
    Disk* disk = logDisk != nullptr && diskGood(logDisk) ? logDisk : recordDisk;
    if (inactive != 0 || disk == nullptr ||
        !disk->startDiskIo(logReq, kWriteCommand, recordSector + 1, kSector, header, false,
                           QobEvent{invalidateDone, this, 0}, kJournalOrigin, kOneDurableWrite)) {
        engine->eventQueue().post(invalidateDone, this, 1);
    }
}

// One member after the other: SYNCHRONIZE CACHE, then the journal write
// that was waiting for it. A member that fails the flush is left to the
// map; the journal goes on.
void DsMgr::flushNextMember(bool forLog) {
    // The record's sequence and the log's each have their own request.
    MemberDiskReq* request = forLog ? logReq : recordReq;
    LONG& next = forLog ? logFlushMember : flushMember;
    while (map != nullptr && next < map->memberCount) {
        const LONG m = next++;
        Disk* disk = map->members[m].disk;
        if (map->members[m].failed != 0 || !diskGood(disk)) {
            continue;
        }
        ++memberFlushes;
        if (disk->startDiskIo(request, QobIoCmd::Synchronize, 0, 0, nullptr, false,
                              QobEvent{forLog ? logMemberFlushed : memberFlushed, this, 0}, kJournalOrigin, 0)) {
            return;
        }
    }
    if (forLog) {
        startInvalidate();
    } else {
        startRecordWrite();
    }
}

void DsMgr::recordMembersFlushed(void* argument, ULONG_PTR) { static_cast<DsMgr*>(argument)->flushNextMember(false); }

void DsMgr::logMembersFlushed(void* argument, ULONG_PTR) { static_cast<DsMgr*>(argument)->flushNextMember(true); }

void DsMgr::inLoop(SequenceLoop& loop, QobEventCallback step, ULONG_PTR word) {
    loop.next = step;
    loop.word = word;
    if (loop.running != 0) {
        // Completed inside the step that issued it: that step returns first.
        return;
    }
    loop.running = 1;
    while (loop.next != nullptr) {
        const QobEventCallback next = loop.next;
        loop.next = nullptr;
        next(this, loop.word);
    }
    loop.running = 0;
}

void DsMgr::flushComplete(void* argument, ULONG_PTR refused) {
    auto* self = static_cast<DsMgr*>(argument);
    self->inLoop(self->recordLoop, recordWritten, refused);
}

void DsMgr::memberFlushed(void* argument, ULONG_PTR word) {
    auto* self = static_cast<DsMgr*>(argument);
    self->inLoop(self->recordLoop, recordMembersFlushed, word);
}

void DsMgr::flushPpLogDone(void* argument, ULONG_PTR refused) {
    auto* self = static_cast<DsMgr*>(argument);
    self->inLoop(self->logLoop, logWritten, refused);
}

void DsMgr::logMemberFlushed(void* argument, ULONG_PTR word) {
    auto* self = static_cast<DsMgr*>(argument);
    self->inLoop(self->logLoop, logMembersFlushed, word);
}

void DsMgr::invalidateDone(void* argument, ULONG_PTR refused) {
    auto* self = static_cast<DsMgr*>(argument);
    self->inLoop(self->logLoop, logInvalidated, refused);
}

void DsMgr::logInvalidated(void* argument, ULONG_PTR) {
    auto* self = static_cast<DsMgr*>(argument);
    // With or without error: a failed invalidation leaves a log whose
    // entries' rows recovery recomputes from partial parity XOR data, which
    // the record flush that follows supersedes for any later write.
    self->logBusy = 0;
    self->logActive = 0;
    self->logOnDisk = 0;
    if (!self->logPending.empty()) {
        self->engine->eventQueue().post(flushPpLog, self, 0);
    }
    if (!self->waiting.empty()) {
        self->engine->eventQueue().post(flushDsRecord, self, 0);
    }
    self->wakeQuietWaiters();
}
