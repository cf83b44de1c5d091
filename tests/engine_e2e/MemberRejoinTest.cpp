// A member missing at one start whose drive is back at the next: the
// placeholder's place goes to the drive, and a volume that failed only for
// want of it serves again by itself, with the data it held; a drive that
// was failed before it left comes back only through mark-good.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

const std::vector<std::string> kSerials = {"RJN-A", "RJN-B"};
const VolumeSpec kVolume{"Joined", 1u << 14, 128};

class MemberRejoinTest : public E2eTest {
protected:
    RaidDev* volume() { return engine().findRaidDev(kVolume.name.c_str()); }
    LONG mapState() {
        RaidDev* v = volume();
        return v != nullptr && v->volume != nullptr && v->volume->lowMap != nullptr ? v->volume->lowMap->state : -1;
    }
    // The volume up on both drives with seeded data written through it.
    void upWithData(maptest::ReferenceVolume& model) {
        start(2);
        writeArray(kSerials, {kVolume});
        ASSERT_FALSE(HasFatalFailure());
        bringUp(kSerials);
        ASSERT_NE(volume(), nullptr);
        std::mt19937_64 random(0x5EED);
        maptest::IoBatch batch = maptest::planBatch(random, model.bytes.size() / 512, 16, 512);
        runBatch(volume(), batch);
        maptest::checkBatch(batch, model, kVolume.name.c_str());
    }
    // A start without RJN-B: the stripe fails and its metadata names a
    // placeholder for the drive.
    void startWithoutB() {
        restart(kSerials, 1);
        ASSERT_NE(volume(), nullptr);
        ASSERT_EQ(mapState(), kRaidMapFailed);
        ASSERT_NE(diskOf("RJN-B:0"), nullptr);
    }
};

TEST_F(MemberRejoinTest, AStripeThatFailedForWantOfAMemberServesAgainWhenItIsBack) {
    maptest::ReferenceVolume model(blocksOf(kVolume, kSerials.size()));
    upWithData(model);
    ASSERT_FALSE(HasFatalFailure());
    startWithoutB();
    ASSERT_FALSE(HasFatalFailure());

    // Nothing to mark good: the drive that returns is the member again.
    restart(kSerials);
    ASSERT_NE(volume(), nullptr);
    EXPECT_EQ(mapState(), kRaidMapNormal);
    Disk* member = diskOf("RJN-B");
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->flags & DiskFlag::Failed, 0u);
    EXPECT_EQ(diskOf("RJN-B:0"), nullptr);
    for (LONG i = 0; i < volume()->volume->lowMap->memberCount; ++i) {
        EXPECT_EQ(volume()->volume->lowMap->members[i].failed, 0) << i;
    }
    expectVolume(volume(), model);
    ASSERT_FALSE(HasFatalFailure());

    // What was stored says so: the next start needs nothing either.
    restart(kSerials);
    ASSERT_NE(volume(), nullptr);
    EXPECT_EQ(mapState(), kRaidMapNormal);
    expectVolume(volume(), model);
    EXPECT_FALSE(aborted());
}

TEST_F(MemberRejoinTest, ADriveFailedBeforeItLeftWaitsForMarkGood) {
    maptest::ReferenceVolume model(blocksOf(kVolume, kSerials.size()));
    upWithData(model);
    ASSERT_FALSE(HasFatalFailure());
    // RJN-B is failed while it is there; the metadata on both drives says so.
    CfgDisk* failed = engine().raidCfgMgr->findCfgDiskBySerial("RJN-B");
    ASSERT_NE(failed, nullptr);
    engine().raidCfgMgr->whenDiskStateChanges(failed, 0, QobEvent{});
    harness().settle();
    ASSERT_EQ(mapState(), kRaidMapFailed);
    startWithoutB();
    ASSERT_FALSE(HasFatalFailure());

    restart(kSerials);
    ASSERT_NE(volume(), nullptr);
    EXPECT_EQ(mapState(), kRaidMapFailed) << "a failed drive came back by itself";
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
