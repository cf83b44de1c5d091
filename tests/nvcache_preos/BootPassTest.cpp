// The boot-firmware pass over a real LRU manager and frame index: the
// 85-then-3 log, hits moving PRBs, segments cached with invalid sectors,
// when the pass does not run and when it stops early.
#include <cstring>
#include <memory>

#include "hw/firmware/PreOsCacheFormat.h"
#include "nvcache_frames/NvcTrace.h"
#include "nvcache_preos/LruDouble.h"
#include "raid/nvcache/NvcBootLog.h"

namespace nvpreostest {
namespace {

namespace fw = hbxhw::firmware::preos;

constexpr ULONG kPrbs = 40;

class BootPassTest : public nvframes::NvcTest {
protected:
    // Host PRBs 0-1 (the first the clean mark), boot-firmware PRBs 2-4
    // (segments 10000..), the rest free.
    void SetUp() override {
        NvcTest::SetUp();
        lru = std::make_unique<LruDouble>(kPrbs);
        host0 = lru->fillPrb(NvHostIoLruList, 1000);
        lru->fillPrb(NvHostIoLruList, 2000);
        lru->promoBlkSet.mruCleanPrb = lru->promoBlkSet.prb(host0);
        for (ULONG p = 0; p < 3; ++p) orom[p] = lru->fillPrb(NvOromLruList, 10000 + 1000 * p);
    }
    std::vector<NvcSegmentRun> runsOf(const std::vector<fw::SegmentRun>& runs) {
        size_t kept = 0;
        log = fw::encodeBootLog(runs, 64, &kept);
        NvcBootLogReader reader(log.data(), static_cast<ULONG>(log.size()), lru->freeKeyLimit());
        std::vector<NvcSegmentRun> out;
        NvcSegmentRun r{};
        while (reader.next(&r)) out.push_back(r);
        return out;
    }
    bool runPass(NvcBootLogPass& pass, const std::vector<fw::SegmentRun>& runs) {
        for (const NvcSegmentRun& r : runsOf(runs)) {
            if (!pass.processRun(r)) return false;
        }
        return true;
    }
    std::string indexSound() {
        LONG n = 0;
        return lru->frameHdrSet.check(&n) == RbIdxTreeCheck::Sound ? "" : "index unsound";
    }

    std::unique_ptr<LruDouble> lru;
    std::vector<uint8_t> log;
    ULONG host0 = 0;
    ULONG orom[3] = {};
};

TEST_F(BootPassTest, MissingSegmentsOfAnEightyEightEntryLogArePromotedWithNothingValid) {
    NvcBootLogPass pass(*lru);
    ASSERT_TRUE(pass.begin(NvcBootLogPass::kLayoutFlagBootLog));
    EXPECT_EQ(lru->prbOf(pass.boundary()), lru->promoBlkSet.prb(orom[2]));
    std::vector<fw::SegmentRun> runs;
    for (uint32_t k = 0; k < 88; ++k) runs.push_back({50000 + 3 * k, 1u + (k == 87)});  // the last covers two
    ASSERT_TRUE(runPass(pass, runs));
    EXPECT_EQ(pass.counts().inserted, 89u);
    EXPECT_EQ(pass.counts().missed, 89u);
    EXPECT_TRUE(pass.counts().staging);
    for (const fw::SegmentRun& r : runs) {
        for (uint32_t i = 0; i < r.count; ++i) {
            const NvCacheFrameHdr* h = lru->frameHdrSet.lookup(r.first + i);
            ASSERT_NE(h, nullptr) << r.first + i;
            EXPECT_EQ(h->frameType(), static_cast<ULONG>(NvOromLruList));
            EXPECT_EQ(h->invalidMask(), 0xFFFFu);
            EXPECT_FALSE(h->dirty());
        }
    }
    // The rest of the PRB the pass opened stays free, as the saved metadata
    // must show it for the next load to take it.
    const NvcActivePrb& active = lru->promoBlkSet.active[NvOromLruList];
    ASSERT_NE(active.prb, nullptr);
    ASSERT_GT(active.framesLeft, 0);
    for (const NvCacheFrameHdr* h = active.nextFrame; h < active.firstFrame + kNvcFramesPerPrb; ++h) {
        ASSERT_TRUE(lru->isFreeKey(h->segment));
        EXPECT_EQ(h->frameType(), static_cast<ULONG>(FreePrbList)) << lru->frameNumber(h);
    }
    EXPECT_EQ(indexSound(), "");
}

TEST_F(BootPassTest, CachedSegmentsCountAndMoveTheirPrbs) {
    NvcBootLogPass pass(*lru);
    ASSERT_TRUE(pass.begin(NvcBootLogPass::kLayoutFlagBootLog));
    // Frame 5 of boot-firmware PRB 0 holds a partly invalid segment.
    lru->firstFrameOf(lru->promoBlkSet.prb(orom[0]))[5].setInvalidMask(0x0010);
    ASSERT_TRUE(runPass(pass, {{10000, 1},  // boot-firmware PRB 0: a hit, the PRB goes to the recent end
                               {10005, 1},  // the partly invalid one: missed, not promoted again
                               {12000, 1},  // in the boundary's PRB: a hit, stays
                               {1000, 1}}));  // a Host PRB: a hit, moved into the boot-firmware list
    EXPECT_EQ(pass.counts().oromHits, 2u);
    EXPECT_EQ(pass.counts().otherHits, 1u);
    EXPECT_EQ(pass.counts().missed, 1u);
    EXPECT_EQ(pass.counts().inserted, 0u);
    EXPECT_TRUE(pass.counts().staging);
    EXPECT_EQ(pass.counts().prbMoves, 1u);
    EXPECT_EQ(lru->frameHdrSet.lookup(10005)->invalidMask(), 0x0010u);
    // PRB orom[1] was the least recent boot-firmware PRB after the touch of
    // orom[0]; the Host PRB's arrival sent it to the Host list.
    EXPECT_EQ(lru->list(NvOromLruList), (std::vector<ULONG>{orom[2], orom[0], host0}));
    EXPECT_EQ(lru->list(NvHostIoLruList).back(), orom[1]);
    EXPECT_EQ(indexSound(), "");
}

TEST_F(BootPassTest, PassDoesNotRunOrStopsEarly) {
    {
        NvcBootLogPass pass(*lru);
        EXPECT_FALSE(pass.begin(0)) << "flag clear";
    }
    {
        NvcBootLogPass pass(*lru);
        NvcPrbDesc* mark = lru->promoBlkSet.mruCleanPrb;
        lru->promoBlkSet.mruCleanPrb = nullptr;
        EXPECT_FALSE(pass.begin(NvcBootLogPass::kLayoutFlagBootLog)) << "no clean mark";
        lru->promoBlkSet.mruCleanPrb = mark;
    }
    {
        // Hits on the boundary's own list until the boundary's PRB is the
        // least recent one: the pass stops there.
        NvcBootLogPass pass(*lru);
        ASSERT_TRUE(pass.begin(NvcBootLogPass::kLayoutFlagBootLog));
        EXPECT_FALSE(runPass(pass, {{10000, 1}, {11000, 1}, {10001, 1}}));
        EXPECT_EQ(pass.counts().oromHits, 2u);
    }
    {
        // Free PRBs down to 16: nothing is promoted.
        while (lru->promoBlkSet.lists[FreePrbList].count > 16) lru->fillPrb(NvHostIoLruList, 0x100000 * lru->promoBlkSet.lists[FreePrbList].count);
        NvcBootLogPass pass(*lru);
        ASSERT_TRUE(pass.begin(NvcBootLogPass::kLayoutFlagBootLog));
        EXPECT_FALSE(runPass(pass, {{10000, 1}, {77, 1}}));
        EXPECT_EQ(pass.counts().oromHits, 1u);
        EXPECT_EQ(pass.counts().inserted, 0u);
        EXPECT_EQ(lru->frameHdrSet.lookup(77), nullptr);
    }
}

}  // namespace
}  // namespace nvpreostest
