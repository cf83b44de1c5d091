// A RAID 0 volume of one drive, a run per step as a user runs hbxsim: it
// answers with its drive's identity, and it is still the volume hbxsim
// writes and reads, and its boots leave nothing in its error log.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sim/MachineDescription.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;
using managetest::Ran;

class SingleDiskVolumeTest : public managetest::ManageCommandsTest, public ::testing::WithParamInterface<const char*> {
protected:
    const char* machineText() const override { return hbxsim::MachineDescription::builtInText(); }
};

TEST_P(SingleDiskVolumeTest, IsReachableAndBootsWithoutErrorLogEntries) {
    const std::string drive = GetParam();
    const json made = document("raid create --name Solo --level 0 --drives " + drive + " --strip 64");
    ASSERT_EQ(made["volumes"].size(), 1u) << made.dump(2);

    const Ran written = hbxsim("raid write --volume Solo --seed 5 --mib 2");
    EXPECT_EQ(written.exit, 0) << written.all;
    const Ran verified = hbxsim("raid verify --volume Solo --seed 5 --mib 2");
    EXPECT_EQ(verified.exit, 0) << verified.all;

    // Two more boots: the log keeps its creation record alone.
    for (int boot = 0; boot < 2; ++boot) {
        const json listed = document("raid list");
        ASSERT_EQ(listed["volumes"].size(), 1u) << listed.dump(2);
        const json& volume = listed["volumes"][0];
        EXPECT_EQ(volume["exposed"], true) << volume.dump(2);
        ASSERT_TRUE(volume["errorLog"].is_array()) << volume.dump(2);
        ASSERT_EQ(volume["errorLog"].size(), 1u) << volume["errorLog"].dump(2);
        EXPECT_EQ(volume["errorLog"][0]["kind"], "created");
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, SingleDiskVolumeTest, ::testing::Values("nvme2", "sata0"));

}  // namespace
