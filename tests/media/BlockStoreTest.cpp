// Reads, writes, bounds, trim, statistics, the write log and latency of the
// block store, on both logical sector sizes.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>

#include "MediaTestUtil.h"
#include "hw/media/BlockStore.h"
#include "hw/media/RamBacking.h"

namespace hbxhw::media {
namespace {

using testing::mediumTags;
using testing::readTags;
using testing::stamp;
using testing::writeTag;

// Serves as an LBA or count whose sum wraps around 64 bits, and as a latency figure that has to
// saturate.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The parameter is the logical sector size, so each test here runs once with 512-byte and once
// with 4096-byte sectors.
class SectorSizeTest : public ::testing::TestWithParam<uint32_t> {
protected:
    uint32_t ss() const { return GetParam(); }
};

TEST_P(SectorSizeTest, WrittenSectorsReadBackAndOthersReadZero)
{
    auto store = BlockStore::inRam({ss(), 1000});
    EXPECT_EQ(store->sectorSize(), ss());
    EXPECT_EQ(store->capacity(), 1000u);
    ASSERT_TRUE(writeTag(*store, 10, 5, 7).ok());
    ASSERT_TRUE(writeTag(*store, 999, 1, 8).ok());

    // Tag 0 stands for a sector never written. The write of 5 sectors at 10 covers 10 to 14, so 9
    // and 15 must still read 0.
    std::vector<uint32_t> expect(20, 0);
    for (int s = 10; s < 15; ++s) expect[s] = 7;
    EXPECT_EQ(readTags(*store, 0, 20), expect);
    EXPECT_EQ(readTags(*store, 998, 2), (std::vector<uint32_t>{0, 8}));

    // Byte-exact, not only the stamps.
    std::vector<uint8_t> buf(5 * ss());
    ASSERT_TRUE(store->read(10, 5, buf).ok());
    EXPECT_EQ(buf, stamp(ss(), 10, 5, 7));
}

TEST_P(SectorSizeTest, RamTakesMemoryOnlyForWrittenPages)
{
    // A 2 TiB drive with two writes far apart.
    const uint64_t capacity = (2ull << 40) / ss();
    // That is 2^32 sectors at 512 bytes, one more than a 32-bit LBA can number, and 2^29 at 4096.
    auto store = BlockStore::inRam({ss(), capacity});
    EXPECT_EQ(store->allocatedBytes(), 0u);
    ASSERT_TRUE(writeTag(*store, 0, 1, 1).ok());
    ASSERT_TRUE(writeTag(*store, capacity - 1, 1, 2).ok());
    // Both writes may still sit in the cache. After the flush each one occupies a page of its own
    // on the medium, which gives the count of two.
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(store->allocatedBytes(), 2u * RamBacking::kPageBytes);
    EXPECT_EQ(readTags(*store, capacity - 1, 1), (std::vector<uint32_t>{2}));

    // Zeros written where nothing was keep the store sparse.
    std::vector<uint8_t> zeros(8 * ss(), 0);
    // The last argument forces the write through to the medium, so the zeros reach the RAM backing
    // at once and the page count can be checked without a flush.
    ASSERT_TRUE(store->write(1000, 8, zeros, true).ok());
    EXPECT_EQ(store->allocatedBytes(), 2u * RamBacking::kPageBytes);
}

TEST_P(SectorSizeTest, TrimZeroesAndFreesWholePagesOnly)
{
    StoreConfig c;
    // With the cache off, writes land on the medium directly, so allocatedBytes() reflects them
    // without a flush.
    c.writeCacheEnabled = false;
    auto store = BlockStore::inRam({ss(), 64}, c);
    ASSERT_TRUE(writeTag(*store, 0, 40, 1).ok());
    const uint64_t before = store->allocatedBytes();
    // The trim covers sectors 3 to 32, so 0 to 2 and 33 to 39 keep their tag. Neither edge is
    // chosen to fall on a page boundary.
    ASSERT_TRUE(store->trim(3, 30).ok());
    std::vector<uint32_t> expect(40, 1);
    for (int s = 3; s < 33; ++s) expect[s] = 0;
    EXPECT_EQ(readTags(*store, 0, 40), expect);
    // This needs a page that lies wholly inside the trim. At 512-byte sectors the trim spans bytes
    // 1536 up to 16896, so a much larger RamBacking::kPageBytes would leave nothing to free.
    EXPECT_LT(store->allocatedBytes(), before);

    // Now the pages that were only partly trimmed are covered in full as well, so nothing may stay
    // allocated.
    ASSERT_TRUE(store->trim(0, 64).ok());
    EXPECT_EQ(store->allocatedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SectorSizeTest, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "S" + std::to_string(info.param); });

TEST(GeometryTest, UnsupportedGeometriesAreRefused)
{
    // The last two capacities do not overflow when turned into bytes: kMax / 512 sectors is 2^64 -
    // 512 bytes. They are refused by a size limit, so a check for multiplication overflow alone
    // would let them through.
    const Geometry bad[] = {{520, 100}, {1024, 100}, {0, 100}, {512, 0}, {512, kMax / 512}, {4096, kMax / 4096}};
    for (const Geometry& g : bad) {
        EXPECT_FALSE(geometryValid(g)) << g.sectorSize << "x" << g.capacity;
        EXPECT_THROW(RamBacking{g}, std::invalid_argument);
    }
    // 2^62 bytes is still accepted, which puts the limit somewhere between this and the two huge
    // cases above.
    EXPECT_TRUE(geometryValid({512, (1ull << 62) / 512}));
}

// ---------------------------------------------------------------------------
// Bounds: every kind of command, ranges at and past the end, wrapping ranges.

struct BoundsCase {
    uint64_t lba, count;
    Status status;
    // The first LBA that is not on the medium: the capacity when a range starts inside and runs
    // out, or the start itself when that is already past the end. Accepted ranges report 0.
    uint64_t failedLba;
};

class BoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(BoundsTest, EveryCommandChecksTheRangeBeforeTouchingAnything)
{
    const BoundsCase& c = GetParam();
    auto store = BlockStore::inRam({512, 100});
    store->log().setEnabled(true);
    // Written through to the medium, so that the last sector can be checked there with
    // mediumTags() after the rejected commands.
    ASSERT_TRUE(writeTag(*store, 99, 1, 5, true).ok());

    // A buffer sized for the in-range part only: an out-of-range command
    // must be turned away before the buffer is looked at.
    const uint64_t fits = c.lba < 100 ? std::min<uint64_t>(c.count, 100 - c.lba) : 0;
    std::vector<uint8_t> buf(size_t(fits) * 512, 0xEE);
    std::vector<uint8_t> data(size_t(fits) * 512, 0x11);
    // A braced list is evaluated left to right, so the read, the write and the trim run in that
    // order. For the range 99, 2 the buffers hold one sector while two are asked for, yet the
    // result must be OutOfRange and not an exception.
    const Result reads[] = {store->read(c.lba, c.count, buf), store->write(c.lba, c.count, data),
                            store->trim(c.lba, c.count)};
    for (const Result& r : reads) {
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.failedLba, c.failedLba);
    }
    if (c.status != Status::Ok) {
        EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0xEE));
        EXPECT_EQ(mediumTags(*store, 99, 1), (std::vector<uint32_t>{5}));
        // The three rejected commands count as failures only. The single success in the next line
        // is the setup write to sector 99.
        EXPECT_EQ(store->stats().failedCommands, 3u);
        EXPECT_EQ(store->stats().reads + store->stats().writes + store->stats().trims, 1u);
    }
}

// An empty range may start at the capacity but not beyond it. In the wrapping cases lba + count
// comes out small: 50 + kMax gives 49 and kMax + 2 gives 1, so a plain comparison of the sum with
// 100 would accept both.
INSTANTIATE_TEST_SUITE_P(Ranges, BoundsTest,
                         ::testing::Values(BoundsCase{99, 1, Status::Ok, 0},        // the last sector
                                           BoundsCase{0, 100, Status::Ok, 0},       // the whole medium
                                           BoundsCase{100, 0, Status::Ok, 0},       // empty, at the end
                                           BoundsCase{100, 1, Status::OutOfRange, 100},
                                           BoundsCase{99, 2, Status::OutOfRange, 100},
                                           BoundsCase{0, 101, Status::OutOfRange, 100},
                                           BoundsCase{101, 0, Status::OutOfRange, 101},
                                           BoundsCase{kMax, 2, Status::OutOfRange, kMax},  // wraps
                                           BoundsCase{50, kMax, Status::OutOfRange, 100},  // wraps
                                           BoundsCase{0, kMax, Status::OutOfRange, 100}));

TEST(BlockStoreTest, ShortBufferIsACallerBug)
{
    auto store = BlockStore::inRam({4096, 10});
    // One byte short of two sectors. A buffer that is too small raises an exception instead of
    // returning a status.
    std::vector<uint8_t> buf(4096 * 2 - 1);
    EXPECT_THROW(store->read(0, 2, buf), std::invalid_argument);
    EXPECT_THROW(store->write(0, 2, buf), std::invalid_argument);
    EXPECT_THROW(store->peekMedium(0, 2, buf), std::invalid_argument);
    // Sectors 9 and 10 do not fit on a 10-sector medium. The range is checked first, so the same
    // short buffer gives false here and no exception.
    EXPECT_FALSE(store->peekMedium(9, 2, buf));
}

// ---------------------------------------------------------------------------
// The cache as the host sees it.

TEST(BlockStoreTest, CachedWritesAreReadBackBeforeTheyReachTheMedium)
{
    auto store = BlockStore::inRam({512, 32});
    ASSERT_TRUE(writeTag(*store, 0, 8, 1).ok());
    // Sectors 4 to 7 are now in the cache twice, and reads as well as the later flush must give
    // the newer tag.
    ASSERT_TRUE(writeTag(*store, 4, 8, 2).ok());
    std::vector<uint32_t> visible{1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2};
    EXPECT_EQ(readTags(*store, 0, 12), visible);
    EXPECT_EQ(mediumTags(*store, 0, 12), std::vector<uint32_t>(12, 0));
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(mediumTags(*store, 0, 12), visible);
    EXPECT_TRUE(store->unflushed().empty());
}

TEST(BlockStoreTest, TrimBehaviourDecidesWhatTrimmedSectorsRead)
{
    for (TrimBehavior behavior : {TrimBehavior::Zeroes, TrimBehavior::Unchanged}) {
        StoreConfig c;
        c.trim = behavior;
        auto store = BlockStore::inRam({512, 16}, c);
        ASSERT_TRUE(writeTag(*store, 0, 4, 1, true).ok());
        ASSERT_TRUE(writeTag(*store, 4, 4, 2).ok());  // still cached
        // Sectors 2 and 3 are on the medium and 4 and 5 only in the cache, so one trim has to deal
        // with both places.
        ASSERT_TRUE(store->trim(2, 4).ok());
        const std::vector<uint32_t> expect = behavior == TrimBehavior::Zeroes
                                                 ? std::vector<uint32_t>{1, 1, 0, 0, 0, 0, 2, 2}
                                                 : std::vector<uint32_t>{1, 1, 1, 1, 2, 2, 2, 2};
        EXPECT_EQ(readTags(*store, 0, 8), expect);
        // Flushing must not bring trimmed data back: with Zeroes, the cached tag 2 of sectors 4
        // and 5 may not reach the medium.
        ASSERT_TRUE(store->flush().ok());
        EXPECT_EQ(mediumTags(*store, 0, 8), expect);
        // The sectors count as trimmed even when the behaviour leaves their contents unchanged.
        EXPECT_EQ(store->stats().trimmedSectors, 4u);
    }
}

// ---------------------------------------------------------------------------
// Bookkeeping.

TEST(BlockStoreTest, StatisticsCountCommandsAndSectors)
{
    auto store = BlockStore::inRam({512, 64});
    std::vector<uint8_t> buf(8 * 512);
    ASSERT_TRUE(store->write(0, 8, buf).ok());
    ASSERT_TRUE(store->write(8, 2, buf, true).ok());
    ASSERT_TRUE(store->read(0, 4, buf).ok());
    ASSERT_TRUE(store->flush().ok());
    ASSERT_TRUE(store->trim(0, 16).ok());
    EXPECT_EQ(store->read(64, 1, buf).status, Status::OutOfRange);

    const StoreStats& s = store->stats();
    // Two writes, one read, one flush, one trim and the rejected read. The rejected one is counted
    // here and in failedCommands, but not in reads.
    EXPECT_EQ(s.commands, 6u);
    EXPECT_EQ(s.writes, 2u);
    EXPECT_EQ(s.fuaWrites, 1u);
    EXPECT_EQ(s.writtenSectors, 10u);
    EXPECT_EQ(s.reads, 1u);
    EXPECT_EQ(s.readSectors, 4u);
    EXPECT_EQ(s.flushes, 1u);
    EXPECT_EQ(s.trims, 1u);
    EXPECT_EQ(s.trimmedSectors, 16u);
    EXPECT_EQ(s.failedCommands, 1u);
    store->resetStats();
    EXPECT_EQ(store->stats().commands, 0u);
}

TEST(WriteLogTest, RecordsChangesInOrderOnlyWhileEnabled)
{
    auto store = BlockStore::inRam({512, 64});
    // This write goes unlogged but leaves sector 0 dirty, which is why the logged flush further
    // down commits two sectors.
    ASSERT_TRUE(writeTag(*store, 0, 1, 1).ok());
    EXPECT_TRUE(store->log().entries().empty());  // off by default

    store->log().setEnabled(true);
    store->log().setHashing(true);
    const auto data = stamp(512, 3, 2, 9);
    ASSERT_TRUE(store->write(3, 2, data, true).ok());
    ASSERT_TRUE(writeTag(*store, 5, 1, 10).ok());
    std::vector<uint8_t> buf(512);
    ASSERT_TRUE(store->read(0, 1, buf).ok());  // reads are not logged
    ASSERT_TRUE(store->flush().ok());
    ASSERT_TRUE(store->trim(8, 4).ok());
    EXPECT_EQ(store->write(70, 1, buf).status, Status::OutOfRange);

    const auto& e = store->log().entries();
    // Two writes, the flush, the trim and the rejected write. A failed command is logged too, with
    // its status.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].kind, LogKind::Write);
    EXPECT_EQ(e[0].lba, 3u);
    EXPECT_EQ(e[0].count, 2u);
    EXPECT_TRUE(e[0].fua);
    EXPECT_FALSE(e[0].cached);
    EXPECT_EQ(e[0].hash, WriteLog::hash(data.data(), data.size()));
    EXPECT_TRUE(e[1].cached);
    EXPECT_FALSE(e[1].fua);
    EXPECT_EQ(e[2].kind, LogKind::Flush);
    EXPECT_EQ(e[2].count, 2u);  // the dirty sectors it committed: 0 (before logging) and 5
    EXPECT_EQ(e[3].kind, LogKind::Trim);
    EXPECT_EQ(e[3].lba, 8u);
    EXPECT_EQ(e[3].count, 4u);
    EXPECT_EQ(e[4].status, Status::OutOfRange);
    // Only rising order is required; gaps between the numbers are allowed.
    for (size_t i = 1; i < e.size(); ++i) EXPECT_GT(e[i].seq, e[i - 1].seq);
    // The sequence numbers are the ones the unflushed list and the power-loss
    // report use.
    ASSERT_TRUE(writeTag(*store, 20, 1, 11).ok());
    // The earlier flush emptied the list, so the write to sector 20 is its first entry.
    EXPECT_EQ(store->unflushed().at(0).seq, store->log().entries().back().seq);

    // Clearing drops the entries but leaves logging on, so the next write is recorded. Turning
    // logging off later keeps the entry already there.
    store->log().clear();
    store->log().setHashing(false);
    ASSERT_TRUE(writeTag(*store, 0, 1, 1).ok());
    ASSERT_EQ(store->log().entries().size(), 1u);
    EXPECT_FALSE(store->log().entries()[0].hash.has_value());
    store->log().setEnabled(false);
    ASSERT_TRUE(writeTag(*store, 0, 1, 1).ok());
    EXPECT_EQ(store->log().entries().size(), 1u);
}

// ---------------------------------------------------------------------------
// Latency.

TEST(LatencyTest, FixedPlusPerSectorPlusBoundedSeededJitter)
{
    StoreConfig c;
    c.seed = 77;
    auto store = BlockStore::inRam({512, 1000}, c);
    std::vector<uint8_t> buf(100 * 512);
    EXPECT_EQ(store->read(0, 8, buf).latency, 0u);  // nothing configured

    // The three figures are the fixed cost, the cost per sector and the largest jitter. A read of
    // 8 sectors takes 500 + 8 * 10 = 580.
    store->latency().set(OpKind::Read, {500, 10, 0});
    store->latency().set(OpKind::Write, {1000, 20, 300});
    store->latency().set(OpKind::Flush, {2000, 5, 0});
    EXPECT_EQ(store->read(0, 8, buf).latency, 580u);
    EXPECT_EQ(store->read(0, 100, buf).latency, 1500u);

    std::vector<uint64_t> jittered;
    for (int i = 0; i < 50; ++i) {
        // Without jitter this takes 1000 + 4 * 20 = 1080, and jitter adds up to 300. All 50 writes
        // hit the same four sectors, so the flush below pays for 4 and not 200.
        const uint64_t t = store->write(0, 4, buf).latency;
        EXPECT_GE(t, 1080u);
        EXPECT_LE(t, 1380u);
        jittered.push_back(t);
    }
    EXPECT_GT(std::set<uint64_t>(jittered.begin(), jittered.end()).size(), 10u);

    // A flush pays for the distinct dirty sectors it commits; an empty one
    // only the fixed part.
    EXPECT_EQ(store->flush().latency, 2000u + 5 * 4);
    EXPECT_EQ(store->flush().latency, 2000u);

    // A rejected command pays the fixed part and draws no jitter.
    EXPECT_EQ(store->write(2000, 1, buf).latency, 1000u);

    // Same seed, same figures.
    auto again = BlockStore::inRam({512, 1000}, c);
    again->latency().set(OpKind::Write, {1000, 20, 300});
    // The first store also ran reads before its writes. The figures match only as long as those
    // jitter-free reads do not shift the random sequence the writes draw from.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(again->write(0, 4, buf).latency, jittered[i]);
}

TEST(LatencyTest, HugeFiguresSaturate)
{
    LatencyModel m(1);
    m.set(OpKind::Read, {kMax - 5, kMax / 2, kMax});
    // Both the product 3 * (kMax / 2) and the sum with the fixed part exceed 64 bits, and the
    // result must stick at kMax instead of wrapping to a small figure.
    EXPECT_EQ(m.sample(OpKind::Read, 3), kMax);
    // With a jitter limit of kMax, limit + 1 wraps to 0, so it cannot serve as the divisor or
    // bound of a draw.
    m.set(OpKind::Read, {1, 0, kMax});
    (void)m.sample(OpKind::Read, 0);  // the full-range jitter draws without a bound
}

// With a clock the transfers take turns on the medium: commands queued at
// once finish one transfer apart, their access parts overlapping; an idle
// medium times a command as the clockless model does.
TEST(LatencyTest, QueuedTransfersShareTheMedium)
{
    int64_t now = 1000;
    LatencyModel m(1);
    m.set(OpKind::Write, {100, 10, 0});
    m.set(OpKind::Read, {50, 5, 0});
    // The clock reads the local variable by reference, so assigning to now moves the model's time.
    m.setClock([&] { return now; });
    EXPECT_EQ(m.sample(OpKind::Write, 8), 180u);       // 100 access + 80 transfer
    // Both writes are issued at 1000. The first holds the medium until 1180, the second transfers
    // until 1260, and its own access time passes while it waits.
    EXPECT_EQ(m.sample(OpKind::Write, 8), 260u);       // waits for the first transfer
    EXPECT_EQ(m.sample(OpKind::Read, 4), 280u);        // reads share the same medium
    // Time is now 2000, past the end of the last transfer at 1280, so the next write does not
    // queue.
    now += 1000;                                        // the medium went idle meanwhile
    EXPECT_EQ(m.sample(OpKind::Write, 8), 180u);
    // A long stream moves the per-sector rate whatever the queue depth.
    now = 10'000;
    uint64_t last = 0;
    // Every write is issued at the same instant, so the transfers of 256 * 10 = 2560 line up and
    // the access cost of 100 shows only once.
    for (int i = 0; i < 32; ++i) last = m.sample(OpKind::Write, 256);
    EXPECT_EQ(last, 100u + 32 * 2560);
    // Without a clock the backlog of the stream no longer counts, and a command costs its plain
    // figure again.
    m.setClock(nullptr);
    EXPECT_EQ(m.sample(OpKind::Write, 8), 180u);
}

TEST(LatencyTest, SequentialBandwidthFollowsThePerSectorCostAndSectorSize)
{
    LatencyModel m;
    EXPECT_EQ(m.sequentialBytesPerSecond(OpKind::Write, 512), 0u);  // nothing modelled: no limit
    m.set(OpKind::Write, {1000, 4, 100});
    // Latency units are 100 ns: 4 per sector is 400 ns for 512 bytes, or 1.28 GB/s. The fixed cost
    // and the jitter do not enter into it.
    EXPECT_EQ(m.sequentialBytesPerSecond(OpKind::Write, 512), 1'280'000'000u);
    // Each kind of drive has a bandwidth, the same in bytes at either sector size.
    for (DriveKind kind : {DriveKind::NvmeSsd, DriveKind::SataSsd, DriveKind::SataHdd}) {
        LatencyModel small, large;
        small.set(typicalTiming(kind, 512));
        large.set(typicalTiming(kind, 4096));
        for (OpKind op : {OpKind::Read, OpKind::Write}) {
            const uint64_t bw = small.sequentialBytesPerSecond(op, 512);
            EXPECT_GT(bw, 100'000'000u) << unsigned(kind);
            EXPECT_LT(bw, 8'000'000'000u) << unsigned(kind);
            // Equal bytes per second means that a 4096-byte sector must cost eight times as much
            // as a 512-byte one in typicalTiming().
            EXPECT_EQ(large.sequentialBytesPerSecond(op, 4096), bw) << unsigned(kind);
        }
    }
    LatencyModel nvme, hdd;
    nvme.set(typicalTiming(DriveKind::NvmeSsd, 512));
    hdd.set(typicalTiming(DriveKind::SataHdd, 512));
    EXPECT_GT(nvme.sequentialBytesPerSecond(OpKind::Write, 512), 4 * hdd.sequentialBytesPerSecond(OpKind::Write, 512));
}

}  // namespace
}  // namespace hbxhw::media
