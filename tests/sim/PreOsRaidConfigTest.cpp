// The firmware's RAID driver under HbxJoxConfig, on a machine's drives before
// any driver loads: the tool's commands become metadata the engine's own
// parser reads back (or, when refused, leave every drive as it was), and the
// driver's rules and reasons reach the user as the tool's errors.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigTool.h"
#include "hw/firmware/PreOsRaidConfig.h"
#include "os/uefi/UefiFirmware.h"
#include "sim/RaidFactory.h"
#include "sim/SimStateTest.h"
#include "sim/UefiCommand.h"

namespace {

using hbxsim::DriveMetadata;
using hbxsim::RaidFactory;

class PreOsRaidConfigTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        sim.emplace(hbxsim::MachineDescription::builtIn(), options());
        drives = hbxsim::engineRaidDrives(*sim);
        raid.emplace(firmware, *drives);
        raid->install();
    }
    void TearDown() override {
        raid.reset();
        drives.reset();
        if (sim) sim->shutdown();
        sim.reset();
        SimStateTest::TearDown();
    }

    // Runs the tool with `line` split at spaces; the console starts empty.
    EFI_STATUS run(const std::string& line, const std::string& keys = "") {
        firmware.clearConsole();
        firmware.typeKeys(keys);
        std::vector<std::string> args{"HbxJoxConfig.efi"};
        size_t at = 0;
        while (at < line.size()) {
            const size_t end = line.find(' ', at);
            args.push_back(line.substr(at, end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        return firmware.runImage(uefi::configEntry, args);
    }
    DriveMetadata metadataOf(const std::string& drive) { return RaidFactory::readMetadata(sim->store(drive)); }
    bool anyMetadata() {
        for (const auto& d : sim->description().drives) {
            if (d.sectorSize == RaidFactory::kSectorBytes && RaidFactory::carriesMetadata(sim->store(d.name))) return true;
        }
        return false;
    }

    std::optional<hbxsim::SimMachine> sim;
    efisim::UefiFirmware firmware;
    std::unique_ptr<hbxhw::firmware::PreOsRaidDrives> drives;
    std::optional<hbxhw::firmware::PreOsRaidConfig> raid;
};

TEST_F(PreOsRaidConfigTest, RefusedCreationsSayWhyAndWriteNothing) {
    // Disk ids are 0.<place on the machine>: 0.2 to 0.5 are nvme0 to nvme3.
    struct Case {
        const char* line;
        const char* keys;
        const char* expected;
    } cases[] = {
        {"/C:V5 /L:5 /DS:0.2 0.3 /Y", "", "ERROR: Select at least three disks\n"},
        {"/C:V10 /L:10 /DS:0.2 0.3 0.4 /Y", "", "ERROR: Select four disks\n"},
        {"/C:V1 /L:1 /DS:0.2 0.3 0.4 /Y", "", "ERROR: Select two disks\n"},
        {"/C:V0 /L:0 /SS:256 /DS:0.2 0.3 /Y", "",
         "ERROR: A strip size of 256 is not supported.\nFor RAID0, strip size must be:  4, 8, 16, 32, 64, or 128 KB\n"},
        {"/C:V5 /L:5 /SS:8 /DS:0.2 0.3 0.4 /Y", "",
         "ERROR: A strip size of 8 is not supported.\nFor RAID5, strip size must be:  16, 32, 64, or 128 KB\n"},
        {"/C:V9 /L:1 /DS:0.9 0.3 /Y", "", "ERROR: Invalid Disk ID\n"},
        // Asked and answered no.
        {"/C:V1 /L:1 /DS:0.2 0.3", "n", "Are you sure you want to create this volume?(y/n)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_NE(run(c.line, c.keys), EFI_SUCCESS);
        EXPECT_NE(firmware.transcript().find(c.expected), std::string::npos) << firmware.transcript();
        EXPECT_FALSE(anyMetadata());
    }
}

TEST_F(PreOsRaidConfigTest, CreatedAndDeletedVolumesAreTheEnginesMetadata) {
    ASSERT_EQ(run("/C:Mirror /L:1 /DS:0.2 0.3 /Y"), EFI_SUCCESS) << firmware.transcript();
    for (const char* member : {"nvme0", "nvme1"}) {
        const DriveMetadata meta = metadataOf(member);
        ASSERT_TRUE(meta.valid) << member << ": " << meta.problem;
        ASSERT_EQ(meta.volumes.size(), 1u);
        EXPECT_EQ(meta.volumes[0].name, "Mirror");
        EXPECT_EQ(meta.volumes[0].level, 1u);
        EXPECT_EQ(meta.volumes[0].members, 2u);
        EXPECT_EQ(meta.volumes[0].stripKiB, 64u);
        EXPECT_EQ(meta.volumes[0].state, 0u);
    }
    // The firmware reads back what it wrote: the status display shows the volume and its members.
    ASSERT_EQ(run("/I"), EFI_SUCCESS);
    EXPECT_NE(firmware.transcript().find("Total Volumes = 1"), std::string::npos) << firmware.transcript();
    EXPECT_NE(firmware.transcript().find("Mirror"), std::string::npos);

    // The name is taken; a member of the array is no free disk; neither touches nvme2.
    EXPECT_NE(run("/C:Mirror /L:0 /DS:0.4 0.5 /Y"), EFI_SUCCESS);
    EXPECT_NE(firmware.transcript().find("ERROR: volume name 'Mirror' is in use (drive nvme0)"), std::string::npos)
        << firmware.transcript();
    EXPECT_NE(run("/C:Other /L:0 /DS:0.2 0.4 /Y"), EFI_SUCCESS);
    EXPECT_NE(firmware.transcript().find("ERROR: Invalid"), std::string::npos) << firmware.transcript();
    EXPECT_FALSE(metadataOf("nvme2").anchor);
    EXPECT_FALSE(metadataOf("nvme3").anchor);

    ASSERT_EQ(run("/D:Mirror /Y"), EFI_SUCCESS) << firmware.transcript();
    EXPECT_FALSE(anyMetadata());
    ASSERT_EQ(run("/I"), EFI_SUCCESS);
    EXPECT_NE(firmware.transcript().find("Total Volumes = 0"), std::string::npos) << firmware.transcript();
}

TEST_F(PreOsRaidConfigTest, ResettingAMemberTakesOnlyItsMetadata) {
    ASSERT_EQ(run("/C:Stripe /L:0 /DS:0.4 0.5 /Y"), EFI_SUCCESS) << firmware.transcript();
    EXPECT_EQ(metadataOf("nvme2").volumes.at(0).level, 0u);
    // A drive without metadata has nothing to reset: a warning, and nothing written.
    EXPECT_EQ(run("/X /DS:0.2 /Y"), EFI_SUCCESS);
    EXPECT_NE(firmware.transcript().find("WARNING: No metadata found"), std::string::npos) << firmware.transcript();
    EXPECT_FALSE(metadataOf("nvme0").anchor);
    ASSERT_EQ(run("/X /DS:0.5 /Y"), EFI_SUCCESS) << firmware.transcript();
    EXPECT_FALSE(metadataOf("nvme3").anchor);
    EXPECT_TRUE(metadataOf("nvme2").valid);
}

}  // namespace
