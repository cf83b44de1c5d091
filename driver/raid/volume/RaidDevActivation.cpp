// The volume's place in its array's lock protocol and its way to becoming
// active. A running volume holds its array's semaphore shared; whoever must
// change the array takes it exclusively and so preempts every running
// volume, which quiesces its path, stops its background work, stores the
// metadata and lets go. Becoming active is also when a volume is made
// operational: the dirty-stripe state is looked at, a failed map may be
// revived, the I/O path is built and a migration resumed.
#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/ArraySemaphore.h"
#include "raid/engine/FsMgr.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

void illegalTransition() {
    host::logPrint(2, "RaidDev::setMode: RaidDev::setMode illegal mode transition");
    qobAbort(kQobAbortEngineCheck);
}

const char* arrayName(const CfgArray* array) {
    return array != nullptr && array->semaphore.arrayName != nullptr ? array->semaphore.arrayName : "";
}

RaidDev* raidDevOf(const CfgArray* array, ULONG i) {
    const CfgRaidDev* config = array->raidDevs[i];
    return config != nullptr ? config->raidDev : nullptr;
}

ULONG raidDevCountOf(const CfgArray* array) {
    return array->raidDevCount < kCfgArrayMaxRaidDevs ? array->raidDevCount : kCfgArrayMaxRaidDevs;
}

bool mapAboveLevel1(const RaidMap* map) { return map != nullptr && map->level > 1; }

}  // namespace

// ---------------------------------------------------------------- modes

void RaidDev::setMode(LONG newMode) {
    const LONG old = mode;
    bool legal = false;
    switch (newMode) {
        case RaidDevMode::Suspended:
            // The two ways into Suspended that are refused outright.
            if (relockAfterRelease != 0) {
                if (old != RaidDevMode::ReleasingArrayLock) {
                    return illegalTransition();
                }
            } else if (old != RaidDevMode::Active && old != RaidDevMode::ReleasingArrayLock) {
                return illegalTransition();
            }
            legal = true;
            break;
        case RaidDevMode::AcquiringArrayLock:
            legal = old == RaidDevMode::Suspended;
            break;
        case RaidDevMode::BecomingActive:
            legal = old == RaidDevMode::AcquiringArrayLock;
            break;
        case RaidDevMode::Active:
            legal = old == RaidDevMode::BecomingActive;
            break;
        case RaidDevMode::ReleasingArrayLock:
            legal = old == RaidDevMode::Active;
            break;
        default:
            break;
    }
    if (!legal) {
        illegalTransition();
    }
    host::logPrint(4, "RaidDev::setMode: RaidDev::setMode: Changing mode from %s to %s for raidDev %s", modeName(old),
                   modeName(newMode), name);
    mode = newMode;

    if (newMode == RaidDevMode::Suspended && relockAfterRelease != 0) {
        getArrayLock();
    } else if (newMode == RaidDevMode::Active) {
        engine->eventQueue().post(&RaidDev::activated, this, 0);
        host::logPrint(4, "RaidDev::resumeIo: RaidDev '%s' resumeIo request", name);
        if (ioPath != nullptr) {
            ioPath->resumeIo();
        }
        if (preemptRequested != 0) {
            engine->eventQueue().post(&RaidDev::arrayLockPreemptReq, this, 0);
        }
    }
}

// ---------------------------------------------------------------- the array lock

void RaidDev::getArrayLock() {
    if (deleted != 0) {
        host::logPrint(2, "RaidDev::getArrayLock: RaidDev::getArrayLock for deleted RaidDev %s", name);
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    if (mode != RaidDevMode::Suspended) {
        if (mode == RaidDevMode::ReleasingArrayLock) {
            relockAfterRelease = 1;
        }
        return;
    }
    if (array == nullptr) {
        host::logPrint(2, "RaidDev::getArrayLock: '%s' has no array", name);
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    relockAfterRelease = 0;
    setMode(RaidDevMode::AcquiringArrayLock);
    host::logPrint(4, "RaidDev::getArrayLock: Getting array lock for '%s' ", name);
    arraySemReq.init(QobEvent{&RaidDev::gotArrayLock, this, 0}, QobEvent{&RaidDev::arrayLockPreemptReq, this, 0},
                     kArraySemShared);
    array->semaphore.lock(&arraySemReq);
}

void RaidDev::freeArrayLock() {
    if (mode == RaidDevMode::Active) {
        host::logPrint(4, "RaidDev::freeArrayLock: Freeing array lock for Active '%s'", name);
    } else if (mode == RaidDevMode::ReleasingArrayLock) {
        host::logPrint(4, "RaidDev::freeArrayLock: Freeing array lock for Releasing '%s'", name);
    } else {
        host::logPrint(2, "RaidDev::freeArrayLock: RaidDev::freeArrayLock illegal mode");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    if (array != nullptr) {
        array->semaphore.unlock(&arraySemReq);
    }
}

void RaidDev::gotArrayLock(void* context, ULONG_PTR result) {
    auto* self = static_cast<RaidDev*>(context);
    self->setMode(RaidDevMode::BecomingActive);
    if (result != 0 && result != 1) {
        host::logPrint(3, "RaidDev::gotArrayLock: Get Array Semaphore Failed ");
        self->mode = RaidDevMode::Suspended;
        return;
    }
    host::logPrint(4, "CfgArray::configIsCurrent: Config is current called with locked RaidDev: %s", self->name);
    CfgArray* array = self->array;
    if (array == nullptr) {
        return self->makeOperational(QobEvent{&RaidDev::becameActive, self, 0});
    }
    for (ULONG i = 0; i < raidDevCountOf(array); ++i) {
        RaidDev* raidDev = raidDevOf(array, i);
        if (raidDev == nullptr) {
            continue;
        }
        if (raidDev == self) {
            self->makeOperational(QobEvent{&RaidDev::becameActive, self, 0});
        } else if (raidDev->mode == RaidDevMode::Suspended || raidDev->mode == RaidDevMode::ReleasingArrayLock) {
            raidDev->getArrayLock();
        }
    }
}

void RaidDev::becameActive(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    self->setMode(RaidDevMode::Active);
    // The array's disks may power down again now that the volume runs.
    self->engine->eventQueue().post(&RaidQob::updateAllArraysDiskPwrStateCb, self->engine, 0);
}

void RaidDev::arrayLockPreemptReq(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    if (self->runtimeStarted != IoTargetRun::Started) {
        self->freeArrayLock();
        self->setMode(RaidDevMode::Suspended);
        self->releaseWaitingCacheVolume();
        return;
    }
    if (self->deleted != 0) {
        return;
    }
    switch (self->mode) {
        case RaidDevMode::Active:
            if (self->acceleratedStillRuns()) {
                // The accelerated volume's quiesce flushes its cache, and the
                // cache's jobs still write this volume: blocking its queue
                // now would leave that flush waiting for ever. The release
                // goes on once the accelerated volume has let go.
                host::logPrint(4, "RaidDev::arrayLockPreemptReq: '%s' waits for the accelerated volume to release",
                               self->name);
                self->preemptWaitsForAccelerated = 1;
                return;
            }
            self->preemptWaitsForAccelerated = 0;
            self->preemptRequested = 0;
            self->setMode(RaidDevMode::ReleasingArrayLock);
            if (self->ioPath == nullptr) {
                return quiescedForPreempt(self, 0);
            }
            self->ioPath->quiesceIo(QobEvent{&RaidDev::quiescedForPreempt, self, 0});
            return;
        case RaidDevMode::BecomingActive:
            if (self->preemptRequested != 0) {
                host::logPrint(2, "RaidDev::arrayLockPreemptReq: RaidDev::arrayLockPreemptReq overlap");
                qobAbort(kQobAbortEngineCheck);
                return;
            }
            self->preemptRequested = 1;
            return;
        default:
            host::logPrint(2, "RaidDev::arrayLockPreemptReq: RaidDev::arrayLockPreemptReq while mode == suspended");
            qobAbort(kQobAbortEngineCheck);
            return;
    }
}

void RaidDev::quiescedForPreempt(void* context, ULONG_PTR result) {
    auto* self = static_cast<RaidDev*>(context);
    if (result == kQuiesceNotQueued) {
        // The path had no record to keep us in line: ask again, from the
        // back of the worker's queue, while the release is still wanted.
        if (self->mode == RaidDevMode::ReleasingArrayLock && self->deleted == 0 && self->ioPath != nullptr) {
            self->ioPath->quiesceIo(QobEvent{&RaidDev::quiescedForPreempt, self, 0});
        }
        return;
    }
    if (self->deleted != 0) {
        return;
    }
    const QobEvent next{&RaidDev::allIoStopped, self, 0};
    if (self->volume != nullptr && self->volume->migrating != 0 && !self->engine->crashdumpInstance()) {
        return self->suspendMigration(next);
    }
    if (self->patrolState > RaidDevPatrol::Stopped) {
        return self->suspendPatrol(next);
    }
    allIoStopped(self, 0);
}

void RaidDev::allIoStopped(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    if (self->deleted != 0) {
        return;
    }
    if (self->writesUnreplied != 0) {
        host::logPrint(2, "RaidDev::allIoStopped: %s: called with active %d writes!!!", "RaidDev::allIoStopped",
                       static_cast<int>(self->writesUnreplied));
        qobAbort(kQobAbortEngineCheck);
    }
    const QobEvent next{&RaidDev::releaseAfterStop, self, 0};
    if (self->portPowerState == 2) {
        self->engine->eventQueue().post(next);
        return;
    }
    self->storeArrayMetadataAfter(next, kMpbStoreCleanDirty);
}

void RaidDev::releaseAfterStop(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    if (self->deleted != 0) {
        return;
    }
    self->freeArrayLock();
    self->setMode(RaidDevMode::Suspended);
    self->releaseWaitingCacheVolume();
}

// Only a suspend takes every array, so only then is the accelerated volume
// sure to let go; any other preempt of the cache-device volume goes ahead.
bool RaidDev::acceleratedStillRuns() const {
    if (engine->suspending == 0 || config == nullptr || (config->flags & CfgRaidDevFlag::NvCacheVolume) == 0) {
        return false;
    }
    const RaidDev* accelerated = engine->findNvCachedRaidDev();
    return accelerated != nullptr && accelerated != this && accelerated->deleted == 0 &&
           accelerated->ioPath != nullptr && (accelerated->ioPath->layerFlags & IoPathMgr::kNvCacheBound) != 0 &&
           accelerated->runtimeStarted == IoTargetRun::Started &&
           (accelerated->mode == RaidDevMode::Active || accelerated->mode == RaidDevMode::ReleasingArrayLock ||
            accelerated->mode == RaidDevMode::BecomingActive);
}

void RaidDev::releaseWaitingCacheVolume() {
    RaidDev* cacheVolume = engine->findNvCacheVolume();
    if (cacheVolume == nullptr || cacheVolume == this || cacheVolume->preemptWaitsForAccelerated == 0) {
        return;
    }
    cacheVolume->preemptWaitsForAccelerated = 0;
    engine->eventQueue().post(&RaidDev::arrayLockPreemptReq, cacheVolume, 0);
}

// ---------------------------------------------------------------- activation

void RaidDev::setMigrStartNotify(const QobEvent& notification) {
    if (migrStartPending != 0) {
        host::logPrint(2, "RaidDev::setMigrStartNotify: Migrate attempt while '%s' already migrating", name);
        qobAbort(kQobAbortEngineCheck);
    }
    savedNotification.event = notification;
    savedNotification.next = nullptr;
    migrStartPending = 1;
}

void RaidDev::makeOperational(const QobEvent& notification) {
    host::logPrint(4, "RaidDev::makeOperational: Make operation called for RaidDev %s", name);
    setMigrStartNotify(notification);
    RaidVol* vol = volume;
    if (vol == nullptr) {
        return checkFsLog(this, 0);
    }
    // Every volume of the array is known by now: the journals learn whether
    // the sectors behind their data are theirs.
    vol->dsRecordValid();
    if (vol->dirtyStatus != RaidVolDirty::Clean) {
        // A dirty volume is looked at through its journals: with a valid
        // record the rows it names are recomputed (a degraded map rebuilds
        // parity from its partial-parity log) before the path is built.
        // Without one the volume stays dirty, and the start-up rules for a
        // dirty volume apply.
        if (vol->dirtyStatus < 2 || vol->journalAt(0) == nullptr) {
            host::logPrint(4, "DsMgr::initDirtyStripes: %s DsRecord not valid in MPB, dirtyStatus: %x", name,
                           static_cast<unsigned>(vol->dirtyStatus));
            return checkFsLog(this, 0);
        }
        journalRecovering = 0;
        journalRecoveryClean = 1;
        vol->journalAt(0)->initDirtyStripes(QobEvent{&RaidDev::journalRecovered, this, 0});
        return;
    }
    bool revived = vol->lowMap != nullptr && vol->lowMap->reviveFailed();
    if (vol->migrating != 0 && vol->highMap != nullptr && vol->highMap->reviveFailed()) {
        revived = true;
    }
    if (revived) {
        return storeArrayMetadataAfter(QobEvent{&RaidDev::checkFsLog, this, 0}, kMpbStoreConfigChange);
    }
    checkFsLog(this, 0);
}

void RaidDev::journalRecovered(void* context, ULONG_PTR clean) {
    auto* self = static_cast<RaidDev*>(context);
    RaidVol* vol = self->volume;
    if (self->deleted != 0 || vol == nullptr) {
        return;
    }
    if (clean == 0) {
        self->journalRecoveryClean = 0;
    }
    if (DsMgr* next = vol->journalAt(++self->journalRecovering)) {
        next->initDirtyStripes(QobEvent{&RaidDev::journalRecovered, self, 0});
        return;
    }
    if (self->journalRecoveryClean == 0) {
        // The parity cannot be trusted: the volume stays dirty.
        vol->dirtyStatus = RaidVolDirty::Dirty;
        return checkFsLog(self, 0);
    }
    // Repaired: the volume is clean on disk before it goes on.
    vol->dirtyStatus = RaidVolDirty::Clean;
    self->storeArrayMetadataAfter(QobEvent{&RaidDev::checkFsLog, self, 0}, kMpbStoreCleanDirty);
}

void RaidDev::checkFsLog(void* context, ULONG_PTR) {
    // A recovery-mirror volume allocates its fast-sync log here before its
    // path is built (unless the configuration read already loaded it); no
    // other volume has one.
    auto* self = static_cast<RaidDev*>(context);
    RaidVol* vol = self->volume;
    if (self->isRecoveryMirror() && vol != nullptr && vol->fsMgr != nullptr && vol->lowMap != nullptr &&
        vol->fsMgr->log->getPageCount() <= 0 && !vol->fsMgr->log->isDisabled() && !vol->fsMgr->log->allocating()) {
        const ULONG64 section = 2ull * static_cast<ULONG64>(vol->lowMap->rowDataBlocks > 0 ? vol->lowMap->rowDataBlocks : 128);
        const ULONG64 count = (self->size + section - 1) / section;
        vol->fsMgr->alloc(section, count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(count),
                          QobEvent{&RaidDev::fsLogChecked, self, 0});
        return;
    }
    self->buildPath();
}

void RaidDev::fsLogChecked(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    RaidVol* vol = self->volume;
    // A mirror that was logging without a log to show for it copies all.
    if (vol != nullptr && !vol->fsLogUsable()) {
        RaidVol::markFsLogLost(vol, 0);
    }
    self->buildPath();
}

void RaidDev::buildPath() {
    // A recovery-mirror volume that keeps its partner asleep puts it to
    // sleep here.
    if (isRecoveryMirror() && vyxOnRequest()) {
        sleepVyxPartner(false, QobEvent{});
    }
    dirtyAtStart = volume != nullptr && volume->dirtyStatus != RaidVolDirty::Clean ? 1 : 0;
    if (ioPath == nullptr) {
        return ioPathReady(this, 0);
    }
    ioPath->buildIoPath(IoTargetDone{&RaidDev::ioPathReady, this, 0});
}

void RaidDev::ioPathReady(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    RaidVol* vol = self->volume;
    const bool crashdump = self->engine->crashdumpInstance();
    host::logPrint(4, "RaidDev::ioPathReady: IoPath ready for RaidDev %s. RaidDev state: %s", self->name,
                   self->stateName());
    bool wasMigrating = false;
    // A nested volume migrates in its spans: theirs are resumed as the
    // volume's own would be, or they would stay held for good.
    const bool spansMigrating = vol != nullptr && vol->migrating == 0 && self->isMigrating();
    // What the previous shutdown left, not what a write made while the
    // path was built (see dirtyAtStart).
    const bool dirty = self->dirtyAtStart != 0;
    if (vol != nullptr && (vol->migrating != 0 || spansMigrating)) {
        if (dirty && (mapAboveLevel1(vol->lowMap) || mapAboveLevel1(vol->highMap))) {
            if (crashdump) {
                host::logPrint(4, "RaidDev::ioPathReady: Rebuilding '%s' and previous shutdown dirty: BUT leaving "
                                  "RaidDev as is!", self->name);
            } else {
                host::logPrint(4, "RaidDev::ioPathReady: Rebuilding '%s' and previous shutdown dirty: making RaidDev "
                                  "FAILED!", self->name);
                if (self->config != nullptr) self->config->setFlags(CfgRaidDevFlag::RebuildParity);
            }
        } else if (dirty && !crashdump && vol->lowMap != nullptr && vol->lowMap->level == 1 &&
                   vol->lowMap->copies > 1 && self->config != nullptr) {
            // The copies may differ where writes were in flight, also in the
            // part the migration had done: once it ends they are resynced
            // from the copy reads take meanwhile.
            self->config->setFlags(CfgRaidDevFlag::RebuildParity);
        }
        self->resumeMigration();
        wasMigrating = true;
    }
    if (vol != nullptr && vol->migrating == 0 && !wasMigrating) {
        RaidMap* map = vol->lowMap;
        const bool parityDue =
            self->config != nullptr && (self->config->flags & CfgRaidDevFlag::RebuildParity) != 0 && !crashdump;
        if ((dirty || parityDue) && map != nullptr && map->level > 0) {
            if (map->state == kRaidMapDegraded) {
                if (map->level == 1 || crashdump) {
                    host::logPrint(4, "RaidDev::ioPathReady: Degraded '%s' previous shutdown dirty: BUT leaving "
                                      "RaidDev Degraded!", self->name);
                } else {
                    host::logPrint(4, "RaidDev::ioPathReady: Degraded '%s' previous shutdown dirty: making RaidDev "
                                      "FAILED!", self->name);
                    map->state = kRaidMapFailed;
                }
                if (self->config != nullptr) self->config->clearFlags(CfgRaidDevFlag::RebuildParity);
            } else if (self->config != nullptr) {
                self->config->setFlags(CfgRaidDevFlag::RebuildParity);
            }
        }
        // The array's next migration, its rebuild check and its parity
        // rebuilds start here. A volume that is no recovery mirror keeps no
        // mirror state.
        if (self->array != nullptr) {
            self->array->migrateNextVolume();
        }
        if (!self->isRecoveryMirror()) {
            vol->mirrorState = 0;
        }
        if (self->array != nullptr) {
            self->array->checkForRebuild();
            self->array->initiateParityRebuilds();
        }
        if (self->engine->initParms.readPatrol != 0 && self->patrolDue != 0) {
            self->startPatrol();
        }
    }
    // A resumed migration reports the volume standing once its start is
    // stored (RaidDev::migrationStartStored).
    if (wasMigrating && self->migrStartsPending > 0) {
        return;
    }
    // A migration that did not resume stays held at the unit the metadata
    // records (its requests split at the unit): nothing moves it on, so the
    // volume stands now.
    if (wasMigrating) {
        self->migrStartPending = 0;
        return self->storeArrayMetadataAfter(self->savedNotification.event, kMpbStoreConfigChange);
    }
    if (self->migrStartPending != 0) {
        self->migrStartPending = 0;
        const QobEvent notification = self->savedNotification.event;
        if (notification.callback != nullptr) {
            notification.callback(notification.argument1, notification.argument2);
        }
    }
}

void RaidDev::resumeMigration() {
    host::logPrint(4, "RaidDev::resumeMigration: Resume migration (migrType:%d) called for RaidDev %s",
                   static_cast<int>(migrType), name);
    if (resumeMigrationOnStart != 0) {
        host::logPrint(4, "RaidDev::resumeMigration: Skip resume migration for RaidDev %s", name);
        return;
    }
    if (volume != nullptr && volume->migrating != 0) {
        volume->resumeMigration();
    } else if (volume != nullptr && volume->lowMap != nullptr && volume->lowMap->level >= 10) {
        for (LONG i = 0; i < volume->lowMap->memberCount && i < kRaidMapMaxMembers; ++i) {
            RaidVol* span = volume->lowMap->members[i].volume;
            if (span != nullptr && span != volume && span->migrating != 0) {
                span->resumeMigration();
            }
        }
    }
    migrSuspendsOut = 0;
    host::logPrint(4,
                   "RaidDev::resumeMigration: Finished resume migration (migrType:%d) for RaidDev %s, "
                   "numMigrSuspendsInProgress = %d",
                   static_cast<int>(migrType), name, static_cast<int>(migrSuspendsOut));
}

// ---------------------------------------------------------------- start-up

void RaidDev::makeArrayOperational(CfgArray* array, bool takeLock) {
    if (array == nullptr) {
        return;
    }
    host::logPrint(4,
                   "CfgArray::makeRaidDevsOperational: Make all RaidDevs operational within CfgArray:%s getting "
                   "arrays locks with getLock: %s",
                   arrayName(array), takeLock ? "true" : "false");
    for (ULONG i = 0; i < raidDevCountOf(array); ++i) {
        RaidDev* raidDev = raidDevOf(array, i);
        if (raidDev == nullptr || raidDev->operationalRequested != 0) {
            continue;
        }
        if (takeLock) {
            raidDev->getArrayLock();
        }
        raidDev->operationalRequested = 1;
    }
    // Whenever the semaphore falls free the first volume that waits for the
    // lock takes it; on the first pass nobody else may ever lock a healthy
    // array, so a free semaphore is handed over at once.
    array->semaphore.idleEvent = QobEvent{&RaidDev::arraySemaphoreIdle, array, 0};
    if (!takeLock && array->semaphore.holderCount == 0 && array->semaphore.pending.empty()) {
        arraySemaphoreIdle(array, 0);
    }
}

void RaidDev::arraySemaphoreIdle(void* context, ULONG_PTR) {
    auto* array = static_cast<CfgArray*>(context);
    for (ULONG i = 0; i < raidDevCountOf(array); ++i) {
        RaidDev* raidDev = raidDevOf(array, i);
        if (raidDev != nullptr && raidDev->deleted == 0 && raidDev->operationalRequested != 0 &&
            raidDev->mode == RaidDevMode::Suspended) {
            raidDev->getArrayLock();
            return;
        }
    }
}
