// The state machine as the driver installs it: one per port of the AHCI child
// hosted by the real remapping bus driver over the AHCI function model. The
// child's passive initialisation runs it synchronously and its reset-bus entry
// on the machine's timer; it finds and identifies the disk in the port's
// request layer and leaves the port Ready.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ahci/AhciController.h"
#include "ahci/AhciMiniport.h"
#include "ahci_core/AhciBusSeed.h"
#include "ahci/AhciRegistry.h"
#include "hw/ahci/AhciFunction.h"
#include "hw/jox/JoxTopology.h"
#include "os/kernel/MachineVerifier.h"
#include "remapport/ChildPort.h"
#include "remapport/PortTemplates.h"
#include "remapport/RemapFixture.h"

namespace {

using namespace ahcireg;

using ahcibus::gSeeded;
using ahcibus::kSeedBytes;
using ahcibus::gStorExt;
using ahcibus::kAhciEntries;

class StateMachineUnderBus : public remaptest::RemapTest {
protected:
    StateMachineUnderBus() {
        setChildMiniports(&kAhciEntries, &remaptest::kNvmeDouble);
        initializePortTemplates(&remaptest::fakeDriverObject, nullptr);
    }
    ~StateMachineUnderBus() override {
        if (child != nullptr) {
            controller()->~AhciController();
            PlatformContext::release(child);
        }
        stop();
        for (void* p : gSeeded) StorPortFreeContiguousMemorySpecifyCache(gStorExt, p, kSeedBytes, MmCached);
        gSeeded.clear();
    }

    AhciController* controller() { return static_cast<AhciController*>(child); }

    void startBus() {
        makeController();
        hbxhw::jox::JoxTopologyBuilder b(*jox);
        hbxhw::ahci::AhciConfig config;
        config.portsImplemented = 0x3;
        for (unsigned p = 0; p < 2; ++p) {
            hbxhw::ahci::SataDiskConfig disk;
            disk.serial = p == 0 ? "BUSDISK0" : "BUSDISK1";
            disk.sectors = 8192;
            config.disks[p] = disk;
        }
        function = hbxhw::ahci::AhciFunction::create({}, config);
        b.place(b.rootBus(), 23, 0, function);
        jox->onMessage = [this](unsigned n) {
            void* e = ext;
            machine.interrupt(0, 8, [e, n] { RemapPortMSInterrupt(e, n); });
        };
        gStorExt = machine.createAdapter(64);
        ASSERT_EQ(start(), SP_RETURN_FOUND);
        for (ULONG i = 0; i < kChildSlotCount; ++i) {
            if (slot(i).kind == ChildKindAhci && slot(i).found) child = slot(i).deviceExtension;
        }
        ASSERT_NE(child, nullptr);
        RemapPortInitialize(ext);
        if (upper->passiveInit != nullptr) upper->passiveInit(ext);
        machine.runUntilIdle(10'000'000);
    }

    std::shared_ptr<hbxhw::ahci::AhciFunction> function;
    void* child = nullptr;
};

TEST_F(StateMachineUnderBus, PassiveInitialisationAndResetBusFindEachPortsDiskInItsRequestLayer) {
    // Reset-bus runs under the start-I/O lock: its runs wait on their timers, not in stalls.
    hbxos::verifierSettings(machine).stallBurstLimitMicroseconds = 1000;
    startBus();
    const char* serials[] = {"BUSDISK0", "BUSDISK1"};
    auto expectDisks = [&] {
        for (ULONG n = 0; n < 2; ++n) {
            SCOPED_TRACE(n);
            AhciPort* port = controller()->port(n);
            EXPECT_EQ(port->steps(), controller()->stateMachine(n));
            EXPECT_EQ(port->mode(), AhciPortMode::Ready);
            // The device that serves the port's requests is the request layer's own.
            auto* layer = static_cast<AhciPortRequestLayer*>(port->requests());
            ASSERT_NE(layer, nullptr);
            ASSERT_NE(port->attachedDevice(), nullptr);
            EXPECT_EQ(port->attachedDevice(), layer->device());
            EXPECT_EQ(port->attachedDevice()->deviceKind(), EndDeviceKind::AtaDisk);
            std::string serial;
            const UCHAR* identify = port->attachedDevice()->identifyData();
            for (unsigned w = 10; w < 20; ++w) {
                serial += static_cast<char>(identify[2 * w + 1]);
                serial += static_cast<char>(identify[2 * w]);
            }
            EXPECT_EQ(serial.substr(0, 8), serials[n]);
            EXPECT_NE(port->read(PxIE), 0u);
        }
    };
    expectDisks();
    // A reset of the bus runs every settled port's machine again; the disks stay found.
    ASSERT_TRUE(AhciHwStorResetBus(child, 0));
    machine.runUntilIdle(10'000'000);
    expectDisks();
    EXPECT_TRUE(function->hba().hostFaults().empty()) << ::testing::PrintToString(function->hba().hostFaults());
}

}  // namespace
