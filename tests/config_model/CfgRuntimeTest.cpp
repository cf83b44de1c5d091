// The configuration taken from runtime volumes: maps with their member disks
// (and spans) copied into the records and entered into the array, the array
// rebuilt from its volumes when members are released, and the target state.
#include <gtest/gtest.h>

#include "CfgTestSupport.h"
#include "engine_harness/HarnessFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"

namespace enginetest {
namespace {

using cfgtest::Blank;
using cfgtest::Runtime;

// Drives the step from running volumes to their configuration inside a started harness engine.
// SetUp lets six disks arrive, keeps each Disk beside its configuration record, and activates one
// empty array that the test reaches through the fixture. A typical test fills a runtime map, binds
// it to a slot of the manager's volume table and calls updateArray, which copies the map and
// enters its extent and members; addRaidDevs then lists the volume in the array. Other tests ask
// the array about its members or a volume about its target state.
class CfgRuntimeTest : public HarnessTest {
protected:
    void SetUp() override {
        HarnessTest::SetUp();
        engine = &startEngine();
        m = engine->raidCfgMgr;
        ASSERT_NE(m, nullptr);
        for (ULONG i = 0; i < 6; ++i) {
            harness().addDisk();
            Disk* disk = harness().arriveDisk(i, "CFGDISK" + std::to_string(i));
            ASSERT_NE(disk, nullptr);
            disk->flags |= DiskFlag::Claimed;
            // The arrival gave the disk its configuration record.
            CfgDisk* cfg = m->findCfgDiskBySerial(disk->serial);
            ASSERT_NE(cfg, nullptr);
            ASSERT_EQ(cfg->disk, disk);
            disks.push_back(disk);
            cfgDisks.push_back(cfg);
        }
        array = m->takeFreeArray();
        ASSERT_NE(array, nullptr);
        m->activateArray(array);
    }

    // A runtime map over the given disks.
    static void fillMap(RaidMap* map, RaidDev* dev, LONG level, const std::vector<Disk*>& members, ULONG64 start,
                        ULONG64 blocksPerMember, LONG state = kRaidMapNormal) {
        map->raidDev = dev;
        map->level = level;
        map->state = state;
        map->memberCount = static_cast<LONG>(members.size());
        map->startLba = start;
        map->blocksPerMember = blocksPerMember;
        map->stripBlocks = 128;
        // Whole stripes, with the remainder cut off: 409600 blocks give 3200, and the 1000-block
        // map used below gives 7.
        map->stripeCount = blocksPerMember / 128;
        map->failedMember = -1;
        map->copies = level == 1 ? 2 : 1;
        for (size_t i = 0; i < members.size(); ++i) {
            map->members[i].disk = members[i];
            map->members[i].failed = 0;
        }
    }

    // A configured volume in table slot `slot` bound to the runtime.
    CfgRaidDev& volume(ULONG slot, const char* name, Runtime& r) {
        CfgRaidDev& v = *m->raidDevTable[slot];
        v.setName(name);
        v.raidDev = r.dev.get();
        v.array = array;
        r.dev.get()->engine = engine;
        // The count has to cover the slot, so slot 1 raises it to 2. It is never lowered here, so
        // slots can be bound in any order.
        if (m->raidDevCount <= slot) m->raidDevCount = slot + 1;
        return v;
    }

    RaidQob* engine = nullptr;
    RaidCfgMgr* m = nullptr;
    CfgArray* array = nullptr;
    // Filled in the same loop as cfgDisks, so index i is a Disk here and its own record there. The
    // fixture does not free either.
    std::vector<Disk*> disks;
    std::vector<CfgDisk*> cfgDisks;
};

TEST_F(CfgRuntimeTest, AVolumeEntersItsMapAndMembersIntoTheArray) {
    Runtime r;
    fillMap(r.low.get(), r.dev.get(), 5, {disks[0], disks[1], disks[2]}, 0, 409600);
    // A failed member keeps its place: the mark arrives in memberState[1], yet the disk still
    // joins the array and counts among its three members.
    r.low.get()->members[1].failed = 1;
    CfgRaidDev& v = volume(0, "R5", r);
    harness().runOnWorker([&] {
        v.updateArray();
        array->addRaidDevs();
    });
    EXPECT_FALSE(aborted());
    const CfgRaidMap& map = v.volume.maps[0];
    EXPECT_EQ(map.level, 5);
    EXPECT_EQ(map.memberCount, 3);
    EXPECT_EQ(map.domains, 1);
    EXPECT_EQ(map.blocksPerMember, 409600u);
    EXPECT_EQ(map.members[2].disk, cfgDisks[2]);
    EXPECT_EQ(map.memberState[1], 1);
    ASSERT_EQ(array->memberCount, 3u);
    EXPECT_EQ(array->members[0], cfgDisks[0]);
    ASSERT_EQ(array->usedCount, 1u);
    EXPECT_EQ(array->usedExtents[0].count, 409600u);
    ASSERT_EQ(array->raidDevCount, 1u);
    EXPECT_EQ(array->raidDevs[0], &v);
    for (ULONG i = 0; i < 3; ++i) EXPECT_NE(disks[i]->flags & DiskFlag::Configured, 0u) << i;
    EXPECT_EQ(array->countPresentMembers(), 3u);
    EXPECT_EQ(array->getVolumeMemberCount(), 3u);
}

TEST_F(CfgRuntimeTest, AMemberWithoutConfigurationDiskIsACheckAndLeftOut) {
    Runtime r;
    Disk stranger;
    // No configuration record bears this serial, since the disk never arrived at the engine, so
    // copy finds no partner for it. The check does not undo slot 0, and slot 1 stays null.
    std::strcpy(stranger.serial, "NOCFGDISK");
    fillMap(r.low.get(), r.dev.get(), 0, {disks[0], &stranger}, 0, 1000);
    CfgRaidDev& v = volume(0, "R0", r);
    harness().runOnWorker([&] { v.copy(r.dev.get()); });
    EXPECT_TRUE(aborted());
    EXPECT_EQ(v.volume.maps[0].members[0].disk, cfgDisks[0]);
    EXPECT_EQ(v.volume.maps[0].members[1].disk, nullptr);
}

TEST_F(CfgRuntimeTest, SpansAreCopiedAndWalkedAsMembers) {
    Runtime r;
    Blank<RaidVol> spanVol[2];
    Blank<RaidMap> spanMap[2];
    for (int i = 0; i < 2; ++i) {
        spanVol[i].get()->lowMap = spanMap[i].get();
        // Span 0 takes disks 0 to 2 and span 1 takes disks 3 to 5, so no disk is shared and the
        // array ends with six members.
        fillMap(spanMap[i].get(), r.dev.get(), 5, {disks[3 * i], disks[3 * i + 1], disks[3 * i + 2]}, 0, 204800);
    }
    // The empty list makes fillMap set memberCount to 0, so the count of two spans has to be set
    // after this call.
    fillMap(r.low.get(), r.dev.get(), 50, {}, 0, 204800);
    r.low.get()->memberCount = 2;
    r.low.get()->members[0].volume = spanVol[0].get();
    r.low.get()->members[1].volume = spanVol[1].get();
    CfgRaidDev& v = volume(0, "R50", r);
    harness().runOnWorker([&] {
        v.updateArray();
        array->addRaidDevs();
    });
    EXPECT_FALSE(aborted());
    EXPECT_EQ(v.spanCount, 2);
    // Each span is a domain of its own, so this map has 2 where the plain RAID 5 map above has 1.
    EXPECT_EQ(v.volume.maps[0].domains, 2);
    EXPECT_EQ(v.volume.maps[0].members[1].span, &v.spans[1].maps[0]);
    EXPECT_EQ(v.spans[1].maps[0].members[0].disk, cfgDisks[3]);
    EXPECT_EQ(v.volume.maps[0].getMemberCount(), 6u);
    // For a nested volume the data map is the first span's map, not the top one whose members are
    // spans.
    EXPECT_EQ(&v.dataMap(), &v.spans[0].maps[0]);
    EXPECT_EQ(array->memberCount, 6u);
    EXPECT_EQ(array->getVolumeMemberCount(), 6u);
}

TEST_F(CfgRuntimeTest, ReleasingMembersKeepsOnlyTheDisksTheVolumesStillUse) {
    Runtime r0, r1;
    fillMap(r0.low.get(), r0.dev.get(), 1, {disks[0], disks[1]}, 0, 100000);
    // The second volume starts at block 100000, where the first one ends, so the two extents on
    // the same disks do not overlap.
    fillMap(r1.low.get(), r1.dev.get(), 1, {disks[0], disks[1]}, 100000, 100000);
    CfgRaidDev& a = volume(0, "A", r0);
    CfgRaidDev& b = volume(1, "B", r1);
    harness().runOnWorker([&] {
        a.updateArray();
        b.updateArray();
        array->addRaidDevs();
    });
    ASSERT_EQ(array->memberCount, 2u);
    ASSERT_EQ(array->raidDevCount, 2u);
    // Both volumes moved from disk 1 to disk 2.
    r0.low.get()->members[1].disk = disks[2];
    // Both maps have to change, because disk 1 can leave the array only when neither volume uses
    // it any more.
    r1.low.get()->members[1].disk = disks[2];
    harness().runOnWorker([&] {
        // The copied maps still name disk 1 at this point. The runtime maps have to be read again
        // for disk 2 to appear among the members.
        array->releaseMembers();
        array->detachDisks();
    });
    EXPECT_FALSE(aborted());
    ASSERT_EQ(array->memberCount, 2u);
    EXPECT_EQ(array->members[0], cfgDisks[0]);
    EXPECT_EQ(array->members[1], cfgDisks[2]);
    EXPECT_EQ(array->raidDevCount, 2u);
    // One extent for each volume; had the old entries stayed beside the new ones, there would be
    // four.
    EXPECT_EQ(array->usedCount, 2u);
    EXPECT_EQ(disks[1]->flags & DiskFlag::Configured, 0u);
    EXPECT_EQ(cfgDisks[1]->array, nullptr);
    EXPECT_EQ(cfgDisks[2]->array, array);
    EXPECT_NE(disks[2]->flags & DiskFlag::Configured, 0u);
}

TEST_F(CfgRuntimeTest, TrimPredicatesLookAtPresentClaimedMembersOnly) {
    for (ULONG i = 0; i < 3; ++i) cfgDisks[i]->setArray(array);
    // With both bits set the two predicates hold. Leaving 0x1000 alone on one disk keeps the first
    // true and turns the second false, so a single member decides the answer for the whole array.
    for (ULONG i = 0; i < 3; ++i) disks[i]->identityWords16[0] = 0x1000 | 0x4000;
    EXPECT_TRUE(array->allMembersSupportTrim());
    EXPECT_TRUE(array->allMembersZeroAfterTrim());
    disks[1]->identityWords16[0] = 0x1000;
    EXPECT_TRUE(array->allMembersSupportTrim());
    EXPECT_FALSE(array->allMembersZeroAfterTrim());
    disks[1]->flags &= ~DiskFlag::Detected;  // a missing member does not count
    EXPECT_TRUE(array->allMembersZeroAfterTrim());
    EXPECT_EQ(array->countPresentMembers(), 2u);
    // An array without members answers true to both, because no member contradicts. A caller that
    // needs a real disk has to look at the member count as well.
    CfgArray* empty = m->takeFreeArray();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->allMembersSupportTrim());
    EXPECT_TRUE(empty->allMembersZeroAfterTrim());
}

TEST_F(CfgRuntimeTest, LargeMembersArePresentOnesBeyondTwoToTheThirtyTwoSectors) {
    cfgDisks[0]->setArray(array);
    cfgDisks[1]->setArray(array);
    EXPECT_FALSE(array->hasLargeMember());
    // This is 2^32 + 1 sectors. One such disk turns the answer true, and it turns false again once
    // the disk is no longer detected, although it is still a member.
    disks[1]->capacity = 0x100000001ull;
    EXPECT_TRUE(array->hasLargeMember());
    disks[1]->flags &= ~DiskFlag::Detected;
    EXPECT_FALSE(array->hasLargeMember());
}

TEST_F(CfgRuntimeTest, TargetStateFollowsRunningAndRemovable) {
    Runtime r;
    CfgRaidDev& v = volume(0, "T", r);
    v.raidDev = nullptr;
    EXPECT_EQ(v.getTargetState(), 14u) << "no volume: not running, and nothing holds it";
    v.raidDev = r.dev.get();
    EXPECT_EQ(v.getTargetState(), 8u) << "running without a target";
    r.dev.get()->volumeStopped = 1;
    EXPECT_EQ(v.getTargetState(), 14u);
    EngineHarness::RaidTargetRecord record;
    record.raidDev = r.dev.get();
    harness().raidTargets.push_back(record);
    // From here the volume has a target and is listed as unremovable. Without these the state is 8
    // running and 14 stopped; with them it is 1 running and 7 stopped.
    harness().unremovable.push_back(r.dev.get());
    EXPECT_EQ(v.getTargetState(), 7u);
    r.dev.get()->volumeStopped = 0;
    EXPECT_EQ(v.getTargetState(), 1u);
}

}  // namespace
}  // namespace enginetest
