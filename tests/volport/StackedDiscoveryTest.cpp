// Discovery through the RAID port layer over the scripted miniport, under the
// stand-in StorPort: targets that come and go, and a target-set change that
// answers REPORT LUNS with BUSY for a while or for good.
#include <gtest/gtest.h>

#include "raidport/Raidport.h"
#include "tests/raidport/ScriptedMiniport.h"
#include "tests/volport/VolPortFixture.h"
#include "tests/common/KernelStackCall.h"

namespace {

using namespace volporttest;

class StackedDiscoveryTest : public VolPortTest {
protected:
    StackedDiscoveryTest() { miniport::script() = miniport::Script{}; }
    ~StackedDiscoveryTest() override { raidport::setLowerPortDriverEntry(nullptr); }

    StorPortAdapter& start() {
        raidport::setLowerPortDriverEntry(miniport::driverEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.deviceId = contexttest::kRemapDevice;
        r.bus = contexttest::kBus;
        r.slot = contexttest::kSlot;
        StorPortAdapter& a = StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        settle(a);
        return a;
    }

    static std::vector<hbxos::UnitAddress> shown(StorPortAdapter& a) {
        std::vector<hbxos::UnitAddress> out;
        for (const auto& u : a.units()) out.push_back(u.address);
        return out;
    }

    static void addDisk(UCHAR p, UCHAR t, UCHAR l) {
        miniport::script().units[UnitAddressKey::make(p, t, l).value()] = {};
    }
};

TEST_F(StackedDiscoveryTest, ATargetRemovedBetweenTwoScansDisappearsWithOneBusChange) {
    addDisk(0, 1, 0);
    addDisk(1, 2, 0);
    StorPortAdapter& a = start();
    VolPort* vp = port(a);
    ASSERT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}, {1, 2, 0}}));
    EXPECT_STREQ(vp->findUnit(UnitAddressKey::make(1, 2, 0))->identifier, "SER2");
    const ULONG busChanges = vp->busChanges;
    ASSERT_TRUE(miniport::raidportOf()->deleteTarget(UnitAddressKey::make(1, 2, 0)));
    settle(a);
    EXPECT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}}));
    EXPECT_EQ(vp->findUnit(UnitAddressKey::make(1, 2, 0)), nullptr);
    EXPECT_EQ(vp->busChanges, busChanges + 1);
    removeAdapter(a);
}

TEST_F(StackedDiscoveryTest, AScanMeetingATargetSetChangeWaitsForItOrGivesUpAndComesBack) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    VolPort* vp = port(a);
    raidport::Raidport* rp = miniport::raidportOf();

    // A change that closes after 100 ms: the scan waits it out and loses nothing.
    rp->beginTargetSetChange();
    rp->busChanged(0);  // a target appeared or went, as the layer announces it
    machine.advance(100 * 10'000LL);
    EXPECT_EQ(vp->currentState(), volport::VolPortState::Enumerating);
    rp->endTargetSetChange();
    settle(a);
    EXPECT_NE(vp->findVolume(UnitAddressKey::make(0, 1, 0)), nullptr);
    EXPECT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}}));

    // A change that does not close: the adapter is Ready again within about a second, without
    // the units it could not see; the bus change of the change's end brings them back.
    rp->beginTargetSetChange();
    const int64_t begun = machine.now();
    rp->busChanged(0);  // a target appeared or went, as the layer announces it
    machine.runUntil([&] { return vp->isReady(); }, 5'000 * 10'000LL);
    ASSERT_TRUE(vp->isReady());
    EXPECT_LT(machine.now() - begun, 1'500 * 10'000LL);
    EXPECT_EQ(vp->findUnit(UnitAddressKey::make(0, 1, 0)), nullptr);
    rp->endTargetSetChange();
    rp->busChanged(0);  // a target appeared or went, as the layer announces it
    settle(a);
    EXPECT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}}));
    removeAdapter(a);
}

}  // namespace
