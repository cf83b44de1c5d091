// Rebuilds, spares, parity reconstruction and member replacement: after a
// configuration read, a disk action, a hand-over by the port layer and every
// migration stop, each array is looked at for work it owes. A degraded
// volume is rebuilt onto its returning member or onto the best spare; a
// parity volume left dirty is verified and fixed; a member that predicts its
// own failure is copied onto a spare; an operation that finished on one
// volume of the array goes on with the next volume. Starting anything takes
// the array's Rebuilds lock; the operations themselves belong to the levels.
#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// Disk actions the rebuild choice queues for a candidate.
constexpr ULONG kDiskActionDropMetadataRole = 11;
// Queued for a candidate that has Configured set, carries no Spare or Passthru mark and needs no
// configuration read. The disk takes part in a rebuild only after that action, at a later check.
constexpr ULONG kDiskActionLeaveArray = 18;
// The state word's mark that a spare may be wanted by a rebuild start still
// outstanding; it goes once no array starts anything.
constexpr ULONG kDiskSpareWanted = 0x4000;
// Device-flag bits a replacement must share with the array's healthy members.
constexpr UCHAR kDeviceKindBits = 0x40 | 0x8;
// Kept apart from the combined mask because a recovery mirror ignores this bit when a spare is
// chosen: 0x48 without 0x40 leaves 0x08 to compare. A returning member is still compared on this
// bit alone.
constexpr UCHAR kDeviceKindBitA = 0x40;
constexpr ULONG kSsdMediaKind = 1;
// Describes a volume, not a disk: diskMediaKind yields only 0 or 1, so a mixed volume matches no
// candidate in the spare pass of findSpareFor.
constexpr ULONG kMixedMediaKind = 2;

bool usableNotFailed(const Disk* disk) {
    // Both bits are tested in one comparison, so a disk marked Failed does not pass even while
    // Usable is still set.
    return disk != nullptr && (disk->flags & (DiskFlag::Failed | DiskFlag::Usable)) == DiskFlag::Usable;
}

ULONG boundedMembers(LONG count) {
    // The sign is tested before the cast, because a count of -1 turned into a ULONG would be huge.
    // A negative count gives 0 and the loops over the members do nothing; a count above the limit
    // stops at kRaidMapMaxMembers.
    return count < 0 ? 0 : count < static_cast<LONG>(kRaidMapMaxMembers) ? static_cast<ULONG>(count) : kRaidMapMaxMembers;
}

// One volume with two members that mirrors the boot disk away.
bool recoveryMirrorArray(const CfgArray* array) {
    return array->raidDevCount == 1 && array->raidDevs[0] != nullptr && array->memberCount == 2 &&
           (array->raidDevs[0]->flags & CfgRaidDevFlag::RecoveryMirror) != 0;
}

bool firstVolumeRefusesRebuilds(const CfgArray* array) {
    // Only the first volume is asked, and its flag then holds back rebuilds and replacements for
    // the whole array.
    return array->raidDevCount != 0 && array->raidDevs[0] != nullptr &&
           (array->raidDevs[0]->flags & CfgRaidDevFlag::NoRebuilds) != 0;
}

RaidMap* runtimeMap(const CfgRaidDev* volume) {
    RaidDev* device = volume != nullptr ? volume->raidDev : nullptr;
    return device != nullptr && device->volume != nullptr ? device->volume->lowMap : nullptr;
}

// A volume without a runtime map counts as not degraded. A caller that wants a healthy volume must
// therefore also check that the volume really exists, as initiateDiskReplace does with usesDisk.
bool runtimeDegraded(const CfgRaidDev* volume) {
    const RaidMap* map = runtimeMap(volume);
    return map != nullptr && map->state == kRaidMapDegraded;
}

bool usesDisk(const CfgRaidDev* volume, const Disk* disk) {
    return volume != nullptr && volume->raidDev != nullptr && volume->raidDev->findRaidVolForDisk(disk) != nullptr;
}

// Scans one map below level 10 for the member it lacks.
void scanMembers(RaidMap* map, Disk** candidate, bool* usable) {
    // An unusable member is only remembered and the scan goes on, since a disk that has come back
    // is preferred to a missing one. With member 1 dead and member 3 usable but marked failed, the
    // result is member 3, and failedMember ends at 3.
    for (ULONG m = 0; m < boundedMembers(map->memberCount); ++m) {
        Disk* disk = map->members[m].disk;
        if (map->members[m].failed == 0 && usableNotFailed(disk)) {
            continue;
        }
        *candidate = disk;
        // The scan also changes the map: failedMember follows the candidate, so it ends on the
        // same member that is handed back to the caller.
        map->failedMember = static_cast<LONG>(m);
        if (usableNotFailed(disk)) {
            *usable = true;
            return;
        }
    }
}

// The kind of media a volume's present members share (mixed: 2).
ULONG volumeMediaKind(const RaidMap* map) {
    // Needed so that the first usable member sets the kind instead of being compared with the
    // initial 0. Without it a volume made only of SSDs would come out as mixed.
    bool first = true;
    ULONG kind = 0;
    auto fold = [&](const Disk* disk) {
        // Members that failed or are missing do not count, so the lost disk has no say in what its
        // replacement must be. With no usable member at all the kind stays 0.
        if (!usableNotFailed(disk)) {
            return;
        }
        const ULONG k = (disk->identityWords16[0] & 0xFFFF) == kSsdMediaKind ? kSsdMediaKind : 0;
        if (first) {
            kind = k;
            first = false;
        } else if (k != kind) {
            // Once mixed, the kind stays mixed, as no single disk has kind 2. SSD, SSD, other
            // gives 1, 1, 2, and a further SSD differs from 2 and sets 2 again.
            kind = kMixedMediaKind;
        }
    };
    for (ULONG m = 0; m < boundedMembers(map->memberCount); ++m) {
        // Below level 10 the map's members are disks; from 10 on they are volumes whose own low
        // maps hold the disks, so the walk goes one level deeper.
        if (map->level < 10) {
            fold(map->members[m].disk);
            continue;
        }
        const RaidVol* span = map->members[m].volume;
        const RaidMap* spanMap = span != nullptr ? span->lowMap : nullptr;
        for (ULONG j = 0; spanMap != nullptr && j < boundedMembers(spanMap->memberCount); ++j) {
            fold(spanMap->members[j].disk);
        }
    }
    return kind;
}

ULONG diskMediaKind(const Disk* disk) {
    return (disk->identityWords16[0] & 0xFFFF) == kSsdMediaKind ? kSsdMediaKind : 0;
}

// The sectors a disk offers a member's extents: its own capacity less the
// reserved tail, or its array's usable end.
ULONG64 capacityLimit(const CfgDisk* disk) {
    if (disk->array != nullptr) {
        return disk->array->getUsableEnd();
    }
    const ULONG64 capacity = disk->disk->capacity;
    // The comparison keeps the unsigned subtraction from wrapping: a disk smaller than the
    // reserved tail offers 0 sectors instead of an enormous number.
    return capacity > kDiskReservedTailSectors ? capacity - kDiskReservedTailSectors : 0;
}

// The array's used end: the end of its last used extent.
ULONG64 usedEnd(const CfgArray* array) {
    // The extents are not assumed to be sorted, so the largest end wins, and gaps count too.
    // Extents at 0 for 1000 sectors and at 5000 for 200 give 5200, not 1200.
    ULONG64 end = 0;
    for (ULONG i = 0; i < array->usedCount && i < kCfgMaxUsedExtents; ++i) {
        const ULONG64 e = array->usedExtents[i].start + array->usedExtents[i].count;
        if (e > end) {
            end = e;
        }
    }
    return end;
}

// A disk that carries nothing anyone could lose: no metadata of ours and no
// partition table. A table that was never read is read now; one that cannot
// be read is taken for a table.
bool blankDisk(Disk* disk) {
    // The flags are tested before the partition table, so a disk with metadata, or one whose
    // configuration still has to be read, is turned down without any read of its table.
    if ((disk->flags & (DiskFlag::ConfigOnDisk | DiskFlag::ConfigIsUprev | DiskFlag::ReadConfigNeeded)) != 0) {
        return false;
    }
    if (disk->partitionTableKind == kDiskPartitionKindUnread) {
        disk->readPartitionInfo();
    }
    return disk->partitionTableKind == kDiskPartitionKindNone;
}

void queueDiskAction(RaidCfgMgr* manager, CfgDisk* disk, ULONG action) {
    host::logPrint(4, "CfgArray::checkForRebuild: disk=%s action %lu for a rebuild\n", disk->serial,
                   static_cast<unsigned long>(action));
    // While any disk action runs, this one is parked in deferredAction and nothing is triggered.
    // Otherwise it becomes the pending action and the manager is set going at once.
    if (manager->countRunningDiskActions() != 0) {
        disk->deferredAction = action;
        return;
    }
    disk->pendingAction = action;
    manager->triggerDiskActions(1);
}

enum class StartOutcome { Started, Refused, Busy };

// Runs `start` for a volume under the start notification rebuildStarted and
// counts it when it started. A volume that is becoming active or migrates
// is not asked (Busy): its activation looks at the array again.
template <typename Start>
StartOutcome startCounted(CfgArray* array, RaidDev* device, Start start) {
    // Busy differs from Refused for the callers: the disk pair is not recorded as refused, and a
    // parity volume keeps its RebuildParity mark for a later check.
    if (device->migrStartPending != 0 || device->isMigrating()) {
        return StartOutcome::Busy;
    }
    // The notification is in place before the start is asked for. It carries the device as its
    // second word, which rebuildStarted uses for its log line.
    device->setMigrStartNotify(QobEvent{&CfgArray::rebuildStarted, array, reinterpret_cast<ULONG_PTR>(device)});
    if (start() != 0) {
        // A refused start will not report, so the notification is taken back. If migrStartPending
        // stayed set, every later attempt on this device would end as Busy.
        device->migrStartPending = 0;
        device->savedNotification.event = QobEvent{};
        return StartOutcome::Refused;
    }
    // One count for each accepted start. rebuildStarted takes it off again, and the Rebuilds lock
    // is given back when the count reaches zero.
    ++array->rebuildsStarted;
    return StartOutcome::Started;
}

}  // namespace

// ---------------------------------------------------------------- the manager

void RaidCfgMgr::mergeReadConfigDone() { checkArraysForRebuild(); }

// Goes over the arrays three times instead of finishing one array after the other, so degraded
// volumes in all arrays get their chance at the spares before a member that still works does. A
// call made while a check is running returns at once.
void RaidCfgMgr::checkArraysForRebuild() {
    if (rebuildCheckRunning != 0) {
        return;
    }
    rebuildCheckRunning = 1;
    for (CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        // The remembered refusal lasts until the next full check. When gotRebuildArrayLock calls
        // checkForRebuild directly, the pair is kept, so the same refused start is not repeated
        // there.
        array->refusedFailed = nullptr;
        array->refusedReplacement = nullptr;
        array->checkForRebuild();
    }
    for (CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        array->initiateParityRebuilds();
    }
    for (CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        array->initiateDiskReplace();
    }
    refreshSpareFlags();
    rebuildCheckRunning = 0;
}

// Clears the mark on all disks or on none: spares are shared between the arrays, so a single array
// with a start, a lock request or a held lock keeps every mark in place.
void RaidCfgMgr::refreshSpareFlags() {
    for (const CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        if (array->rebuildsStarted != 0 || array->rebuildsLockRequested != 0 || array->rebuildsLockHeld != 0) {
            return;
        }
    }
    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        if (c->disk != nullptr && (c->disk->flags & kDiskSpareWanted) != 0) {
            c->clearDiskFlags(kDiskSpareWanted);
        }
    }
}

// Looks first for the smallest fitting spare, then, if allowed, for a disk at the failed member's
// address. It reserves nothing: the caller must set taken before the disk is used. Null comes back
// when the member has no array, when no volume uses it, or when no disk fits.
CfgDisk* RaidCfgMgr::findSpareFor(CfgDisk* failed, bool allowHotInsert) {
    if (failed == nullptr || failed->disk == nullptr || failed->array == nullptr) {
        return nullptr;
    }
    CfgArray* array = failed->array;
    Disk* failedDisk = failed->disk;
    const ULONG64 needed = usedEnd(array);

    // The first usable member stands for the whole array in the device-kind test. With none,
    // healthyKind is 0 and only spares with none of the masked bits set pass.
    const Disk* healthy = nullptr;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = array->members[i];
        if (member != nullptr && usableNotFailed(member->disk)) {
            healthy = member->disk;
            break;
        }
    }
    const UCHAR kindMask = recoveryMirrorArray(array) ? static_cast<UCHAR>(kDeviceKindBits & ~kDeviceKindBitA)
                                                      : kDeviceKindBits;
    const UCHAR healthyKind = healthy != nullptr ? static_cast<UCHAR>(healthy->deviceFlags & kindMask) : 0;

    // The volume that lost the disk, and what its members have in common.
    RaidDev* volume = nullptr;
    // The first volume that uses the disk decides which media kind and capability words are asked
    // for; the size, in contrast, has to cover the whole array.
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs && volume == nullptr; ++i) {
        if (usesDisk(array->raidDevs[i], failedDisk)) {
            volume = array->raidDevs[i]->raidDev;
        }
    }
    const RaidMap* map = volume != nullptr && volume->volume != nullptr ? volume->volume->lowMap : nullptr;
    if (map == nullptr) {
        return nullptr;
    }
    const ULONG securityA = map->getCommonMemberAttrA();
    const ULONG securityB = map->getCommonMemberAttrB();
    const ULONG mediaKind = volumeMediaKind(map);
    const RaidDev* cacheDevice = engine->findNvCacheVolume();
    const bool cachedVolume = volume == engine->findNvCachedRaidDev();
    // When the array's volume is the one being cached, an SSD is turned down in both passes, even
    // if everything else about it fits.
    auto cacheRefuses = [&](const Disk* disk) { return cachedVolume && diskMediaKind(disk) == kSsdMediaKind; };

    CfgDisk* best = nullptr;
    ULONG64 bestLimit = 0;
    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        const Disk* disk = c->disk;
        // The three state bits are compared at once: the disk must be a usable spare that has not
        // failed. A disk already promised to another rebuild (taken) or with an action running is
        // passed over.
        if (disk == nullptr || c->taken != 0 || c->runningAction != 0 ||
            (disk->flags & (DiskFlag::Spare | DiskFlag::Failed | DiskFlag::Usable)) !=
                (DiskFlag::Spare | DiskFlag::Usable)) {
            continue;
        }
        const ULONG64 limit = capacityLimit(c);
        if (limit < needed || static_cast<UCHAR>(disk->deviceFlags & kindMask) != healthyKind ||
            diskMediaKind(disk) != mediaKind || disk->capabilityWordA() != securityA ||
            disk->capabilityWordB() != securityB || cacheRefuses(disk)) {
            continue;
        }
        // A disk that belongs to the array holding the cache volume is never lent out, even if it
        // is marked as a spare.
        if (cacheDevice != nullptr && cacheDevice->array != nullptr && cacheDevice->array->hasMember(c)) {
            continue;
        }
        // The tightest fit wins, which keeps larger spares for larger arrays. With 800 needed and
        // limits of 1000, 900 and 900, the first 900 is chosen, since an equal limit does not
        // replace it.
        if (best == nullptr || limit < bestLimit) {
            best = c;
            bestLimit = limit;
        }
    }
    if (best != nullptr) {
        return best;
    }

    // A disk put in where the failed member was. Only a disk that carries
    // nothing of value is taken, or one of this very array: never a disk
    // holding a partition table, never a member of another array.
    if (!allowHotInsert || engine->initParms.rebuildOnHotInsert == 0 || healthy == nullptr ||
        (healthy->flags & DiskFlag::New) != 0) {
        // While the healthy member still has New set, no hot-inserted disk is taken.
        // checkForRebuild clears that mark on the members at its end, so a later check can get
        // past this point.
        return nullptr;
    }
    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        Disk* disk = c->disk;
        // The address key must equal that of the failed member, which ties the choice to the same
        // place. Both the configuration record and the disk object are compared, so that the
        // failed disk cannot be offered as its own replacement.
        if (c == failed || disk == nullptr || disk == failedDisk || c->addressKey != failed->addressKey ||
            c->taken != 0 || c->runningAction != 0 ||
            (disk->flags & (DiskFlag::Spare | DiskFlag::Failed | DiskFlag::SmartEventTriggered)) != 0 ||
            (disk->flags & DiskFlag::Detected) == 0 || capacityLimit(c) < needed || cacheRefuses(disk)) {
            continue;
        }
        // A pass-through disk the drive's identity does not let us claim
        // would be handed over again and again.
        if ((disk->flags & DiskFlag::Passthru) != 0 && disk->identityByte == 0) {
            continue;
        }
        const bool ours = c->array == array;
        const bool otherArray = c->array != nullptr && !ours;
        // The order matters: blankDisk may read the partition table, and the short circuit limits
        // this to disks that belong to no array. A disk of this array is accepted without the
        // blank test.
        if (otherArray || (!ours && !blankDisk(disk))) {
            host::logPrint(4, "RaidCfgMgr::findSpareFor: disk=%s at the failed member's place is not blank\n",
                           c->serial);
            continue;
        }
        return c;
    }
    return nullptr;
}

// ---------------------------------------------------------------- one array

void CfgArray::checkForRebuildCallback(void* array, ULONG_PTR) { static_cast<CfgArray*>(array)->checkForRebuild(); }

// Goes through the degraded volumes in order and stops at the first lost member that is usable
// again. If there is none, an unusable candidate is returned, for which a spare is then needed.
// Level 0 is skipped, as it has no redundancy to rebuild from.
Disk* CfgArray::findFailedMember() {
    Disk* candidate = nullptr;
    bool usable = false;
    for (ULONG i = 0; i < raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        const CfgRaidDev* volume = raidDevs[i];
        RaidDev* device = volume != nullptr ? engine->findRaidDev(volume->name) : nullptr;
        RaidMap* map = device != nullptr && device->volume != nullptr ? device->volume->lowMap : nullptr;
        if (map == nullptr || map->level == 0 || map->state != kRaidMapDegraded) {
            continue;
        }
        if (map->level < 10) {
            scanMembers(map, &candidate, &usable);
        } else {
            // From level 10 on, the lost disk sits inside a span, so only spans that are
            // themselves degraded are scanned. The loop ends as soon as one of them yields a
            // usable disk.
            for (ULONG s = 0; s < boundedMembers(map->memberCount) && !usable; ++s) {
                RaidVol* span = map->members[s].volume;
                RaidMap* spanMap = span != nullptr ? span->lowMap : nullptr;
                if (spanMap != nullptr && spanMap->state == kRaidMapDegraded) {
                    scanMembers(spanMap, &candidate, &usable);
                }
            }
        }
        if (usable) {
            return candidate;
        }
    }
    return candidate;
}

// Usually runs twice for one rebuild. The first run finds work and asks for the Rebuilds lock;
// gotRebuildArrayLock calls it again with the lock held, and the disks are chosen afresh, because
// they may have changed while it waited.
void CfgArray::checkForRebuild() {
    RaidCfgMgr* manager = engine->raidCfgMgr;
    if (computeArrayAction() == ArrayAction::None) {
        failedDisk = findFailedMember();
        if (firstVolumeRefusesRebuilds(this)) {
            return;
        }
        replacementDisk = nullptr;
        CfgDisk* failed = failedDisk != nullptr ? manager->findCfgDisk(failedDisk) : nullptr;
        // The disk object in the runtime map may not be the one the configuration record points
        // to, so the serial number is tried second.
        if (failed == nullptr && failedDisk != nullptr) {
            failed = manager->findCfgDiskBySerial(failedDisk->serial);
        }
        // A recovery mirror rebuilds only when its own rules allow it (a
        // sleeping partner stays asleep; a woken one is updated).
        bool go = failed != nullptr && (!recoveryMirrorArray(this) || checkVyxDiskChange(failedDisk));
        if (go && usableNotFailed(failedDisk)) {
            // The member came back.
            if (failed->array != nullptr) {
                const CfgDisk* other = nullptr;
                for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers && other == nullptr; ++i) {
                    if (members[i] != nullptr && members[i]->disk != nullptr && members[i]->disk != failedDisk) {
                        other = members[i];
                    }
                }
                // Needs another member to compare with, and both must agree in bit 0x40: flags
                // 0x48 and 0x08 differ there and stop the rebuild. A pair refused since the last
                // full check is not tried again either.
                go = other != nullptr && ((other->disk->deviceFlags ^ failedDisk->deviceFlags) & kDeviceKindBitA) == 0 &&
                     !(refusedFailed == failedDisk && refusedReplacement == failedDisk);
                if (go) {
                    replacementDisk = failedDisk;
                }
            }
        } else if (go) {
            // Only asks whether a replacement exists, so that the lock is not requested for
            // nothing. The disk itself is chosen further down, once the lock is held.
            go = manager->findSpareFor(failed, true) != nullptr;
        }
        if (go && canStartMigration()) {
            if (replacementDisk != nullptr) {
                doRebuilds();
            } else if (CfgDisk* candidate = manager->findSpareFor(failed, true); candidate != nullptr) {
                // The order of the tests sets what happens to the candidate. A spare is used at
                // once, as is a disk with none of the marks; a pass-through disk, one with
                // metadata and one that is configured must first be released and are used at a
                // later check.
                const ULONG flags = candidate->diskFlags();
                if ((flags & DiskFlag::Spare) != 0) {
                    candidate->taken = 1;
                    replacementDisk = candidate->disk;
                    doRebuilds();
                } else if ((flags & DiskFlag::Passthru) != 0) {
                    // The host's target of the disk goes first; the disk
                    // comes back through makeAutoSpareDisk. Taken meanwhile,
                    // so that no other check hands it over again.
                    host::logPrint(4, "CfgArray::checkForRebuild: pass-through disk=%s handed over for a rebuild\n",
                                   candidate->serial);
                    candidate->taken = 1;
                    candidate->actionEvent =
                        QobEvent{&RaidQob::makeAutoSpareDisk, engine, reinterpret_cast<ULONG_PTR>(candidate)};
                    host::logicalDeviceRemoved(1, candidate->disk->device, engine->host(), &candidate->actionEvent);
                } else if ((flags & (DiskFlag::ReadConfigNeeded | DiskFlag::ConfigIsUprev)) != 0) {
                    queueDiskAction(manager, candidate, kDiskActionDropMetadataRole);
                } else if ((flags & DiskFlag::Configured) != 0) {
                    queueDiskAction(manager, candidate, kDiskActionLeaveArray);
                } else if ((flags & DiskFlag::SmartEventTriggered) == 0) {
                    candidate->taken = 1;
                    replacementDisk = candidate->disk;
                    doRebuilds();
                }
            }
        }
    }
    // Done whatever the array's current action is and whether or not a rebuild was started. Only
    // the early return for a first volume that refuses rebuilds leaves the marks as they are.
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers; ++i) {
        if (members[i] != nullptr && members[i]->disk != nullptr) {
            members[i]->disk->flags &= ~DiskFlag::New;
        }
    }
}

// True only while the lock is held. Otherwise it asks for the lock, unless a request is already
// out, and returns false; the caller must then stop, since gotRebuildArrayLock goes through the
// same checks again.
bool CfgArray::canStartMigration() {
    if (rebuildsLockHeld != 0) {
        return true;
    }
    if (rebuildsLockRequested != 0 || rebuildsReq.initialised != 0) {
        return false;
    }
    // The word 1 in the event arrives in gotRebuildArrayLock as its held argument, which is how
    // the callback knows that the lock was granted.
    if (!rebuildsReq.init(QobEvent{&CfgArray::gotRebuildArrayLock, this, 1}, QobEvent{}, kArraySemExclusive) ||
        !semaphore.lock(&rebuildsReq)) {
        host::logPrint(2, "CfgArray::canStartMigration: Rebuilds lock of array %s refused\n",
                       semaphore.arrayName != nullptr ? semaphore.arrayName : "");
        return false;
    }
    rebuildsLockRequested = 1;
    return false;
}

// Under the lock the work is tried in order of urgency: rebuild, then parity, then replacement.
// Each step runs only if the one before started nothing, so one grant of the lock serves one kind
// of work.
void CfgArray::gotRebuildArrayLock(void* argument, ULONG_PTR held) {
    auto* self = static_cast<CfgArray*>(argument);
    self->rebuildsLockRequested = 0;
    self->rebuildsStarted = 0;
    self->rebuildsLockHeld = held != 0 ? 1 : 0;
    if (held != 0 && self->computeArrayAction() == ArrayAction::None) {
        self->checkForRebuild();
        if (self->rebuildsStarted == 0) {
            self->initiateParityRebuilds();
        }
        if (self->rebuildsStarted == 0) {
            self->initiateDiskReplace();
        }
    }
    // With nothing started, no rebuildStarted call will follow to give the lock back, so it is
    // released here.
    if (self->rebuildsStarted == 0) {
        self->unlockRebuildsArraySemaphore();
        return;
    }
    host::logPrint(4, "Array %s started %d rebuilds/replaces\n",
                   self->semaphore.arrayName != nullptr ? self->semaphore.arrayName : "",
                   static_cast<int>(self->rebuildsStarted));
}

// The lock covers the starting of operations, not their whole run. With three volumes started, the
// count goes 3, 2, 1, 0 and the third report releases the lock, while the rebuilds themselves may
// go on for long.
void CfgArray::rebuildStarted(void* argument, ULONG_PTR raidDev) {
    auto* self = static_cast<CfgArray*>(argument);
    const auto* device = reinterpret_cast<const RaidDev*>(raidDev);
    host::logPrint(4, "vol=%s rebuild/parityRebuild/replace started\n", device != nullptr ? device->name : "");
    if (self->rebuildsStarted > 0) {
        --self->rebuildsStarted;
    }
    if (self->rebuildsStarted == 0) {
        self->unlockRebuildsArraySemaphore();
    }
}

void CfgArray::unlockRebuildsArraySemaphore() {
    if (rebuildsLockHeld != 0) {
        // Cleared before refreshSpareFlags runs below, which would otherwise count this array as
        // busy and leave the spare marks set.
        rebuildsLockHeld = 0;
        semaphore.unlock(&rebuildsReq);
    }
    engine->raidCfgMgr->refreshSpareFlags();
}

// Expects failedDisk and replacementDisk to be chosen and the Rebuilds lock to be held. One pass
// starts every volume of the array that needs the disk, each with its own count.
void CfgArray::doRebuilds() {
    if (failedDisk == nullptr || replacementDisk == nullptr) {
        return;
    }
    for (ULONG i = 0; i < raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        CfgRaidDev* volume = raidDevs[i];
        RaidDev* device = volume != nullptr ? volume->raidDev : nullptr;
        if (device == nullptr) {
            continue;
        }
        const bool mapNormal = volume->volume.maps[0].state == CfgMapState::Normal;
        // Skipped only when the runtime map and the configuration agree that nothing is missing;
        // if either one says otherwise, the volume is looked at further.
        if (!runtimeDegraded(volume) && mapNormal) {
            continue;
        }
        if (failedDisk != replacementDisk && failedDisk->placeholderMatches(replacementDisk, false)) {
            // The drive the placeholder stood for is back under its own name:
            // it takes the member's place, and the object the maps know
            // holds it from now on.
            failedDisk->replacePlaceholderWith(replacementDisk);
            // From here on both fields name the same object, so the later volumes in this loop
            // skip the swap and are rebuilt in place on the returned drive.
            replacementDisk = failedDisk;
            failedDisk->flags &= ~DiskFlag::Failed;
            failedDisk->updateUsable();
        }
        // Rebuilding a member onto itself goes ahead only if the configuration also records the
        // volume as not normal; a degraded runtime map alone is not enough.
        if (failedDisk == replacementDisk && mapNormal) {
            continue;
        }
        host::logPrint(4, "Rebuilding %s, replacing %s with %s\n", volume->name, failedDisk->serial,
                       replacementDisk->serial);
        Disk* failed = failedDisk;
        Disk* replacement = replacementDisk;
        if (startCounted(this, device, [&] { return engine->rebuild(volume->name, failed, replacement, 0); }) ==
            StartOutcome::Refused) {
            refusedFailed = failed;
            refusedReplacement = replacement;
        }
    }
}

// Looks for volumes with redundancy whose parity is not yet built or was left dirty. Without the
// lock it only gets as far as asking for it and is run again from gotRebuildArrayLock.
void CfgArray::initiateParityRebuilds() {
    if (computeArrayAction() != ArrayAction::None) {
        return;
    }
    for (ULONG i = 0; i < raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        CfgRaidDev* volume = raidDevs[i];
        if (volume == nullptr) {
            continue;
        }
        // Ends the pass for the whole array, not just for this volume: volumes after the one that
        // carries the flag are not looked at.
        if ((volume->flags & CfgRaidDevFlag::NoRebuilds) != 0) {
            return;
        }
        RaidDev* device = volume->raidDev;
        if (device == nullptr) {
            host::logPrint(2, "CfgArray::initiateParityRebuilds: raidDev is NULL\n");
            qobAbort(kQobAbortEngineCheck);
            return;
        }
        const RaidMap* map = runtimeMap(volume);
        if (map == nullptr || map->level == 0) {
            continue;
        }
        const LONG state = map->state;
        // An uninitialised volume with more than four members is started even without the
        // RebuildParity mark. Five members qualify on their own; with four the mark is needed, and
        // the engine must not be the crash dump instance.
        const bool wide = state == kRaidMapUninitialised && map->memberCount > 4;
        const bool dirty = state < kRaidMapDegraded && (volume->flags & CfgRaidDevFlag::RebuildParity) != 0 &&
                           !engine->crashdumpInstance();
        if (!wide && !dirty) {
            continue;
        }
        if (!canStartMigration()) {
            return;
        }
        const StartOutcome outcome = startCounted(this, device, [&] {
            // An uninitialised volume is initialised first; if the engine does not accept that,
            // parity verification is tried instead. The start counts as refused only when
            // verification is turned down as well.
            if (state == kRaidMapUninitialised && engine->initParity(volume->name, 0) == 0) {
                return 0;
            }
            return engine->verifyParity(volume->name, true, 0) == 0 ? 0 : -1;
        });
        if (outcome == StartOutcome::Refused) {
            // Not tried again at every check.
            volume->clearFlags(CfgRaidDevFlag::RebuildParity);
        }
        if (outcome != StartOutcome::Started) {
            continue;
        }
        host::logPrint(4, "Reconstructing parity on %s due to dirty shutdown\n", volume->name);
    }
}

// Deals with members that still work but have reported a SMART event. Their data is copied while
// the disk can still be read, so only volumes that are not degraded qualify; degraded ones are
// left to the rebuild path.
void CfgArray::initiateDiskReplace() {
    if (raidDevCount == 0 || computeArrayAction() != ArrayAction::None || firstVolumeRefusesRebuilds(this)) {
        return;
    }
    RaidCfgMgr* manager = engine->raidCfgMgr;
    // A recovery mirror may only use a marked spare here; the search by the failed member's
    // address is switched off for it.
    const bool allow = !recoveryMirrorArray(this);
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers; ++i) {
        CfgDisk* member = members[i];
        Disk* memberDisk = member != nullptr ? member->disk : nullptr;
        if (memberDisk == nullptr) {
            continue;
        }
        // One locked member stops the search for the whole array, including the members after it.
        if ((memberDisk->flags & DiskFlag::Locked) != 0) {
            return;
        }
        if ((memberDisk->flags & DiskFlag::SmartEventTriggered) == 0) {
            continue;
        }
        Disk* retiring = engine->diskTable.findDisk(member->serial);
        if (retiring == nullptr) {
            continue;
        }
        bool inHealthyVolume = false;
        for (ULONG v = 0; v < raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
            if (!runtimeDegraded(raidDevs[v]) && usesDisk(raidDevs[v], retiring)) {
                inHealthyVolume = true;
            }
        }
        if (!inHealthyVolume) {
            continue;
        }
        // The field now names a member that still works; it stands for the disk to be retired, not
        // for one that has dropped out.
        failedDisk = retiring;
        CfgDisk* spare = manager->findSpareFor(member, allow);
        if (spare == nullptr || !canStartMigration()) {
            continue;
        }
        if ((spare->diskFlags() & DiskFlag::Spare) == 0) {
            // Only a spare may take a healthy member's place; a disk found
            // where the member sits is no candidate here.
            if (engineGlobals().conditionalChecksForRelease != 0) {
                host::logPrint(2, "CfgArray::initiateDiskReplace: found invalid spare disk\n");
                qobAbort(kQobAbortEngineCheck);
            }
            continue;
        }
        // Reserved before the first start, so that a search for another member or another array
        // does not pick the same spare.
        spare->taken = 1;
        replacementDisk = spare->disk;
        // One spare takes over the member's share in every healthy volume that uses it. Each
        // volume is started and counted separately, so the lock is kept until all of those starts
        // have reported.
        for (ULONG v = 0; v < raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
            CfgRaidDev* volume = raidDevs[v];
            if (volume == nullptr || volume->raidDev == nullptr || runtimeDegraded(volume) ||
                !usesDisk(volume, retiring)) {
                continue;
            }
            host::logPrint(4, "Volume %s disk replace, replacing %s with %s\n", volume->name, retiring->serial,
                           replacementDisk->serial);
            Disk* spareDisk = replacementDisk;
            startCounted(this, volume->raidDev,
                         [&] { return engine->replace(volume->name, retiring, spareDisk, 0); });
        }
    }
}

// Returns the name of the volume after the given one in array order, or null for the last one or
// one that is not found. The bound is written as i + 1 because raidDevCount - 1 would wrap for an
// empty array.
const char* CfgArray::nextRaidDevName(const CfgRaidDev* volume) const {
    for (ULONG i = 0; i + 1 < raidDevCount && i + 1 < kCfgArrayMaxRaidDevs; ++i) {
        if (raidDevs[i] == volume) {
            return raidDevs[i + 1] != nullptr ? raidDevs[i + 1]->name : nullptr;
        }
    }
    return nullptr;
}

void CfgArray::migrateNextVolume() {
    const ArrayAction current = computeArrayAction();
    CfgRaidDev* finished = actionRaidDev;
    // The next volume may start only once the finished one has really stopped migrating; until
    // then the call does nothing.
    if (finished == nullptr || finished->raidDev == nullptr || finished->raidDev->isMigrating()) {
        return;
    }
    const char* next = nextRaidDevName(finished);
    RaidCfgMgr* manager = engine->raidCfgMgr;
    Disk* oldDisk = oldMember != nullptr ? oldMember->disk : nullptr;
    Disk* newDisk = newMember != nullptr ? newMember->disk : nullptr;
    // Looked up by a copy of the name: the lookup passes over the record
    // whose own name buffer it is given (the request's scratch record).
    char nextName[kCfgNameChars + 1] = {};
    if (next != nullptr) {
        // The buffer is one character longer than the copy and starts out zeroed, so the name is
        // terminated even if it fills all kCfgNameChars characters.
        memcpy(nextName, next, kCfgNameChars);
    }
    CfgRaidDev* nextVolume = next != nullptr ? manager->findConfiguredRaidDev(nextName) : nullptr;
    switch (current) {
    case ArrayAction::None:
        // With no action left on the array, there is no next volume to start, and the queue depth
        // of the volumes is put back.
        restoreRaidDevQueueDepth();
        return;
    // Carries the same disk pair on to the next volume. The engine is called directly here, so
    // this start does not change rebuildsStarted.
    case ArrayAction::Rebuild:
        if (nextVolume == nullptr || nextVolume->raidDev == nullptr || oldDisk == nullptr || newDisk == nullptr) {
            return;
        }
        host::logPrint(4, "Rebuilding %s, replacing %s with %s\n", next, oldDisk->serial, newDisk->serial);
        engine->rebuild(next, oldDisk, newDisk, 0);
        return;
    case ArrayAction::Expand: {
        restoreRaidDevQueueDepth();
        if (nextVolume == nullptr) {
            return;
        }
        const CfgRaidMap& done = finished->volume.maps[0];
        // The second argument is the first sector after the finished volume on each member: a
        // start of 2048 with 100000 blocks per member gives 102048.
        manager->expandVolume(nextVolume, done.startLba + done.blocksPerMember);
        return;
    }
    case ArrayAction::DeletingDisks:
        host::logPrint(2, "CfgArray::migrateNextVolume: Array cannot be DeletingDisks!\n");
        qobAbort(kQobAbortEngineCheck);
        return;
    case ArrayAction::Replace:
        if (nextVolume == nullptr || nextVolume->raidDev == nullptr || oldDisk == nullptr || newDisk == nullptr) {
            return;
        }
        host::logPrint(4, "Volume %s, replacing %s with %s\n", next, oldDisk->serial, newDisk->serial);
        engine->replace(next, oldDisk, newDisk, 0);
        return;
    // These actions are not passed from volume to volume here, so there is nothing to go on with.
    case ArrayAction::SizeLevelMigration:
    case ArrayAction::OtherMigration:
        return;
    }
}

// ---------------------------------------------------------------- the hand-over

void RaidQob::makeAutoSpareDisk(void* engine, ULONG_PTR cfgDiskWord) {
    auto* self = static_cast<RaidQob*>(engine);
    auto* cfgDisk = reinterpret_cast<CfgDisk*>(cfgDiskWord);
    RaidCfgMgr* manager = self->raidCfgMgr;
    if (manager == nullptr || cfgDisk == nullptr) {
        host::logPrint(2, "RaidQob::makeAutoSpareDisk: no configuration disk\n");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    // The event has been delivered and is emptied. taken must be cleared before the check below,
    // because findSpareFor passes over taken disks and would not find this one again.
    cfgDisk->actionEvent = QobEvent{};
    cfgDisk->taken = 0;
    // Matches the filter in findSpareFor: a disk with an identityByte of 0 keeps Passthru and is
    // passed over there, while any other loses the mark and can move on to the next step at the
    // coming check.
    if (cfgDisk->disk != nullptr && cfgDisk->disk->identityByte != 0) {
        cfgDisk->clearDiskFlags(DiskFlag::Passthru);
    }
    // Starts a full check instead of a direct rebuild, so the choice is made again from the
    // present state; the disk may still need a disk action before it can be used.
    manager->checkArraysForRebuild();
}
