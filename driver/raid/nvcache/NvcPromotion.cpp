// Promotion of a request's missed segments into new frames, and the
// manager's side of evicting a clean PRB. The frames come from the active
// PRB of the request's promotion type (LruManager::promoteSegment); each gets
// a frame job for the request's sectors in it, so a read stages the segment
// from the backing volume and a write lands in the cache.
#include "raid/nvcache/NvCacheManager.h"

#include "raid/engine/Host.h"
#include "raid/volume/RaidDev.h"

bool NvCacheManager::promotionAllowed(LONG mode, const NvcClassifyOutcome& outcome, ULONG hitCount, ULONG missCount,
                                      ULONG64 requestEnd) const {
    if (frameIo_ == nullptr || missCount == 0) return false;
    const RaidDev* volume = client_ != nullptr ? client_->accelerated() : nullptr;
    NvcPromotionInputs in;
    in.mode = mode;
    in.policy = policy_;
    in.cacheHigh = outcome.cacheHigh;
    in.cacheNormal = outcome.cacheNormal;
    in.partialHitHandling = params_.partialHitHandling;
    in.hits = hitCount;
    in.misses = missCount;
    in.freePrbs = promoBlkSet.lists[FreePrbList].count;
    in.idleCleanFrames = idleCleanFrames;
    // Not promoting is always sound: the backing volume takes the misses.
    in.framesAvailable = frameIo_->canTake(hitCount + missCount) ? framesForPromotion(outcome.promoType) : 0;
    in.withinVolume = volume != nullptr && requestEnd <= volume->capacity;
    return nvcMayPromote(in);
}

ULONG NvCacheManager::promoteMisses(NvcHostReq* hr, const ULONG* misses, ULONG missCount, ULONG type,
                                    bool isWrite) {
    ULONG promoted = 0;
    const ULONG64 reqEnd = hr->lba + hr->sectors;
    for (ULONG i = 0; i < missCount; ++i) {
        NvCacheFrameHdr* frame = promoteSegment(misses[i], type, false);
        if (frame == nullptr) {
            // The frames were counted before: a segment left out now would
            // be neither served nor written. The request fails instead.
            host::logPrint(2, "NvCacheMgr::checkCaching: NvCacheMgr::checkCaching fail to promote returning NvMiss");
            hr->failed = true;
            continue;
        }
        ++promoted;
        ++promotionsByType_[type < kNvcFrameTypeCount ? type : 0];
        const ULONG64 segStart = static_cast<ULONG64>(misses[i]) * kNvcSectorsPerFrame;
        const ULONG64 s0 = hr->lba > segStart ? hr->lba : segStart;
        const ULONG64 s1 = reqEnd < segStart + kNvcSectorsPerFrame ? reqEnd : segStart + kNvcSectorsPerFrame;
        ++hr->jobsOutstanding;
        if (!frameIo_->queueFrameIo(hr, frame, s0, static_cast<ULONG>(s1 - s0), isWrite)) {
            host::logPrint(3, "NvCacheMgr::checkCaching: no job for promoted segment %lu (afr free %lu)",
                           static_cast<unsigned long>(misses[i]), static_cast<unsigned long>(afrFree_));
            --hr->jobsOutstanding;
            hr->failed = true;
        }
    }
    return promoted;
}

bool NvCacheManager::prbEvicting(NvcPrbDesc* prb) {
    // The frames are reused only once the record of their freeing is on the
    // device (the delta log moves the PRB from Uncommitted to Free then), so
    // a power cut cannot bring back an old segment over a new one's data.
    const NvCacheFrameHdr* first = firstFrameOf(prb);
    if (!log_.addFreeFrames(frameNumber(first), kNvcFramesPerPrb)) return false;
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        if (!isFreeKey(first[i].segment) && first[i].invalidMask() == 0xFFFF && classify.allInvalidFrames != 0) {
            --classify.allInvalidFrames;
        }
    }
    return true;
}
