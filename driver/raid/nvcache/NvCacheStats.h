// The cache's statistics record: counters about the cached volume's traffic,
// the frame lists and the I/O classifier, kept across restarts by storing the
// record in the cache header at every header write and taking it back when
// the cache layer attaches. Management reads it field by field or whole.
//
// The layer and the manager count in place (add); figures the manager owns
// live (list populations, boot-log counters, metadata writes) are handed in
// as an NvCacheStatsLive at refresh time, so the record never reaches into
// the manager's lists itself.
#pragma once

#include "nt/types.h"

constexpr ULONG kNvcStatsBytes = 1392;
constexpr ULONG kNvcClassifierBlockBytes = 256;
constexpr char kNvcStatsSignature[] = "Stat17.0";

// Byte offsets in the stored record.
namespace NvcStat {
constexpr ULONG Signature = 0;
constexpr ULONG LoadTime = 8;
constexpr ULONG RefreshTime = 16;
constexpr ULONG Ticks = 24;
constexpr ULONG FrameBytes = 40;
constexpr ULONG CacheDiskFigure = 48;
constexpr ULONG AcceleratedDiskFigure = 56;
constexpr ULONG Promoted = 64;
constexpr ULONG IdleDestages = 72;
constexpr ULONG CleanAreaDestages = 80;
constexpr ULONG CacheFlushes = 88;
constexpr ULONG UsableFrames = 96;
constexpr ULONG DirtyFrames = 104;
constexpr ULONG InvalidFrames = 112;
constexpr ULONG CleanAreaFrames = 120;
constexpr ULONG HostListFrames = 128;  // then HiPri, Boot, boot-firmware, Pinned, Uncommitted, Free
constexpr ULONG ListCount = 7;
constexpr ULONG HostReads = 184;
// Requests by the decision's answer; the write counters follow at WriteHits
// in the same order.
constexpr ULONG ReadHits = 264;
constexpr ULONG ReadPartialHits = 272;
constexpr ULONG ReadPromoted = 280;  // then their sectors
constexpr ULONG ReadUncached = 304;  // then their sectors
constexpr ULONG WriteHits = 320;
constexpr ULONG BootMarkFrames = 384;
constexpr ULONG BootLogCounters = 392;  // four: missed, firmware hits, other hits, PRBs moved
constexpr ULONG StagedBefore = 424;
constexpr ULONG StagedNew = 432;
constexpr ULONG StageFailed = 440;
constexpr ULONG ReadHitRuns = 448;
constexpr ULONG WriteHitRuns = 456;
constexpr ULONG LowResourceWriteMisses = 376;
constexpr ULONG PromotedBoot = 552;
constexpr ULONG PromotedHiPri = 560;
constexpr ULONG PromotedHost = 568;
constexpr ULONG PurgedFromBoot = 584;
constexpr ULONG MetadataWrites = 600;  // four: log sectors, buffer sectors, log writes, short log writes
constexpr ULONG Constant2 = 688;
constexpr ULONG Generation = 704;
constexpr ULONG MayCacheFreely = 712;
constexpr ULONG ClassifierBlock1 = 880;
constexpr ULONG ClassifierBlock2 = 1136;
}  // namespace NvcStat
static_assert(NvcStat::ClassifierBlock2 + kNvcClassifierBlockBytes == kNvcStatsBytes);
static_assert(NvcStat::HostListFrames + 8 * NvcStat::ListCount == NvcStat::HostReads);

// Management field identifiers and results.
constexpr ULONG kNvcFieldOk = 0;
constexpr ULONG kNvcFieldUnknown = 6;
constexpr ULONG kNvcFieldWholeRecord = 802;

// What the manager knows live, handed to refresh and to the live fields.
struct NvCacheStatsLive {
    ULONG64 engineTicks;
    ULONG cacheDiskFigure;
    ULONG acceleratedDiskFigure;
    ULONG64 usableFrames;
    ULONG64 dirtyFrames;
    ULONG64 invalidFrames;
    ULONG64 cleanAreaFrames;
    // PRBs on the Host, HiPri, Boot, boot-firmware, Pinned, Uncommitted and
    // Free lists; the record keeps frames.
    ULONG64 listPrbs[NvcStat::ListCount];
    ULONG64 bootMarkFrames;
    ULONG64 bootLogCounters[4];
    ULONG64 metadataWrites[4];
    ULONG deltaLogGeneration;
    ULONG headerFillWord;
    // The classifier's two statistics blocks; null: none to copy.
    UCHAR* classifierBlocks[2];
};

class NvCacheStats {
public:
    NvCacheStats();

    // At attach: the header's copy (or null). The copy is taken only when it
    // carries the signature and statistics are kept; the classifier's blocks
    // are written back from the record either way.
    void load(const UCHAR* savedCopy, bool keepStatistics, const NvCacheStatsLive& live);
    void refresh(const NvCacheStatsLive& live);
    // One field as management reads it (the low 32 bits); 6 and 0 for an
    // unknown one. Field 802 copies the whole record into `whole` when
    // statistics are kept and the buffer holds it.
    ULONG getField(ULONG fieldId, const NvCacheStatsLive& live, ULONG* out32, UCHAR* whole = nullptr,
                   ULONG wholeBytes = 0, bool keepStatistics = true);

    // The counters the layer and the manager keep in place.
    void add(ULONG offset, ULONG64 amount);
    ULONG64 get(ULONG offset) const;
    const UCHAR* bytes() const { return record_; }

private:
    void put(ULONG offset, ULONG64 value);
    static ULONG64 systemTime();

    UCHAR record_[kNvcStatsBytes];
    ULONG64 lastTicks_;
};
