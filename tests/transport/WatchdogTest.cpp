// The request-timeout watchdog on the virtual clock: which overdue request
// gets which reset, when, and what happens when even the resets go
// unanswered.
#include "os/trace/TraceSink.h"
#include "tests/transport/TransportFixture.h"
#include "transport/TransportWatchdog.h"

namespace transporttest {
namespace {

using scriptedchild::Completion;
using scriptedchild::countStarted;
using scriptedchild::script;

class WatchdogTest : public TransportTest {
protected:
    void SetUp() override {
        findAdapter();
        transport->startWatchdog(kWatchdogPeriodMs);
    }

    // When the first SRB of the function reached the child, from the test's start (-1: never).
    int64_t firstStart(UCHAR function, int64_t from) {
        for (const auto& s : script().started) {
            if (s.function == function && s.time >= from) return s.time - from;
        }
        return -1;
    }
};

// Each kind of overdue request against the limit it is judged by and the
// reset it leads to (checked every 5 s).
TEST_F(WatchdogTest, OverdueRequestsGetTheResetTheirKindCallsFor) {
    struct Case {
        const char* name;
        UCHAR cdb0;
        ULONG timeOut;
        bool onBus;           // sent on the bus queue (REPORT LUNS)
        ULONG limit;          // the adapter's limit in force
        UCHAR resetFunction;  // 0: none
        int64_t earliestMs;
        int64_t latestMs;
    } cases[] = {
        {"read, 60 s limit", SCSIOP_READ, 30, false, kRequestTimeLimit, SRB_FUNCTION_RESET_LOGICAL_UNIT, 60000, 65000},
        {"read during enumeration", SCSIOP_READ, 30, false, kEnumerationRequestTimeLimit, SRB_FUNCTION_RESET_LOGICAL_UNIT, 20000, 25000},
        {"internal read of 5 s", SCSIOP_READ, 5, false, kRequestTimeLimit, SRB_FUNCTION_RESET_LOGICAL_UNIT, 5000, 10000},
        {"internal READ(16) of 5 s", SCSIOP_READ16, 5, false, kRequestTimeLimit, SRB_FUNCTION_RESET_LOGICAL_UNIT, 5000, 10000},
        {"write of 5 s is no internal read", SCSIOP_WRITE, 5, false, kRequestTimeLimit, SRB_FUNCTION_RESET_LOGICAL_UNIT, 60000, 65000},
        {"REPORT LUNS", SCSIOP_REPORT_LUNS, 30, true, kRequestTimeLimit, SRB_FUNCTION_RESET_DEVICE, 60000, 65000},
        {"UNMAP", 0x42, 60, false, kRequestTimeLimit, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportDevice* device = addDevice(0, 4, 0);
        scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 4, 0)];
        unit.completion = Completion::Never;
        unit.resetCompletion = Completion::Later;
        transport->setRequestTimeLimit(c.limit);
        script().started.clear();
        Outcome outcome;
        DeviceQueue* queue = c.onBus ? static_cast<DeviceQueue*>(transport->busAt(0)) : device;
        TestRequest* r = request(queue, &outcome, 0, 4, 0, c.cdb0, 0);
        r->srb.TimeOutValue = c.timeOut;
        const int64_t from = machine.now();
        queue->submit(r);
        runMs(70000);
        const int64_t lun = firstStart(SRB_FUNCTION_RESET_LOGICAL_UNIT, from);
        const int64_t target = firstStart(SRB_FUNCTION_RESET_DEVICE, from);
        if (c.resetFunction == 0) {
            EXPECT_EQ(lun, -1);
            EXPECT_EQ(target, -1);
        } else {
            const int64_t at = c.resetFunction == SRB_FUNCTION_RESET_DEVICE ? target : lun;
            EXPECT_GE(at, c.earliestMs * kMs);
            EXPECT_LE(at, c.latestMs * kMs);
            if (c.resetFunction == SRB_FUNCTION_RESET_DEVICE) EXPECT_EQ(lun, -1);
        }
        // The reset flushed nothing at the child: the request is still there.
        EXPECT_EQ(outcome.completions, 0);
        // End this case: the child finally answers.
        for (SCSI_REQUEST_BLOCK* srb : script().held) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            transport->completeChildSrb(srb);
        }
        script().held.clear();
        runMs(100);
        EXPECT_EQ(outcome.completions, 1);
        EXPECT_EQ(device->currentFlags(), 0u);
        transport->busAt(0)->devices[4][0] = nullptr;
        device->DeviceQueue::~DeviceQueue();
        transport->devicePool->free(device);
    }
}

// BUSY is retried every 10 ms against the original start: the request ends
// BUSY after 30 s and is never reset. UNIT ATTENTION retries keep their old
// start and get a LUN reset once they outlast the limit.
TEST_F(WatchdogTest, BusyRetriesAreNeverResetUnitAttentionRetriesAre) {
    TransportDevice* busy = addDevice(0, 1, 0);
    TransportDevice* attention = addDevice(0, 2, 0);
    scriptedchild::Unit& busyUnit = script().units[scriptedchild::key(0, 1, 0)];
    busyUnit.faults = {scriptedchild::Fault::busy()};
    busyUnit.faultForever = true;
    scriptedchild::Unit& uaUnit = script().units[scriptedchild::key(0, 2, 0)];
    uaUnit.faults = {scriptedchild::Fault::unitAttention()};
    uaUnit.faultForever = true;
    Outcome busyOutcome, uaOutcome;
    const int64_t from = machine.now();
    busy->submit(request(busy, &busyOutcome));
    attention->submit(request(attention, &uaOutcome));
    runMs(70000);

    EXPECT_EQ(busyOutcome.completions, 1);
    EXPECT_EQ(SRB_STATUS(busyOutcome.status), SRB_STATUS_BUSY);
    EXPECT_GE(busyOutcome.at - from, 30 * kSecond);
    EXPECT_LE(busyOutcome.at - from, 31 * kSecond);
    size_t busyResets = 0, uaResets = 0;
    int64_t uaReset = -1;
    for (const auto& s : script().started) {
        if (s.function != SRB_FUNCTION_RESET_LOGICAL_UNIT) continue;
        if (s.target == 1) ++busyResets;
        if (s.target == 2) {
            if (uaResets++ == 0) uaReset = s.time - from;
        }
    }
    EXPECT_EQ(busyResets, 0u);
    EXPECT_GE(uaResets, 1u);
    EXPECT_GE(uaReset, 60 * kSecond);
    EXPECT_LE(uaReset, 65 * kSecond);
    // Once the device stops answering UNIT ATTENTION the request completes.
    uaUnit.faults.clear();
    uaUnit.faultForever = false;
    runMs(1000);
    EXPECT_EQ(uaOutcome.completions, 1);
}

// During an enumeration the limit is 20 s, shorter than the 30 s a busy device
// is retried: each resend restarts the request's clock, so a busy device is
// never reset, and its request ends BUSY after 30 s.
TEST_F(WatchdogTest, ABusyRetryRestartsItsClockWhenResentSoTheEnumerationLimitDoesNotResetIt) {
    transport->setRequestTimeLimit(kEnumerationRequestTimeLimit);
    TransportDevice* busy = addDevice(0, 1, 0);
    scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 1, 0)];
    unit.faults = {scriptedchild::Fault::busy()};
    unit.faultForever = true;
    Outcome outcome;
    const int64_t from = machine.now();
    busy->submit(request(busy, &outcome));
    runMs(40000);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(SRB_STATUS(outcome.status), SRB_STATUS_BUSY);
    EXPECT_GE(outcome.at - from, 30 * kSecond);
    for (const auto& s : script().started) {
        EXPECT_NE(s.function, SRB_FUNCTION_RESET_LOGICAL_UNIT) << "reset at " << (s.time - from) / kSecond << " s";
    }
    transport->setRequestTimeLimit(kRequestTimeLimit);
}

TEST_F(WatchdogTest, ADeviceUnderALunResetGetsNoSecondOneAndAnOverdueLunResetLeadsToATargetReset) {
    TransportDevice* device = addDevice(0, 5, 0);
    scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 5, 0)];
    unit.completion = Completion::Never;
    unit.resetCompletion = Completion::Never;
    Outcome outcome;
    const int64_t from = machine.now();
    device->submit(request(device, &outcome, SCSIOP_READ, 0));
    runMs(119000);
    EXPECT_EQ(countStarted(SRB_FUNCTION_RESET_LOGICAL_UNIT), 1u);
    EXPECT_EQ(countStarted(SRB_FUNCTION_RESET_DEVICE), 0u);
    EXPECT_NE(device->currentFlags() & DeviceQueueFlag::LunResetPending, 0u);
    runMs(11000);
    EXPECT_EQ(countStarted(SRB_FUNCTION_RESET_LOGICAL_UNIT), 1u);
    ASSERT_EQ(countStarted(SRB_FUNCTION_RESET_DEVICE), 1u);
    const int64_t target = firstStart(SRB_FUNCTION_RESET_DEVICE, from);
    EXPECT_GE(target, 120 * kSecond);
    EXPECT_LE(target, 130 * kSecond);
    EXPECT_NE(device->currentFlags() & DeviceQueueFlag::TargetResetPending, 0u);
}

// A child that answers nothing at all, resets included: the escalation ends
// with the device's requests failed as selection time-outs and the device
// retired, within a bounded time, and the bus is free again.
TEST_F(WatchdogTest, AChildThatNeverAnswersEndsInFailedRequestsAndARetiredDevice) {
    TransportDevice* device = addDevice(0, 6, 0);
    TransportDevice* other = addDevice(0, 6, 1);
    for (UCHAR l : {0, 1}) {
        scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 6, l)];
        unit.completion = Completion::Never;
        unit.resetCompletion = Completion::Never;
    }
    std::vector<Outcome> outcomes(4);
    const int64_t from = machine.now();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        TransportDevice* d = i % 2 == 0 ? device : other;
        d->submit(request(d, &outcomes[i]));
    }
    ASSERT_TRUE(runUntil([&] { return device->retired != 0; }, 400000));
    const int64_t retiredAt = machine.now() - from;
    // LUN reset after 60-65 s, target reset 60-65 s later, given up 60-65 s after that.
    EXPECT_GE(retiredAt, 180 * kSecond);
    EXPECT_LE(retiredAt, 200 * kSecond);
    runMs(100);
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.completions, 1);
        EXPECT_EQ(SRB_STATUS(o.status), SRB_STATUS_SELECTION_TIMEOUT);
    }
    EXPECT_EQ(other->retired, 1);
    EXPECT_EQ(device->outstandingCount(), 0u);
    EXPECT_EQ(transport->busAt(0)->outstandingCount(), 0u);
    EXPECT_EQ(device->currentFlags() & (DeviceQueueFlag::TargetResetPending | DeviceQueueFlag::LunResetPending), 0u);

    // What comes after ends at once instead of waiting on the dead child.
    Outcome later;
    const size_t before = script().started.size();
    device->submit(request(device, &later));
    EXPECT_EQ(later.completions, 1);
    EXPECT_EQ(SRB_STATUS(later.status), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(script().started.size(), before);

    // A late answer of the dead child touches nothing that was reused.
    std::vector<SCSI_REQUEST_BLOCK*> held = script().held;
    script().held.clear();
    for (SCSI_REQUEST_BLOCK* srb : held) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        transport->completeChildSrb(srb);
    }
    runMs(100);
    for (const Outcome& o : outcomes) EXPECT_EQ(o.completions, 1);
}

// Two LUNs of one target whose requests hang 58 s apart: LUN 1's reset goes
// out in the same walk as the target reset that LUN 0's overdue reset led to,
// and lies behind it on the bus. When both are overdue the target is given up
// all the same: the owners of both LUNs' requests hear of it, and no reset
// the child still holds is sent again.
TEST_F(WatchdogTest, AnOverdueTargetResetIsActedOnWhateverIsOverdueBehindIt) {
    TransportDevice* first = addDevice(0, 6, 0);
    TransportDevice* second = addDevice(0, 6, 1);
    for (UCHAR l : {0, 1}) {
        scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 6, l)];
        unit.completion = Completion::Never;
        unit.resetCompletion = Completion::Never;
    }
    Outcome early, late;
    const int64_t from = machine.now();
    first->submit(request(first, &early));
    runMs(58000);
    second->submit(request(second, &late));
    ASSERT_TRUE(runUntil([&] { return late.completions != 0; }, 300000))
        << "LUN 1's request is still waiting " << (machine.now() - from) / kSecond << " s on";
    runMs(100);
    // LUN resets at 60 and 120 s, the target reset at 120 s, given up 60 s later.
    EXPECT_LE(late.at - from, 185 * kSecond);
    EXPECT_EQ(early.completions, 1);
    EXPECT_EQ(late.completions, 1);
    EXPECT_EQ(SRB_STATUS(early.status), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(SRB_STATUS(late.status), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(first->retired, 1);
    EXPECT_EQ(second->retired, 1);
    EXPECT_EQ(transport->busAt(0)->outstandingCount(), 0u);
    runMs(60000);
    EXPECT_EQ(countStarted(SRB_FUNCTION_RESET_DEVICE), 1u);
    EXPECT_EQ(countStarted(SRB_FUNCTION_RESET_LOGICAL_UNIT), 2u);
}

// Given up during a scan: the failed REPORT LUNS lets the scan remove the
// target's devices, so the watchdog does not retire them a second time.
TEST_F(WatchdogTest, AGivenUpTargetWithAScanWaitingIsLeftToTheScan) {
    TransportDevice* device = addDevice(0, 7, 0);
    scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 7, 0)];
    unit.completion = Completion::Never;
    unit.resetCompletion = Completion::Never;
    Outcome scan;
    const int64_t from = machine.now();
    transport->busAt(0)->submit(request(transport->busAt(0), &scan, 0, 7, 0, SCSIOP_REPORT_LUNS, 0));
    ASSERT_TRUE(runUntil([&] { return scan.completions == 1; }, 200000));
    EXPECT_GE(scan.at - from, 120 * kSecond);
    EXPECT_LE(scan.at - from, 130 * kSecond);
    EXPECT_EQ(SRB_STATUS(scan.status), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(device->retired, 1);
    EXPECT_EQ(retireCalls(), 0);
    EXPECT_EQ(transport->busAt(0)->outstandingCount(), 0u);
}

TEST_F(WatchdogTest, AResetHoldsAndFlushesItsDeviceAndAsksForARescanWhileOneRuns) {
    TransportDevice* device = addDevice(0, 3, 0);
    scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 3, 0)];
    unit.resetCompletion = Completion::Never;
    owner.scanning = true;
    device->flags = DeviceQueueFlag::Paused;
    Outcome waiting;
    device->submit(request(device, &waiting, SCSIOP_READ, 1));
    ASSERT_TRUE(sendLunReset(transport, transport->busAt(0), 3, 0));
    runMs(50);
    EXPECT_EQ(owner.enumerations, 1);
    EXPECT_EQ(device->currentFlags(), DeviceQueueFlag::Paused | DeviceQueueFlag::LunResetPending);
    EXPECT_EQ(waiting.completions, 0);
    EXPECT_EQ(device->pending.count, 1u);  // back from the retry list, held by the reset
    device->clearFlags(DeviceQueueFlag::Paused);
    SCSI_REQUEST_BLOCK* reset = script().held.back();
    reset->SrbStatus = SRB_STATUS_ERROR;  // the child's answer to a reset is not examined
    transport->completeChildSrb(reset);
    runMs(10);
    EXPECT_EQ(device->currentFlags(), 0u);
    EXPECT_EQ(waiting.completions, 1);
    EXPECT_EQ(waiting.status, SRB_STATUS_SUCCESS);
}

}  // namespace
}  // namespace transporttest
