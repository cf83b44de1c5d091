// The volatile cache over a volume whose size is not a whole number of
// segments: a 2-disk RAID 0 volume 16 sectors short of its members' share,
// so that its last segment holds 16 sectors of the volume and 16 beyond it.
// Loads, write-backs and the stripe-row destage groups of that segment keep
// to the volume; what they bring back and leave on the members is checked
// through the real volume below and after a power cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine_cache/CachedVolumeFixture.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/VolCache.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace e2etest {
namespace {

const std::vector<std::string> kSerials = {"E0", "E1"};
constexpr ULONG64 kShort = 16;

class VolCacheEndTest : public CachedVolumeTest {
protected:
    // `streams`: the volume's switches run the stream detector, which marks
    // sequential writes for the destage groups.
    void writeVolume(UCHAR writeMode, bool streams) {
        TestArray array = makeArray(0, kSerials, {"Vol0"});
        array.devs[0].size -= kShort;
        if (streams) array.devs[0].status = CfgRaidDevFlag::DefaultPair;
        array.devs[0].policyHigh = 1;
        array.devs[0].policyLow = writeMode;
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < kSerials.size(); ++i) writeImage(i, bytes);
    }
    RaidDev* bringUpVolume(UCHAR writeMode, bool streams = false) {
        start(static_cast<ULONG>(kSerials.size()));
        writeVolume(writeMode, streams);
        bringUp(kSerials);
        return volume();
    }
    ULONG64 capacity() { return volume()->capacity; }

    // Nothing the cache sent down may reach past the volume's end.
    void expectNothingBelowPastTheEnd() {
        EXPECT_EQ(cache().loadsFailed, 0u);
        EXPECT_EQ(cache().destagesFailed, 0u);
    }
    void expectPoolsBack() {
        EXPECT_EQ(cache().freeJobCount, kCacheJobs);
        EXPECT_EQ(cache().freeHostJobCount, kCacheHostJobs);
        EXPECT_EQ(cache().freeGuardCount, kCacheGuards);
        EXPECT_EQ(cache().countFree(), cache().freeCount);
        EXPECT_EQ(cache().countDirty(), cache().dirtyCount);
        EXPECT_EQ(volCache()->requestsInside, 0);
    }

};

// Reads of every kind of the last sectors, once cached: the random second
// touch that loads the segment, and read-ahead of a sequential stream that
// reaches the volume's end.
TEST_F(VolCacheEndTest, TheLastSectorsAreReadThroughTheCacheWithTheVolumesData) {
    bringUpVolume(VolCache::kWriteBack);
    const ULONG64 end = capacity();
    ASSERT_EQ(end % kCacheSegmentSectors, kCacheSegmentSectors - kShort);
    ASSERT_TRUE(volCache()->hostIoTarget != nullptr);
    // The volume's own data of its last 16 sectors: written back by the
    // flush, then forgotten by the cache, so that it comes from the members.
    maptest::PlannedIo& w = io(true, end - kShort, kShort, 77);
    ASSERT_EQ(w.request.status, 0);
    ASSERT_EQ(synchronize().status, 0);
    harness().runOnWorker([&] { volCache()->invalidateBlocks(); });
    ASSERT_EQ(cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, (end - 1) / 32)), nullptr);
    struct Case {
        ULONG64 fromEnd;
        ULONG sectors;
    } cases[] = {{16, 8}, {8, 8}, {16, 16}, {1, 1}, {40, 40}};
    const std::vector<uint8_t> expected = data(w);
    for (const Case& c : cases) {
        for (int touch = 0; touch < 3; ++touch) {
            maptest::PlannedIo& r = io(false, end - c.fromEnd, c.sectors, 5);
            ASSERT_EQ(r.request.status, 0) << "from end " << c.fromEnd << " touch " << touch << " detail "
                                           << r.request.detail;
            const std::vector<uint8_t> got = data(r);
            // The part inside the last 16 sectors is what was written there.
            const ULONG64 from = std::max(r.lba, end - kShort);
            const ULONG64 to = std::min(r.lba + c.sectors, end);
            EXPECT_EQ(0, std::memcmp(got.data() + (from - r.lba) * 512, expected.data() + (from - (end - kShort)) * 512,
                                     (to - from) * 512))
                << "from end " << c.fromEnd << " touch " << touch;
        }
    }
    EXPECT_NE(cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, (end - 1) / 32)), nullptr) << "cached";
    // A sequential stream up to the end: read-ahead takes the partial segment
    // like any other.
    for (ULONG64 lba = end - 6144; lba + 64 <= end; lba += 64) {
        maptest::PlannedIo& r = io(false, lba, 64, 9);
        ASSERT_EQ(r.request.status, 0) << lba;
    }
    maptest::PlannedIo& last = io(false, end - kShort, kShort, 9);
    ASSERT_EQ(last.request.status, 0);
    EXPECT_EQ(data(last), expected);
    expectNothingBelowPastTheEnd();
    expectPoolsBack();
}

// Writes of the last sectors in write-back mode: partial ones that need the
// segment's volume part loaded, whole-range ones, and a sequential stream
// whose last destage group holds the partial segment. The flush writes them
// back and a power cut then shows the members hold them.
TEST_F(VolCacheEndTest, TheLastSectorsAreWrittenBackWithinTheVolumeAndSurviveAPowerCut) {
    bringUpVolume(VolCache::kWriteBack, true);
    const ULONG64 end = capacity();
    ASSERT_EQ(volCache()->groupSegments, 4u) << "a 128-sector strip";
    // From a segment boundary to the end: 192 whole segments and the last.
    const ULONG64 span = 6144 + kShort;
    const ULONG64 base = end - span;
    ASSERT_EQ(base % kCacheSegmentSectors, 0u);
    std::vector<uint8_t> expected(span * 512, 0);
    auto record = [&](const maptest::PlannedIo& p) {
        const std::vector<uint8_t> d = data(p);
        std::memcpy(expected.data() + (p.lba - base) * 512, d.data(), d.size());
    };
    // The stream detector marks the stream from its third 1024-sector unit;
    // the last write is the 16 sectors of the partial segment.
    ULONG64 groupsBeforeLast = 0;
    for (ULONG64 lba = base; lba < end; lba += 32) {
        const ULONG n = static_cast<ULONG>(end - lba < 32 ? end - lba : 32);
        groupsBeforeLast = cache().groupDestages;
        maptest::PlannedIo& w = io(true, lba, n, lba);
        ASSERT_EQ(w.request.status, 0) << lba << " detail " << w.request.detail;
        record(w);
    }
    harness().settle();
    EXPECT_GT(groupsBeforeLast, 0u);
    EXPECT_EQ(cache().groupDestages, groupsBeforeLast + 1) << "the last group, ending inside the volume's end";
    // Small writes into the last segment, each a partial one.
    struct Case {
        ULONG64 fromEnd;
        ULONG sectors;
    } cases[] = {{8, 8}, {16, 4}, {1, 1}, {12, 8}};
    ULONG seed = 300;
    for (const Case& c : cases) {
        maptest::PlannedIo& w = io(true, end - c.fromEnd, c.sectors, ++seed);
        ASSERT_EQ(w.request.status, 0) << "from end " << c.fromEnd << " detail " << w.request.detail;
        record(w);
        maptest::PlannedIo& r = io(false, end - kShort, kShort, 3);
        ASSERT_EQ(r.request.status, 0);
        EXPECT_EQ(0, std::memcmp(data(r).data(), expected.data() + (span - kShort) * 512, kShort * 512));
    }
    EXPECT_EQ(synchronize().status, 0);
    EXPECT_EQ(cache().dirtyCount, 0u);
    expectNothingBelowPastTheEnd();
    expectPoolsBack();
    harness().cutPower();
    restart(kSerials);
    ASSERT_NE(volume(), nullptr);
    maptest::PlannedIo& r = io(false, base, static_cast<ULONG>(span), 5);
    ASSERT_EQ(r.request.status, 0);
    EXPECT_TRUE(data(r) == expected);
}

// A write-back left dirty by the last write is written back by the idle
// destage alone (no flush), inside the volume.
TEST_F(VolCacheEndTest, TheIdleDestageWritesBackThePartialSegment) {
    bringUpVolume(VolCache::kWriteBack);
    const ULONG64 end = capacity();
    maptest::PlannedIo& w = io(true, end - kShort, kShort, 21);
    ASSERT_EQ(w.request.status, 0);
    ASSERT_EQ(cache().dirtyCount, 1u);
    harness().advanceSeconds(3);
    EXPECT_EQ(cache().dirtyCount, 0u);
    expectNothingBelowPastTheEnd();
    harness().runOnWorker([&] { volCache()->invalidateBlocks(); });
    maptest::PlannedIo& r = io(false, end - kShort, kShort, 4);
    ASSERT_EQ(r.request.status, 0);
    EXPECT_EQ(data(r), data(w));
    expectPoolsBack();
}

// The volume grows (as a migration's last unit makes it) while its old last,
// partial segment is cached: the sectors that became the volume's are read
// from the members, not from whatever the entry's memory held past the old
// end.
TEST_F(VolCacheEndTest, AfterTheVolumeGrowsTheSectorsPastTheOldEndAreLoaded) {
    bringUpVolume(VolCache::kWriteBack);
    const ULONG64 end = capacity();
    maptest::PlannedIo& w = io(true, end - kShort, kShort, 31);
    ASSERT_EQ(w.request.status, 0);
    ASSERT_EQ(synchronize().status, 0);
    ASSERT_NE(cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, (end - 1) / 32)), nullptr);
    // What the members hold just past the old end: the second member's last
    // 16 sectors of the volume's share (RAID 0, 128-sector strips).
    const ULONG64 strip = end / 128;
    ASSERT_EQ(strip % 2, 1u);
    const ULONG64 memberLba = (strip / 2) * 128 + end % 128;
    std::vector<uint8_t> beyond(kShort * 512);
    for (size_t i = 0; i < beyond.size(); ++i) beyond[i] = static_cast<uint8_t>(0x5A ^ (i / 512));
    ASSERT_TRUE(harness().disk(1).store().write(memberLba, kShort, beyond, true).ok());
    harness().runOnWorker([&] { volume()->capacity = end + kShort; });
    maptest::PlannedIo& r = io(false, end - kShort, 2 * kShort, 6);
    ASSERT_EQ(r.request.status, 0);
    const std::vector<uint8_t> got = data(r);
    EXPECT_EQ(0, std::memcmp(got.data(), data(w).data(), kShort * 512)) << "the cached part";
    EXPECT_EQ(0, std::memcmp(got.data() + kShort * 512, beyond.data(), kShort * 512)) << "the grown part";
    expectNothingBelowPastTheEnd();
    expectPoolsBack();
}

// A request reaching past the volume's end is refused by the volume as it
// is without a cache (detail 8), and leaves nothing in the cache.
TEST_F(VolCacheEndTest, ARequestPastTheEndIsRefusedByTheVolume) {
    bringUpVolume(VolCache::kWriteBack);
    const ULONG64 end = capacity();
    struct Case {
        bool write;
        ULONG64 lba;
        ULONG sectors;
    } cases[] = {{true, end - 8, 16}, {true, end, 8}, {false, end - 8, 16}, {false, end + 64, 32}};
    for (const Case& c : cases) {
        for (int touch = 0; touch < 2; ++touch) {
            maptest::PlannedIo& p = io(c.write, c.lba, c.sectors, 8);
            EXPECT_NE(p.request.status, 0) << c.write << " " << c.lba - end;
            EXPECT_EQ(p.request.detail, QobIoDetail::LbaOutOfRange) << c.write << " " << c.lba - end;
        }
    }
    EXPECT_EQ(cache().dirtyCount, 0u);
    EXPECT_EQ(synchronize().status, 0);
    expectNothingBelowPastTheEnd();
    expectPoolsBack();
}

}  // namespace
}  // namespace e2etest
