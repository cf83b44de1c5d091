// Start-up repair of a degraded parity volume from its partial-parity log
// when the log is not on the disk the journal would be chosen on now (it
// stays where it was written while the maps change: a rebuild puts a new
// disk before it, a write error moves it on). Every usable member's log is
// looked at: the newest valid one is replayed, an older one still valid is
// not (its partial parity belongs to data written over since), and every
// valid log is invalidated, so that a later dirty start cannot replay it
// over newer data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "levels_journal/ParityOfThree.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidVol.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"

namespace {

using journaltest::kPerMember;
using journaltest::kStrip;
constexpr char kVolume[] = "Logged";
constexpr ULONG kMissing = 2;
constexpr ULONG kEntrySectors = 8;

void put32(std::vector<UCHAR>& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

void put64(std::vector<UCHAR>& b, size_t at, ULONG64 v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

ULONG get32(const std::vector<UCHAR>& b, size_t at) {
    ULONG v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<ULONG>(b[at + i]) << (8 * i);
    return v;
}

std::vector<UCHAR> randomBytes(size_t n, std::mt19937_64& random) {
    std::vector<UCHAR> out(n);
    for (auto& b : out) b = static_cast<UCHAR>(random());
    return out;
}

// Which disks hold a log, with which sequence; the partial parity each
// log gives the entry.
struct LogCase {
    const char* what;
    LONG older;        // disk with an older valid log (-1: none)
    LONG newer;        // disk with the newest valid log
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.what; }

class LogCandidatesTest : public journaltest::ParityOfThreeTest, public ::testing::WithParamInterface<LogCase> {
protected:
    LogCandidatesTest() : ParityOfThreeTest({"LC-0", "LC-1", "LC-2"}, kVolume) {}

    std::vector<UCHAR> read(ULONG disk, ULONG64 lba, ULONG count) {
        std::vector<UCHAR> out(count * 512, 0);
        EXPECT_TRUE(harness().disk(disk).store().read(lba, count, out).ok());
        return out;
    }

    // A log of one entry: header at R + 1, the partial parity, the trailer.
    void writeLog(ULONG disk, ULONG64 recordSector, ULONG family, ULONG sequence, ULONG64 sector, UCHAR dataMember,
                  UCHAR parityMember, const std::vector<UCHAR>& partial) {
        std::vector<UCHAR> header(512, 0);
        put32(header, 0, family);
        put32(header, 4, sequence);
        put64(header, 8, recordSector + 2 + kEntrySectors);
        put32(header, 16, 1);
        put64(header, 24, sector);
        put32(header, 32, kEntrySectors * 512);
        header[36] = dataMember;
        header[37] = parityMember;
        std::vector<UCHAR> all = header;
        all.insert(all.end(), partial.begin(), partial.end());
        all.insert(all.end(), header.begin(), header.end());
        ASSERT_TRUE(harness().disk(disk).store().write(recordSector + 1, kEntrySectors + 2, all).ok());
    }
};

TEST_P(LogCandidatesTest, TheNewestValidLogIsReplayedWhereverItLiesAndEveryValidLogIsInvalidated) {
    const LogCase& c = GetParam();
    writeImages(1);
    bringUp(serials);
    RaidDev* volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    DsMgr* journal = volume->volume->dsMgr;
    ASSERT_NE(journal, nullptr);
    auto* map = static_cast<ParityMap*>(volume->volume->lowMap);
    const ULONG64 base = map->startLba + map->levelLbaBias;
    const ULONG64 recordSector = journal->recordSector;
    ASSERT_NE(volume->array, nullptr);
    ASSERT_NE(volume->array->mpbMgr, nullptr);
    const ULONG family = volume->array->mpbMgr->family;
    ASSERT_NE(family, 0u);
    ASSERT_EQ(journal->recordDisk, engine().diskTable.findDisk(serials[0].c_str()))
        << "the journal is chosen on member 0 while all are there";

    // A row whose data and parity lie on the two members that stay.
    ULONG64 rowSector = ~0ull;
    for (ULONG64 row = 1; row < 16 && rowSector == ~0ull; ++row) {
        if (static_cast<ULONG>(map->parityMember(row * kStrip)) != kMissing) rowSector = row * kStrip;
    }
    ASSERT_NE(rowSector, ~0ull);
    const UCHAR parity = static_cast<UCHAR>(map->parityMember(rowSector));
    const UCHAR data = static_cast<UCHAR>(parity == 0 ? 1 : 0);
    const ULONG64 sector = base + rowSector + 4;

    std::mt19937_64 random(0x10c + c.newer * 3 + c.older);
    const std::vector<UCHAR> onData = randomBytes(kEntrySectors * 512, random);
    ASSERT_TRUE(harness().disk(data).store().write(sector, kEntrySectors, onData).ok());
    const std::vector<UCHAR> newest = randomBytes(kEntrySectors * 512, random);
    const std::vector<UCHAR> stale = randomBytes(kEntrySectors * 512, random);
    writeLog(static_cast<ULONG>(c.newer), recordSector, family, 7, sector, data, parity, newest);
    if (c.older >= 0) {
        writeLog(static_cast<ULONG>(c.older), recordSector, family, 3, sector, data, parity, stale);
    }
    ASSERT_FALSE(HasFatalFailure());
    array.devs[0].vol.dirty = 3;  // dirty, with a valid journal
    writeImages(50);
    for (ULONG i = 0; i < 3; ++i) ASSERT_TRUE(harness().disk(i).store().flush().ok());

    // The last member is gone: the map is degraded and its writes were logged.
    restart(serials, static_cast<int>(kMissing));
    ASSERT_FALSE(HasFatalFailure());
    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    journal = volume->volume->dsMgr;
    ASSERT_NE(journal, nullptr);
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapDegraded);
    EXPECT_EQ(journal->entriesRecovered, 1u);
    EXPECT_EQ(volume->volume->dirtyStatus, 0);

    // The parity is the newest partial parity XOR the data.
    std::vector<UCHAR> expected = newest;
    for (size_t i = 0; i < expected.size(); ++i) expected[i] ^= onData[i];
    EXPECT_EQ(read(parity, sector, kEntrySectors), expected) << "the parity is not the newest log's";

    // No valid log is left anywhere: a second dirty start replays nothing.
    for (ULONG d = 0; d < 2; ++d) {
        const std::vector<UCHAR> header = read(d, recordSector + 1, 1);
        const bool wasLogged = static_cast<LONG>(d) == c.newer || static_cast<LONG>(d) == c.older;
        if (wasLogged) {
            EXPECT_NE(get32(header, 0), family) << "the log on member " << d << " is still valid";
        }
    }
    ASSERT_TRUE(harness().disk(parity).store().write(sector, kEntrySectors, onData).ok());
    writeImages(60);
    for (ULONG i = 0; i < 3; ++i) ASSERT_TRUE(harness().disk(i).store().flush().ok());
    restart(serials, static_cast<int>(kMissing));
    ASSERT_FALSE(HasFatalFailure());
    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->volume->dsMgr->entriesRecovered, 0u) << "a replayed log was replayed again";
    EXPECT_EQ(read(parity, sector, kEntrySectors), onData) << "a second start wrote the parity again";
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Places, LogCandidatesTest,
                         ::testing::Values(LogCase{"OnTheChosenDisk", -1, 0}, LogCase{"OnAnotherMember", -1, 1},
                                           LogCase{"NewerBesideAnOlder", 0, 1}, LogCase{"OlderBesideANewer", 1, 0}),
                         [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.what); });

}  // namespace
