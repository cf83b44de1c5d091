// The level-map slot table: which map class serves each RAID level, with the
// per-level settings the factory applies after the base constructor.
#pragma once

#include "nt/types.h"

class RaidMap;
class RaidQob;
class RaidVol;
class RaidDev;
struct RaidMapRecord;

// The classes of the level maps, as the factory chooses them.
enum class LevelMapClass : ULONG {
    None,
    Raid0,
    Raid1,
    Raid3,
    Raid5,
    Raid50,
};

struct LevelMapEntry {
    LONG level;
    LevelMapClass mapClass;
    LONG reqPoolType;
    ULONG migrationUnitBytes;  // 0: the map's strip bytes
};

class LevelMaps {
public:
    // The table entry of a level; null for a level no map serves.
    static const LevelMapEntry* entry(LONG level);
    // A class of this build serves the level.
    static bool hasClass(LONG level);
    // Builds the level's map in storage and applies the level's settings;
    // null when no class of this build serves the level.
    static RaidMap* construct(void* storage, RaidQob* engine, RaidVol* owner, RaidDev* raidDev,
                              const RaidMapRecord& record);
    // Builds in `target` a copy of `source` with the class of its level.
    static RaidMap* copyConstruct(void* target, const RaidMap& source);
};
