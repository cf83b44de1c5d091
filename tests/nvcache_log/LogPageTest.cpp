// The delta log's page as it is built in memory: the block format, the
// records, free frames folded into runs, the full-block rule, and how one page
// write is split at the end of the circular area.
#include <gtest/gtest.h>

#include <cstring>

#include "nvcache_log/LogFixture.h"

namespace nvlogtest {
namespace {

// Copies the bytes out instead of casting the pointer, so no alignment of the page buffer is
// assumed.
ULONG wordAt(const UCHAR* p, ULONG offset) {
    ULONG v;
    std::memcpy(&v, p + offset, 4);
    return v;
}
USHORT halfAt(const UCHAR* p, ULONG offset) {
    USHORT v;
    std::memcpy(&v, p + offset, 2);
    return v;
}

// Adds three neighbouring frames one at a time and looks at the block after each step, since the
// change from a single word to a run happens at the second frame.
TEST_F(LogTest, FreeFramesInARowFoldIntoOneRunRecordOnlyWithCompactRecords) {
    struct Case {
        bool compact;
        ULONG records;   // after 100, 101, 102
        ULONG words;
        USHORT runLength;
    };
    bootRig();
    for (const Case c : {Case{true, 1, 0, 3}, Case{false, 0, 3, 0}}) {
        SCOPED_TRACE(c.compact ? "compact" : "plain");
        buildObjects(c.compact);
        // Fetched again for each case, because buildObjects has just made a new log with its own
        // page.
        const UCHAR* b = log->page();
        const ULONG gen = log->generation();
        EXPECT_EQ(wordAt(b, 0), gen);
        EXPECT_EQ(wordAt(b, 508), gen);

        harness().runOnWorker([&] { ASSERT_TRUE(log->addFreeFrame(100)); });
        // A lone free frame is not a record. It takes one word at the block's end and is counted
        // at byte 8, while the record count stays 0.
        EXPECT_EQ(wordAt(b, 4), 0u);
        EXPECT_EQ(wordAt(b, 8), 1u);
        EXPECT_EQ(wordAt(b, 504), 100u) << "one free-frame word for 100";
        harness().runOnWorker([&] { ASSERT_TRUE(log->addFreeFrame(101)); });
        if (c.compact) {
            EXPECT_EQ(wordAt(b, 8), 0u) << "the word for 100 went into the run";
            EXPECT_EQ(b[12], NvcLogRec::FreeRun);
            // The run record at byte 12 holds its length at 14 and its first frame at 16, so
            // adding 102 only raises the length from 2 to 3.
            EXPECT_EQ(halfAt(b, 14), 2);
            EXPECT_EQ(wordAt(b, 16), 100u);
        }
        harness().runOnWorker([&] { ASSERT_TRUE(log->addFreeFrame(102)); });
        EXPECT_EQ(wordAt(b, 4), c.records);
        EXPECT_EQ(wordAt(b, 8), c.words);
        if (c.compact) {
            EXPECT_EQ(halfAt(b, 14), c.runLength) << "{100, run 3}";
        } else {
            // Words grow downwards from 504 towards the records, one every four bytes: 100 at 504,
            // 101 at 500, 102 at 496.
            EXPECT_EQ(wordAt(b, 500), 101u);
            EXPECT_EQ(wordAt(b, 496), 102u);
        }
        // Holds in both modes: the frames to hand back are gathered into runs apart from the way
        // the block stores them.
        EXPECT_EQ(log->runCount(), 1u) << "one run of three to hand back after the write";
    }
}

TEST_F(LogTest, RecordsHaveTheirFormatAndABlockIsFullBelowTwentyFourFreeBytes) {
    bootRig();
    const UCHAR* b = log->page();
    // The values have distinct bytes, so a swapped field or byte order shows up in the comparison:
    // 0x12345 must appear as 45 23 01 00.
    const NvcPackedEntry e{0x12345, 0x00F0, 0x42, 0};
    harness().runOnWorker([&] {
        ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 7, e));
        ASSERT_TRUE(log->addFrameRecord(NvcLogRec::FrameState, 8, e));
        // The offset 0x13 is larger than a frame's sector index; the record keeps its low four
        // bits, 3, as the expected bytes show.
        ASSERT_TRUE(log->addMultiFrame(true, 9, 4, e, 0x13));
        ASSERT_TRUE(log->addMultiFrame(false, 20, 2, e, 0x5));
        ASSERT_TRUE(log->addCleanBatch(77));
        EXPECT_FALSE(log->addFrameRecord(NvcLogRec::FreeRun, 1, e)) << "not a frame record";
    });
    struct Rec {
        ULONG at;
        std::vector<UCHAR> bytes;
    };
    // Offsets follow from the record lengths: 12 + 12 = 24, + 8 = 32, + 16 = 48, + 12 = 60. The
    // refused FreeRun call must leave no trace, so the count stays 5.
    const Rec recs[] = {
        {12, {0, 0x42, 0xF0, 0, 7, 0, 0, 0, 0x45, 0x23, 1, 0}},
        {24, {1, 0x42, 0xF0, 0, 8, 0, 0, 0}},
        {32, {3, 0x42, 4, 0, 0x45, 0x23, 1, 0, 9, 0, 0, 0, 3, 0, 0, 0}},
        {48, {4, 0x42, 2, 0, 20, 0, 0, 0, 5, 0, 0, 0}},
        {60, {2, 0, 0, 0, 77, 0, 0, 0}},
    };
    for (const Rec& r : recs) {
        EXPECT_EQ(std::vector<UCHAR>(b + r.at, b + r.at + r.bytes.size()), r.bytes) << "record at " << r.at;
    }
    EXPECT_EQ(wordAt(b, 4), 5u);

    // Fill the first block: records of 12 bytes until fewer than 24 bytes
    // are free, then the next record opens block 1 with the generation in it.
    ULONG added = 5;
    harness().runOnWorker([&] {
        while (!log->blockFull()) {
            ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 1, e));
            ++added;
        }
        // Filling a block does not move the page on; the next record does, which is why block 0 is
        // still current here.
        EXPECT_EQ(log->currentBlock(), 0u);
        ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 2, e));
    });
    EXPECT_EQ(wordAt(b, 4), added);
    EXPECT_EQ(log->currentBlock(), 1u);
    EXPECT_EQ(wordAt(b + 512, 0), log->generation());
    EXPECT_EQ(wordAt(b + 512, 508), log->generation());
    EXPECT_EQ(wordAt(b + 512, 4), 1u);

    // The last block of the page does not close: the caller must flush.
    harness().runOnWorker([&] {
        // Block 1 is already open, so the loop starts at 2 and each step opens block i. After it
        // the last block is current and the next close must return false.
        for (ULONG i = 2; i < NvCacheDeltaLog::kPageBlocks; ++i) EXPECT_TRUE(log->closeCurrRecAndSkipToNext());
        EXPECT_FALSE(log->closeCurrRecAndSkipToNext());
        while (!log->blockFull()) ASSERT_TRUE(log->addFrameRecord(NvcLogRec::FrameState, 3, e));
        EXPECT_FALSE(log->addFrameRecord(NvcLogRec::FrameState, 3, e)) << "page full";
        EXPECT_FALSE(log->addFreeFrames(500, 128)) << "a whole PRB does not fit: none of it is recorded";
    });
    // closeBlockOrFlush on the last block: the page goes out, then the
    // completion runs with room in a fresh block.
    seen.clear();
    const std::vector<ULONG_PTR> got = runCollect([&](const QobEvent& done) { log->closeBlockOrFlush(done); });
    EXPECT_EQ(got, std::vector<ULONG_PTR>{NvcLogNotify::Written});
    // One synchronize and one write: the page did not cross the end of the area, so it went out in
    // a single piece.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].command, QobIoCmd::Synchronize) << "the frame data the records describe goes first";
    EXPECT_EQ(seen[1].bytes, 4096u);
    EXPECT_EQ(log->currentBlock(), 0u);
    EXPECT_FALSE(log->blockFull());
}

// Checks the split as plain arithmetic, without a booted log, since planWrite needs nothing but
// its arguments.
TEST(LogPlanTest, APageWriteIsSplitAtTheAreaEnd) {
    constexpr ULONG kStart = 0x130, kSectors = 49152, kEnd = kStart + kSectors;
    struct Case {
        ULONG next, sectors, pieces, firstSectors, secondFirstBlock;
    };
    // The second row ends exactly at the area's end and must not yield an empty second piece. In
    // the third, 3 sectors remain before the end, so the other 5 go to the start, taken from block
    // 3 of the page.
    const Case cases[] = {
        {kStart, 8, 1, 8, 0},
        {kEnd - 8, 8, 1, 8, 0},
        {kEnd - 3, 8, 2, 3, 3},
        {kEnd - 1, 2, 2, 1, 1},
    };
    for (const Case& c : cases) {
        NvCacheDeltaLog::Piece p[2];
        ASSERT_EQ(NvCacheDeltaLog::planWrite(c.next, c.sectors, kStart, kSectors, p), c.pieces) << c.next;
        EXPECT_EQ(p[0].nba, c.next);
        EXPECT_EQ(p[0].sectors, c.firstSectors);
        // The second piece is examined only when planWrite reports it, as its contents mean
        // nothing otherwise.
        if (c.pieces == 2) {
            EXPECT_EQ(p[1].nba, kStart) << "the rest at the area's start";
            EXPECT_EQ(p[1].firstBlock, c.secondFirstBlock);
            EXPECT_EQ(p[0].sectors + p[1].sectors, c.sectors);
        }
    }
}

}  // namespace
}  // namespace nvlogtest
