// The run-time volume of a RaidDev (and of each span of a nested volume):
// its two maps, the migration state, the LBA locks of host requests, the
// queue of host requests that wait for the volume and the limit of requests
// it lets into its maps at once. A RaidVol begins like a Disk - start-I/O
// entry, context and the request counters - so that a nested map sends
// member requests to a span exactly as to a disk.
#pragma once

#include "nt/types.h"
#include "raid/engine/Disk.h"
#include "raid/engine/LbaLockSet.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"
#include "raid/levels/journal/WriteHole.h"
#include "raid/ops/CkptMgr.h"

class RaidQob;
class RaidDev;
class RaidMap;
class RaidReq;
class RaidDgReq;
class DsMgr;
class CfgRaidVol;
class CfgRaidMap;
struct RaidMapRecord;
struct SglEntry;

constexpr LONG kRaidVolDefaultMaxActiveReqs = 512;
constexpr LONG kRaidVolSpanMaxTransfer = 0x20000;
constexpr USHORT kRaidVolSglPageLimit = 128;
constexpr LONG kRaidVolNoErrorsYet = 9999999;

// dirtyStatus.
namespace RaidVolDirty {
constexpr UCHAR Clean = 0;
constexpr UCHAR Dirty = 1;
constexpr UCHAR DirtyWithRecord = 3;
}  // namespace RaidVolDirty

// The needs record of RaidVol::calcMaxActiveReqs: RaidReqs by pool.
struct RaidReqNeeds {
    LONG type0;
    LONG type5;
    LONG dg;
};

using RaidVolIdleNotify = void (*)(void* context);

// Migration types (the metadata keeps them with the volume).
namespace MigrType {
constexpr LONG InitParity = 0;
constexpr LONG Rebuild = 1;
constexpr LONG Verify = 2;
constexpr LONG General = 3;
constexpr LONG DisableParity = 4;
constexpr LONG VerifyFix = 5;
constexpr LONG Count = 6;
}  // namespace MigrType

// migrSignal.
namespace MigrSignal {
constexpr LONG None = 0;
constexpr LONG Abort = 1;
constexpr LONG Suspend = 2;
}  // namespace MigrSignal

// Status a unit operation ends its unit with (RaidVol::nextUnitOfOp).
namespace MigrUnitStatus {
constexpr LONG First = 0;
constexpr LONG Ok = 1;
constexpr LONG FailedMember = 3;
}  // namespace MigrUnitStatus

// The most units of one walk in flight at once: the unit's own request
// and its helpers. One unit at a time leaves the members idle for every
// command's start time; several overlap it. A RAID 5 rebuild's unit reads
// every other member before it writes the new disk: it takes about eight in
// flight to keep the new disk writing.
constexpr ULONG kMigrationUnitSlots = 8;

// One unit of the walk in flight: its requests (the Dg request keeps the
// unit's lock and page buffers, the map request does its map I/O), its range
// and the place its steps have reached. Units may end in any order; the walk
// takes them as done in their own order only (RaidVol::nextUnitOfOp).
struct MigrationUnit {
    RaidVol* volume{};
    RaidDgReq* req{};
    RaidReq* ioReq{};
    ULONG64 index{};
    // The unit's range of map LBAs.
    ULONG64 low{};
    ULONG64 high{};
    // 1 running, 2 ended and waiting for the units before it, 0 free.
    UCHAR state{};
    LONG status{};
    // The unit's steps (the unit operations keep their place here).
    ULONG64 stepLba{};
    ULONG stepOffset{};
    ULONG stepBytes{};
    UCHAR stepPhase{};
    UCHAR stepFix{};
    UCHAR stepCopy{};
    // A piece met a medium error: it is gone through one sector at a time
    // up to retryEnd (member sector), so that only what cannot be read is
    // logged bad on the new disk.
    UCHAR sectorRetry{};
    ULONG64 retryEnd{};
    // The unit's buffers are held (pages of its Dg request).
    UCHAR buffersHeld{};
    ULONG bufferPages{};
    ULONG bufferCount{};
    // The pages counted for the unit in the engine's sum of unit pages; while
    // waiting for room in it the unit is queued there.
    ULONG countedPages{};
    UCHAR waitsForRoom{};
    MigrationUnit* nextWaiting{};

    // The unit's page buffers: `count` buffers of `pages` pages each;
    // `granted` is posted (argument 1 the unit) once they are held, and must
    // place them (placeBuffers). False when they can never be had.
    bool takeBuffers(ULONG count, ULONG pages, QobEventCallback granted);
    void placeBuffers();
    void releaseBuffers();
    // Takes the unit's pages out of the engine's sum of unit pages and lets
    // the units waiting for room in it go.
    void giveBackCountedPages();
    // Buffer `index` (0 is the computed content, 1 what is read back) as a
    // page list, and its length in SGL words.
    SglEntry* buffer(ULONG index) const;
    ULONG bufferWords() const;
    // The most pages each of `count` buffers may have: the page pool is
    // shared by every unit in flight.
    ULONG bufferPageLimit(ULONG count) const;
    // The unit's map request, made ready for one operation of `map` on
    // buffer `buffer`; `done` runs with this unit when it ends.
    RaidReq* prepareIo(RaidMap* map, ULONG64 rowOffset, ULONG64 rowBase, ULONG bytes, ULONG buffer,
                       QobEventCallback done);
};

// What a migration type does at the three points of the walk: the start
// step once the whole volume is quiet (it prepares the maps and calls
// RaidVol::initMigration), the unit operation once a unit's lock is granted
// (it ends with RaidVol::nextUnitOfOp), and the finish step when the
// migration stops (completed, suspended or aborted). unitDepth: the most
// units the type lets run at once (0 or 1: one at a time); unitBuffers: the
// most page buffers one of its units takes at once, by which the page pool
// bounds how many units it can keep in flight.
//
// A type whose place is stored apart from the walk (the rebuild's
// checkpoint) keeps the units counted done locked: each is merged into the
// volume's second lock instead of let go, and the type releases them once
// its stored place covers them. unitsCounted runs after units were counted
// done; holdsStop, when the walk has nothing left in flight, may keep the
// walk from stopping (true) until the type's own work ends - it calls
// RaidVol::startUnits then.
struct RaidVolMigrationOps {
    void (*startStep)(RaidVol* volume);
    void (*unitOperation)(MigrationUnit* unit);
    void (*finishStep)(RaidVol* volume);
    ULONG unitDepth;
    ULONG unitBuffers;
    bool keepsDoneUnitsLocked;
    void (*unitsCounted)(RaidVol* volume);
    bool (*holdsStop)(RaidVol* volume);
};

// The operations of the parity migrations (RaidQobParity.cpp).
extern const RaidVolMigrationOps kParityInitMigration;
extern const RaidVolMigrationOps kVerifyMigration;
// The general migration's chunk walk (RaidVolMigrWalk.cpp).
extern const RaidVolMigrationOps kGeneralMigration;
struct MigrWalk;

// The metadata stores the running unit this many ticks after each store.
constexpr LONG kMigrationCheckpointTicks = 60;
// Verify counts stop here.
constexpr ULONG kMigrationCountLimit = 0xFFFF;

// The head a RaidVol shares with a Disk.
struct RaidVolDiskHead {
    DiskStartIoRoutine startIoRoutine{};
    void* startIoContext{};
    ULONG activeRequests{};
    ULONG readSectorsInFlight{};
    ULONG writeSectorsInFlight{};
    ULONG writeSectorsTotal{};
    LONG errorCount{};
    LONG volumeUseCount{};
    ULONG maxTransfer{};
    USHORT sglPageLimit{};
};

// A nested map sends member requests to a span exactly as to a disk.
static_assert(offsetof(RaidVolDiskHead, startIoRoutine) == offsetof(Disk, startIoRoutine));
static_assert(offsetof(RaidVolDiskHead, startIoContext) == offsetof(Disk, device));
static_assert(offsetof(RaidVolDiskHead, activeRequests) == offsetof(Disk, activeRequests));
static_assert(offsetof(RaidVolDiskHead, errorCount) == offsetof(Disk, errorCount));
static_assert(offsetof(RaidVolDiskHead, volumeUseCount) == offsetof(Disk, volumeUseCount));
static_assert(offsetof(RaidVolDiskHead, maxTransfer) == offsetof(Disk, maxTransfer));
static_assert(offsetof(RaidVolDiskHead, sglPageLimit) == offsetof(Disk, sglPageLimit));

class RaidVol : public RaidVolDiskHead {
public:
    RaidVol(RaidDev* owner, CfgRaidVol* config, bool mapOrderFlag, bool spanFlag);
    RaidVol(const RaidVol&) = delete;
    RaidVol& operator=(const RaidVol&) = delete;

    // A map of the volume from one of the configuration's map records.
    RaidMap* createRaidMap(const RaidMapRecord& record);
    // The record a map is built from, out of the configuration's map.
    static RaidMapRecord mapRecord(const CfgRaidMap& map, ULONG lbaOffset);

    void calcMaxActiveReqs(RaidReqNeeds* needs);
    // The member share of a map for cost c (spans count their own needs).
    static LONG memberShare(const RaidMap* map, LONG cost);
    // The limit of active requests of a volume throttled to a host-I/O level
    // (0..2) on an array of that many members.
    static LONG throttledMaxActiveReqs(LONG level, ULONG arrayMembers);
    // Back to the computed limit after a throttled migration.
    void restoreQueueDepth();

    bool usesDisk(const Disk* disk) const;
    LONG getMapState(LONG which) const;
    static void markFsLogLost(void* volume, ULONG_PTR);
    // ---- the recovery mirror's side of the volume (RaidDevVyx.cpp)
    // A level-1 map lost member `index`: the partner's absence starts the log.
    void vyxMemberFailed(LONG index);
    // The log holds pages and can be searched.
    bool fsLogUsable() const;
    // The engine's fast-sync mark of a host write (RaidQob::markFastSync).
    // A rebuild of the mirror started or ended: the mirror state follows.
    void vyxRebuildStarted();
    void vyxRebuildFinished();
    // The update from the log has the partner right below `endSector`
    // (flushed, its place stored): those sections leave the log.
    void vyxSectionsCopied(ULONG64 endSector);
    // Units a log-driven update found clean and did not copy.
    ULONG64 unitsSkipped{};
    static bool logFastSync(RaidQob* engine, RaidVol* volume, ULONG64 lba, ULONG bytes, const QobEvent& done);

    // ---- host I/O
    // The start-I/O entry of a span used as a member of a nested map.
    static bool acceptMemberReq(void* volume, QobIoReq* request);
    // activeHostReqs below the limit, nothing queued, volume started.
    bool admits() const;
    void appendPending(QobIoReq* request);
    void pushPendingFront(QobIoReq* request);
    QobIoReq* popPending();
    void submitRead(QobIoReq* request);
    void submitWrite(QobIoReq* request);
    // The dirty check of a write leaving the queue or admitted: false when the
    // request went back to the head of the queue to wait for the dirty store.
    bool dirtyCheck(QobIoReq* request);
    bool needsDirtyMark() const;
    void startRead(QobIoReq* request);
    void startReq(QobIoReq* request);
    void startWriteLong(QobIoReq* request);
    void startTrim(QobIoReq* request);
    void startShutDownEvent(QobIoReq* request);
    static void startShutDownCb(void* volume, ULONG_PTR request);
    void startMigratingReq(QobIoReq* request);
    void releasePendingHostReqs(LONG budget);
    // Fails every request waiting in the queue (their dirty store failed).
    void failPendingWrites(USHORT detail);

    // Continuations with a RaidReq.
    static void gotReadReq(void* volume, ULONG_PTR raidReq);
    static void gotWriteReq(void* volume, ULONG_PTR raidReq);
    static void gotWriteLongReq(void* volume, ULONG_PTR raidReq);
    static void gotTrimReq(void* volume, ULONG_PTR raidReq);
    static void gotShutDownReq(void* volume, ULONG_PTR raidReq);
    static void gotPassThroughReq(void* volume, ULONG_PTR raidReq);
    static void gotMigratingReq(void* volume, ULONG_PTR raidReq);
    static void migratingReqLocked(void* volume, ULONG_PTR raidReq);
    static void migratingHeadPartDone(void* volume, ULONG_PTR raidReq);
    static void gotMigrationUnitReq(void* volume, ULONG_PTR raidReq);
    static void gotMigrationIoReq(void* volume, ULONG_PTR raidReq);
    static void gotMigrationHelperReq(void* volume, ULONG_PTR raidReq);
    static void endReq(void* volume, ULONG_PTR raidReq);
    // Binds a RaidReq to a map for the host request and counts it in flight.
    bool bindReq(RaidReq* raidReq, RaidMap* map, QobIoReq* request);
    // Asks the pool of `map` for a RaidReq with the continuation.
    void allocReq(RaidMap* map, QobIoReq* request, QobEventCallback continuation);
    static void doIo(RaidMap* map, RaidReq* raidReq);

    // ---- stop and start
    static void stopCb(void* volume, ULONG_PTR request);
    void stop(QobIoReq* request);
    void start(QobIoReq* request);
    static void stopCompleted(void* volume, QobIoReq* request);
    static void startCompleted(void* volume, QobIoReq* request);
    static void sendStartStop(void* volume, ULONG_PTR raidReq);
    // Another volume of the array has a RaidVol not in this run state.
    bool anotherVolumeNotIn(LONG state) const;
    void sendStartStopDown(QobIoReq* request);

    const char* name() const;

    // ---- the migration engine (RaidVolMigration.cpp)
    // The volume starts to migrate with this type: nothing migrated yet.
    void setMigrating(LONG type);
    // Suspend: the running unit ends, then the migration stops and keeps
    // its place.
    void setMigrSignal();
    // The migrate step of every type with units: the type's operations are
    // installed and the walk starts (request, whole-volume lock, quiet
    // volume, the start step).
    void migrate(const RaidVolMigrationOps* ops);
    // The whole-volume lock is granted (argument 2 unused).
    static void gotMigrSync(void* volume, ULONG_PTR);
    // The idle notification while the migration waits for a quiet volume.
    static void migrationIdle(void* volume);
    static void migrationQuiet(void* volume, ULONG_PTR);
    // Called by the start step: geometry of the walk, throttle, store.
    void initMigration();
    // After the start store: the first unit, or the release when the
    // device is not Active.
    static void migrationStartStored(void* volume, ULONG_PTR);
    // Starts the volume's first unit (the device is Active).
    void startFirstUnit();
    // Ends a unit with a status: the units done in order are counted, the
    // next ones started, or the walk stops once none is left in flight.
    void nextUnitOfOp(MigrationUnit* unit, LONG status);
    // Starts units while slots are free and the walk goes on.
    void startUnits();
    // Takes the helper requests of the other unit slots the pools can spare
    // now (never waiting for one).
    void takeHelperUnits();
    static void unitLocked(void* unit, ULONG_PTR);
    static void migrationStopLocked(void* volume, ULONG_PTR);
    static void migrationStopQuiet(void* volume, ULONG_PTR);
    void releaseMigration();
    // Gives the volume's checkpoint slot back; nothing when it holds none.
    void releaseCheckpointSlot();
    void migrationFinished();
    void abortMigration();
    void updateProgress();
    // Start-up with a stored migration.
    void resumeMigration();
    // The type operations of a migration type, or null when the type has
    // none in this build.
    static const RaidVolMigrationOps* migrationOps(LONG type);
    // The data sectors the walk covers.
    ULONG64 migrationDataSectors() const;
    // ---- the general migration's walk (RaidVolMigrWalk.cpp)
    // Posted once the new layout is built into highMap.
    static void startMigration(void* volume, ULONG_PTR);
    static void startWithPage(void* volume, ULONG_PTR refused);
    // The walk's state lives in a page of the engine's page pool, taken
    // (waiting) when a walk starts or resumes and given back when it stops;
    // `then` runs once it is held, with argument 2 non-zero when no page
    // can ever be had.
    void takeMigrWalkPage(QobEventCallback then);
    static void migrWalkPageGranted(void* volume, ULONG_PTR);
    void releaseMigrWalkPage();
    static void resumeWithPage(void* volume, ULONG_PTR refused);
    bool prepareMigrWalk();
    bool planMigrWalk(struct MigrWalkPlan* plan, const RaidMap* source, const RaidMap* dest) const;
    // The walk can move the volume onto this layout (checked before the
    // request is answered).
    bool migrWalkPossible(const RaidMapRecord& record);
    void beginMigrWalk();
    void resumeGeneralMigration();
    void gotMigrCkpt();
    MigrWalk* migrWalk{};
    MemorySetReq migrWalkPageReq{};
    QobEventCallback migrWalkThen{};
    // The second map object while the walk's page is awaited: it becomes
    // the walk's temporary-area map.
    RaidMap* migrSpareMap{};
    // The span volumes of a nested new layout, built at set-up, entered as
    // the members of the walk's new map once it is built.
    static constexpr LONG kMigrSpanSlots = 6;
    RaidVol* migrSpans[kMigrSpanSlots]{};
    LONG migrSpanCount{};
    // Enters the span volumes as the members of a nested map.
    void linkMigrSpans(RaidMap* map) const;
    // A layout change that does not go ahead: the span volumes built for it
    // give their journals back (their memory stays with the RaidDev).
    void dropMigrSpans();
    // A walk out of a spanned layout has ended: the old spans give their
    // journals back (their memory stays with the RaidDev).
    void leaveSpans();
    // Units left, as the traces count them.
    ULONG64 unitsLeft() const;
    // Adds to a verify count, saturating.
    static void addCount(ULONG* counter, ULONG amount);
    // Starts a parity operation (initialisation or verify) of this volume
    // again at `unit` after a restart (RaidQobParity.cpp).
    void resumeParityOperation(LONG type, ULONG64 unit);


    // ---- the write-hole journals
    // The journals that protect this volume: its own, or each span's of a
    // nested volume (null past the last).
    DsMgr* journalAt(LONG index) const;
    // Every parity layout of the volume has a journal that can keep its
    // dirty state: the volume may be stored dirty with a valid record.
    bool dsRecordValid() const;
    // Gives the journals back to the engine (the device goes).
    void releaseJournals();
    // Its own journal only (not its spans').
    void releaseOwnJournal();
    static bool isParityLevel(const RaidMap* map);
    // The sectors behind the parity layout's data are the journal's alone.
    bool journalAreaFree() const;

    // ---- state, in the engine's order (after the Disk-compatible head)
    LONG migrating{};
    RaidMap* lowMap{};
    RaidMap* highMap{};
    RaidDev* owner{};
    DsMgr* dsMgr{};
    // Whether this layout's writes are covered against the write hole; the
    // journal learns it again whenever it is asked whether it can protect
    // the volume (levels/journal/WriteHole.h).
    mutable WriteHoleCover writeHole{};
    const CfgRaidVol* config{};  // the configuration record it was built from
    // The recovery mirror's fast-sync log, taken from the engine's list.
    class FsMgr* fsMgr{};
    // The log went to disk since the mirror state last became 2.
    UCHAR fsLogWritten{};
    QueuedQobEvent migrUnitWaiter{};
    QueuedQobEvent migrHelperWaiter{};
    ULONG lbaOffset{};

    // Migration state (the migration owns it).
    ULONG64 windowLow{};
    ULONG64 windowHigh{};
    UCHAR direction{};  // 1 upward, 0 downward
    ULONG64 unitsTotal{};
    ULONG64 currentUnit{};
    ULONG64 unitsDone{};
    ULONG progress{};
    ULONG unitBytes{};
    LONG migrType{};
    RaidReq* migrReqHead{};
    RaidReq* migrReqTail{};
    LONG extraMigrReqs{};
    // The volume's slot in the array's checkpoint record; 0: none.
    ULONG checkpointSlot{};
    // The request that carries the units (pool "Dg"), and the request of the
    // maps' pool that does the unit's map I/O with the Dg request's buffers:
    // those of the first unit slot, which the walk always has.
    RaidDgReq* migrationReq{};
    RaidReq* migrationIoReq{};
    // The unit slots: [0] runs on the requests above, the others on helper
    // requests taken when the walk starts. unitSlots of them have requests;
    // unitsOut units are in flight, the oldest in slot unitHead.
    MigrationUnit units[kMigrationUnitSlots]{};
    ULONG unitSlots{};
    ULONG unitsOut{};
    ULONG unitHead{};
    const RaidVolMigrationOps* migrOps{};
    ULONG unitSectors{};
    ULONG stripRatio{};
    UCHAR stopRequest{};
    // Tenths of the progress last traced.
    ULONG progressTenth{};
    // The migration waits for a quiet volume (starting or stopping).
    UCHAR waitingQuiet{};
    // The walk is stopping (the quiet volume it waits for ends it).
    UCHAR unitsStopping{};
    // The migration's requests are out: from the migrate step until the
    // migration is released. A stored or released migration has none.
    UCHAR unitsRunning{};
    // A span's migration released at its start while a sibling span's
    // start was still being stored (see RaidVol::migrationStartStored).
    UCHAR startHeld{};

    LONG migrSignal{};
    RaidVolIdleNotify idleNotifyFn{};
    void* idleNotifyContext{};
    // Verify mismatches and media errors (saturating at kMigrationCountLimit).
    ULONG verifyErrorCount{};
    ULONG badBlockCount{};
    LbaLockSet lockSet;
    // The second lock of the migration (rebuild and replacement merge unit
    // locks into it); the unit's own lock is the migration request's.
    LbaLock unitLock;
    // A rebuild's units that the checkpoint under way names: they leave the
    // second lock for this one, which is let go once the place is stored.
    LbaLock ckptLock;
    Disk* rebuildTarget{};
    QobIoReq* pendingHead{};
    QobIoReq* pendingTail{};
    ULONG reqPoolMask{};
    LONG rebuiltMemberIndex{};
    LONG reqsInFlight{};
    LONG maxActiveReqs{};
    LONG savedMaxActiveReqs{};
    LONG activeHostReqs{};
    UCHAR dirtyStatus{};
    UCHAR mirrorStatePresent{};
    LONG mirrorState{};
    UCHAR mirrorNeedsResync{};

    // Read patrol (the patrol owns them; RaidDevPatrol.cpp). The row number
    // is kept in currentUnit and unitsDone, which the metadata stores.
    ULONG64 patrolLba{};
    RaidDgReq* patrolReq{};
    // The stop request: 0 none, 1 stop asked, 2 the pass reached the end.
    LONG patrolSuspended{};
    ULONG patrolMemberStatus{};
    LONG patrolCursor{};
    // The repair of a medium error the row read found: its request of the
    // map's pool, and the wait for one.
    RaidReq* patrolFixReq{};
    QueuedQobEvent patrolFixWaiter{};
    // Reads one row on every member of the low map.
    void issueScrubIo();
    static void scrubIoDone(void* volume, ULONG_PTR mapReq);
    static void gotPatrolFixReq(void* volume, ULONG_PTR fixReq);
    static void patrolFixLocked(void* volume, ULONG_PTR fixReq);
    // The patrol request goes back to its pool and the pass stops.
    void endPatrol();
    // Host requests are in the volume (the patrol's own row read aside).
    bool hostIoActive() const { return reqsInFlight > 0 || activeHostReqs > 0 || pendingHead != nullptr; }

    LONG runtimeStarted{};

    // A span of a nested volume, not the volume of its RaidDev.
    UCHAR isSpan{};
    // The map of its record the volume was built from (a span of a new
    // nested layout shares its record with the span it replaces, whose map
    // is the other one).
    UCHAR recordMap{};
    // A unit control put this volume into D3.
    UCHAR inD3{};

    // ---- migration checkpoint: the node this volume's checkpoint writes
    // and start-up reads go through (its slot is checkpointSlot above).
    CkptReq ckptReq{};

    // ---- rebuild and replacement (RaidQobRebuild.cpp)
    // The type-1 migration copies the retiring member (replacement) rather
    // than regenerating it (rebuild).
    UCHAR replacing{};
    ULONG piecesPerUnit{};
    // Sectors of the rebuilt member that one unit covers.
    ULONG64 memberUnitSectors{};
    // Replacement: units done since the checkpoint. Both: how many units
    // may be done past the checkpoint before the next one.
    ULONG ckptUnitsSince{};
    ULONG ckptInterval{};
    // A checkpoint (flush, then the store) is under way, and the unit it
    // names: with several units in flight only one runs at a time. A
    // rebuild's stored place is ckptReq.value; ckptFrontier is the place its
    // last checkpoint set out to store.
    UCHAR ckptBusy{};
    ULONG64 ckptFrontier{};
    ULONG unitsRebuilt{};
    // Sectors logged bad on the new disk because no source could give them.
    ULONG unreadableSectors{};
    // The new disk's cache is flushed before a checkpoint names its data.
    MemberDiskReq targetFlushReq{nullptr, 0};
    // Start-up: the replacement's checkpoint (from the array's record).
    void gotDiskReplaceCkpt();
    static void diskReplaceCkptRead(void* volume, ULONG_PTR);
    // The rebuild resumes (RaidVol::resumeMigration, type 1).
    void resumeRebuild();
};
