// Frame jobs: the start rules, the queue, what each kind does when it ends,
// how a job's result reaches its host request, and early write completion.
#include "raid/nvcache/NvcFrameJob.h"

#include "raid/engine/Host.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvcChecks.h"

namespace {

// The job's sectors within its frame: offset and count.
ULONG frameSectorOffset(const NvCacheReq& job) { return job.frameOffset / 512; }
ULONG frameSectorCount(const NvCacheReq& job) { return job.length / 512; }

}  // namespace

// Callers have code after this call and do not rely on it to stop execution, so each must still
// leave its counters and list consistent. The text goes through "%s", so a percent sign in it is
// never taken as a format.
void nvcJobCheckFailed(const char* text) {
    host::logPrint(2, "%s", text);
    nvcCheckFailed();
}

// ------------------------------------------------------------------ objects

void NvCacheReq::reset(NvcJobType kind) {
    *this = NvCacheReq{};
    // The assignment before this wipes the links, the host request and the completion as well, so
    // a job still on a queue must be unlinked before it is reset.
    type = kind;
}

void NvActiveFrameReqs::init(NvcJobHost* owner, USHORT number) {
    host = owner;
    frame = nullptr;
    index = number;
    readsActive = writesActive = destagesActive = stagesActive = demotesActive = 0;
    writesQueued = destagesQueued = demotesQueued = 0;
    bufferValid = false;
    mfJobActive = 0;
    busyMask = 0;
    staleForStage = 0;
    head = tail = nullptr;
    pendingMultiFrame = nullptr;
}

// Both stageDone and mdLoggedForStage ask this after lowering stagesActive, so a true answer there
// means another stage still needs staleForStage and the mask must be kept.
bool NvActiveFrameReqs::stagePending() const {
    if (stagesActive != 0) return true;
    for (const NvCacheReq* r = head; r != nullptr; r = r->next) {
        if (r->type == NvcJobType::Stage) return true;
    }
    return false;
}

// Links both ways: this object points at the frame header, and the header stores this object's
// index rather than a pointer.
void NvActiveFrameReqs::attach(NvCacheFrameHdr* header) {
    frame = header;
    header->setAfrIndex(index);
}

ULONG64 NvActiveFrameReqs::frameNba() const {
    // The sector count is widened to 64 bits before the multiplication, so a high frame number
    // cannot overflow. With 16 sectors to a frame, frame number 3 starts 48 sectors after the
    // base.
    return host->frameBaseNba() + ULONG64{kNvcSectorsPerFrame} * host->lru().frameNumber(frame);
}

ULONG NvActiveFrameReqs::prbNumber() const { return host->lru().frameNumber(frame) / kNvcFramesPerPrb; }

bool NvActiveFrameReqs::idle() const {
    return activeJobs() == 0 && head == nullptr && writesQueued == 0 && destagesQueued == 0 && demotesQueued == 0 &&
           mfJobActive == 0;
}

// Active reads do not stand in the way of a stage, while every other active job does.
// startStageJob refuses on the same conditions, so change the two together.
bool NvActiveFrameReqs::isStageable() const {
    return writesActive == 0 && destagesActive == 0 && demotesActive == 0 && stagesActive == 0 && mfJobActive == 0 &&
           frame->invalidMask() != 0;
}

// A destage that is queued or running already covers the frame. Otherwise a clean frame still
// needs one when a write is running or waiting in a write-back mode, because that write will make
// it dirty.
bool NvActiveFrameReqs::needsDestage() const {
    if (destagesQueued != 0 || destagesActive != 0) return false;
    if (frame->dirty()) return true;
    return (writesActive != 0 || writesQueued != 0) && nvcWriteBackMode(host->cacheMode());
}

// -------------------------------------------------------------------- queue

void NvActiveFrameReqs::pushHead(NvCacheReq* job) {
    job->prev = nullptr;
    job->next = head;
    if (head != nullptr) head->prev = job;
    head = job;
    if (tail == nullptr) tail = job;
}

void NvActiveFrameReqs::pushTail(NvCacheReq* job) {
    job->next = nullptr;
    job->prev = tail;
    if (tail != nullptr) tail->next = job;
    tail = job;
    if (head == nullptr) head = job;
}

void NvActiveFrameReqs::insertAfter(NvCacheReq* at, NvCacheReq* job) {
    job->prev = at;
    job->next = at->next;
    if (at->next != nullptr) {
        at->next->prev = job;
    } else {
        tail = job;
    }
    at->next = job;
}

void NvActiveFrameReqs::unlink(NvCacheReq* job) {
    if (job->prev != nullptr) {
        job->prev->next = job->next;
    } else {
        head = job->next;
    }
    if (job->next != nullptr) {
        job->next->prev = job->prev;
    } else {
        tail = job->prev;
    }
    // The job's own links are cleared because doNextJob puts an unlinked job back with pushHead or
    // insertAfter.
    job->next = job->prev = nullptr;
}

// The queued counters go up before the start is tried, because the start rules take them down
// again on success. A job starts at once only when nothing waits ahead of it, which keeps arrival
// order. A Demote becomes active and still returns false, so it is pushed onto the empty queue and
// becomes the head, where demoteDone expects it.
void NvActiveFrameReqs::queueJob(NvCacheReq* job) {
    job->afr = this;
    switch (job->type) {
    case NvcJobType::Write:
    case NvcJobType::Wipe:
        ++writesQueued;
        break;
    case NvcJobType::Destage:
        ++destagesQueued;
        host->incDestageInProgCount();
        break;
    case NvcJobType::Demote:
        ++demotesQueued;
        break;
    case NvcJobType::Read:
    case NvcJobType::Stage:
        break;
    default:
        nvcJobCheckFailed("NvActiveFrameReqs::queueJob: NvActiveFrameReqs::queueJob invalid job type\n");
        return;
    }
    if (head == nullptr && mfJobActive == 0 && tryToStartJob(job)) return;
    pushTail(job);
}

// Starts jobs from the head until one refuses; that one goes back to the head, so nothing behind
// it overtakes. Once the frame is idle this object is released, so callers must not touch it after
// this returns.
void NvActiveFrameReqs::doNextJob() {
    if (mfJobActive != 0) return;
    while (head != nullptr) {
        NvCacheReq* job = head;
        unlink(job);
        if (tryToStartJob(job)) continue;
        // startDestage refuses while a write is queued, and that write could not pass a destage at
        // the head, so neither would ever run. Moving the destage behind the last write breaks the
        // tie: Destage, Write, Read becomes Write, Destage, Read, and the loop goes on with the
        // Write.
        if (job->type == NvcJobType::Destage && writesQueued > 0) {
            // The writes run first; the destage cleans after them.
            NvCacheReq* lastWrite = tail;
            while (lastWrite != nullptr && lastWrite->type != NvcJobType::Write &&
                   lastWrite->type != NvcJobType::Wipe) {
                lastWrite = lastWrite->prev;
            }
            if (lastWrite != nullptr) {
                insertAfter(lastWrite, job);
                continue;
            }
            nvcJobCheckFailed(
                "NvActiveFrameReqs::doNextJob: NvActiveFrameReqs::doNextJob unable to find the write job\n");
        }
        pushHead(job);
        break;
    }
    if (!idle()) return;
    // A mask of 0xFFFF means that all sixteen sectors are invalid, so a dirty frame in that state
    // would hold nothing to destage.
    if (nvcChecksOn() && frame->dirty() && frame->invalidMask() == 0xFFFF) {
        nvcJobCheckFailed("NvActiveFrameReqs::doNextJob: Frame is dirty and cold!!!\n");
    }
    // The host pointer is copied first so that no member of this object is read after the release.
    NvcJobHost* owner = host;
    owner->releaseAfr(this);
    owner->frameIdle();
}

// --------------------------------------------------------------- start rules

void NvActiveFrameReqs::failJob(NvCacheReq* job, USHORT detail) {
    job->member.status = NvcIoStatus::MemberError;
    job->member.detail = detail;
    // The completion is posted, not called, because jobComplete runs doNextJob and would otherwise
    // re-enter the queue loop that is starting this job. The caller must already have counted the
    // job as active, since its completion takes that count down.
    host->post(QobEvent{&NvActiveFrameReqs::jobCompleteEvent, job, 0});
}

void NvActiveFrameReqs::jobCompleteEvent(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    j->afr->jobComplete(j);
}

// True means the job is running or its completion has been posted; false means it must stay
// queued. The Demote is the exception: it returns false even when it has become active.
bool NvActiveFrameReqs::tryToStartJob(NvCacheReq* job) {
    // The stage that startRead creates comes here without passing through queueJob, so its owner
    // has to be set at this point.
    job->afr = this;
    switch (job->type) {
    case NvcJobType::Read:
        return startRead(job);
    case NvcJobType::Write:
        return startWrite(job);
    case NvcJobType::Destage:
        return startDestage(job);
    case NvcJobType::Demote:
        return startDemote(job);
    case NvcJobType::Stage:
        return startStageJob(job);
    case NvcJobType::Wipe:
        return startWipeJob(job);
    default:
        nvcJobCheckFailed("NvActiveFrameReqs::tryToStartJob: NvActiveFrameReqs::tryToStartJob invalid jobType\n");
        return false;
    }
}

// Reads may run beside other reads, a destage or a stage, but not beside a write, a demote or a
// multi-frame job. A refused read keeps its place at the head and is tried again by the next
// doNextJob.
bool NvActiveFrameReqs::startRead(NvCacheReq* job) {
    if (writesActive != 0 || demotesActive != 0 || mfJobActive != 0) return false;
    if (frame->bad() || job->failedBefore) {
        ++readsActive;
        // A stage that failed left its status in this read. Reporting it here, instead of staging
        // again, is what ends the retry loop.
        if (job->failedBefore) {
            job->member.status = job->failStatus;
            job->member.detail = job->failDetail;
            host->post(QobEvent{&NvActiveFrameReqs::jobCompleteEvent, job, 0});
        } else {
            failJob(job, NvcIoStatus::DetailMedia);
        }
        return true;
    }
    const ULONG offset = frameSectorOffset(*job);
    const ULONG count = frameSectorCount(*job);
    if (offset + count > kNvcSectorsPerFrame || count == 0) {
        if (nvcChecksOn()) {
            nvcJobCheckFailed("NvCacheFrameHdr::checkValidity: checkValidity: Lba or length out of bounds\n");
        }
        ++readsActive;
        // Setting failedBefore makes dmaCompleted report the error without marking the frame bad,
        // since the fault lies in the request's range and not in the cache device.
        job->failedBefore = true;
        failJob(job, NvcIoStatus::DetailGeneric);
        return true;
    }
    if (job->lba + count > host->volumeSectors()) {
        // Nothing past the volume's end can be staged: staging for it
        // again and again would never end. The cache is not at fault.
        ++readsActive;
        job->failedBefore = true;
        failJob(job, NvcIoStatus::DetailGeneric);
        return true;
    }
    const USHORT wanted = static_cast<USHORT>(nvcSectorMask(offset, count));
    // One bit stands for one sector. A read of sectors 4 to 7 wants 0x00F0; if the frame's invalid
    // mask is 0xFFC0, missing is 0x00C0 and sectors 6 and 7 have to come from elsewhere.
    const USHORT missing = static_cast<USHORT>(frame->invalidMask() & wanted);
    if (bufferValid || missing == 0) {
        ++readsActive;
        startDma(job);
        return true;
    }
    if (frame->zeroFill()) {
        // Sectors never loaded read as zeros; the valid ones still come
        // from the cache.
        ++readsActive;
        job->zeroMask = missing;
        startDma(job);
        return true;
    }
    // The stage is started directly, because in the queue it would wait behind the read that needs
    // it. The read returns false and stays queued; when the stage ends, doNextJob tries it again
    // with its sectors valid or with failedBefore set. If a stage is already running, isStageable
    // is false and the read simply waits for it.
    if (isStageable()) {
        NvCacheReq* stage = host->allocJob();
        if (stage != nullptr) {
            stage->reset(NvcJobType::Stage);
            stage->stageFor = job->hostReq;
            stage->segment = frame->segment;
            stage->lba = ULONG64{frame->segment} * kNvcSectorsPerFrame;
            // isStageable has just tested everything startStageJob refuses on, so a refusal here
            // means the two sets of conditions no longer match.
            if (!tryToStartJob(stage)) {
                nvcJobCheckFailed("NvActiveFrameReqs::tryToStartJob: tryToStartJob couldn't stage for read\n");
                host->freeJob(stage);
            }
        } else {
            host->waitForJob(this);
        }
    }
    return false;
}

// A write needs the frame free of all other jobs. mfJobActive is not tested here: queueJob and
// doNextJob check it before they try to start anything.
bool NvActiveFrameReqs::startWrite(NvCacheReq* job) {
    bufferValid = false;
    if (readsActive != 0 || writesActive != 0 || destagesActive != 0 || stagesActive != 0 || demotesActive != 0) {
        return false;
    }
    --writesQueued;
    ++writesActive;
    if (frame->bad()) {
        job->wasDirty = frame->dirty();
        failJob(job, NvcIoStatus::DetailMedia);
        return true;
    }
    if (nvcWriteBackMode(host->cacheMode())) {
        // The old dirty state is saved before it changes, because dmaCompleted tells markFrameBad
        // whether this write was the one that dirtied the frame. The frame turns dirty before the
        // transfer starts, and frameDirtied is called only on the change from clean to dirty.
        job->wasDirty = frame->dirty();
        if (!frame->dirty()) {
            frame->setDirty(true);
            host->frameDirtied(frame);
        }
    } else {
        // Outside the write-back modes the write does not dirty the frame. Recording it as already
        // dirty keeps dmaCompleted from telling markFrameBad that this write did so.
        job->wasDirty = true;
    }
    startDma(job);
    return true;
}

// Reads may go on during a destage, but a queued write holds it back: cleaning the frame before
// that write would only mean destaging it again.
bool NvActiveFrameReqs::startDestage(NvCacheReq* job) {
    if (writesActive != 0 || destagesActive != 0 || stagesActive != 0 || demotesActive != 0 || writesQueued != 0) {
        return false;
    }
    // The count moves from queued to active before the clean test, because destageDone lowers
    // destagesActive on that path too.
    --destagesQueued;
    ++destagesActive;
    if (!frame->dirty()) {
        // Cleaned (or invalidated) since it was queued: nothing to do, and a
        // destage left waiting at the head would block the frame for good.
        job->member.status = NvcIoStatus::Success;
        host->post(QobEvent{&NvActiveFrameReqs::jobCompleteEvent, job, 0});
        return true;
    }
    destageJob(job);
    return true;
}

bool NvActiveFrameReqs::startDemote(NvCacheReq* job) {
    if (activeJobs() != 0 || mfJobActive != 0) return false;
    // Reached once per job: after demotesActive goes up, another attempt on the same job stops at
    // the activeJobs test, so the counters are not moved twice.
    --demotesQueued;
    bufferValid = false;
    ++demotesActive;
    if (job->hostReq == nullptr || !job->hostReq->suspendDemotes) {
        host->post(QobEvent{&NvActiveFrameReqs::jobCompleteEvent, job, 0});
    } else {
        // With suspendDemotes set, no completion is posted here. The demote stays active and
        // blocks the frame while the host request counts it as suspended.
        job->hostReq->jobSuspended(*job);
    }
    // Active, yet it stays at the head: it blocks the frame until it ends.
    return false;
}

bool NvActiveFrameReqs::startStageJob(NvCacheReq* job) {
    bufferValid = false;
    if (writesActive != 0 || destagesActive != 0 || demotesActive != 0 || mfJobActive != 0 ||
        frame->invalidMask() == 0) {
        return false;
    }
    if (stagesActive != 0) {
        nvcJobCheckFailed("NvActiveFrameReqs::tryToStartJob: NvActiveFrameReqs::tryToStartJob redundant load\n");
        return false;
    }
    stagesActive = 1;
    startStage(job);
    return true;
}

bool NvActiveFrameReqs::startWipeJob(NvCacheReq* job) {
    if (readsActive != 0 || writesActive != 0 || destagesActive != 0 || stagesActive != 0 || demotesActive != 0) {
        return false;
    }
    --writesQueued;
    ++writesActive;
    const ULONG offset = static_cast<ULONG>(job->lba % kNvcSectorsPerFrame);
    if (offset + job->sectors > kNvcSectorsPerFrame || job->sectors == 0) {
        if (nvcChecksOn()) {
            nvcJobCheckFailed("NvCacheFrameHdr::allInvalid: allValid: lbaOffset or length out of bounds\n");
        }
        failJob(job, NvcIoStatus::DetailGeneric);
        return true;
    }
    const ULONG range = nvcSectorMask(offset, job->sectors);
    // A wipe may cover only sectors that are all invalid. For sectors 2 and 3 the range is 0x000C;
    // with an invalid mask of 0xFFF4 the result is 0x0004, so sector 3 holds valid data and the
    // wipe is failed.
    if ((frame->invalidMask() & range) != range) {
        nvcJobCheckFailed(
            "NvActiveFrameReqs::wipingDataIntegrityCheck: We are trying to write zeros to VALID sector!!! Serious BUG "
            "! \n");
        failJob(job, NvcIoStatus::DetailGeneric);
        return true;
    }
    startWipe(job);
    return true;
}

// --------------------------------------------------------------- completion

void NvActiveFrameReqs::jobComplete(NvCacheReq* job) {
    // A case that breaks has finished its job and goes on to doNextJob. A case that returns early
    // leaves the job active, waiting for the volume or the metadata log, and the frame stays
    // closed to conflicting jobs until then.
    switch (job->type) {
    case NvcJobType::Read:
        readDone(job);
        break;
    case NvcJobType::Write:
        if (host->cacheMode() == NvcMode::PerformanceToOff || host->cacheMode() == NvcMode::PerformanceToSafe) {
            // Still counted as a write until the volume has the data too.
            job->type = NvcJobType::WriteThrough;
            writeThrough(job);
            return;
        }
        writeDone(job);
        break;
    case NvcJobType::Destage:
        destageDone(job);
        break;
    case NvcJobType::Demote:
        demoteDone(job);
        break;
    case NvcJobType::Stage:
        if (!job->member.failed()) {
            // Taken now because mdLoggedForStage changes the invalid mask later.
            job->wasEmpty = frame->invalidMask() == 0xFFFF;
            job->entry = nvcToPackedEntry(*frame);
            job->stagedMask = static_cast<USHORT>(job->stagedMask & ~staleForStage);
            // The logged entry describes the frame as it will be, while the frame's own mask waits
            // until the log is written. With an invalid mask of 0xFFFF, a staged mask of 0x0FFF
            // and stale sectors 0x0003, the staged mask becomes 0x0FFC and the entry's mask
            // 0xF003.
            job->entry.mask = static_cast<USHORT>(frame->invalidMask() & ~job->stagedMask);
            host->logFrameEntry(*job, QobEvent{&NvActiveFrameReqs::stageLogged, job, 0});
            return;
        }
        stageDone(job);
        break;
    case NvcJobType::WriteThrough: {
        --writesActive;
        if (nvcChecksOn() && activeJobs() != writesActive + readsActive) {
            nvcJobCheckFailed("NvActiveFrameReqs::jobComplete: NvActiveFrameReqs::jobComplete WriteThru overlapped\n");
        }
        if (!job->member.failed() && !job->failedBefore) updateLoadedMask(job->lba, frameSectorCount(*job));
        host->freeJob(job);
        break;
    }
    case NvcJobType::Wipe: {
        --writesActive;
        const QobEvent done = job->completion;
        if (done.callback != nullptr) host->post(QobEvent{done.callback, done.argument1, job->member.status});
        host->freeJob(job);
        break;
    }
    default:
        nvcJobCheckFailed("NvActiveFrameReqs::jobComplete: invalid job type\n");
        return;
    }
    doNextJob();
}

void NvActiveFrameReqs::readDone(NvCacheReq* job) {
    --readsActive;
    if (nvcChecksOn() && writesActive != 0) {
        nvcJobCheckFailed("NvActiveFrameReqs::jobComplete: NvActiveFrameReqs::jobComplete Read overlapped\n");
    }
    dmaCompleted(job);
    host->freeJob(job);
}

void NvActiveFrameReqs::writeDone(NvCacheReq* job) {
    --writesActive;
    if (nvcChecksOn() && activeJobs() != 0) {
        nvcJobCheckFailed("NvActiveFrameReqs::jobComplete: NvActiveFrameReqs::jobComplete Write overlapped\n");
    }
    // Validity is settled before dmaCompleted, which may tell the host that the write is over. A
    // failed write to a dirty frame leaves the mask alone, as the frame may hold the only copy of
    // its other sectors.
    if (!job->member.failed()) {
        updateLoadedMask(job->lba, frameSectorCount(*job));
    } else if (!frame->dirty()) {
        // What reached the device is unknown: the written sectors are no
        // longer the volume's data.
        frame->resetPerSectorValidity(frameSectorOffset(*job), frameSectorCount(*job));
    }
    dmaCompleted(job);
    host->freeJob(job);
    // A clean-area frame is reported only when this was its last write and no destage is waiting
    // that would clean it anyway. The job is already freed here and must not be used.
    if (frame->inCleanArea() && writesActive == 0 && destagesActive == 0 && writesQueued == 0 &&
        destagesQueued == 0 && nvcWriteBackMode(host->cacheMode()) && frame->frameType() != NvPinned &&
        frame->dirty()) {
        host->cleanAreaFrameWritten(frame);
    }
}

void NvActiveFrameReqs::destageDone(NvCacheReq* job) {
    host->decDestageInProgCount();
    --destagesActive;
    if (writesQueued != 0 && frame->dirty() && !job->member.failed()) {
        // A write queued while this destage ran may also have gone to the
        // volume (the part of a request the cache does not hold takes the
        // whole request there), and this destage's older copy of its sectors
        // may have landed after it. The frame is cleaned only by a destage
        // that follows the write.
        NvCacheReq* lastWrite = tail;
        while (lastWrite != nullptr && lastWrite->type != NvcJobType::Write && lastWrite->type != NvcJobType::Wipe) {
            lastWrite = lastWrite->prev;
        }
        if (lastWrite != nullptr) {
            // The same job goes round again, so both counters lowered above are raised again. Its
            // completion callback is not posted yet; it fires after the destage that follows the
            // write.
            ++destagesQueued;
            host->incDestageInProgCount();
            insertAfter(lastWrite, job);
            return;
        }
    }
    // A failed destage leaves the frame dirty, because the volume did not receive the data and the
    // cache still holds the only good copy.
    if (!job->member.failed() && frame->dirty()) {
        const bool wasBad = frame->bad();
        frame->setDirty(false);
        host->frameCleaned(frame, wasBad);
    }
    const QobEvent done = job->completion;
    if (done.callback != nullptr) host->post(QobEvent{done.callback, done.argument1, job->member.status});
    host->freeJob(job);
}

void NvActiveFrameReqs::demoteDone(NvCacheReq* job) {
    --demotesActive;
    if (head != job) {
        nvcJobCheckFailed("NvActiveFrameReqs::jobComplete: Trying to complete a non-blocker demote\n");
    } else {
        // The demote has been at the head since startDemote, blocking the queue, so it is taken
        // off here before jobComplete calls doNextJob.
        unlink(job);
    }
    NvCacheHostReq* hostReq = job->hostReq;
    if (hostReq != nullptr) {
        if (--hostReq->outstandingJobs < 0) {
            nvcJobCheckFailed(
                "NvActiveFrameReqs::jobComplete: NvActiveFrameReqs::demoteJobDone outstandingJobs negative \n");
        }
        if (hostReq->outstandingJobs <= 0) host->releaseHostReq(hostReq);
        // The job lives on until demoteLogged, but the host request may just have been released,
        // so the pointer is cleared.
        job->hostReq = nullptr;
    }
    // The entry is packed now because jobComplete calls doNextJob straight after this, and the
    // frame may move on before the log write ends.
    job->entry = nvcToPackedEntry(*frame);
    host->logFrameEntry(*job, QobEvent{&NvActiveFrameReqs::demoteLogged, job, 0});
}

void NvActiveFrameReqs::demoteLogged(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    j->afr->host->freeJob(j);
}

void NvActiveFrameReqs::stageDone(NvCacheReq* job) {
    // A failed stage: the Reads that waited for it take its result rather
    // than staging again.
    --stagesActive;
    if (!stagePending()) staleForStage = 0;
    bufferValid = false;
    for (NvCacheReq* r = head; r != nullptr; r = r->next) {
        if (r->type != NvcJobType::Read) continue;
        const ULONG wanted = nvcSectorMask(frameSectorOffset(*r), frameSectorCount(*r));
        // Only reads that lack a sector depended on the stage. With an invalid mask of 0xFF00, a
        // read of sectors 0 to 3 is left alone, while one of sectors 6 to 9 (0x03C0) overlaps in
        // 0x0300 and takes the failure.
        if ((frame->invalidMask() & wanted) == 0) continue;
        r->failedBefore = true;
        r->failStatus = job->member.status;
        r->failDetail = job->member.detail;
    }
    const QobEvent done = job->completion;
    if (done.callback != nullptr) host->post(QobEvent{done.callback, done.argument1, job->member.status});
    host->freeJob(job);
}

void NvActiveFrameReqs::stageLogged(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    j->afr->mdLoggedForStage(j);
}

void NvActiveFrameReqs::mdLoggedForStage(NvCacheReq* job) {
    // stagesActive stayed set through the log write, which kept writes, destages and demotes out,
    // so only reads can be active here. staleForStage is applied again below because more sectors
    // may have gone stale since the entry was packed.
    --stagesActive;
    if (nvcChecksOn() && activeJobs() != readsActive) {
        nvcJobCheckFailed("NvActiveFrameReqs::mdLoggedForStage: NvActiveFrameReqs::jobComplete Stage overlapped\n");
    }
    // Only what the stage loaded becomes valid: a run clipped at the
    // volume's end stays invalid, and so do sectors a write around the
    // cache replaced on the volume while the stage ran.
    frame->setInvalidMask(frame->invalidMask() & ~(ULONG{job->stagedMask} & ~ULONG{staleForStage}));
    if (!stagePending()) staleForStage = 0;
    frame->setInvalidWiped(false);
    const QobEvent done = job->completion;
    if (done.callback != nullptr) host->post(QobEvent{done.callback, done.argument1, 0});
    host->freeJob(job);
    // Tries the waiting read again; the sectors the stage loaded are now valid for it.
    doNextJob();
}

// ------------------------------------------------------- results to the host

void NvActiveFrameReqs::dmaCompleted(NvCacheReq* job) {
    NvCacheHostReq* hostReq = job->hostReq;
    if (job->member.failed()) {
        const bool isWrite = job->type == NvcJobType::Write || job->type == NvcJobType::WriteThrough;
        // The host was told this write succeeded: the frame is lost before
        // the bad-frame path (and the destage it may queue) sees it.
        const bool lostAfterCompletion = isWrite && hostReq != nullptr && hostReq->hostIoCompleted;
        if (lostAfterCompletion) host->writeLostAfterCompletion(*hostReq, *job);
        // With failedBefore set, the error came from the request's range or from an earlier stage,
        // so this job does not mark the frame bad. The last argument is true only for a write that
        // itself turned a clean frame dirty.
        if (!job->failedBefore) host->markFrameBad(*job, job->member.detail, isWrite && !job->wasDirty);
        if (hostReq == nullptr || lostAfterCompletion) {
            // Nothing more to report.
        } else if (hostReq->hostIoCompleted) {
            // A read whose host I/O is over: nothing to report to.
        } else {
            const bool safe = host->cacheMode() == NvcMode::Safe;
            // A dirty frame's data exists only here: its failure is the
            // host's, in every mode. A clean frame's read is redone on the
            // volume; a Safe-mode write reaches the volume anyway.
            const bool hostSeesError = isWrite ? !safe : (job->type != NvcJobType::Read || frame->dirty());
            if (hostSeesError) {
                hostReq->status = NvcIoStatus::MemberError;
                hostReq->detail = job->member.detail;
            } else if (hostReq->status == NvcIoStatus::Success) {
                hostReq->status = NvcIoStatus::MemberError;
                hostReq->detail = NvcIoStatus::DetailRetryOnVolume;
            }
        }
    }
    // Called on success and failure alike, because it keeps the count of outstanding jobs. It may
    // release the host request, so nothing may use hostReq after it.
    if (hostReq != nullptr) hostReq->jobCompleted(*job);
}

void NvCacheHostReq::jobCompleted(NvCacheReq&) {
    if (outstandingJobs < 1) {
        if (nvcChecksOn()) {
            nvcJobCheckFailed("NvCacheHostReq::jobCompleted: NvCacheHostReq::jobCompleted outstandingJobs <= 0\n");
        }
        return;
    }
    // Only the last job to finish answers the host, with the status gathered from all segments. If
    // one of two segments of a read fails on a clean frame, the count goes from 2 to 1 to 0 and
    // then the whole request is redone on the volume.
    if (--outstandingJobs > 0) return;
    if (!hostIoCompleted) {
        if (message == nullptr) {
            if (nvcChecksOn()) {
                nvcJobCheckFailed(
                    "NvCacheHostReq::jobCompleted: jobCompleted: pMsg == NULL but host IO has not been completed!\n");
            }
        } else {
            // Outside the write-back modes the volume receives the write anyway, so a cache
            // failure becomes success. Clearing the detail here also keeps the next test from
            // redoing the write.
            if (command == NvcScsiOp::Write10 && !nvcWriteBackMode(host->cacheMode()) &&
                detail == NvcIoStatus::DetailRetryOnVolume) {
                status = NvcIoStatus::Success;
                detail = 0;
            }
            if (status == NvcIoStatus::MemberError && detail == NvcIoStatus::DetailRetryOnVolume) {
                status = NvcIoStatus::Success;
                detail = 0;
                hostIoCompleted = true;
                // hostIoCompleted is set first, so this object no longer answers the host, and the
                // message is dropped only after redoOnVolume has had the request with it.
                host->redoOnVolume(*this);
                message = nullptr;
            } else if (host->hostIoDone(*this, status, detail)) {
                hostIoCompleted = true;
                message = nullptr;
            }
        }
    }
    host->releaseHostReq(this);
}

void NvCacheHostReq::earlyWriteComp(void* self, ULONG_PTR) {
    NvCacheHostReq* r = static_cast<NvCacheHostReq*>(self);
    // Each early completion takes the count down and only the last one answers the host. Jobs may
    // still be outstanding: jobCompleted then skips the answer and just releases the request, and
    // a write that fails later goes to writeLostAfterCompletion.
    if (--r->earlyCompletions != 0) return;
    if (r->hostIoCompleted) {
        if (nvcChecksOn()) {
            nvcJobCheckFailed(
                "NvCacheHostReq::earlyWriteComp: earlyWriteComp: bHostIOCompleted but last host IO just got here!\n");
        }
        return;
    }
    if (r->host->hostIoDone(*r, r->status, r->detail)) {
        r->hostIoCompleted = true;
        r->completedEarly = true;
        r->message = nullptr;
    }
}

void NvCacheHostReq::jobSuspended(NvCacheReq& job) {
    if (job.type != NvcJobType::Demote) {
        host::logPrint(2, "NvCacheHostReq::jobSuspended: %s: called for non-Demote job\n",
                       "NvCacheHostReq::jobSuspended");
        nvcCheckFailed();
        return;
    }
    ++suspendedJobs;
    if (nvcChecksOn() && suspendedJobs > outstandingJobs) {
        host::logPrint(2, "NvCacheHostReq::jobSuspended: %s: suspendedJobs > outstandingJobs\n",
                       "NvCacheHostReq::jobSuspended");
        nvcCheckFailed();
    }
    // The resume event is posted when every outstanding job is suspended: with three demotes, on
    // the third call. It is cleared before posting, so it cannot fire twice.
    if (suspendedJobs == outstandingJobs && resume.callback != nullptr) {
        const QobEvent event = resume;
        resume = QobEvent{};
        host->post(event);
    }
}

// --------------------------------------------------------- multi-frame marks

void NvActiveFrameReqs::markBusy(bool isWrite, bool isHit, USHORT sectorMask) {
    // These checks only report; the marks below are made either way. Jobs sharing a frame must use
    // different sectors, go in the same direction and be of one kind, where mfJobActive is 1 for
    // hits and 2 for inserts. A second write may join the first, but not a third.
    if (nvcChecksOn()) {
        if ((busyMask & sectorMask) != 0) {
            nvcJobCheckFailed("NvActiveFrameReqs::markBusy: NvActiveFrameReqs::markBusy Multiframe Job overlap!!!\n");
        }
        if (mfJobActive != 0 && mfJobActive != (isHit ? 1 : 2)) {
            nvcJobCheckFailed(
                "NvActiveFrameReqs::markBusy: NvActiveFrameReqs::markBusy Mixed hit/insert Job sharing!\n");
        }
        if ((isWrite && readsActive != 0) || (!isWrite && writesActive != 0)) {
            nvcJobCheckFailed(
                "NvActiveFrameReqs::markBusy: NvActiveFrameReqs::markBusy Mixed read/write Job sharing!\n");
        }
        if (isWrite && writesActive >= 2) {
            nvcJobCheckFailed("NvActiveFrameReqs::markBusy: NvActiveFrameReqs::markBusy > 2 writes active!\n");
        }
    }
    busyMask |= sectorMask;
    if (isWrite) {
        ++writesActive;
        if (nvcWriteBackMode(host->cacheMode()) && !frame->dirty()) {
            frame->setDirty(true);
            host->frameDirtied(frame);
        }
    } else {
        ++readsActive;
    }
    bufferValid = false;
    mfJobActive = isHit ? 1 : 2;
}

bool NvActiveFrameReqs::canJoin(ULONG fromSector, bool isWrite, bool isHit) const {
    // A run joins only work in its own direction, and never while a job is queued, since it would
    // overtake that job.
    if ((writesActive != 0) != isWrite || demotesActive != 0 || head != nullptr) return false;
    if (mfJobActive != (isHit ? 1 : 2)) return false;
    // The run takes no sector of this frame, so there is nothing to overlap and no empty mask has
    // to be built.
    if (fromSector >= kNvcSectorsPerFrame) return true;
    // Everything from fromSector to the frame's end must be free. With busyMask 0x000F, a start at
    // sector 4 needs 0xFFF0 and may join; a start at sector 2 needs 0xFFFC, overlaps in 0x000C and
    // may not.
    return (busyMask & nvcSectorMask(fromSector, kNvcSectorsPerFrame - fromSector)) == 0;
}

void NvActiveFrameReqs::multiFrameJobComplete(bool isWrite, USHORT sectorMask) {
    if ((busyMask & sectorMask) != sectorMask) {
        nvcJobCheckFailed(
            "NvActiveFrameReqs::multiFrameJobComplete: multiFrameJobComplete resetting idle sectors!!!!\n");
    }
    busyMask = static_cast<USHORT>(busyMask & ~sectorMask);
    if (isWrite) {
        if (--writesActive < 0) {
            nvcJobCheckFailed(
                "NvActiveFrameReqs::multiFrameJobComplete: multiFrameJobComplete too many Write comps!\n");
            writesActive = 0;
        }
        if (writesActive == 0) {
            if (busyMask != 0) {
                nvcJobCheckFailed("NvActiveFrameReqs::multiFrameJobComplete: multiFrameJobComplete Write overlap!\n");
            }
            mfJobActive = 0;
        }
    } else {
        --readsActive;
        if (readsActive == 0) {
            if (stagesActive != 0) {
                nvcJobCheckFailed("NvActiveFrameReqs::multiFrameJobComplete: multiFrameJobComplete Stage overlap!\n");
            }
            mfJobActive = 0;
        }
    }
    // Queued jobs wait until the last sharer is done. With two reads marked 0x000F and 0xFFF0, the
    // first to end leaves the other's bits set and mfJobActive unchanged; the second clears both,
    // and the queue moves on.
    if (busyMask == 0) doNextJob();
}

// ------------------------------------------------------------------- set-up

void nvcSetupDmaJob(NvCacheReq& job, NvCacheHostReq& hostReq, ULONG sectorOffset) {
    job.hostReq = &hostReq;
    job.type = hostReq.isRead() ? NvcJobType::Read : NvcJobType::Write;
    // Offsets and length below depend only on the segment, but lba is kept as given, so
    // sectorOffset must point at the first sector the request uses in that segment. The request
    // must have at least one sector.
    job.lba = hostReq.lba + sectorOffset;
    job.segment = static_cast<ULONG>(job.lba / kNvcSectorsPerFrame);
    const ULONG64 first = hostReq.lba / kNvcSectorsPerFrame;
    const ULONG64 last = (hostReq.lba + hostReq.sectors - 1) / kNvcSectorsPerFrame;
    const ULONG64 s = job.segment;
    // A request at lba 20 for 40 sectors spans segments 1 to 3. Segment 1 gets frame offset 2048,
    // host offset 0 and length 6144; segment 2 gets host offset 6144 and length 8192; segment 3
    // gets host offset 14336 and length 6144. That is 12 + 16 + 12 = 40 sectors.
    if (s != first) {
        job.hostOffset = static_cast<ULONG>((s * kNvcSectorsPerFrame - hostReq.lba) * 512);
        job.frameOffset = 0;
    } else {
        job.frameOffset = static_cast<ULONG>((hostReq.lba - s * kNvcSectorsPerFrame) * 512);
        job.hostOffset = 0;
    }
    if (first == last) {
        job.length = hostReq.sectors * 512;
    } else if (s == last) {
        job.length = static_cast<ULONG>((hostReq.lba + hostReq.sectors - last * kNvcSectorsPerFrame) * 512);
    } else if (s == first) {
        job.length = 8192 - job.frameOffset;
    } else {
        job.length = 8192;
    }
    // 7680 is the byte offset of a frame's last sector, 8192 - 512. The tests keep the transfer
    // inside one frame and its start inside the host buffer.
    if (job.length < 512 || job.frameOffset > 7680 || job.hostOffset + 512 > hostReq.sectors * 512 ||
        job.length > 8192 - job.frameOffset) {
        nvcJobCheckFailed("NvCacheDmaReq::prepareSgl: NvCacheDmaReq::startDma illegal DMA parameters\n");
        // A zero length gives zero sectors, which startRead refuses as out of bounds.
        job.length = 0;
    }
    job.sectors = job.length / 512;
    job.segmentsSpanned = 1;
}

// Gives the sectors of one segment that the request touches, one bit each, or 0 for a segment
// outside it. For lba 20 and 40 sectors, segment 1 gives 0xFFF0, segment 2 gives 0xFFFF and
// segment 3 gives 0x0FFF.
USHORT nvcBusySectors(const NvCacheHostReq& hostReq, ULONG segment) {
    const ULONG64 first = hostReq.lba / kNvcSectorsPerFrame;
    const ULONG64 end = hostReq.lba + hostReq.sectors;
    const ULONG64 last = (end - 1) / kNvcSectorsPerFrame;
    if (segment < first || segment > last) return 0;
    ULONG mask = 0xFFFF;
    if (segment == first) mask &= 0xFFFFu << (hostReq.lba % kNvcSectorsPerFrame);
    // A request ending exactly on a frame boundary skips this, since a shift by 0 would give an
    // empty mask instead of a full one. When first and last are the same segment both cuts apply:
    // lba 18 with 4 sectors gives 0xFFFC & 0x003F = 0x003C.
    if (segment == last && end % kNvcSectorsPerFrame != 0) mask &= (1u << (end % kNvcSectorsPerFrame)) - 1;
    return static_cast<USHORT>(mask & 0xFFFF);
}
