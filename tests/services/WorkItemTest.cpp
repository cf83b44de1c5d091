/*
 * Checks that a queued work item runs its routine at passive level, one run at a time, and is idle
 * again afterwards, first through WorkItem and then through the StorPort worker calls beneath one
 * kind of it. A test initialises a record on the fixture's adapter, queues a routine directly or
 * from a DPC, and calls machine.runUntilIdle() to let the pending work happen before it looks at
 * the results. The routines are static functions that find their state through the owner pointer,
 * so that object has to stay alive until its last run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "ServicesFixture.h"
#include "os/workitem/WorkItems.h"
#include "platform/WorkItem.h"

using services_test::ServicesTest;

namespace {

struct Probe {
    int runs = 0;
    // Starts at a value no real IRQL has, so a routine that never ran cannot pass for one that ran
    // at PASSIVE_LEVEL, which is 0.
    KIRQL irql = 0xFF;
    WorkItem* item = nullptr;
    ULONG stateDuringRun = 0;
    bool requeue = false;
    static void routine(void* owner, void* argument) {
        auto* p = static_cast<Probe*>(owner);
        ++p->runs;
        p->irql = KeGetCurrentIrql();
        p->stateDuringRun = p->item->state;
        EXPECT_EQ(argument, p);
        // The flag is cleared before the item is queued again, so the second run queues nothing
        // and the count ends at 2.
        if (p->requeue) {
            p->requeue = false;
            EXPECT_TRUE(p->item->queue(routine, p, p));
        }
    }
};

class WorkItemTest : public ServicesTest, public ::testing::WithParamInterface<LONG> {};

TEST_P(WorkItemTest, RunsAtPassiveLevelAndMayBeQueuedFromItsOwnRoutine) {
    WorkItem item{};
    ASSERT_TRUE(item.init(adapter, GetParam()));
    EXPECT_EQ(item.state, WorkItem::StateIdle);
    Probe probe;
    probe.item = &item;
    probe.requeue = true;
    // A DPC runs at DISPATCH_LEVEL, so the PASSIVE_LEVEL recorded by the probe shows that the
    // routine did not simply run in its caller's context.
    machine.queueDpc(1, [&] { EXPECT_TRUE(item.queue(Probe::routine, &probe, &probe)); });
    machine.runUntilIdle();
    EXPECT_EQ(probe.runs, 2);
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    // Queued until its routine returns; queued again from inside, it ran once more after.
    EXPECT_EQ(probe.stateDuringRun, WorkItem::StateQueued);
    EXPECT_EQ(item.state, WorkItem::StateIdle);
    EXPECT_EQ(item.owner, nullptr);
    EXPECT_EQ(item.routine, nullptr);
    item.free();
    EXPECT_EQ(item.state, WorkItem::StateNone);
    EXPECT_EQ(hbxos::WorkItems::current().liveItems(), 0u);
}

TEST_P(WorkItemTest, OneRoutineAtATime) {
    WorkItem item{};
    ASSERT_TRUE(item.init(adapter, GetParam()));
    Probe probe;
    probe.item = &item;
    KIRQL old;
    // At DISPATCH_LEVEL the worker cannot preempt this code between the two calls, so the second
    // one meets an item that is still queued. Had the first run already finished, the second queue
    // would be accepted.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(item.queue(Probe::routine, &probe, &probe));
    EXPECT_FALSE(item.queue(Probe::routine, &probe, &probe));
    KeLowerIrql(old);
    machine.runUntilIdle();
    EXPECT_EQ(probe.runs, 1);
    item.free();
}

// A routine that blocks (it runs at PASSIVE_LEVEL and may wait): queues that
// come meanwhile, from a DPC and from the routine itself, run it again after
// it returned, once, never beside it; a further queue while that run is owed
// is refused like any queue of a queued item.
TEST_P(WorkItemTest, AQueueWhileItsRoutineRunsRunsItAgainAfterNeverBesideIt) {
    // Each accepted queue passes the number of the run it should cause (1, 2, 3) as its argument,
    // so a lost or stale argument fails in the routine. The refused queue passes 9, which would
    // show up in run 2 if the refusal still overwrote the owed run's argument.
    struct Gate {
        KEVENT release;
        WorkItem* item = nullptr;
        int active = 0;
        int mostActive = 0;
        std::vector<std::pair<int, char>> log;  // (run, 'b'egin / 'e'nd)
        int runs = 0;
        bool insideQueued = false;
        static void routine(void* owner, void* argument) {
            auto* g = static_cast<Gate*>(owner);
            const int run = ++g->runs;
            EXPECT_EQ(argument, reinterpret_cast<void*>(static_cast<uintptr_t>(run)));
            g->mostActive = std::max(g->mostActive, ++g->active);
            g->log.push_back({run, 'b'});
            if (run == 1) {
                KeWaitForSingleObject(&g->release, Executive, KernelMode, FALSE_B, nullptr);
            }
            if (run == 2) {
                // The owed queue was used up when run 2 began, so this one is accepted and leads
                // to run 3.
                g->insideQueued = g->item->queue(routine, g, reinterpret_cast<void*>(3));
            }
            g->log.push_back({run, 'e'});
            --g->active;
        }
    };
    WorkItem item{};
    ASSERT_TRUE(item.init(adapter, GetParam()));
    Gate gate;
    gate.item = &item;
    KeInitializeEvent(&gate.release, NotificationEvent, FALSE_B);
    ASSERT_TRUE(item.queue(Gate::routine, &gate, reinterpret_cast<void*>(1)));
    machine.runUntilIdle();
    ASSERT_EQ(gate.runs, 1);  // blocked in its first run

    // Both flags start opposite to the expected results, so a DPC that never ran fails the checks
    // too.
    bool whileRunning = false;
    bool owedTwice = true;
    machine.queueDpc(2, [&] {
        whileRunning = item.queue(Gate::routine, &gate, reinterpret_cast<void*>(2));
        owedTwice = item.queue(Gate::routine, &gate, reinterpret_cast<void*>(9));
    });
    machine.runUntilIdle();
    EXPECT_TRUE(whileRunning);
    EXPECT_FALSE(owedTwice);
    EXPECT_EQ(gate.runs, 1) << "a second run started while the first still ran";
    EXPECT_EQ(item.state, WorkItem::StateQueued);

    KeSetEvent(&gate.release, 0, FALSE_B);
    machine.runUntilIdle();
    EXPECT_EQ(gate.runs, 3);
    EXPECT_TRUE(gate.insideQueued);
    EXPECT_EQ(gate.mostActive, 1);
    const std::vector<std::pair<int, char>> inOrder = {{1, 'b'}, {1, 'e'}, {2, 'b'}, {2, 'e'}, {3, 'b'}, {3, 'e'}};
    EXPECT_EQ(gate.log, inOrder);
    EXPECT_EQ(item.state, WorkItem::StateIdle);
    EXPECT_EQ(item.routine, nullptr);
    EXPECT_EQ(item.owner, nullptr);
    EXPECT_EQ(item.argument, nullptr);
    item.free();
    EXPECT_EQ(hbxos::WorkItems::current().liveItems(), 0u);
}

INSTANTIATE_TEST_SUITE_P(OsLevels, WorkItemTest, ::testing::Values(2, 3, 7));

class WorkItemFailureTest : public ServicesTest {};

TEST_F(WorkItemFailureTest, NoSystemWorkItemLeavesTheRecordUnusable) {
    machine.poolFaults().failTag = 0x6B577453;  // "StWk"
    WorkItem worker{};
    EXPECT_FALSE(worker.init(adapter, 5));
    machine.poolFaults().failTag = 0;
    EXPECT_EQ(worker.state, WorkItem::StateNone);
    // The refusal matters here: the routine dereferences its owner, which is null.
    EXPECT_FALSE(worker.queue(Probe::routine, nullptr, nullptr));

    // Level 2 depends on a device object, whereas level 5 above failed on a pool allocation, so
    // the two halves cover different ways for init to fail.
    hbxos::WorkItems::current().setDeviceObjectsAvailable(false);
    WorkItem io{};
    EXPECT_FALSE(io.init(adapter, 2));
    hbxos::WorkItems::current().setDeviceObjectsAvailable(true);
}

TEST_F(WorkItemFailureTest, StorPortRefusesASecondQueueAndAFreeWhileQueued) {
    PVOID worker = nullptr;
    ASSERT_EQ(StorPortInitializeWorker(adapter, &worker), STOR_STATUS_SUCCESS);
    int runs = 0;
    auto routine = [](PVOID, PVOID context, PVOID) { ++*static_cast<int*>(context); };
    EXPECT_EQ(StorPortQueueWorkItem(adapter, routine, worker, &runs), STOR_STATUS_SUCCESS);
    EXPECT_EQ(StorPortQueueWorkItem(adapter, routine, worker, &runs), STOR_STATUS_BUSY);
    // A refused free leaves the worker valid, which is why the pending run still happens and the
    // same pointer can be freed afterwards.
    EXPECT_EQ(StorPortFreeWorker(adapter, worker), STOR_STATUS_BUSY);
    machine.runUntilIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(StorPortFreeWorker(adapter, worker), STOR_STATUS_SUCCESS);
}

// A routine may give its own record back and free the memory that holds it,
// as the adapter's teardown does on its IO_WORKITEM: the run touches nothing
// of it afterwards.
TEST_F(WorkItemFailureTest, ARoutineMayFreeItsOwnRecordAndTheMemoryHoldingIt) {
    struct Holder {
        WorkItem item{};
        static void routine(void* owner, void*) {
            auto* h = static_cast<Holder*>(owner);
            // The record lies inside the holder, so it must be freed before the delete, and
            // nothing may use h after that.
            h->item.free();
            delete h;
        }
    };
    // The routine takes over ownership of the holder, so the test must not touch it once the queue
    // has run.
    auto* holder = new Holder;
    ASSERT_TRUE(holder->item.init(adapter, 0));
    ASSERT_TRUE(holder->item.queue(Holder::routine, holder, nullptr));
    machine.runUntilIdle();
    EXPECT_EQ(hbxos::WorkItems::current().liveItems(), 0u);
    EXPECT_EQ(hbxos::WorkItems::current().completed(), hbxos::WorkItems::current().queued());
}

}  // namespace
