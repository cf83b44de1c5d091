/*
 * Carries out the actions on a recovery volume, a two-drive mirror with a master and a partner, by
 * sending volume actions to the RAID engine and letting the simulated machine's clock run until
 * they take effect. A command fills a CommandOutcome inside a callback given to onManagement: it
 * checks the volume's status, acts, lets the machine settle, then reads the configuration again,
 * since what it read before is out of date by then. Status words become a RecoveryInfo in infoOf,
 * which is rendered both as text and as JSON. Creating a volume and inspecting a machine's volumes
 * end in that same path.
 */
#include "sim/RecoveryCommands.h"

#include <algorithm>
#include <bit>
#include <iostream>
#include <span>

#include <unistd.h>

#include "raid/engine/FsMgr.h"
#include "sim/Management.h"
#include "os/classdisk/ClassDisk.h"
#include "sim/DiskView.h"
#include "sim/SafeText.h"
#include "sim/ScsiText.h"
#include "sim/SimMachine.h"
#include "sim/VolumeView.h"

namespace hbxsim {

namespace {

// The engine's volume actions of the recovery mirror and their sub-actions.
constexpr uint32_t kActionRecovery = 13;
constexpr uint32_t kSubUpdate = 0;
constexpr uint32_t kSubSleep = 1;
// Works as a toggle: the same sub-action mounts the partner apart and takes it back. The caller
// therefore has to look at the current activity first, or a request to mount could undo a mount.
constexpr uint32_t kSubMount = 2;
constexpr uint32_t kSubSwap = 3;
// Also a toggle. The call carries no target mode, so it may be sent only when the volume's present
// mode differs from the wanted one.
constexpr uint32_t kSubMode = 4;
// Volume fields: configuration flags, the recovery status word; the master's slot.
constexpr uint32_t kFieldConfigFlags = 82;
constexpr uint32_t kFieldMirrorStatus = 83;
constexpr uint32_t kFieldMirrorMaster = 438;
// These two bits serve in both directions: they are tested in the configuration flags read from a
// volume and passed as the flags of a new one.
constexpr uint32_t kFlagRecovery = 0x400;
constexpr uint32_t kFlagOnRequest = 0x800;
// What the metadata keeps behind a volume's data on each member, and at the disk's end.
constexpr uint64_t kVolumeTrailerSectors = 264;
constexpr uint64_t kReservedSectors = 417;

// A snapshot of one volume's recovery fields, not refreshed by an action. The status word packs
// two values: the low byte is the activity, the bits above it the side that is out. For example
// 0x0102 gives out() 1, the partner, and activity() 2, mounted apart.
struct Status {
    uint32_t flags = 0;
    uint32_t word = 0;
    uint32_t master = 0;
    bool recovery() const { return (flags & kFlagRecovery) != 0; }
    bool onRequest() const { return (flags & kFlagOnRequest) != 0; }
    uint32_t out() const { return word >> 8; }
    uint32_t activity() const { return word & 0xFF; }
};

// Gathers the snapshot with three separate reads. The flags and the status word come from the
// volume attribute, the master's slot from the volume state attribute. A failing read is not
// caught here, so it ends the caller's work.
Status statusOf(ManagementClient& client, const ManagedVolume& volume) {
    const AttributeSelector selector{volume.index, {}, 0};
    Status s;
    s.flags = client.getU32(attr::kVolume, selector, kFieldConfigFlags);
    s.word = client.getU32(attr::kVolume, selector, kFieldMirrorStatus);
    // Only the lowest bit is kept, so the slot is 0 or 1 and, once a volume is known to have two
    // members, can index them directly, with `^ 1` giving the other side.
    s.master = client.getU32(attr::kVolumeState, selector, kFieldMirrorMaster) & 1;
    return s;
}

const char* outName(uint32_t p) { return p == 0 ? "none" : p == 1 ? "partner" : p == 2 ? "master" : "unknown"; }

const char* activityName(uint32_t code) {
    switch (code) {
        case 0: return "idle";
        case 1: return "updating";
        case 2: return "mounted apart";
        case 3: return "updated, volume not yet normal";
        case 4: return "updating from the log";
        case 5: return "log lost: the next update copies everything";
        default: return "unknown";
    }
}

// Turns a member's serial into something a user recognises. A drive known only as a placeholder is
// marked as missing, and a serial that matches no drive is shown itself, so the report still says
// which member is meant.
std::string driveOf(const MachineDescription& machine, const std::string& serial) {
    bool placeholder = false;
    const DriveDescription* drive = driveNamedBySerial(machine, serial, &placeholder);
    return drive != nullptr ? drive->name + (placeholder ? " (missing)" : "") : safeText(serial);
}

// The sections the fast-sync log holds as the master's medium has it: the bits of the log
// area, which the engine writes before each store of a volume that logs.
int64_t loggedSections(SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config,
                       const ManagedVolume& volume, const std::string& masterDrive) {
    // -1 stands for "unknown" throughout this function, as distinct from 0, an empty log. This
    // check also keeps the unsigned subtraction for the extent below from wrapping round.
    if (volume.memberSectors <= kVolumeTrailerSectors) return -1;
    uint64_t smallest = UINT64_MAX;
    for (const ManagedMember& member : volume.members) {
        for (const ManagedDisk& disk : config.disks) {
            // Disks reporting zero sectors are passed over, as one would pull the minimum down to
            // 0. If no member matches a disk, the starting value UINT64_MAX survives and the next
            // check gives up.
            if (disk.serial == member.serial && disk.sectors != 0) smallest = std::min(smallest, disk.sectors);
        }
    }
    // Must come before the subtraction in the fsLogAreaFor call, which would otherwise wrap for a
    // very small disk.
    if (smallest == UINT64_MAX || smallest <= kReservedSectors) return -1;
    uint64_t start = 0;
    try {
        start = client.getU32(attr::kMap, AttributeSelector{volume.index, {}, 0}, 485);
    } catch (const ManagementFailure&) {
        // A map that does not give its start is treated as beginning at sector 0 rather than
        // making the count unknown.
        start = 0;
    }
    // The member's share without its trailer: 1,000,264 sectors on a member leave an extent of
    // 1,000,000. The search for the log area gets this extent, the start, and the smallest disk's
    // end less the reserved sectors.
    const uint64_t extent = volume.memberSectors - kVolumeTrailerSectors;
    const uint64_t area = fsLogAreaFor(start, extent, smallest - kReservedSectors);
    if (area == kFsLogNoArea) return -1;
    const uint64_t sectors = fsLogAreaSectors(extent);
    std::vector<uint8_t> bytes(sectors * 512);
    try {
        auto& store = sim.store(masterDrive);
        // Both a bad read status and an exception from the store end as "unknown", so an
        // unreadable master does not keep the rest of the report from being made.
        if (store.read(area, sectors, std::span<uint8_t>(bytes)).status != hbxhw::media::Status::Ok) return -1;
    } catch (const std::exception&) {
        return -1;
    }
    // Each set bit counts as one section, so the bytes 0x05 and 0x80 add up to 3.
    int64_t bits = 0;
    for (uint8_t b : bytes) bits += std::popcount(b);
    return bits;
}

// Builds the report from the configuration and a status the caller read together; a status taken
// before an action would pair old roles with new members. With a member count other than two, the
// drive names and the logged sections stay as RecoveryInfo initialises them.
RecoveryInfo infoOf(SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config,
                    const ManagedVolume& volume, const Status& s) {
    RecoveryInfo info;
    info.volume = volume.name;
    const MachineDescription& machine = sim.fullDescription();
    if (volume.members.size() == 2) {
        info.master = driveOf(machine, volume.members[s.master].serial);
        // The XOR picks the other slot: master 0 gives partner 1, master 1 gives partner 0.
        info.partner = driveOf(machine, volume.members[s.master ^ 1].serial);
    }
    info.mode = s.onRequest() ? "on-request" : "continuous";
    info.out = outName(s.out());
    info.partnerActivity = activityName(s.activity());
    bool placeholder = false;
    const DriveDescription* master =
        volume.members.size() == 2 ? driveNamedBySerial(machine, volume.members[s.master].serial, &placeholder) : nullptr;
    // The log is read from the master's own medium, so a drive that is unknown or merely a
    // placeholder is not tried.
    if (master != nullptr && !placeholder) {
        info.loggedSections = loggedSections(sim, client, config, volume, master->name);
    }
    return info;
}

// Finds the volume and refuses one without the recovery flag, before any action is sent. The
// result refers into `config`, which must outlive it. `status` is filled in even when the volume
// is then refused.
const ManagedVolume& recoveryVolume(ManagementClient& client, const ManagedConfiguration& config,
                                    const std::string& name, Status* status) {
    const ManagedVolume* volume = config.volume(name);
    if (volume == nullptr) throw UsageProblem("no RAID volume named '" + name + "'");
    *status = statusOf(client, *volume);
    if (!status->recovery()) {
        throw UsageProblem("volume " + safeText(name) + " is not a recovery volume (hbxsim raid create --level recovery)");
    }
    return *volume;
}

// Runs the machine until the volume's update of its partner has ended.
bool waitForUpdate(SimMachine& sim, ManagementClient& client, const ManagedVolume& volume, uint64_t limitSeconds) {
    // The limit is virtual time, counted by the steps this loop advances the clock, not real time.
    // If no update is running at the first look, the function returns true at once, so a caller
    // must have let the update start.
    const int64_t limit = static_cast<int64_t>(limitSeconds) * kSecond;
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    int64_t waited = 0;
    for (;;) {
        const auto migration = readMigration(client, volume.index);
        if (!migration || !migration->migrating) {
            // Overwrites the progress line with blanks, and only if the clock was advanced at all.
            if (terminal && waited > 0) std::cerr << "\r" << std::string(60, ' ') << "\r" << std::flush;
            return true;
        }
        // Tested after the check for the end, so an update that finishes with the last step still
        // counts as done. A limit of 0 allows a single look.
        if (waited >= limit) return false;
        // The clock moves in tenths of a second, so this prints on every tenth pass, once per
        // virtual second.
        if (terminal && waited % kSecond == 0) {
            // Progress counts hundredths of a percent: 4250 is shown as 42%.
            std::cerr << "\rUpdating the partner of " << safeText(volume.name) << ": "
                      << migration->progress / 100 << "%   " << std::flush;
        }
        sim.machine().advance(kSecond / 10);
        waited += kSecond / 10;
    }
}

// The partner the driver now exposes apart: its unit, and what a write to it gets (its
// sector 1 written back as read, so that nothing changes if the write were taken; a
// one-block write of sector 0 is the host's signature, which the read-only disk keeps
// aside in memory).
void probeMountedDisk(CommandOutcome& o, SimMachine& sim, const std::string& drive) {
    // Lets the machine settle and inspects the disks again before looking, since the partner
    // appears as a disk of its own only after the mount.
    sim.machine().runUntilIdle(10 * kSecond);
    sim.inspectDisks();
    DiskSet* disks = sim.disks();
    const DiskInfo* info = nullptr;
    if (disks != nullptr) {
        for (const DiskInfo& d : disks->view().disks) {
            // The drive name alone is not enough, so entries that are RAID volumes are skipped and
            // what remains is the partner exposed as a plain disk.
            if (d.drive == drive && d.kind != "RAID volume") info = &d;
        }
    }
    hbxos::ClassDisk* disk = info != nullptr && disks != nullptr ? disks->classDisk(*info) : nullptr;
    // If no entry was found, `disk` is null too, so the test stops before `info` is dereferenced.
    if (disk == nullptr || info->blockSize == 0) {
        o.code = kExitFailed;
        o.error = "the driver did not expose " + drive + " apart";
        return;
    }
    o.document["mountedUnit"] = info->unit;
    std::vector<uint8_t> sector(info->blockSize);
    // READ(10) with block address 1 in bytes 2 to 5 and a length of one block in bytes 7 and 8.
    // The buffer is one block of the disk's own size to match.
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    const auto r = disk->passThrough(read10, 10, hbxos::ClassDisk::Direction::In, sector.data(),
                                     static_cast<uint32_t>(sector.size()));
    const uint8_t write10[10] = {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    // The write is sent only after a good read. Otherwise the buffer would still hold zeros, and a
    // disk that took the write would lose its sector 1.
    const auto w = r.completed && r.scsiStatus == 0
                       ? disk->passThrough(write10, 10, hbxos::ClassDisk::Direction::Out, sector.data(),
                                           static_cast<uint32_t>(sector.size()))
                       : hbxos::ClassDisk::PassThroughResult{};
    const SenseSummary sense = summarizeSense(w.sense);
    // Sense key 7 is DATA PROTECT. A write failing for another reason does not prove the disk
    // read-only, so it is not counted as refused.
    const bool refused = w.completed && w.scsiStatus != 0 && sense.valid && sense.key == 0x07;
    o.document["writeRefused"] = refused;
    o.text += "The partner " + drive + " is unit " + info->unit + ", read-only: a write " +
              (refused ? std::string("is refused (DATA PROTECT)") : std::string("was not refused")) + ".\n";
    if (!refused) {
        // The failure code does more than report: runRecovery sees it and neither takes the
        // partner back nor announces success.
        o.code = kExitFailed;
        o.error = "a write to the partner mounted apart was not refused";
    }
}

// The text is appended, keeping what a probe wrote before, while the JSON goes under its own key
// as a list of one, the same shape as for several volumes.
void report(CommandOutcome& o, const RecoveryInfo& info) {
    o.document["recovery"] = recoveryJson({info});
    o.text += recoveryText({info});
}

}  // namespace

// Matches the whole name, case included. On no match `*action` is left untouched, so the result
// has to be checked before it is used.
bool recoveryActionNamed(const std::string& name, RecoveryAction* action) {
    static const std::pair<const char*, RecoveryAction> kNames[] = {
        {"status", RecoveryAction::Status},           {"sleep", RecoveryAction::Sleep},
        {"wake", RecoveryAction::Wake},               {"mount-apart", RecoveryAction::MountApart},
        {"take-back", RecoveryAction::TakeBack},      {"swap", RecoveryAction::Swap},
        {"mode", RecoveryAction::Mode}};
    for (const auto& [text, value] : kNames) {
        if (name == text) {
            *action = value;
            return true;
        }
    }
    return false;
}

// Kept by hand in step with the table in recoveryActionNamed; an action added there has to be
// added here as well.
const char* recoveryActionNames() { return "status, sleep, wake, mount-apart, take-back, swap, mode"; }

// The mode is checked before onManagement is entered, as that needs no engine. Problems that
// depend on the volume are thrown as UsageProblem from inside the callback instead.
int runRecovery(const RunContext& context, const RecoveryRequest& request) {
    if (request.action == RecoveryAction::Mode && request.mode != "continuous" && request.mode != "on-request") {
        return usageError(context, "--mode must be continuous or on-request");
    }
    CommandOutcome o;
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        // The status before the action. The switch decides by it; the report at the end reads a
        // new one.
        Status s;
        const ManagedVolume& volume = recoveryVolume(client, config, request.volume, &s);
        std::string done;
        switch (request.action) {
            case RecoveryAction::Status:
                break;
            case RecoveryAction::Sleep:
                runVolumeAction(client, volume, kActionRecovery, kSubSleep);
                done = "The partner of " + safeText(volume.name) + " sleeps.\n";
                break;
            case RecoveryAction::Wake:
                runVolumeAction(client, volume, kActionRecovery, kSubUpdate);
                if (!waitForUpdate(sim, client, volume, request.limitSeconds)) {
                    o.code = kExitFailed;
                    o.error = "the update of the partner did not end within " + std::to_string(request.limitSeconds) +
                              " s of virtual time";
                }
                done = "Brought the partner of " + safeText(volume.name) + " up to date.\n";
                break;
            case RecoveryAction::MountApart:
                if (s.activity() == 2) throw UsageProblem("the partner of " + safeText(volume.name) + " is already apart");
                runVolumeAction(client, volume, kActionRecovery, kSubMount);
                if (volume.members.size() == 2) {
                    // The partner to probe is the side that is out. With the master in slot 0, out
                    // 2 selects slot 0 and out 0 or 1 selects slot 1.
                    const uint32_t slot = s.out() == 2 ? s.master : s.master ^ 1;
                    bool placeholder = false;
                    const DriveDescription* d =
                        driveNamedBySerial(sim.fullDescription(), volume.members[slot].serial, &placeholder);
                    if (d != nullptr) probeMountedDisk(o, sim, d->name);
                }
                done = "Mounted the partner of " + safeText(volume.name) +
                       " apart, read-only, until it is taken back or the machine restarts.\n";
                if (request.takeBack && o.code == kExitDone) {
                    // Back into the mirror; its update copies the first section and what was
                    // written meanwhile (continuous mode starts it by itself).
                    runVolumeAction(client, volume, kActionRecovery, kSubMount);
                    // Gives continuous mode the time to start its update. Without it waitForUpdate
                    // could find nothing running and return true too early.
                    sim.machine().runUntilIdle(10 * kSecond);
                    // The mode comes from the status read before the mount. On-request mode does
                    // not start the update by itself, so it is asked for here.
                    if (s.onRequest()) runVolumeAction(client, volume, kActionRecovery, kSubUpdate);
                    if (!waitForUpdate(sim, client, volume, request.limitSeconds)) {
                        o.code = kExitFailed;
                        o.error = "the update of the partner did not end within " +
                                  std::to_string(request.limitSeconds) + " s of virtual time";
                    }
                    done = "Mounted the partner of " + safeText(volume.name) +
                           " apart, read-only, took it back and brought it up to date.\n";
                }
                break;
            case RecoveryAction::TakeBack:
                // Guards the toggle from the other side: sent while nothing is apart, the same
                // sub-action would mount the partner.
                if (s.activity() != 2) {
                    throw UsageProblem("nothing of " + safeText(volume.name) +
                                       " is mounted apart (a restart takes a partner back)");
                }
                runVolumeAction(client, volume, kActionRecovery, kSubMount);
                done = "Took the partner of " + safeText(volume.name) + " back.\n";
                break;
            case RecoveryAction::Swap:
                runVolumeAction(client, volume, kActionRecovery, kSubSwap);
                done = "Swapped the master and the partner of " + safeText(volume.name) + ".\n";
                break;
            case RecoveryAction::Mode:
                // Both sides are truth values, so the toggle is sent only when they differ. Asking
                // for the mode already in force sends nothing and still succeeds.
                if ((request.mode == "on-request") != s.onRequest()) {
                    runVolumeAction(client, volume, kActionRecovery, kSubMode);
                }
                done = "Volume " + safeText(volume.name) + " runs in " + request.mode + " mode.\n";
                break;
        }
        // Pending work has to finish before the configuration is read again, or the report could
        // show a state in between.
        sim.machine().runUntilIdle(10 * kSecond);
        const ManagedConfiguration after = readConfiguration(client);
        const ManagedVolume* now = after.volume(request.volume);
        if (now != nullptr) report(o, infoOf(sim, client, after, *now, statusOf(client, *now)));
        // Some cases set `done` even after a timeout or a failed probe; this test on the code is
        // what drops the success message then.
        if (!done.empty() && o.code == kExitDone) {
            o.doneText = done;
            o.doneKey = "done";
        }
    });
}

// Creates the volume as a two-member mirror with the recovery flags set. Checks that need no
// engine come first and return a usage error without entering onManagement.
int createRecoveryVolume(const RunContext& context, const RaidCreateOptions& request) {
    if (request.array) {
        return usageError(context, "--array: a recovery volume is the only volume of its system, on an array of its own");
    }
    if (request.drives.size() != 2) {
        return usageError(context, "a recovery volume takes exactly two drives (the master first)");
    }
    if (request.name.size() > 16) {
        return usageError(context, "--name: '" + safeText(request.name) + "' is longer than 16 characters");
    }
    if (std::string why = checkDrives(context, request.drives); !why.empty()) return usageError(context, why);
    CommandOutcome o;
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        ManagedCreate create;
        create.name = request.name;
        create.level = 1;
        create.stripKiB = request.stripKiB;
        uint64_t smallest = UINT64_MAX;
        for (const std::string& drive : request.drives) {
            const auto disks = managedDisksOf(sim.fullDescription(), config, drive);
            if (disks.empty()) throw UsageProblem("the RAID engine does not know drive " + drive);
            // The order of the request is kept, since the first index becomes the master.
            create.diskIndexes.push_back(disks[0]->index);
            smallest = std::min<uint64_t>(smallest, disks[0]->sectors);
        }
        // The fast-sync log goes behind the volume: by default the volume leaves it 2 MiB.
        if (request.sizeMiB != 0) {
            create.sizeMiB = static_cast<int32_t>(request.sizeMiB);
        } else if (smallest / 2048 > 2) {
            // 2048 sectors of 512 bytes make one MiB: a smallest disk of 2,097,152 sectors is 1024
            // MiB and gives a volume of 1022. The cap keeps the result within int32_t. At 2 MiB or
            // less this branch is not taken, and the size stays at ManagedCreate's own default.
            create.sizeMiB = static_cast<int32_t>(std::min<uint64_t>(smallest / 2048 - 2, 0x7FFFFFFF));
        }
        // A recovery volume from the start, the first drive its master, on request: the
        // partner goes to sleep as soon as the volume runs.
        create.flags = kFlagRecovery | kFlagOnRequest;
        createVolume(client, config, create);
        sim.machine().runUntilIdle(10 * kSecond);
        const ManagedConfiguration made = readConfiguration(client);
        const ManagedVolume* volume = made.volume(request.name);
        // Creation counts as done only once the engine lists the volume under the requested name.
        if (volume == nullptr) throw ManagementFailure("the driver created " + request.name + " but does not report it");
        report(o, infoOf(sim, client, made, *volume, statusOf(client, *volume)));
        o.doneText = "Created recovery volume " + safeText(request.name) + ".\n";
        o.doneKey = "created";
    });
}

// Reads the recovery volumes outside a command. Without a driver adapter the list is empty. A
// failure goes to stderr rather than to the caller, and the volumes gathered before it are still
// returned, so a short list does not prove there are no others.
std::vector<RecoveryInfo> inspectRecovery(SimMachine& sim) {
    std::vector<RecoveryInfo> out;
    hbxos::StorPortAdapter* adapter = sim.driverAdapter();
    if (adapter == nullptr) return out;
    ManagementClient client = ManagementClient::onAdapter(*adapter);
    sim.machine().runGuarded([&] {
        try {
            const ManagedConfiguration config = readConfiguration(client);
            for (const ManagedVolume& volume : config.volumes) {
                const Status s = statusOf(client, volume);
                if (s.recovery()) out.push_back(infoOf(sim, client, config, volume, s));
            }
        } catch (const std::exception& e) {
            std::cerr << "hbxsim: recovery volumes not read: " << safeText(e.what()) << "\n";
        }
    });
    return out;
}

// One line per volume, an empty string for an empty list. A negative section count is printed as
// "unknown".
std::string recoveryText(const std::vector<RecoveryInfo>& volumes) {
    std::string text;
    for (const RecoveryInfo& v : volumes) {
        text += "Recovery volume " + safeText(v.volume) + ": master " + v.master + ", partner " + v.partner + ", " +
                v.mode + " mode; out: " + v.out + "; partner: " + v.partnerActivity + "; logged sections: " +
                (v.loggedSections < 0 ? std::string("unknown") : std::to_string(v.loggedSections)) + "\n";
    }
    return text;
}

nlohmann::ordered_json recoveryJson(const std::vector<RecoveryInfo>& volumes) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const RecoveryInfo& v : volumes) {
        nlohmann::ordered_json j;
        j["volume"] = safeText(v.volume);
        j["master"] = v.master;
        j["partner"] = v.partner;
        j["mode"] = v.mode;
        j["out"] = v.out;
        j["partnerActivity"] = v.partnerActivity;
        if (v.loggedSections >= 0) {
            j["loggedSections"] = v.loggedSections;
        } else {
            // An unknown count becomes null instead of -1 or an absent key, so a reader finds the
            // same keys for every volume and cannot mistake it for a number.
            j["loggedSections"] = nullptr;
        }
        all.push_back(j);
    }
    return all;
}

}  // namespace hbxsim
