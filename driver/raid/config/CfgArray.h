// One array: a set of member disks and the volumes (raid devices) that live
// on them, all at the same extent of every member. The array carries what
// the volumes share: its metadata manager, its bad-block log, its error
// log, its semaphore, the extents, and the state of the actions (rebuilds,
// replacements, configuration actions) that run over the whole array.
#pragma once

#include "nt/types.h"
#include "raid/config/ArrayExtents.h"
#include "raid/config/ConfigResult.h"
#include "raid/engine/ArraySemaphore.h"
#include "raid/engine/QobEvent.h"
#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/BbmLogMgr.h"

class RaidQob;
class Disk;
class CfgDisk;
class CfgRaidDev;
class CfgRaidMap;
class ArrayMpbMgr;

constexpr ULONG kCfgArrayMaxMembers = 12;
constexpr ULONG kCfgArrayMaxRaidDevs = 4;
// Array settings word.
constexpr ULONG kCfgArrayMemberWriteCache = 0x1;

class CfgArray {
public:
    // Builds the array's metadata manager, bad-block log, error log and
    // semaphore from engine memory, then resets it.
    explicit CfgArray(RaidQob* engine);
    CfgArray(const CfgArray&) = delete;
    CfgArray& operator=(const CfgArray&) = delete;

    // Bytes of the metadata image an array holds: room for maxRaidDevs
    // volumes of maxMembers members, in whole sectors.
    static ULONG metadataBufferBytes(ULONG maxRaidDevs, ULONG maxMembers);
    // What one array takes from the engine's cached area at construction.
    static ULONG cachedBytes(ULONG maxRaidDevs, ULONG maxMembers, bool crashdump);
    // And from the non-cached area: the metadata image the members are written from.
    static ULONG nonCachedBytes(ULONG maxRaidDevs, ULONG maxMembers);
    // False when a part the array cannot work without got no memory.
    bool complete() const;

    // Counters, tables, flags and extents back to empty.
    void reset();
    // Position in the manager's active list; -1 when not active.
    LONG getIndex() const;
    void releaseMembers();
    void detachDisks();

    // Members. A 13th member is refused (engine check); false then.
    bool addDisk(CfgDisk* disk);
    bool hasMember(const CfgDisk* disk) const;
    bool hasLargeMember() const;
    ULONG countPresentMembers() const;
    bool allMembersSupportTrim() const;
    bool allMembersZeroAfterTrim() const;
    ULONG getVolumeMemberCount() const;

    // ---- extents
    ULONG64 getSmallestMemberCapacity() const;
    ULONG64 getUsableEnd() const;
    ULONG64 getReservedAreaBase() const { return getUsableEnd(); }
    void countFree();
    ULONG64 findLargestFree();
    ULONG64 getFreeMegabytes();
    // The sector of the recovery mirror's fast-sync log on its master
    // (kFsLogNoArea without room): for a map, and for the array's only
    // volume.
    ULONG64 computeFsLogArea(const CfgRaidMap& map) const;
    ULONG64 getPbaOfFsLogArea() const;
    // The rebuild check's question for a recovery mirror about a member
    // that changed: false when the mirror's own rules handle it.
    bool checkVyxDiskChange(Disk* disk);
    ConfigResult findFreeExtent(ULONG64 size);
    CfgUsedExtent* findUsedAt(ULONG64 lba);
    // False when the table is full (engine check) and nothing was entered.
    bool makeUsed(const char* owner, ULONG64 start, ULONG64 count);
    bool addUsed(const char* owner, ULONG64 start, ULONG64 count, ULONG kind);
    void removeRaidDev(const char* owner);
    void addRaidDevs();
    void updateExpandableFlag();
    ArrayAction computeArrayAction();
    LONG raidDevIndex(const CfgRaidDev* raidDev) const;
    // ---- migration preparation (RaidCfgMgrExpansion.cpp)
    // Where a volume's new map of unchanged size per member goes so that it
    // overlaps the old one as little as the free space around it allows.
    ULONG64 getVolOriginForOverlappedMigr(const CfgRaidDev* raidDev);
    // The first used sector after `lba` (another volume's extent), or the
    // usable end.
    ULONG64 nextExtentStart(ULONG64 lba);
    // After a migration: every configured volume of the engine gets back
    // its computed request limit (only when a migration throttled them).
    void restoreRaidDevQueueDepth();

    // ---- volumes of the array's metadata that this engine did not build
    // (a level it has no map for, no room for another volume, any refusal):
    // their entries go back to the members unchanged at every store, their
    // disks stay members and their extents stay used. Members are kept by
    // serial; the entries' member tables hold indices into keptSerials.
    void clearKept();
    // Takes an entry of `image` (checked by the parser); false when there is
    // no room for it.
    bool keepEntry(const UCHAR* image, const UCHAR* entry);
    // The kept entries' disks join the array and their extents are used.
    void addKeptMembers();
    // ---- member failures
    // The engine's report that a level map failed a member while running:
    // a disk already known bad is ignored; otherwise it is marked failed and,
    // as a member, taken into its array's metadata (diskFailNotify).
    static void memberFailed(RaidQob* engine, Disk* disk);
    // The member is failed in every volume map of the array and the array's
    // metadata is stored; until that store ends the array's write replies
    // are held, so that no write is acknowledged against a configuration
    // that still counts the failed disk. The completion runs after the store.
    void diskFailNotify(Disk* disk, const QobEvent& completion);
    // End of that store: replies go out and the completion runs.
    static void diskFailUpdateDone(void* array, ULONG_PTR cfgDisk);

    // ---- volume actions (RaidCfgMgrVolumeActions.cpp)
    // Queues the array's CfgActions request (exclusive) when a volume of it
    // has a pending action; false when none has.
    bool triggerVolumeActions();
    static void gotVolActionsArrayLock(void* array, ULONG_PTR held);
    static void volActionsPreempted(void* array, ULONG_PTR);
    ConfigResult doVolAction(CfgRaidDev* volume);
    // Volume action 15: the mode recorded, then handed to the cache.
    ConfigResult applyNvCachePolicy(CfgRaidDev* volume, ULONG requestedMode, const QobEvent& done);
    // Volume action 12, once the cache let go of its device.
    ConfigResult dissolveNow(CfgRaidDev* volume);
    static void dissolveCacheDevice(void* array, ULONG_PTR volume);
    static void volActionDone(void* array, ULONG_PTR);
    // Stores the array's metadata, then volActionDone.
    static void storeThenVolActionDone(void* array, ULONG_PTR);
    void unlockCfgActionsArraySemaphore();

    // ---- disk actions on members
    // Grant of cfgActionsReq taken for disk actions: each member with a
    // running disk action starts it.
    static void gotDiskActionsArrayLock(void* array, ULONG_PTR);
    // Where cfgActionsReq stands for disk actions.
    enum class DiskActionsLock : UCHAR { None = 0, Queued = 1, Held = 2 };
    DiskActionsLock diskActionsLock{DiskActionsLock::None};

    // ---- rebuilds, parity reconstruction and member replacement
    // (CfgArrayRebuild.cpp). Starting any of them takes the array's Rebuilds
    // lock (rebuildsReq, exclusive); it goes once every started operation
    // reported its start, or at once when nothing started.
    // A degraded volume gets its failed member back, or a spare, or a disk
    // the port layer hands over; members lose their newly-arrived mark.
    void checkForRebuild();
    static void checkForRebuildCallback(void* array, ULONG_PTR);
    // True while the Rebuilds lock is held; otherwise it is asked for (once)
    // and the grant does the work again.
    bool canStartMigration();
    static void gotRebuildArrayLock(void* array, ULONG_PTR held);
    // The migration-start notification of every operation started under the
    // lock (argument: the RaidDev).
    static void rebuildStarted(void* array, ULONG_PTR raidDev);
    void unlockRebuildsArraySemaphore();
    // A volume's migration stopped: a rebuild, expansion or replacement of
    // the array goes on with the next volume.
    void migrateNextVolume();
    // The member Disk a degraded volume lacks (a usable one first), or null.
    Disk* findFailedMember();
    // Rebuilds every degraded volume from failedDisk onto replacementDisk.
    void doRebuilds();
    // Parity initialisation of wide uninitialised volumes, verify-and-fix
    // after a dirty shutdown.
    void initiateParityRebuilds();
    // A member that reported a SMART event is copied onto a spare.
    void initiateDiskReplace();
    // The name of the volume after `volume` in the array's table, or null.
    const char* nextRaidDevName(const CfgRaidDev* volume) const;
    // The last rebuild the levels refused: a volume's activation does not
    // ask for it again (each ask would preempt the volumes once more); the
    // next outside event (a read, a disk action, a migration stop) does.
    Disk* refusedFailed = nullptr;
    Disk* refusedReplacement = nullptr;

    // The path, target and lun of each present member, three bytes each, at most
    // maxMembers of them: what a RAID target keeps of its members. Returns how many.
    ULONG memberAddresses(UCHAR* out, ULONG maxMembers) const;

    // ---- state, in the model's order
    CfgArray* next;
    CfgArray* prev;
    ArrayAction action;
    UCHAR sourceData;  // an extent holds a source disk's data
    RaidQob* engine;
    ULONG memberCount;
    CfgDisk* members[kCfgArrayMaxMembers];
    ULONG raidDevCount;
    CfgRaidDev* raidDevs[kCfgArrayMaxRaidDevs];  // in extent order
    CfgRaidDev* actionRaidDev;  // the volume the action was computed for
    CfgDisk* oldMember;
    CfgDisk* newMember;
    CfgArray* self;
    UCHAR spare;
    ArrayMpbMgr* mpbMgr;
    UCHAR* mpbBuffer;
    ULONG mpbBufferBytes;
    BbmLogMgr bbmLog;
    BbmNode* bbmNodes;
    ArrayErrorLog errorLog;
    ULONG64 largestFreeStart;
    ULONG64 largestFreeSize;
    ULONG64 bestFitStart;
    ULONG64 bestFitSize;
    ArraySemaphore semaphore;
    ArraySemReq cfgActionsReq;  // shared by volume and disk actions
    ArraySemReq rebuildsReq;
    UCHAR cfgActionsLockHeld;
    ULONG volumeActionsRunning;
    UCHAR repliesHeldForFailure;
    UCHAR rebuildsLockRequested;
    UCHAR rebuildsLockHeld;
    ULONG rebuildsStarted;
    Disk* failedDisk;
    Disk* replacementDisk;
    ULONG settings;  // kCfgArrayMemberWriteCache
    UCHAR throttled;  // a migration start throttled the volumes' request limits
    ULONG sequenceNumber;
    ULONG freeCount;
    CfgFreeExtent freeExtents[kCfgMaxFreeExtents];
    ULONG usedCount;
    CfgUsedExtent usedExtents[kCfgMaxUsedExtents];
    // Volumes read but not built (keepEntry).
    ULONG keptCount;
    ULONG keptBytes;
    UCHAR* keptEntries;  // keptCapacity bytes of engine memory
    ULONG keptCapacity;
    ULONG keptSerialCount;
    char keptSerials[kCfgArrayMaxMembers][17];
    char keptNames[kCfgArrayMaxRaidDevs][17];

    // ---- disk power (CfgArrayDiskPower.cpp)
    // 1 when every volume of the array lets its disks power down (at least
    // one volume asked, none vetoed), else 0.
    ULONG mayPowerDownDisks();
    // Re-evaluates the array's disk power state: a power-down stores the
    // metadata, then the members that are idle are stopped.
    void updateDiskPwrState();
    static void updateDiskPwrStateCb(void* array, ULONG_PTR);
    // End of a power-down attempt (after its store and stops).
    void diskPwrDownDone();
    static void diskPwrDownDoneCb(void* array, ULONG_PTR);
    // The array's state changed: the engine-wide pass follows.
    void diskPwrStateChangeNotify(LONG state);
    static void diskPwrStateChangeNotifyCb(void* array, ULONG_PTR state);
    // The store path's reports: one member's stop ended; every stop of the
    // attempt ended; the array may not power down after a store.
    void memberStopDone(const Disk* disk, bool stopped);
    void membersStopped();
    void membersStayUp();
    LONG diskPowerState;       // DiskPowerState
    UCHAR powerDownInProgress;
    ULONG membersStoppedMask;  // by member index: stopped in the running attempt

    // Two words the management side keeps with the array (array fields 162
    // and 168); nothing in the engine reads them.
    ULONG wordP{0};
    ULONG wordQ{0};

private:
    ULONG64 smallestCapacity(bool presentOnly) const;
    bool sameMembers(const CfgRaidDev* previous, const CfgRaidDev* current, CfgDisk** oldDisk, CfgDisk** newDisk) const;
};
