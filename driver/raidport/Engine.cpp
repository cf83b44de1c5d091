// The engine this layer owns: its start with the engine's own sizing, the
// one-second timer that ticks it, its end, and the services it calls back.
#include <string.h>

#include "nt/kernel.h"
#include "nt/powersetting.h"
#include "nt/unitcontrol.h"
#include "platform/Pool.h"
#include "raid/engine/EngineSizing.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raidport/HostServices.h"
#include "raidport/Raidport.h"
#include "raidport/TargetDevice.h"
#include "raidport/Trace.h"
#include "transport/IoTrace.h"

namespace raidport {

namespace {
// Tags the engine's own block and the blocks that cacheMemAlloc hands out.
constexpr ULONG kHostBlockTag = makePoolTag("qobc");
constexpr ULONG kEngineParameterCount = 67;

// The engine's parameters by number; an empty entry reads "QobParam<n>".
const char* const kEngineParameterNames[kEngineParameterCount] = {
    "NvCacheMaxBlocks", "NvShutdownMaxSeconds", "NvIdleSecsOromStaging", "NvIdeCleanDepth", "NvBootLruSize",
    "NvOromLruSize", "NvCleanAtShutdown", "NvColdCacheAtBoot", "NvCachePortNum", "NvCachePolicy",
    "NvCacheDoubleBuffer", "NvEwcEnable", "NvPartialWrites", "NvIocEnable", "TimerMsecsPerTick",
    "NvPartialHitHandling", "NvDeltaLogFlushSeconds", "NvCachePercentOfTarget", "CsQelAggressiveD3Timeout",
    "CsQelSemiAggressiveD3Timeout", "CsQelF1Latency", "NvPowerSavingsEnable", "NvPowerCleanAreaPlaySizeKB",
    nullptr, nullptr, nullptr, "CsQelAggressiveCleanAreaSize", "CsQelCacheCleaningD3Timeout",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "EventQueueDwellAc", "EventQueueDwellWithIOsAc", "EventQueueDwellDc", "EventQueueDwellWithIOsDc",
    "AggrDisable", "AggrFastRd", "AggrFastWr", "AggrSlowRd", "AggrSlowWr", "AggrUseSlowFirstRd",
    "AggrUseSlowFirstWr", "SlcAvailabilityFlushThresholdInPercent",
};
static_assert(sizeof(kEngineParameterNames) / sizeof(kEngineParameterNames[0]) == kEngineParameterCount);

// GUID_DISK_POWERDOWN_TIMEOUT
constexpr GUID kDiskPowerDownTimeout = {0x6738E2C4, 0xE8A5, 0x4A42, {0xB1, 0x6A, 0xE0, 0x40, 0xE7, 0x69, 0x75, 0x6E}};

// Null until setStartDiskIo is called. It carries the engine's disk requests, and the partition
// reader and the target replacer below are chosen from it too.
bool (*g_startDiskIo)(void* device, QobIoReq* request) = nullptr;
// Set once createRaidQob has succeeded and cleared at the end of stopEngine, so it stays set when
// stopEngine gives up because the worker still runs.
UCHAR g_enginePresent = 0;

// The engine knows the adapter by the global ::Raidport type. The pointer is the same object that
// createEngine passed to createRaidQob, so the cast only undoes the one made there.
Raidport* portOf(::Raidport* host) { return reinterpret_cast<Raidport*>(host); }

// Looks up one engine parameter by number in the registry and always stores something in value:
// the number read, or defaultValue when nothing usable is found. An index without a name of its
// own gets one built from the number.
void svcReadEngineParameter(::Raidport* host, ULONG index, ULONG* value, ULONG defaultValue) {
    Raidport* port = portOf(host);
    char name[16];
    const char* valueName = index < kEngineParameterCount ? kEngineParameterNames[index] : nullptr;
    if (valueName == nullptr) {
        // "QobParam%d"
        memcpy(name, "QobParam", 8);
        // The digits come out lowest first and are copied back in reverse. Index 23 has an empty
        // table entry, so digits holds '3', '2' and the name becomes "QobParam23". The do loop
        // makes sure that an index of 0 would still give one digit.
        char digits[11];
        int n = 0;
        ULONG v = index;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = 0; i < n; ++i) name[8 + i] = digits[n - 1 - i];
        name[8 + n] = 0;
        valueName = name;
    }
    ULONG read = 0;
    // The dump instance skips the registry and runs on the defaults. A stored 0xFFFFFFFF counts as
    // not set, so that number cannot be configured through the registry.
    if (port->crashDump == 0 && port->context->registry.readDword(valueName, &read) && read != 0xFFFFFFFF) {
        *value = read;
    } else {
        *value = defaultValue;
    }
}

void* svcCacheMemAlloc(::Raidport* host, ULONG bytes) { return portOf(host)->cacheMemAlloc(bytes); }

// Returns false without a transport, and the request is then not started. Otherwise the result is
// the transport's own.
bool svcStartDiskIo(void* device, QobIoReq* request) {
    if (g_startDiskIo == nullptr) {
        host::logPrint(2, "host::startDiskIo: no transport to carry the request");
        return false;
    }
    return g_startDiskIo(device, request);
}

void svcEnumComplete(::Raidport* host) { portOf(host)->enumComplete(); }
void svcUpdateCachedVolumeTargets(::Raidport* host) { portOf(host)->updateCachedVolumeTargets(); }
PlatformContext* svcPlatformContext(::Raidport* host) { return portOf(host)->context; }

// The engine reports the value's presence; only a non-zero value forces pass-through, as in find-adapter.
void svcSetPassThroughMode(::Raidport* host) {
    Raidport* port = portOf(host);
    ULONG value = 0;
    if (port->context->registry.readDword("ValidationForcePT", &value) && value != 0) {
        port->passThrough = 1;
    }
}

void svcStartIntervalTimer(::Raidport* host, IntervalTimer* timer) { portOf(host)->startIntervalTimer(timer); }

// The engine passes only a device handle here, so the adapter is found through the running engine
// and the handle is then looked up in its device table. Without an engine or a matching device
// nothing is sent and the answer is false.
bool svcSendRtd3(void* device, bool on) {
    Raidport* port = nullptr;
    TargetDevice* d = nullptr;
    if (Raidport* owner = Raidport::ownerOfEngine()) {
        port = owner;
        d = owner->deviceOfHandle(device);
    }
    if (port == nullptr || d == nullptr) {
        return false;
    }
    return port->sendRtd3(d, on);
}

void svcSetComponentLatency(::Raidport* host, RaidDev* raidDev, ULONG64 latency) {
    setComponentLatency(portOf(host), raidDev, latency);
}

// The reader is picked from the current g_startDiskIo at each call, so it follows a transport set
// later.
ULONG svcReadPartitionExtent(ULONG64* extentEnd, void* device, UCHAR* kind, LONG* count) {
    return readPartitionExtent(deviceHeadReaderFor(g_startDiskIo), extentEnd, device, kind, count);
}

// Passes neither a completion event nor a device to replace, so the target is placed at the
// volume's own address. volumeShownAgain runs only when the target was really placed.
void svcCreateRaidTarget(::Raidport* host, RaidDev* raidDev, const host::TargetDescription* description,
                         ULONG memberCount, const UCHAR* memberAddresses, bool hidden) {
    Raidport* port = portOf(host);
    if (port->createRaidTarget(raidDev, description, memberCount, memberAddresses, hidden, nullptr, nullptr)) {
        volumeShownAgain(port, raidDev);
    }
}

void svcCreatePassthroughTarget(::Raidport* host, void* device) {
    Raidport* port = portOf(host);
    TargetDevice* d = port->deviceOfHandle(device);
    if (d == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createPassthroughTarget: unknown device");
        return;
    }
    port->createPassthroughTarget(d);
}

// Unlike the plain pass-through kind, this target replaces whatever target stands at the device's
// address. The last argument is not used.
void svcCreateReadOnlyPassthroughTarget(::Raidport* host, void* device, ULONG) {
    Raidport* port = portOf(host);
    TargetDevice* d = port->deviceOfHandle(device);
    if (d == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createReadOnlyPassthroughTarget: unknown device");
        return;
    }
    port->createReadOnlyPassthroughTarget(d);
}

// The done event is handed on together with a replacer chosen from the current transport.
void svcLogicalDeviceRemoved(ULONG kind, void* object, ::Raidport* host, QobEvent* done) {
    logicalDeviceRemoved(portOf(host), kind, object, done, deviceTargetReplacerFor(g_startDiskIo));
}

// The engine keeps what it is handed here only as a name for the target: it
// tests it against null and passes it back to svcTargetRemovable, which looks
// it up in the map again instead of reaching into a target that may be gone.
void* svcFindTargetByRaidDev(::Raidport* host, RaidDev* raidDev) {
    return portOf(host)->findTargetByRaidDev(raidDev).get();
}

// A boot volume's target, or the one holding the paging (dump) file, cannot go.
bool svcTargetRemovable(void* target) {
    // Without a running engine there is no adapter to ask, and the answer is that the target may
    // go.
    Raidport* port = Raidport::ownerOfEngine();
    return port == nullptr || port->targetRemovable(target);
}

// A handle that matches no device, or a call without an engine, is answered with 1. Otherwise the
// result is the device's own.
ULONG svcUnitControl(void* device, ULONG type, void* parameters) {
    Raidport* port = Raidport::ownerOfEngine();
    TargetDevice* d = port != nullptr ? port->deviceOfHandle(device) : nullptr;
    return d != nullptr ? d->unitControl(type, parameters) : 1;
}

void svcVolumeDeleted(::Raidport* host, RaidDev* raidDev) { volumeDeleted(portOf(host), raidDev); }

// On false the indicator is left as the caller had it, so it must be read only after a true
// return.
bool svcDeviceEncryption(void* device, USHORT* indicator) {
    Raidport* port = Raidport::ownerOfEngine();
    TargetDevice* d = port != nullptr ? port->deviceOfHandle(device) : nullptr;
    if (d == nullptr) {
        return false;
    }
    *indicator = d->encryptionIndicator();
    return true;
}

// False covers an unknown device as well as a device whose standbyState call fails. For an unknown
// device the three outputs are not written.
bool svcDeviceStandby(void* device, UCHAR* supported, UCHAR* enabled, UCHAR* inStandby) {
    Raidport* port = Raidport::ownerOfEngine();
    TargetDevice* d = port != nullptr ? port->deviceOfHandle(device) : nullptr;
    return d != nullptr && d->standbyState(supported, enabled, inStandby);
}

// The adapter's classifier answers for the engine's cache; an adapter
// without one (the dump instance, a context that builds none) answers 0 and
// keeps no stream hints.
ULONG svcClassifyRequest(::Raidport* host, SCSI_REQUEST_BLOCK* srb) {
    IoClassifier* classifier = portOf(host)->ioClassifier;
    if (classifier == nullptr || srb == nullptr) return 0;
    ULONG flags = 0;
    classifier->classify(&flags, srb);
    return flags;
}

// Without a classifier the outputs are not touched, so the caller must set them to its defaults
// beforehand.
void svcGetStreamPlacementHint(::Raidport* host, bool* none, bool* second, ULONG64* runs) {
    IoClassifier* classifier = portOf(host)->ioClassifier;
    if (classifier == nullptr) return;
    classifier->getStreamPlacementHint(none, second, runs);
}

void svcSetStreamPlacementHint(::Raidport* host, ULONG choice) {
    IoClassifier* classifier = portOf(host)->ioClassifier;
    if (classifier != nullptr) classifier->setStreamPlacementHint(choice);
}

void svcTraceCachePolicyHint(const QobIoReq* request, ULONG raw) { transport::traceCachePolicyHint(request, raw); }

// The volume's target sends its port mask itself (slot 13 of every kind).
bool svcSendRtd3AcpiPortMaskToBios(::Raidport* host, RaidDev* raidDev, bool enable, bool skipCached) {
    TargetRef target = portOf(host)->findTargetByRaidDev(raidDev);
    return target && target->sendRtd3AcpiPortMaskToBios(enable, skipCached);
}

// The entries are matched to the members of host::Services by position, so a service added there
// needs its function at the same place here. The table's address also serves as a mark: stopEngine
// withdraws the services only if this table is the one installed.
const host::Services kServices = {
    svcReadEngineParameter,
    svcCacheMemAlloc,
    svcStartDiskIo,
    svcEnumComplete,
    svcUpdateCachedVolumeTargets,
    svcPlatformContext,
    svcSetPassThroughMode,
    svcStartIntervalTimer,
    svcSendRtd3,
    svcSetComponentLatency,
    svcReadPartitionExtent,
    svcCreateRaidTarget,
    svcCreatePassthroughTarget,
    svcCreateReadOnlyPassthroughTarget,
    svcLogicalDeviceRemoved,
    svcFindTargetByRaidDev,
    svcTargetRemovable,
    svcUnitControl,
    svcVolumeDeleted,
    svcDeviceEncryption,
    svcDeviceStandby,
    svcClassifyRequest,
    svcGetStreamPlacementHint,
    svcSetStreamPlacementHint,
    svcTraceCachePolicyHint,
    svcSendRtd3AcpiPortMaskToBios,
};
}  // namespace

// Has to be called before the engine sends disk requests, because svcStartDiskIo refuses them
// while the pointer is null.
void setStartDiskIo(bool (*startDiskIo)(void* device, QobIoReq* request)) { g_startDiskIo = startDiskIo; }

bool enginePresent() { return g_enginePresent != 0; }

bool engineStartAllowed() { return g_startDiskIo != nullptr; }

// Finds the adapter from the engine's global pointer, for services that get no host argument. It
// returns null when no engine is registered, and callers must test for that.
Raidport* Raidport::ownerOfEngine() {
    RaidQob* qob = engineGlobals().raidQob;
    return qob != nullptr ? reinterpret_cast<Raidport*>(qob->host()) : nullptr;
}

// Gives the engine a block and records it in the first free hostMemory slot, from where stopEngine
// frees it outside a dump. The size is rounded up to a multiple of 4, so 5 bytes become 8. A full
// table gives null, and so does a size above 0xFFFFFFFC, which would wrap to 0 in the rounding. A
// failed allocation leaves its slot free.
void* Raidport::cacheMemAlloc(ULONG bytes) {
    for (ULONG i = 0; i < kHostMemoryBlocks; ++i) {
        if (hostMemory[i] != nullptr) continue;
        if (bytes > 0xFFFFFFFFu - 3) return nullptr;
        const ULONG rounded = (bytes + 3) & ~3u;
        void* block = allocatePool(&context->poolOwner, rounded, kHostBlockTag);
        hostMemory[i] = block;
        return block;
    }
    return nullptr;
}

// Posts the engine's tick event and arms itself again for the next second. The tick is queued, not
// run here. The timer goes on even when there is no target or engine, and such rounds are not
// counted in engineTicks.
void Raidport::EngineTimer::onExpired() {
    if (target != nullptr && port->qob != nullptr) {
        port->qob->eventQueue().post(target->tickEvent.event);
        ++port->engineTicks;
    }
    start(1000);
}

void Raidport::startIntervalTimer(IntervalTimer* timer) {
    engineTimer.target = timer;
    engineTimer.start(1000);
}

// Builds the engine and then lets the adapter's start go on through finishStart. Pass-through
// mode, a lack of memory and an engine that cannot be created all still return true, with qob
// null, and the disks are then shown as they are. Only a worker that fails to start returns false,
// and in that case finishStart is not called.
bool Raidport::createEngine(bool) {
    powerState = POWER_STATE_STARTING;
    subState = 1;
    if (passThrough != 0) {
        finishStart();
        return true;
    }
    // Must come before createRaidQob, since the engine reaches this layer through the installed
    // table.
    host::installServices(&kServices);
    InitParms parms;
    memset(&parms, 0, sizeof(parms));
    // The sizing depends on whether this is the dump instance, and the byte count below is worked
    // out from the result. The same parms must therefore go to createRaidQob, or the block would
    // not fit the engine built in it.
    fillEngineSizing(&parms, crashDump != 0, lowerBreaks);
    const ULONG bytes = engineHostBlockBytes(parms);
    engineMemory = allocatePool(&context->poolOwner, bytes, kHostBlockTag);
    if (engineMemory == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createEngine: no memory for the engine (%u bytes)", bytes);
        // Without an engine the adapter still starts: its disks go up as they are.
        finishStart();
        return true;
    }
    qob = createRaidQob(reinterpret_cast<::Raidport*>(this), engineMemory, &parms);
    if (qob == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createEngine: the engine did not start");
        // The dump instance does not give its block back; it only drops the pointer. stopEngine
        // treats its memory the same way.
        if (!crashDump) freePool(&context->poolOwner, engineMemory);
        engineMemory = nullptr;
        finishStart();
        return true;
    }
    g_enginePresent = 1;
    for (ULONG i = 0; i < kHostMemoryBlocks; ++i) hostMemory[i] = nullptr;
    qob->completeInit();
    // A true result means failure here, with the reason in startStatus. The four dwell values are
    // read from the engine, so they are passed only after completeInit.
    if (qob->eventQueue().start(reinterpret_cast<::Raidport*>(this), &context->poolOwner,
                                   qob->hostIosInProgressCounter(), qob->EventQueueDwellAc,
                                   qob->EventQueueDwellWithIOsAc, qob->EventQueueDwellDc,
                                   qob->EventQueueDwellWithIOsDc)) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createEngine: the engine's worker did not start (%#x)",
                 static_cast<unsigned>(qob->eventQueue().startStatus));
        stopEngine();
        return false;
    }
    finishStart();
    return true;
}

// Makes sure a substate is set before the transition is reported complete, for callers that arrive
// with subState 0.
void Raidport::finishStart() {
    if (subState == 0) {
        subState = 1;
    }
    startSubstateTransitionComplete();
}

// Ends the engine in a fixed order: timer, worker, event queue, memory. When it returns early, qob
// and the memory remain, so a later call at passive level can finish the work. With qob null it
// does nothing.
void Raidport::stopEngine() {
    if (qob == nullptr) return;
    // The timer goes first, so that no further tick is posted to a queue that is about to be
    // destroyed.
    engineTimer.cancel();
    engineTimer.target = nullptr;
    if (EventQueue::workerRunning() && KeGetCurrentIrql() != PASSIVE_LEVEL) {
        // Only a passive caller may wait for the worker: the removal path
        // stops the engine before the adapter goes.
        EventQueue::setStopFlag();
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::stopEngine: the worker still runs at this IRQL");
        return;
    }
    if (EventQueue::workerRunning()) {
        EventQueue::setStopFlag();
        LARGE_INTEGER interval;
        interval.QuadPart = -100000;  // 10 ms
        // Polls up to 1000 times with a 10 ms wait, which is about ten seconds. If the worker is
        // still running after that, its memory is kept, because freeing it would pull it from
        // under a live thread.
        for (ULONG i = 0; i < 1000 && EventQueue::workerRunning(); ++i) {
            KeDelayExecutionThread(KernelMode, 0, &interval);
        }
    }
    if (EventQueue::workerRunning()) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::stopEngine: the worker did not end; its memory stays");
        return;
    }
    EventQueue::resetOnceBits();
    qob->eventQueue().destroy();
    // Cleared only if it still points to this engine, so another adapter's registration is left
    // alone. From here ownerOfEngine returns null for this engine.
    if (engineGlobals().raidQob == qob) engineGlobals().raidQob = nullptr;
    qob = nullptr;
    if (!crashDump) {
        for (ULONG i = 0; i < kHostMemoryBlocks; ++i) {
            if (hostMemory[i] != nullptr) freePool(&context->poolOwner, hostMemory[i]);
            hostMemory[i] = nullptr;
        }
        freePool(&context->poolOwner, engineMemory);
    }
    engineMemory = nullptr;
    g_enginePresent = 0;
    clearReexposureHold(this);
    if (host::installedServices() == &kServices) host::installServices(nullptr);
}

// Power setting callback, with the adapter as its context. It accepts just the disk power-down
// timeout with a 4-byte value and rejects the rest. A timeout of 0 seconds sets diskPowerDownNever
// to 1, while 600 sets it to 0. Without an engine the value is dropped and success is returned.
NTSTATUS Raidport::diskPowerDownTimeoutChanged(const GUID* setting, const void* value, ULONG size, void* context) {
    auto* port = static_cast<Raidport*>(context);
    if (setting == nullptr || !IsEqualGUID(*setting, kDiskPowerDownTimeout) || size != 4 || value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG seconds;
    memcpy(&seconds, value, 4);
    if (port != nullptr && port->qob != nullptr) {
        port->qob->diskPowerDownNever = seconds == 0 ? 1 : 0;
    }
    return STATUS_SUCCESS;
}

}  // namespace raidport
