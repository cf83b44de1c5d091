/*
 * Gathers consecutive cache segments of one volume into a single request, either to write back a
 * whole group or to load ahead of a reader. A manager is given its request and started, entries
 * are attached to slots, and execute builds one page list over their pages and sends it to the
 * volume's hostIoTarget. The reply returns manager and request to the CacheMgr, settles the
 * entries and lets each one's next job run. A set that cannot go as one is broken up: a destage
 * group dissolves, a load is split into one job per segment.
 */
#include "raid/cache/StageDestageMgr.h"

#include "raid/cache/VolCache.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

// ---------------------------------------------------------------- common

void StageDestageMgr::setRequest(CacheTargetReq* req, UCHAR commandArg, QobIoCallback doneArg) {
    // Comes before start, which leaves these three fields as they are; finish gives the request
    // back, so each new use needs another one.
    target = req;
    command = commandArg;
    done = doneArg;
}

void StageDestageMgr::start(VolCache* volCacheArg, ULONG sizeArg, ULONG64 first) {
    if (inUse) {
        host::logPrint(2, "StageDestageMgr::start 'inUse' overlap");
        qobAbort(kQobAbortEngineCheck);
    }
    volCache = volCacheArg;
    size = sizeArg > kCacheGroupMaxSegments ? kCacheGroupMaxSegments : sizeArg;
    firstSegment = first;
    attached = 0;
    inUse = true;
    executing = false;
    for (CacheEntry*& slot : slots) slot = nullptr;
}

bool StageDestageMgr::attachEntry(CacheEntry* entry, bool* alreadyThere) {
    *alreadyThere = false;
    // With firstSegment 24 and size 12, segments 24 to 35 fit and segment 30 takes slot 6. Once
    // executing, the set is frozen, because the request's page list is built from it.
    if (!inUse || executing || entry->segment < firstSegment || entry->segment - firstSegment >= size) return false;
    const ULONG slot = static_cast<ULONG>(entry->segment - firstSegment);
    if (slots[slot] == entry) {
        *alreadyThere = true;
        return true;
    }
    if (slots[slot] != nullptr || attached >= size) return false;
    slots[slot] = entry;
    ++attached;
    return true;
}

namespace {

// Bytes of `count` consecutive segments from `first` that lie inside the
// volume (all of them are inside but for the volume's last, partial one).
ULONG rangeBytes(const VolCache* v, ULONG64 first, ULONG count) {
    // With 32-sector segments and a volume of 100 sectors, two segments from segment 2 start at
    // sector 64: 36 sectors are left of the 64 asked for, so the result is 18432 bytes. A start at
    // or past the end gives 0.
    const ULONG64 end = v->volumeSectors();
    const ULONG64 from = first * kCacheSegmentSectors;
    const ULONG64 whole = static_cast<ULONG64>(count) * kCacheSegmentSectors;
    return static_cast<ULONG>((from >= end ? 0 : end - from < whole ? end - from : whole) * 512);
}

}  // namespace

QobIoReq& StageDestageMgr::setupTgtIo(ULONG from, ULONG count, UCHAR origin) {
    auto* header = reinterpret_cast<SglEntry*>(target->sglWords);
    header->length = count * kCacheSegmentBytes;
    header->flags = kSglTypePageList | kSglLast;
    ULONG64* pages = header->pages();
    for (ULONG i = 0; i < count; ++i) {
        const CacheEntry* e = slots[from + i];
        for (ULONG p = 0; p < kCachePagesPerEntry; ++p) pages[i * kCachePagesPerEntry + p] = e->pages[p];
    }
    QobIoReq& r = target->request;
    r.init();
    r.command = command;
    r.lba = (firstSegment + from) * kCacheSegmentSectors;
    r.byteCount = rangeBytes(volCache, firstSegment + from, count);
    r.sgl = header;
    // Counted in 32-bit words: two for the element's header and two for each 64-bit page entry.
    r.sglLength = 2 + 2 * kCachePagesPerEntry * count;
    r.originTag = origin;
    r.timeOut = kQobMemberTimeOut;
    r.pushCompletion(done, this);
    return r;
}

// Forgets volCache and target, so a caller reads what it needs from them first; putting the
// manager itself back in its pool is also left to the caller.
void StageDestageMgr::finish(CacheMgr* cache) {
    for (CacheEntry*& slot : slots) slot = nullptr;
    attached = 0;
    inUse = false;
    executing = false;
    volCache = nullptr;
    if (target != nullptr) cache->putTargetReq(target);
    target = nullptr;
}

// ---------------------------------------------------------------- destage groups

void DestageMgr::start(VolCache* v, ULONG sizeArg, ULONG64 first) {
    StageDestageMgr::start(v, sizeArg, first);
    covered = 0;
    group = sizeArg != 0 ? first / sizeArg : 0;
}

// The last entry may complete the group, and then thisEntryCovered executes or dissolves it within
// this call. So entry->group is set before it and the manager is not touched after it; true means
// only that the entry was accepted.
bool DestageMgr::attach(CacheEntry* entry) {
    bool alreadyThere = false;
    if (!attachEntry(entry, &alreadyThere)) {
        host::logPrint(3, "StageDestageMgr::attachEntry can't attach");
        return false;
    }
    if (alreadyThere) return true;
    entry->group = this;
    if (entry->valid()) thisEntryCovered();
    return true;
}

void DestageMgr::thisEntryCovered() {
    // A grown volume can take an entry's coverage back (its last segment
    // has sectors to load again); it is never counted twice.
    if (covered >= attached) return;
    ++covered;
    // With a size of 12, eleven covered entries still wait for the twelfth to be attached and
    // covered.
    if (covered == attached && attached == size && !executing) execute();
}

void DestageMgr::dissolve() {
    if (executing || !inUse) return;
    VolCache* v = volCache;
    CacheMgr* cache = v->cacheMgr;
    for (ULONG i = 0; i < size; ++i) {
        if (slots[i] != nullptr) slots[i]->group = nullptr;
    }
    // Unlinking comes before putDestageMgr because next also serves the free list.
    StageDestageMgr** link = &v->groups;
    while (*link != nullptr && *link != this) link = &(*link)->next;
    if (*link == this) *link = next;
    next = nullptr;
    finish(cache);
    cache->putDestageMgr(this);
}

// The whole group goes as one write when every segment of it is dirty,
// holds all its sectors and nothing else works on it (reads may go on);
// otherwise the group dissolves and its segments are written back on their
// own.
bool DestageMgr::execute() {
    if (executing || !inUse) {
        host::logPrint(2, "DestageMgr::destage overlap");
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    VolCache* v = volCache;
    CacheMgr* cache = v->cacheMgr;
    bool ready = v->hostIoTarget != nullptr && attached == size;
    for (ULONG i = 0; ready && i < size; ++i) {
        const CacheEntry* e = slots[i];
        ready = e != nullptr && e->dirty && e->valid() && !e->discard && e->writers == 0 && e->destages == 0 &&
                e->loads == 0 && e->queuedWrites == 0 && e->queuedInvalidates == 0 && cache->destageMayStart(e);
        // A segment with a write-back of its own already queued would be written twice, so it
        // rules out the group.
        for (const CacheJob* j = e != nullptr ? e->jobHead : nullptr; ready && j != nullptr; j = j->next) {
            ready = j->type != CacheJobType::Destage;
        }
    }
    if (!ready) {
        dissolve();
        return false;
    }
    executing = true;
    for (ULONG i = 0; i < size; ++i) slots[i]->destages = 1;
    QobIoReq& r = setupTgtIo(0, size, 84);
    ++v->opsInFlight;
    ++cache->destagesIssued;
    ++cache->groupDestages;
    v->hostIoTarget->write(&r);
    return true;
}

void DestageMgr::executeReply(void* context, QobIoReq* request) {
    auto* self = static_cast<DestageMgr*>(context);
    VolCache* v = self->volCache;
    CacheMgr* cache = v->cacheMgr;
    if (!self->inUse || !self->executing) {
        host::logPrint(2, "DestageMgr::executeReply invalid call");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    // Copied out because dissolve gives the request back to its pool, and the status is still
    // needed for each entry after that.
    const QobIoStatus status = request->ioStatus();
    v->opDone();
    if (status.status != kQobStatusSuccess) {
        ++cache->destagesFailed;
        v->destageFailed(status);
    } else {
        v->destageSucceeded();
    }
    const bool failedVolume = status.status != kQobStatusSuccess && v->volumeFailed();
    // dissolve refuses an executing group, so the flag goes first; the slots are copied before the
    // call because it empties them.
    self->executing = false;
    CacheEntry* written[kCacheGroupMaxSegments];
    const ULONG count = self->size;
    for (ULONG i = 0; i < count; ++i) written[i] = self->slots[i];
    self->dissolve();
    for (ULONG i = 0; i < count; ++i) {
        CacheEntry* e = written[i];
        if (e == nullptr) continue;
        e->destages = 0;
        // After a failure the entry stays dirty, so its data still counts as unwritten; only when
        // the volume itself has failed is the entry marked for discard.
        if (status.status == kQobStatusSuccess) cache->setDirty(e, false);
        if (failedVolume) e->discard = true;
        cache->nextJob(e);
    }
    v->cacheWorkChanged();
}

// ---------------------------------------------------------------- read-ahead

void StageMgr::start(VolCache* v, ULONG sizeArg) {
    StageDestageMgr::start(v, sizeArg, 0);
    lockWaiting = false;
}

// Entries must follow each other without a gap, because execute, lockFree and send walk slots 0 to
// attached - 1: segments 10, 11 and 12 fill slots 0, 1 and 2. The first segment of 0 given by
// start is replaced on the first attach.
bool StageMgr::attach(CacheEntry* entry) {
    // Slot 0 is the lowest attached: the first one attached.
    if (attached == 0 && inUse && !executing) firstSegment = entry->segment;
    bool alreadyThere = false;
    if (!attachEntry(entry, &alreadyThere)) return false;
    entry->stage = this;
    return true;
}

void StageMgr::execute() {
    if (!inUse) return;
    VolCache* v = volCache;
    if (executing) {
        host::logPrint(2, "DestageMgr::destage overlap");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    bool ready = attached != 0 && v->hostIoTarget != nullptr;
    for (ULONG i = 0; ready && i < attached; ++i) {
        const CacheEntry* e = slots[i];
        ready = e != nullptr && e->idle() && e->holdsNothing() && !e->discard;
    }
    if (!ready) return release();
    executing = true;
    // Set before the lock is tried, so the entries count as loading during the wait as well.
    for (ULONG i = 0; i < attached; ++i) slots[i]->loads = 1;
    tryLock();
}

bool StageMgr::lockFree() const {
    const CacheMgr* cache = volCache->cacheMgr;
    for (ULONG i = 0; i < attached; ++i) {
        if (!cache->loadMayStart(slots[i])) return false;
    }
    return true;
}

// executing is true both while the load waits and after it is sent; lockWaiting tells the two
// apart, so a retry belongs only to a manager that has it set.
void StageMgr::tryLock() {
    if (!executing) return;
    if (!lockFree()) {
        lockWaiting = true;
        return;
    }
    lockWaiting = false;
    send();
}

void StageMgr::send() {
    VolCache* v = volCache;
    CacheMgr* cache = v->cacheMgr;
    bool sendable = v->hostIoTarget != nullptr;
    for (ULONG i = 0; sendable && i < attached; ++i) sendable = !slots[i]->discard;
    // Built even when nothing will be sent: the failure then travels through the same completion
    // and executeReply cleans up in one place. opsInFlight is raised in that case too, to balance
    // opDone there.
    QobIoReq& r = setupTgtIo(0, attached, 81);
    if (!sendable) {
        // The volume went while the load waited: nothing is sent into it.
        r.setIoStatus(kQobStatusError, QobIoDetail::Generic);
        ++v->opsInFlight;
        r.completeIo();
        return;
    }
    ++v->opsInFlight;
    ++cache->loadsIssued;
    ++cache->stageReads;
    v->hostIoTarget->read(&r);
}

// The gathered segments are loaded one by one instead, each load waiting as
// loads do; without a job record an entry is left unloaded (it holds
// nothing, so it is simply forgotten).
void StageMgr::release() {
    VolCache* v = volCache;
    CacheMgr* cache = v->cacheMgr;
    // Reached before the load counts are set, so the entries only have to lose their stage link.
    // The copy is taken because finish empties the slots.
    CacheEntry* gathered[kCacheGroupMaxSegments];
    const ULONG count = attached;
    for (ULONG i = 0; i < count; ++i) gathered[i] = slots[i];
    finish(cache);
    cache->putStageMgr(this);
    for (ULONG i = 0; i < count; ++i) {
        CacheEntry* e = gathered[i];
        e->stage = nullptr;
        CacheJob* job = cache->takeJob(CacheJobType::Load);
        if (job != nullptr) {
            cache->queueJob(e, job);
        } else {
            cache->becameIdle(e);
        }
    }
}

void StageMgr::executeReply(void* context, QobIoReq* request) {
    auto* self = static_cast<StageMgr*>(context);
    VolCache* v = self->volCache;
    CacheMgr* cache = v->cacheMgr;
    const QobIoStatus status = request->ioStatus();
    v->opDone();
    const ULONG count = self->attached;
    if (count > kCacheGroupMaxSegments) {
        host::logPrint(2, "StageMgr::executeReply endVal = %d", static_cast<int>(count));
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    CacheEntry* loaded[kCacheGroupMaxSegments];
    for (ULONG i = 0; i < count; ++i) loaded[i] = self->slots[i];
    // The manager and its request go back before the entries move on, so work that nextJob starts
    // can already take them.
    self->finish(cache);
    cache->putStageMgr(self);
    for (ULONG i = 0; i < count; ++i) {
        CacheEntry* e = loaded[i];
        e->loads = 0;
        e->stage = nullptr;
        if (status.status == kQobStatusSuccess) {
            e->needsLoad = 0;
        } else {
            // As a failed load of its own: forgotten, and the reads that
            // waited for it learn why.
            ++cache->loadsFailed;
            cache->invalidateSegment(e);
            cache->failQueuedHostJobs(e, status, false);
        }
        cache->nextJob(e);
    }
    v->cacheWorkChanged();
}
