// The engine's volatile (memory) read/write cache: 16 KiB entries, each
// holding one 32-sector segment of one volume, found through a segment hash
// and kept on one LRU list; the segments seen once (candidates); the pools of
// jobs the entries run; the idle destage. The per-volume front ends
// (VolCache) hand host requests to it. Everything runs on the engine's
// worker.
//
// An entry runs its jobs in arrival order: reads of sectors it holds
// together, anything else alone. Each sector of an entry is either held
// (loaded or written by a host) or still to be loaded: a write needs no load,
// a load reads only the runs still to be loaded, so it never lands over data
// a host wrote, and a write-back writes only the runs held. Loads and
// write-backs of a segment wait while a write of the same sectors is on its
// way to the volume, so neither can bring back data older than the
// volume's.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/Sgl.h"
#include "raid/engine/TimerEvent.h"

class RaidQob;
class RaidDev;
class VolCache;
struct CacheEntry;
struct CacheHostJob;

constexpr ULONG kCacheSegmentSectors = 32;
constexpr ULONG kCacheSegmentBytes = kCacheSegmentSectors * 512;
constexpr ULONG kCachePagesPerEntry = 4;
constexpr ULONG kCacheEntries = 1024;
constexpr ULONG kCacheHostJobs = 512;
constexpr ULONG kCacheJobs = 3072;
constexpr ULONG kCacheGuards = 512;
constexpr ULONG kCacheCandidates = 3 * kCacheEntries;
constexpr ULONG kCacheHashBuckets = 2048;
constexpr ULONG kCacheMinimumEntries = 64;
constexpr ULONG64 kCacheInvalidKey = 0xFFC0000000000000ull;
// A host request the cache takes spans at most this many segments.
constexpr ULONG kCacheMaxRequestBytes = 0x80000;
// Destage groups: the dirty segments of one stripe row (at most 24) written
// back as one request.
constexpr ULONG kCacheGroupMaxSegments = 24;
constexpr ULONG kCacheDestageMgrs = 128;

namespace CacheJobType {
constexpr UCHAR HostRead = 0;
constexpr UCHAR HostWrite = 1;
constexpr UCHAR Destage = 2;
constexpr UCHAR Invalidate = 3;
constexpr UCHAR Load = 4;
// A host write's copy in an entry while the write goes on to the volume:
// the entry is not read nor loaded until the volume has the data too.
constexpr UCHAR WriteThrough = 5;
}  // namespace CacheJobType

struct CacheJob {
    CacheJob* next;
    UCHAR type;
    CacheEntry* entry;  // a write-through's, while its write is below
    CacheHostJob* hostJob;
    ULONG64 lba;  // the host job's part inside the segment
    ULONG sectors;
};

// One host request the cache serves: done when its last segment is.
struct CacheHostJob {
    CacheHostJob* next;
    QobIoReq* request;
    VolCache* volCache;
    LONG segmentsLeft;
    QobIoStatus status;  // the first failure of a segment
    // The data also goes to the volume once every segment has its copy,
    // under this guard.
    struct CacheGuard* guard;
    // Its copies that wait for the write below (write-through jobs).
    CacheJob* through;
};

// A write on its way to the volume: the sectors no load or write-back of
// the same volume may touch meanwhile.
struct CacheGuard {
    CacheGuard* next;
    CacheGuard* prev;
    ULONG64 lba;
    ULONG sectors;
    QobIoReq* request;
    ULONG64 sequence;  // taken in order with the entries' promotions
    bool sent;         // the write is below
    // The copies of the write in cached segments, done when the write is.
    CacheHostJob* hostJob;
};

// The multi-segment managers (StageDestageMgr.h): write-back groups and
// read-ahead reads.
constexpr ULONG kCacheStageMgrs = 64;
struct StageDestageMgr;
struct DestageMgr;
struct StageMgr;
struct CacheTargetReq;
// Every manager holds one request while in use.
constexpr ULONG kCacheTargetReqs = kCacheDestageMgrs + kCacheStageMgrs;

struct CacheCandidate {
    ULONG64 key;
    CacheCandidate* hashNext;
    CacheCandidate* hashPrev;
};

struct CacheEntry {
    // descriptor
    ULONG64 key;
    CacheEntry* lruNext;  // towards the MRU end
    CacheEntry* lruPrev;
    CacheEntry* hashNext;
    CacheEntry* hashPrev;
    bool countedFree;
    // activity
    LONG readers;
    LONG writers;
    LONG destages;
    LONG loads;
    LONG queuedJobs;
    LONG queuedWrites;
    // Queued invalidations: a write that bypassed the cache changed the
    // segment below while the entry was busy; it goes once its jobs are
    // done, and nothing is read from it meanwhile.
    LONG queuedInvalidates;
    // Sector i of the segment still to be loaded: bit i. The sectors of the
    // segment inside the volume: spanMask (all 32 but in a volume's last,
    // partial segment).
    ULONG needsLoad;
    ULONG spanMask;
    bool dirty;
    bool waitsForGuard;
    CacheJob* jobHead;
    CacheJob* jobTail;
    ULONG64 segment;
    VolCache* volCache;
    ULONG64 pages[kCachePagesPerEntry];
    // The entry's memory as one page list, and its frames for loads and
    // write-backs (they exclude each other): the runs of sectors of one job,
    // at most two at a time, each frame with a page list of its run.
    ULONG sglWords[2 + 2 * kCachePagesPerEntry];
    QobIoReq frames[2];
    ULONG frameSgl[2][2 + 2 * kCachePagesPerEntry];
    CacheJob* frameJob;
    ULONG runMask;     // the sectors the job loads or writes back
    UCHAR runCursor;   // where the next run is looked for (32: none left)
    UCHAR framesBusy;  // bit i: frames[i] is below
    bool issuing;      // runs are being sent: completions inside wait
    bool wholeRun;     // the job is one run of the whole segment
    QobIoStatus runStatus;  // the first failure among the runs
    ULONG sectorsRead;
    // Promoted by a read-ahead: once read through it goes to the LRU end.
    bool readAhead;
    ULONG64 promotedSequence;
    // Its volume is gone: found by nobody, written back never, dropped once
    // idle.
    bool discard;
    DestageMgr* group;
    // The read-ahead read that loads it (without a job record of its own).
    StageMgr* stage;

    const SglEntry* sgl() const { return reinterpret_cast<const SglEntry*>(sglWords); }
    bool idle() const { return readers == 0 && writers == 0 && destages == 0 && loads == 0 && jobHead == nullptr; }
    // Every sector of the segment inside the volume is held.
    bool valid() const { return needsLoad == 0; }
    // No sector is held: nothing is lost by forgetting it.
    bool holdsNothing() const { return (needsLoad & spanMask) == spanMask; }
    bool rangeNeedsLoad(ULONG64 lba, ULONG sectors) const;
    void markHeld(ULONG64 lba, ULONG sectors);
};

class CacheMgr {
public:
    // Bytes of the engine's cached area the manager and its pools take.
    static ULONG cachedBytes();
    // Built at the engine's start from its memory; null when it does not fit.
    static CacheMgr* create(RaidQob* engine, ULONG blockBudget);

    // Memory state.
    static constexpr LONG kMemoryNone = 0;
    static constexpr LONG kMemoryReady = 2;
    static constexpr LONG kMemoryFailed = 3;
    // Takes the data pages from the engine's DRAM page pool the first time a
    // VolCache binds; the state that results.
    LONG allocDataMemory();

    // ---- results of mapHostIo
    static constexpr LONG kNotTaken = 0;   // pass the request down
    static constexpr LONG kTaken = 1;      // the cache's jobs complete it
    static constexpr LONG kHold = 2;       // short of entries or jobs now: hold it
    // It would wait for write-backs of the volume that keep failing: the
    // VolCache fails it with the write-backs' status instead.
    static constexpr LONG kFail = 3;
    // Serves what it can of a host request of the volume. For a write the
    // host job's writeBelow says whether the data also goes to the volume.
    LONG mapHostIo(VolCache* volCache, QobIoReq* request, bool isWrite, bool writeBack);
    // A write on its way through: copies into the volume's cached segments
    // it touches, under its guard; kNotTaken when none is cached.
    // In write mode 0 (bypass) the cached copies go instead: at once when
    // idle and clean, by an invalidate job when busy; a dirty one (left
    // from write-back) is updated as by a write-through, so that its later
    // write-back cannot land older data over this write.
    LONG mapWriteThrough(VolCache* volCache, QobIoReq* request, CacheGuard* guard, bool bypass);
    ULONG64 sequence;

    // The entry's job engine.
    void queueJob(CacheEntry* entry, CacheJob* job);
    void nextJob(CacheEntry* entry);
    // Queues a write-back of a dirty entry; false when none could be queued.
    bool cleanThisSegment(CacheEntry* entry);
    // Write-backs of the LRU-most dirty idle entries of the volume (all
    // volumes when null), at most `count`.
    ULONG destageSome(VolCache* volCache, ULONG count);
    void invalidateVolume(VolCache* volCache);
    // The clean window, the least recently used eighth of the entries (37
    // below 304): dirty entries in it are queued for write-back at once, so
    // that promotion finds clean ones there.
    ULONG windowSize;
    ULONG readAheadReserve;
    void cleanWindow();
    bool inCleanWindow(const CacheEntry* entry) const;
    // Loads ahead of a sequential read that crossed strip boundaries of the
    // volume: the strips 64 segments further on.
    void readAheadFor(VolCache* volCache, ULONG64 lba, ULONG sectors);
    ULONG64 readAheadLoads;
    ULONG64 stageReads;  // read-ahead reads of several segments at once
    ULONG64 groupDestages;
    // The managers' pools; null when one is empty.
    StageMgr* takeStageMgr();
    DestageMgr* takeDestageMgr();
    CacheTargetReq* takeTargetReq();
    void putStageMgr(StageMgr* mgr);
    void putDestageMgr(DestageMgr* mgr);
    void putTargetReq(CacheTargetReq* req);
    StageMgr* freeStageMgrs;
    ULONG freeStageMgrCount;
    DestageMgr* freeDestageMgrs;
    ULONG freeDestageMgrCount;
    CacheTargetReq* freeTargetReqs;
    ULONG freeTargetReqCount;
    StageMgr* stageMgrs;  // all of them: the ones waiting for their lock are found here
    void dissolveGroups(VolCache* volCache);
    // The write below of a write-through host job is back: its copies in
    // the entries end; after a failure the sectors it wrote are loaded anew
    // before anything reads them, so the cache never shows what the volume
    // may not hold.
    void writeThroughDone(CacheHostJob* hostJob, QobIoStatus status);
    // Drops the volume's cached segments of the range; false while one of
    // them is busy or dirty (a write-back is queued for a dirty one).
    bool dropRange(VolCache* volCache, ULONG64 lba, ULONG sectors);
    CacheEntry* lookup(ULONG64 key) const;
    // Every segment of the volume forgotten, dirty ones too (the volume is
    // gone); busy ones once they are idle.
    void forgetVolume(VolCache* volCache);
    // The slot's cache layer: engine memory, so that entries may point at it
    // whatever becomes of the RaidDev.
    VolCache* volCacheFor(RaidDev* raidDev);
    VolCache* volCaches[4];
    static ULONG64 keyOf(ULONG volumeIndex, ULONG64 segment) { return (static_cast<ULONG64>(volumeIndex) << 54) | segment; }

    CacheGuard* takeGuard(VolCache* volCache, QobIoReq* request);
    void putGuard(VolCache* volCache, CacheGuard* guard);
    // Loads and write-backs that waited for a guard of the volume look again.
    void guardsChanged(VolCache* volCache);
    bool guarded(const VolCache* volCache, ULONG64 lba, ULONG sectors) const;

    // The idle destage: every tick while the engine is idle and data is dirty.
    static bool idleDestageTick(void* cacheMgr, ULONG_PTR);

    // The volume's dirty segments: what of its data only the cache holds
    // now. Counted over the entries, so that the answer is the cache as it
    // stands (a deleted volume's segments are no volume's any more).
    ULONG dirtySegmentsOf(const RaidDev* raidDev) const;

    // For tests: the books recomputed.
    ULONG countFree() const;
    ULONG countDirty() const;

    RaidQob* engine;
    LONG memoryState;
    ULONG blockBudget;
    ULONG entryCount;
    CacheEntry* entries;
    CacheEntry* lruHead;  // the LRU end
    CacheEntry* lruTail;  // the MRU end
    CacheEntry* hash[kCacheHashBuckets];
    CacheCandidate* candidates;
    CacheCandidate* candidateHash[kCacheHashBuckets];
    ULONG candidateCursor;
    CacheHostJob* freeHostJobs;
    ULONG freeHostJobCount;
    CacheJob* freeJobs;
    ULONG freeJobCount;
    CacheGuard* freeGuards;
    ULONG freeGuardCount;
    ULONG freeCount;
    ULONG dirtyCount;
    TimerEvent* idleEvent;
    bool idleDestageRunning;
    // What the cache did, for tests and the bench.
    ULONG64 hits;
    ULONG64 misses;
    ULONG64 loadsIssued;
    ULONG64 destagesIssued;
    ULONG64 destagesFailed;
    ULONG64 loadsFailed;

private:
    friend struct StageDestageMgr;
    friend struct DestageMgr;
    friend struct StageMgr;
    CacheHostJob* takeHostJob(VolCache* volCache, QobIoReq* request, LONG segments, CacheGuard* guard);
    bool loadMayStart(const CacheEntry* entry) const;
    bool destageMayStart(const CacheEntry* entry) const;
    CacheJob* takeJob(UCHAR type);
    void putJob(CacheJob* job);
    bool canStart(CacheEntry* entry, CacheJob* job);
    void startJob(CacheEntry* entry, CacheJob* job);
    void startCopy(CacheEntry* entry, CacheJob* job);
    void startLoad(CacheEntry* entry, CacheJob* job);
    void startDestage(CacheEntry* entry, CacheJob* job);
    void startRuns(CacheEntry* entry, CacheJob* job, ULONG mask, bool write);
    void issueRuns(CacheEntry* entry);
    bool loadPending(const CacheEntry* entry) const;
    void refreshSpan(CacheEntry* entry);
    void jobComplete(CacheEntry* entry, CacheJob* job, QobIoStatus status);
    void hostJobSegmentDone(CacheHostJob* hostJob, QobIoStatus status);
    void failQueuedHostJobs(CacheEntry* entry, QobIoStatus status, bool readsOfUnheldOnly);
    void becameIdle(CacheEntry* entry);
    CacheEntry* promote(ULONG64 key, VolCache* volCache, ULONG64 segment);
    void invalidateSegment(CacheEntry* entry);
    void hashInsert(CacheEntry* entry);
    void hashRemove(CacheEntry* entry);
    void lruRemove(CacheEntry* entry);
    void lruAppend(CacheEntry* entry);
    bool candidateSeen(ULONG64 key);
    void addCandidate(ULONG64 key);
    void setFree(CacheEntry* entry, bool free);
    void setDirty(CacheEntry* entry, bool dirty);

    void loadForWaitingReads(CacheEntry* entry);
    void stageLocksChanged(VolCache* volCache);
    static void copyDone(void* entry, ULONG_PTR job);
    static void frameDone(void* entry, QobIoReq* request);
};
