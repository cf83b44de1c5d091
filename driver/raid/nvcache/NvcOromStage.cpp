// Staging of the frames the boot firmware's log promoted. The log names the
// segments the firmware read before the operating system ran; those the
// cache did not hold became frames of the boot firmware's list with nothing
// valid. Their data is loaded from the accelerated volume later, while the
// volume is idle: the layer walks the list from its most recently used frame
// towards older ones, a few stages at a time, and pauses at a cursor
// whenever the volume gets busy or the stages in flight reach their bound.
// A frame a job keeps busy is passed over and the list walked again once
// the pass ends; the manager's staging flag (which holds idle cleaning back)
// clears only after a pass found every frame staged or staging.
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcBootLog.h"
#include "raid/nvcache/NvcJobBridge.h"
#include "raid/volume/RaidDev.h"

// ---------------------------------------------------------------- the layer's walk

void NvCache::stageFrames() {
    IoTarget::stageFrames();
    if (canStageOromFrames()) stageOromFrames(false);
    // The gate is re-opened only between flushes: a flush that holds the
    // granted gate and waits for its I/O to drain would otherwise never be
    // issued.
    if (host != nullptr && flushState == FlushState::Idle) host->resumeAfterFlush();
}

bool NvCache::canStageOromFrames() const {
    return host != nullptr && runtimeStarted == IoTargetRun::Started && host->oromStagingPending() &&
           flushState == FlushState::Idle && stagesOutstanding < kMaxStagesOutstanding && hostIosInProgress == 0 &&
           host->oromStageAllowed();
}

void NvCache::postStageOromFrames() {
    if (stagePosted) return;
    stagePosted = true;
    engine->eventQueue().post(QobEvent{&NvCache::stageOromEvent, this, 0});
}

void NvCache::stageOromEvent(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCache*>(context);
    self->stagePosted = false;
    self->stageOromFrames(false);
}

void NvCache::oromStageDone(void* context, ULONG_PTR) {
    // A failed stage leaves its frame's sectors invalid: a read of them
    // loads them again (or fails) and never takes what did not arrive.
    static_cast<NvCache*>(context)->stageOromFrames(true);
}

void NvCache::stageOromFrames(bool oneFinished) {
    if (oneFinished && stagesOutstanding > 0) --stagesOutstanding;
    if (stagingRunning) return;
    stagingRunning = true;
    while (canStageOromFrames()) {
        if (!stageWalkStarted) {
            stageWalkStarted = true;
            stageCursor = nullptr;
            passBefore = passNew = passCannot = 0;
        } else if (stageCursor == nullptr) {
            // The oldest frame was looked at: the pass is over.
            stageWalkStarted = false;
            host::logPrint(4,
                           "NvCache::stageOromFrames: Completed stageOromFrames. Previously staged: %llx,  newly "
                           "staged: %llx, can't stage: %llx",
                           static_cast<unsigned long long>(passBefore), static_cast<unsigned long long>(passNew),
                           static_cast<unsigned long long>(passCannot));
            // Frames a job kept busy are looked at again by the next pass,
            // which a stage's end or the manager's tick starts.
            if (passCannot == 0) host->oromStagingEnded();
            break;
        }
        const NvcOromStep step = host->stageOromFrame(&stageCursor, QobEvent{&NvCache::oromStageDone, this, 0});
        if (step == NvcOromStep::End) {
            stageCursor = nullptr;
            continue;
        }
        if (step == NvcOromStep::NoJob) break;
        if (step == NvcOromStep::StagedBefore) {
            ++passBefore;
        } else if (step == NvcOromStep::CannotStage) {
            ++passCannot;
        } else {
            ++passNew;
            ++stagesOutstanding;
        }
    }
    stagingRunning = false;
    if (stagesOutstanding == 0 && flushState == FlushState::Requested) tryIssueFlush();
}

// ---------------------------------------------------------------- the manager's side

void NvCacheManager::bootLogProcessed(const NvcBootLogCounts& counts) {
    if (counts.staging) oromStagingPending_ = true;
}

bool NvCacheManager::oromStageAllowed() {
    const LONG headerMode = static_cast<LONG>(md_.image().cacheMode);
    const bool modeKeepsData =
        headerMode == NvcMode::Performance || headerMode == NvcMode::Safe || headerMode == NvcMode::PerformanceToSafe;
    // A stage started while the engine suspends would need volumes that no
    // longer take requests and hold their stop.
    return initState_ == InitState::Operational && client_ != nullptr && jobs_ != nullptr && !deviceGivenUp_ &&
           !shuttingDown_ && engine_->suspending == 0 && engine_->suspended == 0 &&
           flushGate_ != FlushGate::Requested && afrFree_ >= kStageMinFreeAfrs &&
           hostIdleSecs_ > params_.idleSecsOromStaging && classify.bootPhaseOver && modeKeepsData;
}

NvCacheFrameHdr* NvCacheManager::newestOromFrame() const {
    for (NvcPrbDesc* prb = promoBlkSet.tail(NvOromLruList); prb != nullptr; prb = promoBlkSet.prev(prb)) {
        NvCacheFrameHdr* first = firstFrameOf(prb);
        for (ULONG i = kNvcFramesPerPrb; i-- > 0;) {
            if (first[i].frameType() == NvOromLruList) return &first[i];
        }
    }
    return nullptr;
}

NvCacheFrameHdr* NvCacheManager::olderOromFrame(NvCacheFrameHdr* frame) const {
    NvcPrbDesc* prb = prbOf(frame);
    NvCacheFrameHdr* first = firstFrameOf(prb);
    for (ULONG i = frameNumber(frame) % kNvcFramesPerPrb; i-- > 0;) {
        if (first[i].frameType() == NvOromLruList) return &first[i];
    }
    for (prb = promoBlkSet.prev(prb); prb != nullptr; prb = promoBlkSet.prev(prb)) {
        first = firstFrameOf(prb);
        for (ULONG i = kNvcFramesPerPrb; i-- > 0;) {
            if (first[i].frameType() == NvOromLruList) return &first[i];
        }
    }
    return nullptr;
}

bool NvCacheManager::oromFrameNeedsStage(const NvCacheFrameHdr* frame) const {
    if (frame->invalidMask() == 0 || isFreeKey(frame->segment)) return false;
    const RaidDev* volume = client_ != nullptr ? client_->accelerated() : nullptr;
    if (volume == nullptr) return false;
    const ULONG64 segmentLba = static_cast<ULONG64>(frame->segment) * kNvcSectorsPerFrame;
    if (segmentLba >= volume->capacity) return false;
    const ULONG64 inside = volume->capacity - segmentLba;
    if (inside >= kNvcSectorsPerFrame) return true;
    // The volume's last, partial segment: only its sectors inside count.
    return (frame->invalidMask() & nvcSectorMask(0, static_cast<ULONG>(inside))) != 0;
}

NvcOromStep NvCacheManager::stageOromFrame(NvCacheFrameHdr** cursor, const QobEvent& done) {
    if (client_ == nullptr || jobs_ == nullptr) return NvcOromStep::End;
    NvCacheFrameHdr* frame = *cursor;
    // A frame that left the list since the walk paused there: the walk
    // starts again from the most recent end (frames staged meanwhile are
    // passed over as staged).
    if (frame != nullptr && (frame->frameType() != NvOromLruList || prbOf(frame)->listType() != NvOromLruList)) {
        frame = nullptr;
    }
    if (frame == nullptr) frame = newestOromFrame();
    if (frame == nullptr) return NvcOromStep::End;
    NvcOromStep step = NvcOromStep::Queued;
    if (!oromFrameNeedsStage(frame)) {
        step = NvcOromStep::StagedBefore;
        stats_.add(NvcStat::StagedBefore, 1);
    } else if (!jobs_->stageNow(frame)) {
        step = NvcOromStep::CannotStage;
        stats_.add(NvcStat::StageFailed, 1);
    } else if (!jobs_->queueStage(frame, done)) {
        // The walk waits here until a job or a request comes back.
        host::logPrint(3, afrFree_ == 0 ? "NvCacheMgr::stageFrame: NvCacheMgr::stageFrame out of AFRs"
                                        : "NvCacheMgr::stageFrame: NvCacheMgr::cleanFrame out of NvCacheReqs");
        *cursor = frame;
        return NvcOromStep::NoJob;
    } else {
        stats_.add(NvcStat::StagedNew, 1);
    }
    *cursor = olderOromFrame(frame);
    return step;
}
