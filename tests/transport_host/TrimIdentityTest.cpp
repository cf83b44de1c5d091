// What discovery learns of a device's trim support reaches the engine in the
// capability word it decides trims by: the device's provisioning page (LBPU,
// and LBPRZ for zeroes read back), as an NVMe drive's translation reports
// Dataset Management. Without the word no array of such disks passes an
// UNMAP on.
#include "raid/engine/Disk.h"
#include "transport/DeviceIdentity.h"
#include "transport_host/HostFixture.h"

namespace hosttest {
namespace {

using TrimIdentityTest = HostTest;

TEST_F(TrimIdentityTest, DiscoveredTrimSupportReachesTheEnginesCapabilityWord) {
    struct Row {
        const char* what;
        UCHAR target;
        std::vector<UCHAR> provisioning;  // empty: the child's default (LBPU and LBPRZ)
        USHORT capability;
    };
    const std::vector<UCHAR> unmapOnly = {0, 0xB2, 0, 4, 0, 0x80, 0x02, 0};
    const std::vector<UCHAR> none = {0, 0xB2, 0, 4, 0, 0x00, 0x00, 0};
    const Row rows[] = {
        {"SCSI disk with LBPU and LBPRZ", 2, {},
         transport::kEngineCapabilityTrim | transport::kEngineCapabilityZeroesAfterTrim},
        {"SCSI disk with LBPU alone", 3, unmapOnly, transport::kEngineCapabilityTrim},
        {"SCSI disk without LBPU", 4, none, 0},
    };
    for (const Row& row : rows) {
        scantest::ChildUnit& unit = scantest::addUnit(0, row.target, 0, "TRIM" + std::to_string(row.target));
        unit.ata = false;
        if (!row.provisioning.empty()) unit.pages[0xB2] = row.provisioning;
    }
    findDevices();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TransportDevice* d = device(0, row.target, 0);
        ASSERT_NE(d, nullptr);
        ::DeviceIdentity engineForm;
        d->identity.toEngine(&engineForm, false);
        EXPECT_EQ(engineForm.identityWord16a, row.capability);
        // The Disk reads it as its capability word.
        EXPECT_EQ(engineForm.identityWords[0] != 0, row.capability != 0);
    }
}

}  // namespace
}  // namespace hosttest
