#include "raid/cache/CacheMgr.h"

#include <new>
#include <string.h>

#include "raid/cache/StageDestageMgr.h"
#include "raid/cache/VolCache.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"

namespace {

ULONG bump(ULONG size) { return MemoryAllocator::roundedSize(size); }

void noGrant(void*, ULONG_PTR) {}

ULONG bucketOf(ULONG64 key) { return static_cast<ULONG>(key & (kCacheHashBuckets - 1)); }

bool overlaps(ULONG64 a, ULONG as, ULONG64 b, ULONG bs) { return a < b + bs && b < a + as; }

// Bits first .. first + count - 1 of a segment's sector mask.
ULONG sectorMask(ULONG first, ULONG count) {
    if (count == 0 || first >= kCacheSegmentSectors) return 0;
    const ULONG bits = count >= kCacheSegmentSectors ? 0xFFFFFFFFu : (1u << count) - 1;
    return bits << first;
}

ULONG lowestBit(ULONG mask) {
    ULONG i = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++i;
    }
    return i;
}

}  // namespace

bool CacheEntry::rangeNeedsLoad(ULONG64 lba, ULONG sectors) const {
    const ULONG first = static_cast<ULONG>(lba - segment * kCacheSegmentSectors);
    return (needsLoad & sectorMask(first, sectors)) != 0;
}

void CacheEntry::markHeld(ULONG64 lba, ULONG sectors) {
    const ULONG first = static_cast<ULONG>(lba - segment * kCacheSegmentSectors);
    needsLoad &= ~sectorMask(first, sectors);
}

// ---------------------------------------------------------------- construction

ULONG CacheMgr::cachedBytes() {
    return bump(sizeof(CacheMgr)) + bump(kCacheEntries * static_cast<ULONG>(sizeof(CacheEntry))) +
           bump(kCacheCandidates * static_cast<ULONG>(sizeof(CacheCandidate))) +
           bump(kCacheHostJobs * static_cast<ULONG>(sizeof(CacheHostJob))) +
           bump(kCacheJobs * static_cast<ULONG>(sizeof(CacheJob))) +
           bump(kCacheGuards * static_cast<ULONG>(sizeof(CacheGuard))) + bump(sizeof(TimerEvent)) +
           bump(kCacheDestageMgrs * static_cast<ULONG>(sizeof(DestageMgr))) +
           bump(kCacheStageMgrs * static_cast<ULONG>(sizeof(StageMgr))) +
           bump(kCacheTargetReqs * static_cast<ULONG>(sizeof(CacheTargetReq))) + kMaxRaidDevSlots * bump(sizeof(VolCache));
}

CacheMgr* CacheMgr::create(RaidQob* engine, ULONG blockBudget) {
    void* place = MemoryMgr::memAlloc(engine, sizeof(CacheMgr));
    void* entries = MemoryMgr::memAlloc(engine, kCacheEntries * static_cast<ULONG>(sizeof(CacheEntry)));
    void* candidates = MemoryMgr::memAlloc(engine, kCacheCandidates * static_cast<ULONG>(sizeof(CacheCandidate)));
    void* hostJobs = MemoryMgr::memAlloc(engine, kCacheHostJobs * static_cast<ULONG>(sizeof(CacheHostJob)));
    void* jobs = MemoryMgr::memAlloc(engine, kCacheJobs * static_cast<ULONG>(sizeof(CacheJob)));
    void* guards = MemoryMgr::memAlloc(engine, kCacheGuards * static_cast<ULONG>(sizeof(CacheGuard)));
    void* timer = MemoryMgr::memAlloc(engine, sizeof(TimerEvent));
    void* groups = MemoryMgr::memAlloc(engine, kCacheDestageMgrs * static_cast<ULONG>(sizeof(DestageMgr)));
    void* stages = MemoryMgr::memAlloc(engine, kCacheStageMgrs * static_cast<ULONG>(sizeof(StageMgr)));
    void* targets = MemoryMgr::memAlloc(engine, kCacheTargetReqs * static_cast<ULONG>(sizeof(CacheTargetReq)));
    void* layers[kMaxRaidDevSlots];
    for (ULONG i = 0; i < kMaxRaidDevSlots; ++i) layers[i] = MemoryMgr::memAlloc(engine, sizeof(VolCache));
    if (place == nullptr || entries == nullptr || candidates == nullptr || hostJobs == nullptr || jobs == nullptr ||
        guards == nullptr || timer == nullptr || groups == nullptr || stages == nullptr || targets == nullptr) {
        return nullptr;
    }
    auto* self = static_cast<CacheMgr*>(place);
    memset(self, 0, sizeof(*self));
    self->engine = engine;
    self->blockBudget = blockBudget < kCacheEntries ? blockBudget : kCacheEntries;
    self->entries = static_cast<CacheEntry*>(entries);
    memset(entries, 0, kCacheEntries * sizeof(CacheEntry));
    self->candidates = static_cast<CacheCandidate*>(candidates);
    memset(candidates, 0, kCacheCandidates * sizeof(CacheCandidate));
    auto* hj = static_cast<CacheHostJob*>(hostJobs);
    for (ULONG i = 0; i < kCacheHostJobs; ++i) {
        hj[i] = CacheHostJob{};
        hj[i].next = self->freeHostJobs;
        self->freeHostJobs = &hj[i];
    }
    self->freeHostJobCount = kCacheHostJobs;
    auto* j = static_cast<CacheJob*>(jobs);
    for (ULONG i = 0; i < kCacheJobs; ++i) {
        j[i] = CacheJob{};
        j[i].next = self->freeJobs;
        self->freeJobs = &j[i];
    }
    self->freeJobCount = kCacheJobs;
    auto* g = static_cast<CacheGuard*>(guards);
    for (ULONG i = 0; i < kCacheGuards; ++i) {
        g[i] = CacheGuard{};
        g[i].next = self->freeGuards;
        self->freeGuards = &g[i];
    }
    self->freeGuardCount = kCacheGuards;
    memset(groups, 0, kCacheDestageMgrs * sizeof(DestageMgr));
    auto* dg = static_cast<DestageMgr*>(groups);
    for (ULONG i = 0; i < kCacheDestageMgrs; ++i) self->putDestageMgr(&dg[i]);
    memset(stages, 0, kCacheStageMgrs * sizeof(StageMgr));
    self->stageMgrs = static_cast<StageMgr*>(stages);
    for (ULONG i = 0; i < kCacheStageMgrs; ++i) self->putStageMgr(&self->stageMgrs[i]);
    memset(targets, 0, kCacheTargetReqs * sizeof(CacheTargetReq));
    auto* tr = static_cast<CacheTargetReq*>(targets);
    for (ULONG i = 0; i < kCacheTargetReqs; ++i) self->putTargetReq(&tr[i]);
    self->idleEvent = new (timer) TimerEvent(&CacheMgr::idleDestageTick, self, 0, 1, true);
    self->memoryState = kMemoryNone;
    for (ULONG i = 0; i < kMaxRaidDevSlots; ++i) {
        self->volCaches[i] = layers[i] != nullptr ? new (layers[i]) VolCache(engine, self, i) : nullptr;
    }
    host::logPrint(4, "CacheMgr::calcSize: Read / Write cache is limited as follows: %u %u %u",
                   static_cast<unsigned>(kCacheEntries), static_cast<unsigned>(kCacheEntries),
                   static_cast<unsigned>(kCacheEntries));
    return self;
}

LONG CacheMgr::allocDataMemory() {
    if (memoryState != kMemoryNone) {
        return memoryState;
    }
    MemorySet* pool = engine->memoryMgr != nullptr ? engine->memoryMgr->pagePools[kDramPagePool] : nullptr;
    const ULONG available = pool != nullptr ? pool->freePages / kCachePagesPerEntry : 0;
    const ULONG blocks = available < blockBudget ? available : blockBudget;
    if (blocks < kCacheMinimumEntries) {
        host::logPrint(2, "CacheMgr::allocDataMemory: Read/Write Cache Unavailable due to lack of memory resources");
        memoryState = kMemoryFailed;
        return memoryState;
    }
    host::logPrint(4, "%d %dK Read/Write Cache Blocks are Available", static_cast<int>(blocks), 16);
    ULONG made = 0;
    while (made < blocks && pool->freePages > kCachePagesPerEntry - 1) {
        CacheEntry& entry = entries[made];
        MemorySetReq request;
        memset(&request, 0, sizeof(request));
        request.grant = QobEvent{&noGrant, nullptr, 0};
        request.pageCount = kCachePagesPerEntry;
        if (pool->getFreeMemoryBlocks(&request, false, false) != MemoryGrant::Granted) {
            if (pool->isWaiting(&request)) {
                // Never left queued on a request that lives on this stack.
                break;
            }
            break;
        }
        MemoryPageListEntry list{entry.pages, kCachePagesPerEntry};
        request.fillPageLists(&list, 1);
        auto* header = reinterpret_cast<SglEntry*>(entry.sglWords);
        header->length = kCacheSegmentBytes;
        header->flags = kSglTypePageList | kSglLast;
        ULONG64* slots = header->pages();
        for (ULONG p = 0; p < kCachePagesPerEntry; ++p) slots[p] = entry.pages[p];
        ++made;
    }
    entryCount = made;
    windowSize = entryCount < 304 ? 37 : entryCount / 8;
    if (windowSize > entryCount) windowSize = entryCount;
    readAheadReserve = windowSize / 4;
    for (ULONG i = 0; i < entryCount; ++i) {
        CacheEntry& entry = entries[i];
        entry.key = kCacheInvalidKey | i;
        entry.segment = i;
        entry.needsLoad = entry.spanMask = 0xFFFFFFFFu;
        lruAppend(&entry);
        hashInsert(&entry);
        entry.countedFree = true;
        ++freeCount;
    }
    for (ULONG i = 0; i < kCacheCandidates; ++i) {
        candidates[i].key = kCacheInvalidKey | i;
        CacheCandidate*& head = candidateHash[bucketOf(candidates[i].key)];
        candidates[i].hashNext = head;
        candidates[i].hashPrev = nullptr;
        if (head != nullptr) head->hashPrev = &candidates[i];
        head = &candidates[i];
    }
    if (engine->intervalTimer != nullptr) {
        engine->intervalTimer->addEvent(idleEvent);
    }
    memoryState = kMemoryReady;
    return memoryState;
}

// ---------------------------------------------------------------- lists

void CacheMgr::hashInsert(CacheEntry* entry) {
    CacheEntry*& head = hash[bucketOf(entry->key)];
    entry->hashNext = head;
    entry->hashPrev = nullptr;
    if (head != nullptr) head->hashPrev = entry;
    head = entry;
}

void CacheMgr::hashRemove(CacheEntry* entry) {
    if (entry->hashPrev != nullptr) {
        entry->hashPrev->hashNext = entry->hashNext;
    } else {
        hash[bucketOf(entry->key)] = entry->hashNext;
    }
    if (entry->hashNext != nullptr) entry->hashNext->hashPrev = entry->hashPrev;
    entry->hashNext = entry->hashPrev = nullptr;
}

CacheEntry* CacheMgr::lookup(ULONG64 key) const {
    for (CacheEntry* e = hash[bucketOf(key)]; e != nullptr; e = e->hashNext) {
        if (e->key == key && !e->discard) return e;
    }
    return nullptr;
}

VolCache* CacheMgr::volCacheFor(RaidDev* raidDev) {
    const ULONG slot = raidDev != nullptr ? static_cast<ULONG>(raidDev->ordinal) : kMaxRaidDevSlots;
    if (slot >= kMaxRaidDevSlots || volCaches[slot] == nullptr) return nullptr;
    volCaches[slot]->attachVolume(raidDev);
    return volCaches[slot];
}

void CacheMgr::forgetVolume(VolCache* volCache) {
    if (memoryState != kMemoryReady) return;
    dissolveGroups(volCache);
    for (ULONG i = 0; i < entryCount; ++i) {
        CacheEntry& entry = entries[i];
        if (entry.volCache != volCache || (entry.key & kCacheInvalidKey) == kCacheInvalidKey) continue;
        entry.discard = true;
        if (entry.idle()) becameIdle(&entry);
    }
}

void CacheMgr::lruRemove(CacheEntry* entry) {
    if (entry->lruPrev != nullptr) entry->lruPrev->lruNext = entry->lruNext; else lruHead = entry->lruNext;
    if (entry->lruNext != nullptr) entry->lruNext->lruPrev = entry->lruPrev; else lruTail = entry->lruPrev;
    entry->lruNext = entry->lruPrev = nullptr;
}

void CacheMgr::lruAppend(CacheEntry* entry) {
    entry->lruNext = nullptr;
    entry->lruPrev = lruTail;
    if (lruTail != nullptr) lruTail->lruNext = entry; else lruHead = entry;
    lruTail = entry;
}

bool CacheMgr::candidateSeen(ULONG64 key) {
    for (CacheCandidate* c = candidateHash[bucketOf(key)]; c != nullptr; c = c->hashNext) {
        if (c->key == key) return true;
    }
    return false;
}

void CacheMgr::addCandidate(ULONG64 key) {
    CacheCandidate& c = candidates[candidateCursor];
    candidateCursor = (candidateCursor + 1) % kCacheCandidates;
    if (c.hashPrev != nullptr) c.hashPrev->hashNext = c.hashNext; else candidateHash[bucketOf(c.key)] = c.hashNext;
    if (c.hashNext != nullptr) c.hashNext->hashPrev = c.hashPrev;
    c.key = key;
    CacheCandidate*& head = candidateHash[bucketOf(key)];
    c.hashNext = head;
    c.hashPrev = nullptr;
    if (head != nullptr) head->hashPrev = &c;
    head = &c;
}

void CacheMgr::setFree(CacheEntry* entry, bool free) {
    if (entry->countedFree == free) return;
    entry->countedFree = free;
    if (free) ++freeCount; else --freeCount;
}

void CacheMgr::setDirty(CacheEntry* entry, bool dirty) {
    if (entry->dirty == dirty) return;
    entry->dirty = dirty;
    if (dirty) ++dirtyCount; else --dirtyCount;
}

// ---------------------------------------------------------------- pools

CacheHostJob* CacheMgr::takeHostJob(VolCache* volCache, QobIoReq* request, LONG segments, CacheGuard* guard) {
    CacheHostJob* job = freeHostJobs;
    if (job == nullptr) return nullptr;
    freeHostJobs = job->next;
    --freeHostJobCount;
    *job = CacheHostJob{};
    job->request = request;
    job->volCache = volCache;
    job->segmentsLeft = segments;
    job->guard = guard;
    return job;
}

CacheJob* CacheMgr::takeJob(UCHAR type) {
    CacheJob* job = freeJobs;
    if (job == nullptr) return nullptr;
    freeJobs = job->next;
    --freeJobCount;
    *job = CacheJob{};
    job->type = type;
    return job;
}

void CacheMgr::putJob(CacheJob* job) {
    job->next = freeJobs;
    freeJobs = job;
    ++freeJobCount;
}

CacheGuard* CacheMgr::takeGuard(VolCache* volCache, QobIoReq* request) {
    CacheGuard* guard = freeGuards;
    if (guard == nullptr) return nullptr;
    freeGuards = guard->next;
    --freeGuardCount;
    *guard = CacheGuard{};
    guard->lba = request->lba;
    guard->sectors = request->byteCount / 512;
    guard->request = request;
    guard->sequence = ++sequence;
    guard->next = volCache->guards;
    if (volCache->guards != nullptr) volCache->guards->prev = guard;
    volCache->guards = guard;
    return guard;
}

void CacheMgr::putGuard(VolCache* volCache, CacheGuard* guard) {
    if (guard->prev != nullptr) guard->prev->next = guard->next; else volCache->guards = guard->next;
    if (guard->next != nullptr) guard->next->prev = guard->prev;
    guard->next = freeGuards;
    guard->prev = nullptr;
    freeGuards = guard;
    ++freeGuardCount;
    guardsChanged(volCache);
    volCache->cacheWorkChanged();
}

StageMgr* CacheMgr::takeStageMgr() {
    StageMgr* mgr = freeStageMgrs;
    if (mgr == nullptr) return nullptr;
    freeStageMgrs = static_cast<StageMgr*>(mgr->next);
    --freeStageMgrCount;
    mgr->next = nullptr;
    return mgr;
}

void CacheMgr::putStageMgr(StageMgr* mgr) {
    mgr->next = freeStageMgrs;
    freeStageMgrs = mgr;
    ++freeStageMgrCount;
}

DestageMgr* CacheMgr::takeDestageMgr() {
    DestageMgr* mgr = freeDestageMgrs;
    if (mgr == nullptr) return nullptr;
    freeDestageMgrs = static_cast<DestageMgr*>(mgr->next);
    --freeDestageMgrCount;
    mgr->next = nullptr;
    return mgr;
}

void CacheMgr::putDestageMgr(DestageMgr* mgr) {
    mgr->next = freeDestageMgrs;
    freeDestageMgrs = mgr;
    ++freeDestageMgrCount;
}

CacheTargetReq* CacheMgr::takeTargetReq() {
    CacheTargetReq* req = freeTargetReqs;
    if (req == nullptr) return nullptr;
    freeTargetReqs = req->next;
    --freeTargetReqCount;
    req->next = nullptr;
    return req;
}

void CacheMgr::putTargetReq(CacheTargetReq* req) {
    req->next = freeTargetReqs;
    freeTargetReqs = req;
    ++freeTargetReqCount;
}

bool CacheMgr::guarded(const VolCache* volCache, ULONG64 lba, ULONG sectors) const {
    for (const CacheGuard* g = volCache->guards; g != nullptr; g = g->next) {
        if (overlaps(g->lba, g->sectors, lba, sectors)) return true;
    }
    return false;
}

void CacheMgr::guardsChanged(VolCache* volCache) {
    stageLocksChanged(volCache);
    for (ULONG i = 0; i < entryCount; ++i) {
        CacheEntry& entry = entries[i];
        if (entry.waitsForGuard && entry.volCache == volCache) {
            entry.waitsForGuard = false;
            nextJob(&entry);
        }
    }
}

// A load must not read sectors a write below will change after it, nor
// sectors a write is changing now: it waits for a write that is below, and
// for one that took its guard before the entry was promoted (that write has
// no copy for this entry). A write guarded after the promotion has its copy
// queued behind the load and lands in the entry after it.
bool CacheMgr::loadMayStart(const CacheEntry* entry) const {
    const ULONG64 lba = entry->segment * kCacheSegmentSectors;
    for (const CacheGuard* g = entry->volCache->guards; g != nullptr; g = g->next) {
        if (overlaps(g->lba, g->sectors, lba, kCacheSegmentSectors) &&
            (g->sent || g->sequence < entry->promotedSequence)) {
            return false;
        }
    }
    return true;
}

// A write-back must not reach the volume before an older write of the same
// sectors does, or the older one would land last. Only a write whose copy
// into this entry is still queued behind the write-back may be overtaken: the
// copy (and then that write) come after it.
bool CacheMgr::destageMayStart(const CacheEntry* entry) const {
    const ULONG64 lba = entry->segment * kCacheSegmentSectors;
    for (const CacheGuard* g = entry->volCache->guards; g != nullptr; g = g->next) {
        if (!overlaps(g->lba, g->sectors, lba, kCacheSegmentSectors)) continue;
        bool copyQueued = false;
        for (const CacheJob* j = entry->jobHead; j != nullptr; j = j->next) {
            copyQueued |= j->type == CacheJobType::HostWrite && j->hostJob != nullptr && j->hostJob->guard == g;
        }
        if (!copyQueued) return false;
    }
    return true;
}

// ---------------------------------------------------------------- promotion

CacheEntry* CacheMgr::promote(ULONG64 key, VolCache* volCache, ULONG64 segment) {
    CacheEntry* entry = lruHead;
    while (entry != nullptr && !(entry->countedFree && entry->idle() && !entry->dirty)) entry = entry->lruNext;
    if (entry == nullptr) {
        host::logPrint(2, "CacheMgr::promoteCandidate unable to promote");
        return nullptr;
    }
    lruRemove(entry);
    hashRemove(entry);
    if (entry->group != nullptr) entry->group->dissolve();
    if ((entry->key & kCacheInvalidKey) != kCacheInvalidKey) {
        addCandidate(entry->key);
    }
    entry->key = key;
    entry->segment = segment;
    entry->volCache = volCache;
    entry->spanMask = sectorMask(0, volCache->segmentSpan(segment));
    entry->needsLoad = entry->spanMask;
    entry->sectorsRead = 0;
    entry->readAhead = false;
    entry->waitsForGuard = false;
    entry->promotedSequence = ++sequence;
    lruAppend(entry);
    hashInsert(entry);
    setFree(entry, false);
    return entry;
}

void CacheMgr::invalidateSegment(CacheEntry* entry) {
    if (entry->group != nullptr) entry->group->dissolve();
    hashRemove(entry);
    entry->key = kCacheInvalidKey | static_cast<ULONG64>(entry - entries);
    hashInsert(entry);
    entry->needsLoad = entry->spanMask = 0xFFFFFFFFu;
    entry->volCache = nullptr;
    entry->waitsForGuard = false;
    // To the LRU end: the first to be taken again.
    lruRemove(entry);
    entry->lruNext = lruHead;
    entry->lruPrev = nullptr;
    if (lruHead != nullptr) lruHead->lruPrev = entry; else lruTail = entry;
    lruHead = entry;
}

void CacheMgr::invalidateVolume(VolCache* volCache) {
    if (memoryState != kMemoryReady) return;
    for (ULONG i = 0; i < entryCount; ++i) {
        CacheEntry& entry = entries[i];
        if (entry.volCache == volCache && entry.idle() && !entry.dirty) {
            invalidateSegment(&entry);
        }
    }
}

bool CacheMgr::dropRange(VolCache* volCache, ULONG64 lba, ULONG sectors) {
    if (memoryState != kMemoryReady || sectors == 0) return true;
    bool all = true;
    for (ULONG64 s = lba / kCacheSegmentSectors; s <= (lba + sectors - 1) / kCacheSegmentSectors; ++s) {
        CacheEntry* entry = lookup(keyOf(volCache->volumeIndex, s));
        if (entry == nullptr) continue;
        if (entry->idle() && !entry->dirty) {
            invalidateSegment(entry);
            continue;
        }
        all = false;
        if (entry->dirty) cleanThisSegment(entry);
    }
    return all;
}

// ---------------------------------------------------------------- host requests

LONG CacheMgr::mapHostIo(VolCache* volCache, QobIoReq* request, bool isWrite, bool writeBack) {
    const ULONG sectors = request->byteCount / 512;
    if (memoryState != kMemoryReady || sectors == 0) return kNotTaken;
    const ULONG64 lba = request->lba;
    // A request past the volume's end is the volume's to refuse.
    if (!volCache->withinVolume(lba, sectors)) return kNotTaken;
    const ULONG64 first = lba / kCacheSegmentSectors;
    const ULONG64 last = (lba + sectors - 1) / kCacheSegmentSectors;
    const ULONG segments = static_cast<ULONG>(last - first + 1);
    ULONG cached = 0;
    ULONG cachedFree = 0;  // counted free now, but about to get a job
    ULONG loadsForHits = 0;
    bool busy = false;  // a cached segment holds data the volume does not
    bool invalidating = false;
    bool seen = false;
    for (ULONG64 s = first; s <= last; ++s) {
        CacheEntry* e = lookup(keyOf(volCache->volumeIndex, s));
        if (e != nullptr) {
            refreshSpan(e);
            ++cached;
            cachedFree += e->countedFree ? 1 : 0;
            // A read of sectors a write-only entry does not hold loads them.
            if (!isWrite && !e->valid()) ++loadsForHits;
            busy |= e->dirty || e->writers != 0 || e->queuedWrites != 0;
            invalidating |= e->queuedInvalidates != 0;
        } else if (!isWrite && candidateSeen(keyOf(volCache->volumeIndex, s))) {
            seen = true;
        }
    }
    if (invalidating) {
        // A write that bypassed the cache changed one of the segments below
        // while its entry was busy: nothing is read from the entry nor
        // written into it until it is gone. A read goes to the volume, unless
        // another segment of it holds data only the cache has.
        return isWrite || busy ? kHold : kNotTaken;
    }
    const ULONG missing = segments - cached;
    const bool sequential = (request->requestFlags & QobIoFlag::Sequential) != 0;
    if (!isWrite && cached == 0 && !seen && !sequential) {
        // Seen once: remembered, not cached.
        for (ULONG64 s = first; s <= last; ++s) addCandidate(keyOf(volCache->volumeIndex, s));
        ++misses;
        return kNotTaken;
    }
    if (isWrite && !writeBack) return kNotTaken;
    // Enough of everything for the whole range before any job is queued: a
    // request is served whole by the cache or not at all.
    const ULONG jobsNeeded = segments + (isWrite ? 0 : missing + loadsForHits);
    const bool enough = missing + cachedFree <= freeCount && jobsNeeded <= freeJobCount && freeHostJobs != nullptr &&
                        segments <= kCacheMaxRequestBytes / kCacheSegmentBytes + 1;
    if (!enough) {
        if (busy) {
            // It cannot go down past data only the cache holds: it waits for
            // write-backs to free entries, unless they keep failing.
            if (volCache->writeBackStuck()) return kFail;
            destageSome(volCache, 8);
            return kHold;
        }
        return kNotTaken;
    }
    CacheHostJob* hostJob = takeHostJob(volCache, request, static_cast<LONG>(segments), nullptr);
    // The cached segments get their jobs first, so that none of them is
    // taken for one of the request's misses.
    for (int pass = 0; pass < 2; ++pass) {
    for (ULONG64 s = first; s <= last; ++s) {
        const ULONG64 key = keyOf(volCache->volumeIndex, s);
        CacheEntry* entry = lookup(key);
        if ((pass == 0) != (entry != nullptr)) continue;
        const ULONG64 partFirst = s == first ? lba : s * kCacheSegmentSectors;
        const ULONG64 partEnd = s == last ? lba + sectors : (s + 1) * kCacheSegmentSectors;
        if (entry == nullptr) {
            entry = promote(key, volCache, s);
            if (entry == nullptr) {
                // Counted above; never expected. The segment fails rather
                // than the request being left unfinished.
                hostJobSegmentDone(hostJob, {kQobStatusError, QobIoDetail::OutOfResources});
                continue;
            }
            // A write needs no load: its sectors are held once copied, and
            // a later load reads only the rest.
            if (!isWrite) queueJob(entry, takeJob(CacheJobType::Load));
        } else {
            ++hits;
            if (!isWrite && entry->rangeNeedsLoad(partFirst, static_cast<ULONG>(partEnd - partFirst)) &&
                !loadPending(entry)) {
                queueJob(entry, takeJob(CacheJobType::Load));
            }
            // Recently used: to the MRU end.
            lruRemove(entry);
            lruAppend(entry);
        }
        CacheJob* job = takeJob(isWrite ? CacheJobType::HostWrite : CacheJobType::HostRead);
        job->hostJob = hostJob;
        job->lba = partFirst;
        job->sectors = static_cast<ULONG>(partEnd - partFirst);
        queueJob(entry, job);
    }
    }
    if (!isWrite && (request->requestFlags & QobIoFlag::Sequential) != 0) readAheadFor(volCache, lba, sectors);
    cleanWindow();
    return kTaken;
}

namespace {

enum class ThroughAction { None, Copy, InvalidateNow, QueueInvalidate };

// What a write on its way to the volume does to a cached segment of it.
ThroughAction throughActionFor(const CacheEntry* e, bool bypass) {
    // Going anyway, and nothing is read from it meanwhile.
    if (e->queuedInvalidates != 0) return ThroughAction::None;
    if (!bypass) return ThroughAction::Copy;
    // Data only the cache holds would be written back over this write later:
    // it is updated instead, and the write goes down once it has its copy.
    if (e->dirty || e->writers != 0 || e->queuedWrites != 0 || e->destages != 0) return ThroughAction::Copy;
    return e->idle() ? ThroughAction::InvalidateNow : ThroughAction::QueueInvalidate;
}

}  // namespace

LONG CacheMgr::mapWriteThrough(VolCache* volCache, QobIoReq* request, CacheGuard* guard, bool bypass) {
    const ULONG sectors = request->byteCount / 512;
    if (memoryState != kMemoryReady || sectors == 0) return kNotTaken;
    const ULONG64 lba = request->lba;
    if (!volCache->withinVolume(lba, sectors)) return kNotTaken;
    const ULONG64 first = lba / kCacheSegmentSectors;
    const ULONG64 last = (lba + sectors - 1) / kCacheSegmentSectors;
    ULONG copies = 0;
    ULONG invalidates = 0;
    for (ULONG64 s = first; s <= last; ++s) {
        CacheEntry* e = lookup(keyOf(volCache->volumeIndex, s));
        if (e == nullptr) continue;
        refreshSpan(e);
        const ThroughAction action = throughActionFor(e, bypass);
        copies += action == ThroughAction::Copy ? 1 : 0;
        invalidates += action == ThroughAction::QueueInvalidate ? 1 : 0;
    }
    if (copies + invalidates > freeJobCount || (copies != 0 && freeHostJobs == nullptr)) return kHold;
    CacheHostJob* hostJob =
        copies != 0 ? takeHostJob(volCache, request, static_cast<LONG>(copies), guard) : nullptr;
    for (ULONG64 s = first; s <= last; ++s) {
        CacheEntry* entry = lookup(keyOf(volCache->volumeIndex, s));
        if (entry == nullptr) continue;
        const ThroughAction action = throughActionFor(entry, bypass);
        if (action == ThroughAction::InvalidateNow) {
            invalidateSegment(entry);
            continue;
        }
        if (action == ThroughAction::QueueInvalidate) {
            queueJob(entry, takeJob(CacheJobType::Invalidate));
            continue;
        }
        if (action != ThroughAction::Copy) continue;
        const ULONG64 partFirst = s == first ? lba : s * kCacheSegmentSectors;
        const ULONG64 partEnd = s == last ? lba + sectors : (s + 1) * kCacheSegmentSectors;
        CacheJob* job = takeJob(CacheJobType::HostWrite);
        job->hostJob = hostJob;
        job->lba = partFirst;
        job->sectors = static_cast<ULONG>(partEnd - partFirst);
        queueJob(entry, job);
    }
    if (hostJob == nullptr) {
        // Nothing to copy: whatever of it was cached is gone or going.
        volCache->cacheWorkChanged();
        return kNotTaken;
    }
    return kTaken;
}

// ---------------------------------------------------------------- the job engine

void CacheMgr::queueJob(CacheEntry* entry, CacheJob* job) {
    setFree(entry, false);
    job->next = nullptr;
    ++entry->queuedJobs;
    if (job->type == CacheJobType::HostWrite) ++entry->queuedWrites;
    if (job->type == CacheJobType::Invalidate) ++entry->queuedInvalidates;
    if (entry->jobTail != nullptr) entry->jobTail->next = job; else entry->jobHead = job;
    entry->jobTail = job;
    nextJob(entry);
}

void CacheMgr::nextJob(CacheEntry* entry) {
    // From the head, the first job that may start starts; then the scan
    // begins again (a start may complete at once and change the queue). A
    // write-back or an invalidation that must wait lets what is behind it go
    // on; anything else that must wait stops the scan.
    for (;;) {
        CacheJob* prev = nullptr;
        CacheJob* job = entry->jobHead;
        while (job != nullptr && !canStart(entry, job)) {
            if (job->type != CacheJobType::Destage && job->type != CacheJobType::Invalidate) {
                job = nullptr;
                break;
            }
            prev = job;
            job = job->next;
        }
        if (job == nullptr) break;
        if (prev != nullptr) prev->next = job->next; else entry->jobHead = job->next;
        if (entry->jobTail == job) entry->jobTail = prev;
        job->next = nullptr;
        --entry->queuedJobs;
        if (job->type == CacheJobType::HostWrite) --entry->queuedWrites;
        if (job->type == CacheJobType::Invalidate) --entry->queuedInvalidates;
        startJob(entry, job);
    }
    if (entry->idle()) becameIdle(entry);
}

bool CacheMgr::canStart(CacheEntry* entry, CacheJob* job) {
    const bool exclusive = entry->readers == 0 && entry->writers == 0 && entry->loads == 0 && entry->destages == 0;
    switch (job->type) {
        case CacheJobType::HostRead:
            return !entry->rangeNeedsLoad(job->lba, job->sectors) && entry->writers == 0 && entry->loads == 0;
        case CacheJobType::HostWrite:
            // Its sectors become held whatever the entry held before.
            return exclusive;
        case CacheJobType::Load:
            if (!exclusive || entry->volCache->hostIoTarget == nullptr) return false;
            if (entry->valid()) return true;
            if (!loadMayStart(entry)) {
                entry->waitsForGuard = true;
                return false;
            }
            return true;
        case CacheJobType::Destage:
            if (!entry->dirty || entry->discard) return true;
            if (entry->writers != 0 || entry->loads != 0 || entry->destages != 0 ||
                entry->volCache->hostIoTarget == nullptr) {
                return false;
            }
            if (!destageMayStart(entry)) {
                entry->waitsForGuard = true;
                return false;
            }
            return true;
        case CacheJobType::Invalidate:
            // Last: once everything before and after it is done, and never
            // while the entry holds data only it has.
            return entry->readers == 0 && entry->writers == 0 && entry->loads == 0 && entry->destages == 0 &&
                   entry->jobHead == job && entry->jobTail == job && (!entry->dirty || entry->discard);
        default:
            return true;
    }
}

void CacheMgr::startJob(CacheEntry* entry, CacheJob* job) {
    switch (job->type) {
        case CacheJobType::HostRead:
            ++entry->readers;
            return startCopy(entry, job);
        case CacheJobType::HostWrite:
            entry->writers = 1;
            return startCopy(entry, job);
        case CacheJobType::Load:
            entry->loads = 1;
            if (entry->valid()) {
                // Writes made every sector held meanwhile.
                return jobComplete(entry, job, {kQobStatusSuccess, 0});
            }
            if (entry->discard) {
                // Its volume is going: nothing more is sent into it.
                return jobComplete(entry, job, {kQobStatusError, QobIoDetail::Generic});
            }
            return startLoad(entry, job);
        case CacheJobType::Destage:
            entry->destages = 1;
            if (!entry->dirty || entry->discard) {
                return jobComplete(entry, job, {kQobStatusSuccess, 0});
            }
            return startDestage(entry, job);
        case CacheJobType::Invalidate: {
            putJob(job);
            VolCache* volCache = entry->volCache;
            if (entry->discard) {
                entry->discard = false;
                setDirty(entry, false);
            }
            if ((entry->key & kCacheInvalidKey) != kCacheInvalidKey) invalidateSegment(entry);
            becameIdle(entry);
            if (volCache != nullptr) volCache->cacheWorkChanged();
            return;
        }
        default:
            host::logPrint(2, "CacheEntry::tryToStartJob invalid jobType");
            qobAbort(kQobAbortEngineCheck);
            putJob(job);
            return;
    }
}

void CacheMgr::startCopy(CacheEntry* entry, CacheJob* job) {
    CacheHostJob* hostJob = job->hostJob;
    QobIoReq* request = hostJob->request;
    const ULONG entryOffset = static_cast<ULONG>(job->lba - entry->segment * kCacheSegmentSectors) * 512;
    const ULONG hostOffset = static_cast<ULONG>(job->lba - request->lba) * 512;
    const ULONG bytes = job->sectors * 512;
    if (job->sectors == 0 || entryOffset + bytes > kCacheSegmentBytes || hostOffset + bytes > request->byteCount) {
        host::logPrint(2, "CacheDmaReq::startDma illegal DMA parameters");
        qobAbort(kQobAbortEngineCheck);
    } else if (job->type == CacheJobType::HostWrite) {
        RaidQob::copySglRange(request->sgl, hostOffset, entry->sgl(), entryOffset, bytes);
    } else {
        RaidQob::copySglRange(entry->sgl(), entryOffset, request->sgl, hostOffset, bytes);
    }
    // The copy's completion runs on the worker, never inside its start.
    if (!engine->eventQueue().post(&CacheMgr::copyDone, entry, reinterpret_cast<ULONG_PTR>(job))) {
        copyDone(entry, reinterpret_cast<ULONG_PTR>(job));
    }
}

void CacheMgr::copyDone(void* entryWord, ULONG_PTR jobWord) {
    auto* entry = static_cast<CacheEntry*>(entryWord);
    auto* job = reinterpret_cast<CacheJob*>(jobWord);
    job->hostJob->volCache->cacheMgr->jobComplete(entry, job, {kQobStatusSuccess, 0});
}

void CacheMgr::startLoad(CacheEntry* entry, CacheJob* job) {
    const ULONG mask = entry->needsLoad & entry->spanMask;
    if (mask == 0) return jobComplete(entry, job, {kQobStatusError, QobIoDetail::LbaOutOfRange});
    ++loadsIssued;
    startRuns(entry, job, mask, false);
}

// Only the sectors the entry holds go back: a write that needed no load
// left the rest of the segment as the volume has it.
void CacheMgr::startDestage(CacheEntry* entry, CacheJob* job) {
    const ULONG mask = entry->spanMask & ~entry->needsLoad;
    if (mask == 0) return jobComplete(entry, job, {kQobStatusError, QobIoDetail::LbaOutOfRange});
    ++destagesIssued;
    startRuns(entry, job, mask, true);
}

// A volume's last, partial segment cached before the volume grew: the
// sectors now inside it are the volume's, still to be loaded (and those a
// shrink left outside are no longer its).
void CacheMgr::refreshSpan(CacheEntry* entry) {
    if (entry->spanMask == 0xFFFFFFFFu || entry->volCache == nullptr) return;
    const ULONG span = sectorMask(0, entry->volCache->segmentSpan(entry->segment));
    if (span == entry->spanMask) return;
    entry->needsLoad = (entry->needsLoad | (span & ~entry->spanMask)) & span;
    entry->spanMask = span;
}

bool CacheMgr::loadPending(const CacheEntry* entry) const {
    if (entry->loads != 0 || entry->stage != nullptr) return true;
    for (const CacheJob* j = entry->jobHead; j != nullptr; j = j->next) {
        if (j->type == CacheJobType::Load) return true;
    }
    return false;
}

void CacheMgr::startRuns(CacheEntry* entry, CacheJob* job, ULONG mask, bool write) {
    entry->frameJob = job;
    entry->runMask = mask;
    entry->runCursor = 0;
    entry->framesBusy = 0;
    entry->wholeRun = mask == entry->spanMask;
    entry->runStatus = {kQobStatusSuccess, 0};
    entry->frames[0].command = entry->frames[1].command = write ? QobIoCmd::Write : QobIoCmd::Read;
    issueRuns(entry);
}

// The job's runs go down at most two at a time, the next as one comes back;
// after a failure nothing more is sent and the job ends with it once the
// frames below are back. A frame that comes back inside the sending leaves
// the rest to the sender.
void CacheMgr::issueRuns(CacheEntry* entry) {
    if (entry->issuing) return;
    entry->issuing = true;
    VolCache* v = entry->volCache;
    const bool continuation = entry->runCursor != 0;
    while (entry->framesBusy != 3 && entry->runCursor < kCacheSegmentSectors &&
           entry->runStatus.status == kQobStatusSuccess) {
        const ULONG rest = entry->runMask >> entry->runCursor;
        if (rest == 0) {
            entry->runCursor = kCacheSegmentSectors;
            break;
        }
        const ULONG first = entry->runCursor + lowestBit(rest);
        ULONG count = 0;
        while (first + count < kCacheSegmentSectors && (entry->runMask & (1u << (first + count))) != 0) ++count;
        entry->runCursor = static_cast<UCHAR>(first + count);
        const ULONG slot = (entry->framesBusy & 1) != 0 ? 1 : 0;
        entry->framesBusy |= static_cast<UCHAR>(1u << slot);
        QobIoReq& frame = entry->frames[slot];
        const UCHAR command = frame.command;
        auto* header = reinterpret_cast<SglEntry*>(entry->frameSgl[slot]);
        const ULONG offset = first * 512;
        const ULONG bytes = count * 512;
        const ULONG page0 = offset / 4096;
        const ULONG inPage = offset % 4096;
        const ULONG pages = (inPage + bytes + 4095) / 4096;
        header->length = bytes;
        header->flags = kSglTypePageList | kSglLast;
        ULONG64* list = header->pages();
        for (ULONG p = 0; p < pages; ++p) list[p] = entry->pages[page0 + p] + (p == 0 ? inPage : 0);
        frame.init();
        frame.command = command;
        frame.lba = entry->segment * kCacheSegmentSectors + first;
        frame.byteCount = bytes;
        frame.sgl = header;
        frame.sglLength = 2 + 2 * pages;
        const bool write = command == QobIoCmd::Write;
        if (entry->frameJob->type == CacheJobType::WriteThrough) {
            frame.originTag = 84;
        } else if (entry->wholeRun) {
            frame.originTag = write ? 85 : 82;
        } else if (continuation) {
            frame.originTag = write ? 80 : 81;
        } else {
            frame.originTag = write ? 86 : 83;
        }
        frame.timeOut = kQobMemberTimeOut;
        frame.pushCompletion(&CacheMgr::frameDone, entry);
        ++v->opsInFlight;
        if (write) {
            v->hostIoTarget->write(&frame);
        } else {
            v->hostIoTarget->read(&frame);
        }
    }
    entry->issuing = false;
    if (entry->framesBusy == 0 &&
        (entry->runCursor >= kCacheSegmentSectors || entry->runStatus.status != kQobStatusSuccess)) {
        CacheJob* job = entry->frameJob;
        entry->frameJob = nullptr;
        jobComplete(entry, job, entry->runStatus);
    }
}

void CacheMgr::frameDone(void* entryWord, QobIoReq* frame) {
    auto* entry = static_cast<CacheEntry*>(entryWord);
    VolCache* volCache = entry->volCache;
    CacheMgr* self = volCache->cacheMgr;
    volCache->opDone();
    const QobIoStatus status = frame->ioStatus();
    if (status.status != kQobStatusSuccess && entry->runStatus.status == kQobStatusSuccess) {
        entry->runStatus = status;
    }
    entry->framesBusy &= static_cast<UCHAR>(~(1u << (frame == &entry->frames[0] ? 0 : 1)));
    self->issueRuns(entry);
    volCache->cacheWorkChanged();
}

void CacheMgr::hostJobSegmentDone(CacheHostJob* hostJob, QobIoStatus status) {
    if (status.status != kQobStatusSuccess && hostJob->status.status == kQobStatusSuccess) {
        hostJob->status = status;
    }
    if (--hostJob->segmentsLeft > 0) {
        return;
    }
    VolCache* volCache = hostJob->volCache;
    if (hostJob->guard != nullptr) {
        // Its copies wait for the write below: back with writeThroughDone.
        return volCache->hostJobDone(hostJob);
    }
    hostJob->next = freeHostJobs;
    freeHostJobs = hostJob;
    ++freeHostJobCount;
    volCache->hostJobDone(hostJob);
}

// Reads queued while the entry held their sectors, which it no longer does:
// a load goes ahead of them.
void CacheMgr::loadForWaitingReads(CacheEntry* entry) {
    // Dirty sectors the failed write overwrote are the write's: nothing of
    // them is left to write back.
    if (entry->dirty && entry->holdsNothing()) setDirty(entry, false);
    if (loadPending(entry)) return;
    bool needed = false;
    for (const CacheJob* j = entry->jobHead; j != nullptr && !needed; j = j->next) {
        needed = j->type == CacheJobType::HostRead && entry->rangeNeedsLoad(j->lba, j->sectors);
    }
    if (!needed) return;
    CacheJob* load = takeJob(CacheJobType::Load);
    if (load == nullptr) {
        failQueuedHostJobs(entry, {kQobStatusError, QobIoDetail::OutOfResources}, true);
        return;
    }
    setFree(entry, false);
    load->next = entry->jobHead;
    entry->jobHead = load;
    if (entry->jobTail == nullptr) entry->jobTail = load;
    ++entry->queuedJobs;
}

void CacheMgr::writeThroughDone(CacheHostJob* hostJob, QobIoStatus status) {
    CacheJob* job = hostJob->through;
    hostJob->through = nullptr;
    while (job != nullptr) {
        CacheJob* next = job->next;
        CacheEntry* entry = job->entry;
        --entry->writers;
        if (status.status != kQobStatusSuccess) {
            // What the volume holds there now is unknown: the sectors are
            // loaded again before anything reads them. An entry left holding
            // nothing is forgotten once idle.
            const ULONG first = static_cast<ULONG>(job->lba - entry->segment * kCacheSegmentSectors);
            const ULONG bits = job->sectors >= kCacheSegmentSectors ? 0xFFFFFFFFu : (1u << job->sectors) - 1;
            entry->needsLoad |= (bits << first) & entry->spanMask;
            loadForWaitingReads(entry);
        }
        putJob(job);
        nextJob(entry);
        job = next;
    }
    hostJob->guard = nullptr;
    hostJob->next = freeHostJobs;
    freeHostJobs = hostJob;
    ++freeHostJobCount;
}

// A load that failed: the host jobs that waited for its data learn why, and
// the entry holds nothing.
void CacheMgr::failQueuedHostJobs(CacheEntry* entry, QobIoStatus status, bool readsOfUnheldOnly) {
    CacheJob* keep = nullptr;
    CacheJob* keepTail = nullptr;
    CacheJob* job = entry->jobHead;
    entry->jobHead = entry->jobTail = nullptr;
    while (job != nullptr) {
        CacheJob* next = job->next;
        job->next = nullptr;
        const bool fails = readsOfUnheldOnly ? job->type == CacheJobType::HostRead &&
                                                   entry->rangeNeedsLoad(job->lba, job->sectors)
                                             : job->type == CacheJobType::HostRead || job->type == CacheJobType::HostWrite;
        if (fails) {
            --entry->queuedJobs;
            if (job->type == CacheJobType::HostWrite) --entry->queuedWrites;
            CacheHostJob* hostJob = job->hostJob;
            putJob(job);
            hostJobSegmentDone(hostJob, status);
        } else {
            if (keepTail != nullptr) keepTail->next = job; else keep = job;
            keepTail = job;
        }
        job = next;
    }
    entry->jobHead = keep;
    entry->jobTail = keepTail;
}

void CacheMgr::jobComplete(CacheEntry* entry, CacheJob* job, QobIoStatus status) {
    VolCache* volCache = entry->volCache;
    switch (job->type) {
        case CacheJobType::HostRead: {
            --entry->readers;
            entry->sectorsRead += job->sectors;
            CacheHostJob* hostJob = job->hostJob;
            putJob(job);
            hostJobSegmentDone(hostJob, status);
            if (entry->readAhead && entry->sectorsRead >= kCacheSegmentSectors && entry->idle() && !entry->dirty) {
                // Read through: the first to be taken again.
                entry->readAhead = false;
                lruRemove(entry);
                entry->lruNext = lruHead;
                entry->lruPrev = nullptr;
                if (lruHead != nullptr) lruHead->lruPrev = entry; else lruTail = entry;
                lruHead = entry;
            }
            break;
        }
        case CacheJobType::HostWrite: {
            const bool wasValid = entry->valid();
            entry->markHeld(job->lba, job->sectors);
            CacheHostJob* hostJob = job->hostJob;
            if (hostJob->guard != nullptr) {
                // Through a guard the volume gets the data too: the entry
                // stays this job's (a write-through) until it has.
                job->type = CacheJobType::WriteThrough;
                job->entry = entry;
                job->next = hostJob->through;
                hostJob->through = job;
                hostJobSegmentDone(hostJob, status);
                break;
            }
            if (volCache != nullptr && volCache->writeMode != VolCache::kWriteBack && !entry->discard &&
                volCache->hostIoTarget != nullptr) {
                // The volume left write-back while the copy ran: the host
                // was told writes no longer stay in memory only, so these
                // sectors go on to the volume, and the host write ends when
                // they are there.
                const ULONG first = static_cast<ULONG>(job->lba - entry->segment * kCacheSegmentSectors);
                job->type = CacheJobType::WriteThrough;
                job->entry = entry;
                startRuns(entry, job, sectorMask(first, job->sectors) & entry->spanMask, true);
                break;
            }
            // Otherwise only the cache holds it until it is written back.
            --entry->writers;
            setDirty(entry, true);
            const bool sequential = (hostJob->request->requestFlags & QobIoFlag::Sequential) != 0;
            putJob(job);
            hostJobSegmentDone(hostJob, status);
            if (entry->dirty && inCleanWindow(entry)) {
                cleanThisSegment(entry);
            } else if (sequential && entry->dirty && entry->group == nullptr && volCache != nullptr &&
                       !entry->discard && volCache->groupSegments >= 2) {
                volCache->attachDestageGroup(entry);
            } else if (!wasValid && entry->valid() && entry->group != nullptr) {
                entry->group->thisEntryCovered();
            }
            break;
        }
        case CacheJobType::WriteThrough: {
            --entry->writers;
            CacheHostJob* hostJob = job->hostJob;
            if (status.status != kQobStatusSuccess) {
                // What the volume holds there now is unknown: loaded again
                // before anything reads it.
                entry->needsLoad |= entry->runMask;
                loadForWaitingReads(entry);
            }
            putJob(job);
            hostJobSegmentDone(hostJob, status);
            break;
        }
        case CacheJobType::Load:
            --entry->loads;
            putJob(job);
            if (status.status != kQobStatusSuccess) {
                ++loadsFailed;
                host::logPrint(3, "CacheEntry::frameDone: load of segment %llu failed (%u/%#x)",
                               static_cast<unsigned long long>(entry->segment), static_cast<unsigned>(status.status),
                               static_cast<unsigned>(status.detail));
                if (entry->dirty && !entry->discard) {
                    // Written sectors only the cache holds stay: the reads
                    // that waited for the rest learn why, the rest waits for
                    // a read that loads it again.
                    failQueuedHostJobs(entry, status, true);
                    break;
                }
                // Forgotten first, so that a request the failures let in
                // finds the segment uncached and loads it anew.
                invalidateSegment(entry);
                failQueuedHostJobs(entry, status, false);
                break;
            }
            {
                const bool wasValid = entry->valid();
                entry->needsLoad &= ~entry->runMask;
                if (!wasValid && entry->valid() && entry->group != nullptr) entry->group->thisEntryCovered();
            }
            break;
        case CacheJobType::Destage:
            --entry->destages;
            putJob(job);
            if (status.status != kQobStatusSuccess) {
                ++destagesFailed;
                // The data stays dirty in the cache and is written again
                // later; the volume's next flush answers with the failure.
                // A failed volume can never take it: it is dropped.
                if (volCache != nullptr) volCache->destageFailed(status);
                if (volCache != nullptr && volCache->volumeFailed()) entry->discard = true;
                break;
            }
            if (volCache != nullptr) volCache->destageSucceeded();
            setDirty(entry, false);
            // Written back on its own: its group can no longer go whole.
            if (entry->group != nullptr) entry->group->dissolve();
            break;
        default:
            putJob(job);
            break;
    }
    nextJob(entry);
}

void CacheMgr::becameIdle(CacheEntry* entry) {
    if (!entry->idle()) return;
    if (entry->discard) {
        entry->discard = false;
        setDirty(entry, false);
        invalidateSegment(entry);
    }
    if (entry->dirty) return;
    if (entry->holdsNothing() && (entry->key & kCacheInvalidKey) != kCacheInvalidKey) {
        // Never loaded nor written (every job that needed it failed).
        invalidateSegment(entry);
    }
    setFree(entry, true);
    if (entry->volCache != nullptr) entry->volCache->cacheWorkChanged();
}

bool CacheMgr::cleanThisSegment(CacheEntry* entry) {
    for (const CacheJob* j = entry->jobHead; j != nullptr; j = j->next) {
        if (j->type == CacheJobType::Destage) return false;
    }
    if (!entry->dirty || entry->destages != 0) return false;
    CacheJob* job = takeJob(CacheJobType::Destage);
    if (job == nullptr) return false;
    queueJob(entry, job);
    return true;
}

ULONG CacheMgr::destageSome(VolCache* volCache, ULONG count) {
    ULONG queued = 0;
    for (CacheEntry* e = lruHead; e != nullptr && queued < count; e = e->lruNext) {
        if (e->dirty && (volCache == nullptr || e->volCache == volCache) && cleanThisSegment(e)) ++queued;
    }
    return queued;
}

bool CacheMgr::idleDestageTick(void* context, ULONG_PTR) {
    auto* self = static_cast<CacheMgr*>(context);
    if (self->dirtyCount > 0 && self->engine->allRaidDevsIdle()) {
        self->idleDestageRunning = true;
        // Only into volumes whose path runs: not one being quiesced,
        // stopped, rebuilt or not yet bound.
        ULONG queued = 0;
        for (ULONG i = 0; i < kMaxRaidDevSlots && queued < 4; ++i) {
            VolCache* v = self->volCaches[i];
            const RaidDev* volume = v != nullptr ? v->volume : nullptr;
            const IoPathMgr* path = volume != nullptr ? volume->ioPath : nullptr;
            if (path == nullptr || v->hostIoTarget == nullptr || path->blockPendingIoReqsQueue ||
                path->runtimeStarted != IoTargetRun::Started || volume->rebuildOwed != 0 || volume->deleted != 0) {
                continue;
            }
            queued += self->destageSome(v, 4 - queued);
        }
    } else if (self->idleDestageRunning && self->dirtyCount == 0) {
        host::logPrint(4, "CacheMgr::idleDestageTick: All Read / Write Cache clean");
        self->idleDestageRunning = false;
    }
    return true;
}

// ---------------------------------------------------------------- destage groups

void CacheMgr::dissolveGroups(VolCache* volCache) {
    StageDestageMgr* g = volCache->groups;
    while (g != nullptr) {
        StageDestageMgr* next = g->next;
        static_cast<DestageMgr*>(g)->dissolve();
        g = next;
    }
}

bool CacheMgr::inCleanWindow(const CacheEntry* entry) const {
    ULONG n = 0;
    for (const CacheEntry* e = lruHead; e != nullptr && n < windowSize; e = e->lruNext, ++n) {
        if (e == entry) return true;
    }
    return false;
}

void CacheMgr::cleanWindow() {
    if (dirtyCount == 0) return;
    ULONG n = 0;
    for (CacheEntry* e = lruHead; e != nullptr && n < windowSize; e = e->lruNext, ++n) {
        if (e->dirty && !e->discard && e->destages == 0) cleanThisSegment(e);
    }
}

// The strips ahead are loaded strip by strip, each with one read of the
// volume for its consecutive uncached segments. A segment already cached
// ends the read being gathered; the rest of that strip is loaded segment by
// segment. Without a free stage group a segment gets a load of its own.
void CacheMgr::readAheadFor(VolCache* volCache, ULONG64 lba, ULONG sectors) {
    const ULONG w = volCache->stripSegments;
    const ULONG stripSectors = w * kCacheSegmentSectors;
    if (w == 0 || memoryState != kMemoryReady) return;
    const ULONG64 end = lba + sectors + 1;
    const ULONG64 k = end / stripSectors - lba / stripSectors;
    if (k == 0) return;
    const ULONG64 e = end / kCacheSegmentSectors;
    const ULONG64 s = e - e % w;
    const ULONG64 last = s + w + 64;
    const ULONG64 span = k * w;
    const ULONG64 first = last > span && last - span > e ? last - span : e;
    const ULONG reserve = readAheadReserve > w + 2 ? readAheadReserve : w + 2;
    // The volume's last segment may be partial: it is read ahead as far as
    // the volume goes.
    const ULONG64 volumeSectors = volCache->volumeSectors();
    const ULONG64 volumeSegments =
        volumeSectors / kCacheSegmentSectors + (volumeSectors % kCacheSegmentSectors != 0 ? 1 : 0);
    StageMgr* stage = nullptr;
    auto executeCurrent = [&] {
        if (stage != nullptr) stage->execute();
        stage = nullptr;
    };
    for (ULONG64 i = first; i < last && i < volumeSegments; ++i) {
        if (i == first || i % w == 0) {
            executeCurrent();
            if (freeCount >= reserve) {
                stage = takeStageMgr();
                CacheTargetReq* req = stage != nullptr ? takeTargetReq() : nullptr;
                if (req != nullptr) {
                    stage->setRequest(req, QobIoCmd::Read, &StageMgr::executeReply);
                    stage->start(volCache, kCacheGroupMaxSegments);
                } else if (stage != nullptr) {
                    putStageMgr(stage);
                    stage = nullptr;
                }
            }
        }
        const ULONG64 key = keyOf(volCache->volumeIndex, i);
        if (lookup(key) != nullptr) {
            executeCurrent();
            continue;
        }
        if (stage != nullptr && stage->attached == kCacheGroupMaxSegments) executeCurrent();
        const bool gathered = stage != nullptr;
        if (freeCount < reserve || (!gathered && freeJobCount == 0)) break;
        CacheEntry* entry = promote(key, volCache, i);
        if (entry == nullptr) break;
        entry->readAhead = true;
        ++readAheadLoads;
        if (gathered && stage->attach(entry)) continue;
        CacheJob* job = takeJob(CacheJobType::Load);
        if (job != nullptr) {
            queueJob(entry, job);
        } else {
            becameIdle(entry);  // never loaded: it holds nothing
        }
    }
    executeCurrent();
}

// A write below or older than a segment's promotion went: read-aheads that
// waited for their lock look again.
void CacheMgr::stageLocksChanged(VolCache* volCache) {
    for (ULONG i = 0; i < kCacheStageMgrs; ++i) {
        StageMgr& mgr = stageMgrs[i];
        if (mgr.inUse && mgr.lockWaiting && mgr.volCache == volCache) mgr.tryLock();
    }
}

ULONG CacheMgr::dirtySegmentsOf(const RaidDev* raidDev) const {
    const ULONG slot = raidDev != nullptr ? static_cast<ULONG>(raidDev->ordinal) : kMaxRaidDevSlots;
    if (memoryState != kMemoryReady || slot >= kMaxRaidDevSlots) return 0;
    const VolCache* v = volCaches[slot];
    if (v == nullptr || v->volume != raidDev) return 0;
    ULONG n = 0;
    for (ULONG i = 0; i < entryCount; ++i) {
        const CacheEntry& e = entries[i];
        n += e.volCache == v && e.dirty && !e.discard ? 1 : 0;
    }
    return n;
}

ULONG CacheMgr::countFree() const {
    ULONG n = 0;
    for (ULONG i = 0; i < entryCount; ++i) n += entries[i].countedFree ? 1 : 0;
    return n;
}

ULONG CacheMgr::countDirty() const {
    ULONG n = 0;
    for (ULONG i = 0; i < entryCount; ++i) n += entries[i].dirty ? 1 : 0;
    return n;
}
