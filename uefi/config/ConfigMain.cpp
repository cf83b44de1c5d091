/*
 * Takes one run of the tool from opening the RAID drivers to its exit code. configMain resets the
 * shared state, opens the client, checks the driver versions and passes control to runCommand,
 * which parses and validates the options, sizes the disk selection and calls dispatch. dispatch
 * runs one command and sends the result of a change through finishChange. The pieces share the
 * single ConfigState, so the client must be open, the controller name set and the selection
 * allocated before a command runs.
 */
#include "ConfigTool.h"
#include "common/Console.h"
#include "common/Options.h"
#include "common/Text.h"

namespace uefi {

// The function-local static is built on the first call, and each later call returns the same
// object. A value that one step stores, such as the controller name, is therefore what the next
// step reads.
ConfigState& configState()
{
    static ConfigState state;
    return state;
}

namespace {

// Exactly "JOX": a longer name that begins with it is another controller.
bool isJoxInstance(const RaidConfigProtocol& instance)
{
    const char* name = instance.controllerName;
    const UINTN length = textLength(kJoxControllerName);
    // Comparing length + 1 characters takes in the terminator: for "JOX" that is four, so "JOXA"
    // fails on its fourth character. A null name is sorted out first and never reaches the
    // comparison.
    return name != nullptr && textCompareN(name, kJoxControllerName, length + 1) == 0;
}

// Every instance named "JOX" must be the driver this tool was built for; an
// instance of another layout is not asked for its version table at all (its
// slots may hold other operations), and reports none.
bool checkVersions(RaidConfigClient& client)
{
    for (UINTN i = 0; i < client.instanceCount(); ++i) {
        const RaidConfigProtocol& instance = *client.instance(i);
        if (!isJoxInstance(instance)) {
            continue;
        }
        const FirmwareVersionRecord* table = client.versionTableOf(i);
        // A missing table is shown as version 0.0 in the message. The test below still checks the
        // pointer itself, so those zeros cannot pass for a real version.
        const UINT32 major = table != nullptr ? table->major : 0;
        const UINT32 minor = table != nullptr ? table->minor : 0;
        if (RaidConfigClient::hasExpectedLayout(instance) && table != nullptr && major == kExpectedDriverMajor &&
            minor == kExpectedDriverMinor) {
            continue;
        }
        consolePrintf("ERROR: HbxJoxConfig version mismatch\n%s Driver protocol version: %d size: %d Product "
                      "version: %d.%d\n%s protocol version: %d size: %d Product version: %d.%d\n",
                      instance.controllerName, instance.version, instance.size, major, minor, kConfigFileName,
                      kRaidConfigVersion, kRaidConfigSize, kExpectedDriverMajor, kExpectedDriverMinor);
        // The first mismatch ends the check, so later instances are not looked at. With no "JOX"
        // instance at all the loop finds nothing to object to and the result is true;
        // hasJoxInstance catches that case.
        return false;
    }
    return true;
}

bool hasJoxInstance(const RaidConfigClient& client)
{
    for (UINTN i = 0; i < client.instanceCount(); ++i) {
        if (isJoxInstance(*client.instance(i))) {
            return true;
        }
    }
    return false;
}

// What a change command leaves behind when it succeeded.
int finishChange(int result)
{
    // A failed command keeps its own code, gets no restart notice and does not reach
    // endConfigurationCommand.
    if (result != 0) {
        return result;
    }
    if (!isOptionGiven("Q")) {
        consolePrintf(" \nYou MUST restart your system for your changes to take effect.                           "
                      "            \nAny drives you have created or changed must be formatted\nAFTER you "
                      "restart.\n\n");
    }
    ConfigState& state = configState();
    // This stands outside the /Q test because quiet mode drops only the notice, not the closing
    // call to the driver.
    state.client.endConfigurationCommand(state.controller);
    return 0;
}

// Tests the commands one after another and returns from the first that is given; with none given
// it prints the help and returns 0. Display commands return their result directly, while commands
// that alter the configuration go through finishChange.
int dispatch(int argc, UINT32 controllerCount, const char* const* controllers)
{
    ConfigState& state = configState();
    if (isOptionGiven("I")) {
        return showAllInformation(controllerCount, controllers);
    }
    if (isOptionGiven("ST")) {
        return showStatus(controllerCount, controllers);
    }
    if (isOptionGiven("C")) {
        return finishChange(createCommand());
    }
    if (isOptionGiven("D")) {
        return finishChange(deleteCommand());
    }
    if (isOptionGiven("X")) {
        const int result = resetMetadataCommand();
        // Nothing to remove is no failure, and nothing changed either.
        return result == 3 ? 0 : finishChange(result);
    }
    if (isOptionGiven("SP")) {
        // Marking spares does not use finishChange: the closing call is made whatever the result,
        // and no restart notice is printed.
        const int result = markSparesCommand();
        state.client.endConfigurationCommand(state.controller);
        return result;
    }
    if (isOptionGiven("V")) {
        return showVersion(controllerCount, controllers);
    }
    if (isOptionGiven("EM")) {
        return finishChange(recoveryDiskCommand(kRecoveryMaster));
    }
    if (isOptionGiven("ER")) {
        return finishChange(recoveryDiskCommand(kRecoveryDisk));
    }
    static const char* const kJoinCommands[] = {"CONCAT", "DECONCAT"};
    for (const char* name : kJoinCommands) {
        if (!isOptionGiven(name)) {
            continue;
        }
        if (checkParameterCount(name, argc) == 2) {
            consolePrintf("ERROR: Too many arguments.\n");
            return 1;
        }
        // The two names in the list differ in their first letter, which is enough to choose the
        // command. A further name beginning with C would be taken for CONCAT.
        return finishChange(name[0] == 'C' ? concatCommand() : deconcatCommand());
    }
    if (isOptionGiven("RA")) {
        return finishChange(removeAccelerationCommand());
    }
    if (!isOptionGiven("SD")) {
        printHelp();
        return 0;
    }
    return finishChange(syncCommand());
}

}  // namespace

// Returns 0 when the option took up the words on the command line, and 2 when the option is absent
// or words are left over.
int checkParameterCount(const char* name, int argumentCount)
{
    if (!isOptionGiven(name)) {
        return 2;
    }
    // Asking for more parameters than any row takes yields the row's own count.
    char* parameters[8] = {};
    getOptionParameters(name, 8, &parameters[0], &parameters[1], &parameters[2], &parameters[3], &parameters[4],
                        &parameters[5], &parameters[6], &parameters[7]);
    int given = 0;
    while (given < 8 && parameters[given] != nullptr) {
        ++given;
    }
    // Two of the arguments are not counted as parameters. With argumentCount 5 the option must
    // have at least 3 values, so three pass; with 6 it needs 4, and the same three give 2.
    return given >= argumentCount - 2 ? 0 : 2;
}

// Checks the combination of options after parsing and returns 0 or 1, printing the first rule that
// is broken. Having no command at all is accepted here, since dispatch answers that with the help.
int validateOptions()
{
    ConfigState& state = configState();
    if (isOptionGiven("?")) {
        return 0;
    }
    struct Rule {
        const char* option;
        const char* const* needs;  // null-terminated; any one of them will do
        const char* message;
    };
    static const char* const kCreate[] = {"C", nullptr};
    static const char* const kDiskCommands[] = {"C", "X", "SP", nullptr};
    static const char* const kDisplays[] = {"I", "ST", nullptr};
    static const Rule kRules[] = {
        {"S", kCreate, "ERROR: Cannot specify /S without specifying /C.\n"},
        {"DS", kDiskCommands, "ERROR: Cannot specify /DS without specifying /C, /SP, or /X.\n"},
        {"L", kCreate, "ERROR: Cannot specify /L without specifying /C.\n"},
        {"SS", kCreate, "ERROR: Cannot specify /SS without specifying /C.\n"},
        {"U", kCreate, "ERROR: Cannot specify /U without specifying /C.\n"},
        {"P", kDisplays, "ERROR: Cannot specify /P without specifying /I or /ST.\n"},
    };
    for (const Rule& rule : kRules) {
        if (!isOptionGiven(rule.option)) {
            continue;
        }
        bool satisfied = false;
        // One match in the list is enough. /DS with /X passes because X is among its three
        // alternatives, while /S with /D fails because only C would satisfy it.
        for (const char* const* need = rule.needs; *need != nullptr; ++need) {
            satisfied = satisfied || isOptionGiven(*need);
        }
        if (!satisfied) {
            consolePrintf("%s", rule.message);
            return 1;
        }
    }
    static const char* const kCommands[] = {"C",  "D",  "X",      "I",        "ST", "SP", "V",
                                            "EM", "ER", "CONCAT", "DECONCAT", "RA", "SD"};
    // Only commands are counted, not the options that qualify them: /C with /S and /L counts 1, /C
    // with /D counts 2 and is refused. A new command has to be added to this list as well as to
    // dispatch.
    int commands = 0;
    for (const char* name : kCommands) {
        commands += isOptionGiven(name) ? 1 : 0;
    }
    if (commands > 1) {
        consolePrintf("ERROR: Only one command can be specified at a time.\n");
        return 1;
    }
    if (isOptionGiven("Q") && (isOptionGiven("I") || isOptionGiven("ST"))) {
        consolePrintf("ERROR: Quiet Mode(/Q) is not allowed with options displaying status.\n");
        return 1;
    }
    state.controller = kJoxControllerName;
    return 0;
}

int runCommand(int argc, char** argv, UINT32 controllerCount, const char* const* controllers)
{
    ConfigState& state = configState();
    // Parsing has to come first, because validateOptions and the commands ask isOptionGiven about
    // what was parsed.
    if (parseCommandLine(argc, argv) == kParseError) {
        consolePrintf("ERROR: Invalid Command Line. Specify option \"/?\" for help.\n");
        return 1;
    }
    if (validateOptions() != 0) {
        return 1;
    }
    // Start-up proved a "JOX" instance is there; the commands address it even
    // with /?, which skips the rules: the first instance may be another
    // driver's.
    state.controller = kJoxControllerName;
    state.versionTable = state.client.getVersionTable(state.controller);
    // The limits are inclusive: exactly kMaxPresentDisks disks are accepted and one more is
    // refused. Both limits are tested before the allocation, so these returns have nothing to
    // free.
    if (state.client.getPresentDiskCount(state.controller) > kMaxPresentDisks) {
        consolePrintf("ERROR: %s supports fewer disks than found on EFI Driver\n", kConfigFileName);
        return 1;
    }
    if (state.client.getArrayCount(state.controller) > kMaxArrays) {
        consolePrintf("ERROR: %s supports fewer arrays than found on EFI Driver\n", kConfigFileName);
        return 1;
    }
    const UINT8 slots = state.client.getDiskCount(state.controller);
    // A driver without disk slots still gets a buffer: a pool of no bytes is
    // the firmware's choice to give or refuse.
    state.selection = static_cast<UINT8*>(poolAllocate(slots != 0 ? slots : 1));
    if (state.selection == nullptr) {
        consolePrintf("ERROR: Failed to allocate memory for RaidConfig structure\n");
        return 1;
    }
    fillBytes(state.selection, 0, slots != 0 ? slots : 1);
    // The size keeps the driver's count, not the allocated one. With no slots the buffer has one
    // byte but the size is 0, so a loop bounded by it does not run.
    state.selectionSize = slots;
    const int result = dispatch(argc, controllerCount, controllers);
    // dispatch comes back here whichever command ran, so this one call releases the buffer.
    // Clearing the pointer and size afterwards keeps the long-lived state from referring to freed
    // memory.
    poolFree(state.selection);
    state.selection = nullptr;
    state.selectionSize = 0;
    return result;
}

int configMain(int argc, char** argv)
{
    ConfigState& state = configState();
    // The state outlives a single call, so its fields are reset before anything can read them.
    state.controller = "";
    state.versionTable = nullptr;
    state.selection = nullptr;
    state.selectionSize = 0;
    // Each outcome other than Opened returns from inside the switch, so close() below is paired
    // only with a successful open.
    switch (state.client.open(toolContext().imageHandle)) {
    case RaidOpenResult::Opened:
        break;
    case RaidOpenResult::NoDrivers:
        consolePrintf("ERROR: No supported drivers found.  Exiting...\n");
        return 1;
    case RaidOpenResult::OutOfMemory:
        // Ending quietly with success here would tell a script the command ran.
        consolePrintf("ERROR: Not enough memory to open the RAID drivers.  Exiting...\n");
        return 1;
    case RaidOpenResult::OpenFailed:
        consolePrintf("ERROR: Failed to open required protocols on one of the drivers.  Exiting...\n");
        return 1;
    }
    // Both checks and the command leave their code in result instead of returning, so that every
    // path after a successful open passes through close().
    int result = 1;
    if (!checkVersions(state.client)) {
        result = 1;
    } else if (!hasJoxInstance(state.client)) {
        consolePrintf("ERROR: No supported drivers found.  Exiting...\n");
        result = 1;
    } else {
        static const char* const kControllers[] = {kJoxControllerName};
        result = runCommand(argc, argv, 1, kControllers);
    }
    state.client.close();
    return result;
}

}  // namespace uefi
