// Two volumes on the same member drives: a member pulled while only the
// first volume takes writes is a failed member of the second volume too -
// its running map stops counting on it at once, the metadata says so for
// both volumes (also after every later store), and after a restart with the
// drive back the second volume is degraded and never reads the stale copy.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// Blocks each volume takes from every member. The two extents adjoin, 0 to 8191 and 8192 to 16383,
// so the read check at the end of the test uses 2 * kPerMember as the end of volume data.
constexpr ULONG64 kPerMember = 1u << 13;

// One array layout. pulled is an index into the members and has to be below members; what becomes
// the suffix of the test name, so it may hold only letters, digits and underscores.
struct SharedCase {
    const char* what;
    UCHAR level;
    ULONG members;
    UCHAR copies;  // level 1: copies; else 1
    ULONG pulled;
};

class SharedMemberFailureTest : public e2etest::E2eTest, public ::testing::WithParamInterface<SharedCase> {
protected:
    // In member order: the index of a serial is also the disk index used by writeImage, readImage
    // and the harness.
    std::vector<std::string> serials;
    const char* names[2] = {"Written", "Other"};

    // Level 1 divides the members by the copies, 8192 * 2 / 2 = 8192 blocks. The other case gives
    // up one member to parity, 8192 * (3 - 1) = 16384.
    ULONG64 volumeBlocks() const {
        const SharedCase& c = GetParam();
        return c.level == 1 ? kPerMember * c.members / c.copies : kPerMember * (c.members - 1);
    }

    // An ASSERT in here only leaves this helper, so the caller has to check HasFatalFailure before
    // it uses the array.
    void bringUpArray() {
        const SharedCase& c = GetParam();
        for (ULONG i = 0; i < c.members; ++i) serials.push_back("SMF" + std::to_string(c.level) + "-" + std::to_string(i));
        start(c.members);
        TestArray array;
        for (ULONG i = 0; i < c.members; ++i) {
            array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        for (ULONG v = 0; v < 2; ++v) {
            MpbMapRecord map = testMap(c.level, static_cast<UCHAR>(c.members), 64, kPerMember, c.copies);
            // Puts the second volume directly behind the first on every member.
            map.firstLba = v * kPerMember;
            array.devs.push_back(testDev(names[v], volumeBlocks(), map));
        }
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < c.members; ++i) writeImage(i, bytes);
        bringUp(serials);
    }

    // Runs batches made up of writes only and keeps the model in step. A volume needs the same
    // model in every call, because expectVolume compares the final contents with it.
    void writeRounds(RaidDev* volume, maptest::ReferenceVolume& model, std::mt19937_64& random, int rounds,
                     const char* what) {
        for (int round = 0; round < rounds; ++round) {
            maptest::IoBatch batch = maptest::planBatch(random, model.bytes.size() / 512, 8, 256);
            for (auto& p : batch) p->write = true;
            runBatch(volume, batch);
            for (auto& p : batch) EXPECT_EQ(p->request.status, 0) << what << " round " << round;
            maptest::checkBatch(batch, model, what);
            if (HasFatalFailure()) return;
        }
    }

    // Reads the map state byte that follows the device and volume headers. The name is zero padded
    // and must not be longer than NameLength. A volume that is not found gives 0xFFFF, which no
    // 8-bit state can equal, so the comparison fails.
    static ULONG mapState(const std::vector<UCHAR>& image, const char* volume) {
        char name[MpbDev::NameLength + 1] = {};
        std::memcpy(name, volume, std::strlen(volume));
        const UCHAR* dev = findMpbRaidDevByName(image.data(), name);
        return dev != nullptr ? mpbGet8(dev + MpbDev::Size + MpbVol::Size, MpbMap::State) : 0xFFFF;
    }
};

TEST_P(SharedMemberFailureTest, EveryVolumeOnThePulledMemberLearnsItAndKeepsItAcrossARestart) {
    const SharedCase& c = GetParam();
    bringUpArray();
    ASSERT_FALSE(HasFatalFailure());
    RaidDev* written = engine().findRaidDev(names[0]);
    RaidDev* other = engine().findRaidDev(names[1]);
    ASSERT_NE(written, nullptr);
    ASSERT_NE(other, nullptr);
    if (c.level == 5) {
        // The second volume starts right behind the first: the first has no
        // room for a journal and must not write one into its neighbour.
        EXPECT_EQ(written->volume->dsMgr == nullptr || !written->volume->dsRecordValid(), true);
        // Nothing is defined behind the second volume, so this one does get its manager.
        EXPECT_NE(other->volume->dsMgr, nullptr);
    }
    maptest::ReferenceVolume writtenModel(volumeBlocks());
    maptest::ReferenceVolume otherModel(volumeBlocks());
    std::mt19937_64 random(0x5AED + c.level);
    writeRounds(written, writtenModel, random, 2, "first volume before the pull");
    writeRounds(other, otherModel, random, 2, "second volume before the pull");
    ASSERT_FALSE(HasFatalFailure());

    // Installed only after both volumes were written: the member then holds valid but ageing data.
    // Whatever the command, a request to it completes with an error.
    harness().disk(c.pulled).hook = [&](enginetest::HarnessDisk&, QobIoReq&) {
        enginetest::DiskIoDecision decision;
        decision.action = enginetest::DiskIoAction::Complete;
        decision.status = {kQobStatusError, QobIoDetail::NotPowered};
        return decision;
    };
    writeRounds(written, writtenModel, random, 3, "first volume after the pull");
    ASSERT_FALSE(HasFatalFailure());
    harness().settle();

    // The second volume took no request, yet its map knows.
    RaidMap* low = other->volume->lowMap;
    // These checks must come before the next writes to this volume, since its own failing requests
    // could set the flag too.
    EXPECT_EQ(low->state, kRaidMapDegraded);
    EXPECT_EQ(low->members[c.pulled].failed, 1);

    // Writes to it go on, degraded.
    writeRounds(other, otherModel, random, 2, "second volume after the pull");
    ASSERT_FALSE(HasFatalFailure());
    harness().settle();
    for (ULONG i = 0; i < serials.size(); ++i) {
        // The hook also fails metadata writes to the pulled member, so its image cannot show the
        // new state.
        if (i == c.pulled) continue;
        const std::vector<UCHAR> stored = readImage(i);
        EXPECT_EQ(mapState(stored, names[0]), MpbMap::StateDegraded) << "member " << i;
        EXPECT_EQ(mapState(stored, names[1]), MpbMap::StateDegraded) << "member " << i;
    }

    harness().advanceSeconds(6);
    harness().settle();
    // The pulled serial is in the list again, so only the stored metadata can tell that this
    // member is failed. The earlier RaidDev pointers are not used past this point; the volumes are
    // looked up again.
    restart(serials);
    for (ULONG v = 0; v < 2; ++v) {
        RaidDev* volume = engine().findRaidDev(names[v]);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->volume->lowMap->state, kRaidMapDegraded) << names[v];
        EXPECT_EQ(volume->volume->lowMap->members[c.pulled].failed, 1) << names[v];
    }
    // Requests recorded up to here belong to earlier phases and the restart; the loop below judges
    // only those caused by reading the volumes back.
    const size_t firstIo = harness().diskIos().size();
    expectVolume(engine().findRaidDev(names[0]), writtenModel);
    expectVolume(engine().findRaidDev(names[1]), otherModel);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = firstIo; i < harness().diskIos().size(); ++i) {
        const enginetest::DiskIoRecord& record = harness().diskIos()[i];
        // Only reads below block 16384 count, the extents of both volumes. Reads above that are
        // not volume data and are allowed.
        EXPECT_FALSE(record.disk == c.pulled && record.command == QobIoCmd::Read && record.lba < 2 * kPerMember)
            << "a volume read went to the stale member at " << record.lba;
    }
    EXPECT_FALSE(aborted());
}

// Raid1 pulls the second of two mirrors, Raid5 the first of three members.
INSTANTIATE_TEST_SUITE_P(Levels, SharedMemberFailureTest,
                         ::testing::Values(SharedCase{"Raid1", 1, 2, 2, 1}, SharedCase{"Raid5", 5, 3, 1, 0}),
                         [](const ::testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.what); });

}  // namespace
