// The RAID volumes of a machine as the driver reports them. The driver has no
// management requests yet, so it reports a volume in two ways only: through
// its unit (INQUIRY, the serial-number page, which carries the volume's name,
// READ CAPACITY), which the class layer sees, and through the metadata its
// engine writes back to the member drives. The view joins the two by name:
// the disk and its capacity from the class layer; level, strip, members and
// state from the drives' metadata, read with the driver's own parser after
// the engine let go of them. A volume the metadata describes that the driver
// did not expose is listed too, with why; so are drives whose metadata no
// volume uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hw/media/BlockStore.h"
#include "os/eventlog/EventLog.h"
#include "sim/DiskView.h"
#include "sim/MachineDescription.h"

namespace hbxsim {

// A drive holding a copy of a volume's array that conflicts with the copy the
// driver uses: each copy was written while the other's drives were missing,
// so each holds writes the other lacks. The driver keeps such a drive apart:
// no member, not written, not handed to the host.
struct ConflictingCopyInfo {
    std::string drive;
    uint32_t generation = 0;      // of its copy
    std::string usedDrive;        // a drive carrying the copy in use
    uint32_t usedGeneration = 0;
};

struct VolumeInfo {
    std::string name;  // as the metadata holds it: any bytes (print through safeText)
    unsigned level = 0;  // as the user names it: 0, 1, 10, 3, 5, 30, 50
    uint32_t stripKiB = 0;
    uint64_t capacityBytes = 0;  // the class layer's, when exposed; else what the metadata gives
    std::vector<std::string> members;         // drive names in member order ("serial X" for one the machine lacks)
    std::vector<std::string> missingMembers;  // members not present in this run, or marked failed
    std::string state;                        // Normal, Uninitialised, Degraded, Failed (", migrating")
    bool exposed = false;                     // the driver exposed a unit for it
    std::string disk;                         // the class layer's disk carrying it, when exposed
    std::string unit;                         // "path:target:lun", when exposed
    std::string why;                          // when not exposed: why, in words
    // The driver's warnings and errors in the system event log that name the
    // volume (its name in quotes), such as writes without write-hole protection.
    std::vector<std::string> driverWarnings;
    std::vector<ConflictingCopyInfo> conflictingCopies;
    bool failed() const { return state.starts_with("Failed"); }
};

// A drive (present this run) that carries RAID metadata no volume uses.
struct UnusedMetadataInfo {
    std::string drive;
    std::string reason;
    struct Volume {
        std::string name;
        unsigned level = 0;
        unsigned members = 0;
    };
    std::vector<Volume> volumes;  // what its metadata describes, when readable
};

struct VolumeView {
    std::vector<VolumeInfo> volumes;
    std::vector<UnusedMetadataInfo> unusedMetadata;
    // Something the user must look at: a Failed or Degraded volume, one the
    // driver did not expose, a conflicting copy, or metadata no volume uses.
    bool needsAttention() const;
    const VolumeInfo* find(const std::string& name) const;
};

struct VolumeSources {
    const MachineDescription* full = nullptr;   // every drive of the machine, kept-away ones too
    std::vector<std::string> missing;           // drives kept away for this run
    std::function<hbxhw::media::BlockStore*(const std::string&)> store;  // a present drive's media
    const DiskView* disks = nullptr;            // the class layer's view; null when the driver never came up
    const std::vector<hbxos::EventLogEntry>* events = nullptr;  // the system event log of the run
};

VolumeView volumeView(const VolumeSources& sources);

nlohmann::ordered_json volumeJson(const VolumeInfo& volume);
nlohmann::ordered_json volumesJson(const VolumeView& view);
// The table `hbxsim raid list` prints (and `hbxsim` under its heading).
std::string volumesText(const VolumeView& view);

}  // namespace hbxsim
