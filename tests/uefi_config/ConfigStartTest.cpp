// HbxJoxConfig's start-up, command line rules and exit statuses.
#include <string>
#include <vector>

#include "ConfigFixture.h"

namespace configtest {
namespace {

using uefi::kRaidConfigProtocolGuid;

// Each case runs on a good "JOX" driver; `output` is the whole transcript
// when `exact`, else a piece of it.
struct CommandCase {
    std::vector<std::string> args;
    EFI_STATUS status;
    std::string output;
    bool exact;
};

// Each row is one command line, checked for status, text and leftovers. The rows share a single
// prepared driver, which works because run() clears the console and the log and no row is expected
// to complete a change. That is also why endConfigurationCommand must be zero after each of them.
TEST_F(ConfigTool, CombinationRulesExitStatusesAndDispatch)
{
    twoOfEach();
    const std::string quiet = "ERROR: Quiet Mode(/Q) is not allowed with options displaying status.\n";
    const std::string oneCommand = "ERROR: Only one command can be specified at a time.\n";
    // Listed in the order of precedence the cases expect. The row with /S:50 and seven more
    // options gets rules[0], and /DS:1 with /L:1 gets rules[1] although rules[2] is broken too.
    const std::string rules[] = {
        "ERROR: Cannot specify /S without specifying /C.\n",
        "ERROR: Cannot specify /DS without specifying /C, /SP, or /X.\n",
        "ERROR: Cannot specify /L without specifying /C.\n",
        "ERROR: Cannot specify /SS without specifying /C.\n",
        "ERROR: Cannot specify /U without specifying /C.\n",
        "ERROR: Cannot specify /P without specifying /I or /ST.\n",
    };
    // Some rows mark a border. /CONCAT takes three values, so after 1.0, 1.1 and 4096 the extra a
    // would be tolerated and b is one too many. Options are accepted in lower case, as /q and /st
    // show, while the value SAFE is not taken for safe. /SD ends at "QEL is not supported" because
    // twoOfEach() prepares no answer for isFeatureSupported.
    const CommandCase cases[] = {
        // Each rule alone, then the first broken rule wins over later ones.
        {{"/S:50"}, EFI_INVALID_PARAMETER, rules[0], true},
        {{"/S:50", "/P", "/U", "/SS:64", "/L:1", "/DS:1", "/I", "/ST"}, EFI_INVALID_PARAMETER, rules[0], true},
        {{"/DS:1"}, EFI_INVALID_PARAMETER, rules[1], true},
        {{"/DS:1", "/V", "/L:1"}, EFI_INVALID_PARAMETER, rules[1], true},
        {{"/L:1"}, EFI_INVALID_PARAMETER, rules[2], true},
        {{"/SS:64", "/U"}, EFI_INVALID_PARAMETER, rules[3], true},
        {{"/U"}, EFI_INVALID_PARAMETER, rules[4], true},
        {{"/P", "/V"}, EFI_INVALID_PARAMETER, rules[5], true},
        {{"/P", "/I", "/ST"}, EFI_INVALID_PARAMETER, oneCommand, true},
        {{"/C:Vol1", "/D:Vol2"}, EFI_INVALID_PARAMETER, oneCommand, true},
        {{"/SD", "/RA"}, EFI_INVALID_PARAMETER, oneCommand, true},
        {{"/I", "/Q"}, EFI_INVALID_PARAMETER, quiet, true},
        {{"/q", "/st"}, EFI_INVALID_PARAMETER, quiet, true},
        // /? skips the rules, but a command given with it still runs.
        {{"/?", "/S:50", "/Q", "/I"}, EFI_SUCCESS, "--CONTROLLER INFORMATION--\n", false},
        {{"/?", "/V", "/P"}, EFI_SUCCESS, "Tavix(R) HBX HbxJoxConfig.efi Version: 21.1.0.5003\n", false},
        {{"/?", "/ST", "/DS:1"}, EFI_INVALID_PARAMETER, "Status disply for individual disks currently disabled\n",
         true},
        // No command: the help screen, success.
        {{}, EFI_SUCCESS, "HbxJoxConfig.efi [/?] [/Y] [/Q] [/C:vol_name]", false},
        {{"/?"}, EFI_SUCCESS, "/CONCAT", false},
        {{"/Y", "/Q"}, EFI_SUCCESS, "Tavix(R) HBX HbxJoxConfig.efi Version: 21.1.0.5003\n\n", false},
        // Modifiers that belong to the command pass the rules.
        {{"/P", "/ST"}, EFI_SUCCESS, "--JOX CONTROLLER--", false},
        {{"/Q", "/V"}, EFI_SUCCESS, "EFI Driver Version  : 21.1.0.5003\n", false},
        // A bad command line stops before any rule.
        {{"/Z", "/S:50"}, EFI_INVALID_PARAMETER,
         "/Z is an unexpected parameter.\nERROR: Invalid Command Line. Specify option \"/?\" for help.\n", true},
        {{"/C"}, EFI_INVALID_PARAMETER,
         "Missing parameter for [/C:vol_name]\nERROR: Invalid Command Line. Specify option \"/?\" for help.\n", true},
        // Every modifier /C takes passes the rules and reaches the command,
        // which refuses what it cannot do; /X reaches its disk selection.
        {{"/C:Vol1", "/S:50", "/L:1", "/DS:1", "/SS:64", "/U", "/Y"}, EFI_INVALID_PARAMETER,
         "ERROR: Strip size cannot be specified when creating a RAID1 (Mirrored) volume.\n", true},
        {{"/X", "/DS:1", "2"}, EFI_INVALID_PARAMETER, "ERROR: Invalid Disk ID\n", true},
        // The recovery commands reach their own checks.
        {{"/SD"}, EFI_INVALID_PARAMETER, "ERROR: QEL is not supported\n", true},
        {{"/CONCAT:1.0", "1.1", "0x100"}, EFI_INVALID_PARAMETER,
         "Wrong parameters! '0x100' is not numeric value\n", true},
        // The argument count may pass the option's own by one positional at most.
        {{"/CONCAT:1.0", "1.1", "4096", "a", "b"}, EFI_INVALID_PARAMETER, "ERROR: Too many arguments.\n", true},
        {{"/DECONCAT", "safe", "a"}, EFI_INVALID_PARAMETER, "ERROR: Too many arguments.\n", true},
        {{"/DECONCAT", "SAFE"}, EFI_INVALID_PARAMETER, "Invalid parameter: SAFE\n", true},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(commandLine(c.args));
        EXPECT_EQ(run(c.args), c.status);
        // Refusals give their whole text, so an additional line also fails the row. The long
        // displays give only a piece that shows which command ran.
        if (c.exact) {
            EXPECT_EQ(transcript(), c.output);
        } else {
            EXPECT_NE(transcript().find(c.output), std::string::npos) << transcript();
        }
        // A command that did not run changes nothing and ends no command.
        EXPECT_EQ(calls("endConfigurationCommand"), 0u);
        expectNothingLeft();
    }
}

// The tool must settle whether it fits the driver before it does anything else. The command is the
// harmless /V, so the failure in each case comes from start-up and not from the command.
TEST_F(ConfigTool, StartUpRefusesDriversItWasNotBuiltFor)
{
    const std::string noDrivers = "ERROR: No supported drivers found.  Exiting...\n";
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string output;
    };
    // An instance counts only if its whole name is JOX: "JOXX" is passed over like "OTHER". The
    // protocol version, the instance size and the product version are then each wrong in a case of
    // their own, and the message prints the driver's values above the tool's. Where the protocol
    // version or size is already wrong, the driver's product version is expected as 0.0.
    const Case cases[] = {
        {"no instance at all", [] {}, noDrivers},
        {"only other controllers", [&] { driver.addInstance("OTHER"); driver.addInstance("JOXX"); }, noDrivers},
        {"protocol version 3",
         [&] { driver.addInstance("JOX", 3); },
         "ERROR: HbxJoxConfig version mismatch\nJOX Driver protocol version: 3 size: 440 Product version: 0.0\n"
         "HbxJoxConfig.efi protocol version: 4 size: 440 Product version: 21.1\n"},
        {"a short instance",
         [&] { driver.addInstance("JOX", 4, 400); },
         "ERROR: HbxJoxConfig version mismatch\nJOX Driver protocol version: 4 size: 400 Product version: 0.0\n"
         "HbxJoxConfig.efi protocol version: 4 size: 440 Product version: 21.1\n"},
        {"another driver release",
         [&] {
             // Protocol version and size are right here, so only the product version can cause the
             // refusal: 21.2 against the tool's 21.1.
             driver.addInstance("JOX");
             driver.versionRecord.minor = 2;
         },
         "ERROR: HbxJoxConfig version mismatch\nJOX Driver protocol version: 4 size: 440 Product version: 21.2\n"
         "HbxJoxConfig.efi protocol version: 4 size: 440 Product version: 21.1\n"},
        {"no version table",
         [&] {
             // Without the function the tool cannot ask for a version; it must report 0.0 and
             // refuse rather than call through the null pointer.
             driver.addInstance("JOX").ops.getVersionTable = nullptr;
         },
         "ERROR: HbxJoxConfig version mismatch\nJOX Driver protocol version: 4 size: 440 Product version: 0.0\n"
         "HbxJoxConfig.efi protocol version: 4 size: 440 Product version: 21.1\n"},
        {"a good instance after a mismatched one",
         [&] {
             // The order matters: the mismatched instance comes first and ends the start-up, so
             // the good one behind it does not rescue the run.
             driver.addInstance("JOX", 3);
             driver.addInstance("JOX");
         },
         "ERROR: HbxJoxConfig version mismatch\nJOX Driver protocol version: 3 size: 440 Product version: 0.0\n"
         "HbxJoxConfig.efi protocol version: 4 size: 440 Product version: 21.1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's instances. Otherwise the mismatched ones would pile up, and
        // the first of them would decide the later cases.
        resetDriver();
        c.setUp();
        EXPECT_EQ(run({"/V"}), EFI_INVALID_PARAMETER);
        EXPECT_EQ(transcript(), c.output);
        // A driver the tool refuses is asked nothing beyond its version.
        for (const std::string& entry : driver.log) {
            // Position 0 means that the entry begins with that call. With no instance the log is
            // empty and the loop has nothing to reject.
            EXPECT_EQ(entry.rfind("getVersionTable(", 0), 0u) << entry;
        }
        expectNothingLeft();
    }
}

// Breaks the start-up at two kinds of places, first a memory allocation and then the opening of
// the driver's protocol. Each time the run has to give back what it had already obtained, which
// expectNothingLeft() checks.
TEST_F(ConfigTool, StartUpFailuresReportAndFailTheRun)
{
    // One set-up serves the whole test, since a failed start changes nothing in the driver's
    // records.
    twoOfEach();
    // Every allocation of a /V run in turn refuses: the run fails, says why
    // (once past the shell's argument copies) and leaves nothing behind.
    const struct {
        // Counts the allocations made during one run. The status shows how far the run got: at 1
        // and 3 the out-of-resources status itself comes back with no text expected, from 4 to 6
        // the tool reports its own error, and at 7 the run still succeeds.
        uint64_t nth;
        EFI_STATUS status;
        const char* output;
    } allocations[] = {
        {1, EFI_OUT_OF_RESOURCES, ""},
        {3, EFI_OUT_OF_RESOURCES, ""},
        {4, EFI_INVALID_PARAMETER, "ERROR: No supported drivers found.  Exiting...\n"},
        {5, EFI_INVALID_PARAMETER, "ERROR: Not enough memory to open the RAID drivers.  Exiting...\n"},
        {6, EFI_INVALID_PARAMETER, "ERROR: Failed to allocate memory for RaidConfig structure\n"},
        {7, EFI_SUCCESS, "Tavix(R) HBX HbxJoxConfig.efi Version: 21.1.0.5003\n"},
    };
    for (const auto& a : allocations) {
        SCOPED_TRACE(a.nth);
        firmware.failAllocation(a.nth, true);
        EXPECT_EQ(run({"/V"}), a.status);
        // Switches the refusal off as soon as the run is over, so that it cannot reach the run
        // with the refused protocol further down.
        firmware.failAllocation(0);
        // Compares only as many characters as the case lists, which lets the successful run name
        // just its first line. An empty text matches whatever was printed.
        EXPECT_EQ(transcript().substr(0, std::string(a.output).size()), a.output);
        EXPECT_EQ(calls("endConfigurationCommand"), 0u);
        expectNothingLeft();
    }

    // The replacement has to be a plain function pointer, so the lambda below cannot capture
    // anything. Static variables can be used in it without a capture.
    static EFI_HANDLE refusing;
    static decltype(EFI_BOOT_SERVICES::OpenProtocol) realOpen;
    refusing = driver.handleOf(0);
    // The real function must be saved before the table entry is overwritten, because the
    // replacement forwards to it.
    realOpen = firmware.bootServices()->OpenProtocol;
    // Refuses a single combination, the RAID protocol on the driver's first handle, and passes
    // other requests on unchanged. The start-up can therefore get as far as opening the driver and
    // fails exactly there.
    firmware.bootServices()->OpenProtocol = [](EFI_HANDLE h, const EFI_GUID* g, VOID** i, EFI_HANDLE a,
                                               EFI_HANDLE c, UINT32 at) EFIAPI -> EFI_STATUS {
        return h == refusing && efiGuidEqual(*g, kRaidConfigProtocolGuid) ? EFI_ACCESS_DENIED
                                                                                 : realOpen(h, g, i, a, c, at);
    };
    EXPECT_EQ(run({"/V"}), EFI_INVALID_PARAMETER);
    // Puts the real service back once the run is over, so that whatever still uses this firmware's
    // table finds it as it was.
    firmware.bootServices()->OpenProtocol = realOpen;
    EXPECT_EQ(transcript(), "ERROR: Failed to open required protocols on one of the drivers.  Exiting...\n");
    expectNothingLeft();
}

TEST_F(ConfigTool, DriverCountsBeyondTheToolsTablesAreRefused)
{
    // Each limit is tested on both sides: 32 disks and 16 arrays are accepted, 33 and 17 are
    // refused. A null output means that the text is not compared, since those rows only need to
    // show that the run succeeds.
    const struct {
        const char* operation;
        uint64_t count;
        EFI_STATUS status;
        const char* output;
    } cases[] = {
        {"getPresentDiskCount", 33, EFI_INVALID_PARAMETER,
         "ERROR: HbxJoxConfig.efi supports fewer disks than found on EFI Driver\n"},
        {"getPresentDiskCount", 32, EFI_SUCCESS, nullptr},
        {"getArrayCount", 17, EFI_INVALID_PARAMETER,
         "ERROR: HbxJoxConfig.efi supports fewer arrays than found on EFI Driver\n"},
        {"getArrayCount", 16, EFI_SUCCESS, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.count));
        // Each row needs a driver of its own. Without the reset, a refused count of 33 disks would
        // still apply when the next row runs, and twoOfEach() would add a second instance.
        resetDriver();
        twoOfEach();
        // Has to come after twoOfEach(), which sets both of these counts to 2 and would overwrite
        // the value under test. Only the reported number grows; the records behind it stay at two.
        driver.answer(c.operation, c.count);
        EXPECT_EQ(run({"/V"}), c.status);
        if (c.output != nullptr) {
            EXPECT_EQ(transcript(), c.output);
        }
        expectNothingLeft();
    }
}

// With two instances present, an entry that names its instance shows which one a call went to.
TEST_F(ConfigTool, CommandsAddressTheJoxInstanceWhateverComesFirst)
{
    // Another driver's instance first: even /?, which skips the rules that
    // name the controller, must not send the display to it.
    driver.addInstance("OTHER");
    // Called second on purpose, so that JOX is not the first instance and a tool that simply took
    // the first would be caught.
    twoOfEach();
    EXPECT_EQ(run({"/?", "/I"}), EFI_SUCCESS);
    for (const std::string& entry : driver.log) {
        // Looks for the instance name right after the bracket, where the log has a call's first
        // argument. The whole entry is reported, so a failure names the wrong call.
        if (entry.find("(OTHER") != std::string::npos) {
            ADD_FAILURE() << entry;
        }
    }
    // Proves that the display did query a driver. With an empty log the loop above would pass
    // without having checked anything.
    EXPECT_GT(calls("getDiskCount"), 0u);
    expectNothingLeft();
}

}  // namespace
}  // namespace configtest

namespace configtest {
namespace {

// The help screen carries the option table's texts as they stand; the
// blank line inside /Q's text keeps the name column's indent.
const char* const kHelpScreen = R"(Tavix(R) HBX HbxJoxConfig.efi Version: 21.1.0.5003

HbxJoxConfig.efi [/?] [/Y] [/Q] [/C:vol_name] [/SS:strip_size] [/L:raid_level]
                 [/S:vol_size] [/DS:disk_id] [/D:vol_name] [/X] [/I] [/P] [/U]
                 [/ST] [/SP] [/V] [/EM] [/ER]
                 [/CONCAT:device_id_of_fast_drive device_id_of_slow_drive migration_start_in_LBA]
                 [/DECONCAT:deconcat_mode] [/RA] [/SD]

/?        Displays Help Screen.  Other options ignored.
/Y        Suppress any user input. Used with options /C, /D, & /X.
/Q        Quiet mode / No output. Should not be used with status commands.
          
          COMMANDS - Only one at a time.
/C        Create a volume with the specified name.
          /S, /DS, /SS, & /L can be specified along with /C.
/SS       Specify strip size in KB.  Only valid with /C.
/L        Specify RAID Level (0, 1, 10, or 5).  Only valid with /C.
/S        Specify volume size in GB or percentage if a '%' is appended.
          Percentage must be between 1-100.  Only valid with /C.
/DS       Selects the disks to be used in the creation of volume.
          List should be delimited by spaces.
/D        Delete Volume with specified name.
/X        Remove all metadata from all disks. Use with /DS to delete
          metadata from selected disks.
/I        Display All Drive/Volume/Array Information.  /P can be specified.
/P        Pause display between sections. Only valid with /I or /ST.
/U        Do not delete the partition table. Only valid with /C on RAID 1
          volumes.
/ST       Display Volume/RAID/Disk Status.
/SP       Marks the selected drive(s) as spare(s). Use with /DS
/V        Display version information
/EM       Enable only master disk for recovery volume
/ER       Enable only recovery disk for recovery volume
          /EM and /ER actions will result in change from Continuous Update mode
          to On-Request.
/CONCAT   Concatenates drives into Nuvell Volume in postfix mode with
          specified migrations start in blocks.
           device_id_of_fast_drive - DeviceId of fast drive
           device_id_of_slow_drive - DeviceId of slow drive
           migration_start_in_LBA - migration start in LBA
/DECONCAT Disables the Nuvell Volume Acceleration.
           deconcat_mode - "safe" (preserve user data) or "unsafe" (don't
          preserve user data)
/RA       Removes the Disk/Volume Acceleration.
/SD       Synchronizes the data from the cache device to the Accelerated
          Disk/Volume.
)";

TEST_F(ConfigTool, HelpScreenTranscript)
{
    // The text expected here does not depend on the disks and volumes, but the tool needs a driver
    // it accepts before it gets as far as the help screen.
    twoOfEach();
    // A console without a size never waits between pages.
    firmware.setConsoleSize(0, 0);
    // An empty command line leads to the help screen and counts as success, as does /? alone.
    EXPECT_EQ(run({}), EFI_SUCCESS);
    // Compares the complete transcript, blanks at line ends included. The raw string begins
    // directly after its opening bracket, so it has no empty first line, and its last line break
    // is part of the expected text.
    EXPECT_EQ(transcript(), kHelpScreen);
    expectNothingLeft();
}

}  // namespace
}  // namespace configtest
