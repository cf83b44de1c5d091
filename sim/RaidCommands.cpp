#include "sim/RaidCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "os/classdisk/ClassDisk.h"
#include "sim/Management.h"
#include "sim/SafeText.h"
#include "sim/SimMachine.h"
#include "sim/VolumeView.h"

namespace hbxsim {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + safeText(item);
    return out;
}

// What a volume lacks, for a message: "the volume is Failed, member nvme1 is missing".
std::string volumeCondition(const VolumeInfo& v) {
    std::string text = "the volume is " + v.state;
    if (!v.missingMembers.empty()) {
        const bool one = v.missingMembers.size() == 1;
        text += std::string(", member") + (one ? " " : "s ") + joined(v.missingMembers) + (one ? " is" : " are") +
                " missing";
    }
    return text;
}

void listInto(CommandOutcome& o, const VolumeView& view) {
    const nlohmann::ordered_json all = volumesJson(view);
    for (const auto& [key, value] : all.items()) o.document[key] = value;
    o.text = volumesText(view);
}

// The volumes as the report has them after the power-off: from the management interface when
// the driver answered it, else from the drives' metadata (said on standard error).
void reportVolumes(CommandOutcome& o, SimMachine& sim, const std::function<bool(const VolumeInfo&)>& keep = nullptr) {
    const MachineReport report = sim.report();
    if (!report.volumes) return;
    VolumeView view = *report.volumes;
    if (view.source != "management" && !view.managementError.empty()) {
        std::cerr << "hbxsim: the driver did not answer management requests (" << safeText(view.managementError)
                  << "); the volumes are read from the drives' metadata\n";
    }
    if (keep) std::erase_if(view.volumes, [&](const VolumeInfo& v) { return !keep(v); });
    listInto(o, view);
}

int list(const RunContext& context) {
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        reportVolumes(o, sim);
        const MachineReport report = sim.report();
        if (o.code == kExitDone && report.volumes && report.volumes->needsAttention()) {
            o.code = kExitAttention;
            o.error = report.volumes->unusedMetadata.empty()
                          ? "a RAID volume is Failed, Degraded or not exposed by the driver"
                          : "drives carry RAID metadata no volume uses";
        }
    };
    return onMachine(context, o, nullptr, [](SimMachine& sim) { sim.inspectManagement(); });
}

// After a change: the class layer finds the units again (a new volume's, or a deleted one's
// gone), then the engine's view is read for the report.
void settleAndInspect(SimMachine& sim) {
    sim.machine().runUntilIdle(10 * 10'000'000LL);
    sim.inspectDisks();
}

int create(const RunContext& context, const RaidCreateOptions& request) {
    // What hbxsim can tell before anything boots; the rest is the engine's to refuse.
    const auto& levels = managedRaidLevels();
    if (std::find(levels.begin(), levels.end(), request.level) == levels.end()) {
        return usageError(context, "RAID level " + std::to_string(request.level) +
                                       " is not supported (levels: 0, 1, 5, 10)");
    }
    if (request.name.size() > 16) {
        return usageError(context, "--name: '" + safeText(request.name) + "' is longer than 16 characters");
    }
    if (request.sizeMiB > 0x7FFFFFFF) {
        return usageError(context, "--size-mib " + std::to_string(request.sizeMiB) + " is larger than the engine takes");
    }
    if (std::string why = checkDrives(context, request.drives); !why.empty()) return usageError(context, why);
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        if (o.code != kExitDone) return;
        reportVolumes(o, sim, [&](const VolumeInfo& v) { return v.name == request.name; });
        const MachineReport report = sim.report();
        const VolumeInfo* volume = report.volumes ? report.volumes->find(request.name) : nullptr;
        if (volume == nullptr) {
            o.code = kExitFailed;
            o.error = "the driver created volume " + request.name + " but does not report it";
        } else if (!volume->exposed) {
            o.code = kExitAttention;
            o.error = "the driver created volume " + request.name + " but did not expose it (" + volume->why + ")";
        }
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        ManagedCreate create;
        create.name = request.name;
        create.level = request.level;
        create.stripKiB = request.stripKiB;
        create.sizeMiB = request.sizeMiB == 0 ? -1 : static_cast<int32_t>(request.sizeMiB);
        for (const std::string& drive : request.drives) {
            const auto disks = managedDisksOf(sim.fullDescription(), config, drive);
            bool placeholder = false;
            if (disks.empty() || driveNamedBySerial(sim.fullDescription(), disks[0]->serial, &placeholder) == nullptr ||
                placeholder) {
                throw UsageProblem("the RAID engine does not know drive " + drive);
            }
            create.diskIndexes.push_back(disks[0]->index);
        }
        createVolume(client, config, create);
        o.doneText = "Created volume " + safeText(request.name) + ".\n";
        o.doneKey = "created";
        settleAndInspect(sim);
    });
}

const ManagedVolume* volumeNamed(const ManagedConfiguration& config, const std::string& name) {
    const ManagedVolume* volume = config.volume(name);
    if (volume == nullptr) {
        std::string names;
        for (const auto& v : config.volumes) names += (names.empty() ? "" : ", ") + safeText(v.name);
        throw UsageProblem("no RAID volume named '" + name + "'" +
                           (names.empty() ? std::string(" (the driver reports none)") : " (volumes: " + names + ")"));
    }
    return volume;
}

int remove(const RunContext& context, const RaidRequest& request) {
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        if (o.code == kExitDone) reportVolumes(o, sim);
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        deleteVolume(client, *volumeNamed(config, request.volume));
        o.doneText = "Deleted volume " + safeText(request.volume) + ".\n";
        o.doneKey = "deleted";
        settleAndInspect(sim);
    });
}

int rename(const RunContext& context, const RaidRequest& request) {
    if (request.newName.size() > 16) {
        return usageError(context, "--name: '" + safeText(request.newName) + "' is longer than 16 characters");
    }
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        if (o.code == kExitDone) reportVolumes(o, sim, [&](const VolumeInfo& v) { return v.name == request.newName; });
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        renameVolume(client, *volumeNamed(config, request.volume), request.newName);
        o.doneText = "Renamed volume " + safeText(request.volume) + " to " + safeText(request.newName) + ".\n";
        o.doneKey = "renamed";
        settleAndInspect(sim);
    });
}

int transfer(const RunContext& context, const RaidRequest& request) {
    const bool writing = request.action == RaidAction::Write;
    CommandOutcome o;
    return onMachine(context, o, nullptr, [&](SimMachine& sim) {
        const VolumeView view = sim.volumes();
        const VolumeInfo* volume = view.find(request.volume);
        if (volume == nullptr) {
            o.code = kExitUsage;
            o.error = "no RAID volume named '" + request.volume + "'";
            return;
        }
        const DiskInfo* info = volume->exposed ? sim.disks()->find(volume->unit) : nullptr;
        hbxos::ClassDisk* disk = info != nullptr ? sim.disks()->classDisk(*info) : nullptr;
        if (disk == nullptr) {
            o.code = kExitFailed;
            o.error = std::string(writing ? "cannot write " : "cannot read ") + safeText(volume->name) +
                      ": the driver does not expose it (" + volumeCondition(*volume) + ")";
            return;
        }
        const uint64_t bytes = request.mib << 20;
        if (request.mib > (info->bytes() >> 20)) {
            o.code = kExitUsage;
            o.error = "--mib " + std::to_string(request.mib) + " is more than volume " + safeText(volume->name) +
                      " holds (" + std::to_string(info->bytes() >> 20) + " MiB)";
            return;
        }
        o.document["volume"] = safeText(volume->name);
        o.document["disk"] = safeText(info->name);
        o.document["unit"] = info->unit;
        o.document["seed"] = request.seed;
        o.document["bytes"] = bytes;
        std::vector<uint8_t> expected;
        uint64_t mismatchAt = UINT64_MAX;
        const TransferResult moved = transferWithDisk(
            *disk, *info, writing, 0, bytes,
            [&](uint8_t* data, size_t n, uint64_t done) -> std::string {
                if (writing) {
                    fillPattern(request.seed, done, data, n);
                    return "";
                }
                expected.resize(n);
                fillPattern(request.seed, done, expected.data(), n);
                if (std::memcmp(expected.data(), data, n) == 0) return "";
                const auto at = std::mismatch(data, data + n, expected.begin());
                mismatchAt = done + static_cast<uint64_t>(at.first - data);
                return "data differs from the pattern of seed " + std::to_string(request.seed) + " at byte " +
                       std::to_string(mismatchAt);
            },
            std::string(writing ? "Writing " : "Verifying ") + safeText(volume->name));
        if (!moved.error.empty()) {
            o.code = kExitFailed;
            o.error = moved.error;
            if (moved.ioFailed && !volume->missingMembers.empty()) o.error += ": " + volumeCondition(*volume);
        }
        o.doneKey = writing ? "written" : "verified";
        if (mismatchAt != UINT64_MAX) o.document["mismatchAt"] = mismatchAt;
        o.doneText = std::string(writing ? "Wrote " : "Verified ") + std::to_string(request.mib) + " MiB " +
                     (writing ? "to " : "on ") + safeText(volume->name) + " (seed " + std::to_string(request.seed) +
                     ")" + (volume->missingMembers.empty() ? "" : " with " + joined(volume->missingMembers) + " missing") +
                     ".\n";
    });
}

}  // namespace

void fillPattern(uint64_t seed, uint64_t byteOffset, uint8_t* data, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 8) {
        uint64_t z = seed * 0x9E3779B97F4A7C15ull + (byteOffset + i) / 8 + 1;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(data + i, &z, std::min<size_t>(8, bytes - i));
    }
}

std::vector<const ManagedDisk*> managedDisksOf(const MachineDescription& machine, const ManagedConfiguration& config,
                                               const std::string& drive) {
    std::vector<const ManagedDisk*> own, standIns;
    for (const ManagedDisk& disk : config.disks) {
        bool placeholder = false;
        const DriveDescription* d = driveNamedBySerial(machine, disk.serial, &placeholder);
        if (d == nullptr || d->name != drive) continue;
        (placeholder ? standIns : own).push_back(&disk);
    }
    own.insert(own.end(), standIns.begin(), standIns.end());
    return own;
}

std::string checkDrives(const RunContext& context, const std::vector<std::string>& drives) {
    MachineDescription description;
    try {
        description = context.machineFile.empty() ? MachineDescription::builtIn()
                                                  : MachineDescription::load(context.machineFile);
    } catch (const DescriptionError& e) {
        return e.what();
    }
    for (const std::string& name : drives) {
        if (description.findDrive(name) == nullptr) {
            return "no drive named '" + name + "' (drives: " + driveList(description) + ")";
        }
        if (std::count(drives.begin(), drives.end(), name) > 1) return "--drives names " + name + " twice";
        if (std::find(context.missing.begin(), context.missing.end(), name) != context.missing.end()) {
            return "drive " + name + " is marked missing: the engine acts on drives that are there";
        }
    }
    return "";
}

std::string driveList(const MachineDescription& machine) {
    std::string names;
    for (const auto& d : machine.drives) names += (names.empty() ? "" : ", ") + safeText(d.name);
    return names;
}

const std::vector<unsigned>& managedRaidLevels() {
    static const std::vector<unsigned> levels = {0, 1, 5, 10};
    return levels;
}

int onManagement(const RunContext& context, CommandOutcome& o,
                 const std::function<void(SimMachine&, ManagementClient&, const ManagedConfiguration&)>& work) {
    return onMachine(context, o, nullptr, [&](SimMachine& sim) {
        hbxos::StorPortAdapter* adapter = sim.driverAdapter();
        if (adapter == nullptr) {
            o.code = kExitFailed;
            o.error = "the driver has no started adapter";
            return;
        }
        ManagementClient client = ManagementClient::onAdapter(*adapter);
        // A request the engine works on for long (seconds of virtual time) shows that it waits.
        const bool terminal = ::isatty(STDERR_FILENO) == 1;
        bool waited = false;
        client.onWait = [&](uint32_t actions, uint32_t pending, unsigned polls) {
            if (!terminal || polls % 100 != 0) return;
            waited = true;
            std::cerr << "\rWaiting for the RAID engine: " << actions << " action" << (actions == 1 ? "" : "s")
                      << " in progress, " << pending << " disk action" << (pending == 1 ? "" : "s") << " pending, "
                      << polls / 100 << " s   " << std::flush;
        };
        const bool ran = sim.machine().runGuarded([&] {
            try {
                const ManagedConfiguration config = readConfiguration(client);
                work(sim, client, config);
            } catch (const UsageProblem& e) {
                o.code = kExitUsage;
                o.error = e.what();
            } catch (const ManagementRefusal& e) {
                o.code = kExitUsage;
                o.error = std::string("the driver refused: ") + e.what() + " (result code " + std::to_string(e.code) + ")";
                o.document["resultCode"] = e.code;
                o.document["resultText"] = safeText(e.what());
            } catch (const ManagementFailure& e) {
                o.code = kExitFailed;
                o.error = e.what();
            }
        });
        if (waited) std::cerr << "\r" << std::string(78, ' ') << "\r" << std::flush;
        if (!ran) {
            o.code = kExitFailed;
            o.error = "the machine stopped during the management request";
            return;
        }
        sim.inspectManagement();
    });
}

int runInfo(const RunContext& context) {
    CommandOutcome o;
    return onManagement(context, o, [&](SimMachine&, ManagementClient& client, const ManagedConfiguration&) {
        const CsmiDriverInfo driver = client.driverInfo();
        const CsmiControllerConfig controller = client.controllerConfig();
        auto version = [](const std::array<uint16_t, 4>& v) {
            return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                   std::to_string(v[3]);
        };
        char board[16], address[32], memory[24], flags[16];
        std::snprintf(board, sizeof board, "%04x", controller.boardId);
        std::snprintf(address, sizeof address, "%02x:%02x.%x", controller.bus, controller.device, controller.function);
        std::snprintf(memory, sizeof memory, "0x%llx", static_cast<unsigned long long>(controller.baseMemoryAddress));
        std::snprintf(flags, sizeof flags, "0x%x", controller.controllerFlags);
        const std::string driverVersion = version({driver.major, driver.minor, driver.build, driver.release});
        const std::string csmiVersion = std::to_string(driver.csmiMajor) + "." + std::to_string(driver.csmiMinor);
        o.document["driver"] = {{"name", safeText(driver.name)},
                                {"description", safeText(driver.description)},
                                {"version", driverVersion},
                                {"csmiVersion", csmiVersion}};
        o.document["controller"] = {{"boardId", board},
                                    {"pciAddress", address},
                                    {"baseMemoryAddress", memory},
                                    {"controllerClass", controller.controllerClass},
                                    {"ioBusType", controller.ioBusType},
                                    {"slot", controller.slotNumber},
                                    {"flags", flags},
                                    {"firmwareVersion", version(controller.revision)},
                                    {"serialNumber", safeText(controller.serialNumber)}};
        o.text = "Driver (CSMI)\n  name         " + safeText(driver.name) + "\n  description  " +
                 safeText(driver.description) + "\n  version      " + driverVersion + "\n  CSMI         " + csmiVersion +
                 "\n\nController (CSMI)\n  board id     " + board + "\n  PCI address  " + address +
                 "\n  memory       " + memory + "\n  class        " + std::to_string(controller.controllerClass) +
                 ", bus type " + std::to_string(controller.ioBusType) + ", flags " + flags + "\n  firmware     " +
                 version(controller.revision) + "\n";
    });
}

int runRaid(const RunContext& context, const RaidRequest& request) {
    switch (request.action) {
        case RaidAction::List: return list(context);
        case RaidAction::Create: return create(context, request.create);
        case RaidAction::Delete: return remove(context, request);
        case RaidAction::Rename: return rename(context, request);
        default: return transfer(context, request);
    }
}

}  // namespace hbxsim
