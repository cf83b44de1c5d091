// The accelerated volume's whole life through hbxsim, each step a run of its
// own (a restart of the machine): data written to the slow drive, the volume
// created over a hybrid module's two sides, its region copied to the fast
// side, host writes through the volume, the region copied back when it is
// separated, and the slow drive holding every byte once the volume is gone.
#include <gtest/gtest.h>

#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;

// One hybrid module at the first two drive positions (root ports 1.0 and 1.2): the storage
// side first, the memory side second.
constexpr const char* kModuleMachine = R"(
[machine]
name = "accel"
processors = 2
memory = "256 MiB"
seed = 3

[[nvme]]
name = "slow0"
serial = "ACCEL-SLOW-0"
capacity = "512 MiB"
hybrid = "storage"

[[nvme]]
name = "fast0"
serial = "ACCEL-FAST-0"
capacity = "256 MiB"
hybrid = "memory"

[[nvme]]
name = "plain0"
serial = "ACCEL-PLAIN-0"
capacity = "256 MiB"
)";

class AccelCommandsTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return kModuleMachine; }

    static std::string kindOf(const json& doc, const std::string& drive) {
        for (const auto& u : doc["units"]) {
            if (u["drive"] == drive) return u["kind"].get<std::string>();
        }
        return "(none)";
    }
};

TEST_F(AccelCommandsTest, CreatedCopiedWrittenSeparatedAndTheSlowDriveHoldsEveryByte) {
    ASSERT_EQ(hbxsim("accel write --disk slow0 --seed 7 --mib 16").exit, 0);

    json created = document("accel create --fast fast0 --slow slow0 --region-start 4096 --region-mib 8");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    const json& v = created["accelerated"];
    ASSERT_TRUE(v.is_object()) << created.dump(2);
    EXPECT_EQ(v["fast"], "fast0");
    EXPECT_EQ(v["slow"], "slow0");
    EXPECT_EQ(v["layout"], "accelerated");
    EXPECT_EQ(v["regionStart"], 4096);
    EXPECT_EQ(v["regionBlocks"], 8 * 2048);
    EXPECT_EQ(v["position"], 4096 + 8 * 2048) << "the region was not copied to the fast side";
    EXPECT_EQ(kindOf(created, "slow0"), "member");
    EXPECT_EQ(kindOf(created, "fast0"), "member");
    EXPECT_EQ(kindOf(created, "plain0"), "plain");

    // The next boot builds the volume from the two records: the same disk, the old data.
    json verified = document("accel verify --seed 7 --mib 16");
    EXPECT_EQ(verified.value("verified", false), true) << verified.dump(2);
    ASSERT_TRUE(verified["accelerated"].is_object()) << verified.dump(2);
    EXPECT_EQ(verified["accelerated"]["blocks"], v["blocks"]);
    EXPECT_EQ(verified["accelerated"]["copying"], false);
    ASSERT_EQ(hbxsim("accel write --seed 9 --mib 16").exit, 0);

    // A record of the running volume is not erased: it would take the volume's data with it.
    const auto refused = hbxsim("accel dissolve --drive slow0");
    EXPECT_EQ(refused.exit, 2) << refused.all;

    json separated = document("accel separate");
    EXPECT_EQ(separated.value("separated", false), true) << separated.dump(2);
    EXPECT_TRUE(separated["accelerated"].is_null()) << separated.dump(2);
    EXPECT_EQ(kindOf(separated, "slow0"), "left after separation");

    // After a restart both drives are plain disks again; the slow one holds what the host
    // wrote through the volume, the region included.
    verified = document("accel verify --disk slow0 --seed 9 --mib 16");
    EXPECT_EQ(verified.value("verified", false), true) << verified.dump(2);
    EXPECT_TRUE(verified["accelerated"].is_null());
    EXPECT_EQ(kindOf(verified, "slow0"), "plain");
    EXPECT_EQ(kindOf(verified, "fast0"), "plain");
}

TEST_F(AccelCommandsTest, TheCopyGoesOnAfterARestartAndHostWritesDuringItLand) {
    json created = document("accel create --fast fast0 --slow slow0 --region-start 2048 --region-mib 96 --no-wait");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    EXPECT_EQ(created["accelerated"]["copying"], true) << created.dump(2);
    // The copy starts again with the next boot; host writes land while it runs.
    json written = document("accel write --seed 4 --mib 8");
    EXPECT_EQ(written["accelerated"]["copying"], true) << written.dump(2);
    json waited = document("accel wait");
    ASSERT_TRUE(waited["accelerated"].is_object()) << waited.dump(2);
    EXPECT_EQ(waited["accelerated"]["position"], 2048 + 96 * 2048);
    json separated = document("accel separate");
    EXPECT_EQ(separated.value("separated", false), true) << separated.dump(2);
    EXPECT_TRUE(separated["accelerated"].is_null()) << separated.dump(2);
    EXPECT_EQ(hbxsim("accel verify --disk slow0 --seed 4 --mib 8").exit, 0);
}

struct Refusal {
    const char* what;
    const char* args;
    int exit;
    const char* text;
};

class AccelRefusalTest : public AccelCommandsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AccelRefusalTest, RefusedWithTheDriversReason) {
    const Refusal& r = GetParam();
    const auto ran = hbxsim(r.args);
    EXPECT_EQ(ran.exit, r.exit) << ran.all;
    EXPECT_NE(ran.all.find(r.text), std::string::npos) << ran.all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccelRefusalTest,
    ::testing::Values(
        Refusal{"SameDrive", "accel create --fast slow0 --slow slow0 --region-mib 8", 2, "result code 1"},
        Refusal{"PlainSlowDrive", "accel create --fast fast0 --slow plain0 --region-mib 8", 2, "result code 1"},
        Refusal{"RegionInPartitionTables", "accel create --fast fast0 --slow slow0 --region-start 20 --region-mib 8", 2,
                "result code 11"},
        Refusal{"NoVolumeToSeparate", "accel separate", 2, "no accelerated volume"},
        Refusal{"PlainDriveHasNoRecord", "accel dissolve --drive plain0", 2, "result code 1"},
        Refusal{"UnknownDrive", "accel create --fast fast0 --slow nvme9 --region-mib 8", 2, "no unit of drive nvme9"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

