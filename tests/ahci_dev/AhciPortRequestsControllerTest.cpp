// The request layer under the real AHCI controller: requests reach it by
// target id through the miniport callbacks, its reports finish the
// controller's adapter power request, and it reads the controller's settings,
// lock and platform through the controller host.
#include <gtest/gtest.h>

#include <cstring>

#include "../ahci_core/AhciControllerFixture.h"
#include "ahci/AhciPortRequests.h"
#include "nt/srbpnp.h"
#include "nt/unitcontrol.h"

namespace {

using namespace ahci_test;
using namespace ahcireg;

class LayerUnderController : public AhciControllerTest {
protected:
    static constexpr uint32_t kCapSxs = 1u << 5;

    void bringUp() {
        attachHba(kCapS64A | kCapSncq | kCapSmps | kCapSxs | 31 << kCapNcsShift | 7, 0x5);
        ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
        // The controller builds every port's own layer.
        ASSERT_NE(controller()->port(0)->requests(), nullptr);
        bindLayers();
        host = std::make_unique<AhciControllerPortHost>(controller());
        layer = std::make_unique<AhciPortRequestLayer>(host.get(), controller()->port(0));
    }
    void TearDown() override {
        layer.reset();
        host.reset();
    }

    std::unique_ptr<AhciControllerPortHost> host;
    std::unique_ptr<AhciPortRequestLayer> layer;
};

TEST_F(LayerUnderController, RequestsAndUnitControlReachTheLayerAndItsPowerDownFinishesTheAdapterRequest) {
    bringUp();
    ASSERT_EQ(controller()->port(0)->requests(), layer.get());
    EXPECT_EQ(host->capabilities(), controller()->capabilities());
    EXPECT_EQ(host->startIoLock(), controller()->startIoSpinLock());
    EXPECT_EQ(host->osLevel(), 3);
    EXPECT_FALSE(layer->storageD3Enabled());

    struct Case {
        AhciPortMode mode;
        UCHAR status;
    } cases[] = {{AhciPortMode::NoDeviceFound, SRB_STATUS_NO_DEVICE},
                 {AhciPortMode::Ready, SRB_STATUS_NO_DEVICE},
                 {AhciPortMode::Enumerating, SRB_STATUS_BUSY}};
    for (const auto& c : cases) {
        SCSI_REQUEST_BLOCK srb{};
        AhciSrbExtension ext{};
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.TargetId = 0;
        srb.CdbLength = 10;
        srb.Cdb[0] = 0x28;
        srb.SrbExtension = &ext;
        controller()->port(0)->setMode(c.mode);
        ASSERT_EQ(AhciHwStorBuildIo(extension, &srb), TRUE_B);
        EXPECT_EQ(ext.controller, controller());
        controller()->startIo(&srb);
        EXPECT_EQ(srb.SrbStatus, c.status) << static_cast<int>(c.mode);
    }

    STOR_ADDRESS_BTL8 address{};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    address.Target = 0;
    struct {
        STOR_ADDRESS* Address;
        ULONG BusType;
    } busType{reinterpret_cast<STOR_ADDRESS*>(&address), 0};
    EXPECT_EQ(AhciHwStorUnitControl(extension, ScsiUnitQueryBusType, &busType), ScsiUnitControlSuccess);
    EXPECT_EQ(busType.BusType, 11u);

    // An adapter D3: the layer's port has no device and goes down at once;
    // the request completes when the other port has reported too.
    SCSI_REQUEST_BLOCK power{};
    AhciSrbExtension ext{};
    ext.flags = AhciSrbInternal;
    power.Length = sizeof power;
    power.Function = SRB_FUNCTION_POWER;
    power.SrbExtension = &ext;
    auto* p = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(&power);
    p->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    p->DevicePowerState = StorPowerDeviceD3;
    p->PowerAction = StorPowerActionSleep;
    controller()->port(0)->setMode(AhciPortMode::NoDeviceFound);
    layer->setPortPowerState(AhciPortPowerState::D0);
    AhciHwStorStartIo(extension, &power);
    EXPECT_EQ(layer->portPowerState(), AhciPortPowerState::D3);
    EXPECT_EQ(power.SrbStatus, SRB_STATUS_PENDING);
    controller()->portPowerTransitionDone(2, false);
    EXPECT_EQ(power.SrbStatus, SRB_STATUS_SUCCESS);
}

TEST_F(LayerUnderController, CapabilitiesFollowHowTheDriveIsAttached) {
    bringUp();
    struct Case {
        uint32_t cmd;
        bool removable;
        bool surpriseRemovalOk;
    } cases[] = {{0, false, true},
                 {kCmdHpcp, true, false},
                 {kCmdEsp, true, false},
                 {kCmdMpsp, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        hba->port(0).cmd = c.cmd;
        STOR_DEVICE_CAPABILITIES_EX caps{};
        caps.Flags = 0x7F | 1u << 10;
        SCSI_REQUEST_BLOCK srb{};
        auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(&srb);
        pnp->Function = SRB_FUNCTION_PNP;
        pnp->PnPAction = StorQueryCapabilities;
        pnp->DataBuffer = &caps;
        pnp->DataTransferLength = sizeof caps;
        layer->startIo(&srb);
        ASSERT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ((caps.Flags >> 4 & 1) != 0, c.removable);
        EXPECT_EQ((caps.Flags >> 9 & 1) != 0, c.surpriseRemovalOk);
        EXPECT_EQ(caps.Flags & (0x67 | 1u << 10), 0u) << "D1, D2, lock, dock, unique id, eject";
        EXPECT_NE(caps.Flags & 0x80, 0u);
        EXPECT_EQ(caps.Address, 0x0000FFFFu);
        pnp->DataTransferLength = sizeof caps - 1;
        layer->startIo(&srb);
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    }
}

// An adapter D0 comes at DISPATCH_LEVEL, where a port's engines may still
// take their time to stop (up to half a second each): the channel set-up
// waits for them by timer, never in stalls the machine's stall rule would
// stop, and the port's part of the D0 follows when they have stopped, or the
// port fails once they overran as the synchronous set-up lets them.
class ChannelSetupAtDispatch : public AhciControllerTest {
protected:
    // Port 0's engines stop stopsAfter (100 ns units) into the adapter's D0, or never (0); port 2's at once.
    void powerUpWithSlowEngines(int64_t stopsAfter) {
        attachHba(kCapS64A | kCapSncq | 31 << kCapNcsShift | 7, 0x5);
        ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
        bindLayers();
        AhciHbaDouble::Port& slow = hba->port(0);
        slow.clb = 0;
        slow.cmd = kCmdSt | kCmdCr | kCmdFre | kCmdFr;
        slow.stuckRunning = true;

        // In the machine's memory: the timer's fiber completes it.
        auto* ext = static_cast<AhciSrbExtension*>(machine.allocateBuffer(sizeof(AhciSrbExtension)));
        auto& power = *static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(ext, 0, sizeof *ext);
        std::memset(&power, 0, sizeof power);
        ext->flags = AhciSrbInternal;
        power.Length = sizeof power;
        power.Function = SRB_FUNCTION_POWER;
        power.SrbExtension = ext;
        auto* p = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(&power);
        p->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
        p->DevicePowerState = StorPowerDeviceD0;
        p->PowerAction = StorPowerActionSleep;
        const int64_t asked = machine.now();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        AhciHwStorStartIo(extension, &power);
        KeLowerIrql(old);
        EXPECT_EQ(power.SrbStatus, SRB_STATUS_PENDING);
        EXPECT_EQ(layers[2].powerUps.size(), 1u) << "the port that stopped at once goes on";
        EXPECT_TRUE(layers[0].powerUps.empty());

        if (stopsAfter != 0) {
            machine.runUntil([] { return false; }, asked + stopsAfter);
            EXPECT_EQ(power.SrbStatus, SRB_STATUS_PENDING);
            slow.stuckRunning = false;
            slow.cmd &= ~(kCmdCr | kCmdFr);
        }
        machine.runUntil([&] { return power.SrbStatus != SRB_STATUS_PENDING; }, asked + 100'000'000);
        const int64_t took = machine.now() - asked;
        // The status is set before the controller is through with the request.
        machine.runUntil([] { return false; }, machine.now() + 10'000);
        EXPECT_EQ(power.SrbStatus, SRB_STATUS_SUCCESS);
        if (stopsAfter != 0) {
            EXPECT_EQ(layers[0].powerUps.size(), 1u);
            EXPECT_NE(slow.clb, 0u) << "the command list was programmed once the engines stopped";
            EXPECT_LT(took, 5'000'000) << "on the first look after the stop";
        } else {
            EXPECT_TRUE(layers[0].powerUps.empty());
            EXPECT_EQ(controller()->port(0)->mode(), AhciPortMode::Failed);
            EXPECT_GE(took, 20'000'000) << "both rounds of the engines' time were given";
        }
        EXPECT_TRUE(machine.violations().empty());
        machine.freeBuffer(&power);
        machine.freeBuffer(ext);
    }
};

TEST_F(ChannelSetupAtDispatch, EnginesThatStopLateAreAwaitedByTimerAndThePortGoesOn) { powerUpWithSlowEngines(30'000); }

TEST_F(ChannelSetupAtDispatch, EnginesThatNeverStopFailThePortAfterTheirTimeAndTheD0Completes) {
    powerUpWithSlowEngines(0);
}

}  // namespace
