// What the crash-dump and hibernation path leaves on the cache device, and
// what the normal instance does with it after a resume or boot:
// - the clean-PRB map, written at save: PRBs whose data is also on the
//   accelerated volume, which the dump path may overwrite; every PRB it used
//   is made empty again;
// - the extent log, written by the dump path: the ranges of the accelerated
//   volume it wrote; cached sectors they cover are stale and made invalid.
//
// Both come from the drive, so every count, length and address in them is
// checked before anything is walked; one that fails a check makes the whole
// map or log ignored (a half-believed map could empty the wrong PRBs).
#pragma once

#include "nt/types.h"

class NvCacheDeltaLog;
class RbIdxTree;
class NvcPromoBlkSet;
struct NvCacheFrameHdr;

namespace NvcMap {
constexpr ULONG kMagic = 0xCAFE1150;
constexpr ULONG kVersion = 2;
constexpr ULONG kSectorsPerPrb = 2048;
constexpr ULONG kDefaultReserve = 2048;
constexpr ULONG kHeaderBytes = 28;
constexpr ULONG kEntryBytes = 12;
constexpr ULONG kEmptyBytes = 40;
constexpr ULONG kMaxSectors = 256;
// The most entries a map may hold: what its 256 sectors are sized for.
constexpr ULONG kMaxEntries = 10919;
constexpr ULONG kBufferBytes = 0x20000;
// The header's size field for a map of n entries.
constexpr ULONG sizeSectors(ULONG n) { return (kEntryBytes * n + 555) / 512; }
static_assert(kHeaderBytes + kEntryBytes * kMaxEntries + 4 <= kBufferBytes);
static_assert(sizeSectors(kMaxEntries) <= kMaxSectors);
}  // namespace NvcMap

namespace NvcExtLog {
constexpr ULONG kSectors = 64;
constexpr ULONG kBytes = kSectors * 512;
constexpr ULONG kMaxExtents = 4095;
constexpr ULONG kHeaderBytes = 8;
}  // namespace NvcExtLog

// An extent of the accelerated volume as the map and the extent log store
// it: first LBA in bits 0-39, sectors in bits 40-63.
struct NvcExtent {
    ULONG64 lba;
    ULONG sectors;
};
constexpr NvcExtent nvcDecodeExtent(ULONG64 raw) { return NvcExtent{raw & 0xFFFFFFFFFFull, static_cast<ULONG>(raw >> 40)}; }

// Why a clean-PRB map was not believed.
enum class NvcMapCheck : ULONG {
    Valid = 0,
    NoMap,            // no place, no size, or nothing used
    TooLarge,         // the header's size is above 256 sectors or past the drive
    ShortRead,        // fewer bytes than the header's size names
    BadMagic,
    BadVersion,
    BadPrbSize,
    TooManyEntries,   // n above 10919
    BeyondMap,        // 28 + 12n + 4 past the bytes the header's size names
    NoClosingMagic,
    UsedBeyondEntries,
    BadEntryNba,      // below the frames or not at a PRB's first sector
    PrbOutOfRange,
    BadEntryExtent,   // more sectors than the PRB holds
};

// The header fields that locate a map, checked before the map is read: it
// lies behind the frames (`framesEnd`, anywhere else it would be read over
// live metadata or frames) and on the drive, in at most 256 sectors.
NvcMapCheck nvcCheckMapPlace(ULONG mapNba, ULONG mapSectors, ULONG used, ULONG64 framesEnd, ULONG64 driveSectors);

// Checks a map read into `bytes` (`byteCount` of them, the header's size in
// bytes) for `used` entries the dump path says it used; on Valid, *entries
// gets n. Every entry up to `used` is checked, so a replay can walk them.
NvcMapCheck nvcCheckCleanPrbMap(const UCHAR* bytes, ULONG byteCount, ULONG used, ULONG firstFrameNba,
                                ULONG prbCount, ULONG* entries);

// The PRB entry k of a checked map names.
ULONG nvcMapEntryPrb(const UCHAR* bytes, ULONG k, ULONG firstFrameNba);
NvcExtent nvcMapEntryExtent(const UCHAR* bytes, ULONG k);

// Puts the map for the clean PRBs at the least recent end of the Host list
// (PRBs none of whose frames is dirty, up to `reserve` of them and never more
// than fit) into `out` (`capacity` bytes); returns the bytes put, 0 when they
// do not fit. With `reserve` 0 the map has no entries.
ULONG nvcBuildCleanPrbMap(UCHAR* out, ULONG capacity, const NvcPromoBlkSet& prbs, const NvCacheFrameHdr* frame0,
                          ULONG reserve, ULONG firstFrameNba);
// The 40-byte map written after initialisation (no closing magic: readers
// take it as no map).
void nvcBuildEmptyCleanPrbMap(UCHAR out[NvcMap::kEmptyBytes]);

// Makes every frame of PRB `prb` empty and free in the index: taken out,
// demoting, wiped, bad, dirty and zero fill cleared, nothing valid, the
// complement of its frame number as key, in again (clean-area membership
// stays). `frame0` is frame 0's header. Returns the frames changed.
ULONG nvcInvalidatePrbFrames(RbIdxTree& index, NvCacheFrameHdr* frame0, ULONG prb);

// Replays the used entries [from, used) of a checked map: for each, a
// record in the delta log's current block, then its PRB emptied
// (nvcInvalidatePrbFrames) and the sectors the dump path wrote there added to
// *sectors. Returns the entry to go on from: `used` when all are done, less
// when the current block has no room (close it or flush, then call again).
ULONG nvcReplayUsedMapEntries(const UCHAR* map, ULONG from, ULONG used, ULONG firstFrameNba, RbIdxTree& index,
                              NvCacheFrameHdr* frame0, NvCacheDeltaLog& log, ULONG64* sectors);

// Why an extent log was not believed.
enum class NvcExtLogCheck : ULONG { Valid = 0, ShortRead, TooManyExtents };
NvcExtLogCheck nvcCheckExtentLog(const UCHAR* bytes, ULONG byteCount, ULONG* extents);

// What applying an extent log did.
struct NvcExtLogResult {
    ULONG extentsApplied;
    ULONG extentsSkipped;  // empty
    ULONG framesTouched;
};

// Makes invalid every cached sector the checked log's extents cover, for
// segments below `segmentLimit` (the free keys and beyond: a range is
// clamped there, never wrapped); touched frames lose their zero fill. A frame
// whose every sector is then invalid is no longer dirty; `dirtyCleared` (may
// be null) is called for it before the bit is cleared, so the owner can keep
// its counts.
NvcExtLogResult nvcApplyExtentLog(const UCHAR* bytes, ULONG extents, RbIdxTree& index, ULONG segmentLimit,
                                  void (*dirtyCleared)(void* context, NvCacheFrameHdr* frame), void* context);
