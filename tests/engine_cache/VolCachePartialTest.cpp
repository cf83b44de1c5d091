// Segments written in part in a write-back volume, through a real RAID 1
// volume: the writes need no load, the flush writes back only what was
// written while one member fails under it, and what the surviving member
// then holds is the data the host wrote over the volume's own.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_cache/CachedVolumeFixture.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/VolCache.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

const std::vector<std::string> kSerials = {"P0", "P1"};

class VolCachePartialTest : public CachedVolumeTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        start(static_cast<ULONG>(kSerials.size()));
        TestArray array = makeArray(1, kSerials, {"Vol0"});
        array.devs[0].policyHigh = 1;
        array.devs[0].policyLow = VolCache::kWriteBack;
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < kSerials.size(); ++i) writeImage(i, bytes);
        bringUp(kSerials);
        ASSERT_NE(volume(), nullptr);
    }
    size_t memberIos(UCHAR command) const {
        size_t n = 0;
        for (const auto& r : const_cast<VolCachePartialTest*>(this)->harness().diskIos()) n += r.command == command ? 1 : 0;
        return n;
    }

};

TEST_F(VolCachePartialTest, WrittenRunsSurviveAFlushWhoseWriteBackLosesAMember) {
    constexpr ULONG64 kBase = 3200;  // segment 100
    constexpr ULONG kSegments = 6;
    constexpr ULONG kSectors = kSegments * 32;
    // The volume's own data under the writes first.
    maptest::PlannedIo& own = io(true, kBase, kSectors, 90);
    ASSERT_EQ(own.request.status, 0);
    ASSERT_EQ(synchronize().status, 0);
    harness().runOnWorker([&] { volCache()->invalidateBlocks(); });
    std::vector<uint8_t> expected = data(own);
    const size_t readsBefore = memberIos(QobIoCmd::Read);
    // Each segment gets a different pattern of small writes: one run, two,
    // and more than two (written back two at a time).
    struct Run {
        ULONG first, sectors;
    } patterns[][4] = {{{0, 4}, {0, 0}, {0, 0}, {0, 0}},   {{3, 2}, {20, 12}, {0, 0}, {0, 0}},
                       {{0, 1}, {5, 5}, {14, 3}, {31, 1}}, {{8, 16}, {0, 0}, {0, 0}, {0, 0}},
                       {{1, 1}, {3, 1}, {5, 1}, {7, 1}},   {{0, 31}, {0, 0}, {0, 0}, {0, 0}}};
    uint64_t seed = 500;
    for (ULONG s = 0; s < kSegments; ++s) {
        for (const Run& r : patterns[s]) {
            if (r.sectors == 0) continue;
            maptest::PlannedIo& w = io(true, kBase + 32 * s + r.first, r.sectors, ++seed);
            ASSERT_EQ(w.request.status, 0);
            const std::vector<uint8_t> d = data(w);
            std::memcpy(expected.data() + (32 * s + r.first) * 512, d.data(), d.size());
        }
    }
    EXPECT_EQ(memberIos(QobIoCmd::Read), readsBefore) << "written in part without a load";
    EXPECT_EQ(cache().dirtyCount, kSegments);
    // Read back from memory where written, from the volume elsewhere.
    maptest::PlannedIo& mixed = io(false, kBase, kSectors, 3);
    ASSERT_EQ(mixed.request.status, 0);
    EXPECT_TRUE(data(mixed) == expected);
    // A partial rewrite of every segment again, then the second member fails
    // every write-back that reaches it.
    for (ULONG s = 0; s < kSegments; ++s) {
        maptest::PlannedIo& w = io(true, kBase + 32 * s + 9, 2, ++seed);
        ASSERT_EQ(w.request.status, 0);
        const std::vector<uint8_t> d = data(w);
        std::memcpy(expected.data() + (32 * s + 9) * 512, d.data(), d.size());
    }
    harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (disk.index() == 1 && r.command == QobIoCmd::Write && r.lba < readtest::kPerMember) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = {kQobStatusError, QobIoDetail::NoDevice};
        }
        return d;
    };
    EXPECT_EQ(synchronize().status, 0) << "the surviving member took every write-back";
    EXPECT_EQ(cache().dirtyCount, 0u);
    EXPECT_EQ(cache().destagesFailed, 0u);
    EXPECT_NE(volume()->volume->lowMap->state, kRaidMapNormal) << "the member is gone";
    harness().runOnWorker([&] { volCache()->invalidateBlocks(); });
    maptest::PlannedIo& back = io(false, kBase, kSectors, 4);
    ASSERT_EQ(back.request.status, 0);
    EXPECT_TRUE(data(back) == expected);
}

}  // namespace
}  // namespace e2etest
