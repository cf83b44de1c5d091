// Which job may start beside which: the start rules as one table, then the
// queue that orders what waits (writes before a destage, one write at a
// time, reads behind writes) and the demote that blocks a frame.
#include <gtest/gtest.h>

#include "nvcache_jobs/JobHostDouble.h"

namespace nvjobs {
namespace {

enum Cond { None, ReadActive, WriteActive, DestageActive, StageActive, DemoteActive, MultiFrame, WriteQueued };
const char* kCondNames[] = {"nothing", "read", "write", "destage", "stage", "demote", "multi-frame", "write queued"};

struct Row {
    NvcJobType type;
    // Whether the job starts beside each condition, in Cond order.
    bool starts[8];
};

// A frame with sectors 0-7 valid and 8-15 invalid, dirty: a Read of 0-3 is a
// hit, a Stage and a Wipe of 8-11 have work, a Destage has something to clean.
const Row kRows[] = {
    //                       none   R      W      Ds     St     Dm     MF     WQ
    {NvcJobType::Read, {true, true, false, true, true, false, false, true}},
    {NvcJobType::Write, {true, false, false, false, false, false, true, true}},
    {NvcJobType::Destage, {true, true, false, false, false, false, true, false}},
    {NvcJobType::Demote, {true, false, false, false, false, false, false, true}},
    {NvcJobType::Stage, {true, true, false, false, false, false, false, true}},
    {NvcJobType::Wipe, {true, false, false, false, false, false, true, true}},
};

void applyCondition(NvActiveFrameReqs& afr, Cond c) {
    switch (c) {
    case None: break;
    case ReadActive: afr.readsActive = 1; break;
    case WriteActive: afr.writesActive = 1; break;
    case DestageActive: afr.destagesActive = 1; break;
    case StageActive: afr.stagesActive = 1; break;
    case DemoteActive: afr.demotesActive = 1; break;
    case MultiFrame: afr.mfJobActive = 1; break;
    case WriteQueued: afr.writesQueued = 1; break;
    }
}

// The job's own count moved from queued to active (or, for a Read or a
// Stage, active went up).
bool movedToActive(NvcJobType type, const NvActiveFrameReqs& before, const NvActiveFrameReqs& after) {
    switch (type) {
    case NvcJobType::Read: return after.readsActive == before.readsActive + 1;
    case NvcJobType::Write:
    case NvcJobType::Wipe:
        return after.writesActive == before.writesActive + 1 && after.writesQueued == before.writesQueued - 1;
    case NvcJobType::Destage: return after.destagesActive == before.destagesActive + 1;
    case NvcJobType::Demote: return after.demotesActive == before.demotesActive + 1;
    case NvcJobType::Stage: return after.stagesActive == 1 && before.stagesActive == 0;
    default: return false;
    }
}

TEST_F(JobTest, StartRuleMatrix) {
    // Nothing is carried out: requests are held and posted events dropped,
    // so one host serves every cell.
    JobHost host;
    host.holdAll = true;
    host.setFrame(3, 0xFF00, true);
    NvActiveFrameReqs* afr = host.afrFor(host.frame(3));
    const USHORT afrIndex = afr->index;
    HostIo& readIo = host.hostRequest(NvcScsiOp::Read10, 3 * 16, 4);
    HostIo& writeIo = host.hostRequest(NvcScsiOp::Write10, 3 * 16, 4, pattern(4, 9));
    for (const Row& row : kRows) {
        for (int c = None; c <= WriteQueued; ++c) {
            afr->init(&host, afrIndex);
            afr->attach(host.frame(3));
            applyCondition(*afr, static_cast<Cond>(c));
            HostIo& hio = row.type == NvcJobType::Write ? writeIo : readIo;

            NvCacheReq job{};
            job.reset(row.type);
            if (row.type == NvcJobType::Read || row.type == NvcJobType::Write || row.type == NvcJobType::Demote) {
                nvcSetupDmaJob(job, *hio.req, 0);
                job.type = row.type;
            } else {
                job.segment = 3;
                job.lba = 3 * 16 + 8;
                job.sectors = 4;
            }
            // Counted as queued, as queueJob does.
            if (row.type == NvcJobType::Write || row.type == NvcJobType::Wipe) ++afr->writesQueued;
            if (row.type == NvcJobType::Destage) ++afr->destagesQueued;
            if (row.type == NvcJobType::Demote) ++afr->demotesQueued;

            const NvActiveFrameReqs before = *afr;
            const bool returned = afr->tryToStartJob(&job);
            const bool started = movedToActive(row.type, before, *afr);
            EXPECT_EQ(started, row.starts[c]) << "job " << static_cast<int>(row.type) << " beside " << kCondNames[c];
            if (!started) {
                EXPECT_FALSE(returned);
                EXPECT_EQ(afr->readsActive + afr->writesActive + afr->destagesActive + afr->stagesActive +
                              afr->demotesActive + afr->writesQueued + afr->destagesQueued + afr->demotesQueued,
                          before.readsActive + before.writesActive + before.destagesActive + before.stagesActive +
                              before.demotesActive + before.writesQueued + before.destagesQueued + before.demotesQueued)
                    << "a waiting job changes no count";
            } else {
                // A Demote is active yet stays queued: it reports not started.
                EXPECT_EQ(returned, row.type != NvcJobType::Demote);
            }
            host.events.clear();
            host.held.clear();
            checkFailed();
        }
    }
}

TEST_F(JobTest, StartRulesThatDependOnTheFrame) {
    struct Case {
        const char* what;
        NvcJobType type;
        ULONG mask;
        bool dirty;
        bool bad;
        bool starts;
        bool checkFails;
    };
    const Case cases[] = {
        {"stage of a frame without invalid sectors waits", NvcJobType::Stage, 0, false, false, false, false},
        {"destage of a clean frame ends at once instead of blocking the queue", NvcJobType::Destage, 0, false, false,
         true, false},
        {"wipe over a valid sector is refused and fails", NvcJobType::Wipe, 0x0F00, false, false, true, true},
        {"write to a bad frame fails", NvcJobType::Write, 0, true, true, true, false},
    };
    for (const Case& c : cases) {
        JobHost host;
        host.setFrame(5, c.mask, c.dirty);
        host.frame(5)->setBad(c.bad);
        NvCacheReq* job = nullptr;
        if (c.type == NvcJobType::Write) {
            host.submit(NvcScsiOp::Write10, 5 * 16, 4, pattern(4, 1));
        } else {
            job = host.queueFrameJob(c.type, 5, 5 * 16 + 8, 8);
        }
        NvActiveFrameReqs* afr = host.afrOf(host.frame(5));
        ASSERT_NE(afr, nullptr);
        EXPECT_EQ(afr->head == nullptr, c.starts) << c.what;
        EXPECT_EQ(checkFailed(), c.checkFails) << c.what;
        if (c.starts) {
            host.settle();
            EXPECT_EQ(host.afrOf(host.frame(5)), nullptr) << c.what << ": the frame went idle";
            EXPECT_EQ(host.jobsOut, 0) << c.what;
        } else {
            (void)job;
            EXPECT_EQ(host.ios.size(), 0u) << c.what;
        }
    }
}

TEST_F(JobTest, WritesRunOneAtATimeAndADestageQueuedBehindThemCleansAfterBoth) {
    JobHost host;
    host.holdAll = true;
    host.setFrame(7, 0, true);
    host.submit(NvcScsiOp::Write10, 7 * 16, 4, pattern(4, 1));
    NvActiveFrameReqs* afr = host.afrOf(host.frame(7));
    host.submit(NvcScsiOp::Write10, 7 * 16 + 8, 4, pattern(4, 2));
    // A destage queued now goes behind both writes; a read behind it all.
    NvCacheReq* destage = host.queueFrameJob(NvcJobType::Destage, 7);
    HostIo& read = host.submit(NvcScsiOp::Read10, 7 * 16, 8);
    ASSERT_EQ(afr->writesActive, 1);
    ASSERT_EQ(afr->writesQueued, 1);
    ASSERT_EQ(host.ios.size(), 1u) << "one cache write in flight";
    ASSERT_EQ(afr->head->type, NvcJobType::Write);
    ASSERT_EQ(afr->head->next, destage);

    // Every cache write is alone on the frame; the destage's cache read
    // (class 1: the whole frame, not urgent) comes after both writes.
    std::vector<IoRecord> seen;
    while (!host.held.empty()) {
        if (afr->writesActive != 0) {
            EXPECT_EQ(afr->readsActive + afr->destagesActive + afr->stagesActive, 0) << "a write runs alone";
            EXPECT_EQ(afr->writesActive, 1);
        }
        host.releaseHeld();
        host.settle();
    }
    std::vector<int> cacheWrites;
    int destageRead = -1;
    int hostRead = -1;
    for (size_t i = 0; i < host.ios.size(); ++i) {
        const IoRecord& r = host.ios[i];
        if (r.target != NvcIo::CacheDevice) continue;
        if (r.command == NvcScsiOp::Write10) cacheWrites.push_back(static_cast<int>(i));
        if (r.command == NvcScsiOp::Read10 && r.ioClass == 1) destageRead = static_cast<int>(i);
        if (r.command == NvcScsiOp::Read10 && r.ioClass == 9) hostRead = static_cast<int>(i);
    }
    ASSERT_EQ(cacheWrites.size(), 2u);
    EXPECT_GT(destageRead, cacheWrites[1]) << "the destage cleans after both writes";
    EXPECT_GT(hostRead, cacheWrites[0]) << "the read waited for the write ahead of it";
    EXPECT_FALSE(host.frame(7)->dirty());
    EXPECT_EQ(read.completions, 1);
    std::vector<UCHAR> expect = pattern(4, 1);
    const std::vector<UCHAR> middle = host.volumeSectorsAt(7 * 16 + 4, 4);
    expect.insert(expect.end(), middle.begin(), middle.end());
    EXPECT_EQ(read.data, expect) << "the read sees the first write";
    EXPECT_EQ(host.volumeSectorsAt(7 * 16 + 8, 4), pattern(4, 2)) << "the destage wrote the second write";
    EXPECT_EQ(host.destagesInProgress, 0);
    EXPECT_EQ(host.jobsOut, 0);
}

TEST_F(JobTest, ADestageThatCannotStartMovesBehindTheLastQueuedWrite) {
    JobHost host;
    host.holdAll = true;
    host.setFrame(9, 0, true);
    NvActiveFrameReqs* afr = host.afrFor(host.frame(9));
    // A destage at the head, a write queued behind it: the destage must
    // not start before the write and is moved behind it.
    NvCacheReq* destage = host.allocJob();
    destage->reset(NvcJobType::Destage);
    afr->readsActive = 1;  // keeps the write from starting while we queue
    host.submit(NvcScsiOp::Write10, 9 * 16, 2, pattern(2, 3));
    NvCacheReq* write = afr->head;
    ASSERT_NE(write, nullptr);
    afr->readsActive = 0;
    // Put the destage in front by hand: it came first.
    destage->afr = afr;
    ++afr->destagesQueued;
    ++host.destagesInProgress;
    destage->next = write;
    write->prev = destage;
    afr->head = destage;
    afr->doNextJob();
    EXPECT_EQ(afr->writesActive, 1) << "the write started";
    EXPECT_EQ(afr->head, destage) << "the destage waits behind it";
    EXPECT_EQ(afr->destagesActive, 0);
    host.releaseHeld();
    host.settle();
    host.releaseHeld();
    host.settle();
    host.releaseHeld();
    host.settle();
    EXPECT_FALSE(host.frame(9)->dirty());
    EXPECT_EQ(host.volumeSectorsAt(9 * 16, 2), pattern(2, 3));
}

// A write queued while a destage runs may have gone to the volume as well
// (the layer sends a request the cache only partly holds there whole), and
// the destage's older copy may land after it: the destage cleans the frame
// and reports only after the write, from the frame's newest data.
TEST_F(JobTest, ADestageOverlappedByAQueuedWriteCleansOnlyAfterIt) {
    for (const LONG mode : {NvcMode::Performance, NvcMode::PerformanceToOff}) {
        SCOPED_TRACE(mode);
        JobHost host;
        host.mode = mode;
        host.holdAll = true;
        host.setFrame(11, 0, true);
        struct Seen {
            int destaged = 0;
            int writeDoneAtDestage = -1;
            HostIo* write = nullptr;
        } seen;
        host.queueFrameJob(NvcJobType::Destage, 11, 0, 0,
                           QobEvent{[](void* s, ULONG_PTR) {
                                        auto* v = static_cast<Seen*>(s);
                                        ++v->destaged;
                                        v->writeDoneAtDestage = v->write->completions;
                                    },
                                    &seen, 0});
        host.settle();
        ASSERT_EQ(host.afrOf(host.frame(11))->destagesActive, 1) << "the destage is reading the frame";
        seen.write = &host.submit(NvcScsiOp::Write10, 11 * 16 + 4, 4, pattern(4, 9));
        // The write's volume copy, as the layer sends it, lands first.
        std::copy(seen.write->data.begin(), seen.write->data.end(), host.volume().begin() + (11 * 16 + 4) * 512);
        host.holdAll = false;
        for (int i = 0; i < 8 && (!host.held.empty() || !host.events.empty()); ++i) {
            host.releaseHeld();
            host.settle();
        }
        EXPECT_EQ(seen.destaged, 1) << "reported once";
        EXPECT_EQ(seen.writeDoneAtDestage, 1) << "the frame was cleaned after the write, not before";
        EXPECT_FALSE(host.frame(11)->dirty());
        EXPECT_EQ(host.volumeSectorsAt(11 * 16 + 4, 4), pattern(4, 9)) << "the destage's older copy did not win";
        EXPECT_EQ(host.destagesInProgress, 0);
        EXPECT_EQ(host.jobsOut, 0);
    }
}

TEST_F(JobTest, AReadThatFindsNoJobForItsStageWakesWhenOneComesBack) {
    JobHost host;
    host.holdAll = true;
    host.setFrame(100, 0, true);
    host.queueFrameJob(NvcJobType::Destage, 100);  // holds a job until its I/O ends
    HostIo& read = host.hostRequest(NvcScsiOp::Read10, 101 * 16, 4);
    read.req->outstandingJobs = 1;
    NvCacheReq* job = host.allocJob();
    job->reset(NvcJobType::Read);
    nvcSetupDmaJob(*job, *read.req, 0);
    host.jobsWithheld = 1;
    host.afrFor(host.frame(101))->queueJob(job);
    host.settle();
    EXPECT_EQ(host.ios.size(), 1u) << "no stage without a job";
    EXPECT_EQ(host.jobWaiters.size(), 1u) << "the frame asked to be woken";
    host.jobsWithheld = 0;
    host.holdAll = false;
    host.releaseHeld();
    host.settle();
    ASSERT_EQ(read.completions, 1);
    EXPECT_EQ(read.data, host.volumeSectorsAt(101 * 16, 4));
    EXPECT_EQ(host.jobsOut, 0);
}

TEST_F(JobTest, ADemoteBlocksTheFrameOnlyWhileSuspended) {
    for (bool suspend : {false, true}) {
        JobHost host;
        host.setFrame(11, 0, false);
        // The demote's host request: a write that bypasses the cache.
        HostIo& bypass = host.hostRequest(NvcScsiOp::Write10, 11 * 16, 16, pattern(16, 4));
        NvCacheHostReq* r = bypass.req;
        r->outstandingJobs = 1;
        r->suspendDemotes = suspend;
        int resumed = 0;
        r->resume = QobEvent{[](void* n, ULONG_PTR) { ++*static_cast<int*>(n); }, &resumed, 0};
        NvCacheReq* demote = host.allocJob();
        demote->reset(NvcJobType::Demote);
        demote->hostReq = r;
        NvActiveFrameReqs* afr = host.afrFor(host.frame(11));
        afr->queueJob(demote);
        HostIo& read = host.submit(NvcScsiOp::Read10, 11 * 16, 4);
        host.settle();
        if (!suspend) {
            EXPECT_EQ(read.completions, 1) << "an unsuspended demote completes at once";
            EXPECT_EQ(host.afrOf(host.frame(11)), nullptr);
            continue;
        }
        EXPECT_EQ(resumed, 1) << "every job of the request is suspended: resume once";
        EXPECT_EQ(read.completions, 0) << "the suspended demote blocks the frame";
        ASSERT_EQ(afr->head, demote);
        afr->jobComplete(demote);
        host.settle();
        EXPECT_EQ(read.completions, 1);
        EXPECT_EQ(host.jobsOut, 0);
    }
}

}  // namespace
}  // namespace nvjobs
