// A volume's change of layout asked for by the configuration layer. What is
// built: a volume that keeps its level, members, start and strip and only
// grows into the free space behind it takes its new size without moving
// any data. The maps take the new rows first (the metadata is stored from
// them), and the volume takes the new size only once that store is done,
// so that no host write lands beyond the size the disks know. Changes that
// move data between two layouts (level, member count, strip) build the new
// layout and hand the volume to the chunk walk (RaidVolMigrWalk.cpp).
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/CfgRaidMap.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/ops/MigrWalk.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// The running map and the stored one are the same layout; the stored one
// may only hold more rows.
bool sameLayoutLarger(const RaidMap* running, const CfgRaidMap& stored) {
    if (running == nullptr || stored.nested() || running->level != static_cast<LONG>(stored.level) ||
        running->memberCount != static_cast<LONG>(stored.memberCount) || running->startLba != stored.startLba ||
        static_cast<ULONG>(running->stripBlocks) != stored.stripSectors ||
        stored.blocksPerMember < running->blocksPerMember || stored.stripeCount < running->stripeCount) {
        return false;
    }
    for (LONG i = 0; i < running->memberCount && i < kRaidMapMaxMembers; ++i) {
        const CfgDisk* disk = stored.members[i].disk;
        if (disk == nullptr || disk->disk != running->members[i].disk) {
            return false;
        }
    }
    return true;
}

void takeRows(RaidMap* map, const CfgRaidMap& stored) {
    if (map != nullptr) {
        map->blocksPerMember = stored.blocksPerMember;
        map->stripeCount = stored.stripeCount;
    }
}

}  // namespace

LONG RaidQob::migrate(RaidDev* raidDev) {
    if (raidDev == nullptr || raidDev->config == nullptr || raidDev->volume == nullptr) {
        return -1;
    }
    if (raidDev->isMigrating()) {
        host::logPrint(3, "RaidQob::migrate: Raid device is currently migrating - request ignored\n");
        return 0;
    }
    RaidVol* volume = raidDev->volume;
    CfgRaidDev* config = raidDev->config;
    const CfgRaidMap& stored = config->volume.maps[0];
    // Parity maps would need the parity of the new rows made first.
    const bool growth = !RaidVol::isParityLevel(volume->lowMap) && sameLayoutLarger(volume->lowMap, stored) &&
                        (volume->highMap == nullptr || volume->highMap == volume->lowMap ||
                         sameLayoutLarger(volume->highMap, stored));
    // A prepared map 1 is a new layout to move to; without one only the
    // rows of the current layout may have grown.
    if (config->volume.maps[1].memberCount != 0) {
        return startLayoutChange(raidDev);
    }
    if (!growth) {
        host::logPrint(3, "RaidQob::migrate: '%s' has no new layout to move to\n", raidDev->name);
        return -1;
    }
    const ULONG64 size = config->sizeSectors;
    const ULONG64 capacity = size > config->lbaOffset ? size - config->lbaOffset : 0;
    if (capacity < raidDev->capacity) {
        return -1;
    }
    // The maps hold the new rows from now on, so that the metadata stored
    // next records them; the volume takes the new capacity once that store
    // is done (migrationSizeStored).
    takeRows(volume->lowMap, stored);
    if (volume->highMap != volume->lowMap) {
        takeRows(volume->highMap, stored);
    }
    return 0;
}

// A change that moves the data: the new layout (map 1 of the record) is
// built into highMap and the walk is posted; 1 when it was, -1 when the
// layout cannot be built (nothing changed).
LONG RaidQob::startLayoutChange(RaidDev* raidDev) {
    RaidVol* volume = raidDev->volume;
    CfgRaidDev* config = raidDev->config;
    const CfgRaidMap& next = config->volume.maps[1];
    if (next.memberCount == 0 || volume->lowMap == nullptr ||
        volume->highMap == nullptr || volume->highMap == volume->lowMap || volume->migrWalk != nullptr) {
        host::logPrint(3, "RaidQob::migrate: '%s' cannot move to the new layout\n", raidDev->name);
        return -1;
    }
    // A nested layout: a span volume for every span, from the device's own
    // memory, each with its map (and journal) from the span's new record.
    volume->dropMigrSpans();
    if (next.nested()) {
        const ULONG spans = next.memberCount;
        if (spans > static_cast<ULONG>(RaidVol::kMigrSpanSlots) || spans > kCfgMaxSpans ||
            !raidDev->buildSpanVolumes(config->spans, spans, 1, volume->migrSpans)) {
            host::logPrint(3, "RaidQob::migrate: '%s' the spans of the new layout cannot be built\n", raidDev->name);
            return -1;
        }
        volume->migrSpanCount = static_cast<LONG>(spans);
    }
    if (!volume->migrWalkPossible(RaidVol::mapRecord(next, volume->lbaOffset))) {
        volume->dropMigrSpans();
        host::logPrint(3, "RaidQob::migrate: '%s' cannot be moved to the new layout in place\n", raidDev->name);
        return -1;
    }
    // The new layout is built in the walk's page (RaidVol::startWithPage);
    // the volume's second map object becomes the temporary-area map.
    volume->migrSpareMap = volume->highMap;
    eventQueue().post(&RaidVol::startMigration, volume, 0);
    return 1;
}

void RaidVol::dropMigrSpans() {
    for (LONG i = 0; i < migrSpanCount && i < kMigrSpanSlots; ++i) {
        if (migrSpans[i] != nullptr) {
            migrSpans[i]->releaseJournals();
        }
        migrSpans[i] = nullptr;
    }
    migrSpanCount = 0;
}

void RaidVol::leaveSpans() {
    const RaidMap* old = highMap;
    const RaidMap* now = lowMap != nullptr && lowMap->level >= 10 ? lowMap : nullptr;
    for (LONG i = 0; old != nullptr && old->level >= 10 && i < old->memberCount && i < kRaidMapMaxMembers; ++i) {
        RaidVol* span = old->members[i].volume;
        bool kept = false;
        for (LONG k = 0; now != nullptr && k < now->memberCount && k < kRaidMapMaxMembers; ++k) {
            kept = kept || now->members[k].volume == span;
        }
        if (span != nullptr && span != this && !kept) {
            span->releaseJournals();
        }
    }
}

void RaidQob::migrationSizeStored(RaidDev* raidDev) {
    const CfgRaidDev* config = raidDev != nullptr ? raidDev->config : nullptr;
    if (config == nullptr) {
        return;
    }
    const ULONG64 size = config->sizeSectors;
    const ULONG64 capacity = size > config->lbaOffset ? size - config->lbaOffset : 0;
    raidDev->size = size;
    if (capacity != raidDev->capacity) {
        raidDev->capacity = capacity;
        raidDev->capacityChanged = 1;
    }
    host::logPrint(4, "RaidQob::migrate: '%s' capacity now %llu sectors\n", raidDev->name,
                   static_cast<unsigned long long>(capacity));
}
