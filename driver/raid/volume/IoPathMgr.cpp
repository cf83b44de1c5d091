#include "raid/volume/IoPathMgr.h"

#include <new>
#include <string.h>

#include "raid/cache/CacheMgr.h"
#include "raid/cache/IoCoalescer.h"
#include "raid/cache/VolCache.h"

#include "raid/config/CfgFromMpb.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

bool conditionalChecks() { return engineGlobals().conditionalChecksForRelease != 0; }

void resetCompletion(QobIoReq* request, QobIoCallback callback, void* context) {
    request->completionDepth = 1;
    request->completionCallbacks[0] = callback;
    request->completionContexts[0] = context;
}

const char* volumeName(const RaidDev* volume) { return volume != nullptr ? volume->name : ""; }

}  // namespace

// ---------------------------------------------------------------- SeqStreamDetector

void SeqStreamDetector::reset(ULONG stripBlocks) {
    unitSize = 1024;
    unitShift = 10;
    unitMask = ~static_cast<ULONG>(0x3FF);
    strip = stripBlocks;
    enabled = true;
    for (Slot& slot : slots) {
        if (slot.lastUnit != kEmpty) {
            slot.score = 0;
            slot.lastUnit = kEmpty;
            slot.sequential = false;
        }
    }
    activeStreams = 0;
}

void SeqStreamDetector::emptySlot(ULONG i) {
    Slot& slot = slots[i];
    slot.score = 0;
    if (slot.lastUnit == kEmpty) {
        return;
    }
    slot.lastUnit = kEmpty;
    if (!slot.sequential) {
        return;
    }
    slot.sequential = false;
    --activeStreams;
    if (activeStreams == 1) {
        for (ULONG j = 0; j < kSlots; ++j) {
            if (slots[j].sequential) {
                lastHit = static_cast<LONG>(j);
                break;
            }
        }
    }
}

bool SeqStreamDetector::sequentialHit(Slot& slot, ULONG64 unit) {
    const LONG64 ahead = static_cast<LONG64>(unit - slot.lastUnit);
    if (slot.sequential && ahead >= 0 && ahead <= 3) {
        slot.lastUnit = unit;
        return true;
    }
    const LONG64 behind = static_cast<LONG64>(slot.lastUnit - unit);
    return behind >= 0 && behind <= 3;
}

LONG SeqStreamDetector::check(ULONG64 lba, ULONG sectors) {
    const ULONG64 prev = lba - 1;
    const ULONG64 last = lba + sectors - 1;
    // The sector before the volume's first lies in the unit before unit 0
    // (one below it, modulo 2^64), so that a stream from LBA 0 is followed
    // like any other rather than leaving a slot at a unit no request reaches.
    const ULONG64 first = static_cast<ULONG64>(static_cast<LONG64>(prev) >> unitShift);
    bool withinUnit = (prev & unitMask) == (last & unitMask);
    if (!withinUnit) {
        const LONG span = static_cast<LONG>((last >> unitShift) - first);
        if (span > 0) {
            const LONG result = update(first, static_cast<ULONG64>(span - 1));
            if (result == kStreamOpened || result == kContinuesStream) {
                return result;
            }
            return activeStreams == 0 ? kCrossingNoStream : kNotSequential;
        }
        withinUnit = true;
    }
    if (activeStreams == 0) {
        return kNotSequential;
    }
    if (activeStreams == 1) {
        if (lastHit < 0 || lastHit >= static_cast<LONG>(kSlots)) {
            return kNotSequential;
        }
        return sequentialHit(slots[lastHit], first) ? kContinuesStream : kNotSequential;
    }
    for (Slot& slot : slots) {
        if (slot.sequential && sequentialHit(slot, first)) {
            return kContinuesStream;
        }
    }
    return kNotSequential;
}

LONG SeqStreamDetector::update(ULONG64 first, ULONG64 extra) {
    enum Outcome { Neither, Freed, Duplicate };
    const ULONG64 end = first + extra;
    const LONG step = static_cast<LONG>(15 * (extra + 1));
    Outcome outcome = Neither;
    LONG freeSlot = -1;
    for (ULONG i = 0; i < kSlots; ++i) {
        Slot& slot = slots[i];
        if (first == slot.lastUnit + 1) {
            slot.lastUnit = end;
            slot.score = slot.score + step < kMaxScore ? slot.score + step : kMaxScore;
            settle(i, outcome == Duplicate);
            if (slot.score < kSequentialScore) {
                return kNotSequential;
            }
            if (slot.sequential) {
                return kContinuesStream;
            }
            slot.sequential = true;
            ++activeStreams;
            lastHit = static_cast<LONG>(i);
            return kStreamOpened;
        }
        if (slot.sequential && (first == slot.lastUnit || first == slot.lastUnit + 2)) {
            slot.lastUnit = end;
            slot.score = slot.score + step < kMaxScore ? slot.score + step : kMaxScore;
            settle(i, outcome == Duplicate);
            return kContinuesStream;
        }
        slot.score = slot.score > 0 ? slot.score - 1 : 0;
        if (slot.score == 0) {
            freeSlot = static_cast<LONG>(i);
            emptySlot(i);
            outcome = Freed;
        } else if (slot.lastUnit == end) {
            outcome = Duplicate;
        } else {
            outcome = Neither;
        }
    }
    if (outcome != Freed || freeSlot < 0) {
        return kNotSequential;
    }
    Slot& slot = slots[freeSlot];
    slot.firstUnit = first;
    slot.lastUnit = end;
    slot.score = 15;
    slot.sequential = false;
    settle(static_cast<ULONG>(freeSlot), false);
    return kNotSequential;
}

void SeqStreamDetector::settle(ULONG k, bool duplicateNoted) {
    const ULONG64 kept = slots[k].lastUnit;
    if (duplicateNoted) {
        for (ULONG j = 0; j < k; ++j) {
            if (slots[j].lastUnit == kept) {
                emptySlot(j);
            }
        }
    }
    for (ULONG j = k + 1; j < kSlots; ++j) {
        Slot& slot = slots[j];
        slot.score = slot.score > 0 ? slot.score - 1 : 0;
        if (slot.sequential && slot.score == 0) {
            emptySlot(j);
        } else if (slot.lastUnit == kept) {
            emptySlot(j);
        }
    }
}

// ---------------------------------------------------------------- FlushSyncInfo

bool FlushSyncInfo::grantNext(RaidQob* engine) {
    QueuedQobEvent* waiter = waiters.head;
    if (waiter != nullptr) {
        waiters.head = waiter->next;
        if (waiters.head == nullptr) {
            waiters.tail = nullptr;
        }
        ++holders;
        if (waiter->event.callback != nullptr && !engine->eventQueue().post(waiter->event)) {
            host::logPrint(2, "FlushSyncInfo::grantNext: the grant of '%s' could not be posted", volumeName(volume));
            qobAbort(kQobAbortEngineCheck);
        }
        engine->addFreeEvents(waiter, 1);
    }
    if (holders != 0) {
        state = Held;
        return true;
    }
    state = Idle;
    return false;
}

// ---------------------------------------------------------------- construction

IoPathMgr::LayerPlaces IoPathMgr::takeLayerPlaces(RaidQob* engine) {
    LayerPlaces places{};
    places.readStream = MemoryMgr::memAlloc(engine, sizeof(SeqStreamDetector));
    places.writeStream = MemoryMgr::memAlloc(engine, sizeof(SeqStreamDetector));
    // The IoCoalescer is built when the engine has its pool of coalesced
    // requests.
    if (engine->coalescerPool != nullptr) {
        places.coalescer = MemoryMgr::memAlloc(engine, sizeof(IoCoalescer));
    }
    return places;
}

IoPathMgr::IoPathMgr(RaidQob* engineArg, RaidDev* raidDev, const LayerPlaces& places)
    : engine(engineArg),
      readStream(nullptr),
      writeStream(nullptr),
      coalescer(nullptr),
      nvCache(nullptr),
      volCache(nullptr),
      volume(raidDev),
      activeReqCount(0),
      pendingHead(nullptr),
      pendingTail(nullptr),
      blockPendingIoReqsQueue(false),
      flushSync{},
      markerQueued(false),
      internalFlushIssued(false),
      internalFlushResult{},
      buildDone{},
      layerFlags(0) {
    flushSyncReq.init();
    flushSyncReq.command = QobIoCmd::FlushSyncMarker;
    flushIoReq.init();
    flushSync.volume = raidDev;

    // A layer whose allocation failed stays null.
    SeqStreamDetector** detectors[2] = {&readStream, &writeStream};
    void* const detectorPlaces[2] = {places.readStream, places.writeStream};
    for (ULONG i = 0; i < 2; ++i) {
        if (detectorPlaces[i] != nullptr) {
            memset(detectorPlaces[i], 0, sizeof(SeqStreamDetector));
            *detectors[i] = static_cast<SeqStreamDetector*>(detectorPlaces[i]);
        }
    }
    if (places.coalescer != nullptr) {
        coalescer = new (places.coalescer) IoCoalescer(engine, raidDev);
    }
    if (engine->cacheMgr != nullptr) {
        volCache = engine->cacheMgr->volCacheFor(raidDev);
    }

    // A new path takes requests but dispatches nothing until the volume first
    // becomes Active and ends this quiesce with resumeIo.
    appendPending(&flushSyncReq);
    markerQueued = true;
    processPendingHostReqs();
    flushSync.state = FlushSyncInfo::Held;
    flushSync.holders = 1;
}

// ---------------------------------------------------------------- the table

void IoPathMgr::read(QobIoReq* request) { submit(request); }
void IoPathMgr::write(QobIoReq* request) { submit(request); }
void IoPathMgr::writeLong(QobIoReq* request) { submit(request); }
void IoPathMgr::trim(QobIoReq* request) { submit(request); }
void IoPathMgr::cacheFlush(QobIoReq* request) { submit(request); }
void IoPathMgr::powerMgmt(QobIoReq* request) { submit(request); }
void IoPathMgr::shutdown(QobIoReq* request) { submit(request); }
void IoPathMgr::deviceReset(QobIoReq* request) { submit(request); }
void IoPathMgr::lunReset(QobIoReq* request) { submit(request); }
void IoPathMgr::passThrough(QobIoReq* request) { submit(request); }

void IoPathMgr::stop(QobIoReq* request) {
    host::logPrint(4, "IoPathMgr::stop: IoPathMgr::stop(), runtimeStarted: %x", static_cast<unsigned>(runtimeStarted));
    if (runtimeStarted != IoTargetRun::Started) {
        return request->completeIo();
    }
    runtimeStarted = IoTargetRun::Stopping;
    if (!request->pushCompletion(&IoPathMgr::stopCompleted, this)) {
        runtimeStarted = IoTargetRun::Stopped;
        return request->completeIo();
    }
    passStop(request);
}

void IoPathMgr::start(QobIoReq* request) {
    host::logPrint(4, "IoPathMgr::start: IoPathMgr::start(), runtimeStarted: %x", static_cast<unsigned>(runtimeStarted));
    if (runtimeStarted != IoTargetRun::Stopped) {
        host::logPrint(4, "IoPathMgr::start: IoPathMgr::start(completeIo), runtimeStarted: %x",
                       static_cast<unsigned>(runtimeStarted));
        return request->completeIo();
    }
    runtimeStarted = IoTargetRun::Starting;
    if (!request->pushCompletion(&IoPathMgr::startCompleted, this)) {
        runtimeStarted = IoTargetRun::Started;
        return request->completeIo();
    }
    passStart(request);
}

void IoPathMgr::stopCompleted(void* context, QobIoReq* request) {
    host::logPrint(4, "IoPathMgr::stopCompleted: IoPathMgr::stopCompleted()");
    static_cast<IoPathMgr*>(context)->runtimeStarted = IoTargetRun::Stopped;
    request->completeIo();
}

void IoPathMgr::startCompleted(void* context, QobIoReq* request) {
    auto* self = static_cast<IoPathMgr*>(context);
    self->runtimeStarted = IoTargetRun::Started;
    if (self->hostIoTarget == nullptr) {
        // Stopped and started before it was ever built: the path still
        // waits for its first activation, which builds the chain and
        // releases the queue. Until then there is nothing to dispatch to.
        host::logPrint(4, "IoPathMgr::startCompleted: '%s' not built yet, the queue stays blocked",
                       volumeName(self->volume));
        request->completeIo();
        return;
    }
    host::logPrint(4, "IoPathMgr::startCompleted: IoPathMgr::startCompleted: unblock the queue");
    self->blockPendingIoReqsQueue = false;
    // The start is answered before the requests that waited for it run, so
    // that its own slot in activeReqCount is given back first.
    request->completeIo();
    self->processPendingHostReqs();
}

// ---------------------------------------------------------------- building the chain

bool IoPathMgr::volumeNvCached() const {
    // A volume is offered to the non-volatile cache when the engine has an
    // NvCacheMgr, the volume's configured cache mode is none of the off
    // modes (0, and the disabled 10 and 11) and the volume is not being
    // deleted. The manager still decides whether it takes the volume.
    if (engine->nvCacheMgr == nullptr || volume == nullptr || volume->deleted != 0 || volume->config == nullptr) {
        return false;
    }
    const USHORT mode = volume->config->cacheMode;
    return mode != 0 && mode != 10 && mode != 11;
}

bool IoPathMgr::volCacheWanted() const {
    if (engine->cacheMgr == nullptr || volCache == nullptr || volume == nullptr || volume->deleted != 0) {
        return false;
    }
    const CfgRaidDev* config = volume->config;
    if (config == nullptr || (config->policyHigh == 0 && config->policyLow == 0)) {
        return false;
    }
    if (volumeNvCached()) {
        return false;
    }
    // The cache device volume (the first of the engine's volumes that
    // carries the flag) never goes through the volatile cache.
    for (LONG i = 0; i < engine->raidDevSlotsInUse; ++i) {
        const RaidDev* other = engine->raidDevs[i];
        if (other != nullptr && other->config != nullptr &&
            (other->config->flags & CfgRaidDevFlag::NvCacheVolume) != 0) {
            return other != volume;
        }
    }
    return true;
}

void IoPathMgr::buildIoPath(const IoTargetDone& done) {
    buildDone = done;
    layerFlags = kPathBuilding;
    ULONG streamSize = 0;
    const RaidMap* map = volume != nullptr && volume->volume != nullptr ? volume->volume->lowMap : nullptr;
    if (map != nullptr) {
        streamSize = static_cast<ULONG>(map->level <= 1 ? map->stripBlocks : map->rowDataBlocks);
    }
    if (readStream != nullptr) readStream->reset(streamSize);
    if (writeStream != nullptr) writeStream->reset(streamSize);

    IoTarget* bottom = volume;
    if (volCacheWanted()) {
        return volCache->bind(bottom, IoTargetDone{&IoPathMgr::bindCoalescer, this, reinterpret_cast<ULONG_PTR>(volCache)});
    }
    bindCoalescer(this, reinterpret_cast<ULONG_PTR>(bottom));
}

void IoPathMgr::bindCoalescer(void* context, ULONG_PTR boundLayer) {
    auto* self = static_cast<IoPathMgr*>(context);
    IoTarget* chain = reinterpret_cast<IoTarget*>(boundLayer);
    if (self->volCache != nullptr && chain == self->volCache) {
        self->layerFlags |= kVolCacheBound;
    } else if (self->volCache != nullptr) {
        // Out of the chain now: nothing it held may be found later.
        static_cast<VolCache*>(self->volCache)->invalidateBlocks();
    }
    // The coalescer goes over the chain when the volume's coalescing
    // switches are on, it does not migrate and it is not cached on a
    // non-volatile device. It holds more back over a write-back cache, which
    // absorbs small writes anyway.
    auto* coalescer = static_cast<IoCoalescer*>(self->coalescer);
    const RaidDev* volume = self->volume;
    const RaidMap* map = volume != nullptr && volume->volume != nullptr ? volume->volume->lowMap : nullptr;
    if (coalescer != nullptr && map != nullptr && volume->config != nullptr &&
        (volume->config->flags & CfgRaidDevFlag::DefaultPair) == CfgRaidDevFlag::DefaultPair &&
        !volume->isMigrating() && volume->coalescerEligibility() != 1) {
        const bool writeBack = (self->layerFlags & kVolCacheBound) != 0 && volume->config->policyLow == 1;
        coalescer->thresholdDivisor = writeBack ? 8 : 2;
        coalescer->readCoalescing = true;
        coalescer->writeCoalescing = true;
        if (!coalescer->readGeometrySet) coalescer->setReadGeometry(map);
        if (!coalescer->writeGeometrySet) coalescer->setWriteGeometry(map);
        return coalescer->bind(chain, IoTargetDone{&IoPathMgr::bindNvCache, self, reinterpret_cast<ULONG_PTR>(coalescer)});
    }
    bindNvCache(self, boundLayer);
}

void IoPathMgr::bindNvCache(void* context, ULONG_PTR boundLayer) {
    auto* self = static_cast<IoPathMgr*>(context);
    IoTarget* chain = reinterpret_cast<IoTarget*>(boundLayer);
    if (self->coalescer != nullptr && chain == self->coalescer) {
        self->layerFlags |= kCoalescerBound;
    }
    if (self->volumeNvCached()) {
        if (self->nvCache == nullptr) self->nvCache = self->engine->nvCacheMgr->layerFor(self->volume);
        if (self->nvCache != nullptr) {
            return self->nvCache->bind(chain,
                                       IoTargetDone{&IoPathMgr::bindTop, self, reinterpret_cast<ULONG_PTR>(self->nvCache)});
        }
    }
    bindTop(self, boundLayer);
}

void IoPathMgr::bindTop(void* context, ULONG_PTR boundLayer) {
    auto* self = static_cast<IoPathMgr*>(context);
    IoTarget* chain = reinterpret_cast<IoTarget*>(boundLayer);
    if (self->nvCache != nullptr && chain == self->nvCache) {
        self->layerFlags |= kNvCacheBound;
        // Here the volume's configured cache mode is applied to the cache
        // device's metadata (NvCacheModeMgr).
    }
    // An NvCache that stayed unbound but is still attached to the NvCacheMgr
    // is detached first, and this step continues when that completes.
    self->IoTarget::bind(chain, self->buildDone);
}

// ---------------------------------------------------------------- the queue

void IoPathMgr::appendPending(QobIoReq* request) {
    request->queueLink = nullptr;
    if (pendingTail == nullptr) {
        pendingHead = request;
    } else {
        pendingTail->queueLink = request;
    }
    pendingTail = request;
}

void IoPathMgr::pushPendingFront(QobIoReq* request) {
    request->queueLink = pendingHead;
    pendingHead = request;
    if (pendingTail == nullptr) {
        pendingTail = request;
    }
}

QobIoReq* IoPathMgr::popPending() {
    QobIoReq* request = pendingHead;
    if (request != nullptr) {
        pendingHead = request->queueLink;
        if (pendingHead == nullptr) {
            pendingTail = nullptr;
        }
        request->queueLink = nullptr;
    }
    return request;
}

void IoPathMgr::queueMarker() {
    markerQueued = true;
    appendPending(&flushSyncReq);
}

void IoPathMgr::submitCb(void* ioPathMgr, ULONG_PTR request) {
    static_cast<IoPathMgr*>(ioPathMgr)->submit(reinterpret_cast<QobIoReq*>(request));
}

bool IoPathMgr::submitFromDisk(void* ioPathMgr, QobIoReq* request) {
    request->hostRequest = nullptr;
    auto* self = static_cast<IoPathMgr*>(ioPathMgr);
    if (self->passesSuspendedQueue(request)) {
        self->submitPastQueue(request);
    } else {
        self->submit(request);
    }
    return true;
}

// The cache's own requests to its cache device volume while a suspend holds
// that volume's queue. The accelerated volume's stop saves the cache's
// metadata only once every array is locked; a cache device volume on one
// drive takes those requests straight to the drive, past its whole path. On
// several drives they take the volume's path, so they go past the held queue
// to the volume the same way, or the save, and the suspend with it, would
// wait for ever.
bool IoPathMgr::passesSuspendedQueue(const QobIoReq* request) const {
    if (!blockPendingIoReqsQueue || engine->suspending == 0 || hostIoTarget == nullptr ||
        runtimeStarted != IoTargetRun::Started) {
        return false;
    }
    return request->command == QobIoCmd::Read || request->command == QobIoCmd::Write ||
           request->command == QobIoCmd::Synchronize;
}

void IoPathMgr::submitPastQueue(QobIoReq* request) {
    engine->incrQobIos();
    resetCompletion(request, &IoPathMgr::completeIo, this);
    ++activeReqCount;
    if (request->command == QobIoCmd::Read) {
        hostIoTarget->read(request);
    } else if (request->command == QobIoCmd::Write) {
        hostIoTarget->write(request);
    } else {
        hostIoTarget->cacheFlush(request);
    }
}

void IoPathMgr::submit(QobIoReq* request) {
    engine->incrQobIos();
    resetCompletion(request, &IoPathMgr::completeIo, this);
    switch (request->command) {
        case QobIoCmd::MemberPassThrough:
            request->completionCallbacks[0] = &IoPathMgr::completePassThrough;
            if (hostIoTarget != nullptr) {
                return hostIoTarget->passThrough(request);
            }
            break;
        case QobIoCmd::StartStopUnit:
            if (request->byteCount != 0) {
                ++activeReqCount;
                return start(request);
            }
            break;
        case QobIoCmd::VolumeStop:
        case QobIoCmd::Synchronize:
            request->completionCallbacks[0] = &IoPathMgr::quiescedCmdDone;
            break;
        case QobIoCmd::LunReset:
        case QobIoCmd::DeviceReset:
            destroyPendingHostReqs(request->command == QobIoCmd::LunReset ? QobIoDetail::LunReset
                                                                          : QobIoDetail::DeviceReset);
            // The reset goes before a quiesce marker the destroy put back,
            // so a waiting quiesce follows the reset instead of holding it.
            pushPendingFront(request);
            return processPendingHostReqs();
        default:
            break;
    }
    appendPending(request);
    processPendingHostReqs();
}

void IoPathMgr::streamCheck(SeqStreamDetector* detector, QobIoReq* request) {
    if ((layerFlags & kCoalescerBound) == 0 || detector == nullptr ||
        (request->requestFlags & QobIoFlag::WriteLong) != 0) {
        return;
    }
    if (detector->check(request->lba, request->byteCount / 512) == SeqStreamDetector::kContinuesStream) {
        request->requestFlags |= QobIoFlag::Sequential;
    }
}

bool IoPathMgr::volumeChecks(QobIoReq* request) {
    const RaidMap* map = volume->volume != nullptr ? volume->volume->lowMap : nullptr;
    if (map != nullptr && map->state == kRaidMapFailed) {
        volume->failIo(request, QobIoDetail::MediumError);
        return false;
    }
    if (volume->capacityChanged != 0) {
        volume->capacityChanged = 0;
        volume->failIo(request, QobIoDetail::RaidDevBlocked);
        return false;
    }
    return true;
}

void IoPathMgr::processPendingHostReqs() {
    if (dispatching) {
        // From a completion inside a dispatch below: the loop further up
        // makes another pass once that dispatch has returned.
        dispatchAgain = true;
        return;
    }
    dispatching = true;
    do {
        dispatchAgain = false;
        dispatchPending();
    } while (dispatchAgain);
    dispatching = false;
}

void IoPathMgr::dispatchPending() {
    if (blockPendingIoReqsQueue) {
        host::logPrint(4, "%s: '%s', the queue is blocked", "IoPathMgr::processPendingHostReqs", volumeName(volume));
        return;
    }
    // A completion inside a dispatch may run the queue itself and leave it
    // blocked; the loop looks again before every request.
    while (!blockPendingIoReqsQueue) {
        QobIoReq* request = popPending();
        if (request == nullptr) {
            return;
        }
        switch (request->command) {
            case QobIoCmd::Read:
                streamCheck(readStream, request);
                ++activeReqCount;
                if (volumeChecks(request)) hostIoTarget->read(request);
                break;
            case QobIoCmd::Write:
                streamCheck(writeStream, request);
                ++activeReqCount;
                if (volumeChecks(request)) hostIoTarget->write(request);
                break;
            case QobIoCmd::WriteLong:
                ++activeReqCount;
                if (volumeChecks(request)) hostIoTarget->writeLong(request);
                break;
            case QobIoCmd::Trim:
                ++activeReqCount;
                if (volumeChecks(request)) {
                    if (volume->isTrimSupported() != 0) {
                        hostIoTarget->trim(request);
                    } else {
                        request->setIoStatus(kQobStatusSuccess, QobIoDetail::None);
                        completeIo(this, request);
                    }
                }
                break;
            case QobIoCmd::Shutdown:
                ++activeReqCount;
                hostIoTarget->shutdown(request);
                break;
            case QobIoCmd::Synchronize:
                if (!currentlyQuiesced(request)) {
                    return;
                }
                ++activeReqCount;
                quiescedCmdDone(this, request);
                break;
            case QobIoCmd::StartStopUnit:
            case QobIoCmd::VolumeStop: {
                const bool flushAnswers = internalFlushIssued;
                if (!currentlyQuiesced(request)) {
                    return;
                }
                ++activeReqCount;
                if (flushAnswers && internalFlushResult.status != kQobStatusSuccess) {
                    return refuseStop(request);
                }
                stop(request);
                return;
            }
            case QobIoCmd::FlushSyncMarker:
                if (!currentlyQuiesced(request)) {
                    return;
                }
                if (flushSync.state == FlushSyncInfo::Requested) {
                    flushSync.state = FlushSyncInfo::Granting;
                    flushSync.holders = 0;
                    if (!flushSync.grantNext(engine)) {
                        restartIo();
                    }
                }
                return;
            case QobIoCmd::LunReset:
                ++activeReqCount;
                hostIoTarget->lunReset(request);
                return;
            case QobIoCmd::DeviceReset:
                ++activeReqCount;
                hostIoTarget->deviceReset(request);
                return;
            case QobIoCmd::MemberPassThrough:
                // Its completion does not run the queue (it was never
                // counted), so what waits behind it is dispatched now.
                hostIoTarget->passThrough(request);
                break;
            default:
                host::logPrint(2, "IoPathMgr::processPendingHostReqs: Non-handled function ID on 'pendingReqs' queue");
                qobAbort(kQobAbortEngineCheck);
                failUnknown(request);
                break;
        }
    }
}

// A request the path has no dispatch for goes back to its sender as an
// invalid request, through the worker like every failed request.
void IoPathMgr::failUnknown(QobIoReq* request) {
    ++activeReqCount;
    if (!engine->eventQueue().post(&IoPathMgr::failUnknownCb, this, reinterpret_cast<ULONG_PTR>(request))) {
        failUnknownCb(this, reinterpret_cast<ULONG_PTR>(request));
    }
}

void IoPathMgr::failUnknownCb(void* context, ULONG_PTR requestWord) {
    (void)context;
    auto* request = reinterpret_cast<QobIoReq*>(requestWord);
    request->setIoStatus(kQobStatusError, QobIoDetail::InvalidRequest);
    request->completeIo();
}

bool IoPathMgr::currentlyQuiesced(QobIoReq* request) {
    if (activeReqCount == 0 && (internalFlushIssued || layerFlags == 0)) {
        // A synchronize is answered by the flush that was sent for it: one
        // that failed below must not come back GOOD.
        if (internalFlushIssued && request->command == QobIoCmd::Synchronize &&
            internalFlushResult.status != kQobStatusSuccess) {
            request->setIoStatus(internalFlushResult.status, internalFlushResult.detail);
        }
        internalFlushIssued = false;
        blockPendingIoReqsQueue = true;
        return true;
    }
    if (activeReqCount == 0) {
        if (flushIoReq.command != 0) {
            if (conditionalChecks()) {
                host::logPrint(2, "IoPathMgr::currentlyQuiesced: Double using flushIoReq!");
                qobAbort(kQobAbortEngineCheck);
            }
        } else {
            internalFlushIssued = true;
            internalFlushResult = {kQobStatusSuccess, QobIoDetail::None};
            flushIoReq.init();
            resetCompletion(&flushIoReq, &IoPathMgr::internalFlushDone, this);
            flushIoReq.command = request->command == QobIoCmd::Synchronize ? QobIoCmd::Synchronize : QobIoCmd::Flush;
            ++activeReqCount;
            pushPendingFront(request);
            hostIoTarget->cacheFlush(&flushIoReq);
            return false;
        }
    }
    pushPendingFront(request);
    return false;
}

// The flush a stop waited for did not put the volume's data on its members:
// the stop fails with the flush's answer, and nothing of the volume stops.
// Its requests run on, so that the host may flush again or stop once more.
void IoPathMgr::refuseStop(QobIoReq* request) {
    host::logPrint(3, "IoPathMgr::refuseStop: '%s' stop refused, the flush before it failed (status %u detail 0x%x)",
                   volumeName(volume), static_cast<unsigned>(internalFlushResult.status),
                   static_cast<unsigned>(internalFlushResult.detail));
    request->setIoStatus(internalFlushResult.status, internalFlushResult.detail);
    // The engine's stop unblocks the queue in its own completion
    // (quiescedCmdDone); the host's is answered by completeIo alone.
    if (request->completionDepth == 0 || request->completionCallbacks[request->completionDepth - 1] !=
                                             &IoPathMgr::quiescedCmdDone) {
        blockPendingIoReqsQueue = false;
    }
    request->completeIo();
}

void IoPathMgr::internalFlushDone(void* context, QobIoReq* request) {
    auto* self = static_cast<IoPathMgr*>(context);
    --self->activeReqCount;
    if (self->activeReqCount != 0 && conditionalChecks()) {
        host::logPrint(2,
                       "IoPathMgr::internalFlushDone: activeReqCount should always be zero after an internal flush "
                       "is completed!");
        qobAbort(kQobAbortEngineCheck);
    }
    self->internalFlushResult = request->ioStatus();
    request->command = 0;
    self->processPendingHostReqs();
}

// ---------------------------------------------------------------- quiesce for requesters

bool IoPathMgr::quiesceIo(const QobEvent& linkEvent) {
    if (runtimeStarted != IoTargetRun::Started) {
        if (linkEvent.callback != nullptr) {
            linkEvent.callback(linkEvent.argument1, linkEvent.argument2);
        }
        return true;
    }
    const LONG previous = flushSync.state;
    if (previous == FlushSyncInfo::Idle) {
        markerQueued = false;
    }
    QueuedQobEvent* record = engine->getFreeEvent();
    if (record == nullptr) {
        host::logPrint(2, "FlushSyncInfo::start out of linkEvents");
        // The requester is told rather than left waiting for a grant that
        // can never come.
        if (linkEvent.callback != nullptr &&
            !engine->eventQueue().post(linkEvent.callback, linkEvent.argument1, kQuiesceNotQueued)) {
            qobAbort(kQobAbortEngineCheck);
        }
        return false;
    }
    record->event = linkEvent;
    record->next = nullptr;
    if (flushSync.waiters.tail == nullptr) {
        flushSync.waiters.head = record;
    } else {
        flushSync.waiters.tail->next = record;
    }
    flushSync.waiters.tail = record;
    if (previous == FlushSyncInfo::Idle) {
        flushSync.state = FlushSyncInfo::Requested;
        if (!markerQueued) {
            queueMarker();
            processPendingHostReqs();
        }
    }
    return true;
}

void IoPathMgr::resumeIo() {
    if (flushSync.state != FlushSyncInfo::Granting && flushSync.state != FlushSyncInfo::Held) {
        return;
    }
    --flushSync.holders;
    if (flushSync.holders != 0 || flushSync.state != FlushSyncInfo::Held) {
        return;
    }
    if (flushSync.waiters.head != nullptr) {
        flushSync.state = FlushSyncInfo::Granting;
        if (!flushSync.grantNext(engine)) {
            restartIo();
        }
        return;
    }
    flushSync.state = FlushSyncInfo::Idle;
    restartIo();
}

void IoPathMgr::restartIo() {
    host::logPrint(4, "IoPathMgr::restartIo: '%s' hostIoTarget %p, blockPendingIoReqsQueue %u, activeReqCount %d",
                   volumeName(volume), static_cast<void*>(hostIoTarget), blockPendingIoReqsQueue ? 1u : 0u,
                   static_cast<int>(activeReqCount));
    if (hostIoTarget != nullptr) {
        hostIoTarget->stageFrames();
    }
    blockPendingIoReqsQueue = false;
    processPendingHostReqs();
}

// ---------------------------------------------------------------- resets

void IoPathMgr::destroyPendingHostReqs(USHORT detail) {
    bool markerRemoved = false;
    while (QobIoReq* request = popPending()) {
        if (request == &flushSyncReq) {
            markerRemoved = true;
            continue;
        }
        ++activeReqCount;
        resetCompletion(request, &IoPathMgr::completeFailedIo, this);
        volume->failIo(request, detail);
    }
    // A quiesce requester still waits for the marker: without it the grant
    // would never come.
    if (markerRemoved && flushSync.state == FlushSyncInfo::Requested) {
        queueMarker();
    }
}

// ---------------------------------------------------------------- completions

void IoPathMgr::finishIo(QobIoReq* request) {
    engine->decrQobIos();
    if (activeReqCount <= 0) {
        if (conditionalChecks()) {
            host::logPrint(2,
                           "IoPathMgr::completeIo: activeReqCount should always be greater than zero when completing "
                           "a command!");
            qobAbort(kQobAbortEngineCheck);
        }
    }
    --activeReqCount;
    if (request->finalCallback != nullptr) {
        request->finalCallback(request->finalContext, request);
    }
}

void IoPathMgr::completeIo(void* context, QobIoReq* request) {
    auto* self = static_cast<IoPathMgr*>(context);
    self->finishIo(request);
    self->processPendingHostReqs();
    // The last request of a volume a re-read found busy under a changed
    // layout: it is built from its new record once this request's own
    // completion has left the volume's objects.
    if (self->volume != nullptr && self->volume->rebuildOwed != 0 && self->activeReqCount == 0 &&
        self->pendingHead == nullptr) {
        self->engine->eventQueue().post(&CfgFromMpb::rebuildOwedEvent, self->volume, 0);
    }
}

void IoPathMgr::completeFailedIo(void* context, QobIoReq* request) {
    auto* self = static_cast<IoPathMgr*>(context);
    self->finishIo(request);
    // The queue is not run for each failed request, but once the last of
    // them is gone a request waiting for the path to be idle (a quiesce
    // marker, a synchronize) must get its turn.
    if (self->activeReqCount == 0 && self->pendingHead != nullptr) {
        self->processPendingHostReqs();
    }
}

void IoPathMgr::completePassThrough(void* context, QobIoReq* request) {
    auto* self = static_cast<IoPathMgr*>(context);
    self->engine->decrQobIos();
    if (request->finalCallback != nullptr) {
        request->finalCallback(request->finalContext, request);
    }
}

void IoPathMgr::quiescedCmdDone(void* context, QobIoReq* request) {
    auto* self = static_cast<IoPathMgr*>(context);
    if (!self->blockPendingIoReqsQueue && conditionalChecks()) {
        host::logPrint(2, "IoPathMgr::quiescedCmdDone: pendingIoReqs is not blocked as expected!");
        qobAbort(kQobAbortEngineCheck);
    }
    self->blockPendingIoReqsQueue = false;
    completeIo(self, request);
}
