// Rebuild and member replacement: a migration that puts a new disk into one
// member position of a volume. A rebuild regenerates the member from the
// others (parity or another copy); a replacement copies the retiring member
// while it can still be read and regenerates only what it cannot read. The
// failed or retiring disk stays in highMap, the new one takes its place in
// lowMap; the walk itself (units, locks, progress, suspend) is the migration
// engine's (RaidVolMigration.cpp). A replacement also keeps its place in the
// array's checkpoint record, more often than the metadata's migration unit,
// because a copy resumed from an old unit would be harmless only while the
// retiring disk still holds everything.
#include <cstring>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/FsMgr.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/Sgl.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/ops/CkptMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr ULONG kSector = 512;
constexpr ULONG kPage = 4096;
constexpr ULONG kReplaceUnitBytes = 0x20000;
constexpr ULONG kCheckpointInterval = 100;
// Status of a unit that failed without a member to blame.
constexpr LONG kUnitFailed = 2;

bool diskUsable(const Disk* disk) {
    return disk != nullptr && (disk->flags & (RaidMapDiskFlag::Usable | RaidMapDiskFlag::Failed)) == RaidMapDiskFlag::Usable;
}

LONG memberOf(const RaidMap* map, const Disk* disk) {
    if (map == nullptr || disk == nullptr) {
        return -1;
    }
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        if (map->members[i].disk == disk) {
            return i;
        }
    }
    return -1;
}

// The member sectors of the volume on each member: the walk goes no further.
// A mirror's stripes are those of one copy: each member holds every copy's.
ULONG64 memberEnd(const RaidMap* map) {
    ULONG64 sectors = map->stripeCount * static_cast<ULONG64>(map->stripBlocks);
    if (map->level == 1 && map->copies > 1) {
        sectors *= static_cast<ULONG64>(map->copies);
    }
    // The stripes come from the disks: a walk never leaves the map's extent.
    return sectors < map->blocksPerMember ? sectors : map->blocksPerMember;
}

// Sectors of one member that a unit of `unitSectors` volume sectors covers:
// the member's share of the rows the unit spans.
ULONG64 memberShareOfUnit(const RaidMap* map, ULONG unitSectors) {
    if (map->rowBlocks == 0) {
        return unitSectors;
    }
    const ULONG64 share = static_cast<ULONG64>(unitSectors) * map->memberRowBlocks / map->rowBlocks;
    return share != 0 ? share : 1;
}

// The Dg request for a one-member transfer of buffer 0.
RaidDgReq* prepareMemberIo(MigrationUnit* unit) {
    RaidDgReq* request = unit->req;
    request->freeMemberDiskReqs();
    request->failedMembers.clear();
    request->status = 0;
    request->detail = 0;
    request->sglLength = unit->bufferWords();
    return request;
}

// A level-0 volume has nothing to regenerate from: a unit that failed on a
// member still counts as done unless a map failed with it.
LONG unitStatus(const RaidVol* volume, LONG status) {
    if (status == MigrUnitStatus::FailedMember && volume->lowMap->level == 0 &&
        volume->lowMap->state != kRaidMapFailed && volume->highMap->state != kRaidMapFailed) {
        return MigrUnitStatus::Ok;
    }
    return status;
}

void nextPiece(MigrationUnit* unit);
void pieceRegenerated(void* unit, ULONG_PTR);
void pieceCopied(void* unit, ULONG_PTR mapReq);
void pieceWritten(void* unit, ULONG_PTR mapReq);
void unitDone(MigrationUnit* unit);

void unitBuffersGranted(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    unit->placeBuffers();
    unit->stepOffset = 0;
    unit->stepFix = 0;
    unit->sectorRetry = 0;
    nextPiece(unit);
}

void cleanUnitSkipped(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    unit->volume->nextUnitOfOp(unit, MigrUnitStatus::Ok);
}

// A recovery mirror updating its partner from the fast-sync log (mirror
// state 3) copies only the units whose sections the log holds.
bool unitClean(const MigrationUnit* unit) {
    const RaidVol* volume = unit->volume;
    if (volume->replacing != 0 || volume->mirrorStatePresent == 0 || volume->mirrorState != 3 ||
        !volume->fsLogUsable()) {
        return false;
    }
    const FsLog* log = volume->fsMgr->log;
    const ULONG64 section = log->getSectionSize();
    const ULONG64 first = unit->low / section;
    const ULONG64 end = unit->high / section + 1;
    if (first >= log->getSectionCount()) {
        return true;
    }
    return log->countLoggedSections(static_cast<ULONG>(first),
                                    static_cast<ULONG>(end < log->getSectionCount() ? end : log->getSectionCount())) == 0;
}

// A clean unit at the head of the walk lets the walk jump to the next unit
// the log holds changes in: the units in between are clean (the same on
// both copies), so they count done without a copy.
void jumpToLoggedUnit(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    if (volume->direction == 0 || unit != &volume->units[volume->unitHead] || volume->unitSectors == 0) {
        return;
    }
    const FsLog* log = volume->fsMgr->log;
    const ULONG64 section = log->getSectionSize();
    const ULONG64 outEnd = unit->index + volume->unitsOut;  // the units in flight end here
    ULONG64 next = volume->unitsTotal;
    const ULONG64 from = outEnd * volume->unitSectors / section;
    if (from < log->getSectionCount()) {
        const ULONG s = log->getNextLoggedSection(static_cast<ULONG>(from));
        if (s < log->getSectionCount()) {
            next = static_cast<ULONG64>(s) * section / volume->unitSectors;
        }
    }
    // Every unit in flight must be clean as well: they count done as they end.
    for (ULONG i = 1; i < volume->unitsOut; ++i) {
        const MigrationUnit& other = volume->units[(volume->unitHead + i) % volume->unitSlots];
        if (other.index >= next) {
            return;
        }
    }
    if (next > volume->unitsTotal || next <= outEnd) {
        return;
    }
    const ULONG64 skipped = next - outEnd;
    volume->currentUnit += skipped;
    volume->unitsDone += skipped;
    volume->unitsSkipped += skipped;
}

// Unit operation of both: one buffer for the pieces of the unit.
void rebuildUnit(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    if (unitClean(unit)) {
        jumpToLoggedUnit(unit);
        // Posted: a run of clean units must not nest in one another.
        ++volume->unitsSkipped;
        volume->owner->engine->eventQueue().post(QobEvent{&cleanUnitSkipped, unit, 0});
        return;
    }
    const ULONG limit = unit->bufferPageLimit(1);
    ULONG pages = static_cast<ULONG>((volume->memberUnitSectors * kSector + kPage - 1) / kPage);
    if (pages > limit) {
        pages = limit;
    }
    if (pages == 0 || !unit->takeBuffers(1, pages, &unitBuffersGranted)) {
        host::logPrint(2, "RaidVol::rebuildUnit: '%s' no buffers for the unit\n", volume->name());
        volume->nextUnitOfOp(unit, kUnitFailed);
    }
}

// The retiring member may be read from (replacement only).
bool sourceReadable(const MigrationUnit* unit) {
    const RaidVol* volume = unit->volume;
    const RaidMap* high = volume->highMap;
    const LONG m = volume->rebuiltMemberIndex;
    return volume->replacing != 0 && unit->stepFix == 0 && m >= 0 && m < high->memberCount &&
           high->members[m].failed == 0 && diskUsable(high->members[m].disk);
}

void nextPiece(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    RaidMap* high = volume->highMap;
    const ULONG64 base = volume->memberUnitSectors * unit->index;
    const ULONG64 end = memberEnd(high);
    const ULONG64 at = base + unit->stepOffset;
    if (unit->stepOffset >= volume->memberUnitSectors || at >= end) {
        unitDone(unit);
        return;
    }
    ULONG64 length = volume->memberUnitSectors - unit->stepOffset;
    const ULONG64 most = static_cast<ULONG64>(unit->bufferPages) * (kPage / kSector);
    if (length > most) {
        length = most;
    }
    if (length > end - at) {
        length = end - at;
    }
    // Another copy is found per strip: a mirror's piece stays in one.
    const ULONG64 strip = static_cast<ULONG64>(high->stripBlocks);
    if (high->level == 1 && strip != 0 && length > strip - at % strip) {
        length = strip - at % strip;
    }
    if (unit->sectorRetry != 0) {
        if (at >= unit->retryEnd) {
            unit->sectorRetry = 0;
        } else {
            length = 1;
        }
    }
    unit->stepBytes = static_cast<ULONG>(length * kSector);
    const LONG member = volume->rebuiltMemberIndex;
    if (sourceReadable(unit)) {
        RaidDgReq* request = prepareMemberIo(unit);
        request->startMemberIo(high, QobIoCmd::Read, member, at, unit->stepBytes, unit->buffer(0),
                               QobEvent{&pieceCopied, unit, 0});
        return;
    }
    RaidReq* request = unit->prepareIo(high, 0, 0, unit->stepBytes, 0, &pieceRegenerated);
    high->rebuildMember(request, member, at);
}

void writePiece(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    const ULONG64 at = volume->memberUnitSectors * unit->index + unit->stepOffset;
    RaidDgReq* request = prepareMemberIo(unit);
    request->startMemberIo(volume->lowMap, QobIoCmd::Write, volume->rebuiltMemberIndex, at, unit->stepBytes,
                           unit->buffer(0), QobEvent{&pieceWritten, unit, 0});
}

void advancePiece(MigrationUnit* unit) {
    unit->stepOffset += unit->stepBytes / kSector;
    nextPiece(unit);
}

void pieceCopied(void* argument, ULONG_PTR mapReqWord) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    RaidDgReq* request = unit->req;
    const auto* mapReq = reinterpret_cast<const MapReq*>(mapReqWord);
    const bool failed = request->failedMembers.count != 0 || (mapReq != nullptr && mapReq->failedCount != 0);
    if (failed) {
        host::logPrint(3, "RaidVol::gotCopyData: RaidDev '%s' replace read error - switching to rebuild...\n",
                       volume->name());
        volume->highMap->markReqFailedMembers(request);
        volume->highMap->evaluateState();
        request->freeMemberDiskReqs();
        request->failedMembers.clear();
        // The rest of the replacement regenerates.
        unit->stepFix = 1;
        nextPiece(unit);
        return;
    }
    writePiece(unit);
}

// A source that could not give these sectors: they go into the new disk's
// bad-block log instead of failing the rebuild. False when the disk keeps
// no log or the log cannot take them.
bool logUnreadable(RaidVol* volume, ULONG64 at, ULONG64 count) {
    Disk* target = volume->rebuildTarget;
    if (target == nullptr || target->badBlocks == nullptr) {
        return false;
    }
    BbmLogMgr* log = target->getBbmLogMgr();
    if (log == nullptr) {
        return false;
    }
    const RaidMap* low = volume->lowMap;
    const ULONG64 first = low->startLba + low->levelLbaBias + at;
    bool store = false;
    if (log->addInterval(reinterpret_cast<BbmTree*>(target->badBlocks), first, first + count - 1, true, &store) !=
        BbmAddResult::Added) {
        return false;
    }
    host::logPrint(3, "RaidVol::rebuildUnit: '%s' sectors %llx..%llx unreadable on every source: logged bad on %s\n",
                   volume->name(), static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(first + count - 1), target->serial);
    volume->unreadableSectors += static_cast<ULONG>(count);
    RaidDev* device = volume->owner;
    if (store && device != nullptr && device->array != nullptr && device->array->mpbMgr != nullptr) {
        device->array->mpbMgr->storeMpb(kMpbStoreConfigChange);
    }
    return true;
}

bool lostOnMedium(const RaidReq* request) {
    return request->detail == QobIoDetail::MediumError || request->detail == QobIoDetail::KnownBadBlock;
}

void pieceRegenerated(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    RaidReq* request = unit->ioReq;
    const bool failed = request->failedMembers.count != 0 || request->status != 0;
    if (!failed) {
        writePiece(unit);
        return;
    }
    const Disk* target = volume->rebuildTarget;
    const bool canLog = lostOnMedium(request) && target != nullptr && target->badBlocks != nullptr;
    if (canLog && unit->sectorRetry == 0 && unit->stepBytes > kSector) {
        // Which sectors are lost is found one sector at a time, as a
        // mirror's own bad-block repair does: the rest of the piece is still
        // regenerated and written.
        unit->sectorRetry = 1;
        unit->retryEnd = volume->memberUnitSectors * unit->index + unit->stepOffset + unit->stepBytes / kSector;
        request->freeMemberDiskReqs();
        request->failedMembers.clear();
        nextPiece(unit);
        return;
    }
    const ULONG64 at = volume->memberUnitSectors * unit->index + unit->stepOffset;
    if (canLog && logUnreadable(volume, at, unit->stepBytes / kSector)) {
        request->freeMemberDiskReqs();
        request->failedMembers.clear();
        advancePiece(unit);
        return;
    }
    if (request->failedMembers.count != 0) {
        volume->highMap->markReqFailedMembers(request);
        volume->highMap->evaluateState();
        volume->nextUnitOfOp(unit, unitStatus(volume, MigrUnitStatus::FailedMember));
        return;
    }
    volume->nextUnitOfOp(unit, kUnitFailed);
}

void pieceWritten(void* argument, ULONG_PTR mapReqWord) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    RaidDgReq* request = unit->req;
    const auto* mapReq = reinterpret_cast<const MapReq*>(mapReqWord);
    if (request->failedMembers.count != 0 || (mapReq != nullptr && mapReq->failedCount != 0)) {
        volume->lowMap->markReqFailedMembers(request);
        volume->lowMap->evaluateState();
        volume->nextUnitOfOp(unit, unitStatus(volume, MigrUnitStatus::FailedMember));
        return;
    }
    advancePiece(unit);
}

// Someone waits for a range of this held lock.
bool lockWaitedOn(const RaidVol* volume, const LbaLock& lock) {
    if (!lock.held()) {
        return false;
    }
    if (lock.waiters.head != nullptr) {
        return true;
    }
    for (const ListLink* l = volume->lockSet.waitingList.head; l != nullptr; l = l->next) {
        if (static_cast<const LbaLock*>(l->owner)->overlaps(lock)) {
            return true;
        }
    }
    return false;
}

// Someone waits for the range the replacement holds.
bool rangeWaitedOn(const MigrationUnit* piece) {
    return lockWaitedOn(piece->volume, piece->req->lbaLock) || lockWaitedOn(piece->volume, piece->volume->unitLock);
}

void checkpointWritten(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    if (volume->ckptReq.status != CkptStatus::Written) {
        host::logPrint(3, "RaidVol::gotCopyData: '%s' checkpoint kept on %lu of the record's copies\n",
                       volume->name(), static_cast<unsigned long>(volume->ckptReq.copiesWritten));
    }
    if (volume->unitLock.held()) {
        volume->lockSet.release(&volume->unitLock);
    }
    volume->ckptBusy = 0;
    volume->nextUnitOfOp(unit, MigrUnitStatus::Ok);
}

// The first unit a restart must do again: the units before it have ended,
// this one included, and the flush that follows puts them on the medium.
// Units ended later are not counted, whatever their place.
ULONG64 rebuildFrontier(const RaidVol* volume, const MigrationUnit* ending) {
    ULONG64 frontier = volume->currentUnit;
    for (ULONG k = 0; k < volume->unitsOut; ++k) {
        const MigrationUnit& u = volume->units[(volume->unitHead + k) % volume->unitSlots];
        if (u.state != 2 && &u != ending) {
            break;
        }
        frontier = volume->direction != 0 ? u.index + 1 : u.index - 1;
    }
    return frontier;
}

void writeCheckpoint(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    RaidDev* device = volume->owner;
    volume->stopRequest = 0;
    const ULONG64 next = volume->ckptFrontier;
    device->ckptMgr->writeCkpt(&volume->ckptReq, static_cast<LONG>(volume->checkpointSlot), next,
                               QobEvent{&checkpointWritten, unit, 0});
}

// The new disk holds the copied units before the checkpoint says so.
void targetFlushed(void* argument, ULONG_PTR refused) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    if (refused != 0 || volume->targetFlushReq.request.status != kQobStatusSuccess) {
        // Without the flush the units since the last checkpoint are not
        // known to be on the medium: the checkpoint stays where it was and
        // a restart copies them again.
        host::logPrint(3, "RaidVol::gotCopyData: '%s' cache flush of %s failed: checkpoint not advanced\n",
                       volume->name(), volume->rebuildTarget != nullptr ? volume->rebuildTarget->serial : "");
        if (volume->unitLock.held()) {
            volume->lockSet.release(&volume->unitLock);
        }
        volume->ckptBusy = 0;
        volume->nextUnitOfOp(unit, MigrUnitStatus::Ok);
        return;
    }
    writeCheckpoint(unit);
}

void checkpoint(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    Disk* target = volume->rebuildTarget;
    volume->ckptBusy = 1;
    volume->ckptUnitsSince = 0;
    volume->ckptFrontier = rebuildFrontier(volume, unit);
    volume->targetFlushReq.engine = volume->owner->engine;
    if (target == nullptr || !target->startDiskIo(&volume->targetFlushReq, QobIoCmd::Flush, 0, 0, nullptr, false,
                                                  QobEvent{&targetFlushed, unit, 0}, 0, 0)) {
        volume->owner->engine->eventQueue().post(&targetFlushed, unit, 1);
    }
}

// ---- the rebuild's place
//
// A rebuild's place is the metadata's migration unit, and a restart goes on
// from it with the rows from there on served degraded: the journal's
// recovery leaves their parity alone, since the new disk holds nothing of
// them for sure. A host write into a row the walk has passed is made in the
// normal map, though, and logs only the row in the dirty-stripe record. Cut
// by a power loss in a row past the stored place, its parity would be left
// stale, and the resumed rebuild would regenerate the new disk's strip of
// the row from it. So the units counted done stay locked until a stored
// place covers them: a host request into them waits for the checkpoint
// (which comes at once when one waits), and is made in the normal map only
// where a restart would take the new disk's content as it is.

ULONG64 unitsPastPlace(const RaidVol* volume) {
    const ULONG64 place = volume->ckptFrontier;
    const ULONG64 current = volume->currentUnit;
    if (volume->direction != 0) {
        return current > place ? current - place : 0;
    }
    return place > current ? place - current : 0;
}

// Moves a held lock's range and waiters into another lock of the volume with
// no gap in between, through the set's merge into its migration lock.
void moveLock(RaidVol* volume, LbaLock* from, LbaLock* into) {
    if (!from->held()) {
        return;
    }
    LbaLockSet& set = volume->lockSet;
    LbaLock* const second = set.migrationLock;
    set.migrationLock = into;
    if (set.merge(from) == nullptr) {
        // Only a held lock between the two ranges refuses the merge, and the
        // rebuild's ranges follow each other: were it refused anyway, both
        // stay held, and nothing enters the units before a store.
        host::logPrint(2, "RaidVol::rebuildCheckpoint: '%s' unit locks could not be joined\n", volume->name());
    }
    set.migrationLock = second;
}

void rebuildFlushed(void* argument, ULONG_PTR refused);
void rebuildPlaceStored(void* argument, ULONG_PTR);

void startRebuildCheckpoint(RaidVol* volume) {
    Disk* target = volume->rebuildTarget;
    volume->ckptBusy = 1;
    volume->ckptFrontier = volume->currentUnit;
    // Units counted from now on gather in the second lock again, for the
    // next checkpoint.
    moveLock(volume, &volume->unitLock, &volume->ckptLock);
    volume->targetFlushReq.engine = volume->owner->engine;
    if (target == nullptr || !target->startDiskIo(&volume->targetFlushReq, QobIoCmd::Flush, 0, 0, nullptr, false,
                                                  QobEvent{&rebuildFlushed, volume, 0}, 0, 0)) {
        volume->owner->engine->eventQueue().post(&rebuildFlushed, volume, 1);
    }
}

// The checkpoint is done: the walk goes on, or stops if it waits to.
void rebuildCheckpointEnded(RaidVol* volume) {
    volume->ckptBusy = 0;
    if (volume->unitsOut == 0) {
        volume->startUnits();
        return;
    }
    volume->migrOps->unitsCounted(volume);
}

void rebuildFlushed(void* argument, ULONG_PTR refused) {
    auto* volume = static_cast<RaidVol*>(argument);
    if (refused != 0 || volume->targetFlushReq.request.status != kQobStatusSuccess) {
        // The units are not known to be on the new disk: the place stays
        // where it was and the units stay locked for the next checkpoint.
        host::logPrint(3, "RaidVol::gotCopyData: '%s' cache flush of %s failed: checkpoint not advanced\n",
                       volume->name(), volume->rebuildTarget != nullptr ? volume->rebuildTarget->serial : "");
        moveLock(volume, &volume->ckptLock, &volume->unitLock);
        volume->ckptBusy = 0;
        if (volume->unitsOut == 0) {
            volume->startUnits();
        }
        return;
    }
    volume->ckptReq.value = volume->ckptFrontier;
    volume->owner->storeArrayMetadataAfter(QobEvent{&rebuildPlaceStored, volume, 0}, kMpbStoreCleanDirty);
}

void rebuildPlaceStored(void* argument, ULONG_PTR) {
    auto* volume = static_cast<RaidVol*>(argument);
    if (volume->direction != 0) {
        volume->vyxSectionsCopied(volume->ckptFrontier * volume->unitSectors);
    }
    if (volume->ckptLock.held()) {
        volume->lockSet.release(&volume->ckptLock);
    }
    rebuildCheckpointEnded(volume);
}

// After units were counted done: a checkpoint every so many units, and at
// once when a host request waits for the units it would store.
void rebuildUnitsCounted(RaidVol* volume) {
    if (volume->ckptBusy != 0 || volume->migrSignal == MigrSignal::Abort) {
        return;
    }
    const ULONG64 past = unitsPastPlace(volume);
    if (past != 0 && (past >= volume->ckptInterval || lockWaitedOn(volume, volume->unitLock))) {
        startRebuildCheckpoint(volume);
    }
}

// The walk would stop: the units done are stored first (the new disk is
// flushed before the metadata names them, at the end as well), unless it
// was aborted.
bool rebuildHoldsStop(RaidVol* volume) {
    if (volume->ckptBusy != 0) {
        return true;
    }
    if (volume->migrSignal != MigrSignal::Abort && unitsPastPlace(volume) != 0) {
        startRebuildCheckpoint(volume);
        return true;
    }
    return false;
}

void unitDone(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    unit->sectorRetry = 0;
    unit->releaseBuffers();
    if (volume->replacing == 0) {
        // The walk counts it done and keeps it locked; the rebuild's
        // checkpoint stores the place (rebuildUnitsCounted).
        ++volume->unitsRebuilt;
        volume->nextUnitOfOp(unit, MigrUnitStatus::Ok);
        return;
    }
    RaidDev* device = volume->owner;
    if (device->ckptMgr == nullptr || volume->checkpointSlot == 0) {
        // No checkpoint to keep: the metadata's unit is all a restart has.
        ++volume->unitsRebuilt;
        volume->nextUnitOfOp(unit, MigrUnitStatus::Ok);
        return;
    }
    ++volume->unitsRebuilt;
    if (volume->stopRequest == 0) {
        ++volume->ckptUnitsSince;
        if (volume->ckptUnitsSince < volume->ckptInterval && !rangeWaitedOn(unit) &&
            volume->lockSet.merge(&unit->req->lbaLock) != nullptr) {
            volume->nextUnitOfOp(unit, MigrUnitStatus::Ok);
            return;
        }
    }
    checkpoint(unit);
}

void unitOperation(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    if (volume->rebuiltMemberIndex < 0 || volume->rebuiltMemberIndex >= volume->highMap->memberCount) {
        volume->nextUnitOfOp(unit, kUnitFailed);
        return;
    }
    rebuildUnit(unit);
}

// ---- start and finish steps

void putTarget(RaidVol* volume) {
    RaidMap* low = volume->lowMap;
    const LONG m = volume->rebuiltMemberIndex;
    low->members[m].disk = volume->rebuildTarget;
    low->members[m].failed = 0;
    if (low->failedMember == m) {
        low->failedMember = -1;
    }
    low->evaluateState();
}

void rebuildStart(RaidVol* volume) {
    RaidDev* device = volume->owner;
    RaidMap::cloneFrom(volume->highMap, volume->lowMap);
    const bool uninitialised =
        device->config != nullptr && (device->config->flags & CfgRaidDevFlag::MirrorLostMember) != 0;
    volume->lowMap->state = uninitialised ? kRaidMapUninitialised : kRaidMapNormal;
    putTarget(volume);
    volume->vyxRebuildStarted();
    ULONG bytes = 0;
    ULONG pieces = 0;
    volume->highMap->getRebuildUnit(&bytes, &pieces);
    volume->unitBytes = bytes;
    volume->piecesPerUnit = pieces;
    volume->ckptUnitsSince = 0;
    volume->ckptInterval = kCheckpointInterval;
    volume->initMigration();
    volume->ckptFrontier = volume->currentUnit;
    volume->memberUnitSectors = memberShareOfUnit(volume->lowMap, volume->unitSectors);
    if (volume->lowMap->level == 1) {
        volume->piecesPerUnit = static_cast<ULONG>(volume->highMap->copies);
    }
}

void replaceStarted(void* argument, ULONG_PTR);

void replaceStart(RaidVol* volume) {
    RaidDev* device = volume->owner;
    RaidMap::cloneFrom(volume->highMap, volume->lowMap);
    volume->lowMap->state = kRaidMapNormal;
    putTarget(volume);
    volume->unitBytes = kReplaceUnitBytes;
    volume->piecesPerUnit = 1;
    volume->ckptUnitsSince = 0;
    volume->ckptInterval = kCheckpointInterval;
    if (!CkptMgr::claimCkptId(device, &volume->checkpointSlot) || device->ckptMgr == nullptr) {
        // No checkpoint record to keep the place in: the copy goes on with
        // the metadata's unit only, and a restart treats it as one without
        // a checkpoint.
        host::logPrint(2, "RaidVol::replaceStart: '%s' no checkpoint slot: replacing without checkpoints\n",
                       volume->name());
        replaceStarted(volume, 0);
        return;
    }
    device->ckptMgr->writeCkpt(&volume->ckptReq, static_cast<LONG>(volume->checkpointSlot), volume->currentUnit,
                               QobEvent{&replaceStarted, volume, 0});
}

void replaceStarted(void* argument, ULONG_PTR) {
    auto* volume = static_cast<RaidVol*>(argument);
    volume->initMigration();
    volume->memberUnitSectors = memberShareOfUnit(volume->lowMap, volume->unitSectors);
    if (volume->lowMap->level == 1) {
        volume->piecesPerUnit = static_cast<ULONG>(volume->highMap->copies);
    }
}

void rebuildFinish(RaidVol* volume) {
    RaidDev* device = volume->owner;
    if (device->isMigrating() || device->config == nullptr) {
        return;
    }
    // The recovery mirror (flag 0x400) keeps its uninitialised state until
    // its copy is complete; its clones and fast-sync log are not part of
    // this build.
    if ((device->config->flags & CfgRaidDevFlag::RecoveryMirror) != 0 && volume->migrating == 0) {
        device->config->clearFlags(CfgRaidDevFlag::MirrorLostMember);
        if (volume->lowMap->state == kRaidMapUninitialised) {
            volume->lowMap->state = kRaidMapNormal;
        }
    }
    volume->vyxRebuildFinished();
}


// A rebuild's units are independent of each other: several run at once. A
// replacement's checkpoint names the unit after the one just copied, and
// its units merge into one lock until then: one at a time.
const RaidVolMigrationOps kRebuildMigration{&rebuildStart, &unitOperation,       &rebuildFinish,   kMigrationUnitSlots, 1,
                                             true,          &rebuildUnitsCounted, &rebuildHoldsStop};
const RaidVolMigrationOps kReplaceMigration{&replaceStart, &unitOperation, nullptr, 1, 1, false, nullptr, nullptr};

void rebuildMigrateStep(RaidVol* volume) {
    volume->replacing = 0;
    volume->migrate(&kRebuildMigration);
}

void replaceMigrateStep(RaidVol* volume, Disk* retiring) {
    volume->replacing = 1;
    volume->rebuiltMemberIndex = memberOf(volume->lowMap, retiring);
    volume->lowMap->failedMember = volume->rebuiltMemberIndex;
    volume->migrate(&kReplaceMigration);
}

// What both entry points refuse, with their traces; the volume that uses
// the disk otherwise.
RaidVol* acceptedVolume(RaidQob* engine, const char* who, const char* name, const Disk* disk) {
    RaidDev* device = engine->findRaidDev(name);
    if (device == nullptr) {
        host::logPrint(3, "RaidQob::%s: No Raid device with serial number '%s' found\n", who, name != nullptr ? name : "");
        return nullptr;
    }
    if (device->isMigrating()) {
        host::logPrint(3, "RaidQob::%s: Raid device is currently migrating - request ignored\n", who);
        return nullptr;
    }
    RaidVol* volume = device->findRaidVolForDisk(disk);
    if (volume == nullptr || volume->lowMap == nullptr || volume->highMap == nullptr ||
        memberOf(volume->lowMap, disk) < 0) {
        host::logPrint(3, "RaidQob::%s: Raid device does not contain requested failed device - request ignored\n",
                       who);
        return nullptr;
    }
    return volume;
}

void startType1(RaidVol* volume, ULONG64 startUnit, Disk* target) {
    volume->setMigrating(MigrType::Rebuild);
    volume->currentUnit = startUnit;
    volume->ckptReq.value = startUnit;
    volume->rebuildTarget = target;
    volume->unitsRebuilt = 0;
    volume->unreadableSectors = 0;
    ++volume->owner->migrStartsPending;
}

}  // namespace

LONG RaidQob::rebuild(const char* name, Disk* failed, Disk* replacement, ULONG64 startUnit) {
    RaidVol* volume = acceptedVolume(this, "rebuild", name, failed);
    if (volume == nullptr) {
        return -1;
    }
    // A member that came back is rebuilt onto itself, but only while the
    // volume still counts it failed: its content is stale.
    const LONG position = memberOf(volume->lowMap, failed);
    const bool inPlace = replacement == failed && volume->lowMap->level != 0 && position >= 0 &&
                         (volume->lowMap->members[position].failed != 0 || volume->lowMap->failedMember == position);
    if (replacement == nullptr || (replacement == failed && !inPlace)) {
        host::logPrint(3, "RaidQob::rebuild: no new disk for '%s' - request ignored\n", volume->name());
        return -1;
    }
    if (inPlace) {
        host::logPrint(4, "RaidQob::rebuild: '%s' member %s came back: rebuilt in place\n", volume->name(),
                       failed->serial);
    }
    startType1(volume, startUnit, replacement);
    if (volume->lowMap->level == 0) {
        host::logPrint(4, "RaidQob::rebuild: Rebuild of RAID0 volume %s being done as disk replacement\n",
                       volume->name());
        replaceMigrateStep(volume, failed);
        return 0;
    }
    volume->rebuiltMemberIndex = memberOf(volume->lowMap, failed);
    rebuildMigrateStep(volume);
    return 0;
}

LONG RaidQob::replace(const char* name, Disk* retiring, Disk* spare, ULONG64 startUnit) {
    RaidVol* volume = acceptedVolume(this, "replace", name, retiring);
    if (volume == nullptr) {
        return -1;
    }
    if (spare == nullptr || spare == retiring) {
        host::logPrint(3, "RaidQob::replace: no spare disk for '%s' - request ignored\n", volume->name());
        return -1;
    }
    startType1(volume, startUnit, spare);
    host::logPrint(4, "RaidQob::replace: Start replacing failed device: %s, ptl %4x with spare device: %s, ptl %4x\n",
                   retiring->serial, static_cast<unsigned>(retiring->addressKey), spare->serial,
                   static_cast<unsigned>(spare->addressKey));
    replaceMigrateStep(volume, retiring);
    return 0;
}

// ---- start-up

void RaidVol::resumeRebuild() {
    RaidDev* device = owner;
    RaidQob* engine = device->engine;
    // The rebuilt position: where the two maps name different disks.
    LONG index = rebuiltMemberIndex;
    for (LONG i = 0; index < 0 && i < lowMap->memberCount && i < highMap->memberCount; ++i) {
        if (lowMap->members[i].disk != highMap->members[i].disk) {
            index = i;
        }
    }
    if (index < 0 && highMap->failedMember >= 0 && highMap->failedMember < highMap->memberCount) {
        index = highMap->failedMember;
    }
    // In place: the same disk, failed in the map being left only.
    for (LONG i = 0; index < 0 && i < lowMap->memberCount && i < highMap->memberCount; ++i) {
        if (highMap->members[i].failed != 0 && lowMap->members[i].failed == 0) {
            index = i;
        }
    }
    rebuiltMemberIndex = index;
    Disk* oldDisk = index >= 0 ? highMap->members[index].disk : nullptr;
    Disk* newDisk = index >= 0 ? lowMap->members[index].disk : nullptr;
    const ULONG flags = device->config != nullptr ? device->config->flags : 0;

    if ((highMap->state == kRaidMapNormal || highMap->state == kRaidMapUninitialised) && checkpointSlot != 0) {
        setMigrating(MigrType::Rebuild);
        // The device's start waits for the record to be read.
        ++device->migrStartsPending;
        gotDiskReplaceCkpt();
        return;
    }
    // A dirty volume whose journal repaired its rows (the degraded writes
    // are in its partial-parity log) comes up clean and goes on from its
    // stored place, degraded. One the journal could not repair still carries
    // the dirty-shutdown mark here: its rows cannot be trusted to regenerate
    // the member from.
    const bool dirtyParity = (flags & CfgRaidDevFlag::RebuildParity) != 0 && !engine->crashdumpInstance() &&
                             isParityLevel(lowMap);
    if (dirtyParity) {
        host::logPrint(3, "RaidVol::resumeMigration: '%s' rebuild was cancelled by dirty shutdown: making RaidDev FAILED!\n",
                       name());
        RaidMap::cloneFrom(lowMap, highMap);
        lowMap->state = kRaidMapFailed;
        device->storeArrayMetadataAfter(QobEvent{}, kMpbStoreConfigChange);
        return;
    }
    const bool inPlace = oldDisk == newDisk && index >= 0 && highMap->members[index].failed != 0;
    if (oldDisk == nullptr || newDisk == nullptr || (oldDisk == newDisk && !inPlace) || !diskUsable(newDisk) ||
        (flags & CfgRaidDevFlag::NoRebuilds) != 0 || highMap->state == kRaidMapFailed) {
        // No new disk to go on with (or rebuilds are off): the volume stays
        // degraded on its old layout and the rebuild member stays missing.
        host::logPrint(3, "RaidVol::resumeMigration: '%s' rebuild cannot be resumed: giving it up\n", name());
        migrating = 1;
        migrSignal = MigrSignal::Abort;
        migrationFinished();
        device->storeArrayMetadataAfter(QobEvent{}, kMpbStoreConfigChange);
        return;
    }
    host::logPrint(4, "RaidVol::resumeMigration: Resuming '%s' rebuild\n", name());
    const ULONG64 unit = currentUnit;
    RaidMap::cloneFrom(lowMap, highMap);
    if (engine->rebuild(device->name, oldDisk, newDisk, unit) != 0) {
        lowMap->evaluateState();
    }
}

void RaidVol::gotDiskReplaceCkpt() {
    RaidDev* device = owner;
    if (!CkptMgr::claimCkptId(device, &checkpointSlot) || device->ckptMgr == nullptr) {
        ckptReq.value = ~0ull;
        ckptReq.status = CkptStatus::NoManager;
        device->engine->eventQueue().post(&RaidVol::diskReplaceCkptRead, this, 1);
        return;
    }
    // The unit count bounds the value: a record that is not ours, or whose
    // slot says more than the volume has, restarts the copy at 0 instead of
    // skipping units.
    ULONG bytes = kReplaceUnitBytes;
    ULONG64 sectorsPerUnit = static_cast<ULONG64>(bytes / kSector);
    {
        const RaidMap* map = lowMap;
        ULONG strips = map->stripBlocks > 0 ? static_cast<ULONG>(map->rowDataBlocks / map->stripBlocks) : 1;
        if (map->level == 1 && map->copies > 1) {
            strips /= static_cast<ULONG>(map->copies);
        }
        sectorsPerUnit *= strips != 0 ? strips : 1;
    }
    const ULONG64 data = migrationDataSectors();
    const ULONG64 units = (data + sectorsPerUnit - 1) / sectorsPerUnit;
    device->ckptMgr->readCkpt(&ckptReq, static_cast<LONG>(checkpointSlot), units != 0 ? units : 1,
                              QobEvent{&RaidVol::diskReplaceCkptRead, this, 0});
}

void RaidVol::diskReplaceCkptRead(void* argument, ULONG_PTR noManager) {
    auto* self = static_cast<RaidVol*>(argument);
    RaidDev* device = self->owner;
    CkptMgr* manager = device->ckptMgr;
    const ULONG64 freeValue = manager != nullptr ? manager->freeValue() : ~0ull;
    const bool none = noManager != 0 || manager == nullptr || self->ckptReq.value == freeValue ||
                      self->ckptReq.value == ~0ull;
    const LONG index = self->rebuiltMemberIndex;
    Disk* oldDisk = index >= 0 ? self->highMap->members[index].disk : nullptr;
    Disk* newDisk = index >= 0 ? self->lowMap->members[index].disk : nullptr;
    if (none) {
        CkptMgr::releaseCkptId(device, &self->checkpointSlot);
        if (self->lowMap->level > 1) {
            host::logPrint(3, "RaidVol::gotDiskReplaceCkpt: Resuming '%s' Replace as a Rebuild - no ckpt info\n",
                           self->name());
            if (index >= 0) {
                self->highMap->members[index].failed = 1;
                self->highMap->failedMember = index;
                self->highMap->evaluateState();
            }
            self->resumeMigration();
            device->migrationStartStored();
            return;
        }
        host::logPrint(3, "RaidVol::gotDiskReplaceCkpt: Raid0 '%s' being marked failed - no ckpt info\n",
                       self->name());
        self->migrating = 0;
        self->lowMap->state = kRaidMapFailed;
        device->storeArrayMetadataAfter(QobEvent{}, kMpbStoreConfigChange);
        device->migrationStartStored();
        return;
    }
    const ULONG64 unit = self->ckptReq.value;
    self->currentUnit = unit;
    host::logPrint(4, "RaidVol::gotDiskReplaceCkpt: Resuming '%s' replace\n", self->name());
    self->migrating = 0;
    RaidMap::cloneFrom(self->lowMap, self->highMap);
    if (device->engine->replace(device->name, oldDisk, newDisk, unit) != 0) {
        self->lowMap->state = kRaidMapFailed;
        device->storeArrayMetadataAfter(QobEvent{}, kMpbStoreConfigChange);
    }
    device->migrationStartStored();
}
