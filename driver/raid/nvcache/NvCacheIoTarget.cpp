/*
 * Sits between host requests and the backing volume and decides per request whether the cache, the
 * volume or both serve it. Reads, writes and trims are counted, pass a gate that may queue them,
 * and then run. The manager's decision sets how many completions a request needs, and
 * decHostIosInProgress answers the host after the last one. A flush waits until the host, miss and
 * cache device counters are all zero, so each path must give back what it counted. Stop and start
 * are chains of completions that carry one request through the cache device and the volume.
 */
#include "raid/nvcache/NvCacheIoTarget.h"

#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheFrameHdr.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/nvcache/NvcChecks.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// A first completion of a two-completion request that failed: the second
// must not report success over it.
constexpr USHORT kEarlierCompletionFailed = 0x4000;

bool isCacheServed(NvcDecisionResult r) {
    return r == NvcDecisionResult::Hit || r == NvcDecisionResult::Promoted || r == NvcDecisionResult::PartialPromoted;
}

}  // namespace

// The range locks taken by execWrite live in cacheLocks, which needs the engine before its first
// use.
NvCache::NvCache(RaidQob* engineArg, RaidDev* raidDevArg) : engine(engineArg), raidDev(raidDevArg) {
    cacheLocks.init(engineArg);
}

void NvCache::attachHost(NvcLayerHost* hostArg, LONG slotArg) {
    host = hostArg;
    slot = slotArg;
    hostIosInProgress = 0;
    missTgtIosInProgress = 0;
    cacheTgtIosInProgress = 0;
    flushState = FlushState::Idle;
    flushReq = nullptr;
    // Comes last because it reads host to decide whether the gate opens.
    scheduleRestart();
}

void NvCache::bind(IoTarget* lower, const IoTargetDone& done) {
    hostIoTarget = lower;
    NvCacheMgr* manager = engine != nullptr ? engine->nvCacheMgr : nullptr;
    // A successful attachLayer must leave host set, as the next statement uses it without a test.
    if (manager != nullptr && manager->attachLayer(this)) {
        // The bind is answered once the attach's follow-up has ended: until
        // then no host request reaches the layer.
        return host->afterAttach(QobEvent{done.callback, done.argument1, reinterpret_cast<ULONG_PTR>(this)});
    }
    detachHost();
    IoTargetDone reply = done;
    // The second argument tells the receiver which target to use: this layer after an attach, or
    // the lower target here, which leaves the layer out of the path.
    reply.argument2 = reinterpret_cast<ULONG_PTR>(lower);
    reply.call();
}

void NvCache::detachHost() {
    host = nullptr;
    slot = -1;
    mode = NvcMode::Off;
}

ULONG NvCache::pendingCount() const {
    ULONG n = 0;
    for (const QobIoReq* r = pendingHead; r != nullptr; r = r->queueLink) ++n;
    return n;
}

// Asked at completion time, so a volume that fails while a request is under way still turns that
// request into an error.
bool NvCache::volumeFailed() const {
    return raidDev != nullptr && raidDev->volume != nullptr && raidDev->volume->getMapState(0) == kRaidMapFailed;
}

// Only reports: the request goes on whatever is found here.
void NvCache::checkRequest(QobIoReq* request, const char* flushing, const char* tooLarge) const {
    if (!nvcChecksOn()) return;
    if (flushState != FlushState::Idle) {
        host::logPrint(2, "%s", flushing);
        nvcCheckFailed();
    }
    if (request->byteCount > kMaxBytes) {
        host::logPrint(2, "%s", tooLarge);
        nvcCheckFailed();
    }
}

// For requests that are not in hostIosInProgress, because it completes them without touching the
// counter.
void NvCache::failNow(QobIoReq* request) {
    request->setIoStatus(kQobStatusError, QobIoDetail::Generic);
    request->completeIo();
}

// ---------------------------------------------------------------- the classifier's word

bool NvCache::classifiedBefore(const QobIoReq* request, ULONG* flags) {
    // The stored word counts only while kClassified is set, which is why dropping a classification
    // clears the flag and leaves the word alone.
    if ((request->requestFlags & kClassified) == 0) return false;
    *flags = static_cast<ULONG>(request->layerWords[kClassWord]);
    return true;
}

void NvCache::keepClassification(QobIoReq* request, ULONG flags) {
    request->layerWords[kClassWord] = flags;
    request->requestFlags |= kClassified;
}

void NvCache::dropClassification(QobIoReq* request) {
    request->requestFlags &= static_cast<USHORT>(~kClassified);
}

// ---------------------------------------------------------------- reads and writes

void NvCache::read(QobIoReq* request) {
    checkRequest(request, "NvCache::read: NvCache::read while flushing", "NvCache::read: NvCache::read byteCount too large");
    // A failed cache kept data the volume does not have: the volume's older
    // blocks must not be served as current, nor written under it.
    if (mode == NvcMode::HasFailed) return failNow(request);
    // Counted before the gate, so a queued request also holds back a flush. The count is returned
    // in decHostIosInProgress.
    ++hostIosInProgress;
    if (!queuePendingReq(request)) execRead(request);
}

void NvCache::write(QobIoReq* request) {
    checkRequest(request, "NvCache::write: NvCache::write while flushing",
                 "NvCache::write: NvCache::write byteCount too large");
    if (mode == NvcMode::HasFailed) return failNow(request);
    ++hostIosInProgress;
    if (!queuePendingReq(request)) execWrite(request);
}

void NvCache::trim(QobIoReq* request) {
    ++hostIosInProgress;
    if (!queuePendingReq(request)) trimPassDown(request);
}

void NvCache::writeLong(QobIoReq* request) {
    if (mode == NvcMode::OffToSafe || mode == NvcMode::Safe || mode == NvcMode::PerformanceToOff ||
        mode == NvcMode::PerformanceToSafe) {
        return hostIoTarget->writeLong(request);
    }
    // A long write would reach the backing volume behind data the cache may
    // still hold for the same blocks.
    failNow(request);
}

void NvCache::execRead(QobIoReq* request, bool mayReadFast) {
    if (mayReadFast && fastReadHit(request)) return;
    // A read ends with a single completion, whether from the cache, the volume or the joined
    // fragments, so the first call of decHostIosInProgress must already be the final one.
    request->requestFlags |= kOneCompletionLeft;
    QobIoReq* miss = nullptr;
    const NvcDecisionResult r = (request->requestFlags & kBypassCache) != 0 || host == nullptr
                                    ? NvcDecisionResult::NotCached
                                    : host->checkCaching(this, request, false, &miss);
    // A requeued request keeps its classification for the next attempt; any other result drops it
    // on the next line.
    if (r == NvcDecisionResult::Requeue) return requeueFront(request);
    dropClassification(request);
    if (isCacheServed(r)) return;
    // Raised before the completion is pushed, because missIoDone and missFragDone both lower it,
    // even when they are called directly after a failed push.
    ++missTgtIosInProgress;
    if (r == NvcDecisionResult::MissFragments) {
        if (miss == nullptr) {
            // Jobs were queued for the cached part: the request cannot also
            // be sent down whole. The manager always builds the fragment.
            host::logPrint(3, "NvCache::execRead: NvCache::execRead - missedHostReq is nullptr");
            nvcCheckFailed();
            return;
        }
        // Only the missing part goes to the volume. Its completion goes to the manager through
        // missFragDone, not straight to the host request.
        if (!miss->pushCompletion(&NvCache::missFragDone, this)) return missFragDone(this, miss);
        return hostIoTarget->read(miss);
    }
    if (!request->pushCompletion(&NvCache::missIoDone, this)) return missIoDone(this, request);
    hostIoTarget->read(request);
}

// A 4 KiB read of one segment whose sectors are all valid in the cache is
// one member read from the cache device, without a decision or a frame job.
bool NvCache::fastReadHit(QobIoReq* request) {
    // The 8 sectors must lie in one 16-sector segment: lba 24 covers 24 to 31, all in segment 1,
    // and passes, while lba 12 reaches 19 and crosses from segment 0 into 1.
    if (host == nullptr || (request->requestFlags & kBypassCache) != 0 || request->byteCount != 8 * 512 ||
        request->lba / kNvcSectorsPerFrame != (request->lba + 7) / kNvcSectorsPerFrame ||
        nvcModeGate(mode, false) == NvcModeGate::NotCached) {
        return false;
    }
    if (!host->fastRead(request, &NvCache::fastReadDone, this)) return false;
    request->requestFlags |= kOneCompletionLeft;
    return true;
}

void NvCache::fastReadDone(void* context, QobIoReq* request, bool redo) {
    auto* self = static_cast<NvCache*>(context);
    // The read failed or the frame changed under it: the decision serves it.
    if (redo) return self->execRead(request, false);
    self->decHostIosInProgress(request);
}

void NvCache::execWrite(QobIoReq* request) {
    QobIoReq* unused = nullptr;
    // A write uses the decision for two things: how many completions it waits for, and whether
    // lockGranted must demote cached copies before the volume is written.
    const NvcDecisionResult r =
        host == nullptr ? NvcDecisionResult::NotCached : host->checkCaching(this, request, true, &unused);
    if (r == NvcDecisionResult::Requeue) return requeueFront(request);
    dropClassification(request);
    if (isCacheServed(r)) {
        // Write-back: the cache's completion alone answers the host, and no range lock or volume
        // write is needed here.
        if (mode == NvcMode::Performance && !host->writeThroughOnly()) {
            request->requestFlags |= kOneCompletionLeft;
            return;
        }
        // Write-through: both the cache job and the volume write must complete. With the flag
        // clear, the first of them only sets it and the second answers the host.
        request->requestFlags &= static_cast<USHORT>(~kOneCompletionLeft);
    } else if (r == NvcDecisionResult::MissFragments) {
        // The cached part and the volume write each complete once, so two completions are due here
        // as well.
        request->requestFlags &= static_cast<USHORT>(~kOneCompletionLeft);
    } else {
        request->requestFlags |= kOneCompletionLeft;
    }

    NvcCacheLock* lock = host != nullptr ? host->takeCacheLock() : nullptr;
    if (lock == nullptr) {
        host::logPrint(2, "NvCache::execWrite: NvCache::setupCacheLock empty");
        nvcCheckFailed();
        ++missTgtIosInProgress;
        if (!request->pushCompletion(&NvCache::missIoDone, this)) return missIoDone(this, request);
        return hostIoTarget->write(request);
    }
    // All fields are filled in before acquire, as lockGranted gets nothing but this object and
    // reads the layer, request and decision from it.
    lock->layer = this;
    lock->request = request;
    lock->decision = r;
    ++locksPending;
    // A partial sector counts as a whole one: 513 bytes give 2 sectors. The lock's end is
    // inclusive, so 4096 bytes at lba 100 lock 100 to 107, and a request of zero bytes still locks
    // its first sector.
    const ULONG sectors = request->byteCount / 512 + ((request->byteCount % 512) != 0 ? 1 : 0);
    const ULONG64 last = request->lba + (sectors != 0 ? sectors - 1 : 0);
    lock->lock.init(request->lba, last, &NvCache::lockGranted, lock, 0, kParityLockRequeueBudget);
    cacheLocks.acquire(&lock->lock, true);
}

// Until the grant the write is held in the counters only by hostIosInProgress; from here on it is
// also a miss I/O, which backingWriteDone gives back.
void NvCache::lockGranted(void* context, ULONG_PTR) {
    auto* lock = static_cast<NvcCacheLock*>(context);
    NvCache* self = lock->layer;
    --self->locksPending;
    ++self->missTgtIosInProgress;
    // The cached copies must be retired before the volume gets the new data, so the write itself
    // is sent from demoteStarted.
    if (lock->decision == NvcDecisionResult::DemoteAround) {
        return self->host->demoteRange(lock, true, QobEvent{&NvCache::demoteStarted, lock, 0});
    }
    QobIoReq* request = lock->request;
    if (!request->pushCompletion(&NvCache::backingWriteDone, lock)) return backingWriteDone(lock, request);
    self->hostIoTarget->write(request);
}

void NvCache::demoteStarted(void* context, ULONG_PTR failed) {
    auto* lock = static_cast<NvcCacheLock*>(context);
    QobIoReq* request = lock->request;
    if (failed != 0) {
        // The cached copies could not be retired durably: writing around
        // them could let them come back after a power cut as valid data older
        // than the volume's. The write fails and the backing volume is untouched.
        request->setIoStatus(kQobStatusError, QobIoDetail::Generic);
        return backingWriteDone(lock, request);
    }
    if (!request->pushCompletion(&NvCache::backingWriteDone, lock)) return backingWriteDone(lock, request);
    lock->layer->hostIoTarget->write(request);
}

// The common end of every locked write, including one whose demotion failed or whose completion
// could not be pushed. The lock object is returned only after its decision and range lock have
// been used, and the request is completed last.
void NvCache::backingWriteDone(void* context, QobIoReq* request) {
    auto* lock = static_cast<NvcCacheLock*>(context);
    NvCache* self = lock->layer;
    if (lock->decision == NvcDecisionResult::DemoteAround) {
        // Closes the demotion that lockGranted opened, with the range still locked.
        self->host->demoteRange(lock, false, QobEvent{});
    }
    self->cacheLocks.release(&lock->lock);
    self->host->putCacheLock(lock);
    // The miss count goes first. A waiting flush cannot start here, because this request still
    // holds hostIosInProgress above zero.
    self->decMissTgtIosInProgress();
    self->decHostIosInProgress(request);
}

void NvCache::missIoDone(void* context, QobIoReq* request) {
    auto* self = static_cast<NvCache*>(context);
    self->decMissTgtIosInProgress();
    self->decHostIosInProgress(request);
}

void NvCache::missFragDone(void* context, QobIoReq* missRequest) {
    auto* self = static_cast<NvCache*>(context);
    self->decMissTgtIosInProgress();
    // The host request stays counted here; only the miss I/O has ended.
    self->host->missFragmentDone(missRequest);
}

void NvCache::trimPassDown(QobIoReq* request) {
    request->requestFlags |= kOneCompletionLeft;
    if (raidDev != nullptr && raidDev->isTrimSupported() != 0 && hostIoTarget != nullptr) {
        if (!request->pushCompletion(&NvCache::trimDone, this)) return trimDone(this, request);
        return hostIoTarget->trim(request);
    }
    // Without trim support there is nothing to send down, and the request is answered as a
    // success.
    request->setIoStatus(kQobStatusSuccess, QobIoDetail::None);
    decHostIosInProgress(request);
}

void NvCache::trimDone(void* context, QobIoReq* request) { static_cast<NvCache*>(context)->decHostIosInProgress(request); }

// Called once per completion of a request. For a write to cache and volume, the first call sets
// kOneCompletionLeft and returns, and the second does the accounting and answers the host.
void NvCache::decHostIosInProgress(QobIoReq* request) {
    if ((request->requestFlags & kOneCompletionLeft) == 0) {
        request->requestFlags |= kOneCompletionLeft;
        // The later completion may overwrite the status, so a failure is remembered in a flag of
        // its own.
        if (request->status != kQobStatusSuccess) request->requestFlags |= kEarlierCompletionFailed;
        return;
    }
    // The flag is cleared before the request leaves the layer. An error status from the second
    // completion stays as it is; only a success is replaced.
    if ((request->requestFlags & kEarlierCompletionFailed) != 0) {
        request->requestFlags &= static_cast<USHORT>(~kEarlierCompletionFailed);
        if (request->status == kQobStatusSuccess) request->setIoStatus(kQobStatusError, QobIoDetail::Generic);
    }
    const ULONG64 sectors = request->byteCount / 512;
    if (request->command == QobIoCmd::Write) {
        ++writesCompleted;
        writeSectors += sectors;
    } else if (request->command == QobIoCmd::Read) {
        ++readsCompleted;
        readSectors += sectors;
    }
    if (--hostIosInProgress < 0) {
        host::logPrint(2, "NvCache::decHostIosInProgress: hostIosInProgress < 0!");
        nvcCheckFailed();
        hostIosInProgress = 0;
    }
    if (volumeFailed()) request->setIoStatus(kQobStatusError, QobIoDetail::Generic);
    request->completeIo();
    // Tested after completeIo, so a request that the host sends from within its completion is
    // counted before the flush is tried.
    if (hostIosInProgress == 0 && flushState == FlushState::Requested) tryIssueFlush();
}

void NvCache::decMissTgtIosInProgress() {
    if (--missTgtIosInProgress < 0) {
        host::logPrint(2, "NvCache::decMissTgtIosInProgress: missTgtIosInProgress < 0!");
        nvcCheckFailed();
        missTgtIosInProgress = 0;
    }
    if (missTgtIosInProgress == 0 && flushState == FlushState::Requested) tryIssueFlush();
}

void NvCache::decCacheTgtIos() {
    // The counter is held at zero on an underflow; a negative value would keep tryIssueFlush from
    // ever seeing zero.
    if (--cacheTgtIosInProgress < 0) {
        if (nvcChecksOn()) host::logPrint(2, "NvCache::decCacheTgtIosInProgress: cacheTgtIosInProgress < 0!\n");
        cacheTgtIosInProgress = 0;
    }
    if (cacheTgtIosInProgress != 0) return;
    // A waiting flush goes before staging, which would start new work on the cache device and
    // delay it.
    if (flushState == FlushState::Requested) {
        tryIssueFlush();
    } else if (host != nullptr && host->oromStagingPending()) {
        stageOromFrames(false);
    }
}

// ---------------------------------------------------------------- the gate

bool NvCache::queuePendingReq(QobIoReq* request) {
    // A request goes straight through only when the gate is open and nobody waits. Otherwise it
    // joins the tail, so that it cannot overtake earlier requests.
    if (reqsEnabled && pendingHead == nullptr) return false;
    request->queueLink = nullptr;
    if (pendingTail == nullptr) {
        pendingHead = request;
    } else {
        pendingTail->queueLink = request;
    }
    pendingTail = request;
    // The gate is open but older requests remain. If the drain loop is already running, this call
    // returns and that loop reaches the new request.
    if (reqsEnabled) restartPendingReqs();
    return true;
}

void NvCache::requeueFront(QobIoReq* request) {
    // It arrived before everything still queued: it runs first when the
    // gate lifts again.
    request->requestFlags &= static_cast<USHORT>(~kOneCompletionLeft);
    request->queueLink = pendingHead;
    pendingHead = request;
    if (pendingTail == nullptr) pendingTail = request;
    // Closing the gate also ends the loop in restartPendingReqs, which would otherwise take the
    // same request again at once. scheduleRestart opens it later.
    reqsEnabled = false;
}

void NvCache::scheduleRestart() {
    if (host == nullptr || host->reqsDisabled()) {
        reqsEnabled = false;
        return;
    }
    const bool was = reqsEnabled;
    reqsEnabled = true;
    // At most one restart event is outstanding. The queue is drained from the event and not here,
    // so the caller's own work is finished first.
    if ((!was || pendingHead != nullptr) && !restartPosted) {
        restartPosted = true;
        engine->eventQueue().post(QobEvent{&NvCache::restartEvent, this, 0});
    }
}

void NvCache::restartEvent(void* context, ULONG_PTR) { static_cast<NvCache*>(context)->restartPendingReqs(); }

void NvCache::restartPendingReqs() {
    // Cleared before the nesting test, so that a later scheduleRestart can post again even when
    // this call returns early.
    restartPosted = false;
    // Running a request can complete others and lead back here. The outer loop rereads the head
    // each time, so a nested call may simply return.
    if (restartRunning) return;
    restartRunning = true;
    while (reqsEnabled && pendingHead != nullptr) {
        QobIoReq* request = pendingHead;
        pendingHead = request->queueLink;
        // An empty list must have a null tail too, or queuePendingReq would append to a request
        // that has already left.
        if (pendingHead == nullptr) pendingTail = nullptr;
        request->queueLink = nullptr;
        runPending(request);
    }
    restartRunning = false;
}

void NvCache::runPending(QobIoReq* request) {
    switch (request->command) {
        case QobIoCmd::Read:
            return execRead(request);
        case QobIoCmd::Write:
            return execWrite(request);
        case QobIoCmd::Trim:
            return trimPassDown(request);
        default:
            host::logPrint(2, "NvCache::restartPendingReqs: NvCache::restartPendingReqs: Unsupported IoReq!");
            nvcCheckFailed();
            // The request was counted when it arrived, and failNow does not give the count back.
            --hostIosInProgress;
            failNow(request);
    }
}

// ---------------------------------------------------------------- flush

void NvCache::cacheFlush(QobIoReq* request) {
    if (flushState != FlushState::Idle || host == nullptr) {
        if (flushState != FlushState::Idle && nvcChecksOn()) {
            host::logPrint(2, "NvCache::cacheFlush: NvCache::cacheFlush while cleared or flushing");
            nvcCheckFailed();
        }
        // One flush at a time; without a manager the layer holds nothing.
        if (host == nullptr) return hostIoTarget->cacheFlush(request);
        return failNow(request);
    }
    ++flushes;
    // The flush is only recorded here. It goes down from tryIssueFlush, which is called when the
    // gate is granted and again whenever one of the counters reaches zero.
    flushReq = request;
    flushResult = {};
    flushState = FlushState::Requested;
    host->requestFlushGate(QobEvent{&NvCache::flushGateGrantedEvent, this, 0});
}

void NvCache::flushGateGrantedEvent(void* context, ULONG_PTR) { static_cast<NvCache*>(context)->tryIssueFlush(); }

// May be called at any time and as often as needed: it does nothing until every condition holds at
// once.
void NvCache::tryIssueFlush() {
    if (flushState != FlushState::Requested || hostIosInProgress != 0 || missTgtIosInProgress != 0 ||
        cacheTgtIosInProgress != 0 || !host->framesQuiet() || !host->flushGateGranted()) {
        return;
    }
    // Set before anything is sent, so that a further call during beforeLowerFlush or the lower
    // flush cannot issue it twice.
    flushState = FlushState::Issued;
    host->beforeLowerFlush();
    if (!flushReq->pushCompletion(&NvCache::lowerFlushDone, this)) return lowerFlushDone(this, flushReq);
    hostIoTarget->cacheFlush(flushReq);
}

void NvCache::lowerFlushDone(void* context, QobIoReq* request) {
    auto* self = static_cast<NvCache*>(context);
    // The status is kept aside while the delta log is flushed, which happens even when the
    // volume's flush failed.
    self->flushResult = request->ioStatus();
    self->host->flushDeltaLog(QobEvent{&NvCache::deltaLogFlushed, self, 0});
}

void NvCache::deltaLogFlushed(void* context, ULONG_PTR failed) {
    auto* self = static_cast<NvCache*>(context);
    // The first error wins: a log failure replaces only a success.
    if (failed != 0 && self->flushResult.status == kQobStatusSuccess) {
        self->flushResult = {kQobStatusError, QobIoDetail::Generic};
    }
    self->completeCacheFlush();
}

void NvCache::completeCacheFlush() {
    if (nvcChecksOn() && (hostIosInProgress != 0 || missTgtIosInProgress != 0 || cacheTgtIosInProgress != 0 ||
                          pendingHead != nullptr || flushState != FlushState::Issued)) {
        host::logPrint(2, "NvCache::completeCacheFlush: NvCache::completeCacheFlush I/Os invalid");
        nvcCheckFailed();
    }
    QobIoReq* request = flushReq;
    // The flush state is reset before completeIo, so the host may send its next flush from within
    // the completion.
    flushReq = nullptr;
    flushState = FlushState::Idle;
    // Data the host was told was written and that the cache then lost is
    // owed to this flush: it must not report the volume's data safe.
    if (host->takeLostWrite() && flushResult.status == kQobStatusSuccess) {
        flushResult = {kQobStatusError, QobIoDetail::Generic};
    }
    request->setIoStatus(flushResult.status, flushResult.detail);
    if (request->command == QobIoCmd::Synchronize) host->resumeAfterFlush();
    request->completeIo();
}

// ---------------------------------------------------------------- stop and start

void NvCache::stop(QobIoReq* request) {
    if (runtimeStarted != IoTargetRun::Started || host == nullptr) return request->completeIo();
    // The state changes before updateReqsDisabled, so that the manager sees the layer as stopping
    // when it works out the gate again.
    runtimeStarted = IoTargetRun::Stopping;
    host->updateReqsDisabled();
    host->abortWiping();
    // The metadata event carries only the layer, so the request is parked here until metadataSaved
    // picks it up.
    stopReq = request;
    host->saveMetadata(QobEvent{&NvCache::metadataSaved, this, 0});
}

// The stop goes on whether or not the save succeeded; the result is not looked at.
void NvCache::metadataSaved(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCache*>(context);
    QobIoReq* request = self->stopReq;
    IoTarget* device = self->host->cacheDeviceTarget();
    if (device != nullptr) {
        host::logPrint(4, "NvCache::cacheMetadataSaved: Sending stop to cache device.");
        // If the completion cannot be pushed, the cache device is skipped and the chain goes on
        // with the volume.
        if (request->pushCompletion(&NvCache::cacheDeviceStopped, self)) return device->stop(request);
    }
    cacheDeviceStopped(self, request);
}

void NvCache::cacheDeviceStopped(void* context, QobIoReq* request) {
    auto* self = static_cast<NvCache*>(context);
    host::logPrint(4, "NvCache::cacheStopCompleted: Sending stop to accelereted device.");
    if (!request->pushCompletion(&NvCache::lowerStopped, self)) return lowerStopped(self, request);
    self->hostIoTarget->stop(request);
}

void NvCache::lowerStopped(void* context, QobIoReq* request) {
    auto* self = static_cast<NvCache*>(context);
    self->runtimeStarted = IoTargetRun::Stopped;
    self->stopReq = nullptr;
    request->completeIo();
}

// The cache device is started first, then the volume, and only then is the header read again,
// since that read needs a running device.
void NvCache::start(QobIoReq* request) {
    if (runtimeStarted != IoTargetRun::Stopped || host == nullptr) return request->completeIo();
    runtimeStarted = IoTargetRun::Starting;
    IoTarget* device = host->cacheDeviceTarget();
    if (device != nullptr) {
        host::logPrint(4, "NvCache::start: Sending start to cache device.");
        if (request->pushCompletion(&NvCache::cacheDeviceStarted, this)) return device->start(request);
    }
    cacheDeviceStarted(this, request);
}

void NvCache::cacheDeviceStarted(void* context, QobIoReq* request) {
    auto* self = static_cast<NvCache*>(context);
    host::logPrint(4, "NvCache::cacheStartCompleted: Sending start to accelereted device.");
    if (!request->pushCompletion(&NvCache::lowerStarted, self)) return lowerStarted(self, request);
    self->hostIoTarget->start(request);
}

void NvCache::lowerStarted(void* context, QobIoReq* request) {
    auto* self = static_cast<NvCache*>(context);
    self->startReq = request;
    self->host->reloadHeader(QobEvent{&NvCache::headerReloaded, self, 0});
}

void NvCache::headerReloaded(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCache*>(context);
    QobIoReq* request = self->startReq;
    self->startReq = nullptr;
    // Started must be set before updateReqsDisabled, which works out the gate again, and the start
    // is answered before queued requests run.
    self->runtimeStarted = IoTargetRun::Started;
    self->host->updateReqsDisabled();
    request->completeIo();
    self->restartPendingReqs();
}
