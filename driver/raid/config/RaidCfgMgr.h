// The configuration manager: owner of the configuration model. It keeps the
// pools of configuration disks, volumes and arrays (made once when the
// engine starts, never freed; "deleting" one returns it to its free list),
// the in-use disk list sorted by SCSI address, the volume table, the list
// of active arrays, and the state of the configuration request being
// carried out. It is also the view of the configuration disks the engine's
// SMART pass walks. Engine worker thread only.
#pragma once

#include "nt/types.h"
#include "raid/config/ConfigResult.h"
#include "raid/engine/ArraySemaphore.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/Sgl.h"
#include "raid/engine/SmartPollDisks.h"

class CfgDisk;
class CfgArray;
class CfgRaidDev;
class RaidDev;
struct QobIoReq;

// R configured volumes and one scratch slot in which a creation is prepared.
constexpr ULONG kCfgRaidDevSlots = kMaxRaidDevSlots + 1;
constexpr ULONG kCfgReadBufferBytes = 512;
constexpr ULONG kCfgZeroPageBytes = 4096;
constexpr ULONG kCfgZeroSglElements = 4;  // the zero page four times: 16 KiB of zeroes
// Disk action that raises a disk's SMART event.
constexpr ULONG kCfgDiskActionSmartEvent = 14;

using CfgActionsDoneCallback = void (*)(void* argument1, ULONG_PTR argument2);

class RaidCfgMgr : public SmartPollDisks {
public:
    // Builds the pools from engine memory (see cachedBytes).
    explicit RaidCfgMgr(RaidQob* engine);
    RaidCfgMgr(const RaidCfgMgr&) = delete;
    RaidCfgMgr& operator=(const RaidCfgMgr&) = delete;

    // Pool sizes: 4 disks per engine disk, R + 1 volumes, R arrays (an
    // array always carries at least one volume).
    static ULONG cfgDiskCount(const InitParms& parms) { return 4 * parms.maxDisks; }
    static ULONG raidDevSlots(const InitParms& parms);
    static ULONG arrayCount(const InitParms& parms);
    // What the construction takes from the engine's cached area, in order.
    static ULONG cachedBytes(const InitParms& parms);
    // And from the non-cached area: the metadata buffers, the read buffer
    // and the zero page.
    static ULONG nonCachedBytes(const InitParms& parms);
    // False when a part the manager cannot do without got no memory.
    bool complete() const;

    // ---- disks
    // Null, and nothing changes, when the free list is empty.
    CfgDisk* allocCfgDisk(ULONG addressKey);
    void delDisk(CfgDisk* cfgDisk);
    void discardUnusedDisks();
    CfgDisk* findCfgDisk(const Disk* disk) const;
    CfgDisk* findCfgDiskBySerial(const char* serial) const;
    // The disk table's answer to "is this Disk in a configuration".
    static bool diskHasRecord(RaidQob* engine, const Disk* disk);

    // ---- arrays
    // Null when no array is free.
    CfgArray* takeFreeArray();
    void activateArray(CfgArray* array);
    void deleteArray(CfgArray* array);
    bool isActive(const CfgArray* array) const;
    LONG arrayIndex(const CfgArray* array) const;

    // ---- the members' write caches
    // The n-th active array's member write-cache setting (settings bit 0)
    // pushed to its disks: each Disk's write-cache-disabled flag follows it
    // and each idle member gets the internal command that turns its cache on
    // or off; then the array's metadata is stored (the flag is kept there per
    // disk). `stored`, when given, is posted once that store ends. Result 0,
    // or 43 when there is no such array.
    ULONG setArrayDiskWriteCache(LONG n, const QobEvent* stored = nullptr);

    // ---- disk actions and disk state changes
    // Starts every disk's pending action (mode 1: the engine queued them):
    // disks outside arrays at once, array members under their array's
    // CfgActions lock. 35 while a disk action runs, else the last refusal or 0.
    ULONG triggerDiskActions(UCHAR mode);
    // Carries out the disk's running action: 0 when it runs (its end comes
    // through diskActionDone) or the refusal.
    ULONG doDiskAction(CfgDisk* disk);
    // The disk's action ended (none: only the bookkeeping after it).
    void diskActionDone(CfgDisk* disk);
    static void diskActionDoneEvent(void* manager, ULONG_PTR cfgDisk);
    ULONG countRunningDiskActions() const;
    // A member failed (fixed 0) or is good again (fixed 1); the completion
    // is posted once the change is stored (or at once when nothing changes).
    void whenDiskStateChanges(CfgDisk* disk, UCHAR fixed, const QobEvent& completion);
    // A member that was missing when its array's metadata was last read and
    // whose drive has just taken its placeholder's place: each volume that
    // failed without it takes it back as marking it good would, where its
    // data is whole (a redundant volume degraded while another member is
    // still out rebuilds that one). The caller stores the array. Whether a
    // volume came back.
    bool takeBackReturnedMember(CfgDisk* disk);
    // The drive reported a SMART trip (polling, or disk action 14).
    void whenSmartEventOccurs(Disk* disk);
    // A drive arrived: its configuration disk is bound (or a new one taken).
    void whenDiskAdded(Disk* disk);
    // Claiming a pass-through disk for RAID, once the port layer let its
    // target go; and handing a disk back to the host as a pass-through disk.
    static void claimDisk(void* manager, ULONG_PTR cfgDisk);
    void makePassthroughDisk(CfgDisk* disk);
    static void makePassthroughDiskEvent(void* manager, ULONG_PTR cfgDisk);

    // ---- rebuilds, spares and member replacement (CfgArrayRebuild.cpp)
    // Every active array checks for a rebuild, then for parity work, then
    // for a member to replace; then the spare marks are refreshed.
    void checkArraysForRebuild();
    // The end of a configuration read, once its volumes were made
    // operational: the arrays look for work they owe.
    void mergeReadConfigDone();
    // A disk to rebuild the failed member onto: the smallest fitting spare,
    // or with `allowHotInsert` a blank disk put in at the failed member's
    // place (when the engine rebuilds on hot insert); null when none fits.
    CfgDisk* findSpareFor(CfgDisk* failed, bool allowHotInsert);
    // Once no array starts operations any more, disks lose the spare mark.
    void refreshSpareFlags();
    // Set while checkArraysForRebuild runs: a disk action it starts ends
    // (or is refused) inside it, and that end must not start it again.
    UCHAR rebuildCheckRunning = 0;

    // ---- array expansion and migration preparation (RaidCfgMgrExpansion.cpp)
    // Request type 7: whether the selected disks may expand the array at
    // requestArrayIndex. Nothing changes.
    ConfigResult checkExpandArray();
    // Request type 8: the selected disks join the array at requestArrayIndex
    // and its first volume is laid out over all members.
    ConfigResult expandArray();
    // Lays the volume out over every member of its array in map 1 (its new
    // map starting at `start`) and hands it to the migration.
    ConfigResult expandVolume(CfgRaidDev* volume, ULONG64 start);
    // Request type 9: map 1 of the named volume for a change of level,
    // strip (in sectors), members or size (sizeMb).
    ConfigResult parseMigration(const char* name, ULONG domains, ULONG level, ULONG stripSectors);
    // Volume action 7: the migration onto the map 1 parseMigration laid
    // out. A volume that only grows into the free space behind it (same
    // level, members, start and strip; level 0) has its
    // new size stored and then served; `done` follows. Every other change is
    // refused with NotImplemented and the volume stays as it was.
    ConfigResult migrateVolume(CfgRaidDev* volume, const QobEvent& done);
    ConfigResult moveToNewLayout(CfgRaidDev* volume, const QobEvent& done);
    // Free pages for migration buffers per running migration (plus one)
    // exceed what one migration needs.
    bool migrationResourcesAvailable() const;
    CfgArray* activeArrayAt(LONG index) const;
    // A configured volume (never the scratch slot) by name.
    CfgRaidDev* findConfiguredRaidDev(const char* name) const;

    // ---- disk power (CfgArrayDiskPower.cpp)
    // The disk power state common to all arrays (DiskPowerState):
    // PowerUnknown when they differ or there is no array.
    LONG getArraysDiskPwrState() const;
    // The engine's view of it (installed by the constructor).
    static LONG arraysDiskPwrState(RaidQob* engine);

    // ---- volumes
    CfgRaidDev* scratchRaidDev() const;
    CfgRaidDev* findCfgRaidDev(const char* name) const;
    // The record leaves the counted part of the table: the last counted record
    // takes its place and it becomes the free record behind them.
    void dropFromTable(CfgRaidDev* volume);

    // ---- configuration requests and volume creation (RaidCfgMgrCreate.cpp)
    // The one entry of configuration requests (ConfigRequest types 1..13).
    // A refusal or failure is left in lastResult; success leaves it as it
    // was (the requester clears it before a request).
    void triggerResetConfig(ULONG type);
    // Type 4: checks the request parameters, chooses the array and lays out
    // the scratch volume's map.
    ConfigResult inspectNewRaidDev();
    ConfigResult checkRcmDomains() const;
    // The array of the request: a new one from the selected disks, or the
    // one at the array index; raidLevel becomes 30 or 50 for a nested level.
    ConfigResult checkRcmStripSizeAndNumMemDisks();
    // The disks of a new array the request chose lose their link again (the
    // creation links them once it runs).
    void dropUnusedSelection();
    // The creation under the chosen array's exclusive hold.
    static void gotSemsForCreateVol(void* manager, ULONG_PTR);
    ConfigResult createNewRaidDev(bool fromSource, const QobEvent& event, CfgRaidDev* scratch);
    // End of a creation however it went: the wipe's dirty mark cleared, the
    // hold on the array released, the flag cleared, a failure's result
    // stored, and the done-notification given its chance.
    void createVolumeDone(ConfigResult result);
    // Presents the cache device volume to the engine as the cache's disk.
    void addNvCacheDisk(RaidDev* raidDev);
    // Whether any array runs volume actions.
    bool volumeActionsRunning() const;
    // The volume created last (kept until the next creation starts).
    CfgRaidDev* createdRaidDev = nullptr;
    UCHAR createFromSource = 0;
    // The source disk of a type-6 creation was a pass-through disk: its
    // target gives way to the volume's.
    Disk* createSourcePassthru = nullptr;


    // ---- volume actions and volume deletion (RaidCfgMgrVolumeActions.cpp)
    // Runs every volume's pending action, array by array under the array's
    // CfgActions request: 0, 22 while a creation or volume actions run, 35
    // while disk actions run.
    ULONG triggerVolumeActions();
    // The one completion of the running configuration actions. A second one
    // while one is pending is refused (engine check) and the first stays.
    void setCfgActionsDoneNotify(CfgActionsDoneCallback callback, void* argument1, ULONG_PTR argument2);
    // Calls the completion once no volume action, disk action or creation runs.
    void notifyCfgActionsDone();
    // The done call forwarded to a waiting request's own completion (argument
    // 1 is the request's QobEvent, copied when it is posted).
    static void forwardCfgActionsDone(void* event, ULONG_PTR);
    // Starts the deletion of one volume: 0, or 32 when it is refused.
    ConfigResult deleteVolume(CfgRaidDev* volume, const QobEvent& completion);
    // A recovery mirror is the only volume of the system: may a volume be
    // made (a recovery one when `creatingRecovery`)?
    bool checkRaidDevVyxCollision(bool creatingRecovery) const;
    // The volume's caches and target are gone: its start is wiped (unless an
    // array reset deletes it) and the engine deletes it.
    static void readyVyxForDelete(void* manager, ULONG_PTR volume);
    // A recovery mirror's sleeping side is awake: the deletion goes on.
    static void vyxReadyForDelete(void* manager, ULONG_PTR volume);
    // Every volume of the array, deleted by an array reset (no wipe): how many
    // deletions started.
    ULONG deleteVolume(CfgArray* array, const QobEvent& completion);
    // The steps of a configuration reset after its volume deletions: spares
    // and offline members reset, then the members' write caches disabled.
    void resetConfigVolDeletesDone();
    void resetConfigAllSparesReset();
    static void resetConfigVolDeletesDoneCb(void* manager, ULONG_PTR);
    static void resetConfigAllSparesResetCb(void* manager, ULONG_PTR);

    // ---- SMART pass over the in-use disks
    CfgDisk* firstDisk() override;
    CfgDisk* nextDisk(CfgDisk* disk) override;
    bool skipDisk(CfgDisk* disk) override;
    bool startSmartRead(CfgDisk* disk, QobIoReq* request) override;
    void smartTripped(CfgDisk* disk) override;

    // ---- state, in the model's order
    ULONG diskCount;
    CfgDisk* diskCursor;  // loops over the disk list keep their place here
    RaidQob* engine;
    CfgDisk* diskFirst;
    CfgDisk* diskLast;
    CfgDisk* freeDiskFirst;
    CfgDisk* freeDiskLast;
    ULONG raidDevCount;
    CfgRaidDev* raidDevTable[kCfgRaidDevSlots];  // [raidDevCount] is the scratch volume
    ULONG activeArrayCount;
    CfgArray* arrayFirst;
    CfgArray* arrayLast;
    CfgArray* freeArrays;  // singly linked through next
    CfgArray* pendingArray;         // chosen for a pending creation or expansion
    UCHAR pendingArrayFromFree;
    ArraySemReq createSemReq;
    UCHAR createInProgress;
    UCHAR nvCacheCreateInProgress;
    // Disk action 17: the pass-through disk made a volume to accelerate, and
    // the cache mode asked for it.
    CfgDisk* accelerateDisk = nullptr;
    ULONG accelerateMode = 0;
    ConfigResult createCacheVolume(CfgDisk* cfgDisk, ULONG mode);
    static void cacheVolumeCreated(void* manager, ULONG_PTR);
    static void nvCacheCreationOver(void* manager, ULONG_PTR);
    CfgDisk* currentDisk;  // of disk-scoped management requests
    UCHAR* readBuffer;     // kCfgReadBufferBytes: metadata reads of disk actions
    UCHAR* zeroPage;       // kCfgZeroPageBytes of zeroes
    SglEntry zeroSgl[kCfgZeroSglElements];
    ConfigResult lastResult;
    UCHAR lastResultByte;  // cleared with lastResult
    UCHAR diskActionMode;  // 1: the engine queued the disk actions itself
    QobEvent internalEvent;
    CfgActionsDoneCallback doneNotify;
    void* doneNotifyArgument1;
    ULONG_PTR doneNotifyArgument2;
    UCHAR doneNotifyPending;
    // The creation/request parameters.
    ULONG64 gapReserveSectors;
    LONG sourceDiskIndex;  // -1: none
    // The disk management named as the source of a new volume's data, kept
    // with its index by the attribute interface; none when the name or
    // index matched no disk.
    CfgDisk* sourceDisk = nullptr;
    // A word management applications keep here; nothing else reads it.
    ULONG managementWord = 0;
    ULONG domainCount;
    LONG requestArrayIndex;  // -1 or out of range: a new array
    ULONG raidLevel;
    ULONG stripKb;
    ULONG sizeMb;  // 0xFFFFFFFF: the largest
    ULONG requestFlags;
    ULONG resetRequestType;

private:
    // The steps of a creation (RaidCfgMgrCreate.cpp).
    void storeResult(ConfigResult result);
    const char* scratchName() const;
    void startCreation(bool fromSource);
    ConfigResult checkCreationDisks(bool fromSource);
    ConfigResult inspectSourceDisk(ULONG64* sizeSectors, ULONG dataMembers);
    ConfigResult maximumSize(ULONG64* sizeSectors, ULONG dataMembers);
    ConfigResult placeNewMap(CfgRaidDev* scratch, ULONG dataMembers);
    ConfigResult checkMembers(CfgArray* array);
    void orderMirrorMembers(CfgDisk** list, ULONG count) const;
    void returnUnusedPendingArray();
    void creationLocked();
    static void newArrayLocked(void* manager, ULONG_PTR);
    static void createStored(void* manager, ULONG_PTR);
    static void wipeDone(void* manager, QobIoReq* request);
    static void semPreempted(void*, ULONG_PTR) {}
    void exposeCreated();
    static void sourceTargetRetired(void* manager, ULONG_PTR);
    void showCreated();
    static void cacheMetadataWritten(void* manager, ULONG_PTR);
    ConfigResult checkCacheDeviceRequest(const CfgArray* array) const;
    CfgDisk* sourceCfgDisk() const;
    ULONG requestType() const { return resetRequestType; }

    void appendFreeDisk(CfgDisk* disk);
    void unlinkDisk(CfgDisk* disk);
    ULONG raidDevSlotCount;
    ULONG cfgDiskTotal;
    ULONG arrayTotal;
    ULONG arraySequence;  // numbers arrays as they leave the free pool, over the engine's life
};
