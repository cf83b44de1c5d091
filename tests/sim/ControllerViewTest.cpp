// The remapping controller as hbxsim shows it: the PCI tree and each storage
// function's path come from the bus driver's own discovery, and the paths are
// kept in the machine's firmware variables, so a later run on the same state
// gives every function the path it had, even when drives were added in front
// of it in the scan order.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sim/SafeText.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::ControllerView;
using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

std::string machineWith(unsigned nvmeDrives) {
    std::string text = R"(
[machine]
name = "paths"
processors = 2
memory = "128 MiB"

[ahci]
ports = 2

[[ahci.disk]]
name = "disk"
sectors = 4096
)";
    for (unsigned i = 0; i < nvmeDrives; ++i) {
        text += "\n[[nvme]]\nname = \"flash" + std::to_string(i) + "\"\nserial = \"FLASH" + std::to_string(i) +
                "\"\nsectors = 4096\n";
    }
    return text;
}

using ControllerViewTest = simtest::SimStateTest;

struct Boot {
    std::map<std::string, int> pathOf;  // position -> path
    std::map<std::string, std::string> drivesAt;
    bool pathMapBefore = false;
    nlohmann::ordered_json json;
};

Boot runOn(const std::filesystem::path& dir, unsigned nvmeDrives) {
    SimMachine::Options o;
    o.stateDir = dir;
    SimMachine sim(MachineDescription::parse(machineWith(nvmeDrives), "test", true), o);
    EXPECT_TRUE(sim.inspectController());
    EXPECT_TRUE(sim.shutdown());
    Boot run;
    auto report = sim.report();
    EXPECT_TRUE(report.controllerView.has_value());
    if (!report.controllerView) return run;
    run.pathMapBefore = report.controllerView->pathMapLoaded;
    for (const auto& f : report.controllerView->functions) {
        if (f.path >= 0) run.pathOf[f.position] = f.path;
        if (!f.drives.empty()) run.drivesAt[f.position] = f.drives;
    }
    // What --json prints is a document a script can read back.
    run.json = nlohmann::ordered_json::parse(hbxsim::jsonText(report.toJson()));
    return run;
}

TEST_F(ControllerViewTest, TheBusDriverGivesEachStorageFunctionAPathThatLaterRunsKeep) {
    Boot first = runOn(dir, 2);
    EXPECT_FALSE(first.pathMapBefore);
    const std::map<std::string, int> two = {{"0:1.0/0.0", 2}, {"0:1.2/0.0", 3}, {"0:23.0", 4}};
    EXPECT_EQ(first.pathOf, two);
    EXPECT_EQ(first.drivesAt["0:1.0/0.0"], "flash0");
    EXPECT_EQ(first.drivesAt["0:23.0"], "disk");
    EXPECT_EQ(first.drivesAt.count("0:28.0/0.0"), 0u) << "the network function is no storage";

    Boot again = runOn(dir, 2);
    EXPECT_TRUE(again.pathMapBefore);
    EXPECT_EQ(again.pathOf, two);

    // Two drives added behind a switch scan before the SATA function, yet it keeps path 4.
    Boot grown = runOn(dir, 4);
    const std::map<std::string, int> four = {{"0:1.0/0.0", 2},         {"0:1.2/0.0", 3}, {"0:23.0", 4},
                                             {"0:6.0/0.0/0.0/0.0", 5}, {"0:6.0/0.0/1.0/0.0", 6}};
    EXPECT_EQ(grown.pathOf, four);
    EXPECT_EQ(runOn(dir, 4).pathOf, four);

    // Without the earlier runs' variable the scan order alone decides.
    Boot fresh = runOn(dir / "fresh", 4);
    EXPECT_EQ(fresh.pathOf.at("0:6.0/0.0/0.0/0.0"), 4);
    EXPECT_EQ(fresh.pathOf.at("0:23.0"), 6);

    const auto& busDriver = grown.json.at("controller").at("busDriver");
    EXPECT_TRUE(busDriver.at("available").get<bool>());
    unsigned withPath = 0;
    for (const auto& f : busDriver.at("functions")) {
        if (f.at("path").is_number()) ++withPath;
        if (f.at("position") == "0:6.0") EXPECT_EQ(f.at("kind"), "root port");
        // A link shows the speed it runs at and the most it can do.
        if (f.at("linkSpeed").get<unsigned>() != 0) EXPECT_GE(f.at("maxLinkSpeed").get<unsigned>(), f.at("linkSpeed").get<unsigned>());
    }
    EXPECT_EQ(withPath, 5u);
}

TEST_F(ControllerViewTest, MoreDrivesThanPathsLeavesTheRestWithout) {
    // Fourteen paths (2..15) for fifteen storage functions: one is left without a child.
    Boot run = runOn(dir, 14);
    EXPECT_EQ(run.pathOf.size(), 14u);
    EXPECT_EQ(run.drivesAt.size(), 15u);
    unsigned without = 0;
    for (const auto& [position, drives] : run.drivesAt) without += run.pathOf.count(position) == 0;
    EXPECT_EQ(without, 1u);
}

}  // namespace
