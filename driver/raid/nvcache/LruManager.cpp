/*
 * Keeps the frames of a block cache on recency lists, grouped in PRBs that change lists as a unit.
 * The lists are circular and linked by index, oldest PRB at the head; a separate index finds a
 * frame by its segment. Promoted segments take frames from the active PRB of their list type,
 * which is replaced from the Free list when used up, while idle clean Host PRBs are evicted
 * through the Uncommitted list to restock it. Cleaned PRBs at the head of the Host list form the
 * clean area, regrown when a move shrinks it. Frame memory must be attached before the PRB set is
 * initialised.
 */
#include "raid/nvcache/LruManager.h"

#include "raid/nvcache/NvcChecks.h"

namespace {

// The idle-clean-frame marks around the request gate: the manager
// re-evaluates the gate when the count climbs to the upper or falls to the
// lower one.
constexpr LONG kIdleCleanGateHigh = 20;
// Both marks are compared with ==, so idleCleanFrames has to change by one at a time. A bulk
// change could jump over a mark and the gate would not be re-evaluated. Falling from 20 to 19
// triggers nothing; reaching 18 does.
constexpr LONG kIdleCleanGateLow = 18;
constexpr ULONG kDefaultDirtyThreshold = 80;
// The alignment is counted from the start of the memory block, so descriptors land on an 8192-byte
// address only if the block itself starts on one.
constexpr ULONG kDescriptorAlign = 8192;

// Relies on the cached lists being numbered up to NvHiPriLruList, with Free and Uncommitted above
// them.
bool activeType(ULONG type) { return type <= NvHiPriLruList; }

// Lists 0-6 are the ones a PRB can be on; anything else names no list and
// is refused before it indexes one.
bool listOk(const char* operation, ULONG list) {
    if (list <= UncommittedPrbList) {
        return true;
    }
    host::logPrint(2, "LruManager::%s: list type %u out of range\n", operation, list);
    nvcCheckFailed();
    return false;
}

}  // namespace

// ---------------------------------------------------------------- active PRB

void NvcActivePrb::updatePromoType(ULONG newType) {
    // Promotion types only climb: Host, then HiPri, Boot, Orom and finally Pinned, though steps
    // may be skipped. A lower request is dropped silently, so a PRB raised to Boot stays Boot when
    // a later touch asks for HiPri. Host accepts whatever it is given, so the caller must pass a
    // real list type.
    if (newType == promoType) {
        return;
    }
    bool accepted = false;
    switch (promoType) {
    case NvHostIoLruList:
        accepted = true;
        break;
    case NvBootLruList:
        accepted = newType == NvOromLruList || newType == NvPinned;
        break;
    case NvOromLruList:
        accepted = newType == NvPinned;
        break;
    case NvPinned:
        break;
    case NvHiPriLruList:
        accepted = newType == NvBootLruList || newType == NvOromLruList || newType == NvPinned;
        break;
    default:
        host::logPrint(2, "NvcActivePrb::updatePromoType: Unsupported promoType %d !!\n", promoType);
        nvcCheckFailed();
        return;
    }
    if (accepted) {
        promoType = static_cast<USHORT>(newType);
    }
}

// ---------------------------------------------------------------- PRB set

void NvcPromoBlkSet::init(void* memory, ULONG count) {
    // The first descriptors are list sentinels and the PRBs follow from kNvcPrbDescriptorBase. A
    // sentinel's index equals its list number, and a sentinel linked to itself is an empty list,
    // which spares the link code a special case for null ends.
    base = static_cast<NvcPrbDesc*>(memory);
    descSize = kDescSize;
    prbCount = count;
    for (ULONG i = 0; i < kNvcPrbDescriptorBase + count; ++i) {
        base[i].word0 = 0;
        base[i].word1 = 0;
    }
    for (ULONG t = 0; t < kNvcFrameTypeCount; ++t) {
        base[t].setNextIdx(t);
        base[t].setPrevIdx(t);
        base[t].setListType(t);
        lists[t] = {t, 0};
        active[t] = {};
    }
    mruCleanPrb = nullptr;
}

// The list is circular, so the sentinel's next link is the oldest PRB; a link back to the list's
// own number means the list is empty.
NvcPrbDesc* NvcPromoBlkSet::head(ULONG list) const {
    const ULONG n = base[list].nextIdx();
    return n == list ? nullptr : base + n;
}

NvcPrbDesc* NvcPromoBlkSet::tail(ULONG list) const {
    const ULONG n = base[list].prevIdx();
    return n == list ? nullptr : base + n;
}

// Reaching a sentinel means the walk has come round to the end, which callers see as null.
NvcPrbDesc* NvcPromoBlkSet::next(const NvcPrbDesc* d) const {
    NvcPrbDesc* n = base + d->nextIdx();
    return isSentinel(n) ? nullptr : n;
}

NvcPrbDesc* NvcPromoBlkSet::prev(const NvcPrbDesc* d) const {
    NvcPrbDesc* p = base + d->prevIdx();
    return isSentinel(p) ? nullptr : p;
}

// The list count is found through prb->listType(), so this has to run before the PRB is given a
// new type, or the wrong list would lose a member. Neighbours may be sentinels and need no special
// handling. The PRB keeps its own stale links.
void NvcPromoBlkSet::unlink(NvcPrbDesc* prb) {
    NvcPrbDesc* before = base + prb->prevIdx();
    NvcPrbDesc* after = base + prb->nextIdx();
    before->setNextIdx(number(after));
    after->setPrevIdx(number(before));
    prb->setOnList(false);
    NvcPrbList& list = lists[prb->listType()];
    // The count is unsigned, so taking one from zero would wrap to a huge value; it stays at zero
    // and the check reports it.
    if (list.count == 0) {
        host::logPrint(2, "NvcPrbEntryIdxList::remove: numInList %d < 0\n", -1);
        nvcCheckFailed();
    } else {
        --list.count;
    }
}

// Counts the PRB on the list named by its own type, so the type must be set before the call. The
// old successor is read first because the third store overwrites the link to it.
void NvcPromoBlkSet::linkAfter(NvcPrbDesc* at, NvcPrbDesc* prb) {
    NvcPrbDesc* after = base + at->nextIdx();
    prb->setPrevIdx(number(at));
    prb->setNextIdx(number(after));
    at->setNextIdx(number(prb));
    after->setPrevIdx(number(prb));
    prb->setOnList(true);
    ++lists[prb->listType()].count;
}

// The tail is the most recently used end. The tail link is read only after the unlink, so a PRB
// that is already last is put back behind its predecessor and not behind itself.
void NvcPromoBlkSet::insertTail(ULONG list, NvcPrbDesc* prb) {
    if (prb->onList()) {
        unlink(prb);
    }
    prb->setListType(list);
    linkAfter(base + base[list].prevIdx(), prb);
}

// A null position means the head of the list the PRB already belongs to. Otherwise the PRB takes
// the type of its new neighbour, and so changes lists if the two differ.
void NvcPromoBlkSet::insertAfter(NvcPrbDesc* after, NvcPrbDesc* prb) {
    if (after != nullptr && !after->onList()) {
        host::logPrint(2, "NvcPromoBlkSet::insertAfter: Trying to insertAfter a PRB not on a list\n");
        nvcCheckFailed();
        return;
    }
    if (prb->onList()) {
        unlink(prb);
    }
    if (after == nullptr) {
        linkAfter(base + prb->listType(), prb);
        return;
    }
    prb->setListType(after->listType());
    linkAfter(after, prb);
}

// Unlike a bare unlink, this keeps mruCleanPrb, the last PRB of the clean area, on the list: when
// that PRB goes, the mark steps back to its predecessor, or to null if it was the head. Code that
// may move a clean-area PRB must therefore call this before insertTail.
void NvcPromoBlkSet::remove(NvcPrbDesc* prb) {
    if (prb == mruCleanPrb) {
        NvcPrbDesc* before = prev(prb);
        if (before != nullptr && before->listType() != NvHostIoLruList) {
            host::logPrint(2, "NvcPromoBlkSet::setMruCleanPrb: setMruCleanPrb - PRB not type NvHostIoLruList\n");
            nvcCheckFailed();
        }
        mruCleanPrb = before;
    }
    if (prb->onList()) {
        unlink(prb);
    }
}

// ---------------------------------------------------------------- manager

LruManager::LruManager(NvCacheMgr* ownerManager) : owner(ownerManager) {}

// Frame headers, reserved ones included, come first in the memory and the PRB descriptors follow
// at the next multiple of 8192. With 20000 bytes of headers, the descriptors start at 24576.
ULONG64 LruManager::descriptorOffset(ULONG allocated) {
    const ULONG64 headerBytes = (static_cast<ULONG64>(allocated) + kReservedHeaders) * sizeof(NvCacheFrameHdr);
    return (headerBytes + kDescriptorAlign - 1) / kDescriptorAlign * kDescriptorAlign;
}

// Headers are sized for the frame count rounded up to whole PRBs, but descriptors only for PRBs
// the device fills completely. The mask implies 128 frames per PRB: 1000 device frames give 1024
// headers and 7 PRB descriptors, plus the sentinels.
ULONG64 LruManager::frameMemoryBytes(ULONG deviceFrames) {
    const ULONG64 allocated = (static_cast<ULONG64>(deviceFrames) + kNvcFramesPerPrb - 1) & ~0x7Full;
    const ULONG64 prbs = deviceFrames / kNvcFramesPerPrb;
    return descriptorOffset(static_cast<ULONG>(allocated)) + (prbs + kNvcPrbDescriptorBase) * sizeof(NvcPrbDesc);
}

// Must run before initPromoBlkSet, which derives its address and PRB count from the sizes set
// here. For 1000 device frames, allocatedFrames becomes 1024 and usableFrames 896; the frames
// between belong to no PRB. On failure nothing has been changed.
bool LruManager::attachFrames(void* memory, ULONG deviceFrames) {
    const ULONG64 allocated = (static_cast<ULONG64>(deviceFrames) + kNvcFramesPerPrb - 1) & ~0x7Full;
    // Tested in 64 bits before the value is narrowed, so a count that rounds up past 32 bits is
    // refused and not cut short.
    if (allocated > kMaxAllocatedFrames) {
        host::logPrint(2, "LruManager::attachFrames: %u frames exceed the index's %u\n", deviceFrames,
                       kMaxAllocatedFrames);
        return false;
    }
    headers = static_cast<NvCacheFrameHdr*>(memory);
    allocatedFrames = static_cast<ULONG>(allocated);
    usableFrames = deviceFrames & ~(kNvcFramesPerPrb - 1);
    frameHdrSet.attach(headers, kReservedHeaders + allocatedFrames);
    return true;
}

void LruManager::initPromoBlkSet(void* memory) {
    promoBlkSet.init(static_cast<UCHAR*>(memory) + descriptorOffset(allocatedFrames), usableFrames / kNvcFramesPerPrb);
    initialised = true;
}

// Rebuilds the state on memory already attached: the call to init reuses the base and count the
// set already holds, so initPromoBlkSet must have run once. Free frames get their free keys but
// are left out of the index.
void LruManager::initEmptyCache() {
    for (ULONG h = 0; h < kReservedHeaders; ++h) {
        headers[h] = {};
    }
    // Runs over allocatedFrames, so headers beyond the last whole PRB are made free as well.
    for (ULONG f = 0; f < allocatedFrames; ++f) {
        NvCacheFrameHdr* frame = frameHdr(f);
        *frame = {};
        frame->setFrameType(FreePrbList);
        frame->makeFree(f);
    }
    frameHdrSet.clear();
    promoBlkSet.init(promoBlkSet.base, promoBlkSet.prbCount);
    for (ULONG p = 0; p < promoBlkSet.prbCount; ++p) {
        promoBlkSet.insertTail(FreePrbList, promoBlkSet.prb(p));
    }
    owedCleanPrbs = 0;
    idleCleanFrames = 0;
    cleanAreaSize = 0;
    dirtyHostPrbs = 0;
}

// A partly filled last segment counts as a whole one. With a limit of 1000, a volume of 999
// segments fits, since its highest is 998, and one of 1000 does not.
bool LruManager::segmentFits(ULONG64 volumeSectors, ULONG allocated) {
    const ULONG64 segments = (volumeSectors + kNvcSectorsPerFrame - 1) / kNvcSectorsPerFrame;
    // The highest segment (segments - 1) must stay below the bookmark's two
    // keys, the limit and the one under it.
    const ULONG64 limit = nvcFreeKeyLimit(allocated);
    return segments + 1 <= limit;
}

ULONG LruManager::dirtyThreshold() {
    // A setting of a whole PRB or more falls back to the default of 80 of its 128 frames.
    const ULONG value = engineGlobals().NvcPrbDirtyFramesThresh;
    return value < kNvcFramesPerPrb ? value : kDefaultDirtyThreshold;
}

// NvPinned is passed over because promotion never opens an active PRB for it: promoteSegment and
// closeActivePrb both refuse that type.
bool LruManager::isActivePrb(const NvcPrbDesc* prb) const {
    for (ULONG t = 0; t <= NvHiPriLruList; ++t) {
        if (t != NvPinned && promoBlkSet.active[t].prb == prb) {
            return true;
        }
    }
    return false;
}

// Reads the frame headers themselves, whereas prb->dirtyFrames() is a running count that has to be
// kept in step with them.
ULONG LruManager::countDirty(const NvcPrbDesc* prb) const {
    NvCacheFrameHdr* first = firstFrameOf(prb);
    ULONG dirty = 0;
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        dirty += first[i].dirty() ? 1 : 0;
    }
    return dirty;
}

// ---------------------------------------------------------------- list walks

NvCacheFrameHdr* LruManager::getHeadOfLruList(ULONG type) const {
    if (!listOk("getHeadOfLruList", type)) {
        return nullptr;
    }
    NvcPrbDesc* prb = promoBlkSet.head(type);
    if (prb == nullptr) {
        return nullptr;
    }
    // The first frame's type can differ from the list's when the head is an active PRB with
    // nothing promoted yet, since closeActivePrb types such frames free. The walk then starts at
    // the PRB after it.
    NvCacheFrameHdr* frame = firstFrameOf(prb);
    if (frame->frameType() == type) {
        return frame;
    }
    NvcPrbDesc* next = promoBlkSet.next(prb);
    return next == nullptr ? nullptr : firstFrameOf(next);
}

NvCacheFrameHdr* LruManager::getTailOfLruList(ULONG type) const {
    if (!listOk("getTailOfLruList", type)) {
        return nullptr;
    }
    NvcPrbDesc* prb = promoBlkSet.tail(type);
    if (prb == nullptr) {
        return nullptr;
    }
    // A partly filled active PRB at the tail still has a free last frame, so the whole PRB is
    // stepped over, including the frames already promoted into it.
    NvCacheFrameHdr* frame = firstFrameOf(prb) + (kNvcFramesPerPrb - 1);
    if (frame->frameType() == type) {
        return frame;
    }
    NvcPrbDesc* prev = promoBlkSet.prev(prb);
    return prev == nullptr ? nullptr : firstFrameOf(prev) + (kNvcFramesPerPrb - 1);
}

// Walks the frames of a PRB in order and then goes to the next PRB. A frame of another type ends
// the PRB early, which keeps the unpromoted frames of an active PRB out of the walk.
NvCacheFrameHdr* LruManager::getNextInLruList(NvCacheFrameHdr* frame) const {
    NvcPrbDesc* prb = prbOf(frame);
    if (nvcChecksOn() && frame->frameType() != prb->listType()) {
        host::logPrint(2, "LruManager::getNextInLruList: getNextInLruList: frame's type %d != PRB's type %d\n",
                       static_cast<int>(frame->frameType()), static_cast<int>(prb->listType()));
        nvcCheckFailed();
    }
    const ULONG index = frameNumber(frame) % kNvcFramesPerPrb;
    // The index test comes first so that frame[1] is never read across the PRB boundary.
    if (index + 1 < kNvcFramesPerPrb && frame[1].frameType() == frame->frameType()) {
        return frame + 1;
    }
    NvcPrbDesc* next = promoBlkSet.next(prb);
    return next == nullptr ? nullptr : firstFrameOf(next);
}

NvCacheFrameHdr* LruManager::getPrevInLruList(NvCacheFrameHdr* frame) const {
    NvcPrbDesc* prb = prbOf(frame);
    if (nvcChecksOn() && frame->frameType() != prb->listType()) {
        host::logPrint(2, "LruManager::getPrevInLruList: getPrevInLruList: frame's type %d != PRB's type %d\n",
                       static_cast<int>(frame->frameType()), static_cast<int>(prb->listType()));
        nvcCheckFailed();
    }
    const ULONG index = frameNumber(frame) % kNvcFramesPerPrb;
    // At index 0 the frame before belongs to a different PRB, which is the neighbour in memory and
    // not on the list.
    if (index > 0 && frame[-1].frameType() == frame->frameType()) {
        return frame - 1;
    }
    NvcPrbDesc* prev = promoBlkSet.prev(prb);
    return prev == nullptr ? nullptr : firstFrameOf(prev) + (kNvcFramesPerPrb - 1);
}

// ---------------------------------------------------------------- clean area

void LruManager::leaveCleanArea(NvCacheFrameHdr* frame) {
    // The caller must know that the frame is in the clean area; movePrbToMru checks it. The size
    // drops frame by frame here, although it grows by a whole PRB in incCleanAreaOnePrb.
    frame->setInCleanArea(false);
    if (cleanAreaSize > 0) {
        --cleanAreaSize;
    }
    // Only a clean frame with a zero afrIndex() was counted as idle, so the same test decides
    // whether to take it off again.
    if (!frame->dirty() && frame->afrIndex() == 0) {
        --idleCleanFrames;
        if (idleCleanFrames == kIdleCleanGateLow) {
            updateReqsDisabled();
        }
    }
}

void LruManager::enterCleanArea(NvCacheFrameHdr* frame) {
    // A frame already marked must not be counted as idle a second time.
    if (frame->inCleanArea()) {
        return;
    }
    if (!frame->dirty() && frame->afrIndex() == 0) {
        ++idleCleanFrames;
        if (idleCleanFrames == kIdleCleanGateHigh) {
            updateReqsDisabled();
        }
    }
    frame->setInCleanArea(true);
}

// Takes a frame off the idle count when it stops being idle. afrIndex() is not examined, so it
// must be called once as the frame goes from no requests to some, and be matched by one
// frameRequestsReleased. Dirty frames were never counted and change nothing.
void LruManager::frameRequestsTaken(const NvCacheFrameHdr* frame) {
    if (!frame->inCleanArea() || frame->dirty()) {
        return;
    }
    --idleCleanFrames;
    if (idleCleanFrames == kIdleCleanGateLow) {
        updateReqsDisabled();
    }
}

void LruManager::frameRequestsReleased(const NvCacheFrameHdr* frame) {
    if (!frame->inCleanArea() || frame->dirty()) {
        return;
    }
    ++idleCleanFrames;
    if (idleCleanFrames == kIdleCleanGateHigh) {
        updateReqsDisabled();
    }
}

// Extends the clean area by the PRB after mruCleanPrb, or by the head of the Host list when the
// area is empty. Returns false with the area unchanged if there is no such PRB or its dirty frames
// cannot be cleaned now. cleanCount gains the destages queued, even when the call then fails.
bool LruManager::incCleanAreaOnePrb(ULONG& cleanCount, const QobEvent* completion) {
    NvcPrbDesc* candidate;
    if (promoBlkSet.mruCleanPrb != nullptr) {
        candidate = promoBlkSet.next(promoBlkSet.mruCleanPrb);
    } else {
        host::logPrint(4, "LruManager::incCleanAreaOnePrb: Clean area size of 0 growing\n");
        if (nvcChecksOn() && cleanAreaSize != 0) {
            host::logPrint(2, "LruManager::incCleanAreaOnePrb: mruCleanPrb out of range\n");
            nvcCheckFailed();
        }
        candidate = promoBlkSet.head(NvHostIoLruList);
    }
    // The active Host PRB is never taken in; the one after it is, and is
    // linked in front of it so that the clean area stays one run from the
    // head of the list (the active PRB just outside it).
    bool behindActive = false;
    if (candidate != nullptr && candidate == promoBlkSet.active[NvHostIoLruList].prb) {
        candidate = promoBlkSet.next(candidate);
        behindActive = true;
    }
    if (candidate == nullptr) {
        return false;
    }
    NvCacheFrameHdr* first = firstFrameOf(candidate);
    // A PRB with no dirty frame joins without asking framesCleanable, so the area can still grow
    // over clean PRBs when destaging is not possible.
    if (countDirty(candidate) != 0) {
        if (!framesCleanable()) {
            return false;
        }
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            switch (cleanFrame(first + i, completion)) {
            // A queued destage is enough: the PRB joins the area while its writes are still under
            // way. Such a frame is not counted as idle by enterCleanArea as long as it is dirty.
            case NvcCleanResult::DestageQueued:
                countQueuedDestage(first + i, 1);
                ++cleanCount;
                break;
            case NvcCleanResult::NothingToClean:
                break;
            // Destages already queued for earlier frames stand. The PRB stays outside the area, so
            // the next call picks it again and continues with what is still dirty.
            case NvcCleanResult::Busy:
            case NvcCleanResult::NoResources:
                return false;
            }
        }
    }
    if (nvcChecksOn() && candidate->listType() != NvHostIoLruList) {
        host::logPrint(2, "LruManager::setCleanArea: setCleanArea - Attempt to use frame not in HostIoLruList\n");
        nvcCheckFailed();
    }
    // With M the last clean PRB, A the active one and C the candidate, the order M, A, C becomes
    // M, C, A. If the area is empty, the null mark puts C at the head.
    if (behindActive) {
        promoBlkSet.insertAfter(promoBlkSet.mruCleanPrb, candidate);
    }
    promoBlkSet.mruCleanPrb = candidate;
    // The size is added here for the whole PRB because enterCleanArea does not touch it.
    cleanAreaSize += kNvcFramesPerPrb;
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        if (nvcChecksOn() && !isValid(first + i)) {
            host::logPrint(2, "LruManager::setCleanArea: setCleanArea - Attempt to use frame not in HostIoLruList\n");
            nvcCheckFailed();
        }
        enterCleanArea(first + i);
    }
    return true;
}

// ---------------------------------------------------------------- moves

bool LruManager::movePrbToMru(ULONG newType, NvcPrbDesc* prb) {
    // Moves a PRB to the recent end of a list and brings frame types, index, dirty counts and
    // clean area along. It returns false if nothing was moved, which callers such as
    // movePrbNearCleanArea rely on.
    if (!listOk("movePrbToMru", newType)) {
        return false;
    }
    NvCacheFrameHdr* first = firstFrameOf(prb);
    const ULONG oldType = prb->listType();
    if (nvcChecksOn() && first->frameType() != oldType) {
        host::logPrint(2, "LruManager::movePrbToMru: PromoBlk %d type %d, mismatch with frame type %d\n",
                       static_cast<int>(promoBlkSet.prbNumber(prb)), static_cast<int>(oldType),
                       static_cast<int>(first->frameType()));
        nvcCheckFailed();
    }
    // An active PRB is still being filled, so it stays put and only its promotion type may rise.
    // closeActivePrb carries out the move once the PRB is no longer active.
    if (activeType(oldType) && promoBlkSet.active[oldType].prb == prb) {
        promoBlkSet.active[oldType].updatePromoType(newType);
        return false;
    }
    if (nvcChecksOn() && isActivePrb(prb)) {
        host::logPrint(2, "LruManager::movePrbToMru: PromoBlk %d type %d, is an active PRB - cannot move\n",
                       static_cast<int>(promoBlkSet.prbNumber(prb)), static_cast<int>(oldType));
        nvcCheckFailed();
    }

    // Compared after the loop to find out whether this move took frames out of the clean area.
    const LONG cleanBefore = cleanAreaSize;
    const bool wasIndexed = oldType < FreePrbList;
    const bool willBeIndexed = newType < FreePrbList;
    const ULONG firstNumber = frameNumber(first);
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        NvCacheFrameHdr* frame = first + i;
        // The frame leaves the area before its type or key changes.
        if (frame->inCleanArea()) {
            leaveCleanArea(frame);
        }
        frame->setFrameType(newType);
        if (!willBeIndexed) {
            // The index is keyed by segment, so the entry has to go before makeFree replaces the
            // key; afterwards it could not be found under its old one. A move between two cached
            // lists keeps the segment and needs no index change.
            if (wasIndexed) {
                frameHdrSet.remove(frame);
            }
            frame->makeFree(firstNumber + i);
        } else if (!wasIndexed) {
            // Frames coming back from the free lists carry their free keys.
            frameHdrSet.insert(frame);
        }
    }

    const ULONG threshold = dirtyThreshold();
    // Uses the old dirty count, so it must come before setDirtyFrames. dirtyHostPrbs counts the
    // Host PRBs at or above the threshold; a PRB going from Host to Host is taken off here and
    // added again below if it still qualifies.
    if (oldType == NvHostIoLruList && prb->dirtyFrames() >= threshold && dirtyHostPrbs > 0) {
        --dirtyHostPrbs;
    }
    // Every cached list keeps its PRBs' dirty counts: the cache's dirty
    // figure is their sum, and a dirty frame moved to the Boot or HiPri list
    // is no less the only copy of its data.
    prb->setDirtyFrames(willBeIndexed ? countDirty(prb) : 0);
    if (newType == NvHostIoLruList && prb->dirtyFrames() >= threshold) {
        ++dirtyHostPrbs;
    }

    // Goes through remove first so that mruCleanPrb steps back if it was this PRB. Otherwise the
    // mark would travel to the recent end and the clean area would seem to span the whole list.
    promoBlkSet.remove(prb);
    promoBlkSet.insertTail(newType, prb);

    // The number of destages is not needed here; countQueuedDestage has already recorded each one.
    ULONG queued = 0;
    // A move out of the clean area costs it one PRB, so one is taken in to replace it. If that
    // fails, the debt is kept in owedCleanPrbs and the move still counts as done.
    if (cleanAreaSize != cleanBefore && cleanAreaMayGrow()) {
        if (!incCleanAreaOnePrb(queued, nullptr)) {
            ++owedCleanPrbs;
            return true;
        }
    }
    // Older debts are paid whenever a move gets this far, until one growth fails. With two owed
    // and one success, one remains for a later move.
    while (owedCleanPrbs > 0) {
        if (!incCleanAreaOnePrb(queued, nullptr)) {
            break;
        }
        --owedCleanPrbs;
    }
    return true;
}

// The PRB's move takes the frame's 127 neighbours along, so one hit raises all of them.
void LruManager::moveFramesPrbToMru(ULONG newType, NvCacheFrameHdr* frame) {
    if (frame->frameType() == newType) {
        host::logPrint(4, "LruManager::moveFramesPrbToMru: moveFramesPrbToMru frameIdx %d is already on LruList %d\n",
                       static_cast<int>(frameNumber(frame)), static_cast<int>(newType));
        touchPrb(frame);
        return;
    }
    movePrbToMru(newType, prbOf(frame));
}

void LruManager::touchPrb(NvCacheFrameHdr* frame) {
    NvcPrbDesc* prb = prbOf(frame);
    const ULONG type = frame->frameType();
    // An active PRB keeps its place on the list until it is closed.
    if (activeType(type) && promoBlkSet.active[type].prb == prb) {
        return;
    }
    const ULONG list = prb->listType();
    // A PRB of the clean area cannot just be relinked: its frames would keep
    // their clean-area marks at the recent end, the area's size and idle
    // count would still hold them, and cleaning would walk past dirty frames.
    if (firstFrameOf(prb)->inCleanArea()) {
        movePrbToMru(list, prb);
        return;
    }
    promoBlkSet.remove(prb);
    promoBlkSet.insertTail(list, prb);
}

// Decides what a cache hit does to the frame's PRB. A write into the clean area is handled before
// the request's class is looked at, so it takes effect even for requests that are neither high nor
// normal.
void LruManager::ageHitFrame(NvCacheFrameHdr* frame, const NvcHitAgeing& hit) {
    const ULONG type = frame->frameType();
    if (type >= FreePrbList) {
        return;
    }
    const bool inCleanArea = frame->inCleanArea();
    if (inCleanArea && hit.isWrite) {
        // The write dirtied a frame the clean area keeps clean: its PRB is
        // the next one the area grows into, so that it is cleaned first.
        movePrbNearCleanArea(frame);
        return;
    }
    if (!hit.cacheHigh && !hit.cacheNormal) {
        return;
    }
    // While few frames are idle and clean, a read of the clean area must not
    // shrink it further.
    if (inCleanArea && idleCleanFrames <= kHitAgeingMinIdleClean) {
        return;
    }
    switch (nvcHitAgeingAction(type, hit)) {
    case NvcHitAction::None:
        return;
    case NvcHitAction::Touch:
        touchPrb(frame);
        return;
    case NvcHitAction::ToBoot:
        moveFramesPrbToMru(NvBootLruList, frame);
        return;
    case NvcHitAction::ToHiPri:
        moveFramesPrbToMru(NvHiPriLruList, frame);
        return;
    }
}

// The boot window outranks the high class, and that outranks the normal class. A frame on a free
// list yields None on every path.
NvcHitAction nvcHitAgeingAction(ULONG type, const NvcHitAgeing& hit) {
    const bool host = type == NvHostIoLruList;
    if (hit.bootWindow) {
        if (type == NvBootLruList || type == NvOromLruList || type == NvPinned) return NvcHitAction::Touch;
        if (type == NvHiPriLruList || host) return NvcHitAction::ToBoot;
        return NvcHitAction::None;
    }
    if (hit.cacheHigh) {
        if (type >= NvBootLruList && type <= NvHiPriLruList) return NvcHitAction::Touch;
        return host ? NvcHitAction::ToHiPri : NvcHitAction::None;
    }
    if (!hit.cacheNormal) return NvcHitAction::None;
    // These flags suppress ageing for the normal class only; boot-window and high-class hits have
    // been decided above.
    constexpr ULONG kNoAgeing = NvcClassFlag::NamedProcess | NvcClassFlag::NoNamedFile | NvcClassFlag::KeyMatch;
    if ((hit.flags & kNoAgeing) != 0) return NvcHitAction::None;
    if (!host) return type <= NvHiPriLruList ? NvcHitAction::Touch : NvcHitAction::None;
    // For a normal Host hit, a request that also missed only refreshes the PRB, while one without
    // a miss raises it to HiPri.
    return hit.requestMissed ? NvcHitAction::Touch : NvcHitAction::ToHiPri;
}

// Puts the PRB directly behind the clean area. With A and B clean in A, B, C, D, a write to A
// first gives B, C, D, A; the area then grows over C, and A is inserted behind it: B, C, A, D. If
// the area is empty, the PRB goes to the head.
void LruManager::movePrbNearCleanArea(NvCacheFrameHdr* frame) {
    NvcPrbDesc* prb = prbOf(frame);
    if (nvcChecksOn() && (!isValid(frame) || prb->listType() != NvHostIoLruList)) {
        host::logPrint(2, "LruManager::movePrbNearCleanArea: movePrbNearCleanArea - Frame not in HostIoLruList\n");
        nvcCheckFailed();
    }
    if (!movePrbToMru(NvHostIoLruList, prb)) {
        return;  // an active PRB stays where it is
    }
    // On a short list the regrowth inside movePrbToMru can reach this very PRB and make it the
    // mark; it must not be inserted after itself.
    if (prb != promoBlkSet.mruCleanPrb && prb->listType() == NvHostIoLruList) {
        promoBlkSet.insertAfter(promoBlkSet.mruCleanPrb, prb);
    }
}

// Demotes up to count PRBs, oldest first, to the recent end of the Host list. Active PRBs are
// skipped and not counted, so fewer may move than were asked for.
void LruManager::purgePrbsFromLruList(ULONG list, ULONG count) {
    if (!listOk("purgePrbsFromLruList", list)) {
        return;
    }
    if (count > promoBlkSet.lists[list].count) {
        host::logPrint(3, "LruManager::purgePrbsFromLruList: purgeframeFromLruList - purgeCnt > list size, "
                          "truncating\n");
        count = promoBlkSet.lists[list].count;
    }
    // Looked up before the loop, since the moves change the head.
    NvCacheFrameHdr* head = getHeadOfLruList(list);
    const bool cachedHead = head != nullptr && !isFreeKey(head->segment);
    NvcPrbDesc* prb = promoBlkSet.head(list);
    ULONG moved = 0;
    // Bounded by the list as it stood: a purge of the Host list itself
    // would otherwise meet its own moved PRBs again.
    for (ULONG seen = promoBlkSet.lists[list].count; moved < count && prb != nullptr && seen > 0; --seen) {
        // The successor is read before the move because movePrbToMru relinks the PRB into the Host
        // list.
        NvcPrbDesc* next = promoBlkSet.next(prb);
        if (!isActivePrb(prb)) {
            movePrbToMru(NvHostIoLruList, prb);
            ++moved;
        }
        prb = next;
    }
    if (cachedHead && (list == NvBootLruList || list == NvOromLruList || list == NvHiPriLruList)) {
        notePurgedPrbs(list, moved);
    }
}

ULONG LruManager::bootBudgetSectors(ULONG usableFrames) {
    constexpr ULONG64 kFloor = 0x1F4000;
    constexpr ULONG64 kCap = 0x320000;
    // Multiplied in 64 bits, as the product exceeds 32 bits from about 29.8 million frames.
    // 1,000,000 frames give 1,440,000, raised to the floor of 2,048,000; 2,000,000 give 2,880,000;
    // 3,000,000 give 4,320,000, cut to the cap of 3,276,800.
    const ULONG64 budget = ULONG64{usableFrames} * 144 / 100;
    return static_cast<ULONG>(budget <= kFloor ? kFloor : (budget > kCap ? kCap : budget));
}

// The limits are compared in frames, but the excess is shed in steps of at most
// kPriorityPurgePrbs, so a list far over its limit needs several calls. A list exactly at its
// limit is left alone.
void LruManager::trimPriorityLists() {
    if (ULONG64{promoBlkSet.lists[NvHiPriLruList].count} * kNvcFramesPerPrb > hiPriLimit()) {
        purgePrbsFromLruList(NvHiPriLruList, kPriorityPurgePrbs);
    }
    if (ULONG64{promoBlkSet.lists[NvBootLruList].count} * kNvcFramesPerPrb > bootLimit()) {
        purgePrbsFromLruList(NvBootLruList, kPriorityPurgePrbs);
    }
}

// Makes prb the active one of its type, starting at the first free frame from startFrame on. If
// frames 0 to 2 are in use, promotion starts at frame 3 with 125 left. The previous active PRB is
// simply dropped from the record, so a caller that still needs it must save it first.
void LruManager::refillActivePrb(ULONG type, NvcPrbDesc* prb, ULONG startFrame) {
    if (prb == nullptr || !activeType(type)) {
        host::logPrint(2, "LruManager::refillActivePrb: refillActivePrb: type %d illegal or freePrbe is NULL\n",
                       static_cast<int>(type));
        nvcCheckFailed();
        return;
    }
    NvCacheFrameHdr* first = firstFrameOf(prb);
    ULONG position = startFrame < kNvcFramesPerPrb ? startFrame : kNvcFramesPerPrb;
    while (position < kNvcFramesPerPrb && !isFreeKey(first[position].segment)) {
        ++position;
    }
    // Counts all frames from the start position on, used ones among them; promoteSegment takes
    // those off as it passes them.
    const LONG left = static_cast<LONG>(kNvcFramesPerPrb - position);
    if (left == 0 && nvcChecksOn()) {
        host::logPrint(2, "LruManager::refillActivePrb: refill: no free frames in free PromoBlk %d!!!\n",
                       static_cast<int>(promoBlkSet.prbNumber(prb)));
        nvcCheckFailed();
    }
    // The old active PRB of the type becomes an ordinary one first, so that
    // the move below is not taken for a touch of it.
    NvcActivePrb& record = promoBlkSet.active[type];
    if (record.prb == prb) {
        record = {};
    }
    // The record is filled only after the move, because movePrbToMru refuses to move a PRB that is
    // already recorded as active.
    movePrbToMru(type, prb);
    record.prb = prb;
    record.firstFrame = first;
    record.nextFrame = first + position;
    record.framesLeft = left;
    record.promoType = static_cast<USHORT>(type);
}

// Rebuilds the list's PRB count from its links. cleanCount is added to and not reset, so one
// counter can run over several lists.
void LruManager::initPrbList(ULONG type, ULONG& cleanCount) {
    if (!listOk("initPrbList", type)) {
        return;
    }
    ULONG frames = 0;
    // The bound on usableFrames ends the walk even if damaged links form a loop.
    for (NvCacheFrameHdr* frame = getHeadOfLruList(type); frame != nullptr && frames < usableFrames;
         frame = getNextInLruList(frame)) {
        ++frames;
        if (!frame->dirty()) {
            ++cleanCount;
        }
    }
    promoBlkSet.lists[type].count = frames / kNvcFramesPerPrb;
    if (nvcChecksOn()) {
        ULONG64 listed = 0;
        for (ULONG t = 0; t <= UncommittedPrbList; ++t) {
            listed += promoBlkSet.lists[t].count;
        }
        // The lists together cannot hold more frames than exist; a larger sum means a PRB was
        // reached from more than one list or a chain is broken.
        if (usableFrames < listed * kNvcFramesPerPrb) {
            host::logPrint(2, "LruManager::initPrbList: PRB lists are corrupt. Checkpoint at list type %d\n",
                           static_cast<int>(type));
            nvcCheckFailed();
        }
    }
}

// Adds the free keys of a list's frames to the index, which normally holds only frames that cache
// a segment. removeList takes them out again.
void LruManager::insertList(ULONG list) {
    if (!listOk("insertList", list)) {
        return;
    }
    ULONG inserted = 0;
    for (NvcPrbDesc* prb = promoBlkSet.head(list); prb != nullptr; prb = promoBlkSet.next(prb)) {
        NvCacheFrameHdr* first = firstFrameOf(prb);
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            const ULONG type = first[i].frameType();
            if (nvcChecksOn() && type != FreePrbList && type != UncommittedPrbList) {
                host::logPrint(2, "LruManager::insertList: insertList must be Free or Uncommitted\n");
                nvcCheckFailed();
            }
            inserted += frameHdrSet.insert(first + i) ? 1 : 0;
        }
    }
    host::logPrint(4, "LruManager::insertList: Inserted %d frames into NvCacheFrameHdrSet from list %d\n",
                   static_cast<int>(inserted), static_cast<int>(list));
}

void LruManager::removeList(ULONG list) {
    if (!listOk("removeList", list)) {
        return;
    }
    ULONG removed = 0;
    for (NvcPrbDesc* prb = promoBlkSet.head(list); prb != nullptr; prb = promoBlkSet.next(prb)) {
        NvCacheFrameHdr* first = firstFrameOf(prb);
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            const ULONG type = first[i].frameType();
            if (nvcChecksOn() && type != FreePrbList && type != UncommittedPrbList) {
                host::logPrint(2, "LruManager::removeList: insertList must be Free or Uncommitted\n");
                nvcCheckFailed();
            }
            // Only an entry that leads to this very frame may be removed; another frame could be
            // indexed under the same key. A mismatch is reported and the walk goes on.
            if (frameHdrSet.lookup(first[i].segment) != first + i) {
                host::logPrint(2, "LruManager::removeList: NvCacheFrameHdrSet::removeList: frame not in set\n");
                nvcCheckFailed();
                continue;
            }
            removed += frameHdrSet.remove(first + i) ? 1 : 0;
        }
    }
    host::logPrint(4, "LruManager::removeList: Removed %d frames from NvCacheFrameHdrSet on list %d\n",
                   static_cast<int>(removed), static_cast<int>(list));
}

// Covers the frames after the last whole PRB, which no list walk reaches. With 896 usable and 1024
// allocated frames and a stored count of 1000, these are frames 896 to 999. A stored count of 896
// or less does nothing.
void LruManager::forFramesBeyondCount(NvcIndexOp operation, ULONG storedFrameCount) {
    const ULONG end = storedFrameCount < allocatedFrames ? storedFrameCount : allocatedFrames;
    for (ULONG f = usableFrames; f < end; ++f) {
        NvCacheFrameHdr* frame = frameHdr(f);
        if (operation == NvcIndexOp::Insert) {
            frameHdrSet.insert(frame);
        } else if (frameHdrSet.lookup(frame->segment) == frame) {
            frameHdrSet.remove(frame);
        }
    }
}

// Corrects only the PRB's own count; dirtyHostPrbs is not adjusted here.
void LruManager::recountPrbDirty(NvcPrbDesc* prb) { prb->setDirtyFrames(countDirty(prb)); }

// Call once for each change of a frame's dirty state, with the new state. Free and Uncommitted
// PRBs carry no dirty count and are ignored.
void LruManager::adjustPrbDirty(NvCacheFrameHdr* frame, bool dirty) {
    NvcPrbDesc* prb = prbOf(frame);
    if (prb->listType() >= FreePrbList) {
        return;
    }
    const bool host = prb->listType() == NvHostIoLruList;
    const ULONG threshold = dirtyThreshold();
    const ULONG before = prb->dirtyFrames();
    if (dirty && before < kNvcFramesPerPrb) {
        prb->setDirtyFrames(before + 1);
        // dirtyHostPrbs changes only as the threshold is crossed: at 80, going from 79 to 80 adds
        // the PRB and going from 80 back to 79 removes it. Other steps leave it alone.
        if (host && before + 1 == threshold) {
            ++dirtyHostPrbs;
        }
    } else if (!dirty && before > 0) {
        prb->setDirtyFrames(before - 1);
        if (host && before == threshold && dirtyHostPrbs > 0) {
            --dirtyHostPrbs;
        }
    }
}

// Counts the Boot frames more recent than the mark, walking back from the tail and leaving out the
// mark itself. Without a mark the whole list counts, taken from its PRB count. If the mark is not
// on the list, the walk ends at the head or at usableFrames.
ULONG LruManager::countToBootMark(const NvCacheFrameHdr* bootMark) const {
    if (bootMark == nullptr) {
        return promoBlkSet.lists[NvBootLruList].count * kNvcFramesPerPrb;
    }
    ULONG count = 0;
    for (NvCacheFrameHdr* frame = getTailOfLruList(NvBootLruList); frame != nullptr && frame != bootMark;
         frame = getPrevInLruList(frame)) {
        if (++count >= usableFrames) {
            break;
        }
    }
    return count;
}

bool LruManager::isValid(const NvCacheFrameHdr* frame) const {
    const ULONG type = frame->frameType();
    if (type == FreePrbList || type == UncommittedPrbList) {
        host::logPrint(2, "LruManager::isValid: isValid - Frame type invalid\n");
        nvcCheckFailed();
        return false;
    }
    return type == NvHostIoLruList || type == 7;
}

void LruManager::keepUnpromotedFramesFree(NvcPrbDesc* prb) {
    // Saved with the PRB's list and a free key, a frame would read as a used
    // frame holding a free key, which no load accepts: until promoted they
    // stay free frames (still indexed by their free keys).
    NvCacheFrameHdr* first = firstFrameOf(prb);
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        if (isFreeKey(first[i].segment)) first[i].setFrameType(FreePrbList);
    }
}

// ------------------------------------------------------------------ promotion

ULONG LruManager::framesForPromotion(ULONG type) const {
    // An upper bound: framesLeft may still include used frames that promotion will pass over. With
    // 10 left and 3 free PRBs the result is 394.
    if (!activeType(type) || type == NvPinned) {
        return 0;
    }
    const NvcActivePrb& active = promoBlkSet.active[type];
    const ULONG left = active.prb != nullptr && active.framesLeft > 0 ? static_cast<ULONG>(active.framesLeft) : 0;
    return left + promoBlkSet.lists[FreePrbList].count * kNvcFramesPerPrb;
}

ULONG LruManager::freePrbTarget() const {
    // Above the count at which promotion stops, or a small cache would stop
    // promoting for good once it had filled.
    const ULONG quarter = promoBlkSet.prbCount / 4;
    const ULONG floor = kMinFreePrbsForPromotion + 2;
    const ULONG wanted = quarter > floor ? quarter : floor;
    return wanted < kFreePrbTarget ? wanted : kFreePrbTarget;
}

// Gives a segment the next free frame of the type's active PRB, or returns null if the type is
// unsuitable, the segment is already cached or no frame is left. No data is read here; the frame
// is only keyed, typed and indexed.
NvCacheFrameHdr* LruManager::promoteSegment(ULONG segment, ULONG type, bool reserveOnly) {
    if (!activeType(type) || type == NvPinned || isFreeKey(segment)) {
        return nullptr;
    }
    if (frameHdrSet.lookup(segment) != nullptr) {
        host::logPrint(2, "NvCacheMgr::promoteSegment: promoteSegment attempt to promote segment %d in cache\n",
                       static_cast<int>(segment));
        nvcCheckFailed();
        return nullptr;
    }
    NvcActivePrb& active = promoBlkSet.active[type];
    if (active.prb == nullptr || active.framesLeft <= 0) {
        // A reservation never opens a new PRB, so it cannot set off the eviction that
        // closeActivePrb may lead to.
        if (reserveOnly || !closeActivePrb(type)) {
            return nullptr;
        }
    }
    // Requiring two frames means a reservation does not take the last one counted, which would
    // leave the used-up PRB unclosed.
    if (reserveOnly && active.framesLeft < 2) {
        return nullptr;
    }
    // Frames go out in order; one that is not free (a PRB only partly
    // free) is passed over.
    NvCacheFrameHdr* const end = active.firstFrame + kNvcFramesPerPrb;
    while (active.nextFrame < end && !isFreeKey(active.nextFrame->segment)) {
        ++active.nextFrame;
        --active.framesLeft;
    }
    if (active.nextFrame >= end || active.framesLeft <= 0) {
        host::logPrint(2, "NvCacheMgr::promoteSegment: NvCacheMgr::promoteSegment no frames in active PRB!!\n");
        active.framesLeft = 0;
        return nullptr;
    }
    NvCacheFrameHdr* frame = active.nextFrame++;
    --active.framesLeft;
    if (frame->dirty()) {
        host::logPrint(2, "NvCacheMgr::promoteSegment: promoteSegment FrameIdx %08X not clean\n",
                       static_cast<unsigned>(frameNumber(frame)));
        nvcCheckFailed();
    }
    // Removed while the frame still carries its free key, since the index is searched by segment.
    // closeActivePrb has already taken such keys out, but a PRB refilled by another route may
    // still have them in.
    if (frameHdrSet.lookup(frame->segment) == frame) {
        frameHdrSet.remove(frame);
    }
    frame->setInvalidWiped(false);
    frame->setInCleanArea(false);
    frame->segment = segment;
    frame->setInvalidMask(0xFFFF);
    frame->setFrameType(active.prb->listType());
    // Cannot lower a type that touches have raised in the meantime, as updatePromoType only
    // climbs.
    active.updatePromoType(type);
    frameHdrSet.insert(frame);
    // Replaces a used-up PRB at once. If no free PRB is available the result is ignored: this
    // promotion has succeeded, and the next one tries again.
    if (!reserveOnly && active.framesLeft == 0) {
        // The frame has no job yet: its PRB must not be taken for an idle one.
        closeActivePrb(type, prbOf(frame));
    }
    return frame;
}

// Puts a free PRB in place of the type's active one, files the old one on the list it earned and
// restocks the free PRBs. If the Free list is empty it returns false and the old record stays as
// it was. keep names a PRB that must not be evicted by the restocking.
bool LruManager::closeActivePrb(ULONG type, const NvcPrbDesc* keep) {
    if (!activeType(type) || type == NvPinned) {
        return false;
    }
    NvcPrbDesc* fresh = promoBlkSet.head(FreePrbList);
    if (fresh == nullptr) {
        host::logPrint(3, "NvCacheMgr::closeActivePrb: closeActivePrb: free PRB list empty!\n");
        return false;
    }
    NvcActivePrb& active = promoBlkSet.active[type];
    NvcPrbDesc* const old = active.prb;
    // Read before refillActivePrb overwrites the record. A Host PRB raised to HiPri by a touch
    // while it was filling is filed under HiPri below.
    const ULONG earned = old != nullptr ? active.promoType : type;
    refillActivePrb(type, fresh, 0);
    // Its frames stay free until promoted: out of the index (which holds the
    // frames that cache a segment; the saved index array adds the free ones
    // by their keys) and typed free, as the saved metadata must show them.
    NvCacheFrameHdr* first = firstFrameOf(fresh);
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        if (!isFreeKey(first[i].segment)) {
            continue;
        }
        if (frameHdrSet.lookup(first[i].segment) == first + i) {
            frameHdrSet.remove(first + i);
        }
        first[i].setFrameType(FreePrbList);
    }
    // The old PRB becomes an ordinary one of the list its frames earned.
    if (old != nullptr && old != fresh && old->listType() != earned) {
        movePrbToMru(earned, old);
    }
    refillFreePrbs(keep);
    return true;
}

// A PRB can be given up only if it is an ordinary Host PRB and all of its frames are clean,
// without requests, outside the clean area and not being demoted. One frame that fails is enough
// to keep all 128.
bool LruManager::evictable(const NvcPrbDesc* prb) const {
    if (prb->listType() != NvHostIoLruList || prb == promoBlkSet.mruCleanPrb || isActivePrb(prb)) {
        return false;
    }
    const NvCacheFrameHdr* first = firstFrameOf(prb);
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        // The clean area's frames are kept for the cleaning that counts them.
        if (first[i].dirty() || first[i].afrIndex() != 0 || first[i].inCleanArea() || first[i].demoting()) {
            return false;
        }
    }
    return true;
}

void LruManager::refillFreePrbs(const NvcPrbDesc* keep) {
    const ULONG target = freePrbTarget();
    // Uncommitted PRBs count towards the target because they are on their way to the Free list;
    // without them the loop would evict far more than needed. Each successful eviction adds one,
    // so the loop ends.
    while (promoBlkSet.lists[FreePrbList].count + promoBlkSet.lists[UncommittedPrbList].count < target) {
        NvcPrbDesc* victim = nullptr;
        // Starts at the oldest PRB again in every round, so the least recently used one that
        // qualifies goes first.
        for (NvcPrbDesc* prb = promoBlkSet.head(NvHostIoLruList); prb != nullptr; prb = promoBlkSet.next(prb)) {
            if (prb != keep && evictable(prb)) {
                victim = prb;
                break;
            }
        }
        if (victim == nullptr) {
            host::logPrint(4, "NvCacheMgr::closeActivePrb: No PRB to replace free PRB - freeFrames %d, "
                              "cleanAreaFrames %d, idleCleanFrames %d\n",
                           static_cast<int>(promoBlkSet.lists[FreePrbList].count * kNvcFramesPerPrb),
                           static_cast<int>(cleanAreaSize), static_cast<int>(idleCleanFrames));
            return;
        }
        if (!evictCleanPrb(victim)) {
            return;
        }
    }
}

// Moves an idle clean PRB to the Uncommitted list. closeActivePrb draws only from the Free list,
// so these frames cannot be reused until the PRB has been moved on from there.
bool LruManager::evictCleanPrb(NvcPrbDesc* prb) {
    // prbEvicting is asked before anything changes, so a refusal leaves the PRB cached and intact.
    if (!evictable(prb) || !prbEvicting(prb)) {
        return false;
    }
    NvCacheFrameHdr* first = firstFrameOf(prb);
    const ULONG firstNumber = frameNumber(first);
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        NvCacheFrameHdr* frame = first + i;
        // The index entry is dropped while the frame still has its segment; makeFree then replaces
        // the key.
        if (frameHdrSet.lookup(frame->segment) == frame) {
            frameHdrSet.remove(frame);
        }
        // Typed free already: the PRB joins the Free list unchanged once the
        // record is durable.
        frame->setFrameType(FreePrbList);
        frame->makeFree(firstNumber + i);
    }
    // The PRB leaves the Host list, so it must also leave dirtyHostPrbs if its running count still
    // stands at or above the threshold.
    if (prb->dirtyFrames() >= dirtyThreshold() && dirtyHostPrbs > 0) {
        --dirtyHostPrbs;
    }
    prb->setDirtyFrames(0);
    promoBlkSet.remove(prb);
    promoBlkSet.insertTail(UncommittedPrbList, prb);
    return true;
}
