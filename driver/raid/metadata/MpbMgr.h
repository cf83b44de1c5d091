// The owner of one metadata image and the one way it reaches the disks.
// Every change of the configuration, of a volume's clean/dirty state or of a
// migration's position is made persistent with storeMpb on the manager of the
// array (ArrayMpbMgr) or of a disk outside every array (DiskMpbMgr); callers
// that must wait park an event with storeMpbAfter. A store asked for while one
// runs is owed and runs once more when the running one ends, so the last
// configuration is always the one that reaches the disks. Engine worker only;
// nothing here takes a lock.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/metadata/MpbBuilder.h"

class RaidQob;
class Disk;

constexpr ULONG kMpbMgrNameBytes = 32;
// Request class of metadata writes (the member request's origin tag).
constexpr USHORT kMpbWriteOrigin = 60;

// Configuration-change bits of a store: 0 means only clean/dirty state moved.
constexpr UCHAR kMpbStoreCleanDirty = 0;
constexpr UCHAR kMpbStoreConfigChange = 1;

// How the last store of a manager ended.
enum class MpbStoreOutcome : ULONG {
    None = 0,       // no store has ended yet
    Written = 1,    // at least one disk took the image
    Nothing = 2,    // nothing was owed to any disk (no member, or a disk with no image of ours)
    NotTaken = 3,   // an image was owed but no disk took it: the store is owed again, waiters stay parked
    Refused = 4,    // the image could not be built (too large, or a record the format cannot carry)
};

// One-second retries of a store no disk took before its waiters are let go.
constexpr ULONG kMpbStoreRetries = 3;

class MpbMgr {
public:
    // buffer: `capacity` bytes from the engine's non-cached memory, or null
    // (a manager without a buffer never writes). The header area is zeroed.
    MpbMgr(RaidQob* engine, UCHAR* buffer, ULONG capacity);
    MpbMgr(const MpbMgr&) = delete;
    MpbMgr& operator=(const MpbMgr&) = delete;

    // Requests a store with these configuration-change bits.
    void storeMpb(UCHAR bits);
    // Parks the event for the store this call starts (or the owed one) and
    // requests it. The event is posted when a store that took it ends with
    // the image on a disk, with nothing owed to any disk, or with an image
    // that could not be built (the disks keep the last one). A store that no
    // disk took keeps it parked until a later store reaches a disk.
    void storeMpbAfter(const QobEvent& event, UCHAR bits);
    // End of a store: the outcome decides whether the parked events go.
    void storeMpbDone();

    // WRITE of the manager's write length from its buffer at N - 2 of the
    // disk through the disk's reserved metadata request. False (and the
    // event is not called) when the request could not be started.
    bool writeMpbDev(Disk* disk, const QobEvent& event);

    bool storeActive() const { return writesInFlight != 0; }
    // For an owner that starts over (an array taken from the free pool):
    // no store owed, none running, nothing to retry.
    void forgetStores();
    bool storeIsOwed() const { return storeOwed != 0; }
    const char* getName() { return makeName(); }

    // ---- the operations each kind of manager implements
    virtual void storeMpbBody(UCHAR bits);
    virtual void storeMpbBodyDone(Disk* disk);
    // Fills name (for traces) and returns it.
    virtual const char* makeName() = 0;

    // ---- state, in the engine's order (the operation table comes first)
    QobEventList nextStoreWaiters;
    QobEventList runningStoreWaiters;
    QobEvent stepEvent;  // the current read or write step's completion
    char name[kMpbMgrNameBytes];
    RaidQob* engine;
    UCHAR* buffer;
    ULONG writeLength;
    ULONG bufferCapacity;
    ULONG family;
    ULONG originalFamily;
    ULONG generation;
    ULONG storedGeneration;  // of the image last stored
    ULONG storedFamily;
    ULONG powerCycleCount;
    USHORT carriedWord;  // header word 0x4C
    ULONG storeOwed;
    LONG writesInFlight;  // non-zero: a store is active
    UCHAR owedBits;

    // ---- outcome of the running store, and what went wrong so far
    ULONG storeTargets;       // disks the running store owed the image to
    ULONG storeTaken;         // of them, disks that took it
    ULONG storeFailed;        // of them, disks whose write failed (after its retry)
    UCHAR storeRefused;       // the running store's image could not be built
    UCHAR retryOnTick;        // a store no disk took is tried again on the next one-second tick
    // A store no disk took keeps its waiters (an array's); a disk outside
    // every array lets them go, the array does not depend on it.
    UCHAR holdWaitersWhenNotTaken;
    UCHAR runningBits;        // the bits of the running store
    MpbStoreOutcome lastOutcome;
    ULONG failedWrites;       // every failed metadata write since the manager was built
    ULONG storesNotTaken;
    ULONG storesRefused;
    ULONG storesDone;
    // Stores in a row that no disk took. After the first and kMpbStoreRetries
    // retries the waiters are let go with the store's outcome (NotTaken) instead of
    // being held for ever; a store that is written starts the count again.
    ULONG notTakenInRow;
    // The lineage the running store's image was built with: it becomes the
    // manager's only when a disk took the image, so that stores no disk
    // takes do not move the generation on.
    MpbLineage builtLineage;
    UCHAR builtLineageSet;
    void holdLineage(const MpbLineage& l) {
        builtLineage = l;
        builtLineageSet = 1;
    }

    // The lineage fields as the builder takes them.
    MpbLineage lineage() const { return {family, originalFamily, generation, powerCycleCount, carriedWord}; }
    void setLineage(const MpbLineage& l);

protected:
    ~MpbMgr() = default;
    // Resets the per-store outcome at the start of a store.
    void beginStoreOutcome();
    // Marks the end-of-store outcome from the counts.
    MpbStoreOutcome storeOutcome() const;
};
