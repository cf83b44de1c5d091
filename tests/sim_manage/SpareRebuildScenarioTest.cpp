// A redundant volume loses a member, takes seeded writes while degraded, and
// is made whole again by a spare a user adds with hbxsim: a new drive, or the
// lost drive itself come back blank. Each step is a run of the hbxsim program
// on one state directory, as a user runs them; what the volume holds is
// compared with a model of every write over its whole capacity, then again
// with another member pulled, so that the rebuilt drive alone serves its share.
// A rebuild left running when its run ends goes on at the next boot.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/RaidCommands.h"
#include "sim_manage/ManageFixture.h"

namespace managetest {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

struct SpareCase {
    const char* what;
    unsigned level;
    const char* drives;
    const char* lost;    // missing while the volume runs degraded
    const char* spare;   // the drive made a spare: a new one, or `lost` come back blank
    const char* pulled;  // a member pulled once the rebuild ended
    unsigned stripKiB;
};

class SpareRebuildScenarioTest : public ManageCommandsTest, public ::testing::WithParamInterface<SpareCase> {
protected:
    static constexpr uint64_t kVolumeMiB = 32;

    void SetUp() override {
        ManageCommandsTest::SetUp();
        model.assign(kVolumeMiB * kMiB, 0);
    }

    std::string hostFile(const std::string& name) const {
        return (dir.parent_path() / (dir.filename().string() + "-" + name)).string();
    }

    // `raid write` from the volume's start, kept in the model.
    void seededWrite(const std::string& missing, uint64_t seed, uint64_t mib) {
        Ran r = hbxsim(missing + "raid write --volume V --seed " + std::to_string(seed) + " --mib " +
                       std::to_string(mib));
        ASSERT_EQ(r.exit, 0) << r.all;
        hbxsim::fillPattern(seed, 0, model.data(), mib * kMiB);
    }

    // A seeded host file written at a byte offset of the volume that falls
    // inside strips (through `disk write`), kept in the model.
    void seededWriteAt(const std::string& missing, uint64_t seed, uint64_t offset, uint64_t bytes) {
        std::vector<uint8_t> data(bytes);
        hbxsim::fillPattern(seed, offset, data.data(), bytes);
        const std::string file = hostFile("in");
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), bytes);
        Ran r = hbxsim(missing + "disk write --disk V --file " + quote(file) + " --offset " + std::to_string(offset));
        std::filesystem::remove(file);
        ASSERT_EQ(r.exit, 0) << r.all;
        std::copy(data.begin(), data.end(), model.begin() + offset);
    }

    // The whole volume read through the class layer equals the model.
    void expectModel(const std::string& missing, const std::string& when) {
        const std::string file = hostFile("out");
        Ran r = hbxsim(missing + "disk read --disk V --file " + quote(file));
        ASSERT_EQ(r.exit, 0) << when << "\n" << r.all;
        std::vector<uint8_t> read(std::filesystem::file_size(file));
        std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(read.data()), read.size());
        std::filesystem::remove(file);
        ASSERT_EQ(read.size(), model.size()) << when;
        if (std::memcmp(read.data(), model.data(), read.size()) == 0) return;
        size_t at = 0;
        while (std::memcmp(read.data() + at, model.data() + at, 512) == 0) at += 512;
        FAIL() << when << ": the volume differs from its writes in sector " << at / 512;
    }

    std::vector<uint8_t> model;
};

TEST_P(SpareRebuildScenarioTest, TheSpareIsRebuiltWithEveryWriteAndServesAlone) {
    const SpareCase& c = GetParam();
    const std::string lost = c.lost;
    const std::string spare = c.spare;
    const bool blankReturn = spare == lost;
    ASSERT_EQ(hbxsim("raid create --name V --level " + std::to_string(c.level) + " --drives " + c.drives +
                     " --strip " + std::to_string(c.stripKiB) + " --size-mib " + std::to_string(kVolumeMiB))
                  .exit,
              0);
    seededWrite("", 41, 10);
    ASSERT_FALSE(HasFatalFailure());

    // Degraded: the writes go to the members that are left.
    const std::string away = "--missing " + lost + " ";
    json listed = document(away + "raid list", 3);
    ASSERT_EQ(listed["volumes"].size(), 1u);
    EXPECT_EQ(listed["volumes"][0]["state"], "Degraded") << listed.dump(2);
    EXPECT_EQ(listed["volumes"][0]["missingMembers"], json::array({lost}));
    seededWrite(away, 42, 3);
    seededWriteAt(away, 43, 7 * kMiB + 36 * 512, 2 * kMiB + 3 * 512);
    seededWriteAt(away, 44, 20 * kMiB + 8 * 512, 5 * kMiB);
    ASSERT_FALSE(HasFatalFailure());

    // The spare: a new drive while the lost one stays away, or the lost one
    // back with a blank medium (a plain disk to the driver).
    std::string now = away;
    if (blankReturn) {
        std::filesystem::remove(dir / (lost + ".img"));
        std::filesystem::remove(dir / (lost + ".img.drive"));
        now = "";
        EXPECT_EQ(roleOf(document("raid list", 3), lost), "Pass-thru");
    }
    json spared = document(now + "disk spare --disk " + spare);
    EXPECT_EQ(spared.value("spare", false), true) << spared.dump(2);
    json waited = document(now + "raid wait --volume V");
    ASSERT_EQ(waited["waited"].size(), 1u) << waited.dump(2);
    EXPECT_EQ(waited["waited"][0]["state"], "Normal") << waited.dump(2);
    if (!waited["waited"][0]["operation"].is_null()) {
        EXPECT_EQ(waited["waited"][0]["ended"], true) << waited.dump(2);
    }

    ASSERT_EQ(waited["volumes"].size(), 1u) << waited.dump(2);
    const json volume = waited["volumes"][0];
    EXPECT_EQ(volume["state"], "Normal") << volume.dump(2);
    EXPECT_TRUE(volume["missingMembers"].empty()) << volume.dump(2);
    EXPECT_TRUE(volume["background"].is_null()) << volume.dump(2);
    const json& members = volume["members"];
    EXPECT_NE(std::find(members.begin(), members.end(), spare), members.end()) << volume.dump(2);
    if (!blankReturn) {
        EXPECT_EQ(std::find(members.begin(), members.end(), lost), members.end()) << volume.dump(2);
    }
    Ran verified = hbxsim(now + "raid verify --volume V --seed 42 --mib 3");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    expectModel(now, "rebuilt");
    ASSERT_FALSE(HasFatalFailure());

    // Another member pulled: the rebuilt drive serves what it held.
    const std::string pulled = (blankReturn ? "--missing " : "--missing " + lost + ",") + c.pulled + " ";
    verified = hbxsim(pulled + "raid verify --volume V --seed 42 --mib 3");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    EXPECT_NE(verified.out.find(std::string("with ") + c.pulled + " missing"), std::string::npos) << verified.all;
    expectModel(pulled, "with " + std::string(c.pulled) + " pulled");
}

INSTANTIATE_TEST_SUITE_P(
    Levels, SpareRebuildScenarioTest,
    ::testing::Values(SpareCase{"raid5OntoANewDrive", 5, "nvme0,nvme1,nvme2", "nvme1", "nvme3", "nvme0", 32},
                      SpareCase{"raid5OntoTheLostDriveBlank", 5, "nvme0,nvme1,nvme2", "nvme1", "nvme1", "nvme2", 32},
                      SpareCase{"raid1OntoANewDrive", 1, "nvme0,nvme1", "nvme1", "nvme3", "nvme0", 64},
                      SpareCase{"raid1OntoTheLostDriveBlank", 1, "nvme0,nvme1", "nvme0", "nvme0", "nvme1", 64}),
    [](const auto& info) { return std::string(info.param.what); });

// A rebuild left running when the run that started it ends (--no-wait) is
// stored at power-off and goes on at the next boot; `raid wait` lets it run to
// the far end of a 1 GiB mirror, where a write made while degraded lies, and
// the rebuilt drive alone then serves it. The boots before the wait take the
// rebuild only a small part of the way.
TEST_F(ManageCommandsTest, ARebuildLeftRunningGoesOnAtTheNextBootToTheVolumesEnd) {
    std::string machine = kMachine;
    const std::string small = "capacity = \"256 MiB\"";
    for (size_t at; (at = machine.find(small)) != std::string::npos;) {
        machine.replace(at, small.size(), "capacity = \"1 GiB\"");
    }
    std::ofstream(machineFile) << machine;
    ASSERT_EQ(hbxsim("raid create --name Long --level 1 --drives nvme0,nvme1 --strip 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Long --seed 6 --mib 8").exit, 0);

    constexpr uint64_t kFar = 1000 * kMiB;
    std::vector<uint8_t> far(kMiB);
    hbxsim::fillPattern(61, kFar, far.data(), far.size());
    const std::string in = (dir.parent_path() / (dir.filename().string() + "-in")).string();
    const std::string out = (dir.parent_path() / (dir.filename().string() + "-out")).string();
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(far.data()), far.size());
    Ran written = hbxsim("--missing nvme1 disk write --disk Long --file " + quote(in) + " --offset " +
                         std::to_string(kFar));
    std::filesystem::remove(in);
    ASSERT_EQ(written.exit, 0) << written.all;

    json started = document("--missing nvme1 raid rebuild --volume Long --drive nvme3 --no-wait");
    EXPECT_EQ(started.value("rebuilding", false), true) << started.dump(2);
    // Until the rebuild ends the mirror has one whole member: Degraded, and the list says so.
    json listed = document("--missing nvme1 raid list", 3);
    ASSERT_EQ(listed["volumes"].size(), 1u);
    EXPECT_EQ(listed["volumes"][0]["state"], "Degraded, migrating") << listed.dump(2);
    const json background = listed["volumes"][0]["background"];
    ASSERT_FALSE(background.is_null()) << listed.dump(2);
    EXPECT_EQ(background["operation"], "Rebuild");
    EXPECT_LT(background["progress"].get<int>(), 10000);

    json waited = document("--missing nvme1 raid wait --volume Long");
    ASSERT_EQ(waited["waited"].size(), 1u) << waited.dump(2);
    EXPECT_EQ(waited["waited"][0]["operation"], "Rebuild");
    EXPECT_EQ(waited["waited"][0]["ended"], true);
    EXPECT_EQ(waited["waited"][0]["state"], "Normal");
    ASSERT_EQ(waited["volumes"].size(), 1u);
    EXPECT_EQ(waited["volumes"][0]["members"], json::array({"nvme0", "nvme3"})) << waited.dump(2);

    // nvme3 alone: the start and the far end as written.
    Ran verified = hbxsim("--missing nvme0,nvme1 raid verify --volume Long --seed 6 --mib 8");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    Ran read = hbxsim("--missing nvme0,nvme1 disk read --disk Long --file " + quote(out) + " --offset " +
                      std::to_string(kFar) + " --bytes " + std::to_string(far.size()));
    ASSERT_EQ(read.exit, 0) << read.all;
    std::vector<uint8_t> back(far.size());
    std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(back.data()), back.size());
    std::filesystem::remove(out);
    EXPECT_TRUE(back == far) << "the far end of the mirror was not rebuilt";
}

// Two RAID 5 volumes of different strips on one array lose a member and
// are rebuilt onto one new drive together, as the engine starts them: both
// rebuilds end, and both volumes read back their writes, also with another
// member pulled, so that the new drive's data and parity are what serve.
TEST_F(ManageCommandsTest, TwoParityVolumesOfOneArrayAreRebuiltTogether) {
    ASSERT_EQ(hbxsim("raid create --name Big --level 5 --drives nvme0,nvme1,nvme2 --strip 64 --size-mib 32").exit, 0);
    ASSERT_EQ(hbxsim("raid create --name Small --level 5 --array 0 --strip 32 --size-mib 16").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Big --seed 71 --mib 32").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Small --seed 72 --mib 16").exit, 0);

    Ran rebuilt = hbxsim("--missing nvme2 raid rebuild --volume Big --drive nvme3 --limit-seconds 20");
    ASSERT_EQ(rebuilt.exit, 0) << rebuilt.all;
    json waited = document("--missing nvme2 raid wait --limit-seconds 20");
    ASSERT_EQ(waited["volumes"].size(), 2u) << waited.dump(2);
    for (const json& volume : waited["volumes"]) {
        EXPECT_EQ(volume["state"], "Normal") << volume.dump(2);
        EXPECT_TRUE(volume["background"].is_null()) << volume.dump(2);
        EXPECT_EQ(volume["members"], json::array({"nvme0", "nvme1", "nvme3"})) << volume.dump(2);
    }
    for (const std::string missing : {"--missing nvme2 ", "--missing nvme2,nvme0 "}) {
        Ran big = hbxsim(missing + "raid verify --volume Big --seed 71 --mib 32");
        EXPECT_EQ(big.exit, 0) << big.all;
        Ran small = hbxsim(missing + "raid verify --volume Small --seed 72 --mib 16");
        EXPECT_EQ(small.exit, 0) << small.all;
    }
}

}  // namespace
}  // namespace managetest
