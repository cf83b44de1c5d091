// The RAID engine: the one object that owns every other engine object. The
// RAID port layer hands createRaidQob one host block and a filled InitParms;
// the engine object sits at the block's start and carves everything else it
// will ever need out of the rest during start-up. Nothing is freed while the
// engine exists. Once the worker runs, every engine operation is an event on
// it, so engine objects take no locks.
#pragma once

#include "nt/types.h"
#include "raid/engine/ArraySemaphore.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/InitParms.h"
#include "raid/engine/MemoryAllocator.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"

class Raidport;
class MemoryMgr;
class IntervalTimer;
class TimerEvent;
class ReadCfgMgr;
class RaidCfgMgr;
class RaidVol;
class IoCoalescerPool;
class CacheMgr;
class NvCacheMgr;
class NvCachePowerTimer;
class RaidDev;
class CfgDisk;
class CfgRaidDev;
class SmartPollDisks;
class RaidQob;
struct MigrationUnit;
struct SglEntry;
struct FieldRequest;

// The bits every engine consistency check sets in the error-flag word.
constexpr ULONG kQobAbortEngineCheck = 0x80000000u;
constexpr ULONG kQobAbortBugCheckCode = 0xB50D;
constexpr ULONG kFreeEventCount = 4096;
constexpr ULONG kMaxRaidDevSlots = 4;

// The engine's fixed figures.
constexpr ULONG kDefaultDramCacheSizeKb = 16384;
constexpr ULONG kSmartPollPeriodDefault = 86400;  // seconds
constexpr ULONG kSmartPollPeriodMinimum = 30;
// The connected-standby notification's argument: entering, and whether the
// platform has connected standby at all.
constexpr ULONG kStandbyEnter = 0x1;
constexpr ULONG kStandbyAllowed = 0x2;
constexpr ULONG kPowerStateCallBackTimeoutDefault = 300;  // seconds
constexpr ULONG kPowerStateCallBackTimeoutMinimum = 10;
constexpr ULONG kPowerStateCallBackTimeoutMaximum = 600;
constexpr ULONG kSmartReadTimeOut = 30;  // seconds
constexpr ULONG kNvCacheDramPagesKb = 35840;  // the NV cache manager's share of the DRAM page pool

// The disk power state of an array, and the one common to all arrays.
namespace DiskPowerState {
constexpr LONG PowerUp = 0;
constexpr LONG PowerDown = 1;
constexpr LONG Shutdown = 2;
constexpr LONG PowerUnknown = 3;
}  // namespace DiskPowerState

// Power source (RaidQob::powerSource).
constexpr ULONG kPowerSourceAc = 0;
constexpr ULONG kPowerSourceDc = 1;
constexpr ULONG kPowerSourceUnknown = 2;

// Driver-wide engine values: there is one engine per driver image. The
// settings are written by createRaidQob before the worker starts and only
// read afterwards (the error-flag word excepted). Settings carry the names
// of their registry values.
struct EngineGlobals {
    ULONG bugcheckOnQobAbort = 0;   // registry BugcheckOnQobAbort: a failed check stops the system
    volatile LONG errorFlags = 0;   // qobAbort's bits; a management request reads them
    // registry ConditionalChecksForRelease: the engine checks that run only when non-zero
    ULONG conditionalChecksForRelease = 0;

    ULONG DataCacheSizeKB = 0xFFFFFFFF;  // 0xFFFFFFFF: the default size; 0: no DRAM cache
    ULONG VolDataCacheSizeKB = 16384;
    ULONG FUAEnable = 0;
    ULONG PowerStateCallBackTimeout = kPowerStateCallBackTimeoutDefault;
    ULONG EtwEnabled = 0;
    ULONG NvBadThreshold = 0;
    ULONG NvDirtyBadThresholdForOff = 0;
    ULONG QelTrimEnabled = 1;
    ULONG NvcPrbDirtyFramesThresh = 80;
    ULONG NvSDirtyHListThreshold = 80;

    // The engine, once createRaidQob has built it completely; null otherwise.
    RaidQob* raidQob = nullptr;
    // Set once an engine was created; the port layer tests it on a later start.
    UCHAR engineCreated = 0;

    // The table's defaults (the error-flag word and the engine pointer stay).
    void setDefaults();
};
// Read on every request (FUA, tracing): inline, no call.
extern EngineGlobals gEngineGlobals;
inline EngineGlobals& engineGlobals() { return gEngineGlobals; }

// The end of every failed engine check, after the check's own level-2 line:
// bug check 0xB50D when BugcheckOnQobAbort is set, else the bits are set in
// the error-flag word and the caller carries on.
void qobAbort(ULONG bits);

// Builds the engine in the host block: the engine-wide settings (defaults,
// then the registry outside the crash-dump instance), the platform feature
// flags, the object at the block's start, then RaidQob::init. Returns the
// engine, or null when there is no block or init failed (then no engine
// pointer is kept anywhere).
RaidQob* createRaidQob(Raidport* host, void* memoryBlock, InitParms* parms);

enum class EngineState : ULONG {
    Created,       // createRaidQob placed the object
    Initialised,   // RaidQob::init built the fixed objects
    MemoryClosed,  // RaidQob::completeInit closed both start-up areas
    Ready,         // RaidQob::readyNotify ran
    Operational,   // RaidQob::startTimerEvents ran
};

class RaidQob {
public:
    // An engine object with nothing but its worker queue state (the worker's
    // own tests use it).
    explicit RaidQob(Raidport* host);
    // The constructor createRaidQob runs: zeroed, with a copy of the start-up
    // record, the host, an unknown power source and the SGL element limit.
    RaidQob(Raidport* host, const InitParms& parms);
    RaidQob(const RaidQob&) = delete;
    RaidQob& operator=(const RaidQob&) = delete;

    // ---- start-up (passive level, before the worker exists)
    // Builds the fixed sub-objects in order; false when one of them got no
    // memory (the member concerned stays null).
    bool init();
    // Cache managers, the non-cached page pool, the exact-size check of the
    // cached area; then both start-up areas are closed.
    void completeInit();

    // ---- readiness (worker)
    // The first configuration read has finished: cache memory, the DRAM page
    // pool, then the timer events.
    void readyNotify();
    static void readyNotifyEvent(void* engine, ULONG_PTR);
    // Adds the engine's timer events and makes the volumes operational,
    // which ends the enumeration towards the host.
    void startTimerEvents();
    static void timerEventsStartEvent(void* engine, ULONG_PTR);

    // ---- timer callbacks and power source (worker)
    static bool oneTick(void* engine, ULONG_PTR);
    // The SMART timer: starts a poll pass unless one runs or the engine is
    // suspending or suspended. Always keeps its period.
    static bool smartInterval(void* engine, ULONG_PTR = 0);
    void smartPollNext(CfgDisk* disk);
    void smartPollDone(CfgDisk* disk);
    // The one-shot AC timer: assumes AC when no power notification came.
    static bool acTimerExpired(void* engine, ULONG_PTR = 0);
    void powerSourceChanged(bool onDc);
    static void powerSourceChangedEvent(void* engine, ULONG_PTR onDc);
    // The system entered or left connected standby (kStandbyEnter, kStandbyAllowed): the
    // non-volatile cache manager hears of it.
    static void connectedStandbyChangedEvent(void* engine, ULONG_PTR how);
    // A RAID target on a hybrid module changed its throttle (1 = throttle). Only the
    // non-volatile cache manager acts on it; a build without one lets it pass.
    static void thermalThrottleChanged(void* engine, ULONG_PTR throttled);

    void notifyUserEvent(ULONG64 mask);

    // Hands the engine its free-event records (carved from the cached area at
    // start-up); they are zeroed and appended to the free-event list.
    void addFreeEvents(QueuedQobEvent* records, ULONG count);

    // Worker only. Takes a record from the free-event list; running down to the
    // last record asserts, and the last one is still handed out.
    QueuedQobEvent* getFreeEvent();
    // Worker only. Parks a copy of the event at the tail of the wait list.
    void queueEvent(QobEventList* waitList, const QobEvent& event);
    // Worker only. Posts every parked event in order and frees the records.
    void releaseEvents(QobEventList* waitList);

    EventQueue& eventQueue() { return eventQueue_; }
    Raidport* host() const { return host_; }
    volatile LONG* hostIosInProgressCounter() { return &hostIosInProgress; }
    ULONG freeEventCount() const { return freeEventCount_; }
    bool crashdumpInstance() const;

    // ---- the engine's volumes (worker)
    RaidDev* findRaidDev(const char* name) const;
    LONG getRaidDevOrdinal(const RaidDev* raidDev) const;
    RaidDev* findNvCacheVolume() const;
    RaidDev* findNvCachedRaidDev() const;
    // The volume one of whose detected members sits at `*address`
    // (path << 16 | target << 8 | lun); the address is rewritten to the
    // volume's own unless the volume's path is 8.
    bool findRaidDevByMemberAddress(ULONG* address, RaidDev** raidDev) const;
    bool allRaidDevsIdle() const;
    bool anyWriteCacheEnabled() const;
    // The host I/Os in progress, kept by the volumes' I/O paths.
    void incrQobIos();
    void decrQobIos();
    // After a configuration read: the first SMART pass starts, every array's
    // volumes are made operational and the enumeration ends towards the
    // host. Set once it ran; later passes take the array locks themselves.
    void makeRaidDevsOperational();
    UCHAR raidDevsOperationalOnce = 0;
    // The port layer's enumeration has ended (posted once per enumeration):
    // the first reads the configuration, and its end makes the engine ready
    // and its volumes operational; either way the enumeration is ended
    // towards the host by makeRaidDevsOperational.
    static void enumCompleteEvent(void* engine, ULONG_PTR);
    void enumComplete();
    static void configReadDone(void* engine, ULONG_PTR);
    // The device of a drive has left (the transport, on the worker). The
    // device goes back through `release` once no request holds it any more:
    // at once when the engine has no Disk on it or none of its requests is
    // active, else at the Disk's last completion.
    void diskRemoved(void* device, DiskDeviceRelease release);

    // Scatter-gather operations of the engine (defined in Sgl.cpp). They keep
    // no per-engine state; they run on the worker.
    static ULONG getSglInfo(const SglEntry* sgl, ULONG* words, const SglEntry** last);
    static void copySglRange(const SglEntry* source, ULONG sourceOffset, const SglEntry* destination,
                             ULONG destinationOffset, ULONG byteCount);
    static void copySgl(const SglEntry* source, const SglEntry* destination);
    static void zeroSgl(const SglEntry* sgl);
    static ULONG copySglFragment(const SglEntry* source, void* area, ULONG areaBytes, ULONG skip, ULONG byteCount);
    static bool buildSglWithBbEntries(const SglEntry* source, void* area, ULONG areaBytes, ULONG totalBytes,
                                      ULONG64 unitMask, ULONG unitBytes, ULONG initialOffset, ULONG* words);
    static void* sglScratchBuffer();

    // ---- state, in the engine's order
    MemoryAllocator memory;
    InitParms initParms;

    RaidDev* raidDevs[kMaxRaidDevSlots];
    LONG raidDevSlotsInUse;  // highest used slot + 1

    MemoryMgr* memoryMgr;
    ReadCfgMgr* readCfgMgr;
    RaidCfgMgr* raidCfgMgr;
    IoCoalescerPool* coalescerPool;
    CacheMgr* cacheMgr;
    NvCacheMgr* nvCacheMgr;
    // The write-back volume the cache held offline before the engine dropped the cache for want
    // of memory: the hold is for this run only, so the volume's recorded state stays as the
    // hold of a live manager keeps it (compared, never followed).
    const RaidDev* nvHeldVolume = nullptr;
    IntervalTimer* intervalTimer;

private:
    EventQueue eventQueue_;

public:
    ULONG dramCacheSizeKb;

    ULONG powerSource;
    UCHAR diskPowerDownNever;      // the port layer's power setting: disks never time out
    QobIoStatus lastMemberStatus;  // of the last completed member request

    UCHAR configured;
    UCHAR smartPollRunning;
    QobIoReq* smartRequest;  // the spare request of SMART reads
    LONG maxSglElements;

    TimerEvent* oneTickEvent;
    TimerEvent* smartEvent;  // null when smartPollPeriod is 0
    TimerEvent* acEvent;

private:
    Raidport* host_;
    QobEventList freeEvents_;
    ULONG freeEventCount_;

public:
    // Suspend state (written by the port layer and the suspend handling).
    ULONG suspendReason;  // 0 none, 1 sleep, 2 hibernate, 3 shutdown, 4 remove
    UCHAR suspending;
    UCHAR suspended;
    ULONG arraySuspendsOut;
    LONG outstandingTargetUpdates;
    UCHAR suspendWaitsForCacheVolume;
    QobEvent suspendReply;

    // Engine parameters read by init; the names are those of their registry values.
    ULONG QobParam24;
    ULONG QobParam25;
    ULONG QobParam23;
    ULONG CsQelAggressiveD3Timeout;
    ULONG CsQelSemiAggressiveD3Timeout;
    ULONG CsQelF1Latency;
    ULONG CsQelAggressiveCleanAreaSize;
    ULONG CsQelCacheCleaningD3Timeout;
    ULONG EventQueueDwellAc;
    ULONG EventQueueDwellWithIOsAc;
    ULONG EventQueueDwellDc;
    ULONG EventQueueDwellWithIOsDc;
    ULONG SlcAvailabilityFlushThresholdInPercent;
    UCHAR featureFlagA;
    UCHAR featureFlagB;
    UCHAR featureFlagC;
    ULONG QobParam53;
    ULONG QobParam54;
    UCHAR featureFlagD;

    // Host I/Os in progress: kept by the volume I/O path, watched by the worker.
    volatile LONG hostIosInProgress;
    ULONG oneTickCounters[2];
    ULONG configGeneration;
    // The page-pool pages the units of every migration on the engine hold or
    // have asked for, and the units waiting until that sum has room for
    // theirs (RaidVolMigration.cpp, MigrationUnit::takeBuffers).
    ULONG migrationUnitPages = 0;
    MigrationUnit* unitPageWaitHead = nullptr;
    MigrationUnit* unitPageWaitTail = nullptr;

    QobIoReq suspendStopRequest;
    QobIoReq startAllRequest;

    // ---- suspend and resume of the arrays and volumes (EngineSuspend.cpp, worker)
    // Suspends for the reason the port layer stored in suspendReason: every
    // array's semaphore taken exclusive, every started volume stopped, then
    // the reply once. A suspend while suspended is answered at once.
    void suspend(const QobEvent& reply);
    // Posted form: argument 2 points at the reply event (copied on arrival).
    static void suspendEvent(void* engine, ULONG_PTR reply);
    static void arraySuspended(void* engine, ULONG_PTR);
    void arraysSuspended();
    // The stop loop; also its own request's completion.
    static void raidDevStopped(void* engine, QobIoReq* request);
    // Releases every array the suspend holds.
    void resume();
    // The adapter came back from a power transition: every disk may have lost
    // power meanwhile (the port layer posts it).
    static void markDisksInD3Event(void* engine, ULONG_PTR);
    // The start loop after a suspend; also its own request's completion.
    static void startAllRaidDevs(void* engine, QobIoReq* request);
    // The start loop as the reply of the suspend a later enumeration runs.
    static void startAllRaidDevsEvent(void* engine, ULONG_PTR);
    void suspendedForReadConfig();
    // After that re-read: a removable volume shown to the host whose address
    // came out different is taken away at the old address and shown again at
    // the new one; readAndUpdateDone follows once every one is back.
    static void updateRaidDevAddresses(void* engine, ULONG_PTR);
    static void recreateMovedTargets(void* engine, ULONG_PTR);
    static void movedTargetCreated(void* engine, ULONG_PTR);
    // Where the volume belongs by its members and the target its array's
    // metadata records for it (CfgFromMpb.cpp); written into the RaidDev.
    void assignRaidDevAddress(RaidDev* raidDev, CfgRaidDev* volume);
    static void readAndUpdateDone(void* engine, ULONG_PTR);
    // The port layer's enumeration ended (enumComplete): once configured,
    // the volumes are stopped (unless a suspend already did), started, the
    // configuration re-read and the arrays released before the enumeration
    // ends towards the host.
    static void scanEndedEvent(void* engine, ULONG_PTR);
    bool diskInD3(const Disk* disk) const;
    // One exclusive request per array (by list position) while suspended.
    ArraySemReq arraySuspendReqs[kMaxRaidDevSlots];
    UCHAR diskInD3Marks[kDiskTableSlots] = {};
    // The start loop runs a second time once the re-read cleared the marks.
    UCHAR startAllLate = 0;
    // The stop loop reached its end (a cache-disk command may still be out).
    UCHAR stopLoopDone = 0;
    // Volumes whose target is taken away for a new address (by slot), and
    // the targets still to be shown again.
    UCHAR raidDevMoved[kMaxRaidDevSlots] = {};
    LONG targetUpdatesOut = 0;
    ULONG suspends = 0;  // suspends finished, for the record
    ULONG resumes = 0;

    ULONG openWriteBackDisableBrackets;
    // A bracket during which the accelerated volume's non-volatile cache
    // holds nothing only its cache device has: worker events, posted by the
    // RAID port layer (open, close) and by the steps of each chain. Each
    // chain saves the cache metadata, rewrites its header and wipes invalid
    // cache data; the close of the last bracket restores the cache policy
    // once its wipe has ended.
    static void nvSeparatedCacheWbDisable(void* engine, ULONG_PTR = 0);
    static void nvSeparatedCacheWbDisableMetadataSaved(void* engine, ULONG_PTR = 0);
    static void nvSeparatedCacheWbDisableWipe(void* engine, ULONG_PTR = 0);
    static void nvSeparatedCacheWbRevert(void* engine, ULONG_PTR = 0);
    static void nvSeparatedCacheWbRevertMetadataSaved(void* engine, ULONG_PTR = 0);
    static void nvSeparatedCacheWbRevertWipe(void* engine, ULONG_PTR = 0);
    static void nvSeparatedCacheWbRevertWipeComplete(void* engine, ULONG_PTR = 0);

    // The configuration disks a SMART pass walks (provided by the
    // configuration model) and the disk the running pass is at.
    SmartPollDisks* smartPollDisks;
    CfgDisk* smartPollDisk;
    // The non-volatile cache manager's power record, once the manager exists.
    NvCachePowerTimer* nvCachePower;
    EngineState state;

private:
    void appendFree(QueuedQobEvent* record);
    void resetCounters();
    void traceMemory(const char* step) const;
    void startSmartPass();
    void setD3Timeout(ULONG seconds);
    static void smartReadCompleted(void* engine, QobIoReq* request);

public:
    // The engine's disks (built by init).
    DiskTable diskTable;

    // The write-hole journals of parity volumes, made at start: a volume
    // with a parity map takes one when it is built (each span of a nested
    // volume its own) and gives it back when its device goes. There is one
    // for every parity volume the engine can hold, so that none runs
    // unprotected.
    class DsMgr** dsMgrPool = nullptr;
    ULONG dsMgrMade = 0;
    ULONG dsMgrFree = 0;
    DsMgr* takeDsMgr();
    void returnDsMgr(DsMgr* manager);
    static void returnQuietDsMgr(void* engine, ULONG_PTR manager);
    // The recovery mirrors' fast-sync logs, one per RaidDev slot: a
    // two-copy mirror volume takes one when built and gives it back (its
    // pages freed) when it goes.
    class FsMgr* fsMgrFree = nullptr;
    ULONG fsMgrMade = 0;
    FsMgr* takeFsMgr();
    void returnFsMgr(FsMgr* manager);

    // The migration checkpoint managers, made at start: an array takes one
    // while any of its raid devices keeps a checkpoint, and gives it back
    // when the last one lets it go.
    class CkptMgr** ckptMgrTable = nullptr;
    ULONG ckptMgrMade = 0;
    CkptMgr* takeCkptMgr();
    void returnCkptMgr(CkptMgr* manager);

    // Volume I/O: the member-request pool every MapReq draws from and the
    // RaidReq pools (built with the request blocks).
    struct MemberDiskReqPool* mdrPool = nullptr;
    class RaidReqPools* raidReqPools = nullptr;
    // Percent of its needs each volume may have of the type-0 and type-5
    // RaidReqs (computeReqShares); 100 until volumes exist.
    ULONG reqSharePercent[2] = {100, 100};
    // Shares the RaidReqs among the volumes and sets every volume's limit
    // of active requests; when a RaidDev is created or freed.
    void computeReqShares();
    // Clears a disk's known bad blocks in [first, last] (disk LBAs) after a
    // good write over them; the bad-block log installs it.
    void (*removeBadBlocks)(RaidQob* engine, Disk* disk, ULONG64 first, ULONG64 last) = nullptr;
    // Records [first, last] (disk LBAs) of a disk as lost: a level map that
    // could not rebuild them. Unset, the maps write the array's bad-block
    // log themselves.
    void (*addBadBlocks)(RaidQob* engine, Disk* disk, ULONG64 first, ULONG64 last) = nullptr;
    // A level map failed a member while running: the configuration marks
    // it failed and stores that before the array's write replies go out.
    // The configuration installs it.
    void (*diskFailNotify)(RaidQob* engine, Disk* disk) = nullptr;
    // A recovery mirror wrote a range its away partner missed: the
    // fast-sync log marks it. True when the mark is pending and `done`
    // runs once it is kept. Installed by the fast-sync log's owner.
    bool (*markFastSync)(RaidQob* engine, RaidVol* volume, ULONG64 lba, ULONG bytes, const QobEvent& done) = nullptr;
    // The metadata store's one-second work over the arrays; the array
    // metadata managers install it.
    void (*storeMpbInterval)(RaidQob* engine) = nullptr;
    // Builds the non-volatile cache manager in its host block (cached area
    // first, then the non-cached one) and tells its DRAM need in KiB; null
    // when it cannot be built. Readiness installs the cache engine's own
    // builder when none is set (not in the crash-dump instance); a test may
    // install another first.
    NvCacheMgr* (*buildNvCacheMgr)(RaidQob* engine, UCHAR* block, ULONG* dramNeedKb) = nullptr;

    // ---- parity operations of the volumes (RaidQobParity.cpp, worker)
    // Each returns 0 when the operation started and -1 when it was refused
    // (the volume unknown, degraded or failed, of an unsuitable level, or
    // already migrating). The start is reported through the volume's
    // migration-start notification.
    LONG initParity(const char* name, ULONG64 startUnit);
    LONG verifyParity(const char* name, bool fix, ULONG64 startUnit);
    LONG disableParity(const char* name);
    // Stops the volume's migration (or its spans'): 0 when one was stopped
    // or is stopping, 1 when nothing migrates, -1 when the volume is unknown
    // or its migration is a walk between two layouts, which cannot be
    // stopped halfway without losing the chunks not yet moved
    // (RaidVolMigration.cpp).
    LONG abortMigration(const char* name);

    // ---- level migration and capacity change (RaidVolLevelMigration.cpp, worker)
    // Takes the raid device's configuration: when only its size grew (same
    // level, members, start and strip) the maps take the new rows and 0 is
    // returned; a change that would move data between layouts is not built
    // and gives -1, as does a device that cannot take the change. A device
    // already migrating is left alone (0).
    LONG migrate(RaidDev* raidDev);
    LONG startLayoutChange(RaidDev* raidDev);
    // The grown size is stored on the disks: the volume takes it (the port
    // layer describes it to the host from its next enumeration).
    void migrationSizeStored(RaidDev* raidDev);

    // ---- rebuild and member replacement (worker)
    // Puts `replacement` into the member position of `failed` in the named
    // volume: a rebuild regenerates the member from the others (a level-0
    // volume is copied, as a replacement); a replacement copies the
    // retiring member while it can be read. Both start at `startUnit`
    // (0: a fresh start). 0 when started, -1 when refused (no such volume,
    // already migrating, or the disk is not its member); the start is
    // reported through the volume's migration-start notification.
    LONG rebuild(const char* name, Disk* failed, Disk* replacement, ULONG64 startUnit);
    LONG replace(const char* name, Disk* retiring, Disk* spare, ULONG64 startUnit);
    // The port layer let a pass-through disk chosen for a rebuild go: it
    // becomes a RAID disk and the arrays look for rebuilds again (argument:
    // its CfgDisk). Defined with the configuration's rebuild choice.
    static void makeAutoSpareDisk(void* engine, ULONG_PTR cfgDisk);

    // ---- volume deletion (RaidQobDelete.cpp, worker)
    // Retires the volume: its map failed, its timers and semaphore waits
    // gone, out of its array and of the configuration's table; a stale
    // record frees it at once, else the array's metadata is stored without
    // it first. The RaidDev's deleteReply runs when it is freed.
    void deleteRaidDev(RaidDev* raidDev);
    // Slot, journals and memory back; the last volume of an array takes the
    // array with it. Then the volume's deleteReply.
    void freeRaidDev(RaidDev* raidDev);
    static void freeRaidDevEvent(void* raidDev, ULONG_PTR);

    // ---- engine-wide disk power pass (DiskPower.cpp)
    // Spins down the disks outside arrays (neither configured nor
    // pass-through) once every array agrees its disks are down.
    void powerMgmt();
    static void powerMgmtCb(void* engine, ULONG_PTR);
    // One disk's command ended: the second argument is that request's status
    // word, which the pass keeps when it is a failure.
    static void powerMgmtDiskDone(void* engine, ULONG_PTR status);
    static void powerMgmtDone(void* engine, ULONG_PTR target);
    // Every array re-evaluates its disk power state (posted per array).
    void updateAllArraysDiskPwrState();
    static void updateAllArraysDiskPwrStateCb(void* engine, ULONG_PTR);
    // The disk power state common to all arrays (DiskPowerState); the
    // configuration model installs it. Null: no arrays (PowerUnknown).
    LONG (*arraysDiskPwrState)(RaidQob* engine) = nullptr;
    UCHAR powerMgmtRunning = 0;
    ULONG powerMgmtOutstanding = 0;
    LONG powerMgmtTarget = 0;
    QobIoStatus powerMgmtFailure{0, 0};  // the last failed command of the pass
    LONG powerMgmtCursor = 0;
    QobEvent powerMgmtDoneEvent{nullptr, nullptr, 0};

    // ---- management attributes (raid/config/attributes/Attributes*.cpp)
    // Worker events the RAID port layer posts as {routine, engine, request}:
    // the write-cache refresh of disk field 113 first when it applies, or
    // straight to the dispatcher.
    static void processFieldRequest(void* engine, ULONG_PTR request);
    static void fieldRequestEvent(void* engine, ULONG_PTR request);
    // The disk's answer to the write-cache query of the refresh.
    static void writeCacheQueryDone(void* engine, ULONG_PTR request);
    void dispatchFieldRequest(FieldRequest* request);
    // Words management applications keep in the engine; nothing else reads
    // them, and no operation of the interface changes the second.
    ULONG managementWord = 0;
    ULONG secondManagementWord = 0;
    // The handlers of the type table; each is (engine, selector, name,
    // field id, value) -> status.
    using FieldHandlerArgs = ULONG(RaidQob*, const ULONG*, const char*, ULONG, void*);
    static FieldHandlerArgs refuseFieldSet;
    static FieldHandlerArgs getGlobalField, setGlobalField;        // types 0, 1, 4
    static FieldHandlerArgs getVolume, setVolume;                  // type 2
    static FieldHandlerArgs getRaidDevField, setRaidDevField;      // types 9, 10, 11, 13
    static FieldHandlerArgs getErrorLogField;                      // type 12
    static FieldHandlerArgs getVolumeMigration;                    // type 14
    static FieldHandlerArgs getMapField;                           // types 15, 16
    static FieldHandlerArgs getVolumeCacheField, checkVolumeCacheField;  // type 20
    static FieldHandlerArgs getVolumeCacheAction;                  // type 21
    static FieldHandlerArgs getDiskParms, setDiskParms;            // type 3
    static FieldHandlerArgs getArrayField, setArrayField;          // type 5
    static FieldHandlerArgs getArrayDisk;                          // type 6
    static FieldHandlerArgs getArrayVolume;                        // type 7
    static FieldHandlerArgs getDiskExtent;                         // type 8
    static FieldHandlerArgs refreshPartitionInfo;                  // type 22
    static FieldHandlerArgs getNvCacheInfo;                        // type 17
    static FieldHandlerArgs getNvCacheStats, resetNvCacheStats;    // types 18, 23, 25
    static FieldHandlerArgs getNvCacheVolumeField, setNvCacheVolumeField;  // type 19
    static FieldHandlerArgs getNvCacheRequest, setNvCacheRequest;  // type 24
};

class RaidVol;

// The migrate step of a migration type: starts it on a volume marked
// migrating (RaidVol::setMigrating) at the volume's current unit.
using MigrateStep = void (*)(RaidVol* volume);

// Starts a migration of `type` on the configured volume, or on each span of
// a nested one, from `startUnit`; `operation` names it in traces ("init",
// "verify", "disable"). -1 when refused: no such volume, a map below
// `minimumLevel` that is not failed, or a migration already running.
LONG dispatchMigration(const char* operation, CfgRaidDev* config, LONG minimumLevel, LONG type, MigrateStep step,
                       ULONG64 startUnit);
