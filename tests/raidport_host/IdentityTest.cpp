// The identity a RAID volume shows the host, as the engine fixes it when it
// builds the volume and the RAID port layer reports it: INQUIRY, the unit
// serial number page, the rich description and the logical blocks per
// physical block of READ CAPACITY(16). A volume names itself; a volume of
// one RAID 0 member shows its member disk.
#include "tests/raidport_host/HostFixture.h"

#include "nt/unitcontrol.h"

namespace {

using namespace hosttest;

constexpr ULONG64 kPerMember = 1u << 12;

std::string text(const UCHAR* bytes, size_t n) { return std::string(reinterpret_cast<const char*>(bytes), n); }

struct Shown {
    std::string vendor, product, revision, serial;
};

class IdentityTest : public HostTest {
protected:
    // Standard INQUIRY and VPD page 0x80 of the volume's target.
    Shown shown(StorPortAdapter& a, const raidport::RaidTarget* t) {
        Shown s;
        Reply inquiry = scsi(a, t, {0x12, 0, 0, 0, 36, 0}, 36);
        EXPECT_EQ(inquiry.status, SRB_STATUS_SUCCESS);
        if (inquiry.data.size() < 36) return s;
        s.vendor = text(inquiry.data.data() + 8, 8);
        s.product = text(inquiry.data.data() + 16, 16);
        s.revision = text(inquiry.data.data() + 32, 4);
        Reply serial = scsi(a, t, {0x12, 1, 0x80, 0, 64, 0}, 64);
        EXPECT_EQ(serial.status, SRB_STATUS_SUCCESS);
        if (serial.data.size() >= 4) s.serial = text(serial.data.data() + 4, serial.data.size() - 4);
        return s;
    }
    static STOR_RICH_DEVICE_DESCRIPTION rich(raidport::RaidTarget* t) {
        STOR_RICH_DEVICE_DESCRIPTION d{};
        EXPECT_EQ(t->unitControl(ScsiUnitRichDescription, &d), ScsiUnitControlSuccess);
        return d;
    }
    // READ CAPACITY(16): the logical blocks per physical block exponent.
    UCHAR physicalExponent(StorPortAdapter& a, const raidport::RaidTarget* t) {
        Reply r = scsi(a, t, cdb16(0x9E, 0, 32, 0x10), 32);
        EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        return r.data.size() > 13 ? r.data[13] & 0x0F : 0xFF;
    }
};

struct OwnCase {
    const char* what;
    const char* name;
    UCHAR level;
    const char* product;  // INQUIRY, blank-padded
    const char* serial;   // VPD 0x80
    const char* model;    // rich description
};

TEST_F(IdentityTest, AVolumeShowsTheEnginesIdentityUnderItsName) {
    const OwnCase cases[] = {
        {"RAID 1", "Mirror", 1, "Mirror          ", "Mirror", "Raid 1 Volume"},
        {"RAID 0 of two members", "Stripe", 0, "Stripe          ", "Stripe", "Raid 0 Volume"},
        // The serial keeps fifteen characters of a full name, the product all of it.
        {"a name filling its field", "SixteenCharName1", 1, "SixteenCharName1", "SixteenCharName", "Raid 1 Volume"},
    };
    for (const OwnCase& c : cases) {
        SCOPED_TRACE(c.what);
        StorPortAdapter& a = boot({{c.name, c.level, kPerMember}});
        raidport::RaidTarget* t = target(c.name);
        ASSERT_NE(t, nullptr);
        const Shown s = shown(a, t);
        EXPECT_EQ(s.vendor, "Tavix   ");
        EXPECT_EQ(s.product, c.product);
        EXPECT_EQ(s.revision, "1.0.");
        EXPECT_EQ(s.serial, c.serial);
        const STOR_RICH_DEVICE_DESCRIPTION d = rich(t);
        EXPECT_STREQ(d.VendorId, "Tavix   ");
        EXPECT_STREQ(d.ModelNumber, c.model);
        EXPECT_STREQ(d.FirmwareRevision, "1.0.00");
        shutDown(a);
        members.clear();
        scanner.found.clear();
        specs.clear();
        firstLbas.clear();
    }
}

TEST_F(IdentityTest, AVolumeOfOneRaid0MemberShowsItsMemberDisk) {
    shapeMember = [](ULONG, DeviceIdentity& id) {
        std::memset(id.texts, 0, sizeof(id.texts));
        std::memcpy(id.texts + IdentityText::Vendor, "MAKERCO ", 8);
        std::memcpy(id.texts + IdentityText::Model, "MAKERCO Model 7 Solid State", 27);
        std::memcpy(id.texts + IdentityText::Product, "Model 7 SSD     ", 16);
        std::memcpy(id.texts + IdentityText::Revision, "R7.2", 4);
    };
    StorPortAdapter& a = boot({{"Single", 0, kPerMember}}, 1);
    raidport::RaidTarget* t = target("Single");
    ASSERT_NE(t, nullptr);
    const Shown s = shown(a, t);
    EXPECT_EQ(s.vendor, "MAKERCO ");
    EXPECT_EQ(s.product, "Model 7 SSD     ");
    EXPECT_EQ(s.revision, "R7.2");
    EXPECT_EQ(s.serial, "MEMBER-0");  // the serial text the disk reported
    const STOR_RICH_DEVICE_DESCRIPTION d = rich(t);
    EXPECT_STREQ(d.VendorId, "MAKERCO ");
    EXPECT_STREQ(d.ModelNumber, "MAKERCO Model 7 ");  // the disk's text the volume's model field holds
    EXPECT_STREQ(d.FirmwareRevision, "R7.2");
}

struct SectorCase {
    const char* what;
    UCHAR level;
    std::vector<ULONG> physical;   // each member's physical sector size (0: none reported)
    std::vector<ULONG> alignment;  // each member's alignment word
    std::vector<ULONG> leftOut;    // members the scan does not find
    UCHAR exponent;                // READ CAPACITY(16) byte 13
    ULONG alignmentWord;           // the volume's
};

TEST_F(IdentityTest, ThePhysicalSectorSizeFollowsTheLargestPresentMember) {
    const SectorCase cases[] = {
        {"members of 512 bytes", 1, {512, 512}, {0, 0}, {}, 0, 0},
        {"members that report none", 0, {0, 0}, {0, 0}, {}, 0, 0},
        {"a mirror with one 4 KiB member", 1, {512, 4096}, {0, 0}, {}, 3, 0},
        {"a stripe with a 4 KiB first member", 0, {4096, 512}, {8, 16}, {}, 3, 8},
        {"the 4 KiB member missing", 1, {4096, 512}, {8, 16}, {0}, 0, 16},
    };
    for (const SectorCase& c : cases) {
        SCOPED_TRACE(c.what);
        shapeMember = [&c](ULONG i, DeviceIdentity& id) {
            id.blockSize2 = c.physical[i];
            id.sizeWord3 = c.alignment[i];
        };
        leftOut = c.leftOut;
        StorPortAdapter& a = boot({{"Volume", c.level, kPerMember}});
        raidport::RaidTarget* t = target("Volume");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(physicalExponent(a, t), c.exponent);
        EXPECT_EQ(volume("Volume")->attributes.logicalBlockSize, 512u);
        EXPECT_EQ(volume("Volume")->attributes.alignmentWord, c.alignmentWord);
        shutDown(a);
        members.clear();
        scanner.found.clear();
        specs.clear();
        firstLbas.clear();
    }
}

}  // namespace
