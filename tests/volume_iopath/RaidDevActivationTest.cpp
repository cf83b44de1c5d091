// The array-lock protocol of volumes and their activation: the mode
// transitions, a grant that makes the volume operational with its I/O path
// built, preemption by an exclusive holder (also while a volume is still
// becoming active), a relock asked for while releasing, and the engine's
// start-up step that makes every array's volumes operational and ends the
// enumeration.
#include <gtest/gtest.h>

#include <vector>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/ArraySemaphore.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidVol.h"
#include "volume_iopath/IoPathFixture.h"

namespace enginetest {
namespace {

using namespace RaidDevMode;

// Hands out a callback that adds one to `calls` each time it fires. The event carries a raw
// pointer to the counter, so the counter has to outlive any event still queued with it.
struct Counter {
    int calls = 0;
    static void hit(void* self, ULONG_PTR) { ++static_cast<Counter*>(self)->calls; }
    QobEvent event() { return QobEvent{&Counter::hit, this, 0}; }
};

// Runs the lock protocol through the engine's worker. `onWorker` performs a call in the worker's
// context, and `settle` then lets the work that call queued run out. A test that looks between the
// two sees the intermediate mode, and one that looks after `settle` sees the final one.
class RaidDevActivationTest : public VolumeTest {
protected:
    // The start-up pass over the engine's arrays.
    void makeOperational() {
        onWorker([&] { engine().makeRaidDevsOperational(); });
        settle();
    }
    // The volume asks for its array's lock and the engine runs until it
    // settles (a granted lock leaves the volume active).
    void takeArrayLock(RaidDev* vol) {
        onWorker([&] { vol->getArrayLock(); });
        settle();
    }
    // An exclusive holder of the array's semaphore, as a configuration action
    // takes it.
    void lockExclusive(CfgArray* array) {
        // Both steps share one worker call, so the request is fully set up before the semaphore
        // sees it. The grant is counted in `granted_`, which lets a test tell a request that was
        // granted from one still waiting.
        onWorker([&] {
            exclusive_.init(granted_.event(), QobEvent{}, kArraySemExclusive);
            array->semaphore.lock(&exclusive_);
        });
        settle();
    }
    // Must follow `lockExclusive` on the same array, because it hands back the very request that
    // was locked there.
    void unlockExclusive(CfgArray* array) {
        onWorker([&] { array->semaphore.unlock(&exclusive_); });
        settle();
    }

    // Kept in the fixture and not in a helper's frame: the semaphore is given its address on
    // locking and again on unlocking, two separate calls.
    ArraySemReq exclusive_;
    Counter granted_;
};

// Each row forces a starting mode, asks for one change and compares both the mode reached and
// whether an abort was reported. A row with `legal` true therefore also proves that the change
// stays silent.
TEST_F(RaidDevActivationTest, ModeChangesFollowTheProtocolAndIllegalOnesAreReported) {
    struct Case {
        LONG from;
        LONG to;
        bool legal;
        LONG result;
    };
    const Case cases[] = {
        {Suspended, AcquiringArrayLock, true, AcquiringArrayLock},
        {AcquiringArrayLock, BecomingActive, true, BecomingActive},
        {BecomingActive, Active, true, Active},
        {Active, ReleasingArrayLock, true, ReleasingArrayLock},
        {ReleasingArrayLock, Suspended, true, Suspended},
        {Active, Suspended, true, Suspended},
        // Illegal: reported, and made all the same...
        {Suspended, Active, false, Active},
        {Suspended, BecomingActive, false, BecomingActive},
        {BecomingActive, ReleasingArrayLock, false, ReleasingArrayLock},
        // ...except the ways into Suspended, which are refused.
        {AcquiringArrayLock, Suspended, false, AcquiringArrayLock},
        {BecomingActive, Suspended, false, BecomingActive},
    };
    RaidDev* vol = newVolume(newArray(), "Vol0");
    ASSERT_NE(vol, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(RaidDev::modeName(c.from)) + " -> " + RaidDev::modeName(c.to));
        // The abort report stays set until it is cleared, so without this an illegal row would
        // make the next legal one fail.
        clearAbort();
        onWorker([&] {
            // Written straight to the field to get around the check in `setMode`. Otherwise
            // reaching the starting mode could itself be reported, and a refused row would leave
            // the next one in the wrong place.
            vol->mode = c.from;
            vol->setMode(c.to);
        });
        // The mode is read only after the engine has run out of work, which shows that `setMode`
        // alone does not carry the volume further: a row ending in BecomingActive is still there
        // afterwards.
        settle();
        EXPECT_EQ(vol->mode, c.result);
        EXPECT_EQ(aborted(), !c.legal);
    }
    // The last row is an illegal one, so its report is still standing here.
    clearAbort();
}

TEST_F(RaidDevActivationTest, TheGrantBuildsThePathAndTheVolumeBecomesActive) {
    CfgArray* array = newArray();
    RaidDev* vol = newVolume(array, "Vol0");
    ASSERT_NE(vol, nullptr);
    // No `settle` yet: asking only moves the volume to AcquiringArrayLock, and the grant and the
    // path building need the engine to run.
    onWorker([&] { vol->getArrayLock(); });
    EXPECT_EQ(vol->mode, AcquiringArrayLock);
    settle();
    EXPECT_EQ(vol->mode, Active);
    EXPECT_TRUE(array->semaphore.isHolder(&vol->arraySemReq));
    // The chain without caches or coalescer: the path straight over the
    // volume, and the path's first quiesce ended.
    EXPECT_EQ(vol->ioPath->hostIoTarget, vol);
    // Compared for equality and not as a bit test, so a bit for any bound layer would fail the
    // check. The building flag itself stays set after the path is complete.
    EXPECT_EQ(vol->ioPath->layerFlags, IoPathMgr::kPathBuilding);
    EXPECT_EQ(vol->ioPath->flushSync.state, FlushSyncInfo::Idle);
    EXPECT_FALSE(vol->ioPath->blockPendingIoReqsQueue);
    EXPECT_EQ(vol->migrStartPending, 0);
    EXPECT_FALSE(aborted());
}

TEST_F(RaidDevActivationTest, AVolumeFoundMigratingStillBecomesActive) {
    CfgArray* array = newArray();
    RaidDev* vol = newVolume(array, "Vol0");
    ASSERT_NE(vol, nullptr);
    // Set before the lock is asked for, so that the grant finds the migration already there. The
    // volume must still end with an open path and no migration start left pending.
    vol->volume->migrating = 1;
    takeArrayLock(vol);
    EXPECT_EQ(vol->mode, Active);
    EXPECT_FALSE(vol->ioPath->blockPendingIoReqsQueue);
    EXPECT_EQ(vol->migrStartPending, 0);
    vol->volume->migrating = 0;
}

// Only the first volume asks. The second becomes active through that grant, yet it holds the
// semaphore in its own right, which is why the holder count is 2 and not 1.
TEST_F(RaidDevActivationTest, AGrantOfTheArrayLockBringsTheArraysOtherVolumesUpToo) {
    CfgArray* array = newArray();
    RaidDev* first = newVolume(array, "Vol0");
    RaidDev* second = newVolume(array, "Vol1");
    ASSERT_NE(second, nullptr);
    takeArrayLock(first);
    EXPECT_EQ(first->mode, Active);
    EXPECT_EQ(second->mode, Active);
    EXPECT_EQ(array->semaphore.holderCount, 2);
}

TEST_F(RaidDevActivationTest, AnExclusiveHolderPreemptsTheActiveVolumesWhichComeBackAfterIt) {
    CfgArray* array = newArray();
    RaidDev* first = newVolume(array, "Vol0");
    RaidDev* second = newVolume(array, "Vol1");
    ASSERT_NE(second, nullptr);
    // The engine's own pass brings both volumes up, so the exclusive request meets two shared
    // holders and has to wait until each has let go.
    makeOperational();
    ASSERT_EQ(first->mode, Active);
    ASSERT_EQ(second->mode, Active);

    lockExclusive(array);
    // Exactly one grant, and by then both volumes are Suspended: the exclusive holder does not get
    // in while a volume is still releasing.
    EXPECT_EQ(granted_.calls, 1);
    EXPECT_EQ(first->mode, Suspended);
    EXPECT_EQ(second->mode, Suspended);
    // Released volumes keep their paths quiesced: nothing runs meanwhile.
    EXPECT_TRUE(first->ioPath->blockPendingIoReqsQueue);
    EXPECT_EQ(first->ioPath->flushSync.state, FlushSyncInfo::Held);

    // When the holder lets go the first waiting volume takes the lock, and
    // its grant brings the other one back as well.
    unlockExclusive(array);
    EXPECT_EQ(first->mode, Active);
    EXPECT_EQ(second->mode, Active);
    EXPECT_FALSE(first->ioPath->blockPendingIoReqsQueue);
    EXPECT_FALSE(aborted());
}

// Drives the steps by hand to hold the volume in BecomingActive. A preempt arriving there changes
// no mode and is only noted in `preemptRequested`. `becameActive` later finds the note, clears it
// and starts the release.
TEST_F(RaidDevActivationTest, APreemptWhileBecomingActiveIsDeliveredOnceActive) {
    CfgArray* array = newArray();
    RaidDev* vol = newVolume(array, "Vol0");
    ASSERT_NE(vol, nullptr);
    onWorker([&] {
        // Going through AcquiringArrayLock keeps the step to BecomingActive a legal one, so the
        // abort check below speaks only about the preempt.
        vol->mode = AcquiringArrayLock;
        vol->setMode(BecomingActive);
        RaidDev::arrayLockPreemptReq(vol, 0);
    });
    EXPECT_EQ(vol->mode, BecomingActive);
    EXPECT_EQ(vol->preemptRequested, 1);
    EXPECT_FALSE(aborted());

    // A second preempt before the volume is active is an overlap.
    onWorker([&] { RaidDev::arrayLockPreemptReq(vol, 0); });
    EXPECT_TRUE(aborted());
    clearAbort();

    // Becoming Active delivers it: the volume releases at once.
    onWorker([&] { RaidDev::becameActive(vol, 0); });
    // The release is started by `becameActive` but finishes in later engine work, so Suspended can
    // be expected only after this.
    settle();
    EXPECT_EQ(vol->preemptRequested, 0);
    EXPECT_EQ(vol->mode, Suspended);
}

// A request made during a release is remembered in `relockAfterRelease` and not passed on at once.
// When the release is through, the flag is cleared and the lock taken again, so the volume goes
// from ReleasingArrayLock back to Active without a second call.
TEST_F(RaidDevActivationTest, ALockAskedForWhileReleasingIsTakenRightAfterTheRelease) {
    CfgArray* array = newArray();
    RaidDev* vol = newVolume(array, "Vol0");
    ASSERT_NE(vol, nullptr);
    takeArrayLock(vol);
    ASSERT_EQ(vol->mode, Active);

    // Preempt and request share one worker call. Split in two, the release could finish in
    // between, and the request would then be an ordinary one from Suspended.
    onWorker([&] {
        RaidDev::arrayLockPreemptReq(vol, 0);
        EXPECT_EQ(vol->mode, ReleasingArrayLock);
        vol->getArrayLock();
        EXPECT_EQ(vol->relockAfterRelease, 1);
        EXPECT_EQ(vol->mode, ReleasingArrayLock);
    });
    settle();
    EXPECT_EQ(vol->relockAfterRelease, 0);
    EXPECT_EQ(vol->mode, Active);
    EXPECT_TRUE(array->semaphore.isHolder(&vol->arraySemReq));
    EXPECT_FALSE(aborted());
}

// Starting the quiesce needs a free event record. With none left the volume is already in
// ReleasingArrayLock while its path is still Idle, and it has to try again later or the lock would
// never be given up.
TEST_F(RaidDevActivationTest, AVolumeWhosePathCouldNotQueueItsQuiesceAsksAgain) {
    CfgArray* array = newArray();
    RaidDev* vol = newVolume(array, "Vol0");
    ASSERT_NE(vol, nullptr);
    takeArrayLock(vol);
    ASSERT_EQ(vol->mode, Active);
    onWorker([&] {
        // Takes records until the pool returns null, and keeps them so that the same ones can be
        // put back.
        std::vector<QueuedQobEvent*> taken;
        while (QueuedQobEvent* record = engine().getFreeEvent()) taken.push_back(record);
        RaidDev::arrayLockPreemptReq(vol, 0);
        EXPECT_EQ(vol->mode, ReleasingArrayLock);
        EXPECT_EQ(vol->ioPath->flushSync.state, FlushSyncInfo::Idle);
        // Handed back before the engine runs on, since the repeated attempt would otherwise find
        // the pool just as empty as the first one did.
        for (QueuedQobEvent* record : taken) engine().addFreeEvents(record, 1);
    });
    // Any report made while the pool was empty is dropped here. This test is about the recovery:
    // the path ends Held and the array has no holder.
    clearAbort();
    settle();
    EXPECT_EQ(vol->mode, Suspended);
    EXPECT_EQ(vol->ioPath->flushSync.state, FlushSyncInfo::Held);
    EXPECT_EQ(array->semaphore.holderCount, 0);
}

TEST_F(RaidDevActivationTest, AStoppedVolumeGivesTheLockUpAtOnce) {
    CfgArray* array = newArray();
    RaidDev* vol = newVolume(array, "Vol0");
    ASSERT_NE(vol, nullptr);
    takeArrayLock(vol);
    onWorker([&] {
        // Marks the volume as stopped while it is still Active and holding the lock, the one
        // condition that separates this preempt from the ones that go through ReleasingArrayLock.
        vol->runtimeStarted = IoTargetRun::Stopped;
        RaidDev::arrayLockPreemptReq(vol, 0);
        // No quiesce and no store: the release happened inside the preempt.
        EXPECT_EQ(vol->mode, Suspended);
    });
    EXPECT_EQ(array->semaphore.holderCount, 0);
    EXPECT_FALSE(aborted());
}

// Calls the grant callback directly with a nonzero status, after putting the volume into the mode
// in which a grant is awaited. The path must stay blocked, since the volume has no lock under
// which I/O could run.
TEST_F(RaidDevActivationTest, AFailedGrantLeavesTheVolumeSuspended) {
    RaidDev* vol = newVolume(newArray(), "Vol0");
    ASSERT_NE(vol, nullptr);
    onWorker([&] {
        vol->mode = AcquiringArrayLock;
        RaidDev::gotArrayLock(vol, 5);
    });
    settle();
    EXPECT_EQ(vol->mode, Suspended);
    EXPECT_EQ(vol->migrStartPending, 0);
    EXPECT_TRUE(vol->ioPath->blockPendingIoReqsQueue);
}

// The request is reported and dropped: the volume keeps the Suspended mode it was created in and
// never reaches AcquiringArrayLock.
TEST_F(RaidDevActivationTest, ADeletedVolumeAsksForNoLock) {
    RaidDev* vol = newVolume(newArray(), "Vol0");
    ASSERT_NE(vol, nullptr);
    vol->deleted = 1;
    onWorker([&] { vol->getArrayLock(); });
    EXPECT_TRUE(aborted());
    clearAbort();
    EXPECT_EQ(vol->mode, Suspended);
}

TEST_F(RaidDevActivationTest, StartUpMakesEveryArraysVolumesOperationalAndEndsTheEnumerationOnce) {
    CfgArray* a = newArray("Array0");
    CfgArray* b = newArray("Array1");
    RaidDev* a0 = newVolume(a, "A0");
    RaidDev* a1 = newVolume(a, "A1");
    RaidDev* b0 = newVolume(b, "B0");
    ASSERT_NE(b0, nullptr);

    // Begins the start-up sequence. Three volumes on two arrays must lead to a single end of the
    // enumeration, not one for each volume or array.
    harness().readyNotify();
    settle();
    EXPECT_EQ(harness().enumCompleteCalls, 1u);
    EXPECT_EQ(engine().state, EngineState::Operational);
    for (RaidDev* vol : {a0, a1, b0}) {
        SCOPED_TRACE(vol->name);
        EXPECT_EQ(vol->operationalRequested, 1);
        EXPECT_EQ(vol->mode, Active);
    }
    EXPECT_EQ(engine().outstandingTargetUpdates, 0);

    // A later pass (after a configuration re-read) takes the lock itself for
    // a volume that is new, and leaves the others alone.
    RaidDev* b1 = newVolume(b, "B1");
    ASSERT_NE(b1, nullptr);
    // Given a nonzero value on purpose: it was 0 after the first pass, so the check for 0 further
    // down would prove nothing unless the pass really resets it.
    onWorker([&] { engine().outstandingTargetUpdates = 3; });
    makeOperational();
    EXPECT_EQ(harness().enumCompleteCalls, 2u);
    EXPECT_EQ(b1->mode, Active);
    EXPECT_EQ(b1->operationalRequested, 1);
    EXPECT_EQ(a0->mode, Active);
    EXPECT_EQ(engine().outstandingTargetUpdates, 0);
    EXPECT_FALSE(aborted());
}

// With no volume to wait for, nothing becomes active that could trigger the end of the
// enumeration, so the pass has to end it by itself.
TEST_F(RaidDevActivationTest, StartUpWithoutVolumesStillEndsTheEnumeration) {
    harness().readyNotify();
    settle();
    EXPECT_EQ(harness().enumCompleteCalls, 1u);
    EXPECT_EQ(engine().raidDevsOperationalOnce, 1);
}

TEST_F(RaidDevActivationTest, VolumeLookUpsByNameOrdinalAndIdleness) {
    CfgArray* array = newArray();
    RaidDev* first = newVolume(array, "Vol0");
    RaidDev* second = newVolume(array, "Volume-Sixteen16");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(engine().findRaidDev("Vol0"), first);
    // The stored name is exactly 16 characters long and the name looked up continues beyond it, so
    // what follows the sixteenth character does not count.
    EXPECT_EQ(engine().findRaidDev("Volume-Sixteen16-and-more"), second);
    EXPECT_EQ(engine().findRaidDev("Vol1"), nullptr);
    // Ordinals count from 0 in order of creation, so the second volume has 1, and -1 stands for no
    // volume.
    EXPECT_EQ(engine().getRaidDevOrdinal(second), 1);
    EXPECT_EQ(engine().getRaidDevOrdinal(nullptr), -1);
    EXPECT_TRUE(engine().allRaidDevsIdle());
    // One busy path is enough to make the whole set not idle. The count is put back by hand
    // because no real request exists whose completion would lower it.
    second->ioPath->activeReqCount = 1;
    EXPECT_FALSE(engine().allRaidDevsIdle());
    second->ioPath->activeReqCount = 0;
    EXPECT_FALSE(engine().anyWriteCacheEnabled());
    second->config->flags |= CfgRaidDevFlag::HostWriteCache;
    EXPECT_TRUE(engine().anyWriteCacheEnabled());
}

TEST_F(RaidDevActivationTest, AMemberAddressFindsItsVolumeAndIsRewrittenToTheVolumesAddress) {
    harness().addDisk();
    harness().addDisk();
    Disk* disks[2] = {harness().arriveDisk(0, "S0"), harness().arriveDisk(1, "S1")};
    ASSERT_NE(disks[1], nullptr);
    CfgArray* array = newArray();
    RaidDev* vol = newVolume(array, "Vol0");
    ASSERT_NE(vol, nullptr);
    onWorker([&] {
        const char* serials[2] = {"S0", "S1"};
        for (int i = 0; i < 2; ++i) {
            CfgDisk* member = engine().raidCfgMgr->allocCfgDisk(disks[i]->addressKey);
            ASSERT_NE(member, nullptr);
            member->init(serials[i], disks[i]);
            array->addDisk(member);
            disks[i]->path = 0;
            // The members get targets 2 and 3 and the volume target 7 on path 1, so a rewritten
            // address cannot be mistaken for a member's.
            disks[i]->target = static_cast<UCHAR>(2 + i);
            disks[i]->lun = 0;
            disks[i]->flags |= DiskFlag::Detected;
        }
        vol->path = 1;
        vol->target = 7;
        vol->lun = 0;
    });
    // Path from bit 16 up, target from bit 8, lun at the bottom: path 1, target 7, lun 0 gives
    // 0x010700.
    auto address = [](ULONG path, ULONG target, ULONG lun) { return path << 16 | target << 8 | lun; };

    // Target 3 is the second disk. The lookup takes the address by pointer and overwrites it on a
    // hit, from 0x000300 to 0x010700.
    ULONG requested = address(0, 3, 0);
    RaidDev* found = nullptr;
    EXPECT_TRUE(engine().findRaidDevByMemberAddress(&requested, &found));
    EXPECT_EQ(found, vol);
    EXPECT_EQ(requested, address(1, 7, 0));

    // No member has target 9, and a miss must leave the caller's address as it was.
    requested = address(0, 9, 0);
    EXPECT_FALSE(engine().findRaidDevByMemberAddress(&requested, &found));
    EXPECT_EQ(requested, address(0, 9, 0));

    // A member that is not detected does not count.
    disks[0]->flags &= ~DiskFlag::Detected;
    requested = address(0, 2, 0);
    EXPECT_FALSE(engine().findRaidDevByMemberAddress(&requested, &found));

    // A volume on path 8 keeps the member's address.
    vol->path = 8;
    requested = address(0, 3, 0);
    // Reset because the earlier hit left the same volume in it, and the check below would pass
    // even if nothing were stored.
    found = nullptr;
    EXPECT_TRUE(engine().findRaidDevByMemberAddress(&requested, &found));
    EXPECT_EQ(found, vol);
    EXPECT_EQ(requested, address(0, 3, 0));
}

// Builds the path once per row with a recording layer offered as the cache. When it is bound, host
// requests go from the path to the cache and from there to the volume. In the other rows the path
// leads straight to the volume.
TEST_F(RaidDevActivationTest, TheVolatileCacheIsBoundUnderThePathOnlyWhereItMayServe) {
    struct Case {
        const char* what;
        bool cacheMgr;
        UCHAR policy;
        bool deleted;
        int cacheDeviceVolume;  // -1 none, else the slot whose volume carries the flag
        bool bound;
    };
    const Case cases[] = {
        {"cache on", true, 1, false, -1, true},
        {"no cache manager", false, 1, false, -1, false},
        {"both policy values 0", true, 0, false, -1, false},
        {"being deleted", true, 1, true, -1, false},
        {"the cache device volume", true, 1, false, 0, false},
        {"another volume is the cache device", true, 1, false, 1, true},
    };
    CfgArray* array = newArray();
    RaidDev* vol = newVolume(array, "Vol0");
    RaidDev* other = newVolume(array, "Vol1");
    ASSERT_NE(other, nullptr);
    // Only supplies a non-null address for the engine's cache manager pointer; there is no manager
    // object behind it.
    UCHAR someCacheMgr = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingLayer cache;
        IoTargetDone done{&Counter::hit, &granted_, 0};
        // The counter is shared by all rows, so completions are measured as a difference: each
        // build must report done exactly once.
        const int before = granted_.calls;
        onWorker([&] {
            engine().cacheMgr = c.cacheMgr ? reinterpret_cast<CacheMgr*>(&someCacheMgr) : nullptr;
            vol->config->policyLow = c.policy;
            vol->deleted = c.deleted ? 1 : 0;
            // Cleared on both volumes for every row. Otherwise the flag the fifth row sets on
            // `vol` would still be there in the sixth, which expects the cache to be bound.
            vol->config->flags &= ~CfgRaidDevFlag::NvCacheVolume;
            other->config->flags &= ~CfgRaidDevFlag::NvCacheVolume;
            if (c.cacheDeviceVolume >= 0) {
                (c.cacheDeviceVolume == 0 ? vol : other)->config->flags |= CfgRaidDevFlag::NvCacheVolume;
            }
            vol->ioPath->volCache = &cache;
            vol->ioPath->buildIoPath(done);
            engine().cacheMgr = nullptr;
            vol->ioPath->volCache = nullptr;
        });
        EXPECT_EQ(granted_.calls, before + 1);
        if (c.bound) {
            EXPECT_EQ(vol->ioPath->hostIoTarget, &cache);
            EXPECT_EQ(cache.hostIoTarget, vol);
            EXPECT_EQ(vol->ioPath->layerFlags, IoPathMgr::kPathBuilding | IoPathMgr::kVolCacheBound);
        } else {
            EXPECT_EQ(vol->ioPath->hostIoTarget, vol);
            EXPECT_EQ(vol->ioPath->layerFlags, IoPathMgr::kPathBuilding);
        }
    }
    vol->deleted = 0;
}

}  // namespace
}  // namespace enginetest
