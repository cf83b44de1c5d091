// The drives of a simulated machine take time on its virtual clock as drives
// of their kind do: a long sequential write through the whole stack moves at
// the write bandwidth the drive's media model gives, however many requests
// the stack keeps queued, and no faster.
#include <gtest/gtest.h>

#include <string>

#include "sim/DiskCommands.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

const char* const kDrives = R"(
[machine]
name = "timing"
processors = 2
memory = "128 MiB"

[ahci]
ports = 1

[[ahci.disk]]
name = "sata0"
serial = "TIMING-SATA-0"
capacity = "64 MiB"

[[nvme]]
name = "nvme0"
serial = "TIMING-NVME-0"
capacity = "128 MiB"

[[nvme]]
name = "nvme1"
serial = "TIMING-NVME-1"
capacity = "128 MiB"
sector-size = 4096
)";

using DriveTimingTest = simtest::SimStateTest;

TEST_F(DriveTimingTest, EveryDriveHasTheWriteBandwidthOfItsKindWhateverItsSectorSize) {
    SimMachine sim(MachineDescription::parse(kDrives, "timing.toml"), options());
    const uint64_t nvme = sim.sequentialWriteBandwidth("nvme0");
    EXPECT_GT(nvme, 1'000'000'000u);
    EXPECT_EQ(sim.sequentialWriteBandwidth("nvme1"), nvme);
    const uint64_t sata = sim.sequentialWriteBandwidth("sata0");
    EXPECT_GT(sata, 100'000'000u);
    EXPECT_LT(sata, nvme / 4);
    EXPECT_THROW(sim.sequentialWriteBandwidth("nvme9"), hbxsim::SimError);
}

// Through the class layer at queue depth 8, a megabyte a request: the drive's medium moves
// one transfer at a time, so the virtual time is what its bandwidth gives (plus the commands'
// access time and the stack's own, a small part at this size).
TEST_F(DriveTimingTest, ASequentialWriteMovesAtTheModelledBandwidthOnTheVirtualClock) {
    for (const char* drive : {"nvme0", "nvme1"}) {
        SCOPED_TRACE(drive);
        std::filesystem::remove_all(dir);
        SimMachine sim(MachineDescription::parse(kDrives, "timing.toml"), options());
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
        const hbxsim::DiskInfo* info = sim.disks()->find(drive);
        ASSERT_NE(info, nullptr);
        hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
        ASSERT_NE(disk, nullptr);
        constexpr uint64_t kBytes = 64ull << 20;
        const int64_t start = sim.machine().now();
        const auto moved = hbxsim::transferWithDisk(
            *disk, *info, true, 0, kBytes, [](uint8_t* data, size_t n, uint64_t) {
                std::fill(data, data + n, uint8_t{0x5A});
                return std::string();
            },
            "timing");
        ASSERT_EQ(moved.error, "");
        const double seconds = static_cast<double>(sim.machine().now() - start) / 1e7;
        const double modelled = static_cast<double>(kBytes) / static_cast<double>(sim.sequentialWriteBandwidth(drive));
        EXPECT_GE(seconds, modelled);
        EXPECT_LE(seconds, modelled * 1.25) << "the stack took " << seconds << " s for " << modelled << " s of media time";
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
}

}  // namespace
