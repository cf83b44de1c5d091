// The job engine of the cache's entries, with a volume's cache layer bound
// over a lower layer that holds what reaches it until the test completes it:
// a read waits for the load of its segment, a write-back queued behind
// writes of its segment carries their data, and a destage group with a busy
// entry is dissolved rather than written.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/VolCache.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoTarget.h"

namespace enginetest {
namespace {

struct Io {
    Io(UCHAR command, ULONG64 lba, ULONG sectors, UCHAR fill, bool sequential)
        : buffer(sectors * 512, fill) {
        request.init();
        request.command = command;
        request.lba = lba;
        request.byteCount = sectors * 512;
        request.setFlatBuffer(buffer.data(), request.byteCount);
        request.requestFlags = sequential ? QobIoFlag::Sequential : 0;
        request.pushCompletion(&Io::done, this);
    }
    static void done(void* self, QobIoReq* r) {
        auto* io = static_cast<Io*>(self);
        ++io->completions;
        io->status = r->ioStatus();
    }
    std::vector<UCHAR> buffer;
    QobIoReq request;
    int completions = 0;
    QobIoStatus status{0xFFFF, 0xFFFF};
};

// Holds what reaches it; a read it completes reads `fill` bytes, a write it
// sees records what it carries.
class HoldingVolume : public IoTarget {
public:
    struct Write {
        ULONG64 lba;
        std::vector<UCHAR> data;
    };
    void read(QobIoReq* r) override {
        ++reads;
        held.push_back(r);
    }
    void write(QobIoReq* r) override {
        Write w{r->lba, std::vector<UCHAR>(r->byteCount)};
        QobIoReq flat;
        flat.init();
        flat.setFlatBuffer(w.data.data(), r->byteCount);
        RaidQob::copySglRange(r->sgl, 0, flat.sgl, 0, r->byteCount);
        writes.push_back(std::move(w));
        held.push_back(r);
    }
    void trim(QobIoReq* r) override { held.push_back(r); }
    void cacheFlush(QobIoReq* r) override { held.push_back(r); }

    void completeOldest(UCHAR fill) {
        QobIoReq* r = held.front();
        held.erase(held.begin());
        if (r->command == QobIoCmd::Read) {
            std::vector<UCHAR> data(r->byteCount, fill);
            QobIoReq flat;
            flat.init();
            flat.setFlatBuffer(data.data(), r->byteCount);
            RaidQob::copySglRange(flat.sgl, 0, r->sgl, 0, r->byteCount);
        }
        r->setIoStatus(kQobStatusSuccess, 0);
        r->transferred = r->byteCount;
        r->completeIo();
    }
    std::vector<QobIoReq*> held;
    std::vector<Write> writes;
    int reads = 0;
};

class CacheEntryJobTest : public HarnessTest {
protected:
    void SetUp() override {
        HarnessTest::SetUp();
        engine_ = &startEngine();
        harness().readyNotify();
        ASSERT_NE(engine_->cacheMgr, nullptr);
        cache_ = engine_->cacheMgr;
        volCache_ = cache_->volCaches[0];
        harness().runOnWorker([&] { volCache_->bind(&lower_, IoTargetDone{}); });
        ASSERT_EQ(cache_->memoryState, CacheMgr::kMemoryReady);
        volCache_->writeMode = VolCache::kWriteBack;
    }
    void TearDown() override {
        drain(0);
        ios_.clear();
        HarnessTest::TearDown();
    }
    Io& io(UCHAR command, ULONG64 lba, ULONG sectors, UCHAR fill = 0, bool sequential = false) {
        ios_.push_back(std::make_unique<Io>(command, lba, sectors, fill, sequential));
        return *ios_.back();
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
    CacheEntry* entryOf(ULONG64 segment) { return cache_->lookup(CacheMgr::keyOf(volCache_->volumeIndex, segment)); }
    static bool all(const std::vector<UCHAR>& bytes, UCHAR value) {
        for (UCHAR b : bytes) {
            if (b != value) return false;
        }
        return true;
    }

    RaidQob* engine_ = nullptr;
    CacheMgr* cache_ = nullptr;
    VolCache* volCache_ = nullptr;
    HoldingVolume lower_;
    std::vector<std::unique_ptr<Io>> ios_;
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
    EXPECT_EQ(cache_->freeGroupCount, kCacheDestageGroups);
    for (auto& p : ios_) EXPECT_EQ(p->completions, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, CacheGroupTest,
                         ::testing::Values(GroupCase{"idle", false, 1, 4 * 16384},
                                           GroupCase{"busy", true, 4, 16384}),
                         [](const ::testing::TestParamInfo<GroupCase>& info) { return info.param.what; });

}  // namespace
}  // namespace enginetest
