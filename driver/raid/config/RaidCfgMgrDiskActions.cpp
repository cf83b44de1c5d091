// Disk actions and disk state changes: a disk changes its role because
// management asked for it (request type 2) or because the engine decided it
// (a SMART trip, a member failure, a member that came back). Actions on array
// members run under their array's CfgActions lock, so that no volume action,
// creation or rebuild start sees the array half changed; the others run at
// once. Every action ends exactly once, through diskActionDone.
#include <string.h>

#include "nt/eventlog.h"
#include "platform/EventLogWriter.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/DiskMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

namespace DiskAction {
constexpr ULONG Claim = 1;
constexpr ULONG MakePassthru = 2;
constexpr ULONG MarkFailed = 3;
constexpr ULONG MarkGood = 4;
constexpr ULONG MakeSpare = 5;
constexpr ULONG NoOperation = 6;
constexpr ULONG RemoveSpare = 7;
constexpr ULONG Nothing = 8;
constexpr ULONG TakeOffline = 9;
constexpr ULONG BringOnline = 10;
constexpr ULONG DropMetadataRole = 11;
constexpr ULONG WriteCacheOn = 12;
constexpr ULONG WriteCacheOff = 13;
constexpr ULONG RaiseSmart = 14;
constexpr ULONG ClearSmart = 15;
constexpr ULONG RereadAnchor = 16;
constexpr ULONG Accelerate = 17;
constexpr ULONG LeaveArray = 18;
constexpr ULONG Last = 18;
}  // namespace DiskAction

// The 16-bit failure code a disk failed by management carries.
constexpr USHORT kDiskFailedByRequest = 130;
// User events.
constexpr ULONG64 kSmartEventChanged = 0x1000;
// The bits a disk leaving its role loses.
constexpr ULONG kRoleBits = DiskFlag::Spare | DiskFlag::Configured | DiskFlag::Failed | DiskFlag::Offline |
                            DiskFlag::WriteCacheDisabled | DiskFlag::PartnerWroteUnlogged |
                            DiskFlag::MountedApart;  // 0xC20087
constexpr ULONG kTestReadTimeOut = 30;

using Result = ConfigResult;

ULONG code(Result r) { return static_cast<ULONG>(r); }

bool arrayRebuilding(const CfgArray* array) { return array != nullptr && array->action == ArrayAction::Rebuild; }

ULONG presentMembers(const CfgArray* array) {
    ULONG present = 0;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = array->members[i];
        if (member != nullptr && member->disk != nullptr && member->disk->detected()) {
            ++present;
        }
    }
    return present;
}

bool anyMemberRunning(const CfgArray* array) {
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        if (array->members[i] != nullptr && array->members[i]->runningAction != 0) {
            return true;
        }
    }
    return false;
}

// The disk's own state word changes; the management event goes with it.
void setFlags(CfgDisk* disk, ULONG bits) { disk->setDiskFlags(bits); }
void clearFlags(CfgDisk* disk, ULONG bits) { disk->clearDiskFlags(bits); }

void post(RaidQob* engine, const QobEvent& event) {
    if (event.callback != nullptr && engine != nullptr) {
        engine->eventQueue().post(event);
    }
}

// Stores the metadata the disk's state lives in: its array's, or its own
// when it has no array. The event is posted after that store.
void storeDisk(RaidQob* engine, CfgDisk* disk, const QobEvent& after) {
    if (disk->array != nullptr && disk->array->mpbMgr != nullptr) {
        disk->array->mpbMgr->storeMpbAfter(after, kMpbStoreConfigChange);
    } else if (disk->mpbMgr != nullptr) {
        disk->mpbMgr->storeMpbAfter(after, kMpbStoreConfigChange);
    } else {
        post(engine, after);
    }
}

void storeOwn(RaidQob* engine, CfgDisk* disk, const QobEvent& after) {
    if (disk->mpbMgr != nullptr) {
        disk->mpbMgr->storeMpbAfter(after, kMpbStoreConfigChange);
    } else {
        post(engine, after);
    }
}

// A member of a redundant map that failed as a whole missed writes when
// another member that is out too left after it: the map served (degraded)
// in between. Each store notes its generation on the disks it reached, so
// the member out with the older image is the one that left first.
bool missedWritesOfFailedMap(const RaidMap* map, const Disk* disk) {
    if (map == nullptr || disk == nullptr || map->level == 0 || map->level >= 10 || map->state != kRaidMapFailed ||
        disk->metadataKnown == 0) {
        return false;
    }
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        const Disk* other = map->members[i].disk;
        if (other == nullptr || other == disk || other->metadataFamily != disk->metadataFamily) {
            continue;
        }
        const bool out = map->members[i].failed != 0 || (other->flags & DiskFlag::Failed) != 0;
        // An absent member whose leaving the image does not date may have
        // left last: the one here cannot be known whole.
        const bool undated = other->isPlaceholderName() && other->metadataGeneration == 0;
        if (out && (undated || other->dataGeneration() > disk->dataGeneration())) {
            return true;
        }
    }
    return false;
}

// A returned member of a volume's running map loses its failed mark: only a
// stripe, or a map that failed as a whole, can take the member back as it
// is; a redundant map that went on without it must rebuild it instead.
void reviveInMap(RaidMap* map, Disk* disk) {
    if (map == nullptr || map->level >= 10 || (map->level != 0 && map->state != kRaidMapFailed) ||
        missedWritesOfFailedMap(map, disk)) {
        return;
    }
    bool holds = false;
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        if (map->members[i].disk == disk) {
            map->members[i].failed = 0;
            holds = true;
        }
    }
    if (!holds) {
        return;
    }
    // The member a redundant map names as failed is not trusted back with
    // another: it may have left first, or be a copy a rebuild had not
    // finished when the map failed. It is rebuilt instead.
    const LONG named = map->failedMember;
    if (map->level != 0 && map->state == kRaidMapFailed && named >= 0 && named < map->memberCount &&
        named < static_cast<LONG>(kRaidMapMaxMembers) && map->members[named].disk != disk) {
        map->members[named].failed = 1;
    }
    if (map->failedMember >= 0 && map->failedMember < map->memberCount &&
        map->members[map->failedMember].failed == 0) {
        map->failedMember = -1;
    }
    if (map->state == kRaidMapFailed) {
        // A map is whole again once every member is, and a redundant one
        // serves again (degraded) once enough are; evaluateState puts it
        // back to failed when too many still are not.
        map->state = kRaidMapNormal;
        map->evaluateState();
    }
}

bool missedWritesOfFailedVolume(const CfgArray* array, const Disk* disk) {
    if (array == nullptr || disk == nullptr) {
        return false;
    }
    for (ULONG v = 0; v < array->raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
        const CfgRaidDev* rd = array->raidDevs[v];
        const RaidVol* volume = rd != nullptr && rd->raidDev != nullptr ? rd->raidDev->volume : nullptr;
        if (volume != nullptr && missedWritesOfFailedMap(volume->lowMap, disk)) {
            return true;
        }
    }
    return false;
}

void reviveInVolume(RaidVol* volume, Disk* disk) {
    if (volume == nullptr) {
        return;
    }
    if (volume->migrating != 0) {
        // A walk cut short by a boot without its source failed both of its
        // maps: the source that returns revives both, and the walk resumes.
        if (volume->lowMap == nullptr || volume->lowMap->state != kRaidMapFailed) {
            return;
        }
        if (volume->highMap != nullptr && volume->highMap != volume->lowMap) {
            reviveInMap(volume->highMap, disk);
        }
    }
    reviveInMap(volume->lowMap, disk);
}

}  // namespace

// ---------------------------------------------------------------- the checks

ConfigResult CfgDisk::checkDiskAction(ULONG action) const {
    const ULONG f = diskFlags();
    const auto any = [f](ULONG bits) { return (f & bits) != 0; };
    if (action == 0 || action > DiskAction::Last) {
        return Result::IllegalDiskAction;
    }
    if (any(DiskFlag::Formatting) && !any(DiskFlag::FormatSucceeded | DiskFlag::FormatFailed)) {
        return Result::IllegalDiskAction;
    }
    bool refused = false;
    switch (action) {
    case DiskAction::Claim:
        refused = !any(DiskFlag::Passthru) || any(DiskFlag::Spare | DiskFlag::Configured | DiskFlag::MountedApart);
        break;
    case DiskAction::MakePassthru:
        refused = any(DiskFlag::Spare | DiskFlag::Configured | DiskFlag::Passthru | DiskFlag::Offline |
                      DiskFlag::Formatting | DiskFlag::ConfigIsUprev | DiskFlag::PoweredOff);
        break;
    case DiskAction::MarkFailed:
        refused = any(DiskFlag::Failed | DiskFlag::Passthru);
        break;
    case DiskAction::MarkGood:
        if (!any(DiskFlag::Failed)) {
            return Result::IllegalDiskAction;
        }
        if (arrayRebuilding(array)) {
            return Result::ArrayRebuilding;
        }
        // Its data is not whole: taking it back would serve what it missed.
        return missedWritesOfFailedVolume(array, disk) ? Result::VolumesNotNormal : Result::Ok;
    case DiskAction::MakeSpare:
        refused = any(DiskFlag::Spare | DiskFlag::Configured | DiskFlag::Failed | DiskFlag::Passthru |
                      DiskFlag::SmartEventTriggered) ||
                  (disk != nullptr && disk->unlock2 != 0);
        break;
    case DiskAction::NoOperation:
        break;
    case DiskAction::RemoveSpare:
        refused = !any(DiskFlag::Spare) || any(DiskFlag::Configured);
        break;
    case DiskAction::Nothing:
        refused = any(DiskFlag::Spare | DiskFlag::Configured);
        break;
    case DiskAction::TakeOffline:
        refused = any(DiskFlag::Offline);
        break;
    case DiskAction::BringOnline:
        if (!any(DiskFlag::Offline)) {
            return Result::IllegalDiskAction;
        }
        return arrayRebuilding(array) ? Result::ArrayRebuilding : Result::Ok;
    case DiskAction::DropMetadataRole:
        refused = !any(DiskFlag::ConfigOnDisk) || any(DiskFlag::Passthru);
        break;
    case DiskAction::WriteCacheOn:
    case DiskAction::WriteCacheOff:
    case DiskAction::RereadAnchor:
        break;
    case DiskAction::RaiseSmart:
        refused = any(DiskFlag::SmartEventTriggered);
        break;
    case DiskAction::ClearSmart:
        refused = !any(DiskFlag::SmartEventTriggered);
        break;
    case DiskAction::Accelerate: {
        if (!any(DiskFlag::Passthru)) {
            return Result::IllegalDiskAction;
        }
        NvCacheMgr* cache = engine != nullptr ? engine->nvCacheMgr : nullptr;
        if (cache == nullptr || cache->header() == nullptr || engine->findNvCacheVolume() == nullptr) {
            return Result::NvCacheNotPresent;
        }
        if (cache->cacheSizeInBlocks() > cache->tablesBuiltForBlocks()) {
            return Result::NvCacheTooLarge;
        }
        break;
    }
    case DiskAction::LeaveArray:
        if (!any(DiskFlag::Configured)) {
            return Result::IllegalDiskAction;
        }
        // Its volumes still map it, and its own image would overwrite the
        // array's on it. The only member left there takes the array's
        // volumes with it (they cannot be served without it anyway); one
        // of several must wait until its volumes are deleted (a volume
        // action of their own), or it would leave its volumes' data behind
        // on a disk that no longer belongs to them.
        return array != nullptr && array->raidDevCount != 0 && presentMembers(array) != 1 ? Result::ArrayNotStable
                                                                                          : Result::Ok;
    default:
        refused = true;
        break;
    }
    return refused ? Result::IllegalDiskAction : Result::Ok;
}

ULONG RaidCfgMgr::countRunningDiskActions() const {
    ULONG running = 0;
    for (const CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        if (c->runningAction != 0) {
            ++running;
        }
    }
    return running;
}

// ---------------------------------------------------------------- starting them

ULONG RaidCfgMgr::triggerDiskActions(UCHAR mode) {
    if (countRunningDiskActions() != 0) {
        return code(Result::DiskActionsInProgress);
    }
    diskActionMode = mode;
    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        c->runningAction = static_cast<UCHAR>(c->pendingAction <= 0xFF ? c->pendingAction : 0xFF);
        c->pendingAction = 0;
    }

    ULONG overall = 0;
    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        if (c->runningAction == 0) {
            continue;
        }
        c->actionResult = Result::Ok;
        const Result check = c->checkDiskAction(c->runningAction);
        if (check != Result::Ok) {
            host::logPrint(3, "disk=%s action %u refused: %u\n", c->serial, static_cast<unsigned>(c->runningAction),
                           code(check));
            c->actionResult = check;
            overall = code(check);
            c->runningAction = 0;
            continue;
        }
        if (c->runningAction != DiskAction::NoOperation && c->array != nullptr) {
            continue;  // under its array's lock, below
        }
        const bool present = c->disk != nullptr && (c->disk->flags & DiskFlag::Detected) != 0 &&
                             findCfgDisk(c->disk) == c;
        if (!present) {
            c->actionResult = Result::DiskDeleted;
            overall = code(Result::DiskDeleted);
            c->runningAction = 0;
            continue;
        }
        const ULONG result = doDiskAction(c);
        if (result != 0) {
            c->actionResult = static_cast<ConfigResult>(result);
            overall = result;
            c->runningAction = 0;
        }
    }

    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        if (c->runningAction != 0 && c->array != nullptr && (!isActive(c->array) || !c->array->hasMember(c))) {
            // No array would ever run it: it would stay "in progress".
            c->actionResult = Result::DiskDeleted;
            overall = code(Result::DiskDeleted);
            c->runningAction = 0;
        }
    }

    for (CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        if (array->diskActionsLock != CfgArray::DiskActionsLock::None || !anyMemberRunning(array)) {
            continue;
        }
        host::logPrint(4, "Getting DiskActions Exclusive lock for array '%s'\n", array->semaphore.arrayName);
        // A request still queued or held by volume actions is theirs.
        const bool theirs = array->cfgActionsReq.initialised != 0;
        if (!theirs) {
            array->cfgActionsLockHeld = 0;
        }
        if (theirs ||
            !array->cfgActionsReq.init(QobEvent{&CfgArray::gotDiskActionsArrayLock, array, 0}, QobEvent{},
                                       kArraySemExclusive) ||
            !array->semaphore.lock(&array->cfgActionsReq)) {
            // The array's actions lock is taken by something else: its
            // members' actions cannot run now.
            for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
                CfgDisk* member = array->members[i];
                if (member != nullptr && member->runningAction != 0) {
                    member->actionResult = Result::VolumeActionsInProgress;
                    overall = code(Result::VolumeActionsInProgress);
                    member->runningAction = 0;
                }
            }
            continue;
        }
        array->diskActionsLock = CfgArray::DiskActionsLock::Queued;
    }

    if (overall != 0) {
        lastResult = static_cast<ConfigResult>(overall);
    }
    diskActionDone(nullptr);
    return overall;
}

void CfgArray::gotDiskActionsArrayLock(void* argument, ULONG_PTR) {
    auto* array = static_cast<CfgArray*>(argument);
    RaidCfgMgr* manager = array->engine != nullptr ? array->engine->raidCfgMgr : nullptr;
    array->diskActionsLock = DiskActionsLock::Held;
    array->cfgActionsLockHeld = 1;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers && manager != nullptr; ++i) {
        CfgDisk* member = array->members[i];
        if (member == nullptr || member->runningAction == 0) {
            continue;
        }
        const ULONG result = manager->doDiskAction(member);
        if (result != 0) {
            member->actionResult = static_cast<ConfigResult>(result);
            manager->lastResult = static_cast<ConfigResult>(result);
            member->runningAction = 0;
        }
    }
    if (!anyMemberRunning(array)) {
        host::logPrint(4, "no disk actions found!\n");
        if (manager != nullptr) {
            manager->diskActionDone(nullptr);
        }
    }
}

// ---------------------------------------------------------------- carrying them out

namespace {

void runAgain(void* manager, ULONG_PTR cfgDisk) {
    auto* self = static_cast<RaidCfgMgr*>(manager);
    auto* disk = reinterpret_cast<CfgDisk*>(cfgDisk);
    const ULONG result = self->doDiskAction(disk);
    if (result != 0) {
        disk->actionResult = static_cast<ConfigResult>(result);
        self->lastResult = static_cast<ConfigResult>(result);
        self->diskActionDone(disk);
    }
}

// A spun-down disk is started before its action goes on; false when it
// needs no start and the action may go on now, else `then` runs after it.
bool spinUpFirstThen(RaidCfgMgr* manager, CfgDisk* cfgDisk, const QobEvent& then) {
    Disk* disk = cfgDisk->disk;
    if ((disk->flags & DiskFlag::PoweredOff) == 0) {
        return false;
    }
    disk->flags &= ~DiskFlag::PoweredOff;
    disk->updateUsable();
    if (disk->powerState == DiskPower::InD3 || disk->powerState == DiskPower::D3Requested) {
        host::logPrint(4, "Disk already in D3, do not call QOB_START_STOP_UNIT\n");
        return false;
    }
    const QobEvent again = then;
    MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::PowerMgmt);
    if (mdr == nullptr || mdr->active() ||
        !disk->startDiskIo(mdr, QobIoCmd::StartStopUnit, 0, 1, nullptr, false, again, 0, kTestReadTimeOut)) {
        host::logPrint(3, "startDiskIo has failed\n");
        post(manager->engine, again);
    }
    return true;
}

void testReadDone(void* manager, ULONG_PTR cfgDisk);

void raiseSmartEvent(RaidCfgMgr* manager, CfgDisk* cfgDisk) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        WCHAR serial[kCfgSerialChars + 1] = {};
        for (ULONG i = 0; i < kCfgSerialChars && cfgDisk->serial[i] != 0; ++i) {
            serial[i] = static_cast<WCHAR>(static_cast<UCHAR>(cfgDisk->serial[i]));
        }
        const WCHAR* strings[1] = {serial};
        writeEventLogEntry(kEventSmart, strings, strings + 1);
    }
    manager->whenSmartEventOccurs(cfgDisk->disk);
}

// The disk leaves its array and keeps an image of its own.
void leaveArray(CfgDisk* cfgDisk, const QobEvent& done) {
    clearFlags(cfgDisk, kRoleBits);
    cfgDisk->knownBad = 0;
    cfgDisk->setArray(nullptr);
    storeOwn(cfgDisk->engine, cfgDisk, done);
}

// Each deletion the leaving disk started ends here; the disk goes on once
// none of them is out any more. The last deletion dissolved the array (and
// took the disk out of it), and the array's CfgActions request, held for
// this action, is let go there, where the array's own release no longer
// looks. A volume that refused its deletion keeps the disk in the array.
void leaveArrayAfterDeletes(void* cfgDiskWord, ULONG_PTR arrayWord) {
    auto* cfgDisk = static_cast<CfgDisk*>(cfgDiskWord);
    auto* array = reinterpret_cast<CfgArray*>(arrayWord);
    if (cfgDisk->actionEvent.callback != &leaveArrayAfterDeletes || cfgDisk->runningAction != DiskAction::LeaveArray) {
        return;
    }
    RaidQob* engine = cfgDisk->engine;
    RaidCfgMgr* manager = engine->raidCfgMgr;
    const bool active = manager->isActive(array);
    for (ULONG i = 0; active && i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        if (array->raidDevs[i] != nullptr && array->raidDevs[i]->deleteInProgress != 0) {
            return;
        }
    }
    cfgDisk->actionEvent = QobEvent{};
    const QobEvent done{&RaidCfgMgr::diskActionDoneEvent, manager, reinterpret_cast<ULONG_PTR>(cfgDisk)};
    if (!active) {
        array->diskActionsLock = CfgArray::DiskActionsLock::None;
        array->unlockCfgActionsArraySemaphore();
    }
    if (active && array->raidDevCount != 0) {
        host::logPrint(3, "disk=%s: a volume of its array was not deleted, the disk stays\n", cfgDisk->serial);
        cfgDisk->actionResult = Result::VolumeDeleted;
        manager->lastResult = Result::VolumeDeleted;
        post(engine, done);
        return;
    }
    leaveArray(cfgDisk, done);
}

}  // namespace

ULONG RaidCfgMgr::doDiskAction(CfgDisk* cfgDisk) {
    if (cfgDisk == nullptr || cfgDisk->disk == nullptr) {
        return code(Result::DiskDeleted);
    }
    const ULONG action = cfgDisk->runningAction;
    const Result check = cfgDisk->checkDiskAction(action);
    if (action == 0 || check != Result::Ok) {
        return code(check);
    }
    if (spinUpFirstThen(this, cfgDisk, QobEvent{&runAgain, this, reinterpret_cast<ULONG_PTR>(cfgDisk)})) {
        return 0;
    }
    Disk* disk = cfgDisk->disk;
    const QobEvent done{&RaidCfgMgr::diskActionDoneEvent, this, reinterpret_cast<ULONG_PTR>(cfgDisk)};
    const bool passthru = (disk->flags & DiskFlag::Passthru) != 0;
    switch (action) {
    case DiskAction::MarkFailed:
    case DiskAction::TakeOffline:
        if (action == DiskAction::TakeOffline) {
            setFlags(cfgDisk, DiskFlag::Offline);
        }
        whenDiskStateChanges(cfgDisk, 0, done);
        disk->lastFailureDetail = kDiskFailedByRequest;
        return 0;
    case DiskAction::MarkGood:
    case DiskAction::BringOnline:
        if (arrayRebuilding(cfgDisk->array)) {
            return code(Result::ArrayRebuilding);
        }
        if (action == DiskAction::BringOnline) {
            clearFlags(cfgDisk, DiskFlag::Offline);
        }
        clearFlags(cfgDisk, DiskFlag::Failed | DiskFlag::Formatting | DiskFlag::FormatSucceeded |
                                DiskFlag::FormatFailed);
        whenDiskStateChanges(cfgDisk, 1, done);
        return 0;
    case DiskAction::MakeSpare: {
        MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Spare);
        if (readBuffer == nullptr || mdr == nullptr || mdr->active() ||
            !disk->startDiskIo(mdr, QobIoCmd::Read, 0, kCfgReadBufferBytes, readBuffer, false,
                               QobEvent{&testReadDone, this, reinterpret_cast<ULONG_PTR>(cfgDisk)}, 0,
                               kTestReadTimeOut)) {
            return code(Result::IllegalDiskAction);
        }
        return 0;
    }
    case DiskAction::NoOperation:
    case DiskAction::Nothing:
        // Nothing to carry out: the action ends now, so that it is never
        // left "in progress".
        post(engine, done);
        return 0;
    case DiskAction::RemoveSpare:
        clearFlags(cfgDisk, DiskFlag::New | DiskFlag::Spare | DiskFlag::Configured);
        storeDisk(engine, cfgDisk, done);
        return 0;
    case DiskAction::DropMetadataRole:
        clearFlags(cfgDisk, DiskFlag::ConfigIsUprev | DiskFlag::ReadConfigNeeded | DiskFlag::Spare |
                                DiskFlag::Configured);
        storeDisk(engine, cfgDisk, done);
        return 0;
    case DiskAction::WriteCacheOn:
        clearFlags(cfgDisk, DiskFlag::WriteCacheDisabled);
        storeDisk(engine, cfgDisk, done);
        return 0;
    case DiskAction::WriteCacheOff:
        setFlags(cfgDisk, DiskFlag::WriteCacheDisabled);
        storeDisk(engine, cfgDisk, done);
        return 0;
    case DiskAction::RaiseSmart:
        raiseSmartEvent(this, cfgDisk);
        if (passthru) {
            post(engine, done);
        } else {
            storeDisk(engine, cfgDisk, done);
        }
        return 0;
    case DiskAction::ClearSmart:
        disk->flags &= ~DiskFlag::SmartEventTriggered;
        engine->notifyUserEvent(kSmartEventChanged);
        if (passthru) {
            post(engine, done);
        } else {
            storeDisk(engine, cfgDisk, done);
        }
        return 0;
    case DiskAction::LeaveArray: {
        CfgArray* array = cfgDisk->array;
        if (array != nullptr && array->raidDevCount != 0) {
            // The array's only member: its volumes go first, as in an array
            // reset (their data stays), and the disk leaves once the last
            // deletion is over.
            cfgDisk->actionEvent = QobEvent{&leaveArrayAfterDeletes, cfgDisk, reinterpret_cast<ULONG_PTR>(array)};
            if (deleteVolume(array, cfgDisk->actionEvent) == 0) {
                cfgDisk->actionEvent = QobEvent{};
                return code(Result::VolumeDeleted);
            }
            return 0;
        }
        leaveArray(cfgDisk, done);
        return 0;
    }
    case DiskAction::Claim:
        // The host's pass-through target goes first: nothing may reach the
        // disk around the engine once it is the engine's.
        cfgDisk->actionEvent = QobEvent{&RaidCfgMgr::claimDisk, this, reinterpret_cast<ULONG_PTR>(cfgDisk)};
        host::logicalDeviceRemoved(1, disk->device, engine->host(), &cfgDisk->actionEvent);
        return 0;
    case DiskAction::MakePassthru:
        clearFlags(cfgDisk, DiskFlag::New | DiskFlag::Claimed | kRoleBits);
        cfgDisk->knownBad = 0;
        if ((disk->flags & DiskFlag::ConfigOnDisk) != 0) {
            // Its old image goes before the host sees the disk.
            storeOwn(engine, cfgDisk,
                     QobEvent{&RaidCfgMgr::makePassthroughDiskEvent, this, reinterpret_cast<ULONG_PTR>(cfgDisk)});
        } else if ((disk->flags & DiskFlag::Locked) == 0) {
            makePassthroughDisk(cfgDisk);
        } else {
            post(engine, done);
        }
        return 0;
    case DiskAction::Accelerate:
        // Management passes the mode asked for in the disk's word Q.
        return code(createCacheVolume(cfgDisk, cfgDisk->actionParameter != 0 ? cfgDisk->actionParameter : cfgDisk->wordQ));
    case DiskAction::RereadAnchor: {
        ReadCfgMgr* reader = engine->readCfgMgr;
        if (reader == nullptr) {
            return code(Result::NotEnoughResources);
        }
        if (reader->rereadRunning() && cfgDisk->deferredAction == 0) {
            // One re-read at a time: this one runs again once the running
            // actions are over.
            cfgDisk->deferredAction = DiskAction::RereadAnchor;
            post(engine, done);
            return 0;
        }
        if (!reader->rereadAnchor(disk, done)) {
            // A configuration read is rebuilding the engine's view of the
            // disks, or a store owns the disk's metadata request.
            return code(Result::ConfigChanged);
        }
        return 0;
    }
    default:
        return code(Result::IllegalDiskAction);
    }
}

// ---------------------------------------------------------------- accelerating a pass-through disk

// The disk becomes a one-member stripe over its own data, named after its
// serial, and that volume then gets the cache mode asked for.
ConfigResult RaidCfgMgr::createCacheVolume(CfgDisk* cfgDisk, ULONG mode) {
    CfgRaidDev* scratch = scratchRaidDev();
    if (scratch == nullptr) {
        return ConfigResult::VolumeTableFull;
    }
    if (doneNotifyPending != 0) {
        return ConfigResult::VolumeActionsInProgress;
    }
    char name[kCfgNameChars + 1] = {};
    memcpy(name, cfgDisk->serial, strnlen(cfgDisk->serial, kCfgNameChars));
    if (strncmp(scratch->name, name, kCfgNameChars) != 0) {
        memcpy(scratch->name, name, sizeof(name));
        engine->notifyUserEvent(kCfgVolumeNameEvent);
    }
    LONG index = -1;
    LONG position = 0;
    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next, ++position) {
        c->selected = c == cfgDisk ? 1 : 0;
        if (c == cfgDisk) {
            index = position;
        } else {
            c->runningAction = 0;
        }
    }
    sourceDiskIndex = index;
    sourceDisk = cfgDisk;
    domainCount = 1;
    requestArrayIndex = -1;
    raidLevel = 0;
    stripKb = 128;
    sizeMb = 0xFFFFFFFFu;
    requestFlags = CfgRaidDevFlag::DefaultPair;
    const ConfigResult inspected = inspectNewRaidDev();
    if (inspected != ConfigResult::Ok) {
        return inspected;
    }
    accelerateDisk = cfgDisk;
    accelerateMode = mode;
    setCfgActionsDoneNotify(&RaidCfgMgr::cacheVolumeCreated, this, 0);
    cfgDisk->runningAction = 0;
    lastResult = ConfigResult::Ok;
    triggerResetConfig(6);
    if (lastResult != ConfigResult::Ok && createInProgress == 0 && doneNotifyPending != 0) {
        // The creation never started: nothing will call the notification.
        doneNotifyPending = 0;
        doneNotify = nullptr;
        accelerateDisk = nullptr;
        return lastResult;
    }
    return ConfigResult::Ok;
}

void RaidCfgMgr::cacheVolumeCreated(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidCfgMgr*>(context);
    CfgDisk* cfgDisk = self->accelerateDisk;
    self->accelerateDisk = nullptr;
    RaidQob* engine = self->engine;
    char name[kCfgNameChars + 1] = {};
    if (cfgDisk != nullptr) {
        memcpy(name, cfgDisk->serial, strnlen(cfgDisk->serial, kCfgNameChars));
    }
    CfgRaidDev* volume = cfgDisk != nullptr ? self->findCfgRaidDev(name) : nullptr;
    NvCacheMgr* cache = engine->nvCacheMgr;
    RaidDev* device = engine->findNvCacheVolume();
    if (volume == nullptr || cache == nullptr || cache->header() == nullptr || device == nullptr ||
        device->config == nullptr || volume->array == nullptr) {
        host::logPrint(3, "RaidCfgMgr::cacheVolumeCreated: no volume '%s' to accelerate\n", name);
        return;
    }
    const MpbMgr* store = device->config->array != nullptr ? device->config->array->mpbMgr : nullptr;
    volume->nvCachedFamily = store != nullptr ? store->originalFamily : 0;
    volume->nvCachedSequence = static_cast<USHORT>(device->config->sequenceNumber);
    engine->notifyUserEvent(0x10000);
    const ULONG flags = cache->metadataManager() != nullptr ? cache->metadataManager()->layoutFlags() : 0;
    volume->setCachePolicy((flags & 0x10000000u) != 0 ? 1 : (flags & 0x8000000u) != 0 ? 2 : (flags & 0x4000000u) != 0 ? 3 : 0);
    self->nvCacheCreateInProgress = 1;
    self->setCfgActionsDoneNotify(&RaidCfgMgr::nvCacheCreationOver, self, 0);
    volume->pendingAction = 15;
    volume->actionParameter = self->accelerateMode == 3 ? 3 : 5;
    if (!volume->array->triggerVolumeActions()) {
        self->notifyCfgActionsDone();
    }
}

void RaidCfgMgr::nvCacheCreationOver(void* context, ULONG_PTR) {
    static_cast<RaidCfgMgr*>(context)->nvCacheCreateInProgress = 0;
}

void RaidCfgMgr::claimDisk(void* manager, ULONG_PTR cfgDiskWord) {
    auto* self = static_cast<RaidCfgMgr*>(manager);
    auto* cfgDisk = reinterpret_cast<CfgDisk*>(cfgDiskWord);
    Disk* disk = cfgDisk->disk;
    const QobEvent done{&RaidCfgMgr::diskActionDoneEvent, self, cfgDiskWord};
    if (disk == nullptr || disk->identityByte == 0) {
        host::logPrint(3, "RaidQob::claimDisk: disk=%s illegal action\n", cfgDisk->serial);
        cfgDisk->actionResult = Result::IllegalDiskAction;
        self->lastResult = Result::IllegalDiskAction;
        self->diskActionDone(cfgDisk);
        return;
    }
    if ((disk->flags & DiskFlag::Passthru) == 0 || (disk->flags & DiskFlag::Claimed) != 0) {
        host::logPrint(4, "RaidQob::claimDisk: disk=%s store mpb\n", cfgDisk->serial);
        storeOwn(self->engine, cfgDisk, done);
        return;
    }
    host::logPrint(4, "RaidQob::claimDisk: disk=%s claim disk\n", cfgDisk->serial);
    clearFlags(cfgDisk, DiskFlag::Passthru);
    setFlags(cfgDisk, DiskFlag::Claimed);
    if (!spinUpFirstThen(self, cfgDisk, QobEvent{&RaidCfgMgr::claimDisk, self, cfgDiskWord})) {
        claimDisk(self, cfgDiskWord);
    }
}

void RaidCfgMgr::makePassthroughDiskEvent(void* manager, ULONG_PTR cfgDisk) {
    static_cast<RaidCfgMgr*>(manager)->makePassthroughDisk(reinterpret_cast<CfgDisk*>(cfgDisk));
}

void RaidCfgMgr::makePassthroughDisk(CfgDisk* cfgDisk) {
    const QobEvent done{&RaidCfgMgr::diskActionDoneEvent, this, reinterpret_cast<ULONG_PTR>(cfgDisk)};
    Disk* disk = cfgDisk->disk;
    if (disk == nullptr) {
        post(engine, done);
        return;
    }
    setFlags(cfgDisk, DiskFlag::Passthru);
    disk->readPartitionInfo();
    if (disk->device != nullptr) {
        host::createPassthroughTarget(engine->host(), disk->device);
    }
    post(engine, done);
}

void RaidCfgMgr::diskActionDoneEvent(void* manager, ULONG_PTR cfgDisk) {
    static_cast<RaidCfgMgr*>(manager)->diskActionDone(reinterpret_cast<CfgDisk*>(cfgDisk));
}

void RaidCfgMgr::diskActionDone(CfgDisk* cfgDisk) {
    if (cfgDisk != nullptr) {
        host::logPrint(4, "disk=%s action done\n", cfgDisk->serial);
        cfgDisk->runningAction = 0;
    }
    bool waitingForLock = false;
    for (CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        if (array->diskActionsLock == CfgArray::DiskActionsLock::Queued) {
            waitingForLock = true;
            continue;
        }
        if (array->diskActionsLock != CfgArray::DiskActionsLock::Held || anyMemberRunning(array)) {
            continue;
        }
        array->diskActionsLock = CfgArray::DiskActionsLock::None;
        array->cfgActionsLockHeld = 0;
        array->semaphore.unlock(&array->cfgActionsReq);
    }
    if (waitingForLock || countRunningDiskActions() != 0) {
        return;
    }
    bool deferred = false;
    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        if (c->deferredAction != 0) {
            c->pendingAction = c->deferredAction;
            c->deferredAction = 0;
            deferred = true;
        }
    }
    if (deferred) {
        triggerDiskActions(1);
        return;
    }
    // A disk that became a spare, came back or left may be what a degraded
    // array waits for.
    checkArraysForRebuild();
    // Whoever waits for the configuration actions (a configuration reset's
    // next step, a management request) hears they are over.
    notifyCfgActionsDone();
}

// ---------------------------------------------------------------- state changes

void RaidCfgMgr::whenDiskStateChanges(CfgDisk* cfgDisk, UCHAR fixed, const QobEvent& completion) {
    if (cfgDisk == nullptr) {
        post(engine, completion);
        return;
    }
    Disk* disk = cfgDisk->disk;
    if (fixed != 0) {
        if (disk != nullptr) {
            disk->flags &= ~DiskFlag::Failed;
            disk->updateUsable();
        }
        engine->notifyUserEvent(kCfgDiskChangedEvent);
        cfgDisk->knownBad = 0;
        CfgArray* array = cfgDisk->array;
        if (array == nullptr) {
            storeOwn(engine, cfgDisk, completion);
            return;
        }
        for (ULONG v = 0; v < array->raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
            CfgRaidDev* rd = array->raidDevs[v];
            if (rd == nullptr || rd->raidDev == nullptr) {
                continue;
            }
            host::logPrint(4, "broadcast: posting fixed disk '%s' to raidDev '%s'\n", cfgDisk->serial, rd->name);
            if (disk != nullptr && (disk->flags & DiskFlag::Locked) == 0) {
                reviveInVolume(rd->raidDev->volume, disk);
            }
        }
        storeDisk(engine, cfgDisk, completion);
        return;
    }
    if (cfgDisk->knownBad != 0) {
        host::logPrint(3, "Disk '%s' already known bad - request ignored\n", cfgDisk->serial);
        post(engine, completion);
        return;
    }
    cfgDisk->knownBad = 1;
    if (disk != nullptr) {
        const ULONG before = disk->flags;
        disk->flags = (before | DiskFlag::Failed) & ~DiskFlag::Spare;
        disk->updateUsable();
        if (disk->flags != before) {
            engine->notifyUserEvent(kCfgDiskChangedEvent);
        }
    }
    if (cfgDisk->array != nullptr) {
        cfgDisk->array->diskFailNotify(disk, completion);
    } else {
        storeOwn(engine, cfgDisk, completion);
    }
}

bool RaidCfgMgr::takeBackReturnedMember(CfgDisk* cfgDisk) {
    Disk* disk = cfgDisk != nullptr ? cfgDisk->disk : nullptr;
    CfgArray* array = cfgDisk != nullptr ? cfgDisk->array : nullptr;
    // A drive whose own copy counts it out was failed before it left (by
    // management or by its errors): only marking it good takes it back. One
    // that missed writes is rebuilt or refused, never served as it is.
    if (disk == nullptr || array == nullptr || (disk->flags & (DiskFlag::Locked | DiskFlag::Failed)) != 0 ||
        disk->metadataKnown == 0 || disk->metadataCountsItOut != 0 || arrayRebuilding(array) ||
        missedWritesOfFailedVolume(array, disk)) {
        return false;
    }
    bool revived = false;
    for (ULONG v = 0; v < array->raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
        CfgRaidDev* rd = array->raidDevs[v];
        RaidVol* volume = rd != nullptr && rd->raidDev != nullptr ? rd->raidDev->volume : nullptr;
        if (volume == nullptr || volume->lowMap == nullptr || volume->lowMap->state != kRaidMapFailed) {
            continue;
        }
        reviveInVolume(volume, disk);
        if (volume->lowMap->state != kRaidMapFailed) {
            host::logPrint(4, "RaidCfgMgr::takeBackReturnedMember: '%s' back in raidDev '%s'\n", cfgDisk->serial,
                           rd->name);
            revived = true;
        }
    }
    if (revived) {
        cfgDisk->knownBad = 0;
        engine->notifyUserEvent(kCfgDiskChangedEvent);
    }
    return revived;
}

namespace {

void testReadDone(void* manager, ULONG_PTR cfgDiskWord) {
    auto* self = static_cast<RaidCfgMgr*>(manager);
    auto* cfgDisk = reinterpret_cast<CfgDisk*>(cfgDiskWord);
    Disk* disk = cfgDisk->disk;
    const MemberDiskReq* mdr = disk != nullptr ? disk->reservedMdr(DiskMdr::Spare) : nullptr;
    const bool readOk = mdr != nullptr && mdr->request.status == kQobStatusSuccess;
    const QobEvent done{&RaidCfgMgr::diskActionDoneEvent, self, cfgDiskWord};
    if (!readOk) {
        // A disk that cannot read its first sector is no spare: it is failed.
        host::logPrint(3, "disk=%s test read failed - not made a spare\n", cfgDisk->serial);
        self->whenDiskStateChanges(cfgDisk, 0, done);
        if (disk != nullptr) {
            disk->lastFailureDetail = kDiskFailedByRequest;
        }
        return;
    }
    cfgDisk->setDiskFlags(DiskFlag::Spare);
    cfgDisk->taken = 0;
    storeOwn(self->engine, cfgDisk, done);
}

}  // namespace

void RaidCfgMgr::whenSmartEventOccurs(Disk* disk) {
    if (disk == nullptr) {
        return;
    }
    host::logPrint(3, "SCSI Smart Event on '%s' ptl %4x\n", disk->serial, static_cast<unsigned>(disk->addressKey));
    disk->flags |= DiskFlag::SmartEventTriggered;
    engine->notifyUserEvent(kSmartEventChanged);
    CfgDisk* cfgDisk = findCfgDiskBySerial(disk->serial);
    if (cfgDisk != nullptr) {
        // A disk that predicts its own failure is no spare to rebuild onto.
        cfgDisk->clearDiskFlags(DiskFlag::Spare);
    }
}

void RaidCfgMgr::whenDiskAdded(Disk* disk) {
    if (disk == nullptr) {
        return;
    }
    CfgDisk* cfgDisk = findCfgDiskBySerial(disk->serial);
    if (cfgDisk != nullptr) {
        if (cfgDisk->runningAction != 0 || cfgDisk->failNotifyInProgress != 0) {
            // Whatever runs on it ends first, through its own completion;
            // starting the record over would lose that completion.
            cfgDisk->disk = disk;
        } else {
            cfgDisk->init(disk->serial, disk);
        }
        return;
    }
    cfgDisk = allocCfgDisk(disk->addressKey);
    if (cfgDisk == nullptr) {
        host::logPrint(2, "Out of CfgDisks before Disks\n");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    cfgDisk->array = nullptr;
    cfgDisk->init(disk->serial, disk);
    disk->flags &= ~DiskFlag::Configured;
    disk->updateUsable();
}
