// The loaded driver image on a machine whose NVMe drives sit behind the
// remapping controller: the adapter sleeps and comes back through StorPort,
// the adapter power requests reach the bus driver and the NVMe children on
// the transport's control queue, and data written before the sleep reads
// back equal after it; the removal at unload still ends the engine.
#include <gtest/gtest.h>

#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "os/storport/StorPort.h"
#include "os/trace/TraceSink.h"
#include "sim/DiskView.h"
#include "sim/SimMachine.h"
#include "tests/sim/SimStateTest.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

const char* const kTwoNvme = R"(
[machine]
name = "power-nvme"
processors = 2
memory = "128 MiB"

[[nvme]]
name = "nvme0"
model = "Power Alpha"
serial = "POWERA0001"
sectors = 65536

[[nvme]]
name = "nvme1"
model = "Power Beta"
serial = "POWERB0002"
sectors = 65536
)";

using ImagePowerTest = simtest::SimStateTest;

std::vector<uint8_t> pattern(size_t bytes, uint32_t x) {
    std::vector<uint8_t> v(bytes);
    for (auto& b : v) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return v;
}

TEST_F(ImagePowerTest, TheDrivesKeepTheirDataAcrossASleepOfTheAdapter) {
    constexpr uint32_t kBytes = 2u << 20;
    SimMachine sim(MachineDescription::parse(kTwoNvme, "test"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    hbxsim::DiskSet* set = sim.disks();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->view().disks.size(), 2u);
    ASSERT_EQ(hbxos::StorPort::current().adapters().size(), 1u);
    hbxos::StorPortAdapter& adapter = *hbxos::StorPort::current().adapters()[0];

    std::vector<std::vector<uint8_t>> written;
    for (size_t n = 0; n < 2; ++n) {
        hbxos::ClassDisk* disk = set->classDisk(set->view().disks[n]);
        ASSERT_NE(disk, nullptr);
        written.push_back(pattern(kBytes, 0x1234567u * static_cast<uint32_t>(n + 1)));
        ASSERT_TRUE(disk->write(0, written[n].data(), kBytes));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        hbxos::TraceSink::current().clear();
        ASSERT_TRUE(adapter.setPower(false)) << problemsOf(sim);
        EXPECT_EQ(adapter.state(), hbxos::StorPortAdapter::State::PoweredDown);
        // The engine suspended and the adapter's request came back from the bus driver's children.
        EXPECT_TRUE(hbxos::TraceSink::current().contains("RaidQob::suspend done"));
        EXPECT_TRUE(hbxos::TraceSink::current().contains("Raidport::suspendTransitionComplete 1"));
        adapter.unitPowerCalls.clear();
        ASSERT_TRUE(adapter.setPower(true)) << problemsOf(sim);
        sim.machine().runUntilIdle(sim.machine().now() + 20'000'000ll);
        EXPECT_TRUE(hbxos::TraceSink::current().contains("Raidport::resumeTransitionComplete 1"));
        // Each drive waited for its unit's D0, which came down the whole stack to its NVMe child.
        EXPECT_TRUE(hbxos::TraceSink::current().contains("held until its unit's D0"));
        ASSERT_EQ(adapter.unitPowerCalls.size(), 2u);
        for (const auto& call : adapter.unitPowerCalls) {
            EXPECT_EQ(call.deviceState, StorPowerDeviceD0);
            EXPECT_EQ(call.status, ScsiUnitControlSuccess);
        }
        for (size_t n = 0; n < 2; ++n) {
            SCOPED_TRACE(n);
            hbxos::ClassDisk* disk = set->classDisk(set->view().disks[n]);
            ASSERT_NE(disk, nullptr);
            std::vector<uint8_t> got(kBytes);
            ASSERT_TRUE(disk->read(0, got.data(), kBytes));
            EXPECT_TRUE(got == written[n]);
            // New data after the resume lands as well.
            const std::vector<uint8_t> more = pattern(kBytes, 0x9E3779B9u + static_cast<uint32_t>(round * 2 + n));
            ASSERT_TRUE(disk->write(kBytes, more.data(), kBytes));
            ASSERT_TRUE(disk->read(kBytes, got.data(), kBytes));
            EXPECT_TRUE(got == more);
        }
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    EXPECT_TRUE(sim.report().clean()) << problemsOf(sim);
}

}  // namespace
