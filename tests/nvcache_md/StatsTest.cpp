// The statistics record's bytes as the header keeps them and the fields
// management reads from it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/nvcache/NvCacheStats.h"

namespace {

// Fetches one counter from the record's raw bytes. The offset counts bytes, not fields, so the nth
// 64-bit counter after a given one lies 8 * n further on. The caller must leave eight bytes before
// the record's end, as nothing is checked here.
ULONG64 at(const NvCacheStats& s, ULONG offset) {
    ULONG64 v;
    std::memcpy(&v, s.bytes() + offset, 8);
    return v;
}

// A machine for the system clock; no engine.
class StatsTest : public enginetest::HarnessTest {
protected:
    // Every figure gets a recognisable value, so that one stored at the wrong offset shows up. The
    // lists are given in PRBs but the record holds frames: listPrbs[0] = 1 is expected as 128 at
    // offset 128, and listPrbs[6] = 7 as 7 * 128 at offset 176.
    NvCacheStatsLive live() {
        NvCacheStatsLive l{};
        l.engineTicks = 100;
        l.cacheDiskFigure = 0xC0DE;
        l.acceleratedDiskFigure = 0xACCE;
        l.usableFrames = 900;
        l.dirtyFrames = 12;
        l.invalidFrames = 34;
        l.cleanAreaFrames = 256;
        for (ULONG i = 0; i < NvcStat::ListCount; ++i) l.listPrbs[i] = i + 1;
        l.bootMarkFrames = 77;
        for (ULONG i = 0; i < 4; ++i) {
            l.bootLogCounters[i] = 10 + i;
            // Values above 2^32 tell a full 64-bit copy from a truncated one: the record must show
            // 0x1'0000'0014 for the first, while field 752 reads just 20 from it.
            l.metadataWrites[i] = 0x1'0000'0000ull + 20 + i;
        }
        l.deltaLogGeneration = 5;
        l.headerFillWord = 7;
        // These are raw pointers into the fixture's vectors, and load writes through them. The
        // vectors must stay 256 bytes long and outlive every use of the returned struct.
        l.classifierBlocks[0] = classifier[0].data();
        l.classifierBlocks[1] = classifier[1].data();
        return l;
    }
    std::vector<UCHAR> classifier[2] = {std::vector<UCHAR>(256, 0xC1), std::vector<UCHAR>(256, 0xC2)};
};

TEST_F(StatsTest, RefreshPlacesEveryFigureAtItsOffset) {
    NvCacheStats s;
    NvCacheStatsLive l = live();
    s.load(nullptr, true, l);
    EXPECT_EQ(classifier[0], std::vector<UCHAR>(256, 0)) << "a fresh record restarts the classifier's counters";
    // The load has just zeroed this block, so it is filled again to give the refresh below
    // something to carry into the record.
    classifier[0].assign(256, 0xC1);
    s.add(NvcStat::PromotedBoot, 1);
    s.add(NvcStat::PromotedHiPri, 2);
    s.add(NvcStat::PromotedHost, 4);
    // The load saw tick 100, so this refresh has 60 ticks to add, which is the 60 expected at
    // offset 24.
    l.engineTicks = 160;
    s.refresh(l);
    EXPECT_EQ(std::memcmp(s.bytes(), "Stat17.0", 8), 0);
    EXPECT_NE(at(s, 8), 0u) << "load time";
    EXPECT_GE(at(s, 16), at(s, 8)) << "refresh time";
    const struct {
        ULONG offset;
        ULONG64 value;
    } expected[] = {
        {24, 60},          {40, 8192},        {48, 0xC0DE},      {56, 0xACCE},      {64, 7},
        {96, 900},         {104, 12},         {112, 34},         {120, 256},        {128, 128},
        {136, 256},        {144, 384},        {152, 512},        {160, 640},        {176, 7 * 128},
        {384, 77},         {392, 10},         {416, 13},         {600, 0x1'0000'0014ull},
        {624, 0x1'0000'0017ull},              {688, 2},          {704, 5},          {712, 1},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.offset);
        EXPECT_EQ(at(s, e.offset), e.value);
    }
    EXPECT_EQ(std::vector<UCHAR>(s.bytes() + 880, s.bytes() + 1136), classifier[0]);
    EXPECT_EQ(std::vector<UCHAR>(s.bytes() + 1136, s.bytes() + 1392), classifier[1]);
    // Ticks add up across refreshes; a clock that went back adds nothing.
    l.engineTicks = 170;
    // Ten more ticks make 70; the following refresh, at 150, is behind 170 and must leave the sum
    // there instead of subtracting 20 or wrapping round.
    s.refresh(l);
    l.engineTicks = 150;
    s.refresh(l);
    EXPECT_EQ(at(s, 24), 70u);
}

TEST_F(StatsTest, ASavedCopyIsTakenOnlyWithItsSignatureAndWhileStatisticsAreKept) {
    NvCacheStats first;
    NvCacheStatsLive l = live();
    first.load(nullptr, true, l);
    classifier[0].assign(256, 0xC1);  // the classifier counted since
    first.add(NvcStat::HostReads, 5);
    // The refresh has to come before the bytes are saved, because it brings the classifier's 0xC1
    // block into the record.
    first.refresh(l);
    std::vector<UCHAR> saved(first.bytes(), first.bytes() + kNvcStatsBytes);
    const struct {
        const char* name;
        bool signature;
        bool keep;
        ULONG64 reads;
    } cases[] = {{"taken", true, true, 5}, {"no signature", false, true, 0}, {"not kept", true, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> copy = saved;
        if (!c.signature) copy[0] = 'X';
        // Zeroed for each case, so a 0xC1 block afterwards can only have come out of the saved
        // copy, written back by load through the live pointer.
        classifier[0].assign(256, 0);
        NvCacheStats s;
        s.load(copy.data(), c.keep, l);
        EXPECT_EQ(at(s, NvcStat::HostReads), c.reads);
        EXPECT_NE(at(s, NvcStat::LoadTime), 0u) << "the load is stamped either way";
        EXPECT_EQ(classifier[0], std::vector<UCHAR>(256, c.reads != 0 ? 0xC1 : 0));
    }
}

TEST_F(StatsTest, FieldsReadTheLow32BitsOfTheirCounters) {
    NvCacheStats s;
    NvCacheStatsLive l = live();
    s.load(nullptr, true, l);
    s.add(NvcStat::HostReads, 0x1'0000'0003ull);  // past 2^32 host reads
    // Consecutive field numbers follow consecutive counters here: 578 is HostReads itself and 601
    // is the one 23 places, or 184 bytes, later.
    s.add(NvcStat::HostReads + 8 * 23, 9);          // field 601
    s.add(NvcStat::CleanAreaDestages, 21);
    s.add(NvcStat::IdleDestages, 22);
    s.add(NvcStat::CacheFlushes, 23);
    s.add(NvcStat::PromotedBoot, 100);
    s.add(NvcStat::PromotedHiPri, 200);
    s.add(NvcStat::PromotedHost, 300);
    s.add(NvcStat::StagedBefore, 31);
    s.add(NvcStat::WriteHitRuns, 35);
    s.add(NvcStat::LowResourceWriteMisses, 41);
    s.add(NvcStat::PurgedFromBoot, 42);
    // Some answers are computed: 603 adds the three promotion counters (100 + 200 + 300), and 738
    // and 741 turn lists of 3 and 4 PRBs into 384 and 512 frames.
    const struct {
        ULONG id;
        ULONG value;
    } fields[] = {
        {578, 3},   {601, 9},   {602, 21},  {603, 600}, {604, 22},  {605, 23},  {738, 384}, {739, 100},
        {740, 77},  {741, 512}, {742, 10},  {745, 13},  {746, 31},  {750, 35},  {751, 41},  {752, 20},
        {755, 23},  {756, 42},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.id);
        ULONG out = 0xDEAD;
        EXPECT_EQ(s.getField(f.id, l, &out), kNvcFieldOk);
        EXPECT_EQ(out, f.value);
    }
    // An unknown number must also overwrite the caller's 0xDEAD with zero, so a caller that
    // ignores the status does not use a stale value. 577, 606, 737 and 757 sit right beside
    // numbers that are answered.
    for (ULONG unknown : {577u, 606u, 737u, 757u, 801u, 803u}) {
        SCOPED_TRACE(unknown);
        ULONG out = 0xDEAD;
        EXPECT_EQ(s.getField(unknown, l, &out), kNvcFieldUnknown);
        EXPECT_EQ(out, 0u);
    }
    // The whole record, only into a buffer that holds it.
    std::vector<UCHAR> whole(kNvcStatsBytes, 0xAB);
    ULONG out = 0;
    // One byte short: the status is still kNvcFieldOk, but the buffer keeps its 0xAB fill
    // throughout, so no partial record is ever handed out.
    EXPECT_EQ(s.getField(kNvcFieldWholeRecord, l, &out, whole.data(), kNvcStatsBytes - 1), kNvcFieldOk);
    EXPECT_EQ(whole, std::vector<UCHAR>(kNvcStatsBytes, 0xAB));
    EXPECT_EQ(s.getField(kNvcFieldWholeRecord, l, &out, whole.data(), kNvcStatsBytes), kNvcFieldOk);
    EXPECT_EQ(std::memcmp(whole.data(), s.bytes(), kNvcStatsBytes), 0);
    EXPECT_EQ(std::memcmp(whole.data(), "Stat17.0", 8), 0);
}

}  // namespace
