// What each target kind does with a member unit's runtime-power registration,
// a RAID volume's own registration from its members' values, the thermal
// handling of a volume cached on a hybrid module, and runtime D3 of a member
// on a controller that is not a remapping controller (the HBXD port-mask bit).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nt/pofx.h"
#include "os/acpi/DsmDouble.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raidport/Targets.h"
#include "tests/raidport/DeviceDouble.h"
#include "tests/raidport/RaidportFixture.h"
#include "transport/TransportUpperLayer.h"

namespace {

using hbxos::DsmDouble;
using hbxos::StorPortAdapter;
using raidport::RaidportTarget;
using raidporttest::DeviceDouble;

// A PoFx record as a child registers its unit: version 1 (flags only) or 3 (with the unit's
// and the adapter's idle time-outs).
struct PoFxRecord {
    PoFxRecord(ULONG version, ULONG flags, ULONG unitIdle = 0, ULONG adapterIdle = 0, ULONG size = 0) {
        std::memset(bytes, 0, sizeof(bytes));
        device()->Version = version;
        device()->Size = size != 0 ? size : (version == STOR_POFX_DEVICE_VERSION_V3 ? 24 : 16);
        device()->ComponentCount = 1;
        device()->Flags = flags;
        std::memcpy(bytes + 16, &unitIdle, 4);
        std::memcpy(bytes + 20, &adapterIdle, 4);
    }
    STOR_POFX_DEVICE* device() { return reinterpret_cast<STOR_POFX_DEVICE*>(bytes); }
    alignas(8) UCHAR bytes[128];
};

class TargetSlotsTest : public raidporttest::RaidportTest {
protected:
    RaidDev* volume(UCHAR path, UCHAR target, LONG ordinal) {
        if (bareEngine == nullptr) {
            bareEngine = new (machine.allocateBuffer(sizeof(RaidQob), alignof(RaidQob))) RaidQob(nullptr);
        }
        auto* raidDev = new (machine.allocateBuffer(sizeof(RaidDev), alignof(RaidDev))) RaidDev(bareEngine, ordinal, nullptr);
        raidDev->path = path;
        raidDev->target = target;
        raidDev->lun = 0;
        std::strncpy(raidDev->name, "Volume0", sizeof(raidDev->name) - 1);
        raidDev->capacity = 4096;
        return raidDev;
    }

    RaidportTarget* raidTarget(UCHAR target, std::initializer_list<DeviceDouble*> members, bool hidden = false) {
        RaidDev* raidDev = volume(0, target, 1);
        std::vector<UCHAR> addresses;
        for (DeviceDouble* d : members) addresses.insert(addresses.end(), {d->at.path, d->at.target, d->at.lun});
        host::TargetDescription description{raidDev->capacity, 512, 0x20000};
        EXPECT_TRUE(raid()->createRaidTarget(raidDev, &description, static_cast<ULONG>(members.size()),
                                             addresses.data(), hidden, nullptr, nullptr));
        return raid()->findTargetByRaidDev(raidDev).get();  // the map keeps it while the test runs
    }

    static STOR_ADDRESS* btl(STOR_ADDRESS_BTL8* a, UCHAR p, UCHAR t, UCHAR l) {
        *a = makeBtl8Address(p, t, l);
        return reinterpret_cast<STOR_ADDRESS*>(a);
    }

    bool registeredAtStorPort(StorPortAdapter& a, UCHAR p, UCHAR t, UCHAR l) {
        auto it = a.poFx.find({p, t, l});
        return it != a.poFx.end() && it->second.registered;
    }

    RaidQob* bareEngine = nullptr;
};

// ---------------------------------------------------------------- slot 14

TEST_F(TargetSlotsTest, AMemberRegistrationReachesTheVolumePortOnlyForPassThroughUnits) {
    // The unit as the transport hands it up: a pass-through target holding its device.
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    DeviceDouble disk(0, 1, 0);
    ASSERT_TRUE(raid()->deleteTarget(raid()->findTarget(0, 1, 0).get(), nullptr));
    ASSERT_TRUE(raid()->createPassthroughTarget(&disk));
    settle(a);
    ASSERT_EQ(raid()->findTarget(0, 1, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
    ASSERT_EQ(raid()->findTarget(0, 1, 0)->transportDevice(), &disk);
    // The bus driver's registration of a child's unit, through the layer it climbs to.
    TransportUpperLayer upper(nullptr, raid(), a.extension());
    STOR_ADDRESS_BTL8 address;
    PoFxRecord record(STOR_POFX_DEVICE_VERSION_V1, 0);
    BOOLEAN d3 = 1;
    EXPECT_EQ(upper.targetInitializePoFxPower(btl(&address, 0, 1, 0), record.device(), &d3), STOR_STATUS_SUCCESS);
    EXPECT_TRUE(registeredAtStorPort(a, 0, 1, 0)) << "a pass-through unit registers as the volume port shows it";
    // An address without a unit: the empty target asks the volume port, which knows no volume there.
    EXPECT_EQ(upper.targetInitializePoFxPower(btl(&address, 0, 5, 0), record.device(), &d3),
              STOR_STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(registeredAtStorPort(a, 0, 5, 0));
    EXPECT_EQ(upper.targetInitializePoFxPower(nullptr, record.device(), &d3), STOR_STATUS_INVALID_PARAMETER);
    removeAdapter(a);
}

TEST_F(TargetSlotsTest, ARaidVolumeGathersItsMembersValuesWithoutRegisteringThem) {
    StorPortAdapter& a = start();
    DeviceDouble m1(0, 1, 0), m2(0, 2, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&m1));
    ASSERT_TRUE(raid()->createPassthroughTarget(&m2));
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "visible");
        RaidportTarget* t = raidTarget(hidden ? 7 : 6, {&m1, &m2}, hidden);
        ASSERT_NE(t, nullptr);
        const uint64_t storPortCalls = a.poFxCalls;
        STOR_ADDRESS_BTL8 address;
        struct Case {
            const char* name;
            PoFxRecord record;
            ULONG status;
            ULONG flags, unitIdle, adapterIdle;  // gathered so far
        };
        Case cases[] = {
            {"version 3", PoFxRecord(3, 0x10, 2000, 500), STOR_STATUS_SUCCESS, 0x10, 2000, 500},
            {"a larger adapter time-out", PoFxRecord(3, 0x4, 1000, 9000), STOR_STATUS_SUCCESS, 0x14, 2000, 9000},
            {"version 1: flags only", PoFxRecord(1, 0x20, 99999, 99999), STOR_STATUS_SUCCESS, 0x34, 2000, 9000},
            {"version 3 cut short: no time-outs read", PoFxRecord(3, 0x1, 70000, 70000, 20), STOR_STATUS_SUCCESS,
             0x35, 2000, 9000},
            {"shorter than a header", PoFxRecord(3, 0x100, 70000, 70000, 8), STOR_STATUS_INVALID_PARAMETER, 0x35, 2000,
             9000},
        };
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            BOOLEAN d3 = 1;
            EXPECT_EQ(t->initializePoFxPower(btl(&address, 0, 1, 0), c.record.device(), &d3), c.status);
            EXPECT_EQ(d3, 0);
            EXPECT_EQ(t->poFxFlags, c.flags);
            EXPECT_EQ(t->poFxUnitIdleTimeout, c.unitIdle);
            EXPECT_EQ(t->poFxAdapterIdleTimeout, c.adapterIdle);
        }
        EXPECT_EQ(t->initializePoFxPower(btl(&address, 0, 1, 0), nullptr, nullptr), STOR_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(a.poFxCalls, storPortCalls) << "nothing of a member reaches StorPort";
        EXPECT_FALSE(registeredAtStorPort(a, 0, 1, 0));
    }
    removeAdapter(a);
}

TEST_F(TargetSlotsTest, ARaidVolumeRegistersItsUnitFromTheGatheredValues) {
    StorPortAdapter& a = start();
    DeviceDouble m1(0, 1, 0), m2(0, 2, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&m1));
    ASSERT_TRUE(raid()->createPassthroughTarget(&m2));
    const LONG osLevel = raid()->context->osLevel;
    // The volume port shows units without reading their records below OS level 3.
    raid()->context->osLevel = 2;
    RaidportTarget* t = raidTarget(6, {&m1, &m2});
    settle(a);
    STOR_ADDRESS_BTL8 address;
    PoFxRecord member(3, 0x30 | 0x4, 3000, 6000);
    ASSERT_EQ(t->initializePoFxPower(btl(&address, 0, 1, 0), member.device(), nullptr), STOR_STATUS_SUCCESS);
    struct Case {
        const char* name;
        LONG osLevel;
        bool idleAllowed;
        ULONG flags;  // as StorPort registered them
    };
    const Case cases[] = {
        {"version 1, idle allowed", 2, true, 0x34},
        {"version 1, idle not allowed: no D0/D3 changes", 2, false, 0x34 | 3},
        {"version 3, idle allowed", 5, true, 0x34},
        {"version 3, idle not allowed: no idle time-outs either", 5, false, 0x4 | 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.poFx.clear();
        raid()->context->osLevel = c.osLevel;
        volport::VolPort::fromLower(raid())->powerTable.unregister(UnitAddressKey::make(0, 6, 0));
        EXPECT_EQ(t->storportInitializePoFxPowerInfo(btl(&address, 0, 6, 0), c.idleAllowed), 0u);
        ASSERT_TRUE(registeredAtStorPort(a, 0, 6, 0));
        EXPECT_EQ((a.poFx[{0, 6, 0}].flags), c.flags);
    }
    // StorPort refusing the registration is a failure of the unit control.
    a.poFx.clear();
    volport::VolPort::fromLower(raid())->powerTable.unregister(UnitAddressKey::make(0, 6, 0));
    a.injectInitialize.push_back(STOR_STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(t->storportInitializePoFxPowerInfo(btl(&address, 0, 6, 0), true), 1u);
    // The context's teardown follows its own OS level: give it back first.
    raid()->context->osLevel = osLevel;
    removeAdapter(a);
}

TEST_F(TargetSlotsTest, AVolumesUnitIdlesByTheWriteCacheAndItsArray) {
    StorPortAdapter& a = start();
    DeviceDouble member(0, 2, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&member));
    RaidportTarget* t = raidTarget(6, {&member});
    ASSERT_NE(t, nullptr);
    RaidDev* raidDev = t->raidDev();
    auto* config = new (machine.allocateBuffer(sizeof(CfgRaidDev), alignof(CfgRaidDev))) CfgRaidDev(bareEngine);
    auto* array = new (machine.allocateBuffer(sizeof(CfgArray), alignof(CfgArray))) CfgArray(bareEngine);
    struct Case {
        const char* name;
        bool configured;
        bool writeCache;       // the volume's host write cache
        bool knownToEngine;    // the engine lists the volume
        ULONG arrayVolumes;    // 0: no array
        bool allowed;
    };
    const Case cases[] = {
        {"a volume the configuration does not name", false, false, true, 0, true},
        {"alone in its array", true, false, true, 1, true},
        {"sharing its array without a write cache", true, false, true, 2, false},
        {"sharing its array with its write cache on", true, true, true, 2, true},
        {"a write cache no volume of the engine carries", true, true, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config->flags = c.writeCache ? CfgRaidDevFlag::HostWriteCache : 0;
        raidDev->config = c.configured ? config : nullptr;
        array->raidDevCount = c.arrayVolumes;
        raidDev->array = c.arrayVolumes != 0 ? array : nullptr;
        bareEngine->raidDevs[0] = c.knownToEngine ? raidDev : nullptr;
        EXPECT_EQ(t->poFxIdleAllowed(), c.allowed);
    }
    raidDev->config = nullptr;
    raidDev->array = nullptr;
    bareEngine->raidDevs[0] = nullptr;
    removeAdapter(a);
}

// ---------------------------------------------------------------- slots 25 to 28

struct ThermalDouble final : RaidportTarget::ThermalDevice {
    ULONG zone() const override { return zoneNow; }
    ULONG throttleMode() const override { return mode; }
    void setThrottleMode(ULONG m) override { mode = m; }
    void setThermalCapable(bool c) override { capable = c ? 1 : 0; }
    void reapplyThresholds() override { ++reapplied; }
    ULONG zoneNow = 0;
    ULONG mode = 0;
    int capable = -1;
    int reapplied = 0;
};

TEST_F(TargetSlotsTest, OnlyACachedRaidVolumeActsOnThermalChanges) {
    StorPortAdapter& a = start();
    DeviceDouble disk(0, 1, 0), member(0, 2, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&disk));
    ASSERT_TRUE(raid()->createPassthroughTarget(&member));
    RaidportTarget* volumeTarget = raidTarget(6, {&member});
    ASSERT_NE(volumeTarget, nullptr);
    ThermalDouble cache, side;
    cache.mode = side.mode = 1;
    // Every kind but a RAID volume with a cache device answers 0 and changes nothing.
    raidport::TargetRef plain = raid()->findTarget(0, 1, 0), none = raid()->findTarget(0, 5, 0);
    for (RaidportTarget* t : {plain.get(), none.get(), volumeTarget}) {
        SCOPED_TRACE(raidport::targetTypeName(t->type()));
        t->rearmThermal();
        t->setThermalCapable(true);
        t->thermalZoneChanged(3, UnitAddressKey::make(0, 2, 0), 95, true);
        EXPECT_EQ(t->thermalState(UnitAddressKey::make(0, 2, 0)), 0u);
        EXPECT_EQ(t->thermalThrottled, -1);
    }
    RaidportTarget::ThermalDevice* members[] = {&side};
    raid()->findTarget(0, 1, 0)->setThermalDevices(&cache, members, 1);  // not a RAID volume: still nothing
    raid()->findTarget(0, 1, 0)->thermalZoneChanged(3, UnitAddressKey::make(0, 1, 0), 95, true);
    EXPECT_EQ(raid()->findTarget(0, 1, 0)->thermalState(UnitAddressKey::make(0, 1, 0)), 0u);
    EXPECT_EQ(cache.mode, 1u);
    EXPECT_EQ(cache.reapplied + side.reapplied, 0);
    plain.reset();  // before the adapter, and the extension the target lies in, go
    none.reset();
    removeAdapter(a);
}

TEST_F(TargetSlotsTest, ACachedVolumeThrottlesWithItsModulesZones) {
    StorPortAdapter& a = start();
    DeviceDouble member(0, 2, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&member));
    RaidportTarget* t = raidTarget(6, {&member});
    ASSERT_NE(t, nullptr);
    ThermalDouble cache, m1, m2;
    RaidportTarget::ThermalDevice* members[] = {&m1, &m2};
    t->setThermalDevices(&cache, members, 2);
    const UnitAddressKey reporter = UnitAddressKey::make(0, 2, 0);

    // Re-arming and the capability switch reach the cache side (and re-arming every member).
    t->rearmThermal();
    EXPECT_EQ(cache.reapplied, 1);
    EXPECT_EQ(m1.reapplied, 1);
    EXPECT_EQ(m2.reapplied, 1);
    cache.mode = 2;
    t->setThermalCapable(false);
    EXPECT_EQ(cache.capable, 0);
    EXPECT_EQ(cache.mode, 0u);
    EXPECT_EQ(cache.reapplied, 2);

    struct Step {
        const char* name;
        ULONG cacheZone, m1Zone, m2Zone;  // the devices' zones as the report arrives
        ULONG zone;
        bool rising;
        ULONG cacheMode, memberMode;  // afterwards
        LONG throttled;               // what the engine would be told (-1: nothing yet)
    };
    const Step steps[] = {
        {"zone 1: members slowed, still enabled", 0, 1, 0, 1, true, 1, 1, 0},
        {"zone 3: heavy throttle", 0, 3, 0, 3, true, 2, 2, 1},
        {"rising again while throttled: nothing", 2, 3, 2, 2, true, 2, 2, 1},
        {"one member back to 0, another still in 2: nothing", 0, 0, 2, 0, false, 2, 2, 1},
        {"the cache side still warm: nothing", 1, 0, 0, 0, false, 2, 2, 1},
        {"the last device back to 0: all released", 0, 0, 0, 0, false, 0, 0, 0},
        {"an unknown zone changes nothing", 0, 0, 0, 7, true, 0, 0, 0},
        {"zone 2 straight from 0", 0, 0, 2, 2, true, 2, 2, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        cache.zoneNow = s.cacheZone;
        m1.zoneNow = s.m1Zone;
        m2.zoneNow = s.m2Zone;
        t->thermalZoneChanged(s.zone, reporter, 80, s.rising);
        EXPECT_EQ(cache.mode, s.cacheMode);
        EXPECT_EQ(m1.mode, s.memberMode);
        EXPECT_EQ(m2.mode, s.memberMode);
        EXPECT_EQ(t->thermalThrottled, s.throttled);
        EXPECT_EQ(t->thermalState(reporter), s.cacheMode);
    }
    removeAdapter(a);
}

// ---------------------------------------------------------------- runtime D3 without a remapping controller

// What a volume the engine's NV cache accelerates answers: it is cached in every mode but
// off and the two a missing cache device leaves; its unit idles only when some volume
// keeps a host write cache; it registers two F-states only when its cache writes back
// (performance). The cache's readiness hands it the cache device's and the members'
// thermal sides, and a module's zone then throttles them.
TEST_F(TargetSlotsTest, ACachedVolumeAnswersFromItsCacheModeAndThrottlesThroughItsCacheDevice) {
    StorPortAdapter& a = start();
    DeviceDouble member(0, 2, 0), cacheUnit(0, 3, 0);
    ThermalDouble memberSide, cacheSide;
    member.thermal = &memberSide;
    cacheUnit.thermal = &cacheSide;
    ASSERT_TRUE(raid()->createPassthroughTarget(&member));
    ASSERT_TRUE(raid()->createPassthroughTarget(&cacheUnit));
    const LONG osLevel = raid()->context->osLevel;
    raid()->context->osLevel = 2;  // the volume port shows units without reading their records
    RaidportTarget* t = raidTarget(6, {&member});
    ASSERT_NE(t, nullptr);
    settle(a);
    RaidDev* raidDev = t->raidDev();
    auto* config = new (machine.allocateBuffer(sizeof(CfgRaidDev), alignof(CfgRaidDev))) CfgRaidDev(bareEngine);
    raidDev->config = config;
    bareEngine->raidDevs[0] = raidDev;
    struct Case {
        USHORT mode;
        bool cached;
        bool twoFStates;
    };
    const Case cases[] = {{0, false, false}, {3, true, false}, {5, true, true}, {8, true, false},
                          {10, false, false}, {11, false, false}};
    STOR_ADDRESS_BTL8 address;
    raid()->context->osLevel = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        config->cacheMode = c.mode;
        config->flags = 0;
        EXPECT_EQ(t->isCachedVolume(), c.cached);
        EXPECT_EQ(t->poFxIdleAllowed(), !c.cached) << "no volume keeps a host write cache";
        config->flags = CfgRaidDevFlag::HostWriteCache;
        EXPECT_TRUE(t->poFxIdleAllowed());
        a.poFx.clear();
        volport::VolPort::fromLower(raid())->powerTable.unregister(UnitAddressKey::make(0, 6, 0));
        EXPECT_EQ(t->storportInitializePoFxPowerInfo(btl(&address, 0, 6, 0), true), 0u);
        ASSERT_TRUE(registeredAtStorPort(a, 0, 6, 0));
        EXPECT_EQ((a.poFx[{0, 6, 0}].flags & 0x200) != 0, c.twoFStates);
    }
    raid()->context->osLevel = osLevel;

    config->cacheMode = 5;
    config->flags = 0;
    const UnitAddressKey cacheAt = cacheUnit.at;
    static_cast<raidport::RaidTarget*>(t)->attachCacheDevice(&cacheAt);
    EXPECT_EQ(cacheSide.reapplied, 1) << "the thresholds are programmed again";
    EXPECT_EQ(memberSide.reapplied, 1);
    memberSide.zoneNow = 2;
    t->thermalZoneChanged(2, member.at, 85, true);
    EXPECT_EQ(cacheSide.mode, 2u);
    EXPECT_EQ(memberSide.mode, 2u);
    EXPECT_EQ(t->thermalThrottled, 1);
    EXPECT_EQ(t->thermalState(member.at), 2u);
    memberSide.zoneNow = 0;
    t->thermalZoneChanged(0, member.at, 40, false);
    EXPECT_EQ(cacheSide.mode, 0u);
    EXPECT_EQ(memberSide.mode, 0u);
    EXPECT_EQ(t->thermalThrottled, 0);
    raidDev->config = nullptr;
    bareEngine->raidDevs[0] = nullptr;
    removeAdapter(a);
}

TEST_F(TargetSlotsTest, RuntimeD3OnAPlainControllerSendsThePortBitToTheUnitsHbxd) {
    DsmDouble dsm;
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    // The adapter as an ordinary controller: the runtime-D3 decisions read the controller's
    // identity each time (an ordinary controller's volume port needs buses the scripted
    // miniport does not report).
    UCHAR* identity = raid()->context->pciConfig + 2;
    const UCHAR savedIdentity[2] = {identity[0], identity[1]};
    identity[0] = contexttest::kPlainDevice & 0xFF;
    identity[1] = contexttest::kPlainDevice >> 8;
    ASSERT_FALSE(raid()->isRemappingController());
    const LONG osLevel = raid()->context->osLevel;
    raid()->context->osLevel = 5;
    DeviceDouble disk(0, 1, 0);
    disk.portBit = 0x4;
    using I = DsmDouble::Interface;
    struct Case {
        const char* name;
        bool on;
        bool refuseD0, refuseD3;
        uint64_t dsmAnswer;  // of the first platform call
        bool result;
        std::vector<uint32_t> functions;  // HBXD functions sent to the unit, in order
        std::vector<LONG> unitPower;      // unit power states the device took
    };
    const Case cases[] = {
        {"D0", true, false, false, 0, true, {2}, {StorPowerDeviceD0}},
        {"D0 refused by the disk: the platform is sent back to D3", true, true, false, 0, false, {2, 3}, {}},
        {"D0 refused by the platform: the disk is left alone", true, false, false, 1, false, {2}, {}},
        {"D3", false, false, false, 0, true, {3}, {StorPowerDeviceD3}},
        {"D3 refused by the disk: nothing else is sent", false, false, true, 0, false, {}, {}},
        {"D3 refused by the platform: the disk comes back", false, false, false, 1, false, {3},
         {StorPowerDeviceD3, StorPowerDeviceD0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dsm.calls.clear();
        dsm.hbxdResults.clear();
        dsm.hbxdResults[c.on ? 2 : 3] = c.dsmAnswer;
        disk.controls.clear();
        disk.refuseD0 = c.refuseD0;
        disk.refuseD3 = c.refuseD3;
        EXPECT_EQ(raid()->sendRtd3(&disk, c.on), c.result);
        std::vector<uint32_t> functions;
        for (const auto& call : dsm.calls) {
            EXPECT_EQ(call.interface, I::Hbxd);
            if (call.function == 0) continue;  // the platform's list of functions
            EXPECT_FALSE(call.adapter) << "sent to the unit, not the adapter";
            EXPECT_EQ(call.target, 1);
            EXPECT_EQ(call.arguments, (std::vector<uint32_t>{0x4}));
            functions.push_back(call.function);
        }
        EXPECT_EQ(functions, c.functions);
        std::vector<LONG> states;
        for (const auto& control : disk.controls) states.push_back(control.powerState);
        EXPECT_EQ(states, c.unitPower);
    }
    // A device without a port bit has no place in the platform's mask: nothing is sent.
    disk.portBit = 0;
    dsm.calls.clear();
    disk.controls.clear();
    EXPECT_FALSE(raid()->sendRtd3(&disk, true));
    EXPECT_TRUE(dsm.calls.empty());
    EXPECT_TRUE(disk.controls.empty());
    // Nor does a platform that does not offer SEND_D3.
    disk.portBit = 0x4;
    dsm.hbxdFunctions = 0x07;
    raid()->hbxdQueried = 0;
    EXPECT_FALSE(raid()->sendRtd3(&disk, true));
    EXPECT_TRUE(dsm.callsOf(I::Hbxd, 2).empty());
    raid()->context->osLevel = osLevel;
    identity[0] = savedIdentity[0];
    identity[1] = savedIdentity[1];
    removeAdapter(a);
}

}  // namespace
