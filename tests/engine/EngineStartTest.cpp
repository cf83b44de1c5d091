// Engine start as the RAID port layer drives it: the engine-wide settings from
// the registry, the platform feature flags, the sizing of the host block and
// its exact-size check, the crash-dump instance, readiness with granted and
// refused host blocks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/engine/EngineSizing.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/TimerEvent.h"
#include "raid/volume/RaidReq.h"

namespace enginetest {
namespace {

using Values = std::vector<std::pair<std::string, ULONG>>;

// Drives an engine start through the harness and checks what the start leaves behind in the engine
// object, the engine-wide globals, the platform feature table and the trace. Everything a start
// reads (registry values, feature switches, refused blocks) is put into the harness first. Then
// start() brings the engine to MemoryClosed, and a separate readyNotify() adds the timers,
// requests the cache blocks and ends at Operational. Tests that need to look between the two
// halves of a start call createEngine() and completeInit() themselves. Globals and trace handles
// live outside the engine, so tests that depend on them set them to known values first.
class EngineStartTest : public HarnessTest {
protected:
    // Values go in before start(), because the engine reads them while it starts. The result can
    // be null, so callers assert on it before using it. Later harness() calls reach the same
    // harness, with the blocks and counters of this start.
    RaidQob* startWith(const Values& values, const HarnessOptions& options = {}) {
        EngineHarness& h = harness(options);
        for (const auto& [name, value] : values) h.setRegistry(name, value);
        return h.start();
    }
    // The timer events in the interval timer's list, in order.
    static std::vector<TimerEvent*> timerList(RaidQob& engine) {
        // Follows the next links from head until null. The vector keeps list order and the event
        // addresses, so comparing it with an expected vector checks membership, order and count at
        // once.
        std::vector<TimerEvent*> events;
        for (TimerEvent* e = engine.intervalTimer->head; e != nullptr; e = e->next) events.push_back(e);
        return events;
    }
};

// ---------------------------------------------------------------- registry

struct RegistryCase {
    // Becomes the test's name through the generator passed at instantiation, so it must be unique
    // in the table and hold only letters, digits and underscores.
    const char* label;
    Values values;
    // Gets the harness as well as the engine, because some settings act outside the engine object,
    // such as the pass-through mode counter and the list of parameter reads.
    std::function<void(RaidQob&, EngineHarness&)> check;
};

class EngineRegistryTest : public EngineStartTest, public ::testing::WithParamInterface<RegistryCase> {};

// A null engine stops the test before the check dereferences it. The abort test applies to each
// row, so even an out-of-range value must be replaced quietly and not reported as a failure.
TEST_P(EngineRegistryTest, ValuesTakeEffectAsTheirRulesSay) {
    RaidQob* engine = startWith(GetParam().values);
    ASSERT_NE(engine, nullptr);
    GetParam().check(*engine, harness());
    EXPECT_FALSE(aborted());
}

// The period the AC timer really got, which can differ from PowerStateCallBackTimeout: a setting
// of 5 stays 5 in the globals while the timer runs with 300.
ULONG acPeriod(RaidQob& e) { return e.acEvent->period; }

// Numeric settings are probed on both sides of their limits. The rows show three outcomes to keep
// apart: a value that is taken, a value out of range that falls back to the default, and
// 0xFFFFFFFF, which counts as if nothing had been set.
const RegistryCase kRegistryCases[] = {
    {"SmartPollAbsent", {}, [](RaidQob& e, EngineHarness&) {
         EXPECT_EQ(e.initParms.smartPollPeriod, 86400u);
         ASSERT_NE(e.smartEvent, nullptr);
         EXPECT_EQ(e.smartEvent->period, 86400u);
     }},
    {"SmartPoll0", {{"smartPollPeriod", 0}}, [](RaidQob& e, EngineHarness&) {
         // Zero is a real setting here and not a request for the default: the period stays 0 and
         // smartEvent stays null, so code using that event must allow for null.
         EXPECT_EQ(e.initParms.smartPollPeriod, 0u);
         EXPECT_EQ(e.smartEvent, nullptr) << "no SMART timer event at all";
     }},
    {"SmartPoll29", {{"smartPollPeriod", 29}}, [](RaidQob& e, EngineHarness&) {
         // One below the lowest accepted period. It falls back to the default 86400 and is not
         // raised to 30.
         EXPECT_EQ(e.initParms.smartPollPeriod, 86400u);
     }},
    {"SmartPoll30", {{"smartPollPeriod", 30}}, [](RaidQob& e, EngineHarness&) {
         EXPECT_EQ(e.initParms.smartPollPeriod, 30u);
         EXPECT_EQ(e.smartEvent->period, 30u);
         EXPECT_EQ(e.smartEvent->repeating, 1);
     }},
    {"SmartPollAllOnes", {{"smartPollPeriod", 0xFFFFFFFF}}, [](RaidQob& e, EngineHarness&) {
         EXPECT_EQ(e.initParms.smartPollPeriod, 86400u) << "0xFFFFFFFF is an absent value";
     }},
    {"Thresholds127And99", {{"NvcPrbDirtyFramesThresh", 127}, {"NvSDirtyHListThreshold", 99}},
     [](RaidQob&, EngineHarness&) {
         // The highest values that are kept: 127 for the first threshold and 99 for the second.
         EXPECT_EQ(engineGlobals().NvcPrbDirtyFramesThresh, 127u);
         EXPECT_EQ(engineGlobals().NvSDirtyHListThreshold, 99u);
     }},
    {"Thresholds128And100", {{"NvcPrbDirtyFramesThresh", 128}, {"NvSDirtyHListThreshold", 100}},
     [](RaidQob&, EngineHarness&) {
         // One step above each limit, both thresholds drop to 80 and are not clamped to 127 or 99.
         EXPECT_EQ(engineGlobals().NvcPrbDirtyFramesThresh, 80u);
         EXPECT_EQ(engineGlobals().NvSDirtyHListThreshold, 80u);
     }},
    {"PowerStateTimeout5", {{"PowerStateCallBackTimeout", 5}}, [](RaidQob& e, EngineHarness&) {
         // The range rule is applied when the timer period is chosen and not when the registry is
         // read, so the global still shows 5.
         EXPECT_EQ(engineGlobals().PowerStateCallBackTimeout, 5u) << "the setting keeps what was read";
         EXPECT_EQ(acPeriod(e), 300u);
     }},
    {"PowerStateTimeout10", {{"PowerStateCallBackTimeout", 10}}, [](RaidQob& e, EngineHarness&) {
         // The lower end of the accepted range, 10 to 600, belongs to it; the next rows show that
         // 600 does too and that 601 gives 300.
         EXPECT_EQ(acPeriod(e), 10u);
     }},
    {"PowerStateTimeout600", {{"PowerStateCallBackTimeout", 600}}, [](RaidQob& e, EngineHarness&) {
         EXPECT_EQ(acPeriod(e), 600u);
     }},
    {"PowerStateTimeout601", {{"PowerStateCallBackTimeout", 601}}, [](RaidQob& e, EngineHarness&) {
         EXPECT_EQ(acPeriod(e), 300u);
     }},
    {"PowerStateTimeout0", {{"PowerStateCallBackTimeout", 0}}, [](RaidQob& e, EngineHarness&) {
         // Unlike smartPollPeriod, a zero here does not remove the timer: it is out of range like
         // 5 or 601, and the event exists with period 300.
         EXPECT_EQ(acPeriod(e), 300u);
         EXPECT_EQ(e.acEvent->repeating, 0) << "the AC timer is one-shot";
     }},
    {"AllOnesLikeAbsent",
     {{"DataCacheSizeKB", 0xFFFFFFFF}, {"BugcheckOnQobAbort", 0xFFFFFFFF}, {"QelTrimEnabled", 0xFFFFFFFF},
      {"PersistentStatsEnabled", 0xFFFFFFFF}, {"QobParam54", 0xFFFFFFFF}},
     [](RaidQob& e, EngineHarness&) {
         // This global keeps the raw 0xFFFFFFFF while the size in use becomes 16384, so the global
         // alone does not tell how big the DRAM cache is. The other settings in this row hold
         // their defaults directly.
         EXPECT_EQ(engineGlobals().DataCacheSizeKB, 0xFFFFFFFFu);
         EXPECT_EQ(e.dramCacheSizeKb, 16384u);
         EXPECT_EQ(engineGlobals().bugcheckOnQobAbort, 0u);
         EXPECT_EQ(engineGlobals().QelTrimEnabled, 1u);
         EXPECT_EQ(e.initParms.persistentStats, 1);
         EXPECT_EQ(e.QobParam54, 10u);
     }},
    {"DataCacheAbsent", {}, [](RaidQob& e, EngineHarness&) { EXPECT_EQ(e.dramCacheSizeKb, 16384u); }},
    {"DataCache0", {{"DataCacheSizeKB", 0}}, [](RaidQob& e, EngineHarness&) {
         // An explicit 0 is different from an absent value: it turns the DRAM cache off, leaving
         // neither a cache manager nor a coalescer pool.
         EXPECT_EQ(e.dramCacheSizeKb, 0u);
         EXPECT_EQ(e.cacheMgr, nullptr);
         EXPECT_EQ(e.coalescerPool, nullptr);
     }},
    {"PlainValues",
     {{"VolDataCacheSizeKB", 4}, {"FUAEnable", 1}, {"NvBadThreshold", 7}, {"NvDirtyBadThresholdForOff", 8},
      {"QelTrimEnabled", 0}, {"BbmLogEventThresh", 3}, {"PersistentStatsEnabled", 9}, {"ConditionalChecksForRelease", 1}},
     [](RaidQob& e, EngineHarness&) {
         const EngineGlobals& g = engineGlobals();
         EXPECT_EQ(g.VolDataCacheSizeKB, 4u);
         EXPECT_EQ(g.FUAEnable, 1u);
         EXPECT_EQ(g.NvBadThreshold, 7u);
         EXPECT_EQ(g.NvDirtyBadThresholdForOff, 8u);
         EXPECT_EQ(g.QelTrimEnabled, 0u);
         EXPECT_EQ(g.conditionalChecksForRelease, 1u);
         EXPECT_EQ(e.initParms.bbmLogEventThresh, 3u);
         // Any non-zero number is reduced to 1, so the 9 given above is not preserved.
         EXPECT_EQ(e.initParms.persistentStats, 1) << "kept as value != 0";
     }},
    {"PersistentStatsOff", {{"PersistentStatsEnabled", 0}}, [](RaidQob& e, EngineHarness&) {
         EXPECT_EQ(e.initParms.persistentStats, 0);
     }},
    {"ValidationForcePT", {{"ValidationForcePT", 0}}, [](RaidQob&, EngineHarness& h) {
         // The presence of the value triggers this, not its size: 0 sets the mode once, while
         // 0xFFFFFFFF in the next row counts as absent and leaves the counter at 0.
         EXPECT_EQ(h.passThroughModeSet, 1u) << "any value that counts";
     }},
    {"NoValidationForcePT", {{"ValidationForcePT", 0xFFFFFFFF}}, [](RaidQob&, EngineHarness& h) {
         EXPECT_EQ(h.passThroughModeSet, 0u);
     }},
    {"QobParam53And54", {{"QobParam53", 1}, {"QobParam54", 25}}, [](RaidQob& e, EngineHarness&) {
         EXPECT_EQ(e.QobParam53, 1u);
         EXPECT_EQ(e.QobParam54, 25u);
     }},
    {"InitParameterDefaults", {}, [](RaidQob& e, EngineHarness& h) {
         // Pins the defaults used when the registry is empty. A change to one of them changes the
         // behaviour of each installation that never set the value.
         EXPECT_EQ(e.QobParam53, 0u);
         EXPECT_EQ(e.QobParam54, 10u);
         EXPECT_EQ(e.QobParam24, 0u);
         EXPECT_EQ(e.QobParam25, 1u);
         EXPECT_EQ(e.QobParam23, 600u);
         EXPECT_EQ(e.CsQelAggressiveD3Timeout, 2u);
         EXPECT_EQ(e.CsQelSemiAggressiveD3Timeout, 30u);
         EXPECT_EQ(e.CsQelF1Latency, 3000000u);
         EXPECT_EQ(e.CsQelAggressiveCleanAreaSize, 128u);
         EXPECT_EQ(e.CsQelCacheCleaningD3Timeout, 60u);
         EXPECT_EQ(e.EventQueueDwellAc, 30u);
         EXPECT_EQ(e.EventQueueDwellWithIOsAc, 6u);
         EXPECT_EQ(e.EventQueueDwellDc, 0u);
         EXPECT_EQ(e.EventQueueDwellWithIOsDc, 0u);
         EXPECT_EQ(e.SlcAvailabilityFlushThresholdInPercent, 7u);
         // Vector equality fixes the order and number of these reads too, so an added, dropped or
         // reordered read fails here even when the resulting values are right.
         EXPECT_EQ(h.engineParameterReads, (std::vector<ULONG>{18, 19, 20, 26, 27}));
     }},
    {"InitParameters",
     {{"QobParam24", 4}, {"QobParam25", 5}, {"QobParam23", 3}, {"CsQelAggressiveD3Timeout", 11},
      {"CsQelCacheCleaningD3Timeout", 12}, {"EventQueueDwellAc", 1}, {"EventQueueDwellWithIOsAc", 2},
      {"EventQueueDwellDc", 3}, {"EventQueueDwellWithIOsDc", 4}, {"SlcAvailabilityFlushThresholdInPercent", 50}},
     [](RaidQob& e, EngineHarness&) {
         EXPECT_EQ(e.QobParam24, 4u);
         EXPECT_EQ(e.QobParam25, 5u);
         EXPECT_EQ(e.QobParam23, 3u);
         EXPECT_EQ(e.CsQelAggressiveD3Timeout, 11u);
         EXPECT_EQ(e.CsQelCacheCleaningD3Timeout, 12u);
         // The four dwell settings are given 1, 2, 3 and 4, so mixing up AC with DC, or idle with
         // busy, would show as a wrong number.
         EXPECT_EQ(e.EventQueueDwellAc, 1u);
         EXPECT_EQ(e.EventQueueDwellWithIOsAc, 2u);
         EXPECT_EQ(e.EventQueueDwellDc, 3u);
         EXPECT_EQ(e.EventQueueDwellWithIOsDc, 4u);
         EXPECT_EQ(e.SlcAvailabilityFlushThresholdInPercent, 50u);
         // The port layer starts the worker with the engine's dwell values.
         EXPECT_EQ(e.eventQueue().dwellAc, 1u);
         EXPECT_EQ(e.eventQueue().dwellWithIosDc, 4u);
     }},
};

// The labels replace the index in the test names, so a failing row can be found and run by name.
INSTANTIATE_TEST_SUITE_P(Values, EngineRegistryTest, ::testing::ValuesIn(kRegistryCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EngineStartTest, EtwEnabledRestartsTheTraceHandles) {
    // The handle counter is static and outlives an engine. Starting it at 5 makes a restart
    // visible, since a counter already at 0 would pass without one.
    QobIoReq::resetTraceHandles(5);
    ASSERT_NE(startWith({{"EtwEnabled", 1}}), nullptr);
    EXPECT_EQ(engineGlobals().EtwEnabled, 1u);
    EXPECT_EQ(QobIoReq::nextTraceHandle(), 0u);
}

// The counterpart of the test above: without the setting, start must not touch the counter, and
// the next handle is the 5 it was left at.
TEST_F(EngineStartTest, EtwOffLeavesTheTraceHandles) {
    QobIoReq::resetTraceHandles(5);
    ASSERT_NE(startWith({}), nullptr);
    EXPECT_EQ(QobIoReq::nextTraceHandle(), 5u);
}

struct SwitchCase {
    const char* label;
    // The switch's state before the start. Turning it on needs both present and allowed; enabled
    // is the part that the registry value may change.
    UCHAR present, allowed, enabled;
    ULONG value;  // 0xFFFFFFFF: absent
    // The switch's own state after the start. The engine's parameter can differ from it when the
    // registry value is absent.
    UCHAR enabledAfter;
    UCHAR rebuilt;  // the version output record must be built again
};

class EngineSwitchTest : public EngineStartTest, public ::testing::WithParamInterface<SwitchCase> {};

// Both switches get the same starting state and the same registry value, so one expected result
// serves for both, and a rule applied to just one of them fails.
TEST_P(EngineSwitchTest, ReadPatrolAndRebuildOnHotInsertFollowThePlatform) {
    const SwitchCase& c = GetParam();
    EngineHarness& h = harness();
    for (ULONG number : {kSwitchReadPatrol, kSwitchRebuildOnHotInsert}) {
        h.feature(number) = featureSwitch{c.present, c.allowed, c.enabled};
    }
    // Marks the record as built beforehand, so that a 0 after the start proves the start
    // invalidated it.
    h.context().featureTable.verOutput2Built = 1;
    Values values;
    // An absent value is tested by setting nothing, not by writing 0xFFFFFFFF to the registry.
    if (c.value != 0xFFFFFFFF) values = {{"ReadPatrol", c.value}, {"RebuildOnHotInsert", c.value}};
    RaidQob* engine = startWith(values);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(h.feature(kSwitchReadPatrol).enabled, c.enabledAfter);
    EXPECT_EQ(h.feature(kSwitchRebuildOnHotInsert).enabled, c.enabledAfter);
    // With no registry value the engine's parameter is 0 even if the switch is on. In AbsentIsOff
    // the switch starts enabled and stays 1, yet readPatrol and rebuildOnHotInsert are 0.
    const UCHAR expected = c.value == 0xFFFFFFFF ? 0 : c.enabledAfter;
    EXPECT_EQ(engine->initParms.readPatrol, expected);
    EXPECT_EQ(engine->initParms.rebuildOnHotInsert, expected);
    // The record is invalidated when a switch really changes: 0 to 1 in OnWhereAllowed, 1 to 0 in
    // OffClears. A refused request, such as value 5 where it is not allowed, leaves 0 as 0 and the
    // record stays built.
    EXPECT_EQ(h.context().featureTable.verOutput2Built, c.rebuilt ? 0 : 1);
}

// The two refusal rows each lack exactly one of present and allowed, so each condition is shown to
// be needed alone.
INSTANTIATE_TEST_SUITE_P(
    Switches, EngineSwitchTest,
    ::testing::Values(SwitchCase{"OnWhereAllowed", 1, 1, 0, 1, 1, 1}, SwitchCase{"OnNotAllowed", 1, 0, 0, 5, 0, 0},
                      SwitchCase{"OnNotPresent", 0, 1, 0, 5, 0, 0}, SwitchCase{"OffClears", 1, 1, 1, 0, 0, 1},
                      SwitchCase{"AbsentIsOff", 1, 1, 1, 0xFFFFFFFF, 1, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(EngineStartTest, FeatureFlagsComeFromThePlatformSwitches) {
    EngineHarness& h = harness();
    // These switches are read through their enabled byte, whereas switch 47 below is read through
    // its allowed byte. Setting the wrong byte would leave the flag at 0.
    for (ULONG n : {24u, 23u, 37u, 46u, 50u, 57u, 58u}) h.feature(n).enabled = 1;
    h.feature(47).allowed = 1;
    h.feature(52).enabled = 1;
    // Flag F depends on this record as well as on a switch: it must be found, and its first byte
    // must be 2 or 3.
    h.context().featureTable.largeFirmwareRecord.found = 1;
    h.context().featureTable.largeFirmwareRecord.data[0] = 3;
    RaidQob* engine = h.start();
    ASSERT_NE(engine, nullptr);
    const InitParms& p = engine->initParms;
    EXPECT_EQ(p.featureFlagA, 1);
    EXPECT_EQ(p.featureFlagB, 1);
    EXPECT_EQ(p.featureFlagC, 1);
    EXPECT_EQ(p.featureFlagD, 1);
    EXPECT_EQ(p.featureFlagE, 1);
    EXPECT_EQ(p.featureFlagF, 1);
    EXPECT_EQ(p.featureFlagG, 1);
    EXPECT_EQ(p.featureFlagH, 1);
    EXPECT_EQ(p.featureFlagI, 1);
    EXPECT_EQ(p.cachingSupported, 1) << "switch 52 alone";
    EXPECT_EQ(engine->featureFlagA, 1) << "the engine's own copies, taken at completeInit";
    EXPECT_EQ(engine->featureFlagD, 1);
}

struct FlagFCase {
    const char* label;
    // Copied to switch 47, and also the expected value of flag E, which follows that switch's
    // allowed byte.
    UCHAR allowedE;
    ULONG found;
    UCHAR kind;
    UCHAR flagF;
};

class EngineFlagFTest : public EngineStartTest, public ::testing::WithParamInterface<FlagFCase> {};

// Flag E is checked along with flag F, so a 0 in F can be traced to the missing flag or to the
// firmware record.
TEST_P(EngineFlagFTest, FlagFNeedsFlagEAndThePlatformCondition) {
    const FlagFCase& c = GetParam();
    EngineHarness& h = harness();
    h.feature(47).allowed = c.allowedE;
    h.context().featureTable.largeFirmwareRecord.found = c.found;
    h.context().featureTable.largeFirmwareRecord.data[0] = c.kind;
    RaidQob* engine = h.start();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->initParms.featureFlagE, c.allowedE);
    EXPECT_EQ(engine->initParms.featureFlagF, c.flagF);
    EXPECT_EQ(engine->initParms.featureFlagA, 0) << "a switch that is off leaves its flag 0";
}

// Each row expecting 0 breaks one condition and keeps the other two: kind 4 instead of 2 or 3, the
// record not found, or flag E off.
INSTANTIATE_TEST_SUITE_P(Platform, EngineFlagFTest,
                         ::testing::Values(FlagFCase{"Kind2", 1, 1, 2, 1}, FlagFCase{"Kind3", 1, 1, 3, 1},
                                           FlagFCase{"Kind4", 1, 1, 4, 0}, FlagFCase{"NotFound", 1, 0, 2, 0},
                                           FlagFCase{"NoFlagE", 0, 1, 2, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- sizing

TEST_F(EngineStartTest, SizingOfTheTwoInstances) {
    // Sizing is plain arithmetic on an InitParms and needs no engine. The last argument is the
    // lower layer's limit on physical breaks: 129 gives 130 elements and 17 gives 18.
    InitParms normal;
    fillEngineSizing(&normal, false, 129);
    InitParms dump;
    fillEngineSizing(&dump, true, 17);
    EXPECT_EQ(normal.maxSglElements, 130u);
    EXPECT_EQ(dump.maxSglElements, 18u);
    EXPECT_EQ(normal.crashdumpInstance, 0u);
    EXPECT_EQ(dump.crashdumpInstance, 1u);
    EXPECT_EQ(normal.mdrCount, 4064u);
    EXPECT_EQ(normal.raidReqCount, 1016u);
    EXPECT_EQ(normal.raid5ReqCount, 1016u);
    EXPECT_EQ(normal.raidDgReqCount, 1016u);
    EXPECT_EQ(dump.mdrCount, 6u);
    EXPECT_EQ(dump.raidReqCount, 3u);
    EXPECT_EQ(dump.raid5ReqCount, 2u);
    EXPECT_EQ(dump.raidDgReqCount, 2u);
    EXPECT_EQ(normal.nonCachedPagesNeeded, 257u);
    EXPECT_EQ(dump.nonCachedPagesNeeded, 33u);
    for (const InitParms* p : {&normal, &dump}) {
        EXPECT_EQ(p->maxDisks, 8u);
        EXPECT_EQ(p->minimumMdrs, 6u);
        EXPECT_EQ(p->maxRaidDevs, 4u);
        EXPECT_EQ(p->ckptMgrCount, 8u);
        // The stored size must equal what engineCachedBytes computes from the same counts. The
        // check at completeInit compares actual use with this figure, so a pool added on one side
        // alone would make the start abort.
        EXPECT_EQ(p->cachedSize, engineCachedBytes(*p));
        EXPECT_EQ(p->cachedSize % 8, 0u);
        // The non-cached area must hold at least its pages: 257 * 4096 = 1052672 bytes normally
        // and 33 * 4096 = 135168 in the dump instance.
        EXPECT_GE(p->nonCachedSize, p->nonCachedPagesNeeded * 4096);
        EXPECT_EQ(p->smartPollPeriod, 0u) << "the port layer leaves createRaidQob's fields 0";
    }
    EXPECT_LT(dump.nonCachedSize, normal.nonCachedSize);

    InitParms wide;
    // Far above the cap, to show that a large limit from the lower layer cannot grow the element
    // count: 100000 is cut to 513, plus 1 gives 514.
    fillEngineSizing(&wide, false, 100000);
    EXPECT_EQ(wide.maxSglElements, 514u) << "min(breaks, 513) + 1";
}

// Adds nothing to the fixture; it gives the crash-dump test a suite name of its own.
struct CrashdumpStart : public EngineStartTest {};

TEST_F(CrashdumpStart, ReadsNoRegistryAndAddsNoAcTimer) {
    HarnessOptions options;
    options.crashdump = true;
    // These values would each leave a visible mark if they were read. For example, a timeout of 20
    // is within range and would replace the default 300 checked below.
    RaidQob* engine = startWith({{"smartPollPeriod", 0}, {"PowerStateCallBackTimeout", 20}, {"DataCacheSizeKB", 64},
                                 {"QobParam54", 3}, {"EventQueueDwellAc", 1}, {"ValidationForcePT", 1}},
                                options);
    ASSERT_NE(engine, nullptr);
    EngineHarness& h = harness();
    EXPECT_TRUE(isCrashdumpMode());
    EXPECT_EQ(engine->initParms.smartPollPeriod, 86400u);
    EXPECT_EQ(engineGlobals().PowerStateCallBackTimeout, 300u);
    EXPECT_EQ(engine->QobParam54, 10u);
    EXPECT_EQ(engine->EventQueueDwellAc, 30u);
    EXPECT_EQ(h.passThroughModeSet, 0u);
    EXPECT_TRUE(h.engineParameterReads.empty());
    EXPECT_EQ(h.intervalTimerStarts, 0u) << "no one-second tick in the dump instance";
    EXPECT_EQ(engine->dramCacheSizeKb, 0u) << "no DRAM cache in the dump instance";
    // The pool must have the 33 pages it was sized for and may gain at most one more.
    EXPECT_GE(engine->memoryMgr->pagePools[kNonCachedPagePool]->totalPages, 33u);
    EXPECT_LE(engine->memoryMgr->pagePools[kNonCachedPagePool]->totalPages, 34u);
    EXPECT_FALSE(aborted());

    h.readyNotify();
    std::vector<TimerEvent*> events = timerList(*engine);
    // The AC event is missing from the list, while the SMART event is present in spite of the 0
    // set above, which would have removed it in a normal start.
    EXPECT_EQ(events, (std::vector<TimerEvent*>{engine->oneTickEvent, engine->smartEvent}));
    EXPECT_EQ(engine->state, EngineState::Operational);
    EXPECT_EQ(h.enumCompleteCalls, 1u);
    EXPECT_EQ(findTrace("Smart polling started"), nullptr) << "no SMART pass in the dump instance";
}

// ---------------------------------------------------------------- exact size

TEST_F(EngineStartTest, AnExactlySizedAreaPassesTheCheck) {
    HarnessOptions options;
    options.fullRequestBlocks = true;
    RaidQob* engine = harness(options).start();
    ASSERT_NE(engine, nullptr);
    EXPECT_FALSE(aborted());
    EXPECT_EQ(engine->memory.cachedUsed, engine->initParms.cachedSize);
    EXPECT_EQ(engine->initParms.cachedSize, engineCachedBytes(engine->initParms));
    // start() ends with the areas closed to further allocation; Operational comes with
    // readyNotify().
    EXPECT_EQ(engine->state, EngineState::MemoryClosed);
    EXPECT_EQ(engineGlobals().raidQob, engine);
    // Set apart from the raidQob pointer, since a failed init clears the pointer but leaves this
    // at 1.
    EXPECT_EQ(engineGlobals().engineCreated, 1);
    EXPECT_EQ(static_cast<void*>(engine), harness().blocks()[0].address) << "the engine sits at the block's start";
    const MemorySet* pool = engine->memoryMgr->pagePools[kNonCachedPagePool];
    EXPECT_GE(pool->totalPages, 257u);
    EXPECT_NE(findTrace("RaidQob::completeInit:"), nullptr);
    ASSERT_NE(engine->raidReqPools, nullptr);
    EXPECT_EQ(engine->raidReqPools->madeMdrs, 4064u) << "every request block the port layer sized for";
    for (ULONG type = 0; type < kRaidReqPools; ++type) EXPECT_EQ(engine->raidReqPools->made[type], 1016u);
    EXPECT_EQ(engine->diskTable.capacity, 32);
}

TEST_F(EngineStartTest, OneByteTooManyIsReportedAndTheEngineStillRuns) {
    HarnessOptions options;
    options.fullRequestBlocks = true;
    // Makes the cached area one byte larger than the engine will use, which is the 0x1 named in
    // the trace line.
    options.cachedSizeAdjust = 1;
    RaidQob* engine = harness(options).start();
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(aborted());
    const TraceLine* line = findTrace("RaidQob::completeInit: Extra unused cached memory: 0x1 bytes");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 2u);
    EXPECT_NE(findTrace("qobAbort: Reached qobAbort()!"), nullptr);
    // An abort under the harness is recorded and control returns, so the engine can still be taken
    // on to Operational after the report.
    harness().readyNotify();
    EXPECT_EQ(engine->state, EngineState::Operational);
}

TEST_F(EngineStartTest, OneByteTooFewIsReportedToo) {
    HarnessOptions options;
    options.fullRequestBlocks = true;
    options.cachedSizeAdjust = -1;
    // The start is split here to show which half notices the shortage: creation makes do with
    // fewer request blocks and stays silent, and completeInit reports.
    RaidQob* engine = harness(options).createEngine();
    ASSERT_NE(engine, nullptr) << "the request blocks take what is left";
    EXPECT_FALSE(aborted()) << "every kind of request was still made";
    harness().completeInit();
    EXPECT_TRUE(aborted());
    // Matched without the byte count, because what is left over depends on the size of the request
    // that did not fit.
    const TraceLine* line = findTrace("RaidQob::completeInit: Extra unused cached memory:");
    ASSERT_NE(line, nullptr) << "the last request did not fit, so its room is left over";
    EXPECT_EQ(line->level, 2u);
    EXPECT_LE(engine->memory.cachedUsed, engine->initParms.cachedSize) << "nothing was taken past the area";
    const RaidReqPools& pools = *engine->raidReqPools;
    EXPECT_EQ(pools.madeMdrs, 4064u);
    // One byte short costs at least one request block, so the total may be below 3 * 1016 = 3048
    // but never above it. The MDRs are still complete.
    EXPECT_LE(pools.made[0] + pools.made[1] + pools.made[2], 3 * 1016u);
}

TEST_F(EngineStartTest, AFailedInitKeepsNoEnginePointer) {
    // Room for the engine object and nothing more.
    InitParms sized;
    // The break count must be the one the harness uses by default, or the size computed here would
    // not match the one being adjusted.
    fillEngineSizing(&sized, false, HarnessOptions{}.lowerLayerPhysicalBreaks);
    HarnessOptions options;
    options.fullRequestBlocks = true;
    // Subtracts all but the engine object, rounded up to a multiple of 8 as (n + 7) & ~7, so 1001
    // would become 1008. The cast comes before the minus so that the negation is done on a signed
    // number.
    options.cachedSizeAdjust = -static_cast<LONG>(sized.cachedSize - ((sizeof(RaidQob) + 7) & ~size_t{7}));
    EXPECT_EQ(harness(options).createEngine(), nullptr);
    EXPECT_TRUE(aborted());
    const TraceLine* line = findTrace("RaidQob::init: Not enough memory for MemoryMgr!");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 2u);
    EXPECT_EQ(engineGlobals().raidQob, nullptr) << "no pointer to the half-built engine";
    // The block was granted and the engine object begun, so this stays 1 although init failed.
    // With the block refused, as in the next test, it stays 0.
    EXPECT_EQ(engineGlobals().engineCreated, 1);
}

TEST_F(EngineStartTest, WithoutABlockThereIsNoEngine) {
    // Refused blocks are named by the order of request, counting from 1; the first is the engine's
    // own.
    harness().refuseBlocks = {1};
    EXPECT_EQ(harness().createEngine(), nullptr);
    EXPECT_EQ(engineGlobals().raidQob, nullptr);
    EXPECT_EQ(engineGlobals().engineCreated, 0);
}

TEST_F(EngineStartTest, TooSmallForTheEngineObjectItself) {
    InitParms sized;
    fillEngineSizing(&sized, false, HarnessOptions{}.lowerLayerPhysicalBreaks);
    HarnessOptions options;
    options.fullRequestBlocks = true;
    // Leaves 8 bytes in the cached area, too few for the engine object, so creation must fail
    // before there is an engine to initialise.
    options.cachedSizeAdjust = -static_cast<LONG>(sized.cachedSize - 8);
    engineGlobals().conditionalChecksForRelease = 0;
    EXPECT_EQ(harness(options).createEngine(), nullptr);
    EXPECT_EQ(engineGlobals().raidQob, nullptr);
}

TEST_F(EngineStartTest, ClosedAreasHandOutNothing) {
    RaidQob* engine = harness().start();
    ASSERT_NE(engine, nullptr);
    // The silent calls come first, because once an abort has been recorded the check that nothing
    // was reported could no longer hold.
    engineGlobals().conditionalChecksForRelease = 0;
    EXPECT_EQ(engine->memory.newCached(8), nullptr);
    EXPECT_EQ(engine->memory.newNonCached(8), nullptr);
    EXPECT_EQ(MemoryMgr::memAlloc(engine, 1), nullptr);
    EXPECT_FALSE(aborted()) << "without the conditional checks nothing is reported";
    // The same request fails in the same way, but now it also aborts and leaves a trace. The
    // switch changes the reporting and not the result.
    engineGlobals().conditionalChecksForRelease = 1;
    EXPECT_EQ(engine->memory.newCached(8), nullptr);
    EXPECT_TRUE(aborted());
    EXPECT_NE(findTrace("MemoryAllocator::newCached: Out of cached memory!!!"), nullptr);
}

// ---------------------------------------------------------------- readiness

TEST_F(EngineStartTest, ReadinessWithoutCachingAddsTheTimersAndEndsTheEnumeration) {
    EngineHarness& h = harness();
    // Present and allowed but not enabled, which is not enough for cachingSupported; that follows
    // the enabled byte.
    h.feature(kSwitchNvmSupport) = featureSwitch{1, 1, 0};
    h.context().featureTable.verOutput2Built = 1;
    RaidQob* engine = h.start();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->initParms.cachingSupported, 0);
    h.readyNotify();
    EXPECT_EQ(h.updateCachedVolumeTargetsCalls, 1u);
    // An assertion and not an expectation, because the second block is indexed right after it.
    ASSERT_EQ(h.cacheMemAllocCalls(), 2u) << "the engine's block and the DRAM cache's pages, no non-volatile cache block";
    EXPECT_EQ(h.blocks()[1].bytes, 16384u * 1024) << "the default DRAM cache size";
    EXPECT_EQ(h.context().featureTable.verOutput2Built, 0);
    EXPECT_EQ(engine->dramCacheSizeKb, 16384u);
    EXPECT_NE(engine->cacheMgr, nullptr);
    // Timer order is part of the check: the tick event first, then SMART, then AC.
    EXPECT_EQ(timerList(*engine),
              (std::vector<TimerEvent*>{engine->oneTickEvent, engine->smartEvent, engine->acEvent}));
    EXPECT_EQ(engine->state, EngineState::Operational);
    EXPECT_EQ(h.enumCompleteCalls, 1u);
    EXPECT_NE(findTrace("RaidQob::smartInterval: Smart polling started"), nullptr);
    EXPECT_FALSE(aborted());
}

// Stands in for the non-volatile cache engine: it is handed the block and
// builds nothing.
UCHAR* gNvCacheBlock = nullptr;
NvCacheMgr* noNvCacheMgr(RaidQob*, UCHAR* block, ULONG* needKb) {
    gNvCacheBlock = block;
    *needKb = 0;
    return nullptr;
}

TEST_F(EngineStartTest, TheBuiltCacheEngineFitsItsBlockAndWithoutACacheVolumeHoldsNothingBack) {
    EngineHarness& h = harness();
    h.feature(kSwitchNvmSupport).enabled = 1;
    h.setRegistry("DataCacheSizeKB", 0);  // the blocks counted are the engine's and the cache engine's
    RaidQob* engine = h.start();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->initParms.cachingSupported, 1);
    h.readyNotify();
    ASSERT_NE(engine->buildNvCacheMgr, nullptr) << "the built driver carries its cache engine";
    ASSERT_NE(engine->nvCacheMgr, nullptr);
    // The engine holds the base type. The cast is valid because the real builder is left in place
    // here; the tests that install noNvCacheMgr must not do this.
    auto* manager = static_cast<NvCacheManager*>(engine->nvCacheMgr);
    // Every pool and object is had from the 54 MB block, with the full set
    // of active-frame buffers.
    EXPECT_TRUE(manager->ok());
    EXPECT_NE(manager->frameJobs(), nullptr);
    EXPECT_NE(manager->modeHost(), nullptr);
    // Each comparison with the full pool size shows that no pool was cut short to fit the block
    // and that nothing is in use before a cache volume exists.
    EXPECT_EQ(manager->afrTarget(), NvCacheManager::enginePoolSizes().activeFrameReqs);
    EXPECT_EQ(manager->hostReqsFree(), NvCacheManager::enginePoolSizes().hostReqs);
    EXPECT_EQ(manager->cacheLocksFree(), NvCacheManager::enginePoolSizes().cacheLocks);
    EXPECT_LE(engine->memory.cachedUsed, kNvCacheBlockCachedBytes);
    // No cache volume: no DRAM asked for, the cache unavailable, and the
    // engine's readiness not held back by it.
    EXPECT_EQ(h.cacheMemAllocCalls(), 2u) << "the engine's block and the cache engine's; no DRAM for frames";
    EXPECT_EQ(manager->initState(), NvCacheManager::InitState::Unavailable);
    EXPECT_NE(manager->unavailableReason(), nullptr);
    EXPECT_EQ(engine->state, EngineState::Operational);
    EXPECT_EQ(h.enumCompleteCalls, 1u);
    // The tick, SMART and AC events, so the cache engine adds no timer to this list.
    EXPECT_EQ(timerList(*engine).size(), 3u);
    EXPECT_FALSE(aborted());
}

TEST_F(EngineStartTest, ASecondBlockForTheCacheManagerBecomesTheBumpAreas) {
    EngineHarness& h = harness();
    h.feature(kSwitchNvmSupport).enabled = 1;
    h.setRegistry("DataCacheSizeKB", 0);  // the blocks counted are the engine's and the cache engine's
    RaidQob* engine = h.start();
    ASSERT_NE(engine, nullptr);
    // Replaced after start() and before readyNotify(), because readiness is what calls the
    // builder.
    engine->buildNvCacheMgr = &noNvCacheMgr;
    // The pointer is global, so it is cleared first; otherwise a block left by an earlier test
    // could hide a builder that was not called.
    gNvCacheBlock = nullptr;
    EXPECT_EQ(engine->initParms.cachingSupported, 1);
    h.readyNotify();
    ASSERT_EQ(h.blocks().size(), 2u);
    EXPECT_EQ(h.blocks()[1].bytes, kNvCacheBlockBytes);
    auto* block = static_cast<UCHAR*>(h.blocks()[1].address);
    // The engine's allocator is pointed at the new block: the cached part comes first, and the
    // non-cached part starts exactly where it ends and runs to the block's end. The cursors are
    // still at their starts because the substitute builder carves nothing.
    EXPECT_EQ(engine->memory.cachedCursor, block);
    EXPECT_EQ(engine->memory.cachedEnd, block + kNvCacheBlockCachedBytes);
    EXPECT_EQ(engine->memory.nonCachedCursor, block + kNvCacheBlockCachedBytes);
    EXPECT_EQ(engine->memory.nonCachedEnd, block + kNvCacheBlockBytes);
    EXPECT_EQ(engine->memory.cachedUsed, 0u);
    EXPECT_EQ(gNvCacheBlock, block) << "the cache engine is handed its block";
    EXPECT_EQ(engine->state, EngineState::Operational);
    EXPECT_EQ(h.enumCompleteCalls, 1u);
}

TEST_F(EngineStartTest, ARefusedSecondBlockLeavesNothingToCarveAndStillEndsOperational) {
    EngineHarness& h = harness();
    h.feature(kSwitchNvmSupport).enabled = 1;
    h.refuseBlocks = {2};
    h.setRegistry("DataCacheSizeKB", 0);  // the blocks counted are the engine's and the cache engine's
    RaidQob* engine = h.start();
    ASSERT_NE(engine, nullptr);
    engine->buildNvCacheMgr = &noNvCacheMgr;
    h.readyNotify();
    // Refused requests are counted too, so this is 2 although just one block was granted.
    EXPECT_EQ(h.cacheMemAllocCalls(), 2u);
    EXPECT_EQ(engine->nvCacheMgr, nullptr);
    // Keeps the two failing requests below from being reported as aborts, since a null result is
    // what is being tested.
    engineGlobals().conditionalChecksForRelease = 0;
    EXPECT_EQ(engine->memory.newCached(8), nullptr) << "nothing is carved from a block never given";
    EXPECT_EQ(engine->memory.newNonCached(8), nullptr);
    EXPECT_EQ(engine->state, EngineState::Operational);
    EXPECT_EQ(h.enumCompleteCalls, 1u);
    EXPECT_EQ(timerList(*engine).size(), 3u);
}

// The DRAM cache manager belongs to a later part of the engine; these tests
// stand a placeholder in for it, which readiness only tests for presence.
struct CacheStandIn {
    ULONG64 word = 0;
};

TEST_F(EngineStartTest, ADramPagePoolBlockIsCappedAndFillsPagePool2) {
    EngineHarness& h = harness();
    RaidQob* engine = h.start();
    ASSERT_NE(engine, nullptr);
    CacheStandIn standIn;
    // The pointer must not be followed, as the object behind it is no CacheMgr. It has to be
    // non-null while readiness runs, and standIn lives on the stack until the test ends.
    engine->cacheMgr = reinterpret_cast<CacheMgr*>(&standIn);
    // Set directly in the engine, after start has already chosen a size, so the cap seen below is
    // the one readiness applies: 20000 becomes 16384.
    engine->dramCacheSizeKb = 20000;
    h.readyNotify();
    EXPECT_EQ(engine->dramCacheSizeKb, 16384u);
    ASSERT_EQ(h.blocks().size(), 2u);
    EXPECT_EQ(h.blocks()[1].bytes, 16384u * 1024);
    const MemorySet* pool = engine->memoryMgr->pagePools[kDramPagePool];
    const auto* block = static_cast<UCHAR*>(h.blocks()[1].address);
    EXPECT_GE(pool->firstPage, block);
    EXPECT_LE(pool->lastPage + 4096, block + h.blocks()[1].bytes) << "every page inside the block";
    // 16384 * 1024 / 4096 = 4096 pages when the block starts on a page boundary; otherwise the
    // partial pages at its ends cost one and 4095 remain.
    EXPECT_GE(pool->totalPages, 4095u);
    EXPECT_LE(pool->totalPages, 4096u);
    // Entries of 8 bytes for the non-cached pool's pages come first in the page map, and this
    // pool's follow. With 257 pages there, the base would be 2056.
    EXPECT_EQ(pool->pageMapBase, engine->memoryMgr->pagePools[kNonCachedPagePool]->totalPages * 8ull);
    EXPECT_EQ(engine->state, EngineState::Operational);
    EXPECT_EQ(h.enumCompleteCalls, 1u);
}

TEST_F(EngineStartTest, RefusedSecondAndThirdBlocksStillEndOperational) {
    EngineHarness& h = harness();
    h.feature(kSwitchNvmSupport).enabled = 1;
    // The second request is the cache engine's block and the third the DRAM pages, so the engine's
    // own block is the single one granted.
    h.refuseBlocks = {2, 3};
    RaidQob* engine = h.start();
    ASSERT_NE(engine, nullptr);
    engine->buildNvCacheMgr = &noNvCacheMgr;
    CacheStandIn standIn;
    engine->cacheMgr = reinterpret_cast<CacheMgr*>(&standIn);
    h.readyNotify();
    EXPECT_EQ(h.cacheMemAllocCalls(), 3u);
    // Readiness drops the manager it was given when there are no pages for it, so later code can
    // rely on a non-null cacheMgr having a filled pool.
    EXPECT_EQ(engine->cacheMgr, nullptr);
    EXPECT_EQ(engine->nvCacheMgr, nullptr);
    const TraceLine* line = findTrace("RaidQob::readyNotify: host::CacheMemAlloc failed, so no CacheMgrs");
    ASSERT_NE(line, nullptr);
    // Level 3, where the messages that come with an abort have level 2: a refused cache block is
    // tolerated, and no abort follows.
    EXPECT_EQ(line->level, 3u);
    EXPECT_EQ(engine->memoryMgr->pagePools[kDramPagePool]->totalPages, 0u);
    EXPECT_EQ(engine->state, EngineState::Operational);
    EXPECT_EQ(h.enumCompleteCalls, 1u);
    EXPECT_FALSE(aborted());
}

TEST_F(EngineStartTest, UserEventsReachThePlatformNotifier) {
    RaidQob* engine = harness().start();
    ASSERT_NE(engine, nullptr);
    EventNotifier& notifier = harness().context().notifier;
    notifier.activeSlots = 1;  // someone listens for "RaidDev deleted"
    notifier.interestBits = 8;
    // An empty mask returns before anything is traced or passed on. It has to be tried first,
    // because the checks look for the absence of a trace line that the next call writes.
    engine->notifyUserEvent(0);
    EXPECT_EQ(findTrace("RaidQob::notifyUserEvent"), nullptr);
    EXPECT_EQ(notifier.notificationsAccepted, 0u);
    engine->notifyUserEvent(8);
    EXPECT_NE(findTrace("RaidQob::notifyUserEvent: mask 0x8"), nullptr);
    EXPECT_EQ(notifier.notificationsAccepted, 1u);
    // Mask 8 matches the interest bits set above, so it is accepted and collected in the burst
    // bits.
    EXPECT_EQ(notifier.burstBits, 8u);
    // The slot was claimed by hand with no listener behind it, so it is given back before the
    // harness goes away.
    notifier.activeSlots = 0;
}

}  // namespace
}  // namespace enginetest
