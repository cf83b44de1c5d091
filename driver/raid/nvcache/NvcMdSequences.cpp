/*
 * Runs the metadata sequences as chains of callbacks, one sequence at a time, with running_,
 * completion_, mapBuffer_ and the cursors shared by the steps of whichever is active. Start-up
 * goes through the map replay, boot log, extent log and header reset; input that is missing or
 * fails a check passes control to the next step, while a failed log or header write ends the chain
 * as Failed. Reads go through readThrough, which copies the manager's buffer into mapBuffer_ and
 * then calls the step's own continuation. The chains finish in end, which posts the stored
 * completion.
 */
#include "raid/nvcache/NvcMdSequences.h"

#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheDeltaLog.h"
#include "raid/nvcache/NvCacheMdMgr.h"

namespace {
constexpr ULONG kHeaderSectors = 32;  // both header copies
}  // namespace

// The map buffer is allocated once and reused by the sequences. The steps use it without a null
// check, so ok() has to be consulted before a sequence is started.
NvcMdSequences::NvcMdSequences(RaidQob* engine, NvCacheMdMgr* md, NvCacheDeltaLog* log, LruManager* frames)
    : engine_(engine), md_(md), log_(log), frames_(frames), bootPass_(*frames) {
    mapBuffer_ = static_cast<UCHAR*>(engine->memory.newNonCached(NvcMap::kBufferBytes));
}

// ---------------------------------------------------------------- reading through the buffer

void NvcMdSequences::readThrough(ULONG nba, ULONG bytes, QobEventCallback then) {
    // The parameters are parked in members because the buffer may be granted later, through
    // readHeld. `bytes` must not exceed NvcMap::kBufferBytes, as the copy in readDone is bounded
    // by readBytes_ alone. mapBytes_ starts at 0, so a continuation sees 0 on any path that copies
    // nothing.
    readNba_ = nba;
    readBytes_ = bytes;
    readThen_ = then;
    mapBytes_ = 0;
    if (!md_->acquireMdIoBuffer(NvCacheMdMgr::kMdIoBufPages, QobEvent{&NvcMdSequences::readHeld, this, 0})) {
        // Without a buffer the continuation runs at once, inside this call, and finds mapBytes_ at
        // 0 just as after a failed read.
        then(this, 0);
    }
}

void NvcMdSequences::readHeld(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    self->md_->setMdIoNba(self->readNba_);
    self->md_->readMdIoBuffer(self->readBytes_, QobEvent{&NvcMdSequences::readDone, self, 0});
}

void NvcMdSequences::readDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    // Copied out whole and the buffer returned at once: the checks and the
    // walks below never look at the pages again.
    memset(self->mapBuffer_, 0, NvcMap::kBufferBytes);
    if (!self->md_->mdReadFailed()) {
        self->md_->setMdIoCursor(0);
        for (ULONG at = 0; at < self->readBytes_; at += kMemoryPageBytes) {
            // The last piece may be shorter than a page: with 4096-byte pages, 10000 bytes are
            // copied as 4096, 4096 and 1808.
            const ULONG length = self->readBytes_ - at < kMemoryPageBytes ? self->readBytes_ - at : kMemoryPageBytes;
            const UCHAR* page = self->md_->getMdIoBufPtr(length);
            // Stopping here leaves mapBytes_ at the bytes copied so far, and the continuation
            // hands that length to its check or reader, so a partial read is not taken for a whole
            // one.
            if (page == nullptr) break;
            memcpy(self->mapBuffer_ + at, page, length);
            self->mapBytes_ = at + length;
        }
    } else {
        host::logPrint(3, "NvCacheMdMgr::readMdIoBufferDone: Reading MdIo Buffer to %s FAILED\n",
                       self->md_->cacheDisk() != nullptr ? self->md_->cacheDisk()->serial : "");
    }
    self->md_->releaseMdIoBuffer();
    self->readThen_(self, 0);
}

// ---------------------------------------------------------------- the map at save

bool NvcMdSequences::refuseWhileRunning(const QobEvent& completion) {
    if (!running_) {
        return false;
    }
    // One sequence at a time: the one running keeps its own continuation.
    host::logPrint(2, "NvCacheMdMgr: a metadata sequence is already running, the new one is refused\n");
    // The refusal is posted with the caller's own completion and leaves completion_ alone, which
    // still belongs to the running sequence. That is why callers make this test before they store
    // anything.
    if (completion.callback != nullptr) {
        engine_->eventQueue().post(completion.callback, completion.argument1, NvcSeqResult::Failed);
    }
    return true;
}

void NvcMdSequences::writeCleanPrbMap(ULONG reserve, const QobEvent& completion) {
    if (refuseWhileRunning(completion)) {
        return;
    }
    completion_ = completion;
    // A header without a map place counts as success: the sequence ends as Done with nothing
    // written.
    if (md_->image().cleanMapNba == 0) {
        end(NvcSeqResult::Done);
        return;
    }
    // mapUsed_ carries the reserve to mapBufferHeld here; during the start-up replay the same
    // member holds the number of used entries instead.
    mapUsed_ = reserve;
    running_ = true;
    if (!md_->acquireMdIoBuffer(NvCacheMdMgr::kMdIoBufPages, QobEvent{&NvcMdSequences::mapBufferHeld, this, 0})) {
        end(NvcSeqResult::Failed);
    }
}

void NvcMdSequences::mapBufferHeld(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    // The map is built in mapBuffer_ first and then copied into the shared buffer. A build that
    // yields 0 bytes, or a copy that is refused, gives the shared buffer back before the sequence
    // fails, so that other holders can go on.
    const ULONG bytes = nvcBuildCleanPrbMap(self->mapBuffer_, NvcMap::kBufferBytes, self->frames_->promoBlkSet,
                                            self->frames_->frameHdr(0), self->mapUsed_,
                                            self->md_->image().layout.firstFrameNba);
    self->md_->setMdIoCursor(0);
    if (bytes == 0 || !self->md_->putMdIoBuf(self->mapBuffer_, bytes)) {
        self->md_->releaseMdIoBuffer();
        self->end(NvcSeqResult::Failed);
        return;
    }
    // The 32-bit value at byte 24 of the built map is kept in mapNext_ until mapWritten turns it
    // into the header's sector count. memcpy avoids assuming an aligned, typed buffer.
    memcpy(&self->mapNext_, self->mapBuffer_ + 24, 4);
    self->md_->setMdIoNba(self->md_->image().cleanMapNba);
    self->md_->flushMdIoBuffer(QobEvent{&NvcMdSequences::mapWritten, self, 0});
}

void NvcMdSequences::mapWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    self->md_->releaseMdIoBuffer();
    if (self->md_->mdWriteFailed()) {
        // The header keeps naming the map it named before, or none.
        self->end(NvcSeqResult::Failed);
        return;
    }
    // The header image changes only after the map write has succeeded, and the header goes out
    // after the map, so it does not give a size for a map that failed to be written.
    NvCacheControlData& h = self->md_->image();
    h.cleanMapSectors = NvcMap::sizeSectors(self->mapNext_);
    h.usedPrbExtents = 0;
    self->md_->writeCacheMdHdr(QobEvent{&NvcMdSequences::mapHeaderWritten, self, 0});
}

void NvcMdSequences::mapHeaderWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    self->end(self->md_->headerWriteFailed() ? NvcSeqResult::Failed : NvcSeqResult::Done);
}

// ---------------------------------------------------------------- start-up

void NvcMdSequences::processPreOs(bool afterResume, const QobEvent& completion) {
    if (refuseWhileRunning(completion)) {
        return;
    }
    completion_ = completion;
    afterResume_ = afterResume;
    running_ = true;
    report_ = NvcPreOsReport{};
    const USHORT state = md_->image().layout.preOsState;
    const bool dumpRan = state == NvcPreOsState::DumpOpened || state == NvcPreOsState::DumpFinalised;
    // After a resume, a pre-OS state other than the two dump states skips all input and goes
    // straight to the reset. With a dump state the map comes first, so the PRBs the dump path used
    // are emptied before the boot log can bring in frames. A load at start enters at the boot log
    // and does not replay the map.
    if (afterResume && !dumpRan) {
        stepReset();
        return;
    }
    if (afterResume) {
        stepMap();
        return;
    }
    stepBootLog();
}

void NvcMdSequences::stepMap() {
    const NvCacheControlData& h = md_->image();
    if (h.usedPrbExtents == 0 || h.cleanMapNba == 0 || h.cleanMapSectors == 0) {
        mapEnd();
        return;
    }
    report_.mapTried = true;
    // The cast makes the multiplication 64-bit, so the end of a large frame table cannot wrap
    // before it is compared with the map's place.
    const ULONG64 framesEnd = h.layout.firstFrameNba + static_cast<ULONG64>(md_->frameCount()) * kNvcFrameSectors;
    const ULONG64 drive = md_->cacheDisk() != nullptr ? md_->cacheDisk()->capacity : 0;
    report_.map = nvcCheckMapPlace(h.cleanMapNba, h.cleanMapSectors, h.usedPrbExtents, framesEnd, drive);
    if (report_.map != NvcMapCheck::Valid) {
        mapEnd();
        return;
    }
    readThrough(h.cleanMapNba, h.cleanMapSectors * kNvcSectorBytes, &NvcMdSequences::mapRead);
}

void NvcMdSequences::mapRead(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    const NvCacheControlData& h = self->md_->image();
    ULONG entries = 0;
    // The place check before the read covered only the header's numbers; this one judges the
    // contents that arrived. Either failure drops the map and continues at mapEnd rather than
    // failing the start-up.
    self->report_.map = self->mapBytes_ == 0
                            ? NvcMapCheck::ShortRead
                            : nvcCheckCleanPrbMap(self->mapBuffer_, self->mapBytes_, h.usedPrbExtents,
                                                  h.layout.firstFrameNba, self->frames_->promoBlkSet.prbCount,
                                                  &entries);
    if (self->report_.map != NvcMapCheck::Valid) {
        self->mapEnd();
        return;
    }
    self->mapUsed_ = h.usedPrbExtents;
    self->mapNext_ = 0;
    mapReplayResume(self, 0);
}

// Entered directly with 0 for the first round, then again as the log's notification each time the
// replay had to stop early. mapNext_ is the resume point: with 300 used entries and a first round
// that stops at 120, the next starts at 120, and the report adds 120 and then 180.
void NvcMdSequences::mapReplayResume(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvcMdSequences*>(context);
    if (what == NvcLogNotify::Failed) {
        self->end(NvcSeqResult::Failed);
        return;
    }
    const ULONG from = self->mapNext_;
    self->mapNext_ = nvcReplayUsedMapEntries(self->mapBuffer_, from, self->mapUsed_,
                                             self->md_->image().layout.firstFrameNba, self->frames_->frameHdrSet,
                                             self->frames_->frameHdr(0), *self->log_, &self->report_.mapSectors);
    self->report_.mapEntriesReplayed += self->mapNext_ - from;
    if (self->mapNext_ < self->mapUsed_) {
        self->log_->closeBlockOrFlush(QobEvent{&NvcMdSequences::mapReplayResume, self, 0});
        return;
    }
    // The emptied PRBs are durable, in a generation whose packed copy holds
    // them, before the header forgets the map.
    if (!self->log_->flushWithRequest(QobEvent{&NvcMdSequences::mapFlushed, self, 0}, true, true)) {
        self->end(NvcSeqResult::Failed);
    }
}

void NvcMdSequences::mapFlushed(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvcMdSequences*>(context);
    if (what != NvcLogNotify::Written) {
        self->end(NvcSeqResult::Failed);
        return;
    }
    self->mapEnd();
}

// Shared exit of the map step, whether the map was replayed or skipped. Only the image in memory
// is cleared here; the header write comes with stepReset.
void NvcMdSequences::mapEnd() {
    NvCacheControlData& h = md_->image();
    h.usedPrbExtents = 0;
    h.cleanMapSectors = 0;
    stepBootLog();
}

void NvcMdSequences::stepBootLog() {
    const NvCacheLayout& layout = md_->image().layout;
    const ULONG64 drive = md_->cacheDisk() != nullptr ? md_->cacheDisk()->capacity : 0;
    // The pass must be begun before any run is processed, so begin comes first; the place is
    // checked only when begin accepts the layout flags.
    if (!bootPass_.begin(layout.flags) || !nvcBootLogPlaceOk(layout.bootLogNba, layout.bootLogSectors, drive)) {
        stepExtentLog();
        return;
    }
    report_.bootLogTried = true;
    readThrough(layout.bootLogNba, layout.bootLogSectors * kNvcSectorBytes, &NvcMdSequences::bootLogRead);
}

void NvcMdSequences::bootLogRead(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    // A failed read ends the record loop with nothing processed; what the
    // pass promoted so far (nothing) is still logged.
    NvcBootLogReader reader(self->mapBuffer_, self->mapBytes_, self->frames_->freeKeyLimit());
    NvcSegmentRun run;
    while (reader.next(&run)) {
        // Counted before processing, so the run on which the pass stops is included in the report.
        ++self->report_.bootLogRuns;
        if (!self->bootPass_.processRun(run)) break;
    }
    host::logPrint(4, "NvCacheMdMgr::oromLogPostProcessDone: postProcessOromLog: %llx frames have been missed.\n",
                   static_cast<unsigned long long>(self->bootPass_.counts().missed));
    host::logPrint(4, "NvCacheMdMgr::oromLogPostProcessDone: postProcessOromLog: %d frames have been inserted into cache\n",
                   static_cast<int>(self->bootPass_.counts().inserted));
    // A null cursor makes logPromoted start from the beginning. bootLogResume passes the same
    // cursor back on every round, so it must not be reset between them.
    self->bootCursor_ = nullptr;
    bootLogResume(self, 0);
}

void NvcMdSequences::bootLogResume(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvcMdSequences*>(context);
    if (what == NvcLogNotify::Failed) {
        self->end(NvcSeqResult::Failed);
        return;
    }
    // False means that promoted frames are still to be recorded; closing the block or flushing
    // brings control back here to continue. The pending flag is cleared only after the last round,
    // so a log failure leaves it set.
    if (!self->bootPass_.logPromoted(*self->log_, &self->bootCursor_)) {
        self->log_->closeBlockOrFlush(QobEvent{&NvcMdSequences::bootLogResume, self, 0});
        return;
    }
    self->report_.bootLog = self->bootPass_.counts();
    // Taken in: the same log must not be taken again at the next start.
    self->md_->image().layout.flags &= ~NvcLayoutFlag::BootLogPending;
    self->stepExtentLog();
}

void NvcMdSequences::stepExtentLog() {
    const NvCacheLayout& layout = md_->image().layout;
    const bool dumpRan = layout.preOsState == NvcPreOsState::DumpOpened || layout.preOsState == NvcPreOsState::DumpFinalised;
    const ULONG64 drive = md_->cacheDisk() != nullptr ? md_->cacheDisk()->capacity : 0;
    // Tested again because a load at start reaches this step whatever the pre-OS state is. The
    // step follows the boot log so that the ranges the dump path wrote are also applied to frames
    // that log has just added.
    if (!dumpRan) {
        stepReset();
        return;
    }
    report_.extentLogTried = true;
    // Preset so that a log whose place is rejected below is reported as a short read.
    report_.extentLog = NvcExtLogCheck::ShortRead;
    // The log must lie behind both header copies and end within the drive. Without a cache disk
    // `drive` is 0, so even a log at sector 32 ends beyond it and the step is skipped.
    if (layout.extentLogNba < kHeaderSectors || layout.extentLogNba + static_cast<ULONG64>(NvcExtLog::kSectors) > drive) {
        stepReset();
        return;
    }
    readThrough(layout.extentLogNba, NvcExtLog::kBytes, &NvcMdSequences::extentLogRead);
}

void NvcMdSequences::extentLogRead(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    ULONG extents = 0;
    self->report_.extentLog = nvcCheckExtentLog(self->mapBuffer_, self->mapBytes_, &extents);
    if (self->report_.extentLog == NvcExtLogCheck::Valid) {
        self->report_.extents = nvcApplyExtentLog(self->mapBuffer_, extents, self->frames_->frameHdrSet,
                                                  self->frames_->freeKeyLimit(), &NvcMdSequences::dirtyCleared, self);
    }
    self->stepReset();
}

// Callback handed to nvcApplyExtentLog, with this object as its context, so that the dirty
// accounting of the frame's PRB follows the change made to the frame.
void NvcMdSequences::dirtyCleared(void* context, NvCacheFrameHdr* frame) {
    static_cast<NvcMdSequences*>(context)->frames_->adjustPrbDirty(frame, false);
}

// Start-up ends here unless the log failed; in that case end is called directly and the pre-OS
// state is not reset.
void NvcMdSequences::stepReset() {
    md_->resetPreOsStateAndWriteMdHdr(QobEvent{&NvcMdSequences::headerWritten, this, 0});
}

void NvcMdSequences::headerWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    self->end(self->md_->headerWriteFailed() ? NvcSeqResult::Failed : NvcSeqResult::Done);
}

// ---------------------------------------------------------------- extent log reset

void NvcMdSequences::resetExtentLog(const QobEvent& completion) {
    if (refuseWhileRunning(completion)) {
        return;
    }
    completion_ = completion;
    running_ = true;
    if (!md_->acquireMdIoBuffer(1, QobEvent{&NvcMdSequences::resetHeld, this, 0})) {
        end(NvcSeqResult::Failed);
    }
}

void NvcMdSequences::resetHeld(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    // The cursor is rewound because the buffer is shared and its position may be left over from an
    // earlier use. A single sector is zeroed, which is why one page was enough to ask for.
    self->md_->setMdIoCursor(0);
    UCHAR* sector = self->md_->getMdIoBufPtr(kNvcSectorBytes);
    if (sector == nullptr) {
        self->md_->releaseMdIoBuffer();
        self->end(NvcSeqResult::Failed);
        return;
    }
    memset(sector, 0, kNvcSectorBytes);
    self->md_->setMdIoNba(self->md_->image().layout.extentLogNba);
    self->md_->flushMdIoBuffer(QobEvent{&NvcMdSequences::resetWritten, self, 0});
}

void NvcMdSequences::resetWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcMdSequences*>(context);
    self->md_->releaseMdIoBuffer();
    self->end(self->md_->mdWriteFailed() ? NvcSeqResult::Failed : NvcSeqResult::Done);
}

void NvcMdSequences::end(ULONG_PTR what) {
    // Cleared before the completion is posted, so the continuation can start the next sequence
    // without being refused. The completion goes through the event queue and is not called from
    // here; without a callback the sequence just ends.
    running_ = false;
    if (completion_.callback != nullptr) {
        engine_->eventQueue().post(completion_.callback, completion_.argument1, what);
    }
}
