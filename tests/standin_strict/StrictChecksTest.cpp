// The verifier's rules of the machine, each broken by a small probe: lock order
// across the whole machine and within StorPort's own locks, StorPort calls from
// an adapter whose stop or removal completed, the DPC watchdog and the stall
// rule. Each breach stops the machine with one violation that names the rule,
// the objects and where they were taken; the orders and waits the rules allow
// run through.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nt/miniport.h"
#include "nt/storport.h"
#include "os/kernel/Machine.h"
#include "os/kernel/MachineVerifier.h"
#include "os/storport/StorPort.h"
#include "tests/os/MachineFixture.h"
#include "tests/os/NoUnitsMiniport.h"
#include "tests/standin_strict/ViolationCheck.h"

namespace {

using hbxos::Machine;
using hbxos::VerifierSettings;
using hbxos::StorPort;
using hbxos::StorPortAdapter;

KSPIN_LOCK g_a, g_b, g_c;
constexpr int64_t kMs = 10'000;

void initLocks() {
    KeInitializeSpinLock(&g_a);
    KeInitializeSpinLock(&g_b);
    KeInitializeSpinLock(&g_c);
}

// A thread's nesting: the first lock the common way, the second queued at DISPATCH_LEVEL.
void takeTwo(KSPIN_LOCK* first, KSPIN_LOCK* second) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(first);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(second, &h);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&h);
    KeReleaseSpinLock(first, old);
}

// Threads one after the other: the orders never meet in time, only in the graph.
void inTurn(Machine& m, std::vector<std::pair<const char*, std::function<void()>>> threads) {
    for (auto& [name, body] : threads) {
        m.startThread(body, name);
        m.runUntilIdle();
    }
}

void storLock(void* ext, STOR_SPINLOCK kind, STOR_LOCK_HANDLE* h, void* context = nullptr) {
    StorPortNotification(AcquireSpinLock, ext, kind, context, h);
}
void storUnlock(void* ext, STOR_LOCK_HANDLE* h) { StorPortNotification(ReleaseSpinLock, ext, h); }

void timerRoutine(PVOID) {}
int g_timerCalls = 0;
void countingTimer(PVOID) { ++g_timerCalls; }
void timerTakingDpcLock(PVOID ext) {
    STOR_LOCK_HANDLE h{};
    storLock(ext, DpcLock, &h, &g_c);
    storUnlock(ext, &h);
}

void stallFor(ULONG count, ULONG microseconds) {
    for (ULONG i = 0; i < count; ++i) StorPortStallExecution(microseconds);
}

// ---- a miniport with nothing behind it, for the adapter's PnP life

ULONG findAdapter(PVOID, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    config->MaximumNumberOfTargets = 1;
    config->SynchronizationModel = 1;
    return SP_RETURN_FOUND;
}

StorPortAdapter& startedAdapter() {
    HW_INITIALIZATION_DATA d = miniporttest::noUnitsMiniport(findAdapter);
    EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
    StorPortAdapter& a = StorPort::current().addDevice();
    EXPECT_TRUE(a.start());
    return a;
}

// ---- the probes

struct Probe {
    const char* name;
    std::function<void(VerifierSettings&)> configure;
    std::function<void(Machine&)> run;
    const char* kind;
    std::vector<std::string> texts;  // parts of the message
};

void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }

class BrokenRule : public ::testing::TestWithParam<Probe> {};

TEST_P(BrokenRule, StopsTheMachineNamingRuleObjectsAndSites) {
    const Probe& p = GetParam();
    Machine machine;
    if (p.configure) p.configure(hbxos::verifierSettings(machine));
    initLocks();
    machine.runGuarded([&] { p.run(machine); });
    stricttest::expectStoppedBy(machine, p.kind, p.texts);
    StorPort::current().reset();
}

// The watchdog probes pass the time in stalls under a millisecond: the bound on
// such stalls one after another is the stall rule's (StallBurstTest), set aside here.
void piecesAllowed(VerifierSettings& c) { c.stallBurstLimitMicroseconds = 0; }
void tight(VerifierSettings& c) {
    c.dpcTimeLimit = 10 * kMs;
    piecesAllowed(c);
}

const Probe kProbes[] = {
    {"TwoThreadsInOppositeOrders", nullptr,
     [](Machine& m) {
         inTurn(m, {{"first", [] { takeTwo(&g_a, &g_b); }}, {"second", [] { takeTwo(&g_b, &g_a); }}});
     },
     "lock order",
     {"taken by KeAcquireInStackQueuedSpinLockAtDpcLevel", "in thread 'second'",
      "(taken by KeAcquireSpinLockRaiseToDpc", "the opposite order was taken before", "in thread 'first'"}},
    {"ThreeThreadsInACycle", nullptr,
     [](Machine& m) {
         inTurn(m, {{"first", [] { takeTwo(&g_a, &g_b); }},
                    {"second", [] { takeTwo(&g_b, &g_c); }},
                    {"third", [] { takeTwo(&g_c, &g_a); }}});
     },
     "lock order",
     {"in thread 'third'", "in thread 'first'", "; then ", "in thread 'second'"}},
    {"InterruptRoutineWhileTheCodeItInterruptedHoldsALock", nullptr,
     [](Machine& m) {
         // The DPC cannot let go of a before the routine on top of it returns: the routine's
         // wait for b held elsewhere by someone who waits for a is a deadlock.
         m.queueDpc(1, [&m] {
             KeAcquireSpinLockAtDpcLevel(&g_a);
             m.interrupt(1, 8, [] {
                 KeAcquireSpinLockAtDpcLevel(&g_b);
                 KeReleaseSpinLockFromDpcLevel(&g_b);
             });
             LARGE_INTEGER t;
             KeQueryTickCount(&t);  // the interrupt comes in here
             KeReleaseSpinLockFromDpcLevel(&g_a);
         });
         m.runUntilIdle();
         inTurn(m, {{"later", [] { takeTwo(&g_b, &g_a); }}});
     },
     "lock order",
     {"in thread 'later'", "taken by KeAcquireSpinLockAtDpcLevel", "in isr#", "@8 on processor 1",
      "in dpcfn#"}},
    {"StartIoLockUnderTheInterruptLock", nullptr,
     [](Machine& m) {
         void* ext = m.createAdapter(64);
         m.queueDpc(1, [ext] {
             STOR_LOCK_HANDLE i{}, s{};
             storLock(ext, InterruptLock, &i);
             storLock(ext, StartIoLock, &s);
         });
         m.runUntilIdle();
     },
     "lock order",
     {"StartIo lock of adapter #0", "taken by StorPortAcquireSpinLock(StartIoLock)",
      "holds interrupt lock of adapter #0", "(taken by StorPortAcquireSpinLock(InterruptLock)",
      "StartIoLock is never taken under InterruptLock"}},
    {"DpcLockInTheTimerRoutineUnderStorPortsStartIoLock", nullptr,
     [](Machine& m) {
         void* ext = m.createAdapter(64);
         m.queueDpc(0, [ext] { StorPortNotification(RequestTimerCall, ext, &timerTakingDpcLock, 1000u); });
         m.runUntilIdle();
     },
     "lock order",
     {"DPC lock of DPC", "holds StartIo lock of adapter #0", "(taken by StorPort calling HwStorTimer",
      "DpcLock is never taken under StartIoLock"}},
    {"NotificationAfterRemoval", nullptr,
     [](Machine& m) {
         StorPortAdapter& a = startedAdapter();
         ASSERT_TRUE(a.remove());
         void* ext = a.extension();
         m.queueDpc(2, [ext] { StorPortNotification(ResetDetected, ext); });
         m.runUntilIdle();
     },
     "storport",
     {"StorPortNotification(ResetDetected) for adapter #0 after its removal completed", "in dpcfn#"}},
    {"TimerArmedAfterRemoval", nullptr,
     [](Machine& m) {
         StorPortAdapter& a = startedAdapter();
         ASSERT_TRUE(a.remove());
         void* ext = a.extension();
         m.queueDpc(2, [ext] { StorPortNotification(RequestTimerCall, ext, &timerRoutine, 1000u); });
         m.runUntilIdle();
     },
     "storport", {"StorPortNotification(RequestTimerCall) for adapter #0 after its removal completed"}},
    {"TimerArmedAfterStop", nullptr,
     [](Machine& m) {
         StorPortAdapter& a = startedAdapter();
         ASSERT_TRUE(a.stop());
         void* ext = a.extension();
         m.startThread([ext] { StorPortNotification(RequestTimerCall, ext, &timerRoutine, 1000u); }, "late");
         m.runUntilIdle();
     },
     "storport", {"StorPortNotification(RequestTimerCall) for adapter #0 after its stop completed", "thread 'late'"}},
    {"StorPortStallOfOneMillisecond", nullptr,
     [](Machine& m) {
         m.queueDpc(3, [] { StorPortStallExecution(1000); });
         m.runUntilIdle();
     },
     "stall", {"StorPortStallExecution(1000) in dpcfn#", "on processor 3", "less than 1000 us"}},
    {"KernelStallOverOneMillisecond", nullptr,
     [](Machine& m) {
         m.startThread([] { KeStallExecutionProcessor(2500); }, "staller");
         m.runUntilIdle();
     },
     "stall", {"KeStallExecutionProcessor(2500) in thread 'staller'"}},
    {"DpcOverItsBudget", tight,
     [](Machine& m) {
         m.queueDpc(1, [] { stallFor(11, 999); });
         m.runUntilIdle();
     },
     "dpc watchdog", {"dpcfn#", "has run 10.", "on processor 1 (IRQL 2)", "one DPC or interrupt routine may run 10.000 ms"}},
    {"DpcThatNeverEnds", tight,
     [](Machine& m) {
         // Polls a clock that moves only because it reads it: caught while it still runs.
         m.queueDpc(2, [] {
             for (;;) {
                 LARGE_INTEGER t;
                 KeQueryTickCount(&t);
             }
         });
         m.runUntilIdle();
     },
     "dpc watchdog", {"dpcfn#", "on processor 2"}},
    {"InterruptRoutineOverItsBudget", tight,
     [](Machine& m) {
         m.interrupt(1, 8, [] { stallFor(20, 900); });
         m.runUntilIdle();
     },
     "dpc watchdog", {"isr#", "@8 has run", "(IRQL 8)"}},
    {"ShortDpcsBackToBackWithoutABreak",
     [](VerifierSettings& c) {
         c.dispatchTimeLimit = 10 * kMs;
         piecesAllowed(c);
     },
     [](Machine& m) {
         // Each alone is well within the single-DPC allotment; the processor never comes down.
         for (int i = 0; i < 3; ++i) m.queueDpc(1, [] { stallFor(4, 999); });
         m.runUntilIdle();
     },
     "dpc watchdog", {"processor 1 has been at DISPATCH_LEVEL or above for", "without a break (running dpcfn#"}},
    {"ThreadThatStaysAtDispatch",
     [](VerifierSettings& c) {
         c.dispatchTimeLimit = 10 * kMs;
         piecesAllowed(c);
     },
     [](Machine& m) {
         m.startThread(
             [] {
                 KIRQL old;
                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                 stallFor(12, 999);
                 KeLowerIrql(old);
             },
             "raiser");
         m.runUntilIdle();
     },
     "dpc watchdog", {"at DISPATCH_LEVEL or above", "(running thread 'raiser')"}},
};

INSTANTIATE_TEST_SUITE_P(Probes, BrokenRule, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the rules allow

struct Allowed {
    const char* name;
    std::function<void(VerifierSettings&)> configure;
    std::function<void(Machine&)> run;
};

void PrintTo(const Allowed& p, std::ostream* os) { *os << p.name; }

class KeptRule : public ::testing::TestWithParam<Allowed> {};

TEST_P(KeptRule, RunsThrough) {
    const Allowed& p = GetParam();
    Machine machine;
    if (p.configure) p.configure(hbxos::verifierSettings(machine));
    initLocks();
    EXPECT_TRUE(machine.runGuarded([&] { p.run(machine); }));
    EXPECT_FALSE(machine.stopped());
    for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
    StorPort::current().reset();
}

const Allowed kAllowed[] = {
    {"OneOrderEverywhere", nullptr,
     [](Machine& m) {
         // Concurrently and nested the same way on every processor: contention, no cycle.
         for (int i = 0; i < 4; ++i) m.startThread([] { for (int n = 0; n < 20; ++n) takeTwo(&g_a, &g_b); }, "same");
         m.queueDpc(1, [] {
             KeAcquireSpinLockAtDpcLevel(&g_b);
             KeAcquireSpinLockAtDpcLevel(&g_c);
             KeReleaseSpinLockFromDpcLevel(&g_c);
             KeReleaseSpinLockFromDpcLevel(&g_b);
         });
         m.runUntilIdle();
         inTurn(m, {{"chain", [] { takeTwo(&g_a, &g_c); }}});
     }},
    {"LockInitialisedAfreshIsANewLock", nullptr,
     [](Machine& m) {
         inTurn(m, {{"first", [] { takeTwo(&g_a, &g_b); }}});
         KeInitializeSpinLock(&g_a);
         inTurn(m, {{"second", [] { takeTwo(&g_b, &g_a); }}});
     }},
    {"LockInFreedPoolIsForgotten",
     // The freed block must come back at once, not after a stay in quarantine.
     [](VerifierSettings& s) { s.quarantineLimitBytes = 0; },
     [](Machine& m) {
         void* owner = m.createAdapter(64);
         PVOID block = nullptr;
         ASSERT_EQ(StorPortAllocatePool(owner, 64, 'kcoL', &block), STOR_STATUS_SUCCESS);
         auto* inPool = static_cast<KSPIN_LOCK*>(block);
         KeInitializeSpinLock(inPool);
         inTurn(m, {{"first", [inPool] { takeTwo(inPool, &g_a); }}});
         StorPortFreePool(owner, block);
         // The same memory handed out again holds another lock, never initialised by its user.
         PVOID again = nullptr;
         ASSERT_EQ(StorPortAllocatePool(owner, 64, 'kcoL', &again), STOR_STATUS_SUCCESS);
         ASSERT_EQ(again, block) << "the pool hands the freed block out again";
         auto* reused = static_cast<KSPIN_LOCK*>(again);
         *reused = 0;
         inTurn(m, {{"second", [reused] { takeTwo(&g_a, reused); }}});
         StorPortFreePool(owner, again);
     }},
    {"StorPortsOwnOrder", nullptr,
     [](Machine& m) {
         void* ext = m.createAdapter(64);
         void* other = m.createAdapter(64);
         m.queueDpc(1, [ext, other] {
             STOR_LOCK_HANDLE d{}, s{}, i{}, o{};
             storLock(ext, DpcLock, &d, &g_c);
             storLock(ext, StartIoLock, &s);
             storLock(ext, InterruptLock, &i);
             storUnlock(ext, &i);
             storUnlock(ext, &s);
             storUnlock(ext, &d);
             // StorPort's order is one adapter's: another adapter's StartIo lock under this
             // one's is a matter for the graph only.
             storLock(ext, StartIoLock, &s);
             storLock(other, StartIoLock, &o);
             storUnlock(other, &o);
             storUnlock(ext, &s);
         });
         m.runUntilIdle();
     }},
    {"StallsUnderAMillisecond", piecesAllowed,
     [](Machine& m) {
         m.queueDpc(1, [] { stallFor(3, 999); });
         m.startThread([] { KeStallExecutionProcessor(999); }, "staller");
         m.runUntilIdle();
     }},
    {"StallRuleOff", [](VerifierSettings& c) { c.stallLimitMicroseconds = 0; },
     [](Machine& m) {
         m.queueDpc(1, [] { StorPortStallExecution(5000); });
         m.runUntilIdle();
     }},
    {"DpcsWithinBudgetAndThreadsBetween",
     [](VerifierSettings& c) {
         tight(c);
         c.dispatchTimeLimit = 10 * kMs;
     },
     [](Machine& m) {
         // 6 ms of DISPATCH_LEVEL, a thread's turn at PASSIVE_LEVEL, 6 ms again.
         m.startThread(
             [&m] {
                 for (int i = 0; i < 3; ++i) {
                     m.queueDpc(1, [] { stallFor(6, 999); });
                     LARGE_INTEGER d;
                     d.QuadPart = -20 * kMs;
                     KeDelayExecutionThread(KernelMode, FALSE_B, &d);
                 }
             },
             "pacer");
         m.runUntilIdle();
     }},
    {"LongDpcWithinWindowsAllotment", piecesAllowed,
     [](Machine& m) {
         // 2 s in one DPC: far too long for a driver, still short of what Windows bug-checks.
         m.queueDpc(1, [] { stallFor(2000, 999); });
         m.runUntilIdle();
     }},
};

INSTANTIATE_TEST_SUITE_P(Allowed, KeptRule, ::testing::ValuesIn(kAllowed),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- StorPort's part around removal

class AdapterLife : public MachineTest {
protected:
    ~AdapterLife() override { StorPort::current().reset(); }
};

TEST_F(AdapterLife, TimerArmedBeforeRemovalNeverReachesTheMiniportAfterIt) {
    g_timerCalls = 0;
    StorPortAdapter& a = startedAdapter();
    void* ext = a.extension();
    machine.queueDpc(1, [ext] { StorPortNotification(RequestTimerCall, ext, &countingTimer, 50'000u); });
    machine.runUntil([&] { return machine.adapterTimer(ext).armed; });
    ASSERT_TRUE(a.remove());
    EXPECT_FALSE(machine.adapterTimer(ext).armed);
    machine.advance(100 * kMs);
    EXPECT_EQ(g_timerCalls, 0);
}

TEST_F(AdapterLife, RestartedAdapterNotifiesAndTimesAgain) {
    g_timerCalls = 0;
    StorPortAdapter& a = startedAdapter();
    ASSERT_TRUE(a.stop());
    ASSERT_TRUE(a.start()) << "find-adapter and initialise may call StorPort again";
    void* ext = a.extension();
    machine.queueDpc(1, [ext] { StorPortNotification(RequestTimerCall, ext, &countingTimer, 1000u); });
    machine.advance(10 * kMs);
    EXPECT_EQ(g_timerCalls, 1);
    ASSERT_TRUE(a.remove());
}

}  // namespace
