/*
 * Takes a snapshot of a running volume into its configuration record, or empties the record for a
 * new owner. The two maps do their own copying and clearing.
 */
#include "raid/config/CfgRaidVol.h"

#include <string.h>

#include "raid/volume/RaidVol.h"

void CfgRaidVol::clear(CfgRaidDev* ownerValue) {
    // Wipes the owner too, so the owner is set and the maps cleared after it.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    owner = ownerValue;
    maps[0].clear();
    maps[1].clear();
}

void CfgRaidVol::copy(const RaidVol* volume) {
    if (volume == nullptr) {
        return;
    }
    migrationState = volume->migrating != 0 ? 1 : 0;
    migrationType = static_cast<UCHAR>(volume->migrType);
    dirty = volume->dirtyStatus;
    migrationUnit = volume->currentUnit;
    checkpointSlot = volume->checkpointSlot;
    // Saturates, since a bare cast would wrap: 0x10000 errors would be recorded as 0.
    verifyErrors = static_cast<USHORT>(volume->verifyErrorCount > 0xFFFF ? 0xFFFF : volume->verifyErrorCount);
    badBlocks = static_cast<USHORT>(volume->badBlockCount > 0xFFFF ? 0xFFFF : volume->badBlockCount);
    recoveryMirrorSet = volume->mirrorStatePresent;
    recoveryMirror = volume->mirrorStatePresent != 0 ? static_cast<ULONG>(volume->mirrorState) : 0;
    maps[0].copy(volume->lowMap);
    if (migrationState != 0) {
        maps[1].copy(volume->highMap);
    }
}
