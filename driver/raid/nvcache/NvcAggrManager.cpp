// The manager's side of bandwidth aggregation: at attach the pair of the
// cache device and the accelerated volume's first member is offered to the
// detector; a pair it takes gets the watch of the backing half's SLC
// buffer, which the manager's tick drives.
#include <new>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/VendorSpecificDriveHandler.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// The physical drive that carries a disk's I/O: a volume used as a disk
// counts its requests on its member.
Disk* physical(Disk* disk) { return disk != nullptr && disk->memberDisk != nullptr ? disk->memberDisk : disk; }

Disk* firstMember(RaidDev* volume) {
    const RaidMap* map = volume != nullptr && volume->volume != nullptr ? volume->volume->lowMap : nullptr;
    if (map == nullptr || map->memberCount < 1) return nullptr;
    return map->members[0].disk;
}

}  // namespace

void NvCacheManager::startAggregation(RaidDev* volume) {
    // Splitting a hit between two drives relies on partial writes of a frame.
    aggr_.disabled = params_.partialWrites == 0 ? 1 : 0;
    if (aggr_.disabled != 0) {
        host::logPrint(4, "NvCacheMgr::NvCacheMgr: Aggregation disabled due to incompatible features.");
        return;
    }
    Disk* backing = firstMember(volume);
    if (!aggr_.init(physical(cacheDisk_ != nullptr ? cacheDisk_ : md_.cacheDisk()), backing)) return;
    if (slc_ == nullptr) {
        void* place = engine_->memory.newCached(sizeof(VendorSpecificDriveHandler));
        if (place == nullptr) {
            host::logPrint(3, "VendorSpecificDriveHandler::issueIdentifyControllerRequest: Error: unable to send identify "
                              "controller request\n");
            return;
        }
        slc_ = new (place) VendorSpecificDriveHandler();
        slc_->allocResources(engine_);
    }
    slc_->bind(backing);
    slc_->issueIdentifyControllerRequest();
}
