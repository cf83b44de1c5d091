// The engine's table of Disks: a fixed array of pre-built Disk objects,
// reused slot by slot as drives come and go, looked up by the 16-character
// serial. A slot once handed out keeps its serial while the drive is away, so
// a drive that returns finds its Disk - and its flags - again.
#pragma once

#include "nt/types.h"
#include "raid/engine/TimerEvent.h"

class Disk;
class RaidQob;
struct DeviceIdentity;

constexpr ULONG kDiskTableSlots = 32;

// Gives a drive's device back to the layer that brought it, once the Disk
// that held it has no request left on it.
using DiskDeviceRelease = void (*)(void* device);

class DiskTable {
public:
    DiskTable()
        : slots{}, engine(nullptr), usedCount(0), capacity(0), placeholderReplaceable(nullptr), inArray(nullptr),
          smartEventOccurred(nullptr), retryEvent(&DiskTable::retryTick, this, 0, 1, true), retryArmed(0) {}
    DiskTable(const DiskTable&) = delete;
    DiskTable& operator=(const DiskTable&) = delete;

    // Builds (maxDisks × 4, at most 32) Disks in the engine's memory; false
    // when one of them got no memory.
    bool init(RaidQob* engine, ULONG maxDisks);
    // The bytes init takes from the engine's cached area (for its sizing).
    static ULONG cachedBytes(ULONG maxDisks);

    Disk* allocDisk(const char* serial, ULONG flags, ULONG64 capacity);
    Disk* findDisk(const char* serial) const;
    // The in-use Disk whose drive is behind the device, or null.
    Disk* findDiskByDevice(const void* device) const;
    // The Disk a drive that arrives with this serial takes: its own slot
    // when the serial is known and that drive is away, a new slot otherwise.
    // Null when the table is full, or when a present drive behind another
    // device already has the serial: the second drive does not take over the
    // first one's Disk.
    Disk* diskForArrival(const char* serial, void* device, ULONG flags, ULONG64 capacity);
    // True when a configuration record for the Disk's serial exists; the
    // configuration model answers through inArray.
    bool isDiskInArray(const Disk* disk) const;
    // Every in-use Disk's volume use count: the volumes with a part on it.
    // After a volume was created or deleted.
    void countRaidDevsPerDisk();
    Disk* findDiskForPlaceholder(const Disk* placeholder) const;
    LONG replaceAnyPlaceholders();
    // Frees a slot (the configuration model discarding a disk record).
    void freeDisk(Disk* disk);
    // Calls the retry of refused requests on every Disk (the interval tick).
    void retryRefusedRequests();

    bool inUse(LONG slot) const;
    // The first present Disk that is an engine volume.
    const Disk* firstOwnVolumeDisk() const;
    // A Disk had a request refused: make sure the interval timer retries it.
    void armRetry();
    static bool retryTick(void* table, ULONG_PTR);

    Disk* slots[kDiskTableSlots];
    RaidQob* engine;
    LONG usedCount;
    LONG capacity;

    // The configuration model's answers about a placeholder and a Disk; null
    // answers "no array" (no placeholder is replaced, no Disk is in an array).
    bool (*placeholderReplaceable)(RaidQob* engine, Disk* placeholder);
    bool (*inArray)(RaidQob* engine, const Disk* disk);
    // A member request failed with a hardware error on the Disk.
    void (*smartEventOccurred)(RaidQob* engine, Disk* disk);

    // One-second retries of refused requests, on the interval timer while any
    // Disk has one parked.
    TimerEvent retryEvent;
    UCHAR retryArmed;
};
