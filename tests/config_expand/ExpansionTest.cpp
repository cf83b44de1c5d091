// Array expansion (request types 7 and 8) and migration preparation (type 9)
// on the engine harness: arrays written with the builder, read by the engine
// at enumeration, then the requests' functions called on the worker as the
// configuration dispatcher calls them. Each refusal must leave the array and
// its members' metadata as they were; a prepared map 1 must have the sizes a
// migration would give the volume.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata_read/ReadFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/CfgRaidMap.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/MpbParser.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr ULONG64 kBigDisk = 1u << 20;  // 512 MiB

struct VolumeLayout {
    std::string name;
    ULONG64 firstLba;
    ULONG64 perMember;
    ULONG64 size;
    USHORT strip = 128;
};

class ExpansionTest : public readtest::ReadTest {
protected:
    // `capacities` disks D0..; the first `members` carry one array of
    // `level` with the volumes; the others arrive blank.
    void bringUp(const std::vector<ULONG64>& capacities, ULONG members, UCHAR level,
                 const std::vector<VolumeLayout>& volumes) {
        for (ULONG64 capacity : capacities) {
            enginetest::HarnessDiskConfig config;
            config.geometry = hbxhw::media::Geometry{512, capacity};
            harness().addDisk(config);
        }
        startEngine();
        TestArray array;
        for (ULONG i = 0; i < members; ++i) {
            array.disks.push_back(testDisk(serial(i).c_str(), capacities[i], i << 8));
        }
        for (const VolumeLayout& v : volumes) {
            MpbMapRecord map = testMap(level, static_cast<UCHAR>(members), v.strip, v.perMember, level == 1 ? 2 : 1);
            map.firstLba = v.firstLba;
            array.devs.push_back(testDev(v.name.c_str(), v.size, map));
        }
        written_ = image(array);
        ASSERT_FALSE(written_.empty());
        for (ULONG i = 0; i < members; ++i) {
            writeImage(i, written_);
        }
        for (ULONG i = 0; i < capacities.size(); ++i) {
            ASSERT_NE(arrive(i, serial(i)), nullptr) << serial(i);
        }
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
        ASSERT_NE(mgr().activeArrayAt(0), nullptr);
        mgr().requestArrayIndex = 0;
        members_ = members;
        // What the members hold once the engine runs the array (it stores
        // the metadata of a volume it brought up).
        for (ULONG i = 0; i < members; ++i) {
            stored_.push_back(readImage(i));
        }
        volumes_ = static_cast<ULONG>(volumes.size());
    }

    static std::string serial(ULONG i) { return "D" + std::to_string(i); }
    RaidCfgMgr& mgr() { return *engine().raidCfgMgr; }
    CfgDisk* cfgDisk(ULONG i) { return mgr().findCfgDiskBySerial(serial(i).c_str()); }
    CfgArray& array() { return *mgr().activeArrayAt(0); }
    CfgRaidDev* volume(const char* name) { return mgr().findConfiguredRaidDev(name); }

    void select(std::initializer_list<ULONG> disks) {
        harness().runOnWorker([&] {
            for (ULONG i : disks) {
                CfgDisk* d = cfgDisk(i);
                ASSERT_NE(d, nullptr) << serial(i);
                d->selected = 1;
            }
        });
    }

    ConfigResult onWorker(const std::function<ConfigResult()>& fn) {
        ConfigResult result = ConfigResult::Help;
        harness().runOnWorker([&] { result = fn(); });
        return result;
    }

    // Nothing was stored: every member still carries the image written at
    // the start, and the driver's parser reads it as one array.
    void expectMetadataUnchanged() {
        for (ULONG i = 0; i < members_; ++i) {
            const std::vector<UCHAR> now = readImage(i);
            ASSERT_FALSE(now.empty()) << serial(i);
            EXPECT_EQ(now, stored_[i]) << serial(i);
            MpbLayout layout{};
            EXPECT_EQ(MpbParser::parse(now.data(), static_cast<ULONG>(now.size()), static_cast<ULONG>(now.size()),
                                       &layout),
                      MpbVerdict::Valid)
                << serial(i);
            EXPECT_EQ(layout.raidDevCount, volumes_) << serial(i);
        }
    }

    std::vector<UCHAR> written_;
    std::vector<std::vector<UCHAR>> stored_;
    ULONG members_ = 0;
    ULONG volumes_ = 0;
};

// ---------------------------------------------------------------- geometry

TEST(MapGeometryTest, TheCreationNumbers) {
    struct Case {
        UCHAR level;
        UCHAR domains;
        ULONG members;
        ULONG64 size;
        ULONG strip;
        ConfigResult result;
        ULONG64 blocksPerMember;
        ULONG64 stripes;
    };
    const Case cases[] = {
        {0, 1, 2, 1000000, 128, ConfigResult::Ok, 500488, 3908},
        {5, 1, 2, 1000000, 128, ConfigResult::TooFewMembers, 0, 0},
        {5, 1, 3, 1000000, 512, ConfigResult::InvalidStripSize, 0, 0},
        {5, 1, 3, 1000000, 96, ConfigResult::InvalidStripSize, 0, 0},
        {1, 2, 2, 1000000, 128, ConfigResult::Ok, 1000000 + 264, 3908},
        {4, 1, 2, 1000000, 128, ConfigResult::InvalidRaidLevel, 0, 0},
        // A map lists six members at most: a seventh is refused, not dropped.
        {0, 1, 7, 1000000, 128, ConfigResult::TooManyMembers, 0, 0},
        {0, 1, 0, 1000000, 128, ConfigResult::TooFewMembers, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << int(c.level) << " members " << c.members << " strip " << c.strip);
        CfgRaidMap map;
        map.clear();
        map.level = c.level;
        map.domains = c.domains;
        CfgDisk* disks[8] = {};
        EXPECT_EQ(map.setGeometry(disks, c.members, c.size, 4096, c.strip), c.result);
        if (c.result == ConfigResult::Ok) {
            EXPECT_EQ(map.blocksPerMember, c.blocksPerMember);
            EXPECT_EQ(map.stripeCount, c.stripes);
            EXPECT_EQ(map.startLba, 4096u);
            EXPECT_EQ(map.memberCount, c.members);
        } else {
            EXPECT_EQ(map.blocksPerMember, 0u) << "a refusal leaves the map as it was";
        }
    }
}

// ---------------------------------------------------------------- type 7

TEST_F(ExpansionTest, ExpansionCheckRefusals) {
    // Five RAID 0 members and three blank disks, one of them smaller.
    bringUp({kBigDisk, kBigDisk, kBigDisk, kBigDisk, kBigDisk, kBigDisk, kBigDisk, kBigDisk / 2}, 5, 0,
            {{"Vol0", 0, 1u << 15, 5u << 15}});
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::NoMembersSelected);
    mgr().requestArrayIndex = 3;
    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::InvalidParameter);
    mgr().requestArrayIndex = 0;

    select({7});
    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::DiskTooSmall);
    cfgDisk(7)->selected = 0;

    // A seventh member: a map holds six.
    select({5, 6});
    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::TooManyMembers);
    cfgDisk(6)->selected = 0;

    harness().runOnWorker([&] { cfgDisk(5)->disk->identityWords16[0] = kSsdMediaKind; });
    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::VolumesNotNormal);
    harness().runOnWorker([&] { cfgDisk(5)->disk->identityWords16[0] = 0; });
    // A volume of mixed members takes disks of kind 0 only.
    harness().runOnWorker([&] { cfgDisk(0)->disk->identityWords16[0] = kSsdMediaKind; });
    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::Ok);
    harness().runOnWorker([&] { cfgDisk(5)->disk->identityWords16[0] = kSsdMediaKind; });
    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::VolumesNotNormal);
    harness().runOnWorker([&] {
        cfgDisk(0)->disk->identityWords16[0] = 0;
        cfgDisk(5)->disk->identityWords16[0] = 0;
    });

    // A member of the array itself cannot join it again.
    select({0});
    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::InvalidParameter);
    cfgDisk(0)->selected = 0;

    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::Ok);
    EXPECT_EQ(array().memberCount, 5u);
    expectMetadataUnchanged();
    EXPECT_FALSE(aborted());
}

TEST_F(ExpansionTest, AMirrorIsNotExpanded) {
    bringUp({kBigDisk, kBigDisk, kBigDisk}, 2, 1, {{"Mirror", 0, 1u << 15, 1u << 15}});
    ASSERT_FALSE(HasFatalFailure());
    select({2});
    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::InvalidRaidLevel);
    EXPECT_EQ(onWorker([&] { return mgr().expandArray(); }), ConfigResult::InvalidRaidLevel);
    EXPECT_EQ(array().memberCount, 2u);
    expectMetadataUnchanged();
}

// ---------------------------------------------------------------- type 8

TEST_F(ExpansionTest, ExpandingTwoMembersOntoAThirdGivesOneAndAHalfTimesTheSize) {
    // 1,000,000 sectors over two members, strip 128: 500,488 per member.
    bringUp({kBigDisk, kBigDisk, kBigDisk}, 2, 0, {{"Vol0", 0, 500488, 1000000}});
    ASSERT_FALSE(HasFatalFailure());
    CfgRaidDev* v = volume("Vol0");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->sizeSectors, 1000000u);
    select({2});
    EXPECT_EQ(onWorker([&] { return mgr().checkExpandArray(); }), ConfigResult::Ok);

    // The map is laid out and the disk joins the array; the walk moves the
    // volume onto it.
    EXPECT_EQ(onWorker([&] { return mgr().expandArray(); }), ConfigResult::Ok);
    const CfgRaidMap& map1 = v->volume.maps[1];
    // 1,000,000 + 1 × 1,000,000 / 2 = 1,500,000 sectors in rows of 3 × 256.
    EXPECT_EQ(map1.memberCount, 3u);
    EXPECT_EQ(map1.stripeCount, 2u * 1954);
    EXPECT_EQ(map1.blocksPerMember, 128u * 2 * 1954 + 264);
    EXPECT_EQ(map1.startLba, 0u);
    EXPECT_EQ(map1.members[2].disk, cfgDisk(2));
    EXPECT_EQ(v->newSizeSectors, 1500000u);
    EXPECT_EQ(array().memberCount, 3u);
    EXPECT_TRUE(array().hasMember(cfgDisk(2)));

    harness().settle(20'000'000);
    for (int i = 0; i < 400 && v->raidDev->isMigrating(); ++i) {
        harness().settle(50'000'000);
    }
    EXPECT_FALSE(v->raidDev->isMigrating());
    EXPECT_EQ(v->volume.maps[0].memberCount, 3u);
    EXPECT_EQ(v->sizeSectors, 1500000u);
    EXPECT_FALSE(aborted());
}

TEST_F(ExpansionTest, ExpandRefusals) {
    bringUp({kBigDisk, kBigDisk, kBigDisk, kBigDisk, kBigDisk, kBigDisk, kBigDisk, kBigDisk / 2}, 5, 0,
            {{"Vol0", 0, 1u << 15, 5u << 15}});
    ASSERT_FALSE(HasFatalFailure());
    mgr().requestArrayIndex = 1;
    EXPECT_EQ(onWorker([&] { return mgr().expandArray(); }), ConfigResult::InvalidParameter);
    mgr().requestArrayIndex = 0;
    EXPECT_EQ(onWorker([&] { return mgr().expandArray(); }), ConfigResult::NoMembersSelected);
    select({7});
    EXPECT_EQ(onWorker([&] { return mgr().expandArray(); }), ConfigResult::DiskTooSmall);
    cfgDisk(7)->selected = 0;
    select({5, 6});
    EXPECT_EQ(onWorker([&] { return mgr().expandArray(); }), ConfigResult::TooManyMembers);
    EXPECT_EQ(array().memberCount, 5u);

    // Straight to the volume: an array of seven members is never laid out.
    harness().runOnWorker([&] {
        array().addDisk(cfgDisk(5));
        array().addDisk(cfgDisk(6));
    });
    EXPECT_EQ(onWorker([&] { return mgr().expandVolume(volume("Vol0"), 0); }), ConfigResult::TooManyMembers);
    harness().runOnWorker([&] { array().memberCount = 5; });

    harness().runOnWorker([&] { array().volumeActionsRunning = 1; });
    EXPECT_EQ(onWorker([&] { return mgr().expandVolume(volume("Vol0"), 0); }),
              ConfigResult::VolumeActionsInProgress);
    harness().runOnWorker([&] { array().volumeActionsRunning = 0; });
    expectMetadataUnchanged();
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- type 9

TEST_F(ExpansionTest, MigrationPreparationRefusals) {
    bringUp({kBigDisk, kBigDisk, kBigDisk, kBigDisk / 2}, 2, 0, {{"Vol0", 0, 1u << 15, 1u << 16}});
    ASSERT_FALSE(HasFatalFailure());
    CfgRaidDev* v = volume("Vol0");
    ASSERT_NE(v, nullptr);
    mgr().sizeMb = static_cast<ULONG>(v->sizeSectors / 2048);
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Nothing", 1, 0, 64); }), ConfigResult::VolumeNotFound);
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 0, 0, 64); }), ConfigResult::InvalidParameter);
    // Its own verify running: the second map is the verify's.
    harness().runOnWorker([&] { v->raidDev->volume->migrating = 1; });
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 0, 64); }), ConfigResult::AlreadyMigrating);
    harness().runOnWorker([&] { v->raidDev->volume->migrating = 0; });
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 4, 64); }), ConfigResult::InvalidRaidLevel);
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 0, 96); }), ConfigResult::InvalidStripSize);
    select({3});
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 0, 64); }), ConfigResult::DiskTooSmall);
    cfgDisk(3)->selected = 0;
    select({2});
    harness().runOnWorker([&] { cfgDisk(2)->disk->identityWords16[0] = kSsdMediaKind; });
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 0, 64); }), ConfigResult::VolumesNotNormal);
    harness().runOnWorker([&] { cfgDisk(2)->disk->identityWords16[0] = 0; });
    // Two members and a third: RAID 5 at the same size fits in place.
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 5, 64); }), ConfigResult::Ok);
    EXPECT_EQ(v->volume.maps[1].level, 5u);
    EXPECT_EQ(v->volume.maps[1].memberCount, 3u);
    // A 10 MiB growth adds about 10,240 sectors per member: not worth it.
    cfgDisk(2)->selected = 0;
    mgr().sizeMb = static_cast<ULONG>(v->sizeSectors / 2048) + 10;
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 0, 256); }), ConfigResult::NotEnoughSpace);
    // Room for far more: the request is cut to what fits.
    mgr().sizeMb = 0xFFFFFFFF;
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 0, 256); }), ConfigResult::Ok);
    const CfgRaidMap& map1 = v->volume.maps[1];
    EXPECT_EQ(map1.startLba, 0u);
    EXPECT_LE(map1.startLba + map1.blocksPerMember, array().getUsableEnd() - kCfgMigrationGapSectors);
    EXPECT_EQ(map1.stripSectors, v->volume.maps[0].stripSectors) << "a size change keeps the strip";
    EXPECT_EQ(v->volume.maps[0].memberCount, 2u);
    expectMetadataUnchanged();
    EXPECT_FALSE(aborted());
}

// Volumes whose geometry a strip change keeps (rows of 512 sectors over two
// members: 256 per member and row, plus the trailer).
VolumeLayout rows(const char* name, ULONG64 firstLba, ULONG64 rowCount) {
    return VolumeLayout{name, firstLba, rowCount * 256 + 264, rowCount * 512};
}

TEST_F(ExpansionTest, AStripChangeMovesTheMapIntoTheGapBeforeIt) {
    bringUp({kBigDisk, kBigDisk}, 2, 0, {rows("Vol0", 3840, 128)});
    ASSERT_FALSE(HasFatalFailure());
    CfgRaidDev* v = volume("Vol0");
    ASSERT_NE(v, nullptr);
    mgr().sizeMb = static_cast<ULONG>(v->sizeSectors / 2048);
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 0, 64); }), ConfigResult::Ok);
    const CfgRaidMap& map1 = v->volume.maps[1];
    EXPECT_EQ(map1.startLba, 0u) << "3840 sectors before the old start";
    EXPECT_EQ(map1.stripSectors, 64u);
    EXPECT_EQ(map1.blocksPerMember, v->volume.maps[0].blocksPerMember);
    EXPECT_EQ(map1.memberCount, 2u);
    expectMetadataUnchanged();
}

TEST_F(ExpansionTest, AStripChangeWithoutAGapBeforeGoesAfterOrStaysInPlace) {
    // Vol0 [0, 4104), a gap of 3840, Vol1 [7944, 40976), Vol2 right after.
    bringUp({kBigDisk, kBigDisk}, 2, 0,
            {rows("Vol0", 0, 15), rows("Vol1", 7944, 128), rows("Vol2", 7944 + 128 * 256 + 264, 16)});
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* name;
        ULONG64 start;
    };
    // Vol0 has the gap after it; Vol1 counts Vol0's own gap as taken and
    // has its successor right behind it: it migrates in place.
    for (const Case& c : {Case{"Vol0", 3840}, Case{"Vol1", 7944}}) {
        SCOPED_TRACE(c.name);
        CfgRaidDev* v = volume(c.name);
        ASSERT_NE(v, nullptr);
        mgr().sizeMb = static_cast<ULONG>(v->sizeSectors / 2048);
        EXPECT_EQ(onWorker([&] { return mgr().parseMigration(c.name, 1, 0, 32); }), ConfigResult::Ok);
        EXPECT_EQ(v->volume.maps[1].startLba, c.start);
        EXPECT_EQ(v->volume.maps[1].stripSectors, 32u);
    }
    expectMetadataUnchanged();
}

TEST_F(ExpansionTest, ALimitInsideTheReserveLeavesNoRoomInsteadOfWrapping) {
    // Vol0 is smaller than the gap and trailer, Vol1 follows at once: the
    // limit lies less than 4104 sectors past Vol0's start.
    bringUp({kBigDisk, kBigDisk}, 2, 0,
            {{"Vol0", 0, 2048 + 264, 4096}, {"Vol1", 2048 + 264, 1u << 15, 2 * ((1u << 15) - 264)}});
    ASSERT_FALSE(HasFatalFailure());
    CfgRaidDev* v0 = volume("Vol0");
    ASSERT_NE(v0, nullptr);
    mgr().sizeMb = 1024;  // 1 GiB: far beyond Vol1's start
    EXPECT_EQ(onWorker([&] { return mgr().parseMigration("Vol0", 1, 0, 128); }), ConfigResult::NotEnoughSpace);
    const CfgRaidMap& map1 = v0->volume.maps[1];
    EXPECT_LE(map1.startLba + map1.blocksPerMember, 2048u + 264) << "map 1 never reaches into Vol1";
    expectMetadataUnchanged();
}

}  // namespace
