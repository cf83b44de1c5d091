// Stop and start of a volume below its I/O path. A START STOP UNIT comes down
// the chain to the RaidDev, which first suspends a running migration or read
// patrol and stores the metadata, then to the RaidVol, which sends it to the
// member disks only when it is the array's last volume to stop or first to
// start, and never for the engine's own stops. Each level moves its run state
// on the way down and again in the completion it pushed.
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"

namespace {

// The engine's own stops and starts carry no host request.
bool internalRequest(const QobIoReq* request) { return request->hostRequest == nullptr; }

}  // namespace

// ---- RaidDev

void RaidDev::stop(QobIoReq* request) {
    host::logPrint(4, "RaidDev::stop: STOP request for RaidDev %s state: %s \n", name, stateName());
    if (runtimeStarted != IoTargetRun::Started) {
        request->completeIo();
        return;
    }
    runtimeStarted = IoTargetRun::Stopping;
    if (!request->pushCompletion(&RaidDev::stopCompleted, this)) {
        runtimeStarted = IoTargetRun::Started;
        request->completeIo();
        return;
    }
    if (isMigrating() && !engine->crashdumpInstance()) {
        if (volume->migrSignal != 2) {
            host::logPrint(4, "RaidDev::stop: Delaying stop while suspending migration\n");
            suspendMigration(QobEvent{&RaidDev::migrationSuspendCompleted, this, reinterpret_cast<ULONG_PTR>(request)});
            return;
        }
        host::logPrint(4, "RaidDev::stop: Migration already suspended\n");
    } else if (patrolState > RaidDevPatrol::Stopped) {
        if (volume == nullptr || volume->patrolSuspended != 1) {
            host::logPrint(4, "RaidDev::stop: Delaying stop while suspending patrol\n");
            suspendPatrol(QobEvent{&RaidDev::patrolSuspendCompleted, this, reinterpret_cast<ULONG_PTR>(request)});
            return;
        }
        host::logPrint(4, "RaidDev::stop: Patrol already suspended\n");
    }
    host::logPrint(4, "RaidDev::stop: No running migration or patrol, stopping immediately\n");
    stopSuspended(request);
}

void RaidDev::migrationSuspendCompleted(void* argument, ULONG_PTR request) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    host::logPrint(4, "RaidDev::migrationSuspendCompleted: Migration SUSPEND completed. Actual state: %s, mode: %s\n",
                   self->stateName(), modeName(self->mode));
    self->stopSuspended(reinterpret_cast<QobIoReq*>(request));
}

void RaidDev::patrolSuspendCompleted(void* argument, ULONG_PTR request) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    host::logPrint(4, "RaidDev::patrolSuspendCompleted: Read Patrol SUSPEND completed. Actual state: %s\n",
                   patrolStateName(self->patrolState));
    self->stopSuspended(reinterpret_cast<QobIoReq*>(request));
}

void RaidDev::stopSuspended(QobIoReq* request) {
    host::logPrint(4, "RaidDev::stopSuspended: stopSuspended for RaidDev %s\n", name);
    if (volume == nullptr) {
        request->completeIo();
        return;
    }
    MpbMgr* store = array != nullptr ? array->mpbMgr : nullptr;
    if (store == nullptr) {
        storeArrayMetadataAfter(QobEvent{&RaidVol::stopCb, volume, reinterpret_cast<ULONG_PTR>(request)},
                                kMpbStoreCleanDirty);
        return;
    }
    // A store already running carries no waiter of ours: the stop's own is
    // the one after it.
    stopStoreReq = request;
    stopStoreEnds = store->storesDone + (store->storeActive() ? 2 : 1);
    stopStoreNotTaken = store->storesNotTaken;
    store->storeMpbAfter(QobEvent{&RaidDev::stopStored, this, reinterpret_cast<ULONG_PTR>(request)},
                         kMpbStoreCleanDirty);
    if (stopStoreReq != request) {
        return;  // the store ended inside the call and its waiters ran
    }
    if (stopStoreGaveUp()) {
        return continueStop(request);
    }
    if (engine->intervalTimer != nullptr) {
        engine->intervalTimer->addEvent(&stopStoreWatch);
    }
}

bool RaidDev::stopStoreGaveUp() const {
    const MpbMgr* store = array != nullptr ? array->mpbMgr : nullptr;
    if (store == nullptr) {
        return true;
    }
    if (store->storesNotTaken == stopStoreNotTaken) {
        return false;
    }
    // A store has ended untaken since the stop asked. When it was the stop's
    // own, or nothing is trying the owed one (a suspended engine retries no
    // store), waiting longer only holds the stop.
    return store->storesDone >= stopStoreEnds || !store->storeActive();
}

void RaidDev::continueStop(QobIoReq* request) {
    stopStoreReq = nullptr;
    if (engine->intervalTimer != nullptr && engine->intervalTimer->contains(&stopStoreWatch)) {
        engine->intervalTimer->removeEvent(&stopStoreWatch);
    }
    RaidVol::stopCb(volume, reinterpret_cast<ULONG_PTR>(request));
}

void RaidDev::stopStored(void* argument, ULONG_PTR requestWord) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    auto* request = reinterpret_cast<QobIoReq*>(requestWord);
    // The stop that parked this event went on without it when its store
    // found no disk; a later store that reached one only releases it now.
    if (self->stopStoreReq != request) {
        return;
    }
    self->continueStop(request);
}

bool RaidDev::stopStoreTick(void* argument, ULONG_PTR) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    if (self->stopStoreReq == nullptr) {
        return false;
    }
    if (!self->stopStoreGaveUp()) {
        return true;
    }
    host::logPrint(3, "RaidDev::stopSuspended: '%s' metadata not taken by any member, stopping with the store owed\n",
                   self->name);
    QobIoReq* request = self->stopStoreReq;
    self->stopStoreReq = nullptr;
    // Leaving the timer list is this callback's answer; the volume's stop
    // goes on after it.
    self->engine->eventQueue().post(&RaidVol::stopCb, self->volume, reinterpret_cast<ULONG_PTR>(request));
    return false;
}

void RaidDev::stopCompleted(void* argument, QobIoReq* request) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    host::logPrint(4, "RaidDev::stopCompleted: stopCompleted for RaidDev %s state: %s\n", self->name,
                   self->stateName());
    self->runtimeStarted = IoTargetRun::Stopped;
    request->completeIo();
}

void RaidDev::start(QobIoReq* request) {
    host::logPrint(4, "RaidDev::start: START request for RaidDev %s state: %s \n", name, stateName());
    if (runtimeStarted != IoTargetRun::Stopped || volume == nullptr) {
        request->completeIo();
        return;
    }
    const bool resumeWanted = resumeMigrationOnStart != 0;
    resumeMigrationOnStart = 0;
    runtimeStarted = IoTargetRun::Starting;
    // This start follows the volume's own orderly stop in this run: no
    // shutdown left writes in flight, whatever the first start found.
    dirtyAtStart = 0;
    if (isMigrating()) {
        if (resumeWanted) {
            resumeMigration();
        } else {
            if (lastD3PowerAction == kRaidDevNoPowerAction) {
                host::logPrint(3,
                               "RaidDev::lastD3PowerActionNone: RaidDev::lastD3PowerActionType read uninitialized!\n");
            }
            if (lastD3PowerAction == 0) {
                // Runtime D3 with no system power action behind it.
                resumeMigration();
            }
        }
    }
    if (!request->pushCompletion(&RaidDev::startCompleted, this)) {
        runtimeStarted = IoTargetRun::Started;
        request->completeIo();
        return;
    }
    volume->start(request);
}

void RaidDev::startCompleted(void* argument, QobIoReq* request) {
    static_cast<RaidDev*>(argument)->runtimeStarted = IoTargetRun::Started;
    request->completeIo();
}

// ---- RaidVol

bool RaidVol::anotherVolumeNotIn(LONG state) const {
    const CfgArray* array = owner != nullptr ? owner->array : nullptr;
    if (array == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        const CfgRaidDev* cfg = array->raidDevs[i];
        if (cfg == nullptr) {
            break;
        }
        const RaidDev* other = cfg->raidDev;
        if (other == nullptr || other == owner || other->volume == nullptr) {
            continue;
        }
        if (other->volume->runtimeStarted != state) {
            return true;
        }
    }
    return false;
}

void RaidVol::stopCb(void* volume, ULONG_PTR request) {
    static_cast<RaidVol*>(volume)->stop(reinterpret_cast<QobIoReq*>(request));
}

void RaidVol::stop(QobIoReq* request) {
    const bool internal = internalRequest(request);
    if (!internal && runtimeStarted != IoTargetRun::Started) {
        host::logPrint(4, "RaidVol::stop: RaidVol::stop(completeIo), RaidVol %s runtimeStarted: %x\n", name(),
                       static_cast<unsigned>(runtimeStarted));
        request->completeIo();
        return;
    }
    runtimeStarted = IoTargetRun::Stopping;
    if (!request->pushCompletion(&RaidVol::stopCompleted, this)) {
        runtimeStarted = IoTargetRun::Stopped;
        request->completeIo();
        return;
    }
    if (anotherVolumeNotIn(IoTargetRun::Stopped)) {
        host::logPrint(4,
                       "RaidVol::stop: Cannot send STOP request to device bacause not all raidVols on that device are "
                       "stopped. RaidVol %s\n",
                       name());
        request->completeIo();
        return;
    }
    if (internal) {
        host::logPrint(4, "RaidVol::stop: RaidVol::stop(completeIo) RaidVol %s, do not send down INTERNAL request\n",
                       name());
        request->completeIo();
        return;
    }
    host::logPrint(4, "RaidVol::stop: Sending STOP request to device under RaidVol %s\n", name());
    sendStartStopDown(request);
}

void RaidVol::start(QobIoReq* request) {
    if (!internalRequest(request) && runtimeStarted != IoTargetRun::Stopped) {
        host::logPrint(4, "RaidVol::start: RaidVol::start(completeIo), RaidVol %s runtimeStarted: %x\n", name(),
                       static_cast<unsigned>(runtimeStarted));
        request->completeIo();
        return;
    }
    runtimeStarted = IoTargetRun::Starting;
    if (!request->pushCompletion(&RaidVol::startCompleted, this)) {
        runtimeStarted = IoTargetRun::Started;
        request->completeIo();
        return;
    }
    if (anotherVolumeNotIn(IoTargetRun::Stopped)) {
        host::logPrint(4, "RaidVol::start: START request already send. RaidVol %s\n", name());
        request->completeIo();
        return;
    }
    host::logPrint(4, "RaidVol::start: Sending START request to device under RaidVol %s\n", name());
    sendStartStopDown(request);
}

void RaidVol::sendStartStopDown(QobIoReq* request) {
    if (lowMap == nullptr) {
        request->setIoStatus(kQobStatusError, QobIoDetail::DeviceUnusable);
        request->completeIo();
        return;
    }
    ++activeHostReqs;
    allocReq(lowMap, request, &RaidVol::sendStartStop);
}

namespace {

// Status 5 when any member failed the command, with the detail the map kept.
void startStopDone(void* raidReqArgument, ULONG_PTR mapReqWord) {
    auto* raidReq = static_cast<RaidReq*>(raidReqArgument);
    const auto* mapReq = reinterpret_cast<const MapReq*>(mapReqWord);
    const bool failed = mapReq != nullptr && mapReq->failedCount > 0;
    raidReq->status = failed ? kQobStatusError : kQobStatusSuccess;
    if (failed && raidReq->detail == 0) {
        raidReq->detail = QobIoDetail::Generic;
    } else if (!failed) {
        raidReq->detail = 0;
    }
    raidReq->flags |= kRaidReqReplyDue | kRaidReqDone;
    raidReq->complete();
}

}  // namespace

void RaidVol::sendStartStop(void* argument, ULONG_PTR raidReqWord) {
    auto* request = static_cast<QobIoReq*>(argument);
    RaidVol* self = reinterpret_cast<RaidVol*>(request->layerWords[0]);
    auto* raidReq = reinterpret_cast<RaidReq*>(raidReqWord);
    if (!self->bindReq(raidReq, self->lowMap, request)) {
        return;
    }
    raidReq->rowOffset = request->lba;
    raidReq->mapReqs[0].startAllMembersIo(request->command, &startStopDone);
}

void RaidVol::stopCompleted(void* volume, QobIoReq* request) {
    static_cast<RaidVol*>(volume)->runtimeStarted = IoTargetRun::Stopped;
    request->status = kQobStatusSuccess;
    request->completeIo();
}

void RaidVol::startCompleted(void* volume, QobIoReq* request) {
    RaidVol* self = static_cast<RaidVol*>(volume);
    self->runtimeStarted = IoTargetRun::Started;
    self->releasePendingHostReqs(self->maxActiveReqs - self->activeHostReqs);
    // The volume runs either way, so that its requests meet the disks'
    // own answers; but a start whose members did not spin up is not
    // reported to its requester as a success.
    if (request->status == kQobStatusSuccess) {
        request->detail = 0;
    }
    request->completeIo();
}
