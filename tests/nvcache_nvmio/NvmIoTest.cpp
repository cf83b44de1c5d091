// The cache's own I/O to the cache drive over the real engine: each frame
// job's request is a member request of its own on the cache device's Disk,
// and a 4 KiB read whose sectors are all valid in one frame is a single
// READ of the drive without a decision or a job. The drive is the harness
// SSD under a one-drive cache volume, so the requests the engine sends are
// the ones the drive sees.
#include "nvcache_diff/DiffFixture.h"

namespace nvdifftest {
namespace {

constexpr ULONG kSegment = 20;

class NvmIoTest : public DiffTest {
protected:
    // Keys an empty, clean frame to the segment, as a promotion leaves it.
    void keySegment(ULONG segment) {
        harness().runOnWorker([&] {
            for (ULONG next = mgr->usableFrames; next > 0;) {
                NvCacheFrameHdr* f = mgr->frameHdr(--next);
                if (mgr->frameHdrSet.lookup(f->segment) == f || f->afrIndex() != 0) continue;
                f->word0 = 0;
                f->word1 = 0;
                f->segment = segment;
                f->setFrameType(NvHostIoLruList);
                f->setInvalidMask(0xFFFF);
                ASSERT_TRUE(mgr->frameHdrSet.insert(f));
                return;
            }
            FAIL() << "no free frame";
        });
    }

    std::unique_ptr<Request> startOne(UCHAR command, ULONG64 lba, ULONG sectors) {
        auto q = std::make_unique<Request>();
        start(*q, command, lba, sectors);
        return q;
    }

    std::unique_ptr<Request> run(UCHAR command, ULONG64 lba, ULONG sectors) {
        auto q = startOne(command, lba, sectors);
        harness().settle();
        EXPECT_EQ(q->completions, 1);
        return q;
    }

    ULONG64 frameNba(ULONG segment) {
        const NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(segment);
        return f == nullptr ? 0 : mgr->md().image().layout.firstFrameNba + 16ull * mgr->frameNumber(f);
    }

    // The region written with the cache off, then the mode, and the segment
    // written whole through the cache (all its sectors valid in the frame).
    std::unique_ptr<Request> cachedSegment(LONG mode, ULONG segment = kSegment) {
        version.assign(kSectors, 0);
        harness().runOnWorker([&] { modes->resumeAt(NvCacheModeOff); });
        for (ULONG lba = 0; lba < kSectors; lba += kMaxRequestSectors) {
            const ULONG n = kSectors - lba < kMaxRequestSectors ? kSectors - lba : kMaxRequestSectors;
            auto q = run(QobIoCmd::Write, lba, n);
            EXPECT_EQ(q->io.status, kQobStatusSuccess);
            for (ULONG i = 0; i < n; ++i) version[lba + i] = q->version;
        }
        harness().runOnWorker([&] { modes->resumeAt(mode); });
        keySegment(segment);
        auto w = run(QobIoCmd::Write, segment * 16ull, 16);
        EXPECT_EQ(w->io.status, kQobStatusSuccess);
        for (ULONG i = 0; i < 16; ++i) version[segment * 16ull + i] = w->version;
        return w;
    }

    // Records the SSD's requests from now on; `hold` keeps its reads.
    void watchCacheDrive(bool holdReads = false) {
        drive.clear();
        holdIf = [this, holdReads](enginetest::HarnessDisk& disk, QobIoReq& r) {
            if (disk.index() != 0) return false;
            drive.push_back(Record{r.command, r.lba, r.byteCount});
            return holdReads && r.command == QobIoCmd::Read;
        };
    }

    bool matchesModel(const Request& q) {
        for (ULONG i = 0; i < q.io.byteCount / 512; ++i) {
            if (!stamped(&q.buffer[i * 512], q.io.lba + i, version[q.io.lba + i])) return false;
        }
        return true;
    }

    ULONG decisions() {
        ULONG n = 0;
        harness().runOnWorker([&] { n = mgr->classify.decisionCount; });
        return n;
    }

    ULONG64 readHits() {
        NvCacheStatsLive live{};
        return mgr->statistics(&live)->get(NvcStat::ReadHits);
    }

    // The read side of the hit statistics: the requests by the decision's
    // answer and the segment hits management reports.
    struct ReadFigures {
        ULONG64 hit = 0;
        ULONG64 partial = 0;
        ULONG64 promoted = 0;
        ULONG64 uncached = 0;
        ULONG segmentHits = 0;
        ULONG64 requests() const { return hit + partial + promoted + uncached; }
    };
    ReadFigures readFigures() {
        ReadFigures f;
        harness().runOnWorker([&] {
            NvCacheStatsLive live{};
            const NvCacheStats* s = mgr->statistics(&live);
            f.hit = s->get(NvcStat::ReadHits);
            f.partial = s->get(NvcStat::ReadPartialHits);
            f.promoted = s->get(NvcStat::ReadPromoted);
            f.uncached = s->get(NvcStat::ReadUncached);
            ULONG writeHits = 0, readMisses = 0, writeMisses = 0;
            mgr->hitFigures(&f.segmentHits, &writeHits, &readMisses, &writeMisses);
        });
        return f;
    }
    // What one read counts, after `before`: one request, and a hit exactly
    // when the decision (or the fast read) answered it from the frame.
    static void expectCountedOnce(const ReadFigures& before, const ReadFigures& after, bool asHit) {
        EXPECT_EQ(after.requests() - before.requests(), 1u) << "each host read counts once";
        EXPECT_EQ(after.hit - before.hit, asHit ? 1u : 0u);
        EXPECT_EQ(after.segmentHits - before.segmentHits, asHit ? 1u : 0u);
    }

    // Serves what the drive holds, until it holds nothing.
    void serveHeldReads() {
        holdIf = nullptr;
        for (int round = 0; round < 8; ++round) {
            const std::vector<QobIoReq*> held = harness().held();
            if (held.empty()) break;
            for (QobIoReq* r : held) harness().serveHeld(r);
            harness().settle();
        }
    }

    struct Record {
        UCHAR command;
        ULONG64 lba;
        ULONG bytes;
    };
    std::vector<Record> drive;
};

// A cached 4 KiB read is one READ of the cache drive at the frame's address
// plus the LBA's place in its segment, and returns what the host wrote; no
// decision and no job takes part. In both modes.
TEST_F(NvmIoTest, AFourKibReadHitIsOneCacheDriveReadAtTheFramesAddress) {
    for (const LONG mode : {NvCacheModePerformance, NvCacheModeSafe}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        auto write = cachedSegment(mode);
        const ULONG64 lba = kSegment * 16ull + 5;
        const ULONG decisionsBefore = decisions();
        const ULONG hitsBefore = mgr->hits;
        const ULONG64 readHitsBefore = readHits();
        watchCacheDrive();
        auto read = run(QobIoCmd::Read, lba, 8);
        holdIf = nullptr;
        EXPECT_EQ(read->io.status, kQobStatusSuccess);
        EXPECT_TRUE(matchesModel(*read)) << "the read returns the host's write";
        ASSERT_EQ(drive.size(), 1u);
        EXPECT_EQ(drive[0].command, QobIoCmd::Read);
        EXPECT_EQ(drive[0].lba, kCacheVolumeOffset + frameNba(kSegment) + 5);
        EXPECT_EQ(drive[0].bytes, 4096u);
        EXPECT_EQ(decisions(), decisionsBefore) << "served without a decision";
        EXPECT_EQ(mgr->hits, hitsBefore + 1) << "still counted as a hit";
        EXPECT_EQ(readHits(), readHitsBefore + 1) << "management's figures count it";
        EXPECT_EQ(mgr->frameJobs()->fastReadsInFlight(), 0u);
        EXPECT_EQ(layer->hostIos(), 0);
    }
}

// Which reads take the fast path: every one returns the model's data; only
// a 4 KiB read within one segment whose sectors are all valid, on a frame no
// job works on, skips the decision.
TEST_F(NvmIoTest, FastReadTakenOrNotTable) {
    struct Case {
        const char* name;
        ULONG sectorInSegment;
        ULONG sectors;
        ULONG validSectors;  // of the segment, from its start (written through the cache)
        bool taken;
    };
    const Case cases[] = {
        {"4 KiB at the segment's start", 0, 8, 16, true},
        {"4 KiB at the segment's last 8 sectors", 8, 8, 16, true},
        {"4 KiB crossing into the next segment", 12, 8, 16, false},
        {"3.5 KiB", 0, 7, 16, false},
        {"8 KiB", 0, 16, 16, false},
        {"4 KiB over sectors not valid in the frame", 4, 8, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        auto write = cachedSegment(NvCacheModeSafe);
        if (c.validSectors != 16) {
            // The frame keeps only the first sectors valid.
            harness().runOnWorker([&] {
                NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(kSegment);
                ASSERT_NE(f, nullptr);
                f->setInvalidMask(static_cast<USHORT>(0xFFFF & ~((1u << c.validSectors) - 1)));
            });
        }
        const ULONG decisionsBefore = decisions();
        auto read = run(QobIoCmd::Read, kSegment * 16ull + c.sectorInSegment, c.sectors);
        EXPECT_EQ(read->io.status, kQobStatusSuccess);
        EXPECT_TRUE(matchesModel(*read));
        EXPECT_EQ(decisions() == decisionsBefore, c.taken);
    }
}

// A frame with a job on it is read through the jobs: a cache write held at
// the drive keeps its active-frame request, and the 4 KiB read after it waits
// for it and sees its data.
TEST_F(NvmIoTest, AReadOfAFrameWithAJobTakesTheJobsPath) {
    auto first = cachedSegment(NvCacheModePerformance);
    holdIf = [](enginetest::HarnessDisk& disk, QobIoReq& r) { return disk.index() == 0 && r.command == QobIoCmd::Write; };
    auto write = startOne(QobIoCmd::Write, kSegment * 16ull, 8);
    harness().settle();
    ASSERT_FALSE(harness().held().empty()) << "the cache write is held";
    bool hasAfr = false;
    harness().runOnWorker([&] { hasAfr = mgr->frameJobs()->hasActiveRequest(mgr->frameHdrSet.lookup(kSegment)); });
    ASSERT_TRUE(hasAfr);
    const ULONG decisionsBefore = decisions();
    auto read = startOne(QobIoCmd::Read, kSegment * 16ull, 8);
    harness().settle();
    EXPECT_NE(decisions(), decisionsBefore) << "the read was decided";
    serveHeldReads();
    harness().settle();
    EXPECT_EQ(write->completions, 1);
    ASSERT_EQ(read->completions, 1);
    EXPECT_EQ(read->io.status, kQobStatusSuccess);
    for (ULONG i = 0; i < 8; ++i) version[kSegment * 16ull + i] = write->version;
    EXPECT_TRUE(matchesModel(*read)) << "the read sees the write before it";
}

// More 4 KiB reads than there are fast-read requests: the ones beyond take
// the normal path; all complete once with the right data.
TEST_F(NvmIoTest, FastReadsBeyondTheirRequestsTakeTheNormalPath) {
    auto write = cachedSegment(NvCacheModeSafe);
    watchCacheDrive(true);
    std::vector<std::unique_ptr<Request>> reads;
    const ULONG decisionsBefore = decisions();
    for (ULONG i = 0; i < 70; ++i) reads.push_back(startOne(QobIoCmd::Read, kSegment * 16ull + (i % 9), 8));
    harness().settle();
    EXPECT_EQ(mgr->frameJobs()->fastReadsInFlight(), 64u);
    EXPECT_EQ(decisions() - decisionsBefore, 6u) << "the six beyond were decided";
    serveHeldReads();
    harness().settle();
    for (auto& r : reads) {
        EXPECT_EQ(r->completions, 1);
        EXPECT_EQ(r->io.status, kQobStatusSuccess);
        EXPECT_TRUE(matchesModel(*r)) << "lba " << r->io.lba;
    }
    EXPECT_EQ(mgr->frameJobs()->fastReadsInFlight(), 0u);
    EXPECT_EQ(mgr->afrFree(), mgr->afrTarget());
}

// The frame's sectors become invalid while a fast read of them is at the
// drive: what it read cannot be trusted, and the read is served again
// through the decision (here: from the volume).
TEST_F(NvmIoTest, AFrameChangedUnderAFastReadSendsItThroughTheDecision) {
    auto write = cachedSegment(NvCacheModeSafe);
    // A fast read the drive serves counts as one whole hit.
    const ReadFigures beforeServed = readFigures();
    auto served = run(QobIoCmd::Read, kSegment * 16ull + 2, 8);
    ASSERT_TRUE(matchesModel(*served));
    expectCountedOnce(beforeServed, readFigures(), true);
    watchCacheDrive(true);
    const ReadFigures before = readFigures();
    auto read = startOne(QobIoCmd::Read, kSegment * 16ull + 2, 8);
    harness().settle();
    ASSERT_EQ(mgr->frameJobs()->fastReadsInFlight(), 1u);
    // The drive returns other data than the frame's: the frame was reused.
    harness().runOnWorker([&] { mgr->frameHdrSet.lookup(kSegment)->setInvalidMask(0xFFFF); });
    std::vector<UCHAR> other(16 * 512, 0x5A);
    putDeviceSectors(frameNba(kSegment), other);
    const ULONG decisionsBefore = decisions();
    serveHeldReads();
    harness().settle();
    ASSERT_EQ(read->completions, 1);
    EXPECT_EQ(read->io.status, kQobStatusSuccess);
    EXPECT_TRUE(matchesModel(*read)) << "the volume's data, not what the drive held";
    EXPECT_NE(decisions(), decisionsBefore);
    // Redone through the decision: the segment still has its frame, so the
    // decision answers a hit (its job loads the invalid sectors), counted
    // once as the served read above.
    expectCountedOnce(before, readFigures(), true);
}

// A cache-drive error on a fast read is no answer of its own: the read goes
// to the jobs, which deal with the frame as with any failed cache read. In
// Safe mode the volume holds the data and the host gets it; the frame is
// marked bad (a media error), so the next read of it is no fast read that
// fails again; the DMA request and the member request go back.
TEST_F(NvmIoTest, AFailedFastReadIsServedByTheJobs) {
    auto write = cachedSegment(NvCacheModeSafe);
    const ULONG dmaBefore = mgr->dmaFree();
    failIf = [](enginetest::HarnessDisk& disk, QobIoReq& r) { return disk.index() == 0 && r.command == QobIoCmd::Read; };
    failDetail = QobIoDetail::MediumError;
    const ReadFigures before = readFigures();
    auto read = run(QobIoCmd::Read, kSegment * 16ull, 8);
    EXPECT_EQ(read->io.status, kQobStatusSuccess);
    // The decision that redid it found the frame whole: one hit, as one
    // served read counts.
    expectCountedOnce(before, readFigures(), true);
    EXPECT_TRUE(matchesModel(*read)) << "from the volume";
    bool badOrGone = false;
    harness().runOnWorker([&] {
        const NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(kSegment);
        badOrGone = f == nullptr || f->bad() || !f->allValid(0, 8);
    });
    EXPECT_TRUE(badOrGone) << "the frame no longer reads as a good hit";
    const ULONG decisionsBefore = decisions();
    auto again = run(QobIoCmd::Read, kSegment * 16ull, 8);
    failIf = nullptr;
    EXPECT_EQ(again->io.status, kQobStatusSuccess);
    EXPECT_TRUE(matchesModel(*again));
    EXPECT_NE(decisions(), decisionsBefore) << "no fast read of a bad frame";
    EXPECT_EQ(mgr->dmaFree(), dmaBefore);
    EXPECT_EQ(mgr->frameJobs()->fastReadsInFlight(), 0u);
    EXPECT_EQ(layer->hostIos(), 0);
}

// The cache drive is pulled while fast reads, read and write jobs and a
// multi-frame run are at it: every host request completes once, a read that
// succeeds returns the model's data, and in Safe mode none fails.
TEST_F(NvmIoTest, TheCacheDrivePulledWithJobsInFlightCompletesEveryRequestOnce) {
    for (const LONG mode : {NvCacheModeSafe, NvCacheModePerformance}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        auto write = cachedSegment(mode);
        keySegment(kSegment + 1);
        keySegment(kSegment + 2);
        keySegment(kSegment + 3);
        auto more = run(QobIoCmd::Write, (kSegment + 1) * 16ull, 32);
        for (ULONG i = 0; i < 32; ++i) version[(kSegment + 1) * 16ull + i] = more->version;
        holdIf = [](enginetest::HarnessDisk& disk, QobIoReq&) { return disk.index() == 0; };
        std::vector<std::unique_ptr<Request>> ios;
        for (ULONG i = 0; i < 4; ++i) ios.push_back(startOne(QobIoCmd::Read, kSegment * 16ull + i, 8));
        ios.push_back(startOne(QobIoCmd::Read, (kSegment + 1) * 16ull, 32));
        ios.push_back(startOne(QobIoCmd::Read, kSegment * 16ull + 4, 12));
        ios.push_back(startOne(QobIoCmd::Write, (kSegment + 3) * 16ull + 4, 4));
        harness().settle();
        ASSERT_FALSE(harness().held().empty());
        // The drive goes: what it held fails, and it answers nothing more.
        harness().disk(0).powered = false;
        harness().disk(0).store().setPresent(false);
        holdIf = nullptr;
        for (QobIoReq* r : harness().held()) harness().completeHeld(r, QobIoStatus{kQobStatusError, QobIoDetail::NoDevice});
        harness().runOnWorker([&] { engine().diskRemoved(harness().disk(0).handle(), [](void*) {}); });
        harness().settle(20'000'000);
        for (int i = 0; i < 3; ++i) {
            harness().runOnWorker([&] { mgr->tick(); });
            harness().settle(20'000'000);
        }
        for (auto& q : ios) {
            EXPECT_EQ(q->completions, 1) << "lba " << q->io.lba;
            // In Safe mode the volume holds every block: no read fails.
            if (mode == NvCacheModeSafe && q->io.command == QobIoCmd::Read) {
                EXPECT_EQ(q->io.status, kQobStatusSuccess) << "lba " << q->io.lba;
            }
            if (q->io.command == QobIoCmd::Read && q->io.status == kQobStatusSuccess) {
                EXPECT_TRUE(matchesModel(*q)) << "lba " << q->io.lba;
            }
        }
        EXPECT_EQ(mgr->frameJobs()->fastReadsInFlight(), 0u);
        // A read after the drive went is answered too.
        auto after = run(QobIoCmd::Read, kSegment * 16ull, 8);
        if (after->io.status == kQobStatusSuccess) EXPECT_TRUE(matchesModel(*after));
        RecordProperty("endMode", modes->mode());
    }
}

}  // namespace
}  // namespace nvdifftest
