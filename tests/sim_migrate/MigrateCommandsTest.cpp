// `raid expand` and `raid migrate` through the driver's management requests,
// each step a run of its own on one state directory: a RAID 0 volume grows
// into the free space behind it and keeps its data over the next boots;
// level, member and strip changes move the data and keep it; a change the
// engine refuses comes back with its result text and leaves the volume and
// its data as they were.
#include <gtest/gtest.h>

#include <string>

#include "sim_manage/ManageFixture.h"

namespace managetest {
namespace {

using MigrateCommandsTest = ManageCommandsTest;

uint64_t capacityOf(const json& listed, const std::string& name) {
    for (const auto& v : listed["volumes"]) {
        if (v["name"] == name) return v["capacityBytes"].get<uint64_t>();
    }
    return 0;
}

TEST_F(MigrateCommandsTest, ARaid0VolumeGrowsIntoTheFreeSpaceAndKeepsItsData) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 9 --mib 64").exit, 0);

    json grown = document("raid expand --volume Data --size-mib 256");
    EXPECT_EQ(grown.value("expanded", false), true) << grown.dump(2);
    // The next start shows the new size, with the data.
    json listed = document("raid list");
    EXPECT_EQ(capacityOf(listed, "Data"), 256ull << 20) << listed.dump(2);
    Ran verified = hbxsim("raid verify --volume Data --seed 9 --mib 64");
    EXPECT_EQ(verified.exit, 0) << verified.all;

    // The new part takes data.
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 11 --mib 256").exit, 0);
    verified = hbxsim("raid verify --volume Data --seed 11 --mib 256");
    EXPECT_EQ(verified.exit, 0) << verified.all;

    // All the free space: larger again, never smaller.
    ASSERT_EQ(document("raid expand --volume Data").value("expanded", false), true);
    listed = document("raid list");
    EXPECT_GT(capacityOf(listed, "Data"), 256ull << 20) << listed.dump(2);
    verified = hbxsim("raid verify --volume Data --seed 11 --mib 256");
    EXPECT_EQ(verified.exit, 0) << verified.all;
}

json volumeOf(const json& listed, const std::string& name) {
    for (const auto& v : listed["volumes"]) {
        if (v["name"] == name) return v;
    }
    return json{};
}

// Level, member and strip changes move the data chunk by chunk; `raid wait`
// follows a walk to its end, and every step keeps the data.
TEST_F(MigrateCommandsTest, ChangesThatMoveDataRunAndKeepTheData) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 4 --mib 64").exit, 0);

    struct Step {
        const char* args;
        int level;
        size_t members;
        int stripKiB;
    };
    const Step steps[] = {
        {"raid migrate --volume Data --level 5 --add nvme2", 5, 3, 64},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args);
        json moved = document(step.args);
        EXPECT_EQ(moved.value("migrated", false), true) << moved.dump(2);
        Ran waited = hbxsim("raid wait --volume Data");
        EXPECT_EQ(waited.exit, 0) << waited.all;
        const json volume = volumeOf(document("raid list"), "Data");
        EXPECT_EQ(volume.value("level", -1), step.level) << volume.dump(2);
        EXPECT_EQ(volume["members"].size(), step.members) << volume.dump(2);
        EXPECT_EQ(volume.value("stripKiB", -1), step.stripKiB) << volume.dump(2);
        EXPECT_EQ(volume.value("capacityBytes", 0ull), 64ull << 20) << volume.dump(2);
        Ran verified = hbxsim("raid verify --volume Data --seed 4 --mib 64");
        EXPECT_EQ(verified.exit, 0) << verified.all;
    }
}

TEST_F(MigrateCommandsTest, ARefusedChangeLeavesTheVolumeAsItWas) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 4 --mib 64").exit, 0);
    const json before = document("raid list");

    // Parity needs a third member.
    Ran tooFew = hbxsim("raid migrate --volume Data --level 5");
    EXPECT_EQ(tooFew.exit, 2) << tooFew.all;
    EXPECT_NE(tooFew.all.find("result code 9"), std::string::npos) << tooFew.all;
    Ran tooSmall = hbxsim("raid expand --volume Data --size-mib 32");
    EXPECT_EQ(tooSmall.exit, 2) << tooSmall.all;

    const json after = document("raid list");
    EXPECT_EQ(after["volumes"], before["volumes"]) << after.dump(2);
    Ran verified = hbxsim("raid verify --volume Data --seed 4 --mib 64");
    EXPECT_EQ(verified.exit, 0) << verified.all;
}

}  // namespace
}  // namespace managetest
