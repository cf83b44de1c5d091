// The top of a volume's I/O chain over a recording lower layer: the hold of a
// new path, dispatch by command, the quiesce before synchronize and stop,
// resets, quiesce grants for requesters, and the mended faults (a reset
// during a requester's quiesce, unknown commands, no free event record).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "raid/config/CfgArray.h"
#include "raid/engine/RaidQob.h"
#include "volume_iopath/IoPathFixture.h"

namespace enginetest {
namespace {

// A quiesce requester: counts its calls and keeps the last argument 2.
struct Requester {
    int calls = 0;
    ULONG_PTR lastArgument = 0;
    static void granted(void* self, ULONG_PTR argument) {
        auto* r = static_cast<Requester*>(self);
        ++r->calls;
        r->lastArgument = argument;
    }
    QobEvent event() { return QobEvent{&Requester::granted, this, 0}; }
};

class IoPathMgrTest : public RecordedPathTest {
protected:
    // What a RaidDev does when it becomes Active for the first time.
    void release() {
        onWorker([&] { path_->resumeIo(); });
        settle();
    }
    void completeAll(QobIoStatus status = {0, 0}) {
        onWorker([&] { lower_.completeAll(status); });
        settle();
    }
    void complete(const std::string& op) {
        onWorker([&] { lower_.complete(op); });
        settle();
    }
    size_t queued() {
        size_t n = 0;
        for (QobIoReq* r = path_->pendingHead; r != nullptr; r = r->queueLink) ++n;
        return n;
    }
    size_t markersQueued() {
        size_t n = 0;
        for (QobIoReq* r = path_->pendingHead; r != nullptr; r = r->queueLink) n += r == &path_->flushSyncReq ? 1 : 0;
        return n;
    }

    // Ten writes wait in the queue of the new path when the reset comes.
    void resetWithTenQueuedWrites(UCHAR command, USHORT detail, const char* op) {
        std::vector<HostIo*> writes;
        for (int i = 0; i < 10; ++i) {
            writes.push_back(&io(QobIoCmd::Write, static_cast<ULONG64>(i) * 8));
            submit(path_, *writes.back());
        }
        HostIo& reset = io(command);
        int completedInline = -1;
        onWorker([&] {
            path_->submit(&reset.request);
            completedInline = 0;
            for (HostIo* w : writes) completedInline += w->completions;
        });
        EXPECT_EQ(completedInline, 0);
        settle();
        for (HostIo* w : writes) {
            EXPECT_EQ(w->completions, 1);
            EXPECT_EQ(w->status.status, kQobStatusError);
            EXPECT_EQ(w->status.detail, detail);
        }
        EXPECT_EQ(queued(), 1u);

        release();
        EXPECT_EQ(lower_.ops(), std::vector<std::string>{op});
        completeAll();
        EXPECT_EQ(reset.completions, 1);
        EXPECT_EQ(path_->activeReqCount, 0);
        EXPECT_EQ(engine().hostIosInProgress, 0);
    }
};

TEST_F(IoPathMgrTest, ANewPathHoldsRequestsUntilTheVolumeFirstBecomesActive) {
    EXPECT_TRUE(path_->blockPendingIoReqsQueue);
    EXPECT_EQ(path_->flushSync.state, FlushSyncInfo::Held);
    EXPECT_EQ(path_->flushSync.holders, 1);

    HostIo& read = io(QobIoCmd::Read);
    submit(path_, read);
    settle();
    EXPECT_TRUE(lower_.calls.empty());
    EXPECT_EQ(queued(), 1u);

    release();
    EXPECT_EQ(lower_.ops(), std::vector<std::string>{"read"});
    EXPECT_EQ(lower_.stagedFrames, 1);
    EXPECT_EQ(path_->flushSync.state, FlushSyncInfo::Idle);
    EXPECT_FALSE(path_->blockPendingIoReqsQueue);
    completeAll();
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(path_->activeReqCount, 0);
    EXPECT_EQ(engine().hostIosInProgress, 0);
}

TEST_F(IoPathMgrTest, EachCommandReachesItsOperationOfTheLayerBelow) {
    struct Case {
        UCHAR command;
        const char* op;  // empty: completed without reaching the chain
        LONG counted;
    };
    const Case cases[] = {
        {QobIoCmd::Read, "read", 1},
        {QobIoCmd::Write, "write", 1},
        {QobIoCmd::WriteLong, "writeLong", 1},
        {QobIoCmd::Shutdown, "shutdown", 1},
        {QobIoCmd::MemberPassThrough, "passThrough", 0},
        // The volume has no trim support: the trim succeeds at once.
        {QobIoCmd::Trim, "", 0},
    };
    release();
    for (const Case& c : cases) {
        SCOPED_TRACE(QobIoReq::cmdName(c.command));
        lower_.calls.clear();
        HostIo& request = io(c.command);
        submit(path_, request);
        settle();
        if (c.op[0] == '\0') {
            EXPECT_TRUE(lower_.calls.empty());
            EXPECT_EQ(request.completions, 1);
            EXPECT_EQ(request.status.status, kQobStatusSuccess);
        } else {
            ASSERT_EQ(lower_.ops(), std::vector<std::string>{c.op});
            EXPECT_EQ(lower_.calls[0].request, &request.request);
            EXPECT_EQ(path_->activeReqCount, c.counted);
            EXPECT_EQ(engine().hostIosInProgress, 1);
            completeAll();
            EXPECT_EQ(request.completions, 1);
        }
        EXPECT_EQ(path_->activeReqCount, 0);
        EXPECT_EQ(engine().hostIosInProgress, 0);
    }
    EXPECT_FALSE(aborted());
}

TEST_F(IoPathMgrTest, ASynchronizeWaitsForIdleFlushesBelowAndHoldsWhatCameAfterIt) {
    release();
    HostIo& first = io(QobIoCmd::Read, 0);
    HostIo& sync = io(QobIoCmd::Synchronize);
    HostIo& behind = io(QobIoCmd::Read, 64);
    submit(path_, first);
    submit(path_, sync);
    submit(path_, behind);
    settle();
    EXPECT_EQ(lower_.ops(), std::vector<std::string>{"read"});

    // The read ends: the path flushes below before the synchronize counts as
    // quiesced.
    complete("read");
    ASSERT_EQ(lower_.ops(), (std::vector<std::string>{"read", "cacheFlush"}));
    EXPECT_EQ(lower_.calls[1].command, QobIoCmd::Synchronize);
    EXPECT_EQ(lower_.calls[1].request, &path_->flushIoReq);
    EXPECT_EQ(sync.completions, 0);

    complete("cacheFlush");
    EXPECT_EQ(sync.completions, 1);
    EXPECT_EQ(sync.status.status, kQobStatusSuccess);
    EXPECT_EQ(path_->flushIoReq.command, 0);
    // The queue runs again: the read behind the synchronize goes down now.
    EXPECT_EQ(lower_.ops(), (std::vector<std::string>{"read", "cacheFlush", "read"}));

    // A second synchronize has its own flush.
    HostIo& again = io(QobIoCmd::Synchronize);
    submit(path_, again);
    complete("read");
    EXPECT_EQ(lower_.count("cacheFlush"), 2u);
    complete("cacheFlush");
    EXPECT_EQ(again.completions, 1);
    EXPECT_FALSE(path_->blockPendingIoReqsQueue);
    EXPECT_EQ(path_->activeReqCount, 0);
    EXPECT_FALSE(aborted());
}

TEST_F(IoPathMgrTest, ALunResetFailsTheQueuedRequestsThroughTheWorkerBeforeItRuns) {
    resetWithTenQueuedWrites(QobIoCmd::LunReset, QobIoDetail::LunReset, "lunReset");
}

TEST_F(IoPathMgrTest, ADeviceResetFailsTheQueuedRequestsThroughTheWorkerBeforeItRuns) {
    resetWithTenQueuedWrites(QobIoCmd::DeviceReset, QobIoDetail::DeviceReset, "deviceReset");
}

TEST_F(IoPathMgrTest, AResetDuringARequestersQuiesceKeepsTheMarkerSoTheRequesterIsGranted) {
    release();
    HostIo& inFlight = io(QobIoCmd::Read);
    submit(path_, inFlight);
    Requester requester;
    onWorker([&] { EXPECT_TRUE(path_->quiesceIo(requester.event())); });
    EXPECT_EQ(path_->flushSync.state, FlushSyncInfo::Requested);
    std::vector<HostIo*> writes;
    for (int i = 0; i < 3; ++i) {
        writes.push_back(&io(QobIoCmd::Write, static_cast<ULONG64>(i) * 8));
        submit(path_, *writes.back());
    }
    EXPECT_EQ(markersQueued(), 1u);

    HostIo& reset = io(QobIoCmd::LunReset);
    submit(path_, reset);
    settle();
    for (HostIo* w : writes) EXPECT_EQ(w->status.detail, QobIoDetail::LunReset);
    // The reset went down ahead of the marker; the marker waits behind it.
    EXPECT_EQ(lower_.ops(), (std::vector<std::string>{"read", "lunReset"}));
    EXPECT_EQ(markersQueued(), 1u);

    completeAll();
    EXPECT_EQ(reset.completions, 1);
    EXPECT_EQ(inFlight.completions, 1);
    ASSERT_EQ(lower_.count("cacheFlush"), 1u);
    EXPECT_EQ(requester.calls, 0);
    completeAll();
    EXPECT_EQ(requester.calls, 1);
    EXPECT_EQ(path_->flushSync.state, FlushSyncInfo::Held);

    onWorker([&] { path_->resumeIo(); });
    EXPECT_EQ(path_->flushSync.state, FlushSyncInfo::Idle);
    EXPECT_FALSE(path_->blockPendingIoReqsQueue);
}

TEST_F(IoPathMgrTest, AResetWithNobodyWaitingForAQuiesceLeavesNoMarker) {
    // The marker of a new path is gone once it has run; a reset with nothing
    // waiting leaves no marker behind.
    release();
    HostIo& reset = io(QobIoCmd::DeviceReset);
    submit(path_, reset);
    EXPECT_EQ(markersQueued(), 0u);
    completeAll();
    EXPECT_EQ(reset.completions, 1);
}

TEST_F(IoPathMgrTest, ACommandThePathDoesNotKnowCompletesAsAnInvalidRequest) {
    release();
    HostIo& odd = io(0x99);
    submit(path_, odd);
    EXPECT_EQ(odd.completions, 0);  // never inside the dispatch
    settle();
    EXPECT_EQ(odd.completions, 1);
    EXPECT_EQ(odd.status.status, kQobStatusError);
    EXPECT_EQ(odd.status.detail, QobIoDetail::InvalidRequest);
    EXPECT_TRUE(aborted());
    clearAbort();
    EXPECT_EQ(path_->activeReqCount, 0);
    EXPECT_EQ(engine().hostIosInProgress, 0);

    HostIo& read = io(QobIoCmd::Read);
    submit(path_, read);
    EXPECT_EQ(lower_.ops(), std::vector<std::string>{"read"});
}

TEST_F(IoPathMgrTest, ARequesterThePathCannotQueueIsToldInsteadOfForgotten) {
    release();
    std::vector<QueuedQobEvent*> taken;
    Requester requester;
    bool queuedIt = true;
    onWorker([&] {
        while (QueuedQobEvent* record = engine().getFreeEvent()) taken.push_back(record);
        queuedIt = path_->quiesceIo(requester.event());
    });
    EXPECT_FALSE(queuedIt);
    EXPECT_EQ(path_->flushSync.state, FlushSyncInfo::Idle);
    EXPECT_EQ(markersQueued(), 0u);
    settle();
    EXPECT_EQ(requester.calls, 1);
    EXPECT_EQ(requester.lastArgument, kQuiesceNotQueued);

    onWorker([&] {
        for (QueuedQobEvent* record : taken) engine().addFreeEvents(record, 1);
    });
    clearAbort();
    // Asked again with records free, the requester gets the path.
    onWorker([&] { EXPECT_TRUE(path_->quiesceIo(requester.event())); });
    completeAll();
    settle();
    EXPECT_EQ(requester.calls, 2);
    EXPECT_EQ(requester.lastArgument, 0u);
    EXPECT_EQ(path_->flushSync.state, FlushSyncInfo::Held);
}

TEST_F(IoPathMgrTest, RequestersGetTheQuiescedPathInTurnAndIoRestartsAfterTheLast) {
    release();
    HostIo& inFlight = io(QobIoCmd::Read);
    submit(path_, inFlight);
    Requester first;
    Requester second;
    onWorker([&] {
        path_->quiesceIo(first.event());
        path_->quiesceIo(second.event());
    });
    EXPECT_EQ(markersQueued(), 1u);
    const ULONG freeBefore = engine().freeEventCount();

    complete("read");
    EXPECT_EQ(lower_.count("cacheFlush"), 1u);
    complete("cacheFlush");
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(path_->flushSync.state, FlushSyncInfo::Held);

    HostIo& later = io(QobIoCmd::Write);
    submit(path_, later);
    settle();
    EXPECT_EQ(lower_.count("write"), 0u);

    onWorker([&] { path_->resumeIo(); });
    settle();
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(lower_.count("write"), 0u);
    EXPECT_EQ(lower_.count("cacheFlush"), 1u);

    onWorker([&] { path_->resumeIo(); });
    settle();
    EXPECT_EQ(lower_.count("write"), 1u);
    EXPECT_EQ(path_->flushSync.state, FlushSyncInfo::Idle);
    // The waiters' records went back to the engine.
    EXPECT_EQ(engine().freeEventCount(), freeBefore + 2);
    completeAll();
}

TEST_F(IoPathMgrTest, AHostStopLeavesTheQueueBlockedUntilAStartWhichRunsAtOnce) {
    release();
    HostIo& stop = io(QobIoCmd::StartStopUnit, 0, 0);
    submit(path_, stop);
    settle();
    // Idle: one internal flush (a plain flush), then the stop goes down.
    ASSERT_EQ(lower_.ops(), std::vector<std::string>{"cacheFlush"});
    EXPECT_EQ(lower_.calls[0].command, QobIoCmd::Flush);
    complete("cacheFlush");
    EXPECT_EQ(lower_.ops(), (std::vector<std::string>{"cacheFlush", "stop"}));
    EXPECT_EQ(stop.completions, 1);
    EXPECT_EQ(path_->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(lower_.runtimeStarted, IoTargetRun::Stopped);
    EXPECT_TRUE(path_->blockPendingIoReqsQueue);

    HostIo& read = io(QobIoCmd::Read);
    submit(path_, read);
    settle();
    EXPECT_EQ(lower_.count("read"), 0u);

    HostIo& start = io(QobIoCmd::StartStopUnit, 0, 1);
    submit(path_, start);
    settle();
    EXPECT_EQ(start.completions, 1);
    EXPECT_EQ(path_->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(lower_.runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(lower_.ops(), (std::vector<std::string>{"cacheFlush", "stop", "start", "read"}));
    completeAll();
    EXPECT_EQ(path_->activeReqCount, 0);
}

TEST_F(IoPathMgrTest, TheEnginesVolumeStopUnblocksTheQueueWhenItCompletes) {
    release();
    HostIo& stop = io(QobIoCmd::VolumeStop);
    submit(path_, stop);
    complete("cacheFlush");
    EXPECT_EQ(stop.completions, 1);
    EXPECT_EQ(path_->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_FALSE(path_->blockPendingIoReqsQueue);
    EXPECT_FALSE(aborted());
}

TEST_F(IoPathMgrTest, AStartThatFollowsNoStopCompletesWithoutUnblocking) {
    HostIo& read = io(QobIoCmd::Read);
    submit(path_, read);
    HostIo& start = io(QobIoCmd::StartStopUnit, 0, 1);
    submit(path_, start);
    settle();
    EXPECT_EQ(start.completions, 1);
    EXPECT_TRUE(lower_.calls.empty());
    EXPECT_TRUE(path_->blockPendingIoReqsQueue);
    EXPECT_EQ(read.completions, 0);
}

// The engine's suspend and start loops stop and start every volume's path
// directly, a path never built too (its volume has not become Active yet).
// Its start must not open the queue: there is no chain to dispatch into, and
// what waits there is the first activation's to release.
TEST_F(IoPathMgrTest, AStartOfAPathThatWasNeverBuiltLeavesItsQueueToTheFirstActivation) {
    RaidDev* fresh = newVolume(newArray("Array1"), "Vol1");
    ASSERT_NE(fresh, nullptr);
    IoPathMgr* path = fresh->ioPath;
    ASSERT_NE(path, nullptr);
    ASSERT_EQ(path->hostIoTarget, nullptr);
    HostIo& read = io(QobIoCmd::Read);
    submit(path, read);
    HostIo& stop = io(QobIoCmd::StartStopUnit, 0, 0);
    HostIo& start = io(QobIoCmd::StartStopUnit, 0, 1);
    for (HostIo* r : {&stop, &start}) {
        // As the engine's own stop and start requests: one completion entry.
        r->request.completionDepth = 1;
        r->request.completionCallbacks[0] = &HostIo::done;
        r->request.completionContexts[0] = r;
    }
    onWorker([&] { path->stop(&stop.request); });
    onWorker([&] { path->start(&start.request); });
    settle();
    EXPECT_EQ(stop.completions, 1);
    EXPECT_EQ(start.completions, 1);
    EXPECT_EQ(path->runtimeStarted, IoTargetRun::Started);
    EXPECT_TRUE(path->blockPendingIoReqsQueue);
    EXPECT_EQ(read.completions, 0);
    EXPECT_EQ(path->pendingHead, &read.request);

    // The first activation builds the chain and releases the queue.
    onWorker([&] {
        path->bind(&lower_, IoTargetDone{});
        path->resumeIo();
    });
    settle();
    EXPECT_EQ(lower_.ops(), std::vector<std::string>{"read"});
    completeAll();
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(path->activeReqCount, 0);
    EXPECT_EQ(engine().hostIosInProgress, 0);
    EXPECT_FALSE(aborted());
}

TEST_F(IoPathMgrTest, TheFirstDataRequestAfterACapacityChangeIsFailedOnce) {
    release();
    raidDev_->capacityChanged = 1;
    HostIo& first = io(QobIoCmd::Read);
    HostIo& second = io(QobIoCmd::Read);
    submit(path_, first);
    submit(path_, second);
    settle();
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(first.status.detail, QobIoDetail::RaidDevBlocked);
    EXPECT_EQ(raidDev_->capacityChanged, 0);
    EXPECT_EQ(lower_.ops(), std::vector<std::string>{"read"});
    EXPECT_EQ(lower_.calls[0].request, &second.request);
    completeAll();
}

TEST_F(IoPathMgrTest, APassThroughBypassesABlockedQueue) {
    // Before the first resume the queue is blocked, yet a pass-through to a
    // member goes down at once and is not counted.
    HostIo& pass = io(QobIoCmd::MemberPassThrough);
    submit(path_, pass);
    EXPECT_EQ(lower_.ops(), std::vector<std::string>{"passThrough"});
    EXPECT_EQ(path_->activeReqCount, 0);
    completeAll();
    EXPECT_EQ(pass.completions, 1);
    EXPECT_EQ(engine().hostIosInProgress, 0);
}

TEST_F(IoPathMgrTest, RequestsQueuedBehindAPassThroughRunWhenThePathIsReleased) {
    // A pass-through that came before the path was bound waits in the queue;
    // the requests behind it must not wait for some later arrival.
    onWorker([&] { path_->hostIoTarget = nullptr; });
    HostIo& pass = io(QobIoCmd::MemberPassThrough);
    HostIo& read = io(QobIoCmd::Read);
    submit(path_, pass);
    submit(path_, read);
    EXPECT_TRUE(lower_.calls.empty());
    onWorker([&] { path_->bind(&lower_, IoTargetDone{}); });

    release();
    EXPECT_EQ(lower_.ops(), (std::vector<std::string>{"passThrough", "read"}));
    completeAll();
    EXPECT_EQ(pass.completions, 1);
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(path_->activeReqCount, 0);
    EXPECT_EQ(engine().hostIosInProgress, 0);
}

}  // namespace
}  // namespace enginetest
