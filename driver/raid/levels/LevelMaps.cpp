/*
 * Turns a RAID level number into a map object built in storage the caller supplies. One constant
 * table pairs each level with a map class and its settings, and both builders look the level up
 * there before switching on the class. Building from a record runs the class constructor first and
 * then writes the table's settings over the result. Copying relies on the class's copy constructor
 * alone. Neither builder allocates memory, and a null result means no map was built.
 */
#include "raid/levels/LevelMaps.h"

#include <new>

#include "raid/volume/RaidMap.h"
#include "raid/levels/Raid0Map.h"
#include "raid/levels/Raid3Map.h"
#include "raid/levels/Raid5Map.h"
#include "raid/levels/Raid1Map.h"
#include "raid/levels/Raid50Map.h"

namespace {

// Every level the engine knows. Levels whose map classes come with their own
// work are listed so that the factory refuses them by name rather than by
// accident; a volume of such a level is not built.
constexpr LevelMapEntry kLevelMaps[] = {
    {0, LevelMapClass::Raid0, kRaidReqPoolPlain, 0x20000},
    {1, LevelMapClass::Raid1, kRaidReqPoolPlain, 0},
    {3, LevelMapClass::Raid3, kRaidReqPoolParity, 0x20000},
    {5, LevelMapClass::Raid5, kRaidReqPoolParity, 0},
    {30, LevelMapClass::Raid50, kRaidReqPoolPlain, 0x20000},
    {50, LevelMapClass::Raid50, kRaidReqPoolPlain, 0x20000},
};

// Placement new does not check the size of its target, so a map class that outgrew the storage
// would overwrite whatever follows it.
static_assert(sizeof(Raid0Map) <= kRaidMapStorageBytes, "a map lives in its fixed storage");
static_assert(sizeof(Raid3Map) <= kRaidMapStorageBytes, "a map lives in its fixed storage");
static_assert(sizeof(Raid5Map) <= kRaidMapStorageBytes, "a map lives in its fixed storage");
static_assert(sizeof(Raid50Map) <= kRaidMapStorageBytes, "a map lives in its fixed storage");

// Shared by levels 3 and 5, which differ here only in the class built. The assignments must follow
// the constructor, since levelMemberCount is taken from the finished map's memberCount.
template <class Map>
RaidMap* constructParity(void* storage, RaidQob* engine, RaidVol* owner, RaidDev* raidDev,
                         const RaidMapRecord& record, const LevelMapEntry& e) {
    Map* map = new (storage) Map(engine, owner, raidDev, record);
    map->level = e.level;
    map->levelMemberCount = map->memberCount;
    map->reqPoolType = e.reqPoolType;
    return map;
}
static_assert(sizeof(Raid1Map) <= kRaidMapStorageBytes, "a map lives in its fixed storage");

}  // namespace

// Matches the exact number only: 50 finds its entry, while 10 is not listed and gives null.
const LevelMapEntry* LevelMaps::entry(LONG level) {
    for (const LevelMapEntry& e : kLevelMaps) {
        if (e.level == level) {
            return &e;
        }
    }
    return nullptr;
}

// True does not promise that construct succeeds: a level 1 record with an unusable copy count
// still yields null there.
bool LevelMaps::hasClass(LONG level) {
    const LevelMapEntry* e = entry(level);
    if (e == nullptr) {
        return false;
    }
    switch (e->mapClass) {
    case LevelMapClass::Raid0:
    case LevelMapClass::Raid1:
    case LevelMapClass::Raid3:
    case LevelMapClass::Raid5:
    case LevelMapClass::Raid50:
        return true;
    default:
        return false;
    }
}

// The storage must hold kRaidMapStorageBytes and be suitably aligned, because the map is built in
// place.
RaidMap* LevelMaps::construct(void* storage, RaidQob* engine, RaidVol* owner, RaidDev* raidDev,
                              const RaidMapRecord& record) {
    const LevelMapEntry* e = entry(record.level);
    if (e == nullptr) {
        return nullptr;
    }
    switch (e->mapClass) {
    case LevelMapClass::Raid0: {
        Raid0Map* map = new (storage) Raid0Map(engine, owner, raidDev, record);
        map->level = 0;
        map->levelMemberCount = map->memberCount;
        map->reqPoolType = e->reqPoolType;
        return map;
    }
    case LevelMapClass::Raid3:
        return constructParity<Raid3Map>(storage, engine, owner, raidDev, record, *e);
    case LevelMapClass::Raid5:
        return constructParity<Raid5Map>(storage, engine, owner, raidDev, record, *e);
    case LevelMapClass::Raid1: {
        // Copies come from the disk's metadata: a count the mapping cannot
        // serve leaves the volume without a map.
        if (!Raid1Map::copiesValid(record)) {
            // Returning before the placement new leaves the storage untouched.
            return nullptr;
        }
        Raid1Map* map = new (storage) Raid1Map(engine, owner, raidDev, record);
        map->levelMemberCount = map->memberCount;
        map->reqPoolType = e->reqPoolType;
        return map;
    }
    case LevelMapClass::Raid50: {
        Raid50Map* map = new (storage) Raid50Map(engine, owner, raidDev, record);
        map->level = e->level;
        map->levelMemberCount = map->memberCount;
        map->reqPoolType = e->reqPoolType;
        // Levels 30 and 50 share Raid50Map, so level 30 replaces the two row sizes once the
        // constructor has run. With strips of 128 blocks, memberRowBlocks becomes 128.
        if (e->level == 30) {
            // One row is the whole period.
            map->rowBlocks = static_cast<ULONG64>(map->rowDataBlocks);
            map->memberRowBlocks = static_cast<ULONG64>(map->stripBlocks);
        }
        return map;
    }
    default:
        return nullptr;
    }
}

// The source's level alone selects the class, and the casts below are unchecked. It must therefore
// still be the level the source was built for, or the copy would read it as the wrong type.
RaidMap* LevelMaps::copyConstruct(void* target, const RaidMap& source) {
    const LevelMapEntry* e = entry(source.level);
    if (e == nullptr) {
        return nullptr;
    }
    switch (e->mapClass) {
    case LevelMapClass::Raid0:
        return new (target) Raid0Map(static_cast<const Raid0Map&>(source));
    case LevelMapClass::Raid3:
        return new (target) Raid3Map(static_cast<const Raid3Map&>(source));
    case LevelMapClass::Raid5:
        return new (target) Raid5Map(static_cast<const Raid5Map&>(source));
    case LevelMapClass::Raid1:
        return new (target) Raid1Map(static_cast<const Raid1Map&>(source));
    case LevelMapClass::Raid50:
        return new (target) Raid50Map(static_cast<const Raid50Map&>(source));
    default:
        return nullptr;
    }
}
