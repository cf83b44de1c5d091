// The cache manager over its real neighbours: the engine with a cache-device
// volume on an SSD and an accelerated volume on an HDD (harness drives), the
// real metadata manager, LRU manager, packed metadata and delta log on the
// SSD, and the cache layer bound over the accelerated volume's RaidDev. Only
// the frame jobs are played by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcJobBridge.h"
#include "raid/nvcache/NvcModeBridge.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace nvmgrtest {
namespace {

using nvmdtest::kCacheVolumeOffset;

// The frame jobs: each queued job is kept; the test ends it, filling a read's
// part of the host buffer with the frame's byte as a cache read would.
class FrameIoDouble final : public NvcFrameIo {
public:
    struct Job {
        NvcHostReq* hostReq;
        NvCacheFrameHdr* frame;
        ULONG64 lba;
        ULONG sectors;
        bool isWrite;
    };
    bool queueFrameIo(NvcHostReq* hr, NvCacheFrameHdr* frame, ULONG64 lba, ULONG sectors, bool isWrite) override {
        jobs.push_back(Job{hr, frame, lba, sectors, isWrite});
        return true;
    }
    bool queueDestage(NvCacheFrameHdr* frame, const QobEvent* completion) override {
        destages.push_back(frame);
        if (completion != nullptr) destageDone.push_back(*completion);
        return true;
    }
    bool frameBusy(const NvCacheFrameHdr* frame) const override {
        for (const Job& j : jobs) {
            if (j.frame == frame) return true;
        }
        return false;
    }
    bool writeRunning(const NvCacheFrameHdr*) const override { return false; }

    std::deque<Job> jobs;
    std::vector<NvCacheFrameHdr*> destages;
    std::vector<QobEvent> destageDone;
};

struct IoRecord {
    ULONG disk;
    UCHAR command;
    ULONG64 lba;
    ULONG bytes;
    UCHAR flags;
};

class ManagerSeamTest : public nvmdtest::MdTest {
protected:
    void SetUp() override {
        MdTest::SetUp();
        fua = true;
        bootMachine();
        harness().runOnWorker([&] {
            void* place = engine().memory.newCached(sizeof(NvCacheManager));
            ASSERT_NE(place, nullptr);
            mgr = new (place) NvCacheManager(&engine(), sizes);
        });
        ASSERT_TRUE(mgr->ok());
        harness().runOnWorker([&] { mgr->md().init(cacheDisk->capacity); });
        runUntilPosted([&](const QobEvent& done) { mgr->md().writeCacheMdHdr(done); });
        frames = mgr->md().frameCount();
        ASSERT_GT(frames, 4 * kNvcFramesPerPrb);
        frameMemory.assign(LruManager::frameMemoryBytes(frames) + 8192, 0);
        UCHAR* aligned = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(frameMemory.data()) + 8191) & ~ULONG_PTR{8191});
        harness().runOnWorker([&] { ASSERT_TRUE(mgr->setupFrames(aligned, frames)); });
        mgr->setFrameIo(&frameIo);
        accelerated = engine().findNvCachedRaidDev();
        ASSERT_NE(accelerated, nullptr);
        harness().runOnWorker([&] {
            layer = std::make_unique<NvCache>(&engine(), accelerated);
            layer->IoTarget::bind(accelerated, IoTargetDone{});
            layer->setMode(NvcMode::Performance);
            ASSERT_TRUE(mgr->attachClient(layer.get()));
        });
        harness().hook = [this](enginetest::HarnessDisk& disk, QobIoReq& r) {
            io.push_back(IoRecord{disk.index(), r.command, r.lba, r.byteCount, r.flags});
            const bool failRead = disk.index() == 0 && r.command == QobIoCmd::Read && r.lba < failReadFrom + 16 &&
                                  r.lba + r.byteCount / 512 > failReadFrom;
            if (failRead ||
                (failDisk >= 0 && static_cast<ULONG>(failDisk) == disk.index() && r.command == QobIoCmd::Write)) {
                enginetest::DiskIoDecision d;
                d.action = enginetest::DiskIoAction::Complete;
                d.status = QobIoStatus{kQobStatusError, QobIoDetail::MediumError};
                return d;
            }
            return enginetest::DiskIoDecision{};
        };
    }
    void TearDown() override {
        // The layer goes before the engine that posts to it.
        harness().runOnWorker([&] { mgr->clearDanglingClients(); });
        if (engineManager != nullptr) engine().nvCacheMgr = engineManager;
        layer.reset();
        MdTest::TearDown();
    }

    // Makes the manager operational with a clean area of whole PRBs, so the
    // request gate can open.
    void goOperational(ULONG cleanPrbs) {
        harness().runOnWorker([&] {
            for (ULONG i = 0; i < cleanPrbs; ++i) {
                NvcPrbDesc* prb = mgr->promoBlkSet.head(FreePrbList);
                ASSERT_NE(prb, nullptr);
                mgr->movePrbToMru(NvHostIoLruList, prb);
                ULONG cleans = 0;
                ASSERT_TRUE(mgr->incCleanAreaOnePrb(cleans, nullptr));
            }
            mgr->setInitState(NvCacheManager::InitState::Operational);
        });
        harness().settle();
    }

    // A frame of the last PRB caching `segment`, valid where `invalid` is clear.
    NvCacheFrameHdr* cacheSegment(ULONG frameNumber, ULONG segment, ULONG invalid, bool dirty) {
        NvCacheFrameHdr* f = mgr->frameHdr(frameNumber);
        harness().runOnWorker([&] {
            f->segment = segment;
            f->setFrameType(NvHostIoLruList);
            f->setInvalidMask(invalid);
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
    void submit(HostIo& h, UCHAR command, ULONG64 lba, ULONG bytes, UCHAR fill, USHORT flags = 0) {
        h.buffer.assign(bytes, fill);
        h.io.init();
        h.io.command = command;
        h.io.lba = lba;
        h.io.byteCount = bytes;
        h.io.requestFlags = flags;
        h.io.hostRequest = fromHost;
        h.io.setFlatBuffer(h.buffer.data(), bytes);
        h.io.pushCompletion(&HostIo::done, &h);
        harness().runOnWorker([&] {
            if (command == QobIoCmd::Read) {
                layer->read(&h.io);
            } else if (command == QobIoCmd::Write) {
                layer->write(&h.io);
            } else {
                layer->cacheFlush(&h.io);
            }
        });
        harness().settle();
    }
    size_t indexOf(ULONG disk, UCHAR command, size_t from = 0) const {
        for (size_t i = from; i < io.size(); ++i) {
            if (io[i].disk == disk && io[i].command == command) return i;
        }
        return io.size();
    }

    NvcPoolSizes sizes = [] {
        NvcPoolSizes s;
        s.hostReqs = 16;
        s.cacheLocks = 16;
        return s;
    }();
    NvCacheManager* mgr = nullptr;
    FrameIoDouble frameIo;
    std::unique_ptr<NvCache> layer;
    RaidDev* accelerated = nullptr;
    ULONG frames = 0;
    std::vector<UCHAR> frameMemory;
    std::vector<IoRecord> io;
    int failDisk = -1;
    ULONG64 failReadFrom = ~0ull - 16;  // SSD reads of these 16 sectors fail with a media error
    NvCacheMgr* engineManager = nullptr;
    // The port's request behind a host I/O: with one, the decision has a
    // view of the request to classify (and may promote its misses).
    SCSI_REQUEST_BLOCK* fromHost = nullptr;
};

TEST_F(ManagerSeamTest, TheGateHoldsRequestsUntilEveryPoolAndTheCacheAreReady) {
    HostIo r;
    submit(r, QobIoCmd::Read, 0, 4096, 0);
    EXPECT_TRUE(mgr->reqsDisabled()) << "not operational yet";
    EXPECT_EQ(r.completions, 0);
    EXPECT_EQ(layer->pendingCount(), 1u);

    goOperational(0);
    EXPECT_TRUE(mgr->reqsDisabled()) << "no idle clean frame to promote into";
    EXPECT_EQ(r.completions, 0);

    goOperational(1);
    EXPECT_FALSE(mgr->reqsDisabled());
    EXPECT_EQ(r.completions, 1) << "the held read ran through the volume";
    EXPECT_EQ(r.io.status, kQobStatusSuccess);
    EXPECT_NE(indexOf(1, QobIoCmd::Read), io.size());

    // Each pool closes the gate at its mark and opens it again.
    harness().runOnWorker([&] {
        while (mgr->afrFree() >= NvCacheManager::kAfrGateMark) mgr->takeFreeAfr();
        EXPECT_TRUE(mgr->reqsDisabled());
        mgr->releaseAfr();
        EXPECT_FALSE(mgr->reqsDisabled());
        while (mgr->afrFree() < mgr->afrTarget()) mgr->releaseAfr();

        while (mgr->dmaFree() > NvCacheManager::kDmaLowMark) EXPECT_TRUE(mgr->getDmaReq());
        EXPECT_TRUE(mgr->reqsDisabled());
        while (mgr->dmaFree() < NvCacheManager::kDmaResumeMark - 1) mgr->putDmaReq();
        EXPECT_TRUE(mgr->reqsDisabled()) << "low until the resume mark";
        mgr->putDmaReq();
        EXPECT_FALSE(mgr->reqsDisabled());

        std::vector<NvcHostReq*> taken;
        while (NvcHostReq* h = mgr->takeHostReq()) taken.push_back(h);
        EXPECT_TRUE(mgr->reqsDisabled());
        for (NvcHostReq* h : taken) mgr->putHostReq(h);
        EXPECT_FALSE(mgr->reqsDisabled());
    });
}

TEST_F(ManagerSeamTest, AReadWhoseMiddleSegmentOnlyTheCacheHoldsTakesTheRestFromTheVolume) {
    goOperational(1);
    // Volume data: 0x11 everywhere; segment 1's newest copy is in the cache.
    HostIo w;
    submit(w, QobIoCmd::Write, 0, 3 * 8192, 0x11);
    ASSERT_EQ(w.completions, 1);
    NvCacheFrameHdr* f = cacheSegment(mgr->usableFrames - 1, 1, 0, true);

    io.clear();
    HostIo r;
    submit(r, QobIoCmd::Read, 0, 3 * 8192, 0xEE);
    ASSERT_EQ(frameIo.jobs.size(), 1u);
    EXPECT_EQ(frameIo.jobs[0].frame, f);
    EXPECT_EQ(frameIo.jobs[0].lba, 16u);
    EXPECT_EQ(frameIo.jobs[0].sectors, 16u);
    EXPECT_EQ(r.completions, 0) << "the cache's part is still out";
    // The volume read the whole span once; its middle went to the bit bucket.
    const size_t read = indexOf(1, QobIoCmd::Read);
    ASSERT_NE(read, io.size());
    EXPECT_EQ(io[read].bytes, 3u * 8192);
    EXPECT_EQ(r.buffer[0], 0x11);
    EXPECT_EQ(r.buffer[8191], 0x11);
    EXPECT_EQ(r.buffer[8192], 0xEE) << "the volume's older copy must not land where the cache serves";
    EXPECT_EQ(r.buffer[2 * 8192 - 1], 0xEE);
    EXPECT_EQ(r.buffer[2 * 8192], 0x11);

    harness().runOnWorker([&] {
        FrameIoDouble::Job job = frameIo.jobs.front();
        frameIo.jobs.pop_front();
        std::memset(r.buffer.data() + 8192, 0x22, 8192);
        job.hostReq->jobCompleted(QobIoStatus{});
    });
    harness().settle();
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.io.status, kQobStatusSuccess);
    EXPECT_EQ(mgr->hostReqsFree(), 16u);

    // With the cached copy clean and whole, the volume serves it all.
    harness().runOnWorker([&] { f->setDirty(false); });
    HostIo again;
    submit(again, QobIoCmd::Read, 0, 3 * 8192, 0);
    EXPECT_TRUE(frameIo.jobs.empty());
    EXPECT_EQ(again.completions, 1);
    EXPECT_EQ(again.buffer[8192], 0x11);
}

TEST_F(ManagerSeamTest, AWriteAroundACachedFrameIsPassedOnlyAfterItsRetirementIsDurable) {
    goOperational(1);
    NvCacheFrameHdr* f = cacheSegment(mgr->usableFrames - 1, 4, 0, false);
    layer->setMode(NvcMode::IsFailing);
    io.clear();
    HostIo w;
    submit(w, QobIoCmd::Write, 4 * 16 + 2, 4 * 512, 0x5A);
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(w.io.status, kQobStatusSuccess);
    EXPECT_TRUE(frameIo.jobs.empty()) << "a failing cache takes no new data";
    EXPECT_EQ(f->invalidMask(), nvcSectorMask(2, 4)) << "only the written sectors are retired";
    EXPECT_FALSE(f->demoting());
    const size_t volumeWrite = indexOf(1, QobIoCmd::Write);
    ASSERT_NE(volumeWrite, io.size());
    size_t logWrite = io.size();
    for (size_t i = 0; i < volumeWrite; ++i) {
        if (io[i].disk == 0 && io[i].command == QobIoCmd::Write) logWrite = i;
    }
    ASSERT_LT(logWrite, volumeWrite) << "the delta-log record reaches the cache device first";

    // A retirement that cannot be recorded fails the write and leaves the
    // volume alone.
    cacheSegment(mgr->usableFrames - 2, 6, 0, false);
    failDisk = 0;
    io.clear();
    HostIo refused;
    submit(refused, QobIoCmd::Write, 6 * 16, 512, 0x77);
    EXPECT_EQ(refused.completions, 1);
    EXPECT_EQ(refused.io.status, kQobStatusError);
    EXPECT_EQ(indexOf(1, QobIoCmd::Write), io.size());
    EXPECT_EQ(mgr->cacheLocksFree(), 16u);
}

TEST_F(ManagerSeamTest, ASynchronizeFailsWhenTheLogWriteBehindItFailsAndRecoversAfter) {
    goOperational(1);
    io.clear();
    HostIo s;
    submit(s, QobIoCmd::Synchronize, 0, 0, 0);
    EXPECT_EQ(s.completions, 1);
    EXPECT_EQ(s.io.status, kQobStatusSuccess);
    EXPECT_EQ(layer->currentFlushState(), NvCache::FlushState::Idle);

    // A log write the device refuses fails that synchronize; the next one,
    // with the device answering again, succeeds.
    harness().runOnWorker([&] {
        NvcPackedEntry e{};
        mgr->deltaLog().addFrameRecord(NvcLogRec::FrameState, 0, e);
    });
    failDisk = 0;
    HostIo bad;
    submit(bad, QobIoCmd::Synchronize, 0, 0, 0);
    EXPECT_EQ(bad.completions, 1);
    EXPECT_EQ(bad.io.status, kQobStatusError);
    failDisk = -1;
    HostIo good;
    submit(good, QobIoCmd::Synchronize, 0, 0, 0);
    EXPECT_EQ(good.io.status, kQobStatusSuccess);
}

TEST_F(ManagerSeamTest, WaitersForTheCacheLearnWhetherItCameOrNot) {
    std::vector<ULONG_PTR> told;
    auto note = [](void* list, ULONG_PTR what) { static_cast<std::vector<ULONG_PTR>*>(list)->push_back(what); };
    harness().runOnWorker([&] {
        mgr->waitOperational(QobEvent{note, &told, 7});
        mgr->waitOperational(QobEvent{note, &told, 8});
    });
    harness().settle();
    EXPECT_TRUE(told.empty()) << "parked while the cache loads";
    harness().runOnWorker([&] { mgr->setInitState(NvCacheManager::InitState::Unavailable); });
    harness().settle();
    EXPECT_EQ(told, (std::vector<ULONG_PTR>{static_cast<ULONG_PTR>(-1), static_cast<ULONG_PTR>(-1)}));
    EXPECT_EQ(mgr->state, 5);
    EXPECT_TRUE(mgr->reqsDisabled());

    told.clear();
    harness().runOnWorker([&] {
        mgr->setInitState(NvCacheManager::InitState::Loading);
        mgr->waitOperational(QobEvent{note, &told, 9});
        mgr->setInitState(NvCacheManager::InitState::Operational);
        mgr->waitOperational(QobEvent{note, &told, 10});
    });
    harness().settle();
    EXPECT_EQ(told, (std::vector<ULONG_PTR>{9, 10})) << "each with its own argument, a late one at once";
}

TEST_F(ManagerSeamTest, CleaningAFrameAnswersByItsState) {
    goOperational(1);
    NvCacheFrameHdr* clean = cacheSegment(mgr->usableFrames - 1, 8, 0, false);
    NvCacheFrameHdr* dirty = cacheSegment(mgr->usableFrames - 2, 9, 0, true);
    NvCacheFrameHdr* busy = cacheSegment(mgr->usableFrames - 3, 10, 0, true);
    harness().runOnWorker([&] {
        EXPECT_EQ(mgr->cleanFrame(clean, nullptr), NvcCleanResult::NothingToClean);
        EXPECT_EQ(mgr->cleanFrame(dirty, nullptr), NvcCleanResult::DestageQueued);
        frameIo.jobs.push_back(FrameIoDouble::Job{nullptr, busy, 0, 0, false});
        EXPECT_EQ(mgr->cleanFrame(busy, nullptr), NvcCleanResult::Busy);
        frameIo.jobs.clear();
        while (mgr->afrFree() >= NvCacheManager::kAfrGateMark) mgr->takeFreeAfr();
        EXPECT_EQ(mgr->cleanFrame(busy, nullptr), NvcCleanResult::NoResources);
        while (mgr->afrFree() < mgr->afrTarget()) mgr->releaseAfr();
        NvCacheFrameHdr* freeFrame = mgr->frameHdr(0);
        EXPECT_EQ(mgr->cleanFrame(freeFrame, nullptr), NvcCleanResult::NothingToClean);
    });
    EXPECT_EQ(frameIo.destages, (std::vector<NvCacheFrameHdr*>{dirty}));

    // Retiring every sector of a dirty frame leaves nothing to destage.
    harness().runOnWorker([&] {
        mgr->invalidateSectors(busy, 0, 16);
        EXPECT_FALSE(busy->dirty());
        EXPECT_EQ(mgr->cleanFrame(busy, nullptr), NvcCleanResult::NothingToClean);
    });
}

// Hits on a PRB of the clean area, through the layer: a read leaves it where
// it is while few idle clean frames are left, a write puts it next in line
// for the clean area; the area's marks, size and idle count stay true.
TEST_F(ManagerSeamTest, HitsInTheCleanAreaKeepItsBookkeeping) {
    goOperational(2);
    SCSI_REQUEST_BLOCK srb{};
    fromHost = &srb;  // classified: normal priority
    NvcPrbDesc* headPrb = nullptr;
    NvCacheFrameHdr* f = nullptr;
    harness().runOnWorker([&] {
        // A Host PRB beyond the clean area for it to grow into.
        mgr->movePrbToMru(NvHostIoLruList, mgr->promoBlkSet.head(FreePrbList));
        headPrb = mgr->promoBlkSet.head(NvHostIoLruList);
        ASSERT_NE(headPrb, nullptr);
        f = mgr->firstFrameOf(headPrb) + 3;
        ASSERT_TRUE(f->inCleanArea());
        ASSERT_TRUE(mgr->frameHdrSet.remove(f));
        f->segment = 40;
        f->setInvalidMask(0);
        ASSERT_TRUE(mgr->frameHdrSet.insert(f));
    });
    auto bookkeeping = [&]() -> std::string {
        std::string out;
        harness().runOnWorker([&] {
            LONG marked = 0;
            LONG idle = 0;
            bool inside = mgr->promoBlkSet.mruCleanPrb != nullptr;
            for (NvcPrbDesc* d = mgr->promoBlkSet.head(NvHostIoLruList); d != nullptr; d = mgr->promoBlkSet.next(d)) {
                NvCacheFrameHdr* first = mgr->firstFrameOf(d);
                for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
                    if (first[i].inCleanArea() != inside) out = "clean-area mark differs from the PRB's place";
                    if (inside && !first[i].dirty() && first[i].afrIndex() == 0) ++idle;
                }
                if (inside) marked += kNvcFramesPerPrb;
                if (d == mgr->promoBlkSet.mruCleanPrb) inside = false;
            }
            if (out.empty() && marked != mgr->cleanAreaSize) out = "cleanAreaSize differs";
            if (out.empty() && idle != mgr->idleCleanFrames) out = "idleCleanFrames differs";
        });
        return out;
    };
    auto finishJobs = [&] {
        harness().runOnWorker([&] {
            while (!frameIo.jobs.empty()) {
                FrameIoDouble::Job job = frameIo.jobs.front();
                frameIo.jobs.pop_front();
                job.hostReq->jobCompleted(QobIoStatus{});
            }
        });
        harness().settle();
    };
    ASSERT_EQ(bookkeeping(), "");

    HostIo r;
    submit(r, QobIoCmd::Read, 40 * 16, 8192, 0);
    ASSERT_EQ(frameIo.jobs.size(), 1u) << "the read hit the frame";
    finishJobs();
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(mgr->promoBlkSet.head(NvHostIoLruList), headPrb) << "few idle clean frames: the PRB stays";
    EXPECT_TRUE(f->inCleanArea());
    EXPECT_EQ(bookkeeping(), "");

    HostIo w;
    submit(w, QobIoCmd::Write, 40 * 16, 8192, 0x5A);
    ASSERT_EQ(frameIo.jobs.size(), 1u) << "the write hit the frame";
    EXPECT_FALSE(f->inCleanArea()) << "the written PRB left the clean area";
    finishJobs();
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(bookkeeping(), "");
    harness().runOnWorker([&] {
        NvcPrbDesc* mark = mgr->promoBlkSet.mruCleanPrb;
        ASSERT_NE(mark, nullptr);
        EXPECT_EQ(mgr->promoBlkSet.next(mark), headPrb) << "the written PRB is the next the clean area grows into";
        EXPECT_EQ(mgr->cleanAreaSize, static_cast<LONG>(2 * kNvcFramesPerPrb)) << "the area grew over another PRB";
    });
}

TEST_F(ManagerSeamTest, TheEngineBindsTheLayerBetweenThePathAndTheVolumeWhenTheManagerTakesIt) {
    goOperational(1);
    harness().runOnWorker([&] {
        mgr->clearDanglingClients();
        mgr->setInitState(NvCacheManager::InitState::Operational);
    });
    engineManager = engine().nvCacheMgr;
    engine().nvCacheMgr = mgr;
    // The volume configured Safe (the start-up without a cache engine left
    // it disabled).
    accelerated->config->cacheMode = NvcMode::Safe;
    IoPathMgr* path = accelerated->ioPath;
    auto rebuild = [&] {
        bool built = false;
        harness().runOnWorker([&] {
            path->buildIoPath(IoTargetDone{[](void* b, ULONG_PTR) { *static_cast<bool*>(b) = true; }, &built, 0});
        });
        harness().settle();
        EXPECT_TRUE(built);
    };
    rebuild();
    ASSERT_NE(path->nvCache, nullptr);
    EXPECT_NE(path->layerFlags & IoPathMgr::kNvCacheBound, 0u);
    EXPECT_EQ(path->hostIoTarget, path->nvCache) << "the cache layer sits right under the path";
    EXPECT_EQ(static_cast<IoTarget*>(mgr->client()), path->nvCache);
    EXPECT_EQ(path->volCache, nullptr);

    const ULONG decisions = mgr->classify.decisionCount;
    HostIo w;
    w.buffer.assign(4096, 0x3C);
    w.io.init();
    w.io.command = QobIoCmd::Write;
    w.io.lba = 32;
    w.io.byteCount = 4096;
    w.io.setFlatBuffer(w.buffer.data(), 4096);
    w.io.finalCallback = &HostIo::done;
    w.io.finalContext = &w;
    io.clear();
    harness().runOnWorker([&] { path->submit(&w.io); });
    harness().settle();
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(w.io.status, kQobStatusSuccess);
    EXPECT_EQ(mgr->classify.decisionCount, decisions + 1) << "the write was decided by the manager";
    EXPECT_NE(indexOf(1, QobIoCmd::Write), io.size());

    // Metadata that names another volume: the layer stays out of the chain.
    harness().runOnWorker([&] {
        mgr->clearDanglingClients();
        mgr->setInitState(NvCacheManager::InitState::Operational);
        mgr->md().image().cachedFamily = 0x0BADF00D;
        mgr->md().image().cachedVolumeId = 3;
    });
    rebuild();
    EXPECT_EQ(path->layerFlags & IoPathMgr::kNvCacheBound, 0u);
    EXPECT_NE(path->hostIoTarget, path->nvCache);
    EXPECT_EQ(mgr->client(), nullptr);
}

// The same fixture with the manager's own frame jobs in place of the
// stand-in: every byte moves between the host buffer, the SSD and the HDD
// through real jobs and transfers.
class FrameJobSeamTest : public ManagerSeamTest {
protected:
    void SetUp() override {
        sizes.cacheReqs = 256;
        sizes.activeFrameReqs = 128;
        ManagerSeamTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(mgr->frameJobs(), nullptr) << "the manager builds its frame jobs from the engine's memory";
        ASSERT_GE(mgr->afrTarget(), 2 * NvCacheManager::kAfrGateMark);
        mgr->setFrameIo(mgr->frameJobs());
    }
    std::vector<UCHAR> diskSectors(ULONG disk, ULONG64 lba, ULONG count) {
        std::vector<UCHAR> bytes(count * 512);
        harness().disk(disk).store().read(lba, count, bytes);
        return bytes;
    }
    // A write reached the segment's sectors on the HDD (its RAID metadata,
    // written when the cache is marked dirty, lies elsewhere).
    bool hddDataWritten(ULONG64 hddLba) const {
        for (const IoRecord& r : io) {
            if (r.disk == 1 && r.command == QobIoCmd::Write && r.lba < hddLba + 16 && r.lba + r.bytes / 512 > hddLba) {
                return true;
            }
        }
        return false;
    }
    static bool all(const std::vector<UCHAR>& bytes, size_t from, size_t to, UCHAR value) {
        for (size_t i = from; i < to; ++i) {
            if (bytes[i] != value) return false;
        }
        return true;
    }
};

TEST_F(FrameJobSeamTest, AWriteBackWriteLandsInItsFrameReadsHitAndADestageWritesTheVolume) {
    goOperational(1);
    constexpr ULONG kSegment = 4;
    const ULONG64 segLba = kSegment * 16ull;
    // The volume's data first, with nothing cached: it goes around the cache.
    HostIo old;
    submit(old, QobIoCmd::Write, segLba, 16 * 512, 0x11);
    ASSERT_EQ(old.completions, 1);
    ASSERT_EQ(old.io.status, kQobStatusSuccess);
    const size_t oldWrite = indexOf(1, QobIoCmd::Write);
    ASSERT_NE(oldWrite, io.size());
    const ULONG64 hddLba = io[oldWrite].lba;  // where the segment lies on the HDD

    // An empty frame keyed to the segment, as a promotion leaves it.
    const ULONG frameNo = mgr->usableFrames - 1;
    NvCacheFrameHdr* f = cacheSegment(frameNo, kSegment, 0xFFFF, false);
    const ULONG64 frameNba = mgr->md().image().layout.firstFrameNba + 16ull * frameNo;

    io.clear();
    HostIo w;
    submit(w, QobIoCmd::Write, segLba + 2, 6 * 512, 0xA5);
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(w.io.status, kQobStatusSuccess);
    EXPECT_TRUE(f->dirty()) << "write-back: the frame holds the newest copy";
    EXPECT_EQ(f->invalidMask() & nvcSectorMask(2, 6), 0u);
    EXPECT_EQ(mgr->frameCounts().dirtyFrames, 1u);
    EXPECT_FALSE(hddDataWritten(hddLba)) << "the HDD's data is not written in Performance mode";
    EXPECT_TRUE(all(deviceSectors(frameNba + 2, 6), 0, 6 * 512, 0xA5)) << "the data is in the frame on the SSD";
    EXPECT_NE(mgr->md().image().dirtyWord & kNvcDirtyBit, 0u) << "the header is marked dirty before dirty data";
    EXPECT_TRUE(all(diskSectors(1, hddLba, 16), 0, 16 * 512, 0x11));

    // The whole segment: the frame's sectors from the SSD, the rest staged
    // from the HDD; the HDD is read but never written.
    io.clear();
    HostIo r;
    submit(r, QobIoCmd::Read, segLba, 16 * 512, 0xEE);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.io.status, kQobStatusSuccess);
    EXPECT_TRUE(all(r.buffer, 0, 2 * 512, 0x11));
    EXPECT_TRUE(all(r.buffer, 2 * 512, 8 * 512, 0xA5));
    EXPECT_TRUE(all(r.buffer, 8 * 512, 16 * 512, 0x11));
    EXPECT_FALSE(hddDataWritten(hddLba));
    EXPECT_EQ(f->invalidMask(), 0u) << "the stage left the whole frame valid";

    // Now the frame holds it all: a read is a pure hit.
    const ULONG hitsBefore = mgr->hits;
    io.clear();
    HostIo hit;
    submit(hit, QobIoCmd::Read, segLba + 4, 4 * 512, 0xEE);
    EXPECT_EQ(hit.completions, 1);
    EXPECT_TRUE(all(hit.buffer, 0, 4 * 512, 0xA5));
    EXPECT_EQ(mgr->hits, hitsBefore + 1);
    EXPECT_EQ(indexOf(1, QobIoCmd::Read), io.size()) << "a hit does not touch the HDD";
    EXPECT_NE(indexOf(0, QobIoCmd::Read), io.size());

    // The destage puts the frame's data on the HDD and leaves it clean.
    int cleaned = 0;
    harness().runOnWorker([&] {
        const QobEvent done{[](void* n, ULONG_PTR) { ++*static_cast<int*>(n); }, &cleaned, 0};
        EXPECT_EQ(mgr->cleanFrame(f, &done), NvcCleanResult::DestageQueued);
    });
    harness().settle();
    EXPECT_EQ(cleaned, 1);
    EXPECT_FALSE(f->dirty());
    EXPECT_EQ(mgr->frameCounts().dirtyFrames, 0u);
    const std::vector<UCHAR> hdd = diskSectors(1, hddLba, 16);
    EXPECT_TRUE(all(hdd, 0, 2 * 512, 0x11));
    EXPECT_TRUE(all(hdd, 2 * 512, 8 * 512, 0xA5));
    EXPECT_TRUE(all(hdd, 8 * 512, 16 * 512, 0x11));
    EXPECT_EQ(mgr->afrFree(), mgr->afrTarget()) << "every frame's requests went back";
    EXPECT_EQ(mgr->hostReqsFree(), 16u);
    EXPECT_EQ(mgr->frameJobs()->destagesInProgress(), 0);
    EXPECT_EQ(mgr->frameJobs()->backingInFlight(), 0);
}

// Leaving write-back destages every dirty frame through the jobs and flushes
// the volume before the cache is Off; a dirty frame the SSD cannot give back
// ends the change in HasFailed instead, never Off over a volume missing data.
TEST_F(FrameJobSeamTest, LeavingPerformanceDestagesEverythingOrFailsWhenAFrameCannotBeRead) {
    struct Case {
        const char* name;
        bool frameUnreadable;
        short endMode;
    };
    const Case cases[] = {
        {"every frame destaged", false, NvCacheModeOff},
        {"a dirty frame the SSD cannot read", true, NvCacheModeHasFailed},
    };
    goOperational(1);
    NvCacheModeMgr* modes = mgr->modeMgr();
    ASSERT_NE(modes, nullptr);
    ULONG frameNo = mgr->usableFrames - 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
        EXPECT_EQ(layer->currentMode(), NvcMode::Performance) << "the mode manager drives the layer's mode";
        const ULONG segment = 8 + frameNo % 4;
        const ULONG64 segLba = segment * 16ull;
        HostIo old;
        harness().runOnWorker([&] { layer->setMode(NvcMode::Off); });
        submit(old, QobIoCmd::Write, segLba, 16 * 512, 0x22);
        const size_t oldWrite = indexOf(1, QobIoCmd::Write);
        ASSERT_NE(oldWrite, io.size());
        const ULONG64 hddLba = io[oldWrite].lba;
        harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
        NvCacheFrameHdr* f = cacheSegment(frameNo, segment, 0xFFFF, false);
        HostIo w;
        submit(w, QobIoCmd::Write, segLba, 16 * 512, 0xB7);
        ASSERT_EQ(w.io.status, kQobStatusSuccess);
        ASSERT_TRUE(f->dirty());
        const ULONG64 frameNba = mgr->md().image().layout.firstFrameNba + 16ull * frameNo;
        if (c.frameUnreadable) failReadFrom = frameNba;

        io.clear();
        harness().runOnWorker([&] {
            EXPECT_EQ(modes->processModeChangeCmd(NvCacheModeOff), NvcModeChange::TransitionRunning);
            EXPECT_EQ(layer->currentMode(), NvcMode::PerformanceToOff);
        });
        harness().settle();
        failReadFrom = ~0ull - 16;
        EXPECT_EQ(modes->mode(), c.endMode);
        EXPECT_EQ(layer->currentMode(), c.endMode);
        EXPECT_EQ(accelerated->config->cacheMode, static_cast<USHORT>(c.endMode)) << "the volume's configuration follows";
        EXPECT_FALSE(mgr->modeHost()->transitionCleanRunning());
        const std::vector<UCHAR> hdd = diskSectors(1, hddLba, 16);
        if (c.frameUnreadable) {
            EXPECT_TRUE(f->dirty() && f->bad()) << "the only copy stays dirty and bad";
            EXPECT_EQ(mgr->frameCounts().dirtyBadFrames, 1u);
        } else {
            EXPECT_EQ(mgr->frameCounts().dirtyFrames, 0u);
            EXPECT_TRUE(all(hdd, 0, hdd.size(), 0xB7));
            // The volume was flushed after the destage wrote it.
            const size_t write = indexOf(1, QobIoCmd::Write);
            ASSERT_NE(write, io.size());
            EXPECT_NE(indexOf(1, QobIoCmd::Synchronize, write), io.size());
        }
        EXPECT_EQ(mgr->afrFree(), mgr->afrTarget());
        --frameNo;
    }
}

// The test's cache has fewer PRBs than promotion keeps free (16), so the
// decision never promotes here: a miss is served by the HDD alone. Frames
// promoted as the decision does (LruManager::promoteSegment) then go through
// the real jobs: a read stages them from the HDD and is served, the same read
// again is all hits and leaves the HDD alone; a write lands in new frames,
// held back from the HDD in Performance and written through in Safe.
TEST_F(FrameJobSeamTest, PromotedFramesAreStagedOnceThenRepeatedReadsHitAndWritesLandInThem) {
    goOperational(1);
    SCSI_REQUEST_BLOCK srb{};
    fromHost = &srb;

    // The volume's data, written with the cache off.
    constexpr ULONG kFirstSeg = 20;
    const ULONG64 base = kFirstSeg * 16ull;
    HostIo old;
    harness().runOnWorker([&] { layer->setMode(NvcMode::Off); });
    submit(old, QobIoCmd::Write, base, 64 * 16 * 512, 0x11);
    ASSERT_EQ(old.io.status, kQobStatusSuccess);
    const size_t oldWrite = indexOf(1, QobIoCmd::Write);
    ASSERT_NE(oldWrite, io.size());
    const ULONG64 hddOffset = io[oldWrite].lba - base;
    harness().runOnWorker([&] { layer->setMode(NvcMode::Performance); });

    // A read across three segments, neither starting nor ending on a boundary.
    const ULONG hitsBefore = mgr->hits;
    ASSERT_LE(mgr->promoBlkSet.lists[FreePrbList].count, NvcPromotionInputs::kMinFreePrbs);
    io.clear();
    HostIo small;
    submit(small, QobIoCmd::Read, base + 4, 40 * 512, 0xEE);
    ASSERT_EQ(small.io.status, kQobStatusSuccess);
    EXPECT_TRUE(all(small.buffer, 0, small.buffer.size(), 0x11));
    EXPECT_EQ(mgr->frameHdrSet.lookup(kFirstSeg), nullptr) << "too few free PRBs: nothing promoted";
    EXPECT_NE(indexOf(1, QobIoCmd::Read), io.size()) << "the HDD served it";

    harness().runOnWorker([&] {
        for (ULONG seg = kFirstSeg; seg < kFirstSeg + 3; ++seg) {
            ASSERT_NE(mgr->promoteSegment(seg, NvHostIoLruList, false), nullptr);
        }
    });
    io.clear();
    HostIo miss;
    submit(miss, QobIoCmd::Read, base + 4, 40 * 512, 0xEE);
    EXPECT_EQ(miss.completions, 1);
    ASSERT_EQ(miss.io.status, kQobStatusSuccess);
    EXPECT_TRUE(all(miss.buffer, 0, miss.buffer.size(), 0x11));
    EXPECT_EQ(mgr->hits, hitsBefore + 3) << "the frames are keyed to the segments";
    EXPECT_NE(indexOf(1, QobIoCmd::Read), io.size()) << "their sectors were staged from the HDD";
    for (ULONG seg = kFirstSeg; seg < kFirstSeg + 3; ++seg) {
        NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(seg);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->invalidMask(), 0u) << "the stage filled the whole frame";
        EXPECT_FALSE(f->dirty());
        EXPECT_EQ(mgr->prbOf(f), mgr->promoBlkSet.active[NvHostIoLruList].prb);
    }

    io.clear();
    HostIo again;
    submit(again, QobIoCmd::Read, base + 4, 40 * 512, 0xEE);
    EXPECT_EQ(again.completions, 1);
    EXPECT_EQ(again.io.status, kQobStatusSuccess);
    EXPECT_TRUE(all(again.buffer, 0, again.buffer.size(), 0x11));
    EXPECT_EQ(mgr->hits, hitsBefore + 6) << "every segment was a hit";
    EXPECT_EQ(indexOf(1, QobIoCmd::Read), io.size()) << "the frames hold it all: the HDD is not read";

    struct Case {
        const char* name;
        LONG mode;
        ULONG segment;
        bool dirty;
    };
    const Case cases[] = {
        {"Performance", NvcMode::Performance, kFirstSeg + 10, true},
        {"Safe", NvcMode::Safe, kFirstSeg + 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness().runOnWorker([&] { layer->setMode(c.mode); });
        const ULONG64 lba = c.segment * 16ull;
        harness().runOnWorker([&] {
            for (ULONG seg = c.segment; seg < c.segment + 2; ++seg) {
                ASSERT_NE(mgr->promoteSegment(seg, NvHostIoLruList, false), nullptr);
            }
        });
        io.clear();
        HostIo w;
        submit(w, QobIoCmd::Write, lba + 8, 16 * 512, 0xC3);  // half of two segments
        EXPECT_EQ(w.completions, 1);
        ASSERT_EQ(w.io.status, kQobStatusSuccess);
        bool hddWritten = false;
        for (const IoRecord& r : io) {
            if (r.disk == 1 && r.command == QobIoCmd::Write && r.lba == hddOffset + lba + 8) hddWritten = true;
        }
        EXPECT_EQ(hddWritten, !c.dirty);
        for (ULONG seg = c.segment; seg < c.segment + 2; ++seg) {
            NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(seg);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->dirty(), c.dirty);
            EXPECT_EQ(f->invalidMask(), seg == c.segment ? nvcSectorMask(0, 8) : nvcSectorMask(8, 8))
                << "only the written sectors are valid";
        }
        HostIo r;
        submit(r, QobIoCmd::Read, lba, 32 * 512, 0xEE);
        ASSERT_EQ(r.io.status, kQobStatusSuccess);
        EXPECT_TRUE(all(r.buffer, 0, 8 * 512, 0x11));
        EXPECT_TRUE(all(r.buffer, 8 * 512, 24 * 512, 0xC3));
        EXPECT_TRUE(all(r.buffer, 24 * 512, 32 * 512, 0x11));
    }
    EXPECT_EQ(mgr->afrFree(), mgr->afrTarget()) << "every frame's requests went back";
    EXPECT_EQ(mgr->hostReqsFree(), 16u);
}

// A full hit moves its whole PRB to the HiPri list. Frames dirty there are
// as much the only copy of their data as on the Host list: the cache's
// dirty figure counts them, and leaving Performance destages them, so the
// volume holds every written block once the cache is Off.
TEST_F(FrameJobSeamTest, DirtyFramesAHitMovedToTheHiPriListAreCountedAndDestaged) {
    goOperational(1);
    NvCacheModeMgr* modes = mgr->modeMgr();
    ASSERT_NE(modes, nullptr);
    SCSI_REQUEST_BLOCK srb{};
    constexpr ULONG kFirstSeg = 60;
    constexpr ULONG kWritten = 4;
    const ULONG64 base = kFirstSeg * 16ull;
    fromHost = nullptr;
    HostIo old;
    harness().runOnWorker([&] { layer->setMode(NvcMode::Off); });
    submit(old, QobIoCmd::Write, base, kWritten * 16 * 512, 0x11);
    ASSERT_EQ(old.io.status, kQobStatusSuccess);
    const size_t oldWrite = indexOf(1, QobIoCmd::Write);
    ASSERT_NE(oldWrite, io.size());
    const ULONG64 hddLba = io[oldWrite].lba;
    harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });

    // A whole PRB of promoted segments, closed onto the Host list.
    NvcPrbDesc* prb = nullptr;
    harness().runOnWorker([&] {
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            NvCacheFrameHdr* f = mgr->promoteSegment(kFirstSeg + i, NvHostIoLruList, false);
            ASSERT_NE(f, nullptr);
            if (i == 0) prb = mgr->prbOf(f);
        }
    });
    ASSERT_NE(prb, nullptr);
    ASSERT_EQ(prb->listType(), static_cast<ULONG>(NvHostIoLruList));
    ASSERT_NE(mgr->promoBlkSet.active[NvHostIoLruList].prb, prb);

    fromHost = &srb;  // classified: normal priority
    HostIo w;
    submit(w, QobIoCmd::Write, base, kWritten * 16 * 512, 0xB7);
    ASSERT_EQ(w.completions, 1);
    ASSERT_EQ(w.io.status, kQobStatusSuccess);
    EXPECT_EQ(prb->listType(), static_cast<ULONG>(NvHiPriLruList)) << "a full normal hit moves the PRB";
    for (ULONG i = 0; i < kWritten; ++i) {
        const NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(kFirstSeg + i);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->dirty());
        EXPECT_EQ(f->frameType(), static_cast<ULONG>(NvHiPriLruList));
    }
    EXPECT_EQ(mgr->frameCounts().dirtyFrames, kWritten);
    EXPECT_EQ(mgr->dirtySegments(), kWritten) << "the dirty figure counts the HiPri list's frames";
    EXPECT_EQ(prb->dirtyFrames(), kWritten);
    EXPECT_EQ(mgr->dirtyHostPrbs, 0u) << "the Host list's dirty-PRB figure is the Host list's alone";

    io.clear();
    harness().runOnWorker([&] {
        EXPECT_EQ(modes->processModeChangeCmd(NvCacheModeOff), NvcModeChange::TransitionRunning);
    });
    harness().settle();
    EXPECT_EQ(modes->mode(), NvCacheModeOff);
    EXPECT_EQ(mgr->frameCounts().dirtyFrames, 0u);
    EXPECT_EQ(mgr->dirtySegments(), 0u);
    EXPECT_EQ(prb->dirtyFrames(), 0u);
    const std::vector<UCHAR> hdd = diskSectors(1, hddLba, kWritten * 16);
    EXPECT_TRUE(all(hdd, 0, hdd.size(), 0xB7)) << "every written block is on the volume";
    EXPECT_EQ(mgr->afrFree(), mgr->afrTarget());
}

// The idle clean count of the clean area over the real frame jobs: a write
// hit takes its PRB out of the area and next in line for it; when the area
// grows over it again, the frame's destage runs and, once its requests are
// let go, the frame counts as idle clean like the rest of the area, so the
// count the promotion waits for comes back in full.
TEST_F(FrameJobSeamTest, TheCleanAreaRegrownOverAWrittenFrameCountsItIdleOnceItsDestageEnds) {
    goOperational(2);
    NvCacheModeMgr* modes = mgr->modeMgr();
    ASSERT_NE(modes, nullptr);
    harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
    NvCacheFrameHdr* f = nullptr;
    NvcPrbDesc* prb = nullptr;
    harness().runOnWorker([&] {
        prb = mgr->promoBlkSet.head(NvHostIoLruList);
        ASSERT_NE(prb, nullptr);
        f = mgr->firstFrameOf(prb) + 3;
        ASSERT_TRUE(f->inCleanArea());
        ASSERT_TRUE(mgr->frameHdrSet.remove(f));
        f->segment = 40;
        f->setInvalidMask(0);
        ASSERT_TRUE(mgr->frameHdrSet.insert(f));
    });
    // Clean frames of the area without frame requests, as the manager counts them.
    auto idleInArea = [&] {
        LONG idle = 0;
        harness().runOnWorker([&] {
            for (ULONG n = 0; n < mgr->usableFrames; ++n) {
                const NvCacheFrameHdr* h = mgr->frameHdr(n);
                if (h->inCleanArea() && !h->dirty() && h->afrIndex() == 0) ++idle;
            }
        });
        return idle;
    };
    const LONG full = static_cast<LONG>(2 * kNvcFramesPerPrb);
    ASSERT_EQ(mgr->idleCleanFrames, full);

    HostIo r;
    submit(r, QobIoCmd::Read, 40 * 16, 8192, 0);
    ASSERT_EQ(r.io.status, kQobStatusSuccess);
    EXPECT_EQ(mgr->idleCleanFrames, full) << "a read's requests come and go";

    HostIo w;
    submit(w, QobIoCmd::Write, 40 * 16, 8192, 0x5A);
    ASSERT_EQ(w.io.status, kQobStatusSuccess);
    ASSERT_TRUE(f->dirty());
    EXPECT_FALSE(f->inCleanArea()) << "the written PRB left the clean area";
    EXPECT_EQ(mgr->promoBlkSet.next(mgr->promoBlkSet.mruCleanPrb), prb) << "next in line for it";
    EXPECT_EQ(mgr->idleCleanFrames, idleInArea());

    // The area grows over it (as the power-savings manager's clean does):
    // the dirty frame is destaged, and counted idle when its requests go.
    int destaged = 0;
    harness().runOnWorker([&] {
        ULONG queued = 0;
        const QobEvent done{[](void* n, ULONG_PTR) { ++*static_cast<int*>(n); }, &destaged, 0};
        while (mgr->owedCleanPrbs > 0 && mgr->incCleanAreaOnePrb(queued, &done)) --mgr->owedCleanPrbs;
        if (!f->inCleanArea()) ASSERT_TRUE(mgr->incCleanAreaOnePrb(queued, &done));
        EXPECT_EQ(queued, 1u);
    });
    harness().settle();
    EXPECT_EQ(destaged, 1);
    EXPECT_FALSE(f->dirty());
    EXPECT_TRUE(f->inCleanArea());
    EXPECT_EQ(mgr->cleanAreaSize, full);
    EXPECT_EQ(idleInArea(), full);
    EXPECT_EQ(mgr->idleCleanFrames, full) << "the regrown area's frames are all idle clean again";
    EXPECT_EQ(mgr->afrFree(), mgr->afrTarget());
}

// Promotion hands out the active PRB's frames in order; the PRB that runs
// out is closed and the next free one takes its place, and clean Host PRBs
// are evicted (recorded, by way of the Uncommitted list) to keep PRBs free.
TEST_F(ManagerSeamTest, PromotionFillsTheActivePrbThenClosesItAndEvictsCleanPrbs) {
    goOperational(1);
    ULONG segment = 1000;
    NvCacheFrameHdr* firstFrame = nullptr;
    NvcPrbDesc* firstPrb = nullptr;
    harness().runOnWorker([&] {
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            NvCacheFrameHdr* f = mgr->promoteSegment(segment++, NvHostIoLruList, false);
            ASSERT_NE(f, nullptr);
            if (i == 0) {
                firstFrame = f;
                firstPrb = mgr->prbOf(f);
            }
            EXPECT_EQ(f, firstFrame + i) << "frames go out in order";
            EXPECT_EQ(f->invalidMask(), 0xFFFFu);
            EXPECT_EQ(mgr->frameHdrSet.lookup(f->segment), f);
        }
        EXPECT_NE(mgr->promoBlkSet.active[NvHostIoLruList].prb, firstPrb) << "the exhausted PRB was closed at once";
        EXPECT_EQ(firstPrb->listType(), static_cast<ULONG>(NvHostIoLruList));
        EXPECT_EQ(mgr->promoteSegment(1000, NvHostIoLruList, false), nullptr) << "a cached segment is not promoted";
    });
    harness().settle();

    // Use up the free PRBs: the full ones are clean, so closing a PRB evicts
    // them, the least recently used first, never a dirty one.
    harness().runOnWorker([&] {
        NvCacheFrameHdr* dirty = firstFrame + 5;
        dirty->setDirty(true);
        mgr->adjustPrbDirty(dirty, true);
        const ULONG target = mgr->freePrbTarget();
        ULONG evictedSeen = 0;
        for (int guard = 0; guard < 64 && evictedSeen == 0; ++guard) {
            for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
                if (mgr->promoteSegment(segment++, NvHostIoLruList, false) == nullptr) break;
            }
            evictedSeen = mgr->promoBlkSet.lists[UncommittedPrbList].count;
        }
        ASSERT_GT(evictedSeen, 0u) << "clean PRBs were evicted";
        EXPECT_LE(mgr->promoBlkSet.lists[FreePrbList].count, target) << "nothing is evicted while enough are free";
        EXPECT_EQ(firstPrb->listType(), static_cast<ULONG>(NvHostIoLruList)) << "the PRB with a dirty frame stays";
        EXPECT_EQ(mgr->frameHdrSet.lookup(dirty->segment), dirty);
        dirty->setDirty(false);
        mgr->adjustPrbDirty(dirty, false);
    });
    harness().settle();
}

}  // namespace
}  // namespace nvmgrtest
