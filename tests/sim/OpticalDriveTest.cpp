// Optical drives in a machine description: [[ahci.optical]] puts an empty
// CD/DVD drive on an AHCI port, in a zero-power bay or not; the description
// refuses what cannot be built, and `show` lists the drives, their bay and
// the port the driver found them on.
#include <gtest/gtest.h>

#include <string>

#include "hw/ahci/AhciHba.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::DescriptionError;
using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

// Port 0 holds a disk, and the two optical entries differ on purpose: the first spells out its
// name and zero-power, while the second leaves both out so the parser's defaults show.
const char* const kOpticalMachine = R"(
[machine]
name = "odd"
processors = 2
memory = "128 MiB"

[ahci]
ports = 3

[[ahci.disk]]
name = "disk0"
port = 0
sectors = 8192

[[ahci.optical]]
name = "dvd"
port = 1
model = "HBX DVD-RW Bay"
serial = "ODD-0001"
zero-power = true

[[ahci.optical]]
port = 2
loading = "slot"
)";

using OpticalDriveTest = simtest::SimStateTest;

}  // namespace

TEST(OpticalDescription, TheKeyPlacesDrivesAndRefusesWhatCannotBeBuilt) {
    const MachineDescription m = MachineDescription::parse(kOpticalMachine, "odd.toml");
    ASSERT_EQ(m.opticals.size(), 2u);
    EXPECT_EQ(m.opticals[0].name, "dvd");
    EXPECT_EQ(m.opticals[0].port, 1u);
    EXPECT_TRUE(m.opticals[0].zeroPower);
    // No loading key is given for this drive, so a tray is the default; the second entry's "slot"
    // turns it off.
    EXPECT_TRUE(m.opticals[0].tray);
    // The unnamed drive is numbered by its place in the list, counted from zero, and not by its
    // port, which is 2.
    EXPECT_EQ(m.opticals[1].name, "odd1");
    EXPECT_FALSE(m.opticals[1].zeroPower);
    EXPECT_FALSE(m.opticals[1].tray);

    // A valid base to which each case adds one bad entry. With two ports and the disk on port 0,
    // only port 1 is free, and port 2 is already out of range. The disk has no name of its own,
    // and the "two drives" case relies on it being called sata0.
    const std::string head = "[ahci]\nports = 2\n[[ahci.disk]]\nport = 0\nsectors = 64\n";
    struct Bad {
        const char* body;
        const char* says;
    };
    for (const Bad& b : {Bad{"[[ahci.optical]]\nport = 0\n", "already has a drive"},
                         Bad{"[[ahci.optical]]\nport = 2\n", "out of range"},
                         Bad{"[[ahci.optical]]\nname = \"x\"\n", "needs a port"},
                         Bad{"[[ahci.optical]]\nport = 1\nloading = \"caddy\"\n", "tray"},
                         Bad{"[[ahci.optical]]\nport = 1\nzero-power = 1\n", "true or false"},
                         Bad{"[[ahci.optical]]\nport = 1\nname = \"sata0\"\n", "two drives"},
                         Bad{"[[ahci.optical]]\nport = 1\nmedium = \"a.iso\"\n", "medium"}}) {
        // An accepted description is recorded as a non-fatal failure, so the remaining cases still
        // run.
        try {
            MachineDescription::parse(head + b.body, "bad.toml");
            ADD_FAILURE() << "accepted:\n" << b.body;
        } catch (const DescriptionError& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
}

TEST_F(OpticalDriveTest, ShowListsTheDrivesOnTheirPorts) {
    SimMachine sim(MachineDescription::parse(kOpticalMachine, "odd.toml"), options());
    hbxhw::ahci::AhciHba& hba = *sim.controller().ahci();
    // Fatal checks, because the pointer for port 1 is dereferenced below.
    ASSERT_NE(hba.optical(1), nullptr);
    ASSERT_NE(hba.optical(2), nullptr);
    EXPECT_TRUE(hba.optical(1)->opticalConfig().zeroPower);

    const std::string text = sim.report().toText();
    // Each fragment is searched for in the whole text, so order is not checked but column padding
    // is: "dvd" takes three spaces to line up with "odd1" and its two.
    for (const char* line : {"Optical drives\n", "dvd   AHCI port 1  HBX DVD-RW Bay  ODD-0001", "yes (the platform switches its power)",
                             "odd1  AHCI port 2", "slot", "ATAPI device"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    const auto json = sim.report().toJson();
    ASSERT_EQ(json["opticalDrives"].size(), 2u);
    EXPECT_EQ(json["opticalDrives"][0]["zeroPower"], true);
    EXPECT_EQ(json["opticalDrives"][1]["loading"], "slot");
    EXPECT_EQ(json["controller"]["ahci"]["portList"][1]["drive"], "dvd");
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
}
