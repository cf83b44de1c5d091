// The platform firmware's RAID driver as the UEFI shell meets it: protocol
// instances of the RAID configuration protocol ("JOX", version 4, 440 bytes)
// whose operations read and change the configuration on the machine's drives.
// What a tool creates, deletes or resets here is metadata on the drives,
// which the OS driver's engine finds at the next boot.
//
// The driver owns the protocol's rules (levels, strips, member counts, disk
// ids, status and state texts); the drives' configuration itself comes from a
// PreOsRaidDrives, which reads and writes the metadata with the engine's own
// builder and parser. Like firmware, the operations that take no instance
// reach the driver through one process-wide pointer: one driver at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/firmware/PreOsRaid.h"
#include "os/uefi/UefiFirmware.h"
#include "uefi/common/RaidConfigProtocol.h"

namespace hbxhw::firmware {

// One drive as the firmware found it at power-on.
struct PreOsDisk {
    std::string serial;  // as the metadata names the drive
    std::string model;
    uint64_t blocks = 0;      // in the drive's own sectors
    uint64_t freeBlocks = 0;  // not taken by a volume
    uint32_t target = 0;      // the drive's place on the machine; the minor part of its disk id
    bool nvme = false;
    bool solidState = false;
    bool largeSectors = false;  // 4096-byte sectors: no RAID member
    bool metadata = false;      // the drive carries a RAID metadata anchor
    bool metadataValid = false; // ... and the engine's parser accepts it
    bool failed = false;        // the metadata marks the drive failed
    bool spare = false;         // the drive carries the engine's one-disk spare image
    int array = -1;             // the array the drive belongs to (-1: none)
};

// One volume of an array, as its members' metadata describes it.
struct PreOsVolume {
    std::string name;
    unsigned level = 0;  // 0, 1, 5, 10, or a level the tool has no mask for (3, 30, 50)
    unsigned members = 0;
    uint64_t blocks = 0;  // 512-byte sectors
    uint32_t stripKiB = 0;
    unsigned state = 0;  // 0 Normal, 1 Uninitialised, 2 Degraded, 3 Failed
    bool migrating = false;
    int array = 0;
    bool accelerated = false;  // a non-volatile cache accelerates the volume
    bool cacheDevice = false;  // the volume holds a non-volatile cache
    // The volume's NV-cache-dirty mark: its cache may hold data the volume has not.
    bool cacheDirty = false;
    // A recovery volume (a mirror of a master disk and its recovery disk):
    // its mode and which side is out (0 none, 1 the recovery disk, 2 the master).
    bool recovery = false;
    bool onRequest = false;
    unsigned recoveryOut = 0;
};

struct PreOsRaidState {
    std::vector<PreOsDisk> disks;
    std::vector<PreOsVolume> volumes;
    size_t arrays = 0;
};

struct PreOsCreate {
    std::string name;
    unsigned level = 0;  // 0, 1, 5 or 10
    uint32_t stripKiB = 0;
    uint64_t sizeMiB = 0;  // 0: the largest the members allow
    std::vector<size_t> disks;  // indexes into PreOsRaidState::disks, in member order
    bool clearStart = true;     // the volume's first sectors (its partition table) read as zeros
    // An existing array whose free space takes the volume (-1: a new array
    // of the disks). The disks are then the array's members.
    int array = -1;
};

// What a change left behind: done, or why not in the drives' own words.
struct PreOsResult {
    bool done = false;
    std::string why;
    uint64_t largestMiB = 0;  // of a size query
};

// The configuration on the drives, read and written with the engine's code.
class PreOsRaidDrives {
public:
    virtual ~PreOsRaidDrives() = default;
    virtual PreOsRaidState read() = 0;
    // The largest volume the request's drives hold (the request's size is not looked at).
    virtual PreOsResult largest(const PreOsCreate& request) = 0;
    virtual PreOsResult create(const PreOsCreate& request) = 0;
    // Deletes a volume; the members of an array left without volumes are free again.
    virtual PreOsResult remove(size_t volume) = 0;
    // Takes the RAID metadata off a drive.
    virtual PreOsResult reset(size_t disk) = 0;
    // Makes a drive without metadata a spare the engine takes up at the next boot.
    virtual PreOsResult markSpare(size_t disk) = 0;
    // The drives as sectors, named by the serials their metadata uses: what
    // the firmware reads a cache and writes its volume back through, valid
    // as long as these drives are. None by default: no cache work then.
    virtual std::vector<preos::PreOsDrive> sectorDrives() { return {}; }
    // Takes the cache off an accelerated volume whose cache holds nothing the
    // volume lacks, and dissolves the cache device. Refused by default.
    virtual PreOsResult detachCache(size_t volume);
    // The refusals of detachCache, with nothing written.
    virtual PreOsResult checkDetachCache(size_t volume);
    // Runs a recovery volume on its master (or its recovery disk) alone, the
    // other side out, in on-request mode, as the engine stores that state.
    // Without `write` only the refusals are checked. Refused by default.
    virtual PreOsResult switchRecovery(size_t volume, bool master, bool write);
    // Turns a single-disk RAID 0 volume that lies over its disk from the
    // disk's first sector back into that disk: its metadata goes, its data
    // stays where a pass-through disk shows it. Refused by default.
    virtual PreOsResult releaseSingleDisk(size_t volume);
};

// The newest data of an accelerated volume written from its cache to the
// volume, a share of it per step, before the OS runs. Reading goes through
// the firmware's own cache reader, so what is written is what a read of the
// volume returns: dirty frames and redirected hibernation writes included.
class CacheWriteBack {
public:
    // Nothing (with why) when the drives hold no cache for the volume, or the
    // cache cannot tell what it holds that the volume lacks.
    static std::unique_ptr<CacheWriteBack> open(const std::vector<preos::PreOsDrive>& drives,
                                                const std::string& volume, std::string* why);
    ~CacheWriteBack();
    size_t steps() const;
    // False when a read or a write of the step failed; it may be tried again.
    bool step(size_t index);
    bool allDone() const;
    // Every step done: the volume's members flushed, then its NV-cache-dirty
    // mark cleared. False (with why) otherwise; the mark then stays.
    bool finish(std::string* why);
    const std::string& volumeName() const { return name_; }

private:
    CacheWriteBack() = default;
    std::vector<preos::PreOsDrive> drives_;
    std::string name_;
    uint32_t family_ = 0;
    uint16_t volumeId_ = 0;
    std::unique_ptr<preos::RaidVolumeDevice> cacheDevice_;
    std::unique_ptr<preos::RaidVolumeDevice> volume_;
    std::unique_ptr<preos::CacheFirmware> cache_;
    std::vector<preos::Extent> extents_;
    size_t perStep_ = 1;
    std::vector<bool> done_;
};

class PreOsRaidConfig {
public:
    // Status codes the operations answer (getStatusText names them).
    enum Status : uint32_t {
        kOk = 0,
        kRefused = 1,        // the drives' own reason, kept for getStatusText
        kNoSuchDisk = 2,
        kNoSuchVolume = 3,
        kNoSuchArray = 4,
        kDiskInUse = 5,
        kBadLevel = 6,
        kBadStrip = 7,
        kBadName = 8,
        kNoDisksSelected = 9,
        // 10 and 13 are retired (once the refusals of cache work): not reused.
        kBadArgument = 11,
        kNotSpareable = 12,  // a spare must be a drive outside every array, without metadata
        kArrayFull = 14,         // the array holds as many volumes as it can
        kNoFreeSpace = 15,       // the array's members have no room behind its volumes
        kLevelNotOnArray = 16,   // the level does not fit the array's members or state
        kCacheDeviceInUse = 17,  // the volume holds a cache, whose data may belong to another volume
        kNotAccelerated = 18,    // no accelerated volume answers to the pair identifier
        kWriteBackFailed = 19,   // a share of the cache's data could not be written to its volume
        kNoSync = 20,            // a synchronisation step without a synchronisation started
        kNotRecoveryVolume = 21,  // the volume named is no recovery volume
        kNotProvided = uefi::kRaidNotProvided,
    };

    PreOsRaidConfig(efisim::UefiFirmware& firmware, PreOsRaidDrives& drives);
    ~PreOsRaidConfig();
    PreOsRaidConfig(const PreOsRaidConfig&) = delete;
    PreOsRaidConfig& operator=(const PreOsRaidConfig&) = delete;

    // Installs one instance named "JOX" on a handle of its own.
    uefi::RaidConfigProtocol& install();
    // The handle of the first instance installed (null before install).
    EFI_HANDLE handle() const { return handles_.empty() ? nullptr : handles_.front(); }
    const uefi::FirmwareVersionRecord& versionRecord() const { return version_; }

    static PreOsRaidConfig& current();

    // The operations' work (public for the protocol's plain functions).
    const PreOsRaidState& state() const { return state_; }
    void reread() { state_ = drives_.read(); selected_.assign(state_.disks.size(), false); }
    uint32_t createVolume(uefi::RaidCreateParameters* parameters, uint8_t array, bool commit, bool clearStart);
    uint32_t deleteVolume(uint8_t volume);
    uint32_t resetDisk(uint8_t disk);
    uint32_t markSpare(uint8_t disk);
    uint16_t concatenate(const char* fast, const char* slow) const;
    const PreOsVolume* volumeOfRecord(const uefi::RaidVolumeRecord* record) const;
    // The cache's newest data brought to the first accelerated volume with
    // its dirty mark set, one step at a time (the synchronisation slots).
    uint32_t startSync();
    uint32_t syncTotal() const;
    uint16_t syncStep(uint32_t offset);
    void finishSync(const char* pairId);
    // Written back first, then the cache taken off the volume; a single-disk
    // RAID 0 made only to be accelerated becomes its disk again (the flag says so).
    uint32_t removeAcceleration(const char* pairId, uint8_t* alsoRemovedSingleDisk);
    // Which: 3 the master, 2 the recovery disk.
    bool recoveryActionAllowed(uint8_t volume, uint8_t which);
    uint32_t enableRecoveryDisk(uint8_t volume, uint8_t which);
    bool hasRecovery() const;
    bool hasAcceleration() const;
    uint32_t select(uint8_t disk, bool on);
    uint32_t levelDiskMask(uint32_t levelMask, bool newArray) const;
    // The array takes a volume of this level (fullness and free space aside).
    bool levelAllowedOnArray(uint8_t array, uint32_t levelMask) const;
    const char* statusText(uint32_t status) const;

private:
    uint32_t refused(const std::string& why);
    uint32_t createInArray(uefi::RaidCreateParameters* parameters, PreOsCreate& request, uint8_t array, bool commit);
    uint32_t sizeOrCreate(uefi::RaidCreateParameters* parameters, PreOsCreate& request, bool commit);
    // The accelerated volume a pair identifier names (bounded: the caller's text).
    int acceleratedByPair(const char* pairId) const;

    efisim::UefiFirmware& firmware_;
    PreOsRaidDrives& drives_;
    PreOsRaidState state_;
    std::vector<bool> selected_;
    std::string lastRefusal_;
    uefi::FirmwareVersionRecord version_{};
    std::vector<std::unique_ptr<uefi::RaidConfigProtocol>> instances_;
    std::vector<EFI_HANDLE> handles_;
    std::unique_ptr<CacheWriteBack> sync_;
    std::string syncRefusal_;  // why the synchronisation started could not run
    bool syncStarted_ = false;
};

// The level mask a metadata level stands for (0 when the tool has none).
uint32_t levelMaskOf(const PreOsVolume& volume);

}  // namespace hbxhw::firmware
