// Volume action 18 (the spin-down policy) and disk action 18 (a member leaves
// its array) on the engine harness: the policy is taken and reads as never
// without a cache; the only member left of an array takes
// the array's volumes with it, while a member of several present ones is
// refused as long as volumes map it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

constexpr const char* kName = "Held";
constexpr ULONG64 kPerMember = 1u << 14;
constexpr ULONG kSpinDownPolicy = 18;
constexpr ULONG kLeaveArray = 18;

void countNotified(void* counter, ULONG_PTR) { ++*static_cast<int*>(counter); }

class ActionEighteenTest : public E2eTest {
protected:
    RaidCfgMgr& manager() { return *engine().raidCfgMgr; }
    CfgDisk* cfg(const std::string& serial) { return manager().findCfgDiskBySerial(serial.c_str()); }

    // A RAID `level` volume over two disks, written to both; `present` of
    // them arrive.
    void bringUpPair(UCHAR level, size_t present) {
        start(2);
        TestArray array;
        for (ULONG i = 0; i < serials.size(); ++i) {
            array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        const MpbMapRecord map = testMap(level, 2, 64, kPerMember, level == 1 ? 2 : 1);
        array.devs.push_back(testDev(kName, level == 1 ? kPerMember : 2 * kPerMember, map));
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        writeImage(0, bytes);
        writeImage(1, bytes);
        bringUp(std::vector<std::string>(serials.begin(), serials.begin() + static_cast<long>(present)));
        ASSERT_NE(engine().findRaidDev(kName), nullptr);
    }

    ULONG runVolumeAction(ULONG action, ULONG parameter) {
        ULONG answer = 0xFFFF;
        notified = 0;
        harness().runOnWorker([&] {
            CfgRaidDev* volume = manager().findCfgRaidDev(kName);
            ASSERT_NE(volume, nullptr);
            volume->pendingAction = action;
            volume->actionParameter = parameter;
            manager().setCfgActionsDoneNotify(&countNotified, &notified, 0);
            answer = manager().triggerVolumeActions();
        });
        harness().settle();
        return answer;
    }

    ULONG runDiskAction(const std::string& serial, ULONG action) {
        ULONG answer = 0xFFFF;
        notified = 0;
        harness().runOnWorker([&] {
            cfg(serial)->pendingAction = action;
            manager().setCfgActionsDoneNotify(&countNotified, &notified, 0);
            answer = manager().triggerDiskActions(0);
        });
        harness().settle();
        return answer;
    }

    // Nothing of the run is left holding an array or running.
    void expectNothingHeld() {
        EXPECT_EQ(notified, 1);
        EXPECT_EQ(manager().doneNotifyPending, 0);
        EXPECT_EQ(manager().countRunningDiskActions(), 0u);
        for (CfgArray* array = manager().arrayFirst; array != nullptr; array = array->next) {
            EXPECT_EQ(array->volumeActionsRunning, 0u);
            EXPECT_FALSE(array->semaphore.isHolder(&array->cfgActionsReq));
            EXPECT_FALSE(array->semaphore.isPending(&array->cfgActionsReq));
        }
    }

    const std::vector<std::string> serials{"EIGHTEEN-A", "EIGHTEEN-B"};
    int notified = 0;
};

// Every policy the action takes is done, and without a cache the engine's
// policy reads as never.
TEST_F(ActionEighteenTest, TheSpinDownPolicyIsTakenAndReadsAsNeverWithoutACache) {
    bringUpPair(0, 2);
    ASSERT_FALSE(HasFatalFailure());
    for (ULONG policy : {0u, 60u, 600u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("policy " + std::to_string(policy));
        harness().runOnWorker([&] { engine().QobParam24 = 7; });
        EXPECT_EQ(runVolumeAction(kSpinDownPolicy, policy), 0u);
        EXPECT_EQ(manager().findCfgRaidDev(kName)->actionResult, ConfigResult::Ok);
        EXPECT_EQ(manager().lastResult, ConfigResult::Ok);
        expectNothingHeld();
        EXPECT_EQ(engine().QobParam24, 0xFFFFFFFFu);
    }
    EXPECT_FALSE(aborted());
}

// The array's only member left: the volume it cannot serve alone is deleted
// (its data is not wiped) and the disk is a disk of its own, after a
// restart too.
TEST_F(ActionEighteenTest, TheOnlyMemberLeftTakesTheArraysVolumesWithIt) {
    bringUpPair(1, 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(engine().findRaidDev(kName)->volume->lowMap->state, kRaidMapDegraded);
    std::vector<UCHAR> start(16 * 512);
    harness().disk(0).store().read(0, 16, start);

    EXPECT_EQ(runDiskAction(serials[0], kLeaveArray), 0u);
    CfgDisk* disk = cfg(serials[0]);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->actionResult, ConfigResult::Ok);
    expectNothingHeld();
    EXPECT_EQ(engine().findRaidDev(kName), nullptr);
    EXPECT_EQ(manager().findCfgRaidDev(kName), nullptr);
    EXPECT_EQ(disk->array, nullptr);
    EXPECT_EQ(disk->diskFlags() & DiskFlag::Configured, 0u);
    EXPECT_EQ(manager().arrayFirst, nullptr);
    std::vector<UCHAR> after(16 * 512);
    harness().disk(0).store().read(0, 16, after);
    EXPECT_EQ(after, start) << "the volume's data is not wiped";

    restart({serials[0]});
    EXPECT_EQ(engine().findRaidDev(kName), nullptr);
    EXPECT_EQ(manager().arrayFirst, nullptr);
    ASSERT_NE(cfg(serials[0]), nullptr);
    EXPECT_EQ(cfg(serials[0])->array, nullptr);
    EXPECT_FALSE(aborted());
}

// One of two present members: refused (13) while the volume maps it, as the
// rebuild check relies on for a member found at a failed member's place;
// the volume and both disks stay as they were.
TEST_F(ActionEighteenTest, AMemberOfSeveralPresentOnesIsRefusedWhileVolumesMapIt) {
    bringUpPair(1, 2);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<UCHAR> image0 = readImage(0);
    const std::vector<UCHAR> image1 = readImage(1);
    EXPECT_EQ(runDiskAction(serials[0], kLeaveArray), static_cast<ULONG>(ConfigResult::ArrayNotStable));
    EXPECT_EQ(cfg(serials[0])->actionResult, ConfigResult::ArrayNotStable);
    expectNothingHeld();
    ASSERT_NE(engine().findRaidDev(kName), nullptr);
    EXPECT_EQ(engine().findRaidDev(kName)->volume->lowMap->state, kRaidMapNormal);
    EXPECT_NE(cfg(serials[0])->array, nullptr);
    EXPECT_EQ(readImage(0), image0);
    EXPECT_EQ(readImage(1), image1);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
