// In pass-through mode a scan's end is reported straight from the transport
// (no engine between): a sleep, a shutdown or a removal held while the scan
// ran starts from that report, and its request goes down the transport's own
// queues. The stand-in's spin locks fail a lock taken twice on one processor,
// so a report made under the transport's lock shows here as a deadlock.
#include <gtest/gtest.h>

#include <optional>

#include "os/registry/Registry.h"
#include "raidport/Raidport.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "transport/HostIoRequest.h"
#include "transport_scan/ScanChild.h"

namespace {

using namespace volporttest;

class ScanEndPowerTest : public stacktest::ScriptedStackFixture {
protected:
    hbxos::StorPortAdapter& startPassThrough() {
        addDisk(0, 1, 0, "PLAIN-A", 1u << 20);
        hbxos::Registry& registry = hbxos::Registry::current();
        registry.setDword(registry.adapterParametersKey(true), "ValidationForcePT", 1);
        raidport::setStartDiskIo(&transport::startDiskIo);
        hbxos::StorPortAdapter& a = addAdapter();
        machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                         60 * 10'000'000ll);
        settle(a);
        return a;
    }

    // A bus change whose scan stops at its first REPORT LUNS until the test answers it.
    SCSI_REQUEST_BLOCK* holdAScan() {
        held_ = nullptr;
        scantest::script().hook = [this](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
            if (held_ != nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->Cdb[0] != SCSIOP_REPORT_LUNS) {
                return std::nullopt;
            }
            held_ = srb;
            return SRB_STATUS_PENDING;
        };
        RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
        machine.runUntil([&] { return held_ != nullptr; }, 10'000'000ll);
        return held_;
    }

    SCSI_REQUEST_BLOCK* held_ = nullptr;
};

// Each adapter power request held by the scan completes once the scan ends,
// and leaves the layer in the state it asked for.
TEST_F(ScanEndPowerTest, APowerRequestHeldByAScanStartsFromItsEndInPassThroughMode) {
    struct Case {
        LONG action;
        ULONG state;
    };
    const Case cases[] = {
        {StorPowerActionSleep, raidport::POWER_STATE_SUSPENDED},
        {StorPowerActionShutdownOff, raidport::POWER_STATE_SHUT_DOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        scantest::resetScript();
        scantest::script().stacked = true;
        scantest::script().findAdapterResult = SP_RETURN_FOUND;
        stores_.clear();
        hbxos::StorPortAdapter& a = startPassThrough();
        ASSERT_EQ(raid()->passThrough, 1);
        SCSI_REQUEST_BLOCK* held = holdAScan();
        ASSERT_NE(held, nullptr);
        Srb s(machine);
        auto* power = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(s.srb);
        power->Function = SRB_FUNCTION_POWER;
        power->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
        power->DevicePowerState = StorPowerDeviceD3;
        power->PowerAction = c.action;
        bool done = false;
        a.powerUnits(StorPowerDeviceD3, c.action);
        a.submit(s.srb, [&](SCSI_REQUEST_BLOCK*) { done = true; });
        machine.runUntil([&] { return raid()->pendingPower != nullptr || done; }, 10'000'000ll);
        ASSERT_FALSE(done);
        ASSERT_EQ(raid()->powerHeld, 1);
        scantest::completeHeld(held, SRB_STATUS_BUSY);
        machine.runUntil([&] { return done; }, 60 * 10'000'000ll);
        ASSERT_TRUE(done);
        EXPECT_EQ(SRB_STATUS(s.srb->SrbStatus), SRB_STATUS_SUCCESS);
        EXPECT_EQ(raid()->scanState, raidport::ScanIdle);
        EXPECT_EQ(raid()->powerHeld, 0);
        EXPECT_EQ(raid()->powerState, c.state);
        EXPECT_TRUE(a.remove());
        hbxos::StorPort::current().forgetAdapter(&a);
    }
}

// A removal held by the scan goes down once the scan ends.
TEST_F(ScanEndPowerTest, ARemovalHeldByAScanStartsFromItsEndInPassThroughMode) {
    hbxos::StorPortAdapter& a = startPassThrough();
    ASSERT_EQ(raid()->passThrough, 1);
    SCSI_REQUEST_BLOCK* held = holdAScan();
    ASSERT_NE(held, nullptr);
    bool answered = false;
    machine.scheduleHardwareEvent(machine.now() + 2'000'000, [&] {
        machine.queueDpc(0, [&] {
            answered = true;
            scantest::completeHeld(held, SRB_STATUS_BUSY);
        });
    });
    EXPECT_TRUE(a.remove());
    EXPECT_TRUE(answered);
    hbxos::StorPort::current().forgetAdapter(&a);
}

}  // namespace
