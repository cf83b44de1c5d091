// RAID requests: admission of a request against its SGL, the failed-member
// list, multi-request mode over a long fragmented request, and the pools.
#include <gtest/gtest.h>

#include "engine_maps/MapHarness.h"
#include "raid/engine/RaidQob.h"

namespace maptest {
namespace {

// Drives the RAID request layer over three fake disks and small pools. The admission test submits
// through a map, and the pool tests call the pools directly on the worker. The multi-request tests
// bind a host request, give it a piece size with initMultiRequest, start it on the map and drain
// until it ends. SetUp leaves 8 member requests and 4 plain RAID requests free, and several tests
// compare the free counts with these numbers at their end to show that nothing stayed out.
class RaidReqTest : public MapHarness {
protected:
    void SetUp() override {
        MapHarness::SetUp();
        addDisks(3, 1 << 14);
        makePools(8, 4, 2);
    }
};

TEST_F(RaidReqTest, ARequestWhoseSglIsShorterThanItsByteCountIsRefusedAtAdmission) {
    RaidMap* map = makeMap(record(2, 16, 4096));
    // The list covers 4096 bytes, half of the 8192 asked for, so 8 of the 16 sectors would have no
    // memory behind them.
    HostBuffer buffer = flatBuffer(4096, 1);
    for (UCHAR command : {QobIoCmd::Read, QobIoCmd::Write}) {
        HostRequest request;
        submit(map, request, command, 0, 8192, &buffer);
        EXPECT_EQ(request.status, kQobStatusError);
        EXPECT_EQ(request.detail, QobIoDetail::InvalidRequest);
        EXPECT_EQ(request.completions, 1);
    }
    HostRequest none;
    submit(map, none, QobIoCmd::Read, 0, 512, nullptr);
    EXPECT_EQ(none.detail, QobIoDetail::InvalidRequest) << "no list at all";
    for (const FakeDisk& disk : disks) {
        EXPECT_TRUE(disk.commands.empty());
    }
    // After three refused requests both pools must be as full as SetUp left them.
    EXPECT_EQ(mdrPool.freeCount, 8u);
    EXPECT_EQ(reqPools.pools[kRaidReqPoolPlain].freeCount, 4u);
}

TEST_F(RaidReqTest, FailedMembersAreListedOnce) {
    FailedMemberList list{};
    list.add(3);
    list.add(1);
    list.add(3);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.index[0], 3);
    EXPECT_EQ(list.index[1], 1);
    RaidReq* other = nullptr;
    // The pool delivers a request through the event's callback as an integer argument, so the
    // lambda casts it back and stores it in other through the context pointer.
    onWorker([&] {
        QueuedQobEvent w{{[](void* s, ULONG_PTR r) { *static_cast<RaidReq**>(s) = reinterpret_cast<RaidReq*>(r); },
                          &other, 0},
                         nullptr};
        reqPools.allocRaidReq(kRaidReqPoolPlain, &w);
    });
    ASSERT_NE(other, nullptr);
    other->failedMembers.clear();
    other->failedMembers.add(1);
    other->failedMembers.add(5);
    // Merging keeps the order and the one-entry rule: 1 is in the list already, so only 5 is
    // appended, giving 3, 1, 5.
    list.addFromReq(other);
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(list.index[2], 5);
    onWorker([&] { other->release(); });
}

TEST_F(RaidReqTest, PoolWaitersGetReleasedRequestsFirstInFirstOut) {
    std::vector<RaidReq*> got;
    // The waiters live outside the worker lambda because two of them stay queued after it returns
    // and are served by later releases.
    std::vector<QueuedQobEvent> waiters(6);
    // The callback is a lambda without captures, so it reaches got through a static pointer that
    // is set anew in each run.
    static std::vector<RaidReq*>* sink;
    sink = &got;
    onWorker([&] {
        for (auto& w : waiters) {
            w = {{[](void*, ULONG_PTR r) { sink->push_back(reinterpret_cast<RaidReq*>(r)); }, nullptr, 0}, nullptr};
            reqPools.allocRaidReq(kRaidReqPoolPlain, &w);
        }
    });
    ASSERT_EQ(got.size(), 4u) << "four in the pool; two wait";
    onWorker([&] { got[2]->release(); });
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4], got[2]) << "straight to the first waiter";
    // One waiter is left for two releases: got[0] goes to it and becomes got[5], while got[1]
    // returns to the free list, hence the free count of 1.
    onWorker([&] {
        got[0]->release();
        got[1]->release();
    });
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[5], got[0]);
    EXPECT_EQ(reqPools.pools[kRaidReqPoolPlain].freeCount, 1u);
    // got[4] and got[5] are the reissued got[2] and got[0], so these three releases and the free
    // got[1] make 4, with each allocation released once.
    onWorker([&] {
        got[3]->release();
        got[4]->release();
        got[5]->release();
    });
    EXPECT_EQ(reqPools.pools[kRaidReqPoolPlain].freeCount, 4u);
}

TEST_F(RaidReqTest, RequestBlocksAreMadeOnceWithEveryKindAndAReserve) {
    RaidQob& engine = qob();
    engine.initParms.mdrCount = 40;
    engine.initParms.raidReqCount = 5;
    engine.initParms.raid5ReqCount = 3;
    engine.initParms.raidDgReqCount = 2;
    // The floor lies under a fifth of 40, so the first run shows the fraction at work (8 over 6)
    // and the second run the floor.
    engine.initParms.minimumMdrs = 6;
    ASSERT_TRUE(RaidReqPools::createReqBlocks(&engine));
    RaidReqPools& pools = *engine.raidReqPools;
    EXPECT_EQ(pools.madeMdrs, 40u);
    EXPECT_EQ(engine.mdrPool->freeCount, 40u);
    EXPECT_EQ(engine.mdrPool->reserve, 8u) << "a fifth of 40";
    EXPECT_EQ(pools.pools[kRaidReqPoolPlain].freeCount, 5u);
    EXPECT_EQ(pools.pools[kRaidReqPoolParity].freeCount, 3u);
    EXPECT_EQ(pools.pools[kRaidReqPoolDegraded].freeCount, 2u);
    EXPECT_FALSE(aborted());

    // A cached area that holds a few member requests and nothing more.
    auto* small = static_cast<UCHAR*>(m().allocateBuffer(200 * 1024, 4096));
    engine.memory.setAreas(small, 200 * 1024, nullptr, 0);
    // A fifth of the requested 100 would be 20, so the reserve of 6 expected below shows that the
    // requested count does not set it when memory runs out.
    engine.initParms.mdrCount = 100;
    EXPECT_FALSE(RaidReqPools::createReqBlocks(&engine));
    EXPECT_TRUE(aborted());
    EXPECT_TRUE(traced("RaidQob::createReqBlocks: Not enough cached memory!"));
    EXPECT_EQ(engine.mdrPool->reserve, 6u) << "never below 6";
}

TEST_F(RaidReqTest, AParityRequestWithoutRoomForItsPageArrayIsNotCountedAsMade) {
    RaidQob& engine = qob();
    // Room for the request itself but not for the page-address array after it.
    auto* area = static_cast<UCHAR*>(m().allocateBuffer(4096, 4096));
    engine.memory.setAreas(area, sizeof(Raid5Req) + 8, nullptr, 0);
    RaidReqPools pools{};
    // The area ends 8 bytes after the request, so the page array does not fit. The half-built
    // request must stay off the free list, or a later taker would get it without its array.
    EXPECT_EQ(pools.create(&engine, kRaidReqPoolParity, 1), 0u);
    EXPECT_EQ(pools.pools[kRaidReqPoolParity].freeCount, 0u);
    EXPECT_EQ(pools.pools[kRaidReqPoolParity].freeList, nullptr);
}

// Starts requests on the map by hand instead of through submit, because initMultiRequest has to
// set the piece size between binding and the first read or write.
class MultiRequestTest : public RaidReqTest {
protected:
    struct Run {
        HostRequest request;
        int pieces = 0;
    };
    // A read or write in pieces of at most maxBytes through a map.
    void runMulti(RaidMap* map, Run& run, UCHAR command, ULONG64 lba, ULONG bytes, const HostBuffer& buffer,
                  ULONG maxBytes) {
        onWorker([&] {
            dispatchPrepared(map, run.request, command, lba, bytes, buffer);
            RaidReq* r = run.request.raidReq;
            r->initMultiRequest(maxBytes);
            if (command == QobIoCmd::Read) {
                map->read(r);
            } else {
                map->write(r, 0);
            }
        });
        drain();
    }
    void dispatchPrepared(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                          const HostBuffer& buffer) {
        // Binding sets request.raidReq, which the callers read right after this returns.
        ASSERT_TRUE(bindHostRequest(reqPools, map, request, command, lba, bytes, &buffer));
    }
};

TEST_F(MultiRequestTest, ALongFragmentedRequestRunsInPiecesThatFitTheRequestsOwnList) {
    RaidMap* map = makeMap(record(3, 8, 4096));
    const ULONG bytes = 64 * 1024;
    // More discontiguous runs than the request's own list holds, with
    // sector ends inside fragments.
    HostBuffer source = fragmentedBuffer(bytes, {700, 300, 4096, 13, 511}, 11);
    Run write;
    // With maxBytes equal to the whole length the byte limit cuts nothing, so only the list's
    // capacity can split the write. LBA 5 lies inside an 8-sector strip, which leaves 3 sectors
    // for the first strip.
    runMulti(map, write, QobIoCmd::Write, 5, bytes, source, bytes);
    ASSERT_TRUE(write.request.done);
    EXPECT_EQ(write.request.status, 0);
    EXPECT_EQ(write.request.completions, 1);
    EXPECT_FALSE(aborted());

    HostBuffer back = fragmentedBuffer(bytes, {1000, 24, 4096}, 12);
    Run read;
    // Here the byte limit cuts too: 64 KiB at 16 KiB a piece needs at least 4 pieces.
    runMulti(map, read, QobIoCmd::Read, 5, bytes, back, 16 * 1024);
    ASSERT_TRUE(read.request.done);
    EXPECT_EQ(read.request.status, 0);
    EXPECT_EQ(gather(back, bytes), gather(source, bytes));
    // Host fragments of 13 or 511 bytes end inside sectors, yet a member command must still carry
    // whole sectors.
    for (const FakeDisk& disk : disks) {
        for (const DiskCommand& c : disk.commands) {
            EXPECT_EQ(c.bytes % 512, 0u);
        }
    }
    EXPECT_EQ(mdrPool.freeCount, 8u);
}

TEST_F(MultiRequestTest, AFailedPieceEndsTheRequestOnceWithItsFailure) {
    RaidMap* map = makeMap(record(3, 8, 4096));
    const ULONG bytes = 32 * 1024;
    HostBuffer buffer = flatBuffer(bytes, 3);
    // The second piece (bytes 8 KiB..16 KiB = LBAs 16..31) lies on members
    // 2 and 0; member 2 fails it.
    disks[2].failNextDetail = 0;
    Run run;
    onWorker([&] {
        dispatchPrepared(map, run.request, QobIoCmd::Read, 0, bytes, buffer);
        RaidReq* r = run.request.raidReq;
        r->initMultiRequest(8 * 1024);
        map->read(r);
    });
    drain();
    ASSERT_TRUE(run.request.done);
    EXPECT_EQ(run.request.status, 0);

    // Pieces of 16 sectors over strips of 8 put the first piece on members 0 and 1, so member 2's
    // next command belongs to the second piece. The earlier run is drained, so none of its
    // commands can take the failure.
    disks[2].failNextDetail = QobIoDetail::MediumError;
    Run failing;
    onWorker([&] {
        dispatchPrepared(map, failing.request, QobIoCmd::Read, 0, bytes, buffer);
        RaidReq* r = failing.request.raidReq;
        r->initMultiRequest(8 * 1024);
        map->read(r);
    });
    drain();
    ASSERT_TRUE(failing.request.done);
    EXPECT_EQ(failing.request.completions, 1);
    EXPECT_EQ(failing.request.status, 6);
    EXPECT_EQ(failing.request.detail, QobIoDetail::MediumError);
    EXPECT_EQ(mdrPool.freeCount, 8u);
}

}  // namespace
}  // namespace maptest
