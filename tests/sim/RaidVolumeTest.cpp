// RAID volumes through the loaded driver: a volume created with the factory
// step is found by the engine in the driver image at boot, reaches the class
// layer as a disk named after the volume, carries seeded data through the
// whole stack into the members' striping, and is reported with what the
// engine left in the metadata; a member kept away fails a RAID 0 volume and
// degrades a RAID 1 volume. Then the requests the factory must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "sim/DiskCommands.h"
#include "sim/RaidCommands.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace fs = std::filesystem;
using hbxsim::MachineDescription;
using hbxsim::RaidCreateRequest;
using hbxsim::RaidFactory;
using hbxsim::RaidRefusal;
using hbxsim::SimMachine;

namespace {

// For the factory's checks alone (nothing boots): three SATA drives of
// different sizes, one with a serial longer than the metadata keeps, and a
// flash drive of 4 KiB sectors that no array may use.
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

// Small NVMe drives the driver exposes, of sizes that differ (the smallest
// sets a volume's size), with serials shorter and longer than the 16
// characters the metadata keeps: a drive pads its serial with blanks, and the
// engine must still find the record that names it.
std::string nvmeMachine(unsigned drives = 3) {
    static const char* const kSerials[] = {"RAIDTEST-NVME-0", "RAIDTEST-NVME-01", "PREFIX-RAIDTEST-2222",
                                           "RAIDTEST-NVME-03", "RAIDTEST-NVME-04", "RAIDTEST-NVME-05"};
    std::string text = "[machine]\nname = \"raid\"\nprocessors = 2\nmemory = \"256 MiB\"\nseed = 3\n";
    for (unsigned i = 0; i < drives; ++i) {
        text += "[[nvme]]\nname = \"n" + std::to_string(i) + "\"\nserial = \"" + kSerials[i] +
                "\"\ncapacity = \"" + (i == 1 ? "72" : "64") + " MiB\"\n";
    }
    return text;
}

constexpr uint64_t kMiB = 1u << 20;

std::vector<uint8_t> pattern(uint64_t seed, uint64_t offset, uint64_t bytes) {
    std::vector<uint8_t> data(bytes);
    hbxsim::fillPattern(seed, offset, data.data(), data.size());
    return data;
}

class RaidVolumeTest : public simtest::SimStateTest {
protected:
    static MachineDescription machine(unsigned drives = 3) {
        return MachineDescription::parse(nvmeMachine(drives), "raid.toml");
    }
    SimMachine::Options optionsWithout(std::vector<std::string> missing) const {
        SimMachine::Options o = options();
        o.missingDrives = std::move(missing);
        return o;
    }
    // Boots with the driver and lets the class layer find the disks.
    static void boot(SimMachine& sim) {
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    }
    // Bytes between the host and a volume's disk, through the shared copy loop.
    static std::string move(SimMachine& sim, const std::string& disk, bool writing, uint64_t offset,
                            std::vector<uint8_t>& data) {
        const hbxsim::DiskInfo* info = sim.disks()->find(disk);
        if (info == nullptr) return "no disk " + disk;
        hbxos::ClassDisk* classDisk = sim.disks()->classDisk(*info);
        if (classDisk == nullptr) return "disk " + disk + " is not ready";
        size_t at = 0;
        const auto r = hbxsim::transferWithDisk(
            *classDisk, *info, writing, offset, data.size(),
            [&](uint8_t* part, size_t n, uint64_t) {
                if (writing) {
                    std::memcpy(part, data.data() + at, n);
                } else {
                    std::memcpy(data.data() + at, part, n);
                }
                at += n;
                return std::string();
            },
            "test");
        return r.error;
    }
};

struct StripeCase {
    const char* what;
    std::vector<std::string> drives;
    uint32_t stripKiB;
    uint64_t sizeMiB;  // 0: all the drives hold
};

class RaidStripeTest : public RaidVolumeTest, public ::testing::WithParamInterface<StripeCase> {};

TEST_P(RaidStripeTest, DataThroughTheClassLayerLiesInTheStripingAndReadsBackAfterTheNextBoot) {
    const StripeCase& c = GetParam();
    const RaidCreateRequest request{"Data", 0, c.drives, c.stripKiB, c.sizeMiB, false};
    const uint64_t members = c.drives.size();
    hbxsim::RaidCreatePlan plan;
    // A region at the start, one across the end of a strip row, and the
    // volume's last blocks.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> regions;
    {
        SimMachine sim(machine(), options());
        plan = RaidFactory::create(sim, request);
        const uint64_t bytes = plan.volumeSectors * 512;
        regions.push_back({0, pattern(11, 0, 3 * kMiB + 512)});
        const uint64_t odd = (members * plan.stripSectors * 5 - 8) * 512 + 8 * kMiB;
        regions.push_back({odd, pattern(12, odd, 2 * kMiB + 4096)});
        regions.push_back({bytes - kMiB, pattern(13, bytes - kMiB, kMiB)});
        boot(sim);

        const hbxsim::VolumeView view = sim.volumes();
        ASSERT_EQ(view.volumes.size(), 1u);
        const hbxsim::VolumeInfo& v = view.volumes[0];
        EXPECT_EQ(v.name, "Data");
        EXPECT_EQ(v.level, 0u);
        EXPECT_EQ(v.stripKiB, c.stripKiB);
        EXPECT_EQ(v.capacityBytes, bytes);
        EXPECT_EQ(v.members, c.drives);
        EXPECT_EQ(v.state, "Normal");
        ASSERT_TRUE(v.exposed);
        EXPECT_EQ(v.disk, "Data") << "the class layer's disk is named after the volume";
        EXPECT_TRUE(view.unusedMetadata.empty());

        for (auto& [offset, data] : regions) EXPECT_EQ(move(sim, "Data", true, offset, data), "") << offset;
        for (auto& [offset, data] : regions) {
            std::vector<uint8_t> back(data.size());
            EXPECT_EQ(move(sim, "Data", false, offset, back), "") << offset;
            EXPECT_TRUE(back == data) << "read at " << offset;
        }
        // Nothing past the volume's end.
        std::vector<uint8_t> beyond(4096);
        hbxos::ClassDisk* disk = sim.disks()->classDisk(*sim.disks()->find("Data"));
        EXPECT_FALSE(disk->read(bytes - 2048, beyond.data(), static_cast<uint32_t>(beyond.size())));
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);

        // On the members in RAID 0 striping: volume block b lives on member
        // (b / strip) % n at row (b / strip) / n.
        const uint64_t strip = plan.stripSectors;
        for (const auto& [offset, data] : regions) {
            for (uint64_t b = 0; b < data.size() / 512; b += 97) {
                const uint64_t volumeBlock = offset / 512 + b;
                const uint64_t stripIndex = volumeBlock / strip;
                const uint64_t memberBlock = stripIndex / members * strip + volumeBlock % strip;
                std::vector<uint8_t> sector(512);
                ASSERT_TRUE(sim.store(c.drives[stripIndex % members]).read(memberBlock, 1, sector).ok());
                ASSERT_EQ(0, std::memcmp(sector.data(), data.data() + b * 512, 512)) << "volume block " << volumeBlock;
            }
        }
    }
    // The next boot: the engine finds the volume again and the data is there.
    SimMachine sim(machine(), options());
    boot(sim);
    for (auto& [offset, data] : regions) {
        std::vector<uint8_t> back(data.size());
        EXPECT_EQ(move(sim, "Data", false, offset, back), "") << offset;
        EXPECT_TRUE(back == data) << "read at " << offset << " after the next boot";
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.volumes);
    EXPECT_EQ(report.volumes->volumes.at(0).state, "Normal");
}

INSTANTIATE_TEST_SUITE_P(Volumes, RaidStripeTest,
                         ::testing::Values(StripeCase{"TwoDrivesWhole", {"n0", "n1"}, 64, 0},
                                           StripeCase{"ThreeDrivesSized", {"n2", "n0", "n1"}, 128, 40},
                                           StripeCase{"SmallStrip", {"n1", "n2"}, 4, 24}),
                         [](const auto& info) { return std::string(info.param.what); });

// Seeded data at extents that start and end off the 4 KiB grid reads back as written.
TEST_F(RaidVolumeTest, AnExtentOffTheFourKiBGridReadsBackAsWritten) {
    SimMachine sim(machine(), options());
    RaidFactory::create(sim, {"Data", 0, {"n0", "n1"}, 64, 32, false});
    boot(sim);
    for (const uint64_t offset : std::vector<uint64_t>{512, 9040384}) {
        std::vector<uint8_t> data = pattern(offset, offset, 2 * kMiB + 4096);
        EXPECT_EQ(move(sim, "Data", true, offset, data), "");
        std::vector<uint8_t> back(data.size());
        EXPECT_EQ(move(sim, "Data", false, offset, back), "");
        EXPECT_TRUE(back == data) << "at " << offset;
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

struct MissingCase {
    const char* what;
    unsigned level;
    const char* state;
    bool exposed;
    std::vector<std::string> drives = {"n0", "n1"};
};

class RaidMissingMemberTest : public RaidVolumeTest, public ::testing::WithParamInterface<MissingCase> {};

// A member kept away: a RAID 0 volume fails and the driver does not expose
// it; a RAID 1, 3 or 5 volume runs degraded and still serves its data. Either
// way the member is named, and the report after the run says the same.
TEST_P(RaidMissingMemberTest, IsNamedAndTheVolumeFailsOrDegrades) {
    const MissingCase& c = GetParam();
    std::vector<uint8_t> data = pattern(4, 0, kMiB);
    {
        SimMachine sim(machine(), options());
        RaidFactory::create(sim, {"Data", c.level, c.drives, 64, 16, false});
        boot(sim);
        ASSERT_EQ(move(sim, "Data", true, 0, data), "");
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    SimMachine sim(machine(), optionsWithout({"n1"}));
    boot(sim);
    EXPECT_EQ(sim.disks()->find("n1"), nullptr);
    const hbxsim::VolumeView view = sim.volumes();
    const hbxsim::VolumeInfo* v = view.find("Data");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->members, c.drives);
    EXPECT_EQ(v->missingMembers, std::vector<std::string>{"n1"});
    EXPECT_EQ(v->state, c.state);
    EXPECT_EQ(v->exposed, c.exposed);
    EXPECT_TRUE(view.needsAttention());
    if (c.exposed) {
        std::vector<uint8_t> back(data.size());
        EXPECT_EQ(move(sim, "Data", false, 0, back), "");
        EXPECT_TRUE(back == data);
    } else {
        EXPECT_EQ(v->why, "failed");
        EXPECT_EQ(sim.disks()->find("Data"), nullptr);
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.volumes);
    const hbxsim::VolumeInfo* after = report.volumes->find("Data");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->state, c.state) << "what the engine left on the drives";
    EXPECT_EQ(after->missingMembers, std::vector<std::string>{"n1"});
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidMissingMemberTest,
                         ::testing::Values(MissingCase{"Raid0", 0, "Failed", false},
                                           MissingCase{"Raid1", 1, "Degraded", true},
                                           MissingCase{"Raid3", 3, "Degraded", true, {"n0", "n1", "n2"}},
                                           MissingCase{"Raid5", 5, "Degraded", true, {"n0", "n1", "n2"}}),
                         [](const auto& info) { return std::string(info.param.what); });

struct MachineVariant {
    const char* what;
    std::string memory;
    std::vector<std::string> serials;
};

class RaidMachineVariantTest : public RaidVolumeTest, public ::testing::WithParamInterface<MachineVariant> {};

// A machine the description reader accepts runs the engine: at the least
// memory it allows, and with drive serials the driver reads differently from
// how they are written (blanks dropped, a colon read as a semicolon): the
// factory names each member as the engine will find it.
TEST_P(RaidMachineVariantTest, ServesAVolumeItsDescriptionAllows) {
    const MachineVariant& c = GetParam();
    std::string text = "[machine]\nprocessors = 2\nmemory = " + c.memory + "\n";
    for (size_t i = 0; i < c.serials.size(); ++i) {
        text += "[[nvme]]\nname = \"n" + std::to_string(i) + "\"\nserial = \"" + c.serials[i] +
                "\"\ncapacity = \"64 MiB\"\n";
    }
    const MachineDescription description = MachineDescription::parse(text, "variant.toml");
    std::vector<uint8_t> data = pattern(21, 0, kMiB);
    SimMachine sim(description, options());
    RaidFactory::create(sim, {"Data", 1, {"n0", "n1"}, 64, 16, false});
    boot(sim);
    const hbxsim::VolumeView view = sim.volumes();
    const hbxsim::VolumeInfo* v = view.find("Data");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->members, (std::vector<std::string>{"n0", "n1"}));
    EXPECT_EQ(v->state, "Normal");
    ASSERT_TRUE(v->exposed) << v->why;
    EXPECT_EQ(move(sim, "Data", true, 0, data), "");
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(move(sim, "Data", false, 0, back), "");
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, RaidMachineVariantTest,
    ::testing::Values(MachineVariant{"LeastMemory", std::to_string(hbxsim::minimumMemoryBytes()),
                                     {"VARIANT-NVME-0", "VARIANT-NVME-1"}},
                      MachineVariant{"SerialsWithBlanks", "\"256 MiB\"", {"SN 0001 A", "SN:0001:B"}}),
    [](const auto& info) { return std::string(info.param.what); });

// A member the engine lost is kept in the metadata under a placeholder serial
// (the drive's serial with a ":n" mark); a drive with a short serial is named
// from it as well as one with a long serial is.
TEST_F(RaidVolumeTest, AMissingMemberWithAShortSerialIsStillNamed) {
    std::string text = "[machine]\nprocessors = 2\nmemory = \"256 MiB\"\n";
    for (int i = 0; i < 3; ++i) {
        text += "[[nvme]]\nname = \"n" + std::to_string(i) + "\"\nserial = \"S" + std::to_string(i) +
                "\"\ncapacity = \"64 MiB\"\n";
    }
    const MachineDescription description = MachineDescription::parse(text, "short.toml");
    {
        SimMachine sim(description, options());
        RaidFactory::create(sim, {"Data", 5, {"n0", "n1", "n2"}, 64, 16, false});
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    SimMachine::Options o = options();
    o.missingDrives = {"n1"};
    SimMachine sim(description, o);
    boot(sim);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.volumes);
    const hbxsim::VolumeInfo* v = report.volumes->find("Data");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->members, (std::vector<std::string>{"n0", "n1", "n2"})) << "what the engine left on the drives";
    EXPECT_EQ(v->missingMembers, std::vector<std::string>{"n1"});
    EXPECT_EQ(v->state, "Degraded");
}

// A volume the engine failed although the members this run lacks would leave
// it degraded says so, and names the members the engine recorded failed.
TEST_F(RaidVolumeTest, AVolumeTheEngineFailedSaysWhichMembersItRecordedFailed) {
    std::vector<uint8_t> data = pattern(6, 0, kMiB);
    {
        SimMachine sim(machine(), options());
        RaidFactory::create(sim, {"Data", 5, {"n0", "n1", "n2"}, 64, 16, false});
        boot(sim);
        // n2's data area fails every write: the engine fails the member and records it.
        hbxhw::media::CommandFaultRule rule;
        rule.kind = hbxhw::media::OpKind::Write;
        rule.lba = 0;
        rule.lbaCount = 16 * kMiB / 512;
        rule.times = 0;
        sim.store("n2").commandFaults().arm(rule);
        EXPECT_EQ(move(sim, "Data", true, 0, data), "");
        EXPECT_EQ(sim.volumes().find("Data")->state, "Degraded");
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    SimMachine sim(machine(), optionsWithout({"n1"}));
    boot(sim);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.volumes);
    const hbxsim::VolumeInfo* v = report.volumes->find("Data");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->state, "Failed");
    EXPECT_FALSE(v->exposed);
    EXPECT_EQ(v->why, "failed by the engine, which recorded member n2 failed");
    EXPECT_NE(hbxsim::volumesText(*report.volumes).find("(failed by the engine, which recorded member n2 failed)"),
              std::string::npos)
        << hbxsim::volumesText(*report.volumes);
}

struct NameCase {
    const char* what;
    const char* volume;
    bool keepsItsName;
};

class RaidDiskNameTest : public RaidVolumeTest, public ::testing::WithParamInterface<NameCase> {};

// A volume's disk takes the volume's name only when nobody else answers to it
// and it prints as one plain word; else it keeps its unit address. Both work.
TEST_P(RaidDiskNameTest, IsTheVolumeNameUnlessTakenOrNotPlain) {
    const NameCase& c = GetParam();
    SimMachine sim(machine(), options());
    RaidFactory::create(sim, {c.volume, 0, {"n0", "n1"}, 64, 16, false});
    boot(sim);
    const hbxsim::VolumeView view = sim.volumes();
    const hbxsim::VolumeInfo* v = view.find(c.volume);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->exposed);
    EXPECT_EQ(v->disk, c.keepsItsName ? std::string(c.volume) : v->unit);
    const hbxsim::DiskInfo* byName = sim.disks()->find(v->disk);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->kind, "RAID volume");
    EXPECT_EQ(byName->volume, c.volume);
    EXPECT_EQ(sim.disks()->find(v->unit), byName);
    if (!c.keepsItsName) {
        const hbxsim::DiskInfo* other = sim.disks()->find(c.volume);
        EXPECT_TRUE(other == nullptr || other != byName) << "the taken name still means what it meant";
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

INSTANTIATE_TEST_SUITE_P(Names, RaidDiskNameTest,
                         ::testing::Values(NameCase{"Plain", "Data", true}, NameCase{"ADrivesName", "n2", false},
                                           NameCase{"TwoWords", "My Data", false},
                                           NameCase{"AnotherDisksAddress", "4:0:0", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(RaidVolumeTest, TwoArraysOnOneMachineAreFoundApart) {
    {
        SimMachine sim(machine(), options());
        RaidCreateRequest first{"First", 0, {"n0", "n1"}, 16, 8, false};
        RaidFactory::create(sim, first);
        // A member of an array is not taken again unless forced.
        RaidCreateRequest again{"Again", 0, {"n1", "n2"}, 16, 8, false};
        EXPECT_THROW(RaidFactory::create(sim, again), RaidRefusal);
        EXPECT_FALSE(RaidFactory::carriesMetadata(sim.store("n2")));
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    SimMachine sim(machine(), options());
    // A name is one volume's: n0 still has "First".
    RaidCreateRequest sameName{"First", 0, {"n1", "n2"}, 32, 16, true};
    try {
        RaidFactory::create(sim, sameName);
        ADD_FAILURE() << "a second volume named First";
    } catch (const RaidRefusal& e) {
        EXPECT_NE(std::string(e.what()).find("'First' is in use (drive n0)"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(RaidFactory::namesVolume(sim.store("n1"), "First"));
    EXPECT_FALSE(RaidFactory::namesVolume(sim.store("n1"), "Firs"));
    EXPECT_FALSE(RaidFactory::namesVolume(sim.store("n2"), "First"));
    // Forced: n0 keeps the old image of a two-member array of which only it
    // is left; the driver must still bring up the new array, and the old
    // image is reported, not hidden.
    RaidFactory::create(sim, {"Second", 0, {"n1", "n2"}, 32, 16, true});
    boot(sim);
    std::vector<uint8_t> data = pattern(21, 102400, kMiB);
    EXPECT_EQ(move(sim, "Second", true, 102400, data), "");
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(move(sim, "Second", false, 102400, back), "");
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::VolumeView view = *sim.report().volumes;
    const hbxsim::VolumeInfo* second = view.find("Second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->members, (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(second->stripKiB, 32u);
    EXPECT_TRUE(second->exposed);
    const hbxsim::VolumeInfo* first = view.find("First");
    ASSERT_NE(first, nullptr) << "the old array's volume is listed";
    EXPECT_FALSE(first->exposed);
    EXPECT_EQ(first->state, "Failed");
    EXPECT_TRUE(view.needsAttention());
}

TEST_F(RaidVolumeTest, AMachineWithoutMetadataHasNoVolumes) {
    SimMachine sim(machine(), options());
    boot(sim);
    EXPECT_TRUE(sim.volumes().volumes.empty());
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.volumes);
    EXPECT_FALSE(report.volumes->needsAttention());
    EXPECT_EQ(hbxsim::volumesText(*report.volumes), "No RAID volumes.\n");
}

// A drive's metadata is outside input: an image the parser refuses is
// reported as such and never walked.
TEST_F(RaidVolumeTest, AnUnreadableImageIsReportedNotWalked) {
    {
        SimMachine sim(machine(), options());
        RaidFactory::create(sim, {"Data", 0, {"n0", "n1"}, 64, 16, false});
        // One byte of n1's anchor changed: its checksum no longer holds.
        hbxhw::media::BlockStore& store = sim.store("n1");
        std::vector<uint8_t> sector(512);
        const uint64_t lba = store.capacity() - 2;
        ASSERT_TRUE(store.read(lba, 1, sector).ok());
        sector[100] ^= 0xFF;
        ASSERT_TRUE(store.write(lba, 1, sector).ok());
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    SimMachine sim(machine(), options());
    const hbxsim::DriveMetadata meta = RaidFactory::readMetadata(sim.store("n1"));
    EXPECT_TRUE(meta.anchor);
    EXPECT_FALSE(meta.valid);
    EXPECT_TRUE(meta.volumes.empty());
    boot(sim);
    const hbxsim::VolumeView view = sim.volumes();
    ASSERT_EQ(view.unusedMetadata.size(), 1u);
    EXPECT_EQ(view.unusedMetadata[0].drive, "n1");
    EXPECT_NE(view.unusedMetadata[0].reason.find("cannot be read"), std::string::npos);
    EXPECT_TRUE(view.needsAttention());
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

// Six small drives: enough for every level, spans included.
struct LevelCase {
    unsigned level;
    unsigned drives;
    unsigned dataMembers;  // members' worth of data per row
};

class RaidLevelTest : public RaidVolumeTest, public ::testing::WithParamInterface<LevelCase> {};

// Every level the metadata describes is written as the format holds it, read
// back by the parser, and then either exposed by the driver (listed with its
// level and members) or listed with why it is not: never hidden.
TEST_P(RaidLevelTest, IsWrittenAsTheFormatHoldsItAndNeverHidden) {
    const LevelCase& c = GetParam();
    RaidCreateRequest request{"L" + std::to_string(c.level), c.level, {}, 16, 8, false};
    for (unsigned i = 0; i < c.drives; ++i) request.drives.push_back("n" + std::to_string(i));
    const auto plan = RaidFactory::plan(machine(6), request);
    EXPECT_EQ(plan.dataMembers, c.dataMembers);
    EXPECT_GE(plan.volumeSectors, 8u * 2048);
    EXPECT_EQ(plan.volumeSectors, plan.sectorsPerMember * c.dataMembers);
    EXPECT_EQ(plan.sectorsPerMember % plan.stripSectors, 0u);
    SimMachine sim(machine(6), options());
    RaidFactory::create(sim, request);
    for (const std::string& drive : request.drives) {
        const hbxsim::DriveMetadata meta = RaidFactory::readMetadata(sim.store(drive));
        ASSERT_TRUE(meta.valid) << drive << ": " << meta.problem;
        ASSERT_EQ(meta.volumes.size(), 1u);
        EXPECT_EQ(meta.volumes[0].name, request.name);
        EXPECT_EQ(meta.volumes[0].level, c.level);
        EXPECT_EQ(meta.volumes[0].memberSerials.size(), c.drives);
        EXPECT_EQ(meta.volumes[0].stripKiB, 16u);
    }
    boot(sim);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.volumes);
    const hbxsim::VolumeInfo* v = report.volumes->find(request.name);
    ASSERT_NE(v, nullptr) << "the volume is hidden";
    EXPECT_EQ(v->level, c.level);
    EXPECT_EQ(v->members, request.drives);
    if (v->exposed) {
        EXPECT_EQ(v->capacityBytes, plan.volumeSectors * 512);
    } else {
        EXPECT_FALSE(v->why.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidLevelTest,
                         ::testing::Values(LevelCase{0, 3, 3}, LevelCase{1, 2, 1}, LevelCase{1, 3, 1},
                                           LevelCase{10, 4, 2}, LevelCase{3, 3, 2}, LevelCase{5, 4, 3},
                                           LevelCase{30, 6, 4}, LevelCase{50, 6, 4}),
                         [](const auto& info) {
                             return "Raid" + std::to_string(info.param.level) + "Of" +
                                    std::to_string(info.param.drives);
                         });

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
