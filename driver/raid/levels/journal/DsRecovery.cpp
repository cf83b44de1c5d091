// Recovery of a parity volume's write hole at start, from its journal on
// disk. One member I/O at a time, a page at a time, before the volume takes
// host I/O. Everything read back from the disk is checked before it steers
// an I/O: a record or log that does not make sense leaves the volume dirty.
#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr ULONG kSector = 512;
constexpr UCHAR kRead = 0x28;
constexpr UCHAR kWrite = 0x2A;
constexpr USHORT kRecoveryOrigin = 54;
constexpr ULONG kVisited = 0xFFFFFFFFu;

namespace Step {
constexpr UCHAR Record = 1;
constexpr UCHAR RowRead = 2;
constexpr UCHAR RowWrite = 3;
constexpr UCHAR LogHeader = 4;
constexpr UCHAR LogTrailer = 5;
constexpr UCHAR PartialRead = 6;
constexpr UCHAR DataRead = 7;
constexpr UCHAR ParityWrite = 8;
constexpr UCHAR SectorRead = 9;
constexpr UCHAR LogInvalidate = 10;
}  // namespace Step

static_assert(kDsRecoveryCandidates >= 2 * static_cast<ULONG>(kRaidMapMaxMembers), "both maps' members fit");

// A read that failed on the medium (or on a range already known lost)
// leaves the rest of the member readable; any other failure is the member's.
bool lostOnMedium(USHORT detail) {
    return detail == QobIoDetail::MediumError || detail == QobIoDetail::KnownBadBlock;
}

ULONG get32(const UCHAR* p) {
    ULONG v = 0;
    for (ULONG i = 0; i < 4; ++i) {
        v |= static_cast<ULONG>(p[i]) << (8 * i);
    }
    return v;
}

void put32le(UCHAR* p, ULONG v) {
    for (ULONG i = 0; i < 4; ++i) {
        p[i] = static_cast<UCHAR>(v >> (8 * i));
    }
}

ULONG64 get64(const UCHAR* p) {
    ULONG64 v = 0;
    for (ULONG i = 0; i < 8; ++i) {
        v |= static_cast<ULONG64>(p[i]) << (8 * i);
    }
    return v;
}

void xorInto(UCHAR* into, const UCHAR* from, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) {
        into[i] ^= from[i];
    }
}

const char* nameOf(const ParityMap* map) {
    return map != nullptr && map->volumeName != nullptr ? map->volumeName : "";
}

}  // namespace

ULONG64 DsMgr::memberBase() const { return map->startLba + map->levelLbaBias; }

void DsMgr::initDirtyStripes(const QobEvent& done) {
    recoveryDone = done;
    logRecoveryNeeded = 0;
    rowsRecovered = 0;
    sectorsLost = 0;
    lostUnlogged = 0;
    entriesRecovered = 0;
    // Sectors that are not the journal's hold another volume's data or
    // nothing of ours: what they say is never replayed.
    if (map == nullptr || recordDisk == nullptr || scratch == nullptr ||
        (map->owner != nullptr && !map->owner->journalAreaFree())) {
        host::logPrint(4, "DsMgr::initDirtyStripes: %s DsRecord not valid in MPB, dirtyStatus: %x\n", nameOf(map),
                       map != nullptr && map->owner != nullptr ? static_cast<unsigned>(map->owner->dirtyStatus) : 0u);
        endRecovery(false);
        return;
    }
    refreshFamily();
    collectCandidates();
    // A migrating volume (a rebuild) wrote its rows beyond the migrated part
    // through the map it leaves: degraded there, those writes are in the
    // partial-parity log.
    const RaidVol* volume = map->owner;
    const bool leavingDegraded = volume != nullptr && volume->migrating != 0 && volume->highMap != nullptr &&
                                 volume->highMap != map && volume->highMap->state == kRaidMapDegraded;
    logRecoveryNeeded = map->state == kRaidMapDegraded || leavingDegraded ? 1 : 0;
    if (map->state == kRaidMapNormal || map->state == kRaidMapUninitialised) {
        host::logPrint(4, "DsMgr::initDirtyStripes: %s DsRecord valid in MPB, reading in record\n", nameOf(map));
        candidateAt = 0;
        recordsValid = 0;
        readCandidateRecord();
        return;
    }
    if (logRecoveryNeeded != 0) {
        startLogRecovery();
        return;
    }
    endRecovery(false);
}

// The disk the record would be chosen on now comes first; then each other
// disk that either map counts as a usable member, once.
void DsMgr::collectCandidates() {
    candidateCount = 0;
    auto add = [this](Disk* disk) {
        for (ULONG i = 0; i < candidateCount; ++i) {
            if (candidates[i] == disk) {
                return;
            }
        }
        if (candidateCount < kDsRecoveryCandidates) {
            candidates[candidateCount++] = disk;
        }
    };
    add(recordDisk);
    const RaidMap* maps[2] = {map, map->owner != nullptr ? map->owner->highMap : nullptr};
    for (const RaidMap* each : maps) {
        if (each == nullptr || !RaidVol::isParityLevel(each)) {
            continue;
        }
        for (LONG m = 0; m < each->memberCount && m < kRaidMapMaxMembers; ++m) {
            Disk* disk = each->members[m].disk;
            if (each->members[m].failed == 0 && diskGood(disk)) {
                add(disk);
            }
        }
    }
}

bool DsMgr::recoveryIo(Disk* disk, UCHAR command, ULONG64 sector, ULONG bytes, void* buffer) {
    const UCHAR flags = command == kWrite ? MdrFlag::FlushAfterWrite : 0;
    if (disk == nullptr || !disk->startDiskIo(logReq, command, sector, bytes, buffer, false,
                                              QobEvent{recoveryIoDone, this, 0}, kRecoveryOrigin, flags)) {
        engine->eventQueue().post(recoveryIoDone, this, 1);
        return false;
    }
    return true;
}

void DsMgr::recoveryIoDone(void* argument, ULONG_PTR refused) {
    auto* self = static_cast<DsMgr*>(argument);
    self->recoveryDue = 1;
    self->recoveryRefused = refused;
    if (self->recoveryLooping != 0) {
        // Completed inside the step that issued it: that step returns first.
        return;
    }
    self->recoveryLooping = 1;
    while (self->recoveryDue != 0) {
        self->recoveryDue = 0;
        self->recoveryStepDone(self->recoveryRefused);
    }
    self->recoveryLooping = 0;
}

void DsMgr::recoveryStepDone(ULONG_PTR refused) {
    DsMgr* self = this;
    const bool ok = refused == 0 && self->logReq->request.status == 0;
    switch (self->recoveryStep) {
    case Step::Record:
        if (!ok) {
            // The rows this disk's record names are unknown: the volume
            // stays dirty and is checked whole.
            host::logPrint(3, "DsMgr::readDsRecordDone: %s DsRec read to disk %s failed, invalidating record\n",
                           nameOf(self->map), self->candidates[self->candidateAt]->serial);
            self->endRecovery(false);
            return;
        }
        self->recordRead();
        return;
    case Step::RowRead:
        if (!ok) {
            if (refused == 0 && lostOnMedium(self->logReq->request.detail)) {
                // Some sectors of the piece cannot be read: find which, one
                // sector at a time, and recompute the rest.
                self->probeSector = -1;
                self->probeNextSector();
                return;
            }
            // The row cannot be recomputed: its member is failed, and the
            // scan goes on with the map as it now is.
            self->map->failMember(self->recoveryMember);
            self->nextRow();
            return;
        }
        xorInto(self->scratch, self->scratch + kDsRecoveryPieceBytes, self->pieceBytes);
        self->rowPieceStep();
        return;
    case Step::SectorRead:
        if (!ok) {
            if (refused != 0 || !lostOnMedium(self->logReq->request.detail)) {
                self->map->failMember(self->recoveryMember);
                self->nextRow();
                return;
            }
            self->sectorLost();
        }
        self->probeNextSector();
        return;
    case Step::RowWrite:
        if (!ok) {
            self->map->failMember(self->recoveryMember);
            self->nextRow();
            return;
        }
        self->writeParityRun(self->runFirst + self->runSectors);
        return;
    case Step::LogInvalidate:
        if (!ok) {
            // A log left valid would be replayed again after a later dirty
            // shutdown, over data written since.
            host::logPrint(3, "DsMgr::parityInitComplete: %s Partial parity log on %s not invalidated\n",
                           nameOf(self->map), self->candidates[self->candidateAt]->serial);
            self->endRecovery(false);
            return;
        }
        ++self->candidateAt;
        self->invalidateNextLog();
        return;
    case Step::LogHeader:
        if (!ok) {
            host::logPrint(3, "DsMgr::readPpLogHdrDone: %s Partial parity log header unreadable - staying dirty\n",
                           nameOf(self->map));
            self->endRecovery(false);
            return;
        }
        self->logHeaderRead();
        return;
    case Step::LogTrailer:
        if (!ok) {
            host::logPrint(3,
                           "DsMgr::readPpLogTrailerDone: %s Partial parity log trailer unreadable - staying dirty\n",
                           nameOf(self->map));
            self->endRecovery(false);
            return;
        }
        self->logTrailerRead();
        return;
    case Step::PartialRead:
    case Step::DataRead:
    case Step::ParityWrite:
        if (!ok) {
            host::logPrint(3, "DsMgr::readPpDone: %s Partial parity read FAILED\n", nameOf(self->map));
            self->endRecovery(false);
            return;
        }
        self->entryPieceStep();
        return;
    default:
        return;
    }
}

// ---- the record

void DsMgr::readCandidateRecord() {
    if (candidateAt >= candidateCount) {
        host::logPrint(4, "DsMgr::initNextStripe: %s Dirty Stripe Parity Init complete\n", nameOf(map));
        if (logRecoveryNeeded != 0) {
            startLogRecovery();
            return;
        }
        // A lost sector the bad-block log could not take leaves the volume
        // dirty: the whole-volume check that follows a dirty start must see it.
        endRecovery((map->state == kRaidMapNormal || map->state == kRaidMapUninitialised) && lostUnlogged == 0);
        return;
    }
    recoveryStep = Step::Record;
    recoveryIo(candidates[candidateAt], kRead, recordSector, kSector, recordCopy);
}

void DsMgr::recordRead() {
    host::logPrint(4, "DsMgr::readDsRecordDone: %s Successfully read in DsRecord\n", nameOf(map));
    // Walk the free list; what it reaches holds no row. A list that leaves
    // the record or comes back on itself is not a record we wrote: on the
    // disk the record is chosen on that leaves the volume dirty, elsewhere
    // the disk simply holds none (a record is written whole, in one sector).
    // Nor does a sector never written (zeros) on a disk other than that one.
    bool zeros = true;
    for (ULONG i = 0; i < kDsRecordSlots && zeros; ++i) {
        zeros = recordCopy[i] == 0;
    }
    if (zeros && candidateAt != 0) {
        ++candidateAt;
        readCandidateRecord();
        return;
    }
    ULONG next = recordCopy[0];
    recordCopy[0] = kVisited;
    while (next != 0) {
        if (next >= kDsRecordSlots || recordCopy[next] == kVisited) {
            if (candidateAt != 0) {
                ++candidateAt;
                readCandidateRecord();
                return;
            }
            host::logPrint(3, "DsMgr::readDsRecordDone: %s DsRecord free list broken, invalidating record\n",
                           nameOf(map));
            endRecovery(false);
            return;
        }
        const ULONG following = recordCopy[next];
        recordCopy[next] = kVisited;
        next = following;
    }
    ++recordsValid;
    recoverySlot = 0;
    nextRow();
}

bool DsMgr::inDegradedPart(ULONG row) const {
    // A row a rebuild had not reached when it last stored its place is the
    // degraded map's: the new disk holds nothing of it for sure, so its
    // parity is not recomputed from it (the writes made there degraded are
    // in the partial-parity log).
    const RaidVol* volume = map->owner;
    if (volume == nullptr || volume->migrating == 0 || volume->migrType != MigrType::Rebuild ||
        volume->highMap == nullptr || volume->highMap == map ||
        (volume->highMap->state != kRaidMapDegraded && volume->highMap->state != kRaidMapFailed)) {
        return false;
    }
    ULONG bytes = 0;
    ULONG pieces = 0;
    volume->highMap->getRebuildUnit(&bytes, &pieces);
    const ULONG64 dataMembers = map->stripBlocks > 0 ? static_cast<ULONG64>(map->rowDataBlocks) / map->stripBlocks : 1;
    const ULONG64 unitSectors = static_cast<ULONG64>(bytes / kSector) * (dataMembers != 0 ? dataMembers : 1);
    return static_cast<ULONG64>(row) * static_cast<ULONG64>(map->rowDataBlocks) >= unitSectors * volume->currentUnit;
}

void DsMgr::nextRow() {
    const ULONG64 strip = static_cast<ULONG64>(map->stripBlocks);
    while (++recoverySlot < kDsRecordSlots) {
        const ULONG row = recordCopy[recoverySlot];
        if (row == kVisited) {
            continue;
        }
        // A row named twice (a record never written holds zeros: every slot
        // names row 0) is recomputed once.
        for (ULONG later = recoverySlot; later < kDsRecordSlots; ++later) {
            if (recordCopy[later] == row) {
                recordCopy[later] = kVisited;
            }
        }
        if (map->state != kRaidMapNormal && map->state != kRaidMapUninitialised) {
            continue;
        }
        if (static_cast<ULONG64>(row) >= map->stripeCount || inDegradedPart(row)) {
            continue;
        }
        host::logPrint(4, "DsMgr::initNextStripe: %s Initializing stripe %x from record entry %x\n", nameOf(map),
                       row, recoverySlot);
        rowSector = static_cast<ULONG64>(row) * strip;
        rowLeft = static_cast<ULONG>(strip * kSector);
        startRowPiece();
        return;
    }
    // The next disk's record.
    ++candidateAt;
    readCandidateRecord();
}

// One page of the row: the XOR of its data columns, then the parity.
void DsMgr::startRowPiece() {
    pieceBytes = rowLeft < kDsRecoveryPieceBytes ? rowLeft : kDsRecoveryPieceBytes;
    memset(scratch, 0, pieceBytes);
    recoveryMember = -1;
    lostSectors = 0;
    rowPieceStep();
}

// A sector of the piece on the member being read, alone; after the last one
// the piece's reads (with the lost sectors zero) join the parity.
void DsMgr::probeNextSector() {
    UCHAR* into = scratch + kDsRecoveryPieceBytes;
    if (++probeSector < static_cast<LONG>(pieceBytes / kSector)) {
        recoveryStep = Step::SectorRead;
        recoveryIo(map->members[recoveryMember].disk, kRead, memberBase() + rowSector + probeSector, kSector,
                   into + probeSector * kSector);
        return;
    }
    xorInto(scratch, into, pieceBytes);
    rowPieceStep();
}

// The row is dirty: its parity may not agree with its data, so the lost
// sector cannot be rebuilt from the others - that would write a guess as
// data. It is entered in the bad-block log as lost instead, and the parity
// at its place is not written (nothing computed from a failed read is).
void DsMgr::sectorLost() {
    const ULONG64 sector = memberBase() + rowSector + static_cast<ULONG64>(probeSector);
    memset(scratch + kDsRecoveryPieceBytes + probeSector * kSector, 0, kSector);
    lostSectors |= 1u << probeSector;
    ++sectorsLost;
    const bool logged = logLostSector(recoveryMember, sector);
    if (!logged) {
        lostUnlogged = 1;
    }
    host::logPrint(3, "DsMgr::initNextStripe: %s member %d sector %llx unreadable: %s\n", nameOf(map),
                   static_cast<int>(recoveryMember), static_cast<unsigned long long>(sector),
                   logged ? "entered in the bad-block log" : "no bad-block log took it, volume stays dirty");
}

bool DsMgr::logLostSector(LONG member, ULONG64 sector) {
    Disk* disk = member >= 0 && member < map->memberCount ? map->members[member].disk : nullptr;
    if (disk == nullptr) {
        return false;
    }
    if (engine->addBadBlocks != nullptr) {
        engine->addBadBlocks(engine, disk, sector, sector);
        return true;
    }
    BbmLogMgr* log = disk->getBbmLogMgr();
    if (log == nullptr || disk->badBlocks == nullptr) {
        return false;
    }
    bool store = false;
    if (log->addInterval(reinterpret_cast<BbmTree*>(disk->badBlocks), sector, sector, true, &store) !=
        BbmAddResult::Added) {
        return false;
    }
    if (store && engine->raidCfgMgr != nullptr) {
        CfgDisk* record = engine->raidCfgMgr->findCfgDiskBySerial(disk->serial);
        if (record != nullptr && record->array != nullptr && record->array->mpbMgr != nullptr) {
            record->array->mpbMgr->storeMpb(kMpbStoreConfigChange);
        }
    }
    return true;
}

// The parity of the piece goes out in runs of sectors whose data was all
// read; the piece ends after the last run.
void DsMgr::writeParityRun(ULONG from) {
    const ULONG sectors = pieceBytes / kSector;
    ULONG first = from;
    while (first < sectors && (lostSectors & (1u << first)) != 0) {
        ++first;
    }
    if (first >= sectors) {
        rowSector += sectors;
        rowLeft -= pieceBytes;
        if (rowLeft == 0) {
            ++rowsRecovered;
            nextRow();
            return;
        }
        startRowPiece();
        return;
    }
    ULONG end = first;
    while (end < sectors && (lostSectors & (1u << end)) == 0) {
        ++end;
    }
    runFirst = first;
    runSectors = end - first;
    recoveryStep = Step::RowWrite;
    recoveryIo(map->members[recoveryMember].disk, kWrite, memberBase() + rowSector + first, runSectors * kSector,
               scratch + first * kSector);
}

void DsMgr::rowPieceStep() {
    const LONG parity = map->parityMember(rowSector);
    while (++recoveryMember < map->memberCount) {
        if (recoveryMember == parity) {
            continue;
        }
        if (!map->memberHealthy(recoveryMember)) {
            map->failMember(recoveryMember);
            nextRow();
            return;
        }
        recoveryStep = Step::RowRead;
        recoveryIo(map->members[recoveryMember].disk, kRead, memberBase() + rowSector, pieceBytes,
                   scratch + kDsRecoveryPieceBytes);
        return;
    }
    recoveryMember = parity;
    if (!map->memberHealthy(parity)) {
        map->failMember(parity);
        nextRow();
        return;
    }
    writeParityRun(0);
}

// ---- the partial-parity log

// Every candidate's log is looked at: the newest valid one (by its
// sequence) is the one whose writes may have been cut; an older one still
// valid names writes long done, whose partial parity no longer matches.
void DsMgr::startLogRecovery() {
    host::logPrint(4, "DsMgr::startRebuildFromPpLog: %s Read partial parity log header record\n", nameOf(map));
    candidateAt = 0;
    bestLog = -1;
    bestSequence = 0;
    validLogs = 0;
    logDisk = nullptr;
    readCandidateLog();
}

// Each candidate's header and trailer are read into the scratch pages; the
// best one so far is kept in the header buffer.
void DsMgr::readCandidateLog() {
    if (candidateAt >= candidateCount) {
        logFound();
        return;
    }
    recoveryStep = Step::LogHeader;
    recoveryIo(candidates[candidateAt], kRead, recordSector + 1, kSector, scratch);
}

void DsMgr::logHeaderRead() {
    if (get32(scratch) != familyNumber) {
        host::logPrint(4, "DsMgr::readPpLogHdrDone: %s Partial parity log header invalid - going clean\n", nameOf(map));
        ++candidateAt;
        readCandidateLog();
        return;
    }
    const ULONG64 trailer = get64(scratch + 8);
    // The trailer lies in the journal's own sectors, behind the header.
    if (trailer < recordSector + 2 || trailer > recordSector + kDsJournalAreaSectors - 1) {
        host::logPrint(3, "DsMgr::readPpLogHdrDone: %s Partial parity log trailer sector out of range - staying dirty\n",
                       nameOf(map));
        endRecovery(false);
        return;
    }
    host::logPrint(4, "DsMgr::readPpLogHdrDone: %s Read partial parity log trailer record\n", nameOf(map));
    recoveryStep = Step::LogTrailer;
    recoveryIo(candidates[candidateAt], kRead, trailer, kSector, scratch + kDsRecoveryPieceBytes);
}

bool DsMgr::entryValid(ULONG index, ULONG64* sector, ULONG* length, LONG* dataMember, LONG* parityMember) const {
    const UCHAR* at = header + kDsPpEntryOffset + index * kDsPpEntryBytes;
    *sector = get64(at);
    *length = get32(at + 8);
    *dataMember = at[12];
    *parityMember = at[13];
    const ULONG64 first = memberBase();
    const ULONG64 end = first + map->stripeCount * static_cast<ULONG64>(map->stripBlocks);
    return *length != 0 && *length % kSector == 0 && *length <= kDsMaxLogBytes && *dataMember < map->memberCount &&
           *parityMember < map->memberCount && *dataMember != *parityMember && *sector >= first && *sector < end &&
           *length / kSector <= end - *sector;
}

void DsMgr::logTrailerRead() {
    if (memcmp(scratch + kDsRecoveryPieceBytes, scratch, kDsPpHeaderBytes) != 0) {
        host::logPrint(4, "DsMgr::readPpLogTrailerDone: %s Partial parity log INVALID, going clean\n", nameOf(map));
        ++candidateAt;
        readCandidateLog();
        return;
    }
    // The entries must describe exactly the data between header and trailer
    // (entryValid reads the header buffer: the candidate goes there to be
    // checked, and the best one so far is put back if it loses).
    UCHAR kept[kDsPpHeaderBytes];
    memcpy(kept, header, kDsPpHeaderBytes);
    memcpy(header, scratch, kDsPpHeaderBytes);
    const ULONG count = get32(header + 16);
    ULONG64 dataSectors = 0;
    bool valid = count <= kDsMaxPpEntries;
    for (ULONG i = 0; valid && i < count; ++i) {
        ULONG64 sector = 0;
        ULONG length = 0;
        LONG data = 0;
        LONG parity = 0;
        valid = entryValid(i, &sector, &length, &data, &parity);
        dataSectors += length / kSector;
    }
    if (!valid || recordSector + 2 + dataSectors != get64(header + 8)) {
        host::logPrint(3, "DsMgr::readPpLogTrailerDone: %s Partial parity log entries malformed - staying dirty\n",
                       nameOf(map));
        endRecovery(false);
        return;
    }
    validLogs |= 1u << candidateAt;
    const ULONG sequence = get32(header + 4);
    if (bestLog < 0 || sequence > bestSequence) {
        bestLog = static_cast<LONG>(candidateAt);
        bestSequence = sequence;
    } else {
        memcpy(header, kept, kDsPpHeaderBytes);
    }
    ++candidateAt;
    readCandidateLog();
}

// Every candidate looked at: the newest valid log is replayed.
void DsMgr::logFound() {
    if (bestLog < 0) {
        endRecovery(true);
        return;
    }
    if ((validLogs & ~(1u << bestLog)) != 0) {
        host::logPrint(3, "DsMgr::readPpLogTrailerDone: %s several valid partial parity logs, replaying sequence %u\n",
                       nameOf(map), bestSequence);
    }
    logDisk = candidates[bestLog];
    entryCount = get32(header + 16);
    recoverySlot = 0;
    logCursor = recordSector + 2;
    rowLeft = 0;
    nextEntry();
}

// A replayed log stays on its disk until the journal writes there again;
// were the volume to stop dirty before that, it would be replayed once more
// over data written since. Each valid log found is made invalid (the family
// field one on, as at run time) before the volume goes on.
void DsMgr::invalidateNextLog() {
    while (candidateAt < candidateCount && (validLogs & (1u << candidateAt)) == 0) {
        ++candidateAt;
    }
    if (candidateAt >= candidateCount) {
        endRecovery(true);
        return;
    }
    memset(scratch, 0, kDsPpHeaderBytes);
    put32le(scratch, familyNumber + 1);
    recoveryStep = Step::LogInvalidate;
    recoveryIo(candidates[candidateAt], kWrite, recordSector + 1, kSector, scratch);
}

void DsMgr::nextEntry() {
    if (recoverySlot >= entryCount) {
        candidateAt = 0;
        invalidateNextLog();
        return;
    }
    ULONG64 sector = 0;
    ULONG length = 0;
    LONG data = 0;
    LONG parity = 0;
    entryValid(recoverySlot, &sector, &length, &data, &parity);
    host::logPrint(4, "DsMgr::readPpDone: %s Partial parity entry %d: pba %llu, len %d, data %d, pty %d\n",
                   nameOf(map), static_cast<int>(recoverySlot), static_cast<unsigned long long>(sector),
                   static_cast<int>(length), static_cast<int>(data), static_cast<int>(parity));
    rowSector = sector;
    rowLeft = length;
    pieceBytes = rowLeft < kDsRecoveryPieceBytes ? rowLeft : kDsRecoveryPieceBytes;
    recoveryStep = Step::PartialRead;
    recoveryIo(logDisk, kRead, logCursor, pieceBytes, scratch);
}

// Partial parity read -> data read (when the data member is there) ->
// parity write (when the parity member is there) -> next piece.
void DsMgr::entryPieceStep() {
    ULONG64 sector = 0;
    ULONG length = 0;
    LONG data = 0;
    LONG parity = 0;
    entryValid(recoverySlot, &sector, &length, &data, &parity);
    if (recoveryStep == Step::PartialRead && map->memberHealthy(data)) {
        recoveryStep = Step::DataRead;
        recoveryIo(map->members[data].disk, kRead, rowSector, pieceBytes, scratch + kDsRecoveryPieceBytes);
        return;
    }
    if (recoveryStep == Step::DataRead) {
        xorInto(scratch, scratch + kDsRecoveryPieceBytes, pieceBytes);
    }
    // A missing data member: the partial parity is the new parity itself
    // (the write went to that member's strip).
    if (recoveryStep != Step::ParityWrite && map->memberHealthy(parity)) {
        recoveryStep = Step::ParityWrite;
        recoveryIo(map->members[parity].disk, kWrite, rowSector, pieceBytes, scratch);
        return;
    }
    rowSector += pieceBytes / kSector;
    logCursor += pieceBytes / kSector;
    rowLeft -= pieceBytes;
    if (rowLeft != 0) {
        pieceBytes = rowLeft < kDsRecoveryPieceBytes ? rowLeft : kDsRecoveryPieceBytes;
        recoveryStep = Step::PartialRead;
        recoveryIo(logDisk, kRead, logCursor, pieceBytes, scratch);
        return;
    }
    ++entriesRecovered;
    ++recoverySlot;
    nextEntry();
}

// ---- the end

void DsMgr::endRecovery(bool clean) {
    if (clean) {
        host::logPrint(4, "DsMgr::parityInitComplete: %s Parity Init completed, the volume is clean\n", nameOf(map));
    } else {
        host::logPrint(3, "DsMgr::parityInitComplete: %s Parity Init unsuccessful - volume still dirty\n",
                       nameOf(map));
    }
    recoveryStep = 0;
    ParityMap* current = map;
    setPbaOfDsRecord(current);
    dsRecordValid();
    const QobEvent done{recoveryDone.callback, recoveryDone.argument1, clean ? 1u : 0u};
    recoveryDone = QobEvent{};
    if (done.callback != nullptr) {
        engine->eventQueue().post(done);
    }
}
