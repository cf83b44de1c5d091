#include "raid/metadata/MpbMgr.h"

#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"

namespace {

// The waiters of the store that ran go back in front of those parked since,
// to ride on the next store.
void putBackInFront(QobEventList& running, QobEventList& next) {
    if (next.empty()) {
        next = running;
    } else {
        running.tail->next = next.head;
        next.head = running.head;
    }
    running = QobEventList{nullptr, nullptr};
}

}  // namespace

MpbMgr::MpbMgr(RaidQob* owningEngine, UCHAR* imageBuffer, ULONG capacity)
    : nextStoreWaiters{nullptr, nullptr},
      runningStoreWaiters{nullptr, nullptr},
      stepEvent{nullptr, nullptr, 0},
      name{},
      engine(owningEngine),
      buffer(imageBuffer),
      writeLength(0),
      bufferCapacity(imageBuffer != nullptr ? capacity : 0),
      family(0),
      originalFamily(0),
      generation(0),
      storedGeneration(0),
      storedFamily(0),
      powerCycleCount(0),
      carriedWord(0),
      storeOwed(0),
      writesInFlight(0),
      owedBits(0),
      storeTargets(0),
      storeTaken(0),
      storeFailed(0),
      storeRefused(0),
      retryOnTick(0),
      holdWaitersWhenNotTaken(1),
      runningBits(0),
      lastOutcome(MpbStoreOutcome::None),
      failedWrites(0),
      storesNotTaken(0),
      storesRefused(0),
      storesDone(0),
      notTakenInRow(0),
      builtLineage{},
      builtLineageSet(0) {
    if (buffer != nullptr && bufferCapacity >= MpbHdr::Size) {
        memset(buffer + MpbHdr::Checksum, 0, MpbHdr::RaidDevCount + 1 - MpbHdr::Checksum);
        memset(buffer + MpbHdr::OriginalFamily, 0, MpbHdr::Filler - MpbHdr::OriginalFamily);
        memset(buffer + MpbHdr::Filler, 0, MpbHdr::FillerLength);
    }
}

void MpbMgr::setLineage(const MpbLineage& l) {
    family = l.family;
    originalFamily = l.originalFamily;
    generation = l.generation;
    powerCycleCount = l.powerCycleCount;
    carriedWord = l.carriedWord;
}

void MpbMgr::storeMpbBody(UCHAR) {}
void MpbMgr::storeMpbBodyDone(Disk*) {}

void MpbMgr::beginStoreOutcome() {
    storeTargets = 0;
    storeTaken = 0;
    storeFailed = 0;
    storeRefused = 0;
}

MpbStoreOutcome MpbMgr::storeOutcome() const {
    if (storeRefused != 0) {
        return MpbStoreOutcome::Refused;
    }
    if (storeTargets == 0) {
        return MpbStoreOutcome::Nothing;
    }
    return storeTaken == 0 ? MpbStoreOutcome::NotTaken : MpbStoreOutcome::Written;
}

void MpbMgr::storeMpb(UCHAR bits) {
    if (writesInFlight != 0) {
        storeOwed = 1;
        owedBits |= bits;
        host::logPrint(4, "Store %s still active...", getName());
        return;
    }
    storeOwed = 0;
    owedBits = 0;
    retryOnTick = 0;
    if (!runningStoreWaiters.empty()) {
        // Never drop them: they ride on this store.
        host::logPrint(2, "Store %s about to lose completions!", getName());
        qobAbort(kQobAbortEngineCheck);
        putBackInFront(runningStoreWaiters, nextStoreWaiters);
    }
    runningStoreWaiters = nextStoreWaiters;
    nextStoreWaiters = QobEventList{nullptr, nullptr};
    runningBits = bits;
    beginStoreOutcome();
    storeMpbBody(bits);
}

void MpbMgr::storeMpbAfter(const QobEvent& event, UCHAR bits) {
    if (engine != nullptr) {
        engine->queueEvent(&nextStoreWaiters, event);
    }
    storeMpb(bits);
}

void MpbMgr::storeMpbDone() {
    writesInFlight = 0;
    const MpbStoreOutcome outcome = storeOutcome();
    lastOutcome = outcome;
    ++storesDone;
    // The generation moves on with an image a disk holds, never with one
    // that went nowhere.
    if (builtLineageSet != 0 && outcome == MpbStoreOutcome::Written) {
        setLineage(builtLineage);
    }
    builtLineageSet = 0;
    if (outcome == MpbStoreOutcome::Written) {
        notTakenInRow = 0;
    }

    if (outcome == MpbStoreOutcome::NotTaken) {
        ++storesNotTaken;
        // A store put off for a sleeping disk failed nowhere; only writes
        // that failed count towards giving up.
        if (storeFailed != 0) {
            ++notTakenInRow;
        }
    }
    if (outcome == MpbStoreOutcome::NotTaken && holdWaitersWhenNotTaken != 0 &&
        (storeFailed == 0 || notTakenInRow <= kMpbStoreRetries)) {
        // No disk holds this image: whoever waits for it (held host replies,
        // a dirty mark before a write) waits a little longer. The waiters go
        // back in front of any parked since, and the store is owed again;
        // the one-second tick tries it once more.
        if (!runningStoreWaiters.empty()) {
            putBackInFront(runningStoreWaiters, nextStoreWaiters);
        }
        storeOwed = 1;
        owedBits |= runningBits;
        retryOnTick = 1;
        if (notTakenInRow <= 1) {
            host::logPrint(2, "Store %s not taken by any disk -- owed (%lu failed writes)", getName(),
                           static_cast<unsigned long>(storeFailed));
        }
        return;
    }
    if (outcome == MpbStoreOutcome::NotTaken && holdWaitersWhenNotTaken != 0) {
        // Tried often enough: the members whose writes failed are the disk
        // failure path's to take out; the waiters learn the store's outcome
        // now instead of never. What another store owes still runs.
        if (notTakenInRow == kMpbStoreRetries + 1) {
            host::logPrint(2, "Store %s not taken by any disk after %lu tries -- waiters released", getName(),
                           static_cast<unsigned long>(notTakenInRow));
        }
        retryOnTick = 0;
    }
    if (outcome == MpbStoreOutcome::Refused) {
        ++storesRefused;
    }
    if (buffer != nullptr && outcome == MpbStoreOutcome::Written) {
        storedGeneration = mpbGet32(buffer, MpbHdr::Generation);
        storedFamily = mpbGet32(buffer, MpbHdr::Family);
    }
    if (engine != nullptr) {
        engine->releaseEvents(&runningStoreWaiters);
    }
    if (storeOwed != 0) {
        host::logPrint(4, "Store %s owed -- starting over", getName());
        storeMpb(owedBits);
    } else {
        host::logPrint(4, "Store %s Done", getName());
    }
}

bool MpbMgr::writeMpbDev(Disk* disk, const QobEvent& event) {
    if (disk == nullptr || buffer == nullptr || writeLength == 0) {
        return false;
    }
    MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Metadata);
    const ULONG sectors = mpbSectors(writeLength);
    // The capacity is the drive's word: a disk too small for the image is
    // not written below its first sector.
    if (mdr == nullptr || mdr->active() || disk->capacity < ULONG64(sectors) + 2) {
        return false;
    }
    const ULONG64 lba = mpbAnchorLba(disk->capacity) - (sectors - 1);
    return disk->startDiskIo(mdr, QobIoCmd::Write, lba, writeLength, buffer, false, event, kMpbWriteOrigin, 0);
}

void MpbMgr::forgetStores() {
    notTakenInRow = 0;
    builtLineageSet = 0;
    storeOwed = 0;
    owedBits = 0;
    writesInFlight = 0;
    storeTargets = 0;
    storeTaken = 0;
    storeFailed = 0;
    storeRefused = 0;
    retryOnTick = 0;
}
