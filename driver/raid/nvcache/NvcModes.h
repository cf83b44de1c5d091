// The cache mode of an accelerated volume and the manager that changes it.
// The mode lives in three places kept in step here: this manager (and the
// cache layer's copy), the mode word of the cache header, and the volume's
// RAID configuration (through volume action 15). Leaving write-back is a long
// transition: every dirty frame is destaged first, and only a transition
// that leaves no dirty frame behind ends in Off or Safe.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvcModeHost.h"

enum NvCacheMode : short {
    NvCacheModeStart = -1,
    NvCacheModeOff = 0,
    NvCacheModeOffToSafe = 1,
    NvCacheModeOffToPerformance = 2,
    NvCacheModeSafe = 3,
    NvCacheModeSafeToOff = 4,
    NvCacheModePerformance = 5,
    NvCacheModePerformanceToOff = 6,
    NvCacheModePerformanceToSafe = 7,
    NvCacheModeIsFailing = 8,
    NvCacheModeHasFailed = 9,
    NvCacheModeDisabledPerf = 10,
    NvCacheModeDisabledSafe = 11,
    NvCacheModeEnd = 12,
};

// The mode's name; null outside -1..12.
const char* nvCacheModeName(LONG mode);
// Modes in which frames may become dirty.
constexpr bool nvCacheModeWritesBack(LONG mode) {
    return mode == NvCacheModeOffToPerformance || mode == NvCacheModePerformance;
}

// What processModeChangeCmd answers.
enum class NvcModeChange : ULONG {
    Done = 0,               // nothing to do, or changed at once
    Refused = 1,
    TransitionRunning = 9,  // a long transition started or resumed
    PerformanceRefused = 10,
};

// Detail of a failed frame job that is a media error of the cache device.
constexpr ULONG kNvcMediaErrorDetail = 7;
constexpr ULONG kNvcSmartEventMessage = 0x40071008;

class NvCacheModeMgr {
public:
    explicit NvCacheModeMgr(NvcModeHost* host) : host_(host) {}
    NvCacheModeMgr(const NvCacheModeMgr&) = delete;
    NvCacheModeMgr& operator=(const NvCacheModeMgr&) = delete;

    short mode() const { return mode_; }

    // A mode asked for by the configuration (or resumed at bind).
    NvcModeChange processModeChangeCmd(LONG requested);
    // The manager's and the layer's mode; a change is written to the header.
    void setMode(short mode);
    // The mode the header already records, taken at bind: the layer follows,
    // nothing is written.
    void resumeAt(short mode) {
        mode_ = mode;
        host_->setLayerMode(mode);
    }
    void requestVolumeMode(short mode) { host_->requestVolumeMode(mode); }
    // The end of a long transition's destaging.
    void completeModeChange();
    static void completeModeChangeEvent(void* self, ULONG_PTR);
    // A failure moves the cache towards endMode (0 Off, 3 Safe, 9 HasFailed).
    void errorForcedModeChange(LONG endMode);
    // A failed job on the frame. `failedWrite`: the job was a Write.
    // `countIfAlreadyBad`: the caller just made an already-bad frame dirty.
    void markFrameBad(NvCacheFrameHdr* frame, bool failedWrite, ULONG detail, bool countIfAlreadyBad);
    void processSmartEvent();

    // The limits above which bad frames give the cache device up (engine
    // parameters, 0 meaning a share of the usable frames).
    ULONG badThreshold() const;
    ULONG dirtyBadThresholdForOff() const;

private:
    void modeChangeOffToOn(short mode);
    void modeChangeSafeToPerf();
    void modeChangeSafeToOff();
    NvcModeChange startLongTransition(short mode);
    NvcModeChange resumeLongTransition();
    void failEverything();
    QobEvent transitionCompletion() { return QobEvent{&NvCacheModeMgr::completeModeChangeEvent, this, 0}; }

    NvcModeHost* host_;
    short mode_ = NvCacheModeOff;
    bool smartPollingStarted_ = false;
};
