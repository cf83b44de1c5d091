// StorPort's per-adapter timer and spin locks.
#include <gtest/gtest.h>

#include <vector>

#include "nt/storport.h"
#include "os/MachineFixture.h"

namespace {

// Exercises an adapter's timer and its three kinds of spin lock on a test machine. Each timer test
// arms timerRoutine through StorPortNotification, lets runUntilIdle deliver the callbacks, then
// reads what they recorded. The routine is a free function, so it reaches the fixture's log
// through the global g_log, which the fixture's constructor sets before the test body runs. The
// lock tests leave that log alone: they read the current IRQL, or collect events in a local vector
// whose order shows who ran while the lock was held.
struct TimerLog {
    std::vector<int64_t> at;
    std::vector<KIRQL> irql;
    std::vector<ULONG> processor;
    ULONG rearmMicroseconds = 0;
    // Counts down inside timerRoutine: a callback that finds it above zero requests one more call,
    // so the default of 0 keeps the timer to one shot.
    int rearms = 0;
};
TimerLog* g_log = nullptr;

void timerRoutine(PVOID ext) {
    g_log->at.push_back(hbxos::Machine::current()->now());
    g_log->irql.push_back(KeGetCurrentIrql());
    g_log->processor.push_back(KeGetCurrentProcessorNumberEx(nullptr));
    if (g_log->rearms > 0) {
        --g_log->rearms;
        StorPortNotification(RequestTimerCall, ext, timerRoutine, g_log->rearmMicroseconds);
    }
}

class StorPortTest : public MachineTest {
protected:
    StorPortTest() { g_log = &log; }
    TimerLog log;
    void* ext = machine.createAdapter(512);
};

TEST_F(StorPortTest, TimerFiresOnceAtDispatchOnProcessorZero) {
    int64_t start = machine.now();
    StorPortNotification(RequestTimerCall, ext, timerRoutine, ULONG{1000});
    const auto& t = machine.adapterTimer(ext);
    EXPECT_TRUE(t.armed);
    EXPECT_EQ(t.microseconds, 1000u);
    // Requests are in microseconds while the machine's clock counts 100 ns units, so 1000 becomes
    // 10,000.
    EXPECT_EQ(t.dueTime, start + 10'000);
    EXPECT_EQ(t.requests, 1u);
    EXPECT_TRUE(machine.runUntilIdle());
    ASSERT_EQ(log.at.size(), 1u);
    EXPECT_EQ(log.at[0], start + 10'000);
    EXPECT_EQ(log.irql[0], DISPATCH_LEVEL);
    EXPECT_EQ(log.processor[0], 0u);
    EXPECT_FALSE(machine.adapterTimer(ext).armed);
}

TEST_F(StorPortTest, NewRequestReplacesZeroCancels) {
    int64_t start = machine.now();
    StorPortNotification(RequestTimerCall, ext, timerRoutine, ULONG{1000});
    // The second request arrives while the first is still armed and takes its place. The single
    // log entry at 3000 us, 30,000 clock units, shows that the 1000 us call was dropped.
    StorPortNotification(RequestTimerCall, ext, timerRoutine, ULONG{3000});
    machine.runUntilIdle();
    ASSERT_EQ(log.at.size(), 1u) << "only the replacement fires";
    EXPECT_EQ(log.at[0], start + 30'000);

    StorPortNotification(RequestTimerCall, ext, timerRoutine, ULONG{500});
    StorPortNotification(RequestTimerCall, ext, timerRoutine, ULONG{0});
    EXPECT_FALSE(machine.adapterTimer(ext).armed);
    machine.runUntilIdle();
    EXPECT_EQ(log.at.size(), 1u) << "cancelled";
    // The count includes replaced and cancelling requests: 1000, 3000, 500 and 0 make four.
    EXPECT_EQ(machine.adapterTimer(ext).requests, 4u);
}

TEST_F(StorPortTest, CallbackMayRequestTheNextCall) {
    log.rearms = 3;
    log.rearmMicroseconds = 200;
    int64_t start = machine.now();
    StorPortNotification(RequestTimerCall, ext, timerRoutine, ULONG{100});
    machine.runUntilIdle();
    // One call from the test's own request plus three from rearms.
    ASSERT_EQ(log.at.size(), 4u);
    EXPECT_EQ(log.at[0], start + 1000);
    // Only a lower bound holds here: the callback logs its time before it asks for the next 200
    // us, so time spent in between adds to the 2000 units.
    for (size_t i = 1; i < 4; ++i) EXPECT_GE(log.at[i] - log.at[i - 1], 2000);
}

TEST_F(StorPortTest, TimersOfTwoAdaptersAreIndependent) {
    void* other = machine.createAdapter(64);
    StorPortNotification(RequestTimerCall, ext, timerRoutine, ULONG{100});
    StorPortNotification(RequestTimerCall, other, timerRoutine, ULONG{200});
    StorPortNotification(RequestTimerCall, ext, timerRoutine, ULONG{0});
    machine.runUntilIdle();
    // The cancel names ext, so the call that remains is the one for the other adapter. Both share
    // one log, which is why the total is enough.
    EXPECT_EQ(log.at.size(), 1u);
}

TEST_F(StorPortTest, SpinLockNotificationsRaiseAndRestore) {
    // The interrupt lock raises to the adapter's own interrupt level, so 9 sets its expected IRQL
    // apart from the DISPATCH_LEVEL of the other two kinds.
    machine.setAdapterInterruptIrql(ext, 9);
    struct Case {
        STOR_SPINLOCK kind;
        KIRQL held;
    };
    int dpcToken = 0;
    for (Case c : {Case{StartIoLock, DISPATCH_LEVEL}, Case{InterruptLock, 9}, Case{DpcLock, DISPATCH_LEVEL}}) {
        STOR_LOCK_HANDLE h{};
        StorPortNotification(AcquireSpinLock, ext, c.kind, static_cast<PVOID>(&dpcToken), &h);
        EXPECT_EQ(KeGetCurrentIrql(), c.held) << "lock " << c.kind;
        EXPECT_EQ(h.Lock, c.kind);
        StorPortNotification(ReleaseSpinLock, ext, &h);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

TEST_F(StorPortTest, StartIoLockExcludesAnotherProcessor) {
    std::vector<std::string> order;
    machine.startThread([&] {
        STOR_LOCK_HANDLE h{};
        StorPortNotification(AcquireSpinLock, ext, StartIoLock, nullptr, &h);
        order.push_back("thread-in");
        for (int i = 0; i < 50; ++i) StorPortStallExecution(1);  // scheduling points while holding it
        order.push_back("thread-out");
        StorPortNotification(ReleaseSpinLock, ext, &h);
    });
    for (unsigned p = 0; p < 4; ++p) {
        machine.queueDpc(p, [&] {
            STOR_LOCK_HANDLE h{};
            StorPortNotification(AcquireSpinLock, ext, StartIoLock, nullptr, &h);
            order.push_back("dpc");
            StorPortNotification(ReleaseSpinLock, ext, &h);
        });
    }
    machine.runUntilIdle();
    // Two entries from the thread and one from each of the four DPCs.
    ASSERT_EQ(order.size(), 6u);
    auto in = std::find(order.begin(), order.end(), "thread-in");
    ASSERT_NE(in, order.end());
    // DPCs may run before or after the thread's hold, so the test fixes no overall order, just
    // that the two thread entries are neighbours.
    EXPECT_EQ(*(in + 1), "thread-out") << "nobody entered while the thread held the lock";
}

TEST_F(StorPortTest, InterruptLockHoldsOffTheAdaptersInterrupt) {
    machine.setAdapterInterruptIrql(ext, 6);
    std::vector<std::string> order;
    machine.startThread([&] {
        KSPIN_LOCK* none = nullptr;
        (void)none;
        STOR_LOCK_HANDLE h{};
        StorPortNotification(AcquireSpinLock, ext, InterruptLock, nullptr, &h);
        PROCESSOR_NUMBER pn;
        ULONG me = KeGetCurrentProcessorNumberEx(&pn);
        // The interrupt is aimed at the processor the thread runs on. Holding the lock keeps that
        // processor at IRQL 6, and an interrupt of the same level stays pending until the release
        // lowers it.
        machine.interrupt(me, 6, [&] { order.push_back("isr"); });
        for (int i = 0; i < 20; ++i) StorPortStallExecution(1);
        order.push_back("release");
        StorPortNotification(ReleaseSpinLock, ext, &h);
    });
    machine.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"release", "isr"}));
}

}  // namespace
