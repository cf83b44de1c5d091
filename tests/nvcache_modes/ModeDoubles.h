// The cache manager as the mode manager and the wiper see it. The frames are
// a real LruManager's frame headers; the rest behaves as the manager does for
// these calls: invalidating a frame clears its validity, a destage is queued
// only for a dirty frame, a transition's cleaning hands back its completion
// for the test to run when the frames are destaged, and the header is either
// a local image or a real metadata manager's.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "raid/engine/RaidQob.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheMdMgr.h"
#include "raid/nvcache/NvcModeHost.h"
#include "raid/nvcache/NvcModes.h"

namespace nvmodes {

// A real frame table of a few PRBs, every frame free, none in the index.
class FrameTable final : public LruManager {
public:
    static constexpr ULONG kPrbs = 4;
    static constexpr ULONG kFrames = kPrbs * kNvcFramesPerPrb;

    FrameTable() : LruManager(nullptr), memory_(frameMemoryBytes(kFrames) / 8 + 1, 0) {
        EXPECT_TRUE(attachFrames(memory_.data(), kFrames));
        initPromoBlkSet(memory_.data());
        initEmptyCache();
    }
    NvCacheFrameHdr* frame(ULONG n) const { return frameHdr(n); }

    void updateReqsDisabled() override {}
    void countQueuedDestage(NvCacheFrameHdr*, ULONG) override {}
    RaidQob* getEngine() override { return nullptr; }
    bool cleanAreaMayGrow() override { return true; }
    bool framesCleanable() override { return false; }
    NvcCleanResult cleanFrame(NvCacheFrameHdr*, const QobEvent*) override { return NvcCleanResult::NothingToClean; }
    void notePurgedPrbs(ULONG, ULONG) override {}

private:
    std::vector<ULONG64> memory_;
};

class ModeHostDouble final : public NvcModeHost {
public:
    ModeHostDouble() {
        std::memset(&ownHeader_, 0, sizeof(ownHeader_));
        volume = NvcCachedVolumeInfo{0x4D4D0002, 7, "Data", 41, 0, false};
        counts = NvcFrameCounts{100000, 0, 0, 0, 0, 0};
    }

    NvcFrameCounts& frameCounts() override { return counts; }
    void setLayerMode(short mode) override { layerMode = mode; }
    NvCacheControlData& headerImage() override { return md != nullptr ? md->image() : ownHeader_; }
    void writeHeader(const QobEvent& done) override {
        ++headerWrites;
        if (md != nullptr) md->writeCacheMdHdr(done);
    }
    NvcCachedVolumeInfo cachedVolume() override { return volume; }
    bool engineHasNuvellVolume() override { return nuvell; }
    void requestVolumeMode(short mode) override { requested.push_back(mode); }
    bool convertVolToDisk() override {
        ++conversions;
        return conversionAccepted;
    }
    void enableArrayWriteCache() override { ++writeCacheEnables; }
    void leaveAlwaysOnPowerMode() override { ++alwaysOnLeft; }
    void updatePowerPolicy() override { ++powerPolicyUpdates; }
    void announceCachedVolume() override { ++announcements; }
    void failCacheDisk() override { cacheDiskFailed = true; }
    void failCachedVolume() override { cachedVolumeFailed = true; }
    void startTransitionClean(const QobEvent& done) override {
        ++cleanStarts;
        transitionDone = done;
    }
    void startSmartPolling() override { ++smartStarts; }
    void writeSystemEvent(ULONG messageId, const char* text) override { events.emplace_back(messageId, text); }
    void queueDestageIfNeeded(NvCacheFrameHdr* frame) override {
        if (frame->dirty()) destages.push_back(frame);
    }
    void invalidateFrame(NvCacheFrameHdr* frame) override {
        frame->resetPerSectorValidity(0, kNvcSectorsPerFrame);
        frame->setInvalidWiped(false);
    }

    // The background cleaning has destaged what it could: `left` dirty frames
    // remain; then the transition's completion runs.
    void finishCleaning(ULONG left) {
        counts.dirtyFrames = left;
        ASSERT_NE(transitionDone.callback, nullptr);
        const QobEvent done = transitionDone;
        transitionDone = QobEvent{};
        done.callback(done.argument1, 0);
    }
    void forgetCalls() {
        requested.clear();
        headerWrites = conversions = writeCacheEnables = alwaysOnLeft = powerPolicyUpdates = announcements = 0;
        cleanStarts = smartStarts = 0;
        cacheDiskFailed = cachedVolumeFailed = false;
        transitionDone = QobEvent{};
        events.clear();
        destages.clear();
    }

    NvCacheMdMgr* md = nullptr;  // a real metadata manager, when a test has one
    NvcFrameCounts counts;
    NvcCachedVolumeInfo volume;
    bool nuvell = false;
    bool conversionAccepted = true;
    short layerMode = NvCacheModeOff;
    std::vector<short> requested;
    int headerWrites = 0, conversions = 0, writeCacheEnables = 0, alwaysOnLeft = 0, powerPolicyUpdates = 0;
    int announcements = 0, cleanStarts = 0, smartStarts = 0;
    bool cacheDiskFailed = false, cachedVolumeFailed = false;
    QobEvent transitionDone{};
    std::vector<std::pair<ULONG, std::string>> events;
    std::vector<NvCacheFrameHdr*> destages;

private:
    NvCacheControlData ownHeader_;
};

}  // namespace nvmodes
