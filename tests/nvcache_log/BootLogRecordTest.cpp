// Frames the boot-firmware pass promoted go into the real delta log as
// type-0 records, resuming after a full block, and the stand-in firmware
// applying those blocks reaches the frames memory holds.
#include <gtest/gtest.h>

#include <memory>

#include "hw/firmware/PreOsDeltaLog.h"
#include "nvcache_log/LogFixture.h"
#include "nvcache_preos/LruDouble.h"
#include "raid/nvcache/NvcBootLog.h"

namespace nvlogtest {
namespace {

namespace fw = hbxhw::firmware::preos;

TEST_F(LogTest, PromotedBootFirmwareFramesAreLoggedAcrossBlocks) {
    bootRig();
    // The pass's own frame table (the log only names frame numbers).
    nvpreostest::LruDouble lru(40);
    const ULONG host0 = lru.fillPrb(NvHostIoLruList, 1000);
    lru.promoBlkSet.mruCleanPrb = lru.promoBlkSet.prb(host0);
    lru.fillPrb(NvOromLruList, 10000);
    lru.fillPrb(NvOromLruList, 11000);
    NvcBootLogPass pass(lru);
    ASSERT_TRUE(pass.begin(NvcBootLogPass::kLayoutFlagBootLog));
    // 100 promotions: more type-0 records than one block holds.
    ASSERT_TRUE(pass.processRun(NvcSegmentRun{50000, 100}));
    ASSERT_EQ(pass.counts().inserted, 100u);

    std::vector<fw::PackedEntry> replayed(lru.allocatedFrames);
    for (ULONG f = 0; f < lru.allocatedFrames; ++f) {
        const NvcPackedEntry e = nvcToPackedEntry(*lru.frameHdr(f));
        replayed[f] = fw::PackedEntry{e.segment, e.mask, e.state};
        if (e.segment >= 50000 && e.segment < 50100) replayed[f] = fw::PackedEntry{};  // as before the pass
    }
    NvCacheFrameHdr* cursor = nullptr;
    bool done = false;
    ULONG blocks = 0;
    fw::ReplayStats stats;
    while (!done && blocks < 8) {
        harness().runOnWorker([&] { done = pass.logPromoted(*log, &cursor); });
        ASSERT_TRUE(fw::applyLogBlock(log->page() + 512 * log->currentBlock(), lru.allocatedFrames, replayed, stats));
        if (!done) {
            ASSERT_NE(cursor, nullptr);
            EXPECT_EQ(runCollect([&](const QobEvent& c) { log->closeBlockOrFlush(c); }).size(), 1u);
        }
        ++blocks;
    }
    ASSERT_TRUE(done);
    EXPECT_GE(blocks, 2u);
    EXPECT_EQ(pass.counts().inserted, 0u);
    EXPECT_EQ(stats.records, 100u);
    for (ULONG f = 0; f < lru.allocatedFrames; ++f) {
        const NvcPackedEntry e = nvcToPackedEntry(*lru.frameHdr(f));
        ASSERT_EQ(replayed[f].segment, e.segment) << f;
        ASSERT_EQ(replayed[f].invalidMask, e.mask) << f;
        ASSERT_EQ(replayed[f].state, e.state) << f;
    }
}

}  // namespace
}  // namespace nvlogtest
