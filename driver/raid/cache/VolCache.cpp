/*
 * Sits in a volume's I/O chain and decides whether the cache takes a host request, the layer below
 * gets it, or it is held. Held requests wait in arrival order and are tried again from an event
 * that cacheWorkChanged posts. Writes and trims go below under a guard, which stays until they
 * return. requestsInside, requestsBelow and opsInFlight count what is still open; a flush goes
 * down only when all three are zero, nothing is held and the volume's segments are clean. bind
 * must come before requests, since it sets the target below and resets these counts.
 */
#include "raid/cache/VolCache.h"

#include <string.h>

#include "raid/cache/CacheMgr.h"
#include "raid/cache/StageDestageMgr.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

VolCache::VolCache(RaidQob* engineArg, CacheMgr* manager, ULONG slot)
    : engine(engineArg),
      cacheMgr(manager),
      volume(nullptr),
      writeMode(kWriteBypass),
      volumeIndex(slot & 0x3FF),
      requestsInside(0),
      requestsBelow(0),
      opsInFlight(0),
      flushState(0),
      stripSegments(0),
      groupSegments(0),
      groups(nullptr),
      flushRequest(nullptr),
      destageFailure{},
      destageFailuresInRow(0),
      lastDestageFailure{},
      heldHead(nullptr),
      heldTail(nullptr),
      heldCount(0),
      restartPosted(false),
      restarting(false),
      guards(nullptr),
      bindDone{},
      forgetDone{},
      volumeName{} {}

void VolCache::attachVolume(RaidDev* raidDev) {
    if (raidDev == volume) return;
    const char* name = raidDev != nullptr ? raidDev->name : "";
    // Identity is the name, not the RaidDev: a new object with the same name keeps the cached
    // data. Only the part that fits volumeName is compared, so a longer name still matches its own
    // shortened copy.
    if (strncmp(name, volumeName, sizeof(volumeName) - 1) != 0) {
        // Another volume in the slot: what was cached is not its data.
        cacheMgr->forgetVolume(this);
        strncpy(volumeName, name, sizeof(volumeName) - 1);
        volumeName[sizeof(volumeName) - 1] = 0;
    }
    volume = raidDev;
    // Nothing more goes to the RaidDev it had until the new one binds it.
    hostIoTarget = nullptr;
}

// Returns true when `then` will run later, once opDone has counted the last load or write-back
// below. False means there is nothing to wait for, or no callback was given, and `then` is not
// called.
bool VolCache::forgetVolume(const QobEvent& then) {
    cacheMgr->forgetVolume(this);
    volumeName[0] = 0;
    // Nothing will restart them: the volume's target is going.
    while (QobIoReq* request = heldHead) {
        heldHead = request->queueLink;
        if (heldHead == nullptr) heldTail = nullptr;
        request->queueLink = nullptr;
        --heldCount;
        request->setIoStatus(kQobStatusError, QobIoDetail::Generic);
        request->started = 0;
        request->transferred = 0;
        completeHostReq(request);
    }
    if (then.callback == nullptr || opsInFlight == 0) return false;
    host::logPrint(4, "VolCache::forgetVolume: '%s' waits for %d loads and write-backs below", volume != nullptr ? volume->name : "",
                   static_cast<int>(opsInFlight));
    forgetDone = then;
    return true;
}

void VolCache::opDone() {
    --opsInFlight;
    if (opsInFlight == 0 && forgetDone.callback != nullptr) {
        // Copied and cleared before use, so it runs once and the callback may register another. If
        // the queue refuses the event, it is called directly rather than lost.
        const QobEvent then = forgetDone;
        forgetDone = QobEvent{};
        if (!engine->eventQueue().post(then)) then.callback(then.argument1, then.argument2);
    }
}

void VolCache::bind(IoTarget* lower, const IoTargetDone& done) {
    hostIoTarget = lower;
    bindDone = done;
    const CfgRaidDev* config = volume != nullptr ? volume->config : nullptr;
    const ULONG mode = config != nullptr ? config->policyLow : kWriteBypass;
    writeMode = mode > kWriteThrough ? kWriteThrough : mode;
    // The counts restart from zero, so nothing of an earlier binding may still be open, or its
    // completion would take them below zero.
    requestsInside = 0;
    requestsBelow = 0;
    opsInFlight = 0;
    flushState = 0;
    flushRequest = nullptr;
    const RaidMap* map = volume != nullptr && volume->volume != nullptr ? volume->volume->lowMap : nullptr;
    const ULONG strip = map != nullptr && map->stripBlocks > 0 ? static_cast<ULONG>(map->stripBlocks) : 0;
    // With 32-sector segments, a strip of 128 sectors gives 4 segments, one of 16 gives 0 and is
    // raised to 1, and one of 1024 gives 32 and is cut to 24.
    stripSegments = strip / kCacheSegmentSectors;
    if (stripSegments == 0) stripSegments = 1;
    if (stripSegments > 24) stripSegments = 24;
    const bool ready = cacheMgr != nullptr && cacheMgr->allocDataMemory() == CacheMgr::kMemoryReady;
    if (ready) updateGeometry();
    // Without its memory the cache stays out of the chain: the next layer
    // binds over the one below.
    IoTarget* bound = ready ? static_cast<IoTarget*>(this) : lower;
    if (done.callback != nullptr) done.callback(done.argument1, reinterpret_cast<ULONG_PTR>(bound));
}

// ---------------------------------------------------------------- host requests

void VolCache::read(QobIoReq* request) {
    ++requestsInside;
    // While anything is held, a new request joins the end of the queue even if it could be served
    // at once, so it does not overtake older ones.
    if (heldHead != nullptr) return hold(request);
    startRead(request);
}

void VolCache::startRead(QobIoReq* request) {
    const LONG r = cacheMgr->mapHostIo(this, request, false, false);
    if (r == CacheMgr::kTaken) return;
    if (r == CacheMgr::kHold) return hold(request);
    if (r == CacheMgr::kFail) return failStuck(request);
    ++requestsBelow;
    if (!request->pushCompletion(&VolCache::lowerReadDone, this)) {
        --requestsBelow;
        return completeHostReq(request);
    }
    hostIoTarget->read(request);
}

void VolCache::write(QobIoReq* request) {
    // requestsInside is raised here and not in startWrite, which restartHeld runs again for the
    // same request; completeHostReq lowers it once.
    ++requestsInside;
    if (heldHead != nullptr || !startWrite(request)) hold(request);
}

// False means the caller must hold the request; a guard taken for it has been put back and the
// next try starts from the beginning. True means it was taken, sent or completed, and the caller
// must leave it alone.
bool VolCache::startWrite(QobIoReq* request) {
    if (request->command == QobIoCmd::Trim) {
        // Cached copies of trimmed sectors go first: they are written back
        // if dirty, then dropped, and the trim goes down under a guard.
        if (!cacheMgr->dropRange(this, request->lba, request->byteCount / 512)) return false;
        CacheGuard* guard = cacheMgr->takeGuard(this, request);
        if (guard == nullptr) return false;
        sendBelow(request, guard);
        return true;
    }
    if (writeMode == kWriteBack) {
        const LONG r = cacheMgr->mapHostIo(this, request, true, true);
        if (r == CacheMgr::kTaken) return true;
        if (r == CacheMgr::kHold) return false;
        if (r == CacheMgr::kFail) {
            failStuck(request);
            return true;
        }
    }
    // Through to the volume, the cached copies updated on the way. Without
    // a free guard it waits like any request while the cache is short.
    CacheGuard* guard = cacheMgr->takeGuard(this, request);
    if (guard == nullptr) return false;
    // When taken, the guard travels with the host job, and hostJobDone sends the write below once
    // the copies are made. On a hold it is given back, so a waiting request does not keep its
    // range guarded.
    const LONG r = cacheMgr->mapWriteThrough(this, request, guard, writeMode == kWriteBypass);
    if (r == CacheMgr::kTaken) return true;
    if (r == CacheMgr::kHold) {
        cacheMgr->putGuard(this, guard);
        return false;
    }
    sendBelow(request, guard);
    return true;
}

void VolCache::trim(QobIoReq* request) {
    ++requestsInside;
    if (heldHead != nullptr || !startWrite(request)) hold(request);
}

void VolCache::sendBelow(QobIoReq* request, CacheGuard* guard) {
    guard->sent = true;
    ++requestsBelow;
    // Does here what is otherwise left to writeBelowDone: the count, the copies of a
    // write-through, then the guard.
    if (!request->pushCompletion(&VolCache::writeBelowDone, this)) {
        --requestsBelow;
        if (guard->hostJob != nullptr) cacheMgr->writeThroughDone(guard->hostJob, request->ioStatus());
        guard->hostJob = nullptr;
        cacheMgr->putGuard(this, guard);
        return completeHostReq(request);
    }
    if (request->command == QobIoCmd::Trim) {
        hostIoTarget->trim(request);
    } else {
        hostIoTarget->write(request);
    }
}

// Answers requests the cache has taken. One with a guard is a write-through that the volume has
// not seen yet, so on success it is sent below instead of completed; the others end here.
void VolCache::hostJobDone(CacheHostJob* hostJob) {
    QobIoReq* request = hostJob->request;
    const QobIoStatus status = hostJob->status;
    if (CacheGuard* guard = hostJob->guard) {
        if (status.status == kQobStatusSuccess) {
            // Every copy is in: the write goes on, its copies held until it
            // is back.
            guard->hostJob = hostJob;
            return sendBelow(request, guard);
        }
        // The write never reaches the volume: the copies made are undone.
        cacheMgr->writeThroughDone(hostJob, status);
        cacheMgr->putGuard(this, guard);
    }
    request->setIoStatus(status.status, status.detail);
    request->started = status.status != kQobStatusSuccess ? 1 : 0;
    request->transferred = status.status == kQobStatusSuccess ? request->byteCount : 0;
    completeHostReq(request);
}

void VolCache::lowerReadDone(void* context, QobIoReq* request) {
    auto* self = static_cast<VolCache*>(context);
    // Lowered before completeHostReq, whose cacheWorkChanged can send a waiting flush only when
    // requestsBelow is zero.
    --self->requestsBelow;
    self->completeHostReq(request);
}

void VolCache::writeBelowDone(void* context, QobIoReq* request) {
    auto* self = static_cast<VolCache*>(context);
    // The guard is found by the request's address, so it is put back before completion gives the
    // request away. The loop stops at the match, as g must not be used after putGuard.
    for (CacheGuard* g = self->guards; g != nullptr; g = g->next) {
        if (g->request == request) {
            if (g->hostJob != nullptr) self->cacheMgr->writeThroughDone(g->hostJob, request->ioStatus());
            g->hostJob = nullptr;
            self->cacheMgr->putGuard(self, g);
            break;
        }
    }
    --self->requestsBelow;
    self->completeHostReq(request);
}

void VolCache::failStuck(QobIoReq* request) {
    // lastDestageFailure is used because a flush clears destageFailure. With no failure recorded a
    // generic error stands in, so the request does not end as a success.
    QobIoStatus status = lastDestageFailure;
    if (status.status == kQobStatusSuccess) status = {kQobStatusError, QobIoDetail::Generic};
    host::logPrint(3, "VolCache::failStuck: '%s' write-backs keep failing (%u/%#x): request at %llu failed",
                   volumeName, static_cast<unsigned>(status.status), static_cast<unsigned>(status.detail),
                   static_cast<unsigned long long>(request->lba));
    request->setIoStatus(status.status, status.detail);
    request->started = 0;
    request->transferred = 0;
    completeHostReq(request);
}

namespace {
ULONG gcd(ULONG a, ULONG b) {
    while (b != 0) {
        const ULONG t = a % b;
        a = b;
        b = t;
    }
    return a;
}
}  // namespace

// A destage group is a whole number of stripe rows and of segments, no
// larger than three quarters of the clean window nor 24 segments.
void VolCache::updateGeometry() {
    const RaidMap* map = volume != nullptr && volume->volume != nullptr ? volume->volume->lowMap : nullptr;
    groupSegments = 0;
    if (map == nullptr || map->stripBlocks <= 0) return;
    ULONG window = 3 * cacheMgr->windowSize * kCacheSegmentSectors / 4;
    if (window > 768) window = 768;
    const ULONG e = static_cast<ULONG>(map->stripBlocks);
    const ULONG f = map->level <= 1 ? e : (map->rowDataBlocks > 0 ? static_cast<ULONG>(map->rowDataBlocks) : e);
    // The smallest length that is whole in both rows and segments: a row of 48 sectors with
    // 32-sector segments gives 48 / 16 * 32 = 96, three segments. Dividing first keeps the product
    // small.
    const ULONG64 lcm = static_cast<ULONG64>(f) / gcd(f, kCacheSegmentSectors) * kCacheSegmentSectors;
    ULONG h = lcm > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(lcm);
    if (window < h) {
        // Too long a row falls back to doubling the strip: for a window of 768, a strip of 128 and
        // a row of 1024, o goes 128, 256, 512 and stops above half the window, giving 16 segments
        // of 32 sectors.
        ULONG o = e > kCacheSegmentSectors ? e : kCacheSegmentSectors;
        while (o <= window / 2) o *= 2;
        h = o < window ? o : window;
    }
    groupSegments = h >= 768 ? kCacheGroupMaxSegments : (h < kCacheSegmentSectors ? 1 : h / kCacheSegmentSectors);
}

// A layer bound over something other than a volume has no end of its own:
// the layer below refuses what lies past its end.
ULONG64 VolCache::volumeSectors() const { return volume != nullptr ? volume->capacity : ~0ull; }

ULONG VolCache::segmentSpan(ULONG64 segment) const {
    const ULONG64 end = volumeSectors();
    const ULONG64 first = segment * kCacheSegmentSectors;
    // In a volume of 100 sectors with 32-sector segments, segment 3 starts at 96 and spans 4,
    // while segment 4 lies past the end and spans 0.
    if (first >= end) return 0;
    return end - first < kCacheSegmentSectors ? static_cast<ULONG>(end - first) : kCacheSegmentSectors;
}

bool VolCache::volumeFailed() const {
    const RaidVol* vol = volume != nullptr ? volume->volume : nullptr;
    return vol != nullptr && vol->lowMap != nullptr && vol->lowMap->state == kRaidMapFailed;
}

void VolCache::completeHostReq(QobIoReq* request) {
    // The count drops first so that the flush check in cacheWorkChanged sees this request gone.
    // The request is not touched after completeIo, as it may then belong to its sender again.
    --requestsInside;
    if (volumeFailed()) {
        // Whatever the cache still held of it, the volume is gone.
        request->setIoStatus(kQobStatusError, QobIoDetail::Generic);
        request->started = 0;
        request->transferred = 0;
    }
    request->completeIo();
    cacheWorkChanged();
}

// ---------------------------------------------------------------- holding

void VolCache::hold(QobIoReq* request) {
    request->queueLink = nullptr;
    if (heldTail != nullptr) heldTail->queueLink = request; else heldHead = request;
    heldTail = request;
    ++heldCount;
    // Also posts a restart, so the request is tried again even when no other work is open to
    // trigger it.
    cacheWorkChanged();
}

void VolCache::cacheWorkChanged() {
    // One restart event at a time, and none while restartHeld is running. If the queue refuses it,
    // the flag is cleared so that the next change tries again.
    if (heldHead != nullptr && !restartPosted && !restarting) {
        restartPosted = true;
        if (!engine->eventQueue().post(&VolCache::restartEvent, this, 0)) {
            restartPosted = false;
        }
    }
    sendFlushIfIdle();
}

void VolCache::restartEvent(void* context, ULONG_PTR) {
    auto* self = static_cast<VolCache*>(context);
    self->restartPosted = false;
    self->restartHeld();
}

// Reads are mapped here rather than through startRead, and a request that still cannot go is put
// back at the head by hand: hold would append it behind younger ones, and the loop would keep
// finding it.
void VolCache::restartHeld() {
    if (restarting) return;
    restarting = true;
    bool progressed = false;
    while (QobIoReq* request = heldHead) {
        heldHead = request->queueLink;
        if (heldHead == nullptr) heldTail = nullptr;
        request->queueLink = nullptr;
        --heldCount;
        if (request->command == QobIoCmd::Read) {
            const LONG r = cacheMgr->mapHostIo(this, request, false, false);
            if (r == CacheMgr::kHold) {
                request->queueLink = heldHead;
                heldHead = request;
                if (heldTail == nullptr) heldTail = request;
                ++heldCount;
                break;
            }
            progressed = true;
            if (r == CacheMgr::kFail) {
                failStuck(request);
            } else if (r == CacheMgr::kNotTaken) {
                ++requestsBelow;
                if (!request->pushCompletion(&VolCache::lowerReadDone, this)) {
                    --requestsBelow;
                    completeHostReq(request);
                } else {
                    hostIoTarget->read(request);
                }
            }
            continue;
        }
        if (!startWrite(request)) {
            request->queueLink = heldHead;
            heldHead = request;
            if (heldTail == nullptr) heldTail = request;
            ++heldCount;
            break;
        }
        progressed = true;
    }
    restarting = false;
    (void)progressed;
    sendFlushIfIdle();
}

// ---------------------------------------------------------------- flush

bool VolCache::volumeClean() const {
    for (ULONG i = 0; i < cacheMgr->entryCount; ++i) {
        const CacheEntry& e = cacheMgr->entries[i];
        if (e.volCache != this) continue;
        if (!e.idle()) return false;
        // A dirty segment whose write-back failed does not keep the flush
        // waiting: the flush answers with the failure.
        if (e.dirty && destageFailure.status == kQobStatusSuccess) return false;
    }
    return true;
}

void VolCache::cacheFlush(QobIoReq* request) {
    // flushState is 0 with no flush, 1 while it waits and 2 once it is sent below. There is room
    // for one flush, so the next must not come before this one has completed.
    flushState = 1;
    flushRequest = request;
    // A failure the volume's data has already reported to an earlier flush
    // does not answer this one; this one writes back again.
    destageFailure = {};
    cacheMgr->destageSome(this, cacheMgr->entryCount);
    sendFlushIfIdle();
}

void VolCache::sendFlushIfIdle() {
    // Requiring state 1 means the flush is sent once, however many completions call this. Host
    // requests that keep arriving hold requestsInside above zero and so put the flush off.
    if (flushState != 1 || requestsInside != 0 || requestsBelow != 0 || opsInFlight != 0 || heldHead != nullptr ||
        !volumeClean()) {
        return;
    }
    flushState = 2;
    QobIoReq* request = flushRequest;
    if (!request->pushCompletion(&VolCache::completeCacheFlush, this)) {
        flushState = 0;
        flushRequest = nullptr;
        return request->completeIo();
    }
    hostIoTarget->cacheFlush(request);
}

void VolCache::completeCacheFlush(void* context, QobIoReq* request) {
    auto* self = static_cast<VolCache*>(context);
    // Cleared before completion, so a new flush can be accepted from within it. An error from
    // below is kept; a write-back failure replaces only a success.
    self->flushState = 0;
    self->flushRequest = nullptr;
    if (self->destageFailure.status != kQobStatusSuccess && request->status == kQobStatusSuccess) {
        // Data the host was told is written could not be: the flush says so.
        request->setIoStatus(self->destageFailure.status, self->destageFailure.detail);
    }
    request->completeIo();
}

void VolCache::destageFailed(QobIoStatus status) {
    // The first failure since the last flush began is kept for a flush to report;
    // lastDestageFailure follows the newest and is what failStuck answers with.
    if (destageFailure.status == kQobStatusSuccess) {
        destageFailure = status;
    }
    lastDestageFailure = status;
    ++destageFailuresInRow;
    if (volume != nullptr && volume->errorLog != nullptr) {
        volume->errorLog->addEntry(QobIoCmd::Write, 1, status.detail, 0xFFFFFFFFu);
    }
}

void VolCache::policyChanged() {
    const IoPathMgr* path = volume != nullptr ? volume->ioPath : nullptr;
    if (path == nullptr || (path->layerFlags & IoPathMgr::kVolCacheBound) == 0 || volume->config == nullptr) return;
    const ULONG mode = volume->config->policyLow > kWriteThrough ? kWriteThrough : volume->config->policyLow;
    const bool leavesWriteBack = writeMode == kWriteBack && mode != kWriteBack;
    host::logPrint(4, "VolCache::policyChanged: '%s' write mode %u -> %u", volumeName, static_cast<unsigned>(writeMode),
                   static_cast<unsigned>(mode));
    // Applies from the next write on; the write-back of segments still dirty is only asked for
    // below, not waited for.
    writeMode = mode;
    if (leavesWriteBack) cacheMgr->destageSome(this, cacheMgr->entryCount);
}

bool VolCache::attachDestageGroup(CacheEntry* entry) {
    const ULONG size = groupSegments;
    if (size == 0) return false;
    // With a size of 12, segment 30 belongs to group 2, which starts at segment 24.
    const ULONG64 number = entry->segment / size;
    StageDestageMgr* found = groups;
    while (found != nullptr && static_cast<DestageMgr*>(found)->group != number) found = found->next;
    auto* mgr = static_cast<DestageMgr*>(found);
    if (mgr != nullptr) {
        if (mgr->executing) return false;
        return mgr->attach(entry);
    }
    mgr = cacheMgr->takeDestageMgr();
    CacheTargetReq* req = mgr != nullptr ? cacheMgr->takeTargetReq() : nullptr;
    if (req == nullptr) {
        if (mgr != nullptr) cacheMgr->putDestageMgr(mgr);
        return false;  // written back on its own
    }
    mgr->setRequest(req, QobIoCmd::Write, &DestageMgr::executeReply);
    mgr->start(this, size, number * size);
    // Linked before attach: with a group of one segment, attach can execute or dissolve it at
    // once, and dissolve looks for it in this list. The manager may be back in its pool when
    // attach returns.
    mgr->next = groups;
    groups = mgr;
    return mgr->attach(entry);
}

void VolCache::invalidateBlocks() {
    if (cacheMgr != nullptr) cacheMgr->invalidateVolume(this);
}
