// Redundant volumes failed by a boot without members that come back, a run
// per step as a user runs hbxsim: a member whose data is whole takes its
// place again by itself (a rebuild cut by a boot without its source goes on
// to its end, a RAID 5 that lost two members at once and took no writes
// serves again), and marking good is refused for a member that left before
// the volume took writes without it.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sim/MachineDescription.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;
using managetest::Ran;

class ReturningMemberTest : public managetest::BuiltInOneVolumeTest {};

TEST_F(ReturningMemberTest, ARebuildCutByABootWithoutItsSourceCompletesOnceTheDriveIsBack) {
    ASSERT_EQ(hbxsim("raid create --name M --level 1 --drives sata0,sata1 --strip 64 --size-mib 192").exit, 0);
    // Written all over while sata1 is away: the rebuild has everything to copy.
    ASSERT_EQ(hbxsim("--missing sata1 raid write --volume M --seed 2 --mib 192").exit, 0);
    // Back, sata1 is rebuilt from sata0; the run ends part way (the rebuild
    // copies about 140 MiB in a second of virtual time: 192 MiB keeps a
    // quarter of the volume for the boots after it).
    const Ran cut = hbxsim("raid wait --limit-seconds 1");
    ASSERT_EQ(cut.exit, 1) << "the rebuild was not cut: " << cut.all;
    // A boot without the source: sata1 alone holds part of the data.
    EXPECT_EQ(stateOf("--missing sata0 raid list", 3).rfind("Failed", 0), 0u);
    // sata0 missed no writes (the volume took none without it): back, it
    // takes its place by itself and the rebuild goes on.
    expectBackByItself();
    const Ran waited = hbxsim("raid wait --limit-seconds 60");
    EXPECT_EQ(waited.exit, 0) << waited.all;
    EXPECT_EQ(stateOf(), "Normal");
    EXPECT_EQ(hbxsim("raid verify --volume M --seed 2 --mib 192").exit, 0);
    // The copy the rebuild made, read alone.
    const Ran alone = hbxsim("--missing sata0 raid verify --volume M --seed 2 --mib 192");
    EXPECT_EQ(alone.exit, 0) << alone.all;
}

TEST_F(ReturningMemberTest, ARaid5ThatLostTwoMembersAtOnceServesAgainOnceTheyAreBack) {
    ASSERT_EQ(hbxsim("raid create --name R5 --level 5 --drives nvme0,nvme1,nvme2 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume R5 --seed 3 --mib 64").exit, 0);
    EXPECT_EQ(stateOf("--missing nvme0,nvme1 raid list", 3).rfind("Failed", 0), 0u);
    // Neither missed a write: both take their places by themselves.
    expectBackByItself();
    ASSERT_EQ(hbxsim("raid wait --limit-seconds 60").exit, 0);
    EXPECT_EQ(stateOf(), "Normal");
    EXPECT_EQ(hbxsim("raid verify --volume R5 --seed 3 --mib 64").exit, 0);
    // A member a rebuild brought back carries its part: read without nvme0
    // (one boot without a member is all a test can make, each is a
    // departure of its own).
    const Ran without = hbxsim("--missing nvme0 raid verify --volume R5 --seed 3 --mib 64");
    EXPECT_EQ(without.exit, 0) << without.all;
}

TEST_F(ReturningMemberTest, AMemberThatMissedWritesIsNotMarkedGood) {
    ASSERT_EQ(hbxsim("raid create --name R5 --level 5 --drives nvme0,nvme1,nvme2 --strip 64 --size-mib 128").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume R5 --seed 1 --mib 16").exit, 0);
    // nvme0 leaves first and the volume goes on without it, then nvme1 leaves.
    ASSERT_EQ(hbxsim("--missing nvme0 raid write --volume R5 --seed 2 --mib 16").exit, 0);
    EXPECT_EQ(stateOf("--missing nvme0,nvme1 raid list", 3).rfind("Failed", 0), 0u);

    const Ran refused = hbxsim("--missing nvme1 disk mark-good --disk nvme0");
    EXPECT_EQ(refused.exit, 2) << refused.all;
    EXPECT_NE(refused.all.find("result code 40"), std::string::npos) << refused.all;
    EXPECT_EQ(stateOf("--missing nvme1 raid list", 3).rfind("Failed", 0), 0u) << "the stale member was taken back";
}

}  // namespace
