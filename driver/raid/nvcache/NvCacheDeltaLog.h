// The metadata delta log: every change to a frame's persistent state, as a
// small record, between full writes of the packed metadata. Records gather
// in one 4 KiB page of eight 512-byte blocks and go to a circular area of the
// cache device when a flush is asked for. Each block carries its generation
// twice; the header's generation and start NBA say which blocks are current.
//
// What makes the log safe across a power cut:
// - every log write follows a flush of the cache drive's write cache, so no
//   record reaches the medium before the frame data it describes (the drive
//   may order its unflushed writes as it likes); a durable flush then writes
//   the log with forced unit access, which makes only the log block durable;
// - frames recorded as free are handed back only after a durable write of
//   their records, so a frame is never reused while a power cut could still
//   bring back its old contents;
// - a new generation writes the packed copy, flushes the drive and only then
//   the header that names it; a failed step keeps the old generation.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvCacheControlData.h"
#include "raid/nvcache/NvCachePackedMd.h"

class MemberDiskReq;
class NvCacheMdMgr;
class RaidQob;

// What the log asks of the cache manager.
class NvCacheLogClient {
public:
    // Frames [first, first + count) were recorded free durably: they may be
    // handed out again.
    virtual void framesFreed(ULONG first, ULONG count) = 0;
    // A log, packed or header write failed: the cache cannot go on.
    virtual void cacheDeviceFailed() = 0;
    // Flushes the accelerated volume's write cache; `done` is posted once it
    // ended. False: no accelerated volume, nothing to flush.
    virtual bool flushAcceleratedVolume(const QobEvent& done) = 0;

protected:
    ~NvCacheLogClient() = default;
};

namespace NvcLogRec {
constexpr UCHAR Frame = 0;          // new segment (12 bytes)
constexpr UCHAR FrameState = 1;     // mask or state (8)
constexpr UCHAR CleanBatch = 2;     // (8)
constexpr UCHAR MultiSegment = 3;   // consecutive frames with segments (16)
constexpr UCHAR MultiState = 4;     // consecutive frames, state only (12)
constexpr UCHAR FreeRun = 5;        // (8)
constexpr UCHAR InvalidatePrb = 6;  // (8)
}  // namespace NvcLogRec

// Why a trim or a cold start was refused.
enum class NvcTrimResult : ULONG {
    Started = 0,
    DirtyMark,  // the header still says dirty: the boot firmware did not replay the log
    NoDevice,
    TooLarge,
};

// What a flush's waiters are told.
namespace NvcLogNotify {
constexpr ULONG_PTR Written = 1;
constexpr ULONG_PTR Failed = 2;
}  // namespace NvcLogNotify

class NvCacheDeltaLog {
public:
    static constexpr ULONG kBlockBytes = 512;
    static constexpr ULONG kPageBlocks = 8;
    static constexpr ULONG kPageBytes = kBlockBytes * kPageBlocks;
    static constexpr ULONG kMaxRuns = 2048;
    static constexpr ULONG kMaxWaiters = 16;
    static constexpr ULONG kSwitchMargin = 256;
    static constexpr ULONG kDestageBitmapBytes = 0x4000;

    NvCacheDeltaLog(RaidQob* engine, NvCacheMdMgr* md, NvCachePackedMd* packed, NvCacheLogClient* client);
    NvCacheDeltaLog(const NvCacheDeltaLog&) = delete;
    NvCacheDeltaLog& operator=(const NvCacheDeltaLog&) = delete;
    bool ok() const;

    // Starts recording in memory for the generation the header names, from
    // its start NBA. Nothing is written.
    void open(bool compactRecords);
    // The start-up opening: a new generation (layout +142 raised) from the
    // header's start NBA; without a complete packed copy (layout flag 0x1)
    // the whole area is zeroed first, so that no block of an older life of
    // the device can pass for one of the new generation. Unless the
    // auxiliary area matched (flag 0x20: the copy just read is sound), the
    // selected packed copy is written from the frame table; then the
    // selector is inverted, so that the copy the header does not name, with
    // this generation's records, describes the frames. `continuation` is
    // posted with a NvcLogNotify value.
    void openDeltaLog(bool compactRecords, const QobEvent& continuation);

    // ---- records (false: the page has no room; flush, then add again)
    bool addFrameRecord(UCHAR type, ULONG frame, const NvcPackedEntry& entry);
    bool addMultiFrame(bool withSegment, ULONG firstFrame, ULONG count, const NvcPackedEntry& first,
                       UCHAR firstSectorOffset);
    bool addCleanBatch(ULONG batch);
    // Every frame of the PRB starting at `firstFrame` (a PRB boundary) is
    // empty and free: the dump path wrote over it.
    bool addInvalidatePrb(ULONG firstFrame);
    bool addFreeFrame(ULONG frame);
    // Records frames [first, first + count) as free, all or none.
    bool addFreeFrames(ULONG first, ULONG count);
    // The next block of the page becomes the current one; false on the last.
    bool closeCurrRecAndSkipToNext();
    bool blockFull() const;
    // Closes the current block and runs `completion` at once, or, on the
    // page's last block, flushes first and runs it when the flush ended.
    void closeBlockOrFlush(const QobEvent& completion);
    bool recordsPending() const { return recordsPending_; }
    bool compactRecords() const { return compact_; }
    // Free bytes of the current block; free-frame words the rest of the page
    // takes; frames recorded free since the last write.
    ULONG currentBlockFreeBytes() const { return freeBytes(); }
    ULONG freeWordRoom() const;
    ULONG framesRecordedFree() const { return framesRecordedFree_; }

    // ---- flushing
    // Writes what was recorded; `completion` is posted (second argument a
    // NvcLogNotify value) once a write that covers every record added
    // before this call has ended. A durable flush flushes the drive first
    // and writes with forced unit access; with nothing to write it only
    // flushes the drive. A flush that carries free records is always
    // durable. After the write, a used area above the threshold (or
    // `forceNewGeneration`) starts a new generation.
    bool flushWithRequest(const QobEvent& completion, bool durable, bool forceNewGeneration = false);
    bool flushRunning() const { return flushRunning_; }
    bool switchRunning() const { return switchRunning_; }
    // A log, sync or header write failed since the log was opened.
    bool deviceFailed() const { return deviceFailed_; }
    // Posted whenever the log turns idle: a flush ended without another
    // following it and without starting a generation switch, or a switch ended.
    void setIdleListener(const QobEvent& listener) { idleListener_ = listener; }

    // The pieces one page write becomes: the part up to the area's end and
    // the rest from its start. Returns the piece count (1 or 2).
    struct Piece {
        ULONG nba;
        ULONG firstBlock;
        ULONG sectors;
    };
    static ULONG planWrite(ULONG nextNba, ULONG sectors, ULONG areaStart, ULONG areaSectors, Piece pieces[2]);

    // ---- destage-flush bits, one per PRB
    void setDestageFlushNeeded(ULONG prb);
    void resetAllDestageFlushNeeded();
    bool destageFlushNeeded(ULONG prb) const;

    // ---- trim of the whole cache device
    // Refused (DirtyMark, nothing sent) while the header says dirty.
    NvcTrimResult trim(const QobEvent& completion);
    // Whether the cache may start empty over what the device holds: not
    // while the header's dirty word is set (the boot firmware did not replay
    // the log), as the newest data of the volume may be on the device only.
    // The manager then fails the cache and keeps the volume offline.
    static NvcTrimResult coldStartAllowed(const NvCacheControlData& header);

    // ---- what tests and the manager look at
    ULONG generation() const { return generation_; }
    ULONG nextNba() const { return nextNba_; }
    ULONG currentBlock() const { return currentBlock_; }
    const UCHAR* page() const { return page_; }
    ULONG runCount() const { return runCount_; }
    ULONG64 writes() const { return writes_; }
    void setThreshold(ULONG sectors) { threshold_ = sectors; }

private:
    UCHAR* block(ULONG b) const { return page_ + b * kBlockBytes; }
    ULONG word(ULONG b, ULONG offset) const;
    void setWord(ULONG b, ULONG offset, ULONG value);
    void initBlock(ULONG b);
    ULONG freeBytes() const;
    UCHAR* appendRecord(ULONG size);
    bool makeRoom(ULONG need);
    void noteRun(ULONG frame);
    ULONG areaEnd() const { return areaStart_ + areaSectors_; }
    ULONG usedSectors() const;

    void startFlush();
    static void syncDone(void* self, ULONG_PTR);
    static void volumeFlushed(void* self, ULONG_PTR);
    void writePage();
    void startPiece();
    static void pieceDone(void* self, ULONG_PTR);
    void handBackWrittenRuns();
    void settlePage(bool freedAny);
    void flushEnded(bool failed);
    void postWaiters(QobEvent* list, ULONG& count, ULONG_PTR what);
    void postIdle();

    void startGeneration();
    static void packedWritten(void* self, ULONG_PTR what);
    static void switchSynced(void* self, ULONG_PTR);
    static void switchHeaderWritten(void* self, ULONG_PTR);
    void endSwitch(bool failed);
    static void trimDone(void* self, ULONG_PTR);
    static void formatBufferHeld(void* self, ULONG_PTR);
    void formatNextUnit();
    static void formatUnitWritten(void* self, ULONG_PTR);
    void openWritePacked();
    static void openPackedWritten(void* self, ULONG_PTR what);
    void endOpen(ULONG_PTR what);
    bool startOnDisk(MemberDiskReq* request, UCHAR command, UCHAR flags, ULONG64 nba, ULONG bytes, void* buffer,
                     QobEventCallback done);

    RaidQob* engine_;
    NvCacheMdMgr* md_;
    NvCachePackedMd* packed_;
    NvCacheLogClient* client_;
    MemberDiskReq* logReq_ = nullptr;
    MemberDiskReq* syncReq_ = nullptr;
    UCHAR* page_ = nullptr;
    // The page as the write in flight carries it: records keep coming while
    // it is out, and the live page must not lose them.
    UCHAR* written_ = nullptr;
    UCHAR* destageBits_ = nullptr;
    UCHAR* trimBuffer_ = nullptr;

    ULONG generation_ = 0;
    ULONG areaStart_ = 0;
    ULONG areaSectors_ = 0;
    ULONG threshold_ = 0;
    ULONG startNba_ = 0;
    ULONG nextNba_ = 0;
    ULONG currentBlock_ = 0;
    ULONG recBytes_ = 0;
    ULONG lastRunOffset_ = 0;  // of the current block's last free-run record, 0: none
    bool compact_ = false;
    bool recordsPending_ = false;
    bool anyDestageBit_ = false;

    struct Run {
        ULONG first;
        ULONG count;
    };
    Run runs_[kMaxRuns]{};
    ULONG runCount_ = 0;
    ULONG framesRecordedFree_ = 0;
    // The free runs the write in flight carries, its last one with this many frames.
    ULONG writtenRuns_ = 0;
    ULONG writtenLastRunCount_ = 0;

    // Flushing.
    bool flushRunning_ = false;
    bool durableAsked_ = false;
    bool switchAsked_ = false;
    bool flushWrites_ = false;
    bool flushFailed_ = false;
    bool deviceFailed_ = false;
    QobEvent idleListener_{};
    QobEvent pending_[kMaxWaiters]{};
    ULONG pendingCount_ = 0;
    QobEvent serving_[kMaxWaiters]{};
    ULONG servingCount_ = 0;
    Piece pieces_[2]{};
    ULONG pieceCount_ = 0;
    ULONG pieceIndex_ = 0;
    ULONG pageSectors_ = 0;
    bool writeDurable_ = false;
    ULONG64 writes_ = 0;

    // Generation switch.
    bool switchRunning_ = false;
    ULONG oldGeneration_ = 0;
    ULONG newStartNba_ = 0;
    ULONG oldNextNba_ = 0;

    QobEvent trimCompletion_{};

    // Opening.
    QobEvent openContinuation_{};
    ULONG formatNba_ = 0;
};
