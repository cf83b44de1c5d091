// The host services that act on the RAID port layer's targets, stacked under
// the volume port and StorPort: the adapter held powered while the engine
// takes units away and shows them again, and a volume's runtime power
// latency handed to StorPort for the unit the volume port exposes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "nt/pofx.h"
#include "nt/storportext.h"
#include "nt/unitcontrol.h"
#include "os/registry/Registry.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raidport/HostServices.h"
#include "raidport/Targets.h"
#include "tests/raidport/DeviceDouble.h"
#include "tests/raidport/RaidportFixture.h"
#include "volport/UnitPowerTable.h"

namespace {

using hbxos::StorPortAdapter;
using raidport::ReexposureHold;
using raidporttest::DeviceDouble;

constexpr std::array<uint8_t, 3> kAdapter = {0xFF, 0xFF, 0xFF};

class RaidportHostTest : public raidporttest::RaidportTest {
protected:
    // A failed ASSERT leaves the test body before end() runs, so a hold still standing is dropped
    // here as well. raid_ is null if begin() was not reached.
    ~RaidportHostTest() override {
        if (raid_ != nullptr) raidport::clearReexposureHold(raid_);
    }

    // Each test goes through this before it touches raid_, which is fetched once start() has run.
    // The OS level saved here is the one end() puts back.
    StorPortAdapter& begin() {
        StorPortAdapter& a = start();
        raid_ = raid();
        // RAID targets serve no reads here: below OS level 3 the volume port
        // shows every unit without reading its record.
        savedOsLevel = port(a)->context->osLevel;
        port(a)->context->osLevel = 2;
        return a;
    }
    void end(StorPortAdapter& a) {
        raidport::clearReexposureHold(raid_);
        port(a)->context->osLevel = savedOsLevel;
        removeAdapter(a);
    }
    // The clock counts in units of 100 ns, so this is at most 50 simulated seconds; it returns
    // sooner once nothing is left to run.
    void settle() { machine.runUntilIdle(machine.now() + 50 * 10'000'000ll); }

    // Registers the adapter (null) or a unit with the runtime power framework, as the volume port would.
    void registerPower(StorPortAdapter& a, STOR_ADDRESS* address) {
        STOR_POFX_DEVICE device{1, sizeof(STOR_POFX_DEVICE), 1, 0};
        ASSERT_EQ(port(a)->powerTable.initializePoFxPower(address, &device, nullptr), STOR_STATUS_SUCCESS);
    }
    // The adapter's references less those the discoveries of the volume port
    // and of this layer hold while they run.
    int64_t adapterReferences(StorPortAdapter& a) {
        // Those passing references may be held at one sample and gone at the next, so raw counts
        // cannot be compared. With 3 active, one of them held for discovery and none for the other
        // two, the result is 2.
        return a.poFx[kAdapter].active - port(a)->adapterReferenceAtDiscovery -
               port(a)->adapterReferenceAtRegistration - raid_->adapterPowerReference;
    }

    // Builds a bare volume record in the simulated machine's memory. It has no target until
    // raidTarget() is called for it, which is how the tests get a volume the RAID port layer does
    // not know.
    RaidDev* volume(UCHAR path, UCHAR target, LONG ordinal) {
        if (bareEngine == nullptr) {
            bareEngine = new (machine.allocateBuffer(sizeof(RaidQob), alignof(RaidQob))) RaidQob(nullptr);
        }
        auto* raidDev = new (machine.allocateBuffer(sizeof(RaidDev), alignof(RaidDev))) RaidDev(bareEngine, ordinal, nullptr);
        raidDev->path = path;
        raidDev->target = target;
        raidDev->lun = 0;
        std::strncpy(raidDev->name, "Volume", sizeof(raidDev->name) - 1);
        raidDev->capacity = 4096;
        return raidDev;
    }
    // The addresses go over as one flat byte array, three bytes a member in the order path,
    // target, lun: members 0/1/0 and 0/2/0 become {0, 1, 0, 0, 2, 0}. The count passed beside it
    // is of members, here 2, not of bytes.
    bool raidTarget(RaidDev* raidDev, std::initializer_list<DeviceDouble*> members, bool hidden = false) {
        std::vector<UCHAR> addresses;
        for (DeviceDouble* d : members) addresses.insert(addresses.end(), {d->at.path, d->at.target, d->at.lun});
        host::TargetDescription description{raidDev->capacity, 512, 0x20000};
        return raid_->createRaidTarget(raidDev, &description, static_cast<ULONG>(members.size()), addresses.data(),
                                       hidden, nullptr, nullptr);
    }

    raidport::Raidport* raid_ = nullptr;
    RaidQob* bareEngine = nullptr;
    LONG savedOsLevel = 0;
};

// The hold waits for the deleted volume's members: removal sets the number left to 2, and the hold
// ends when both have been shown again as passthrough disks. The adapter reference lasts as long
// as the hold, so it spans both reappearances.
TEST_F(RaidportHostTest, ADeletedVolumeHoldsTheAdapterUntilItsLastMemberIsShownAgain) {
    StorPortAdapter& a = begin();
    registerPower(a, nullptr);
    DeviceDouble member1(0, 1, 0), member2(0, 2, 0), loner(0, 3, 0);
    RaidDev* stripe = volume(0, 5, 0);
    ASSERT_TRUE(raidTarget(stripe, {&member1, &member2}));
    settle();
    // Sampled after settle(), when the work begun by registration and target creation has run out,
    // so a later difference comes from the hold.
    const int64_t before = adapterReferences(a);

    // A second argument of 0 goes with a volume's RaidDev as the handle; the tests pass 1 with a
    // device's engine handle. The target stays at its address as an empty one rather than
    // vanishing.
    raidport::logicalDeviceRemoved(raid_, 0, stripe, nullptr, nullptr);
    EXPECT_EQ(raid_->findTarget(0, 5, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    EXPECT_EQ(raidport::reexposureHold(raid_), ReexposureHold::Volume);
    EXPECT_EQ(raidport::reexposureMembersLeft(raid_), 2u);
    EXPECT_EQ(adapterReferences(a), before + 1);

    ASSERT_TRUE(raid_->createPassthroughTarget(&member1));
    EXPECT_EQ(raidport::reexposureHold(raid_), ReexposureHold::Volume);
    EXPECT_EQ(adapterReferences(a), before + 1) << "one member is still to come";
    ASSERT_TRUE(raid_->createPassthroughTarget(&member2));
    EXPECT_EQ(raidport::reexposureHold(raid_), ReexposureHold::None);
    EXPECT_EQ(adapterReferences(a), before) << "the hold's one reference is given back once";
    // Disks shown later have nothing to do with a hold.
    ASSERT_TRUE(raid_->createPassthroughTarget(&loner));
    EXPECT_EQ(adapterReferences(a), before);
    settle();
    end(a);
}

// A replaced device is released by another event than a deleted volume: not by members reappearing
// but by the power information of the RAID target that takes the address over. Creating that
// target is not enough by itself.
TEST_F(RaidportHostTest, AReplacedDeviceHoldsTheAdapterUntilTheRaidTargetRegistersItsPower) {
    StorPortAdapter& a = begin();
    registerPower(a, nullptr);
    DeviceDouble member1(0, 1, 0), member2(0, 2, 0);
    ASSERT_TRUE(raid_->createPassthroughTarget(&member1));
    ASSERT_TRUE(raid_->createPassthroughTarget(&member2));
    settle();
    const int64_t before = adapterReferences(a);

    raidport::logicalDeviceRemoved(raid_, 1, member1.engineHandle(), nullptr, nullptr);
    EXPECT_EQ(raid_->findTarget(0, 1, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    EXPECT_EQ(raidport::reexposureHold(raid_), ReexposureHold::Device);
    EXPECT_EQ(adapterReferences(a), before + 1);
    // A second device under the same hold takes no second reference.
    raidport::logicalDeviceRemoved(raid_, 1, member2.engineHandle(), nullptr, nullptr);
    EXPECT_EQ(raid_->findTarget(0, 2, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    EXPECT_EQ(adapterReferences(a), before + 1);

    RaidDev* mirror = volume(0, 1, 1);
    ASSERT_TRUE(raidTarget(mirror, {&member1, &member2}));
    EXPECT_EQ(raidport::reexposureHold(raid_), ReexposureHold::Device) << "until its power information arrives";
    STOR_ADDRESS_BTL8 unit = makeBtl8Address(0, 1, 0);
    // Laid out by hand for ScsiUnitPoFxPowerInfo: two 4-byte fields, an 8-byte pointer and one
    // byte padded to 8 make up the 24 given as Size.
    struct {
        ULONG Version;
        ULONG Size;
        STOR_ADDRESS* Address;
        BOOLEAN IdlePowerEnabled;
    } info{1, 24, reinterpret_cast<STOR_ADDRESS*>(&unit), 1};
    raid_->findTarget(0, 1, 0)->unitControl(ScsiUnitPoFxPowerInfo, &info);
    EXPECT_EQ(raidport::reexposureHold(raid_), ReexposureHold::None);
    EXPECT_EQ(adapterReferences(a), before);
    settle();
    end(a);
}

TEST_F(RaidportHostTest, AVolumeWithoutARaidTargetTakesNoHoldAndKeepsNoReference) {
    StorPortAdapter& a = begin();
    registerPower(a, nullptr);
    settle();
    const int64_t before = adapterReferences(a);
    // No target is created for this volume, so the removal finds nothing at 0/9/0 whose members
    // could come back, and a hold taken here would have no event to end it.
    RaidDev* nowhere = volume(0, 9, 3);
    raidport::logicalDeviceRemoved(raid_, 0, nowhere, nullptr, nullptr);
    EXPECT_EQ(raidport::reexposureHold(raid_), ReexposureHold::None);
    EXPECT_EQ(adapterReferences(a), before);
    end(a);
}

TEST_F(RaidportHostTest, AVolumesLatencyReachesStorPortForItsExposedUnitOnly) {
    StorPortAdapter& a = begin();
    DeviceDouble member1(0, 1, 0), member2(0, 2, 0);
    RaidDev* shown = volume(0, 5, 0);
    RaidDev* hidden = volume(0, 6, 1);
    RaidDev* none = volume(0, 7, 2);
    ASSERT_TRUE(raidTarget(shown, {&member1, &member2}));
    ASSERT_TRUE(raidTarget(hidden, {&member1}, true));
    settle();
    UCHAR path = 0, target = 5, lun = 0;
    // The address is passed by pointer and read back afterwards: the checks below use what the
    // volume port leaves in the three variables, not the volume's own 0/5/0.
    ASSERT_EQ(port(a)->translateUnitAddress(&path, &target, &lun), 0u) << "the volume port shows the volume";
    STOR_ADDRESS_BTL8 unit = makeBtl8Address(path, target, lun);
    registerPower(a, reinterpret_cast<STOR_ADDRESS*>(&unit));
    // Raised only now: the unit had to be shown under level 2, while the latency is passed on to
    // StorPort at level 3.
    port(a)->context->osLevel = 3;

    struct Case {
        const char* what;
        RaidDev* raidDev;
        ULONG64 latency;
        ULONG status;
        bool recorded;
    };
    // Latency 0 is a value like any other and must be recorded. The two refused rows differ in
    // reason: one volume has a target without a unit, the other has no target at all.
    const Case cases[] = {
        {"a shown volume", shown, 1234567, STOR_STATUS_SUCCESS, true},
        {"a shown volume that must not idle", shown, 0, STOR_STATUS_SUCCESS, true},
        {"a hidden volume no unit shows", hidden, 99, STOR_STATUS_INVALID_PARAMETER, false},
        {"a volume without a target", none, 99, STOR_STATUS_INVALID_PARAMETER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.componentLatencies.clear();
        EXPECT_EQ(raidport::setComponentLatency(raid_, c.raidDev, c.latency), c.status);
        ASSERT_EQ(a.componentLatencies.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(a.componentLatencies[0].address, (hbxos::UnitAddress{path, target, lun}));
            EXPECT_EQ(a.componentLatencies[0].component, 0u);
            EXPECT_EQ(a.componentLatencies[0].latency, c.latency);
        }
    }
    // Below OS level 3 there is no runtime power framework to tell.
    port(a)->context->osLevel = 2;
    a.componentLatencies.clear();
    EXPECT_EQ(raidport::setComponentLatency(raid_, shown, 5), STOR_STATUS_SUCCESS);
    EXPECT_TRUE(a.componentLatencies.empty());
    end(a);
}

// The engine's table of services, as the layer installs it with the engine.
class EngineServicesTest : public RaidportHostTest {
protected:
    // The start routine is set without naming a port, so it would outlast this test's adapter. The
    // destructor clears it even when a test stops at a failed ASSERT.
    ~EngineServicesTest() override { raidport::setStartDiskIo(nullptr); }
    StorPortAdapter& beginWithEngine() {
        raidport::setStartDiskIo(&raidporttest::MemberRequests::start);
        StorPortAdapter& a = begin();
        settle();
        return a;
    }
    void endWithEngine(StorPortAdapter& a) {
        raid_->scanner = nullptr;
        raid_->stopEngine();
        end(a);
    }
};

TEST_F(EngineServicesTest, EngineParametersAreReadByTheirNamesAndUnnamedOnesByNumber) {
    StorPortAdapter& a = beginWithEngine();
    ASSERT_NE(raid_->qob, nullptr);
    ::Raidport* host = raid_->qob->host();
    hbxos::Registry& registry = hbxos::Registry::current();
    // Where the named runs of the table begin and end, and the unnamed gaps between.
    struct Parameter {
        ULONG index;
        const char* name;
    };
    // Both sides of each edge are listed: 22 has a name, 23 falls back to QobParam23, 26 has a
    // name again. 1000 lies far past the last named entry here.
    const Parameter parameters[] = {
        {0, "NvCacheMaxBlocks"},
        {14, "TimerMsecsPerTick"},
        {22, "NvPowerCleanAreaPlaySizeKB"},
        {23, "QobParam23"},
        {25, "QobParam25"},
        {26, "CsQelAggressiveCleanAreaSize"},
        {27, "CsQelCacheCleaningD3Timeout"},
        {28, "QobParam28"},
        {54, "QobParam54"},
        {55, "EventQueueDwellAc"},
        {59, "AggrDisable"},
        {65, "AggrUseSlowFirstWr"},
        {66, "SlcAvailabilityFlushThresholdInPercent"},
        {67, "QobParam67"},
        {1000, "QobParam1000"},
    };
    // The fifteen parameters get 501 to 515, all different, so a value fetched under a neighbour's
    // name is noticed.
    ULONG value = 500;
    for (const Parameter& p : parameters) {
        registry.setDword(registry.adapterParametersKey(true), p.name, ++value);
    }
    value = 500;
    for (const Parameter& p : parameters) {
        SCOPED_TRACE(p.name);
        // Neither this 0 nor the 7 passed in the call lies between 501 and 515, so neither can
        // pass for a stored value.
        ULONG read = 0;
        host::readEngineParameter(host, p.index, &read, 7);
        EXPECT_EQ(read, ++value);
    }
    endWithEngine(a);
}

TEST_F(EngineServicesTest, TheEnginesCallsReachTheseServices) {
    StorPortAdapter& a = beginWithEngine();
    ASSERT_NE(raid_->qob, nullptr);
    ::Raidport* host = raid_->qob->host();
    registerPower(a, nullptr);

    // Member requests here are not the transport's: its devices cannot be read.
    DeviceDouble member1(0, 1, 0), member2(0, 2, 0);
    ULONG64 highest = 99;
    UCHAR kind = 9;
    LONG count = 9;
    EXPECT_EQ(host::readPartitionExtent(&highest, member1.engineHandle(), &kind, &count),
              raidport::kPartitionTableUnread);
    EXPECT_EQ(highest, 0u);
    EXPECT_EQ(kind, raidport::kPartitionKindNone);

    RaidDev* stripe = volume(0, 5, 0);
    ASSERT_TRUE(raidTarget(stripe, {&member1, &member2}));
    settle();
    UCHAR path = 0, target = 5, lun = 0;
    ASSERT_EQ(port(a)->translateUnitAddress(&path, &target, &lun), 0u);
    STOR_ADDRESS_BTL8 unit = makeBtl8Address(path, target, lun);
    registerPower(a, reinterpret_cast<STOR_ADDRESS*>(&unit));
    port(a)->context->osLevel = 3;
    a.componentLatencies.clear();
    host::setComponentLatency(host, stripe, 4321);
    ASSERT_EQ(a.componentLatencies.size(), 1u);
    EXPECT_EQ(a.componentLatencies[0].latency, 4321u);
    port(a)->context->osLevel = 2;

    const int64_t before = adapterReferences(a);
    // The lambda below captures nothing, so the counter it raises has to be static. The separate
    // reset keeps a repeated run of the test in the same process from starting at the old count.
    static int removed = 0;
    removed = 0;
    QobEvent done{[](void*, ULONG_PTR) { ++removed; }, nullptr, 0};
    host::logicalDeviceRemoved(0, stripe, host, &done);
    EXPECT_EQ(raidport::reexposureHold(raid_), ReexposureHold::Volume);
    EXPECT_EQ(adapterReferences(a), before + 1);
    // The event is waited for, up to one simulated second, while the hold is already in place when
    // the call returns.
    machine.runUntil([] { return removed == 1; }, machine.now() + 10'000'000);
    EXPECT_EQ(removed, 1) << "the engine hears the volume's target is gone";
    endWithEngine(a);
}

}  // namespace
