// Mirrors meeting faults on the whole engine: a medium error on the copy a
// read chose (the data comes from another copy, the sector is rewritten, no
// member fails), a sector no copy can give, read errors that fail a member
// only when they come close together, a member pulled while writes run
// (the writes go on; the first completion after it carries the news once),
// the copy a read takes, and trims that reach every copy.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/MemberIo.h"
#include "levels_mirror/MirrorFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"

namespace mirrortest {
namespace {

// The map begins at this LBA on each member disk. mapCopy gives LBAs counted from there, so a test
// must add kStart before it touches a disk, a fault list or a head position.
constexpr ULONG64 kStart = 64;
constexpr ULONG kStrip = 16;
// Starting at 64, a map ends at 64 + 2048 = 2112, well inside the 8192-sector disks. That leaves
// room for a second map directly behind the first, which the degraded RAID 10 check uses.
constexpr ULONG64 kPerMember = 2048;

// Makes the next read of `lba` choose copy 0.
void preferCopy0(Raid1Map* map, ULONG64 lba) {
    // Only two-copy maps choose by head position; the others take turns from readCursor. The
    // cursor moves on before it is used, so with 3 copies a value of 2 makes copy 0 the next one
    // read.
    if (map->copies != 2) {
        map->readCursor = map->copies - 1;
        return;
    }
    LONG m0 = 0;
    LONG m1 = 0;
    ULONG64 x0 = 0;
    ULONG64 x1 = 0;
    map->mapCopy(lba, 0, &m0, &x0);
    map->mapCopy(lba, 1, &m1, &x1);
    // Copy 0's disk is put exactly on the target, a distance of 0, and copy 1's at 2^40, far past
    // the end of the disk. The gap has to be real, because a tie goes to copy 1. Positions are
    // disk LBAs, hence kStart.
    map->members[m0].disk->lastLba = kStart + x0;
    map->members[m1].disk->lastLba = 1ull << 40;
}

// Returns a copy, so later changes to the model do not alter it. There is no bounds check: lba +
// sectors must stay within the model's volume.
std::vector<uint8_t> modelBytes(const maptest::ReferenceVolume& model, ULONG64 lba, ULONG sectors) {
    auto at = model.bytes.begin() + static_cast<ptrdiff_t>(lba * 512);
    return {at, at + static_cast<ptrdiff_t>(sectors) * 512};
}

// The drives write through from now on: what the fill left in their caches
// is on the medium, where the sector faults are.
#define commitCaches(disks)                                                \
    for (ULONG d = 0; d < static_cast<ULONG>(disks); ++d) {                \
        ASSERT_TRUE(h->disk(d).store().setWriteCacheEnabled(false)) << d; \
    }

// The member count need not be a multiple of the copies: 3 members with 2 copies and 5 with 3 are
// both used below.
struct Geometry {
    int members;
    int copies;
};

class MirrorMediumErrorTest : public MirrorTest, public ::testing::WithParamInterface<Geometry> {};

// Plants one bad sector under copy 0, steers a read onto it, then checks the three things the
// repair has to deliver: right data for the host, one rewritten sector on the medium, and a map
// with nothing failed or left busy.
TEST_P(MirrorMediumErrorTest, AMediumErrorOnCopyZeroIsServedFromAnotherCopyAndRewritten) {
    const Geometry g = GetParam();
    startWithDisks(g.members, 8192);
    Raid1Map* map = makeMirror(mirrorRecord(g.members, g.copies, kStrip, kPerMember, kStart));
    ASSERT_NE(map, nullptr);
    maptest::ReferenceVolume model(map->volumeBlocks());
    fillVolume(map, model, 77);
    ASSERT_FALSE(HasFatalFailure());
    commitCaches(g.members);

    // The read covers volume LBAs 32..63; sector 37 is bad on copy 0.
    LONG bad = 0;
    ULONG64 badLba = 0;
    map->mapCopy(37, 0, &bad, &badLba);
    hbxhw::media::BlockStore& store = h->disk(static_cast<ULONG>(bad)).store();
    store.lbaFaults().add(kStart + badLba, 1, {true, false, true});
    preferCopy0(map, 32);
    // Marks where the disk log stands now, so the search below skips the writes of the fill. A
    // read by itself writes nothing, so each write found after this mark belongs to the repair.
    const size_t before = h->diskIos().size();

    // Fragment sizes of 1000 and 513 bytes are no multiples of a sector, so sector data can
    // straddle fragments. Replacing the bad sector's data must then land at the right byte offset,
    // here 5 * 512 = 2560, and not simply at a fragment start.
    HostBuffer buffer = maptest::fragmentedBuffer(32 * 512, {1000, 4096, 513}, 5);
    HostRequest read = io(map, QobIoCmd::Read, 32, buffer, 32 * 512);
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.detail, 0);
    EXPECT_EQ(maptest::gather(buffer, 32 * 512), modelBytes(model, 32, 32)) << "the right data";

    // The bad sector was written back from a good copy, alone.
    bool rewritten = false;
    for (size_t i = before; i < h->diskIos().size(); ++i) {
        const enginetest::DiskIoRecord& r = h->diskIos()[i];
        if (r.command == QobIoCmd::Write) {
            EXPECT_EQ(r.disk, static_cast<ULONG>(bad));
            EXPECT_EQ(r.lba, kStart + badLba);
            EXPECT_EQ(r.byteCount, 512u);
            rewritten = true;
        }
    }
    EXPECT_TRUE(rewritten);
    EXPECT_FALSE(store.lbaFaults().at(kStart + badLba).has_value()) << "the drive reallocated the sector";
    // Looks at the medium of the repaired disk itself. A host read could not prove the repair,
    // since the other copy might have served it.
    std::vector<uint8_t> medium(512);
    ASSERT_TRUE(store.peekMedium(kStart + badLba, 1, medium));
    EXPECT_EQ(medium, modelBytes(model, 37, 1));

    // No member failed, nothing is left busy, and reads stay good.
    EXPECT_EQ(map->state, kRaidMapNormal);
    // The retry counter is what fails a member when errors come close together, so a repaired
    // medium error must leave it at 0; otherwise a few bad sectors would cost the whole member.
    for (LONG m = 0; m < map->memberCount; ++m) {
        EXPECT_EQ(map->members[m].failed, 0) << m;
        EXPECT_EQ(map->members[m].disk->readRetryErrors, 0) << "a medium error is no read-retry error";
    }
    EXPECT_EQ(map->busyCount, 0);
    EXPECT_FALSE(map->lockSet.anyHeld());
    // The first read moved the head positions or the cursor, so copy 0 has to be chosen anew.
    // Without that the second read could take the good copy and never touch the repaired sector.
    preferCopy0(map, 32);
    HostRequest again = io(map, QobIoCmd::Read, 32, buffer, 32 * 512);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(maptest::gather(buffer, 32 * 512), modelBytes(model, 32, 32));
    // Every descriptor taken for the read and its repair must be back in the pool; a lower count
    // means that one of those paths leaked.
    EXPECT_EQ(engine->mdrPool->freeCount, enginetest::kHarnessMdrs);
    EXPECT_FALSE(aborted());
}

// The three-copy layouts go through the readCursor branch of preferCopy0, the two-copy ones
// through the head positions. With 3 members for 2 copies, or 5 for 3, the copies do not fall into
// fixed groups of disks.
INSTANTIATE_TEST_SUITE_P(Layouts, MirrorMediumErrorTest,
                         ::testing::Values(Geometry{2, 2}, Geometry{4, 2}, Geometry{3, 2}, Geometry{3, 3},
                                           Geometry{5, 3}),
                         [](const ::testing::TestParamInfo<Geometry>& info) {
                             return std::to_string(info.param.members) + "Members" +
                                    std::to_string(info.param.copies) + "Copies";
                         });

TEST_F(MirrorTest, ASectorBadOnEveryCopyFailsTheReadButNoMember) {
    startWithDisks(2, 8192);
    Raid1Map* map = makeMirror(mirrorRecord(2, 2, kStrip, kPerMember, kStart));
    maptest::ReferenceVolume model(map->volumeBlocks());
    fillVolume(map, model, 78);
    ASSERT_FALSE(HasFatalFailure());
    commitCaches(2);
    // With two members and two copies the member LBA equals the volume LBA, so kStart + 40 is
    // volume sector 40 on both disks. The read of 32..47 below has it in its middle.
    for (ULONG d = 0; d < 2; ++d) {
        h->disk(d).store().lbaFaults().add(kStart + 40, 1, {true, false, true});
    }
    preferCopy0(map, 32);
    HostBuffer buffer = maptest::flatBuffer(16 * 512, 1);
    HostRequest read = io(map, QobIoCmd::Read, 32, buffer, 16 * 512);
    EXPECT_EQ(read.status, 6);
    EXPECT_EQ(read.detail, QobIoDetail::MediumError);
    EXPECT_EQ(map->state, kRaidMapNormal) << "one lost sector does not fail a member";
    EXPECT_EQ(map->members[0].failed, 0);
    EXPECT_EQ(map->members[1].failed, 0);
    EXPECT_EQ(map->busyCount, 0);

    // New data for the sector heals it on both copies.
    HostBuffer fresh = maptest::flatBuffer(512, 9);
    // A write needs no old data, so it succeeds where the read could not, and it clears the fault
    // on each disk it reaches. The read after it covers the same 16 sectors and must now succeed.
    HostRequest write = io(map, QobIoCmd::Write, 40, fresh, 512);
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(write.detail, 0);
    HostRequest back = io(map, QobIoCmd::Read, 32, buffer, 16 * 512);
    EXPECT_EQ(back.status, 0);
    std::vector<uint8_t> expected = modelBytes(model, 32, 16);
    std::vector<uint8_t> sector = maptest::gather(fresh, 512);
    // Only sector 40 changed. It lies 40 - 32 = 8 sectors into the range, so the new bytes go in
    // at 8 * 512 = 4096 and the rest must still be the old fill.
    std::copy(sector.begin(), sector.end(), expected.begin() + 8 * 512);
    EXPECT_EQ(maptest::gather(buffer, 16 * 512), expected);
    EXPECT_EQ(engine->mdrPool->freeCount, enginetest::kHarnessMdrs);
    EXPECT_FALSE(aborted());
}

// A host write already on its way to both copies when a read meets a bad
// sector of the same range: the repair must not read the good copy before
// the write lands there and then put the old data back over the new. The
// drives here carry out the write's member requests only when the test
// lets them, and any repair write waits too, last.
TEST_F(MirrorTest, ARepairWaitsForAHostWriteAlreadyRunningOnItsSectors) {
    startWithDisks(2, 8192);
    Raid1Map* map = makeMirror(mirrorRecord(2, 2, kStrip, kPerMember, kStart));
    maptest::ReferenceVolume model(map->volumeBlocks());
    fillVolume(map, model, 79);
    ASSERT_FALSE(HasFatalFailure());
    commitCaches(2);

    LONG bad = 0;
    ULONG64 badLba = 0;
    map->mapCopy(37, 0, &bad, &badLba);
    h->disk(static_cast<ULONG>(bad)).store().lbaFaults().add(kStart + badLba, 1, {true, false, true});
    // The hook reads this flag by reference, so the test can lift the hold later without replacing
    // the hook. Reads are let through all the time: the bad sector has to be met while the writes
    // are still waiting.
    bool holdWrites = true;
    h->hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (holdWrites && request.command == QobIoCmd::Write) {
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };

    // The write covers sectors 32..39 and the read further down 32..63, so bad sector 37 lies in
    // the overlap of the two.
    HostBuffer fresh = maptest::flatBuffer(8 * 512, 31);
    HostRequest write;
    // Only starts the write and does not wait for it, since it cannot finish while its requests
    // are held. Two held requests, one for each copy, show that it is fully under way before the
    // read begins.
    h->runOnWorker([&] { maptest::startOnMap(*engine->raidReqPools, map, write, QobIoCmd::Write, 32, 8 * 512, &fresh); });
    ASSERT_TRUE(runUntil([&] { return h->held().size() == 2; }));
    // Taken as a copy, because the held list changes as requests are served and may gain the
    // repair's write. It lets the host's two requests go first, which is the order that would
    // expose stale data being written back.
    const std::vector<QobIoReq*> hostWrites = h->held();

    preferCopy0(map, 32);
    HostBuffer buffer = maptest::flatBuffer(32 * 512, 2);
    HostRequest read;
    h->runOnWorker([&] { maptest::startOnMap(*engine->raidReqPools, map, read, QobIoCmd::Read, 32, 32 * 512, &buffer); });
    // The result is deliberately not checked: a repair that waits for the host write keeps the
    // read from finishing here. The call just gives the read time to meet the bad sector and get
    // as far as it can.
    runUntil([&] { return read.done; }, 1);

    // The write lands on both copies and is acknowledged; then whatever
    // the repair holds back may go.
    for (QobIoReq* request : hostWrites) {
        ASSERT_TRUE(h->serveHeld(request));
    }
    ASSERT_TRUE(runUntil([&] { return write.done; }));
    EXPECT_EQ(write.status, 0);
    // Cleared before the leftover requests are served, so a repair write issued from here on runs
    // at once instead of being held with nobody to release it.
    holdWrites = false;
    for (QobIoReq* request : h->held()) {
        ASSERT_TRUE(h->serveHeld(request));
    }
    ASSERT_TRUE(runUntil([&] { return read.done; }));
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(maptest::gather(buffer, 32 * 512).size(), 32u * 512);
    const std::vector<uint8_t> after = maptest::gather(buffer, 32 * 512);
    // Sectors 32..39 ran side by side with the write, so the host may get old or new bytes there.
    // Only the 24 sectors from 40 on have one right answer.
    EXPECT_TRUE(std::equal(after.begin() + 8 * 512, after.end(), model.bytes.begin() + 40 * 512))
        << "the part of the read the write did not touch";

    // Both copies hold what the host was told is written.
    std::copy_n(maptest::gather(fresh, 8 * 512).begin(), 8 * 512, model.bytes.begin() + 32 * 512);
    // Each copy is read from its own member, as a host read would show one of them and hide a
    // difference. Old data put back by the repair would appear at sector 37 on the copy that was
    // bad.
    for (ULONG64 lba = 32; lba < 40; ++lba) {
        for (LONG copy = 0; copy < 2; ++copy) {
            LONG member = 0;
            ULONG64 memberLba = 0;
            map->mapCopy(lba, copy, &member, &memberLba);
            EXPECT_EQ(memberSector(member, kStart + memberLba), modelBytes(model, lba, 1))
                << "volume sector " << lba << " on copy " << copy;
        }
    }
    EXPECT_EQ(map->busyCount, 0);
    EXPECT_EQ(map->unlockedWrites, 0);
    EXPECT_FALSE(map->lockSet.anyHeld());
    EXPECT_EQ(engine->mdrPool->freeCount, enginetest::kHarnessMdrs);
    EXPECT_FALSE(aborted());
}

// Fails the next `count` reads of the disk with a time-out.
enginetest::DiskIoHook failReads(int* count) {
    // Each failed read uses up one count, and at 0 reads pass again. The hook keeps the pointer,
    // so the caller's counter must live as long as the hook is in place.
    return [count](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Read && *count > 0) {
            --*count;
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::TimeOut};
        }
        return decision;
    };
}

// The simulated clock decides the outcome: the same single error is injected three times, and only
// the spacing between the errors differs.
TEST_F(MirrorTest, ReadErrorsFailAMemberOnlyWhenTheyComeCloseTogether) {
    startWithDisks(2, 8192);
    Raid1Map* map = makeMirror(mirrorRecord(2, 2, kStrip, kPerMember, kStart));
    maptest::ReferenceVolume model(map->volumeBlocks());
    fillVolume(map, model, 79);
    ASSERT_FALSE(HasFatalFailure());
    int failures = 0;
    h->disk(0).hook = failReads(&failures);
    HostBuffer buffer = maptest::fragmentedBuffer(48 * 512, {4096, 700}, 3);
    // Arms one failure and steers the read to copy 0, which is disk 0, where the hook sits. The
    // data must still be right, coming from copy 1, and a counter back at 0 proves that the error
    // really happened and was not avoided by reading elsewhere.
    auto readOnce = [&](const char* when) {
        failures = 1;
        preferCopy0(map, 100);
        HostRequest read = io(map, QobIoCmd::Read, 100, buffer, 48 * 512);
        EXPECT_EQ(read.status, 0) << when;
        EXPECT_EQ(maptest::gather(buffer, 48 * 512), modelBytes(model, 100, 48)) << when;
        EXPECT_EQ(failures, 0) << when << ": the error happened";
        return read;
    };
    readOnce("first error");
    EXPECT_EQ(map->state, kRaidMapNormal);
    EXPECT_EQ(map->members[0].disk->readRetryErrors, 1);

    // Two hours later the first error is forgotten.
    m().advance(2LL * 3600 * 10'000'000);
    readOnce("an error two hours later");
    EXPECT_EQ(map->state, kRaidMapNormal) << "errors months (here: hours) apart do not fail the member";
    EXPECT_EQ(map->members[0].failed, 0);

    // A second one soon after fails it; the read still succeeds and tells.
    m().advance(60LL * 10'000'000);
    HostRequest read = readOnce("a second error within the hour");
    EXPECT_EQ(map->state, kRaidMapDegraded);
    EXPECT_EQ(map->members[0].failed, 1);
    EXPECT_EQ(read.detail, QobIoDetail::TimeOut) << "the failed disk's last detail";
    HostRequest next = io(map, QobIoCmd::Read, 100, buffer, 48 * 512);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.detail, 0) << "the news comes once";
    EXPECT_FALSE(aborted());
}

struct PullCase {
    const char* what;
    int members;
    USHORT diskDetail;   // what the pulled disk's requests end with
    bool goneFromTable;  // the disk is no longer usable (its removal was seen)
    // The detail that the one telling completion must carry. It matches diskDetail except for
    // GoneFromTheTable, where the disk reports none and 0x81 is expected in its place.
    USHORT expected;
};

class MirrorPullTest : public MirrorTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(MirrorPullTest, WritesGoOnWhenAMemberIsPulledAndTheFirstCompletionTellsOnce) {
    const PullCase& c = GetParam();
    // The last argument sets the size of the descriptor pool, which the check at the end expects
    // to find full again with 12 free.
    startWithDisks(c.members, 8192, 12);
    Raid1Map* map = makeMirror(mirrorRecord(c.members, 2, kStrip, kPerMember, kStart));
    maptest::ReferenceVolume model(map->volumeBlocks());
    fillVolume(map, model, 80);
    ASSERT_FALSE(HasFatalFailure());

    const ULONG pulled = 1;
    Disk* disk = map->members[pulled].disk;
    int writes = 0;
    // The first three writes reach the disk, then everything fails, so the pull falls in the
    // middle of the batch. The write counter moves only for writes; any other command fails from
    // the start.
    h->disk(pulled).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Write && ++writes <= 3) {
            return decision;
        }
        if (c.goneFromTable) {
            disk->flags &= ~DiskFlag::Usable;
        }
        decision.action = enginetest::DiskIoAction::Complete;
        decision.status = {kQobStatusError, c.diskDetail};
        return decision;
    };
    std::mt19937_64 random(0x9011);
    maptest::IoBatch batch = maptest::planBatch(random, map->volumeBlocks(), 12, 256);
    // Forces every planned request to be a write, so that those touching the pulled member must
    // finish on the other copy alone.
    for (auto& p : batch) {
        p->write = true;
    }
    runBatch(map, batch);
    // Several writes may be in flight to the pulled disk and each can fail there, yet the loss may
    // be reported to the host only once across the whole batch.
    int told = 0;
    for (auto& p : batch) {
        ASSERT_TRUE(p->request.done);
        EXPECT_EQ(p->request.status, 0) << "the write went to the other copy";
        if (p->request.detail != 0) {
            EXPECT_EQ(p->request.detail, c.expected);
            ++told;
        }
    }
    EXPECT_EQ(told, 1) << "exactly one completion carries the news";
    maptest::checkBatch(batch, model, c.what);
    EXPECT_EQ(map->state, kRaidMapDegraded);
    EXPECT_EQ(map->members[pulled].failed, 1);

    // Later writes and reads go on with detail 0, and the data is right.
    for (int round = 0; round < 6; ++round) {
        maptest::IoBatch more = maptest::planBatch(random, map->volumeBlocks(), 12, 256);
        runBatch(map, more);
        for (auto& p : more) {
            EXPECT_EQ(p->request.detail, 0);
        }
        maptest::checkBatch(more, model, c.what);
        ASSERT_FALSE(HasFatalFailure());
    }
    checkCopies(map, model, kStart, random);
    EXPECT_EQ(engine->mdrPool->freeCount, 12u);
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(
    Pulls, MirrorPullTest,
    ::testing::Values(PullCase{"DiskLastDetail", 2, QobIoDetail::NotPowered, false, QobIoDetail::NotPowered},
                      PullCase{"StillUsable", 2, 0x83, false, 0x83},
                      PullCase{"GoneFromTheTable", 2, QobIoDetail::None, true, 0x81},
                      PullCase{"Raid10", 4, QobIoDetail::NotPowered, false, QobIoDetail::NotPowered}),
    [](const ::testing::TestParamInfo<PullCase>& info) { return std::string(info.param.what); });

TEST_F(MirrorTest, ReadsTakeTheNearerCopyAndADegradedRaid10ReadsThePresentOne) {
    startWithDisks(4, 8192);
    Raid1Map* map = makeMirror(mirrorRecord(2, 2, kStrip, kPerMember, kStart));
    maptest::ReferenceVolume model(map->volumeBlocks());
    fillVolume(map, model, 81);
    ASSERT_FALSE(HasFatalFailure());
    HostBuffer buffer = maptest::flatBuffer(8 * 512, 2);
    // Returns the disk that served a read. The log must grow by exactly one entry, otherwise the
    // last record would not identify the copy chosen; even a read of 12..19, across the strip end
    // at 16, is one request.
    auto diskOfNextRead = [&](ULONG64 lba) {
        const size_t before = h->diskIos().size();
        HostRequest read = io(map, QobIoCmd::Read, lba, buffer, 8 * 512);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(maptest::gather(buffer, 8 * 512), modelBytes(model, lba, 8));
        EXPECT_EQ(h->diskIos().size(), before + 1);
        return h->diskIos().back().disk;
    };
    // For a read at 96, member 0 is 404 sectors away and member 1 only 4. That read moves member
    // 1's position along, so it is also the nearer one for 104.
    map->members[0].disk->lastLba = kStart + 500;
    map->members[1].disk->lastLba = kStart + 100;
    EXPECT_EQ(diskOfNextRead(96), 1u) << "member 1's head is nearer";
    EXPECT_EQ(diskOfNextRead(104), 1u) << "and stays nearer for the adjacent read";
    // Both heads are 100 sectors from LBA 900, which makes the tie.
    map->members[0].disk->lastLba = kStart + 1000;
    map->members[1].disk->lastLba = kStart + 1000;
    EXPECT_EQ(diskOfNextRead(900), 1u) << "a tie goes to copy 1";
    // Member 0 is now 2 sectors from LBA 12, while member 1 was left near 900 by the read before.
    map->members[0].disk->lastLba = kStart + 10;
    EXPECT_EQ(diskOfNextRead(12), 0u);

    // Placed at 64 + 2048 = 2112, right behind the first map, so the two do not overwrite each
    // other on the shared disks. The trailing 0 leaves out member 0.
    Raid1Map* degraded = makeMirror(mirrorRecord(4, 2, kStrip, kPerMember, kStart + kPerMember, 0));
    ASSERT_EQ(degraded->state, kRaidMapDegraded);
    maptest::ReferenceVolume second(degraded->volumeBlocks());
    fillVolume(degraded, second, 82);
    ASSERT_FALSE(HasFatalFailure());
    // Sectors 3..10 lie within strip 0, whose copies are on members 0 and 1. Repeating the read
    // shows that the choice stays on the present member and does not alternate.
    for (int i = 0; i < 4; ++i) {
        const size_t before = h->diskIos().size();
        HostRequest read = io(degraded, QobIoCmd::Read, 3, buffer, 8 * 512);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(maptest::gather(buffer, 8 * 512), modelBytes(second, 3, 8));
        ASSERT_EQ(h->diskIos().size(), before + 1) << "no failed attempt on the missing member";
        EXPECT_EQ(h->diskIos().back().disk, 1u) << "strip 0 is served by member 1";
    }
    EXPECT_FALSE(aborted());
}

TEST_F(MirrorTest, ThreeCopiesTakeTurnsForReads) {
    startWithDisks(3, 8192);
    Raid1Map* map = makeMirror(mirrorRecord(3, 3, kStrip, kPerMember, kStart));
    maptest::ReferenceVolume model(map->volumeBlocks());
    fillVolume(map, model, 83);
    ASSERT_FALSE(HasFatalFailure());
    HostBuffer buffer = maptest::flatBuffer(4 * 512, 2);
    std::vector<ULONG> disks;
    // The LBA is the same each time, so head distance cannot explain a change of disk. The cursor
    // advances before it is used, hence the start at copy 1 and the wrap to 0 after 2.
    for (int i = 0; i < 6; ++i) {
        HostRequest read = io(map, QobIoCmd::Read, 40, buffer, 4 * 512);
        EXPECT_EQ(read.status, 0);
        disks.push_back(h->diskIos().back().disk);
    }
    EXPECT_EQ(disks, (std::vector<ULONG>{1, 2, 0, 1, 2, 0}));
    EXPECT_FALSE(aborted());
}

// ---- trims

struct TrimCase {
    int members;
    int copies;
};

class MirrorTrimTest : public MirrorTest, public ::testing::WithParamInterface<TrimCase> {};

// Records every block the members are asked to unmap and compares it with a block-by-block mapping
// of the host's ranges, so both a missed copy and a block too many show up.
TEST_P(MirrorTrimTest, ATrimReachesEveryCopyOfItsBlocksAndNothingElse) {
    const TrimCase c = GetParam();
    startWithDisks(c.members, 8192);
    const ULONG strip = 8;
    const ULONG64 perMember = 384;
    Raid1Map* map = makeMirror(mirrorRecord(c.members, c.copies, strip, perMember, kStart));
    ASSERT_NE(map, nullptr);
    // What each member was asked to unmap, in disk LBAs.
    std::map<ULONG, std::set<ULONG64>> unmapped;
    int lists = 0;
    for (int d = 0; d < c.members; ++d) {
        // The member number is captured by value because the loop variable is gone when the hook
        // runs; the records are shared by reference among all members.
        h->disk(static_cast<ULONG>(d)).hook = [&, d](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (request.command != QobIoCmd::TrimDescrpt) {
                return decision;
            }
            ++lists;
            std::vector<uint8_t> list(request.byteCount);
            EXPECT_EQ(maptest::walkSgl(request.sgl, list.data(), request.byteCount, false), request.byteCount);
            // An UNMAP list has an 8-byte header and 16 bytes per descriptor. Bytes 2..3 hold the
            // descriptor length and bytes 0..1 the length after themselves, 6 more: 3 descriptors
            // give 48 and 54.
            const ULONG descriptors = ((list[2] << 8) | list[3]) / 16;
            EXPECT_EQ(((list[0] << 8) | list[1]), static_cast<int>(16 * descriptors + 6));
            // As the port layer sends it: the member request's LBA (the
            // map's start on the member) is added to every descriptor.
            EXPECT_TRUE(MemberIo::forEachUnmapRange(request, 512, [&](uint64_t first, uint64_t count) {
                // insert reports false for a block already in the set, which catches a member
                // being given the same block twice. The host ranges must therefore not overlap
                // each other.
                for (uint64_t k = 0; k < count; ++k) {
                    EXPECT_TRUE(unmapped[static_cast<ULONG>(d)].insert(first + k).second) << "unmapped twice";
                }
                return true;
            }));
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {0, 0};
            return decision;
        };
    }
    const ULONG64 blocks = map->volumeBlocks();
    // One block, a piece inside a strip, ranges over strip ends, a long one,
    // and one running past the end of the volume.
    const std::vector<std::pair<ULONG64, ULONG>> ranges = {
        {0, 1}, {3, 4}, {13, 9}, {40, 3 * strip + 5}, {100, 70}, {blocks - 6, 50}};
    // Six ranges take 8 + 96 = 104 bytes, with lengths 102 and 96. Both fit in the low bytes, so
    // the high ones stay 0; that holds up to 15 ranges, as 16 would need 262.
    std::vector<uint8_t> list(8 + 16 * ranges.size(), 0);
    list[0] = 0;
    list[1] = static_cast<uint8_t>(6 + 16 * ranges.size());
    list[3] = static_cast<uint8_t>(16 * ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        uint8_t* p = list.data() + 8 + 16 * i;
        // Start and count are stored high byte first: a start of 40 puts 40 in p[7] and zeros
        // before it. The last 4 bytes of each descriptor stay 0.
        for (int b = 0; b < 8; ++b) {
            p[b] = static_cast<uint8_t>(ranges[i].first >> (56 - 8 * b));
        }
        for (int b = 0; b < 4; ++b) {
            p[8 + b] = static_cast<uint8_t>(ranges[i].second >> (24 - 8 * b));
        }
    }
    HostBuffer buffer = maptest::flatBuffer(static_cast<ULONG>(list.size()), 0);
    maptest::walkSgl(buffer.sgl(), list.data(), static_cast<ULONG>(list.size()), true);
    HostRequest trim = io(map, QobIoCmd::Trim, 0, buffer, static_cast<ULONG>(list.size()));
    ASSERT_TRUE(trim.done);
    EXPECT_EQ(trim.status, 0);
    // One list per member, so the pieces of all six ranges that fall on a member have to be
    // gathered into a single request.
    EXPECT_EQ(lists, c.members) << "every member gets a list";

    std::map<ULONG, std::set<ULONG64>> expected;
    for (const auto& [start, count] : ranges) {
        // Stops at the end of the volume: the range of 50 that begins 6 blocks before the end
        // counts for 6 blocks only.
        for (ULONG64 v = start; v < start + count && v < blocks; ++v) {
            for (LONG copy = 0; copy < c.copies; ++copy) {
                LONG member = 0;
                ULONG64 memberLba = 0;
                map->mapCopy(v, copy, &member, &memberLba);
                expected[static_cast<ULONG>(member)].insert(kStart + memberLba);
            }
        }
    }
    for (int d = 0; d < c.members; ++d) {
        EXPECT_EQ(unmapped[static_cast<ULONG>(d)], expected[static_cast<ULONG>(d)]) << "member " << d;
    }
    EXPECT_EQ(engine->mdrPool->freeCount, enginetest::kHarnessMdrs);
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Layouts, MirrorTrimTest,
                         ::testing::Values(TrimCase{2, 2}, TrimCase{4, 2}, TrimCase{3, 2}, TrimCase{5, 2},
                                           TrimCase{3, 3}, TrimCase{4, 3}, TrimCase{6, 3}),
                         [](const ::testing::TestParamInfo<TrimCase>& info) {
                             return std::to_string(info.param.members) + "Members" +
                                    std::to_string(info.param.copies) + "Copies";
                         });

}  // namespace
}  // namespace mirrortest
