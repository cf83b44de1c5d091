// INQUIRY on an NVMe namespace: the standard data and every VPD page byte by
// byte, for the three ways a namespace can be identified (an EUI-64 under the
// controller's OUI, an NGUID, neither), and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/nvme_scsi/ScsiHarness.h"

using namespace scsitest;
using Bytes = std::vector<UCHAR>;

namespace {

// The drive model's identity: OUI bytes 73-75 are 00 11 22, so the OUI reads 22 11 00.
const std::string kSerial = "SIM0000000000001    ";
// Blank-padded to 40 characters, as the serial number is to 20. The expected pages use both with
// their padding, so the lengths below depend on it.
const std::string kModel = "Simulated NVMe Drive                    ";

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Lets an expected reply be written as header + page; `a` is a copy, so the operands stay
// unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The allocation length here is independent of the transfer length given to scsi(); the truncation
// and refusal tests rely on setting them apart.
std::vector<UCHAR> inquiry(bool evpd, UCHAR page, USHORT allocation) {
    return {0x12, static_cast<UCHAR>(evpd ? 1 : 0), page, static_cast<UCHAR>(allocation >> 8),
            static_cast<UCHAR>(allocation), 0};
}

// The length byte 0x20 is 32: 12 characters of fixed text and the 20 of the padded serial number.
Bytes vendorDesignator() { return Bytes{0x01, 0x00, 0x00, 0x20} + text("TavixHBXNVMe") + text(kSerial); }

// One namespace identity and the two pages it must produce. An eui64 of nullopt keeps the drive
// model's own identifier, while an array of zeros is passed on as given.
struct IdentityRow {
    const char* name;
    uint32_t nsid;
    std::array<uint8_t, 16> nguid;
    std::optional<std::array<uint8_t, 8>> eui64;
    std::string serialText;
    Bytes page83;
};

// The bytes run from 0x10 to 0x1F, all different, so a swapped or dropped one shows in the
// expected page.
std::array<uint8_t, 16> nguidBytes() {
    std::array<uint8_t, 16> g{};
    for (int i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(0x10 + i);
    return g;
}

// Joins three designators: the binary NAA, the UTF-8 name string and the vendor one. `naa` must be
// 16 bytes, as its length byte is fixed at 0x10. The lengths are single bytes, which suffices:
// with the longest name, 68 characters, the designators take 20 + 72 + 36 = 128 bytes.
Bytes page83(const Bytes& naa, const std::string& name) {
    Bytes designators = Bytes{0x01, 0x03, 0x00, 0x10} + naa + Bytes{0x03, 0x08, 0x00, UCHAR(name.size())} + text(name) +
                        vendorDesignator();
    return Bytes{0x00, 0x83, 0x00, UCHAR(designators.size())} + designators;
}

// Each NAA starts with the digit 6 and a 24-bit OUI. The EUI row follows it with the whole EUI-64
// and zeros. The NGUID row takes its OUI from bytes 8-10 (18 19 1A), then the low digit of 1B,
// then 1C to 1F and bytes 0-7. The controller rows continue with 1E0F, 13 hex digits of the serial
// number's ASCII codes (53 49 4D 30 30 30 3) and the 32-bit namespace identifier. Their name
// string has room for just four digits of it, so 0x12345 appears there as 2345.
const IdentityRow kIdentities[] = {
    {"EuiUnderTheControllerOui", 1, {}, std::array<uint8_t, 8>{0x22, 0x11, 0x00, 0xAB, 0xCD, 0xEF, 0x01, 0x23},
     "2211_00AB_CDEF_0123.",
     page83({0x62, 0x21, 0x10, 0x02, 0x21, 0x10, 0x0A, 0xBC, 0xDE, 0xF0, 0x12, 0x30, 0, 0, 0, 0},
            "eui.221100ABCDEF0123")},
    {"Nguid", 1, nguidBytes(), std::array<uint8_t, 8>{},
     "1011_1213_1415_1617_1819_1A1B_1C1D_1E1F.",
     page83({0x61, 0x81, 0x91, 0xAB, 0x1C, 0x1D, 0x1E, 0x1F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17},
            "eui.101112131415161718191A1B1C1D1E1F")},
    // The model's own EUI-64 (01 02 .. 08) does not carry the OUI: the controller identifies it.
    {"ControllerSerialAndNamespace", 1, {}, std::nullopt, kSerial + "_00000001.",
     page83({0x62, 0x21, 0x10, 0x01, 0xE0, 0xF5, 0x34, 0x94, 0xD3, 0x03, 0x03, 0x03, 0x00, 0x00, 0x00, 0x01},
            "1E0F" + kModel + "0001" + kSerial)},
    // An identifier above 0xFFFF keeps the name string at its length; the NAA holds all of it.
    {"ControllerWithAWideNamespaceId", 0x12345, {}, std::array<uint8_t, 8>{}, kSerial + "_00012345.",
     page83({0x62, 0x21, 0x10, 0x01, 0xE0, 0xF5, 0x34, 0x94, 0xD3, 0x03, 0x03, 0x03, 0x00, 0x01, 0x23, 0x45},
            "1E0F" + kModel + "2345" + kSerial)},
};

class IdentityTable : public ScsiHarness, public ::testing::WithParamInterface<IdentityRow> {
protected:
    // Static because it runs before the harness base is constructed; GetParam() is static too, so
    // the row can already be read. The namespace list is replaced, leaving the row's namespace as
    // the only one.
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        hbxhw::nvme::NamespaceSpec ns;
        ns.nsid = GetParam().nsid;
        ns.nguid = GetParam().nguid;
        ns.eui64 = GetParam().eui64;
        o.drive.namespaces = {ns};
        return o;
    }
    IdentityTable() : ScsiHarness(options()) {}
};

}  // namespace

TEST_P(IdentityTable, SerialNumberAndDeviceIdentificationPages) {
    const IdentityRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    Request serial = scsi(inquiry(true, 0x80, 255), 255);
    ASSERT_EQ(serial.status, SRB_STATUS_SUCCESS);
    // The fourth byte is the text's length without the header: 30 for the controller rows, 20 of
    // serial number and 10 of suffix.
    Bytes expect = Bytes{0x00, 0x80, 0x00, UCHAR(row.serialText.size())} + text(row.serialText);
    EXPECT_EQ(Bytes(serial.data, serial.data + serial.srb->DataTransferLength), expect);
    // This page clears the allocation beyond its text, whereas page 0x83 below leaves the 0xA5
    // fill in place. A change that treats both alike fails one of the two checks.
    EXPECT_EQ(serial.data[expect.size()], 0) << "the rest of the allocation is cleared";
    // One byte short of the text truncates it: the page length still names the whole text.
    Request shortSerial = scsi(inquiry(true, 0x80, USHORT(expect.size() - 1)), 255);
    ASSERT_EQ(shortSerial.status, SRB_STATUS_SUCCESS);
    // Dropping the last byte of `expect` leaves its header as it was, so this also checks the
    // untruncated page length.
    EXPECT_EQ(Bytes(shortSerial.data, shortSerial.data + shortSerial.srb->DataTransferLength),
              Bytes(expect.begin(), expect.end() - 1));

    Request ids = scsi(inquiry(true, 0x83, 255), 255);
    ASSERT_EQ(ids.status, SRB_STATUS_SUCCESS);
    // DataTransferLength starts as the buffer size, 255, and after completion counts the bytes
    // returned. Comparing that many bytes checks the count and the content together.
    EXPECT_EQ(Bytes(ids.data, ids.data + ids.srb->DataTransferLength), row.page83);
    EXPECT_EQ(ids.data[row.page83.size()], 0xA5) << "nothing written past the page";

    // Truncated to the allocation: the page length still says how long the page is, so the
    // initiator knows to ask again for more.
    Request cut = scsi(inquiry(true, 0x83, 40), 255);
    ASSERT_EQ(cut.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(cut.srb->DataTransferLength, 40u);
    // For a controller row the page is 132 bytes, so the byte reads 128 although only 40 bytes
    // were returned.
    EXPECT_EQ(cut.data[3], row.page83.size() - 4);
    // 36 is the 40-byte allocation less the 4-byte header checked above.
    EXPECT_EQ(0, std::memcmp(cut.data + 4, row.page83.data() + 4, 36));
    EXPECT_EQ(cut.data[40], 0xA5);
}

// The row's name becomes part of the test's name, so it has to be made of letters and digits,
// without blanks.
INSTANTIATE_TEST_SUITE_P(Namespaces, IdentityTable, ::testing::ValuesIn(kIdentities),
                         [](const ::testing::TestParamInfo<IdentityRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- standard data

struct RevisionRow {
    const char* name;
    std::string firmware;
    // The rows define the rule: the last four characters of the firmware string once trailing
    // blanks are ignored, filled with blanks on the right when there are fewer. ABCDE gives BCDE,
    // and 1.0 gives 1.0 and a blank.
    std::string revision;
};

class RevisionTable : public ScsiHarness, public ::testing::WithParamInterface<RevisionRow> {
protected:
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        o.drive.firmware = GetParam().firmware;
        return o;
    }
    RevisionTable() : ScsiHarness(options()) {}
};

TEST_P(RevisionTable, StandardDataCarriesTheRevisionRule) {
    ASSERT_TRUE(bringUp());
    Request r = scsi(inquiry(false, 0, 96), 96);
    ASSERT_EQ(r.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.srb->DataTransferLength, 36u);
    // The additional length 31 is 36 less the first five bytes. The text fields are 8 characters
    // of vendor, the first 16 of the model and 4 of revision, which with the 8-byte header make
    // 36.
    Bytes expect = Bytes{0x00, 0x00, 0x06, 0x12, 31, 0x00, 0x00, 0x02} + text("NVMe    ") +
                   text(kModel.substr(0, 16)) + text(GetParam().revision);
    EXPECT_EQ(Bytes(r.data, r.data + 36), expect);
    // Only 36 bytes are reported, yet the other 60 of the 96-byte allocation must be zero and no
    // longer 0xA5.
    EXPECT_EQ(Bytes(r.data + 36, r.data + 96), Bytes(60, 0)) << "the whole allocation is cleared first";
    ASSERT_FALSE(ScsiHarness::depths().empty()) << "INQUIRY sets the unit's queue depth";
    // The depth asked for is the port's I/O queue depth, capped at 254: a queue of 1024 would give
    // 254, one of 64 would give 64. The last entry is compared because there may be earlier ones.
    EXPECT_EQ(ScsiHarness::depths().back(), std::min<ULONG>(port()->queues.ioQueueDepth, 254));
}

INSTANTIATE_TEST_SUITE_P(Firmware, RevisionTable,
                         ::testing::Values(RevisionRow{"EightLetters", "ABCDEFGH", "EFGH"},
                                           RevisionRow{"TwoLettersAndBlanks", "AB", "AB  "},
                                           RevisionRow{"LastLetterAtByteFour", "ABCDE", "BCDE"},
                                           RevisionRow{"ShortVersion", "1.0", "1.0 "}),
                         [](const ::testing::TestParamInfo<RevisionRow>& info) { return std::string(info.param.name); });

class ScsiInquiryTest : public ScsiHarness {};

// An allocation length shorter than the data truncates it; the page and additional lengths
// still describe the whole reply.
TEST_F(ScsiInquiryTest, ShortAllocationsTruncateTheReply) {
    ASSERT_TRUE(bringUp());
    struct Row {
        const char* name;
        bool evpd;
        UCHAR page;
        USHORT full;  // the reply's whole size
    };
    // The sizes hold for the default namespace, which is identified through the controller: 34 is
    // 4 + 30 for the serial number page, and 132 is 4 + 128 for the identification page. A longer
    // or shorter identity would change both.
    const Row rows[] = {{"standard", false, 0, 36},   {"supported pages", true, 0x00, 10},
                        {"serial number", true, 0x80, 34}, {"identification", true, 0x83, 132},
                        {"block limits", true, 0xB0, 64},  {"provisioning", true, 0xB2, 8}};
    for (const Row& row : rows) {
        Request whole = scsi(inquiry(row.evpd, row.page, 255), 255);
        ASSERT_EQ(whole.status, SRB_STATUS_SUCCESS) << row.name;
        ASSERT_EQ(whole.srb->DataTransferLength, row.full) << row.name;
        // A copy, since the comparisons need the bytes for the rest of the row and release() frees
        // the buffer they came from.
        Bytes expect(whole.data, whole.data + row.full);
        // One byte ends inside the header, five just past a VPD page's header, and the last value
        // drops a single byte. The buffer stays at 255, so it is the CDB that limits the reply.
        for (USHORT allocation : {USHORT(1), USHORT(5), USHORT(row.full - 1)}) {
            Request cut = scsi(inquiry(row.evpd, row.page, allocation), 255);
            ASSERT_EQ(cut.status, SRB_STATUS_SUCCESS) << row.name << " at " << allocation;
            EXPECT_EQ(Bytes(cut.data, cut.data + cut.srb->DataTransferLength),
                      Bytes(expect.begin(), expect.begin() + allocation))
                << row.name << " at " << allocation;
            release(cut);
        }
        // Released per row so that the requests do not pile up in the machine's memory until the
        // destructor runs.
        release(whole);
    }
}

TEST_F(ScsiInquiryTest, RefusalsOfTheStandardAndVpdForms) {
    ASSERT_TRUE(bringUp());
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG transfer;
        UCHAR status;
        UCHAR asc;  // 0: no sense
    };
    // A bad field in the CDB gives sense 0x24, while a mismatch between allocation and buffer
    // fails without sense. 97 against 96 is one byte too many. The VPD row asks for 256 with a
    // buffer of 255; reading just the low byte of the length would see 0 and let it pass.
    const Row rows[] = {
        {"standard with a page code", inquiry(false, 0x80, 96), 96, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"allocation above the buffer", inquiry(false, 0, 97), 96, SRB_STATUS_INVALID_REQUEST, 0},
        {"no buffer", inquiry(false, 0, 96), 0, SRB_STATUS_ERROR, 0},
        {"unknown page", inquiry(true, 0x81, 96), 96, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"vpd allocation above the buffer", inquiry(true, 0x00, 256), 255, SRB_STATUS_INVALID_REQUEST, 0},
    };
    for (const Row& row : rows) {
        Request r = scsi(row.cdb, row.transfer);
        EXPECT_EQ(r.status, row.status) << row.name;
        // A refusal must also reset the transfer length, which send() had set to the buffer size.
        EXPECT_EQ(r.srb->DataTransferLength, 0u) << row.name;
        if (row.asc != 0) EXPECT_EQ(r.asc(), row.asc) << row.name;
        else EXPECT_FALSE(r.autosense()) << row.name;
        release(r);
    }
    // Zero allocation: success, no data.
    Request none = scsi(inquiry(true, 0x00, 0), 96);
    // An allocation of 0 is not an error, even though the buffer has 96 bytes.
    EXPECT_EQ(none.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(none.srb->DataTransferLength, 0u);
}

TEST_F(ScsiInquiryTest, VpdPagesSupportedLimitsAndCharacteristics) {
    ASSERT_TRUE(bringUp());
    // The allocation length is bytes 3-4: 256 is 256, not 0.
    Request pages = scsi(inquiry(true, 0x00, 256), 256);
    ASSERT_EQ(pages.status, SRB_STATUS_SUCCESS);
    // The page length 6 counts the page codes that follow, in ascending order and including page
    // 0x00 itself. A newly supported page changes both the list and this length.
    EXPECT_EQ(Bytes(pages.data, pages.data + pages.srb->DataTransferLength),
              (Bytes{0x00, 0x00, 0x00, 0x06, 0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2}));

    Request limits = scsi(inquiry(true, 0xB0, 255), 255);
    ASSERT_EQ(limits.status, SRB_STATUS_SUCCESS);
    Bytes b0(64, 0);
    // Only non-zero bytes are set, and the comparison covers all 64, so a value in any other field
    // fails too. The page length 0x3C is 64 less the 4-byte header. Bytes 8-11 are one big-endian
    // number, so 0x01 in byte 10 means 256; byte 26 does the same for bytes 24-27.
    b0[1] = 0xB0;
    b0[3] = 0x3C;
    b0[10] = 0x01;  // 256 blocks: 128 KiB of 512-byte blocks
    b0[20] = b0[21] = b0[22] = b0[23] = 0xFF;
    b0[26] = 0x01;  // 256 descriptors
    EXPECT_EQ(Bytes(limits.data, limits.data + limits.srb->DataTransferLength), b0);

    Request characteristics = scsi(inquiry(true, 0xB1, 8), 255);
    ASSERT_EQ(characteristics.status, SRB_STATUS_SUCCESS);
    // With an allocation of 8 just the start arrives, while the length still announces 60 bytes
    // more. The 0x0001 in bytes 4-5 is the rotation rate that marks a non-rotating medium.
    EXPECT_EQ(Bytes(characteristics.data, characteristics.data + characteristics.srb->DataTransferLength),
              (Bytes{0x00, 0xB1, 0x00, 0x3C, 0x00, 0x01, 0x00, 0x00}));

    Request provisioning = scsi(inquiry(true, 0xB2, 255), 255);
    ASSERT_EQ(provisioning.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(provisioning.data, provisioning.data + provisioning.srb->DataTransferLength),
              (Bytes{0x00, 0xB2, 0x00, 0x04, 0x00, 0x80, 0x01, 0x00}));
}

struct ProvisioningRow {
    const char* name;
    // Bit 2 (0x0004) of this Identify Controller field announces Dataset Management, the command
    // that deallocates blocks.
    uint16_t oncs;
    bool thin;
    uint8_t protection;
    // Expected bytes 5 and 6 of page 0xB2: the unmap bit (0x80), and the provisioning type, where
    // 1 is resource and 2 is thin provisioning.
    UCHAR byte5, byte6;
};

class ProvisioningTable : public ScsiHarness, public ::testing::WithParamInterface<ProvisioningRow> {
protected:
    // The namespace has 4096-byte blocks, 1 << 18 of them or 1 GiB, so a limit counted in blocks
    // must differ from the 512-byte case.
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        o.drive.oncs = GetParam().oncs;
        hbxhw::nvme::NamespaceSpec ns;
        ns.blockSize = 4096;
        ns.blocks = 1 << 18;
        ns.thinProvisioned = GetParam().thin;
        ns.protectionType = GetParam().protection;
        o.drive.namespaces = {ns};
        return o;
    }
    ProvisioningTable() : ScsiHarness(options()) {}
};

TEST_P(ProvisioningTable, ProvisioningTypeBlockLimitsAndProtect) {
    const ProvisioningRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    Request b2 = scsi(inquiry(true, 0xB2, 8), 8);
    ASSERT_EQ(b2.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(b2.data[5], row.byte5);
    EXPECT_EQ(b2.data[6], row.byte6);
    Request b0 = scsi(inquiry(true, 0xB0, 64), 64);
    // 32 x 4096 is the same 128 KiB that 256 blocks of 512 bytes give: the limit is held in bytes
    // and converted by block size.
    EXPECT_EQ(be32(b0.data + 8), 32u) << "128 KiB of 4 KiB blocks";
    // The unmap limits are non-zero exactly when UNMAP is served (LBPU).
    const bool unmap = row.byte5 & 0x80;
    EXPECT_EQ(be32(b0.data + 20), unmap ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(be32(b0.data + 24), unmap ? 256u : 0u);
    // READ CAPACITY(16)'s LBPME agrees with the provisioning type; LBPRZ is never claimed.
    Request capacity = scsi(cdb16(0x9E, 0, 32, 0x10), 32);
    ASSERT_EQ(capacity.status, SRB_STATUS_SUCCESS);
    // Comparing the whole byte checks LBPME (0x80) and at the same time that LBPRZ (0x40) is
    // clear.
    EXPECT_EQ(capacity.data[14], row.byte6 != 0 ? 0x80 : 0x00);
    Request standard = scsi(inquiry(false, 0, 36), 36);
    // The bit says just that protection is in use: types 1 and 3 both give 1.
    EXPECT_EQ(standard.data[5], row.protection ? 1 : 0);
}

// Deallocation decides first: a thin namespace on a drive with Dataset Management reports type 1.
// Without it, thin gives type 2 and no unmap bit, and the last row gives type 0.
INSTANTIATE_TEST_SUITE_P(Drives, ProvisioningTable,
                         ::testing::Values(ProvisioningRow{"DatasetManagement", 0x0004, true, 0, 0x80, 1},
                                           ProvisioningRow{"ThinWithoutDeallocate", 0x0001, true, 1, 0x00, 2},
                                           ProvisioningRow{"Neither", 0x0001, false, 3, 0x00, 0}),
                         [](const ::testing::TestParamInfo<ProvisioningRow>& info) {
                             return std::string(info.param.name);
                         });
