// The engine's free-event records, the wait lists built on them, and the
// engine assertion.
#include <gtest/gtest.h>

#include "engine/EngineFixture.h"
#include "engine/EventRecorder.h"
#include "raid/engine/RaidQob.h"

namespace enginetest {
namespace {

// The limit counts units of 100 ns, so this is 5 seconds of machine time.
constexpr int64_t kLimit = 50'000'000;

using RaidQobEventsTest = EngineTest;

// Tests only the engine-check bit, so other bits in errorFlags do not matter. The bit stays set
// once raised, which means it cannot show a second failure within the same test.
bool flagged() { return (static_cast<ULONG>(engineGlobals().errorFlags) & kQobAbortEngineCheck) != 0; }

TEST_F(RaidQobEventsTest, GetFreeEventAssertsWhenDownToTheLastRecordAndStillHandsItOut) {
    enterNormal();
    // The worker is never started here; the free list is used directly, with exactly three
    // records.
    port_ = std::make_unique<RaidportDouble>(m(), 3);
    RaidQob& qob = port_->qob();

    // Three records: the first two takes leave at least one behind.
    EXPECT_NE(qob.getFreeEvent(), nullptr);
    EXPECT_NE(qob.getFreeEvent(), nullptr);
    EXPECT_FALSE(flagged());
    EXPECT_TRUE(traceLines().empty());

    // One record left: the check fires, the record is still given.
    QueuedQobEvent* last = qob.getFreeEvent();
    EXPECT_NE(last, nullptr);
    EXPECT_TRUE(flagged());
    // One line comes from getFreeEvent and one from the qobAbort it calls, in that order.
    ASSERT_EQ(traceLines().size(), 2u);
    EXPECT_EQ(traceLines()[0].text, "RaidQob::getFreeEvent: Out of free Events!");
    EXPECT_EQ(traceLines()[0].level, 2u);
    EXPECT_EQ(traceLines()[1].text, "qobAbort: Reached qobAbort()!");
    EXPECT_EQ(traceLines()[1].level, 3u);
    EXPECT_EQ(qob.freeEventCount(), 0u);

    // Empty: the check fires again and there is nothing to hand out.
    clearTraceLines();
    EXPECT_EQ(qob.getFreeEvent(), nullptr);
    // The flag is still set from the previous take, so only a fresh trace line, after the clear
    // above, proves that the check fired again.
    ASSERT_NE(findTrace("RaidQob::getFreeEvent: Out of free Events!"), nullptr);
}

TEST_F(RaidQobEventsTest, QueueEventWithoutRecordsLosesTheEventLoudly) {
    enterNormal();
    // With a count of 0 the double adds no records, so the very first take fails.
    port_ = std::make_unique<RaidportDouble>(m(), 0);
    EventRecorder recorder;
    QobEventList waitList{nullptr, nullptr};

    // Had this event tried to take a record, the empty free list would have left a trace line.
    port_->qob().queueEvent(&waitList, QobEvent{nullptr, nullptr, 0});
    EXPECT_TRUE(traceLines().empty()) << "an empty event takes no record";

    port_->qob().queueEvent(&waitList, recorder.event(1));
    EXPECT_TRUE(waitList.empty());
    EXPECT_TRUE(flagged());
    EXPECT_NE(findTrace("RaidQob::queueEvent: RaidQob out of free events!"), nullptr);
}

// Shared between the test and the worker. The worker fills in the counts while it runs the script,
// and the test reads them only after all events have run.
struct WaitListScript {
    RaidQob* qob;
    EventRecorder* recorder;
    QobEventList waitList{nullptr, nullptr};
    ULONG freeBefore = 0;
    ULONG freeWhileParked = 0;
};

// Runs on the worker, the only place wait lists are touched.
void parkThenRelease(void* context, ULONG_PTR) {
    auto* script = static_cast<WaitListScript*>(context);
    script->freeBefore = script->qob->freeEventCount();
    for (ULONG_PTR id = 1; id <= 5; ++id) {
        script->qob->queueEvent(&script->waitList, script->recorder->event(id));
    }
    script->freeWhileParked = script->qob->freeEventCount();
    // Work queued before the release runs before the released events.
    script->qob->eventQueue().post(script->recorder->event(100));
    // releaseEvents posts the parked events to the queue instead of running them in place. They
    // line up behind event 100 and ahead of event 200, and their records return to the free list.
    script->qob->releaseEvents(&script->waitList);
    script->qob->eventQueue().post(script->recorder->event(200));
}

TEST_F(RaidQobEventsTest, ReleaseEventsPostsParkedEventsInOrderAndFreesTheRecords) {
    RaidportDouble& port = startNormal();
    EventRecorder recorder;
    WaitListScript script{&port.qob(), &recorder};
    ASSERT_TRUE(port.queue().post(QobEvent{&parkThenRelease, &script, 0}));
    // Seven runs are expected: the five parked events plus the two posted around the release.
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == 7; }, kLimit));

    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{100, 1, 2, 3, 4, 5, 200}));
    EXPECT_EQ(script.freeBefore, kFreeEventCount);
    EXPECT_EQ(script.freeWhileParked, kFreeEventCount - 5);
    EXPECT_EQ(port.qob().freeEventCount(), kFreeEventCount);
    EXPECT_TRUE(script.waitList.empty());
    EXPECT_FALSE(flagged());
}

TEST_F(RaidQobEventsTest, ReleasedRecordsAreReusedInFreeListOrder) {
    enterNormal();
    port_ = std::make_unique<RaidportDouble>(m(), 4);
    RaidQob& qob = port_->qob();
    // start returns true on failure, so false is the good result here. The worker is needed to run
    // the released events at the end.
    ASSERT_FALSE(port_->start());
    EventRecorder recorder;
    QobEventList waitList{nullptr, nullptr};
    qob.queueEvent(&waitList, recorder.event(1));
    QueuedQobEvent* first = waitList.head;
    qob.queueEvent(&waitList, recorder.event(2));
    // Two of the four records are parked and two stay free. After the release the free list holds
    // the two untouched records, then first, then the second parked one, so the third take must
    // return first.
    ASSERT_EQ(qob.freeEventCount(), 2u);
    ASSERT_EQ(waitList.head, first);
    ASSERT_EQ(waitList.head->next, waitList.tail);
    qob.releaseEvents(&waitList);
    EXPECT_EQ(qob.freeEventCount(), 4u);
    // Freed records go to the tail: the two untouched ones come out first.
    QueuedQobEvent* a = qob.getFreeEvent();
    QueuedQobEvent* b = qob.getFreeEvent();
    EXPECT_NE(a, first);
    EXPECT_NE(b, first);
    EXPECT_EQ(qob.getFreeEvent(), first);
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == 2; }, kLimit));
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{1, 2}));
}

// With bugcheckOnQobAbort set, qobAbort writes its trace line and then bug checks. The error flag
// stays clear, so on this path the bit is not recorded.
TEST_F(RaidQobEventsTest, QobAbortBugChecksWhenConfigured) {
    engineGlobals().bugcheckOnQobAbort = 1;
    m().startThread([] { qobAbort(kQobAbortEngineCheck); }, "checker");
    m().runUntilIdle(kLimit);
    ASSERT_TRUE(m().bugCheck().has_value());
    EXPECT_EQ(m().bugCheck()->code, 0xB50Du);
    EXPECT_FALSE(flagged());
    EXPECT_NE(findTrace("qobAbort: Reached qobAbort()!"), nullptr);
}

// The second call adds its bit to the first one's, so both remain set. With no bug check
// configured here, qobAbort returns to its caller.
TEST_F(RaidQobEventsTest, QobAbortSetsTheGivenBitsAndCarriesOn) {
    qobAbort(0x4);
    qobAbort(kQobAbortEngineCheck);
    EXPECT_EQ(static_cast<ULONG>(engineGlobals().errorFlags), kQobAbortEngineCheck | 0x4u);
    EXPECT_FALSE(m().bugCheck().has_value());
}

}  // namespace
}  // namespace enginetest
