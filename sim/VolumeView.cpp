/*
 * Collects what is known of the RAID volumes into one VolumeView and prints it as JSON or text.
 * Two builders fill the view: volumeView works it out from the metadata on the drives present,
 * managedVolumeView takes it from the configuration the engine reports. Both then look for the
 * volumes among the host's disks, give a reason for a volume that is not there, and add the event
 * log's warnings. The JSON and text functions read the finished view and never go back to the
 * sources, so what they print has to be stored by a builder or its caller first.
 */
#include "sim/VolumeView.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "raid/engine/Disk.h"
#include "raid/metadata/RaidMpbTbl.h"
#include "sim/Management.h"
#include "sim/RaidFactory.h"
#include "sim/SafeText.h"

namespace hbxsim {

namespace {

// A volume's disk answers with the volume's name as its serial, cut to the 15
// characters the driver puts there.
bool servesVolume(const std::string& serial, const std::string& name) {
    constexpr size_t kSerialChars = 15;
    // The length test limits the cut form to names it really shortens: a name of 17 characters is
    // matched by its first 15, while one of 15 or fewer has to match whole.
    return serial == name || (name.size() > kSerialChars && serial == name.substr(0, kSerialChars));
}

// Serials compare as the metadata keeps them: only the bytes 0x21..0x7E, packed.
std::string packedSerial(const std::string& serial) {
    std::string out;
    for (char c : serial) {
        // A byte of 0x80 or above is dropped on either kind of platform: where char is signed it
        // is negative and fails the first test, where it is unsigned it fails the second. So "  AB
        // 12" packs to "AB12", and a serial of blanks packs to an empty string, which the callers
        // have to reject themselves.
        if (c > 0x20 && c < 0x7F) out += c;
    }
    return out;
}

// How many members a level's volume may lose and still serve its data.
size_t membersItMayLose(unsigned level, size_t members) {
    // The count says nothing of which members are gone, so levels 10 and 50 are held to the one
    // loss they survive wherever it falls. A mirror of 3 may lose 2. Level 0 and unlisted levels
    // may lose none, so a single absent member makes them Failed.
    switch (level) {
        case 1: return members > 0 ? members - 1 : 0;
        case 10:
        case 3:
        case 5:
        case 30:
        case 50: return 1;
        default: return 0;
    }
}

// Ranks states so that a caller can replace one with a worse one and never with a better one.
// Prefixes are compared because a state may carry a suffix such as ", migrating"; text that is
// neither Failed nor Degraded ranks lowest.
int severity(const std::string& state) {
    if (state.starts_with("Failed")) return 3;
    if (state.starts_with("Degraded")) return 2;
    return 1;
}

std::string joined(const std::vector<std::string>& items, const char* separator = ",") {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + safeText(item);
    return out;
}

std::string levelName(unsigned level) { return "RAID " + std::to_string(level); }

// The driver's warnings and errors in the system event log that name the volume (in quotes).
std::vector<std::string> driverWarnings(const VolumeSources& sources, const std::string& name) {
    std::vector<std::string> out;
    if (sources.events == nullptr) return out;
    for (const hbxos::EventLogEntry& e : *sources.events) {
        // The quotes are part of the search, so that volume 'Vol1' does not pick up the messages
        // about 'Vol10'. Only the entry's first string is looked at.
        const bool names = !e.strings.empty() && e.strings[0].find("'" + name + "'") != std::string::npos;
        // Repeated messages are kept once, in the order the log first has them.
        if (names && (e.severity == "warning" || e.severity == "error") &&
            std::find(out.begin(), out.end(), e.strings[0]) == out.end()) {
            out.push_back(e.strings[0]);
        }
    }
    return out;
}

// Whether a drive's metadata counts another drive out of the array, as the
// driver's reader decides it: a member entry of that drive marked failed, or
// a placeholder that stands for it (the drive was missing when written).
bool countsOut(const DriveMetadata& meta, const std::string& driveSerial) {
    const std::string wanted = packedSerial(driveSerial);
    // An empty serial would equal any member entry that packs to nothing, so a drive without a
    // usable serial is never taken as counted out.
    if (wanted.empty()) return false;
    for (const DriveMetadata::Volume& v : meta.volumes) {
        for (size_t k = 0; k < v.memberSerials.size(); ++k) {
            const std::string member = packedSerial(v.memberSerials[k]);
            // An entry with the drive's own serial is judged by its failed flag, any other entry
            // by the placeholder rule. An own entry that is not failed does not end the search,
            // because another volume in the same metadata may still count the drive out.
            // memberFailed is read with the index of memberSerials, so the two lists must run in
            // parallel.
            if (member == wanted ? v.memberFailed[k]
                                 : RaidMpbTbl::placeholderStandsFor(member.c_str(), wanted.c_str())) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Tells whether something in the view calls for a look. A volume that is merely migrating does not
// count. managedVolumeView fills neither the unused metadata nor the conflicting copies, so for
// its views the answer rests on state and exposure alone.
bool VolumeView::needsAttention() const {
    return !unusedMetadata.empty() ||
           std::any_of(volumes.begin(), volumes.end(), [](const VolumeInfo& v) {
               // The cache device is the driver's own: it is never shown to the host.
               const bool hiddenByDesign = v.nvCache == "device";
               return v.failed() || v.state.starts_with("Degraded") || (!v.exposed && !hiddenByDesign) ||
                      !v.conflictingCopies.empty();
           });
}

// Returns the first volume of that name, or null. volumeView can list the same name once for each
// family, so a name need not be unique. The pointer leads into the view's own vector and is valid
// only while that vector stays unchanged.
const VolumeInfo* VolumeView::find(const std::string& name) const {
    for (const VolumeInfo& v : volumes) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

// Finds the drive a metadata serial stands for, first by the whole serial and then, for a
// placeholder, by its ending. The exact pass covers every drive before the looser one starts, so
// an ending shared with another drive cannot win over a full match. The result points into the
// machine description, which must outlive it; placeholder must not be null and is true only when
// the second pass found the drive.
const DriveDescription* driveNamedBySerial(const MachineDescription& machine, const std::string& serial,
                                          bool* placeholder) {
    // A member the engine lost is kept as a placeholder: its serial with a ":n" mark, cut to
    // 16 characters from the end. It still names the drive, by the engine's own rule: what
    // comes before the mark ends the drive's serial.
    const std::string wanted = packedSerial(serial);
    *placeholder = false;
    if (wanted.empty()) return nullptr;
    for (const DriveDescription& d : machine.drives) {
        if (packedSerial(RaidFactory::serialOf(d)) == wanted) return &d;
    }
    if (!Disk::isPlaceholderSerial(wanted.c_str())) return nullptr;
    // For a drive with serial "ABCDEFGH12345678" the mark ":0" leaves room for 14 characters,
    // giving "CDEFGH12345678:0". Cutting at the last colon gives back "CDEFGH12345678", which is
    // how the drive's serial ends.
    const std::string base = wanted.substr(0, wanted.rfind(':'));
    for (const DriveDescription& d : machine.drives) {
        const std::string own = packedSerial(RaidFactory::serialOf(d));
        // The size is tested first because the subtraction is unsigned and would wrap round for a
        // serial shorter than the base.
        if (own.size() >= base.size() && own.compare(own.size() - base.size(), base.size(), base) == 0) {
            *placeholder = true;
            return &d;
        }
    }
    return nullptr;
}

// Rebuilds the volumes from the drives' metadata in passes that depend on their order: read the
// copies and find the newest generation of each family, list the volumes from the newest copies,
// then account for the drives that no listed volume used.
VolumeView volumeView(const VolumeSources& sources) {
    VolumeView view;
    // Without a machine description or a way to reach the drives' contents there is nothing to
    // read, and the caller gets an empty view rather than an error.
    if (sources.full == nullptr || !sources.store) return view;
    const MachineDescription& full = *sources.full;
    auto isMissing = [&](const std::string& drive) {
        return std::find(sources.missing.begin(), sources.missing.end(), drive) != sources.missing.end();
    };

    // Each present drive's metadata, and the newest generation of each family among them.
    struct Found {
        const DriveDescription* drive;
        DriveMetadata meta;
    };
    // inUse below keeps pointers to elements of this vector, so nothing may be added to it once
    // the volumes are being listed.
    std::vector<Found> found;
    std::map<uint32_t, uint32_t> newest;
    for (const DriveDescription& d : full.drives) {
        // A drive missing from this run is not read, but it stays in the machine description, so
        // its serial can still be turned into its name when a volume lists it as a member.
        if (d.sectorSize != RaidFactory::kSectorBytes || isMissing(d.name)) continue;
        hbxhw::media::BlockStore* store = sources.store(d.name);
        if (store == nullptr) continue;
        DriveMetadata meta = RaidFactory::readMetadata(*store);
        // A drive without the anchor leaves no trace in the view. One with an anchor but invalid
        // metadata is kept, so that the last pass can report why it is unreadable.
        if (!meta.anchor) continue;
        // Invalid metadata is left out here, since its family and generation cannot be relied on
        // to decide which copy is current. A family seen for the first time starts from 0.
        if (meta.valid) newest[meta.family] = std::max(newest[meta.family], meta.generation);
        found.push_back({&d, std::move(meta)});
    }

    auto driveOfSerial = [&](const std::string& serial, bool* placeholder) {
        return driveNamedBySerial(full, serial, placeholder);
    };

    // A drive stays a member only while it carries the array's metadata.
    std::map<std::string, uint32_t> familyOf;
    // The generation plays no part here: a drive whose copy is older but of the same family still
    // counts as a present member.
    for (const Found& f : found) {
        if (f.meta.valid) familyOf[f.drive->name] = f.meta.family;
    }

    std::set<std::pair<uint32_t, std::string>> seen;
    std::set<std::string> used;
    // The copy the volumes of a family are listed from (the newest), and the
    // family of each volume listed.
    std::map<uint32_t, const Found*> inUse;
    std::vector<uint32_t> familyOfVolume;
    for (const Found& f : found) {
        if (!f.meta.valid || f.meta.generation != newest[f.meta.family]) continue;
        // emplace leaves an existing entry alone, so when several drives hold the newest
        // generation, the first of them in machine order is the copy in use.
        inUse.emplace(f.meta.family, &f);
        for (const DriveMetadata::Volume& mv : f.meta.volumes) {
            // The drives of an array each carry a description of its volumes, so a volume would
            // otherwise be listed once per drive. The family is part of the key because two arrays
            // may use the same volume name.
            if (!seen.insert({f.meta.family, mv.name}).second) continue;
            // Entry i belongs to view.volumes[i]. Nothing between here and the push at the end of
            // the loop may skip the volume, or the conflicts found later would be attached to the
            // wrong one.
            familyOfVolume.push_back(f.meta.family);
            VolumeInfo v;
            v.name = mv.name;
            v.level = mv.level;
            v.stripKiB = mv.stripKiB;
            v.capacityBytes = mv.sectors * RaidFactory::kSectorBytes;
            // Counts members this run cannot use at all. It differs from missingMembers, which
            // also lists drives that are present but recorded as failed; only this count may
            // worsen the recorded state.
            size_t absent = 0;
            std::vector<std::string> failedByEngine;  // present this run, recorded failed
            for (size_t m = 0; m < mv.memberSerials.size(); ++m) {
                bool placeholder = false;
                const DriveDescription* d = driveOfSerial(mv.memberSerials[m], &placeholder);
                const std::string name = d != nullptr ? d->name : "serial " + mv.memberSerials[m];
                v.members.push_back(name);
                const auto family = d != nullptr ? familyOf.find(d->name) : familyOf.end();
                // The null test comes first because the later ones use the drive. A placeholder
                // counts as gone even when its drive is plugged in, and so does a drive whose
                // valid metadata belongs to another family or that has none.
                const bool gone = d == nullptr || isMissing(d->name) || placeholder || family == familyOf.end() ||
                                  family->second != f.meta.family;
                // A present member is marked as used even if the metadata records it as failed,
                // which keeps it out of the unused list built at the end.
                if (!gone) used.insert(d->name);
                if (gone || mv.memberFailed[m] || mv.memberMapFailed[m]) v.missingMembers.push_back(name);
                if (!gone && (mv.memberFailed[m] || mv.memberMapFailed[m])) failedByEngine.push_back(name);
                absent += gone;
            }
            // What the engine left on the drives, made no better than the
            // members this run lacks allow.
            v.state = volumeStateName(mv.state);
            // A RAID 5 volume of 3 members with one absent gives 1 > 1, false, so it becomes
            // Degraded; with two absent it becomes Failed. A RAID 0 volume with one absent gives 1
            // > 0 and becomes Failed at once.
            const bool lacksTooMany = absent > membersItMayLose(mv.level, mv.memberSerials.size());
            if (absent > 0) {
                const std::string lacking = lacksTooMany ? "Failed" : "Degraded";
                if (severity(lacking) > severity(v.state)) v.state = lacking;
            }
            // Failed although the members this run lacks would leave it
            // Degraded: the engine failed it, and the metadata says which members.
            const bool engineFailed = v.failed() && !lacksTooMany;
            // Added after the state is settled, because the assignment above would drop the
            // suffix.
            if (mv.migrating) v.state += ", migrating";
            if (sources.disks != nullptr) {
                // A single-disk RAID 0 volume answers with its member's
                // identity (serial, vendor, product): its unit is known by
                // the identifier it reports, the array's family and the
                // volume's place in the array.
                const bool singleDisk = mv.level == 0 && mv.memberSerials.size() == 1;
                // The volume's index comes from its address inside the vector, so mv has to remain
                // a reference to the element; with a copy the subtraction would be meaningless.
                const auto place = static_cast<uint32_t>(&mv - f.meta.volumes.data());
                // Eight bytes, the family and then the place, each with its high byte first.
                // Family 0x01020304 and the array's second volume give 01 02 03 04 00 00 00 01.
                const std::vector<uint8_t> volumeId = {
                    static_cast<uint8_t>(f.meta.family >> 24), static_cast<uint8_t>(f.meta.family >> 16),
                    static_cast<uint8_t>(f.meta.family >> 8),  static_cast<uint8_t>(f.meta.family),
                    static_cast<uint8_t>(place >> 24),         static_cast<uint8_t>(place >> 16),
                    static_cast<uint8_t>(place >> 8),          static_cast<uint8_t>(place)};
                const auto reportsId = [&](const DiskInfo& disk) {
                    for (const auto& id : disk.designators) {
                        // Only the leading bytes are compared, so a reported identifier may be
                        // longer than these eight; a shorter one is passed over before equal could
                        // read beyond its end.
                        if (id.size() >= volumeId.size() && std::equal(volumeId.begin(), volumeId.end(), id.begin())) {
                            return true;
                        }
                    }
                    return false;
                };
                for (const DiskInfo& disk : sources.disks->disks) {
                    const bool byName = !disk.volume.empty() && servesVolume(disk.volume, v.name);
                    // The identifier is consulted only for a disk that carries no volume name, so
                    // a disk known to serve another volume is not claimed here.
                    const bool byId = singleDisk && disk.volume.empty() && reportsId(disk);
                    if (!byName && !byId) continue;
                    v.exposed = true;
                    v.disk = disk.name;
                    v.unit = disk.unit;
                    // A disk that is not ready still makes the volume exposed, but its size is not
                    // used and the capacity worked out from the metadata stays.
                    if (disk.ready) v.capacityBytes = disk.bytes();
                    break;
                }
            }
            if (!v.exposed) {
                if (sources.disks == nullptr) {
                    v.why = "the driver did not come up";
                } else if (engineFailed) {
                    // Reads, for example, "failed by the engine, which recorded members A,B
                    // failed". The list is left out when no present member was recorded as failed.
                    // The names have been through safeText in joined, so this text is later
                    // printed as it stands.
                    v.why = "failed by the engine" +
                            (failedByEngine.empty() ? std::string()
                                                    : std::string(", which recorded member") +
                                                          (failedByEngine.size() == 1 ? " " : "s ") +
                                                          joined(failedByEngine) + " failed");
                } else if (v.failed()) {
                    v.why = "failed";
                } else if (absent == 0) {
                    // Every member is here and the volume has not failed, yet no disk serves it.
                    // volumeJson and volumesText compare against this exact word, so it must
                    // change in all three places together.
                    v.why = "refused";
                } else {
                    v.why = "not exposed";
                }
            }
            v.driverWarnings = driverWarnings(sources, v.name);
            view.volumes.push_back(std::move(v));
        }
    }

    // Runs after the whole listing because a drive may be claimed as a member by metadata read
    // from another drive, and used is complete only now.
    for (const Found& f : found) {
        if (used.count(f.drive->name)) continue;
        // A copy that counts the copy in use out, and is counted out by it:
        // written apart from it, not merely behind it.
        const auto current = f.meta.valid ? inUse.find(f.meta.family) : inUse.end();
        // Both copies must count the other out. Take a mirror of A and B where each ran alone: A
        // is at generation 12 with a placeholder for B, B at generation 9 with one for A. A's copy
        // is in use, B is gone from its volume, and both tests hold, so B conflicts. Had B simply
        // been unplugged, its copy would not count A out, and it would be reported as older.
        if (current != inUse.end() && current->second != &f &&
            countsOut(current->second->meta, RaidFactory::serialOf(*f.drive)) &&
            countsOut(f.meta, RaidFactory::serialOf(*current->second->drive))) {
            const ConflictingCopyInfo conflict{f.drive->name, f.meta.generation, current->second->drive->name,
                                               current->second->meta.generation};
            for (size_t i = 0; i < view.volumes.size(); ++i) {
                // The conflict concerns the metadata as a whole, so it is noted on every listed
                // volume of that family, and the drive is not reported a second time as unused.
                if (familyOfVolume[i] == f.meta.family) view.volumes[i].conflictingCopies.push_back(conflict);
            }
            continue;
        }
        UnusedMetadataInfo u;
        u.drive = f.drive->name;
        if (!f.meta.valid) {
            u.reason = "its RAID metadata cannot be read (" + f.meta.problem + ")";
        } else if (f.meta.generation < newest[f.meta.family]) {
            u.reason = "its RAID metadata is left from an older configuration (generation " +
                       std::to_string(f.meta.generation) + ", the array is at " +
                       std::to_string(newest[f.meta.family]) + ")";
        } else {
            // A valid copy cannot be newer than its family's newest, so what arrives here is a
            // current copy whose drive no listed volume counts as a present member.
            u.reason = "no volume of its RAID metadata names it as a member";
        }
        for (const auto& v : f.meta.volumes) u.volumes.push_back({v.name, v.level, v.members});
        view.unusedMetadata.push_back(std::move(u));
    }
    return view;
}

namespace {

// managedVolumeView compares this text with the unit of the host's disks, so the form, such as
// "0:1:0", must stay the same as theirs.
std::string unitOf(uint32_t path, uint32_t target, uint32_t lun) {
    return std::to_string(path) + ":" + std::to_string(target) + ":" + std::to_string(lun);
}

}  // namespace

std::string nvCacheModeName(uint32_t mode) {
    static const char* const kNames[] = {"off",
                                         "off to safe",
                                         "off to performance",
                                         "safe",
                                         "safe to off",
                                         "performance",
                                         "performance to off",
                                         "performance to safe",
                                         "failing",
                                         "failed",
                                         "disabled (performance)",
                                         "disabled (safe)"};
    // The mode is the index into the table, so the order of the names matters. Twelve names cover
    // 0 to 11; mode 12 and above are shown as a number.
    return mode < std::size(kNames) ? kNames[mode] : "mode " + std::to_string(mode);
}

// Builds the view from what the engine reports and reads no metadata from the drives. The machine
// description, the disks and the bandwidth function may be absent: names then fall back to
// serials, volumes are not exposed, and the bandwidth stays unset.
VolumeView managedVolumeView(const ManagedConfiguration& config, const VolumeSources& sources) {
    // The engine's configuration flag of the volume the non-volatile cache lives on.
    constexpr uint32_t kNvCacheDeviceFlag = 0x4000;
    VolumeView view;
    view.source = "management";
    const MachineDescription empty;
    const MachineDescription& full = sources.full != nullptr ? *sources.full : empty;
    auto nameOf = [&](const std::string& serial) {
        bool placeholder = false;
        const DriveDescription* drive = driveNamedBySerial(full, serial, &placeholder);
        return drive == nullptr ? "serial " + serial : drive->name;
    };
    // Unlike nameOf, this wants the whole serial. A placeholder therefore finds only an entry the
    // engine keeps under that same placeholder, not the real drive that has come back, and the
    // member stays missing.
    auto diskOf = [&](const std::string& serial) -> const ManagedDisk* {
        const std::string wanted = packedSerial(serial);
        for (const auto& d : config.disks) {
            if (!wanted.empty() && packedSerial(d.serial) == wanted) return &d;
        }
        return nullptr;
    };
    for (const ManagedVolume& mv : config.volumes) {
        VolumeInfo v;
        v.name = mv.name;
        v.level = mv.userLevel();
        v.stripKiB = mv.stripKiB;
        // The sector count is the exact size and is preferred. The size in MiB is widened to 64
        // bits before the shift, as 8192 MiB is already 8589934592 bytes, more than 32 bits hold.
        v.capacityBytes = mv.sectors != 0 ? mv.sectors * 512 : uint64_t{mv.sizeMiB} << 20;
        v.state = volumeStateName(mv.raidState);
        // The engine's RAID state is the new map's; a rebuild (state code 6, which the engine
        // gives only while the map it rebuilds from is degraded) leaves the volume no more
        // redundant than that map until it ends.
        constexpr uint32_t kStateCodeRebuild = 6;
        // The comparison raises a better state to Degraded but leaves a Failed one as it is.
        if (mv.migrating && mv.stateCode == kStateCodeRebuild && severity("Degraded") > severity(v.state)) {
            v.state = "Degraded";
        }
        if (mv.migrating) v.state += ", migrating";
        v.progress = mv.progress;
        v.arrayIndex = static_cast<int>(mv.arrayIndex);
        for (const ManagedMember& m : mv.members) {
            const std::string name = nameOf(m.serial);
            v.members.push_back(name);
            // A placeholder member stands for a drive the engine lost: missing, whether the drive
            // is back or not, until it takes the placeholder's place again.
            const ManagedDisk* disk = diskOf(m.serial);
            const bool keptAway = std::find(sources.missing.begin(), sources.missing.end(), name) != sources.missing.end();
            // Being listed by the engine is not enough: the disk must be detected and not marked
            // failed. A member the caller lists as missing is reported so whatever the flags say.
            const bool present = disk != nullptr && (disk->flags & diskFlag::kDetected) != 0 &&
                                 (disk->flags & diskFlag::kFailed) == 0;
            if (keptAway || !present) v.missingMembers.push_back(name);
        }
        // Marks the two counts below as real, so that volumeJson prints a zero as 0. volumeView
        // has no such counts and does not set this, and there they are printed as null.
        v.counted = true;
        v.verifyErrors = mv.migration.verifyErrors;
        v.badBlocks = mv.migration.badBlocks;
        v.memberBytes = mv.memberSectors * 512;
        // The low policy byte is the write mode; any non-zero byte takes the volume in.
        const uint32_t writeMode = mv.cachePolicy & 0xFF;
        // The whole policy is tested before its low byte: 0 is off, 0x001 write-back, 0x002
        // write-through, and 0x100, with a zero write mode but another byte set, is read.
        v.cache = mv.cachePolicy == 0 ? "off" : writeMode == 1 ? "write-back" : writeMode >= 2 ? "write-through" : "read";
        v.cacheDirtySegments = mv.cacheDirtySegments;
        // Either the volume's own flag or the configuration's index names the cache device. This
        // test goes first, so a volume that meets both conditions is shown as the device and not
        // as accelerated.
        if ((mv.configFlags & kNvCacheDeviceFlag) != 0 || config.nvCacheDevice == static_cast<int32_t>(mv.index)) {
            v.nvCache = "device";
        } else if (config.nvCacheAccelerated == static_cast<int32_t>(mv.index)) {
            v.nvCache = "accelerated";
            // Without its device the engine has no header to read the mode from: say what is
            // missing rather than a mode the volume does not run in.
            v.nvCacheMode = config.nvCacheDevice < 0 ? "device missing" : nvCacheModeName(config.nvCacheMode);
        }
        if (mv.migration.migrating) {
            VolumeInfo::Background b;
            b.operation = migrationTypeName(mv.migration.type);
            b.type = mv.migration.type;
            b.progress = mv.migration.progress;
            // The slowest member present bounds what the operation can write.
            for (const std::string& member : v.members) {
                const bool present = std::find(v.missingMembers.begin(), v.missingMembers.end(), member) ==
                                     v.missingMembers.end();
                // Zero stands for an unknown bandwidth and is ignored, so members with 200, 0 and
                // 150 give 150. missingMembers has to be complete by now, since a missing drive
                // must not set the bound.
                const uint64_t bw = present && sources.writeBandwidth ? sources.writeBandwidth(member) : 0;
                if (bw != 0 && (b.memberWriteBandwidth == 0 || bw < b.memberWriteBandwidth)) b.memberWriteBandwidth = bw;
            }
            v.background = b;
        }
        for (const auto& e : mv.errorLog) {
            v.errorLog.push_back({e.time, e.code, e.subcode, e.key, e.repeat, e.parameter});
        }
        const std::string unit = unitOf(mv.path, mv.target, mv.lun);
        if (sources.disks != nullptr) {
            for (const DiskInfo& d : sources.disks->disks) {
                // Here the volume is matched by its address and not by its name, and a disk that
                // is not ready does not count as exposing it. A disk that reports no size leaves
                // the configured capacity in place.
                if (d.unit == unit && d.ready) {
                    v.exposed = true;
                    v.disk = d.name;
                    v.unit = d.unit;
                    if (d.bytes() != 0) v.capacityBytes = d.bytes();
                }
            }
        }
        if (!v.exposed) v.why = sources.disks == nullptr ? "the driver never came up" : "not exposed by the driver";
        // Comes after the general reason in order to replace it: for the cache's device, not being
        // shown is the normal case. needsAttention makes the same exception.
        if (!v.exposed && v.nvCache == "device") v.why = "the NV cache's device, kept from the host";
        v.driverWarnings = driverWarnings(sources, v.name);
        view.volumes.push_back(std::move(v));
    }
    for (const ManagedDisk& d : config.disks) {
        bool placeholder = false;
        const DriveDescription* drive = driveNamedBySerial(full, d.serial, &placeholder);
        // The suffix tells the engine's record of a lost drive from the record of the drive
        // itself, as both can resolve to the same name.
        const std::string name = drive == nullptr ? "serial " + d.serial
                                 : placeholder    ? drive->name + " (placeholder)"
                                                  : drive->name;
        view.raidDisks.push_back({name, d.serial, d.role, unitOf(d.path, d.target, d.lun), d.sectors * 512,
                                  d.arrayIndex, d.flags});
    }
    for (const ManagedArray& a : config.arrays) {
        view.arrays.push_back({a.index, a.members, a.volumes, a.freeMiB, a.capacityMiB});
    }
    return view;
}

namespace {

// The engine's log holds records beside errors: a marker entry (code 255) with key 1 is the
// volume's creation, with key 2 a log begun anew (a volume built from its metadata, a log
// that did not add up).
const char* errorLogRecord(const VolumeInfo::ErrorLogEntry& e) {
    // The words returned are the kind values in the JSON, and errorLogLine compares against
    // "created", so renaming one affects both. Code 255 with a key other than 1 or 2 is treated as
    // an ordinary error.
    if (e.code != 255) return nullptr;
    if (e.key == 1) return "created";
    if (e.key == 2) return "logStarted";
    return nullptr;
}

nlohmann::ordered_json errorLogJson(const VolumeInfo& v) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : v.errorLog) {
        const char* record = errorLogRecord(e);
        entries.push_back({{"kind", record != nullptr ? record : "error"},
                           {"time", e.time},
                           {"code", e.code},
                           {"subcode", e.subcode},
                           {"key", e.key},
                           {"repeat", e.repeat},
                           {"parameter", e.parameter}});
    }
    return entries;
}

std::string errorLogLine(const VolumeInfo::ErrorLogEntry& e) {
    if (const char* record = errorLogRecord(e)) {
        return std::strcmp(record, "created") == 0 ? "created (the record of the volume's creation, not an error)"
                                                   : "log started (a record: the log was begun anew, not an error)";
    }
    char b[128];
    std::snprintf(b, sizeof b, "code %u subcode %u key 0x%04x parameter 0x%06x, %u time%s", e.code, e.subcode, e.key,
                  e.parameter, e.repeat, e.repeat == 1 ? "" : "s");
    return b;
}

nlohmann::ordered_json backgroundJson(const VolumeInfo& v) {
    using json = nlohmann::ordered_json;
    if (!v.background) return json(nullptr);
    const VolumeInfo::Background& b = *v.background;
    // Progress is in hundredths of a percent, so 1234 is 12.34. A rate or bandwidth of zero means
    // not known and becomes null. managedVolumeView does not set bytesPerSecond, so a rate appears
    // only when something else has stored one in the view.
    return {{"operation", safeText(b.operation)},
            {"type", b.type},
            {"progress", b.progress},
            {"percentDone", b.progress / 100.0},
            {"rateMiBps", b.bytesPerSecond > 0 ? json(b.bytesPerSecond / (1 << 20)) : json(nullptr)},
            {"memberWriteMiBps", b.memberWriteBandwidth != 0 ? json(double(b.memberWriteBandwidth) / (1 << 20))
                                                              : json(nullptr)}};
}

}  // namespace

std::string backgroundText(const VolumeInfo::Background& b) {
    char text[160];
    // Whole and fractional parts are printed from integers: 1205 gives "12.05%", where the
    // two-digit padding keeps it from reading 12.5. An operation name too long for the buffer is
    // cut, not written past its end.
    std::snprintf(text, sizeof text, "%s %u.%02u%%", safeText(b.operation).c_str(), b.progress / 100, b.progress % 100);
    std::string out = text;
    if (b.bytesPerSecond > 0) {
        std::snprintf(text, sizeof text, ", %.1f MiB/s", b.bytesPerSecond / (1 << 20));
        out += text;
        // The share needs both numbers, so it sits inside the test for the rate. A rate of 50
        // MiB/s against a member bandwidth of 200 MiB/s gives 25%.
        if (b.memberWriteBandwidth != 0) {
            std::snprintf(text, sizeof text, ", %.0f%% of a member's write bandwidth",
                          100.0 * b.bytesPerSecond / double(b.memberWriteBandwidth));
            out += text;
        }
    }
    return out;
}

nlohmann::ordered_json volumeJson(const VolumeInfo& v) {
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (const auto& m : v.members) members.push_back(safeText(m));
    nlohmann::ordered_json missing = nlohmann::ordered_json::array();
    for (const auto& m : v.missingMembers) missing.push_back(safeText(m));
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    for (const auto& w : v.driverWarnings) warnings.push_back(safeText(w));
    using json = nlohmann::ordered_json;
    json conflicts = json::array();
    for (const auto& c : v.conflictingCopies) {
        conflicts.push_back({{"drive", safeText(c.drive)},
                             {"generation", c.generation},
                             {"usedDrive", safeText(c.usedDrive)},
                             {"usedGeneration", c.usedGeneration}});
    }
    // Null marks what is not known or does not apply, as opposed to an empty text or a zero: disk
    // and unit without exposure, why with it, the cache fields when unset. The json(...) around
    // both branches of a choice gives them one common type. The keys keep the order written here
    // because the type is ordered_json.
    return {{"name", safeText(v.name)},
            {"level", v.level},
            {"stripKiB", v.stripKiB},
            {"capacityBytes", v.capacityBytes},
            {"members", members},
            {"missingMembers", missing},
            {"state", v.state},
            {"cache", v.cache.empty() ? json(nullptr) : json(v.cache)},
            {"cacheDirtySegments", v.cacheDirtySegments ? json(*v.cacheDirtySegments) : json(nullptr)},
            {"nvCache", v.nvCache.empty() ? json(nullptr) : json(v.nvCache)},
            {"nvCacheMode", v.nvCacheMode.empty() ? json(nullptr) : json(v.nvCacheMode)},
            {"exposed", v.exposed},
            {"disk", v.exposed ? json(safeText(v.disk)) : json(nullptr)},
            {"unit", v.exposed ? json(v.unit) : json(nullptr)},
            {"why", v.exposed ? json(nullptr) : json(v.why)},
            {"refused", v.why == "refused"},
            {"driverWarnings", warnings},
            {"conflictingCopies", conflicts},
            {"progress", safeText(v.progress)},
            {"array", v.arrayIndex},
            {"background", backgroundJson(v)},
            {"verifyErrors", v.counted ? json(v.verifyErrors) : json(nullptr)},
            {"badBlocks", v.counted ? json(v.badBlocks) : json(nullptr)},
            {"errorLog", errorLogJson(v)}};
}

nlohmann::ordered_json volumesJson(const VolumeView& view) {
    nlohmann::ordered_json out;
    // The lists are created as arrays before anything is added, so an empty one prints as [] and a
    // reader can count on the key. managementError is the exception and appears only when there is
    // one.
    out["volumes"] = nlohmann::ordered_json::array();
    for (const auto& v : view.volumes) out["volumes"].push_back(volumeJson(v));
    out["unusedMetadata"] = nlohmann::ordered_json::array();
    for (const auto& u : view.unusedMetadata) {
        nlohmann::ordered_json described = nlohmann::ordered_json::array();
        for (const auto& v : u.volumes) {
            described.push_back({{"name", safeText(v.name)}, {"level", v.level}, {"members", v.members}});
        }
        out["unusedMetadata"].push_back(
            {{"drive", safeText(u.drive)}, {"reason", safeText(u.reason)}, {"volumes", described}});
    }
    out["source"] = view.source;
    if (!view.managementError.empty()) out["managementError"] = safeText(view.managementError);
    out["disks"] = nlohmann::ordered_json::array();
    for (const auto& d : view.raidDisks) {
        out["disks"].push_back({{"drive", safeText(d.drive)},
                                {"serial", safeText(d.serial)},
                                {"role", safeText(d.role)},
                                {"unit", d.unit},
                                {"capacityBytes", d.capacityBytes},
                                {"array", d.arrayIndex},
                                {"flags", d.flags}});
    }
    out["arrays"] = nlohmann::ordered_json::array();
    for (const auto& a : view.arrays) {
        out["arrays"].push_back({{"array", a.index},
                                 {"members", a.members},
                                 {"volumes", a.volumes},
                                 {"freeMiB", a.freeMiB},
                                 {"capacityMiB", a.capacityMiB}});
    }
    return out;
}

namespace {

// Lays rows out in columns two spaces apart. rows must not be empty, and no row may have more
// cells than the first, which sets the number of widths. Widths count bytes.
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
            // The last cell is not padded, which avoids trailing blanks. In a column 6 wide, "sda"
            // is followed by 3 + 2 = 5 spaces.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

// What the attribute interface adds: error logs, the engine's disks and its arrays.
std::string managedText(const VolumeView& view) {
    std::string out;
    for (const auto& v : view.volumes) {
        if (v.errorLog.empty()) continue;
        out += "\nLog of " + safeText(v.name) + ":\n";
        for (const auto& e : v.errorLog) out += "  " + errorLogLine(e) + "\n";
    }
    if (!view.raidDisks.empty()) {
        std::vector<std::vector<std::string>> rows = {{"DISK", "SERIAL", "ROLE", "UNIT", "CAPACITY", "ARRAY"}};
        for (const auto& d : view.raidDisks) {
            rows.push_back({safeText(d.drive), safeText(d.serial), safeText(d.role), d.unit, formatSize(d.capacityBytes),
                            d.arrayIndex < 0 ? "-" : std::to_string(d.arrayIndex)});
        }
        out += "\nDisks the RAID engine knows:\n" + table(rows);
    }
    if (!view.arrays.empty()) {
        std::vector<std::vector<std::string>> rows = {{"ARRAY", "MEMBERS", "VOLUMES", "CAPACITY", "FREE"}};
        for (const auto& a : view.arrays) {
            // The engine gives array sizes in MiB while formatSize is given bytes elsewhere in
            // this text, hence the shift by 20.
            rows.push_back({std::to_string(a.index), std::to_string(a.members), std::to_string(a.volumes),
                            formatSize(a.capacityMiB << 20), formatSize(a.freeMiB << 20)});
        }
        out += "\nArrays:\n" + table(rows);
    }
    return out;
}

}  // namespace

namespace {

// The cache column: the mode, and what only the cache holds of the volume while it uses one
// (or still holds some).
std::string volatileCacheText(const VolumeInfo& v) {
    if (v.cache.empty()) return "-";
    // "off" with nothing dirty is shown alone, but "off" with 3 segments still held reads "off, 3
    // dirty segments". A cache in use shows its count even at zero. Without a count, only the mode
    // is shown.
    if (!v.cacheDirtySegments || (v.cache == "off" && *v.cacheDirtySegments == 0)) return v.cache;
    const uint32_t n = *v.cacheDirtySegments;
    return v.cache + ", " + std::to_string(n) + " dirty segment" + (n == 1 ? "" : "s");
}

// ... and the volume's part in the non-volatile cache.
std::string cacheText(const VolumeInfo& v) {
    const std::string text = volatileCacheText(v);
    if (v.nvCache == "device") return text + "; NV cache device";
    if (v.nvCache == "accelerated") return text + "; NV cache " + v.nvCacheMode;
    return text;
}

}  // namespace

std::string volumesText(const VolumeView& view) {
    std::string out;
    if (view.volumes.empty() && view.unusedMetadata.empty()) {
        out = "No RAID volumes.\n";
        // Even with no volumes the engine may know disks and arrays, so these are still listed for
        // a managed view.
        if (view.source == "management") out += managedText(view);
        return out;
    }
    if (!view.volumes.empty()) {
        std::vector<std::vector<std::string>> rows = {
            {"VOLUME", "LEVEL", "STRIP", "CAPACITY", "ARRAY", "MEMBERS", "STATE", "CACHE", "DISK"}};
        for (const auto& v : view.volumes) {
            std::string state = v.state;
            // The measured background operation is preferred to the engine's progress text, and
            // the two are never shown together. The progress text is also left out when it merely
            // repeats the state. Missing members and conflicts are then appended, so one cell can
            // carry several bracketed notes.
            if (v.background) {
                state += " (" + backgroundText(*v.background) + ")";
            } else if (!v.progress.empty() && v.progress != v.state) {
                state += " (" + safeText(v.progress) + ")";
            }
            if (!v.missingMembers.empty()) state += " (missing: " + joined(v.missingMembers) + ")";
            if (!v.conflictingCopies.empty()) state += " (conflicting copy)";
            std::string disk = v.exposed ? safeText(v.disk) : "-";
            if (!v.exposed) {
                // The short word is spelled out for the reader here, since a volume with every
                // member present and no failure was still not shown; other reasons are printed as
                // the builder wrote them.
                disk += v.why == "refused" ? " (the driver did not expose it; its engine may not serve " +
                                                 levelName(v.level) + ")"
                                           : " (" + v.why + ")";
            }
            rows.push_back({safeText(v.name), levelName(v.level),
                            v.stripKiB != 0 ? std::to_string(v.stripKiB) + " KiB" : "-", formatSize(v.capacityBytes),
                            v.arrayIndex < 0 ? "-" : std::to_string(v.arrayIndex), joined(v.members), state,
                            cacheText(v), disk});
        }
        // Widths are gathered over all rows, the header included, before any line is written, as
        // the widest cell may come last.
        std::vector<size_t> widths(rows[0].size(), 0);
        for (const auto& row : rows) {
            for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
        }
        for (const auto& row : rows) {
            std::string line;
            for (size_t c = 0; c < row.size(); ++c) {
                line += row[c];
                if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
            }
            out += line + "\n";
        }
        std::string warnings;
        for (const auto& v : view.volumes) {
            for (const auto& w : v.driverWarnings) warnings += "  " + safeText(w) + "\n";
        }
        // The warnings are gathered first so that the title is printed only when there is
        // something under it.
        if (!warnings.empty()) out += "\nThe driver warns:\n" + warnings;
    }
    bool conflictsTitled = false;
    for (const auto& v : view.volumes) {
        for (const auto& c : v.conflictingCopies) {
            // The title is printed with the first conflict found, whichever volume has it. A drive
            // gets one line for each volume of its family, because the conflict was noted on each
            // of them.
            if (!conflictsTitled) {
                out += "\nConflicting copies, kept apart (the driver neither uses nor writes them):\n";
                conflictsTitled = true;
            }
            out += "  " + safeText(c.drive) + ": its copy of '" + safeText(v.name) + "' (generation " +
                   std::to_string(c.generation) + ") and the copy in use (on " + safeText(c.usedDrive) +
                   ", generation " + std::to_string(c.usedGeneration) +
                   ") were each written while the other was missing\n";
        }
    }
    if (view.source == "management") out += managedText(view);
    if (!view.unusedMetadata.empty()) {
        // The blank line separates this part from what precedes it and is left out when it comes
        // first. The std::string is needed because two plain character pointers cannot be added.
        out += (out.empty() ? "" : "\n") + std::string("Drives whose RAID metadata no volume uses:\n");
        for (const auto& u : view.unusedMetadata) {
            out += "  " + safeText(u.drive) + ": " + safeText(u.reason);
            std::vector<std::string> described;
            for (const auto& v : u.volumes) described.push_back("'" + safeText(v.name) + "' " + levelName(v.level));
            if (!described.empty()) out += "; it describes " + joined(described, ", ");
            out += "\n";
        }
    }
    return out;
}

}  // namespace hbxsim
