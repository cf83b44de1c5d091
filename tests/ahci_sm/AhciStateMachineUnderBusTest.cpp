// The state machine as the driver installs it: one per port of the AHCI child
// hosted by the real remapping bus driver over the AHCI function model. The
// child's reset-bus entry runs it synchronously; with a device factory bound
// it finds and identifies the disk, and the port is left Ready.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ahci/AhciController.h"
#include "ahci/AhciMiniport.h"
#include "ahci_core/AhciBusSeed.h"
#include "ahci/AhciRegistry.h"
#include "ahci_satl/EndDeviceDoubles.h"
#include "hw/ahci/AhciFunction.h"
#include "hw/jox/JoxTopology.h"
#include "remapport/ChildPort.h"
#include "remapport/PortTemplates.h"
#include "remapport/RemapFixture.h"

namespace {

using namespace ahcireg;

using ahcibus::gSeeded;
using ahcibus::kSeedBytes;
using ahcibus::gStorExt;
using ahcibus::kAhciEntries;

// The port as the attached device sees it, over the real command engine.
class EnginePort final : public EndDevicePort {
public:
    explicit EnginePort(AhciPort* p) : port(p) { settingsRecord.setDefaults(); }
    UCHAR portNumber() const override { return port->number(); }
    const AhciRegistrySettings& settings() const override { return settingsRecord; }
    ULONG hbaCapabilities() const override { return port->hbaCapabilities(); }
    ULONG portCommand() const override { return port->read(PxCMD); }
    bool allowsDeviceSleep() const override { return false; }
    LONG osLevel() const override { return 2; }
    bool issueInternalCommand(const UCHAR* fis, ULONG prdEntries, ULONG byteCount) override {
        return port->issueInternalCommand(fis, prdEntries, byteCount);
    }
    void clearLastRegisterFis() override {}
    bool setUnitQueueDepth(ULONG) override { return true; }

    AhciPort* port;
    AhciRegistrySettings settingsRecord{};
};

class Devices final : public AhciAttachedDevices {
public:
    EndDevice* createDevice(AhciPort* port, ULONG signature) override {
        enginePort = std::make_unique<EnginePort>(port);
        device = std::make_unique<ahci_test::TestDevice>(enginePort.get(), signature);
        return device.get();
    }
    EndDevice* updateDeviceKind(AhciPort*, EndDevice* d) override { return d; }
    void destroyDevice(AhciPort*, EndDevice*) override { device.reset(); }

    std::unique_ptr<EnginePort> enginePort;
    std::unique_ptr<ahci_test::TestDevice> device;
};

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
    Devices devices[2];
};

TEST_F(StateMachineUnderBus, ResetBusRunsEveryPortsStateMachineAndFindsItsDisk) {
    startBus();
    // Passive initialisation ran each port's machine; nothing made devices yet.
    for (ULONG n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(controller()->port(n)->steps(), controller()->stateMachine(n));
        EXPECT_EQ(controller()->port(n)->mode(), AhciPortMode::NoDeviceFound);
        EXPECT_EQ(controller()->port(n)->attachedDevice(), nullptr);
        controller()->stateMachine(n)->bindDevices(&devices[n]);
    }
    ASSERT_TRUE(AhciHwStorResetBus(child, 0));
    const char* serials[] = {"BUSDISK0", "BUSDISK1"};
    for (ULONG n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        AhciPort* port = controller()->port(n);
        EXPECT_EQ(port->mode(), AhciPortMode::Ready);
        ASSERT_EQ(port->attachedDevice(), devices[n].device.get());
        std::string serial;
        for (unsigned w = 10; w < 20; ++w) {
            serial += static_cast<char>(devices[n].device->identify[2 * w + 1]);
            serial += static_cast<char>(devices[n].device->identify[2 * w]);
        }
        EXPECT_EQ(serial.substr(0, 8), serials[n]);
        EXPECT_NE(port->read(PxIE), 0u);
    }
    EXPECT_TRUE(function->hba().hostFaults().empty()) << ::testing::PrintToString(function->hba().hostFaults());
}

}  // namespace
