// The rules of the caching decision that need no frame table: parameter
// clamps, the cache's size from its device, the policy classification of a
// request, the mode rows and the result of a lookup.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "raid/nvcache/NvCacheFrameHdr.h"
#include "raid/nvcache/NvcDecision.h"

namespace {

// Plays the configuration store behind nvcReadParams. An index that was not set returns the
// default the reader passed in, so a test sets only the value it is about and the rest show the
// reader's own defaults.
struct Registry {
    std::map<ULONG, ULONG> values;
    // The signature is the callback nvcReadParams expects; self is the pointer given beside it and
    // must really be a Registry, since the cast is unchecked.
    static void read(void* self, ULONG index, ULONG* value, ULONG defaultValue) {
        auto& v = static_cast<Registry*>(self)->values;
        auto it = v.find(index);
        *value = it != v.end() ? it->second : defaultValue;
    }
};

// What happens to a bad value depends on the parameter. A percentage of 0 or 150 falls back to 79
// rather than to the nearest limit, a power-savings value of 7 comes down to 2, and a play size of
// 1000 is raised to 0x8000. Values inside the range, the limits 100 and 0x8000 among them, pass
// unchanged.
TEST(NvcParamsTest, OutOfRangeValuesAreClampedAndAbsentOnesKeepTheirDefaults) {
    struct Row {
        ULONG index;
        ULONG value;
        // A pointer to member lets one loop check a different field for each row.
        ULONG NvcParams::*field;
        ULONG expected;
    };
    const Row rows[] = {
        {NvcParamIndex::PercentOfTarget, 0, &NvcParams::percentOfTarget, 79},
        {NvcParamIndex::PercentOfTarget, 150, &NvcParams::percentOfTarget, 79},
        {NvcParamIndex::PercentOfTarget, 100, &NvcParams::percentOfTarget, 100},
        {NvcParamIndex::PercentOfTarget, 50, &NvcParams::percentOfTarget, 50},
        {NvcParamIndex::PowerSavingsEnable, 1, &NvcParams::powerSavingsEnable, 1},
        {NvcParamIndex::PowerSavingsEnable, 7, &NvcParams::powerSavingsEnable, 2},
        {NvcParamIndex::PowerCleanAreaPlaySizeKb, 1000, &NvcParams::powerCleanAreaPlaySizeKb, 0x8000},
        {NvcParamIndex::PowerCleanAreaPlaySizeKb, 0x8000, &NvcParams::powerCleanAreaPlaySizeKb, 0x8000},
        {NvcParamIndex::PowerCleanAreaPlaySizeKb, 0x8001, &NvcParams::powerCleanAreaPlaySizeKb, 0x8001},
        {NvcParamIndex::IdleSecsOromStaging, 10, &NvcParams::idleSecsOromStaging, 10},
    };
    for (const Row& row : rows) {
        // A new registry for each row keeps a value set by an earlier row from reaching this one.
        Registry reg;
        reg.values[row.index] = row.value;
        const NvcParams p = nvcReadParams(&Registry::read, &reg, false);
        EXPECT_EQ(p.*row.field, row.expected) << "index " << row.index << " value " << row.value;
    }
    Registry empty;
    const NvcParams d = nvcReadParams(&Registry::read, &empty, false);
    EXPECT_EQ(d.maxBlocks, NvcParams::kNoMaxBlocks);
    EXPECT_EQ(d.policy, NvcPolicy::Classifier);
    EXPECT_EQ(d.idleSecsOromStaging, 65u);
    EXPECT_EQ(d.ewcEnable, 1u);
    EXPECT_EQ(d.powerCleanAreaPlaySizeKb, 0xA00000u);
}

// The flag replaces only the policy in force. The configured 0 stays readable in configuredPolicy,
// and reading the same registry without the flag gives policy 0 again, so nothing is written back.
TEST(NvcParamsTest, ThePreinstallationEnvironmentRunsWithoutPriorityButKeepsTheConfiguredPolicy) {
    Registry reg;
    reg.values[NvcParamIndex::Policy] = 0;
    const NvcParams pe = nvcReadParams(&Registry::read, &reg, true);
    EXPECT_EQ(pe.policy, NvcPolicy::NoPriority);
    EXPECT_EQ(pe.configuredPolicy, 0);
    const NvcParams normal = nvcReadParams(&Registry::read, &reg, false);
    EXPECT_EQ(normal.policy, 0);
}

// The limits apply in a fixed order: percentage, floor and cap first, then the configured maximum,
// then the device itself. The maximum of 0x100000 sectors is 512 MiB, below the 2 GiB floor, and
// still wins, so the floor must not be applied after it.
TEST(NvcSizingTest, CacheSizeFollowsPercentageFloorCapAndConfiguredMaximum) {
    struct Row {
        bool haveDevice;
        ULONG64 capacity;
        ULONG maxBlocks;
        ULONG64 expected;
    };
    // Sizes are in 512-byte sectors and the percentage rounds down: 134217728 * 79 / 100 is
    // 106032005.12, expected as 106032005. For 256 GiB the percentage gives about 202 GiB, so the
    // cap of 0xC800000 sectors decides.
    const Row rows[] = {
        {true, 134217728, NvcParams::kNoMaxBlocks, 106032005},       // 64 GiB at 79 %
        {true, 536870912, NvcParams::kNoMaxBlocks, 0xC800000},       // 256 GiB: capped at 100 GiB
        {true, 2097152, NvcParams::kNoMaxBlocks, 2097152},           // 1 GiB: raised to 2 GiB, held to the device
        {true, 134217728, 0x100000, 0x100000},                       // the configured maximum wins
        {true, 0x80000, 0x100000, 0x80000},                          // ...but never beyond the device
        {false, 0, NvcParams::kNoMaxBlocks, 0xC800000},              // no device yet: the default
    };
    for (const Row& row : rows) {
        NvcParams p;
        p.maxBlocks = row.maxBlocks;
        EXPECT_EQ(NvcSizing::cacheSizeInBlocks(row.haveDevice, row.capacity, p, false), row.expected)
            << "capacity " << row.capacity;
    }
    NvcParams p;
    // With the last argument true the percentage is skipped: the 64 GiB drive yields all its
    // sectors instead of 106032005.
    EXPECT_EQ(NvcSizing::cacheSizeInBlocks(true, 134217728, p, true), 134217728u) << "a drive to be filled whole";
    // The raw figure obeys the same 100 GiB cap and the same configured maximum as the cache size.
    EXPECT_EQ(NvcSizing::rawDeviceSectors(536870912, NvcParams::kNoMaxBlocks), 0xC800000u);
    EXPECT_EQ(NvcSizing::rawDeviceSectors(0x1000, 0x800), 0x800u);
}

TEST(NvcSizingTest, TableMemoryCountsWholePrbsDescriptorsAndNodesInEightKibSteps) {
    // 1000 frames -> 1024 + 16 supported; descriptors 8 * 8 + 128 bytes -> 8 KiB;
    // nodes 1040 * 16 -> 24 KiB; plus the active-frame buffers.
    EXPECT_EQ(NvcSizing::supportedFrames(1000), 1040u);
    // 1024 frames are already whole PRBs, so nothing is rounded up and the result equals that for
    // 1000.
    EXPECT_EQ(NvcSizing::supportedFrames(1024), 1040u);
    // The nodes need 1040 * 16 = 16640 bytes, just over 16 KiB, which the 8 KiB steps turn into
    // 24; with 8 for the descriptors that makes 32.
    EXPECT_EQ(NvcSizing::dramSizeInKb(1000), 32u + NvcSizing::kAfrBufferKb);
    // Without any frames, the 16 extra ones and the fixed 128 descriptor bytes remain, and each of
    // the two tables still takes a full 8 KiB step.
    EXPECT_EQ(NvcSizing::dramSizeInKb(0), 8u + 8u + NvcSizing::kAfrBufferKb);
}

// ---------------------------------------------------------------- classification

struct ClassRow {
    // Printed when a check fails, to name the row.
    const char* what;
    LONG policy;
    bool view;
    LONG mode;
    ULONG flags;
    bool fill;
    bool dirtyHostListFull;
    bool standby;
    bool high;
    bool normal;
    ULONG hint;
};

TEST(NvcClassifyTest, DecisionRows) {
    using namespace NvcClassFlag;
    // Shortens the rows, most of which run in Performance so that the mode does not decide them.
    const LONG P = NvcMode::Performance;
    // The rows also fix which rule wins when several apply. The policy, a missing classifier view
    // and draining to Off come before the request's flags, so YoungProcess does not help there.
    // The fill bit overrides a full dirty list, but not missing information: that row has the bit
    // set and is still refused.
    const ClassRow rows[] = {
        {"policy no-priority", NvcPolicy::NoPriority, true, P, YoungProcess, false, false, false, false, false, 0},
        {"policy write-through", NvcPolicy::WriteThroughOnly, true, P, 0, true, false, true, false, false, 0},
        {"policy cache-all", 0, true, P, NoInformation, false, false, false, true, true, 0},
        {"no classifier view", -1, false, P, YoungProcess, true, false, false, false, false, 0},
        {"draining to off", -1, true, NvcMode::PerformanceToOff, YoungProcess, false, false, false, false, false, 0},
        {"no information", -1, true, P, NoInformation, true, false, false, false, false, NvcHint::NoInformation},
        {"registered range", -1, true, P, RegisteredRange, false, false, false, true, false, NvcHint::RegisteredRange},
        {"range of no named file", -1, true, P, RegisteredRange | NoNamedFile, false, false, false, false, false,
         NvcHint::NoNamedFile},
        {"young process beats dirty list", -1, true, P, YoungProcess, false, true, false, true, true,
         NvcHint::YoungProcess},
        {"dirty list full", -1, true, P, 0, false, true, false, false, false, 0},
        {"dirty list full, fill forced", -1, true, P, 0, true, true, false, false, true, NvcHint::FillForced},
        {"key match", -1, true, P, KeyMatch, false, false, false, false, false, NvcHint::KeyMatch},
        {"low priority", -1, true, P, LowPriority, false, false, false, false, true, NvcHint::LowPriority},
        {"named process", -1, true, P, NamedProcess, false, false, false, false, true, NvcHint::LowPriority},
        {"long sequential", -1, true, P, LongSequential, false, false, false, false, false, NvcHint::LongSequential},
        {"long sequential in standby", -1, true, P, LongSequential, false, false, true, false, true,
         NvcHint::LongSequential},
        {"no named file", -1, true, P, NoNamedFile, false, false, false, false, false, NvcHint::NoNamedFile},
        {"nothing said", -1, true, P, 0, false, false, false, false, true, 0},
    };
    for (const ClassRow& row : rows) {
        NvcClassifyState s;
        s.policy = row.policy;
        // Ends the boot phase beforehand, so the boot budget plays no part in these rows.
        s.bootPhaseOver = true;
        s.fillBit = row.fill;
        s.totalFrames = 1000;
        s.allInvalidFrames = 100;  // 10 %: the fill bit stays
        s.hostPrbs = 10;
        // 8 dirty PRBs out of 10 in the host list count as full; 0 leaves that rule out of play.
        s.dirtyHostPrbs = row.dirtyHostListFull ? 8 : 0;
        s.connectedStandby = row.standby;
        s.decisionCount = 5;
        NvcClassifyRequest r;
        r.haveClassifierView = row.view;
        r.mode = row.mode;
        r.flags = row.flags;
        r.byteCount = 4096;
        const NvcClassifyOutcome o = nvcClassifyForCaching(s, r);
        EXPECT_EQ(o.cacheHigh, row.high) << row.what;
        EXPECT_EQ(o.cacheNormal, row.normal) << row.what;
        EXPECT_EQ(o.hint, row.hint) << row.what;
        // A request counts as not cached exactly when it gets neither priority; high alone, as for
        // a registered range, is enough to be cached.
        EXPECT_EQ(o.countNotCached, !row.high && !row.normal) << row.what;
        // The state is changed by the call: an outcome with the LowPriority hint takes one off
        // decisionCount, 5 to 4, and the other rows leave it alone. That includes the
        // named-process row, which shares the hint.
        EXPECT_EQ(s.decisionCount, row.hint == NvcHint::LowPriority ? 4u : 5u) << row.what;
        // The list follows the high priority alone, so a refused request still names the host
        // list; promoType says nothing about whether to cache.
        EXPECT_EQ(o.promoType, row.high ? ULONG{NvHiPriLruList} : ULONG{NvHostIoLruList}) << row.what;
    }
}

// The same state goes through all three calls, because the budget is a running sum of sectors and
// the phase ends inside the call that overruns it. Order matters: the third call relies on the
// phase having ended in the second.
TEST(NvcClassifyTest, TheRequestThatSpendsTheBootBudgetIsStillCachedAndEndsThePhase) {
    NvcClassifyState s;
    s.bootBudget = 100;
    NvcClassifyRequest r;
    r.flags = NvcClassFlag::BootWindow;
    // 64 sectors fit the budget of 100, so the phase goes on.
    r.byteCount = 64 * 512;
    NvcClassifyOutcome o = nvcClassifyForCaching(s, r);
    EXPECT_TRUE(o.cacheHigh);
    EXPECT_EQ(o.hint, NvcHint::BootRead);
    EXPECT_EQ(o.promoType, ULONG{NvBootLruList});
    EXPECT_FALSE(o.endBootCaching);

    r.isWrite = true;
    // This comes to 65 sectors, and 64 + 65 = 129 passes the budget of 100. Rounding down would
    // give 128 and fail the sum checked below.
    r.byteCount = 64 * 512 + 1;  // a partial sector counts whole
    o = nvcClassifyForCaching(s, r);
    EXPECT_TRUE(o.cacheHigh);
    EXPECT_EQ(o.hint, NvcHint::BootWrite);
    EXPECT_TRUE(o.endBootCaching);
    EXPECT_EQ(s.bootSectors, 129u);
    EXPECT_TRUE(s.bootPhaseOver);

    // Afterwards a boot-window request is classified by its other flags,
    // though it still promotes into the Boot list.
    r.flags = NvcClassFlag::BootWindow | NvcClassFlag::LongSequential;
    o = nvcClassifyForCaching(s, r);
    EXPECT_FALSE(o.cacheHigh);
    EXPECT_FALSE(o.cacheNormal);
    EXPECT_EQ(o.hint, NvcHint::LongSequential);
}

// The window adds up the sectors it has let through and closes itself in the caller's state. The
// request that crosses the limit is still cached high, as with the boot budget.
TEST(NvcClassifyTest, TheShutdownWindowCachesHighUntilItHasTakenItsShare) {
    NvcClassifyState s;
    s.bootPhaseOver = true;
    s.shutdownWindowOpen = true;
    NvcClassifyRequest r;
    // A long sequential stream is refused outside the window, so a high priority here can only
    // come from the window.
    r.flags = NvcClassFlag::LongSequential;
    r.byteCount = 0x200000;  // 4096 sectors
    ULONG cachedHigh = 0;
    // The bound of 200 stops the loop if the window never closes; the check after it then fails
    // instead of the test hanging.
    for (int i = 0; i < 200 && s.shutdownWindowOpen; ++i) {
        const NvcClassifyOutcome o = nvcClassifyForCaching(s, r);
        EXPECT_TRUE(o.cacheHigh);
        EXPECT_EQ(o.hint, NvcHint::None);
        ++cachedHigh;
    }
    EXPECT_FALSE(s.shutdownWindowOpen);
    // The division gives the requests that fit the share; the one added is the request that
    // crosses it and closes the window.
    EXPECT_EQ(cachedHigh, NvcClassifyState::kShutdownWindowSectors / 4096 + 1);
    // The identical request is now judged by its flags, and the long sequential stream loses its
    // high priority.
    EXPECT_FALSE(nvcClassifyForCaching(s, r).cacheHigh);
}

TEST(NvcClassifyTest, TheFillBitIsDroppedOnceAlmostNoFrameIsEmpty) {
    NvcClassifyState s;
    s.bootPhaseOver = true;
    s.fillBit = true;
    s.totalFrames = 1000;
    // 19 of 1000 frames is too few to keep filling, while the decision rows above keep the bit at
    // 100 of 1000. The limit lies between the two.
    s.allInvalidFrames = 19;  // 1.9 %
    NvcClassifyRequest r;
    r.flags = NvcClassFlag::LongSequential;
    // The bit is dropped before the request is judged, so this same call already decides without
    // it, and the caller's state keeps it cleared for later requests.
    const NvcClassifyOutcome o = nvcClassifyForCaching(s, r);
    EXPECT_FALSE(s.fillBit);
    EXPECT_FALSE(o.cacheNormal) << "without the fill bit nothing forces the stream into the cache";
}

// ---------------------------------------------------------------- modes and results

TEST(NvcModeGateTest, EveryModeWordForReadsAndWrites) {
    // Reads and writes have separate columns because they part ways in one mode: with IsFailing a
    // read is still looked up, while a write goes around the cache.
    struct Row {
        LONG mode;
        NvcModeGate read;
        NvcModeGate write;
    };
    // Decide lets the lookup go ahead and does not promise new frames: PerformanceToOff passes
    // this gate, yet the classification and nvcMayPromote both refuse it. SafeToOff is stopped
    // already here, and so is an unknown word such as 0x7FFF.
    const auto D = NvcModeGate::Decide;
    const auto N = NvcModeGate::NotCached;
    const Row rows[] = {
        {NvcMode::Start, N, N},      {NvcMode::Off, N, N},        {NvcMode::OffToSafe, D, D},
        {NvcMode::OffToPerformance, D, D}, {NvcMode::Safe, D, D}, {NvcMode::SafeToOff, N, N},
        {NvcMode::Performance, D, D}, {NvcMode::PerformanceToOff, D, D}, {NvcMode::PerformanceToSafe, D, D},
        {NvcMode::IsFailing, D, NvcModeGate::WriteAround},        {NvcMode::HasFailed, N, N},
        {NvcMode::DisabledPerf, N, N}, {NvcMode::DisabledSafe, N, N}, {NvcMode::End, N, N},
        {0x7FFF, N, N},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(nvcModeGate(row.mode, false), row.read) << "mode " << row.mode;
        EXPECT_EQ(nvcModeGate(row.mode, true), row.write) << "mode " << row.mode;
    }
    // A mode word from a header may hold anything, so values outside the known modes, negative
    // ones included, become Off instead of being cast to a mode that does not exist.
    EXPECT_EQ(NvcMode::fromHeaderWord(12), NvcMode::Off);
    EXPECT_EQ(NvcMode::fromHeaderWord(-1), NvcMode::Off);
    EXPECT_EQ(NvcMode::fromHeaderWord(7), NvcMode::PerformanceToSafe);
}

// The misses are looked at first: with misses left, having any job at all decides between
// MissFragments and NotCached. Without misses, the mix counts: hits alone are a Hit, promotions
// alone are Promoted, and both together are PartialPromoted.
TEST(NvcDecisionResultTest, ResultOfTheLookup) {
    struct Row {
        ULONG misses;
        bool hitJobs;
        bool promotions;
        bool anyJob;
        NvcDecisionResult expected;
    };
    const Row rows[] = {
        {2, false, false, false, NvcDecisionResult::NotCached},
        {2, true, false, true, NvcDecisionResult::MissFragments},
        {1, false, true, true, NvcDecisionResult::MissFragments},
        {0, false, true, true, NvcDecisionResult::Promoted},
        {0, true, true, true, NvcDecisionResult::PartialPromoted},
        {0, true, false, true, NvcDecisionResult::Hit},
        {0, false, false, false, NvcDecisionResult::NotCached},
    };
    for (const Row& row : rows) {
        // The direction must make no difference, so each row is checked for a read and a write
        // against the same result.
        for (bool isWrite : {false, true}) {
            EXPECT_EQ(nvcDecisionResult(isWrite, row.misses, row.hitJobs, row.promotions, row.anyJob), row.expected);
        }
    }
}

TEST(NvcPromotionTest, WhenTheMissesOfARequestArePromoted) {
    // A request the cache may take, with room to spare; each row changes
    // what its name says.
    const NvcPromotionInputs base = [] {
        // The base passes every test with a margin: 3 misses against 40 free PRBs and thousands of
        // idle clean frames. Changing one input therefore shows the effect of that input alone.
        NvcPromotionInputs in;
        in.mode = NvcMode::Performance;
        in.policy = NvcPolicy::Classifier;
        in.cacheHigh = false;
        in.cacheNormal = true;
        in.hits = 0;
        in.misses = 3;
        in.freePrbs = 40;
        in.idleCleanFrames = 4480;
        in.framesAvailable = 40 * kNvcFramesPerPrb;
        return in;
    }();
    // The change is a plain function pointer, so the lambdas in the rows cannot capture anything
    // and work only on the inputs handed to them.
    struct Row {
        const char* name;
        void (*change)(NvcPromotionInputs&);
        bool expected;
    };
    // Both reserves must be exceeded, not just met: 16 free PRBs or 2048 idle clean frames refuse,
    // one more of either allows. The free frames only have to match the misses. Without a priority
    // two ways remain: clean-area mode 1, or a request with at least one hit while
    // partialHitHandling is 0.
    const Row rows[] = {
        {"normal priority, Performance", [](NvcPromotionInputs&) {}, true},
        {"Safe mode", [](NvcPromotionInputs& in) { in.mode = NvcMode::Safe; }, true},
        {"on the way to Safe", [](NvcPromotionInputs& in) { in.mode = NvcMode::PerformanceToSafe; }, true},
        {"on the way to Performance", [](NvcPromotionInputs& in) { in.mode = NvcMode::OffToPerformance; }, true},
        {"draining to Off", [](NvcPromotionInputs& in) { in.mode = NvcMode::PerformanceToOff; }, false},
        {"Safe draining to Off", [](NvcPromotionInputs& in) { in.mode = NvcMode::SafeToOff; }, false},
        {"failing", [](NvcPromotionInputs& in) { in.mode = NvcMode::IsFailing; }, false},
        {"Off", [](NvcPromotionInputs& in) { in.mode = NvcMode::Off; }, false},
        {"nothing missed", [](NvcPromotionInputs& in) { in.misses = 0; }, false},
        {"write-through-only policy", [](NvcPromotionInputs& in) { in.policy = NvcPolicy::WriteThroughOnly; }, false},
        {"16 free PRBs", [](NvcPromotionInputs& in) { in.freePrbs = 16; }, false},
        {"17 free PRBs", [](NvcPromotionInputs& in) { in.freePrbs = 17; }, true},
        {"2048 idle clean frames", [](NvcPromotionInputs& in) { in.idleCleanFrames = 2048; }, false},
        {"2049 idle clean frames", [](NvcPromotionInputs& in) { in.idleCleanFrames = 2049; }, true},
        {"high priority only", [](NvcPromotionInputs& in) { in.cacheHigh = true; in.cacheNormal = false; }, true},
        {"no priority", [](NvcPromotionInputs& in) { in.cacheNormal = false; }, false},
        {"no priority, clean-area mode 1",
         [](NvcPromotionInputs& in) { in.cacheNormal = false; in.cleanAreaModeOne = true; }, true},
        {"no priority, clean-area mode 1 under the preinstallation environment",
         [](NvcPromotionInputs& in) {
             // The priority has to be removed as well; with the base's normal priority left on,
             // the row would not test the clean-area way at all.
             in.cacheNormal = false;
             in.cleanAreaModeOne = true;
             in.windowsPe = true;
         },
         false},
        {"no priority, partial hit, partial hits promoted",
         [](NvcPromotionInputs& in) { in.cacheNormal = false; in.hits = 1; in.partialHitHandling = 0; }, true},
        {"no priority, partial hit, partial hits left alone",
         [](NvcPromotionInputs& in) { in.cacheNormal = false; in.hits = 1; in.partialHitHandling = 1; }, false},
        {"no priority, no hit, partial hits promoted",
         [](NvcPromotionInputs& in) { in.cacheNormal = false; in.partialHitHandling = 0; }, false},
        // All or nothing: a write must not be split between new frames and
        // segments that go nowhere.
        {"fewer free frames than misses", [](NvcPromotionInputs& in) { in.framesAvailable = 2; }, false},
        {"exactly as many free frames as misses", [](NvcPromotionInputs& in) { in.framesAvailable = 3; }, true},
        {"ending past the volume", [](NvcPromotionInputs& in) { in.withinVolume = false; }, false},
    };
    for (const Row& row : rows) {
        // Each row starts from a new copy of the base, so changes do not pile up from row to row.
        NvcPromotionInputs in = base;
        row.change(in);
        EXPECT_EQ(nvcMayPromote(in), row.expected) << row.name;
    }
}

}  // namespace
