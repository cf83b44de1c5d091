// What frame jobs and their transfers need of the cache manager. Jobs run on
// the engine worker against one frame each; everything that is shared between
// frames (pools, counts, the frame table, the metadata, the two volumes' I/O,
// the host request's completion) belongs to the manager and is reached only
// through this interface, so that the job code can be driven by the manager
// in production and by a small stand-in in tests.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvCacheFrameHdr.h"
#include "raid/nvcache/NvcDecision.h"

class LruManager;
struct NvCacheReq;
struct NvCacheHostReq;
struct NvActiveFrameReqs;

// The cache's modes (NvcMode) are the decision's.

// Data is written back (completed before the accelerated volume has it) only
// in these two modes.
constexpr bool nvcWriteBackMode(LONG mode) { return mode == NvcMode::OffToPerformance || mode == NvcMode::Performance; }

// Request status (16 bits) and detail (16 bits) as the engine's requests
// carry them. A job that fails on its own (bad frame, refused wipe) shows
// status 6 with detail 7; detail 22 asks the layer to redo the host request
// on the accelerated volume.
namespace NvcIoStatus {
constexpr USHORT Success = 0;
constexpr USHORT Error = 5;
constexpr USHORT MemberError = 6;
constexpr USHORT DetailGeneric = 3;
constexpr USHORT DetailMedia = 7;
constexpr USHORT DetailRetryOnVolume = 22;
}  // namespace NvcIoStatus

namespace NvcScsiOp {
constexpr UCHAR Read10 = 0x28;
constexpr UCHAR Write10 = 0x2A;
}  // namespace NvcScsiOp

// Where the bytes of one transfer are: the frame's 8 KiB buffer, the host
// request's data (its byte offset), or zeros (the wiper's zero page).
struct NvcDataRef {
    // Gather: the buffers of consecutive frames' AFRs, in order (NvcIo::gather).
    enum Kind : UCHAR { AfrBuffer = 0, Host = 1, Zeros = 2, Gather = 3 };
    Kind kind;
    ULONG offset;  // bytes into the buffer or into the host request's data
    // For a read into the AFR buffer: sectors of the buffer that must keep
    // what they hold (the freshly written part of a merge).
    USHORT keepMask;
};

// One request a job issues, to the cache device (addresses are NBAs) or to
// the accelerated volume (LBAs). The manager turns it into a member-disk
// request or a request down the layer's chain, and posts `done` (second
// argument: the NvcIo) once it ended, with the result in status and detail.
struct NvcIo {
    enum Target : UCHAR { CacheDevice = 0, AcceleratedVolume = 1 };
    Target target;
    UCHAR command;    // READ(10) or WRITE(10)
    UCHAR ioClass;    // copied into the engine's per-I/O trace
    UCHAR traceKind;  // backing requests: what the engine's trace calls them
    ULONG timeoutSeconds;
    ULONG64 address;
    ULONG bytes;
    NvcDataRef data;
    NvCacheHostReq* hostReq;  // whose data a Host reference names
    NvActiveFrameReqs* afr;            // whose buffer an AfrBuffer reference names
    NvActiveFrameReqs* const* gather;  // a Gather reference's AFRs
    USHORT status;
    USHORT detail;
    QobEvent done;
    bool started;  // startIo took it: a backing request is then counted until it ends

    bool failed() const { return status != NvcIoStatus::Success; }
};

class NvcJobHost {
public:
    // ---- the frame table and the layer's settings
    // Frame headers, their index and the PRB dirty counts.
    virtual LruManager& lru() = 0;
    // Cache-device address of frame 0.
    virtual ULONG64 frameBaseNba() const = 0;
    // Size of the accelerated volume: stages are clipped to it.
    virtual ULONG64 volumeSectors() const = 0;
    // The layer's mode: decides write-back, write-through and dirtiness.
    virtual LONG cacheMode() const = 0;
    // Whether partial frames may be written to the cache (else a write-back
    // write that makes a clean frame dirty merges to a whole frame).
    virtual bool partialWrites() const = 0;

    // ---- pools
    // A free job (null when the pool is empty): a Read needing a stage takes
    // one for the Stage.
    virtual NvCacheReq* allocJob() = 0;
    virtual void freeJob(NvCacheReq* job) = 0;
    // allocJob found the pool empty while the AFR's head job needs one: the
    // manager runs the AFR's doNextJob once a job comes back (else the
    // frame would wait with nothing to wake it).
    virtual void waitForJob(NvActiveFrameReqs* afr) = 0;
    // The frame's AFR has neither active nor queued jobs: back to the pool,
    // the frame's afrIndex cleared.
    virtual void releaseAfr(NvActiveFrameReqs* afr) = 0;
    // The host request's last job ended: back to the pool.
    virtual void releaseHostReq(NvCacheHostReq* hostReq) = 0;
    // A host request of its own for sectors [lba, lba + sectors) of what
    // `whole` moves, completing with it (a failed multi-frame job's frames
    // served one by one); none when the pool is empty. One taken and not used
    // goes back through returnPartHostReq.
    virtual NvCacheHostReq* takePartHostReq(NvCacheHostReq& whole, ULONG64 lba, ULONG sectors) = 0;
    virtual void returnPartHostReq(NvCacheHostReq* part) = 0;

    // ---- I/O and the worker
    // Starts a cache-device or accelerated-volume request; false when it
    // could not be started (status and detail say why, `done` is not posted).
    virtual bool startIo(NvcIo& io) = 0;
    virtual void post(const QobEvent& event) = 0;
    // A Stage reads the accelerated volume: it must not overtake host I/O
    // that bypasses the cache over the same segment. `granted` is posted
    // once none is in flight (nothing is held afterwards).
    virtual void waitForVolumeIo(ULONG segment, const QobEvent& granted) = 0;
    // Copies between the host request's data and memory (byte offsets into
    // the request), and zero-fills a range of it.
    virtual void copyFromHost(NvCacheHostReq& hostReq, ULONG offset, void* to, ULONG bytes) = 0;
    virtual void copyToHost(NvCacheHostReq& hostReq, ULONG offset, const void* from, ULONG bytes) = 0;
    virtual void zeroHost(NvCacheHostReq& hostReq, ULONG offset, ULONG bytes) = 0;

    // ---- metadata
    // Records the job's frame entry (job.entry) in the delta log and posts
    // `done` once the record is written; a frame's new validity or new dirty
    // state must be recorded before it is relied on after a restart.
    virtual void logFrameEntry(NvCacheReq& job, const QobEvent& done) = 0;
    // The same for a multi-frame job: the current entry of every frame of
    // its host request's run is recorded, and `done` posted once written.
    virtual void logFrameRun(NvCacheReq& job, const QobEvent& done) = 0;
    // True when the cache header is marked dirty already; otherwise starts
    // (or joins) the marking and posts `whenMarked` once it is written.
    // Write-back data must not reach the cache device before the mark.
    virtual bool cacheMarkedDirty(const QobEvent& whenMarked) = 0;
    // The PRB's data is about to reach the accelerated volume: its frames
    // may be recorded clean only after that volume flushed.
    virtual void setDestageFlushNeeded(ULONG prb) = 0;

    // ---- frame state the manager counts
    // A clean frame became dirty (dirty count, PRB dirty count, the
    // clean/dirty transition of the volume's mark).
    virtual void frameDirtied(NvCacheFrameHdr* frame) = 0;
    // A dirty frame was destaged and is now clean (counts, PRB count); the
    // caller has already cleared `dirty`.
    virtual void frameCleaned(NvCacheFrameHdr* frame, bool wasBad) = 0;
    // A cache-device I/O of the job failed with `detail`: marks the frame
    // bad for a media error and counts it. A dirty frame stays dirty and bad:
    // its newest data exists nowhere else, so it must neither be served from
    // the accelerated volume nor dropped.
    virtual void markFrameBad(NvCacheReq& job, USHORT detail, bool countIfAlreadyBad) = 0;
    // The host was told a write succeeded (early completion) and the job's
    // cache write then failed: the frame's sectors are lost (it turns bad
    // and stays dirty, so reads of it fail and no destage can call the
    // volume's older copy current) and the volume's next flush must fail.
    virtual void writeLostAfterCompletion(NvCacheHostReq& hostReq, NvCacheReq& job) = 0;
    // A frame whose sectors were lost that way: its destage must fail.
    virtual bool frameLost(const NvCacheFrameHdr* frame) const = 0;
    // Destages counted from queueing to completion (the manager bounds them).
    virtual void incDestageInProgCount() = 0;
    virtual void decDestageInProgCount() = 0;
    // A frame of the clean area took a write in a write-back mode: the
    // manager queues its destage (or moves its PRB next to the clean area).
    virtual void cleanAreaFrameWritten(NvCacheFrameHdr* frame) = 0;

    // ---- the layer
    // A backing request that startIo took has ended (the layer counts them
    // from start to end; at 0 a waiting flush proceeds). The request is
    // passed so that its reads and writes reach the target statistics.
    virtual void backingIoEnded(const NvcIo& io) = 0;
    // The host request is done with the status and detail given: true when
    // the host I/O was completed by this call.
    virtual bool hostIoDone(NvCacheHostReq& hostReq, USHORT status, USHORT detail) = 0;
    // Redoes the host request on the accelerated volume (a failed cache read
    // of a clean frame); the layer completes the host I/O itself.
    virtual void redoOnVolume(NvCacheHostReq& hostReq) = 0;
    // A frame's AFR went idle: the layer may run a waiting flush.
    virtual void frameIdle() = 0;

protected:
    ~NvcJobHost() = default;
};
