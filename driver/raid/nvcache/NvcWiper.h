// The invalid-data wiper: zeroes every invalid sector of the cache frames, so
// that old data left on the cache device behind an invalid mask cannot come
// back. It walks the frames once per pass, one wipe job at a time, each step
// a posted event so host I/O and other cache work go on in between. Layout
// flag 0x100 stays set in the header until a pass ends, so an interrupted
// wipe starts again at the next bind.
//
// A frame that stays busy is skipped for this pass; a frame whose wipe keeps
// failing is marked bad after a bounded number of tries and skipped, so that
// a pass always ends.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvCacheFrameHdr.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/nvcache/NvcModeHost.h"

class NvcInvalidDataWiper final : public NvCacheInvalidDataWiper {
public:
    // Tries of one frame (busy, or failed writes) before it is given up.
    static constexpr ULONG kMaxBusyRetries = 10;
    static constexpr ULONG kMaxWipeFailures = 10;

    explicit NvcInvalidDataWiper(NvcWiperHost* host) : host_(host) {}
    NvcInvalidDataWiper(const NvcInvalidDataWiper&) = delete;
    NvcInvalidDataWiper& operator=(const NvcInvalidDataWiper&) = delete;

    // `done` is posted when a pass that started after this call ends (or
    // the wipe is aborted).
    void wipe(const QobEvent& done);
    // The pass itself; whoever calls it has set `wiping` and layout flag 0x100.
    void startWiping() override;
    // The layer stops or the cache detaches: waiters are released, the flag stays.
    void abortWiping();

    bool jobInFlight() const { return inFlight_; }

private:
    static void stepEvent(void* self, ULONG_PTR);
    static void wipeDoneEvent(void* self, ULONG_PTR status);
    void step();
    void wipeDone(ULONG_PTR status);
    void postStep();
    void finishWiping();
    // Moves the walk past the current frame.
    void skipFrame();
    ULONG frameNumber(const NvCacheFrameHdr* frame) const {
        return static_cast<ULONG>(frame - cursor_.frames);
    }
    ULONG64 frameNba(const NvCacheFrameHdr* frame) const {
        return cursor_.frameBaseNba + static_cast<ULONG64>(kNvcSectorsPerFrame) * frameNumber(frame);
    }

    NvcWiperHost* host_;
    QobEventList serving_{};
    NvCacheFrameCursor cursor_{};
    NvcSectorRun run_{};
    NvCacheFrameHdr* frame_ = nullptr;
    ULONG busyRetries_ = 0;
    ULONG failureRetries_ = 0;
    bool inFlight_ = false;
    // An aborted pass left a job out; its completion belongs to no pass.
    bool abandonedJob_ = false;
};
