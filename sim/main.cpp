// hbxsim: builds a simulated machine around the hbxvol driver and tells what
// it has. Exit status: 0 a clean run, 1 the machine or the driver failed,
// 2 a bad command line, machine description or state directory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/MachineDescription.h"
#include "sim/SimMachine.h"
#include "sim/StateDir.h"
#include "sim/raidhost/RaidFactory.h"
#include "sim/raidhost/RaidHost.h"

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

// ---------------------------------------------------------------- raid

struct RaidOptions {
    hbxsim::RaidCreateRequest create;
    std::string drives;  // "sata0,sata1"
    std::string volume;
    uint64_t seed = 1;
    uint64_t mib = 0;
    bool trace = false;
};

// The seeded pattern of a volume: each 8-byte word depends on the seed and
// its place, so a verify finds data written at the wrong place too.
void fillPattern(uint64_t seed, uint64_t byteOffset, std::vector<uint8_t>& buffer) {
    for (size_t i = 0; i < buffer.size(); i += 8) {
        uint64_t z = seed * 0x9E3779B97F4A7C15ull + (byteOffset + i) / 8 + 1;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(buffer.data() + i, &z, std::min<size_t>(8, buffer.size() - i));
    }
}

nlohmann::ordered_json volumeJson(const hbxsim::RaidVolumeInfo& v) {
    return {{"name", v.name},         {"level", v.level},     {"stripKiB", v.stripKiB},
            {"capacityBytes", v.capacityBytes}, {"members", v.members}, {"state", v.state},
            {"mode", v.mode},         {"exposed", v.exposed}};
}

std::string volumesText(const std::vector<hbxsim::RaidVolumeInfo>& volumes) {
    if (volumes.empty()) return "No RAID volumes.\n";
    std::vector<std::vector<std::string>> rows = {{"VOLUME", "LEVEL", "STRIP", "CAPACITY", "MEMBERS", "STATE"}};
    for (const auto& v : volumes) {
        std::string members;
        for (const auto& m : v.members) members += (members.empty() ? "" : ",") + m;
        rows.push_back({v.name, "RAID " + std::to_string(v.level), std::to_string(v.stripKiB) + " KiB",
                        hbxsim::formatSize(v.capacityBytes), members, v.state + (v.exposed ? "" : " (not exposed)")});
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

enum class RaidAction { List, Create, Write, Verify };

// One engine run on the machine: the factory step for create, the engine
// brought up, the action, the engine torn down and the machine shut down.
int raid(const GlobalOptions& options, RaidAction action, RaidOptions raidOptions) {
    hbxsim::MachineDescription description;
    try {
        description = loadDescription(options);
    } catch (const hbxsim::DescriptionError& e) {
        return fail(options, kExitUsage, e.what());
    }
    if (action == RaidAction::Create) {
        auto& drives = raidOptions.create.drives;
        std::stringstream list(raidOptions.drives);
        for (std::string name; std::getline(list, name, ',');) drives.push_back(name);
        try {
            hbxsim::RaidFactory::plan(description, raidOptions.create);
        } catch (const hbxsim::RaidRefusal& e) {
            return fail(options, kExitUsage, e.what());
        }
    }

    hbxsim::SimMachine::Options simOptions;
    simOptions.stateDir = hbxsim::StateDir::resolve(options.stateDir);
    nlohmann::ordered_json out;
    std::string text;
    int code = 0;
    std::string failure;
    try {
        hbxsim::SimMachine sim(std::move(description), simOptions);
        if (action == RaidAction::Create) {
            try {
                hbxsim::RaidFactory::create(sim, raidOptions.create);
            } catch (const hbxsim::RaidRefusal& e) {
                return fail(options, kExitUsage, e.what());
            }
        }
        hbxsim::RaidHost host(sim);
        if (!host.start()) {
            failure = "the RAID engine did not start: " + host.error();
            code = kExitFailed;
        } else if (action == RaidAction::List || action == RaidAction::Create) {
            std::vector<hbxsim::RaidVolumeInfo> volumes = host.volumes();
            if (action == RaidAction::Create) {
                std::erase_if(volumes, [&](const auto& v) { return v.name != raidOptions.create.name; });
                if (volumes.empty()) {
                    failure = "the engine did not find the new volume " + raidOptions.create.name;
                    code = kExitFailed;
                }
            }
            out["volumes"] = nlohmann::ordered_json::array();
            for (const auto& v : volumes) out["volumes"].push_back(volumeJson(v));
            text = volumesText(volumes);
        } else {
            hbxsim::RaidVolumeInfo volume;
            if (!host.findVolume(raidOptions.volume, &volume)) {
                return fail(options, kExitUsage, "no RAID volume named '" + raidOptions.volume + "'");
            }
            const uint64_t bytes = raidOptions.mib << 20;
            if (raidOptions.mib > (volume.capacityBytes >> 20)) {
                return fail(options, kExitUsage, "--mib " + std::to_string(raidOptions.mib) + " is more than volume " +
                                                     volume.name + " holds (" +
                                                     std::to_string(volume.capacityBytes >> 20) + " MiB)");
            }
            const bool writing = action == RaidAction::Write;
            constexpr uint64_t kChunk = 8u << 20;
            std::vector<uint8_t> expected;
            std::vector<uint8_t> data;
            uint64_t mismatchAt = UINT64_MAX;
            for (uint64_t offset = 0; offset < bytes && code == 0; offset += kChunk) {
                const uint64_t n = std::min(kChunk, bytes - offset);
                expected.resize(n);
                fillPattern(raidOptions.seed, offset, expected);
                const uint64_t lba = offset / hbxsim::RaidHost::kBlockBytes;
                hbxsim::RaidIoResult r;
                if (writing) {
                    r = host.write(volume.name, lba, expected.data(), n);
                } else {
                    data.assign(n, 0);
                    r = host.read(volume.name, lba, data.data(), n);
                }
                if (!r.ok()) {
                    char status[64];
                    std::snprintf(status, sizeof status, "status %u, detail 0x%X", r.status, r.detail);
                    failure = std::string(writing ? "write" : "read") + " at byte " + std::to_string(offset) +
                              (r.completed ? " failed (" + std::string(status) + ")" : " never completed");
                    code = kExitFailed;
                } else if (!writing && data != expected) {
                    auto at = std::mismatch(data.begin(), data.end(), expected.begin());
                    mismatchAt = offset + static_cast<uint64_t>(at.first - data.begin());
                    failure = "data differs from the pattern of seed " + std::to_string(raidOptions.seed) +
                              " at byte " + std::to_string(mismatchAt);
                    code = kExitFailed;
                }
            }
            out["volume"] = volume.name;
            out["seed"] = raidOptions.seed;
            out["bytes"] = bytes;
            out[writing ? "written" : "verified"] = code == 0;
            if (mismatchAt != UINT64_MAX) out["mismatchAt"] = mismatchAt;
            if (code == 0) {
                text = std::string(writing ? "Wrote " : "Verified ") + std::to_string(raidOptions.mib) + " MiB " +
                       (writing ? "to " : "on ") + volume.name + " (seed " + std::to_string(raidOptions.seed) +
                       ").\n";
            }
        }
        if (raidOptions.trace) {
            for (const auto& [level, line] : host.traceLines()) {
                std::cerr << "engine[" << level << "] " << line << (line.ends_with('\n') ? "" : "\n");
            }
        }
        if (host.engineCheckFailed() && code == 0) {
            failure = "the RAID engine reported a failed check";
            code = kExitFailed;
        }
        host.stop();
        if (!sim.shutdown()) {
            for (const auto& p : sim.problems()) std::cerr << "hbxsim: " << p << "\n";
            if (code == 0) failure = "the run was not clean";
            code = kExitFailed;
        }
    } catch (const hbxsim::SimError& e) {
        return fail(options, kExitUsage, e.what());
    }
    if (code != 0 && !failure.empty()) {
        out["clean"] = false;
        out["error"] = failure;
        std::cerr << "hbxsim: " << failure << "\n";
    } else {
        out["clean"] = code == 0;
    }
    if (options.json) {
        std::cout << out.dump(2) << "\n";
    } else {
        std::cout << text;
    }
    return code;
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

    CLI::App* raidCommand = app.add_subcommand("raid", "RAID volumes through the RAID engine on the machine's drives");
    raidCommand->require_subcommand(1);
    RaidOptions raidOptions;
    raidCommand->add_flag("--trace", raidOptions.trace, "Write the engine's trace lines on standard error");
    CLI::App* raidList = raidCommand->add_subcommand("list", "Start the engine and list the volumes it finds");
    CLI::App* raidCreate =
        raidCommand->add_subcommand("create", "Write a new volume's metadata to drives and show the volume found");
    raidCreate->add_option("--name", raidOptions.create.name, "Volume name (at most 16 characters)")->required();
    raidCreate->add_option("--level", raidOptions.create.level, "RAID level (0)")->required();
    raidCreate->add_option("--drives", raidOptions.drives, "Member drives, comma-separated (sata0,sata1)")->required();
    raidCreate->add_option("--strip", raidOptions.create.stripKiB, "Strip size in KiB (4 to 128, a power of two)")
        ->required();
    raidCreate->add_option("--size-mib", raidOptions.create.sizeMiB, "Volume size in MiB; default: all the drives hold")
        ->check(CLI::PositiveNumber);
    raidCreate->add_flag("--force", raidOptions.create.force, "Overwrite metadata the drives already carry");
    CLI::App* raidWrite = raidCommand->add_subcommand("write", "Write a seeded pattern to a volume");
    CLI::App* raidVerify = raidCommand->add_subcommand("verify", "Read a volume back and compare with a seeded pattern");
    for (CLI::App* command : {raidWrite, raidVerify}) {
        command->add_option("--volume", raidOptions.volume, "Volume name")->required();
        command->add_option("--seed", raidOptions.seed, "Pattern seed")->required();
        command->add_option("--mib", raidOptions.mib, "MiB from the volume's start")
            ->required()
            ->check(CLI::PositiveNumber);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    if (describeCommand->parsed()) return describe(options);
    if (raidCommand->parsed()) {
        RaidAction action = raidList->parsed()     ? RaidAction::List
                            : raidCreate->parsed() ? RaidAction::Create
                            : raidWrite->parsed()  ? RaidAction::Write
                                                   : RaidAction::Verify;
        (void)raidVerify;
        return raid(options, action, raidOptions);
    }
    (void)showCommand;  // the default action
    return show(options);
}
