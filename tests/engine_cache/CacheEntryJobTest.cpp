// The job engine of the cache's entries, with a volume's cache layer bound
// over a lower layer that holds what reaches it until the test completes it:
// a read waits for the load of its segment, a write-back queued behind
// writes of its segment carries their data, a destage group with a busy
// entry is dissolved rather than written, and a segment written in part is
// loaded and written back run by run.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <vector>

#include "engine_cache/CacheOverLower.h"
#include "engine_harness/HarnessFixture.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/StageDestageMgr.h"
#include "raid/cache/VolCache.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoTarget.h"

namespace enginetest {
namespace {

using Io = CacheIo;

// Holds what reaches it; a read it completes reads `fill` bytes, a write it
// sees records what it carries.
class HoldingVolume : public IoTarget {
public:
    struct Write {
        ULONG64 lba;
        std::vector<UCHAR> data;
        USHORT origin;
    };
    void read(QobIoReq* r) override {
        ++reads;
        held.push_back(r);
    }
    void write(QobIoReq* r) override {
        writes.push_back(Write{r->lba, flatten(r), r->originTag});
        held.push_back(r);
    }
    void trim(QobIoReq* r) override { held.push_back(r); }
    void cacheFlush(QobIoReq* r) override { held.push_back(r); }

    void completeOldest(UCHAR fill) {
        QobIoReq* r = held.front();
        held.erase(held.begin());
        if (r->command == QobIoCmd::Read) {
            std::vector<UCHAR> data(r->byteCount, fill);
            answerRead(r, data);
        }
        r->setIoStatus(kQobStatusSuccess, 0);
        r->transferred = r->byteCount;
        r->completeIo();
    }
    std::vector<QobIoReq*> held;
    std::vector<Write> writes;
    int reads = 0;
};

class CacheEntryJobTest : public CacheOverLowerTest<HoldingVolume> {
protected:
    void TearDown() override {
        drain(0);
        ios_.clear();
        HarnessTest::TearDown();
    }
    // Host requests handed to the cache layer in one worker turn, then
    // whatever follows from them runs.
    void send(std::initializer_list<Io*> requests, std::function<void()> alsoInTheTurn = nullptr) {
        harness().runOnWorker([&] {
            for (Io* r : requests) {
                if (r->request.command == QobIoCmd::Read) {
                    volCache_->read(&r->request);
                } else {
                    volCache_->write(&r->request);
                }
            }
            if (alsoInTheTurn) alsoInTheTurn();
        });
        harness().settle();
    }
    void completeOldest(UCHAR fill) {
        harness().runOnWorker([&] { lower_.completeOldest(fill); });
        harness().settle();
    }
    void drain(UCHAR fill) {
        while (!lower_.held.empty()) completeOldest(fill);
    }
    void flush() {
        QobIoReq request;
        request.init();
        request.command = QobIoCmd::Flush;
        int completions = 0;
        request.pushCompletion([](void* c, QobIoReq*) { ++*static_cast<int*>(c); }, &completions);
        harness().runOnWorker([&] { volCache_->cacheFlush(&request); });
        harness().settle();
        drain(0);
        EXPECT_EQ(completions, 1);
    }
    static bool all(const std::vector<UCHAR>& bytes, UCHAR value) {
        for (UCHAR b : bytes) {
            if (b != value) return false;
        }
        return true;
    }
};

// Two reads of a segment being loaded: one load, both served from it once it
// is in, each once.
TEST_F(CacheEntryJobTest, AReadOfASegmentBeingLoadedWaitsForTheLoad) {
    Io& first = io(QobIoCmd::Read, 320, 8, 0, true);
    send({&first});
    ASSERT_EQ(lower_.reads, 1) << "the sequential read is cached on first touch";
    Io& second = io(QobIoCmd::Read, 330, 16, 0, true);
    send({&second});
    EXPECT_EQ(lower_.reads, 1) << "no second read of the segment";
    EXPECT_EQ(first.completions + second.completions, 0) << "both wait for the load";
    completeOldest(0x5A);
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(first.status.status, kQobStatusSuccess);
    EXPECT_EQ(second.status.status, kQobStatusSuccess);
    EXPECT_TRUE(all(first.buffer, 0x5A));
    EXPECT_TRUE(all(second.buffer, 0x5A));
}

// A write-back asked for while writes of its segment run or wait behind them
// and carries the last one's data: the volume never sees the earlier data
// last.
TEST_F(CacheEntryJobTest, AWriteBackQueuedBehindWritesOfItsSegmentCarriesTheirData) {
    Io& w1 = io(QobIoCmd::Write, 640, 32, 0x11);
    send({&w1});
    CacheEntry* entry = entryOf(20);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->dirty);
    EXPECT_TRUE(lower_.writes.empty()) << "absorbed";
    Io& w2 = io(QobIoCmd::Write, 640, 32, 0x22);
    Io& w3 = io(QobIoCmd::Write, 648, 8, 0x33);
    bool queued = false;
    send({&w2, &w3}, [&] { queued = cache_->cleanThisSegment(entry); });
    ASSERT_TRUE(queued);
    ASSERT_EQ(lower_.writes.size(), 1u);
    const HoldingVolume::Write& back = lower_.writes[0];
    EXPECT_EQ(back.lba, 640u);
    std::vector<UCHAR> expected(16384, 0x22);
    std::fill(expected.begin() + 8 * 512, expected.begin() + 16 * 512, 0x33);
    EXPECT_EQ(back.data, expected) << "written back after both writes";
    EXPECT_EQ(w2.completions + w3.completions, 2);
    drain(0);
    EXPECT_FALSE(entry->dirty);
    EXPECT_EQ(cache_->dirtyCount, 0u);
}

// Sequential write-back writes fill a destage group of four segments; when
// the last one arrives while another of the group is being written again,
// the group dissolves and its segments are written back one by one.
struct GroupCase {
    const char* what;
    bool busyEntry;
    size_t writeBacks;  // at the flush
    ULONG bytesEach;
};

class CacheGroupTest : public CacheEntryJobTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(CacheGroupTest, AGroupIsWrittenWholeUnlessAnEntryIsBusy) {
    const GroupCase& c = GetParam();
    volCache_->groupSegments = 4;
    for (ULONG s = 0; s < 3; ++s) {
        Io& w = io(QobIoCmd::Write, 32 * (40 + s), 32, static_cast<UCHAR>(0x40 + s), true);
        send({&w});
    }
    Io& last = io(QobIoCmd::Write, 32 * 43, 32, 0x43, true);
    if (c.busyEntry) {
        // The last segment's copy ends first; the rewrite of segment 41 is
        // still copying then.
        Io& again = io(QobIoCmd::Write, 32 * 41, 32, 0x51, true);
        send({&last, &again});
    } else {
        send({&last});
    }
    EXPECT_EQ(cache_->groupDestages, c.busyEntry ? 0u : 1u);
    flush();
    ASSERT_EQ(lower_.writes.size(), c.writeBacks);
    for (const HoldingVolume::Write& w : lower_.writes) EXPECT_EQ(w.data.size(), c.bytesEach);
    EXPECT_EQ(cache_->dirtyCount, 0u);
    EXPECT_EQ(cache_->freeDestageMgrCount, kCacheDestageMgrs);
    for (auto& p : ios_) EXPECT_EQ(p->completions, 1);
}

// Writes of a few sectors each into an uncached segment of a write-back
// volume: no load, and the write-back carries only the written runs, at most
// two below at a time, the entry dirty until the last one is back.
TEST_F(CacheEntryJobTest, APartlyWrittenSegmentIsWrittenBackRunByRunTwoAtATime) {
    struct Run {
        ULONG first, sectors;
        UCHAR fill;
    } runs[] = {{0, 2, 0xA1}, {6, 2, 0xA2}, {12, 4, 0xA3}, {20, 1, 0xA4}, {28, 4, 0xA5}};
    for (const Run& r : runs) {
        Io& w = io(QobIoCmd::Write, 960 + r.first, r.sectors, r.fill);
        send({&w});
        EXPECT_EQ(w.completions, 1);
    }
    EXPECT_EQ(lower_.reads, 0) << "a write needs no load";
    CacheEntry* entry = entryOf(30);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->dirty);
    bool queued = false;
    harness().runOnWorker([&] { queued = cache_->cleanThisSegment(entry); });
    harness().settle();
    ASSERT_TRUE(queued);
    while (!lower_.held.empty()) {
        EXPECT_LE(lower_.held.size(), 2u) << "at most two runs below";
        EXPECT_TRUE(entry->dirty) << "dirty until every run is written";
        for (QobIoReq* r : lower_.held) EXPECT_EQ(r->command, QobIoCmd::Write);
        completeOldest(0);
    }
    ASSERT_EQ(lower_.writes.size(), std::size(runs));
    for (size_t i = 0; i < std::size(runs); ++i) {
        EXPECT_EQ(lower_.writes[i].lba, 960u + runs[i].first);
        EXPECT_EQ(lower_.writes[i].data, std::vector<UCHAR>(runs[i].sectors * 512, runs[i].fill)) << i;
        EXPECT_EQ(lower_.writes[i].origin, i < 2 ? 86 : 80) << "the first two, then continuations";
    }
    EXPECT_FALSE(entry->dirty);
    EXPECT_EQ(cache_->dirtyCount, 0u);
}

// A read of a segment a write filled in part loads only the rest, in its two
// runs; a write that arrives while they are below waits for them, so the
// load never lands over it and the read ahead of it sees the older data.
TEST_F(CacheEntryJobTest, ALoadReadsOnlyTheUnwrittenRunsAndAWriteWaitsForIt) {
    Io& w1 = io(QobIoCmd::Write, 960 + 8, 8, 0x77);
    send({&w1});
    ASSERT_EQ(lower_.reads, 0);
    Io& whole = io(QobIoCmd::Read, 960, 32);
    send({&whole});
    ASSERT_EQ(lower_.held.size(), 2u);
    EXPECT_EQ(lower_.held[0]->lba, 960u);
    EXPECT_EQ(lower_.held[0]->byteCount, 8u * 512);
    EXPECT_EQ(lower_.held[1]->lba, 976u);
    EXPECT_EQ(lower_.held[1]->byteCount, 16u * 512);
    for (QobIoReq* r : lower_.held) EXPECT_EQ(r->originTag, 83);
    Io& w2 = io(QobIoCmd::Write, 960 + 2, 4, 0x99);
    send({&w2});
    EXPECT_EQ(w2.completions, 0) << "waits for the load below";
    completeOldest(0xAA);
    EXPECT_EQ(whole.completions + w2.completions, 0) << "one run is still below";
    completeOldest(0xAA);
    ASSERT_EQ(whole.completions, 1);
    EXPECT_EQ(whole.status.status, kQobStatusSuccess);
    std::vector<UCHAR> expected(32 * 512, 0xAA);
    std::fill(expected.begin() + 8 * 512, expected.begin() + 16 * 512, 0x77);
    EXPECT_EQ(whole.buffer, expected) << "the written sectors kept, the rest loaded";
    EXPECT_EQ(w2.completions, 1);
    std::fill(expected.begin() + 2 * 512, expected.begin() + 6 * 512, 0x99);
    Io& again = io(QobIoCmd::Read, 960, 32);
    send({&again});
    EXPECT_EQ(lower_.reads, 2) << "served from memory";
    EXPECT_EQ(again.buffer, expected);
    flush();
    ASSERT_EQ(lower_.writes.size(), 1u);
    EXPECT_EQ(lower_.writes[0].lba, 960u);
    EXPECT_EQ(lower_.writes[0].data, expected) << "held whole now: one write of the segment";
}

// A run of a write-back that fails: no further run is sent, the entry stays
// dirty once the run still below is back, and the flush's write-back sends
// every run again.
TEST_F(CacheEntryJobTest, AFailedRunLeavesTheSegmentDirtyAndTheNextWriteBackSendsEveryRun) {
    for (ULONG first : {0u, 8u, 16u, 24u}) {
        Io& w = io(QobIoCmd::Write, 960 + first, 4, static_cast<UCHAR>(0xB0 + first));
        send({&w});
    }
    CacheEntry* entry = entryOf(30);
    ASSERT_NE(entry, nullptr);
    harness().runOnWorker([&] { cache_->cleanThisSegment(entry); });
    harness().settle();
    ASSERT_EQ(lower_.held.size(), 2u);
    harness().runOnWorker([&] {
        QobIoReq* r = lower_.held.front();
        lower_.held.erase(lower_.held.begin());
        r->setIoStatus(kQobStatusError, QobIoDetail::TimeOut);
        r->completeIo();
    });
    harness().settle();
    EXPECT_EQ(lower_.held.size(), 1u) << "nothing more after the failure";
    EXPECT_EQ(entry->destages, 1) << "not done while a run is below";
    completeOldest(0);
    EXPECT_EQ(lower_.writes.size(), 2u);
    EXPECT_EQ(entry->destages, 0);
    EXPECT_TRUE(entry->dirty);
    EXPECT_EQ(cache_->destagesFailed, 1u);
    lower_.writes.clear();
    QobIoReq flushRequest;
    flushRequest.init();
    flushRequest.command = QobIoCmd::Flush;
    QobIoStatus flushed{0xFFFF, 0xFFFF};
    flushRequest.pushCompletion([](void* c, QobIoReq* r) { *static_cast<QobIoStatus*>(c) = r->ioStatus(); },
                                &flushed);
    harness().runOnWorker([&] { volCache_->cacheFlush(&flushRequest); });
    harness().settle();
    drain(0);
    EXPECT_EQ(flushed.status, kQobStatusSuccess) << "written back whole this time";
    ASSERT_EQ(lower_.writes.size(), 4u) << "every run again";
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lower_.writes[i].lba, 960u + 8 * i);
        EXPECT_EQ(lower_.writes[i].data, std::vector<UCHAR>(4 * 512, static_cast<UCHAR>(0xB0 + 8 * i)));
    }
    EXPECT_FALSE(entry->dirty);
}

// A load that fails under written sectors only the cache holds: the read
// that waited for it fails, the written sectors stay dirty and are written
// back alone.
TEST_F(CacheEntryJobTest, AFailedLoadKeepsTheWrittenSectorsOfADirtySegment) {
    Io& w = io(QobIoCmd::Write, 960 + 8, 8, 0x77);
    send({&w});
    Io& whole = io(QobIoCmd::Read, 960, 32);
    send({&whole});
    ASSERT_EQ(lower_.held.size(), 2u);
    harness().runOnWorker([&] {
        QobIoReq* r = lower_.held.front();
        lower_.held.erase(lower_.held.begin());
        r->setIoStatus(kQobStatusError, QobIoDetail::MediumError);
        r->completeIo();
    });
    harness().settle();
    completeOldest(0xAA);
    ASSERT_EQ(whole.completions, 1);
    EXPECT_EQ(whole.status.status, kQobStatusError);
    EXPECT_EQ(whole.status.detail, QobIoDetail::MediumError);
    CacheEntry* entry = entryOf(30);
    ASSERT_NE(entry, nullptr) << "kept: it holds data the volume does not";
    EXPECT_TRUE(entry->dirty);
    flush();
    ASSERT_EQ(lower_.writes.size(), 1u);
    EXPECT_EQ(lower_.writes[0].lba, 968u);
    EXPECT_EQ(lower_.writes[0].data, std::vector<UCHAR>(8 * 512, 0x77));
    EXPECT_EQ(cache_->dirtyCount, 0u);
}

// The same failed load after the volume was deleted: nothing of the segment
// is kept, and the write queued behind the load does not end as if it had
// reached a volume.
TEST_F(CacheEntryJobTest, AFailedLoadOfADeletedVolumesDirtySegmentDropsItAndFailsWhatWaited) {
    Io& w = io(QobIoCmd::Write, 960 + 8, 8, 0x77);
    send({&w});
    Io& whole = io(QobIoCmd::Read, 960, 32);
    Io& later = io(QobIoCmd::Write, 960, 4, 0x55);
    send({&whole, &later});
    ASSERT_EQ(lower_.held.size(), 2u);
    EXPECT_EQ(later.completions, 0);
    harness().runOnWorker([&] {
        volCache_->forgetVolume();
        for (QobIoReq* r : lower_.held) {
            r->setIoStatus(kQobStatusError, QobIoDetail::NoDevice);
            r->completeIo();
        }
        lower_.held.clear();
    });
    harness().settle();
    EXPECT_EQ(whole.completions, 1);
    EXPECT_NE(whole.status.status, kQobStatusSuccess);
    EXPECT_EQ(later.completions, 1);
    EXPECT_NE(later.status.status, kQobStatusSuccess);
    EXPECT_EQ(entryOf(30), nullptr);
    EXPECT_EQ(cache_->dirtyCount, 0u);
    EXPECT_EQ(cache_->countFree(), cache_->freeCount);
}

INSTANTIATE_TEST_SUITE_P(Table, CacheGroupTest,
                         ::testing::Values(GroupCase{"idle", false, 1, 4 * 16384},
                                           GroupCase{"busy", true, 4, 16384}),
                         [](const ::testing::TestParamInfo<GroupCase>& info) { return info.param.what; });

}  // namespace
}  // namespace enginetest
