// The sequential-stream detector that marks host requests continuing a
// stream: opening a stream after three unit crossings, marking what follows,
// and leaving random requests alone.
#include <gtest/gtest.h>

#include <cstring>

#include "raid/volume/IoPathMgr.h"

namespace {

class SeqStreamDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&detector, 0, sizeof(detector));
        detector.reset(128);
    }
    SeqStreamDetector detector;
};

TEST_F(SeqStreamDetectorTest, ResetEmptiesEverySlot) {
    EXPECT_TRUE(detector.enabled);
    EXPECT_EQ(detector.unitSize, 1024u);
    EXPECT_EQ(detector.unitShift, 10u);
    EXPECT_EQ(detector.unitMask, 0xFFFFFC00u);
    EXPECT_EQ(detector.strip, 128u);
    EXPECT_EQ(detector.activeStreams, 0);
    for (const SeqStreamDetector::Slot& slot : detector.slots) {
        EXPECT_EQ(slot.lastUnit, SeqStreamDetector::kEmpty);
        EXPECT_EQ(slot.score, 0);
        EXPECT_FALSE(slot.sequential);
    }
}

// 128-sector sequential reads from a unit's start: a request that enters a
// new unit is a crossing; the ones inside a unit say nothing until a stream is
// open. A stream from the volume's first sector (whose predecessor lies
// before the volume) behaves as one from any other unit.
class SeqStreamFromTest : public SeqStreamDetectorTest, public ::testing::WithParamInterface<ULONG64> {};

TEST_P(SeqStreamFromTest, ASequentialReadOpensAStreamAtTheThirdUnitCrossing) {
    struct Step {
        ULONG64 offset;  // from the stream's first LBA
        LONG result;
        LONG slot7Score;  // -1: not checked
    };
    const Step steps[] = {
        {0, SeqStreamDetector::kCrossingNoStream, 15},
        {128, SeqStreamDetector::kNotSequential, 15},
        {896, SeqStreamDetector::kNotSequential, 15},
        {1024, SeqStreamDetector::kCrossingNoStream, 30},
        {1152, SeqStreamDetector::kNotSequential, 30},
        {2048, SeqStreamDetector::kStreamOpened, 45},
        {2176, SeqStreamDetector::kContinuesStream, -1},
        {2944, SeqStreamDetector::kContinuesStream, -1},
        {3072, SeqStreamDetector::kContinuesStream, 60},
        {3200, SeqStreamDetector::kContinuesStream, -1},
        {4096, SeqStreamDetector::kContinuesStream, 67},
    };
    const ULONG64 base = GetParam();
    for (const Step& step : steps) {
        SCOPED_TRACE(base + step.offset);
        EXPECT_EQ(detector.check(base + step.offset, 128), step.result);
        if (step.slot7Score >= 0) {
            EXPECT_EQ(detector.slots[7].score, step.slot7Score);
        }
    }
    EXPECT_TRUE(detector.slots[7].sequential);
    EXPECT_EQ(detector.slots[7].lastUnit, base / 1024 + 3) << "the unit before the last one entered";
    EXPECT_EQ(detector.activeStreams, 1);
    EXPECT_EQ(detector.lastHit, 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(detector.slots[i].lastUnit, SeqStreamDetector::kEmpty) << i;
    }
    // A random request far from the stream is not marked.
    EXPECT_EQ(detector.check(base + 500000, 8), SeqStreamDetector::kNotSequential);
}

INSTANTIATE_TEST_SUITE_P(Start, SeqStreamFromTest, ::testing::Values(8192, 0));

TEST_F(SeqStreamDetectorTest, ARandomRequestAwayFromTheStreamIsNotMarked) {
    for (ULONG64 lba = 8192; lba < 10240 + 128; lba += 128) detector.check(lba, 128);
    ASSERT_EQ(detector.activeStreams, 1);
    // Inside one unit far from the stream, and crossing units far from it.
    EXPECT_EQ(detector.check(500000, 8), SeqStreamDetector::kNotSequential);
    EXPECT_EQ(detector.check(921600 - 4, 8), SeqStreamDetector::kNotSequential);
    // The stream itself goes on being recognised.
    EXPECT_EQ(detector.check(10240 + 128, 128), SeqStreamDetector::kContinuesStream);
}

}  // namespace
