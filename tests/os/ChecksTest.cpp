// The machine's checks: each misuse is recorded with a message that names the
// routine and the state, the machine stops and the offending activity never
// continues.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nt/storport.h"
#include "os/MachineFixture.h"

namespace {

using hbxos::Machine;

// Runs table-driven kernel API misuses, then single scenarios that need more than one call or a
// different driver. A table entry supplies a body that runs on a fresh machine as a DPC or a
// system thread, and the recorded violation is compared by kind and by a piece of its message. The
// table's lambdas capture nothing, so the lock, event and DPC they share live here at namespace
// scope and outlast the machines. The scenarios after the table cover waits, deadlock, unwinding,
// leaks, bug checks and freed blocks. Two of them, the bug check and the twice-queued DPC, expect
// no violation.
KSPIN_LOCK g_lock;
KEVENT g_event;
KDPC g_dpc;

void noopDpc(KDPC*, PVOID, PVOID, PVOID) {}
void noopThread(PVOID) {}

// An aggregate filled by position: `kind` must match exactly, `text` need only occur somewhere in
// the message, and `atReturn` comes last so that entries can leave it out.
struct MisuseCase {
    const char* name;
    bool inDpc;  // run at DISPATCH_LEVEL in a DPC, else in a system thread
    std::function<void()> body;
    const char* kind;
    const char* text;  // a part of the message
    bool atReturn = false;  // found when the routine returns
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MisuseCase; a failing case is then printed by its name.
void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class MisuseTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(MisuseTest, RecordsStopsAndNeverContinues) {
    const MisuseCase& c = GetParam();
    Machine machine;
    // The lock and event outlive the machine, and a case such as LockTakenTwiceOnOneProcessor ends
    // with the lock taken, so both are set up anew for every case. `g_dpc` is not reset here; a
    // case that queues it initialises it first.
    KeInitializeSpinLock(&g_lock);
    KeInitializeEvent(&g_event, NotificationEvent, FALSE_B);
    bool continued = false;
    auto body = [&] {
        c.body();
        // Reached only if the misused routine returns, which makes the flag the evidence for
        // "never continues".
        continued = true;
    };
    if (c.inDpc) {
        // The processor number matters: LockTakenTwiceOnOneProcessor expects "already held on
        // processor 1" in its message.
        machine.queueDpc(1, body);
    } else {
        machine.startThread(body, "offender");
    }
    EXPECT_FALSE(machine.runUntilIdle());
    EXPECT_TRUE(machine.stopped());
    // With `atReturn` the body itself is legal up to its end and the check fires afterwards, so
    // the flag must be true; in the other cases it must still be false.
    EXPECT_EQ(continued, c.atReturn);
    // An assertion rather than an expectation, since the lines below index the first violation.
    ASSERT_EQ(machine.violations().size(), 1u);
    EXPECT_EQ(machine.violations()[0].kind, c.kind);
    EXPECT_NE(machine.violations()[0].message.find(c.text), std::string::npos) << machine.violations()[0].message;
    EXPECT_FALSE(machine.runUntilIdle()) << "a stopped machine runs nothing";
}

const MisuseCase kMisuses[] = {
    {"PassiveOnlyRoutineAtDispatch", true,
     [] {
         HANDLE h;
         // A DPC runs at DISPATCH_LEVEL, which is 2, hence the "IRQL 2" in the expected text.
         PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, noopThread, nullptr);
     },
     "irql", "PsCreateSystemThread called at IRQL 2"},
    {"RegistryAtDispatch", true,
     [] {
         HANDLE h;
         OBJECT_ATTRIBUTES oa{};
         ZwOpenKey(&h, KEY_READ, &oa);
     },
     "irql", "ZwOpenKey"},
    {"WaitAtDispatch", true, [] { KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE_B, nullptr); }, "wait",
     "KeWaitForSingleObject would block at IRQL 2"},
    {"DelayAtDispatch", true,
     [] {
         LARGE_INTEGER d;
         // Negative means relative, in units of 100 ns, so this asks for 1 us. It must not be
         // zero, because a zero delay is only a yield.
         d.QuadPart = -10;
         KeDelayExecutionThread(KernelMode, FALSE_B, &d);
     },
     "wait", "KeDelayExecutionThread would block at IRQL 2"},
    {"LowerIrqlWhileHoldingLock", false,
     [] {
         KeAcquireSpinLockRaiseToDpc(&g_lock);
         // The acquire above raised the thread to DISPATCH_LEVEL; dropping to PASSIVE_LEVEL here
         // would leave the lock held by a thread that can be preempted.
         KeLowerIrql(PASSIVE_LEVEL);
     },
     "irql", "while holding spin lock"},
    {"ReleaseOfFreeLock", false, [] { KeReleaseSpinLock(&g_lock, PASSIVE_LEVEL); }, "spinlock",
     "released but not held"},
    {"DoubleReleaseInStack", false,
     [] {
         KLOCK_QUEUE_HANDLE h;
         KeAcquireInStackQueuedSpinLock(&g_lock, &h);
         KeReleaseInStackQueuedSpinLock(&h);
         // The first release is correct; the second goes through the same handle when the lock is
         // no longer held.
         KeReleaseInStackQueuedSpinLock(&h);
     },
     "spinlock", "KeReleaseInStackQueuedSpinLock: spin lock"},
    {"LockTakenTwiceOnOneProcessor", true,
     [] {
         KeAcquireSpinLockAtDpcLevel(&g_lock);
         // The only activity that could release the lock is the one now spinning for it, so this
         // is reported as a deadlock instead of spinning forever.
         KeAcquireSpinLockAtDpcLevel(&g_lock);
     },
     "deadlock", "already held on processor 1"},
    {"AtDpcLevelRoutineAtPassive", false, [] { KeAcquireSpinLockAtDpcLevel(&g_lock); }, "irql",
     "requires DISPATCH_LEVEL"},
    {"DpcReturnsHoldingLock", true, [] { KeAcquireSpinLockAtDpcLevel(&g_lock); }, "spinlock", "returned holding spin lock", true},
    {"DpcReturnsAtOtherIrql", true,
     [] {
         KIRQL old;
         // Raising is allowed; the misuse is returning without restoring `old`. The body therefore
         // completes, and the entry sets `atReturn`.
         KeRaiseIrql(HIGH_LEVEL, &old);
     },
     "irql", "returned at IRQL 31", true},
    {"LowerIrqlInsideDpc", true, [] { KeLowerIrql(PASSIVE_LEVEL); }, "irql", "inside a DPC"},
    {"RaiseToLowerIrql", true,
     [] {
         KIRQL old;
         // The DPC is at 2 and PASSIVE_LEVEL is 0, so this "raise" would lower the IRQL.
         KeRaiseIrql(PASSIVE_LEVEL, &old);
     },
     "irql", "KeRaiseIrql to 0"},
    {"DpcReinitialisedWhileQueued", false,
     [] {
         KeInitializeDpc(&g_dpc, noopDpc, nullptr);
         // Processors are numbered from 0 and the machine has 4, so 3 is the last valid target;
         // the next case uses 4 to go one past it.
         KeSetTargetProcessorDpc(&g_dpc, 3);
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);  // keeps the DPC from running before the re-initialisation
         KeInsertQueueDpc(&g_dpc, nullptr, nullptr);
         KeInitializeDpc(&g_dpc, noopDpc, nullptr);
     },
     "dpc", "while it is queued"},
    {"DpcTargetsMissingProcessor", false, [] { KeSetTargetProcessorDpc(&g_dpc, 4); }, "dpc", "the machine has 4"},
    {"AffinityNamesNoProcessor", false, [] { KeSetSystemAffinityThread(KAFFINITY{1} << 9); }, "affinity",
     "names no existing processor"},
    {"TranslationOfNonSimulatedMemory", false,
     [] {
         int onTheStack = 0;
         MmGetPhysicalAddress(&onTheStack);
     },
     "dma", "not simulated memory"},
    {"FreeOfForeignPointer", false,
     [] {
         // Static storage gives a valid address that no pool allocation ever returned.
         static char notPool[16];
         StorPortFreePool(nullptr, notPool);
     },
     "pool", "was not allocated by the pool"},
    {"PoolFreedTwice", false,
     [] {
         PVOID p = nullptr;
         // The tag's characters are written backwards because its bytes are read lowest first:
         // 'tseT' appears as 'Test' in the message.
         StorPortAllocatePool(nullptr, 64, 'tseT', &p);
         StorPortFreePool(nullptr, p);
         StorPortFreePool(nullptr, p);
     },
     "pool", "freed twice (tag 'Test'"},
    {"ContiguousFreedWithWrongSize", false,
     [] {
         PVOID p = nullptr;
         PHYSICAL_ADDRESS lo{}, hi{}, b{};
         // All bits set, the highest possible address; with `lo` at zero the range excludes
         // nothing, so only the size given to the free is wrong.
         hi.QuadPart = -1;
         StorPortAllocateContiguousMemorySpecifyCacheNode(nullptr, 8192, lo, hi, b, MmCached, 0, &p);
         StorPortFreeContiguousMemorySpecifyCache(nullptr, p, 4096, MmCached);
     },
     "pool", "freed with 4096 bytes; it was allocated with 8192"},
    {"UnknownNotification", false, [] { StorPortNotification(WMIEvent, nullptr, 0); }, "storport",
     "StorPortNotification type 8"},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Checks, MisuseTest, ::testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Checks, HeldSpinLockAcrossWaitIsNamed) {
    Machine machine;
    KeInitializeSpinLock(&g_lock);
    KeInitializeEvent(&g_event, NotificationEvent, FALSE_B);
    machine.startThread([] {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&g_lock, &h);
        LARGE_INTEGER zero{};
        // A zero-timeout poll at DISPATCH_LEVEL is fine; a real wait is not.
        EXPECT_EQ(KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE_B, &zero), STATUS_TIMEOUT);
        // A null timeout waits without limit and nobody signals the event, so this would block
        // while the in-stack lock still holds the thread at DISPATCH_LEVEL. The message must name
        // both the held lock and the routine that took it.
        KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE_B, nullptr);
    });
    machine.runUntilIdle();
    ASSERT_EQ(machine.violations().size(), 1u);
    EXPECT_EQ(machine.violations()[0].kind, "wait");
    EXPECT_NE(machine.violations()[0].message.find("while holding spin lock"), std::string::npos);
    EXPECT_NE(machine.violations()[0].message.find("KeAcquireInStackQueuedSpinLock"), std::string::npos);
}

TEST(Checks, DeadlockOfEveryActivityIsReported) {
    Machine machine;
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE_B);
    // This thread alone is not the failure; the deadlock is complete once the test thread waits on
    // the same event too. A single violation is expected for both, and its message must list this
    // waiter by name and routine.
    machine.startThread([&] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE_B, nullptr); }, "sleeper");
    // The test thread itself waits for what nobody will signal.
    EXPECT_FALSE(machine.runGuarded([&] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE_B, nullptr); }));
    ASSERT_EQ(machine.violations().size(), 1u);
    EXPECT_EQ(machine.violations()[0].kind, "deadlock");
    EXPECT_NE(machine.violations()[0].message.find("'sleeper' waiting in KeWaitForSingleObject"), std::string::npos)
        << machine.violations()[0].message;
}

TEST(Checks, ViolationOnTheTestThreadUnwindsToTheGuard) {
    Machine machine;
    KeInitializeSpinLock(&g_lock);
    bool continued = false;
    EXPECT_FALSE(machine.runGuarded([&] {
        // The lock was never acquired. The guard runs this lambda on the test thread itself, so
        // the violation has to leave it here and come back as a false result, skipping the
        // assignment below.
        KeReleaseSpinLock(&g_lock, PASSIVE_LEVEL);
        continued = true;
    }));
    EXPECT_FALSE(continued);
    EXPECT_TRUE(machine.stopped());
    EXPECT_EQ(machine.violations().at(0).kind, "spinlock");
}

TEST(Checks, LeakedPoolIsReportedWithTagOwnerAndBytes) {
    Machine machine;
    void* ext = machine.createAdapter(256);
    PVOID kept = nullptr, freed = nullptr;
    ASSERT_EQ(StorPortAllocatePool(ext, 300, 'kaeL', &kept), STOR_STATUS_SUCCESS);
    ASSERT_EQ(StorPortAllocatePool(ext, 50, 'eerF', &freed), STOR_STATUS_SUCCESS);
    StorPortFreePool(ext, freed);
    // 300 + 50 bytes were allocated for this adapter and the 50 were freed again, which leaves
    // 300.
    EXPECT_EQ(machine.poolBytesOwnedBy(ext), 300u);
    auto leaks = machine.checkLeaks();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].kind, "pool");
    EXPECT_NE(leaks[0].message.find("300 bytes"), std::string::npos) << leaks[0].message;
    EXPECT_NE(leaks[0].message.find("'Leak'"), std::string::npos) << leaks[0].message;
    EXPECT_NE(leaks[0].message.find("adapter #0"), std::string::npos) << leaks[0].message;
    // The leak is returned by `checkLeaks` and also recorded among the machine's violations, so
    // both hold one entry.
    EXPECT_EQ(machine.violations().size(), 1u);
    // Freed only after the checks, because an earlier free would leave nothing to report.
    StorPortFreePool(ext, kept);
}

TEST(Checks, BugCheckRunsCallbacksFirstThenStops) {
    Machine machine;
    std::vector<std::string> order;
    machine.onBugCheck([&] {
        order.push_back("callback");
        // Callbacks may read the bug check, so it must be stored before they run.
        EXPECT_TRUE(machine.bugCheck().has_value()) << "the code is known to the callbacks";
    });
    bool continued = false;
    machine.startThread([&] {
        order.push_back("thread");
        KeBugCheckEx(0xB50D, 1, 2, 3, 4);
        continued = true;
    });
    EXPECT_FALSE(machine.runUntilIdle());
    EXPECT_FALSE(continued);
    EXPECT_TRUE(machine.stopped());
    ASSERT_TRUE(machine.bugCheck().has_value());
    EXPECT_EQ(machine.bugCheck()->code, 0xB50Du);
    EXPECT_EQ(machine.bugCheck()->parameters[0], 1u);
    EXPECT_EQ(machine.bugCheck()->parameters[3], 4u);
    EXPECT_EQ(order, (std::vector<std::string>{"thread", "callback"}));
    // A bug check stops the machine just as a violation does, but it is kept separately and adds
    // no violation.
    EXPECT_TRUE(machine.violations().empty());
}

TEST(Checks, DpcQueuedTwiceIsNotAViolation) {
    Machine machine;
    int runs = 0;
    KDPC dpc;
    KeInitializeDpc(&dpc, [](KDPC*, PVOID c, PVOID, PVOID) { ++*static_cast<int*>(c); }, &runs);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    // The DPC has not run yet, so it is still queued: the second insert returns FALSE and changes
    // nothing, and one run is counted, not two.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(machine.violations().empty());
}

}  // namespace

namespace {

// Freeing a block while a kernel object inside it is still in use.
TEST(Checks, FreeingLiveKernelObjectsIsCaught) {
    // `use` receives the start of a pool block and leaves a live kernel object inside it; the free
    // that follows is the misuse.
    struct Case {
        const char* name;
        std::function<void(uint8_t*)> use;
        const char* kind;
        const char* text;
    };
    const Case cases[] = {
        {"queued DPC",
         [](uint8_t* b) {
             // At an offset, not at the start, so the check has to look through the 256-byte block
             // and not just at its first address.
             auto* dpc = reinterpret_cast<KDPC*>(b + 64);
             KeInitializeDpc(dpc, noopDpc, nullptr);
             KeSetTargetProcessorDpc(dpc, 2);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeInsertQueueDpc(dpc, nullptr, nullptr);
         },
         "dpc", "still queued"},
        {"held lock",
         [](uint8_t* b) {
             auto* lock = reinterpret_cast<KSPIN_LOCK*>(b + 8);
             KeInitializeSpinLock(lock);
             // The returned IRQL is dropped because the lock is deliberately left held when the
             // block is freed.
             KeAcquireSpinLockRaiseToDpc(lock);
         },
         "spinlock", "held (taken by KeAcquireSpinLockRaiseToDpc)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine per case, since the violation of the previous one stopped its machine for
        // good.
        Machine machine;
        machine.startThread([&] {
            PVOID p = nullptr;
            StorPortAllocatePool(nullptr, 256, 'jbOK', &p);
            c.use(static_cast<uint8_t*>(p));
            StorPortFreePool(nullptr, p);
        });
        machine.runUntilIdle();
        ASSERT_EQ(machine.violations().size(), 1u);
        EXPECT_EQ(machine.violations()[0].kind, c.kind);
        EXPECT_NE(machine.violations()[0].message.find(c.text), std::string::npos) << machine.violations()[0].message;
    }
}

TEST(Checks, OnlyTheTestThreadDrivesTheMachine) {
    Machine machine;
    // The machine's own thread tries to run the scheduler that is running it; this is recorded as
    // kind "usage" instead of nesting a second run.
    machine.startThread([&] { machine.runUntilIdle(); }, "rogue");
    machine.runUntilIdle();
    ASSERT_EQ(machine.violations().size(), 1u);
    EXPECT_EQ(machine.violations()[0].kind, "usage");
}

}  // namespace
