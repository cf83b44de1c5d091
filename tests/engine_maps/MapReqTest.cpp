// Map requests: how a volume request is cut into member requests, the pool
// of member requests and its FIFO of waiters, member health and known bad
// blocks, pass-through to one member, and SGLs of sub-sector fragments.
#include <gtest/gtest.h>

#include "engine_maps/MapHarness.h"
#include "raid/engine/IntervalTree.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"

namespace maptest {
namespace {

// Drives RaidMap and MapReq over six RAM disks and checks what the members saw, what status the
// host got and how many member requests are back in the pool. A test sizes the pool with makePools
// before it makes a map. Host requests then go through submit, which runs until everything
// settled, or through start, which leaves them pending so that waiting can be observed. Tests that
// need a RaidReq or MapReq of their own work on it inside onWorker and release it themselves. The
// command logs grow during a test, so later counts include earlier commands.
class MapReqTest : public MapHarness {
protected:
    void SetUp() override {
        MapHarness::SetUp();
        addDisks(6, 1 << 20);
    }
    // Reads the block store directly, past the map and the command log, so a check neither depends
    // on the mapping under test nor adds to disks[member].commands. The LBA is the disk's own and
    // includes the map's startLba. The division by 512 drops a remainder, so ask for whole
    // sectors.
    std::vector<uint8_t> readMember(int member, ULONG64 lba, ULONG bytes) {
        std::vector<uint8_t> out(bytes);
        disks[member].store->read(lba, bytes / 512, out);
        return out;
    }
};

// The strip is 128 blocks or 64 KiB, so 256 KiB covers strips 0 to 3. Member 0 holds strips 0 and
// 2 at its LBAs 0 and 128, which are adjacent there though not in the volume, and the two merge
// into one 128 KiB command. That is exactly the default maxTransfer of 0x20000, so no further cut
// is due.
TEST_F(MapReqTest, ConsecutiveStripsOfAMemberBecomeOneRequestPerPass) {
    makePools(8);
    RaidMap* map = makeMap(record(2, 128, 1 << 16));
    HostBuffer buffer = flatBuffer(256 * 1024, 1);
    HostRequest request;
    submit(map, request, QobIoCmd::Read, 0, 256 * 1024, &buffer);
    EXPECT_EQ(request.status, 0);
    ASSERT_EQ(disks[0].commands.size(), 1u);
    ASSERT_EQ(disks[1].commands.size(), 1u);
    EXPECT_EQ(disks[0].commands[0].lba, 0u);
    EXPECT_EQ(disks[0].commands[0].bytes, 128u * 1024);
    EXPECT_EQ(disks[1].commands[0].lba, 0u);
    EXPECT_EQ(disks[1].commands[0].bytes, 128u * 1024);
    EXPECT_EQ(mdrPool.freeCount, 8u) << "every member request went back";
    EXPECT_FALSE(aborted());
}

TEST_F(MapReqTest, ARequestAcrossAStripEndSpansTwoMembersUnlessTheMapHasOne) {
    makePools(8);
    RaidMap* map = makeMap(record(4, 64, 1 << 16, 1000));
    HostBuffer buffer = flatBuffer(4096, 2);
    HostRequest write;
    // Eight blocks from LBA 63: block 63 is the last of strip 0 and goes to member 0 at 1000 + 63.
    // Blocks 64 to 70 open strip 1 and go to member 1 at 1000 + 0, seven blocks or 3584 bytes.
    submit(map, write, QobIoCmd::Write, 63, 4096, &buffer);
    EXPECT_EQ(write.status, 0);
    ASSERT_EQ(disks[0].commands.size(), 1u);
    ASSERT_EQ(disks[1].commands.size(), 1u);
    EXPECT_EQ(disks[0].commands[0].lba, 1000u + 63);
    EXPECT_EQ(disks[0].commands[0].bytes, 512u);
    EXPECT_EQ(disks[1].commands[0].lba, 1000u);
    EXPECT_EQ(disks[1].commands[0].bytes, 3584u);
    auto data = gather(buffer, 4096);
    auto m0 = readMember(0, 1063, 512);
    auto m1 = readMember(1, 1000, 3584);
    EXPECT_TRUE(std::equal(m0.begin(), m0.end(), data.begin()));
    EXPECT_TRUE(std::equal(m1.begin(), m1.end(), data.begin() + 512));

    RaidMap* single = makeMap(record(1, 64, 1 << 16));
    HostRequest read;
    submit(single, read, QobIoCmd::Read, 63, 4096, &buffer);
    EXPECT_EQ(read.status, 0);
    // The count of 2 includes the write above, since both maps use disk 0 and its log is not
    // cleared between them.
    EXPECT_EQ(disks[0].commands.size(), 2u);
    EXPECT_EQ(disks[0].commands.back().bytes, 4096u) << "one member: the request goes whole";
}

TEST_F(MapReqTest, PoolWaitersAreServedStrictlyInOrder) {
    makePools(2);
    RaidMap* map = makeMap(record(4, 8, 4096));
    RaidReq* owner = nullptr;
    onWorker([&] {
        // The pool hands over a RaidReq by calling the waiter with the request as the ULONG_PTR
        // argument; the lambda stores it through the slot pointer into owner.
        QueuedQobEvent waiter{{[](void* slot, ULONG_PTR r) { *static_cast<RaidReq**>(slot) = reinterpret_cast<RaidReq*>(r); },
                               &owner, 0},
                              nullptr};
        reqPools.allocRaidReq(kRaidReqPoolPlain, &waiter);
    });
    ASSERT_NE(owner, nullptr);
    owner->map = map;
    std::vector<int> order;
    // The callback must convert to a plain function pointer and so cannot capture; it reaches this
    // test's vector through a static pointer.
    static std::vector<int>* log;
    log = &order;
    auto note = [](void* mapReq, ULONG_PTR) {
        auto* self = static_cast<MapReq*>(mapReq);
        log->push_back(self == &self->owner->mapReqs[1] ? 1 : 2);
    };
    onWorker([&] {
        MapReq& holder = owner->mapReqs[0];
        holder.map = map;
        // Takes one of the two member requests at once, so the call returns true and note is not
        // called. Only allocations that had to wait are logged.
        ASSERT_TRUE(holder.allocMemberDiskReqs(1, 1, note));
        MapReq& big = owner->mapReqs[1];
        big.map = map;
        EXPECT_FALSE(big.allocMemberDiskReqs(3, 3, note)) << "3 wanted, 1 free";
        MapReq& small = owner->mapReqs[2];
        small.map = map;
        EXPECT_FALSE(small.allocMemberDiskReqs(1, 1, note)) << "queues behind the older waiter";
        EXPECT_EQ(mdrPool.freeCount, 1u);
    });
    EXPECT_TRUE(order.empty());
    // Brings the free count to 2, still short of the 3 that big wants. Small could run with 1 but
    // stays behind big; if it were let through, a steady flow of small requests could starve a
    // large one.
    onWorker([&] { owner->mapReqs[0].freeMemberDiskReqs(&owner->mapReqs[0].mdrList); });
    EXPECT_TRUE(order.empty()) << "two free are not enough for the head waiter, and nobody overtakes it";
    onWorker([&] {
        // One more from outside the pool's view: give the pool a third one.
        void* place = MemoryMgr::memAlloc(&qob(), sizeof(MemberDiskReq));
        auto* extra = new (place) MemberDiskReq(&qob(), kMdrPoolSglWords);
        mdrPool.push(extra);
        // The holder's list was already given back, so the third free request comes from the push.
        // With three free the head waiter is served and takes them all, which is why only 1 is in
        // the log and small still waits.
        owner->mapReqs[0].freeMemberDiskReqs(&owner->mapReqs[0].mdrList);
    });
    ASSERT_EQ(order, (std::vector<int>{1}));
    onWorker([&] { owner->mapReqs[1].freeMemberDiskReqs(&owner->mapReqs[1].mdrList); });
    ASSERT_EQ(order, (std::vector<int>{1, 2}));
    onWorker([&] {
        owner->mapReqs[2].freeMemberDiskReqs(&owner->mapReqs[2].mdrList);
        owner->release();
    });
    EXPECT_EQ(mdrPool.freeCount, 3u);
}

TEST_F(MapReqTest, ACommandToAllMembersGoesOneAtATimeFromTheHighest) {
    makePools(8);
    RaidMap* map = makeMap(record(4, 8, 4096));
    HostRequest request;
    // Shutdown carries no data, hence zero bytes and no buffer. The map has members 0 to 3 of the
    // six disks, and the request counts as done only when each of those has answered.
    start(map, request, QobIoCmd::Shutdown, 0, 0, nullptr);
    drain();
    ASSERT_TRUE(request.done);
    EXPECT_EQ(request.status, 0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(disks[i].commands.size(), 1u) << i;
        EXPECT_EQ(disks[i].commands[0].command, QobIoCmd::Shutdown);
    }
    EXPECT_TRUE(traced("RaidMap::shutDown:"));
}

TEST_F(MapReqTest, ReadsOfAKnownBadBlockFailUntilARewriteClearsIt) {
    makePools(8);
    RaidMap* map = makeMap(record(2, 16, 4096, 2048));
    // Member 1 has disk LBA 2048 + 20 recorded bad (volume LBA 16 + 4 lies
    // there: strip 1, row 0).
    IntervalTree tree;
    tree.init();
    disks[1].disk->badBlocks = &tree;
    IntervalTreeNode node{};
    // The bad range is kept in disk LBAs, with startLba included, and both ends are inclusive.
    // Volume LBA 20 is block 4 of strip 1, which is row 0 of member 1, so it lies at 2048 + 4 =
    // 2052.
    node.start = 2048 + 4;
    node.end = 2048 + 4;
    tree.insert(&node);
    // Stands in for the engine's hook that forgets bad blocks after a good write. It removes one
    // overlapping node at a time until findOverlap returns null, so a range touching several nodes
    // clears them all. The nodes belong to the caller and are not freed here.
    qob().removeBadBlocks = [](RaidQob*, Disk* disk, ULONG64 first, ULONG64 last) {
        while (IntervalTreeNode* hit = disk->badBlocks->findOverlap(first, last)) {
            disk->badBlocks->remove(hit);
        }
    };

    HostBuffer buffer = flatBuffer(8 * 512, 3);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 16, 8 * 512, &buffer);
    EXPECT_EQ(read.status, 6);
    EXPECT_EQ(read.detail, QobIoDetail::KnownBadBlock);
    EXPECT_TRUE(disks[1].commands.empty()) << "a known bad block is not read";

    HostRequest elsewhere;
    submit(map, elsewhere, QobIoCmd::Read, 0, 8 * 512, &buffer);
    EXPECT_EQ(elsewhere.status, 0) << "the range on the other member is fine";

    HostRequest rewrite;
    // Volume LBAs 16 to 23 map to member 1 at 2048 to 2055, which includes the bad 2052. Unlike a
    // read, a write must reach the disk despite the record, because rewriting is what makes the
    // block good again.
    submit(map, rewrite, QobIoCmd::Write, 16, 8 * 512, &buffer);
    EXPECT_EQ(rewrite.status, 0);
    EXPECT_TRUE(tree.empty()) << "the good write cleared the range it covered";

    HostRequest again;
    submit(map, again, QobIoCmd::Read, 16, 8 * 512, &buffer);
    EXPECT_EQ(again.status, 0);
    // The tree and its node are locals of this test, while the disk lives on until TearDown; the
    // pointer has to go before they do.
    disks[1].disk->badBlocks = nullptr;
    qob().removeBadBlocks = nullptr;
}

TEST_F(MapReqTest, PassThroughGoesToTheAddressedMemberOrFailsForANonMember) {
    makePools(8);
    RaidMap* map = makeMap(record(3, 16, 4096));
    HostRequest toMember;
    // For a pass-through the LBA argument carries the member's address instead of a block. Member
    // i sits at 0:i:0 with i in the second byte, so 2 << 8 selects member 2.
    submit(map, toMember, QobIoCmd::MemberPassThrough, 2 << 8, 0, nullptr);
    EXPECT_EQ(toMember.status, 0);
    ASSERT_EQ(disks[2].commands.size(), 1u);
    EXPECT_EQ(disks[2].commands[0].command, QobIoCmd::MemberPassThrough);
    EXPECT_TRUE(disks[0].commands.empty());

    HostRequest toStranger;
    // Disk 5 exists in the harness but is not one of this map's three members. The address must
    // match a member of the map, not just a known disk.
    submit(map, toStranger, QobIoCmd::MemberPassThrough, 5 << 8, 0, nullptr);
    EXPECT_EQ(toStranger.status, kQobStatusError);
    EXPECT_EQ(toStranger.detail, QobIoDetail::InvalidTarget);
    EXPECT_TRUE(disks[0].commands.empty()) << "never member 0 by default";
    EXPECT_EQ(mdrPool.freeCount, 8u);
}

TEST_F(MapReqTest, APassThroughWaitsForAMemberRequestInsteadOfHanging) {
    makePools(1);
    RaidMap* map = makeMap(record(2, 16, 4096));
    disks[0].refuseNext = 0;
    HostBuffer buffer = flatBuffer(512, 4);
    // The one member request is busy while the host queue refuses it.
    disks[1].refuseNext = 1000000;
    HostRequest busy;
    start(map, busy, QobIoCmd::Read, 16, 512, &buffer);
    HostRequest passThrough;
    start(map, passThrough, QobIoCmd::MemberPassThrough, 0, 0, nullptr);
    EXPECT_FALSE(passThrough.done);
    // Cleared before retryRefused, or the retry would be refused again. Once the read completes,
    // its member request returns to the pool and goes to the waiting pass-through, which then
    // reaches member 0.
    disks[1].refuseNext = 0;
    onWorker([&] { disks[1].disk->retryRefused(); });
    drain();
    EXPECT_TRUE(busy.done);
    ASSERT_TRUE(passThrough.done) << "served once the member request came back";
    EXPECT_EQ(passThrough.status, 0);
    EXPECT_EQ(disks[0].commands.size(), 1u);
}

TEST_F(MapReqTest, SubSectorFragmentsNeverRunPastTheMemberRequestArea) {
    makePools(8);
    RaidMap* map = makeMap(record(2, 256, 1 << 16));
    // Pages are no limit here: the area is.
    for (FakeDisk& disk : disks) {
        disk.disk->sglPageLimit = 4000;
    }
    // 600 fragments of 7 bytes and some larger ones: far more elements than
    // one member request's area holds, with sector ends inside fragments.
    const ULONG bytes = 96 * 1024;
    HostBuffer buffer = fragmentedBuffer(bytes, {7, 7, 7, 7, 7, 300, 5, 7, 11}, 5);
    HostRequest write;
    submit(map, write, QobIoCmd::Write, 0, bytes, &buffer);
    ASSERT_EQ(write.status, 0) << write.detail;
    for (const FakeDisk& disk : disks) {
        EXPECT_LE(disk.largestSglBytes, 8224u);
        // Fragments of 7 or 300 bytes end in the middle of sectors, yet a disk command must carry
        // whole ones. A pass that runs out of SGL room therefore has to stop at a sector end, not
        // at a fragment end.
        for (const DiskCommand& c : disk.commands) {
            EXPECT_EQ(c.bytes % 512, 0u);
        }
    }
    // The 96 KiB are 192 blocks, all inside the 256-block strip 0 on member 0, and stay below the
    // 0x20000 transfer limit. Neither of those calls for a second command, so only the SGL can.
    EXPECT_GT(disks[0].commands.size(), 1u) << "the area filled and a later pass carried the rest";
    HostBuffer readBack = fragmentedBuffer(bytes, {4096}, 6);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 0, bytes, &readBack);
    ASSERT_EQ(read.status, 0);
    EXPECT_EQ(gather(readBack, bytes), gather(buffer, bytes));
    EXPECT_FALSE(aborted());
}

TEST_F(MapReqTest, AnUnusableMemberFailsItsPieceWithoutReachingTheDisk) {
    makePools(8);
    RaidMap* map = makeMap(record(2, 16, 4096));
    // The 32 blocks are strip 0 on member 0 and strip 1 on member 1, so one piece has a usable
    // disk and the other has none. The failed piece decides the status of the whole request, and
    // its member request must still return to the pool.
    disks[1].disk->flags &= ~DiskFlag::Usable;
    HostBuffer buffer = flatBuffer(32 * 512, 7);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 0, 32 * 512, &buffer);
    EXPECT_EQ(read.status, 6);
    EXPECT_EQ(read.detail, QobIoDetail::Generic);
    EXPECT_TRUE(disks[1].commands.empty());
    EXPECT_EQ(mdrPool.freeCount, 8u);
}

TEST_F(MapReqTest, AStartAtOneMemberCarriesOnlyThatMembersPieces) {
    makePools(8);
    RaidMap* map = makeMap(record(4, 8, 4096));
    HostBuffer buffer = flatBuffer(64 * 512, 9);
    HostRequest request;
    // Static because the completion callback cannot capture; it is reset by hand since a static
    // keeps its value if the test is repeated in one process.
    static bool finished;
    finished = false;
    onWorker([&] {
        RaidReq* r = nullptr;
        QueuedQobEvent w{{[](void* s, ULONG_PTR x) { *static_cast<RaidReq**>(s) = reinterpret_cast<RaidReq*>(x); },
                          &r, 0},
                         nullptr};
        reqPools.allocRaidReq(kRaidReqPoolPlain, &w);
        // Does by hand what submit does, since the harness has no way to name a starting member.
        // The reply event stays empty because completion arrives through the callback given to
        // startAtMember, which also releases the RaidReq.
        request.io.init();
        request.io.command = QobIoCmd::Write;
        request.io.byteCount = 64 * 512;
        request.io.sgl = const_cast<SglEntry*>(buffer.sgl());
        request.io.sglLength = buffer.sglWords;
        ASSERT_TRUE(r->setupForHostIo(map, &request.io, QobEvent{}));
        request.raidReq = r;
        r->mapReqs[0].startAtMember(QobIoCmd::Write, kRaidMapFunctionCopy0, 0, 64 * 512, buffer.sgl(),
                                    static_cast<LONG>(buffer.sglWords),
                                    [](void* req, ULONG_PTR) {
                                        finished = true;
                                        static_cast<RaidReq*>(req)->release();
                                    },
                                    true, 2);
    });
    EXPECT_TRUE(finished);
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(disks[m].commands.size(), m == 2 ? 1u : 0u) << m;
    }
    ASSERT_EQ(disks[2].commands.size(), 1u);
    // The 64 blocks are strips 0 to 7 over four members. Member 2 has strip 2 at its LBA 0 and
    // strip 6 at its LBA 8, adjacent there, so 16 blocks go in one command. In the host buffer
    // strip 2 begins at block 16.
    EXPECT_EQ(disks[2].commands[0].bytes, 16u * 512) << "strips 2 and 6 of member 2, merged";
    auto data = gather(buffer, 64 * 512);
    auto strip2 = readMember(2, 0, 8 * 512);
    EXPECT_TRUE(std::equal(strip2.begin(), strip2.end(), data.begin() + 16 * 512));
    EXPECT_EQ(mdrPool.freeCount, 8u);
}

}  // namespace
}  // namespace maptest
