// What a RAID volume tells StorPort and the host of itself from its members:
// the unit attributes after a standard INQUIRY and the medium rotation rate.
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

// One row sets up the member disks and the volume count, then gives the two answers expected of
// the first volume.
struct AttributesCase {
    const char* name;
    ULONG interfaceKind;
    ULONG rotation;
    int volumes;
    ULONG attributes;  // 0: none reported
    USHORT rotationRate;
};

class AttributesTest : public HostTest, public ::testing::WithParamInterface<AttributesCase> {};

TEST_P(AttributesTest, InquiryReportsTheUnitAttributesAndCharacteristicsOfTheMembers) {
    const AttributesCase& c = GetParam();
    memberInterface = c.interfaceKind;
    memberRotation = c.rotation;
    std::vector<VolumeSpec> volumes = {{"First", 0, 1u << 12}};
    // The second volume is the only difference between the two NVMe rows, and it alone turns the
    // expected attributes from 8 into 4.
    if (c.volumes > 1) volumes.push_back({"Second", 1, 1u << 12});
    StorPortAdapter& a = boot(volumes);
    raidport::RaidTarget* t = target("First");
    ASSERT_NE(t, nullptr);
    // Drops whatever booting recorded, so that the single entry expected below can only come from
    // this INQUIRY.
    a.unitAttributes.clear();
    ASSERT_EQ(scsi(a, t, {0x12, 0, 0, 0, 36, 0}, 36).status, SRB_STATUS_SUCCESS);
    if (c.attributes == 0) {
        EXPECT_TRUE(a.unitAttributes.empty());
    } else {
        ASSERT_EQ(a.unitAttributes.size(), 1u);
        EXPECT_EQ(a.unitAttributes[0].second, c.attributes);
    }
    Reply b1 = scsi(a, t, {0x12, 1, 0xB1, 0, 64, 0}, 64);
    ASSERT_EQ(b1.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(b1.data.size(), 64u);
    // The rate is big-endian in bytes 4 and 5: 7200 arrives as 0x1C, 0x20. A rate of 1 means a
    // medium that does not rotate.
    EXPECT_EQ(b1.data[4] << 8 | b1.data[5], c.rotationRate);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Members, AttributesTest,
    ::testing::Values(AttributesCase{"nvme_alone_in_its_array", 2, 1, 1, 8, 1},
                      AttributesCase{"nvme_sharing_the_array", 2, 1, 2, 4, 1},
                      AttributesCase{"sata_solid_state", 1, 1, 1, 0, 1},
                      AttributesCase{"sata_spinning", 1, 7200, 1, 0, 7200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
