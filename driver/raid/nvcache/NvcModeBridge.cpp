#include "raid/nvcache/NvcModeBridge.h"

#include <string.h>

#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/config/CfgArray.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcJobBridge.h"
#include "raid/nvcache/NvcPowerBridge.h"
#include "raid/volume/RaidDev.h"

NvcModeBridge::NvcModeBridge(NvCacheManager* manager, RaidQob* engine)
    : mgr_(manager), engine_(engine), modes_(this), wiper_(this) {}

// ---------------------------------------------------------------- the mode manager's needs

NvcFrameCounts& NvcModeBridge::frameCounts() {
    mgr_->counts_.usableFrames = mgr_->usableFrames;
    return mgr_->counts_;
}

void NvcModeBridge::setLayerMode(short mode) {
    if (mgr_->client() != nullptr) mgr_->client()->setMode(mode);
    mgr_->updateReqsDisabled();
}

NvCacheControlData& NvcModeBridge::headerImage() { return mgr_->md_.image(); }

void NvcModeBridge::writeHeader(const QobEvent& done) {
    mgr_->md_.writeCacheMdHdr(done.callback != nullptr ? done : QobEvent{&NvcModeBridge::nothing, this, 0});
}

NvcCachedVolumeInfo NvcModeBridge::cachedVolume() {
    NvcCachedVolumeInfo info{};
    RaidDev* volume = mgr_->client() != nullptr ? mgr_->client()->accelerated() : engine_->findNvCachedRaidDev();
    const CfgRaidDev* config = volume != nullptr ? volume->config : nullptr;
    const RaidDev* device = engine_->findNvCacheVolume();
    const CfgRaidDev* deviceConfig = device != nullptr ? device->config : nullptr;
    if (deviceConfig != nullptr) {
        // The cache device's configuration names the volume it accelerates.
        info.arrayFamily = deviceConfig->nvCachedFamily;
        info.volumeId = static_cast<USHORT>(deviceConfig->nvCachedSequence);
    }
    if (config != nullptr) {
        static_assert(sizeof(info.name) <= sizeof(config->name));
        memcpy(info.name, config->name, sizeof(info.name));
        info.name[sizeof(info.name) - 1] = '\0';
    }
    return info;
}

bool NvcModeBridge::engineHasNuvellVolume() { return false; }

// The volume's configuration keeps the mode across restarts; the change
// itself is then carried out from the worker, as a configuration request's
// answer would be.
void NvcModeBridge::requestVolumeMode(short mode) {
    RaidDev* volume = mgr_->client() != nullptr ? mgr_->client()->accelerated() : nullptr;
    const QobEvent apply{&NvcModeBridge::applyVolumeMode, this, static_cast<ULONG_PTR>(static_cast<USHORT>(mode))};
    if (volume != nullptr && volume->config != nullptr) {
        volume->config->cacheMode = static_cast<USHORT>(mode);
        if (volume->array != nullptr && volume->array->mpbMgr != nullptr) {
            volume->array->mpbMgr->storeMpbAfter(apply, kMpbStoreConfigChange);
            return;
        }
    }
    engine_->eventQueue().post(apply);
}

void NvcModeBridge::applyVolumeMode(void* context, ULONG_PTR word) {
    auto* self = static_cast<NvcModeBridge*>(context);
    const auto mode = static_cast<short>(static_cast<USHORT>(word));
    const short now = self->modes_.mode();
    if (mode == now) return;
    switch (mode) {
    case NvCacheModeOff:
    case NvCacheModeSafe:
    case NvCacheModeHasFailed:
        // The end of a change the mode manager already decided.
        if (now == NvCacheModeSafeToOff || now == NvCacheModePerformanceToSafe || mode == NvCacheModeHasFailed) {
            self->modes_.setMode(mode);
            return;
        }
        self->modes_.processModeChangeCmd(mode);
        return;
    case NvCacheModePerformanceToOff:
        if (now == NvCacheModePerformanceToSafe) {
            // A failure forces Off while the cache was already leaving
            // write-back: the destaging goes on and ends in Off instead.
            self->modes_.setMode(mode);
        }
        self->modes_.processModeChangeCmd(mode);
        return;
    default:
        self->modes_.processModeChangeCmd(mode);
        return;
    }
}

bool NvcModeBridge::convertVolToDisk() {
    host::logPrint(3, "NvCacheModeMgr::convertVolToDisk: the volume stays a volume");
    return false;
}

void NvcModeBridge::enableArrayWriteCache() {
    host::logPrint(4, "NvCacheModeMgr::enableArrayWriteCache: member write caches follow the array's policy");
}

void NvcModeBridge::leaveAlwaysOnPowerMode() {}

void NvcModeBridge::updatePowerPolicy() {
    if (mgr_->powerSavings() != nullptr) mgr_->powerSavings()->updatePowerPolicy();
}

void NvcModeBridge::announceCachedVolume() { host::updateCachedVolumeTargets(engine_->host()); }

void NvcModeBridge::failCacheDisk() {
    Disk* disk = mgr_->md_.cacheDisk();
    if (disk != nullptr) disk->flags |= DiskFlag::Failed;
    host::logPrint(2, "NvCacheMgr::failCacheDevice: the cache device is given up");
}

void NvcModeBridge::failCachedVolume() {
    RaidDev* volume = mgr_->client() != nullptr ? mgr_->client()->accelerated() : nullptr;
    host::logPrint(2, "NvCacheMgr::failCachedVolume: the accelerated volume lost data only the cache held");
    if (volume != nullptr && volume->config != nullptr) volume->config->cacheMode = NvCacheModeHasFailed;
}

void NvcModeBridge::startSmartPolling() {
    host::logPrint(4, "NvCacheModeMgr::startSmartPolling: watching the cache drive's health");
}

void NvcModeBridge::writeSystemEvent(ULONG messageId, const char* text) {
    host::logPrint(3, "NvCacheModeMgr: event %08lx: %s", static_cast<unsigned long>(messageId), text);
}

void NvcModeBridge::queueDestageIfNeeded(NvCacheFrameHdr* frame) {
    if (!frame->dirty()) return;
    const QobEvent done{&NvCacheManager::cleanDone, mgr_, 0};
    if (mgr_->cleanFrame(frame, &done) == NvcCleanResult::DestageQueued) mgr_->noteCleaningStarted();
}

void NvcModeBridge::invalidateFrame(NvCacheFrameHdr* frame) { mgr_->invalidateSectors(frame, 0, kNvcSectorsPerFrame); }

// ---------------------------------------------------------------- the transition's clean

void NvcModeBridge::startTransitionClean(const QobEvent& done) {
    cleanDone_ = done;
    if (cleanRunning_) return;  // the running walk ends with the new waiter
    cleanRunning_ = true;
    passes_ = 0;
    cleanPass();
}

void NvcModeBridge::cleanPassEvent(void* self, ULONG_PTR) { static_cast<NvcModeBridge*>(self)->cleanPass(); }

// Queues a destage for every dirty frame that can take one now; frames that
// are busy are tried again once the destages out have ended. A pass that
// can queue nothing more ends the walk: what is still dirty is for the mode
// manager to judge. A bad frame gets its destage in the first pass only:
// what could be read of it went out then, and a frame whose reads keep
// failing must not keep the walk going for ever.
void NvcModeBridge::cleanPass() {
    queuedThisPass_ = false;
    busyThisPass_ = false;
    const bool firstPass = passes_++ == 0;
    if (firstPass) idlePasses_ = 0;
    dirtyAtPass_ = dirtyFramesNow();
    for (ULONG n = 0; n < mgr_->usableFrames; ++n) {
        NvCacheFrameHdr* frame = mgr_->frameHdr(n);
        if (!frame->dirty() || mgr_->isFreeKey(frame->segment) || (frame->bad() && !firstPass)) continue;
        const QobEvent done{&NvcModeBridge::frameDestaged, this, 0};
        const NvcCleanResult result = mgr_->cleanFrame(frame, &done);
        if (result == NvcCleanResult::DestageQueued) {
            ++cleansOut_;
            queuedThisPass_ = true;
            mgr_->noteCleaningStarted();
        } else if (result == NvcCleanResult::Busy || result == NvcCleanResult::NoResources) {
            busyThisPass_ = true;
        }
    }
    if (cleansOut_ != 0) return;
    // A dirty frame that host jobs hold is not left behind: the walk goes on
    // when the frame jobs next go idle.
    if (busyThisPass_) {
        waitingForIdle_ = true;
        return;
    }
    finishClean();
}

void NvcModeBridge::framesWentIdle() {
    if (!waitingForIdle_) return;
    waitingForIdle_ = false;
    engine_->eventQueue().post(QobEvent{&NvcModeBridge::cleanPassEvent, this, 0});
}

void NvcModeBridge::frameDestaged(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcModeBridge*>(context);
    self->mgr_->noteCleaningEnded();
    ++self->mgr_->counts_.transitionProgress;
    if (--self->cleansOut_ != 0) return;
    // Destages that keep failing without marking their frames bad (a drive
    // that answers nothing) must not keep the walk going for ever: after a
    // few passes that left as many frames dirty as before, what is left is
    // for the mode manager to judge.
    const ULONG dirty = self->dirtyFramesNow();
    self->idlePasses_ = dirty < self->dirtyAtPass_ ? 0 : self->idlePasses_ + 1;
    if (self->idlePasses_ >= kMaxPassesWithoutProgress) {
        self->finishClean();
        return;
    }
    // Frames written or busy meanwhile get another pass.
    if (self->queuedThisPass_ || self->busyThisPass_) {
        self->engine_->eventQueue().post(QobEvent{&NvcModeBridge::cleanPassEvent, self, 0});
    } else {
        self->finishClean();
    }
}

void NvcModeBridge::finishClean() {
    // What was destaged must be on the volume's media before the mode that
    // follows relies on it.
    if (!mgr_->flushAcceleratedVolume(QobEvent{&NvcModeBridge::volumeFlushed, this, 0})) volumeFlushed(this, 0);
}

ULONG NvcModeBridge::dirtyFramesNow() const {
    ULONG dirty = 0;
    for (ULONG n = 0; n < mgr_->usableFrames; ++n) {
        const NvCacheFrameHdr* frame = mgr_->frameHdr(n);
        if (frame->dirty() && !mgr_->isFreeKey(frame->segment)) ++dirty;
    }
    return dirty;
}

void NvcModeBridge::volumeFlushed(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcModeBridge*>(context);
    self->cleanRunning_ = false;
    // The mode manager judges the transition by the dirty count: taken from
    // the frames themselves, so that a frame loaded dirty, or dirty in a PRB
    // whose count is not kept, is never left behind as if clean.
    self->mgr_->counts_.dirtyFrames = self->dirtyFramesNow();
    const QobEvent done = self->cleanDone_;
    self->cleanDone_ = QobEvent{};
    if (done.callback != nullptr) self->engine_->eventQueue().post(done);
}

// ---------------------------------------------------------------- the wiper's needs

NvCacheMdView* NvcModeBridge::metadata() { return &mgr_->md_; }

NvCacheFrameCursor NvcModeBridge::firstFrameCursor() {
    NvCacheFrameCursor cursor{};
    cursor.frames = mgr_->frameHdr(0);
    cursor.usableFrames = mgr_->usableFrames;
    cursor.frameBaseNba = mgr_->md_.image().layout.firstFrameNba;
    cursor.framesVisited = 0;
    cursor.sector = 0;
    cursor.current = mgr_->usableFrames != 0 ? cursor.frames : nullptr;
    return cursor;
}

NvcFrameActivity NvcModeBridge::frameActivity(NvCacheFrameHdr* frame) {
    // Frame requests are taken when work arrives: a frame without one is idle.
    NvcJobBridge* jobs = mgr_->frameJobs();
    return jobs != nullptr && jobs->frameBusy(frame) ? NvcFrameActivity::Busy : NvcFrameActivity::Idle;
}

bool NvcModeBridge::queueWipe(NvCacheFrameHdr* frame, const NvcSectorRun& run, const QobEvent& done) {
    NvcJobBridge* jobs = mgr_->frameJobs();
    const ULONG64 frameNba = mgr_->md_.image().layout.firstFrameNba + ULONG64{kNvcSectorsPerFrame} * mgr_->frameNumber(frame);
    if (jobs == nullptr || run.nba < frameNba || run.nba - frameNba >= kNvcSectorsPerFrame) return false;
    return jobs->queueWipe(frame, static_cast<ULONG>(run.nba - frameNba), run.sectors, done);
}

void NvcModeBridge::markFrameBad(NvCacheFrameHdr* frame) {
    modes_.markFrameBad(frame, true, kNvcMediaErrorDetail, false);
}
