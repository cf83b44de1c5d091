// A member failed by a level map while the array runs, taken into the
// configuration: the disk is marked failed, every volume map of its array
// counts it as failed, and the array's metadata is stored before the array's
// write replies go out again. Without this a drive that comes back after a
// restart would be read as a current copy although it missed every write
// made while it was away.
#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidVol.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/CfgRaidMap.h"
#include "raid/config/CfgRaidVol.h"
#include "raid/metadata/DiskMpbMgr.h"
#include "raid/config/RaidCfgMgr.h"

namespace {

bool slotFailed(const CfgDisk* member) {
    return member == nullptr || member->knownBad != 0 || member->disk == nullptr ||
           (member->disk->flags & DiskFlag::Failed) != 0;
}

// How many failed members a map of this level outlives. A mirror is only
// called failed here when every member is; the runtime map works out at
// start whether a nested layout lost a whole copy set.
UCHAR stateWithFailures(const CfgRaidMap& map, ULONG failed) {
    if (failed == 0) {
        return map.state;
    }
    ULONG tolerated = 0;
    switch (map.level) {
    case 0:
        tolerated = 0;
        break;
    case 1:
        tolerated = map.memberCount != 0 ? map.memberCount - 1u : 0u;
        break;
    case 6:
        tolerated = 2;
        break;
    default:
        tolerated = 1;
        break;
    }
    return failed > tolerated ? CfgMapState::Failed : CfgMapState::Degraded;
}

// Marks the disk failed in one map (spans of a nested map included);
// true when the map holds it.
bool failInMap(CfgRaidMap& map, const CfgDisk* disk) {
    if (map.nested()) {
        bool holds = false;
        UCHAR worst = CfgMapState::Normal;
        for (ULONG i = 0; i < map.memberCount && i < kCfgMapMaxMembers; ++i) {
            CfgRaidMap* span = map.members[i].span;
            if (span == nullptr) {
                continue;
            }
            if (failInMap(*span, disk)) {
                holds = true;
                if (map.failedSlot < 0) {
                    map.failedSlot = static_cast<LONG>(i);
                }
            }
            if (span->state == CfgMapState::Degraded || span->state == CfgMapState::Failed) {
                worst = span->state > worst ? span->state : worst;
            }
        }
        if (holds && worst > map.state) {
            map.state = worst;
        }
        return holds;
    }
    bool holds = false;
    ULONG failed = 0;
    for (ULONG i = 0; i < map.memberCount && i < kCfgMapMaxMembers; ++i) {
        if (map.members[i].disk == disk) {
            holds = true;
            map.memberState[i] = 1;
            if (map.failedSlot < 0) {
                map.failedSlot = static_cast<LONG>(i);
            }
        }
        if (slotFailed(map.members[i].disk)) {
            ++failed;
        }
    }
    if (holds && map.state != CfgMapState::Failed) {
        const UCHAR next = stateWithFailures(map, failed);
        map.state = next > map.state || map.state == CfgMapState::Uninitialised ? next : map.state;
    }
    return holds;
}

void failInVolume(CfgRaidVol& vol, const CfgDisk* disk) {
    failInMap(vol.maps[0], disk);
    if (vol.migrating()) {
        failInMap(vol.maps[1], disk);
    }
}

// The running maps of a volume that hold the disk learn it too: the
// volume whose map failed the member is not the only one on it, and
// another volume's map must neither read that member again nor take it
// for a current copy.
void failInRuntimeVolume(RaidVol* volume, Disk* disk) {
    if (volume == nullptr || disk == nullptr) {
        return;
    }
    RaidMap* const maps[2] = {volume->lowMap, volume->migrating != 0 ? volume->highMap : nullptr};
    for (RaidMap* map : maps) {
        if (map == nullptr || (map == maps[1] && map == maps[0])) {
            continue;
        }
        if (map->level >= 10) {
            for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
                if (map->members[i].volume != volume) {
                    failInRuntimeVolume(map->members[i].volume, disk);
                }
            }
            continue;
        }
        for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
            if (map->members[i].disk == disk) {
                map->diskFailed(disk);
                break;
            }
        }
    }
}

}  // namespace

void CfgArray::memberFailed(RaidQob* engine, Disk* disk) {
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    CfgDisk* cfgDisk = manager != nullptr && disk != nullptr ? manager->findCfgDiskBySerial(disk->serial) : nullptr;
    if (cfgDisk == nullptr) {
        return;
    }
    if (cfgDisk->knownBad != 0) {
        host::logPrint(3, "Disk '%s' already known bad - request ignored\n", cfgDisk->serial);
        return;
    }
    cfgDisk->knownBad = 1;
    if (cfgDisk->disk != nullptr) {
        const ULONG before = cfgDisk->disk->flags;
        cfgDisk->disk->flags = (before | DiskFlag::Failed) & ~DiskFlag::Spare;
        cfgDisk->disk->updateUsable();
        if (cfgDisk->disk->flags != before) {
            engine->notifyUserEvent(kCfgDiskChangedEvent);
        }
    }
    if (cfgDisk->array != nullptr) {
        cfgDisk->array->diskFailNotify(cfgDisk->disk, QobEvent{nullptr, nullptr, 0});
    } else if (cfgDisk->mpbMgr != nullptr) {
        cfgDisk->mpbMgr->storeMpb(kMpbStoreConfigChange);
    }
}

void CfgArray::diskFailNotify(Disk* disk, const QobEvent& completion) {
    CfgDisk* cfgDisk = nullptr;
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers && disk != nullptr; ++i) {
        if (members[i] != nullptr && strncmp(members[i]->serial, disk->serial, kCfgSerialChars) == 0) {
            cfgDisk = members[i];
            break;
        }
    }
    if (cfgDisk == nullptr) {
        // Not a member of this array: nothing of it to store, and the
        // caller still hears the end.
        if (engine != nullptr && completion.callback != nullptr) {
            engine->eventQueue().post(completion);
        }
        return;
    }
    if (cfgDisk->failNotifyInProgress != 0) {
        // The failure is on its way to the disks: this caller waits for a
        // store that carries it, as the running one's caller does.
        if (completion.callback != nullptr) {
            if (mpbMgr != nullptr) {
                mpbMgr->storeMpbAfter(completion, kMpbStoreConfigChange);
            } else if (engine != nullptr) {
                engine->eventQueue().post(completion);
            }
        }
        return;
    }
    cfgDisk->failNotifyInProgress = 1;
    repliesHeldForFailure = 1;
    cfgDisk->knownBad = 1;
    if (cfgDisk->disk != nullptr) {
        cfgDisk->disk->flags |= DiskFlag::Failed;
        cfgDisk->disk->updateUsable();
    }
    cfgDisk->failNotifyEvent = completion;

    for (ULONG v = 0; v < raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
        CfgRaidDev* rd = raidDevs[v];
        if (rd == nullptr) {
            continue;
        }
        host::logPrint(4, "broadcast: posting failed disk '%s' to raidDev '%s'\n", cfgDisk->serial, rd->name);
        failInVolume(rd->volume, cfgDisk);
        for (ULONG s = 0; s < rd->spanCount && s < kCfgMaxSpans; ++s) {
            failInVolume(rd->spans[s], cfgDisk);
        }
        if (rd->raidDev != nullptr) {
            failInRuntimeVolume(rd->raidDev->volume, disk);
        }
    }

    const char* arrayName = raidDevCount != 0 && raidDevs[0] != nullptr ? raidDevs[0]->name : "";
    host::logPrint(4, "Suspending I/O replies for array %s\n", arrayName);
    if (mpbMgr == nullptr) {
        diskFailUpdateDone(this, reinterpret_cast<ULONG_PTR>(cfgDisk));
        return;
    }
    mpbMgr->storeMpbAfter(QobEvent{&CfgArray::diskFailUpdateDone, this, reinterpret_cast<ULONG_PTR>(cfgDisk)},
                          kMpbStoreConfigChange);
}

void CfgArray::diskFailUpdateDone(void* argument, ULONG_PTR disk) {
    auto* self = static_cast<CfgArray*>(argument);
    auto* cfgDisk = reinterpret_cast<CfgDisk*>(disk);
    cfgDisk->failNotifyInProgress = 0;
    UCHAR stillHeld = 0;
    for (ULONG i = 0; i < self->memberCount && i < kCfgArrayMaxMembers; ++i) {
        if (self->members[i] != nullptr && self->members[i]->failNotifyInProgress != 0) {
            stillHeld = 1;
        }
    }
    self->repliesHeldForFailure = stillHeld;
    if (self->mpbMgr != nullptr && self->mpbMgr->lastOutcome == MpbStoreOutcome::NotTaken) {
        // No member holds the image that records the failure: a write held
        // for it is not known to be safe, so the host hears it failed and
        // may write again, rather than a success a restart could undo.
        host::logPrint(2, "Failure of '%s' not stored on any member - held writes fail\n", cfgDisk->serial);
        for (ULONG v = 0; v < self->raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
            CfgRaidDev* rd = self->raidDevs[v];
            for (RaidReq* held = rd != nullptr && rd->raidDev != nullptr ? rd->raidDev->pendingRepliesHead : nullptr;
                 held != nullptr; held = held->next) {
                held->status = kQobStatusError;
                held->detail = QobIoDetail::HardwareError;
            }
        }
    }
    const char* arrayName = self->raidDevCount != 0 && self->raidDevs[0] != nullptr ? self->raidDevs[0]->name : "";
    host::logPrint(4, "Resuming I/O replies for array %s\n", arrayName);
    for (ULONG v = 0; v < self->raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
        CfgRaidDev* rd = self->raidDevs[v];
        if (rd != nullptr && rd->raidDev != nullptr) {
            rd->raidDev->sendPendingReplies();
        }
    }
    const QobEvent completion = cfgDisk->failNotifyEvent;
    cfgDisk->failNotifyEvent = QobEvent{nullptr, nullptr, 0};
    if (completion.callback != nullptr) {
        completion.callback(completion.argument1, completion.argument2);
    }
}
