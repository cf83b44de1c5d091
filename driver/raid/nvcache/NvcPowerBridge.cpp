#include "raid/nvcache/NvcPowerBridge.h"

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/volume/RaidDev.h"

namespace {

constexpr ULONG kSavingsAlways = 1;
constexpr ULONG kSavingsNever = 2;
// The analyzer's window must cover a minute to run on battery alone.
constexpr LONG kMinBatteryWindow = 59;
// The spin-down windows the header keeps.
constexpr ULONG kWindowMinute = 60;
constexpr ULONG kWindowTenMinutes = 600;
constexpr ULONG kWindowNever = 0xFFFFFFFF;

ULONG requestSectors(const QobIoReq* r) { return r->byteCount / 512 + ((r->byteCount % 512) != 0 ? 1 : 0); }

}  // namespace

NvcPowerBridge::NvcPowerBridge(NvCacheManager* manager, RaidQob* engine) : mgr_(manager), engine_(engine) {
    psm.host = this;
    analyzer.requestSpinDown = &NvcPowerBridge::askArray;
    analyzer.requestContext = this;
    timer.engine = engine;
    timer.requestPowerUpdate = &NvcPowerBridge::askArray;
    timer.requestContext = this;
    record.source = this;
    record.d3Timeout = engine->CsQelSemiAggressiveD3Timeout;
    record.maxD3Timeout = record.d3Timeout;
    // Without this record a stopped member of the array is not let into
    // runtime D3 and a woken one is not noted.
    engine->nvCachePower = &record;
}

RaidDev* NvcPowerBridge::volume() const { return layer_ != nullptr ? layer_->accelerated() : nullptr; }

void NvcPowerBridge::bindLayer(NvCache* layer) {
    if (layer == nullptr) return;
    if (layer_ != layer) unbindLayer();
    layer_ = layer;
    // The tap goes right below the layer, once; a layer bound again has
    // its lower target set anew by its bind.
    if (layer->hostIoTarget != this) {
        hostIoTarget = layer->hostIoTarget;
        layer->hostIoTarget = this;
    }
    if (analyzer.engine == nullptr && !analyzer.allocResources(engine_)) {
        host::logPrint(3, "PowerAnalyzer::allocResources: no memory for the power analyzer's ring\n");
    }
    RaidDev* v = volume();
    analyzer.volumeName = v != nullptr ? v->name : "";
    const LONG usable = static_cast<LONG>(mgr_->usableFrames);
    psm.setDefaults(mgr_->cleanAreaSize, mgr_->params().powerCleanAreaPlaySizeKb, usable,
                    engine_->CsQelAggressiveCleanAreaSize);
    updatePowerPolicy();
}

void NvcPowerBridge::unbindLayer() {
    analyzer.timerStop();
    timer.timerStop();
    if (engine_->intervalTimer != nullptr && engine_->intervalTimer->contains(&standbyEnd_)) {
        engine_->intervalTimer->removeEvent(&standbyEnd_);
    }
    if (layer_ != nullptr && layer_->hostIoTarget == this) layer_->hostIoTarget = hostIoTarget;
    layer_ = nullptr;
    policyInputs_ = 0xFFFFFFFF;
}

void NvcPowerBridge::updatePowerPolicy() {
    if (layer_ == nullptr) return;
    keepWindowInHeader();
    const LONG window = static_cast<LONG>(engine_->QobParam24);
    const ULONG enable = powerSavingsEnable();
    const bool analyze = !inConnectedStandby() && layerPerformanceMode() && enable != kSavingsNever && window > 0 &&
                         (enable == kSavingsAlways || ((onBattery() || runtimePowerMode() == 2) &&
                                                       window > kMinBatteryWindow));
    if (analyze) {
        if (analyzer.running == 0) {
            analyzer.window = window;
            analyzer.timerStart();
        }
    } else {
        analyzer.timerStop();
    }
    // The policy follows what it is chosen from; asked again with nothing
    // changed it would only repeat itself (a denial included).
    const ULONG inputs = (layerPerformanceMode() ? 0x1u : 0u) | (onBattery() ? 0x2u : 0u) |
                         (inConnectedStandby() ? 0x4u : 0u) | (quiescedOrSuspended() ? 0x8u : 0u) | (enable << 4) |
                         (runtimePowerMode() << 8);
    if (inputs == policyInputs_) return;
    policyInputs_ = inputs;
    psm.enablePowerPolicy();
}

// A window set through management since the header was last written goes
// into the header, so that the next start finds it there.
void NvcPowerBridge::restoreWindow(RaidQob* engine, const NvCacheControlData& header) {
    // A registry setting comes first.
    const ULONG saved = header.powerSavings;
    if (engine->QobParam24 == 0 && (saved == kWindowMinute || saved == kWindowTenMinutes)) engine->QobParam24 = saved;
}

void NvcPowerBridge::keepWindowInHeader() {
    const ULONG window = engine_->QobParam24;
    const bool kept = window == kWindowMinute || window == kWindowTenMinutes || window == kWindowNever;
    if (!kept || headerWriteOwed_ || mgr_->md().image().powerSavings == window) return;
    headerWriteOwed_ = true;
    mgr_->md().writeCacheMdHdr(QobEvent{&NvcPowerBridge::headerWritten, this, 0});
}

void NvcPowerBridge::headerWritten(void* context, ULONG_PTR) { static_cast<NvcPowerBridge*>(context)->headerWriteOwed_ = false; }

bool NvcPowerBridge::backingAwake() const {
    const RaidDev* v = volume();
    const CfgArray* array = v != nullptr ? v->array : nullptr;
    if (array == nullptr) return true;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const Disk* disk = array->members[i] != nullptr ? array->members[i]->disk : nullptr;
        if (disk == nullptr) continue;
        const bool stopped = i < 32 && (array->membersStoppedMask & (1u << i)) != 0 &&
                             array->diskPowerState == DiskPowerState::PowerDown;
        if (disk->powerState != DiskPower::InD3 && !stopped) return true;
    }
    return false;
}

// Asked by the analyzer (or the connected-standby timer): the array
// re-evaluates its disks' power state. Nothing is asked while the disks
// sleep already: the array's power-down stores its metadata on them first,
// which would wake them only to stop them again.
void NvcPowerBridge::askArray(void* context) {
    auto* self = static_cast<NvcPowerBridge*>(context);
    RaidDev* v = self->volume();
    CfgArray* array = v != nullptr ? v->array : nullptr;
    if (array == nullptr || array->powerDownInProgress != 0 || !self->backingAwake()) return;
    self->engine_->eventQueue().post(&CfgArray::updateDiskPwrStateCb, array, 0);
}

LONG NvcPowerBridge::powerDownOpinion(const RaidDev* asked) {
    if (layer_ == nullptr || asked == nullptr || asked != volume()) return NvcPowerOpinion::None;
    if (!layerPerformanceMode()) return NvcPowerOpinion::None;
    psm.adjustCleanAreaMode();
    // The clean area is being grown, or the accelerated volume has work in
    // flight: the disk is needed.
    if (psm.cleanAreaMode == CleanAreaMode::Expand && psm.policy != PowerPolicy::Off) return NvcPowerOpinion::Veto;
    if (cleansInFlight_ > 0 || mgr_->idleCleansOutstanding() > 0 || layer_->missIos() > 0 || layer_->cacheIos() > 0) {
        return NvcPowerOpinion::Veto;
    }
    if (analyzer.running != 0) return analyzer.spinDownAllowed == 0 ? NvcPowerOpinion::Allow : NvcPowerOpinion::Veto;
    if (timer.running != 0) {
        return timer.mRequestedState == DiskPowerRequest::Down ? NvcPowerOpinion::Allow : NvcPowerOpinion::Veto;
    }
    return NvcPowerOpinion::None;
}

void NvcPowerBridge::disksPowerChanged(const CfgArray* array, bool down) {
    const RaidDev* v = volume();
    if (v == nullptr || v->array != array) return;
    timer.noteDiskState(down ? DiskPowerRequest::Down : DiskPowerRequest::Up);
    if (down) return;
    // Up again: the analyzer starts over from a fresh window (the next
    // evaluation restarts it), so the disk gets a full idle window first.
    const bool wasRunning = analyzer.running != 0;
    analyzer.reset(static_cast<LONG>(engine_->QobParam24), analyzer.volumeExempt != 0);
    if (wasRunning) updatePowerPolicy();
}

// ---------------------------------------------------------------- the tap

void NvcPowerBridge::read(QobIoReq* request) {
    analyzer.countTarget(false, requestSectors(request));
    hostIoTarget->read(request);
}

void NvcPowerBridge::write(QobIoReq* request) {
    analyzer.countTarget(true, requestSectors(request));
    hostIoTarget->write(request);
}

void NvcPowerBridge::trim(QobIoReq* request) { hostIoTarget->trim(request); }

void NvcPowerBridge::cacheFlush(QobIoReq* request) { hostIoTarget->cacheFlush(request); }

// ---------------------------------------------------------------- what the policy reads

bool NvcPowerBridge::layerPresent() const { return layer_ != nullptr; }

bool NvcPowerBridge::layerPerformanceMode() const {
    return layer_ != nullptr && layer_->currentMode() == NvcMode::Performance;
}

ULONG NvcPowerBridge::powerSavingsEnable() const { return mgr_->params().powerSavingsEnable; }

bool NvcPowerBridge::quiescedOrSuspended() const { return engine_->suspending != 0 || engine_->suspended != 0; }

bool NvcPowerBridge::onBattery() const { return engine_->powerSource == kPowerSourceDc; }

bool NvcPowerBridge::inConnectedStandby() const { return mgr_->inConnectedStandby; }

ULONG NvcPowerBridge::cachingPolicy() const { return static_cast<ULONG>(mgr_->policy()); }

LONG NvcPowerBridge::cleanAreaSize() const { return mgr_->cleanAreaSize; }

// ---------------------------------------------------------------- cleaning the clean area

void NvcPowerBridge::postStartCleaning() {
    if (cleanPosted_) {
        host::logPrint(4, "NvCacheMgr::postStartCleaning: %s: Clean would be redundantly posted, exiting\n",
                       "NvCacheMgr::postStartCleaning");
        return;
    }
    cleanPosted_ = true;
    engine_->eventQueue().post(&NvcPowerBridge::startCleaningEvent, this, 0);
}

void NvcPowerBridge::startCleaningEvent(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcPowerBridge*>(context);
    if (!self->cleanPosted_) return;
    // The volume is not let idle while the clean runs.
    if (self->psm.policy != PowerPolicy::Off && self->timer.cacheCleaningNotify(self->engine_->CsQelCacheCleaningD3Timeout)) {
        self->setVolumeLatency(0);
    }
    self->cleanPosted_ = false;
    self->cleanLoop();
}

bool NvcPowerBridge::cleanAreaExpanding() {
    psm.adjustCleanAreaMode();
    return psm.cleanAreaMode == CleanAreaMode::Expand;
}

void NvcPowerBridge::cleanLoop() {
    for (;;) {
        if (psm.cleanAreaMode != CleanAreaMode::Hold) psm.adjustCleanAreaMode();
        if (psm.cleanAreaMode != CleanAreaMode::Expand || cleansInFlight_ >= kMaxCleansInFlight) return;
        ULONG queued = 0;
        const QobEvent done{&NvcPowerBridge::cleanDone, this, 0};
        const bool grew = mgr_->incCleanAreaOnePrb(queued, &done);
        cleansInFlight_ += static_cast<LONG>(queued);
        for (ULONG i = 0; i < queued; ++i) mgr_->noteCleaningStarted();
        if (!grew && queued == 0) return;
    }
}

void NvcPowerBridge::cleanDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcPowerBridge*>(context);
    if (self->cleansInFlight_ > 0) --self->cleansInFlight_;
    self->mgr_->noteCleaningEnded();
    if (self->mgr_->dirtySegments() != 0) {
        self->cleanLoop();
    } else if (self->cleansInFlight_ == 0) {
        self->engine_->eventQueue().post(&RaidQob::updateAllArraysDiskPwrStateCb, self->engine_, 0);
    }
}

// ---------------------------------------------------------------- connected standby

void NvcPowerBridge::setVolumeLatency(ULONG64 latency) {
    RaidDev* v = volume() != nullptr ? volume() : engine_->findNvCachedRaidDev();
    if (v != nullptr) host::setComponentLatency(engine_->host(), v, latency);
}

void NvcPowerBridge::tellTargetStandby(bool entering) {
    RaidDev* v = volume() != nullptr ? volume() : engine_->findNvCachedRaidDev();
    if (v != nullptr) host::sendRtd3AcpiPortMaskToBios(engine_->host(), v, true, entering);
}

bool NvcPowerBridge::aggregationInForce() const { return mgr_->aggregationEnabled(); }

void NvcPowerBridge::powerStateChangeNotify(bool enter, bool allowed) {
    setVolumeLatency(engine_->CsQelF1Latency);
    if (!allowed) {
        host::logPrint(4, "NvCacheMgr::powerStateChangeNotify: CS QEL feature is disabled\n");
        return;
    }
    if (layer_ == nullptr) {
        host::logPrint(4, "NvCacheMgr::powerStateChangeNotify: No NvCache present for CS QEL feature\n");
        return;
    }
    if (!layerPerformanceMode()) {
        host::logPrint(4, "NvCacheMgr::powerStateChangeNotify: CS QEL feature is allowed for Performance mode only, mode=%d\n",
                       static_cast<int>(layer_->currentMode()));
        return;
    }
    if (aggregationInForce()) {
        host::logPrint(4, "NvCacheMgr::powerStateChangeNotify: CS QEL feature is not allowed with BA\n");
        return;
    }
    const char* fn = "NvCacheMgr::powerStateChangeNotify";
    host::logPrint(4, "NvCacheMgr::powerStateChangeNotify: %s: enterCs=%d\n", fn, enter ? 1 : 0);
    IntervalTimer* ticks = engine_->intervalTimer;
    if (enter) {
        // Back before the end of the last stay ran out: the end is called off
        // and the stay starts again (the timer stopped when the system left).
        const bool ending = ticks != nullptr && ticks->contains(&standbyEnd_);
        if (mgr_->inConnectedStandby && !ending) return;
        if (ending) ticks->removeEvent(&standbyEnd_);
        host::logPrint(4, "NvCacheMgr::powerStateChangeNotify: %s: enable aggressive power savings\n", fn);
        mgr_->inConnectedStandby = true;
        setVolumeLatency(0);
        tellTargetStandby(true);
        // The analyzer gives way to the timer; the policy turns aggressive.
        analyzer.timerStop();
        psm.enablePowerPolicy();
        policyInputs_ = 0xFFFFFFFF;
        if (timer.running == 0) {
            const ULONG seconds = onBattery() ? engine_->CsQelAggressiveD3Timeout : engine_->CsQelSemiAggressiveD3Timeout;
            RaidDev* v = volume();
            timer.timerStart(seconds, v != nullptr ? v->name : "");
        }
        return;
    }
    if (!mgr_->inConnectedStandby) return;
    host::logPrint(4, "NvCacheMgr::powerStateChangeNotify: %s: disable aggressive power savings\n", fn);
    if (timer.running != 0) {
        RaidDev* v = volume();
        timer.timerStop();
        host::logPrint(4, "NvcPowerTimer::timerStop: %s: turn on the slow disk\n", "NvcPowerTimer::timerStop");
        wakeBacking();
        host::logPrint(4, "NvcPowerTimer::timerStop: %s: timer stopped for RaidDev %s\n", "NvcPowerTimer::timerStop",
                       v != nullptr ? v->name : "");
    }
    if (ticks != nullptr) ticks->addEvent(&standbyEnd_);
    tellTargetStandby(false);
    setVolumeLatency(engine_->CsQelF1Latency);
}

// The slow disk comes back: members in runtime D3 are brought to D0 and the
// array hears that its volume is active again.
void NvcPowerBridge::wakeBacking() {
    RaidDev* v = volume();
    CfgArray* array = v != nullptr ? v->array : nullptr;
    if (array != nullptr) {
        for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
            Disk* disk = array->members[i] != nullptr ? array->members[i]->disk : nullptr;
            if (disk != nullptr) disk->sendRtd3(true);
        }
    }
    if (v != nullptr) v->notifyIoActivity();
}

bool NvcPowerBridge::standbyEnded(void* context, ULONG_PTR) {
    auto* self = static_cast<NvcPowerBridge*>(context);
    self->mgr_->inConnectedStandby = false;
    self->psm.enablePowerPolicy();
    self->updatePowerPolicy();
    return false;
}

bool NvcPowerBridge::cleanAreaMayGrow() {
    if (psm.cleanAreaMode != CleanAreaMode::Hold) psm.adjustCleanAreaMode();
    return psm.cleanAreaMode != CleanAreaMode::Shrink;
}
