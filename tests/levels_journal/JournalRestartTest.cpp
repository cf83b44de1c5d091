// Parity volumes built by the engine from metadata carry their write-hole
// journal; power is cut at a seeded member write while concurrent writes
// run (the drives keep, drop or tear what their volatile caches held), and
// the engine starts again on the drives as they are. The restart repairs
// through the journal: every sector of the volume is what it held before
// the round or what a write of the round gave it, every row's parity agrees
// with its data, and the volume is clean again.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr ULONG64 kPerMember = 2048;
constexpr USHORT kStrip = 16;
constexpr char kVolume[] = "Journaled";

struct CutCase {
    const char* what;
    UCHAR level;
    ULONG members;
    LONG missing;  // a member absent from the start (-1: none)
    int rounds;
    // The engine's FUA setting: the journal's writes go out as FUA writes
    // and no flush follows them.
    bool fua = false;
};

struct Write {
    ULONG64 lba = 0;
    ULONG sectors = 0;
    maptest::HostBuffer buffer;
    maptest::HostRequest request;
};

void hostDone(void* context, QobIoReq* io) {
    auto* request = static_cast<maptest::HostRequest*>(context);
    request->status = io->status;
    request->detail = io->detail;
    ++request->completions;
    request->done = true;
}

class JournalRestartTest : public e2etest::E2eTest, public ::testing::WithParamInterface<CutCase> {
protected:
    std::vector<std::string> serials;

    ULONG64 volumeBlocks() const { return kPerMember * (GetParam().members - 1); }

    // The drives there are arrive (a missing one never does) and the port
    // layer's first enumeration runs.
    void arrivePresent() {
        for (ULONG i = 0; i < serials.size(); ++i) {
            if (static_cast<LONG>(i) != GetParam().missing) {
                ASSERT_NE(arrive(i, serials[i]), nullptr) << serials[i];
            }
        }
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
    }

    // A new engine on the same media.
    void restartPresent() {
        std::vector<std::unique_ptr<hbxhw::media::BlockStore>> media;
        std::vector<enginetest::HarnessDiskConfig> configs;
        for (ULONG i = 0; i < harness().diskCount(); ++i) {
            configs.push_back(harness().disk(i).config);
            media.push_back(harness().disk(i).releaseStore());
        }
        harness_.reset();
        enginetest::resetImageStatics();
        for (size_t i = 0; i < media.size(); ++i) harness().addDisk(configs[i]).adoptStore(std::move(media[i]));
        harness().setRegistry("FUAEnable", GetParam().fua ? 1 : 0);
        startEngine();
        arrivePresent();
    }

    RaidDev* bringUpArray() {
        const CutCase& c = GetParam();
        for (ULONG i = 0; i < c.members; ++i) {
            serials.push_back("JR" + std::to_string(c.level) + "-" + std::to_string(c.members) + "-" +
                              std::to_string(c.missing + 1) + "-" + std::to_string(i));
        }
        harness().setRegistry("FUAEnable", c.fua ? 1 : 0);
        start(c.members);
        TestArray array;
        for (ULONG i = 0; i < c.members; ++i) {
            array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        MpbMapRecord map = testMap(c.level, static_cast<UCHAR>(c.members), kStrip, kPerMember, 1);
        array.devs.push_back(testDev(kVolume, volumeBlocks(), map));
        const std::vector<UCHAR> bytes = image(array);
        EXPECT_FALSE(bytes.empty());
        for (ULONG i = 0; i < c.members; ++i) writeImage(i, bytes);
        arrivePresent();
        return engine().findRaidDev(kVolume);
    }

    void submit(RaidDev* volume, Write& w, UCHAR command) {
        maptest::HostRequest& r = w.request;
        r.io.init();
        r.io.command = command;
        r.io.lba = w.lba;
        r.io.byteCount = w.sectors * 512;
        r.io.originTag = QobIoOrigin::Host;
        r.io.sgl = const_cast<SglEntry*>(w.buffer.sgl());
        r.io.sglLength = w.buffer.sglWords;
        r.io.finalCallback = &hostDone;
        r.io.finalContext = &r;
        r.done = false;
        harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&r.io)});
    }

    // The whole volume read through the engine, a fragmented buffer per
    // request (its storage reused from one request to the next).
    std::vector<uint8_t> readVolume(RaidDev* volume) {
        const ULONG64 blocks = volumeBlocks();
        std::vector<uint8_t> out(blocks * 512);
        std::vector<uint8_t> storage;
        for (ULONG64 lba = 0; lba < blocks; lba += 256) {
            Write w;
            w.lba = lba;
            w.sectors = static_cast<ULONG>(std::min<ULONG64>(256, blocks - lba));
            w.buffer = maptest::fragmentedBuffer(w.sectors * 512, {4096, 1536}, 0, std::move(storage));
            submit(volume, w, QobIoCmd::Read);
            EXPECT_TRUE(m().runUntil([&] { return w.request.done; }, 60 * 10'000'000LL));
            EXPECT_EQ(w.request.status, 0) << "read at " << lba;
            maptest::walkSgl(w.buffer.sgl(), out.data() + lba * 512, w.sectors * 512, false);
            storage = std::move(w.buffer.data);
        }
        return out;
    }

    // Member LBAs whose row does not XOR to zero over the present members
    // (a normal map only). The members are folded into one image a word at
    // a time, then each sector of it is looked at once.
    std::vector<ULONG64> tornSectors() {
        constexpr size_t kWords = 512 / sizeof(uint64_t);
        std::vector<uint64_t> sum(kPerMember * kWords, 0);
        std::vector<uint8_t> bytes(kPerMember * 512);
        for (ULONG i = 0; i < serials.size(); ++i) {
            harness().disk(i).store().read(0, kPerMember, bytes);
            const uint8_t* from = bytes.data();
            uint64_t* to = sum.data();
            for (size_t k = 0, n = sum.size(); k < n; ++k) {
                uint64_t word;
                std::memcpy(&word, from + k * sizeof word, sizeof word);
                to[k] ^= word;
            }
        }
        std::vector<ULONG64> torn;
        const uint64_t* words = sum.data();
        for (ULONG64 x = 0; x < kPerMember; ++x) {
            uint64_t any = 0;
            for (size_t k = 0; k < kWords; ++k) any |= words[x * kWords + k];
            if (any != 0) torn.push_back(x);
        }
        return torn;
    }
};

TEST_P(JournalRestartTest, ARestartAfterAPowerCutRepairsThroughTheJournal) {
    const CutCase& c = GetParam();
    RaidDev* volume = bringUpArray();
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->volume, nullptr);
    ASSERT_NE(volume->volume->dsMgr, nullptr) << "a parity volume built from metadata has its journal";
    ASSERT_EQ(static_cast<ParityMap*>(volume->volume->lowMap)->journal, volume->volume->dsMgr);
    EXPECT_EQ(volume->volume->lowMap->state, c.missing >= 0 ? kRaidMapDegraded : kRaidMapNormal);

    std::mt19937_64 random(0x4124 + c.level * 7 + c.members);
    int roundsWithTornRows = 0;
    ULONG repairs = 0;
    // The volume as the last round's check read it: nothing writes between
    // that read and the next round's writes, so it is the next round's
    // starting image (and a sector that changed in between fails the check
    // instead of passing into the image unseen).
    std::vector<uint8_t> after = readVolume(volume);
    ASSERT_FALSE(HasFatalFailure());
    for (int round = 0; round < c.rounds; ++round) {
        // What the drives hold for sure at the start of the round.
        for (ULONG i = 0; i < serials.size(); ++i) harness().disk(i).store().flush();
        const std::vector<uint8_t> before = std::move(after);

        std::vector<std::unique_ptr<Write>> writes;
        while (writes.size() < 6) {
            auto w = std::make_unique<Write>();
            w->sectors = 1 + static_cast<ULONG>(random() % 48);
            w->lba = random() % (volumeBlocks() - w->sectors);
            bool overlaps = false;
            for (auto& q : writes) overlaps |= w->lba < q->lba + q->sectors && q->lba < w->lba + w->sectors;
            if (overlaps) continue;
            w->buffer = maptest::fragmentedBuffer(w->sectors * 512, {4096, 700, 512}, random());
            writes.push_back(std::move(w));
        }
        // The cut: at a seeded member write nothing more reaches a drive.
        const int cutAt = 1 + static_cast<int>(random() % 28);
        int memberWrites = 0;
        bool off = false;
        harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (!off && request.command == QobIoCmd::Write && ++memberWrites == cutAt) off = true;
            if (off) decision.action = enginetest::DiskIoAction::Hold;
            return decision;
        };
        for (auto& w : writes) submit(volume, *w, QobIoCmd::Write);
        m().runUntil(
            [&] {
                bool all = true;
                for (auto& w : writes) all = all && w->request.done;
                return off || all;
            },
            60 * 10'000'000LL);
        harness().settle();
        harness().hook = nullptr;
        for (ULONG i = 0; i < serials.size(); ++i) harness().disk(i).store().powerLoss();

        restartPresent();
        ASSERT_FALSE(HasFatalFailure());
        volume = engine().findRaidDev(kVolume);
        ASSERT_NE(volume, nullptr);
        ASSERT_NE(volume->volume, nullptr);
        ASSERT_NE(volume->volume->dsMgr, nullptr);
        EXPECT_EQ(volume->volume->lowMap->state, c.missing >= 0 ? kRaidMapDegraded : kRaidMapNormal)
            << "round " << round << ": the restart did not recover the volume";
        EXPECT_EQ(volume->volume->dirtyStatus, 0) << "round " << round << ": still dirty after the restart";
        repairs += volume->volume->dsMgr->rowsRecovered + volume->volume->dsMgr->entriesRecovered;

        if (c.missing < 0) {
            const auto torn = tornSectors();
            ASSERT_TRUE(torn.empty()) << "round " << round << ": member LBA " << torn.front()
                                      << " has parity that disagrees with its data";
        }
        // Each sector: what it held, or what a write of the round gave it.
        after = readVolume(volume);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<std::vector<uint8_t>> written;
        for (auto& w : writes) written.push_back(maptest::gather(w->buffer, w->sectors * 512));
        for (ULONG64 v = 0; v < volumeBlocks(); ++v) {
            const uint8_t* now = after.data() + v * 512;
            if (std::memcmp(now, before.data() + v * 512, 512) == 0) continue;
            bool fromWrite = false;
            for (size_t i = 0; i < writes.size(); ++i) {
                const Write& w = *writes[i];
                if (v < w.lba || v >= w.lba + w.sectors) continue;
                fromWrite = std::memcmp(now, written[i].data() + (v - w.lba) * 512, 512) == 0;
            }
            ASSERT_TRUE(fromWrite) << "round " << round << ": volume LBA " << v
                                   << " holds neither its old data nor the data written to it";
        }
        if (volume->volume->dsMgr->rowsRecovered + volume->volume->dsMgr->entriesRecovered != 0) ++roundsWithTornRows;
        EXPECT_FALSE(aborted());
    }
    EXPECT_GT(roundsWithTornRows, 0) << "no restart had anything to repair";
    RecordProperty("repairs", static_cast<int>(repairs));
}

INSTANTIATE_TEST_SUITE_P(Levels, JournalRestartTest,
                         ::testing::Values(CutCase{"Raid5", 5, 3, -1, 40}, CutCase{"Raid5Wide", 5, 4, -1, 25},
                                           CutCase{"Raid3", 3, 3, -1, 25},
                                           CutCase{"Raid5Degraded", 5, 3, 2, 40},
                                           CutCase{"Raid5DegradedFirst", 5, 4, 0, 25},
                                           CutCase{"Raid5Fua", 5, 3, -1, 40, true},
                                           CutCase{"Raid5DegradedFua", 5, 3, 2, 40, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.what); });

// Long runs of 4 KiB writes at random places, some queue deep, one host
// flush among them, and the power cut at a seeded member write: the rows the
// journal took out before the cut may still have their data and parity in
// the members' volatile caches, so the record on disk must still name them.
// After the restart every write acknowledged before the host flush ended
// reads back, every other sector holds its old data or a write's, and every
// row's parity agrees with its data.
class RandomWriteCutTest : public JournalRestartTest {
protected:
    void hostFlush(RaidDev* volume, maptest::HostRequest& request) {
        static const maptest::HostBuffer none = maptest::flatBuffer(512, 0);
        e2etest::prepareHostRequest(request, QobIoCmd::Synchronize, 0, 0, none);
        harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&request.io)});
    }
};

TEST_P(RandomWriteCutTest, AcknowledgedWritesReadBackAndParityAgreesAfterTheRestart) {
    const CutCase& c = GetParam();
    RaidDev* volume = bringUpArray();
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->volume, nullptr);
    ASSERT_NE(volume->volume->dsMgr, nullptr);
    constexpr ULONG kSectors = 8;
    const ULONG64 slots = volumeBlocks() / kSectors;
    std::mt19937_64 random(0x5124 + c.members * 3 + (c.fua ? 1 : 0));
    int roundsRepaired = 0;
    int durableWrites = 0;
    // The last round's checked image starts the next round (nothing writes
    // in between).
    std::vector<uint8_t> after = readVolume(volume);
    ASSERT_FALSE(HasFatalFailure());
    for (int round = 0; round < c.rounds; ++round) {
        for (ULONG i = 0; i < serials.size(); ++i) harness().disk(i).store().flush();
        const std::vector<uint8_t> before = std::move(after);

        // Writes at distinct 4 KiB slots, so that each sector has one candidate.
        const size_t count = 24 + random() % 40;
        std::vector<std::unique_ptr<Write>> writes;
        std::vector<bool> taken(slots, false);
        while (writes.size() < count) {
            const ULONG64 slot = random() % slots;
            if (taken[slot]) continue;
            taken[slot] = true;
            auto w = std::make_unique<Write>();
            w->lba = slot * kSectors;
            w->sectors = kSectors;
            w->buffer = maptest::fragmentedBuffer(kSectors * 512, {4096}, random());
            writes.push_back(std::move(w));
        }
        const size_t depth = 1 + random() % 8;
        const size_t flushAfter = random() % count;
        const int cutAt = 1 + static_cast<int>(random() % (count * 4));
        int memberWrites = 0;
        bool off = false;
        harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (!off && request.command == QobIoCmd::Write && ++memberWrites == cutAt) off = true;
            if (off) decision.action = enginetest::DiskIoAction::Hold;
            return decision;
        };
        // `depth` writes outstanding; once `flushAfter` are acknowledged the
        // host flushes, and the writes acknowledged by then are durable once
        // the flush ends.
        maptest::HostRequest flush;
        bool flushSent = false;
        std::vector<bool> ackedAtFlush(count, false);
        size_t next = 0;
        auto acked = [&] {
            size_t n = 0;
            for (auto& w : writes) n += w->request.done ? 1 : 0;
            return n;
        };
        for (;;) {
            const size_t done = acked();
            if (!flushSent && done >= flushAfter) {
                for (size_t i = 0; i < count; ++i) ackedAtFlush[i] = writes[i]->request.done;
                hostFlush(volume, flush);
                flushSent = true;
            }
            while (!off && next < count && next - done < depth) submit(volume, *writes[next++], QobIoCmd::Write);
            if (off || (done == count && flush.done)) break;
            ASSERT_TRUE(m().runUntil([&] { return off || acked() > done || (done == count && flush.done); },
                                     60 * 10'000'000LL))
                << "round " << round << ": the writes stopped without a cut";
        }
        harness().settle();
        harness().hook = nullptr;
        const bool flushed = flushSent && flush.done && flush.status == 0;
        for (ULONG i = 0; i < serials.size(); ++i) harness().disk(i).store().powerLoss();

        restartPresent();
        ASSERT_FALSE(HasFatalFailure());
        volume = engine().findRaidDev(kVolume);
        ASSERT_NE(volume, nullptr);
        ASSERT_NE(volume->volume, nullptr);
        ASSERT_NE(volume->volume->dsMgr, nullptr);
        // The record may name every row written since the members were last
        // flushed: the repair can take longer than the start-up's settling.
        RaidVol* repaired = volume->volume;
        m().runUntil([&] { return repaired->dirtyStatus == 0; }, 60 * 10'000'000LL);
        harness().settle();
        EXPECT_EQ(volume->volume->dirtyStatus, 0) << "round " << round << ": still dirty after the restart";
        const auto torn = tornSectors();
        ASSERT_TRUE(torn.empty()) << "round " << round << ": member LBA " << torn.front()
                                  << " has parity that disagrees with its data";
        after = readVolume(volume);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<int> writer(volumeBlocks(), -1);
        std::vector<std::vector<uint8_t>> written;
        for (auto& w : writes) written.push_back(maptest::gather(w->buffer, kSectors * 512));
        for (size_t i = 0; i < count; ++i) {
            for (ULONG s = 0; s < kSectors; ++s) writer[writes[i]->lba + s] = static_cast<int>(i);
        }
        for (ULONG64 v = 0; v < volumeBlocks(); ++v) {
            const uint8_t* now = after.data() + v * 512;
            const int w = writer[v];
            if (w < 0) {
                ASSERT_EQ(std::memcmp(now, before.data() + v * 512, 512), 0)
                    << "round " << round << ": volume LBA " << v << " was not written but changed";
                continue;
            }
            const bool isNew = std::memcmp(now, written[w].data() + (v - writes[w]->lba) * 512, 512) == 0;
            if (flushed && ackedAtFlush[w]) {
                ASSERT_TRUE(isNew) << "round " << round << ": volume LBA " << v
                                   << " lost a write acknowledged before the host flush";
                continue;
            }
            ASSERT_TRUE(isNew || std::memcmp(now, before.data() + v * 512, 512) == 0)
                << "round " << round << ": volume LBA " << v << " holds neither its old data nor the write's";
        }
        for (size_t i = 0; i < count; ++i) durableWrites += flushed && ackedAtFlush[i] ? 1 : 0;
        if (volume->volume->dsMgr->rowsRecovered != 0) ++roundsRepaired;
        EXPECT_FALSE(aborted());
    }
    EXPECT_GT(roundsRepaired, 0) << "no restart had anything to repair";
    EXPECT_GT(durableWrites, 0) << "no host flush ended before a cut";
    RecordProperty("rounds_repaired", roundsRepaired);
}

INSTANTIATE_TEST_SUITE_P(Levels, RandomWriteCutTest,
                         ::testing::Values(CutCase{"Raid5Fua", 5, 3, -1, 30, true},
                                           CutCase{"Raid5WideFua", 5, 4, -1, 20, true},
                                           CutCase{"Raid5", 5, 3, -1, 20, false}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.what); });

// With the engine's FUA setting on, the record goes out as one FUA write and
// no flush follows it: the engine counts on a completed FUA write being on
// the medium. Behind members that keep FUA off the wire (an AHCI port set to
// "IgnoreFUA", the setting's default, or an NVMe controller ignoring FUA on
// battery) the member driver keeps that promise with a flush of the drive
// before it completes the write, so the record is on the medium before the
// row's member writes go out, and a power cut then leaves nothing torn.
class FuaDroppedTest : public JournalRestartTest {};

TEST_P(FuaDroppedTest, TheRecordIsOnTheMediumBeforeTheRowsMemberWritesGoOut) {
    RaidDev* volume = bringUpArray();
    ASSERT_NE(volume, nullptr);
    DsMgr* journal = volume->volume->dsMgr;
    ASSERT_NE(journal, nullptr);
    ASSERT_NE(journal->recordDisk, nullptr);
    ULONG recordIndex = ~0u;
    for (ULONG i = 0; i < serials.size(); ++i) {
        harness().disk(i).dropsFua = true;
        if (serials[i] == journal->recordDisk->serial) recordIndex = i;
    }
    ASSERT_NE(recordIndex, ~0u);
    const ULONG64 recordSector = journal->recordSector;
    for (ULONG i = 0; i < serials.size(); ++i) ASSERT_TRUE(harness().disk(i).store().flush().ok());

    Write w;
    w.lba = 3 * kStrip + 4;
    w.sectors = 8;
    w.buffer = maptest::fragmentedBuffer(w.sectors * 512, {4096}, 0xF0A);
    // The first of the row's member writes goes to its drive and that drive
    // writes it to the medium; the other never arrives.
    ULONG firstDisk = ~0u;
    bool recordVolatile = false;
    harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command != QobIoCmd::Write || request.lba >= kPerMember) return decision;
        if (firstDisk == ~0u) {
            firstDisk = disk.index();
            recordVolatile = harness().disk(recordIndex).store().isUnflushed(recordSector);
        } else {
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    submit(volume, w, QobIoCmd::Write);
    ASSERT_TRUE(m().runUntil([&] { return firstDisk != ~0u; }, 60 * 10'000'000LL));
    harness().settle();
    EXPECT_FALSE(recordVolatile) << "the record was only in the drive's volatile cache when the member writes began";
    ASSERT_TRUE(harness().disk(firstDisk).store().flush().ok());
    harness().hook = nullptr;
    for (ULONG i = 0; i < serials.size(); ++i) {
        harness().disk(i).store().setPowerLossPolicy(hbxhw::media::PowerLossPolicy{1, 0, 0});
        harness().disk(i).store().powerLoss();
    }
    restartPresent();
    ASSERT_FALSE(HasFatalFailure());
    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    const auto torn = tornSectors();
    EXPECT_TRUE(torn.empty()) << "member LBA " << torn.front() << " has parity that disagrees with its data";
}

INSTANTIATE_TEST_SUITE_P(Levels, FuaDroppedTest, ::testing::Values(CutCase{"Raid5Fua", 5, 3, -1, 1, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// A volume that comes up from a dirty shutdown its journal could not repair
// (stored dirty without a valid record) has parity that may not match its
// data until the whole-volume verify and fix that its start begins has made
// it whole; once it has, losing a member leaves it degraded like a clean one.
struct DirtyStartCase {
    const char* what;
    UCHAR dirty;
    LONG stateAfterPull;
};

class DirtyStartTest : public e2etest::E2eTest, public ::testing::WithParamInterface<DirtyStartCase> {};

TEST_P(DirtyStartTest, AMemberLostAfterADirtyStartWhoseParityWasVerifiedLeavesTheVolumeDegraded) {
    const DirtyStartCase& c = GetParam();
    const std::vector<std::string> serials = {"DS-0", "DS-1", "DS-2"};
    start(3);
    TestArray array;
    for (ULONG i = 0; i < 3; ++i) array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
    MpbRaidDevRecord dev = testDev(kVolume, kPerMember * 2, testMap(5, 3, kStrip, kPerMember, 1));
    dev.vol.dirty = c.dirty;
    array.devs.push_back(dev);
    const std::vector<UCHAR> bytes = image(array);
    ASSERT_FALSE(bytes.empty());
    for (ULONG i = 0; i < 3; ++i) writeImage(i, bytes);
    bringUp(serials);
    RaidDev* volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    harness().settle();
    ASSERT_EQ(volume->volume->lowMap->state, kRaidMapNormal);
    ASSERT_EQ(volume->volume->migrating, 0) << "the start's verify and fix has ended";
    EXPECT_EQ(volume->volume->dirtyStatus, 0) << "and left the volume clean";

    harness().disk(1).hook = [&](enginetest::HarnessDisk&, QobIoReq&) {
        enginetest::DiskIoDecision decision;
        decision.action = enginetest::DiskIoAction::Complete;
        decision.status = {kQobStatusError, QobIoDetail::NotPowered};
        return decision;
    };
    maptest::IoBatch batch = maptest::planBatch(*std::make_unique<std::mt19937_64>(7), kPerMember * 2, 8, 64);
    runBatch(volume, batch);
    harness().settle();
    EXPECT_EQ(volume->volume->lowMap->state, c.stateAfterPull);
}

INSTANTIATE_TEST_SUITE_P(Starts, DirtyStartTest,
                         ::testing::Values(DirtyStartCase{"DirtyWithoutRecord", 1, kRaidMapDegraded},
                                           DirtyStartCase{"Clean", 0, kRaidMapDegraded}),
                         [](const ::testing::TestParamInfo<DirtyStartCase>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
