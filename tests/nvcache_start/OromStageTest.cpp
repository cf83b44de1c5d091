// Staging of the frames the boot firmware's log promoted, over the engine's
// own cache manager: a cache device volume on an SSD and a write-back
// accelerated volume on an HDD. The frames are promoted as the log pass
// promotes them (boot-firmware frames with nothing valid) and handed to the
// manager through the same entry the pass's end uses; everything after that
// (the boot phase ending, the idle clock, the stage jobs, the tick) is the
// engine's own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvcache_start/CacheEngineTest.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcBootLog.h"
#include "raid/nvcache/NvcJobBridge.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace nvoromtest {
namespace {

constexpr ULONG kFirstSegment = 2000;
constexpr ULONG kSegments = 40;  // more than the stages one walk keeps in flight
constexpr ULONG kFrameBytes = kNvcSectorsPerFrame * 512;

class OromStageTest : public nvstarttest::CacheEngineTest {
protected:
    void SetUp() override {
        CacheEngineTest::SetUp();
        addCacheMachine(readtest::kDiskSectors, nvmdtest::kCacheVolumeSectors);
        startCacheEngine();
        if (HasFatalFailure()) return;
        ASSERT_NE(manager()->client(), nullptr) << "the accelerated volume's chain carries the cache";
    }

    // The segments promoted as the log pass promotes missing ones, and the
    // pass's result handed over.
    void promoteFromBootLog() {
        NvCacheManager* m = manager();
        harness().runOnWorker([&] {
            for (ULONG s = 0; s < kSegments; ++s) {
                NvCacheFrameHdr* f = m->promoteSegment(kFirstSegment + s, NvOromLruList, false);
                ASSERT_NE(f, nullptr);
                ASSERT_EQ(f->invalidMask(), 0xFFFFu) << "promoted with nothing loaded";
            }
            NvcBootLogCounts counts{};
            counts.missed = kSegments;
            counts.inserted = kSegments;
            counts.staging = true;
            m->bootLogProcessed(counts);
        });
    }
    ULONG invalidMaskOf(ULONG segment) {
        ULONG mask = 0xFFFFFFFF;
        harness().runOnWorker([&] {
            const NvCacheFrameHdr* f = manager()->frameHdrSet.lookup(segment);
            if (f != nullptr) mask = f->invalidMask();
        });
        return mask;
    }
    ULONG framesStillInvalid() {
        ULONG n = 0;
        for (ULONG s = 0; s < kSegments; ++s) n += invalidMaskOf(kFirstSegment + s) != 0 ? 1 : 0;
        return n;
    }
    bool stagingPending() {
        bool pending = false;
        harness().runOnWorker([&] { pending = manager()->oromStagingPending(); });
        return pending;
    }
    ULONG64 stat(ULONG offset) {
        ULONG64 v = 0;
        harness().runOnWorker([&] { v = manager()->stats_.get(offset); });
        return v;
    }
    // A statistics field as management reads it.
    ULONG field(ULONG id) {
        ULONG v = 0;
        harness().runOnWorker([&] {
            NvCacheStatsLive live{};
            NvCacheStats* s = manager()->statistics(&live);
            EXPECT_EQ(s->getField(id, live, &v), kNvcFieldOk);
        });
        return v;
    }

    static void countWipe(void* n, ULONG_PTR) { ++*static_cast<int*>(n); }

    // Where a used cache stands (idle cleaning waits for a cache that has
    // filled and a clean area above its marks): a host read lets the
    // classifier see that no frame is wholly invalid, and one clean PRB of
    // cached segments joins the clean area.
    void bringToAFilledCache() {
        std::vector<UCHAR> read(4096);
        ASSERT_EQ(hostIo(QobIoCmd::Read, 1024, read), kQobStatusSuccess);
        NvCacheManager* m = manager();
        harness().runOnWorker([&] {
            NvcPrbDesc* prb = m->promoBlkSet.head(FreePrbList);
            ASSERT_NE(prb, nullptr);
            ASSERT_TRUE(m->movePrbToMru(NvHostIoLruList, prb));
            NvCacheFrameHdr* first = m->firstFrameOf(prb);
            ULONG segment = 128;
            for (ULONG i = 0; i < kNvcFramesPerPrb; ++i, ++segment) {
                while (m->frameHdrSet.lookup(segment) != nullptr) ++segment;
                m->frameHdrSet.remove(&first[i]);
                first[i].segment = segment;
                first[i].setFrameType(NvHostIoLruList);
                first[i].setInvalidMask(0);
                ASSERT_TRUE(m->frameHdrSet.insert(&first[i]));
            }
            m->recountPrbDirty(prb);
            ULONG queued = 0;
            ASSERT_TRUE(m->incCleanAreaOnePrb(queued, nullptr));
        });
    }
    // A Host frame holding `segment` whole and dirty, its data on the device.
    void dirtyFrame(ULONG segment, const std::vector<UCHAR>& data) {
        NvCacheManager* m = manager();
        ULONG number = 0;
        harness().runOnWorker([&] {
            NvcPrbDesc* prb = m->promoBlkSet.head(FreePrbList);
            ASSERT_NE(prb, nullptr);
            ASSERT_TRUE(m->movePrbToMru(NvHostIoLruList, prb));
            NvCacheFrameHdr* frame = m->firstFrameOf(prb);
            number = m->frameNumber(frame);
            m->frameHdrSet.remove(frame);
            frame->segment = segment;
            frame->setFrameType(NvHostIoLruList);
            frame->setInvalidMask(0);
            frame->setDirty(true);
            ASSERT_TRUE(m->frameHdrSet.insert(frame));
            m->recountPrbDirty(prb);
        });
        putDeviceSectors(m->md().image().layout.firstFrameNba + ULONG64{number} * kNvcSectorsPerFrame, data);
    }
    ULONG dirtyAfterTicks(int n) {
        NvCacheManager* m = manager();
        for (int i = 0; i < n; ++i) {
            harness().runOnWorker([&] { m->tick(); });
            harness().settle(100'000);
        }
        ULONG dirty = 0;
        harness().runOnWorker([&] { dirty = m->dirtySegments(); });
        return dirty;
    }

    // Reads of the backing volume's disk since `from`.
    ULONG hddReadsSince(size_t from) {
        ULONG n = 0;
        const auto& records = harness().diskIos();
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i].disk == 1 && records[i].command == QobIoCmd::Read) ++n;
        }
        return n;
    }
};

TEST_F(OromStageTest, PromotedFramesAreStagedOnceTheBootPhaseEndsAndThenReadAsHits) {
    fillBackingVolume(kFirstSegment, kSegments);
    promoteFromBootLog();
    EXPECT_TRUE(stagingPending());

    // The boot phase (a minute) and the idle time staging waits for (65 s)
    // both have to pass.
    harness().advanceSeconds(50);
    harness().settle(2'000'000);
    EXPECT_EQ(framesStillInvalid(), kSegments) << "nothing is staged during the boot phase";
    harness().advanceSeconds(20);
    harness().settle(20'000'000);
    EXPECT_EQ(framesStillInvalid(), 0u) << "every promoted frame was staged";
    EXPECT_FALSE(stagingPending()) << "the walk reached the list's end";
    harness().runOnWorker([&] { EXPECT_EQ(manager()->client()->stagesInFlight(), 0); });
    EXPECT_EQ(field(747), kSegments) << "newly staged, as management reads it";
    EXPECT_EQ(field(748), 0u) << "none that could not be staged";

    // The cache device holds the volume's data for each frame...
    for (ULONG s = 0; s < kSegments; s += 13) {
        ULONG64 nba = 0;
        harness().runOnWorker([&] {
            NvCacheManager* m = manager();
            nba = m->md().image().layout.firstFrameNba +
                  ULONG64{m->frameNumber(m->frameHdrSet.lookup(kFirstSegment + s))} * kNvcSectorsPerFrame;
        });
        EXPECT_EQ(deviceSectors(nba, kNvcSectorsPerFrame), pattern(kFrameBytes, kFirstSegment + s)) << "segment " << s;
    }
    // ...and the host reads it from there: whole hits, the HDD not read.
    const ULONG64 hitsBefore = stat(NvcStat::ReadHits);
    const size_t from = harness().diskIos().size();
    for (ULONG s = 0; s < kSegments; s += 7) {
        std::vector<UCHAR> data(kFrameBytes);
        ASSERT_EQ(hostIo(QobIoCmd::Read, ULONG64{kFirstSegment + s} * kNvcSectorsPerFrame, data), kQobStatusSuccess);
        EXPECT_EQ(data, pattern(kFrameBytes, kFirstSegment + s)) << "segment " << s;
    }
    EXPECT_EQ(stat(NvcStat::ReadHits) - hitsBefore, 6u);
    EXPECT_EQ(hddReadsSince(from), 0u) << "a staged frame is served by the cache alone";

}

// Staging waits for a volume idle for the configured time (65 s): host
// requests, read hits included, start the wait again.
TEST_F(OromStageTest, HostRequestsKeepStagingBackUntilTheVolumeHasBeenIdleLongEnough) {
    fillBackingVolume(kFirstSegment, kSegments);
    std::vector<UCHAR> block(4096);
    ASSERT_EQ(hostIo(QobIoCmd::Read, 64, block), kQobStatusSuccess);
    promoteFromBootLog();
    for (int i = 0; i < 8; ++i) {
        harness().advanceSeconds(10);
        harness().settle(1'000'000);
        ASSERT_EQ(hostIo(QobIoCmd::Read, 64, block), kQobStatusSuccess);  // cached by now: a hit
    }
    EXPECT_EQ(framesStillInvalid(), kSegments) << "a busy volume is not staged";
    EXPECT_TRUE(stagingPending());
    harness().advanceSeconds(60);
    harness().settle(2'000'000);
    EXPECT_EQ(framesStillInvalid(), kSegments) << "not idle long enough yet";
    harness().advanceSeconds(10);
    harness().settle(20'000'000);
    EXPECT_EQ(framesStillInvalid(), 0u);
}

TEST_F(OromStageTest, AHostWriteLandingWhileItsFrameStagesIsNotOverwritten) {
    fillBackingVolume(kFirstSegment, kSegments);
    harness().advanceSeconds(70);
    harness().settle(2'000'000);
    promoteFromBootLog();
    constexpr ULONG kTarget = kFirstSegment + kSegments - 1;  // the most recent frame: staged first
    const ULONG64 lba = ULONG64{kTarget} * kNvcSectorsPerFrame + 4;
    const std::vector<UCHAR> newer = pattern(4096, 0xA5);
    HostIo write;
    write.buffer = newer;
    harness().runOnWorker([&] {
        manager()->client()->stageOromFrames(false);
        NvCacheFrameHdr* f = manager()->frameHdrSet.lookup(kTarget);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->afrIndex(), 0u) << "its stage is outstanding";
        // The write arrives while the stage runs.
        submit(write, QobIoCmd::Write, lba);
    });
    harness().settle(20'000'000);
    ASSERT_TRUE(write.done);
    EXPECT_EQ(write.io.status, kQobStatusSuccess);
    harness().advanceSeconds(70);
    harness().settle(20'000'000);
    EXPECT_EQ(framesStillInvalid(), 0u);

    std::vector<UCHAR> data(kFrameBytes);
    ASSERT_EQ(hostIo(QobIoCmd::Read, ULONG64{kTarget} * kNvcSectorsPerFrame, data), kQobStatusSuccess);
    std::vector<UCHAR> expected = pattern(kFrameBytes, kTarget);
    std::memcpy(expected.data() + 4 * 512, newer.data(), newer.size());
    EXPECT_EQ(data, expected) << "the host's write wins over the stage's older copy";
}

TEST_F(OromStageTest, AFrameABusyJobHoldsIsPassedOverAndStagedByALaterPass) {
    fillBackingVolume(kFirstSegment, kSegments);
    harness().advanceSeconds(70);
    harness().settle(2'000'000);
    promoteFromBootLog();
    constexpr ULONG kBusy = kFirstSegment + kSegments - 3;  // among the first the walk reaches
    int wipesDone = 0;
    harness().runOnWorker([&] {
        NvCacheManager* m = manager();
        // A write job (the wiper's zeros over invalid sectors) runs on the
        // frame when the walk looks at it.
        ASSERT_TRUE(m->frameJobs()->queueWipe(m->frameHdrSet.lookup(kBusy), 0, kNvcSectorsPerFrame,
                                              QobEvent{&OromStageTest::countWipe, &wipesDone, 0}));
        EXPECT_TRUE(m->client()->canStageOromFrames());
        m->client()->stageOromFrames(false);
        EXPECT_EQ(m->client()->passCannotStage(), 1u);
    });
    EXPECT_GE(stat(NvcStat::StageFailed), 1u) << "counted as could not be staged";
    harness().settle(20'000'000);
    harness().advanceSeconds(2);
    harness().settle(20'000'000);
    EXPECT_EQ(wipesDone, 1);
    EXPECT_EQ(invalidMaskOf(kBusy), 0u) << "staged once its job ended";
    EXPECT_EQ(framesStillInvalid(), 0u);
    EXPECT_FALSE(stagingPending());
    std::vector<UCHAR> data(kFrameBytes);
    ASSERT_EQ(hostIo(QobIoCmd::Read, ULONG64{kBusy} * kNvcSectorsPerFrame, data), kQobStatusSuccess);
    EXPECT_EQ(data, pattern(kFrameBytes, kBusy));
}

TEST_F(OromStageTest, IdleCleaningWaitsWhileStagingIsPending) {
    fillBackingVolume(kFirstSegment, kSegments);
    harness().runOnWorker([&] { manager()->endBootCaching(); });
    bringToAFilledCache();
    const std::vector<UCHAR> data = pattern(kFrameBytes, 77);
    dirtyFrame(5, data);
    promoteFromBootLog();
    // Idle ticks that clean a frame like this one (the idle-clean tests)
    // leave it while the promoted frames wait: staging waits for the
    // volume's longer idle time.
    EXPECT_EQ(dirtyAfterTicks(10), 1u) << "cleaning is held while staging is pending";
    EXPECT_TRUE(stagingPending());
    harness().advanceSeconds(70);
    harness().settle(20'000'000);
    EXPECT_FALSE(stagingPending());
    EXPECT_EQ(framesStillInvalid(), 0u);
    EXPECT_EQ(dirtyAfterTicks(10), 0u) << "cleaning runs once staging is over";
    std::vector<UCHAR> onHdd(kFrameBytes);
    harness().disk(1).store().read(5 * kNvcSectorsPerFrame, kNvcSectorsPerFrame, onHdd);
    EXPECT_EQ(onHdd, data);
}

TEST_F(OromStageTest, AStageReadErrorLeavesTheFrameInvalidAndStagingEnds) {
    fillBackingVolume(kFirstSegment, kSegments);
    constexpr ULONG kBroken = kFirstSegment + 3;
    const ULONG64 brokenLba = ULONG64{kBroken} * kNvcSectorsPerFrame;
    bool failReads = true;
    harness().disk(1).hook = [&](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (failReads && r.command == QobIoCmd::Read && r.lba < brokenLba + kNvcSectorsPerFrame &&
            r.lba + r.byteCount / 512 > brokenLba) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = QobIoStatus{kQobStatusError, QobIoDetail::MediumError};
        }
        return d;
    };
    promoteFromBootLog();
    harness().advanceSeconds(70);
    harness().settle(20'000'000);
    EXPECT_EQ(invalidMaskOf(kBroken), 0xFFFFu) << "nothing the volume did not give is valid";
    EXPECT_EQ(framesStillInvalid(), 1u);
    EXPECT_FALSE(stagingPending()) << "staging ended";
    harness().runOnWorker([&] { EXPECT_EQ(manager()->client()->stagesInFlight(), 0); });

    // A read of the frame is not served from what the stage did not load.
    std::vector<UCHAR> data(kFrameBytes);
    EXPECT_NE(hostIo(QobIoCmd::Read, brokenLba, data), kQobStatusSuccess);
    failReads = false;
    data.assign(kFrameBytes, 0);
    ASSERT_EQ(hostIo(QobIoCmd::Read, brokenLba, data), kQobStatusSuccess);
    EXPECT_EQ(data, pattern(kFrameBytes, kBroken));
}

// The stage's read of the volume is held so that something can happen while
// it is out.
class OromStageHeldTest : public OromStageTest {
protected:
    static constexpr ULONG kTarget = kFirstSegment + kSegments - 1;  // the most recent frame: staged first
    static constexpr ULONG64 kTargetLba = ULONG64{kTarget} * kNvcSectorsPerFrame;

    // Promotes the frames, holds the HDD's reads of the target segment and
    // starts the walk; returns the held read.
    QobIoReq* startHeldStage() {
        fillBackingVolume(kFirstSegment, kSegments);
        harness().advanceSeconds(70);
        harness().settle(2'000'000);
        promoteFromBootLog();
        harness().disk(1).hook = [](enginetest::HarnessDisk&, QobIoReq& r) {
            enginetest::DiskIoDecision d;
            if (r.command == QobIoCmd::Read && r.lba < kTargetLba + kNvcSectorsPerFrame &&
                r.lba + r.byteCount / 512 > kTargetLba) {
                d.action = enginetest::DiskIoAction::Hold;
            }
            return d;
        };
        harness().runOnWorker([&] { manager()->client()->stageOromFrames(false); });
        harness().settle(2'000'000);
        const std::vector<QobIoReq*> held = harness().held();
        EXPECT_EQ(held.size(), 1u) << "the target's stage read is out";
        return held.empty() ? nullptr : held.front();
    }
    ULONG hddFlushesSince(size_t from) {
        ULONG n = 0;
        const auto& records = harness().diskIos();
        for (size_t i = from; i < records.size(); ++i) {
            const UCHAR c = records[i].command;
            if (records[i].disk == 1 && (c == QobIoCmd::Flush || c == QobIoCmd::Synchronize)) ++n;
        }
        return n;
    }
};

// A write that goes around the cache invalidates the frame's sectors and
// then reaches the volume; a stage that read the volume before it must not
// make its older copy of them valid when it ends.
TEST_F(OromStageHeldTest, SectorsInvalidatedWhileTheStageIsOutStayInvalid) {
    QobIoReq* read = startHeldStage();
    ASSERT_NE(read, nullptr);
    constexpr ULONG kFirst = 4;
    constexpr ULONG kCount = 8;
    harness().runOnWorker([&] {
        NvCacheFrameHdr* f = manager()->frameHdrSet.lookup(kTarget);
        ASSERT_NE(f, nullptr);
        manager()->invalidateSectors(f, kFirst, kCount);
    });
    // The stage's read is served with the volume's older data; the write
    // around the cache lands after it.
    ASSERT_TRUE(harness().serveHeld(read));
    harness().disk(1).hook = nullptr;
    harness().settle(20'000'000);
    const std::vector<UCHAR> newer = pattern(kCount * 512, 0x5A);
    harness().disk(1).store().write(kTargetLba + kFirst, kCount, newer);
    harness().disk(1).store().flush();

    EXPECT_EQ(invalidMaskOf(kTarget), nvcSectorMask(kFirst, kCount))
        << "only the sectors nothing replaced became valid";
    std::vector<UCHAR> data(kFrameBytes);
    ASSERT_EQ(hostIo(QobIoCmd::Read, kTargetLba, data), kQobStatusSuccess);
    std::vector<UCHAR> expected = pattern(kFrameBytes, kTarget);
    std::memcpy(expected.data() + kFirst * 512, newer.data(), newer.size());
    EXPECT_EQ(data, expected) << "the volume's newer data is read, never the stage's older copy";
}

// Job I/O to the volume counts into the layer: a flush that arrives while a
// stage's read is out waits for it and is issued when it ends.
TEST_F(OromStageHeldTest, AFlushWaitsForTheStageReadAndIsIssuedWhenItEnds) {
    QobIoReq* read = startHeldStage();
    ASSERT_NE(read, nullptr);
    harness().runOnWorker([&] { EXPECT_EQ(manager()->client()->cacheIos(), 1) << "the stage's read is counted"; });
    const size_t from = harness().diskIos().size();
    HostIo flush;
    submit(flush, QobIoCmd::Synchronize, 0);
    harness().settle(2'000'000);
    EXPECT_FALSE(flush.done) << "the flush waits for the stage's read";
    EXPECT_EQ(hddFlushesSince(from), 0u);

    ASSERT_TRUE(harness().serveHeld(read));
    harness().disk(1).hook = nullptr;
    harness().settle(20'000'000);
    ASSERT_TRUE(flush.done) << "issued once the read ended";
    EXPECT_EQ(flush.io.status, kQobStatusSuccess);
    EXPECT_GE(hddFlushesSince(from), 1u) << "the volume was flushed";
    harness().runOnWorker([&] { EXPECT_EQ(manager()->client()->cacheIos(), 0); });
    EXPECT_EQ(invalidMaskOf(kTarget), 0u) << "the stage completed";
}

}  // namespace
}  // namespace nvoromtest
