// Replaying the PRBs the dump path used, over the real delta log: each PRB
// gets its record before its frames are emptied, a full block makes the
// replay stop and resume after the block is closed, and the stand-in
// firmware applying the written block reaches the same frames as memory.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/firmware/PreOsDeltaLog.h"
#include "nvcache_log/LogFixture.h"
#include "raid/nvcache/NvcCleanPrbMap.h"

namespace nvlogtest {
namespace {

namespace fw = hbxhw::firmware::preos;

class MapReplayTest : public LogTest {
protected:
    // A map listing PRBs `prbs` (the first `extents.size()` of them used).
    std::vector<UCHAR> map(const std::vector<ULONG>& prbs, const std::vector<ULONG>& sectors) {
        const ULONG first = md().image().layout.firstFrameNba;
        std::vector<UCHAR> b(NvcMap::kHeaderBytes + 12 * prbs.size() + 4 + 512, 0);
        auto put = [&](size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); };
        put(0, NvcMap::kMagic);
        put(4, 2);
        put(20, 2048);
        put(24, static_cast<ULONG>(prbs.size()));
        for (size_t k = 0; k < prbs.size(); ++k) {
            const ULONG64 raw = (static_cast<ULONG64>(k < sectors.size() ? sectors[k] : 0) << 40) | (0x1000 * k);
            std::memcpy(b.data() + 28 + 12 * k, &raw, 8);
            put(28 + 12 * k + 8, first + 2048 * prbs[k]);
        }
        put(28 + 12 * prbs.size(), NvcMap::kMagic);
        return b;
    }
    std::vector<fw::PackedEntry> asFirmware(const std::vector<NvcPackedEntry>& entries) {
        std::vector<fw::PackedEntry> out;
        for (const NvcPackedEntry& e : entries) out.push_back(fw::PackedEntry{e.segment, e.mask, e.state});
        return out;
    }
};

TEST_F(MapReplayTest, UsedPrbsAreRecordedThenEmptiedAndTheFirmwareAgrees) {
    bootRig();
    const ULONG firstNba = md().image().layout.firstFrameNba;
    const ULONG prbCount = frames / kNvcFramesPerPrb;
    useFrame(2 * 128 + 1, 900, NvHostIoLruList, 0, true);
    useFrame(5 * 128 + 127, 901, NvHostIoLruList, 0x0F00, false);
    useFrame(3 * 128, 902, NvHostIoLruList, 0, true);  // not used by the dump path
    const std::vector<UCHAR> m = map({2, 5, 6}, {100, 7});
    ULONG n = 0;
    ASSERT_EQ(nvcCheckCleanPrbMap(m.data(), static_cast<ULONG>(m.size()), 2, firstNba, prbCount, &n),
              NvcMapCheck::Valid);
    std::vector<fw::PackedEntry> replayed = asFirmware(tableEntries());

    // A nearly full block first: the replay stops before its first PRB.
    const NvcPackedEntry filler = nvcToPackedEntry(frame(700));  // records that change nothing
    ULONG64 sectors = 0;
    ULONG next = 99;
    harness().runOnWorker([&] {
        while (!log->blockFull()) ASSERT_TRUE(log->addFrameRecord(NvcLogRec::FrameState, 700, filler));
        next = nvcReplayUsedMapEntries(m.data(), 0, 2, firstNba, tree, &frame(0), *log, &sectors);
    });
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(frame(2 * 128 + 1).segment, 900u) << "emptied without its record";
    fw::ReplayStats stats;
    ASSERT_TRUE(fw::applyLogBlock(log->page(), frames, replayed, stats));

    EXPECT_EQ(runCollect([&](const QobEvent& done) { log->closeBlockOrFlush(done); }).size(), 1u);
    harness().runOnWorker(
        [&] { next = nvcReplayUsedMapEntries(m.data(), next, 2, firstNba, tree, &frame(0), *log, &sectors); });
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(sectors, 107u);
    EXPECT_EQ(tree.lookup(900), nullptr);
    EXPECT_EQ(tree.lookup(901), nullptr);
    EXPECT_EQ(tree.lookup(902), &frame(3 * 128));
    EXPECT_TRUE(frame(3 * 128).dirty());
    for (ULONG f = 2 * 128; f < 3 * 128; ++f) ASSERT_EQ(tree.lookup(nvcFreeKey(f)), &frame(f)) << f;

    ASSERT_EQ(log->currentBlock(), 1u);
    ASSERT_TRUE(fw::applyLogBlock(log->page() + 512, frames, replayed, stats));
    const std::vector<fw::PackedEntry> memory = asFirmware(tableEntries());
    for (ULONG f = 0; f < frames; ++f) {
        ASSERT_EQ(replayed[f].segment, memory[f].segment) << f;
        ASSERT_EQ(replayed[f].invalidMask, memory[f].invalidMask) << f;
        ASSERT_EQ(replayed[f].state, memory[f].state) << f;
    }
}

}  // namespace
}  // namespace nvlogtest
