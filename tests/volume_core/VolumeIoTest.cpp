// The volume host I/O path below the IoPathMgr: range checks, admission
// under the limit, the dirty mark before the first write, resets, flushes,
// held write replies, UNMAP and unit control.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "nt/unitcontrol.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidMap.h"
#include "volume_core/VolumeFixture.h"

namespace voltest {
namespace {

// Adds a ready two-disk volume and a count of member writes to the fixture. Tests read results
// straight after onWorker, which returns once the completions queued by the script have run too.
class VolumeIoTest : public VolumeTest {
protected:
    // Two members of 8192 blocks, 64-block strips: 16384 volume blocks.
    RaidDev* twoDiskVolume(UCHAR dirty = 0) {
        addDisks(2, 1u << 16);
        makePools();
        TestArray& array = makeArray({0, 1});
        return makeVolume(array, "Vol", 64, 8192, 0, dirty).raidDev;
    }
    // Makes the volume's maps report a redundant level; they still stripe.
    static void redundant(RaidDev* raidDev) {
        // A clean level 0 volume takes writes at once, while a redundant one wants the dirty store
        // before its first write. Both pointers are changed so that requests see the same level
        // whichever map they use.
        raidDev->volume->lowMap->level = 1;
        raidDev->volume->highMap->level = 1;
    }
    size_t diskWrites() const {
        size_t n = 0;
        for (const MemberDisk& d : disks) {
            n += d.count(QobIoCmd::Write);
        }
        return n;
    }
};

TEST_F(VolumeIoTest, ReadsAreCheckedAgainstTheCapacity) {
    RaidDev* raidDev = twoDiskVolume();
    const ULONG64 capacity = raidDev->capacity;
    ASSERT_EQ(capacity, 16384u);
    struct Case {
        ULONG64 lba;
        ULONG bytes;
        USHORT detail;
    };
    // The end of a request is what counts: block 16383 with 512 bytes ends exactly at 16384 and
    // passes, with 1024 bytes it ends at 16385 and fails. An empty read may start at the capacity
    // itself but not one block later.
    const Case cases[] = {
        {capacity - 1, 512, 0},
        {capacity, 0, 0},
        {capacity, 512, QobIoDetail::LbaOutOfRange},
        {capacity - 1, 1024, QobIoDetail::LbaOutOfRange},
        {capacity + 1, 0, QobIoDetail::LbaOutOfRange},
    };
    for (const Case& c : cases) {
        HostIo& io = newIo(QobIoCmd::Read, c.lba, c.bytes);
        bool doneInside = false;
        onWorker([&] {
            dispatch(raidDev, io);
            // Sampled while the script still occupies the worker, so it shows whether dispatch
            // completed the request inside the call.
            doneInside = io.done;
        });
        EXPECT_FALSE(doneInside) << "never completed inside the caller, lba " << c.lba;
        EXPECT_TRUE(io.done) << c.lba;
        EXPECT_EQ(io.detail, c.detail) << c.lba << " bytes " << c.bytes;
        EXPECT_EQ(io.status, c.detail != 0 ? kQobStatusError : 0) << c.lba;
    }
    EXPECT_EQ(raidDev->volume->activeHostReqs, 0);
}

TEST_F(VolumeIoTest, WrittenDataReadsBackAcrossTheMembers) {
    RaidDev* raidDev = twoDiskVolume();
    // Blocks 40 to 135 touch three strips: 40 to 63 on member 0, 64 to 127 on member 1 and 128 to
    // 135 on member 0 again. The two pieces on member 0 land at its blocks 40 to 63 and 64 to 71,
    // which adjoin, so a single command of 32 blocks is enough.
    HostIo& write = newIo(QobIoCmd::Write, 40, 96 * 512, 7);
    issue(raidDev, write);
    ASSERT_TRUE(write.done);
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(write.io.transferred, 96u * 512);
    EXPECT_EQ(disks[0].count(QobIoCmd::Write), 1u);
    EXPECT_EQ(disks[1].count(QobIoCmd::Write), 1u) << "the request crosses a strip";
    HostIo& read = newIo(QobIoCmd::Read, 40, 96 * 512);
    issue(raidDev, read);
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.data, write.data);
    EXPECT_EQ(raidDev->writesUnreplied, 0u);
    EXPECT_EQ(raidDev->volume->activeHostReqs, 0);
    EXPECT_EQ(raidDev->volume->reqsInFlight, 0);
}

TEST_F(VolumeIoTest, RequestsOverTheLimitWaitForOneToEnd) {
    RaidDev* raidDev = twoDiskVolume();
    // The reads at 0, 8 and 16 all lie in the first strip, so they go to disk 0, which holds the
    // first two and keeps both admissions taken.
    raidDev->volume->maxActiveReqs = 2;
    disks[0].hold = true;
    HostIo& a = newIo(QobIoCmd::Read, 0, 512);
    HostIo& b = newIo(QobIoCmd::Read, 8, 512);
    HostIo& c = newIo(QobIoCmd::Read, 16, 512);
    onWorker([&] {
        dispatch(raidDev, a);
        dispatch(raidDev, b);
        dispatch(raidDev, c);
    });
    EXPECT_EQ(disks[0].commands.size(), 2u) << "the third waits in the volume";
    EXPECT_EQ(raidDev->volume->activeHostReqs, 2);
    ASSERT_NE(raidDev->volume->pendingHead, nullptr);
    release(0);
    EXPECT_TRUE(a.done);
    EXPECT_TRUE(b.done);
    EXPECT_EQ(disks[0].commands.size(), 3u) << "started when one ended";
    // Hold is still set, so the third read is parked like the others when it starts and needs a
    // release of its own.
    release(0);
    EXPECT_TRUE(c.done);
    EXPECT_EQ(raidDev->volume->activeHostReqs, 0);
}

TEST_F(VolumeIoTest, TheFirstWriteToACleanStripedVolumeNeedsNoStore) {
    RaidDev* raidDev = twoDiskVolume();
    // Level 0 has no redundancy that a crash could leave out of step, so the volume changes its
    // state without a store and the write goes straight to the members.
    HostIo& write = newIo(QobIoCmd::Write, 0, 4096, 3);
    issue(raidDev, write);
    EXPECT_TRUE(write.done);
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(arrays[0]->store->stores, 0);
    EXPECT_EQ(raidDev->volume->dirtyStatus, RaidVolDirty::DirtyWithRecord);
}

TEST_F(VolumeIoTest, TheFirstWritesToACleanRedundantVolumeWaitForOneDirtyStore) {
    RaidDev* raidDev = twoDiskVolume();
    redundant(raidDev);
    CountingStore& store = *arrays[0]->store;
    // The held store leaves the volume between clean and dirty, where the queueing can be
    // observed: the first write asks for the store, and the requests after it join the wait, the
    // read included.
    store.hold = true;
    HostIo& w1 = newIo(QobIoCmd::Write, 0, 4096, 1);
    HostIo& w2 = newIo(QobIoCmd::Write, 64, 4096, 2);
    HostIo& r = newIo(QobIoCmd::Read, 512, 512);
    HostIo& w3 = newIo(QobIoCmd::WriteLong, 128, 512, 3);
    onWorker([&] {
        dispatch(raidDev, w1);
        dispatch(raidDev, w2);
        dispatch(raidDev, r);
        dispatch(raidDev, w3);
    });
    EXPECT_EQ(store.stores, 1) << "one store for every waiting write";
    EXPECT_EQ(raidDev->markingDirty, 1);
    EXPECT_EQ(diskWrites(), 0u) << "no write reaches a member before the volume is dirty on disk";
    EXPECT_FALSE(w1.done);
    EXPECT_FALSE(w2.done);
    EXPECT_FALSE(r.done) << "the read queued behind the writes";

    // Hold is cleared first so that a further store, if one were asked for, would complete by
    // itself and show up in the count. finish is then called by hand for the store that was kept
    // back.
    store.hold = false;
    onWorker([&] { CountingStore::finish(&store, 0); });
    EXPECT_EQ(store.stores, 1);
    EXPECT_EQ(raidDev->markingDirty, 0);
    EXPECT_EQ(raidDev->volume->dirtyStatus, RaidVolDirty::Dirty);
    EXPECT_TRUE(w1.done);
    EXPECT_TRUE(w2.done);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(w1.status, 0);
    EXPECT_EQ(w2.status, 0);
    EXPECT_EQ(diskWrites(), 2u);
    // A WRITE LONG on a map of several members is refused by the map, after
    // the volume was marked dirty like any write.
    EXPECT_TRUE(w3.done);

    HostIo& later = newIo(QobIoCmd::Write, 256, 512, 4);
    issue(raidDev, later);
    EXPECT_TRUE(later.done);
    EXPECT_EQ(store.stores, 1) << "a dirty volume is not marked again";
    EXPECT_FALSE(aborted());
}

TEST_F(VolumeIoTest, WritesDoNotRunAsDirtyWhenTheStoreLeftTheVolumeClean) {
    RaidDev* raidDev = twoDiskVolume();
    redundant(raidDev);
    CountingStore& store = *arrays[0]->store;
    // finish now skips the marking although the store counts as taken, so the engine is told of
    // success while dirtyStatus stays 0.
    store.recordDirty = false;
    HostIo& w1 = newIo(QobIoCmd::Write, 0, 4096, 1);
    HostIo& w2 = newIo(QobIoCmd::Write, 64, 4096, 2);
    HostIo& r = newIo(QobIoCmd::Read, 512, 512);
    onWorker([&] {
        dispatch(raidDev, w1);
        dispatch(raidDev, w2);
        dispatch(raidDev, r);
    });
    EXPECT_TRUE(aborted()) << "the engine check of a store that did not mark the volume";
    clearAbort();
    // All attempts run within the one script above, because no store is held: each finish leads to
    // the next store until the retries are used up.
    EXPECT_EQ(store.stores, 1 + static_cast<int>(kRaidDevDirtyStoreRetries)) << "the store is tried again";
    EXPECT_EQ(diskWrites(), 0u) << "no write ran on a volume the disks call clean";
    ASSERT_TRUE(w1.done);
    ASSERT_TRUE(w2.done);
    EXPECT_EQ(w1.status, kQobStatusError);
    EXPECT_EQ(w1.detail, QobIoDetail::HardwareError);
    EXPECT_EQ(w2.status, kQobStatusError);
    EXPECT_EQ(raidDev->volume->dirtyStatus, RaidVolDirty::Clean);
    ASSERT_TRUE(r.done) << "a read behind them goes on";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(raidDev->writesUnreplied, 0u);

    // Once the store works again, so do the writes.
    store.recordDirty = true;
    // The failed marking must leave no lasting state behind: this write starts a new store, which
    // now records the volume, and becomes the first write to reach a member.
    HostIo& w3 = newIo(QobIoCmd::Write, 0, 4096, 5);
    issue(raidDev, w3);
    EXPECT_TRUE(w3.done);
    EXPECT_EQ(w3.status, 0);
    EXPECT_EQ(diskWrites(), 1u);
}

// Every member refuses the dirty mark: the store is tried a bounded number of
// times, then the writes waiting for it fail - without an engine check, as
// it is the disks that failed - and a read behind them goes on.
TEST_F(VolumeIoTest, WritesFailWhenNoMemberTakesTheDirtyMark) {
    RaidDev* raidDev = twoDiskVolume();
    redundant(raidDev);
    CountingStore& store = *arrays[0]->store;
    // The store now ends with storeFailed set to 1 and no marking, so it stays owed and the write
    // goes on waiting.
    store.taken = false;
    HostIo& w1 = newIo(QobIoCmd::Write, 0, 4096, 1);
    HostIo& r = newIo(QobIoCmd::Read, 512, 512);
    onWorker([&] {
        dispatch(raidDev, w1);
        dispatch(raidDev, r);
    });
    EXPECT_FALSE(w1.done) << "the first store is not the last word";
    // Each call lets the owed store be tried again. The rounds run from 0 to kMpbStoreRetries + 1
    // and end early once the write is done, so a write that never completes fails the assertion
    // below instead of looping for ever.
    for (ULONG second = 0; second <= kMpbStoreRetries + 1 && !w1.done; ++second) {
        onWorker([&] { store.storeMpbIntervalArray(false); });
    }
    ASSERT_TRUE(w1.done);
    EXPECT_EQ(w1.status, kQobStatusError);
    EXPECT_EQ(w1.detail, QobIoDetail::HardwareError);
    EXPECT_EQ(store.stores, 1 + static_cast<int>(kMpbStoreRetries));
    EXPECT_EQ(diskWrites(), 0u);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(aborted()) << "a disk failure is no engine check";
}

// A reset that finds host requests active in the volume is answered when
// the last of them ends, whatever the member resets did meanwhile.
TEST_F(VolumeIoTest, AResetIsAnsweredWhenTheLastActiveRequestEnds) {
    const struct {
        const char* what;
        UCHAR command;
    } cases[] = {
        {"LUN reset", QobIoCmd::LunReset},
        {"device reset", QobIoCmd::DeviceReset},
    };
    RaidDev* raidDev = twoDiskVolume();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The volume is reused by both cases, so the commands are cleared each time. Holding only
        // writes lets other member commands be answered at once, which leaves the active writes as
        // the one thing the reset waits for.
        for (MemberDisk& d : disks) {
            d.commands.clear();
            d.hold = true;
            d.holdOnly = QobIoCmd::Write;
        }
        std::vector<HostIo*> writes;
        for (int i = 0; i < 10; ++i) {
            // Each write is 8 blocks at the start of its own strip, so even i goes to disk 0 and
            // odd i to disk 1, five writes each. One release alone therefore cannot end them all.
            writes.push_back(&newIo(QobIoCmd::Write, 64 * i, 4096, 10 + i));
        }
        HostIo& reset = newIo(c.command, 0, 0);
        onWorker([&] {
            for (HostIo* w : writes) {
                dispatch(raidDev, *w);
            }
            dispatch(raidDev, reset);
        });
        EXPECT_EQ(raidDev->volume->activeHostReqs, 10);
        // The member resets are done (the engine answers them itself).
        EXPECT_EQ(c.command == QobIoCmd::LunReset ? raidDev->lunResetSeen : raidDev->deviceResetSeen, 1);
        EXPECT_FALSE(reset.done) << "ten writes are still active";
        release(0);
        EXPECT_FALSE(reset.done) << "the writes on the other member are still out";
        release(1);
        ASSERT_TRUE(reset.done);
        EXPECT_EQ(reset.status, 0);
        EXPECT_EQ(reset.completions, 1);
        for (HostIo* w : writes) {
            ASSERT_TRUE(w->done);
            EXPECT_EQ(w->status, 0);
            EXPECT_LT(w->order, reset.order) << "the reset is answered after the last write";
        }
        EXPECT_EQ(raidDev->lunResetActive, 0);
        EXPECT_EQ(raidDev->deviceResetActive, 0);
    }
}

TEST_F(VolumeIoTest, AResetOfAnIdleVolumeIsAnsweredWhenTheMembersAre) {
    RaidDev* raidDev = twoDiskVolume();
    // With no host request active there is nothing to wait for beyond the member resets, so no
    // release is needed. lunResetSeen is 1 while a reset waits for active requests and is back at
    // 0 once it is answered.
    HostIo& reset = newIo(QobIoCmd::LunReset, 0, 0);
    issue(raidDev, reset);
    ASSERT_TRUE(reset.done);
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(raidDev->lunResetActive, 0);
    EXPECT_EQ(raidDev->lunResetSeen, 0);
}

TEST_F(VolumeIoTest, ResetsWhileADeviceResetRunsAreRefused) {
    RaidDev* raidDev = twoDiskVolume();
    // The held write keeps the first device reset open, which is the state the later resets have
    // to meet.
    disks[0].hold = true;
    disks[0].holdOnly = QobIoCmd::Write;
    HostIo& write = newIo(QobIoCmd::Write, 0, 4096, 1);
    HostIo& first = newIo(QobIoCmd::DeviceReset, 0, 0);
    HostIo& second = newIo(QobIoCmd::DeviceReset, 0, 0);
    HostIo& lun = newIo(QobIoCmd::LunReset, 0, 0);
    onWorker([&] {
        dispatch(raidDev, write);
        dispatch(raidDev, first);
    });
    onWorker([&] {
        dispatch(raidDev, second);
        dispatch(raidDev, lun);
    });
    EXPECT_FALSE(first.done);
    ASSERT_TRUE(second.done);
    // Each refusal carries the detail of the command refused, not of the reset that is running:
    // the LUN reset ends with LunReset although a device reset is the cause.
    EXPECT_EQ(second.status, kQobStatusError);
    EXPECT_EQ(second.detail, QobIoDetail::DeviceReset);
    ASSERT_TRUE(lun.done);
    EXPECT_EQ(lun.status, kQobStatusError);
    EXPECT_EQ(lun.detail, QobIoDetail::LunReset);
    release(0);
    EXPECT_TRUE(write.done);
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.status, 0);
}

// Ten writes waiting in the I/O path when a reset arrives end with the
// reset's detail; the reset itself then runs.
TEST_F(VolumeIoTest, ResetsFailTheWritesQueuedInThePath) {
    const struct {
        UCHAR command;
        USHORT detail;
    } cases[] = {{QobIoCmd::LunReset, QobIoDetail::LunReset}, {QobIoCmd::DeviceReset, QobIoDetail::DeviceReset}};
    // The pools belong to the engine and are made once, whereas each case gets two new disks, an
    // array and a volume: disks 0 and 1 first, then 2 and 3. The second case thus starts with a
    // path that no reset has touched.
    makePools();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const int base = static_cast<int>(disks.size());
        addDisks(2, 1u << 16);
        TestArray& array = makeArray({base, base + 1});
        RaidDev* raidDev = makeVolume(array, "Path", 64, 8192).raidDev;
        IoPathMgr* path = raidDev->ioPath;
        ASSERT_NE(path, nullptr);
        std::vector<HostIo*> writes;
        for (int i = 0; i < 10; ++i) {
            writes.push_back(&newIo(QobIoCmd::Write, 64 * i, 4096, 20 + i));
        }
        HostIo& reset = newIo(c.command, 0, 0);
        // The path stands, but holds its requests until the volume becomes
        // active.
        onWorker([&] { path->buildIoPath(IoTargetDone{nullptr, nullptr, 0}); });
        onWorker([&] {
            for (HostIo* w : writes) {
                path->submit(&w->io);
            }
            path->submit(&reset.io);
        });
        for (HostIo* w : writes) {
            ASSERT_TRUE(w->done);
            EXPECT_EQ(w->status, kQobStatusError);
            EXPECT_EQ(w->detail, c.detail);
        }
        EXPECT_EQ(diskWrites(), 0u);
        EXPECT_FALSE(reset.done);
        // resumeIo opens the path, and the reset, which stayed queued while it failed the writes,
        // goes on to the volume.
        onWorker([&] { path->resumeIo(); });
        ASSERT_TRUE(reset.done);
        EXPECT_EQ(reset.status, 0);
    }
}

TEST_F(VolumeIoTest, ASecondFlushRunsAfterTheFirstAndKeepsItsFlag) {
    RaidDev* raidDev = twoDiskVolume();
    for (MemberDisk& d : disks) {
        d.hold = true;
    }
    HostIo& first = newIo(QobIoCmd::Flush, 0, 0);
    HostIo& second = newIo(QobIoCmd::Flush, 0, 0);
    onWorker([&] { dispatch(raidDev, first); });
    // cacheFlushQuiesced is called directly so that a second flush arrives while the first still
    // runs. The engine reports this, yet must keep the request and start it later.
    onWorker([&] { raidDev->cacheFlushQuiesced(&second.io); });
    EXPECT_TRUE(aborted()) << "a flush while one runs is an engine check";
    clearAbort();
    EXPECT_EQ(raidDev->cacheFlushActive, 1);
    EXPECT_FALSE(first.done);
    EXPECT_FALSE(second.done);
    EXPECT_EQ(disks[0].count(QobIoCmd::Flush), 1u) << "one flush at a time on the members";

    // Both members must answer before the first flush ends. Its end starts the second one, whose
    // commands are parked again because hold stays set, hence the second pair of releases.
    release(0);
    release(1);
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.status, 0);
    EXPECT_FALSE(second.done) << "the second flush covers writes the first may not";
    EXPECT_EQ(raidDev->cacheFlushActive, 1) << "the running flush keeps its flag";
    EXPECT_EQ(disks[0].count(QobIoCmd::Flush), 2u);
    release(0);
    release(1);
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(raidDev->cacheFlushActive, 0);
    EXPECT_EQ(raidDev->flushCount, 2);
}

TEST_F(VolumeIoTest, FlushStatusComesFromEveryMember) {
    RaidDev* raidDev = twoDiskVolume();
    const struct {
        const char* what;
        int failing;
        bool unusable;
        QobIoStatus memberStatus;
        QobIoStatus expected;
    } cases[] = {
        {"all members flush", -1, false, {0, 0}, {0, 0}},
        {"the first member fails", 0, false, {5, 0x10}, {5, 0x10}},
        {"the last member fails", 1, false, {5, 0x10}, {5, 0x10}},
        // Its completion is posted; the first member's success comes in
        // between and must not speak for it.
        {"the last member cannot take it", 1, true, {0, 0}, {5, QobIoDetail::DeviceUnusable}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (MemberDisk& d : disks) {
            d.nonDataStatus = {0, 0};
            d.disk->flags |= DiskFlag::Usable;
        }
        if (c.failing >= 0) {
            disks[static_cast<size_t>(c.failing)].nonDataStatus = c.memberStatus;
            if (c.unusable) {
                // An unusable member is refused by the engine itself, so the expected status 5
                // cannot come from memberStatus, which is {0, 0} in this case.
                disks[static_cast<size_t>(c.failing)].disk->flags &= ~DiskFlag::Usable;
            }
        }
        HostIo& flush = newIo(QobIoCmd::Flush, 0, 0);
        issue(raidDev, flush);
        ASSERT_TRUE(flush.done);
        EXPECT_EQ(flush.status, c.expected.status);
        EXPECT_EQ(flush.detail, 0) << "a flush answers with its status alone";
        EXPECT_EQ(raidDev->cacheFlushActive, 0);
    }
    for (MemberDisk& d : disks) {
        d.disk->flags |= DiskFlag::Usable;
    }
}

TEST_F(VolumeIoTest, HeldWriteRepliesGoOutInOrderWhenTheFailureIsRecorded) {
    RaidDev* raidDev = twoDiskVolume();
    CfgArray* array = arrays[0]->cfg.get();
    array->repliesHeldForFailure = 1;
    HostIo& w1 = newIo(QobIoCmd::Write, 0, 512, 1);
    HostIo& w2 = newIo(QobIoCmd::Write, 64, 512, 2);
    HostIo& read = newIo(QobIoCmd::Read, 128, 512);
    onWorker([&] {
        dispatch(raidDev, w1);
        dispatch(raidDev, w2);
        dispatch(raidDev, read);
    });
    EXPECT_EQ(diskWrites(), 2u) << "the writes ran";
    EXPECT_FALSE(w1.done);
    EXPECT_FALSE(w2.done);
    EXPECT_TRUE(read.done) << "reads are not held";
    // The count has dropped already although neither reply has gone out, so it cannot be used to
    // find replies that are held.
    EXPECT_EQ(raidDev->writesUnreplied, 0u);
    // Asking early changes nothing while repliesHeldForFailure is set; the same call after it is
    // cleared sends both replies in the order the writes came.
    onWorker([&] { raidDev->sendPendingReplies(); });
    EXPECT_FALSE(w1.done) << "still pending while the failure is not stored";
    array->repliesHeldForFailure = 0;
    onWorker([&] { raidDev->sendPendingReplies(); });
    ASSERT_TRUE(w1.done);
    ASSERT_TRUE(w2.done);
    EXPECT_LT(w1.order, w2.order);
    EXPECT_EQ(w1.status, 0);
    EXPECT_EQ(raidDev->writesUnreplied, 0u);
    EXPECT_EQ(raidDev->volume->activeHostReqs, 0);
}

// UNMAP ranges reach the members inside the volume's own extent: never the
// blocks of a volume before it, nor those after its end.
TEST_F(VolumeIoTest, UnmapRangesStayInsideTheVolume) {
    // Disks 0 and 1 carry two striped volumes, the second from block 4096 of each member; disk 2
    // carries two volumes of one member, the second from block 2048. In both cases a neighbour
    // lies just below the volume under test.
    addDisks(3, 1u << 16);
    makePools();
    TestArray& two = makeArray({0, 1});
    makeVolume(two, "First", 64, 4096, 0);
    RaidDev* second = makeVolume(two, "Second", 64, 4096, 4096).raidDev;
    TestArray& one = makeArray({2});
    makeVolume(one, "OneA", 64, 2048, 0);
    RaidDev* single = makeVolume(one, "OneB", 64, 2048, 2048).raidDev;

    struct Case {
        const char* what;
        RaidDev* raidDev;
        std::vector<std::pair<ULONG64, ULONG>> host;
    };
    // The last range of each case runs over the end. The striped volume has 8192 blocks, so of
    // 1000 blocks at 8000 it keeps 192; the single one has 2048, so of 100 at 2040 it keeps 8.
    // With the 16 blocks at the start, 208 and 24 must be named in all.
    const Case cases[] = {
        {"a striped volume after another", second, {{0, 16}, {8000, 1000}}},
        {"one member after another volume", single, {{0, 16}, {2040, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (MemberDisk& d : disks) {
            d.commands.clear();
        }
        const RaidMap* map = c.raidDev->volume->lowMap;
        const ULONG64 start = map->startLba;
        const ULONG64 end = map->startLba + map->blocksPerMember;
        std::vector<uint8_t> list = unmapList(c.host);
        HostIo& trim = newIo(QobIoCmd::Trim, 0, static_cast<ULONG>(list.size()));
        std::memcpy(trim.data.data(), list.data(), list.size());
        issue(c.raidDev, trim);
        ASSERT_TRUE(trim.done);
        EXPECT_EQ(trim.status, 0);
        ULONG64 blocks = 0;
        for (LONG m = 0; m < map->memberCount; ++m) {
            const MemberDisk* member = nullptr;
            for (const MemberDisk& d : disks) {
                if (d.disk == map->members[m].disk) {
                    member = &d;
                }
            }
            ASSERT_NE(member, nullptr);
            for (const DiskCommand& command : member->commands) {
                if (command.command != QobIoCmd::TrimDescrpt) {
                    continue;
                }
                // The lower layer adds the request's LBA (the map's start on
                // the member) to every descriptor.
                EXPECT_EQ(command.lba, start) << "member " << m;
                for (const auto& [relative, count] : unmapDescriptors(command.list)) {
                    const ULONG64 lba = relative + command.lba;
                    EXPECT_GE(lba, start) << "member " << m;
                    EXPECT_LE(lba + count, end) << "member " << m;
                    blocks += count;
                }
            }
        }
        const ULONG64 capacity = c.raidDev->capacity;
        ULONG64 expected = 0;
        for (const auto& [lba, count] : c.host) {
            // A range starting at or past the end counts as zero; that comparison comes first
            // because capacity - lba would wrap around in unsigned arithmetic.
            expected += lba >= capacity ? 0 : std::min<ULONG64>(count, capacity - lba);
        }
        EXPECT_EQ(blocks, expected) << "every block of the volume named, none beyond";
    }
}

TEST_F(VolumeIoTest, ShutdownAndPassThroughReachTheirMembers) {
    RaidDev* raidDev = twoDiskVolume();
    HostIo& shutdown = newIo(QobIoCmd::Shutdown, 0, 0);
    issue(raidDev, shutdown);
    ASSERT_TRUE(shutdown.done);
    EXPECT_EQ(shutdown.status, 0);
    EXPECT_EQ(disks[0].count(QobIoCmd::Shutdown), 1u);
    EXPECT_EQ(disks[1].count(QobIoCmd::Shutdown), 1u);

    // A pass-through names its member by address (0:1:0).
    HostIo& pass = newIo(QobIoCmd::MemberPassThrough, 1u << 8, 0);
    // The address travels in the LBA field with the target in the second byte, so 1 << 8 names
    // target 1, the disk with index 1.
    issue(raidDev, pass);
    ASSERT_TRUE(pass.done);
    EXPECT_EQ(pass.status, 0);
    EXPECT_EQ(disks[0].count(QobIoCmd::MemberPassThrough), 0u);
    EXPECT_EQ(disks[1].count(QobIoCmd::MemberPassThrough), 1u);
    EXPECT_EQ(raidDev->volume->activeHostReqs, 0);
}

// While the volume migrates, a request below the moving window goes to one
// map, above it to the other, and one that straddles it is split there. The
// second map here lies 2048 blocks further into the members, so each map's
// blocks can be read back apart.
TEST_F(VolumeIoTest, RequestsAreSplitAtTheMigrationBoundary) {
    RaidDev* raidDev = twoDiskVolume();
    RaidVol* vol = raidDev->volume;
    vol->highMap->startLba += 2048;
    const ULONG64 d = 1000;
    const size_t volumeBytes = static_cast<size_t>(raidDev->capacity) * 512;
    // Expected contents of each map, addressed by volume block. They are kept across the cases
    // because later ranges overlap earlier ones, and blocks a case did not touch must still hold
    // what was there before.
    std::vector<uint8_t> lowImage(volumeBytes, 0);
    std::vector<uint8_t> highImage(volumeBytes, 0);
    struct Case {
        const char* what;
        UCHAR direction;
        ULONG64 lba;
        ULONG blocks;
    };
    // With d = 1000, the first case covers 992 to 1007 and sends 8 blocks to each map. The
    // downward one covers 993 to 1008: 993 to 1000 go to the high map and 1001 to 1008 to the low
    // one. The large one covers 700 to 1399, 300 blocks low and 400 high.
    const Case cases[] = {
        {"upward, straddling", 1, d - 8, 16},
        {"upward, below", 1, d - 40, 16},
        {"upward, above", 1, d + 40, 16},
        {"downward, straddling", 0, d - 7, 16},
        {"upward, large and straddling", 1, d - 300, 700},
    };
    // With migrating at 0 a read goes whole to the low map, so swapping the pointers lets the same
    // path read the high one. The swap is undone at once, but migrating stays 0, which is why each
    // case sets it again.
    auto readMap = [&](bool high, ULONG64 lba, ULONG blocks) {
        vol->migrating = 0;
        if (high) {
            std::swap(vol->lowMap, vol->highMap);
        }
        HostIo& read = newIo(QobIoCmd::Read, lba, blocks * 512);
        issue(raidDev, read);
        if (high) {
            std::swap(vol->lowMap, vol->highMap);
        }
        EXPECT_EQ(read.status, 0);
        return read.data;
    };
    uint64_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vol->migrating = 1;
        vol->direction = c.direction;
        // Setting both ends to d narrows the window to a single point, so each block belongs
        // clearly to one map.
        vol->windowLow = d;
        vol->windowHigh = d;
        HostIo& write = newIo(QobIoCmd::Write, c.lba, c.blocks * 512, ++seed);
        issue(raidDev, write);
        ASSERT_TRUE(write.done);
        EXPECT_EQ(write.status, 0);
        // Upward the moved part lies below the window's low end on the new
        // map; downward above its high end.
        const ULONG64 boundary = c.direction == 1 ? d : d + 1;
        // Files the written data under the map that should have received each block. Direction 1
        // puts the blocks below the boundary on the low map, direction 0 those from the boundary
        // upward.
        for (ULONG i = 0; i < c.blocks; ++i) {
            const bool nearPart = c.lba + i < boundary;
            const bool toLow = c.direction == 1 ? nearPart : !nearPart;
            std::vector<uint8_t>& image = toLow ? lowImage : highImage;
            std::memcpy(image.data() + (c.lba + i) * 512, write.data.data() + i * 512, 512);
        }

        HostIo& trim = newIo(QobIoCmd::Trim, 0, 40);
        issue(raidDev, trim);
        ASSERT_TRUE(trim.done) << "nothing is unmapped under a moving layout";
        EXPECT_EQ(trim.status, 0);
        HostIo& read = newIo(QobIoCmd::Read, c.lba, c.blocks * 512);
        issue(raidDev, read);
        ASSERT_TRUE(read.done);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.data, write.data) << "reads are split as the writes were";

        // Each map is read over the whole range, not only over its part, so a block written to the
        // wrong map shows as well as one missing from the right map.
        const size_t at = static_cast<size_t>(c.lba) * 512;
        const size_t bytes = static_cast<size_t>(c.blocks) * 512;
        EXPECT_TRUE(readMap(false, c.lba, c.blocks) ==
                    std::vector<uint8_t>(lowImage.begin() + at, lowImage.begin() + at + bytes))
            << "the old layout holds exactly its part";
        EXPECT_TRUE(readMap(true, c.lba, c.blocks) ==
                    std::vector<uint8_t>(highImage.begin() + at, highImage.begin() + at + bytes))
            << "the new layout holds exactly its part";
        EXPECT_EQ(vol->activeHostReqs, 0);
        EXPECT_EQ(vol->reqsInFlight, 0);
        EXPECT_FALSE(vol->lockSet.anyHeld());
    }
    vol->migrating = 0;
    EXPECT_EQ(raidDev->writesUnreplied, 0u);
    EXPECT_FALSE(aborted());
}

// A unit control to D3 reaches the members only when every volume of the
// array is in D3.
TEST_F(VolumeIoTest, D3ReachesTheDisksWithTheArraysLastVolume) {
    struct Call {
        void* device;
        ULONG type;
        UCHAR target;  // of the address the member saw
    };
    // Static so that the callback can reach it without a capture, and cleared because it outlives
    // the test body.
    static std::vector<Call> calls;
    calls.clear();
    static host::Services services{};
    services.unitControl = [](void* device, ULONG type, void* parameters) -> ULONG {
        const auto* address =
            reinterpret_cast<const STOR_ADDRESS_BTL8*>(static_cast<STOR_UNIT_CONTROL_POWER*>(parameters)->Address);
        // The target is copied during the call because the engine changes the address only for the
        // time of the call and then puts the caller's back.
        calls.push_back({device, type, address->Target});
        return 0;
    };
    host::installServices(&services);
    addDisks(2, 1u << 16);
    makePools();
    TestArray& array = makeArray({0, 1});
    RaidDev* a = makeVolume(array, "A", 64, 4096, 0).raidDev;
    RaidDev* b = makeVolume(array, "B", 64, 4096, 4096).raidDev;
    STOR_ADDRESS address{};
    STOR_UNIT_CONTROL_POWER power{&address, 0, StorPowerDeviceD3};
    ULONG result = 1;
    onWorker([&] { result = a->unitControl(ScsiUnitPower, &power); });
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(calls.empty()) << "the other volume still runs";
    EXPECT_EQ(a->volume->inD3, 1);
    EXPECT_EQ(a->lastD3PowerAction, 0);
    // B is the last volume of the array to reach D3, so this call goes out to both members. The
    // caller's address is all zeros, and target 1 in the second call shows that each member gets
    // its own.
    onWorker([&] { result = b->unitControl(ScsiUnitPower, &power); });
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(calls.size(), 2u) << "every member of the last volume";
    EXPECT_EQ(calls[0].type, static_cast<ULONG>(ScsiUnitPower));
    EXPECT_EQ(calls[0].device, &disks[0]);
    EXPECT_EQ(calls[0].target, 0) << "addressed to the member itself";
    EXPECT_EQ(calls[1].target, 1);
    EXPECT_EQ(power.Address, &address) << "the caller's address is put back";
    host::installServices(nullptr);
}

TEST_F(VolumeIoTest, AVolumeWhoseLayoutWasRefusedFailsItsRequests) {
    addDisks(2, 1u << 16);
    makePools();
    TestArray& array = makeArray({0, 1});
    TestVolume& made = makeVolume(array, "Vol", 64, 8192);
    // The metadata names a level the engine has no map for: the volume is
    // built without maps.
    made.cfg->volume.maps[0].level = 6;
    // A second RaidDev is built from the altered record, since the one from makeVolume already has
    // its maps. It is passed slot 1 but not entered in the engine's table.
    RaidDev* raidDev = nullptr;
    onWorker([&] {
        void* place = MemoryMgr::memAlloc(&qob(), sizeof(RaidDev));
        ASSERT_NE(place, nullptr);
        raidDev = new (place) RaidDev(&qob(), 1, made.cfg.get());
    });
    ASSERT_NE(raidDev, nullptr);
    ASSERT_NE(raidDev->volume, nullptr);
    ASSERT_EQ(raidDev->volume->lowMap, nullptr);

    struct Case {
        UCHAR command;
        USHORT status;
        USHORT detail;
    };
    // Shutdown needs no map and succeeds on such a volume; the others have no member to go to and
    // are refused.
    const Case cases[] = {
        {QobIoCmd::Read, kQobStatusError, QobIoDetail::DeviceUnusable},
        {QobIoCmd::Write, kQobStatusError, QobIoDetail::DeviceUnusable},
        {QobIoCmd::WriteLong, kQobStatusError, QobIoDetail::DeviceUnusable},
        {QobIoCmd::Trim, kQobStatusError, QobIoDetail::DeviceUnusable},
        {QobIoCmd::MemberPassThrough, kQobStatusError, QobIoDetail::DeviceUnusable},
        {QobIoCmd::Shutdown, 0, 0},
    };
    for (const Case& c : cases) {
        HostIo& io = newIo(c.command, 0, 4096, 7);
        issue(raidDev, io);
        EXPECT_TRUE(io.done) << static_cast<int>(c.command);
        // A refusal must complete the request exactly once and give back its admission, which the
        // two counts after the loop confirm.
        EXPECT_EQ(io.completions, 1) << static_cast<int>(c.command);
        EXPECT_EQ(io.status, c.status) << static_cast<int>(c.command);
        EXPECT_EQ(io.detail, c.detail) << static_cast<int>(c.command);
    }
    EXPECT_EQ(raidDev->volume->activeHostReqs, 0);
    EXPECT_EQ(raidDev->writesUnreplied, 0u);
}

}  // namespace
}  // namespace voltest
