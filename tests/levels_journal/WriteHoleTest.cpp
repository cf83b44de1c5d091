// A parity volume whose write-hole journal cannot be written serves its data
// without that protection; it must not do so silently. The engine is started
// on metadata where the sectors behind a volume's data belong to the next
// volume or to the members' reserved end: the volume records why it is
// uncovered, the system event log names it once (a spanning volume too, not
// each span), the journal writes nothing where it has no room, and a dirty
// start never replays what such sectors hold.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "os/eventlog/EventLog.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/levels/journal/WriteHole.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr USHORT kStrip = 128;

class WriteHoleTest : public e2etest::E2eTest {
protected:
    USHORT write(RaidDev* volume, ULONG64 lba, ULONG sectors, uint64_t seed) {
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = lba;
        p.bytes = sectors * 512;
        p.write = true;
        p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 512}, seed);
        runBatch(volume, batch);
        return p.request.status;
    }
    // The warnings of the system event log that name the volume.
    static std::vector<std::string> warningsNaming(const std::string& name) {
        std::vector<std::string> found;
        for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) {
            if (e.severity == "warning" && !e.strings.empty() &&
                e.strings[0].find("'" + name + "'") != std::string::npos) {
                found.push_back(e.strings[0]);
            }
        }
        return found;
    }
    std::vector<uint8_t> sectorOf(ULONG disk, ULONG64 lba) {
        std::vector<uint8_t> out(512);
        harness().disk(disk).store().read(lba, 1, out);
        return out;
    }
    // Front (disks 0-2) and Next right behind its sectors (disks 3-5), Next
    // verifying: the array moves Next onto Front's members once the verify
    // has ended. Next's first sectors are written; `written` is what they
    // hold.
    void startMoveBehindFront(RaidDev** front, RaidDev** moved, std::vector<uint8_t>* written);
    // Next's first sectors read back as `written`.
    void expectNextAsWritten(RaidDev* moved, const std::vector<uint8_t>& written) {
        maptest::IoBatch back;
        back.push_back(std::make_unique<maptest::PlannedIo>());
        back.back()->lba = 0;
        back.back()->bytes = 64 * 512;
        back.back()->buffer = maptest::flatBuffer(64 * 512, 99);
        runBatch(moved, back);
        ASSERT_EQ(back.back()->request.status, 0);
        EXPECT_TRUE(maptest::gather(back.back()->buffer, 64 * 512) == written) << "Next's first sectors as written";
    }
    std::vector<std::string> serials_;
};

// A RAID 5 map over `members` disks of `perMember` sectors at `first`, as
// large as its data stripes.
MpbRaidDevRecord raid5(const char* name, UCHAR members, ULONG64 first, ULONG64 perMember, UCHAR firstDisk = 0) {
    MpbMapRecord map = testMap(5, members, kStrip, perMember, 1);
    map.firstLba = first;
    for (UCHAR m = 0; m < members; ++m) map.members[m] = firstDisk + m;
    return testDev(name, map.dataStripes * kStrip * (members - 1), map);
}

void WriteHoleTest::startMoveBehindFront(RaidDev** front, RaidDev** moved, std::vector<uint8_t>* written) {
    const ULONG64 perMember = readtest::kPerMember;
    TestArray array;
    for (ULONG i = 0; i < 6; ++i) {
        serials_.push_back("WM" + std::to_string(i));
        array.disks.push_back(testDisk(serials_.back().c_str(), readtest::kDiskSectors, i << 8));
    }
    array.devs.push_back(raid5("Front", 3, 0, perMember, 0));
    MpbRaidDevRecord next = raid5("Next", 3, perMember, perMember, 3);
    next.vol.migrationState = 1;
    next.vol.migrationType = MpbMigrType::Verify;
    next.vol.maps[1] = next.vol.maps[0];
    array.devs.push_back(next);
    start(6);
    const std::vector<UCHAR> bytes = image(array);
    ASSERT_FALSE(bytes.empty());
    for (ULONG i = 0; i < 6; ++i) writeImage(i, bytes);
    bringUp(serials_);

    *front = engine().findRaidDev("Front");
    *moved = engine().findRaidDev("Next");
    ASSERT_NE(*front, nullptr);
    ASSERT_NE(*moved, nullptr);
    ASSERT_TRUE((*moved)->isMigrating()) << "Next's verify runs first";
    EXPECT_EQ(writeHoleCover((*front)->volume), WriteHoleCover::Journaled);
    maptest::IoBatch first;
    first.push_back(std::make_unique<maptest::PlannedIo>());
    first.back()->lba = 0;
    first.back()->bytes = 64 * 512;
    first.back()->write = true;
    first.back()->buffer = maptest::flatBuffer(64 * 512, 31);
    runBatch(*moved, first);
    ASSERT_EQ(first.back()->request.status, 0);
    *written = maptest::gather(first.back()->buffer, 64 * 512);
}

// RAID 50 over six disks: two spans of three.
MpbRaidDevRecord raid50(const char* name, ULONG64 first, ULONG64 perMember) {
    MpbMapRecord top = testMap(50, 2, kStrip, perMember, 2);
    top.firstLba = first;
    MpbRaidDevRecord dev = testDev(name, 2 * 2 * (perMember / kStrip) * kStrip, top);
    dev.subVolumeCount = 2;
    for (ULONG s = 0; s < 2; ++s) {
        MpbMapRecord span = testMap(5, 3, kStrip, perMember, 1);
        span.firstLba = first;
        for (ULONG m = 0; m < 3; ++m) span.members[m] = 3 * s + m;
        dev.subVolumes[s].maps[0] = span;
        dev.subVolumes[s].mirrorState = 0xFF;
    }
    return dev;
}

// In every case the uncovered layout lies on disks 0 to 2.
struct CoverCase {
    const char* what;
    ULONG disks;
    std::function<void(TestArray&)> volumes;
    const char* uncovered;  // the volume without protection
    WriteHoleCover why;
    const char* words;      // in its event-log entry
};

TEST_F(WriteHoleTest, AnUncoveredParityVolumeSaysSoOnceAndItsJournalWritesNothing) {
    const ULONG64 perMember = readtest::kPerMember;
    const ULONG64 usable = readtest::kDiskSectors - kMpbReservedSectors;
    const CoverCase cases[] = {
        // The next volume starts right behind the first one's data.
        {"a volume right behind", 3,
         [&](TestArray& a) {
             a.devs.push_back(raid5("Front", 3, 0, perMember));
             a.devs.push_back(raid5("Back", 3, perMember, perMember));
         },
         "Front", WriteHoleCover::NoJournalArea, "no free sectors for its journal"},
        // The data reaches the members' reserved end; a name of 16
        // characters still fits one event-log entry.
        {"data up to the reserved end", 3,
         [&](TestArray& a) { a.devs.push_back(raid5("WholeDisks16char", 3, 0, usable)); },
         "WholeDisks16char", WriteHoleCover::NoJournalArea, "no free sectors for its journal"},
        // A spanning volume with the next volume right behind its spans'
        // data: one entry for the volume, not one for each span.
        {"spans with a volume right behind", 6,
         [&](TestArray& a) {
             a.devs.push_back(raid50("Spans", 0, 8192));
             a.devs.push_back(raid5("Next", 6, 8192, 8192));
         },
         "Spans", WriteHoleCover::NoJournalArea, "no free sectors for its journal"},
    };
    for (const CoverCase& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.reset();
        enginetest::resetImageStatics();
        hbxos::EventLog::current().clear();
        std::vector<std::string> serials;
        TestArray array;
        for (ULONG i = 0; i < c.disks; ++i) {
            serials.push_back("WH" + std::to_string(i) + "-" + std::to_string(c.disks));
            array.disks.push_back(testDisk(serials.back().c_str(), readtest::kDiskSectors, i << 8));
        }
        c.volumes(array);
        start(c.disks);
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < c.disks; ++i) writeImage(i, bytes);
        bringUp(serials);
        harness().settle();

        for (const MpbRaidDevRecord& dev : array.devs) {
            const std::string name(dev.name, strnlen(dev.name, sizeof(dev.name)));
            SCOPED_TRACE(name);
            RaidDev* volume = engine().findRaidDev(name.c_str());
            ASSERT_NE(volume, nullptr);
            ASSERT_NE(volume->volume, nullptr);
            const bool uncovered = name == c.uncovered;
            EXPECT_EQ(writeHoleCover(volume->volume), uncovered ? c.why : WriteHoleCover::Journaled);
            const std::vector<std::string> warnings = warningsNaming(name);
            if (uncovered) {
                ASSERT_EQ(warnings.size(), 1u) << "one entry in the system event log";
                EXPECT_NE(warnings[0].find("no write-hole protection"), std::string::npos) << warnings[0];
                EXPECT_NE(warnings[0].find(c.words), std::string::npos) << warnings[0];
            } else {
                EXPECT_TRUE(warnings.empty()) << warnings.front();
            }
        }

        // Writes go on, the journal writes nothing, and asking again does
        // not say it again.
        RaidDev* volume = engine().findRaidDev(c.uncovered);
        const RaidMap* map = volume->volume->lowMap;
        const ULONG64 behind = map->startLba + map->stripeCount * static_cast<ULONG64>(map->stripBlocks);
        std::vector<std::vector<uint8_t>> before;
        for (ULONG i = 0; i < 3; ++i) before.push_back(sectorOf(i, behind));
        EXPECT_EQ(write(volume, 0, 64, 11), 0);
        harness().settle();
        EXPECT_EQ(write(volume, 1000, 8, 12), 0);
        harness().settle();
        for (ULONG i = 0; i < 3; ++i) {
            EXPECT_EQ(sectorOf(i, behind), before[i]) << "the sector behind the data on disk " << i;
        }
        EXPECT_EQ(warningsNaming(c.uncovered).size(), 1u);
        EXPECT_FALSE(aborted());
    }
}

// Whether the sectors behind a volume's data are free is a question about
// its own members: another volume at the same sectors of other disks leaves
// them free, one that has any of them on a shared member does not, and a
// journal that is free is written where its volume's data ends. The volumes
// of one array share its members: a second volume whose members differ from
// the first's is moved onto them, member by member, once the first one is
// up, so only a volume of another array stays on other disks; one moved
// right behind the first volume's data takes its journal's sectors.
TEST_F(WriteHoleTest, TheJournalsSectorsAreFreeUnlessAnotherVolumeHasThemOnOneOfItsMembers) {
    const ULONG64 perMember = readtest::kPerMember;
    struct Layout {
        const char* what;
        bool ownArray;        // "Next" is in an array of its own
        UCHAR nextFirstDisk;  // "Next" is a RAID 5 over three disks from this one
        ULONG64 nextFirst;    // and this first sector on each
        WriteHoleCover front;
    };
    const Layout layouts[] = {
        {"right behind, on the three disks of another array", true, 3, perMember, WriteHoleCover::Journaled},
        {"right behind, on the other three disks, moved onto the first three", false, 3, perMember,
         WriteHoleCover::NoJournalArea},
        {"right behind, sharing the third disk", false, 2, perMember, WriteHoleCover::NoJournalArea},
        {"inside the journal's sectors, sharing the third disk", false, 2, perMember + 100,
         WriteHoleCover::NoJournalArea},
        {"past the journal's sectors, sharing the third disk", false, 2, perMember + kDsJournalAreaSectors,
         WriteHoleCover::Journaled},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        harness_.reset();
        enginetest::resetImageStatics();
        hbxos::EventLog::current().clear();
        std::vector<std::string> serials;
        TestArray front;
        TestArray back;
        TestArray& nextArray = l.ownArray ? back : front;
        for (ULONG i = 0; i < 6; ++i) {
            serials.push_back("WJ" + std::to_string(i));
            TestArray& holder = l.ownArray && i >= 3 ? back : front;
            holder.disks.push_back(testDisk(serials.back().c_str(), readtest::kDiskSectors, i << 8));
        }
        front.devs.push_back(raid5("Front", 3, 0, perMember, 0));
        nextArray.devs.push_back(raid5("Next", 3, l.nextFirst, perMember, l.ownArray ? 0 : l.nextFirstDisk));
        start(6);
        const std::vector<UCHAR> frontImage = image(front, readtest::ImageLineage{0x1234, 1});
        ASSERT_FALSE(frontImage.empty());
        const ULONG frontDisks = static_cast<ULONG>(front.disks.size());
        for (ULONG i = 0; i < frontDisks; ++i) writeImage(i, frontImage);
        if (l.ownArray) {
            const std::vector<UCHAR> backImage = image(back, readtest::ImageLineage{0x5678, 1});
            ASSERT_FALSE(backImage.empty());
            for (ULONG i = frontDisks; i < 6; ++i) writeImage(i, backImage);
        }
        bringUp(serials);
        // The array moves Next one member at a time, each move a walk.
        auto moving = [&] {
            const RaidDev* moved = engine().findRaidDev("Next");
            return moved != nullptr && moved->isMigrating();
        };
        for (int i = 0; i < 200 && moving(); ++i) harness().settle();

        RaidDev* frontDev = engine().findRaidDev("Front");
        RaidDev* next = engine().findRaidDev("Next");
        ASSERT_NE(frontDev, nullptr);
        ASSERT_NE(next, nullptr);
        ASSERT_NE(frontDev->volume, nullptr);
        ASSERT_NE(next->volume, nullptr);
        EXPECT_EQ(engine().raidCfgMgr->activeArrayCount, l.ownArray ? 2u : 1u);
        // Where Next lies now: the disks of its own array, or Front's.
        EXPECT_FALSE(next->isMigrating());
        const RaidMap* nextMap = next->volume->lowMap;
        ASSERT_NE(nextMap, nullptr);
        ASSERT_EQ(nextMap->memberCount, 3);
        std::vector<ULONG> nextDisks;
        for (LONG m = 0; m < nextMap->memberCount; ++m) {
            const ULONG expected = l.ownArray ? 3u + m : static_cast<ULONG>(m);
            ASSERT_NE(nextMap->members[m].disk, nullptr);
            EXPECT_STREQ(nextMap->members[m].disk->serial, serials[expected].c_str()) << "Next's member " << m;
            nextDisks.push_back(expected);
        }
        EXPECT_EQ(frontDev->volume->journalAreaFree(), l.front == WriteHoleCover::Journaled);
        EXPECT_EQ(writeHoleCover(frontDev->volume), l.front);
        EXPECT_EQ(writeHoleCover(next->volume), WriteHoleCover::Journaled);
        EXPECT_EQ(warningsNaming("Front").size(), l.front == WriteHoleCover::Journaled ? 0u : 1u);

        // A write marks Front dirty: its journal record goes behind its data
        // only where the sectors are free; Next's data there stays untouched.
        EXPECT_EQ(write(next, 0, 64, 21), 0);
        harness().settle();
        std::vector<std::vector<uint8_t>> nextBefore;
        for (ULONG disk : nextDisks) nextBefore.push_back(sectorOf(disk, l.nextFirst));
        EXPECT_EQ(write(frontDev, 0, 64, 22), 0);
        harness().settle();
        for (size_t i = 0; i < nextDisks.size(); ++i) {
            EXPECT_EQ(sectorOf(nextDisks[i], l.nextFirst), nextBefore[i])
                << "Next's first sector on disk " << nextDisks[i];
        }
        EXPECT_FALSE(aborted());
    }
}

// The array moves its second volume onto the first's members only once the
// second's own walk (here a verify) has ended; the first volume, written all
// along, is dirty with its journal in use when the move begins right behind
// its data. The journal falls silent before the move writes: the moved data
// reads back as written, and the first volume says it is uncovered.
TEST_F(WriteHoleTest, AJournalInUseFallsSilentWhenAVolumeIsMovedBehindItsData) {
    RaidDev* front = nullptr;
    RaidDev* moved = nullptr;
    std::vector<uint8_t> written;
    ASSERT_NO_FATAL_FAILURE(startMoveBehindFront(&front, &moved, &written));

    // Front is written until Next has been moved member by member, with
    // writes in flight all along: it never goes clean in between.
    ULONG frontBatches = 0;
    for (int i = 0; i < 2000 && moved->isMigrating(); ++i) {
        maptest::IoBatch batch;
        for (ULONG k = 0; k < 8; ++k) {
            batch.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *batch.back();
            p.lba = ((i % 16) * 8 + k) * 64;
            p.bytes = 16 * 512;
            p.write = true;
            p.buffer = maptest::flatBuffer(p.bytes, 100 + i * 8 + k);
        }
        runBatch(front, batch);
        for (auto& p : batch) ASSERT_EQ(p->request.status, 0);
        ++frontBatches;
    }
    harness().settle();
    ASSERT_FALSE(moved->isMigrating());
    EXPECT_GT(frontBatches, 1u);
    for (LONG m = 0; m < 3; ++m) {
        ASSERT_NE(moved->volume->lowMap->members[m].disk, nullptr);
        EXPECT_STREQ(moved->volume->lowMap->members[m].disk->serial, serials_[m].c_str()) << "Next's member " << m;
    }
    EXPECT_EQ(writeHoleCover(front->volume), WriteHoleCover::NoJournalArea);
    EXPECT_EQ(warningsNaming("Front").size(), 1u);
    expectNextAsWritten(moved, written);
    EXPECT_FALSE(aborted());
}

// Front's record write is out when the move begins, and its drive carries it
// out only later: the move's first write into the journal's sectors is
// issued once that write has completed, never before it (the record would
// land over the moved data), and Next's data moved there reads back as
// written.
TEST_F(WriteHoleTest, TheMoveWaitsForAJournalWriteStillOutBeforeWritingItsSectors) {
    RaidDev* front = nullptr;
    RaidDev* moved = nullptr;
    std::vector<uint8_t> written;
    ASSERT_NO_FATAL_FAILURE(startMoveBehindFront(&front, &moved, &written));
    DsMgr* journal = front->volume->dsMgr;
    ASSERT_NE(journal, nullptr);
    ASSERT_EQ(journal->inactive, 0);
    const ULONG64 area = journal->recordSector;
    QobIoReq* held = nullptr;
    harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision d;
        if (held == nullptr && &request == &journal->recordReq->request) {
            held = &request;
            d.action = enginetest::DiskIoAction::Hold;
        }
        return d;
    };
    maptest::IoBatch batch;
    batch.push_back(std::make_unique<maptest::PlannedIo>());
    maptest::PlannedIo& p = *batch.back();
    p.lba = 0;
    p.bytes = 16 * 512;
    p.write = true;
    p.buffer = maptest::flatBuffer(p.bytes, 7);
    e2etest::prepareHostRequest(p.request, QobIoCmd::Write, p.lba, p.bytes, p.buffer);
    harness().post(QobEvent{&IoPathMgr::submitCb, front->ioPath, reinterpret_cast<ULONG_PTR>(&p.request.io)});
    ASSERT_TRUE(m().runUntil([&] { return held != nullptr; }, 10 * 10'000'000LL));
    size_t heldAt = harness().diskIos().size();
    for (size_t i = 0; i < harness().diskIos().size(); ++i) {
        const enginetest::DiskIoRecord& r = harness().diskIos()[i];
        if (r.request == held && r.completedAt < 0 && r.command == QobIoCmd::Write) heldAt = i;
    }
    ASSERT_LT(heldAt, harness().diskIos().size());
    const ULONG journalDisk = harness().diskIos()[heldAt].disk;
    // The move's writes (not the journal's) into the journal's sectors.
    const auto firstMoveWrite = [&]() -> const enginetest::DiskIoRecord* {
        for (const enginetest::DiskIoRecord& r : harness().diskIos()) {
            if (r.disk == journalDisk && r.command == QobIoCmd::Write && r.request != &journal->recordReq->request &&
                r.request != &journal->logReq->request && r.lba < area + kDsJournalAreaSectors &&
                r.lba + r.byteCount / 512 > area) {
                return &r;
            }
        }
        return nullptr;
    };

    ASSERT_TRUE(m().runUntil([&] { return journal->inactive != 0; }, 120 * 10'000'000LL)) << "the move begins";
    m().runUntil([&] { return firstMoveWrite() != nullptr; }, 2 * 10'000'000LL);
    EXPECT_EQ(firstMoveWrite(), nullptr) << "the move wrote into the journal's sectors while its write was out";
    ASSERT_TRUE(harness().serveHeld(held));
    ASSERT_TRUE(m().runUntil([&] { return p.request.done && !moved->isMigrating(); }, 120 * 10'000'000LL));
    harness().settle();
    EXPECT_EQ(p.request.status, 0);
    const enginetest::DiskIoRecord* moveWrite = firstMoveWrite();
    ASSERT_NE(moveWrite, nullptr);
    ASSERT_GE(harness().diskIos()[heldAt].completedAt, 0);
    EXPECT_GE(moveWrite->startedAt, harness().diskIos()[heldAt].completedAt);
    for (LONG m = 0; m < 3; ++m) {
        ASSERT_NE(moved->volume->lowMap->members[m].disk, nullptr);
        EXPECT_STREQ(moved->volume->lowMap->members[m].disk->serial, serials_[m].c_str()) << "Next's member " << m;
    }
    expectNextAsWritten(moved, written);
    EXPECT_FALSE(aborted());
}

// A dirty volume whose journal sectors are the next volume's: what they hold
// (here what a clean, empty record looks like, written as the next volume's
// data) is not the journal's, so the start does not take the volume for
// repaired; it stays dirty, and the dirty-volume rule (verify and fix the
// whole volume) makes it clean.
TEST_F(WriteHoleTest, ADirtyStartNeverReplaysSectorsThatAreNotTheJournals) {
    const ULONG64 perMember = readtest::kPerMember;
    const std::vector<std::string> serials = {"WHD0", "WHD1", "WHD2"};
    TestArray array;
    for (ULONG i = 0; i < 3; ++i) array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
    array.devs.push_back(raid5("Front", 3, 0, perMember));
    array.devs.push_back(raid5("Back", 3, perMember, perMember));
    array.devs[0].vol.dirty = 3;  // dirty, with a valid record
    start(3);
    const std::vector<UCHAR> bytes = image(array);
    ASSERT_FALSE(bytes.empty());
    for (ULONG i = 0; i < 3; ++i) writeImage(i, bytes);
    // An empty record where the first volume's record would lie on its first
    // member: the first sector of the next volume there.
    std::vector<uint8_t> record(512, 0);
    for (ULONG slot = 0; slot < 127; ++slot) {
        const ULONG next = slot + 1;
        std::memcpy(&record[4 * slot], &next, 4);
    }
    ASSERT_TRUE(harness().disk(0).store().write(perMember, 1, record).ok());
    enginetest::clearTraceLines();
    bringUp(serials);
    harness().settle();

    RaidDev* front = engine().findRaidDev("Front");
    ASSERT_NE(front, nullptr);
    ASSERT_NE(front->volume, nullptr);
    EXPECT_EQ(writeHoleCover(front->volume), WriteHoleCover::NoJournalArea);
    EXPECT_EQ(enginetest::countTraces("Parity Init completed, the volume is clean"), 0u)
        << "not repaired from another volume's sectors";
    EXPECT_EQ(enginetest::countTraces("Reconstructing parity on Front due to dirty shutdown"), 1u)
        << "left dirty, so the whole volume is verified and fixed";
    EXPECT_EQ(sectorOf(0, perMember), record) << "the next volume's data is untouched";
    EXPECT_FALSE(aborted());
}

}  // namespace
