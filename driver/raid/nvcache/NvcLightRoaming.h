// Light roaming: a volume cached in write-back mode is out of date on its own,
// so its backing drive must not look like a usable disk when it is moved to
// another machine without the cache drive. After every attach of the cache
// layer in Performance mode, segment 0 of the volume (LBA 0-15, the partition
// table) is kept in the cache as a pinned, fully valid, dirty frame, and the
// volume's own sectors 0-1 get a protective MBR and an empty second sector.
// The partition table the host sees is then served from the cache, while the
// bare drive shows one GPT-protective partition and nothing else.
//
// The procedure is a chain of single I/Os. Each pass makes one change and
// records it in the delta log before the next pass looks again, so it
// converges in a handful of passes (absent -> promoted pinned -> staged ->
// marked dirty -> protective content checked or written) and a stop at any
// point leaves the cache consistent. The volume's sectors 0-1 are only
// overwritten once the frame holding their real contents is durable and
// dirty, so the partition table always lives somewhere. Any failed I/O ends
// the procedure where the last completed step left it.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvCacheFrameHdr.h"

// The protective content: sector 0 a classic MBR with one partition of type
// 0xEE from LBA 1 over 0xFFFFFFFF sectors, disk signature 0 and 0x55 0xAA;
// sector 1 all zeros.
constexpr ULONG kNvcProtectiveBytes = 1024;
const UCHAR* nvcProtectiveContent();

// What the procedure needs of the cache. Completions carry 0 in argument 2
// on success and 1 on failure.
class NvcLightRoamingHost {
public:
    // The attached layer's mode.
    virtual LONG cacheMode() const = 0;
    // The accelerated volume can take I/O.
    virtual bool volumePresent() = 0;
    // The frame of segment 0, null when the cache holds none.
    virtual NvCacheFrameHdr* segmentZeroFrame() = 0;
    // Promotes segment 0 as a pinned frame with nothing valid; null when no
    // frame is free.
    virtual NvCacheFrameHdr* promotePinnedSegmentZero() = 0;
    // Sets or clears the frame's dirty bit with the counts that go with it.
    virtual void setFrameDirty(NvCacheFrameHdr* frame, bool dirty) = 0;
    // Takes the frame out of the index and makes it free.
    virtual void releaseFrame(NvCacheFrameHdr* frame) = 0;
    // Records the frame's state in the delta log and makes it durable (the
    // cache marked dirty first when the frame is dirty; the volume flushed
    // first when `volumeWritten`).
    virtual void commitFrame(NvCacheFrameHdr* frame, bool volumeWritten, const QobEvent& done) = 0;
    // One request at LBA 0 of the accelerated volume; false when it cannot start.
    virtual bool volumeIo(bool isWrite, ULONG sectors, UCHAR* buffer, const QobEvent& done) = 0;
    // The frame's 16 sectors on the cache device; false when it cannot start.
    virtual bool frameIo(bool isWrite, NvCacheFrameHdr* frame, UCHAR* buffer, const QobEvent& done) = 0;
    virtual void post(const QobEvent& event) = 0;

protected:
    ~NvcLightRoamingHost() = default;
};

class NvcLightRoaming {
public:
    static constexpr ULONG kHalfBytes = kNvcSectorsPerFrame * 512;

    explicit NvcLightRoaming(NvcLightRoamingHost* host) : host_(host) {}
    NvcLightRoaming(const NvcLightRoaming&) = delete;
    NvcLightRoaming& operator=(const NvcLightRoaming&) = delete;

    // Runs the procedure; `done` is posted when it ends, whatever the
    // outcome. False (and `done` not kept) while a run is in progress.
    bool run(const QobEvent& done);
    bool running() const { return running_; }

    // How the last run ended.
    enum class Outcome : LONG {
        None = 0,
        Skipped,           // not in Performance mode, or no volume
        Protected,         // the protective content was already there
        ProtectionWritten,  // it was written
        NoFreeFrame,
        IoFailed,
        NoProgress,        // a change did not stick; stopped rather than spun
    };
    Outcome outcome() const { return outcome_; }
    // Passes through the procedure's first step in the last run.
    ULONG passes() const { return passes_; }

private:
    enum class Next : LONG {
        None = 0,
        StageMerge,        // the volume's 16 sectors read; frame read next if dirty
        StageWrite,        // merged data ready for the frame
        StageWritten,      // frame written: mark valid and dirty
        CheckProtective,   // sectors 0-1 read
        ProtectiveWritten,
        CleanFrameRead,    // the non-pinned dirty frame read
        CleanVolumeRead,   // the volume's 16 sectors read for the merge
        CleanWritten,      // its data is on the volume: release the frame
        Logged,            // a frame change is durable: look again
    };

    static void stepEvent(void* self, ULONG_PTR);
    static void ioDone(void* self, ULONG_PTR failed);
    void step();
    void continueWith(Next next);
    void finish(Outcome outcome);
    void commit(NvCacheFrameHdr* frame, bool volumeWritten);
    void startVolumeIo(bool isWrite, ULONG sectors, UCHAR* buffer, Next next);
    void startFrameIo(bool isWrite, UCHAR* buffer, Next next);
    // Copies the sectors valid in the frame (second half) over the volume's
    // (first half).
    void mergeValidSectors();
    void releaseFrame();

    NvcLightRoamingHost* host_;
    QobEvent done_{};
    bool running_ = false;
    bool lastIoOnVolume_ = false;
    Next next_ = Next::None;
    NvCacheFrameHdr* frame_ = nullptr;
    Outcome outcome_ = Outcome::None;
    ULONG passes_ = 0;
    // First half: the volume's data; second half: the frame's, or the
    // protective content.
    UCHAR work_[2 * kHalfBytes]{};
};
