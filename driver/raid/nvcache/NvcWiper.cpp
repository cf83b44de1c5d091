#include "raid/nvcache/NvcWiper.h"

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvcChecks.h"

void NvcInvalidDataWiper::wipe(const QobEvent& done) {
    host_->engine()->queueEvent(&waiters, done);
    if (wiping) {
        host::logPrint(4, "NvCacheInvalidDataWiper::wipe: Wiper: tried to wipe but wiping in progress, rescheduling "
                          "in future.\n");
        return;
    }
    NvCacheMdView* metadata = host_->metadata();
    metadata->setLayoutFlags(metadata->layoutFlags() | NvCacheMdView::kHeaderWipePending);
    wiping = true;
    startWiping();
}

void NvcInvalidDataWiper::startWiping() {
    host::logPrint(4, "NvCacheInvalidDataWiper::startWiping: Wiper: start wiping\n");
    if (!serving_.empty()) {
        host::logPrint(2, "NvCacheInvalidDataWiper::startWiping: Wiper: wiping process is about to lose "
                          "completions events!\n");
        nvcCheckFailed();
        // Whoever waited on the earlier pass is told it ended rather than lost.
        host_->engine()->releaseEvents(&serving_);
    }
    serving_ = waiters;
    waiters = QobEventList{};
    cursor_ = host_->firstFrameCursor();
    cursor_.framesVisited = 0;
    cursor_.sector = 0;
    cursor_.current = cursor_.usableFrames != 0 ? cursor_.frames : nullptr;
    frame_ = nullptr;
    run_ = NvcSectorRun{};
    busyRetries_ = 0;
    failureRetries_ = 0;
    postStep();
}

void NvcInvalidDataWiper::abortWiping() {
    if (!wiping) return;
    host::logPrint(4, "NvCacheInvalidDataWiper::abortWiping: Wiper: abort wiping !\n");
    RaidQob* engine = host_->engine();
    engine->releaseEvents(&serving_);
    // Requests that arrived during the pass would otherwise wait for a pass
    // nobody runs until the next bind.
    engine->releaseEvents(&waiters);
    wiping = false;
    if (inFlight_) abandonedJob_ = true;
}

void NvcInvalidDataWiper::postStep() {
    host_->engine()->eventQueue().post(QobEvent{&NvcInvalidDataWiper::stepEvent, this, 0});
}

void NvcInvalidDataWiper::stepEvent(void* self, ULONG_PTR) { static_cast<NvcInvalidDataWiper*>(self)->step(); }

void NvcInvalidDataWiper::wipeDoneEvent(void* self, ULONG_PTR status) {
    static_cast<NvcInvalidDataWiper*>(self)->wipeDone(status);
}

void NvcInvalidDataWiper::skipFrame() {
    cursor_.sector = kNvcSectorsPerFrame;
    NvCacheFrameHdr::nextFrameToWipe(cursor_);
}

void NvcInvalidDataWiper::step() {
    // A job of an aborted pass is still out: its completion posts the step.
    if (!wiping || inFlight_) return;
    if (busyRetries_ >= kMaxBusyRetries && frame_ != nullptr) {
        host::logPrint(3, "NvCacheInvalidDataWiper::wipeInvalidSegnumFrames: Wiper: failed to wipe frame because "
                          "frame was busy all the time !!! frameIdx:%u lba:%llu \n",
                       frameNumber(frame_), static_cast<unsigned long long>(frameNba(frame_)));
        skipFrame();
        busyRetries_ = 0;
    }
    if (failureRetries_ >= kMaxWipeFailures && frame_ != nullptr) {
        host::logPrint(3, "NvCacheInvalidDataWiper::wipeInvalidSegnumFrames: Wiper: failed to wipe frame because "
                          "disk kept returning req as failed !!! frameIdx:%u lba:%llu \n",
                       frameNumber(frame_), static_cast<unsigned long long>(frameNba(frame_)));
        // Retrying for ever would keep the pass, and everyone waiting on it,
        // from ending; the frame cannot hold data reliably anyway.
        host_->markFrameBad(frame_);
        skipFrame();
        failureRetries_ = 0;
    }
    NvCacheFrameHdr* frame = NvCacheFrameHdr::nextFrameToWipe(cursor_);
    if (frame == nullptr) {
        finishWiping();
        return;
    }
    if (frame != frame_) {
        frame_ = frame;
        busyRetries_ = 0;
        failureRetries_ = 0;
    }
    const NvcFrameActivity activity = host_->frameActivity(frame);
    if (activity == NvcFrameActivity::NoActiveRequest) {
        host::logPrint(2, "NvCacheInvalidDataWiper::canSendWipe: Wiper: afr null!\n");
        nvcCheckFailed();
        skipFrame();
        postStep();
        return;
    }
    if (activity == NvcFrameActivity::Busy) {
        host::logPrint(4, "NvCacheInvalidDataWiper::canSendWipe: Wiper: cannot send wipe because frame AFR is not "
                          "idle!\n");
        ++busyRetries_;
        postStep();
        return;
    }
    if (busyRetries_ != 0) {
        // The frame may have changed while it was busy: look at it afresh.
        cursor_.sector = 0;
        busyRetries_ = 0;
    }
    const NvCacheFrameCursor before = cursor_;
    run_ = NvCacheFrameHdr::nextInvalidRun(cursor_);
    if (run_.sectors == 0) {
        postStep();
        return;
    }
    if (!host_->queueWipe(frame, run_, QobEvent{&NvcInvalidDataWiper::wipeDoneEvent, this, 0})) {
        host::logPrint(4, "NvCacheInvalidDataWiper::canSendWipe: Wiper: we cannot queue any more wipes as there are "
                          "no more avaiable DMA requests!\n");
        // The run was not sent: the walk must come back to it.
        cursor_ = before;
        ++busyRetries_;
        postStep();
        return;
    }
    inFlight_ = true;
}

void NvcInvalidDataWiper::wipeDone(ULONG_PTR status) {
    inFlight_ = false;
    if (abandonedJob_) {
        abandonedJob_ = false;
        if (wiping) postStep();
        return;
    }
    if (!wiping) return;
    if (status != 0) {
        // Try the run again, but as the frame's mask has it now: a write may
        // have made some of its sectors valid meanwhile, and zeros written
        // over them would lose that data.
        ++failureRetries_;
        cursor_.sector = static_cast<ULONG>(run_.nba - frameNba(frame_));
        postStep();
        return;
    }
    failureRetries_ = 0;
    busyRetries_ = 0;
    NvCacheFrameHdr* finished = frame_;
    if (NvCacheFrameHdr::nextFrameToWipe(cursor_) != finished && finished != nullptr) {
        finished->setInvalidWiped(true);
    }
    postStep();
}

void NvcInvalidDataWiper::finishWiping() {
    host_->engine()->releaseEvents(&serving_);
    if (!waiters.empty()) {
        host::logPrint(4, "NvCacheInvalidDataWiper::finishWiping: Wiper: another wiping was requested during "
                          "previous wiping, need to reschedule.\n");
        startWiping();
        return;
    }
    wiping = false;
    NvCacheMdView* metadata = host_->metadata();
    metadata->setLayoutFlags(metadata->layoutFlags() & ~NvCacheMdView::kHeaderWipePending);
    host::logPrint(4, "NvCacheInvalidDataWiper::finishWiping: Wiper: wiping finished.\n");
}
