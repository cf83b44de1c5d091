// The SATA drives as a user reaches them, each step a run of the hbxsim
// program on one state directory: a host file written to a SATA disk reads
// back the same and lies in the drive's image where the disk's bytes are;
// SCSI commands reach the disk and say what it is; and a RAID 1 volume over
// the two SATA drives runs degraded with one of them away, rebuilds it in
// place when it is back, and then that copy alone holds the data.
//
// RAID 0 and RAID 5 volumes over the SATA drives, and a mirror of a SATA
// and an NVMe drive, keep what was written, also with a member away.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_manage/ManageFixture.h"
#include "tests/common/FileBytes.h"

namespace {

using managetest::json;
using managetest::quote;
using managetest::Ran;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDriveBytes = 256 * kMiB;

const char* const kMachine = R"(
[machine]
name = "sata"
processors = 2
memory = "256 MiB"
seed = 13

[ahci]
ports = 4

[[ahci.disk]]
name = "sata0"
port = 0
model = "HBX SATA E2E"
serial = "SATA-E2E-0"
capacity = "256 MiB"

[[ahci.disk]]
name = "sata1"
port = 1
model = "HBX SATA E2E"
serial = "SATA-E2E-1"
capacity = "256 MiB"

[[ahci.disk]]
name = "sata2"
port = 2
model = "HBX SATA E2E"
serial = "SATA-E2E-2"
capacity = "256 MiB"

[[nvme]]
name = "nvme0"
serial = "SATA-E2E-NVME"
capacity = "256 MiB"
)";

using testfiles::readFile;

Bytes hexBytes(const std::string& text) {
    std::istringstream hex(text);
    Bytes data;
    for (unsigned v; hex >> std::hex >> v;) data.push_back(static_cast<uint8_t>(v));
    return data;
}

class SataCommandsTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return kMachine; }
    void TearDown() override {
        for (const char* n : {"in.bin", "out.bin"}) std::filesystem::remove(file(n));
        managetest::ManageCommandsTest::TearDown();
    }
    std::filesystem::path file(const std::string& name) const {
        return dir.parent_path() / (dir.filename().string() + "-" + name);
    }

    // The drives `show` finds as disks of the class layer, by name, with their kind. The run
    // itself must be clean whatever the driver exposes.
    std::map<std::string, std::string> shownDisks() {
        std::map<std::string, std::string> kinds;
        const json shown = document("show");
        if (!shown.contains("disks") || !shown["disks"].is_object()) {
            ADD_FAILURE() << "show has no disks section: " << shown.dump(2);
            return kinds;
        }
        for (const auto& d : shown["disks"]["disks"]) kinds[d["name"].get<std::string>()] = d["kind"].get<std::string>();
        return kinds;
    }
};

// The driver serves the AHCI function: each of these drives is a disk of the class layer.
#define REQUIRE_EXPOSED(...)                                                                              \
    do {                                                                                                  \
        const auto kinds = shownDisks();                                                                  \
        ASSERT_FALSE(HasFailure());                                                                       \
        for (const char* drive : {__VA_ARGS__}) {                                                         \
            ASSERT_EQ(kinds.count(drive), 1u) << "SATA drive " << drive << " is not a disk of the class layer"; \
            ASSERT_EQ(kinds.at(drive), "SATA drive") << drive;                                            \
        }                                                                                                 \
    } while (false)

TEST_F(SataCommandsTest, AFileWrittenToASataDiskReadsBackAndLiesInItsImage) {
    REQUIRE_EXPOSED("sata0");
    // Not whole blocks, at an offset that is not one either: the blocks around keep their bytes.
    Bytes data(kMiB + 333);
    std::mt19937_64 random(17);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    std::ofstream(file("in.bin"), std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                          static_cast<std::streamsize>(data.size()));
    const uint64_t offset = 3 * 4096 + 17;

    Ran w = hbxsim("disk write --disk sata0 --file " + quote(file("in.bin").string()) + " --offset " +
                   std::to_string(offset));
    ASSERT_EQ(w.exit, 0) << w.all;
    EXPECT_NE(w.out.find("Wrote " + std::to_string(data.size()) + " bytes"), std::string::npos) << w.out;
    Ran r = hbxsim("disk read --disk sata0 --file " + quote(file("out.bin").string()) + " --offset " +
                   std::to_string(offset - 17) + " --bytes " + std::to_string(data.size() + 17));
    ASSERT_EQ(r.exit, 0) << r.all;
    Bytes back = readFile(file("out.bin"));
    ASSERT_EQ(back.size(), data.size() + 17);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 17), Bytes(17, 0)) << "the bytes before were never written";
    EXPECT_TRUE(Bytes(back.begin() + 17, back.end()) == data);
    // A pass-through SATA disk's byte n is the drive's byte n: its image is the raw medium.
    EXPECT_TRUE(readFile(dir / "sata0.img", offset, data.size()) == data);
    EXPECT_EQ(readFile(dir / "sata1.img", offset, 4096), Bytes(4096, 0)) << "the other drive is untouched";
}

TEST_F(SataCommandsTest, ScsiCommandsReachTheSataDisk) {
    REQUIRE_EXPOSED("sata0");
    // READ CAPACITY (16): the drive's last LBA and its block size.
    json cap = document("scsi --disk sata0 --cdb '9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00' --data-in 32");
    const Bytes c = hexBytes(cap.value("data", ""));
    ASSERT_EQ(c.size(), 32u) << cap.dump(2);
    uint64_t last = 0;
    for (int i = 0; i < 8; ++i) last = last << 8 | c[i];
    EXPECT_EQ(last, kDriveBytes / 512 - 1);
    EXPECT_EQ(uint32_t{c[8]} << 24 | uint32_t{c[9]} << 16 | uint32_t{c[10]} << 8 | c[11], 512u);

    // The unit serial number page names the drive.
    json serial = document("scsi --disk sata0 --cdb '12 01 80 00 fc 00' --data-in 252");
    const Bytes page = hexBytes(serial.value("data", ""));
    ASSERT_GT(page.size(), 4u) << serial.dump(2);
    EXPECT_EQ(page[1], 0x80);
    const std::string text(page.begin() + 4, page.end());
    EXPECT_NE(text.find("SATA-E2E-0"), std::string::npos) << serial.dump(2);

    // A cache flush the disk carries out.
    Ran sync = hbxsim("scsi --disk sata0 --cdb '35 00 00 00 00 00 00 00 00 00'");
    EXPECT_EQ(sync.exit, 0) << sync.all;
    EXPECT_NE(sync.out.find("GOOD"), std::string::npos) << sync.out;
}

// A mirror over the two SATA drives: written, then run with sata1 away (degraded, written
// again), then with sata1 back, rebuilt in place; sata1 alone then reads back what the
// volume took while it was away.
TEST_F(SataCommandsTest, AMirrorOverTheSataDrivesRebuildsTheDriveThatWasAway) {
    REQUIRE_EXPOSED("sata0", "sata1");
    Ran created = hbxsim("raid create --name Mir --level 1 --drives sata0,sata1 --strip 64 --size-mib 64");
    ASSERT_EQ(created.exit, 0) << created.all;
    ASSERT_EQ(hbxsim("raid wait --volume Mir").exit, 0);
    Ran written = hbxsim("raid write --volume Mir --seed 21 --mib 8");
    ASSERT_EQ(written.exit, 0) << written.all;

    const json away = document("--missing sata1 raid list", 3);
    ASSERT_EQ(away["volumes"].size(), 1u) << away.dump(2);
    EXPECT_EQ(away["volumes"][0]["state"], "Degraded") << away.dump(2);
    EXPECT_EQ(away["volumes"][0]["missingMembers"], json::array({"sata1"}));
    Ran degraded = hbxsim("--missing sata1 raid write --volume Mir --seed 22 --mib 4");
    ASSERT_EQ(degraded.exit, 0) << degraded.all;

    const json waited = document("raid wait --volume Mir");
    ASSERT_EQ(waited["waited"].size(), 1u) << waited.dump(2);
    EXPECT_EQ(waited["waited"][0]["state"], "Normal") << waited.dump(2);
    const json listed = document("raid list");
    ASSERT_EQ(listed["volumes"].size(), 1u) << listed.dump(2);
    EXPECT_EQ(listed["volumes"][0]["state"], "Normal") << listed.dump(2);
    EXPECT_EQ(listed["volumes"][0]["members"], json::array({"sata0", "sata1"}));
    EXPECT_EQ(managetest::roleOf(listed, "sata0"), "Array Member");
    EXPECT_EQ(managetest::roleOf(listed, "sata1"), "Array Member");

    Ran verified = hbxsim("raid verify --volume Mir --seed 22 --mib 4");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    // The copy the rebuild brought up to date, alone.
    Ran alone = hbxsim("--missing sata0 raid verify --volume Mir --seed 22 --mib 4");
    EXPECT_EQ(alone.exit, 0) << alone.all;
}

// The power cut of `raid write --power-cut-after-mib` takes the SATA disks' volatile caches
// with it: what the mirror wrote after its last flush is lost (the drives say how many writes),
// the next boot resyncs the copies, and what was flushed before the cut reads back.
TEST_F(SataCommandsTest, APowerCutLosesWhatTheSataDisksCachesHeld) {
    REQUIRE_EXPOSED("sata0", "sata1");
    ASSERT_EQ(hbxsim("raid create --name Mir --level 1 --drives sata0,sata1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid wait --volume Mir").exit, 0);
    const json cut = document("raid write --volume Mir --seed 5 --mib 16 --power-cut-after-mib 6");
    EXPECT_EQ(cut["powerCut"], true) << cut.dump(2);
    EXPECT_EQ(cut["unflushedMiB"], 10) << cut.dump(2);
    EXPECT_GT(cut.value("cacheWritesLost", 0), 0) << "the SATA disks' caches met the cut\n" << cut.dump(2);

    const json waited = document("raid wait --volume Mir");
    ASSERT_EQ(waited["waited"].size(), 1u) << waited.dump(2);
    EXPECT_EQ(waited["waited"][0]["state"], "Normal") << waited.dump(2);
    Ran verified = hbxsim("raid verify --volume Mir --seed 5 --mib 6");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    Ran alone = hbxsim("--missing sata0 raid verify --volume Mir --seed 5 --mib 6");
    EXPECT_EQ(alone.exit, 0) << alone.all;
}

// Every level over SATA drives alone, and a mirror across a SATA and an NVMe
// drive: what was written reads back, and with a member away (where the
// level has redundancy) the volume runs degraded and still reads it back.
TEST_F(SataCommandsTest, VolumesOverSataDrivesKeepTheirData) {
    REQUIRE_EXPOSED("sata0", "sata1", "sata2");
    const struct {
        const char* name;
        const char* level;
        const char* drives;
        const char* away;  // nullptr: no redundancy to lose a member from
    } cases[] = {
        {"Str", "0", "sata0,sata1", nullptr},
        {"Par", "5", "sata0,sata1,sata2", "sata1"},
        {"Mix", "1", "sata2,nvme0", "sata2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ran created = hbxsim(std::string("raid create --name ") + c.name + " --level " + c.level + " --drives " +
                             c.drives + " --strip 64 --size-mib 48");
        ASSERT_EQ(created.exit, 0) << created.all;
        ASSERT_EQ(hbxsim(std::string("raid wait --volume ") + c.name).exit, 0);
        Ran written = hbxsim(std::string("raid write --volume ") + c.name + " --seed 31 --mib 8");
        ASSERT_EQ(written.exit, 0) << written.all;
        Ran verified = hbxsim(std::string("raid verify --volume ") + c.name + " --seed 31 --mib 8");
        EXPECT_EQ(verified.exit, 0) << verified.all;
        if (c.away != nullptr) {
            const std::string missing = std::string("--missing ") + c.away + " ";
            const json away = document(missing + "raid list", 3);
            bool degraded = false;
            for (const auto& v : away["volumes"]) degraded |= v["name"] == c.name && v["state"] == "Degraded";
            EXPECT_TRUE(degraded) << away.dump(2);
            Ran alone = hbxsim(missing + "raid verify --volume " + c.name + " --seed 31 --mib 8");
            EXPECT_EQ(alone.exit, 0) << alone.all;
        }
        ASSERT_EQ(hbxsim(std::string("raid delete --volume ") + c.name).exit, 0);
    }
}

}  // namespace
