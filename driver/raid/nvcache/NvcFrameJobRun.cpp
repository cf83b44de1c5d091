// Multi-frame hit jobs: a read or write whose hits are consecutive frames is
// served by one cache-device transfer for the whole run instead of one per
// frame. Every frame of the run is marked busy for the job's sectors
// (markBusy) before the transfer starts, which keeps every other job of those
// frames waiting; the completion marks the written sectors valid, records the
// frames in the delta log, writes the data through during a transition that
// leaves write-back, and then releases each frame's sectors.
//
// A run whose transfer fails is not classified as a whole: which frame the
// failure belongs to is unknown. Its frames are served again one by one, each
// as a single-frame job queued first on its frame, so that the failure is
// found, marked and reported exactly as it would have been without the run.
#include "raid/engine/Host.h"
#include "raid/nvcache/NvcChecks.h"
#include "raid/nvcache/NvcFrameJob.h"

namespace {

constexpr UCHAR kClassHit = 9;
constexpr ULONG kShortTimeout = 10;
constexpr ULONG kLongTimeout = 30;
constexpr UCHAR kTraceWriteThrough = 39;

// Starts the request; one that cannot start ends through its event with an
// error, so that the job always completes (here: by the frame-by-frame retry).
void issueRunIo(NvcJobHost* host, NvcIo& io, QobEventCallback done, NvCacheReq* job) {
    io.status = NvcIoStatus::Success;
    io.detail = 0;
    io.afr = job->afr;
    io.done = QobEvent{done, job, 0};
    io.started = host->startIo(io);
    if (io.started) return;
    if (io.status == NvcIoStatus::Success) {
        io.status = NvcIoStatus::MemberError;
        io.detail = NvcIoStatus::DetailGeneric;
    }
    host->post(io.done);
}

// The run's sectors within its i-th frame.
USHORT runMask(const NvCacheReq& job, ULONG i) { return nvcBusySectors(*job.hostReq, job.segment + i); }

ULONG lowestSector(USHORT mask) {
    ULONG s = 0;
    while (s < kNvcSectorsPerFrame && (mask & (1u << s)) == 0) ++s;
    return s;
}

ULONG sectorCount(USHORT mask) {
    ULONG n = 0;
    for (ULONG m = mask; m != 0; m &= m - 1) ++n;
    return n;
}

}  // namespace

void NvActiveFrameReqs::startMultiFrameJob(NvCacheReq* job) {
    NvCacheHostReq* hostReq = job->hostReq;
    const bool isRead = job->type == NvcJobType::Read;
    job->afr = this;
    job->member = NvcIo{};
    job->member.target = NvcIo::CacheDevice;
    job->member.command = isRead ? NvcScsiOp::Read10 : NvcScsiOp::Write10;
    job->member.ioClass = kClassHit;
    job->member.timeoutSeconds = isRead ? kShortTimeout : kLongTimeout;
    job->member.address = frameNba() + job->lba % kNvcSectorsPerFrame;
    job->member.bytes = job->length;
    job->member.data = NvcDataRef{NvcDataRef::Host, 0, 0};
    job->member.hostReq = hostReq;
    // Write-back data may reach the device only once the header says so.
    if (!isRead && nvcWriteBackMode(host->cacheMode()) &&
        !host->cacheMarkedDirty(QobEvent{&NvActiveFrameReqs::runMarkedDirty, job, 0})) {
        return;
    }
    issueRunIo(host, job->member, &NvActiveFrameReqs::runMemberDone, job);
}

void NvActiveFrameReqs::runMarkedDirty(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    issueRunIo(j->afr->host, j->member, &NvActiveFrameReqs::runMemberDone, j);
}

void NvActiveFrameReqs::runMemberDone(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    NvActiveFrameReqs* afr = j->afr;
    if (j->member.failed()) {
        afr->runFailed(j);
        return;
    }
    if (j->type == NvcJobType::Read) {
        afr->finishRun(j);
        return;
    }
    // The written sectors are valid now; new validity, or a frame the run
    // made dirty, is recorded before the write counts as done.
    NvCacheHostReq* r = j->hostReq;
    const bool writeBack = nvcWriteBackMode(afr->host->cacheMode());
    bool record = false;
    for (ULONG i = 0; i < r->runFrames; ++i) {
        NvActiveFrameReqs* a = r->runAfrs[i];
        const USHORT mask = runMask(*j, i);
        const ULONG before = a->frame->invalidMask();
        a->updateLoadedMask(ULONG64{j->segment + i} * kNvcSectorsPerFrame + lowestSector(mask), sectorCount(mask));
        if (a->frame->invalidMask() != before) record = true;
        if (writeBack && (r->runWasDirty & (1u << i)) == 0) record = true;
    }
    if (record) {
        afr->host->logFrameRun(*j, QobEvent{&NvActiveFrameReqs::runLogged, j, 0});
        return;
    }
    runLogged(j, 0);
}

void NvActiveFrameReqs::runLogged(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    NvActiveFrameReqs* afr = j->afr;
    NvcJobHost* host = afr->host;
    const LONG mode = host->cacheMode();
    if (mode != NvcMode::PerformanceToOff && mode != NvcMode::PerformanceToSafe) {
        afr->finishRun(j);
        return;
    }
    // Leaving write-back: the host's data also goes to the accelerated
    // volume before the write completes, as a single-frame write's would.
    NvCacheHostReq* r = j->hostReq;
    ULONG lastPrb = ~0u;
    for (ULONG i = 0; i < r->runFrames; ++i) {
        const ULONG prb = r->runAfrs[i]->prbNumber();
        if (prb != lastPrb) host->setDestageFlushNeeded(prb);
        lastPrb = prb;
    }
    j->backing = NvcIo{};
    j->backing.target = NvcIo::AcceleratedVolume;
    j->backing.command = NvcScsiOp::Write10;
    j->backing.traceKind = kTraceWriteThrough;
    j->backing.address = j->lba;
    j->backing.bytes = j->length;
    j->backing.data = NvcDataRef{NvcDataRef::Host, 0, 0};
    j->backing.hostReq = r;
    issueRunIo(host, j->backing, &NvActiveFrameReqs::runWrittenThrough, j);
}

void NvActiveFrameReqs::runWrittenThrough(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    NvActiveFrameReqs* afr = j->afr;
    if (j->backing.started) afr->host->backingIoEnded(j->backing);
    j->backing.started = false;
    NvCacheHostReq* r = j->hostReq;
    if (j->backing.failed() &&
        (r->status == NvcIoStatus::Success || r->detail == NvcIoStatus::DetailRetryOnVolume)) {
        // The volume lacks what the host wrote: never report success.
        r->status = NvcIoStatus::MemberError;
        r->detail = j->backing.detail;
    }
    afr->finishRun(j);
}

void NvActiveFrameReqs::finishRun(NvCacheReq* job) {
    NvCacheHostReq* r = job->hostReq;
    NvcJobHost* owner = host;
    const bool isWrite = job->type == NvcJobType::Write;
    const ULONG n = r->runFrames;
    NvActiveFrameReqs* afrs[NvCacheHostReq::kMaxRunFrames];
    NvCacheFrameHdr* frames[NvCacheHostReq::kMaxRunFrames];
    USHORT masks[NvCacheHostReq::kMaxRunFrames];
    for (ULONG i = 0; i < n; ++i) {
        afrs[i] = r->runAfrs[i];
        frames[i] = afrs[i]->frame;
        masks[i] = runMask(*job, i);
    }
    r->runFrames = 0;
    // Releasing a frame may start its waiting jobs or return its AFR.
    for (ULONG i = 0; i < n; ++i) afrs[i]->multiFrameJobComplete(isWrite, masks[i]);
    if (isWrite && nvcWriteBackMode(owner->cacheMode())) {
        for (ULONG i = 0; i < n; ++i) {
            NvCacheFrameHdr* f = frames[i];
            const NvActiveFrameReqs* a = afrs[i];
            const bool writesLeft = a->frame == f && (a->writesActive != 0 || a->destagesActive != 0 ||
                                                      a->writesQueued != 0 || a->destagesQueued != 0);
            if (f->inCleanArea() && !writesLeft && f->frameType() != NvPinned && f->dirty()) {
                owner->cleanAreaFrameWritten(f);
            }
        }
    }
    r->jobCompleted(*job);
    owner->freeJob(job);
}

void NvActiveFrameReqs::runFailed(NvCacheReq* job) {
    NvCacheHostReq* r = job->hostReq;
    NvcJobHost* owner = host;
    const bool isWrite = job->type == NvcJobType::Write;
    const NvcJobType type = job->type;
    const ULONG n = r->runFrames;
    host::logPrint(3, "NvCacheDmaReq::startMultiFrameJob: run of %lu frames at lba 0x%llx failed (0x%x), "
                      "served frame by frame\n",
                   static_cast<unsigned long>(n), static_cast<unsigned long long>(job->lba),
                   static_cast<unsigned>(job->member.detail));
    // A job and a host request of its own for each frame: a clean frame's
    // failed read is redone on the volume for its own sectors only, never
    // over a dirty neighbour whose data the volume does not have yet.
    NvCacheReq* retries[NvCacheHostReq::kMaxRunFrames];
    NvCacheHostReq* parts[NvCacheHostReq::kMaxRunFrames];
    retries[0] = job;
    parts[0] = r;
    ULONG got = 1;
    while (got < n) {
        const USHORT mask = runMask(*job, got);
        const ULONG64 partLba = ULONG64{job->segment + got} * kNvcSectorsPerFrame + lowestSector(mask);
        retries[got] = owner->allocJob();
        if (retries[got] == nullptr) break;
        parts[got] = owner->takePartHostReq(*r, partLba, sectorCount(mask));
        if (parts[got] == nullptr) {
            owner->freeJob(retries[got]);
            break;
        }
        ++got;
    }
    if (got < n) {
        // No jobs for a retry: every frame of the run takes the failure as
        // a single-frame job over it would have.
        for (ULONG i = 1; i < got; ++i) {
            owner->freeJob(retries[i]);
            owner->returnPartHostReq(parts[i]);
        }
        const bool safe = owner->cacheMode() == NvcMode::Safe;
        bool anyDirty = false;
        for (ULONG i = 0; i < n; ++i) {
            NvActiveFrameReqs* a = r->runAfrs[i];
            const bool wasDirty = (r->runWasDirty & (1u << i)) != 0;
            job->afr = a;
            owner->markFrameBad(*job, job->member.detail, isWrite && !wasDirty);
            if (isWrite && !a->frame->dirty()) {
                const USHORT mask = runMask(*job, i);
                a->frame->resetPerSectorValidity(lowestSector(mask), sectorCount(mask));
            }
            anyDirty = anyDirty || a->frame->dirty();
        }
        job->afr = r->runAfrs[0];
        // A clean run's read is redone on the volume as a whole; one with a
        // dirty frame cannot be, its newest data being only in the cache.
        const bool hostSeesError = isWrite ? !safe : anyDirty;
        if (hostSeesError) {
            r->status = NvcIoStatus::MemberError;
            r->detail = job->member.detail;
        } else if (r->status == NvcIoStatus::Success) {
            r->status = NvcIoStatus::MemberError;
            r->detail = NvcIoStatus::DetailRetryOnVolume;
        }
        job->afr->finishRun(job);
        return;
    }
    NvActiveFrameReqs* afrs[NvCacheHostReq::kMaxRunFrames] = {};
    USHORT masks[NvCacheHostReq::kMaxRunFrames] = {};
    for (ULONG i = 0; i < n; ++i) {
        afrs[i] = r->runAfrs[i];
        masks[i] = runMask(*job, i);
    }
    r->runFrames = 0;
    // The run's own host request keeps the first frame's part.
    r->sectors = sectorCount(masks[0]);
    for (ULONG i = 0; i < n; ++i) {
        NvCacheReq* k = retries[i];
        k->reset(type);
        nvcSetupDmaJob(*k, *parts[i], 0);
        k->afr = afrs[i];
        // First in line on its frame: the run held these sectors before any
        // job queued behind it.
        if (isWrite) ++afrs[i]->writesQueued;
        afrs[i]->pushHead(k);
    }
    for (ULONG i = 0; i < n; ++i) afrs[i]->multiFrameJobComplete(isWrite, masks[i]);
}
