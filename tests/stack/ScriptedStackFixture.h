// The stacked layers (volume port over the RAID port layer over the transport) on a
// scripted child that answers for every path, under the stand-in StorPort.
#pragma once

#include "platform/StagedTemplate.h"
#include "raidport/Raidport.h"
#include "tests/volport/VolPortFixture.h"
#include "transport_scan/ScanChild.h"

namespace stacktest {

class ScriptedStackFixture : public volporttest::VolPortTest {
protected:
    ScriptedStackFixture() {
        scantest::resetScript();
        scantest::script().stacked = true;
        scantest::script().findAdapterResult = SP_RETURN_FOUND;
    }
    ~ScriptedStackFixture() override {
        raidport::setLowerPortDriverEntry(nullptr);
        raidport::setStartDiskIo(nullptr);
        scantest::resetScript();
    }

    static NTSTATUS childEntry(void*, UNICODE_STRING*, StagedLowerLayer* staged) {
        staged->tmpl = scantest::childTemplate();
        staged->osBuildNumber = 22631;
        return STATUS_SUCCESS;
    }

    // Loads the stack and starts its adapter on the remapping controller; the caller
    // settles the scans its own way.
    hbxos::StorPortAdapter& addAdapter() {
        raidport::setLowerPortDriverEntry(&ScriptedStackFixture::childEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        EXPECT_EQ(volport::DriverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.deviceId = contexttest::kRemapDevice;
        r.bus = contexttest::kBus;
        r.slot = contexttest::kSlot;
        hbxos::StorPortAdapter& a = hbxos::StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        return a;
    }
};

}  // namespace stacktest
