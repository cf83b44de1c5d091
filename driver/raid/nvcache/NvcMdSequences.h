// The metadata sequences that move the clean-PRB map, the extent log and the
// boot-firmware log between the cache device and memory. Each goes through
// the metadata manager's one 128 KiB buffer, held for its transfer and
// queued behind any other holder (a packed write, a log format), and copies
// what it read into a map buffer of its own before it believes any of it.
//
// At save: the map of the clean PRBs the dump path may overwrite, written at
// the header's map place, then the header that gives its size.
// At start-up and after a resume: the PRBs the dump path used emptied (and
// recorded), the boot firmware's reads taken into the cache, the ranges the
// dump path wrote made invalid, and last the pre-OS state reset and the
// header written. A step whose input fails a check, or cannot be read, is
// skipped; the sequence goes on and ends with that header write.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvcBootLog.h"
#include "raid/nvcache/NvcCleanPrbMap.h"

class LruManager;
class NvCacheDeltaLog;
class NvCacheMdMgr;
class RaidQob;
struct NvCacheFrameHdr;

// What a sequence's continuation is told (its second argument).
namespace NvcSeqResult {
constexpr ULONG_PTR Done = 1;
constexpr ULONG_PTR Failed = 2;  // a write failed: the cache cannot go on
}  // namespace NvcSeqResult

// What the last start-up pass did, step by step.
struct NvcPreOsReport {
    bool mapTried;
    NvcMapCheck map;
    ULONG mapEntriesReplayed;
    ULONG64 mapSectors;
    bool bootLogTried;
    NvcBootLogCounts bootLog;
    ULONG bootLogRuns;
    bool extentLogTried;
    NvcExtLogCheck extentLog;
    NvcExtLogResult extents;
};

class NvcMdSequences {
public:
    NvcMdSequences(RaidQob* engine, NvCacheMdMgr* md, NvCacheDeltaLog* log, LruManager* frames);
    NvcMdSequences(const NvcMdSequences&) = delete;
    NvcMdSequences& operator=(const NvcMdSequences&) = delete;
    bool ok() const { return mapBuffer_ != nullptr; }

    // Save step: the map of up to `reserve` clean PRBs (0: an empty list)
    // at the header's map place, then the header with its size and no entry
    // used. Nothing to do without a map place.
    void writeCleanPrbMap(ULONG reserve, const QobEvent& completion);

    // Start-up: `afterResume` is the header reload after a restart or resume
    // (the map replay runs, and the rest only while the header's pre-OS
    // state says the dump path ran); otherwise the load at start (boot log,
    // then the extent log for pre-OS state 1 or 2). Both end with the pre-OS
    // reset and the header write.
    void processPreOs(bool afterResume, const QobEvent& completion);

    // After the trim of a fresh cache: one zeroed sector over the extent log.
    // (Each of the three is refused, Failed, while another one runs.)
    void resetExtentLog(const QobEvent& completion);

    const NvcPreOsReport& report() const { return report_; }
    bool running() const { return running_; }

private:
    static void mapBufferHeld(void* self, ULONG_PTR);
    static void mapWritten(void* self, ULONG_PTR);
    static void mapHeaderWritten(void* self, ULONG_PTR);

    void stepMap();
    static void mapRead(void* self, ULONG_PTR);
    static void mapReplayResume(void* self, ULONG_PTR);
    static void mapFlushed(void* self, ULONG_PTR);
    void mapEnd();

    void stepBootLog();
    static void bootLogRead(void* self, ULONG_PTR);
    static void bootLogResume(void* self, ULONG_PTR);

    void stepExtentLog();
    static void extentLogRead(void* self, ULONG_PTR);
    static void dirtyCleared(void* self, NvCacheFrameHdr* frame);

    void stepReset();
    static void headerWritten(void* self, ULONG_PTR);
    static void resetHeld(void* self, ULONG_PTR);
    static void resetWritten(void* self, ULONG_PTR);

    // Reads `bytes` at `nba` through the held buffer into the map buffer;
    // `then` runs with the buffer returned and mapBytes_ set (0: failed).
    void readThrough(ULONG nba, ULONG bytes, QobEventCallback then);
    static void readHeld(void* self, ULONG_PTR);
    static void readDone(void* self, ULONG_PTR);
    void end(ULONG_PTR what);
    bool refuseWhileRunning(const QobEvent& completion);

    RaidQob* engine_;
    NvCacheMdMgr* md_;
    NvCacheDeltaLog* log_;
    LruManager* frames_;
    UCHAR* mapBuffer_ = nullptr;
    ULONG mapBytes_ = 0;
    QobEventCallback readThen_ = nullptr;
    ULONG readNba_ = 0;
    ULONG readBytes_ = 0;

    bool running_ = false;
    bool afterResume_ = false;
    QobEvent completion_{};
    ULONG mapUsed_ = 0;
    ULONG mapNext_ = 0;
    NvCacheFrameHdr* bootCursor_ = nullptr;
    NvcBootLogPass bootPass_;
    NvcPreOsReport report_{};
};
