// Frame jobs into the log: the records each kind of job leaves, the jobs
// refused before any record, the order jobs keep while the log is busy or
// full, the Uncommitted PRBs recorded free after a job and handed back only
// once durable, a job that waits for its records to be durable, and the
// opening of the log at start-up.
#include <gtest/gtest.h>

#include <cstring>

#include "nvcache_log/JobFixture.h"

namespace nvlogtest {
namespace {

// Bit tested in the flags of a seen request to tell a forced write from a plain one.
constexpr UCHAR kFuaBit = 0x08;

// One log record decoded into a common shape. Fields that a record type does not carry stay zero,
// because recordsOf value-initialises each entry before filling it.
struct Rec {
    UCHAR type;
    UCHAR state;
    USHORT half;  // mask or count
    ULONG a;      // frame (types 0, 1, 4, 5) or segment (type 3)
    ULONG b;      // segment (type 0) or frame (type 3)
    UCHAR offset; // first-sector offset (types 3, 4)
};

// Decodes consecutive 512-byte blocks into one list in log order, so the same helper serves the
// page in memory and sectors read back from the device. Single free frames kept as words at the
// block's end are not returned: they have their own count at byte 8, which is not read here.
std::vector<Rec> recordsOf(const UCHAR* page, ULONG blocks) {
    std::vector<Rec> out;
    for (ULONG blk = 0; blk < blocks; ++blk) {
        const UCHAR* b = page + blk * 512;
        ULONG count;
        std::memcpy(&count, b + 4, 4);
        // Records start behind three header words: the generation at 0, the record count at 4 and
        // the count of free-frame words at 8.
        size_t at = 12;
        for (ULONG r = 0; r < count; ++r) {
            Rec rec{};
            rec.type = b[at];
            rec.state = b[at + 1];
            std::memcpy(&rec.half, b + at + 2, 2);
            std::memcpy(&rec.a, b + at + 4, 4);
            // The type alone gives the record's length, and a wrong length here would misread
            // every later record of the block. For example, a Frame record at 12 takes 12 bytes,
            // so the next one starts at 24; if that is a FrameState of 8 bytes, the third starts
            // at 32.
            const size_t size = rec.type == 0 ? 12 : rec.type == 3 ? 16 : rec.type == 4 ? 12 : 8;
            if (rec.type == 0 || rec.type == 3) std::memcpy(&rec.b, b + at + 8, 4);
            if (rec.type == 3) rec.offset = b[at + 12];
            if (rec.type == 4) rec.offset = b[at + 8];
            out.push_back(rec);
            at += size;
        }
    }
    return out;
}

// Each case boots its own image, runs one job without a flush and decodes the page in memory. The
// table pins how the record type follows from the kind, the frame count, the segment flag and the
// compact setting: a demotion leaves a FrameState even though its request assigns a segment.
TEST_F(JobTest, EachKindOfJobLeavesItsRecordsAndClearsZeroFill) {
    struct Case {
        const char* what;
        bool compact;
        UCHAR kind;
        bool assigns;
        ULONG count;
        std::vector<UCHAR> types;  // records expected, in order
    };
    const Case cases[] = {
        {"a promotion", true, NvcLogJobKind::Write, true, 1, {NvcLogRec::Frame}},
        {"a state change", true, NvcLogJobKind::Destage, false, 1, {NvcLogRec::FrameState}},
        {"a demotion from the frame's own state", true, NvcLogJobKind::Demote, true, 1, {NvcLogRec::FrameState}},
        {"a multi-frame promotion, compact", true, NvcLogJobKind::Read, true, 3, {NvcLogRec::MultiSegment}},
        {"a multi-frame change, compact", true, NvcLogJobKind::Write, false, 3, {NvcLogRec::MultiState}},
        {"a multi-frame promotion, frame by frame", false, NvcLogJobKind::Write, true, 3,
         {NvcLogRec::Frame, NvcLogRec::Frame, NvcLogRec::Frame}},
        {"the count of a stage job is one frame", true, NvcLogJobKind::Stage, true, 5, {NvcLogRec::Frame}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bootJobs(c.compact);
        // Starting four frames into the PRB makes the frame number in the record differ from the
        // PRB's first frame.
        const ULONG first = takeFreePrb() + 4;
        for (ULONG i = 0; i < c.count; ++i) {
            // Invalid below the job's first sector only: what one record can carry.
            assign(first + i, 100 + i, i == 0 ? 0x0007 : 0, true);
            // Set on every frame beforehand, so that the loop at the end of the case can tell
            // which frames the job cleared.
            hdr(first + i).setZeroFill(true);
        }
        NvcLogRequest request;
        request.kind = c.kind;
        request.assignsSegment = c.assigns;
        request.firstFrame = first;
        request.frameCount = c.count;
        // Matches the mask 0x0007 given to the first frame: bits 0 to 2 are the sectors below
        // sector 3. With another offset the frames would no longer suit a compact record.
        request.firstSectorOffset = 0x3;
        // Differs from the frames' own segment (100 and up) and mask (0x0007), so the checks below
        // can tell whether a record was filled from the request or from the frame header.
        request.entry = NvcPackedEntry{555, 0x0F0F, 0x02, 0};
        jobResults.clear();
        harness().runOnWorker([&] { jobs->logFrameJob(&request, jobEvent()); });
        harness().settle();
        ASSERT_EQ(jobResults, std::vector<ULONG_PTR>{NvcLogJobResult::Recorded});
        // currentBlock() is an index, so one is added to include the block still being filled.
        const std::vector<Rec> recs = recordsOf(log->page(), log->currentBlock() + 1);
        ASSERT_EQ(recs.size(), c.types.size());
        const NvcPackedEntry current = nvcToPackedEntry(hdr(first));
        for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].type, c.types[i]) << "record " << i;
        const Rec& r = recs[0];
        switch (r.type) {
            case NvcLogRec::Frame:
            case NvcLogRec::FrameState:
                EXPECT_EQ(r.a, first);
                // A demotion and a multi-frame read or write record what the frame header holds;
                // other jobs record the entry in the request. A one-frame promotion therefore
                // expects segment 555 and mask 0x0F0F, while the frame-by-frame promotion of three
                // expects segment 100 and mask 0x0007 in its first record. The comparison with
                // Write depends on the numeric order of the job kinds.
                if (c.kind == NvcLogJobKind::Demote || (c.count > 1 && c.kind <= NvcLogJobKind::Write)) {
                    EXPECT_EQ(r.state, current.state);
                    EXPECT_EQ(r.half, current.mask);
                    if (r.type == NvcLogRec::Frame) { EXPECT_EQ(r.b, 100u); }
                } else {
                    EXPECT_EQ(r.state, 0x02);
                    EXPECT_EQ(r.half, 0x0F0F);
                    if (r.type == NvcLogRec::Frame) { EXPECT_EQ(r.b, 555u); }
                }
                break;
            case NvcLogRec::MultiSegment:
                EXPECT_EQ(r.half, c.count);
                // The segment comes before the frame in this record, the reverse of a Frame
                // record, so a and b swap their meaning.
                EXPECT_EQ(r.a, 100u);
                EXPECT_EQ(r.b, first);
                EXPECT_EQ(r.state, current.state);
                EXPECT_EQ(r.offset, 0x3);
                break;
            case NvcLogRec::MultiState:
                EXPECT_EQ(r.half, c.count);
                EXPECT_EQ(r.a, first);
                EXPECT_EQ(r.offset, 0x3);
                break;
        }
        // Zero fill goes away only on frames that the job treats one by one. A compact job over
        // three frames clears it on the first and leaves it on the other two; the frame-by-frame
        // job clears it on all three.
        const ULONG recorded = c.compact || c.kind > NvcLogJobKind::Write ? 1 : c.count;
        for (ULONG i = 0; i < c.count; ++i) {
            EXPECT_EQ(hdr(first + i).zeroFill(), i >= recorded) << "frame " << i;
        }
        // The cases share one fixture object, so each must take down its own image before the next
        // bootJobs. The order runs from the user to what it uses: jobs records into log, so it
        // goes first, and the statics are reset once the harness is gone.
        jobs.reset();
        log.reset();
        packed.reset();
        harness_.reset();
        enginetest::resetImageStatics();
    }
}

// A compact record gives every frame the first frame's state, and takes
// every frame as written from the job's first sector on: a multi-frame job
// over frames of differing states (one clean among dirty ones, one bad), or
// whose validity is not what the record would bring back, is recorded frame
// by frame, each with its own state, or a replay would make the clean frame
// dirty, the bad one good or invalid sectors valid (or valid ones lost).
TEST_F(JobTest, AMultiFrameJobOverFramesOfDifferingStatesIsRecordedFrameByFrame) {
    // Every case starts from three dirty frames that would fit one compact record and spoils that
    // in a single way, so a failure points at the one condition that was not checked.
    struct Case {
        const char* what;
        bool assigns;
        UCHAR kind;
        UCHAR expected;
        ULONG changedFrame;  // of the three
        enum { Clean, Bad, Mask } change;
        USHORT mask;
    };
    const Case cases[] = {
        {"a promotion, one frame clean", true, NvcLogJobKind::Read, NvcLogRec::Frame, 1, Case::Clean, 0},
        {"a change, one frame bad", false, NvcLogJobKind::Write, NvcLogRec::FrameState, 2, Case::Bad, 0},
        {"a promotion, the first frame valid below the job", true, NvcLogJobKind::Read, NvcLogRec::Frame, 0,
         Case::Mask, 0x0000},
        {"a change, the first frame invalid above the job's start", false, NvcLogJobKind::Write,
         NvcLogRec::FrameState, 0, Case::Mask, 0x0011},
        {"a change, the last frame partly invalid", false, NvcLogJobKind::Write, NvcLogRec::FrameState, 2,
         Case::Mask, 0x8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compact records are switched on, so separate records can only come from the differences
        // between the frames, not from the setting.
        bootJobs(true);
        const ULONG first = takeFreePrb() + 4;
        // The uniform starting point: bit 0 marks sector 0 of the first frame invalid, which
        // agrees with the job's first sector offset of 1 below.
        for (ULONG i = 0; i < 3; ++i) assign(first + i, 200 + i, i == 0 ? 0x0001 : 0, true);
        NvCacheFrameHdr& changed = hdr(first + c.changedFrame);
        if (c.change == Case::Clean) changed.setDirty(false);
        if (c.change == Case::Bad) changed.setBad(true);
        // With an offset of 1, a compact record stands for mask 0x0001 on the first frame and 0 on
        // the others. 0x0000 would lose the valid sector 0, 0x0011 would bring back sector 4 as
        // valid, and 0x8000 on the last frame would do the same for sector 15.
        if (c.change == Case::Mask) changed.setInvalidMask(c.mask);
        NvcLogRequest request;
        request.kind = c.kind;
        request.assignsSegment = c.assigns;
        request.firstFrame = first;
        request.frameCount = 3;
        request.firstSectorOffset = 0x1;
        jobResults.clear();
        harness().runOnWorker([&] { jobs->logFrameJob(&request, jobEvent()); });
        harness().settle();
        ASSERT_EQ(jobResults, std::vector<ULONG_PTR>{NvcLogJobResult::Recorded});
        const std::vector<Rec> recs = recordsOf(log->page(), log->currentBlock() + 1);
        ASSERT_EQ(recs.size(), 3u);
        // Record i must describe frame first + i. Each is compared with its own header and not
        // with the first frame's, since copying the first state to the others is the very mistake
        // looked for.
        for (ULONG i = 0; i < 3; ++i) {
            EXPECT_EQ(recs[i].type, c.expected) << "record " << i;
            EXPECT_EQ(recs[i].a, first + i);
            EXPECT_EQ(recs[i].state, nvcToPackedEntry(hdr(first + i)).state) << "frame " << i << " keeps its state";
            EXPECT_EQ(recs[i].half, nvcToPackedEntry(hdr(first + i)).mask) << "frame " << i << " keeps its mask";
        }
        jobs.reset();
        log.reset();
        packed.reset();
        harness_.reset();
        enginetest::resetImageStatics();
    }
}

// One boot serves the whole table, because a refused job must leave neither a record nor a waiting
// entry behind. The second half then approaches the size limit from below and shows a job of
// accepted size failing for lack of room.
TEST_F(JobTest, AJobOutsideTheFrameTableOrTooLargeForABlockIsRefusedWithoutARecord) {
    bootJobs(false);
    struct Case {
        const char* what;
        UCHAR kind;
        ULONG first;
        ULONG count;
    };
    // Valid frame numbers run from 0 to all - 1. The job of three frames from all - 2 therefore
    // has two frames inside the table and its last one just past it, which a check of the first
    // frame alone would miss.
    const ULONG all = lru->allocatedFrames;
    const Case cases[] = {
        {"a range job", NvcLogJobKind::Range, 0, 1},
        {"an unknown kind", 9, 0, 1},
        {"a frame past the table", NvcLogJobKind::Destage, all, 1},
        {"frames running past the table", NvcLogJobKind::Write, all - 2, 3},
        {"no frames", NvcLogJobKind::Write, 0, 0},
        {"more records than a flushed page holds", NvcLogJobKind::Write, 0, NvcLogFrameJob::kMaxJobRecords + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NvcLogRequest request;
        request.kind = c.kind;
        request.firstFrame = c.first;
        request.frameCount = c.count;
        jobResults.clear();
        harness().runOnWorker([&] { jobs->logFrameJob(&request, jobEvent()); });
        harness().settle();
        EXPECT_EQ(jobResults, std::vector<ULONG_PTR>{NvcLogJobResult::Failed});
        // The result alone is not enough: a job that failed after adding a record, or that was
        // also queued, would disturb the jobs after it.
        EXPECT_FALSE(log->recordsPending());
        EXPECT_EQ(jobs->deferredCount(), 0u);
    }
    // The largest job that is taken fits even behind a partly filled block.
    NvcLogRequest small;
    small.firstFrame = 0;
    small.frameCount = 1;
    small.assignsSegment = true;
    harness().runOnWorker([&] { jobs->logFrameJob(&small, QobEvent{}); });
    flush(false);
    NvcLogRequest largest;
    largest.kind = NvcLogJobKind::Write;
    largest.firstFrame = 0;
    // Exactly the limit, one less than the count refused in the table, so the two checks together
    // fix the boundary.
    largest.frameCount = NvcLogFrameJob::kMaxJobRecords;
    jobResults.clear();
    harness().runOnWorker([&] { jobs->logFrameJob(&largest, jobEvent()); });
    harness().settle();
    EXPECT_EQ(jobResults, std::vector<ULONG_PTR>{NvcLogJobResult::Recorded});

    // A page moved on to its last block with nothing left to write: no
    // flush can make room, so the job fails instead of waiting for ever.
    flush(true);
    harness().runOnWorker([&] {
        // The call returns false once the page stands on its last block, which ends the loop. No
        // record is added on the way.
        while (log->closeCurrRecAndSkipToNext()) {
        }
    });
    // This is the precondition of the case: with records pending, a flush could still make room
    // and the job would rightly wait.
    ASSERT_FALSE(log->recordsPending());
    jobResults.clear();
    harness().runOnWorker([&] { jobs->logFrameJob(&largest, jobEvent()); });
    harness().settle();
    // The same request was recorded a moment ago, so the failure comes from the state of the page
    // and not from the size of the job.
    EXPECT_EQ(jobResults, std::vector<ULONG_PTR>{NvcLogJobResult::Failed});
    EXPECT_EQ(jobs->deferredCount(), 0u);
}

// Forty jobs are queued behind one running flush. Order is checked twice: by the completions as
// they arrive and by the records found on the device afterwards.
TEST_F(JobTest, JobsKeepTheirOrderWhileTheLogFlushesAndWhenThePageIsFull) {
    bootJobs(false);
    const ULONG first = takeFreePrb();
    // Jobs asked for while a flush runs wait; one the page has no room for
    // goes first after the flush it started; later ones follow in order.
    std::vector<NvcLogRequest> requests(40);
    std::vector<ULONG> order;
    struct Ctx {
        std::vector<ULONG>* order;
        ULONG id;
    };
    // Sized once and never grown, because each event keeps a pointer to its element until the job
    // completes. The requests are handed over by address in the same way.
    std::vector<Ctx> ctx(requests.size());
    // Captures nothing and finds the job's number through the context pointer, so one function
    // serves all forty events.
    auto done = [](void* c, ULONG_PTR what) {
        auto* x = static_cast<Ctx*>(c);
        EXPECT_EQ(what, NvcLogJobResult::Recorded);
        x->order->push_back(x->id);
    };
    for (ULONG i = 0; i < requests.size(); ++i) {
        requests[i].kind = NvcLogJobKind::Write;
        requests[i].firstFrame = first + i % 8;
        // Every fourth is a large frame-by-frame job, so the page runs full.
        requests[i].frameCount = i % 4 == 3 ? 100 : 1;
        requests[i].assignsSegment = true;
        // The segment number marks the job: job 5 leaves segment 1005. The 100-frame jobs record
        // the frames' own segments instead, so their mark does not reach the log.
        requests[i].entry = NvcPackedEntry{1000 + i, 0, 0, 0};
        ctx[i] = Ctx{&order, i};
    }
    seen.clear();
    // The flush is started and the jobs are asked for within one worker call, so that they all
    // meet a flush still in progress. The first record gives that flush something to write, and
    // its segment 7 stays outside the range searched later.
    harness().runOnWorker([&] {
        NvcPackedEntry e{7, 0, 0, 0};
        ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, first, e));
        log->flushWithRequest(QobEvent{}, false);
        ASSERT_TRUE(log->flushRunning());
        for (ULONG i = 0; i < requests.size(); ++i) jobs->logFrameJob(&requests[i], QobEvent{done, &ctx[i], 0});
        EXPECT_EQ(jobs->deferredCount(), requests.size()) << "nothing passes a running flush";
    });
    harness().settle();
    ASSERT_EQ(order.size(), requests.size());
    for (ULONG i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(jobs->deferredCount(), 0u);
    // Pushes out the records of the last jobs, which may still be only in memory, before the
    // device is read.
    flush(true);
    // On the device, the single-frame records in the order of their jobs.
    std::vector<ULONG> segments;
    const ULONG start = md().image().layout.generationStartNba;
    // Walks the blocks upwards from the start of this generation, which works as long as the log
    // has not wrapped to the start of its area.
    for (ULONG nba = start; nba < log->nextNba() + 1; ++nba) {
        const std::vector<UCHAR> b = deviceSectors(nba, 1);
        // Each sector is decoded as a block of its own, and the segment range keeps just the
        // marked single-frame records.
        for (const Rec& r : recordsOf(b.data(), 1))
            if (r.type == NvcLogRec::Frame && r.b >= 1000 && r.b < 1000 + requests.size()) segments.push_back(r.b);
    }
    std::vector<ULONG> expected;
    for (ULONG i = 0; i < requests.size(); ++i)
        if (i % 4 != 3) expected.push_back(1000 + i);
    EXPECT_EQ(segments, expected);
    // Ten jobs of 100 frames need 1000 records of 12 bytes. At most 41 fit between bytes 12 and
    // 508 of a block, so a page of eight blocks holds no more than 328, and three pages cannot
    // take them.
    EXPECT_GT(log->writes(), 3u) << "the page ran full more than once";
}

// Follows one evicted PRB: the next job records its frames free, and it joins the free list only
// after a forced write.
TEST_F(JobTest, UncommittedPrbsAreRecordedFreeAfterAJobAndReturnOnlyOnceDurable) {
    bootJobs(true);
    const ULONG first = takeFreePrb();
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) assign(first + i, 50 + i, 0, false);
    // Taken after takeFreePrb, so the PRB under test is already missing from this count and its
    // return shows as exactly one more.
    const ULONG freeBefore = lru->promoBlkSet.lists[FreePrbList].count;
    evictPrb(first);
    NvcLogRequest request;
    request.kind = NvcLogJobKind::Destage;
    request.firstFrame = first;  // any frame: the job only carries the refill
    request.entry = nvcToPackedEntry(hdr(first));
    seen.clear();
    freed.clear();
    harness().runOnWorker([&] { jobs->logFrameJob(&request, QobEvent{}); });
    harness().settle();
    // While the write is outstanding the PRB is on neither list: it has left the uncommitted one
    // but cannot be reused yet, since its free record exists only in memory.
    EXPECT_EQ(lru->promoBlkSet.lists[UncommittedPrbList].count, 0u);
    EXPECT_EQ(lru->promoBlkSet.lists[FreePrbList].count, freeBefore) << "not back before a write";
    EXPECT_EQ(log->framesRecordedFree(), kNvcFramesPerPrb);
    const std::vector<Rec> recs = recordsOf(log->page(), log->currentBlock() + 1);
    // The job's own record comes first and the free run follows it.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].type, NvcLogRec::FreeRun);
    EXPECT_EQ(recs[1].a, first);
    EXPECT_EQ(recs[1].half, kNvcFramesPerPrb);
    EXPECT_TRUE(freed.empty());
    // A flush nobody asked to be durable still is: it carries free records.
    flush(false);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].first, first);
    EXPECT_EQ(freed[0].count, kNvcFramesPerPrb);
    bool forcedBefore = false;
    // afterIos is used as the number of requests seen when the frames were handed back, so only
    // requests before that moment count. A forced write that came later would not satisfy the
    // check.
    for (size_t i = 0; i < freed[0].afterIos; ++i) forcedBefore |= (seen[i].flags & kFuaBit) != 0;
    EXPECT_TRUE(forcedBefore);
    EXPECT_EQ(lru->promoBlkSet.lists[FreePrbList].count, freeBefore + 1);
    EXPECT_EQ(jobs->prbsRecordedFree(), 1u);
}

TEST_F(JobTest, ADurableJobEndsAfterTheForcedWriteAndAFailedDeviceFailsEveryWaitingJob) {
    bootJobs(true);
    const ULONG first = takeFreePrb();
    NvcLogRequest durable;
    durable.kind = NvcLogJobKind::Write;
    durable.firstFrame = first;
    durable.assignsSegment = true;
    durable.durable = true;
    durable.entry = NvcPackedEntry{9, 0, 0x02, 0};
    seen.clear();
    jobResults.clear();
    harness().runOnWorker([&] {
        jobs->logFrameJob(&durable, jobEvent());
        // The result must not arrive inside the call, because the record has not reached the
        // device at that point.
        EXPECT_TRUE(jobResults.empty());
    });
    harness().settle();
    ASSERT_EQ(jobResults, std::vector<ULONG_PTR>{NvcLogJobResult::Recorded});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().command, QobIoCmd::Write);
    EXPECT_NE(seen.back().flags & kFuaBit, 0);

    // The log write fails: the durable job and the jobs behind it fail, and
    // later jobs fail at once.
    fault = [](QobIoReq& r, size_t) {
        // Only writes fail; other commands get the default decision, so the failure is tied to the
        // log write itself.
        return r.command == QobIoCmd::Write ? failWith() : enginetest::DiskIoDecision{};
    };
    NvcLogRequest behind = durable;
    // Without the durable flag this job needs no write of its own, so its failure shows that it
    // shares the fate of the flush it waited behind.
    behind.durable = false;
    NvcLogRequest later = behind;
    jobResults.clear();
    harness().runOnWorker([&] {
        jobs->logFrameJob(&durable, jobEvent());
        jobs->logFrameJob(&behind, jobEvent());
    });
    harness().settle();
    EXPECT_EQ(jobResults, (std::vector<ULONG_PTR>{NvcLogJobResult::Failed, NvcLogJobResult::Failed}));
    EXPECT_GE(deviceFailures, 1);
    jobResults.clear();
    // Also not durable, so it could be recorded in memory without touching the device. That it
    // fails shows that the log stays failed after the write error.
    harness().runOnWorker([&] { jobs->logFrameJob(&later, jobEvent()); });
    harness().settle();
    EXPECT_EQ(jobResults, std::vector<ULONG_PTR>{NvcLogJobResult::Failed});
}

// Opens the log on an image whose layout flags are set by hand. The flags decide whether the log
// area is zeroed and whether the packed copy is written; the generation and the selector advance
// in each case.
TEST_F(JobTest, OpeningStartsTheNextGenerationAndLeavesTheUnnamedCopyComplete) {
    struct Case {
        const char* what;
        ULONG flags;
        bool formats;
        bool writesCopy;
    };
    const Case cases[] = {
        {"no complete copy: the area is zeroed", 0, true, true},
        {"a complete copy", NvcLayoutFlag::PackedComplete, false, true},
        {"a copy just read with matching auxiliary data", NvcLayoutFlag::PackedComplete | NvcLayoutFlag::AuxMatches,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bootJobs(true);
        const NvCacheLayout before = md().image().layout;
        // An old block of this very generation number at the area's end.
        std::vector<UCHAR> stale(512, 0);
        const ULONG next = before.deltaLogGeneration + 1;
        // The generation goes into the first and the last word, as in a real block, so the sector
        // looks like part of the generation about to start.
        std::memcpy(stale.data(), &next, 4);
        std::memcpy(stale.data() + 508, &next, 4);
        putDeviceSectors(0x130 + 49152 - 1, stale);
        const ULONG f = takeFreePrb();
        // The unusual segment number is looked up in the written copy later, which proves that the
        // copy was made from the current frame headers.
        assign(f, 31337, 0, true);
        // Replaces the flags left by the boot in the layout held in memory, just before the open
        // reads them.
        md().image().layout.flags = c.flags;
        seen.clear();
        const std::vector<ULONG_PTR> got =
            runCollect([&](const QobEvent& done) { log->openDeltaLog(true, done); });
        EXPECT_EQ(got, std::vector<ULONG_PTR>{NvcLogNotify::Written});
        const NvCacheLayout& after = md().image().layout;
        EXPECT_EQ(ULONG{after.deltaLogGeneration}, next);
        EXPECT_EQ(log->generation(), next);
        EXPECT_NE(ULONG{after.packedSelector}, ULONG{before.packedSelector});
        size_t formatWrites = 0, copyWrites = 0;
        // A selector of 0 leaves packedNba0 as the unnamed copy, any other value packedNba1. The
        // selector has just changed, so this must be worked out from the layout after the open.
        const ULONG unnamed = after.packedSelector != 0 ? after.packedNba1 : after.packedNba0;
        for (const nvmdtest::Record& r : seen) {
            if (r.command != QobIoCmd::Write) continue;
            if (r.lba >= 0x130 && r.lba < 0x130 + 49152) ++formatWrites;
            // Counts only a write that begins at the copy's first sector, so a copy written in
            // several pieces still counts once.
            if (r.lba == unnamed) ++copyWrites;
        }
        // 192 writes over 49152 sectors come to 256 sectors each.
        EXPECT_EQ(formatWrites, c.formats ? 192u : 0u);
        EXPECT_EQ(copyWrites, c.writesCopy ? 1u : 0u);
        // The planted sector is the last of the area, so it survives exactly when no zeroing took
        // place, and its loss shows that the zeroing reached the end.
        EXPECT_EQ(deviceSectors(0x130 + 49152 - 1, 1) == stale, !c.formats);
        if (c.writesCopy) { EXPECT_EQ(deviceEntries(unnamed)[f].segment, 31337u); }
        jobs.reset();
        log.reset();
        packed.reset();
        harness_.reset();
        enginetest::resetImageStatics();
    }
}

}  // namespace
}  // namespace nvlogtest
