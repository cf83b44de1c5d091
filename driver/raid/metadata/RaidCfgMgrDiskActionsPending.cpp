// Disk actions are not carried out by this build yet: a request for them is
// answered as one the engine does not implement, and whoever waits for the
// configuration actions to end hears of it at once.
#include "raid/metadata/RaidCfgMgr.h"

#include "raid/metadata/CfgDisk.h"

ULONG RaidCfgMgr::triggerDiskActions(ULONG) {
    for (CfgDisk* disk = diskFirst; disk != nullptr; disk = disk->next) {
        disk->pendingAction = 0;
    }
    notifyCfgActionsDone();
    return static_cast<ULONG>(ConfigResult::NotImplemented);
}
