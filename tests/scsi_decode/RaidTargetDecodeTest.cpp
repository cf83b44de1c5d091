// A RAID volume's SCSI replies read back by sg3_utils' decoders (and sdparm
// for mode pages), which were written by other people from the same
// standards. The volume is a stripe set on the engine behind the RAID port
// layer, reached through StorPort; each reply goes to a temporary hex file the
// decoder reads. The test fails on a non-zero exit, on any remark the decoder
// makes about the data's shape, and when a decoded field differs from what
// the volume is.
#include <gtest/gtest.h>

#include "tests/common/SgDecoders.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/engine/Disk.h"
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;
using namespace sgdecode;

// GTEST_SKIP() returns from the function it stands in, so this goes at the top of a test body. A
// machine without the tool reports the test as skipped, not passed.
#define REQUIRE_DECODER(...)                                                                        \
    if (!readsHex(__VA_ARGS__))                                                                     \
    GTEST_SKIP() << #__VA_ARGS__ << ": not installed, or this version cannot read hex from a file " \
                 << "(scripts/deps.sh installs sg3-utils and sdparm); this decoding is not checked"

constexpr ULONG64 kPerMember = 1u << 13;
// Two members of 8192 blocks striped together give 16384 blocks. It is also the first LBA past the
// volume's end, which the out-of-range reads below build on.
constexpr ULONG64 kBlocks = 2 * kPerMember;

// Boots a host with one stripe volume for each test and keeps the adapter and target that ask()
// sends to. Nothing may be asked before SetUp has found the target.
class RaidTargetDecodeTest : public HostTest {
protected:
    void SetUp() override {
        memberCapabilities = 0x1000 | 0x4000;  // trim, zeroes after trim
        // Only the address of the adapter that boot() returns is kept; this class does not delete
        // it.
        a = &boot({{"Stripe", 0, kPerMember}});
        raid()->qob->featureFlagC = 1;
        t = target("Stripe");
        // Stops here if the volume was not found, before the next line dereferences the target.
        ASSERT_NE(t, nullptr);
        // Ties kBlocks to the capacity the target itself holds, so a mismatch in the setup shows
        // here and not as a puzzling decoder failure.
        ASSERT_EQ(t->identity.capacity, kBlocks);
    }
    Reply ask(std::vector<UCHAR> cdb, ULONG bytes) { return scsi(*a, t, std::move(cdb), bytes); }
    static std::vector<UCHAR> inquiry(bool evpd, UCHAR page, USHORT allocation) {
        return {0x12, UCHAR(evpd ? 1 : 0), page, UCHAR(allocation >> 8), UCHAR(allocation), 0};
    }
    // Cuts the sense to the length it declares, so unused bytes at the end of the buffer are not
    // decoded: an additional length of 10 gives 18 bytes. Under 8 bytes there is no length byte to
    // read, so the data is returned as it is. The minimum keeps a length larger than the buffer
    // from reading past its end.
    static Bytes senseOf(const Reply& r) {
        if (r.sense.size() < 8) return r.sense;
        return Bytes(r.sense.begin(), r.sense.begin() + std::min<size_t>(8u + r.sense[7], r.sense.size()));
    }
    StorPortAdapter* a = nullptr;
    raidport::RaidTarget* t = nullptr;
};

// ---------------------------------------------------------------- INQUIRY

TEST_F(RaidTargetDecodeTest, StandardInquiryDecodesToTheVolumesIdentity) {
    REQUIRE_DECODER("sg_inq");
    // 36 fits the reply exactly, 96 offers more than the volume has, and 5 is the shortest that
    // still includes byte 4, the additional length.
    for (USHORT allocation : {36, 96, 5}) {
        const std::string what = "INQUIRY allocation " + std::to_string(allocation);
        Reply r = ask(inquiry(false, 0, allocation), allocation);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
        ASSERT_EQ(r.data.size(), std::min<size_t>(allocation, 36)) << what;
        Decoded d = decode("sg_inq", "", "--inhex=", r.data);
        // expectClean() is not used for this case, because the decoder rightly remarks that it
        // fetched only 5 bytes. The 36 it prints comes from byte 4: 31 further bytes after the
        // first 5.
        if (allocation < 36) {
            // Too short for the identity: the header still tells the whole
            // length (the decoder complains "len>=36 is expected" when a
            // shortened reply rewrites it).
            EXPECT_EQ(d.exit, 0) << d.text;
            expectSays(d, {"PDT=0", "version=0x05", "Resp_data_format=2", "length=36 (0x24), but only fetched 5 bytes"},
                       what);
            EXPECT_EQ(d.text.find("expected"), std::string::npos) << d.text;
            continue;
        }
        expectClean(d, what, r.data);
        // The newline after each padded string checks the field width too: 8 characters for the
        // vendor, 16 for the product and 4 for the revision.
        expectSays(d,
                   {"PDT=0", "version=0x05", "Resp_data_format=2", "CmdQue=1", "length=36 (0x24)",
                    "Peripheral device type: disk", "Vendor identification: Tavix   \n",
                    "Product identification: Stripe          \n", "Product revision level: 1.0.\n"},
                   what);
    }
}

TEST_F(RaidTargetDecodeTest, VpdPagesDecodeToTheVolumesIdentityAndLimits) {
    REQUIRE_DECODER("sg_vpd");
    // Taken from the volume and not written as a constant, so the Block Limits row below compares
    // the reply with the engine's own limit, converted from bytes to 512-byte blocks.
    const ULONG maxTransferBlocks = volume("Stripe")->getMaxTransferBytes() / 512;
    char identifier[64];
    // Formats the target's 8-byte unit id in the order the decoder prints an identifier extension,
    // so page 83h is checked against this very volume.
    std::snprintf(identifier, sizeof identifier, "0x%02x%02x%02x%02x%02x%02x%02x%02x", t->unitId[0], t->unitId[1],
                  t->unitId[2], t->unitId[3], t->unitId[4], t->unitId[5], t->unitId[6], t->unitId[7]);
    struct Row {
        UCHAR page;
        std::vector<std::string> fields;
    };
    // The 16-byte EUI-64 designator is the 8-byte extension followed by a 3-byte company id and a
    // 5-byte vendor part. The unmap LBA count expected on page B0h works out at 256 * 65535 =
    // 16776960.
    const Row rows[] = {
        {0x00,
         {"Supported VPD pages", "Unit serial number", "Device identification", "Block limits (SBC)",
          "Block device characteristics (SBC)", "Logical block provisioning (SBC)"}},
        {0x80, {"Unit serial number: Stripe\n"}},
        {0x83, {"designator type: EUI-64 based,  code set: Binary", "EUI-64 based 16 byte identifier",
                std::string("Identifier extension: ") + identifier, "IEEE Company_id: 0xacde48",
                "Vendor Specific Extension Identifier: 0x484258564c"}},
        {0xB0,
         {"Maximum transfer length: " + std::to_string(maxTransferBlocks) + " blocks",
          "Maximum unmap LBA count: " + std::to_string(256u * 0xFFFF), "Maximum unmap block descriptor count: 256"}},
        {0xB1, {"Medium rotation rate is not reported", "Nominal form factor not reported"}},
        {0xB2, {"Unmap command supported (LBPU): 1", "Logical block provisioning read zeros (LBPRZ): 1",
                "Provisioning type: 2"}},
    };
    for (const Row& row : rows) {
        char what[32];
        std::snprintf(what, sizeof what, "VPD page 0x%02X", row.page);
        Reply r = ask(inquiry(true, row.page, 255), 255);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
        ASSERT_GE(r.data.size(), 4u) << what;
        // The length in bytes 2 and 3 leaves out the 4-byte header. A page cut off at the 255
        // bytes allowed would announce more than it delivered and fail here.
        EXPECT_EQ(r.data.size(), 4u + (ULONG(r.data[2]) << 8 | r.data[3])) << what << ": page length against the bytes";
        Decoded d = decode("sg_vpd", "--long --page=" + std::to_string(row.page), "--inhex=", r.data);
        expectClean(d, what, r.data);
        expectSays(d, row.fields, what);
    }
}

// ---------------------------------------------------------------- READ CAPACITY

TEST_F(RaidTargetDecodeTest, ReadCapacityDecodesToTheVolumesSize) {
    REQUIRE_DECODER("sg_readcap");
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG bytes;
        const char* options;
    };
    // The 10-byte command has no length field and returns 8 bytes. The 16-byte one is service
    // action 10h of opcode 9Eh, asking for 32 bytes.
    const Row rows[] = {{"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, ""},
                        {"READ CAPACITY(16)", cdb16(0x9E, 0, 32, 0x10), 32, "--16"}};
    for (const Row& row : rows) {
        Reply r = ask(row.cdb, row.bytes);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << row.name;
        Decoded d = decode("sg_readcap", row.options, "--inhex=", r.data);
        expectClean(d, row.name, r.data);
        // The reply carries the last LBA, 16383, and the decoder adds one to print 16384, so an
        // off-by-one in the driver would be visible.
        expectSays(d, {"Number of logical blocks=" + std::to_string(kBlocks), "Logical block length=512 bytes"},
                   row.name);
    }
}

// ---------------------------------------------------------------- MODE SENSE

TEST_F(RaidTargetDecodeTest, ModePagesDecodeInBothForms) {
    REQUIRE_DECODER("sdparm");
    const std::string caching = "Caching (SBC) mode page:", exceptions = "Informational exceptions control mode page:";
    // absent lists page titles that must not turn up, which catches a reply that returns more than
    // the page asked for.
    struct Row {
        UCHAR page;
        std::vector<std::string> fields;
        std::vector<std::string> absent;
    };
    // The write cache is the members' as the array's metadata keeps it: on
    // until the host turns it off.
    const Row rows[] = {
        {0x08, {caching, "WCE           1"}, {exceptions}},
        {0x1C, {exceptions, "MRIE          6"}, {caching}},
        {0x3F, {caching, "WCE           1", exceptions, "MRIE          6"}, {}},
    };
    for (bool six : {true, false}) {
        for (const Row& row : rows) {
            char what[48];
            std::snprintf(what, sizeof what, "MODE SENSE(%d) page 0x%02X", six ? 6 : 10, row.page);
            // Byte 1 is zero, so block descriptors are not declined. The zero descriptor lengths
            // checked below therefore show that the volume supplies none of its own accord.
            std::vector<UCHAR> cdb = six ? std::vector<UCHAR>{0x1A, 0, row.page, 0, 255, 0}
                                         : std::vector<UCHAR>{0x5A, 0, row.page, 0, 0, 0, 0, 1, 0, 0};
            Reply r = ask(cdb, six ? 255 : 256);
            ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
            const ULONG header = six ? 4 : 8;
            ASSERT_GE(r.data.size(), header) << what;
            // The mode data length does not count its own field, one byte in the short header and
            // two in the long one, hence the 1 and the 2 added here.
            if (six) {
                EXPECT_EQ(r.data.size(), 1u + r.data[0]) << what;
                EXPECT_EQ(r.data[3], 0) << what;
            } else {
                EXPECT_EQ(r.data.size(), 2u + (ULONG(r.data[0]) << 8 | r.data[1])) << what;
                EXPECT_EQ(r.data[6] | r.data[7], 0) << what;
            }
            Decoded d = decode("sdparm", six ? "--six --all" : "--all", "--inhex=", r.data);
            expectClean(d, what, r.data);
            expectSays(d, row.fields, what);
            // Asking for page 08h must not bring the exceptions page along, nor 1Ch the caching
            // page. Page 3Fh returns every page, so its list is empty.
            for (const std::string& field : row.absent) {
                EXPECT_EQ(d.text.find(field), std::string::npos) << what << ": \"" << field << "\" in\n" << d.text;
            }
        }
    }
}

// ---------------------------------------------------------------- sense data

TEST_F(RaidTargetDecodeTest, SenseDataDecodesToTheRefusalsAndTheVolumesState) {
    REQUIRE_DECODER("sg_decode_sense", "--file=");
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG bytes;
        bool inData;  // REQUEST SENSE returns its sense as data; a refusal in the sense buffer
        std::vector<std::string> fields;
    };
    // The reads probe both sides of the boundary. LBA 16384 is the first that does not exist, and
    // the 8 blocks from 16377 end on it although they start inside the volume.
    const Row rows[] = {
        {"REQUEST SENSE, fixed", {0x03, 0, 0, 0, 18, 0}, 18, true,
         {"Fixed format, current", "Sense key: No Sense", "No additional sense information"}},
        {"REQUEST SENSE, descriptor", {0x03, 1, 0, 0, 252, 0}, 252, true,
         {"Descriptor format, current", "Sense key: No Sense"}},
        {"READ(10) past the end", cdb10(0x28, ULONG(kBlocks), 1), 512, false,
         {"Fixed format, current", "Sense key: Illegal Request", "Logical block address out of range"}},
        {"READ(16) ending one block past the end", cdb16(0x88, kBlocks - 7, 8), 8 * 512, false,
         {"Sense key: Illegal Request", "Logical block address out of range"}},
        {"unsupported opcode", {0xC7, 0, 0, 0, 0, 0}, 0, false,
         {"Sense key: Illegal Request", "Invalid command operation code"}},
        {"an INQUIRY page it has not", {0x12, 1, 0x99, 0, 64, 0}, 64, false,
         {"Sense key: Illegal Request", "Invalid field in cdb"}},
    };
    for (const Row& row : rows) {
        Reply r = ask(row.cdb, row.bytes);
        if (row.inData) {
            ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << row.name;
        } else {
            // The status is compared whole, autosense flag included: without that flag the sense
            // buffer would not be valid to decode.
            ASSERT_EQ(r.status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID) << row.name;
        }
        // Data from REQUEST SENSE already has its real length, while the sense buffer of a refused
        // command may be longer than the sense in it and is trimmed first.
        const Bytes sense = row.inData ? r.data : senseOf(r);
        Decoded d = decode("sg_decode_sense", "", "--file=", sense);
        expectClean(d, row.name, sense);
        expectSays(d, row.fields, row.name);
    }
    // A member predicting its failure: REQUEST SENSE says so.
    RaidDev* dev = volume("Stripe");
    ASSERT_NE(dev, nullptr);
    // Marks the second member's disk directly in the engine, in place of a real SMART event. One
    // member is enough for the whole volume to report the warning.
    dev->array->members[1]->disk->flags |= DiskFlag::SmartEventTriggered;
    // Bit 0 of CDB byte 1 selects descriptor format, so the warning is checked in both layouts.
    // The command still succeeds, as the prediction is reported in the returned sense and not as a
    // failure.
    for (UCHAR descriptor : {0, 1}) {
        Reply r = ask({0x03, descriptor, 0, 0, 18, 0}, 18);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS);
        Decoded d = decode("sg_decode_sense", "", "--file=", r.data);
        expectClean(d, "REQUEST SENSE with a failure predicted", r.data);
        expectSays(d, {descriptor ? "Descriptor format" : "Fixed format", "Hardware impending failure"},
                   "REQUEST SENSE with a failure predicted");
    }
    dev->array->members[1]->disk->flags &= ~DiskFlag::SmartEventTriggered;
}

}  // namespace
