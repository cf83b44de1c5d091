// Power cuts during concurrent parity writes on a 3-disk RAID 5 volume whose
// members have volatile write caches. The cut comes as a seeded member write
// is issued: from then on nothing reaches the drives, and each drive drops,
// keeps or tears what its cache held. Then, on the drives as they are:
// - every write that completed before the host last flushed reads back;
// - every row whose data and parity disagree is named by the dirty-stripe
//   record on disk (recovery recomputes exactly those);
// - on a degraded volume, every block of the missing member that a completed
//   write's row holds follows from the members, or from the partial-parity
//   log on disk where the row's parity did not make it.
// Between cuts the test plays recovery: every row's parity is recomputed
// from the data on the drives, and the model is what the drives hold.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "levels_parity/ParityFixture.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"

namespace paritytest {
namespace {

using maptest::flatBuffer;
using maptest::gather;

constexpr ULONG64 kStart = 64;
constexpr ULONG kStrip = 16;
constexpr ULONG64 kBlocksPerMember = 256;
constexpr ULONG64 kRecord = kStart + kBlocksPerMember;
constexpr int kCuts = 200;
int cuts() { return kCuts; }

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

class PowerCutTest : public ParityTest {
protected:
    void SetUp() override {
        ParityTest::SetUp();
        startWithDisks(3, 1024);
        buffers.assign(2048, 0);
        a = std::make_unique<MemberDiskReq>(nullptr, 0);
        b = std::make_unique<MemberDiskReq>(nullptr, 0);
        a->engine = engine;
        b->engine = engine;
        journal = std::make_unique<DsMgr>(engine, buffers.data(), a.get(), b.get());
        for (int m = 0; m < 3; ++m) store(m).trim(0, 1024);
    }
    void TearDown() override {
        for (int m = 0; m < 3; ++m) h->disk(static_cast<ULONG>(m)).hook = nullptr;
        journal.reset();
        ParityTest::TearDown();
    }

public:
    std::vector<uint8_t> member(int m) {
        std::vector<uint8_t> out(kBlocksPerMember * 512);
        store(m).read(kStart, kBlocksPerMember, out);
        return out;
    }
    // The rows the record on disk names (empty when there is no record).
    std::set<ULONG> recordRows() {
        std::set<ULONG> rows;
        const LONG disk = journal->recordMember;
        if (disk < 0) return rows;
        std::vector<uint8_t> sector(512);
        store(disk).read(kRecord, 1, sector);
        for (int slot = 1; slot < 128; ++slot) {
            // A slot on the free list holds a slot number; a row number is
            // told apart by what the free list reaches.
            rows.insert(read32(sector.data() + 4 * slot));
        }
        // Walk the free list: its slots hold no rows.
        std::set<ULONG> freeSlots;
        ULONG next = read32(sector.data());
        while (next != 0 && next < 128 && freeSlots.insert(next).second) next = read32(sector.data() + 4 * next);
        std::set<ULONG> named;
        for (int slot = 1; slot < 128; ++slot) {
            if (freeSlots.count(static_cast<ULONG>(slot)) == 0) named.insert(read32(sector.data() + 4 * slot));
        }
        return named;
    }
    // Recovery's stand-in: each row's parity from its data, on the media.
    void resync(RaidMap* map) {
        for (int m = 0; m < 3; ++m) store(m).flush();
        std::vector<std::vector<uint8_t>> members;
        for (int m = 0; m < 3; ++m) members.push_back(member(m));
        for (ULONG64 x = 0; x < kBlocksPerMember; ++x) {
            const LONG p = map->parityMember(x);
            std::vector<uint8_t> parity(512, 0);
            for (int m = 0; m < 3; ++m) {
                if (m == p) continue;
                for (int i = 0; i < 512; ++i) parity[i] ^= members[m][x * 512 + i];
            }
            store(p).write(kStart + x, 1, parity, true);
        }
    }
    std::vector<uint8_t> volumeFromDrives(RaidMap* map) {
        const ULONG64 blocks = volumeBlocks(map);
        std::vector<std::vector<uint8_t>> members;
        for (int m = 0; m < 3; ++m) members.push_back(member(m));
        std::vector<uint8_t> out(blocks * 512);
        for (ULONG64 v = 0; v < blocks; ++v) {
            LONG m = 0;
            ULONG64 x = 0;
            map->mapCopy0(v, &m, &x);
            std::memcpy(out.data() + v * 512, members[m].data() + x * 512, 512);
        }
        return out;
    }

public:
    std::vector<uint8_t> buffers;
    std::unique_ptr<MemberDiskReq> a;
    std::unique_ptr<MemberDiskReq> b;
    std::unique_ptr<DsMgr> journal;
};

struct Planned {
    ULONG64 lba;
    ULONG sectors;
    HostBuffer data;
    HostRequest request;
    bool durable = false;
};

// Runs `cuts` seeded cuts on the map; `check` looks at the drives after each.
void runCuts(PowerCutTest& t, RaidMap* map, std::mt19937_64& random,
             const std::function<void(std::vector<std::unique_ptr<Planned>>&, const std::vector<uint8_t>& before)>&
                 check) {
    const ULONG64 blocks = PowerCutTest::volumeBlocks(map);
    for (int cut = 0; cut < cuts(); ++cut) {
        const std::vector<uint8_t> before = t.volumeFromDrives(map);
        // Concurrent writes that do not overlap.
        std::vector<std::unique_ptr<Planned>> writes;
        while (writes.size() < 6) {
            auto p = std::make_unique<Planned>();
            p->sectors = 1 + static_cast<ULONG>(random() % 40);
            p->lba = random() % (blocks - p->sectors);
            bool overlaps = false;
            for (auto& q : writes) overlaps |= p->lba < q->lba + q->sectors && q->lba < p->lba + p->sectors;
            if (overlaps) continue;
            p->data = flatBuffer(p->sectors * 512, random());
            writes.push_back(std::move(p));
        }
        // The cut: at a seeded member write, everything stops.
        const int cutAt = 1 + static_cast<int>(random() % 24);
        int memberWrites = 0;
        bool off = false;
        for (int m = 0; m < 3; ++m) {
            t.h->disk(static_cast<ULONG>(m)).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
                enginetest::DiskIoDecision decision;
                if (!off && request.command == QobIoCmd::Write && ++memberWrites == cutAt) off = true;
                if (off) decision.action = enginetest::DiskIoAction::Hold;
                return decision;
            };
        }
        const bool hostFlush = (random() & 1) != 0;
        t.h->runOnWorker([&] {
            for (auto& p : writes) t.start(map, p->request, QobIoCmd::Write, p->lba, p->sectors * 512, &p->data);
        });
        t.runUntil([&] {
            bool all = true;
            for (auto& p : writes) all = all && p->request.done;
            return off || all;
        });
        if (hostFlush) {
            // The host flushed once the writes done so far had completed.
            for (auto& p : writes) p->durable = p->request.done && p->request.status == 0;
            for (int m = 0; m < 3; ++m) t.store(m).flush();
            off = true;
        }
        for (int m = 0; m < 3; ++m) t.store(m).powerLoss();
        check(writes, before);
        if (::testing::Test::HasFatalFailure()) return;
        // Power is back: the held requests go as if written, the test plays
        // recovery, and the next round starts from the drives.
        for (int m = 0; m < 3; ++m) t.h->disk(static_cast<ULONG>(m)).hook = nullptr;
        for (int round = 0; round < 1000; ++round) {
            auto held = t.h->held();
            bool all = true;
            for (auto& p : writes) all = all && p->request.done;
            if (held.empty() && all) break;
            for (QobIoReq* r : held) t.h->completeHeld(r, {0, 0});
            t.runUntil([&] {
                bool done = true;
                for (auto& p : writes) done = done && p->request.done;
                return done || !t.h->held().empty();
            }, 1);
        }
        for (auto& p : writes) {
            ASSERT_TRUE(p->request.done) << "cut " << cut << ": a write never ended: record busy "
                                         << int(t.journal->recordBusy) << " log busy " << int(t.journal->logBusy)
                                         << " log active " << t.journal->logActive << " pending "
                                         << !t.journal->logPending.empty() << " writing "
                                         << !t.journal->logWriting.empty() << " flushFor " << int(t.journal->flushFor)
                                         << " held " << t.h->held().size();
        }
        t.h->settle();
        t.resync(map);
    }
}

TEST_F(PowerCutTest, CompletedWritesSurviveAndEveryTornRowIsInTheRecord) {
    auto* map = static_cast<ParityMap*>(makeMap(parityRecord(5, 3, kStrip, kBlocksPerMember, kStart)));
    h->runOnWorker([&] { map->attachJournal(journal.get()); });
    ASSERT_EQ(journal->recordMember, 0);
    std::mt19937_64 random(4124);
    int tornRows = 0;
    runCuts(*this, map, random, [&](std::vector<std::unique_ptr<Planned>>& writes, const std::vector<uint8_t>&) {
        const auto volume = volumeFromDrives(map);
        for (auto& p : writes) {
            if (!p->durable) continue;
            auto data = gather(p->data, p->sectors * 512);
            ASSERT_TRUE(std::equal(data.begin(), data.end(), volume.begin() + p->lba * 512))
                << "a write completed before the flush is lost at lba " << p->lba;
        }
        const auto rows = recordRows();
        std::vector<std::vector<uint8_t>> members;
        for (int m = 0; m < 3; ++m) members.push_back(member(m));
        for (ULONG64 x = 0; x < kBlocksPerMember; ++x) {
            bool agree = true;
            for (int i = 0; i < 512 && agree; ++i) {
                agree = (members[0][x * 512 + i] ^ members[1][x * 512 + i] ^ members[2][x * 512 + i]) == 0;
            }
            if (!agree) {
                ++tornRows;
                ASSERT_TRUE(rows.count(static_cast<ULONG>(x / kStrip)) != 0)
                    << "member LBA " << x << " disagrees but row " << x / kStrip << " is not in the record";
            }
        }
    });
    EXPECT_GT(tornRows, 0) << "the cuts did tear rows";
    EXPECT_GT(journal->memberFlushes, 0u);
}

TEST_F(PowerCutTest, DegradedTheLogRebuildsTheMissingMembersBlocksOfCompletedWrites) {
    // Member 2 is missing from the start.
    auto* map = static_cast<ParityMap*>(
        makeMap(parityRecord(5, 3, kStrip, kBlocksPerMember, kStart, kRaidMapDegraded, 2)));
    h->runOnWorker([&] { map->attachJournal(journal.get()); });
    ASSERT_EQ(map->state, kRaidMapDegraded);
    std::mt19937_64 random(4125);
    int fromLog = 0;
    // What the missing member should hold at each member LBA: what it held.
    runCuts(*this, map, random, [&](std::vector<std::unique_ptr<Planned>>& writes, const std::vector<uint8_t>& before) {
        std::vector<std::vector<uint8_t>> members;
        for (int m = 0; m < 3; ++m) members.push_back(member(m));
        // The log on disk, when it is valid (its family is the journal's):
        // the parity each entry gives its sectors - partial parity XOR the
        // data now on the data member, or the partial parity itself when
        // that member is the missing one.
        std::map<ULONG64, std::vector<uint8_t>> logged;  // member LBA -> parity
        std::vector<uint8_t> log(1024 + 64 * 512);
        store(journal->recordMember).read(kRecord + 1, log.size() / 512, log);
        if (read32(log.data()) == journal->familyNumber && read32(log.data() + 16) >= 1) {
            const ULONG entries = std::min<ULONG>(read32(log.data() + 16), 16);
            size_t offset = 512;
            for (ULONG e = 0; e < entries; ++e) {
                const ULONG64 sector = read64(log.data() + 24 + 16 * e);
                const ULONG length = read32(log.data() + 32 + 16 * e);
                const int dataMember = log[24 + 16 * e + 12];
                for (ULONG s = 0; s < length / 512 && offset + 512 <= log.size(); ++s, offset += 512) {
                    const ULONG64 x = sector - kStart + s;
                    std::vector<uint8_t> parity(log.begin() + offset, log.begin() + offset + 512);
                    if (dataMember != 2 && x < kBlocksPerMember) {
                        for (int i = 0; i < 512; ++i) parity[i] ^= members[dataMember][x * 512 + i];
                    }
                    logged[x] = parity;
                }
            }
        }
        for (auto& p : writes) {
            if (!p->request.done) continue;
            // Every row the write touched: the missing member's block there.
            for (ULONG64 v = p->lba; v < p->lba + p->sectors; ++v) {
                LONG m = 0;
                ULONG64 x = 0;
                map->mapCopy0(v, &m, &x);
                const LONG parity = map->parityMember(x);
                if (parity == 2) continue;  // the missing member holds this row's parity
                // Its data: the model's, unless this very write wrote it.
                const ULONG64 other = [&] {
                    for (ULONG64 w = (x / kStrip) * 2 * kStrip; w < (x / kStrip + 1) * 2 * kStrip; ++w) {
                        LONG mm = 0;
                        ULONG64 xx = 0;
                        map->mapCopy0(w, &mm, &xx);
                        if (mm == 2 && xx == x) return w;
                    }
                    return ULONG64(~0ull);
                }();
                ASSERT_NE(other, ~0ull);
                std::vector<uint8_t> expected(before.begin() + other * 512, before.begin() + other * 512 + 512);
                for (auto& q : writes) {
                    if (q->request.done && other >= q->lba && other < q->lba + q->sectors) {
                        auto d = gather(q->data, q->sectors * 512);
                        expected.assign(d.begin() + (other - q->lba) * 512, d.begin() + (other - q->lba + 1) * 512);
                    }
                }
                std::vector<uint8_t> rebuilt(512);
                for (int i = 0; i < 512; ++i) rebuilt[i] = members[0][x * 512 + i] ^ members[1][x * 512 + i];
                if (rebuilt == expected) continue;
                // A write still in flight over the block may have left it old
                // or new: either is right.
                bool inFlight = false;
                for (auto& q : writes) {
                    if (!q->request.done && other >= q->lba && other < q->lba + q->sectors) {
                        auto d = gather(q->data, q->sectors * 512);
                        inFlight = std::equal(rebuilt.begin(), rebuilt.end(), d.begin() + (other - q->lba) * 512);
                    }
                }
                if (inFlight) continue;
                auto it = logged.find(x);
                ASSERT_TRUE(it != logged.end())
                    << "the missing member's block at member LBA " << x << " (volume " << other
                    << ") is neither in the members nor in the log";
                // The missing member's block from the logged parity and the
                // row's other data column.
                const int survivor = parity == 0 ? 1 : 0;
                std::vector<uint8_t> block(512);
                for (int i = 0; i < 512; ++i) block[i] = it->second[i] ^ members[survivor][x * 512 + i];
                EXPECT_EQ(block, expected) << "member LBA " << x;
                ++fromLog;
            }
        }
    });
    RecordProperty("rebuilt_from_log", fromLog);
}

}  // namespace
}  // namespace paritytest
