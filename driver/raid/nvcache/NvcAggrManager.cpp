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

// The registry's aggregation settings: AggrDisable turns it off; all four
// figures given make the registry's profile the one in force. True when
// aggregation is off.
bool NvCacheManager::readRegistryProfile() {
    ULONG v[kAggrParamCount] = {};
    for (ULONG i = 0; i < kAggrParamCount; ++i) {
        host::readEngineParameter(engine_->host(), kAggrParamFirst + i, &v[i], 0);
        if (v[i] == 0xFFFFFFFF) v[i] = 0;
    }
    if (v[0] != 0) {
        aggr_.disabled = 1;
        return true;
    }
    if (v[1] != 0 && v[2] != 0 && v[3] != 0 && v[4] != 0) {
        host::logPrint(4, "AggrDetector::checkRegistryOverride: Detected Bandwidth Aggregation profile from registry: "
                          "{ %d, %d, %d, %d }",
                       static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]), static_cast<int>(v[4]));
        aggr_.setRegistryProfile(AggrProfile{v[1], v[2], v[3], v[4], static_cast<UCHAR>(v[5] != 0 ? 1 : 0),
                                             static_cast<UCHAR>(v[6] != 0 ? 1 : 0)});
    }
    return false;
}

void NvCacheManager::startAggregation(RaidDev* volume) {
    // Splitting a hit between two drives relies on partial writes of a frame.
    aggr_.disabled = params_.partialWrites == 0 ? 1 : 0;
    if (aggr_.disabled != 0) {
        host::logPrint(4, "NvCacheMgr::NvCacheMgr: Aggregation disabled due to incompatible features.");
        return;
    }
    if (readRegistryProfile()) return;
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

// Which half serves the request. A long stream's earlier choice lives in
// the port layer's classifier, in the slot of the stream this request
// continued; the answer is written back there when it changes.
bool NvCacheManager::aggregationDecides(bool isWrite, ULONG classFlags) {
    const bool bypass = (classFlags & NvcClassFlag::RegisteredRange) != 0;
    const bool refine = (classFlags & NvcClassFlag::LongSequential) != 0;
    Raidport* port = engine_->host();
    UCHAR hint = AggrStreamHint::None;
    if (refine) {
        bool none = true;
        bool second = false;
        ULONG64 runs = 0;
        host::getStreamPlacementHint(port, &none, &second, &runs);
        hint = none ? AggrStreamHint::None : (second ? AggrStreamHint::Backing : AggrStreamHint::Cache);
    }
    const UCHAR before = hint;
    const bool toBacking = aggr_.decide(isWrite, bypass, refine, &hint);
    if (refine && hint != before && hint != AggrStreamHint::None) {
        host::setStreamPlacementHint(port, hint == AggrStreamHint::Backing ? 1 : 0);
    }
    return toBacking;
}

// The decision's aggregation step: with the backing half to serve the
// request, a write goes around the cache (its cached frames demoted first)
// and a read whose hits are all clean is read from the backing volume. A read
// with dirty hits is served from the cache this time; its dirty hits are then
// cleaned (cleanAggregatedDirtyHits) so that the next one can be split. A
// Pinned hit, or a hit whose frame has work queued, keeps the request here.
bool NvCacheManager::aggregationTakes(bool isWrite, ULONG classFlags, NvCacheFrameHdr* const* hits, ULONG hitCount,
                                      NvcDecisionResult* result, bool* cleanDirtyAfter) {
    *cleanDirtyAfter = false;
    if (!aggregationDecides(isWrite, classFlags)) return false;
    bool allClean = true;
    for (ULONG i = 0; i < hitCount; ++i) {
        if (hits[i]->frameType() == NvPinned) return false;
        if (frameIo_ != nullptr && frameIo_->frameBusy(hits[i])) return false;
        if (hits[i]->dirty()) allClean = false;
    }
    ++aggregatedRequests;
    if (isWrite) {
        *result = hitCount != 0 ? NvcDecisionResult::DemoteAround : NvcDecisionResult::NotCached;
        return true;
    }
    if (allClean) {
        *result = NvcDecisionResult::NotCached;
        return true;
    }
    *cleanDirtyAfter = true;
    return false;
}

void NvCacheManager::cleanAggregatedDirtyHits(NvCacheFrameHdr* const* hits, ULONG hitCount) {
    for (ULONG i = 0; i < hitCount; ++i) {
        if (!hits[i]->dirty()) continue;
        const QobEvent done{&NvCacheManager::cleanDone, this, 0};
        if (cleanFrame(hits[i], &done) == NvcCleanResult::DestageQueued) ++cleansOutstanding_;
    }
}
