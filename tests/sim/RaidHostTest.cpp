// RAID volumes on a simulated machine through the stand-in port layer: a
// RAID 0 volume created with the factory step, found and exposed by the
// engine, seeded data written and read back through the volume path and
// found on the members in the volume's striping, and a new engine on the
// same state directory reading the same data. Then the requests the factory
// must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"
#include "sim/raidhost/RaidFactory.h"
#include "sim/raidhost/RaidHost.h"

namespace fs = std::filesystem;
using hbxsim::MachineDescription;
using hbxsim::RaidCreateRequest;
using hbxsim::RaidFactory;
using hbxsim::RaidHost;
using hbxsim::RaidRefusal;
using hbxsim::SimMachine;

namespace {

// Three small SATA drives of different sizes (the smallest sets a volume's
// size), one with a serial longer than the metadata keeps, and a flash drive
// of 4 KiB sectors that no array may use.
const char* const kRaidMachine = R"(
[machine]
name = "raid"
processors = 2
memory = "256 MiB"
seed = 3

[ahci]
ports = 4

[[ahci.disk]]
name = "sata0"
serial = "RAIDTEST-DISK-0"
capacity = "64 MiB"

[[ahci.disk]]
name = "sata1"
serial = "RAIDTEST-DISK-1"
capacity = "72 MiB"

[[ahci.disk]]
name = "sata2"
serial = "PREFIX-RAIDTEST-2222"
capacity = "64 MiB"

[[nvme]]
name = "flash"
sectors = 16384
sector-size = 4096
)";

constexpr uint64_t kMiB = 1u << 20;

std::vector<uint8_t> seeded(uint64_t bytes, uint64_t seed) {
    std::vector<uint8_t> data(bytes);
    std::mt19937_64 random(seed);
    for (size_t i = 0; i < data.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(data.data() + i, &word, std::min<size_t>(8, data.size() - i));
    }
    return data;
}

class RaidHostTest : public simtest::SimStateTest {
protected:
    static MachineDescription machine() { return MachineDescription::parse(kRaidMachine, "raid.toml"); }
};

struct VolumeCase {
    const char* what;
    std::vector<std::string> drives;
    uint32_t stripKiB;
    uint64_t sizeMiB;  // 0: all the drives hold
};

class RaidVolumeTest : public RaidHostTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(RaidVolumeTest, WrittenDataReadsBackAndSurvivesANewEngine) {
    const VolumeCase& c = GetParam();
    RaidCreateRequest request;
    request.name = "Data";
    request.level = 0;
    request.drives = c.drives;
    request.stripKiB = c.stripKiB;
    request.sizeMiB = c.sizeMiB;
    const uint64_t members = c.drives.size();

    // A region at the start, one across the end of a strip row at an odd
    // block, and the volume's last blocks.
    hbxsim::RaidCreatePlan plan;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> regions;
    {
        SimMachine sim(machine(), options());
        plan = RaidFactory::create(sim, request);
        EXPECT_EQ(plan.stripSectors, c.stripKiB * 2);
        EXPECT_EQ(plan.volumeSectors % (members * plan.stripSectors), 0u);
        if (c.sizeMiB != 0) {
            EXPECT_GE(plan.volumeSectors * 512, c.sizeMiB * kMiB);
            EXPECT_LT(plan.volumeSectors * 512, c.sizeMiB * kMiB + members * c.stripKiB * 1024);
        }
        const uint64_t blocks = plan.volumeSectors;
        regions.push_back({0, seeded(3 * kMiB + 512, 11)});
        regions.push_back({8 * kMiB / 512 + members * plan.stripSectors * 5 - 7, seeded(2 * kMiB + 4096, 12)});
        regions.push_back({blocks - 2048, seeded(1 * kMiB, 13)});

        RaidHost host(sim);
        ASSERT_TRUE(host.start()) << host.error();
        std::vector<hbxsim::RaidVolumeInfo> volumes = host.volumes();
        ASSERT_EQ(volumes.size(), 1u);
        const hbxsim::RaidVolumeInfo& v = volumes[0];
        EXPECT_EQ(v.name, "Data");
        EXPECT_EQ(v.level, 0u);
        EXPECT_EQ(v.stripKiB, c.stripKiB);
        EXPECT_EQ(v.capacityBytes, plan.volumeSectors * 512);
        EXPECT_EQ(v.members, c.drives);
        EXPECT_TRUE(v.exposed);
        EXPECT_EQ(v.state, "Normal");

        for (const auto& [lba, data] : regions) {
            ASSERT_TRUE(host.write("Data", lba, data.data(), data.size()).ok()) << "write at " << lba;
        }
        for (const auto& [lba, data] : regions) {
            std::vector<uint8_t> back(data.size());
            ASSERT_TRUE(host.read("Data", lba, back.data(), back.size()).ok()) << "read at " << lba;
            EXPECT_TRUE(back == data) << "read at " << lba;
        }
        // Nothing past the volume's end.
        std::vector<uint8_t> beyond(4096);
        EXPECT_FALSE(host.read("Data", plan.volumeSectors - 4, beyond.data(), beyond.size()).ok());
        EXPECT_FALSE(host.engineCheckFailed());
        host.stop();

        // On the members in RAID 0 striping: volume block b lives on member
        // (b / strip) % n at row (b / strip) / n.
        const uint64_t strip = plan.stripSectors;
        for (const auto& [lba, data] : regions) {
            for (uint64_t b = 0; b < data.size() / 512; b += 97) {
                const uint64_t volumeBlock = lba + b;
                const uint64_t stripIndex = volumeBlock / strip;
                const uint64_t memberBlock = stripIndex / members * strip + volumeBlock % strip;
                std::vector<uint8_t> sector(512);
                ASSERT_TRUE(sim.store(c.drives[stripIndex % members]).read(memberBlock, 1, sector).ok());
                ASSERT_EQ(0, std::memcmp(sector.data(), data.data() + b * 512, 512)) << "volume block " << volumeBlock;
            }
        }
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }

    // A later run: a new machine and a new engine on the same state.
    SimMachine sim(machine(), options());
    RaidHost host(sim);
    ASSERT_TRUE(host.start()) << host.error();
    hbxsim::RaidVolumeInfo v;
    ASSERT_TRUE(host.findVolume("Data", &v));
    EXPECT_EQ(v.capacityBytes, plan.volumeSectors * 512);
    EXPECT_EQ(v.members, c.drives);
    for (const auto& [lba, data] : regions) {
        std::vector<uint8_t> back(data.size());
        ASSERT_TRUE(host.read("Data", lba, back.data(), back.size()).ok()) << "read at " << lba;
        EXPECT_TRUE(back == data) << "read at " << lba << " after the restart";
    }
    host.stop();
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RaidVolumeTest,
                         ::testing::Values(VolumeCase{"TwoDrivesWhole", {"sata0", "sata1"}, 64, 0},
                                           VolumeCase{"ThreeDrivesSized", {"sata2", "sata0", "sata1"}, 128, 40},
                                           VolumeCase{"SmallStrip", {"sata1", "sata2"}, 4, 24}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(RaidHostTest, TwoArraysOnOneMachineAreFoundApart) {
    {
        SimMachine sim(machine(), options());
        RaidCreateRequest first{"First", 0, {"sata0", "sata1"}, 16, 8, false};
        RaidFactory::create(sim, first);
        // A member of an array is not taken again unless forced.
        RaidCreateRequest again{"Again", 0, {"sata1", "sata2"}, 16, 8, false};
        EXPECT_THROW(RaidFactory::create(sim, again), RaidRefusal);
        EXPECT_FALSE(RaidFactory::carriesMetadata(sim.store("sata2")));
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    SimMachine sim(machine(), options());
    // A name is one volume's: sata0 still has "First".
    RaidCreateRequest sameName{"First", 0, {"sata1", "sata2"}, 32, 16, true};
    try {
        RaidFactory::create(sim, sameName);
        ADD_FAILURE() << "a second volume named First";
    } catch (const RaidRefusal& e) {
        EXPECT_NE(std::string(e.what()).find("'First' is in use (drive sata0)"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(RaidFactory::namesVolume(sim.store("sata1"), "First"));
    EXPECT_FALSE(RaidFactory::namesVolume(sim.store("sata1"), "Firs"));
    EXPECT_FALSE(RaidFactory::namesVolume(sim.store("sata2"), "First"));
    // Forced: sata0 keeps the old image of a two-member array of which only
    // it is left; the engine must still bring up the new array.
    RaidCreateRequest second{"Second", 0, {"sata1", "sata2"}, 32, 16, true};
    RaidFactory::create(sim, second);
    RaidHost host(sim);
    ASSERT_TRUE(host.start()) << host.error();
    hbxsim::RaidVolumeInfo v;
    ASSERT_TRUE(host.findVolume("Second", &v));
    EXPECT_EQ(v.members, (std::vector<std::string>{"sata1", "sata2"}));
    EXPECT_EQ(v.stripKiB, 32u);
    EXPECT_TRUE(v.exposed);
    const std::vector<uint8_t> data = seeded(kMiB, 21);
    ASSERT_TRUE(host.write("Second", 100, data.data(), data.size()).ok());
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(host.read("Second", 100, back.data(), back.size()).ok());
    EXPECT_TRUE(back == data);
    host.stop();
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

// The same machine with only its first drive left.
std::string machineOfSata0Only() {
    const std::string full = kRaidMachine;
    return full.substr(0, full.find("[[ahci.disk]]\nname = \"sata1\""));
}

TEST_F(RaidHostTest, AVolumeWithAMemberGoneFailsItsRequests) {
    {
        SimMachine sim(machine(), options());
        RaidFactory::create(sim, {"Data", 0, {"sata0", "sata1"}, 64, 16, false});
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    SimMachine sim(MachineDescription::parse(machineOfSata0Only(), "gone.toml"), options());
    RaidHost host(sim);
    ASSERT_TRUE(host.start()) << host.error();
    hbxsim::RaidVolumeInfo v;
    ASSERT_TRUE(host.findVolume("Data", &v));
    // The member the machine no longer has is named by what its metadata
    // keeps of its serial (the last characters, before the placeholder's mark).
    EXPECT_EQ(v.members, (std::vector<std::string>{"sata0", "serial AIDTEST-DISK-1"}));
    EXPECT_EQ(v.missingMembers, (std::vector<std::string>{"serial AIDTEST-DISK-1"}));
    EXPECT_EQ(v.state, "Failed");
    std::vector<uint8_t> data = seeded(64 * 1024, 5);
    const hbxsim::RaidIoResult written = host.write("Data", 0, data.data(), data.size());
    EXPECT_TRUE(written.completed);
    EXPECT_FALSE(written.ok()) << "a RAID 0 volume without a member has no place for the data";
    const hbxsim::RaidIoResult read = host.read("Data", 0, data.data(), data.size());
    EXPECT_TRUE(read.completed);
    EXPECT_FALSE(read.ok());
    host.stop();
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

TEST_F(RaidHostTest, AMachineWithoutMetadataHasNoVolumes) {
    SimMachine sim(machine(), options());
    RaidHost host(sim);
    ASSERT_TRUE(host.start()) << host.error();
    EXPECT_TRUE(host.volumes().empty());
    uint8_t block[512] = {};
    EXPECT_FALSE(host.read("Data", 0, block, sizeof block).ok());
    host.stop();
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

TEST_F(RaidHostTest, TheEngineIsNotStartedBesideALoadedDriver) {
    SimMachine sim(machine(), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    RaidHost host(sim);
    EXPECT_FALSE(host.start());
    EXPECT_NE(host.error().find("driver image is loaded"), std::string::npos) << host.error();
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

struct Refusal {
    const char* what;
    RaidCreateRequest request;
    const char* message;
};

class RaidRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RaidRefusalTest, IsRefusedWithAMessage) {
    const Refusal& r = GetParam();
    const MachineDescription description = MachineDescription::parse(kRaidMachine, "raid.toml");
    try {
        RaidFactory::plan(description, r.request);
        FAIL() << "not refused";
    } catch (const RaidRefusal& e) {
        EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RaidRefusalTest,
    ::testing::Values(
        Refusal{"UnknownDrive", {"V", 0, {"sata0", "sata9"}, 64, 0, false}, "no drive named 'sata9'"},
        Refusal{"Level7", {"V", 7, {"sata0", "sata1"}, 64, 0, false},
                "RAID level 7 is not supported (levels: 0, 1, 10, 3, 5, 30, 50)"},
        Refusal{"Level1FourDrives", {"V", 1, {"sata0", "sata1", "sata2", "sata0"}, 64, 0, false},
                "RAID 1 takes 2 or 3 drives"},
        Refusal{"Level5TwoDrives", {"V", 5, {"sata0", "sata1"}, 64, 0, false}, "RAID 5 takes 3 to 6 drives, 2 given"},
        Refusal{"Level3TwoDrives", {"V", 3, {"sata0", "sata1"}, 64, 0, false}, "RAID 3 takes 3 to 6 drives, 2 given"},
        Refusal{"Level3RowTooLarge", {"V", 3, {"sata0", "sata1", "sata2"}, 128, 0, false},
                "a RAID 3 row (strip x 2 data drives) is at most 128 KiB; use a strip of at most 64 KiB"},
        Refusal{"Level10ThreeDrives", {"V", 10, {"sata0", "sata1", "sata2"}, 64, 0, false},
                "RAID 10 takes 4 or 6 drives"},
        Refusal{"Level50ThreeDrives", {"V", 50, {"sata0", "sata1", "sata2"}, 64, 0, false},
                "RAID 50 takes 6 drives (2 spans of 3)"},
        Refusal{"StripNotPowerOfTwo", {"V", 0, {"sata0", "sata1"}, 48, 0, false}, "strip 48 KiB"},
        Refusal{"StripTooSmall", {"V", 0, {"sata0", "sata1"}, 2, 0, false}, "strip 2 KiB"},
        Refusal{"StripTooLarge", {"V", 0, {"sata0", "sata1"}, 256, 0, false}, "strip 256 KiB"},
        Refusal{"StripZero", {"V", 0, {"sata0", "sata1"}, 0, 0, false}, "strip 0 KiB"},
        Refusal{"OneDrive", {"V", 0, {"sata0"}, 64, 0, false}, "RAID 0 takes 2 to 6 drives, 1 given"},
        Refusal{"NoDrive", {"V", 0, {}, 64, 0, false}, "RAID 0 takes 2 to 6 drives, 0 given"},
        Refusal{"SevenDrives",
                {"V", 0, {"sata0", "sata1", "sata2", "sata0", "sata1", "sata2", "sata0"}, 64, 0, false},
                "RAID 0 takes 2 to 6 drives, 7 given"},
        Refusal{"DriveTwice", {"V", 0, {"sata0", "sata0"}, 64, 0, false}, "sata0 is named twice"},
        Refusal{"NameTooLong", {"SeventeenLetters!", 0, {"sata0", "sata1"}, 64, 0, false}, "longer than 16"},
        Refusal{"NoName", {"", 0, {"sata0", "sata1"}, 64, 0, false}, "needs a name"},
        Refusal{"NameNotPrintable", {"Bad\tName", 0, {"sata0", "sata1"}, 64, 0, false}, "printable"},
        Refusal{"FourKiBSectors", {"V", 0, {"sata0", "flash"}, 64, 0, false}, "512-byte sectors"},
        Refusal{"TooLarge", {"V", 0, {"sata0", "sata1"}, 64, 200, false}, "does not fit"},
        Refusal{"SizeOverflow", {"V", 0, {"sata0", "sata1"}, 64, UINT64_MAX, false}, "too large"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RaidFactoryTest, TheLargestVolumeLeavesTheMetadataAreaFree) {
    const MachineDescription description = MachineDescription::parse(kRaidMachine, "raid.toml");
    // sata0 is the smaller member: 131072 sectors, minus the reserved area
    // (417) and the volume's trailer (264), down to whole 128-sector strips.
    const auto plan = RaidFactory::plan(description, {"V", 0, {"sata1", "sata0"}, 64, 0, false});
    EXPECT_EQ(plan.sectorsPerMember, 130304u);
    EXPECT_EQ(plan.volumeSectors, 2 * 130304u);
    // The exact largest size still fits; one MiB more does not.
    const uint64_t largestMiB = plan.volumeSectors * 512 / kMiB;
    EXPECT_NO_THROW(RaidFactory::plan(description, {"V", 0, {"sata1", "sata0"}, 64, largestMiB, false}));
    EXPECT_THROW(RaidFactory::plan(description, {"V", 0, {"sata1", "sata0"}, 64, largestMiB + 1, false}),
                 RaidRefusal);
    // The serial an engine sees: at most the last 16 characters.
    EXPECT_EQ(RaidFactory::serialOf(*description.findDrive("sata2")), "IX-RAIDTEST-2222");
}

}  // namespace

namespace {

// Six small drives: enough for every level, spans included.
std::string sixDriveMachine() {
    std::string text = "[machine]\nmemory = \"96 MiB\"\n[ahci]\nports = 6\n";
    for (int i = 0; i < 6; ++i) {
        text += "[[ahci.disk]]\nname = \"d" + std::to_string(i) + "\"\nserial = \"LEVELS-DISK-" + std::to_string(i) +
                "\"\nsectors = 65536\n";
    }
    return text;
}

struct LevelCase {
    unsigned level;
    unsigned drives;
    unsigned dataMembers;  // members' worth of data per row
    unsigned metadataLevel;  // as the volume's first map records it (10 is a two-copy level-1 map)
};

}  // namespace

class RaidLevelTest : public RaidHostTest, public ::testing::WithParamInterface<LevelCase> {};

// Every level the metadata describes is written as the format holds it, read
// back by the parser, and then either served by the engine (listed with its
// level) or listed as refused with its level: never hidden.
TEST_P(RaidLevelTest, IsWrittenAsTheFormatHoldsItAndNeverHidden) {
    const LevelCase& c = GetParam();
    const MachineDescription description = MachineDescription::parse(sixDriveMachine(), "six.toml");
    RaidCreateRequest request{"L" + std::to_string(c.level), c.level, {}, 16, 8, false};
    for (unsigned i = 0; i < c.drives; ++i) request.drives.push_back("d" + std::to_string(i));
    const auto plan = RaidFactory::plan(description, request);
    EXPECT_EQ(plan.dataMembers, c.dataMembers);
    EXPECT_GE(plan.volumeSectors, 8u * 2048);
    EXPECT_EQ(plan.volumeSectors, plan.sectorsPerMember * c.dataMembers);
    EXPECT_EQ(plan.sectorsPerMember % plan.stripSectors, 0u);
    {
        SimMachine sim(MachineDescription::parse(sixDriveMachine(), "six.toml"), options());
        RaidFactory::create(sim, request);
        for (const std::string& drive : request.drives) {
            const hbxsim::DriveMetadata meta = RaidFactory::readMetadata(sim.store(drive));
            ASSERT_TRUE(meta.valid) << drive << ": " << meta.problem;
            ASSERT_EQ(meta.volumes.size(), 1u);
            EXPECT_EQ(meta.volumes[0].name, request.name);
            EXPECT_EQ(meta.volumes[0].level, c.level);
        }
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    SimMachine sim(MachineDescription::parse(sixDriveMachine(), "six.toml"), options());
    RaidHost host(sim);
    ASSERT_TRUE(host.start()) << host.error();
    hbxsim::RaidVolumeInfo v;
    if (host.findVolume(request.name, &v)) {
        EXPECT_EQ(v.level, c.level);
        if (!v.refused) EXPECT_EQ(v.members.size(), c.drives);
    } else {
        const auto refused = host.refusedDrives();
        ASSERT_EQ(refused.size(), c.drives) << "the volume is neither served nor listed as refused";
        for (const auto& r : refused) {
            ASSERT_EQ(r.volumes.size(), 1u);
            EXPECT_EQ(r.volumes[0].level, c.level);
        }
    }
    host.stop();
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidLevelTest,
                         ::testing::Values(LevelCase{0, 3, 3, 0}, LevelCase{1, 2, 1, 1}, LevelCase{1, 3, 1, 1},
                                           LevelCase{10, 4, 2, 1}, LevelCase{3, 3, 2, 3}, LevelCase{5, 4, 3, 5},
                                           LevelCase{30, 6, 4, 30}, LevelCase{50, 6, 4, 50}),
                         [](const auto& info) {
                             return "Raid" + std::to_string(info.param.level) + "Of" +
                                    std::to_string(info.param.drives);
                         });

// A drive kept away for a run: the volume is run without it and says which
// member it lacks; the request's failure comes back answered, not hung.
TEST_F(RaidHostTest, ADriveMarkedMissingIsAMissingMember) {
    {
        SimMachine sim(machine(), options());
        RaidFactory::create(sim, {"Data", 0, {"sata0", "sata1"}, 64, 16, false});
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    SimMachine sim(machine(), options());
    RaidHost host(sim, {"sata1"});
    ASSERT_TRUE(host.start()) << host.error();
    hbxsim::RaidVolumeInfo v;
    ASSERT_TRUE(host.findVolume("Data", &v));
    EXPECT_EQ(v.members, (std::vector<std::string>{"sata0", "sata1"}));
    EXPECT_EQ(v.missingMembers, std::vector<std::string>{"sata1"});
    EXPECT_EQ(v.state, "Failed");
    std::vector<uint8_t> data = seeded(64 * 1024, 9);
    const hbxsim::RaidIoResult written = host.write("Data", 0, data.data(), data.size());
    EXPECT_TRUE(written.completed);
    EXPECT_FALSE(written.ok());
    host.stop();
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}
