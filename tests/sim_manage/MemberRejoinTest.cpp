// Members that were away for a boot and are back at the next, a run per
// step as a user runs hbxsim: each takes its place again by itself, no
// mark-good asked; one that missed writes is rebuilt, never read as it is.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sim/MachineDescription.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;
using managetest::Ran;

class MemberRejoinTest : public managetest::BuiltInOneVolumeTest {
protected:
    // Back by itself, and whole once its background work ends.
    void expectWholeAgain() {
        expectBackByItself();
        const Ran waited = hbxsim("raid wait --limit-seconds 60");
        EXPECT_EQ(waited.exit, 0) << waited.all;
        EXPECT_EQ(stateOf(), "Normal");
    }
};

struct Away {
    const char* what;
    bool writtenMeanwhile;
};

class Raid1RejoinTest : public MemberRejoinTest, public ::testing::WithParamInterface<Away> {};

// Written or not while sata1 was away, sata1 ends up holding what the volume
// holds: read with sata0 gone, the newest data reads back.
TEST_P(Raid1RejoinTest, TheMemberBackHoldsWhatTheVolumeHolds) {
    ASSERT_EQ(hbxsim("raid create --name M --level 1 --drives sata0,sata1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume M --seed 1 --mib 16").exit, 0);
    const std::string seed = GetParam().writtenMeanwhile ? "2" : "1";
    if (GetParam().writtenMeanwhile) {
        ASSERT_EQ(hbxsim("--missing sata1 raid write --volume M --seed 2 --mib 16").exit, 0);
    } else {
        EXPECT_EQ(stateOf("--missing sata1 raid list", 3), "Degraded");
    }
    expectWholeAgain();
    const json listed = document("raid list");
    EXPECT_EQ(managetest::roleOf(listed, "sata1"), "Array Member");
    const Ran alone = hbxsim("--missing sata0 raid verify --volume M --seed " + seed + " --mib 16");
    EXPECT_EQ(alone.exit, 0) << alone.all;
}

INSTANTIATE_TEST_SUITE_P(Boots, Raid1RejoinTest,
                         ::testing::Values(Away{"NothingWritten", false}, Away{"WrittenMeanwhile", true}),
                         [](const ::testing::TestParamInfo<Away>& info) { return info.param.what; });

// nvme0 misses writes, then nvme1 leaves and the volume fails. Both back at
// one boot: nvme1 serves again, nvme0 is rebuilt from it rather than read.
TEST_F(MemberRejoinTest, TheMemberThatMissedWritesIsRebuiltWhenBothComeBackAtOnce) {
    ASSERT_EQ(hbxsim("raid create --name R5 --level 5 --drives nvme0,nvme1,nvme2 --strip 64 --size-mib 128").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume R5 --seed 1 --mib 16").exit, 0);
    ASSERT_EQ(hbxsim("--missing nvme0 raid write --volume R5 --seed 2 --mib 16").exit, 0);
    EXPECT_EQ(stateOf("--missing nvme0,nvme1 raid list", 3).rfind("Failed", 0), 0u);

    expectWholeAgain();
    EXPECT_EQ(hbxsim("raid verify --volume R5 --seed 2 --mib 16").exit, 0);
    // nvme0 was rebuilt: with nvme1 gone it carries the newest data.
    const Ran rebuilt = hbxsim("--missing nvme1 raid verify --volume R5 --seed 2 --mib 16");
    EXPECT_EQ(rebuilt.exit, 0) << rebuilt.all;
}

}  // namespace
