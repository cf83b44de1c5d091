// The engine's side of an adapter power transition or removal: every array is
// taken exclusive so no configuration action or rebuild runs, every volume is
// stopped through its I/O path (which quiesces it first), and the port layer
// is answered once. After the adapter comes back, the enumeration that
// follows starts the volumes again, re-reads the configuration (disks may
// have changed while the power was off) and releases the arrays.
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidVol.h"
#include "raid/engine/TimerEvent.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/config/RaidCfgMgr.h"

namespace {

constexpr USHORT kEngineOriginTag = 48;

void noPreempt(void*, ULONG_PTR) {}

const char* arrayNameOf(const CfgArray* array) { return array != nullptr ? array->semaphore.arrayName : ""; }

// The engine's own START STOP UNIT: no host request, one completion entry.
// It goes to the I/O path's stop or start operation itself, not through its
// queue: a volume whose array the suspend holds keeps that queue blocked.
void buildStartStop(QobIoReq* request, bool start, QobIoCallback done, void* context) {
    request->init();
    request->command = QobIoCmd::StartStopUnit;
    request->byteCount = start ? 1 : 0;
    request->originTag = kEngineOriginTag;
    request->hostRequest = nullptr;
    request->completionDepth = 1;
    request->completionCallbacks[0] = done;
    request->completionContexts[0] = context;
}

}  // namespace

// ---------------------------------------------------------------- suspend

void RaidQob::suspendEvent(void* engine, ULONG_PTR reply) {
    const QobEvent* event = reinterpret_cast<const QobEvent*>(reply);
    static_cast<RaidQob*>(engine)->suspend(event != nullptr ? *event : QobEvent{nullptr, nullptr, 0});
}

void RaidQob::suspend(const QobEvent& reply) {
    if (suspending != 0) {
        // One suspend with one reply at a time: the second caller is not
        // answered, the first keeps its reply.
        host::logPrint(2, "RaidQob::suspend: RaidQob::suspend called twice!");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    host::logPrint(4, "RaidQob::suspend: reason %u", static_cast<unsigned>(suspendReason));
    suspending = 1;
    suspendReply = reply;
    stopLoopDone = 0;
    if ((suspendReason == 3 || suspendReason == 4) && nvCacheMgr != nullptr) {
        // The cache starts no background work from here on and opens its
        // shutdown window.
        nvCacheMgr->shutdownSuspendBegins();
    }
    if ((suspendReason == 1 || suspendReason == 2) && powerSource == kPowerSourceUnknown && !crashdumpInstance() &&
        acEvent != nullptr && intervalTimer != nullptr && intervalTimer->contains(acEvent)) {
        // Nobody would tell the power source while the machine sleeps.
        intervalTimer->removeEvent(acEvent);
    }
    suspendWaitsForCacheVolume = 0;
    if (suspended != 0) {
        host::logPrint(4, "RaidQob::suspend: already suspended - ignoring request");
        suspending = 0;
        if (suspendReply.callback != nullptr) {
            suspendReply.callback(suspendReply.argument1, suspendReply.argument2);
        }
        return;
    }
    // Every grant is posted, so the count is complete before the first runs.
    arraySuspendsOut = 0;
    if (raidCfgMgr != nullptr) {
        ULONG index = 0;
        for (CfgArray* array = raidCfgMgr->arrayFirst; array != nullptr; array = array->next, ++index) {
            if (index >= kMaxRaidDevSlots) {
                host::logPrint(2, "RaidQob::suspendArrays: more arrays than the engine holds volumes");
                qobAbort(kQobAbortEngineCheck);
                break;
            }
            ArraySemReq* request = &arraySuspendReqs[index];
            if (!request->init(QobEvent{&RaidQob::arraySuspended, this, 0}, QobEvent{&noPreempt, this, 0},
                               kArraySemExclusive) ||
                !array->semaphore.lock(request)) {
                host::logPrint(2, "RaidQob::suspendArrays: %s: the array's suspend lock was refused",
                               arrayNameOf(array));
                continue;
            }
            ++arraySuspendsOut;
        }
    }
    if (arraySuspendsOut == 0) {
        arraysSuspended();
    }
}

void RaidQob::arraySuspended(void* engine, ULONG_PTR) {
    auto* self = static_cast<RaidQob*>(engine);
    if (self->arraySuspendsOut == 0) {
        host::logPrint(2, "RaidQob::arraySuspended: %s: arraySuspendsOut=%d", "", -1);
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    if (--self->arraySuspendsOut == 0) {
        self->arraysSuspended();
    }
}

void RaidQob::arraysSuspended() {
    if (arraySuspendsOut != 0) {
        host::logPrint(2, "RaidQob::arraysSuspended: %s: arraySuspendsOut=%d", "", static_cast<int>(arraySuspendsOut));
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    raidDevStopped(this, nullptr);
}

void RaidQob::raidDevStopped(void* engine, QobIoReq*) {
    auto* self = static_cast<RaidQob*>(engine);
    // The accelerated volumes go first, whatever their slots: each one's stop
    // saves the cache's metadata on the cache device volume and then stops
    // that volume itself. A cache device volume stopped before them would
    // hold that save in its stopped queue for good when its I/O takes its own
    // path (a volume of several drives), and the suspend would never end.
    const RaidDev* cacheVolume = self->findNvCacheVolume();
    for (int pass = 0; pass < 2; ++pass) {
        for (LONG slot = 0; slot < static_cast<LONG>(kMaxRaidDevSlots); ++slot) {
            RaidDev* raidDev = self->raidDevs[slot];
            if (raidDev == nullptr || raidDev->ioPath == nullptr ||
                raidDev->ioPath->runtimeStarted != IoTargetRun::Started || (pass == 0 && raidDev == cacheVolume)) {
                continue;
            }
            buildStartStop(&self->suspendStopRequest, false, &RaidQob::raidDevStopped, self);
            raidDev->ioPath->stop(&self->suspendStopRequest);
            return;
        }
    }
    self->stopLoopDone = 1;
    if (self->suspendWaitsForCacheVolume != 0) {
        return;
    }
    host::logPrint(4, "RaidQob::suspend done");
    self->suspending = 0;
    self->suspended = 1;
    ++self->suspends;
    if (self->smartPollRunning != 0) {
        // The pass answers when it ends.
        return;
    }
    if (self->suspendReply.callback != nullptr) {
        self->suspendReply.callback(self->suspendReply.argument1, self->suspendReply.argument2);
    }
}

// ---------------------------------------------------------------- resume

void RaidQob::resume() {
    ULONG index = 0;
    if (raidCfgMgr != nullptr) {
        for (CfgArray* array = raidCfgMgr->arrayFirst; array != nullptr && index < kMaxRaidDevSlots;
             array = array->next, ++index) {
            ArraySemReq* request = &arraySuspendReqs[index];
            if (array->semaphore.isHolder(request)) {
                array->semaphore.unlock(request);
            } else {
                host::logPrint(4, "RaidQob::resume: array %s was not suspended", arrayNameOf(array));
            }
        }
    }
    // A request that holds nothing (refused, or its array left the list)
    // may be initialised again by the next suspend.
    for (ArraySemReq& request : arraySuspendReqs) {
        if (request.node.list == nullptr) request.initialised = 0;
    }
    suspended = 0;
    ++resumes;
}

void RaidQob::markDisksInD3Event(void* engine, ULONG_PTR) {
    auto* self = static_cast<RaidQob*>(engine);
    for (ULONG i = 0; i < kDiskTableSlots; ++i) {
        self->diskInD3Marks[i] = self->diskTable.slots[i] != nullptr ? 1 : 0;
    }
}

bool RaidQob::diskInD3(const Disk* disk) const {
    for (ULONG i = 0; i < kDiskTableSlots; ++i) {
        if (disk != nullptr && diskTable.slots[i] == disk) return diskInD3Marks[i] != 0;
    }
    // A span of a nested volume, or a disk the table no longer holds.
    return false;
}

void RaidQob::scanEndedEvent(void* engine, ULONG_PTR) { static_cast<RaidQob*>(engine)->enumComplete(); }

void RaidQob::startAllRaidDevs(void* engine, QobIoReq*) {
    auto* self = static_cast<RaidQob*>(engine);
    for (LONG slot = 0; slot < static_cast<LONG>(kMaxRaidDevSlots); ++slot) {
        RaidDev* raidDev = self->raidDevs[slot];
        if (raidDev == nullptr || raidDev->ioPath == nullptr ||
            raidDev->ioPath->runtimeStarted != IoTargetRun::Stopped) {
            continue;
        }
        bool anyDiskInD3 = false;
        const RaidMap* map = raidDev->volume != nullptr ? raidDev->volume->lowMap : nullptr;
        for (LONG m = 0; map != nullptr && m < map->memberCount && m < static_cast<LONG>(kRaidMapMaxMembers); ++m) {
            anyDiskInD3 = anyDiskInD3 || self->diskInD3(map->members[m].disk);
        }
        if (anyDiskInD3 && self->startAllLate == 0) {
            // Its start waits for the re-read; the migration resumes with it.
            raidDev->resumeMigrationOnStart = 1;
            host::logPrint(4, "RaidQob::startAllRaidDevs: RaidDev %s anyDiskInD3", raidDev->name);
            continue;
        }
        buildStartStop(&self->startAllRequest, true, &RaidQob::startAllRaidDevs, self);
        raidDev->ioPath->start(&self->startAllRequest);
        return;
    }
    if (self->startAllLate != 0) {
        self->startAllLate = 0;
        self->resume();
        self->makeRaidDevsOperational();
        return;
    }
    self->suspendedForReadConfig();
}

void RaidQob::suspendedForReadConfig() {
    if (configured != 0 && powerSource == kPowerSourceUnknown && !crashdumpInstance() && acEvent != nullptr &&
        intervalTimer != nullptr && !intervalTimer->contains(acEvent)) {
        intervalTimer->addEvent(acEvent);
    }
    if (readCfgMgr != nullptr) {
        readCfgMgr->readConfig(QobEvent{&RaidQob::updateRaidDevAddresses, this, 0}, kReadCfgUpdate);
        return;
    }
    updateRaidDevAddresses(this, 0);
}

// Members may have moved while the power was off, or the target a volume's
// metadata keeps may now be another's: the host finds such a volume at its
// new address only when the old target goes and a new one comes. A volume
// the host boots or pages from keeps its address whatever the re-read says.
void RaidQob::updateRaidDevAddresses(void* engine, ULONG_PTR) {
    auto* self = static_cast<RaidQob*>(engine);
    self->targetUpdatesOut = 0;
    for (LONG slot = 0; slot < static_cast<LONG>(kMaxRaidDevSlots); ++slot) {
        self->raidDevMoved[slot] = 0;
        RaidDev* raidDev = self->raidDevs[slot];
        CfgRaidDev* volume = raidDev != nullptr ? raidDev->config : nullptr;
        if (volume == nullptr || volume->hidden() || raidDev->deleted != 0) {
            continue;
        }
        void* target = host::findTargetByRaidDev(self->host(), raidDev);
        if (target == nullptr || !host::targetRemovable(target)) {
            continue;
        }
        const UCHAR oldPath = raidDev->path;
        const UCHAR oldTarget = raidDev->target;
        const UCHAR oldLun = raidDev->lun;
        self->assignRaidDevAddress(raidDev, volume);
        if (raidDev->path == oldPath && raidDev->target == oldTarget && raidDev->lun == oldLun) {
            continue;
        }
        host::logPrint(4, "RaidQob::updateRaidDevAddresses: RaidDev %s moves from %u:%u:%u to %u:%u:%u",
                       raidDev->name, oldPath, oldTarget, oldLun, raidDev->path, raidDev->target, raidDev->lun);
        volume->path = raidDev->path;
        volume->target = raidDev->target;
        volume->lun = raidDev->lun;
        raidDev->initErrorLog();
        self->raidDevMoved[slot] = 1;
        ++self->targetUpdatesOut;
        // The old target is looked up by its volume, so it goes whatever address it had.
        QobEvent removed{&RaidQob::recreateMovedTargets, self, 0};
        host::logicalDeviceRemoved(0, raidDev, self->host(), &removed);
    }
    if (self->targetUpdatesOut == 0) {
        readAndUpdateDone(self, 0);
    }
}

void RaidQob::recreateMovedTargets(void* engine, ULONG_PTR) {
    auto* self = static_cast<RaidQob*>(engine);
    constexpr ULONG kMaxTargetMembers = 6;
    for (LONG slot = 0; slot < static_cast<LONG>(kMaxRaidDevSlots); ++slot) {
        RaidDev* raidDev = self->raidDevs[slot];
        if (self->raidDevMoved[slot] == 0 || raidDev == nullptr) {
            continue;
        }
        self->raidDevMoved[slot] = 0;
        UCHAR addresses[3 * kMaxTargetMembers];
        const CfgArray* array = raidDev->config != nullptr ? raidDev->config->array : nullptr;
        const ULONG count = array != nullptr ? array->memberAddresses(addresses, kMaxTargetMembers) : 0;
        host::TargetDescription description{};
        description.sectors = raidDev->capacity;
        description.sectorBytes =
            raidDev->attributes.logicalBlockSize != 0 ? raidDev->attributes.logicalBlockSize : kSectorSize;
        description.maxTransfer = raidDev->getMaxTransferBytes();
        const bool hidden = raidDev->config != nullptr && raidDev->config->hidden();
        host::createRaidTarget(self->host(), raidDev, &description, count, addresses, hidden);
        self->eventQueue().post(QobEvent{&RaidQob::movedTargetCreated, self, 0});
    }
}

void RaidQob::movedTargetCreated(void* engine, ULONG_PTR) {
    auto* self = static_cast<RaidQob*>(engine);
    if (self->targetUpdatesOut <= 0) {
        host::logPrint(2, "RaidQob::movedTargetCreated: no target update outstanding");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    if (--self->targetUpdatesOut == 0) {
        readAndUpdateDone(self, 0);
    }
}

void RaidQob::readAndUpdateDone(void* engine, ULONG_PTR) {
    auto* self = static_cast<RaidQob*>(engine);
    self->configGeneration = self->oneTickCounters[0];
    // A recovery mirror whose only disk left is its sleeping side is not
    // served from that stale copy: the volume fails (it is the only one).
    RaidDev* first = self->raidDevSlotsInUse > 0 ? self->raidDevs[0] : nullptr;
    if (first != nullptr && first->vyxPendingFail != 0) {
        first->vyxPendingFail = 0;
        if (first->volume != nullptr && first->volume->lowMap != nullptr) {
            host::logPrint(3, "RaidQob::readAndUpdateDone: '%s' only its sleeping side is left: failed\n", first->name);
            first->volume->lowMap->state = kRaidMapFailed;
        }
    }
    // The re-read has been to every disk: none is taken for powered off any
    // longer, and the volumes the first start loop left stopped start now,
    // resuming their migration, before the arrays are released.
    for (UCHAR& mark : self->diskInD3Marks) mark = 0;
    self->startAllLate = 1;
    startAllRaidDevs(self, nullptr);
}
