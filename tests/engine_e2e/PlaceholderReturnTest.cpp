// A member that was missing when the array came up and arrives later: its
// own metadata decides whether it takes the placeholder's place (and with it
// the member's configuration record and the volumes' use of the Disk), and
// how many volumes each Disk carries is kept up to date as volumes appear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/RaidDev.h"

namespace e2etest {
namespace {

constexpr ULONG kFamily = 0x5150;
constexpr ULONG kGeneration = 5;

class PlaceholderReturnTest : public E2eTest {
protected:
    // "PHA" and "PHB" hold one RAID 0 volume; only PHA is there when the
    // engine reads its configuration, so PHB:0 stands in for PHB. Disk 1
    // carries `returning` for when PHB arrives.
    void startWithoutPhb(const std::vector<UCHAR>& returning) {
        start(3);
        writeImage(0, image(makeArray(0, {"PHA", "PHB"}, {"Half"}), {kFamily, kGeneration}));
        writeImage(1, returning);
        ASSERT_NE(arrive(0, "PHA"), nullptr);
        ASSERT_TRUE(readConfig());
        placeholder = diskOf("PHB:0");
        ASSERT_NE(placeholder, nullptr);
        member = engine().raidCfgMgr->findCfgDiskBySerial("PHB:0");
        ASSERT_NE(member, nullptr);
        ASSERT_EQ(member->disk, placeholder);
        ASSERT_NE(member->array, nullptr);
        ASSERT_EQ(placeholder->volumeUseCount, 1) << "the volume's map holds the placeholder";
    }
    // PHB arrives and the configuration is read again, as after a hot plug.
    void phbArrives() {
        real = arrive(1, "PHB");
        ASSERT_NE(real, nullptr);
        ASSERT_TRUE(readConfig(kReadCfgUpdate));
    }
    static std::vector<UCHAR> phbImage(ULONG family, ULONG generation) {
        return image(makeArray(0, {"PHA", "PHB"}, {"Half"}), {family, generation});
    }

    Disk* placeholder = nullptr;
    Disk* real = nullptr;
    CfgDisk* member = nullptr;
};

TEST_F(PlaceholderReturnTest, TheReturningMemberTakesThePlaceholdersPlaceAndRecord) {
    startWithoutPhb(phbImage(kFamily, kGeneration));
    ASSERT_FALSE(HasFatalFailure());
    phbArrives();
    ASSERT_FALSE(HasFatalFailure());

    // The object the array's maps and record point to holds the drive now.
    EXPECT_STREQ(placeholder->serial, "PHB");
    EXPECT_EQ(placeholder->device, harness().disk(1).handle());
    EXPECT_EQ(diskOf("PHB"), placeholder);
    EXPECT_EQ(diskOf("PHB:0"), nullptr);
    EXPECT_NE(real->slotFree, 0) << "the drive's former object went with the placeholder's data";
    RaidCfgMgr* manager = engine().raidCfgMgr;
    EXPECT_EQ(manager->findCfgDiskBySerial("PHB"), member);
    EXPECT_EQ(manager->findCfgDiskBySerial("PHB:0"), nullptr);
    EXPECT_EQ(member->disk, placeholder);
    EXPECT_NE(member->array, nullptr);
    EXPECT_NE(placeholder->flags & DiskFlag::Configured, 0u);
    EXPECT_EQ(placeholder->flags & DiskFlag::Failed, 0u);
    EXPECT_EQ(placeholder->volumeUseCount, 1) << "the count stays with the object the map uses";
    RaidDev* volume = engine().findRaidDev("Half");
    ASSERT_NE(volume, nullptr);
    EXPECT_NE(volume->findRaidVolForDisk(placeholder), nullptr);

    // Both members' metadata names the drive by its own serial again, at one
    // generation.
    const std::vector<UCHAR> first = readImage(0);
    const std::vector<UCHAR> second = readImage(1);
    ASSERT_GE(first.size(), MpbHdr::Size + 2u * MpbDisk::Size);
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(mpbGet32(first.data(), MpbHdr::Generation), mpbGet32(second.data(), MpbHdr::Generation));
    EXPECT_GT(mpbGet32(first.data(), MpbHdr::Generation), kGeneration);
    bool named = false;
    for (ULONG i = 0; i < 2; ++i) {
        const UCHAR* serial = first.data() + MpbHdr::Size + MpbDisk::Size * i + MpbDisk::Serial;
        EXPECT_NE(std::string(reinterpret_cast<const char*>(serial), 5), "PHB:0");
        named = named || std::string(reinterpret_cast<const char*>(serial), 4) == std::string("PHB\0", 4);
    }
    EXPECT_TRUE(named);

    // A second drive with the serial does not take over the member's Disk.
    EXPECT_EQ(arrive(2, "PHB"), nullptr);
    EXPECT_EQ(placeholder->device, harness().disk(1).handle());
    EXPECT_FALSE(aborted());
}

struct Unconfirmed {
    const char* what;
    ULONG family;
    ULONG generation;
};

class UnconfirmedReturnTest : public PlaceholderReturnTest, public ::testing::WithParamInterface<Unconfirmed> {};

TEST_P(UnconfirmedReturnTest, LeavesThePlaceholderInPlace) {
    startWithoutPhb(phbImage(GetParam().family, GetParam().generation));
    ASSERT_FALSE(HasFatalFailure());
    phbArrives();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_STREQ(placeholder->serial, "PHB:0");
    EXPECT_EQ(placeholder->device, nullptr);
    EXPECT_EQ(diskOf("PHB:0"), placeholder);
    EXPECT_EQ(diskOf("PHB"), real);
    EXPECT_EQ(real->device, harness().disk(1).handle());
    EXPECT_EQ(real->slotFree, 0);
    EXPECT_EQ(engine().raidCfgMgr->findCfgDiskBySerial("PHB:0"), member);
    EXPECT_EQ(member->disk, placeholder);
    EXPECT_FALSE(aborted());
}

// The drive's serial alone is no proof: its metadata must be of the array
// and at least as new as the copy the member left with.
INSTANTIATE_TEST_SUITE_P(DriveMetadata, UnconfirmedReturnTest,
                         ::testing::Values(Unconfirmed{"AnotherFamily", kFamily + 1, kGeneration},
                                           Unconfirmed{"AnOlderGeneration", kFamily, kGeneration - 1}),
                         [](const ::testing::TestParamInfo<Unconfirmed>& info) { return info.param.what; });

TEST_F(PlaceholderReturnTest, AStartCountsTheVolumesOnEachDiskWithoutBeingAsked) {
    const std::vector<std::string> members = {"CNT-0", "CNT-1", "CNT-2"};
    start(4);
    writeArray(members, {{"CountA", 1u << 14, 128}, {"CountB", 1u << 14, 64}});
    ASSERT_FALSE(HasFatalFailure());
    bringUp({"CNT-0", "CNT-1", "CNT-2", "ALONE"});
    ASSERT_NE(engine().findRaidDev("CountA"), nullptr);
    ASSERT_NE(engine().findRaidDev("CountB"), nullptr);
    for (const std::string& serial : members) {
        ASSERT_NE(diskOf(serial), nullptr);
        EXPECT_EQ(diskOf(serial)->volumeUseCount, 2) << serial;
    }
    ASSERT_NE(diskOf("ALONE"), nullptr);
    EXPECT_EQ(diskOf("ALONE")->volumeUseCount, 0);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
