// Data through the NVMe child: PRP entries of contiguous buffers and of
// scatter-gather lists, the intermediate buffer for lists that break the PRP
// rules, the NVMe status to SRB status and sense table, and 64 MiB of reads
// and writes through the submission path compared with the drive's store.
#include <gtest/gtest.h>

#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

// MDTS is a power of two in units of the controller's minimum page: with 4 KiB pages, 5 allows
// 4096 << 5 = 128 KiB per command, the largest shape the volume test sends. The 1 << 20 blocks of
// 512 bytes make 512 MiB, so its 64 MiB fits well inside the namespace.
HarnessOptions dataOptions(uint8_t mdts = 5) {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.drive.mdts = mdts;
    o.messages = 5;
    return o;
}

// PRP entries hold physical addresses, so every expected entry is translated from the test's own
// pointer first.
uint64_t phys(hbxos::Machine& m, const void* p) { return m.physicalAddress(p); }

// ---------------------------------------------------------------- status table

struct StatusRow {
    // The NVMe status code type and status code: the same code means different things under
    // different types, so both form the key.
    UCHAR sct, sc;
    UCHAR srb;
    UCHAR scsi;  // 0xFF: no sense data
    UCHAR key, asc, ascq;
};

// Calls the translation directly and needs no drive. The rows also cover codes without sense data
// of their own, such as type 3 and type 7, which must still come out as SRB_STATUS_ERROR.
TEST(NvmeStatusTable, EveryRowMapsToItsSrbStatusAndSense) {
    // 0x02 is the SCSI status CHECK CONDITION. The rows that spell out 0x40 and 0x18 use TASK
    // ABORTED and RESERVATION CONFLICT.
    const UCHAR none = 0xFF, cc = 0x02;
    const StatusRow rows[] = {
        {0, 0x00, SRB_STATUS_SUCCESS, none, 0, 0, 0},
        {0, 0x01, SRB_STATUS_ERROR, cc, 0x05, 0x20, 0x00},
        {0, 0x02, SRB_STATUS_ERROR, cc, 0x05, 0x24, 0x00},
        {0, 0x04, SRB_STATUS_ERROR, cc, 0x03, 0x00, 0x00},
        {0, 0x05, SRB_STATUS_ABORTED, cc, 0x0B, 0x0B, 0x08},  // power-loss abort: retried
        {0, 0x06, SRB_STATUS_ERROR, cc, 0x04, 0x44, 0x00},
        {0, 0x07, SRB_STATUS_ABORTED, 0x40, 0x0B, 0x00, 0x00},
        {0, 0x08, SRB_STATUS_ABORTED, 0x40, 0x0B, 0x00, 0x00},
        {0, 0x09, SRB_STATUS_ABORTED, 0x40, 0x0B, 0x00, 0x00},
        {0, 0x0A, SRB_STATUS_ABORTED, 0x40, 0x0B, 0x00, 0x00},
        {0, 0x0B, SRB_STATUS_INVALID_LUN, cc, 0x05, 0x20, 0x09},
        {0, 0x0C, SRB_STATUS_ERROR, none, 0, 0, 0},
        {0, 0x0D, SRB_STATUS_INVALID_REQUEST, none, 0, 0, 0},
        {0, 0x0F, SRB_STATUS_INVALID_REQUEST, none, 0, 0, 0},
        {0, 0x11, SRB_STATUS_INVALID_REQUEST, none, 0, 0, 0},
        {0, 0x12, SRB_STATUS_ERROR, none, 0, 0, 0},
        {0, 0x80, SRB_STATUS_INVALID_REQUEST, cc, 0x05, 0x21, 0x00},
        {0, 0x81, SRB_STATUS_INVALID_REQUEST, cc, 0x03, 0x00, 0x00},
        {0, 0x82, SRB_STATUS_ERROR, cc, 0x02, 0x04, 0x00},
        {0, 0x83, SRB_STATUS_ERROR, 0x18, 0x00, 0x00, 0x00},
        {0, 0x84, SRB_STATUS_ERROR, none, 0, 0, 0},
        {1, 0x00, SRB_STATUS_INVALID_REQUEST, cc, 0x05, 0x00, 0x00},
        {1, 0x03, SRB_STATUS_INVALID_REQUEST, cc, 0x05, 0x00, 0x00},
        {1, 0x0A, SRB_STATUS_INVALID_REQUEST, cc, 0x05, 0x00, 0x00},
        {1, 0x80, SRB_STATUS_INVALID_REQUEST, cc, 0x05, 0x24, 0x00},
        {1, 0x82, SRB_STATUS_INVALID_REQUEST, cc, 0x07, 0x27, 0x00},
        {1, 0x01, SRB_STATUS_ERROR, none, 0, 0, 0},
        {1, 0x81, SRB_STATUS_ERROR, none, 0, 0, 0},
        {2, 0x80, SRB_STATUS_ERROR, cc, 0x03, 0x03, 0x00},
        {2, 0x81, SRB_STATUS_ERROR, cc, 0x03, 0x11, 0x00},
        {2, 0x82, SRB_STATUS_ERROR, cc, 0x03, 0x00, 0x00},
        {2, 0x83, SRB_STATUS_ERROR, cc, 0x03, 0x00, 0x00},
        {2, 0x84, SRB_STATUS_ERROR, cc, 0x03, 0x00, 0x00},
        {2, 0x85, SRB_STATUS_ERROR, cc, 0x0E, 0x1D, 0x00},
        {2, 0x86, SRB_STATUS_INVALID_REQUEST, cc, 0x05, 0x20, 0x09},
        {2, 0x87, SRB_STATUS_ERROR, none, 0, 0, 0},
        {3, 0x00, SRB_STATUS_ERROR, none, 0, 0, 0},
        {7, 0x01, SRB_STATUS_ERROR, none, 0, 0, 0},
    };
    for (const StatusRow& r : rows) {
        NvmeStatusTranslation t = translateNvmeStatus(r.sct, r.sc);
        // The casts to int make the stream print numbers; a UCHAR would be printed as a character.
        SCOPED_TRACE(testing::Message() << "SCT " << int(r.sct) << " SC 0x" << std::hex << int(r.sc));
        EXPECT_EQ(t.srbStatus, r.srb);
        EXPECT_EQ(t.scsiStatus, r.scsi);
        // Sense fields are compared for each row with a SCSI status, so the 0x18 row also requires
        // key, ASC and ASCQ to be zero.
        if (r.scsi != none) {
            EXPECT_EQ(t.senseKey, r.key);
            EXPECT_EQ(t.asc, r.asc);
            EXPECT_EQ(t.ascq, r.ascq);
        }
    }
}

class NvmeDataTest : public NvmeHarness {
protected:
    // Takes the transfer limit as a parameter so that a derived fixture can lift it before the
    // harness is built.
    explicit NvmeDataTest(uint8_t mdts = 5) : NvmeHarness(dataOptions(mdts)) {}
};

TEST_F(NvmeDataTest, InvalidNamespaceFromTheDriveReachesTheSrbAsInvalidLunWithSense) {
    ASSERT_TRUE(bringUp());
    hbxhw::nvme::NvmeFaultRule rule;
    // Opcode 0x02 is the NVM Read command, so bring-up must be over before the rule is armed. The
    // second read below expects a different status, which relies on the first read having used the
    // rule up.
    rule.opcode = 0x02;
    rule.statusType = 0;
    rule.statusCode = 0x0B;
    drive().armFault(rule);
    auto io = makeIo(false, 0, 1);
    EXPECT_EQ(run(io), SRB_STATUS_INVALID_LUN);
    EXPECT_TRUE(io.srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
    auto* sense = static_cast<UCHAR*>(io.srb->SenseInfoBuffer);
    // Fixed-format sense data: the key is the low four bits of byte 2, whose upper bits are flags,
    // and ASC and ASCQ are bytes 12 and 13.
    EXPECT_EQ(sense[2] & 0xF, 0x05);
    EXPECT_EQ(sense[12], 0x20);
    EXPECT_EQ(sense[13], 0x09);
    // A media error on one block.
    drive().store(1)->lbaFaults().add(40, 1, hbxhw::media::LbaFault{});
    // Blocks 36 to 43 include the bad block 40, so the fault lies inside the transfer and not at
    // its start. ASC 0x11 is the table's row for type 2, code 0x81.
    auto bad = makeIo(false, 36, 8);
    EXPECT_EQ(run(bad), SRB_STATUS_ERROR);
    EXPECT_EQ(static_cast<UCHAR*>(bad.srb->SenseInfoBuffer)[12], 0x11);
}

// ---------------------------------------------------------------- PRP entries

TEST_F(NvmeDataTest, TwelveKibibytesFromOffset512UseFirstEntryAndAThreeEntryList) {
    // The first entry covers the 3584 bytes from offset 512 to the page end. The other 12288 -
    // 3584 = 8704 bytes need 4096 + 4096 + 512, hence three list entries, each at the start of a
    // page.
    ASSERT_TRUE(bringUp());
    auto* buffer = static_cast<UCHAR*>(machine.allocateBuffer(5 * 4096, 4096));
    NvmeCommandRecord rec{};
    rec.kind = NvmeCommandKindAdmin;
    rec.entry.cdw0 = 0xC0;
    rec.entry.cdw10 = 12 * 1024 / 4;  // the model's vendor read: this many dwords
    // Commands live in simulated memory (an SRB extension, the port): their list page is DMA'd.
    auto* commandMemory = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    NvmeCommand& command = *new (commandMemory) NvmeCommand(rec);
    command.dataBuffer = buffer + 512;
    command.dataLength = 12 * 1024;
    ASSERT_TRUE(port()->buildPrpList(&command).ok());
    EXPECT_EQ(command.primary.entry.prp1, phys(machine, buffer + 512));
    EXPECT_EQ(command.primary.entry.prp2, phys(machine, command.prpListPage()));
    ASSERT_EQ(command.prpListCount, 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(command.prpListPage()[i], phys(machine, buffer + 4096 * (i + 1)));
    ASSERT_TRUE(port()->submitAndWait(&command, nullptr).ok());
    const auto& pattern = drive().config().vendorLog;
    for (ULONG i = 0; i < 12 * 1024; ++i) ASSERT_EQ(buffer[512 + i], pattern[i % pattern.size()]) << i;
    EXPECT_TRUE(drive().hostFaults().empty());
    // More than one list page of entries is refused.
    command.dataLength = 514 * 4096;
    EXPECT_EQ(port()->buildPrpList(&command).code, NvmeResultBuildPrpError);
    machine.freeBuffer(buffer);
    machine.freeBuffer(commandMemory);
}

class NvmeLargeTransferTest : public NvmeDataTest {
protected:
    // An MDTS of 0 means the drive reports no limit. With the default of 5, a 2 MiB transfer would
    // exceed what one command may carry.
    NvmeLargeTransferTest() : NvmeDataTest(0) {}
};

TEST_F(NvmeLargeTransferTest, FiveHundredThirteenPagesFitAndFiveHundredFourteenDoNot) {
    ASSERT_TRUE(bringUp());
    // 2 MiB from the middle of a page touches 513 pages.
    auto fits = makeIo(true, 0, 4096, 512);
    // Mixing in the block number makes blocks within any 128 KiB differ, so a page put in the
    // wrong place there shows up in the comparison.
    for (ULONG i = 0; i < fits.bytes; ++i) fits.data[512 + i] = UCHAR(i ^ (i >> 9));
    EXPECT_EQ(run(fits), SRB_STATUS_SUCCESS);
    // One page goes in the first entry and 512 in the list, which fills its page exactly. The next
    // case adds 4 KiB, needs a 513th list entry and has to fail.
    EXPECT_EQ(commandOf(fits.srb)->prpListCount, 512u);
    std::vector<uint8_t> store(fits.bytes);
    ASSERT_TRUE(drive().store(1)->read(0, 4096, store).ok());
    EXPECT_EQ(0, std::memcmp(store.data(), fits.data + 512, fits.bytes));
    auto tooMany = makeIo(true, 0, 4096 + 8, 512);
    EXPECT_EQ(port()->translator.buildPrps(tooMany.bytes, tooMany.srb), Translator::PrpFailed);
    // Elements covering fewer bytes than the transfer cannot describe it.
    auto shortList = makeIo(false, 0, 8, 0, {2048});
    // The transfer is 8 blocks, 4096 bytes, but its only element covers 2048.
    EXPECT_EQ(port()->translator.buildPrps(shortList.bytes, shortList.srb), Translator::PrpFailed);
    // A list longer than the transfer describes only the transfer.
    auto longList = makeIo(false, 0, 16);
    // The list covers 8 KiB and only 4096 bytes are asked for. They fit in one page, so the second
    // entry stays zero.
    EXPECT_EQ(port()->translator.buildPrps(4096, longList.srb), Translator::PrpBuilt);
    EXPECT_EQ(commandOf(longList.srb)->primary.entry.prp2, 0u);
}

// The meaning of the second entry depends on the page count. 4 KiB from offset 512 ends at 4608
// and touches two pages, so it is the second page's address. 8 KiB ends at 8704 and touches three,
// so it must point to a list of two.
TEST_F(NvmeDataTest, OneElementSpanningPagesGivesTwoEntriesOrAList) {
    ASSERT_TRUE(bringUp());
    auto two = makeIo(false, 0, 8, 512);
    ASSERT_EQ(port()->translator.buildPrps(two.bytes, two.srb), Translator::PrpBuilt);
    EXPECT_EQ(commandOf(two.srb)->prpListCount, 0u);
    EXPECT_EQ(commandOf(two.srb)->primary.entry.prp2, phys(machine, two.data + 4096));
    auto three = makeIo(false, 0, 16, 512);
    ASSERT_EQ(port()->translator.buildPrps(three.bytes, three.srb), Translator::PrpBuilt);
    NvmeCommand* c = commandOf(three.srb);
    EXPECT_EQ(c->prpListCount, 2u);
    EXPECT_EQ(c->prpListPage()[0], phys(machine, three.data + 4096));
    EXPECT_EQ(c->prpListPage()[1], phys(machine, three.data + 8192));
}

// One scatter-gather layout: the data starts at offset within a page and is cut into pieces of
// these lengths. PRP entries can describe a list only if every element but the first starts on a
// page boundary and every element but the last ends on one.
struct BounceRow {
    const char* name;
    ULONG offset;
    std::vector<ULONG> pieces;
};

class NvmeBounceTest : public NvmeHarness, public ::testing::WithParamInterface<BounceRow> {
protected:
    NvmeBounceTest() : NvmeHarness(dataOptions()) {}
};

// The write is checked against the drive's store before the read is checked against that store, so
// a failure tells which direction of the copy went wrong.
TEST_P(NvmeBounceTest, ListsBreakingThePrpRulesGoThroughTheIntermediateBufferBothWays) {
    ASSERT_TRUE(bringUp());
    const BounceRow& row = GetParam();
    ULONG bytes = 0;
    for (ULONG p : row.pieces) bytes += p;
    auto write = makeIo(true, 200, bytes / 512, row.offset, row.pieces);
    for (ULONG i = 0; i < bytes; ++i) write.data[row.offset + i] = UCHAR(i * 31 + 7);
    EXPECT_EQ(run(write), SRB_STATUS_SUCCESS);
    std::vector<uint8_t> store(bytes);
    ASSERT_TRUE(drive().store(1)->read(200, bytes / 512, store).ok());
    EXPECT_EQ(0, std::memcmp(store.data(), write.data + row.offset, bytes));
    auto read = makeIo(false, 200, bytes / 512, row.offset, row.pieces);
    EXPECT_EQ(run(read), SRB_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(read.data + row.offset, store.data(), bytes));
    // The intermediate buffer and its list are gone with the completion.
    EXPECT_EQ(commandOf(read.srb)->dataBuffer, nullptr);
    EXPECT_TRUE(drive().hostFaults().empty());
}

// Each row adds up to 8192 bytes, a whole number of blocks. In Middle512 the third element starts
// at 4608, in FirstEndsMidPage the second starts at 1024, and in UnalignedStart the first ends at
// 4608.
INSTANTIATE_TEST_SUITE_P(Table, NvmeBounceTest,
                         ::testing::Values(BounceRow{"Middle512", 0, {4096, 512, 3584}},
                                           BounceRow{"FirstEndsMidPage", 0, {1024, 3072, 4096}},
                                           BounceRow{"UnalignedStart", 512, {4096, 3584, 512}}),
                         [](const ::testing::TestParamInfo<BounceRow>& info) {
                             // Googletest accepts only letters, digits and underscores in these
                             // names, so the rows' names must keep to them.
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- volume

TEST_F(NvmeDataTest, SixtyFourMebibytesThroughTheSubmissionPathEqualTheStore) {
    ASSERT_TRUE(bringUp());
    const uint64_t total = 64ull << 20;
    const ULONG blockSize = 512;
    std::vector<uint8_t> expect(total);
    for (uint64_t i = 0; i < total; i += 8) {
        // Multiplying by an odd constant modulo 2^64 gives a different value for each i, so no two
        // 8-byte words are equal and data landing at any wrong place is noticed.
        uint64_t v = i * 0x9E3779B97F4A7C15ull;
        std::memcpy(&expect[i], &v, 8);
    }
    // Writes of every shape: aligned 128 KiB, mid-page 64 KiB, bounced lists and FUA.
    struct Shape {
        ULONG bytes;
        ULONG offset;
        std::vector<ULONG> pieces;
        bool fua;
    };
    // One round moves 128 + 64 + 12 + 32 = 236 KiB. A new shape must be a whole number of blocks,
    // and its pieces, if it has any, must add up to its bytes.
    const Shape shapes[] = {{128 * 1024, 0, {}, false},
                            {64 * 1024, 512, {}, false},
                            {12 * 1024, 0, {4096, 512, 3584, 4096}, false},
                            {32 * 1024, 0, {}, true}};
    uint64_t at = 0;
    unsigned n = 0;
    uint64_t fuaStart = 0, fuaBytes = 0;
    while (at < total) {
        const Shape& s = shapes[n++ % 4];
        ULONG bytes = static_cast<ULONG>(std::min<uint64_t>(s.bytes, total - at));
        std::vector<ULONG> pieces = s.pieces;
        // A transfer cut short at the end no longer matches the sum of its pieces, so it is sent
        // as a single element. Here the last write is the 64 KiB shape cut to 36 KiB.
        if (bytes != s.bytes) pieces.clear();
        auto io = makeIo(true, at / blockSize, bytes / blockSize, s.offset, pieces, s.fua);
        std::memcpy(io.data + s.offset, &expect[at], bytes);
        ASSERT_EQ(run(io), SRB_STATUS_SUCCESS) << at;
        // Remembers only the first FUA write, which starts at 204 KiB, block 408.
        if (s.fua && fuaBytes == 0) {
            fuaStart = at;
            fuaBytes = bytes;
        }
        freeIo(io);
        at += bytes;
    }
    // The test never asks for a flush, so this block counts as flushed only if the FUA flag
    // reached the drive with the write.
    EXPECT_FALSE(drive().store(1)->isUnflushed(fuaStart / blockSize));
    // Read it all back through the driver in other shapes, and compare with the store.
    at = 0;
    // Starting at the second shape and cycling through three, without the FUA one, makes the reads
    // cut the data at other places than the writes did: the first read is 64 KiB where the first
    // write was 128 KiB.
    n = 1;
    while (at < total) {
        const Shape& s = shapes[n++ % 3];
        ULONG bytes = static_cast<ULONG>(std::min<uint64_t>(s.bytes, total - at));
        std::vector<ULONG> pieces = s.pieces;
        if (bytes != s.bytes) pieces.clear();
        auto io = makeIo(false, at / blockSize, bytes / blockSize, s.offset, pieces);
        ASSERT_EQ(run(io), SRB_STATUS_SUCCESS) << at;
        ASSERT_EQ(0, std::memcmp(io.data + s.offset, &expect[at], bytes)) << at;
        freeIo(io);
        at += bytes;
    }
    std::vector<uint8_t> store(total);
    // Reads the store without the driver. The read-back alone would also pass if writes and reads
    // went to the same wrong blocks.
    ASSERT_TRUE(drive().store(1)->read(0, total / blockSize, store).ok());
    EXPECT_TRUE(store == expect);
    EXPECT_TRUE(drive().hostFaults().empty());
    (void)fuaBytes;
}

}  // namespace
