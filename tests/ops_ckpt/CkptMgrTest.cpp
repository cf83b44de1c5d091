// The array's migration checkpoint record on real member disks: volumes of
// an array built by the engine from metadata, the record written to and read
// back from the last sector of the first two members through the engine's
// member requests, with the drives' faults and delays.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgFromMpb.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/ops/CkptMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr ULONG kFamily = 0x1234;  // the fixture's image lineage
constexpr ULONG64 kLargeDiskSectors = (1ull << 32) + (1ull << 18);

struct Done {
    int calls = 0;
    // Run at completion: what the test wants to know at that moment.
    std::function<int()> probe;
    int probed = -1;
};

void countDone(void* context, ULONG_PTR) {
    auto* done = static_cast<Done*>(context);
    ++done->calls;
    if (done->probe) {
        done->probed = done->probe();
    }
}

ULONG get32(const std::vector<UCHAR>& b, size_t at) {
    return static_cast<ULONG>(b[at]) | (static_cast<ULONG>(b[at + 1]) << 8) | (static_cast<ULONG>(b[at + 2]) << 16) |
           (static_cast<ULONG>(b[at + 3]) << 24);
}

ULONG64 get64(const std::vector<UCHAR>& b, size_t at) {
    return static_cast<ULONG64>(get32(b, at)) | (static_cast<ULONG64>(get32(b, at + 4)) << 32);
}

void put32(std::vector<UCHAR>& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<UCHAR>(v >> (8 * i));
    }
}

// A 32-bit record as another writer would leave it: sequence, slot 1, and
// optionally the owner mark.
struct PlantedRecord {
    bool present = true;
    ULONG sequence = 0;
    ULONG slot1 = 0xFFFFFFFF;
    bool marked = true;
    ULONG family = kFamily;
    bool readFails = false;
};

class CkptTest : public e2etest::E2eTest {
protected:
    std::vector<std::string> serials;

    // An array of `level` over `members` disks of `sectors` with one volume
    // per name, each taking kPerMember sectors of every member; the drives
    // arrive and the engine enumerates.
    void bringUpArray(UCHAR level, ULONG members, const std::vector<std::string>& volumes,
                      ULONG64 sectors = readtest::kDiskSectors) {
        enginetest::HarnessDiskConfig config;
        config.geometry = hbxhw::media::Geometry{512, sectors};
        serials.clear();
        TestArray array;
        for (ULONG i = 0; i < members; ++i) {
            serials.push_back("CKPTDISK" + std::to_string(i));
            harness().addDisk(config);
            array.disks.push_back(testDisk(serials[i].c_str(), sectors, i << 8));
        }
        startEngine();
        const ULONG64 dataMembers = level == 1 ? 1 : members;
        for (ULONG v = 0; v < volumes.size(); ++v) {
            MpbMapRecord map = testMap(level, static_cast<UCHAR>(members), 128, readtest::kPerMember,
                                       level == 1 ? 2 : 1);
            map.firstLba = v * readtest::kPerMember;
            array.devs.push_back(testDev(volumes[v].c_str(), readtest::kPerMember * dataMembers, map));
        }
        const std::vector<UCHAR> bytes = image(array, readtest::ImageLineage{kFamily, 1});
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < members; ++i) {
            writeImage(i, bytes);
        }
        bringUp(serials);
        for (const std::string& name : volumes) {
            ASSERT_NE(engine().findRaidDev(name.c_str()), nullptr) << name;
        }
    }

    RaidDev* dev(const char* name) { return engine().findRaidDev(name); }

    std::vector<UCHAR> recordOn(ULONG disk) {
        auto& store = harness().disk(disk).store();
        std::vector<UCHAR> out(512);
        store.read(store.capacity() - 1, 1, out);
        return out;
    }

    void plant(ULONG disk, const PlantedRecord& r) {
        auto& store = harness().disk(disk).store();
        const uint64_t last = store.capacity() - 1;
        if (r.present) {
            std::vector<UCHAR> b(512, 0);
            for (int s = 1; s <= kCkptSlots; ++s) {
                put32(b, 4 * s, 0xFFFFFFFF);
            }
            put32(b, 0, r.sequence);
            put32(b, 4, r.slot1);
            if (r.marked) {
                put32(b, kCkptOwnerMarkOffset, kCkptOwnerMarker);
                put32(b, kCkptOwnerMarkOffset + 4, r.family);
            }
            ASSERT_TRUE(store.write(last, 1, b).ok());
            ASSERT_TRUE(store.flush().ok());
        }
        if (r.readFails) {
            store.lbaFaults().add(last, 1, hbxhw::media::LbaFault{true, false, false});
        }
    }

    ULONG managersInPool() {
        ULONG n = 0;
        for (ULONG i = 0; i < engine().ckptMgrMade; ++i) {
            n += engine().ckptMgrTable[i]->inPool;
        }
        return n;
    }

    // Claims a slot for the volume's device; the slot (0 when none).
    ULONG claim(RaidDev* raidDev) {
        ULONG slot = raidDev->volume->checkpointSlot;
        harness().runOnWorker([&] { CkptMgr::claimCkptId(raidDev, &slot); });
        raidDev->volume->checkpointSlot = slot;
        return slot;
    }

    void write(RaidDev* raidDev, CkptReq* node, LONG slot, ULONG64 value, Done* done) {
        harness().runOnWorker(
            [&] { raidDev->ckptMgr->writeCkpt(node, slot, value, QobEvent{&countDone, done, 0}); });
    }

    // The slot's value as a start-up read hands it to a waiting user.
    ULONG64 readBack(RaidDev* raidDev, LONG slot, ULONG64 unitLimit) {
        CkptReq node{};
        Done done;
        harness().runOnWorker(
            [&] { raidDev->ckptMgr->readCkpt(&node, slot, unitLimit, QobEvent{&countDone, &done, 0}); });
        harness().settle();
        EXPECT_EQ(done.calls, 1);
        return node.value;
    }

    // A new engine on the same drives: nothing of the record in memory.
    void restartArray() {
        restart(serials);
    }
};

// Two volumes of one array share one manager and one record, each in its
// own slot; the record lands at the last sector of both first members,
// carrying the array's owner mark. The manager returns to the pool when the
// last device lets it go.
TEST_F(CkptTest, VolumesOfOneArrayShareOneRecord) {
    bringUpArray(0, 3, {"VolA", "VolB"});
    RaidDev* a = dev("VolA");
    RaidDev* b = dev("VolB");
    const ULONG pool = managersInPool();
    EXPECT_EQ(pool, kEngineCkptMgrCount);
    EXPECT_EQ(claim(a), 1u);
    EXPECT_EQ(claim(b), 2u);
    ASSERT_NE(a->ckptMgr, nullptr);
    EXPECT_EQ(a->ckptMgr, b->ckptMgr);
    EXPECT_EQ(managersInPool(), pool - 1);

    Done da, db;
    write(a, &a->volume->ckptReq, 1, 0x55, &da);
    write(b, &b->volume->ckptReq, 2, 0x99, &db);
    harness().settle();
    EXPECT_EQ(da.calls, 1);
    EXPECT_EQ(db.calls, 1);
    EXPECT_EQ(a->volume->ckptReq.status, CkptStatus::Written);
    EXPECT_EQ(a->volume->ckptReq.copiesWritten, 2u);
    for (ULONG d = 0; d < 2; ++d) {
        const std::vector<UCHAR> r = recordOn(d);
        EXPECT_EQ(get32(r, 4), 0x55u) << d;
        EXPECT_EQ(get32(r, 8), 0x99u) << d;
        EXPECT_EQ(get32(r, 12), 0xFFFFFFFFu) << d;
        EXPECT_EQ(get32(r, 0), a->ckptMgr->sequence()) << d;
        EXPECT_EQ(get32(r, kCkptOwnerMarkOffset), kCkptOwnerMarker);
        EXPECT_EQ(get32(r, kCkptOwnerMarkOffset + 4), kFamily);
    }
    // The third member carries no copy.
    EXPECT_EQ(get32(recordOn(2), 4), 0u);

    CkptMgr* manager = a->ckptMgr;
    harness().runOnWorker([&] { CkptMgr::releaseCkptId(a, &a->volume->checkpointSlot); });
    EXPECT_EQ(a->ckptMgr, nullptr);
    EXPECT_EQ(a->volume->checkpointSlot, 0u);
    EXPECT_EQ(manager->inPool, 0);
    EXPECT_EQ(manager->slotValue(1), 0xFFFFFFFFull);
    harness().runOnWorker([&] { CkptMgr::releaseCkptId(b, &b->volume->checkpointSlot); });
    EXPECT_EQ(manager->inPool, 1);
    EXPECT_EQ(managersInPool(), pool);
    EXPECT_FALSE(aborted());
}

// Each copy: the cache flush (0xF1) ends before the record's WRITE(10) of
// 512 bytes at sector N - 1 starts.
TEST_F(CkptTest, FlushPrecedesEachCopysWrite) {
    bringUpArray(0, 2, {"VolA"});
    RaidDev* a = dev("VolA");
    ASSERT_EQ(claim(a), 1u);
    const size_t before = harness().diskIos().size();
    Done done;
    write(a, &a->volume->ckptReq, 1, 3, &done);
    harness().settle();
    ASSERT_EQ(done.calls, 1);
    for (ULONG d = 0; d < 2; ++d) {
        const ULONG64 last = harness().disk(d).store().capacity() - 1;
        const enginetest::DiskIoRecord* flush = nullptr;
        const enginetest::DiskIoRecord* recordWrite = nullptr;
        for (size_t i = before; i < harness().diskIos().size(); ++i) {
            const enginetest::DiskIoRecord& io = harness().diskIos()[i];
            if (io.disk != d) {
                continue;
            }
            if (io.command == QobIoCmd::Flush && flush == nullptr) {
                flush = &io;
            }
            if (io.command == QobIoCmd::Write && io.lba == last) {
                recordWrite = &io;
            }
        }
        ASSERT_NE(flush, nullptr) << d;
        ASSERT_NE(recordWrite, nullptr) << d;
        EXPECT_EQ(recordWrite->byteCount, 512u);
        EXPECT_GE(flush->completedAt, 0);
        EXPECT_LE(flush->completedAt, recordWrite->startedAt) << d;
        EXPECT_LT(flush - harness().diskIos().data(), recordWrite - harness().diskIos().data());
    }
}

// Updates that arrive while a write is in flight go out together in one
// next write; each node completes after the write that carried its value.
TEST_F(CkptTest, UpdatesDuringAWriteGoOutTogether) {
    bringUpArray(0, 2, {"VolA", "VolB"});
    RaidDev* a = dev("VolA");
    RaidDev* b = dev("VolB");
    ASSERT_EQ(claim(a), 1u);
    ASSERT_EQ(claim(b), 2u);
    CkptMgr* manager = a->ckptMgr;
    // The first record write is held on both disks; later ones are served.
    bool holding = true;
    harness().hook = [&holding](enginetest::HarnessDisk& disk, QobIoReq& io) {
        enginetest::DiskIoDecision d;
        if (holding && io.command == QobIoCmd::Write && io.lba == disk.store().capacity() - 1) {
            d.action = enginetest::DiskIoAction::Hold;
        }
        return d;
    };
    CkptReq first{}, second{};
    Done d1, d2, d3;
    write(a, &first, 1, 10, &d1);
    harness().settle();
    ASSERT_EQ(harness().held().size(), 2u);
    write(a, &second, 1, 11, &d2);
    write(b, &b->volume->ckptReq, 2, 20, &d3);
    harness().settle();
    EXPECT_EQ(manager->recordWrites, 1u);
    EXPECT_EQ(d1.calls + d2.calls + d3.calls, 0);

    // The held write ends: its node completes, the next write carries both
    // later values, and their nodes complete once it has ended. Each node
    // notes how many record writes had ended on the disks when it completed.
    auto endedRecordWrites = [this] {
        int n = 0;
        for (const enginetest::DiskIoRecord& io : harness().diskIos()) {
            n += io.command == QobIoCmd::Write && io.completedAt >= 0 &&
                 io.lba == harness().disk(io.disk).store().capacity() - 1;
        }
        return n;
    };
    d1.probe = d2.probe = d3.probe = endedRecordWrites;
    holding = false;
    for (QobIoReq* io : harness().held()) {
        harness().completeHeld(io, QobIoStatus{0, 0});
    }
    harness().settle();
    EXPECT_EQ(d1.calls, 1);
    EXPECT_EQ(d1.probed, 2);  // both copies of the first write
    EXPECT_EQ(d2.probed, 4);  // and both of the second
    EXPECT_EQ(d3.probed, 4);
    EXPECT_EQ(d2.calls, 1);
    EXPECT_EQ(d3.calls, 1);
    EXPECT_EQ(manager->recordWrites, 2u);
    for (ULONG d = 0; d < 2; ++d) {
        const std::vector<UCHAR> r = recordOn(d);
        EXPECT_EQ(get32(r, 4), 11u);
        EXPECT_EQ(get32(r, 8), 20u);
        EXPECT_EQ(get32(r, 0), manager->sequence());
    }
}

// What a start-up read hands the waiting volume, from the copies on the two
// first members as they are found.
struct ReadCase {
    const char* what;
    PlantedRecord disk0;
    PlantedRecord disk1;
    ULONG64 unitLimit;
    ULONG64 expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class CkptReadTest : public CkptTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(CkptReadTest, NewestOwnCopyWins) {
    const ReadCase& c = GetParam();
    bringUpArray(0, 2, {"VolA"});
    plant(0, c.disk0);
    plant(1, c.disk1);
    RaidDev* a = dev("VolA");
    a->volume->checkpointSlot = 1;  // as the metadata keeps it
    ASSERT_EQ(claim(a), 1u);
    EXPECT_EQ(readBack(a, 1, c.unitLimit), c.expected);
    EXPECT_FALSE(aborted());
}

constexpr ULONG kFree = 0xFFFFFFFF;

INSTANTIATE_TEST_SUITE_P(
    Copies, CkptReadTest,
    ::testing::Values(
        ReadCase{"newer on disk 0, lost on disk 1", {true, 7, 100}, {true, 6, 50}, 0, 100},
        ReadCase{"newer on disk 1", {true, 6, 100}, {true, 7, 50}, 0, 50},
        ReadCase{"equal sequences: member 1", {true, 7, 100}, {true, 7, 200}, 0, 200},
        ReadCase{"disk 1 unreadable", {true, 7, 100}, {true, 9, 50, true, kFamily, true}, 0, 100},
        ReadCase{"disk 0 unreadable", {true, 9, 100, true, kFamily, true}, {true, 3, 50}, 0, 50},
        ReadCase{"both unreadable", {true, 9, 100, true, kFamily, true}, {true, 9, 50, true, kFamily, true}, 0, kFree},
        ReadCase{"value at the unit count", {true, 7, 100}, {true, 7, 100}, 100, kFree},
        ReadCase{"value below the unit count", {true, 7, 99}, {true, 7, 99}, 100, 99},
        ReadCase{"newer copy of another array", {true, 7, 100}, {true, 8, 50, true, 0x999}, 0, 100},
        ReadCase{"both of another array", {true, 7, 100, true, 0x999}, {true, 8, 50, true, 0x999}, 0, kFree},
        ReadCase{"unmarked copy (another writer)", {true, 7, 100, false}, {true, 8, 50, false}, 0, 50},
        ReadCase{"never written", {false}, {false}, 0, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p != 0; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

// Both copies unreadable: the record in memory is the empty one, and the
// next write starts a fresh record both copies take.
TEST_F(CkptTest, NoReadableCopyGivesAnEmptyRecord) {
    bringUpArray(0, 2, {"VolA"});
    plant(0, {true, 9, 100, true, kFamily, true});
    plant(1, {true, 9, 100, true, kFamily, true});
    RaidDev* a = dev("VolA");
    a->volume->checkpointSlot = 4;
    ASSERT_EQ(claim(a), 4u);
    EXPECT_EQ(readBack(a, 4, 0), 0xFFFFFFFFull);
    CkptMgr* manager = a->ckptMgr;
    EXPECT_EQ(manager->sequence(), 0u);
    for (LONG s = 1; s <= kCkptSlots; ++s) {
        // The slot the device holds stays claimed.
        EXPECT_EQ(manager->slotValue(s), s == 4 ? 0ull : 0xFFFFFFFFull) << s;
    }
}

// A checkpoint written by one engine is what the next one reads after a
// restart, on the same drives.
TEST_F(CkptTest, CheckpointOutlivesARestart) {
    bringUpArray(0, 2, {"VolA", "VolB"});
    RaidDev* a = dev("VolA");
    ASSERT_EQ(claim(a), 1u);
    ASSERT_EQ(claim(dev("VolB")), 2u);
    Done done;
    CkptReq other{};
    write(a, &other, 2, 0x1234, &done);
    write(a, &a->volume->ckptReq, 1, 0x77, &done);
    harness().settle();
    ASSERT_EQ(done.calls, 2);

    restartArray();
    a = dev("VolA");
    ASSERT_NE(a, nullptr);
    a->volume->checkpointSlot = 1;
    ASSERT_EQ(claim(a), 1u);
    EXPECT_EQ(readBack(a, 1, 0x78), 0x77u);
    EXPECT_EQ(readBack(a, 2, 0), 0x1234u);
}

// The 32nd claim in one array finds no slot: the device goes on without
// one, the engine does not stop.
TEST_F(CkptTest, ThirtySecondClaimFindsNoSlot) {
    bringUpArray(0, 2, {"VolA"});
    RaidDev* a = dev("VolA");
    for (ULONG n = 1; n <= static_cast<ULONG>(kCkptSlots); ++n) {
        ULONG slot = 0;
        bool ok = false;
        harness().runOnWorker([&] { ok = CkptMgr::claimCkptId(a, &slot); });
        ASSERT_TRUE(ok) << n;
        EXPECT_EQ(slot, n);
    }
    ULONG slot = 0;
    bool ok = true;
    harness().runOnWorker([&] { ok = CkptMgr::claimCkptId(a, &slot); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(slot, 0u);
    EXPECT_FALSE(aborted());
    // A write without a slot writes nothing and says so.
    CkptReq node{};
    Done done;
    const ULONG writes = a->ckptMgr->recordWrites;
    write(a, &node, 0, 5, &done);
    harness().settle();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(node.status, CkptStatus::InvalidSlot);
    EXPECT_EQ(a->ckptMgr->recordWrites, writes);
    // A stored number beyond the record is refused and cleared, not asserted.
    slot = 40;
    harness().runOnWorker([&] { ok = CkptMgr::claimCkptId(a, &slot); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(slot, 0u);
    slot = 40;
    harness().runOnWorker([&] { CkptMgr::releaseCkptId(a, &slot); });
    EXPECT_EQ(slot, 0u);
    EXPECT_FALSE(aborted());
}

// With the pool empty a device gets no manager and claims nothing.
TEST_F(CkptTest, EmptyPoolLeavesTheDeviceWithoutManager) {
    bringUpArray(0, 2, {"VolA"});
    RaidDev* a = dev("VolA");
    std::vector<CkptMgr*> taken;
    harness().runOnWorker([&] {
        while (CkptMgr* m = engine().takeCkptMgr()) {
            taken.push_back(m);
        }
    });
    EXPECT_EQ(taken.size(), kEngineCkptMgrCount);
    EXPECT_EQ(claim(a), 0u);
    EXPECT_EQ(a->ckptMgr, nullptr);
    harness().runOnWorker([&] {
        for (CkptMgr* m : taken) {
            engine().returnCkptMgr(m);
        }
    });
    EXPECT_EQ(claim(a), 1u);
    EXPECT_FALSE(aborted());
}

// A member beyond 2^32 sectors: 64-bit slots, the word at 4 zero.
TEST_F(CkptTest, LargeMemberTakesTheSixtyFourBitLayout) {
    bringUpArray(0, 2, {"VolA"}, kLargeDiskSectors);
    RaidDev* a = dev("VolA");
    ASSERT_EQ(claim(a), 1u);
    ASSERT_EQ(claim(a), 1u);  // already holds slot 1
    ULONG second = 0;
    harness().runOnWorker([&] { CkptMgr::claimCkptId(a, &second); });
    ASSERT_EQ(second, 2u);
    CkptMgr* manager = a->ckptMgr;
    EXPECT_EQ(manager->largeLayout, 1);
    EXPECT_EQ(manager->freeValue(), ~0ull);
    Done done;
    write(a, &a->volume->ckptReq, 1, 0x100000005ull, &done);
    harness().settle();
    ASSERT_EQ(done.calls, 1);
    for (ULONG d = 0; d < 2; ++d) {
        const std::vector<UCHAR> r = recordOn(d);
        EXPECT_EQ(get32(r, 4), 0u);
        EXPECT_EQ(get64(r, 8), 0x100000005ull);
        EXPECT_EQ(get64(r, 16), 0ull);  // claimed, not yet written
        EXPECT_EQ(get64(r, 24), ~0ull);
        EXPECT_EQ(get64(r, 8 * 31), ~0ull);
    }
    restartArray();
    a = dev("VolA");
    a->volume->checkpointSlot = 1;
    ASSERT_EQ(claim(a), 1u);
    EXPECT_EQ(readBack(a, 1, 0), 0x100000005ull);
}

// A copy that cannot be written is tried again; one that never takes it
// leaves the nodes told that the record is on one copy only, and the read
// takes the copy that holds it.
TEST_F(CkptTest, WriteErrorsAreRetriedAndReported) {
    bringUpArray(0, 2, {"VolA"});
    RaidDev* a = dev("VolA");
    ASSERT_EQ(claim(a), 1u);
    CkptMgr* manager = a->ckptMgr;

    // One failed write on disk 1, then it takes the record.
    int failures = 1;
    harness().disk(1).hook = [&failures](enginetest::HarnessDisk& disk, QobIoReq& io) {
        enginetest::DiskIoDecision d;
        if (io.command == QobIoCmd::Write && io.lba == disk.store().capacity() - 1 && failures > 0) {
            --failures;
            d.action = enginetest::DiskIoAction::Complete;
            d.status = QobIoStatus{kQobStatusError, QobIoDetail::MediumError};
        }
        return d;
    };
    Done done;
    write(a, &a->volume->ckptReq, 1, 40, &done);
    harness().settle();
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(a->volume->ckptReq.status, CkptStatus::Written);
    EXPECT_EQ(a->volume->ckptReq.copiesWritten, 2u);
    EXPECT_EQ(manager->copyFailures, 1u);
    EXPECT_EQ(get32(recordOn(1), 4), 40u);

    // Disk 1 refuses every write of the record: reported, not durable there.
    harness().disk(1).hook = nullptr;
    auto& store = harness().disk(1).store();
    store.lbaFaults().add(store.capacity() - 1, 1, hbxhw::media::LbaFault{false, true, false});
    write(a, &a->volume->ckptReq, 1, 41, &done);
    harness().settle();
    ASSERT_EQ(done.calls, 2);
    EXPECT_EQ(a->volume->ckptReq.status, CkptStatus::CopyLost);
    EXPECT_EQ(a->volume->ckptReq.copiesWritten, 1u);
    EXPECT_EQ(manager->copyFailures, 1u + kCkptWriteTries);
    store.lbaFaults().clearAll();

    restartArray();
    a = dev("VolA");
    a->volume->checkpointSlot = 1;
    ASSERT_EQ(claim(a), 1u);
    EXPECT_EQ(readBack(a, 1, 0), 41u);
}

// A write asked for while the start-up read fills the buffer waits for the
// read and goes out after it, over what the disks held.
TEST_F(CkptTest, WriteDuringTheReadWaitsForIt) {
    bringUpArray(0, 2, {"VolA", "VolB"});
    plant(0, {true, 5, 70});
    plant(1, {true, 5, 70});
    RaidDev* a = dev("VolA");
    RaidDev* b = dev("VolB");
    a->volume->checkpointSlot = 1;
    ASSERT_EQ(claim(a), 1u);
    ASSERT_EQ(claim(b), 2u);
    CkptReq reader{};
    Done readDone, writeDone;
    harness().runOnWorker([&] {
        a->ckptMgr->readCkpt(&reader, 1, 0, QobEvent{&countDone, &readDone, 0});
        b->ckptMgr->writeCkpt(&b->volume->ckptReq, 2, 9, QobEvent{&countDone, &writeDone, 0});
    });
    harness().settle();
    EXPECT_EQ(readDone.calls, 1);
    EXPECT_EQ(reader.value, 70u);
    EXPECT_EQ(writeDone.calls, 1);
    for (ULONG d = 0; d < 2; ++d) {
        const std::vector<UCHAR> r = recordOn(d);
        EXPECT_EQ(get32(r, 0), 6u);
        EXPECT_EQ(get32(r, 4), 70u);
        EXPECT_EQ(get32(r, 8), 9u);
    }
}

// Edges: a member that loses power while the record is written, and a raid
// device that goes while its write is in flight.
TEST_F(CkptTest, AMemberGoneDuringTheWriteLeavesOneCopy) {
    bringUpArray(0, 2, {"VolA"});
    RaidDev* a = dev("VolA");
    ASSERT_EQ(claim(a), 1u);
    harness().disk(1).powered = false;
    Done done;
    write(a, &a->volume->ckptReq, 1, 77, &done);
    harness().settle();
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(a->volume->ckptReq.status, CkptStatus::CopyLost);
    EXPECT_EQ(a->volume->ckptReq.copiesWritten, 1u);
    EXPECT_EQ(get32(recordOn(0), 4), 77u);
    EXPECT_EQ(a->ckptMgr->writesOutstanding, 0u);
    EXPECT_FALSE(aborted());
}

TEST_F(CkptTest, ADeviceThatGoesMidWriteIsNotCompletedAndTheManagerReturnsWhenIdle) {
    bringUpArray(0, 2, {"VolA"});
    RaidDev* a = dev("VolA");
    ASSERT_EQ(claim(a), 1u);
    CkptMgr* manager = a->ckptMgr;
    harness().hook = [](enginetest::HarnessDisk& disk, QobIoReq& io) {
        enginetest::DiskIoDecision d;
        if (io.command == QobIoCmd::Write && io.lba == disk.store().capacity() - 1) {
            d.action = enginetest::DiskIoAction::Hold;
        }
        return d;
    };
    Done inFlight, queued;
    CkptReq other{};
    write(a, &other, 1, 5, &inFlight);
    write(a, &a->volume->ckptReq, 1, 6, &queued);
    harness().settle();
    ASSERT_EQ(harness().held().size(), 2u);
    harness().runOnWorker([&] { CkptMgr::giveUp(a); });
    EXPECT_EQ(a->ckptMgr, nullptr);
    EXPECT_EQ(manager->inPool, 0) << "returned while its write runs";
    // Another device of the array meanwhile finds the same manager.
    harness().runOnWorker([&] { a->assignCkptMgr(); });
    EXPECT_EQ(a->ckptMgr, manager);
    harness().runOnWorker([&] { CkptMgr::giveUp(a); });

    harness().hook = nullptr;
    for (QobIoReq* io : harness().held()) {
        harness().completeHeld(io, QobIoStatus{0, 0});
    }
    harness().settle();
    EXPECT_EQ(queued.calls, 0) << "a node of a device that went was completed";
    EXPECT_EQ(manager->inPool, 1);
    EXPECT_EQ(managersInPool(), kEngineCkptMgrCount);
}

// A volume the configuration drops before the host saw it (its creation
// undone) gives its manager up like a deleted one: a write in flight for it
// completes into nothing, and the manager goes back to the pool instead of
// staying with the array for good.
TEST_F(CkptTest, AVolumeTheConfigurationDropsGivesItsManagerUp) {
    bringUpArray(0, 2, {"VolA"});
    RaidDev* a = dev("VolA");
    ASSERT_EQ(claim(a), 1u);
    CkptMgr* manager = a->ckptMgr;
    ASSERT_NE(manager, nullptr);
    harness().hook = [](enginetest::HarnessDisk& disk, QobIoReq& io) {
        enginetest::DiskIoDecision d;
        if (io.command == QobIoCmd::Write && io.lba == disk.store().capacity() - 1) {
            d.action = enginetest::DiskIoAction::Hold;
        }
        return d;
    };
    Done inFlight;
    write(a, &a->volume->ckptReq, 1, 7, &inFlight);
    harness().settle();
    ASSERT_EQ(harness().held().size(), 2u);
    harness().runOnWorker([&] { CfgFromMpb::discardUnexposedVolume(engine().raidCfgMgr, a->config); });
    EXPECT_EQ(dev("VolA"), nullptr);

    harness().hook = nullptr;
    for (QobIoReq* io : harness().held()) {
        harness().completeHeld(io, QobIoStatus{0, 0});
    }
    harness().settle();
    EXPECT_EQ(inFlight.calls, 0) << "a node of a volume that went was completed";
    EXPECT_EQ(manager->inPool, 1) << "the manager stays with an array that holds no volume of it";
    EXPECT_EQ(managersInPool(), kEngineCkptMgrCount);
    EXPECT_FALSE(aborted());
}

}  // namespace
