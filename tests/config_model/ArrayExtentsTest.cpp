// The extents of an array: the usable end, the free table, aligned free
// space, the used table, the expandable flag and the array action.
#include <gtest/gtest.h>

#include "CfgTestSupport.h"
#include "raid/config/ArrayExtents.h"

using cfgtest::ArrayBench;
using cfgtest::takeAbort;
using Extents = std::vector<std::pair<ULONG64, ULONG64>>;

namespace {

// Each test starts and ends with no abort pending and the release checks off. The abort record and
// engine globals outlive a fixture, so leftovers would otherwise leak into the next test. A test
// that provokes an abort must take it before it expects later steps to run without one.
class ArrayExtents : public ::testing::Test {
protected:
    void SetUp() override {
        takeAbort();
        engineGlobals().conditionalChecksForRelease = 0;
    }
    void TearDown() override {
        engineGlobals().conditionalChecksForRelease = 0;
        takeAbort();
    }
    ArrayBench b;
};

TEST_F(ArrayExtents, UsableEndIsTheSmallestKnownMemberLessTheReservedArea) {
    // With no member there is no capacity to take a minimum of, so the reserved 417 sectors come
    // off the largest 64-bit value.
    EXPECT_EQ(b.array.getUsableEnd(), ~0ull - 417);  // no members
    // The capacity 0 stands for an unknown size and is left out of the minimum. Counting it would
    // make the smallest member 0 instead of 1,000,000.
    b.members({1000000, 2000000, 0});
    EXPECT_EQ(b.array.getSmallestMemberCapacity(), 1000000u);
    EXPECT_EQ(b.array.getUsableEnd(), 999583u);
    EXPECT_EQ(b.array.getReservedAreaBase(), 999583u);
}

TEST_F(ArrayExtents, OneVolumeLeavesAnAlignedTail) {
    b.members({1000000, 2000000});
    ASSERT_TRUE(b.array.addUsed("Vol0", 0, 500000, kCfgExtentKindVolume));
    // The free table holds the raw gap: 999,583 - 500,000 = 499,583 sectors. Alignment is applied
    // only by the searches below, which round the start up to 500,224 (1954 x 256) and lose 224
    // sectors.
    b.array.countFree();
    EXPECT_EQ(b.freeList(), (Extents{{500000, 499583}}));
    EXPECT_EQ(b.array.findLargestFree(), 499359u);
    EXPECT_EQ(b.array.largestFreeStart, 500224u);
    // Two members: 2 × 499,359 sectors, in whole MiB.
    EXPECT_EQ(b.array.getFreeMegabytes(), 487u);
    EXPECT_FALSE(takeAbort());
}

struct FreeCase {
    const char* what;
    std::vector<std::pair<ULONG64, ULONG64>> used;  // {start, count}
    Extents free;
    ULONG64 request;     // findFreeExtent size
    // Expected aligned start, not the raw start of the gap. The value ~0 marks a request that must
    // be refused.
    ULONG64 bestStart;   // ~0: not enough space
};

// The base fixture already derives from Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class FreeTable : public ArrayExtents, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(FreeTable, GapsAndBestFit) {
    const FreeCase& c = GetParam();
    b.members({10417, 10417});  // usable end 10,000
    char name[8] = "V0";
    std::vector<std::string> names;
    for (size_t i = 0; i < c.used.size(); ++i) {
        names.push_back("V" + std::to_string(i));
    }
    // The names are complete before the first c_str() is taken. A later push_back could reallocate
    // the vector and leave earlier pointers dangling, which matters if an extent keeps its owner's
    // pointer.
    for (size_t i = 0; i < c.used.size(); ++i) {
        ASSERT_TRUE(b.array.addUsed(names[i].c_str(), c.used[i].first, c.used[i].second, 0)) << c.what;
    }
    (void)name;
    b.array.countFree();
    EXPECT_EQ(b.freeList(), c.free) << c.what;
    const ConfigResult r = b.array.findFreeExtent(c.request);
    if (c.bestStart == ~0ull) {
        EXPECT_EQ(r, ConfigResult::NotEnoughSpace) << c.what;
    } else {
        // Stops here on a refusal, because the start compared next means something only after a
        // successful search.
        ASSERT_EQ(r, ConfigResult::Ok) << c.what;
        EXPECT_EQ(b.array.bestFitStart, c.bestStart) << c.what;
    }
    EXPECT_FALSE(takeAbort()) << c.what;
}

// Requests are measured against the aligned gap. [1000, 5000) starts at 1024 and holds 3976
// sectors; [6000, 10000) starts at 6144 and holds 3856. So 3900 fits only the first, and 3977 fits
// neither although both raw gaps hold 4000. In the gap [10, 110), rounding up would pass the end,
// so the raw start 10 is kept and exactly 100 sectors fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeTable,
    ::testing::Values(
        FreeCase{"two gaps, the best fit is the smaller", {{0, 1000}, {5000, 1000}}, {{1000, 4000}, {6000, 4000}}, 3900,
                 1024},
        FreeCase{"size 0 asks for the largest", {{0, 1000}, {5000, 1000}}, {{1000, 4000}, {6000, 4000}}, 0, 1024},
        FreeCase{"too large for any gap", {{0, 1000}, {5000, 1000}}, {{1000, 4000}, {6000, 4000}}, 3977, ~0ull},
        // The gap in front of a volume that ends at the usable end is free space.
        FreeCase{"gap before a volume ending at the end", {{1000, 1000}, {5000, 5000}}, {{0, 1000}, {2000, 3000}},
                 2900, 2048},
        FreeCase{"used in input order other than start order", {{5000, 5000}, {1000, 1000}},
                 {{0, 1000}, {2000, 3000}}, 1000, 0},
        FreeCase{"a volume fills the array", {{0, 10000}}, {}, 1, ~0ull},
        FreeCase{"a gap too small to align keeps its start", {{0, 10}, {110, 9890}}, {{10, 100}}, 100, 10},
        FreeCase{"empty array", {}, {{0, 10000}}, 10000, 0}),
    [](const ::testing::TestParamInfo<FreeCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(ArrayExtents, WithoutUsableSpaceTheVolumesBoundTheFreeTable) {
    // Members just large enough for the reserved area: the usable end is 0
    // and the extents' own end bounds the walk; the gap between them counts.
    b.members({417, 417});
    // makeUsed enters the extent as given, whereas addUsed cuts at the usable end and would have
    // nothing left to enter here. The free gap is [100, 300); nothing is counted after B's end at
    // 500.
    ASSERT_TRUE(b.array.makeUsed("A", 0, 100));
    ASSERT_TRUE(b.array.makeUsed("B", 300, 200));
    b.array.countFree();
    EXPECT_EQ(b.freeList(), (Extents{{100, 200}}));
    EXPECT_FALSE(takeAbort());
}

TEST_F(ArrayExtents, TinyMembersNeverWrapTheCapacityArithmetic) {
    // 100 sectors are fewer than the 417 reserved, so a plain unsigned subtraction would wrap to a
    // huge usable end. The result is held at 0, and the searches and the size in MiB follow from
    // it.
    b.members({100, 5000});
    EXPECT_EQ(b.array.getUsableEnd(), 0u);
    EXPECT_EQ(b.array.findLargestFree(), 0u);
    EXPECT_EQ(b.array.findFreeExtent(0), ConfigResult::NotEnoughSpace);
    EXPECT_EQ(b.array.getFreeMegabytes(), 0u);
    // Nothing fits, so nothing is entered (a zero-length extent is a check).
    EXPECT_FALSE(b.array.addUsed("V", 0, 64, 0));
    EXPECT_EQ(b.array.usedCount, 0u);
    EXPECT_TRUE(takeAbort());

    // A single volume on such members is never offered as expandable.
    CfgRaidDev& v = b.volume("V", 0, 2, 0, 64, 128);
    b.enter(v);
    // The flag is set beforehand so that the test proves the update clears it, not merely that it
    // was never set.
    v.flags = CfgRaidDevFlag::Expandable;
    b.array.updateExpandableFlag();
    EXPECT_EQ(v.flags & CfgRaidDevFlag::Expandable, 0u);
}

TEST_F(ArrayExtents, AddUsedMergesRepeatsAndMoves) {
    b.members({10417});
    ASSERT_TRUE(b.array.addUsed("A", 1000, 1000, 0));
    ASSERT_TRUE(b.array.addUsed("A", 1000, 1000, 0));  // the same extent again
    EXPECT_EQ(b.array.usedCount, 1u);
    // [1000, 2000) and [1500, 2500) become [1000, 2500), which is 1500 sectors in the same entry.
    // Merging needs the same owner and overlapping sectors; the next call, at 6000, touches
    // nothing and gets an entry of its own.
    ASSERT_TRUE(b.array.addUsed("A", 1500, 1000, 0));  // overlapping: the union
    ASSERT_EQ(b.array.usedCount, 1u);
    EXPECT_EQ(b.array.usedExtents[0].start, 1000u);
    EXPECT_EQ(b.array.usedExtents[0].count, 1500u);
    ASSERT_TRUE(b.array.addUsed("A", 6000, 500, 0));  // the same owner elsewhere: a second entry
    EXPECT_EQ(b.array.usedCount, 2u);
    // The request would end at 14,000, but the usable end is 10,000, so 1000 of the 5000 sectors
    // are kept and the call still succeeds.
    ASSERT_TRUE(b.array.addUsed("B", 9000, 5000, 0));  // cut at the usable end
    EXPECT_EQ(b.array.usedExtents[2].count, 1000u);
    // Extents are half-open: 9999 is the last sector of B's entry, while 2500 is the first one
    // past A's and belongs to nobody.
    EXPECT_EQ(b.array.findUsedAt(9999), &b.array.usedExtents[2]);
    EXPECT_EQ(b.array.findUsedAt(2500), nullptr);
    EXPECT_FALSE(takeAbort());
    EXPECT_EQ(b.array.sourceData, 0);
    // The extent's kind, not its position, raises the array's source-data mark; the entries before
    // it left the mark at 0.
    ASSERT_TRUE(b.array.addUsed("C", 3000, 100, kCfgExtentKindSourceData));
    EXPECT_EQ(b.array.sourceData, 1);

    // Another owner on the same sectors is a check when the release checks
    // are on; the entry is taken over all the same.
    engineGlobals().conditionalChecksForRelease = 1;
    // D lies inside A's [1000, 2500). The four entries are A twice, B and C, so a count still at 4
    // shows that D reused an entry rather than adding one.
    ASSERT_TRUE(b.array.addUsed("D", 1200, 100, 0));
    EXPECT_TRUE(takeAbort());
    EXPECT_EQ(b.array.usedCount, 4u);
}

TEST_F(ArrayExtents, TablesRefuseOverflowAndKeepTheirContents) {
    b.members({1000417});
    for (ULONG i = 0; i < kCfgMaxUsedExtents; ++i) {
        // The same owner can fill the whole table because makeUsed does not merge. Entry i covers
        // [2000i + 1000, 2000i + 2000), so a gap of 1000 sectors precedes each one.
        ASSERT_TRUE(b.array.makeUsed("V", i * 2000ull + 1000, 1000));
    }
    // A copy, so that the refused calls can be checked for not having written over the last slot.
    const CfgUsedExtent last = b.array.usedExtents[kCfgMaxUsedExtents - 1];
    EXPECT_FALSE(b.array.makeUsed("W", 900000, 10));
    EXPECT_TRUE(takeAbort());
    EXPECT_FALSE(b.array.addUsed("W", 900000, 10, 0));
    EXPECT_TRUE(takeAbort());
    EXPECT_EQ(b.array.usedCount, kCfgMaxUsedExtents);
    EXPECT_EQ(b.array.usedExtents[kCfgMaxUsedExtents - 1].start, last.start);
    EXPECT_EQ(b.array.usedExtents[kCfgMaxUsedExtents - 1].owner, last.owner);
    // Eight volumes with gaps before each and a tail: all nine free entries.
    b.array.countFree();
    EXPECT_EQ(b.array.freeCount, kCfgMaxFreeExtents);
    // The last used extent ends at 7 x 2000 + 2000 = 16,000; the ninth free entry is the tail from
    // there to the usable end.
    EXPECT_EQ(b.array.freeExtents[8].start, 16000u);
    EXPECT_EQ(b.array.freeExtents[8].count, 1000000u - 16000u);
    EXPECT_FALSE(takeAbort());

    // A 13th member is refused; the twelve stay as they were.
    ArrayBench full;
    full.members({1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000});
    EXPECT_FALSE(takeAbort());
    CfgDisk extra;
    EXPECT_FALSE(full.array.addDisk(&extra));
    EXPECT_TRUE(takeAbort());
    EXPECT_EQ(full.array.memberCount, kCfgArrayMaxMembers);
    EXPECT_EQ(full.array.members[kCfgArrayMaxMembers - 1], full.cfgDisks.back().get());
}

TEST_F(ArrayExtents, BrokenExtentsAreSkippedWithoutLeavingFreeSpaceBehind) {
    b.members({10417});
    ASSERT_TRUE(b.array.makeUsed("A", 0, 2000));
    ASSERT_TRUE(b.array.makeUsed("B", 1000, 2000));    // overlaps A
    ASSERT_TRUE(b.array.makeUsed("C", 9000, 20000));   // past the usable end
    // A and B together reach 3000, and the walk goes on from there without a negative gap between
    // them. C is reported and not counted as taken, so the one free entry runs from 3000 to the
    // usable end at 10,000, across C's start.
    b.array.countFree();
    EXPECT_TRUE(takeAbort());
    EXPECT_EQ(b.freeList(), (Extents{{3000, 7000}}));
}

TEST_F(ArrayExtents, RemoveRaidDevDropsEveryEntryAndTheTableSlot) {
    b.members({100417, 100417});
    CfgRaidDev& a = b.volume("A", 0, 2, 0, 1000, 2000);
    CfgRaidDev& c = b.volume("C", 0, 2, 3000, 1000, 2000);
    CfgRaidDev& d = b.volume("D", 0, 2, 5000, 1000, 2000);
    b.enter(a);
    b.enter(c);
    b.enter(d);
    ASSERT_TRUE(b.array.addUsed(a.name, 0, 1000, 0));
    ASSERT_TRUE(b.array.addUsed(c.name, 3000, 1000, 0));
    ASSERT_TRUE(b.array.addUsed(c.name, 7000, 1000, 0));  // moving
    ASSERT_TRUE(b.array.addUsed(d.name, 5000, 1000, 0));
    // C owns two extents, as a volume does while it moves, and both must go. The table of volumes
    // closes up in order, D moving from slot 2 to slot 1, and the vacated slot is set to null.
    b.array.removeRaidDev(c.name);
    ASSERT_EQ(b.array.usedCount, 2u);
    for (ULONG i = 0; i < b.array.usedCount; ++i) {
        EXPECT_STRNE(b.array.usedExtents[i].owner, "C");
    }
    ASSERT_EQ(b.array.raidDevCount, 2u);
    EXPECT_EQ(b.array.raidDevs[0], &a);
    EXPECT_EQ(b.array.raidDevs[1], &d);
    EXPECT_EQ(b.array.raidDevs[2], nullptr);
}

struct ExpandCase {
    const char* what;
    UCHAR level;
    ULONG members;
    ULONG64 start;
    ULONG64 size;
    bool expandable;
};

class Expandable : public ArrayExtents, public ::testing::WithParamInterface<ExpandCase> {};

// Members of 1,000,000 sectors: (1,000,000 - 4521) / 256 = 3888 units of 256
// sectors for each data member.
TEST_P(Expandable, FlagFollowsTheRoomLeftOnTheMembers) {
    // The room comes from the volume's own member count, not from the array's four disks. RAID 0
    // on two members has 2 x 3888 x 256 = 1,990,656 sectors of room: at that size the flag is off,
    // one sector less turns it on.
    const ExpandCase& c = GetParam();
    b.members({1000000, 1000000, 1000000, 1000000});
    CfgRaidDev& v = b.volume("V", c.level, c.members, c.start, 1000, c.size);
    b.enter(v);
    // Starts from the opposite of the expected flag, so the cases prove that the update both sets
    // and clears it.
    v.flags = c.expandable ? 0 : CfgRaidDevFlag::Expandable;
    b.array.updateExpandableFlag();
    EXPECT_EQ((v.flags & CfgRaidDevFlag::Expandable) != 0, c.expandable) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Expandable,
    ::testing::Values(ExpandCase{"RAID 0 filling its members", 0, 2, 0, 2ull * 3888 * 256, false},
                      ExpandCase{"RAID 0 below the room", 0, 2, 0, 2ull * 3888 * 256 - 1, true},
                      ExpandCase{"a map that does not start at 0", 0, 2, 256, 1000, false},
                      ExpandCase{"RAID 5 of 3: two data members", 5, 3, 0, 2ull * 3888 * 256, false},
                      ExpandCase{"RAID 5 of 3 below", 5, 3, 0, 2ull * 3888 * 256 - 1, true},
                      ExpandCase{"RAID 1 of 2: units shared by the copies", 1, 2, 0, 2ull * 1944 * 256, false},
                      ExpandCase{"RAID 1 of 2 below", 1, 2, 0, 2ull * 1944 * 256 - 1, true},
                      ExpandCase{"RAID 6 of 2 has no data member", 6, 2, 0, 1, false}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(ArrayExtents, SeveralVolumesAreNeverExpandable) {
    b.members({1000000, 1000000});
    CfgRaidDev& a = b.volume("A", 0, 2, 0, 1000, 2000);
    CfgRaidDev& c = b.volume("C", 0, 2, 5000, 1000, 2000);
    b.enter(a);
    b.enter(c);
    // The second flag shows that the update clears only the expandable bit and keeps the others.
    a.flags = c.flags = CfgRaidDevFlag::Expandable | CfgRaidDevFlag::WriteBack;
    b.array.updateExpandableFlag();
    EXPECT_EQ(a.flags, CfgRaidDevFlag::WriteBack);
    EXPECT_EQ(c.flags, CfgRaidDevFlag::WriteBack);
}

// ---------------------------------------------------------------- array action

class ArrayActionTest : public ArrayExtents {
protected:
    void SetUp() override {
        // The base setup must run first: it drops old aborts and turns the release checks off
        // before the members are added.
        ArrayExtents::SetUp();
        b.members({1000000, 1000000, 1000000, 1000000});
    }
    // Enters a RAID 5 volume that has a runtime device. The fixture owns the runtime through a
    // unique_ptr, so the raw pointer stored in the volume stays valid when the vector grows.
    // runtimeOf() counts calls of this method, not volumes in the array.
    CfgRaidDev& running(const char* name, ULONG members, ULONG64 start) {
        runtimes.push_back(std::make_unique<cfgtest::Runtime>());
        CfgRaidDev& v = b.volume(name, 5, members, start, 1000, 2000);
        v.raidDev = runtimes.back()->dev.get();
        b.enter(v);
        return v;
    }
    cfgtest::Runtime& runtimeOf(size_t i) { return *runtimes[i]; }
    std::vector<std::unique_ptr<cfgtest::Runtime>> runtimes;
};

TEST_F(ArrayActionTest, VolumesThatAgreeNeedNothing) {
    running("A", 3, 0);
    CfgRaidDev& c = running("C", 3, 5000);
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::None);
    // Even with nothing to do, the walk leaves the last volume it looked at as the action's
    // volume.
    EXPECT_EQ(b.array.actionRaidDev, &c);
}

TEST_F(ArrayActionTest, AMemberMismatchIsARebuildOrAReplacement) {
    CfgRaidDev& a = running("A", 3, 0);
    CfgRaidDev& c = running("C", 3, 5000);
    // The two volumes now differ in one slot: A lists disk 2, C lists disk 3. The first volume's
    // disk counts as the new member and the later volume's as the old one, and the action is
    // attributed to A.
    c.volume.maps[0].members[2].disk = b.cfgDisks[3].get();
    // The second volume's runtime map is normal: a replacement.
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::Replace);
    EXPECT_EQ(b.array.oldMember, b.cfgDisks[3].get());
    EXPECT_EQ(b.array.newMember, b.cfgDisks[2].get());
    EXPECT_EQ(b.array.actionRaidDev, &a);
    // Degraded: a rebuild.
    runtimeOf(1).low.get()->state = kRaidMapDegraded;
    runtimeOf(1).low.get()->level = 5;
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::Rebuild);
    EXPECT_EQ(b.array.action, ArrayAction::Rebuild);
}

// The order of entry decides the direction: 4 members followed by 3 is an expansion, 3 followed by
// 4 a deletion. The second half needs its own bench because the first already holds the opposite
// order.
TEST_F(ArrayActionTest, MemberCountsThatDifferAreAnExpansionOrADeletion) {
    running("A", 4, 0);
    running("C", 3, 5000);
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::Expand);

    ArrayBench other;
    other.members({1000000, 1000000, 1000000, 1000000});
    cfgtest::Runtime r1, r2;
    CfgRaidDev& a = other.volume("A", 5, 3, 0, 1000, 2000);
    CfgRaidDev& c = other.volume("C", 5, 4, 5000, 1000, 2000);
    a.raidDev = r1.dev.get();
    c.raidDev = r2.dev.get();
    other.enter(a);
    other.enter(c);
    EXPECT_EQ(other.array.computeArrayAction(), ArrayAction::DeletingDisks);
}

TEST_F(ArrayActionTest, AVolumeWithoutRuntimeIsPassedOver) {
    running("A", 3, 0);
    // Its 4 members against A's 3 would read as a deletion of disks if the volume were compared.
    CfgRaidDev& gone = b.volume("G", 5, 4, 3000, 1000, 2000);  // no RaidDev
    b.enter(gone);
    CfgRaidDev& c = running("C", 3, 5000);
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::None);
    EXPECT_EQ(b.array.actionRaidDev, &c);
}

TEST_F(ArrayActionTest, ARunningMigrationDecides) {
    CfgRaidDev& a = running("A", 3, 0);
    running("C", 3, 5000);
    RaidVol* vol = runtimeOf(0).vol.get();
    vol->migrating = 1;

    runtimeOf(0).dev.get()->migrType = 1;  // rebuild onto a normal map: replacement
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::Replace);
    EXPECT_EQ(b.array.actionRaidDev, &a);
    // For a running migration the high runtime map tells a rebuild from a replacement; for a
    // member mismatch between volumes it is the low map of the second one.
    runtimeOf(0).high.get()->state = kRaidMapDegraded;
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::Rebuild);

    runtimeOf(0).dev.get()->migrType = 3;  // reshaping onto more members
    // Copied from map 0 so that only the member count differs. Map 0 has 3 members: a map 1 of 4
    // gives DeletingDisks, one of 2 gives Expand, and equal counts leave a change of size or
    // level.
    a.volume.maps[1] = a.volume.maps[0];
    a.volume.maps[1].memberCount = 4;
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::DeletingDisks);
    a.volume.maps[1].memberCount = 2;
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::Expand);
    a.volume.maps[1].memberCount = 3;
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::SizeLevelMigration);

    runtimeOf(0).dev.get()->migrType = 2;  // a verify: the walk goes on
    // The volumes agree, so without the verify the walk would end in None; the running migration
    // turns that into OtherMigration.
    EXPECT_EQ(b.array.computeArrayAction(), ArrayAction::OtherMigration);
}

// ---------------------------------------------------------------- host-I/O throttle

// The level is always kept; the volume's request limit follows it only while
// the array is busy with an action, scaled by the array's 4 members.
TEST_F(ArrayActionTest, ThrottleLevelLimitsRequestsOnlyWhileTheArrayWorks) {
    CfgRaidDev& a = running("A", 3, 0);
    running("C", 3, 5000);
    RaidVol* vol = runtimeOf(0).vol.get();
    vol->maxActiveReqs = 512;

    a.setIoThrottle(1);
    EXPECT_EQ(a.ioThrottleLevel, 1u);
    EXPECT_EQ(vol->maxActiveReqs, 512);  // volumes agree: nothing to throttle

    // A running verify makes the array action OtherMigration, which is enough for the throttle to
    // apply.
    vol->migrating = 1;
    runtimeOf(0).dev.get()->migrType = 2;
    struct Case {
        ULONG level;
        LONG limit;
    };
    // pct x 4 / 100 clamped to [min, max]: 2 in [2, 4]; 8 in [12, 24]; 4 in [1, 1].
    for (const Case& c : {Case{0, 2}, Case{1, 12}, Case{2, 1}}) {
        a.setIoThrottle(c.level);
        EXPECT_EQ(a.ioThrottleLevel, c.level);
        EXPECT_EQ(vol->maxActiveReqs, c.limit) << "level " << c.level;
    }
}

}  // namespace
