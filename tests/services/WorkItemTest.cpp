#include <gtest/gtest.h>

#include "ServicesFixture.h"
#include "os/workitem/WorkItems.h"
#include "platform/WorkItem.h"

using services_test::ServicesTest;

namespace {

struct Probe {
    int runs = 0;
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
    machine.queueDpc(1, [&] { EXPECT_TRUE(item.queue(Probe::routine, &probe, &probe)); });
    machine.runUntilIdle();
    EXPECT_EQ(probe.runs, 2);
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    EXPECT_EQ(probe.stateDuringRun, WorkItem::StateIdle);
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
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(item.queue(Probe::routine, &probe, &probe));
    EXPECT_FALSE(item.queue(Probe::routine, &probe, &probe));
    KeLowerIrql(old);
    machine.runUntilIdle();
    EXPECT_EQ(probe.runs, 1);
    item.free();
}

INSTANTIATE_TEST_SUITE_P(OsLevels, WorkItemTest, ::testing::Values(2, 3, 7));

class WorkItemFailureTest : public ServicesTest {};

TEST_F(WorkItemFailureTest, NoSystemWorkItemLeavesTheRecordUnusable) {
    machine.poolFaults().failTag = 0x6B577453;  // "StWk"
    WorkItem worker{};
    EXPECT_FALSE(worker.init(adapter, 5));
    machine.poolFaults().failTag = 0;
    EXPECT_EQ(worker.state, WorkItem::StateNone);
    EXPECT_FALSE(worker.queue(Probe::routine, nullptr, nullptr));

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
    EXPECT_EQ(StorPortFreeWorker(adapter, worker), STOR_STATUS_BUSY);
    machine.runUntilIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(StorPortFreeWorker(adapter, worker), STOR_STATUS_SUCCESS);
}

}  // namespace
