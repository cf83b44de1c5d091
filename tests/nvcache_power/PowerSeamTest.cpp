// Power savings over the real engine: the manager binds the layer through the
// volume's path, its power analyzer counts the host's requests and every
// request below the cache, and after an idle window the accelerated volume's
// array asks the cache, stores its metadata and stops its HDD. Reads the cache
// serves leave the HDD stopped; a miss reaches it and the array comes up.
#include "nvcache_power/CacheSeamFixture.h"

#include "raid/config/CfgArray.h"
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
