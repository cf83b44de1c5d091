// hbxsim's view of the NVMe drives' links under the power mode a description
// or a run names: the loaded driver's bus driver manages the link rates of a
// platform that names one, and what show reports follows the mode. On battery
// a drive read now and then (little traffic) has its link lowered step by step
// to the lowest speed while the other drive's link stays where it was; in the
// performance mode management is set aside and every link runs at its fastest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "sim/DiskView.h"
#include "sim/MachineDescription.h"
#include "sim/MachineReport.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

std::string twoNvme(const std::string& mode) {
    return std::string(R"(
[machine]
name = "links"
processors = 2
memory = "256 MiB"
)") + (mode.empty() ? "" : "power-mode = \"" + mode + "\"\n") +
           R"(
[[nvme]]
name = "nvme0"
model = "Link Alpha"
serial = "LINKALPHA0001"
sectors = 65536

[[nvme]]
name = "nvme1"
model = "Link Beta"
serial = "LINKBETA0002"
sectors = 65536
)";
}

using LinkRateViewTest = simtest::SimStateTest;

const hbxsim::LinkRateLink* linkOf(const hbxsim::LinkRateView& view, const std::string& drive) {
    for (const auto& l : view.links) {
        if (l.drive == drive) return &l;
    }
    return nullptr;
}

struct ModeRow {
    const char* name;
    const char* described;  // the description's power mode
    const char* run;        // the run's, over it
    const char* management;  // what show says of it
    bool pinned;
};

class LinkRateModes : public LinkRateViewTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(LinkRateModes, ShowReportsEachLinksSpeedsAndItsManagementUnderTheMode) {
    const ModeRow& r = GetParam();
    SimMachine::Options o = options();
    o.powerMode = r.run;
    SimMachine sim(MachineDescription::parse(twoNvme(r.described), "test"), o);
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectController()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectLinkRates()) << problemsOf(sim);
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.linkRates.has_value());
    const hbxsim::LinkRateView& v = *report.linkRates;
    EXPECT_TRUE(v.answered) << v.error;
    ASSERT_EQ(v.links.size(), 2u);
    for (const auto& l : v.links) {
        SCOPED_TRACE(l.drive);
        EXPECT_EQ(l.maxSpeed, 4u);
        EXPECT_EQ(l.speed, 4u) << "nothing lowered a link that carried the start-up";
        EXPECT_EQ(l.width, 4u);
        EXPECT_EQ(l.managed, std::string(r.management) != "off");
        EXPECT_EQ(l.pinned != 0, r.pinned);
    }
    const std::string text = report.toText();
    EXPECT_NE(text.find(std::string("management ") + r.management + ", level 0"), std::string::npos) << text;
    EXPECT_NE(text.find(r.pinned ? "nvme0: Gen4 x4 of Gen4, pinned at Gen4"
                                 : std::string(r.management) == "off" ? "nvme0: Gen4 x4 of Gen4, not managed"
                                                                     : "nvme0: Gen4 x4 of Gen4, managed between Gen2 and Gen4"),
              std::string::npos)
        << text;
    const auto json = report.toJson()["controller"]["linkRates"];
    EXPECT_EQ(json["links"].size(), 2u);
    EXPECT_EQ(json["active"], std::string(r.management) == "active");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LinkRateModes,
    ::testing::Values(ModeRow{"NoneNamed", "", "", "off", false},
                      ModeRow{"Battery", "battery", "", "active", false},
                      ModeRow{"Balanced", "balanced", "", "active", false},
                      ModeRow{"Performance", "performance", "", "set aside", true},
                      ModeRow{"RunOverDescription", "battery", "performance", "set aside", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkRateViewTest, OnBatteryALinkWithLittleTrafficIsLoweredToTheLowestSpeed) {
    SimMachine sim(MachineDescription::parse(twoNvme("battery"), "test"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    hbxsim::DiskSet* disks = sim.disks();
    ASSERT_NE(disks, nullptr);
    const hbxsim::DiskInfo* disk = disks->find("nvme0");
    ASSERT_NE(disk, nullptr);
    hbxos::ClassDisk* classDisk = disks->classDisk(*disk);
    ASSERT_NE(classDisk, nullptr);
    hbxos::Machine& m = sim.machine();
    // One block a second for 22 s, far below what keeps a Gen4 link busy: the battery set
    // looks at the traffic every 7 s and lowers the link one speed each time.
    std::vector<uint8_t> block(512);
    for (int i = 0; i < 22; ++i) {
        ASSERT_TRUE(classDisk->read(uint64_t(i) * 4096, block.data(), 512));
        m.runUntil([] { return false; }, 10'000'000);
    }
    ASSERT_TRUE(sim.inspectController()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectLinkRates()) << problemsOf(sim);
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.linkRates.has_value());
    const hbxsim::LinkRateLink* read = linkOf(*report.linkRates, "nvme0");
    const hbxsim::LinkRateLink* idle = linkOf(*report.linkRates, "nvme1");
    ASSERT_NE(read, nullptr);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(read->speed, 2u) << "lowered step by step to the battery set's minimum";
    EXPECT_EQ(idle->speed, 4u) << "a link nothing went over is not evaluated";
    const std::string text = report.toText();
    EXPECT_NE(text.find("nvme0: Gen2 x4 of Gen4, managed between Gen2 and Gen4"), std::string::npos) << text;
}

}  // namespace
