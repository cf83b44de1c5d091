/*
 * Presents a runtime volume to the engine as a disk: an identity record is filled from the
 * volume's I/O path, capacity and address, given a fixed serial and text, and handed to
 * engineDiskArrived. A volume without an I/O path or with zero capacity is turned away before the
 * engine is called.
 */
#include "raid/config/CfgNvCacheDisk.h"

#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/EngineStart.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace {

constexpr ULONG kNvCacheDiskMaxTransfer = 0x200000;
constexpr char kNvCacheDiskSerial[] = "NVC-VOLUME";
constexpr char kNvCacheDiskTexts[] = "TavixNvm NV CACHE VOLUME";

}  // namespace

Disk* cfgAddNvCacheDisk(RaidQob* engine, RaidDev* volume) {
    if (engine == nullptr || volume == nullptr || volume->ioPath == nullptr || volume->capacity == 0) {
        return nullptr;
    }
    DeviceIdentity identity;
    memset(&identity, 0, sizeof(identity));
    identity.device = volume->ioPath;
    identity.capacity = volume->capacity;
    identity.maxTransfer = kNvCacheDiskMaxTransfer;
    // The terminating null is not copied; the memset above already left zeros behind the text.
    memcpy(identity.serial, kNvCacheDiskSerial, sizeof(kNvCacheDiskSerial) - 1);
    memcpy(identity.texts, kNvCacheDiskTexts, sizeof(kNvCacheDiskTexts) - 1);
    identity.path = volume->path;
    identity.target = volume->target;
    identity.lun = volume->lun;
    identity.logicalBlockSize = 512;
    Disk* disk = engineDiskArrived(engine, identity);
    if (disk == nullptr) {
        host::logPrint(2, "RaidCfgMgr::addNvCacheDisk: no disk for cache device volume %s", volume->name);
    }
    return disk;
}
