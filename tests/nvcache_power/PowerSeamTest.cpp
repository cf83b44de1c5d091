// Power savings over the real engine: the manager binds the layer through the
// volume's path, its power analyzer counts the host's requests and every
// request below the cache, and after an idle window the accelerated volume's
// array asks the cache, stores its metadata and stops its HDD. Reads the cache
// serves leave the HDD stopped; a miss reaches it and the array comes up.
#include "nvcache_power/CacheSeamFixture.h"

#include <vector>

#include "raid/config/CfgArray.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvcPowerBridge.h"

namespace nvcseam {
namespace {

constexpr ULONG kPowerSavingsEnable = 21;  // engine parameter: 1 forces power savings on

class PowerSeamTest : public CacheSeamTest {
protected:
    void SetUp() override {
        MdTest::SetUp();
        parameters[kPowerSavingsEnable] = 1;
        registry["QobParam24"] = 60;  // the idle window, ticks
        registry["QobParam23"] = 60;  // a ring of one window: the target-idle rule can decide
        boot();
    }
    NvcPowerBridge& power() { return *mgr->powerSavings(); }

    // One read every ten seconds for `seconds`; cached ones are served by the
    // frame jobs, which complete them at once.
    void readEvery10s(ULONG64 lba, int seconds) {
        for (int t = 0; t < seconds; t += 10) {
            HostIo r;
            submit(r, QobIoCmd::Read, lba, 4096);
            harness().runOnWorker([&] {
                while (!frameIo.jobs.empty()) {
                    FrameIoDouble::Job job = frameIo.jobs.front();
                    frameIo.jobs.pop_front();
                    job.hostReq->jobCompleted(QobIoStatus{});
                }
            });
            harness().settle();
            EXPECT_EQ(r.completions, 1);
            harness().advanceSeconds(10);
        }
    }
};

TEST_F(PowerSeamTest, TheHddStopsWhileTheCacheServesReadsAndAMissBringsTheArrayBack) {
    ASSERT_NE(mgr->powerSavings(), nullptr);
    EXPECT_TRUE(power().analyzerRunning()) << "Performance mode with power savings forced on";
    ASSERT_NE(accelerated->array, nullptr);
    // The segment the host reads is cached; nothing but the cache serves it.
    cacheSegment(2, false);
    io.clear();
    readEvery10s(32, 80);
    EXPECT_EQ(count(kHdd, QobIoCmd::Read), 0u) << "every read was a hit";
    EXPECT_GE(count(kHdd, QobIoCmd::StartStopUnit), 1u) << "the array stopped its member after the idle window";
    EXPECT_TRUE(power().spinDownRequested());

    // A miss reaches the HDD; the array is up again and the analyzer starts
    // a new window.
    io.clear();
    HostIo miss;
    submit(miss, QobIoCmd::Read, 4096, 4096);
    EXPECT_EQ(miss.completions, 1);
    EXPECT_EQ(count(kHdd, QobIoCmd::Read), 1u);
    harness().advanceSeconds(2);
    EXPECT_EQ(accelerated->array->diskPowerState, DiskPowerState::PowerUp);
    EXPECT_FALSE(power().spinDownRequested());
}

TEST_F(PowerSeamTest, MissesEveryFewSecondsKeepTheHddRunning) {
    io.clear();
    readEvery10s(4096, 80);
    EXPECT_EQ(count(kHdd, QobIoCmd::Read), 8u);
    EXPECT_EQ(count(kHdd, QobIoCmd::StartStopUnit), 0u) << "the analyzer saw the HDD busy in every window";
    EXPECT_FALSE(power().spinDownRequested());
}

}  // namespace
}  // namespace nvcseam

namespace nvcseam {
namespace {

// Connected standby over the real engine: the engine's notification reaches
// the manager, whose timer lets the HDD down after the source's time-out
// whatever the analyzer would say, and wakes it when the system leaves.
class StandbySeamTest : public CacheSeamTest {
protected:
    void SetUp() override {
        MdTest::SetUp();
        boot();
    }
    NvcPowerBridge& power() { return *mgr->powerSavings(); }
    void standby(bool enter, bool allowed = true) {
        const ULONG how = (enter ? kStandbyEnter : 0u) | (allowed ? kStandbyAllowed : 0u);
        harness().runOnWorker([&] { RaidQob::connectedStandbyChangedEvent(&engine(), how); });
        harness().settle();
    }
    void powerSource(bool onDc) {
        harness().runOnWorker([&] { RaidQob::powerSourceChangedEvent(&engine(), onDc ? 1 : 0); });
        harness().settle();
    }
    size_t stops() const { return count(kHdd, QobIoCmd::StartStopUnit); }
};

TEST_F(StandbySeamTest, TheHddSleepsAfterTheSourcesTimeOutAndWakesWhenTheSystemLeaves) {
    struct Case {
        const char* name;
        bool onDc;
        int upSeconds;    // the HDD is still up after these
        int downSeconds;  // and down after these
    };
    const Case cases[] = {
        {"AC: semi-aggressive time-out", false, 25, 35},
        {"battery: aggressive time-out", true, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        powerSource(c.onDc);
        ASSERT_FALSE(power().analyzerRunning()) << "no spin-down window: only connected standby lets the HDD down";
        io.clear();
        standby(true);
        EXPECT_TRUE(mgr->inConnectedStandby);
        EXPECT_EQ(power().timer.running, 1);
        harness().advanceSeconds(c.upSeconds);
        EXPECT_EQ(stops(), 0u) << "the HDD stays up for the time-out";
        harness().advanceSeconds(c.downSeconds - c.upSeconds);
        EXPECT_GE(stops(), 1u) << "the timer expired and the array stopped its member";
        EXPECT_EQ(accelerated->array->diskPowerState, DiskPowerState::PowerDown);

        standby(false);
        EXPECT_EQ(power().timer.running, 0);
        harness().advanceSeconds(1);
        EXPECT_EQ(accelerated->array->diskPowerState, DiskPowerState::PowerUp) << "leaving wakes the slow disk";
        EXPECT_TRUE(mgr->inConnectedStandby) << "the aggressive policy holds a few ticks more";
        harness().advanceSeconds(NvcPowerBridge::kStandbyEndTicks + 1);
        EXPECT_FALSE(mgr->inConnectedStandby);
        EXPECT_NE(power().psm.policy, PowerPolicy::Aggressive);
    }
}

TEST_F(StandbySeamTest, APlatformWithoutConnectedStandbyOrAReturnBeforeTheEndChangesNothingItShouldNot) {
    // Without the platform's connected standby the cache does not take part.
    standby(true, false);
    EXPECT_FALSE(mgr->inConnectedStandby);
    EXPECT_EQ(power().timer.running, 0);

    // Back in connected standby before the end of the last stay: the stay goes on
    // and the pending end does not cut it short.
    standby(true);
    standby(false);
    harness().advanceSeconds(2);
    standby(true);
    harness().advanceSeconds(NvcPowerBridge::kStandbyEndTicks + 2);
    EXPECT_TRUE(mgr->inConnectedStandby);
    EXPECT_EQ(power().timer.running, 1) << "the timer runs again for the new stay";
}

// What the volume's RAID target is told, as the port layer's service hears it.
struct MaskCall {
    RaidDev* volume;
    bool enable;
    bool skipCached;
    bool operator==(const MaskCall&) const = default;
};
std::vector<MaskCall> gMaskCalls;
bool recordMask(Raidport*, RaidDev* volume, bool enable, bool skipCached) {
    gMaskCalls.push_back(MaskCall{volume, enable, skipCached});
    return true;
}

// Entering connected standby the volume's target leaves its members out of
// the platform's runtime-D3 mask (the cache's timer puts them down itself);
// leaving puts them back. A platform without connected standby tells it nothing.
TEST_F(StandbySeamTest, TheVolumesTargetHearsOfEachStayInConnectedStandby) {
    const host::Services* saved = host::installedServices();
    ASSERT_NE(saved, nullptr);
    host::Services services = *saved;
    services.sendRtd3AcpiPortMaskToBios = &recordMask;
    host::installServices(&services);
    gMaskCalls.clear();

    standby(true, false);
    EXPECT_TRUE(gMaskCalls.empty());
    standby(true);
    EXPECT_EQ(gMaskCalls, (std::vector<MaskCall>{{accelerated, true, true}}));
    standby(true);
    EXPECT_EQ(gMaskCalls.size(), 1u) << "once per stay";
    standby(false);
    EXPECT_EQ(gMaskCalls, (std::vector<MaskCall>{{accelerated, true, true}, {accelerated, true, false}}));
    host::installServices(saved);
}

TEST_F(StandbySeamTest, APowerSourceChangeInConnectedStandbyTakesTheNewTimeOut) {
    powerSource(false);
    io.clear();
    standby(true);
    EXPECT_EQ(power().timer.savedTimeout, engine().CsQelSemiAggressiveD3Timeout);
    powerSource(true);
    EXPECT_EQ(power().timer.savedTimeout, engine().CsQelAggressiveD3Timeout);
    EXPECT_EQ(power().timer.mCurrentD3Timeout, engine().CsQelSemiAggressiveD3Timeout) << "never lowered mid-period";
    harness().advanceSeconds(static_cast<int64_t>(engine().CsQelSemiAggressiveD3Timeout) + 3);
    EXPECT_GE(stops(), 1u);
    EXPECT_EQ(power().timer.mCurrentD3Timeout, engine().CsQelAggressiveD3Timeout) << "the next period is the battery's";
}

}  // namespace
}  // namespace nvcseam

namespace nvcseam {
namespace {

// The clean area over the real manager: a PRB that leaves it (moved to the
// most recently used end) is made up from the next Host PRB unless the power
// policy, re-evaluated on the spot, is shrinking the area.
struct MakeUpCase {
    const char* name;
    LONG lowMark;
    LONG highMark;
    LONG cleanAreaAfter;
    LONG modeAfter;
};

class CleanAreaSeamTest : public CacheSeamTest, public testing::WithParamInterface<MakeUpCase> {
protected:
    void SetUp() override {
        MdTest::SetUp();
        boot();
    }
};

TEST_P(CleanAreaSeamTest, APrbLeavingTheCleanAreaIsMadeUpOnlyWhenThePolicyLetsTheAreaGrow) {
    const MakeUpCase& c = GetParam();
    NvcPowerBridge& power = *mgr->powerSavings();
    harness().runOnWorker([&] {
        // A clean area of two PRBs and one Host PRB beyond it.
        for (int i = 0; i < 2; ++i) {
            NvcPrbDesc* more = mgr->promoBlkSet.head(FreePrbList);
            ASSERT_NE(more, nullptr);
            ASSERT_TRUE(mgr->movePrbToMru(NvHostIoLruList, more));
        }
        ULONG cleans = 0;
        ASSERT_TRUE(mgr->incCleanAreaOnePrb(cleans, nullptr));
        ASSERT_EQ(mgr->cleanAreaSize, 256);
        power.psm.policy = PowerPolicy::Off;
        power.psm.lowMark = c.lowMark;
        power.psm.highMark = c.highMark;
        power.psm.cleanAreaMode = CleanAreaMode::Shrink;
        ASSERT_TRUE(mgr->movePrbToMru(NvHostIoLruList, mgr->promoBlkSet.mruCleanPrb));
        EXPECT_EQ(mgr->cleanAreaSize, c.cleanAreaAfter);
        EXPECT_EQ(power.psm.cleanAreaMode, c.modeAfter);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Policy, CleanAreaSeamTest,
    // The mode is chosen from the area without the PRB that left (128 frames).
    testing::Values(MakeUpCase{"AboveTheHighMarkItShrinks", 0, 64, 128, CleanAreaMode::Shrink},
                    MakeUpCase{"AtTheLowMarkItGrowsAgain", 4096, 8192, 256, CleanAreaMode::Expand},
                    MakeUpCase{"AtTheHighMarkItHolds", 0, 128, 256, CleanAreaMode::Hold}),
    [](const testing::TestParamInfo<MakeUpCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvcseam
