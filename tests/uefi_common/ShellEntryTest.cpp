// The shared entry: shell interfaces, argument conversion, exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolHarness.h"
#include "common/Console.h"

namespace {

// Fixture whose tests run a tool body through the harness on a simulated firmware of their own.
// The harness is built from a reference to firmware, so firmware has to be declared first.
class ShellEntry : public ::testing::Test {
protected:
    efisim::UefiFirmware firmware;
    uefitest::ToolHarness harness{firmware};
    std::vector<std::string> seen;

    // The body copies each argument into seen, because the checks happen after the run has ended.
    // It appends, so a test that runs more than once clears seen in between.
    std::function<int(int, char**)> recordArgs(int result)
    {
        return [this, result](int argc, char** argv) {
            for (int i = 0; i < argc; ++i) {
                seen.push_back(argv[i]);
            }
            return result;
        };
    }

    // Holds after failed runs as well as good ones: no pool block in use, no bad free, no protocol
    // left open.
    void expectNothingLeft()
    {
        EXPECT_EQ(firmware.poolBlocksInUse(), 0u);
        EXPECT_EQ(firmware.badFrees(), 0u);
        EXPECT_EQ(firmware.opensLeftByLastImage(), 0u);
    }
};

TEST_F(ShellEntry, MainResultBecomesTheImageStatusOnEitherShell)
{
    struct Case {
        efisim::ShellKind shell;
        int result;
        EFI_STATUS status;
    };
    const Case cases[] = {
        {efisim::ShellKind::Parameters, 0, EFI_SUCCESS},
        {efisim::ShellKind::Parameters, 1, EFI_INVALID_PARAMETER},
        {efisim::ShellKind::Efi11Interface, 0, EFI_SUCCESS},
        {efisim::ShellKind::Efi11Interface, -3, EFI_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        seen.clear();
        // Zero maps to success, while 1 and -3 both map to the same error, so neither the sign nor
        // the size of the result reaches the status.
        EXPECT_EQ(harness.run(recordArgs(c.result), {"/C:Vol1", "x"}, c.shell), c.status);
        EXPECT_EQ(seen, (std::vector<std::string>{"Tool.efi", "/C:Vol1", "x"}));
        expectNothingLeft();
    }
}

TEST_F(ShellEntry, WithoutAShellInterfaceTheToolDoesNotRun)
{
    EXPECT_EQ(harness.run(recordArgs(0), {}, efisim::ShellKind::None), EFI_UNSUPPORTED);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(firmware.transcript(),
              "ERROR: Failed to open Shell Interface AND Shell Parameters protocol (EFI_UNSUPPORTED);exiting...\n");
    expectNothingLeft();
}

TEST_F(ShellEntry, ArgumentsKeepEachUnitsLowByte)
{
    EXPECT_EQ(harness.run(recordArgs(0), {std::string("\xC5") + "b"}), EFI_SUCCESS);
    ASSERT_EQ(seen.size(), 2u);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(seen[1], "\xC5" "b");
}

TEST_F(ShellEntry, OutOfPoolWhileCopyingArgumentsFreesWhatWasTaken)
{
    // Fails the first, second and third allocation in turn; in each case the body must not have
    // run.
    for (int nth = 1; nth <= 3; ++nth) {
        seen.clear();
        firmware.failAllocation(nth);
        EXPECT_EQ(harness.run(recordArgs(0), {"a", "b"}), EFI_OUT_OF_RESOURCES) << nth;
        EXPECT_TRUE(seen.empty());
        expectNothingLeft();
    }
    firmware.failAllocation(0);
}

TEST_F(ShellEntry, ParserPointingIntoAnArgumentDoesNotDisturbTheFree)
{
    // "/C:Vol1" leaves the vector entry pointing behind the colon; what is
    // freed at the end must still be what was allocated.
    harness.setOptions({{"C", "[/C:vol_name]", "", 1, 0, nullptr}});
    std::string name;
    harness.run(
        [&](int argc, char** argv) {
            EXPECT_EQ(uefi::parseCommandLine(argc, argv), 0);
            name = argv[1];
            return 0;
        },
        {"/C:Vol1"});
    EXPECT_EQ(name, "Vol1");
    expectNothingLeft();
}

}  // namespace
