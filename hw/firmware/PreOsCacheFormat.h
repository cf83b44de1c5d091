// The cache device's on-media formats as the pre-OS firmware reads and writes
// them: the two header copies with their layout record, packed metadata
// entries, the clean-PRB map, the extent log and the boot-firmware log. All
// of it is outside input: every length, count and address is checked against
// the device and the layout before anything is walked, and an area that fails
// a check is treated as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hw/firmware/PreOsDevice.h"

namespace hbxhw::firmware::preos {

inline constexpr char kHeaderSignature[] = "Tavix ZUNO NV Cache Cfg. Sig.   ";
inline constexpr uint16_t kHeaderVersion = 6;
inline constexpr uint32_t kHeaderBytes = 8192;
inline constexpr uint32_t kHeaderSectors = kHeaderBytes / kSectorBytes;
inline constexpr uint32_t kFrameSectors = 16;
inline constexpr uint32_t kPrbFrames = 128;
inline constexpr uint32_t kPrbSectors = kPrbFrames * kFrameSectors;
// Frames are numbered in 24 bits, and the first 16 numbers name the index's
// reserved headers.
inline constexpr uint32_t kMaxFrames = (1u << 24) - 16;

// Header offsets.
namespace hdr {
inline constexpr size_t kVersion = 0x020;
inline constexpr size_t kMapNba = 0x02E;
inline constexpr size_t kMapSectors = 0x032;
inline constexpr size_t kMapUsed = 0x036;
inline constexpr size_t kCachedFamily = 0x0AA;
inline constexpr size_t kCachedVolumeId = 0x0AE;
inline constexpr size_t kCacheMode = 0x0B0;
inline constexpr size_t kDirtyWord = 0x0C2;
inline constexpr size_t kLayout = 0x14A;
}  // namespace hdr

// Layout record offsets (from the header's 0x14A).
namespace lay {
inline constexpr size_t kCopy0 = 0;
inline constexpr size_t kCopy1 = 4;
inline constexpr size_t kSelector = 8;
inline constexpr size_t kPackedBytes = 12;
inline constexpr size_t kFirstFrame = 24;
inline constexpr size_t kIndexNba = 28;
inline constexpr size_t kHeapNba = 32;
inline constexpr size_t kHeapBytes = 36;
inline constexpr size_t kLogNba = 76;
inline constexpr size_t kLogBytes = 80;
inline constexpr size_t kFrameCount = 88;
inline constexpr size_t kFrameBytes = 92;
inline constexpr size_t kBootLogNba = 116;
inline constexpr size_t kBootLogSectors = 120;
inline constexpr size_t kExtentLogNba = 124;
inline constexpr size_t kPreOsState = 128;
inline constexpr size_t kFlags = 130;
inline constexpr size_t kGeneration = 142;
inline constexpr size_t kGenerationStart = 146;
}  // namespace lay

enum LayoutFlag : uint32_t {
    kPackedComplete = 0x1,
    kIndexWritten = 0x8,
    kHeapWritten = 0x10,
    kAuxMatches = 0x20,
    kBootLogPending = 0x40,
};

// Pre-OS state left by the crash-dump or hibernation instance.
enum class DumpState : uint16_t { None = 0, Opened = 1, Finalised = 2, Overflowed = 3 };

uint16_t getLe16(const uint8_t* p);
uint32_t getLe32(const uint8_t* p);
uint64_t getLe64(const uint8_t* p);
void putLe16(uint8_t* p, uint16_t v);
void putLe32(uint8_t* p, uint32_t v);

// One header copy.
class CacheHeader {
public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kHeaderBytes, 0);

    bool signatureValid() const;
    uint16_t u16(size_t offset) const { return getLe16(bytes.data() + offset); }
    uint32_t u32(size_t offset) const { return getLe32(bytes.data() + offset); }
    void set32(size_t offset, uint32_t v) { putLe32(bytes.data() + offset, v); }
    uint32_t layout32(size_t offset) const { return u32(hdr::kLayout + offset); }
    uint32_t flags() const { return layout32(lay::kFlags); }
    void setFlags(uint32_t v) { set32(hdr::kLayout + lay::kFlags, v); }
    DumpState dumpState() const { return static_cast<DumpState>(u16(hdr::kLayout + lay::kPreOsState)); }
};

// Where each area lies, taken from a header and checked against the device.
struct CacheLayout {
    uint64_t deviceSectors = 0;
    uint32_t frames = 0;
    uint64_t namedCopy = 0;    // the copy the selector names
    uint64_t otherCopy = 0;
    uint32_t packedSectors = 0;  // sectors holding the frames' entries
    uint64_t firstFrame = 0;
    uint64_t indexNba = 0;
    uint32_t indexSectors = 0;
    uint64_t heapNba = 0;
    uint64_t logNba = 0;
    uint32_t logSectors = 0;
    uint32_t generation = 0;
    uint64_t generationStart = 0;
    uint64_t bootLogNba = 0;
    uint32_t bootLogSectors = 0;
    uint64_t extentLogNba = 0;

    uint32_t prbCount() const { return frames / kPrbFrames; }
    // Keys at or above this are the complement keys of free frames.
    uint32_t freeKeyLimit() const { return ~frames; }
};

// The layout of a header whose signature and version are valid, or why not.
std::optional<CacheLayout> checkLayout(const CacheHeader& header, uint64_t deviceSectors, std::string* why);

// Reads copy 1, then copy 2 when copy 1 is unreadable or not a header.
std::optional<CacheHeader> readHeader(SectorDevice& device);
// Both copies in one write, then a flush.
bool writeHeader(SectorDevice& device, const CacheHeader& header);

// One frame's packed metadata entry.
struct PackedEntry {
    uint32_t segment = 0;
    uint16_t invalidMask = 0xFFFF;
    uint8_t state = 0;

    static constexpr uint8_t kBad = 0x01;
    static constexpr uint8_t kDirty = 0x02;
    static constexpr uint8_t kTypeMask = 0x1C;
    static constexpr uint8_t kInCleanArea = 0x20;
    static constexpr uint8_t kZeroFill = 0x40;
    static constexpr uint8_t kFreeType = 5 << 2;

    uint8_t type() const { return (state & kTypeMask) >> 2; }
    bool holdsData() const { return invalidMask != 0xFFFF; }
    bool operator==(const PackedEntry&) const = default;
};

// The packed entries of the first `frames` frames, or nothing when the read
// failed or an entry carries a frame type no writer stores.
std::optional<std::vector<PackedEntry>> readPackedCopy(SectorDevice& device, uint64_t nba, uint32_t frames);
bool writePackedCopy(SectorDevice& device, uint64_t nba, const std::vector<PackedEntry>& frames);
void encodePacked(const PackedEntry& e, uint8_t* out);

// An extent of the accelerated volume: first LBA in bits 0-39, sectors in 40-63.
struct Extent {
    uint64_t lba = 0;
    uint32_t sectors = 0;
};
Extent decodeExtent(uint64_t raw);

inline constexpr uint32_t kMapMagic = 0xCAFE1150;
inline constexpr uint32_t kMapMaxEntries = 10919;
inline constexpr uint32_t kMapMaxSectors = 256;
inline constexpr uint32_t kExtentLogMax = 4095;
inline constexpr uint32_t kExtentLogSectors = 64;

struct MapEntry {
    Extent extent;
    uint64_t prbNba = 0;
};

// The entries the dump path used, from a clean-PRB map that passes every
// check; nothing when there is no map, it is unreadable or it fails one.
std::optional<std::vector<MapEntry>> readUsedMapEntries(SectorDevice& device, const CacheHeader& header,
                                                        const CacheLayout& layout, std::string* why);
// The extents of an extent log that passes its checks (empty extents left out).
std::optional<std::vector<Extent>> readExtentLog(SectorDevice& device, const CacheLayout& layout, std::string* why);

// Boot-firmware log: records of up to 85 six-byte entries {first segment,
// L}, where an entry covers L / 4 segments.
inline constexpr uint32_t kBootLogEntriesPerRecord = 85;
inline constexpr uint32_t kBootLogMaxSegmentsPerEntry = 0xFFFF / 4;

struct SegmentRun {
    uint32_t first = 0;
    uint32_t count = 0;
};
// The runs a boot-firmware log holds, read as the driver reads it.
std::vector<SegmentRun> decodeBootLog(const std::vector<uint8_t>& log);
// The log for these runs, in `sectors` records; entries that do not fit are
// dropped (the number of entries written is returned through `kept`).
std::vector<uint8_t> encodeBootLog(const std::vector<SegmentRun>& runs, uint32_t sectors, size_t* kept);

}  // namespace hbxhw::firmware::preos
