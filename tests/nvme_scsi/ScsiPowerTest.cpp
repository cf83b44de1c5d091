// The NVMe child's power requests on our model: a shutdown the drive never
// completes, requests that arrive while the controller is down and wait for
// it, a power-up that fails them, and the requests that change nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "nt/unitcontrol.h"
#include "nvme/NvmeRegisters.h"
#include "tests/nvme_scsi/ScsiHarness.h"

using namespace scsitest;

namespace {

class ScsiPowerTest : public ScsiHarness {
protected:
    size_t adminCount() const { return drive_->history().size(); }
};

// A drive that never reports its shutdown complete: after the whole wait the controller is
// Failed, the layers above are told, and the request fails instead of claiming success.
TEST_F(ScsiPowerTest, AShutdownThatNeverCompletesFailsTheController) {
    ASSERT_TRUE(bringUp());
    const ULONG busChanges = nvmetest::bus().busChanges;
    drive().setShutdownStuck(true);
    const LONG64 start = machine.now();
    EXPECT_EQ(power(StorPowerDeviceD3, StorPowerActionShutdown), SRB_STATUS_ERROR);
    EXPECT_EQ(port()->state, NvmePortState::Failed);
    EXPECT_EQ(port()->registers.lastFailure, 246u);
    EXPECT_EQ(nvmetest::bus().busChanges, busChanges + 1);
    EXPECT_GE(machine.now() - start, 190'000'000) << "the whole 19 s wait";
    EXPECT_EQ(port()->transitionBusy, 0) << "the transition gave the controller back";
    // Powering a failed port down again does nothing and answers success.
    drive().clearHistory();
    EXPECT_EQ(power(StorPowerDeviceD3, StorPowerActionShutdown), SRB_STATUS_SUCCESS);
    EXPECT_EQ(adminCount(), 0u);
}

// A command that reaches submission while the controller is down (a request translated just
// before a transition took the controller) waits in the held ring; power-up replays it, or
// fails it when the controller does not come back.
TEST_F(ScsiPowerTest, RequestsHeldWhileDownAreReplayedOrFailedAtPowerUp) {
    ASSERT_TRUE(bringUp());
    std::vector<UCHAR> data(4096, 0x6C);
    ASSERT_EQ(scsi(cdb10(0x2A, 500, 8), 4096, data).status, SRB_STATUS_SUCCESS);
    for (bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "restart succeeds" : "restart fails");
        ASSERT_EQ(power(StorPowerDeviceD3, StorPowerActionSleep), SRB_STATUS_SUCCESS);
        ASSERT_EQ(port()->state, NvmePortState::ShutDown);
        std::vector<Io> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(makeIo(false, 500, 8, 512 * i));
            submit(held.back());
        }
        machine.runUntilIdle(1'000'000);
        for (Io& io : held) EXPECT_FALSE(completed(io.srb)) << "held while the controller is down";
        EXPECT_EQ(port()->heldCount, 3u);
        drive().setReadyStuck(!comesBack);
        EXPECT_EQ(power(StorPowerDeviceD0, StorPowerActionSleep), comesBack ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
        ASSERT_TRUE(machine.runUntil(
            [&] {
                for (Io& io : held)
                    if (!completed(io.srb)) return false;
                return true;
            },
            600'000'000LL));
        EXPECT_EQ(port()->heldHead, -1);
        EXPECT_EQ(port()->heldCount, 0u);
        for (Io& io : held) {
            if (comesBack) {
                EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
                EXPECT_EQ(0, std::memcmp(io.srb->DataBuffer, data.data(), data.size()));
            } else {
                EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_ERROR);
            }
            freeIo(io);
        }
        if (!comesBack) EXPECT_EQ(port()->state, NvmePortState::Failed);
    }
    // The drive answers again, so that the port can disable it and give its memory back.
    drive().setReadyStuck(false);
}

// Requests that leave the controller as it is.
TEST_F(ScsiPowerTest, RequestsThatChangeNothing) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    struct Row {
        const char* name;
        LONG state;
        LONG action;
        bool adapter;
        UCHAR status;
    };
    const Row rows[] = {
        {"unit request", StorPowerDeviceD3, StorPowerActionShutdown, false, SRB_STATUS_INVALID_REQUEST},
        {"D0 of a running controller", StorPowerDeviceD0, StorPowerActionNone, true, SRB_STATUS_SUCCESS},
        {"D0 on the way back from hibernation", StorPowerDeviceD0, StorPowerActionHibernate, true,
         SRB_STATUS_SUCCESS},
        {"D1", StorPowerDeviceD1, StorPowerActionSleep, true, SRB_STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(power(row.state, row.action, row.adapter), row.status) << row.name;
        EXPECT_EQ(port()->state, NvmePortState::Started) << row.name;
    }
    EXPECT_EQ(adminCount(), 0u) << "nothing reached the drive";
    EXPECT_EQ(scsi(cdb10(0x28, 0, 1), 512).status, SRB_STATUS_SUCCESS);
}

// The unit's own power request: D3 leaves a started unit running, and shuts the controller
// down once the host stopped the unit (START STOP UNIT); D0 brings it back.
TEST_F(ScsiPowerTest, UnitPowerFollowsTheStartBit) {
    ASSERT_TRUE(bringUp());
    auto unitPower = [&](STOR_DEVICE_POWER_STATE state) {
        STOR_UNIT_CONTROL_POWER p{};
        p.PowerAction = StorPowerActionSleep;
        p.PowerState = state;
        return NvmePortUnitControl(childExtension(), ScsiUnitPower, &p);
    };
    EXPECT_EQ(unitPower(StorPowerDeviceD3), ScsiUnitControlSuccess);
    EXPECT_EQ(port()->state, NvmePortState::Started);
    ASSERT_EQ(scsi({0x1B, 0, 0, 0, 0x00, 0}, 0).status, SRB_STATUS_SUCCESS);  // STOP
    EXPECT_EQ(unitPower(StorPowerDeviceD3), ScsiUnitControlSuccess);
    EXPECT_EQ(port()->state, NvmePortState::ShutDown);
    EXPECT_EQ(port()->registers.read32(nvmereg::CSTS) >> 2 & 3, 2u);
    EXPECT_EQ(unitPower(StorPowerDeviceD2), ScsiUnitControlUnsuccessful);
    EXPECT_EQ(unitPower(StorPowerDeviceD0), ScsiUnitControlSuccess);
    EXPECT_EQ(port()->state, NvmePortState::Started);
    EXPECT_EQ(scsi(cdb10(0x28, 0, 1), 512).status, SRB_STATUS_SUCCESS);
}

}  // namespace
