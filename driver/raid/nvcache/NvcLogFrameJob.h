// The entry every frame job takes to get its frame changes into the delta
// log. A job's records go into the log page in the order the jobs asked for
// them: while a flush or a generation switch runs, or while earlier jobs
// still wait, a job waits in a FIFO and is taken up when the log is idle
// again. A job the page has no room for waits at the head of that FIFO for
// the flush it starts.
//
// After each job's records the Uncommitted PRBs (freed, not yet recorded)
// are recorded as free while the Free list runs short; they come back to the
// manager through NvCacheLogClient::framesFreed only once the log write
// holding their records has reached the medium, so a frame is never handed
// out while a power cut could still bring back its old contents.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvCachePackedMd.h"

class LruManager;
class NvCacheDeltaLog;
class RaidQob;

// The frame-job kinds as the log sees them.
namespace NvcLogJobKind {
constexpr UCHAR Read = 0;
constexpr UCHAR Write = 1;
constexpr UCHAR Destage = 2;
constexpr UCHAR Demote = 3;
constexpr UCHAR Stage = 4;
constexpr UCHAR WriteThrough = 5;
constexpr UCHAR Range = 6;  // a range of the accelerated volume: no job of this driver makes one
constexpr UCHAR Wipe = 7;
}  // namespace NvcLogJobKind

// What the completion of a logged job is told (its second argument).
namespace NvcLogJobResult {
constexpr ULONG_PTR Recorded = 1;  // in the log page (and durable when the job asked so)
constexpr ULONG_PTR Failed = 2;    // refused or the durable write failed: the cache is failed
}  // namespace NvcLogJobResult

// Whether `count` consecutive frames whose packed states are `entries[0..count)`
// come back from one compact record exactly as they stand. A compact record
// carries one state and, for the frames, only where the job began in the
// first: a replay takes every frame as written from that sector on. So every
// frame must share the first frame's state, every frame after the first must
// be wholly valid, and the first frame's invalid sectors must lie below the
// offset: all of them, when the record assigns the segments (it sets the mask
// outright), or none above it, when it only updates the state. A record that
// assigns segments also needs them consecutive from the first frame's.
// `entryAt(i)` gives frame i's packed state.
template <class EntryAt>
bool nvcFitsCompactRecord(ULONG count, bool withSegment, UCHAR firstSectorOffset, EntryAt entryAt) {
    if (count < 2 || count > 0xFFFF) return false;
    // Recording clears the zero-fill mark, so it takes no part in the match.
    constexpr UCHAR kCompared = static_cast<UCHAR>(~NvcPackedState::ZeroFill);
    const ULONG below = (1u << (firstSectorOffset & 0xF)) - 1;  // sectors before the job's first
    const NvcPackedEntry first = entryAt(0);
    if (withSegment ? first.mask != below : (first.mask & ~below) != 0) return false;
    for (ULONG i = 1; i < count; ++i) {
        const NvcPackedEntry e = entryAt(i);
        if ((e.state & kCompared) != (first.state & kCompared) || e.mask != 0) return false;
        if (withSegment && e.segment != first.segment + i) return false;
    }
    return true;
}

// The part of a frame job the log reads. The job owns it; it must stay put
// from logFrameJob until the completion ran.
struct NvcLogRequest {
    UCHAR kind = NvcLogJobKind::Write;
    bool assignsSegment = false;   // the job gave its frame(s) a new segment
    bool durable = false;          // run the completion only once the records are on the medium
    UCHAR firstSectorOffset = 0;   // low 4 bits of the job's first LBA
    ULONG firstFrame = 0;
    ULONG frameCount = 1;          // frames of a read or write job, consecutive from firstFrame
    NvcPackedEntry entry{};        // the prepared state of a single-frame job
    QobEvent completion{};

    // The log's own.
    NvcLogRequest* nextDeferred = nullptr;
    class NvcLogFrameJob* logger = nullptr;
};

class NvcLogFrameJob {
public:
    // Most records one job adds (a multi-frame job recorded frame by frame):
    // what a page holds after a flush that kept a partly filled block, so a
    // job never waits for room that no flush can make.
    static constexpr ULONG kMaxJobRecords = 140;
    // Uncommitted PRBs are recorded free only while the frames being freed
    // plus the Free list stay within this many PRBs...
    static constexpr ULONG kRefillPrbLimit = 337;
    // ...and the page keeps room for this many free-frame words.
    static constexpr ULONG kRefillWordRoom = 253;

    // `frames` is the frame table the records describe (headers and the
    // Free and Uncommitted lists); the log must be open.
    NvcLogFrameJob(NvCacheDeltaLog* log, LruManager* frames);
    NvcLogFrameJob(const NvcLogFrameJob&) = delete;
    NvcLogFrameJob& operator=(const NvcLogFrameJob&) = delete;

    // Adds the records of `request`'s job, now or after the jobs before it;
    // `completion` is run when they are in the page (or on the medium, for a
    // durable request). A request whose frames lie outside the frame table,
    // or that needs more records than a block holds, is refused: Failed.
    void logFrameJob(NvcLogRequest* request, const QobEvent& completion);

    // Whether a block's worth of room is left for `records` more records.
    bool notEnoughSpaceInDeltaLogBlock(ULONG records) const;

    ULONG deferredCount() const { return deferredCount_; }
    ULONG64 prbsRecordedFree() const { return prbsRecordedFree_; }

private:
    static void logIdle(void* self, ULONG_PTR);
    static void durableWritten(void* request, ULONG_PTR what);
    void replayDeferred();
    void pushFront(NvcLogRequest* request);
    void pushBack(NvcLogRequest* request);
    NvcLogRequest* popFront();
    // False: the page had no room; the request waits at the FIFO's head.
    bool logFrameJobBody(NvcLogRequest* request);
    bool addRecords(const NvcLogRequest* request);
    // Whether the request's frames go in one compact record: the log keeps
    // them so and every frame has the first frame's state (a compact record
    // carries one state for all of them).
    bool compactRecord(const NvcLogRequest* request) const;
    NvcPackedEntry recordFrame(ULONG frame, bool clearZeroFillOnly);
    void refillFreePrbs();
    void finish(NvcLogRequest* request, ULONG_PTR what);
    bool frameInTable(ULONG frame) const;

    NvCacheDeltaLog* log_;
    LruManager* frames_;
    NvcLogRequest* deferredHead_ = nullptr;
    NvcLogRequest* deferredTail_ = nullptr;
    ULONG deferredCount_ = 0;
    bool replaying_ = false;
    ULONG64 prbsRecordedFree_ = 0;
};
