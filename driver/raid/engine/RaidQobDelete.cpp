// The end of a volume: its target leaves the host, its runtime objects leave
// the engine, and the array's metadata is written without it before the
// memory goes back. Worker thread only.
#include <string.h>

#include "raid/cache/VolCache.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/Mpb.h"
#include "raid/ops/CkptMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

void runEvent(const QobEvent& event) {
    if (event.callback != nullptr) {
        event.callback(event.argument1, event.argument2);
    }
}

void removeTimer(RaidQob* engine, TimerEvent* event) {
    if (engine->intervalTimer != nullptr && engine->intervalTimer->contains(event)) {
        engine->intervalTimer->removeEvent(event);
    }
}

// A suspend's hold on the array ends with the array: the request would
// otherwise stay linked to a semaphore nobody releases.
void releaseSuspendHolds(RaidQob* engine, CfgArray* array) {
    for (ArraySemReq& request : engine->arraySuspendReqs) {
        if (array->semaphore.isHolder(&request)) {
            array->semaphore.unlock(&request);
        }
    }
}

// What a disk that is in no array any more loses when it becomes a disk of
// its own again.
constexpr ULONG kPassthruClearBits = DiskFlag::New | DiskFlag::DoReadConfig | DiskFlag::ReadConfigNeeded |
                                     DiskFlag::Claimed | DiskFlag::Configured | DiskFlag::Spare;

// A member of a deleted array that is still there is shown to the host as a
// disk of its own (which also ends the port layer's re-exposure hold).
void exposeFormerMember(RaidQob* engine, Disk* disk) {
    if (disk->device == nullptr || !disk->detected() ||
        (disk->flags & (DiskFlag::Configured | DiskFlag::Failed | DiskFlag::Passthru | DiskFlag::OwnVolume)) != 0) {
        return;
    }
    host::logPrint(4, "RaidQob::freeRaidDev: %s leaves its array -> passthrough disk\n", disk->serial);
    disk->readPartitionInfo();
    host::createPassthroughTarget(engine->host(), disk->device);
    disk->flags |= DiskFlag::Passthru;
    disk->flags &= ~kPassthruClearBits;
    disk->updateUsable();
}

}  // namespace

// ---------------------------------------------------------------- RaidDev side

void RaidDev::noticeDelete(const QobEvent& reply) {
    host::logPrint(4, "RaidDev::noticeDelete: %s: Noticing another node's DELETE\n", name);
    if (deletePending != 0) {
        host::logPrint(2, "RaidDev::noticeDelete: Delete already pending!!\n");
        qobAbort(kQobAbortEngineCheck);
        engine->eventQueue().post(reply);
        return;
    }
    deleteReply = reply;
    deletePending = 1;
    if (config != nullptr) {
        config->stale = 1;
    }
    detachCaches(QobEvent{&RaidDev::deleteRaidDevEvent, this, 0});
}

void RaidDev::detachCaches(const QobEvent& continuation) {
    detachContinuation = continuation;
    // The volatile cache lets the volume's segments go, dirty ones too;
    // no non-volatile cache layer is built for a volume.
    // The RaidDev may be freed after this: the cache's loads and write-backs
    // still inside it are waited for.
    if (ioPath != nullptr && ioPath->volCache != nullptr &&
        static_cast<VolCache*>(ioPath->volCache)
            ->forgetVolume(QobEvent{[](void* raidDev, ULONG_PTR) { static_cast<RaidDev*>(raidDev)->nvcDetached(); }, this, 0})) {
        return;
    }
    nvcDetached();
}

void RaidDev::nvcDetached() {
    waitingToDelete = 1;
    host::logPrint(4, "RaidDev::nvcDetached: %s: WAITING TO DELETE\n", name);
    QobEvent removed{&RaidDev::targetRemoved, this, 0};
    host::logicalDeviceRemoved(0, this, engine->host(), &removed);
}

void RaidDev::targetRemoved(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    // The host can no longer reach the volume: what it queued ends here.
    if (self->ioPath != nullptr) {
        self->ioPath->destroyPendingHostReqs(QobIoDetail::Generic);
    }
    if (self->waitingToDelete == 0) {
        return;
    }
    self->waitingToDelete = 0;
    const QobEvent next = self->detachContinuation;
    self->detachContinuation = QobEvent{};
    runEvent(next);
}

void RaidDev::deleteRaidDevEvent(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    self->engine->deleteRaidDev(self);
}

// ---------------------------------------------------------------- engine side

void RaidQob::deleteRaidDev(RaidDev* raidDev) {
    if (raidDev == nullptr) {
        return;
    }
    if (raidDev->beingDeleted != 0) {
        // The deletion under way answers its requester once; a second
        // answer would end that request twice.
        host::logPrint(2, "RaidQob::deleteRaidDev: RaidDev %s already deleted!\n", raidDev->name);
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    raidDev->beingDeleted = 1;
    raidDev->deleted = 1;
    RaidVol* volume = raidDev->volume;
    if (volume != nullptr && volume->lowMap != nullptr) {
        volume->lowMap->state = kRaidMapFailed;
    }
    CfgArray* array = raidDev->array;
    if (array != nullptr) {
        // A deleted volume neither takes nor waits for its array again.
        if (array->semaphore.isPending(&raidDev->arraySemReq)) {
            array->semaphore.pending.remove(&raidDev->arraySemReq.node);
            raidDev->arraySemReq.initialised = 0;
        } else if (array->semaphore.isHolder(&raidDev->arraySemReq)) {
            array->semaphore.unlock(&raidDev->arraySemReq);
        }
    }
    host::logPrint(4, "RaidQob::deleteRaidDev: %s DELETED\n", raidDev->name);
    removeTimer(this, &raidDev->patrolTickEvent);
    removeTimer(this, &raidDev->patrolStartEvent);
    removeTimer(this, &raidDev->stopStoreWatch);
    if (raidDev->errorLog != nullptr) {
        raidDev->errorLog->clear();
    }

    CfgRaidDev* config = raidDev->config;
    if (array != nullptr) {
        array->removeRaidDev(raidDev->name);
    }
    if (raidCfgMgr != nullptr && config != nullptr) {
        raidCfgMgr->dropFromTable(config);
    }

    if (config == nullptr || config->stale != 0 || array == nullptr || array->mpbMgr == nullptr) {
        // Nothing on the disks speaks of it any more: its disks are let go
        // of at once (those another volume of the array uses stay).
        if (array != nullptr) {
            array->releaseMembers();
            array->detachDisks();
        }
        if (raidCfgMgr != nullptr) {
            raidCfgMgr->discardUnusedDisks();
        }
        freeRaidDev(raidDev);
    } else {
        if (array->raidDevCount == 0 && array->keptCount == 0) {
            // The last volume: its members leave the array in this very
            // store, which erases their metadata (a claimed disk would keep
            // an image of its own and stay hidden), so that they come back
            // as disks of their own once the volume is freed.
            for (ULONG m = 0; m < array->memberCount && m < kCfgArrayMaxMembers; ++m) {
                Disk* disk = array->members[m] != nullptr ? array->members[m]->disk : nullptr;
                if (disk != nullptr) {
                    disk->flags &= ~DiskFlag::Claimed;
                }
            }
            array->releaseMembers();
        }
        array->mpbMgr->storeMpbAfter(QobEvent{&RaidQob::freeRaidDevEvent, raidDev, 0}, kMpbStoreConfigChange);
    }
    notifyUserEvent(8);
}

void RaidQob::freeRaidDevEvent(void* context, ULONG_PTR) {
    auto* raidDev = static_cast<RaidDev*>(context);
    raidDev->engine->freeRaidDev(raidDev);
}

void RaidQob::freeRaidDev(RaidDev* raidDev) {
    const QobEvent reply = raidDev->deleteReply;
    CfgRaidDev* config = raidDev->config;
    CfgArray* array = raidDev->array;
    // A volume deleted here leaves its members to the host; one retired
    // because the disks no longer serve it leaves them as they are.
    const bool deletedHere = config != nullptr && config->stale == 0;
    if (raidDev->volume != nullptr) {
        raidDev->volume->releaseJournals();
    }
    CkptMgr::giveUp(raidDev);
    for (LONG i = 0; i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        if (raidDevs[i] == raidDev) {
            raidDevs[i] = nullptr;
        }
    }
    LONG inUse = 0;
    for (LONG i = 0; i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        if (raidDevs[i] != nullptr) {
            inUse = i + 1;
        }
    }
    raidDevSlotsInUse = inUse;
    if (config != nullptr) {
        config->raidDev = nullptr;
        config->array = nullptr;
        config->stale = 0;
        config->deleteInProgress = 0;
        config->deletedByReset = 0;
        memset(config->name, 0, sizeof(config->name));
    }
    // The RaidDev is the first object of its block, whose payload ends it.
    constexpr ULONG kPayloadOffset = sizeof(RaidDevMemoryBlock) - kRaidDevBlockPayloadBytes;
    auto* block = reinterpret_cast<RaidDevMemoryBlock*>(reinterpret_cast<UCHAR*>(raidDev) - kPayloadOffset);
    memset(block->payload, 0, sizeof(block->payload));
    if (memoryMgr != nullptr) {
        memoryMgr->freeRaidDevBlock(block);
    }
    diskTable.countRaidDevsPerDisk();
    computeReqShares();

    RaidCfgMgr* manager = raidCfgMgr;
    Disk* former[kCfgArrayMaxMembers] = {};
    ULONG formerCount = 0;
    if (array != nullptr && manager != nullptr && manager->isActive(array) && array->raidDevCount == 0 &&
        array->keptCount == 0) {
        for (ULONG m = 0; m < array->memberCount && m < kCfgArrayMaxMembers; ++m) {
            CfgDisk* member = array->members[m];
            if (member == nullptr) {
                continue;
            }
            if (member->disk != nullptr) {
                former[formerCount++] = member->disk;
            }
            if (member->disk != nullptr && member->disk->badBlocks != nullptr) {
                array->bbmLog.releaseNodes(reinterpret_cast<BbmTree*>(member->disk->badBlocks));
            }
            if (member->array == array) {
                member->setArray(nullptr);
            }
        }
        array->memberCount = 0;
        array->detachDisks();
        releaseSuspendHolds(this, array);
        manager->deleteArray(array);
        manager->discardUnusedDisks();
    }
    for (ULONG i = 0; deletedHere && i < formerCount; ++i) {
        exposeFormerMember(this, former[i]);
    }
    // Members that stay in their array, or keep the metadata of a retired
    // volume, never come back as disks of their own: the port layer must
    // not wait for them.
    host::volumeDeleted(host(), raidDev);
    // Posted: a deletion that ends at once (no store to wait for) must not
    // finish its requester's loop from inside it.
    if (reply.callback != nullptr) {
        eventQueue().post(reply);
    }
}
