// The transport's discovery against the real remapping bus driver and NVMe
// child, down to the drive models: the bus driver answers the two "TavixRmp"
// queries of discovery itself, so every drive's identity carries the PCI
// device ID and subsystem ID of its function and its remapped-port kind.
#include <gtest/gtest.h>

#include <memory>

#include "nvme/NvmeTemplate.h"
#include "os/storport/StorPort.h"
#include "platform/StagedTemplate.h"
#include "raidport/HostServices.h"
#include "raidport/Raidport.h"
#include "remapport/PortTemplates.h"
#include "remapport/RemapPort.h"
#include "sim/AdapterView.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"
#include "tests/common/ImageLayers.h"
#include "transport/HostIoRequest.h"
#include "transport/Transport.h"
#include "transport/TransportDevice.h"
#include "volport/DriverEntry.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

const char* const kTwoNvme = R"(
[machine]
name = "discovery-over-bus"
processors = 2
memory = "128 MiB"

[[nvme]]
name = "nvme0"
model = "Bus Alpha"
serial = "BUSALPHA0001"
sectors = 65536

[[nvme]]
name = "nvme1"
model = "Bus Beta"
serial = "BUSBETA00002"
sectors = 65536
)";

class DiscoveryOverBusTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        sim = std::make_unique<SimMachine>(MachineDescription::parse(kTwoNvme, "test"), options());
        imagelayers::load(*sim, driverObject, adapter);
        if (HasFatalFailure()) return;
        hbxos::Machine& m = sim->machine();
        m.runUntil([&] { return port() != nullptr && drives() == 2 && !adapter->enumerating(); },
                   m.now() + 120 * 10'000'000ll);
    }
    void TearDown() override {
        imagelayers::unload(sim);
        SimStateTest::TearDown();
    }

    static raidport::Raidport* port() { return raidport::Raidport::ownerOfEngine(); }
    Transport& transport() { return port()->transport; }
    RemapPort* bus() { return RemapPort::fromExtension(transport().childExtension()); }
    // Drives whose discovery ended with a disk.
    int drives() {
        int n = 0;
        for (UCHAR path = 2; path < 16; ++path) {
            TransportDevice* d = transport().findDevice(path, 0, 0);
            if (d != nullptr && d->result == 0 && d->identity.capacity != 0) ++n;
        }
        return n;
    }

    std::unique_ptr<SimMachine> sim;
    DRIVER_OBJECT driverObject{};
    hbxos::StorPortAdapter* adapter = nullptr;
};

TEST_F(DiscoveryOverBusTest, EveryDriveCarriesItsFunctionsIdsAndRemappedPortKind) {
    ASSERT_NE(port(), nullptr);
    ASSERT_EQ(drives(), 2);
    int seen = 0;
    for (UCHAR path = 2; path < 16; ++path) {
        TransportDevice* d = transport().findDevice(path, 0, 0);
        if (d == nullptr || d->result != 0) continue;
        const ChildSlot& slot = bus()->slots[path];
        ASSERT_TRUE(slot.enabled) << int(path);
        EXPECT_NE(slot.deviceId, 0);
        // The identity is packed: its fields are read into aligned copies.
        const USHORT deviceId = d->identity.pciDeviceId, secondId = d->identity.secondId;
        const ULONG kind = d->identity.remappedPortKind, interface = d->identity.interfaceKind;
        EXPECT_EQ(deviceId, slot.deviceId) << int(path);
        EXPECT_EQ(secondId, slot.subsystemId) << int(path);
        EXPECT_EQ(kind, 2u) << "a drive behind a bridge: attachment 3";
        EXPECT_EQ(interface, 2u);
        ++seen;
    }
    EXPECT_EQ(seen, 2);
}

}  // namespace
