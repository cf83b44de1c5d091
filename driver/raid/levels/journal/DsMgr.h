// The write-hole journal of a parity volume, kept on one member right behind
// the volume's data area. Before a parity write touches its members its row
// goes into the dirty-stripe record (one sector, written whole) and the
// write waits until the record is on disk; afterwards the row leaves the
// record in memory. The record on disk goes on naming it until the members
// are flushed (their caches may still hold its data and parity), which
// happens once for many rows. A journal write is the one write the writes
// waiting on it need durable: it goes out FUA where the engine passes force
// unit access on, else followed by a flush of its drive. Writes whose parity
// cannot be recomputed later (a degraded map) log their partial parity
// instead: the parity of the row without the data being written, with where
// it belongs, so that recovery takes partial parity XOR the data on disk.
//
// A journal write that fails is tried again on the same member a bounded
// number of times, then on the next usable member; with none left the
// volume is marked dirty in its metadata and the writes go on.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/Sgl.h"

class RaidQob;
class RaidReq;
class ParityMap;
class Disk;
class MemberDiskReq;

constexpr ULONG kDsRecordSlots = 128;
constexpr ULONG kDsMaxPpEntries = 16;
constexpr ULONG kDsPpHeaderBytes = 512;
constexpr ULONG kDsPpHeaderBuffer = 520;
constexpr ULONG kDsPpEntryOffset = 24;
constexpr ULONG kDsPpEntryBytes = 16;
// Tries of one journal write on one member before the next member.
constexpr ULONG kDsWriteRetries = 3;
// The log's SGL: the header element, the entries' page lists (room for the
// worst single entry: 128 KiB starting inside a page takes 33 pages), the
// trailer element.
constexpr ULONG kDsWorstEntryListBytes = 8 + 8 * 33;
constexpr ULONG kDsPpListAreaBytes = 512;
static_assert(kDsPpListAreaBytes >= kDsWorstEntryListBytes, "the worst entry fits the log's list area");
constexpr ULONG kDsPpSglBytes = 16 + kDsPpListAreaBytes + 16;

struct DsReq {
    DsReq* next;
    DsReq* prev;
    QobEvent completion;  // the entry is on disk
    RaidReq* owner;
    const SglEntry* ppList;  // a log entry's partial parity (page list)
    ULONG row;            // the stripe row the record names
    UCHAR isLogEntry;
    UCHAR slot;
    UCHAR inUse;

    void init(RaidReq* ownerRequest, const QobEvent& onDisk);
};

struct DsReqList {
    DsReq* head;
    DsReq* tail;
    void clear() { head = tail = nullptr; }
    bool empty() const { return head == nullptr; }
    void append(DsReq* entry);
    DsReq* popFront();
    void remove(DsReq* entry);
    void appendAll(DsReqList& other);
};

// One entry of the log header. Recovery makes the row's parity partial
// parity XOR the data now on the data member - or the partial parity
// itself when the data member is the one missing (a write of the missing
// member's strip logs the new parity).
struct DsPpEntry {
    ULONG64 sector;   // absolute member sector of the write
    ULONG length;     // bytes
    UCHAR dataMember;
    UCHAR parityMember;
    UCHAR unused[2];
};
static_assert(sizeof(DsPpEntry) == kDsPpEntryBytes);

// Rows taken out of the record that its writes keep naming until the members
// are flushed: half the record, so that the writes in flight still find room.
// It is also how many entries are taken out between two flushes of the members.
constexpr ULONG kDsUnflushedRows = 64;

// Recovery works a page at a time.
constexpr ULONG kDsRecoveryPieceBytes = 4096;
// Disks recovery reads the journal from: every member of two maps.
constexpr ULONG kDsRecoveryCandidates = 12;
// Sectors behind a volume's data area that the configuration leaves free
// (the volume's trailer): the record, the log's header, data and trailer
// must stay inside them.
constexpr ULONG kDsJournalAreaSectors = 264;
constexpr ULONG kDsMaxLogBytes = (kDsJournalAreaSectors - 1) * 512;

class DsMgr {
public:
    // The buffers (512 + 512 + 520 bytes) and the two member requests come
    // from the caller; `create` takes them from engine memory at start.
    // Recovery needs two pages of scratch (`recoveryBuffers`); without them
    // a volume start that finds the journal in use cannot recover from it.
    DsMgr(RaidQob* engine, UCHAR* buffers, MemberDiskReq* recordReq, MemberDiskReq* logReq,
          UCHAR* recoveryBuffers = nullptr);
    static DsMgr* create(RaidQob* engine);
    static ULONG memoryBytes();
    // The engine memory `create` takes, one allocation at a time.
    static constexpr ULONG kAllocations = 5;
    static ULONG allocationBytes(ULONG which);

    // Empties the journal and places it behind the map's data area, on the
    // map's first usable member.
    void setPbaOfDsRecord(ParityMap* map);
    // A migration moves it: only the sector changes.
    void setPbaOfDsRecord(ULONG64 sector);
    // The record can protect the volume (and is written from now on).
    bool dsRecordValid();
    // Another volume's new layout came to lie behind this volume's data on
    // a shared member: from now on the journal writes nothing there. True
    // when the area is taken (the journal is silent).
    bool yieldTakenArea();
    // A record, log or invalidation write still out lands in the area
    // whenever its drive carries it out: whoever takes the area over parks
    // `then` here, posted once none is out. False when none is out (nothing
    // parked).
    bool afterWritesInFlight(const QobEvent& then);

    void addDirtyEntry(DsReq* entry);
    void queuePpEntry(DsReq* entry);
    void markEntryClean(DsReq* entry);

    // Worker events.
    static void flushDsRecord(void* manager, ULONG_PTR);
    // The record's and the log's write sequences each run in a loop of their
    // own: a member request that completes inline leaves its continuation to
    // the loop already on the stack, so retries over the members and the
    // members' flushes need the stack of one step.
    struct SequenceLoop {
        QobEventCallback next{};
        ULONG_PTR word{};
        UCHAR running{};
    };
    SequenceLoop recordLoop{};
    SequenceLoop logLoop{};
    void inLoop(SequenceLoop& loop, QobEventCallback step, ULONG_PTR word);
    static void recordWritten(void* manager, ULONG_PTR refused);
    static void logWritten(void* manager, ULONG_PTR refused);
    static void logInvalidated(void* manager, ULONG_PTR);
    static void recordMembersFlushed(void* manager, ULONG_PTR);
    static void logMembersFlushed(void* manager, ULONG_PTR);
    static void flushComplete(void* manager, ULONG_PTR);
    static void flushPpLog(void* manager, ULONG_PTR);
    static void flushPpLogDone(void* manager, ULONG_PTR);
    static void invalidateDone(void* manager, ULONG_PTR);
    static void metadataStored(void* manager, ULONG_PTR which);
    static void memberFlushed(void* manager, ULONG_PTR);
    static void logMemberFlushed(void* manager, ULONG_PTR);

    // ---- recovery at volume start
    // Repairs what the journal on disk says a dirty shutdown may have left:
    // the parity of every row the record names (normal map), or of every
    // write the partial-parity log holds (degraded map). `done` runs
    // (posted) with argument 2 = 1 when the volume's parity can be trusted
    // again, 0 when it cannot (the volume stays dirty).
    void initDirtyStripes(const QobEvent& done);

    // The record's row number of a period-relative LBA of a request.
    static ULONG rowOf(const RaidReq* request, ULONG64 lba);

    // ---- state
    RaidQob* engine;
    ParityMap* map;
    Disk* recordDisk;
    LONG recordMember;
    ULONG64 recordSector;  // absolute sector R on the record disk
    MemberDiskReq* recordReq;
    MemberDiskReq* logReq;
    ULONG usedSlots;
    UCHAR inactive;
    UCHAR recordBusy;
    UCHAR logBusy;
    ULONG* record;         // 128 slots
    ULONG* recordCopy;
    UCHAR* header;         // 520 bytes
    DsReqList flushing;
    DsReqList waiting;
    DsReqList overflow;
    DsReqList logWriting;
    DsReqList logPending;
    DsReqList logDone;     // on disk, their member writes running
    ULONG logCounter;
    ULONG logActive;       // entries of the last log whose member writes run
    ULONG logBytes;        // bytes of the log write in flight
    ULONG familyNumber;
    ULONG recordTries;
    ULONG logTries;
    // Rows of the log on disk that a later record write made stale: the log
    // is invalidated before such a row is written again.
    UCHAR logOnDisk;
    // Members the journal write in progress failed on.
    ULONG triedMembers;
    // The members were flushed for the record write in progress because the
    // record moved to another disk.
    UCHAR flushedForMove;
    // Member writes that completed since the journal last said so on disk
    // may still sit in the members' volatile caches: the members are
    // flushed before the record on disk stops naming their rows, and before
    // the log stops naming its entries. Until then the rows taken out of
    // the record are kept here and the record writes go on naming them (in
    // free slots of the copy), so that one flush of the members serves many
    // writes. Set: a row taken out is not kept, so the next record write
    // flushes the members first.
    UCHAR cleanedSinceWrite;
    ULONG unflushedRows[kDsUnflushedRows];
    ULONG unflushedCount;
    // Entries taken out since the members were last flushed (a row written
    // again counts again): every kDsUnflushedRows of them the members are
    // flushed, so the record on disk names few rows that are long clean.
    ULONG takenOut;
    UCHAR flushFor;        // unused: the two flush sequences run apart
    LONG flushMember;      // next member the record's flush sequence takes
    LONG logFlushMember;   // next member the log's flush sequence takes
    ULONG memberFlushes;
    // Waiting for the journal's writes in flight to end (afterWritesInFlight).
    QobEventList quietWaiters;
    alignas(8) UCHAR logSgl[kDsPpSglBytes];

    // Recovery state.
    UCHAR* scratch;         // two pages: the parity being built, a read
    // The disks whose journal sectors recovery reads: the one the record
    // would be chosen on now first, then every other usable member of both
    // maps. The record may sit on any of them: it stays where it was
    // written while the volume's maps change under it (a rebuild puts a new
    // disk before it, a write error moved it on).
    Disk* candidates[kDsRecoveryCandidates];
    ULONG candidateCount;
    ULONG candidateAt;
    UCHAR recordsValid;     // candidates whose record recovery walked
    // The disk the last log went to (its invalidation goes there too, even
    // if the journal has moved since); in recovery the disk of the log
    // replayed (the valid one with the highest sequence). The candidates
    // that hold a valid log: each is invalidated once recovery has replayed
    // the newest.
    Disk* logDisk;
    LONG bestLog;
    ULONG bestSequence;
    ULONG validLogs;
    QobEvent recoveryDone;
    UCHAR logRecoveryNeeded;
    UCHAR recoveryStep;
    // The repair's requests complete into one loop: one that completes
    // inline leaves its step to the loop already on the stack, so the stack
    // stays as deep as one step however many rows and sectors are repaired.
    UCHAR recoveryLooping{};
    UCHAR recoveryDue{};
    ULONG_PTR recoveryRefused{};
    LONG recoveryMember;    // member being read for the row's parity
    ULONG recoverySlot;     // record slot, or log entry
    ULONG64 rowSector;      // member LBA (map-relative) of the piece
    ULONG rowLeft;          // bytes of the row or entry still to repair
    ULONG pieceBytes;
    ULONG64 logCursor;      // sector of the next partial parity on the record disk
    ULONG entryCount;
    ULONG rowsRecovered;
    ULONG entriesRecovered;
    // Sectors of a recomputed row that a data member could not read: each
    // is entered in the bad-block log, its parity left as it was.
    LONG probeSector;       // sector of the piece being read alone
    ULONG lostSectors;      // of the piece, by sector
    ULONG runFirst;         // the parity run being written, in sectors of the piece
    ULONG runSectors;
    ULONG sectorsLost;
    UCHAR lostUnlogged;     // one of them no bad-block log took

    // Counters a test or a trace can read.
    ULONG recordWrites;
    ULONG logWrites;
    ULONG writeFailures;

private:
    // Recovery steps.
    void endRecovery(bool clean);
    void collectCandidates();
    void readCandidateRecord();
    void recordRead();
    void readCandidateLog();
    void logFound();
    void invalidateNextLog();
    void nextRow();
    bool inDegradedPart(ULONG row) const;
    void startRowPiece();
    void rowPieceStep();
    void probeNextSector();
    void sectorLost();
    bool logLostSector(LONG member, ULONG64 sector);
    void writeParityRun(ULONG from);
    void startLogRecovery();
    void logHeaderRead();
    void logTrailerRead();
    void nextEntry();
    void entryPieceStep();
    bool entryValid(ULONG index, ULONG64* sector, ULONG* length, LONG* dataMember, LONG* parityMember) const;
    bool recoveryIo(Disk* disk, UCHAR command, ULONG64 sector, ULONG bytes, void* buffer);
    static void recoveryIoDone(void* manager, ULONG_PTR refused);
    void recoveryStepDone(ULONG_PTR refused);
    ULONG64 memberBase() const;
    void refreshFamily();

    void resetLists();
    bool chooseDisk(LONG startAfter);
    bool recordDiskCurrent() const;
    void chooseAgain();
    void startRecordWrite();
    void startLogWrite();
    void completeList(DsReqList& list);
    bool diskGood(const Disk* disk) const;
    void markVolumeDirty(bool forLog);
    void flushNextMember(bool forLog);
    void keepUnflushed(ULONG row);
    bool nameUnflushed();
    void startInvalidate();
    void wakeQuietWaiters();
};
