// What started jobs move: read hits and the stage behind a miss (run by run,
// clipped at the volume's end, served from the buffer early), writes with
// the whole-frame merge and the dirty gate, destage runs, the write-through
// of a transition and the wipe.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "nvcache_jobs/JobHostDouble.h"

namespace nvjobs {
namespace {

// Follows single jobs down to the device requests they issue and compares those requests, the
// bytes moved and the frame's resulting state with what is expected. Most tests set a frame's
// invalid mask, submit a host request or queue a frame job, and let settle() run the events that
// result. Where the order of steps matters, holdAll keeps device requests pending and each
// releaseHeld() lets one stage of the work finish, so the state in between can be checked. In the
// masks bit n stands for sector n of the 16-sector frame, and a set bit means invalid.
std::vector<UCHAR> concat(std::vector<UCHAR> a, const std::vector<UCHAR>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(JobTest, AReadOfInvalidSectorsStagesThemThenReadsTheCache) {
    JobHost host;
    // Mask 0x00F0 makes sectors 4-7 invalid. The read below covers sectors 2-7, so two of its
    // sectors are already in the cache and only four need the volume.
    host.setFrame(20, 0x00F0, false);
    // The valid sectors are the cache's: put the volume's data there.
    std::memcpy(&host.cacheDev()[(JobHost::kFrameBase + 20 * 16) * 512], &host.volume()[20 * 16 * 512], 16 * 512);
    HostIo& read = host.submit(NvcScsiOp::Read10, 20 * 16 + 2, 6);
    host.settle();
    ASSERT_EQ(read.completions, 1);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.data, host.volumeSectorsAt(20 * 16 + 2, 6));
    EXPECT_EQ(host.frame(20)->invalidMask(), 0u);
    ASSERT_GE(host.ios.size(), 3u);
    // One run: sectors 4-7 from the volume (a partial stage), to the cache
    // (class 8), then the read hit (class 9).
    EXPECT_EQ(host.ios[0].target, NvcIo::AcceleratedVolume);
    EXPECT_EQ(host.ios[0].address, 20u * 16 + 4);
    EXPECT_EQ(host.ios[0].bytes, 4u * 512);
    EXPECT_EQ(host.ios[0].traceKind, 37);
    EXPECT_EQ(host.ios[1].target, NvcIo::CacheDevice);
    EXPECT_EQ(host.ios[1].ioClass, 8);
    EXPECT_EQ(host.ios[1].address, JobHost::kFrameBase + 20 * 16 + 4);
    EXPECT_EQ(host.ios[2].ioClass, 9);
    EXPECT_EQ(host.ios[2].command, NvcScsiOp::Read10);
    ASSERT_EQ(host.logged.size(), 1u) << "the stage is logged before its sectors count as valid";
    EXPECT_EQ(host.logged[0].second.mask, 0u);
    EXPECT_EQ(host.jobsOut, 0);
    EXPECT_EQ(host.backingInFlight, 0);
}

TEST_F(JobTest, AStageMovesEachInvalidRunInTurn) {
    JobHost host;
    // Mask 0x0F0F leaves two invalid runs, sectors 0-3 and 8-11, with valid sectors between them.
    // The volume must be read at 336 and 344 for four sectors each; one read across the gap would
    // also fetch the valid sectors 4-7.
    host.setFrame(21, 0x0F0F, false);
    HostIo& read = host.submit(NvcScsiOp::Read10, 21 * 16, 16);
    host.settle();
    ASSERT_EQ(read.completions, 1);
    std::vector<std::pair<ULONG64, ULONG>> volumeReads;
    for (const IoRecord& r : host.ios) {
        if (r.target == NvcIo::AcceleratedVolume) volumeReads.emplace_back(r.address, r.bytes / 512);
    }
    EXPECT_EQ(volumeReads, (std::vector<std::pair<ULONG64, ULONG>>{{21 * 16, 4}, {21 * 16 + 8, 4}}));
    EXPECT_EQ(host.cacheFrameSectors(21, 8, 4), host.volumeSectorsAt(21 * 16 + 8, 4));
}

TEST_F(JobTest, AWholeFrameStageServesTheWaitingReadFromTheBufferBeforeTheCacheHasIt) {
    JobHost host;
    // Holding requests separates the stage's two steps: the first release ends the volume read,
    // the second ends the write of the staged data to the cache.
    host.holdAll = true;
    HostIo& read = host.submit(NvcScsiOp::Read10, 22 * 16 + 3, 5);
    host.settle();
    ASSERT_EQ(host.held.size(), 1u) << "the stage's volume read";
    EXPECT_EQ(host.ios[0].traceKind, 38);
    host.releaseHeld();
    host.settle();
    ASSERT_EQ(host.held.size(), 1u) << "the staged data on its way to the cache";
    EXPECT_EQ(host.held[0]->target, NvcIo::CacheDevice);
    // The read is complete while the cache write is still held, so its data can only have come
    // from the stage's buffer.
    EXPECT_EQ(read.completions, 1) << "served from the buffer";
    EXPECT_EQ(read.data, host.volumeSectorsAt(22 * 16 + 3, 5));
    host.releaseHeld();
    host.settle();
    // Checked only after the second release, when the cache device holds the staged sectors as
    // well.
    EXPECT_EQ(host.frame(22)->invalidMask(), 0u);
    EXPECT_EQ(host.cacheFrameSectors(22, 0, 16), host.volumeSectorsAt(22 * 16, 16));
    EXPECT_EQ(host.afrOf(host.frame(22)), nullptr);
}

TEST_F(JobTest, AStageOfTheVolumesLastSegmentValidatesOnlyWhatItRead) {
    JobHost host;
    // The volume ends ten sectors into segment 30, so the stage can load sectors 0-9 only. Bits
    // 10-15 remain set, which is the mask 0xFC00 expected below. Clearing them would make the
    // cache claim sectors the volume does not have.
    host.setVolumeSectors(30 * 16 + 10);
    HostIo& read = host.submit(NvcScsiOp::Read10, 30 * 16, 4);
    host.settle();
    ASSERT_EQ(read.completions, 1);
    EXPECT_EQ(read.data, host.volumeSectorsAt(30 * 16, 4));
    ASSERT_EQ(host.ios[0].target, NvcIo::AcceleratedVolume);
    EXPECT_EQ(host.ios[0].bytes, 10u * 512) << "clipped at the volume's end";
    EXPECT_EQ(host.frame(30)->invalidMask(), 0xFC00u) << "the sectors past the end stay invalid";
    ASSERT_FALSE(host.logged.empty());
    EXPECT_EQ(host.logged.back().second.mask, 0xFC00u) << "and are logged as such";
}

TEST_F(JobTest, AZeroFillFrameReadsZerosOnlyForItsInvalidSectors) {
    JobHost host;
    // Sectors 8-15 are invalid. The read covers sectors 4-11, so its first four sectors must be
    // the cache's data and its last four zeros.
    host.setFrame(23, 0xFF00, false);
    host.frame(23)->setZeroFill(true);
    HostIo& read = host.submit(NvcScsiOp::Read10, 23 * 16 + 4, 8);
    host.settle();
    ASSERT_EQ(read.completions, 1);
    const std::vector<UCHAR> expect = concat(host.cacheFrameSectors(23, 4, 4), std::vector<UCHAR>(4 * 512, 0));
    EXPECT_EQ(read.data, expect);
    for (const IoRecord& r : host.ios) EXPECT_NE(r.target, NvcIo::AcceleratedVolume) << "nothing staged";
}

TEST_F(JobTest, APartialWriteMergesToAWholeFrameOnlyWhenPartialFramesAreOff) {
    struct Case {
        bool partial;
        std::vector<std::pair<UCHAR, ULONG>> cacheIos;  // command, bytes
        ULONG64 lastAddress;
    };
    // The write fills exactly the two invalid sectors, 14 and 15. With partial frames off, the
    // whole frame is read (8192 bytes), the 1024 new bytes are merged in, and the whole frame is
    // written back at its start. With them on, only the 1024 bytes go out, 14 sectors into the
    // frame.
    const Case cases[] = {
        {false, {{NvcScsiOp::Read10, 8192}, {NvcScsiOp::Write10, 8192}}, JobHost::kFrameBase + 40 * 16},
        {true, {{NvcScsiOp::Write10, 1024}}, JobHost::kFrameBase + 40 * 16 + 14},
    };
    for (const Case& c : cases) {
        JobHost host;
        host.partial = c.partial;
        host.setFrame(40, 0xC000, false);  // sectors 0-13 valid, clean
        // Taken before the write, so that the check below can show the merge kept the 14 older
        // sectors.
        const std::vector<UCHAR> before = host.cacheFrameSectors(40, 0, 14);
        HostIo& write = host.submit(NvcScsiOp::Write10, 40 * 16 + 14, 2, pattern(2, 5));
        host.settle();
        ASSERT_EQ(write.completions, 1);
        std::vector<std::pair<UCHAR, ULONG>> seen;
        for (const IoRecord& r : host.ios) seen.emplace_back(r.command, r.bytes);
        EXPECT_EQ(seen, c.cacheIos) << "partial " << c.partial;
        EXPECT_EQ(host.ios.back().address, c.lastAddress);
        if (!c.partial) {
            EXPECT_EQ(host.ios[0].ioClass, 10);
        }
        EXPECT_EQ(host.cacheFrameSectors(40, 0, 16), concat(before, pattern(2, 5))) << "partial " << c.partial;
        // Both ways end with no invalid sector: the frame had 14 valid ones and the write supplied
        // the other two.
        EXPECT_EQ(host.frame(40)->invalidMask(), 0u);
        EXPECT_TRUE(host.frame(40)->dirty());
        EXPECT_EQ(host.dirtyFrames, 1);
        EXPECT_EQ(host.lru().prbOf(host.frame(40))->dirtyFrames(), 1u) << "the PRB's dirty count moved";
        ASSERT_EQ(host.logged.size(), 1u);
        EXPECT_EQ(host.logged[0].second.mask, 0u);
        EXPECT_NE(host.logged[0].second.state & NvcPackedState::Dirty, 0) << "logged dirty";
    }
}

TEST_F(JobTest, AWriteBackWriteWaitsForTheDirtyMarkBeforeReachingTheCache) {
    JobHost host;
    host.markedDirty = false;
    HostIo& write = host.submit(NvcScsiOp::Write10, 41 * 16, 16, pattern(16, 6));
    host.settle();
    EXPECT_TRUE(host.ios.empty()) << "no data on the device before the header says dirty";
    ASSERT_EQ(host.dirtyMarkWaiters.size(), 1u);
    // The mark is set before the waiter's event is posted, so the write finds it in place when it
    // wakes.
    host.markedDirty = true;
    host.post(host.dirtyMarkWaiters[0]);
    host.settle();
    EXPECT_EQ(write.completions, 1);
    EXPECT_EQ(host.cacheFrameSectors(41, 0, 16), pattern(16, 6));

    // Safe mode writes through: no dirty mark is waited for, the frame
    // stays clean, and a write that only replaces valid sectors is not logged.
    JobHost safe;
    safe.mode = NvcMode::Safe;
    safe.markedDirty = false;
    // All sectors are valid and clean beforehand, so this write changes neither the mask nor the
    // dirty state and leaves nothing to log.
    safe.setFrame(42, 0, false);
    HostIo& w2 = safe.submit(NvcScsiOp::Write10, 42 * 16 + 2, 2, pattern(2, 7));
    safe.settle();
    EXPECT_EQ(w2.completions, 1);
    EXPECT_FALSE(safe.frame(42)->dirty());
    EXPECT_TRUE(safe.logged.empty());
    EXPECT_TRUE(safe.dirtyMarkWaiters.empty());
}

TEST_F(JobTest, ADestageMovesEachValidRunAndCleansTheFrame) {
    JobHost host;
    // Mask 0x0F0F leaves sectors 4-7 and 12-15 valid. Only these can be destaged; the invalid
    // sectors hold nothing the volume should receive.
    host.setFrame(50, 0x0F0F, true);
    int done = 0;
    host.queueFrameJob(NvcJobType::Destage, 50, 0, 0,
                       QobEvent{[](void* n, ULONG_PTR status) { *static_cast<int*>(n) = 1 + static_cast<int>(status); },
                                &done, 0});
    host.settle();
    EXPECT_EQ(done, 1) << "completed with success";
    std::vector<std::tuple<int, UCHAR, ULONG64, ULONG>> seen;
    for (const IoRecord& r : host.ios) seen.emplace_back(r.target, r.command, r.address, r.bytes / 512);
    const ULONG64 nba = JobHost::kFrameBase + 50 * 16;
    // The order counts as well as the addresses: each run is read from the cache and written to
    // the volume before the next run is read.
    EXPECT_EQ(seen, (std::vector<std::tuple<int, UCHAR, ULONG64, ULONG>>{
                        {NvcIo::CacheDevice, NvcScsiOp::Read10, nba + 4, 4},
                        {NvcIo::AcceleratedVolume, NvcScsiOp::Write10, 50 * 16 + 4, 4},
                        {NvcIo::CacheDevice, NvcScsiOp::Read10, nba + 12, 4},
                        {NvcIo::AcceleratedVolume, NvcScsiOp::Write10, 50 * 16 + 12, 4},
                    }));
    EXPECT_EQ(host.ios[0].ioClass, 4) << "urgent run read";
    EXPECT_EQ(host.ios[1].traceKind, 0x21) << "urgent partial destage write";
    EXPECT_EQ(host.volumeSectorsAt(50 * 16 + 4, 4), host.cacheFrameSectors(50, 4, 4));
    // The frame counts as clean only as a whole, after both runs have reached the volume.
    EXPECT_FALSE(host.frame(50)->dirty());
    EXPECT_EQ(host.dirtyFrames, 0);
    EXPECT_EQ(host.destagesInProgress, 0);
    EXPECT_EQ(host.volumeWriteSectors, 8u) << "both runs counted as they ended";
    ASSERT_EQ(host.destageBits.size(), 2u) << "each run's PRB is marked before the volume gets it";
    EXPECT_EQ(host.destageBits[0], 0u);
}

TEST_F(JobTest, ATransitionWriteAlsoReachesTheVolumeBeforeTheHostHearsOfIt) {
    JobHost host;
    // In this mode the write goes to both devices, one after the other: first the cache, then the
    // volume. Completing it to the host after the first step would report data the volume does not
    // have yet.
    host.mode = NvcMode::PerformanceToSafe;
    host.holdAll = true;
    host.setFrame(60, 0, true);
    HostIo& write = host.submit(NvcScsiOp::Write10, 60 * 16 + 8, 8, pattern(8, 8));
    // Fetched while the write is active, because an idle frame has no active record, as the last
    // check of this test shows.
    NvActiveFrameReqs* afr = host.afrOf(host.frame(60));
    host.releaseHeld();
    host.settle();
    EXPECT_EQ(write.completions, 0) << "the cache has it, the volume not yet";
    // The write keeps its active count during the volume copy, and that count is what makes other
    // writes and destages of this frame wait.
    EXPECT_EQ(afr->writesActive, 1) << "still counted as a write";
    ASSERT_EQ(host.held.size(), 1u);
    EXPECT_EQ(host.held[0]->target, NvcIo::AcceleratedVolume);
    EXPECT_EQ(host.held[0]->traceKind, 39);
    host.releaseHeld();
    host.settle();
    EXPECT_EQ(write.completions, 1);
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(host.volumeSectorsAt(60 * 16 + 8, 8), pattern(8, 8));
    EXPECT_EQ(host.cacheFrameSectors(60, 8, 8), pattern(8, 8));
    EXPECT_EQ(host.afrOf(host.frame(60)), nullptr);
}

TEST_F(JobTest, AWipeWritesZerosOverInvalidSectorsOnly) {
    JobHost host;
    host.setFrame(70, 0xFF00, false);
    int status = -1;
    host.queueFrameJob(
        NvcJobType::Wipe, 70, 70 * 16 + 9, 5,
        QobEvent{[](void* s, ULONG_PTR st) { *static_cast<int*>(s) = static_cast<int>(st); }, &status, 0});
    host.settle();
    EXPECT_EQ(status, 0);
    ASSERT_EQ(host.ios.size(), 1u);
    EXPECT_EQ(host.ios[0].ioClass, 15);
    EXPECT_EQ(host.cacheFrameSectors(70, 9, 5), std::vector<UCHAR>(5 * 512, 0));
    // Sector 8 is invalid too but lies just before the range, so it must keep its old bytes: the
    // wipe covers what was asked for and does not widen to the whole invalid run.
    EXPECT_NE(host.cacheFrameSectors(70, 8, 1), std::vector<UCHAR>(512, 0));
}

}  // namespace
}  // namespace nvjobs
