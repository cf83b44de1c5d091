// The cache manager bound by the engine itself over its real neighbours: a
// cache-device volume on an SSD and an accelerated volume on an HDD (harness
// drives), the real metadata, LRU and log objects, and the cache layer built
// by the volume's I/O path when the manager takes it. Only the frame jobs are
// played by the test. Engine parameters are set before the engine starts.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <new>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace nvcseam {

// The frame jobs: each queued job or destage is kept, never ended.
class FrameIoDouble final : public NvcFrameIo {
public:
    struct Job {
        NvcHostReq* hostReq;
        NvCacheFrameHdr* frame;
        bool isWrite;
    };
    bool queueFrameIo(NvcHostReq* hr, NvCacheFrameHdr* frame, ULONG64, ULONG, bool isWrite) override {
        jobs.push_back(Job{hr, frame, isWrite});
        return true;
    }
    bool queueDestage(NvCacheFrameHdr* frame, const QobEvent*) override {
        destages.push_back(frame);
        return true;
    }
    bool frameBusy(const NvCacheFrameHdr*) const override { return false; }
    bool writeRunning(const NvCacheFrameHdr*) const override { return false; }
    // As the job pools when short: every ask is refused while `short_`.
    bool canTake(ULONG) override {
        if (short_) ++refusals;
        return !short_;
    }

    std::deque<Job> jobs;
    bool short_ = false;
    ULONG refusals = 0;
    std::vector<NvCacheFrameHdr*> destages;
};

struct IoRecord {
    ULONG disk;
    UCHAR command;
    ULONG64 lba;
    ULONG bytes;
};

class CacheSeamTest : public nvmdtest::MdTest {
protected:
    // Engine parameters by table index, and registry values, for the start.
    std::map<ULONG, ULONG> parameters;
    std::map<std::string, ULONG> registry;

    void boot() {
        fua = true;
        for (const auto& [index, value] : parameters) harness().setEngineParameter(index, value);
        for (const auto& [name, value] : registry) harness().setRegistry(name, value);
        bootMachine();
        harness().runOnWorker([&] {
            void* place = engine().memory.newCached(sizeof(NvCacheManager));
            ASSERT_NE(place, nullptr);
            mgr = new (place) NvCacheManager(&engine(), sizes());
        });
        ASSERT_TRUE(mgr->ok());
        harness().runOnWorker([&] { mgr->md().init(cacheDisk->capacity); });
        runUntilPosted([&](const QobEvent& done) { mgr->md().writeCacheMdHdr(done); });
        const ULONG frames = mgr->md().frameCount();
        frameMemory.assign(LruManager::frameMemoryBytes(frames) + 8192, 0);
        UCHAR* aligned =
            reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(frameMemory.data()) + 8191) & ~ULONG_PTR{8191});
        harness().runOnWorker([&] { ASSERT_TRUE(mgr->setupFrames(aligned, frames)); });
        mgr->setFrameIo(&frameIo);
        accelerated = engine().findNvCachedRaidDev();
        ASSERT_NE(accelerated, nullptr);
        harness().runOnWorker([&] {
            NvcPrbDesc* prb = mgr->promoBlkSet.head(FreePrbList);
            ASSERT_NE(prb, nullptr);
            mgr->movePrbToMru(NvHostIoLruList, prb);
            ULONG cleans = 0;
            ASSERT_TRUE(mgr->incCleanAreaOnePrb(cleans, nullptr));
            mgr->setInitState(NvCacheManager::InitState::Operational);
        });
        harness().settle();
        // The volume's path builds the layer and offers it to the manager.
        engineManager = engine().nvCacheMgr;
        engine().nvCacheMgr = mgr;
        // The cache's header names the mode the layer starts in.
        accelerated->config->cacheMode = NvcMode::Performance;
        mgr->md().image().cacheMode = static_cast<USHORT>(NvcMode::Performance);
        path = accelerated->ioPath;
        bool built = false;
        harness().runOnWorker([&] {
            path->buildIoPath(IoTargetDone{[](void* b, ULONG_PTR) { *static_cast<bool*>(b) = true; }, &built, 0});
        });
        harness().settle();
        ASSERT_TRUE(built);
        ASSERT_NE(mgr->client(), nullptr);
        ASSERT_EQ(mgr->client()->currentMode(), NvcMode::Performance);
        harness().hook = [this](enginetest::HarnessDisk& disk, QobIoReq& r) {
            io.push_back(IoRecord{disk.index(), r.command, r.lba, r.byteCount});
            return enginetest::DiskIoDecision{};
        };
    }
    void TearDown() override {
        if (mgr != nullptr) {
            harness().runOnWorker([&] { mgr->clearDanglingClients(); });
            if (engineManager != nullptr) engine().nvCacheMgr = engineManager;
        }
        MdTest::TearDown();
    }

    // A clean or dirty frame of the last PRB caching `segment` whole.
    NvCacheFrameHdr* cacheSegment(ULONG segment, bool dirty) {
        NvCacheFrameHdr* f = mgr->frameHdr(mgr->usableFrames - 1 - segment);
        harness().runOnWorker([&] {
            f->segment = segment;
            f->setFrameType(NvHostIoLruList);
            f->setInvalidMask(0);
            f->setDirty(dirty);
            EXPECT_TRUE(mgr->frameHdrSet.insert(f));
        });
        return f;
    }

    struct HostIo {
        QobIoReq io{};
        std::vector<UCHAR> buffer;
        int completions = 0;
        static void done(void* self, QobIoReq*) { ++static_cast<HostIo*>(self)->completions; }
    };
    // One host request through the volume's path, as the port layer sends it.
    void submit(HostIo& h, UCHAR command, ULONG64 lba, ULONG bytes) {
        h.buffer.assign(bytes, 0x5A);
        h.io.init();
        h.io.command = command;
        h.io.lba = lba;
        h.io.byteCount = bytes;
        h.io.setFlatBuffer(h.buffer.data(), bytes);
        h.io.finalCallback = &HostIo::done;
        h.io.finalContext = &h;
        harness().runOnWorker([&] { path->submit(&h.io); });
        harness().settle();
    }
    size_t count(ULONG disk, UCHAR command) const {
        size_t n = 0;
        for (const IoRecord& r : io) n += r.disk == disk && r.command == command ? 1 : 0;
        return n;
    }

    static NvcPoolSizes sizes() {
        NvcPoolSizes s;
        s.hostReqs = 16;
        s.cacheLocks = 16;
        return s;
    }
    static constexpr ULONG kSsd = 0;
    static constexpr ULONG kHdd = 1;

    NvCacheManager* mgr = nullptr;
    FrameIoDouble frameIo;
    RaidDev* accelerated = nullptr;
    IoPathMgr* path = nullptr;
    std::vector<UCHAR> frameMemory;
    std::vector<IoRecord> io;
    NvCacheMgr* engineManager = nullptr;
};

}  // namespace nvcseam
