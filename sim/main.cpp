// hbxsim: builds a simulated machine around the hbxvol driver and tells what
// it has. Exit status: 0 a clean run; 1 the machine, the driver or the RAID
// engine failed, the host could not run the machine, an I/O request or a host
// file failed, or data differs; 2 a bad command line, machine description,
// state directory or drive image (nothing was done), or a management request
// the driver refused (its result text says why); `raid wait`, `raid
// verify-parity` and `raid rebuild` end with 1 when their bound on virtual time
// runs out with work still running, or when a rebuild does not start or leaves
// the volume other than Normal; 3 `raid list` found a
// Failed or Degraded volume, one the driver did not expose, or drives whose
// RAID metadata no volume uses.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/AccelCommands.h"
#include "sim/CacheCommands.h"
#include "sim/CrashDump.h"
#include "sim/DiskCommands.h"
#include "sim/MachineDescription.h"
#include "sim/Progress.h"
#include "sim/SafeText.h"
#include "sim/SimMachine.h"
#include "sim/StateDir.h"
#include "sim/RaidCommands.h"
#include "sim/RecoveryCommands.h"
#include "sim/UefiCommand.h"

namespace {

using hbxsim::kExitFailed;
using hbxsim::kExitUsage;

using hbxsim::jsonText;
using hbxsim::safeText;
using hbxsim::Progress;

// CLI11 writes these fields while main parses the command line, and an option that was not given
// leaves its field as it is here. Empty text therefore means "not given": loadDescription takes
// the built-in machine for an empty machineFile, and the two power fields fall back to the
// description's.
struct GlobalOptions {
    std::string machineFile;
    std::string stateDir;
    std::string driverImage;
    bool json = false;
    // Holds the words as typed, so one entry can still be "nvme1,nvme2". main passes them through
    // splitNames, and show takes the split list as a parameter; nothing should read drive names
    // from here directly.
    std::vector<std::string> missing;  // drives kept away for the run (repeatable, or comma-separated)
    std::string powerSource;           // "ac", "dc" or "" (the machine description's)
    std::string powerMode;             // "battery", "balanced", "performance" or "" (the description's)
    // show: virtual seconds the loaded machine idles, then spends in connected standby,
    // before the drives' power states are taken.
    uint64_t idleSeconds = 0;
    // Spent after idleSeconds, never before. Zero skips the standby step in show, and zero in both
    // skips the whole timed part.
    uint64_t standbySeconds = 0;
};

// Prints an error and hands `code` back, so a caller can end with `return fail(...)`. With --json
// the error also goes to standard output as an object with "clean" false, so a program reading
// that stream gets JSON for a failed run too; the plain line goes to standard error in both forms.
int fail(const GlobalOptions& options, int code, const std::string& message) {
    if (options.json) {
        std::cout << jsonText(nlohmann::ordered_json{{"clean", false}, {"error", safeText(message)}}) << "\n";
    }
    std::cerr << "hbxsim: " << safeText(message, true) << "\n";
    return code;
}

// Throws DescriptionError.
hbxsim::MachineDescription loadDescription(const GlobalOptions& options) {
    if (options.machineFile.empty()) return hbxsim::MachineDescription::builtIn();
    return hbxsim::MachineDescription::load(options.machineFile);
}

// The default command, also run when no command is named. It loads the description, builds the
// machine, takes it through its inspections and a shutdown, then prints the report. Errors in the
// description or reported as SimError give the usage status; other exceptions, and a report with
// problems, give the failure status. `missing` must already be split into single names.
int show(const GlobalOptions& options, const std::vector<std::string>& missing) {
    hbxsim::MachineDescription description;
    try {
        description = loadDescription(options);
    } catch (const hbxsim::DescriptionError& e) {
        return fail(options, kExitUsage, e.what());
    }

    hbxsim::SimMachine::Options simOptions;
    // An empty --state is turned into a real directory here, by the order the help footer gives:
    // the option, then the environment variable, then ./state.
    simOptions.stateDir = hbxsim::StateDir::resolve(options.stateDir);
    simOptions.driverImage = options.driverImage;
    simOptions.missingDrives = missing;
    simOptions.powerSource = options.powerSource;
    simOptions.powerMode = options.powerMode;
    // Declared outside the try block because it is printed after `sim` is gone: the machine lives
    // only inside that block.
    hbxsim::MachineReport report;
    try {
        // The description is moved into the machine, so `description` must not be read after this
        // line. What is needed later has to come from the report.
        hbxsim::SimMachine sim(std::move(description), simOptions);
        for (const auto& notice : sim.notices()) std::cerr << "hbxsim: " << safeText(notice) << "\n";
        sim.inspectPlatform();
        sim.inspectController();
        // The && matters: disks are inspected only once the driver loaded. When either step fails,
        // `running` is false and the idle time, the standby and the management inspection are
        // skipped, yet the link rates, the shutdown and the report still follow, so a failed load
        // is shown as a report and not as a bare error.
        const bool running = sim.loadDriver() && sim.inspectDisks();
        if (running && (options.idleSeconds != 0 || options.standbySeconds != 0)) {
            // advance counts in units of 100 ns, ten million to the second: --idle-seconds 60
            // becomes 600,000,000. The cast comes before the multiplication so that the product is
            // computed as a signed 64-bit number, the type of the literal's other operand.
            if (options.idleSeconds != 0) sim.machine().advance(static_cast<int64_t>(options.idleSeconds) * 10'000'000);
            // The drives are seen as the standby leaves them, before the screen comes on.
            const bool entered =
                options.standbySeconds == 0 || hbxsim::spendConnectedStandby(sim, options.standbySeconds);
            // Taken before the result of the standby is looked at and before inspectManagement
            // sends its requests, so that the power states kept are those the idle or standby time
            // led to.
            sim.keepDrivePower();
            if (!entered) return fail(options, kExitFailed, "the machine did not enter connected standby");
        }
        // Needs a driver that came up with its disks, hence the test; the link rates on the next
        // line are read in either case.
        if (running) sim.inspectManagement();
        sim.inspectLinkRates();
        sim.shutdown();
        // Copied after the shutdown, so that the report can also hold what the shutdown itself
        // brought up.
        report = sim.report();
        // The report gives the time really spent. When the driver did not come up the waiting was
        // skipped, so both numbers are zero whatever the command line asked for.
        report.idleSeconds = running ? options.idleSeconds : 0;
        report.standbySeconds = running ? options.standbySeconds : 0;
    } catch (const hbxsim::SimError& e) {
        // The machine refused what it was given, so this ends with the usage status, unlike the
        // handler below. This handler has to stay first: a std::exception handler ahead of it
        // would also take any SimError derived from that class.
        return fail(options, kExitUsage, e.what());
    } catch (const std::exception& e) {
        // The host could not give the machine what it needs (memory, a file for its RAM).
        return fail(options, kExitFailed, std::string("the machine could not run: ") + e.what());
    }

    // The report is printed in full whether or not the run was clean; the exit status and the line
    // on standard error come on top of it.
    if (options.json) {
        std::cout << jsonText(report.toJson()) << "\n";
    } else {
        // Every section passes through here: a name read from a disk that one of them
        // printed as it came cannot reach the terminal.
        std::cout << safeText(report.toText(), true);
    }
    // Standard output is already complete here. The count goes to standard error so that it does
    // not end up inside the JSON document or the text report.
    if (!report.clean()) {
        std::cerr << "hbxsim: the run was not clean (" << report.problems.size() << " problem"
                  << (report.problems.size() == 1 ? "" : "s") << ")\n";
        return kExitFailed;
    }
    return 0;
}

// The machine as --json gives it: what the description makes of each key.
nlohmann::ordered_json descriptionJson(const hbxsim::MachineDescription& m) {
    using json = nlohmann::ordered_json;
    // Built as an explicit array, so that a machine without drives gives [] and not null, which is
    // what a default json value would print.
    json drives = json::array();
    for (const auto& d : m.drives) {
        // The third key depends on the bus: a SATA drive has "port" and any other drive has
        // "slot", both filled from d.slot. A reader of the JSON must look at "bus" first to know
        // which key to expect.
        json drive = {{"name", d.name},
                      {"bus", hbxsim::busName(d.bus)},
                      {d.bus == hbxsim::DriveBus::Sata ? "port" : "slot", d.slot},
                      {"model", d.model},
                      {"serial", d.serial},
                      {"firmware", d.firmware},
                      {"sectorSize", d.sectorSize},
                      {"sectors", d.sectors},
                      {"capacityBytes", d.capacityBytes()},
                      {"writeCache", d.writeCache},
                      {"image", d.image}};
        // This key and the two after it appear only when set. A drive without a hybrid cache has
        // no "hybridCacheBytes" at all, not a zero, so readers must allow for the key being
        // absent.
        if (d.hybridCacheBytes != 0) drive["hybridCacheBytes"] = d.hybridCacheBytes;
        if (!d.hybrid.empty()) drive["hybrid"] = d.hybrid;
        if (d.slcBufferBytes != 0) drive["slcBufferBytes"] = d.slcBufferBytes;
        drives.push_back(drive);
    }
    // An explicit array for the same reason as the drives: no optical drives must print as [].
    json opticals = json::array();
    for (const auto& o : m.opticals) {
        opticals.push_back({{"name", o.name},
                            {"port", o.port},
                            {"model", o.model},
                            {"serial", o.serial},
                            {"zeroPower", o.zeroPower},
                            {"loading", o.tray ? "tray" : "slot"}});
    }
    // nlohmann reads a braced list as an object only when each element is a pair that starts with
    // a string. That is why "controller" needs its double braces: {{"model", x}} is an object with
    // one key, while {"model", x} would become an array of two values. Settings that were not
    // given appear as null, and json(nullptr) is spelled out because both arms of ?: need one
    // type. For dramCacheBytes this keeps "not set" (null) apart from a set value of 0.
    return {{"origin", m.origin},
            {"machine",
             {{"name", m.name},
              {"processors", m.processors},
              {"cpuBrand", m.cpuBrand},
              {"memoryBytes", m.memoryBytes},
              {"seed", m.seed},
              {"powerSource", m.powerSource.empty() ? json(nullptr) : json(m.powerSource)},
              {"powerMode", m.powerMode.empty() ? json(nullptr) : json(m.powerMode)},
              {"dramCacheBytes", m.dramCacheBytes ? json(*m.dramCacheBytes) : json(nullptr)},
              {"platformGeneration", m.platformGeneration},
              {"platformType", m.platformType},
              {"acceleration", m.acceleration},
              {"nvCache", m.nvCache}}},
            {"controller", {{"model", m.controllerModel}}},
            {"ahciPorts", m.ahciPorts},
            {"drives", drives},
            {"opticals", opticals}};
}

// Works on the description alone and builds no machine. As text it prints the description's
// source, comments and layout included, so the output can be saved and edited; with --json it
// prints the parsed values instead, through descriptionJson. Both are obtained before either is
// printed.
int describe(const GlobalOptions& options) {
    std::string text;
    hbxsim::MachineDescription description;
    if (options.machineFile.empty()) {
        text = hbxsim::MachineDescription::builtInText();
        description = hbxsim::MachineDescription::builtIn();
    } else {
        try {
            // Checked first, so that what is printed is a machine hbxsim can build.
            description = hbxsim::MachineDescription::load(options.machineFile);
        } catch (const hbxsim::DescriptionError& e) {
            return fail(options, kExitUsage, e.what());
        }
        // The file is read a second time, since load gives the parsed form and not the text. It
        // may have become unreadable in between, so this open is checked as well. Binary mode and
        // stream iterators keep each byte, white space and line ends included.
        std::ifstream in(options.machineFile, std::ios::binary);
        if (!in) return fail(options, kExitUsage, "cannot read " + options.machineFile);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (options.json) {
        std::cout << jsonText(descriptionJson(description)) << "\n";
    } else {
        std::cout << text;
    }
    return 0;
}

// What the raid commands need beyond the request itself: text that main still has to split into
// drive names, and a number that counts only when its option was given. main moves these into a
// copy of `request` after parsing; `trace` goes to the run context instead.
struct RaidOptions {
    hbxsim::RaidRequest request;
    std::string drives;  // "nvme0,nvme1"
    std::string addDrives;  // raid migrate --add
    uint64_t powerCutAfterMiB = 0;
    bool trace = false;
};

// "nvme1,nvme2" given once or more, as a list of names; a blank name is refused
// rather than read as no drive at all.
std::string splitNames(const std::vector<std::string>& given, std::vector<std::string>* names) {
    // Returns an empty string on success and the refusal otherwise. Names found before a blank one
    // are already in *names by then, so a caller must drop the list when it gets a message.
    for (const std::string& item : given) {
        // The added comma makes a trailing empty name visible, because getline reports nothing
        // after the last separator. "nvme1," becomes "nvme1,," and yields "nvme1" and "", and the
        // second is refused; without the addition it would pass as one name. "nvme1,nvme2" becomes
        // "nvme1,nvme2," and yields just its two names.
        std::stringstream list(item + ",");
        for (std::string name; std::getline(list, name, ',');) {
            // all_of is true for an empty range, so an empty name counts as blank too. Blanks
            // around a real name are not trimmed: " nvme2" is kept with its space.
            const bool blank = std::all_of(name.begin(), name.end(), [](unsigned char c) { return c == ' ' || c == '\t'; });
            if (blank) return "--missing: a drive name must not be blank ('" + safeText(item) + "')";
            names->push_back(name);
        }
    }
    return "";
}

// Command-line values checked with plain messages.
CLI::Validator wholeNumber(uint64_t least) {
    // By CLI11's convention the function returns an empty string to accept a value and the message
    // to refuse it. `least` is captured by value because the validator is called during parsing,
    // long after this function has returned.
    return CLI::Validator(
        [least](std::string& value) -> std::string {
            // Admits plain decimal digits only, so "-1", "+5", "0x10", "1.5" and an empty word all
            // get the same plain message before any conversion is tried.
            const bool digits = !value.empty() &&
                                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) {
                return "must be a whole number from " + std::to_string(least) + " up, not '" + safeText(value) + "'";
            }
            // Beyond 64 bits a number is refused, never cut down to the largest one.
            uint64_t number = 0;
            // With digits alone, range is the only thing left to go wrong: 18446744073709551616,
            // one more than 64 bits hold, gives result_out_of_range. Just the 64-bit range is
            // checked here; a narrower target such as createArray is left to CLI11's own
            // conversion.
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (error == std::errc::result_out_of_range || end != value.data() + value.size()) {
                return "'" + safeText(value) + "' is larger than " + std::to_string(UINT64_MAX) + ", the largest number taken";
            }
            // With wholeNumber(1) a "0" is refused here. With wholeNumber(0) this test cannot
            // fail, as the number is unsigned.
            if (number < least) {
                return "must be a whole number from " + std::to_string(least) + " up, not '" + safeText(value) + "'";
            }
            return "";
        },
        "NUMBER");
}

// Refuses empty text as well as spaces and tabs. This matters because an empty field stands for
// "not given" further on: a blank --volume for raid wait, for example, would read as the default,
// every volume.
CLI::Validator notBlank() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            const bool blank = std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == ' ' || c == '\t'; });
            return blank ? "must not be blank" : "";
        },
        "TEXT");
}

// The {} is an empty filter, for which CLI11 returns each subcommand that was declared. Called
// without an argument, get_subcommands returns just those found on the command line, which is how
// main uses it to see whether raid or disk got a command.
std::string commandList(const CLI::App* app) {
    std::string list;
    for (const CLI::App* sub : app->get_subcommands({})) list += (list.empty() ? "" : ", ") + sub->get_name();
    return list;
}

// A usage error found before any command ran, in the form the run asked for.
int usage(bool json, const std::string& message) {
    // A message may have several lines. Each goes to standard error with its own prefix, and the
    // JSON form gets them joined: "a\nb" becomes "a; b". The flag is a parameter of its own
    // because parsing may have stopped before GlobalOptions was filled.
    std::string oneLine;
    std::stringstream lines(message);
    for (std::string line; std::getline(lines, line);) {
        std::cerr << "hbxsim: " << safeText(line) << "\n";
        oneLine += (oneLine.empty() ? "" : "; ") + line;
    }
    if (json) std::cout << jsonText(nlohmann::ordered_json{{"clean", false}, {"error", safeText(oneLine)}}) << "\n";
    return kExitUsage;
}

}  // namespace

// Declares the whole command line, parses it, then hands over to the one command that was found.
// CLI11 keeps references to the local variables bound below and fills them inside app.parse, so
// they must outlive that call and hold nothing useful before it. Each command's return value
// becomes the exit status.
int main(int argc, char** argv) {
    // A host file-size limit is a write that fails (EFBIG), reported as such,
    // not a signal that ends the run half-way through a drive's image.
    std::signal(SIGXFSZ, SIG_IGN);
    // Usage errors can come before the options are read: --json is looked for
    // in the words themselves.
    const bool jsonWanted = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--json") == 0; });

    CLI::App app{"hbxsim - a simulated PC with the hbxvol storage driver"};
    app.footer(
        "Without a command hbxsim shows the machine. Drive images and machine state persist in the state\n"
        "directory: --state, else $HBXSIM_STATE, else ./state. Exit status: 0 done; 1 the machine, driver or\n"
        "engine failed, an I/O request or a host file failed, or data differs; 2 bad command line, description,\n"
        "state directory or drive image, or a request the driver refused; 3 raid list found a Failed or\n"
        "Degraded volume, one the driver did not expose, or unused RAID metadata. raid wait, verify-parity\n"
        "and rebuild end with 1 when --limit-seconds of virtual time pass with work still running.");
    GlobalOptions options;
    // ExistingFile makes a wrong path a parse error, which ends with the usage status before any
    // machine is built. The content is judged later, by loadDescription.
    app.add_option("-m,--machine", options.machineFile, "Machine description (TOML); default: the built-in machine")
        ->check(CLI::ExistingFile);
    app.add_option("-s,--state", options.stateDir, "State directory (drive images, firmware variables)")
        ->check(notBlank());
    app.add_option("--driver", options.driverImage, "Driver image to load; default: the one this build made")
        ->check(CLI::ExistingFile);
    app.add_flag("--json", options.json, "Write the report as JSON on standard output");
    // An option bound to a vector would by default go on taking the plain words that follow it.
    // With allow_extra_args(false) each --missing takes one value, so in "uefi --missing nvme1
    // HbxJoxInfo" the last word still reaches the tool argument. Several drives need a repeated
    // option or a comma.
    app.add_option("--missing", options.missing,
                   "Build the machine without this drive, as if pulled (repeatable, or comma-separated)")
        ->allow_extra_args(false)
        ->check(notBlank());
    app.add_option("--power-source", options.powerSource,
                   "What powers the machine for this run: ac or dc (battery); default: the description's")
        ->check(CLI::IsMember({"ac", "dc"}));
    app.add_option("--power-mode", options.powerMode,
                   "The system's power mode for this run: battery, balanced or performance (the NVMe links' "
                   "link-rate management follows it); default: the description's")
        ->check(CLI::IsMember({"battery", "balanced", "performance"}));
    // Lets options of an outer command stand after an inner one, as in "raid list --json" or "raid
    // list --trace". CLI11 subcommands inherit this setting at the moment they are added, so the
    // line must stay ahead of every add_subcommand call.
    app.fallthrough();
    // None or one: without a command the run falls through to show at the end of main, and with at
    // most one the order of the tests after parsing does not matter.
    app.require_subcommand(0, 1);

    CLI::App* showCommand = app.add_subcommand("show", "Build the machine, load the driver and report what it has");
    showCommand->add_option("--idle-seconds", options.idleSeconds,
                            "Let the loaded machine run idle this many virtual seconds before the drives' power "
                            "states are taken")
        ->check(CLI::Range(uint64_t{0}, hbxsim::RaidRequest::kMaxWaitSeconds));
    showCommand
        ->add_option("--standby-seconds", options.standbySeconds,
                     "Then let it spend this many virtual seconds in connected standby (screen off); the drives' "
                     "power states are taken there")
        ->check(CLI::Range(uint64_t{0}, hbxsim::RaidRequest::kMaxWaitSeconds));
    CLI::App* describeCommand =
        app.add_subcommand("describe", "Print the machine description in use (a start for one of your own)");

    CLI::App* raidCommand = app.add_subcommand("raid", "RAID volumes, through the loaded driver and the class layer");
    // Exactly one raid command is required. Its absence raises a ParseError, which the handler
    // below turns into a list of the commands.
    raidCommand->require_subcommand(1);
    // Shared by nearly all raid subcommands, which bind their options to the same fields. That
    // works because a run has just one of them; recovery has a request of its own.
    RaidOptions raidOptions;
    raidCommand->add_flag("--trace", raidOptions.trace, "Write the driver's trace lines on standard error");
    CLI::App* raidList = raidCommand->add_subcommand("list", "Boot with the driver and list the volumes it reports");
    CLI::App* raidCreate = raidCommand->add_subcommand(
        "create", "Ask the driver's RAID engine for a new volume on drives, and show what it reports");
    raidCreate->add_option("--name", raidOptions.request.create.name, "Volume name (at most 16 characters)")
        ->required()
        ->check(notBlank());
    // Kept as text, since the level may be a number or the word "recovery"; it is turned into
    // request.create.level after parsing.
    std::string createLevel;
    raidCreate->add_option("--level", createLevel,
                           "RAID level: 0, 1, 5 or 10 (1 over four drives), or recovery (two drives: master, partner)")
        ->required()
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // Any other text must be a whole number. Which levels exist is not checked here:
                // "7" passes this validator.
                return value == "recovery" ? std::string() : wholeNumber(0)(value);
            },
            "LEVEL"));
    // Not marked as required, because --array can name the drives through an array that is already
    // there.
    raidCreate->add_option("--drives", raidOptions.drives,
                           "Member drives, comma-separated (nvme0,nvme1); drives that already form an array get "
                           "a second volume in it")
        ->check(notBlank());
    // Array numbers start at 0, so the value cannot tell "array 0" from "not given". The option's
    // pointer is kept for that, and the number is copied into the request only when the option was
    // used.
    uint32_t createArray = 0;
    CLI::Option* createArrayOption =
        raidCreate->add_option("--array", createArray, "The array (as raid list numbers it) the volume joins, on its drives")
            ->check(wholeNumber(0));
    raidCreate->add_option("--strip", raidOptions.request.create.stripKiB, "Strip size in KiB")
        ->required()
        ->check(wholeNumber(1));
    raidCreate->add_option("--size-mib", raidOptions.request.create.sizeMiB, "Volume size in MiB; default: all the drives hold")
        ->check(wholeNumber(1));
    CLI::App* raidDelete = raidCommand->add_subcommand("delete", "Ask the driver's RAID engine to delete a volume");
    raidDelete->add_option("--volume", raidOptions.request.volume, "Volume name")->required()->check(notBlank());
    CLI::App* raidRename = raidCommand->add_subcommand("rename", "Ask the driver's RAID engine to rename a volume");
    raidRename->add_option("--volume", raidOptions.request.volume, "Volume name")->required()->check(notBlank());
    raidRename->add_option("--name", raidOptions.request.newName, "New name (at most 16 characters)")
        ->required()
        ->check(notBlank());
    CLI::App* raidWrite = raidCommand->add_subcommand("write", "Write a seeded pattern to a volume");
    CLI::App* raidVerify = raidCommand->add_subcommand("verify", "Read a volume back and compare with a seeded pattern");
    // Both commands fill the same fields. The verify compares with a pattern made from the seed it
    // is given, so it has to be run with the seed of the write it checks.
    for (CLI::App* command : {raidWrite, raidVerify}) {
        command->add_option("--volume", raidOptions.request.volume, "Volume name")->required()->check(notBlank());
        command->add_option("--seed", raidOptions.request.seed, "Pattern seed (a whole number)")
            ->required()
            ->check(wholeNumber(0));
        command->add_option("--mib", raidOptions.request.mib, "MiB from the volume's start")
            ->required()
            ->check(wholeNumber(1));
        command->add_option("--request-kib", raidOptions.request.requestKiB,
                            "Length of each request in KiB (4 to 1024, a multiple of 4); default: 1024")
            ->check(CLI::Range(4u, 1024u) & CLI::Validator([](std::string& v) {
                // Adds to the range a length that is a multiple of 4: 1022 lies between 4 and 1024
                // but leaves 2, so it is refused, while 1020 passes.
                return std::stoul(v) % 4 == 0 ? std::string() : std::string("must be a multiple of 4");
            }, "MULTIPLE OF 4"));
    }

    raidVerify
        ->add_option("--standby-seconds", raidOptions.request.standbySeconds,
                     "First let the machine spend this many virtual seconds in connected standby (screen off); "
                     "the reads run there and the machine powers off from there")
        ->check(CLI::Range(uint64_t{0}, hbxsim::RaidRequest::kMaxWaitSeconds));

    // Zero is a real request here: nothing is flushed and the cut comes after writes that are all
    // unflushed. The option's presence, not its value, therefore decides later whether power is
    // cut at all.
    CLI::Option* powerCutOption =
        raidWrite
            ->add_option("--power-cut-after-mib", raidOptions.powerCutAfterMiB,
                         "Write and flush the first K MiB, write the rest without a flush, then cut the power "
                         "(no clean power-off: the next boot finds the volume as a crash leaves it)")
            ->check(wholeNumber(0));

    CLI::App* raidWait = raidCommand->add_subcommand(
        "wait", "Run the machine until the volumes' background operations (rebuild, verify, ...) end");
    // The one --volume of the raid commands that is not required; left out, the name stays empty
    // and the wait covers every volume.
    raidWait->add_option("--volume", raidOptions.request.volume, "Volume name; default: every volume")
        ->check(notBlank());
    CLI::App* raidVerifyParity = raidCommand->add_subcommand(
        "verify-parity", "Ask the driver's RAID engine to verify a volume's parity, and wait for the verify");
    raidVerifyParity->add_option("--volume", raidOptions.request.volume, "Volume name")->required()->check(notBlank());
    raidVerifyParity->add_flag("--fix", raidOptions.request.fix, "Rewrite the parity where it differs");
    raidVerifyParity->add_flag("--no-wait", raidOptions.request.noWait, "Return once the verify runs");
    CLI::App* raidRebuild = raidCommand->add_subcommand(
        "rebuild", "Make a drive a spare so the RAID engine rebuilds a degraded volume onto it, and wait");
    raidRebuild->add_option("--volume", raidOptions.request.volume, "Volume name")->required()->check(notBlank());
    raidRebuild->add_option("--drive", raidOptions.request.drive, "Drive to rebuild onto (nvme2)")
        ->required()
        ->check(notBlank());
    raidRebuild->add_flag("--no-wait", raidOptions.request.noWait, "Return once the rebuild runs");
    CLI::App* raidMigrate = raidCommand->add_subcommand(
        "migrate", "Ask the driver's RAID engine to change a volume's level, strip or members");
    raidMigrate->add_option("--volume", raidOptions.request.volume, "Volume name")->required()->check(notBlank());
    raidMigrate->add_option("--level", raidOptions.request.level, "New RAID level (0, 1, 5, 10 or 50)")
        ->required()
        ->check(wholeNumber(0));
    raidMigrate->add_option("--add", raidOptions.addDrives, "Drives that join the volume, comma-separated")
        ->check(notBlank());
    raidMigrate->add_option("--strip", raidOptions.request.stripKiB, "New strip size in KiB; default: the volume's")
        ->check(wholeNumber(1));
    // One span would be a plain RAID 5, so the count starts at 2.
    raidMigrate->add_option("--spans", raidOptions.request.spans,
                            "RAID 50: how many RAID 5 spans of equal width (default 2)")
        ->check(wholeNumber(2));
    raidMigrate->add_flag("--no-wait", raidOptions.request.noWait,
                          "Return once the migration runs (it goes on at each boot; raid wait lets it end)");
    CLI::App* raidRecovery = raidCommand->add_subcommand(
        "recovery", "A recovery volume's partner: sleep, wake (bring up to date), mount-apart, take-back, swap, mode");
    // The action stays text until parsing is over. The validator below only checks that the word
    // is known, and main translates it again into recovery.action.
    std::string recoveryAction;
    hbxsim::RecoveryRequest recovery;
    raidRecovery->add_option("action", recoveryAction, std::string("One of: ") + hbxsim::recoveryActionNames())
        ->required()
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // Needed as a place for the result but thrown away: a validator can accept or
                // refuse a word, not store what it means.
                hbxsim::RecoveryAction action;
                return hbxsim::recoveryActionNamed(value, &action)
                           ? std::string()
                           : "must be one of " + std::string(hbxsim::recoveryActionNames()) + ", not '" +
                                 safeText(value) + "'";
            },
            "ACTION"));
    raidRecovery->add_option("--volume", recovery.volume, "Recovery volume name")->required()->check(notBlank());
    // Cannot be marked required, because only the action "mode" needs it and the action is a
    // positional word. main makes that check after parsing.
    raidRecovery->add_option("--mode", recovery.mode, "mode: continuous or on-request")
        ->check(CLI::IsMember({"continuous", "on-request"}));
    raidRecovery
        ->add_option("--limit-seconds", recovery.limitSeconds,
                     "wake: most virtual seconds the update may take (default " +
                         std::to_string(hbxsim::RaidRequest::kDefaultWaitSeconds) + ")")
        ->check(CLI::Range(uint64_t{1}, hbxsim::RaidRequest::kMaxWaitSeconds));
    raidRecovery->add_flag("--take-back", recovery.takeBack,
                           "mount-apart: take the disk back in the same run (a restart takes it back anyway) "
                           "and bring it up to date");
    CLI::App* raidExpand = raidCommand->add_subcommand(
        "expand", "Ask the driver's RAID engine to grow a volume into the free space behind it");
    raidExpand->add_option("--volume", raidOptions.request.volume, "Volume name")->required()->check(notBlank());
    raidExpand->add_option("--size-mib", raidOptions.request.sizeMiB, "New size in MiB; default: all the free space")
        ->check(wholeNumber(1));
    // These three share one limit, counted in the machine's virtual time and not the host's.
    // wholeNumber gives the plain message for text that is no number, and Range adds the upper
    // bound.
    for (CLI::App* command : {raidWait, raidVerifyParity, raidRebuild}) {
        command
            ->add_option("--limit-seconds", raidOptions.request.limitSeconds,
                         "Most virtual seconds to wait (default " +
                             std::to_string(hbxsim::RaidRequest::kDefaultWaitSeconds) + ")")
            ->check(wholeNumber(1))
            ->check(CLI::Range(uint64_t{1}, hbxsim::RaidRequest::kMaxWaitSeconds));
    }
    CLI::App* raidCache = raidCommand->add_subcommand(
        "cache",
        "Set how the driver's RAID engine caches a volume in memory (at once when its cache already serves the "
        "volume, else from the next boot)");
    raidCache->add_option("--volume", raidOptions.request.volume, "Volume name")->required()->check(notBlank());
    // The parser refuses only a blank mode here; the word itself is passed on in the request as
    // typed.
    raidCache->add_option("--mode", raidOptions.request.cacheMode, "write-back, write-through, read or off")
        ->required()
        ->check(notBlank());

    CLI::App* diskCommand =
        app.add_subcommand("disk", "Copy between a host file and a disk the driver exposes, through the class layer");
    diskCommand->require_subcommand(1);
    hbxsim::DiskCopyRequest copy;
    // Kept apart from `copy` so that "not given" survives: copy.bytes is set after parsing and
    // only when --bytes was used, otherwise the read goes to the end of the disk.
    uint64_t copyBytes = 0;
    CLI::App* diskWrite = diskCommand->add_subcommand("write", "Write a host file's bytes to a disk (like dd)");
    CLI::App* diskRead = diskCommand->add_subcommand("read", "Read a disk's bytes into a host file (like dd)");
    // Set after the loop, as only the read command has --bytes. For a write the option simply
    // counts as not used.
    CLI::Option* bytesOption = nullptr;
    for (CLI::App* command : {diskWrite, diskRead}) {
        command->add_option("--disk", copy.disk, "Disk name as hbxsim shows it (or its unit, path:target:lun)")
            ->required()
            ->check(notBlank());
        command->add_option("--file", copy.file, "Host file")->required()->check(notBlank());
        command->add_option("--offset", copy.offset, "Byte offset on the disk (default 0)")->check(wholeNumber(0));
    }
    bytesOption = diskRead->add_option("--bytes", copyBytes, "Bytes to read (default: to the end of the disk)")
                      ->check(wholeNumber(1));
    // A drive's role in the RAID engine, changed by a disk action through the management interface.
    hbxsim::DiskRoleRequest role;
    // One row for each role command: the action, then its name and help text. A new role needs
    // just a row here, since both the declaration and the dispatch run over the table.
    const std::pair<hbxsim::DiskRole, std::pair<const char*, const char*>> roleCommands[] = {
        {hbxsim::DiskRole::Spare, {"spare", "Make a drive a spare of the RAID engine"}},
        {hbxsim::DiskRole::Unspare, {"unspare", "Take a drive's spare role away"}},
        {hbxsim::DiskRole::Reset, {"reset", "Reset a drive to a plain disk the driver exposes as it is"}},
        {hbxsim::DiskRole::MarkGood,
         {"mark-good", "Mark a failed drive good again (a RAID 0 volume failed for it comes back, and so does a failed redundant volume whose data it holds whole)"}},
    };
    // Remembers which subcommand stands for which role, so that the dispatch can find the parsed
    // one without a variable for each.
    std::vector<std::pair<CLI::App*, hbxsim::DiskRole>> roleApps;
    for (const auto& [action, words] : roleCommands) {
        CLI::App* command = diskCommand->add_subcommand(words.first, words.second);
        command->add_option("--disk", role.drive, "Drive name from the machine description (nvme0)")
            ->required()
            ->check(notBlank());
        roleApps.push_back({command, action});
    }

    CLI::App* infoCommand =
        app.add_subcommand("info", "Show what the driver says of itself and the controller (CSMI)");

    CLI::App* scsiCommand =
        app.add_subcommand("scsi", "Send one SCSI command to a disk through the class layer's pass-through path");
    hbxsim::ScsiRequest scsi;
    // Staged like copyBytes: it reaches scsi.dataIn only when --data-in was given.
    uint64_t dataIn = 0;
    scsiCommand->add_option("--disk", scsi.disk, "Disk name as hbxsim shows it (or its unit, path:target:lun)")
        ->required()
        ->check(notBlank());
    scsiCommand->add_option("--cdb", scsi.cdb, "The CDB as hex bytes, e.g. \"12 01 83 00 60 00\"")->required();
    CLI::Option* dataInOption =
        scsiCommand->add_option("--data-in", dataIn, "Bytes the command may return")->check(wholeNumber(1));
    CLI::Option* dataOutOption =
        scsiCommand->add_option("--data-out", scsi.dataOut, "Host file whose bytes the command sends")
            ->check(notBlank());
    // One command moves data in one direction, so CLI11 refuses --data-in and --data-out together.
    // Giving neither is allowed.
    dataInOption->excludes(dataOutOption);
    scsiCommand->add_flag("--hex", scsi.hex, "Only what sg3_utils' --inhex reads: data as hex, the rest as comments");

    CLI::App* crashCommand = app.add_subcommand(
        "crash", "Crash (or hibernate) the machine during a write run; the driver's dump instance writes the file");
    hbxsim::CrashRequest crash;
    crashCommand->add_option("--disk", crash.disk, "Disk holding the dump or hibernation file, as hbxsim shows it")
        ->required()
        ->check(notBlank());
    crashCommand->add_flag("--hibernate", crash.hibernate, "Hibernate instead of a bug check");
    crashCommand->add_option("--seed", crash.seed, "Seed of the write run and of the file's bytes (default 1)")
        ->check(wholeNumber(0));

    CLI::App* accelCommand = app.add_subcommand(
        "accel", "The accelerated volume: a fast and a slow drive shown as one disk, through the volume port");
    accelCommand->require_subcommand(1);
    hbxsim::AccelRequest accel;
    // raid, accel and cache each have a --trace of their own, which main puts into a copy of the
    // run context just before the command runs.
    bool accelTrace = false;
    accelCommand->add_flag("--trace", accelTrace, "Write the driver's trace lines on standard error");
    CLI::App* accelList = accelCommand->add_subcommand("list", "Show the accelerated volume and the units below it");
    CLI::App* accelCreate = accelCommand->add_subcommand(
        "create", "Make the fast and the slow drive one disk; the region is then copied to the fast drive");
    accelCreate->add_option("--fast", accel.fast, "The fast drive (nvme0)")->required()->check(notBlank());
    accelCreate->add_option("--slow", accel.slow, "The slow drive (nvme1)")->required()->check(notBlank());
    accelCreate->add_option("--region-start", accel.regionStart, "First block of the region on the slow drive (default 0)")
        ->check(wholeNumber(0));
    accelCreate->add_option("--region-mib", accel.regionMiB, "MiB of the region the fast drive holds")
        ->check(wholeNumber(1));
    accelCreate->add_option("--type", accel.creationType,
                            "Creation type: 1 the fast drive first, 2 the region copied to it (default), 3 nothing copied")
        ->check(CLI::Range(1u, 3u));
    CLI::App* accelWait = accelCommand->add_subcommand("wait", "Run the machine until the copy between the drives ends");
    CLI::App* accelSeparate = accelCommand->add_subcommand(
        "separate", "Copy the region back to the slow drive and dissolve the volume (the slow drive remains)");
    CLI::App* accelRelocate = accelCommand->add_subcommand("relocate", "Move the accelerated region on the slow drive");
    accelRelocate->add_option("--start", accel.newStart, "The region's new first block")->required()->check(wholeNumber(0));
    accelRelocate->add_flag("--boot", accel.bootDisk,
                            "The volume holds the boot files: the run tells the driver so first, as the system does");
    CLI::App* accelDissolve = accelCommand->add_subcommand(
        "dissolve", "Erase the accelerated-volume record of a drive that no running volume uses");
    accelDissolve->add_option("--drive", accel.drive, "The drive (nvme1)")->required()->check(notBlank());
    CLI::App* accelWrite = accelCommand->add_subcommand("write", "Write a seeded pattern to the accelerated volume");
    CLI::App* accelVerify = accelCommand->add_subcommand("verify", "Compare the accelerated volume with a seeded pattern");
    // As with the raid pair, the verify has to be given the seed the write used. --disk lets the
    // same pattern be compared on another disk, for instance on the slow drive after separate has
    // dissolved the volume.
    for (CLI::App* command : {accelWrite, accelVerify}) {
        command->add_option("--seed", accel.seed, "Pattern seed")->required()->check(wholeNumber(0));
        command->add_option("--mib", accel.mib, "MiB from the disk's start")->required()->check(wholeNumber(1));
        command->add_option("--disk", accel.disk, "Another disk (once the volume is gone: the slow drive)")
            ->check(notBlank());
    }
    // Offered only by the commands that start a copy; wait is left out here but shares the limit
    // in the loop below.
    for (CLI::App* command : {accelCreate, accelSeparate, accelRelocate}) {
        command->add_flag("--no-wait", accel.noWait, "Return while the copy runs");
    }
    for (CLI::App* command : {accelCreate, accelWait, accelSeparate, accelRelocate}) {
        command->add_option("--limit-seconds", accel.limitSeconds, "Most virtual seconds the copy may take (default 3600)")
            ->check(CLI::Range(uint64_t{1}, hbxsim::RaidRequest::kMaxWaitSeconds));
    }

    CLI::App* cacheCommand = app.add_subcommand(
        "cache", "The non-volatile cache: an NVMe cache device volume accelerating a RAID volume or a drive");
    cacheCommand->require_subcommand(1);
    hbxsim::CacheRequest cacheRequest;
    // The comma-separated text of --drives; main splits it into cacheRequest.drives after parsing.
    std::string cacheDrives;
    bool cacheTrace = false;
    cacheCommand->add_flag("--trace", cacheTrace, "Write the driver's trace lines on standard error");
    CLI::App* cacheList = cacheCommand->add_subcommand(
        "list", "Show the cache: mode, state, size, valid and dirty frames, hits, a transition in progress");
    CLI::App* cacheCreate = cacheCommand->add_subcommand(
        "create", "Make a cache device volume on NVMe drives and let it accelerate a volume or a drive");
    cacheCreate->add_option("--volume", cacheRequest.volume, "The volume (or drive) to accelerate")
        ->required()
        ->check(notBlank());
    cacheCreate->add_option("--drives", cacheDrives, "NVMe drives of the cache, comma-separated (nvme0,nvme1)")
        ->required()
        ->check(notBlank());
    cacheCreate->add_option("--mode", cacheRequest.mode, "safe (write-through) or performance (write-back, default)");
    cacheCreate->add_option("--size-mib", cacheRequest.sizeMiB, "Cache device size in MiB; default: all the drives hold")
        ->check(wholeNumber(1));
    CLI::App* cacheMode = cacheCommand->add_subcommand(
        "mode", "Change the cache mode of the accelerated volume (leaving performance writes back first)");
    cacheMode->add_option("--volume", cacheRequest.volume, "The accelerated volume")->required()->check(notBlank());
    cacheMode->add_option("--mode", cacheRequest.mode, "off, safe or performance")->required()->check(notBlank());
    CLI::App* cacheRemove = cacheCommand->add_subcommand(
        "remove", "Turn the cache of a volume off (writing back first) and dissolve the cache device volume");
    cacheRemove->add_option("--volume", cacheRequest.volume, "The accelerated volume")->required()->check(notBlank());
    cacheList->add_option("--idle-seconds", cacheRequest.idleSeconds,
                          "Let the machine run idle this many virtual seconds first (power savings act on idle time)")
        ->check(CLI::Range(uint64_t{0}, hbxsim::RaidRequest::kMaxWaitSeconds));
    cacheList
        ->add_option("--standby-seconds", cacheRequest.standbySeconds,
                     "Then let the machine spend this many virtual seconds in connected standby (screen off); "
                     "the listing is taken there and the machine powers off from there")
        ->check(CLI::Range(uint64_t{0}, hbxsim::RaidRequest::kMaxWaitSeconds));
    CLI::App* cachePower = cacheCommand->add_subcommand(
        "power", "Let the accelerated volume's drives sleep after an idle minute or ten while the cache serves it");
    cachePower->add_option("--volume", cacheRequest.volume, "The accelerated volume")->required()->check(notBlank());
    // Text and not a number, because "never" is one of the choices.
    cachePower->add_option("--spin-down-after", cacheRequest.spinDownAfter, "60, 600 (idle seconds) or never")
        ->required()
        ->check(notBlank());
    for (CLI::App* command : {cacheMode, cacheRemove}) {
        command
            ->add_option("--limit-seconds", cacheRequest.limitSeconds,
                         "Most virtual seconds writing back may take (default 3600)")
            ->check(CLI::Range(uint64_t{1}, hbxsim::RaidRequest::kMaxWaitSeconds));
    }

    CLI::App* uefiCommand = app.add_subcommand(
        "uefi", "Run HbxJoxConfig or HbxJoxInfo in the machine's UEFI shell, before the driver loads");
    hbxsim::UefiRequest uefiRequest;
    // The first plain word is the tool and the ones after it are its arguments, so these two
    // declarations must stay in this order. Words such as /C:Vol1 pass as plain words because
    // CLI11 turns on slash-style options by default on Windows only.
    uefiCommand->add_option("tool", uefiRequest.tool, "HbxJoxConfig or HbxJoxInfo")->required();
    uefiCommand->add_option("args", uefiRequest.args, "The tool's command line (/C:Vol1 /L:1 ...)");
    uefiCommand->add_option("--answers", uefiRequest.answers,
                            "Keys typed at the tool's questions, in order (yn: yes, then no); unanswered ones are no");

    try {
        // The bound variables hold the user's values only after this call returns; everything that
        // splits, converts or combines them has to come later.
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError& e) {
        // A word hbxsim does not know: say which commands there are.
        const CLI::App* where = raidCommand->parsed() ? raidCommand : diskCommand->parsed() ? diskCommand : &app;
        // The handler for ExtrasError has to precede the one for ParseError, its base class. An
        // unknown word under raid or disk is answered with that command's own list, and elsewhere
        // with the top-level one.
        return usage(jsonWanted, std::string("unknown command or argument: ") + e.what() + "\n" +
                                     (where == raidCommand   ? "raid commands"
                                      : where == diskCommand ? "disk commands"
                                                             : "commands") +
                                     " are: " + commandList(where) + " (--help tells more)");
    } catch (const CLI::ParseError& e) {
        // --help also arrives as an exception, with exit code 0. app.exit prints the help text and
        // returns that code, so this test must come before anything is treated as an error.
        if (e.get_exit_code() == 0) return app.exit(e);
        // CLI11's own message for a missing subcommand does not name the choices, so the two
        // groups are recognised here and answered with their lists.
        const bool noRaidCommand = raidCommand->parsed() && raidCommand->get_subcommands().empty();
        const bool noDiskCommand = diskCommand->parsed() && diskCommand->get_subcommands().empty();
        if (noRaidCommand) {
            return usage(jsonWanted, "raid needs one of its commands: " + commandList(raidCommand) +
                                         " (hbxsim raid --help tells more)");
        }
        if (noDiskCommand) {
            return usage(jsonWanted, "disk needs one of its commands: " + commandList(diskCommand) +
                                         " (hbxsim disk --help tells more)");
        }
        return usage(jsonWanted, e.what());
    }

    // Answered before the run context is made, since it starts no machine; the names given to
    // --missing are not even looked at.
    if (describeCommand->parsed()) return describe(options);
    // The settings common to all commands that run a machine. `trace` is left alone here and set
    // on a copy by the groups that offer it.
    hbxsim::RunContext context;
    context.machineFile = options.machineFile;
    context.stateDir = options.stateDir;
    context.driverImage = options.driverImage;
    context.json = options.json;
    context.powerSource = options.powerSource;
    // The text is empty when all went well, so a non-empty one is the refusal. It can only be
    // found after parsing, hence the call to usage here.
    if (std::string why = splitNames(options.missing, &context.missing); !why.empty()) {
        return usage(options.json, why);
    }
    if (infoCommand->parsed()) return hbxsim::runInfo(context);
    if (uefiCommand->parsed()) return hbxsim::runUefi(context, uefiRequest);
    if (crashCommand->parsed()) return hbxsim::runCrash(context, crash);
    if (diskCommand->parsed()) {
        // The role commands are tried first. If none of the four was used, the command must be
        // read or write, since disk requires exactly one.
        for (const auto& [command, action] : roleApps) {
            if (command->parsed()) {
                role.action = action;
                return hbxsim::runDiskRole(context, role);
            }
        }
        // False means read, the only other command left at this point.
        copy.write = diskWrite->parsed();
        if (*bytesOption) copy.bytes = copyBytes;
        return hbxsim::runDiskCopy(context, copy);
    }
    if (scsiCommand->parsed()) {
        // The flag passed is simply true, because this line is reached only with --json given.
        if (scsi.hex && options.json) return usage(true, "--hex and --json: choose one way to print the reply");
        if (*dataInOption) scsi.dataIn = dataIn;
        return hbxsim::runScsi(context, scsi);
    }
    if (cacheCommand->parsed()) {
        // List is what remains when no other command matched. A new cache command needs an arm of
        // its own here, or it would run as a list.
        cacheRequest.action = cacheCreate->parsed()   ? hbxsim::CacheAction::Create
                              : cacheMode->parsed()   ? hbxsim::CacheAction::Mode
                              : cacheRemove->parsed() ? hbxsim::CacheAction::Remove
                              : cachePower->parsed()  ? hbxsim::CacheAction::Power
                                                      : hbxsim::CacheAction::List;
        (void)cacheList;
        // Unlike splitNames this adds no comma, so empty text gives no names at all. That is what
        // the other cache commands rely on, since only create has --drives.
        std::stringstream drives(cacheDrives);
        for (std::string name; std::getline(drives, name, ',');) cacheRequest.drives.push_back(name);
        hbxsim::RunContext cacheContext = context;
        cacheContext.trace = cacheTrace;
        return hbxsim::runCache(cacheContext, cacheRequest);
    }
    if (accelCommand->parsed()) {
        // Here too List is the last arm, so an accel command without an arm would be taken for it.
        accel.action = accelCreate->parsed()     ? hbxsim::AccelAction::Create
                       : accelWait->parsed()     ? hbxsim::AccelAction::Wait
                       : accelSeparate->parsed() ? hbxsim::AccelAction::Separate
                       : accelRelocate->parsed() ? hbxsim::AccelAction::Relocate
                       : accelDissolve->parsed() ? hbxsim::AccelAction::Dissolve
                       : accelWrite->parsed()    ? hbxsim::AccelAction::Write
                       : accelVerify->parsed()   ? hbxsim::AccelAction::Verify
                                                 : hbxsim::AccelAction::List;
        (void)accelList;
        hbxsim::RunContext accelContext = context;
        accelContext.trace = accelTrace;
        return hbxsim::runAccel(accelContext, accel);
    }
    if (raidCommand->parsed()) {
        // A copy, completed below with the values that had to wait for the end of parsing: the
        // action, the power cut and the lists of drives.
        hbxsim::RaidRequest request = raidOptions.request;
        // Verify is the last arm. A recovery command ends up there as well, which has no effect
        // because it returns below with its own request before this one is used.
        request.action = raidList->parsed()     ? hbxsim::RaidAction::List
                         : raidCreate->parsed() ? hbxsim::RaidAction::Create
                         : raidDelete->parsed() ? hbxsim::RaidAction::Delete
                         : raidRename->parsed() ? hbxsim::RaidAction::Rename
                         : raidCache->parsed()  ? hbxsim::RaidAction::Cache
                         : raidWrite->parsed()  ? hbxsim::RaidAction::Write
                         : raidWait->parsed()   ? hbxsim::RaidAction::Wait
                         : raidVerifyParity->parsed() ? hbxsim::RaidAction::VerifyParity
                         : raidRebuild->parsed()      ? hbxsim::RaidAction::Rebuild
                         : raidMigrate->parsed()      ? hbxsim::RaidAction::Migrate
                         : raidExpand->parsed()       ? hbxsim::RaidAction::Expand
                                                      : hbxsim::RaidAction::Verify;
        (void)raidVerify;
        // Copied only when the option was used, so that "--power-cut-after-mib 0" stays different
        // from no power cut.
        if (*powerCutOption) request.powerCutAfterMiB = raidOptions.powerCutAfterMiB;
        // Splits the lists of create and migrate. For every other command both strings are empty
        // and yield no names.
        std::stringstream drives(raidOptions.drives);
        for (std::string name; std::getline(drives, name, ',');) request.create.drives.push_back(name);
        std::stringstream added(raidOptions.addDrives);
        for (std::string name; std::getline(added, name, ',');) request.addDrives.push_back(name);
        hbxsim::RunContext raidContext = context;
        raidContext.trace = raidOptions.trace;
        if (raidRecovery->parsed()) {
            // The result can be ignored because the validator accepted this same word with the
            // same function during parsing.
            hbxsim::recoveryActionNamed(recoveryAction, &recovery.action);
            // Checked before runRecovery, so the mistake is reported as a usage error with no
            // machine built.
            if (recovery.action == hbxsim::RecoveryAction::Mode && recovery.mode.empty()) {
                return usage(options.json, "raid recovery mode needs --mode continuous or --mode on-request");
            }
            return hbxsim::runRecovery(raidContext, recovery);
        }
        if (raidCreate->parsed()) {
            if (*createArrayOption) request.create.array = createArray;
            // The validator let through only "recovery" or digits, so stoul always finds a number
            // to convert.
            request.create.level = createLevel == "recovery" ? hbxsim::kRecoveryLevel
                                                             : static_cast<unsigned>(std::stoul(createLevel));
            // A recovery volume is made through its own function and not through runRaid, so it
            // has to be caught here.
            if (request.create.level == hbxsim::kRecoveryLevel) {
                return hbxsim::createRecoveryVolume(raidContext, request.create);
            }
        }
        return hbxsim::runRaid(raidContext, request);
    }
    (void)showCommand;  // the default action
    // Reached by "show" and by a command line without a command. It gets the split names from the
    // context, not the raw ones in options.missing.
    return show(options, context.missing);
}
