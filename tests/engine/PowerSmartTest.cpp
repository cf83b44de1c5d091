// The power source (notifications and the one-shot AC timer) and SMART
// polling passes over the configuration disks.
#include <gtest/gtest.h>

#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/TimerEvent.h"
#include "raid/nvcache/NvCachePowerTimer.h"

namespace enginetest {
namespace {

// These tests follow the two ways the engine learns its power source: a posted or direct change
// notification, and the timer that assumes AC when none came. Each test reads powerSource along
// with the attached cache power record and the queue's onDc flag, because one change has to reach
// all three.
class PowerSourceTest : public HarnessTest {
protected:
    // Registry values go in before startEngine, so the engine already finds them while it starts;
    // readyNotify comes last, on the started engine.
    RaidQob& operational(const std::vector<std::pair<std::string, ULONG>>& values = {}) {
        for (const auto& [name, value] : values) harness().setRegistry(name, value);
        RaidQob& engine = startEngine();
        harness().readyNotify();
        return engine;
    }
};

TEST_F(PowerSourceTest, NotificationsSetTheSourceTheDwellAndTheD3TimeOut) {
    // The two timeouts lie on either side of the maximum of 20 set below. On DC the value 4 must
    // leave the maximum alone, and on AC the value 40 must raise it.
    RaidQob& engine = operational({{"CsQelAggressiveD3Timeout", 4}, {"CsQelSemiAggressiveD3Timeout", 40}});
    EXPECT_EQ(engine.powerSource, kPowerSourceUnknown);
    NvCachePowerTimer power{};
    power.maxD3Timeout = 20;
    engine.nvCachePower = &power;

    // The argument 1 means DC. This change travels through the worker queue as an event, so it has
    // to settle before the fields are read; the AC change further down calls powerSourceChanged
    // directly on the worker.
    harness().post(QobEvent{&RaidQob::powerSourceChangedEvent, &engine, 1});
    harness().settle();
    EXPECT_EQ(engine.powerSource, kPowerSourceDc);
    EXPECT_EQ(power.d3Timeout, 4u);
    EXPECT_EQ(power.maxD3Timeout, 20u) << "the maximum never drops";
    EXPECT_EQ(engine.eventQueue().onDc, 1);

    harness().runOnWorker([&] { engine.powerSourceChanged(false); });
    harness().settle();
    EXPECT_EQ(engine.powerSource, kPowerSourceAc);
    EXPECT_EQ(power.d3Timeout, 40u);
    EXPECT_EQ(power.maxD3Timeout, 40u) << "raised to the new value";
    EXPECT_EQ(engine.eventQueue().onDc, 0);
    EXPECT_EQ(engine.eventQueue().powerSourceChanged, 0) << "the worker took the new dwell values";

    engine.nvCachePower = nullptr;
    harness().runOnWorker([&] { engine.powerSourceChanged(true); });
    EXPECT_EQ(engine.powerSource, kPowerSourceDc) << "without a cache manager only the source changes";
}

TEST_F(PowerSourceTest, TheAcTimerAssumesAcWhenNoNotificationCame) {
    // With a timeout of 10 seconds, the check after 9 seconds still finds the source unknown, and
    // the next 2 seconds bring the total to 11, past the expiry.
    RaidQob& engine = operational({{"PowerStateCallBackTimeout", 10}});
    NvCachePowerTimer power{};
    engine.nvCachePower = &power;
    ASSERT_TRUE(engine.intervalTimer->contains(engine.acEvent));
    harness().advanceSeconds(9);
    harness().settle();
    EXPECT_EQ(engine.powerSource, kPowerSourceUnknown);
    harness().advanceSeconds(2);
    harness().settle();
    EXPECT_EQ(engine.powerSource, kPowerSourceAc);
    // No D3 timeout was put in the registry here, so 30 is the AC value the engine falls back on.
    EXPECT_EQ(power.d3Timeout, 30u);
    EXPECT_FALSE(engine.intervalTimer->contains(engine.acEvent)) << "one-shot";
    EXPECT_EQ(engine.eventQueue().onDc, 0);
}

TEST_F(PowerSourceTest, ANotificationBeforeTheAcTimerWins) {
    RaidQob& engine = operational({{"PowerStateCallBackTimeout", 10}});
    harness().post(QobEvent{&RaidQob::powerSourceChangedEvent, &engine, 1});
    // Twelve seconds go past the 10-second timeout, so the source would read AC here if the expiry
    // overrode an earlier notification.
    harness().advanceSeconds(12);
    harness().settle();
    EXPECT_EQ(engine.powerSource, kPowerSourceDc);
    // Starting from true shows that the false comes from acTimerExpired itself. False means the
    // timer event is not kept for another period, and a source already known to be DC stays as it
    // is.
    bool result = true;
    harness().runOnWorker([&] { result = RaidQob::acTimerExpired(&engine); });
    EXPECT_FALSE(result);
    EXPECT_EQ(engine.powerSource, kPowerSourceDc);
    EXPECT_EQ(engine.eventQueue().onDc, 1);
}

TEST_F(PowerSourceTest, ADiskWakeDisarmsTheCachePowerRecord) {
    startEngine();
    // This record is never attached to the engine; noteDiskAwake is called on it directly.
    NvCachePowerTimer power{};
    power.armed = 1;
    power.pendingCount = 3;
    harness().advanceSeconds(1);
    power.noteDiskAwake();
    EXPECT_EQ(power.armed, 0);
    EXPECT_EQ(power.pendingCount, 0);
    EXPECT_GT(power.stamp, 0);
    const LONG64 stamp = power.stamp;
    power.pendingCount = 2;
    // The clock moves again so that a rewritten stamp would differ from the saved one. The first
    // wake cleared armed, so this second one may only drop the pending count.
    harness().advanceSeconds(1);
    power.noteDiskAwake();
    EXPECT_EQ(power.stamp, stamp) << "an unarmed record keeps its stamp";
    EXPECT_EQ(power.pendingCount, 0);
}

// ---------------------------------------------------------------- SMART

class SmartPollTest : public HarnessTest {
protected:
    // An operational engine over n disks that polls them when asked.
    RaidQob& withDisks(ULONG n) {
        // The period of 30 seconds is set before the start, and the disks are attached only once
        // all of them have been added. readyNotify is left out, so no first pass from readiness
        // mixes with the passes a test starts itself.
        harness().setRegistry("smartPollPeriod", 30);
        RaidQob& engine = startEngine();
        for (ULONG i = 0; i < n; ++i) harness().addDisk();
        harness().attachSmartDisks();
        return engine;
    }
    // Calls the timer's callback directly on the worker instead of waiting out a period. A true
    // result only means the event stays scheduled, not that a pass began, so callers check the
    // trace or the polled list for that. Settling lets the chain of reads run on until it ends or
    // a disk holds its request.
    void pass(RaidQob& engine) {
        bool kept = false;
        harness().runOnWorker([&] { kept = RaidQob::smartInterval(&engine); });
        EXPECT_TRUE(kept) << "the SMART event always keeps its period";
        harness().settle();
    }
    HarnessSmartDisks& smart() { return harness().smartDisks(); }
};

TEST_F(SmartPollTest, APassReadsEveryDiskInTurnAndRaisesTrips) {
    RaidQob& engine = withDisks(3);
    // Both disks fail with the same status and differ only in the detail, so the tripped list
    // shows that the detail alone decides.
    harness().disk(1).smartStatus = {kQobStatusError, QobIoDetail::HardwareError};
    harness().disk(2).smartStatus = {kQobStatusError, QobIoDetail::MediumError};
    pass(engine);
    EXPECT_EQ(smart().polled, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(smart().tripped, (std::vector<ULONG>{1})) << "only detail 0x10 is a SMART trip";
    EXPECT_EQ(engine.smartPollRunning, 0);
    // Disk 2 is read last, so its medium error is the status left behind, although it raised no
    // trip.
    EXPECT_EQ(engine.lastMemberStatus.detail, QobIoDetail::MediumError);
    // Stops the test here if a read is missing, since the checks below index records 1 and 2.
    ASSERT_EQ(harness().diskIos().size(), 3u);
    for (const DiskIoRecord& r : harness().diskIos()) {
        EXPECT_EQ(r.command, QobIoCmd::SmartRead);
        EXPECT_EQ(r.lba, 0u);
        EXPECT_EQ(r.byteCount, 0u);
        EXPECT_EQ(r.originTag, QobIoOrigin::SmartPoll);
        EXPECT_EQ(r.timeOut, 30);
    }
    // One read at a time: each starts after the one before has completed.
    EXPECT_GE(harness().diskIos()[1].startedAt, harness().diskIos()[0].completedAt);
    EXPECT_GE(harness().diskIos()[2].startedAt, harness().diskIos()[1].completedAt);
    EXPECT_NE(engine.smartRequest->smartReadBuffer(), nullptr) << "the port layer has a buffer to read into";
    EXPECT_EQ(countTraces("RaidQob::smartInterval: Smart polling started"), 1u);
}

TEST_F(SmartPollTest, SkippedDisksAreNotReadAndAnAllSkippedPassRepliesAPendingSuspend) {
    RaidQob& engine = withDisks(3);
    smart().skipped = {0, 1, 2};
    int replies = 0;
    engine.suspended = 1;
    // The reply event increments a local counter, so the test can tell no reply from one reply or
    // a repeated one.
    engine.suspendReply = QobEvent{[](void* count, ULONG_PTR) { ++*static_cast<int*>(count); }, &replies, 0};
    // A suspended engine starts no pass; the pass that ran when the suspend
    // completed replies it at its end.
    pass(engine);
    EXPECT_EQ(replies, 0);
    harness().runOnWorker([&] {
        // Sets up by hand the state of a pass that was under way when the suspend completed.
        // smartPollNext then finds no disk to read, ends the pass, clears the running flag and
        // replies the suspend once.
        engine.smartPollRunning = 1;
        engine.smartPollNext(smart().firstDisk());
    });
    EXPECT_EQ(replies, 1);
    EXPECT_TRUE(smart().polled.empty());
    EXPECT_TRUE(harness().diskIos().empty());
    EXPECT_EQ(engine.smartPollRunning, 0);
}

TEST_F(SmartPollTest, ARunningOrSuspendingEngineSkipsThePeriod) {
    RaidQob& engine = withDisks(2);
    // Holding disk 0's read keeps the first pass open, so the second call meets smartPollRunning
    // still set and starts nothing.
    harness().disk(0).hook = [](HarnessDisk&, QobIoReq&) {
        DiskIoDecision d;
        d.action = DiskIoAction::Hold;
        return d;
    };
    clearTraceLines();
    pass(engine);
    EXPECT_EQ(engine.smartPollRunning, 1);
    pass(engine);
    EXPECT_EQ(countTraces("Smart polling started"), 1u) << "a pass still runs";
    ASSERT_EQ(harness().held().size(), 1u);
    // Completing the held read lets the same pass go on to disk 1, which has no hook, and then
    // finish. The polled list therefore shows each disk once despite two timer calls.
    harness().completeHeld(harness().held()[0], {kQobStatusSuccess, 0});
    harness().settle();
    EXPECT_EQ(engine.smartPollRunning, 0);
    EXPECT_EQ(smart().polled, (std::vector<ULONG>{0, 1}));

    // With no pass running any more, the suspending flag is the only thing that can hold this one
    // back.
    engine.suspending = 1;
    pass(engine);
    EXPECT_EQ(countTraces("Smart polling started"), 1u);
    EXPECT_EQ(smart().polled.size(), 2u);
}

TEST_F(SmartPollTest, ARefusedStartMovesOnToTheNextDisk) {
    RaidQob& engine = withDisks(3);
    harness().disk(1).hook = [](HarnessDisk&, QobIoReq&) {
        DiskIoDecision d;
        d.action = DiskIoAction::Refuse;
        return d;
    };
    pass(engine);
    // The refused disk still counts as polled. What matters is that disk 2 follows it and that no
    // request stays outstanding, so one refusal cannot leave the pass running for good.
    EXPECT_EQ(smart().polled, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(harness().outstandingDiskIos(), 0u);
    EXPECT_EQ(engine.smartPollRunning, 0);
}

TEST_F(SmartPollTest, TheTimerStartsAPassEveryPeriod) {
    // With a single disk, the length of the polled list equals the number of passes.
    RaidQob& engine = withDisks(1);
    harness().readyNotify();
    EXPECT_EQ(countTraces("Smart polling started"), 1u) << "the first pass follows readiness";
    EXPECT_EQ(smart().polled.size(), 1u);
    ASSERT_TRUE(engine.intervalTimer->contains(engine.smartEvent));
    // After 29 seconds the 30-second period has not run out; 2 more make 31 and allow exactly one
    // further pass.
    harness().advanceSeconds(29);
    harness().settle();
    EXPECT_EQ(smart().polled.size(), 1u);
    harness().advanceSeconds(2);
    harness().settle();
    EXPECT_EQ(smart().polled.size(), 2u);
    EXPECT_TRUE(engine.intervalTimer->contains(engine.smartEvent));
}

TEST_F(SmartPollTest, WithoutDisksAPassEndsAtOnce) {
    // Neither disks nor a poll period are set up here. The running flag must still end at 0,
    // because a flag left set would make later periods skip their pass.
    RaidQob& engine = startEngine();
    pass(engine);
    EXPECT_EQ(engine.smartPollRunning, 0);
    EXPECT_TRUE(harness().diskIos().empty());
}

}  // namespace
}  // namespace enginetest
