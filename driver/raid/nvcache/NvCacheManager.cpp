#include "raid/nvcache/NvCacheManager.h"

#include <string.h>

#include <new>

#include "platform/DriverGlobals.h"
#include "raid/engine/Disk.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvcChecks.h"
#include "raid/nvcache/NvcJobBridge.h"
#include "raid/nvcache/NvcModeBridge.h"
#include "raid/nvcache/NvcPowerBridge.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

// The frames a request touches, found by one walk of the index. The request
// is at most 2 MiB: 257 segments when it starts inside one.
struct NvCacheManager::Lookup {
    static constexpr ULONG kMaxSegments = NvCache::kMaxBytes / 512 / kNvcSectorsPerFrame + 1;
    NvCacheFrameHdr* hits[kMaxSegments];
    ULONG hitCount;
    ULONG misses[kMaxSegments];
    ULONG missCount;
    bool allClean;
    bool anyBad;
    NvcRunHit runHits[kMaxSegments];
};

namespace {

void readParam(void* engine, ULONG index, ULONG* value, ULONG defaultValue) {
    host::readEngineParameter(static_cast<RaidQob*>(engine)->host(), index, value, defaultValue);
}

ULONG requestSectors(const QobIoReq* r) { return r->byteCount / 512 + ((r->byteCount % 512) != 0 ? 1 : 0); }

}  // namespace

// ---------------------------------------------------------------- NvcHostReq

void NvcHostReq::jobCompleted(QobIoStatus status) {
    if (status.status != kQobStatusSuccess) failed = true;
    if (--jobsOutstanding > 0) return;
    QobIoReq* host = request;
    NvCache* owner = layer;
    if (failed) {
        host->setIoStatus(kQobStatusError, status.status != kQobStatusSuccess ? status.detail : QobIoDetail::Generic);
    } else {
        host->setIoStatus(kQobStatusSuccess, QobIoDetail::None);
    }
    manager->putHostReq(this);
    owner->decHostIosInProgress(host);
}

// ---------------------------------------------------------------- construction

NvCacheManager::NvCacheManager(RaidQob* engine, const NvcPoolSizes& sizes)
    : LruManager(this),
      md_(engine, this),
      packed_(engine, &md_),
      log_(engine, &md_, &packed_, this),
      engine_(engine) {
    params_ = nvcReadParams(&readParam, engine, getDriverGlobals()->winPe != 0);
    policy_ = params_.policy;
    classify.policy = policy_;
    cachePolicy = static_cast<ULONG>(params_.policy);
    defaultCachePolicy = static_cast<ULONG>(params_.configuredPolicy);
    state = static_cast<LONG>(InitState::Built);

    // Each pool stops early when the engine's memory runs out.
    for (ULONG i = 0; i < sizes.hostReqs; ++i) {
        void* place = engine->memory.newCached(sizeof(NvcHostReq));
        if (place == nullptr) break;
        putHostReq(static_cast<NvcHostReq*>(place));
    }
    for (ULONG i = 0; i < sizes.cacheLocks; ++i) {
        void* place = engine->memory.newCached(sizeof(NvcCacheLock));
        if (place == nullptr) break;
        auto* lock = new (place) NvcCacheLock{};
        lock->next = lockHead_;
        lockHead_ = lock;
        ++lockFree_;
    }
    // The worker runs one decision at a time, and a lookup's arrays are too
    // large for its stack.
    void* lookPlace = engine->memory.newCached(sizeof(Lookup));
    look_ = lookPlace != nullptr ? new (lookPlace) Lookup{} : nullptr;
    dmaTotal_ = sizes.dmaReqs;
    dmaFree_ = sizes.dmaReqs;
    dmaLow_ = dmaFree_ < kDmaResumeMark;
    afrTarget_ = sizes.activeFrameReqs;
    // The frame jobs and their pools; the active-frame count is what memory gave.
    void* jobsPlace = engine->memory.newCached(sizeof(NvcJobBridge));
    if (jobsPlace != nullptr) {
        auto* jobs = new (jobsPlace) NvcJobBridge(this, engine, sizes.cacheReqs, sizes.activeFrameReqs, sizes.hostReqs);
        if (jobs->ok()) {
            jobs_ = jobs;
            frameIo_ = jobs;
            afrTarget_ = jobs->afrCount();
        }
    }
    afrFree_ = afrTarget_;
    void* modesPlace = engine->memory.newCached(sizeof(NvcModeBridge));
    if (modesPlace != nullptr) {
        modeBridge_ = new (modesPlace) NvcModeBridge(this, engine);
        wiper_ = &modeBridge_->wiper();
    }
    updateReqsDisabled();
}

bool NvCacheManager::ok() const { return md_.ok() && packed_.ok() && log_.ok() && look_ != nullptr; }

// ---------------------------------------------------------------- sizing

Disk* NvCacheManager::findCacheDisk() const {
    for (ULONG i = 0; i < kDiskTableSlots; ++i) {
        Disk* disk = engine_->diskTable.inUse(static_cast<LONG>(i)) ? engine_->diskTable.slots[i] : nullptr;
        if (disk != nullptr &&
            (disk->flags & (DiskFlag::OwnVolume | DiskFlag::Detected)) == (DiskFlag::OwnVolume | DiskFlag::Detected)) {
            return disk;
        }
    }
    return nullptr;
}

ULONG NvCacheManager::getNvCacheDramSizeInKb() {
    cacheDisk_ = findCacheDisk();
    if (cacheDisk_ != nullptr) {
        cacheDeviceSectors_ = NvcSizing::rawDeviceSectors(cacheDisk_->capacity, params_.maxBlocks);
        host::logPrint(4, "NvCacheMgr::getNvCacheDramSizeInKb: NvCache Raw Device capacity %8llx sectors (%llu MB)",
                       static_cast<unsigned long long>(cacheDisk_->capacity),
                       static_cast<unsigned long long>(cacheDisk_->capacity / 2048));
    } else if (engine_->findNvCacheVolume() == nullptr && engine_->findNvCachedRaidDev() == nullptr) {
        host::logPrint(4, "NvCacheMgr::getNvCacheDramSizeInKb: No SSD + HDD, so not allocating NvCache memory");
        cacheDeviceSectors_ = 0;
        return 0;
    } else {
        // A cache device volume or an accelerated volume without the
        // device's disk: nothing can be loaded (no cache device is added
        // while the engine runs), so no frame tables are sized for a
        // device that is not here. The start-up holds a write-back volume
        // offline instead.
        host::logPrint(3, "NvCacheMgr::getNvCacheDramSizeInKb: No NvCache device, so not allocating NvCache memory");
        cacheDeviceSectors_ = 0;
        return 0;
    }
    NvCacheLayout layout{};
    const ULONG frames = NvCacheMdMgr::computeLayout(&layout, cacheDeviceSectors_);
    return NvcSizing::dramSizeInKb(frames);
}

ULONG64 NvCacheManager::getCacheSizeInBlocks() const {
    // The configuration keeps no mark of a cache drive that may be filled
    // whole (its flag bit carries the host write-cache setting here), so
    // every device is sized by the percentage.
    return NvcSizing::cacheSizeInBlocks(cacheDisk_ != nullptr, cacheDisk_ != nullptr ? cacheDisk_->capacity : 0,
                                        params_, false);
}

bool NvCacheManager::setupFrames(void* memory, ULONG deviceFrames) {
    if (!attachFrames(memory, deviceFrames)) return false;
    initPromoBlkSet(memory);
    initEmptyCache();
    classify.totalFrames = usableFrames;
    classify.fillBit = (md_.image().fillWord & NvcFillBit::MayCacheFreely) != 0;
    NvcFrameTable table;
    table.headers = headers;
    table.frameCount = deviceFrames;
    table.allocatedFrames = allocatedFrames;
    table.prbDescriptors = promoBlkSet.base;
    table.prbCount = promoBlkSet.prbCount;
    packed_.attach(table);
    log_.open(compactLogRecords());
    return true;
}

bool NvCacheManager::compactLogRecords() const { return engine_ != nullptr && engine_->initParms.featureFlagG != 0; }

// ---------------------------------------------------------------- initialisation

void NvCacheManager::waitOperational(const QobEvent& waiter) {
    if (initState_ == InitState::Operational) {
        engine_->eventQueue().post(waiter);
    } else if (initState_ == InitState::Unavailable) {
        engine_->eventQueue().post(QobEvent{waiter.callback, waiter.argument1, static_cast<ULONG_PTR>(-1)});
    } else {
        engine_->queueEvent(&initWaiters_, waiter);
    }
}

void NvCacheManager::setInitState(InitState s) {
    initState_ = s;
    state = static_cast<LONG>(s);
    if (s == InitState::Unavailable) {
        // Every waiter learns that no cache will come.
        for (QueuedQobEvent* e = initWaiters_.head; e != nullptr; e = e->next) {
            e->event.argument2 = static_cast<ULONG_PTR>(-1);
        }
    }
    if (s == InitState::Operational || s == InitState::Unavailable) engine_->releaseEvents(&initWaiters_);
    updateReqsDisabled();
}

bool NvCacheManager::attachClient(NvCache* layer) {
    if (client_ != nullptr && client_ != layer) return false;
    client_ = layer;
    layer->attachHost(this, 0);
    updateReqsDisabled();
    return true;
}

IoTarget* NvCacheManager::layerFor(RaidDev* volume) {
    void* place = engine_->memory.newCached(sizeof(NvCache));
    return place != nullptr ? new (place) NvCache(engine_, volume) : nullptr;
}

bool NvCacheManager::attachLayer(NvCache* layer) {
    RaidDev* volume = layer->accelerated();
    Disk* device = md_.cacheDisk();
    // Without the frame jobs the cache could not serve what it holds.
    if (volume == nullptr || device == nullptr || !initialised || frameIo_ == nullptr) return false;
    if (getCacheSizeInBlocks() > device->capacity && cacheDisk_ != nullptr) return false;
    // A volume whose segments would reach the free keys would read as free
    // frames: it is never cached.
    if (!segmentFits(volume->capacity)) return false;
    const NvCacheControlData& header = md_.image();
    if (header.cachedFamily != 0 || header.cachedVolumeId != 0) {
        const RaidDev* device = engine_->findNvCacheVolume();
        const CfgRaidDev* bound = device != nullptr ? device->config : nullptr;
        if (bound == nullptr || engine_->findNvCachedRaidDev() != volume || bound->nvCachedFamily != header.cachedFamily ||
            bound->nvCachedSequence != header.cachedVolumeId) {
            return false;
        }
    }
    const LONG mode = NvcMode::fromHeaderWord(static_cast<LONG>(static_cast<short>(header.cacheMode)));
    if (mode != static_cast<LONG>(static_cast<short>(header.cacheMode))) {
        host::logPrint(3, "NvCacheModeMgr::init: init with invalid Cache Mode. Turn off NV cache now");
    }
    if (!attachClient(layer)) return false;
    startAggregation(volume);
    layer->setMode(mode);
    startPowerSavings(layer);
    // The mode manager starts from the header's mode; the header holds it already.
    if (modeBridge_ != nullptr) modeBridge_->modes().resumeAt(static_cast<short>(mode));
    return true;
}

void NvCacheManager::clearDanglingClients() {
    if (power_ != nullptr) power_->unbindLayer();
    if (client_ != nullptr) client_->detachHost();
    client_ = nullptr;
    if (nvcChecksOn() && initState_ < InitState::ReadyToAssociate) {
        host::logPrint(2, "NvCacheMgr::clearDanglingClients: Function call not expected with NvInitState %d!",
                       static_cast<int>(initState_));
        nvcCheckFailed();
    }
    initState_ = InitState::ReadyToAssociate;
    state = static_cast<LONG>(initState_);
}

// ---------------------------------------------------------------- the gate

void NvCacheManager::updateReqsDisabled() {
    const bool bound = client_ != nullptr;
    const bool disabled = (bound && idleCleanFrames <= kIdleCleanGateMark) || dmaLow_ ||
                          initState_ != InitState::Operational || hostReqFree_ == 0 || lockFree_ == 0 ||
                          afrFree_ < kAfrGateMark || (bound && client_->runtimeStarted != IoTargetRun::Started);
    if (disabled != reqsDisabled_) {
        reqsDisabled_ = disabled;
        host::logPrint(5,
                       "HBXCACHING, REQSDISABLE, EVENT: %d,,,,,,,,OLD: %d, NEW: %d, IDLEFRAMES: %d, HOSTREQPOOL: %d, "
                       "LOCKPOOL: %d, DMAREQPOOL: %d, AFR: %d, DMAREQPOOLCOUNT: %d, AFRCOUNT: %d",
                       223, !disabled, disabled, idleCleanFrames <= kIdleCleanGateMark, hostReqFree_ == 0,
                       lockFree_ == 0, dmaLow_, afrFree_ < kAfrGateMark, static_cast<int>(dmaFree_),
                       static_cast<int>(afrFree_));
    }
    if (client_ != nullptr) client_->scheduleRestart();
}

bool NvCacheManager::getDmaReq() {
    if (dmaFree_ == 0) {
        dmaLow_ = true;
        updateReqsDisabled();
        return false;
    }
    --dmaFree_;
    if (dmaFree_ <= kDmaLowMark) dmaLow_ = true;
    if (dmaLow_) updateReqsDisabled();
    return true;
}

void NvCacheManager::putDmaReq() {
    if (dmaFree_ < dmaTotal_) ++dmaFree_;
    if (dmaLow_ && (dmaFree_ == kDmaResumeMark || (dmaTotal_ < kDmaResumeMark && dmaFree_ == dmaTotal_))) {
        dmaLow_ = false;
        updateReqsDisabled();
    }
}

bool NvCacheManager::takeFreeAfr() {
    if (afrFree_ == 0) {
        host::logPrint(2, "NvCacheMgr::getNvActiveFrameReqs: Out of NvActiveFrameReqs");
        updateReqsDisabled();
        return false;
    }
    --afrFree_;
    if (afrFree_ <= kAfrGateMark - 1) updateReqsDisabled();
    return true;
}

void NvCacheManager::releaseAfr() {
    if (afrFree_ < afrTarget_) ++afrFree_;
    if ((reqsDisabled_ && afrFree_ == kAfrReleaseMark) || afrFree_ == kAfrGateMark) {
        updateReqsDisabled();
    } else if (client_ != nullptr && !reqsDisabled_ && !client_->requestsEnabled()) {
        // A request sent back because a frame it needs was busy tries again
        // once a frame job has ended.
        client_->scheduleRestart();
    }
    if (client_ != nullptr && client_->currentFlushState() == NvCache::FlushState::Requested) checkFlushGate();
}

NvcHostReq* NvCacheManager::takeHostReq() {
    NvcHostReq* r = hostReqHead_;
    if (r == nullptr) return nullptr;
    hostReqHead_ = r->next;
    --hostReqFree_;
    if (hostReqFree_ == 0) updateReqsDisabled();
    return r;
}

void NvCacheManager::putHostReq(NvcHostReq* r) {
    r->next = hostReqHead_;
    hostReqHead_ = r;
    if (++hostReqFree_ == 1 && reqsDisabled_) updateReqsDisabled();
}

NvcCacheLock* NvCacheManager::takeCacheLock() {
    NvcCacheLock* lock = lockHead_;
    if (lock == nullptr) return nullptr;
    lockHead_ = lock->next;
    if (--lockFree_ == 0) updateReqsDisabled();
    return lock;
}

void NvCacheManager::putCacheLock(NvcCacheLock* lock) {
    lock->next = lockHead_;
    lockHead_ = lock;
    if (++lockFree_ == 1) updateReqsDisabled();
}

// ---------------------------------------------------------------- the decision

void NvCacheManager::lookupRange(ULONG first, ULONG last, bool isWrite, Lookup& out) {
    out.hitCount = 0;
    out.missCount = 0;
    out.allClean = true;
    out.anyBad = false;
    ULONG next = first;
    auto noteHit = [&](NvCacheFrameHdr* frame) {
        if (isWrite) frame->setZeroFill(false);
        if (frame->dirty()) out.allClean = false;
        if (frame->bad()) out.anyBad = true;
        out.hits[out.hitCount++] = frame;
    };
    if (first == last) {
        NvCacheFrameHdr* frame = frameHdrSet.lookup(first);
        if (frame != nullptr) {
            noteHit(frame);
        } else {
            out.misses[out.missCount++] = first;
        }
        return;
    }
    for (NvCacheFrameHdr* frame = frameHdrSet.lowerBound(first, last); frame != nullptr && frame->segment <= last;
         frame = frameHdrSet.nextInOrder()) {
        while (next < frame->segment) out.misses[out.missCount++] = next++;
        noteHit(frame);
        next = frame->segment + 1;
    }
    while (next <= last && out.missCount < Lookup::kMaxSegments) out.misses[out.missCount++] = next++;
}

bool NvCacheManager::buildMissRequest(NvcHostReq* hr, const Lookup& look) {
    QobIoReq* request = hr->request;
    const ULONG sectors = requestSectors(request);
    const ULONG firstMiss = look.misses[0];
    const ULONG lastMiss = look.misses[look.missCount - 1];
    const ULONG64 start = request->lba > static_cast<ULONG64>(firstMiss) * kNvcSectorsPerFrame
                              ? request->lba
                              : static_cast<ULONG64>(firstMiss) * kNvcSectorsPerFrame;
    const ULONG64 requestEnd = request->lba + sectors;
    const ULONG64 missEnd = static_cast<ULONG64>(lastMiss + 1) * kNvcSectorsPerFrame;
    const ULONG64 end = requestEnd < missEnd ? requestEnd : missEnd;
    const ULONG bytes = static_cast<ULONG>((end - start) * 512);

    // The part of the first missed segment goes in as it is; each later
    // segment is a unit, and the cached ones are read into the bit bucket.
    constexpr ULONG kSegmentBytes = kNvcSectorsPerFrame * 512;
    const ULONG headBytes = static_cast<ULONG>(kNvcSectorsPerFrame - start % kNvcSectorsPerFrame) * 512;
    const ULONG initialOffset = headBytes < bytes ? headBytes : bytes;
    const ULONG units = (bytes - initialOffset + kSegmentBytes - 1) / kSegmentBytes;
    if (units > 64) return false;
    ULONG64 skipMask = 0;
    ULONG m = 1;  // misses[0] is the head
    for (ULONG k = 0; k < units; ++k) {
        const ULONG segment = firstMiss + 1 + k;
        while (m < look.missCount && look.misses[m] < segment) ++m;
        const bool missed = m < look.missCount && look.misses[m] == segment;
        if (!missed) skipMask |= 1ull << k;
    }

    const SglEntry* source = request->sgl != nullptr ? request->sgl : &request->inlineSgl;
    const ULONG fragmentWords = RaidQob::copySglFragment(source, hr->fragment, sizeof(hr->fragment),
                                                         static_cast<ULONG>(start - request->lba) * 512, bytes);
    if (fragmentWords == 0) return false;
    ULONG words = 0;
    if (!RaidQob::buildSglWithBbEntries(hr->fragment, hr->missSgl, sizeof(hr->missSgl), bytes, skipMask,
                                        kSegmentBytes, initialOffset, &words)) {
        host::logPrint(2, "NvCacheMgr::setupMissFragReq: NvCacheMgr::setupMissFragReq calls "
                          "RaidQob::buildSglWithBbEntries without enough SGL space");
        return false;
    }
    QobIoReq& miss = hr->missReq;
    miss = *request;
    miss.queueLink = nullptr;
    miss.lba = start;
    miss.byteCount = bytes;
    miss.sgl = hr->missSgl;
    miss.sglLength = words;
    miss.completionDepth = 0;
    miss.finalCallback = nullptr;
    miss.finalContext = nullptr;
    miss.clearIoStatus();
    return true;
}

// A request beyond the layer's size never reaches the frame jobs. A write
// goes around the cache with its frames retired first; a read may go to the
// backing volume once nothing in its range is only in the cache.
NvcDecisionResult NvCacheManager::oversizeDecision(ULONG first, ULONG last, bool isWrite) {
    bool anyHit = false;
    bool anyDirty = false;
    for (NvCacheFrameHdr* frame = frameHdrSet.lowerBound(first, last); frame != nullptr && frame->segment <= last;
         frame = frameHdrSet.nextInOrder()) {
        anyHit = true;
        if (frame->dirty()) {
            anyDirty = true;
            const QobEvent done{&NvCacheManager::cleanDone, this, 0};
            if (!isWrite && cleanFrame(frame, &done) == NvcCleanResult::DestageQueued) ++cleansOutstanding_;
        }
    }
    if (isWrite) return anyHit ? NvcDecisionResult::DemoteAround : NvcDecisionResult::NotCached;
    return anyDirty ? NvcDecisionResult::Requeue : NvcDecisionResult::NotCached;
}

void NvCacheManager::missFragmentDone(QobIoReq* missRequest) {
    auto* hr = reinterpret_cast<NvcHostReq*>(reinterpret_cast<UCHAR*>(missRequest) - offsetof(NvcHostReq, missReq));
    hr->jobCompleted(missRequest->ioStatus());
}

void NvCacheManager::releaseSetupGuard(void* context, ULONG_PTR) {
    static_cast<NvcHostReq*>(context)->jobCompleted(QobIoStatus{kQobStatusSuccess, QobIoDetail::None});
}

void NvCacheManager::cleanDone(void* self, ULONG_PTR) { static_cast<NvCacheManager*>(self)->noteCleaningEnded(); }

NvcDecisionResult NvCacheManager::decideCaching(NvCache* layer, QobIoReq* request, bool isWrite,
                                                QobIoReq** missRequest) {
    *missRequest = nullptr;
    ++classify.decisionCount;
    idleClock_.noteDecision();
    hostIdleSecs_ = 0;
    if (isWrite) ++writeDecisions_;
    const LONG mode = layer->currentMode();
    const ULONG sectors = requestSectors(request);
    ULONG& notCached = isWrite ? notCachedWrites : notCachedReads;
    if (power_ != nullptr) power_->countHost(isWrite, sectors);
    NvcModeGate gate = nvcModeGate(mode, isWrite);
    // The frames stay while the cache is off, and it may be turned on again:
    // a write passing them now retires what it overwrites, or they would
    // come back as valid copies older than the volume's.
    if (gate == NvcModeGate::NotCached && isWrite && (mode == NvcMode::Off || mode == NvcMode::SafeToOff) &&
        initState_ == InitState::Operational && frameIo_ != nullptr) {
        gate = NvcModeGate::WriteAround;
    }
    if (gate == NvcModeGate::NotCached || sectors == 0 || look_ == nullptr) {
        ++notCached;
        return NvcDecisionResult::NotCached;
    }
    // A write that arrives while the pools are low waits like every other
    // request: dropping its frames here would leave the metadata on the
    // device naming them valid.
    if (isWrite && reqsDisabled_) {
        ++lowResourceWriteMisses;
        return NvcDecisionResult::Requeue;
    }

    const ULONG first = static_cast<ULONG>(request->lba / kNvcSectorsPerFrame);
    const ULONG last = static_cast<ULONG>((request->lba + sectors - 1) / kNvcSectorsPerFrame);
    if (request->byteCount > NvCache::kMaxBytes) return oversizeDecision(first, last, isWrite);

    NvcClassifyRequest cr;
    cr.isWrite = isWrite;
    cr.haveClassifierView = request->hostRequest != nullptr;
    cr.mode = mode;
    cr.byteCount = request->byteCount;
    // The port layer's classifier looks at the host's request itself, once:
    // a request run again from the layer's queue keeps its first answer.
    if (classify.policy == NvcPolicy::Classifier && cr.haveClassifierView && mode != NvcMode::PerformanceToOff &&
        !NvCache::classifiedBefore(request, &cr.flags)) {
        cr.flags = host::classifyRequest(engine_->host(), request->hostRequest);
        NvCache::keepClassification(request, cr.flags);
    }
    classify.connectedStandby = inConnectedStandby;
    const bool fillBefore = classify.fillBit;
    const NvcClassifyOutcome outcome = nvcClassifyForCaching(classify, cr);
    if (outcome.endBootCaching) endBootCaching();
    if (outcome.hint != NvcHint::None) host::traceCachePolicyHint(request, outcome.hint);
    if (fillBefore && !classify.fillBit) md_.image().fillWord &= ~NvcFillBit::MayCacheFreely;
    if (outcome.countNotCached) ++notCached;

    Lookup& look = *look_;
    lookupRange(first, last, isWrite, look);

    if (gate == NvcModeGate::WriteAround) {
        return look.hitCount != 0 ? NvcDecisionResult::DemoteAround : NvcDecisionResult::NotCached;
    }
    bool cleanDirtyHitsAfter = false;
    if (NvcDecisionResult r{};
        aggregationTakes(isWrite, outcome.flags, look.hits, look.hitCount, &r, &cleanDirtyHitsAfter)) {
        // A read the backing volume serves for its clean hits still ages
        // them, as the cache serving it would.
        if (!isWrite && r == NvcDecisionResult::NotCached && look.hitCount != 0) {
            ageHits(look, outcome, false);
        }
        return r;
    }
    // A read that aggregation leaves here only for its dirty hits brings no
    // new segments in: the backing half is meant to serve the next one.
    const bool promote = !cleanDirtyHitsAfter &&
                         promotionAllowed(mode, outcome, look.hitCount, look.missCount, request->lba + sectors);
    if (!promote) {
        if (look.hitCount == 0 || frameIo_ == nullptr) return NvcDecisionResult::NotCached;
        // The backing volume can serve a read whose cached part it holds too: a
        // clean frame's valid sectors equal the volume's.
        if (!isWrite && look.missCount != 0 && look.allClean) return NvcDecisionResult::NotCached;
    }
    // The hits' jobs must all be had, or the request waits for them.
    if (look.hitCount != 0 && !frameIo_->canTake(look.hitCount)) return NvcDecisionResult::Requeue;

    NvcHostReq* hr = takeHostReq();
    if (hr == nullptr) {
        if ((isWrite && look.hitCount != 0) || !look.allClean) return NvcDecisionResult::Requeue;
        ++notCached;
        return NvcDecisionResult::NotCached;
    }
    hr->request = request;
    hr->layer = layer;
    hr->manager = this;
    hr->lba = request->lba;
    hr->sectors = sectors;
    hr->failed = false;
    hr->earlyCompletionAllowed = NvcMode::isWriteBack(mode) && params_.ewcEnable != 0;
    // A guard job held until the set-up is over, released from the worker:
    // jobs that end at once cannot complete the request under the layer.
    hr->jobsOutstanding = 1;
    request->clearIoStatus();

    if (!isWrite && look.missCount != 0 && !promote) {
        if (!buildMissRequest(hr, look)) {
            // The cached part cannot be cut out of one backing read: clean
            // what only the cache holds and try again when that is done.
            putHostReq(hr);
            for (ULONG i = 0; i < look.hitCount; ++i) {
                if (look.hits[i]->dirty()) {
                    const QobEvent done{&NvCacheManager::cleanDone, this, 0};
                    if (cleanFrame(look.hits[i], &done) == NvcCleanResult::DestageQueued) ++cleansOutstanding_;
                }
            }
            return NvcDecisionResult::Requeue;
        }
        ++hr->jobsOutstanding;
        *missRequest = &hr->missReq;
    }

    const ULONG64 reqEnd = request->lba + sectors;
    const NvcRunChoice run = chooseHitRun(look, mode, isWrite, request->lba, reqEnd);
    for (ULONG i = 0; i < look.hitCount; ++i) {
        NvCacheFrameHdr* frame = look.hits[i];
        const ULONG64 segStart = static_cast<ULONG64>(frame->segment) * kNvcSectorsPerFrame;
        const ULONG64 s0 = request->lba > segStart ? request->lba : segStart;
        const ULONG64 s1 = reqEnd < segStart + kNvcSectorsPerFrame ? reqEnd : segStart + kNvcSectorsPerFrame;
        ++hits;
        if (frame->invalidMask() == 0xFFFF && classify.allInvalidFrames != 0) --classify.allInvalidFrames;
        ++hr->jobsOutstanding;
        if (run.count != 0 && i >= run.start && i < run.start + run.count) {
            // One transfer for up to a job's worth of the run; a single frame
            // left over goes alone.
            ULONG n = run.start + run.count - i;
            if (n > NvCacheHostReq::kMaxRunFrames) n = NvCacheHostReq::kMaxRunFrames;
            const ULONG64 runEnd = static_cast<ULONG64>(look.hits[i + n - 1]->segment + 1) * kNvcSectorsPerFrame;
            const ULONG64 e = reqEnd < runEnd ? reqEnd : runEnd;
            if (n >= 2 && frameIo_->queueRunIo(hr, &look.hits[i], n, s0, static_cast<ULONG>(e - s0), isWrite)) {
                stats_.add(isWrite ? NvcStat::WriteHitRuns : NvcStat::ReadHitRuns, 1);
                for (ULONG k = i + 1; k < i + n; ++k) {
                    ++hits;
                    if (look.hits[k]->invalidMask() == 0xFFFF && classify.allInvalidFrames != 0) {
                        --classify.allInvalidFrames;
                    }
                }
                i += n - 1;
                continue;
            }
        }
        if (!frameIo_->queueFrameIo(hr, frame, s0, static_cast<ULONG>(s1 - s0), isWrite)) {
            --hr->jobsOutstanding;
            hr->failed = true;
        }
    }
    ageHits(look, outcome, isWrite);
    if (promote) promoteMisses(hr, look.misses, look.missCount, outcome.promoType, isWrite);
    engine_->eventQueue().post(QobEvent{&NvCacheManager::releaseSetupGuard, hr, 0});
    if (cleanDirtyHitsAfter) cleanAggregatedDirtyHits(look.hits, look.hitCount);
    return nvcDecisionResult(isWrite, promote ? 0 : look.missCount, look.hitCount != 0, promote, true);
}

NvcRunChoice NvCacheManager::chooseHitRun(Lookup& look, LONG mode, bool isWrite, ULONG64 lba, ULONG64 end) {
    if (look.hitCount < 2 || look.missCount != 0 || frameIo_ == nullptr) return NvcRunChoice{};
    for (ULONG i = 0; i < look.hitCount; ++i) {
        const NvCacheFrameHdr* f = look.hits[i];
        const ULONG64 segStart = static_cast<ULONG64>(f->segment) * kNvcSectorsPerFrame;
        const ULONG from = lba > segStart ? static_cast<ULONG>(lba - segStart) : 0;
        const ULONG to = end < segStart + kNvcSectorsPerFrame ? static_cast<ULONG>(end - segStart) : kNvcSectorsPerFrame;
        NvcRunHit& h = look.runHits[i];
        h.frameNumber = frameNumber(f);
        h.hasAfr = f->afrIndex() != 0;
        h.joinable = h.hasAfr && i == 0 && frameIo_->runCanJoin(f, from, isWrite);
        h.pinned = f->frameType() == NvPinned;
        h.bad = f->bad();
        h.validForRead = (f->invalidMask() & nvcSectorMask(from, to - from)) == 0;
    }
    return nvcChooseHitRun(mode, isWrite, look.missCount, look.runHits, look.hitCount);
}

void NvCacheManager::ageHits(const Lookup& look, const NvcClassifyOutcome& outcome, bool isWrite) {
    NvcHitAgeing hitAgeing;
    hitAgeing.cacheHigh = outcome.cacheHigh;
    hitAgeing.cacheNormal = outcome.cacheNormal;
    hitAgeing.bootWindow = outcome.promoType == NvBootLruList;
    hitAgeing.flags = outcome.flags;
    hitAgeing.isWrite = isWrite;
    hitAgeing.requestMissed = look.missCount != 0;
    for (ULONG i = 0; i < look.hitCount; ++i) ageHitFrame(look.hits[i], hitAgeing);
    if (policy_ != NvcPolicy::WriteThroughOnly) trimPriorityLists();
}

// ---------------------------------------------------------------- frame work

void NvCacheManager::decDirtyAndBad() {
    if (counts_.dirtyBadFrames == 0) {
        host::logPrint(2, "NvCacheMgr::decDirtyAndBadFrameCount: dirtyAndBadFrameCount < 0");
        nvcCheckFailed();
        return;
    }
    --counts_.dirtyBadFrames;
}

NvCacheModeMgr* NvCacheManager::modeMgr() const { return modeBridge_ != nullptr ? &modeBridge_->modes() : nullptr; }

void NvCacheManager::abortWiping() {
    if (modeBridge_ != nullptr) modeBridge_->wiper().abortWiping();
}

void NvCacheManager::frameJobFailed(NvCacheFrameHdr* frame, bool failedWrite, USHORT detail, bool countIfAlreadyBad) {
    // The mode manager counts the bad frame and decides whether the cache
    // device can still be used.
    if (modeBridge_ != nullptr) {
        modeBridge_->modes().markFrameBad(frame, failedWrite, detail, countIfAlreadyBad);
        return;
    }
    (void)failedWrite;
    if (frame->bad()) {
        if (countIfAlreadyBad) ++counts_.dirtyBadFrames;
        return;
    }
    if (detail == QobIoDetail::MediumError) {
        frame->setBad(true);
        ++counts_.badFrames;
        if (frame->dirty()) ++counts_.dirtyBadFrames;
    }
    if (!frame->dirty()) {
        const ULONG before = frame->invalidMask();
        frame->setInvalidMask(0xFFFF);
        if (before != 0xFFFF) ++classify.allInvalidFrames;
    }
}

NvcCleanResult NvCacheManager::cleanFrame(NvCacheFrameHdr* frame, const QobEvent* completion) {
    if (frame->frameType() >= FreePrbList) {
        host::logPrint(3, "NvCacheMgr::cleanFrame: Trying to clean frame of type %lu",
                       static_cast<unsigned long>(frame->frameType()));
        return NvcCleanResult::NothingToClean;
    }
    if (!frame->dirty()) return NvcCleanResult::NothingToClean;
    if (afrFree_ < kAfrGateMark || frameIo_ == nullptr) return NvcCleanResult::NoResources;
    if (frameIo_->frameBusy(frame)) return NvcCleanResult::Busy;
    if (policy_ == NvcPolicy::WriteThroughOnly) {
        host::logPrint(2, "NvCacheMgr::cleanFrame: Cleans during cache policy WT !");
        nvcCheckFailed();
    }
    return frameIo_->queueDestage(frame, completion) ? NvcCleanResult::DestageQueued : NvcCleanResult::NoResources;
}

void NvCacheManager::invalidateSectors(NvCacheFrameHdr* frame, ULONG first, ULONG count) {
    const ULONG mask = nvcSectorMask(first, count);
    if (mask == 0) return;
    const ULONG before = frame->invalidMask();
    frame->setInvalidMask(before | mask);
    if (frameIo_ != nullptr) frameIo_->sectorsInvalidated(frame, mask);
    if (before != 0xFFFF && frame->invalidMask() == 0xFFFF) ++classify.allInvalidFrames;
    if (frame->invalidMask() == 0xFFFF && frame->dirty() && !(frameIo_ != nullptr && frameIo_->writeRunning(frame))) {
        frame->setDirty(false);
        adjustPrbDirty(frame, false);
        if (counts_.dirtyFrames > 0) --counts_.dirtyFrames;
        if (frame->bad()) {
            frame->setBad(false);
            decDirtyAndBad();
        }
    }
}

void NvCacheManager::demoteRange(NvcCacheLock* lock, bool start, const QobEvent& ready) {
    QobIoReq* request = lock->request;
    const ULONG sectors = requestSectors(request);
    const ULONG first = static_cast<ULONG>(request->lba / kNvcSectorsPerFrame);
    const ULONG last = static_cast<ULONG>((request->lba + (sectors != 0 ? sectors - 1 : 0)) / kNvcSectorsPerFrame);
    if (!start) {
        for (ULONG seg = first; seg <= last; ++seg) {
            NvCacheFrameHdr* frame = frameHdrSet.lookup(seg);
            if (frame != nullptr) frame->setDemoting(false);
        }
        if (ready.callback != nullptr) engine_->eventQueue().post(ready);
        return;
    }
    lock->demoteNext = first;
    lock->demoteLast = last;
    lock->recordOwed = false;
    lock->finalFlush = false;
    lock->demoteOwner = this;
    lock->demoteReady = ready;
    demoteStep(lock);
}

// Retires the write's sectors frame by frame and records each frame's new
// state; the write may pass only once those records are durable, or a power
// cut would bring the old sectors back as valid.
void NvCacheManager::demoteStep(NvcCacheLock* lock) {
    QobIoReq* request = lock->request;
    const ULONG64 reqEnd = request->lba + requestSectors(request);
    while (lock->demoteNext <= lock->demoteLast) {
        NvCacheFrameHdr* frame = frameHdrSet.lookup(lock->demoteNext);
        if (frame != nullptr) {
            if (!lock->recordOwed) {
                const ULONG64 segStart = static_cast<ULONG64>(lock->demoteNext) * kNvcSectorsPerFrame;
                const ULONG64 s0 = request->lba > segStart ? request->lba : segStart;
                const ULONG64 s1 = reqEnd < segStart + kNvcSectorsPerFrame ? reqEnd : segStart + kNvcSectorsPerFrame;
                frame->setDemoting(true);
                invalidateSectors(frame, static_cast<ULONG>(s0 - segStart), static_cast<ULONG>(s1 - s0));
                lock->recordOwed = true;
            }
            if (!log_.addFrameRecord(NvcLogRec::Frame, frameNumber(frame), frame->toPackedEntry())) {
                // The page is full: it goes out first, then the record.
                lock->finalFlush = false;
                if (!log_.flushWithRequest(QobEvent{&NvCacheManager::demoteFlushed, lock, 0}, false)) {
                    lock->next = demoteWaitHead_;
                    demoteWaitHead_ = lock;
                }
                return;
            }
        }
        lock->recordOwed = false;
        ++lock->demoteNext;
    }
    lock->finalFlush = true;
    if (!log_.flushWithRequest(QobEvent{&NvCacheManager::demoteFlushed, lock, 0}, true)) {
        lock->next = demoteWaitHead_;
        demoteWaitHead_ = lock;
    }
}

void NvCacheManager::demoteFlushed(void* context, ULONG_PTR what) {
    auto* lock = static_cast<NvcCacheLock*>(context);
    auto* self = static_cast<NvCacheManager*>(lock->demoteOwner);
    if (what == NvcLogNotify::Failed) {
        lock->demoteNext = lock->demoteLast + 1;
        self->engine_->eventQueue().post(
            QobEvent{lock->demoteReady.callback, lock->demoteReady.argument1, 1});
    } else if (lock->finalFlush) {
        self->engine_->eventQueue().post(
            QobEvent{lock->demoteReady.callback, lock->demoteReady.argument1, 0});
    } else {
        self->demoteStep(lock);
    }
    self->retryDemotes();
}

// Demotes whose log flush could not be queued try again after a flush ended.
void NvCacheManager::retryDemotes() {
    NvcCacheLock* waiting = demoteWaitHead_;
    demoteWaitHead_ = nullptr;
    while (waiting != nullptr) {
        NvcCacheLock* lock = waiting;
        waiting = lock->next;
        const bool queued = lock->finalFlush
                                ? log_.flushWithRequest(QobEvent{&NvCacheManager::demoteFlushed, lock, 0}, true)
                                : log_.flushWithRequest(QobEvent{&NvCacheManager::demoteFlushed, lock, 0}, false);
        if (!queued) {
            lock->next = demoteWaitHead_;
            demoteWaitHead_ = lock;
        }
    }
}

// ---------------------------------------------------------------- the flush gate

bool NvCacheManager::requestFlushGate(const QobEvent& granted) {
    if (flushGate_ == FlushGate::Requested) return false;
    flushGate_ = FlushGate::Requested;
    flushGateDone_ = granted;
    // A log flush someone else started must end before the gate opens; one
    // of our own queued behind it tells us when.
    if (log_.flushRunning() || log_.switchRunning()) {
        flushDeltaLog(QobEvent{&NvCacheManager::flushGateEvent, this, 0});
        return true;
    }
    checkFlushGate();
    return true;
}

void NvCacheManager::flushGateEvent(void* self, ULONG_PTR) { static_cast<NvCacheManager*>(self)->checkFlushGate(); }

void NvCacheManager::checkFlushGate() {
    if (flushGate_ != FlushGate::Requested || bgCleanRunning_ || cleansOutstanding_ != 0 || log_.flushRunning() ||
        log_.switchRunning()) {
        return;
    }
    flushGate_ = FlushGate::Granted;
    engine_->eventQueue().post(flushGateDone_);
}

void NvCacheManager::noteCleaningEnded() {
    if (cleansOutstanding_ > 0) --cleansOutstanding_;
    checkFlushGate();
    // Requests that waited for a clean run again.
    updateReqsDisabled();
}

bool NvCacheManager::framesQuiet() const { return afrFree_ == afrTarget_; }

void NvCacheManager::flushDeltaLog(const QobEvent& done) {
    for (LogWaiter& w : logWaiters_) {
        if (w.inUse) continue;
        w.inUse = true;
        w.manager = this;
        w.done = done;
        if (log_.flushWithRequest(QobEvent{&NvCacheManager::deltaLogFlushed, &w, 0}, true)) return;
        w.inUse = false;
        break;
    }
    // The log cannot take another waiter: nothing was made durable.
    engine_->eventQueue().post(QobEvent{done.callback, done.argument1, 1});
}

void NvCacheManager::deltaLogFlushed(void* context, ULONG_PTR what) {
    auto* w = static_cast<LogWaiter*>(context);
    NvCacheManager* self = w->manager;
    const QobEvent done = w->done;
    w->inUse = false;
    self->engine_->eventQueue().post(QobEvent{done.callback, done.argument1, what == NvcLogNotify::Failed ? 1u : 0u});
    self->checkFlushGate();
    self->retryDemotes();
}

bool NvCacheManager::takeLostWrite() {
    const bool lost = lostWrite_;
    lostWrite_ = false;
    return lost;
}

void NvCacheManager::resumeAfterFlush() {
    if (flushGate_ == FlushGate::Idle || flushGate_ == FlushGate::Granted) flushGate_ = FlushGate::Idle;
    updateReqsDisabled();
}

// ---------------------------------------------------------------- save, stop and start

void NvCacheManager::saveMetadataCallback() {
    saveRunning = true;
    saveState = 0;
    packed_.saveAll(&log_, &frameHdrSet, QobEvent{&NvCacheManager::metadataSaved, this, 0});
}

void NvCacheManager::metadataSaved(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvCacheManager*>(context);
    if (what == NvcPmdNotify::Failed) {
        // The device holds the log's state instead; a flush must not claim more.
        self->lostWrite_ = true;
        host::logPrint(3, "NvCacheMgr::saveMetadataCallback: metadata save failed");
    }
    self->saveRunning = false;
    self->engine_->releaseEvents(&self->saveWaiters);
}

void NvCacheManager::saveMetadata(const QobEvent& done) {
    engine_->queueEvent(&saveWaiters, done);
    if (!saveRunning) saveMetadataCallback();
}

IoTarget* NvCacheManager::cacheDeviceTarget() {
    RaidDev* device = engine_->findNvCacheVolume();
    return device != nullptr ? device->ioPath : nullptr;
}

bool NvCacheManager::fastRead(QobIoReq* request, FastReadDone done, void* context) {
    return jobs_ != nullptr && jobs_->fastRead(request, done, context);
}

void NvCacheManager::reloadHeader(const QobEvent& done) {
    // The layer starts again: a suspend that ended in a resume shuts nothing down.
    shuttingDown_ = false;
    classify.shutdownWindowOpen = false;
    reloadDone_ = done;
    md_.readCacheMdHdr(QobEvent{&NvCacheManager::headerRead, this, 0});
}

void NvCacheManager::headerRead(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheManager*>(context);
    self->engine_->eventQueue().post(self->reloadDone_);
}

// ---------------------------------------------------------------- the LRU manager's and the log's side

void NvCacheManager::countQueuedDestage(NvCacheFrameHdr* frame, ULONG kind) {
    if (client_ == nullptr || isFreeKey(frame->segment)) return;
    if (kind == 0) ++queuedIdleCleans;
    if (kind == 1) ++queuedLruCleans;
}

bool NvCacheManager::framesCleanable() { return client_ != nullptr && policy_ != NvcPolicy::WriteThroughOnly; }

ULONG NvCacheManager::dirtySegCount() const {
    // Every cached list's PRBs count their dirty frames, so a frame a hit
    // moved to the Boot or HiPri list keeps the cache dirty. The pinned
    // frame of segment 0 may stay dirty under a clean mark and is left out.
    ULONG dirty = 0;
    for (ULONG p = 0; p < promoBlkSet.prbCount; ++p) dirty += promoBlkSet.prb(p)->dirtyFrames();
    const NvCacheFrameHdr* segment0 = initialised ? frameHdrSet.lookup(0) : nullptr;
    if (dirty != 0 && segment0 != nullptr && segment0->dirty() && segment0->frameType() == NvPinned) --dirty;
    return dirty;
}

bool NvCacheManager::recordCleanBatch(ULONG batch, const QobEvent& then) {
    if (!log_.addCleanBatch(batch)) return false;
    engine_->eventQueue().post(then);
    return true;
}

void NvCacheManager::framesFreed(ULONG first, ULONG count) {
    // Whole PRBs recorded free durably leave the Uncommitted list.
    const ULONG end = first + count;
    for (ULONG p = (first + kNvcFramesPerPrb - 1) / kNvcFramesPerPrb; (p + 1) * kNvcFramesPerPrb <= end; ++p) {
        if (p >= promoBlkSet.prbCount) break;
        NvcPrbDesc* prb = promoBlkSet.prb(p);
        if (prb->onList() && prb->listType() == UncommittedPrbList) {
            promoBlkSet.remove(prb);
            promoBlkSet.insertTail(FreePrbList, prb);
        }
    }
}

void NvCacheManager::cacheDeviceFailed() {
    // What the cache told the host was durable may not be: the volume's next
    // flush says so. A device that cannot keep its metadata cannot keep the
    // cache either.
    lostWrite_ = true;
    host::logPrint(2, "NvCacheMgr::cacheDeviceFailed: a metadata write to the cache device failed");
    failCacheDevice("a metadata write to the cache device failed");
}

bool NvCacheManager::flushAcceleratedVolume(const QobEvent& done) {
    if (client_ == nullptr || client_->hostIoTarget == nullptr) return false;
    // A flush already running may have started before the writes the caller
    // needs flushed: the caller waits for the next one.
    engine_->queueEvent(volumeFlushRunning_ ? &volumeFlushNext_ : &volumeFlushWaiters_, done);
    if (!volumeFlushRunning_) startVolumeFlush();
    return true;
}

void NvCacheManager::startVolumeFlush() {
    volumeFlushRunning_ = true;
    volumeFlushReq_.init();
    volumeFlushReq_.command = QobIoCmd::Flush;
    volumeFlushReq_.pushCompletion(&NvCacheManager::volumeFlushed, this);
    client_->hostIoTarget->cacheFlush(&volumeFlushReq_);
}

void NvCacheManager::volumeFlushed(void* context, QobIoReq* request) {
    auto* self = static_cast<NvCacheManager*>(context);
    self->lastVolumeFlushFailed_ = request->status != kQobStatusSuccess;
    if (self->lastVolumeFlushFailed_) self->lostWrite_ = true;
    self->volumeFlushRunning_ = false;
    self->engine_->releaseEvents(&self->volumeFlushWaiters_);
    if (self->volumeFlushNext_.head == nullptr) return;
    // The waiters that came during this flush are served by a new one.
    self->volumeFlushWaiters_ = self->volumeFlushNext_;
    self->volumeFlushNext_ = QobEventList{};
    if (self->client_ == nullptr || self->client_->hostIoTarget == nullptr) {
        self->lastVolumeFlushFailed_ = true;
        self->engine_->releaseEvents(&self->volumeFlushWaiters_);
        return;
    }
    self->startVolumeFlush();
}
