/*
 * Replays a log of segment runs into the cache's OROM list, so that the segments named there are
 * kept or given frames. NvcBootLogReader walks the records in order and yields runs cut to the
 * segment limit; NvcBootLogPass refreshes the PRBs of segments already cached and assigns empty
 * frames to absent ones. begin has to succeed first, since it sets the boundary frame that the
 * later steps measure against. Runs are then processed until one returns false, and logPromoted
 * finally writes the assigned frames to the delta log, in several calls if a block fills up.
 */
#include "raid/nvcache/NvcBootLog.h"

#include "raid/nvcache/NvcChecks.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheDeltaLog.h"
#include "raid/nvcache/NvCacheFrameHdr.h"
#include "raid/nvcache/NvCachePackedMd.h"
#include "raid/nvcache/RbIdxTree.h"

namespace {
// Assembled byte by byte, low byte first, so fields may lie at odd addresses: bytes 34 12 give
// 0x1234.
ULONG getU16(const UCHAR* p) { return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8); }
ULONG getU32(const UCHAR* p) { return getU16(p) | (getU16(p + 2) << 16); }
constexpr ULONG kHeaderCopiesEnd = 32;
}  // namespace

// The sum is taken in 64 bits, so one sector at 0xFFFFFFFF ends at 0x100000000 and is compared as
// such instead of wrapping to 0.
bool nvcBootLogPlaceOk(ULONG nba, ULONG sectors, ULONG64 driveSectors) {
    return sectors != 0 && sectors <= NvcBootLogFmt::kMaxRecords && nba >= kHeaderCopiesEnd &&
           static_cast<ULONG64>(nba) + sectors <= driveSectors;
}

NvcBootLogReader::NvcBootLogReader(const UCHAR* log, ULONG bytes, ULONG segmentLimit)
    : log_(log), segmentLimit_(segmentLimit) {
    // Only whole records count; bytes after the last one are ignored. The buffer is not copied and
    // has to outlive the reader.
    recordLimit_ = bytes / NvcBootLogFmt::kRecordBytes;
    if (recordLimit_ > NvcBootLogFmt::kMaxRecords) recordLimit_ = NvcBootLogFmt::kMaxRecords;
}

// The record number is checked before the count is read, so nothing past the buffer is touched. A
// count of 0 or one above the record's capacity ends the log.
bool NvcBootLogReader::openRecord() {
    if (record_ >= recordLimit_) return false;
    const ULONG n = getU16(log_ + record_ * NvcBootLogFmt::kRecordBytes);
    if (n == 0 || n > NvcBootLogFmt::kEntriesPerRecord) return false;
    inRecord_ = n;
    entry_ = 0;
    ++records_;
    return true;
}

bool NvcBootLogReader::next(NvcSegmentRun* run) {
    while (!ended_) {
        // An inRecord_ of 0 means that no record is open. Once ended_ is set, every later call
        // returns false.
        if (inRecord_ == 0 && !openRecord()) {
            ended_ = true;
            break;
        }
        if (entry_ == inRecord_) {
            // Only a full record has a successor.
            if (inRecord_ < NvcBootLogFmt::kEntriesPerRecord) {
                ended_ = true;
                break;
            }
            ++record_;
            inRecord_ = 0;
            continue;
        }
        const UCHAR* e = log_ + record_ * NvcBootLogFmt::kRecordBytes + 2 + NvcBootLogFmt::kEntryBytes * entry_;
        ++entry_;
        ++entries_;
        const ULONG first = getU32(e);
        // The stored count is divided by 4, rounding down: 10 gives 2, and 0 to 3 give an empty
        // run that is skipped.
        ULONG count = getU16(e + 4) / 4;
        if (count == 0 || first >= segmentLimit_) {
            ++skipped_;
            continue;
        }
        // Subtracting cannot wrap because first is below the limit here, whereas first + count
        // might. With a limit of 1000, a run of 5 from 998 is cut to 2.
        if (count > segmentLimit_ - first) {
            count = segmentLimit_ - first;
            ++cut_;
        }
        *run = NvcSegmentRun{first, count};
        return true;
    }
    return false;
}

// Clearing boundary_ first makes a refused pass harmless: processSegment then returns false and
// logPromoted has nothing to do. The boundary is the last frame of the tail PRB, or of the one
// before it when the tail is the active PRB still being filled.
bool NvcBootLogPass::begin(ULONG layoutFlags) {
    NvcPromoBlkSet& set = lru_.promoBlkSet;
    boundary_ = nullptr;
    counts_ = {};
    if ((layoutFlags & kLayoutFlagBootLog) == 0 || set.mruCleanPrb == nullptr || set.lists[NvOromLruList].count < 2) {
        return false;
    }
    NvcPrbDesc* last = set.tail(NvOromLruList);
    if (last != nullptr && set.active[NvOromLruList].prb == last) last = set.prev(last);
    if (last == nullptr) return false;
    boundary_ = lru_.firstFrameOf(last) + (kNvcFramesPerPrb - 1);
    return true;
}

bool NvcBootLogPass::processRun(const NvcSegmentRun& run) {
    for (ULONG i = 0; i < run.count; ++i) {
        if (!processSegment(run.first + i)) return false;
    }
    return true;
}

// False ends the whole pass, not just this segment. That happens once the boundary PRB has become
// the list's head, when free PRBs run down to the floor, when a promotion fails or when the
// insertion limit is reached; in that last case the segment was still inserted.
bool NvcBootLogPass::processSegment(ULONG segment) {
    NvcPromoBlkSet& set = lru_.promoBlkSet;
    if (boundary_ == nullptr || set.head(NvOromLruList) == lru_.prbOf(boundary_)) return false;
    NvCacheFrameHdr* h = lru_.frameHdrSet.lookup(segment);
    if (h != nullptr) {
        if (h->invalidMask() != 0) {
            ++counts_.missed;
            counts_.staging = true;
        } else if (h->frameType() == NvOromLruList) {
            ++counts_.oromHits;
        } else {
            ++counts_.otherHits;
        }
        // A wholly invalid frame is left in place, which includes one promoted earlier in this
        // pass, so a segment logged twice does not move its PRB again. A partly valid frame counts
        // as missed above but still moves.
        if (h->invalidMask() != NvCacheFrameHdr::kInvalidMaskBits && !h->inCleanArea() && h->frameType() != NvPinned) {
            if (h->frameType() == NvOromLruList) {
                // Moving the boundary's PRB would lose the mark that the stop test and logPromoted
                // rely on.
                if (lru_.prbOf(h) == lru_.prbOf(boundary_)) {
                    host::logPrint(4, "NvCacheMdMgr::oromLogProcessOneFrame: oromLogProcessOneFrame: Not moving the "
                                      "OROM MRU sentinel\n");
                } else {
                    lru_.touchPrb(h);
                }
            } else {
                NvcPrbDesc* prb = lru_.prbOf(h);
                lru_.moveFramesPrbToMru(NvOromLruList, h);
                // The list type is read again after the move, so the oldest PRB is given up only
                // if this one really joined the list.
                if (prb->listType() == NvOromLruList) {
                    NvcPrbDesc* oldest = set.head(NvOromLruList);
                    if (oldest != nullptr && oldest != prb) retireOldestOromPrb(oldest);
                    ++counts_.prbMoves;
                }
            }
        }
        return true;
    }
    if (set.lists[FreePrbList].count <= NvcBootLogFmt::kFreePrbFloor) return false;
    ++counts_.missed;
    counts_.staging = true;
    if (!promote(segment)) {
        host::logPrint(2, "NvCacheMdMgr::oromLogProcessOneFrame: oromLogProcessOneFrame: promoteSegment failed!\n");
        return false;
    }
    ++counts_.inserted;
    return counts_.inserted < NvcBootLogFmt::kMaxInserted;
}

// The list gives up its oldest PRB for the one that joined it. Its frames
// that hold no segment (the list's PRBs are set aside empty and filled as
// the firmware's reads are promoted) must stay free frames: typed as Host
// frames under their free keys they would make the next load refuse the
// saved metadata, and with it the accelerated volume. A PRB holding nothing
// goes back to the Free list it was set aside from.
void NvcBootLogPass::retireOldestOromPrb(NvcPrbDesc* oldest) {
    NvcPromoBlkSet& set = lru_.promoBlkSet;
    NvCacheFrameHdr* first = lru_.firstFrameOf(oldest);
    // The active PRB is never treated as empty, since promote may still hand out its frames.
    bool holdsNothing = set.active[NvOromLruList].prb != oldest;
    for (ULONG i = 0; i < kNvcFramesPerPrb && holdsNothing; ++i) {
        holdsNothing = lru_.isFreeKey(first[i].segment) && first[i].frameType() == FreePrbList;
    }
    if (holdsNothing) {
        set.remove(oldest);
        set.insertTail(FreePrbList, oldest);
        return;
    }
    if (lru_.movePrbToMru(NvHostIoLruList, oldest)) lru_.keepUnpromotedFramesFree(oldest);
}

bool NvcBootLogPass::promote(ULONG segment) {
    NvcPromoBlkSet& set = lru_.promoBlkSet;
    NvcActivePrb& active = set.active[NvOromLruList];
    // The first round uses what is left of the active PRB, or refills it from the Free list. The
    // second searches the fresh PRB and gives up if that has no free frame either, so at most one
    // PRB is taken per call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        while (active.prb != nullptr && active.framesLeft > 0 && !lru_.isFreeKey(active.nextFrame->segment)) {
            ++active.nextFrame;
            --active.framesLeft;
        }
        if (active.prb != nullptr && active.framesLeft > 0) break;
        NvcPrbDesc* fresh = set.head(FreePrbList);
        if (fresh == nullptr || attempt == 1) return false;
        lru_.refillActivePrb(NvOromLruList, fresh, 0);
        lru_.keepUnpromotedFramesFree(fresh);
    }
    NvCacheFrameHdr* h = active.nextFrame;
    // The header leaves the index before its segment changes, because the index finds it by that
    // key. If the new key cannot be inserted, the frame gets its free key back and is indexed
    // again, and the active position does not advance.
    if (!lru_.frameHdrSet.remove(h)) return false;
    h->segment = segment;
    h->setFrameType(NvOromLruList);
    h->setInvalidMask(NvCacheFrameHdr::kInvalidMaskBits);
    h->setDirty(false);
    h->setZeroFill(false);
    if (!lru_.frameHdrSet.insert(h)) {
        h->makeFree(lru_.frameNumber(h));
        h->setFrameType(FreePrbList);
        lru_.frameHdrSet.insert(h);
        return false;
    }
    ++active.nextFrame;
    --active.framesLeft;
    return true;
}

// The first call needs a null *cursor. False means the block is full: *cursor then names the first
// frame not yet logged, and the call is repeated with it once there is room.
bool NvcBootLogPass::logPromoted(NvCacheDeltaLog& log, NvCacheFrameHdr** cursor) {
    if (boundary_ == nullptr) return true;
    NvCacheFrameHdr* h = *cursor != nullptr ? *cursor : lru_.getNextInLruList(boundary_);
    for (; h != nullptr; h = lru_.getNextInLruList(h)) {
        if (h->invalidMask() != NvCacheFrameHdr::kInvalidMaskBits || lru_.isFreeKey(h->segment)) continue;
        if (h->frameType() != NvOromLruList) continue;
        NvcPackedEntry entry = nvcToPackedEntry(*h);
        entry.mask = NvCacheFrameHdr::kInvalidMaskBits;
        if (log.blockFull() || !log.addFrameRecord(NvcLogRec::Frame, lru_.frameNumber(h), entry)) {
            *cursor = h;
            return false;
        }
        // The walk also accepts wholly invalid frames that this pass did not place, so the test
        // keeps the count from wrapping below 0. Afterwards inserted holds the remainder, no
        // longer the number of promotions.
        if (counts_.inserted > 0) --counts_.inserted;
    }
    *cursor = nullptr;
    host::logPrint(4, "NvCacheMdMgr::logPromotedOromFrames: logPromotedOromFrames: %d frames were NOT added to delta "
                      "log\n",
                   static_cast<int>(counts_.inserted));
    return true;
}
