// The coalescer between a host side that records completions and a lower
// layer that holds what reaches it until the test completes it: what is held
// back, what leaves merged and how, what a merged request's completion does
// to its members, and the flush and the stop and start through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine_cache/CacheOverLower.h"
#include "engine_harness/HarnessFixture.h"
#include "raid/cache/IoCoalescer.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoTarget.h"

namespace enginetest {
namespace {

using Io = CacheIo;

// The layer bound below the coalescer. Reads, writes, trims and flushes stay open in held until
// the test completes them, so a test decides when the coalescer sees room below. What arrived is
// also copied into seen, which keeps its entries after completion, so arrival order can be checked
// at the end.
class HoldingLayer : public IoTarget {
public:
    // A copy of the request's fields taken on arrival, because a merged request goes back to its
    // pool once it completes and can't be read afterwards.
    struct Seen {
        UCHAR command;
        ULONG64 lba;
        ULONG sectors;
        ULONG sglBytes;
        std::vector<UCHAR> data;  // what a write's list carries
    };
    void read(QobIoReq* r) override { hold(r); }
    void write(QobIoReq* r) override { hold(r); }
    void trim(QobIoReq* r) override { hold(r); }
    // hold() records only reads and writes, so a flush adds its own entry here, with zero range,
    // to give it a place in the arrival order.
    void cacheFlush(QobIoReq* r) override {
        seen.push_back({r->command, 0, 0, 0, {}});
        hold(r);
    }
    // Stop and start are not held: they run through the base layer at once, so the stop and start
    // test needs no completion from its own side.
    void stop(QobIoReq* r) override { stopLayer(r); }
    void start(QobIoReq* r) override { startLayer(r); }

    // Ends the request that arrived first. It leaves held before completeIo(), since the
    // completion can make the coalescer send more, which appends to held from inside this call.
    // Status and transferred are set before it too, and r is not touched after it, as a merged
    // request may by then be back in the pool.
    void completeOldest(QobIoStatus status = {0, 0}) {
        QobIoReq* r = held.front();
        held.erase(held.begin());
        r->setIoStatus(status.status, status.detail);
        r->transferred = status.status == 0 ? r->byteCount : 0;
        r->completeIo();
    }
    std::vector<Seen> seen;
    std::vector<QobIoReq*> held;

private:
    // Records a read or write, then queues any command. A trim is queued without an entry in seen,
    // so counts of seen leave trims out.
    void hold(QobIoReq* r) {
        if (r->command == QobIoCmd::Read || r->command == QobIoCmd::Write) {
            seen.push_back({r->command, r->lba, r->byteCount / 512, RaidQob::getSglInfo(r->sgl, nullptr, nullptr), {}});
            // The data is flattened only when the scatter list covers the whole byte count.
            // Otherwise data stays empty, and a test that compares its size with the sectors fails
            // there instead of reading past the list.
            if (r->command == QobIoCmd::Write && seen.back().sglBytes == r->byteCount) {
                seen.back().data = flatten(r);
            }
        }
        held.push_back(r);
    }
};

// Puts a coalescer with no cache above it between the requests made by io() and the holding layer.
// A test calls send() to pass a request in, completeOldest() to end one below, and drain() to run
// everything out; TearDown then checks that no merged request was kept.
class CoalescerTest : public HarnessTest {
protected:
    void SetUp() override {
        HarnessTest::SetUp();
        engine_ = &startEngine();
        ASSERT_NE(engine_->coalescerPool, nullptr) << "the default DRAM cache size gives the pool";
        EXPECT_EQ(engine_->coalescerPool->freeCount, kCoalReqCount);
        coalescer_ = std::make_unique<IoCoalescer>(engine_, nullptr);
        coalescer_->bind(&lower_, IoTargetDone{});
        coalescer_->readCoalescing = true;
        coalescer_->writeCoalescing = true;
        // A striped volume of 128-sector strips: pieces of 32 sectors.
        coalescer_->readGeometry.set(32);
        // With pieces of 32 sectors and a unit of 128, a full strip of small writes leaves as 128
        // / 32 = 4 requests. The expected numbers in the tests below rest on these two values.
        coalescer_->writeGeometry.set(32);
        coalescer_->unitGeometry.set(128);
        coalescer_->readUnitValid = true;
        coalescer_->writeUnitValid = true;
        coalescer_->boundaryChecking = true;
        coalescer_->threshold = kCoalInitialThreshold;
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at its assertion on the pool, so both pointers are
        // tested before the count is read.
        if (engine_ != nullptr && engine_->coalescerPool != nullptr) {
            EXPECT_EQ(engine_->coalescerPool->freeCount, kCoalReqCount) << "every merged request back in the pool";
        }
        // The coalescer was built on the engine, so it goes before the harness is torn down.
        coalescer_.reset();
        HarnessTest::TearDown();
    }
    // Requests are kept through unique_ptr so that the returned reference, and the pointers the
    // layers hold, stay valid when the vector grows. Creation order is index order, which lets
    // tests skip the busy write by starting at 1.
    Io& io(UCHAR command, ULONG64 lba, ULONG sectors, bool sequential = true) {
        ios_.push_back(std::make_unique<Io>(command, lba, sectors, sequential));
        return *ios_.back();
    }
    // Enters the coalescer on the harness worker, as completions do. A command that is neither
    // read nor trim is sent as a write, so a flush, stop or start has to be called on the
    // coalescer directly.
    void send(Io& io) {
        harness().runOnWorker([&] {
            if (io.request.command == QobIoCmd::Read) {
                coalescer_->read(&io.request);
            } else if (io.request.command == QobIoCmd::Trim) {
                coalescer_->trim(&io.request);
            } else {
                coalescer_->write(&io.request);
            }
        });
    }
    void completeOldest(QobIoStatus status = {0, 0}) {
        harness().runOnWorker([&] { lower_.completeOldest(status); });
    }
    // Each completion may bring further held requests down, so the loop asks again every time. It
    // ends when nothing is below; a request still stuck in the coalescer then shows as zero
    // completions in expectEachCompletedOnce().
    void drain() {
        while (!lower_.held.empty()) completeOldest();
    }
    void expectEachCompletedOnce() {
        for (auto& p : ios_) EXPECT_EQ(p->completions, 1) << "LBA " << p->request.lba;
    }

    RaidQob* engine_ = nullptr;
    HoldingLayer lower_;
    std::unique_ptr<IoCoalescer> coalescer_;
    std::vector<std::unique_ptr<Io>> ios_;
};

TEST_F(CoalescerTest, SixteenSmallSequentialWritesLeaveAsFourAlignedPieces) {
    // A request of no stream with nothing below goes down at once. Left open there, it is what
    // makes the coalescer hold the small sequential writes that follow.
    Io& busy = io(QobIoCmd::Write, 100000, 8, false);
    send(busy);
    ASSERT_EQ(lower_.held.size(), 1u);
    for (ULONG i = 0; i < 15; ++i) send(io(QobIoCmd::Write, 8 * i, 8));
    EXPECT_EQ(lower_.held.size(), 1u) << "held while a write is below";
    EXPECT_EQ(coalescer_->pendingCount, 15);
    // The last one reaches the strip's end: it releases what is held, one
    // merged piece at a time while one is below.
    send(io(QobIoCmd::Write, 120, 8));
    EXPECT_EQ(lower_.held.size(), 2u);
    // Sixteen writes were held or arriving; the piece that left, sectors 0 to 31, took four of
    // them, and 16 - 4 = 12.
    EXPECT_EQ(coalescer_->pendingCount, 12);

    drain();
    // The busy write is seen[0], so the four pieces start at index 1, at sectors 0, 32, 64 and 96.
    ASSERT_EQ(lower_.seen.size(), 5u);
    for (ULONG i = 0; i < 4; ++i) {
        const HoldingLayer::Seen& s = lower_.seen[1 + i];
        EXPECT_EQ(s.lba, 32u * i);
        EXPECT_EQ(s.sectors, 32u);
        EXPECT_EQ(s.sglBytes, 32u * 512) << "the members' lists joined";
    }
    expectEachCompletedOnce();
    for (auto& p : ios_) {
        EXPECT_EQ(p->status.status, kQobStatusSuccess);
        // Each member reports its own 8 sectors, not the 32 of the merged request that carried it.
        EXPECT_EQ(p->transferred, p->request.byteCount);
    }
    EXPECT_EQ(coalescer_->hostInside, 0);
    EXPECT_EQ(coalescer_->iosInTarget, 0);
}

// A held request that crosses a boundary of the write size is divided on it,
// so that what goes down starts and ends on boundaries; the request ends
// once, after both parts, with the data of its own buffer in them, and a
// failed part fails it (and only it) with that part's detail.
struct DivideCase {
    const char* what;
    // Pairs of first sector and sector count, here and in pieces. Writes must end below sector
    // 4096, the size of the test's reference buffer, and pieces needs at least two rows because
    // the test reads pieces[1] in every case.
    std::vector<std::pair<ULONG64, ULONG>> writes;  // held behind a busy write
    std::vector<std::pair<ULONG64, ULONG>> pieces;  // what leaves, in order
    bool failSecondPiece;
    // A three-disk RAID 5 of 128-sector strips: writes in pieces of whole
    // rows (256 sectors), a run inside a row cut at a strip boundary.
    bool parityRow;
};

class CoalescerDivideTest : public CoalescerTest, public ::testing::WithParamInterface<DivideCase> {};

TEST_P(CoalescerDivideTest, PiecesEndOnBoundariesAndTheRequestEndsOnce) {
    const DivideCase& c = GetParam();
    if (c.parityRow) {
        coalescer_->writeGeometry.set(256);
        coalescer_->stripGeometry.set(128);
        coalescer_->writeStripGeometryValid = true;
        coalescer_->writeUnitValid = false;
    }
    // The busy write lies far beyond the reference buffer, so it can't join a run of the case.
    send(io(QobIoCmd::Write, 900000, 8, false));
    std::vector<UCHAR> volume(4096 * 512, 0);
    for (size_t i = 0; i < c.writes.size(); ++i) {
        Io& w = io(QobIoCmd::Write, c.writes[i].first, c.writes[i].second);
        // The byte value depends on the write and on the sector within it, so a part cut at the
        // wrong offset shows. For the third write of the first case, at sector 24, the fill starts
        // at 17 * 3 = 51; the piece at sector 32 begins 8 sectors in and must start with 59.
        for (size_t b = 0; b < w.buffer.size(); ++b) w.buffer[b] = static_cast<UCHAR>(17 * (i + 1) + b / 512);
        std::copy(w.buffer.begin(), w.buffer.end(), volume.begin() + static_cast<long>(c.writes[i].first * 512));
        send(w);
    }
    completeOldest();  // the busy write: what is held leaves
    while (!lower_.held.empty()) {
        // The second piece is recognised by its first sector, not by its turn, so the failure hits
        // it in whatever order the pieces are completed.
        const bool second = lower_.held.front()->lba == c.pieces[1].first;
        completeOldest(second && c.failSecondPiece ? QobIoStatus{kQobStatusError, QobIoDetail::MediumError}
                                                   : QobIoStatus{0, 0});
    }
    ASSERT_EQ(lower_.seen.size(), c.pieces.size() + 1);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        const HoldingLayer::Seen& s = lower_.seen[i + 1];
        EXPECT_EQ(s.lba, c.pieces[i].first) << "piece " << i;
        EXPECT_EQ(s.sectors, c.pieces[i].second) << "piece " << i;
        ASSERT_EQ(s.data.size(), s.sectors * 512u) << "piece " << i;
        EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), volume.begin() + static_cast<long>(s.lba * 512)))
            << "piece " << i << " carries the host's data";
    }
    expectEachCompletedOnce();
    const std::pair<ULONG64, ULONG> failed = c.pieces[1];
    for (size_t i = 1; i < ios_.size(); ++i) {
        const Io& w = *ios_[i];
        // Half-open ranges are compared. In the case of a failed part the failed piece is 32 to
        // 39: the write at 24 of 16 sectors reaches 39 and fails, while the write at 12 ends at 23
        // and succeeds. The failed write reports 0 bytes although its first 8 sectors went down
        // well.
        const bool touches = c.failSecondPiece && w.request.lba < failed.first + failed.second &&
                             failed.first < w.request.lba + w.request.byteCount / 512;
        EXPECT_EQ(w.status.status, touches ? kQobStatusError : kQobStatusSuccess) << "LBA " << w.request.lba;
        if (touches) {
            EXPECT_EQ(w.status.detail, QobIoDetail::MediumError);
        }
        EXPECT_EQ(w.transferred, touches ? 0u : w.request.byteCount);
    }
    // A write is divided exactly when no piece holds it whole.
    bool anySplit = false;
    for (const auto& w : c.writes) {
        anySplit |= std::none_of(c.pieces.begin(), c.pieces.end(), [&](const auto& p) {
            return p.first <= w.first && w.first + w.second <= p.first + p.second;
        });
    }
    if (anySplit) {
        // A lower bound, since one write may be cut more than once: 48 sectors from 24 end up in
        // three pieces, 24 to 31, 32 to 63 and 64 to 71.
        EXPECT_GE(coalescer_->divided, 1u);
    } else {
        EXPECT_EQ(coalescer_->divided, 0u);
    }
    EXPECT_EQ(coalescer_->hostInside, 0);
    EXPECT_EQ(coalescer_->pendingCount, 0);
}

// In the first row the writes cover 0 to 39, so the last one, 24 to 39, is cut at 32. In the
// second the run starts at 24, so its first piece has only the 8 sectors up to the boundary. The
// cases are named by index because the descriptions contain spaces, which test names can't have.
INSTANTIATE_TEST_SUITE_P(
    Table, CoalescerDivideTest,
    ::testing::Values(
        DivideCase{"the last member of a run", {{0, 12}, {12, 12}, {24, 16}}, {{0, 32}, {32, 8}}, false, false},
        DivideCase{"the head of a run", {{24, 12}, {36, 12}, {48, 16}}, {{24, 8}, {32, 32}}, false, false},
        DivideCase{"a failed part", {{0, 12}, {12, 12}, {24, 16}}, {{0, 32}, {32, 8}}, true, false},
        DivideCase{"a part divided again", {{16, 8}, {24, 48}}, {{16, 16}, {32, 32}, {64, 8}}, false, false},
        // A member reaching into the next strip unaligned is divided at
        // that strip's start, not at the first piece boundary.
        DivideCase{"at the unit", {{64, 16}, {80, 56}}, {{64, 64}, {128, 8}}, false, false},
        DivideCase{"a head at the unit", {{60, 4}, {80, 56}}, {{60, 4}, {80, 48}, {128, 8}}, false, false},
        // Inside one row: the run ends at the strip boundary its crossing
        // member is divided on; what follows starts the next run there.
        DivideCase{"at the strip of a row", {{64, 32}, {96, 48}, {144, 48}}, {{64, 64}, {128, 64}}, false, true},
        DivideCase{"a row run whose crossing member ends on the strip", {{64, 32}, {96, 32}, {128, 16}, {144, 8}},
                   {{64, 64}, {128, 24}}, false, true},
        DivideCase{"a failed strip part", {{64, 32}, {96, 48}, {144, 48}}, {{64, 64}, {128, 64}}, true, true}),
    [](const ::testing::TestParamInfo<DivideCase>& info) { return std::to_string(info.index); });

// The same sixteen writes as in the aligned-pieces test, but with no boundaries to cut on they
// leave as one request of 16 * 8 = 128 sectors.
TEST_F(CoalescerTest, WithoutBoundaryCheckingARunGrowsToOneRequest) {
    coalescer_->boundaryChecking = false;  // a one-disk RAID 0
    send(io(QobIoCmd::Write, 100000, 8, false));
    for (ULONG i = 0; i < 16; ++i) send(io(QobIoCmd::Write, 8 * i, 8));
    drain();
    ASSERT_EQ(lower_.seen.size(), 2u);
    EXPECT_EQ(lower_.seen[1].lba, 0u);
    EXPECT_EQ(lower_.seen[1].sectors, 128u);
    expectEachCompletedOnce();
}

// What is never held back, one case a row: the request reaches the lower
// layer on its own at once.
struct NotHeldCase {
    const char* what;
    // Sends a busy write first. With it below, small sequential writes are normally held, so the
    // request's own size, place or missing stream must be what lets it through.
    bool busyBelow;
    UCHAR command;
    ULONG64 lba;
    ULONG sectors;
    bool sequential;
};

class CoalescerNotHeldTest : public CoalescerTest, public ::testing::WithParamInterface<NotHeldCase> {};

TEST_P(CoalescerNotHeldTest, GoesDownAtOnce) {
    const NotHeldCase& c = GetParam();
    if (c.busyBelow) send(io(QobIoCmd::Write, 900000, 8, false));
    // Counted after the busy write, so the check holds with or without one.
    const size_t before = lower_.held.size();
    send(io(c.command, c.lba, c.sectors, c.sequential));
    EXPECT_EQ(lower_.held.size(), before + 1) << c.what;
    EXPECT_EQ(coalescer_->pendingCount, 0);
    drain();
    expectEachCompletedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoalescerNotHeldTest,
    ::testing::Values(NotHeldCase{"a single sequential read, nothing below", false, QobIoCmd::Read, 0, 8, true},
                      NotHeldCase{"a read of 32 sectors", true, QobIoCmd::Read, 0, 32, true},
                      NotHeldCase{"a write crossing a strip", true, QobIoCmd::Write, 120, 16, true},
                      NotHeldCase{"a request of no stream", true, QobIoCmd::Write, 0, 8, false}),
    [](const ::testing::TestParamInfo<NotHeldCase>& info) { return std::to_string(info.index); });

TEST_F(CoalescerTest, AnOverlappingRequestIsNeverMergedAndAnotherCommandEndsTheScan) {
    send(io(QobIoCmd::Write, 900000, 8, false));
    // The second write covers 4 to 11 and so overlaps both the first, 0 to 7, and the third, 8 to
    // 15, which are adjacent to each other.
    Io& a = io(QobIoCmd::Write, 0, 8);
    Io& overlap = io(QobIoCmd::Write, 4, 8);
    Io& b = io(QobIoCmd::Write, 8, 8);
    Io& read = io(QobIoCmd::Read, 16, 8);
    Io& c = io(QobIoCmd::Write, 16, 8);
    for (Io* p : {&a, &overlap, &b, &read, &c}) send(*p);
    drain();
    // The overlapping write went down on its own; 0 and 8 merged around it;
    // the write behind the read never joined a run ahead of the read.
    bool overlapAlone = false;
    bool mergedAB = false;
    for (const HoldingLayer::Seen& s : lower_.seen) {
        overlapAlone |= s.lba == 4 && s.sectors == 8;
        mergedAB |= s.lba == 0 && s.sectors == 16;
        // Looks for a write that starts at 8 or earlier and reaches past 16. The merged 0 to 15
        // ends exactly at 16 and passes; a run that had also taken the last write would end at 24.
        EXPECT_FALSE(s.command == QobIoCmd::Write && s.lba <= 8 && s.lba + s.sectors > 16)
            << "the run went past the read";
    }
    EXPECT_TRUE(overlapAlone);
    EXPECT_TRUE(mergedAB);
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(c.completions, 1);
    EXPECT_EQ(overlap.completions, 1);
    expectEachCompletedOnce();
}

TEST_F(CoalescerTest, AFailedMergedRequestFailsEveryMemberWithItsDetail) {
    send(io(QobIoCmd::Write, 900000, 8, false));
    for (ULONG i = 0; i < 4; ++i) send(io(QobIoCmd::Write, 8 * i, 8));
    completeOldest();
    // Makes sure that the four writes are in a single request below, so that the one failure that
    // follows concerns all of them.
    ASSERT_EQ(lower_.held.size(), 1u);
    EXPECT_EQ(lower_.seen.back().sectors, 32u);
    completeOldest({kQobStatusError, QobIoDetail::MediumError});
    for (size_t i = 1; i < ios_.size(); ++i) {
        EXPECT_EQ(ios_[i]->completions, 1);
        EXPECT_EQ(ios_[i]->status.status, kQobStatusError);
        EXPECT_EQ(ios_[i]->status.detail, QobIoDetail::MediumError);
        EXPECT_EQ(ios_[i]->transferred, 0u);
    }
}

TEST_F(CoalescerTest, AFlushReleasesEveryHeldRequestBeforeItGoesDown) {
    send(io(QobIoCmd::Write, 900000, 8, false));
    for (ULONG i = 0; i < 6; ++i) send(io(QobIoCmd::Write, 8 * i, 8));
    completeOldest();  // the first 32 sectors leave, 16 stay held
    // Six writes make 48 sectors; with 32 gone, the last two writes are still in the coalescer, so
    // the flush has something to release.
    ASSERT_GT(coalescer_->pendingCount, 0);
    QobIoReq flush;
    flush.init();
    flush.command = QobIoCmd::Flush;
    int flushed = 0;
    flush.pushCompletion([](void* n, QobIoReq*) { ++*static_cast<int*>(n); }, &flushed);
    // The request and its counter are locals that the lower layer refers to until completion, so
    // the flush has to be drained before the test returns.
    harness().runOnWorker([&] { coalescer_->cacheFlush(&flush); });
    // Checked before anything more is completed below: the held writes must leave because of the
    // flush, not because room was made.
    EXPECT_EQ(coalescer_->pendingCount, 0);
    ASSERT_FALSE(lower_.seen.empty());
    EXPECT_EQ(lower_.seen.back().command, QobIoCmd::Flush) << "the flush went down last";
    drain();
    EXPECT_EQ(flushed, 1);
    expectEachCompletedOnce();
}

TEST_F(CoalescerTest, StopAndStartMoveTheRunStateThroughTheLayersBelow) {
    QobIoReq stop;
    stop.init();
    stop.command = QobIoCmd::StartStopUnit;
    // One counter serves both requests: 1 after the stop, 2 after the start.
    int done = 0;
    stop.pushCompletion([](void* n, QobIoReq*) { ++*static_cast<int*>(n); }, &done);
    harness().runOnWorker([&] { coalescer_->stop(&stop); });
    EXPECT_EQ(done, 1);
    EXPECT_EQ(coalescer_->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(lower_.runtimeStarted, IoTargetRun::Stopped);
    QobIoReq start;
    start.init();
    start.command = QobIoCmd::StartStopUnit;
    start.byteCount = 1;
    start.pushCompletion([](void* n, QobIoReq*) { ++*static_cast<int*>(n); }, &done);
    harness().runOnWorker([&] { coalescer_->start(&start); });
    EXPECT_EQ(done, 2);
    EXPECT_EQ(coalescer_->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(lower_.runtimeStarted, IoTargetRun::Started);
}

TEST_F(CoalescerTest, NoFreeMergedRequestSendsTheHeadDownAlone) {
    // The pool is emptied first, take() giving null when none is left, so no merged request can be
    // built and the writes must still get through.
    std::vector<CoalReq*> taken;
    while (CoalReq* c = engine_->coalescerPool->take()) taken.push_back(c);
    send(io(QobIoCmd::Write, 900000, 8, false));
    for (ULONG i = 0; i < 4; ++i) send(io(QobIoCmd::Write, 8 * i, 8));
    drain();
    for (const HoldingLayer::Seen& s : lower_.seen) EXPECT_EQ(s.sectors, 8u);
    expectEachCompletedOnce();
    // They are put back before TearDown, which expects the pool to be full again.
    for (CoalReq* c : taken) engine_->coalescerPool->put(c);
}

// Based on the plain harness, since CoalescerTest starts an engine in SetUp, before a test could
// set the registry.
class DramCacheStartTest : public HarnessTest {};

TEST_F(DramCacheStartTest, TheRegistrySizeDecidesThePoolAndTheCachedAreaStaysExact) {
    for (ULONG sizeKb : {0u, 0xFFFFFFFFu, 4096u}) {
        SCOPED_TRACE(sizeKb);
        // Each size needs a fresh harness and fresh statics, with the registry value set before
        // the engine starts.
        harness_.reset();
        resetImageStatics();
        harness().setRegistry("DataCacheSizeKB", sizeKb);
        RaidQob& engine = startEngine();
        EXPECT_FALSE(aborted()) << "completeInit's exact-size check";
        EXPECT_EQ(engine.coalescerPool != nullptr, sizeKb != 0);
        // 0 leaves the pool out, 4096 is taken as it is, and 0xFFFFFFFF turns into 16384.
        EXPECT_EQ(engine.dramCacheSizeKb, sizeKb == 0xFFFFFFFFu ? 16384u : sizeKb);
        if (engine.coalescerPool != nullptr) {
            EXPECT_EQ(engine.coalescerPool->made, kCoalReqCount);
            EXPECT_EQ(engine.coalescerPool->elementLimit, engine.initParms.maxSglElements - 2);
        }
    }
    harness_.reset();
    resetImageStatics();
    HarnessOptions dump;
    // Neither the default size nor the loop's last value would leave the pool out, so its absence
    // here comes from the crash-dump option alone.
    dump.crashdump = true;
    RaidQob& engine = startEngine(dump);
    EXPECT_FALSE(aborted());
    EXPECT_EQ(engine.coalescerPool, nullptr) << "never in the crash-dump instance";
}

}  // namespace
}  // namespace enginetest
