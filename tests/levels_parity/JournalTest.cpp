// The write-hole journal of parity volumes: the dirty-stripe record is on
// disk before a parity write touches its members, fills at 127 rows and
// queues the rest, survives write errors by moving to the next member, and
// degraded writes log their partial parity, which stops being valid once
// their member writes are done.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "levels_parity/ParityFixture.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidReq.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"
#include "common/MemberIo.h"

namespace paritytest {
namespace {

using maptest::flatBuffer;
using maptest::gather;

constexpr ULONG64 kStart = 256;
constexpr ULONG kStrip = 16;
constexpr ULONG64 kBlocksPerMember = 512;
constexpr ULONG64 kRecordSector = kStart + kBlocksPerMember;

ULONG read32(const uint8_t* p) {
    ULONG v = 0;
    std::memcpy(&v, p, 4);
    return v;
}
ULONG64 read64(const uint8_t* p) {
    ULONG64 v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

// A journal built beside the engine, as the engine builds one at start.
struct Journal {
    std::vector<uint8_t> buffers = std::vector<uint8_t>(2048, 0);
    std::unique_ptr<MemberDiskReq> a;
    std::unique_ptr<MemberDiskReq> b;
    std::unique_ptr<DsMgr> manager;
    explicit Journal(RaidQob* engine) {
        a = std::make_unique<MemberDiskReq>(nullptr, 0);
        b = std::make_unique<MemberDiskReq>(nullptr, 0);
        a->engine = engine;
        b->engine = engine;
        manager = std::make_unique<DsMgr>(engine, buffers.data(), a.get(), b.get());
    }
};

class JournalTest : public ParityTest {
protected:
    void SetUp() override {
        ParityTest::SetUp();
        startWithDisks(4, 4096);
        journal = std::make_unique<Journal>(engine);
    }
    void TearDown() override {
        journal.reset();
        ParityTest::TearDown();
    }
    ParityMap* journaledMap(LONG state = kRaidMapNormal, LONG failed = -1) {
        auto* map = static_cast<ParityMap*>(makeMap(parityRecord(5, 4, kStrip, kBlocksPerMember, kStart, state, failed)));
        h->runOnWorker([&] { map->attachJournal(journal->manager.get()); });
        return map;
    }
    std::vector<uint8_t> sectorOn(int member, ULONG64 lba, ULONG64 count = 1) {
        std::vector<uint8_t> out(count * 512);
        store(member).read(lba, count, out);
        return out;
    }
    std::unique_ptr<Journal> journal;
};

TEST_F(JournalTest, TheRecordIsOnDiskNamingTheRowBeforeAnyMemberWrite) {
    ParityMap* map = journaledMap();
    EXPECT_EQ(journal->manager->recordDisk, engine->diskTable.findDisk(maptest::memberSerial(0).c_str()));
    EXPECT_EQ(journal->manager->recordSector, kRecordSector);
    // Hold the first member write that is not the record's.
    std::vector<QobIoReq*> held;
    for (int m = 0; m < 4; ++m) {
        h->disk(static_cast<ULONG>(m)).hook = [&, m](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (request.command == QobIoCmd::Write && !(m == 0 && request.lba == kRecordSector)) {
                decision.action = enginetest::DiskIoAction::Hold;
            }
            return decision;
        };
    }
    // Row 3 of the volume (48 sectors a row): LBAs 150..160.
    HostBuffer data = flatBuffer(10 * 512, 5);
    HostRequest write;
    h->runOnWorker([&] { start(map, write, QobIoCmd::Write, 150, 10 * 512, &data); });
    ASSERT_TRUE(runUntil([&] { return !h->held().empty(); }));
    // The record went first, and names row 3.
    bool recordFirst = false;
    for (const auto& io : h->diskIos()) {
        if (io.command != QobIoCmd::Write) continue;
        recordFirst = io.disk == 0 && io.lba == kRecordSector && io.byteCount == 512;
        break;
    }
    EXPECT_TRUE(recordFirst);
    auto record = sectorOn(0, kRecordSector);
    bool named = false;
    for (int slot = 1; slot < 128; ++slot) named |= read32(record.data() + 4 * slot) == 3;
    EXPECT_TRUE(named) << "row 3 is in the record on disk";
    EXPECT_NE(read32(record.data()), 1u) << "slot 1 is taken";
    for (int m = 0; m < 4; ++m) h->disk(static_cast<ULONG>(m)).hook = nullptr;
    while (!h->held().empty()) {
        for (QobIoReq* r : h->held()) h->completeHeld(r, {0, 0});
        runUntil([&] { return write.done || !h->held().empty(); }, 5);
    }
    ASSERT_TRUE(runUntil([&] { return write.done; }));
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(journal->manager->usedSlots, 0u) << "the row left the record";
}

TEST_F(JournalTest, ARecordOf127RowsQueuesTheNextUntilOneIsTakenOut) {
    ParityMap* map = journaledMap();
    DsMgr& ds = *journal->manager;
    // Requests of the test, one per row.
    std::vector<std::unique_ptr<std::aligned_storage_t<sizeof(RaidReq), 64>>> storage;
    std::vector<RaidReq*> owners;
    std::vector<DsReq> entries(128);
    int onDisk = 0;
    auto count = [](void* counter, ULONG_PTR) { ++*static_cast<int*>(counter); };
    h->runOnWorker([&] {
        for (int i = 0; i < 128; ++i) {
            storage.push_back(std::make_unique<std::aligned_storage_t<sizeof(RaidReq), 64>>());
            RaidReq* r = RaidReq::constructPlain(storage.back().get(), engine);
            r->map = map;
            r->rowBase = 0;
            r->rowOffset = static_cast<ULONG64>(i) * 48;
            owners.push_back(r);
            std::memset(&entries[i], 0, sizeof(DsReq));
            entries[i].init(r, QobEvent{count, &onDisk, 0});
            ds.addDirtyEntry(&entries[i]);
        }
    });
    ASSERT_TRUE(runUntil([&] { return onDisk == 127; }));
    h->settle();
    EXPECT_EQ(onDisk, 127) << "the 128th waits";
    EXPECT_EQ(ds.usedSlots, 127u);
    EXPECT_EQ(ds.record[0], 0u) << "no free slot";
    EXPECT_FALSE(ds.overflow.empty());
    h->runOnWorker([&] { ds.markEntryClean(&entries[5]); });
    ASSERT_TRUE(runUntil([&] { return onDisk == 128; }));
    auto record = sectorOn(0, kRecordSector);
    bool named = false;
    for (int slot = 1; slot < 128; ++slot) named |= read32(record.data() + 4 * slot) == 127;
    EXPECT_TRUE(named) << "the queued row is on disk now";
    h->runOnWorker([&] {
        for (int i = 0; i < 128; ++i) {
            if (i != 5) ds.markEntryClean(&entries[i]);
        }
    });
    EXPECT_EQ(ds.usedSlots, 0u);
    // The last one freed was the queued row's, in the slot entry 5 left.
    EXPECT_EQ(ds.record[0], 6u) << "the free list starts with the last slot freed";
    storage.clear();
}

TEST_F(JournalTest, RecordWriteErrorsAreRetriedABoundedNumberOfTimesThenTheNextMemberCarriesIt) {
    ParityMap* map = journaledMap();
    int recordTries = 0;
    h->disk(0).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Write && request.lba == kRecordSector) {
            ++recordTries;
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::MediumError};
        }
        return decision;
    };
    HostBuffer data = flatBuffer(8 * 512, 6);
    HostRequest write;
    submit(map, write, QobIoCmd::Write, 0, 8 * 512, &data);
    EXPECT_EQ(write.status, 0) << "I/O goes on";
    EXPECT_EQ(recordTries, static_cast<int>(kDsWriteRetries));
    EXPECT_EQ(journal->manager->recordMember, 1);
    auto record = sectorOn(1, kRecordSector);
    EXPECT_NE(read32(record.data()), 0u) << "the record is on member 1";
    EXPECT_EQ(map->state, kRaidMapNormal) << "a journal error fails no member";

    // With no member able to take it, the volume is dirty and writes go on.
    for (int m = 1; m < 4; ++m) {
        h->disk(static_cast<ULONG>(m)).hook = [](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (request.command == QobIoCmd::Write && request.lba == kRecordSector) {
                decision.action = enginetest::DiskIoAction::Complete;
                decision.status = {kQobStatusError, QobIoDetail::MediumError};
            }
            return decision;
        };
    }
    HostRequest again;
    submit(map, again, QobIoCmd::Write, 100, 8 * 512, &data);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(journal->manager->recordDisk, nullptr);
}

TEST_F(JournalTest, ADegradedWriteLogsItsPartialParityAndTheLogIsVoidOnceTheWriteIsDone) {
    // Member 3 is missing; a write to volume LBA 4 (member 0, parity member
    // 3) would be data only, so write in row 1: LBAs 52.. (member 1? row 1's
    // parity is member 2): data member 0, parity member 2.
    ParityMap* map = journaledMap(kRaidMapDegraded, 3);
    ASSERT_EQ(map->state, kRaidMapDegraded);
    journal->manager->familyNumber = 0x1234;
    // Old contents on the members.
    std::vector<uint8_t> oldData(8 * 512), oldParity(8 * 512);
    for (size_t i = 0; i < oldData.size(); ++i) {
        oldData[i] = static_cast<uint8_t>(i * 7);
        oldParity[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    store(0).write(kStart + 16 + 4, 8, oldData);
    store(2).write(kStart + 16 + 4, 8, oldParity);
    // Catch the log as it is written.
    std::vector<uint8_t> logged;
    h->disk(0).hook = [&](enginetest::HarnessDisk& disk, QobIoReq& request) {
        if (request.command == QobIoCmd::Write && request.lba == kRecordSector + 1 && request.byteCount > 512) {
            logged.resize(request.byteCount);
            MemberIo::moveSgl(request.sgl, logged.data(), logged.size(), false);
        }
        (void)disk;
        return enginetest::DiskIoDecision{};
    };
    HostBuffer data = flatBuffer(8 * 512, 7);
    HostRequest write;
    submit(map, write, QobIoCmd::Write, 52, 8 * 512, &data);
    ASSERT_EQ(write.status, 0);
    ASSERT_EQ(logged.size(), 1024u + 8 * 512);
    EXPECT_EQ(read32(logged.data() + 0), 0x1234u) << "family";
    EXPECT_EQ(read32(logged.data() + 4), 1u) << "first log write";
    EXPECT_EQ(read64(logged.data() + 8), kRecordSector + 2 + 8) << "trailer sector";
    EXPECT_EQ(read32(logged.data() + 16), 1u) << "one entry";
    EXPECT_EQ(read64(logged.data() + 24), kStart + 16 + 4) << "member sector";
    EXPECT_EQ(read32(logged.data() + 32), 8u * 512);
    EXPECT_EQ(logged[36], 0) << "data member";
    EXPECT_EQ(logged[37], 2) << "parity member";
    for (size_t i = 0; i < oldData.size(); ++i) {
        ASSERT_EQ(logged[512 + i], oldData[i] ^ oldParity[i]) << "partial parity at " << i;
    }
    EXPECT_TRUE(std::equal(logged.begin(), logged.begin() + 512, logged.end() - 512)) << "trailer = header";
    // The write is done: once the members flushed, the log on disk no
    // longer claims the row.
    h->settle();
    auto header = sectorOn(0, kRecordSector + 1);
    EXPECT_NE(read32(header.data()), 0x1234u) << "the log is void";
    // And the missing member's data still follows from the others.
    EXPECT_EQ(readVolume(map).size(), volumeBlocks(map) * 512);
}

}  // namespace
}  // namespace paritytest
