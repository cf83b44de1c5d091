#include "raid/nvcache/NvcLogFrameJob.h"

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheDeltaLog.h"

namespace {
// A block takes at least this many records of any kind.
constexpr ULONG kRecordsPerBlock = 20;
constexpr ULONG kLargestRecord = 24;
// After a flush the current block may still hold a partly filled block's
// records: a job needing more than this could wait for room for ever.
constexpr ULONG kRecordsAfterFlush = (NvCacheDeltaLog::kPageBlocks - 1) * kRecordsPerBlock;
static_assert(NvcLogFrameJob::kMaxJobRecords <= kRecordsAfterFlush);
}  // namespace

NvcLogFrameJob::NvcLogFrameJob(NvCacheDeltaLog* log, LruManager* frames)
    : log_(log), frames_(frames) {
    log_->setIdleListener(QobEvent{&NvcLogFrameJob::logIdle, this, 0});
}

bool NvcLogFrameJob::frameInTable(ULONG frame) const { return frame < frames_->allocatedFrames; }

bool NvcLogFrameJob::notEnoughSpaceInDeltaLogBlock(ULONG records) const {
    const ULONG blocks = NvCacheDeltaLog::kPageBlocks - log_->currentBlock();
    const ULONG room = blocks * kRecordsPerBlock + log_->currentBlockFreeBytes() / kLargestRecord;
    return room < kRecordsPerBlock + records + 1;
}

void NvcLogFrameJob::logFrameJob(NvcLogRequest* request, const QobEvent& completion) {
    request->completion = completion;
    request->logger = this;
    request->nextDeferred = nullptr;
    // The job's frame numbers and counts come from the frame table and the
    // host's request: bounds first, a refused job fails rather than writing a
    // record that names a frame that does not exist.
    const bool multi = request->kind == NvcLogJobKind::Read || request->kind == NvcLogJobKind::Write;
    const ULONG count = multi ? request->frameCount : 1;
    const ULONG records = compactRecord(request) ? 1 : count;
    const bool sound = request->kind != NvcLogJobKind::Range && request->kind <= NvcLogJobKind::Wipe && count != 0 &&
                       count <= 0xFFFF && records <= kMaxJobRecords && frameInTable(request->firstFrame) &&
                       count <= frames_->allocatedFrames - request->firstFrame;
    if (!sound) {
        host::logPrint(2, "NvCacheMdMgr::logFrameJob: job kind %d, frame %lu, %lu frames refused\n",
                       static_cast<int>(request->kind), static_cast<unsigned long>(request->firstFrame),
                       static_cast<unsigned long>(count));
        finish(request, NvcLogJobResult::Failed);
        return;
    }
    if (log_->deviceFailed()) {
        finish(request, NvcLogJobResult::Failed);
        return;
    }
    if (deferredHead_ != nullptr || log_->flushRunning() || log_->switchRunning()) {
        pushBack(request);
        return;
    }
    logFrameJobBody(request);
}

bool NvcLogFrameJob::logFrameJobBody(NvcLogRequest* request) {
    const bool multi = request->kind == NvcLogJobKind::Read || request->kind == NvcLogJobKind::Write;
    const ULONG count = multi ? request->frameCount : 1;
    const ULONG records = compactRecord(request) ? 1 : count;
    if (notEnoughSpaceInDeltaLogBlock(records) && !log_->recordsPending()) {
        // Nothing to write, so no flush would make room: waiting for one
        // would go round for ever.
        host::logPrint(2, "NvCacheMdMgr::notEnoughSpaceInDeltaLogBlock: no room for %lu records in a written page\n",
                       static_cast<unsigned long>(records));
        finish(request, NvcLogJobResult::Failed);
        return true;
    }
    if (notEnoughSpaceInDeltaLogBlock(records) || !addRecords(request)) {
        // First in line again once the flush made room.
        pushFront(request);
        log_->flushWithRequest(QobEvent{}, false);
        return false;
    }
    refillFreePrbs();
    if (request->durable) {
        if (!log_->flushWithRequest(QobEvent{&NvcLogFrameJob::durableWritten, request, 0}, true)) {
            finish(request, NvcLogJobResult::Failed);
        }
        return true;
    }
    finish(request, NvcLogJobResult::Recorded);
    return true;
}

NvcPackedEntry NvcLogFrameJob::recordFrame(ULONG frame, bool clearZeroFillOnly) {
    NvCacheFrameHdr* header = frames_->frameHdr(frame);
    header->setZeroFill(false);
    return clearZeroFillOnly ? NvcPackedEntry{} : nvcToPackedEntry(*header);
}

bool NvcLogFrameJob::addRecords(const NvcLogRequest* request) {
    const ULONG first = request->firstFrame;
    if (request->kind == NvcLogJobKind::Demote) {
        return log_->addFrameRecord(NvcLogRec::FrameState, first, recordFrame(first, false));
    }
    const bool multi = request->kind == NvcLogJobKind::Read || request->kind == NvcLogJobKind::Write;
    const ULONG count = multi ? request->frameCount : 1;
    const UCHAR type = request->assignsSegment ? NvcLogRec::Frame : NvcLogRec::FrameState;
    if (count == 1) {
        recordFrame(first, true);
        return log_->addFrameRecord(type, first, request->entry);
    }
    if (compactRecord(request)) {
        return log_->addMultiFrame(request->assignsSegment, first, count, recordFrame(first, false),
                                   request->firstSectorOffset);
    }
    for (ULONG i = 0; i < count; ++i) {
        if (!log_->addFrameRecord(type, first + i, recordFrame(first + i, false))) {
            return false;
        }
    }
    return true;
}

bool NvcLogFrameJob::compactRecord(const NvcLogRequest* request) const {
    const bool multi = request->kind == NvcLogJobKind::Read || request->kind == NvcLogJobKind::Write;
    if (!multi || request->frameCount < 2 || !log_->compactRecords()) return false;
    return nvcFitsCompactRecord(request->frameCount, request->assignsSegment, request->firstSectorOffset,
                                [this, request](ULONG i) {
                                    return nvcToPackedEntry(*frames_->frameHdr(request->firstFrame + i));
                                });
}

void NvcLogFrameJob::refillFreePrbs() {
    NvcPromoBlkSet& prbs = frames_->promoBlkSet;
    while (prbs.lists[UncommittedPrbList].count != 0 &&
           log_->framesRecordedFree() / kNvcFramesPerPrb + prbs.lists[FreePrbList].count <= kRefillPrbLimit &&
           log_->freeWordRoom() >= kRefillWordRoom) {
        NvcPrbDesc* prb = prbs.head(UncommittedPrbList);
        const ULONG first = prbs.prbNumber(prb) * kNvcFramesPerPrb;
        if (prb == nullptr || !log_->addFreeFrames(first, kNvcFramesPerPrb)) {
            return;
        }
        // Off every list until its free records are on the medium: the
        // manager puts it on the Free list when the log hands it back.
        prbs.remove(prb);
        ++prbsRecordedFree_;
    }
}

void NvcLogFrameJob::finish(NvcLogRequest* request, ULONG_PTR what) {
    const QobEvent done = request->completion;
    if (done.callback != nullptr) {
        done.callback(done.argument1, what);
    }
}

void NvcLogFrameJob::durableWritten(void* context, ULONG_PTR what) {
    auto* request = static_cast<NvcLogRequest*>(context);
    request->logger->finish(request,
                            what == NvcLogNotify::Written ? NvcLogJobResult::Recorded : NvcLogJobResult::Failed);
}

void NvcLogFrameJob::logIdle(void* context, ULONG_PTR) { static_cast<NvcLogFrameJob*>(context)->replayDeferred(); }

void NvcLogFrameJob::replayDeferred() {
    // A completion run from here may log its next job: it finds the FIFO in
    // use or empty and keeps its place in line either way.
    if (replaying_) {
        return;
    }
    replaying_ = true;
    // No write will make room on a failed device: the waiting jobs end now.
    while (log_->deviceFailed() && deferredHead_ != nullptr) {
        finish(popFront(), NvcLogJobResult::Failed);
    }
    while (deferredHead_ != nullptr && !log_->flushRunning() && !log_->switchRunning()) {
        NvcLogRequest* request = popFront();
        if (!logFrameJobBody(request)) {
            break;
        }
    }
    replaying_ = false;
}

void NvcLogFrameJob::pushBack(NvcLogRequest* request) {
    request->nextDeferred = nullptr;
    if (deferredTail_ != nullptr) {
        deferredTail_->nextDeferred = request;
    } else {
        deferredHead_ = request;
    }
    deferredTail_ = request;
    ++deferredCount_;
}

void NvcLogFrameJob::pushFront(NvcLogRequest* request) {
    request->nextDeferred = deferredHead_;
    deferredHead_ = request;
    if (deferredTail_ == nullptr) deferredTail_ = request;
    ++deferredCount_;
}

NvcLogRequest* NvcLogFrameJob::popFront() {
    NvcLogRequest* request = deferredHead_;
    deferredHead_ = request->nextDeferred;
    if (deferredHead_ == nullptr) deferredTail_ = nullptr;
    request->nextDeferred = nullptr;
    --deferredCount_;
    return request;
}
