/*
 * Carries out the raid commands on a simulated machine, through the driver's management interface
 * or a volume's disk, and gathers the result in a CommandOutcome. runRaid picks the command
 * function; those that manage volumes hand a callback to onManagement, which boots, reads the
 * configuration, runs the callback under guard and turns its exceptions into an exit code and
 * message. The callback runs while the machine is up; o.after, where a command sets it, adds the
 * volume table from the report later, so what both need lives in locals captured by reference.
 * Long engine operations are followed by watchBackground, which polls the migration state and
 * advances virtual time between looks.
 */
#include "sim/RaidCommands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "os/classdisk/ClassDisk.h"
#include "sim/CacheCommands.h"
#include "sim/Management.h"
#include "sim/RaidFactory.h"
#include "sim/RecoveryCommands.h"
#include "sim/SafeText.h"
#include "sim/SimMachine.h"
#include "sim/VolumeView.h"

namespace hbxsim {

namespace {

// Every item goes through safeText, so the result can be put straight into a message. The
// separator is added only once something has been written, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* between = ",") {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += between;
        out += safeText(item);
    }
    return out;
}

// What a volume lacks, for a message: "the volume is Failed, member nvme1 is missing".
std::string volumeCondition(const VolumeInfo& v) {
    std::string text = "the volume is " + v.state;
    if (!v.missingMembers.empty()) {
        // One missing drive reads ", member nvme1 is missing"; two read ", members nvme1,nvme2 are
        // missing".
        const bool one = v.missingMembers.size() == 1;
        text += std::string(", member") + (one ? " " : "s ") + joined(v.missingMembers) + (one ? " is" : " are") +
                " missing";
    }
    return text;
}

// Copies the view key by key instead of replacing the document, so entries a command made earlier,
// such as the array number from create, stay unless the view uses the same key. The text is
// replaced outright, so a caller that wants more text must append it afterwards.
void listInto(CommandOutcome& o, const VolumeView& view) {
    const nlohmann::ordered_json all = volumesJson(view);
    for (const auto& [key, value] : all.items()) o.document[key] = value;
    o.text = volumesText(view);
}

// The volumes as the report has them after the power-off: from the management interface when
// the driver answered it, else from the drives' metadata (said on standard error).
void reportVolumes(CommandOutcome& o, SimMachine& sim, const std::function<bool(const VolumeInfo&)>& keep = nullptr,
                   const std::function<void(VolumeInfo&)>& adjust = nullptr) {
    const MachineReport report = sim.report();
    // Without volumes in the report the outcome stays exactly as the command left it, with no
    // table.
    if (!report.volumes) return;
    VolumeView view = *report.volumes;
    if (view.source != "management" && !view.managementError.empty()) {
        std::cerr << "hbxsim: the driver did not answer management requests (" << safeText(view.managementError)
                  << "); the volumes are read from the drives' metadata\n";
    }
    // Filtering comes first, so adjust touches only the rows that will be shown.
    if (keep) std::erase_if(view.volumes, [&](const VolumeInfo& v) { return !keep(v); });
    if (adjust) std::for_each(view.volumes.begin(), view.volumes.end(), adjust);
    listInto(o, view);
}

// Declared ahead because list calls it, while its body needs the helpers of the background section
// further down.
void measureRates(SimMachine& sim);

// Shows all volumes and any recovery setup. The recovery figures are read while the machine runs
// and wait in a local until o.after puts them behind the table. Volumes in trouble change the exit
// code to attention without making the command a failure.
int list(const RunContext& context) {
    CommandOutcome o;
    std::vector<RecoveryInfo> recovery;
    o.after = [&](SimMachine& sim) {
        reportVolumes(o, sim);
        // Must follow reportVolumes, which overwrites the text; the other way round this section
        // would be lost.
        if (!recovery.empty()) {
            o.document["recovery"] = recoveryJson(recovery);
            o.text += recoveryText(recovery);
        }
        const MachineReport report = sim.report();
        // Only a run that went well so far is turned into an attention result, so an earlier error
        // keeps its own code and message.
        if (o.code == kExitDone && report.volumes && report.volumes->needsAttention()) {
            o.code = kExitAttention;
            // When there is unused metadata its message wins, even if a volume is Degraded at the
            // same time.
            o.error = report.volumes->unusedMetadata.empty()
                          ? "a RAID volume is Failed, Degraded or not exposed by the driver"
                          : "drives carry RAID metadata no volume uses";
        }
    };
    return onMachine(context, o, nullptr, [&](SimMachine& sim) {
        // The order matters: measureRates looks for background work in the managed view and
        // returns at once when there is no view.
        sim.inspectManagement();
        measureRates(sim);
        recovery = inspectRecovery(sim);
    });
}

// After a change: the class layer finds the units again (a new volume's, or a deleted one's
// gone), then the engine's view is read for the report.
void settleAndInspect(SimMachine& sim) {
    // The machine runs on first and the disks are inspected second; the other order would record
    // the disks as they stood before the change.
    sim.machine().runUntilIdle(10 * 10'000'000LL);
    sim.inspectDisks();
}

// The drive names of an engine array's members, in the engine's disk order.
std::vector<std::string> arrayDrives(const MachineDescription& machine, const ManagedConfiguration& config,
                                     int32_t array) {
    std::vector<std::string> names;
    for (const ManagedDisk& disk : config.disks) {
        if (disk.arrayIndex != array) continue;
        bool placeholder = false;
        const DriveDescription* d = driveNamedBySerial(machine, disk.serial, &placeholder);
        // A serial that matches no described drive still gets an entry, so the list is as long as
        // the array. The placeholder flag is left unread, since for a message the drive's name
        // serves in both cases.
        names.push_back(d != nullptr ? d->name : "serial " + disk.serial);
    }
    return names;
}

// The strips and member counts the engine takes for a new array, in words.
std::string levelRule(unsigned level) {
    // Wording for messages only: nothing tests a request against this text. A level not listed
    // gives an empty string, which the callers treat as having no reason to offer.
    switch (level) {
        case 0: return "RAID 0 takes 1 to 6 drives with a strip of 4, 8, 16, 32, 64 or 128 KiB";
        case 1: return "RAID 1 takes 2 drives with a strip of 64 KiB";
        case 5: return "RAID 5 takes 3 to 6 drives with a strip of 16, 32, 64 or 128 KiB";
        case 10: return "RAID 10 takes 4 drives with a strip of 4, 8, 16, 32 or 64 KiB";
        default: return "";
    }
}

// Where a new volume goes: into an existing array when the drives are its members (or
// --array names it), else into a new array of the drives. A drive of an array is not taken
// from under its volumes: naming some of an array's drives, or drives of two arrays, is
// refused with what the array holds.
void planCreate(const MachineDescription& machine, const ManagedConfiguration& config, const RaidCreateOptions& request,
                ManagedCreate& create) {
    std::vector<const ManagedDisk*> named;
    for (const std::string& drive : request.drives) {
        // managedDisksOf puts a drive's own records ahead of placeholders, so a placeholder in
        // front means the engine has no record of the drive itself, and the name is refused just
        // like an unknown one.
        const auto disks = managedDisksOf(machine, config, drive);
        bool placeholder = false;
        if (disks.empty() || driveNamedBySerial(machine, disks[0]->serial, &placeholder) == nullptr || placeholder) {
            throw UsageProblem("the RAID engine does not know drive " + drive);
        }
        named.push_back(disks[0]);
    }
    // Compared as int32_t because a disk's arrayIndex is signed, with a negative value for a disk
    // in no array.
    auto arrayExists = [&](int32_t index) {
        return std::any_of(config.arrays.begin(), config.arrays.end(),
                           [&](const ManagedArray& a) { return static_cast<int32_t>(a.index) == index; });
    };
    auto membersOf = [&](int32_t index) {
        std::vector<const ManagedDisk*> members;
        for (const ManagedDisk& disk : config.disks) {
            if (disk.arrayIndex == index) members.push_back(&disk);
        }
        return members;
    };
    // Takes both lists by value so it can sort them, which makes the order typed on the command
    // line irrelevant. Comparing pointers works because both lists point into the same
    // config.disks; copies of the records would not compare equal.
    auto sameDisks = [](std::vector<const ManagedDisk*> a, std::vector<const ManagedDisk*> b) {
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        return a == b;
    };
    if (request.array) {
        const int32_t index = static_cast<int32_t>(*request.array);
        if (!arrayExists(index)) {
            std::string arrays;
            for (const ManagedArray& a : config.arrays) arrays += (arrays.empty() ? "" : ", ") + std::to_string(a.index);
            throw UsageProblem("--array " + std::to_string(*request.array) + ": the RAID engine has no such array (" +
                               (arrays.empty() ? std::string("it has none") : "arrays: " + arrays) + ")");
        }
        // Next to --array the drives are optional, but when given they must be the complete
        // membership: for an array of nvme0 and nvme1, naming nvme0 alone is refused.
        if (!named.empty() && !sameDisks(named, membersOf(index))) {
            throw UsageProblem("--drives " + joined(request.drives) + " are not the drives of " +
                               arrayText(machine, config, index) + "; a volume in an array takes all its drives");
        }
        create.arrayIndex = index;
    } else {
        // Stays -1, meaning a new array, unless the named drives turn out to be the full
        // membership of an existing one. With nvme0 and nvme1 in array 0, naming both gives 0,
        // while naming nvme0 alone, or nvme0 together with a free nvme2, is refused below.
        int32_t index = -1;
        for (size_t i = 0; i < named.size(); ++i) {
            const int32_t array = named[i]->arrayIndex;
            // A disk whose array number is not in the configuration's list counts as free.
            if (array < 0 || !arrayExists(array)) continue;
            const auto members = membersOf(array);
            // The engine lends the disk of a one-disk, one-volume array to a new array of more drives.
            const bool lends = members.size() == 1 && arrayVolumes(config, array).size() == 1 && named.size() > 1;
            if (lends) continue;
            if (!sameDisks(named, members)) {
                throw UsageProblem("drive " + request.drives[i] + " is already a member of " +
                                   arrayText(machine, config, array) +
                                   ": a second volume in that array takes all its drives (--drives " +
                                   joined(arrayDrives(machine, config, array)) + ", or --array " +
                                   std::to_string(array) + ")");
            }
            // Two different arrays cannot both get this far: the named drives would have to equal
            // the members of each, and a disk has one arrayIndex.
            index = array;
        }
        create.arrayIndex = index;
    }
    if (create.arrayIndex >= 0) {
        // In an existing array the members go out in the engine's disk order, whatever order the
        // drives were typed in.
        for (const ManagedDisk* disk : membersOf(create.arrayIndex)) create.diskIndexes.push_back(disk->index);
        // The engine lays a volume over all of an array's drives and takes its level from how
        // many there are (level 1 over four is RAID 10): a level that does not fit them would
        // come out as another.
        const size_t n = create.diskIndexes.size();
        const bool fits = request.level == 0 || (request.level == 1 && n == 2) || (request.level == 10 && n == 4) ||
                          (request.level == 5 && n >= 3);
        // A RAID 5 request on a two-drive array ends here with the RAID 5 rule in the message,
        // before anything is sent to the engine.
        if (!fits) {
            throw UsageProblem("RAID " + std::to_string(request.level) + " does not fit the " + std::to_string(n) +
                               " drive" + (n == 1 ? "" : "s") + " of " + arrayText(machine, config, create.arrayIndex) +
                               " (" + levelRule(request.level) + ")");
        }
    } else {
        // For a new array the order of --drives is kept.
        for (const ManagedDisk* disk : named) create.diskIndexes.push_back(disk->index);
    }
}

// What hbxsim can tell of why the engine refused a creation: the drive and what it is.
std::string whyCreateRefused(const MachineDescription& machine, const ManagedConfiguration& config,
                             const RaidCreateOptions& request, const ManagedCreate& create, uint32_t code) {
    // Depends on planCreate having filled in the plan: a non-negative array number means the
    // request went to an existing array, and several codes are explained differently then. An
    // empty result means nothing is known, and bootAndManage then tries its general reasons.
    const bool existing = create.arrayIndex >= 0;
    switch (code) {
        case 2:  // Volume Table Full
            if (existing) {
                return arrayText(machine, config, create.arrayIndex) + " holds as many volumes as the engine keeps in one array";
            }
            return "the engine keeps no more volumes or arrays (it has " + std::to_string(config.volumes.size()) +
                   " volume" + (config.volumes.size() == 1 ? "" : "s") + " in " + std::to_string(config.arrays.size()) +
                   " array" + (config.arrays.size() == 1 ? "" : "s") +
                   "; a drive left with the metadata of an older configuration holds one until disk reset; a "
                   "recovery volume is the only volume of its system)";
        case 7: return "a volume named " + safeText(request.name) + " exists";
        case 14:  // Not Enough Available Disk Space
            // The free space can be quoted only for an existing array, whose record holds the
            // figure; a new array has no record to look in, so it gets the general sentence.
            for (const ManagedArray& a : config.arrays) {
                if (existing && static_cast<int32_t>(a.index) == create.arrayIndex) {
                    return "array " + std::to_string(a.index) + " has " + std::to_string(a.freeMiB) +
                           " MiB free over its drives";
                }
            }
            return "the drives do not hold a volume of that size";
        // The rule for a level names both its drive counts and its strips, so one sentence answers
        // all three codes.
        case 9:   // Too Few Members Selected
        case 10:  // Too Many Members Selected
        case 37:  // Invalid Strip Size
            return levelRule(request.level);
        case 36:  // Illegal Disk Action
            // Tries the more particular explanations first: a side of a hybrid module, then a
            // drive that already belongs to an array. The general answer is left for when neither
            // is found.
            for (const std::string& drive : request.drives) {
                const DriveDescription* d = machine.findDrive(drive);
                // A hybrid side is blamed only when it was named together with other drives, as it
                // may stand alone. An ordinary drive has an empty hybrid field.
                if (d != nullptr && !d->hybrid.empty() && request.drives.size() > 1) {
                    return "drive " + drive + " is not usable as a member with other drives: it is the " +
                           (d->hybrid == "memory" ? "memory (fast)" : "storage (slow)") +
                           " side of a hybrid module, which stands alone (hbxsim accel pairs its sides)";
                }
            }
            for (const std::string& drive : request.drives) {
                const auto disks = managedDisksOf(machine, config, drive);
                if (!disks.empty() && disks[0]->arrayIndex >= 0) {
                    return "drive " + drive + " is already a member of " + arrayText(machine, config, disks[0]->arrayIndex);
                }
            }
            return "one of the drives cannot be a member (locked, or guarded by encryption)";
        case 43:  // Invalid parameter
            // A new array gets the level's own rule; for an existing one the drive count comes
            // from its membership, so that count is what the message names.
            if (!existing) return levelRule(request.level);
            return "level " + std::to_string(request.level) + " does not fit the " +
                   std::to_string(create.diskIndexes.size()) + " drives of array " + std::to_string(create.arrayIndex);
        default: return "";
    }
}

// Tests what needs no machine first, so a mistyped request costs no boot, then plans and creates
// inside the management callback. Success is judged again in o.after: a volume the report does not
// have is a failure, and one that exists without being exposed ends as attention.
int create(const RunContext& context, const RaidCreateOptions& request) {
    // What hbxsim can tell before anything boots; the rest is the engine's to refuse.
    const auto& levels = managedRaidLevels();
    if (std::find(levels.begin(), levels.end(), request.level) == levels.end()) {
        return usageError(context, "RAID level " + std::to_string(request.level) + " is not supported (levels: " +
                                       managedRaidLevelList() + ")");
    }
    if (request.name.size() > 16) {
        return usageError(context, "--name: '" + safeText(request.name) + "' is longer than 16 characters");
    }
    // The size is sent as int32_t. A larger value would turn negative in the cast below, where -1
    // already goes out for a request without a size.
    if (request.sizeMiB > 0x7FFFFFFF) {
        return usageError(context, "--size-mib " + std::to_string(request.sizeMiB) + " is larger than the engine takes");
    }
    if (request.drives.empty() && !request.array) {
        return usageError(context, "raid create needs --drives (a new array of them), or --array N for a volume in an "
                                   "existing array");
    }
    // An empty list passes this check, which is what a request with --array alone needs.
    if (std::string why = checkDrives(context, request.drives); !why.empty()) return usageError(context, why);
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        // After an error the message stands by itself, without a volume table.
        if (o.code != kExitDone) return;
        reportVolumes(o, sim, [&](const VolumeInfo& v) { return v.name == request.name; });
        // Kept in a local because the volume pointer found next points into it.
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
        // Fills the array number and the disk indexes, so it has to run before createVolume sends
        // them and before whyCreateRefused can explain a refusal.
        planCreate(sim.fullDescription(), config, request, create);
        try {
            createVolume(client, config, create);
        } catch (ManagementRefusal& e) {
            // The exception is caught by reference and passed on with a bare throw, so the reason
            // written here reaches bootAndManage, which prints it. A reason that is already set is
            // kept.
            if (e.reason.empty()) e.reason = whyCreateRefused(sim.fullDescription(), config, request, create, e.code);
            throw;
        }
        o.doneText = "Created volume " + safeText(request.name) +
                     (create.arrayIndex >= 0 ? " in array " + std::to_string(create.arrayIndex) : std::string()) +
                     ".\n";
        o.doneKey = "created";
        if (create.arrayIndex >= 0) o.document["array"] = create.arrayIndex;
        settleAndInspect(sim);
    });
}

// Never returns null: an unknown name throws UsageProblem with the names that do exist, so callers
// dereference the result directly. The pointer leads into config and is good only as long as that
// lives.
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

// The name is resolved inside the callback, since the volumes are known only once the driver has
// answered. The table afterwards has no filter and shows what is left.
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

// Tests the new name's length before the boot; whether the old name exists, and whether the new
// one is taken, comes out only once the engine answers. The table afterwards is filtered by the
// new name, which the report carries by then.
int rename(const RunContext& context, const RaidRequest& request) {
    if (request.newName.size() > 16) {
        return usageError(context, "--name: '" + safeText(request.newName) + "' is longer than 16 characters");
    }
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        // A refused rename leaves no volume to show under the new name, so only the error is
        // reported.
        if (o.code != kExitDone) return;
        // The volume's unit answers with the name it was found under until the next boot, from
        // which on its disk has the new name: that is the disk's name now.
        reportVolumes(
            o, sim, [&](const VolumeInfo& v) { return v.name == request.newName; },
            [&](VolumeInfo& v) {
                // (The unit's serial, which names the disk, keeps 15 of a name's characters.)
                if (v.exposed && v.disk == request.volume.substr(0, 15)) v.disk = request.newName.substr(0, 15);
            });
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        try {
            renameVolume(client, *volumeNamed(config, request.volume), request.newName);
        } catch (ManagementRefusal& e) {
            // Result code 7 means the name is taken, as in whyCreateRefused. Other codes pass
            // through unexplained, and bootAndManage adds a reason if it has one.
            if (e.code == 7 && e.reason.empty()) e.reason = "a volume named " + safeText(request.newName) + " exists";
            throw;
        }
        o.doneText = "Renamed volume " + safeText(request.volume) + " to " + safeText(request.newName) + ".\n";
        o.doneKey = "renamed";
        settleAndInspect(sim);
    });
}

// The volume's cache policy: the engine's volatile cache takes the volume
// from the next boot on, writing back, writing through, for reads only, or
// not at all.
int cache(const RunContext& context, const RaidRequest& request) {
    // Pairs each word that --mode accepts with the number sent as the argument of the cache policy
    // action. Both columns are fixed by their users, so a new mode needs an entry here and its
    // word in the error message below.
    static const std::pair<const char*, uint32_t> kModes[] = {
        {"write-back", 0x101}, {"write-through", 0x102}, {"read", 0x100}, {"off", 0}};
    // The pair is kept whole: its number goes to the driver and its word into the result text.
    const auto* mode = std::find_if(std::begin(kModes), std::end(kModes),
                                    [&](const auto& m) { return request.cacheMode == m.first; });
    if (mode == std::end(kModes)) {
        return usageError(context, "--mode: '" + safeText(request.cacheMode) +
                                       "' is not one of write-back, write-through, read, off");
    }
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        if (o.code == kExitDone) reportVolumes(o, sim, [&](const VolumeInfo& v) { return v.name == request.volume; });
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        // Sends the mode's number for the named volume. An unknown volume name throws before
        // anything is sent.
        runVolumeAction(client, *volumeNamed(config, request.volume), volumeAction::kCachePolicy, mode->second);
        o.doneText = "The cache of volume " + safeText(request.volume) + " is " + mode->first +
                     " (a cache the volume was not using takes it from the next boot).\n";
        o.doneKey = "cache";
        settleAndInspect(sim);
    });
}

// ---------------------------------------------------------------- layout changes

std::string percent(uint32_t progress);
// Declared ahead for followMigration, which stands before the section that defines these helpers.
WatchedOperation watchedOf(const ManagedVolume& volume);
std::function<void(const std::vector<WatchedOperation>&, int64_t)> progressLine(bool terminal, bool* shown);
void clearProgress(bool shown);

// The engine moves a volume's data in the background once the change started: the run follows
// the walk to its end (with a progress line on a terminal), up to the bound `raid wait` has
// by default. "" when it ended; else what still runs, said as the result.
std::string followMigration(SimMachine& sim, ManagementClient& client, const ManagedVolume& volume) {
    // watchBackground works on a list and updates it in place, so the single volume is wrapped in
    // one. The type and progress used in the text below are read back from it.
    std::vector<WatchedOperation> watched = {watchedOf(volume)};
    bool shown = false;
    bool ended = false;
    try {
        ended = watchBackground(sim, client, watched, int64_t(RaidRequest::kDefaultWaitSeconds) * kSecond,
                                progressLine(::isatty(STDERR_FILENO) == 1, &shown));
    } catch (...) {
        // The progress line is wiped before the exception travels on, or the error message would
        // be written over its remains.
        clearProgress(shown);
        throw;
    }
    clearProgress(shown);
    if (ended) return "";
    // Reaching the limit means the last look found the volume migrating, so the type and progress
    // have been filled in by then.
    return "The " + migrationTypeName(watched[0].type) + " of " + safeText(volume.name) + " runs (" +
           percent(watched[0].lastProgress) + "); it goes on at each boot (hbxsim raid wait lets it end).\n";
}

// Changes a volume's level, strip or drives by one request to the engine and then follows the data
// movement, unless the caller does not want to wait. An operation outlasting the default limit is
// a result, not an error, since the engine carries it on at the next boot.
int migrate(const RunContext& context, const RaidRequest& request) {
    const auto& levels = managedRaidLevels();
    // Level 50 is let through separately, because managedRaidLevels also governs create and does
    // not contain it.
    const bool spanned = request.level == 50;
    if (!spanned && std::find(levels.begin(), levels.end(), request.level) == levels.end()) {
        // RAID 30 is a layout the engine keeps but is not asked for: its requests take no level 3.
        return usageError(context, "RAID level " + std::to_string(request.level) +
                                       " is not supported (levels: 0, 1, 5, 10, 50)");
    }
    if (!spanned && request.spans != 0) {
        return usageError(context, "--spans is for level 50 only");
    }
    if (std::string why = checkDrives(context, request.addDrives); !why.empty()) return usageError(context, why);
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        if (o.code == kExitDone) reportVolumes(o, sim, [&](const VolumeInfo& v) { return v.name == request.volume; });
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        const ManagedVolume& volume = *volumeNamed(config, request.volume);
        ManagedMigrate plan;
        plan.level = request.level;
        // Spans go out as 0 for a level other than 50. For level 50, a request that gives no
        // number gets 2.
        plan.spans = spanned ? (request.spans != 0 ? request.spans : 2) : 0;
        // A strip left open keeps the volume's present one. The size is carried over unchanged,
        // since expand is the command that alters it.
        plan.stripKiB = request.stripKiB != 0 ? request.stripKiB : volume.stripKiB;
        plan.sizeMiB = volume.sizeMiB;
        for (const std::string& drive : request.addDrives) {
            const auto disks = managedDisksOf(sim.fullDescription(), config, drive);
            if (disks.empty()) throw UsageProblem("the RAID engine does not know drive " + drive);
            plan.addDiskIndexes.push_back(disks[0]->index);
        }
        migrateVolume(client, config, volume, plan);
        o.doneKey = "migrated";
        if (request.noWait) {
            // A single look straight after the request decides the wording: still migrating gives
            // the percentage reached, while a walk that is already over is told as finished.
            const auto m = readMigration(client, volume.index);
            o.doneText = m && m->migrating ? "Migration of " + safeText(request.volume) + " runs (" +
                                                 percent(m->progress) +
                                                 "); it goes on at each boot (hbxsim raid wait lets it end).\n"
                                           : "Migrated volume " + safeText(request.volume) + ".\n";
            return;
        }
        // Text comes back only when the limit ran out. The key then becomes "migrating", so the
        // document does not claim that the move has ended.
        if (const std::string still = followMigration(sim, client, volume); !still.empty()) {
            o.doneText = still;
            o.doneKey = "migrating";
            return;
        }
        o.doneText = "Migrated volume " + safeText(request.volume) + ".\n";
        settleAndInspect(sim);
    });
}

// An expansion is a migration to the volume's own level and strip with a larger size, so it shares
// migrateVolume and the follow-up with migrate. The size is compared inside the callback, because
// only the booted driver knows what the volume holds now.
int expand(const RunContext& context, const RaidRequest& request) {
    // 0x7FFFFFFF is the largest size sent, and also what goes out when no size is given.
    if (request.sizeMiB > 0x7FFFFFFF) {
        return usageError(context, "--size-mib " + std::to_string(request.sizeMiB) + " is larger than the engine takes");
    }
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        if (o.code == kExitDone) reportVolumes(o, sim, [&](const VolumeInfo& v) { return v.name == request.volume; });
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        const ManagedVolume& volume = *volumeNamed(config, request.volume);
        ManagedMigrate plan;
        plan.level = volume.userLevel();
        plan.stripKiB = volume.stripKiB;
        // The engine cuts a size larger than the free space behind the volume down to it.
        plan.sizeMiB = request.sizeMiB != 0 ? static_cast<uint32_t>(request.sizeMiB) : 0x7FFFFFFFu;
        // An equal size is refused as well: a volume of 1024 MiB needs at least 1025.
        if (request.sizeMiB != 0 && request.sizeMiB <= volume.sizeMiB) {
            throw UsageProblem("--size-mib " + std::to_string(request.sizeMiB) + ": volume " + volume.name +
                               " already holds " + std::to_string(volume.sizeMiB) + " MiB");
        }
        migrateVolume(client, config, volume, plan);
        if (const std::string still = followMigration(sim, client, volume); !still.empty()) {
            o.doneText = still;
            o.doneKey = "expanding";
            return;
        }
        o.doneText = "Expanded volume " + safeText(request.volume) +
                     "; the host sees the new size from the next start.\n";
        o.doneKey = "expanded";
        settleAndInspect(sim);
    });
}

// The writes of [from, to) go out and come back, a megabyte a request, with no flush after
// them: what the drives hold of them may still be in their volatile caches when the power
// goes right after the last one.
void cutPower(CommandOutcome& o, SimMachine& sim, hbxos::ClassDisk& disk, const VolumeInfo& volume,
              const RaidRequest& request, uint64_t from, uint64_t to) {
    // The length of one write, which must not be zero because the loop advances by it.
    const uint64_t kPiece = uint64_t{request.requestKiB} << 10;
    std::vector<uint8_t> piece;
    std::string error;
    // Said as it happens: from here on whatever ends the run (this cut, a kill) finds the
    // flushed part durable.
    std::fprintf(stderr, "Flushed the first %llu MiB; writing %llu MiB without a flush, then cutting the power.\n",
                 static_cast<unsigned long long>(from >> 20), static_cast<unsigned long long>((to - from) >> 20));
    std::fflush(stderr);
    const bool ran = sim.machine().runGuarded([&] {
        // Stops at the first failed write, but the power is still cut afterwards, so the drives'
        // losses are counted in that case too.
        for (uint64_t at = from; at < to && error.empty(); at += kPiece) {
            // The last piece is cut to what remains: 1 MiB in requests of 768 KiB goes out as 768
            // and then 256 KiB.
            piece.resize(static_cast<size_t>(std::min(kPiece, to - at)));
            // The pattern depends on the absolute byte position, so this part joins on to the
            // flushed one and a later verify can read both as one run.
            fillPattern(request.seed, at, piece.data(), piece.size());
            if (!disk.write(at, piece.data(), static_cast<uint32_t>(piece.size()))) {
                error = "write at byte " + std::to_string(at) + " of " + safeText(volume.name) + " failed before the power cut";
            }
        }
    });
    // Comes directly after the writes, with no step in between that lets the machine run on and
    // the drives empty their caches.
    const uint64_t lost = sim.powerCut();
    const uint64_t cutAt = *request.powerCutAfterMiB;
    o.document["powerCutAfterMiB"] = cutAt;
    o.document["unflushedMiB"] = (to - from) >> 20;
    o.document["cacheWritesLost"] = lost;
    o.doneKey = "powerCut";
    // The figures entered above stay in the document even when the run ends in an error.
    if (!ran || !error.empty()) {
        o.code = kExitFailed;
        o.error = !ran ? "the machine stopped before the power cut" : error;
        return;
    }
    o.doneText = "Power cut after " + std::to_string(cutAt) + " MiB: the first " + std::to_string(cutAt) +
                 " MiB of the pattern (seed " + std::to_string(request.seed) + ") were written to " +
                 safeText(volume.name) + " and flushed, the " + std::to_string((to - from) >> 20) +
                 " MiB after them written without a flush; the drives lost " + std::to_string(lost) +
                 " unflushed write" + (lost == 1 ? "" : "s") + " from their caches. The driver was not stopped: " +
                 "the next boot finds " + safeText(volume.name) + " as a crash leaves it.\n";
}

// What a verify saw of the NV cache: the cache's read figures before and after it, and the
// power of the drives under the accelerated volume as the reads went on.
struct CacheWatch {
    struct Drive {
        std::string name;
        std::string before;  // as the reads began
        std::string after;   // as they ended
        // The first byte (from the verify's start) whose read found the drive out of sleep
        // after it had slept through the reads before it.
        std::optional<uint64_t> wokeAt;
    };
    // Both remain empty when the driver gives no figures, and reportCacheWatch then adds nothing.
    std::optional<CacheReadFigures> start, end;
    std::vector<Drive> drives;

    // Called as each read's data arrives: a drive asleep so far and awake now woke for it.
    void sawRead(SimMachine& sim, uint64_t at) {
        for (Drive& d : drives) {
            // A drive that was not asleep at the start is passed over, and one already marked
            // keeps its first position, so wokeAt is set at most once per drive.
            if (d.wokeAt || d.before != "asleep") continue;
            if (drivePowerState(sim, d.name) != "asleep") d.wokeAt = at;
        }
    }
};

// Reads the cache's figures (and, the first time, its backing drives) through the
// management interface; nothing when the driver has no started adapter.
void watchCache(SimMachine& sim, CacheWatch& watch, bool first) {
    hbxos::StorPortAdapter* adapter = sim.driverAdapter();
    // The driver may have no started adapter. The verify goes on without cache figures in that
    // case, since they are only an extra to its result.
    if (adapter == nullptr) return;
    ManagementClient client = ManagementClient::onAdapter(*adapter);
    sim.machine().runGuarded([&] {
        try {
            (first ? watch.start : watch.end) = cacheReadFigures(client);
            // The closing look fills in the final state alone. Listing the drives again would
            // throw away the starting states and the wake marks collected during the reads.
            if (!first) {
                for (CacheWatch::Drive& d : watch.drives) d.after = drivePowerState(sim, d.name);
                return;
            }
            for (const std::string& name : cacheBackingDrives(sim, client)) {
                watch.drives.push_back({name, drivePowerState(sim, name), "", std::nullopt});
            }
        } catch (const ManagementFailure&) {
            // A driver that does not answer has no figures to show.
        } catch (const ManagementRefusal&) {
        }
    });
}

// The verify's share of the cache's figures and what the backing drives did, said plainly.
void reportCacheWatch(CommandOutcome& o, const CacheWatch& w) {
    using json = nlohmann::ordered_json;
    // The verify's share is a difference between two readings, so one reading without the other is
    // of no use.
    if (!w.start || !w.end) return;
    // A counter lower than at the start counts as 0 instead of wrapping round to a huge unsigned
    // number: 5 after 9 gives 0, and 9 after 5 gives 4.
    auto since = [](uint32_t after, uint32_t before) { return after >= before ? after - before : 0u; };
    const uint32_t hits = since(w.end->hits, w.start->hits);
    const uint32_t partial = since(w.end->partialHits, w.start->partialHits);
    const uint32_t misses = since(w.end->misses, w.start->misses);
    const uint32_t segments = since(w.end->segmentHits, w.start->segmentHits);
    o.doneText += "NV cache: " + std::to_string(hits) + " read" + (hits == 1 ? "" : "s") + " answered from the cache, " +
                  std::to_string(partial) + " partly, " + std::to_string(misses) + " missed (" +
                  std::to_string(segments) + " cached segment" + (segments == 1 ? "" : "s") + " hit).\n";
    json drives = json::array();
    for (const CacheWatch::Drive& d : w.drives) {
        std::string line = "  backing " + safeText(d.name) + ": " + (d.before.empty() ? "-" : d.before);
        // A drive that slept through the whole verify reads "asleep throughout, asleep at the
        // end"; one that was awake from the start shows just its two states.
        if (d.wokeAt) {
            line += ", woke for the read at byte " + std::to_string(*d.wokeAt);
        } else if (d.before == "asleep") {
            line += " throughout";
        }
        o.doneText += line + ", " + (d.after.empty() ? "-" : d.after) + " at the end\n";
        // An unknown power state, printed as a dash in the text, goes into the document as null.
        drives.push_back({{"drive", safeText(d.name)},
                          {"before", d.before.empty() ? json(nullptr) : json(d.before)},
                          {"after", d.after.empty() ? json(nullptr) : json(d.after)},
                          {"wokeAt", d.wokeAt ? json(*d.wokeAt) : json(nullptr)}});
    }
    o.document["cache"] = {{"readHits", hits}, {"readPartialHits", partial}, {"readMisses", misses},
                           {"segmentHits", segments}, {"backing", drives}};
}

// Writes the seeded pattern to a volume, or reads it back and compares it, by way of the disk the
// driver exposes. One callback, side, supplies or checks the bytes, so both directions share the
// same transfer call. A write with a power cut is split: the part before the cut goes through here
// and the rest through cutPower.
int transfer(const RunContext& context, const RaidRequest& request) {
    const bool writing = request.action == RaidAction::Write;
    const bool cutting = writing && request.powerCutAfterMiB.has_value();
    // At least 1 MiB must remain for the unflushed part: with --mib 100 a cut after 99 is
    // accepted, one after 100 is not.
    if (cutting && *request.powerCutAfterMiB >= request.mib) {
        return usageError(context, "--power-cut-after-mib " + std::to_string(*request.powerCutAfterMiB) +
                                       " must be less than --mib " + std::to_string(request.mib) +
                                       ": the cut comes while the writes after it are on their way");
    }
    CommandOutcome o;
    return onMachine(context, o, nullptr, [&](SimMachine& sim) {
        const VolumeView view = sim.volumes();
        const VolumeInfo* volume = view.find(request.volume);
        // This command runs through onMachine and not onManagement, so it fills in the code and
        // message itself instead of throwing UsageProblem for bootAndManage to translate.
        if (volume == nullptr) {
            o.code = kExitUsage;
            o.error = "no RAID volume named '" + request.volume + "'";
            return;
        }
        // A null result carries over to the next line, so the one test on disk covers a volume
        // that is not exposed, a unit that was not found and a disk without a class layer object.
        const DiskInfo* info = volume->exposed ? sim.disks()->find(volume->unit) : nullptr;
        hbxos::ClassDisk* disk = info != nullptr ? sim.disks()->classDisk(*info) : nullptr;
        if (disk == nullptr) {
            o.code = kExitFailed;
            o.error = std::string(writing ? "cannot write " : "cannot read ") + safeText(volume->name) +
                      ": the driver does not expose it (" + volumeCondition(*volume) + ")";
            return;
        }
        const uint64_t bytes = request.mib << 20;
        // Compared in whole MiB, so a disk of 10.5 MiB takes at most --mib 10.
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
        // The highest value stands for no mismatch. An actual position lies below the number of
        // bytes transferred and cannot be confused with it.
        uint64_t mismatchAt = UINT64_MAX;
        // With a power cut to come only the part before it is written (and flushed) this way.
        const uint64_t before = cutting ? *request.powerCutAfterMiB << 20 : bytes;
        CacheWatch watch;
        // The callback keeps the address of mismatchAt and writes through it, so the variable has
        // to live until the transfer is over.
        HostSide side = seededPatternSide(request.seed, writing, &mismatchAt);
        if (!writing) {
            // Standby comes before the first look at the drives, so the state recorded as their
            // starting one is what the standby left them in. Zero seconds skips it.
            if (request.standbySeconds != 0) {
                if (!spendConnectedStandby(sim, request.standbySeconds)) {
                    o.code = kExitFailed;
                    o.error = "the machine did not enter connected standby";
                    return;
                }
                o.document["standbySeconds"] = request.standbySeconds;
            }
            // Taken after the standby, so that the figures are the reads' own.
            watchCache(sim, watch, true);
            // Puts the wake check in front of the comparison. The old callback is moved into the
            // capture before side is assigned, so the wrapper calls the comparison and not itself.
            side = [&sim, &watch, compare = std::move(side)](uint8_t* data, size_t n, uint64_t done) {
                watch.sawRead(sim, done);
                return compare(data, n, done);
            };
        }
        const TransferResult moved = transferWithDisk(
            *disk, *info, writing, 0, before, side,
            std::string(writing ? "Writing " : "Verifying ") + safeText(volume->name),
            request.requestKiB << 10);
        // Taken right after the last read and also when the verify failed, so that the figures end
        // with the transfer.
        if (!writing) watchCache(sim, watch, false);
        if (!moved.error.empty()) {
            o.code = kExitFailed;
            o.error = moved.error;
            // Missing members are offered as an explanation for a failed disk request only, not
            // for data that was read but did not match the pattern.
            if (moved.ioFailed && !volume->missingMembers.empty()) o.error += ": " + volumeCondition(*volume);
        }
        if (cutting) {
            // If the first part already failed the power is not cut, and the error of that write
            // stays as the result.
            if (o.code == kExitDone) cutPower(o, sim, *disk, *volume, request, before, bytes);
            return;
        }
        o.doneKey = writing ? "written" : "verified";
        // The key is present only when a difference was found.
        if (mismatchAt != UINT64_MAX) o.document["mismatchAt"] = mismatchAt;
        o.doneText = std::string(writing ? "Wrote " : "Verified ") + std::to_string(request.mib) + " MiB " +
                     (writing ? "to " : "on ") + safeText(volume->name) + " (seed " + std::to_string(request.seed) +
                     ")" + (volume->missingMembers.empty() ? "" : " with " + joined(volume->missingMembers) + " missing") +
                     ".\n";
        if (!writing) reportCacheWatch(o, watch);
    });
}

// ---------------------------------------------------------------- background operations

constexpr int64_t kLookEvery = kSecond / 100;
// How long the engine may take to start a rebuild once it has a spare.
constexpr int64_t kRebuildStartLimit = 10 * kSecond;
// How long `raid list` follows a background operation for its rate.
constexpr int64_t kRateWindow = kSecond / 4;

// Progress is counted in hundredths of a percent: 1234 gives 12.34%, and 5 gives 0.05%, for which
// the second number is padded to two digits.
std::string percent(uint32_t progress) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%02u%%", progress / 100, progress % 100);
    return text;
}

// Takes virtual time in the machine's own unit, of which kSecond make one second; half of kSecond
// prints as 0.50 s.
std::string seconds(int64_t time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(time) / kSecond);
    return text;
}

// Divides by 1,048,576, so 157,286,400 bytes a second prints as 150.0 MiB/s.
std::string mibPerSecond(double bytesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1 << 20));
    return text;
}

// Compares by the name volumeStateName gives, so the words used by callers ("Normal", "Degraded",
// "Failed") must match its spelling exactly. A misspelt one would compile and simply not match.
bool stateIs(const ManagedVolume& volume, const char* state) {
    return std::strcmp(volumeStateName(volume.raidState), state) == 0;
}

// Prepares a volume for watchBackground, which sets the starting point of the measurement itself
// at the first look that finds the volume migrating. The index is what the polling uses; the name
// is how the volume is found again in a configuration read later. Member size is turned from
// 512-byte sectors into bytes.
WatchedOperation watchedOf(const ManagedVolume& volume) {
    WatchedOperation w;
    w.volume = volume.name;
    w.index = volume.index;
    w.memberBytes = volume.memberSectors * 512;
    w.verifyErrors = volume.migration.verifyErrors;
    w.badBlocks = volume.migration.badBlocks;
    return w;
}

// The progress line on a terminal: one volume's operation, or how many still run.
std::function<void(const std::vector<WatchedOperation>&, int64_t)> progressLine(bool terminal, bool* shown) {
    // Held through a shared pointer so that copies of the returned function keep one common time
    // of the last redraw. The shown pointer belongs to the caller and must outlive the function.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [terminal, shown, last](const std::vector<WatchedOperation>& watched, int64_t elapsed) {
        if (!terminal) return;
        const auto now = std::chrono::steady_clock::now();
        // The first call draws at once, as nothing has been shown yet; later ones are held to five
        // a second of real time.
        if (*shown && now - *last < std::chrono::milliseconds(200)) return;
        *last = now;
        std::string line;
        unsigned running = 0;
        for (const auto& w : watched) {
            // Operations that have not begun or have ended are left out. The first running one
            // gets its details in the line, and further ones are only counted.
            if (!w.seen || w.ended) continue;
            ++running;
            if (running > 1) continue;
            line = safeText(w.volume) + ": " + migrationTypeName(w.type) + " " + percent(w.lastProgress);
            if (w.bytesPerSecond() > 0) {
                line += ", " + mibPerSecond(w.bytesPerSecond());
                // The share still to do, times the member's size, over the rate: 40% left of
                // 100,000 MiB at 200 MiB/s makes 200 s.
                const double left = static_cast<double>(kProgressDone - w.lastProgress) / kProgressDone *
                                    static_cast<double>(w.memberBytes) / w.bytesPerSecond();
                char text[48];
                std::snprintf(text, sizeof text, ", about %.0f s left", left);
                line += text;
            }
        }
        if (running > 1) line += " (and " + std::to_string(running - 1) + " more)";
        if (running == 0) line = "waiting";
        line += ", " + seconds(elapsed) + " of virtual time";
        // Cut to 77 characters and then padded to 78, so a shorter line covers the whole of a
        // longer one and a terminal of 80 columns does not wrap it.
        if (line.size() > 77) line.resize(77);
        std::cerr << "\r" << line << std::string(78 - line.size(), ' ') << std::flush;
        *shown = true;
    };
}

void clearProgress(bool shown) {
    // Blanks the same 78 columns that progressLine fills. Nothing is written when no line was
    // drawn, so redirected output gets no stray characters.
    if (shown) std::cerr << "\r" << std::string(78, ' ') << "\r" << std::flush;
}

// What the watch found, for the text and the JSON document; the volume's state afterwards
// from `after` (when it is still there).
void describeWatched(CommandOutcome& o, const std::vector<WatchedOperation>& watched, const ManagedConfiguration& after,
                     SimMachine& sim, bool finished, int64_t elapsed, uint64_t limitSeconds) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string text;
    for (const auto& w : watched) {
        // Found by name in the configuration read after the watch. It is null for a volume that no
        // longer exists, whose state is then given as "gone".
        const ManagedVolume* v = after.volume(w.volume);
        const std::string state = v != nullptr ? volumeStateName(v->raidState) : "gone";
        uint64_t memberBandwidth = 0;
        if (v != nullptr) {
            for (const ManagedMember& m : v->members) {
                bool placeholder = false;
                const DriveDescription* d = driveNamedBySerial(sim.fullDescription(), m.serial, &placeholder);
                // Members that cannot be tied to a real drive of the running machine are left out,
                // because there is no bandwidth to ask for.
                if (d == nullptr || placeholder || sim.description().findDrive(d->name) == nullptr) continue;
                const uint64_t bw = sim.sequentialWriteBandwidth(d->name);
                // The slowest member limits the walk, so the lowest figure is kept. Zero means
                // unknown and is skipped: 2000, 0 and 1500 give 1500.
                if (bw != 0 && (memberBandwidth == 0 || bw < memberBandwidth)) memberBandwidth = bw;
            }
        }
        nlohmann::ordered_json item = {{"volume", safeText(w.volume)}};
        const double rate = w.bytesPerSecond();
        // A volume that was never found migrating is listed all the same, with a null operation,
        // so the answer covers all the volumes that were watched.
        if (!w.seen) {
            item["operation"] = nullptr;
            text += "Volume " + safeText(w.volume) + ": no background operation (" + state + ").\n";
        } else {
            item["operation"] = migrationTypeName(w.type);
            item["ended"] = w.ended;
            item["progress"] = w.lastProgress;
            item["virtualSeconds"] = static_cast<double>(w.lastTime - w.firstTime) / kSecond;
            text += "Volume " + safeText(w.volume) + ": " + migrationTypeName(w.type) +
                    (w.ended ? " ended" : " still runs at " + percent(w.lastProgress));
            if (rate > 0) {
                text += ", " + mibPerSecond(rate) + " per member over " + seconds(w.lastTime - w.firstTime) +
                        " of virtual time";
                if (memberBandwidth != 0) {
                    char share[64];
                    std::snprintf(share, sizeof share, " (%.0f%% of a member's write bandwidth)",
                                  100.0 * rate / static_cast<double>(memberBandwidth));
                    text += share;
                }
            }
            text += "; the volume is " + state + ".\n";
        }
        // bytesPerSecond gives 0 when there was no progress to measure, and that goes out as null
        // instead of a rate of 0.
        item["rateMiBps"] = rate > 0 ? nlohmann::ordered_json(rate / (1 << 20)) : nlohmann::ordered_json(nullptr);
        item["memberWriteMiBps"] = memberBandwidth != 0
                                       ? nlohmann::ordered_json(static_cast<double>(memberBandwidth) / (1 << 20))
                                       : nlohmann::ordered_json(nullptr);
        item["state"] = state;
        item["verifyErrors"] = w.verifyErrors;
        item["badBlocks"] = w.badBlocks;
        list.push_back(item);
        if (rate > 0) sim.noteRate(w.volume, rate);
    }
    o.document["waited"] = list;
    o.document["virtualSeconds"] = static_cast<double>(elapsed) / kSecond;
    // Goes into o.text and not o.doneText, because reportWatchedVolumes picks it up from there and
    // sets it above the volume table.
    o.text = text;
    if (!finished) {
        std::string running;
        // Names only the operations that are still going; those that ended within the limit appear
        // in the text alone.
        for (const auto& w : watched) {
            if (w.seen && !w.ended) {
                running += (running.empty() ? "" : ", ") + safeText(w.volume) + " (" + migrationTypeName(w.type) +
                           " at " + percent(w.lastProgress) + ")";
            }
        }
        o.code = kExitFailed;
        o.error = "the background work still runs after " + std::to_string(limitSeconds) +
                  " s of virtual time (--limit-seconds): " + running +
                  "; it goes on at the next boot from where the driver stored it";
    }
}

// Watches the volumes' background work to its end, shows it, and puts the result in `o`.
// False when the limit ran out (o says so).
bool waitAndDescribe(CommandOutcome& o, SimMachine& sim, ManagementClient& client,
                     std::vector<WatchedOperation>& watched, uint64_t limitSeconds) {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    bool shown = false;
    const int64_t start = sim.machine().now();
    bool finished = false;
    try {
        finished = watchBackground(sim, client, watched, static_cast<int64_t>(limitSeconds) * kSecond,
                                   progressLine(terminal, &shown));
    } catch (...) {
        // As in followMigration, the line is wiped before the error leaves this function.
        clearProgress(shown);
        throw;
    }
    clearProgress(shown);
    // Read again because the watched entries were made from a configuration older than the
    // operation, and the state to report is the one it left.
    const ManagedConfiguration after = readConfiguration(client);
    describeWatched(o, watched, after, sim, finished, sim.machine().now() - start, limitSeconds);
    return finished;
}

void reportWatchedVolumes(CommandOutcome& o, SimMachine& sim, const std::vector<std::string>& names) {
    // The document keeps what the watch put there; the volume table follows the watch's lines.
    const std::string watchText = o.text;
    // Both are saved before reportVolumes runs, since that replaces the text and writes its own
    // keys into the document.
    const nlohmann::ordered_json waited = o.document.contains("waited") ? o.document["waited"] : nlohmann::ordered_json();
    reportVolumes(o, sim, [&](const VolumeInfo& v) {
        // An empty list of names lets every volume through.
        return names.empty() || std::find(names.begin(), names.end(), v.name) != names.end();
    });
    if (!waited.is_null()) o.document["waited"] = waited;
    // A blank line separates the two parts; without a table there is none, and the watch's text
    // ends the output.
    o.text = watchText + (o.text.empty() ? "" : "\n" + o.text);
}

// Follows one volume's background work, or that of all volumes when none is named. The names are
// collected while the machine runs and used again in o.after to pick the rows of the table, so
// they live outside both callbacks.
int wait(const RunContext& context, const RaidRequest& request) {
    CommandOutcome o;
    std::vector<std::string> names;
    o.after = [&](SimMachine& sim) {
        // After a usage error nothing was watched. A limit that ran out ends as kExitFailed
        // instead, and the table is still useful then.
        if (o.code == kExitUsage) return;
        reportWatchedVolumes(o, sim, names);
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        std::vector<WatchedOperation> watched;
        if (!request.volume.empty()) {
            watched.push_back(watchedOf(*volumeNamed(config, request.volume)));
        } else {
            for (const ManagedVolume& v : config.volumes) watched.push_back(watchedOf(v));
        }
        for (const auto& w : watched) names.push_back(w.volume);
        // The returned flag is not needed here, because on a timeout the outcome already carries
        // the error.
        waitAndDescribe(o, sim, client, watched, request.limitSeconds);
        // With no volumes the watch ends at its first look and leaves an empty text, which this
        // sentence replaces.
        if (o.code == kExitDone && watched.empty()) o.text = "No RAID volumes: nothing to wait for.\n";
    });
}

// Starts a parity check, with or without rewriting, follows it and then judges it by the volume's
// state. The volume taken from the first configuration keeps the state from before the check,
// which is what the later comparison needs; it must not be swapped for the newer reading.
int verifyParity(const RunContext& context, const RaidRequest& request) {
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        if (o.code == kExitUsage) return;
        reportWatchedVolumes(o, sim, {request.volume});
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        const ManagedVolume& volume = *volumeNamed(config, request.volume);
        // Tested before the request is sent, so the message can name the running operation and how
        // far it has come.
        if (volume.migration.migrating) {
            throw UsageProblem("volume " + volume.name + " runs a " + migrationTypeName(volume.migration.type) +
                               " (" + percent(volume.migration.progress) +
                               "): one background operation at a time (hbxsim raid wait lets it end)");
        }
        try {
            runVolumeAction(client, volume, volumeAction::kVerifyParity, request.fix ? 1 : 0);
        } catch (ManagementRefusal& e) {
            // Adds the volume's state and level to refusal code 26, since those decide whether a
            // check is accepted. A reason that is already there is left alone.
            if (e.code == 26 && e.reason.empty()) {
                e.reason = "volume " + safeText(volume.name) + " is " + volumeStateName(volume.raidState) + ", " +
                           "RAID " + std::to_string(volume.userLevel()) +
                           ": a verify takes a Normal volume, a fix one with parity and all its members";
            }
            throw;
        }
        if (request.noWait) {
            // One look after the start tells a check that is under way from one that was over at
            // once, or whose state could not be read.
            const auto m = readMigration(client, volume.index);
            const bool running = m && m->migrating;
            o.doneText = std::string(request.fix ? "Verify and fix" : "Verify") + " of " + safeText(volume.name) +
                         (running ? " runs (" + percent(m->progress) +
                                        "); it goes on at each boot (hbxsim raid wait lets it end).\n"
                                  : " ended at once.\n");
            o.doneKey = "verifying";
            return;
        }
        std::vector<WatchedOperation> watched = {watchedOf(volume)};
        const bool finished = waitAndDescribe(o, sim, client, watched, request.limitSeconds);
        const WatchedOperation& w = watched[0];
        // Entered before the test for an unfinished check, so one stopped by the limit still
        // reports the errors counted so far.
        o.document["fix"] = request.fix;
        o.document["verifyErrors"] = w.verifyErrors;
        o.document["badBlocks"] = w.badBlocks;
        // waitAndDescribe has already put the timeout message in the outcome.
        if (!finished) return;
        if (!w.seen) {
            o.text = "Volume " + safeText(volume.name) +
                     ": the verify ended before hbxsim first looked (within 10 ms of virtual time).\n";
        }
        // What the engine left is what counts: a walk that stopped on a member it could not read
        // leaves the volume worse than it found it, and that is no verify.
        const ManagedConfiguration now = readConfiguration(client);
        const ManagedVolume* left = now.volume(volume.name);
        const std::string stateAfter = left != nullptr ? volumeStateName(left->raidState) : "gone";
        o.document["state"] = stateAfter;
        // Only a change for the worse counts. A volume with the same state as before passes, while
        // one that went from Normal to Degraded, or that has disappeared, makes the check a
        // failure.
        const bool worse = left == nullptr || (left->raidState != volume.raidState &&
                                               (stateIs(*left, "Degraded") || stateIs(*left, "Failed")));
        if (worse) {
            o.code = kExitFailed;
            o.error = std::string(request.fix ? "the verify and fix" : "the verify") + " of " + safeText(volume.name) +
                      " stopped and left the volume " + stateAfter + " (it was " +
                      volumeStateName(volume.raidState) + ")";
            return;
        }
        o.doneText = std::string(request.fix ? "Verified and fixed" : "Verified") + " the parity of " +
                     safeText(volume.name) + ": " + std::to_string(w.verifyErrors) + " mismatch" +
                     (w.verifyErrors == 1 ? "" : "es") + (request.fix && w.verifyErrors != 0 ? " (rewritten)" : "") +
                     ", " +
                     std::to_string(w.badBlocks) + " bad block" + (w.badBlocks == 1 ? "" : "s") + ".\n";
        o.doneKey = "verified";
    });
}

// Watches for a rebuild of the volume to start, up to the limit; true once one runs (or ran).
bool rebuildStarted(SimMachine& sim, ManagementClient& client, const ManagedVolume& volume) {
    // The limit is counted in virtual time from here, so it does not depend on how fast the host
    // runs the simulation.
    const int64_t start = sim.machine().now();
    for (;;) {
        const auto m = readMigration(client, volume.index);
        // An empty answer means the volume no longer exists. The exception ends the command as a
        // failure, in bootAndManage.
        if (!m) throw ManagementFailure("volume " + volume.name + " went away");
        if (m->migrating && m->type == migrationType::kRebuild) return true;
        const ManagedConfiguration config = readConfiguration(client);
        const ManagedVolume* now = config.volume(volume.name);
        // A rebuild that ran to its end between two looks leaves the volume whole.
        if (now != nullptr && !stateIs(*now, "Degraded") && !stateIs(*now, "Failed")) {
            return true;
        }
        if (sim.machine().now() - start >= kRebuildStartLimit) return false;
        // The engine makes progress only while virtual time advances. Steps of ten looks are 100
        // ms, so the ten-second limit allows about a hundred rounds.
        sim.machine().advance(kLookEvery * 10);
    }
}

// Gives a degraded volume a drive to rebuild onto and follows the work to a Normal state. The
// drive is only made a spare; the engine itself decides to use it, so there is a separate wait for
// the rebuild to begin. A rebuild already under way is joined instead of refused.
int rebuild(const RunContext& context, const RaidRequest& request) {
    if (std::string why = checkDrives(context, {request.drive}); !why.empty()) return usageError(context, why);
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        if (o.code == kExitUsage) return;
        reportWatchedVolumes(o, sim, {request.volume});
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        const ManagedVolume& volume = *volumeNamed(config, request.volume);
        // Captured before any request is sent; the later steps rely on it to skip both the spare
        // request and the wait for the start.
        const bool rebuilding = volume.migration.migrating && volume.migration.type == migrationType::kRebuild;
        if (!rebuilding) {
            if (volume.migration.migrating) {
                throw UsageProblem("volume " + volume.name + " runs a " + migrationTypeName(volume.migration.type) +
                                   " (" + percent(volume.migration.progress) +
                                   "): one background operation at a time (hbxsim raid wait lets it end)");
            }
            // Tested ahead of the Degraded check, which would otherwise answer a Failed volume
            // with "nothing to rebuild".
            if (stateIs(volume, "Failed")) {
                throw UsageProblem("volume " + volume.name +
                                   " is Failed: it lost more members than its level can rebuild");
            }
            if (!stateIs(volume, "Degraded")) {
                throw UsageProblem(std::string("volume ") + volume.name + " is " + volumeStateName(volume.raidState) +
                                   ": nothing to rebuild");
            }
        }
        const auto disks = managedDisksOf(sim.fullDescription(), config, request.drive);
        bool placeholder = false;
        if (disks.empty() || driveNamedBySerial(sim.fullDescription(), disks[0]->serial, &placeholder) == nullptr ||
            placeholder) {
            throw UsageProblem("the RAID engine does not know drive " + request.drive);
        }
        const ManagedDisk& disk = *disks[0];
        o.document["drive"] = safeText(request.drive);
        if (rebuilding) {
            // The named drive is not touched in this case, because the engine is already working
            // with a drive of its own choice.
            std::cerr << "hbxsim: a rebuild of " << safeText(volume.name) << " already runs ("
                      << percent(volume.migration.progress) << ")\n";
        } else if ((disk.flags & diskFlag::kSpare) == 0) {
            // The engine rebuilds a degraded volume onto a spare it chooses itself: the drive is
            // made a spare (a plain disk the driver exposes as it is is claimed first).
            if ((disk.flags & diskFlag::kPassThrough) != 0 && (disk.flags & diskFlag::kClaimed) == 0) {
                runDiskAction(client, disk, diskAction::kClaim);
            }
            runDiskAction(client, disk, diskAction::kSpare);
        }
        // A timeout here leaves the drive as a spare, and the message says so, because the drive's
        // role has changed even though the command failed.
        if (!rebuilding && !rebuildStarted(sim, client, volume)) {
            o.code = kExitFailed;
            o.error = "drive " + request.drive + " is a spare now, but the driver started no rebuild of " +
                      volume.name + " within " + std::to_string(kRebuildStartLimit / kSecond) +
                      " s of virtual time (the RAID engine chooses a spare for a degraded volume itself)";
            return;
        }
        std::vector<WatchedOperation> watched = {watchedOf(volume)};
        if (request.noWait) {
            // Read afresh, as the configuration from the start of the callback still has the
            // progress from before the rebuild.
            const auto m = readMigration(client, volume.index);
            o.doneText = "Rebuild of " + safeText(volume.name) + " onto " + safeText(request.drive) + " runs (" +
                         percent(m ? m->progress : 0) + "); it goes on at each boot (hbxsim raid wait lets it end).\n";
            o.doneKey = "rebuilding";
            return;
        }
        // On a timeout the outcome already holds the message and nothing more is to be judged.
        if (!waitAndDescribe(o, sim, client, watched, request.limitSeconds)) return;
        const ManagedConfiguration after = readConfiguration(client);
        const ManagedVolume* now = after.volume(volume.name);
        // An ended operation does not prove a successful one, as a walk can stop early. Only a
        // Normal volume counts as rebuilt.
        if (now == nullptr || !stateIs(*now, "Normal")) {
            o.code = kExitFailed;
            o.error = "the rebuild of " + volume.name + " ended and the volume is " +
                      (now == nullptr ? std::string("gone") : volumeStateName(now->raidState));
            return;
        }
        o.doneText = "Rebuilt " + safeText(volume.name) + " onto " + safeText(request.drive) + ".\n";
        o.doneKey = "rebuilt";
    });
}

// A volume with a background operation gets its rate: the machine runs on for a short window
// of virtual time (or until the operations end) while hbxsim follows their progress.
void measureRates(SimMachine& sim) {
    const VolumeView* view = sim.managedVolumes();
    hbxos::StorPortAdapter* adapter = sim.driverAdapter();
    if (view == nullptr || adapter == nullptr) return;
    // With no background work the machine is not run on, so listing idle volumes costs no virtual
    // time.
    if (std::none_of(view->volumes.begin(), view->volumes.end(), [](const VolumeInfo& v) { return v.background; })) return;
    ManagementClient client = ManagementClient::onAdapter(*adapter);
    std::vector<WatchedOperation> watched;
    const bool ran = sim.machine().runGuarded([&] {
        try {
            for (const ManagedVolume& v : readConfiguration(client).volumes) {
                if (v.migration.migrating) watched.push_back(watchedOf(v));
            }
            // The result is not used: running out of the short window is the expected end. No
            // display function is passed, so the measurement stays invisible.
            watchBackground(sim, client, watched, kRateWindow, nullptr);
        } catch (const ManagementFailure&) {
            watched.clear();  // the list says what the interface answers
        }
    });
    // A machine that stopped during the window has no rates to keep and is not asked for its
    // volumes again.
    if (!ran) return;
    for (const auto& w : watched) {
        // An operation without measurable progress in the window gets no rate, instead of one of
        // zero.
        if (w.bytesPerSecond() > 0) sim.noteRate(w.volume, w.bytesPerSecond());
    }
    // The operations moved on during the window, so the view is taken again to match.
    sim.inspectManagement();
}

}  // namespace

// The share of a member walked between the first and last look, times the member's size, over the
// virtual time between them. A quarter of a 4 GiB member in 2 s makes 512 MiB/s. The rate is per
// member and not for the volume as a whole.
double WatchedOperation::bytesPerSecond() const {
    // Covers an operation never seen and one seen at a single moment or without progress. It also
    // keeps the divisor above zero and the progress difference from wrapping.
    if (!seen || lastTime <= firstTime || lastProgress <= firstProgress) return 0;
    const double share = static_cast<double>(lastProgress - firstProgress) / kProgressDone;
    return share * static_cast<double>(memberBytes) / (static_cast<double>(lastTime - firstTime) / kSecond);
}

// Returns true once a look finds none of the volumes migrating, and false when the limit is
// reached first. The entries are updated in place, and callers read type, progress and times from
// them. It advances the machine itself, so it must be called where the machine may run.
bool watchBackground(SimMachine& sim, ManagementClient& client, std::vector<WatchedOperation>& watched, int64_t limit,
                     const std::function<void(const std::vector<WatchedOperation>&, int64_t elapsed)>& show) {
    const int64_t start = sim.machine().now();
    for (;;) {
        // One time for the whole round, so all volumes of a look are measured against the same
        // moment.
        const int64_t now = sim.machine().now();
        bool running = false;
        for (WatchedOperation& w : watched) {
            const auto m = readMigration(client, w.index);
            // A deleted volume would otherwise be waited for without end or counted as finished,
            // so it ends the watch with an exception.
            if (!m) throw ManagementFailure("volume " + w.volume + " went away while hbxsim waited for it");
            w.verifyErrors = m->verifyErrors;
            w.badBlocks = m->badBlocks;
            if (m->migrating) {
                // A change of type between two looks means that one operation ended and another
                // began. Restarting the measurement keeps the two from being mixed into one rate.
                if (!w.seen || w.ended || m->type != w.type) {
                    // A new operation (or the next after one ended): measured from here.
                    w.seen = true;
                    w.ended = false;
                    w.type = m->type;
                    w.firstProgress = m->progress;
                    w.firstTime = now;
                }
                // A figure below the starting one is raised to it, so the progress of an operation
                // does not come out negative.
                w.lastProgress = std::max(m->progress, w.firstProgress);
                w.lastTime = now;
                running = true;
            } else if (w.seen && !w.ended) {
                // It ended between this look and the one before: the rest was done by now.
                w.ended = true;
                w.lastProgress = kProgressDone;
                w.lastTime = now;
            }
        }
        // Called before either return, so the display also gets the state in which the watch
        // ended.
        if (show) show(watched, now - start);
        if (!running) return true;
        // Tested after a look, so a limit of zero still gets one, and work that ended just at the
        // limit counts as ended.
        if (now - start >= limit) return false;
        // The last step is shortened to what is left: with 4 ms to the limit the machine advances
        // 4 ms and not the usual 10.
        sim.machine().advance(std::min(kLookEvery, limit - (now - start)));
    }
}

// Fills a range with data that depends only on the seed and the position on the disk, so any part
// can be made again without the parts before it. The offset should be a multiple of 8: then
// separately filled ranges join exactly, as offset 0 with i = 8 and offset 8 with i = 0 both give
// word number 1.
void fillPattern(uint64_t seed, uint64_t byteOffset, uint8_t* data, size_t bytes) {
    const auto word = [seed, byteOffset](size_t i) {
        // The added 1 keeps seed 0 at position 0 from giving zero, which the steps below would
        // leave at zero. Changing any constant here makes data written by earlier runs fail its
        // verify.
        uint64_t z = seed * 0x9E3779B97F4A7C15ull + (byteOffset + i) / 8 + 1;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    // Whole words by a fixed-size copy (a plain store, also in a sanitized build, where a
    // copy of a length known only at run time is a library call per word); the tail apart.
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        const uint64_t z = word(i);
        std::memcpy(data + i, &z, 8);
    }
    // The tail takes the first bytes of its word, so 12 bytes are one whole word and 4 bytes of
    // the next, the same as in a longer run.
    if (i < bytes) {
        const uint64_t z = word(i);
        std::memcpy(data + i, &z, bytes - i);
    }
}

// Builds the callback a transfer uses for the host's side of the data: it fills the buffer for a
// write and compares it for a read. An empty string means all is well, anything else is the error
// text. The comparison buffer is shared between copies of the callback and reused from call to
// call.
HostSide seededPatternSide(uint64_t seed, bool writing, uint64_t* mismatchAt) {
    auto expected = std::make_shared<std::vector<uint8_t>>();
    return [=](uint8_t* data, size_t n, uint64_t done) -> std::string {
        if (writing) {
            fillPattern(seed, done, data, n);
            return "";
        }
        expected->resize(n);
        fillPattern(seed, done, expected->data(), n);
        // Comparing the whole block first keeps the usual case fast; the search for the exact byte
        // runs only after a difference is known to exist.
        if (std::memcmp(expected->data(), data, n) == 0) return "";
        const auto at = std::mismatch(data, data + n, expected->begin());
        *mismatchAt = done + static_cast<uint64_t>(at.first - data);
        // The position is absolute: a difference at index 10 of a block that starts at 4096 is
        // reported as byte 4106.
        return "data differs from the pattern of seed " + std::to_string(seed) + " at byte " + std::to_string(*mismatchAt);
    };
}

// Lists the engine's records for a named drive, its own first and placeholders after them. Callers
// take the first entry and may get an empty list. The pointers lead into config.disks and are good
// only while that is unchanged.
std::vector<const ManagedDisk*> managedDisksOf(const MachineDescription& machine, const ManagedConfiguration& config,
                                               const std::string& drive) {
    std::vector<const ManagedDisk*> own, standIns;
    for (const ManagedDisk& disk : config.disks) {
        bool placeholder = false;
        const DriveDescription* d = driveNamedBySerial(machine, disk.serial, &placeholder);
        if (d == nullptr || d->name != drive) continue;
        (placeholder ? standIns : own).push_back(&disk);
    }
    // Appended behind the own records, so index 0 is a placeholder only when there is no own
    // record at all.
    own.insert(own.end(), standIns.begin(), standIns.end());
    return own;
}


// Besides serving messages, the length of this list matters to planCreate, which lets an array
// give up its single disk only when it holds exactly one volume.
std::vector<std::string> arrayVolumes(const ManagedConfiguration& config, int32_t array) {
    std::vector<std::string> names;
    for (const ManagedVolume& v : config.volumes) {
        if (static_cast<int32_t>(v.arrayIndex) == array) names.push_back(v.name);
    }
    return names;
}

// Gives for example "array 0 (volume data, drives nvme0, nvme1)". An array without volumes shows
// its drives alone.
std::string arrayText(const MachineDescription& machine, const ManagedConfiguration& config, int32_t array) {
    const auto volumes = arrayVolumes(config, array);
    std::string text = "array " + std::to_string(array) + " (";
    if (!volumes.empty()) text += std::string(volumes.size() == 1 ? "volume " : "volumes ") + joined(volumes, ", ") + ", ";
    return text + "drives " + joined(arrayDrives(machine, config, array), ", ") + ")";
}


// Returns the first problem found, or an empty string. It loads the machine description itself,
// because it runs before the boot, when there is no machine to ask.
std::string checkDrives(const RunContext& context, const std::vector<std::string>& drives) {
    MachineDescription description;
    try {
        description = context.machineFile.empty() ? MachineDescription::builtIn()
                                                  : MachineDescription::load(context.machineFile);
    } catch (const DescriptionError& e) {
        // A description that cannot be loaded is handed back as the problem, so callers have one
        // kind of answer to deal with.
        return e.what();
    }
    for (const std::string& name : drives) {
        if (description.findDrive(name) == nullptr) {
            return "no drive named '" + name + "' (drives: " + driveList(description) + ")";
        }
        // The engine would otherwise get the same disk index twice, and planCreate would compare
        // lists of different lengths.
        if (std::count(drives.begin(), drives.end(), name) > 1) return "--drives names " + name + " twice";
        if (std::find(context.missing.begin(), context.missing.end(), name) != context.missing.end()) {
            return "drive " + name + " is marked missing: the engine acts on drives that are there";
        }
    }
    return "";
}

// Used inside error messages, so the names are passed through safeText and follow the order of the
// description.
std::string driveList(const MachineDescription& machine) {
    std::string names;
    for (const auto& d : machine.drives) names += (names.empty() ? "" : ", ") + safeText(d.name);
    return names;
}

// The list is static, so the returned reference stays valid. Create and migrate both test against
// it, so an added level is accepted by both.
const std::vector<unsigned>& managedRaidLevels() {
    static const std::vector<unsigned> levels = {0, 1, 5, 10};
    return levels;
}

std::string managedRaidLevelList() { return "0, 1, 5, 10, recovery"; }

namespace {

// Why the engine refused any request while it works on another, in words.
std::string busyReason(uint32_t code) {
    // These codes can answer any request, so they are consulted last, after the command had its
    // chance to explain. None of them is among the codes whyCreateRefused handles.
    switch (code) {
        case 22: return "the engine still runs a volume action (a creation, a migration or a deletion); retry once it ends";
        case 28: return "the engine still creates a volume";
        case 35: return "the engine still runs a disk action";
        default: return "";
    }
}

}  // namespace

// The whole life of a management command: the boot with its work, then the common ending that
// turns the outcome into the exit code. A caller with more to do before the ending uses
// bootAndManage directly.
int onManagement(const RunContext& context, CommandOutcome& o,
                 const std::function<void(SimMachine&, ManagementClient&, const ManagedConfiguration&)>& work) {
    bootAndManage(context, o, work);
    return finishCommand(context, o);
}

void bootAndManage(const RunContext& context, CommandOutcome& o,
                   const std::function<void(SimMachine&, ManagementClient&, const ManagedConfiguration&)>& work) {
    // The client, the configuration and the references handed to work live only inside this
    // callback, so a command must copy out what its o.after needs.
    bootAndRun(context, o, nullptr, [&](SimMachine& sim) {
        hbxos::StorPortAdapter* adapter = sim.driverAdapter();
        if (adapter == nullptr) {
            o.code = kExitFailed;
            o.error = "the driver has no started adapter";
            return;
        }
        ManagementClient client = ManagementClient::onAdapter(*adapter);
        // A request the engine works on while the machine runs on shows that it waits, on a
        // terminal: at once, then five times a second of real time.
        const bool terminal = ::isatty(STDERR_FILENO) == 1;
        // Both are updated from inside onWait, which holds them by reference. The flag also tells
        // afterwards whether there is a line to wipe.
        bool waited = false;
        std::chrono::steady_clock::time_point shownAt;
        client.onWait = [&](uint32_t actions, uint32_t pending, unsigned polls) {
            if (!terminal) return;
            const auto now = std::chrono::steady_clock::now();
            if (waited && now - shownAt < std::chrono::milliseconds(200)) return;
            shownAt = now;
            waited = true;
            // Turns the number of polls into time at one poll per kLookEvery, so 250 polls show as
            // 2.50 s.
            std::string line = "Waiting for the RAID engine: " + std::to_string(actions) + " action" +
                               (actions == 1 ? "" : "s") + ", " + std::to_string(pending) + " disk action" +
                               (pending == 1 ? "" : "s") + ", " + seconds(int64_t(polls) * kLookEvery) +
                               " of virtual time";
            if (line.size() > 77) line.resize(77);
            std::cerr << "\r" << line << std::string(78 - line.size(), ' ') << std::flush;
        };
        // The exceptions are caught inside the guarded function, so they become an outcome before
        // control goes back through the machine. A false result is then left to mean that the
        // machine itself stopped.
        const bool ran = sim.machine().runGuarded([&] {
            try {
                const ManagedConfiguration config = readConfiguration(client);
                work(sim, client, config);
            } catch (const UsageProblem& e) {
                o.code = kExitUsage;
                o.error = e.what();
            } catch (ManagementRefusal& e) {
                // A reason supplied by the command is more exact and wins over the general one.
                if (e.reason.empty()) e.reason = busyReason(e.code);
                // A refusal counts as a problem with the request and gets the usage code, whereas
                // a driver that does not answer properly is a failure.
                o.code = kExitUsage;
                o.error = std::string("the driver refused: ") + e.what() + " (result code " + std::to_string(e.code) + ")" +
                          (e.reason.empty() ? "" : ": " + e.reason);
                o.document["resultCode"] = e.code;
                o.document["resultText"] = safeText(e.what());
                if (!e.reason.empty()) o.document["reason"] = safeText(e.reason);
            } catch (const ManagementFailure& e) {
                o.code = kExitFailed;
                o.error = e.what();
            }
        });
        if (waited) std::cerr << "\r" << std::string(78, ' ') << "\r" << std::flush;
        // Replaces whatever the work had put in so far, since a stopped machine makes a partial
        // result worthless.
        if (!ran) {
            o.code = kExitFailed;
            o.error = "the machine stopped during the management request";
            return;
        }
        // Also reached after a refusal or a failed request, so the report shows the volumes as
        // they were left.
        sim.inspectManagement();
    });
}

// The controllers behind the adapter and their drives ("TOPOLOGY", merged
// over every controller) and the SATA phys (CSMI GET_PHY_INFO).
void describeControllers(SimMachine& sim, CommandOutcome& o) {
    hbxos::StorPortAdapter* adapter = sim.driverAdapter();
    // Called from within the management callback, where bootAndManage turns the exception into the
    // command's error.
    if (adapter == nullptr) throw ManagementFailure("the driver has no started adapter");
    // Both answers are read before any text is added, so a failure of either does not leave half a
    // section behind.
    const std::vector<TopologyController> controllers = readTopology(*adapter);
    const std::vector<PhyEntry> phys = readPhyInfo(*adapter);
    auto kindName = [](uint32_t kind) -> std::string {
        return kind == 2 ? "AHCI" : kind == 3 ? "NVMe" : "kind " + std::to_string(kind);
    };
    o.text += "\nControllers (TOPOLOGY)\n";
    // Created before the loop, so a machine with no controllers gives an empty list and not a
    // missing key. The phys below are handled the same way.
    o.document["controllers"] = nlohmann::ordered_json::array();
    for (const TopologyController& c : controllers) {
        o.text += "  " + std::to_string(c.id) + "  " + kindName(c.kind) + "  " + safeText(c.vendorId) + ":" +
                  safeText(c.deviceId) + "  " + std::to_string(c.devices.size()) + " device(s)\n";
        nlohmann::ordered_json devices = nlohmann::ordered_json::array();
        for (const TopologyDevice& d : c.devices) {
            // The unit is in bits 8 to 15 of the id: 0x0302 gives 3.
            const uint32_t unit = d.id >> 8 & 0xFF;
            o.text += "     " + std::to_string(unit) + "  " + safeText(d.model) + "  " + safeText(d.firmware) + "  " +
                      std::to_string(d.capacityKiB) + " KiB\n";
            devices.push_back({{"id", d.id},
                               {"unit", unit},
                               {"state", d.state},
                               {"vendor", safeText(d.vendor)},
                               {"model", safeText(d.model)},
                               {"firmware", safeText(d.firmware)},
                               {"capacityKiB", d.capacityKiB}});
        }
        o.document["controllers"].push_back({{"id", c.id},
                                             {"kind", kindName(c.kind)},
                                             {"state", c.state},
                                             {"vendorId", safeText(c.vendorId)},
                                             {"deviceId", safeText(c.deviceId)},
                                             {"devices", devices}});
    }
    o.text += "\nSATA phys (CSMI)\n";
    o.document["phys"] = nlohmann::ordered_json::array();
    for (const PhyEntry& p : phys) {
        // Codes from 0x08 on name a link speed, so 0x08 becomes Gen1 and 0x0A becomes Gen3. A
        // lower code is shown as having no link; the document keeps the raw number.
        const std::string rate = p.negotiatedRate >= 0x08 ? "Gen" + std::to_string(p.negotiatedRate - 0x07) : "no link";
        o.text += "  phy " + std::to_string(p.phy) + "  controller " + std::to_string(p.child) + " port " +
                  std::to_string(p.port) + "  " + rate + "  " + (p.attached ? "device attached" : "no device") + "\n";
        o.document["phys"].push_back({{"phy", p.phy},
                                      {"controller", p.child},
                                      {"port", p.port},
                                      {"negotiatedRate", p.negotiatedRate},
                                      {"maximumRate", p.maximumRate},
                                      {"attached", p.attached}});
    }
}

// Asks the driver about itself and its controller, and adds the topology and the phys behind it.
// The configuration that onManagement reads is not needed here, but reading it still comes first
// and can fail the command.
int runInfo(const RunContext& context) {
    CommandOutcome o;
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration&) {
        const CsmiDriverInfo driver = client.driverInfo();
        const CsmiControllerConfig controller = client.controllerConfig();
        auto version = [](const std::array<uint16_t, 4>& v) {
            return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                   std::to_string(v[3]);
        };
        char board[16], address[32], memory[24], flags[16];
        std::snprintf(board, sizeof board, "%04x", controller.boardId);
        // Laid out as bus, device and function in hexadecimal: bus 0, device 23, function 0
        // becomes 00:17.0.
        std::snprintf(address, sizeof address, "%02x:%02x.%x", controller.bus, controller.device, controller.function);
        // Kept as text because JSON has no hexadecimal numbers. The longest value is 18 characters
        // and fits the buffer with its terminator.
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
        // Has to follow the assignment above, because it appends to the text that the assignment
        // replaces.
        describeControllers(sim, o);
    });
}

// Chooses the command function for the action. Create gets only its own part of the request; list
// needs none of it.
int runRaid(const RunContext& context, const RaidRequest& request) {
    switch (request.action) {
        case RaidAction::List: return list(context);
        case RaidAction::Create: return create(context, request.create);
        case RaidAction::Delete: return remove(context, request);
        case RaidAction::Rename: return rename(context, request);
        case RaidAction::Wait: return wait(context, request);
        case RaidAction::VerifyParity: return verifyParity(context, request);
        case RaidAction::Rebuild: return rebuild(context, request);
        case RaidAction::Migrate: return migrate(context, request);
        case RaidAction::Expand: return expand(context, request);
        case RaidAction::Cache: return cache(context, request);
        // Writing and verifying both end up here, and transfer tells them apart by looking at the
        // action again. A new action without a case of its own would be run as a verify.
        default: return transfer(context, request);
    }
}

}  // namespace hbxsim
