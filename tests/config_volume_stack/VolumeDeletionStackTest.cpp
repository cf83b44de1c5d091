// A volume deleted through its volume action on the whole stack: the engine
// removes its RAID target through the RAID port layer, which takes it out of
// the target map and tells StorPort of one bus change; the class layer loses
// the unit, the members keep a one-disk image each, and nothing stays held.
#include <gtest/gtest.h>

#include <cstring>

#include "os/storport/StorPort.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbParser.h"
#include "raid/volume/RaidDev.h"
#include "raidport/HostServices.h"
#include "raidport/Raidport.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "transport/HostIoRequest.h"

namespace {

using hbxos::StorPortAdapter;

class VolumeDeletionStackTest : public stacktest::ScriptedStackFixture {
protected:
    StorPortAdapter& start() {
        raidport::setStartDiskIo(&transport::startDiskIo);
        StorPortAdapter& a = addAdapter();
        settleAll(a);
        return a;
    }
    void settleAll(StorPortAdapter& a) {
        machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                         60 * 10'000'000ll);
        settle(a);
    }
    static RaidDev* stripe() { return named("Stripe"); }
    static RaidDev* named(const char* name) {
        RaidQob* qob = raid()->qob;
        return qob != nullptr ? qob->findRaidDev(name) : nullptr;
    }
    // Two members whose metadata holds "Stripe" and, after it, "Other".
    void addTwoVolumeMembers() {
        addDisk(0, 1, 0, "MEMBER-A", kMemberSectors * 512);
        addDisk(0, 2, 0, "MEMBER-B", kMemberSectors * 512);
        TestArray array;
        array.disks.push_back(testDisk("MEMBER-A", kMemberSectors, 0x000100));
        array.disks.push_back(testDisk("MEMBER-B", kMemberSectors, 0x000200));
        constexpr ULONG64 kPer = kStripePerMember / 2;
        array.devs.push_back(testDev("Stripe", kPer * 2, testMap(0, 2, 128, kPer)));
        MpbMapRecord second = testMap(0, 2, 128, kPer);
        second.firstLba = kPer;
        array.devs.push_back(testDev("Other", kPer * 2, second));
        const std::vector<UCHAR> arranged = memberImage(array);
        ASSERT_FALSE(arranged.empty());
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        for (auto& store : stores_) {
            ASSERT_EQ(store->write(kMemberSectors - 1 - sectors, sectors, arranged).status,
                      hbxhw::media::Status::Ok);
        }
    }
    static void deleteStripe(void* engine, ULONG_PTR) {
        RaidCfgMgr* manager = static_cast<RaidQob*>(engine)->raidCfgMgr;
        CfgRaidDev* volume = manager->findCfgRaidDev("Stripe");
        ASSERT_NE(volume, nullptr);
        volume->pendingAction = 1;
        manager->setCfgActionsDoneNotify(&done, nullptr, 0);
        EXPECT_EQ(manager->triggerVolumeActions(), 0u);
    }
    static void done(void*, ULONG_PTR) { ++notified; }
    static inline int notified = 0;
};

TEST_F(VolumeDeletionStackTest, TheTargetGoesWithOneBusChangeAndNothingStaysHeld) {
    notified = 0;
    scantest::script().buses = 2;  // behind the remapping controller the volume is shown on path 1
    addRaid0Members();
    StorPortAdapter& a = start();
    ASSERT_NE(stripe(), nullptr);
    machine.runUntil([&] { return a.units().size() == 1; }, 10 * 10'000'000ll);
    ASSERT_EQ(a.units().size(), 1u);
    RaidDev* volume = stripe();
    // Looked up, not held: a hold would outlive the adapter's extension the target lies in.
    ASSERT_NE(raid()->findTargetByRaidDev(volume), nullptr);
    const uint64_t enumerationsBefore = a.enumerations;

    raid()->postToEngine(QobEvent{&deleteStripe, raid()->qob, 0});
    machine.runUntil([&] { return notified != 0; }, 60 * 10'000'000ll);
    settleAll(a);

    EXPECT_EQ(notified, 1);
    EXPECT_EQ(stripe(), nullptr);
    EXPECT_EQ(raid()->findTargetByRaidDev(volume), nullptr);
    EXPECT_EQ(raidport::reexposureHold(raid()), raidport::ReexposureHold::None)
        << "both members came back as disks of their own";
    // The class layer sees the two members where the volume was.
    ASSERT_EQ(a.units().size(), 2u);
    for (const auto& unit : a.units()) {
        EXPECT_EQ(unit.address.path, 0) << "a member's own address, not the volume's";
    }
    EXPECT_GE(a.enumerations - enumerationsBefore, 1u);
    // The members' metadata is erased: nothing of the array is left to find.
    for (auto& store : stores_) {
        std::vector<UCHAR> anchor(kSectorSize);
        store->read(kMemberSectors - 2, 1, anchor);
        EXPECT_FALSE(Mpb::hasSignature(anchor.data()));
    }
    removeAdapter(a);
}

TEST_F(VolumeDeletionStackTest, AVolumeDeletedBesideAnotherEndsItsHoldAndTheOtherStays) {
    notified = 0;
    scantest::script().buses = 2;
    addTwoVolumeMembers();
    ASSERT_FALSE(HasFatalFailure());
    StorPortAdapter& a = start();
    machine.runUntil([&] { return a.units().size() == 2; }, 10 * 10'000'000ll);
    ASSERT_EQ(a.units().size(), 2u);
    RaidDev* volume = stripe();
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(named("Other"), nullptr);
    auto otherTarget = raid()->findTargetByRaidDev(named("Other"));
    ASSERT_NE(otherTarget, nullptr);

    raid()->postToEngine(QobEvent{&deleteStripe, raid()->qob, 0});
    machine.runUntil([&] { return notified != 0; }, 60 * 10'000'000ll);
    settleAll(a);

    EXPECT_EQ(notified, 1);
    EXPECT_EQ(stripe(), nullptr);
    EXPECT_EQ(raid()->findTargetByRaidDev(volume), nullptr);
    EXPECT_EQ(raidport::reexposureHold(raid()), raidport::ReexposureHold::None)
        << "the members stay in their array: nothing is left to wait for";
    ASSERT_NE(named("Other"), nullptr);
    EXPECT_EQ(raid()->findTargetByRaidDev(named("Other")), otherTarget);
    otherTarget.reset();  // before the adapter, and the extension the target lies in, go
    ASSERT_EQ(a.units().size(), 1u);
    removeAdapter(a);
}

}  // namespace
