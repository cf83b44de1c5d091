// A SATA disk's SCSI replies, which the AHCI child's translation builds from
// the disk's IDENTIFY data and its answers to ATA commands, read back by
// sg3_utils' and sdparm's decoders: the loaded driver image over the HBA and
// disk models, every reply handed to a decoder as hex. A remark about a
// reply's shape, or a decoded field that disagrees with the disk model's
// configuration, fails the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"
#include "tests/common/SgDecoders.h"

using namespace ahcistack;
using namespace sgdecode;

namespace {

// Result of one command, as send() fills it. The 0xFF start value is what a caller sees when the
// command never completes, so a check against SRB_STATUS_SUCCESS fails by itself. data stays empty
// for commands that send a parameter list, and sense stays empty unless the SRB was flagged with
// valid autosense.
struct Reply {
    UCHAR status = 0xFF;
    UCHAR scsiStatus = 0;
    Bytes data;
    Bytes sense;
};

// GTEST_SKIP() returns from the enclosing function, so this belongs directly in a test body.
// Checks placed before it have already run, and those after it are dropped. The arguments go
// unchanged to readsHex(): the tool and, where it is not the default, the option that names the
// hex file.
#define REQUIRE_DECODER(...)                                                                        \
    if (!readsHex(__VA_ARGS__))                                                                     \
    GTEST_SKIP() << #__VA_ARGS__ << ": not installed, or this version cannot read hex from a file " \
                 << "(scripts/deps.sh installs sg3-utils and sdparm); this decoding is not checked"

// Appending n spaces before cutting to n handles both cases: a short string is filled up and a
// long one is truncated. The 12 characters of "Stack SATA A" with n = 16 gain four spaces, as in
// the fixed-width INQUIRY product field.
std::string padded(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// Loads the driver over a single SATA disk before each test. GoogleTest builds a new fixture
// object per test, so a cache turned off, descriptor sense turned on or a disk put in standby does
// not carry over to the next one.
class AhciDecodeTest : public ::testing::Test {
protected:
    // 131072 sectors of 512 bytes, 64 MiB. The capacity test expects this exact number, and the
    // UNMAP test needs it above 101000, where its accepted range ends.
    static constexpr uint64_t kSectors = 1u << 17;
    // The longest sense checked here is 22 bytes, an 8-byte header and a 14-byte descriptor, so 32
    // leaves room to spare. send() also uses it as the upper limit when it copies sense out.
    static constexpr uint32_t kSenseBytes = 32;
    void SetUp() override {
        StackConfig config;
        config.disks = 1;
        config.sectors = kSectors;
        stack = std::make_unique<AhciStack>(config);
        const std::string problem = stack->load();
        ASSERT_TRUE(problem.empty()) << problem;
        units = stack->sataUnits();
        ASSERT_EQ(units.size(), 1u);
    }
    // Runs after a failed SetUp too, so a driver that did not load is still shut down. Whatever
    // shutdown() reports fails the test, even if its decoding checks passed.
    void TearDown() override {
        if (stack) {
            const std::string problems = stack->shutdown();
            EXPECT_TRUE(problems.empty()) << problems;
        }
    }

    // One CDB to the disk; the data it returned (as long as the SRB says) and its sense.
    Reply send(std::vector<uint8_t> cdb, uint32_t bytes, const Bytes& out = {}) {
        // The last argument marks a transfer to the disk, derived from whether out holds anything.
        // With a parameter list, bytes has to cover out.size(), because the whole list is copied
        // into the command's buffer; the callers pass the same number for both.
        Command* c = stack->command(units[0].address, cdb.data(), static_cast<uint8_t>(cdb.size()), bytes, !out.empty());
        if (!out.empty()) std::memcpy(c->data, out.data(), out.size());
        // Room for descriptor-format sense with an ATA status return descriptor.
        auto* sense = static_cast<uint8_t*>(stack->machine().allocateBuffer(kSenseBytes));
        std::memset(sense, 0, kSenseBytes);
        // The sense buffer has to be attached before submit(), since the driver fills it while
        // completing the command.
        c->srb->SenseInfoBuffer = sense;
        c->srb->SenseInfoBufferLength = kSenseBytes;
        stack->submit(c);
        Reply r;
        // On a timeout the reply keeps its 0xFF status. The command may still be outstanding, so
        // neither it nor the sense buffer is given back on this path.
        if (!stack->wait([c] { return c->done; })) return r;
        r.status = c->status;
        r.scsiStatus = c->srb->ScsiStatus;
        // DataTransferLength is read after completion, when it holds what was really transferred:
        // an INQUIRY that allows 96 bytes comes back with 70. The size checks in the tests depend
        // on this and not on the requested length.
        if (out.empty() && c->data != nullptr) r.data.assign(c->data, c->data + c->srb->DataTransferLength);
        // The flag is tested on the SRB's raw status. The tests compare r.status with plain
        // SRB_STATUS_ERROR even where sense came back, so r.status is expected without that flag
        // bit.
        if ((c->srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0) {
            // Fixed and descriptor format both give their additional length in byte 7.
            r.sense.assign(sense, sense + std::min<size_t>(8u + sense[7], kSenseBytes));
        }
        // Everything the caller needs has been copied into r by now; the command's data and SRB
        // must not be touched after this.
        stack->release(c);
        stack->machine().freeBuffer(sense);
        return r;
    }

    std::unique_ptr<AhciStack> stack;
    std::vector<hbxos::FoundUnit> units;
    // The identity the stack's first disk is expected to report. SetUp changes only the disk count
    // and size, so these have to agree with the configuration's defaults.
    const std::string model = "Stack SATA A";
    const std::string serial = "AHCISTACK0000000";
};

// Builds the 6-byte INQUIRY CDB. Bit 0 of byte 1 (EVPD) selects a vital product data page, and the
// allocation length is big-endian in bytes 3 and 4: 1024 becomes 04 00.
std::vector<uint8_t> inquiry(bool evpd, uint8_t page, uint16_t allocation) {
    return {0x12, uint8_t(evpd ? 1 : 0), page, uint8_t(allocation >> 8), uint8_t(allocation), 0};
}

}  // namespace

TEST_F(AhciDecodeTest, StandardInquiryAndVpdPagesDecodeToTheDisksIdentity) {
    REQUIRE_DECODER("sg_vpd");
    // 36 cuts the reply to the classic INQUIRY length, while 96 exceeds the 70 bytes the disk has
    // and so shows the full reply's length.
    for (uint16_t allocation : {36, 96}) {
        const std::string what = "INQUIRY allocation " + std::to_string(allocation);
        Reply r = send(inquiry(false, 0, allocation), allocation);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
        EXPECT_EQ(r.data.size(), allocation == 36 ? 36u : 70u) << what;
        Decoded d = decode("sg_inq", "", "--inhex=", r.data);
        expectClean(d, what, r.data);
        // The newline right after the padded vendor and product strings pins the field widths: 8
        // characters for the vendor and 16 for the product.
        expectSays(d, {"PDT=0", "Vendor identification: ATA     \n", "Product identification: " + padded(model, 16) + "\n"},
                   what);
    }
    struct Row {
        uint8_t page;
        std::vector<std::string> fields;
    };
    // Each row pairs a page with text its decoding must contain. The strings are the decoder's own
    // wording, spacing included, so a change in the tool's output can fail a row as well as a
    // change in the driver.
    const Row rows[] = {
        {0x00,
         {"Unit serial number [sn]", "Device identification [di]", "ATA information (SAT) [ai]", "Block limits (SBC) [bl]",
          "Block device characteristics (SBC) [bdc]", "Logical block provisioning (SBC) [lbpv]"}},
        {0x80, {"Unit serial number: " + serial}},
        {0x83, {"designator type: T10 vendor identification", "vendor id: ATA", serial}},
        {0x89, {"SAT Vendor identification: Stack", "SAT Product identification: SATA A", "Command code: 0xec",
                "model: " + model, "serial number: " + serial}},
        {0xB0, {"Maximum transfer length: 256 blocks", "Maximum unmap block descriptor count: 64"}},
        {0xB1, {"Nominal rotation rate:"}},
        {0xB2, {"Unmap command supported (LBPU): 1"}},
    };
    for (const Row& row : rows) {
        char what[32];
        std::snprintf(what, sizeof what, "VPD page 0x%02X", row.page);
        // The ATA information page embeds 512 bytes of IDENTIFY data, so the allocation length has
        // to go beyond what one byte can express.
        Reply r = send(inquiry(true, row.page, 1024), 1024);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
        ASSERT_GE(r.data.size(), 4u) << what;
        // The page length in bytes 2 and 3 does not count the 4-byte header: a length of 00 3C
        // goes with a reply of 64 bytes.
        EXPECT_EQ(r.data.size(), 4u + (size_t(r.data[2]) << 8 | r.data[3])) << what << ": page length against the bytes";
        // to_string() gives the page number in decimal, so page B0h is passed as --page=176.
        Decoded d = decode("sg_vpd", "--page=" + std::to_string(row.page), "--inhex=", r.data);
        expectClean(d, what, r.data);
        expectSays(d, row.fields, what);
    }
}

TEST_F(AhciDecodeTest, ReadCapacityDecodesToTheDisksGeometry) {
    REQUIRE_DECODER("sg_readcap");
    struct Row {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t bytes;
        const char* options;
    };
    // READ CAPACITY(10) has no allocation length and returns 8 bytes. The 16-byte form is service
    // action 10h of opcode 9Eh and carries its length, 32, in bytes 10 to 13.
    const Row rows[] = {{"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, ""},
                        {"READ CAPACITY(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, "--16"}};
    for (const Row& row : rows) {
        Reply r = send(row.cdb, row.bytes);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << row.name;
        Decoded d = decode("sg_readcap", row.options, "--inhex=", r.data);
        expectClean(d, row.name, r.data);
        // On the wire the disk gives its last LBA, 131071, and the decoder adds one. A driver that
        // sent the sector count instead would show here as 131073.
        expectSays(d, {"Number of logical blocks=" + std::to_string(kSectors), "Logical block length=512 bytes"},
                   row.name);
    }
}

// Every page in both forms, current and changeable, with and without block descriptors.
TEST_F(AhciDecodeTest, ModePagesDecodeInBothFormsAndSayWhatTheDiskDoes) {
    REQUIRE_DECODER("sdparm");
    const std::string caching = "Caching (SBC) mode page:", control = "Control mode page:",
                      power = "Power condition mode page:", exceptions = "Informational exceptions control mode page:",
                      recovery = "Read write error recovery mode page:", disconnect = "Disconnect-reconnect (SPC + transports) mode page:";
    struct Row {
        uint8_t page;
        std::vector<std::string> fields;
    };
    // The model's write cache and SMART are on.
    const Row rows[] = {
        {0x01, {recovery, "AWRE          1"}},
        {0x02, {disconnect}},
        {0x08, {caching, "WCE           1", "DRA           0"}},
        {0x0A, {control, "D_SENSE       0"}},
        {0x1A, {power}},
        {0x1C, {exceptions, "MRIE          6", "DEXCPT        0"}},
        {0x3F, {recovery, disconnect, caching, "WCE           1", control, exceptions}},
    };
    for (bool six : {true, false}) {
        // Byte 1 decides the block descriptors: 08h (DBD) asks for none, 00h allows the short
        // 8-byte one, and 10h (LLBAA) allows the long 16-byte one.
        for (uint8_t byte1 : {uint8_t(0x08), uint8_t(0x00), uint8_t(0x10)}) {
            // LLBAA exists only in MODE SENSE(10), so the 6-byte form has no such case.
            if (six && byte1 == 0x10) continue;
            for (const Row& row : rows) {
                char what[64];
                std::snprintf(what, sizeof what, "MODE SENSE(%d) page 0x%02X byte 1 0x%02X", six ? 6 : 10, row.page,
                              byte1);
                // The 6-byte CDB has a one-byte allocation length, 255 at most; the 10-byte CDB
                // holds 01 00 in bytes 7 and 8, which is 256. The page byte's top two bits are
                // zero, which requests current values.
                std::vector<uint8_t> cdb = six ? std::vector<uint8_t>{0x1A, byte1, row.page, 0, 255, 0}
                                               : std::vector<uint8_t>{0x5A, byte1, row.page, 0, 0, 0, 0, 1, 0, 0};
                Reply r = send(cdb, six ? 255 : 256);
                ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
                const size_t header = six ? 4 : 8;
                ASSERT_GE(r.data.size(), header) << what;
                const size_t descriptor = byte1 == 0x08 ? 0 : byte1 == 0x10 ? 16 : 8;
                // The mode data length leaves out its own field, one byte in the short header and
                // two in the long one. A 20-byte caching page without descriptors in the 6-byte
                // form makes 24 bytes, so byte 0 reads 23.
                if (six) {
                    EXPECT_EQ(r.data.size(), 1u + r.data[0]) << what;
                    EXPECT_EQ(r.data[3], descriptor) << what;
                } else {
                    EXPECT_EQ(r.data.size(), 2u + (size_t(r.data[0]) << 8 | r.data[1])) << what;
                    EXPECT_EQ(size_t(r.data[6]) << 8 | r.data[7], descriptor) << what;
                }
                // The two headers differ in size, 4 bytes against 8, so sdparm has to be told
                // which form the hex came from.
                Decoded d = decode("sdparm", six ? "--six --all" : "--all", "--inhex=", r.data);
                expectClean(d, what, r.data);
                expectSays(d, row.fields, what);
            }
        }
    }
}

// MODE SELECT changes what the disk does, and MODE SENSE and the sense format follow.
TEST_F(AhciDecodeTest, ModeSelectTurnsTheWriteCacheOffAndDescriptorSenseOn) {
    REQUIRE_DECODER("sdparm");
    // The cache has to start on, or finding it off after MODE SELECT would prove nothing.
    ASSERT_TRUE(stack->store(0).writeCacheEnabled());
    // Caching page with WCE clear and DRA set, through MODE SELECT(10).
    Bytes list(8 + 20, 0);
    // The page follows an 8-byte header left at zero, which announces no block descriptors. 12h is
    // the 18 bytes after the page's first two; WCE is clear because page byte 2 stays zero, and
    // 20h in page byte 12 is DRA.
    list[8] = 0x08;
    list[9] = 0x12;
    list[8 + 12] = 0x20;
    Reply caching = send({0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, uint32_t(list.size()), list);
    ASSERT_EQ(caching.status, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(stack->store(0).writeCacheEnabled()) << "SET FEATURES 82h reached the disk";
    // The driver read the disk's IDENTIFY data again: the caching page now says what the disk does.
    Reply cachingPage = send({0x1A, 0x08, 0x08, 0, 255, 0}, 255);
    ASSERT_EQ(cachingPage.status, SRB_STATUS_SUCCESS);
    Decoded c = decode("sdparm", "--six --all", "--inhex=", cachingPage.data);
    expectClean(c, "caching page after MODE SELECT", cachingPage.data);
    expectSays(c, {"WCE           0", "DRA           1"}, "caching page after MODE SELECT");

    // Control page with D_SENSE, through MODE SELECT(6).
    Bytes control(4 + 12, 0);
    // Here the header is only 4 bytes. The page holds 2 + 10 bytes, making a 16-byte list, and 04h
    // in page byte 2 is the D_SENSE bit.
    control[4] = 0x0A;
    control[5] = 0x0A;
    control[6] = 0x04;
    Reply selected = send({0x15, 0x10, 0, 0, uint8_t(control.size()), 0}, uint32_t(control.size()), control);
    ASSERT_EQ(selected.status, SRB_STATUS_SUCCESS);
    Reply page = send({0x1A, 0x08, 0x0A, 0, 255, 0}, 255);
    ASSERT_EQ(page.status, SRB_STATUS_SUCCESS);
    Decoded d = decode("sdparm", "--six --all", "--inhex=", page.data);
    expectClean(d, "control page after MODE SELECT", page.data);
    expectSays(d, {"D_SENSE       1"}, "control page after MODE SELECT");

    // A refusal now carries descriptor-format sense.
    if (readsHex("sg_decode_sense", "--file=")) {
        Reply refused = send({0xC7, 0, 0, 0, 0, 0}, 0);
        ASSERT_FALSE(refused.sense.empty());
        Decoded s = decode("sg_decode_sense", "", "--file=", refused.sense);
        expectClean(s, "refusal after D_SENSE", refused.sense);
        expectSays(s, {"Descriptor format, current", "Sense key: Illegal Request"}, "refusal after D_SENSE");
    }
    // A page the list does not hold whole is refused, naming the parameter list.
    Bytes cut(4 + 8, 0);
    // The page announces 18 bytes after its first two, 20 in all, but only 8 of them are in the
    // list.
    cut[4] = 0x08;
    cut[5] = 0x12;
    Reply refused = send({0x15, 0x10, 0, 0, uint8_t(cut.size()), 0}, uint32_t(cut.size()), cut);
    EXPECT_EQ(refused.status, SRB_STATUS_ERROR);
    ASSERT_GE(refused.sense.size(), 4u);
    // This depends on D_SENSE having been set above. In fixed format, byte 2 would hold the sense
    // key and the additional sense code would be in byte 12.
    EXPECT_EQ(refused.sense[2], 0x26) << "descriptor format: ASC in byte 2";
}

TEST_F(AhciDecodeTest, RequestSenseAndLogPagesDecode) {
    REQUIRE_DECODER("sg_decode_sense", "--file=");
    // REQUEST SENSE returns the sense as ordinary data with a successful status, so it is read
    // from data and not from sense. 18 bytes is the full fixed format.
    Reply sense = send({0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_EQ(sense.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(sense.data.size(), 18u);
    Decoded d = decode("sg_decode_sense", "", "--file=", sense.data);
    expectClean(d, "REQUEST SENSE", sense.data);
    expectSays(d, {"Fixed format, current", "Sense key: No Sense"}, "REQUEST SENSE");

    // After START STOP UNIT to standby, REQUEST SENSE says so.
    Reply standby = send({0x1B, 0, 0, 0, 0x30, 0}, 0);
    // The 30h in byte 4 of the CDB puts 3, standby, in the power condition field, which is the
    // upper half of that byte.
    ASSERT_EQ(standby.status, SRB_STATUS_SUCCESS);
    Reply after = send({0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_EQ(after.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(after.data.size(), 18u);
    // Fixed format keeps the additional sense code in byte 12 and its qualifier in byte 13;
    // 5Eh/04h is standby entered by command.
    EXPECT_EQ(after.data[12], 0x5E);
    EXPECT_EQ(after.data[13], 0x04);
    Decoded s = decode("sg_decode_sense", "", "--file=", after.data);
    expectClean(s, "REQUEST SENSE in standby", after.data);
    expectSays(s, {"Standby condition activated by command"}, "REQUEST SENSE in standby");

    // Checked this late so that the sense checks above run even without sg_logs.
    if (!onPath("sg_logs")) GTEST_SKIP() << "sg_logs not installed: the log pages are not decoded";
    struct Row {
        uint8_t page;
        std::vector<std::string> fields;
    };
    const Row rows[] = {{0x00, {"Supported log pages", "Informational exceptions"}},
                        {0x2F, {"Informational Exceptions page", "IE asc = 0x0, ascq = 0x0"}}};
    for (const Row& row : rows) {
        char what[32];
        std::snprintf(what, sizeof what, "LOG SENSE page 0x%02X", row.page);
        // 40h sets the page control field to current cumulative values beside the page code, so
        // page 2Fh is sent as 6Fh. Bytes 7 and 8 allow 256 bytes.
        Reply r = send({0x4D, 0, uint8_t(0x40 | row.page), 0, 0, 0, 0, 1, 0, 0}, 256);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
        Decoded l = decode("sg_logs", "", "--in=", r.data);
        expectClean(l, what, r.data);
        expectSays(l, row.fields, what);
    }
}

// What sg_sat_identify sends (it needs a device node, so its CDB is sent here
// and the reply compared with the disk's own IDENTIFY data), and the ATA
// registers of a pass-through with CK_COND, decoded from the sense.
TEST_F(AhciDecodeTest, AtaPassThroughCarriesIdentifyAndReturnsTheRegisters) {
    // ATA PASS-THROUGH(16): 08h is the PIO data-in protocol, and 0Eh says the transfer comes from
    // the device, is counted in blocks and takes its length from the count field. That count is 1,
    // hence 512 bytes, and ECh is IDENTIFY DEVICE.
    const std::vector<uint8_t> identify = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
    Reply r = send(identify, 512);
    ASSERT_EQ(r.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(r.data.size(), 512u);
    const auto model = stack->hba().disk(0)->identifyData();
    EXPECT_EQ(0, std::memcmp(r.data.data(), model.data(), 512)) << "the disk's IDENTIFY data, byte for byte";

    // Only the register check needs the decoder, so the IDENTIFY comparison above is made in any
    // case.
    REQUIRE_DECODER("sg_decode_sense", "--file=");
    // CHECK POWER MODE, non-data, CK_COND: the count register says active (FFh).
    Reply ck = send({0x85, 0x06, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE5, 0}, 0);
    ASSERT_EQ(ck.status, SRB_STATUS_SUCCESS);
    // An 8-byte descriptor-format header plus the 14-byte ATA status return descriptor. CK_COND
    // brings this sense back although the command itself succeeded.
    ASSERT_EQ(ck.sense.size(), 22u);
    Decoded d = decode("sg_decode_sense", "", "--file=", ck.sense);
    expectClean(d, "CK_COND sense", ck.sense);
    expectSays(d, {"Descriptor format", "Recovered Error", "ATA pass through information available",
                   "ATA Status Return"},
               "CK_COND sense");
    EXPECT_EQ(ck.sense[8 + 5], 0xFF) << "count (7:0) of CHECK POWER MODE";
}

TEST_F(AhciDecodeTest, UnmapTrimsTheDiskAndRefusesARangePastItsEnd) {
    // Sends one UNMAP descriptor. The list is an 8-byte header and a 16-byte descriptor; the data
    // length, 22, leaves out its own two bytes, and 16 is the length of the descriptors. The LBA
    // takes 8 big-endian bytes at offset 8, the block count 4 at offset 16.
    auto unmap = [&](uint64_t lba, uint32_t blocks) {
        Bytes list(24, 0);
        list[1] = 22;
        list[3] = 16;
        putBe(list.data() + 8, lba, 8);
        putBe(list.data() + 16, blocks, 4);
        return send({0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 24, list);
    };
    // The counter is cumulative, so the checks below compare differences from this value.
    const uint64_t before = stack->store(0).stats().trimmedSectors;
    // Ends at sector 101000, inside the disk. One ATA TRIM range entry covers at most 65535
    // sectors, so 100000 takes more than one entry, and the exact count shows that none was lost.
    Reply done = unmap(1000, 100000);
    ASSERT_EQ(done.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(stack->store(0).stats().trimmedSectors - before, 100000u);
    // Ending one block past the disk, and an LBA that 48 bits would cut to 5.
    for (auto [lba, blocks] : {std::pair<uint64_t, uint32_t>{kSectors - 7, 8}, {(1ull << 48) + 5, 1}}) {
        // The first range starts at 131065 and its eighth block is 131072, while the last valid
        // one is 131071.
        Reply refused = unmap(lba, blocks);
        EXPECT_EQ(refused.status, SRB_STATUS_ERROR);
        ASSERT_GE(refused.sense.size(), 14u);
        // The low four bits of byte 2 are the sense key, 05h for Illegal Request; 21h in byte 12
        // is the code for an LBA out of range. These offsets hold for fixed format, which this
        // test leaves in force.
        EXPECT_EQ(refused.sense[2] & 0x0F, 0x05);
        EXPECT_EQ(refused.sense[12], 0x21);
    }
    EXPECT_EQ(stack->store(0).stats().trimmedSectors - before, 100000u) << "nothing more was trimmed";
}
