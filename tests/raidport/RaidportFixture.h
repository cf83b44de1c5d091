// The RAID port layer stacked under the volume port, over the scripted
// miniport, under the stand-in StorPort: the fixture of this folder's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "os/storport/StorPort.h"
#include "raidport/Raidport.h"
#include "tests/context/ContextFixture.h"
#include "tests/raidport/ScriptedMiniport.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/DriverEntry.h"
#include "volport/VolPort.h"
#include "tests/common/KernelStackCall.h"

namespace raidporttest {

using hbxos::StorPort;
using hbxos::StorPortAdapter;
using raidport::Raidport;
using volport::VolPort;

class RaidportTest : public volporttest::VolPortTest {
protected:
    RaidportTest() { miniport::script() = miniport::Script{}; }
    ~RaidportTest() override { raidport::setLowerPortDriverEntry(nullptr); }

    void addDisk(UCHAR p, UCHAR t, UCHAR l) { miniport::script().units[UnitAddressKey::make(p, t, l).value()] = {}; }

    void registerStack() {
        raidport::setLowerPortDriverEntry(miniport::driverEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        ASSERT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
    }

    StorPortAdapter& start(USHORT deviceId = contexttest::kRemapDevice) {
        registerStack();
        hbxos::AdapterResources r;
        r.deviceId = deviceId;
        r.bus = contexttest::kBus;
        r.slot = contexttest::kSlot;
        StorPortAdapter& a = StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        return a;
    }

    // Until the volume port finds the units itself, the test shows it the addresses.
    // The volume port finds the units itself: wait until its scans and StorPort's are over.
    void showUnits(StorPortAdapter& a, std::initializer_list<UnitAddressKey>) { settle(a); }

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

}  // namespace raidporttest
