// The engine's disks under volumes found in metadata: how many volumes use
// each disk, and a request to a sleeping disk under the accelerated volume
// that keeps the volume from going idle.
#include <gtest/gtest.h>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/RaidDev.h"

namespace e2etest {
namespace {

// Runs the whole engine over emulated disks and checks the bookkeeping that ties a Disk object to
// the volumes and the array above it. Each test writes metadata, lets the engine find it, then
// triggers one event and reads the engine's state directly. Calls that change disk or log state go
// through the harness's worker, while the checks mostly run on the test's own thread afterwards.
// The tests keep raw Disk and CfgDisk pointers across the event, because what becomes of those
// same objects is the point.
class EngineDisksTest : public E2eTest {};

TEST_F(EngineDisksTest, EachDiskCountsTheVolumesWithAPartOnIt) {
    const std::vector<std::string> members = {"USE-0", "USE-1", "USE-2"};
    start(4);
    writeArray(members, {{"UseA", 1u << 14, 128}, {"UseB", 1u << 14, 64}});
    ASSERT_FALSE(HasFatalFailure());
    // LONER is the fourth disk and gets no metadata, so it is the control that must end with a
    // count of 0.
    bringUp({"USE-0", "USE-1", "USE-2", "LONER"});
    ASSERT_NE(engine().findRaidDev("UseA"), nullptr);
    ASSERT_NE(engine().findRaidDev("UseB"), nullptr);
    // Bring-up already leaves counts behind, so this is a repeat: a result of 2 rather than 4
    // shows that counting starts afresh and does not add to the old value.
    harness().runOnWorker([&] { engine().diskTable.countRaidDevsPerDisk(); });
    for (const std::string& serial : members) {
        ASSERT_NE(diskOf(serial), nullptr);
        EXPECT_EQ(diskOf(serial)->volumeUseCount, 2) << serial;
    }
    ASSERT_NE(diskOf("LONER"), nullptr);
    EXPECT_EQ(diskOf("LONER")->volumeUseCount, 0);
}

TEST_F(EngineDisksTest, ARequestToADiskInD3VetoesTheAcceleratedVolumesIdleState) {
    const std::vector<std::string> members = {"NVC-0", "NVC-1"};
    start(2);
    writeArray(members, {{"Accel", 1u << 14, 128}});
    ASSERT_FALSE(HasFatalFailure());
    bringUp(members);
    RaidDev* volume = engine().findRaidDev("Accel");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->config, nullptr);
    // The volume the non-volatile cache accelerates.
    volume->config->cacheMode = 5;
    ASSERT_EQ(engine().findNvCachedRaidDev(), volume);
    // Only the first member sleeps. The 4096 bytes at LBA 0 are 8 sectors, well inside the first
    // strip of 128, so the request lands on this disk alone.
    diskOf("NVC-0")->powerState = DiskPower::InD3;

    maptest::IoBatch batch;
    batch.push_back(std::make_unique<maptest::PlannedIo>());
    batch.back()->lba = 0;
    batch.back()->bytes = 4096;
    batch.back()->buffer = maptest::flatBuffer(4096, 3);
    runBatch(volume, batch);
    EXPECT_EQ(batch.back()->request.status, 0);
    ASSERT_EQ(harness().componentLatencies.size(), 1u);
    EXPECT_EQ(harness().componentLatencies[0].raidDev, volume);
    EXPECT_EQ(harness().componentLatencies[0].latency, 0u) << "0 vetoes the idle state";

    // A disk awake asks for nothing.
    diskOf("NVC-0")->powerState = DiskPower::InD0;
    // Reports accumulate in the harness, so a size still at 1 means this second run added none.
    runBatch(volume, batch);
    EXPECT_EQ(harness().componentLatencies.size(), 1u);
    volume->config->cacheMode = 0;
}

TEST_F(EngineDisksTest, TheMembersRecordFollowsTheRealDriveThatReplacesItsPlaceholder) {
    start(2);
    // Only disk 0 gets the image. PHB later arrives without metadata to prove its membership, so
    // the read leaves the placeholder in place and the test can make the swap itself.
    writeImage(0, image(makeArray(0, {"PHA", "PHB"}, {"Half"})));
    ASSERT_NE(arrive(0, "PHA"), nullptr);
    ASSERT_TRUE(readConfig());
    Disk* placeholder = diskOf("PHB:0");
    ASSERT_NE(placeholder, nullptr);
    RaidCfgMgr* manager = engine().raidCfgMgr;
    CfgDisk* member = manager->findCfgDiskBySerial("PHB:0");
    ASSERT_NE(member, nullptr);
    ASSERT_EQ(member->disk, placeholder);

    // The drive comes back; a read gives it a record of its own.
    Disk* real = arrive(1, "PHB");
    ASSERT_NE(real, nullptr);
    ASSERT_TRUE(readConfig(kReadCfgUpdate));
    CfgDisk* own = manager->findCfgDiskBySerial("PHB");
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own, member);
    // The call is made on the placeholder, which survives and takes over the drive's identity;
    // `real` is the object given up.
    harness().runOnWorker([&] { placeholder->replacePlaceholderWith(real); });

    // The object the array points to is the real drive now, under the
    // member's record; the real drive's own record and old slot are gone.
    EXPECT_STREQ(placeholder->serial, "PHB");
    EXPECT_EQ(placeholder->device, harness().disk(1).handle());
    EXPECT_EQ(manager->findCfgDiskBySerial("PHB"), member);
    EXPECT_EQ(member->disk, placeholder);
    EXPECT_EQ(manager->findCfgDiskBySerial("PHB:0"), nullptr);
    EXPECT_EQ(own->disk, nullptr) << "discarded";
    EXPECT_NE(real->slotFree, 0) << "the placeholder's data went with it";
    EXPECT_EQ(diskOf("PHB"), placeholder);
    EXPECT_FALSE(aborted());
}

TEST_F(EngineDisksTest, ADriveThatLeavesGivesItsBadBlocksBackToItsArraysLog) {
    const std::vector<std::string> members = {"BBL-0", "BBL-1"};
    start(2);
    writeArray(members, {{"Logged", 1u << 14, 128}});
    ASSERT_FALSE(HasFatalFailure());
    bringUp(members);
    RaidDev* volume = engine().findRaidDev("Logged");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->array, nullptr);
    BbmLogMgr& log = volume->array->bbmLog;
    Disk* disk = diskOf("BBL-1");
    EXPECT_EQ(disk->getBbmLogMgr(), &log);
    // Baseline for the whole test: the nodes come from the array's log, not from the disk, so a
    // leak would show as a lower number at the end.
    const ULONG freeBefore = log.freeNodes();
    harness().runOnWorker([&] {
        bool store = false;
        auto* tree = reinterpret_cast<BbmTree*>(disk->badBlocks);
        EXPECT_EQ(log.addInterval(tree, 100, 107, false, &store), BbmAddResult::Added);
        // First and last are the same, so this is a one-block range. It lies far from 100 to 107
        // and cannot merge with it, which leaves two separate ranges to give back.
        EXPECT_EQ(log.addInterval(tree, 900, 900, false, &store), BbmAddResult::Added);
    });
    EXPECT_LT(log.freeNodes(), freeBefore);
    harness().runOnWorker([&] { disk->removed(); });
    EXPECT_EQ(log.freeNodes(), freeBefore);
    EXPECT_TRUE(disk->badBlocks->empty());
}

}  // namespace
}  // namespace e2etest
