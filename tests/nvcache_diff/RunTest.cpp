// Multi-frame hit jobs over the real engine: a request whose hits are
// consecutive frames moves its data with one cache-drive request, and what
// it leaves behind (data, validity, dirty and bad frames, the host's status)
// is what frame-by-frame jobs would have left.
#include "nvcache_diff/DiffFixture.h"

namespace nvdifftest {
namespace {

constexpr ULONG kRunSegment = 16;  // the first segment of the run under test
constexpr ULONG kRunFrames = 8;    // 64 KiB

class RunTest : public DiffTest {
protected:
    // Keys empty, clean frames to segments first.. first + count - 1: one
    // after the other in the frame array, or (spread) every other frame, so
    // that no two hits are consecutive and each is served alone.
    void keyRun(ULONG first, ULONG count, bool spread) {
        harness().runOnWorker([&] {
            std::vector<NvCacheFrameHdr*> free;
            const size_t need = spread ? 2 * count : count;
            for (ULONG next = mgr->usableFrames; next > 0 && free.size() < need;) {
                NvCacheFrameHdr* candidate = mgr->frameHdr(--next);
                if (mgr->frameHdrSet.lookup(candidate->segment) == candidate || candidate->afrIndex() != 0) {
                    free.clear();  // consecutive free frames only
                    continue;
                }
                free.push_back(candidate);
            }
            ASSERT_EQ(free.size(), need);
            for (ULONG k = 0; k < count; ++k) {
                NvCacheFrameHdr* f = free[need - 1 - (spread ? 2 * k : k)];
                f->word0 = 0;
                f->word1 = 0;
                f->segment = first + k;
                f->setFrameType(NvHostIoLruList);
                f->setInvalidMask(0xFFFF);
                ASSERT_TRUE(mgr->frameHdrSet.insert(f));
            }
        });
    }

    std::unique_ptr<Request> run(UCHAR command, ULONG64 lba, ULONG sectors) {
        auto q = std::make_unique<Request>();
        start(*q, command, lba, sectors);
        harness().settle();
        EXPECT_EQ(q->completions, 1);
        return q;
    }

    ULONG64 runsStartedNow(ULONG which) {
        NvCacheStatsLive live{};
        return mgr->statistics(&live)->get(which);
    }

    ULONG64 frameNba(ULONG segment) {
        const NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(segment);
        return f == nullptr ? 0 : mgr->md().image().layout.firstFrameNba + 16ull * mgr->frameNumber(f);
    }

    // Counts the SSD's reads, and its writes to the frames of segments
    // first.. first + count - 1, from now on.
    void countCacheDrive(ULONG first = 0, ULONG count = 0) {
        cacheReads = 0;
        frameWrites.clear();
        const ULONG64 from = count != 0 ? kCacheVolumeOffset + frameNba(first) : 0;
        const ULONG64 to = count != 0 ? kCacheVolumeOffset + frameNba(first + count - 1) + 16 : 0;
        holdIf = [this, from, to](enginetest::HarnessDisk& disk, QobIoReq& r) {
            if (disk.index() == 0 && r.command == QobIoCmd::Read) ++cacheReads;
            if (disk.index() == 0 && r.command == QobIoCmd::Write && r.lba < to && r.lba + r.byteCount / 512 > from) {
                frameWrites.push_back(r.byteCount / 512);
            }
            return false;
        };
    }

    // The region with the cache off: the volume holds write 1 everywhere.
    void volumeContents() {
        version.assign(kSectors, 0);
        harness().runOnWorker([&] { modes->resumeAt(NvCacheModeOff); });
        for (ULONG lba = 0; lba < kSectors; lba += kMaxRequestSectors) {
            const ULONG n = kSectors - lba < kMaxRequestSectors ? kSectors - lba : kMaxRequestSectors;
            auto q = run(QobIoCmd::Write, lba, n);
            ASSERT_EQ(q->io.status, kQobStatusSuccess);
        }
    }

    bool holds(const Request& q, ULONG version) {
        for (ULONG i = 0; i < q.io.byteCount / 512; ++i) {
            if (!stamped(&q.buffer[i * 512], q.io.lba + i, version)) return false;
        }
        return true;
    }

    ULONG cacheReads = 0;
    std::vector<ULONG> frameWrites;  // sectors of each
};

// A 64 KiB read hit over eight consecutive frames is one READ of the cache
// drive; the same hits on frames apart from each other are eight.
TEST_F(RunTest, AReadHitOverConsecutiveFramesIsOneCacheDriveRead) {
    struct Case {
        const char* name;
        LONG mode;
        bool spread;
        ULONG reads;
        ULONG64 runs;
    };
    const Case cases[] = {
        {"Performance, consecutive frames", NvCacheModePerformance, false, 1, 1},
        {"Safe, consecutive frames", NvCacheModeSafe, false, 1, 1},
        {"Performance, frames apart", NvCacheModePerformance, true, kRunFrames, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        volumeContents();
        harness().runOnWorker([&] { modes->resumeAt(c.mode); });
        keyRun(kRunSegment, kRunFrames, c.spread);
        const ULONG64 lba = kRunSegment * 16ull;
        auto write = run(QobIoCmd::Write, lba, kRunFrames * 16);
        ASSERT_EQ(write->io.status, kQobStatusSuccess);
        const ULONG64 runsBefore = runsStartedNow(NvcStat::ReadHitRuns);
        countCacheDrive();
        auto read = run(QobIoCmd::Read, lba, kRunFrames * 16);
        holdIf = nullptr;
        EXPECT_EQ(read->io.status, kQobStatusSuccess);
        EXPECT_TRUE(holds(*read, write->version)) << "the read returns the write";
        EXPECT_EQ(cacheReads, c.reads);
        EXPECT_EQ(runsStartedNow(NvcStat::ReadHitRuns) - runsBefore, c.runs);
        // Every frame is free of the job afterwards.
        EXPECT_EQ(mgr->afrFree(), mgr->afrTarget());
    }
}

// A write hit over consecutive frames in Performance mode is one WRITE to
// the cache drive; turning the cache off then leaves every block of it on
// the accelerated volume, and no frame dirty.
TEST_F(RunTest, AWriteRunInPerformanceThenOffLeavesEveryBlockOnTheVolume) {
    volumeContents();
    harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
    keyRun(kRunSegment, kRunFrames, false);
    // Starts and ends inside a frame: partial first and last frames.
    const ULONG64 lba = kRunSegment * 16ull + 5;
    const ULONG sectors = kRunFrames * 16 - 9;
    countCacheDrive(kRunSegment, kRunFrames);
    auto write = run(QobIoCmd::Write, lba, sectors);
    holdIf = nullptr;
    ASSERT_EQ(write->io.status, kQobStatusSuccess);
    EXPECT_EQ(runsStartedNow(NvcStat::WriteHitRuns), 1u);
    EXPECT_EQ(frameWrites, std::vector<ULONG>{sectors}) << "one write of the run's data to its frames";
    for (ULONG k = 0; k < kRunFrames; ++k) {
        const NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(kRunSegment + k);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->dirty()) << k;
        const ULONG expectInvalid = k == 0 ? 0x001F : (k == kRunFrames - 1 ? 0xF000 : 0);
        EXPECT_EQ(f->invalidMask(), expectInvalid) << "segment " << kRunSegment + k;
    }
    auto back = run(QobIoCmd::Read, lba, sectors);
    EXPECT_TRUE(holds(*back, write->version)) << "read back from the cache";

    harness().runOnWorker([&] { modes->processModeChangeCmd(NvCacheModeOff); });
    harness().settle();
    ASSERT_EQ(modes->mode(), NvCacheModeOff);
    EXPECT_EQ(mgr->frameCounts().dirtyFrames, 0u);
    std::vector<UCHAR> onVolume(sectors * 512);
    harness().disk(1).store().read(lba, sectors, onVolume);  // the volume starts at the HDD's LBA 0
    EXPECT_EQ(onVolume, write->buffer) << "the HDD itself holds the run's data";
}

// A write run that completes after the cache began leaving Performance is
// also written through to the volume before the host hears of it.
TEST_F(RunTest, AWriteRunEndingDuringTheChangeToOffIsWrittenThrough) {
    volumeContents();
    harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
    keyRun(kRunSegment, kRunFrames, false);
    const ULONG64 lba = kRunSegment * 16ull;
    const ULONG64 nba = kCacheVolumeOffset + frameNba(kRunSegment);
    holdIf = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
        return disk.index() == 0 && r.command == QobIoCmd::Write && r.lba == nba;
    };
    Request write;
    start(write, QobIoCmd::Write, lba, kRunFrames * 16);
    harness().settle();
    const std::vector<QobIoReq*> held = harness().held();
    ASSERT_EQ(held.size(), 1u) << "the run's one write is out";
    holdIf = nullptr;
    EXPECT_EQ(write.completions, 0) << "a run is not completed early";
    harness().runOnWorker([&] { modes->processModeChangeCmd(NvCacheModeOff); });
    harness().settle();
    harness().serveHeld(held[0]);
    harness().settle();
    EXPECT_EQ(write.completions, 1);
    EXPECT_EQ(write.io.status, kQobStatusSuccess);
    for (int tries = 0; tries < 4 && modes->mode() != NvCacheModeOff; ++tries) {
        harness().runOnWorker([&] { modes->processModeChangeCmd(NvCacheModeOff); });
        harness().settle();
    }
    ASSERT_EQ(modes->mode(), NvCacheModeOff);
    EXPECT_EQ(mgr->frameCounts().dirtyFrames, 0u);
    std::vector<UCHAR> onVolume(kRunFrames * 16 * 512);
    harness().disk(1).store().read(lba, kRunFrames * 16, onVolume);
    EXPECT_EQ(onVolume, write.buffer);
}

// While a write run is out, a read of one of its frames waits for it and
// returns its data, and a write to the sectors of its last frame that the
// run does not cover waits too; nothing is lost between them.
TEST_F(RunTest, JobsOnARunsFramesWaitForItAndSeeItsData) {
    volumeContents();
    harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
    keyRun(kRunSegment, kRunFrames, false);
    const ULONG64 lba = kRunSegment * 16ull;
    auto first = run(QobIoCmd::Write, lba, kRunFrames * 16);
    ASSERT_EQ(first->io.status, kQobStatusSuccess);
    const ULONG64 nba = kCacheVolumeOffset + frameNba(kRunSegment);
    holdIf = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
        return disk.index() == 0 && r.command == QobIoCmd::Write && r.lba == nba;
    };
    Request write;
    start(write, QobIoCmd::Write, lba, kRunFrames * 16 - 8);
    harness().settle();
    const std::vector<QobIoReq*> held = harness().held();
    ASSERT_EQ(held.size(), 1u);
    holdIf = nullptr;
    Request read;
    start(read, QobIoCmd::Read, lba + 3 * 16, 16);
    Request tail;
    start(tail, QobIoCmd::Write, lba + (kRunFrames - 1) * 16 + 8, 8);
    harness().settle();
    EXPECT_EQ(read.completions, 0) << "the read waits for the run";
    EXPECT_EQ(tail.completions, 0) << "so does the write to the run's last frame";
    harness().serveHeld(held[0]);
    harness().settle();
    ASSERT_EQ(write.completions, 1);
    ASSERT_EQ(read.completions, 1);
    ASSERT_EQ(tail.completions, 1);
    EXPECT_EQ(read.io.status, kQobStatusSuccess);
    EXPECT_TRUE(holds(read, write.version)) << "the read sees the run's data";
    auto back = run(QobIoCmd::Read, lba, kRunFrames * 16);
    ASSERT_EQ(back->io.status, kQobStatusSuccess);
    for (ULONG i = 0; i < kRunFrames * 16; ++i) {
        const ULONG expect = i < kRunFrames * 16 - 8 ? write.version : tail.version;
        ASSERT_TRUE(stamped(&back->buffer[i * 512], lba + i, expect)) << "sector " << i;
    }
    EXPECT_EQ(mgr->afrFree(), mgr->afrTarget());
}

// A cache-drive error inside a run: the host's status, the frames marked bad,
// their dirty state and validity, and what reads of them return afterwards
// are the same as for the same hits served frame by frame.
TEST_F(RunTest, ACacheDriveErrorInARunEndsAsFrameByFrameWould) {
    struct Case {
        const char* name;
        LONG mode;
        UCHAR failing;  // the request that meets the error
        USHORT detail;
        bool early;     // write-back writes complete early
    };
    const Case cases[] = {
        {"read of clean frames, media error", NvCacheModeSafe, QobIoCmd::Read, QobIoDetail::MediumError, true},
        {"read of dirty frames, media error", NvCacheModePerformance, QobIoCmd::Read, QobIoDetail::MediumError, true},
        {"read of dirty frames, time-out", NvCacheModePerformance, QobIoCmd::Read, QobIoDetail::TimeOut, true},
        {"write in Performance, media error", NvCacheModePerformance, QobIoCmd::Write, QobIoDetail::MediumError, false},
        {"write in Performance, time-out", NvCacheModePerformance, QobIoCmd::Write, QobIoDetail::TimeOut, false},
        {"write in Safe, media error", NvCacheModeSafe, QobIoCmd::Write, QobIoDetail::MediumError, true},
    };
    struct Outcome {
        USHORT status = 0;
        std::vector<int> bad, dirty;
        std::vector<ULONG> invalid;
        USHORT readAfter = 0;
        bool readAfterHolds = false;
        ULONG frameFailures = 0;
    };
    constexpr ULONG kBadFrame = 2;  // the frame holding the failing sector
    for (const Case& c : cases) {
        Outcome outcome[2];
        for (int spread = 0; spread < 2; ++spread) {
            SCOPED_TRACE(std::string(c.name) + (spread ? ", frame by frame" : ", one run"));
            TearDown();
            earlyWriteCompletion = c.early;
            SetUp();
            ASSERT_FALSE(HasFatalFailure());
            volumeContents();
            harness().runOnWorker([&] { modes->resumeAt(c.mode); });
            keyRun(kRunSegment, kRunFrames, spread != 0);
            const ULONG64 lba = kRunSegment * 16ull;
            const ULONG sectors = kRunFrames * 16;
            auto first = run(QobIoCmd::Write, lba, sectors);
            ASSERT_EQ(first->io.status, kQobStatusSuccess);
            const ULONG64 badSector = kCacheVolumeOffset + frameNba(kRunSegment + kBadFrame) + 7;
            failDetail = c.detail;
            ULONG hitsOnBadSector = 0;
            failIf = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
                const bool covers = disk.index() == 0 && r.command == c.failing && r.lba <= badSector &&
                                    r.lba + r.byteCount / 512 > badSector;
                if (covers) ++hitsOnBadSector;
                return covers;
            };
            auto q = run(c.failing, lba, sectors);
            failIf = nullptr;
            Outcome& o = outcome[spread];
            o.status = q->io.status;
            o.frameFailures = hitsOnBadSector > 0 ? 1 : 0;
            for (ULONG k = 0; k < kRunFrames; ++k) {
                const NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(kRunSegment + k);
                ASSERT_NE(f, nullptr);
                o.bad.push_back(f->bad());
                o.dirty.push_back(f->dirty());
                o.invalid.push_back(f->invalidMask());
            }
            if (q->io.status == kQobStatusSuccess && c.failing == QobIoCmd::Read) {
                EXPECT_TRUE(holds(*q, first->version)) << "a read that succeeded returns the data";
            }
            // The frames that did not fail read as written; the one that did
            // returns either the data or an error, never anything else.
            auto after = run(QobIoCmd::Read, lba, sectors);
            o.readAfter = after->io.status;
            const ULONG expected = c.failing == QobIoCmd::Write ? q->version : first->version;
            o.readAfterHolds = after->io.status == kQobStatusSuccess && holds(*after, expected);
            if (after->io.status == kQobStatusSuccess && c.failing == QobIoCmd::Read) {
                EXPECT_TRUE(o.readAfterHolds);
            }
            EXPECT_EQ(mgr->afrFree(), mgr->afrTarget());
        }
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome[0].frameFailures, 1u) << "the error was met";
        EXPECT_EQ(outcome[0].status, outcome[1].status) << "the host's status";
        EXPECT_EQ(outcome[0].bad, outcome[1].bad) << "frames marked bad";
        EXPECT_EQ(outcome[0].dirty, outcome[1].dirty) << "dirty frames";
        EXPECT_EQ(outcome[0].invalid, outcome[1].invalid) << "validity";
        EXPECT_EQ(outcome[0].readAfter, outcome[1].readAfter) << "a read afterwards";
        EXPECT_EQ(outcome[0].readAfterHolds, outcome[1].readAfterHolds);
    }
}

// A run over dirty and clean frames whose read fails on a clean one: the
// clean frame's sectors come from the volume, which holds them, and the
// dirty frames' from the cache, which alone holds their newest data.
TEST_F(RunTest, AFailedReadOverDirtyAndCleanFramesNeverReturnsTheVolumesOlderData) {
    for (int spread = 0; spread < 2; ++spread) {
        SCOPED_TRACE(spread ? "frame by frame" : "one run");
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        volumeContents();
        harness().runOnWorker([&] { modes->resumeAt(NvCacheModeSafe); });
        keyRun(kRunSegment, kRunFrames, spread != 0);
        const ULONG64 lba = kRunSegment * 16ull;
        auto clean = run(QobIoCmd::Write, lba, kRunFrames * 16);  // cache and volume
        ASSERT_EQ(clean->io.status, kQobStatusSuccess);
        harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
        auto dirty = run(QobIoCmd::Write, lba, 4 * 16);  // the first four frames, in the cache only
        ASSERT_EQ(dirty->io.status, kQobStatusSuccess);
        for (ULONG k = 0; k < kRunFrames; ++k) {
            ASSERT_EQ(mgr->frameHdrSet.lookup(kRunSegment + k)->dirty(), k < 4) << k;
        }
        const ULONG64 badSector = kCacheVolumeOffset + frameNba(kRunSegment + 5) + 7;
        failIf = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
            return disk.index() == 0 && r.command == QobIoCmd::Read && r.lba <= badSector &&
                   r.lba + r.byteCount / 512 > badSector;
        };
        const ULONG64 runsBefore = runsStartedNow(NvcStat::ReadHitRuns);
        auto read = run(QobIoCmd::Read, lba, kRunFrames * 16);
        failIf = nullptr;
        EXPECT_EQ(runsStartedNow(NvcStat::ReadHitRuns) - runsBefore, spread ? 0u : 1u);
        ASSERT_EQ(read->io.status, kQobStatusSuccess);
        for (ULONG i = 0; i < kRunFrames * 16; ++i) {
            const ULONG expect = i < 4 * 16 ? dirty->version : clean->version;
            ASSERT_TRUE(stamped(&read->buffer[i * 512], lba + i, expect)) << "sector " << i;
        }
        EXPECT_TRUE(mgr->frameHdrSet.lookup(kRunSegment + 5)->bad());
        EXPECT_EQ(mgr->afrFree(), mgr->afrTarget());
    }
}

// Frame-by-frame write-back writes complete early, before their data is on
// the SSD, and a cache write that then fails loses its frame (reported by
// the next flush). A run writes from the host's buffer and completes only
// once the SSD has the data: its failure reaches the host with the write.
TEST_F(RunTest, AFailedWriteRunInPerformanceFailsTheHostWriteItself) {
    volumeContents();
    harness().runOnWorker([&] { modes->resumeAt(NvCacheModePerformance); });
    keyRun(kRunSegment, kRunFrames, false);
    const ULONG64 lba = kRunSegment * 16ull;
    auto first = run(QobIoCmd::Write, lba, kRunFrames * 16);
    ASSERT_EQ(first->io.status, kQobStatusSuccess);
    const ULONG64 badSector = kCacheVolumeOffset + frameNba(kRunSegment + 2) + 7;
    failIf = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
        return disk.index() == 0 && r.command == QobIoCmd::Write && r.lba <= badSector &&
               r.lba + r.byteCount / 512 > badSector;
    };
    auto write = run(QobIoCmd::Write, lba, kRunFrames * 16);
    failIf = nullptr;
    EXPECT_NE(write->io.status, kQobStatusSuccess) << "the host hears of the failure with its write";
    EXPECT_TRUE(mgr->frameHdrSet.lookup(kRunSegment + 2)->bad());
    for (ULONG k = 0; k < kRunFrames; ++k) {
        if (k != 2) EXPECT_FALSE(mgr->frameHdrSet.lookup(kRunSegment + k)->bad()) << k;
    }
    // The other frames took the write.
    auto back = run(QobIoCmd::Read, lba + 3 * 16, 5 * 16);
    EXPECT_EQ(back->io.status, kQobStatusSuccess);
    EXPECT_TRUE(holds(*back, write->version));
    auto flush = run(QobIoCmd::Synchronize, 0, 0);
    EXPECT_EQ(flush->io.status, kQobStatusSuccess) << "nothing was lost after a completion";
}

}  // namespace
}  // namespace nvdifftest
