// The engine's worker queue: post order, batches, hold, stop, the two
// instances, the dwell, and the failures a poster or starter must see.
#include <gtest/gtest.h>

#include <vector>

#include "engine/EngineFixture.h"
#include "engine/EventRecorder.h"
#include "platform/BlockPool.h"
#include "platform/DriverGlobals.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/RaidQob.h"

namespace enginetest {
namespace {

constexpr int64_t kMs = 10000;  // 100 ns units
constexpr int64_t kLimit = 5000 * kMs;

using EventQueueTest = EngineTest;

// ---------------------------------------------------------------- order

class PostOrderTest : public EngineTest, public ::testing::WithParamInterface<uint64_t> {
protected:
    hbxos::MachineConfig machineConfig() override {
        hbxos::MachineConfig config;
        config.seed = GetParam();
        config.processors = 4;
        return config;
    }
};

struct DpcPoster {
    EventQueue* queue;
    EventRecorder* recorder;
    std::vector<ULONG_PTR>* postOrder;
    ULONG_PTR next = 0;
    KSPIN_LOCK order = 0;  // makes "post order" one total order across processors
};

TEST_P(PostOrderTest, DpcPostsFromSeveralProcessorsRunOnTheWorkerInPostOrder) {
    RaidportDouble& port = startNormal();
    EventRecorder recorder;
    std::vector<ULONG_PTR> postOrder;
    std::vector<KIRQL> postIrqls;
    DpcPoster poster{&port.queue(), &recorder, &postOrder};
    KeInitializeSpinLock(&poster.order);
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        for (unsigned p = 0; p < 4; ++p) {
            m().queueDpc(p, [&poster, &postIrqls] {
                // Numbering and posting under one lock: the other processors'
                // DPCs may run inside a post, but cannot post in between.
                KeAcquireSpinLockAtDpcLevel(&poster.order);
                ULONG_PTR id = poster.next++;
                poster.postOrder->push_back(id);
                postIrqls.push_back(KeGetCurrentIrql());
                EXPECT_TRUE(poster.queue->post(poster.recorder->event(id)));
                KeReleaseSpinLockFromDpcLevel(&poster.order);
            });
        }
    }
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == 4 * kRounds; }, kLimit));
    EXPECT_EQ(recorder.ids(), postOrder);
    for (KIRQL irql : postIrqls) {
        EXPECT_EQ(irql, DISPATCH_LEVEL);
    }
    for (const EventRun& run : recorder.runs()) {
        EXPECT_EQ(run.thread, EventQueue::workerThreadObject);
        EXPECT_EQ(run.irql, PASSIVE_LEVEL);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PostOrderTest, ::testing::Values(1u, 2u, 7u, 1234u));

struct BatchPlan {
    EventQueue* queue;
    EventRecorder* recorder;
    int depth = 0;
    int maxDepth = 0;
};

// X queues A, B and C; A then queues D, which must run after B and C.
void batchA(void* context, ULONG_PTR id) {
    auto* plan = static_cast<BatchPlan*>(context);
    ++plan->depth;
    plan->maxDepth = std::max(plan->maxDepth, plan->depth);
    EventRecorder::record(plan->recorder, id);
    plan->queue->post(plan->recorder->event('D'));
    --plan->depth;
}

void batchX(void* context, ULONG_PTR id) {
    auto* plan = static_cast<BatchPlan*>(context);
    ++plan->depth;
    plan->maxDepth = std::max(plan->maxDepth, plan->depth);
    EventRecorder::record(plan->recorder, id);
    plan->queue->post(QobEvent{&batchA, plan, 'A'});
    plan->queue->post(plan->recorder->event('B'));
    plan->queue->post(plan->recorder->event('C'));
    --plan->depth;
}

TEST_F(EventQueueTest, EventPostedByCallbackRunsAfterThoseAlreadyQueued) {
    RaidportDouble& port = startNormal();
    EventRecorder recorder;
    BatchPlan plan{&port.queue(), &recorder};
    ASSERT_TRUE(port.queue().post(QobEvent{&batchX, &plan, 'X'}));
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == 5; }, kLimit));
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{'X', 'A', 'B', 'C', 'D'}));
}

// A burst larger than the queue keeps for reuse: every event runs once in
// order, the queue keeps no more records than its spares, and later posts take
// those instead of new blocks of the pool.
TEST_F(EventQueueTest, DrainedRecordsServeLaterPostsWithoutHoldingMoreThanTheSpares) {
    RaidportDouble& port = startNormal();
    EventQueue& queue = port.queue();
    EventRecorder recorder;
    Gate gate(&recorder);
    ASSERT_TRUE(queue.post(gate.event('G')));
    ASSERT_TRUE(m().runUntil([&] { return gate.entered(); }, kLimit));
    const ULONG burst = 3 * EventQueue::kSpareRecords;
    for (ULONG_PTR id = 1; id <= burst; ++id) {
        ASSERT_TRUE(queue.post(recorder.event(id)));
    }
    gate.open();
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == burst + 1; }, kLimit));
    m().runUntilIdle(kLimit);
    EXPECT_EQ(queue.itemPool->blocksOut, EventQueue::kSpareRecords);

    for (ULONG_PTR id = burst + 1; id <= burst + EventQueue::kSpareRecords; ++id) {
        ASSERT_TRUE(queue.post(recorder.event(id)));
    }
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == burst + 1 + EventQueue::kSpareRecords; }, kLimit));
    EXPECT_EQ(queue.itemPool->blocksOut, EventQueue::kSpareRecords);
    std::vector<ULONG_PTR> expected{'G'};
    for (ULONG_PTR id = 1; id <= burst + EventQueue::kSpareRecords; ++id) {
        expected.push_back(id);
    }
    EXPECT_EQ(recorder.ids(), expected);
}

// ---------------------------------------------------------------- instances

TEST_F(EventQueueTest, NormalInstanceStartsOneWorkerThread) {
    RaidportDouble& port = startNormal();
    EXPECT_TRUE(EventQueue::workerRunning());
    EXPECT_EQ(port.queue().startStatus, STATUS_SUCCESS);
    ASSERT_NE(EventQueue::workerThreadObject, nullptr);
    PKTHREAD worker = EventQueue::workerThreadObject;

    // A second start finds the thread-started bit and makes no second worker.
    EXPECT_FALSE(port.start());
    EXPECT_EQ(EventQueue::workerThreadObject, worker);

    EventRecorder recorder;
    ASSERT_TRUE(port.queue().post(recorder.event(1)));
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == 1; }, kLimit));
    EXPECT_EQ(recorder.runs()[0].thread, worker);
    EXPECT_NE(recorder.runs()[0].thread, KeGetCurrentThread());
}

TEST_F(EventQueueTest, CrashdumpInstancePostsRunInlineWithoutRecursion) {
    enterCrashdump(m());
    ASSERT_TRUE(isCrashdumpMode());
    port_ = std::make_unique<RaidportDouble>(m());
    RaidportDouble& port = *port_;
    ASSERT_FALSE(port.start());
    EXPECT_FALSE(EventQueue::workerRunning());
    EXPECT_EQ(EventQueue::workerThreadObject, nullptr);
    EXPECT_EQ(port.queue().startStatus, STATUS_SUCCESS);

    EventRecorder recorder;
    BatchPlan plan{&port.queue(), &recorder};
    // Everything runs before the post returns, on the poster's own thread,
    // and posts made by callbacks wait for the running drain.
    ASSERT_TRUE(port.queue().post(QobEvent{&batchX, &plan, 'X'}));
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{'X', 'A', 'B', 'C', 'D'}));
    EXPECT_EQ(plan.maxDepth, 1);
    for (const EventRun& run : recorder.runs()) {
        EXPECT_EQ(run.thread, KeGetCurrentThread());
    }
    EXPECT_TRUE(port.queue().empty());
}

// ---------------------------------------------------------------- hold and stop

TEST_F(EventQueueTest, HoldRunsOneEventPerWakeUntilReleased) {
    RaidportDouble& port = startNormal();
    EventRecorder recorder;
    Gate gate(&recorder);
    ASSERT_TRUE(port.queue().post(gate.event('G')));
    ASSERT_TRUE(m().runUntil([&] { return gate.entered(); }, kLimit));

    // A power transition begins while the worker is inside the gate.
    port.hold();
    for (ULONG_PTR id = 1; id <= 3; ++id) {
        ASSERT_TRUE(port.queue().post(recorder.event(id)));
    }
    gate.open();
    m().runUntilIdle(kLimit);
    // The gate's batch ends after the gate; the wake the posts left runs one.
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{'G', 1}));

    ASSERT_TRUE(port.queue().post(recorder.event(4)));
    m().runUntilIdle(kLimit);
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{'G', 1, 2}));

    port.release();
    m().runUntilIdle(kLimit);
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{'G', 1, 2, 3, 4}));
    EXPECT_TRUE(port.queue().empty());
}

TEST_F(EventQueueTest, StopLeavesQueuedEventsUnrunAndANewStartMakesANewWorker) {
    RaidportDouble& port = startNormal();
    EventRecorder recorder;
    Gate gate(&recorder);
    ASSERT_TRUE(port.queue().post(gate.event('G')));
    ASSERT_TRUE(m().runUntil([&] { return gate.entered(); }, kLimit));
    ASSERT_TRUE(port.queue().post(recorder.event(1)));
    ASSERT_TRUE(port.queue().post(recorder.event(2)));

    port.shutdown();
    gate.open();
    ASSERT_TRUE(port.waitForWorkerEnd(kLimit));
    m().runUntilIdle(kLimit);
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{'G'}));
    EXPECT_FALSE(port.queue().empty());  // the records stay queued

    // The port layer's teardown resets the once-bits; a later adapter start
    // creates a new worker that runs new work.
    PKTHREAD first = EventQueue::workerThreadObject;
    port_.reset();
    EXPECT_EQ(EventQueue::onceBits, 0);
    RaidportDouble& again = startNormal();
    EXPECT_TRUE(EventQueue::workerRunning());
    EXPECT_NE(EventQueue::workerThreadObject, nullptr);
    (void)first;
    ASSERT_TRUE(again.queue().post(recorder.event(3)));
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == 2; }, kLimit));
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{'G', 3}));
    EXPECT_EQ(recorder.runs()[1].thread, EventQueue::workerThreadObject);
}

TEST_F(EventQueueTest, StopWakesAnIdleWorker) {
    RaidportDouble& port = startNormal();
    EventRecorder recorder;
    ASSERT_TRUE(port.queue().post(recorder.event(1)));
    m().runUntilIdle(kLimit);  // the worker is asleep on an empty queue
    ASSERT_EQ(recorder.count(), 1u);
    ASSERT_TRUE(EventQueue::workerRunning());

    port.shutdown();
    EXPECT_TRUE(port.waitForWorkerEnd(kLimit));
}

// ---------------------------------------------------------------- failures

TEST_F(EventQueueTest, PostThatFindsNoQueueRecordIsCountedTracedAndFlagged) {
    RaidportDouble& port = startNormal();
    EventRecorder recorder;
    Gate gate(&recorder);
    ASSERT_TRUE(port.queue().post(gate.event('G')));
    ASSERT_TRUE(m().runUntil([&] { return gate.entered(); }, kLimit));

    // The pool cannot grow: its first 4096 records are all it has.
    m().poolFaults().failTag = kBlockPoolTag;
    for (ULONG_PTR id = 1; id < EventQueue::kItemCount; ++id) {
        ASSERT_TRUE(port.queue().post(recorder.event(id))) << id;
    }
    EXPECT_EQ(port.queue().droppedPosts, 0);
    EXPECT_EQ(engineGlobals().errorFlags, 0);

    EXPECT_FALSE(port.queue().post(recorder.event(99999)));
    EXPECT_EQ(port.queue().droppedPosts, 1);
    EXPECT_EQ(static_cast<ULONG>(engineGlobals().errorFlags) & kQobAbortEngineCheck, kQobAbortEngineCheck);
    const TraceLine* line = findTrace("EventQueue::post: Out of queue items");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 2u);
    ASSERT_NE(findTrace("qobAbort: Reached qobAbort()!"), nullptr);

    m().poolFaults().failTag = 0;
    gate.open();
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == EventQueue::kItemCount; }, 100 * kLimit));
    EXPECT_EQ(recorder.runs().back().id, EventQueue::kItemCount - 1);
    EXPECT_EQ(port.queue().droppedPosts, 1);
}

TEST_F(EventQueueTest, EmptyEventIsNeverQueued) {
    RaidportDouble& port = startNormal();
    EXPECT_FALSE(port.queue().post(QobEvent{nullptr, nullptr, 0}));
    EXPECT_TRUE(port.queue().empty());
    EXPECT_EQ(port.queue().droppedPosts, 0);
    EXPECT_EQ(engineGlobals().errorFlags, 0);
}

TEST_F(EventQueueTest, StartWithoutHostOrMemoryFails) {
    enterNormal();
    port_ = std::make_unique<RaidportDouble>(m());
    RaidQob& qob = port_->qob();
    EXPECT_TRUE(qob.eventQueue().start(nullptr, &port_->poolOwner(), qob.hostIosInProgressCounter(), 30, 6, 0, 0));
    EXPECT_NE(qob.eventQueue().startStatus, STATUS_SUCCESS);

    m().poolFaults().failTag = kBlockPoolTag;
    EXPECT_TRUE(port_->start());
    EXPECT_EQ(qob.eventQueue().startStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(qob.eventQueue().itemPool, nullptr);
    EXPECT_FALSE(EventQueue::workerRunning());
    m().poolFaults().failTag = 0;

    // A queue without items drops loudly rather than silently.
    EventRecorder recorder;
    EXPECT_FALSE(qob.eventQueue().post(recorder.event(1)));
    EXPECT_EQ(qob.eventQueue().droppedPosts, 1);
}

// ---------------------------------------------------------------- dwell

struct IoCountChange {
    volatile LONG* counter;
    LONG value;
    EventRecorder* recorder;
};

void setIoCount(void* context, ULONG_PTR id) {
    auto* change = static_cast<IoCountChange*>(context);
    *change->counter = change->value;
    EventRecorder::record(change->recorder, id);
}

struct DwellCase {
    const char* name;
    LONG countBefore;
    LONG countSetByEvent;
    bool onBattery;
    int64_t minPoll;  // the worker polled at least this long before waiting again
    int64_t maxPoll;
};

void PrintTo(const DwellCase& c, std::ostream* os) { *os << c.name; }

class DwellTest : public EngineTest, public ::testing::WithParamInterface<DwellCase> {};

TEST_P(DwellTest, WorkerPollsForItsDwellThenWaitsAgain) {
    const DwellCase& c = GetParam();
    RaidportDouble& port = startNormal();  // 30, 6, 0, 0 ms
    EventRecorder recorder;
    if (c.onBattery) {
        port.queue().notePowerSource(true);
        // The worker picks the battery values after its next batch.
        ASSERT_TRUE(port.queue().post(recorder.event(0)));
        ASSERT_TRUE(m().runUntilIdle(kLimit));
    }
    port.qob().hostIosInProgress = c.countBefore;
    IoCountChange change{port.qob().hostIosInProgressCounter(), c.countSetByEvent, &recorder};
    ASSERT_TRUE(port.queue().post(QobEvent{&setIoCount, &change, 1}));
    // Idle means the worker is back in its wait: the poll ended on the
    // virtual clock.
    ASSERT_TRUE(m().runUntilIdle(kLimit));
    ASSERT_EQ(recorder.runs().back().id, 1u);
    const int64_t polled = m().now() - recorder.runs().back().time100ns;
    EXPECT_GE(polled, c.minPoll);
    EXPECT_LE(polled, c.maxPoll);

    // And it still serves the next post.
    ASSERT_TRUE(port.queue().post(recorder.event(2)));
    ASSERT_TRUE(m().runUntilIdle(kLimit));
    EXPECT_EQ(recorder.runs().back().id, 2u);
    port.qob().hostIosInProgress = 0;
}

// The normal clock moves in ticks of 15.625 ms, so a poll lasts its dwell
// rounded up to the next tick or so.
INSTANTIATE_TEST_SUITE_P(
    Cases, DwellTest,
    ::testing::Values(DwellCase{"IoInFlightBusyPolls", 0, 1, false, 6 * kMs, 40 * kMs},
                      DwellCase{"IoDrainedYieldingPoll", 1, 0, false, 30 * kMs, 60 * kMs},
                      DwellCase{"NoIoNoPoll", 0, 0, false, 0, 16 * kMs},
                      DwellCase{"OnBatteryNoPollWithIo", 0, 1, true, 0, 16 * kMs},
                      DwellCase{"OnBatteryNoPollAfterIo", 1, 0, true, 0, 16 * kMs}),
    [](const ::testing::TestParamInfo<DwellCase>& info) { return std::string(info.param.name); });

KPRIORITY priorityOf(PKTHREAD thread) {
    KPRIORITY priority = KeSetPriorityThread(thread, 0);
    KeSetPriorityThread(thread, priority);
    return priority;
}

struct PriorityProbe {
    KPRIORITY seen = -1;
    static void run(void* self, ULONG_PTR) { static_cast<PriorityProbe*>(self)->seen = priorityOf(KeGetCurrentThread()); }
};

TEST_F(EventQueueTest, WorkerRunsEventsAtSixteenAndDwellsAtEight) {
    RaidportDouble& port = startNormal();
    m().runUntilIdle(kLimit);
    PKTHREAD worker = EventQueue::workerThreadObject;
    EXPECT_EQ(priorityOf(worker), EventQueue::kDwellPriority) << "as created";

    // A wake raises the worker for its batch; with I/O in flight it drops
    // for the dwell and stays there until the next wake.
    port.qob().hostIosInProgress = 1;
    PriorityProbe probe;
    m().queueDpc(1, [&] { port.queue().post(QobEvent{&PriorityProbe::run, &probe, 0}); });
    ASSERT_TRUE(m().runUntilIdle(kLimit));
    EXPECT_EQ(probe.seen, EventQueue::kBusyPriority);
    EXPECT_EQ(priorityOf(worker), EventQueue::kDwellPriority);

    // Without I/O there is no dwell: the batch's priority stays.
    port.qob().hostIosInProgress = 0;
    probe.seen = -1;
    ASSERT_TRUE(port.queue().post(QobEvent{&PriorityProbe::run, &probe, 0}));
    ASSERT_TRUE(m().runUntilIdle(kLimit));
    EXPECT_EQ(probe.seen, EventQueue::kBusyPriority);
    EXPECT_EQ(priorityOf(worker), EventQueue::kBusyPriority);
}

struct DwellInterrupter {
    KDPC dpc;
    EventQueue* queue;
    EventRecorder* recorder;
    volatile LONG* counter;
};

void interrupterDpc(KDPC*, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<DwellInterrupter*>(context);
    self->queue->post(self->recorder->event(2));
}

// Ends an I/O and, from processor 0, posts new work that arrives mid-dwell.
void endIoAndQueueDpc(void* context, ULONG_PTR id) {
    auto* self = static_cast<DwellInterrupter*>(context);
    *self->counter = 0;
    EventRecorder::record(self->recorder, id);
    KeInsertQueueDpc(&self->dpc, nullptr, nullptr);
}

TEST_F(EventQueueTest, PostDuringDwellEndsThePollEarly) {
    RaidportDouble& port = startNormal();
    EventRecorder recorder;
    DwellInterrupter interrupter{{}, &port.queue(), &recorder, port.qob().hostIosInProgressCounter()};
    KeInitializeDpc(&interrupter.dpc, &interrupterDpc, &interrupter);
    KeSetTargetProcessorDpc(&interrupter.dpc, 0);
    port.qob().hostIosInProgress = 1;
    ASSERT_TRUE(port.queue().post(QobEvent{&endIoAndQueueDpc, &interrupter, 1}));
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == 2; }, kLimit));
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{1, 2}));
    // Without the early end the second event would wait out the 30 ms poll.
    EXPECT_LT(recorder.runs()[1].time100ns - recorder.runs()[0].time100ns, 30 * kMs);
}

}  // namespace
}  // namespace enginetest
