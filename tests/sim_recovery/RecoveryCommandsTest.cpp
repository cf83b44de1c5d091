// A recovery volume on the built-in machine's first two NVMe drives, a run
// per step as a user runs hbxsim: made (the partner asleep), written (the
// log counts the sections), woken (only those sections copied: the two
// drives' images agree over the volume's start again, and the partner alone
// reads the data back), mounted apart read-only and taken back, swapped, and
// switched between its modes on AC and on battery.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/MachineDescription.h"
#include "sim/SimStateTest.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;
using managetest::Ran;

class RecoveryCommandsTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return hbxsim::MachineDescription::builtInText(); }

    json recovery(const json& document) {
        EXPECT_TRUE(document.contains("recovery") && document["recovery"].size() == 1) << document.dump();
        return document.contains("recovery") && !document["recovery"].empty() ? document["recovery"][0] : json::object();
    }

    // The first `bytes` of a drive's image (a sparse image reads zeros past its end).
    std::vector<char> head(const std::string& drive, size_t bytes) {
        std::vector<char> out(bytes, 0);
        std::ifstream image(dir / (drive + ".img"), std::ios::binary);
        image.read(out.data(), static_cast<std::streamsize>(bytes));
        return out;
    }
};

TEST_F(RecoveryCommandsTest, TheRecoveryCycleOnTwoNvmeDrives) {
    const json made = document("raid create --name Rescue --level recovery --drives nvme0,nvme1 --strip 64");
    json r = recovery(made);
    EXPECT_EQ(r["master"], "nvme0");
    EXPECT_EQ(r["partner"], "nvme1");
    EXPECT_EQ(r["mode"], "on-request");
    EXPECT_EQ(r["out"], "partner") << "the partner does not sleep";

    // The only volume of the system: no other is made beside it.
    const Ran other = hbxsim("raid create --name Other --level 1 --drives nvme2,nvme3 --strip 64 --size-mib 64");
    EXPECT_EQ(other.exit, 2) << other.all;
    EXPECT_NE(other.all.find("result code 2)"), std::string::npos) << other.all;

    ASSERT_EQ(hbxsim("raid write --volume Rescue --seed 3 --mib 4").exit, 0);
    // The sleeping partner makes the volume degraded: raid list says so (3).
    r = recovery(document("raid list", 3));
    EXPECT_EQ(r["loggedSections"], 16) << "4 MiB are 16 sections of 256 KiB";
    EXPECT_NE(head("nvme0", 4 << 20), head("nvme1", 4 << 20));

    const json woken = document("raid recovery wake --volume Rescue");
    r = recovery(woken);
    EXPECT_EQ(r["out"], "partner") << "on request the partner sleeps again";
    EXPECT_EQ(r["loggedSections"], 0);
    EXPECT_EQ(head("nvme0", 8 << 20), head("nvme1", 8 << 20)) << "the copies differ after the update";

    // Mounted apart it is a read-only disk of its own for the run.
    const json mounted = document("raid recovery mount-apart --volume Rescue");
    EXPECT_EQ(mounted["writeRefused"], true) << mounted.dump();
    EXPECT_EQ(recovery(mounted)["partnerActivity"], "mounted apart");
    // The next boot takes it back as a sleeping partner.
    const Ran back = hbxsim("raid recovery take-back --volume Rescue");
    EXPECT_EQ(back.exit, 2) << back.all;
    EXPECT_EQ(recovery(document("raid recovery status --volume Rescue"))["partnerActivity"], "idle");

    // Within one run: mounted apart, taken back and brought up to date with what was
    // written while it slept.
    ASSERT_EQ(hbxsim("raid write --volume Rescue --seed 5 --mib 2").exit, 0);
    EXPECT_NE(head("nvme0", 2 << 20), head("nvme1", 2 << 20));
    const json cycled = document("raid recovery mount-apart --take-back --volume Rescue");
    EXPECT_EQ(cycled["writeRefused"], true) << cycled.dump();
    r = recovery(cycled);
    EXPECT_EQ(r["partnerActivity"], "idle") << r.dump();
    EXPECT_EQ(r["out"], "partner") << "on request the partner sleeps again";
    EXPECT_EQ(r["loggedSections"], 0);
    EXPECT_EQ(head("nvme0", 8 << 20), head("nvme1", 8 << 20)) << "the copies differ after the take-back";

    // Swapping needs both sides in: refused while the partner sleeps.
    const Ran swap = hbxsim("raid recovery swap --volume Rescue");
    EXPECT_EQ(swap.exit, 2) << swap.all;
    EXPECT_NE(swap.all.find("result code 40"), std::string::npos) << swap.all;

    // Continuous on AC: the partner is woken and kept in step; on battery it sleeps.
    r = recovery(document("--power-source ac raid recovery mode --volume Rescue --mode continuous"));
    EXPECT_EQ(r["mode"], "continuous");
    EXPECT_EQ(r["out"], "none") << r.dump();
    r = recovery(document("--power-source dc raid recovery status --volume Rescue", 0));
    EXPECT_EQ(r["out"], "partner") << r.dump();
    // A wake on battery in continuous mode is refused.
    const Ran refused = hbxsim("--power-source dc raid recovery wake --volume Rescue");
    EXPECT_EQ(refused.exit, 2) << refused.all;

    // Only the partner: the engine wakes it rather than fail, and it holds the data.
    const Ran alone = hbxsim("--missing nvme0 raid verify --volume Rescue --seed 5 --mib 2");
    EXPECT_EQ(alone.exit, 0) << alone.all;
}

TEST_F(RecoveryCommandsTest, PlainErrorsForWhatIsNoRecoveryVolume) {
    const Ran three = hbxsim("raid create --name R --level recovery --drives nvme0,nvme1,nvme2 --strip 64");
    EXPECT_EQ(three.exit, 2) << three.all;
    EXPECT_NE(three.all.find("exactly two drives"), std::string::npos) << three.all;
    const Ran action = hbxsim("raid recovery nap --volume R");
    EXPECT_EQ(action.exit, 2) << action.all;
    ASSERT_EQ(hbxsim("raid create --name Plain --level 1 --drives nvme2,nvme3 --strip 64 --size-mib 64").exit, 0);
    const Ran plain = hbxsim("raid recovery sleep --volume Plain");
    EXPECT_EQ(plain.exit, 2) << plain.all;
    EXPECT_NE(plain.all.find("not a recovery volume"), std::string::npos) << plain.all;
}

}  // namespace
