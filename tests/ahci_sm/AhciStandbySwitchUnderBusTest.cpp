// The power-up-in-standby switch a management tool asks of a port, through
// the real remapping bus driver to the AHCI child over the HBA and disk
// models: the request answers BUSY while the port's retry timer waits for it
// to drain and its state machine sets the drive's feature and reads IDENTIFY
// again, then SUCCESS with the drive's new state; the port serves again.
// And the unit's runtime power a discovery run holds on an internal port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ahci/AhciController.h"
#include "ahci/AhciMiniport.h"
#include "ahci_core/AhciBusSeed.h"
#include "hw/ahci/AhciFunction.h"
#include "hw/jox/JoxTopology.h"
#include "remapport/ChildPort.h"
#include "remapport/PortTemplates.h"
#include "remapport/RemapFixture.h"

namespace {

using ahcibus::gSeeded;
using ahcibus::kSeedBytes;
using ahcibus::gStorExt;
using ahcibus::kAhciEntries;

constexpr ULONG kStandbySwitch = 0xC0002808;

class StandbySwitchUnderBus : public remaptest::RemapTest {
protected:
    StandbySwitchUnderBus() {
        setChildMiniports(&kAhciEntries, &remaptest::kNvmeDouble);
        initializePortTemplates(&remaptest::fakeDriverObject, nullptr);
    }
    ~StandbySwitchUnderBus() override {
        for (void* b : buffers) machine.freeBuffer(b);
        if (child != nullptr) {
            controller()->~AhciController();
            PlatformContext::release(child);
        }
        stop();
        for (void* p : gSeeded) StorPortFreeContiguousMemorySpecifyCache(gStorExt, p, kSeedBytes, MmCached);
        gSeeded.clear();
    }

    AhciController* controller() { return static_cast<AhciController*>(child); }

    // Port 0: a disk that supports power-up in standby and has it on; port 1: one without it.
    // Internal ports: no hot plug, the drives stay where they are.
    void startBus(bool internal = false) {
        makeController();
        hbxhw::jox::JoxTopologyBuilder b(*jox);
        hbxhw::ahci::AhciConfig config;
        config.portsImplemented = 0x3;
        for (unsigned p = 0; p < 2; ++p) {
            hbxhw::ahci::SataDiskConfig disk;
            disk.serial = p == 0 ? "PUISDISK" : "PLAINDSK";
            disk.sectors = 8192;
            if (p == 0) disk.powerUpInStandby = hbxhw::ahci::PowerUpInStandby::IdentifyComplete;
            config.disks[p] = disk;
        }
        if (internal) config.hotPlugPorts = 0;
        function = hbxhw::ahci::AhciFunction::create({}, config);
        b.place(b.rootBus(), 23, 0, function);
        jox->onMessage = [this](unsigned n) {
            void* e = ext;
            machine.interrupt(0, 8, [e, n] { RemapPortMSInterrupt(e, n); });
        };
        gStorExt = machine.createAdapter(64);
        ASSERT_EQ(start(), SP_RETURN_FOUND);
        for (ULONG i = 0; i < kChildSlotCount; ++i) {
            if (slot(i).kind == ChildKindAhci && slot(i).found) {
                child = slot(i).deviceExtension;
                childPath = static_cast<UCHAR>(i);
            }
        }
        ASSERT_NE(child, nullptr);
        RemapPortInitialize(ext);
        if (upper->passiveInit != nullptr) upper->passiveInit(ext);
        machine.runUntilIdle(10'000'000);
    }

    // One switch request to the port through the bus driver; its status and reply byte.
    UCHAR ask(UCHAR port, bool enable, UCHAR* reply) {
        SCSI_REQUEST_BLOCK* s = srb(SRB_FUNCTION_IO_CONTROL, childPath, port);
        auto* b = static_cast<UCHAR*>(machine.allocateBuffer(32));
        buffers.push_back(b);
        std::memset(b, 0, 32);
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(b);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, "TavixATA", 8);
        h->ControlCode = kStandbySwitch;
        h->Length = 4;
        b[28 + 1] = enable ? 1 : 0;
        s->DataBuffer = b;
        s->DataTransferLength = 32;
        s->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
        if (RemapPortBuildIo(ext, s)) RemapPortStartIo(ext, s);
        *reply = b[28 + 2];
        return s->SrbStatus;
    }

    // Asks until the answer is no longer BUSY, letting the machine run between the asks.
    UCHAR switchTo(UCHAR port, bool enable, UCHAR* reply, int* busyAnswers) {
        *busyAnswers = 0;
        for (int attempt = 0; attempt < 200; ++attempt) {
            const UCHAR status = ask(port, enable, reply);
            if (status != SRB_STATUS_BUSY) return status;
            ++*busyAnswers;
            machine.runUntilIdle(1'000'000);
        }
        return SRB_STATUS_BUSY;
    }

    bool identifyStandbyBit(UCHAR port) {
        const UCHAR* id = controller()->port(port)->attachedDevice()->identifyData();
        return (id[2 * 86] >> 5 & 1) != 0;
    }

    std::shared_ptr<hbxhw::ahci::AhciFunction> function;
    void* child = nullptr;
    UCHAR childPath = 0;
    std::vector<void*> buffers;
};

TEST_F(StandbySwitchUnderBus, TheSwitchAnswersBusyUntilTheDriveIsSetThenItsNewState) {
    startBus();
    AhciPort* port = controller()->port(0);
    ASSERT_EQ(port->mode(), AhciPortMode::Ready);
    ASSERT_EQ(port->attachedDevice()->deviceKind(), EndDeviceKind::PuisDisk);
    ASSERT_TRUE(identifyStandbyBit(0));

    struct Step {
        bool enable;
        EndDeviceKind kind;
    } steps[] = {{false, EndDeviceKind::AtaDisk}, {true, EndDeviceKind::PuisDisk}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.enable ? "enable" : "disable");
        UCHAR reply = 0xEE;
        int busy = 0;
        ASSERT_EQ(switchTo(0, step.enable, &reply, &busy), SRB_STATUS_SUCCESS);
        EXPECT_GE(busy, 1) << "the first ask starts the switch";
        EXPECT_EQ(reply, step.enable ? 1 : 0);
        EXPECT_EQ(identifyStandbyBit(0), step.enable) << "IDENTIFY read again after SET FEATURES";
        EXPECT_EQ(port->attachedDevice()->deviceKind(), step.kind);
        EXPECT_EQ(port->mode(), AhciPortMode::Ready);
    }

    // Asking for the state a drive already has, or a drive without the feature: the port
    // comes back Ready with the state unchanged.
    struct Unchanged {
        UCHAR port;
        bool enable;
        UCHAR reply;
    } unchanged[] = {{0, true, 1}, {1, false, 0}, {1, true, 0}};
    for (const Unchanged& u : unchanged) {
        SCOPED_TRACE(int(u.port));
        UCHAR reply = 0xEE;
        int busy = 0;
        ASSERT_EQ(switchTo(u.port, u.enable, &reply, &busy), SRB_STATUS_SUCCESS);
        EXPECT_EQ(reply, u.reply);
        EXPECT_EQ(controller()->port(u.port)->mode(), AhciPortMode::Ready);
    }

    // A port without a device.
    UCHAR reply = 0;
    EXPECT_EQ(ask(5, true, &reply), SRB_STATUS_INVALID_REQUEST);
    // The runs on these hot-plug ports took no runtime-power reference.
    EXPECT_TRUE(upper->poFxCalls.empty());
    EXPECT_EQ(port->powerReferenceCount(), 0);
    EXPECT_TRUE(function->hba().hostFaults().empty()) << ::testing::PrintToString(function->hba().hostFaults());
}

// A run on an internal port with a disk keeps the unit's component active
// from its start to its end: one activation, one idle, nothing left held.
TEST_F(StandbySwitchUnderBus, ADiscoveryRunOnAnInternalPortHoldsTheUnitsPowerUntilItEnds) {
    startBus(true);
    ASSERT_TRUE(controller()->port(1)->isInternal());
    upper->poFxCalls.clear();
    ASSERT_TRUE(AhciHwStorResetBus(child, 0));
    machine.runUntilIdle(10'000'000);
    for (UCHAR port = 0; port < 2; ++port) {
        SCOPED_TRACE(int(port));
        std::vector<bool> calls;  // activate (true) or idle, in order
        for (const auto& call : upper->poFxCalls) {
            if (call.target == port) calls.push_back(call.activate);
        }
        EXPECT_EQ(calls, (std::vector<bool>{true, false}));
        EXPECT_EQ(controller()->port(port)->powerReferenceCount(), 0);
        EXPECT_EQ(controller()->port(port)->mode(), AhciPortMode::Ready);
    }
}

}  // namespace
