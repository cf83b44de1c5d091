/*
 * Keeps a fixed-size byte record of cache counters, held as 64-bit values at byte offsets and
 * reached through the bounds-checked get and put. load comes first: it adopts a saved record or
 * starts from zeros, hands the classifier its counters back and sets the tick baseline. From then
 * on callers count with add, refresh copies the live figures in and stamps signature and time, and
 * getField answers from the record or straight from the live figures.
 */
#include "raid/nvcache/NvCacheStats.h"

#include <string.h>

#include "nt/storport.h"

NvCacheStats::NvCacheStats() : record_{}, lastTicks_(0) {}

ULONG64 NvCacheStats::get(ULONG offset) const {
    ULONG64 value = 0;
    // The last offset with room for eight bytes is 1392 - 8 = 1384; a larger one reads as 0
    // instead of running past the record.
    if (offset <= kNvcStatsBytes - 8) {
        memcpy(&value, record_ + offset, 8);
    }
    return value;
}

void NvCacheStats::put(ULONG offset, ULONG64 value) {
    if (offset <= kNvcStatsBytes - 8) {
        memcpy(record_ + offset, &value, 8);
    }
}

// A read followed by a write with no lock, so two adds to one offset at the same time can lose a
// count. Past the record's end both halves do nothing.
void NvCacheStats::add(ULONG offset, ULONG64 amount) { put(offset, get(offset) + amount); }

ULONG64 NvCacheStats::systemTime() {
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    return static_cast<ULONG64>(now.QuadPart);
}

void NvCacheStats::load(const UCHAR* savedCopy, bool keepStatistics, const NvCacheStatsLive& live) {
    // The null test must stay first, since memcmp would read through the pointer. Eight bytes are
    // compared, which leaves out the literal's terminating zero.
    if (savedCopy != nullptr && keepStatistics && memcmp(savedCopy, kNvcStatsSignature, 8) == 0) {
        memcpy(record_, savedCopy, kNvcStatsBytes);
    } else {
        memset(record_, 0, sizeof(record_));
    }
    // The classifier's counters continue where the record left them.
    if (live.classifierBlocks[0] != nullptr) {
        // With no record taken over this copies zeros, so the classifier restarts from zero too.
        memcpy(live.classifierBlocks[0], record_ + NvcStat::ClassifierBlock1, kNvcClassifierBlockBytes);
    }
    if (live.classifierBlocks[1] != nullptr) {
        memcpy(live.classifierBlocks[1], record_ + NvcStat::ClassifierBlock2, kNvcClassifierBlockBytes);
    }
    put(NvcStat::LoadTime, systemTime());
    // Engine ticks from before the load are left out of the record; refresh adds what elapses
    // after this point.
    lastTicks_ = live.engineTicks;
}

void NvCacheStats::refresh(const NvCacheStatsLive& live) {
    memcpy(record_ + NvcStat::Signature, kNvcStatsSignature, 8);
    put(NvcStat::RefreshTime, systemTime());
    // With lastTicks_ at 1000 and the engine at 1600, 600 is added and the baseline moves to 1600.
    // An engine count that is not higher is skipped, so the unsigned difference cannot wrap.
    if (live.engineTicks > lastTicks_) {
        add(NvcStat::Ticks, live.engineTicks - lastTicks_);
        lastTicks_ = live.engineTicks;
    }
    put(NvcStat::FrameBytes, 8192);
    put(NvcStat::CacheDiskFigure, live.cacheDiskFigure);
    put(NvcStat::AcceleratedDiskFigure, live.acceleratedDiskFigure);
    put(NvcStat::Promoted, get(NvcStat::PromotedBoot) + get(NvcStat::PromotedHiPri) + get(NvcStat::PromotedHost));
    put(NvcStat::UsableFrames, live.usableFrames);
    put(NvcStat::DirtyFrames, live.dirtyFrames);
    put(NvcStat::InvalidFrames, live.invalidFrames);
    put(NvcStat::CleanAreaFrames, live.cleanAreaFrames);
    for (ULONG i = 0; i < NvcStat::ListCount; ++i) {
        // Lists are counted in PRBs of 128 frames: 3 PRBs on the Boot list (i = 2) are stored as
        // 384 at offset 128 + 16 = 144.
        put(NvcStat::HostListFrames + 8 * i, live.listPrbs[i] * 128);
    }
    put(NvcStat::BootMarkFrames, live.bootMarkFrames);
    for (ULONG i = 0; i < 4; ++i) {
        put(NvcStat::BootLogCounters + 8 * i, live.bootLogCounters[i]);
        put(NvcStat::MetadataWrites + 8 * i, live.metadataWrites[i]);
    }
    put(NvcStat::Constant2, 2);
    put(NvcStat::Generation, live.deltaLogGeneration);
    put(NvcStat::MayCacheFreely, (live.headerFillWord & 0x4) != 0 ? 1 : 0);
    // The opposite direction to load: the classifier's blocks are the current ones here and the
    // record takes the copy.
    if (live.classifierBlocks[0] != nullptr) {
        memcpy(record_ + NvcStat::ClassifierBlock1, live.classifierBlocks[0], kNvcClassifierBlockBytes);
    }
    if (live.classifierBlocks[1] != nullptr) {
        memcpy(record_ + NvcStat::ClassifierBlock2, live.classifierBlocks[1], kNvcClassifierBlockBytes);
    }
}

ULONG NvCacheStats::getField(ULONG fieldId, const NvCacheStatsLive& live, ULONG* out32, UCHAR* whole,
                             ULONG wholeBytes, bool keepStatistics) {
    ULONG64 value = 0;
    if (fieldId >= 578 && fieldId <= 601) {
        // Consecutive ids map to consecutive counters: field 580 reads offset 184 + 8 * 2 = 200,
        // and 601 ends the range at 368.
        value = get(NvcStat::HostReads + 8 * (fieldId - 578));
    } else if (fieldId >= 742 && fieldId <= 745) {
        value = live.bootLogCounters[fieldId - 742];
    } else if (fieldId >= 746 && fieldId <= 750) {
        static constexpr ULONG kOffsets[] = {NvcStat::StagedBefore, NvcStat::StagedNew, NvcStat::StageFailed,
                                             NvcStat::ReadHitRuns, NvcStat::WriteHitRuns};
        value = get(kOffsets[fieldId - 746]);
    } else if (fieldId >= 752 && fieldId <= 755) {
        value = live.metadataWrites[fieldId - 752];
    } else {
        switch (fieldId) {
            case 602: value = get(NvcStat::CleanAreaDestages); break;
            // Summed from its three parts here, because the stored total is as old as the last
            // refresh.
            case 603: value = get(NvcStat::PromotedBoot) + get(NvcStat::PromotedHiPri) + get(NvcStat::PromotedHost); break;
            case 604: value = get(NvcStat::IdleDestages); break;
            case 605: value = get(NvcStat::CacheFlushes); break;
            case 738: value = live.listPrbs[2] * 128; break;
            case 739: value = get(NvcStat::PromotedBoot); break;
            case 740: value = live.bootMarkFrames; break;
            case 741: value = live.listPrbs[3] * 128; break;
            case 751: value = get(NvcStat::LowResourceWriteMisses); break;
            case 756: value = get(NvcStat::PurgedFromBoot); break;
            case kNvcFieldWholeRecord:
                // The record goes out whole only into a buffer that holds it.
                if (keepStatistics && whole != nullptr && wholeBytes >= kNvcStatsBytes) {
                    refresh(live);
                    memcpy(whole, record_, kNvcStatsBytes);
                }
                break;
            default:
                *out32 = 0;
                return kNvcFieldUnknown;
        }
    }
    *out32 = static_cast<ULONG>(value);
    return kNvcFieldOk;
}
