// The NVMe child's SCSI replies read back by sg3_utils' decoders, which were
// written by other people from the same standards: a misplaced field or a page
// length that disagrees with the bytes returned shows up as a decoder remark
// or a wrong decoded value, where our own byte-by-byte tests would agree with
// our own reading. Each reply goes to a temporary hex file that the decoder
// reads with --inhex (or --file); the test fails on a non-zero exit, on any
// remark the decoder makes about the data, and when a decoded field differs
// from what the drive model is configured with.
#include <gtest/gtest.h>

#include "tests/common/SgDecoders.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "tests/nvme_scsi/ScsiHarness.h"

using namespace scsitest;
using namespace sgdecode;

namespace {

std::vector<UCHAR> inquiry(bool evpd, UCHAR page, USHORT allocation) {
    return {0x12, static_cast<UCHAR>(evpd ? 1 : 0), page, static_cast<UCHAR>(allocation >> 8),
            static_cast<UCHAR>(allocation), 0};
}
Bytes reply(const Request& r) { return Bytes(r.data, r.data + r.srb->DataTransferLength); }
// Fixed-format sense is 8 bytes plus its additional length; the SRB's sense buffer is 18.
Bytes senseOf(const Request& r) {
    ULONG length = std::min<ULONG>(8u + r.sense()[7], r.srb->SenseInfoBufferLength);
    return Bytes(r.sense(), r.sense() + length);
}

std::string padded(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

class ScsiDecodeTest : public ScsiHarness {
protected:
    const hbxhw::nvme::NvmeConfig& config() const { return options_.drive; }
    ScsiDecodeTest() : ScsiHarness(options_) {}
    // The model's geometry and identity as the tests compare them.
    static inline const nvmetest::HarnessOptions options_ = defaultOptions();
    ULONG64 blocks() const { return config().namespaces[0].blocks; }
    ULONG blockSize() const { return config().namespaces[0].blockSize; }
};

#define REQUIRE_DECODER(...)                                                                           \
    if (!readsHex(__VA_ARGS__))                                                                        \
    GTEST_SKIP() << #__VA_ARGS__ << ": not installed, or this version cannot read hex from a file "    \
                 << "(scripts/deps.sh installs sg3-utils and sdparm); this decoding is not checked"

}  // namespace

// ---------------------------------------------------------------- INQUIRY

TEST_F(ScsiDecodeTest, StandardInquiryDecodesToTheDrivesIdentity) {
    REQUIRE_DECODER("sg_inq");
    ASSERT_TRUE(bringUp());
    for (USHORT allocation : {36, 96}) {
        std::string what = "INQUIRY allocation " + std::to_string(allocation);
        Request r = scsi(inquiry(false, 0, allocation), allocation);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
        Decoded d = decode("sg_inq", "", "--inhex=", reply(r));
        expectClean(d, what, reply(r));
        expectSays(d,
                   {"PDT=0", "version=0x06", "Resp_data_format=2", "CmdQue=1", "length=36 (0x24)",
                    "Peripheral device type: disk", "Vendor identification: NVMe    \n",
                    "Product identification: " + config().model.substr(0, 16) + "\n",
                    "Product revision level: " + padded(config().firmware, 4) + "\n"},
                   what);
    }
    // Shorter than the standard data: the allocation length truncates the reply, and the
    // decoder reads the additional length of the whole data in the five bytes it got.
    Request shortest = scsi(inquiry(false, 0, 5), 5);
    ASSERT_EQ(shortest.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(shortest.srb->DataTransferLength, 5u);
    Decoded d = decode("sg_inq", "", "--inhex=", reply(shortest));
    expectClean(d, "INQUIRY allocation 5", reply(shortest));
    expectSays(d, {"PDT=0", "version=0x06", "length=36 (0x24), but only fetched 5 bytes"}, "INQUIRY allocation 5");
}

TEST_F(ScsiDecodeTest, VpdPagesDecodeToTheDrivesIdentityAndLimits) {
    REQUIRE_DECODER("sg_vpd");
    ASSERT_TRUE(bringUp());
    const std::string serial = padded(config().serial, 20);
    const std::string model = padded(config().model, 40);
    // 2^MDTS pages of 4 KiB in blocks of the namespace.
    const ULONG maxTransferBlocks = (4096u << config().mdts) / blockSize();
    struct Row {
        UCHAR page;
        std::vector<std::string> fields;
    };
    const Row rows[] = {
        {0x00,
         {"Supported VPD pages [sv]", "Unit serial number [sn]", "Device identification [di]", "Block limits (SBC) [bl]",
          "Block device characteristics (SBC) [bdc]", "Logical block provisioning (SBC) [lbpv]"}},
        {0x80, {"Unit serial number: " + serial + "_00000001.\n"}},
        // NAA 6 with the controller's OUI and its serial, a SCSI name string of the vendor
        // ID, model, namespace and serial, and the vendor-specific identifier.
        {0x83,
         {"designator type: NAA,  code set: Binary", "0x62211001e0f53494d303030300000001",
          "designator type: SCSI name string,  code set: UTF-8", "1E0F" + model + "0001" + serial,
          "vendor specific: TavixHBXNVMe" + serial}},
        {0xB0,
         {"Maximum transfer length: " + std::to_string(maxTransferBlocks) + " blocks",
          "Maximum unmap LBA count: -1 [unbounded]", "Maximum unmap block descriptor count: 256",
          "Maximum compare and write length: 0 blocks"}},
        {0xB1, {"Non-rotating medium (e.g. solid state)", "Nominal form factor not reported"}},
        {0xB2, {"Unmap command supported (LBPU): 1", "Provisioning type: 1"}},
    };
    for (const Row& row : rows) {
        char what[32];
        std::snprintf(what, sizeof what, "VPD page 0x%02X", row.page);
        Request r = scsi(inquiry(true, row.page, 255), 255);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
        Bytes data = reply(r);
        ASSERT_GE(data.size(), 4u) << what;
        EXPECT_EQ(data.size(), 4u + (ULONG(data[2]) << 8 | data[3])) << what << ": page length against the bytes";
        Decoded d = decode("sg_vpd", "--page=" + std::to_string(row.page), "--inhex=", data);
        expectClean(d, what, data);
        expectSays(d, row.fields, what);
    }
}

// The unmap limits the block limits page states are the ones UNMAP enforces.
TEST_F(ScsiDecodeTest, DecodedUnmapDescriptorLimitIsTheEnforcedOne) {
    REQUIRE_DECODER("sg_vpd");
    ASSERT_TRUE(bringUp());
    Request b0 = scsi(inquiry(true, 0xB0, 64), 64);
    Decoded d = decode("sg_vpd", "--page=0xb0", "--inhex=", reply(b0));
    const std::string key = "Maximum unmap block descriptor count: ";
    size_t at = d.text.find(key);
    ASSERT_NE(at, std::string::npos) << d.text;
    const ULONG limit = std::stoul(d.text.substr(at + key.size()));
    auto unmap = [&](ULONG descriptors) {
        Bytes list(8 + 16 * descriptors, 0);
        putBe16(list.data(), ULONG(list.size() - 2));
        putBe16(list.data() + 2, 16 * descriptors);
        for (ULONG i = 0; i < descriptors; ++i) {
            putBe64(list.data() + 8 + 16 * i, 8ull * i);
            putBe32(list.data() + 16 + 16 * i, 1);
        }
        std::vector<UCHAR> cdb = {0x42, 0, 0, 0, 0, 0, 0, UCHAR(list.size() >> 8), UCHAR(list.size()), 0};
        return scsi(cdb, ULONG(list.size()), list);
    };
    EXPECT_EQ(unmap(limit).status, SRB_STATUS_SUCCESS);
    Request over = unmap(limit + 1);
    EXPECT_EQ(over.status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(over.asc(), 0x26);
}

// ---------------------------------------------------------------- READ CAPACITY

TEST_F(ScsiDecodeTest, ReadCapacityDecodesToTheGeometry) {
    REQUIRE_DECODER("sg_readcap");
    ASSERT_TRUE(bringUp());
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG bytes;
        const char* options;
    };
    const Row rows[] = {{"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, ""},
                        {"READ CAPACITY(16)", cdb16(0x9E, 0, 32, 0x10), 32, "--16"}};
    for (const Row& row : rows) {
        Request r = scsi(row.cdb, row.bytes);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << row.name;
        Decoded d = decode("sg_readcap", row.options, "--inhex=", reply(r));
        expectClean(d, row.name, reply(r));
        expectSays(d,
                   {"Number of logical blocks=" + std::to_string(blocks()),
                    "Logical block length=" + std::to_string(blockSize()) + " bytes"},
                   row.name);
    }
}

// ---------------------------------------------------------------- MODE SENSE

TEST_F(ScsiDecodeTest, ModePagesDecodeInBothForms) {
    REQUIRE_DECODER("sdparm");
    ASSERT_TRUE(bringUp());
    const std::string caching = "Caching (SBC) mode page:", control = "Control mode page:",
                      power = "Power condition mode page:",
                      exceptions = "Informational exceptions control mode page:";
    struct Row {
        UCHAR page;
        std::vector<std::string> fields;
    };
    // The model's write cache is on, and both the caching page and the all-pages reply say so.
    const Row rows[] = {
        {0x08, {caching, "WCE           1", "RCD           0"}},
        // Fixed-format sense is what every refusal returns, and the control page says so.
        {0x0A, {control, "D_SENSE       0", "GLTSD         1", "QERR          1", "TAS           1"}},
        {0x1A, {power, "STANDBY_Y     0", "IDLE_A        0"}},
        {0x1C, {exceptions, "MRIE          6", "DEXCPT        0"}},
        {0x3F, {caching, "WCE           1", control, power, exceptions}},
    };
    for (bool six : {true, false}) {
        for (const Row& row : rows) {
            char what[48];
            std::snprintf(what, sizeof what, "MODE SENSE(%d) page 0x%02X", six ? 6 : 10, row.page);
            std::vector<UCHAR> cdb = six ? std::vector<UCHAR>{0x1A, 0, row.page, 0, 255, 0}
                                         : std::vector<UCHAR>{0x5A, 0, row.page, 0, 0, 0, 0, 1, 0, 0};
            Request r = scsi(cdb, six ? 255 : 256);
            ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
            Bytes data = reply(r);
            const ULONG header = six ? 4 : 8;
            ASSERT_GE(data.size(), header) << what;
            // MODE DATA LENGTH counts the bytes after itself; no block descriptors.
            if (six) {
                EXPECT_EQ(data.size(), 1u + data[0]) << what;
                EXPECT_EQ(data[3], 0) << what;
            } else {
                EXPECT_EQ(data.size(), 2u + (ULONG(data[0]) << 8 | data[1])) << what;
                EXPECT_EQ(data[6] | data[7], 0) << what;
            }
            Decoded d = decode("sdparm", six ? "--six --all" : "--all", "--inhex=", data);
            expectClean(d, what, data);
            expectSays(d, row.fields, what);
        }
    }
}

// ---------------------------------------------------------------- sense data

TEST_F(ScsiDecodeTest, SenseDataDecodesToTheRefusalsAndTheDrivesState) {
    REQUIRE_DECODER("sg_decode_sense", "--file=");
    ASSERT_TRUE(bringUp());
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG bytes;
        bool inData;  // REQUEST SENSE returns its sense as data; a refusal in the sense buffer
        std::vector<std::string> fields;
    };
    const ULONG end = ULONG(blocks());
    // An unreadable block (WRITE LONG, uncorrectable): its reads fail naming it.
    const ULONG unreadable = 0x12345;
    ASSERT_EQ(scsi(cdb10(0x3F, unreadable, 0, 0xC0), 0).status, SRB_STATUS_SUCCESS);
    const Row rows[] = {
        {"REQUEST SENSE, fixed", {0x03, 0, 0, 0, 18, 0}, 18, true,
         {"Fixed format, current", "Sense key: No Sense", "No additional sense information"}},
        {"REQUEST SENSE, descriptor", {0x03, 1, 0, 0, 252, 0}, 252, true,
         {"Descriptor format, current", "Sense key: No Sense"}},
        {"READ(10) past the end", cdb10(0x28, end, 1), blockSize(), false,
         {"Fixed format, current", "Sense key: Illegal Request", "Logical block address out of range"}},
        {"READ(16) ending one block past the end", cdb16(0x88, blocks() - 7, 8), 8 * blockSize(), false,
         {"Sense key: Illegal Request", "Logical block address out of range"}},
        {"unsupported opcode", {0xC7, 0, 0, 0, 0, 0}, 0, false,
         {"Sense key: Illegal Request", "Invalid command operation code"}},
        {"READ(10) of an unreadable block", cdb10(0x28, unreadable, 1), blockSize(), false,
         {"Fixed format, current", "Sense key: Medium Error", "Unrecovered read error", "Info fld=0x12345 [74565]"}},
        {"READ(16) over an unreadable block", cdb16(0x88, unreadable - 2, 4), 4 * blockSize(), false,
         {"Sense key: Medium Error", "Unrecovered read error", "Info fld=0x12345 [74565]"}},
    };
    for (const Row& row : rows) {
        Request r = scsi(row.cdb, row.bytes);
        ASSERT_NE(r.status, 0xFF) << row.name;
        if (row.inData) ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << row.name;
        else ASSERT_TRUE(r.autosense()) << row.name;
        Bytes sense = row.inData ? reply(r) : senseOf(r);
        Decoded d = decode("sg_decode_sense", "", "--file=", sense);
        expectClean(d, row.name, sense);
        expectSays(d, row.fields, row.name);
    }
    // A drive reporting a critical warning: REQUEST SENSE carries the failure prediction.
    drive().setCriticalWarning(0x02);
    for (UCHAR descriptor : {0, 1}) {
        Request r = scsi({0x03, descriptor, 0, 0, 18, 0}, 18);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS);
        Decoded d = decode("sg_decode_sense", "", "--file=", reply(r));
        expectClean(d, "REQUEST SENSE with a critical warning", reply(r));
        expectSays(d, {descriptor ? "Descriptor format" : "Fixed format", "Hardware impending failure"},
                   "REQUEST SENSE with a critical warning");
    }
}
