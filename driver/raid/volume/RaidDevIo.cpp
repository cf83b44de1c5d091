// The RaidDev as the bottom layer of its volume's I/O chain: the request
// operations its IoPathMgr passes down, the cache flush, the LUN and device
// resets, the member fan-out they use, held write replies and unit control.
#include "nt/unitcontrol.h"
#include "platform/ManagementRequests.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"

namespace {

// Origin tags and flag bytes of the member fan-out, by host command.
struct FanOutTag {
    USHORT origin;
    UCHAR flags;
};

FanOutTag fanOutTag(UCHAR command, const RaidDev* raidDev) {
    switch (command) {
    case QobIoCmd::StartStopUnit:
        return {62, 0};
    case QobIoCmd::VolumeStop:
        return {64, 0};
    case QobIoCmd::Synchronize: {
        const bool cacheDevice =
            raidDev->config != nullptr && (raidDev->config->flags & RaidDevCfgFlag::NvCacheDevice) != 0;
        return {61, static_cast<UCHAR>(cacheDevice ? MdrFlag::FlushAfterWrite : 0)};
    }
    case QobIoCmd::LunReset:
        return {49, 0x43};
    case QobIoCmd::DeviceReset:
        return {63, 0};
    default:
        return {49, 0};
    }
}

// The disks of the fan-out: the array's members in order, or the volume's
// map members when the volume has no array.
ULONG fanOutDisks(const RaidDev* raidDev, Disk** disks, ULONG capacity) {
    ULONG n = 0;
    if (raidDev->array != nullptr) {
        for (ULONG i = 0; i < raidDev->array->memberCount && i < kCfgArrayMaxMembers && n < capacity; ++i) {
            const CfgDisk* member = raidDev->array->members[i];
            disks[n++] = member != nullptr ? member->disk : nullptr;
        }
        return n;
    }
    const RaidMap* map = raidDev->volume != nullptr ? raidDev->volume->lowMap : nullptr;
    for (LONG i = 0; map != nullptr && i < map->memberCount && i < kRaidMapMaxMembers && n < capacity; ++i) {
        disks[n++] = map->level < 10 ? map->members[i].disk : nullptr;
    }
    return n;
}

// A disk the volume's map has counted out (a missing or failed member of a
// degraded volume) holds nothing the volume still writes: a flush there
// would only answer for data the volume does not keep on it.
bool countedOut(const RaidDev* raidDev, const Disk* disk) {
    const RaidMap* map = raidDev->volume != nullptr ? raidDev->volume->lowMap : nullptr;
    if (map == nullptr || map->level >= 10 || disk == nullptr) {
        return false;
    }
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        if (map->members[i].disk == disk) {
            return map->members[i].failed != 0;
        }
    }
    return false;
}

// The fan-out's state in its RaidReq: the completion's callback (the context
// is the RaidDev, the argument the host request) and the members left.
void allDisksIoDone(void* raidReqArgument, ULONG_PTR mdrWord);

}  // namespace

// ---- the request operations

// A volume whose metadata named a layout the engine refused has no map: its
// requests have nowhere to go.
bool RaidDev::hasMap() const { return volume != nullptr && volume->lowMap != nullptr; }

void RaidDev::read(QobIoReq* request) {
    const ULONG64 sectors = request->byteCount / kRaidMapSectorBytes;
    if (request->lba > capacity || request->lba + sectors > capacity) {
        failIo(request, QobIoDetail::LbaOutOfRange);
        return;
    }
    notifyIoActivity();
    if (!hasMap()) {
        failIo(request, QobIoDetail::DeviceUnusable);
        return;
    }
    volume->submitRead(request);
}

void RaidDev::write(QobIoReq* request) {
    notifyIoActivity();
    if (!hasMap()) {
        failIo(request, QobIoDetail::DeviceUnusable);
        return;
    }
    volume->submitWrite(request);
}

void RaidDev::writeLong(QobIoReq* request) { write(request); }

void RaidDev::trim(QobIoReq* request) {
    notifyIoActivity();
    if (!hasMap()) {
        failIo(request, QobIoDetail::DeviceUnusable);
        return;
    }
    if (!volume->admits()) {
        volume->appendPending(request);
        return;
    }
    volume->startTrim(request);
}

void RaidDev::cacheFlush(QobIoReq* request) {
    if (runtimeStarted == IoTargetRun::Started && volume != nullptr) {
        volume->appendPending(request);
        volume->releasePendingHostReqs(1);
        return;
    }
    request->clearIoStatus();
    request->completeIo();
}

void RaidDev::powerMgmt(QobIoReq* request) {
    host::logPrint(4, "RaidDev::powerMgmt: %s request for RaidDev %s\n", request->byteCount != 0 ? "UP" : "DOWN",
                   name);
    if (volume == nullptr) {
        request->clearIoStatus();
        request->completeIo();
        return;
    }
    volume->appendPending(request);
    volume->releasePendingHostReqs(volume->maxActiveReqs - volume->activeHostReqs);
}

void RaidDev::shutdown(QobIoReq* request) {
    if (!hasMap()) {
        request->clearIoStatus();
        request->completeIo();
        return;
    }
    volume->appendPending(request);
    volume->releasePendingHostReqs(1);
}

void RaidDev::passThrough(QobIoReq* request) {
    if (!hasMap()) {
        failIo(request, QobIoDetail::DeviceUnusable);
        return;
    }
    // A single-disk volume answers with its member's identity, so a caller
    // that took it for that disk names the volume's own address: the member
    // is meant (there is no other it could be).
    const Disk* single = singleDiskMember();
    const ULONG64 ownAddress = static_cast<ULONG64>(path) << 16 | static_cast<ULONG64>(target) << 8 | lun;
    if (single != nullptr && request->lba == ownAddress) {
        request->lba = single->addressKey;
    }
    ++volume->activeHostReqs;
    volume->allocReq(volume->lowMap, request, &RaidVol::gotPassThroughReq);
}

void RaidDev::completeRequestEvent(void*, ULONG_PTR request) { reinterpret_cast<QobIoReq*>(request)->completeIo(); }

void RaidDev::failIo(QobIoReq* request, USHORT detail) {
    host::logPrint(3, "RaidDev::failIo: RaidDev %s %s failed (%p) lba %llX, len %lu with req %d det %d\n", name,
                   QobIoReq::cmdName(request->command), static_cast<void*>(request),
                   static_cast<unsigned long long>(request->lba), static_cast<unsigned long>(request->byteCount),
                   static_cast<int>(kQobStatusError), static_cast<int>(detail));
    request->started = 1;
    if (errorLog != nullptr) {
        errorLog->addEntry(request->command, 1, detail, 0xFFFFFFFFu);
    }
    request->status = kQobStatusError;
    request->transferred = 0;
    request->detail = detail;
    engine->eventQueue().post(&RaidDev::completeRequestEvent, this, reinterpret_cast<ULONG_PTR>(request));
}

// ---- cache flush

void RaidDev::cacheFlushQuiesced(QobIoReq* request) {
    if (cacheFlushActive != 0) {
        host::logPrint(2, "RaidDev::cacheFlushQuiesced: RaidDev %s CACHE FLUSH already in progress!\n", name);
        qobAbort(kQobAbortEngineCheck);
        // The running flush may have started before this request's writes
        // were done, so it cannot answer for them; this one runs after it.
        // Its flag stays the running flush's until that one ends.
        if (waitingFlushReq == nullptr) {
            waitingFlushReq = request;
            return;
        }
        failIo(request, QobIoDetail::OutOfResources);
        return;
    }
    cacheFlushActive = 1;
    // A flush reaching an accelerated volume comes from its cache layer: the
    // layer's own flush, a transition's or the header's clean. Each relies
    // on the misses, write-throughs and destages being on the members'
    // media, so the members' caches are flushed even with the cache bound.
    notifyIoActivity();
    issueToAllMembers(request, QobEvent{&RaidDev::cacheFlushDone, this, reinterpret_cast<ULONG_PTR>(request)});
}

void RaidDev::cacheFlushDone(void* argument, ULONG_PTR requestWord) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    auto* request = reinterpret_cast<QobIoReq*>(requestWord);
    self->cacheFlushActive = 0;
    ++self->flushCount;
    request->detail = 0;
    request->transferred = 0;
    request->started = 0;
    request->completeIo();
    if (self->waitingFlushReq != nullptr) {
        QobIoReq* next = self->waitingFlushReq;
        self->waitingFlushReq = nullptr;
        self->cacheFlushQuiesced(next);
    }
}

// ---- the member fan-out

void RaidDev::issueToAllMembers(QobIoReq* request, const QobEvent& completion) {
    allMembersCompletion = completion;
    if (volume == nullptr || volume->lowMap == nullptr) {
        request->setIoStatus(kQobStatusError, QobIoDetail::DeviceUnusable);
        engine->eventQueue().post(completion);
        return;
    }
    // Each fan-out keeps its own completion in its request: a reset may
    // start one while a flush's still waits for a RaidReq.
    request->layerWords[0] = reinterpret_cast<ULONG_PTR>(this);
    request->layerWords[1] = reinterpret_cast<ULONG_PTR>(completion.callback);
    QueuedQobEvent* waiter = request->waiter();
    waiter->event = {&RaidDev::gotAllMembersReq, request, reinterpret_cast<ULONG_PTR>(request)};
    waiter->next = nullptr;
    engine->raidReqPools->allocRaidReq(volume->lowMap->reqPoolType, waiter);
}

void RaidDev::gotAllMembersReq(void* argument, ULONG_PTR raidReqWord) {
    auto* request = static_cast<QobIoReq*>(argument);
    auto* self = reinterpret_cast<RaidDev*>(request->layerWords[0]);
    auto* raidReq = reinterpret_cast<RaidReq*>(raidReqWord);
    raidReq->savedCompletion = {reinterpret_cast<QobEventCallback>(request->layerWords[1]), self,
                                reinterpret_cast<ULONG_PTR>(request)};
    raidReq->setupForHostIo(self->volume->lowMap, request, QobEvent{});
    Disk* disks[kCfgArrayMaxMembers];
    const ULONG n = fanOutDisks(self, disks, kCfgArrayMaxMembers);
    MapReq& mapReq = raidReq->mapReqs[0];
    mapReq.map = self->volume->lowMap;
    mapReq.mdrList = nullptr;
    mapReq.failedList = nullptr;
    mapReq.outstanding = static_cast<LONG>(n);
    mapReq.memberCount = n;
    if (n == 0) {
        raidReq->status = 0;
        self->engine->eventQueue().post(&allDisksIoDone, raidReq, 0);
        return;
    }
    if (mapReq.allocMemberDiskReqs(n, n, &RaidDev::allMembersReqsReserved)) {
        allMembersReqsReserved(&mapReq, 0);
    }
}

void RaidDev::allMembersReqsReserved(void* mapReqArgument, ULONG_PTR) {
    auto* mapReq = static_cast<MapReq*>(mapReqArgument);
    RaidReq* raidReq = mapReq->owner;
    QobIoReq* request = raidReq->hostReq;
    auto* self = reinterpret_cast<RaidDev*>(raidReq->savedCompletion.argument1);
    Disk* disks[kCfgArrayMaxMembers];
    const ULONG n = fanOutDisks(self, disks, kCfgArrayMaxMembers);
    const FanOutTag tag = fanOutTag(request->command, self);
    raidReq->status = 0;
    raidReq->detail = 0;
    mapReq->outstanding = static_cast<LONG>(n);
    MemberDiskReq* mdr = mapReq->mdrList;
    for (ULONG i = 0; i < n; ++i, mdr = mdr != nullptr ? mdr->next : nullptr) {
        const QobEvent done{&allDisksIoDone, raidReq, reinterpret_cast<ULONG_PTR>(mdr)};
        if (mdr == nullptr) {
            self->engine->eventQueue().post(done);
            continue;
        }
        const bool flush = request->command == QobIoCmd::Synchronize || request->command == QobIoCmd::Flush;
        if (flush && countedOut(self, disks[i])) {
            mdr->request.setIoStatus(kQobStatusSuccess, QobIoDetail::None);
            self->engine->eventQueue().post(done);
            continue;
        }
        bool started = false;
        if (disks[i] != nullptr) {
            started = disks[i]->startDiskIo(mdr, request->command, 0, 0, nullptr, false, done, tag.origin, tag.flags);
        } else {
            mdr->request.setIoStatus(kQobStatusError, QobIoDetail::DeviceUnusable);
        }
        if (!started) {
            if (mdr->request.status == kQobStatusSuccess) {
                mdr->request.setIoStatus(kQobStatusError, QobIoDetail::DeviceUnusable);
            }
            self->engine->eventQueue().post(done);
        }
    }
}

namespace {

void allDisksIoDone(void* raidReqArgument, ULONG_PTR mdrWord) {
    auto* raidReq = static_cast<RaidReq*>(raidReqArgument);
    const auto* mdr = reinterpret_cast<const MemberDiskReq*>(mdrWord);
    // Each member answers for itself: the engine-wide word of the last member
    // completion may belong to any other request by now.
    if (mdr == nullptr) {
        if (raidReq->mapReqs[0].memberCount != 0) {
            raidReq->status = kQobStatusError;
            raidReq->detail = QobIoDetail::OutOfResources;
        }
    } else if (mdr->request.status != kQobStatusSuccess) {
        raidReq->status = mdr->request.status;
        raidReq->detail = mdr->request.detail;
    }
    MapReq& mapReq = raidReq->mapReqs[0];
    if (--mapReq.outstanding > 0) {
        return;
    }
    QobIoReq* request = raidReq->hostReq;
    if (request != nullptr) {
        request->status = raidReq->status;
        request->detail = raidReq->detail;
    }
    const QobEvent done = raidReq->savedCompletion;
    raidReq->release();
    if (done.callback != nullptr) {
        done.callback(done.argument1, done.argument2);
    }
}

}  // namespace

// ---- held write replies

void RaidDev::sendPendingReplies() {
    if (array != nullptr && array->repliesHeldForFailure != 0) {
        host::logPrint(4, "RaidDev::sendPendingReplies: '%s' replies remain pending due to diskFailNotify\n", name);
        return;
    }
    while (pendingRepliesHead != nullptr) {
        RaidReq* raidReq = pendingRepliesHead;
        pendingRepliesHead = raidReq->next;
        if (pendingRepliesHead == nullptr) {
            pendingRepliesTail = nullptr;
        }
        raidReq->next = nullptr;
        raidReq->flags |= kRaidReqReplyReleased;
        ++writesUnreplied;
        idleTicks = 0;
        RaidVol* owner = raidReq->map != nullptr && raidReq->map->owner != nullptr ? raidReq->map->owner : volume;
        RaidVol::endReq(owner, reinterpret_cast<ULONG_PTR>(raidReq));
    }
}

// ---- resets

namespace {

// The fields of one kind of reset: a device reset and a LUN reset run the
// same way, each on its own.
struct ResetSlot {
    UCHAR& active;
    UCHAR& seen;
    QobIoReq*& request;
};

constexpr const char* kDeviceResetReplied = "RaidDev::deviceResetReply: RaidDev '%s' DEVICE RESET replied\n";
constexpr const char* kLunResetReplied = "RaidDev::lunResetReply: RaidDev '%s' LUN RESET replied\n";

void refuseReset(QobIoReq* request, USHORT detail) {
    request->setIoStatus(kQobStatusError, detail);
    request->transferred = 0;
    request->started = 0;
    request->completeIo();
}

// Host requests still waiting end with the reset's detail; the reset goes to
// every member and `done` runs once they all answered.
void startReset(RaidDev* raidDev, QobIoReq* request, const ResetSlot& slot, USHORT detail, QobEventCallback done) {
    slot.active = 1;
    slot.request = request;
    if (raidDev->ioPath != nullptr) {
        raidDev->ioPath->destroyPendingHostReqs(detail);
    }
    slot.seen = 0;
    raidDev->issueToAllMembers(request, QobEvent{done, raidDev, reinterpret_cast<ULONG_PTR>(request)});
}

void answerReset(QobIoReq* request) {
    request->detail = 0;
    request->transferred = 0;
    request->started = 0;
    request->completeIo();
}

// The reset is answered once every member has answered it.
void answerResetIfSeen(const ResetSlot& slot, const char* repliedTrace, const char* name) {
    if (slot.seen == 0 || slot.request == nullptr) {
        return;
    }
    host::logPrint(4, repliedTrace, name);
    QobIoReq* request = slot.request;
    slot.request = nullptr;
    slot.active = 0;
    slot.seen = 0;
    answerReset(request);
}

}  // namespace

void RaidDev::deviceReset(QobIoReq* request) {
    host::logPrint(4, "RaidDev::deviceReset: RaidDev %s DEVICE RESET\n", name);
    if (deviceResetActive != 0) {
        refuseReset(request, QobIoDetail::DeviceReset);
        return;
    }
    startReset(this, request, {deviceResetActive, deviceResetSeen, deviceResetReq}, QobIoDetail::DeviceReset,
               &RaidDev::deviceResetDone);
}

void RaidDev::lunReset(QobIoReq* request) {
    host::logPrint(4, "RaidDev::lunReset: RaidDev %s LUN RESET\n", name);
    if (lunResetActive != 0 || deviceResetActive != 0) {
        refuseReset(request, QobIoDetail::LunReset);
        return;
    }
    startReset(this, request, {lunResetActive, lunResetSeen, lunResetReq}, QobIoDetail::LunReset,
               &RaidDev::lunResetDone);
}

void RaidDev::deviceResetDone(void* argument, ULONG_PTR) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    self->deviceResetSeen = 1;
    self->deviceResetReply();
}

void RaidDev::lunResetDone(void* argument, ULONG_PTR) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    self->lunResetSeen = 1;
    self->lunResetReply();
}

void RaidDev::deviceResetReply() {
    if (volume != nullptr && volume->activeHostReqs > 0) {
        return;
    }
    answerResetIfSeen({deviceResetActive, deviceResetSeen, deviceResetReq}, kDeviceResetReplied, name);
}

void RaidDev::lunResetReply() {
    if (volume != nullptr && volume->activeHostReqs > 0) {
        return;
    }
    answerResetIfSeen({lunResetActive, lunResetSeen, lunResetReq}, kLunResetReplied, name);
}

void RaidDev::answerResetsIfIdle() {
    // Called when the volume's last active host request has ended; requests
    // admitted after it (they came after the reset) do not hold it up.
    answerResetIfSeen({deviceResetActive, deviceResetSeen, deviceResetReq}, kDeviceResetReplied, name);
    answerResetIfSeen({lunResetActive, lunResetSeen, lunResetReq}, kLunResetReplied, name);
}

// ---- unit control

ULONG RaidDev::unitControl(ULONG type, void* parameters) {
    const auto* power = static_cast<const STOR_UNIT_CONTROL_POWER*>(parameters);
    if (type == static_cast<ULONG>(ScsiUnitPower) && power != nullptr && power->PowerState == StorPowerDeviceD3) {
        lastD3PowerAction = power->PowerAction;
    }
    return mapUnitControl(type, parameters);
}

ULONG RaidDev::mapUnitControl(ULONG type, void* parameters) {
    RaidMap* map = volume != nullptr ? volume->lowMap : nullptr;
    if (map == nullptr) {
        return kUnitControlUnsuccessful;
    }
    const auto* power = static_cast<const STOR_UNIT_CONTROL_POWER*>(parameters);
    const bool unitPower = type == static_cast<ULONG>(ScsiUnitPower) && power != nullptr;
    bool skipPoweredUp = false;
    if (unitPower && array != nullptr) {
        const bool toD3 = power->PowerState == StorPowerDeviceD3;
        const bool toD0 = power->PowerState == StorPowerDeviceD0;
        if (toD3) {
            volume->inD3 = 1;
            host::logPrint(4, "RaidMap::unitControl: RaidMap::unitControl() set D3 for RaidVol %s\n", name);
        } else if (toD0) {
            volume->inD3 = 0;
            host::logPrint(4, "RaidMap::unitControl: RaidMap::unitControl() set D0 for RaidVol %s\n", name);
        }
        for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
            const CfgRaidDev* cfg = array->raidDevs[i];
            if (cfg == nullptr) {
                break;
            }
            const RaidDev* other = cfg->raidDev;
            if (other == nullptr || other == this || other->volume == nullptr) {
                continue;
            }
            if (toD3 && other->volume->inD3 == 0) {
                host::logPrint(4,
                               "RaidMap::unitControl: Cannot send ScsiUnitPower StorPowerDeviceD3 request to device "
                               "bacause not all raidVols on that device are stopped. RaidVol %s\n",
                               name);
                return kUnitControlSuccess;
            }
            if (toD0 && other->volume->inD3 == 0 && !skipPoweredUp) {
                host::logPrint(4,
                               "RaidMap::unitControl: Cannot send ScsiUnitPower StorPowerDeviceD0 request to device "
                               "that device is already in D0. RaidVol %s\n",
                               name);
                skipPoweredUp = true;
            }
        }
    }
    ULONG result = kUnitControlSuccess;
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers && map->level < 10; ++i) {
        Disk* disk = map->members[i].disk;
        if (disk == nullptr) {
            host::logPrint(3, "RaidMap::unitControl: Disk is null !!!\n");
            continue;
        }
        const bool toD0 = unitPower && power->PowerState == StorPowerDeviceD0;
        if (skipPoweredUp && toD0 && disk->powerState != DiskPower::InD3) {
            host::logPrint(4, "RaidMap::unitControl: Skipping Disk:%s because is already powered up\n", disk->serial);
            continue;
        }
        host::logPrint(4, "RaidMap::unitControl: Call host::unitControl for Disk:%s\n", disk->serial);
        if (disk->device == nullptr || parameters == nullptr) {
            result = kUnitControlUnsuccessful;
        } else {
            // The member sees the unit control addressed to itself; the
            // caller gets its own address back afterwards.
            STOR_ADDRESS_BTL8 memberAddress{STOR_ADDRESS_TYPE_BTL8, 0, 4, disk->path, disk->target, disk->lun, 0};
            const LONG kind = static_cast<LONG>(type);
            const bool addressFirst = kind == ScsiUnitUsage || kind == ScsiUnitPower || kind == ScsiUnitQueryBusType;
            STOR_ADDRESS* callerAddress = addressFirst
                                              ? static_cast<STOR_UNIT_CONTROL_ADDRESS_FIRST*>(parameters)->Address
                                              : getUnitControlAddress(kind, parameters);
            const bool readdress = addressFirst || callerAddress != nullptr;
            if (readdress) {
                setUnitControlAddress(kind, parameters, reinterpret_cast<STOR_ADDRESS*>(&memberAddress));
            }
            if (host::unitControl(disk->device, type, parameters) != 0) {
                result = kUnitControlUnsuccessful;
            }
            if (readdress) {
                setUnitControlAddress(kind, parameters, callerAddress);
            }
        }
        if (unitPower) {
            if (toD0) {
                host::logPrint(4, "RaidMap::unitControl: Mark Disk:%s as to be in D0\n", disk->serial);
                disk->powerState = DiskPower::InD0;
            } else if (runtimeStarted == IoTargetRun::Stopping || runtimeStarted == IoTargetRun::Stopped) {
                host::logPrint(4, "RaidMap::unitControl: Mark Disk:%s as to be in D3\n", disk->serial);
                disk->powerState = DiskPower::InD3;
            }
        }
    }
    return result;
}
