// Failed I/O: what the host hears for each class of failure, and that no
// failure loses data quietly: a write that fails after the host was told it
// succeeded, a media error on a dirty frame, a bad frame met by a transition
// write, a stage whose volume read fails.
#include <gtest/gtest.h>

#include <memory>

#include "nvcache_jobs/JobHostDouble.h"

namespace nvjobs {
namespace {

// The detail code that the double's markFrameBad answers by setting the bad flag; other details
// leave that flag alone there.
constexpr USHORT kMedia = NvcIoStatus::DetailMedia;

// Fails every request to the given target, or only the n-th one.
std::function<USHORT(const NvcIo&)> failTarget(NvcIo::Target target, int nth = -1) {
    // The count lives behind a shared_ptr because std::function copies the callable: all copies
    // then advance one count, and the non-mutable lambda can still change it.
    auto count = std::make_shared<int>(0);
    return [=](const NvcIo& io) -> USHORT {
        if (io.target != target) return 0;
        const int n = (*count)++;
        return (nth < 0 || n == nth) ? kMedia : 0;
    };
}

// Each case gets a fresh host on which the cache device fails every request and the volume works.
// The outcome therefore depends only on the cache mode, the command and the frame's state before
// the request.
TEST_F(JobTest, ErrorClassesOfCacheReadsAndWrites) {
    struct Case {
        const char* what;
        LONG mode;
        UCHAR command;
        bool dirty;
        bool alreadyBad;
        USHORT hostStatus;
        // True when the job handed the whole request to redoOnVolume, which the double records in
        // HostIo::redone.
        bool redoneOnVolume;
        bool dirtyAfter;
    };
    const Case cases[] = {
        {"read of a clean frame: redone on the volume, no error", NvcMode::Performance, NvcScsiOp::Read10, false,
         false, 0, true, false},
        {"read of a dirty frame: the host's error, the frame keeps its data", NvcMode::Performance,
         NvcScsiOp::Read10, true, false, NvcIoStatus::MemberError, false, true},
        {"read of a dirty frame in Safe mode: the volume's copy is older, so an error too", NvcMode::Safe,
         NvcScsiOp::Read10, true, false, NvcIoStatus::MemberError, false, true},
        {"read of a frame already bad and clean: straight to the volume", NvcMode::Performance, NvcScsiOp::Read10,
         false, true, 0, true, false},
        {"write-back write: the host's error, the frame dirty and bad", NvcMode::Performance, NvcScsiOp::Write10,
         false, false, NvcIoStatus::MemberError, false, true},
        {"Safe-mode write: the volume has it, no error", NvcMode::Safe, NvcScsiOp::Write10, false, false, 0, false,
         false},
    };
    for (const Case& c : cases) {
        JobHost host;
        host.mode = c.mode;
        // A frame found bad before lost its clean sectors then.
        host.setFrame(80, c.alreadyBad ? 0xFFFF : 0, c.dirty);
        // setBad changes only the header flag and none of the host's counts. That suits this
        // table, where the frame that starts bad is clean and dirtyAndBad must still be 0 at the
        // end.
        host.frame(80)->setBad(c.alreadyBad);
        host.fail = failTarget(NvcIo::CacheDevice);
        const bool isRead = c.command == NvcScsiOp::Read10;
        // A segment is 16 sectors, so 80 * 16 = 1280 is the first sector of frame 80 and the
        // request covers the frame's first half. A read passes no data and gets a zeroed buffer of
        // the right size.
        HostIo& io = host.submit(c.command, 80 * 16, 8, isRead ? std::vector<UCHAR>{} : pattern(8, 1));
        host.settle();
        ASSERT_EQ(io.completions, 1) << c.what << ": completed once";
        EXPECT_EQ(io.status, c.hostStatus) << c.what;
        EXPECT_EQ(io.redone, c.redoneOnVolume) << c.what;
        if (c.redoneOnVolume) {
            // The stamps on the two drives differ in every sector, so this match shows that the
            // data came from the volume and from the right place.
            EXPECT_EQ(io.data, host.volumeSectorsAt(80 * 16, 8)) << c.what;
        }
        if (c.hostStatus != 0) {
            EXPECT_EQ(io.detail, kMedia) << c.what;
        }
        EXPECT_TRUE(host.frame(80)->bad()) << c.what;
        EXPECT_EQ(host.frame(80)->dirty(), c.dirtyAfter) << c.what;
        if (!c.dirtyAfter) {
            EXPECT_EQ(host.frame(80)->invalidMask(), 0xFFFFu) << c.what << ": nothing of it is served";
        }
        // The write-back case starts with a clean frame, so its count of 1 arises during the job.
        // A frame that ends clean must not be counted, even though it is bad.
        EXPECT_EQ(host.dirtyAndBad, c.dirtyAfter ? 1 : 0) << c.what;
        EXPECT_EQ(host.jobsOut, 0) << c.what;
        if (c.alreadyBad) {
            // An already bad frame must not be tried again: the request list may hold volume
            // requests only.
            for (const IoRecord& r : host.ios) EXPECT_NE(r.target, NvcIo::CacheDevice) << c.what;
        }
    }
}

// Whatever the failure (a media error or a time-out), the frame's data is
// lost once the host was told it is written: its reads fail, its destage
// fails and leaves it dirty, and the next flush reports it.
TEST_F(JobTest, AWriteThatFailsAfterEarlyCompletionFailsTheNextFlushAndItsReads) {
    // Any detail other than DetailMedia takes another path through the double: markFrameBad does
    // not set the bad flag, and writeLostAfterCompletion sets it instead. Both paths must end in
    // the same frame state.
    constexpr USHORT kTimeout = 0x0E;
    struct Case {
        const char* what;
        USHORT detail;
        bool partialWrite;
    };
    const Case cases[] = {
        {"media error, whole frame", kMedia, false},
        {"time-out, part of a frame", kTimeout, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobHost host;
        // With requests held, the cache write cannot finish during the first settle, so a
        // completion seen there must have come before it.
        host.holdAll = true;
        const ULONG sectors = c.partialWrite ? 4 : 16;
        HostIo& write = host.submit(NvcScsiOp::Write10, 81 * 16, sectors, pattern(sectors, 2), true);
        host.settle();
        EXPECT_EQ(write.completions, 1) << "completed early, before the cache write";
        EXPECT_EQ(write.status, 0);
        // The host may reuse its buffer now: the cache write must not read it.
        std::fill(write.data.begin(), write.data.end(), UCHAR{0xEE});
        const USHORT detail = c.detail;
        // The hook is consulted when a request is carried out, not when it is started, so setting
        // it now still fails the write that is being held.
        host.fail = [detail](const NvcIo& io) -> USHORT { return io.target == NvcIo::CacheDevice ? detail : 0; };
        // Holding is switched off before the release so that requests started during the next
        // settle are carried out instead of piling up in the held list.
        host.holdAll = false;
        host.releaseHeld();
        host.settle();
        EXPECT_EQ(write.completions, 1) << "never completed a second time";
        EXPECT_TRUE(host.flushMustFail) << "the next flush reports the loss";
        EXPECT_TRUE(host.frame(81)->dirty());
        EXPECT_TRUE(host.frame(81)->bad());

        // The cache device works again from here on. The errors below must therefore come from
        // what the host remembers about the frame, not from a new device failure.
        host.fail = nullptr;
        HostIo& read = host.submit(NvcScsiOp::Read10, 81 * 16, 4);
        host.settle();
        ASSERT_EQ(read.completions, 1);
        EXPECT_EQ(read.status, NvcIoStatus::MemberError) << "the lost sectors read as an error";
        EXPECT_FALSE(read.redone) << "never the volume's older data";

        // Counts calls of the destage's completion, which must come exactly once even though the
        // destage fails.
        int destaged = 0;
        host.queueFrameJob(NvcJobType::Destage, 81, 0, 0,
                           QobEvent{[](void* n, ULONG_PTR) { ++*static_cast<int*>(n); }, &destaged, 0});
        host.settle();
        EXPECT_EQ(destaged, 1);
        EXPECT_TRUE(host.frame(81)->dirty()) << "a destage cannot make the volume's older copy current";
        // The double adds to this total when a volume request ends, so 0 means that no destage
        // write finished on the volume.
        EXPECT_EQ(host.volumeWriteSectors, 0u);
        EXPECT_EQ(host.jobsOut, 0);
    }
}

// An early-completed write's data reaches the cache device from the frame's
// copy, not from the host buffer the host already has back.
TEST_F(JobTest, AnEarlyCompletedWriteStoresTheDataTheHostGaveNotWhatItsBufferHoldsLater) {
    // Four sectors make a partial write, while 16 fill the frame; both must store the copy taken
    // before the early completion.
    for (const bool partialWrite : {true, false}) {
        SCOPED_TRACE(partialWrite ? "partial" : "whole frame");
        JobHost host;
        host.holdAll = true;
        const ULONG sectors = partialWrite ? 4 : 16;
        const std::vector<UCHAR> data = pattern(sectors, 5);
        HostIo& write = host.submit(NvcScsiOp::Write10, 82 * 16, sectors, data, true);
        host.settle();
        ASSERT_EQ(write.completions, 1);
        // Overwrites the host's buffer while the cache write is still held. If the write took its
        // data from the buffer on release, the cache would hold 0xEE bytes.
        std::fill(write.data.begin(), write.data.end(), UCHAR{0xEE});
        host.holdAll = false;
        host.releaseHeld();
        host.settle();
        EXPECT_EQ(host.cacheFrameSectors(82, 0, sectors), data);
        EXPECT_FALSE(host.flushMustFail);
    }
}

// Each case destages a dirty frame with two separate runs of valid sectors and makes one step of
// the first run fail. What may happen to the second run depends on which drive failed.
TEST_F(JobTest, DestageFailuresLeaveTheFrameDirty) {
    struct Case {
        const char* what;
        NvcIo::Target failing;
        bool cannotStart;
        bool badAfter;
        bool secondRunWritten;
    };
    const Case cases[] = {
        {"a media error reading the first run: the second run still goes out", NvcIo::CacheDevice, false, true, true},
        {"the volume fails the first run: nothing more is sent", NvcIo::AcceleratedVolume, false, false, false},
        {"the first run's volume write cannot start: nothing more is sent", NvcIo::AcceleratedVolume, true, false,
         false},
    };
    for (const Case& c : cases) {
        JobHost host;
        // A set bit marks a sector the frame does not hold. 0x0F0F has bits 0-3 and 8-11 set, so
        // the valid runs are sectors 4-7 and 12-15.
        host.setFrame(82, 0x0F0F, true);
        if (c.cannotStart) {
            // A refused request returns false from startIo and posts no done event, unlike a
            // failed one, which starts and reports its error through the event.
            host.refuse = [](const NvcIo& io) { return io.target == NvcIo::AcceleratedVolume; };
        } else {
            // Only the first request to the failing drive is hit, so a second run, if sent, would
            // succeed and show on the volume.
            host.fail = failTarget(c.failing, 0);
        }
        const std::vector<UCHAR> firstRunBefore = host.volumeSectorsAt(82 * 16 + 4, 4);
        int status = -1;
        // The completion copies its second argument into status; a destage that failed must not
        // pass 0 there.
        host.queueFrameJob(NvcJobType::Destage, 82, 0, 0,
                           QobEvent{[](void* s, ULONG_PTR st) { *static_cast<int*>(s) = static_cast<int>(st); },
                                    &status, 0});
        host.settle();
        EXPECT_NE(status, 0) << c.what;
        EXPECT_TRUE(host.frame(82)->dirty()) << c.what;
        EXPECT_EQ(host.frame(82)->bad(), c.badAfter) << c.what;
        EXPECT_EQ(host.frame(82)->invalidMask(), 0x0F0Fu) << c.what << ": its data stays";
        // setFrame counted the frame as dirty once. A destage that wrongly took it for clean would
        // have called frameCleaned and brought the count to 0.
        EXPECT_EQ(host.dirtyFrames, 1) << c.what;
        EXPECT_EQ(host.volumeSectorsAt(82 * 16 + 4, 4), firstRunBefore) << c.what;
        // Sectors 12-15 carry different stamps on the two drives until they are destaged, so they
        // are equal only if the second run was written.
        EXPECT_EQ(host.volumeSectorsAt(82 * 16 + 12, 4) == host.cacheFrameSectors(82, 12, 4), c.secondRunWritten)
            << c.what;
        EXPECT_EQ(host.destagesInProgress, 0) << c.what;
        // A refused request is not counted as in flight, so the error path must not report its
        // end, or this would go below 0.
        EXPECT_EQ(host.backingInFlight, 0) << c.what;

        EXPECT_EQ(checkFailed(), c.cannotStart) << c.what << ": a request that cannot start is a failed check";
        // A read of the frame never falls back to the volume's older copy.
        host.fail = nullptr;
        host.refuse = nullptr;
        HostIo& read = host.submit(NvcScsiOp::Read10, 82 * 16 + 4, 4);
        host.settle();
        ASSERT_EQ(read.completions, 1) << c.what;
        EXPECT_FALSE(read.redone) << c.what;
        // After the media error the frame is bad and its dirty data cannot be read. After a volume
        // failure the cache copy is still good and must be served.
        if (c.badAfter) {
            EXPECT_EQ(read.status, NvcIoStatus::MemberError) << c.what;
        } else {
            EXPECT_EQ(read.data, host.cacheFrameSectors(82, 4, 4)) << c.what;
        }
    }
}

TEST_F(JobTest, ATransitionWriteOnABadFrameStillReachesTheVolumeAndIsNotOverwrittenByALaterDestage) {
    JobHost host;
    host.mode = NvcMode::PerformanceToSafe;
    host.setFrame(83, 0, true);
    host.frame(83)->setBad(true);
    // setBad does not count, so the test adds the frame by hand. The later destage takes it off
    // dirtyAndBad again through frameCleaned, and the final 0 holds only if the count starts at 1.
    ++host.badFrames;
    ++host.dirtyAndBad;
    const std::vector<UCHAR> olderCacheData = host.cacheFrameSectors(83, 0, 4);
    HostIo& write = host.submit(NvcScsiOp::Write10, 83 * 16, 4, pattern(4, 3));
    host.settle();
    ASSERT_EQ(write.completions, 1);
    EXPECT_EQ(write.status, 0) << "the volume has the data";
    EXPECT_EQ(host.volumeSectorsAt(83 * 16, 4), pattern(4, 3));
    EXPECT_EQ(host.cacheFrameSectors(83, 0, 4), olderCacheData) << "the bad frame was not written";
    // Bits 0-3 stand for the four sectors just written. With them invalid, the destage has only
    // sectors 4-15 to copy and cannot put older data over the new.
    EXPECT_EQ(host.frame(83)->invalidMask(), 0x000Fu) << "the frame's older copy of those sectors is dropped";

    host.queueFrameJob(NvcJobType::Destage, 83);
    host.settle();
    EXPECT_EQ(host.volumeSectorsAt(83 * 16, 4), pattern(4, 3)) << "the destage left the new data alone";
    EXPECT_FALSE(host.frame(83)->dirty());
    EXPECT_EQ(host.dirtyAndBad, 0);
}

TEST_F(JobTest, AReadWhoseStageFailsIsAnsweredOnceInsteadOfStagingAgain) {
    JobHost host;
    // The hook fails the stage's read and also the read redone afterwards, so the host's status
    // and detail come from the second failure.
    host.fail = failTarget(NvcIo::AcceleratedVolume);
    HostIo& read = host.submit(NvcScsiOp::Read10, 84 * 16, 4);
    host.settle();
    ASSERT_EQ(read.completions, 1);
    EXPECT_EQ(read.status, NvcIoStatus::MemberError);
    EXPECT_EQ(read.detail, kMedia);
    EXPECT_FALSE(host.frame(84)->bad()) << "the volume failed, not the cache";
    EXPECT_EQ(host.frame(84)->invalidMask(), 0xFFFFu);
    int volumeReads = 0;
    // redoOnVolume adds its own record to ios although it does not go through startIo, so the
    // redone read is part of this count.
    for (const IoRecord& r : host.ios) volumeReads += r.target == NvcIo::AcceleratedVolume ? 1 : 0;
    EXPECT_EQ(volumeReads, 2) << "one stage, then the read redone on the volume";
    EXPECT_EQ(host.jobsOut, 0);
    // With no work left, the frame must have given its AFR back to the pool.
    EXPECT_EQ(host.afrOf(host.frame(84)), nullptr);
}

TEST_F(JobTest, AReadPastTheVolumesEndFailsOnceWithoutStagingOrBlamingTheCache) {
    JobHost host;
    // The volume reports 30 * 16 + 10 = 490 sectors, and the read covers 488 to 491, two sectors
    // past the end. The in-memory drive keeps its full size, so carryOut does not raise its own
    // range failure.
    host.setVolumeSectors(30 * 16 + 10);
    HostIo& read = host.submit(NvcScsiOp::Read10, 30 * 16 + 8, 4);
    host.settle();
    ASSERT_EQ(read.completions, 1);
    for (const IoRecord& r : host.ios) {
        // Volume requests as such are allowed here; only those with trace kinds 37 and 38 count as
        // a stage.
        EXPECT_FALSE(r.target == NvcIo::AcceleratedVolume && (r.traceKind == 37 || r.traceKind == 38)) << "no stage";
        EXPECT_NE(r.target, NvcIo::CacheDevice);
    }
    EXPECT_FALSE(host.frame(30)->bad());
    EXPECT_EQ(host.badCalls, 0);
    EXPECT_EQ(host.jobsOut, 0);
}

}  // namespace
}  // namespace nvjobs
