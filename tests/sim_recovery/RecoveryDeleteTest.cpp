// A recovery volume deleted while its partner sleeps, a run per step as a
// user runs hbxsim: the deletion reaches the partner too, so the volume
// stays deleted across restarts and both drives come back as disks of their
// own.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sim/MachineDescription.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;
using managetest::Ran;

class RecoveryDeleteTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return hbxsim::MachineDescription::builtInText(); }
};

TEST_F(RecoveryDeleteTest, ADeletedRecoveryVolumeStaysDeletedAcrossRestarts) {
    const json made = document("raid create --name Rec --level recovery --drives nvme2,nvme3 --strip 64");
    ASSERT_TRUE(made.contains("recovery") && made["recovery"].size() == 1) << made.dump();
    ASSERT_EQ(made["recovery"][0]["out"], "partner") << "the partner does not sleep";
    ASSERT_EQ(hbxsim("raid write --volume Rec --seed 7 --mib 1").exit, 0);

    const Ran deleted = hbxsim("raid delete --volume Rec");
    ASSERT_EQ(deleted.exit, 0) << deleted.all;
    // Two starts: the first might still find what a store left behind.
    for (int boot = 0; boot < 2; ++boot) {
        const json listed = document("raid list");
        EXPECT_TRUE(!listed.contains("volumes") || listed["volumes"].empty()) << listed.dump(2);
        EXPECT_TRUE(!listed.contains("recovery") || listed["recovery"].empty()) << listed.dump(2);
    }
}

}  // namespace
