/*
 * Builds the pools of disk, volume and array records at construction and afterwards only moves
 * records between free and in-use places. Disks go from a free list to a list sorted by address
 * key and back; arrays are taken, then activated, then deleted back to the pool; volumes stay in
 * one table whose first raidDevCount entries are in use. The sizing functions must agree with what
 * the constructor allocates, and complete() tells afterwards whether enough was obtained. The
 * SMART pass and the engine's disk table read the same in-use disk list.
 */
#include "raid/config/RaidCfgMgr.h"

#include <new>
#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/metadata/DiskMpbMgr.h"
#include "raid/metadata/Mpb.h"

namespace {

// Rounds each object by itself, as the allocator does for each request; rounding only the total
// would come out too small.
ULONG bumpBytes(ULONG size) { return MemoryAllocator::roundedSize(size); }

// Keeps the slot count within raidDevTable, which has kMaxRaidDevSlots + 1 entries.
ULONG clampedRaidDevs(const InitParms& parms) {
    return parms.maxRaidDevs < kMaxRaidDevSlots ? parms.maxRaidDevs : kMaxRaidDevSlots;
}

}  // namespace

// One more than the volumes, for the scratch record: a clamped count of 4 gives 5 records but 4
// arrays.
ULONG RaidCfgMgr::raidDevSlots(const InitParms& parms) { return clampedRaidDevs(parms) + 1; }

ULONG RaidCfgMgr::arrayCount(const InitParms& parms) { return clampedRaidDevs(parms); }

// Mirrors the constructor's cached allocations. An object added there must be counted here as
// well, or the allocations at the end may find no memory.
ULONG RaidCfgMgr::cachedBytes(const InitParms& parms) {
    const bool crashdump = parms.crashdumpInstance != 0;
    ULONG bytes = bumpBytes(sizeof(RaidCfgMgr));
    bytes += cfgDiskCount(parms) * (bumpBytes(sizeof(CfgDisk)) + bumpBytes(sizeof(DiskMpbMgr)));
    bytes += raidDevSlots(parms) * (bumpBytes(sizeof(CfgRaidDev)) + CfgRaidDev::cachedBytes());
    bytes += arrayCount(parms) * CfgArray::cachedBytes(parms.maxRaidDevs, parms.minimumMdrs, crashdump);
    return bytes;
}

ULONG RaidCfgMgr::nonCachedBytes(const InitParms& parms) {
    ULONG bytes = cfgDiskCount(parms) * bumpBytes(kMpbDiskBufferSize);
    bytes += arrayCount(parms) * CfgArray::nonCachedBytes(parms.maxRaidDevs, parms.minimumMdrs);
    bytes += bumpBytes(kCfgReadBufferBytes) + bumpBytes(kCfgZeroPageBytes);
    return bytes;
}

RaidCfgMgr::RaidCfgMgr(RaidQob* owner)
    : diskCount(0),
      diskCursor(nullptr),
      engine(owner),
      diskFirst(nullptr),
      diskLast(nullptr),
      freeDiskFirst(nullptr),
      freeDiskLast(nullptr),
      raidDevCount(0),
      raidDevTable{},
      activeArrayCount(0),
      arrayFirst(nullptr),
      arrayLast(nullptr),
      freeArrays(nullptr),
      pendingArray(nullptr),
      pendingArrayFromFree(0),
      createSemReq(),
      createInProgress(0),
      nvCacheCreateInProgress(0),
      currentDisk(nullptr),
      readBuffer(nullptr),
      zeroPage(nullptr),
      zeroSgl{},
      lastResult(ConfigResult::Ok),
      lastResultByte(0),
      diskActionMode(0),
      internalEvent{nullptr, nullptr, 0},
      doneNotify(nullptr),
      doneNotifyArgument1(nullptr),
      doneNotifyArgument2(0),
      doneNotifyPending(0),
      gapReserveSectors(0),
      sourceDiskIndex(-1),
      domainCount(1),
      requestArrayIndex(-1),
      raidLevel(0),
      stripKb(0),
      sizeMb(0xFFFFFFFFu),
      requestFlags(0),
      resetRequestType(0),
      raidDevSlotCount(0),
      cfgDiskTotal(0),
      arrayTotal(0),
      arraySequence(0) {
    const InitParms& parms = owner->initParms;
    // The disk table asks the model whether a Disk has a configuration record.
    owner->diskTable.inArray = &RaidCfgMgr::diskHasRecord;
    // The engine-wide disk power pass asks the arrays for their common state.
    owner->arraysDiskPwrState = &RaidCfgMgr::arraysDiskPwrState;

    const ULONG disks = cfgDiskCount(parms);
    for (ULONG i = 0; i < disks; ++i) {
        void* place = MemoryMgr::memAlloc(owner, sizeof(CfgDisk));
        void* managerPlace = MemoryMgr::memAlloc(owner, sizeof(DiskMpbMgr));
        UCHAR* buffer = static_cast<UCHAR*>(owner->memory.newNonCached(kMpbDiskBufferSize));
        // A disk record that can't be built is skipped and not counted, so the pool may end up
        // smaller than planned; complete() asks only for a count above zero.
        if (place == nullptr || managerPlace == nullptr) {
            continue;
        }
        CfgDisk* disk = new (place) CfgDisk();
        disk->engine = owner;
        disk->mpbMgr = new (managerPlace) DiskMpbMgr(owner, disk, buffer);
        appendFreeDisk(disk);
        ++cfgDiskTotal;
    }

    raidDevSlotCount = raidDevSlots(parms);
    for (ULONG i = 0; i < raidDevSlotCount; ++i) {
        void* place = MemoryMgr::memAlloc(owner, sizeof(CfgRaidDev));
        // A failed slot stays null rather than being skipped, because volumes are addressed by
        // position; complete() then reports the manager unusable.
        raidDevTable[i] = place != nullptr ? new (place) CfgRaidDev(owner) : nullptr;
    }

    const ULONG arrays = arrayCount(parms);
    for (ULONG i = 0; i < arrays; ++i) {
        void* place = MemoryMgr::memAlloc(owner, sizeof(CfgArray));
        if (place == nullptr) {
            continue;
        }
        CfgArray* array = new (place) CfgArray(owner);
        // Pushed at the head, so the array built last is handed out first.
        array->next = freeArrays;
        freeArrays = array;
        ++arrayTotal;
    }

    readBuffer = static_cast<UCHAR*>(owner->memory.newNonCached(kCfgReadBufferBytes));
    zeroPage = static_cast<UCHAR*>(owner->memory.newNonCached(kCfgZeroPageBytes));
    if (zeroPage != nullptr) {
        memset(zeroPage, 0, kCfgZeroPageBytes);
        for (ULONG i = 0; i < kCfgZeroSglElements; ++i) {
            zeroSgl[i].length = kCfgZeroPageBytes;
            zeroSgl[i].flags = kSglTypeBuffer;
            zeroSgl[i].address = reinterpret_cast<ULONG_PTR>(zeroPage);
        }
        // Added with |= so that the final element keeps its buffer type and also ends the list.
        zeroSgl[kCfgZeroSglElements - 1].flags |= kSglLast;
    }
}

bool RaidCfgMgr::complete() const {
    for (ULONG i = 0; i < raidDevSlotCount; ++i) {
        if (raidDevTable[i] == nullptr) {
            return false;
        }
    }
    return readBuffer != nullptr && zeroPage != nullptr && cfgDiskTotal != 0 && arrayTotal != 0;
}

// ---------------------------------------------------------------- disks

void RaidCfgMgr::appendFreeDisk(CfgDisk* disk) {
    disk->next = nullptr;
    // Records join at the tail while allocCfgDisk takes from the head, so a record just returned
    // is reused last.
    disk->prev = freeDiskLast;
    if (freeDiskLast != nullptr) {
        freeDiskLast->next = disk;
    } else {
        freeDiskFirst = disk;
    }
    freeDiskLast = disk;
}

void RaidCfgMgr::unlinkDisk(CfgDisk* disk) {
    if (disk->prev != nullptr) {
        disk->prev->next = disk->next;
    } else {
        diskFirst = disk->next;
    }
    if (disk->next != nullptr) {
        disk->next->prev = disk->prev;
    } else {
        diskLast = disk->prev;
    }
    // A loop that keeps its place in diskCursor survives the removal, but the cursor then already
    // stands on the following disk and must not be advanced again for this one.
    if (diskCursor == disk) {
        diskCursor = disk->next;
    }
    disk->next = nullptr;
    disk->prev = nullptr;
    --diskCount;
}

CfgDisk* RaidCfgMgr::allocCfgDisk(ULONG addressKey) {
    CfgDisk* disk = freeDiskFirst;
    if (disk == nullptr) {
        return nullptr;
    }
    freeDiskFirst = disk->next;
    if (freeDiskFirst != nullptr) {
        freeDiskFirst->prev = nullptr;
    } else {
        freeDiskLast = nullptr;
    }
    disk->clearActions();
    disk->addressKey = addressKey;
    disk->index = -1;  // a disk taken from the pool has no place in an array yet

    // Before the first disk with a greater key: equal keys keep their order
    // of arrival.
    CfgDisk* after = diskFirst;
    // With keys 1, 3, 3, 5 in the list, a new 3 passes both equal keys and lands before the 5.
    while (after != nullptr && after->addressKey <= addressKey) {
        after = after->next;
    }
    disk->next = after;
    // No greater key means the end of the list. In an empty list diskLast is null too, so the code
    // below makes the disk both first and last.
    disk->prev = after != nullptr ? after->prev : diskLast;
    if (disk->prev != nullptr) {
        disk->prev->next = disk;
    } else {
        diskFirst = disk;
    }
    if (after != nullptr) {
        after->prev = disk;
    } else {
        diskLast = disk;
    }
    ++diskCount;
    return disk;
}

void RaidCfgMgr::delDisk(CfgDisk* cfgDisk) {
    if (cfgDisk == nullptr) {
        return;
    }
    Disk* disk = cfgDisk->disk;
    host::logPrint(4, "RaidCfgMgr::delDisk: DISCARDING UNUSED DISK %s", cfgDisk->serial);
    if (disk != nullptr) {
        // The cache manager's hold on an own-volume disk belongs to the cache
        // engine, which releases it when it sees the disk go.
        memset(disk->serial, 0, sizeof(disk->serial));
        disk->flags = 0;
        disk->path = disk->target = disk->lun = 0xFF;
        disk->addressKey = 0;
        disk->slotFree = 1;
        // The disk's known bad blocks were taken from its array's log.
        if (cfgDisk->array != nullptr && disk->badBlocks != nullptr) {
            cfgDisk->array->bbmLog.releaseNodes(reinterpret_cast<BbmTree*>(disk->badBlocks));
        }
    }
    // Must come before appendFreeDisk, which overwrites the links that the in-use list still needs
    // for closing the gap.
    unlinkDisk(cfgDisk);
    if (currentDisk == cfgDisk) {
        currentDisk = nullptr;
    }
    cfgDisk->array = nullptr;
    cfgDisk->disk = nullptr;
    cfgDisk->clearActions();
    appendFreeDisk(cfgDisk);
}

void RaidCfgMgr::discardUnusedDisks() {
    CfgDisk* disk = diskFirst;
    while (disk != nullptr) {
        // Read in advance: delDisk puts the record at the tail of the free list, where its next is
        // null, and the walk would stop there.
        CfgDisk* following = disk->next;
        Disk* runtime = disk->disk;
        // A disk outside every array loses its Configured flag first, so only Detected can keep
        // it. An array member that is Configured stays even when it was not detected.
        if (disk->array == nullptr && runtime != nullptr) {
            runtime->flags &= ~DiskFlag::Configured;
        }
        if (runtime == nullptr || (runtime->flags & (DiskFlag::Configured | DiskFlag::Detected)) == 0) {
            delDisk(disk);
        }
        disk = following;
    }
}

// Compares pointers, so a null argument finds the first record that has no Disk bound.
CfgDisk* RaidCfgMgr::findCfgDisk(const Disk* disk) const {
    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        if (c->disk == disk) {
            return c;
        }
    }
    return nullptr;
}

CfgDisk* RaidCfgMgr::findCfgDiskBySerial(const char* serial) const {
    if (serial == nullptr) {
        return nullptr;
    }
    for (CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        // Compares at most kCfgSerialChars characters, so a serial that fills its field needs no
        // terminator.
        if (strncmp(c->serial, serial, kCfgSerialChars) == 0) {
            return c;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- arrays

CfgArray* RaidCfgMgr::takeFreeArray() {
    CfgArray* array = freeArrays;
    if (array == nullptr) {
        return nullptr;
    }
    // The array is now in neither list. Until activateArray is called, arrayIndex gives -1 for it
    // and deleteArray ignores it.
    freeArrays = array->next;
    array->next = nullptr;
    array->prev = nullptr;
    array->reset();
    // Each take uses up a number, even if the array is never activated, so the sequence may have
    // gaps.
    array->sequenceNumber = arraySequence++;
    return array;
}

void RaidCfgMgr::activateArray(CfgArray* array) {
    // Linking an active array a second time would cut the list and count it twice.
    if (array == nullptr || isActive(array)) {
        return;
    }
    array->next = nullptr;
    array->prev = arrayLast;
    if (arrayLast != nullptr) {
        arrayLast->next = array;
    } else {
        arrayFirst = array;
    }
    arrayLast = array;
    ++activeArrayCount;
}

void RaidCfgMgr::deleteArray(CfgArray* array) {
    if (array == nullptr || !isActive(array)) {
        return;
    }
    if (array->prev != nullptr) {
        array->prev->next = array->next;
    } else {
        arrayFirst = array->next;
    }
    if (array->next != nullptr) {
        array->next->prev = array->prev;
    } else {
        arrayLast = array->prev;
    }
    --activeArrayCount;
    array->prev = nullptr;
    // The contents are not reset here but when takeFreeArray hands the array out again.
    array->next = freeArrays;
    freeArrays = array;
}

bool RaidCfgMgr::isActive(const CfgArray* array) const { return arrayIndex(array) >= 0; }

// Counts in order of activation. Deleting the first of three arrays turns indexes 1 and 2 into 0
// and 1, so an index must not be kept across a deletion.
LONG RaidCfgMgr::arrayIndex(const CfgArray* array) const {
    LONG index = 0;
    for (const CfgArray* a = arrayFirst; a != nullptr; a = a->next, ++index) {
        if (a == array) {
            return index;
        }
    }
    return -1;
}

// ---------------------------------------------------------------- volumes

CfgRaidDev* RaidCfgMgr::scratchRaidDev() const {
    // The scratch record is whichever one stands just behind the counted ones, so it changes with
    // raidDevCount; null once every slot is counted.
    return raidDevCount < raidDevSlotCount ? raidDevTable[raidDevCount] : nullptr;
}

void RaidCfgMgr::dropFromTable(CfgRaidDev* volume) {
    for (ULONG i = 0; i < raidDevCount && i < kCfgRaidDevSlots; ++i) {
        if (raidDevTable[i] != volume) {
            continue;
        }
        // With A, B, C counted and S behind them, dropping A leaves C, B counted and A, S behind:
        // A becomes the scratch record. The order of the volumes is not kept. A record outside the
        // counted part changes nothing.
        const ULONG last = raidDevCount - 1;
        raidDevTable[i] = raidDevTable[last];
        raidDevTable[last] = volume;
        --raidDevCount;
        return;
    }
}

CfgRaidDev* RaidCfgMgr::findCfgRaidDev(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    // Includes the scratch record: with 2 volumes in 5 slots, entries 0 to 2 are searched.
    const ULONG last = raidDevCount < raidDevSlotCount ? raidDevCount + 1 : raidDevSlotCount;
    for (ULONG i = 0; i < last; ++i) {
        // Compares addresses first, so a caller passing a record's own name field gets that very
        // record, even if an earlier one carries the same text.
        if (raidDevTable[i] != nullptr && raidDevTable[i]->name == name) {
            return raidDevTable[i];
        }
    }
    for (ULONG i = 0; i < last; ++i) {
        if (raidDevTable[i] != nullptr && strncmp(raidDevTable[i]->name, name, kCfgNameChars) == 0) {
            return raidDevTable[i];
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- SMART pass

CfgDisk* RaidCfgMgr::firstDisk() { return diskFirst; }

CfgDisk* RaidCfgMgr::nextDisk(CfgDisk* disk) { return disk != nullptr ? disk->next : nullptr; }

bool RaidCfgMgr::skipDisk(CfgDisk* disk) {
    const Disk* runtime = disk != nullptr ? disk->disk : nullptr;
    // The cache device volume's disk is one of the engine's own volumes: its
    // members are polled themselves, and a volume's path has no SMART read.
    return runtime == nullptr || runtime->device == nullptr || (runtime->flags & DiskFlag::PoweredOff) != 0 ||
           (runtime->flags & DiskFlag::OwnVolume) != 0 || runtime->inStandby != 0;
}

bool RaidCfgMgr::startSmartRead(CfgDisk* disk, QobIoReq* request) {
    Disk* runtime = disk != nullptr ? disk->disk : nullptr;
    if (runtime == nullptr || runtime->device == nullptr) {
        return false;
    }
    // A Disk with its own start routine is served by it; the others go through the host's path.
    if (runtime->startIoRoutine != nullptr) {
        return runtime->startIoRoutine(runtime->device, request);
    }
    return host::startDiskIo(runtime->device, request);
}

void RaidCfgMgr::smartTripped(CfgDisk* disk) {
    if (disk == nullptr) {
        return;
    }
    bool actionRunning = false;
    // Looks at every disk in use, not just the tripped one: an action on another disk defers the
    // event as well.
    for (const CfgDisk* c = diskFirst; c != nullptr; c = c->next) {
        if (c->runningAction != 0) {
            actionRunning = true;
            break;
        }
    }
    // While disk actions run the SMART event waits for their end;
    // otherwise it is raised now.
    if (actionRunning) {
        disk->deferredAction = kCfgDiskActionSmartEvent;
    } else {
        // Set before the trigger, which starts the actions that are pending at that moment; mode 1
        // marks them as queued by the engine.
        disk->pendingAction = kCfgDiskActionSmartEvent;
        triggerDiskActions(1);
    }
}

// Static because the engine's disk table calls it through a plain function pointer, and finds the
// manager through the engine. It matches by serial rather than by Disk pointer, so a Disk not yet
// bound to its record is recognised too. Without a manager the answer is false.
bool RaidCfgMgr::diskHasRecord(RaidQob* engine, const Disk* disk) {
    const RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    return manager != nullptr && disk != nullptr && manager->findCfgDiskBySerial(disk->serial) != nullptr;
}
