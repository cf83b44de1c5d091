// What the pre-OS firmware needs of the RAID metadata at the end of each
// drive: which volume lives on the cache device, which volume it accelerates,
// and how to read and write those volumes (single-drive, RAID 0, RAID 1,
// RAID 10 and RAID 5 maps). A small reader of its own: the firmware is a second, independent
// reader of the format, bounded as strictly as the driver's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/firmware/PreOsCache.h"
#include "hw/firmware/PreOsDevice.h"

namespace hbxhw::firmware::preos {

inline constexpr uint32_t kVolumeIsCacheDevice = 0x4000;

struct RaidVolumeInfo {
    std::string name;
    uint32_t family = 0;  // original family number of the array
    uint32_t generation = 0;
    uint16_t volumeId = 0;
    uint32_t status = 0;
    uint8_t cacheMode = 0;
    // The volume's NV-cache-dirty mark: its cache may hold data it has not.
    bool cacheDirtyMark = false;
    uint32_t boundFamily = 0;  // the cache-device volume bound to this one
    uint16_t boundVolumeId = 0;
    uint64_t sizeSectors = 0;
    uint32_t lbaOffset = 0;
    unsigned level = 0;
    uint8_t mapState = 0;  // 0 Normal, 1 Uninitialised, 2 Degraded, 3 Failed
    bool migrating = false;
    uint64_t firstLba = 0;
    uint64_t memberSectors = 0;
    uint16_t stripSectors = 0;
    uint8_t copies = 0;  // level 1: copies of every strip (2 members: a mirror, 4: RAID 10)
    std::vector<std::string> memberSerials;

    bool isCacheDevice() const { return (status & kVolumeIsCacheDevice) != 0; }
    // Modes 10 and 11 are a cache the configuration found unusable.
    bool isAccelerated() const { return cacheMode != 0 && cacheMode != 10 && cacheMode != 11; }
    uint64_t hostSectors() const { return sizeSectors > lbaOffset ? sizeSectors - lbaOffset : 0; }
};

// The volumes of the drive's metadata image, or nothing (with why).
std::optional<std::vector<RaidVolumeInfo>> readRaidMetadata(SectorDevice& drive, std::string* why);

// A volume over its member drives. A missing member is null.
class RaidVolumeDevice final : public SectorDevice {
public:
    // Nothing (with why) for a map this reader does not serve: levels other
    // than 0, 1 and 5, a migrating or failed volume, a RAID 0 member missing,
    // more than one RAID 5 member missing, a strip with no copy left.
    static std::unique_ptr<RaidVolumeDevice> open(const RaidVolumeInfo& info, std::vector<SectorDevice*> members,
                                                  std::string* why);
    uint64_t sectors() const override { return info_.hostSectors(); }
    bool read(uint64_t lba, uint32_t count, uint8_t* out) override;
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override;
    bool flush() override;

private:
    RaidVolumeDevice(RaidVolumeInfo info, std::vector<SectorDevice*> members)
        : info_(std::move(info)), members_(std::move(members)) {}
    // The member and its LBA holding volume sector lba, and how many sectors follow it there.
    struct Place {
        size_t member;
        uint64_t lba;
        uint32_t run;
    };
    std::optional<Place> place(uint64_t lba, uint32_t count) const;
    // Level 1: the member and LBA of copy j of a strip.
    std::optional<Place> copyPlace(uint64_t lba, uint32_t count, uint32_t copy) const;
    // Level 5: the data place and the parity member of its row.
    std::optional<Place> parityPlace(uint64_t lba, uint32_t count, size_t* parityMember) const;
    uint32_t copies() const;
    // Level 5: the XOR of the other members' sectors at `p` (all but `skip`).
    bool reconstruct(const Place& p, size_t skip, uint8_t* out);
    bool readRaid5(uint64_t lba, uint32_t count, uint8_t* out);
    bool writeRaid5(uint64_t lba, uint32_t count, const uint8_t* in);

    RaidVolumeInfo info_;
    std::vector<SectorDevice*> members_;
};

struct PreOsDrive {
    std::string serial;  // as RAID metadata names the drive
    SectorDevice* device = nullptr;
};

struct BootRead {
    // The boot loader reads the accelerated volume's first 64 sectors (its
    // partition table and the boot code behind it) before the OS starts.
    uint64_t lba = 0;
    uint32_t sectors = 64;
};

struct MachineBoot {
    std::string cacheVolume;        // names, "" when not found
    std::string acceleratedVolume;
    std::vector<uint8_t> bootData;  // what the boot read returned
    FirmwareReport firmware;
    // The accelerated volume's NV-cache-dirty mark was cleared on its members:
    // the cache holds nothing the volume lacks.
    bool volumeMarkCleared = false;
    std::vector<std::string> notes;
};

// Clears the NV-cache-dirty mark of the volume (family, identifier) in the
// metadata of every drive that carries it set. False (with why) when a drive
// that carries it could not be rewritten.
bool clearCacheDirtyMark(const std::vector<PreOsDrive>& drives, uint32_t family, uint16_t volumeId, std::string* why);

// One power-on: finds the cache-device volume and the volume it accelerates
// on the drives, brings the cache up to date, and reads the accelerated
// volume through it as the boot loader would.
MachineBoot runPreOsFirmware(const std::vector<PreOsDrive>& drives, const BootRead& boot = {});

}  // namespace hbxhw::firmware::preos
