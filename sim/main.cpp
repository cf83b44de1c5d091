// hbxsim: builds a simulated machine around the hbxvol driver and tells what
// it has. Exit status: 0 a clean run; 1 the machine, the driver or the RAID
// engine failed, an I/O request failed or data differs; 2 a bad command line,
// machine description, state directory or drive image (nothing was done);
// 3 `raid list` found a Failed or refused volume, or drives whose RAID
// metadata no volume uses.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/DiskCommands.h"
#include "sim/MachineDescription.h"
#include "sim/Progress.h"
#include "sim/SafeText.h"
#include "sim/SimMachine.h"
#include "sim/StateDir.h"
#include "sim/raidhost/RaidFactory.h"
#include "sim/raidhost/RaidHost.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAttention = 3;

using hbxsim::jsonText;
using hbxsim::safeText;
using hbxsim::Progress;

struct GlobalOptions {
    std::string machineFile;
    std::string stateDir;
    std::string driverImage;
    bool json = false;
};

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
        for (const auto& notice : sim.notices()) std::cerr << "hbxsim: " << safeText(notice) << "\n";
        sim.inspectPlatform();
        sim.inspectController();
        if (sim.loadDriver()) sim.inspectDisks();
        sim.shutdown();
        report = sim.report();
    } catch (const hbxsim::SimError& e) {
        return fail(options, kExitUsage, e.what());
    }

    if (options.json) {
        std::cout << jsonText(report.toJson()) << "\n";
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
    std::vector<std::string> missing;  // drives kept away for this run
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

std::string joined(const std::vector<std::string>& items, const char* separator = ",") {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + safeText(item);
    return out;
}

std::string levelName(unsigned level) { return "RAID " + std::to_string(level); }

nlohmann::ordered_json volumeJson(const hbxsim::RaidVolumeInfo& v) {
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (const auto& m : v.members) members.push_back(safeText(m));
    nlohmann::ordered_json missing = nlohmann::ordered_json::array();
    for (const auto& m : v.missingMembers) missing.push_back(safeText(m));
    return {{"name", safeText(v.name)}, {"level", v.level},         {"stripKiB", v.stripKiB},
            {"capacityBytes", v.capacityBytes}, {"members", members}, {"missingMembers", missing},
            {"state", v.state},         {"mode", v.mode},           {"exposed", v.exposed},
            {"refused", v.refused}};
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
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

std::string volumesText(const std::vector<hbxsim::RaidVolumeInfo>& volumes,
                        const std::vector<hbxsim::RefusedDriveInfo>& refused) {
    std::string out;
    if (volumes.empty() && refused.empty()) return "No RAID volumes.\n";
    if (!volumes.empty()) {
        std::vector<std::vector<std::string>> rows = {{"VOLUME", "LEVEL", "STRIP", "CAPACITY", "MEMBERS", "STATE"}};
        for (const auto& v : volumes) {
            std::string state = v.state;
            if (v.refused) state += " (the RAID engine does not serve " + levelName(v.level) + ")";
            if (!v.missingMembers.empty()) state += " (missing: " + joined(v.missingMembers) + ")";
            if (!v.exposed && !v.refused) state += " (not exposed)";
            rows.push_back({safeText(v.name), levelName(v.level),
                            v.stripKiB != 0 ? std::to_string(v.stripKiB) + " KiB" : "-",
                            v.refused ? "-" : hbxsim::formatSize(v.capacityBytes), joined(v.members), state});
        }
        out += table(rows);
    }
    if (!refused.empty()) {
        out += (out.empty() ? "" : "\n") + std::string("Drives whose RAID metadata no volume uses:\n");
        for (const auto& r : refused) {
            out += "  " + safeText(r.drive) + ": " + r.reason;
            std::vector<std::string> described;
            for (const auto& v : r.volumes) described.push_back("'" + safeText(v.name) + "' " + levelName(v.level));
            if (!described.empty()) out += "; it describes " + joined(described, ", ");
            out += "\n";
        }
    }
    return out;
}

// What a failed request means for the user: the volume's state and the
// members it lacks, with the engine's codes behind.
std::string ioFailure(hbxsim::RaidHost& host, const std::string& volume, bool writing, uint64_t offset,
                      const hbxsim::RaidIoResult& r) {
    std::string text = std::string(writing ? "write" : "read") + " at byte " + std::to_string(offset) + " of " +
                       safeText(volume);
    if (!r.completed) return text + " never completed";
    hbxsim::RaidVolumeInfo info;
    if (host.findVolume(volume, &info)) {
        text += " failed: the volume is " + info.state;
        if (!info.missingMembers.empty()) {
            text += ", member" + std::string(info.missingMembers.size() == 1 ? " " : "s ") + joined(info.missingMembers) +
                    (info.missingMembers.size() == 1 ? " is" : " are") + " missing";
        }
    } else {
        text += " failed";
    }
    char codes[64];
    std::snprintf(codes, sizeof codes, " (engine status %u, detail 0x%X)", r.status, r.detail);
    return text + codes;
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
    std::vector<std::string> missing;
    for (const std::string& item : raidOptions.missing) {
        std::stringstream list(item);
        for (std::string name; std::getline(list, name, ',');) {
            if (description.findDrive(name) == nullptr) {
                return fail(options, kExitUsage, "--missing: the machine has no drive named '" + name + "'");
            }
            missing.push_back(name);
        }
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
        for (const std::string& name : drives) {
            if (std::find(missing.begin(), missing.end(), name) != missing.end()) {
                return fail(options, kExitUsage, "drive " + name + " is marked missing: a volume is created on drives that are there");
            }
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
        for (const auto& notice : sim.notices()) std::cerr << "hbxsim: " << safeText(notice) << "\n";
        if (action == RaidAction::Create) {
            try {
                hbxsim::RaidFactory::create(sim, raidOptions.create);
            } catch (const hbxsim::RaidRefusal& e) {
                return fail(options, kExitUsage, e.what());
            }
        }
        hbxsim::RaidHost host(sim, missing);
        if (!host.start()) {
            failure = "the RAID engine did not start: " + host.error();
            code = kExitFailed;
        } else if (action == RaidAction::List || action == RaidAction::Create) {
            std::vector<hbxsim::RaidVolumeInfo> volumes = host.volumes();
            std::vector<hbxsim::RefusedDriveInfo> refused = host.refusedDrives();
            if (action == RaidAction::Create) {
                std::erase_if(volumes, [&](const auto& v) { return v.name != raidOptions.create.name; });
                std::erase_if(refused, [&](const auto& r) {
                    return std::find(raidOptions.create.drives.begin(), raidOptions.create.drives.end(), r.drive) ==
                           raidOptions.create.drives.end();
                });
                if (volumes.empty()) {
                    failure = "volume " + raidOptions.create.name +
                              " was written to the drives, but the RAID engine did not build it";
                    code = kExitAttention;
                } else if (volumes[0].refused) {
                    failure = "volume " + raidOptions.create.name + " was written to the drives, but the RAID engine " +
                              "does not serve " + levelName(volumes[0].level) + " yet";
                    code = kExitAttention;
                }
            } else {
                const bool failedVolume = std::any_of(volumes.begin(), volumes.end(), [](const auto& v) {
                    return v.refused || v.state.starts_with("Failed");
                });
                if (failedVolume || !refused.empty()) {
                    failure = failedVolume ? "a RAID volume is Failed or refused" : "drives carry RAID metadata no volume uses";
                    code = kExitAttention;
                }
            }
            out["volumes"] = nlohmann::ordered_json::array();
            for (const auto& v : volumes) out["volumes"].push_back(volumeJson(v));
            out["refusedDrives"] = nlohmann::ordered_json::array();
            for (const auto& r : refused) {
                nlohmann::ordered_json described = nlohmann::ordered_json::array();
                for (const auto& v : r.volumes) {
                    described.push_back({{"name", safeText(v.name)}, {"level", v.level}, {"members", v.members}});
                }
                out["refusedDrives"].push_back({{"drive", r.drive}, {"reason", r.reason}, {"volumes", described}});
            }
            text = volumesText(volumes, refused);
        } else {
            hbxsim::RaidVolumeInfo volume;
            if (!host.findVolume(raidOptions.volume, &volume)) {
                return fail(options, kExitUsage, "no RAID volume named '" + raidOptions.volume + "'");
            }
            const uint64_t bytes = raidOptions.mib << 20;
            if (volume.refused) {
                failure = "volume " + volume.name + " is " + levelName(volume.level) +
                          ", which the RAID engine does not serve yet";
                code = kExitFailed;
            } else if (raidOptions.mib > (volume.capacityBytes >> 20)) {
                return fail(options, kExitUsage, "--mib " + std::to_string(raidOptions.mib) + " is more than volume " +
                                                     volume.name + " holds (" +
                                                     std::to_string(volume.capacityBytes >> 20) + " MiB)");
            }
            const bool writing = action == RaidAction::Write;
            constexpr uint64_t kChunk = 8u << 20;
            std::vector<uint8_t> expected;
            std::vector<uint8_t> data;
            uint64_t mismatchAt = UINT64_MAX;
            Progress progress(std::string(writing ? "Writing " : "Verifying ") + safeText(volume.name), bytes);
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
                    failure = ioFailure(host, volume.name, writing, offset, r);
                    code = kExitFailed;
                } else if (!writing && data != expected) {
                    auto at = std::mismatch(data.begin(), data.end(), expected.begin());
                    mismatchAt = offset + static_cast<uint64_t>(at.first - data.begin());
                    failure = "data differs from the pattern of seed " + std::to_string(raidOptions.seed) +
                              " at byte " + std::to_string(mismatchAt);
                    code = kExitFailed;
                }
                progress.update(offset + n);
            }
            progress.finish();
            out["volume"] = safeText(volume.name);
            out["seed"] = raidOptions.seed;
            out["bytes"] = bytes;
            out[writing ? "written" : "verified"] = code == 0;
            if (mismatchAt != UINT64_MAX) out["mismatchAt"] = mismatchAt;
            if (code == 0) {
                text = std::string(writing ? "Wrote " : "Verified ") + std::to_string(raidOptions.mib) + " MiB " +
                       (writing ? "to " : "on ") + safeText(volume.name) + " (seed " + std::to_string(raidOptions.seed) +
                       ")" + (volume.missingMembers.empty() ? "" : " with " + joined(volume.missingMembers) + " missing") +
                       ".\n";
            }
        }
        if (raidOptions.trace) {
            for (const auto& [level, line] : host.traceLines()) {
                std::cerr << "engine[" << level << "] " << safeText(line) << "\n";
            }
        }
        if (host.engineCheckFailed() && (code == 0 || code == kExitAttention)) {
            failure = "the RAID engine reported a failed check";
            code = kExitFailed;
        }
        host.stop();
        if (!sim.shutdown()) {
            for (const auto& p : sim.problems()) std::cerr << "hbxsim: " << safeText(p) << "\n";
            if (code == 0 || code == kExitAttention) failure = "the run was not clean";
            code = kExitFailed;
        }
    } catch (const hbxsim::SimError& e) {
        return fail(options, kExitUsage, e.what());
    }
    out["clean"] = code == 0;
    if (code != 0 && !failure.empty()) {
        out["error"] = safeText(failure);
        std::cerr << "hbxsim: " << safeText(failure) << "\n";
    }
    if (options.json) {
        std::cout << jsonText(out) << "\n";
    } else {
        std::cout << text;
    }
    return code;
}

// Command-line values checked with plain messages.
CLI::Validator wholeNumber(uint64_t least) {
    return CLI::Validator(
        [least](std::string& value) -> std::string {
            const bool digits = !value.empty() && value.size() <= 19 &&
                                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || std::stoull(value) < least) {
                return "must be a whole number from " + std::to_string(least) + " up, not '" + safeText(value) + "'";
            }
            return "";
        },
        "NUMBER");
}

CLI::Validator notBlank() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            const bool blank = std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == ' ' || c == '\t'; });
            return blank ? "must not be blank" : "";
        },
        "TEXT");
}

std::string commandList(const CLI::App* app) {
    std::string list;
    for (const CLI::App* sub : app->get_subcommands({})) list += (list.empty() ? "" : ", ") + sub->get_name();
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"hbxsim - a simulated PC with the hbxvol storage driver"};
    app.footer(
        "Without a command hbxsim shows the machine. Drive images and machine state persist in the state\n"
        "directory: --state, else $HBXSIM_STATE, else ./state. Exit status: 0 done; 1 the machine, driver or\n"
        "engine failed, or an I/O request failed or data differs; 2 bad command line, description, state\n"
        "directory or drive image; 3 raid list found a Failed or refused volume or unused RAID metadata.");
    GlobalOptions options;
    app.add_option("-m,--machine", options.machineFile, "Machine description (TOML); default: the built-in machine")
        ->check(CLI::ExistingFile);
    app.add_option("-s,--state", options.stateDir, "State directory (drive images, firmware variables)")
        ->check(notBlank());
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
    raidCommand->add_option("--missing", raidOptions.missing,
                            "Keep this drive away for the run, as if pulled (repeatable, or comma-separated)");
    CLI::App* raidList = raidCommand->add_subcommand("list", "Start the engine and list the volumes it finds");
    CLI::App* raidCreate =
        raidCommand->add_subcommand("create", "Write a new volume's metadata to drives and show the volume found");
    std::string levelHelp = "RAID level:";
    for (const auto& rule : hbxsim::raidLevelRules()) {
        levelHelp += std::string(" ") + std::to_string(rule.level) + " (" + rule.members + ")";
        if (rule.level != hbxsim::raidLevelRules().back().level) levelHelp += ",";
    }
    raidCreate->add_option("--name", raidOptions.create.name, "Volume name (at most 16 characters)")
        ->required()
        ->check(notBlank());
    raidCreate->add_option("--level", raidOptions.create.level, levelHelp)->required()->check(wholeNumber(0));
    raidCreate->add_option("--drives", raidOptions.drives, "Member drives, comma-separated (sata0,sata1)")
        ->required()
        ->check(notBlank());
    raidCreate->add_option("--strip", raidOptions.create.stripKiB, "Strip size in KiB (4 to 128, a power of two)")
        ->required()
        ->check(wholeNumber(1));
    raidCreate->add_option("--spans", raidOptions.create.spans, "Levels 30 and 50: number of spans (default 2)")
        ->check(wholeNumber(2));
    raidCreate->add_option("--size-mib", raidOptions.create.sizeMiB, "Volume size in MiB; default: all the drives hold")
        ->check(wholeNumber(1));
    raidCreate->add_flag("--force", raidOptions.create.force, "Overwrite metadata the drives already carry");
    CLI::App* raidWrite = raidCommand->add_subcommand("write", "Write a seeded pattern to a volume");
    CLI::App* raidVerify = raidCommand->add_subcommand("verify", "Read a volume back and compare with a seeded pattern");
    for (CLI::App* command : {raidWrite, raidVerify}) {
        command->add_option("--volume", raidOptions.volume, "Volume name")->required()->check(notBlank());
        command->add_option("--seed", raidOptions.seed, "Pattern seed (a whole number)")
            ->required()
            ->check(wholeNumber(0));
        command->add_option("--mib", raidOptions.mib, "MiB from the volume's start")
            ->required()
            ->check(wholeNumber(1));
    }

    CLI::App* diskCommand =
        app.add_subcommand("disk", "Copy between a host file and a disk the driver exposes, through the class layer");
    diskCommand->require_subcommand(1);
    hbxsim::DiskCopyRequest copy;
    uint64_t copyBytes = 0;
    CLI::App* diskWrite = diskCommand->add_subcommand("write", "Write a host file's bytes to a disk (like dd)");
    CLI::App* diskRead = diskCommand->add_subcommand("read", "Read a disk's bytes into a host file (like dd)");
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

    CLI::App* scsiCommand =
        app.add_subcommand("scsi", "Send one SCSI command to a disk through the class layer's pass-through path");
    hbxsim::ScsiRequest scsi;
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
    dataInOption->excludes(dataOutOption);
    scsiCommand->add_flag("--hex", scsi.hex, "Only what sg3_utils' --inhex reads: data as hex, the rest as comments");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError& e) {
        // A word hbxsim does not know: say which commands there are.
        const CLI::App* where = raidCommand->parsed() ? raidCommand : diskCommand->parsed() ? diskCommand : &app;
        std::cerr << "hbxsim: unknown command or argument: " << safeText(e.what()) << "\n"
                  << "hbxsim: "
                  << (where == raidCommand ? "raid commands" : where == diskCommand ? "disk commands" : "commands")
                  << " are: " << commandList(where) << " (--help tells more)\n";
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        const bool noRaidCommand = raidCommand->parsed() && raidCommand->get_subcommands().empty();
        const bool noDiskCommand = diskCommand->parsed() && diskCommand->get_subcommands().empty();
        if (noRaidCommand) {
            std::cerr << "hbxsim: raid needs one of its commands: " << commandList(raidCommand)
                      << " (hbxsim raid --help tells more)\n";
        } else if (noDiskCommand) {
            std::cerr << "hbxsim: disk needs one of its commands: " << commandList(diskCommand)
                      << " (hbxsim disk --help tells more)\n";
        } else {
            std::cerr << "hbxsim: " << safeText(e.what()) << "\n";
        }
        return kExitUsage;
    }

    if (describeCommand->parsed()) return describe(options);
    const hbxsim::RunContext context{options.machineFile, options.stateDir, options.driverImage, options.json};
    if (diskCommand->parsed()) {
        copy.write = diskWrite->parsed();
        if (*bytesOption) copy.bytes = copyBytes;
        return hbxsim::runDiskCopy(context, copy);
    }
    if (scsiCommand->parsed()) {
        if (scsi.hex && options.json) {
            std::cerr << "hbxsim: --hex and --json: choose one way to print the reply\n";
            return kExitUsage;
        }
        if (*dataInOption) scsi.dataIn = dataIn;
        return hbxsim::runScsi(context, scsi);
    }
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
