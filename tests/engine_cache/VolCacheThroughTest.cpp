// Writes that go on to a real 2-disk RAID 0 volume under a cached segment, in
// write mode 0 (writes bypass the cache) and 2 (write-through): when the
// members refuse the write, the host write fails and what the cache serves
// afterwards is what the volume holds, never the data the write carried.
#include <gtest/gtest.h>

#include "engine_cache/CachedVolumeFixture.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/VolCache.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace e2etest {
namespace {

const std::vector<std::string> kSerials = {"T0", "T1"};

class VolCacheThroughTest : public CachedVolumeTest, public ::testing::WithParamInterface<UCHAR> {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        start(static_cast<ULONG>(kSerials.size()));
        TestArray array = makeArray(0, kSerials, {"Vol0"});
        array.devs[0].policyHigh = 1;
        array.devs[0].policyLow = GetParam();
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < kSerials.size(); ++i) writeImage(i, bytes);
        bringUp(kSerials);
        ASSERT_NE(volume(), nullptr);
        ASSERT_NE(volume()->ioPath->volCache, nullptr);
        ASSERT_EQ(volCache()->writeMode, GetParam());
    }
    CacheEntry* entryOf(ULONG64 lba) { return cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, lba / 32)); }
};

TEST_P(VolCacheThroughTest, AWriteTheMembersRefuseLeavesTheCacheServingTheVolumesData) {
    constexpr ULONG64 kBase = 3200;  // segment 100
    maptest::PlannedIo& own = io(true, kBase, 32, 21);
    ASSERT_EQ(own.request.status, 0);
    const std::vector<uint8_t> volumeData = data(own);
    // A random read caches the segment the second time.
    io(false, kBase, 32, 22);
    maptest::PlannedIo& cached = io(false, kBase, 32, 23);
    ASSERT_EQ(data(cached), volumeData);
    ASSERT_NE(entryOf(kBase), nullptr);
    bool fail = true;
    harness().hook = failMembers(fail, QobIoCmd::Write, QobIoDetail::TimeOut);
    maptest::PlannedIo& refused = io(true, kBase + 4, 8, 24);
    EXPECT_NE(refused.request.status, kQobStatusSuccess);
    fail = false;
    maptest::PlannedIo& after = io(false, kBase, 32, 25);
    EXPECT_EQ(after.request.status, 0);
    EXPECT_EQ(data(after), volumeData) << "what the members hold, not the refused write's data";
    harness().runOnWorker([&] { volCache()->invalidateBlocks(); });
    maptest::PlannedIo& fromVolume = io(false, kBase, 32, 26);
    EXPECT_EQ(data(fromVolume), volumeData);
    EXPECT_EQ(cache().freeHostJobCount, kCacheHostJobs);
    EXPECT_EQ(cache().freeGuardCount, kCacheGuards);
    EXPECT_EQ(cache().freeJobCount, kCacheJobs);
    EXPECT_EQ(cache().countFree(), cache().freeCount);
}

INSTANTIATE_TEST_SUITE_P(Modes, VolCacheThroughTest,
                         ::testing::Values(static_cast<UCHAR>(VolCache::kWriteBypass),
                                           static_cast<UCHAR>(VolCache::kWriteThrough)),
                         [](const ::testing::TestParamInfo<UCHAR>& info) {
                             return info.param == VolCache::kWriteBypass ? "bypass" : "writeThrough";
                         });

}  // namespace
}  // namespace e2etest
