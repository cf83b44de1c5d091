// What the two single-parity levels share: rotating parity (level 5) and
// fixed parity (level 3) differ only in where a row's parity and its data
// columns lie. Every sector of a row's parity is the XOR of the sectors at
// the same member LBA of the row's data columns, so a parity write locks
// the member-LBA range of the parity it changes, and a missing member's
// sector is the XOR of the same sector of every other member.
//
// A write is cut to one strip (read-modify-write, degraded writes) or one
// row (reconstruct-write) and worked through in chunks of the parity range
// that fit the request's page lists: read what the new parity needs, XOR it
// with the new data, write the parity chunk; the data goes to its members
// from the host's own buffer once every chunk is done.
#pragma once

#include "raid/engine/QobEvent.h"
#include "raid/volume/RaidMap.h"

class RaidReq;
class Raid5Req;
class DsMgr;
class MapReq;
struct SglEntry;

// How one write piece makes its parity.
enum class ParityMethod : UCHAR {
    ReadModifyWrite = 0,    // old data and old parity of one strip
    ReconstructWrite = 1,   // every data column of the range
    DataOnly = 2,           // the parity member is missing
};

// A request's chain runs in one loop: a member request that completes
// inline hands its continuation to the loop already on the stack instead of
// calling it, so the stack stays as deep as one step however many chunks,
// pieces and writes the request has. A completion that arrives later starts
// the loop afresh.
struct ParityLoop {
    QobEventCallback next;  // the continuation the loop runs next (none: wait)
    ULONG_PTR nextWord;
    UCHAR running;          // a loop is on the stack
    UCHAR endDue;           // the chain ended: 1 completes the request, 2 posts its completion
};

// The run-time state of a parity piece, kept in the request's work area.
struct ParityWork {
    ULONG64 pieceLba;       // period-relative volume LBA of the piece
    ULONG pieceStart;       // blocks of the request before the piece
    ULONG pieceBlocks;
    ULONG64 row;            // row of the piece (member LBA / strip)
    ULONG64 rangeStart;     // first member LBA of the parity range
    ULONG rangeBlocks;
    ULONG chunkStart;       // blocks of the range before the chunk
    ULONG chunkBlocks;
    ULONG pagesPerBuffer;
    LONG pending;           // member passes outstanding
    LONG cursor;            // member cursor of the multi-member reads
    USHORT failStatus;      // a failure that ends the request
    USHORT failDetail;
    UCHAR method;
    UCHAR dataMember;       // of a one-strip piece
    UCHAR parityMember;
    UCHAR excluded;         // a member not read (0xFF: none)
    UCHAR buffers;
    UCHAR repairMember;     // a column read that failed and is rebuilt (0xFF: none)
    UCHAR repairDetail;
    UCHAR reading;          // 1: the piece is a read reconstruction
    UCHAR locked;
    UCHAR journaled;
    UCHAR logged;           // a partial-parity log entry, not a record entry
    UCHAR writeStage;       // the chunk's writes: parity, then each column
    UCHAR writeColumn;
    // Last: a new piece clears everything before it, never the loop it runs in.
    ParityLoop loop;
};

constexpr UCHAR kParityNoMember = 0xFF;

class ParityMap : public RaidMap {
public:
    // ---- where things lie
    // Parity member of a row.
    virtual LONG rowParityMember(ULONG64 row) const = 0;
    // Member of data column k of a row.
    virtual LONG columnMember(ULONG64 row, LONG column) const = 0;

    LONG dataColumns() const { return memberCount - 1; }
    ULONG64 volumeRowBlocks() const { return static_cast<ULONG64>(rowDataBlocks); }

    // ---- slots
    void evaluateState() override;
    LONG getRedundancy() const override { return 1; }
    void read(RaidReq* request) override;
    void write(RaidReq* request, ULONG flags) override;
    void writeLong(RaidReq* request) override;
    LONG parityMember(ULONG64 memberLba) const override {
        return rowParityMember(memberLba / static_cast<ULONG64>(stripBlocks));
    }
    void mapCopy0(ULONG64 lba, LONG* member, ULONG64* memberLba) const override;
    void mapCopy1(ULONG64 lba, LONG* member, ULONG64* memberLba) const override;
    bool memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const override;
    ULONG getUnitBlocks() const override { return static_cast<ULONG>(rowDataBlocks); }
    void getRebuildUnit(ULONG* bytes, ULONG* count) const override;
    void readParity(RaidReq* request) override;
    void writeParity(RaidReq* request) override;
    void regenerateMember(RaidReq* request, LONG member, ULONG64 memberLba) override;
    void reassignAndRecoverBadBlock(RaidReq* request) override;
    void trim(RaidReq* request) override;

    // Which method a write starting at period-relative LBA a of `bytes`
    // bytes takes on a normal map (the k/x choice).
    virtual ParityMethod normalMethod(ULONG64 a, ULONG bytes) const = 0;
    // The bytes of the first piece of a write of that method.
    ULONG pieceBytes(ParityMethod method, ULONG64 a, ULONG bytes) const;

    // Records a member range that lost its data in the array's bad-block
    // log (member-relative LBAs of this map).
    void logBadRange(const RaidReq* request, LONG member, ULONG64 memberLba, ULONG blocks);
    // Marks a member failed and lets the map state follow.
    void failMember(LONG member);
    // The volume came up from a dirty shutdown its journal could not
    // repair: its parity is not to be trusted until it is rebuilt.
    bool dirtyShutdownSeen() const;

    // The volume's write-hole journal (none: writes are not journaled).
    void attachJournal(DsMgr* manager);
    DsMgr* journal = nullptr;

    // Continuations.
    static void writeLocked(void* request, ULONG_PTR);
    static void journalReady(void* request, ULONG_PTR);
    static void pagesGranted(void* request, ULONG_PTR);
    static void chunkReadDone(void* request, ULONG_PTR mapReq);
    static void repairReadDone(void* request, ULONG_PTR mapReq);
    static void repairWriteDone(void* request, ULONG_PTR mapReq);
    static void chunkWritten(void* request, ULONG_PTR mapReq);
    static void readReply(void* request, ULONG_PTR mapReq);
    static void piecePagesGranted(void* request, ULONG_PTR);
    static void pieceReadDone(void* request, ULONG_PTR mapReq);
    static void reconstructLocked(void* request, ULONG_PTR);
    static void reconstructReadDone(void* request, ULONG_PTR mapReq);
    static void reconstructRewritten(void* request, ULONG_PTR mapReq);
    static void trimDone(void* request, ULONG_PTR);
    static void memberIoDone(void* request, ULONG_PTR mapReq);
    static void regeneratePages(void* request, ULONG_PTR);
    static void regenerateRead(void* request, ULONG_PTR mapReq);
    // The read patrol's repair, chunk by chunk of the failed range.
    static void patrolFixPages(void* request, ULONG_PTR);
    static void patrolFixRead(void* request, ULONG_PTR mapReq);
    static void patrolFixWritten(void* request, ULONG_PTR mapReq);
    static void regenerateRepairRead(void* request, ULONG_PTR mapReq);
    static void regenerateRepairWritten(void* request, ULONG_PTR mapReq);

protected:
    ParityMap(RaidQob* engine, RaidVol* owner, RaidDev* raidDev, const RaidMapRecord& record);
    ParityMap(const ParityMap& source) : RaidMap(source), journal(source.journal) {}

private:
    // Runs `step` now, or hands it to the loop on the stack (see ParityLoop).
    static void inLoop(Raid5Req* request, QobEventCallback step, ULONG_PTR word);
    // A chain's end: the completion waits until its loop has left the request.
    static void endRequest(Raid5Req* request);
    // The continuations' bodies, run by the loop.
    static void afterPieceRead(void* request, ULONG_PTR mapReq);
    static void afterReconstructRead(void* request, ULONG_PTR mapReq);
    static void afterReconstructRewrite(void* request, ULONG_PTR mapReq);
    static void afterChunkReads(void* request, ULONG_PTR mapReq);
    static void afterRepairRead(void* request, ULONG_PTR mapReq);
    static void afterRepairWrite(void* request, ULONG_PTR mapReq);
    static void afterChunkWrite(void* request, ULONG_PTR mapReq);
    static void afterJournal(void* request, ULONG_PTR);
    static void afterRegenerateRead(void* request, ULONG_PTR mapReq);
    static void afterRegenerateRepairRead(void* request, ULONG_PTR mapReq);
    static void afterRegenerateRepairWrite(void* request, ULONG_PTR mapReq);
    static void afterPatrolFixRead(void* request, ULONG_PTR mapReq);
    static void afterPatrolFixWrite(void* request, ULONG_PTR mapReq);
    void parityIo(RaidReq* request, UCHAR command);
    void regenerateChunk(Raid5Req* request);
    void patrolFixChunk(Raid5Req* request);
    void patrolFixEnd(Raid5Req* request);
    void regenerateRepair(Raid5Req* request, LONG lost);
    void regenerateRepairFailed(Raid5Req* request);
    static ULONG regenerateBuffer(const ParityMap* map, const ParityWork& work, LONG member);
    void startPiece(Raid5Req* request);
    void endPiece(Raid5Req* request);
    void startChunk(Raid5Req* request);
    void computeChunk(Raid5Req* request);
    void nextChunkWrite(Raid5Req* request);
    void startRepair(Raid5Req* request, LONG member, USHORT detail);
    void finishWrite(Raid5Req* request);
    void startCarefulRead(Raid5Req* request);
    void nextReadPiece(Raid5Req* request);
    void startReconstruct(Raid5Req* request, LONG member, USHORT detail);
    void reconstructPiece(Raid5Req* request);
    void finishRead(Raid5Req* request);
    bool takePages(Raid5Req* request, ULONG buffers, ULONG blocks, QobEventCallback granted);
    void returnPages(Raid5Req* request);
    // Host coverage of data column k inside [lo, hi] (row-relative member
    // offsets): false when none; first and last row-relative offsets.
    bool columnCoverage(const RaidReq* request, const ParityWork& work, LONG column, ULONG64* first,
                        ULONG64* last) const;
    static void failPosted(RaidReq* request, USHORT status, USHORT detail);
};

// The request's parity state.
ParityWork& parityWork(RaidReq* request);
// Buffer b's page list of a parity request.
SglEntry* parityList(RaidReq* request, ULONG buffer);
