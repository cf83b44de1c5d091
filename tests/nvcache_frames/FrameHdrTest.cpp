// The frame header: its sector-validity operations, the free-key rule and
// the wiper's walk over the frames.
#include <vector>

#include "nvcache_frames/NvcTrace.h"
#include "raid/nvcache/NvCacheFrameHdr.h"

namespace nvframes {
namespace {

// Checks the frame header alone, on headers built in memory with no drive behind them. In the mask
// a set bit n means sector n is invalid, so making a range valid clears bits and invalidating one
// sets them. The first tests work on single headers, and the walk tests put several in an array
// and step a cursor over it. The cursor holds the whole state of a walk, so each call carries on
// where the previous one stopped.
class FrameHdrTest : public NvcTest {};

NvCacheFrameHdr frameWithMask(ULONG mask) {
    NvCacheFrameHdr h{};
    h.setInvalidMask(mask);
    return h;
}

TEST_F(FrameHdrTest, ValidityOfSectorRanges) {
    struct Case {
        ULONG mask;
        ULONG offset, length;
        bool allValid;
        ULONG maskOnceValid;
    };
    // In the case 0xF00F with range 3+2, sector 3 is invalid, so the range is not all valid.
    // Clearing bits 3 and 4 then gives 0xF007, since bit 4 was clear already.
    const Case cases[] = {
        // A one-sector write at offset 15 of an empty frame.
        {0xFFFF, 15, 1, false, 0x7FFF},
        {0x7FFF, 15, 1, true, 0x7FFF},
        {0x7FFF, 14, 2, false, 0x3FFF},
        {0xFFFF, 0, 16, false, 0x0000},
        {0x0000, 0, 16, true, 0x0000},
        {0xF00F, 4, 8, true, 0xF00F},
        {0xF00F, 3, 2, false, 0xF007},
        {0xFFFF, 7, 0, true, 0xFFFF},  // an empty range holds nothing invalid
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "mask " << c.mask << " range " << c.offset << "+" << c.length);
        NvCacheFrameHdr h = frameWithMask(c.mask);
        EXPECT_EQ(h.allValid(c.offset, c.length), c.allValid);
        // The result is the mask as it would be once the range is valid. The header keeps its old
        // mask until the caller stores the result with setInvalidMask.
        EXPECT_EQ(h.getPerSectorValidity(c.offset, c.length), c.maskOnceValid);
        EXPECT_EQ(h.invalidMask(), c.mask) << "asking changes nothing";
    }
    NvCacheFrameHdr written = frameWithMask(0xFFFF);
    written.setInvalidMask(written.getPerSectorValidity(15, 1));
    EXPECT_TRUE(written.allValid(15, 1));
    // Only bit 15 was cleared, leaving 0x7FFF, so sector 14 still makes this range invalid.
    EXPECT_FALSE(written.allValid(14, 2));
    EXPECT_FALSE(checkFailed());
}

TEST_F(FrameHdrTest, InvalidatingARangeClearsTheWipedMark) {
    NvCacheFrameHdr h = frameWithMask(0x0000);
    h.setInvalidWiped(true);
    h.setAfrIndex(0x1234);
    // Sectors 2 to 4 become invalid, which sets bits 0x1C. The wiped mark has to go with them,
    // because nextFrameToWipe skips marked frames and would pass over the newly invalid sectors.
    h.resetPerSectorValidity(2, 3);
    EXPECT_EQ(h.invalidMask(), 0x001Cu);
    EXPECT_FALSE(h.invalidWiped());
    EXPECT_EQ(h.afrIndex(), 0x1234u) << "the request index shares the word";
}

TEST_F(FrameHdrTest, RangesOutOfBoundsChangeNothingAndFailTheCheckOnlyWithChecksOn) {
    struct Case {
        ULONG offset, length;
        const char* text;
    };
    // A frame has 16 sectors, so the first case starts just past the end and the second is one
    // sector too long. In the third the 32-bit sum wraps to 0xFFFFFFFE.
    const Case cases[] = {{16, 1, "allValid"}, {0, 17, "allValid"}, {0xFFFFFFFF, 0xFFFFFFFF, "allValid"}};
    for (bool on : {false, true}) {
        engineGlobals().conditionalChecksForRelease = on ? 1 : 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "checks " << on << " range " << c.offset << "+" << c.length);
            // Lines left by an earlier case could otherwise satisfy the trace expectations of this
            // one.
            traceLines().clear();
            NvCacheFrameHdr h = frameWithMask(0x0F0F);
            h.setInvalidWiped(true);
            EXPECT_FALSE(h.allValid(c.offset, c.length));
            EXPECT_EQ(h.getPerSectorValidity(c.offset, c.length), 0x0F0Fu);
            h.resetPerSectorValidity(c.offset, c.length);
            EXPECT_EQ(h.invalidMask(), 0x0F0Fu);
            EXPECT_TRUE(h.invalidWiped());
            EXPECT_EQ(checkFailed(), on);
            EXPECT_EQ(traced("allValid: lbaOffset or length out of bounds"), on);
            EXPECT_EQ(traced("resetPerSectorValidity: lbaOffset or length invalid"), on);
        }
    }
}

TEST_F(FrameHdrTest, FreeKeysAndMakingAFrameFree) {
    // The free key is the frame number with its bits inverted, so higher frames get lower keys.
    EXPECT_EQ(nvcFreeKey(5), 0xFFFFFFFAu);
    const ULONG allocated = 1152;
    const ULONG limit = nvcFreeKeyLimit(allocated);
    EXPECT_GE(nvcFreeKey(5), limit) << "frame 5's key reads as free";
    // The last allocated frame has the lowest free key, 0xFFFFFB80 for frame 1151, so the limit
    // must not lie above it.
    EXPECT_GE(nvcFreeKey(allocated - 1), limit);
    EXPECT_LT(limit - 1, limit);

    // Everything is set away from its free value first, so the whole-word comparisons below show
    // what makeFree resets and what it keeps.
    NvCacheFrameHdr h{};
    h.setLeftIdx(0x123456);
    h.setRightIdx(0x654321);
    h.setRed(true);
    h.setFrameType(NvBootLruList);
    h.setDirty(true);
    h.setBad(true);
    h.setZeroFill(true);
    h.setInCleanArea(true);
    h.setDemoting(true);
    h.setInvalidWiped(true);
    h.setAfrIndex(9);
    h.setInvalidMask(0);
    h.segment = 77;
    h.makeFree(5);
    EXPECT_EQ(h.segment, 0xFFFFFFFAu);
    EXPECT_EQ(h.word0, 0x123456u | NvCacheFrameHdr::kRed | (NvBootLruList << 25)) << "links, colour, type stay";
    EXPECT_EQ(h.word1, 0x654321u);
    // All 16 sectors are invalid again, and the request index 9 is gone from the upper bits.
    EXPECT_EQ(h.word3, 0xFFFFu);
}

// ---------------------------------------------------------------- wiper walk

struct Frames {
    std::vector<NvCacheFrameHdr> headers;
    NvCacheFrameCursor cursor(ULONG start = 0) {
        // The cursor points into the vector, so the Frames object must outlive it and must not
        // grow meanwhile. Sector s of frame f lies at 0x1000 + 16 * f + s.
        return {headers.data(), static_cast<ULONG>(headers.size()), 0x1000, 0, 0, headers.data() + start};
    }
};

Frames framesWithMasks(std::initializer_list<ULONG> masks) {
    Frames f;
    for (ULONG m : masks) f.headers.push_back(frameWithMask(m));
    return f;
}

TEST_F(FrameHdrTest, CursorRunsOfOneFrame) {
    struct Case {
        ULONG mask;
        std::vector<std::pair<ULONG, ULONG>> runs;  // (sector, count)
    };
    const Case cases[] = {
        {0xF00F, {{0, 4}, {12, 4}}},
        {0xFFFF, {{0, 16}}},
        {0x0000, {}},
        {0x8001, {{0, 1}, {15, 1}}},
        {0x5555, {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}, {12, 1}, {14, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "mask " << c.mask);
        // Valid frames on both sides would expose a walk that strayed out of the middle frame,
        // whose first sector is at 0x1000 + 16.
        Frames f = framesWithMasks({0, c.mask, 0});
        NvCacheFrameCursor cursor = f.cursor(1);
        std::vector<std::pair<ULONG, ULONG>> runs;
        for (NvcSectorRun r = NvCacheFrameHdr::getNextInvalidSector(cursor); r.sectors != 0;
             r = NvCacheFrameHdr::getNextInvalidSector(cursor)) {
            runs.emplace_back(static_cast<ULONG>(r.nba - (0x1000 + 16)), r.sectors);
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(cursor.sector, 16u);
    }
}

TEST_F(FrameHdrTest, CursorWalksOnToLaterFramesAndEndsAfterEveryFrame) {
    Frames f = framesWithMasks({0xF00F, 0x0000, 0x0002, 0x0001, 0x0000});
    NvCacheFrameCursor cursor = f.cursor();
    std::vector<std::pair<ULONG64, ULONG>> runs;
    int zeroCounts = 0;
    // A zero count does not end this walk, as it may only mean that the current frame has no more
    // runs. The end is a null current frame, and the cap of 20 stops a walk that never gets there.
    while (cursor.current != nullptr && zeroCounts < 20) {
        NvcSectorRun r = NvCacheFrameHdr::nextInvalidRun(cursor);
        if (r.sectors == 0) {
            ++zeroCounts;
            continue;
        }
        runs.emplace_back(r.nba, r.sectors);
    }
    const std::vector<std::pair<ULONG64, ULONG>> expected = {
        {0x1000, 4}, {0x1000 + 12, 4}, {0x1000 + 2 * 16 + 1, 1}, {0x1000 + 3 * 16, 1}};
    EXPECT_EQ(runs, expected);
    EXPECT_EQ(cursor.current, nullptr);
    // The count is of moves to another frame, so five frames give four.
    EXPECT_EQ(cursor.framesVisited, 4u);
    EXPECT_LT(zeroCounts, 20) << "the walk ends";
}

TEST_F(FrameHdrTest, NextFrameToWipeSkipsWipedAndValidFramesAndWraps) {
    Frames f = framesWithMasks({0x0001, 0x0000, 0x8000, 0x00F0, 0x0000});
    // Sector 15 of this frame is invalid, but the mark alone makes the search skip it.
    f.headers[2].setInvalidWiped(true);
    NvCacheFrameCursor cursor = f.cursor(1);
    EXPECT_EQ(NvCacheFrameHdr::nextFrameToWipe(cursor), &f.headers[3]);
    cursor.sector = 8;  // past frame 3's invalid sectors
    // Frame 0 has only sector 0 invalid, so finding it shows that the search restarts at sector 0
    // in each new frame instead of keeping the 8.
    EXPECT_EQ(NvCacheFrameHdr::nextFrameToWipe(cursor), &f.headers[0]) << "wraps after the last frame";
    EXPECT_EQ(cursor.framesVisited, 4u);
    // This steps past frame 0's only invalid sector. The next frame would be frame 1, where the
    // walk began, so it ends.
    cursor.sector = 1;
    EXPECT_EQ(NvCacheFrameHdr::nextFrameToWipe(cursor), nullptr) << "every frame visited";
    EXPECT_EQ(cursor.current, nullptr);
}

}  // namespace
}  // namespace nvframes
