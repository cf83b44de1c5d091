// The replacement state of the non-volatile cache: the frame-header array
// with its index, and the promotion blocks (PRBs, 128 frames each) on eight
// lists, one per frame type. A PRB and its frames always move together, and
// a move to the most recently used end of a list is the only ageing. At the
// least recently used end of the Host list lies the clean area, whole PRBs
// whose frames are kept clean so that they can be reused at once.
//
// The memory is the owner's: one block holds the header array and, at the
// first 8 KiB boundary after it, the PRB descriptors (frameMemoryBytes).
// LruManager is the base of the cache manager, which supplies the services
// declared pure below.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvCacheFrameHdr.h"
#include "raid/nvcache/NvcDecision.h"
#include "raid/nvcache/RbIdxTree.h"

class RaidQob;
class NvCacheMgr;

// One PRB descriptor (8 bytes). Descriptors 0-7 are the list sentinels,
// 8-15 are reserved, descriptor 16 + p is PRB p.
struct NvcPrbDesc {
    static constexpr ULONG kLinkMask = kNvcLinkMask;
    static constexpr ULONG kListTypeShift = 24;
    static constexpr ULONG kListTypeMask = 7u << kListTypeShift;
    static constexpr ULONG kOnList = 1u << 31;
    static constexpr ULONG kDirtyShift = 24;

    ULONG word0;  // next (towards the most recent end), list type, on list
    ULONG word1;  // previous, dirty-frame count

    ULONG nextIdx() const { return word0 & kLinkMask; }
    ULONG prevIdx() const { return word1 & kLinkMask; }
    void setNextIdx(ULONG n) { word0 = (word0 & ~kLinkMask) | (n & kLinkMask); }
    void setPrevIdx(ULONG n) { word1 = (word1 & ~kLinkMask) | (n & kLinkMask); }
    ULONG listType() const { return (word0 & kListTypeMask) >> kListTypeShift; }
    void setListType(ULONG t) { word0 = (word0 & ~kListTypeMask) | ((t << kListTypeShift) & kListTypeMask); }
    bool onList() const { return (word0 & kOnList) != 0; }
    void setOnList(bool on) { word0 = on ? (word0 | kOnList) : (word0 & ~kOnList); }
    ULONG dirtyFrames() const { return word1 >> kDirtyShift; }
    void setDirtyFrames(ULONG n) { word1 = (word1 & kLinkMask) | ((n & 0xFF) << kDirtyShift); }
};
static_assert(sizeof(NvcPrbDesc) == 8);
static_assert(NvcPrbDesc::kListTypeMask == 0x07000000u && NvcPrbDesc::kOnList == 0x80000000u);

constexpr ULONG kNvcPrbDescriptorBase = 16;  // descriptor of PRB 0

// The PRB of a type that new segments of that type are promoted into.
struct NvcActivePrb {
    NvcPrbDesc* prb;
    NvCacheFrameHdr* firstFrame;
    NvCacheFrameHdr* nextFrame;  // the next frame to hand out
    LONG framesLeft;
    USHORT promoType;

    // Raises the promotion type by precedence: Pinned over boot firmware
    // over Boot over HiPri over Host; a lower or equal one changes nothing.
    void updatePromoType(ULONG newType);
};

struct NvcPrbList {
    ULONG sentinel;  // the descriptor number, equal to the list's type
    ULONG count;     // PRBs on the list
};

class NvcPromoBlkSet {
public:
    static constexpr ULONG kDescSize = sizeof(NvcPrbDesc);

    // Zeroes prbCount descriptors plus the sixteen before them, makes 0-7
    // the empty lists and clears the active records.
    void init(void* memory, ULONG prbCount);

    void insertTail(ULONG list, NvcPrbDesc* prb);
    // Right after `after` on its list, or at the head of the PRB's own list
    // when `after` is null.
    void insertAfter(NvcPrbDesc* after, NvcPrbDesc* prb);
    void remove(NvcPrbDesc* prb);

    NvcPrbDesc* desc(ULONG number) const { return base + number; }
    ULONG number(const NvcPrbDesc* d) const { return static_cast<ULONG>(d - base); }
    ULONG prbNumber(const NvcPrbDesc* d) const { return number(d) - kNvcPrbDescriptorBase; }
    NvcPrbDesc* prb(ULONG prbNumber) const { return base + kNvcPrbDescriptorBase + prbNumber; }
    bool isSentinel(const NvcPrbDesc* d) const { return number(d) < kNvcFrameTypeCount; }
    // The least / most recently used PRB of a list, null when empty.
    NvcPrbDesc* head(ULONG list) const;
    NvcPrbDesc* tail(ULONG list) const;
    // The neighbour towards the most / least recent end, null at the sentinel.
    NvcPrbDesc* next(const NvcPrbDesc* d) const;
    NvcPrbDesc* prev(const NvcPrbDesc* d) const;

    NvcPrbDesc* base = nullptr;
    ULONG descSize = kDescSize;
    ULONG prbCount = 0;
    NvcPrbDesc* mruCleanPrb = nullptr;
    NvcPrbList lists[kNvcFrameTypeCount] = {};
    NvcActivePrb active[kNvcFrameTypeCount] = {};

private:
    void unlink(NvcPrbDesc* prb);
    void linkAfter(NvcPrbDesc* at, NvcPrbDesc* prb);
};

// What a cleaning request for one frame came to.
enum class NvcCleanResult : ULONG {
    DestageQueued = 0,
    NothingToClean = 1,
    Busy = 2,
    NoResources = 3,
};

// The index operations forFramesBeyondCount applies.
enum class NvcIndexOp : ULONG { Insert, Remove };

// What a hit request tells the ageing of the frames it hit.
struct NvcHitAgeing {
    bool cacheHigh = false;
    bool cacheNormal = false;
    bool bootWindow = false;  // the request lies in the boot window
    ULONG flags = 0;          // the classifier's word
    bool isWrite = false;
    bool requestMissed = false;  // some segment of the request was not cached
};

enum class NvcHitAction : ULONG {
    None,     // the PRB stays where it is
    Touch,    // to the recent end of its own list
    ToBoot,   // the whole PRB to the Boot list
    ToHiPri,  // the whole PRB to the HiPri list
};

// How a hit on a frame of `type` ages its PRB, leaving the clean area aside.
NvcHitAction nvcHitAgeingAction(ULONG type, const NvcHitAgeing& hit);

class LruManager {
public:
    static constexpr ULONG kReservedHeaders = kNvcReservedHeaders;
    // 24-bit header numbers bound the frames one array can describe.
    static constexpr ULONG kMaxAllocatedFrames = ((kNvcLinkMask + 1) - kNvcReservedHeaders) & ~(kNvcFramesPerPrb - 1);

    explicit LruManager(NvCacheMgr* owner);
    LruManager(const LruManager&) = delete;
    LruManager& operator=(const LruManager&) = delete;

    // ---- memory and start-up
    // Bytes the owner must provide for a device of `deviceFrames` frames.
    static ULONG64 frameMemoryBytes(ULONG deviceFrames);
    // Where the PRB descriptors start, from the header array.
    static ULONG64 descriptorOffset(ULONG allocatedFrames);
    // Takes the owner's frame memory for `deviceFrames` frames (usable: that
    // count rounded down to whole PRBs; headers for it rounded up). False
    // when 24-bit header numbers cannot name that many frames.
    bool attachFrames(void* memory, ULONG deviceFrames);
    void initPromoBlkSet(void* memory);
    // A cache without contents: every frame free and out of the index, every
    // PRB on the Free list, no clean area, no active PRB.
    void initEmptyCache();

    // ---- the free-key rule and what may be cached
    ULONG freeKeyLimit() const { return nvcFreeKeyLimit(allocatedFrames); }
    bool isFreeKey(ULONG key) const { return key >= freeKeyLimit(); }
    // Whether every segment of a volume of `volumeSectors` sectors gets a
    // key of its own below the free keys (and below the two keys the
    // boot-list bookmark takes just under them). A volume that does not fit
    // must not be cached: its high segments would read as free frames.
    static bool segmentFits(ULONG64 volumeSectors, ULONG allocatedFrames);
    bool segmentFits(ULONG64 volumeSectors) const { return segmentFits(volumeSectors, allocatedFrames); }

    // ---- frames and PRBs
    NvCacheFrameHdr* frameHdr(ULONG frame) const { return headers + kReservedHeaders + frame; }
    ULONG frameNumber(const NvCacheFrameHdr* h) const { return static_cast<ULONG>(h - headers) - kReservedHeaders; }
    NvcPrbDesc* prbOf(const NvCacheFrameHdr* h) const { return promoBlkSet.prb(frameNumber(h) / kNvcFramesPerPrb); }
    NvCacheFrameHdr* firstFrameOf(const NvcPrbDesc* prb) const {
        return frameHdr(promoBlkSet.prbNumber(prb) * kNvcFramesPerPrb);
    }

    // ---- lists
    NvCacheFrameHdr* getHeadOfLruList(ULONG type) const;
    NvCacheFrameHdr* getTailOfLruList(ULONG type) const;
    NvCacheFrameHdr* getNextInLruList(NvCacheFrameHdr* frame) const;
    NvCacheFrameHdr* getPrevInLruList(NvCacheFrameHdr* frame) const;
    // Moves the PRB to the most recent end of list newType; false when it
    // is an active PRB (then only its promotion type may rise).
    bool movePrbToMru(ULONG newType, NvcPrbDesc* prb);
    void moveFramesPrbToMru(ULONG newType, NvCacheFrameHdr* frame);
    // To the recent end of its own list; a PRB of the clean area leaves it
    // with its bookkeeping.
    void touchPrb(NvCacheFrameHdr* frame);
    // What a hit does to its frame's PRB: moved or touched by the request's
    // priority and the frame's type, a clean-area PRB only while enough idle
    // clean frames are left, and a write's clean-area PRB put next in line
    // for the clean area.
    void ageHitFrame(NvCacheFrameHdr* frame, const NvcHitAgeing& hit);
    static constexpr LONG kHitAgeingMinIdleClean = 2048;
    // A frame's active-frame request came / went: a clean frame of the clean
    // area is idle only without one, so the idle count follows (and a frame
    // cleaned under its request counts again once the request is let go).
    void frameRequestsTaken(const NvCacheFrameHdr* frame);
    void frameRequestsReleased(const NvCacheFrameHdr* frame);
    // Makes the frame's Host PRB the next one the clean area grows into.
    void movePrbNearCleanArea(NvCacheFrameHdr* frame);
    // Grows the clean area by one PRB, handing its dirty frames to cleaning
    // (cleanCount counts the destages queued); false when it cannot now.
    bool incCleanAreaOnePrb(ULONG& cleanCount, const QobEvent* completion);
    void purgePrbsFromLruList(ULONG list, ULONG count);
    // The HiPri list holds at most 30 % of the usable frames and the Boot
    // list the boot-caching budget's frames: a list beyond its limit gives
    // its four least recently used PRBs back to the Host list, where the
    // clean area and eviction can reach them again.
    static constexpr ULONG kPriorityPurgePrbs = 4;
    ULONG hiPriLimit() const { return static_cast<ULONG>(ULONG64{usableFrames} * 30 / 100); }
    // The boot-caching budget (sectors): 144 % of the usable frames, at
    // least 0x1F4000 and at most 0x320000; the Boot list's limit is its frames.
    static ULONG bootBudgetSectors(ULONG usableFrames);
    ULONG bootLimit() const { return bootBudgetSectors(usableFrames) / kNvcSectorsPerFrame; }
    void trimPriorityLists();

    // ---- promotion
    // Free frames a promotion of `type` can take now: what is left in its
    // active PRB and the Free list's PRBs.
    ULONG framesForPromotion(ULONG type) const;
    // Gives the segment the next frame of the type's active PRB (Host, Boot
    // or HiPri): indexed under the segment, nothing valid yet. With
    // `reserveOnly` a PRB down to its last frame gives none and is not
    // closed. None when the segment is cached already or no frame is left.
    NvCacheFrameHdr* promoteSegment(ULONG segment, ULONG type, bool reserveOnly);
    // Makes the first free PRB the type's active one, the old one going to
    // the list its promotions earned, then evicts clean Host PRBs until
    // enough PRBs are free again, never `keep`. False when no free PRB is left.
    bool closeActivePrb(ULONG type, const NvcPrbDesc* keep = nullptr);
    // Returns a Host PRB whose frames are all clean and idle to the free
    // frames (by way of the Uncommitted list until that is recorded).
    bool evictCleanPrb(NvcPrbDesc* prb);
    // Free plus Uncommitted PRBs kept after an active PRB closes: 340, or a
    // quarter of a small cache so that it is not emptied by every close.
    ULONG freePrbTarget() const;
    static constexpr ULONG kFreePrbTarget = 340;
    static constexpr ULONG kMinFreePrbsForPromotion = NvcPromotionInputs::kMinFreePrbs;
    void refillActivePrb(ULONG type, NvcPrbDesc* prb, ULONG startFrame);
    // A PRB just made active: its frames without a segment stay typed free
    // until a promotion takes them.
    void keepUnpromotedFramesFree(NvcPrbDesc* prb);
    void initPrbList(ULONG type, ULONG& cleanCount);
    void insertList(ULONG list);
    void removeList(ULONG list);
    // Applies the operation to the headers from the usable frame count up to
    // `storedFrameCount` (the count the device layout records, bounded by
    // the headers there are).
    void forFramesBeyondCount(NvcIndexOp operation, ULONG storedFrameCount);
    void recountPrbDirty(NvcPrbDesc* prb);
    void adjustPrbDirty(NvCacheFrameHdr* frame, bool dirty);
    // Frames from the Boot list's most recent end back to the bookmark.
    ULONG countToBootMark(const NvCacheFrameHdr* bootMark) const;
    bool isValid(const NvCacheFrameHdr* frame) const;

    // The dirty-count threshold of a Host PRB (engine parameter, 80 unless
    // set below 128).
    static ULONG dirtyThreshold();

    NvCacheFrameHdrSet frameHdrSet;
    NvcPromoBlkSet promoBlkSet;
    NvCacheFrameHdr* headers = nullptr;
    ULONG reservedHeaders = kReservedHeaders;
    ULONG allocatedFrames = 0;
    ULONG usableFrames = 0;
    ULONG owedCleanPrbs = 0;
    LONG idleCleanFrames = 0;
    LONG cleanAreaSize = 0;
    ULONG dirtyHostPrbs = 0;
    NvCacheMgr* owner;
    bool initialised = false;

protected:
    ~LruManager() = default;

    // ---- the manager's side (slots 0-2 in this order, then its services)
    // Re-evaluates whether new requests must wait (idle clean frames crossed
    // the gate's marks).
    virtual void updateReqsDisabled() = 0;
    virtual void countQueuedDestage(NvCacheFrameHdr* frame, ULONG kind) = 0;
    virtual RaidQob* getEngine() = 0;
    // The power-savings manager re-evaluates its clean-area mode (unless it
    // holds it); false when the clean area is to shrink now.
    virtual bool cleanAreaMayGrow() = 0;
    // Whether dirty frames may be handed to cleaning: a client layer whose
    // volume is Active and a policy other than write-through only.
    virtual bool framesCleanable() = 0;
    virtual NvcCleanResult cleanFrame(NvCacheFrameHdr* frame, const QobEvent* completion) = 0;
    // Statistics of the client: PRBs purged from the Boot, boot-firmware or
    // HiPri list.
    virtual void notePurgedPrbs(ULONG list, ULONG count) = 0;
    // A clean PRB is about to become free frames: the owner records it (and
    // adjusts what it counts of its frames). False when that cannot be
    // recorded now; the PRB then stays.
    virtual bool prbEvicting(NvcPrbDesc* prb) {
        (void)prb;
        return true;
    }

private:
    bool isActivePrb(const NvcPrbDesc* prb) const;
    void leaveCleanArea(NvCacheFrameHdr* frame);
    void enterCleanArea(NvCacheFrameHdr* frame);
    ULONG countDirty(const NvcPrbDesc* prb) const;
    bool evictable(const NvcPrbDesc* prb) const;
    void refillFreePrbs(const NvcPrbDesc* keep);
};
