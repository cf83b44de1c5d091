// The manager's start-up on the engine: built in the engine's cache block at
// readiness, it takes the table memory after the DRAM pages, keeps the
// engine's ready continuation and loads the cache from its device before the
// volumes are made operational, so that the accelerated volume finds a loaded
// cache when its chain is built. A cache that cannot be used lets the engine
// go on at once; a volume whose newest data may be on a cache that cannot be
// used is held offline instead of being served stale.
#include <string.h>

#include <new>

#include "platform/PlatformContext.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcPowerBridge.h"
#include "raid/nvcache/VendorSpecificDriveHandler.h"
#include "raid/nvcache/NvcMdSequences.h"
#include "raid/nvcache/NvcModeBridge.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// The clean area's target in PRBs (4461 frames raised to whole PRBs); the
// decision's gate opens above NvCacheManager::kIdleCleanGateMark idle clean
// frames.
constexpr ULONG kStartCleanPrbs = 35;
// The boot firmware's list at its full size.
constexpr ULONG kOromSetAsidePrbs = 157;

// PRBs kept for the boot firmware's own caching before the driver runs.
// Their frames stay free frames (a used frame with a free key is refused by
// every load), so the packed entries give them back as Free PRBs and each
// load tops the list up again; a warm load keeps the ones holding segments.
void setAsideOromPrbs(LruManager& lru) {
    NvcPromoBlkSet& promoBlkSet = lru.promoBlkSet;
    ULONG listed = promoBlkSet.lists[NvOromLruList].count;
    // Behind the clean area's target and the Free PRBs promotion wants, as
    // the clean area and the Free list are filled before this list.
    const ULONG keep = lru.freePrbTarget() + kStartCleanPrbs;
    ULONG moved = 0;
    while (listed < kOromSetAsidePrbs && promoBlkSet.lists[FreePrbList].count > keep) {
        NvcPrbDesc* prb = promoBlkSet.tail(FreePrbList);
        if (prb == nullptr) break;
        promoBlkSet.remove(prb);
        promoBlkSet.insertTail(NvOromLruList, prb);
        ++listed;
        ++moved;
    }
    if (moved != 0) {
        host::logPrint(4, "NvCacheMgr::initialLoadup: %lu PRBs set aside for the boot firmware's list",
                       static_cast<unsigned long>(moved));
    }
}

bool writesBack(USHORT mode) {
    return mode == NvCacheModeOffToPerformance || mode == NvCacheModePerformance ||
           mode == NvCacheModePerformanceToOff || mode == NvCacheModePerformanceToSafe;
}

}  // namespace

NvcPoolSizes NvCacheManager::enginePoolSizes() {
    // The block's cached area holds the manager, its pools and the frame
    // jobs with one 8 KiB buffer per active-frame request (37 MB of the
    // 54). Each frame job carries two engine requests with their lists, so
    // the jobs are as many as the member requests they use, not one per
    // cache request: 22400 of them would need 40 MB more than the block.
    NvcPoolSizes sizes;
    sizes.hostReqs = 512;
    sizes.cacheLocks = 512;
    sizes.dmaReqs = 22400;
    sizes.cacheReqs = 4482;
    sizes.activeFrameReqs = 4480;
    return sizes;
}

NvCacheMgr* NvCacheManager::buildForEngine(RaidQob* engine, UCHAR* block, ULONG* dramNeedKb) {
    (void)block;  // the engine's bump areas already lie over it
    *dramNeedKb = 0;
    void* place = engine->memory.newCached(sizeof(NvCacheManager));
    if (place == nullptr) {
        host::logPrint(2, "NvCacheMgr::NvCacheMgr: no room for the manager in its block");
        return nullptr;
    }
    auto* manager = new (place) NvCacheManager(engine, enginePoolSizes());
    void* seqPlace = engine->memory.newCached(sizeof(NvcMdSequences));
    if (seqPlace != nullptr) {
        auto* sequences = new (seqPlace) NvcMdSequences(engine, &manager->md_, &manager->log_, manager);
        if (sequences->ok()) manager->sequences_ = sequences;
    }
    if (!manager->ok() || manager->sequences_ == nullptr || manager->jobs_ == nullptr ||
        manager->modeBridge_ == nullptr) {
        host::logPrint(2, "NvCacheMgr::NvCacheMgr: the cache's objects do not fit its block");
        return nullptr;
    }
    *dramNeedKb = manager->getNvCacheDramSizeInKb();
    return manager;
}

// ---------------------------------------------------------------- readiness

bool NvCacheManager::makeOperational(UCHAR* tableMemory, ULONG64 tableBytes, const QobEvent& ready) {
    tableMemory_ = tableMemory;
    tableBytes_ = tableBytes;
    RaidDev* accelerated = engine_->findNvCachedRaidDev();
    RaidDev* device = engine_->findNvCacheVolume();
    if (device == nullptr) {
        // A write-back volume without its cache device: what the cache held
        // for it is not here.
        if (accelerated != nullptr) holdWriteBackVolumeOffline(accelerated, "its cache device volume is missing");
        whyUnavailable_ = "no cache device volume";
        setInitState(InitState::Unavailable);
        return false;
    }
    if (cacheDisk_ == nullptr) {
        if (accelerated != nullptr) holdWriteBackVolumeOffline(accelerated, "its cache drive is missing");
        whyUnavailable_ = "the cache device is missing";
        setInitState(InitState::Unavailable);
        return false;
    }
    if (cacheDeviceSectors_ == 0 || afrTarget_ < kMinAfrBuffers || tableMemory == nullptr) {
        host::logPrint(3, "NvCacheMgr::makeOperational: NvCache Unavailable due to lack of memory resources");
        if (accelerated != nullptr) holdWriteBackVolumeOffline(accelerated, "the cache has no memory");
        whyUnavailable_ = "no memory for the cache";
        setInitState(InitState::Unavailable);
        return false;
    }
    host::logPrint(4, "NvCacheMgr::makeOperational: %d %dK Read/Write Cache Blocks are Available",
                   static_cast<int>(afrTarget_), 8);
    setInitState(InitState::ReadyToAssociate);
    engine_->queueEvent(&initWaiters_, ready);
    startAssociation();
    return true;
}

void NvCacheManager::holdWriteBackVolumeOffline(RaidDev* volume, const char* why) {
    if (volume->config == nullptr || !writesBack(volume->config->cacheMode)) {
        // Write-through: the volume itself holds every write.
        host::logPrint(3, "NvCacheMgr: %s runs uncached: %s", volume->name, why);
        return;
    }
    host::logPrint(2, "NvCacheMgr: write-back volume %s kept offline: %s", volume->name, why);
    holdOffline(volume);
}

// The hold fails the volume's maps for this run only: the configuration
// keeps the state it recorded for a held volume (see holdsOffline), so no
// store of the array records the volume failed, and the next start with the
// cache drive back loads the cache and serves the volume with its dirty data.
void NvCacheManager::holdOffline(RaidDev* volume) {
    heldVolume_ = volume;
    RaidVol* vol = volume->volume;
    if (vol != nullptr && vol->lowMap != nullptr) vol->lowMap->state = kRaidMapFailed;
    if (vol != nullptr && vol->highMap != nullptr) vol->highMap->state = kRaidMapFailed;
}

void NvCacheManager::failLoad(const char* why) {
    host::logPrint(2, "NvCacheMgr::finishInit: cache not loaded: %s", why);
    whyUnavailable_ = why;
    loadKind_ = LoadKind::Refused;
    if (RaidDev* accelerated = engine_->findNvCachedRaidDev()) {
        // Whatever the mode says, the device may hold data the volume lacks.
        host::logPrint(2, "NvCacheMgr: accelerated volume %s kept offline: %s", accelerated->name, why);
        holdOffline(accelerated);
    }
    finishInit(false);
}

void NvCacheManager::finishInit(bool ok) {
    if (ok) whyUnavailable_ = nullptr;
    setInitState(ok ? InitState::Operational : InitState::Unavailable);
}

// ---------------------------------------------------------------- association

void NvCacheManager::startAssociation() {
    RaidDev* device = engine_->findNvCacheVolume();
    cacheDisk_ = findCacheDisk();
    RaidDev* accelerated = engine_->findNvCachedRaidDev();
    if (device == nullptr || cacheDisk_ == nullptr) {
        if (accelerated != nullptr) holdWriteBackVolumeOffline(accelerated, "its cache drive is missing");
        whyUnavailable_ = "the cache device is missing";
        finishInit(false);
        return;
    }
    ULONG64 size = getCacheSizeInBlocks();
    if (size > cacheDeviceSectors_) size = cacheDeviceSectors_;
    md_.init(size);
    if (accelerated == nullptr) {
        // Nothing to cache yet, but the metadata manager knows its device:
        // a cache policy set on a volume now records the volume in the
        // header, and the layer binds at the next start.
        whyUnavailable_ = "no accelerated volume";
        finishInit(false);
        return;
    }
    // The cache device volume serves the load before the other volumes are
    // made operational.
    RaidDev::makeArrayOperational(device->array, false);
    setInitState(InitState::Loading);
    md_.readCacheMdHdr(QobEvent{&NvCacheManager::assocHeaderRead, this, 0});
}

bool NvCacheManager::takeTableMemory() {
    const ULONG frames = md_.frameCount();
    const ULONG_PTR start = (reinterpret_cast<ULONG_PTR>(tableMemory_) + 8191) & ~static_cast<ULONG_PTR>(8191);
    const ULONG64 skipped = start - reinterpret_cast<ULONG_PTR>(tableMemory_);
    if (frames == 0 || tableBytes_ < skipped || tableBytes_ - skipped < frameMemoryBytes(frames)) {
        host::logPrint(2, "NvCacheMgr::initFrameIndex: %lu frames do not fit %llu bytes of table memory",
                       static_cast<unsigned long>(frames), static_cast<unsigned long long>(tableBytes_));
        return false;
    }
    return setupFrames(reinterpret_cast<void*>(start), frames);
}

void NvCacheManager::assocHeaderRead(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheManager*>(context);
    RaidDev* accelerated = self->engine_->findNvCachedRaidDev();
    RaidDev* device = self->engine_->findNvCacheVolume();
    const CfgRaidDev* bound = device != nullptr ? device->config : nullptr;
    const bool valid = self->md_.lastReadCheck() == NvcHeaderCheck::Valid;
    NvCacheControlData& header = self->md_.image();
    if (valid) NvcPowerBridge::restoreWindow(self->engine_, header);
    // The volume's own mark says the cache held its newest data when it
    // last ran; the header's word says the same on the device.
    const bool volumeMarked = accelerated != nullptr && accelerated->config != nullptr &&
                              accelerated->config->cacheFlagByte != 0;
    const bool packedComplete = valid && (header.layout.flags & NvcLayoutFlag::PackedComplete) != 0;
    if (valid && (header.cachedFamily != 0 || header.cachedVolumeId != 0) &&
        (bound == nullptr || bound->nvCachedFamily != header.cachedFamily ||
         bound->nvCachedSequence != header.cachedVolumeId)) {
        if (packedComplete || volumeMarked || NvCacheDeltaLog::coldStartAllowed(header) != NvcTrimResult::Started) {
            return self->failLoad("the cache device holds another volume's cache");
        }
    }
    if (!packedComplete) {
        if (valid && NvCacheDeltaLog::coldStartAllowed(header) != NvcTrimResult::Started) {
            return self->failLoad("the cache is marked dirty and its log was not replayed before start");
        }
        if (volumeMarked) {
            return self->failLoad("the volume is marked dirty in the cache but the cache holds no usable metadata");
        }
        // A new cache or one saved with nothing worth keeping: start empty.
        ULONG64 size = self->getCacheSizeInBlocks();
        if (size > self->cacheDeviceSectors_) size = self->cacheDeviceSectors_;
        self->md_.init(size);
        if (!self->takeTableMemory()) return self->failLoad("no table memory for the cache's frames");
        NvCacheControlData& fresh = self->md_.image();
        if (bound != nullptr && accelerated != nullptr && accelerated->config != nullptr) {
            fresh.cachedFamily = bound->nvCachedFamily;
            fresh.cachedVolumeId = static_cast<USHORT>(bound->nvCachedSequence);
            const USHORT mode = accelerated->config->cacheMode;
            fresh.cacheMode = static_cast<USHORT>(writesBack(mode) ? NvCacheModePerformance : NvCacheModeSafe);
        }
        self->loadKind_ = LoadKind::Cold;
        if (self->log_.trim(QobEvent{&NvCacheManager::coldTrimmed, self, 0}) != NvcTrimResult::Started) {
            coldTrimmed(self, NvcLogNotify::Failed);
        }
        return;
    }
    if (!self->takeTableMemory()) return self->failLoad("no table memory for the cache's frames");
    self->loadKind_ = LoadKind::Warm;
    host::logPrint(4, "NvCacheMdMgr::readPackedMd: Reading Packed Metadata from %s array on device %s",
                   header.layout.packedSelector != 0 ? "Primary" : "Secondary", self->cacheDisk_->serial);
    self->packed_.readPacked(QobEvent{&NvCacheManager::packedLoaded, self, 0});
}

void NvCacheManager::coldTrimmed(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvCacheManager*>(context);
    if (what == NvcLogNotify::Failed) {
        // Unmapping is an optimisation: the log area is formatted anyway.
        host::logPrint(3, "NvCacheMgr::initialLoadup: trim of the cache device failed");
    }
    self->rebuildFromEntries();
    self->openLog();
}

void NvCacheManager::packedLoaded(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvCacheManager*>(context);
    if (static_cast<NvcLoadCheck>(what) != NvcLoadCheck::Sound) {
        return self->failLoad("the cache's packed metadata cannot be read or fails its checks");
    }
    self->packed_.relocateTailFrames(&self->frameHdrSet, QobEvent{&NvCacheManager::tailRelocated, self, 0});
}

void NvCacheManager::tailRelocated(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvCacheManager*>(context);
    if (static_cast<NvcLoadCheck>(what) != NvcLoadCheck::Sound) {
        return self->failLoad("dirty frames at the end of the cache could not be moved");
    }
    self->rebuildFromEntries();
    self->openLog();
}

// The frame index and the PRB lists from the frame headers as loaded (or
// empty); then the clean area the decision needs to take requests.
void NvCacheManager::rebuildFromEntries() {
    frameHdrSet.clear();
    promoBlkSet.init(promoBlkSet.base, promoBlkSet.prbCount);
    classify.allInvalidFrames = 0;
    counts_ = NvcFrameCounts{};
    for (ULONG f = 0; f < allocatedFrames; ++f) {
        NvCacheFrameHdr* frame = frameHdr(f);
        frame->setAfrIndex(0);
        frame->setInCleanArea(false);
        // A warm load keeps a clean frame with nothing valid where it was:
        // frames the boot firmware's log promoted wait there, keyed but not
        // yet staged, for staging after the boot phase.
        const bool empty = f >= usableFrames || frame->frameType() >= FreePrbList || isFreeKey(frame->segment) ||
                           (loadKind_ != LoadKind::Warm && !frame->dirty() && frame->invalidMask() == 0xFFFF);
        if (empty) {
            frame->setDirty(false);
            frame->setBad(false);
            frame->setFrameType(FreePrbList);
            frame->makeFree(f);
            continue;
        }
        if (!frameHdrSet.insert(frame)) {
            // Two frames for one segment: the later one is not believed.
            frame->setFrameType(FreePrbList);
            frame->makeFree(f);
            continue;
        }
        if (frame->dirty()) ++counts_.dirtyFrames;
        if (frame->bad()) {
            ++counts_.badFrames;
            if (frame->dirty()) ++counts_.dirtyBadFrames;
        }
        if (frame->invalidMask() == 0xFFFF) ++classify.allInvalidFrames;
    }
    dirtyHostPrbs = 0;
    for (ULONG p = 0; p < promoBlkSet.prbCount; ++p) {
        NvcPrbDesc* prb = promoBlkSet.prb(p);
        NvCacheFrameHdr* first = firstFrameOf(prb);
        ULONG type = FreePrbList;
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            const ULONG t = first[i].frameType();
            if (t >= FreePrbList) continue;
            if (type == FreePrbList || t == NvHostIoLruList) type = t;
        }
        for (ULONG i = 0; i < kNvcFramesPerPrb && type != FreePrbList; ++i) {
            if (first[i].frameType() < FreePrbList) first[i].setFrameType(type);
        }
        promoBlkSet.insertTail(type, prb);
        recountPrbDirty(prb);
        if (type == NvHostIoLruList && prb->dirtyFrames() >= dirtyThreshold()) ++dirtyHostPrbs;
    }
    owedCleanPrbs = 0;
    idleCleanFrames = 0;
    cleanAreaSize = 0;
    promoBlkSet.mruCleanPrb = nullptr;
    const ULONG target = kStartCleanPrbs * kNvcFramesPerPrb;
    // The clean area: wholly clean Host PRBs from the least recently used
    // end, up to the target. The boot firmware's log pass and the set-aside
    // for its list start from its end, and the decision's gate counts it.
    for (NvcPrbDesc* prb = promoBlkSet.head(NvHostIoLruList);
         prb != nullptr && static_cast<ULONG>(cleanAreaSize) < target; prb = promoBlkSet.next(prb)) {
        if (prb->dirtyFrames() != 0 || prb == promoBlkSet.active[NvHostIoLruList].prb) break;
        NvCacheFrameHdr* first = firstFrameOf(prb);
        bool clean = true;
        for (ULONG i = 0; i < kNvcFramesPerPrb && clean; ++i) clean = !first[i].dirty();
        if (!clean) break;
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) first[i].setInCleanArea(true);
        cleanAreaSize += static_cast<LONG>(kNvcFramesPerPrb);
        promoBlkSet.mruCleanPrb = prb;
    }
    setAsideOromPrbs(*this);
    // Frames on the Free list are taken without cleaning anything first:
    // they count as idle clean frames up to the clean area's target, so the
    // decision's gate opens on a cache that starts empty. (Free PRBs are
    // not moved into the Host list for this: a frame there would be a used
    // frame with a free key, which no load accepts.)
    ULONG freeFrames = 0;
    for (NvcPrbDesc* prb = promoBlkSet.head(FreePrbList); prb != nullptr; prb = promoBlkSet.next(prb)) {
        freeFrames += kNvcFramesPerPrb;
    }
    const ULONG room = target - static_cast<ULONG>(cleanAreaSize);
    idleCleanFrames = cleanAreaSize + static_cast<LONG>(freeFrames < room ? freeFrames : room);
    idleClock_.fillTiers(usableFrames);
    classify.totalFrames = usableFrames;
    classify.fillBit = (md_.image().fillWord & NvcFillBit::MayCacheFreely) != 0;
    // The boot window may fill the Boot list up to its limit; the counts
    // against the budget and the shutdown window start again with the load.
    classify.bootBudget = bootBudgetSectors(usableFrames);
    classify.bootSectors = 0;
    classify.shutdownSectors = 0;
}

void NvCacheManager::openLog() {
    log_.openDeltaLog(compactLogRecords(), QobEvent{&NvCacheManager::logOpened, this, 0});
}

void NvCacheManager::logOpened(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvCacheManager*>(context);
    if (what == NvcLogNotify::Failed) return self->failLoad("the cache's delta log could not be started");
    if (self->loadKind_ == LoadKind::Cold) {
        self->md_.resetPreOsStateAndWriteMdHdr(QobEvent{&NvCacheManager::preOsDone, self, NvcSeqResult::Done});
        return;
    }
    // What the boot firmware's log promotes this time decides whether
    // frames wait for staging.
    self->oromStagingPending_ = false;
    self->sequences_->processPreOs(false, QobEvent{&NvCacheManager::preOsDone, self, 0});
}

void NvCacheManager::preOsDone(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvCacheManager*>(context);
    if (what == NvcSeqResult::Failed || self->md_.headerWriteFailed()) {
        return self->failLoad("the cache header could not be written after the load");
    }
    if (self->loadKind_ != LoadKind::Cold) self->bootLogProcessed(self->sequences_->report().bootLog);
    host::logPrint(4, "NvCacheMgr::loadDone: NvCache loaded (%s): %lu frames, %lu dirty",
                   self->loadKind_ == LoadKind::Cold ? "cold" : "warm", static_cast<unsigned long>(self->usableFrames),
                   static_cast<unsigned long>(self->dirtySegCount()));
    self->finishInit(true);
}

// ---------------------------------------------------------------- ticks

void NvCacheManager::tick() {
    // Boot-time caching lasts the driver's first minute at most.
    if (!classify.bootPhaseOver && ++bootTicks_ >= kBootCachingTicks) endBootCaching();
    if (hostIdleSecs_ != 0xFFFFFFFFu) ++hostIdleSecs_;
    if (initState_ != InitState::Operational || client_ == nullptr) return;
    // A host request the decision never saw (a read hit served straight
    // from the cache device) still keeps the volume from being idle.
    const ULONG64 hostIos = client_->readsCompleted + client_->writesCompleted;
    if (hostIos != hostIosAtTick_) {
        hostIosAtTick_ = hostIos;
        hostIdleSecs_ = 0;
    }
    if (!deviceGivenUp_ && cacheDeviceLost()) failCacheDevice("the cache drive is gone or its volume failed");
    const ULONG dirty = dirtySegCount();
    idleClock_.tick(dirty);
    // Once the engine suspends, the volumes quiesce and stop under it: a
    // destage or header write started now would need a cache-device volume
    // that no longer takes requests, and would hold the stop for ever.
    // A layer that is stopping or stopped takes no new work either.
    const bool mayStartWork = engine_->suspending == 0 && engine_->suspended == 0 && !shuttingDown_ &&
                              client_->runtimeStarted == IoTargetRun::Started;
    // Staging waits for the volume to have been idle for a while, which
    // only the clock tells: once it has, the tick starts (or resumes) it.
    if (mayStartWork && oromStagingPending_) client_->stageOromFrames(false);
    if (mayStartWork && idleCleansOut_ == 0 && bgCleanAllowed()) {
        idleCleanPass();
    }
    // The header's dirty mark goes once nothing has been dirty for a while;
    // the clean itself re-checks the count and any marking since.
    if (!mayStartWork) {
        idleClock_.restartHeaderClean();
    } else if ((md_.image().dirtyWord & kNvcDirtyBit) != 0) {
        const NvCacheFrameHdr* segment0 = frameHdrSet.lookup(0);
        const bool pinnedDirty = segment0 != nullptr && segment0->dirty() && segment0->frameType() == NvPinned;
        if (idleClock_.headerCleanDue(dirty, pinnedDirty) && dirty == 0 && !headerCleanRunning_ &&
            !dirtyBesidesPinnedSegment0()) {
            startHeaderClean();
        }
    } else {
        idleClock_.restartHeaderClean();
    }
    updateReqsDisabled();
    if (slc_ != nullptr) slc_->tick();
    if (power_ != nullptr) power_->updatePowerPolicy();
}

// Background cleaning waits for the boot-time caching to end (what the boot
// wrote is read again soon, with the slow disk left alone meanwhile), for a
// cache that has filled, and for quiet: no frame request in flight, no
// clean of the power-savings side and no expanding clean area. It never
// runs in connected standby, under write-through or thermal throttling.
bool NvCacheManager::bgCleanAllowed() {
    NvcBgCleanState s;
    s.dirtyFrames = dirtySegCount();
    s.idleLongEnough = idleClock_.idleLongEnough();
    s.everyAfrFree = afrFree_ >= afrTarget_;
    s.powerSavingsBusy = power_ != nullptr && power_->cleaning();
    // The clean-area mode is re-evaluated only once the cheaper conditions hold.
    if (!nvcBgCleanAllowedBeforeMode(s)) return false;
    s.cleanAreaExpanding = power_ != nullptr && power_->cleanAreaExpanding();
    s.bootPhaseOver = classify.bootPhaseOver;
    s.stagingPending = oromStagingPending_;
    s.stillFilling = (md_.image().fillWord & NvcFillBit::MayCacheFreely) != 0;
    s.thermalThrottled = thermalThrottled;
    s.writeThroughOnly = policy_ == NvcPolicy::WriteThroughOnly;
    s.connectedStandby = inConnectedStandby;
    return nvcBgCleanAllowed(s);
}

void NvCacheManager::endBootCaching() {
    if (bootCachingEnded_) return;
    bootCachingEnded_ = true;
    classify.bootPhaseOver = true;
    host::logPrint(4, "NvCacheMgr::endBootCaching: boot-time caching ended after %lu sectors",
                   static_cast<unsigned long>(classify.bootSectors));
    if (client_ != nullptr) client_->postStageOromFrames();
}

void NvCacheManager::shutdownSuspendBegins() {
    if (client_ == nullptr) return;
    // No idle pass runs from here on; what is written while the volumes
    // go down is what the next boot reads first.
    shuttingDown_ = true;
    classify.shutdownWindowOpen = true;
    classify.shutdownSectors = 0;
    endBootCaching();
}

void NvCacheManager::idleCleanPass() {
    // A bounded walk of the frame table keeps the tick short; the next idle
    // tick goes on where this one stopped, so every cached frame is reached
    // however long its list's clean run is. Every list is cleaned (Host,
    // Boot, HiPri and the boot firmware's): a dirty frame of any of them
    // keeps the header dirty. Pinned frames stay dirty in Performance.
    constexpr ULONG kWalkLimit = 1024;
    const bool performance = client_ != nullptr && client_->currentMode() == NvCacheModePerformance;
    const LONG inFlight = static_cast<LONG>(idleClock_.tier().cleansInFlight);
    if (usableFrames == 0) return;
    for (ULONG walked = 0; walked < kWalkLimit && walked < usableFrames && idleCleansOut_ < inFlight; ++walked) {
        if (idleCursor_ >= usableFrames) idleCursor_ = 0;
        NvCacheFrameHdr* frame = frameHdr(idleCursor_++);
        if (!frame->dirty() || frame->bad() || frame->frameType() >= FreePrbList || isFreeKey(frame->segment) ||
            frame->invalidMask() == 0xFFFF || (performance && frame->frameType() == NvPinned)) {
            continue;
        }
        const QobEvent done{&NvCacheManager::idleCleanDone, this, 0};
        if (cleanFrame(frame, &done) == NvcCleanResult::DestageQueued) {
            ++idleCleansOut_;
            ++cleansOutstanding_;
        }
    }
}

void NvCacheManager::idleCleanDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheManager*>(context);
    if (self->idleCleansOut_ > 0) --self->idleCleansOut_;
    self->noteCleaningEnded();
}

void NvCacheManager::startHeaderClean() {
    headerCleanRunning_ = true;
    headerCleanWrites_ = writeDecisions_;
    if (!flushAcceleratedVolume(QobEvent{&NvCacheManager::headerCleanFlushed, this, 0})) {
        // No volume to flush: nothing destaged can be vouched for.
        headerCleanRunning_ = false;
    }
}

void NvCacheManager::headerCleanFlushed(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheManager*>(context);
    self->headerCleanRunning_ = false;
    // A write taken during the flush may have been cached and destaged
    // after the flush began: its destage is not covered, so the mark waits
    // for the next quiet tick. The metadata manager checks the dirty count
    // and any marking since once more.
    if (self->lastVolumeFlushFailed_ || self->writeDecisions_ != self->headerCleanWrites_ ||
        self->dirtySegCount() != 0 || self->dirtyBesidesPinnedSegment0() || self->deviceGivenUp_) {
        return;
    }
    self->md_.markCacheClean(QobEvent{});
}

// The PRB counts cover the Host list only: a dirty frame of another list
// (boot, high priority, the firmware's) is found in the frame table. Only
// the pinned frame of segment 0 may stay dirty under a clean mark.
bool NvCacheManager::dirtyBesidesPinnedSegment0() const {
    for (ULONG f = 0; f < usableFrames; ++f) {
        const NvCacheFrameHdr* frame = frameHdr(f);
        if (!frame->dirty() || isFreeKey(frame->segment)) continue;
        if (frame->segment == 0 && frame->frameType() == NvPinned) continue;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- a lost cache device

bool NvCacheManager::cacheDeviceLost() const {
    const RaidDev* device = engine_->findNvCacheVolume();
    if (device == nullptr || device->volume == nullptr) return true;
    const RaidMap* map = device->volume->lowMap;
    if (map == nullptr || map->state == kRaidMapFailed) return true;
    // A stripe without redundancy has lost its data with any member, even
    // before a request to it has found out.
    if (map->level == 0) {
        const LONG members = map->memberCount < kRaidMapMaxMembers ? map->memberCount : kRaidMapMaxMembers;
        for (LONG i = 0; i < members; ++i) {
            const Disk* member = map->members[i].disk;
            if (map->members[i].failed != 0 || member == nullptr ||
                (member->flags & (DiskFlag::Failed | DiskFlag::Usable | DiskFlag::Detected)) !=
                    (DiskFlag::Usable | DiskFlag::Detected)) {
                return true;
            }
        }
    }
    const Disk* disk = md_.cacheDisk();
    return disk != nullptr && (disk->flags & DiskFlag::Failed) != 0;
}

void NvCacheManager::failCacheDevice(const char* why) {
    if (deviceGivenUp_ || client_ == nullptr || modeBridge_ == nullptr) return;
    deviceGivenUp_ = true;
    whyUnavailable_ = why;
    host::logPrint(2, "NvCacheMgr::failCacheDevice: %s", why);
    NvCacheModeMgr& modes = modeBridge_->modes();
    modeBridge_->failCacheDisk();
    const short mode = modes.mode();
    if (mode == NvCacheModeOff || mode == NvCacheModeSafeToOff || mode == NvCacheModeHasFailed ||
        mode == NvCacheModeDisabledPerf || mode == NvCacheModeDisabledSafe) {
        return;
    }
    // Off: a write-back cache destages what it can still read first, and a
    // frame it cannot read ends the transition in HasFailed.
    modes.errorForcedModeChange(NvCacheModeOff);
}
