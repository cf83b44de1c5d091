// Bandwidth aggregation in the caching decision over the real engine: the
// registry's profile is read when the engine binds the layer, and each host
// request then asks the detector whether the backing drive should serve it.
#include "nvcache_power/CacheSeamFixture.h"

namespace nvcseam {
namespace {

// AggrDisable, AggrFastRd, AggrFastWr, AggrSlowRd, AggrSlowWr, AggrUseSlowFirstRd, AggrUseSlowFirstWr.
constexpr ULONG kAggrParams = 59;

struct Case {
    const char* name;
    ULONG disable;
    ULONG slowFirst;  // both directions
    bool dirtyHit;
    bool readFromBacking;   // the hit read went to the HDD, not to a frame job
    bool writeToBacking;    // the hit write went around the cache to the HDD
    bool dirtyHitCleaned;   // a destage of the dirty hit was queued
};

class AggrSeamTest : public CacheSeamTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        MdTest::SetUp();
        const Case& c = GetParam();
        parameters[kAggrParams] = c.disable;
        for (ULONG i = 1; i <= 4; ++i) parameters[kAggrParams + i] = 100;  // sectors in flight
        parameters[kAggrParams + 5] = c.slowFirst;
        parameters[kAggrParams + 6] = c.slowFirst;
        boot();
    }
};

TEST_P(AggrSeamTest, TheDecisionSendsHitsWhereTheProfileSays) {
    const Case& c = GetParam();
    cacheSegment(2, c.dirtyHit);
    io.clear();
    HostIo r;
    submit(r, QobIoCmd::Read, 32, 4096);
    EXPECT_EQ(count(kHdd, QobIoCmd::Read) == 1, c.readFromBacking);
    EXPECT_EQ(frameIo.jobs.size() == 1, !c.readFromBacking);
    EXPECT_EQ(frameIo.destages.size() == 1, c.dirtyHitCleaned);
    harness().runOnWorker([&] {
        while (!frameIo.jobs.empty()) {
            frameIo.jobs.front().hostReq->jobCompleted(QobIoStatus{});
            frameIo.jobs.pop_front();
        }
    });
    harness().settle();
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.io.status, kQobStatusSuccess);

    if (c.dirtyHit) return;  // a write over a dirty frame is the cache's in every case
    io.clear();
    HostIo w;
    submit(w, QobIoCmd::Write, 32, 4096);
    EXPECT_EQ(count(kHdd, QobIoCmd::Write) >= 1, c.writeToBacking);
    EXPECT_EQ(frameIo.jobs.size() == 1, !c.writeToBacking);
    harness().runOnWorker([&] {
        while (!frameIo.jobs.empty()) {
            frameIo.jobs.front().hostReq->jobCompleted(QobIoStatus{});
            frameIo.jobs.pop_front();
        }
    });
    harness().settle();
    EXPECT_EQ(w.completions, 1);
}

// A full hit ages its PRB whichever drive serves it: a read the backing
// drive takes for aggregation moves it to the HiPri list as a cache read does.
TEST_P(AggrSeamTest, AHitReadAgesItsPrbWhicheverDriveServesIt) {
    const Case& c = GetParam();
    NvcPrbDesc* prb = nullptr;
    harness().runOnWorker([&] {
        prb = mgr->promoBlkSet.head(FreePrbList);
        ASSERT_NE(prb, nullptr);
        mgr->movePrbToMru(NvHostIoLruList, prb);
        NvCacheFrameHdr* f = mgr->firstFrameOf(prb);
        ASSERT_TRUE(mgr->frameHdrSet.remove(f));
        f->segment = 2;
        f->setInvalidMask(0);
        f->setDirty(c.dirtyHit);
        ASSERT_TRUE(mgr->frameHdrSet.insert(f));
        mgr->recountPrbDirty(prb);
    });
    ASSERT_NE(prb, nullptr);
    io.clear();
    HostIo r;
    r.buffer.assign(4096, 0);
    r.io.init();
    r.io.command = QobIoCmd::Read;
    r.io.lba = 32;
    r.io.byteCount = 4096;
    SCSI_REQUEST_BLOCK srb{};
    r.io.hostRequest = &srb;  // classified: normal priority
    r.io.setFlatBuffer(r.buffer.data(), 4096);
    r.io.finalCallback = &HostIo::done;
    r.io.finalContext = &r;
    harness().runOnWorker([&] { path->submit(&r.io); });
    harness().settle();
    EXPECT_EQ(count(kHdd, QobIoCmd::Read) == 1, c.readFromBacking);
    harness().runOnWorker([&] {
        while (!frameIo.jobs.empty()) {
            frameIo.jobs.front().hostReq->jobCompleted(QobIoStatus{});
            frameIo.jobs.pop_front();
        }
    });
    harness().settle();
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(prb->listType(), static_cast<ULONG>(NvHiPriLruList));
    EXPECT_EQ(mgr->firstFrameOf(prb)->frameType(), static_cast<ULONG>(NvHiPriLruList));
}

// The registry profile's figures leave both drives room; prefer-slow decides.
INSTANTIATE_TEST_SUITE_P(Profiles, AggrSeamTest,
                         ::testing::Values(Case{"CacheFirst", 0, 0, false, false, false, false},
                                           Case{"BackingFirst", 0, 1, false, true, true, false},
                                           Case{"BackingFirstDirtyHit", 0, 1, true, false, false, true},
                                           Case{"Disabled", 1, 1, false, false, false, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvcseam
