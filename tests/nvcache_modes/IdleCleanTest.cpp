// The tick's idle-clean bookkeeping: the tier table a cache's size gives, the
// tick on which a quiet volume's idle pass may start and how many cleans it
// runs, and when the header's dirty mark may be cleared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raid/nvcache/NvcIdleClean.h"

namespace nvmodes {
namespace {

// Compares field by field, so a failure names the field that differs.
void expectTier(const NvcCleanTier& got, const NvcCleanTier& want) {
    EXPECT_EQ(got.dirtyBelow, want.dirtyBelow);
    EXPECT_EQ(got.ioAllowance, want.ioAllowance);
    EXPECT_EQ(got.idleTicks, want.idleTicks);
    EXPECT_EQ(got.cleansInFlight, want.cleansInFlight);
}

TEST(IdleCleanClock, TheTiersFollowTheCacheSize) {
    NvcIdleCleanClock clock;
    // With 100,000 frames the bounds are shares of 5, 25, 40 and 100 percent. The fuller tiers
    // tolerate more decisions per tick and wait fewer ticks.
    clock.fillTiers(100000);
    expectTier(clock.tier(0), {5000, 1, 7, 1});
    expectTier(clock.tier(1), {25000, 2, 6, 4});
    expectTier(clock.tier(2), {40000, 4, 5, 4});
    expectTier(clock.tier(3), {100000, 8, 4, 4});
    // The largest frame count a table can hold does not wrap the shares.
    clock.fillTiers(0xFFFFFF00u);
    // 0xFFFFFF00 * 40 does not fit in 32 bits, so the expected share is computed in 64 bits; it
    // comes to 1717986816.
    EXPECT_EQ(clock.tier(2).dirtyBelow, static_cast<ULONG>(0xFFFFFF00ull * 40 / 100));
}

TEST(IdleCleanClock, AQuietVolumeStartsItsPassOnTheTiersTick) {
    struct Row {
        ULONG dirty;             // of 100,000 frames
        ULONG decisionsPerTick;
        ULONG busyTick;          // a tick with ten decisions, 0 none
        ULONG startTick;         // first tick idle long enough, 0 none in 30
        ULONG cleans;
    };
    // The dirty count picks the tier and the tier sets the rest. 3000 dirty frames are below 5000,
    // so one decision per tick is still quiet and the pass starts on tick 7, while two per tick
    // never let it start. The bound itself belongs to the next tier: 24999 starts on tick 6, 25000
    // on tick 5. A count equal to the last bound, 100000, stays in the last tier. A busy tick
    // starts the wait again, so busy tick 5 plus 7 quiet ones gives 12.
    const std::vector<Row> rows = {
        {3000, 1, 0, 7, 1},   {30000, 1, 0, 5, 4},   {3000, 2, 0, 0, 0},      {30000, 4, 0, 5, 4},
        {90000, 8, 0, 4, 4},  {100000, 0, 0, 4, 4},  {3000, 0, 5, 12, 1},     {0, 0, 0, 7, 1},
        {24999, 2, 0, 6, 4},  {25000, 2, 0, 5, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.dirty) + " dirty, " + std::to_string(row.decisionsPerTick) + " per tick");
        NvcIdleCleanClock clock;
        clock.fillTiers(100000);
        ULONG started = 0;
        // Ticks count from 1, which lets a busyTick of 0 match none of them.
        for (ULONG tick = 1; tick <= 30 && started == 0; ++tick) {
            const ULONG decisions = tick == row.busyTick ? 10 : row.decisionsPerTick;
            // The decisions are noted before the tick that judges them; noted after it, they would
            // count towards the next one.
            for (ULONG d = 0; d < decisions; ++d) clock.noteDecision();
            clock.tick(row.dirty);
            if (clock.idleLongEnough()) started = tick;
        }
        EXPECT_EQ(started, row.startTick);
        if (started != 0) {
            // Without an index, tier() gives the tier that the last tick's dirty count chose.
            EXPECT_EQ(clock.tier().cleansInFlight, row.cleans);
        }
    }
}

TEST(IdleCleanClock, TheHeaderIsMarkedCleanOnlyAfterTenTicksWithNothingDirty) {
    struct Tick {
        ULONG dirty;
        bool pinned;
    };
    struct Row {
        const char* what;
        std::vector<Tick> ticks;
        std::vector<ULONG> due;  // ticks (from 1) on which the mark is cleared
    };
    // Twelve ticks rather than ten, to show that the mark falls due once, on tick 10, and not
    // again on 11 and 12.
    const std::vector<Tick> quiet(12, Tick{0, false});
    // Five quiet ticks, a dirty sixth, then ten quiet ones. The count starts over after the sixth,
    // so the mark is due on 6 + 10 = 16.
    std::vector<Tick> interrupted(5, Tick{0, false});
    interrupted.push_back({2, false});
    interrupted.insert(interrupted.end(), 10, Tick{0, false});
    const std::vector<Row> rows = {
        {"nothing dirty", quiet, {10}},
        {"only the pinned segment-0 frame", std::vector<Tick>(12, Tick{1, true}), {10}},
        {"one ordinary dirty frame", std::vector<Tick>(25, Tick{1, false}), {}},
        {"dirty frames in between", interrupted, {16}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        NvcIdleCleanClock clock;
        clock.fillTiers(1000);
        std::vector<ULONG> due;
        for (ULONG i = 0; i < row.ticks.size(); ++i) {
            // A dirty count of 1 passes as nothing dirty when that one frame is the pinned one;
            // the same count without the pin holds the mark back for all 25 ticks.
            if (clock.headerCleanDue(row.ticks[i].dirty, row.ticks[i].pinned)) due.push_back(i + 1);
        }
        EXPECT_EQ(due, row.due);
    }
}

TEST(IdleCleanClock, EveryConditionAloneKeepsTheIdlePassFromStarting) {
    // A state that lets the pass start. The blocking flags not set here have to default to false,
    // which the two assertions below confirm before any row relies on it.
    NvcBgCleanState clear;
    clear.dirtyFrames = 1;
    clear.idleLongEnough = true;
    clear.everyAfrFree = true;
    clear.bootPhaseOver = true;
    ASSERT_TRUE(nvcBgCleanAllowed(clear));
    ASSERT_TRUE(nvcBgCleanAllowedBeforeMode(clear));

    struct Row {
        const char* name;
        void (*block)(NvcBgCleanState&);
        bool decidedBeforeMode;  // blocks before the clean-area mode is re-evaluated
    };
    const Row rows[] = {
        {"nothing dirty", [](NvcBgCleanState& s) { s.dirtyFrames = 0; }, true},
        {"not idle long enough", [](NvcBgCleanState& s) { s.idleLongEnough = false; }, true},
        {"a frame request in use", [](NvcBgCleanState& s) { s.everyAfrFree = false; }, true},
        {"power savings cleaning", [](NvcBgCleanState& s) { s.powerSavingsBusy = true; }, true},
        {"clean area expanding", [](NvcBgCleanState& s) { s.cleanAreaExpanding = true; }, false},
        {"boot caching on", [](NvcBgCleanState& s) { s.bootPhaseOver = false; }, false},
        {"staging pending", [](NvcBgCleanState& s) { s.stagingPending = true; }, false},
        {"cache still filling", [](NvcBgCleanState& s) { s.stillFilling = true; }, false},
        {"thermal throttle", [](NvcBgCleanState& s) { s.thermalThrottled = true; }, false},
        {"write-through only", [](NvcBgCleanState& s) { s.writeThroughOnly = true; }, false},
        {"connected standby", [](NvcBgCleanState& s) { s.connectedStandby = true; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NvcBgCleanState s = clear;
        row.block(s);
        EXPECT_FALSE(nvcBgCleanAllowed(s));
        // The early check must stay true for the conditions it leaves to the full check, so a row
        // also fails if a condition moves from one check to the other.
        EXPECT_EQ(nvcBgCleanAllowedBeforeMode(s), !row.decidedBeforeMode);
    }
}

}  // namespace
}  // namespace nvmodes
