// The array's migration checkpoint record. Migrations that copy data (a
// general migration, a disk replacement) must know after a crash how far the
// copy got, more often than the metadata is stored. Each array keeps one
// 512-byte record at the last sector of its first two members: a sequence
// number and up to 31 slots, one per migrating volume. A CkptMgr keeps the
// record in memory, hands out slots, writes the record after flushing the
// disks' caches (so that the data copied before the checkpoint is durable
// first), batches the updates that arrive while a write is in flight and
// reads back the newest copy at start-up.
//
// The engine makes kEngineCkptMgrCount managers at start, one pool for all
// arrays; an array holds one while any of its raid devices does.
//
// Record layouts (little-endian). 32-bit: u32 sequence at 0, u32 slot i at
// 4 * i (i = 1..31). 64-bit (an array with a member beyond 2^32 sectors):
// u32 sequence at 0, u32 zero at 4, u64 slot i at 8 * i. A free slot has
// every bit of its width set; a claimed slot holds 0 until written. The rest
// of the sector is not part of those fields: the engine puts an owner mark
// at kCkptOwnerMarkOffset (a marker word, then the array's family number) so
// that a record left by another array on a disk that joined this one is not
// taken for this array's. Readers of the defined fields never look there, and
// a record without the marker (written by someone who does not set it) is
// taken as it is.
//
// Everything here runs on the engine's worker thread.
#pragma once

#include "nt/types.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/QobEvent.h"

class RaidQob;
class RaidDev;
class RaidMap;
class CfgArray;
class Disk;

constexpr LONG kCkptSlots = 31;
constexpr ULONG kCkptRecordBytes = 512;
constexpr ULONG kCkptBufferBytes = 640;
constexpr ULONG kCkptCopies = 2;
constexpr ULONG kCkptOwnerMarkOffset = 504;
constexpr ULONG kCkptOwnerMarker = 0x544B4358;  // "XCKT"
// A copy whose flush or write failed is tried once more before it is given up.
constexpr UCHAR kCkptWriteTries = 2;

// What a write reports to each node it carried (CkptReq::status).
namespace CkptStatus {
constexpr ULONG Written = 0;       // every copy of the record took it
constexpr ULONG CopyLost = 1;      // at least one copy did not; copiesWritten says how many did
constexpr ULONG InvalidSlot = 2;   // the node named no slot of the record: nothing was written
constexpr ULONG NoManager = 3;     // the raid device has no checkpoint manager
}  // namespace CkptStatus

// A checkpoint request, embedded in its user (a RaidVol). The completion is
// called with its own two arguments once the write that carried the node's
// value has ended, or once the read it waited for has ended.
struct CkptReq {
    CkptReq* next;
    CkptReq* prev;
    QobEvent completion;
    LONG slot;
    ULONG64 value;
    // Reads: the unit count the value must stay below to be a checkpoint
    // of the running operation (0: not checked).
    ULONG64 unitLimit;
    // Writes: CkptStatus and how many copies hold the value.
    ULONG status;
    ULONG copiesWritten;
};

struct CkptReqList {
    CkptReq* first;
    CkptReq* last;

    bool empty() const { return first == nullptr; }
    void clear() { first = last = nullptr; }
    void append(CkptReq* node);
    CkptReq* popFront();
    void appendAll(CkptReqList& other);
    void remove(CkptReq* node);
};

class CkptMgr {
public:
    explicit CkptMgr(RaidQob* owner, UCHAR* buffer);
    CkptMgr(const CkptMgr&) = delete;
    CkptMgr& operator=(const CkptMgr&) = delete;

    // Engine start: the manager and its record buffer; null without memory.
    static CkptMgr* create(RaidQob* owner);
    static ULONG cachedBytes();
    static ULONG nonCachedBytes();

    // Set-up for an array, by the first raid device that takes the manager:
    // the map the record copies live on, an empty record in the array's
    // layout.
    void init(RaidDev* raidDev);

    // ---- slots
    // The device takes the array's manager (assignCkptMgr) and, when its
    // slot number is 0, claims the first free slot into *slot. False when
    // the device ends without a slot: no manager, every slot taken, or a
    // stored slot number that names no slot (it is then cleared).
    static bool claimCkptId(RaidDev* raidDev, ULONG* slot);
    // Frees the slot (when valid), clears the number, and the device gives
    // up the manager; the manager goes back to the pool once no raid device
    // of the array holds it.
    static void releaseCkptId(RaidDev* raidDev, ULONG* slot);
    // A raid device that goes keeps no manager, slot or no slot.
    static void giveUp(RaidDev* raidDev);
    // While a general migration of the array keeps its own record in
    // sector N-1 of its disks, no slot record is written there: writes wait
    // (pending) until the migration lets the sector go and calls this.
    static void resumeAfterMigrRecord(RaidDev* raidDev);
    // A slot record write of the array is on its way to the disks (a
    // migration record must not be written meanwhile).
    static bool recordWriteBusy(const RaidDev* raidDev);
    bool migrRecordHeld() const;
    // The node leaves every list of the manager without completing.
    void forget(CkptReq* node);

    // ---- record I/O
    // Records the value in the slot and writes the record; the node's
    // completion runs after the write that carried the value.
    void writeCkpt(CkptReq* node, LONG slot, ULONG64 value, const QobEvent& completion);
    // A user that needs its slot's value: from memory once the record has
    // been written or read since set-up, else from the disks (the first
    // waiter starts the read). unitLimit as in CkptReq. The completion is
    // always posted, never called from inside.
    void readCkpt(CkptReq* node, LONG slot, ULONG64 unitLimit, const QobEvent& completion);
    // The slot's value when it is a checkpoint of an operation of
    // `unitLimit` units (free, out-of-range slots and values at or beyond
    // the limit are not; a limit of 0 checks nothing but the slot).
    bool checkedValue(LONG slot, ULONG64 unitLimit, ULONG64* value) const;
    // The free value of the record's layout: all bits set in a slot's width.
    ULONG64 freeValue() const { return largeLayout ? ~0ull : 0xFFFFFFFFull; }
    ULONG64 slotValue(LONG slot) const;
    ULONG sequence() const;

    void readMigrCkptRec(ULONG diskIndex);
    static void gotMigrCkptRec(void* manager, ULONG_PTR refused);
    void processAllReadCkpts();

    // ---- state, in the engine's order
    UCHAR inPool;  // in the engine's pool, serving no array
    CkptReqList pending;
    CkptReqList inFlight;
    CkptReqList readWaiters;
    RaidMap* map;
    RaidQob* engine;
    ULONG64 bestSequence;
    LONG bestDisk;
    UCHAR* record;  // kCkptBufferBytes of non-cached memory, the first 512 on disk
    ULONG readDisk;
    UCHAR written;
    UCHAR readInProgress;
    ULONG writesOutstanding;
    MemberDiskReq requests[kCkptCopies];

    // The array it serves and what the record looks like there.
    CfgArray* array;
    UCHAR largeLayout;
    // The record was read back (or written) since set-up: memory holds it.
    UCHAR loaded;
    // Slots held by a raid device of the array (bit i: slot i). A read
    // replaces the buffer; the held ones stay claimed.
    ULONG heldSlots;
    // The running record write: per copy, tries made and whether it took.
    UCHAR copyTries[kCkptCopies];
    UCHAR copyDone[kCkptCopies];
    UCHAR copyWritten[kCkptCopies];
    UCHAR copyFlushed[kCkptCopies];
    // Nobody holds the manager any more: it returns to the pool once idle.
    UCHAR returnWhenIdle;
    // Counters for the trace and the tests.
    ULONG recordWrites;
    ULONG copyFailures;
    ULONG foreignCopies;

private:
    LONG copyCount() const;
    Disk* copyDisk(ULONG index) const;
    void putSlot(LONG slot, ULONG64 value);
    void makeEmpty();
    void markOwner();
    // The buffer holds a record of another array.
    bool foreignRecord() const;
    void startRecordWrite();
    void startCopy(ULONG index);
    static void copyFlushed_(void* manager, ULONG_PTR refusedAndIndex);
    static void copyWriteDone(void* manager, ULONG_PTR refusedAndIndex);
    void copyEnded(ULONG index, bool ok);
    void recordWriteDone();
    void reapplyHeldSlots();
    static void recordWriteDoneCb(void* manager, ULONG_PTR);
    void scanDone();
    // Scans of both copies made for the running read (a copy that changed
    // under a re-read starts the scan again, a bounded number of times).
    ULONG readScans;
    UCHAR rereading;
    LONG bufferDisk;  // the copy the buffer holds, -1 none
    void returnIfIdle();
    ULONG familyNumber(ULONG* original) const;
    const char* arrayName() const;
};
