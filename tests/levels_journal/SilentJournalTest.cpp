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
    QobIoReq* held = nullptr;
    h->hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision d;
        if (held == nullptr && &request == &b->request && request.command == QobIoCmd::Synchronize &&
            journal->logBusy == 2) {
            held = &request;
            d.action = enginetest::DiskIoAction::Hold;
        }
        return d;
    };
    HostBuffer data = maptest::flatBuffer(8 * 512, 7);
    HostRequest write;
    h->runOnWorker([&] { start(map, write, QobIoCmd::Write, 52, 8 * 512, &data); });
    ASSERT_TRUE(runUntil([&] { return held != nullptr; }));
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

}  // namespace
}  // namespace paritytest
