// A journal that falls silent while it is still busy: the write or the
// flush sequence already running ends without putting anything more into
// the journal's sectors, and whoever waits for its writes in flight to end
// is posted once they have.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "levels_parity/ParityFixture.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"

namespace paritytest {
namespace {

constexpr ULONG64 kStart = 256;
constexpr ULONG kStrip = 16;
constexpr ULONG64 kBlocksPerMember = 512;
constexpr ULONG64 kRecordSector = kStart + kBlocksPerMember;

class SilentJournalTest : public ParityTest {
protected:
    void SetUp() override {
        ParityTest::SetUp();
        startWithDisks(4, 4096);
        a = std::make_unique<MemberDiskReq>(nullptr, 0);
        b = std::make_unique<MemberDiskReq>(nullptr, 0);
        a->engine = engine;
        b->engine = engine;
        journal = std::make_unique<DsMgr>(engine, buffers.data(), a.get(), b.get());
    }
    void TearDown() override {
        journal.reset();
        ParityTest::TearDown();
    }
    static void noteQuiet(void* count, ULONG_PTR) { ++*static_cast<int*>(count); }

    // A degraded write through `map`, held at the flush of the members that
    // comes between its log's write and the log's invalidation; the held
    // request, or nullptr when the write never got there.
    QobIoReq* holdLogFlush(ParityMap* map, DsMgr* log, HostRequest& write, HostBuffer& data) {
        h->hook = [this, log](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision d;
            if (heldFlush == nullptr && &request == &log->logReq->request &&
                request.command == QobIoCmd::Synchronize && log->logBusy == 2) {
                heldFlush = &request;
                d.action = enginetest::DiskIoAction::Hold;
            }
            return d;
        };
        h->runOnWorker([&] { start(map, write, QobIoCmd::Write, 52, 8 * 512, &data); });
        return runUntil([&] { return heldFlush != nullptr; }) ? heldFlush : nullptr;
    }
    QobIoReq* heldFlush = nullptr;

    std::vector<uint8_t> buffers = std::vector<uint8_t>(2048, 0);
    std::unique_ptr<MemberDiskReq> a;
    std::unique_ptr<MemberDiskReq> b;
    std::unique_ptr<DsMgr> journal;
};

// A degraded write's log is on disk and its member writes are done: the
// members are being flushed before the log is invalidated when the journal
// falls silent. The invalidation is not written (the sectors are no longer
// the journal's), the sequence still ends, and the waiter is posted then.
TEST_F(SilentJournalTest, ALogFlushSequenceRunningWhenTheJournalFallsSilentWritesNoInvalidation) {
    auto* map = static_cast<ParityMap*>(
        makeMap(parityRecord(5, 4, kStrip, kBlocksPerMember, kStart, kRaidMapDegraded, 3)));
    h->runOnWorker([&] { map->attachJournal(journal.get()); });
    ASSERT_EQ(journal->inactive, 0);
    HostBuffer data = maptest::flatBuffer(8 * 512, 7);
    HostRequest write;
    QobIoReq* held = holdLogFlush(map, journal.get(), write, data);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(journal->logBusy, 2) << "the log's flush sequence runs";
    const size_t silencedAt = h->diskIos().size();

    int quiet = 0;
    bool parked = false;
    h->runOnWorker([&] {
        journal->inactive = 1;  // as another volume's move silences it
        parked = journal->afterWritesInFlight(QobEvent{noteQuiet, &quiet, 0});
    });
    EXPECT_TRUE(parked);
    ASSERT_TRUE(h->serveHeld(held));
    ASSERT_TRUE(runUntil([&] { return quiet != 0 && write.done; }));
    h->settle();
    EXPECT_EQ(quiet, 1);
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(journal->logBusy, 0);
    for (size_t i = silencedAt; i < h->diskIos().size(); ++i) {
        const enginetest::DiskIoRecord& r = h->diskIos()[i];
        EXPECT_FALSE(r.command == QobIoCmd::Write && r.lba >= kRecordSector &&
                     r.lba < kRecordSector + kDsJournalAreaSectors)
            << "a write into the journal's sectors after it fell silent, lba " << r.lba;
    }
    // Nothing out: nothing is parked.
    h->runOnWorker([&] { parked = journal->afterWritesInFlight(QobEvent{noteQuiet, &quiet, 0}); });
    EXPECT_FALSE(parked);
}

// A volume gives its journal back to the engine (its spans were left by a
// migration) while the journal's log flush sequence is out, and a walk waits
// for that write. The journal goes silent at once but into the pool only
// once the write is done: the walk is posted, nothing more lands in the
// journal's sectors, and the pool has it back.
TEST_F(SilentJournalTest, AJournalGivenBackWithAWriteOutReturnsToThePoolOnceItIsQuiet) {
    DsMgr* pooled = nullptr;
    ULONG freeBefore = 0;
    h->runOnWorker([&] {
        pooled = engine->takeDsMgr();
        freeBefore = engine->dsMgrFree;
    });
    ASSERT_NE(pooled, nullptr) << "the engine keeps a pool of journals";
    auto* map = static_cast<ParityMap*>(
        makeMap(parityRecord(5, 4, kStrip, kBlocksPerMember, kStart, kRaidMapDegraded, 3)));
    h->runOnWorker([&] { map->attachJournal(pooled); });
    ASSERT_EQ(pooled->inactive, 0);
    HostBuffer data = maptest::flatBuffer(8 * 512, 7);
    HostRequest write;
    QobIoReq* held = holdLogFlush(map, pooled, write, data);
    ASSERT_NE(held, nullptr);

    int quiet = 0;
    bool parked = false;
    ULONG freeWhileOut = 0;
    h->runOnWorker([&] {
        parked = pooled->afterWritesInFlight(QobEvent{noteQuiet, &quiet, 0});
        map->journal = nullptr;
        engine->returnDsMgr(pooled);
        freeWhileOut = engine->dsMgrFree;
    });
    const size_t returnedAt = h->diskIos().size();
    EXPECT_TRUE(parked);
    EXPECT_EQ(pooled->inactive, 1);
    EXPECT_EQ(pooled->map, nullptr) << "the map's volume may go before the write ends";
    EXPECT_EQ(freeWhileOut, freeBefore) << "not pooled while its write is out";
    ASSERT_TRUE(h->serveHeld(held));
    ASSERT_TRUE(runUntil([&] { return quiet != 0 && write.done; }));
    h->settle();
    EXPECT_EQ(quiet, 1) << "the waiting walk is posted";
    EXPECT_EQ(engine->dsMgrFree, freeBefore + 1);
    for (size_t i = returnedAt; i < h->diskIos().size(); ++i) {
        const enginetest::DiskIoRecord& r = h->diskIos()[i];
        EXPECT_FALSE(r.command == QobIoCmd::Write && r.lba >= kRecordSector &&
                     r.lba < kRecordSector + kDsJournalAreaSectors)
            << "a write into the journal's sectors after it was given back, lba " << r.lba;
    }
}

}  // namespace
}  // namespace paritytest
