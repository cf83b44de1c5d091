// HbxJoxConfig started as the shell starts it, on the stand-in firmware with
// a recording RAID driver.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../uefi_common/TestRaidDriver.h"
#include "config/ConfigTool.h"
#include "os/uefi/UefiFirmware.h"

namespace configtest {

// What a change command prints after it succeeded, unless /Q.
inline const std::string kRestartNotice =
    " \nYou MUST restart your system for your changes to take effect.                                       \n"
    "Any drives you have created or changed must be formatted\nAFTER you restart.\n\n";

class ConfigTool : public ::testing::Test {
protected:
    efisim::UefiFirmware firmware;
    uefitest::TestRaidDriver driver{firmware};

    // Runs the tool with `args` after its file name; the console starts empty.
    EFI_STATUS run(const std::vector<std::string>& args);
    std::string transcript() const { return firmware.transcript(); }
    // Whatever the tool did, it leaves no pool block and no open protocol.
    void expectNothingLeft();
    // A driver without instances in place of the current one.
    void resetDriver()
    {
        driver.~TestRaidDriver();
        new (&driver) uefitest::TestRaidDriver(firmware);
    }
    // Calls of one operation in the driver's log.
    size_t calls(const std::string& operation) const;
    // The log's calls of any of `operations`, in the order they were made.
    std::vector<std::string> callsOf(const std::vector<std::string>& operations) const;
    // A case's command line, for the trace of a failed expectation.
    static std::string commandLine(const std::vector<std::string>& args);

    // A "JOX" instance over two disks (and an empty slot), two arrays and two
    // volumes; returns the instance so that a test can take slots out.
    uefi::RaidConfigProtocol& twoOfEach();
};

}  // namespace configtest
