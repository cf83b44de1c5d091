// The RAID port layer's registration and adapter callbacks, stacked under the
// volume port over the scripted child: the features it adds to the template,
// the address limits its find-adapter sets, and bus resets while a scan runs.
#include <gtest/gtest.h>

#include <optional>

#include "hw/firmware/FirmwareFixtures.h"
#include "os/firmware/Firmware.h"
#include "raidport/Raidport.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "transport/HostIoRequest.h"
#include "transport_scan/ScanChild.h"
#include "volport/DriverEntry.h"
#include "tests/common/KernelStackCall.h"

namespace {

using namespace volporttest;

constexpr uint32_t kPlainSlot = 0x18;

class AdapterCallbacksTest : public stacktest::ScriptedStackFixture {
protected:
    AdapterCallbacksTest() { addController(contexttest::kPlainDevice, kPlainSlot); }

    hbxos::StorPortAdapter& startOn(uint16_t deviceId) {
        raidport::setStartDiskIo(&transport::startDiskIo);
        raidport::setLowerPortDriverEntry(&ScriptedStackFixture::childEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.deviceId = deviceId;
        r.bus = contexttest::kBus;
        r.slot = deviceId == contexttest::kPlainDevice ? kPlainSlot : contexttest::kSlot;
        hbxos::StorPortAdapter& a = hbxos::StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                         60 * 10'000'000ll);
        settle(a);
        return a;
    }

    void freshScript() {
        scantest::resetScript();
        scantest::script().stacked = true;
        scantest::script().findAdapterResult = SP_RETURN_FOUND;
    }
};

// The full-size template carries what the layer below supports and what this
// layer answers itself; resuming from a dump only with firmware that allows
// it. The short template has no room for features.
TEST_F(AdapterCallbacksTest, TheTemplateAddsTheLayersFeaturesToThoseBelow) {
    constexpr ULONG kBelow = 0x1;  // a bit only the layer below sets
    struct Case {
        bool oldRom;  // an option ROM whose build does not allow a dump resume
        ULONG want;
    } cases[] = {
        {false, kBelow | 0x20 | 0x105E | 0x20000},
        {true, kBelow | 0x105E | 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oldRom);
        hbxos::Firmware::current().clearMemory();
        if (c.oldRom) {
            hbxhw::firmware::OptionRomImage image;
            image.vendorId = contexttest::kVendor;
            image.deviceId = 0x9999;
            hbxhw::firmware::VersionRecord v;
            v.romBuild = 1144;
            image.records.push_back({0x80, v.bytes()});
            hbxhw::firmware::installOptionRomWindow({image});
        }
        scantest::script().featureSupport = kBelow;
        raidport::setLowerPortDriverEntry(&ScriptedStackFixture::childEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        ASSERT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        const HW_INITIALIZATION_DATA* t = volport::registeredTemplate();
        ASSERT_EQ(t->HwInitializationDataSize, sizeof(HW_INITIALIZATION_DATA));
        EXPECT_EQ(t->FeatureSupport, c.want);
    }
}

// A remapping controller shows at least six targets per path, as many paths
// and LUNs as the layer below; a plain controller shows 15 paths of 120
// targets with at least two LUNs, whatever the layer below reported.
TEST_F(AdapterCallbacksTest, FindAdapterSetsTheAddressLimitsOfTheController) {
    struct Case {
        uint16_t device;
        UCHAR buses, targets, luns;
        UCHAR wantBuses, wantTargets, wantLuns;
    } cases[] = {
        {contexttest::kRemapDevice, 2, 4, 1, 2, 6, 1},
        {contexttest::kRemapDevice, 3, 8, 8, 3, 8, 8},
        {contexttest::kPlainDevice, 2, 8, 1, 15, 120, 2},
        {contexttest::kPlainDevice, 1, 200, 8, 15, 120, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.targets));
        freshScript();
        scantest::script().buses = c.buses;
        scantest::script().targets = c.targets;
        scantest::script().luns = c.luns;
        hbxos::StorPortAdapter& a = startOn(c.device);
        EXPECT_EQ(raid()->buses, c.wantBuses);
        EXPECT_EQ(raid()->targets, c.wantTargets);
        EXPECT_EQ(raid()->luns, c.wantLuns);
        EXPECT_EQ(a.portConfig().NumberOfBuses, c.wantBuses);
        EXPECT_EQ(a.portConfig().MaximumNumberOfTargets, c.wantTargets);
        EXPECT_EQ(a.portConfig().MaximumNumberOfLogicalUnits, c.wantLuns);
        EXPECT_TRUE(a.remove());
        hbxos::StorPort::current().forgetAdapter(&a);
    }
}

// A bus reset while the scan runs is answered at once and never reaches the
// layer below, where it would fail the scan's own requests; once the scan is
// over, a reset goes down again.
TEST_F(AdapterCallbacksTest, ABusResetDuringAScanIsAnsweredWithoutTheLayerBelow) {
    scantest::script().hasResetBus = true;
    addDisk(0, 1, 0, "PLAIN-A", 1u << 20);
    hbxos::StorPortAdapter& a = startOn(contexttest::kRemapDevice);
    const HW_INITIALIZATION_DATA* t = volport::registeredTemplate();
    ASSERT_NE(t->HwResetBus, nullptr);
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
    EXPECT_EQ(t->HwResetBus(a.extension(), 0), 1);
    EXPECT_TRUE(scantest::script().busResets.empty());
    scantest::completeHeld(held, SRB_STATUS_BUSY);
    machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                     60 * 10'000'000ll);
    ASSERT_EQ(raid()->scanState, raidport::ScanIdle);
    EXPECT_EQ(t->HwResetBus(a.extension(), 0), 1);
    ASSERT_EQ(scantest::script().busResets.size(), 1u);
    EXPECT_EQ(scantest::script().busResets[0], 0u);
    EXPECT_TRUE(a.remove());
}

}  // namespace
