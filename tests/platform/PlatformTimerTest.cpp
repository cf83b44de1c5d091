/*
 * Drives the timer list against a simulated machine and checks when, in what order and at which
 * IRQL timers expire. A test starts timers and lets virtual time run; the StorPort callback finds
 * the list through the adapter extension and calls onExpired, which appends to a shared log that
 * the test then compares. In the normal mode the list has to be initialised and registered before
 * a timer is started on it. The crash-dump tests have no list: there a timer runs inside start or
 * not at all.
 */
#include <functional>
#include <string>
#include <vector>

#include "PlatformFixture.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"

namespace platformtest {
namespace {

constexpr int64_t kMs = 10000;  // 100 ns units

struct Fired {
    std::string name;
    int64_t at;  // virtual time
    KIRQL irql;
};

// Logs each expiry, then runs an optional hook. The period of 999 is a marker: start overwrites it
// while a direct insert leaves it, so a test can tell which of the two set the delay.
class TestTimer : public PlatformTimer {
public:
    TestTimer(PlatformTimerList* list, std::vector<Fired>* log, std::string name)
        : PlatformTimer(list, 999), log_(log), name_(std::move(name)) {}
    // The log entry goes in before the hook, because after a hook that deletes the timer neither
    // log_ nor name_ may be touched.
    void onExpired() override {
        log_->push_back({name_, hbxos::Machine::current()->now(), KeGetCurrentIrql()});
        if (hook) {
            auto h = hook;  // the hook may delete this timer, and with it the member
            h(*this);
        }
    }
    std::function<void(TestTimer&)> hook;

private:
    std::vector<Fired>* log_;
    std::string name_;
};

std::vector<std::string> names(const std::vector<Fired>& log) {
    std::vector<std::string> out;
    for (const Fired& f : log) {
        out.push_back(f.name);
    }
    return out;
}

hbxos::MachineConfig millisecondTicks() {
    hbxos::MachineConfig c;
    c.timeIncrement = 10000;  // 1 ms ticks keep due times on whole milliseconds
    return c;
}

class TimerTest : public PlatformTest {
protected:
    TimerTest() : PlatformTest(millisecondTicks()) {}
    void SetUp() override {
        enterNormal();
        // The extension is both the adapter whose StorPort timer gets armed and the key by which
        // the callback finds the list.
        ext = m().createAdapter(64);
        list.init(ext);
        ASSERT_TRUE(registerTimerListExtension(&list, ext));
    }
    void TearDown() override { list.reset(); }
    const hbxos::AdapterTimer& storportTimer() { return m().adapterTimer(ext); }
    void callbackAtDispatch(void* extension) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        platformTimerCallback(extension);
        KeLowerIrql(old);
    }
    // A timer due at 10 ms passes if it ran between 9 and 12 ms.
    static void expectOnTime(const Fired& f, int64_t due) {
        EXPECT_GE(f.at, due - kMs) << f.name;  // a head due within 1 ms counts as expired
        EXPECT_LE(f.at, due + 2 * kMs) << f.name;
        EXPECT_EQ(f.irql, DISPATCH_LEVEL) << f.name;
    }

    void* ext = nullptr;
    PlatformTimerList list;
    std::vector<Fired> log;
};

TEST_F(TimerTest, FireInDueOrderAtTheirDueTimes) {
    TestTimer a(&list, &log, "a"), b(&list, &log, "b"), c(&list, &log, "c");
    a.start(30);
    // Earlier than the queued 30 ms timer, so the StorPort timer must be re-armed: 10 * 1000 + 1 =
    // 10001 microseconds. The later start of c must leave that request alone.
    b.start(10);
    c.start(20);
    EXPECT_EQ(a.period, 30u);
    EXPECT_TRUE(storportTimer().armed);
    EXPECT_NEAR(storportTimer().microseconds, 10001, 1000);  // armed for the earliest
    m().runUntilIdle();
    ASSERT_EQ(names(log), (std::vector<std::string>{"b", "c", "a"}));
    expectOnTime(log[0], b.dueTime);
    expectOnTime(log[1], c.dueTime);
    expectOnTime(log[2], a.dueTime);
    EXPECT_TRUE(list.timers.empty());
    EXPECT_FALSE(a.queued());
}

// Equal due times keep insertion order, and an empty list is armed from the
// due time, not from whatever period the timer last had.
TEST_F(TimerTest, EqualDueTimesFireInInsertOrder) {
    TestTimer a(&list, &log, "a"), b(&list, &log, "b"), c(&list, &log, "c");
    LONG64 due = getOsServices()->queryTime(nullptr) + 5 * kMs;
    for (TestTimer* t : {&a, &b, &c}) {
        t->dueTime = due;
        list.insert(t);
    }
    EXPECT_EQ(a.period, 999u);
    // 5 ms gives 5001; a delay taken from the period of 999 ms would be 999001.
    EXPECT_NEAR(storportTimer().microseconds, 5001, 1000);
    list.insert(&b);  // already queued: stays where it is
    EXPECT_EQ(list.timers.count, 3u);
    m().runUntilIdle();
    EXPECT_EQ(names(log), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TimerTest, RestartMovesTheTimer) {
    TestTimer a(&list, &log, "a"), b(&list, &log, "b");
    a.start(10);
    b.start(20);
    // Restarting a queued timer moves it behind b instead of queuing it twice, hence the count of
    // 2.
    a.start(30);
    EXPECT_EQ(list.timers.count, 2u);
    m().runUntilIdle();
    ASSERT_EQ(names(log), (std::vector<std::string>{"b", "a"}));
    expectOnTime(log[1], a.dueTime);
}

TEST_F(TimerTest, ZeroMillisecondsAsksForOneMicrosecond) {
    TestTimer a(&list, &log, "a");
    a.start(0);
    // The delay is 0 * 1000 + 1. Without the extra one the request would be zero, which StorPort
    // takes as a cancel.
    EXPECT_EQ(storportTimer().microseconds, 1u);
    m().runUntilIdle();
    EXPECT_EQ(names(log), (std::vector<std::string>{"a"}));
}

TEST_F(TimerTest, CancelledTimerDoesNotFire) {
    TestTimer a(&list, &log, "a"), b(&list, &log, "b");
    a.start(10);
    b.start(20);
    a.cancel();
    a.cancel();  // not queued: nothing
    m().runUntilIdle();
    EXPECT_EQ(names(log), (std::vector<std::string>{"b"}));
}

// StorPort's timer counts microseconds in 32 bits: a long delay wraps to an
// early callback that finds nothing due and asks again for the rest.
TEST_F(TimerTest, DelayBeyondThirtyTwoBitMicrosecondsStillFiresAtItsDueTime) {
    TestTimer a(&list, &log, "a");
    const ULONG ms = 5'000'000;
    a.start(ms);
    // 5,000,000,001 microseconds less 2^32 leaves 705,032,705, so the first callback comes after
    // about 705 s instead of 5000 s.
    EXPECT_EQ(storportTimer().microseconds, static_cast<uint32_t>(uint64_t(ms) * 1000 + 1));
    uint64_t requests = storportTimer().requests;
    m().runUntilIdle();
    ASSERT_EQ(names(log), (std::vector<std::string>{"a"}));
    expectOnTime(log[0], a.dueTime);
    EXPECT_GT(storportTimer().requests, requests);  // the early callback re-armed
}

TEST_F(TimerTest, StoppedListRunsNothingAndStartDoesNotArm) {
    TestTimer a(&list, &log, "a"), b(&list, &log, "b"), c(&list, &log, "c");
    a.start(10);
    // Stopping disarms the StorPort timer but leaves a queued, ready to run after rearm.
    list.stop();
    EXPECT_TRUE(list.isStopped());
    EXPECT_FALSE(storportTimer().armed);
    uint64_t requests = storportTimer().requests;

    b.start(5);  // earlier than the head
    c.start(60);
    EXPECT_FALSE(storportTimer().armed);
    EXPECT_EQ(storportTimer().requests, requests);
    EXPECT_TRUE(list.isStopped());

    // Makes all three due (at 5, 10 and 60 ms), so only the stopped state keeps the callback from
    // running them.
    m().advance(100 * kMs);
    callbackAtDispatch(ext);  // a callback that slipped through
    EXPECT_TRUE(log.empty());

    int64_t resumed = m().now();
    // Overdue timers are not lost: they run after this call, still in due order, b (5), a (10), c
    // (60).
    list.rearm();
    EXPECT_FALSE(list.isStopped());
    EXPECT_TRUE(storportTimer().armed);
    m().runUntilIdle();
    ASSERT_EQ(names(log), (std::vector<std::string>{"b", "a", "c"}));
    for (const Fired& f : log) {
        EXPECT_GE(f.at, resumed);
    }
}

TEST_F(TimerTest, RearmOfAnEmptyStoppedListLetsTheNextStartArm) {
    TestTimer a(&list, &log, "a");
    list.stop();
    // There is no timer to arm for here, yet the stopped state has to be cleared or the next start
    // would stay unarmed.
    list.rearm();
    EXPECT_FALSE(list.isStopped());
    a.start(10);
    EXPECT_TRUE(storportTimer().armed);
    m().runUntilIdle();
    EXPECT_EQ(names(log), (std::vector<std::string>{"a"}));
}

TEST_F(TimerTest, ExpiryMayDestroyItsOwnTimer) {
    auto* doomed = new TestTimer(&list, &log, "doomed");
    TestTimer after(&list, &log, "after");
    doomed->hook = [](TestTimer& self) { delete &self; };
    LONG64 due = getOsServices()->queryTime(nullptr) + 10 * kMs;
    doomed->dueTime = due;
    list.insert(doomed);
    // The same due time puts this timer right behind the deleted one, so the list has to reach it
    // without reading freed memory.
    after.dueTime = due;
    list.insert(&after);
    m().runUntilIdle();
    EXPECT_EQ(names(log), (std::vector<std::string>{"doomed", "after"}));
}

TEST_F(TimerTest, ExpiryMayCancelAnotherDueTimer) {
    TestTimer a(&list, &log, "a"), b(&list, &log, "b");
    // a runs first by insertion order and removes b when both are already due, so b's expiry must
    // not have been settled before a ran.
    a.hook = [&](TestTimer&) { b.cancel(); };
    LONG64 due = getOsServices()->queryTime(nullptr) + 10 * kMs;
    a.dueTime = due;
    b.dueTime = due;
    list.insert(&a);
    list.insert(&b);
    m().runUntilIdle();
    EXPECT_EQ(names(log), (std::vector<std::string>{"a"}));
}

TEST_F(TimerTest, PeriodicTimerRunsOncePerPass) {
    TestTimer p(&list, &log, "p");
    int runs = 0;
    p.hook = [&](TestTimer& self) {
        if (++runs < 3) {
            // Requeues the timer from inside its own expiry. The new due time lies 10 ms ahead, so
            // the pass in progress must not run it again; the gap of at least 9 ms below shows
            // that.
            self.start(10);
        }
    };
    int64_t t0 = m().now();
    p.start(10);
    m().runUntilIdle();
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_GE(log[i].at, t0 + int64_t(i + 1) * 10 * kMs - kMs) << i;
        if (i > 0) {
            EXPECT_GE(log[i].at - log[i - 1].at, 9 * kMs) << i;
        }
    }
}

TEST_F(TimerTest, CallbacksRouteByExtension) {
    TestTimer a(&list, &log, "a");
    void* other = m().createAdapter(64);
    void* secondUser = m().createAdapter(64);
    ASSERT_TRUE(registerTimerListExtension(&list, secondUser));
    a.start(0);
    m().advance(kMs);
    log.clear();
    // Due at once, but the zero request below cancels its StorPort callback.
    a.start(0);
    // Only the calls below may run the list.
    StorPortNotification(RequestTimerCall, ext, &platformTimerCallback, 0u);
    callbackAtDispatch(other);  // belongs to no list
    EXPECT_TRUE(log.empty());
    callbackAtDispatch(secondUser);  // another layer of the same controller
    EXPECT_EQ(names(log), (std::vector<std::string>{"a"}));
    unregisterTimerListExtension(secondUser);
    EXPECT_EQ(findTimerListByExtension(secondUser), nullptr);
    EXPECT_EQ(findTimerListByExtension(ext), &list);
    m().runUntilIdle();
}

TEST_F(TimerTest, RouteTableIsBounded) {
    // SetUp registered ext already; releasing that route leaves the full table to this test.
    list.reset();
    std::vector<int> extensions(kTimerRouteSlots + 1);
    for (ULONG i = 0; i < kTimerRouteSlots; ++i) {
        ASSERT_TRUE(registerTimerListExtension(&list, &extensions[i])) << i;
    }
    EXPECT_TRUE(registerTimerListExtension(&list, &extensions[0]));  // already there
    EXPECT_FALSE(registerTimerListExtension(&list, &extensions[kTimerRouteSlots]));
    unregisterTimerListExtension(&extensions[7]);
    EXPECT_TRUE(registerTimerListExtension(&list, &extensions[kTimerRouteSlots]));
    EXPECT_EQ(findTimerListByExtension(&extensions[kTimerRouteSlots]), &list);
    list.reset();
    EXPECT_EQ(findTimerListByExtension(&extensions[0]), nullptr);
}

// ------------------------------------------------------------ crash-dump instance

class CrashdumpTimerTest : public PlatformTest {
protected:
    // The mode has to be set before a timer is built, because in this mode the timer drops the
    // list it is handed.
    void SetUp() override { enterCrashdump(); }
    std::vector<Fired> log;
};

TEST_F(CrashdumpTimerTest, InlineTimerRunsInsideStartAfterBusyWaiting) {
    TestTimer t(nullptr, &log, "inline");
    EXPECT_EQ(t.list, nullptr);
    // Opts in to running during start; without it a timer in this mode does nothing, as the next
    // test shows.
    t.runInlineInCrashdump = 1;
    int64_t t0 = m().now();
    t.start(3);
    ASSERT_EQ(names(log), (std::vector<std::string>{"inline"}));
    EXPECT_GE(log[0].at - t0, 3 * kMs);
    EXPECT_EQ(log[0].irql, PASSIVE_LEVEL);  // on the caller's stack
    int64_t t1 = m().now();
    t.start(0);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_LT(m().now() - t1, kMs);
    EXPECT_FALSE(t.queued());
}

TEST_F(CrashdumpTimerTest, OtherTimersNeverFire) {
    PlatformTimerList list;  // even when one is handed in, the dump instance has none
    TestTimer t(&list, &log, "never");
    EXPECT_EQ(t.list, nullptr);
    t.start(5);
    m().runUntilIdle();
    m().advance(100 * kMs);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(t.queued());
}

}  // namespace
}  // namespace platformtest
