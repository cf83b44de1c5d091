// The configuration manager: owner of the configuration model. It keeps the
// pools of configuration disks, volumes and arrays (made once when the
// engine starts, never freed; "deleting" one returns it to its free list),
// the in-use disk list sorted by SCSI address, the volume table, the list
// of active arrays, and the state of the configuration request being
// carried out. It is also the view of the configuration disks the engine's
// SMART pass walks. Engine worker thread only.
#pragma once

#include "nt/types.h"
#include "raid/engine/ArraySemaphore.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/Sgl.h"
#include "raid/engine/SmartPollDisks.h"
#include "raid/metadata/ConfigResult.h"

class CfgDisk;
class CfgArray;
class CfgRaidDev;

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
    ULONG domainCount;
    LONG requestArrayIndex;  // -1 or out of range: a new array
    ULONG raidLevel;
    ULONG stripKb;
    ULONG sizeMb;  // 0xFFFFFFFF: the largest
    ULONG requestFlags;
    ULONG resetRequestType;

private:
    void appendFreeDisk(CfgDisk* disk);
    void unlinkDisk(CfgDisk* disk);
    ULONG raidDevSlotCount;
    ULONG cfgDiskTotal;
    ULONG arrayTotal;
    ULONG arraySequence;  // numbers arrays as they leave the free pool, over the engine's life
};
