// Writes that go on to the volume (write modes 0 and 2) over cached
// segments, and the two multi-segment managers, with a volume's cache layer
// bound over a lower layer that holds what reaches it until the test
// completes it, in the order the test chooses. The lower layer keeps the
// volume's data: a read takes it as it is when the read arrives, a write
// changes it when it completes successfully. Whatever the order, what the
// cache serves afterwards is what the volume holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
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

// The volume below: sectors never written read as zero.
class StoreVolume : public IoTarget {
public:
    struct Held {
        QobIoReq* request;
        std::vector<UCHAR> data;  // a read's, taken on arrival; a write's
    };
    void read(QobIoReq* r) override {
        ++reads;
        held.push_back({r, load(r->lba, r->byteCount / 512)});
    }
    void write(QobIoReq* r) override {
        ++writes;
        held.push_back({r, flatten(r)});
    }
    void trim(QobIoReq* r) override { held.push_back({r, {}}); }
    void cacheFlush(QobIoReq* r) override { held.push_back({r, {}}); }

    std::vector<UCHAR> load(ULONG64 lba, ULONG sectors) const {
        std::vector<UCHAR> data(sectors * 512, 0);
        for (ULONG i = 0; i < sectors; ++i) {
            auto it = store.find(lba + i);
            if (it != store.end()) std::copy(it->second.begin(), it->second.end(), data.begin() + i * 512);
        }
        return data;
    }
    void fill(ULONG64 lba, ULONG sectors, UCHAR value) {
        for (ULONG i = 0; i < sectors; ++i) store[lba + i] = std::vector<UCHAR>(512, value);
    }
    // Completes the first held request the predicate picks; false when none.
    bool complete(const std::function<bool(const QobIoReq*)>& pick, UCHAR status = kQobStatusSuccess) {
        auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return pick(h.request); });
        if (it == held.end()) return false;
        Held h = std::move(*it);
        held.erase(it);
        QobIoReq* r = h.request;
        if (status == kQobStatusSuccess && r->command == QobIoCmd::Read) {
            answerRead(r, h.data);
        }
        if (status == kQobStatusSuccess && r->command == QobIoCmd::Write) {
            for (ULONG i = 0; i < r->byteCount / 512; ++i) {
                store[r->lba + i] = std::vector<UCHAR>(h.data.begin() + i * 512, h.data.begin() + (i + 1) * 512);
            }
        }
        if (status == kQobStatusSuccess) {
            r->setIoStatus(kQobStatusSuccess, 0);
            r->transferred = r->byteCount;
        } else {
            r->setIoStatus(status, QobIoDetail::MediumError);
        }
        r->completeIo();
        return true;
    }
    size_t heldOf(UCHAR command) const {
        return std::count_if(held.begin(), held.end(), [&](const Held& h) { return h.request->command == command; });
    }

    std::map<ULONG64, std::vector<UCHAR>> store;
    std::vector<Held> held;
    int reads = 0;
    int writes = 0;
};

bool isWrite(const QobIoReq* r) { return r->command == QobIoCmd::Write; }
bool any(const QobIoReq*) { return true; }

class CacheThroughTest : public CacheOverLowerTest<StoreVolume> {
protected:
    static constexpr ULONG64 kSegment = 30;
    static constexpr ULONG64 kBase = kSegment * 32;

    void TearDown() override {
        drain();
        ios_.clear();
        HarnessTest::TearDown();
    }
    void send(Io& r) {
        harness().runOnWorker([&] {
            if (r.request.command == QobIoCmd::Read) {
                volCache_->read(&r.request);
            } else {
                volCache_->write(&r.request);
            }
        });
        harness().settle();
    }
    bool complete(const std::function<bool(const QobIoReq*)>& pick, UCHAR status = kQobStatusSuccess) {
        bool done = false;
        harness().runOnWorker([&] { done = lower_.complete(pick, status); });
        harness().settle();
        return done;
    }
    void drain() {
        while (complete(any)) {
        }
    }
    // The whole segment read through the cache layer once everything it
    // sends down is answered; it must be what the volume holds.
    void expectReadsAsVolume(const char* when) {
        Io& r = io(QobIoCmd::Read, kBase, 32);
        send(r);
        drain();
        ASSERT_EQ(r.completions, 1) << when;
        EXPECT_EQ(r.status.status, kQobStatusSuccess) << when;
        EXPECT_EQ(r.buffer, lower_.load(kBase, 32)) << when;
    }
    // The segment cached whole from the volume, idle. A sequential read
    // inside the segment is cached on first touch and reads nothing ahead.
    void cacheSegment() {
        Io& r = io(QobIoCmd::Read, kBase, 16, 0, true);
        send(r);
        drain();
        ASSERT_EQ(r.completions, 1);
        ASSERT_NE(entryOf(kSegment), nullptr);
        ASSERT_TRUE(entryOf(kSegment)->valid());
    }
};

// A write in write mode 0 (writes bypass the cache) over a cached segment,
// with the segment's entry in each state it can be in. A busy clean entry is
// invalidated once its jobs are done; the write goes down at once, and a
// load that raced it (answered with the volume's older data) is never
// served afterwards. A dirty entry is updated instead and the write waits
// for its write-back, which could otherwise land the older data last.
enum class EntryState { Idle, Loading, WritingBack };
struct BypassCase {
    const char* what;
    EntryState state;
    bool writeBelowAtOnce;
    bool cachedAfter;
};

class CacheBypassTest : public CacheThroughTest, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(CacheBypassTest, NothingStaleIsReadFromTheCacheAfterAWriteThatBypassedIt) {
    const BypassCase& c = GetParam();
    lower_.fill(kBase, 32, 0xAA);
    Io* before = nullptr;
    switch (c.state) {
        case EntryState::Idle:
            cacheSegment();
            break;
        case EntryState::Loading:
            before = &io(QobIoCmd::Read, kBase, 16, 0, true);
            send(*before);
            ASSERT_EQ(lower_.heldOf(QobIoCmd::Read), 1u) << "the segment is being loaded";
            break;
        case EntryState::WritingBack: {
            Io& dirty = io(QobIoCmd::Write, kBase, 32, 0x11);
            send(dirty);
            ASSERT_EQ(dirty.completions, 1);
            bool queued = false;
            harness().runOnWorker([&] { queued = cache_->cleanThisSegment(entryOf(kSegment)); });
            harness().settle();
            ASSERT_TRUE(queued);
            ASSERT_EQ(lower_.heldOf(QobIoCmd::Write), 1u) << "the write-back is below";
            break;
        }
    }
    volCache_->writeMode = VolCache::kWriteBypass;
    const int writesBefore = lower_.writes;
    Io& w = io(QobIoCmd::Write, kBase + 4, 8, 0x99);
    send(w);
    EXPECT_EQ(lower_.writes - writesBefore == 1, c.writeBelowAtOnce);
    // The host's write lands first where it may; the rest follows.
    if (c.writeBelowAtOnce) {
        ASSERT_TRUE(complete([&](const QobIoReq* r) { return r == &w.request; }));
        if (c.state == EntryState::Loading) {
            // The load still below read the volume before the write landed.
            Io& during = io(QobIoCmd::Read, kBase, 32);
            const int readsBefore = lower_.reads;
            send(during);
            EXPECT_EQ(lower_.reads, readsBefore + 1) << "not served by the entry being invalidated";
            ASSERT_TRUE(complete([&](const QobIoReq* r) { return r == &during.request; }));
            ASSERT_EQ(during.completions, 1);
            EXPECT_EQ(during.buffer, lower_.load(kBase, 32));
        }
    }
    drain();
    ASSERT_EQ(w.completions, 1);
    EXPECT_EQ(w.status.status, kQobStatusSuccess);
    if (before != nullptr) {
        EXPECT_EQ(before->completions, 1);
    }
    std::vector<UCHAR> expected(32 * 512, c.state == EntryState::WritingBack ? 0x11 : 0xAA);
    std::fill(expected.begin() + 4 * 512, expected.begin() + 12 * 512, 0x99);
    EXPECT_EQ(lower_.load(kBase, 32), expected) << "the host's write landed last";
    EXPECT_EQ(entryOf(kSegment) != nullptr, c.cachedAfter);
    if (CacheEntry* e = entryOf(kSegment)) {
        EXPECT_EQ(e->queuedInvalidates, 0);
    }
    expectReadsAsVolume("after the write");
    EXPECT_EQ(cache_->countFree(), cache_->freeCount);
    EXPECT_EQ(cache_->freeJobCount, kCacheJobs);
}

INSTANTIATE_TEST_SUITE_P(Table, CacheBypassTest,
                         ::testing::Values(BypassCase{"idle", EntryState::Idle, true, false},
                                           BypassCase{"loading", EntryState::Loading, true, false},
                                           BypassCase{"writingBack", EntryState::WritingBack, false, true}),
                         [](const ::testing::TestParamInfo<BypassCase>& info) { return info.param.what; });

// A write in write mode 2 (write-through) over a cached segment: the cache
// copy and the volume both get it, and the host write ends when both have.
// A read of the segment meanwhile waits, so it never shows data the volume
// may not get; when the write below fails the host write fails and the
// written sectors are read from the volume again.
class CacheWriteThroughTest : public CacheThroughTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CacheWriteThroughTest, TheEntryShowsTheWriteOnlyOnceTheVolumeHasIt) {
    const bool fails = GetParam();
    lower_.fill(kBase, 32, 0xAA);
    cacheSegment();
    volCache_->writeMode = VolCache::kWriteThrough;
    Io& w = io(QobIoCmd::Write, kBase + 4, 8, 0x99);
    send(w);
    ASSERT_EQ(lower_.heldOf(QobIoCmd::Write), 1u) << "the write goes on to the volume";
    EXPECT_EQ(w.completions, 0);
    Io& during = io(QobIoCmd::Read, kBase, 32);
    send(during);
    EXPECT_EQ(during.completions, 0) << "not read from the entry before the volume has the write";
    ASSERT_TRUE(complete(isWrite, fails ? kQobStatusError : kQobStatusSuccess));
    ASSERT_EQ(w.completions, 1);
    EXPECT_EQ(w.status.status, fails ? kQobStatusError : kQobStatusSuccess);
    drain();
    ASSERT_EQ(during.completions, 1);
    EXPECT_EQ(during.status.status, kQobStatusSuccess);
    EXPECT_EQ(during.buffer, lower_.load(kBase, 32));
    std::vector<UCHAR> expected(32 * 512, 0xAA);
    if (!fails) std::fill(expected.begin() + 4 * 512, expected.begin() + 12 * 512, 0x99);
    EXPECT_EQ(during.buffer, expected);
    const int readsBefore = lower_.reads;
    expectReadsAsVolume("after the write");
    EXPECT_EQ(lower_.reads, readsBefore) << "the segment is held whole again";
    ASSERT_NE(entryOf(kSegment), nullptr);
    EXPECT_FALSE(entryOf(kSegment)->dirty);
    EXPECT_EQ(cache_->freeHostJobCount, kCacheHostJobs);
    EXPECT_EQ(cache_->freeGuardCount, kCacheGuards);
    EXPECT_EQ(cache_->freeJobCount, kCacheJobs);
}

INSTANTIATE_TEST_SUITE_P(Table, CacheWriteThroughTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "fails" : "succeeds"; });

// A destage group whose last segment is written in two halves: attached
// when the first half makes it dirty, counted as covered only when the
// second makes it whole, and the group then goes as one write.
TEST_F(CacheThroughTest, AGroupWaitsUntilEverySegmentIsCoveredAndGoesAsOneWrite) {
    volCache_->groupSegments = 4;
    for (ULONG s = 0; s < 3; ++s) {
        Io& w = io(QobIoCmd::Write, 32 * (40 + s), 32, static_cast<UCHAR>(0x40 + s), true);
        send(w);
    }
    Io& firstHalf = io(QobIoCmd::Write, 32 * 43, 16, 0x43, true);
    send(firstHalf);
    EXPECT_EQ(lower_.writes, 0) << "the group is not whole yet";
    ASSERT_NE(entryOf(43), nullptr);
    EXPECT_NE(entryOf(43)->group, nullptr) << "attached while not covered";
    Io& secondHalf = io(QobIoCmd::Write, 32 * 43 + 16, 16, 0x44, true);
    send(secondHalf);
    EXPECT_EQ(cache_->groupDestages, 1u);
    ASSERT_EQ(lower_.held.size(), 1u);
    const StoreVolume::Held& h = lower_.held.front();
    EXPECT_EQ(h.request->lba, 32u * 40);
    EXPECT_EQ(h.request->byteCount, 4u * 16384);
    EXPECT_EQ(h.request->originTag, 84);
    drain();
    EXPECT_EQ(cache_->dirtyCount, 0u);
    EXPECT_EQ(cache_->freeDestageMgrCount, kCacheDestageMgrs);
    EXPECT_EQ(cache_->freeTargetReqCount, kCacheTargetReqs);
    std::vector<UCHAR> expected(16384, 0x43);
    std::fill(expected.begin() + 8192, expected.end(), 0x44);
    EXPECT_EQ(lower_.load(32 * 43, 32), expected);
}

// A read-ahead over a strip a write is being written to: its read waits
// for the write (the LBA lock of the range), then loads the strip with one
// read, which holds the write's data.
TEST_F(CacheThroughTest, AReadAheadWaitsForAWriteOfItsStripAndThenReadsItWhole) {
    volCache_->stripSegments = 4;
    volCache_->writeMode = VolCache::kWriteThrough;
    // Segments 68 to 71 are the strip read ahead of a sequential read that
    // crosses the strip boundary at sector 128.
    constexpr ULONG64 kAhead = 68 * 32;
    Io& w = io(QobIoCmd::Write, kAhead + 24, 8, 0x77);
    send(w);
    ASSERT_EQ(lower_.heldOf(QobIoCmd::Write), 1u);
    const ULONG64 stagesBefore = cache_->stageReads;
    Io& r = io(QobIoCmd::Read, 100, 32, 0, true);
    send(r);
    for (const StoreVolume::Held& h : lower_.held) {
        EXPECT_FALSE(h.request->command == QobIoCmd::Read && h.request->lba >= kAhead)
            << "nothing of the strip is read while the write is below (lba " << h.request->lba << ")";
    }
    ASSERT_TRUE(complete(isWrite));
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(cache_->stageReads, stagesBefore + 1);
    size_t ahead = 0;
    for (const StoreVolume::Held& h : lower_.held) {
        if (h.request->command != QobIoCmd::Read || h.request->lba < kAhead) continue;
        ++ahead;
        EXPECT_EQ(h.request->lba, kAhead);
        EXPECT_EQ(h.request->byteCount, 4u * 16384);
    }
    EXPECT_EQ(ahead, 1u) << "one read of the strip";
    drain();
    Io& again = io(QobIoCmd::Read, kAhead, 128);
    const int readsBefore = lower_.reads;
    send(again);
    drain();
    EXPECT_EQ(lower_.reads, readsBefore) << "served from the read-ahead";
    EXPECT_EQ(again.buffer, lower_.load(kAhead, 128));
    EXPECT_EQ(cache_->freeStageMgrCount, kCacheStageMgrs);
    EXPECT_EQ(cache_->freeTargetReqCount, kCacheTargetReqs);
}

// A write-back write whose copy is under way when the volume leaves
// write-back: its sectors go on to the volume and the host write ends when
// they are there (failing when they could not be written), never left in
// memory only.
class CacheModeChangeTest : public CacheThroughTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CacheModeChangeTest, AWriteCopiedAfterTheVolumeLeftWriteBackGoesOnToTheVolume) {
    const bool fails = GetParam();
    lower_.fill(kBase, 32, 0xAA);
    Io& w = io(QobIoCmd::Write, kBase + 4, 8, 0x99);
    harness().runOnWorker([&] {
        volCache_->write(&w.request);
        volCache_->writeMode = VolCache::kWriteBypass;
    });
    harness().settle();
    ASSERT_EQ(lower_.held.size(), 1u) << "the written sectors go on to the volume";
    const QobIoReq* below = lower_.held.front().request;
    EXPECT_EQ(below->command, QobIoCmd::Write);
    EXPECT_EQ(below->lba, kBase + 4);
    EXPECT_EQ(below->byteCount, 8u * 512);
    EXPECT_EQ(below->originTag, 84);
    EXPECT_EQ(w.completions, 0) << "the host write ends when the volume has it";
    ASSERT_TRUE(complete(isWrite, fails ? kQobStatusError : kQobStatusSuccess));
    ASSERT_EQ(w.completions, 1);
    EXPECT_EQ(w.status.status, fails ? kQobStatusError : kQobStatusSuccess);
    EXPECT_EQ(cache_->dirtyCount, 0u) << "nothing held in memory only";
    std::vector<UCHAR> expected(32 * 512, 0xAA);
    if (!fails) std::fill(expected.begin() + 4 * 512, expected.begin() + 12 * 512, 0x99);
    EXPECT_EQ(lower_.load(kBase, 32), expected);
    expectReadsAsVolume("after the write");
    EXPECT_EQ(cache_->freeHostJobCount, kCacheHostJobs);
    EXPECT_EQ(cache_->freeJobCount, kCacheJobs);
    EXPECT_EQ(cache_->countFree(), cache_->freeCount);
}

INSTANTIATE_TEST_SUITE_P(Table, CacheModeChangeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "fails" : "succeeds"; });

}  // namespace
}  // namespace enginetest
