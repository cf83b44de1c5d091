/*
 * Builds and runs the RAID engine object inside a memory block handed in by the caller.
 * createRaidQob loads defaults and registry settings into gEngineGlobals and the InitParms, places
 * the engine at the start of the cached area and calls init, which carves out the managers, pools,
 * timer events and requests. completeInit then turns the leftover noncached memory into a page
 * pool, and readyNotify sets up the caches and leads to startTimerEvents, which makes the volumes
 * operational. From then on timer callbacks drive power handling, SMART passes and owed volume
 * rebuilds. Those phases advance the engine's state field and must run in that order.
 */
#include "raid/engine/RaidQob.h"

#include <new>
#include <string.h>

#include "nt/kernel.h"
#include "platform/DriverGlobals.h"
#include "platform/FeatureTable.h"
#include "platform/PlatformContext.h"
#include "raid/ops/CkptMgr.h"
#include "raid/engine/FsMgr.h"
#include "raid/volume/RaidVol.h"
#include "raid/engine/EngineSizing.h"
#include "raid/engine/EngineStart.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvCachePowerTimer.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidReq.h"
#include "raid/engine/SmartPollDisks.h"
#include "raid/engine/TimerEvent.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/config/CfgFromMpb.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/config/RaidCfgMgr.h"

// Shared by the whole driver: the registry-backed settings, the pointer to the current engine and
// the error bits collected by qobAbort. The settings are rewritten on each call of createRaidQob.
EngineGlobals gEngineGlobals;

namespace {

// Engine parameters of the port layer's parameter-name table.
constexpr ULONG kParamCsQelAggressiveD3Timeout = 18;
constexpr ULONG kParamCsQelSemiAggressiveD3Timeout = 19;
constexpr ULONG kParamCsQelF1Latency = 20;
constexpr ULONG kParamCsQelAggressiveCleanAreaSize = 26;
constexpr ULONG kParamCsQelCacheCleaningD3Timeout = 27;

// Platform feature switches the engine copies.
constexpr ULONG kSwitchFlagA = 24;
constexpr ULONG kSwitchFlagB = 23;
constexpr ULONG kSwitchFlagC = 37;
constexpr ULONG kSwitchFlagD = 46;
constexpr ULONG kSwitchFlagE = 47;
constexpr ULONG kSwitchFlagG = 50;
constexpr ULONG kSwitchCaching = 52;
constexpr ULONG kSwitchFlagH = 57;
constexpr ULONG kSwitchFlagI = 58;

// Upper bounds (exclusive) of the thresholds the cache accepts.
constexpr ULONG kNvcPrbDirtyFramesThreshLimit = 128;
constexpr ULONG kNvSDirtyHListThresholdLimit = 100;

constexpr ULONG kPageBytes = 4096;

// One REG_DWORD of the adapter's parameters: true when the value counts
// (present and not 0xFFFFFFFF).
bool readValue(PlatformContext* context, const char* name, ULONG* value) {
    // A null context reads as if the value were absent. Crash-dump start-up relies on this: init
    // passes null and gets the defaults without touching the registry.
    if (context == nullptr) {
        return false;
    }
    return context->registry.readDword(name, value);
}

// Falls back to defaultValue both for a missing value and for a stored 0xFFFFFFFF, so a caller
// cannot tell the two apart. A stored 0 is a real value and is returned as 0.
ULONG readValueOr(PlatformContext* context, const char* name, ULONG defaultValue) {
    ULONG value = 0;
    return readValue(context, name, &value) ? value : defaultValue;
}

// ReadPatrol and RebuildOnHotInsert: a platform feature the registry may
// switch on where the platform allows it, or off.
UCHAR applySwitchOverride(PlatformContext* context, const char* name, ULONG switchNumber) {
    // Returns the state the engine should use, which is 0 when the registry has no value; the
    // platform switch itself is then left as it was. With a value, the result is the switch's
    // state after the override.
    ULONG value = 0;
    if (!readValue(context, name, &value)) {
        return 0;
    }
    FeatureTable& table = context->featureTable;
    featureSwitch& feature = table.switches[switchNumber];
    if (value != 0) {
        // A nonzero value cannot force on a feature that the platform lacks or forbids: the switch
        // keeps its state and that state is returned. Switching off needs no such permission.
        // Wherever enabled is written, verOutput2Built is cleared with it.
        if (feature.present != 0 && feature.allowed != 0) {
            feature.enabled = 1;
            table.verOutput2Built = 0;
        }
    } else {
        feature.enabled = 0;
        table.verOutput2Built = 0;
    }
    return feature.enabled;
}

// Each setting is overwritten just when its value is found, so whatever createRaidQob stored
// beforehand stays in force for the rest. Some values go to the driver-wide globals, others to the
// InitParms that are later copied into the engine.
void readEngineSettings(Raidport* hostObject, PlatformContext* context, InitParms* parms) {
    EngineGlobals& g = gEngineGlobals;
    ULONG value = 0;
    if (readValue(context, "DataCacheSizeKB", &value)) g.DataCacheSizeKB = value;
    if (readValue(context, "VolDataCacheSizeKB", &value)) g.VolDataCacheSizeKB = value;
    if (readValue(context, "FUAEnable", &value)) g.FUAEnable = value;
    if (readValue(context, "BbmLogEventThresh", &value)) parms->bbmLogEventThresh = value;
    // Reduced to 0 or 1, so a registry value such as 5 is stored as 1.
    if (readValue(context, "PersistentStatsEnabled", &value)) parms->persistentStats = value != 0 ? 1 : 0;
    if (readValue(context, "PowerStateCallBackTimeout", &value)) g.PowerStateCallBackTimeout = value;
    if (readValue(context, "EtwEnabled", &value)) g.EtwEnabled = value;
    if (readValue(context, "QelTrimEnabled", &value)) g.QelTrimEnabled = value;
    if (readValue(context, "NvBadThreshold", &value)) g.NvBadThreshold = value;
    if (readValue(context, "NvDirtyBadThresholdForOff", &value)) g.NvDirtyBadThresholdForOff = value;
    if (readValue(context, "BugcheckOnQobAbort", &value)) g.bugcheckOnQobAbort = value;
    // An out-of-range value is dropped, not clamped: 127 is taken, while 128 leaves the default of
    // 80 in place. The threshold below works the same way with 99 and 100.
    if (readValue(context, "NvcPrbDirtyFramesThresh", &value) && value < kNvcPrbDirtyFramesThreshLimit) {
        g.NvcPrbDirtyFramesThresh = value;
    }
    if (readValue(context, "NvSDirtyHListThreshold", &value) && value < kNvSDirtyHListThresholdLimit) {
        g.NvSDirtyHListThreshold = value;
    }
    if (readValue(context, "ValidationForcePT", &value)) host::setPassThroughMode(hostObject);
    if (readValue(context, "ConditionalChecksForRelease", &value)) g.conditionalChecksForRelease = value;
    if (context != nullptr) {
        parms->readPatrol = applySwitchOverride(context, "ReadPatrol", kSwitchReadPatrol);
        parms->rebuildOnHotInsert = applySwitchOverride(context, "RebuildOnHotInsert", kSwitchRebuildOnHotInsert);
    }
    // Zero is accepted on purpose and means no SMART polling, because init then creates no SMART
    // event. A nonzero period below the minimum is ignored and the earlier period stays.
    if (readValue(context, "smartPollPeriod", &value) && (value == 0 || value >= kSmartPollPeriodMinimum)) {
        parms->smartPollPeriod = value;
    }
}

// Flags are raised here and never lowered, so a flag the caller already set in parms survives even
// if its switch is off. This runs after the registry overrides and also for crash-dump instances,
// which skip those overrides.
void setPlatformFeatureFlags(PlatformContext* context, InitParms* parms) {
    if (context == nullptr) {
        return;
    }
    const FeatureTable& table = context->featureTable;
    auto enabled = [&table](ULONG n) { return table.switches[n].enabled != 0; };
    if (enabled(kSwitchFlagA)) parms->featureFlagA = 1;
    // Either switch is enough to announce caching. readyNotify later uses this one flag to decide
    // whether a cache manager is attempted at all.
    if (enabled(kSwitchNvmSupport) || enabled(kSwitchCaching)) parms->cachingSupported = 1;
    if (enabled(kSwitchFlagB)) parms->featureFlagB = 1;
    if (enabled(kSwitchFlagC)) parms->featureFlagC = 1;
    if (enabled(kSwitchFlagD)) parms->featureFlagD = 1;
    // This flag follows the allowed field, where the other flags follow enabled, so a feature that
    // is allowed but switched off still sets it.
    if (table.switches[kSwitchFlagE].allowed != 0) parms->featureFlagE = 1;
    if (parms->featureFlagE != 0) {
        // The transport tests the same platform condition, and only in the
        // normal mode; elsewhere flag E alone decides.
        const UCHAR kind = table.largeFirmwareRecord.data[0];
        // The first byte of the record counts only when the record was found. In normal mode flag
        // F therefore needs flag E, a found record and a kind of 2 or 3; a kind of 1 leaves F as
        // it was.
        const bool platformCondition = table.largeFirmwareRecord.found != 0 && (kind == 2 || kind == 3);
        if (operatingMode() != OperatingMode::Normal || platformCondition) parms->featureFlagF = 1;
    }
    if (enabled(kSwitchFlagG)) parms->featureFlagG = 1;
    if (enabled(kSwitchFlagH)) parms->featureFlagH = 1;
    if (enabled(kSwitchFlagI)) parms->featureFlagI = 1;
}

}  // namespace

// Resets the tunable settings and leaves the engine pointer and the error bits alone. The value
// 0xFFFFFFFF for DataCacheSizeKB means that no size was chosen; completeInit replaces it with the
// built-in size, while an explicit 0 turns the DRAM cache off.
void EngineGlobals::setDefaults() {
    bugcheckOnQobAbort = 0;
    conditionalChecksForRelease = 0;
    DataCacheSizeKB = 0xFFFFFFFF;
    VolDataCacheSizeKB = 16384;
    FUAEnable = 0;
    PowerStateCallBackTimeout = kPowerStateCallBackTimeoutDefault;
    EtwEnabled = 0;
    NvBadThreshold = 0;
    NvDirtyBadThresholdForOff = 0;
    QelTrimEnabled = 1;
    NvcPrbDirtyFramesThresh = 80;
    NvSDirtyHListThreshold = 80;
}

// Execution ends here only if the bugcheck setting is on, since KeBugCheckEx does not return.
// Otherwise the bits are added atomically to errorFlags and control goes back to the caller, so
// each caller still has to handle its failure itself.
void qobAbort(ULONG bits) {
    host::logPrint(3, "qobAbort: Reached qobAbort()!");
    if (gEngineGlobals.bugcheckOnQobAbort != 0) {
        KeBugCheckEx(kQobAbortBugCheckCode, 0, 0, 0, 0);
    }
    InterlockedOr(&gEngineGlobals.errorFlags, static_cast<LONG>(bits));
}

// ---------------------------------------------------------------- creation

RaidQob* createRaidQob(Raidport* hostObject, void* memoryBlock, InitParms* parms) {
    EngineGlobals& g = gEngineGlobals;
    // Defaults must be in place before the registry is read, because readEngineSettings leaves a
    // missing value untouched. Called later, this would wipe out what the registry supplied.
    g.setDefaults();
    parms->readPatrol = 0;
    parms->rebuildOnHotInsert = 0;
    parms->smartPollPeriod = kSmartPollPeriodDefault;
    parms->bbmLogEventThresh = 127;
    parms->persistentStats = 1;
    parms->reserved2 = 2048;
    parms->reserved3 = 1;

    PlatformContext* context = host::platformContext(hostObject);
    const bool crashdump = parms->crashdumpInstance != 0 || isCrashdumpMode();
    // A crash-dump instance runs on the defaults alone and leaves the registry unread. The trace
    // handles are reset inside the same branch because EtwEnabled can become nonzero only through
    // the registry.
    if (!crashdump) {
        readEngineSettings(hostObject, context, parms);
        if (g.EtwEnabled != 0) {
            QobIoReq::resetTraceHandles(0);
        }
    }
    setPlatformFeatureFlags(context, parms);

    // Cleared before the first early return, so a failed creation cannot leave the pointer of an
    // earlier engine behind.
    g.raidQob = nullptr;
    if (memoryBlock == nullptr) {
        return nullptr;
    }
    parms->cachedBase = static_cast<UCHAR*>(memoryBlock);
    // The block is one piece: the cached area comes first and the noncached area starts right
    // behind it. With a cachedSize of 0x8000, the noncached area begins at offset 0x8000, so the
    // caller's block must cover the sum of both sizes.
    parms->nonCachedBase = parms->cachedBase + parms->cachedSize;

    MemoryAllocator memory;
    memory.mode = MemoryAllocator::kModeCached;
    memory.setAreas(parms->cachedBase, parms->cachedSize, parms->nonCachedBase, parms->nonCachedSize);
    // The engine itself is the first object taken from the cached area, so its own size is part of
    // what cachedSize has to cover.
    void* place = memory.newCached(sizeof(RaidQob));
    if (place == nullptr) {
        host::logPrint(2, "createRaidQob: the cached area of %lu bytes cannot hold the engine",
                       static_cast<unsigned long>(parms->cachedSize));
        return nullptr;
    }
    auto* engine = new (place) RaidQob(hostObject, *parms);
    g.raidQob = engine;
    g.engineCreated = 1;
    // The constructor leaves the engine's allocator empty, so the local one is copied in
    // afterwards. It has already moved past the engine's own bytes; without this copy, init would
    // have no area to carve from.
    engine->memory = memory;
    if (!engine->init()) {
        // Nothing may reach a half-built engine through the global pointer.
        g.raidQob = nullptr;
        return nullptr;
    }
    return engine;
}

RaidQob::RaidQob(Raidport* hostObject) : RaidQob(hostObject, InitParms{}) {}

// Only gives the fields a starting value and takes no memory. Everything that can fail is left to
// init, which can report failure through its return value.
RaidQob::RaidQob(Raidport* hostObject, const InitParms& parms)
    : memory{},
      initParms(parms),
      raidDevs{},
      raidDevSlotsInUse(0),
      memoryMgr(nullptr),
      readCfgMgr(nullptr),
      raidCfgMgr(nullptr),
      coalescerPool(nullptr),
      cacheMgr(nullptr),
      nvCacheMgr(nullptr),
      intervalTimer(nullptr),
      eventQueue_(),
      dramCacheSizeKb(0),
      powerSource(kPowerSourceUnknown),
      diskPowerDownNever(0),
      lastMemberStatus{0, 0},
      configured(0),
      smartPollRunning(0),
      smartRequest(nullptr),
      maxSglElements(static_cast<LONG>(parms.maxSglElements)),
      oneTickEvent(nullptr),
      smartEvent(nullptr),
      acEvent(nullptr),
      host_(hostObject),
      freeEvents_{nullptr, nullptr},
      freeEventCount_(0),
      suspendReason(0),
      suspending(0),
      suspended(0),
      arraySuspendsOut(0),
      outstandingTargetUpdates(0),
      suspendWaitsForCacheVolume(0),
      suspendReply{nullptr, nullptr, 0},
      QobParam24(0),
      QobParam25(0),
      QobParam23(0),
      CsQelAggressiveD3Timeout(0),
      CsQelSemiAggressiveD3Timeout(0),
      CsQelF1Latency(0),
      CsQelAggressiveCleanAreaSize(0),
      CsQelCacheCleaningD3Timeout(0),
      EventQueueDwellAc(0),
      EventQueueDwellWithIOsAc(0),
      EventQueueDwellDc(0),
      EventQueueDwellWithIOsDc(0),
      SlcAvailabilityFlushThresholdInPercent(0),
      featureFlagA(0),
      featureFlagB(0),
      featureFlagC(0),
      QobParam53(0),
      QobParam54(0),
      featureFlagD(0),
      hostIosInProgress(0),
      oneTickCounters{0, 0},
      configGeneration(0),
      suspendStopRequest{},
      startAllRequest{},
      openWriteBackDisableBrackets(0),
      smartPollDisks(nullptr),
      smartPollDisk(nullptr),
      nvCachePower(nullptr),
      state(EngineState::Created) {}

bool RaidQob::crashdumpInstance() const { return initParms.crashdumpInstance != 0 || isCrashdumpMode(); }

void RaidQob::traceMemory(const char* step) const {
    host::logPrint(5, "RaidQob::init: %s: cached %#lx used, noncached %#lx used", step,
                   static_cast<unsigned long>(memory.cachedUsed), static_cast<unsigned long>(memory.nonCachedUsed));
}

// The start-up areas were sized for exactly what init takes: a step that
// finds no room is a sizing fault.
static bool initStepFailed(const char* what) {
    // Gives every failing step of init the same ending: a log line, the abort bits and a false
    // result. If qobAbort does not stop the system, init returns that false and createRaidQob
    // clears the global pointer.
    host::logPrint(2, "RaidQob::init: Not enough memory for %s!", what);
    qobAbort(kQobAbortEngineCheck);
    return false;
}

void RaidQob::resetCounters() {
    hostIosInProgress = 0;
    oneTickCounters[0] = 0;
    oneTickCounters[1] = 0;
    configGeneration = 0;
    configured = 0;
    smartPollRunning = 0;
    suspendReason = 0;
    suspending = 0;
    suspended = 0;
    arraySuspendsOut = 0;
    outstandingTargetUpdates = 0;
    suspendWaitsForCacheVolume = 0;
    openWriteBackDisableBrackets = 0;
}

// Every step takes its memory in the order engineCachedBytes counts it.
bool RaidQob::init() {
    // Steps here are not undone on failure: the objects made so far stay in the caller's block and
    // the engine is given up as a whole. A step that is added, removed or moved must be matched in
    // the sizing, because completeInit compares the bytes used with the bytes planned.
    const bool crashdump = crashdumpInstance();
    PlatformContext* context = crashdump ? nullptr : host::platformContext(host_);

    resetCounters();
    traceMemory("counters");

    void* place = MemoryMgr::memAlloc(this, sizeof(MemoryMgr));
    if (place == nullptr) {
        return initStepFailed("MemoryMgr");
    }
    memoryMgr = new (place) MemoryMgr(this);
    traceMemory("MemoryMgr");
    // The manager can be constructed and still lack its pools. The pointer is cleared in that case
    // so that nothing later takes it for a working manager.
    if (!memoryMgr->complete()) {
        memoryMgr = nullptr;
        return initStepFailed("MemoryMgr's pools");
    }

    // The ReadCfgMgr (store name "Mpb") and the RaidCfgMgr take their place
    // here, then the checkpoint managers, the DsMgrs and the FsMgrs - each
    // counted by engineCachedBytes at the same step.

    readCfgMgr = ReadCfgMgr::create(this);
    if (readCfgMgr == nullptr) {
        return initStepFailed("ReadCfgMgr");
    }
    traceMemory("ReadCfgMgr");

    place = MemoryMgr::memAlloc(this, sizeof(RaidCfgMgr));
    if (place == nullptr) {
        return initStepFailed("RaidCfgMgr");
    }
    raidCfgMgr = new (place) RaidCfgMgr(this);
    traceMemory("RaidCfgMgr");
    if (!raidCfgMgr->complete()) {
        raidCfgMgr = nullptr;
        return initStepFailed("RaidCfgMgr's pools");
    }
    // The SMART pass walks the configuration disks.
    smartPollDisks = raidCfgMgr;

    if (!diskTable.init(this, initParms.maxDisks)) {
        return initStepFailed("disk table");
    }
    traceMemory("disk table");

    place = MemoryMgr::memAlloc(this, sizeof(TimerEvent));
    if (place == nullptr) {
        return initStepFailed("one-tick event");
    }
    oneTickEvent = new (place) TimerEvent(&RaidQob::oneTick, this, 0, 1, true);
    traceMemory("one-tick event");

    place = MemoryMgr::memAlloc(this, sizeof(TimerEvent));
    if (place == nullptr) {
        return initStepFailed("SMART event");
    }
    // Memory for the event is taken before the period is tested, so a period of 0 uses as much of
    // the cached area as any other. The event pointer is then null, which startTimerEvents checks
    // before adding it.
    smartEvent = initParms.smartPollPeriod != 0
                     ? new (place) TimerEvent(&RaidQob::smartInterval, this, 0, initParms.smartPollPeriod, true)
                     : nullptr;
    traceMemory("SMART event");

    ULONG acPeriod = gEngineGlobals.PowerStateCallBackTimeout;
    // A period outside the limits is replaced by the default and not moved to the nearest limit.
    if (acPeriod < kPowerStateCallBackTimeoutMinimum || acPeriod > kPowerStateCallBackTimeoutMaximum) {
        acPeriod = kPowerStateCallBackTimeoutDefault;
    }
    place = MemoryMgr::memAlloc(this, sizeof(TimerEvent));
    if (place == nullptr) {
        return initStepFailed("AC event");
    }
    acEvent = new (place) TimerEvent(&RaidQob::acTimerExpired, this, 0, acPeriod, false);
    traceMemory("AC event");

    QobParam53 = crashdump ? 0 : readValueOr(context, "QobParam53", 0);
    QobParam54 = crashdump ? 10 : readValueOr(context, "QobParam54", 10);

    place = MemoryMgr::memAlloc(this, sizeof(QobIoReq));
    // The read buffer comes from the noncached area and stays attached to this one request for the
    // engine's lifetime. Since there is a single request, SMART reads run one disk at a time.
    void* smartBuffer = memory.newNonCached(kSmartReadBufferBytes);
    if (place == nullptr || smartBuffer == nullptr) {
        return initStepFailed("SMART request");
    }
    smartRequest = static_cast<QobIoReq*>(place);
    smartRequest->init();
    smartRequest->setFlatBuffer(smartBuffer, kSmartReadBufferBytes);
    traceMemory("SMART request");

    place = MemoryMgr::memAlloc(this, kFreeEventCount * sizeof(QueuedQobEvent));
    if (place == nullptr) {
        return initStepFailed("free events");
    }
    addFreeEvents(static_cast<QueuedQobEvent*>(place), kFreeEventCount);
    traceMemory("free events");

    place = MemoryMgr::memAlloc(this, sizeof(IntervalTimer));
    if (place == nullptr) {
        return initStepFailed("IntervalTimer");
    }
    intervalTimer = new (place) IntervalTimer(this);
    // In a crash-dump instance the timer object exists, so events can still be added to it, but
    // the host is not asked to run it.
    if (!crashdump) {
        host::startIntervalTimer(host_, intervalTimer);
    }
    traceMemory("IntervalTimer");

    {
        const ULONG count = initParms.ckptMgrCount;
        // A count of 0 is valid: no memory is taken, the table stays null and the loop below does
        // not run. Null is a failure only when managers were asked for.
        place = count != 0 ? MemoryMgr::memAlloc(this, count * sizeof(CkptMgr*)) : nullptr;
        if (count != 0 && place == nullptr) {
            return initStepFailed("CkptMgr pool");
        }
        ckptMgrTable = static_cast<CkptMgr**>(place);
        for (ULONG i = 0; i < count; ++i) {
            CkptMgr* manager = CkptMgr::create(this);
            if (manager == nullptr) {
                return initStepFailed("CkptMgr");
            }
            // The count grows only after a manager was created, so takeCkptMgr, which walks up to
            // ckptMgrMade, meets filled slots only.
            ckptMgrTable[ckptMgrMade++] = manager;
        }
        traceMemory("CkptMgrs");
    }

    {
        const ULONG count = engineDsMgrCount(initParms);
        place = count != 0 ? MemoryMgr::memAlloc(this, count * sizeof(DsMgr*)) : nullptr;
        if (count != 0 && place == nullptr) {
            return initStepFailed("DsMgr pool");
        }
        dsMgrPool = static_cast<DsMgr**>(place);
        for (ULONG i = 0; i < count; ++i) {
            DsMgr* manager = DsMgr::create(this);
            if (manager == nullptr) {
                return initStepFailed("DsMgr");
            }
            dsMgrPool[dsMgrMade++] = manager;
        }
        // All managers start out free. The pool works as a stack whose entries below dsMgrFree are
        // available: with three made, the first take hands out entry 2 and leaves dsMgrFree at 2.
        dsMgrFree = dsMgrMade;
        traceMemory("DsMgrs");
    }

    for (ULONG i = 0; i < initParms.maxRaidDevs; ++i) {
        FsMgr* manager = FsMgr::create(this);
        if (manager == nullptr) {
            return initStepFailed("FsMgr");
        }
        // Pushes onto the front of a singly linked list, so no table of pointers is needed as for
        // the other two kinds. One FsMgr is made for each possible volume.
        manager->next = fsMgrFree;
        fsMgrFree = manager;
        ++fsMgrMade;
    }
    // Dividing by 2048 turns 512-byte sectors into megabytes, as 2048 times 512 is 1,048,576
    // bytes.
    host::logPrint(4, "RaidQob::init: the fast-sync log covers a recovery volume of up to %llu MB (%lu pages)\n",
                   static_cast<unsigned long long>(kFsLogMaxVolumeSectors / 2048),
                   static_cast<unsigned long>(kFsLogMaxPages - 1));
    markFastSync = &RaidVol::logFastSync;
    traceMemory("FsMgrs");

    // The request blocks take the rest of the cached area; too few of them is
    // reported and asserted there, and the engine goes on with what it got.
    RaidReqPools::createReqBlocks(this);
    traceMemory("request blocks");

    // These are the same numbers that the other branch passes as defaults. They are written out
    // because a crash-dump instance does not ask the host for engine parameters; a changed default
    // has to be changed in both places.
    if (crashdump) {
        QobParam24 = 0;
        QobParam25 = 1;
        QobParam23 = 600;
        CsQelAggressiveD3Timeout = 2;
        CsQelSemiAggressiveD3Timeout = 30;
        CsQelF1Latency = 3000000;
        CsQelAggressiveCleanAreaSize = 128;
        CsQelCacheCleaningD3Timeout = 60;
    } else {
        QobParam24 = readValueOr(context, "QobParam24", 0);
        QobParam25 = readValueOr(context, "QobParam25", 1);
        QobParam23 = readValueOr(context, "QobParam23", 600);
        host::readEngineParameter(host_, kParamCsQelAggressiveD3Timeout, &CsQelAggressiveD3Timeout, 2);
        host::readEngineParameter(host_, kParamCsQelSemiAggressiveD3Timeout, &CsQelSemiAggressiveD3Timeout, 30);
        host::readEngineParameter(host_, kParamCsQelF1Latency, &CsQelF1Latency, 3000000);
        host::readEngineParameter(host_, kParamCsQelAggressiveCleanAreaSize, &CsQelAggressiveCleanAreaSize, 128);
        host::readEngineParameter(host_, kParamCsQelCacheCleaningD3Timeout, &CsQelCacheCleaningD3Timeout, 60);
    }
    // No crash-dump branch is needed from here on: context is null there, so each call returns its
    // default.
    EventQueueDwellAc = readValueOr(context, "EventQueueDwellAc", 30);
    EventQueueDwellWithIOsAc = readValueOr(context, "EventQueueDwellWithIOsAc", 6);
    EventQueueDwellDc = readValueOr(context, "EventQueueDwellDc", 0);
    EventQueueDwellWithIOsDc = readValueOr(context, "EventQueueDwellWithIOsDc", 0);
    SlcAvailabilityFlushThresholdInPercent = readValueOr(context, "SlcAvailabilityFlushThresholdInPercent", 7);
    state = EngineState::Initialised;
    return true;
}

DsMgr* RaidQob::takeDsMgr() {
    // Null means that the pool is empty or was never built, so the caller must be ready to go
    // without a manager.
    if (dsMgrPool == nullptr || dsMgrFree == 0) {
        return nullptr;
    }
    return dsMgrPool[--dsMgrFree];
}

// A journal with a write still out goes silent and back to the pool once
// that write is done: emptied now, its completion would meet emptied lists,
// and whoever waits for its quiet (a walk taking its area over) would never
// be woken. It lets go of its map at once: the map's volume may be freed
// before the write ends.
void RaidQob::returnDsMgr(DsMgr* manager) {
    // A full pool refuses the return, which keeps the store below inside the table. It does not
    // notice a manager returned twice while others are still out, so each owner must return its
    // manager once.
    if (manager == nullptr || dsMgrPool == nullptr || dsMgrFree >= dsMgrMade) {
        return;
    }
    manager->inactive = 1;
    manager->map = nullptr;
    // True means that writes are still out and the event will come later; it leads through
    // returnQuietDsMgr back into this method, which then finds the journal quiet and finishes. The
    // manager is not in the pool until then, so takeDsMgr cannot hand it out early.
    if (manager->afterWritesInFlight(QobEvent{&RaidQob::returnQuietDsMgr, this, reinterpret_cast<ULONG_PTR>(manager)})) {
        return;
    }
    manager->setPbaOfDsRecord(static_cast<ParityMap*>(nullptr));
    dsMgrPool[dsMgrFree++] = manager;
}

void RaidQob::returnQuietDsMgr(void* engine, ULONG_PTR manager) {
    static_cast<RaidQob*>(engine)->returnDsMgr(reinterpret_cast<DsMgr*>(manager));
}

FsMgr* RaidQob::takeFsMgr() {
    FsMgr* manager = fsMgrFree;
    if (manager != nullptr) {
        fsMgrFree = manager->next;
        manager->next = nullptr;
    }
    return manager;
}

void RaidQob::returnFsMgr(FsMgr* manager) {
    if (manager == nullptr) {
        return;
    }
    // Reset happens on return, so a manager taken from the list carries nothing over from its last
    // user. The list is last in, first out: the manager returned last is the next one taken.
    manager->reset();
    manager->next = fsMgrFree;
    fsMgrFree = manager;
}

CkptMgr* RaidQob::takeCkptMgr() {
    // The table order never changes; membership is the inPool mark alone. The lowest free manager
    // wins, and giving one back in returnCkptMgr just sets the mark again.
    for (ULONG i = 0; i < ckptMgrMade; ++i) {
        if (ckptMgrTable[i]->inPool != 0) {
            ckptMgrTable[i]->inPool = 0;
            return ckptMgrTable[i];
        }
    }
    return nullptr;
}

void RaidQob::returnCkptMgr(CkptMgr* manager) {
    if (manager != nullptr) {
        manager->inPool = 1;
    }
}

void RaidQob::completeInit() {
    const EngineGlobals& g = gEngineGlobals;
    // Picks the DRAM cache size before engineStartDramCache runs. An unset size becomes the
    // built-in one, and a size of 0 or a crash-dump instance leaves the engine without cache
    // manager and coalescer pool.
    dramCacheSizeKb = g.DataCacheSizeKB == 0xFFFFFFFF ? kDefaultDramCacheSizeKb : g.DataCacheSizeKB;
    if (crashdumpInstance() || dramCacheSizeKb == 0) {
        cacheMgr = nullptr;
        coalescerPool = nullptr;
        dramCacheSizeKb = 0;
    }
    engineStartDramCache(this);

    featureFlagA = initParms.featureFlagA;
    featureFlagB = initParms.featureFlagB;
    featureFlagC = initParms.featureFlagC;
    featureFlagD = initParms.featureFlagD;

    // The start is rounded up and the end rounded down, so only whole pages inside the area count.
    // A cursor at 0x10234 and an end at 0x14800 give 0x11000 and 0x14000, which is 3 pages. If no
    // whole page fits, the result is 0 and not a wrapped difference.
    const ULONG_PTR first =
        (reinterpret_cast<ULONG_PTR>(memory.nonCachedCursor) + kPageBytes - 1) & ~static_cast<ULONG_PTR>(kPageBytes - 1);
    const ULONG_PTR last = reinterpret_cast<ULONG_PTR>(memory.nonCachedEnd) & ~static_cast<ULONG_PTR>(kPageBytes - 1);
    const ULONG pages =
        memory.nonCachedCursor != nullptr && first < last ? static_cast<ULONG>((last - first) / kPageBytes) : 0;

    // Leftover cached memory raises the same abort as a shortage, because the area was planned to
    // the byte and either case means that plan and init disagree. Surplus noncached pages, by
    // contrast, are expected and merely logged.
    if (memory.cachedUsed < initParms.cachedSize) {
        host::logPrint(2, "RaidQob::completeInit: Extra unused cached memory: %#lx bytes",
                       static_cast<unsigned long>(initParms.cachedSize - memory.cachedUsed));
        qobAbort(kQobAbortEngineCheck);
    } else if (memory.cachedUsed > initParms.cachedSize) {
        host::logPrint(2, "RaidQob::completeInit: Not enough cached memory: need %#lx more bytes!",
                       static_cast<unsigned long>(memory.cachedUsed - initParms.cachedSize));
        qobAbort(kQobAbortEngineCheck);
    }

    if (pages < initParms.nonCachedPagesNeeded) {
        host::logPrint(2, "RaidQob::completeInit: Not enough NonCached memory: need %lu more pages!",
                       static_cast<unsigned long>(initParms.nonCachedPagesNeeded - pages));
        qobAbort(kQobAbortEngineCheck);
    } else {
        host::logPrint(4, "RaidQob::completeInit: %lu extra NonCached pages",
                       static_cast<unsigned long>(pages - initParms.nonCachedPagesNeeded));
    }
    // The remaining noncached pages become the engine's page pool, and the areas are closed right
    // after. The order matters: first and pages were worked out from the cursor, so nothing may be
    // carved from that area in between.
    if (memoryMgr != nullptr) {
        MemorySet::createFreeMemBlockList(memoryMgr, kNonCachedPagePool, reinterpret_cast<void*>(first), pages);
    }
    memory.closeAreas();
    state = EngineState::MemoryClosed;
}

// ---------------------------------------------------------------- readiness

void RaidQob::readyNotifyEvent(void* engine, ULONG_PTR) { static_cast<RaidQob*>(engine)->readyNotify(); }

void RaidQob::readyNotify() {
    host::updateCachedVolumeTargets(host_);
    if (cacheMgr != nullptr) {
        // The built-in size is also the upper limit: a larger size from the registry is cut down
        // here, a smaller one is kept. Without a cache manager the size becomes 0, so no DRAM
        // pages are requested below.
        if (dramCacheSizeKb > kDefaultDramCacheSizeKb) {
            dramCacheSizeKb = kDefaultDramCacheSizeKb;
        }
    } else {
        dramCacheSizeKb = 0;
    }

    ULONG nvNeedKb = 0;
    PlatformContext* context = host::platformContext(host_);
    // The hook is filled in just for a normal instance that has none yet. A crash-dump instance
    // keeps whatever was set before, and if that is null it takes the branch without a manager.
    if (initParms.cachingSupported != 0 && buildNvCacheMgr == nullptr && !crashdumpInstance()) {
        buildNvCacheMgr = &NvCacheManager::buildForEngine;
    }
    if (initParms.cachingSupported != 0 && buildNvCacheMgr == nullptr) {
        // The platform allows caching but this driver carries no cache
        // engine: 54 MB for a manager nobody builds would only be lost to
        // the system. The bump areas stay closed, as after a refused block.
        memory.setAreas(nullptr, 0, nullptr, 0);
        initParms.cachedSize = 0;
        initParms.nonCachedSize = 0;
        nvCacheMgr = nullptr;
        host::logPrint(4, "RaidQob::readyNotify: no non-volatile cache engine, no NvCacheMgr");
    } else if (initParms.cachingSupported != 0) {
        // One allocation serves both areas, the cached part first and the noncached part directly
        // behind it. The engine's allocator, closed by completeInit, is opened again on this block
        // so that the cache manager can be built from it.
        UCHAR* block = static_cast<UCHAR*>(host::CacheMemAlloc(host_, kNvCacheBlockBytes));
        // A refused block leaves both areas empty: nothing may be carved from
        // memory that was never given.
        memory.setAreas(block, kNvCacheBlockCachedBytes, block != nullptr ? block + kNvCacheBlockCachedBytes : nullptr,
                        kNvCacheBlockNonCachedBytes);
        initParms.cachedSize = block != nullptr ? kNvCacheBlockCachedBytes : 0;
        initParms.nonCachedSize = block != nullptr ? kNvCacheBlockNonCachedBytes : 0;
        nvCacheMgr = nullptr;
        if (block == nullptr) {
            host::logPrint(3, "RaidQob::readyNotify: host::CacheMemAlloc failed, so no NvCacheMgr");
        } else {
            // The builder also reports through nvNeedKb how many kilobytes the manager wants in
            // the second allocation. If it builds nothing, that figure is dropped so that no
            // memory is requested for it.
            nvCacheMgr = buildNvCacheMgr(this, block, &nvNeedKb);
            if (nvCacheMgr == nullptr) {
                nvNeedKb = 0;
            }
        }
    } else if (context != nullptr) {
        // With caching unsupported, the feature table is brought into line with what the engine
        // will really do.
        context->featureTable.switches[kSwitchNvmSupport].enabled = 0;
        context->featureTable.verOutput2Built = 0;
    }

    UCHAR* tableMemory = nullptr;
    ULONG64 tableBytes = 0;
    // The sum and the byte count are kept in 64 bits because the host call takes a 32-bit size. A
    // total of 4,194,304 KB is exactly 4 GB and would be cut to 0; it is treated as a refused
    // allocation instead.
    const ULONG64 totalKb = static_cast<ULONG64>(nvNeedKb) + dramCacheSizeKb;
    if (totalKb != 0) {
        const ULONG64 totalBytes = totalKb * 1024;
        UCHAR* block =
            totalBytes <= 0xFFFFFFFFull ? static_cast<UCHAR*>(host::CacheMemAlloc(host_, static_cast<ULONG>(totalBytes)))
                                        : nullptr;
        if (block == nullptr) {
            if (nvCacheMgr != nullptr) {
                // Without its memory the cache is not used: a write-back
                // volume whose data it may hold is held back, not served.
                nvCacheMgr->makeOperational(nullptr, 0, QobEvent{});
                if (RaidDev* accelerated = findNvCachedRaidDev(); nvCacheMgr->holdsOffline(accelerated)) {
                    nvHeldVolume = accelerated;
                }
            }
            nvCacheMgr = nullptr;
            cacheMgr = nullptr;
            host::logPrint(3, "RaidQob::readyNotify: host::CacheMemAlloc failed, so no CacheMgrs");
        } else {
            // The pool's pages start at the first page boundary of the block
            // and must end inside it.
            const ULONG wanted = (dramCacheSizeKb + (nvNeedKb != 0 ? kNvCacheDramPagesKb : 0)) / 4;
            UCHAR* firstPage = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(block) + kPageBytes - 1) &
                                                        ~static_cast<ULONG_PTR>(kPageBytes - 1));
            // An unaligned block loses part of a page at its start, so fewer pages may fit than
            // were wanted. A 64 KB block that begins 0x800 past a page boundary holds 15 whole
            // pages, not 16.
            const ULONG fit = static_cast<ULONG>((block + totalBytes - firstPage) / kPageBytes);
            const ULONG pages = wanted < fit ? wanted : fit;
            MemorySet::createFreeMemBlockList(memoryMgr, kDramPagePool, block, pages);
            // The rest of the block is the cache manager's frame memory; the
            // crash-dump instance is told where it lies.
            UCHAR* afterPages = firstPage + static_cast<ULONG64>(pages) * kPageBytes;
            // Frame memory is handed over only if bytes are left behind the pages; otherwise the
            // manager is started with a null address and size 0.
            if (nvCacheMgr != nullptr && afterPages < block + totalBytes) {
                tableMemory = afterPages;
                tableBytes = static_cast<ULONG64>(block + totalBytes - afterPages);
                if (context != nullptr) {
                    context->dumpBlock.secondRegionAddress = tableMemory;
                    context->dumpBlock.secondRegionSize = static_cast<ULONG>(tableBytes);
                }
            }
        }
    }
    // Set before makeOperational, because the event passed to it runs startTimerEvents, which
    // moves the state on to Operational. Set afterwards, this line could put the engine back to
    // Ready.
    state = EngineState::Ready;
    // A manager with a cache to load ends readiness itself once it is
    // loaded (or known unusable), so no volume is made operational before
    // its cache can take it.
    if (nvCacheMgr != nullptr &&
        nvCacheMgr->makeOperational(tableMemory, tableBytes, QobEvent{&RaidQob::timerEventsStartEvent, this, 0})) {
        return;
    }
    startTimerEvents();
}

void RaidQob::timerEventsStartEvent(void* engine, ULONG_PTR) { static_cast<RaidQob*>(engine)->startTimerEvents(); }

// Last step of start-up, reached either directly from readyNotify or through the cache manager's
// event. The state changes before the volumes are made operational, so code called from there
// already sees an operational engine.
void RaidQob::startTimerEvents() {
    intervalTimer->addEvent(oneTickEvent);
    if (smartEvent != nullptr) {
        intervalTimer->addEvent(smartEvent);
    }
    if (!crashdumpInstance()) {
        intervalTimer->addEvent(acEvent);
    }
    state = EngineState::Operational;
    makeRaidDevsOperational();
}

void RaidQob::notifyUserEvent(ULONG64 mask) {
    if (mask == 0) {
        return;
    }
    host::logPrint(4, "RaidQob::notifyUserEvent: mask %#llx", static_cast<unsigned long long>(mask));
    PlatformContext* context = host::platformContext(host_);
    if (context != nullptr) {
        context->notifier.notify(mask);
    }
}

// ---------------------------------------------------------------- timers and power

bool RaidQob::oneTick(void* engine, ULONG_PTR) {
    // Timer callbacks are static and receive the engine as their first argument. The two counters
    // advance together on each tick.
    auto* self = static_cast<RaidQob*>(engine);
    ++self->oneTickCounters[0];
    ++self->oneTickCounters[1];
    if (self->nvCacheMgr != nullptr) {
        self->nvCacheMgr->tick();
    }
    // Arrays whose volumes went idle are stored clean; migrations checkpoint.
    if (self->storeMpbInterval != nullptr) {
        self->storeMpbInterval(self);
    }
    // A volume left on its old layout by a re-read that found it busy is
    // built from its new record once nothing runs on it any more.
    for (LONG i = 0; i < self->raidDevSlotsInUse && i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        RaidDev* raidDev = self->raidDevs[i];
        if (raidDev != nullptr && raidDev->rebuildOwed != 0) {
            CfgFromMpb::rebuildOwedVolume(raidDev);
        }
    }
    return true;
}

void RaidQob::setD3Timeout(ULONG seconds) {
    if (nvCachePower != nullptr) {
        nvCachePower->setD3Timeout(seconds);
    }
}

void RaidQob::powerSourceChangedEvent(void* engine, ULONG_PTR onDc) {
    static_cast<RaidQob*>(engine)->powerSourceChanged(onDc != 0);
}

void RaidQob::powerSourceChanged(bool onDc) {
    // The old source is remembered so that volumes hear of a real change only, while the timeout
    // and the event queue are updated on every report. The first report counts as a change, since
    // the source is unknown until then. On battery the aggressive timeout applies, 2 by default
    // against 30 on AC.
    const ULONG before = powerSource;
    powerSource = onDc ? kPowerSourceDc : kPowerSourceAc;
    setD3Timeout(onDc ? CsQelAggressiveD3Timeout : CsQelSemiAggressiveD3Timeout);
    eventQueue_.notePowerSource(onDc);
    // A recovery mirror in continuous mode sleeps its partner on battery
    // and brings it up to date on AC.
    if (before != powerSource) {
        for (LONG i = 0; i < raidDevSlotsInUse && i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
            if (raidDevs[i] != nullptr) {
                raidDevs[i]->vyxPowerSourceChanged();
            }
        }
    }
}

void RaidQob::connectedStandbyChangedEvent(void* engine, ULONG_PTR how) {
    auto* self = static_cast<RaidQob*>(engine);
    if (self->nvCacheMgr != nullptr) {
        self->nvCacheMgr->powerStateChangeNotify((how & kStandbyEnter) != 0, (how & kStandbyAllowed) != 0);
    }
}

void RaidQob::thermalThrottleChanged(void* engine, ULONG_PTR throttled) {
    // Background cleaning would add slow-disk traffic while the zone is hot.
    auto* self = static_cast<RaidQob*>(engine);
    if (self->nvCacheMgr != nullptr) self->nvCacheMgr->thermalThrottleChanged(throttled != 0);
}

bool RaidQob::acTimerExpired(void* engine, ULONG_PTR) {
    auto* self = static_cast<RaidQob*>(engine);
    // Covers a machine that never reports its power source: if it is still unknown when this event
    // fires, AC is assumed. A source already reported is left alone.
    if (self->powerSource != kPowerSourceUnknown) {
        return false;
    }
    self->powerSource = kPowerSourceAc;
    self->setD3Timeout(self->CsQelSemiAggressiveD3Timeout);
    self->eventQueue_.notePowerSource(false);
    return true;
}

// ---------------------------------------------------------------- SMART polling

bool RaidQob::smartInterval(void* engine, ULONG_PTR) {
    static_cast<RaidQob*>(engine)->startSmartPass();
    return true;
}

void RaidQob::startSmartPass() {
    // One request and one current disk serve the whole pass, so a second pass must not start while
    // one runs. A pass refused here, or during a suspend, is not queued; the next interval tries
    // again.
    if (smartPollRunning != 0 || suspending != 0 || suspended != 0) {
        return;
    }
    host::logPrint(4, "RaidQob::smartInterval: Smart polling started");
    smartPollRunning = 1;
    smartPollNext(smartPollDisks != nullptr ? smartPollDisks->firstDisk() : nullptr);
}

void RaidQob::smartPollNext(CfgDisk* disk) {
    // Walks on until a read is started or the disks run out. The method then returns, and the
    // completion calls it again with the following disk, so a pass is a chain of completions and
    // not a blocking loop.
    for (; disk != nullptr && smartPollDisks != nullptr; disk = smartPollDisks->nextDisk(disk)) {
        if (smartPollDisks->skipDisk(disk)) {
            continue;
        }
        QobIoReq* request = smartRequest;
        // The buffer is fetched before init and attached again after it, so the reused request
        // keeps the buffer it was given at start-up.
        void* buffer = request->smartReadBuffer();
        request->init();
        request->setFlatBuffer(buffer, kSmartReadBufferBytes);
        request->command = QobIoCmd::SmartRead;
        request->lba = 0;
        request->byteCount = 0;
        request->timeOut = static_cast<UCHAR>(kSmartReadTimeOut);
        request->originTag = QobIoOrigin::SmartPoll;
        request->pushCompletion(&RaidQob::smartReadCompleted, this);
        // Recorded before the read is started, because the completion takes the disk from here. If
        // the start is refused, the loop moves on and the next disk overwrites it.
        smartPollDisk = disk;
        if (smartPollDisks->startSmartRead(disk, request)) {
            return;
        }
    }
    // Reached when no disk is left, which includes a pass that found no disk at all. The suspend
    // is answered from here because the pass was still using the request until now.
    smartPollDisk = nullptr;
    // A suspend that completed while the pass ran waits for its end.
    if (suspended != 0 && suspendReply.callback != nullptr) {
        suspendReply.callback(suspendReply.argument1, suspendReply.argument2);
    }
    smartPollRunning = 0;
}

void RaidQob::smartReadCompleted(void* engine, QobIoReq* request) {
    auto* self = static_cast<RaidQob*>(engine);
    self->lastMemberStatus = request->ioStatus();
    self->smartPollDone(self->smartPollDisk);
}

void RaidQob::smartPollDone(CfgDisk* disk) {
    // Only a failed read with the hardware-error detail marks the disk as tripped. Any other
    // failure is passed over, and in both cases the pass goes on with the next disk.
    if (lastMemberStatus.status != kQobStatusSuccess && lastMemberStatus.detail == QobIoDetail::HardwareError &&
        smartPollDisks != nullptr && disk != nullptr) {
        smartPollDisks->smartTripped(disk);
    }
    smartPollNext(disk != nullptr && smartPollDisks != nullptr ? smartPollDisks->nextDisk(disk) : nullptr);
}

// ---------------------------------------------------------------- free events

void RaidQob::appendFree(QueuedQobEvent* record) {
    // Records join at the tail and leave at the head, so the one freed last is reused last. An
    // empty list has both pointers null, and the first record becomes head and tail at once.
    record->next = nullptr;
    if (freeEvents_.tail == nullptr) {
        freeEvents_.head = record;
    } else {
        freeEvents_.tail->next = record;
    }
    freeEvents_.tail = record;
    ++freeEventCount_;
}

void RaidQob::addFreeEvents(QueuedQobEvent* records, ULONG count) {
    if (records == nullptr) {
        return;
    }
    // Clears the whole array before linking it in. The records become part of the free list where
    // they lie, so the array must stay in place as long as the engine does.
    memset(records, 0, static_cast<size_t>(count) * sizeof(QueuedQobEvent));
    for (ULONG i = 0; i < count; ++i) {
        appendFree(&records[i]);
    }
}

QueuedQobEvent* RaidQob::getFreeEvent() {
    // Head equal to tail means a single record is left. The abort is raised at that point already,
    // but if the system keeps running the last record is still handed out; null comes back only
    // from an empty list.
    if (freeEvents_.head == nullptr || freeEvents_.head == freeEvents_.tail) {
        host::logPrint(2, "RaidQob::getFreeEvent: Out of free Events!");
        qobAbort(kQobAbortEngineCheck);
    }
    QueuedQobEvent* record = freeEvents_.head;
    if (record == nullptr) {
        return nullptr;
    }
    freeEvents_.head = record->next;
    if (freeEvents_.head == nullptr) {
        freeEvents_.tail = nullptr;
    }
    record->next = nullptr;
    --freeEventCount_;
    return record;
}

void RaidQob::queueEvent(QobEventList* waitList, const QobEvent& event) {
    // An event without a callback has nobody to wake, so it uses no record. Otherwise the event
    // waits at the tail of the list until releaseEvents posts it.
    if (event.callback == nullptr) {
        return;
    }
    QueuedQobEvent* record = getFreeEvent();
    if (record == nullptr) {
        host::logPrint(2, "RaidQob::queueEvent: RaidQob out of free events!");
        qobAbort(kQobAbortEngineCheck);
        // The event is lost in this case: the waiter is not queued and will not be called. The
        // abort bits are the lasting trace of it.
        return;
    }
    record->event = event;
    record->next = nullptr;
    if (waitList->tail == nullptr) {
        waitList->head = record;
    } else {
        waitList->tail->next = record;
    }
    waitList->tail = record;
}

void RaidQob::releaseEvents(QobEventList* waitList) {
    // Events are posted to the engine's event queue in the order they were queued. Each record is
    // unlinked before its event is posted, so the wait list is consistent at every step, and the
    // record goes back to the free list afterwards.
    while (waitList->head != nullptr) {
        QueuedQobEvent* record = waitList->head;
        waitList->head = record->next;
        if (waitList->head == nullptr) {
            waitList->tail = nullptr;
        }
        if (record->event.callback != nullptr) {
            eventQueue_.post(record->event);
        }
        appendFree(record);
    }
}
