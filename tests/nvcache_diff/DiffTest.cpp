// The cache against a reference model, over the real engine: the cache
// device is a volume on an SSD, the accelerated volume one on an HDD, both
// harness drives whose stores keep a volatile write cache. The manager runs
// its own frame jobs, the mode manager its own transitions. A seeded stream
// of writes, reads and flushes, a few requests at a time on disjoint ranges,
// runs in Safe and Performance mode and through every transition, while the
// drives fail some requests (media errors, failed writes, time-outs).
//
// What must hold: each request completes exactly once; every read that
// succeeds returns what the model says the host last wrote successfully
// (sectors whose write failed may hold anything); without faults nothing
// fails; and a cache that reached Off holds no dirty frame while the volume
// alone returns the model's data.
//
// The frames caching the region are keyed by the test as a promotion leaves
// them (empty and clean); what happens to them after that is the cache's.
//
// HBX_NVC_DIFF_ROUNDS raises the number of rounds per seed and
// HBX_NVC_DIFF_SEED picks one seed; a failure names its seed.
#include "nvcache_diff/DiffFixture.h"

namespace nvdifftest {
namespace {

// The host is told a write-back write succeeded before its data reaches the
// SSD; when that write then fails, the data is lost: reads of the frame fail
// (never the volume's older data), the volume's next flush fails (once), and
// leaving Performance cannot end Off over it.
TEST_F(DiffTest, ACacheWriteFailingAfterEarlyCompletionLosesTheFrameLoudly) {
    struct Case {
        const char* name;
        USHORT detail;
    };
    const Case cases[] = {
        {"media error", QobIoDetail::MediumError},
        {"time-out", QobIoDetail::TimeOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A machine of its own for each case.
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        version.assign(kSectors, 0);
        harness().runOnWorker([&] { modes->resumeAt(NvCacheModeOff); });
        auto run = [&](UCHAR command, ULONG64 lba, ULONG sectors) {
            auto q = std::make_unique<Request>();
            start(*q, command, lba, sectors);
            harness().settle();
            EXPECT_EQ(q->completions, 1);
            return q;
        };
        run(QobIoCmd::Write, 5 * 16, 16);  // the volume's copy: write 1
        harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
        keyFrames();
        const NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(5);
        ASSERT_NE(f, nullptr);
        const ULONG64 frameNba = mgr->md().image().layout.firstFrameNba + 16ull * mgr->frameNumber(f);

        // The frame's data write fails; the host's write completes first.
        failDetail = c.detail;
        bool failed = false;
        failIf = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
            if (disk.index() != 0 || r.command != QobIoCmd::Write || failed) return false;
            const bool hit = r.lba < kCacheVolumeOffset + frameNba + 16 && r.lba + r.byteCount / 512 > kCacheVolumeOffset + frameNba;
            failed = failed || hit;
            return hit;
        };
        auto write = run(QobIoCmd::Write, 5 * 16 + 4, 8);
        EXPECT_TRUE(failed) << "the frame's write reached the SSD";
        EXPECT_EQ(write->io.status, kQobStatusSuccess) << "completed early";
        failIf = nullptr;
        EXPECT_TRUE(f->dirty() && f->bad());

        auto read = run(QobIoCmd::Read, 5 * 16, 16);
        EXPECT_NE(read->io.status, kQobStatusSuccess) << "the lost sectors must not read as the volume's copy";
        auto flush = run(QobIoCmd::Synchronize, 0, 0);
        EXPECT_NE(flush->io.status, kQobStatusSuccess) << "the flush after the loss reports it";
        auto again = run(QobIoCmd::Synchronize, 0, 0);
        EXPECT_EQ(again->io.status, kQobStatusSuccess) << "only once";

        harness().runOnWorker([&] { modes->processModeChangeCmd(NvCacheModeOff); });
        harness().settle();
        EXPECT_EQ(modes->mode(), NvCacheModeHasFailed) << "the lost frame is still dirty";
    }
}

// An early-completed write is on no medium yet: a flush after it completes
// only once the frame's data is written, and then holds it.
TEST_F(DiffTest, AFlushAfterAnEarlyCompletedWriteWaitsForItsCacheWrite) {
    harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
    keyFrames();
    const NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(6);
    ASSERT_NE(f, nullptr);
    const ULONG64 frameNba = mgr->md().image().layout.firstFrameNba + 16ull * mgr->frameNumber(f);
    holdIf = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
        return disk.index() == 0 && r.command == QobIoCmd::Write && r.lba < kCacheVolumeOffset + frameNba + 16 &&
               r.lba + r.byteCount / 512 > kCacheVolumeOffset + frameNba;
    };
    Request write;
    start(write, QobIoCmd::Write, 6 * 16 + 2, 4);
    harness().settle();
    ASSERT_EQ(write.completions, 1) << "completed early";
    EXPECT_EQ(write.io.status, kQobStatusSuccess);
    const std::vector<QobIoReq*> held = harness().held();
    ASSERT_EQ(held.size(), 1u) << "the frame's write is still out";
    holdIf = nullptr;

    Request flush;
    start(flush, QobIoCmd::Synchronize, 0, 0);
    harness().settle();
    EXPECT_EQ(flush.completions, 0) << "the flush waits for the cache write";
    harness().serveHeld(held[0]);
    harness().settle();
    EXPECT_EQ(flush.completions, 1);
    EXPECT_EQ(flush.io.status, kQobStatusSuccess);
    std::vector<UCHAR> onDevice(4 * 512);
    harness().disk(0).store().read(kCacheVolumeOffset + frameNba + 2, 4, onDevice);
    EXPECT_EQ(onDevice, write.buffer) << "the data the host gave is in the frame";
    EXPECT_EQ(harness().disk(0).store().unflushedSectors(), 0u) << "and on the medium";
}

ULONG firstSeed() { return envNumber("HBX_NVC_DIFF_SEED", 0x5EED); }

TEST_F(DiffTest, EveryModeAndTransitionWithoutFaultsAgreesWithTheModel) {
    runSeed(firstSeed(), nullptr);
    EXPECT_GT(runsStarted, 0u) << "hits on consecutive frames were served by multi-frame jobs";
}

// Media errors on the SSD make frames bad, and a write-back write that fails
// after its early completion loses its frame: either ends the cache in
// HasFailed before the transitions are through. Read time-outs and the HDD's
// read errors leave it usable, so that run must reach the end.
TEST_F(DiffTest, EveryModeAndTransitionWithFaultsNeverReturnsWrongData) {
    struct Case {
        FaultProfile faults;
        bool mustFinish;
    };
    const Case cases[] = {
        {{"media errors, failed writes and time-outs", 20, 20, 10, true, 10}, false},
        {{"read time-outs and HDD read errors", 0, 0, 30, false, 20}, true},
    };
    ULONG seed = firstSeed() + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.name);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        runSeed(seed++, &c.faults);
        EXPECT_GT(faultsInjected, 0u) << "the profile injected nothing";
        if (c.mustFinish) {
            EXPECT_EQ(stepsDone, 9u);
            EXPECT_EQ(modes->mode(), NvCacheModeOff);
        }
    }
}

}  // namespace
}  // namespace nvdifftest
