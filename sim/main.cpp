// hbxsim: builds a simulated machine around the hbxvol driver and tells what
// it has. Exit status: 0 a clean run, 1 the machine or the driver failed,
// 2 a bad command line, machine description or state directory.
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/MachineDescription.h"
#include "sim/SimMachine.h"
#include "sim/StateDir.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct GlobalOptions {
    std::string machineFile;
    std::string stateDir;
    std::string driverImage;
    bool json = false;
};

int fail(const GlobalOptions& options, int code, const std::string& message) {
    if (options.json) {
        std::cout << nlohmann::ordered_json{{"clean", false}, {"error", message}}.dump(2) << "\n";
    }
    std::cerr << "hbxsim: " << message << "\n";
    return code;
}

// Throws DescriptionError.
hbxsim::MachineDescription loadDescription(const GlobalOptions& options) {
    if (options.machineFile.empty()) return hbxsim::MachineDescription::builtIn();
    return hbxsim::MachineDescription::load(options.machineFile);
}

int show(const GlobalOptions& options) {
    hbxsim::MachineDescription description;
    try {
        description = loadDescription(options);
    } catch (const hbxsim::DescriptionError& e) {
        return fail(options, kExitUsage, e.what());
    }

    hbxsim::SimMachine::Options simOptions;
    simOptions.stateDir = hbxsim::StateDir::resolve(options.stateDir);
    simOptions.driverImage = options.driverImage;
    hbxsim::MachineReport report;
    try {
        hbxsim::SimMachine sim(std::move(description), simOptions);
        sim.inspectPlatform();
        sim.loadDriver();
        sim.shutdown();
        report = sim.report();
    } catch (const hbxsim::SimError& e) {
        return fail(options, kExitUsage, e.what());
    }

    if (options.json) {
        std::cout << report.toJson().dump(2) << "\n";
    } else {
        std::cout << report.toText();
    }
    if (!report.clean()) {
        std::cerr << "hbxsim: the run was not clean (" << report.problems.size() << " problem"
                  << (report.problems.size() == 1 ? "" : "s") << ")\n";
        return kExitFailed;
    }
    return 0;
}

int describe(const GlobalOptions& options) {
    if (options.machineFile.empty()) {
        std::cout << hbxsim::MachineDescription::builtInText();
        return 0;
    }
    try {
        // Checked first, so that what is printed is a machine hbxsim can build.
        hbxsim::MachineDescription::load(options.machineFile);
    } catch (const hbxsim::DescriptionError& e) {
        return fail(options, kExitUsage, e.what());
    }
    std::FILE* f = std::fopen(options.machineFile.c_str(), "rb");
    if (!f) return fail(options, kExitUsage, "cannot read " + options.machineFile);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
    std::fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"hbxsim - a simulated PC with the hbxvol storage driver"};
    app.footer(
        "Without a command hbxsim shows the machine. Drive images and machine state persist in the state\n"
        "directory: --state, else $HBXSIM_STATE, else ./state.");
    GlobalOptions options;
    app.add_option("-m,--machine", options.machineFile, "Machine description (TOML); default: the built-in machine")
        ->check(CLI::ExistingFile);
    app.add_option("-s,--state", options.stateDir, "State directory (drive images, firmware variables)");
    app.add_option("--driver", options.driverImage, "Driver image to load; default: the one this build made")
        ->check(CLI::ExistingFile);
    app.add_flag("--json", options.json, "Write the report as JSON on standard output");
    app.fallthrough();
    app.require_subcommand(0, 1);

    CLI::App* showCommand = app.add_subcommand("show", "Build the machine, load the driver and report what it has");
    CLI::App* describeCommand =
        app.add_subcommand("describe", "Print the machine description in use (a start for one of your own)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    if (describeCommand->parsed()) return describe(options);
    (void)showCommand;  // the default action
    return show(options);
}
