// Start-up repair of a dirty parity volume over member disks that answer
// inside the call that starts them: the repair's reads and writes (rows,
// their pieces, a row's sectors probed one by one) follow each other in one
// loop, so the stack stays as deep as one step however many rows the record
// names, and the rows come out as over disks that answer later.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "levels_journal/ParityOfThree.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

using journaltest::kPerMember;
using journaltest::kStrip;
constexpr char kVolume[] = "Inline";
// Rows the record names: slots 1..kRows hold rows 1..kRows.
constexpr ULONG kRows = 40;

struct RecoveryCase {
    const char* what;
    bool lostSector;  // a data sector of the first row cannot be read: the row is probed sector by sector
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.what; }

class InlineRecoveryTest : public journaltest::ParityOfThreeTest,
                           public ::testing::WithParamInterface<RecoveryCase> {
protected:
    InlineRecoveryTest() : ParityOfThreeTest({"IR-0", "IR-1", "IR-2"}, kVolume) {}
};

TEST_P(InlineRecoveryTest, TheRepairOfManyRowsRunsInAFlatStack) {
    const RecoveryCase& c = GetParam();
    writeImages(1);
    bringUp(serials);
    RaidDev* volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    DsMgr* journal = volume->volume->dsMgr;
    ASSERT_NE(journal, nullptr);
    ASSERT_NE(journal->recordDisk, nullptr);
    auto* map = static_cast<ParityMap*>(volume->volume->lowMap);
    const ULONG64 base = map->startLba + map->levelLbaBias;
    const ULONG recordDisk = indexOf(journal->recordDisk);
    const ULONG64 recordSector = journal->recordSector;

    // Every named row as a torn write left it: parity that agrees with none
    // of its data.
    tear(0x5610, base, (kRows + 1) * kStrip);
    if (HasFatalFailure()) {
        return;
    }
    std::vector<UCHAR> record(512, 0);
    auto put = [&record](ULONG slot, ULONG value) { putSlot(record, slot, value); };
    put(0, kRows + 1);
    for (ULONG s = 1; s <= kRows; ++s) {
        put(s, s);
    }
    for (ULONG s = kRows + 1; s < kDsRecordSlots - 1; ++s) {
        put(s, s + 1);
    }
    put(kDsRecordSlots - 1, 0);
    ASSERT_TRUE(harness().disk(recordDisk).store().write(recordSector, 1, record).ok());
    array.devs[0].vol.dirty = 3;  // dirty, with a valid record
    writeImages(50);

    const ULONG64 firstRow = static_cast<ULONG64>(1) * kStrip;
    const ULONG lostMember = (static_cast<ULONG>(map->parityMember(firstRow)) + 1) % 3;
    const ULONG64 lost = base + firstRow + 5;
    if (c.lostSector) {
        harness().disk(lostMember).store().lbaFaults().add(lost, 1, hbxhw::media::LbaFault{true, false, false});
    }
    for (ULONG m = 0; m < 3; ++m) {
        ASSERT_TRUE(harness().disk(m).store().flush().ok());
    }

    // A new engine on the drives as they are.
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    size_t requests = 0;
    // The repair's own requests (their origin) answer inline.
    constexpr USHORT kRepairOrigin = 54;
    auto repairHook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        harness().inlineCompletions = request.originTag == kRepairOrigin;
        if (request.originTag == kRepairOrigin) {
            const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
            low = std::min(low, frame);
            high = std::max(high, frame);
            ++requests;
        }
        return enginetest::DiskIoDecision{};
    };
    restart(serials, -1, [&] { harness().hook = repairHook; });
    harness().settle(20'000'000);
    harness().hook = nullptr;
    harness().inlineCompletions = false;

    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    journal = volume->volume->dsMgr;
    ASSERT_NE(journal, nullptr);
    EXPECT_EQ(journal->rowsRecovered, kRows);
    EXPECT_EQ(journal->sectorsLost, c.lostSector ? 1u : 0u);
    EXPECT_EQ(volume->journalRecoveryClean, 1);
    EXPECT_GT(requests, 3u * kRows);
    // One step's depth from the engine's start into the repair, with the
    // sanitizer's frames; a step per row or sector adds far more.
    EXPECT_LT(high - low, 16u * 1024) << requests << " member requests";

    // Every named row's sectors XOR to zero on the media, but for the lost
    // one.
    for (ULONG m = 0; m < 3; ++m) {
        ASSERT_TRUE(harness().disk(m).store().flush().ok());
    }
    std::vector<std::vector<UCHAR>> members;
    for (ULONG m = 0; m < 3; ++m) {
        members.push_back(sectors(m, base + firstRow, kRows * kStrip));
    }
    for (ULONG s = 0; s < kRows * kStrip; ++s) {
        bool zero = true;
        for (ULONG b = 0; b < 512 && zero; ++b) {
            zero = (members[0][s * 512 + b] ^ members[1][s * 512 + b] ^ members[2][s * 512 + b]) == 0;
        }
        const bool lostHere = c.lostSector && base + firstRow + s == lost;
        EXPECT_EQ(zero, !lostHere) << "sector " << s << " of the rows";
    }
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Recovery, InlineRecoveryTest,
                         ::testing::Values(RecoveryCase{"RowsOnly", false}, RecoveryCase{"ALostSector", true}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// The record's writes fail on every member, each inside the call that queues
// it: the journal tries each member its number of times and then leaves the
// volume dirty, all in one loop, and the host's write still completes.
class InlineRecordWriteTest : public journaltest::ParityOfThreeTest {
protected:
    InlineRecordWriteTest() : ParityOfThreeTest({"IW-0", "IW-1", "IW-2"}, "Written") {}
};

TEST_F(InlineRecordWriteTest, RecordWritesFailingInlineOnEveryMemberRunInAFlatStack) {
    writeImages(1);
    bringUp(serials);
    RaidDev* volume = engine().findRaidDev("Written");
    ASSERT_NE(volume, nullptr);
    DsMgr* journal = volume->volume->dsMgr;
    ASSERT_NE(journal, nullptr);
    ASSERT_NE(journal->recordDisk, nullptr);

    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    size_t failed = 0;
    harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        const bool record = request.command == QobIoCmd::Write && request.lba == journal->recordSector;
        harness().inlineCompletions = record;
        if (record) {
            const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
            low = std::min(low, frame);
            high = std::max(high, frame);
            ++failed;
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::HardwareError};
        }
        return decision;
    };
    maptest::IoBatch batch;
    batch.push_back(std::make_unique<maptest::PlannedIo>());
    batch[0]->lba = 0;
    batch[0]->bytes = 4096;
    batch[0]->write = true;
    batch[0]->buffer = maptest::flatBuffer(4096, 0x77);
    runBatch(volume, batch);
    harness().settle(20'000'000);
    harness().hook = nullptr;
    harness().inlineCompletions = false;

    EXPECT_TRUE(batch[0]->request.done);
    EXPECT_EQ(failed, 3u * kDsWriteRetries) << "each member its number of tries";
    EXPECT_EQ(journal->writeFailures, 3u * kDsWriteRetries);
    EXPECT_EQ(journal->recordDisk, nullptr);
    // One try's depth with the sanitizer's frames; a try inside the one
    // before adds far more.
    EXPECT_LT(high - low, 8u * 1024) << failed << " record writes";
    EXPECT_FALSE(aborted());
}

}  // namespace
