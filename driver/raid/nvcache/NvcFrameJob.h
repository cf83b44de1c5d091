// Frame jobs: every movement of cache data is a job on exactly one frame. A
// frame with work has an NvActiveFrameReqs (AFR) that counts its jobs by
// kind, queues those that may not start yet and owns an 8 KiB copy buffer.
// Which kinds exclude which is the start-rule table in tryToStartJob; the
// transfers a started job performs are in NvcTransfer.cpp.
//
// Jobs, AFRs and host requests come from the manager's pools (NvcJobHost);
// nothing here allocates.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvCacheFrameHdr.h"
#include "raid/nvcache/NvCachePackedMd.h"
#include "raid/nvcache/NvcJobHost.h"

enum class NvcJobType : LONG {
    Read = 0,
    Write = 1,
    Destage = 2,
    Demote = 3,
    Stage = 4,
    WriteThrough = 5,
    Wipe = 7,
};

class NvStageDestageMgr;

// The host request a layer split into jobs; completes when its last job
// does (or earlier, for an early-completed write).
struct NvCacheHostReq {
    void* message;  // the layer's host request; null once the host I/O completed
    ULONG64 lba;
    ULONG sectors;
    UCHAR command;  // READ(10) or WRITE(10)
    USHORT status;
    USHORT detail;
    LONG outstandingJobs;
    LONG suspendedJobs;
    bool suspendDemotes;
    QobEvent resume;
    bool hostIoCompleted;
    LONG earlyCompletions;  // > 0: a write completes once this many jobs started
    bool completedEarly;    // the host was told success before the data was on the device
    // Early completion was asked for: once it fires the host's buffer is
    // gone, so every later transfer of the data takes the AFR's copy.
    bool earlyArmed;
    NvcJobHost* host;
    // A multi-frame job: the AFRs of the consecutive frames it holds sectors
    // of, in order (runFrames 0: a single-frame request), and which of them
    // were dirty before a write of the run.
    static constexpr ULONG kMaxRunFrames = 32;
    NvActiveFrameReqs* runAfrs[kMaxRunFrames];
    ULONG runFrames;
    ULONG runWasDirty;

    bool isRead() const { return command == NvcScsiOp::Read10; }
    // Called by each job when its completion is final.
    void jobCompleted(NvCacheReq& job);
    // Posted by a started Write job when early completion is armed.
    static void earlyWriteComp(void* hostReq, ULONG_PTR);
    void jobSuspended(NvCacheReq& job);
};

// One job. The same layout serves the DMA jobs (Read, Write, WriteThrough,
// Demote) and the frame jobs (Destage, Stage, Wipe).
struct NvCacheReq {
    NvCacheReq* next;  // towards the tail
    NvCacheReq* prev;  // towards the head
    NvcJobType type;
    NvActiveFrameReqs* afr;
    NvCacheHostReq* hostReq;
    NvCacheHostReq* stageFor;  // a Stage started for a waiting Read: whose data it loads
    LONG outstanding;
    QobEvent completion;  // posted when a Destage, Stage or Wipe ends; set: urgent
    NvcIo member;         // the job's own cache-device request
    NvcIo backing;        // its request to the accelerated volume
    NvcPackedEntry entry;  // what is logged for the frame
    bool wasDirty;
    bool wasEmpty;
    bool mergeRead;  // the member request is the merge's read
    bool multiFrame; // one transfer for the host request's run of frames
    ULONG64 lba;
    ULONG segment;
    ULONG sectors;
    ULONG segmentsSpanned;
    ULONG frameOffset;  // bytes: the job's first byte within the frame
    ULONG hostOffset;   // bytes: the job's first byte within the host data
    ULONG length;       // bytes moved by a single-frame Read or Write
    ULONG cursor;       // Stage / Destage: next sector to look at (16: none)
    ULONG runStart;     // sectors of the run in flight
    ULONG runSectors;
    USHORT stagedMask;  // Stage: the sectors that reached the cache
    USHORT zeroMask;    // Read of a zero-fill frame: sectors that read as zeros
    // A Read whose Stage failed takes the Stage's result instead of staging
    // again; a Destage keeps the first failure of its runs here.
    bool failedBefore;
    USHORT failStatus;
    USHORT failDetail;

    void reset(NvcJobType kind);
    bool urgent() const { return completion.callback != nullptr; }
};

struct NvActiveFrameReqs {
    NvcJobHost* host;
    NvCacheFrameHdr* frame;
    USHORT index;
    LONG readsActive;
    LONG writesActive;
    LONG destagesActive;
    LONG stagesActive;
    LONG demotesActive;
    LONG writesQueued;  // Writes and Wipes
    LONG destagesQueued;
    LONG demotesQueued;
    bool bufferValid;
    LONG mfJobActive;  // 0 none, 1 multi-frame hit, 2 multi-frame insert
    USHORT busyMask;   // sectors held by multi-frame jobs
    // Sectors invalidated (a write that went around the cache) while a Stage
    // runs: what the Stage read of them may be older than the volume's copy,
    // so it must not make them valid.
    USHORT staleForStage;
    NvCacheReq* head;
    NvCacheReq* tail;
    NvStageDestageMgr* pendingMultiFrame;
    alignas(16) UCHAR buffer[8192];

    void init(NvcJobHost* owner, USHORT number);
    // Takes the frame: its header points back at this AFR.
    void attach(NvCacheFrameHdr* header);

    void queueJob(NvCacheReq* job);
    bool tryToStartJob(NvCacheReq* job);
    void doNextJob();
    void jobComplete(NvCacheReq* job);
    static void jobCompleteEvent(void* job, ULONG_PTR);

    // Multi-frame jobs holding sectors of this frame.
    void markBusy(bool isWrite, bool isHit, USHORT sectorMask);
    bool canJoin(ULONG fromSector, bool isWrite, bool isHit) const;
    // Drops a multi-frame job's sectors; true when the frame is free of them.
    void multiFrameJobComplete(bool isWrite, USHORT sectorMask);
    // Starts the one transfer of a multi-frame hit job on this, its first
    // frame's AFR, once every frame of the run is marked busy for it
    // (NvcFrameJobRun.cpp).
    void startMultiFrameJob(NvCacheReq* job);

    bool isStageable() const;
    // A Stage runs or waits on the frame.
    bool stagePending() const;
    bool needsDestage() const;
    bool idle() const;
    LONG activeJobs() const { return readsActive + writesActive + destagesActive + stagesActive + demotesActive; }

    // Transfers (NvcTransfer.cpp).
    void startDma(NvCacheReq* job);
    void startStage(NvCacheReq* job);
    void destageJob(NvCacheReq* job);
    void writeThrough(NvCacheReq* job);
    void startWipe(NvCacheReq* job);
    void updateLoadedMask(ULONG64 lba, ULONG sectors);
    void mdLoggedForStage(NvCacheReq* job);

    ULONG64 frameNba() const;
    ULONG prbNumber() const;

private:
    void pushHead(NvCacheReq* job);
    void pushTail(NvCacheReq* job);
    void insertAfter(NvCacheReq* at, NvCacheReq* job);
    void unlink(NvCacheReq* job);
    void failJob(NvCacheReq* job, USHORT detail);
    bool startRead(NvCacheReq* job);
    bool startWrite(NvCacheReq* job);
    bool startDestage(NvCacheReq* job);
    bool startDemote(NvCacheReq* job);
    bool startStageJob(NvCacheReq* job);
    bool startWipeJob(NvCacheReq* job);
    void readDone(NvCacheReq* job);
    void writeDone(NvCacheReq* job);
    void destageDone(NvCacheReq* job);
    void demoteDone(NvCacheReq* job);
    void stageDone(NvCacheReq* job);
    void dmaCompleted(NvCacheReq* job);
    void startStageRun(NvCacheReq* job);
    void startDestageRun(NvCacheReq* job);
    static void stageRunRead(void* job, ULONG_PTR);
    static void stageRunWritten(void* job, ULONG_PTR);
    static void destageRunRead(void* job, ULONG_PTR);
    static void destageRunWritten(void* job, ULONG_PTR);
    static void stageLogged(void* job, ULONG_PTR);
    static void stageLockGranted(void* job, ULONG_PTR);
    static void demoteLogged(void* job, ULONG_PTR);
    void finishStage(NvCacheReq* job);
    void finishDestage(NvCacheReq* job);
    static void dmaMemberDone(void* job, ULONG_PTR);
    static void dmaLogged(void* job, ULONG_PTR);
    static void dmaMarkedDirty(void* job, ULONG_PTR);
    static void writeThroughDone(void* job, ULONG_PTR);
    static void writeThroughLogged(void* job, ULONG_PTR);
    void startMemberWrite(NvCacheReq* job);
    void finishWrite(NvCacheReq* job);
    // Multi-frame jobs (NvcFrameJobRun.cpp).
    static void runMarkedDirty(void* job, ULONG_PTR);
    static void runMemberDone(void* job, ULONG_PTR);
    static void runLogged(void* job, ULONG_PTR);
    static void runWrittenThrough(void* job, ULONG_PTR);
    void runFailed(NvCacheReq* job);
    void finishRun(NvCacheReq* job);
};

// A failed check of the job code: its line at level 2, then the engine's
// check ending.
void nvcJobCheckFailed(const char* text);

// Sets up a DMA job (Read or Write) for the part of a host request that
// falls in the AFR's frame, from `sectorOffset` sectors into the request.
void nvcSetupDmaJob(NvCacheReq& job, NvCacheHostReq& hostReq, ULONG sectorOffset);
// The host request's sectors within one of the segments it spans.
USHORT nvcBusySectors(const NvCacheHostReq& hostReq, ULONG segment);
