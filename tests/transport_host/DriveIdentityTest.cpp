// What a new volume's inspection judges a drive by reaches the engine's Disk
// from the real transport: the device identifier the remapping controller
// reported in discovery and the bus driver's inline-encryption mark on the
// device.
#include "raid/engine/Disk.h"
#include "transport/TransportUpperLayer.h"
#include "transport_host/HostFixture.h"

namespace hosttest {
namespace {

using DriveIdentityTest = HostTest;

TEST_F(DriveIdentityTest, TheDeviceIdentifierAndTheEncryptionMarkReachTheDisk) {
    struct Row {
        const char* what;
        UCHAR target;
        USHORT deviceId;
        bool encryption;
    };
    const Row rows[] = {
        {"hybrid module with the encryption mark", 2, 0x2530, true},
        {"plain drive", 3, 0x1234, false},
    };
    for (const Row& row : rows) {
        scantest::ChildUnit& unit = scantest::addUnit(0, row.target, 0, "IDENT" + std::to_string(row.target));
        unit.pciDeviceId = row.deviceId;
    }
    findDevices();
    TransportUpperLayer upper(transport_, nullptr, nullptr);
    for (const Row& row : rows) {
        upper.setUnitInlineEncryption(0, row.target, 0, row.encryption);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TransportDevice* d = device(0, row.target, 0);
        ASSERT_NE(d, nullptr);
        d->view.takeIdentity();
        // The slot the engine gives an arriving drive copies its identity so.
        const ::DeviceIdentity& identity = d->view.engineIdentity;
        Disk disk;
        ASSERT_TRUE(disk.init(identity, identity.capacity, DiskFlag::ArrivalPhysical, kDiskDefaultSglPageLimit));
        EXPECT_EQ(disk.securityWord, row.deviceId);
        EXPECT_EQ(disk.encryptionIndicator, row.encryption ? 1 : 0);
    }
    // A mark the bus driver sets or clears later is what the device reports
    // to the engine's question from then on.
    upper.setUnitInlineEncryption(0, 3, 0, true);
    upper.setUnitInlineEncryption(0, 2, 0, false);
    EXPECT_EQ(device(0, 3, 0)->view.encryptionIndicator(), 1);
    EXPECT_EQ(device(0, 2, 0)->view.encryptionIndicator(), 0);
}

}  // namespace
}  // namespace hosttest
