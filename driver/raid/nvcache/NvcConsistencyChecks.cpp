/*
 * Walks the frame table and the PRB lists and reports what does not agree, changing nothing in
 * them. The three entry points return true at once with checks off; otherwise they log what they
 * find and end in one qobAbort with their own bit. nvcVerifyLruList does the most: it passes a
 * single ListTally through walkList for the lists in turn, then compares the sums with the
 * counters.
 */
#include "raid/nvcache/NvcConsistencyChecks.h"

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvcChecks.h"

namespace {

// Names of the lists as the two kinds of report give them.
constexpr const char* kLinkNames[] = {"HostIoLruList", "BootIoLruList", "OromIoLruList",  "PinList",
                                      "HiPriIoLruList", "FreePrbList",  "UncommittedList"};
// Like kLinkNames, indexed by list number, so the order of both must follow the list values.
constexpr const char* kTypeNames[] = {"HostIoLruList",  "NvBootLruList", "NvOromLruList",     "NvPinned",
                                      "NvHiPriLruList", "FreePrbList",   "UncommittedPrbList"};
constexpr ULONG kCheckedLists = sizeof(kLinkNames) / sizeof(kLinkNames[0]);

// A lookup that finds a different frame under the same segment fails too, which catches two frames
// claiming one segment.
bool inIndex(const LruManager& lru, const NvCacheFrameHdr* frame) {
    return lru.frameHdrSet.lookup(frame->segment) == frame;
}

bool cachedList(ULONG list) { return list < FreePrbList; }

// What one list walk found.
struct ListTally {
    ULONG frames = 0;
    ULONG dirty = 0;
    ULONG cleanAreaPrbs = 0;
    bool sound = true;
};

// Follows the list from its sentinel; a link out of the descriptor table or
// a walk longer than the table ends it as a mismatch.
void walkList(const LruManager& lru, ULONG list, ListTally& tally) {
    const NvcPromoBlkSet& set = lru.promoBlkSet;
    const ULONG descriptors = kNvcPrbDescriptorBase + set.prbCount;
    const NvcPrbDesc* mruClean = list == NvHostIoLruList ? set.mruCleanPrb : nullptr;
    // The clean area runs from the list's head through mruCleanPrb, so a Host walk starts inside
    // it; the other lists have a null mark and start outside.
    bool inCleanArea = mruClean != nullptr;
    bool typeReported = false;
    ULONG at = list;
    // A list holding every PRB needs prbCount + 1 steps, the last one to see the sentinel again:
    // with 2 PRBs, steps 0 and 1 visit them and step 2 returns.
    for (ULONG steps = 0; steps <= set.prbCount; ++steps) {
        const ULONG next = set.desc(at)->nextIdx();
        const bool linkSound = next == list || (next >= kNvcPrbDescriptorBase && next < descriptors);
        // The range test comes first, so a wild index is not used to reach a descriptor.
        if (!linkSound || set.desc(next)->prevIdx() != at) {
            host::logPrint(2, "NvCacheMgr::verifyLruList: prev / next mis-match in %s\n", kLinkNames[list]);
            tally.sound = false;
            return;
        }
        if (next == list) return;
        const NvcPrbDesc* prb = set.desc(next);
        const NvCacheFrameHdr* first = lru.firstFrameOf(prb);
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            const NvCacheFrameHdr* frame = first + i;
            ++tally.frames;
            if (frame->dirty()) ++tally.dirty;
            // A wrong type is reported once per list, as a PRB on the wrong list would otherwise
            // give a line for each of its frames.
            if (frame->frameType() != list && !typeReported) {
                host::logPrint(2, "NvCacheMgr::verifyLruList: incorrect frame type %d in %s\n",
                               static_cast<int>(frame->frameType()), kTypeNames[list]);
                typeReported = true;
                tally.sound = false;
            }
            if (cachedList(list) && !lru.isFreeKey(frame->segment) && !inIndex(lru, frame)) {
                host::logPrint(2, "NvCacheMgr::verifyLruList: FrameIdx %08X Segment %08X not in cache frame set!\n",
                               lru.frameNumber(frame), frame->segment);
                tally.sound = false;
            }
            if (inCleanArea && !frame->inCleanArea()) {
                host::logPrint(2, "NvCacheMgr::verifyLruList: Frame %p in clean area without clean area flag\n",
                               static_cast<const void*>(frame));
                tally.sound = false;
            } else if (!inCleanArea && frame->inCleanArea()) {
                host::logPrint(2, "NvCacheMgr::verifyLruList: Frame %p outside clean area has clean area flag set\n",
                               static_cast<const void*>(frame));
                tally.sound = false;
            }
        }
        if (inCleanArea) ++tally.cleanAreaPrbs;
        // The flag is cleared after the PRB's frames are checked, as the most recent clean PRB
        // itself still belongs to the clean area.
        if (prb == mruClean) inCleanArea = false;
        at = next;
    }
    // The steps ran out before the sentinel came round, so the links do not close the list.
    host::logPrint(2, "NvCacheMgr::verifyLruList: prev / next mis-match in %s\n", kLinkNames[list]);
    tally.sound = false;
}

}  // namespace

bool nvcVerifyCacheFrameSet(const LruManager& lru) {
    if (!nvcChecksOn()) return true;
    const NvCacheFrameHdr* lruFrame = lru.getHeadOfLruList(NvHostIoLruList);
    if (lruFrame == nullptr || lru.isFreeKey(lruFrame->segment) || inIndex(lru, lruFrame)) return true;
    host::logPrint(2, "NvCacheMgr::verifyCacheFrameSet: FrameIdx %08X Segment %08X not in cache frame set!\n",
                   lru.frameNumber(lruFrame), lruFrame->segment);
    qobAbort(kNvcCheckFrameSetBit);
    return false;
}

bool nvcVerifyInvalidFrames(const LruManager& lru) {
    if (!nvcChecksOn()) return true;
    bool sound = true;
    // Goes by frame number and not by the lists, so broken links do not hide a frame.
    for (ULONG n = 0; n < lru.usableFrames; ++n) {
        const NvCacheFrameHdr* frame = lru.frameHdr(n);
        if (!lru.isFreeKey(frame->segment)) continue;
        if (frame->invalidMask() == NvCacheFrameHdr::kInvalidMaskBits && !frame->dirty()) continue;
        host::logPrint(2, "NvCacheMgr::verifyInvalidFrames: FrameIdx %08X Segment %08X is Warm or Dirty!\n", n,
                       frame->segment);
        sound = false;
    }
    if (!sound) qobAbort(kNvcCheckInvalidFramesBit);
    return sound;
}

bool nvcVerifyLruList(const LruManager& lru, ULONG dirtyFrames) {
    if (!nvcChecksOn()) return true;
    ListTally tally;
    for (ULONG list = 0; list < kCheckedLists; ++list) walkList(lru, list, tally);
    if (tally.dirty != dirtyFrames) {
        host::logPrint(2, "NvCacheMgr::verifyLruList: dirty frames in list is %d, should be %d\n",
                       static_cast<int>(tally.dirty), static_cast<int>(dirtyFrames));
        tally.sound = false;
    }
    // Free and uncommitted PRBs are counted too, so a PRB missing from the lists shows here; so
    // does a walk cut short by a bad link.
    if (tally.frames != lru.usableFrames) {
        host::logPrint(2, "NvCacheMgr::verifyLruList: Total frames in list is %d, should be %d\n",
                       static_cast<int>(tally.frames), static_cast<int>(lru.usableFrames));
        tally.sound = false;
    }
    // The tally counts PRBs and the counter counts frames, hence the product.
    const LONG cleanAreaFrames = static_cast<LONG>(tally.cleanAreaPrbs * kNvcFramesPerPrb);
    if (lru.cleanAreaSize != cleanAreaFrames) {
        host::logPrint(2, "NvCacheMgr::verifyLruList: Clean area size counter is %d, should be %d\n",
                       static_cast<int>(lru.cleanAreaSize), static_cast<int>(cleanAreaFrames));
        tally.sound = false;
    }
    if (!tally.sound) qobAbort(kNvcCheckListBit);
    return tally.sound;
}
