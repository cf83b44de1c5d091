// The volume port's StorPort callbacks beyond plain I/O: find-adapter's
// refusals, adapter and unit control, the crash-dump address rewrite, bus
// changes from below, and the CSMI set count.
#include <gtest/gtest.h>

#include "tests/volport/VolPortFixture.h"
#include "volport/VolPortRequest.h"
#include "tests/common/KernelStackCall.h"

namespace {

using volporttest::VolPortTest;
using namespace volporttest;

TEST_F(VolPortTest, FindAdapterRefusalsDestroyTheObjectAndLeaveTheContext) {
    // An ordinary controller needs seven buses for the accelerated volume's path 7.
    functions_.clear();
    // The fixture's constructor has already added the remapping controller, so functions_ is
    // emptied first and the start below meets the ordinary one.
    addController(contexttest::kPlainDevice);
    volport::setLowerDriverEntry(scripted::driverEntry);
    ASSERT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
    hbxos::AdapterResources r;
    r.deviceId = contexttest::kPlainDevice;
    r.bus = contexttest::kBus;
    r.slot = contexttest::kSlot;
    StorPortAdapter& a = StorPort::current().addDevice(r);
    EXPECT_FALSE(a.start());
    EXPECT_EQ(a.state(), StorPortAdapter::State::Failed);
    EXPECT_FALSE(isPlatformContextUser(a.extension()));
    // A refused find must give back what it took. The extension is no longer a user of the
    // platform context, and a live count of 0 shows that the refusal left no context behind.
    EXPECT_EQ(PlatformContext::liveContexts(), 0);

    // Paths count from 0, so path 7 exists once there are eight buses. The driver is not
    // registered again: the one driverEntry call serves both addDevice calls.
    scripted::script().buses = 8;  // enough buses: the same controller is found
    StorPortAdapter& b = StorPort::current().addDevice(r);
    EXPECT_TRUE(b.start());
    EXPECT_EQ(static_cast<VolPort*>(b.extension())->acceleratedAddress, UnitAddressKey::make(7, 0, 0));
    EXPECT_TRUE(b.remove());
}

TEST_F(VolPortTest, StopAndRestartAreRefusedBeforeReady) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    // startAdapter returns with the port Ready, so the state is put back by hand and the callback
    // is called directly. That makes the state the one thing that differs between the refused stop
    // and the accepted one.
    vp->setState(volport::VolPortState::Enumerating);
    EXPECT_EQ(volport::VolPortAdapterControl(vp, ScsiStopAdapter, nullptr), ScsiAdapterControlUnsuccessful);
    EXPECT_EQ(volport::VolPortAdapterControl(vp, ScsiRestartAdapter, nullptr), ScsiAdapterControlUnsuccessful);
    vp->setState(volport::VolPortState::Ready);
    EXPECT_EQ(volport::VolPortAdapterControl(vp, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    removeAdapter(a);
}

TEST_F(VolPortTest, SupportedUnitTypesDropTheAdapterReferenceOnceAndAddTheVolumePortsTypes) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    // The adapter registers with runtime power through the shim: one reference is taken.
    STOR_POFX_DEVICE device{};
    EXPECT_EQ(volPortInitializePoFxPower(scripted::script().lowerExtension, nullptr, &device, nullptr),
              STOR_STATUS_SUCCESS);
    EXPECT_EQ(vp->adapterReferenceAtRegistration, 1);
    EXPECT_EQ((a.poFx[{0xFF, 0xFF, 0xFF}].active), 1);

    // The list is a ULONG followed by one byte per control type, so the storage is sized by hand.
    // It starts zeroed, so a 1 read back was written by the call.
    std::vector<uint8_t> storage(sizeof(ULONG) + ScsiUnitControlMax, 0);
    auto* list = reinterpret_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(storage.data());
    list->MaxControlType = ScsiUnitControlMax;
    EXPECT_EQ(volport::VolPortUnitControl(vp, ScsiQuerySupportedUnitControlTypes, list), ScsiUnitControlSuccess);
    EXPECT_EQ((a.poFx[{0xFF, 0xFF, 0xFF}].active), 0);
    EXPECT_EQ(list->SupportedTypeList[ScsiUnitUsage], 1);
    EXPECT_EQ(list->SupportedTypeList[ScsiUnitPower], 1);
    EXPECT_EQ(list->SupportedTypeList[ScsiUnitNvmeIceInformation], 1);
    // The query can come more than once, but the registration reference may be dropped on the
    // first one alone. A second drop would take the count from 0 and show up in underflowCount.
    EXPECT_EQ(volport::VolPortUnitControl(vp, ScsiQuerySupportedUnitControlTypes, list), ScsiUnitControlSuccess);
    EXPECT_EQ(vp->powerTable.underflowCount, 0u);  // not dropped a second time
    removeAdapter(a);
}

TEST_F(VolPortTest, UnitUsageRecordsTheDumpVolumesAndPowerReachesTheMembers) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    // The fields are type, port, address length, path, target and lun, so this is 0:1:0. The
    // length 4 covers path, target, lun and a reserved byte.
    STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 0, 1, 0, 0};
    volport::StorUnitUsage usage{reinterpret_cast<STOR_ADDRESS*>(&address), volport::kUsageTypeDumpFile, 1};
    EXPECT_EQ(volport::VolPortUnitControl(vp, ScsiUnitUsage, &usage), ScsiUnitControlSuccess);
    EXPECT_EQ(vp->context->dumpBlock.dumpFileVolumeAddress, DumpContextBlock::encodeVolumeAddress(0, 1, 0));
    usage.UsageType = volport::kUsageTypeBoot;
    EXPECT_EQ(volport::VolPortUnitControl(vp, ScsiUnitUsage, &usage), ScsiUnitControlSuccess);
    EXPECT_EQ(vp->context->dumpBlock.hibernationVolumeAddress, DumpContextBlock::encodeVolumeAddress(0, 1, 0));
    // The call before this one stored 0:1:0 as the hibernation volume. Reading 0 afterwards shows
    // that the WinPE path clears the field and does not merely skip the write, while the caller
    // still gets success.
    getDriverGlobals()->winPe = 1;  // under WinPE the boot volume is never marked in use
    EXPECT_EQ(volport::VolPortUnitControl(vp, ScsiUnitUsage, &usage), ScsiUnitControlSuccess);
    EXPECT_EQ(vp->context->dumpBlock.hibernationVolumeAddress, 0);
    // The globals outlive this test, so the flag is put back before the power steps and before
    // later tests run.
    getDriverGlobals()->winPe = 0;

    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD3};
    const unsigned lowerCalls = scripted::script().unitControls;
    // With the volume started, a D3 request leaves the member unit's powerState short of D3, yet
    // the request still goes down. After started is cleared the same request does set D3, and D0
    // then brings the unit back. All three calls count towards lowerCalls + 3.
    volport::VolPortUnitControl(vp, ScsiUnitPower, &power);
    volport::PhysicalUnit* unit = vp->findUnit(UnitAddressKey::make(0, 1, 0)).get();
    EXPECT_NE(unit->powerState, 0u + volport::PhysicalUnit::PowerD3);  // the volume is started
    vp->findVolume(UnitAddressKey::make(0, 1, 0))->started = 0;
    volport::VolPortUnitControl(vp, ScsiUnitPower, &power);
    EXPECT_EQ(unit->powerState, 0u + volport::PhysicalUnit::PowerD3);
    power.PowerState = StorPowerDeviceD0;
    volport::VolPortUnitControl(vp, ScsiUnitPower, &power);
    EXPECT_EQ(unit->powerState, 0u + volport::PhysicalUnit::PowerD0);
    EXPECT_EQ(scripted::script().unitControls, lowerCalls + 3);  // each then went to the volume
    removeAdapter(a);
}

TEST_F(VolPortTest, DumpAddressRewriteTable) {
    addUnit(0, 1, 0);
    addUnit(1, 2, 1);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    // Each row aims the SRB at an address other than the one its dump mode should select, so a
    // missing rewrite is visible. In the first row 0:1:0 is the hibernation volume and the crash
    // mode has to turn it into 1:2:1.
    struct Case {
        ULONG dumpMode;
        bool dumpValid;
        UCHAR path, target, lun;  // as the dump stack sent it
        UCHAR expectPath, expectTarget, expectLun;
    } cases[] = {
        {DUMP_MODE_CRASH, true, 0, 1, 0, 1, 2, 1},   // a crash dump goes to the dump-file volume
        {DUMP_MODE_HIBER, true, 1, 2, 1, 0, 1, 0},   // hibernation to the boot volume
        {DUMP_MODE_CRASH, false, 0, 1, 0, 0, 1, 0},  // a clear valid bit leaves the SRB alone
    };
    // StorPort is not in this path, so the test supplies the SRB extension itself. It has the 64 +
    // 256 bytes that the registration test expects in SrbExtensionSize, and the cases share it one
    // after another.
    std::vector<uint8_t> extension(64 + 256);
    for (const Case& c : cases) {
        vp->context->dumpMode = c.dumpMode;
        vp->context->dumpBlock.hibernationVolumeAddress = DumpContextBlock::encodeVolumeAddress(0, 1, 0);
        // The hibernation address stays valid in each row. The third row clears just the dump-file
        // one, so it also shows that a crash dump does not fall back to the hibernation volume.
        vp->context->dumpBlock.dumpFileVolumeAddress = c.dumpValid ? DumpContextBlock::encodeVolumeAddress(1, 2, 1) : 0;
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.PathId = c.path;
        srb.TargetId = c.target;
        srb.Lun = c.lun;
        srb.CdbLength = 10;
        srb.Cdb[0] = SCSIOP_WRITE;
        srb.SrbExtension = extension.data();
        volport::VolPortDumpBuildIo(vp, &srb);
        EXPECT_EQ(srb.PathId, c.expectPath);
        EXPECT_EQ(srb.TargetId, c.expectTarget);
        EXPECT_EQ(srb.Lun, c.expectLun);
    }
    // The mode is cleared first so that the removal runs as it would outside a dump.
    vp->context->dumpMode = 0;
    removeAdapter(a);
}

TEST_F(VolPortTest, ABusChangeFromBelowRebuildsTheVolumesAndStorPortFindsTheNewOne) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    settle(a);
    // The count is taken after the adapter has settled; an enumeration still under way would blur
    // the comparison with the count after the notification.
    const uint64_t enumerations = a.enumerations;
    // Nothing new below: discovery runs again, StorPort is not bothered.
    VolPortNotification(BusChangeDetected, scripted::script().lowerExtension, 0);
    machine.runUntil([&] { return !a.enumerating(); });
    EXPECT_EQ(a.enumerations, enumerations);
    // A unit appears below: the new volume reaches StorPort through one bus change of the adapter's.
    addUnit(1, 3, 0);
    VolPortNotification(BusChangeDetected, scripted::script().lowerExtension, 1);
    // Both conditions are needed. The notification can return before StorPort starts to enumerate,
    // and at that moment "not enumerating" is already true although the new volume has not been
    // seen.
    machine.runUntil([&] { return a.enumerations > enumerations && !a.enumerating(); });
    ASSERT_EQ(a.units().size(), 2u);
    EXPECT_EQ(a.units()[1].address, (hbxos::UnitAddress{1, 3, 0}));
    removeAdapter(a);
}

TEST(CsmiRaidInfoTest, TheSetCountNeverWrapsAndAtLeastTwoDrivesPerSet) {
    // On success the reply loses two sets, with a floor of 0, and the drive count is raised to at
    // least 2: 5 sets and 1 drive become 3 and 2. The counts sit at bytes 28 and 32, so a reply
    // needs 36 bytes to hold both, and 30 is too few.
    struct Case {
        ULONG sets, drives;
        UCHAR status;
        ULONG length;
        ULONG expectSets, expectDrives;
    } cases[] = {
        {5, 1, SRB_STATUS_SUCCESS, 64, 3, 2},
        {1, 4, SRB_STATUS_SUCCESS, 64, 0, 4},  // would have wrapped to 0xFFFFFFFF
        {0, 0, SRB_STATUS_SUCCESS, 64, 0, 2},
        {5, 1, SRB_STATUS_ERROR, 64, 5, 1},    // a failed reply is left alone
        {5, 1, SRB_STATUS_SUCCESS, 30, 5, 1},  // too short to hold the counts
    };
    for (const Case& c : cases) {
        // The buffer is 64 bytes even when the SRB claims 30. A callback that ignored
        // DataTransferLength would then change the counts, which the checks below catch, and would
        // not run past the storage.
        std::vector<uint8_t> buffer(64, 0);
        std::memcpy(buffer.data() + 28, &c.sets, 4);
        std::memcpy(buffer.data() + 32, &c.drives, 4);
        SCSI_REQUEST_BLOCK srb{};
        srb.SrbStatus = c.status;
        srb.DataBuffer = buffer.data();
        srb.DataTransferLength = c.length;
        // No adapter is started here. The request gets a null first argument, so the callback must
        // work from the SRB alone.
        volport::ForwardRequest request(nullptr, &srb);
        volport::VolPortRequest::onRaidInfoReply(&request);
        ULONG sets, drives;
        std::memcpy(&sets, buffer.data() + 28, 4);
        std::memcpy(&drives, buffer.data() + 32, 4);
        EXPECT_EQ(sets, c.expectSets);
        EXPECT_EQ(drives, c.expectDrives);
    }
}

}  // namespace
