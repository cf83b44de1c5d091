// An LRU manager whose owner's side behaves as the cache manager's does for
// what the boot-firmware pass calls (list moves only: nothing to clean), over
// a frame table of its own: every PRB free, then lists built as a test needs.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/RbIdxTree.h"

namespace nvpreostest {

class LruDouble final : public LruManager {
public:
    explicit LruDouble(ULONG prbs) : LruManager(nullptr) {
        memory_.assign(LruManager::frameMemoryBytes(prbs * kNvcFramesPerPrb) / 8 + 1, 0);
        EXPECT_TRUE(attachFrames(memory_.data(), prbs * kNvcFramesPerPrb));
        initPromoBlkSet(memory_.data());
        initEmptyCache();
    }
    ~LruDouble() = default;

    void updateReqsDisabled() override {}
    void countQueuedDestage(NvCacheFrameHdr*, ULONG) override {}
    RaidQob* getEngine() override { return nullptr; }
    bool cleanAreaMayGrow() override { return false; }
    bool framesCleanable() override { return false; }
    NvcCleanResult cleanFrame(NvCacheFrameHdr* frame, const QobEvent*) override {
        return frame->dirty() ? NvcCleanResult::Busy : NvcCleanResult::NothingToClean;
    }
    void notePurgedPrbs(ULONG, ULONG) override {}

    // A free PRB filled with `mask` frames of consecutive segments on list
    // `type` (no longer active); returns its number.
    ULONG fillPrb(ULONG type, ULONG firstSegment, ULONG mask = 0) {
        NvcPrbDesc* prb = promoBlkSet.head(FreePrbList);
        refillActivePrb(type, prb, 0);
        NvCacheFrameHdr* first = firstFrameOf(prb);
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            EXPECT_TRUE(frameHdrSet.remove(first + i));
            first[i].segment = firstSegment + i;
            first[i].setInvalidMask(mask);
            EXPECT_TRUE(frameHdrSet.insert(first + i));
        }
        promoBlkSet.active[type] = {};
        return promoBlkSet.prbNumber(prb);
    }
    std::vector<ULONG> list(ULONG type) const {
        std::vector<ULONG> out;
        for (NvcPrbDesc* d = promoBlkSet.head(type); d != nullptr && out.size() <= promoBlkSet.prbCount;
             d = promoBlkSet.next(d))
            out.push_back(promoBlkSet.prbNumber(d));
        return out;
    }

private:
    std::vector<ULONG64> memory_;
};

}  // namespace nvpreostest
