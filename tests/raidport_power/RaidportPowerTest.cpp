// The RAID port layer's power and removal state machine with the engine's
// suspend and resume, on the stacked layers under the stand-in StorPort: a
// RAID 0 volume found from its members' metadata keeps its data across a
// sleep, a shutdown and a removal end the engine without a leak, and the
// system's power-state callback reaches the engine and the platform.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "hw/media/BlockStore.h"
#include "metadata/MpbImages.h"
#include "nt/callback.h"
#include "nt/pofx.h"
#include "os/acpi/DsmDouble.h"
#include "os/callbacks/CallbackObjects.h"
#include "os/classdisk/ClassDisk.h"
#include "os/trace/TraceSink.h"
#include "os/registry/Registry.h"
#include "platform/PlatformTimer.h"
#include "platform/StagedTemplate.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidVol.h"
#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raidport/HostServices.h"
#include "raidport/Raidport.h"
#include "raidport/Targets.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "tests/volport/VolPortFixture.h"
#include "transport/HostIoRequest.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport_scan/ScanChild.h"
#include "tests/common/KernelStackCall.h"

namespace {

using namespace volporttest;
using raidport::Raidport;


class RaidportPowerTest : public stacktest::ScriptedStackFixture {
protected:
    StorPortAdapter& start() {
        raidport::setStartDiskIo(&transport::startDiskIo);
        StorPortAdapter& a = addAdapter();
        settleAll(a);
        return a;
    }

    // The scans, the engine's enumeration and the volume port's discovery are over.
    void settleAll(StorPortAdapter& a) {
        machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                         60 * 10'000'000ll);
        settle(a);
    }

    // Two RAID 0 members; behind the remapping controller the volume is shown on path 1.
    void addRaid0Members() {
        scantest::script().buses = 2;
        ScriptedStackFixture::addRaid0Members();
    }

    RaidDev* stripe() {
        RaidQob* qob = raid()->qob;
        for (LONG i = 0; qob != nullptr && i < qob->raidDevSlotsInUse; ++i) {
            RaidDev* r = qob->raidDevs[i];
            if (r != nullptr && std::strncmp(r->name, "Stripe", 6) == 0) return r;
        }
        return nullptr;
    }

    // An adapter power request as StorPort builds it, sent and waited for; the
    // disk class powers the units down before it and up after it, as it would.
    UCHAR adapterPower(StorPortAdapter& a, LONG deviceState, LONG action) {
        Srb s(machine);
        auto* power = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(s.srb);
        power->Function = SRB_FUNCTION_POWER;
        power->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
        power->DevicePowerState = deviceState;
        power->PowerAction = action;
        if (deviceState != StorPowerDeviceD0) a.powerUnits(deviceState, action);
        const UCHAR status = SRB_STATUS(a.submitAndWait(s.srb));
        if (deviceState == StorPowerDeviceD0) a.powerUnits(deviceState, StorPowerActionNone);
        return status;
    }

    // The child's calls of a function with the tag, from the given index on.
    static size_t childCalls(UCHAR function, ULONG tag, size_t from = 0) {
        size_t n = 0;
        const auto& calls = scantest::script().calls;
        for (size_t i = from; i < calls.size(); ++i) {
            if (calls[i].function == function && calls[i].tag == tag) ++n;
        }
        return n;
    }

    // The adapter's PnP requests the child saw (a scan's unit PnP requests carry a unit's address).
    static size_t adapterPnpCalls(ULONG tag, size_t from = 0) {
        size_t n = 0;
        const auto& calls = scantest::script().calls;
        for (size_t i = from; i < calls.size(); ++i) {
            const auto& c = calls[i];
            if (c.function == SRB_FUNCTION_PNP && c.tag == tag && c.path == 0 && c.target == 0 && c.lun == 0) ++n;
        }
        return n;
    }

    static std::vector<uint8_t> pattern(size_t bytes, uint32_t seed) {
        std::vector<uint8_t> v(bytes);
        for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        return v;
    }

};

// ---------------------------------------------------------------- the action table

TEST(MpPowerActionTable, EveryDeviceStateAndActionMapsToItsAdapterAction) {
    using namespace raidport;
    struct Case {
        LONG deviceState;
        LONG action;
        MpPowerAction expected;
    };
    const Case cases[] = {
        {StorPowerDeviceD0, StorPowerActionNone, MP_POWER_ADAPTER_RESUME_FROM_S3_S4},
        {StorPowerDeviceD0, StorPowerActionSleep, MP_POWER_ADAPTER_RESUME_FROM_S3_S4},
        {StorPowerDeviceD0, StorPowerActionShutdownOff, MP_POWER_ADAPTER_RESUME_FROM_S3_S4},
        {StorPowerDeviceD3, StorPowerActionShutdown, MP_POWER_ADAPTER_OFF},
        {StorPowerDeviceD3, StorPowerActionShutdownReset, MP_POWER_ADAPTER_OFF},
        {StorPowerDeviceD2, StorPowerActionShutdownOff, MP_POWER_ADAPTER_OFF},
        {StorPowerDeviceD1, StorPowerActionWarmEject, MP_POWER_ADAPTER_OFF},
        {StorPowerDeviceD3, StorPowerActionSleep, MP_POWER_ADAPTER_ENTER_S3_S4},
        {StorPowerDeviceD1, StorPowerActionHibernate, MP_POWER_ADAPTER_ENTER_S3_S4},
        {StorPowerDeviceD3, StorPowerActionNone, MP_POWER_NONE},
        {StorPowerDeviceD3, StorPowerActionReserved, MP_POWER_NONE},
        {StorPowerDeviceD3, 8, MP_POWER_NONE},
        {0, StorPowerActionSleep, MP_POWER_NONE},
        {5, StorPowerActionShutdown, MP_POWER_NONE},
        {-1, StorPowerActionHibernate, MP_POWER_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "D" << c.deviceState - 1 << " action " << c.action);
        EXPECT_EQ(mpPowerAction(c.deviceState, c.action), c.expected);
    }
}

// ---------------------------------------------------------------- sleep and resume

// The volume's data survives a sleep: the engine stops the volume and holds its
// array, the adapter request goes down the transport's control queue, and the
// resume's enumeration starts the volume again and releases the array.
TEST_F(RaidportPowerTest, ARaid0VolumeSleepsAndResumesWithItsData) {
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidDev* volume = stripe();
    ASSERT_NE(volume, nullptr);
    machine.runUntil([&] { return a.units().size() == 1; }, 10 * 10'000'000ll);
    ASSERT_EQ(a.units().size(), 1u);
    const hbxos::UnitAddress at = a.units()[0].address;
    constexpr uint32_t kBytes = 1u << 20;
    const std::vector<uint8_t> before = pattern(kBytes, 0x51);
    {
        hbxos::ClassDisk disk(a, at);
        ASSERT_TRUE(disk.start());
        ASSERT_TRUE(disk.write(0, before.data(), kBytes));
    }
    RaidQob* qob = raid()->qob;
    CfgArray* array = qob->raidCfgMgr->arrayFirst;
    ASSERT_NE(array, nullptr);
    const size_t callsBefore = scantest::script().calls.size();
    const ULONG scansBefore = raid()->scans;
    const ULONG resumesBefore = qob->resumes;

    ASSERT_TRUE(a.setPower(false));  // D3 for a sleep
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_SUSPENDED);
    EXPECT_EQ(raid()->subState, 0u);
    EXPECT_EQ(qob->suspended, 1);
    EXPECT_EQ(qob->suspendReason, raidport::kSuspendSleep);
    EXPECT_EQ(volume->ioPath->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_TRUE(array->semaphore.isHolder(&qob->arraySuspendReqs[0])) << "the array is held while suspended";
    EXPECT_EQ(childCalls(SRB_FUNCTION_POWER, raidport::TransportOwned, callsBefore), 1u)
        << "the adapter's power request goes down as the transport's own";
    EXPECT_EQ(childCalls(SRB_FUNCTION_POWER, raidport::DirectPassThrough, callsBefore), 0u);

    ASSERT_TRUE(a.setPower(true));  // D0: StorPort names no action
    settleAll(a);
    machine.runUntil([&] { return qob->suspended == 0; }, 10 * 10'000'000ll);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_STARTED);
    EXPECT_EQ(qob->suspended, 0);
    // The resume's scan and every scan after it (the one that follows the
    // units' D0) each end in one re-read that releases the arrays.
    EXPECT_GE(qob->resumes - resumesBefore, 1u);
    EXPECT_EQ(qob->resumes - resumesBefore, raid()->scans - scansBefore);
    EXPECT_EQ(volume->ioPath->runtimeStarted, IoTargetRun::Started);
    EXPECT_FALSE(array->semaphore.isHolder(&qob->arraySuspendReqs[0]));
    EXPECT_EQ(raid()->workerHeld, 0);
    ASSERT_EQ(a.units().size(), 1u);
    {
        hbxos::ClassDisk disk(a, at);
        ASSERT_TRUE(disk.start());
        std::vector<uint8_t> got(kBytes);
        ASSERT_TRUE(disk.read(0, got.data(), kBytes));
        EXPECT_TRUE(got == before) << "what was written before the sleep reads back";
        const std::vector<uint8_t> after = pattern(kBytes, 0x77);
        ASSERT_TRUE(disk.write(kBytes, after.data(), kBytes));
        ASSERT_TRUE(disk.read(kBytes, got.data(), kBytes));
        EXPECT_TRUE(got == after) << "the volume takes new data after the resume";
    }
    // The removal stops the engine the test never stopped; the fixture finds no leak.
    removeAdapter(a);
    EXPECT_FALSE(raidport::enginePresent());
}

// After the adapter's D0 the host powers each unit up on its own. Until then
// every disk some unit reaches keeps its I/O: the resume's scan passes its
// target by and nothing reaches the disk; the unit's D0 (a pass-through
// disk's own, a volume's through each member) releases it, and the data
// written before the sleep reads back on both.
TEST_F(RaidportPowerTest, AResumeHoldsEachDiskUntilItsUnitIsPoweredUp) {
    addRaid0Members();
    addDisk(0, 3, 0, "PLAIN-C", 1u << 24);
    StorPortAdapter& a = start();
    machine.runUntil([&] { return a.units().size() == 2; }, 10 * 10'000'000ll);
    ASSERT_EQ(a.units().size(), 2u);
    ASSERT_TRUE(a.supportedUnitControl[ScsiUnitPower]);
    constexpr uint32_t kBytes = 1u << 20;
    std::vector<std::vector<uint8_t>> written;
    for (size_t u = 0; u < 2; ++u) {
        hbxos::ClassDisk disk(a, a.units()[u].address);
        ASSERT_TRUE(disk.start());
        written.push_back(pattern(kBytes, 0x300 + static_cast<uint32_t>(u)));
        ASSERT_TRUE(disk.write(0, written[u].data(), kBytes));
    }
    const UCHAR disks[] = {1, 2, 3};
    auto device = [&](UCHAR target) { return raid()->transport.findDevice(0, target, 0); };

    // The host takes its time over the units: the resume's scan and the
    // engine's re-read run while the disks are held.
    a.unitPowerUpDelay = 5 * 10'000'000ll;
    ASSERT_TRUE(a.setPower(false));
    const int64_t asleep = machine.now();
    std::vector<bool> heldAtFirstD0;
    size_t reachedWhileHeld = 0;
    scantest::script().onUnitControl = [&] {
        const auto& last = scantest::script().unitControls.back();
        if (last.first != ScsiUnitPower || last.second != StorPowerDeviceD0 || !heldAtFirstD0.empty()) return;
        for (UCHAR t : disks) heldAtFirstD0.push_back(device(t) != nullptr && device(t)->resumeHeld());
        for (const auto& c : scantest::script().calls) {
            if (c.at > asleep && c.path == 0 && c.lun == 0 && c.target >= 1 && c.target <= 3 &&
                c.function == SRB_FUNCTION_EXECUTE_SCSI) {
                ++reachedWhileHeld;
            }
        }
    };
    ASSERT_TRUE(a.setPower(true));
    scantest::script().onUnitControl = nullptr;
    EXPECT_EQ(heldAtFirstD0, std::vector<bool>(3, true)) << "every disk waited for its unit's D0";
    EXPECT_EQ(reachedWhileHeld, 0u) << "nothing reached a held disk";
    for (UCHAR t : disks) {
        ASSERT_NE(device(t), nullptr);
        EXPECT_FALSE(device(t)->resumeHeld()) << int(t);
        EXPECT_EQ(device(t)->poweredDown, 0) << int(t);
    }
    settleAll(a);
    RaidQob* qob = raid()->qob;
    machine.runUntil([&] { return qob->suspended == 0; }, 30 * 10'000'000ll);
    EXPECT_EQ(qob->suspended, 0);
    ASSERT_NE(stripe(), nullptr);
    EXPECT_EQ(stripe()->ioPath->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(stripe()->volume->lowMap->state, 0) << "no member was taken for failed";
    ASSERT_EQ(a.units().size(), 2u);
    for (size_t u = 0; u < 2; ++u) {
        SCOPED_TRACE(u);
        hbxos::ClassDisk disk(a, a.units()[u].address);
        ASSERT_TRUE(disk.start());
        std::vector<uint8_t> got(kBytes);
        ASSERT_TRUE(disk.read(0, got.data(), kBytes));
        EXPECT_TRUE(got == written[u]);
    }
    // Released, the disks are scanned again like any other.
    const size_t callsBefore = scantest::script().calls.size();
    RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
    settleAll(a);
    size_t inquiries = 0;
    for (size_t i = callsBefore; i < scantest::script().calls.size(); ++i) {
        const auto& c = scantest::script().calls[i];
        if (c.function == SRB_FUNCTION_EXECUTE_SCSI && c.cdb0 == SCSIOP_INQUIRY && c.path == 0 && c.target == 3) {
            ++inquiries;
        }
    }
    EXPECT_GE(inquiries, 1u);
    removeAdapter(a);
}

// A disk swapped for another while the system slept, at a port whose unit's
// D0 came only after the resume's scan had passed the held target by, is
// found out once that D0 releases it: the host reads the disk now there.
TEST_F(RaidportPowerTest, ADiskSwappedDuringASleepIsFoundOnceItsUnitIsPoweredUp) {
    addDisk(0, 3, 0, "PLAIN-C", 1u << 24);
    // Every disk a pass-through unit: the one found in a later scan is shown at once.
    hbxos::Registry& registry = hbxos::Registry::current();
    registry.setDword(registry.adapterParametersKey(true), "ValidationForcePT", 1);
    StorPortAdapter& a = start();
    ASSERT_EQ(raid()->passThrough, 1);
    machine.runUntil([&] { return a.units().size() == 1; }, 10 * 10'000'000ll);
    ASSERT_EQ(a.units().size(), 1u);
    const hbxos::UnitAddress at = a.units()[0].address;
    constexpr uint32_t kBytes = 64u << 10;
    {
        hbxos::ClassDisk disk(a, at);
        ASSERT_TRUE(disk.start());
        const std::vector<uint8_t> old = pattern(kBytes, 0x71);
        ASSERT_TRUE(disk.write(0, old.data(), kBytes));
    }
    raidport::TargetRef shown = raid()->findTarget(0, 3, 0);  // kept: a new target cannot reuse its memory
    ASSERT_EQ(shown->type(), raidport::RaidportTargetType_PassthroughTarget);
    ASSERT_TRUE(a.setPower(false));
    scantest::removeUnit(0, 3, 0);
    addDisk(0, 3, 0, "OTHER-C", 1u << 24);
    const std::vector<uint8_t> other = pattern(kBytes, 0x72);
    ASSERT_EQ(stores_.back()->write(0, kBytes / 512, other).status, hbxhw::media::Status::Ok);
    a.unitPowerUpDelay = 5 * 10'000'000ll;
    ASSERT_TRUE(a.setPower(true));
    settleAll(a);
    machine.advance(2 * 10'000'000ll);
    settleAll(a);
    TransportDevice* device = raid()->transport.findDevice(0, 3, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(std::string(device->identity.serial, 7), "OTHER-C");
    EXPECT_NE(raid()->findTarget(0, 3, 0), shown) << "the host was told of the other disk";
    ASSERT_EQ(a.units().size(), 1u);
    hbxos::ClassDisk disk(a, a.units()[0].address);
    ASSERT_TRUE(disk.start());
    std::vector<uint8_t> got(kBytes);
    ASSERT_TRUE(disk.read(0, got.data(), kBytes));
    EXPECT_TRUE(got == other);
    shown.reset();  // before the adapter, and the extension the target lies in, go
    removeAdapter(a);
}

// A disk the re-read after one resume found without power (its unit's D0
// came late) is read again: by the re-read of the scan its D0 starts, and
// by the re-read after the next resume.
TEST_F(RaidportPowerTest, TheNextResumeReadsAgainTheDisksTheLastReReadFoundWithoutPower) {
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidQob* qob = raid()->qob;
    ASSERT_NE(qob, nullptr);
    auto unpowered = [&] {
        size_t n = 0;
        for (LONG i = 0; i < static_cast<LONG>(kDiskTableSlots); ++i) {
            if (qob->diskTable.inUse(i) && qob->readCfgMgr->notPowered(qob->diskTable.slots[i])) ++n;
        }
        return n;
    };
    for (const int64_t delay : {5 * 10'000'000ll, 0ll}) {
        SCOPED_TRACE(delay);
        a.unitPowerUpDelay = delay;
        hbxos::TraceSink::current().clear();
        ASSERT_TRUE(a.setPower(false));
        ASSERT_TRUE(a.setPower(true));
        settleAll(a);
        machine.runUntil([&] { return qob->suspended == 0; }, 30 * 10'000'000ll);
        ASSERT_EQ(qob->suspended, 0);
        const bool late = delay != 0;
        // The re-read of the resume's scan passes the disks still without
        // power by; the scan that follows their units' D0 reads them again.
        EXPECT_EQ(unpowered(), 0u);
        EXPECT_EQ(hbxos::TraceSink::current().contains("Do not read config because disk is in D3"), late);
        EXPECT_EQ(stripe()->ioPath->runtimeStarted, IoTargetRun::Started);
    }
    removeAdapter(a);
}

// The re-read after a resume whose units' D0 comes late cannot read the
// array's error log from its held members: the log the engine holds is the
// one on the disks, and it is kept rather than wiped and written over theirs.
TEST_F(RaidportPowerTest, AnErrorLogThatCouldNotBeReadForWantOfPowerIsKept) {
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidQob* qob = raid()->qob;
    ASSERT_NE(qob, nullptr);
    RaidDev* volume = stripe();
    ASSERT_NE(volume, nullptr);
    static int stored;
    stored = 0;
    struct Record {
        static void noted(void*, ULONG_PTR) { ++stored; }
        static void add(void* raidDev, ULONG_PTR) {
            auto* r = static_cast<RaidDev*>(raidDev);
            r->errorLog->addEntry(0x21, 1, 7, 0x123400);
            r->array->errorLog.markDirty();
            r->storeArrayMetadataAfter(QobEvent{&Record::noted, nullptr, 0}, 1);
        }
    };
    qob->eventQueue().post(QobEvent{&Record::add, volume, 0});
    machine.runUntil([&] { return stored != 0; }, 10 * 10'000'000ll);
    ASSERT_EQ(stored, 1);
    auto hasOurEntry = [&] {
        for (ULONG i = 0; i < volume->errorLog->entryCount(); ++i) {
            UCHAR code = 0;
            ULONG parameter = 0;
            if (volume->errorLog->getEntryField(i, 1, &code) >= 0 && code == 0x21 &&
                volume->errorLog->getEntryField(i, 4, &parameter) >= 0 && (parameter >> 8) == 0x1234) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(hasOurEntry());

    a.unitPowerUpDelay = 5 * 10'000'000ll;
    hbxos::TraceSink::current().clear();
    ASSERT_TRUE(a.setPower(false));
    ASSERT_TRUE(a.setPower(true));
    settleAll(a);
    machine.runUntil([&] { return qob->suspended == 0; }, 30 * 10'000'000ll);
    ASSERT_EQ(qob->suspended, 0);
    EXPECT_TRUE(hbxos::TraceSink::current().contains("error log read failed")) << "the read did meet a held member";
    // The owed store has run by now.
    machine.advance(90 * 10'000'000ll);
    EXPECT_TRUE(hasOurEntry());
    removeAdapter(a);
}

// Only a disk some unit's power reaches is held: a target whose identity
// slot keeps the mark of a removal is not, and neither is a disk the host
// has no unit for (here one whose metadata is of a newer format, which the
// engine keeps apart): nothing would ever power it up again.
TEST_F(RaidportPowerTest, ADiskNoUnitReachesOrAMarkedTargetIsNotHeld) {
    addRaid0Members();
    addDisk(0, 3, 0, "PLAIN-C", 1u << 24);
    addDisk(0, 4, 0, "NEWER-D", kMemberSectors * 512);
    {
        TestArray future;
        future.disks.push_back(testDisk("NEWER-D", kMemberSectors, 0x000400));
        future.devs.push_back(testDev("Future", kStripePerMember, testMap(0, 1, 128, kStripePerMember)));
        std::vector<UCHAR> image = buildImage(future);
        ASSERT_FALSE(image.empty());
        std::memcpy(image.data() + MpbHdr::Version, "1.9.99", 7);
        Mpb::updateChecksum(image.data());
        const std::vector<UCHAR> arranged = arrangedImage(image);
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        ASSERT_EQ(stores_.back()->write(kMemberSectors - 1 - sectors, sectors, arranged).status,
                  hbxhw::media::Status::Ok);
    }
    StorPortAdapter& a = start();
    machine.runUntil([&] { return a.units().size() == 2; }, 10 * 10'000'000ll);
    ASSERT_EQ(a.units().size(), 2u) << "the volume and the plain disk; the newer one is kept apart";
    TransportBus* bus = raid()->transport.busAt(0);
    ASSERT_NE(bus, nullptr);
    bus->identitySlots[3].marker = 1;
    // The held ones are looked at while the host's D0 is still to come.
    std::vector<bool> held;
    scantest::script().onUnitControl = [&] {
        const auto& last = scantest::script().unitControls.back();
        if (last.first != ScsiUnitPower || last.second != StorPowerDeviceD0 || !held.empty()) return;
        for (UCHAR t : {1, 2, 3, 4}) {
            TransportDevice* d = raid()->transport.findDevice(0, t, 0);
            held.push_back(d != nullptr && d->resumeHeld());
        }
    };
    ASSERT_TRUE(a.setPower(false));
    ASSERT_TRUE(a.setPower(true));
    scantest::script().onUnitControl = nullptr;
    EXPECT_EQ(held, (std::vector<bool>{true, true, false, false}));
    settleAll(a);
    TransportDevice* newer = raid()->transport.findDevice(0, 4, 0);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->poweredDown, 0);
    removeAdapter(a);
}

TEST_F(RaidportPowerTest, AHibernationSuspendsTheEngineForItsOwnReason) {
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidQob* qob = raid()->qob;
    ASSERT_NE(qob, nullptr);
    EXPECT_EQ(adapterPower(a, StorPowerDeviceD3, StorPowerActionHibernate), SRB_STATUS_SUCCESS);
    EXPECT_EQ(qob->suspendReason, raidport::kSuspendHibernate);
    EXPECT_EQ(qob->suspended, 1);
    EXPECT_EQ(qob->suspends, 1u);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_SUSPENDED);
    // A D0 that names the hibernation brings it back as well.
    EXPECT_EQ(adapterPower(a, StorPowerDeviceD0, StorPowerActionHibernate), SRB_STATUS_SUCCESS);
    settleAll(a);
    machine.runUntil([&] { return qob->suspended == 0; }, 10 * 10'000'000ll);
    EXPECT_EQ(qob->suspended, 0);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_STARTED);
    removeAdapter(a);
}

// The layer below refusing the adapter's request fails the transition but
// still ends it: the request reports the error, the state reaches its end,
// and a failed resume starts no enumeration. A D0 that follows no suspend
// goes down as it is.
TEST_F(RaidportPowerTest, ARefusedAdapterRequestEndsItsTransitionWithAnError) {
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidQob* qob = raid()->qob;
    ASSERT_NE(qob, nullptr);
    size_t callsBefore = scantest::script().calls.size();
    EXPECT_EQ(adapterPower(a, StorPowerDeviceD0, StorPowerActionNone), SRB_STATUS_SUCCESS);
    EXPECT_EQ(childCalls(SRB_FUNCTION_POWER, raidport::DirectPassThrough, callsBefore), 1u);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_STARTED);

    bool refuse = true;
    scantest::script().hook = [&refuse](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (refuse && srb->Function == SRB_FUNCTION_POWER) return SRB_STATUS_ERROR;
        return std::nullopt;
    };
    EXPECT_EQ(adapterPower(a, StorPowerDeviceD3, StorPowerActionSleep), SRB_STATUS_ERROR);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_SUSPENDED);
    EXPECT_EQ(raid()->subState, 0u);
    EXPECT_EQ(raid()->pendingPower, nullptr);
    const ULONG scans = raid()->scans;
    EXPECT_EQ(adapterPower(a, StorPowerDeviceD0, StorPowerActionSleep), SRB_STATUS_ERROR);
    machine.advance(10'000'000ll);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_STARTED);
    EXPECT_EQ(raid()->scans, scans) << "a failed resume starts no enumeration";
    EXPECT_EQ(raid()->workerHeld, 0) << "the engine's worker runs again all the same";
    EXPECT_EQ(raid()->transport.resuming, 0);

    // The next sleep and resume succeed and the engine's volume comes back.
    refuse = false;
    EXPECT_EQ(adapterPower(a, StorPowerDeviceD3, StorPowerActionSleep), SRB_STATUS_SUCCESS);
    EXPECT_EQ(adapterPower(a, StorPowerDeviceD0, StorPowerActionSleep), SRB_STATUS_SUCCESS);
    settleAll(a);
    machine.runUntil([&] { return qob->suspended == 0; }, 10 * 10'000'000ll);
    EXPECT_EQ(qob->suspended, 0);
    EXPECT_EQ(stripe()->ioPath->runtimeStarted, IoTargetRun::Started);
    // The engine's one-second timer ticks again.
    const ULONG ticks = raid()->engineTicks;
    machine.advance(3 * 10'000'000ll);
    EXPECT_GE(raid()->engineTicks, ticks + 2);
    removeAdapter(a);
}

// A sleep that comes while a bus scan runs waits for the scan's end.
TEST_F(RaidportPowerTest, ASleepDuringAScanIsHeldAndStartsWhenTheScanEnds) {
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidQob* qob = raid()->qob;
    ASSERT_NE(qob, nullptr);
    // The scan's first REPORT LUNS is held until the power request is in.
    SCSI_REQUEST_BLOCK* held = nullptr;
    scantest::script().hook = [&held](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (held != nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->Cdb[0] != SCSIOP_REPORT_LUNS) {
            return std::nullopt;
        }
        held = srb;
        return SRB_STATUS_PENDING;
    };
    RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
    machine.runUntil([&] { return held != nullptr; }, 10'000'000ll);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(raid()->scanState, raidport::ScanIdle);
    Srb s(machine);
    auto* power = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(s.srb);
    power->Function = SRB_FUNCTION_POWER;
    power->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    power->DevicePowerState = StorPowerDeviceD3;
    power->PowerAction = StorPowerActionSleep;
    bool done = false;
    ULONG scansAtStart = 0;
    a.submit(s.srb, [&](SCSI_REQUEST_BLOCK*) { done = true; });
    machine.runUntil([&] { return raid()->pendingPower != nullptr || done; }, 10'000'000ll);
    ASSERT_FALSE(done);
    EXPECT_EQ(raid()->powerHeld, 1);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_STARTED) << "nothing moves while the scan runs";
    EXPECT_EQ(qob->suspending, 0);
    scansAtStart = raid()->scans;
    machine.advance(10'000'000ll);
    EXPECT_FALSE(done) << "the request waits for the scan however long it takes";
    scantest::completeHeld(held, SRB_STATUS_BUSY);
    machine.runUntil([&] { return done; }, 60 * 10'000'000ll);
    ASSERT_TRUE(done);
    EXPECT_EQ(SRB_STATUS(s.srb->SrbStatus), SRB_STATUS_SUCCESS);
    EXPECT_EQ(raid()->scanState, raidport::ScanIdle) << "the scan ended before the suspend";
    EXPECT_EQ(raid()->scans, scansAtStart);
    EXPECT_EQ(raid()->powerHeld, 0);
    EXPECT_EQ(qob->suspended, 1);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_SUSPENDED);
    // The adapter goes while suspended: the engine's worker still ends.
    removeAdapter(a);
    EXPECT_FALSE(raidport::enginePresent());
}

// ---------------------------------------------------------------- a volume's address after a resume

// On an ordinary controller a volume's address follows its members (path 6,
// the lowest member path and target): a mirror whose first member went to
// another port while the adapter slept comes back at another address.
class PlainControllerPowerTest : public RaidportPowerTest {
protected:
    static constexpr uint32_t kPlainSlot = 0x18;
    PlainControllerPowerTest() { addController(contexttest::kPlainDevice, kPlainSlot); }

    StorPortAdapter& startPlain() {
        raidport::setStartDiskIo(&transport::startDiskIo);
        raidport::setLowerPortDriverEntry(&ScriptedStackFixture::childEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.deviceId = contexttest::kPlainDevice;
        r.bus = contexttest::kBus;
        r.slot = kPlainSlot;
        StorPortAdapter& a = StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        settleAll(a);
        return a;
    }

    // Two members at 0:1:0 and 0:2:0 of one RAID 1 volume, "Mirror"; the paths reach the volumes' path 6.
    void addMirrorMembers() {
        scantest::script().buses = 8;
        addDisk(0, 1, 0, "MIRROR-A", kMemberSectors * 512);
        addDisk(0, 2, 0, "MIRROR-B", kMemberSectors * 512);
        TestArray array;
        array.disks.push_back(testDisk("MIRROR-A", kMemberSectors, 0x000100));
        array.disks.push_back(testDisk("MIRROR-B", kMemberSectors, 0x000200));
        array.devs.push_back(testDev("Mirror", kStripePerMember, testMap(1, 2, 128, kStripePerMember, 2)));
        const std::vector<UCHAR> arranged = memberImage(array);
        ASSERT_FALSE(arranged.empty());
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        for (auto& store : stores_) {
            ASSERT_EQ(store->write(kMemberSectors - 1 - sectors, sectors, arranged).status,
                      hbxhw::media::Status::Ok);
        }
    }

    RaidDev* mirror() {
        RaidQob* qob = raid()->qob;
        for (LONG i = 0; qob != nullptr && i < qob->raidDevSlotsInUse; ++i) {
            RaidDev* r = qob->raidDevs[i];
            if (r != nullptr && std::strncmp(r->name, "Mirror", 6) == 0) return r;
        }
        return nullptr;
    }

    static size_t traced(const std::string& text) {
        size_t n = 0;
        for (const auto& line : hbxos::TraceSink::current().lines()) n += line.text.find(text) != std::string::npos;
        return n;
    }
};

// The old unit goes with one target change and the new one comes with one;
// the data written before the sleep reads back at the new address, and the
// adapter's power reference taken for the removal goes with the new target.
// A volume the host boots from keeps its address.
TEST_F(PlainControllerPowerTest, AVolumeWhoseMemberMovedDuringASleepMovesUnlessTheHostBootsFromIt) {
    for (const bool boots : {true, false}) {
        SCOPED_TRACE(boots ? "boot volume" : "removable volume");
        scantest::resetScript();
        scantest::script().stacked = true;
        scantest::script().findAdapterResult = SP_RETURN_FOUND;
        stores_.clear();
        addMirrorMembers();
        StorPortAdapter& a = startPlain();
        machine.runUntil([&] { return a.units().size() == 1; }, 10 * 10'000'000ll);
        ASSERT_EQ(a.units().size(), 1u);
        const hbxos::UnitAddress before = a.units()[0].address;
        ASSERT_EQ(before, (hbxos::UnitAddress{6, 1, 0})) << "path 6, member path 0 and lowest target 1";
        constexpr uint32_t kBytes = 1u << 20;
        const std::vector<uint8_t> data = pattern(kBytes, boots ? 0x61 : 0x62);
        {
            hbxos::ClassDisk disk(a, before);
            ASSERT_TRUE(disk.start());
            ASSERT_TRUE(disk.write(0, data.data(), kBytes));
        }
        RaidDev* volume = mirror();
        ASSERT_NE(volume, nullptr);
        raidport::TargetRef target = raid()->findTargetByRaidDev(volume);
        ASSERT_NE(target, nullptr);
        if (boots) target->setBootUnit(true);

        ASSERT_TRUE(a.setPower(false));
        // The first member goes to another port while the power is off.
        scantest::removeUnit(0, 1, 0);
        scantest::ChildUnit& moved = scantest::addUnit(0, 3, 0, "MIRROR-A");
        moved.store = stores_[0].get();
        moved.blocks = kMemberSectors;
        hbxos::TraceSink::current().clear();
        ASSERT_TRUE(a.setPower(true));
        RaidQob* qob = raid()->qob;
        machine.runUntil([&] { return qob->suspended == 0; }, 60 * 10'000'000ll);
        settleAll(a);
        EXPECT_EQ(qob->suspended, 0);

        const hbxos::UnitAddress expected = boots ? before : hbxos::UnitAddress{6, 2, 0};
        EXPECT_EQ(volume->target, expected.target);
        ASSERT_EQ(a.units().size(), 1u);
        EXPECT_EQ(a.units()[0].address, expected);
        EXPECT_EQ(traced("Raidport::deleteTarget 6:1:0") != 0, !boots);
        EXPECT_EQ(traced("Raidport::createRaidTarget 6:2:0"), boots ? 0u : 1u);
        EXPECT_EQ(traced("Raidport::createRaidTarget 6:1:0"), 0u);
        EXPECT_EQ(raidport::reexposureHold(raid()), raidport::ReexposureHold::None)
            << "the adapter's power reference of the removal went with the new target";
        EXPECT_EQ(volume->ioPath->runtimeStarted, IoTargetRun::Started);
        {
            hbxos::ClassDisk disk(a, expected);
            ASSERT_TRUE(disk.start());
            std::vector<uint8_t> got(kBytes);
            ASSERT_TRUE(disk.read(0, got.data(), kBytes));
            EXPECT_TRUE(got == data);
        }
        target.reset();  // before the adapter, and the extension the target lies in, go
        removeAdapter(a);
        StorPort::current().forgetAdapter(&a);
    }
}

// A mirror that loses a member, while running or while the system sleeps,
// serves every read from the copy that stayed, takes writes on it and shows
// itself degraded: nothing written before or after the removal is lost.
TEST_F(PlainControllerPowerTest, AMirrorThatLostAMemberServesEveryReadFromTheOtherCopy) {
    for (const bool sleeps : {false, true}) {
        for (const UCHAR gone : {UCHAR{1}, UCHAR{2}}) {
            SCOPED_TRACE(std::string(sleeps ? "removed during a sleep" : "removed while running") +
                         ", member at target " + std::to_string(gone));
            scantest::resetScript();
            scantest::script().stacked = true;
            scantest::script().findAdapterResult = SP_RETURN_FOUND;
            stores_.clear();
            addMirrorMembers();
            StorPortAdapter& a = startPlain();
            machine.runUntil([&] { return a.units().size() == 1; }, 10 * 10'000'000ll);
            ASSERT_EQ(a.units().size(), 1u);
            constexpr uint32_t kBytes = 1u << 20;
            const std::vector<uint8_t> before = pattern(kBytes, 0x91 + gone);
            {
                hbxos::ClassDisk disk(a, a.units()[0].address);
                ASSERT_TRUE(disk.start());
                ASSERT_TRUE(disk.write(0, before.data(), kBytes));
            }
            RaidDev* volume = mirror();
            ASSERT_NE(volume, nullptr);
            if (sleeps) {
                ASSERT_TRUE(a.setPower(false));
                scantest::removeUnit(0, gone, 0);
                ASSERT_TRUE(a.setPower(true));
                RaidQob* qob = raid()->qob;
                machine.runUntil([&] { return qob->suspended == 0; }, 60 * 10'000'000ll);
            } else {
                scantest::removeUnit(0, gone, 0);
                RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
            }
            settleAll(a);
            ASSERT_EQ(a.units().size(), 1u) << "the volume stays while one copy is left";
            EXPECT_EQ(raid()->transport.findDevice(0, gone, 0), nullptr);
            hbxos::ClassDisk disk(a, a.units()[0].address);
            ASSERT_TRUE(disk.start());
            // Reads in pieces, so that each copy's turn comes more than once.
            std::vector<uint8_t> got(kBytes);
            for (uint32_t at = 0; at < kBytes; at += 64u << 10) {
                ASSERT_TRUE(disk.read(at, got.data() + at, 64u << 10)) << "read at byte " << at;
            }
            EXPECT_TRUE(got == before);
            const std::vector<uint8_t> after = pattern(kBytes, 0xA1 + gone);
            ASSERT_TRUE(disk.write(kBytes, after.data(), kBytes));
            std::vector<uint8_t> back(kBytes);
            ASSERT_TRUE(disk.read(kBytes, back.data(), kBytes));
            EXPECT_TRUE(back == after);
            ASSERT_NE(volume->volume, nullptr);
            ASSERT_NE(volume->volume->lowMap, nullptr);
            EXPECT_EQ(volume->volume->lowMap->state, kRaidMapDegraded);

            // The disk comes back with the copy it had: what was written
            // without it must never be read from it.
            scantest::ChildUnit& returned = scantest::addUnit(0, gone, 0, gone == 1 ? "MIRROR-A" : "MIRROR-B");
            returned.store = stores_[gone - 1].get();
            returned.blocks = kMemberSectors;
            RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
            settleAll(a);
            ASSERT_NE(raid()->transport.findDevice(0, gone, 0), nullptr);
            ASSERT_EQ(a.units().size(), 1u);
            hbxos::ClassDisk again(a, a.units()[0].address);
            ASSERT_TRUE(again.start());
            std::vector<uint8_t> later(kBytes);
            for (uint32_t at = 0; at < kBytes; at += 64u << 10) {
                ASSERT_TRUE(again.read(kBytes + at, later.data() + at, 64u << 10)) << "read at byte " << kBytes + at;
            }
            EXPECT_TRUE(later == after) << "the returned copy was served as current";
            removeAdapter(a);
            StorPort::current().forgetAdapter(&a);
        }
    }
}

// ---------------------------------------------------------------- shutdown and removal

TEST_F(RaidportPowerTest, AShutdownEndsTheEngineAndLeavesTheLayerBelowAlone) {
    addRaid0Members();
    StorPortAdapter& a = start();
    ASSERT_NE(raid()->qob, nullptr);
    const size_t callsBefore = scantest::script().calls.size();
    EXPECT_EQ(adapterPower(a, StorPowerDeviceD3, StorPowerActionShutdown), SRB_STATUS_SUCCESS);
    machine.runUntil([&] { return raid()->qob == nullptr; }, 10 * 10'000'000ll);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_SHUT_DOWN);
    EXPECT_EQ(raid()->qob, nullptr) << "the worker ended and its memory went back";
    EXPECT_EQ(childCalls(SRB_FUNCTION_POWER, raidport::TransportOwned, callsBefore), 1u);
    // Adapter control while shut down is answered here.
    EXPECT_EQ(a.adapterControl(ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
    removeAdapter(a);
    EXPECT_FALSE(raidport::enginePresent());
}

TEST_F(RaidportPowerTest, InPassThroughModeAShutdownGoesStraightToItsSubSteps) {
    addDisk(0, 1, 0, "PLAIN-A", 1u << 20);
    hbxos::Registry& registry = hbxos::Registry::current();
    registry.setDword(registry.adapterParametersKey(true), "ValidationForcePT", 1);
    StorPortAdapter& a = start();
    ASSERT_EQ(raid()->passThrough, 1);
    ASSERT_EQ(raid()->qob, nullptr);
    const size_t callsBefore = scantest::script().calls.size();
    EXPECT_EQ(adapterPower(a, StorPowerDeviceD3, StorPowerActionShutdownOff), SRB_STATUS_SUCCESS);
    EXPECT_EQ(raid()->powerState, raidport::POWER_STATE_SHUT_DOWN);
    EXPECT_EQ(raid()->engineStopped, 0) << "no engine step in pass-through mode";
    EXPECT_EQ(raid()->subState, 0u);
    EXPECT_EQ(childCalls(SRB_FUNCTION_POWER, raidport::TransportOwned, callsBefore), 1u);
    removeAdapter(a);
}

// Remove, stop and surprise removal take the same way: the engine suspends for
// removal, its worker ends, the adapter's PnP request goes down the control
// queue, and the layer's object goes at PASSIVE_LEVEL before the request
// completes. Nothing leaks and nothing touches freed memory (ASan).
TEST_F(RaidportPowerTest, EveryKindOfRemovalEndsTheRunningEngine) {
    enum class Kind { Remove, Surprise, Stop };
    for (Kind kind : {Kind::Remove, Kind::Surprise, Kind::Stop}) {
        SCOPED_TRACE(static_cast<int>(kind));
        scantest::resetScript();
        scantest::script().stacked = true;
        scantest::script().findAdapterResult = SP_RETURN_FOUND;
        stores_.clear();
        addRaid0Members();
        StorPortAdapter& a = start();
        ASSERT_NE(raid()->qob, nullptr);
        ASSERT_NE(stripe(), nullptr);
        ASSERT_TRUE(raidport::enginePresent());
        const size_t callsBefore = scantest::script().calls.size();
        switch (kind) {
        case Kind::Remove: EXPECT_TRUE(a.remove()); break;
        case Kind::Surprise:
            EXPECT_TRUE(a.surpriseRemove());
            EXPECT_TRUE(a.remove());
            break;
        case Kind::Stop:
            EXPECT_TRUE(a.stop());
            EXPECT_TRUE(a.remove());
            break;
        }
        EXPECT_FALSE(raidport::enginePresent());
        EXPECT_EQ(adapterPnpCalls(raidport::TransportOwned, callsBefore), 1u)
            << "the removal reaches the layer below as the transport's own request";
        EXPECT_EQ(adapterPnpCalls(raidport::DirectPassThrough, callsBefore), 0u);
        StorPort::current().forgetAdapter(&a);
    }
}

// A member in runtime D3 is woken by the engine's last metadata writes at the
// removal, and the layer below brings it back on the controller's timers (the
// AHCI port's discovery after a wake runs on them). Those timers keep running
// until the engine has ended: the write lands and the removal ends, and only
// then does the list stop.
TEST_F(RaidportPowerTest, ARemovalWaitsForAMemberWokenOnTheControllersTimers) {
    addRaid0Members();
    StorPortAdapter& a = start();
    ASSERT_NE(raid()->qob, nullptr);
    PlatformTimerList* timers = &raid()->context->timers;

    // The disk comes back 60 ms after the write meets it, and then takes the write.
    struct Wake final : PlatformTimer {
        explicit Wake(PlatformTimerList* list) : PlatformTimer(list, 60) {}
        void onExpired() override {
            woke = true;
            const bool sixteen = held->Cdb[0] == 0x8A;
            uint64_t lba = 0;
            for (int i = 0; i < (sixteen ? 8 : 4); ++i) lba = lba << 8 | held->Cdb[2 + i];
            landed = store->write(lba, held->DataTransferLength / 512,
                                  std::span<const uint8_t>(static_cast<const uint8_t*>(held->DataBuffer),
                                                           held->DataTransferLength))
                         .status == hbxhw::media::Status::Ok;
            scantest::completeHeld(held, landed ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
        }
        SCSI_REQUEST_BLOCK* held = nullptr;
        hbxhw::media::BlockStore* store = nullptr;
        bool woke = false;
        bool landed = false;
    };
    auto wake = std::make_unique<Wake>(timers);
    scantest::script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        const bool write = srb->Function == SRB_FUNCTION_EXECUTE_SCSI && (srb->Cdb[0] == 0x2A || srb->Cdb[0] == 0x8A);
        if (!write || wake->held != nullptr || raid()->pnpState != raidport::POWER_STATE_SUSPENDING) {
            return std::nullopt;
        }
        wake->held = srb;
        wake->store = stores_[srb->TargetId == 1 ? 0 : 1].get();
        wake->start(60);
        return SRB_STATUS_PENDING;
    };
    const uint64_t resetsBefore = a.busResets;
    const bool removed = a.remove();
    scantest::script().hook = nullptr;
    // A bus reset re-arms the timers: the removal must not need StorPort's time-out to get there.
    EXPECT_EQ(a.busResets, resetsBefore) << "the removal went on only after StorPort's time-out";
    ASSERT_NE(wake->held, nullptr) << "the engine's stop wrote no member";
    EXPECT_TRUE(wake->woke) << "the controller's timers stopped before the engine ended";
    EXPECT_TRUE(wake->landed);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(raidport::enginePresent());
    // Never fired: it is left alone rather than taken off a list that is gone.
    if (!wake->woke) static_cast<void>(wake.release());
}

// A removal that comes while a bus scan runs waits for the scan's end: the
// scan's requests and calls still use the layer's object.
TEST_F(RaidportPowerTest, ARemovalDuringAScanWaitsForItsEnd) {
    addRaid0Members();
    StorPortAdapter& a = start();
    ASSERT_NE(raid()->qob, nullptr);
    SCSI_REQUEST_BLOCK* held = nullptr;
    scantest::script().hook = [&held](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (held != nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->Cdb[0] != SCSIOP_REPORT_LUNS) {
            return std::nullopt;
        }
        held = srb;
        return SRB_STATUS_PENDING;
    };
    RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
    machine.runUntil([&] { return held != nullptr; }, 10'000'000ll);
    ASSERT_NE(held, nullptr);
    // The held REPORT LUNS is answered BUSY 200 ms later, from the child's completion path.
    const int64_t at = machine.now() + 2'000'000;
    bool answered = false;
    size_t pnpAtAnswer = 0;
    machine.scheduleHardwareEvent(at, [&] {
        machine.queueDpc(0, [&] {
            pnpAtAnswer = adapterPnpCalls(raidport::TransportOwned);
            answered = true;
            scantest::completeHeld(held, SRB_STATUS_BUSY);
        });
    });
    EXPECT_TRUE(a.remove());
    EXPECT_TRUE(answered);
    EXPECT_EQ(pnpAtAnswer, 0u) << "nothing of the removal went down while the scan ran";
    EXPECT_EQ(adapterPnpCalls(raidport::TransportOwned), 1u);
    EXPECT_FALSE(raidport::enginePresent());
}

TEST_F(RaidportPowerTest, AStartDevicePnpRequestGoesStraightDown) {
    addDisk(0, 1, 0, "PLAIN-A", 1u << 20);
    StorPortAdapter& a = start();
    const size_t callsBefore = scantest::script().calls.size();
    Srb s(machine);
    auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(s.srb);
    pnp->Function = SRB_FUNCTION_PNP;
    pnp->PnPAction = StorStartDevice;
    pnp->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    EXPECT_EQ(SRB_STATUS(a.submitAndWait(s.srb)), SRB_STATUS_SUCCESS);
    EXPECT_EQ(childCalls(SRB_FUNCTION_PNP, raidport::DirectPassThrough, callsBefore), 1u);
    EXPECT_EQ(raid()->pnpState, raidport::POWER_STATE_STARTED);
    removeAdapter(a);
}

// ---------------------------------------------------------------- the engine's suspend

// A second suspend while one is in progress is the engine's own fault: it is
// reported, never a crash, and the first one still answers once. A suspend
// of a suspended engine is answered at once.
TEST_F(RaidportPowerTest, TheEngineAnswersEachSuspendOnceAndRefusesAnOverlappingOne) {
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidQob* qob = raid()->qob;
    ASSERT_NE(qob, nullptr);
    static int replies;
    replies = 0;
    static const QobEvent reply{[](void*, ULONG_PTR) { ++replies; }, nullptr, 0};
    const LONG errorsBefore = engineGlobals().errorFlags;
    qob->suspendReason = raidport::kSuspendSleep;
    qob->eventQueue().post(QobEvent{&RaidQob::suspendEvent, qob, reinterpret_cast<ULONG_PTR>(&reply)});
    qob->eventQueue().post(QobEvent{&RaidQob::suspendEvent, qob, reinterpret_cast<ULONG_PTR>(&reply)});
    machine.runUntil([&] { return qob->suspended != 0 && replies != 0; }, 10 * 10'000'000ll);
    machine.advance(10'000'000ll);
    EXPECT_EQ(replies, 1);
    EXPECT_NE(engineGlobals().errorFlags & static_cast<LONG>(kQobAbortEngineCheck), 0);
    EXPECT_EQ(stripe()->ioPath->runtimeStarted, IoTargetRun::Stopped);
    // Already suspended: answered at once, nothing in progress afterwards.
    qob->eventQueue().post(QobEvent{&RaidQob::suspendEvent, qob, reinterpret_cast<ULONG_PTR>(&reply)});
    machine.runUntil([&] { return replies == 2; }, 10 * 10'000'000ll);
    EXPECT_EQ(replies, 2);
    EXPECT_EQ(qob->suspending, 0);
    EXPECT_EQ(qob->suspends, 1u);
    engineGlobals().errorFlags = errorsBefore;
    removeAdapter(a);
}

// ---------------------------------------------------------------- the system's power state

TEST_F(RaidportPowerTest, ThePowerStateCallbackTellsTheEngineAndThePlatform) {
    hbxos::DsmDouble dsm;
    addDisk(0, 1, 0, "PLAIN-A", 1u << 20);
    StorPortAdapter& a = start();
    RaidQob* qob = raid()->qob;
    ASSERT_NE(qob, nullptr);
    hbxos::PowerManager::notify(PO_CB_AC_STATUS, 0);
    machine.runUntil([&] { return qob->powerSource == kPowerSourceDc; }, 10'000'000ll);
    EXPECT_EQ(qob->powerSource, kPowerSourceDc) << "off AC power the engine runs on battery";
    hbxos::PowerManager::notify(PO_CB_AC_STATUS, 1);
    machine.runUntil([&] { return qob->powerSource == kPowerSourceAc; }, 10'000'000ll);
    EXPECT_EQ(qob->powerSource, kPowerSourceAc);

    dsm.calls.clear();
    hbxos::PowerManager::notify(PO_CB_SYSTEM_STATE_LOCK, 0);  // leaving S0
    const auto enable = dsm.callsOf(hbxos::DsmDouble::Interface::Adapter, 5);
    const auto d0 = dsm.callsOf(hbxos::DsmDouble::Interface::Adapter, 2);
    ASSERT_EQ(enable.size(), 1u);
    EXPECT_EQ(enable[0].arguments, std::vector<uint32_t>{0});
    ASSERT_EQ(d0.size(), 1u);
    EXPECT_EQ(d0[0].arguments, std::vector<uint32_t>{0x7FF}) << "every port to D0 before the sleep";
    dsm.calls.clear();
    hbxos::PowerManager::notify(PO_CB_SYSTEM_STATE_LOCK, 1);  // back in S0
    const auto again = dsm.callsOf(hbxos::DsmDouble::Interface::Adapter, 5);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].arguments, std::vector<uint32_t>{1});
    EXPECT_TRUE(dsm.callsOf(hbxos::DsmDouble::Interface::Adapter, 2).empty());
    removeAdapter(a);
    // Gone with the adapter: a later notification reaches nobody.
    hbxos::PowerManager::notify(PO_CB_AC_STATUS, 0);
}

// ---------------------------------------------------------------- runtime power of a volume's unit

// StorPort asks a RAID volume's unit for its power information: each member
// answers (the layer below registers the member's unit, which the volume only
// gathers), then the volume registers its own unit from what it gathered.
TEST_F(RaidportPowerTest, ARaidVolumeRegistersItsOwnUnitAfterItsMembers) {
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidDev* volume = stripe();
    ASSERT_NE(volume, nullptr);
    raidport::TargetRef target = raid()->findTargetByRaidDev(volume);
    ASSERT_NE(target, nullptr);
    // Each member registers its unit from inside the child's unit control, as the bus driver would.
    struct Member {
        UCHAR target;
        ULONG flags, unitIdle, adapterIdle;
    };
    const Member members[] = {{1, 0x10, 3000, 400}, {2, 0x04, 1000, 9000}};
    size_t next = 0;
    scantest::script().onUnitControl = [&] {
        if (scantest::script().unitControls.back().first != ScsiUnitPoFxPowerInfo || next >= 2) return;
        const Member& m = members[next++];
        alignas(8) UCHAR record[64] = {};
        auto* device = reinterpret_cast<STOR_POFX_DEVICE*>(record);
        device->Version = STOR_POFX_DEVICE_VERSION_V3;
        device->Size = 24;
        device->ComponentCount = 1;
        device->Flags = m.flags;
        std::memcpy(record + 16, &m.unitIdle, 4);
        std::memcpy(record + 20, &m.adapterIdle, 4);
        STOR_ADDRESS_BTL8 at = makeBtl8Address(0, m.target, 0);
        BOOLEAN d3 = 0;
        raid()->upperLayer.targetInitializePoFxPower(reinterpret_cast<STOR_ADDRESS*>(&at), device, &d3);
    };
    a.poFx.clear();
    STOR_ADDRESS_BTL8 own = makeBtl8Address(target->key.path, target->key.target, target->key.lun);
    STOR_UNIT_CONTROL_VERSIONED info{1, sizeof(STOR_UNIT_CONTROL_VERSIONED), reinterpret_cast<STOR_ADDRESS*>(&own)};
    EXPECT_EQ(target->unitControl(ScsiUnitPoFxPowerInfo, &info), ScsiUnitControlSuccess);
    EXPECT_EQ(next, 2u) << "every member was asked first";
    EXPECT_EQ(target->poFxFlags, 0x14u);
    EXPECT_EQ(target->poFxUnitIdleTimeout, 3000u);
    EXPECT_EQ(target->poFxAdapterIdleTimeout, 9000u);
    const std::array<uint8_t, 3> unit{target->key.path, target->key.target, target->key.lun};
    ASSERT_EQ(a.poFx.count(unit), 1u) << "the volume's own unit is registered";
    EXPECT_TRUE(a.poFx[unit].registered);
    EXPECT_EQ(a.poFx[unit].flags & 0x14u, 0x14u);
    EXPECT_EQ(a.poFx.count({0, 1, 0}) + a.poFx.count({0, 2, 0}), 0u) << "the members are not shown on their own";
    EXPECT_EQ(info.Address, reinterpret_cast<STOR_ADDRESS*>(&own)) << "the caller's address is put back";

    // A member refusing its power information leaves the volume unregistered.
    a.poFx.clear();
    volport::VolPort::fromLower(raid())->powerTable.unregister(target->key);
    scantest::script().onUnitControl = nullptr;
    struct Refuse {
        static SCSI_UNIT_CONTROL_STATUS control(PVOID, SCSI_UNIT_CONTROL_TYPE, PVOID) {
            return ScsiUnitControlUnsuccessful;
        }
    };
    const auto saved = raid()->lowerPortTemplate.HwUnitControl;
    raid()->lowerPortTemplate.HwUnitControl = &Refuse::control;
    EXPECT_EQ(target->unitControl(ScsiUnitPoFxPowerInfo, &info), ScsiUnitControlUnsuccessful);
    raid()->lowerPortTemplate.HwUnitControl = saved;
    EXPECT_EQ(a.poFx.count(unit), 0u);
    target.reset();  // before the adapter, and the extension the target lies in, go
    removeAdapter(a);
}

// What the platform's runtime-D3 methods know a device by: behind the remapping
// controller the identifier of its port, on a plain controller its port's bit.
TEST_F(RaidportPowerTest, TransportDevicesAnswerTheirPortData) {
    hbxos::DsmDouble dsm;
    addDisk(0, 1, 0, "SATA-A", 1u << 20);
    scantest::ChildUnit& nvme = addDisk(0, 3, 0, "NVME-B", 1u << 20);
    nvme.ata = false;
    nvme.nvme = true;
    nvme.vendor = "NVMe    ";
    StorPortAdapter& a = start();
    TransportDevice* sata = raid()->transport.findDevice(0, 1, 0);
    TransportDevice* remapped = raid()->transport.findDevice(0, 3, 0);
    ASSERT_NE(sata, nullptr);
    ASSERT_NE(remapped, nullptr);
    EXPECT_EQ(sata->view.portIdentifier(), 0x1FFFFu) << "the SATA port form the bus driver completes";
    EXPECT_EQ(sata->view.portMaskBit(), 1u << 1);
    // The identity record is packed: the word is read by value.
    const ULONG acpiAddress = remapped->identity.capabilitiesWord;
    EXPECT_NE(acpiAddress, 0u);
    EXPECT_EQ(remapped->view.portIdentifier(), acpiAddress)
        << "a remapped port is known by the unit's ACPI address";
    EXPECT_EQ(remapped->view.portMaskBit(), 1u << 3);
    // The engine's runtime D3 of the device reaches the adapter's _DSM with that identifier.
    raid()->context->osLevel = raid()->context->osLevel < 3 ? 3 : raid()->context->osLevel;
    dsm.calls.clear();
    EXPECT_TRUE(raid()->sendRtd3(&remapped->view, false));
    const auto d3 = dsm.callsOf(hbxos::DsmDouble::Interface::Adapter, 3);
    ASSERT_EQ(d3.size(), 1u);
    EXPECT_EQ(d3[0].arguments, std::vector<uint32_t>{acpiAddress});
    EXPECT_TRUE(raid()->sendRtd3(&remapped->view, true));
    removeAdapter(a);
}

}  // namespace
