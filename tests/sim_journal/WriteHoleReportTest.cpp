// A RAID 5 volume with the next volume right behind its data has no room for
// its write-hole journal: the loaded driver writes it to the system event log,
// and hbxsim's volume report carries the warning with that volume (text and
// JSON), not with the other one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbBuilder.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"
#include "sim/VolumeView.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::RaidFactory;
using hbxsim::SimMachine;

const char* const kMachine = R"(
[machine]
name = "journal"
processors = 2
memory = "256 MiB"
seed = 5
[[nvme]]
name = "n0"
serial = "JOURNAL-NVME-0"
capacity = "64 MiB"
[[nvme]]
name = "n1"
serial = "JOURNAL-NVME-1"
capacity = "64 MiB"
[[nvme]]
name = "n2"
serial = "JOURNAL-NVME-2"
capacity = "64 MiB"
)";

constexpr ULONG64 kPerMember = 16384;  // 8 MiB of each drive
// In sectors of 512 bytes, so a strip is 64 KiB.
constexpr USHORT kStrip = 128;

// Describes one three-drive RAID 5 volume that starts at sector first of each member. The record
// starts zeroed and the name is copied without its terminator, so the name must fit the field. The
// volume's size is two members' worth, 2 * 16384 = 32768 sectors or 16 MiB, since parity takes the
// third.
MpbRaidDevRecord raid5(const char* name, ULONG64 first) {
    MpbRaidDevRecord dev{};
    std::memcpy(dev.name, name, std::strlen(name));
    dev.size = 2 * kPerMember;
    dev.cachePolicy = 0xFFFFFFFF;
    dev.vol.mirrorState = 0xFF;
    MpbMapRecord& map = dev.vol.maps[0];
    map.firstLba = first;
    map.level = 5;
    map.memberCount = 3;
    map.stripSectors = kStrip;
    map.sectorsPerMember = kPerMember;
    // 16384 / 128 = 128 stripes; kPerMember must stay a multiple of kStrip or the tail is cut off.
    map.dataStripes = kPerMember / kStrip;
    map.domains = 1;
    map.failedMember = MpbMap::NoFailedMember;
    // Member m is entry m of the array's disk list, so the test must fill that list with all three
    // drives.
    for (ULONG m = 0; m < 3; ++m) map.members[m] = m;
    return dev;
}

class WriteHoleReportTest : public simtest::SimStateTest {};

TEST_F(WriteHoleReportTest, TheVolumeWithoutWriteHoleProtectionCarriesTheDriversWarning) {
    const MachineDescription machine = MachineDescription::parse(kMachine, "journal.toml");
    SimMachine sim(machine, options());
    // The array's metadata as a factory writes it, two volumes one right
    // behind the other.
    std::vector<MpbDiskRecord> disks;
    for (const char* name : {"n0", "n1", "n2"}) {
        const hbxsim::DriveDescription& drive = *machine.findDrive(name);
        MpbDiskRecord disk{};
        const std::string serial = RaidFactory::serialOf(drive);
        // Copies no more than the field holds; a shorter serial leaves zeros behind it.
        std::memcpy(disk.serial, serial.data(), std::min(serial.size(), sizeof(disk.serial)));
        disk.capacity = drive.sectors;
        // The target goes above the low byte, which stays zero: target 2 gives 0x200.
        disk.scsiAddress = RaidFactory::targetOf(machine, drive) << 8;
        disk.flags = 0x3A;
        disks.push_back(disk);
    }
    // Front covers sectors 0 to 16383 of each member and Back starts at 16384, so no sector is
    // free between them. A gap here would defeat the test.
    const MpbRaidDevRecord devs[2] = {raid5("Front", 0), raid5("Back", kPerMember)};
    // The array record points into disks and devs, so both must stay alive and unchanged until the
    // image is built.
    const MpbArrayRecord array{disks.data(), 3, devs, 2, nullptr, 0, false, 0};
    std::vector<UCHAR> image(kMpbBound, 0);
    MpbLineage lineage{};
    const MpbBuildResult built = MpbBuilder::buildArrayImage(image.data(), kMpbBound, array, &lineage, 1);
    ASSERT_EQ(built.status, MpbBuildStatus::Ok);
    const ULONG sectors = mpbSectors(built.imageSize);
    std::vector<UCHAR> arranged(static_cast<size_t>(sectors) * 512);
    // The built image is not written as it stands: it is first rearranged into a second buffer of
    // whole sectors.
    mpbArrangeForWrite(image.data(), sectors, arranged.data());
    for (const char* name : {"n0", "n1", "n2"}) {
        hbxhw::media::BlockStore& store = sim.store(name);
        // Clears the range both volumes occupy, 32768 sectors from the start of the drive.
        ASSERT_TRUE(store.trim(0, 2 * kPerMember).ok());
        // Each drive gets the same image, at a place worked out from its own capacity and the
        // image's size.
        ASSERT_TRUE(store.write(mpbWriteLba(store.capacity(), built.imageSize), sectors, arranged).ok());
    }

    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.volumes);
    const hbxsim::VolumeInfo* front = report.volumes->find("Front");
    const hbxsim::VolumeInfo* back = report.volumes->find("Back");
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(front->exposed) << "it still serves its data";
    // Exactly one warning is required, which also makes the index below valid.
    ASSERT_EQ(front->driverWarnings.size(), 1u);
    const std::string warning = front->driverWarnings[0];
    EXPECT_NE(warning.find("'Front' has no write-hole protection"), std::string::npos) << warning;
    // Back ends 16 MiB into a 64 MiB drive, so it has room behind its data.
    EXPECT_TRUE(back->driverWarnings.empty());

    const std::string text = hbxsim::volumesText(*report.volumes);
    // The text report must repeat the warning word for word, on an indented line under its
    // heading.
    EXPECT_NE(text.find("The driver warns:\n  " + warning + "\n"), std::string::npos) << text;
    const auto json = hbxsim::volumeJson(*front);
    ASSERT_EQ(json["driverWarnings"].size(), 1u);
    EXPECT_EQ(json["driverWarnings"][0], warning);
    EXPECT_TRUE(hbxsim::volumeJson(*back)["driverWarnings"].empty());
}

}  // namespace
