// One RAID volume as the engine exports it: its name and address, its
// capacity, its place in the array-lock protocol, the top of its I/O chain
// (IoPathMgr) and, as the bottom layer of that chain, the operations that
// turn host requests into RAID work on its RaidVol. Built once per configured
// volume from that volume's memory block; never freed while the engine runs.
// Everything here runs on the engine's worker thread.
#pragma once

#include "nt/types.h"
#include "raid/engine/ArraySemaphore.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/QobObject.h"
#include "raid/engine/TimerEvent.h"
#include "raid/volume/IoTarget.h"

class RaidQob;
class RaidVol;
struct RaidDevMemoryBlock;
class RaidReq;
class RaidMap;
class Disk;
class IoPathMgr;
class ErrorLog;
class CfgRaidDev;
class CfgRaidVol;
class CfgArray;

constexpr ULONG kRaidDevNameChars = 16;

// mode: the volume's place in the array-lock protocol.
namespace RaidDevMode {
constexpr LONG Suspended = 0;
constexpr LONG AcquiringArrayLock = 1;
constexpr LONG BecomingActive = 2;
constexpr LONG Active = 3;
constexpr LONG ReleasingArrayLock = 4;
}  // namespace RaidDevMode

// patrolState.
namespace RaidDevPatrol {
constexpr LONG Stopped = 0;
constexpr LONG Running = 1;
constexpr LONG Idle = 2;
}  // namespace RaidDevPatrol

// CfgRaidDev flag bits the volume reads.
namespace RaidDevCfgFlag {
constexpr ULONG ParityRebuildDue = 0x10;
constexpr ULONG RecoveryMirror = 0x400;
constexpr ULONG MirrorKeep = 0x800;
constexpr ULONG NvCacheDevice = 0x4000;
}  // namespace RaidDevCfgFlag

constexpr ULONG64 kRaidDevMaxTransferBytes = 0x200000;
constexpr LONG kRaidDevNoPowerAction = 1;  // lastD3PowerAction before any D3 request
constexpr ULONG kRaidDevPatrolStartTicks = 21600;
// A dirty-marking store that came back without the volume recorded dirty is
// tried this many times more before the waiting writes are failed.
constexpr ULONG kRaidDevDirtyStoreRetries = 2;

// StorPort unit-control results.
constexpr ULONG kUnitControlSuccess = 0;
constexpr ULONG kUnitControlUnsuccessful = 1;

// A list record of the volume: two links and the one-slot base table.
struct RaidDevListRecord : QobObject {
    void* head = nullptr;
    void* tail = nullptr;
};

// Identity and geometry reported to the host, fixed when the engine builds
// or re-binds the volume (RaidDev::fixIdentity); the RAID port layer creates
// the volume's target with them. Texts are padded with zeroes and have no
// terminator when they fill their field.
constexpr ULONG kRaidDevSerialBytes = 40;
constexpr ULONG kRaidDevVendorBytes = 16;
constexpr ULONG kRaidDevModelBytes = 40;
constexpr ULONG kRaidDevProductBytes = 16;
constexpr ULONG kRaidDevRevisionBytes = 8;

struct RaidDevAttributes {
    char serial[kRaidDevSerialBytes];
    char vendor[kRaidDevVendorBytes];
    char model[kRaidDevModelBytes];
    char product[kRaidDevProductBytes];
    char revision[kRaidDevRevisionBytes];
    ULONG logicalBlockSize;
    ULONG physicalBlockSize;
    ULONG alignmentWord;
    ULONG rotationRate;
    ULONG securityWord1;
    ULONG securityWord2;
};

class RaidDev : public IoTarget {
public:
    RaidDev(RaidQob* engine, LONG ordinal, CfgRaidDev* config);
    RaidDev(const RaidDev&) = delete;
    RaidDev& operator=(const RaidDev&) = delete;

    // Binds (again) to the configuration: name, volume, size, error log,
    // span volumes and the recovery-mirror role.
    void attachConfig(CfgRaidDev* config);

    // ---- the IoTarget operations, in table order (bind is the default)
    void read(QobIoReq* request) override;
    void write(QobIoReq* request) override;
    void writeLong(QobIoReq* request) override;
    void trim(QobIoReq* request) override;
    void cacheFlush(QobIoReq* request) override;
    void powerMgmt(QobIoReq* request) override;
    void shutdown(QobIoReq* request) override;
    void deviceReset(QobIoReq* request) override;
    void lunReset(QobIoReq* request) override;
    void passThrough(QobIoReq* request) override;
    void stageFrames() override {}
    ULONG unitControl(ULONG type, void* parameters) override;
    void stop(QobIoReq* request) override;
    void start(QobIoReq* request) override;

    // ---- dirty marking before the first write of a redundant volume
    void markDirty();
    static void volumeMarkedDirty(void* raidDev, ULONG_PTR storeStatus);

    // ---- the identity the host sees (RaidDevIdentity.cpp)
    // Fills `attributes` from the volume's map and configuration: the
    // engine's own identity, or the member disk's for a single-disk volume.
    void fixIdentity();
    // The member disk of a volume that shows its disk's identity: one RAID 0
    // member, not the NV cache device volume. Null for every other volume.
    const Disk* singleDiskMember() const;

    // ---- predicates and queries
    RaidVol* findRaidVolForDisk(const Disk* disk) const;
    LONG getSubVolumeCount() const;
    ULONG getMaxTransferBytes() const;
    LONG getVolumeState() const;
    LONG isTrimSupported() const;
    LONG getVolumeTypeCode() const;
    LONG coalescerEligibility() const;
    // Whether an NV cache accelerates the volume: its cache mode is one the
    // cache runs or is leaving (failing ones included), not off and not one
    // of the two modes a missing cache device left behind.
    bool isNvCached() const;
    // The volume's NV cache mode as the configuration holds it (0: off).
    USHORT nvCacheMode() const;
    bool matchesNvCacheMetadata() const;
    LONG getMemberKindMix() const;
    bool isMigrating() const;
    bool hasMap() const;
    bool isRecoveryMirror() const;
    void initErrorLog();

    // ---- the host's write cache (MODE SELECT of the caching page)
    // Posted by the RAID port layer with a host request whose status field
    // carries the write-cache-enable bit (cleared here): the bit becomes the
    // array's member write-cache setting, the members follow it, the array's
    // metadata keeps it, and the request completes once it is stored.
    static void modeSelectWriteCache(void* raidDev, ULONG_PTR request);
    // The setting modeSelectWriteCache stored: the members' write caches are on.
    bool configuredWriteCache() const;

    // ---- posted and timer entries
    static void activated(void* raidDev, ULONG_PTR);
    static bool patrolTick(void* raidDev, ULONG_PTR);
    static bool patrolStartDue(void* raidDev, ULONG_PTR);

    // ---- host I/O helpers
    // Host I/O arrived: a stopped volume counts as running again and its
    // array's disks are powered up.
    void notifyIoActivity();
    // Fails a request with status 5 and the detail; completed through the
    // worker queue, never inside the caller.
    void failIo(QobIoReq* request, USHORT detail);
    void cacheFlushQuiesced(QobIoReq* request);
    static void cacheFlushDone(void* raidDev, ULONG_PTR request);
    void issueToAllMembers(QobIoReq* request, const QobEvent& completion);
    static void gotAllMembersReq(void* raidDev, ULONG_PTR raidReq);
    static void allMembersReqsReserved(void* raidReq, ULONG_PTR);
    void sendPendingReplies();
    void deviceResetReply();
    void lunResetReply();
    static void deviceResetDone(void* raidDev, ULONG_PTR request);
    static void lunResetDone(void* raidDev, ULONG_PTR request);
    // A reset may be answerable now that a host request of the volume ended.
    void answerResetsIfIdle();
    // The unit control of the volume's map: power requests reach the member
    // disks only when every volume of the array agrees.
    ULONG mapUnitControl(ULONG type, void* parameters);
    // The volume's last host request ended: answers what waited for that.
    static void completeRequestEvent(void* raidDev, ULONG_PTR request);

    // ---- stop and start
    void stopSuspended(QobIoReq* request);
    static void stopCompleted(void* raidDev, QobIoReq* request);
    static void startCompleted(void* raidDev, QobIoReq* request);
    static void migrationSuspendCompleted(void* raidDev, ULONG_PTR request);
    static void patrolSuspendCompleted(void* raidDev, ULONG_PTR request);

    // ---- migration (RaidVolMigration.cpp)
    // Suspends the running migration between units; the completion is
    // posted once every migrating (sub-)volume has stopped.
    void suspendMigration(const QobEvent& completion);
    // The migration type the device reports.
    void setMigrType(LONG type);
    // Hundredths of a percent: the volume's, or the average of its
    // migrating spans'.
    ULONG getMigrationProgress() const;
    // One (sub-)volume stored its migration start: the start notification
    // goes once every one has.
    void migrationStartStored();
    // A migration stopped (completed or aborted) and nothing of the device
    // migrates any more: the configuration layer takes over.
    void migrationStopped();
    // A migration was suspended: the port layer's target hears of it.
    void reportMigrationSuspended();
    // The throttle level of the volume's request limit follows the verify.
    void setVerifyActive(bool active);

    // ---- read patrol (RaidDevPatrol.cpp)
    // Starts a pass from the row the metadata keeps, unless the volume
    // migrates, patrols already or has lost its redundancy.
    void startPatrol();
    // Stops the patrol: a paused one at once, a running one when its row
    // read ends; the completion is posted once it has stopped.
    void suspendPatrol(const QobEvent& completion);
    // The patrol request went back to its pool: the pass ends here.
    void stopPatrol();
    static void gotPatrolReq(void* raidDev, ULONG_PTR patrolReq);
    static void patrolStored(void* raidDev, ULONG_PTR);
    // An event-log entry of the patrol, with the volume's name first.
    void patrolEvent(ULONG messageId, const char* lba = nullptr, const char* serial = nullptr,
                     const char* pba = nullptr) const;

    // ---- management attributes (raid/config/attributes/AttributesVolume.cpp)
    // The volume's identity, geometry, host-setting and state fields (object
    // types 9, 10, 11 and 13): an attribute status. `value` holds exactly the
    // field's declared size.
    ULONG getField(ULONG fieldId, void* value);
    ULONG setField(ULONG fieldId, const void* value);

    const char* stateName() const;
    static const char* modeName(LONG mode);
    static const char* patrolStateName(LONG state);

    // The array's metadata store with an event to run after it; the store
    // path of the metadata manager when it exists, else the event at once.
    void storeArrayMetadataAfter(const QobEvent& after, ULONG changeBits);

    // ---- state, in the engine's order
    char name[kRaidDevNameChars + 1]{};
    LONG volumeStopped{};
    LONG ordinal{};
    UCHAR path{};
    UCHAR target{};
    UCHAR lun{};
    RaidQob* engine{};
    LONG mode{};
    CfgRaidDev* config{};
    CfgArray* array{};
    LONG throttleLevel{};
    LONG migrType{};
    UCHAR reserved[16]{};
    RaidVol* volume{};
    LONG portPowerState{};
    LONG word1{};
    LONG portPowerHold{};
    LONG portPowerHoldTime{};
    LONG portPowerResult{};  // result of the last management port-power request (read once)
    UCHAR markingDirty{};
    ULONG writesUnreplied{};
    ULONG idleTicks{};
    ULONG64 size{};
    ULONG64 capacity{};
    ErrorLog* errorLog{};
    UCHAR nvFlushFlags[2]{};
    RaidDevListRecord listRecords[4];
    RaidDevAttributes attributes{};
    UCHAR hostSetting0{};
    UCHAR hostSetting1{};
    USHORT hostSetting2{};
    ULONG hostSetting3{};
    ULONG hostSetting4{};
    ULONG hostSetting5{};
    // Kept for the management side (volume field 429); nothing here reads it.
    ULONG managementWord{};
    LONG flushCount{};
    UCHAR preemptRequested{};
    UCHAR relockAfterRelease{};
    // The cache-device volume's release during a suspend waits for the
    // accelerated volume to release first (RaidDevActivation.cpp).
    UCHAR preemptWaitsForAccelerated{};
    UCHAR migrStartPending{};
    LONG migrSuspendsOut{};
    // ---- migration (RaidVolMigration.cpp)
    // (Sub-)volumes whose migration start is still being stored.
    LONG migrStartsPending{};
    // A parity verify runs: the volume's request limit is the verify one.
    UCHAR verifyActive{};
    QueuedQobEvent savedNotification{};
    QueuedQobEvent migrSuspendCompletion{};
    QueuedQobEvent patrolSuspendCompletion{};
    LONG shutdownState{};
    RaidReq* pendingRepliesHead{};
    RaidReq* pendingRepliesTail{};
    UCHAR boundByte{};
    UCHAR deviceResetActive{};
    UCHAR deviceResetSeen{};
    UCHAR lunResetActive{};
    UCHAR lunResetSeen{};
    UCHAR cacheFlushActive{};
    UCHAR capacityChanged{};
    IoPathMgr* ioPath{};
    LONG mirrorRole{};
    LONG partnerIndex{};
    LONG patrolState{};
    UCHAR patrolDue{};
    TimerEvent patrolTickEvent;
    TimerEvent patrolStartEvent;
    // Waits in the degraded-request pool for the patrol's request.
    QueuedQobEvent patrolReqWaiter{};
    // Suspends asked while one already waits: answered with it.
    QobEventList patrolSuspendWaiters{};
    // Counts the passes started, so that a store made for an ended pass
    // does not move a later one.
    ULONG patrolPass{};
    UCHAR patrolStoring{};
    UCHAR resumeMigrationOnStart{};
    // Where, in the RaidDev's own memory block, the objects that a re-bind to
    // a changed configuration builds again begin: past the RaidDev, its error
    // log and its I/O path, which outlive a re-bind. Null when the RaidDev was
    // not built in a block.
    UCHAR* rebindCursor{};
    RaidDevMemoryBlock* memoryBlock{};
    // The end of what the RaidDev's objects take of its block, and what is
    // left behind it: a layout change builds its span volumes there.
    UCHAR* objectsEnd{};
    LONG objectsRemaining{};
    // The span volumes of a new nested layout, built behind the RaidDev's
    // objects in its own block (in the engine's memory when it has no
    // block) from the spans' records, map `which` of each. False, with
    // nothing built, when they do not fit.
    bool buildSpanVolumes(CfgRaidVol* records, ULONG count, ULONG which, RaidVol** spans);
    // A re-read found the volume busy under a changed layout: the new record
    // waits at the end of the memory block until the volume is quiet.
    UCHAR rebuildOwed{};
    LONG lastD3PowerAction{};
    LONG targetPowerWord{};

    // The completion of the running member fan-out, and the resets waiting
    // for their answer (a reset is answered once its member resets are done
    // and no host request of the volume is active any more).
    QobEvent allMembersCompletion{};
    QobIoReq* deviceResetReq{};
    QobIoReq* lunResetReq{};
    // A flush that arrived while one ran; it starts when that one ends.
    QobIoReq* waitingFlushReq{};
    UCHAR mirrorBytes[3]{};
    // Dirty-marking stores tried again for the waiting writes.
    ULONG dirtyStoreRetries{};

    // A stop waiting for the array's metadata store. The store keeps its
    // waiters parked while no member takes the image, which is right for a
    // write but would hold a stop (and the suspend or shutdown behind it)
    // for as long as the disks refuse: once a store made for the stop has
    // ended untaken, the stop goes on and the store stays owed.
    static void stopStored(void* raidDev, ULONG_PTR request);
    static bool stopStoreTick(void* raidDev, ULONG_PTR);
    bool stopStoreGaveUp() const;
    void continueStop(QobIoReq* request);
    QobIoReq* stopStoreReq{};
    ULONG stopStoreEnds{};      // stores that must end before the stop's own has
    ULONG stopStoreNotTaken{};  // the store's untaken count when the stop parked
    TimerEvent stopStoreWatch{&RaidDev::stopStoreTick, this, 0, 1, true};

    // ---- the recovery mirror (RaidDevVyx.cpp)
    // P: which side is out (0 none, 1 the partner, 2 the master); Q: the
    // partner's activity (0, 1 updating, 2 mounted apart, 3 updated, map
    // not yet normal).
    struct VyxStatus {
        LONG p;
        LONG q;
    };
    VyxStatus getVyxStatus() const;
    // The management status word: P << 8 with the partner's activity (4
    // updating from the log, 5 the next update copies all).
    ULONG getVyxStatusWord() const;
    LONG vyxMasterSlot() const { return partnerIndex & 1; }
    LONG vyxPartnerSlot() const { return (partnerIndex & 1) ^ 1; }
    Disk* vyxMemberDisk(LONG slot) const;
    bool vyxOnRequest() const;
    bool canSleepVyxPartner() const;
    bool canWakeVyxSide(bool partnerSide) const;
    void sleepVyxPartner(bool takeSemaphore, const QobEvent& completion);
    void wakeVyxPartner(bool takeSemaphore, const QobEvent& completion);
    void wakeVyxMaster(const QobEvent& completion);
    // Deleting a recovery mirror: its side mounted apart refuses it; a side
    // that sleeps is woken first, so that the store of the deletion reaches
    // it too (else its stale image brings the volume back). True when a wake
    // started; `then` runs once it ended.
    bool vyxMountedApartForDelete() const;
    bool wakeVyxForDelete(const QobEvent& then);
    // Volume actions 13 (sub-action 0..4) and 14; *done is set when the
    // action ended at once, else `completion` runs when it does.
    ULONG doVyxAction(ULONG sub, const QobEvent& completion, bool* done);
    ULONG setVyxMode(ULONG parameter, const QobEvent& completion, bool* done);
    void vyxMigrationEnded();
    // Sub-action 2: mount the side that is out apart, or take it back.
    ULONG mountVyxPartner(const QobEvent& completion, bool* done);
    // A write reached the partner alone while the master is away.
    void vyxPartnerWrote();
    // The power source changed: a continuous-mode mirror follows it.
    void vyxPowerSourceChanged();
    // The volume became active: a continuous-mode mirror puts its partner
    // to sleep on battery and wakes it on AC.
    void vyxActivated();
    static void vyxNoOp(void*, ULONG_PTR) {}
    static void fsLogChecked(void* raidDev, ULONG_PTR);
    LONG vyxPartnerState{};
    UCHAR vyxSleeping{};
    UCHAR vyxSleepSem{};
    UCHAR vyxWaking{};
    UCHAR vyxWakeSem{};
    UCHAR vyxPendingFail{};
    QobEvent vyxSleepDone{};
    QobEvent vyxWakeDone{};
    QobEvent vyxActionDone{};
    QobEvent vyxClaimDone{};
    QobEvent vyxClaimEvent{};
    ArraySemReq vyxSemReq;
    Disk* vyxMountDisk{};

    // modes, array lock and activation
    void getArrayLock();
    void freeArrayLock();
    // Moves to `newMode`; an illegal transition is asserted (and, except the
    // two refused ways into Suspended, still made).
    void setMode(LONG newMode);
    // The array semaphore's grant (argument 2 the result) and preempt.
    static void gotArrayLock(void* raidDev, ULONG_PTR result);
    static void arrayLockPreemptReq(void* raidDev, ULONG_PTR);
    static void becameActive(void* raidDev, ULONG_PTR);
    // The I/O path is idle for the preempt (argument 2 kQuiesceNotQueued
    // when the path could not take the request and it is asked again).
    static void quiescedForPreempt(void* raidDev, ULONG_PTR result);
    static void allIoStopped(void* raidDev, ULONG_PTR);
    static void releaseAfterStop(void* raidDev, ULONG_PTR);
    bool acceleratedStillRuns() const;
    void releaseWaitingCacheVolume();
    // Activation: dirty-stripe record or parity rebuild, revival of a failed
    // map, the fast-sync log, the I/O path, the migration; `notification`
    // runs when the volume stands.
    void makeOperational(const QobEvent& notification);
    void setMigrStartNotify(const QobEvent& notification);
    static void checkFsLog(void* raidDev, ULONG_PTR);
    // Start-up of a dirty volume: each of its journals repairs the rows it
    // names, one after the other; `clean` is 1 while every one succeeded.
    static void journalRecovered(void* raidDev, ULONG_PTR clean);
    LONG journalRecovering{};
    UCHAR journalRecoveryClean{};
    // Whether the volume came to this start dirty, taken before its path is
    // built: a layer bound into the path may write to the volume before the
    // path is reported ready, and such a write marks the volume dirty
    // without any shutdown having left it so.
    UCHAR dirtyAtStart{};
    void buildPath();
    static void ioPathReady(void* raidDev, ULONG_PTR);
    void resumeMigration();
    // Every volume of the array not yet asked to become operational is
    // asked now; with `takeLock` its array lock is requested too.
    static void makeArrayOperational(CfgArray* array, bool takeLock);
    // The array's semaphore fell free: the first volume waiting for the
    // lock takes it.
    static void arraySemaphoreIdle(void* array, ULONG_PTR);

    UCHAR deleted = 0;               // set when the volume is being deleted
    UCHAR operationalRequested = 0;  // asked to become operational
    UCHAR resumedMigrationAtPathReady = 0;
    ArraySemReq arraySemReq;

    // ---- deletion (RaidQobDelete.cpp)
    // Another node, or a re-read that no longer finds the volume's members,
    // deleted it: the configuration record is stale, the target goes and
    // the runtime objects are freed; `reply` runs at the end.
    void noticeDelete(const QobEvent& reply);
    // The volume's caches let go of it, then its target is removed; the
    // continuation runs once the port layer has taken the target away.
    void detachCaches(const QobEvent& continuation);
    void nvcDetached();
    static void targetRemoved(void* raidDev, ULONG_PTR);
    // The continuation of a deletion: RaidQob::deleteRaidDev on this volume.
    static void deleteRaidDevEvent(void* raidDev, ULONG_PTR);
    QobEvent deleteReply{};         // run once the volume is gone
    QobEvent detachContinuation{};  // after the target's removal
    UCHAR deletePending = 0;        // a deletion was started and not finished
    UCHAR waitingToDelete = 0;      // the port layer is removing the target
    UCHAR beingDeleted = 0;         // deleteRaidDev runs: no new work

    // ---- migration checkpoint (CkptMgr.cpp)
    // The array's checkpoint manager this device holds, taken when one of
    // its volumes claims a checkpoint slot: the one another device of the
    // array already holds, else one of the engine's pool (none when the
    // pool is empty).
    class CkptMgr* ckptMgr = nullptr;
    void assignCkptMgr();
};
