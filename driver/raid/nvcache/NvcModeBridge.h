// The manager's side of the mode manager and the invalid-data wiper: what a
// mode change, a bad frame and a wipe need of the cache, answered from the
// manager's counts, header, frame jobs and the cached volume's configuration.
// Owned by the manager, which hands the layer's and the jobs' mode questions
// to the mode manager held here.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvcModeHost.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/nvcache/NvcWiper.h"

class NvCacheManager;
class RaidQob;

class NvcModeBridge final : public NvcModeHost, public NvcWiperHost {
public:
    // The frame jobs went idle: a transition walk waiting for busy frames
    // goes on.
    void framesWentIdle();
    NvcModeBridge(NvCacheManager* manager, RaidQob* engine);
    NvcModeBridge(const NvcModeBridge&) = delete;
    NvcModeBridge& operator=(const NvcModeBridge&) = delete;

    NvCacheModeMgr& modes() { return modes_; }
    NvcInvalidDataWiper& wiper() { return wiper_; }
    bool transitionCleanRunning() const { return cleanRunning_; }

    // ---- NvcModeHost
    NvcFrameCounts& frameCounts() override;
    void setLayerMode(short mode) override;
    NvCacheControlData& headerImage() override;
    void writeHeader(const QobEvent& done) override;
    NvcCachedVolumeInfo cachedVolume() override;
    bool engineHasNuvellVolume() override;
    void requestVolumeMode(short mode) override;
    bool convertVolToDisk() override;
    void enableArrayWriteCache() override;
    void leaveAlwaysOnPowerMode() override;
    void updatePowerPolicy() override;
    void announceCachedVolume() override;
    void failCacheDisk() override;
    void failCachedVolume() override;
    void startTransitionClean(const QobEvent& done) override;
    void startSmartPolling() override;
    void writeSystemEvent(ULONG messageId, const char* text) override;
    void queueDestageIfNeeded(NvCacheFrameHdr* frame) override;
    void invalidateFrame(NvCacheFrameHdr* frame) override;

    // ---- NvcWiperHost
    RaidQob* engine() override { return engine_; }
    NvCacheMdView* metadata() override;
    NvCacheFrameCursor firstFrameCursor() override;
    NvcFrameActivity frameActivity(NvCacheFrameHdr* frame) override;
    bool queueWipe(NvCacheFrameHdr* frame, const NvcSectorRun& run, const QobEvent& done) override;
    void markFrameBad(NvCacheFrameHdr* frame) override;

private:
    static void applyVolumeMode(void* self, ULONG_PTR mode);
    static void nothing(void*, ULONG_PTR) {}
    // One pass over the frames queueing destages of the dirty ones.
    void cleanPass();
    static void cleanPassEvent(void* self, ULONG_PTR);
    static void frameDestaged(void* self, ULONG_PTR status);
    static void volumeFlushed(void* self, ULONG_PTR);
    void finishClean();
    // Dirty frames counted from the frame table.
    ULONG dirtyFramesNow() const;

    NvCacheManager* mgr_;
    RaidQob* engine_;
    NvCacheModeMgr modes_;
    NvcInvalidDataWiper wiper_;
    // The transition's background clean.
    QobEvent cleanDone_{};
    bool cleanRunning_ = false;
    ULONG cleansOut_ = 0;
    bool queuedThisPass_ = false;
    bool busyThisPass_ = false;
    bool waitingForIdle_ = false;
    ULONG passes_ = 0;
    static constexpr ULONG kMaxPassesWithoutProgress = 4;
    ULONG dirtyAtPass_ = 0;
    ULONG idlePasses_ = 0;
};
