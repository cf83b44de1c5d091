// The platform firmware's part in the non-volatile cache, before any OS runs:
// it finds the cache header on the cache-device volume, brings the packed
// metadata up to date from the delta log when the named copy is not complete,
// serves the boot loader's reads of the accelerated volume through the cache
// (redirected hibernation writes first, then cached frames, then the volume),
// and leaves a boot-firmware log of the segments it read for the driver.
//
// Writes are ordered so that a power cut at any of them leaves a device that
// the next power-on handles as well: an area is written and flushed before the
// header that makes it count.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hw/firmware/PreOsCacheFormat.h"
#include "hw/firmware/PreOsDeltaLog.h"

namespace hbxhw::firmware::preos {

struct FirmwareReport {
    bool cacheFound = false;
    std::string problem;            // why the cache was left alone, when it was
    bool replayed = false;          // the delta log was replayed into the named copy
    bool dirtyCleared = false;      // the replay left no dirty frame: the header's dirty mark went
    ReplayStats replay;
    bool volumeMatches = false;     // the accelerated volume is the one the header names
    bool indexUsed = false;         // lookups went through the segment-number index
    DumpState dumpState = DumpState::None;
    size_t mapExtents = 0;          // redirected hibernation writes honoured
    size_t extentLogExtents = 0;
    uint64_t sectorsFromFrames = 0;
    uint64_t sectorsFromMap = 0;
    uint64_t sectorsZeroFilled = 0;
    uint64_t sectorsFromVolume = 0;
    size_t bootLogEntries = 0;      // entries the boot-firmware log holds after this boot
    std::vector<std::string> notes;
};

// The longest extent extentsNewerThanVolume hands out: one write of 1 MiB.
inline constexpr uint32_t kMaxWriteBackSectors = 2048;

class CacheFirmware {
public:
    explicit CacheFirmware(SectorDevice& cacheVolume) : cache_(cacheVolume) {}

    // Reads and checks the header; replays the delta log when the named packed
    // copy is not marked complete; reads what a crash-dump or hibernation run
    // left. False when there is no usable cache (the report says why).
    bool powerOn();
    // The accelerated volume, with the identity its RAID metadata gives it
    // (original family number of its array, volume identifier). Reads go
    // through the cache only when the header names this volume.
    void attachVolume(SectorDevice& volume, uint32_t family, uint16_t volumeId);
    // A read of the accelerated volume before the OS runs.
    bool read(uint64_t lba, uint32_t count, uint8_t* out);
    // Records the segments read in the boot-firmware log and marks it for the driver.
    bool finish();
    // The cache on the drive says, in its header and in every frame, that it
    // holds nothing the volume it caches (family, identifier) lacks: the
    // volume's own NV-cache-dirty mark may go too.
    bool holdsNothingNewerFor(uint32_t family, uint16_t volumeId);
    // The extents of the attached volume whose newest data only the cache
    // holds (dirty frames, redirected hibernation writes), in LBA order and
    // within the volume; nothing when the cache cannot tell, so that a
    // caller writing back never takes "unknown" for "none".
    std::optional<std::vector<Extent>> extentsNewerThanVolume();

    const FirmwareReport& report() const { return report_; }
    const std::optional<CacheHeader>& header() const { return header_; }

private:
    bool loadFrames();
    bool replay();
    void loadDumpOverlay();
    std::optional<uint32_t> frameOf(uint32_t segment);
    std::optional<uint32_t> indexLookup(uint32_t segment);
    bool readSector(uint64_t lba, uint8_t* out);
    void note(std::string text) { report_.notes.push_back(std::move(text)); }

    SectorDevice& cache_;
    SectorDevice* volume_ = nullptr;
    std::optional<CacheHeader> header_;
    std::optional<CacheLayout> layout_;
    std::optional<std::vector<PackedEntry>> frames_;
    bool framesTried_ = false;
    bool usable_ = false;  // powerOn found a cache it may read and write
    bool indexCurrent_ = false;
    std::optional<std::vector<uint32_t>> heap_;
    std::unordered_map<uint32_t, uint32_t> bySegment_;
    std::set<uint32_t> ambiguous_;
    std::vector<MapEntry> map_;
    std::vector<Extent> extentLog_;
    std::set<uint32_t> segmentsRead_;
    FirmwareReport report_;
};

}  // namespace hbxhw::firmware::preos
