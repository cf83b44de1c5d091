#include <gtest/gtest.h>

#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/nvcache/NvcPowerAnalyzer.h"
#include "raid/nvcache/NvcPowerSavingsMgr.h"
#include "raid/nvcache/NvcPowerTimer.h"

namespace {

// ---------------------------------------------------------------- analyzer

struct Analyzer {
    std::vector<PowerRecord> ring = std::vector<PowerRecord>(PowerAnalyzer::kMaxRecords);
    PowerAnalyzer analyzer;
    std::vector<ULONG> requests;  // the tick numbers that asked for a spin-down
    ULONG ticks = 0;

    Analyzer(ULONG capacity, LONG window, bool targetIdleRule) {
        analyzer.configure(ring.data(), capacity, window, targetIdleRule);
        analyzer.requestSpinDown = [](void* self) {
            auto* a = static_cast<Analyzer*>(self);
            a->requests.push_back(a->ticks);
        };
        analyzer.requestContext = this;
        analyzer.timerStart();
    }
    // One tick's worth of traffic, then the tick.
    void tick(ULONG hostReads, ULONG hostWrites, ULONG targetReads, ULONG targetWrites, ULONG sectors = 8) {
        for (ULONG i = 0; i < hostReads; ++i) analyzer.countHost(false, sectors);
        for (ULONG i = 0; i < hostWrites; ++i) analyzer.countHost(true, sectors);
        for (ULONG i = 0; i < targetReads; ++i) analyzer.countTarget(false, sectors);
        for (ULONG i = 0; i < targetWrites; ++i) analyzer.countTarget(true, sectors);
        ++ticks;
        analyzer.tick();
    }
};

TEST(PowerAnalyzerTest, RingCapacitySettings) {
    const std::pair<ULONG, ULONG> cases[] = {{0, 600}, {1, 1}, {600, 600}, {1333, 1333}, {2000, 1333}};
    for (auto [setting, records] : cases) {
        Analyzer a(setting, 60, true);
        EXPECT_EQ(a.analyzer.capacity(), records) << setting;
        for (ULONG i = 0; i < records + 5; ++i) a.tick(0, 0, 0, 0);
        EXPECT_EQ(a.analyzer.validRecords(), records);
    }
}

// A host kept busy while the cache serves everything: the target-idle rule
// lets the slow disk go once a whole ring has passed without a request to
// it; without the rule a busy host keeps it up.
TEST(PowerAnalyzerTest, TargetIdleRuleAgainstABusyHost) {
    struct Case {
        bool rule;
        LONG window;
        ULONG capacity;
        bool targetIoAtStart;  // one slow-disk request in the first tick
        std::vector<ULONG> expected;
    };
    const Case cases[] = {
        {true, 60, 600, false, {600}},
        {false, 60, 600, false, {}},
        {true, 600, 600, false, {}},        // the rule holds only over the one-minute window
        {true, 60, 600, true, {}},          // that request is still in the ring at tick 600
        {true, 60, 100, false, {100}},      // a smaller ring fills sooner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << " window " << c.window << " ring " << c.capacity);
        Analyzer a(c.capacity, c.window, c.rule);
        a.tick(3, 1, c.targetIoAtStart ? 1 : 0, 0);
        while (a.ticks < c.capacity) a.tick(3, 1, 0, 0);
        EXPECT_EQ(a.requests, c.expected);
    }
}

TEST(PowerAnalyzerTest, IdleHostWithoutTheRule) {
    Analyzer a(600, 60, false);
    // 59 idle ticks are not yet a window; the 60th is.
    for (int i = 0; i < 59; ++i) a.tick(0, 0, 0, 0);
    EXPECT_TRUE(a.requests.empty());
    a.tick(0, 0, 0, 0);
    EXPECT_EQ(a.requests, std::vector<ULONG>{60});
    EXPECT_EQ(a.analyzer.spinDownAllowed, 0u);
    // After a request the next 5 positive ticks count the holdoff down; the
    // sixth asks again.
    for (int i = 0; i < 5; ++i) a.tick(0, 0, 0, 0);
    EXPECT_EQ(a.requests.size(), 1u);
    a.tick(0, 0, 0, 0);
    EXPECT_EQ(a.requests, (std::vector<ULONG>{60, 66}));
    EXPECT_EQ(a.analyzer.spinCount, 2);
    // A host request (tick 67) withholds it until it leaves the window (tick
    // 127); the holdoff left from the last request is only counted down by
    // positive ticks, so the next request comes five ticks later.
    a.tick(1, 0, 0, 0);
    while (a.requests.size() < 3 && a.ticks < 300) a.tick(0, 0, 0, 0);
    EXPECT_EQ(a.requests, (std::vector<ULONG>{60, 66, 132}));
    const PowerTickResult& r = a.analyzer.lastTick();
    EXPECT_EQ(r.hostActiveInWindow, 0u);
    EXPECT_EQ(r.hostActive, 1u);  // still in the ring, out of the window
}

TEST(PowerAnalyzerTest, AnExemptVolumeNeverAsks) {
    Analyzer a(100, 60, true);
    a.analyzer.volumeExempt = 1;
    for (int i = 0; i < 300; ++i) a.tick(0, 0, 0, 0);
    EXPECT_TRUE(a.requests.empty());
    // Counting stops with the analyzer.
    a.analyzer.reset(60, false);
    EXPECT_EQ(a.analyzer.running, 0);
    a.analyzer.countHost(false, 8);
    a.analyzer.timerStart();
    a.tick(0, 0, 0, 0);
    EXPECT_EQ(a.analyzer.lastTick().hostActive, 0u);
}

// ---------------------------------------------------------------- policy

struct PolicyHost final : PowerSavingsHost {
    bool performance = true;
    bool d0 = true;
    ULONG enable = 0;
    bool quiesced = false;
    bool battery = false;
    ULONG runtimeMode = 0;
    bool standby = false;
    ULONG cachePolicy = 0;
    bool gateOpen = true;
    LONG cleanArea = 0;
    ULONG cleaningPosts = 0;

    bool layerPresent() const override { return true; }
    bool layerPerformanceMode() const override { return performance; }
    bool layerInD0() const override { return d0; }
    ULONG powerSavingsEnable() const override { return enable; }
    bool quiescedOrSuspended() const override { return quiesced; }
    bool onBattery() const override { return battery; }
    ULONG runtimePowerMode() const override { return runtimeMode; }
    bool inConnectedStandby() const override { return standby; }
    ULONG cachingPolicy() const override { return cachePolicy; }
    bool flushGateOpen() const override { return gateOpen; }
    LONG cleanAreaSize() const override { return cleanArea; }
    void postStartCleaning() override { ++cleaningPosts; }
};

TEST(PowerSavingsTest, DefaultMarks) {
    PowerSavingsMgr psm;
    // 1 GiB of play over a 2048-frame clean area in a large cache.
    psm.setDefaults(2048, 1u << 20, 1'000'000, 128);
    EXPECT_EQ(psm.defaultLowMark, 2048);
    EXPECT_EQ(psm.defaultHighMark, 2048 + 131072);
    EXPECT_EQ(psm.aggressiveHighMark, 128 * 128);
    // A small cache bounds the high mark: (usable - 30 % - 8960) / 2, rounded
    // up to 128 frames.
    psm.setDefaults(2048, 1u << 20, 40000, 1024);
    EXPECT_EQ(psm.defaultHighMark, (((40000 - 12000 - 8960) / 2 + 127) / 128) * 128);
    EXPECT_EQ(psm.aggressiveHighMark, psm.defaultHighMark);
}

TEST(PowerSavingsTest, TooSmallACacheDeniesEveryPolicy) {
    for (LONG policy : {PowerPolicy::Dc, PowerPolicy::Aoac, PowerPolicy::Aggressive}) {
        PolicyHost host;
        host.cleanArea = 100;
        PowerSavingsMgr psm;
        psm.host = &host;
        psm.setDefaults(2048, 4095 * 8, 1'000'000, 128);  // high = low + 4095
        psm.cleanAreaMode = CleanAreaMode::Hold;
        psm.setPolicy(policy);
        EXPECT_EQ(psm.policy, PowerPolicy::Off) << policy;
        EXPECT_EQ(psm.lowMark, psm.defaultLowMark);
        EXPECT_EQ(psm.highMark, psm.defaultHighMark);
        EXPECT_EQ(psm.cleanAreaMode, CleanAreaMode::Hold);
        EXPECT_EQ(host.cleaningPosts, 0u);
    }
}

TEST(PowerSavingsTest, CleanAreaModeAgainstTheMarks) {
    struct Case {
        LONG policy;
        LONG modeBefore;
        LONG cleanArea;  // relative to the marks below
        LONG modeAfter;
        ULONG cleaningPosts;
    };
    constexpr LONG low = 2048, high = 2048 + 8192;
    const Case cases[] = {
        {PowerPolicy::Off, CleanAreaMode::Shrink, high, CleanAreaMode::Hold, 0},
        {PowerPolicy::Off, CleanAreaMode::Expand, high - 1, CleanAreaMode::Hold, 0},
        {PowerPolicy::Off, CleanAreaMode::Hold, high + 1, CleanAreaMode::Shrink, 0},
        {PowerPolicy::Off, CleanAreaMode::Hold, low, CleanAreaMode::Expand, 1},
        {PowerPolicy::Off, CleanAreaMode::Shrink, low + 10, CleanAreaMode::Expand, 1},
        {PowerPolicy::Off, CleanAreaMode::Expand, low + 10, CleanAreaMode::Expand, 0},
        {PowerPolicy::Dc, CleanAreaMode::Hold, low, CleanAreaMode::Expand, 1},
        {PowerPolicy::Dc, CleanAreaMode::Expand, high, CleanAreaMode::Shrink, 0},
        {PowerPolicy::Dc, CleanAreaMode::Hold, low + 10, CleanAreaMode::Shrink, 0},
        {PowerPolicy::Dc, CleanAreaMode::Expand, low + 10, CleanAreaMode::Expand, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << c.policy << " mode " << c.modeBefore << " area " << c.cleanArea);
        PolicyHost host;
        host.cleanArea = c.cleanArea;
        PowerSavingsMgr psm;
        psm.host = &host;
        psm.setDefaults(low, 8192 * 8, 1'000'000, 128);
        psm.policy = c.policy;
        psm.cleanAreaMode = c.modeBefore;
        psm.adjustCleanAreaMode();
        EXPECT_EQ(psm.cleanAreaMode, c.modeAfter);
        EXPECT_EQ(host.cleaningPosts, c.cleaningPosts);
    }
}

TEST(PowerSavingsTest, PolicyFollowsPowerSourceAndStandby) {
    PolicyHost host;
    host.cleanArea = 5000;
    PowerSavingsMgr psm;
    psm.host = &host;
    psm.setDefaults(2048, 1u << 20, 1'000'000, 64);
    psm.enablePowerPolicy();
    EXPECT_EQ(psm.policy, PowerPolicy::Off);  // AC, no runtime idle
    host.battery = true;
    psm.enablePowerPolicy();
    EXPECT_EQ(psm.policy, PowerPolicy::Dc);
    host.runtimeMode = 2;
    psm.enablePowerPolicy();
    EXPECT_EQ(psm.policy, PowerPolicy::Aoac);
    EXPECT_EQ(psm.lowMark, 1024);
    host.standby = true;
    psm.enablePowerPolicy();
    EXPECT_EQ(psm.policy, PowerPolicy::Aggressive);
    EXPECT_EQ(psm.highMark, 64 * 128);
    EXPECT_EQ(psm.lowMark, 2048);
    host.standby = false;
    host.enable = 2;  // never
    psm.enablePowerPolicy();
    EXPECT_EQ(psm.policy, PowerPolicy::Off);
    EXPECT_EQ(psm.highMark, psm.defaultHighMark);
}

// ---------------------------------------------------------------- timer

class PowerTimerTest : public enginetest::HarnessTest {};

TEST_F(PowerTimerTest, AsksForD3OnceUpForItsTimeout) {
    NvcPowerTimer timer;
    ULONG asked = 0;
    timer.requestPowerUpdate = [](void* count) { ++*static_cast<ULONG*>(count); };
    timer.requestContext = &asked;
    timer.timerStart(2, "Volume0");
    timer.tick();
    EXPECT_EQ(asked, 0u);
    m().advance(21'000'000);  // 2.1 s
    timer.tick();
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(timer.mRequestedState, DiskPowerRequest::Down);
    // Cleaning keeps the disk up for its own, longer time-out.
    EXPECT_TRUE(timer.cacheCleaningNotify(60));
    EXPECT_EQ(timer.mCurrentD3Timeout, 60u);
    EXPECT_EQ(timer.mRequestedState, DiskPowerRequest::Up);
    m().advance(30'000'000);
    timer.tick();
    EXPECT_EQ(asked, 1u);
    m().advance(600'000'000);  // 63 s up
    timer.tick();
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(timer.mCurrentD3Timeout, 2u);  // back to the saved one
    // While the disk is down the up period starts over.
    timer.noteDiskState(DiskPowerRequest::Down);
    m().advance(100'000'000);
    timer.tick();
    timer.noteDiskState(DiskPowerRequest::Up);
    timer.tick();
    EXPECT_EQ(asked, 2u);
    timer.timerStop();
    EXPECT_FALSE(timer.cacheCleaningNotify(60));
}

}  // namespace
