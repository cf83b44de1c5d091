// The controller and phy reports a management tool reads from the adapter,
// on the machine hbxsim builds by default: the driver's merged "TOPOLOGY"
// (every child of the remapping controller, the AHCI one among them) and
// CSMI GET_PHY_INFO over the SATA ports, as hbxsim's management path sends
// and decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/Management.h"
#include "sim/MachineDescription.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;
using ManagementReportsTest = simtest::SimStateTest;

TEST_F(ManagementReportsTest, TopologyAndPhyInfoOfTheBuiltInMachineNameEveryChildsDrives) {
    SimMachine sim(MachineDescription::builtIn(), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_NE(sim.driverAdapter(), nullptr);
    const std::vector<hbxsim::TopologyController> controllers = hbxsim::readTopology(*sim.driverAdapter());

    // One AHCI controller with its two disks, one NVMe controller per drive.
    ASSERT_EQ(controllers.size(), 7u);
    const auto ahci = std::find_if(controllers.begin(), controllers.end(), [](const auto& c) { return c.kind == 2; });
    ASSERT_NE(ahci, controllers.end());
    ASSERT_EQ(ahci->devices.size(), 2u);
    for (uint32_t port = 0; port < 2; ++port) {
        const hbxsim::TopologyDevice& d = ahci->devices[port];
        EXPECT_EQ(d.id, ahci->id << 16 | port << 8);
        EXPECT_EQ(d.model, "HBX SATA HDD 1TB");
        EXPECT_EQ(d.firmware, "SA01");
        EXPECT_EQ(d.vendor, "ATA");
        EXPECT_EQ(d.capacityKiB, 1'000'000'000'000ull / 1024);
    }
    std::vector<std::string> nvmeModels;
    for (const auto& c : controllers) {
        if (c.kind != 3) continue;
        ASSERT_EQ(c.devices.size(), 1u) << c.id;
        EXPECT_EQ(c.devices[0].id >> 16, c.id);
        nvmeModels.push_back(c.devices[0].model);
    }
    EXPECT_EQ(nvmeModels.size(), 6u);
    EXPECT_EQ(std::count(nvmeModels.begin(), nvmeModels.end(), "HBX NVMe SSD 512GB"), 4);

    // Every port of the AHCI controller is a phy, numbered in its child's range.
    const std::vector<hbxsim::PhyEntry> phys = hbxsim::readPhyInfo(*sim.driverAdapter());
    ASSERT_EQ(phys.size(), 4u);
    for (uint32_t port = 0; port < 4; ++port) {
        EXPECT_EQ(phys[port].port, port);
        EXPECT_EQ(phys[port].child, ahci->id);
        EXPECT_EQ(phys[port].phy, ahci->id * 8 + port);
        EXPECT_EQ(phys[port].attached, port < 2) << port;
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

// A reply is outside input: counts and offsets beyond the reply end the decoding there.
TEST_F(ManagementReportsTest, DecodingStaysInsideTheReply) {
    std::vector<uint8_t> reply(28 + 16 + 40, 0);
    const uint32_t count = 1000, recordOffset = 0xFFFFFF00;
    std::memcpy(reply.data() + 28 + 8, &count, 4);
    std::memcpy(reply.data() + 28 + 16 + 12, &recordOffset, 4);
    EXPECT_TRUE(hbxsim::decodeTopology(reply).empty());
    std::vector<uint8_t> phys(28 + 4 + 64, 0);
    phys[28] = 200;
    EXPECT_EQ(hbxsim::decodePhyInfo(phys).size(), 1u);
    EXPECT_TRUE(hbxsim::decodePhyInfo(std::vector<uint8_t>(20, 0xFF)).empty());
}

}  // namespace
