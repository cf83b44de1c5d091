// What the cache mode manager and the invalid-data wiper need of the cache
// manager that owns them. Both are written against these two interfaces, so
// the manager decides how each need is met (its pools, frame table, jobs and
// the engine's configuration) and the two stay testable on their own.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvCacheControlData.h"
#include "raid/nvcache/NvCacheFrameHdr.h"

class RaidQob;
class NvCacheMdView;

// The manager's frame counters. The mode manager reads the dirty count at a
// transition's start and end and keeps the bad counts on a media error; the
// manager keeps dirty and dirty-and-bad in step as frames are written and
// destaged. One record, owned by the manager, so both sides see one truth.
struct NvcFrameCounts {
    ULONG usableFrames;
    ULONG dirtyFrames;
    ULONG dirtyBadFrames;  // frames both dirty and bad
    ULONG badFrames;
    ULONG transitionStartDirty;  // dirty frames when the running transition began
    ULONG transitionProgress;    // frames the running transition has destaged
};

// The accelerated volume as a mode change needs to know it.
struct NvcCachedVolumeInfo {
    static constexpr ULONG kPerformanceNotAllowed = 0x400;
    static constexpr ULONG kNuvellCacheDevice = 0x10000;

    ULONG arrayFamily;
    USHORT volumeId;
    char name[16];
    ULONG powerCycleCount;  // of the volume's array
    ULONG configFlags;      // the volume's configuration flags
    // A single-disk stripe that is visible and not migrating: turning the
    // cache off turns it back into the disk it was made from.
    bool convertibleToDisk;
};

class NvcModeHost {
public:
    // The counters above (see NvcFrameCounts).
    virtual NvcFrameCounts& frameCounts() = 0;
    // The cache layer keeps its own copy of the mode word for its I/O path.
    virtual void setLayerMode(short mode) = 0;

    // The cache header: its image, where the mode and the cached volume are
    // recorded, and a write of both copies (`done` posted when written).
    virtual NvCacheControlData& headerImage() = 0;
    virtual void writeHeader(const QobEvent& done) = 0;

    // The volume side of a mode change.
    virtual NvcCachedVolumeInfo cachedVolume() = 0;
    // Whether some volume of the engine says its cache device is a Nuvell drive.
    virtual bool engineHasNuvellVolume() = 0;
    // Hands the mode to the volume configuration (volume action 15), which
    // records it in the RAID metadata and calls back with the change.
    virtual void requestVolumeMode(short mode) = 0;
    // Starts turning the single-disk volume back into a disk (volume action
    // 12); false when the configuration refused it.
    virtual bool convertVolToDisk() = 0;
    // Write-back needs the member disks' write caches on.
    virtual void enableArrayWriteCache() = 0;
    // A long transition leaves the always-on power policy (internal command
    // 0xF8 to the first member); nothing when that policy is not in force.
    virtual void leaveAlwaysOnPowerMode() = 0;
    virtual void updatePowerPolicy() = 0;
    // Caching was switched on for the volume: the user event and the RAID
    // port's cached-volume targets.
    virtual void announceCachedVolume() = 0;
    // The cache device is given up (its disk's failed flags, usable re-evaluated).
    virtual void failCacheDisk() = 0;
    // The accelerated volume's map is failed: it holds data it cannot get back.
    virtual void failCachedVolume() = 0;

    // Destages every dirty frame in the background and posts `done` when the
    // walk ends (at once when the manager is shutting down); also resumes one.
    // What was destaged is flushed on the accelerated volume before `done`,
    // so the mode that follows never rests on data still in a drive's cache.
    virtual void startTransitionClean(const QobEvent& done) = 0;
    // SMART polling of all disks, so a failing cache drive reports itself.
    virtual void startSmartPolling() = 0;
    // A system event-log entry with one text.
    virtual void writeSystemEvent(ULONG messageId, const char* text) = 0;

    // A bad frame's data: queue a Destage on its active request when it
    // needs one and a request is free; make all 16 sectors invalid.
    virtual void queueDestageIfNeeded(NvCacheFrameHdr* frame) = 0;
    virtual void invalidateFrame(NvCacheFrameHdr* frame) = 0;

protected:
    ~NvcModeHost() = default;
};

// Whether a frame can take a wipe now.
enum class NvcFrameActivity : ULONG {
    NoActiveRequest,  // the frame has no active request: a broken frame table
    Busy,             // a job runs or waits on the frame
    Idle,
};

class NvcWiperHost {
public:
    // Posting steps and parking completions.
    virtual RaidQob* engine() = 0;
    // Layout flag 0x100 marks a wipe that is not finished.
    virtual NvCacheMdView* metadata() = 0;
    // A walk from frame 0 over the usable frames.
    virtual NvCacheFrameCursor firstFrameCursor() = 0;
    virtual NvcFrameActivity frameActivity(NvCacheFrameHdr* frame) = 0;
    // Queues a job that writes zeros over the run on the frame's active
    // request; `done` is posted with the job's status (0 written). False
    // when no transfer request is free (nothing queued).
    virtual bool queueWipe(NvCacheFrameHdr* frame, const NvcSectorRun& run, const QobEvent& done) = 0;
    // A frame whose sectors cannot be written (a media error on a write).
    virtual void markFrameBad(NvCacheFrameHdr* frame) = 0;

protected:
    ~NvcWiperHost() = default;
};
