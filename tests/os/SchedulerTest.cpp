// The baton scheduler: who runs where, at which IRQL, and in what order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nt/kernel.h"
#include "os/MachineFixture.h"

namespace {

using hbxos::Machine;
using hbxos::MachineConfig;

// Exercises the simulated kernel's scheduler through NT calls and the machine's own run functions,
// then checks the IRQL, processor, order and virtual time that the work observed. The fixture
// tests queue DPCs, interrupts, timed events or threads on the fixture's machine, and let them
// proceed by running the machine or by waiting on the test thread. The later tests build their own
// Machine from a configuration, and two workload functions return traces and logs so that whole
// runs can be compared.
class SchedulerTest : public MachineTest {};

TEST_F(SchedulerTest, TestThreadRunsAtPassiveOnProcessorZero) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    PROCESSOR_NUMBER pn{};
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(&pn), 0u);
    EXPECT_EQ(pn.Group, 0);
    EXPECT_EQ(pn.Number, 0);
    EXPECT_EQ(Machine::current(), &machine);
}

TEST_F(SchedulerTest, RaiseAndLowerIrqlAreReportedTruthfully) {
    // Starts at a value that is not PASSIVE_LEVEL, so the check fails if the call leaves it
    // unwritten.
    KIRQL old = 0xFF;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The defaults differ from what the test expects of a run, so a routine that did not run, or left
// a field alone, cannot pass by accident.
struct DpcProbe {
    KDPC dpc;
    int runs = 0;
    KIRQL irql = 0xFF;
    ULONG processor = 99;
    void* arg1 = nullptr;
};

// The context is the pointer given to KeInitializeDpc, while a1 is the first argument of the
// KeInsertQueueDpc call that queued this run. The probe sits on the test's stack and must outlive
// the queued DPC.
void probeRoutine(KDPC*, PVOID context, PVOID a1, PVOID) {
    auto* p = static_cast<DpcProbe*>(context);
    p->runs++;
    p->irql = KeGetCurrentIrql();
    p->processor = KeGetCurrentProcessorNumberEx(nullptr);
    p->arg1 = a1;
}

TEST_F(SchedulerTest, DpcRunsOnceAtDispatchOnItsTargetProcessor) {
    DpcProbe probe;
    KeInitializeDpc(&probe.dpc, probeRoutine, &probe);
    KeSetTargetProcessorDpc(&probe.dpc, 2);
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, &probe, nullptr));
    // The refused insert passes nullptr where the first passed the probe, so the later arg1 check
    // also shows that a refused call leaves the queued arguments alone.
    EXPECT_FALSE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr)) << "already queued";
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    EXPECT_EQ(probe.processor, 2u);
    EXPECT_EQ(probe.arg1, &probe);
    EXPECT_EQ(probe.dpc.Inserted, 0u);
    // Once it ran it can be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr));
    // The first removal finds the DPC queued and returns true; the second finds nothing to take
    // out. The run that follows would raise the count to 2 if the entry were still there.
    EXPECT_TRUE(KeRemoveQueueDpc(&probe.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&probe.dpc));
    machine.runUntilIdle();
    EXPECT_EQ(probe.runs, 1) << "a removed DPC never runs";
}

TEST_F(SchedulerTest, InterruptRunsAtDeviceIrqlAndPreemptsDispatchWork) {
    std::vector<std::string> order;
    KIRQL isrIrql = 0;
    machine.queueDpc(1, [&] {
        order.push_back("dpc-start");
        // The device interrupts this processor while the DPC polls the clock.
        machine.interrupt(1, 7, [&] {
            isrIrql = KeGetCurrentIrql();
            order.push_back("isr");
        });
        LARGE_INTEGER t;
        // This clock read sits between the two pushes and gives the pending interrupt its place to
        // come in, which is what puts isr between dpc-start and dpc-end.
        KeQueryTickCount(&t);
        order.push_back("dpc-end");
    });
    machine.runUntilIdle();
    EXPECT_EQ(isrIrql, 7);
    EXPECT_EQ(order, (std::vector<std::string>{"dpc-start", "isr", "dpc-end"}));
}

// Queued work holds its callable in place when it is small and on the heap when it is not;
// either way each runs once, DPCs on one processor in the order queued (also when the queue
// fills again after emptying), and what a callable holds goes once it ran.
TEST_F(SchedulerTest, QueuedWorkRunsOnceInOrderAndLetsGoOfWhatItHolds) {
    // Capturing 200 bytes makes the callable a large one. The bytes are all zero, so adding or
    // subtracting bytes[0] leaves the recorded number unchanged.
    struct Big {
        unsigned char bytes[200] = {};
    };
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "callables on the heap" : "callables in place");
        // Each queued callable captures a copy of this pointer, so the use count tells whether any
        // of them still exists. The test's own reference accounts for the final count of 1.
        auto held = std::make_shared<int>(0);
        std::vector<int> order;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 12; ++i) {
                // Tags run from 0 to 11 in the first round and from 100 to 111 in the second. The
                // interrupt and the timed event record -1 and -2, so the sign alone separates them
                // from the DPCs later on.
                const int tag = round * 100 + i;
                if (big) {
                    machine.queueDpc(1, [&order, held, tag, pad = Big{}] { order.push_back(tag + pad.bytes[0]); });
                } else {
                    machine.queueDpc(1, [&order, held, tag] { order.push_back(tag); });
                }
            }
            machine.interrupt(1, 7, [&order, held] { order.push_back(-1); });
            machine.scheduleHardwareEvent(machine.now() + 10, [&order, held, pad = Big{}] { order.push_back(-2 - pad.bytes[0]); });
            EXPECT_GT(held.use_count(), 1);
            EXPECT_TRUE(machine.runUntilIdle());
        }
        EXPECT_EQ(held.use_count(), 1) << "every callable that ran let go of what it held";
        std::vector<int> dpcs;
        for (int tag : order) {
            if (tag >= 0) dpcs.push_back(tag);
        }
        std::vector<int> expected;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 12; ++i) expected.push_back(round * 100 + i);
        }
        EXPECT_EQ(dpcs, expected);
        // Where the interrupt and the event land among the DPCs is left open; only their number is
        // checked, one of each per round.
        EXPECT_EQ(std::count(order.begin(), order.end(), -1), 2);
        EXPECT_EQ(std::count(order.begin(), order.end(), -2), 2);
    }
}

TEST_F(SchedulerTest, SystemThreadWaitsForEventAndEndsSignalled) {
    // The thread routine is passed as a plain function pointer and so cannot capture; it reaches
    // the event and the stage through statics. Stage is reset below because a static keeps its
    // value if the test is repeated in the same process.
    static KEVENT go;
    static int stage = 0;
    stage = 0;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE_B);
    HANDLE h = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID) {
                      stage = 1;
                      KeWaitForSingleObject(&go, Executive, KernelMode, FALSE_B, nullptr);
                      EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
                      stage = 2;
                  },
                  nullptr),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    // This reference keeps the thread object alive after the handle is closed, so it can still be
    // waited on. ObDereferenceObject at the end balances it.
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // A thread blocked on an event does not keep the machine busy: the run returns with stage at 1
    // and the thread still listed as live.
    machine.runUntilIdle();
    EXPECT_EQ(stage, 1);
    EXPECT_EQ(machine.liveThreads().size(), 1u);
    KeSetEvent(&go, 0, FALSE_B);
    // The test thread waits for the thread object like the driver's unload would.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE_B, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stage, 2);
    EXPECT_TRUE(machine.liveThreads().empty());
    EXPECT_EQ(KeReadStateEvent(&go), 0) << "a synchronization event is consumed by its waiter";
    ObDereferenceObject(thread);
}

TEST_F(SchedulerTest, WaitTimesOutOnTheVirtualClock) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE_B);
    LARGE_INTEGER timeout;
    // A negative timeout is relative to now, in units of 100 ns. The virtual clock is compared in
    // the same unit, so the wait must move it by at least 50,000.
    timeout.QuadPart = -50'000;  // 5 ms
    int64_t before = machine.now();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE_B, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(machine.now() - before, 50'000);
    // A zero timeout polls the event: it reports a timeout while the event is clear and success
    // once it is set, without needing the clock to move.
    timeout.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE_B, &timeout), STATUS_TIMEOUT);
    KeSetEvent(&never, 0, FALSE_B);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE_B, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&never), 1) << "a notification event stays signalled";
}

TEST_F(SchedulerTest, NotificationEventReleasesEveryWaiterSynchronizationOnlyOne) {
    KEVENT note, sync;
    KeInitializeEvent(&note, NotificationEvent, FALSE_B);
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE_B);
    int noteDone = 0, syncDone = 0;
    for (int i = 0; i < 3; ++i) {
        // The threads capture the events and counters on this stack frame by reference, so they
        // have to finish before the test returns. The third set of sync below releases the last of
        // them.
        machine.startThread([&] {
            KeWaitForSingleObject(&note, Executive, KernelMode, FALSE_B, nullptr);
            ++noteDone;
            KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE_B, nullptr);
            ++syncDone;
        });
    }
    machine.runUntilIdle();
    KeSetEvent(&note, 0, FALSE_B);
    machine.runUntilIdle();
    EXPECT_EQ(noteDone, 3);
    EXPECT_EQ(syncDone, 0);
    for (int i = 1; i <= 3; ++i) {
        KeSetEvent(&sync, 0, FALSE_B);
        // Running between sets lets the released thread count itself before the check, so syncDone
        // goes 1, 2, 3 in step with the sets.
        machine.runUntilIdle();
        EXPECT_EQ(syncDone, i);
    }
}

TEST_F(SchedulerTest, DelayExecutionSleepsOnTheVirtualClock) {
    int64_t woke = -1;
    machine.startThread([&] {
        LARGE_INTEGER d;
        d.QuadPart = -10'000'000;  // one second
        KeDelayExecutionThread(KernelMode, FALSE_B, &d);
        woke = machine.now();
    });
    EXPECT_TRUE(machine.runUntilIdle());
    // Both bounds are absolute clock values, which relies on the clock standing near zero when the
    // test begins. The window above one second is 100,000 units, or 10 ms.
    EXPECT_GE(woke, 10'000'000);
    EXPECT_LT(woke, 10'100'000);
}

TEST_F(SchedulerTest, RunUntilStopsWhenThePredicateHolds) {
    int count = 0;
    machine.startThread([&] {
        for (int i = 0; i < 100; ++i) {
            ++count;
            LARGE_INTEGER d;
            d.QuadPart = -1000;
            KeDelayExecutionThread(KernelMode, FALSE_B, &d);
        }
    });
    EXPECT_TRUE(machine.runUntil([&] { return count >= 10; }));
    // The thread counts once and then sleeps 1000 units, so an exact 10 shows that the predicate
    // was noticed before another lap ran.
    EXPECT_EQ(count, 10);
    // The remaining 90 laps need about 90,000 units of sleep, so a limit of 5000 ends the run long
    // before the loop does.
    EXPECT_FALSE(machine.runUntil([] { return false; }, 5000)) << "the limit ends it";
    EXPECT_LT(count, 100);
    machine.runUntilIdle();
    EXPECT_EQ(count, 100);
}

TEST_F(SchedulerTest, YieldingLoopIsStoppedByTheLimit) {
    bool stop = false;
    machine.startThread([&] {
        while (!stop) {
            LARGE_INTEGER zero{};
            // A zero delay gives up the processor but leaves the thread runnable, so the machine
            // cannot become idle while stop is false. The limit can only be reached if the clock
            // advances during such yields.
            KeDelayExecutionThread(KernelMode, FALSE_B, &zero);
        }
    });
    int64_t start = machine.now();
    EXPECT_FALSE(machine.runUntilIdle(10'000)) << "still runnable when the limit passed";
    EXPECT_GE(machine.now() - start, 10'000);
    // The thread reads stop by reference from this frame, so it must be told to leave its loop and
    // be run to its end before the test returns.
    stop = true;
    EXPECT_TRUE(machine.runUntilIdle());
}

TEST_F(SchedulerTest, AdvanceRunsWhatFallsDueOnTheWay) {
    std::vector<int64_t> fired;
    // The first argument is an absolute time, not a delay. Each callback records the clock as it
    // runs, so the result 100, 5000 shows that events fire at their due times and not at the end
    // of the advance.
    machine.scheduleHardwareEvent(100, [&] { fired.push_back(machine.now()); });
    machine.scheduleHardwareEvent(5000, [&] { fired.push_back(machine.now()); });
    machine.scheduleHardwareEvent(20000, [&] { fired.push_back(machine.now()); });
    machine.advance(10000);
    EXPECT_EQ(fired, (std::vector<int64_t>{100, 5000}));
    EXPECT_EQ(machine.now(), 10000);
    EXPECT_TRUE(machine.runUntilIdle(5000)) << "idle: the event left lies beyond the limit";
    EXPECT_EQ(fired.size(), 2u);
    // With no limit given, the run carries the clock on to the event at 20000 instead of treating
    // the machine as idle.
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_EQ(fired.size(), 3u);
}

TEST_F(SchedulerTest, SystemAffinityMovesTheThread) {
    std::vector<ULONG> seen;
    machine.startThread([&] {
        // The mask has only bit 3 set, which allows processor 3 alone. The pin has to hold across
        // every yield in the loop, not just for the first one.
        KeSetSystemAffinityThread(KAFFINITY{1} << 3);
        for (int i = 0; i < 20; ++i) {
            seen.push_back(KeGetCurrentProcessorNumberEx(nullptr));
            LARGE_INTEGER d{};
            KeDelayExecutionThread(KernelMode, FALSE_B, &d);
        }
        KeRevertToUserAffinityThread();
    });
    // Four unpinned threads that yield as often as the pinned one compete for processors, giving
    // the scheduler occasion to move threads about.
    for (int i = 0; i < 4; ++i) machine.startThread([] {
        for (int j = 0; j < 20; ++j) {
            LARGE_INTEGER d{};
            KeDelayExecutionThread(KernelMode, FALSE_B, &d);
        }
    });
    machine.runUntilIdle();
    // Checked first because the loop below would pass on an empty vector.
    ASSERT_EQ(seen.size(), 20u);
    for (ULONG p : seen) EXPECT_EQ(p, 3u);
}

TEST_F(SchedulerTest, TerminatedThreadSignalsItsObjectAndSkipsTheRest) {
    struct Ctx {
        bool after = false;
        PKTHREAD self = nullptr;
    } ctx;
    HANDLE h = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                      auto* c = static_cast<Ctx*>(p);
                      c->self = KeGetCurrentThread();
                      // This call does not return, so the assignment after it stays unexecuted and
                      // after remains false.
                      PsTerminateSystemThread(STATUS_SUCCESS);
                      c->after = true;
                  },
                  &ctx),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    ZwClose(h);
    LARGE_INTEGER timeout;
    // One second on the virtual clock bounds the wait: if the thread object were not signalled,
    // the test would report a timeout rather than block.
    timeout.QuadPart = -10'000'000;
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE_B, &timeout), STATUS_SUCCESS);
    EXPECT_FALSE(ctx.after);
    EXPECT_EQ(ctx.self, thread);
    EXPECT_NE(KeGetCurrentThread(), thread);
    ObDereferenceObject(thread);
}

TEST_F(SchedulerTest, PriorityIsRecorded) {
    PKTHREAD self = KeGetCurrentThread();
    // The call returns the previous priority, so the second call both restores the old one and
    // reports the 15 set here.
    KPRIORITY old = KeSetPriorityThread(self, 15);
    EXPECT_EQ(KeSetPriorityThread(self, old), 15);
}

// A workload of threads, DPCs on several processors and a spin lock, whose
// interleaving the seed decides.
std::vector<std::string> runWorkload(uint64_t seed, bool trace = true, uint64_t traceLimit = 1'000'000) {
    MachineConfig cfg;
    cfg.seed = seed;
    cfg.processors = 4;
    cfg.traceSchedule = trace;
    cfg.scheduleTraceLimit = traceLimit;
    Machine m(cfg);
    // One static lock serves successive runs and is initialised anew for each, so two runs must
    // not overlap.
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<std::string> log;
    for (int t = 0; t < 3; ++t) {
        m.startThread(
            [&log, t] {
                for (int i = 0; i < 5; ++i) {
                    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                    log.push_back("t" + std::to_string(t));
                    KeReleaseSpinLock(&lock, old);
                    LARGE_INTEGER now;
                    KeQueryTickCount(&now);
                }
            },
            "worker" + std::to_string(t));
    }
    for (unsigned p = 0; p < 4; ++p) {
        m.queueDpc(p, [&log, p] {
            // A DPC is already at DISPATCH_LEVEL and takes the lock without raising, whereas the
            // threads raise first and hand the old IRQL back on release.
            KeAcquireSpinLockAtDpcLevel(&lock);
            log.push_back("d" + std::to_string(p));
            KeReleaseSpinLockFromDpcLevel(&lock);
        });
    }
    m.runUntilIdle();
    EXPECT_TRUE(m.violations().empty());
    std::vector<std::string> out = m.scheduleTrace();
    out.push_back("--");
    out.insert(out.end(), log.begin(), log.end());
    return out;
}

TEST(ScheduleTrace, OnlyWhenAskedForAndBoundedToTheLastDecisions) {
    const auto full = runWorkload(7);
    const size_t split = static_cast<size_t>(std::find(full.begin(), full.end(), "--") - full.begin());
    // The trace must be longer than the ring of five used below, both so that split - 5 does not
    // wrap and so that the ring has to drop something.
    ASSERT_GT(split, 8u);
    const std::vector<std::string> log(full.begin() + static_cast<long>(split), full.end());

    auto off = runWorkload(7, false);
    EXPECT_EQ(off, log) << "no trace unless asked for; the run itself is the same";

    auto ring = runWorkload(7, true, 5);
    // With 40 trace lines, for instance, this keeps entries 35 to 39, followed by the marker and
    // the whole log.
    std::vector<std::string> expected(full.begin() + static_cast<long>(split - 5), full.end());
    EXPECT_EQ(ring, expected) << "a ring of five keeps the last five decisions";
}

TEST(SchedulerDeterminism, SameSeedSameTraceDifferentSeedDifferentInterleaving) {
    auto a = runWorkload(7);
    auto b = runWorkload(7);
    EXPECT_EQ(a, b);
    bool differs = false;
    // One other seed could happen to give the same interleaving as seed 7, so up to four are
    // tried, 8 to 11, stopping at the first that differs.
    for (uint64_t seed = 8; seed < 12 && !differs; ++seed) differs = runWorkload(seed) != a;
    EXPECT_TRUE(differs);
}

TEST(ScheduleTrace, WorkIsNamedByKindNumberAndInterruptLevel) {
    MachineConfig cfg;
    cfg.processors = 2;
    cfg.traceSchedule = true;
    Machine m(cfg);
    m.queueDpc(1, [] {});
    m.interrupt(1, 9, [] {});
    m.runUntilIdle();
    const auto trace = m.scheduleTrace();
    // Matches a line that ends in the name with a space before it, so a longer word with the same
    // ending does not count. The size test comes first to keep the index of that space from
    // wrapping below zero.
    const auto named = [&trace](const std::string& name) {
        return std::any_of(trace.begin(), trace.end(), [&name](const std::string& line) {
            return line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
                   line[line.size() - name.size() - 1] == ' ';
        });
    };
    EXPECT_TRUE(named("dpcfn#0")) << ::testing::PrintToString(trace);
    // The numbers follow the order of queuing across both kinds: the DPC took 0, so the interrupt
    // is 1. The part after the @ is the level passed to interrupt.
    EXPECT_TRUE(named("isr#1@9")) << ::testing::PrintToString(trace);
}

// A workload that gives a decision made without looking at the others every chance to go
// wrong: a holder that keeps a spin lock across clock reads at DISPATCH_LEVEL while others
// spin on it, an event that wakes a waiter with a time-out, DPCs queued to a processor
// whose thread is at DISPATCH_LEVEL and runs on alone before it lowers, stalls and sleeps.
struct MixedRun {
    std::vector<std::string> trace;
    std::vector<std::string> log;
    hbxos::ScheduleStats stats;
    std::vector<std::string> violations;
};

MixedRun runMixed(uint64_t seed, bool check) {
    MachineConfig cfg;
    cfg.seed = seed;
    cfg.processors = 3;
    cfg.traceSchedule = true;
    cfg.checkSoloDecisions = check;
    Machine m(cfg);
    static KSPIN_LOCK lock;
    static KEVENT ready;
    static KDPC dpc;
    static std::vector<std::string>* log;
    MixedRun run;
    // The DPC routine is a plain function and cannot capture, so it finds the log through this
    // static pointer. It is aimed at the current run's log before any thread starts, and the next
    // call aims it anew.
    log = &run.log;
    KeInitializeSpinLock(&lock);
    KeInitializeEvent(&ready, SynchronizationEvent, 0);
    KeInitializeDpc(
        &dpc,
        [](KDPC*, PVOID, PVOID, PVOID) {
            KeAcquireSpinLockAtDpcLevel(&lock);
            log->push_back("dpc");
            KeReleaseSpinLockFromDpcLevel(&lock);
        },
        nullptr);
    m.startThread(
        [] {
            for (int i = 0; i < 6; ++i) {
                KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                // Eight clock reads with the lock held stretch the time in which others can find
                // it taken and spin.
                for (int k = 0; k < 8; ++k) KeQueryPerformanceCounter(nullptr);
                log->push_back("holder");
                KeReleaseSpinLock(&lock, old);
                // The event is a synchronization event, so sets that come while it is already
                // signalled merge into one wake-up. The waiter may therefore time out on some
                // laps, depending on the schedule.
                KeSetEvent(&ready, 0, 0);
                KeStallExecutionProcessor(3);
            }
        },
        "holder");
    m.startThread(
        [] {
            for (int i = 0; i < 6; ++i) {
                LARGE_INTEGER timeout{};
                // 2,000 units make 200 microseconds. A lap logs one line whether it woke or timed
                // out, so the number of lines does not depend on the outcome.
                timeout.QuadPart = -2'000;
                const NTSTATUS s = KeWaitForSingleObject(&ready, Executive, KernelMode, 0, &timeout);
                KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                log->push_back(s == STATUS_TIMEOUT ? "waiter timed out" : "waiter woke");
                KeReleaseSpinLock(&lock, old);
            }
        },
        "waiter");
    m.startThread(
        [] {
            for (int i = 0; i < 8; ++i) {
                KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                KeQueryPerformanceCounter(nullptr);
                log->push_back("contender");
                KeReleaseSpinLock(&lock, old);
            }
        },
        "contender");
    m.startThread(
        [] {
            for (int i = 0; i < 4; ++i) {
                KIRQL old = 0;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                // Queued from a thread at DISPATCH_LEVEL, the DPC cannot run on this processor
                // until KeLowerIrql below. An insert is refused while the DPC is still queued, so
                // four DPC log entries require each one to run before the next lap's insert.
                KeInsertQueueDpc(&dpc, nullptr, nullptr);
                KeAcquireSpinLockAtDpcLevel(&lock);
                for (int k = 0; k < 3; ++k) KeQueryPerformanceCounter(nullptr);
                log->push_back("raiser");
                KeReleaseSpinLockFromDpcLevel(&lock);  // still at DISPATCH_LEVEL: a spinner must get its turn
                for (int k = 0; k < 3; ++k) KeQueryPerformanceCounter(nullptr);
                // The IRQL must come down before the sleep, since a thread may not block at
                // DISPATCH_LEVEL. The delay of 700 units is 70 microseconds.
                KeLowerIrql(old);
                LARGE_INTEGER delay{};
                delay.QuadPart = -700;
                KeDelayExecutionThread(KernelMode, 0, &delay);
            }
        },
        "raiser");
    m.runUntilIdle();
    run.trace = m.scheduleTrace();
    run.stats = m.scheduleStats();
    for (const auto& v : m.violations()) run.violations.push_back(v.kind + ": " + v.message);
    return run;
}

TEST(SoloDecisions, PickWhatTheFullDecisionPicksSoARunIsTheSameEitherWay) {
    uint64_t solo = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Checked: every solo decision is made the long way too and must come out the same.
        const MixedRun checked = runMixed(seed, true);
        EXPECT_EQ(checked.violations, std::vector<std::string>{});
        EXPECT_EQ(std::count(checked.log.begin(), checked.log.end(), "holder"), 6);
        EXPECT_EQ(std::count(checked.log.begin(), checked.log.end(), "dpc"), 4);
        EXPECT_EQ(std::count(checked.log.begin(), checked.log.end(), "contender"), 8);
        EXPECT_EQ(std::count(checked.log.begin(), checked.log.end(), "raiser"), 4);
        // The total is 6 holder, 6 waiter, 8 contender, 4 raiser and 4 DPC lines. The waiter is
        // covered only here because its text varies with the schedule.
        EXPECT_EQ(checked.log.size(), 28u);
        solo += checked.stats.soloDecisions;
        // Strictly fewer, so some decisions in each run had more than one activity to weigh.
        EXPECT_LT(checked.stats.soloDecisions, checked.stats.decisions);

        // The same seed without the checking must give the same trace, log and counts, which shows
        // that the checking itself does not disturb the run.
        const MixedRun plain = runMixed(seed, false);
        EXPECT_EQ(plain.trace, checked.trace);
        EXPECT_EQ(plain.log, checked.log);
        EXPECT_EQ(plain.stats.decisions, checked.stats.decisions);
        EXPECT_EQ(plain.stats.soloDecisions, checked.stats.soloDecisions);
    }
    // Summed over the twelve seeds, so a single seed without solo stretches is acceptable; a total
    // of zero would mean that the comparisons above had tested nothing.
    EXPECT_GT(solo, 0u) << "the workload has stretches where one activity runs alone";
}

}  // namespace
