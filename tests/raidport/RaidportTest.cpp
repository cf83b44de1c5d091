// The RAID port layer stacked under the volume port, over a scripted miniport,
// under the stand-in StorPort.
#include <gtest/gtest.h>

#include "os/storport/StorPort.h"
#include "raidport/Raidport.h"
#include "tests/context/ContextFixture.h"
#include "tests/raidport/ScriptedMiniport.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/DriverEntry.h"
#include "volport/VolPort.h"

using hbxos::StorPort;
using hbxos::StorPortAdapter;
using raidport::Raidport;
using volport::VolPort;

namespace {

class RaidportTest : public volporttest::VolPortTest {
protected:
    RaidportTest() { miniport::script() = miniport::Script{}; }
    ~RaidportTest() override { raidport::setLowerPortDriverEntry(nullptr); }

    void addDisk(UCHAR p, UCHAR t, UCHAR l) { miniport::script().units[UnitAddressKey::make(p, t, l).value()] = {}; }

    void registerStack() {
        raidport::setLowerPortDriverEntry(miniport::driverEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        ASSERT_EQ(volport::DriverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
    }

    StorPortAdapter& start() {
        registerStack();
        hbxos::AdapterResources r;
        r.deviceId = contexttest::kRemapDevice;
        r.bus = contexttest::kBus;
        r.slot = contexttest::kSlot;
        StorPortAdapter& a = StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        return a;
    }

    // Until the volume port finds the units itself, the test shows it the addresses.
    void showUnits(StorPortAdapter& a, std::initializer_list<UnitAddressKey> keys) {
        VolPort* vp = port(a);
        for (UnitAddressKey k : keys) vp->addUnit(k, volport::PhysicalUnit::KindDisk);
        vp->constructVolumes();
    }

    Raidport* raid() { return miniport::raidportOf(); }

    UCHAR read(StorPortAdapter& a, UCHAR p, UCHAR t, UCHAR l, UCHAR* into = nullptr) {
        Srb s(machine, 512);
        s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s.srb->PathId = p;
        s.srb->TargetId = t;
        s.srb->Lun = l;
        s.srb->CdbLength = 10;
        s.srb->Cdb[0] = SCSIOP_READ;
        s.srb->Cdb[8] = 1;
        const UCHAR status = a.submitAndWait(s.srb);
        if (into != nullptr) std::memcpy(into, s.buffer, 512);
        return status;
    }
};

TEST_F(RaidportTest, TheTemplateStacksUnderTheVolumePort) {
    struct Case {
        ULONG size;
        bool unitControl;
    } cases[] = {{208, true}, {136, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        miniport::script().templateSize = c.size;
        registerStack();
        const HW_INITIALIZATION_DATA* t = volport::registeredTemplate();
        EXPECT_EQ(t->HwInitializationDataSize, c.size);
        EXPECT_EQ(t->DeviceExtensionSize, volport::kVolPortBytes + raidport::kRaidportBytes + 256u);
        // child part, then the header and request area, then the volume port's request
        EXPECT_EQ(t->SrbExtensionSize, 48u + 24u + 304u + 256u);
        EXPECT_EQ(t->HwUnitControl != nullptr, c.unitControl);
    }
}

TEST_F(RaidportTest, FindAdapterCutsBreaksAndTransferLength) {
    struct Case {
        ULONG breaks, transfer, wantBreaks, wantTransfer;
    } cases[] = {
        {600, 0x400000, 513, 0x200000},
        {513, 0x200000, 513, 0x200000},
        {512, 0x100000, 512, 0x100000},
        {33, 0x20000, 33, 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.breaks);
        miniport::script().breaks = c.breaks;
        miniport::script().maximumTransfer = c.transfer;
        StorPortAdapter& a = start();
        const auto* seen = reinterpret_cast<const PORT_CONFIGURATION_INFORMATION*>(raid()->portConfig);
        EXPECT_EQ(seen->NumberOfPhysicalBreaks, c.wantBreaks);
        EXPECT_EQ(seen->MaximumTransferLength, c.wantTransfer);
        EXPECT_EQ(seen->SynchronizationModel, 1u);
        EXPECT_EQ(seen->SrbExtensionSize, 48u + 328u);
        EXPECT_LE(a.portConfig().MaximumTransferLength, 0x200000u);
        removeAdapter(a);
    }
}

TEST_F(RaidportTest, PassThroughReadsAreTaggedAndComeBackThroughTheLayer) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    std::memset(miniport::unitAt(0, 1, 0)->ram.data(), 0x5A, 512);
    UCHAR data[512];
    EXPECT_EQ(read(a, 0, 1, 0, data), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0x5A);
    EXPECT_EQ(data[511], 0x5A);
    ASSERT_FALSE(miniport::script().starts.empty());
    EXPECT_EQ(miniport::script().starts.back().tag, raidport::DirectPassThrough);
    EXPECT_EQ(miniport::script().builds.back().tag, raidport::DirectPassThrough);
    EXPECT_EQ(raid()->findTarget(0, 1, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
    removeAdapter(a);
}

TEST_F(RaidportTest, ALowerBuildRefusalIsNotCompletedTwice) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    miniport::script().buildAnswer = 0;
    // The lower layer refused at build time and completes the SRB itself.
    miniport::script().onBuild = [](SCSI_REQUEST_BLOCK* srb) { miniport::complete(miniport::script().extension, srb, SRB_STATUS_ERROR); };
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_ERROR);  // StorPort sees exactly one completion, or this aborts
    EXPECT_TRUE(miniport::script().starts.empty());
    removeAdapter(a);
}

TEST_F(RaidportTest, ADeletedTargetLeavesAnEmptyTargetAndReportLunsEdgeCases) {
    addDisk(0, 1, 0);
    addDisk(0, 1, 2);
    addDisk(0, 2, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0), UnitAddressKey::make(0, 1, 1), UnitAddressKey::make(0, 2, 0)});
    EXPECT_TRUE(raid()->deleteTarget(UnitAddressKey::make(0, 2, 0)));
    EXPECT_FALSE(raid()->deleteTarget(UnitAddressKey::make(0, 2, 0)));  // only the placeholder is left
    EXPECT_EQ(raid()->findTarget(0, 2, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    const size_t startsBefore = miniport::script().starts.size();
    EXPECT_EQ(read(a, 0, 2, 0), SRB_STATUS_INVALID_TARGET_ID);
    EXPECT_EQ(miniport::script().starts.size(), startsBefore);
    // A pass-through target may replace the placeholder; an existing one stays.
    EXPECT_TRUE(raid()->createPassthroughTarget(UnitAddressKey::make(0, 2, 0)));
    EXPECT_FALSE(raid()->createPassthroughTarget(UnitAddressKey::make(0, 2, 0)));
    EXPECT_TRUE(raid()->deleteTarget(UnitAddressKey::make(0, 2, 0)));

    struct Case {
        const char* name;
        UCHAR target, lun;
        ULONG transfer, allocation;
        UCHAR status;
        std::vector<UCHAR> luns;
    } cases[] = {
        {"two luns", 1, 0, 64, 64, SRB_STATUS_SUCCESS, {0, 2}},
        {"allocation holds one entry", 1, 0, 64, 16, SRB_STATUS_SUCCESS, {0}},
        {"not to lun 0", 1, 1, 64, 64, SRB_STATUS_INVALID_LUN, {}},
        {"only the placeholder", 2, 0, 64, 64, SRB_STATUS_INVALID_TARGET_ID, {}},
        {"allocation below 16", 1, 0, 64, 15, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, {}},
        {"buffer below 16", 1, 0, 8, 64, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Srb s(machine, c.transfer);
        s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s.srb->TargetId = c.target;
        s.srb->Lun = c.lun;
        s.srb->CdbLength = 12;
        s.srb->Cdb[0] = SCSIOP_REPORT_LUNS;
        miniport::putBe(s.srb->Cdb + 6, c.allocation, 4);
        EXPECT_EQ(a.submitAndWait(s.srb), c.status);
        if (SRB_STATUS(c.status) == SRB_STATUS_ERROR) {
            EXPECT_EQ(s.senseBytes()[2], SCSI_SENSE_ILLEGAL_REQUEST);
            EXPECT_EQ(s.senseBytes()[12], 0x20);
        }
        if (c.status == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(s.buffer[3], 16);  // the whole list's length, whatever fits
            for (size_t i = 0; i < c.luns.size(); ++i) EXPECT_EQ(s.buffer[8 + 8 * i + 1], c.luns[i]);
            if (c.luns.size() == 1) EXPECT_EQ(s.buffer[17], 0);
        }
    }
    removeAdapter(a);
}

TEST_F(RaidportTest, DuringATargetSetChangeAReadIsBusyAndDumpInfoProceeds) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    raid()->beginTargetSetChange();
    const size_t before = miniport::script().builds.size();
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_BUSY);
    EXPECT_EQ(miniport::script().builds.size(), before);

    Srb info(machine, 64);
    info.srb->Function = SRB_FUNCTION_GET_DUMP_INFO;
    EXPECT_EQ(a.submitAndWait(info.srb), SRB_STATUS_SUCCESS);
    ASSERT_EQ(miniport::script().starts.size() > 0, true);
    EXPECT_EQ(miniport::script().starts.back().function, SRB_FUNCTION_GET_DUMP_INFO);
    raid()->endTargetSetChange();
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_SUCCESS);
    removeAdapter(a);
}

TEST_F(RaidportTest, ADumpSrbMeetingAnOpenChangeIsAnsweredBusyNotLeft) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    // The crash-dump start path, and a change that opens between build and start.
    port(a)->lowerTemplate.HwStartIo = raidport::RaidportDumpStartIo;
    miniport::script().onBuild = [](SCSI_REQUEST_BLOCK*) {
        if (!miniport::raidportOf()->targetSetChangeOpen()) miniport::raidportOf()->beginTargetSetChange();
    };
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_BUSY);  // completed, so StorPort is not left waiting
    EXPECT_EQ(raid()->dumpSrbsBusy, 1u);
    EXPECT_TRUE(miniport::script().starts.empty());
    miniport::script().onBuild = nullptr;
    raid()->endTargetSetChange();
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_SUCCESS);
    EXPECT_EQ(raid()->dumpSrbs, 2u);
    port(a)->lowerTemplate.HwStartIo = raidport::RaidportStartIo;
    removeAdapter(a);
}

TEST_F(RaidportTest, ResetBusAndWmiSrbsAreAnsweredNotLeft) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    // A target that keeps these for this layer: the placeholder of a deleted one.
    ASSERT_TRUE(raid()->deleteTarget(UnitAddressKey::make(0, 1, 0)));
    for (UCHAR function : {SRB_FUNCTION_RESET_BUS, UCHAR{0x17}}) {
        SCOPED_TRACE(static_cast<int>(function));
        Srb s(machine, 64);
        s.srb->Function = function;
        s.srb->TargetId = 1;
        const UCHAR status = a.submitAndWait(s.srb);
        EXPECT_NE(status, SRB_STATUS_PENDING);
    }
    removeAdapter(a);
}

TEST_F(RaidportTest, LookupsStaySoundWhileAnotherProcessorChangesTheTargetSet) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    Raidport* rp = raid();
    bool writerDone = false;
    machine.startThread([&] {
        for (UCHAR t = 2; t < 8; ++t) {
            for (UCHAR l = 0; l < 4; ++l) {
                rp->createPassthroughTarget(UnitAddressKey::make(1, t, l));
                LARGE_INTEGER tick;
                KeQueryTickCount(&tick);  // a scheduling point between changes
                if (l % 2 == 1) rp->deleteTarget(UnitAddressKey::make(1, t, l));
            }
        }
        writerDone = true;
    });
    unsigned lookups = 0, refused = 0;
    for (unsigned i = 0; i < 300; ++i) {
        machine.queueDpc(1 + i % 3, [&] {
            raidport::RaidportTarget* t = rp->findTargetForIo(0, 1, 0);
            if (t == nullptr) {
                ++refused;  // a change was open: build I/O answers BUSY
            } else {
                EXPECT_EQ(t->type(), raidport::RaidportTargetType_PassthroughTarget);
                EXPECT_EQ(t->key, UnitAddressKey::make(0, 1, 0));
            }
            ++lookups;
        });
    }
    machine.runUntil([&] { return writerDone && lookups == 300; });
    EXPECT_EQ(lookups, 300u);
    EXPECT_EQ(rp->targetMap.count, 1u + 24u);
    removeAdapter(a);
}

}  // namespace
