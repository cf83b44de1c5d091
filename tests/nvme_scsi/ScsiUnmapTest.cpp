// UNMAP, WRITE LONG, WRITE BUFFER and the security protocols on an NVMe drive:
// the Dataset Management ranges a parameter list becomes (and the lists that
// misstate their lengths or reach past the namespace), Write Uncorrectable,
// firmware download and commit with the status each answer becomes, and
// Security Receive and Send.
#include <gtest/gtest.h>

#include <cstring>

#include "os/registry/Registry.h"
#include "tests/nvme_scsi/ScsiHarness.h"

using namespace scsitest;
using Bytes = std::vector<UCHAR>;

namespace {

// Size in blocks that the range checks below expect of namespace 1: eight blocks from kBlocks - 8
// are accepted, eight from kBlocks - 7 are refused.
constexpr ULONG64 kBlocks = 1 << 20;

// One UNMAP descriptor in host byte order; unmapList turns it into its 16 big-endian bytes.
struct Range {
    ULONG64 lba;
    ULONG blocks;
};

// An UNMAP parameter list; declared overrides the block-descriptor data length.
Bytes unmapList(const std::vector<Range>& ranges, int declared = -1) {
    // An 8-byte header and 16 bytes for each descriptor. Reserved bytes are never written and stay
    // zero; with no ranges the list is the bare header.
    Bytes list(8 + 16 * ranges.size(), 0);
    // The override changes the length fields but not the bytes allocated, so a list can claim more
    // descriptors than it holds. Zero is a valid override, which is why the default is -1.
    ULONG descriptorBytes = declared >= 0 ? ULONG(declared) : ULONG(16 * ranges.size());
    // The first length counts what follows it, so it is 2 less than the whole list: one descriptor
    // gives 16 + 6 = 22 in a list of 24 bytes.
    putBe16(&list[0], descriptorBytes + 6);
    putBe16(&list[2], descriptorBytes);
    for (size_t i = 0; i < ranges.size(); ++i) {
        // Descriptor i starts at 8 + 16 * i with its LBA, and the block count follows 8 bytes
        // later: for i = 1 they are at 24 and 32.
        putBe64(&list[8 + 16 * i], ranges[i].lba);
        putBe32(&list[16 + 16 * i], ranges[i].blocks);
    }
    return list;
}

// The list length goes big-endian into bytes 7 and 8, so 24 becomes 0x00, 0x18. Bit 0 of byte1 is
// the ANCHOR bit.
std::vector<UCHAR> unmapCdb(USHORT listLength, UCHAR byte1 = 0) {
    return {0x42, byte1, 0, 0, 0, 0, 0, static_cast<UCHAR>(listLength >> 8), static_cast<UCHAR>(listLength), 0};
}

// Offset and length are 24-bit big-endian fields, and higher bits are dropped: 0x8000 becomes 00
// 80 00. For mode 0x0F the tests pass the firmware slot as bufferId.
std::vector<UCHAR> writeBuffer(UCHAR mode, UCHAR bufferId, ULONG offset, ULONG length) {
    return {0x3B,
            mode,
            bufferId,
            static_cast<UCHAR>(offset >> 16),
            static_cast<UCHAR>(offset >> 8),
            static_cast<UCHAR>(offset),
            static_cast<UCHAR>(length >> 16),
            static_cast<UCHAR>(length >> 8),
            static_cast<UCHAR>(length),
            0};
}

// A 12-byte CDB for receive (0xA2) or send (0xB5). With inc512 the length counts units of 512
// bytes, so 2 asks for 1024 bytes; without it the length is in bytes.
std::vector<UCHAR> security(UCHAR op, UCHAR protocol, USHORT specific, ULONG length, bool inc512) {
    std::vector<UCHAR> c(12, 0);
    c[0] = op;
    c[1] = protocol;
    putBe16(&c[2], specific);
    c[4] = inc512 ? 0x80 : 0;
    putBe32(&c[6], length);
    return c;
}

// Writes go through the SCSI path with fill, while stored looks straight into the drive's own
// store, so a wrong translation on the way in cannot be hidden by the same mistake on the way out.
// The inherited constructors let a derived fixture pass its own drive options.
class ScsiUnmapTest : public ScsiHarness {
protected:
    using ScsiHarness::ScsiHarness;
    // Works in 512-byte blocks. A failed ASSERT here leaves this helper but not the calling test,
    // which goes on with the blocks unwritten.
    void fill(ULONG64 lba, ULONG blocks, UCHAR value) {
        ASSERT_EQ(scsi(cdb16(0x8A, lba, blocks), blocks * 512, Bytes(blocks * 512, value)).status,
                  SRB_STATUS_SUCCESS);
    }
    // blockSize must match the namespace. The buffer starts as zeros, which is also what
    // deallocated blocks are compared with, so the EXPECT is what tells a failed read from a
    // trimmed range.
    Bytes stored(uint32_t nsid, ULONG64 lba, ULONG blocks, ULONG blockSize = 512) {
        Bytes out(blocks * blockSize);
        EXPECT_TRUE(drive().store(nsid)->read(lba, blocks, out).ok());
        return out;
    }
};

}  // namespace

// ---------------------------------------------------------------- UNMAP

TEST_F(ScsiUnmapTest, OneDescriptorBecomesOneDeallocatedRange) {
    ASSERT_TRUE(bringUp());
    // Sixteen nonzero blocks, of which eight are trimmed: the first half must turn to zeros and
    // the second must not.
    fill(0, 16, 0x77);
    // Forgets the write made by fill, so that the count below is of the trim alone.
    drive().clearHistory();
    Bytes list = unmapList({{0, 8}});
    Request r = scsi(unmapCdb(USHORT(list.size())), ULONG(list.size()), list);
    ASSERT_EQ(r.status, SRB_STATUS_SUCCESS);
    auto io = ioCommands();
    ASSERT_EQ(io.size(), 1u);
    EXPECT_EQ(io[0].opcode, 0x09);
    EXPECT_EQ(io[0].nsid, 1u);
    // The number of ranges is sent zero-based, so 0 stands for one range.
    EXPECT_EQ(io[0].cdw10to15[0], 0u) << "one range";
    EXPECT_EQ(io[0].cdw10to15[1], 4u) << "deallocate";
    EXPECT_EQ(stored(1, 0, 8), Bytes(8 * 512, 0));
    EXPECT_EQ(stored(1, 8, 8), Bytes(8 * 512, 0x77)) << "the next block keeps its data";
    // The host's list is not changed by the translation: sent again it trims the same blocks.
    EXPECT_EQ(Bytes(r.data, r.data + list.size()), list);
}

// Each row sends one parameter list and names the SRB status, the sense code and the number of
// ranges the drive must see. A refused list must send nothing at all, even when its first range is
// good.
TEST_F(ScsiUnmapTest, ListsAreCheckedAgainstTheNamespaceAndTheirOwnLengths) {
    ASSERT_TRUE(bringUp());
    // One descriptor more than the 256 a Dataset Management command can carry. The LBAs are even
    // (0, 2, up to 512) and the ranges one block long, so no two overlap or touch.
    std::vector<Range> many(257, Range{0, 1});
    for (size_t i = 0; i < many.size(); ++i) many[i].lba = i * 2;
    std::vector<Range> most(many.begin(), many.begin() + 256);
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        Bytes list;
        ULONG transfer;  // 0: the list's size
        UCHAR status;
        UCHAR asc;  // 0: no sense
        int ranges;  // Dataset Management ranges sent; -1: no command
    };
    // The header claims 64 bytes, four descriptors, but the list is 8 + 32 = 40 bytes long; the
    // two that are present are trimmed.
    Bytes fourDeclaredTwoSent = unmapList({{0, 1}, {4, 1}}, 64);
    // An empty CDB stands for one that declares the whole list. In the wrapping row,
    // 0xFFFFFFFFFFFFFFF8 + 16 comes to 8 in 64 bits, so a check of the sum alone would accept it.
    // In the short-buffer row the CDB declares 72 bytes but 40 are transferred, which leaves room
    // for (40 - 8) / 16 = 2 descriptors. Sense 0x21 means an LBA out of range, 0x24 a bad CDB
    // field, 0x26 a bad parameter list field.
    const Row rows[] = {
        {"ends at the namespace end", {}, unmapList({{kBlocks - 8, 8}}), 0, SRB_STATUS_SUCCESS, 0, 1},
        {"one block past the end", {}, unmapList({{kBlocks - 7, 8}}), 0, SRB_STATUS_INVALID_REQUEST, 0x21, -1},
        {"an LBA that wraps", {}, unmapList({{0xFFFFFFFFFFFFFFF8ull, 16}}), 0, SRB_STATUS_INVALID_REQUEST, 0x21, -1},
        {"a good range before a bad one", {}, unmapList({{0, 8}, {kBlocks, 1}}), 0, SRB_STATUS_INVALID_REQUEST, 0x21,
         -1},
        {"anchor", unmapCdb(24, 1), unmapList({{0, 8}}), 0, SRB_STATUS_INVALID_REQUEST, 0x24, -1},
        {"four-byte list", unmapCdb(4), unmapList({{0, 8}}), 0, SRB_STATUS_INVALID_REQUEST, 0x26, -1},
        {"empty list", unmapCdb(0), unmapList({{0, 8}}), 0, SRB_STATUS_SUCCESS, 0, -1},
        {"no descriptors", {}, unmapList({}), 0, SRB_STATUS_SUCCESS, 0, -1},
        {"more declared than the list holds", {}, fourDeclaredTwoSent, 0, SRB_STATUS_SUCCESS, 0, 2},
        {"more in the list than the buffer holds", unmapCdb(8 + 16 * 4), unmapList({{0, 1}, {4, 1}, {8, 1}, {12, 1}}),
         8 + 16 * 2, SRB_STATUS_SUCCESS, 0, 2},
        {"a buffer shorter than the header", unmapCdb(24), unmapList({{0, 8}}), 6, SRB_STATUS_INVALID_REQUEST, 0x26,
         -1},
        {"256 descriptors", {}, unmapList(most), 0, SRB_STATUS_SUCCESS, 0, 256},
        {"257 descriptors", {}, unmapList(many), 0, SRB_STATUS_INVALID_REQUEST, 0x26, -1},
    };
    for (const Row& row : rows) {
        // Without this, commands from earlier rows would be counted against this one.
        drive().clearHistory();
        // The row with list length 0 has a CDB of ten bytes, so it is not empty here and keeps its
        // zero length.
        std::vector<UCHAR> cdb = row.cdb.empty() ? unmapCdb(USHORT(row.list.size())) : row.cdb;
        ULONG transfer = row.transfer ? row.transfer : ULONG(row.list.size());
        Request r = scsi(cdb, transfer, row.list);
        EXPECT_EQ(r.status, row.status) << row.name;
        if (row.asc) {
            EXPECT_EQ(r.senseKey(), SCSI_SENSE_ILLEGAL_REQUEST) << row.name;
            EXPECT_EQ(r.asc(), row.asc) << row.name;
        } else {
            EXPECT_FALSE(r.autosense()) << row.name;
        }
        auto io = ioCommands();
        if (row.ranges < 0) {
            EXPECT_TRUE(io.empty()) << row.name;
        } else {
            ASSERT_EQ(io.size(), 1u) << row.name;
            // Back from the zero-based field: 256 descriptors are sent as 255.
            EXPECT_EQ(io[0].cdw10to15[0] + 1, ULONG(row.ranges)) << row.name;
            EXPECT_EQ(io[0].status, 0) << row.name;
        }
        release(r);
    }
    EXPECT_TRUE(drive().hostFaults().empty());
}

TEST_F(ScsiUnmapTest, ARangeListTheDriveRefusesIsReportedAndFreed) {
    ASSERT_TRUE(bringUp());
    // Status type 0 with code 0x06 is the generic internal error, expected to come back as
    // hardware error sense. The rule is armed after bringUp, so the commands that start the
    // controller run before it exists.
    hbxhw::nvme::NvmeFaultRule rule;
    rule.opcode = 0x09;
    rule.statusType = 0;
    rule.statusCode = 0x06;
    drive().armFault(rule);
    Bytes list = unmapList({{0, 8}, {100, 8}});
    Request r = scsi(unmapCdb(USHORT(list.size())), ULONG(list.size()), list);
    EXPECT_EQ(r.status, SRB_STATUS_ERROR);
    EXPECT_EQ(r.senseKey(), SCSI_SENSE_HARDWARE_ERROR);
    // The fixture's end checks that the range list went back to the pool.
}

// Namespace 1 has more than 2^32 blocks, so a request can reach the limit on total blocks without
// first failing the range check. Namespace 2 differs in size and block size, which shows whose
// geometry a request on LUN 1 uses.
class WideUnmapTest : public ScsiHarness {
protected:
    // Static because the constructor calls it for the base class's argument, before the object
    // exists.
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        o.drive.namespaces = {{.nsid = 1, .blocks = 1ull << 33, .blockSize = 512, .eui64 = {}},
                              {.nsid = 2, .blocks = 1 << 16, .blockSize = 4096, .eui64 = {}}};
        return o;
    }
    WideUnmapTest() : ScsiHarness(options()) {}
};

TEST_F(WideUnmapTest, BlockTotalsAndTheLunsNamespace) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    // The largest count one descriptor can hold, 2^32 - 1 blocks, is still accepted.
    Bytes oneHuge = unmapList({{0, 0xFFFFFFFF}});
    EXPECT_EQ(scsi(unmapCdb(USHORT(oneHuge.size())), ULONG(oneHuge.size()), oneHuge).status, SRB_STATUS_SUCCESS);
    // Both halves end inside the 2^33 blocks, the second at 0x180000000, so neither is out of
    // range. Their sum is 2^32, which would be 0 in 32 bits; sense 0x26 rather than 0x21 shows
    // that the total was refused.
    Bytes twoHalves = unmapList({{0, 0x80000000}, {0x100000000ull, 0x80000000}});
    Request total = scsi(unmapCdb(USHORT(twoHalves.size())), ULONG(twoHalves.size()), twoHalves);
    EXPECT_EQ(total.status, SRB_STATUS_INVALID_REQUEST) << "2^32 blocks in one request";
    EXPECT_EQ(total.asc(), 0x26);

    // LUN 1 trims namespace 2 and leaves namespace 1 alone.
    RequestShape lun1;
    lun1.lun = 1;
    // The same 8192 bytes are 2 blocks of 4096 on LUN 1 and 16 blocks of 512 on LUN 0. The two
    // patterns differ, so a trim on the wrong namespace shows.
    ASSERT_EQ(scsi(cdb10(0x2A, 0, 2), 8192, Bytes(8192, 0x42), lun1).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(scsi(cdb10(0x2A, 0, 16), 8192, Bytes(8192, 0x24)).status, SRB_STATUS_SUCCESS);
    drive().clearHistory();
    // Block 1 of LUN 1 is bytes 4096 to 8191 of namespace 2, so the first 4096 bytes must keep
    // 0x42 and the rest become zero.
    Bytes list = unmapList({{1, 1}});
    ASSERT_EQ(scsi(unmapCdb(USHORT(list.size())), ULONG(list.size()), list, lun1).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(ioCommands().size(), 1u);
    EXPECT_EQ(ioCommands()[0].nsid, 2u);
    Bytes second(2 * 4096);
    ASSERT_TRUE(drive().store(2)->read(0, 2, second).ok());
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 4096), Bytes(4096, 0x42));
    EXPECT_EQ(Bytes(second.begin() + 4096, second.end()), Bytes(4096, 0));
    Bytes first(8192);
    ASSERT_TRUE(drive().store(1)->read(0, 16, first).ok());
    EXPECT_EQ(first, Bytes(8192, 0x24));
    // Past LUN 1's end though inside LUN 0's.
    Bytes past = unmapList({{1 << 16, 1}});
    EXPECT_EQ(scsi(unmapCdb(USHORT(past.size())), ULONG(past.size()), past, lun1).status,
              SRB_STATUS_INVALID_REQUEST);
}

// A drive set to show its one namespace as two: LUN 1 is the last 16 GiB of namespace 1, and
// every command on it lands there.
class SimulatedLunTest : public ScsiUnmapTest {
protected:
    static constexpr ULONG64 kDriveBlocks = 1ull << 26;  // 32 GiB
    // 2^26 - 2^25 = 2^25, so the second LUN starts at the middle of the drive.
    static constexpr ULONG64 kOffset = kDriveBlocks - (1ull << 25);
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        o.drive.namespaces = {{.nsid = 1, .blocks = kDriveBlocks, .blockSize = 512, .eui64 = {}}};
        return o;
    }
    // The setting is written in the constructor so that it is in the registry before a test calls
    // bringUp.
    SimulatedLunTest() : ScsiUnmapTest(options()) {
        std::vector<uint8_t> data;
        // The value is UTF-16 little-endian, so a zero byte follows each character. The trailing
        // spaces are part of the string, as NVMe serial numbers are padded with spaces.
        for (char c : std::string("SIM0000000000001    ")) {
            data.push_back(uint8_t(c));
            data.push_back(0);
        }
        // Two zero bytes end the string and two more end the REG_MULTI_SZ list.
        data.insert(data.end(), {0, 0, 0, 0});
        auto& reg = hbxos::Registry::current();
        reg.setValue(reg.adapterParametersKey(true), "NvmeSimulateNamespacesSerial", REG_MULTI_SZ, data);
    }
};

// Write, trim, mark and read on LUN 1 are each checked against namespace 1 at kOffset plus the LBA
// sent, so a path that leaves out the offset would touch LUN 0's blocks.
TEST_F(SimulatedLunTest, EveryCommandOnTheSecondLunLandsAtItsOffset) {
    ASSERT_TRUE(bringUp());
    ASSERT_EQ(port()->namespaces.count, 2u);
    RequestShape lun1;
    lun1.lun = 1;
    Request cap = scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {}, lun1);
    // READ CAPACITY answers with the last LBA, not the count, hence the - 1.
    EXPECT_EQ(be32(cap.data), (1u << 25) - 1);

    ASSERT_EQ(scsi(cdb10(0x2A, 0, 16), 8192, Bytes(8192, 0x61), lun1).status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(stored(1, kOffset, 16), Bytes(8192, 0x61));
    EXPECT_EQ(stored(1, 0, 16), Bytes(8192, 0)) << "LUN 0's first blocks are not LUN 1's";

    drive().clearHistory();
    // Four of the sixteen blocks written above are trimmed: 2048 bytes read as zeros and the other
    // 12 * 512 = 6144 keep 0x61.
    Bytes list = unmapList({{0, 4}});
    ASSERT_EQ(scsi(unmapCdb(USHORT(list.size())), ULONG(list.size()), list, lun1).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(ioCommands().size(), 1u);
    EXPECT_EQ(ioCommands()[0].nsid, 1u);
    EXPECT_EQ(stored(1, kOffset, 4), Bytes(2048, 0));
    EXPECT_EQ(stored(1, kOffset + 4, 12), Bytes(6144, 0x61));

    drive().clearHistory();
    ASSERT_EQ(scsi(cdb10(0x3F, 8, 0, 0xC0), 0, {}, lun1).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(ioCommands().size(), 1u);
    // The starting LBA is split over two dwords, low half first. The high one is widened before
    // the shift, because shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(ioCommands()[0].cdw10to15[0] | ULONG64(ioCommands()[0].cdw10to15[1]) << 32, kOffset + 8);
    // The mark sits at kOffset + 8, so block 8 fails on LUN 1 and still reads on LUN 0.
    EXPECT_EQ(scsi(cdb10(0x28, 8, 1), 512, {}, lun1).status, SRB_STATUS_ERROR);
    EXPECT_EQ(scsi(cdb10(0x28, 8, 1), 512).status, SRB_STATUS_SUCCESS) << "LUN 0's block 8 still reads";
}

// ---------------------------------------------------------------- WRITE LONG

TEST_F(ScsiUnmapTest, WriteLongMarksOneBlockUncorrectable) {
    ASSERT_TRUE(bringUp());
    fill(96, 8, 0x11);
    drive().clearHistory();
    // 0xC0 sets both correction disabled (0x80) and write uncorrectable (0x40). The transfer
    // length is 0, as the command carries no data.
    Request marked = scsi(cdb10(0x3F, 100, 0, 0xC0), 0);
    ASSERT_EQ(marked.status, SRB_STATUS_SUCCESS);
    auto io = ioCommands();
    ASSERT_EQ(io.size(), 1u);
    EXPECT_EQ(io[0].opcode, 0x04);
    EXPECT_EQ(io[0].cdw10to15[0], 100u);
    EXPECT_EQ(io[0].cdw10to15[2] & 0xFFFF, 0u) << "one block";
    // Blocks 96 to 103 include the marked block 100, and one bad block fails the whole read with
    // an unrecovered read error.
    Request bad = scsi(cdb10(0x28, 96, 8), 4096);
    EXPECT_EQ(bad.status, SRB_STATUS_ERROR);
    EXPECT_EQ(bad.senseKey(), SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(bad.asc(), 0x11);
    EXPECT_EQ(scsi(cdb10(0x28, 101, 3), 1536).status, SRB_STATUS_SUCCESS) << "the blocks after it read";

    // The 16-byte form has its service action, 0x11, in the low five bits of the byte that holds
    // the flags. This is the last block of the namespace, which is still valid.
    std::vector<UCHAR> long16 = cdb16(0x9F, kBlocks - 1, 0, 0xC0 | 0x11);
    EXPECT_EQ(scsi(long16, 0).status, SRB_STATUS_SUCCESS);

    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        UCHAR status;
        UCHAR asc;
    };
    // 0x40 lacks the correction bit, and 0xE0 adds the physical block bit 0x20. The last LBA wraps
    // to 0 when one is added, so it must be refused without relying on that sum. The two range
    // rows expect SRB_STATUS_ERROR, unlike UNMAP, which answers SRB_STATUS_INVALID_REQUEST.
    const Row rows[] = {
        {"uncorrectable without correction disabled", cdb10(0x3F, 100, 0, 0x40), SRB_STATUS_INVALID_REQUEST, 0x24},
        {"physical block", cdb10(0x3F, 100, 0, 0xE0), SRB_STATUS_INVALID_REQUEST, 0x24},
        {"plain write long", cdb10(0x3F, 100, 0, 0x00), SRB_STATUS_INVALID_REQUEST, 0x24},
        {"other service action", cdb16(0x9F, 100, 0, 0xC0 | 0x10), SRB_STATUS_INVALID_REQUEST, 0},
        {"at the namespace end", cdb16(0x9F, kBlocks, 0, 0xC0 | 0x11), SRB_STATUS_ERROR, 0x21},
        {"lba that wraps", cdb16(0x9F, 0xFFFFFFFFFFFFFFFFull, 0, 0xC0 | 0x11), SRB_STATUS_ERROR, 0x21},
    };
    // Cleared once before the loop, so the check after it covers the commands of the whole table.
    drive().clearHistory();
    for (const Row& row : rows) {
        Request r = scsi(row.cdb, 0);
        EXPECT_EQ(r.status, row.status) << row.name;
        if (row.asc) EXPECT_EQ(r.asc(), row.asc) << row.name;
        else EXPECT_FALSE(r.autosense()) << row.name;
        release(r);
    }
    EXPECT_TRUE(ioCommands().empty());
}

// ---------------------------------------------------------------- WRITE BUFFER

TEST_F(ScsiUnmapTest, FirmwareDownloadAndCommit) {
    ASSERT_TRUE(bringUp());
    Bytes image(0x8000);
    // 13 is odd, so any 256 consecutive bytes differ from one another and a copy shifted by a few
    // bytes does not compare equal.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UCHAR>(i * 13 + 1);
    drive().clearHistory();
    Request download = scsi(writeBuffer(0x0E, 0, 0x1000, 0x8000), 0x8000, image);
    ASSERT_EQ(download.status, SRB_STATUS_SUCCESS);
    auto dl = adminCommands(0x11);
    ASSERT_EQ(dl.size(), 1u);
    // 0x8000 bytes are 0x2000 dwords, sent as 0x1FFF; the offset 0x1000 becomes 0x400 and is not
    // zero-based.
    EXPECT_EQ(dl[0].cdw10to15[0], 0x1FFFu) << "dwords - 1";
    EXPECT_EQ(dl[0].cdw10to15[1], 0x400u) << "offset in dwords";
    // The image reaches from 0 to the end of the piece, 0x1000 + 0x8000. The size is asserted
    // first because the comparison reads that far.
    ASSERT_EQ(drive().firmwareImage().size(), 0x9000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), drive().firmwareImage().begin() + 0x1000));

    // The commit does reach the drive, and it is the drive that refuses slot 2; the answer then
    // becomes an SRB status with no sense data.
    Request slot2 = scsi(writeBuffer(0x0F, 2, 0, 0), 0);
    auto commits = adminCommands(0x10);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].cdw10to15[0], (1u << 3) | 2u) << "commit action 1, slot 2";
    EXPECT_EQ(slot2.status, SRB_STATUS_INVALID_REQUEST) << "the drive has no slot 2";
    EXPECT_FALSE(slot2.autosense());
    Request slot1 = scsi(writeBuffer(0x0F, 1, 0, 0), 0);
    EXPECT_EQ(slot1.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(slot1.srb->ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(drive().committedSlot(), 1);
}

TEST_F(ScsiUnmapTest, FirmwareAnswersBecomeSrbStatusesWithoutSense) {
    ASSERT_TRUE(bringUp());
    struct Row {
        const char* name;
        UCHAR sct, sc;
        UCHAR status;
    };
    // The pairs are NVMe status type and code: 0 is generic, 1 command specific, 2 media. The same
    // code means different things under different types, as 0x07 and 0x0B show, so a mapping must
    // look at both.
    const Row rows[] = {
        {"activation needs a conventional reset", 1, 0x0B, SRB_STATUS_INVALID_REQUEST},
        {"activation needs a subsystem reset", 1, 0x10, SRB_STATUS_INVALID_REQUEST},
        {"overlapping range", 1, 0x14, SRB_STATUS_INVALID_REQUEST},
        {"invalid image", 1, 0x07, SRB_STATUS_INVALID_REQUEST},
        {"other command specific", 1, 0x05, SRB_STATUS_ERROR},
        {"invalid field", 0, 0x02, SRB_STATUS_INVALID_REQUEST},
        {"aborted by request", 0, 0x07, SRB_STATUS_ABORTED},
        {"power loss", 0, 0x05, SRB_STATUS_ABORTED},
        {"invalid namespace", 0, 0x0B, SRB_STATUS_INVALID_LUN},
        {"internal error", 0, 0x06, SRB_STATUS_ERROR},
        {"media", 2, 0x81, SRB_STATUS_ERROR},
    };
    for (const Row& row : rows) {
        hbxhw::nvme::NvmeFaultRule rule;
        // Queue 0 is the admin queue, where opcode 0x10 is the firmware commit.
        rule.sqid = 0;
        rule.opcode = 0x10;
        rule.statusType = row.sct;
        rule.statusCode = row.sc;
        // Drops the previous row's rule, so that it cannot answer this row's commit.
        drive().clearFaults();
        drive().armFault(rule);
        Request r = scsi(writeBuffer(0x0F, 1, 0, 0), 0);
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_FALSE(r.autosense()) << row.name;
        release(r);
    }
}

TEST_F(ScsiUnmapTest, DownloadsThatCannotMoveWholeDwordsFromTheBufferAreRefused) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG transfer;
        UCHAR status;
        UCHAR asc;
    };
    // The misaligned length and offset rows use an 8192-byte buffer, large enough for the request,
    // so the missing alignment is the reason for refusal: 4098 is 2 over 1024 dwords. The
    // unsupported mode is refused without sense data.
    const Row rows[] = {
        {"length 0", writeBuffer(0x0E, 0, 0, 0), 4096, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"length not whole dwords", writeBuffer(0x0E, 0, 0, 4098), 8192, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"offset not whole dwords", writeBuffer(0x0E, 0, 2, 4096), 8192, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"longer than the buffer", writeBuffer(0x0E, 0, 0, 8192), 4096, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"another mode", writeBuffer(0x05, 0, 0, 4096), 4096, SRB_STATUS_INVALID_REQUEST, 0},
    };
    for (const Row& row : rows) {
        Request r = scsi(row.cdb, row.transfer, Bytes(row.transfer, 0x99));
        EXPECT_EQ(r.status, row.status) << row.name;
        if (row.asc) EXPECT_EQ(r.asc(), row.asc) << row.name;
        else EXPECT_FALSE(r.autosense()) << row.name;
        release(r);
    }
    // The history is not cleared between rows, so this holds for the whole table.
    EXPECT_TRUE(adminCommands(0x11).empty());
    EXPECT_TRUE(drive().firmwareImage().empty());
}

// ---------------------------------------------------------------- security protocols

TEST_F(ScsiUnmapTest, SecurityProtocolsNeedTheDrivesSupport) {
    // The default drive does not offer the security commands, so the request ends with sense 0x20,
    // invalid command code, before an admin command is sent.
    ASSERT_TRUE(bringUp());
    Request r = scsi(security(0xA2, 0, 0, 512, false), 512);
    EXPECT_EQ(r.status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(r.asc(), 0x20);
    EXPECT_TRUE(adminCommands(0x82).empty());
}

// The same harness with a drive that supports Security Send and Receive.
class SecurityTest : public ScsiHarness {
protected:
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        o.drive.security = true;
        return o;
    }
    SecurityTest() : ScsiHarness(options()) {}
};

TEST_F(SecurityTest, ReceiveAndSendCarryProtocolSpecificAndLength) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    // INC_512 with length 2: 1024 bytes.
    Request in = scsi(security(0xA2, 0x00, 0x0000, 2, true), 1024);
    ASSERT_EQ(in.status, SRB_STATUS_SUCCESS);
    auto receives = adminCommands(0x82);
    ASSERT_EQ(receives.size(), 1u);
    // The drive is given the length in bytes, already multiplied out: 2 * 512 = 1024.
    EXPECT_EQ(receives[0].cdw10to15[1], 1024u);
    EXPECT_EQ(receives[0].nsid, 1u);
    EXPECT_EQ(in.srb->DataTransferLength, 1024u);
    // Protocol 0 returns the list of supported protocols: a 2-byte count at offset 6, here 2, then
    // the protocols 0x00 and 0x01.
    EXPECT_EQ(Bytes(in.data, in.data + 10), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x01}));

    Bytes payload(512);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<UCHAR>(i ^ 0x5A);
    Request out = scsi(security(0xB5, 0x01, 0x1234, 512, false), 512, payload);
    ASSERT_EQ(out.status, SRB_STATUS_SUCCESS);
    auto sends = adminCommands(0x81);
    ASSERT_EQ(sends.size(), 1u);
    // The protocol is in the top byte and the protocol-specific value in the two below it: 0x01,
    // 0x1234, then a zero byte.
    EXPECT_EQ(sends[0].cdw10to15[0], 0x01123400u);
    EXPECT_EQ(sends[0].cdw10to15[1], 512u);
    EXPECT_EQ(drive().lastSecuritySend(), payload);

    // A length beyond the buffer is refused; a zero length moves nothing.
    drive().clearHistory();
    // Three units are 1536 bytes, more than the 1024 in the buffer.
    EXPECT_EQ(scsi(security(0xA2, 0x00, 0, 3, true), 1024).status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(scsi(security(0xA2, 0x00, 0, 0, false), 1024).status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(adminCommands(0x82).empty());
}
