// Whole simulated machines as hbxsim builds them: the state directory, the
// drives' images persisting between runs, the driver image loaded and
// unloaded, and a run that is not clean being reported as such.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace fs = std::filesystem;
using hbxsim::MachineDescription;
using hbxsim::SimError;
using hbxsim::SimMachine;

namespace {

// Two small drives keep the tests quick while covering both buses and both
// sector sizes.
const char* const kSmallMachine = R"(
[machine]
name = "small"
processors = 2
memory = "128 MiB"
seed = 7

[ahci]
ports = 2

[[ahci.disk]]
name = "disk"
sectors = 4096

[[nvme]]
name = "flash"
sectors = 1024
sector-size = 4096
)";

using SimMachineTest = simtest::SimStateTest;

std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    std::iota(v.begin(), v.end(), seed);
    return v;
}

}  // namespace

TEST_F(SimMachineTest, DefaultMachineLoadsAndUnloadsTheDriverCleanly) {
    SimMachine sim(MachineDescription::builtIn(), options());
    EXPECT_TRUE(sim.state().created());
    EXPECT_EQ(sim.machine().config().processors, 4u);
    EXPECT_EQ(sim.machine().config().memoryBytes, 256ull << 20);
    EXPECT_EQ(sim.machine().config().stateDir, fs::absolute(dir).string());

    ASSERT_TRUE(sim.inspectPlatform()) << problemsOf(sim);
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    EXPECT_TRUE(sim.driverLoaded());
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);

    hbxsim::MachineReport r = sim.report();
    EXPECT_TRUE(r.clean());
    EXPECT_TRUE(r.driver.loaded);
    EXPECT_TRUE(r.driver.unloaded);
    EXPECT_EQ(r.driver.entryStatus, "0x00000000");
    ASSERT_EQ(r.drives.size(), 8u);
    for (const auto& d : r.drives) {
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(d.imageCreated);
        EXPECT_TRUE(fs::is_regular_file(d.image));
        EXPECT_EQ(fs::path(d.image).parent_path(), fs::absolute(dir));
        // Sparse: a new terabyte drive costs next to nothing on the host.
        EXPECT_LT(d.imageAllocated, 1u << 20);
    }
    EXPECT_EQ(r.drives[0].location, "AHCI port 0");
    EXPECT_EQ(r.drives[3].location, "NVMe slot 1");
    EXPECT_EQ(r.nvmeDrives, 6u);

    // The driver's own code finds the remapping controller and one ACPI child
    // per function behind it: the AHCI function and the six NVMe drives (the
    // hybrid module's two sides among them).
    ASSERT_TRUE(r.platform.has_value());
    EXPECT_TRUE(r.platform->available);
    EXPECT_TRUE(r.platform->remappingController);
    EXPECT_FALSE(r.platform->presentSwitches.empty());
    ASSERT_EQ(r.platform->children.size(), 7u);
    EXPECT_EQ(r.platform->children[2].address, 0x00030000u);
    EXPECT_EQ(r.platform->children[0].methodNames.front(), "_ADR");

    // Both renderings say the same.
    auto j = r.toJson();
    EXPECT_EQ(j["clean"], true);
    EXPECT_EQ(j["drives"].size(), 8u);
    EXPECT_EQ(j["drives"][2]["capacityBytes"], 512'000'000'000ull);
    EXPECT_EQ(j["platform"]["acpiChildren"].size(), 7u);
    std::string text = r.toText();
    EXPECT_NE(text.find("nvme1"), std::string::npos);
    EXPECT_NE(text.find("shut down cleanly"), std::string::npos) << text;
}

// Like a real machine's disks: what one run wrote, the next run finds, and a
// clean power-off does not lose what sat in a drive's write cache.
TEST_F(SimMachineTest, DrivesPersistBetweenRuns) {
    auto description = MachineDescription::parse(kSmallMachine, "small.toml");
    auto diskData = pattern(512 * 8, 1);
    auto flashData = pattern(4096 * 2, 9);
    {
        SimMachine sim(description, options());
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        auto& disk = sim.store("disk");
        auto& flash = sim.store("flash");
        ASSERT_TRUE(disk.writeCacheEnabled());
        ASSERT_TRUE(disk.write(100, 8, diskData).ok());
        ASSERT_TRUE(flash.write(1022, 2, flashData, /*fua=*/true).ok());
        EXPECT_GT(disk.unflushedSectors(), 0u);
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    {
        SimMachine sim(description, options());
        EXPECT_FALSE(sim.state().created());
        hbxsim::MachineReport r = sim.report();
        for (const auto& d : r.drives) {
            EXPECT_FALSE(d.imageCreated) << d.name;
            EXPECT_GT(d.imageAllocated, 0u) << d.name;
        }
        std::vector<uint8_t> back(diskData.size());
        ASSERT_TRUE(sim.store("disk").read(100, 8, back).ok());
        EXPECT_EQ(back, diskData);
        std::vector<uint8_t> flashBack(flashData.size());
        ASSERT_TRUE(sim.store("flash").read(1022, 2, flashBack).ok());
        EXPECT_EQ(flashBack, flashData);
        std::vector<uint8_t> untouched(512, 0xAA);
        ASSERT_TRUE(sim.store("disk").read(0, 1, untouched).ok());
        EXPECT_EQ(untouched, std::vector<uint8_t>(512, 0));
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
}

// The names a drive image may not take are every file the machine keeps
// beside the images: after a run that stored firmware variables and registry
// values, nothing else is in the directory.
TEST_F(SimMachineTest, TheStateDirectoryHoldsImagesTheirIdentitiesAndTheMachinesOwnFilesOnly) {
    const MachineDescription description = MachineDescription::builtIn();
    {
        SimMachine sim(description, options());
        ASSERT_TRUE(sim.inspectPlatform()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectController()) << problemsOf(sim);
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        seen.insert(name);
        bool known = hbxsim::StateDir::isOwnFile(name);
        for (const auto& d : description.drives) known = known || name == d.image || name == d.image + ".drive";
        EXPECT_TRUE(known) << name << " is neither a drive's image nor one of the machine's own files";
    }
    EXPECT_TRUE(seen.count("firmware-variables.bin")) << "the run stored firmware variables";
}

TEST_F(SimMachineTest, RefusesAStateDirectoryInUse) {
    auto description = MachineDescription::parse(kSmallMachine, "small.toml");
    SimMachine first(description, options());
    try {
        first.shutdown();  // the machine is gone, the directory is still held
        SimMachine second(description, options());
        FAIL() << "a second machine took a state directory in use";
    } catch (const SimError& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
}

// An image made for one geometry is not silently reused for another: the
// drive's data would be garbage or out of reach.
TEST_F(SimMachineTest, RefusesAnImageOfAnotherGeometry) {
    {
        SimMachine sim(MachineDescription::parse(kSmallMachine, "small.toml"), options());
    }
    std::string changed = kSmallMachine;
    changed.replace(changed.find("sectors = 4096"), 14, "sectors = 8192");
    try {
        SimMachine sim(MachineDescription::parse(changed, "changed.toml"), options());
        FAIL() << "the image was reused with another capacity";
    } catch (const SimError& e) {
        EXPECT_NE(std::string(e.what()).find("drive disk"), std::string::npos) << e.what();
    }
    // The refused run left the image alone.
    SimMachine again(MachineDescription::parse(kSmallMachine, "small.toml"), options());
    EXPECT_EQ(again.store("disk").capacity(), 4096u);
}

// A drive's image is the raw medium: a sparse file of exactly the drive's
// size with sector n at byte n x sector size, readable by any other tool.
TEST_F(SimMachineTest, ImagesArePlainSparseFilesOfTheDrivesSize) {
    {
        SimMachine sim(MachineDescription::parse(kSmallMachine, "small.toml"), options());
        auto data = pattern(512, 3);
        ASSERT_TRUE(sim.store("disk").write(100, 1, data).ok());
        ASSERT_TRUE(sim.shutdown());
    }
    EXPECT_EQ(fs::file_size(dir / "disk.img"), 4096u * 512);
    EXPECT_EQ(fs::file_size(dir / "flash.img"), 1024u * 4096);
    std::FILE* f = std::fopen((dir / "disk.img").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> sector(512);
    std::fseek(f, 100 * 512, SEEK_SET);
    EXPECT_EQ(std::fread(sector.data(), 1, 512, f), 512u);
    std::fclose(f);
    EXPECT_EQ(sector, pattern(512, 3));
    const auto id = hbxsim::readIdentity(dir / "disk.img.drive");
    EXPECT_EQ(id.serial, "HBX-disk");
    EXPECT_EQ(id.sectors, 4096u);
    EXPECT_EQ(id.sectorSize, 512u);
}

// Images that are not the drive's own are refused with what is wrong; the
// refusal changes nothing, and a missing image among others is said to be a
// new blank drive.
TEST_F(SimMachineTest, ImagesOfOtherDrivesOrCutShortAreRefused) {
    const char* const kTwoDisks = R"(
[machine]
memory = "128 MiB"
[ahci]
ports = 2
[[ahci.disk]]
name = "a"
serial = "SERIAL-A"
sectors = 4096
[[ahci.disk]]
name = "b"
serial = "SERIAL-B"
sectors = 4096
)";
    auto machine = [&] { return MachineDescription::parse(kTwoDisks, "two.toml"); };
    auto refusal = [&]() -> std::string {
        try {
            SimMachine sim(machine(), options());
        } catch (const SimError& e) {
            return e.what();
        }
        return "";
    };
    { SimMachine sim(machine(), options()); }

    // Swapped: each image names the other drive.
    fs::rename(dir / "a.img", dir / "x.img");
    fs::rename(dir / "b.img", dir / "a.img");
    fs::rename(dir / "x.img", dir / "b.img");
    fs::rename(dir / "a.img.drive", dir / "x.img.drive");
    fs::rename(dir / "b.img.drive", dir / "a.img.drive");
    fs::rename(dir / "x.img.drive", dir / "b.img.drive");
    std::string message = refusal();
    EXPECT_NE(message.find("image a.img belongs to drive b (serial 'SERIAL-B'), not to a"), std::string::npos)
        << message;
    EXPECT_NE(message.find("swapped"), std::string::npos) << message;
    fs::rename(dir / "a.img.drive", dir / "x.img.drive");
    fs::rename(dir / "b.img.drive", dir / "a.img.drive");
    fs::rename(dir / "x.img.drive", dir / "b.img.drive");
    fs::rename(dir / "a.img", dir / "x.img");
    fs::rename(dir / "b.img", dir / "a.img");
    fs::rename(dir / "x.img", dir / "b.img");

    // Cut short: refused, not extended.
    fs::resize_file(dir / "b.img", 4000u * 512);
    message = refusal();
    EXPECT_NE(message.find("cut short and is not extended"), std::string::npos) << message;
    EXPECT_EQ(fs::file_size(dir / "b.img"), 4000u * 512);
    fs::resize_file(dir / "b.img", 4096u * 512);

    // Without its identity file: a blank image takes the drive's identity again; one that
    // holds data is refused as a damaged one, and neither it nor its .drive file is touched.
    fs::remove(dir / "b.img.drive");
    { SimMachine sim(machine(), options()); }
    ASSERT_TRUE(fs::exists(dir / "b.img.drive"));
    const auto identity = hbxsim::readIdentity(dir / "b.img.drive");
    fs::remove(dir / "b.img.drive");
    {
        std::FILE* f = std::fopen((dir / "b.img").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 3000 * 512 + 17, SEEK_SET);
        std::fputc(0x5A, f);
        std::fclose(f);
    }
    message = refusal();
    EXPECT_NE(message.find("image b.img holds data but has no identity file (b.img.drive)"), std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(dir / "b.img.drive"));
    EXPECT_EQ(fs::file_size(dir / "b.img"), 4096u * 512);
    hbxsim::writeIdentity(dir / "b.img.drive", identity);
    { SimMachine sim(machine(), options()); }

    // Missing beside the other: a new blank drive, and said so.
    fs::remove(dir / "b.img");
    SimMachine sim(machine(), options());
    ASSERT_EQ(sim.notices().size(), 1u);
    EXPECT_NE(sim.notices()[0].find("drive b had no image"), std::string::npos) << sim.notices()[0];
    EXPECT_NE(sim.report().toText().find("b.img (missing: new blank drive)"), std::string::npos);
}

// A state directory of an earlier hbxsim (images with the media layer's
// header, no identity files) keeps its data and gets its identity recorded.
TEST_F(SimMachineTest, ImagesOfEarlierVersionsAreAdopted) {
    fs::create_directories(dir);
    {
        auto old = hbxhw::media::BlockStore::inFile((dir / "disk.img").string(), {512, 4096});
        auto data = pattern(512, 11);
        ASSERT_TRUE(old->write(7, 1, data).ok());
        ASSERT_TRUE(old->flush().ok());
    }
    {
        SimMachine sim(MachineDescription::parse(kSmallMachine, "small.toml"), options());
        std::vector<uint8_t> sector(512);
        ASSERT_TRUE(sim.store("disk").read(7, 1, sector).ok());
        EXPECT_EQ(sector, pattern(512, 11));
        // Only the drive that had no image at all is new.
        ASSERT_EQ(sim.notices().size(), 1u);
        EXPECT_NE(sim.notices()[0].find("drive flash had no image"), std::string::npos);
        ASSERT_TRUE(sim.shutdown());
    }
    EXPECT_EQ(hbxsim::readIdentity(dir / "disk.img.drive").layout, "headed");
    SimMachine again(MachineDescription::parse(kSmallMachine, "small.toml"), options());
    std::vector<uint8_t> sector(512);
    ASSERT_TRUE(again.store("disk").read(7, 1, sector).ok());
    EXPECT_EQ(sector, pattern(512, 11));
}

TEST_F(SimMachineTest, AMissingDriverImageIsAProblemNotACrash) {
    auto o = options();
    o.driverImage = (dir / "no-such-image.so").string();
    SimMachine sim(MachineDescription::parse(kSmallMachine, "small.toml"), o);
    EXPECT_FALSE(sim.loadDriver());
    EXPECT_FALSE(sim.shutdown());
    hbxsim::MachineReport r = sim.report();
    EXPECT_FALSE(r.clean());
    EXPECT_FALSE(r.driver.loaded);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("no-such-image.so"), std::string::npos) << r.problems[0];
    EXPECT_NE(r.toText().find("1 problem"), std::string::npos);
    EXPECT_EQ(r.toJson()["clean"], false);
}

// A driver that misbehaves makes the run unclean, and the report says how;
// the machine still powers off and the drives keep what they hold.
TEST_F(SimMachineTest, AMisbehavingDriverIsReported) {
    struct Case {
        int fault;
        bool loads;
        const char* problem;
    } cases[] = {
        {1, false, "entry failed with 0xC0000001"},
        {2, false, "bug check 0x000000E2 (0x00000001, 0x00000002, 0x00000003, 0x00000004)"},
        {3, true, "[pool]"},
        {4, true, "still runs at unload"},
    };
    auto description = MachineDescription::parse(kSmallMachine, "small.toml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        auto o = options();
        o.driverImage = HBXSIM_FAULTY_IMAGE + std::to_string(c.fault) + ".so";
        o.settleLimit = 5 * 10'000'000;
        SimMachine sim(description, o);
        ASSERT_TRUE(sim.store("disk").write(7, 1, pattern(512, 3)).ok());
        EXPECT_EQ(sim.loadDriver(), c.loads);
        EXPECT_FALSE(sim.shutdown());
        auto r = sim.report();
        EXPECT_FALSE(r.clean());
        EXPECT_TRUE(r.driver.loaded);
        std::string all = problemsOf(sim);
        EXPECT_NE(all.find(c.problem), std::string::npos) << all;
        EXPECT_EQ(sim.store("disk").unflushedSectors(), 0u);
    }
}

TEST_F(SimMachineTest, StateDirectoryChoice) {
    ::unsetenv("HBXSIM_STATE");
    EXPECT_EQ(hbxsim::StateDir::resolve(""), fs::path("state"));
    ::setenv("HBXSIM_STATE", dir.c_str(), 1);
    EXPECT_EQ(hbxsim::StateDir::resolve(""), dir);
    EXPECT_EQ(hbxsim::StateDir::resolve("/elsewhere"), fs::path("/elsewhere"));
    ::unsetenv("HBXSIM_STATE");

    // A path that is a file is no state directory.
    fs::create_directories(dir);
    std::FILE* f = std::fopen((dir / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_THROW(hbxsim::StateDir(dir / "file"), hbxsim::StateError);
}
