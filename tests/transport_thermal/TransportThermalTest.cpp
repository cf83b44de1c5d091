// The thermal management of a hybrid module through the stacked layers: the
// pairing of the module's functions at the end of a bus scan, each side's
// thresholds programmed and read back into its zone boundaries, the
// temperature event and readings, the zones and the thresholds of each zone,
// and the RAID volume on the module hearing the zone changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raidport/Raidport.h"
#include "raidport/Targets.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "transport/CommandRequest.h"
#include "transport/HostIoRequest.h"
#include "transport/TransportDevice.h"
#include "transport_scan/ScanChild.h"
#include "transport_thermal/ThermalChild.h"

namespace {

using hbxos::StorPortAdapter;
using thermaltest::ModuleFunction;
using thermaltest::Programmed;

constexpr USHORT kPairModule = 0x0A54;  // the module whose NAND side carries the pair's values
constexpr USHORT kOtherModule = 0x2520;
constexpr USHORT kNuvellSide = 0x0911;
constexpr USHORT kNandSide = 0x0912;
constexpr USHORT kNotAModule = 0x1234;
constexpr int64_t kMs = 10'000;

class TransportThermalTest : public stacktest::ScriptedStackFixture {
protected:
    // An NVMe function of a module at 0:t:0.
    ModuleFunction& addFunction(UCHAR t, USHORT id, USHORT second, const char* serial = nullptr) {
        scantest::ChildUnit& u =
            addDisk(0, t, 0, serial != nullptr ? serial : "FUNCTION-" + std::to_string(t), 1u << 20);
        u.nvme = true;
        u.ata = false;
        u.pciDeviceId = id;
        u.secondId = second;
        return child.at(0, t, 0);
    }

    void TearDown() override {
        if (adapter_ != nullptr) removeAdapter(*adapter_);
    }

    StorPortAdapter& start(size_t units) {
        StorPortAdapter& a = addAdapter();
        adapter_ = &a;
        machine.runUntil([&] { return a.units().size() == units; }, 60 * 1000 * kMs);
        settle(a);
        machine.runUntilIdle(10 * kMs);
        return a;
    }

    static TransportDevice* device(UCHAR t) { return raid()->transport.findDevice(0, t, 0); }
    static ThermalSide& side(ULONG s) { return raid()->thermal.sides[s]; }

    // Unit power D0 as StorPort sends it; the thresholds follow 5 s later.
    void powerUp(TransportDevice* d) {
        STOR_UNIT_CONTROL_POWER power{};
        power.PowerState = StorPowerDeviceD0;
        d->unitControl(ScsiUnitPower, &power);
        settleFor(5100);
    }

    void settleFor(int64_t ms) {
        machine.advance(ms * kMs);
        machine.runUntilIdle(10 * kMs);
    }

    // The module raises its temperature event with this reading.
    void reading(ModuleFunction& f, LONG celsius) {
        f.compositeKelvin = static_cast<USHORT>(celsius + 273);
        ASSERT_NE(f.callback, nullptr);
        f.callback(f.callbackContext);
        machine.runUntilIdle(10 * kMs);
    }

    // The module with its NAND side (the pair's reference) at 0:2:0 and its cache side at 0:1:0.
    void addModule(UCHAR referenceByte3335 = 0x0E) {
        addFunction(1, kPairModule, kNuvellSide);
        addFunction(2, kPairModule, kNandSide).vendorByte3335 = referenceByte3335;
    }

    size_t arrivalsOf(ULONG code, UCHAR t) const {
        size_t n = 0;
        for (const auto& a : child.arrivals) n += a.code == code && a.at == UnitAddressKey::make(0, t, 0);
        return n;
    }

    thermaltest::ThermalChild child;
    StorPortAdapter* adapter_ = nullptr;
};

// ---------------------------------------------------------------- pairing

TEST_F(TransportThermalTest, EveryModuleFunctionTakesThePairReferencesFlagsAndCapability) {
    // Reference bits: flag A (bit 1) set, flag B (bit 2) clear, thermal management (bit 3) set.
    addFunction(1, kPairModule, kNuvellSide).vendorByte3335 = 0;
    addFunction(2, kPairModule, kNandSide).vendorByte3335 = 0x0A;
    addFunction(3, kOtherModule, kNuvellSide).vendorByte3335 = 0;
    addFunction(4, kNotAModule, kNandSide).vendorByte3335 = 0x08;
    start(4);
    std::vector<ULONG> flagged;
    for (const auto& arrival : child.arrivals) {
        if (arrival.code == 0xFFFF3BB8) flagged.push_back(arrival.at.target);
    }
    // Every module function once, in the order of the scan's report; never another device.
    EXPECT_EQ(flagged, (std::vector<ULONG>{1, 2, 3}));
    for (UCHAR t : {1, 2, 3}) {
        SCOPED_TRACE(static_cast<int>(t));
        // The first flag travels in the second byte.
        ASSERT_EQ(child.at(0, t, 0).partnerFlags.size(), 1u);
        EXPECT_EQ(child.at(0, t, 0).partnerFlags[0], (std::pair<UCHAR, UCHAR>{0, 1}));
        EXPECT_EQ(device(t)->thermalCapable, 1);
    }
    // Not a module function: keeps what its own data says, and gets nothing.
    EXPECT_TRUE(child.at(0, 4, 0).partnerFlags.empty());
    EXPECT_EQ(device(4)->thermalCapable, 1);
    EXPECT_EQ(raid()->thermal.enabled, 1);
    EXPECT_EQ(raid()->thermal.state, 0u);
}

TEST_F(TransportThermalTest, APairThatIsNotThermalCapableTurnsTheAdaptersThermalHandlingOff) {
    addModule(0x06);  // both flags, no thermal management
    start(2);
    EXPECT_EQ(raid()->thermal.enabled, 0);
    EXPECT_EQ(raid()->thermal.state, ThermalOff::NotCapable);
    EXPECT_EQ(raid()->thermal.offByPairing, 1);
    for (UCHAR t : {1, 2}) {
        EXPECT_EQ(device(t)->thermalCapable, 0);
        EXPECT_EQ(child.at(0, t, 0).partnerFlags, (std::vector<std::pair<UCHAR, UCHAR>>{{1, 1}}));
    }
    // The thresholds are never touched afterwards.
    powerUp(device(2));
    device(1)->applyThermalThresholds(false);
    machine.runUntilIdle(10 * kMs);
    EXPECT_EQ(arrivalsOf(0xE0003814, 1) + arrivalsOf(0xE0003814, 2), 0u);
    EXPECT_EQ(child.at(0, 2, 0).registrations, 0u);
}

TEST_F(TransportThermalTest, WithoutTheReferenceFunctionNothingIsPaired) {
    // A NAND side, but of another module than the pair's reference.
    addFunction(1, kOtherModule, kNuvellSide).vendorByte3335 = 0;
    addFunction(2, kOtherModule, kNandSide).vendorByte3335 = 0x08;
    start(2);
    EXPECT_TRUE(child.at(0, 1, 0).partnerFlags.empty());
    EXPECT_TRUE(child.at(0, 2, 0).partnerFlags.empty());
    EXPECT_EQ(device(1)->thermalCapable, 0);
    EXPECT_EQ(device(2)->thermalCapable, 1);
    EXPECT_EQ(raid()->thermal.enabled, 1);
}

// ---------------------------------------------------------------- thresholds

TEST_F(TransportThermalTest, ThresholdsAreWrittenOnlyWhenConfiguredAndReadBackIntoTheSidesEntries) {
    addModule();
    start(2);
    struct Case {
        const char* name;
        UCHAR target;
        ULONG sideIndex;
        LONG configured[2];
        std::vector<std::pair<ULONG, ULONG>> sets;  // what the drive sees: {TMT2, TMT1}
        LONG entries[4];
    } cases[] = {
        // Nothing configured: read only. NAND side: entry0 = TMT1 - 4, entry3 = 85 - 1.
        {"NAND side, nothing configured", 2, ThermalSideIndex::Nand, {0, 0}, {}, {66, 70, 80, 84}},
        // Cache side: entry0 = TMT1 - 2, entry3 = 85 + 1.
        {"cache side, nothing configured", 1, ThermalSideIndex::Nuvell, {0, 0}, {}, {68, 70, 80, 86}},
        {"NAND side, configured", 2, ThermalSideIndex::Nand, {60, 90}, {{90, 60}}, {56, 60, 90, 84}},
        {"cache side, configured", 1, ThermalSideIndex::Nuvell, {65, 75}, {{75, 65}}, {63, 65, 75, 86}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleFunction& f = child.at(0, c.target, 0);
        f.sets.clear();
        f.programmed.clear();
        const ULONG getsBefore = f.gets;
        side(c.sideIndex).configured[0] = c.configured[0];
        side(c.sideIndex).configured[1] = c.configured[1];
        // The NAND side through its D0 re-apply; the cache side as its volume re-arms it.
        if (c.target == 2) {
            powerUp(device(2));
        } else {
            device(1)->applyThermalThresholds(false);
            machine.runUntilIdle(10 * kMs);
        }
        EXPECT_EQ(f.sets, c.sets);
        EXPECT_EQ(f.gets, getsBefore + 1);
        for (int e = 0; e < 4; ++e) EXPECT_EQ(side(c.sideIndex).entry[e], c.entries[e]) << "entry" << e;
        EXPECT_EQ(side(c.sideIndex).device, device(c.target));
        EXPECT_EQ(device(c.target)->thermalApplied, 1);
        EXPECT_EQ(c.target == 2 ? device(2)->isNandSide : device(1)->isNuvellSide, 1);
        // Registered for the temperature event once; zone 0 programmed after each read.
        EXPECT_EQ(f.registrations, 1u);
        EXPECT_EQ(f.eventName, "Global\\0:" + std::to_string(c.target) + ":0_raidport");
        EXPECT_EQ(f.eventMask, 3u);
        EXPECT_EQ(f.callback, &TransportDevice::temperatureEvent);
        EXPECT_EQ(f.callbackContext, device(c.target));
        EXPECT_EQ(f.programmed, (std::vector<Programmed>{{348, static_cast<int16_t>(c.entries[1]), 1}, {348, 1, 0}}));
        EXPECT_EQ(device(c.target)->thermalZone, 0u);
        EXPECT_EQ(raid()->thermal.active, 1);
    }
}

TEST_F(TransportThermalTest, AFailedWriteIsFollowedByTheReadAndAFailedReadLeavesNoThresholds) {
    addModule();
    start(2);
    ModuleFunction& f = child.at(0, 2, 0);
    f.failSet = true;
    f.failGet = true;
    side(ThermalSideIndex::Nand).configured[0] = 60;
    side(ThermalSideIndex::Nand).configured[1] = 90;
    powerUp(device(2));
    EXPECT_EQ(f.sets.size(), 1u);
    EXPECT_EQ(f.gets, 1u);
    const ThermalSide& s = side(ThermalSideIndex::Nand);
    EXPECT_EQ(s.entry[0], 0x8000 - 4);
    EXPECT_EQ(s.entry[1], 0x8000);
    EXPECT_EQ(s.entry[2], 0x8000);
    EXPECT_EQ(s.entry[3], 84);
    // Zone 0 asks for 0x8000 as it stands; only the critical zone can still be reached.
    EXPECT_EQ(f.programmed, (std::vector<Programmed>{{348, static_cast<int16_t>(0x8000), 1}, {348, 1, 0}}));
    f.programmed.clear();
    reading(f, 83);
    EXPECT_EQ(device(2)->thermalZone, 0u);
    reading(f, 84);
    EXPECT_EQ(device(2)->thermalZone, 3u);
}

TEST_F(TransportThermalTest, WithoutPayloadBuffersTheStepsGoOnAsIfUnanswered) {
    addModule();
    start(2);
    ModuleFunction& f = child.at(0, 2, 0);
    machine.poolFaults().failTag = kIoctlBufferTag;
    powerUp(device(2));
    machine.poolFaults().failTag = 0;
    // Each request went in its reduced form, which the child refuses.
    EXPECT_EQ(arrivalsOf(0xE0003814, 2), 1u);
    EXPECT_EQ(arrivalsOf(0xF0000014, 2), 1u);
    EXPECT_EQ(f.registrations, 0u);
    EXPECT_EQ(side(ThermalSideIndex::Nand).entry[1], 0x8000);
    EXPECT_TRUE(f.programmed.empty());
    // The registration still counts: a later event (and reading) is evaluated.
    EXPECT_EQ(device(2)->eventRegistered, 1);
    f.compositeKelvin = 90 + 273;
    TransportDevice::temperatureEvent(device(2));
    machine.runUntilIdle(10 * kMs);
    EXPECT_EQ(device(2)->thermalZone, 3u);
    EXPECT_EQ(f.programmed, (std::vector<Programmed>{{348, 2 * 358 - 546, 1}, {348, static_cast<int16_t>(0x8000 - 4), 0}}));
    // A callback for a device that is not (or no longer) there is dropped.
    TransportDevice::temperatureEvent(&f);
    machine.runUntilIdle(10 * kMs);
    EXPECT_EQ(f.logReads, 1u);
}

TEST_F(TransportThermalTest, ARemovedFunctionLeavesNothingBehindForItsLateEvents) {
    addModule();
    StorPortAdapter& a = start(2);
    powerUp(device(2));
    ModuleFunction& f = child.at(0, 2, 0);
    ASSERT_EQ(side(ThermalSideIndex::Nand).device, device(2));
    raid()->thermal.pollPeriodMs = 1000;
    device(2)->throttleMode = 1;
    reading(f, 50);
    void* context = f.callbackContext;
    const ULONG reads = f.logReads;

    scantest::removeUnit(0, 2, 0);
    RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
    settle(a);
    machine.runUntil([&] { return a.units().size() == 1; }, 60 * 1000 * kMs);
    ASSERT_EQ(device(2), nullptr);
    EXPECT_EQ(side(ThermalSideIndex::Nand).device, nullptr);
    // The child's registration outlives the device: its event finds nothing, and no timer polls.
    f.callback(context);
    settleFor(5000);
    EXPECT_EQ(f.logReads, reads);
}

// ---------------------------------------------------------------- zones

TEST_F(TransportThermalTest, ReadingsMoveTheZoneAndEachZoneProgramsItsThresholds) {
    addModule();
    start(2);
    powerUp(device(2));
    ModuleFunction& f = child.at(0, 2, 0);
    // NAND side entries: 66, 70, 80, 84 (critical 358 K).
    raid()->thermal.returnMargin = 2;
    side(ThermalSideIndex::Nand).hysteresis2 = 1;
    struct Step {
        const char* name;
        LONG celsius;
        ULONG zone;
        std::vector<Programmed> programmed;  // none: the zone stayed
        UCHAR extraFlag;
    } steps[] = {
        {"below entry1: stays in 0", 69, 0, {}, 0},
        {"from 0 straight into 3", 90, 3, {{348, 2 * 358 - 546, 1}, {348, 66, 0}}, 1},
        {"cooler but above entry0 + margin: stays in 3", 68, 3, {}, 1},
        {"below entry0 + margin: straight back to 0", 67, 0, {{348, 70, 1}, {348, 1, 0}}, 0},
        {"entry1 reached: zone 1", 70, 1, {{348, 80, 1}, {348, 66, 0}}, 0},
        {"within the zone-2 hysteresis: zone 2", 79, 2, {{348, 84, 1}, {348, 66, 0}}, 0},
        {"back down to entry1: no change", 72, 2, {}, 0},
        {"entry3 reached: zone 3", 84, 3, {{348, 2 * 358 - 546, 1}, {348, 66, 0}}, 1},
        {"far below: zone 0", 40, 0, {{348, 70, 1}, {348, 1, 0}}, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        f.programmed.clear();
        const ULONG reads = f.logReads;
        reading(f, s.celsius);
        EXPECT_EQ(f.logReads, reads + 1);
        EXPECT_EQ(device(2)->temperature, s.celsius);
        EXPECT_EQ(device(2)->thermalZone, s.zone);
        EXPECT_EQ(f.programmed, s.programmed);
        EXPECT_EQ(raid()->thermal.extraFlag, s.extraFlag);
    }
}

TEST_F(TransportThermalTest, ReArmingReprogramsTheCurrentZoneAndOffHandlingRestoresTheCriticalLimit) {
    addModule();
    start(2);
    powerUp(device(2));
    ModuleFunction& f = child.at(0, 2, 0);
    reading(f, 90);
    ASSERT_EQ(device(2)->thermalZone, 3u);
    // The drive's thresholds moved; re-reading with re-arm keeps zone 3, programmed from twice the critical value.
    f.tmt1 = 60;
    f.programmed.clear();
    raid()->thermal.extraFlag = 0;
    device(2)->readThresholds(true);
    machine.runUntilIdle(10 * kMs);
    EXPECT_EQ(side(ThermalSideIndex::Nand).entry[0], 56);
    EXPECT_EQ(f.programmed, (std::vector<Programmed>{{348, 2 * 358, 1}, {348, 56, 0}}));
    EXPECT_EQ(raid()->thermal.extraFlag, 1);
    EXPECT_EQ(f.registrations, 1u);

    // Handling turned off: the next event puts the critical limit back once, and evaluates nothing.
    raid()->thermal.enabled = 0;
    f.programmed.clear();
    reading(f, 40);
    EXPECT_EQ(f.programmed, (std::vector<Programmed>{{348, 2 * 358 - 546, 1}, {348, 1, 0}}));
    EXPECT_EQ(device(2)->thermalZone, 3u);
    f.programmed.clear();
    reading(f, 40);
    EXPECT_TRUE(f.programmed.empty());
}

TEST_F(TransportThermalTest, TheTemperatureTimerPollsOnlyWhileTheQueueIsThrottled) {
    addModule();
    start(2);
    powerUp(device(2));
    ModuleFunction& f = child.at(0, 2, 0);
    raid()->thermal.pollPeriodMs = 1000;
    reading(f, 50);
    const ULONG idle = f.logReads;
    settleFor(5000);
    // The timer came due once and found the queue unthrottled: no reading, no new start.
    EXPECT_EQ(f.logReads, idle);
    device(2)->throttleMode = 1;
    reading(f, 50);
    const ULONG first = f.logReads;
    settleFor(5000);
    EXPECT_GE(f.logReads, first + 4);
    EXPECT_LE(f.logReads, first + 5);
    device(2)->throttleMode = 0;
    settleFor(1000);
    const ULONG stopped = f.logReads;
    settleFor(5000);
    EXPECT_EQ(f.logReads, stopped);
    // Without a poll period nothing polls even while throttled.
    raid()->thermal.pollPeriodMs = 0;
    device(2)->throttleMode = 2;
    reading(f, 50);
    const ULONG unpolled = f.logReads;
    settleFor(5000);
    EXPECT_EQ(f.logReads, unpolled);
}

TEST_F(TransportThermalTest, AFailedOrMissingReadingChangesNothing) {
    addModule();
    start(2);
    powerUp(device(2));
    ModuleFunction& f = child.at(0, 2, 0);
    f.failLog = true;
    f.programmed.clear();
    reading(f, 95);
    EXPECT_EQ(device(2)->thermalZone, 0u);
    EXPECT_TRUE(f.programmed.empty());
    // A request pool that is empty skips the read the same way.
    f.failLog = false;
    std::vector<void*> held;
    while (void* block = raid()->transport.allocRequestBlock()) held.push_back(block);
    f.callback(f.callbackContext);
    machine.runUntilIdle(10 * kMs);
    EXPECT_EQ(device(2)->thermalZone, 0u);
    for (void* block : held) raid()->transport.requestPool->free(block);
    reading(f, 95);
    EXPECT_EQ(device(2)->thermalZone, 3u);
}

// ---------------------------------------------------------------- the volume on the module

TEST_F(TransportThermalTest, AVolumeOnTheModuleHearsItsZoneChangesAndThrottlesItsMembers) {
    addRaid0Members();  // 0:1:0 and 0:2:0, the module's two functions
    for (UCHAR t : {1, 2}) {
        scantest::ChildUnit* u = scantest::unitAt(0, t, 0);
        u->nvme = true;
        u->ata = false;
        u->pciDeviceId = kPairModule;
        u->secondId = t == 1 ? kNuvellSide : kNandSide;
        child.at(0, t, 0);
    }
    raidport::setStartDiskIo(&transport::startDiskIo);
    StorPortAdapter& a = addAdapter();
    ASSERT_NE(raid()->qob, nullptr);
    machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                     60 * 1000 * kMs);
    settle(a);
    raidport::TargetRef volume = raid()->findRaidTargetOfMember(UnitAddressKey::make(0, 2, 0));
    ASSERT_EQ(volume->type(), raidport::RaidportTargetType_RaidTarget);
    // The volume is cached on the module's cache side; its member is the NAND side.
    raidport::ThermalDevice* members[] = {&device(2)->thermalView};
    volume->setThermalDevices(&device(1)->thermalView, members, 1);

    // The NAND side's D0: it hands its capability to its volume, which re-arms the cache side.
    powerUp(device(2));
    EXPECT_EQ(child.at(0, 1, 0).gets, 1u);
    EXPECT_EQ(child.at(0, 2, 0).gets, 1u);
    EXPECT_EQ(device(1)->throttleMode, 0u);

    ModuleFunction& cache = child.at(0, 1, 0);
    ModuleFunction& nand = child.at(0, 2, 0);
    // Cache side entries: 68, 70, 80, 86; NAND side: 66, 70, 80, 84.
    struct Step {
        const char* name;
        ModuleFunction* reporter;
        LONG celsius;
        ULONG cacheMode, memberMode;
        LONG throttled;
    } steps[] = {
        {"the cache side (found as the volume's thermal device) rises to 1", &cache, 72, 1, 1, 0},
        {"the member (found by its address) rises to 2", &nand, 81, 2, 2, 1},
        {"the cache side falls to 0 while the member is warm: nothing", &cache, 50, 2, 2, 1},
        {"the member falls to 0, the last one: released", &nand, 50, 0, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        reading(*s.reporter, s.celsius);
        EXPECT_EQ(device(1)->throttleMode, s.cacheMode);
        EXPECT_EQ(device(2)->throttleMode, s.memberMode);
        EXPECT_EQ(volume->thermalThrottled, s.throttled);
        EXPECT_EQ(volume->thermalState(UnitAddressKey::make(0, 2, 0)), s.cacheMode);
    }
    volume.reset();  // before the adapter, and the extension the target lies in, go
    raid()->stopEngine();
    removeAdapter(a);
}

// The cache's readiness names the cache device's unit: the volume takes that transport
// device's thermal side as its cache side and its members' as the ones it throttles.
TEST_F(TransportThermalTest, ACachedVolumeTakesItsCacheUnitsAndMembersThermalSidesFromTheTransport) {
    addRaid0Members();  // 0:1:0 and 0:2:0
    raidport::setStartDiskIo(&transport::startDiskIo);
    StorPortAdapter& a = addAdapter();
    ASSERT_NE(raid()->qob, nullptr);
    machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                     60 * 1000 * kMs);
    settle(a);
    raidport::TargetRef volume = raid()->findRaidTargetOfMember(UnitAddressKey::make(0, 2, 0));
    ASSERT_EQ(volume->type(), raidport::RaidportTargetType_RaidTarget);
    const UnitAddressKey cacheUnit = UnitAddressKey::make(0, 1, 0);
    static_cast<raidport::RaidTarget*>(volume.get())->attachCacheDevice(&cacheUnit);
    EXPECT_EQ(volume->cacheDevice, &device(1)->thermalView);
    ASSERT_EQ(volume->thermalMemberCount, 2u);
    EXPECT_EQ(volume->thermalMembers[0], &device(1)->thermalView);
    EXPECT_EQ(volume->thermalMembers[1], &device(2)->thermalView);
    volume.reset();  // before the adapter, and the extension the target lies in, go
    raid()->stopEngine();
    removeAdapter(a);
}

// ---------------------------------------------------------------- pass-through Set Features

TEST_F(TransportThermalTest, ASetFeaturesPassThroughOnTheThresholdsTakesThemOverOrReReadsThem) {
    addModule();
    start(2);
    powerUp(device(2));
    device(1)->applyThermalThresholds(false);
    machine.runUntilIdle(10 * kMs);
    ASSERT_EQ(side(ThermalSideIndex::Nuvell).device, device(1));
    ASSERT_EQ(side(ThermalSideIndex::Nand).device, device(2));

    // A "TavixNvm" NVMe pass-through, completed, with the drive's completion status.
    auto passThrough = [&](UCHAR feature, USHORT status, UCHAR srbStatus) {
        Srb s(machine, 200);
        s.srb->Function = SRB_FUNCTION_IO_CONTROL;
        s.srb->SrbStatus = srbStatus;
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(s.buffer);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, "TavixNvm", 8);
        h->ControlCode = 0xF0002808;
        h->Length = 172;
        s.buffer[28] = 1;
        s.buffer[32] = 0x09;  // Set Features
        s.buffer[72] = feature;
        std::memcpy(s.buffer + 111, &status, 2);
        raid()->noticeThermalSetFeatures(s.srb);
        machine.runUntilIdle(10 * kMs);
    };
    // Host-controlled thermal management: both sides read theirs again and re-arm their zone.
    const ULONG cacheGets = child.at(0, 1, 0).gets, nandGets = child.at(0, 2, 0).gets;
    child.at(0, 2, 0).programmed.clear();
    passThrough(0x10, 0x0001, SRB_STATUS_SUCCESS);  // phase bit only: success
    EXPECT_EQ(child.at(0, 1, 0).gets, cacheGets + 1);
    EXPECT_EQ(child.at(0, 2, 0).gets, nandGets + 1);
    EXPECT_EQ(child.at(0, 2, 0).programmed, (std::vector<Programmed>{{348, 70, 1}, {348, 1, 0}}));
    EXPECT_EQ(raid()->thermal.enabled, 1);

    struct Case {
        const char* name;
        USHORT status;
        UCHAR srbStatus;
        UCHAR enabled;
        ULONG state;
    } cases[] = {
        {"the drive refused the thresholds", 0x0002 << 1, SRB_STATUS_SUCCESS, 1, 0},
        {"the request failed", 0, SRB_STATUS_ERROR, 1, 0},
        {"the thresholds were set", 0, SRB_STATUS_SUCCESS, 0, ThermalOff::BySetFeatures},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        passThrough(0x04, c.status, c.srbStatus);
        EXPECT_EQ(raid()->thermal.enabled, c.enabled);
        EXPECT_EQ(raid()->thermal.state, c.state);
    }
}

}  // namespace
