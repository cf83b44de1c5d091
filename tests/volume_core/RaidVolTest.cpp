// A volume built from its configuration, its limit of active requests and
// the predicates other layers ask it.
#include <gtest/gtest.h>

#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidMap.h"
#include "volume_core/VolumeFixture.h"

namespace voltest {
namespace {

// Builds RAID volumes through the fixture and checks the resulting fields, the limit of active
// requests and the answers of the predicates. Apart from the throttling test, which calls a static
// function, each test adds disks, makes the request pools, forms an array from disk indexes and
// then makes a volume on that array. Most tests then overwrite map levels, use counts, shares or
// flags directly and ask again, so one volume serves a whole table of cases. The limit tests work
// from the bottom up: first the needs of one volume, then a migrating volume with two maps, then
// the engine dividing its pool between two volumes.
class RaidVolTest : public VolumeTest {};

TEST_F(RaidVolTest, AVolumeIsBuiltFromItsConfiguration) {
    addDisks(3, 1u << 16);
    makePools();
    TestArray& array = makeArray({0, 1, 2});
    TestVolume& volume = makeVolume(array, "Volume_0000", 128, 8192, 0, 1);
    RaidDev* raidDev = volume.raidDev;
    ASSERT_NE(raidDev, nullptr);

    EXPECT_STREQ(raidDev->name, "Volume_0000");
    EXPECT_EQ(volume.cfg->raidDev, raidDev) << "the configuration points back";
    EXPECT_EQ(raidDev->array, array.cfg.get());
    // The size passed to makeVolume is per member, and striping uses all of it: three members of
    // 8192 give 24576.
    EXPECT_EQ(raidDev->size, 3u * 8192);
    EXPECT_EQ(raidDev->capacity, 3u * 8192);
    EXPECT_EQ(raidDev->runtimeStarted, IoTargetRun::Started);
    // Being started and being in service are separate states: the device is built with its I/O
    // target started while its mode is still Suspended.
    EXPECT_EQ(raidDev->mode, RaidDevMode::Suspended);
    EXPECT_EQ(raidDev->path, 0xFF);
    EXPECT_EQ(raidDev->target, 0xFF);
    EXPECT_EQ(raidDev->lun, 0xFF);
    EXPECT_EQ(raidDev->lastD3PowerAction, kRaidDevNoPowerAction);
    EXPECT_EQ(raidDev->patrolDue, 1);
    EXPECT_EQ(raidDev->hostSetting3, 60000000u);
    EXPECT_EQ(raidDev->hostSetting5, 512u);
    EXPECT_NE(raidDev->ioPath, nullptr);
    EXPECT_NE(raidDev->errorLog, nullptr);

    RaidVol* vol = raidDev->volume;
    ASSERT_NE(vol, nullptr);
    ASSERT_NE(vol->lowMap, nullptr);
    ASSERT_NE(vol->highMap, nullptr);
    EXPECT_NE(vol->lowMap, vol->highMap) << "a second map of map 0 while not migrating";
    EXPECT_EQ(vol->lowMap->memberCount, 3);
    // Members keep the order of the index list given to makeArray, so member 1 is disk 1.
    EXPECT_EQ(vol->lowMap->members[1].disk, disks[1].disk);
    EXPECT_EQ(vol->dirtyStatus, RaidVolDirty::Dirty) << "from the configuration";
    // Construction leaves the default limit in place; it changes only once calcMaxActiveReqs or
    // the engine's share computation runs, as the limit tests below do.
    EXPECT_EQ(vol->maxActiveReqs, kRaidVolDefaultMaxActiveReqs);
    EXPECT_EQ(vol->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(vol->volumeUseCount, 1);
    EXPECT_EQ(vol->errorCount, kRaidVolNoErrorsYet);
    EXPECT_EQ(vol->reqPoolMask, 1u << kRaidReqPoolPlain);
    // The span entry: a nested map starts I/O on the volume as on a disk.
    EXPECT_EQ(vol->startIoRoutine, &RaidVol::acceptMemberReq);
    // The routine and its context go together: acceptMemberReq has to be handed this volume, so a
    // change to one field must keep the other in step.
    EXPECT_EQ(vol->startIoContext, vol);
    EXPECT_FALSE(aborted());
}

TEST_F(RaidVolTest, ALimitFollowsTheMembersShareOfTheEngineRequests) {
    addDisks(4, 1u << 16);
    makePools();
    TestArray& array = makeArray({0, 1});
    TestVolume& volume = makeVolume(array, "Limits", 128, 8192);
    RaidVol* vol = volume.raidDev->volume;
    struct Case {
        const char* what;
        LONG useCount;
        ULONG percent;
        LONG need;
        LONG limit;
    };
    // A member serving one volume counts 32, so two members need 64. A member serving n volumes,
    // for n of 2 or 3, counts 48 / n: 24 or 16, giving needs of 48 and 32. The limit is need *
    // percent / 100 rounded down, but 2 when need * percent is below 300.
    const Case cases[] = {
        {"two members of one volume", 1, 100, 64, 64},
        {"members shared by two volumes", 2, 100, 48, 48},  // (3 * 32 / 2) / 2 = 24 each
        {"members shared by three volumes", 3, 100, 32, 32},
        {"a small share never falls below two", 1, 4, 64, 2},  // 256 < 300
        {"a share just enough for three", 1, 5, 64, 3},        // 320 / 100
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both members get the same use count, so the expected need is twice one member's part.
        // The count is set by hand instead of building more volumes.
        disks[0].disk->volumeUseCount = c.useCount;
        disks[1].disk->volumeUseCount = c.useCount;
        qob().reqSharePercent[0] = c.percent;
        RaidReqNeeds needs{};
        vol->calcMaxActiveReqs(&needs);
        EXPECT_EQ(needs.type0, c.need);
        // A striped volume has no parity need, so the limit comes from the type-0 need alone.
        EXPECT_EQ(needs.type5, 0);
        EXPECT_EQ(vol->maxActiveReqs, c.limit);
        // The saved copy is written along with the live limit, so the two agree after each
        // recalculation.
        EXPECT_EQ(vol->savedMaxActiveReqs, c.limit);
    }
}

TEST_F(RaidVolTest, AMigrationCountsTheNeedsOfBothMaps) {
    addDisks(2, 1u << 16);
    makePools();
    TestArray& array = makeArray({0, 1});
    RaidVol* vol = makeVolume(array, "Migr", 128, 8192).raidDev->volume;
    // With both shares at 100 percent the limit equals the need it is taken from, which shows
    // which of the two needs was chosen.
    qob().reqSharePercent[0] = 100;
    qob().reqSharePercent[1] = 100;
    // From RAID 1 (the map being left) to RAID 5: the type-0 need comes from
    // the old map, the parity need from the new one, and the limit follows
    // the first need there is.
    vol->migrating = 1;
    // During a migration highMap stands for the layout being left and lowMap for the new one. Only
    // the levels are changed; both maps keep their two members, hence 24 per mirror member and 28
    // per parity member.
    vol->highMap->level = 1;
    vol->lowMap->level = 5;
    RaidReqNeeds needs{};
    vol->calcMaxActiveReqs(&needs);
    EXPECT_EQ(needs.type0, 2 * 24);
    EXPECT_EQ(needs.type5, 2 * 28);
    EXPECT_EQ(vol->maxActiveReqs, 48);
    // Not migrating: only the volume's own map counts.
    vol->migrating = 0;
    // The same needs structure is passed again without clearing it. Its type-0 field must drop
    // from 48 to 0, so the call sets the fields and does not add to them.
    vol->calcMaxActiveReqs(&needs);
    EXPECT_EQ(needs.type0, 0);
    EXPECT_EQ(needs.type5, 56);
    EXPECT_EQ(vol->maxActiveReqs, 56);
    vol->lowMap->level = 0;
    vol->highMap->level = 0;
}

TEST_F(RaidVolTest, TheEngineSharesItsRequestsAmongItsVolumes) {
    addDisks(2, 1u << 16);
    makePools(64, 16, 8);
    TestArray& array = makeArray({0, 1});
    TestVolume& a = makeVolume(array, "A", 128, 4096, 0);
    // The second volume starts at 4096, right where the first ends, so both lie side by side on
    // the same two disks.
    TestVolume& b = makeVolume(array, "B", 128, 4096, 4096);
    onWorker([&] { qob().computeReqShares(); });
    // Each volume needs 2 * 24 = 48 (the members serve both); 16 requests
    // over 96 needed is a share of 16 percent: 48 * 16 = 768, 7 each.
    EXPECT_EQ(qob().reqSharePercent[0], 16u);
    // Rounding down at both steps keeps the sum within the pool: 1600 / 96 gives 16, 768 / 100
    // gives 7, and 7 + 7 = 14 of the 16 requests.
    EXPECT_EQ(a.raidDev->volume->maxActiveReqs, 7);
    EXPECT_EQ(b.raidDev->volume->maxActiveReqs, 7);
}

TEST_F(RaidVolTest, AThrottledVolumeGetsTheLimitOfItsLevel) {
    struct Case {
        LONG level;
        ULONG members;
        LONG limit;
    };
    // The percentage is taken of the member count and then clamped. At level 0, 2 members give 1,
    // raised to 2; 6 give 3; 12 give 6, cut to 4. At level 1, 2 members give 4, raised to 12,
    // while 8 and 12 give 16 and 24 unclamped.
    const Case cases[] = {
        {0, 2, 2},  {0, 6, 3},   {0, 12, 4},   // 50 percent, 2..4
        {1, 2, 12}, {1, 8, 16},  {1, 12, 24},  // 200 percent, 12..24
        {2, 1, 1},  {2, 12, 1},                // always one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RaidVol::throttledMaxActiveReqs(c.level, c.members), c.limit)
            << "level " << c.level << " members " << c.members;
    }
}

TEST_F(RaidVolTest, PredicatesOfTheVolume) {
    addDisks(3, 1u << 16);
    makePools();
    disks[0].disk->maxTransfer = 0x40000;
    disks[1].disk->maxTransfer = 0x20000;
    // The third disk is added but left out of the array, which makes it the non-member for the
    // lookups below.
    TestArray& array = makeArray({0, 1});
    TestVolume& volume = makeVolume(array, "Preds", 128, 8192);
    RaidDev* raidDev = volume.raidDev;

    EXPECT_EQ(raidDev->getMaxTransferBytes(), 0x20000u) << "the smallest member's";
    EXPECT_EQ(raidDev->findRaidVolForDisk(disks[1].disk), raidDev->volume);
    EXPECT_EQ(raidDev->findRaidVolForDisk(disks[2].disk), nullptr) << "not a member";
    EXPECT_TRUE(raidDev->volume->usesDisk(disks[0].disk));
    EXPECT_FALSE(raidDev->volume->usesDisk(disks[2].disk));
    EXPECT_EQ(raidDev->getVolumeTypeCode(), 1) << "RAID 0 on uncached disks";
    EXPECT_EQ(raidDev->getVolumeState(), kRaidMapNormal);
    EXPECT_EQ(raidDev->getSubVolumeCount(), 0);
    EXPECT_EQ(raidDev->coalescerEligibility(), -1) << "no non-volatile cache manager";

    // Only one map is degraded; highMap stays normal, so the answer has to come from comparing
    // both.
    raidDev->volume->lowMap->state = kRaidMapDegraded;
    EXPECT_EQ(raidDev->getVolumeState(), kRaidMapDegraded) << "the worse of the two maps";
    raidDev->volume->lowMap->state = kRaidMapNormal;

    volume.cfg->cacheMode = 3;
    EXPECT_EQ(raidDev->getVolumeTypeCode(), 2) << "a cached volume";
    volume.cfg->cacheMode = 0;

    // The result is not a count of members with the word set: 2 means they differ, 1 that both
    // have it and 0 that neither does.
    disks[0].disk->identityWords16[0] = 1;
    EXPECT_EQ(raidDev->getMemberKindMix(), 2);
    disks[1].disk->identityWords16[0] = 1;
    EXPECT_EQ(raidDev->getMemberKindMix(), 1);
    disks[0].disk->identityWords16[0] = 0;
    disks[1].disk->identityWords16[0] = 0;
    EXPECT_EQ(raidDev->getMemberKindMix(), 0);
}

// The type code the management interface reports, by the level of the
// volume's map, its member count and the recovery-mirror flag.
TEST_F(RaidVolTest, TheVolumeTypeCodeFollowsLevelMembersAndMirrorRole) {
    addDisks(2, 1u << 16);
    makePools();
    TestArray& array = makeArray({0, 1});
    TestVolume& volume = makeVolume(array, "Types", 128, 8192);
    RaidDev* raidDev = volume.raidDev;
    RaidMap* map = raidDev->volume->lowMap;
    const LONG savedLevel = map->level;
    const LONG savedMembers = map->memberCount;
    struct Case {
        LONG level;
        LONG members;
        ULONG cfgFlags;
        LONG code;
    };
    const Case cases[] = {
        {1, 2, 0, 4},  // a two-member mirror
        {1, 4, 0, 7},  // four members
        {1, 2, RaidDevCfgFlag::RecoveryMirror, 5},
        {1, 4, RaidDevCfgFlag::RecoveryMirror, 5},
        {5, 2, 0, 6},
        {10, 2, 0, 0},
        {50, 2, 0, 0},
    };
    // The recovery-mirror flag outranks the member count: with it, two and four members both give
    // 5, where without it they give 4 and 7. Levels 10 and 50 have no code of their own and give
    // 0.
    for (const Case& c : cases) {
        map->level = c.level;
        map->memberCount = c.members;
        volume.cfg->flags = c.cfgFlags;
        EXPECT_EQ(raidDev->getVolumeTypeCode(), c.code) << "level " << c.level << ", " << c.members << " members";
    }
    // The map claimed up to four members while the array has two disks, so the real count must be
    // back before anything walks the members. The last check then sees plain striping again, code
    // 1.
    map->level = savedLevel;
    map->memberCount = savedMembers;
    volume.cfg->flags = 0;
    EXPECT_EQ(raidDev->getVolumeTypeCode(), 1);
}

TEST_F(RaidVolTest, TrimIsSupportedByLevelCachingAndMembers) {
    addDisks(2, 1u << 16);
    makePools();
    TestArray& array = makeArray({0, 1});
    TestVolume& volume = makeVolume(array, "Trim", 128, 8192);
    RaidDev* raidDev = volume.raidDev;
    constexpr ULONG kTrimCapability = 0x1000;
    struct Case {
        const char* what;
        LONG level;
        USHORT cacheMode;
        UCHAR featureC;
        ULONG qelTrim;
        bool membersTrim;
        LONG expected;
    };
    // Without caching, the level, the feature flag and the members decide. With caching the switch
    // decides alone: level 5 without the feature still gives 1, and level 0 with everything else
    // in favour gives 0 once the switch is off. The uncached rows all leave the switch on, so they
    // do not show whether it matters there.
    const Case cases[] = {
        {"striping with the feature and trimming members", 0, 0, 1, 1, true, 1},
        {"striping without the feature", 0, 0, 0, 1, true, 0},
        {"a member that cannot trim", 0, 0, 1, 1, false, 0},
        {"a mirror", 1, 0, 1, 1, true, 1},
        {"parity never", 5, 0, 1, 1, true, 0},
        {"a cached volume follows the cache's switch", 5, 3, 0, 1, true, 1},
        {"a cached volume with the switch off", 0, 3, 1, 0, true, 0},
    };
    // The switch belongs to the engine's globals, not to this volume, so its value is kept and put
    // back. The checks in the loop are non-fatal, so a failed case still reaches the restore.
    const ULONG savedQel = engineGlobals().QelTrimEnabled;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        raidDev->volume->lowMap->level = c.level;
        volume.cfg->cacheMode = c.cacheMode;
        qob().featureFlagC = c.featureC;
        engineGlobals().QelTrimEnabled = c.qelTrim;
        for (int i = 0; i < 2; ++i) {
            disks[i].disk->flags |= DiskFlag::Detected | DiskFlag::Claimed;
            // Disk 0 keeps the capability in each case and only disk 1 loses it, which proves that
            // a single member without it is enough to refuse trim.
            disks[i].disk->identityWords16[0] = (c.membersTrim || i == 0) ? kTrimCapability : 0;
        }
        EXPECT_EQ(raidDev->isTrimSupported(), c.expected);
    }
    engineGlobals().QelTrimEnabled = savedQel;
    raidDev->volume->lowMap->level = 0;
    volume.cfg->cacheMode = 0;
}

}  // namespace
}  // namespace voltest
