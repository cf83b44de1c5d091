// The RAID volumes of a machine as the driver reports them. A driver that
// answers management requests reports them through its attribute interface
// (`managedVolumeView`): volumes with level, strip, members, state, progress
// and error log, the arrays, and the disks the engine knows, joined with the
// class layer's units by address. One that does not (an older image) is read
// the other way (`volumeView`): through its unit (INQUIRY, the serial-number
// page, which carries the volume's name, READ CAPACITY), which the class layer
// sees, and through the metadata its engine writes back to the member drives,
// read with the driver's own parser after the engine let go of them. Either
// way a volume the driver did not expose is listed with why, and so are drives
// whose metadata no volume uses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hw/media/BlockStore.h"
#include "os/eventlog/EventLog.h"
#include "sim/DiskView.h"
#include "sim/MachineDescription.h"

namespace hbxsim {

struct ManagedConfiguration;

// A cache mode as hbxsim names it ("performance", "performance to off", ...).
std::string nvCacheModeName(uint32_t mode);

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
    // From the attribute interface only: the engine's state and progress text, the volume's
    // array, and its error log (oldest first).
    std::string progress;
    int arrayIndex = -1;
    struct ErrorLogEntry {
        uint64_t time = 0;  // 100 ns since 1601, local time
        unsigned code = 0, subcode = 0, key = 0, repeat = 0;
        uint32_t parameter = 0;
    };
    std::vector<ErrorLogEntry> errorLog;
    // From the attribute interface only: the background operation running on the volume (a
    // read patrol is none: it never ends), and the counts the volume's verifies keep.
    struct Background {
        std::string operation;  // the engine's name of the migration type ("Rebuild")
        unsigned type = 0;
        unsigned progress = 0;  // hundredths of a percent
        // Bytes per virtual second of each member, measured by hbxsim over the run (0: not
        // measured), and what the slowest member's media model writes sequentially (0: none).
        double bytesPerSecond = 0;
        uint64_t memberWriteBandwidth = 0;
    };
    std::optional<Background> background;
    bool counted = false;  // the two counts below came from the driver
    uint32_t verifyErrors = 0;
    uint32_t badBlocks = 0;
    uint64_t memberBytes = 0;  // what each member holds of the volume (0: not known)
    // From the attribute interface only: the engine's volatile cache for the volume, as its
    // policy asks ("write-back", "write-through", "read", "off"); empty when not known.
    std::string cache;
    // From the attribute interface only: the volume's segments that only the volatile cache
    // holds now (written back by a flush or when the engine idles); none when not known.
    std::optional<uint32_t> cacheDirtySegments;
    // From the attribute interface only: the volume's part in the non-volatile cache:
    // "device" (the NVMe volume the cache lives on), "accelerated" (the volume it caches,
    // in nvCacheMode: "safe", "performance", a transition, ...), or empty.
    std::string nvCache;
    std::string nvCacheMode;
    bool failed() const { return state.starts_with("Failed"); }
};

// A disk as the engine knows it (attribute interface), named after the drive it is.
struct RaidDiskInfo {
    std::string drive;   // the drive's name, or "serial X" for one the machine lacks
    std::string serial;  // as the engine names it (any bytes)
    std::string role;    // "Pass-thru", "Array Member", "Spare", ...
    std::string unit;    // "path:target:lun"
    uint64_t capacityBytes = 0;
    int arrayIndex = -1;
    uint32_t flags = 0;
};

struct RaidArrayInfo {
    unsigned index = 0;
    unsigned members = 0;
    unsigned volumes = 0;
    uint64_t freeMiB = 0;
    uint64_t capacityMiB = 0;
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
    // "management": volumes, disks and arrays from the driver's attribute interface;
    // "metadata": from the class layer and the drives' metadata (the driver did not answer
    // management requests: managementError says why).
    std::string source = "metadata";
    std::string managementError;
    std::vector<RaidDiskInfo> raidDisks;
    std::vector<RaidArrayInfo> arrays;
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
    // A present drive's sequential write bandwidth in bytes per virtual second (0: none modelled).
    std::function<uint64_t(const std::string&)> writeBandwidth;
};

VolumeView volumeView(const VolumeSources& sources);
// The drive of the machine the engine names by this serial (the serial it arrives under, or
// the placeholder the engine keeps for a member it lost: then *placeholder is set); null when
// none.
const DriveDescription* driveNamedBySerial(const MachineDescription& machine, const std::string& serial,
                                          bool* placeholder);
// The volumes, disks and arrays the attribute interface reported, joined with the class
// layer's units (sources.disks) and named after the machine's drives.
VolumeView managedVolumeView(const ManagedConfiguration& config, const VolumeSources& sources);

nlohmann::ordered_json volumeJson(const VolumeInfo& volume);
nlohmann::ordered_json volumesJson(const VolumeView& view);
// The table `hbxsim raid list` prints (and `hbxsim` under its heading).
std::string volumesText(const VolumeView& view);
// "Rebuild 42.17%, 1630.2 MiB/s, 95% of a member's write bandwidth": the rate when measured.
std::string backgroundText(const VolumeInfo::Background& background);

}  // namespace hbxsim
