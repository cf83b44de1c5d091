// The virtual clock: reads and stalls advance it and let due hardware make
// progress, never other driver code.
#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "nt/storport.h"
#include "os/MachineFixture.h"
#include "os/kernel/MachineVerifier.h"

namespace {

using hbxos::Machine;
using hbxos::MachineConfig;

// Some cases stall in pieces inside one DPC to see what the clock makes of
// them; the bound on such bursts is the stall rule's (StallBurstTest), set
// aside here.
class ClockTest : public MachineTest {
protected:
    ClockTest() { hbxos::verifierSettings(machine).stallBurstLimitMicroseconds = 0; }
};

TEST_F(ClockTest, StallAdvancesByItsAmountAndRunsDueHardware) {
    volatile uint32_t reg = 0;
    machine.scheduleHardwareEvent(machine.now() + 500, [&] { reg = 1; });  // 50 us from now
    int64_t before = machine.now();
    StorPortStallExecution(40);
    EXPECT_EQ(reg, 0u);
    StorPortStallExecution(20);
    EXPECT_EQ(reg, 1u) << "the device made progress inside the stall";
    EXPECT_GE(machine.now() - before, 600);
    EXPECT_LT(machine.now() - before, 700);
    before = machine.now();
    KeStallExecutionProcessor(999);
    EXPECT_GE(machine.now() - before, 9'990);
}

TEST_F(ClockTest, BusyPollingTheClockTerminates) {
    volatile bool ready = false;
    machine.scheduleHardwareEvent(machine.now() + 2'000'000, [&] { ready = true; });  // 200 ms
    machine.queueDpc(0, [&] {
        LARGE_INTEGER freq;
        LARGE_INTEGER start = KeQueryPerformanceCounter(&freq);
        while (!ready) {
            LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
            ASSERT_LT(now.QuadPart - start.QuadPart, freq.QuadPart) << "gave up after a second";
            StorPortStallExecution(100);
        }
    });
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_TRUE(ready);
}

TEST_F(ClockTest, StallAtDispatchRunsNoOtherDriverCodeOnItsProcessor) {
    std::vector<std::string> order;
    machine.queueDpc(0, [&] {
        order.push_back("first-start");
        machine.queueDpc(0, [&] { order.push_back("second"); });
        for (int i = 0; i < 100; ++i) KeStallExecutionProcessor(10);
        order.push_back("first-end");
    });
    machine.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"first-start", "first-end", "second"}));
}

// Busy waiting alone: the clock moves on in growing steps, lands exactly on
// the next due event (the spinner sees it at its time, as read by read) and
// never passes the limit of the run by more than one read.
TEST_F(ClockTest, SpinningAloneReachesTheNextEventInFewReadsAndSeesItOnTime) {
    const int64_t due = machine.now() + 5'000'000;  // 500 ms
    volatile bool ready = false;
    machine.scheduleHardwareEvent(due, [&] { ready = true; });
    int64_t seen = -1;
    int reads = 0;
    machine.startThread([&] {
        while (!ready) {
            seen = KeQueryPerformanceCounter(nullptr).QuadPart;
            ++reads;
        }
    });
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_EQ(seen, due) << "the read that ran the event saw its time";
    EXPECT_LT(reads, 1000) << "steps grow to a millisecond: 500 ms is a few hundred reads, not five million";
    EXPECT_GT(machine.scheduleStats().clockJumps, 0u);
}

TEST_F(ClockTest, ReadsCostOneStepWhileAnotherActivityCanRun) {
    bool done = false;
    int reads = 0;
    int yields = 0;
    machine.startThread([&] {
        for (int i = 0; i < 1000; ++i) {
            KeQueryPerformanceCounter(nullptr);
            ++reads;
        }
        done = true;
    });
    machine.startThread([&] {
        while (!done) {
            LARGE_INTEGER zero{};
            KeDelayExecutionThread(KernelMode, FALSE_B, &zero);  // a yield is a clock read too
            ++yields;
        }
    });
    const int64_t start = machine.now();
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_EQ(machine.now() - start, reads + yields) << "100 ns per read, no jump while another could run";
}

// A thread that only polls the tick count waits for the tick to move on instead of standing
// in every decision, yet sees what it polls when it changes: at once when the change comes
// with a signal, by the next tick when it does not, and never later than that while another
// thread keeps its processor busy.
TEST_F(ClockTest, TickCountPollSeesASignalledChangeAtOnceAndAnyChangeByTheNextTick) {
    const int64_t increment = KeQueryTimeIncrement();
    struct Case {
        const char* name;
        bool signals;
    };
    for (const Case& c : {Case{"signalled", true}, Case{"unsignalled", false}}) {
        SCOPED_TRACE(c.name);
        static KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, 0);
        volatile bool changed = false;
        int64_t changedAt = -1;
        int64_t seenAt = -1;
        int64_t tickStart = -1;
        bool busyDone = false;
        int reads = 0;
        machine.startThread([&] {
            LARGE_INTEGER t{};
            KeQueryTickCount(&t);
            tickStart = t.QuadPart;
            while (!changed) {
                KeQueryTickCount(&t);
                ++reads;
            }
            seenAt = machine.now();
        });
        machine.startThread([&] {
            for (int i = 0; i < 40; ++i) KeQueryPerformanceCounter(nullptr);
            changed = true;
            changedAt = machine.now();
            if (c.signals) KeSetEvent(&event, 0, FALSE_B);
            // Busy on past the tick: a processor kept busy does not hold the poll back longer.
            const int64_t until = (machine.now() / increment + 2) * increment;
            while (machine.now() < until) KeStallExecutionProcessor(100);
            busyDone = true;
        });
        EXPECT_TRUE(machine.runUntilIdle());
        ASSERT_TRUE(busyDone);
        ASSERT_GE(changedAt, 0);
        EXPECT_GE(seenAt, changedAt);
        // Once runnable the poll competes with the busy thread at each of its 100 us stalls.
        const int64_t fewStalls = 10 * 1'001;
        if (c.signals) {
            EXPECT_LE(seenAt - changedAt, fewStalls) << "the signal ends the dwell, not the tick";
        } else {
            EXPECT_LE(seenAt, (changedAt / increment + 1) * increment + fewStalls) << "seen by the next tick";
        }
        EXPECT_LT(reads, 40) << "the poll waited instead of reading at every point of the busy thread";
        EXPECT_GE(tickStart, 0);
        EXPECT_TRUE(machine.violations().empty());
    }
}

// Tick-count reads in a row that are no poll (a start and an end stamp) do not wait for the
// tick: alone, the thread reads on as any spinner alone does.
TEST_F(ClockTest, BackToBackTickCountReadsAloneDoNotWaitForTheTick) {
    int64_t first = -1;
    int64_t second = -1;
    machine.startThread([&] {
        LARGE_INTEGER t{};
        KeQueryTickCount(&t);
        first = machine.now();
        KeQueryTickCount(&t);
        KeQueryTickCount(&t);
        second = machine.now();
    });
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_LT(second - first, 10);
}

TEST_F(ClockTest, SpinningAloneStopsOneReadPastTheLimitOfTheRun) {
    bool stop = false;
    machine.startThread([&] {
        while (!stop) KeQueryPerformanceCounter(nullptr);
    });
    machine.scheduleHardwareEvent(machine.now() + 50'000'000, [] {});  // far beyond the limit
    const int64_t start = machine.now();
    EXPECT_FALSE(machine.runUntilIdle(30'000));
    EXPECT_EQ(machine.now() - start, 30'001);
    stop = true;
    EXPECT_TRUE(machine.runUntilIdle(10'000));
}

TEST_F(ClockTest, StallsCostExactlyTheirLengthEvenWhenSpinningAlone) {
    int64_t spent = -1;
    machine.queueDpc(1, [&] {
        const int64_t before = machine.now();
        for (int i = 0; i < 100; ++i) KeStallExecutionProcessor(10);
        spent = machine.now() - before;
    });
    machine.runUntilIdle();
    EXPECT_EQ(spent, 100 * 101) << "10 us and one read's cost each";
}

TEST_F(ClockTest, CountersFollowTheConfiguredRates) {
    machine.advance(1'000'000'000);  // 100 s
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    EXPECT_EQ(ticks.QuadPart, machine.now() / 156250);
    LARGE_INTEGER freq;
    LARGE_INTEGER pc = KeQueryPerformanceCounter(&freq);
    EXPECT_EQ(freq.QuadPart, 10'000'000);
    EXPECT_NEAR(static_cast<double>(pc.QuadPart), static_cast<double>(machine.now()), 2.0);
    uint64_t tsc = ReadTimeStampCounter();
    EXPECT_NEAR(static_cast<double>(tsc), static_cast<double>(machine.now()) * 30, 60.0);
    LARGE_INTEGER sys;
    StorPortQuerySystemTime(&sys);
    EXPECT_EQ(sys.QuadPart, 134'116'992'000'000'000 + machine.now());
}

TEST(ClockRates, SlowTimeStampCounterAndOtherEpoch) {
    MachineConfig cfg;
    cfg.tscPer100ns = 0;
    cfg.tscHz = 2'000'000;  // 2 MHz: fewer than one tick per 100 ns
    cfg.performanceFrequency = 3'579'545;
    cfg.systemTimeEpoch = 0;
    Machine machine(cfg);
    machine.advance(10'000'000);  // 1 s
    EXPECT_NEAR(static_cast<double>(ReadTimeStampCounter()), 2'000'000.0, 2.0);
    LARGE_INTEGER freq;
    LARGE_INTEGER pc = KeQueryPerformanceCounter(&freq);
    EXPECT_EQ(freq.QuadPart, 3'579'545);
    EXPECT_NEAR(static_cast<double>(pc.QuadPart), 3'579'545.0, 2.0);
    LARGE_INTEGER sys;
    StorPortQuerySystemTime(&sys);
    EXPECT_EQ(sys.QuadPart, machine.now());
}

TEST_F(ClockTest, AbsoluteTimeoutsUseSystemTime) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE_B);
    LARGE_INTEGER sys;
    StorPortQuerySystemTime(&sys);
    LARGE_INTEGER due;
    due.QuadPart = sys.QuadPart + 30'000;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE_B, &due), STATUS_TIMEOUT);
    LARGE_INTEGER after;
    StorPortQuerySystemTime(&after);
    EXPECT_GE(after.QuadPart, due.QuadPart);
    EXPECT_LT(after.QuadPart, due.QuadPart + 100);
}

}  // namespace
