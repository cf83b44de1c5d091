/*
 * Answers a crash dump's reads and writes while some of the volume's newest data may sit in cache
 * frames. init comes first: it loads the header, marks the run as opened, takes over the in-memory
 * frame table and reads the map of clean PRBs. write logs its range, invalidates cached copies,
 * tries to keep a second copy in a clean PRB and lets the volume take the data; read lays frame
 * and map data over what the volume returns. finalizeExtentLog closes the run by storing the log,
 * then the map, and last the header state that vouches for both.
 */
#include "raid/nvcache/NvCrashDmp.h"

#include <string.h>

#include "raid/engine/Host.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheMdMgr.h"

namespace {

// Building the value byte by byte fixes the stored order as little-endian and works at unaligned
// addresses: bytes 01 02 00 00 give 0x0201, or 513.
ULONG getU32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}
ULONG64 getU64(const UCHAR* p) { return static_cast<ULONG64>(getU32(p)) | (static_cast<ULONG64>(getU32(p + 4)) << 32); }
void putU32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
void putU64(UCHAR* p, ULONG64 v) {
    putU32(p, static_cast<ULONG>(v));
    putU32(p + 4, static_cast<ULONG>(v >> 32));
}
// The LBA takes the low 40 bits and the sector count the 24 above: LBA 0x1000 with 8 sectors
// becomes 0x0000080000001000. A count beyond 24 bits would lose its top, so callers keep extents
// short enough.
ULONG64 encodeExtent(NvcExtent e) { return (e.lba & 0xFFFFFFFFFFull) | (static_cast<ULONG64>(e.sectors) << 40); }

constexpr ULONG kChunkBytes = 8192;
constexpr ULONG kChunkSectors = kChunkBytes / kNvcSectorBytes;
// The first LBA that no longer fits the 40-bit field of an encoded extent; read and write pass
// down requests reaching beyond it.
constexpr ULONG64 kLbaLimit = 1ull << 40;

}  // namespace

// ---------------------------------------------------------------- start

bool NvCrashDmp::init(NvCrashDmpIo* io, const NvCrashDmpHandOff& handOff) {
    io_ = io;
    initialised_ = true;
    headerValid_ = false;
    mode_ = kModeOff;
    frames_ = nullptr;
    mapEntries_ = 0;
    usedEntries_ = 0;
    stats_ = {};
    memset(extentLog_, 0, sizeof(extentLog_));
    host::logPrint(4, "NvCrashDmp::init: %s\n", "NvCrashDmp::init");
    if (!readHeader()) {
        return false;
    }
    mode_ = header_.cacheMode;
    firstFrameNba_ = header_.layout.firstFrameNba;
    frameCount_ = header_.layout.frameCount;
    prbCount_ = frameCount_ / kNvcFramesPerPrb;
    // Kept aside because the next line overwrites the field, while the choice to apply an earlier
    // log further down depends on the old value.
    oldPreOsState_ = header_.layout.preOsState;
    header_.layout.preOsState = NvcPreOsState::DumpOpened;
    // The opened state goes to the device before any cached data is touched, so a run that is cut
    // off leaves that state behind. If it cannot be stored, headerValid_ goes back to false and
    // read and write pass requests down.
    if (!writeHeader()) {
        headerValid_ = false;
        return false;
    }
    // A missing table does not fail the start. frames_ stays null, so frame lookups find nothing
    // and readMap leaves the map unused, while writes are still logged.
    if (!takeFrameTable(handOff)) {
        host::logPrint(2, "NvCrashDmp::init: the frame table handed over does not hold %lu frames: reads go to the "
                          "volume\n", static_cast<unsigned long>(frameCount_));
    }
    // The map goes before the old log, because applyOldExtentLog walks the used entries that this
    // call establishes.
    readMap();
    if (oldPreOsState_ == NvcPreOsState::DumpFinalised) {
        applyOldExtentLog();
    }
    host::logPrint(4, "NvCrashDmp::init: %s - Complete\n", "NvCrashDmp::init");
    return true;
}

bool NvCrashDmp::readHeader() {
    const ULONG64 driveSectors = io_->cacheSectors();
    NvCacheLayout layout{};
    // The computed layout itself is not used; the returned frame count is the upper bound that
    // checkHeader tests the stored header against.
    const ULONG maxFrames = NvCacheMdMgr::computeLayout(&layout, driveSectors);
    const ULONG copies[] = {kNvcHeaderCopy1Nba, kNvcHeaderCopy2Nba};
    bool anyRead = false;
    for (ULONG nba : copies) {
        // Both copies are read into the same header_, so the second replaces a first one that
        // failed its check. The loop stops at the first valid copy.
        if (!io_->cacheRead(nba, kNvcHeaderSectors, &header_)) {
            host::logPrint(3, "NvCrashDmp::read: %s - Failed!\n", "NvCrashDmp::read");
            continue;
        }
        anyRead = true;
        if (NvCacheMdMgr::checkHeader(header_, driveSectors, maxFrames) == NvcHeaderCheck::Valid) {
            headerValid_ = true;
            return true;
        }
    }
    if (!anyRead) {
        host::logPrint(2, "NvCrashDmp::readCacheMdHdr: Read of the 1st and 2nd copy of the metadata failed.\n");
    } else {
        host::logPrint(2, "NvCrashDmp::readCacheMdHdr: %s: Packed Metadata - Invalid signature/version!!!\n",
                       "NvCrashDmp::readCacheMdHdr");
    }
    return false;
}

bool NvCrashDmp::writeHeader() {
    // Both copies, each durable on its own: a cut between them leaves one
    // whole copy either way.
    const bool first = io_->cacheWrite(kNvcHeaderCopy1Nba, kNvcHeaderSectors, &header_, true);
    // Tried even when the first copy failed, so that one good copy may still get through; success
    // needs both.
    const bool second = io_->cacheWrite(kNvcHeaderCopy2Nba, kNvcHeaderSectors, &header_, true);
    if (!first || !second) {
        host::logPrint(3, "NvCrashDmp::write: %s - Failed!\n", "NvCrashDmp::write");
    }
    return first && second;
}

bool NvCrashDmp::takeFrameTable(const NvCrashDmpHandOff& handOff) {
    // The table lies where the normal instance put it: at the first 8 KiB
    // boundary of the memory it handed over, and it must fit there whole.
    if (handOff.region == nullptr || frameCount_ == 0 || prbCount_ == 0) {
        return false;
    }
    // Rounds up to the next multiple of 8192: a region at 0x10001000 gives a start of 0x10002000
    // with 4096 bytes skipped, and an aligned region skips none.
    const ULONG_PTR start = (reinterpret_cast<ULONG_PTR>(handOff.region) + 8191) & ~static_cast<ULONG_PTR>(8191);
    const ULONG64 skipped = start - reinterpret_cast<ULONG_PTR>(handOff.region);
    // The skipped bytes are compared first, since a region smaller than the gap would make the
    // unsigned subtraction wrap and look huge.
    if (handOff.regionBytes < skipped || handOff.regionBytes - skipped < LruManager::frameMemoryBytes(frameCount_)) {
        return false;
    }
    // Rounds up to whole PRBs, which needs a power of two: with 128 frames to a PRB, 1000 frames
    // give 1024 headers. The extra ones have no frame on the device, and frameOf rejects them.
    const ULONG allocated = (frameCount_ + kNvcFramesPerPrb - 1) & ~(kNvcFramesPerPrb - 1);
    auto* headers = reinterpret_cast<NvCacheFrameHdr*>(start);
    index_.attach(headers, kNvcReservedHeaders + allocated);
    // Frame 0 comes after the reserved headers, whereas the index is attached to the array
    // including them.
    frames_ = headers + kNvcReservedHeaders;
    segmentLimit_ = nvcFreeKeyLimit(allocated);
    return true;
}

void NvCrashDmp::readMap() {
    const ULONG64 framesEnd = static_cast<ULONG64>(firstFrameNba_) + static_cast<ULONG64>(frameCount_) * kNvcFrameSectors;
    const ULONG sectors = header_.cleanMapSectors;
    // The place is checked as for one used entry: how many are used is checked against the map itself.
    if (frames_ == nullptr ||
        nvcCheckMapPlace(header_.cleanMapNba, sectors, 1, framesEnd, io_->cacheSectors()) != NvcMapCheck::Valid) {
        return;
    }
    memset(map_, 0, sizeof(map_));
    if (!io_->cacheRead(header_.cleanMapNba, sectors, map_)) {
        host::logPrint(3, "NvCrashDmp::read: %s - Failed!\n", "NvCrashDmp::read");
        return;
    }
    ULONG entries = 0;
    const ULONG used = header_.usedPrbExtents;
    if (nvcCheckCleanPrbMap(map_, sectors * kNvcSectorBytes, used, firstFrameNba_, prbCount_, &entries) !=
            NvcMapCheck::Valid ||
        entries < kMinMapEntries) {
        return;
    }
    // A PRB listed as clean at the last save may have taken dirty data since:
    // only PRBs clean in the table now may be written over. They move to the
    // front of the unused entries; the map is rewritten before the header
    // names any of them as used.
    ULONG clean = used;
    for (ULONG k = used; k < entries; ++k) {
        const ULONG prb = nvcMapEntryPrb(map_, k, firstFrameNba_);
        bool dirty = false;
        for (ULONG f = 0; f < kNvcFramesPerPrb && !dirty; ++f) {
            dirty = frames_[prb * kNvcFramesPerPrb + f].dirty();
        }
        if (dirty) {
            continue;
        }
        // Swapping keeps the dirty entry in the map, behind the usable ones. With used = 2 and
        // five entries of which number 2 is dirty, entry 3 moves to slot 2 and entry 4 to slot 3,
        // the dirty one ends in slot 4, and clean becomes 4.
        UCHAR* to = map_ + NvcMap::kHeaderBytes + NvcMap::kEntryBytes * clean;
        UCHAR* from = map_ + NvcMap::kHeaderBytes + NvcMap::kEntryBytes * k;
        UCHAR saved[NvcMap::kEntryBytes];
        memcpy(saved, to, sizeof(saved));
        memcpy(to, from, sizeof(saved));
        memcpy(from, saved, sizeof(saved));
        // An unused entry must claim no sectors; the PRB address stored after the extent stays.
        putU64(to, 0);
        ++clean;
    }
    usedEntries_ = used;
    // Entries from here on are dirty, and newPrbExtent stops before them, so their PRBs are not
    // written over.
    mapEntries_ = clean;
    if (header_.usedPrbExtents > clean) {
        header_.usedPrbExtents = clean;
    }
}

void NvCrashDmp::applyOldExtentLog() {
    // An earlier run's log not yet replayed by the normal instance: its
    // ranges stay in this run's log (the next start must still drop them)
    // and its cached sectors are stale here too.
    if (!io_->cacheRead(kNvcExtentLogNba, NvcExtLog::kSectors, extentLog_)) {
        memset(extentLog_, 0, sizeof(extentLog_));
        return;
    }
    ULONG extents = 0;
    if (nvcCheckExtentLog(extentLog_, sizeof(extentLog_), &extents) != NvcExtLogCheck::Valid) {
        host::logPrint(2, "NvCrashDmp::applyExtentLog: %s: extentEntryCount too big!!!!\n", "NvCrashDmp::applyExtentLog");
        memset(extentLog_, 0, sizeof(extentLog_));
        return;
    }
    // Clears the second header word and, below, the slots past the count, so no leftover bytes are
    // written back with this run's log.
    putU32(extentLog_ + 4, 0);
    for (ULONG k = extents; k < NvcExtLog::kMaxExtents; ++k) {
        putU64(extentLog_ + NvcExtLog::kHeaderBytes + 8 * k, 0);
    }
    if (frames_ != nullptr) {
        nvcApplyExtentLog(extentLog_, extents, index_, segmentLimit_, nullptr, nullptr);
    }
    // The earlier run wrote its own data over these PRBs, so their frames no longer hold the
    // segments the table lists for them.
    for (ULONG k = 0; k < usedEntries_; ++k) {
        emptyPrbFrames(mapEntryNba(k));
    }
}

// ---------------------------------------------------------------- frames

NvCacheFrameHdr* NvCrashDmp::frameOf(ULONG64 segment) const {
    if (frames_ == nullptr || segment >= segmentLimit_) {
        return nullptr;
    }
    NvCacheFrameHdr* frame = index_.lookup(static_cast<ULONG>(segment));
    // Headers that only pad the last PRB have numbers from frameCount_ up and are turned away
    // here, because nothing on the device belongs to them.
    if (frame == nullptr || frame->bad() || frameNumber(frame) >= frameCount_) {
        return nullptr;
    }
    return frame;
}

ULONG NvCrashDmp::frameNumber(const NvCacheFrameHdr* frame) const { return static_cast<ULONG>(frame - frames_); }

namespace {
// The part of segment `segment` that [lba, lba + sectors) covers.
void segmentPart(ULONG64 lba, ULONG sectors, ULONG64 segment, ULONG* from, ULONG* count) {
    // With 16 sectors to a frame, a request for 20 sectors at LBA 20 covers segment 1 from sector
    // 4 for 12 sectors, and segment 2 from sector 0 for 8.
    const ULONG64 start = segment * kNvcSectorsPerFrame;
    const ULONG64 first = lba > start ? lba : start;
    const ULONG64 endRange = lba + sectors;
    const ULONG64 endSeg = start + kNvcSectorsPerFrame;
    const ULONG64 end = endRange < endSeg ? endRange : endSeg;
    *from = static_cast<ULONG>(first - start);
    *count = static_cast<ULONG>(end - first);
}
}  // namespace

void NvCrashDmp::invalidateFrames(ULONG64 lba, ULONG sectors) {
    // Zero sectors must leave early: at LBA 0 the last-sector calculation below would wrap around.
    if (frames_ == nullptr || sectors == 0) {
        return;
    }
    const ULONG64 lastSeg = (lba + sectors - 1) / kNvcSectorsPerFrame;
    for (ULONG64 s = lba / kNvcSectorsPerFrame; s <= lastSeg; ++s) {
        NvCacheFrameHdr* frame = frameOf(s);
        if (frame == nullptr) {
            continue;
        }
        ULONG from = 0;
        ULONG count = 0;
        segmentPart(lba, sectors, s, &from, &count);
        frame->resetPerSectorValidity(from, count);
        frame->setZeroFill(false);
        // A dirty frame with some valid sectors left must stay dirty, as those may still be newer
        // than the volume. Once no sector is valid there is nothing left to protect.
        if (frame->invalidMask() == NvCacheFrameHdr::kInvalidMaskBits) {
            frame->setDirty(false);
        }
        ++stats_.framesInvalidated;
    }
}

// Empties the frames of the PRB at this cache address before dump data replaces their contents. An
// address outside the frame area is ignored.
void NvCrashDmp::emptyPrbFrames(ULONG nba) {
    if (frames_ == nullptr || nba < firstFrameNba_) {
        return;
    }
    const ULONG prb = (nba - firstFrameNba_) / kNvcPrbSectors;
    if (prb >= prbCount_) {
        return;
    }
    for (ULONG f = 0; f < kNvcFramesPerPrb; ++f) {
        NvCacheFrameHdr& frame = frames_[prb * kNvcFramesPerPrb + f];
        frame.setDirty(false);
        frame.setInvalidWiped(false);
        // The frame stays findable through the index, but with the full mask set classify and
        // readFromFrames skip its sectors.
        frame.setInvalidMask(NvCacheFrameHdr::kInvalidMaskBits);
    }
}

// Lays valid cached sectors over a buffer the caller has already filled from the volume; sectors
// without a valid copy stay as they are. The range must not be empty.
bool NvCrashDmp::readFromFrames(ULONG64 lba, ULONG sectors, UCHAR* buffer) {
    bool ok = true;
    const ULONG64 lastSeg = (lba + sectors - 1) / kNvcSectorsPerFrame;
    for (ULONG64 s = lba / kNvcSectorsPerFrame; s <= lastSeg; ++s) {
        const NvCacheFrameHdr* frame = frameOf(s);
        if (frame == nullptr) {
            continue;
        }
        ULONG from = 0;
        ULONG count = 0;
        segmentPart(lba, sectors, s, &from, &count);
        const ULONG mask = frame->invalidMask();
        const ULONG64 frameNba = firstFrameNba_ + static_cast<ULONG64>(frameNumber(frame)) * kNvcFrameSectors;
        // Runs of valid sectors, one read each.
        ULONG i = from;
        while (i < from + count) {
            if ((mask & (1u << i)) != 0) {
                ++i;
                continue;
            }
            // With sectors 4 and 5 invalid in a request for sectors 0 to 7, this makes two reads,
            // 0 to 3 and 6 to 7.
            ULONG end = i;
            while (end < from + count && (mask & (1u << end)) == 0) ++end;
            UCHAR* to = buffer + (s * kNvcSectorsPerFrame + i - lba) * kNvcSectorBytes;
            if (!io_->cacheRead(frameNba + i, end - i, to)) {
                host::logPrint(3, "NvCrashDmp::read: %s - Failed!\n", "NvCrashDmp::read");
                // The remaining runs are still read, so one bad spot costs no more of the buffer
                // than its own run.
                ok = false;
            }
            i = end;
        }
    }
    return ok;
}

ULONG NvCrashDmp::classify(ULONG64 lba, ULONG sectors) const {
    // 0: no requested sector is in a frame; 1: some are, in clean frames
    // only; 2: a dirty frame holds some.
    ULONG result = 0;
    const ULONG64 lastSeg = (lba + sectors - 1) / kNvcSectorsPerFrame;
    for (ULONG64 s = lba / kNvcSectorsPerFrame; s <= lastSeg; ++s) {
        const NvCacheFrameHdr* frame = frameOf(s);
        if (frame == nullptr) {
            continue;
        }
        ULONG from = 0;
        ULONG count = 0;
        segmentPart(lba, sectors, s, &from, &count);
        // A frame whose requested sectors are all invalid counts as absent, even if it is dirty
        // because of other sectors.
        if ((~frame->invalidMask() & nvcSectorMask(from, count)) == 0) {
            continue;
        }
        if (frame->dirty()) {
            return 2;
        }
        result = 1;
    }
    return result;
}

// ---------------------------------------------------------------- the map

NvcExtent NvCrashDmp::mapEntryExtent(ULONG k) const { return nvcMapEntryExtent(map_, k); }

// An entry starts with its 8-byte encoded extent; the PRB's cache address follows as a 32-bit
// value.
ULONG NvCrashDmp::mapEntryNba(ULONG k) const { return getU32(map_ + NvcMap::kHeaderBytes + NvcMap::kEntryBytes * k + 8); }

// Changes the extent in memory alone. The device sees it when newPrbExtent or finalizeExtentLog
// next writes the map.
void NvCrashDmp::setEntry(ULONG k, NvcExtent extent) {
    putU64(map_ + NvcMap::kHeaderBytes + NvcMap::kEntryBytes * k, encodeExtent(extent));
}

ULONG NvCrashDmp::sectorsInMap(ULONG64 lba, ULONG sectors) const {
    // Sectors of the range some used entry holds (entries may overlap when a
    // range was written twice: each sector counts once).
    ULONG count = 0;
    for (ULONG64 x = lba; x < lba + sectors; ++x) {
        for (ULONG k = 0; k < usedEntries_; ++k) {
            const NvcExtent e = mapEntryExtent(k);
            if (x >= e.lba && x - e.lba < e.sectors) {
                ++count;
                break;
            }
        }
    }
    return count;
}

bool NvCrashDmp::readFromMap(ULONG64 lba, ULONG sectors, UCHAR* buffer) {
    // Oldest entry first: a later write of the same sectors lands last.
    bool ok = true;
    for (ULONG k = 0; k < usedEntries_; ++k) {
        const NvcExtent e = mapEntryExtent(k);
        // Intersects request and entry: for 20 sectors at LBA 140 and an entry of 50 at LBA 100,
        // first is 140 and end 150, so 10 sectors are read from 40 sectors into the PRB.
        const ULONG64 first = lba > e.lba ? lba : e.lba;
        const ULONG64 endA = lba + sectors;
        const ULONG64 endB = e.lba + e.sectors;
        const ULONG64 end = endA < endB ? endA : endB;
        if (first >= end) {
            continue;
        }
        const ULONG count = static_cast<ULONG>(end - first);
        if (!io_->cacheRead(mapEntryNba(k) + (first - e.lba), count, buffer + (first - lba) * kNvcSectorBytes)) {
            host::logPrint(3, "NvCrashDmp::read: %s - Failed!\n", "NvCrashDmp::read");
            ok = false;
        }
        ++stats_.cpmReads;
        stats_.cpmReadBlocks += count;
    }
    return ok;
}

// Takes the next unused entry, claims the range for it and reports where its data goes. False
// means no clean PRB is left or the map or header could not be written; no entry is consumed then.
bool NvCrashDmp::newPrbExtent(ULONG64 lba, ULONG sectors, ULONG* nba, ULONG* entry) {
    if (usedEntries_ >= mapEntries_) {
        return false;
    }
    if (usedEntries_ + 1 > header_.usedPrbExtents) {
        // The header must name every entry in use before its PRB is written
        // over; the map it points at must already list those entries, so it
        // goes first.
        ULONG raised = header_.usedPrbExtents + kUsedStep;
        if (raised > mapEntries_) raised = mapEntries_;
        if (!io_->cacheWrite(header_.cleanMapNba, header_.cleanMapSectors, map_, true)) {
            return false;
        }
        header_.usedPrbExtents = raised;
        if (!writeHeader()) {
            return false;
        }
    }
    const ULONG k = usedEntries_++;
    setEntry(k, NvcExtent{lba, sectors});
    // The caller is about to overwrite this PRB. Without this, its frames would go on offering the
    // old segments with dump data in them.
    emptyPrbFrames(mapEntryNba(k));
    *nba = mapEntryNba(k);
    *entry = k;
    return true;
}

// Copies the write into clean PRBs piece by piece, first extending an entry that ends exactly
// where the piece starts, otherwise opening a new one. With 2048 sectors to a PRB, an entry of
// 2000 takes 48 sectors of a 100-sector write and the other 52 need another entry.
bool NvCrashDmp::redirect(ULONG64 lba, ULONG sectors, const UCHAR* buffer) {
    ULONG done = 0;
    while (done < sectors) {
        const ULONG64 at = lba + done;
        const ULONG left = sectors - done;
        ULONG nba = 0;
        ULONG take = 0;
        ULONG entry = 0;
        NvcExtent before{at, 0};
        bool found = false;
        for (ULONG k = usedEntries_; k-- > 0;) {
            const NvcExtent e = mapEntryExtent(k);
            // Emptied entries are passed over as well as full ones, so an entry cut to zero
            // sectors is not picked up again here.
            if (e.sectors < NvcMap::kSectorsPerPrb && e.sectors != 0 && at >= e.lba && at - e.lba == e.sectors) {
                take = NvcMap::kSectorsPerPrb - e.sectors;
                if (take > left) take = left;
                nba = mapEntryNba(k) + e.sectors;
                before = e;
                entry = k;
                setEntry(k, NvcExtent{e.lba, e.sectors + take});
                found = true;
                break;
            }
        }
        if (!found) {
            // A new entry holds at most one PRB; the rest goes to the next.
            take = left < NvcMap::kSectorsPerPrb ? left : NvcMap::kSectorsPerPrb;
            if (!newPrbExtent(at, take, &nba, &entry)) {
                return false;
            }
        }
        if (!io_->cacheWrite(nba, take, buffer + static_cast<ULONG64>(done) * kNvcSectorBytes, false)) {
            host::logPrint(3, "NvCrashDmp::write: %s - Failed!\n", "NvCrashDmp::write");
            // The entry must not claim what its PRB does not hold.
            setEntry(entry, before);
            return false;
        }
        ++stats_.cpmWrites;
        stats_.cpmWriteBlocks += take;
        done += take;
    }
    return true;
}

void NvCrashDmp::cutOverlaps(ULONG64 lba, ULONG sectors) {
    // Every write also reaches the volume, so an entry cut short only sends
    // readers to the volume for what it no longer claims.
    for (ULONG k = 0; k < usedEntries_; ++k) {
        const NvcExtent e = mapEntryExtent(k);
        if (e.sectors == 0 || lba >= e.lba + e.sectors || e.lba >= lba + sectors) {
            continue;
        }
        // A write of 10 sectors at LBA 120 cuts an entry of 50 at LBA 100 down to 20, giving up
        // 130 to 149 too, since an extent has no room for a gap. An entry starting at or after the
        // write's first sector drops to zero.
        setEntry(k, NvcExtent{e.lba, lba > e.lba ? static_cast<ULONG>(lba - e.lba) : 0});
    }
}

// ---------------------------------------------------------------- requests

NvcDumpAction NvCrashDmp::read(ULONG64 lba, ULONG sectors, void* buffer) {
    // Comparing sectors with the room left below the limit avoids adding lba and sectors, a sum
    // that could wrap for a large LBA.
    if (!headerValid_ || sectors == 0 || lba >= kLbaLimit || sectors > kLbaLimit - lba) {
        ++stats_.readsPassedDown;
        return NvcDumpAction::PassDown;
    }
    auto* data = static_cast<UCHAR*>(buffer);
    const ULONG inMap = sectorsInMap(lba, sectors);
    // A range held completely by the map needs neither the volume nor the frames.
    if (inMap == sectors) {
        ++stats_.readsServed;
        return readFromMap(lba, sectors, data) ? NvcDumpAction::Completed : NvcDumpAction::Failed;
    }
    const ULONG cls = classify(lba, sectors);
    // A dirty frame, or a request partly in the map, rules out passing down, because the volume
    // alone would not give the whole answer.
    if (inMap == 0 && cls != 2) {
        // Nothing newer than the volume holds (a clean frame equals it).
        ++stats_.readsPassedDown;
        return NvcDumpAction::PassDown;
    }
    // The order matters, as later sources overwrite earlier ones in the buffer: volume, then
    // frames, then map. Putting the call before "&& ok" makes the later steps run even after a
    // failure.
    bool ok = io_->volumeRead(lba, sectors, data);
    ok = readFromFrames(lba, sectors, data) && ok;
    ok = readFromMap(lba, sectors, data) && ok;
    ++stats_.readsServed;
    return ok ? NvcDumpAction::Completed : NvcDumpAction::Failed;
}

NvcDumpAction NvCrashDmp::write(ULONG64 lba, ULONG sectors, const void* buffer) {
    if (!headerValid_ || sectors == 0 || lba >= kLbaLimit || sectors > kLbaLimit - lba) {
        return NvcDumpAction::PassDown;
    }
    // Logged first: a write the log cannot name must not reach the volume,
    // or the next start would serve its cached sectors over it.
    if (!logExtent(lba, sectors)) {
        host::logPrint(2, "NvCrashDmp::writeExtent: %s: No room created!  Failing all crashdump/hibernate writes\n",
                       "NvCrashDmp::writeExtent");
        header_.layout.preOsState = NvcPreOsState::DumpOverflowed;
        writeHeader();
        return NvcDumpAction::Failed;
    }
    ++stats_.firstPassWriteCount;
    stats_.firstPassBlockCount += sectors;
    stats_.firstPassExtentCount = extentCount();
    // Cached copies of these sectors are older than the volume from now on.
    invalidateFrames(lba, sectors);
    // A failed redirect does not fail the write, since the volume still takes the data. The
    // entries overlapping it are cut so that the map does not answer with older sectors.
    if (mapEntries_ != 0 && !redirect(lba, sectors, static_cast<const UCHAR*>(buffer))) {
        cutOverlaps(lba, sectors);
    }
    return NvcDumpAction::PassDown;
}

// Closes the run. Each stage goes ahead only if those before it succeeded, and the header comes
// last because its state tells the next start to rely on the log and map stored before it.
bool NvCrashDmp::finalizeExtentLog() {
    if (!headerValid_) {
        return false;
    }
    host::logPrint(4, "NvCrashDmp::finalizeExtentLog: %s: sortExtentLog\n", "NvCrashDmp::finalizeExtentLog");
    sortExtentLog();
    host::logPrint(4, "NvCrashDmp::finalizeExtentLog: %s: collapseExtentLog\n", "NvCrashDmp::finalizeExtentLog");
    collapseExtentLog();
    host::logPrint(4, "NvCrashDmp::finalizeExtentLog: %s: writeExtentLog\n", "NvCrashDmp::finalizeExtentLog");
    // The PRB data written so far must be durable before any record names it.
    bool ok = io_->cacheFlush();
    const ULONG count = extentCount();
    // Rounds the 8-byte header plus 8 bytes per extent up to whole 8 KiB chunks: 1023 extents fill
    // one chunk exactly, 1024 need two, and an empty log still writes one so that its zero count
    // is stored.
    const ULONG chunks = (8 * count + 8 + kChunkBytes - 1) / kChunkBytes;
    for (ULONG c = 0; c < chunks && ok; ++c) {
        ok = io_->cacheWrite(kNvcExtentLogNba + c * kChunkSectors, kChunkSectors, extentLog_ + c * kChunkBytes, true);
    }
    host::logPrint(4, "NvCrashDmp::writeCleanPrbMap: writeCleanPrbMap: CpmReads  Count: %d BlockCount: %d (%dMB)\n",
                   static_cast<int>(stats_.cpmReads), static_cast<int>(stats_.cpmReadBlocks),
                   static_cast<int>(stats_.cpmReadBlocks / 2048));
    host::logPrint(4, "NvCrashDmp::writeCleanPrbMap:                   CpmWrites Count: %d BlockCount: %d (%dMB)\n",
                   static_cast<int>(stats_.cpmWrites), static_cast<int>(stats_.cpmWriteBlocks),
                   static_cast<int>(stats_.cpmWriteBlocks / 2048));
    host::logPrint(4, "NvCrashDmp::writeCleanPrbMap:                   numUsedPrbExtents: %d\n",
                   static_cast<int>(usedEntries_));
    if (ok && mapEntries_ != 0 && usedEntries_ != 0) {
        // In write order: where two entries hold the same sector, the later
        // one is the newer data, and readers take the last.
        ok = io_->cacheWrite(header_.cleanMapNba, header_.cleanMapSectors, map_, true);
    }
    if (!ok) {
        // The header keeps state 1: the next start trusts neither log nor map.
        host::logPrint(3, "NvCrashDmp::write: %s - Failed!\n", "NvCrashDmp::write");
        return false;
    }
    if (mapEntries_ != 0) {
        // The stored count may have been raised ahead in steps; here it drops to the entries
        // actually handed out.
        header_.usedPrbExtents = usedEntries_;
    }
    // Also after an overflow: the write that found no room was failed, not
    // passed down, so the log names every range the volume took and the next
    // start must apply it (a state it ignores would leave stale cached copies).
    header_.layout.preOsState = NvcPreOsState::DumpFinalised;
    ok = writeHeader();
    host::logPrint(4,
                   "NvCrashDmp::finalizeExtentLog: %s: firstPassWriteCount: %d firstPassBlockCount: %d (%dMB) "
                   "firstPassExtentCount: %d finalPassExtentCount: %d\n",
                   "NvCrashDmp::finalizeExtentLog", static_cast<int>(stats_.firstPassWriteCount),
                   static_cast<int>(stats_.firstPassBlockCount), static_cast<int>(stats_.firstPassBlockCount / 2048),
                   static_cast<int>(stats_.firstPassExtentCount), static_cast<int>(stats_.finalPassExtentCount));
    return ok;
}

// ---------------------------------------------------------------- the extent log

ULONG NvCrashDmp::extentCount() const { return getU32(extentLog_); }

NvcExtent NvCrashDmp::extentAt(ULONG k) const {
    return nvcDecodeExtent(getU64(extentLog_ + NvcExtLog::kHeaderBytes + 8 * k));
}

// Merges two ranges that overlap or touch: 10 sectors at 100 and 5 at 110 become 15 at 100. On
// false, current is unchanged; an empty current simply takes the added range.
bool NvCrashDmp::collapseExtent(NvcExtent* current, NvcExtent added) {
    if (current->sectors == 0) {
        *current = added;
        return true;
    }
    if (added.lba + added.sectors < current->lba || current->lba + current->sectors < added.lba) {
        return false;
    }
    const ULONG64 start = added.lba < current->lba ? added.lba : current->lba;
    const ULONG64 endA = added.lba + added.sectors;
    const ULONG64 endB = current->lba + current->sectors;
    const ULONG64 end = endA > endB ? endA : endB;
    // The joined range must stay below the longest extent allowed, so neighbours are kept apart
    // rather than merged into one that is too long.
    if (end - start >= kMaxExtentSectors) {
        return false;
    }
    *current = NvcExtent{start, static_cast<ULONG>(end - start)};
    return true;
}

bool NvCrashDmp::logExtent(ULONG64 lba, ULONG sectors) {
    // A write longer than one extent may hold goes in as several.
    while (sectors != 0) {
        const ULONG part = sectors < kMaxExtentSectors - 1 ? sectors : kMaxExtentSectors - 1;
        const NvcExtent added{lba, part};
        ULONG count = extentCount();
        // New ranges are tried against the last extent alone, so a sequential dump keeps growing
        // one slot while scattered writes use a slot each.
        UCHAR* slot = extentLog_ + NvcExtLog::kHeaderBytes + 8 * (count == 0 ? 0 : count - 1);
        NvcExtent current = count == 0 ? NvcExtent{0, 0} : nvcDecodeExtent(getU64(slot));
        if (collapseExtent(&current, added)) {
            putU64(slot, encodeExtent(current));
            if (count == 0) putU32(extentLog_, 1);
        } else {
            // A full log is sorted and merged in place to win back slots. If that frees none, the
            // caller gets false and fails the write.
            if (count == NvcExtLog::kMaxExtents) {
                host::logPrint(3, "NvCrashDmp::writeExtent: %s: extentEntryCount too big!!!!\n", "NvCrashDmp::writeExtent");
                sortExtentLog();
                collapseExtentLog();
                count = extentCount();
                if (count == NvcExtLog::kMaxExtents) {
                    return false;
                }
                // The sorted log may now take the new range into its last extent.
                continue;
            }
            putU64(extentLog_ + NvcExtLog::kHeaderBytes + 8 * count, encodeExtent(added));
            putU32(extentLog_, count + 1);
        }
        lba += part;
        sectors -= part;
    }
    return true;
}

void NvCrashDmp::sortExtentLog() {
    // Heap sort by first LBA: no allocation, no recursion.
    const ULONG n = extentCount();
    UCHAR* base = extentLog_ + NvcExtLog::kHeaderBytes;
    // Masking off the sector count leaves the LBA, so extents with the same start compare equal
    // and may end up in either order.
    auto key = [base](ULONG i) { return getU64(base + 8 * i) & 0xFFFFFFFFFFull; };
    auto swap = [base](ULONG a, ULONG b) {
        const ULONG64 t = getU64(base + 8 * a);
        putU64(base + 8 * a, getU64(base + 8 * b));
        putU64(base + 8 * b, t);
    };
    // Moves the entry at root down past larger children until neither child is larger, looking
    // only at slots below end.
    auto sift = [&](ULONG root, ULONG end) {
        while (2 * root + 1 < end) {
            ULONG child = 2 * root + 1;
            if (child + 1 < end && key(child + 1) > key(child)) ++child;
            if (key(root) >= key(child)) return;
            swap(root, child);
            root = child;
        }
    };
    // Builds a heap with the largest LBA on top. The loop below then moves the top behind the
    // shrinking heap, which leaves the log in ascending order; with fewer than two entries neither
    // loop does anything.
    for (ULONG i = n / 2; i-- > 0;) sift(i, n);
    for (ULONG end = n; end > 1; --end) {
        swap(0, end - 1);
        sift(0, end - 1);
    }
}

// Merges neighbours in place and needs the sorted order, because each range is compared with the
// current one alone. Ranges 100+10, 105+20 and 200+5 become 100+25 and 200+5, the count drops to 2
// and the third slot is cleared.
void NvCrashDmp::collapseExtentLog() {
    const ULONG n = extentCount();
    if (n < 2) {
        stats_.finalPassExtentCount = n;
        return;
    }
    UCHAR* base = extentLog_ + NvcExtLog::kHeaderBytes;
    ULONG current = 0;
    for (ULONG i = 1; i < n; ++i) {
        NvcExtent cur = nvcDecodeExtent(getU64(base + 8 * current));
        const NvcExtent next = nvcDecodeExtent(getU64(base + 8 * i));
        if (next.sectors == 0) {
            continue;
        }
        if (collapseExtent(&cur, next)) {
            putU64(base + 8 * current, encodeExtent(cur));
        } else {
            // current cannot pass i, so this write does not hit a slot that is still to be read.
            ++current;
            putU64(base + 8 * current, encodeExtent(next));
        }
    }
    for (ULONG k = current + 1; k < n; ++k) {
        putU64(base + 8 * k, 0);
    }
    putU32(extentLog_, current + 1);
    stats_.finalPassExtentCount = current + 1;
}
