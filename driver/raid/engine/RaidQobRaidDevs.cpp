// The engine's view of its volumes: look-ups in the volume table, the host
// I/O count the volumes' paths keep, and the start-up step that makes every
// volume operational and ends the enumeration towards the host.
#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace {

constexpr ULONG kMemberAddressesCompared = 8;
constexpr UCHAR kUnrewrittenPath = 8;

ULONG packAddress(UCHAR path, UCHAR target, UCHAR lun) {
    return (static_cast<ULONG>(path) << 16) | (static_cast<ULONG>(target) << 8) | lun;
}

// The disk's power-up-in-standby values as its transport device reports them now.
void refreshStandby(Disk* disk) {
    UCHAR supported = 0;
    UCHAR enabled = 0;
    UCHAR inStandby = 0;
    if (!host::deviceStandby(disk->device, &supported, &enabled, &inStandby)) {
        return;
    }
    disk->standbySupported = supported;
    disk->standbyEnabled = enabled;
    disk->inStandby = inStandby;
}

// The spin-up's end: what the drive reports now (a spin-up that failed
// leaves it in standby, and the next enumeration tries again).
void standbySpinUpDone(void* diskPointer, ULONG_PTR) {
    auto* disk = static_cast<Disk*>(diskPointer);
    if (disk->usable()) {
        refreshStandby(disk);
    }
}

// A member that came up in standby is spun up; nothing while the disk's
// control request is busy with another command.
void spinUpStandbyDisk(Disk* disk) {
    MemberDiskReq* control = disk->reservedMdr(DiskMdr::Spare);
    if (control == nullptr || control->active()) {
        return;
    }
    host::logPrint(4, "RaidQob::enumComplete: '%s' is in standby, spinning it up", disk->serial);
    if (disk->startDiskIo(control, QobIoCmd::StartStopUnit, 0, 1, nullptr, false,
                          QobEvent{&standbySpinUpDone, disk, 0}, QobIoOrigin::PowerUpInStandbySpinUp, 0)) {
        disk->inStandby = 0;
    }
}

// An array whose volume holds its port power keeps its members as they are.
bool holdsPortPower(const CfgArray* array) {
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        const CfgRaidDev* volume = array->raidDevs[i];
        if (volume != nullptr && volume->raidDev != nullptr && volume->raidDev->portPowerHold != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

RaidDev* RaidQob::findRaidDev(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (LONG i = 0; i < raidDevSlotsInUse; ++i) {
        RaidDev* raidDev = raidDevs[i];
        if (raidDev != nullptr && strncmp(raidDev->name, name, kRaidDevNameChars) == 0) {
            return raidDev;
        }
    }
    return nullptr;
}

LONG RaidQob::getRaidDevOrdinal(const RaidDev* raidDev) const {
    LONG ordinal = 0;
    for (LONG i = 0; i < raidDevSlotsInUse; ++i) {
        if (raidDevs[i] == nullptr) {
            continue;
        }
        if (raidDevs[i] == raidDev) {
            return ordinal;
        }
        ++ordinal;
    }
    return -1;
}

RaidDev* RaidQob::findNvCacheVolume() const {
    for (LONG i = 0; i < raidDevSlotsInUse; ++i) {
        RaidDev* raidDev = raidDevs[i];
        if (raidDev != nullptr && raidDev->config != nullptr &&
            (raidDev->config->flags & CfgRaidDevFlag::NvCacheVolume) != 0) {
            return raidDev;
        }
    }
    return nullptr;
}

RaidDev* RaidQob::findNvCachedRaidDev() const {
    for (LONG i = 0; i < raidDevSlotsInUse; ++i) {
        RaidDev* raidDev = raidDevs[i];
        if (raidDev != nullptr && raidDev->config != nullptr && raidDev->config->cacheMode != 0) {
            return raidDev;
        }
    }
    return nullptr;
}

bool RaidQob::findRaidDevByMemberAddress(ULONG* address, RaidDev** found) const {
    if (address == nullptr) {
        return false;
    }
    for (LONG i = 0; i < raidDevSlotsInUse; ++i) {
        RaidDev* raidDev = raidDevs[i];
        if (raidDev == nullptr || raidDev->array == nullptr) {
            continue;
        }
        const CfgArray* array = raidDev->array;
        const ULONG members = array->memberCount < kCfgArrayMaxMembers ? array->memberCount : kCfgArrayMaxMembers;
        ULONG compared = 0;
        for (ULONG m = 0; m < members && compared < kMemberAddressesCompared; ++m) {
            const CfgDisk* member = array->members[m];
            const Disk* disk = member != nullptr ? member->disk : nullptr;
            if (disk == nullptr || !disk->detected()) {
                continue;
            }
            ++compared;
            if (packAddress(disk->path, disk->target, disk->lun) != *address) {
                continue;
            }
            if (raidDev->path != kUnrewrittenPath) {
                *address = packAddress(raidDev->path, raidDev->target, raidDev->lun);
            }
            if (found != nullptr) {
                *found = raidDev;
            }
            return true;
        }
    }
    return false;
}

bool RaidQob::allRaidDevsIdle() const {
    for (LONG i = 0; i < raidDevSlotsInUse; ++i) {
        const RaidDev* raidDev = raidDevs[i];
        if (raidDev != nullptr && raidDev->ioPath != nullptr && raidDev->ioPath->activeReqCount != 0) {
            return false;
        }
    }
    return true;
}

bool RaidQob::anyWriteCacheEnabled() const {
    for (LONG i = 0; i < raidDevSlotsInUse; ++i) {
        const RaidDev* raidDev = raidDevs[i];
        if (raidDev != nullptr && raidDev->config != nullptr &&
            (raidDev->config->flags & CfgRaidDevFlag::HostWriteCache) != 0) {
            return true;
        }
    }
    return false;
}

void RaidQob::incrQobIos() { hostIosInProgress = hostIosInProgress + 1; }

void RaidQob::decrQobIos() {
    const LONG now = hostIosInProgress - 1;
    if (now < 0) {
        host::logPrint(2, "RaidQob::decrQobIos: currentIos < 0, resetting to 0");
        hostIosInProgress = 0;
        return;
    }
    hostIosInProgress = now;
}

void RaidQob::makeRaidDevsOperational() {
    suspendReason = 0;
    if (!crashdumpInstance()) {
        startSmartPass();
    }
    // On the first pass no lock is asked for here: a volume becomes active
    // when its array's first lock is granted (or later).
    if (raidCfgMgr != nullptr) {
        for (CfgArray* array = raidCfgMgr->arrayFirst; array != nullptr; array = array->next) {
            RaidDev::makeArrayOperational(array, raidDevsOperationalOnce != 0);
        }
    }
    raidDevsOperationalOnce = 1;
    host::logPrint(4, "RaidMpbMgr::makeRaidDevsOperational: makeRaidDevsOperational done - calling host::enumComplete");
    outstandingTargetUpdates = 0;
    host::enumComplete(host_);
    if (raidCfgMgr != nullptr) {
        raidCfgMgr->mergeReadConfigDone();
    }
}

void RaidQob::enumCompleteEvent(void* engine, ULONG_PTR) { static_cast<RaidQob*>(engine)->enumComplete(); }

void RaidQob::enumComplete() {
    if (configured == 0) {
        if (readCfgMgr != nullptr) {
            readCfgMgr->readConfig(QobEvent{&RaidQob::configReadDone, this, 0}, kReadCfgFirst);
            return;
        }
        // Without a reader there is no configuration to wait for.
        return configReadDone(this, 0);
    }
    // A later enumeration (a disk plugged in or pulled, or the one after a
    // resume) re-reads the configuration: a disk that arrived may be a new
    // pass-through disk or the missing member of a volume, and a volume's
    // members may have moved. The re-read runs with every array held and
    // every volume stopped, so no host request sees the configuration change
    // under it; the requests that arrive meanwhile wait in their volume's
    // queue and run once the volume starts again.
    //
    // A drive that powered up in standby (after a resume, say) cannot be
    // read until it is spun up: the disks' standby values are taken again
    // from the transport, and the members found in standby are spun up
    // before the re-read needs them. No volume of this engine is
    // accelerated by a cache device, so no cache port power is updated.
    if (QobParam53 == 0) {
        for (LONG i = 0; i < diskTable.usedCount; ++i) {
            if (diskTable.inUse(i) && diskTable.slots[i]->usable()) {
                refreshStandby(diskTable.slots[i]);
            }
        }
    }
    for (CfgArray* array = raidCfgMgr != nullptr ? raidCfgMgr->arrayFirst : nullptr; array != nullptr;
         array = array->next) {
        if (holdsPortPower(array)) {
            continue;
        }
        for (ULONG m = 0; m < array->memberCount && m < kCfgArrayMaxMembers; ++m) {
            Disk* disk = array->members[m] != nullptr ? array->members[m]->disk : nullptr;
            if (disk != nullptr && disk->inStandby != 0) {
                spinUpStandbyDisk(disk);
            }
        }
    }
    startAllLate = 0;
    if (suspended != 0) {
        return startAllRaidDevs(this, nullptr);
    }
    host::logPrint(4, "All arrays are not suspended, call suspend first.");
    suspend(QobEvent{&RaidQob::startAllRaidDevsEvent, this, 0});
}

void RaidQob::startAllRaidDevsEvent(void* engine, ULONG_PTR) { startAllRaidDevs(engine, nullptr); }

void RaidQob::configReadDone(void* engine, ULONG_PTR) {
    auto* self = static_cast<RaidQob*>(engine);
    self->configGeneration = self->oneTickCounters[0];
    self->configured = 1;
    self->readyNotify();
}
