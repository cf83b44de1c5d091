// The coalescer in a real volume's chain: a RAID 0, 1 or 5 volume from
// metadata whose coalescing switches are on gets IoPathMgr -> IoCoalescer ->
// RaidDev with the stream detector running; a sequential stream of small
// writes at queue depth 32 reaches the members in fewer, larger requests, and
// the volume then reads back exactly what was written. A volume with the
// switches off keeps the short chain.
#include <gtest/gtest.h>

#include "engine_e2e/E2eFixture.h"
#include "raid/cache/IoCoalescer.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace e2etest {
namespace {

// Away from LBA 0: the detector's first unit there is the one before sector
// 0, which holds a slot of its own until it decays.
constexpr ULONG64 kStreamStart = 8192;

struct LevelCase {
    const char* what;
    UCHAR level;
    std::vector<std::string> serials;
    bool coalescing;
    // Member requests a lone 4 KiB write costs: one, a copy each, or a
    // parity row's read-modify-write.
    ULONG perHostWrite;
};

class CoalescerVolumeTest : public E2eTest, public ::testing::WithParamInterface<LevelCase> {
protected:
    RaidDev* bringUpVolume(const LevelCase& c) {
        start(static_cast<ULONG>(c.serials.size()));
        TestArray array = makeArray(c.level, c.serials, {"Vol0"});
        array.devs[0].status = c.coalescing ? CfgRaidDevFlag::DefaultPair : 0;
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < c.serials.size(); ++i) writeImage(i, bytes);
        bringUp(c.serials);
        return engine().findRaidDev("Vol0");
    }
};

TEST_P(CoalescerVolumeTest, SmallSequentialWritesAtDepth32ReachTheMembersMergedAndReadBack) {
    const LevelCase& c = GetParam();
    RaidDev* volume = bringUpVolume(c);
    ASSERT_NE(volume, nullptr);
    IoPathMgr* path = volume->ioPath;
    ASSERT_NE(path, nullptr);
    ASSERT_NE(path->coalescer, nullptr) << "built with the engine's pool";
    EXPECT_EQ((path->layerFlags & IoPathMgr::kCoalescerBound) != 0, c.coalescing);
    EXPECT_EQ(path->hostIoTarget == path->coalescer, c.coalescing);

    const ULONG64 blocks = volume->config->sizeSectors;
    maptest::ReferenceVolume model(blocks);
    const ULONG requests = 1024;  // 4 MiB of 4 KiB writes
    const size_t before = harness().diskIos().size();
    for (ULONG base = 0; base < requests; base += 32) {
        maptest::IoBatch batch;
        for (ULONG i = base; i < base + 32; ++i) {
            batch.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *batch.back();
            p.lba = kStreamStart + 8ull * i;
            p.bytes = 4096;
            p.write = true;
            p.buffer = maptest::fragmentedBuffer(p.bytes, {4096}, 0xC0A1 + i);
        }
        runBatch(volume, batch);
        maptest::checkBatch(batch, model, "write");
        ASSERT_FALSE(HasFatalFailure());
        for (auto& p : batch) ASSERT_EQ(p->request.completions, 1);
    }
    const size_t memberWrites = harness().diskIos().size() - before;
    auto* coalescer = static_cast<IoCoalescer*>(path->coalescer);
    if (c.coalescing) {
        EXPECT_GT(coalescer->mergedPassed, 0u);
        EXPECT_LT(memberWrites, requests * c.perHostWrite / 2)
            << "member requests for " << requests << " host writes";
    } else {
        EXPECT_EQ(coalescer->mergedPassed, 0u);
    }
    EXPECT_EQ(engine().coalescerPool->freeCount, kCoalReqCount);
    EXPECT_EQ(path->activeReqCount, 0);
    expectVolume(volume, model);
}

INSTANTIATE_TEST_SUITE_P(Levels, CoalescerVolumeTest,
                         ::testing::Values(LevelCase{"raid0", 0, {"C0", "C1"}, true, 1},
                                           LevelCase{"raid1", 1, {"C0", "C1"}, true, 2},
                                           LevelCase{"raid5", 5, {"C0", "C1", "C2"}, true, 4},
                                           LevelCase{"raid0_switches_off", 0, {"C0", "C1"}, false, 1}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.what; });

}  // namespace
}  // namespace e2etest
