// What a started job moves: host data to and from the cache device (with the
// whole-frame merge and the dirty gate), stage runs from the accelerated
// volume, destage runs to it, the write-through of a transition, and zeros
// over invalid sectors. One run of a Stage or Destage is in flight at a time;
// each completion arrives as a posted event and starts the next run.
#include "raid/engine/Host.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvcChecks.h"
#include "raid/nvcache/NvcFrameJob.h"
#include "raid/nvcache/NvcMultiFrame.h"

namespace {

constexpr UCHAR kClassHit = 9;
constexpr UCHAR kClassMerge = 10;
constexpr UCHAR kClassStaged = 8;
constexpr UCHAR kClassWipe = 15;
constexpr ULONG kShortTimeout = 10;
constexpr ULONG kLongTimeout = 30;
constexpr UCHAR kTracePartialStage = 37;
constexpr UCHAR kTraceWholeStage = 38;
constexpr UCHAR kTraceWriteThrough = 39;

NvcIo cacheIo(UCHAR command, UCHAR ioClass, ULONG timeout, ULONG64 nba, ULONG bytes, NvcDataRef data) {
    NvcIo io{};
    io.target = NvcIo::CacheDevice;
    io.command = command;
    io.ioClass = ioClass;
    io.timeoutSeconds = timeout;
    io.address = nba;
    io.bytes = bytes;
    io.data = data;
    return io;
}

NvcIo volumeIo(UCHAR command, UCHAR traceKind, ULONG64 lba, ULONG bytes, NvcDataRef data) {
    NvcIo io{};
    io.target = NvcIo::AcceleratedVolume;
    io.command = command;
    io.traceKind = traceKind;
    io.address = lba;
    io.bytes = bytes;
    io.data = data;
    return io;
}

// Starts the request; one that cannot start still ends through its event,
// with the reason in its status, so that the job always completes.
void issue(NvcJobHost* host, NvcIo& io, QobEventCallback done, NvCacheReq* job, const char* failText) {
    io.status = NvcIoStatus::Success;
    io.detail = 0;
    io.afr = job->afr;
    io.done = QobEvent{done, job, 0};
    io.started = host->startIo(io);
    if (io.started) return;
    nvcJobCheckFailed(failText);
    if (io.status == NvcIoStatus::Success) {
        io.status = NvcIoStatus::MemberError;
        io.detail = NvcIoStatus::DetailGeneric;
    }
    host->post(io.done);
}

// The next run of sectors from `from` whose bit in `mask` is set: [start, end).
bool nextRun(ULONG mask, ULONG from, ULONG& start, ULONG& end) {
    ULONG s = from;
    while (s < kNvcSectorsPerFrame && (mask & (1u << s)) == 0) ++s;
    if (s >= kNvcSectorsPerFrame) return false;
    ULONG e = s;
    while (e < kNvcSectorsPerFrame && (mask & (1u << e)) != 0) ++e;
    start = s;
    end = e;
    return true;
}

// The layer counts a backing request only while it is out.
void backingEnded(NvcJobHost* host, NvcIo& io) {
    if (io.started) host->backingIoEnded(io);
    io.started = false;
}

ULONG nextSet(ULONG mask, ULONG from) {
    ULONG s = from;
    while (s < kNvcSectorsPerFrame && (mask & (1u << s)) == 0) ++s;
    return s;
}

// The entry the delta log gets for the frame once `validating` sectors are
// valid. The frame's dirty state is carried as it is: a write outside the
// write-back modes must not record a dirty frame as clean.
NvcPackedEntry entryWithValid(const NvCacheFrameHdr& frame, ULONG validating) {
    NvcPackedEntry entry = nvcToPackedEntry(frame);
    entry.mask = static_cast<USHORT>(frame.invalidMask() & ~validating);
    return entry;
}

}  // namespace

// -------------------------------------------------------- host data transfers

void NvActiveFrameReqs::startDma(NvCacheReq* job) {
    const ULONG64 nba = frameNba() + job->frameOffset / 512;
    NvCacheHostReq* hostReq = job->hostReq;
    if (job->type == NvcJobType::Read) {
        if (bufferValid) {
            // Store-forward hit: the buffer holds the frame's current data.
            host->copyToHost(*hostReq, job->hostOffset, buffer + job->frameOffset, job->length);
            job->member.status = NvcIoStatus::Success;
            job->member.detail = 0;
            host->post(QobEvent{&NvActiveFrameReqs::dmaMemberDone, job, 0});
            return;
        }
        job->member = cacheIo(NvcScsiOp::Read10, kClassHit, kShortTimeout, nba, job->length,
                              NvcDataRef{NvcDataRef::Host, job->hostOffset, 0});
        job->member.hostReq = hostReq;
        issue(host, job->member, &NvActiveFrameReqs::dmaMemberDone, job,
              "NvCacheDmaReq::start: NvCacheDmaReq::start: startNvmIo failed!\n");
        return;
    }

    const ULONG offset = job->frameOffset / 512;
    const ULONG count = job->length / 512;
    const ULONG written = nvcSectorMask(offset, count);
    job->entry = entryWithValid(*frame, written);
    host->copyFromHost(*hostReq, job->hostOffset, buffer + job->frameOffset, job->length);
    if (hostReq->earlyCompletions > 0) host->post(QobEvent{&NvCacheHostReq::earlyWriteComp, hostReq, 0});

    const bool wholeFrames = (!host->partialWrites() && !job->wasDirty) || frame->frameType() == NvOromLruList;
    if (wholeFrames) {
        const ULONG validOutside = ~frame->invalidMask() & 0xFFFFu & ~written;
        if (job->length < 8192 && validOutside != 0) {
            // Merge: read the frame around the new sectors, then write it whole.
            job->mergeRead = true;
            job->member = cacheIo(NvcScsiOp::Read10, kClassMerge, kLongTimeout, frameNba(), 8192,
                                  NvcDataRef{NvcDataRef::AfrBuffer, 0, static_cast<USHORT>(written)});
        } else {
            job->member = cacheIo(NvcScsiOp::Write10, kClassHit, kLongTimeout, frameNba(), 8192,
                                  NvcDataRef{NvcDataRef::AfrBuffer, 0, 0});
        }
    } else if (hostReq->earlyArmed) {
        // The host may have its buffer back before this write starts.
        job->member = cacheIo(NvcScsiOp::Write10, kClassHit, kLongTimeout, nba, job->length,
                              NvcDataRef{NvcDataRef::AfrBuffer, job->frameOffset, 0});
    } else {
        job->member = cacheIo(NvcScsiOp::Write10, kClassHit, kLongTimeout, nba, job->length,
                              NvcDataRef{NvcDataRef::Host, job->hostOffset, 0});
        job->member.hostReq = hostReq;
    }
    // Write-back data may reach the device only once the header says so.
    if (nvcWriteBackMode(host->cacheMode()) &&
        !host->cacheMarkedDirty(QobEvent{&NvActiveFrameReqs::dmaMarkedDirty, job, 0})) {
        return;
    }
    startMemberWrite(job);
}

void NvActiveFrameReqs::dmaMarkedDirty(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    j->afr->startMemberWrite(j);
}

void NvActiveFrameReqs::startMemberWrite(NvCacheReq* job) {
    issue(host, job->member, &NvActiveFrameReqs::dmaMemberDone, job,
          "NvCacheDmaReq::nvcMarkedDirty: NvCacheDmaReq::startNvmWrite: startNvmIo failed!\n");
}

void NvActiveFrameReqs::dmaMemberDone(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    NvActiveFrameReqs* afr = j->afr;
    if (j->type == NvcJobType::Read) {
        if (!j->member.failed() && j->zeroMask != 0) {
            ULONG start = 0;
            ULONG end = 0;
            const ULONG first = j->frameOffset / 512;
            for (ULONG from = 0; nextRun(j->zeroMask, from, start, end); from = end) {
                afr->host->zeroHost(*j->hostReq, j->hostOffset + (start - first) * 512, (end - start) * 512);
            }
        }
        afr->jobComplete(j);
        return;
    }
    if (j->mergeRead) {
        j->mergeRead = false;
        if (j->member.failed()) {
            afr->jobComplete(j);
            return;
        }
        j->member = cacheIo(NvcScsiOp::Write10, kClassMerge, kLongTimeout, afr->frameNba(), 8192,
                            NvcDataRef{NvcDataRef::AfrBuffer, 0, 0});
        afr->startMemberWrite(j);
        return;
    }
    afr->finishWrite(j);
}

void NvActiveFrameReqs::finishWrite(NvCacheReq* job) {
    job->wasEmpty = frame->invalidMask() == 0xFFFF;
    if (job->member.failed()) {
        jobComplete(job);
        return;
    }
    // New validity, or a frame that just became dirty, is recorded before
    // the write counts as done: after a power cut the log must know both.
    const bool validityChanges = job->entry.mask != frame->invalidMask();
    const bool becameDirty = nvcWriteBackMode(host->cacheMode()) && !job->wasDirty;
    if (validityChanges || becameDirty) {
        job->entry.state = nvcToPackedEntry(*frame).state;
        host->logFrameEntry(*job, QobEvent{&NvActiveFrameReqs::dmaLogged, job, 0});
        return;
    }
    jobComplete(job);
}

void NvActiveFrameReqs::dmaLogged(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    j->afr->jobComplete(j);
}

void NvActiveFrameReqs::updateLoadedMask(ULONG64 lba, ULONG sectors) {
    const ULONG64 end = host->volumeSectors();
    if (lba >= end) {
        if (nvcChecksOn()) {
            nvcJobCheckFailed(
                "NvActiveFrameReqs::updateLoadedMask: NvActiveFrameReqs::updateLoadedMask LBA greater than volume "
                "size\n");
        }
        return;
    }
    if (lba + sectors > end) sectors = static_cast<ULONG>(end - lba);
    const ULONG offset = static_cast<ULONG>(lba % kNvcSectorsPerFrame);
    if (offset + sectors > kNvcSectorsPerFrame) sectors = kNvcSectorsPerFrame - offset;
    frame->setInvalidMask(frame->getPerSectorValidity(offset, sectors));
    frame->setInvalidWiped(false);
    if (frame->invalidMask() == 0 && pendingMultiFrame != nullptr) {
        NvStageDestageMgr* waiting = pendingMultiFrame;
        nvcMultiFrameEntryCovered(waiting);
    }
}

// ------------------------------------------------------------- write-through

void NvActiveFrameReqs::writeThrough(NvCacheReq* job) {
    // A bad frame's data still goes to the volume: the cache cannot hold it.
    host->setDestageFlushNeeded(prbNumber());
    // After an early completion only the AFR's copy of the data is left;
    // the Write still counts as active, so nothing else touches it.
    const bool fromCopy = job->hostReq == nullptr || job->hostReq->earlyArmed;
    job->backing = volumeIo(NvcScsiOp::Write10, kTraceWriteThrough, job->lba, job->length,
                            fromCopy ? NvcDataRef{NvcDataRef::AfrBuffer, job->frameOffset, 0}
                                     : NvcDataRef{NvcDataRef::Host, job->hostOffset, 0});
    job->backing.hostReq = job->hostReq;
    issue(host, job->backing, &NvActiveFrameReqs::writeThroughDone, job,
          "NvActiveFrameReqs::writeThrough: write-through could not start\n");
}

void NvActiveFrameReqs::writeThroughDone(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    NvActiveFrameReqs* afr = j->afr;
    backingEnded(afr->host, j->backing);
    NvCacheHostReq* hostReq = j->hostReq;
    if (!j->backing.failed() && j->member.failed()) {
        // The volume has the data and the cache does not: the written
        // sectors must not be served or destaged from the frame any more.
        NvCacheFrameHdr* frame = afr->frame;
        if (!frame->bad()) afr->host->markFrameBad(*j, j->member.detail, !j->wasDirty);
        frame->resetPerSectorValidity(j->frameOffset / 512, j->length / 512);
        if (frame->dirty() && frame->invalidMask() == 0xFFFF) {
            const bool wasBad = frame->bad();
            frame->setDirty(false);
            afr->host->frameCleaned(frame, wasBad);
        }
        j->member.status = NvcIoStatus::Success;
        j->member.detail = 0;
        j->failedBefore = true;
    }
    if (j->backing.failed() && hostReq != nullptr) {
        // The volume lacks the data the host wrote: never report success.
        if (hostReq->hostIoCompleted) {
            afr->host->writeLostAfterCompletion(*hostReq, *j);
        } else if (hostReq->status == NvcIoStatus::Success || hostReq->detail == NvcIoStatus::DetailRetryOnVolume) {
            hostReq->status = NvcIoStatus::MemberError;
            hostReq->detail = j->backing.detail;
        }
    }
    afr->dmaCompleted(j);
    afr->jobComplete(j);
}

// --------------------------------------------------------------------- stage

void NvActiveFrameReqs::startStage(NvCacheReq* job) {
    job->cursor = 0;
    job->stagedMask = 0;
    job->outstanding = 1;
    host->waitForVolumeIo(frame->segment, QobEvent{&NvActiveFrameReqs::stageLockGranted, job, 0});
}

void NvActiveFrameReqs::stageLockGranted(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    j->afr->startStageRun(j);
}

void NvActiveFrameReqs::startStageRun(NvCacheReq* job) {
    ULONG start = 0;
    ULONG end = 0;
    const ULONG pending = frame->invalidMask() & ~ULONG{job->stagedMask} & ~ULONG{staleForStage};
    const ULONG64 segmentLba = ULONG64{frame->segment} * kNvcSectorsPerFrame;
    const ULONG64 volumeEnd = host->volumeSectors();
    if (!nextRun(pending, job->cursor, start, end) || segmentLba + start >= volumeEnd) {
        finishStage(job);
        return;
    }
    ULONG sectors = end - start;
    if (segmentLba + end > volumeEnd) sectors = static_cast<ULONG>(volumeEnd - segmentLba - start);
    job->runStart = start;
    job->runSectors = sectors;
    job->cursor = nextSet(pending, end);
    job->backing = volumeIo(NvcScsiOp::Read10, sectors == kNvcSectorsPerFrame ? kTraceWholeStage : kTracePartialStage,
                            segmentLba + start, sectors * 512, NvcDataRef{NvcDataRef::AfrBuffer, start * 512, 0});
    job->backing.hostReq = job->stageFor;
    issue(host, job->backing, &NvActiveFrameReqs::stageRunRead, job,
          "NvActiveFrameReqs::execLoadOrCleanIo: execLoadOrCleanIo: startNvmIo failed!\n");
}

void NvActiveFrameReqs::stageRunRead(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    NvActiveFrameReqs* afr = j->afr;
    backingEnded(afr->host, j->backing);
    if (j->backing.failed()) {
        host::logPrint(3, "NvCacheReq::nvmStageReadComplete: %s: request failed, reqStatus=0x%x, detStatus=0x%x\n",
                       "NvCacheReq::nvmStageReadComplete", j->backing.status, j->backing.detail);
        // The volume could not be read: the cache device is not at fault.
        j->member.status = j->backing.status;
        j->member.detail = j->backing.detail;
        afr->finishStage(j);
        return;
    }
    if (j->runSectors == kNvcSectorsPerFrame) {
        // A waiting Read is served from the buffer while the data goes on
        // to the cache device.
        afr->bufferValid = true;
        if (afr->head != nullptr && afr->head->type == NvcJobType::Read) afr->doNextJob();
    }
    const ULONG run = nvcSectorMask(j->runStart, j->runSectors);
    j->entry = entryWithValid(*afr->frame, (ULONG{j->stagedMask} | run) & ~ULONG{afr->staleForStage});
    j->member = cacheIo(NvcScsiOp::Write10, kClassStaged, kLongTimeout, afr->frameNba() + j->runStart,
                        j->runSectors * 512, NvcDataRef{NvcDataRef::AfrBuffer, j->runStart * 512, 0});
    issue(afr->host, j->member, &NvActiveFrameReqs::stageRunWritten, j,
          "NvCacheReq::nvmStageReadComplete: NvCacheReq::mdLoggedForStage: startNvmIo failed!\n");
}

void NvActiveFrameReqs::stageRunWritten(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    NvActiveFrameReqs* afr = j->afr;
    if (j->member.failed()) {
        host::logPrint(3, "NvCacheReq::stageJobComplete: %s: nvmIo failed, reqStatus=0x%x, detStatus=0x%x\n",
                       "NvCacheReq::stageJobComplete", j->member.status, j->member.detail);
        afr->host->markFrameBad(*j, j->member.detail, false);
        afr->finishStage(j);
        return;
    }
    j->stagedMask = static_cast<USHORT>(j->stagedMask | nvcSectorMask(j->runStart, j->runSectors));
    if (j->cursor < kNvcSectorsPerFrame) {
        afr->startStageRun(j);
        return;
    }
    afr->finishStage(j);
}

void NvActiveFrameReqs::finishStage(NvCacheReq* job) {
    job->cursor = kNvcSectorsPerFrame;
    job->outstanding = 0;
    jobComplete(job);
}

// ------------------------------------------------------------------- destage

void NvActiveFrameReqs::destageJob(NvCacheReq* job) {
    job->cursor = 0;
    job->outstanding = 1;
    job->failStatus = NvcIoStatus::Success;
    job->failDetail = 0;
    if (host->frameLost(frame)) {
        // What the device holds is not what the host was told is written:
        // the frame stays dirty rather than have the volume's copy win.
        job->failStatus = NvcIoStatus::MemberError;
        job->failDetail = NvcIoStatus::DetailMedia;
        finishDestage(job);
        return;
    }
    startDestageRun(job);
}

void NvActiveFrameReqs::startDestageRun(NvCacheReq* job) {
    const ULONG valid = ~frame->invalidMask() & 0xFFFFu;
    ULONG start = 0;
    ULONG end = 0;
    if (!nextRun(valid, job->cursor, start, end)) {
        finishDestage(job);
        return;
    }
    const bool whole = start == 0 && end == kNvcSectorsPerFrame;
    const UCHAR ioClass = whole ? (job->urgent() ? 3 : 1) : (job->urgent() ? 4 : 2);
    job->runStart = start;
    job->runSectors = end - start;
    job->cursor = nextSet(valid, end);
    job->member = cacheIo(NvcScsiOp::Read10, ioClass, kShortTimeout, frameNba() + start, job->runSectors * 512,
                          NvcDataRef{NvcDataRef::AfrBuffer, start * 512, 0});
    issue(host, job->member, &NvActiveFrameReqs::destageRunRead, job,
          "NvActiveFrameReqs::destageJob: destageJob: startNvmIo failed!\n");
}

void NvActiveFrameReqs::destageRunRead(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    NvActiveFrameReqs* afr = j->afr;
    if (j->member.failed()) {
        host::logPrint(3, "NvCacheReq::nvmDestageReadComplete: nvmDestageReadComp: nvmIo failed!\n");
        afr->host->markFrameBad(*j, j->member.detail, false);
        if (j->failStatus == NvcIoStatus::Success) {
            j->failStatus = j->member.status;
            j->failDetail = j->member.detail;
        }
        // What can still be read is destaged; the frame stays dirty.
        if (j->cursor < kNvcSectorsPerFrame) {
            afr->startDestageRun(j);
        } else {
            afr->finishDestage(j);
        }
        return;
    }
    afr->host->setDestageFlushNeeded(afr->prbNumber());
    const ULONG bytes = j->runSectors * 512;
    const UCHAR kind = static_cast<UCHAR>(0x20 | (bytes < 8192 ? 1 : 0) | (j->urgent() ? 0 : 2));
    j->backing = volumeIo(NvcScsiOp::Write10, kind, ULONG64{afr->frame->segment} * kNvcSectorsPerFrame + j->runStart,
                          bytes, NvcDataRef{NvcDataRef::AfrBuffer, j->runStart * 512, 0});
    issue(afr->host, j->backing, &NvActiveFrameReqs::destageRunWritten, j,
          "NvActiveFrameReqs::destageJob: destage write could not start\n");
}

void NvActiveFrameReqs::destageRunWritten(void* job, ULONG_PTR) {
    NvCacheReq* j = static_cast<NvCacheReq*>(job);
    NvActiveFrameReqs* afr = j->afr;
    backingEnded(afr->host, j->backing);
    if (j->backing.failed()) {
        host::logPrint(3, "NvCacheReq::stageDestageJobComplete: DestageJobComplete: nvmIo failed!\n");
        if (j->failStatus == NvcIoStatus::Success) {
            j->failStatus = j->backing.status;
            j->failDetail = j->backing.detail;
        }
        j->cursor = kNvcSectorsPerFrame;
    }
    if (j->cursor < kNvcSectorsPerFrame) {
        afr->startDestageRun(j);
        return;
    }
    afr->finishDestage(j);
}

void NvActiveFrameReqs::finishDestage(NvCacheReq* job) {
    // A run that failed leaves the frame dirty.
    job->member.status = job->failStatus;
    job->member.detail = job->failDetail;
    job->cursor = kNvcSectorsPerFrame;
    job->outstanding = 0;
    // From the worker, never inside the start: a destage queued by the
    // bad-frame path of a job that is still completing must not release
    // the frame's requests under it.
    host->post(QobEvent{&NvActiveFrameReqs::jobCompleteEvent, job, 0});
}

// ---------------------------------------------------------------------- wipe

void NvActiveFrameReqs::startWipe(NvCacheReq* job) {
    const ULONG offset = static_cast<ULONG>(job->lba % kNvcSectorsPerFrame);
    job->member = cacheIo(NvcScsiOp::Write10, kClassWipe, kLongTimeout, frameNba() + offset, job->sectors * 512,
                          NvcDataRef{NvcDataRef::Zeros, 0, 0});
    issue(host, job->member, &NvActiveFrameReqs::jobCompleteEvent, job,
          "NvActiveFrameReqs::tryToStartJob: startNvmIo failed!\n");
}
