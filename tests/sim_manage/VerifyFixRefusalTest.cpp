// Verify and fix asked for a volume that lacks members, through hbxsim as a user runs it: the
// engine refuses it, hbxsim says so and ends with the refusal, and the members the volume still
// has keep serving its data.
#include <gtest/gtest.h>

#include <string>

#include "sim_manage/ManageFixture.h"

namespace managetest {
namespace {

struct LackingVolume {
    const char* what;
    const char* create;   // the raid create arguments
    const char* missing;  // the drives away for the verify
    const char* state;    // the volume's state with them away
};

class VerifyFixRefusalTest : public ManageCommandsTest, public ::testing::WithParamInterface<LackingVolume> {};

TEST_P(VerifyFixRefusalTest, IsRefusedAndTheVolumeKeepsItsMembersAndData) {
    const LackingVolume& c = GetParam();
    ASSERT_EQ(hbxsim(std::string("raid create --name V ") + c.create + " --strip 64 --size-mib 16").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume V --seed 5 --mib 4").exit, 0);
    const std::string away = std::string("--missing ") + c.missing + " ";

    Ran r = hbxsim(away + "raid verify-parity --volume V --fix");
    EXPECT_EQ(r.exit, 2) << r.all;
    EXPECT_NE(r.all.find("the driver refused: Verify Parity Failed (result code 26): volume V is " +
                         std::string(c.state)),
              std::string::npos)
        << r.all;
    EXPECT_EQ(r.all.find("Verified"), std::string::npos) << r.all;

    json listed = document(away + "raid list", 3);
    ASSERT_EQ(listed["volumes"].size(), 1u) << listed.dump(2);
    EXPECT_EQ(listed["volumes"][0]["state"], c.state) << listed.dump(2);
    EXPECT_EQ(listed["volumes"][0]["missingMembers"].size(), std::string(c.missing).find(',') == std::string::npos ? 1u : 2u)
        << "no member still there was failed: " << listed.dump(2);
    EXPECT_TRUE(listed["volumes"][0]["background"].is_null()) << listed.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Volumes, VerifyFixRefusalTest,
                         ::testing::Values(LackingVolume{"DegradedMirror", "--level 1 --drives nvme0,nvme1", "nvme0",
                                                         "Degraded"},
                                           LackingVolume{"FailedRaid5", "--level 5 --drives nvme0,nvme1,nvme2",
                                                         "nvme0,nvme1", "Failed"}),
                         [](const auto& info) { return std::string(info.param.what); });

// The degraded mirror a refused fix left alone still holds what was written, from the one
// member it has, and is whole again once the other drive is back.
TEST_F(ManageCommandsTest, ARefusedFixLeavesTheDegradedMirrorsDataWhole) {
    ASSERT_EQ(hbxsim("raid create --name M --level 1 --drives nvme0,nvme1 --strip 64 --size-mib 16").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume M --seed 5 --mib 4").exit, 0);
    EXPECT_EQ(hbxsim("--missing nvme0 raid verify-parity --volume M --fix").exit, 2);
    Ran r = hbxsim("--missing nvme0 raid verify --volume M --seed 5 --mib 4");
    EXPECT_EQ(r.exit, 0) << r.all;
    ASSERT_EQ(hbxsim("raid wait --volume M").exit, 0);
    json listed = document("raid list");
    ASSERT_EQ(listed["volumes"].size(), 1u);
    EXPECT_EQ(listed["volumes"][0]["state"], "Normal") << listed.dump(2);
    EXPECT_EQ(hbxsim("--missing nvme1 raid verify --volume M --seed 5 --mib 4").exit, 0);
}

}  // namespace
}  // namespace managetest
