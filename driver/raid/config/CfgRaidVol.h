// The configuration's record of a volume's maps and migration: map 0 is the
// volume's map, map 1 the second map while the volume migrates.
#pragma once

#include "nt/types.h"
#include "raid/config/CfgRaidMap.h"

class CfgRaidDev;
class RaidVol;

class CfgRaidVol {
public:
    // Takes the runtime volume's migration fields and map 0, and map 1 while
    // it migrates.
    void copy(const RaidVol* volume);
    void clear(CfgRaidDev* owner);
    bool migrating() const { return migrationState != 0; }

    CfgRaidDev* owner;
    UCHAR migrationState;  // non-zero while migrating
    UCHAR migrationType;
    UCHAR dirty;
    ULONG64 migrationUnit;
    ULONG checkpointSlot;
    USHORT verifyErrors;
    USHORT badBlocks;
    UCHAR recoveryMirrorSet;     // recoveryMirror holds a value
    ULONG recoveryMirror;
    CfgRaidMap maps[2];
};
