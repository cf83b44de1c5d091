/*
 * Gathers records of frame changes in an in-memory page of sector-sized blocks and writes it to a
 * ring of sectors on the cache device. The add methods fill the page; a flush copies it, syncs the
 * drive, writes the copy and only then hands recorded-free frames back to the client. Past a fill
 * threshold, or on request, a new generation starts: a packed metadata copy is written and the
 * header changed over to it. Flush and generation switch never overlap, since they share the write
 * position and syncReq_. The log must be opened before records are added.
 */
#include "raid/nvcache/NvCacheDeltaLog.h"

#include <new>
#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheMdMgr.h"

namespace {
constexpr UCHAR kMdrNormal = 0x02 | MdrFlag::RestoreCacheLba;
constexpr UCHAR kMdrDurable = 0x02 | MdrFlag::FlushAfterWrite | MdrFlag::FuaSuffices | MdrFlag::RestoreCacheLba;
// A block carries its generation at offset 0 and again at 508, the record count at 4 and the
// free-word count at 8. Records grow upwards from 12 and free-frame words downwards from 504, so
// both share the 496 bytes between.
constexpr ULONG kCountOffset = 4;
constexpr ULONG kWordsOffset = 8;
constexpr ULONG kRecordsOffset = 12;
constexpr ULONG kLastWordOffset = 504;
constexpr ULONG kTailGenOffset = 508;
constexpr ULONG kFullSlack = 24;  // the largest record plus a free-run record's growth
constexpr ULONG kTrimListBytes = 24;

// A request that could not be allocated counts as failed too.
bool requestFailed(const MemberDiskReq* request) {
    return request == nullptr || request->request.status != kQobStatusSuccess;
}

// Big-endian, as SCSI parameter lists require: 0x12345678 becomes the bytes 12 34 56 78. The log's
// own fields are copied in host order instead.
void putBe32(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v >> 24);
    p[1] = static_cast<UCHAR>(v >> 16);
    p[2] = static_cast<UCHAR>(v >> 8);
    p[3] = static_cast<UCHAR>(v);
}
}  // namespace

// Cannot report a failed allocation itself; whatever is missing stays null and ok() tells.
NvCacheDeltaLog::NvCacheDeltaLog(RaidQob* engine, NvCacheMdMgr* md, NvCachePackedMd* packed,
                                 NvCacheLogClient* client)
    : engine_(engine), md_(md), packed_(packed), client_(client) {
    auto makeReq = [engine]() -> MemberDiskReq* {
        void* place = MemoryMgr::memAlloc(engine, sizeof(MemberDiskReq));
        MemberDiskReq* request = place != nullptr ? new (place) MemberDiskReq(engine, kDiskReservedMdrSglWords) : nullptr;
        return request != nullptr && request->sglArea != nullptr ? request : nullptr;
    };
    logReq_ = makeReq();
    syncReq_ = makeReq();
    page_ = static_cast<UCHAR*>(engine->memory.newNonCached(kPageBytes));
    written_ = static_cast<UCHAR*>(engine->memory.newNonCached(kPageBytes));
    destageBits_ = static_cast<UCHAR*>(engine->memory.newNonCached(kDestageBitmapBytes));
    trimBuffer_ = static_cast<UCHAR*>(engine->memory.newNonCached(kTrimListBytes));
    // written_ and trimBuffer_ need no clearing here: startFlush fills the part of written_ that
    // goes out, and trim zeroes its list before use.
    if (page_ != nullptr) memset(page_, 0, kPageBytes);
    if (destageBits_ != nullptr) memset(destageBits_, 0, kDestageBitmapBytes);
}

// To be checked before the log is used: the other methods use page_, written_ and destageBits_
// without testing them.
bool NvCacheDeltaLog::ok() const {
    return logReq_ != nullptr && syncReq_ != nullptr && page_ != nullptr && written_ != nullptr && destageBits_ != nullptr &&
           trimBuffer_ != nullptr;
}

// Takes the generation and its start from the header image and begins there with an empty page,
// forgetting the recorded runs and an earlier device failure. It neither reads nor writes the
// device.
void NvCacheDeltaLog::open(bool compactRecords) {
    const NvCacheLayout& layout = md_->image().layout;
    compact_ = compactRecords;
    generation_ = layout.deltaLogGeneration;
    // The ring is 0x1800000 / 512 = 49152 sectors long, from NBA 0x130 up to but not including
    // 0xC130.
    areaStart_ = kNvcDeltaLogNba;
    areaSectors_ = kNvcDeltaLogBytes / kNvcSectorBytes;
    // A threshold that is already set survives a new open.
    if (threshold_ == 0) threshold_ = areaSectors_ - kSwitchMargin;
    startNba_ = layout.generationStartNba;
    nextNba_ = startNba_;
    runCount_ = 0;
    framesRecordedFree_ = 0;
    writtenRuns_ = 0;
    recordsPending_ = false;
    deviceFailed_ = false;
    currentBlock_ = 0;
    initBlock(0);
}

// Opens the log under a new generation, raised in the header image first because open() reads it
// from there. Unless PackedComplete is set, the whole area is zeroed before the packed copy is
// dealt with. The steps follow one another as callbacks, and each path finishes in endOpen.
void NvCacheDeltaLog::openDeltaLog(bool compactRecords, const QobEvent& continuation) {
    NvCacheLayout& layout = md_->image().layout;
    ++layout.deltaLogGeneration;
    open(compactRecords);
    openContinuation_ = continuation;
    if ((layout.flags & NvcLayoutFlag::PackedComplete) != 0) {
        openWritePacked();
        return;
    }
    formatNba_ = areaStart_;
    if (!md_->acquireMdIoBuffer(NvCacheMdMgr::kMdIoBufPages, QobEvent{&NvCacheDeltaLog::formatBufferHeld, this, 0})) {
        endOpen(NvcLogNotify::Failed);
    }
}

// The buffer is filled with zeros once and then written again and again, as each unit of the area
// gets the same content.
void NvCacheDeltaLog::formatBufferHeld(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    self->md_->setMdIoCursor(0);
    for (ULONG p = 0; p < NvCacheMdMgr::kMdIoBufPages; ++p) {
        UCHAR* page = self->md_->getMdIoBufPtr(kMemoryPageBytes);
        if (page == nullptr) {
            self->md_->releaseMdIoBuffer();
            self->endOpen(NvcLogNotify::Failed);
            return;
        }
        memset(page, 0, kMemoryPageBytes);
    }
    self->formatNextUnit();
}

// Writes a full buffer, or just the rest of the area when less is left. Setting the cursor to the
// byte count stands in for filling the buffer anew.
void NvCacheDeltaLog::formatNextUnit() {
    const ULONG left = areaEnd() - formatNba_;
    const ULONG unitSectors = NvCacheMdMgr::kMdIoBufPages * kMemoryPageBytes / kNvcSectorBytes;
    const ULONG sectors = left < unitSectors ? left : unitSectors;
    md_->setMdIoNba(formatNba_);
    md_->setMdIoCursor(sectors * kNvcSectorBytes);
    md_->flushMdIoBuffer(QobEvent{&NvCacheDeltaLog::formatUnitWritten, this, 0});
}

void NvCacheDeltaLog::formatUnitWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    if (self->md_->mdWriteFailed()) {
        self->md_->releaseMdIoBuffer();
        self->endOpen(NvcLogNotify::Failed);
        return;
    }
    // The loop relies on the buffer's NBA having moved past the sectors just written; it ends when
    // that reaches the end of the area.
    self->formatNba_ = self->md_->mdIoNba();
    if (self->formatNba_ < self->areaEnd()) {
        self->formatNextUnit();
        return;
    }
    self->md_->releaseMdIoBuffer();
    self->openWritePacked();
}

void NvCacheDeltaLog::openWritePacked() {
    NvCacheLayout& layout = md_->image().layout;
    if ((layout.flags & NvcLayoutFlag::AuxMatches) != 0 || packed_ == nullptr) {
        // Selector 0 names copy 1 and anything else copy 0, so this names the other copy whatever
        // the value was.
        layout.packedSelector = layout.packedSelector != 0 ? 0 : 1;
        endOpen(NvcLogNotify::Written);
        return;
    }
    if (!packed_->writePacked(QobEvent{&NvCacheDeltaLog::openPackedWritten, this, 0})) {
        endOpen(NvcLogNotify::Failed);
    }
}

// Unit notices are progress only and are passed over. The selector changes after Complete alone,
// so a failed write leaves the image naming the copy it named before.
void NvCacheDeltaLog::openPackedWritten(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    if (what == NvcPmdNotify::Unit) {
        return;
    }
    if (what != NvcPmdNotify::Complete) {
        self->endOpen(NvcLogNotify::Failed);
        return;
    }
    NvCacheLayout& layout = self->md_->image().layout;
    layout.packedSelector = layout.packedSelector != 0 ? 0 : 1;
    self->endOpen(NvcLogNotify::Written);
}

// The continuation is posted rather than called, so it does not run inside openDeltaLog even when
// the opening ends without waiting for the device.
void NvCacheDeltaLog::endOpen(ULONG_PTR what) {
    if (what == NvcLogNotify::Failed) {
        host::logPrint(2, "NvCacheMdMgr::openDeltaLog: opening the delta log on %s FAILED\n",
                       md_->cacheDisk() != nullptr ? md_->cacheDisk()->serial : "");
        deviceFailed_ = true;
        if (client_ != nullptr) client_->cacheDeviceFailed();
    }
    if (openContinuation_.callback != nullptr) {
        engine_->eventQueue().post(openContinuation_.callback, openContinuation_.argument1, what);
    }
}

// ---------------------------------------------------------------- the page

ULONG NvCacheDeltaLog::word(ULONG b, ULONG offset) const {
    ULONG v;
    memcpy(&v, block(b) + offset, 4);
    return v;
}

void NvCacheDeltaLog::setWord(ULONG b, ULONG offset, ULONG value) { memcpy(block(b) + offset, &value, 4); }

// Stamps generation_ at both ends, so a new generation must be set before its first block is
// initialised. It also resets the offsets kept for the current block, so b has to be the block
// that records go into next.
void NvCacheDeltaLog::initBlock(ULONG b) {
    memset(block(b), 0, kBlockBytes);
    setWord(b, 0, generation_);
    setWord(b, kTailGenOffset, generation_);
    recBytes_ = 0;
    lastRunOffset_ = 0;
}

// An empty block has 504 + 4 - 12 = 496 bytes. After three 12-byte records and five free words,
// 496 - 36 - 20 = 440 are left.
ULONG NvCacheDeltaLog::freeBytes() const {
    return kLastWordOffset + 4 - kRecordsOffset - recBytes_ - 4 * word(currentBlock_, kWordsOffset);
}

bool NvCacheDeltaLog::blockFull() const { return freeBytes() < kFullSlack; }

// False when the page has no further block; a flush must then make room. Closing a block writes
// nothing by itself.
bool NvCacheDeltaLog::closeCurrRecAndSkipToNext() {
    if (currentBlock_ + 1 >= kPageBlocks) {
        return false;
    }
    ++currentBlock_;
    initBlock(currentBlock_);
    return true;
}

// While the page has another block, the completion is called at once, inside the caller's own
// call, and Written then means only that the block was closed. On the last block a flush without a
// durability demand is asked for instead, and a refused one is answered with Failed through the
// event queue.
void NvCacheDeltaLog::closeBlockOrFlush(const QobEvent& completion) {
    if (closeCurrRecAndSkipToNext()) {
        if (completion.callback != nullptr) completion.callback(completion.argument1, NvcLogNotify::Written);
        return;
    }
    if (!flushWithRequest(completion, false) && completion.callback != nullptr) {
        engine_->eventQueue().post(completion.callback, completion.argument1, NvcLogNotify::Failed);
    }
}

// Any need above 4 is in effect at least kFullSlack: with 20 bytes free, a need of 8 still moves
// on to the next block.
bool NvCacheDeltaLog::makeRoom(ULONG need) {
    if (freeBytes() >= need && !(need > 4 && blockFull())) {
        return true;
    }
    return closeCurrRecAndSkipToNext();
}

// Does not check for space, so makeRoom must have succeeded first. The record is zeroed, and bytes
// the caller leaves unset go out as 0.
UCHAR* NvCacheDeltaLog::appendRecord(ULONG size) {
    UCHAR* at = block(currentBlock_) + kRecordsOffset + recBytes_;
    memset(at, 0, size);
    recBytes_ += size;
    setWord(currentBlock_, kCountOffset, word(currentBlock_, kCountOffset) + 1);
    recordsPending_ = true;
    return at;
}

// A Frame record carries the segment and takes 12 bytes; a FrameState record leaves it out and
// takes 8. False means another type was given or the page is out of blocks, and nothing was added.
bool NvCacheDeltaLog::addFrameRecord(UCHAR type, ULONG frame, const NvcPackedEntry& entry) {
    const ULONG size = type == NvcLogRec::Frame ? 12 : 8;
    if ((type != NvcLogRec::Frame && type != NvcLogRec::FrameState) || !makeRoom(kFullSlack)) {
        return false;
    }
    UCHAR* r = appendRecord(size);
    r[0] = type;
    r[1] = entry.state;
    memcpy(r + 2, &entry.mask, 2);
    memcpy(r + 4, &frame, 4);
    if (type == NvcLogRec::Frame) memcpy(r + 8, &entry.segment, 4);
    return true;
}

bool NvCacheDeltaLog::addMultiFrame(bool withSegment, ULONG firstFrame, ULONG count, const NvcPackedEntry& first,
                                    UCHAR firstSectorOffset) {
    // The record holds the count in 16 bits, so one record covers 1 to 65535 frames; a longer
    // range must be split by the caller.
    if (count == 0 || count > 0xFFFF || !makeRoom(kFullSlack)) {
        return false;
    }
    const USHORT count16 = static_cast<USHORT>(count);
    UCHAR* r = appendRecord(withSegment ? 16 : 12);
    r[0] = withSegment ? NvcLogRec::MultiSegment : NvcLogRec::MultiState;
    r[1] = first.state;
    memcpy(r + 2, &count16, 2);
    if (withSegment) {
        memcpy(r + 4, &first.segment, 4);
        memcpy(r + 8, &firstFrame, 4);
        // A frame has 16 sectors, so an offset within it is 0 to 15 and fits the low four bits.
        r[12] = static_cast<UCHAR>(firstSectorOffset & 0xF);
    } else {
        memcpy(r + 4, &firstFrame, 4);
        r[8] = static_cast<UCHAR>(firstSectorOffset & 0xF);
    }
    return true;
}

bool NvCacheDeltaLog::addCleanBatch(ULONG batch) {
    if (!makeRoom(kFullSlack)) {
        return false;
    }
    UCHAR* r = appendRecord(8);
    r[0] = NvcLogRec::CleanBatch;
    memcpy(r + 4, &batch, 4);
    return true;
}

// Takes whole PRBs only: first frame 256 is accepted, while 300 is refused because 300 % 128 is
// 44.
bool NvCacheDeltaLog::addInvalidatePrb(ULONG firstFrame) {
    if (firstFrame % kNvcFramesPerPrb != 0 || !makeRoom(kFullSlack)) {
        return false;
    }
    UCHAR* r = appendRecord(8);
    r[0] = NvcLogRec::InvalidatePrb;
    r[1] = 0;
    const USHORT count = kNvcFramesPerPrb;
    memcpy(r + 2, &count, 2);
    memcpy(r + 4, &firstFrame, 4);
    return true;
}

// A fresh block takes (512 - 12 - 4) / 4 = 124 words. With two unused blocks and 440 bytes free in
// the current one this gives 2 * 124 + 110 = 358.
ULONG NvCacheDeltaLog::freeWordRoom() const {
    const ULONG blocksLeft = kPageBlocks - 1 - currentBlock_;
    return blocksLeft * ((kBlockBytes - kRecordsOffset - 4) / 4) + freeBytes() / 4;
}

// Only the last run is tried, so 40, 41, 42 become the single run {40, 3}, whereas 42, 41, 40 take
// three entries. The caller must have made sure that an entry is left.
void NvCacheDeltaLog::noteRun(ULONG frame) {
    ++framesRecordedFree_;
    if (runCount_ != 0 && runs_[runCount_ - 1].first + runs_[runCount_ - 1].count == frame) {
        ++runs_[runCount_ - 1].count;
        return;
    }
    runs_[runCount_++] = Run{frame, 1};
}

// Stores the frame in the shortest form the block allows. In compact mode, frame 40 becomes a
// word, 41 replaces that word with a run record of two frames from 40, and 42 raises the run's
// count to 3. Without compact mode each of them stays a word.
bool NvCacheDeltaLog::addFreeFrame(ULONG frame) {
    // A full table still takes a frame that extends its last run, since that needs no new entry.
    const bool runFull = runCount_ == kMaxRuns &&
                         runs_[runCount_ - 1].first + runs_[runCount_ - 1].count != frame;
    // A free word takes 4 bytes; turning one into a run record takes 4 more.
    if (runFull || !makeRoom(8)) {
        return false;
    }
    noteRun(frame);
    recordsPending_ = true;
    UCHAR* b = block(currentBlock_);
    if (lastRunOffset_ != 0) {
        USHORT run;
        ULONG first;
        memcpy(&run, b + lastRunOffset_ + 2, 2);
        memcpy(&first, b + lastRunOffset_ + 4, 4);
        if (first + run == frame && run < 0xFFFF) {
            ++run;
            memcpy(b + lastRunOffset_ + 2, &run, 2);
            return true;
        }
    }
    const ULONG words = word(currentBlock_, kWordsOffset);
    if (compact_ && words != 0 && word(currentBlock_, kLastWordOffset + 4 - 4 * words) + 1 == frame) {
        // Lowering the count is enough to drop the word, because it was the last one added and
        // lies lowest in the block.
        setWord(currentBlock_, kWordsOffset, words - 1);
        const ULONG offset = kRecordsOffset + recBytes_;
        UCHAR* r = appendRecord(8);
        const USHORT two = 2;
        const ULONG first = frame - 1;
        r[0] = NvcLogRec::FreeRun;
        memcpy(r + 2, &two, 2);
        memcpy(r + 4, &first, 4);
        lastRunOffset_ = offset;
        return true;
    }
    // The first word goes to offset 504, the second to 500, towards the records coming up from
    // below.
    setWord(currentBlock_, kLastWordOffset - 4 * words, frame);
    setWord(currentBlock_, kWordsOffset, words + 1);
    return true;
}

// Consecutive frames add at most one entry to the run table, so one spare entry is asked for
// however large the count is.
bool NvCacheDeltaLog::addFreeFrames(ULONG first, ULONG count) {
    // All or none: a partial run would free frames the caller still thinks it holds.
    if (count > freeWordRoom() || runCount_ + 1 > kMaxRuns) {
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (!addFreeFrame(first + i)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- destage-flush bits

void NvCacheDeltaLog::setDestageFlushNeeded(ULONG prb) {
    if (prb / 8 >= kDestageBitmapBytes) {
        return;
    }
    // The highest bit comes first: PRB 10 is bit 0x20 of byte 1.
    destageBits_[prb / 8] |= static_cast<UCHAR>(0x80 >> (prb % 8));
    anyDestageBit_ = true;
}

void NvCacheDeltaLog::resetAllDestageFlushNeeded() {
    memset(destageBits_, 0, kDestageBitmapBytes);
    anyDestageBit_ = false;
}

bool NvCacheDeltaLog::destageFlushNeeded(ULONG prb) const {
    return prb / 8 < kDestageBitmapBytes && (destageBits_[prb / 8] & (0x80 >> (prb % 8))) != 0;
}

// ---------------------------------------------------------------- flushing

ULONG NvCacheDeltaLog::planWrite(ULONG nextNba, ULONG sectors, ULONG areaStart, ULONG areaSectors, Piece pieces[2]) {
    const ULONG end = areaStart + areaSectors;
    if (nextNba + sectors <= end) {
        pieces[0] = Piece{nextNba, 0, sectors};
        return 1;
    }
    // A write that would pass the end goes on at the start of the ring. Four sectors at 0xC12E in
    // an area ending at 0xC130 become two sectors there and two at 0x130, the latter taken from
    // block 2 of the buffer.
    const ULONG head = end - nextNba;
    pieces[0] = Piece{nextNba, 0, head};
    pieces[1] = Piece{areaStart, head, sectors - head};
    return 2;
}

// On false the callers treat the operation as failed and do not wait for done.
bool NvCacheDeltaLog::startOnDisk(MemberDiskReq* request, UCHAR command, UCHAR flags, ULONG64 nba, ULONG bytes,
                                  void* buffer, QobEventCallback done) {
    Disk* disk = md_->cacheDisk();
    if (request == nullptr || disk == nullptr) {
        return false;
    }
    request->initIoReq(disk, command, flags, nba, bytes, buffer, false, QobEvent{done, this, 0}, 0, kQobMemberTimeOut);
    return disk->startNvmIo(request);
}

// Queues the completion for the next flush round and starts one if neither a flush nor a switch is
// running. Requests that arrive meanwhile share one later round, and a single durable request
// makes that whole round durable. False means the waiter list is full: the request is dropped and
// its completion will not be called.
bool NvCacheDeltaLog::flushWithRequest(const QobEvent& completion, bool durable, bool forceNewGeneration) {
    if (pendingCount_ == kMaxWaiters) {
        return false;
    }
    pending_[pendingCount_++] = completion;
    durableAsked_ |= durable;
    switchAsked_ |= forceNewGeneration;
    if (!flushRunning_ && !switchRunning_) {
        startFlush();
    }
    return true;
}

// Moves the waiters over to serving_, so that new requests collect for the next round, and fixes
// what this round writes. With nothing to write and no need for durability it ends at once without
// touching the device.
void NvCacheDeltaLog::startFlush() {
    flushRunning_ = true;
    flushFailed_ = false;
    memcpy(serving_, pending_, sizeof(serving_));
    servingCount_ = pendingCount_;
    pendingCount_ = 0;
    flushWrites_ = recordsPending_;
    // Free records are only worth their name once durable.
    writeDurable_ = durableAsked_ || runCount_ != 0;
    durableAsked_ = false;
    recordsPending_ = false;
    writtenRuns_ = 0;
    if (!flushWrites_ && !writeDurable_) {
        flushEnded(false);
        return;
    }
    if (flushWrites_) {
        // The write carries the page as it is now. A record added from here
        // on may describe frame data the drive flush below does not cover,
        // and goes out with the next write.
        pageSectors_ = currentBlock_ + 1;
        memcpy(written_, page_, pageSectors_ * kBlockBytes);
        writtenRuns_ = runCount_;
        // Only the last run can still grow while the write is out, so its length now is all that
        // is needed to tell later which frames the write covered.
        writtenLastRunCount_ = runCount_ != 0 ? runs_[runCount_ - 1].count : 0;
    }
    // Frames destaged since the volume's last flush may not be recorded free
    // before that volume holds their data durably.
    if (flushWrites_ && anyDestageBit_) {
        for (ULONG r = 0; r < writtenRuns_; ++r) {
            bool needed = false;
            for (ULONG f = runs_[r].first; f < runs_[r].first + runs_[r].count; f += kNvcFramesPerPrb) {
                needed |= destageFlushNeeded(f / kNvcFramesPerPrb);
            }
            if (needed) {
                host::logPrint(4, "NvCacheMdMgr::flushDeltaLogRecBody: Destage flush is still needed for PRB %d!!\n",
                               static_cast<int>(runs_[r].first / kNvcFramesPerPrb));
                // Cleared before the volume flush is issued and not when it ends, so that a bit
                // set for a destage finishing meanwhile is kept for a later write.
                resetAllDestageFlushNeeded();
                if (client_ != nullptr &&
                    client_->flushAcceleratedVolume(QobEvent{&NvCacheDeltaLog::volumeFlushed, this, 0})) {
                    return;
                }
                break;
            }
        }
    }
    volumeFlushed(this, 0);
}

// Second step of a round, reached as a callback or directly from startFlush when the volume needs
// no flush. A durable round without records comes through here too, for the drive flush alone.
void NvCacheDeltaLog::volumeFlushed(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    // The records describe frame data that may still sit in the drive's
    // cache, and a drive may put a later write on the medium before an
    // earlier one: a record that got there first would make a frame valid
    // over data it never received. So the drive's cache is flushed before
    // every log write, durable or not; FUA on the log block itself only
    // makes that block durable.
    if (!self->startOnDisk(self->syncReq_, QobIoCmd::Synchronize, 0, 0, 0, nullptr, &NvCacheDeltaLog::syncDone)) {
        self->flushEnded(true);
    }
}

void NvCacheDeltaLog::syncDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    if (requestFailed(self->syncReq_)) {
        host::logPrint(3, "NvCacheMdMgr::flushDeltaLogRecBody: SYNCHRONIZE CACHE of the cache device FAILED\n");
        self->flushEnded(true);
        return;
    }
    // With no records to write, the drive flush was the whole job.
    if (!self->flushWrites_) {
        self->flushEnded(false);
        return;
    }
    self->writePage();
}

void NvCacheDeltaLog::writePage() {
    pieceCount_ = planWrite(nextNba_, pageSectors_, areaStart_, areaSectors_, pieces_);
    pieceIndex_ = 0;
    startPiece();
}

// The pieces go out one after the other because they share logReq_. Durability is decided per
// round, so both pieces of a wrapped write get the same flags.
void NvCacheDeltaLog::startPiece() {
    const Piece& piece = pieces_[pieceIndex_];
    const UCHAR flags = writeDurable_ ? kMdrDurable : kMdrNormal;
    if (!startOnDisk(logReq_, QobIoCmd::Write, flags, piece.nba, piece.sectors * kBlockBytes,
                     written_ + piece.firstBlock * kBlockBytes, &NvCacheDeltaLog::pieceDone)) {
        pieceDone(this, 0);
    }
}

void NvCacheDeltaLog::pieceDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    if (requestFailed(self->logReq_)) {
        host::logPrint(3, "NvCacheMdMgr::flushMdDeltaBlockDone: Writing MdDeltaLog to %s FAILED\n",
                       self->md_->cacheDisk() != nullptr ? self->md_->cacheDisk()->serial : "");
        self->flushEnded(true);
        return;
    }
    ++self->writes_;
    if (++self->pieceIndex_ < self->pieceCount_) {
        self->startPiece();
        return;
    }
    // Read before handBackWrittenRuns, which sets writtenRuns_ to 0.
    const bool freedAny = self->writtenRuns_ != 0;
    self->handBackWrittenRuns();
    self->settlePage(freedAny);
    self->flushEnded(false);
}

void NvCacheDeltaLog::handBackWrittenRuns() {
    // Frames the write recorded free are free on the device now; those
    // recorded since it went out wait for the next one.
    if (writtenRuns_ == 0) return;
    ULONG handed = 0;
    for (ULONG r = 0; r < writtenRuns_; ++r) {
        const ULONG count = r + 1 == writtenRuns_ ? writtenLastRunCount_ : runs_[r].count;
        if (client_ != nullptr) client_->framesFreed(runs_[r].first, count);
        handed += count;
    }
    ULONG kept = 0;
    const Run last = runs_[writtenRuns_ - 1];
    // A run the write carried may have grown since.
    if (last.count > writtenLastRunCount_) {
        // If the write carried {200, 5} and the run has since grown to 8, frames 200 to 204 are
        // handed back and {205, 3} waits for the next write.
        runs_[kept++] = Run{last.first + writtenLastRunCount_, last.count - writtenLastRunCount_};
    }
    for (ULONG r = writtenRuns_; r < runCount_; ++r) runs_[kept++] = runs_[r];
    runCount_ = kept;
    framesRecordedFree_ = framesRecordedFree_ > handed ? framesRecordedFree_ - handed : 0;
    writtenRuns_ = 0;
}

// Decides where the next records and the next write go once the page is on the device. If three
// blocks went out at NBA 1000 and the last still has room with nothing freed, that block becomes
// block 0 and the next write starts at 1002, over its earlier state. Had it been full and
// unchanged, an empty page would follow at 1003.
void NvCacheDeltaLog::settlePage(bool freedAny) {
    const ULONG part = pageSectors_ - 1;  // the last block the write carried
    // The page only grows while a write is out; one opened anew meanwhile
    // starts where its opening put it.
    if (currentBlock_ < part) return;
    const bool changed =
        currentBlock_ != part || memcmp(block(part), written_ + part * kBlockBytes, kBlockBytes) != 0;
    ULONG next = nextNba_ + pageSectors_;
    if (!changed && (freedAny || part + 1 == kPageBlocks || blockFull())) {
        // Nothing came in while the write was out: the next records start a
        // fresh block after it. A frame handed back now so gets its next
        // record in a later block than its free record, and a reader that
        // applies a block's records before its free frames never sees a reuse
        // undone by the free record before it.
        currentBlock_ = 0;
        initBlock(0);
    } else {
        // The part block is written again, in place, next time, with what
        // was added to it and after it while the write was out.
        const ULONG recBytes = recBytes_;
        const ULONG lastRun = lastRunOffset_;
        const ULONG blocks = currentBlock_ - part + 1;
        if (part != 0) memmove(block(0), block(part), blocks * kBlockBytes);
        currentBlock_ = blocks - 1;
        recBytes_ = recBytes;
        lastRunOffset_ = lastRun;
        next -= 1;
        // The freed frames may be reused from now on, and their new records must land in a later
        // block than their free records, so the kept block takes no more.
        if (freedAny && currentBlock_ == 0) closeCurrRecAndSkipToNext();
    }
    // The position wraps by the ring's length: 0xC130 becomes 0x130.
    if (next >= areaEnd()) next -= areaSectors_;
    nextNba_ = next;
}

// Posts instead of calling, so a waiter that asks for another flush does not re-enter the code
// that is ending this one.
void NvCacheDeltaLog::postWaiters(QobEvent* list, ULONG& count, ULONG_PTR what) {
    for (ULONG i = 0; i < count; ++i) {
        if (list[i].callback != nullptr) engine_->eventQueue().post(list[i].callback, list[i].argument1, what);
    }
    count = 0;
}

void NvCacheDeltaLog::postIdle() {
    if (idleListener_.callback != nullptr) engine_->eventQueue().post(idleListener_);
}

// Reports to the waiters of this round, then serves those that came in meanwhile, even after a
// failure. A generation switch is begun only when none is waiting and the round succeeded; until
// then switchAsked_ stays set.
void NvCacheDeltaLog::flushEnded(bool failed) {
    if (failed) {
        flushFailed_ = true;
        deviceFailed_ = true;
        if (client_ != nullptr) client_->cacheDeviceFailed();
    }
    postWaiters(serving_, servingCount_, failed ? NvcLogNotify::Failed : NvcLogNotify::Written);
    if (pendingCount_ != 0) {
        startFlush();
        return;
    }
    // Must be cleared before a switch starts, because endSwitch launches the flushes that waited
    // for it only if no flush is marked as running.
    flushRunning_ = false;
    if (!failed && (switchAsked_ || usedSectors() > threshold_)) {
        switchAsked_ = false;
        startGeneration();
    }
    if (!switchRunning_) postIdle();
}

ULONG NvCacheDeltaLog::usedSectors() const {
    // When the position has wrapped, the ring's length is added: start 0xC000 and next 0x200 give
    // 0x200 sectors, 0x130 up to the end and 0xD0 from 0x130 on. Equal positions count as 0, so a
    // completely full ring would read as empty.
    return nextNba_ >= startNba_ ? nextNba_ - startNba_ : nextNba_ + areaSectors_ - startNba_;
}

// ---------------------------------------------------------------- generations

void NvCacheDeltaLog::startGeneration() {
    // Without a packed copy writer there is nothing to base a new generation on, and the log stays
    // in the current one.
    if (packed_ == nullptr) {
        return;
    }
    switchRunning_ = true;
    oldGeneration_ = generation_;
    oldNextNba_ = nextNba_;
    generation_ = oldGeneration_ + 1;
    ULONG next = nextNba_;
    // A page that is not empty may have its first block on the device at nextNba_, since
    // settlePage goes back for a part-filled block. The new generation then starts one sector
    // further on, so as not to overwrite it.
    if (currentBlock_ != 0 || recBytes_ != 0 || word(0, kWordsOffset) != 0) {
        next = next + 1 >= areaEnd() ? areaStart_ : next + 1;
    }
    nextNba_ = next;
    newStartNba_ = next;
    currentBlock_ = 0;
    initBlock(0);
    host::logPrint(4, "NvCacheMdMgr::initNextGenLog: NvCacheMdMgr::initNextGenLog switching to gen# %d, Nba %08x\n",
                   static_cast<int>(generation_), static_cast<unsigned>(newStartNba_));
    if (!packed_->writePacked(QobEvent{&NvCacheDeltaLog::packedWritten, this, 0})) {
        endSwitch(true);
    }
}

void NvCacheDeltaLog::packedWritten(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    if (what == NvcPmdNotify::Unit) {
        return;
    }
    if (what != NvcPmdNotify::Complete) {
        self->endSwitch(true);
        return;
    }
    // The copy must be on the medium before a header names it.
    if (!self->startOnDisk(self->syncReq_, QobIoCmd::Synchronize, 0, 0, 0, nullptr, &NvCacheDeltaLog::switchSynced)) {
        self->endSwitch(true);
    }
}

// The new start, copy and generation change together in the image and go out in one header write.
// That write is what commits the switch; before it, the device's header still names the old
// generation.
void NvCacheDeltaLog::switchSynced(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    if (requestFailed(self->syncReq_)) {
        self->endSwitch(true);
        return;
    }
    NvCacheLayout& layout = self->md_->image().layout;
    layout.generationStartNba = self->newStartNba_;
    layout.packedSelector = layout.packedSelector != 0 ? 0 : 1;
    layout.deltaLogGeneration = self->generation_;
    self->md_->writeCacheMdHdr(QobEvent{&NvCacheDeltaLog::switchHeaderWritten, self, 0});
}

void NvCacheDeltaLog::switchHeaderWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    if (self->md_->headerWriteFailed()) {
        // Either header may be on the device; both name complete state.
        NvCacheLayout& layout = self->md_->image().layout;
        layout.generationStartNba = self->startNba_;
        // Toggling a second time undoes the change made in switchSynced.
        layout.packedSelector = layout.packedSelector != 0 ? 0 : 1;
        layout.deltaLogGeneration = self->oldGeneration_;
        self->endSwitch(true);
        return;
    }
    // Moved only once the header is written, so usedSectors then counts from the new generation's
    // first sector.
    self->startNba_ = self->newStartNba_;
    self->endSwitch(false);
}

void NvCacheDeltaLog::endSwitch(bool failed) {
    if (failed) {
        // The old generation stays: its blocks go on where they stopped.
        host::logPrint(3, "NvCacheMdMgr::nextGenPmdWritten: new generation %d FAILED, generation %d kept\n",
                       static_cast<int>(generation_), static_cast<int>(oldGeneration_));
        generation_ = oldGeneration_;
        nextNba_ = oldNextNba_;
        setWord(0, 0, generation_);
        setWord(0, kTailGenOffset, generation_);
        deviceFailed_ = true;
        if (client_ != nullptr) client_->cacheDeviceFailed();
    }
    switchRunning_ = false;
    // Flush requests made during the switch were only queued and are started here, whether it
    // succeeded or not.
    if (pendingCount_ != 0 && !flushRunning_) {
        startFlush();
        return;
    }
    if (!flushRunning_) postIdle();
}

// ---------------------------------------------------------------- trim

NvcTrimResult NvCacheDeltaLog::coldStartAllowed(const NvCacheControlData& header) {
    // Applies the dirty-mark test of trim() to a given header. Started only means that nothing
    // stands in the way; no request is sent.
    return (header.dirtyWord & kNvcDirtyBit) != 0 ? NvcTrimResult::DirtyMark : NvcTrimResult::Started;
}

// Discards the entire contents of the cache device. It uses syncReq_, so it must be called while
// neither a flush nor a switch is running. Only Started is followed by the completion; the other
// results are final.
NvcTrimResult NvCacheDeltaLog::trim(const QobEvent& completion) {
    Disk* disk = md_->cacheDisk();
    if (disk == nullptr) {
        return NvcTrimResult::NoDevice;
    }
    // A dirty mark the boot firmware did not clear means the log was never
    // replayed: the drive may hold the only copy of the volume's newest data.
    if ((md_->image().dirtyWord & kNvcDirtyBit) != 0) {
        host::logPrint(2, "NvCacheMdMgr::trim: cache device %s still marked dirty, trim refused\n", disk->serial);
        return NvcTrimResult::DirtyMark;
    }
    // The block count in the descriptor is a 32-bit field, and one descriptor has to cover the
    // whole drive.
    if (disk->capacity > 0xFFFFFFFFull) {
        return NvcTrimResult::TooLarge;
    }
    memset(trimBuffer_, 0, kTrimListBytes);
    // The list is an 8-byte header and one 16-byte descriptor, 24 bytes in all. The data length
    // does not count its own two bytes, hence 22; the descriptor holds an 8-byte start of 0 and
    // then the number of blocks.
    trimBuffer_[1] = 22;  // UNMAP data length
    trimBuffer_[3] = 16;  // block descriptor data length
    putBe32(trimBuffer_ + 8, 0);
    putBe32(trimBuffer_ + 12, 0);
    putBe32(trimBuffer_ + 16, static_cast<ULONG>(disk->capacity));
    trimCompletion_ = completion;
    if (!startOnDisk(syncReq_, QobIoCmd::Trim, kMdrNormal, 0, kTrimListBytes, trimBuffer_, &NvCacheDeltaLog::trimDone)) {
        // A request that could not be started is reported through the completion, while the return
        // value stays Started.
        engine_->eventQueue().post(completion.callback, completion.argument1, NvcLogNotify::Failed);
    }
    return NvcTrimResult::Started;
}

void NvCacheDeltaLog::trimDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheDeltaLog*>(context);
    const ULONG_PTR what = requestFailed(self->syncReq_) ? NvcLogNotify::Failed : NvcLogNotify::Written;
    self->engine_->eventQueue().post(self->trimCompletion_.callback, self->trimCompletion_.argument1, what);
}
