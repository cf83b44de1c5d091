// Read patrol: a redundant volume is read row by row on all its members at
// once, only while no host request is in the volume, so that an unreadable
// sector is found and rewritten from redundancy before a host read or a
// rebuild needs it. Each row read goes to the engine's scratch buffer: the
// data is dropped, only the members' answers count. The row number lives in
// the volume's migration unit, which the metadata stores every minute while
// a patrol runs, so a pass resumes about where it stopped; a finished pass
// starts again six hours later. Everything here runs on the engine worker.
#include <stdio.h>
#include <string.h>

#include "nt/kernel.h"
#include "platform/EventLogWriter.h"
#include "raid/config/CfgArray.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"

namespace {

// The patrol request's detail once a repair of the row was tried: the row's
// failure is reported already and is not reported again.
constexpr USHORT kPatrolFixAttempted = 0x18;
constexpr USHORT kStatusMemberError = 5;
// Insertion strings are converted in buffers of this many bytes.
constexpr ULONG kPatrolEventStringBytes = 512;
constexpr ULONG kPatrolNumberBytes = 64;

bool mapLostRedundancy(const RaidMap* map) {
    return map == nullptr || map->state == kRaidMapDegraded || map->state == kRaidMapFailed;
}

// Only these levels can rewrite a sector from redundancy.
bool mapRepairs(const RaidMap* map) { return map->level == 1 || map->level == 3 || map->level == 5; }

void widen(const char* text, ULONG limit, WCHAR* out) {
    constexpr ULONG chars = kPatrolEventStringBytes / sizeof(WCHAR);
    ULONG n = 0;
    for (; text != nullptr && n < limit && n + 1 < chars && text[n] != '\0'; ++n) {
        out[n] = static_cast<WCHAR>(static_cast<unsigned char>(text[n]));
    }
    out[n] = 0;
}

// The serial a member disk reports, terminated.
void diskSerial(const Disk* disk, char* out, ULONG bytes) {
    out[0] = '\0';
    if (disk == nullptr || bytes == 0) {
        return;
    }
    ULONG n = 0;
    for (; n + 1 < bytes && n < kDiskSerialChars && disk->serial[n] != '\0'; ++n) {
        out[n] = disk->serial[n];
    }
    out[n] = '\0';
}

Disk* memberDiskOf(const RaidMap* map, const MemberDiskReq* mdr) {
    if (map == nullptr || mdr == nullptr || mdr->memberIndex >= map->memberCount || map->level >= 10) {
        return nullptr;
    }
    return map->members[mdr->memberIndex].disk;
}

}  // namespace

// ---- events

void RaidDev::patrolEvent(ULONG messageId, const char* lba, const char* serial, const char* pba) const {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return;
    }
    // Each string as long as what it holds can be, and its end.
    WCHAR volume[kRaidDevNameChars + 1];
    WCHAR first[kPatrolNumberBytes + 1];
    WCHAR disk[kDiskSerialChars + 1];
    WCHAR physical[kPatrolNumberBytes + 1];
    widen(name, kRaidDevNameChars, volume);
    widen(lba, kPatrolNumberBytes, first);
    widen(serial, kDiskSerialChars, disk);
    widen(pba, kPatrolNumberBytes, physical);
    const WCHAR* list[4] = {volume, first, disk, physical};
    writeEventLogEntry(messageId, list, list + (lba != nullptr ? 4 : 1));
}

// ---- start

void RaidDev::startPatrol() {
    if (isMigrating() || patrolState != RaidDevPatrol::Stopped || volume == nullptr ||
        mapLostRedundancy(volume->lowMap)) {
        host::logPrint(4,
                       "RaidDev::startPatrol: Raid device is currently being scrubbed or cannot be scrubbed in the "
                       "present state- request ignored\n");
        return;
    }
    patrolState = RaidDevPatrol::Running;
    volume->patrolSuspended = 0;
    patrolEvent(kEventPatrolStarted);
    host::logPrint(4, "RaidDev::startPatrol: Started Patrol on RAID Volume %s\n", name);
    patrolReqWaiter.event = {&RaidDev::gotPatrolReq, this, 0};
    patrolReqWaiter.next = nullptr;
    engine->raidReqPools->allocRaidReq(kRaidReqPoolDegraded, &patrolReqWaiter);
}

void RaidDev::gotPatrolReq(void* argument, ULONG_PTR requestWord) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    auto* request = static_cast<RaidDgReq*>(reinterpret_cast<RaidReq*>(requestWord));
    RaidVol* vol = self->volume;
    if (vol == nullptr || mapLostRedundancy(vol->lowMap) || self->isMigrating() || vol->patrolSuspended == 1 ||
        self->deleted != 0) {
        request->release();
        self->stopPatrol();
        return;
    }
    RaidMap* map = vol->lowMap;
    request->map = map;
    request->hostReq = nullptr;
    request->parent = nullptr;
    request->companion = nullptr;
    request->mapStart = map->startLba;
    request->rowBase = 0;
    request->status = 0;
    request->detail = 0;
    request->flags = 0;
    request->failedMembers.clear();
    request->completion = {nullptr, nullptr, 0};
    vol->patrolReq = request;
    // The metadata keeps unitsDone as the volume's unit: the pass goes on
    // from the row it names.
    vol->unitsDone = vol->currentUnit;
    ++self->patrolPass;
    self->patrolStoring = 1;
    self->storeArrayMetadataAfter(QobEvent{&RaidDev::patrolStored, self, self->patrolPass},
                                  vol->unitsDone == 0 ? kMpbStoreConfigChange : kMpbStoreCleanDirty);
}

void RaidDev::patrolStored(void* argument, ULONG_PTR pass) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    RaidVol* vol = self->volume;
    if (vol == nullptr || vol->patrolReq == nullptr || self->patrolStoring == 0 || pass != self->patrolPass) {
        return;
    }
    self->patrolStoring = 0;
    vol->patrolLba = static_cast<ULONG64>(vol->lowMap->rowDataBlocks) * vol->currentUnit;
    if (self->array != nullptr && self->array->mpbMgr != nullptr) {
        self->array->mpbMgr->checkpointCountdown = static_cast<LONG>(kArrayCheckpointTicks);
    }
    vol->issueScrubIo();
}

// ---- stop

void RaidDev::suspendPatrol(const QobEvent& completion) {
    if (volume == nullptr || patrolState == RaidDevPatrol::Stopped) {
        if (completion.callback != nullptr) {
            engine->eventQueue().post(completion);
        }
        return;
    }
    if (volume->patrolSuspended == 1 && patrolSuspendCompletion.event.callback != nullptr) {
        if (completion.callback != nullptr) {
            engine->queueEvent(&patrolSuspendWaiters, completion);
        }
    } else {
        patrolSuspendCompletion.event = completion;
    }
    volume->patrolSuspended = 1;
    if (patrolState == RaidDevPatrol::Idle || patrolStoring != 0) {
        // Paused between rows, or waiting for the store before its first
        // row (which a store that no member takes would make it do for
        // ever): nothing is in flight, it stops now.
        patrolStoring = 0;
        if (engine->intervalTimer != nullptr && engine->intervalTimer->contains(&patrolTickEvent)) {
            engine->intervalTimer->removeEvent(&patrolTickEvent);
        }
        volume->endPatrol();
    }
    // A running patrol stops when its row read (or its wait for a request)
    // ends.
}

void RaidVol::endPatrol() {
    RaidDgReq* request = patrolReq;
    patrolReq = nullptr;
    if (request != nullptr) {
        request->freeMemberDiskReqs();
        request->release();
    }
    owner->stopPatrol();
}

void RaidDev::stopPatrol() {
    RaidVol* vol = volume;
    const LONG stopRequest = vol != nullptr ? vol->patrolSuspended : 0;
    if (vol != nullptr) {
        vol->patrolSuspended = 0;
    }
    if (stopRequest == 1) {
        const QobEvent completion = patrolSuspendCompletion.event;
        patrolSuspendCompletion.event = {nullptr, nullptr, 0};
        if (completion.callback != nullptr) {
            engine->eventQueue().post(completion);
        }
        engine->releaseEvents(&patrolSuspendWaiters);
    }
    patrolStoring = 0;
    patrolState = RaidDevPatrol::Stopped;
    host::logPrint(4, "RaidDev::stopPatrol: Stopped Patrol on RAID Volume %s\n", name);
    patrolEvent(kEventPatrolStopped);
    if (stopRequest == 2 && engine->initParms.readPatrol != 0 && deleted == 0) {
        patrolDue = 0;
        if (engine->intervalTimer != nullptr) {
            engine->intervalTimer->addEvent(&patrolStartEvent);
        }
    }
}

// ---- timers

bool RaidDev::patrolTick(void* argument, ULONG_PTR) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    if (self->patrolState != RaidDevPatrol::Idle || self->volume == nullptr) {
        return false;
    }
    self->patrolState = RaidDevPatrol::Running;
    if (self->volume->hostIoActive()) {
        self->patrolState = RaidDevPatrol::Idle;
        if (self->engine->intervalTimer != nullptr) {
            self->engine->intervalTimer->addEvent(&self->patrolTickEvent);
        }
        return false;
    }
    self->volume->issueScrubIo();
    return false;
}

bool RaidDev::patrolStartDue(void* argument, ULONG_PTR) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    self->patrolDue = 1;
    if (self->engine->initParms.readPatrol != 0) {
        self->startPatrol();
    }
    return false;
}

// ---- rows

void RaidVol::issueScrubIo() {
    RaidDgReq* request = patrolReq;
    if (request == nullptr) {
        return;
    }
    request->freeMemberDiskReqs();
    RaidMap* map = lowMap;
    if (owner->patrolState <= RaidDevPatrol::Stopped || mapLostRedundancy(map) || owner->isMigrating() ||
        patrolSuspended == 1) {
        endPatrol();
        return;
    }
    if (patrolLba >= owner->size || map->rowDataBlocks <= 0 || map->memberCount <= 0) {
        currentUnit = 0;
        unitsDone = 0;
        patrolLba = 0;
        patrolSuspended = 2;
        endPatrol();
        return;
    }
    ULONG64 memberLba = map->mapToMemberLba(patrolLba);
    // Each member's share of the row: one strip, or for a mirror the
    // copies' strips of the row that lie on every member.
    ULONG bytes = static_cast<ULONG>(map->stripBytes);
    if (map->level == 1) {
        bytes = static_cast<ULONG>(map->memberRowBlocks * kRaidMapSectorBytes);
    }
    // The members end where the map says; the last row reads no further.
    if (memberLba >= map->blocksPerMember) {
        patrolSuspended = 2;
        currentUnit = 0;
        unitsDone = 0;
        patrolLba = 0;
        endPatrol();
        return;
    }
    const ULONG64 left = map->blocksPerMember - memberLba;
    if (bytes / kRaidMapSectorBytes > left) {
        bytes = static_cast<ULONG>(left * kRaidMapSectorBytes);
    }
    // One flat element per member, all over the scratch buffer.
    auto* lists = reinterpret_cast<SglEntry*>(request->area);
    const LONG members = map->memberCount < kRaidMapMaxMembers ? map->memberCount : kRaidMapMaxMembers;
    for (LONG i = 0; i < members; ++i) {
        lists[i].length = bytes;
        lists[i].flags = kSglTypeBuffer | kSglLast;
        lists[i].reserved[0] = lists[i].reserved[1] = lists[i].reserved[2] = 0;
        lists[i].address = reinterpret_cast<ULONG64>(RaidQob::sglScratchBuffer());
    }
    request->map = map;
    request->mapStart = map->startLba;
    request->rowBase = 0;
    request->failedMembers.clear();
    patrolCursor = 0;
    ++reqsInFlight;
    request->dgMapReq.startMultiMemberIo(QobIoCmd::Read, &patrolCursor, static_cast<ULONG>(members), -1, -1, -1,
                                           memberLba, bytes, lists, static_cast<LONG>(kSglBufferElementWords),
                                           &RaidVol::scrubIoDone, this);
}

void RaidVol::scrubIoDone(void* argument, ULONG_PTR) {
    RaidVol* self = static_cast<RaidVol*>(argument);
    RaidDgReq* request = self->patrolReq;
    RaidDev* raidDev = self->owner;
    if (request == nullptr) {
        return;
    }
    RaidMap* map = self->lowMap;
    MapReq& reads = request->dgMapReq;
    if (reads.failedCount > 0 || reads.failedList != nullptr) {
        MemberDiskReq* failed = reads.failedList;
        const Disk* disk = memberDiskOf(map, failed);
        char serial[kDiskSerialChars + 1];
        diskSerial(disk, serial, sizeof(serial));
        char lba[kPatrolNumberBytes];
        char pba[kPatrolNumberBytes];
        const ULONG64 pbaValue = failed != nullptr ? failed->request.lba : 0;
        snprintf(lba, sizeof(lba), "%llx", static_cast<unsigned long long>(self->patrolLba));
        snprintf(pba, sizeof(pba), "%llx", static_cast<unsigned long long>(pbaValue));
        if (reads.failedCount == 1 && failed != nullptr && failed->request.detail == QobIoDetail::MediumError &&
            request->detail != kPatrolFixAttempted &&
            (map->state == kRaidMapNormal || map->state == kRaidMapUninitialised) && mapRepairs(map)) {
            host::logPrint(3,
                           "RaidVol::scrubIoDone:  Read Patrol detected error on RAID Volume %s at LBA %llx on Member "
                           "Disk %s at PBA %llx\n",
                           raidDev->name, static_cast<unsigned long long>(self->patrolLba), serial,
                           static_cast<unsigned long long>(pbaValue));
            raidDev->patrolEvent(kEventPatrolError, lba, serial, pba);
            self->patrolFixWaiter.event = {&RaidVol::gotPatrolFixReq, self, 0};
            self->patrolFixWaiter.next = nullptr;
            self->owner->engine->raidReqPools->allocRaidReq(map->reqPoolType, &self->patrolFixWaiter);
            return;
        }
        if (request->detail == kPatrolFixAttempted) {
            request->detail = 0;
        } else if (request->detail != QobIoDetail::Generic) {
            host::logPrint(3,
                           "RaidVol::scrubIoDone:  \n Error on RAID Volume %s at LBA %llx on Member Disk %s at PBA "
                           "%llx can not be recovered\n",
                           raidDev->name, static_cast<unsigned long long>(self->patrolLba), serial,
                           static_cast<unsigned long long>(pbaValue));
            raidDev->patrolEvent(kEventPatrolError, lba, serial, pba);
            raidDev->patrolEvent(kEventPatrolNotRecovered);
        }
        request->freeMemberDiskReqs();
        reads.failedCount = 0;
        request->failedMembers.clear();
    }
    if (--self->reqsInFlight == 0 && self->idleNotifyFn != nullptr) {
        self->idleNotifyFn(self->idleNotifyContext);
    }
    if (mapLostRedundancy(self->lowMap) || raidDev->isMigrating() || self->patrolSuspended == 1) {
        self->endPatrol();
        return;
    }
    self->patrolLba += static_cast<ULONG64>(self->lowMap->rowDataBlocks);
    ++self->currentUnit;
    ++self->unitsDone;
    if (self->hostIoActive()) {
        raidDev->patrolState = RaidDevPatrol::Idle;
        if (raidDev->engine->intervalTimer != nullptr) {
            raidDev->engine->intervalTimer->addEvent(&raidDev->patrolTickEvent);
        }
        return;
    }
    self->issueScrubIo();
}

// ---- repair of a medium error

void RaidVol::gotPatrolFixReq(void* argument, ULONG_PTR fixWord) {
    RaidVol* self = static_cast<RaidVol*>(argument);
    RaidReq* fix = reinterpret_cast<RaidReq*>(fixWord);
    RaidDgReq* patrol = self->patrolReq;
    RaidMap* map = self->lowMap;
    const MemberDiskReq* failed = patrol != nullptr ? patrol->dgMapReq.failedList : nullptr;
    self->patrolFixReq = fix;
    fix->map = map;
    fix->hostReq = nullptr;
    fix->mapStart = patrol != nullptr ? patrol->mapStart : map->startLba;
    fix->rowBase = 0;
    fix->status = 0;
    fix->detail = 0;
    fix->flags = 0;
    fix->failedMembers.clear();
    fix->companion = patrol;
    fix->completion = {&RaidMap::fixBadBlockDone, self, fixWord};
    if (failed == nullptr || failed->request.byteCount < kRaidMapSectorBytes) {
        fix->status = kStatusMemberError;
        fix->detail = QobIoDetail::MediumError;
        self->owner->engine->eventQueue().post(fix->completion);
        return;
    }
    const ULONG64 first = failed->memberLba;
    const ULONG64 last = first + failed->request.byteCount / kRaidMapSectorBytes - 1;
    // Nothing may change the row's sectors on the other members while the
    // failed range is rebuilt from them.
    if (!fix->lockPhysRange(first, last, &RaidVol::patrolFixLocked, self, fixWord) ||
        !map->lockSet.acquire(&fix->lbaLock2, true)) {
        fix->status = kStatusMemberError;
        fix->detail = QobIoDetail::MediumError;
        self->owner->engine->eventQueue().post(fix->completion);
    }
}

void RaidVol::patrolFixLocked(void* argument, ULONG_PTR fixWord) {
    RaidVol* self = static_cast<RaidVol*>(argument);
    self->lowMap->reassignAndRecoverBadBlock(reinterpret_cast<RaidReq*>(fixWord));
}

void RaidMap::fixBadBlockDone(void* argument, ULONG_PTR fixWord) {
    RaidVol* vol = static_cast<RaidVol*>(argument);
    RaidReq* fix = reinterpret_cast<RaidReq*>(fixWord);
    RaidDev* raidDev = vol->owner;
    RaidDgReq* patrol = vol->patrolReq;
    if (fix->status != 0) {
        if (patrol != nullptr) {
            patrol->detail = kPatrolFixAttempted;
        }
        host::logPrint(3, "RaidMap::fixBadBlockDone: recovery failed\n");
        raidDev->patrolEvent(kEventPatrolNotRecovered);
    } else {
        raidDev->patrolEvent(kEventPatrolRecovered);
        host::logPrint(4, "RaidMap::fixBadBlockDone: recovered successfully\n");
        // The row reads well now: its failure is history.
        if (patrol != nullptr) {
            patrol->freeMemberDiskReqs();
            patrol->dgMapReq.failedCount = 0;
            patrol->failedMembers.clear();
        }
    }
    if (fix->lbaLock2.held()) {
        fix->map->lockSet.release(&fix->lbaLock2);
    }
    fix->companion = nullptr;
    vol->patrolFixReq = nullptr;
    fix->release();
    RaidVol::scrubIoDone(vol, 0);
}
