// A SATA hybrid disk under the loaded driver: what the class layer sends on
// behalf of a process reaches the disk with a priority the I/O classifier
// chose, through every layer of the stack.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hw/ahci/AhciHba.h"
#include "hw/ahci/SataHybrid.h"
#include "os/classdisk/ClassDisk.h"
#include "os/process/Processes.h"
#include "sim/SimMachine.h"
#include "tests/sim/SimStateTest.h"

namespace {

const char* const kHybridMachine = R"(
[machine]
name = "hybrid"
processors = 2
memory = "128 MiB"
seed = 5

[ahci]
ports = 1

[[ahci.disk]]
name = "sshd0"
port = 0
sectors = 65536
hybrid-cache = "8 GiB"
)";

using HybridHintsStackTest = simtest::SimStateTest;

TEST_F(HybridHintsStackTest, HostRequestsCarryTheClassifiersPriority) {
    hbxsim::SimMachine sim(hbxsim::MachineDescription::parse(kHybridMachine, "hybrid.toml"), options());
    hbxhw::ahci::SataHybrid* hybrid = sim.controller().ahci()->disk(0)->hybrid();
    ASSERT_NE(hybrid, nullptr);
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    hbxos::StorPortAdapter* adapter = sim.driverAdapter();
    ASSERT_NE(adapter, nullptr);
    const hbxos::FoundUnit* unit = nullptr;
    for (const auto& u : adapter->units()) {
        if (std::memcmp(u.inquiry.VendorId, "ATA     ", 8) == 0) unit = &u;
    }
    ASSERT_NE(unit, nullptr);
    hbxos::ClassDisk disk(*adapter, unit->address);
    ASSERT_TRUE(disk.start());

    auto& processes = hbxos::Processes::current();
    const uint64_t ordinary = processes.start(u"\\Device\\HarddiskVolume3\\Tools\\copy.exe");
    const uint64_t named = processes.start(u"\\Device\\HarddiskVolume3\\Windows\\explorer.exe");
    std::vector<uint8_t> block(4096, 0x5A);

    // Which priorities one 4 KiB write of the requester's lands on.
    auto levelsOf = [&](std::optional<hbxos::ClassDisk::Requester> requester) {
        std::array<uint64_t, 16> before{};
        for (uint8_t p = 0; p < 16; ++p) before[p] = p == 0 ? hybrid->unhintedCommands() : hybrid->hintedCommands(p);
        disk.setRequester(requester);
        EXPECT_TRUE(disk.write(8192 * 512, block.data(), static_cast<uint32_t>(block.size())));
        std::vector<int> levels;
        for (uint8_t p = 0; p < 16; ++p) {
            const uint64_t now = p == 0 ? hybrid->unhintedCommands() : hybrid->hintedCommands(p);
            if (now != before[p]) levels.push_back(p);
        }
        return levels;
    };
    using Levels = std::vector<int>;
    // Within its first minute the classifier says "boot": the cache takes it all.
    EXPECT_EQ(levelsOf(hbxos::ClassDisk::Requester{ordinary}), Levels{15}) << "boot window";

    sim.machine().advance(61 * hbxsim::kSecond);
    struct Case {
        const char* name;
        std::optional<hbxos::ClassDisk::Requester> requester;
        Levels expected;
    };
    const Case cases[] = {
        {"no system request (the driver's own kind)", std::nullopt, Levels{13}},
        {"an ordinary process's file", hbxos::ClassDisk::Requester{ordinary}, Levels{14}},
        {"a named process", hbxos::ClassDisk::Requester{named}, Levels{12}},
        {"low priority", hbxos::ClassDisk::Requester{ordinary, 1}, Levels{12}},
        {"no file object", hbxos::ClassDisk::Requester{ordinary, 2, true}, Levels{0}},
    };
    for (const Case& c : cases) EXPECT_EQ(levelsOf(c.requester), c.expected) << c.name;
    EXPECT_EQ(processes.registeredRoutines(), 1u);

    // The driver that goes takes its routine along: a process started afterwards calls no code of it.
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    EXPECT_EQ(processes.registeredRoutines(), 0u);
    EXPECT_TRUE(sim.problems().empty()) << problemsOf(sim);
}

}  // namespace
