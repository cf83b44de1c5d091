// The engine-wide disk power pass on the harness: the disks outside arrays
// are spun down once every array is down, each keeps its own command's
// result, and the pass runs again when the arrays moved meanwhile.
#include <gtest/gtest.h>

#include "engine_raid0/Raid0EngineFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"

namespace raid0test {
namespace {

LONG gArraysState = DiskPowerState::PowerUnknown;
LONG arraysState(RaidQob*) { return gArraysState; }

class DiskPowerPassTest : public Raid0EngineTest {
protected:
    void SetUp() override {
        Raid0EngineTest::SetUp();
        startWithDisks(4, 4096);
        engine->arraysDiskPwrState = &arraysState;
        gArraysState = DiskPowerState::PowerDown;
        for (int i = 0; i < 4; ++i) {
            disks[i] = engine->diskTable.findDisk(maptest::memberSerial(i).c_str());
        }
    }
    void runPass() {
        h->runOnWorker([&] { engine->powerMgmt(); });
        EXPECT_TRUE(runUntil([&] { return engine->powerMgmtRunning == 0; }));
    }
    std::vector<ULONG> stoppedDisks() const {
        std::vector<ULONG> out;
        for (const enginetest::DiskIoRecord& io : h->diskIos()) {
            if (io.command == QobIoCmd::StartStopUnit && io.byteCount == 0) {
                out.push_back(io.disk);
            }
        }
        return out;
    }
    Disk* disks[4] = {};
};

TEST_F(DiskPowerPassTest, WithEveryArrayDownTheDisksOutsideArraysAreStopped) {
    disks[1]->flags |= DiskFlag::Configured;
    disks[2]->flags |= DiskFlag::Passthru;
    runPass();
    EXPECT_EQ(stoppedDisks(), (std::vector<ULONG>{0, 3}));
    for (int i : {0, 3}) {
        EXPECT_NE(disks[i]->flags & DiskFlag::PoweredOff, 0u) << i;
    }
    for (int i : {1, 2}) {
        EXPECT_EQ(disks[i]->flags & DiskFlag::PoweredOff, 0u) << i;
    }
    EXPECT_EQ(engine->powerMgmtOutstanding, 0u);
    EXPECT_EQ(engine->powerMgmtFailure.status, 0);
    EXPECT_FALSE(aborted());
}

TEST_F(DiskPowerPassTest, WithoutACommonDownStateNothingIsSentAndThePassEnds) {
    for (LONG state : {DiskPowerState::PowerUp, DiskPowerState::PowerUnknown}) {
        gArraysState = state;
        runPass();
        EXPECT_TRUE(h->diskIos().empty()) << state;
        EXPECT_EQ(engine->powerMgmtTarget, DiskPowerState::PowerUp);
        EXPECT_EQ(engine->powerMgmtOutstanding, 0u);
    }
}

TEST_F(DiskPowerPassTest, AFailedStopLeavesItsDiskPoweredAndThePassKeepsThatRequestsStatus) {
    // Disk 0's stop fails; the stops after it succeed, so the engine's word
    // of the last member status says success when the pass ends.
    h->disk(0).hook = [](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::StartStopUnit) {
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::TimeOut};
            decision.delay100ns = 10;
        }
        return decision;
    };
    runPass();
    ASSERT_EQ(stoppedDisks().size(), 4u);
    EXPECT_EQ(disks[0]->flags & DiskFlag::PoweredOff, 0u) << "the stop failed: the disk still runs";
    for (int i = 1; i < 4; ++i) {
        EXPECT_NE(disks[i]->flags & DiskFlag::PoweredOff, 0u) << i;
    }
    EXPECT_EQ(engine->lastMemberStatus.status, 0);
    EXPECT_EQ(engine->powerMgmtFailure.status, kQobStatusError);
    EXPECT_EQ(engine->powerMgmtFailure.detail, QobIoDetail::TimeOut);
}

TEST_F(DiskPowerPassTest, ThePassRunsAgainWhenTheArraysMovedWhileItWasOut) {
    // The arrays come back up while the stops are out: the pass that ends
    // finds its target outdated and runs a PowerUp pass, which sends nothing.
    h->hook = [](enginetest::HarnessDisk&, QobIoReq&) {
        gArraysState = DiskPowerState::PowerUp;
        return enginetest::DiskIoDecision{};
    };
    runPass();
    EXPECT_EQ(stoppedDisks().size(), 4u);
    EXPECT_EQ(engine->powerMgmtTarget, DiskPowerState::PowerUp);
    h->hook = nullptr;
    EXPECT_EQ(h->diskIos().size(), 4u);
}

}  // namespace
}  // namespace raid0test
