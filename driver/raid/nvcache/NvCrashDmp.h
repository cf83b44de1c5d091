// The non-volatile cache as the crash-dump and hibernation instance sees it.
// The normal instance is frozen: its frame table stays in memory (handed over
// through the platform context, never taken from an address on the drive) and
// nothing of it runs. Requests to the accelerated volume come here first:
// - reads are assembled from this run's redirected writes, valid cache frames
//   and the volume itself, so a read never returns older data than the cache
//   holds;
// - writes go into clean PRBs the normal instance listed in its clean-PRB map
//   (so the pre-OS firmware can read a hibernation image from the fast drive)
//   and always also to the volume, where every range written is recorded in
//   the extent log; the next start drops cached copies of those sectors and
//   empties the PRBs used.
// At every SYNCHRONIZE CACHE the log, the map and last the header (pre-OS
// state 2) are written, after the cache drive was flushed.
//
// Polled and single-threaded; every buffer is a member (the object is one
// static of the dump instance), nothing is allocated.
#pragma once

#include "nt/types.h"
#include "raid/nvcache/NvCacheControlData.h"
#include "raid/nvcache/NvcCleanPrbMap.h"
#include "raid/nvcache/RbIdxTree.h"

// What the filter needs of the dump instance: synchronous I/O on the cache
// device volume and on the accelerated volume.
class NvCrashDmpIo {
public:
    virtual ULONG64 cacheSectors() = 0;
    virtual bool cacheRead(ULONG64 nba, ULONG sectors, void* buffer) = 0;
    virtual bool cacheWrite(ULONG64 nba, ULONG sectors, const void* buffer, bool forceUnitAccess) = 0;
    virtual bool cacheFlush() = 0;
    // Reads of the accelerated volume below the cache.
    virtual bool volumeRead(ULONG64 lba, ULONG sectors, void* buffer) = 0;

protected:
    ~NvCrashDmpIo() = default;
};

// What the normal instance handed over: the memory its frame table lies in.
struct NvCrashDmpHandOff {
    void* region = nullptr;
    ULONG64 regionBytes = 0;
};

enum class NvcDumpAction : ULONG {
    PassDown,   // send the request to the volume as it stands
    Completed,  // served here, success
    Failed,     // served here, failed
};

class NvCrashDmp {
public:
    static constexpr ULONG kMinMapEntries = 256;
    static constexpr ULONG kUsedStep = 100;
    static constexpr ULONG kMaxExtentSectors = 1u << 24;

    // Cache modes as the header keeps them.
    static constexpr USHORT kModeOff = 0;
    static constexpr USHORT kModePerformance = 5;
    static constexpr USHORT kModeDisabledPerf = 10;
    static constexpr USHORT kModeDisabledSafe = 11;

    struct Stats {
        ULONG firstPassWriteCount;
        ULONG64 firstPassBlockCount;
        ULONG firstPassExtentCount;
        ULONG finalPassExtentCount;
        ULONG cpmReads;
        ULONG64 cpmReadBlocks;
        ULONG cpmWrites;
        ULONG64 cpmWriteBlocks;
        ULONG readsServed;
        ULONG readsPassedDown;
        ULONG framesInvalidated;  // by writes that went down
    };

    // Reads the header (pre-OS state 1 written), takes the frame table from
    // the hand-off when it holds the header's frame count, reads the map
    // (bounded) and empties the extent log. False when the cache cannot be
    // used: every request is then passed down (a write still logged when the
    // header was read).
    bool init(NvCrashDmpIo* io, const NvCrashDmpHandOff& handOff);
    bool initialised() const { return initialised_; }
    bool usable() const { return headerValid_; }
    USHORT cacheMode() const { return mode_; }

    // One request of `sectors` sectors at `lba`; `buffer` holds or takes the data.
    NvcDumpAction read(ULONG64 lba, ULONG sectors, void* buffer);
    NvcDumpAction write(ULONG64 lba, ULONG sectors, const void* buffer);
    // After the volume took a SYNCHRONIZE CACHE: the log, the map, the header.
    bool finalizeExtentLog();

    // ---- the extent log in memory (also used by tests)
    ULONG extentCount() const;
    NvcExtent extentAt(ULONG k) const;
    // Merges {lba, sectors} into the current extent or appends it; false when
    // no room is left after sorting and collapsing.
    bool logExtent(ULONG64 lba, ULONG sectors);
    void sortExtentLog();
    void collapseExtentLog();
    static bool collapseExtent(NvcExtent* current, NvcExtent added);

    ULONG usedMapEntries() const { return usedEntries_; }
    NvcExtent mapEntryExtent(ULONG k) const;
    ULONG mapEntryNba(ULONG k) const;
    const Stats& stats() const { return stats_; }
    USHORT oldPreOsState() const { return oldPreOsState_; }
    bool mapUsable() const { return mapEntries_ != 0; }
    bool frameTableUsable() const { return frames_ != nullptr; }

private:
    bool readHeader();
    bool writeHeader();
    bool takeFrameTable(const NvCrashDmpHandOff& handOff);
    void readMap();
    void applyOldExtentLog();
    NvCacheFrameHdr* frameOf(ULONG64 segment) const;
    ULONG frameNumber(const NvCacheFrameHdr* frame) const;
    ULONG classify(ULONG64 lba, ULONG sectors) const;
    ULONG sectorsInMap(ULONG64 lba, ULONG sectors) const;
    bool readFromFrames(ULONG64 lba, ULONG sectors, UCHAR* buffer);
    bool readFromMap(ULONG64 lba, ULONG sectors, UCHAR* buffer);
    void invalidateFrames(ULONG64 lba, ULONG sectors);
    bool redirect(ULONG64 lba, ULONG sectors, const UCHAR* buffer);
    bool newPrbExtent(ULONG64 lba, ULONG sectors, ULONG* nba, ULONG* entry);
    void cutOverlaps(ULONG64 lba, ULONG sectors);
    void setEntry(ULONG k, NvcExtent extent);
    void emptyPrbFrames(ULONG nba);

    NvCrashDmpIo* io_ = nullptr;
    bool initialised_ = false;
    bool headerValid_ = false;
    USHORT mode_ = kModeOff;
    USHORT oldPreOsState_ = 0;
    ULONG firstFrameNba_ = 0;
    ULONG frameCount_ = 0;
    ULONG prbCount_ = 0;
    ULONG segmentLimit_ = 0;
    ULONG mapEntries_ = 0;    // n of a usable map, else 0
    ULONG usedEntries_ = 0;
    NvCacheFrameHdr* frames_ = nullptr;  // frame 0's header in the frozen table
    RbIdxTree index_;
    Stats stats_{};
    NvCacheControlData header_{};
    alignas(8) UCHAR extentLog_[NvcExtLog::kBytes];
    alignas(8) UCHAR map_[NvcMap::kBufferBytes];
};
