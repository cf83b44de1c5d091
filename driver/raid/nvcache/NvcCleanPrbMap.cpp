/*
 * Puts the clean-PRB map and the extent log into and out of their little-endian form on the drive
 * and applies them to the frame index. A map is built from the Host list; later its place and then
 * its bytes are checked, and replaying its used entries empties their PRBs. A checked extent log
 * is applied by invalidating the cached sectors it covers. The entry readers, the replay and the
 * apply step do not test the buffer's length, so the matching check has to return Valid first.
 */
#include "raid/nvcache/NvcCleanPrbMap.h"

#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheDeltaLog.h"
#include "raid/nvcache/NvCacheFrameHdr.h"
#include "raid/nvcache/RbIdxTree.h"

namespace {

ULONG getU32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}
ULONG64 getU64(const UCHAR* p) { return static_cast<ULONG64>(getU32(p)) | (static_cast<ULONG64>(getU32(p + 4)) << 32); }
void putU32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

const UCHAR* entryAt(const UCHAR* bytes, ULONG k) { return bytes + NvcMap::kHeaderBytes + NvcMap::kEntryBytes * k; }

}  // namespace

NvcMapCheck nvcCheckMapPlace(ULONG mapNba, ULONG mapSectors, ULONG used, ULONG64 framesEnd, ULONG64 driveSectors) {
    if (mapNba == 0 || mapSectors == 0 || used == 0) return NvcMapCheck::NoMap;
    // The sum is made in 64 bits, as a 32-bit one could wrap for an address near the top and pass
    // the drive check.
    if (mapSectors > NvcMap::kMaxSectors || mapNba < framesEnd ||
        static_cast<ULONG64>(mapNba) + mapSectors > driveSectors) {
        return NvcMapCheck::TooLarge;
    }
    if (used > NvcMap::kMaxEntries) return NvcMapCheck::UsedBeyondEntries;
    return NvcMapCheck::Valid;
}

// The checks build on one another: the length covers the header before its fields are read, n is
// bounded before it is multiplied, and the closing magic is found before an entry is used.
// *entries is written on Valid alone.
NvcMapCheck nvcCheckCleanPrbMap(const UCHAR* bytes, ULONG byteCount, ULONG used, ULONG firstFrameNba,
                                ULONG prbCount, ULONG* entries) {
    if (byteCount < NvcMap::kHeaderBytes) return NvcMapCheck::ShortRead;
    if (getU32(bytes) != NvcMap::kMagic) return NvcMapCheck::BadMagic;
    if (getU32(bytes + 4) != NvcMap::kVersion) return NvcMapCheck::BadVersion;
    if (getU32(bytes + 20) != NvcMap::kSectorsPerPrb) return NvcMapCheck::BadPrbSize;
    const ULONG n = getU32(bytes + 24);
    if (n > NvcMap::kMaxEntries) return NvcMapCheck::TooManyEntries;
    // n is bounded above, so this cannot wrap.
    if (NvcMap::kHeaderBytes + NvcMap::kEntryBytes * n + 4 > byteCount) return NvcMapCheck::BeyondMap;
    if (getU32(entryAt(bytes, n)) != NvcMap::kMagic) return NvcMapCheck::NoClosingMagic;
    if (used > n) return NvcMapCheck::UsedBeyondEntries;
    for (ULONG k = 0; k < used; ++k) {
        const ULONG nba = getU32(entryAt(bytes, k) + 8);
        // The lower bound is tested first because the unsigned difference would wrap below it.
        // With frames from 4096, an entry at 8192 is 4096 sectors in and names PRB 2; one at 8200
        // is refused.
        if (nba < firstFrameNba || (nba - firstFrameNba) % NvcMap::kSectorsPerPrb != 0) {
            return NvcMapCheck::BadEntryNba;
        }
        if ((nba - firstFrameNba) / NvcMap::kSectorsPerPrb >= prbCount) return NvcMapCheck::PrbOutOfRange;
        if (nvcDecodeExtent(getU64(entryAt(bytes, k))).sectors > NvcMap::kSectorsPerPrb) {
            return NvcMapCheck::BadEntryExtent;
        }
    }
    *entries = n;
    return NvcMapCheck::Valid;
}

ULONG nvcMapEntryPrb(const UCHAR* bytes, ULONG k, ULONG firstFrameNba) {
    return (getU32(entryAt(bytes, k) + 8) - firstFrameNba) / NvcMap::kSectorsPerPrb;
}

NvcExtent nvcMapEntryExtent(const UCHAR* bytes, ULONG k) { return nvcDecodeExtent(getU64(entryAt(bytes, k))); }

ULONG nvcBuildCleanPrbMap(UCHAR* out, ULONG capacity, const NvcPromoBlkSet& prbs, const NvCacheFrameHdr* frame0,
                          ULONG reserve, ULONG firstFrameNba) {
    // The walk stops at the first PRB with a dirty frame: the dump path takes
    // PRBs from the least recent end, and past a dirty one the clean area's
    // order says nothing any more.
    const ULONG limit = reserve % (1u << 21);
    ULONG n = 0;
    for (const NvcPrbDesc* d = prbs.head(NvHostIoLruList); d != nullptr && n < limit && n < NvcMap::kMaxEntries;
         d = prbs.next(d)) {
        const NvCacheFrameHdr* f = frame0 + prbs.prbNumber(d) * kNvcFramesPerPrb;
        bool dirty = false;
        for (ULONG i = 0; i < kNvcFramesPerPrb && !dirty; ++i) dirty = f[i].dirty();
        if (dirty) break;
        ++n;
    }
    const ULONG bytes = NvcMap::kHeaderBytes + NvcMap::kEntryBytes * n + 4;
    if (bytes > capacity) return 0;
    // Zeroing also settles the entries' extents: the loop below writes just the address at offset
    // 8, so the extents decode as zero sectors.
    for (ULONG i = 0; i < bytes; ++i) out[i] = 0;
    putU32(out, NvcMap::kMagic);
    putU32(out + 4, NvcMap::kVersion);
    putU32(out + 16, reserve);
    putU32(out + 20, NvcMap::kSectorsPerPrb);
    putU32(out + 24, n);
    // This second walk tests no pointer and relies on the first having counted n PRBs, so the Host
    // list must not change between the two.
    const NvcPrbDesc* d = prbs.head(NvHostIoLruList);
    for (ULONG k = 0; k < n; ++k, d = prbs.next(d)) {
        putU32(out + NvcMap::kHeaderBytes + NvcMap::kEntryBytes * k + 8,
               firstFrameNba + NvcMap::kSectorsPerPrb * prbs.prbNumber(d));
    }
    putU32(out + NvcMap::kHeaderBytes + NvcMap::kEntryBytes * n, NvcMap::kMagic);
    return bytes;
}

// n stays 0, so the closing magic would belong at byte 28; that word is zero and
// nvcCheckCleanPrbMap answers NoClosingMagic.
void nvcBuildEmptyCleanPrbMap(UCHAR out[NvcMap::kEmptyBytes]) {
    for (ULONG i = 0; i < NvcMap::kEmptyBytes; ++i) out[i] = 0;
    putU32(out, NvcMap::kMagic);
    putU32(out + 4, NvcMap::kVersion);
    putU32(out + 16, NvcMap::kDefaultReserve);
    putU32(out + 20, NvcMap::kSectorsPerPrb);
}

ULONG nvcInvalidatePrbFrames(RbIdxTree& index, NvCacheFrameHdr* frame0, ULONG prb) {
    ULONG changed = 0;
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        const ULONG frame = prb * kNvcFramesPerPrb + i;
        NvCacheFrameHdr* h = frame0 + frame;
        // A frame not in the index (never linked) is only given its state.
        const bool linked = index.lookup(h->segment) == h;
        // The index is ordered by segment, so the frame has to leave it under its old key;
        // changing h->segment while linked would leave it out of order.
        if (linked) index.remove(h);
        h->setDemoting(false);
        h->setInvalidWiped(false);
        h->setInvalidMask(NvCacheFrameHdr::kInvalidMaskBits);
        h->segment = nvcFreeKey(frame);
        h->setBad(false);
        h->setDirty(false);
        h->setZeroFill(false);
        index.insert(h);
        ++changed;
    }
    return changed;
}

// Returning k leaves entry k wholly undone, neither counted nor emptied, so a call with from = k
// repeats nothing. With used = 5 and room for three records, the first call returns 3 and the next
// handles 3 and 4.
ULONG nvcReplayUsedMapEntries(const UCHAR* map, ULONG from, ULONG used, ULONG firstFrameNba, RbIdxTree& index,
                              NvCacheFrameHdr* frame0, NvCacheDeltaLog& log, ULONG64* sectors) {
    for (ULONG k = from; k < used; ++k) {
        const ULONG prb = nvcMapEntryPrb(map, k, firstFrameNba);
        // The record goes first: a frame is never emptied in memory without
        // the log saying so.
        if (log.blockFull() || !log.addInvalidatePrb(prb * kNvcFramesPerPrb)) return k;
        *sectors += nvcMapEntryExtent(map, k).sectors;
        nvcInvalidatePrbFrames(index, frame0, prb);
    }
    return used;
}

NvcExtLogCheck nvcCheckExtentLog(const UCHAR* bytes, ULONG byteCount, ULONG* extents) {
    if (byteCount < NvcExtLog::kHeaderBytes) return NvcExtLogCheck::ShortRead;
    const ULONG count = getU32(bytes);
    if (count > NvcExtLog::kMaxExtents) return NvcExtLogCheck::TooManyExtents;
    // The bound above keeps the product small; the largest log, 8 + 8 * 4095, is 32768 bytes, just
    // the 64 sectors of kBytes.
    if (NvcExtLog::kHeaderBytes + 8 * count > byteCount) return NvcExtLogCheck::ShortRead;
    *extents = count;
    return NvcExtLogCheck::Valid;
}

NvcExtLogResult nvcApplyExtentLog(const UCHAR* bytes, ULONG extents, RbIdxTree& index, ULONG segmentLimit,
                                  void (*dirtyCleared)(void* context, NvCacheFrameHdr* frame), void* context) {
    NvcExtLogResult result{};
    for (ULONG k = 0; k < extents; ++k) {
        const NvcExtent e = nvcDecodeExtent(getU64(bytes + NvcExtLog::kHeaderBytes + 8 * k));
        const ULONG64 firstSeg = e.lba / kNvcSectorsPerFrame;
        // A zero limit is caught here too, since the clamp below subtracts 1 from it.
        if (e.sectors == 0 || segmentLimit == 0 || firstSeg >= segmentLimit) {
            ++result.extentsSkipped;
            continue;
        }
        const ULONG64 end = e.lba + e.sectors;  // 40 + 24 bits: no wrap
        ULONG64 lastSeg = (end - 1) / kNvcSectorsPerFrame;
        // For 16-sector frames, lba 20 and 30 sectors give firstSeg 1, end 50, lastSeg 3 and
        // endInLast 2: segment 1 loses sectors 4 to 15, segment 2 its whole 16 and segment 3
        // sectors 0 and 1.
        ULONG64 endInLast = end - lastSeg * kNvcSectorsPerFrame;  // 1..16
        if (lastSeg >= segmentLimit) {
            lastSeg = segmentLimit - 1;
            endInLast = kNvcSectorsPerFrame;
        }
        ++result.extentsApplied;
        // Visits the cached segments in the range, not the range itself. nextInOrder goes on from
        // the index's own position, so dirtyCleared must not search or change the index.
        for (NvCacheFrameHdr* h = index.lowerBound(static_cast<ULONG>(firstSeg), static_cast<ULONG>(lastSeg));
             h != nullptr && h->segment <= lastSeg; h = index.nextInOrder()) {
            const ULONG from = h->segment == firstSeg ? static_cast<ULONG>(e.lba % kNvcSectorsPerFrame) : 0;
            const ULONG to = h->segment == lastSeg ? static_cast<ULONG>(endInLast) : kNvcSectorsPerFrame;
            h->resetPerSectorValidity(from, to - from);
            h->setZeroFill(false);
            if (h->invalidMask() == NvCacheFrameHdr::kInvalidMaskBits && h->dirty()) {
                if (dirtyCleared != nullptr) dirtyCleared(context, h);
                h->setDirty(false);
            }
            ++result.framesTouched;
        }
    }
    return result;
}
