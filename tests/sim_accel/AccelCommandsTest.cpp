// The accelerated volume's whole life through hbxsim, each step a run of its
// own (a restart of the machine): data written to the slow drive, the volume
// created over a hybrid module's two sides, its region copied to the fast
// side, host writes through the volume, the region copied back when the volume
// is separated, and the slow drive holding every byte once the volume is gone;
// on a described machine and on the one hbxsim builds without a description.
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
    // The region moves only on the disk the system boots from.
    const auto notBoot = hbxsim("accel relocate --start 65536");
    EXPECT_EQ(notBoot.exit, 2) << notBoot.all;
    EXPECT_NE(notBoot.all.find("result code 5); --boot says"), std::string::npos) << notBoot.all;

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

// The same life on the machine hbxsim builds when it is given no description: its hybrid
// module's two sides become the volume while the other drives stay plain disks.
class DefaultMachineAccelTest : public AccelCommandsTest {
protected:
    const char* machineText() const override { return nullptr; }

    void expectVerified(const std::string& args) {
        const json verified = document("accel verify " + args);
        EXPECT_EQ(verified.value("verified", false), true) << args << "\n" << verified.dump(2);
    }
};

TEST_F(DefaultMachineAccelTest, CreatedCopiedMovedRestartedAndSeparatedWithTheDataKept) {
    const char* others[] = {"nvme0", "nvme1", "nvme2", "nvme3", "sata0", "sata1"};
    const json written = document("accel write --disk hybrid-slow --seed 5 --mib 8");
    EXPECT_TRUE(written["accelerated"].is_null()) << written.dump(2);
    for (const char* drive : others) EXPECT_EQ(kindOf(written, drive), "plain") << drive;
    EXPECT_EQ(kindOf(written, "hybrid-slow"), "plain") << written.dump(2);
    EXPECT_EQ(kindOf(written, "hybrid-fast"), "plain") << written.dump(2);

    json created = document("accel create --fast hybrid-fast --slow hybrid-slow --region-start 4096 --region-mib 4");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    ASSERT_TRUE(created["accelerated"].is_object()) << created.dump(2);
    EXPECT_EQ(created["accelerated"]["fast"], "hybrid-fast");
    EXPECT_EQ(created["accelerated"]["slow"], "hybrid-slow");
    EXPECT_EQ(created["accelerated"]["position"], 4096 + 4 * 2048) << "the region was not copied to the fast side";
    EXPECT_EQ(kindOf(created, "hybrid-slow"), "member");
    EXPECT_EQ(kindOf(created, "hybrid-fast"), "member");
    for (const char* drive : others) EXPECT_EQ(kindOf(created, drive), "plain") << drive;
    // Each run below is a restart of the machine.
    expectVerified("--seed 5 --mib 8");
    // The host writes over the region and past it; the region then moves on the boot disk to
    // blocks that overlap where it was.
    ASSERT_EQ(hbxsim("accel write --seed 6 --mib 12").exit, 0);
    const json relocated = document("accel relocate --start 8192 --boot");
    EXPECT_EQ(relocated.value("relocated", false), true) << relocated.dump(2);
    ASSERT_TRUE(relocated["accelerated"].is_object()) << relocated.dump(2);
    EXPECT_EQ(relocated["accelerated"]["regionStart"], 8192);
    EXPECT_EQ(relocated["accelerated"]["position"], 8192 + 4 * 2048) << relocated.dump(2);
    expectVerified("--seed 6 --mib 12");

    // Separation copies the region back.
    const json separated = document("accel separate");
    EXPECT_EQ(separated.value("separated", false), true) << separated.dump(2);
    EXPECT_TRUE(separated["accelerated"].is_null()) << separated.dump(2);
    const json verified = document("accel verify --disk hybrid-slow --seed 6 --mib 12");
    EXPECT_EQ(verified.value("verified", false), true) << verified.dump(2);
    EXPECT_EQ(kindOf(verified, "hybrid-slow"), "plain") << verified.dump(2);
    EXPECT_EQ(kindOf(verified, "hybrid-fast"), "plain") << verified.dump(2);
}

// A member whose partner is gone holds the record of a volume that does not run: erasing it
// gives the disk back whole; then the partner, left hidden by its own record, is given back too.
TEST_F(DefaultMachineAccelTest, AMemberWhosePartnerIsGoneIsDissolvedWithItsDataKept) {
    ASSERT_EQ(hbxsim("accel write --disk hybrid-slow --seed 8 --mib 4").exit, 0);
    const json created = document("accel create --fast hybrid-fast --slow hybrid-slow --region-start 4096 --region-mib 1");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    const json dissolved = document("--missing hybrid-fast accel dissolve --drive hybrid-slow");
    EXPECT_EQ(dissolved.value("dissolved", false), true) << dissolved.dump(2);
    EXPECT_EQ(kindOf(dissolved, "hybrid-slow"), "plain") << dissolved.dump(2);
    const json verified = document("accel verify --disk hybrid-slow --seed 8 --mib 4");
    EXPECT_EQ(verified.value("verified", false), true) << verified.dump(2);
    EXPECT_EQ(kindOf(verified, "hybrid-fast"), "hidden") << verified.dump(2);
    const json last = document("accel dissolve --drive hybrid-fast");
    EXPECT_EQ(last.value("dissolved", false), true) << last.dump(2);
    EXPECT_EQ(kindOf(last, "hybrid-slow"), "plain") << last.dump(2);
    EXPECT_EQ(kindOf(last, "hybrid-fast"), "plain") << last.dump(2);
}

}  // namespace

