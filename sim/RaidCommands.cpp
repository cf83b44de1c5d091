#include "sim/RaidCommands.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "os/classdisk/ClassDisk.h"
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
    o.document["volumes"] = volumesJson(view)["volumes"];
    o.document["unusedMetadata"] = volumesJson(view)["unusedMetadata"];
    o.text = volumesText(view);
}

int list(const RunContext& context) {
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        const MachineReport report = sim.report();
        if (!report.volumes) return;
        listInto(o, *report.volumes);
        if (o.code == kExitDone && report.volumes->needsAttention()) {
            o.code = kExitAttention;
            o.error = report.volumes->unusedMetadata.empty()
                          ? "a RAID volume is Failed, Degraded or not exposed by the driver"
                          : "drives carry RAID metadata no volume uses";
        }
    };
    return onMachine(context, o, nullptr, [](SimMachine&) {});
}

int create(const RunContext& context, const RaidCreateRequest& request) {
    // Checked against the description before anything is written.
    MachineDescription description;
    try {
        description = context.machineFile.empty() ? MachineDescription::builtIn()
                                                  : MachineDescription::load(context.machineFile);
        RaidFactory::plan(description, request);
    } catch (const DescriptionError& e) {
        return usageError(context, e.what());
    } catch (const RaidRefusal& e) {
        return usageError(context, e.what());
    }
    for (const std::string& name : request.drives) {
        if (std::find(context.missing.begin(), context.missing.end(), name) != context.missing.end()) {
            return usageError(context, "drive " + name +
                                           " is marked missing: a volume is created on drives that are there");
        }
    }
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        const MachineReport report = sim.report();
        if (o.code != kExitDone || !report.volumes) return;
        VolumeView view = *report.volumes;
        std::erase_if(view.volumes, [&](const VolumeInfo& v) { return v.name != request.name; });
        std::erase_if(view.unusedMetadata, [&](const UnusedMetadataInfo& u) {
            return std::find(request.drives.begin(), request.drives.end(), u.drive) == request.drives.end();
        });
        listInto(o, view);
        if (view.volumes.empty()) {
            o.code = kExitAttention;
            o.error = "volume " + request.name + " was written to the drives, but the driver found no such volume";
        } else if (!view.volumes[0].exposed) {
            o.code = kExitAttention;
            o.error = "volume " + request.name + " was written to the drives, but the driver did not expose it (" +
                      view.volumes[0].why + "; " + volumeCondition(view.volumes[0]) + ")";
        }
    };
    return onMachine(
        context, o,
        [&](SimMachine& sim) {
            try {
                RaidFactory::create(sim, request);
            } catch (const RaidRefusal& e) {
                o.code = kExitUsage;
                o.error = e.what();
                return false;
            }
            return true;
        },
        [](SimMachine&) {});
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

int runRaid(const RunContext& context, const RaidRequest& request) {
    switch (request.action) {
        case RaidAction::List: return list(context);
        case RaidAction::Create: return create(context, request.create);
        default: return transfer(context, request);
    }
}

}  // namespace hbxsim
