// A worker that cannot be created must be visible to the one who started it,
// and must not leave the image believing it has a worker.
#include <gtest/gtest.h>

#include "common/ThreadCreateFailure.h"
#include "engine/EngineFixture.h"
#include "engine/EventRecorder.h"
#include "raid/engine/EventQueue.h"

using testing_threads::gThreadCreateCalls;
using testing_threads::gThreadCreateFailure;

namespace enginetest {
namespace {

class WorkerStartFailureTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        gThreadCreateCalls = 0;
        gThreadCreateFailure = STATUS_SUCCESS;
    }
    void TearDown() override {
        gThreadCreateFailure = STATUS_SUCCESS;
        EngineTest::TearDown();
    }
};

TEST_F(WorkerStartFailureTest, ThreadCreationFailureIsReportedAndRecorded) {
    enterNormal();
    port_ = std::make_unique<RaidportDouble>(m());
    gThreadCreateFailure = STATUS_INSUFFICIENT_RESOURCES;

    EXPECT_TRUE(port_->start());
    EXPECT_EQ(gThreadCreateCalls, 1);
    EXPECT_EQ(port_->queue().startStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(EventQueue::workerRunning()) << "no worker may be waited for at teardown";
    EXPECT_EQ(EventQueue::workerThreadObject, nullptr);
    const TraceLine* line = findTrace("EventQueue::start: PsCreateSystemThread failed");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 2u);

    // Posts still queue (nothing runs them); a later start that succeeds
    // creates the worker, which then runs them.
    EventRecorder recorder;
    ASSERT_TRUE(port_->queue().post(recorder.event(1)));
    m().runUntilIdle(10'000'000);
    EXPECT_EQ(recorder.count(), 0u);

    gThreadCreateFailure = STATUS_SUCCESS;
    EXPECT_FALSE(port_->start());
    EXPECT_EQ(gThreadCreateCalls, 2);
    EXPECT_EQ(port_->queue().startStatus, STATUS_SUCCESS);
    EXPECT_TRUE(EventQueue::workerRunning());
    ASSERT_TRUE(port_->queue().post(recorder.event(2)));
    ASSERT_TRUE(m().runUntil([&] { return recorder.count() == 2; }, 10'000'000));
    EXPECT_EQ(recorder.ids(), (std::vector<ULONG_PTR>{1, 2}));
}

}  // namespace
}  // namespace enginetest
