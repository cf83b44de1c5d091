// A SATA disk accelerated in performance mode, moved without its cache: the
// bare drive must not show a partition table the cache has moved on from.
// While the cache holds the volume, the SATA image's sectors 0-1 carry a
// protective MBR (one GPT-protective entry, an empty second sector) and the
// volume still reads its own partition table (the newest copy of segment 0
// lives in the cache); without the cache drive the volume is not offered at
// all; turning the cache off, to safe, or removing it puts the real sectors
// back on the SATA image.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/RaidCommands.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;

constexpr size_t kSector = 512;
constexpr size_t kSegmentBytes = 16 * kSector;

class LightRoamingTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return hbxsim::MachineDescription::builtInText(); }

    std::string acceleratePerformance() {
        const json created = document("cache create --volume sata0 --drives nvme0 --mode performance --size-mib 64");
        EXPECT_EQ(created.value("created", false), true) << created.dump(2);
        if (!created.contains("cache") || !created["cache"]["accelerated"].is_string()) return "";
        return created["cache"]["accelerated"].get<std::string>();
    }

    // An MBR with two partitions, and data in the sectors after it.
    static std::vector<uint8_t> partitionTable() {
        std::vector<uint8_t> data(kSegmentBytes);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / kSector + 1);
        for (size_t i = 440; i < 510; ++i) data[i] = 0;
        const uint8_t entries[2][16] = {
            {0x80, 0x20, 0x21, 0x00, 0x07, 0xFE, 0xFF, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
            {0x00, 0xFE, 0xFF, 0xFF, 0x83, 0xFE, 0xFF, 0xFF, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00},
        };
        memcpy(data.data() + 446, entries[0], 16);
        memcpy(data.data() + 462, entries[1], 16);
        data[510] = 0x55;
        data[511] = 0xAA;
        return data;
    }

    std::vector<uint8_t> imageBytes(const std::string& drive, size_t bytes) {
        std::vector<uint8_t> data(bytes, 0);
        std::ifstream in(dir / (drive + ".img"), std::ios::binary);
        EXPECT_TRUE(in.good()) << drive;
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
        return data;
    }

    void writeVolume(const std::string& volume, const std::vector<uint8_t>& data) {
        const std::filesystem::path file = dir.parent_path() / (dir.filename().string() + "-in.bin");
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        const managetest::Ran ran = hbxsim("disk write --disk " + volume + " --file " + managetest::quote(file.string()));
        EXPECT_EQ(ran.exit, 0) << ran.all;
        std::filesystem::remove(file);
    }

    // The volume's first bytes as the host reads them; empty when the read fails.
    std::vector<uint8_t> readVolume(const std::string& volume, size_t bytes, const std::string& global = "") {
        const std::filesystem::path file = dir.parent_path() / (dir.filename().string() + "-out.bin");
        const managetest::Ran ran = hbxsim(global + "disk read --disk " + volume + " --file " +
                                           managetest::quote(file.string()) + " --bytes " + std::to_string(bytes));
        std::vector<uint8_t> data;
        if (ran.exit == 0) {
            data.resize(bytes);
            std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(data.data()),
                                                       static_cast<std::streamsize>(bytes));
        }
        std::filesystem::remove(file);
        return data;
    }

    // Sectors 0-1 as a protective MBR: one entry of type 0xEE from LBA 1 over
    // every sector, no other entry, and an empty second sector.
    static void expectProtective(const std::vector<uint8_t>& image) {
        ASSERT_GE(image.size(), 2 * kSector);
        const uint8_t entry[16] = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFE, 0xBF, 0xD6,
                                   0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(memcmp(image.data() + 446, entry, 16), 0) << "no protective partition entry";
        for (size_t i = 462; i < 510; ++i) ASSERT_EQ(image[i], 0) << "a stale partition entry at byte " << i;
        EXPECT_EQ(image[510], 0x55);
        EXPECT_EQ(image[511], 0xAA);
        for (size_t i = kSector; i < 2 * kSector; ++i) ASSERT_EQ(image[i], 0) << "sector 1 byte " << i;
    }
};

TEST_F(LightRoamingTest, TheBareDriveShowsAProtectiveMbrWhileTheVolumeReadsItsOwnTable) {
    const std::string volume = acceleratePerformance();
    ASSERT_FALSE(volume.empty());
    const std::vector<uint8_t> table = partitionTable();
    writeVolume(volume, table);

    // Each run is a boot: the attach at the start of the next one settles it.
    EXPECT_EQ(readVolume(volume, kSegmentBytes), table) << "the volume does not read its own partition table";
    expectProtective(imageBytes("sata0", 2 * kSector));

    // Without its cache drive, nothing of the volume is offered: no stale table.
    EXPECT_TRUE(readVolume(volume, kSegmentBytes, "--missing nvme0 ").empty());
    const managetest::Ran listed = hbxsim("--missing nvme0 cache list");
    EXPECT_NE(listed.all.find("is missing"), std::string::npos) << listed.all;
    expectProtective(imageBytes("sata0", 2 * kSector));
}

// A mirror behind the cache: the protective write reaches the volume while
// its path is still being built at start-up. That write is this run's own,
// not one a power cut left in flight, so the volume must come up Normal,
// with no whole-mirror verify, and go down clean for the next boot; both
// copies carry the protective MBR.
TEST_F(LightRoamingTest, AMirrorBehindTheCacheIsNotResyncedForTheProtectiveWrite) {
    const managetest::Ran made = hbxsim("uefi HbxJoxConfig /C:Vol1 /L:1 /DS:0.0 0.1 /Y");
    ASSERT_EQ(made.exit, 0) << made.all;
    const json created = document("cache create --volume Vol1 --drives nvme0 --mode performance --size-mib 64");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE("boot " + std::to_string(boot));
        const json listed = document("raid list");
        const json* vol1 = nullptr;
        for (const json& v : listed["volumes"]) {
            if (v.value("name", "") == "Vol1") vol1 = &v;
        }
        ASSERT_NE(vol1, nullptr) << listed.dump(2);
        EXPECT_EQ((*vol1)["state"], "Normal") << vol1->dump(2);
        EXPECT_TRUE((*vol1)["background"].is_null()) << vol1->dump(2);
        EXPECT_EQ((*vol1)["nvCacheMode"], "performance");
    }
    expectProtective(imageBytes("sata0", 2 * kSector));
    expectProtective(imageBytes("sata1", 2 * kSector));
}

// Leaving performance mode writes the real sectors back: nothing is lost.
// One run per way out, each a few boots.
class LightRoamingLeaveTest : public LightRoamingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LightRoamingLeaveTest, PutsTheRealTableBackOnTheDrive) {
    const std::string volume = acceleratePerformance();
    ASSERT_FALSE(volume.empty());
    const std::vector<uint8_t> table = partitionTable();
    writeVolume(volume, table);
    expectProtective(imageBytes("sata0", 2 * kSector));

    std::string command = GetParam();
    command.replace(command.find("%s"), 2, volume);
    const managetest::Ran left = hbxsim(command);
    ASSERT_EQ(left.exit, 0) << left.all;
    EXPECT_EQ(imageBytes("sata0", kSegmentBytes), table) << "the SATA image lost the real partition table";
    EXPECT_EQ(readVolume(volume, kSegmentBytes), table);
}

INSTANTIATE_TEST_SUITE_P(WaysOut, LightRoamingLeaveTest,
                         ::testing::Values("cache mode --volume %s --mode off", "cache mode --volume %s --mode safe",
                                           "cache remove --volume %s"));

}  // namespace
