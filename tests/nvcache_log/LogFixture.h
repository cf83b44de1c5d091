// The packed metadata and the delta log over a real engine and a real
// cache-device volume (the metadata manager's fixture), with a frame table of
// the layout's frame count held by the test, and the cache manager's side of
// the log played by the fixture: it notes which frames the log hands back,
// failures of the device, and flushes of the accelerated volume.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheDeltaLog.h"
#include "raid/nvcache/NvCachePackedMd.h"
#include "raid/nvcache/RbIdxTree.h"

namespace nvlogtest {

using nvmdtest::kCacheVolumeOffset;

struct Freed {
    ULONG first;
    ULONG count;
    size_t afterIos;  // device requests seen when the frames came back
};

class LogTest : public nvmdtest::MdTest, public NvCacheLogClient {
protected:
    static constexpr ULONG kAllocated = 1024;

    // The machine up with a fresh layout and header; the frame table all
    // free; the packed metadata and the log built on the worker.
    void bootRig(bool compact = true) {
        fua = true;
        bootMachine();
        initCache();
        writeHeader();
        frames = md().frameCount();
        ASSERT_GT(frames, 256u);
        headers.assign(kNvcReservedHeaders + kAllocated, NvCacheFrameHdr{});
        descs.assign(frames / kNvcFramesPerPrb + kNvcPrbDescriptorBase, NvcPrbDesc{});
        for (ULONG f = 0; f < kAllocated; ++f) makeFreeFrame(f);
        tree.attach(headers.data(), kNvcReservedHeaders + frames);
        tree.clear();
        buildObjects(compact);
        installHook();
    }

    void buildObjects(bool compact) {
        harness().runOnWorker([&] {
            packed = std::make_unique<NvCachePackedMd>(&engine(), &md());
            log = std::make_unique<NvCacheDeltaLog>(&engine(), &md(), packed.get(), this);
            packed->attach(table());
            log->open(compact);
        });
        ASSERT_TRUE(log->ok());
    }

    NvcFrameTable table() {
        NvcFrameTable t;
        t.headers = headers.data();
        t.frameCount = frames;
        t.allocatedFrames = kAllocated;
        t.prbDescriptors = descs.data();
        t.prbCount = frames / kNvcFramesPerPrb;
        return t;
    }

    void installHook() {
        harness().hook = [this](enginetest::HarnessDisk& disk, QobIoReq& r) {
            if (disk.index() != 0) return enginetest::DiskIoDecision{};
            seen.push_back(nvmdtest::Record{r.command, r.lba, r.byteCount, r.flags});
            if (fault) return fault(r, seen.size() - 1);
            return enginetest::DiskIoDecision{};
        };
    }

    void makeFreeFrame(ULONG f) {
        NvCacheFrameHdr& h = headers[kNvcReservedHeaders + f];
        h = NvCacheFrameHdr{};
        h.makeFree(f);
        h.setFrameType(FreePrbList);
    }
    NvCacheFrameHdr& frame(ULONG f) { return headers[kNvcReservedHeaders + f]; }

    // Gives frame f a segment and a state and links it into the index.
    void useFrame(ULONG f, ULONG segment, ULONG type, ULONG mask, bool dirty) {
        NvCacheFrameHdr& h = frame(f);
        h = NvCacheFrameHdr{};
        h.segment = segment;
        h.setFrameType(type);
        h.setInvalidMask(mask);
        h.setDirty(dirty);
        ASSERT_TRUE(tree.insert(&h));
    }

    // Runs fn on the worker and lets the machine settle; returns the second
    // arguments of every post of the event handed to fn.
    std::vector<ULONG_PTR> runCollect(const std::function<void(const QobEvent&)>& fn) {
        results.clear();
        harness().runOnWorker([&] { fn(QobEvent{&LogTest::collect, this, 0}); });
        harness().settle();
        return results;
    }
    static void collect(void* self, ULONG_PTR what) { static_cast<LogTest*>(self)->results.push_back(what); }

    std::vector<ULONG_PTR> flush(bool durable, bool forceSwitch = false) {
        return runCollect([&](const QobEvent& done) { log->flushWithRequest(done, durable, forceSwitch); });
    }

    std::vector<NvcPackedEntry> deviceEntries(ULONG nba) {
        const ULONG sectors = (frames * 8 + 511) / 512;
        const std::vector<UCHAR> bytes = deviceSectors(nba, sectors);
        std::vector<NvcPackedEntry> entries(frames);
        std::memcpy(entries.data(), bytes.data(), frames * 8);
        return entries;
    }
    std::vector<NvcPackedEntry> tableEntries() {
        std::vector<NvcPackedEntry> entries;
        for (ULONG f = 0; f < frames; ++f) entries.push_back(nvcToPackedEntry(frame(f)));
        return entries;
    }
    NvCacheControlData deviceHeader() {
        NvCacheControlData h{};
        const std::vector<UCHAR> bytes = deviceSectors(0, 16);
        std::memcpy(&h, bytes.data(), sizeof(h));
        return h;
    }

    // ---- the cache manager's side
    void framesFreed(ULONG first, ULONG count) override { freed.push_back(Freed{first, count, seen.size()}); }
    void cacheDeviceFailed() override { ++deviceFailures; }
    bool flushAcceleratedVolume(const QobEvent& done) override {
        volumeFlushAt.push_back(seen.size());
        engine().eventQueue().post(done);
        return true;
    }

    ULONG frames = 0;
    std::vector<NvCacheFrameHdr> headers;
    std::vector<NvcPrbDesc> descs;
    RbIdxTree tree;
    std::unique_ptr<NvCachePackedMd> packed;
    std::unique_ptr<NvCacheDeltaLog> log;
    std::function<enginetest::DiskIoDecision(QobIoReq&, size_t)> fault;
    std::vector<ULONG_PTR> results;
    std::vector<Freed> freed;
    int deviceFailures = 0;
    std::vector<size_t> volumeFlushAt;
};

inline bool entriesEqual(const NvcPackedEntry& a, const NvcPackedEntry& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

inline enginetest::DiskIoDecision failWith() {
    enginetest::DiskIoDecision d;
    d.action = enginetest::DiskIoAction::Complete;
    d.status = QobIoStatus{kQobStatusError, QobIoDetail::Generic};
    return d;
}

}  // namespace nvlogtest
