/*
 * Runs the state machine that switches the cache between off, write-through-like Safe and
 * write-back Performance, and degrades it when the cache drive misbehaves. Commands enter through
 * processModeChangeCmd; errors and health warnings instead go to the host as a volume mode
 * request, which comes back later as a command or a direct setMode. Leaving Performance takes
 * time: a background clean destages dirty frames, and completeModeChange then judges the result by
 * the dirty count. The frame counters and the header image belong to the host and are shared with
 * it by reference, so they must be brought up to date before a step that reads or writes them.
 */
#include "raid/nvcache/NvcModes.h"

#include "platform/TraceLogger.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvcChecks.h"

namespace {

// Indexed by mode minus NvCacheModeStart, so the order must follow the enum, both end markers
// included.
constexpr const char* kModeNames[] = {
    "NvCacheModeStart", "Off",          "OffToSafe",        "OffToPerformance",  "Safe",
    "SafeToOff",        "Performance",  "PerformanceToOff", "PerformanceToSafe", "IsFailing",
    "HasFailed",        "DisabledPerf", "DisabledSafe",     "NvCacheModeEnd",
};
// Catches a mode added without a name, but not two names in the wrong order.
static_assert(sizeof(kModeNames) / sizeof(kModeNames[0]) == NvCacheModeEnd - NvCacheModeStart + 1);

// The modes in which dirty frames are still being destaged; completeModeChange accepts no other.
bool isLongTransition(LONG mode) {
    return mode == NvCacheModePerformanceToOff || mode == NvCacheModePerformanceToSafe ||
           mode == NvCacheModeIsFailing;
}

// Copies all 16 bytes without looking for a terminator, so the source must already be terminated.
void copyName(char (&to)[16], const char (&from)[16]) {
    for (ULONG i = 0; i < 16; ++i) to[i] = from[i];
}

}  // namespace

// Returns null outside the enum's range, so a caller must check before printing the result.
const char* nvCacheModeName(LONG mode) {
    if (mode < NvCacheModeStart || mode > NvCacheModeEnd) return nullptr;
    return kModeNames[mode - NvCacheModeStart];
}

// A configured value of 0 means one frame in a thousand, rounded down: 50,000 usable frames give
// 50. Below 1,000 frames the limit is 0, which no unsigned count is under, so the first bad frame
// already exceeds it.
ULONG NvCacheModeMgr::badThreshold() const {
    const ULONG configured = engineGlobals().NvBadThreshold;
    return configured != 0 ? configured : host_->frameCounts().usableFrames / 1000;
}

// Works like badThreshold, but with one frame in ten thousand: 50,000 usable frames give 5.
ULONG NvCacheModeMgr::dirtyBadThresholdForOff() const {
    const ULONG configured = engineGlobals().NvDirtyBadThresholdForOff;
    return configured != 0 ? configured : host_->frameCounts().usableFrames / 10000;
}

// The layer is told even when the mode is the same, which refreshes its copy; the header is
// touched only on a real change, sparing a write to the cache device.
void NvCacheModeMgr::setMode(short mode) {
    const bool changed = mode != mode_;
    mode_ = mode;
    host_->setLayerMode(mode);
    if (!changed) return;
    host_->headerImage().cacheMode = static_cast<USHORT>(mode);
    // Nobody waits for it: the next header write carries the mode anyway.
    host_->writeHeader(QobEvent{});
}

// Done means the step was carried out or nothing was needed, while TransitionRunning means the
// final mode comes later, after the clean.
NvcModeChange NvCacheModeMgr::processModeChangeCmd(LONG requested) {
    const NvcCachedVolumeInfo volume = host_->cachedVolume();
    const bool performanceAllowed = (volume.configFlags & NvcCachedVolumeInfo::kPerformanceNotAllowed) == 0;
    switch (mode_) {
    case NvCacheModeOff:
        if (requested == NvCacheModeOff) return NvcModeChange::Done;
        if (requested == NvCacheModeSafe) {
            modeChangeOffToOn(NvCacheModeSafe);
            return NvcModeChange::Done;
        }
        if (requested == NvCacheModePerformance) {
            if (!performanceAllowed) return NvcModeChange::PerformanceRefused;
            modeChangeOffToOn(NvCacheModePerformance);
            return NvcModeChange::Done;
        }
        return NvcModeChange::Refused;
    case NvCacheModeSafe:
        // SafeToOff is accepted as well as Off because errorForcedModeChange asks for it by that
        // name, and the request returns here.
        if (requested == NvCacheModeOff || requested == NvCacheModeSafeToOff) {
            modeChangeSafeToOff();
            return NvcModeChange::Done;
        }
        if (requested == NvCacheModeSafe) return NvcModeChange::Done;
        if (requested == NvCacheModePerformance) {
            if (!performanceAllowed) return NvcModeChange::PerformanceRefused;
            modeChangeSafeToPerf();
            return NvcModeChange::Done;
        }
        return NvcModeChange::Refused;
    case NvCacheModePerformance:
        if (requested == NvCacheModeOff || requested == NvCacheModePerformanceToOff) {
            return startLongTransition(NvCacheModePerformanceToOff);
        }
        if (requested == NvCacheModeSafe || requested == NvCacheModePerformanceToSafe) {
            return startLongTransition(NvCacheModePerformanceToSafe);
        }
        if (requested == NvCacheModePerformance) return NvcModeChange::Done;
        return NvcModeChange::Refused;
    case NvCacheModePerformanceToOff:
    case NvCacheModePerformanceToSafe:
    case NvCacheModeIsFailing:
        // Asking for the running transition again resumes its clean. The bridge relies on this to
        // redirect PerformanceToSafe: it sets PerformanceToOff first, then sends the same mode
        // here, and the walk ends in Off.
        if (requested == mode_) return resumeLongTransition();
        host::logPrint(3, "NvCacheModeMgr::processModeChangeCmd: NV Cache is in transitional mode, wait until it "
                          "finishes.\n");
        return NvcModeChange::Refused;
    case NvCacheModeHasFailed:
        // The one way out of HasFailed; a plain Off is refused.
        if (requested == NvCacheModeSafeToOff) {
            modeChangeSafeToOff();
            return NvcModeChange::Done;
        }
        host::logPrint(3, "NvCacheModeMgr::processModeChangeCmd: NV Cache has failed already. No more mode change "
                          "allowed. \n");
        return NvcModeChange::Refused;
    default:
        host::logPrint(3, "NvCacheModeMgr::processModeChangeCmd: weird, NV cache is in unrecognizable mode.\n");
        return NvcModeChange::Refused;
    }
}

void NvCacheModeMgr::modeChangeOffToOn(short mode) {
    const NvcCachedVolumeInfo volume = host_->cachedVolume();
    NvCacheControlData& header = host_->headerImage();
    // The volume's identity goes into the image before setMode, because setMode starts the header
    // write that must carry both.
    header.cachedFamily = volume.arrayFamily;
    header.cachedVolumeId = volume.volumeId;
    copyName(header.volumeName, volume.name);
    header.powerCycleCount = volume.powerCycleCount;
    setMode(mode);
    host_->updatePowerPolicy();
    host_->announceCachedVolume();
    host::logPrint(4, mode == NvCacheModeSafe ? "NvCacheModeMgr::modeChangeOffToOn: Mode changed to Safe.\n"
                                              : "NvCacheModeMgr::modeChangeOffToOn: Mode changed to Performance.\n");
}

// The header's volume fields and the announcement are left alone, since the volume is already
// cached.
void NvCacheModeMgr::modeChangeSafeToPerf() {
    host_->enableArrayWriteCache();
    setMode(NvCacheModePerformance);
    host_->updatePowerPolicy();
    host::logPrint(4, "NvCacheModeMgr::modeChangeSafeToPerf: Mode changed to Performance.\n");
}

void NvCacheModeMgr::modeChangeSafeToOff() {
    // A volume made from a single disk only to be cached goes back to being
    // that disk. When the configuration refuses, the cache still goes Off as
    // for any volume: the caller asked for Off and is told it happened.
    if (host_->cachedVolume().convertibleToDisk) {
        if (host_->convertVolToDisk()) {
            host::logPrint(4, "NvCacheModeMgr::modeChangeSafeToOff: Mode changed to Off.\n");
            return;
        }
        host::logPrint(3, "NvCacheModeMgr::convertVolToDisk: Failed to convert SDR0 back to disk.\n");
    }
    // SafeToOff must be in force before Off is requested. When the request returns, the bridge
    // finishes with setMode(Off) only from a state like this; finding Safe, it would send Off
    // through the command path and start this change over.
    setMode(NvCacheModeSafeToOff);
    requestVolumeMode(NvCacheModeOff);
    host::logPrint(4, "NvCacheModeMgr::modeChangeSafeToOff: Mode changed to Off.\n");
}

NvcModeChange NvCacheModeMgr::startLongTransition(short mode) {
    setMode(mode);
    host_->leaveAlwaysOnPowerMode();
    host_->updatePowerPolicy();
    NvcFrameCounts& counts = host_->frameCounts();
    // Taken before the clean starts, as the base for progress. With 120 dirty frames, progress
    // runs from 0 towards 120, one for each destage that ends, whatever its status.
    counts.transitionStartDirty = counts.dirtyFrames;
    counts.transitionProgress = 0;
    host_->startTransitionClean(transitionCompletion());
    host::logPrint(4, mode == NvCacheModePerformanceToOff
                          ? "NvCacheModeMgr::modeChangePerfToOff: Mode changed to PerformanceToOff.\n"
                          : "NvCacheModeMgr::modeChangePerfToSafe: Mode changed to PerformanceToSafe.\n");
    return NvcModeChange::TransitionRunning;
}

// The starting dirty count and the progress are kept, so progress continues from the original
// start.
NvcModeChange NvCacheModeMgr::resumeLongTransition() {
    host_->startTransitionClean(transitionCompletion());
    host::logPrint(4, "NvCacheModeMgr::processModeChangeCmd: resume cache mode transition.\n");
    return NvcModeChange::TransitionRunning;
}

// The event's word is ignored: the outcome is read from the dirty count, which the bridge recounts
// from the frame table just before posting completion.
void NvCacheModeMgr::completeModeChangeEvent(void* self, ULONG_PTR) {
    static_cast<NvCacheModeMgr*>(self)->completeModeChange();
}

void NvCacheModeMgr::completeModeChange() {
    // A completion can arrive late, for example after HasFailed was set while the walk was still
    // running; it must not move the mode again.
    if (!isLongTransition(mode_)) {
        host::logPrint(3, "NvCacheModeMgr::completeModeChange: weird, completing wrong long mode.\n");
        return;
    }
    // A dirty frame left behind, bad or not, holds the only copy of its data:
    // going Off or Safe would serve the volume's older blocks as good.
    if (host_->frameCounts().dirtyFrames != 0) {
        failEverything();
        return;
    }
    switch (mode_) {
    case NvCacheModePerformanceToOff:
        // With no dirty frames left the cache is in the same position as Safe, so the rest of the
        // way to Off is shared.
        modeChangeSafeToOff();
        host::logPrint(4, "NvCacheModeMgr::completeModeChange: Complete long mode transition!\n");
        break;
    case NvCacheModePerformanceToSafe:
        // Safe is set before the request, so when the request returns the bridge sees the mode
        // already reached and does nothing more.
        setMode(NvCacheModeSafe);
        requestVolumeMode(NvCacheModeSafe);
        host::logPrint(4, "NvCacheModeMgr::completeModeChange: Complete long mode transition!\n");
        break;
    default:  // IsFailing
        modeChangeSafeToOff();
        host_->failCacheDisk();
        host::logPrint(4, "NvCacheModeMgr::completeModeChange: Finished dirty flushing. Cache mode Off, Cache "
                          "health Failed.\n");
        break;
    }
}

// One dirty frame left is enough to get here, because its data exists nowhere else. Both the cache
// disk and the volume are failed, rather than letting stale blocks be read as current.
void NvCacheModeMgr::failEverything() {
    setMode(NvCacheModeHasFailed);
    requestVolumeMode(NvCacheModeHasFailed);
    host_->failCacheDisk();
    host_->failCachedVolume();
    host::logPrint(3, "NvCacheModeMgr::completeModeChange: Couldn't finished dirty flushing. Everything fails now.\n");
}

// Does not change the mode itself: it picks the transition that leads from the current mode to
// endMode and requests it, so the mode is unchanged on return if the host defers the request.
void NvCacheModeMgr::errorForcedModeChange(LONG endMode) {
    host::logPrint(4, "NvCacheModeMgr::errorForcedModeChange: errorForcedModeChange entered.\n");
    if (nvcChecksOn()) {
        if (mode_ == NvCacheModeOff || mode_ == NvCacheModeDisabledPerf || mode_ == NvCacheModeDisabledSafe) {
            host::logPrint(2, "NvCacheModeMgr::errorForcedModeChange: NvCacheModeMgr::errorForcedModeChange while "
                              "NVC not on\n");
            nvcCheckFailed();
        }
        if (endMode != NvCacheModeOff && endMode != NvCacheModeSafe && endMode != NvCacheModeHasFailed) {
            host::logPrint(2, "NvCacheModeMgr::errorForcedModeChange: NvCacheModeMgr::errorForcedModeChange: "
                              "unexpected end mode\n");
            nvcCheckFailed();
        }
    }
    if (endMode == NvCacheModeHasFailed) {
        requestVolumeMode(NvCacheModeHasFailed);
        return;
    }
    switch (mode_) {
    case NvCacheModeSafe:
        requestVolumeMode(NvCacheModeSafeToOff);
        break;
    case NvCacheModePerformance:
        if (endMode == NvCacheModeOff) requestVolumeMode(NvCacheModePerformanceToOff);
        if (endMode == NvCacheModeSafe) requestVolumeMode(NvCacheModePerformanceToSafe);
        break;
    case NvCacheModePerformanceToSafe:
        if (endMode == NvCacheModeOff) requestVolumeMode(NvCacheModePerformanceToOff);
        break;
    default:  // already leaving, or nowhere to go
        break;
    }
}

// A detail other than kNvcMediaErrorDetail neither marks nor counts a good frame, but the destage
// and invalidation at the end still apply to it.
void NvCacheModeMgr::markFrameBad(NvCacheFrameHdr* frame, bool failedWrite, ULONG detail, bool countIfAlreadyBad) {
    host::logPrint(4, "NvCacheModeMgr::markFrameBad: markFrameBad entered.\n");
    if (frame == nullptr) {
        host::logPrint(2, "NvCacheModeMgr::markFrameBad: null pointer\n");
        nvcCheckFailed();
        return;
    }
    NvcFrameCounts& counts = host_->frameCounts();
    if (frame->bad()) {
        if (countIfAlreadyBad) ++counts.dirtyBadFrames;
    } else if (detail == kNvcMediaErrorDetail) {
        frame->setBad(true);
        ++counts.badFrames;
        if (frame->dirty()) ++counts.dirtyBadFrames;
        const bool nuvell = host_->engineHasNuvellVolume();
        // The counts already include this frame. With 50,000 usable frames and nothing configured,
        // the fifth dirty bad frame or the fiftieth bad one breaks the limits; a failed write
        // breaks them at once, as when the wiper reports a frame through the bridge.
        const bool withinLimits =
            counts.dirtyBadFrames < dirtyBadThresholdForOff() && counts.badFrames < badThreshold() && !failedWrite;
        if (nuvell || withinLimits) {
            if (!smartPollingStarted_) {
                smartPollingStarted_ = true;
                host_->startSmartPolling();
            }
        } else {
            host_->failCacheDisk();
            errorForcedModeChange(NvCacheModeOff);
        }
    }
    // Runs after either outcome above, even when the cache disk was just failed, so dirty data
    // that can still be read gets a chance to reach the volume.
    host_->queueDestageIfNeeded(frame);
    // A clean frame's data is on the volume as well: forget the cache's copy.
    // A dirty frame keeps its sectors, dirty and bad: they are the only copy,
    // so the destage takes what can still be read and the rest reads as
    // lost, never as the volume's older data.
    if (!frame->dirty()) host_->invalidateFrame(frame);
}

void NvCacheModeMgr::processSmartEvent() {
    host::logPrint(4, "NvCacheModeMgr::processSmartEvent: smartEventDetected entered.\n");
    // A long transition is already destaging, and Safe is where this event leads, so neither needs
    // a request.
    if (mode_ != NvCacheModePerformance) return;
    host::logPrint(4, "NvCacheModeMgr::errorForcedModeChange: errorForcedModeChange entered.\n");
    requestVolumeMode(NvCacheModePerformanceToSafe);
    // The longer text takes 68 characters plus the terminator, so a longer vendor word or message
    // must be checked against 96.
    char text[96];
    formatText(text, sizeof text, "%s detected Smart Event and Block Cache will switch to Safe Mode",
               host_->engineHasNuvellVolume() ? "Nuvell" : "QEL");
    host_->writeSystemEvent(kNvcSmartEventMessage, text);
}
