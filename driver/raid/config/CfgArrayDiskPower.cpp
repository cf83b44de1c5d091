// The disk power state of an array. An array whose volumes all allow it
// stores its metadata and stops its idle members; host I/O on any of its
// volumes brings it back up. Every change of the state is followed by the
// engine-wide pass over the disks outside arrays (RaidQob::powerMgmt).
// Engine worker thread only.
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/nvcache/NvCachePowerTimer.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidVol.h"

namespace {

const char* stateName(LONG state) {
    switch (state) {
    case DiskPowerState::PowerUp:
        return "PowerUp";
    case DiskPowerState::PowerDown:
        return "PowerDown";
    case DiskPowerState::Shutdown:
        return "Shutdown";
    default:
        return "PowerUnknown";
    }
}

}  // namespace

ULONG CfgArray::mayPowerDownDisks() {
    bool examined = false;
    for (ULONG i = 0; i < raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        const CfgRaidDev* cfg = raidDevs[i];
        if (cfg == nullptr) {
            break;
        }
        const RaidDev* raidDev = cfg->raidDev;
        if (raidDev == nullptr) {
            continue;
        }
        if (raidDev->volume != nullptr && raidDev->volume->migrating == 1) {
            return 0;
        }
        // A volume the non-volatile cache accelerates asks the cache first;
        // without its opinion the volume's own stop decides.
        const LONG opinion = engine != nullptr && engine->nvCachePower != nullptr
                                 ? engine->nvCachePower->powerDownOpinion(raidDev)
                                 : NvcPowerOpinion::None;
        if (opinion == NvcPowerOpinion::Veto || (opinion == NvcPowerOpinion::None && raidDev->volumeStopped == 0)) {
            return 0;
        }
        examined = true;
    }
    return examined ? 1 : 0;
}

void CfgArray::updateDiskPwrStateCb(void* array, ULONG_PTR) { static_cast<CfgArray*>(array)->updateDiskPwrState(); }

void CfgArray::updateDiskPwrState() {
    if (powerDownInProgress != 0) {
        return;
    }
    const LONG desired = mayPowerDownDisks() != 0 ? DiskPowerState::PowerDown : DiskPowerState::PowerUp;
    if (desired == diskPowerState) {
        return;
    }
    host::logPrint(4, "CfgArray::updateDiskPwrState: current %s desired %s\n", stateName(diskPowerState),
                   stateName(desired));
    diskPowerState = desired;
    if (desired != DiskPowerState::PowerDown) {
        diskPwrStateChangeNotify(DiskPowerState::PowerUp);
        return;
    }
    powerDownInProgress = 1;
    membersStoppedMask = 0;
    if (mpbMgr == nullptr) {
        diskPwrDownDone();
        return;
    }
    mpbMgr->storeMpbAfter(QobEvent{&CfgArray::diskPwrDownDoneCb, this, 0}, kMpbStoreConfigChange);
}

void CfgArray::memberStopDone(const Disk* disk, bool stopped) {
    if (!stopped || disk == nullptr) {
        return;
    }
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers && i < 32; ++i) {
        if (members[i] != nullptr && members[i]->disk == disk) {
            membersStoppedMask |= 1u << i;
        }
    }
}

void CfgArray::membersStopped() {
    if (diskPowerState != DiskPowerState::PowerDown) {
        diskPowerState = DiskPowerState::PowerDown;
        if (engine != nullptr) {
            engine->eventQueue().post(&CfgArray::diskPwrStateChangeNotifyCb, this,
                                      static_cast<ULONG_PTR>(DiskPowerState::PowerDown));
        }
    }
}

void CfgArray::membersStayUp() {
    if (diskPowerState == DiskPowerState::PowerDown && powerDownInProgress == 0) {
        diskPowerState = DiskPowerState::PowerUp;
        membersStoppedMask = 0;
        if (engine != nullptr) {
            engine->eventQueue().post(&CfgArray::diskPwrStateChangeNotifyCb, this,
                                      static_cast<ULONG_PTR>(DiskPowerState::PowerUp));
        }
    }
}

void CfgArray::diskPwrDownDoneCb(void* array, ULONG_PTR) { static_cast<CfgArray*>(array)->diskPwrDownDone(); }

// A member counts as down when it reached runtime D3 or its stop of this
// attempt succeeded: without runtime D3 (no cache power savings, an older
// operating system) a stopped disk is as far down as it goes, and asking
// again would only store the metadata and stop the same disks once more,
// over and over. A member that could not be stopped (busy, in standby)
// leaves the array up; the next volume stop tries again.
void CfgArray::diskPwrDownDone() {
    powerDownInProgress = 0;
    const LONG desired = mayPowerDownDisks() != 0 ? DiskPowerState::PowerDown : DiskPowerState::PowerUp;
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers; ++i) {
        const Disk* disk = members[i] != nullptr ? members[i]->disk : nullptr;
        const bool stopped = i < 32 && (membersStoppedMask & (1u << i)) != 0;
        if (disk != nullptr && disk->powerState != DiskPower::InD3 && !stopped) {
            diskPowerState = DiskPowerState::PowerUp;
            break;
        }
    }
    if (desired != diskPowerState) {
        if (desired == DiskPowerState::PowerDown) {
            host::logPrint(4, "CfgArray::diskPwrDownDone: a member of the array stays up\n");
            diskPwrStateChangeNotify(diskPowerState);
            return;
        }
        diskPowerState = DiskPowerState::PowerUp;
    }
    if (diskPowerState == DiskPowerState::PowerUp) {
        membersStoppedMask = 0;
    }
    diskPwrStateChangeNotify(desired);
}

void CfgArray::diskPwrStateChangeNotifyCb(void* array, ULONG_PTR state) {
    static_cast<CfgArray*>(array)->diskPwrStateChangeNotify(static_cast<LONG>(state));
}

// The non-volatile cache's power savings hear of the change first.
void CfgArray::diskPwrStateChangeNotify(LONG state) {
    if (engine != nullptr) {
        if (engine->nvCachePower != nullptr && state != DiskPowerState::PowerUnknown) {
            engine->nvCachePower->disksPowerChanged(this, state == DiskPowerState::PowerDown);
        }
        engine->eventQueue().post(&RaidQob::powerMgmtCb, engine, 0);
    }
}

// ---------------------------------------------------------------- all arrays

LONG RaidCfgMgr::getArraysDiskPwrState() const {
    LONG result = DiskPowerState::PowerUnknown;
    for (const CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        LONG state = array->diskPowerState;
        for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
            const CfgRaidDev* volume = array->raidDevs[i];
            if (volume != nullptr && (volume->flags & CfgRaidDevFlag::NvCacheVolume) != 0) {
                state = result;
                break;
            }
        }
        if (result != DiskPowerState::PowerUnknown && result != state) {
            return DiskPowerState::PowerUnknown;
        }
        result = state;
    }
    return result;
}

LONG RaidCfgMgr::arraysDiskPwrState(RaidQob* engine) {
    return engine != nullptr && engine->raidCfgMgr != nullptr ? engine->raidCfgMgr->getArraysDiskPwrState()
                                                              : DiskPowerState::PowerUnknown;
}

void RaidQob::updateAllArraysDiskPwrStateCb(void* engine, ULONG_PTR) {
    static_cast<RaidQob*>(engine)->updateAllArraysDiskPwrState();
}

void RaidQob::updateAllArraysDiskPwrState() {
    if (raidCfgMgr == nullptr) {
        return;
    }
    for (CfgArray* array = raidCfgMgr->arrayFirst; array != nullptr; array = array->next) {
        eventQueue().post(&CfgArray::updateDiskPwrStateCb, array, 0);
    }
}
