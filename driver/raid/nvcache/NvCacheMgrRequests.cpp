// What the configuration requests and the management attributes ask of the
// cache manager: its size against the tables it built, the header's record
// of the accelerated volume, a mode change handed to the mode manager, new
// metadata for a cache device just created, the reset of that metadata, and
// the figures management reports. Nothing here moves frames itself: a mode
// change that must destage runs as the mode manager's own transition.
#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcModeBridge.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/volume/RaidDev.h"

ULONG64 NvCacheManager::cacheSizeInBlocks() {
    // The device may have arrived after the tables were sized: look again.
    const Disk* disk = cacheDisk_ != nullptr ? cacheDisk_ : findCacheDisk();
    return disk != nullptr ? NvcSizing::rawDeviceSectors(disk->capacity, params_.maxBlocks) : 0;
}

ULONG64 NvCacheManager::tablesBuiltForBlocks() { return cacheDeviceSectors_; }

bool NvCacheManager::attachedMode(const RaidDev* volume, LONG* mode) {
    if (client_ == nullptr || volume == nullptr || client_->accelerated() != volume) return false;
    *mode = client_->currentMode();
    return true;
}

bool NvCacheManager::changeMode(LONG mode) {
    NvCacheModeMgr* modes = modeMgr();
    if (client_ == nullptr || modes == nullptr) return false;
    const NvcModeChange answer = modes->processModeChangeCmd(mode);
    return answer == NvcModeChange::Done || answer == NvcModeChange::TransitionRunning;
}

bool NvCacheManager::transitionProgress(ULONG* toDestage, ULONG* destaged) {
    const LONG mode = client_ != nullptr ? client_->currentMode() : NvCacheModeOff;
    if (mode != NvCacheModePerformanceToOff && mode != NvCacheModePerformanceToSafe && mode != NvCacheModeIsFailing) {
        return false;
    }
    *toDestage = counts_.transitionStartDirty;
    *destaged = counts_.transitionProgress;
    return true;
}

bool NvCacheManager::recordCachedVolume(const RaidDev* volume, LONG mode, const QobEvent& done) {
    // While a layer is attached the mode manager owns the header's record.
    if (client_ != nullptr || md_.cacheDisk() == nullptr) return false;
    NvCacheControlData& image = md_.image();
    const CfgRaidDev* config = volume != nullptr ? volume->config : nullptr;
    if (config == nullptr || mode == NvCacheModeOff) {
        image.cachedFamily = 0;
        image.cachedVolumeId = 0;
        image.cacheMode = NvCacheModeOff;
        memset(image.volumeName, 0, sizeof(image.volumeName));
    } else {
        const MpbMgr* store = config->array != nullptr ? config->array->mpbMgr : nullptr;
        image.cachedFamily = store != nullptr ? store->originalFamily : 0;
        image.cachedVolumeId = static_cast<USHORT>(config->sequenceNumber);
        // A layer that is not attached yet starts in the end mode of the
        // change asked for: nothing of it is dirty to destage.
        image.cacheMode = static_cast<USHORT>(mode);
        static_assert(sizeof(image.volumeName) <= sizeof(config->name));
        memcpy(image.volumeName, config->name, sizeof(image.volumeName));
    }
    md_.writeCacheMdHdr(done);
    return true;
}

bool NvCacheManager::cacheDeviceCreated(RaidDev* device, const QobEvent& done) {
    if (client_ != nullptr || device == nullptr) return false;
    Disk* disk = findCacheDisk();
    if (disk == nullptr) return false;
    cacheDisk_ = disk;
    // A new cache starts empty: a fresh layout over the device and a header
    // that names no volume. The frame tables follow at the next start.
    md_.init(NvcSizing::cacheSizeInBlocks(true, disk->capacity, params_, false));
    md_.writeCacheMdHdr(done);
    host::logPrint(4, "NvCacheMgr::cacheDeviceCreated: new cache metadata on %s", disk->serial);
    return true;
}

bool NvCacheManager::resetMetadata(const QobEvent& done) {
    // A layer that still caches may hold data nowhere else; one that was
    // turned off holds nothing and is let go. Frames still dirty (a cache
    // loaded but never bound) are the only copy of their data.
    if ((client_ != nullptr && client_->currentMode() != NvCacheModeOff) || md_.cacheDisk() == nullptr ||
        resetRunning_ || (initialised && dirtySegCount() != 0)) {
        return false;
    }
    resetDone_ = done;
    resetRunning_ = true;
    // What was destaged reaches the volume's media before the cache forgets
    // it had it.
    if (flushAcceleratedVolume(QobEvent{&NvCacheManager::resetVolumeFlushed, this, 0})) return true;
    resetVolumeFlushed(this, 0);
    return true;
}

void NvCacheManager::resetVolumeFlushed(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheManager*>(context);
    self->resetRunning_ = false;
    if (self->initState_ >= InitState::ReadyToAssociate) self->clearDanglingClients();
    // A header that names nothing over a layout that is empty again, rather
    // than a zeroed layout: the next start then finds a valid, empty cache
    // instead of a header it must refuse.
    const Disk* disk = self->md_.cacheDisk();
    self->md_.init(NvcSizing::cacheSizeInBlocks(true, disk->capacity, self->params_, false));
    self->md_.image().layout.flags &= ~NvcLayoutFlag::BoundInRecordedMode;
    self->md_.writeCacheMdHdr(self->resetDone_);
}

NvcDecisionResult NvCacheManager::checkCaching(NvCache* layer, QobIoReq* request, bool isWrite,
                                               QobIoReq** missRequest) {
    const NvcDecisionResult r = decideCaching(layer, request, isWrite, missRequest);
    countDecision(isWrite, r, request->byteCount / 512 + ((request->byteCount % 512) != 0 ? 1 : 0));
    return r;
}

void NvCacheManager::countDecision(bool isWrite, NvcDecisionResult result, ULONG sectors) {
    // Management tells hits from misses by these: a request answered whole
    // from frames, one that needed the backing volume for part of it or
    // promoted besides its hits, one promoted without a hit, and one the
    // cache left to the backing volume. A requeued request is decided again.
    const ULONG writeOffset = NvcStat::WriteHits - NvcStat::ReadHits;
    const ULONG side = isWrite ? writeOffset : 0;
    switch (result) {
        case NvcDecisionResult::Hit: stats_.add(NvcStat::ReadHits + side, 1); break;
        case NvcDecisionResult::MissFragments:
        case NvcDecisionResult::PartialPromoted: stats_.add(NvcStat::ReadPartialHits + side, 1); break;
        case NvcDecisionResult::Promoted:
            stats_.add(NvcStat::ReadPromoted + side, 1);
            stats_.add(NvcStat::ReadPromoted + side + 8, sectors);
            break;
        case NvcDecisionResult::NotCached:
        case NvcDecisionResult::DemoteAround:
            stats_.add(NvcStat::ReadUncached + side, 1);
            stats_.add(NvcStat::ReadUncached + side + 8, sectors);
            break;
        case NvcDecisionResult::Requeue: break;
    }
}

NvCacheStats* NvCacheManager::statistics(NvCacheStatsLive* live) {
    memset(live, 0, sizeof(*live));
    live->usableFrames = usableFrames;
    live->dirtyFrames = counts_.dirtyFrames;
    live->cleanAreaFrames = cleanAreaSize > 0 ? static_cast<ULONG64>(cleanAreaSize) : 0;
    live->headerFillWord = md_.image().fillWord;
    return &stats_;
}

void NvCacheManager::frameFigures(ULONG* usable, ULONG* valid, ULONG* dirty, ULONG* bad) {
    *usable = usableFrames;
    ULONG count = 0;
    if (initialised) {
        for (ULONG f = 0; f < usableFrames; ++f) {
            // A frame caching a segment, on any list a cached frame may be on.
            const NvCacheFrameHdr* h = frameHdr(f);
            if (h->frameType() <= NvHiPriLruList && !isFreeKey(h->segment)) ++count;
        }
    }
    *valid = count;
    *dirty = counts_.dirtyFrames;
    *bad = counts_.badFrames;
}

void NvCacheManager::hitFigures(ULONG* readHits, ULONG* writeHits, ULONG* readMisses, ULONG* writeMisses) {
    // The decision counts segment hits of both directions together.
    *readHits = hits;
    *writeHits = 0;
    *readMisses = notCachedReads;
    *writeMisses = notCachedWrites;
}
