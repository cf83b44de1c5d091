/*
 * Writes an array's metadata image to its member disks and decides on a timer when that is due. A
 * store runs as a chain of completions: storeMpbBody refreshes the source, writeFsLogDone builds
 * the image, writeMemberMpbs sends it out in two rounds, and storeMpbBodyDone then goes on to the
 * error log and the optional spin-down before storeMpbDone ends the store. writesInFlight is the
 * shared count that holds the chain at each stage until its requests are back. The image buffer
 * and scatter list are used by the member writes, so they must stay unchanged until those finish.
 */
#include "raid/metadata/ArrayMpbMgr.h"

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"

ArrayMpbMgr::ArrayMpbMgr(RaidQob* owningEngine, CfgArray* array, UCHAR* imageBuffer, ULONG capacity)
    : MpbMgr(owningEngine, imageBuffer, capacity),
      owner(array),
      moreMembersToWrite(0),
      lastMemberIndex(0),
      errorLogReadInProgress(0),
      errorLogReadEvent{nullptr, nullptr, 0},
      errorLogWriteInProgress(0),
      errorLogWriteEvent{nullptr, nullptr, 0},
      errorLogWritesInFlight(0),
      spinDownEvent{nullptr, nullptr, 0},
      spinDownsInFlight(0),
      checkpointCountdown(0),
      source(nullptr),
      cfgSource(array),
      writeSgl{},
      retriedMask(0),
      joiningFirst(0),
      errorLogLastFailed(0),
      errorLogWriteFailures(0),
      errorLogWritesTaken(0) {
    source = &cfgSource;
    if (engine != nullptr) {
        // These are static functions, so a further manager on the same engine stores the same
        // pointers again; the functions find the right array themselves.
        engine->storeMpbInterval = &ArrayMpbMgr::storeMpbInterval;
        engine->removeBadBlocks = &ArrayMpbMgr::removeBadBlocks;
    }
    // An image never outgrows whole sectors of the buffer.
    bufferCapacity = bufferCapacity / kSectorSize * kSectorSize;
}

// Goes from the disk's serial to its configured member and that member's array, because the
// bad-block log belongs to the array. A disk that is in no array, or has no bad-block tree, is
// left alone.
void ArrayMpbMgr::removeBadBlocks(RaidQob* engine, Disk* disk, ULONG64 first, ULONG64 last) {
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    CfgDisk* member = manager != nullptr && disk != nullptr ? manager->findCfgDiskBySerial(disk->serial) : nullptr;
    CfgArray* array = member != nullptr ? member->array : nullptr;
    if (array == nullptr || disk->badBlocks == nullptr) {
        return;
    }
    bool store = false;
    const BbmRemoveResult result =
        array->bbmLog.removeInterval(reinterpret_cast<BbmTree*>(disk->badBlocks), first, last, &store);
    if (result != BbmRemoveResult::Removed) {
        host::logPrint(3, "removeInterval: BBM Log is full, ptl %4x lba %llX stays bad\n", disk->addressKey,
                       static_cast<unsigned long long>(first));
    }
    // The store flag is tested apart from the result, so a store that removeInterval asks for is
    // made even when the interval was not removed.
    if (store && array->mpbMgr != nullptr) {
        array->mpbMgr->storeMpb(kMpbStoreConfigChange);
    }
}

const char* ArrayMpbMgr::makeName() {
    static const char kPrefix[] = "ArrayMpb '";
    ULONG n = 0;
    for (ULONG i = 0; kPrefix[i] != 0; ++i) {
        name[n++] = kPrefix[i];
    }
    const char* arrayName = source != nullptr ? source->arrayName() : "";
    // Two bytes are held back for the closing quote and the NUL, so a long array name is cut short
    // but the result stays quoted and terminated.
    for (ULONG i = 0; arrayName != nullptr && arrayName[i] != 0 && n < kMpbMgrNameBytes - 2; ++i) {
        name[n++] = arrayName[i];
    }
    name[n++] = '\'';
    name[n] = 0;
    return name;
}

void ArrayMpbMgr::storeMpbBody(UCHAR bits) {
    // Each store gives its members a fresh retry; a bit left over from the last store would deny
    // it.
    retriedMask = 0;
    source->refresh();
    if (bits == 0) {
        host::logPrint(4, "Store %s just to change clean/dirty state", getName());
    }
    if (storeFsLogFirst()) {
        return;
    }
    writeFsLogDone();
}

void ArrayMpbMgr::writeFsLogDone() {
    writesInFlight = 0;
    if (buffer == nullptr) {
        storeRefused = 1;
        storeMpbDone();
        return;
    }
    // The build works on a local copy of the lineage. It is handed back through holdLineage only
    // after success, so a refused build leaves the held lineage as it was.
    MpbLineage l = lineage();
    const MpbBuildResult result =
        source->build(buffer, bufferCapacity, &l, engine != nullptr ? engine->oneTickCounters[0] : 0);
    if (result.status != MpbBuildStatus::Ok) {
        // What is on the disks stays as it is: a configuration this image
        // cannot carry is never written cut short.
        host::logPrint(2, "Store %s refused: the image (%lu bytes) does not fit %lu bytes", getName(),
                       static_cast<unsigned long>(result.imageSize), static_cast<unsigned long>(bufferCapacity));
        storeRefused = 1;
        storeMpbDone();
        return;
    }
    holdLineage(l);
    writeLength = result.writeLength;
    if (writeLength > bufferCapacity) {
        writeLength = bufferCapacity;
    }
    // The buffer's first sector is sent last, so that it lands on the anchor, the highest sector
    // written. For a three-sector image, buffer sectors 1 and 2 go to anchor-2 and anchor-1, and
    // sector 0 goes to the anchor. An image of one sector or less is written as one whole sector.
    if (writeLength <= kSectorSize) {
        writeLength = kSectorSize;
        writeSgl[0] = SglEntry{kSectorSize, kSglLast, {0, 0, 0}, reinterpret_cast<ULONG64>(buffer)};
    } else {
        writeSgl[0] = SglEntry{writeLength - kSectorSize, 0, {0, 0, 0}, reinterpret_cast<ULONG64>(buffer + kSectorSize)};
        writeSgl[1] = SglEntry{kSectorSize, kSglLast, {0, 0, 0}, reinterpret_cast<ULONG64>(buffer)};
    }

    if (source->singleDiskAsleep()) {
        // Writing would wake the disk; the store stays owed until it is up.
        host::logPrint(4, "Store ArrayMpb Disk in Standby on Array '%s'", source->arrayName());
        // One target with no write taken is the state that storeMpbBodyDone also ends a store in
        // when no member holds the new image.
        storeTargets = 1;
        storeMpbDone();
        return;
    }
    // Taken once, from the image just built. writeMemberMpbs sets ConfigOnDisk as it goes, so
    // working this out again for the second round would no longer show who was joining.
    joiningFirst = joiningEntries();
    moreMembersToWrite = writeMemberMpbs(0, 1) != 0 ? 1 : 0;
    // With nothing in flight no completion will arrive, so the chain has to be moved on from here.
    if (writesInFlight == 0) {
        storeMpbBodyDone(source->firstMember());
    }
}

// Returns a mask over the image's disk entries, with a bit for each usable, configured member that
// does not have the configuration on disk yet. If entries 0 and 1 hold it and entry 2 does not,
// the mask is 1 << 2 = 4. Zero means that no special order applies.
ULONG ArrayMpbMgr::joiningEntries() {
    const ULONG disks = Mpb::diskCount(buffer);
    ULONG joining = 0;
    bool holding = false;
    for (ULONG i = 0; i < disks; ++i) {
        const Disk* disk = source->diskOfSerial(buffer + MpbHdr::Size + i * MpbDisk::Size);
        if (disk == nullptr || !disk->usable() || (disk->flags & DiskFlag::Configured) == 0) {
            continue;
        }
        if ((disk->flags & DiskFlag::ConfigOnDisk) != 0) {
            holding = true;
        } else if (i < 32) {
            joining |= 1u << i;
        } else {
            // Beyond what the mask holds: the usual order.
            return 0;
        }
    }
    // A new array has no member to hold its metadata yet: nothing to order.
    return holding ? joining : 0;
}

// Runs one round of member writes: n is 1 for the first round and 0 for the second. Without
// joining disks, the first round stops after one member and the second continues behind it, so the
// others keep their old image until the first write has ended. With a joining mask of 4, the first
// round writes entry 2 and the second starts again at 0 and writes the rest. The return value also
// counts members whose write could not be started.
ULONG ArrayMpbMgr::writeMemberMpbs(ULONG start, ULONG n) {
    // Leaving disks are taken in the first round only. The test on n matters because the second
    // round also starts at 0 when disks are joining.
    if (start == 0 && n == 1) {
        Disk* leaving = nullptr;
        MpbMgr* leavingMgr = nullptr;
        while ((leavingMgr = source->takeLeavingDisk(&leaving)) != nullptr) {
            if (leaving != nullptr && leaving->usable()) {
                // Counted here because leavingDiskDone takes the count down again through
                // storeMpbBodyDone.
                ++writesInFlight;
                leavingMgr->storeMpbAfter(
                    QobEvent{&ArrayMpbMgr::leavingDiskDone, this, reinterpret_cast<ULONG_PTR>(leaving)},
                    kMpbStoreConfigChange);
            }
        }
    }
    ULONG handled = 0;
    const ULONG disks = Mpb::diskCount(buffer);
    for (ULONG i = start; i < disks; ++i) {
        Disk* disk = source->diskOfSerial(buffer + MpbHdr::Size + i * MpbDisk::Size);
        if (disk == nullptr || !disk->usable() || (disk->flags & DiskFlag::Configured) == 0) {
            continue;
        }
        // With joining disks the first round writes them all, the second
        // round every other member.
        const bool joining = i < 32 && (joiningFirst & (1u << i)) != 0;
        if (joiningFirst != 0 && joining != (n == 1)) {
            continue;
        }
        ++storeTargets;
        ++handled;
        lastMemberIndex = i;
        if (startMemberWrite(disk)) {
            ++writesInFlight;
        } else {
            // A write that did not start is not counted in flight, so its failure is recorded here
            // instead of in memberWriteDone.
            ++storeFailed;
            ++failedWrites;
            source->memberWriteFailed(disk);
        }
        disk->flags |= DiskFlag::ConfigOnDisk;
        if (n == 1 && joiningFirst == 0) {
            break;
        }
    }
    return handled;
}

bool ArrayMpbMgr::startMemberWrite(Disk* disk) {
    MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Metadata);
    const ULONG sectors = writeLength / kSectorSize;
    // The request is reserved per disk and carries one transfer at a time, so a busy one refuses
    // the write. The disk must also have room for the image and two more sectors.
    if (mdr == nullptr || mdr->active() || sectors == 0 || disk->capacity < ULONG64(sectors) + 2) {
        return false;
    }
    // The start is moved down so that the last sector sent falls on the anchor: with 3 sectors it
    // is anchor - 2. This relies on the sector order set up in writeSgl.
    const ULONG64 lba = mpbAnchorLba(disk->capacity) - (sectors - 1);
    return disk->startDiskIo(mdr, QobIoCmd::Write, lba, writeLength, writeSgl, true,
                             QobEvent{&ArrayMpbMgr::memberWriteDone, this, reinterpret_cast<ULONG_PTR>(disk)},
                             kMpbWriteOrigin, 0);
}

LONG ArrayMpbMgr::entryIndexOf(const Disk* disk) {
    const ULONG disks = Mpb::diskCount(buffer);
    for (ULONG i = 0; i < disks; ++i) {
        if (source->diskOfSerial(buffer + MpbHdr::Size + i * MpbDisk::Size) == disk) {
            return static_cast<LONG>(i);
        }
    }
    return -1;
}

// The event carries the Disk: a completed request no longer says which one.
void ArrayMpbMgr::memberWriteDone(void* manager, ULONG_PTR diskWord) {
    auto* self = static_cast<ArrayMpbMgr*>(manager);
    Disk* disk = reinterpret_cast<Disk*>(diskWord);
    const MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Metadata);
    if (mdr->request.status == kQobStatusSuccess) {
        ++self->storeTaken;
        // The generation a member serves at: a failed one keeps the one it
        // left with, whatever images it is given since.
        if ((disk->flags & DiskFlag::Failed) == 0) {
            disk->noteOwnMetadata(mpbGet32(self->buffer, MpbHdr::Family), mpbGet32(self->buffer, MpbHdr::Generation));
        }
    } else {
        const LONG index = self->entryIndexOf(disk);
        // An entry past 31, or a disk no longer found in the image, has no bit in the mask and
        // therefore gets no retry.
        const ULONG bit = index >= 0 && index < 32 ? (1u << index) : 0;
        host::logPrint(2, "Store %s: member %s write failed, status %u detail %#x", self->getName(),
                       disk->serial, mdr->request.status, mdr->request.detail);
        if (bit != 0 && (self->retriedMask & bit) == 0 && disk->usable()) {
            // Marked before the restart, so a second failure in the same store is final.
            self->retriedMask |= bit;
            if (self->startMemberWrite(disk)) {
                // The retry takes over the place of the failed write in writesInFlight, so the
                // count must not go down here.
                return;
            }
        }
        ++self->storeFailed;
        ++self->failedWrites;
        self->source->memberWriteFailed(disk);
    }
    self->storeMpbBodyDone(disk);
}

// A leaving disk holds up the store but is in neither storeTargets nor storeTaken, so its outcome
// does not decide whether the array's own store succeeded.
void ArrayMpbMgr::leavingDiskDone(void* manager, ULONG_PTR diskWord) {
    static_cast<ArrayMpbMgr*>(manager)->storeMpbBodyDone(reinterpret_cast<Disk*>(diskWord));
}

void ArrayMpbMgr::storeMpbBodyDone(Disk* disk) {
    // Held at zero because writeFsLogDone also calls this directly when nothing was started.
    writesInFlight = writesInFlight > 1 ? writesInFlight - 1 : 0;
    if (writesInFlight != 0) {
        return;
    }
    if (moreMembersToWrite != 0) {
        // Cleared before the second round starts, so that the completions of that round go on to
        // the steps below and do not start another.
        moreMembersToWrite = 0;
        // The second round is skipped when the disk that finished last is in standby.
        if (disk == nullptr || disk->inStandby == 0) {
            writeMemberMpbs(joiningFirst != 0 ? 0 : lastMemberIndex + 1, 0);
            if (writesInFlight != 0) {
                return;
            }
        }
    }
    // Having no targets at all does not count as failure; only targets of which none took the
    // image do.
    if (storeTargets != 0 && storeTaken == 0) {
        // No member holds the new image: the volumes keep the state they
        // had on disk, and the store is owed.
        storeMpbDone();
        return;
    }
    // Reached only when a member took the image or there was none to write, so the source is not
    // told of a store that failed everywhere.
    source->storeCompleted(buffer);
    checkpointCountdown = kArrayCheckpointTicks;
    if (source->singleDiskAsleep()) {
        checkDiskPowerStates();
        return;
    }
    // Set before the call, since errorLogWritten clears it. On a false return the chain is
    // continued here instead.
    writesInFlight = 1;
    if (!writeErrorLog(QobEvent{&ArrayMpbMgr::errorLogWritten, this, 0})) {
        writesInFlight = 0;
        checkDiskPowerStates();
    }
}

void ArrayMpbMgr::errorLogWritten(void* manager, ULONG_PTR) {
    auto* self = static_cast<ArrayMpbMgr*>(manager);
    self->writesInFlight = 0;
    self->checkDiskPowerStates();
}

// Last stage of a store. Members are spun down only when no store is owed, since an owed one still
// has to write to them. Disks already in standby, busy with requests or without a free power
// request are passed over. If a stop was started, diskPowerToggleComp ends the store; otherwise it
// ends here.
void ArrayMpbMgr::checkDiskPowerStates() {
    if (storeOwed == 0 && source->mayPowerDownDisks()) {
        spinDownsInFlight = 0;
        const ULONG members = source->memberCount();
        for (ULONG i = 0; i < members; ++i) {
            Disk* disk = source->member(i);
            if (disk == nullptr || !disk->usable()) {
                continue;
            }
            if (disk->inStandby != 0) {
                host::logPrint(4, "cancelling powerOff, the disk is in standby");
                continue;
            }
            if (disk->activeRequests != 0) {
                host::logPrint(4, "cancelling powerOff, getCurrIoCount=%d", static_cast<int>(disk->activeRequests));
                continue;
            }
            MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::PowerToggle);
            if (mdr == nullptr || mdr->active()) {
                continue;
            }
            if (disk->startDiskIo(mdr, QobIoCmd::StartStopUnit, 0, 0, nullptr, false,
                                  QobEvent{&ArrayMpbMgr::diskPowerToggleComp, this, reinterpret_cast<ULONG_PTR>(mdr)},
                                  kPowerToggleOrigin, MdrFlag::MayEnterD3)) {
                ++spinDownsInFlight;
            }
        }
        if (spinDownsInFlight != 0) {
            // Keeps the store marked as in progress while the stop requests are out.
            writesInFlight = 1;
            return;
        }
    } else if (storeOwed == 0) {
        source->membersStayUp();
    }
    storeMpbDone();
}

void ArrayMpbMgr::diskPowerToggleComp(void* manager, ULONG_PTR mdrWord) {
    auto* self = static_cast<ArrayMpbMgr*>(manager);
    const auto* mdr = reinterpret_cast<const MemberDiskReq*>(mdrWord);
    // The request has let go of its disk by now: the disk is the member
    // whose reserved request it is.
    const ULONG members = mdr != nullptr ? self->source->memberCount() : 0;
    for (ULONG i = 0; i < members; ++i) {
        Disk* disk = self->source->member(i);
        if (disk != nullptr && disk->reservedMdr(DiskMdr::PowerToggle) == mdr) {
            self->source->memberStopDone(disk, mdr->request.status == kQobStatusSuccess);
            break;
        }
    }
    if (self->spinDownsInFlight > 0) {
        --self->spinDownsInFlight;
    }
    // Only the last stop to come back ends the store; ending it earlier would let a new one start
    // while disks are still stopping.
    if (self->spinDownsInFlight == 0) {
        host::logPrint(4, "ArrayMpbMgr::diskPowerToggleComp: %s: members stopped\n", self->getName());
        self->source->membersStopped();
        self->storeMpbDone();
    }
}

// One timer tick for one array; returns true when it called for a store. An owed store comes first
// and uses up the tick, so the checkpoint countdown does not move on that tick.
bool ArrayMpbMgr::storeMpbIntervalArray(bool suspended) {
    if (suspended) {
        return false;
    }
    if (retryOnTick != 0 && !storeActive()) {
        host::logPrint(4, "storeMpbInterval - %s: trying the owed store again", getName());
        storeMpb(owedBits);
        return true;
    }
    // The countdown rests at zero and is reloaded by storeMpbBodyDone. A checkpoint that falls due
    // while a store is active or owed therefore stays due until a store completes.
    if (checkpointCountdown > 0) {
        --checkpointCountdown;
    }
    if (storeActive() || storeIsOwed() || !source->hasVolumes()) {
        return false;
    }
    const MpbIntervalFindings findings = source->intervalTick(checkpointCountdown == 0);
    // Going clean or needing a checkpoint leads to a store only if the findings also report
    // something active.
    if ((findings.goingClean || findings.needsCheckpoint) && findings.anyActive) {
        host::logPrint(4, "storeMpbInterval - %s %s", findings.goingClean ? "Going Clean -" : "",
                       findings.needsCheckpoint ? "Migration Ckpt" : "");
        if (engine != nullptr) {
            engine->queueEvent(&nextStoreWaiters, QobEvent{&ArrayMpbMgr::noOp, this, 0});
        }
        storeMpb(kMpbStoreCleanDirty);
        return true;
    }
    return false;
}

// Tick entry point for the whole engine: passes the tick to each array that has a manager. The
// suspended state is read once, so the arrays of one tick are treated alike.
void ArrayMpbMgr::storeMpbInterval(RaidQob* engine) {
    if (engine == nullptr || engine->raidCfgMgr == nullptr) {
        return;
    }
    const bool suspended = engine->suspended != 0;
    for (CfgArray* array = engine->raidCfgMgr->arrayFirst; array != nullptr; array = array->next) {
        if (array->mpbMgr != nullptr) {
            array->mpbMgr->storeMpbIntervalArray(suspended);
        }
    }
}
