// Stop and start of volumes below their I/O path: the metadata is stored
// before a volume stops, and only an array's last volume to stop and first
// to start send START STOP UNIT to the members - never the engine's own.
#include <gtest/gtest.h>

#include "raid/engine/IntervalTimer.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidMap.h"
#include "volume_core/VolumeFixture.h"

namespace voltest {
namespace {

// The engine's interval timer is one the test ticks, for as long as this
// lives (put back also when an assertion ends the test early).
class TestTimer {
public:
    explicit TestTimer(RaidQob& engine) : engine_(engine), saved_(engine.intervalTimer), timer(&engine) {
        engine_.intervalTimer = &timer;
    }
    ~TestTimer() { engine_.intervalTimer = saved_; }
    TestTimer(const TestTimer&) = delete;
    TestTimer& operator=(const TestTimer&) = delete;

private:
    RaidQob& engine_;
    IntervalTimer* const saved_;

public:
    IntervalTimer timer;
};

class VolumeStartStopTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        addDisks(2, 1u << 16);
        makePools();
        TestArray& array = makeArray({0, 1});
        a = makeVolume(array, "A", 64, 4096, 0).raidDev;
        b = makeVolume(array, "B", 64, 4096, 4096).raidDev;
    }
    HostIo& stopOrStart(RaidDev* raidDev, bool start, bool fromHost = true) {
        HostIo& io = newIo(QobIoCmd::StartStopUnit, 0, start ? 1 : 0, 0, fromHost);
        issue(raidDev, io);
        return io;
    }
    // A store of the array runs and is held; it and the stores after it are
    // taken by no member.
    CountingStore& runHeldUntakenStore() {
        CountingStore& store = *arrays[0]->store;
        store.hold = true;
        store.taken = false;
        onWorker([&] { store.storeMpb(kMpbStoreCleanDirty); });
        return store;
    }
    size_t memberStartStops() const { return disks[0].count(QobIoCmd::StartStopUnit); }
    const DiskCommand& lastStartStop(int disk) const {
        const auto& commands = disks[static_cast<size_t>(disk)].commands;
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
            if (it->command == QobIoCmd::StartStopUnit) {
                return *it;
            }
        }
        static DiskCommand none{};
        return none;
    }

    RaidDev* a = nullptr;
    RaidDev* b = nullptr;
};

TEST_F(VolumeStartStopTest, OnlyTheLastStopAndTheFirstStartReachTheMembers) {
    CountingStore& store = *arrays[0]->store;
    HostIo& stopA = stopOrStart(a, false);
    ASSERT_TRUE(stopA.done);
    EXPECT_EQ(stopA.status, 0);
    EXPECT_EQ(store.stores, 1) << "the metadata is stored before the volume stops";
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(a->volume->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(memberStartStops(), 0u) << "B still runs on the disks";

    HostIo& stopB = stopOrStart(b, false);
    ASSERT_TRUE(stopB.done);
    EXPECT_EQ(stopB.status, 0);
    EXPECT_EQ(store.stores, 2);
    EXPECT_EQ(b->runtimeStarted, IoTargetRun::Stopped);
    ASSERT_EQ(memberStartStops(), 1u) << "the last volume stops the disks";
    EXPECT_EQ(disks[1].count(QobIoCmd::StartStopUnit), 1u);
    EXPECT_EQ(lastStartStop(0).bytes, 0u) << "START bit clear";

    HostIo& startB = stopOrStart(b, true);
    ASSERT_TRUE(startB.done);
    EXPECT_EQ(startB.status, 0);
    EXPECT_EQ(b->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(b->volume->runtimeStarted, IoTargetRun::Started);
    ASSERT_EQ(memberStartStops(), 2u) << "the first volume to start starts the disks";
    EXPECT_EQ(lastStartStop(1).bytes, 1u) << "START bit set";

    HostIo& startA = stopOrStart(a, true);
    ASSERT_TRUE(startA.done);
    EXPECT_EQ(startA.status, 0);
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(memberStartStops(), 2u) << "the disks already run";
    EXPECT_EQ(store.stores, 2) << "a start stores nothing";
    EXPECT_EQ(a->volume->activeHostReqs, 0);
    EXPECT_EQ(b->volume->activeHostReqs, 0);
    EXPECT_FALSE(aborted());
}

TEST_F(VolumeStartStopTest, TheEnginesOwnStopNeverStopsTheDisks) {
    HostIo& stopA = stopOrStart(a, false, false);
    HostIo& stopB = stopOrStart(b, false, false);
    ASSERT_TRUE(stopA.done);
    ASSERT_TRUE(stopB.done);
    EXPECT_EQ(b->volume->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(memberStartStops(), 0u);
    // Its start does go down: the disks may have been stopped meanwhile.
    HostIo& startA = stopOrStart(a, true, false);
    ASSERT_TRUE(startA.done);
    EXPECT_EQ(memberStartStops(), 1u);
}

TEST_F(VolumeStartStopTest, StopsAndStartsInTheWrongStateChangeNothing) {
    HostIo& startRunning = stopOrStart(a, true);
    ASSERT_TRUE(startRunning.done);
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Started);

    arrays[0]->store->hold = true;
    HostIo& stop = stopOrStart(a, false);
    EXPECT_FALSE(stop.done) << "waiting for the metadata store";
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Stopping);
    HostIo& again = stopOrStart(a, false);
    ASSERT_TRUE(again.done) << "a second stop while stopping completes at once";
    EXPECT_EQ(arrays[0]->store->stores, 1);
    arrays[0]->store->hold = false;
    onWorker([&] { CountingStore::finish(arrays[0]->store.get(), 0); });
    ASSERT_TRUE(stop.done);
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(memberStartStops(), 0u);
}

// The store keeps its waiters while no member takes the image - a write must
// not run on a volume the disks do not record dirty - but a stop that waited
// for that would hold the suspend or shutdown behind it for as long as the
// disks refuse.
TEST_F(VolumeStartStopTest, AStopWhoseStoreNoMemberTakesGoesOnWithTheStoreOwed) {
    TestTimer testTimer(qob());
    IntervalTimer& timer = testTimer.timer;
    CountingStore& store = *arrays[0]->store;
    store.taken = false;

    HostIo& stopA = stopOrStart(a, false);
    EXPECT_FALSE(stopA.done) << "the stop waits for its store's outcome";
    EXPECT_EQ(store.stores, 1);
    EXPECT_TRUE(store.storeIsOwed());
    EXPECT_TRUE(timer.contains(&a->stopStoreWatch));

    onWorker([&] { timer.tick(); });
    ASSERT_TRUE(stopA.done) << "the stop no longer hangs on an untaken store";
    EXPECT_EQ(stopA.status, 0);
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(a->volume->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_TRUE(store.storeIsOwed()) << "the image is still owed to the disks";
    EXPECT_FALSE(timer.contains(&a->stopStoreWatch));

    // The disks take the owed store later: the stop's parked event is
    // released with it and changes nothing.
    store.taken = true;
    onWorker([&] { store.storeMpb(kMpbStoreCleanDirty); });
    EXPECT_FALSE(store.storeIsOwed());
    EXPECT_EQ(stopA.completions, 1);
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Stopped);

    // With the disks taking images again a stop waits for its store as before.
    HostIo& stopB = stopOrStart(b, false);
    ASSERT_TRUE(stopB.done);
    EXPECT_EQ(store.stores, 3);
    EXPECT_EQ(memberStartStops(), 1u) << "B was the array's last volume";
    EXPECT_FALSE(aborted());
}

// A store that is still running when the stop asks carries no waiter of the
// stop's: its failure alone does not let the stop go on.
TEST_F(VolumeStartStopTest, AStopWaitsForItsOwnStoreNotTheOneRunningBeforeIt) {
    TestTimer testTimer(qob());
    IntervalTimer& timer = testTimer.timer;
    CountingStore& store = runHeldUntakenStore();
    ASSERT_EQ(store.heldStores, 1);

    HostIo& stopA = stopOrStart(a, false);
    EXPECT_FALSE(stopA.done);
    onWorker([&] { CountingStore::finish(&store, 0); });  // the earlier store ends untaken
    EXPECT_FALSE(stopA.done) << "the stop's own store has not run yet";
    // The engine's one-second pass tries the owed store again (before the
    // stop's watch, as the engine's tick runs first): the stop's, which the
    // disks take.
    store.taken = true;
    onWorker([&] {
        store.storeMpbIntervalArray(false);
        timer.tick();
    });
    EXPECT_EQ(store.heldStores, 2);
    EXPECT_FALSE(stopA.done) << "its own store is running";

    store.hold = false;
    onWorker([&] { CountingStore::finish(&store, 0); });
    ASSERT_TRUE(stopA.done) << "taken: the store's waiters go";
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Stopped);
    onWorker([&] { timer.tick(); });
    EXPECT_FALSE(timer.contains(&a->stopStoreWatch));
    EXPECT_EQ(stopA.completions, 1);
}

// A suspended engine tries no owed store again: a stop parked behind a store
// that ended untaken does not wait for a retry that never comes.
TEST_F(VolumeStartStopTest, AStopOnASuspendedEngineDoesNotWaitForARetry) {
    TestTimer testTimer(qob());
    IntervalTimer& timer = testTimer.timer;
    CountingStore& store = runHeldUntakenStore();
    HostIo& stopA = stopOrStart(a, false);
    EXPECT_FALSE(stopA.done);
    onWorker([&] { CountingStore::finish(&store, 0); });
    onWorker([&] {
        EXPECT_FALSE(store.storeMpbIntervalArray(true));
        timer.tick();
    });
    ASSERT_TRUE(stopA.done);
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(store.heldStores, 1) << "nothing was stored for the stop";
    EXPECT_TRUE(store.storeIsOwed());
}

TEST_F(VolumeStartStopTest, AStartWhoseMembersDidNotSpinUpIsNotASuccess) {
    stopOrStart(a, false);
    stopOrStart(b, false);
    ASSERT_EQ(memberStartStops(), 1u);
    disks[1].nonDataStatus = {kQobStatusError, QobIoDetail::HardwareError};
    HostIo& start = stopOrStart(a, true);
    ASSERT_TRUE(start.done);
    EXPECT_EQ(start.status, kQobStatusError);
    EXPECT_NE(start.detail, 0);
    // The volume runs: its requests meet the disks' own answers.
    EXPECT_EQ(a->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(a->volume->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(a->volume->activeHostReqs, 0);
}

TEST_F(VolumeStartStopTest, RequestsQueuedWhileStoppedRunAfterTheStart) {
    stopOrStart(a, false);
    HostIo& read = newIo(QobIoCmd::Read, 0, 512);
    issue(a, read);
    EXPECT_FALSE(read.done) << "a stopped volume admits nothing";
    EXPECT_TRUE(traced("cannot process requst while underlying device is OFF") || a->volume->pendingHead != nullptr);
    HostIo& start = stopOrStart(a, true);
    ASSERT_TRUE(start.done);
    ASSERT_TRUE(read.done) << "released by the start";
    EXPECT_EQ(read.status, 0);
}

// The same through each volume's whole I/O path, as the host sends it.
TEST_F(VolumeStartStopTest, StopsAndStartsThroughTheIoPath) {
    for (RaidDev* raidDev : {a, b}) {
        onWorker([&] { raidDev->ioPath->buildIoPath(IoTargetDone{nullptr, nullptr, 0}); });
        onWorker([&] { raidDev->ioPath->resumeIo(); });
        ASSERT_FALSE(raidDev->ioPath->blockPendingIoReqsQueue);
    }
    auto submit = [&](RaidDev* raidDev, UCHAR command, ULONG64 lba, ULONG bytes) -> HostIo& {
        HostIo& io = newIo(command, lba, bytes, command == QobIoCmd::Write ? 9 : 0);
        onWorker([&] { raidDev->ioPath->submit(&io.io); });
        return io;
    };
    HostIo& stopA = submit(a, QobIoCmd::StartStopUnit, 0, 0);
    HostIo& stopB = submit(b, QobIoCmd::StartStopUnit, 0, 0);
    ASSERT_TRUE(stopA.done);
    ASSERT_TRUE(stopB.done);
    EXPECT_EQ(stopB.status, 0);
    EXPECT_EQ(a->ioPath->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(b->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(memberStartStops(), 1u) << "only the array's last stop";
    EXPECT_GE(disks[0].count(QobIoCmd::Flush), 2u) << "each quiesce flushed the members first";

    HostIo& readWhileStopped = submit(a, QobIoCmd::Read, 0, 512);
    EXPECT_FALSE(readWhileStopped.done) << "held in the path while the volume is stopped";

    HostIo& startA = submit(a, QobIoCmd::StartStopUnit, 0, 1);
    HostIo& startB = submit(b, QobIoCmd::StartStopUnit, 0, 1);
    ASSERT_TRUE(startA.done);
    ASSERT_TRUE(startB.done);
    EXPECT_EQ(startA.status, 0);
    EXPECT_EQ(memberStartStops(), 2u) << "only the array's first start";
    EXPECT_EQ(a->ioPath->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(b->volume->runtimeStarted, IoTargetRun::Started);
    ASSERT_TRUE(readWhileStopped.done) << "the start released it";
    EXPECT_EQ(readWhileStopped.status, 0);

    HostIo& write = submit(b, QobIoCmd::Write, 0, 4096);
    ASSERT_TRUE(write.done);
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(a->ioPath->activeReqCount, 0);
    EXPECT_EQ(b->ioPath->activeReqCount, 0);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace voltest
