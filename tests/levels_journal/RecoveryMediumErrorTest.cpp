// Start-up repair of a dirty parity volume whose dirty-stripe record names a
// row in which a data member cannot read a sector. The row's parity cannot be
// trusted (that is why it is listed), so the lost sector is not rebuilt from
// it: it is entered in the member's bad-block log, the parity at its place is
// left as it was, the rest of the row is recomputed, and the member stays in
// the volume. A member that fails its read for any other reason is failed,
// and nothing of that piece is written.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "levels_journal/ParityOfThree.h"
#include "raid/engine/IntervalTree.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

using journaltest::kPerMember;
using journaltest::kStrip;
constexpr char kVolume[] = "Recovered";
constexpr ULONG kRow = 5;
constexpr ULONG kLostInRow = 3;  // sector of the row, in the first piece

enum class Fault { MediumError, OtherReadError, MediumErrorLogFull };

struct FaultCase {
    const char* what;
    Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class RecoveryMediumErrorTest : public journaltest::ParityOfThreeTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    RecoveryMediumErrorTest() : ParityOfThreeTest({"RM-0", "RM-1", "RM-2"}, kVolume) {}
};

TEST_P(RecoveryMediumErrorTest, ALostDataSectorIsLoggedAndItsParityNeverWritten) {
    const FaultCase& c = GetParam();
    writeImages(1);
    bringUp(serials);
    RaidDev* volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    DsMgr* journal = volume->volume->dsMgr;
    ASSERT_NE(journal, nullptr);
    ASSERT_NE(journal->recordDisk, nullptr);
    auto* map = static_cast<ParityMap*>(volume->volume->lowMap);
    const ULONG64 base = map->startLba + map->levelLbaBias;
    const ULONG64 rowSector = static_cast<ULONG64>(kRow) * kStrip;
    const ULONG parity = static_cast<ULONG>(map->parityMember(rowSector));
    const ULONG lostMember = (parity + 1) % 3;
    const ULONG64 lost = base + rowSector + kLostInRow;
    const ULONG recordDisk = indexOf(journal->recordDisk);
    const ULONG64 recordSector = journal->recordSector;

    // The row as a torn write left it: data on the data members, parity
    // that agrees with none of it.
    tear(0x4128, base + rowSector, kStrip);
    if (HasFatalFailure()) {
        return;
    }
    const std::vector<UCHAR> parityBefore = sectors(parity, base + rowSector, kStrip);

    // The record names the row in slot 1; every other slot is on the free list.
    std::vector<UCHAR> record(512, 0);
    auto put = [&record](ULONG slot, ULONG value) { putSlot(record, slot, value); };
    put(0, 2);
    for (ULONG s = 2; s < kDsRecordSlots - 1; ++s) {
        put(s, s + 1);
    }
    put(kDsRecordSlots - 1, 0);
    put(1, kRow);
    ASSERT_TRUE(harness().disk(recordDisk).store().write(recordSector, 1, record).ok());

    if (c.fault == Fault::MediumErrorLogFull) {
        // The array's bad-block log already holds all it can.
        for (ULONG i = 0; i < kBbmLogMaxEntries; ++i) {
            const ULONG64 at = kPerMember + 100 + 2 * i;
            array.bbm.push_back(BbmLogRange{parity, at, at});
        }
    }
    array.devs[0].vol.dirty = 3;  // dirty, with a valid record
    writeImages(50);

    if (c.fault == Fault::OtherReadError) {
        harness().disk(lostMember).hook = [lost](enginetest::HarnessDisk&, QobIoReq& io) {
            enginetest::DiskIoDecision d;
            if (io.command == QobIoCmd::Read && io.lba <= lost && lost < io.lba + io.byteCount / 512) {
                d.action = enginetest::DiskIoAction::Complete;
                d.status = QobIoStatus{kQobStatusError, QobIoDetail::HardwareError};
            }
            return d;
        };
    } else {
        harness().disk(lostMember).store().lbaFaults().add(lost, 1, hbxhw::media::LbaFault{true, false, false});
    }
    auto hook = std::move(harness().disk(lostMember).hook);
    for (ULONG m = 0; m < 3; ++m) {
        ASSERT_TRUE(harness().disk(m).store().flush().ok());
    }

    // A new engine on the drives as they are.
    restart(serials, -1, [&] { harness().disk(lostMember).hook = std::move(hook); });

    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    journal = volume->volume->dsMgr;
    ASSERT_NE(journal, nullptr);
    map = static_cast<ParityMap*>(volume->volume->lowMap);
    const ULONG64 lostPiece = base + rowSector;  // the 4 KiB piece holding the lost sector
    bool parityWrittenAtLost = false;
    bool lostPieceWritten = false;
    for (const enginetest::DiskIoRecord& io : harness().diskIos()) {
        if (io.disk != parity || io.command != QobIoCmd::Write) {
            continue;
        }
        parityWrittenAtLost |= io.lba <= lost && lost < io.lba + io.byteCount / 512;
        lostPieceWritten |= io.lba < lostPiece + 8 && lostPiece < io.lba + io.byteCount / 512;
    }
    EXPECT_FALSE(parityWrittenAtLost) << "parity computed from a failed read was written";
    const std::vector<UCHAR> parityAfter = sectors(parity, base + rowSector, kStrip);
    EXPECT_EQ(0, std::memcmp(parityAfter.data() + kLostInRow * 512, parityBefore.data() + kLostInRow * 512, 512));

    // Sectors of the row whose parity was recomputed XOR to zero, on the
    // media: the whole-volume check that may follow a dirty recovery
    // rewrites the lost sector, and a drive serves that from its cache over
    // a medium that still cannot be read, for as long as it stays there.
    for (ULONG m = 0; m < 3; ++m) {
        ASSERT_TRUE(harness().disk(m).store().flush().ok());
    }
    std::vector<std::vector<UCHAR>> members;
    for (ULONG m = 0; m < 3; ++m) {
        members.push_back(sectors(m, base + rowSector, kStrip));
    }
    auto consistent = [&members](ULONG s) {
        for (ULONG b = 0; b < 512; ++b) {
            if ((members[0][s * 512 + b] ^ members[1][s * 512 + b] ^ members[2][s * 512 + b]) != 0) {
                return false;
            }
        }
        return true;
    };
    Disk* lostDisk = engine().diskTable.findDisk(serials[lostMember].c_str());
    ASSERT_NE(lostDisk, nullptr);

    switch (c.fault) {
    case Fault::MediumError:
        EXPECT_EQ(map->state, kRaidMapNormal) << "a medium error failed the member";
        EXPECT_EQ(volume->volume->dirtyStatus, 0);
        EXPECT_EQ(volume->journalRecoveryClean, 1);
        EXPECT_EQ(journal->sectorsLost, 1u);
        EXPECT_EQ(journal->rowsRecovered, 1u);
        ASSERT_NE(lostDisk->badBlocks, nullptr);
        EXPECT_NE(lostDisk->badBlocks->findOverlap(lost, lost), nullptr) << "the lost sector is not logged";
        EXPECT_EQ(lostDisk->badBlocks->findOverlap(lost + 1, lost + 7), nullptr);
        for (ULONG s = 0; s < kStrip; ++s) {
            EXPECT_EQ(consistent(s), s != kLostInRow) << "row sector " << s;
        }
        break;
    case Fault::MediumErrorLogFull:
        // Nothing could record the loss: the journal's recovery leaves the
        // volume dirty for the whole-volume check, the member stays.
        EXPECT_EQ(map->state, kRaidMapNormal);
        EXPECT_EQ(volume->journalRecoveryClean, 0);
        EXPECT_EQ(journal->sectorsLost, 1u);
        for (ULONG s = 0; s < kStrip; ++s) {
            EXPECT_EQ(consistent(s), s != kLostInRow) << "row sector " << s;
        }
        break;
    case Fault::OtherReadError:
        // The member is failed; with its row unrepaired the volume cannot
        // go on without it.
        EXPECT_EQ(map->state, kRaidMapFailed);
        EXPECT_EQ(volume->journalRecoveryClean, 0);
        EXPECT_FALSE(lostPieceWritten);
        EXPECT_EQ(journal->sectorsLost, 0u);
        break;
    }
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Faults, RecoveryMediumErrorTest,
                         ::testing::Values(FaultCase{"MediumError", Fault::MediumError},
                                           FaultCase{"MediumErrorLogFull", Fault::MediumErrorLogFull},
                                           FaultCase{"OtherReadError", Fault::OtherReadError}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.what); });

}  // namespace
