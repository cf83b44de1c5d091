/*
 * Fills a configuration map from a runtime volume's map and ties the disks it names to their
 * array. copy() takes over the geometry and looks up the configured record of each member by
 * serial number, but leaves the spans of a nested map to the volume. updateConfig() registers the
 * map's extent with the array and joins the disks, so the member pointers must be in place before
 * it runs.
 */
#include "raid/metadata/CfgRaidMap.h"

#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidDev.h"
#include "raid/engine/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/CfgArray.h"
#include "raid/metadata/CfgDisk.h"
#include "raid/metadata/CfgRaidDev.h"
#include "raid/metadata/RaidCfgMgr.h"

void CfgRaidMap::clear() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    // Zero is a valid slot, so "no failed member" needs a value of its own.
    failedSlot = -1;
}

ULONG CfgRaidMap::getMemberCount() const {
    const ULONG count = memberCount < kCfgMapMaxMembers ? memberCount : kCfgMapMaxMembers;
    if (!nested()) {
        return memberCount;
    }
    // A nested map lists spans, not disks: two spans of three disks return 6 although memberCount
    // is 2. Empty span slots add nothing.
    ULONG total = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (members[i].span != nullptr) {
            total += members[i].span->memberCount;
        }
    }
    return total;
}

void CfgRaidMap::copy(const RaidMap* map) {
    if (map == nullptr) {
        return;
    }
    state = static_cast<UCHAR>(map->state);
    level = static_cast<UCHAR>(map->level);
    // The runtime count is signed and is brought into range before it is narrowed to a byte and
    // used as the loop bound below.
    const LONG count = map->memberCount < 0                   ? 0
                       : map->memberCount > kRaidMapMaxMembers ? kRaidMapMaxMembers
                                                               : map->memberCount;
    memberCount = static_cast<UCHAR>(count);
    startLba = map->startLba;
    stripSectors = static_cast<ULONG>(map->stripBlocks);
    blocksPerMember = map->blocksPerMember;
    stripeCount = map->stripeCount;
    failedSlot = map->failedMember;
    // setGeometry() divides the disks by this number: the copies of a mirror, one for other plain
    // levels, the number of spans for a nested one.
    if (level == 1) {
        domains = static_cast<UCHAR>(map->copies);
    } else if (level < kCfgNestedLevelBase) {
        domains = 1;
    } else {
        domains = memberCount;
    }
    if (nested()) {
        // The spans' records are the volume's to fill (CfgRaidDev::copy).
        return;
    }
    RaidQob* engine = map->raidDev != nullptr ? map->raidDev->engine : nullptr;
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    for (LONG i = 0; i < count; ++i) {
        const Disk* disk = map->members[i].disk;
        // Emptied before the lookup, so a member that cannot be resolved does not keep an older
        // pointer.
        members[i].disk = nullptr;
        memberState[i] = map->members[i].failed;
        if (disk == nullptr) {
            host::logPrint(2, "CfgRaidMap::copy: %s has invalid member disk ptr!",
                           map->volumeName != nullptr ? map->volumeName : "");
            qobAbort(kQobAbortEngineCheck);
            continue;
        }
        // Without an engine or a manager no disk can be resolved, and each member takes the error
        // path below.
        CfgDisk* cfgDisk = manager != nullptr ? manager->findCfgDiskBySerial(disk->serial) : nullptr;
        if (cfgDisk == nullptr) {
            host::logPrint(2, "CfgRaidMap::copy: %s has inconsistent member disk ptr!",
                           map->volumeName != nullptr ? map->volumeName : "");
            qobAbort(kQobAbortEngineCheck);
            continue;
        }
        members[i].disk = cfgDisk;
    }
}

namespace {

// A disk joins the array unless it is a member already, or a configured
// member of another array (a disk belongs to one array at most).
void join(CfgDisk* disk, CfgArray* array) {
    if (disk == nullptr || array->hasMember(disk)) {
        return;
    }
    // The flag decides: a disk that points at another array but is not configured is taken over.
    if (disk->array != nullptr && disk->array != array && (disk->diskFlags() & DiskFlag::Configured) != 0) {
        return;
    }
    disk->setArray(array);
}

}  // namespace

void CfgRaidMap::updateConfig(CfgRaidDev* owner) {
    CfgArray* array = owner != nullptr ? owner->array : nullptr;
    // A volume without an array is left alone; it aborts only when the release checks are switched
    // on.
    if (array == nullptr) {
        if (engineGlobals().conditionalChecksForRelease != 0) {
            host::logPrint(2, "CfgRaidMap::updateConfig: FUNKY ARRAY PROBLEM!");
            qobAbort(kQobAbortEngineCheck);
        }
        return;
    }
    array->addUsed(owner->name, startLba, blocksPerMember, sourceData);
    const ULONG count = memberCount < kCfgMapMaxMembers ? memberCount : kCfgMapMaxMembers;
    for (ULONG i = 0; i < count; ++i) {
        if (nested()) {
            if (members[i].span != nullptr) {
                const CfgRaidMap* span = members[i].span;
                const ULONG spanCount = span->memberCount < kCfgMapMaxMembers ? span->memberCount : kCfgMapMaxMembers;
                for (ULONG j = 0; j < spanCount; ++j) {
                    join(span->members[j].disk, array);
                }
            }
            continue;
        }
        // join() passes over null, so slots that copy() could not resolve need no test here.
        join(members[i].disk, array);
    }
}
