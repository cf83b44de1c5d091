// Where the copies of a mirror lie: the RAID 10 mapping table, the odd
// layouts, the reverse mapping of every member sector, the state a set of
// missing members leaves, and the records the factory refuses.
#include <gtest/gtest.h>

#include "levels_mirror/MirrorFixture.h"
#include "raid/engine/Disk.h"

namespace mirrortest {
namespace {

struct Place {
    ULONG64 lba;
    LONG copy;
    LONG member;
    ULONG64 memberLba;
};

TEST_F(MirrorTest, CopiesLieWhereTheLayoutPutsThem) {
    startWithDisks(4, 4096);
    struct Layout {
        int members;
        int copies;
        std::vector<Place> places;
    };
    // Strip 16. Strip s has its copies at positions s*c + j; position p is
    // member p mod n, member row p / n.
    const std::vector<Layout> layouts = {
        // A plain mirror: member 1 holds member 0's blocks.
        {2, 2, {{0, 0, 0, 0}, {0, 1, 1, 0}, {37, 0, 0, 37}, {37, 1, 1, 37}}},
        // RAID 10: even strips on (0, 1), odd strips on (2, 3), row s / 2.
        {4,
         2,
         {{0, 0, 0, 0},
          {5, 1, 1, 5},
          {16, 0, 2, 0},
          {16 + 3, 1, 3, 3},
          {32, 0, 0, 16},
          {32, 1, 1, 16},
          {48 + 15, 0, 2, 31},
          {48 + 15, 1, 3, 31}}},
        // Odd layout, three members and two copies: strip 1's copies are
        // positions 2 and 3, member 2 row 0 and member 0 row 1.
        {3, 2, {{16, 0, 2, 0}, {16, 1, 0, 16}, {32 + 1, 0, 1, 17}, {32 + 1, 1, 2, 17}}},
        // Three copies on three members.
        {3, 3, {{20, 0, 0, 20}, {20, 1, 1, 20}, {20, 2, 2, 20}}},
        // Three copies on four members: strip 1 is positions 3, 4, 5.
        {4, 3, {{16, 0, 3, 0}, {16, 1, 0, 16}, {16, 2, 1, 16}}},
    };
    for (const Layout& layout : layouts) {
        Raid1Map* map = makeMirror(mirrorRecord(layout.members, layout.copies, 16, 1024, 0));
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->level, 1);
        EXPECT_EQ(map->getRedundancy(), layout.copies - 1);
        EXPECT_EQ(map->unevenCopies != 0, layout.members % layout.copies != 0);
        for (const Place& p : layout.places) {
            LONG member = -1;
            ULONG64 memberLba = 0;
            map->mapCopy(p.lba, p.copy, &member, &memberLba);
            EXPECT_EQ(member, p.member) << layout.members << "/" << layout.copies << " lba " << p.lba << " copy " << p.copy;
            EXPECT_EQ(memberLba, p.memberLba) << layout.members << "/" << layout.copies << " lba " << p.lba;
            // The engine's mapping table gives the same, period by period.
            LONG viaTable = -1;
            ULONG64 tableLba = 0;
            ASSERT_TRUE(map->mapRowOffset(static_cast<ULONG>(p.copy), p.lba % map->rowBlocks, &viaTable, &tableLba));
            EXPECT_EQ(viaTable, p.member);
            EXPECT_EQ((p.lba / map->rowBlocks) * map->memberRowBlocks + tableLba, p.memberLba);
        }
    }
    EXPECT_FALSE(aborted());
}

TEST_F(MirrorTest, EveryMemberSectorMapsBackToTheCopyThatLandsOnIt) {
    startWithDisks(6, 4096);
    for (int n = 1; n <= 6; ++n) {
        for (int c = 1; c <= std::min(n, 3); ++c) {
            for (ULONG strip : {8u, 24u, 256u}) {
                Raid1Map* map = makeMirror(mirrorRecord(n, c, strip, 4 * strip * static_cast<ULONG>(c), 0));
                ASSERT_NE(map, nullptr) << n << "/" << c;
                EXPECT_EQ(map->memberRowBlocks, static_cast<ULONG64>(c) * strip);
                EXPECT_EQ(map->rowBlocks, static_cast<ULONG64>(n) * strip);
                const ULONG64 blocks = map->volumeBlocks();
                EXPECT_EQ(blocks, 4ull * strip * static_cast<ULONG64>(n));
                std::vector<int> hits(static_cast<size_t>(n) * map->blocksPerMember, 0);
                for (ULONG64 v = 0; v < blocks; v += 1 + v % 5) {
                    for (LONG copy = 0; copy < c; ++copy) {
                        LONG member = 0;
                        ULONG64 memberLba = 0;
                        map->mapCopy(v, copy, &member, &memberLba);
                        ASSERT_LT(memberLba, map->blocksPerMember);
                        ULONG64 back = 0;
                        EXPECT_FALSE(map->memberToLba(member, memberLba, &back));
                        ASSERT_EQ(back, v) << n << "/" << c << " strip " << strip;
                        EXPECT_EQ(map->copyScratch, copy);
                        ++hits[static_cast<size_t>(member) * map->blocksPerMember + memberLba];
                        // Another copy is found on another member.
                        LONG other = member;
                        ULONG64 otherLba = memberLba;
                        if (c > 1) {
                            ASSERT_TRUE(map->findOtherCopy(&otherLba, &other));
                            EXPECT_NE(other, member);
                            EXPECT_EQ(map->copyScratch, (copy + 1) % c);
                        }
                    }
                }
                for (int h : hits) {
                    ASSERT_LE(h, 1) << "two copies on one member sector, " << n << "/" << c;
                }
            }
        }
    }
    EXPECT_FALSE(aborted());
}

TEST_F(MirrorTest, TheStateFollowsTheStripThatLostMostCopies) {
    startWithDisks(6, 4096);
    struct Case {
        int members;
        int copies;
        std::vector<int> missing;
        LONG state;
    };
    const std::vector<Case> cases = {
        {2, 2, {}, kRaidMapNormal},
        {2, 2, {1}, kRaidMapDegraded},
        {2, 2, {0, 1}, kRaidMapFailed},
        {4, 2, {0, 2}, kRaidMapDegraded},  // one of each pair
        {4, 2, {2, 3}, kRaidMapFailed},    // the odd strips' pair
        {3, 2, {0, 2}, kRaidMapFailed},    // strip 1 is on members 2 and 0
        {3, 3, {0, 1}, kRaidMapDegraded},
        {5, 3, {1, 4}, kRaidMapDegraded},
        {6, 3, {0, 1, 2}, kRaidMapFailed},
        {6, 3, {0, 1, 3, 4}, kRaidMapDegraded},
    };
    for (const Case& c : cases) {
        RaidMapRecord record = mirrorRecord(c.members, c.copies, 16, 1024, 0);
        for (int m : c.missing) {
            record.memberFailed[m] = 1;
        }
        Raid1Map* map = makeMirror(record);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->state, c.state) << c.members << "/" << c.copies << ", " << c.missing.size() << " missing";
    }
    // A disk failing later moves a normal map to degraded, then failed.
    Raid1Map* map = makeMirror(mirrorRecord(4, 2, 16, 1024, 0));
    ASSERT_EQ(map->state, kRaidMapNormal);
    h->runOnWorker([&] { map->diskFailed(map->members[1].disk); });
    EXPECT_EQ(map->state, kRaidMapDegraded);
    EXPECT_EQ(map->failedMember, 1);
    h->runOnWorker([&] { map->diskFailed(map->members[0].disk); });
    EXPECT_EQ(map->state, kRaidMapFailed);
    EXPECT_FALSE(aborted());
}

TEST_F(MirrorTest, RecordsWithCopiesTheMirrorCannotServeBuildNoMap) {
    startWithDisks(6, 4096);
    for (int copies : {0, 4, -1}) {
        EXPECT_EQ(makeMap(mirrorRecord(6, copies, 16, 1024, 0)), nullptr) << copies;
    }
    EXPECT_EQ(makeMap(mirrorRecord(2, 3, 16, 1024, 0)), nullptr) << "more copies than members";
    Raid1Map* map = makeMirror(mirrorRecord(4, 2, 16, 1024, 0));
    ASSERT_NE(map, nullptr);
    // The migration and rebuild units of the layouts.
    ULONG bytes = 0;
    ULONG count = 0;
    map->getRebuildUnit(&bytes, &count);
    EXPECT_EQ(bytes, 0x20000u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(map->getUnitBlocks(), 16u);
    Raid1Map* plain = makeMirror(mirrorRecord(2, 2, 16, 1024, 0));
    EXPECT_EQ(plain->getUnitBlocks(), 256u);
    Raid1Map* odd = makeMirror(mirrorRecord(3, 2, 16, 1024, 0));
    odd->getRebuildUnit(&bytes, &count);
    EXPECT_EQ(bytes, 16u * 512);
    EXPECT_EQ(map->parityMember(16), 3);
    // A copy of a map keeps the mirror's class and geometry.
    alignas(64) unsigned char storage[kRaidMapStorageBytes];
    RaidMap* copy = reinterpret_cast<RaidMap*>(storage);
    new (storage) Raid1Map(*odd);
    LONG member = 0;
    ULONG64 memberLba = 0;
    copy->mapCopy1(16, &member, &memberLba);
    EXPECT_EQ(member, 0);
    EXPECT_EQ(memberLba, 16u);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace mirrortest

namespace mirrortest {
namespace {

TEST_F(MirrorTest, AOneCopyMapWritesItsOneCopyAndNothingBeyondIt) {
    // One copy per strip: copy 1 would be the next strip's place, so a
    // write must not go there.
    startWithDisks(3, 8192, 6);
    Raid1Map* map = makeMirror(mirrorRecord(3, 1, 16, 1024, 64));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->getRedundancy(), 0);
    maptest::ReferenceVolume model(map->volumeBlocks());
    fillVolume(map, model, 5);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937_64 random(11);
    maptest::runSeeded(random, map->volumeBlocks(), 240, model, [&](maptest::IoBatch& batch) { runBatch(map, batch); },
                       "one copy");
    ASSERT_FALSE(HasFatalFailure());
    checkCopies(map, model, 64, random, 1);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace mirrortest
