// SCSI data commands on an NVMe namespace: what each CDB becomes on the drive
// (opcode, namespace, LBA, block count, FUA) or how it is refused (SRB status
// and sense), capacity, cache flushes, REQUEST SENSE, REPORT LUNS, the NVMe
// status a failed command reports as sense data, and 64 MiB through READ and
// WRITE compared with the drive's store.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "tests/nvme_scsi/ScsiHarness.h"

using namespace scsitest;

namespace {

// Each test boots a port and an emulated drive with bringUp(), sends CDBs through scsi(), and then
// looks at both ends of the path. The returned Request gives the SRB status, sense data, transfer
// length and buffer. The drive gives the commands it received and the blocks it stores. Tables of
// rows drive the parameterized tests, and fixtures with their own options() change the drive
// before it starts. History counted by a test has to be cleared after bringUp(), and drive
// failures are armed just before the request meant to meet them.
constexpr ULONG64 kBlocks = 1 << 20;  // the default namespace: 512 MiB of 512-byte blocks
// Marks an absent value in two kinds of row: no ASC in CdbRow, no SCSI status in StatusRow. Either
// way the test then requires that the SRB carries no autosense.
constexpr UCHAR kNone = 0xFF;

// The fields of an NVMe I/O command that a CDB decides. The block count is the real one, not the
// zero-based count sent to the drive, and for a Flush (opcode 0x00) only the opcode is compared.
struct NvmCommand {
    UCHAR opcode;
    ULONG64 slba;
    ULONG blocks;
    bool fua;
};

// One CDB with its expected outcome at both ends: what the SRB reports and what the drive
// receives.
struct CdbRow {
    const char* name;
    std::vector<UCHAR> cdb;
    ULONG transfer;  // SRB data transfer length
    bool out;        // data out
    UCHAR srbStatus;
    UCHAR asc;  // kNone: no sense data
    // Empty means that no I/O command may reach the drive, which holds for refusals and also for
    // requests that succeed without one, such as a READ of zero blocks.
    std::optional<NvmCommand> command;
    // DataTransferLength after completion, meaning the bytes moved. Four blocks read into a
    // 4096-byte buffer leave 4 * 512 = 2048, and a refused request leaves 0.
    ULONG transferAfter;
};

// BYTCHK sits above bit 0 of CDB byte 1, hence the shift: bytchk 1 gives 0x02 and asks for a
// comparison with sent data, while 0 asks the drive to check the blocks with no data moved.
std::vector<UCHAR> verify16(ULONG64 lba, ULONG length, UCHAR bytchk) {
    return cdb16(0x8F, lba, length, static_cast<UCHAR>(bytchk << 1));
}

// Limits are tested on both sides. A transfer may hold 256 blocks (128 KiB), so 257 is refused. A
// read of 8 blocks may start at kBlocks - 8 but not at kBlocks - 7. The wrapping rows catch range
// checks done by plain addition: LBA 0xFFFFFFFFFFFFFFFF plus 1 is 0, and 16 plus 0xFFFFFFFF is 15
// in 32 bits, both of which would look in range. A too long or too short buffer gives
// INVALID_REQUEST without sense, but an LBA out of range brings ASC 0x21.
const CdbRow kCdbRows[] = {
    {"Read6LengthZeroIs256Blocks", cdb6(0x08, 0x012345, 0), 256 * 512, false, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x02, 0x012345, 256, false}, 256 * 512},
    {"Write6LengthZeroIs256Blocks", cdb6(0x0A, 7, 0), 256 * 512, true, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x01, 7, 256, false}, 256 * 512},
    {"Read6TakesTwentyOneLbaBits", cdb6(0x08, 0x0FFFFF, 1), 512, false, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x02, 0x0FFFFF, 1, false}, 512},
    {"Read6PastCapacity", cdb6(0x08, 0x100000, 1), 512, false, SRB_STATUS_INVALID_REQUEST, 0x21, std::nullopt, 0},
    {"Read10", cdb10(0x28, 1000, 8), 4096, false, SRB_STATUS_SUCCESS, kNone, NvmCommand{0x02, 1000, 8, false}, 4096},
    {"Write10Fua", cdb10(0x2A, 64, 16, 0x08), 8192, true, SRB_STATUS_SUCCESS, kNone, NvmCommand{0x01, 64, 16, true},
     8192},
    {"Read10LengthZeroMovesNothing", cdb10(0x28, 5, 0), 512, false, SRB_STATUS_SUCCESS, kNone, std::nullopt, 0},
    {"Read12", cdb12(0xA8, 77, 3), 1536, false, SRB_STATUS_SUCCESS, kNone, NvmCommand{0x02, 77, 3, false}, 1536},
    {"Write12Fua", cdb12(0xAA, 78, 2, 0x08), 1024, true, SRB_STATUS_SUCCESS, kNone, NvmCommand{0x01, 78, 2, true},
     1024},
    {"Read16EndingAtCapacity", cdb16(0x88, kBlocks - 8, 8), 4096, false, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x02, kBlocks - 8, 8, false}, 4096},
    {"Read16OneBlockPastCapacity", cdb16(0x88, kBlocks - 7, 8), 4096, false, SRB_STATUS_INVALID_REQUEST, 0x21,
     std::nullopt, 0},
    {"Read16LbaThatOverflows", cdb16(0x88, 0x7FFFFFFFFFFFFFFFull, 2), 1024, false, SRB_STATUS_INVALID_REQUEST, 0x21,
     std::nullopt, 0},
    {"Read16LbaThatWraps", cdb16(0x88, 0xFFFFFFFFFFFFFFFFull, 1), 512, false, SRB_STATUS_INVALID_REQUEST, 0x21,
     std::nullopt, 0},
    {"Write16LengthThatWraps", cdb16(0x8A, 16, 0xFFFFFFFF), 512, true, SRB_STATUS_INVALID_REQUEST, 0x21,
     std::nullopt, 0},
    {"Read10AboveTheMaximumTransfer", cdb10(0x28, 0, 257), 257 * 512, false, SRB_STATUS_INVALID_REQUEST, kNone,
     std::nullopt, 0},
    {"Read10AtTheMaximumTransfer", cdb10(0x28, 0, 256), 256 * 512, false, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x02, 0, 256, false}, 256 * 512},
    {"Read10LongerThanTheBuffer", cdb10(0x28, 0, 9), 4096, false, SRB_STATUS_INVALID_REQUEST, kNone, std::nullopt, 0},
    {"Read10ShorterThanTheBufferShrinksTheTransfer", cdb10(0x28, 0, 4), 4096, false, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x02, 0, 4, false}, 2048},
    {"Verify16WithoutByteCheckVerifiesOnTheDrive", verify16(1000, 256, 0), 0, false, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x0C, 1000, 256, true}, 0},
    {"Verify10WithoutByteCheckIgnoresTheBuffer", cdb10(0x2F, 3, 2), 4096, false, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x0C, 3, 2, true}, 0},
    {"Verify16WithoutByteCheckAboveTheMaximumTransfer", verify16(0, 257, 0), 0, false, SRB_STATUS_INVALID_REQUEST,
     0x24, std::nullopt, 0},
    {"Verify16WithoutByteCheckPastCapacity", verify16(kBlocks, 1, 0), 0, false, SRB_STATUS_INVALID_REQUEST, 0x21,
     std::nullopt, 0},
    {"Verify10ByteCheckWithoutDataSucceeds", cdb10(0x2F, 0, 1, 0x02), 0, false, SRB_STATUS_SUCCESS, kNone,
     std::nullopt, 0},
    {"Verify12ByteCheckCompares", cdb12(0xAF, 40, 2, 0x02), 1024, true, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x05, 40, 2, false}, 1024},
    {"SynchronizeCache10Flushes", cdb10(0x35, 0, 0), 0, false, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x00, 0, 1, false}, 0},
    {"SynchronizeCache16Flushes", cdb16(0x91, 0, 0), 0, false, SRB_STATUS_SUCCESS, kNone,
     NvmCommand{0x00, 0, 1, false}, 0},
    {"TestUnitReady", {0x00, 0, 0, 0, 0, 0}, 0, false, SRB_STATUS_SUCCESS, kNone, std::nullopt, 0},
    {"FormatUnitIsRefused", {0x04, 0, 0, 0, 0, 0}, 0, false, SRB_STATUS_INVALID_REQUEST, 0x20, std::nullopt, 0},
    {"UnknownOperationIsRefused", {0xC1, 0, 0, 0, 0, 0}, 0, false, SRB_STATUS_INVALID_REQUEST, 0x20, std::nullopt,
     0},
};

class CdbTable : public ScsiHarness, public ::testing::WithParamInterface<CdbRow> {};

}  // namespace

TEST_P(CdbTable, CommandOnTheDriveOrRefusalWithSense) {
    const CdbRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    // Bringing the port up sends commands of its own, so the history is emptied to leave just
    // those caused by the CDB under test.
    drive().clearHistory();
    // A compare against what is there: the data sent is what the store holds.
    std::vector<UCHAR> payload;
    if (row.out) {
        payload.assign(row.transfer, 0);
        // Opcode 0x05 is Compare, which succeeds only if the sent bytes equal the stored ones.
        // Other outgoing rows can send zeros, since their data is not checked here.
        if (row.command && row.command->opcode == 0x05) {
            ASSERT_TRUE(drive().store(1)->read(row.command->slba, row.command->blocks, payload).ok());
        }
    }
    Request r = scsi(row.cdb, row.transfer, payload);
    ASSERT_EQ(r.status, row.srbStatus);
    if (row.asc == kNone) {
        EXPECT_FALSE(r.autosense());
    } else {
        ASSERT_TRUE(r.autosense());
        EXPECT_EQ(r.srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(r.senseKey(), SCSI_SENSE_ILLEGAL_REQUEST);
        EXPECT_EQ(r.asc(), row.asc);
    }
    // Checked for refusals as well: a request that moved nothing has to say 0, not the length it
    // came in with.
    EXPECT_EQ(r.srb->DataTransferLength, row.transferAfter);
    auto io = ioCommands();
    // The absence of a command is part of the expectation, so a refusal that still touched the
    // drive fails here.
    if (!row.command) {
        EXPECT_TRUE(io.empty()) << "no command reaches the drive";
        return;
    }
    ASSERT_EQ(io.size(), 1u);
    const auto& c = io[0];
    EXPECT_EQ(c.opcode, row.command->opcode);
    EXPECT_EQ(c.nsid, 1u);
    EXPECT_EQ(c.status, 0) << "the drive accepted it";
    // A Flush has no LBA, length or FUA bit, so the dwords below mean nothing for it and the
    // numbers in its rows are not compared.
    if (row.command->opcode != 0x00) {
        // The starting LBA is split over two dwords, low half in CDW10 and high half in CDW11.
        EXPECT_EQ(c.cdw10to15[0] | ULONG64(c.cdw10to15[1]) << 32, row.command->slba);
        // The low 16 bits of CDW12 hold the block count minus one: 256 blocks travel as 255, so 1
        // is added before comparing.
        EXPECT_EQ((c.cdw10to15[2] & 0xFFFF) + 1, row.command->blocks);
        // FUA is bit 30 of CDW12. The Verify rows expect it set although their CDBs carry no FUA
        // bit.
        EXPECT_EQ((c.cdw10to15[2] >> 30) & 1, row.command->fua ? 1u : 0u);
    }
    EXPECT_TRUE(drive().hostFaults().empty());
}

// The row name becomes the suffix of the test name, so it must be unique in its table and made of
// letters, digits or underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Cdbs, CdbTable, ::testing::ValuesIn(kCdbRows),
                         [](const ::testing::TestParamInfo<CdbRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- data direction

namespace {

constexpr ULONG kDataIn = SRB_FLAGS_DATA_IN;
constexpr ULONG kDataOut = SRB_FLAGS_DATA_OUT;
constexpr ULONG kEitherWay = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
constexpr ULONG kNoData = 0;

// One CDB sent with explicit SRB direction flags, which may contradict the way the command moves
// its data.
struct DirectionRow {
    const char* name;
    std::vector<UCHAR> cdb;
    ULONG transfer;
    bool out;  // the command sends data (the buffer is filled with it)
    // Replaces the direction in the SRB. It is set apart from `out`, so a WRITE can carry real
    // data and still be marked as data in.
    ULONG flags;
    bool refused;
};

// Builds an UNMAP CDB whose parameter list length is big-endian in bytes 7 and 8. A length of 24
// gives 0x00, 0x18: an 8-byte header and one 16-byte block descriptor.
std::vector<UCHAR> unmapCdb(USHORT listLength) {
    std::vector<UCHAR> c(10, 0);
    c[0] = 0x42;
    c[7] = static_cast<UCHAR>(listLength >> 8);
    c[8] = static_cast<UCHAR>(listLength);
    return c;
}

// The refused rows cover data commands, but also INQUIRY, READ CAPACITY, MODE SENSE, MODE SELECT
// and UNMAP, whose data is not block data. In the served rows either both flags are set, which
// includes the needed direction, or no data moves, as with zero blocks, a VERIFY without byte
// check or a cache flush.
const DirectionRow kDirectionRows[] = {
    {"Write10MarkedDataIn", cdb10(0x2A, 0, 8), 4096, true, kDataIn, true},
    {"Write16WithoutADirection", cdb16(0x8A, 0, 1), 512, true, kNoData, true},
    {"Write6MarkedDataIn", cdb6(0x0A, 0, 1), 512, true, kDataIn, true},
    {"Read10MarkedDataOut", cdb10(0x28, 0, 8), 4096, false, kDataOut, true},
    {"Read16WithoutADirection", cdb16(0x88, 0, 1), 512, false, kNoData, true},
    {"InquiryMarkedDataOut", {0x12, 0, 0, 0, 36, 0}, 36, false, kDataOut, true},
    {"ReadCapacity16MarkedDataOut", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, false, kDataOut, true},
    {"ModeSense10MarkedDataOut", {0x5A, 0, 0x08, 0, 0, 0, 0, 0, 64, 0}, 64, false, kDataOut, true},
    {"ModeSelect10MarkedDataIn", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 28, 0}, 28, true, kDataIn, true},
    {"UnmapMarkedDataIn", unmapCdb(24), 24, true, kDataIn, true},
    {"Verify16ByteCheckMarkedDataIn", verify16(0, 1, 1), 512, true, kDataIn, true},
    // What agrees, or asks for nothing to move, is served.
    {"Write10EitherWay", cdb10(0x2A, 0, 8), 4096, true, kEitherWay, false},
    {"Read10EitherWay", cdb10(0x28, 0, 8), 4096, false, kEitherWay, false},
    {"Read10OfNoBlocksWithoutADirection", cdb10(0x28, 0, 0), 0, false, kNoData, false},
    {"Verify10WithoutByteCheckMarkedDataIn", cdb10(0x2F, 0, 1), 512, false, kDataIn, false},
    {"SynchronizeCacheMarkedDataIn", cdb10(0x35, 0, 0), 512, false, kDataIn, false},
};

class DirectionTable : public ScsiHarness, public ::testing::WithParamInterface<DirectionRow> {};

}  // namespace

// A command whose data would move against the SRB's direction (a WRITE whose buffer was
// never filled, a READ into a buffer meant to be sent) is refused before anything reaches
// the drive or the buffer.
TEST_P(DirectionTable, ACommandMovingDataAgainstTheSrbIsRefused) {
    const DirectionRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    // Eight blocks of 512 bytes from LBA 0 are the whole range that the WRITE rows aim at, so a
    // write that slipped through would have to land here.
    std::vector<UCHAR> before(4096);
    ASSERT_TRUE(drive().store(1)->read(0, 8, before).ok());
    drive().clearHistory();
    std::vector<UCHAR> payload;
    if (row.out) payload.assign(row.transfer, 0x3C);
    RequestShape shape;
    // Must be set before scsi() builds the request, because the direction is the point of the row.
    shape.flags = row.flags;
    Request r = scsi(row.cdb, row.transfer, payload, shape);
    // For the served rows the status is enough. What such commands do on the drive is the subject
    // of the CDB table.
    if (!row.refused) {
        EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        return;
    }
    ASSERT_EQ(r.status, SRB_STATUS_INVALID_REQUEST);
    ASSERT_TRUE(r.autosense());
    EXPECT_EQ(r.srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(r.senseKey(), SCSI_SENSE_ILLEGAL_REQUEST);
    // ASC 0x24 is INVALID FIELD IN CDB. It separates this refusal from an unknown operation (0x20)
    // or an LBA out of range (0x21).
    EXPECT_EQ(r.asc(), 0x24);
    EXPECT_EQ(r.srb->DataTransferLength, 0u);
    // This looks at the drive's history rather than at ioCommands(), because nothing at all may be
    // sent, whatever the queue.
    EXPECT_TRUE(drive().history().empty()) << "nothing reached the drive";
    std::vector<UCHAR> after(4096);
    ASSERT_TRUE(drive().store(1)->read(0, 8, after).ok());
    EXPECT_TRUE(after == before) << "the blocks are as they were";
    if (!row.out) {
        // The buffer of a command without outgoing data reads 0xA5 until something writes to it,
        // so any other value shows that reply data was copied in before the refusal.
        for (ULONG i = 0; i < row.transfer; ++i) ASSERT_EQ(r.data[i], 0xA5) << "the buffer was written at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, DirectionTable, ::testing::ValuesIn(kDirectionRows),
                         [](const ::testing::TestParamInfo<DirectionRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- FUA, compare, capacity

class ScsiDataTest : public ScsiHarness {};

TEST_F(ScsiDataTest, FuaWritesReachTheDurableStoreUnlessTheSettingDropsTheBit) {
    ASSERT_TRUE(bringUp());
    std::vector<UCHAR> data(4096, 0x5A);
    // 0x08 in CDB byte 1 is the FUA bit. The three writes use separate ranges so that each range's
    // cache state tells about one write only.
    ASSERT_EQ(scsi(cdb10(0x2A, 100, 8, 0x08), 4096, data).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(scsi(cdb16(0x8A, 200, 8, 0x08), 4096, data).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(scsi(cdb10(0x2A, 300, 8), 4096, data).status, SRB_STATUS_SUCCESS);
    auto* store = drive().store(1);
    EXPECT_FALSE(store->isUnflushed(100));
    // Block 207 is the last of the eight written at 200, so FUA has to cover the end of a transfer
    // as well as its start.
    EXPECT_FALSE(store->isUnflushed(207));
    EXPECT_TRUE(store->isUnflushed(300)) << "a plain write stays in the drive's cache";
    // The flush makes it durable.
    ASSERT_EQ(scsi(cdb10(0x35, 0, 0), 0).status, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(store->isUnflushed(300));

    // The setting keeps the bit off the wire, but the write still reaches the medium before
    // it completes: a Flush follows it.
    port()->translator.ignoreFua = 1;
    ASSERT_EQ(scsi(cdb10(0x2A, 400, 8, 0x08), 4096, data).status, SRB_STATUS_SUCCESS);
    // Block 400 was not written before, so its state comes from this write and the Flush behind it
    // alone.
    EXPECT_FALSE(store->isUnflushed(400));
}

// With the setting on, a WRITE that asks for FUA goes to the drive as a plain Write and a
// Flush of the namespace, and completes with the Flush's status; a failed Write sends no
// Flush. Reads, plain writes and VERIFY keep their single command.
struct DroppedFuaRow {
    const char* what;
    std::vector<UCHAR> cdb;
    ULONG bytes;
    // Optional because 0x00 is itself an opcode, Flush, and could not double as "no failure".
    std::optional<UCHAR> failOpcode;  // the drive fails the first command of this opcode
    // Order matters here: {0x01, 0x00} is a Write followed by its Flush. The reverse would leave
    // the new data in the cache.
    std::vector<UCHAR> opcodes;       // what reaches the I/O queue, in order
    UCHAR srbStatus;
    bool unflushed;                   // block 500 still only in the drive's cache afterwards
};

class DroppedFuaTable : public ScsiHarness, public ::testing::WithParamInterface<DroppedFuaRow> {};

TEST_P(DroppedFuaTable, AWriteThatAskedForFuaIsOnTheMediumWhenItCompletes) {
    const DroppedFuaRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    port()->translator.ignoreFua = 1;
    std::vector<UCHAR> data(4096, 0x3C);
    // A plain write first puts block 500 in the cache, so the rows that send no Flush have
    // something that must still be unflushed at the end. It runs before the history is cleared and
    // before a failure is armed, so it neither counts as a command of the row nor uses up the
    // failure.
    ASSERT_EQ(scsi(cdb10(0x2A, 500, 8), 4096, data).status, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(drive().store(1)->isUnflushed(500));
    drive().clearHistory();
    // The counter is compared as a difference. It shows from the drive's side that no write
    // arrived with FUA, independently of the bit checked in each command below.
    const uint64_t fuaBefore = drive().store(1)->stats().fuaWrites;
    if (row.failOpcode) {
        hbxhw::nvme::NvmeFaultRule rule;
        rule.opcode = *row.failOpcode;
        rule.statusType = hbxhw::nvme::sct::Media;
        rule.statusCode = hbxhw::nvme::sc::WriteFault;
        drive().armFault(rule);
    }
    // Only WRITE(10) and WRITE(16) are recognized as sending data. A row using another write
    // opcode has to be added here, or its request goes out without a payload.
    const bool out = row.cdb[0] == 0x2A || row.cdb[0] == 0x8A;
    Request r = scsi(row.cdb, row.bytes, out ? std::vector<UCHAR>(row.bytes, 0x3C) : std::vector<UCHAR>{});
    EXPECT_EQ(r.status, row.srbStatus);
    std::vector<UCHAR> opcodes;
    for (const auto& c : ioCommands()) {
        opcodes.push_back(c.opcode);
        if (c.opcode != 0x00) { EXPECT_EQ((c.cdw10to15[2] >> 30) & 1, 0u) << "FUA reached the drive"; }
    }
    // Compares number and order at once: after a failed Write the list must end with 0x01, since a
    // Flush would have nothing of this request to make durable.
    EXPECT_EQ(opcodes, row.opcodes);
    EXPECT_EQ(drive().store(1)->stats().fuaWrites, fuaBefore);
    // When the Flush fails, the Write before it has succeeded but its data is still only cached.
    // The request has to fail then, since success would promise data on the medium.
    EXPECT_EQ(drive().store(1)->isUnflushed(500), row.unflushed);
    if (out && row.srbStatus == SRB_STATUS_SUCCESS) { EXPECT_EQ(r.srb->DataTransferLength, row.bytes); }
    EXPECT_TRUE(drive().hostFaults().empty());
}

// In WriteFails block 500 stays unflushed because of the setup write. FuaRead shows that the
// setting strips the bit from reads too, but adds no Flush: the read goes out alone and the cached
// block stays cached.
INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedFuaTable,
    ::testing::Values(
        DroppedFuaRow{"Write10", cdb10(0x2A, 500, 8, 0x08), 4096, {}, {0x01, 0x00}, SRB_STATUS_SUCCESS, false},
        DroppedFuaRow{"Write16", cdb16(0x8A, 500, 8, 0x08), 4096, {}, {0x01, 0x00}, SRB_STATUS_SUCCESS, false},
        DroppedFuaRow{"WriteFails", cdb10(0x2A, 500, 8, 0x08), 4096, 0x01, {0x01}, SRB_STATUS_ERROR, true},
        DroppedFuaRow{"FlushFails", cdb10(0x2A, 500, 8, 0x08), 4096, 0x00, {0x01, 0x00}, SRB_STATUS_ERROR, true},
        DroppedFuaRow{"PlainWrite", cdb10(0x2A, 500, 8), 4096, {}, {0x01}, SRB_STATUS_SUCCESS, true},
        DroppedFuaRow{"FuaRead", cdb10(0x28, 500, 8, 0x08), 4096, {}, {0x02}, SRB_STATUS_SUCCESS, true}),
    [](const ::testing::TestParamInfo<DroppedFuaRow>& info) { return std::string(info.param.what); });

// Writes a known pattern, compares it unchanged, then with one bit different, then unchanged again
// from a scattered buffer.
TEST_F(ScsiDataTest, VerifyWithByteCheckComparesAndReportsAMiscompare) {
    ASSERT_TRUE(bringUp());
    std::vector<UCHAR> data(2048);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 7);
    ASSERT_EQ(scsi(cdb10(0x2A, 50, 4), 2048, data).status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(scsi(cdb10(0x2F, 50, 4, 0x02), 2048, data).status, SRB_STATUS_SUCCESS);
    // Byte 1000 lies in the second block of the four (1000 / 512 = 1, so LBA 51). The difference
    // is thus away from the start, and one bit is enough to fail the whole request.
    data[1000] ^= 1;
    Request bad = scsi(cdb16(0x8F, 50, 4, 0x02), 2048, data);
    EXPECT_EQ(bad.status, SRB_STATUS_ERROR);
    EXPECT_EQ(bad.senseKey(), SCSI_SENSE_MISCOMPARE);
    // MISCOMPARE with ASC 0x1D is a sense key of its own. A host can tell differing data from an
    // unreadable block, which gives MEDIUM ERROR.
    EXPECT_EQ(bad.asc(), 0x1D);
    // Through the intermediate buffer (a list that breaks the PRP rules) the data still arrives.
    data[1000] ^= 1;
    RequestShape broken;
    // The pieces add up to the 2048 bytes sent. PRP entries may break only at page boundaries, and
    // the second piece is 512 bytes long with another after it, so the list cannot be handed to
    // the drive as it is.
    broken.pieces = {512, 512, 1024};
    EXPECT_EQ(scsi(cdb10(0x2F, 50, 4, 0x02), 2048, data, broken).status, SRB_STATUS_SUCCESS);
}

// A drive without Compare, Verify or a volatile write cache, for the paths on which the
// translation must manage without those commands.
class NoCompareTest : public ScsiHarness {
protected:
    // Static because it runs to build the base class argument, before any member of the fixture
    // exists.
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        o.drive.oncs = 0x0004;  // dataset management only
        o.drive.vwc = false;
        return o;
    }
    NoCompareTest() : ScsiHarness(options()) {}
};

TEST_F(NoCompareTest, ByteCheckIsUnsupportedAndSynchronizeCacheNeedsNoFlush) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    // Without the drive's Verify there is nothing to ask: success, over any range.
    EXPECT_EQ(scsi(cdb16(0x8F, 0, 1 << 19, 0), 0).status, SRB_STATUS_SUCCESS);
    Request r = scsi(cdb10(0x2F, 0, 1, 0x02), 512, std::vector<UCHAR>(512, 0));
    EXPECT_EQ(r.status, SRB_STATUS_INVALID_REQUEST);
    // ASC 0x20 is INVALID COMMAND OPERATION CODE: VERIFY with byte check needs the drive's
    // Compare, so here the operation itself is refused, not a field of it.
    EXPECT_EQ(r.asc(), 0x20);
    EXPECT_EQ(scsi(cdb10(0x35, 0, 0), 0).status, SRB_STATUS_SUCCESS);
    // Covers the three requests above together: the unchecked VERIFY, the refused one and the
    // cache flush that has nothing to flush.
    EXPECT_TRUE(ioCommands().empty());
}

// Without a volatile cache a completed write is on the medium: a dropped FUA needs no Flush.
TEST_F(NoCompareTest, ADroppedFuaNeedsNoFlushWithoutAVolatileCache) {
    ASSERT_TRUE(bringUp());
    port()->translator.ignoreFua = 1;
    drive().clearHistory();
    EXPECT_EQ(scsi(cdb10(0x2A, 8, 1, 0x08), 512, std::vector<UCHAR>(512, 1)).status, SRB_STATUS_SUCCESS);
    const auto io = ioCommands();
    // The count carries the test: with a volatile cache the same request would have produced a
    // second command, the Flush.
    ASSERT_EQ(io.size(), 1u);
    EXPECT_EQ(io[0].opcode, 0x01);
}

// Unreadable blocks made through the SCSI path itself (WRITE LONG, Write Uncorrectable):
// READ and VERIFY report MEDIUM ERROR 11/00 naming the block, a one-block request by its own
// LBA, a longer one by the drive's error log.
TEST_F(ScsiDataTest, MediumErrorsOfReadAndVerifyNameTheFailedBlock) {
    ASSERT_TRUE(bringUp());
    const ULONG bad = 0x12345;
    // 0xC0 sets the two top bits of CDB byte 1, correction disabled and write uncorrectable. The
    // transfer length is 0 because the block is only marked and no data is sent.
    ASSERT_EQ(scsi(cdb10(0x3F, bad, 0, 0xC0), 0).status, SRB_STATUS_SUCCESS);
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG transfer;
        bool fails;
        // Whether the sense data must carry the LBA of the bad block, as opposed to reporting a
        // medium error without a place.
        bool namesBlock;
    };
    // The ranges are placed tightly around the block. bad - 3 with 8 blocks has it as the fourth,
    // bad + 1 starts right behind it, and bad - 256 with 256 blocks ends at bad - 1. An error of
    // one in the LBA or the count therefore turns a passing row into a failing one or the reverse.
    const Row rows[] = {
        {"READ(10) of the block", cdb10(0x28, bad, 1), 512, true, true},
        {"READ(16) of the block", cdb16(0x88, bad, 1), 512, true, true},
        {"READ(10) over the block", cdb10(0x28, bad - 3, 8), 4096, true, true},
        {"VERIFY(10) of the block", cdb10(0x2F, bad, 1), 0, true, true},
        {"VERIFY(16) over the block", cdb16(0x8F, bad - 100, 200), 0, true, true},
        {"VERIFY(16) next to the block", cdb16(0x8F, bad + 1, 200), 0, false, false},
        {"VERIFY(12) before the block", cdb12(0xAF, bad - 256, 256), 0, false, false},
    };
    for (const Row& row : rows) {
        Request r = scsi(row.cdb, row.transfer);
        if (!row.fails) {
            EXPECT_EQ(r.status, SRB_STATUS_SUCCESS) << row.name;
            continue;
        }
        ASSERT_EQ(r.status, SRB_STATUS_ERROR) << row.name;
        ASSERT_TRUE(r.autosense()) << row.name;
        EXPECT_EQ(r.senseKey(), SCSI_SENSE_MEDIUM_ERROR) << row.name;
        EXPECT_EQ(r.asc(), 0x11) << row.name;
        EXPECT_EQ(r.ascq(), 0) << row.name;
        // 0x70 is fixed-format current sense. The top bit, giving 0xF0, is VALID and says that the
        // INFORMATION field holds something.
        EXPECT_EQ(r.sense()[0], row.namesBlock ? 0xF0 : 0x70) << row.name;
        // INFORMATION is the big-endian word at bytes 3 to 6. For the longer requests it must be
        // the bad block, not the first LBA of the request.
        EXPECT_EQ(be32(r.sense() + 3), row.namesBlock ? bad : 0u) << row.name;
        release(r);
    }
    // The Verify went to the drive each time: a success above was checked, not assumed.
    size_t verifies = 0;
    for (const auto& c : ioCommands()) verifies += c.opcode == 0x0C;
    // The table has four VERIFY rows, each of at most 256 blocks, so each is a single Verify
    // command.
    EXPECT_EQ(verifies, 4u);
    // The error log cannot be read: the medium error still reaches the request, naming nothing.
    hbxhw::nvme::NvmeFaultRule logFails;
    // Queue 0 is the admin queue, where opcode 0x02 is Get Log Page. On an I/O queue the same
    // number is Read, so without this line the rule could hit the READ itself.
    logFails.sqid = 0;
    logFails.opcode = 0x02;
    drive().armFault(logFails);
    // Eight blocks are needed here: a one-block request is named by its own LBA and would not
    // depend on the log.
    Request unnamed = scsi(cdb10(0x28, bad - 3, 8), 4096);
    ASSERT_EQ(unnamed.status, SRB_STATUS_ERROR);
    EXPECT_EQ(unnamed.senseKey(), SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(unnamed.asc(), 0x11);
    EXPECT_EQ(unnamed.sense()[0], 0x70);
    EXPECT_EQ(be32(unnamed.sense() + 3), 0u);
    // The rule sets no status of its own, and the drive then answers with 0x0006, generic Internal
    // Error. Finding it on the last log read proves that the missing LBA comes from that failure.
    EXPECT_EQ(adminCommands(0x02).back().status, 0x0006) << "the log read was the one that failed";
    EXPECT_TRUE(drive().hostFaults().empty());
}

struct CapacityRow {
    const char* name;
    ULONG64 blocks;
    uint32_t blockSize;
    uint8_t protection;
};

// A fixture whose drive has a single namespace shaped by the row. GetParam() can be used while the
// base class is being constructed because GoogleTest sets the parameter before it creates the
// fixture.
class CapacityTest : public ScsiHarness, public ::testing::WithParamInterface<CapacityRow> {
protected:
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        hbxhw::nvme::NamespaceSpec ns;
        ns.blocks = GetParam().blocks;
        ns.blockSize = GetParam().blockSize;
        ns.protectionType = GetParam().protection;
        o.drive.namespaces = {ns};
        return o;
    }
    CapacityTest() : ScsiHarness(options()) {}
};

TEST_P(CapacityTest, ReadCapacityTenAndSixteen) {
    const CapacityRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    Request ten = scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    ASSERT_EQ(ten.status, SRB_STATUS_SUCCESS);
    // READ CAPACITY reports the last LBA, not the count. READ CAPACITY(10) has 32 bits for it and
    // answers 0xFFFFFFFF when that is too small: 1 << 20 blocks give 0xFFFFF, while 1 << 33 blocks
    // would need 0x1FFFFFFFF.
    EXPECT_EQ(be32(ten.data), row.blocks - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : ULONG(row.blocks - 1));
    EXPECT_EQ(be32(ten.data + 4), row.blockSize);
    EXPECT_EQ(ten.srb->DataTransferLength, 8u);

    // 0x9E covers several operations, and 0x10 in byte 1 selects READ CAPACITY(16). The 32 in the
    // length field is the allocation length in bytes, not a number of blocks.
    std::vector<UCHAR> c16 = cdb16(0x9E, 0, 32, 0x10);
    Request sixteen = scsi(c16, 64);
    ASSERT_EQ(sixteen.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(be64(sixteen.data), row.blocks - 1);
    EXPECT_EQ(be32(sixteen.data + 8), row.blockSize);
    // Bit 0 says that protection is enabled and the bits above it hold the type minus one. No
    // protection gives 0, type 1 gives 1 and type 2 gives (1 << 1) | 1 = 3.
    EXPECT_EQ(sixteen.data[12], row.protection ? UCHAR(((row.protection - 1) << 1) | 1) : 0);
    // The buffer has 64 bytes, but the reply ends with the 32 bytes allowed by the CDB.
    EXPECT_EQ(sixteen.srb->DataTransferLength, 32u);
    // The allocation length bounds the reply.
    Request shortReply = scsi(cdb16(0x9E, 0, 12, 0x10), 64);
    EXPECT_EQ(shortReply.srb->DataTransferLength, 12u);
    EXPECT_EQ(shortReply.data[12], 0xA5) << "nothing written past the allocation length";
}

// The second row has more blocks than 32 bits can count, so the two commands must give different
// last LBAs. The others vary the block size and the protection type.
INSTANTIATE_TEST_SUITE_P(Namespaces, CapacityTest,
                         ::testing::Values(CapacityRow{"Small", 1 << 20, 512, 0},
                                           CapacityRow{"TwoToTheThirtyThree", 1ull << 33, 512, 0},
                                           CapacityRow{"FourKibibyteBlocksTypeOne", 1 << 18, 4096, 1},
                                           CapacityRow{"TypeTwo", 1 << 18, 512, 2}),
                         [](const ::testing::TestParamInfo<CapacityRow>& info) { return std::string(info.param.name); });

TEST_F(ScsiDataTest, ReadCapacityRefusesShortBuffersAndOtherServiceActions) {
    ASSERT_TRUE(bringUp());
    EXPECT_EQ(scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4).status, SRB_STATUS_INVALID_REQUEST);
    // Having no buffer at all ends in a different status from having one that is too small: ERROR
    // here, INVALID_REQUEST above.
    EXPECT_EQ(scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).status, SRB_STATUS_ERROR);
    Request other = scsi(cdb16(0x9E, 0, 32, 0x11), 32);
    EXPECT_EQ(other.status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(other.asc(), 0x24);
}

// ---------------------------------------------------------------- REQUEST SENSE, REPORT LUNS, LUNs

TEST_F(ScsiDataTest, RequestSenseReadsTheCriticalWarning) {
    ASSERT_TRUE(bringUp());
    Request clean = scsi({0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_EQ(clean.status, SRB_STATUS_SUCCESS);
    // Fixed-format sense without an error. Byte 7 is the additional length, 10 bytes after the
    // first 8, which makes 18 in all.
    const UCHAR noSense[18] = {0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(clean.data, noSense, 18));

    drive().setCriticalWarning(0x02);
    Request fixed = scsi({0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_EQ(fixed.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(fixed.data[0], 0x70);
    // The sense key stays NO SENSE. The warning shows only in the additional codes, 5D/10, so the
    // host learns of it without any command having failed.
    EXPECT_EQ(fixed.data[2], 0);
    EXPECT_EQ(fixed.data[12], 0x5D);
    EXPECT_EQ(fixed.data[13], 0x10);
    EXPECT_EQ(fixed.srb->DataTransferLength, 18u);

    // Descriptor format without descriptors is eight bytes (additional length 0).
    Request descriptor = scsi({0x03, 1, 0, 0, 252, 0}, 252);
    ASSERT_EQ(descriptor.status, SRB_STATUS_SUCCESS);
    // In this format the key and both codes are in bytes 1 to 3, not in bytes 2, 12 and 13 as in
    // the fixed one.
    const UCHAR expect[8] = {0x72, 0, 0x5D, 0x10, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(descriptor.data, expect, 8));
    EXPECT_EQ(descriptor.srb->DataTransferLength, 8u);
}

// The allocation length truncates the sense data (SPC: it is no error), whatever the buffer;
// a buffer smaller than the allocation bounds it too.
TEST_F(ScsiDataTest, RequestSenseIsTruncatedByTheAllocationLength) {
    ASSERT_TRUE(bringUp());
    drive().setCriticalWarning(0x01);
    struct Row {
        UCHAR desc;
        UCHAR allocation;
        ULONG buffer;
        ULONG returned;
    };
    // The returned length is the smallest of allocation, buffer and full size, which is 18 bytes
    // for fixed and 8 for descriptor format. An allocation of 13 with a 64-byte buffer gives 13,
    // an allocation of 18 with an 8-byte buffer gives 8, and 252 for both gives 18. An allocation
    // of 0 succeeds and returns nothing.
    const Row rows[] = {{0, 0, 18, 0}, {0, 4, 18, 4},  {0, 13, 64, 13}, {0, 17, 17, 17}, {0, 252, 252, 18},
                        {0, 18, 8, 8}, {1, 4, 64, 4},  {1, 7, 7, 7},    {1, 252, 252, 8}};
    const UCHAR fixed[18] = {0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x5D, 0x10, 0, 0, 0, 0};
    const UCHAR descriptor[8] = {0x72, 0, 0x5D, 0x10, 0, 0, 0, 0};
    for (const Row& row : rows) {
        Request r = scsi({0x03, row.desc, 0, 0, row.allocation, 0}, row.buffer);
        std::string what = "DESC " + std::to_string(row.desc) + " allocation " + std::to_string(row.allocation) +
                           " buffer " + std::to_string(row.buffer);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << what;
        ASSERT_EQ(r.srb->DataTransferLength, row.returned) << what;
        EXPECT_EQ(0, std::memcmp(r.data, row.desc ? descriptor : fixed, row.returned)) << what;
        // When the reply fills the buffer there is no byte behind it to look at. With an
        // allocation of 0 this checks the very first byte.
        if (row.returned < row.buffer) { EXPECT_EQ(r.data[row.returned], 0xA5) << what << ": written past the reply"; }
        release(r);
    }
}

// The two namespaces differ in block count and block size, so a request that used the geometry of
// the wrong one gives a visibly different result.
class TwoNamespaceTest : public ScsiHarness {
protected:
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}},
                              {.nsid = 2, .blocks = 1 << 16, .blockSize = 4096, .eui64 = {}}};
        return o;
    }
    TwoNamespaceTest() : ScsiHarness(options()) {}
};

TEST_F(TwoNamespaceTest, EachLunIsItsOwnNamespaceAndReportLunsListsBoth) {
    ASSERT_TRUE(bringUp());
    Request luns = scsi({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64);
    ASSERT_EQ(luns.status, SRB_STATUS_SUCCESS);
    // The list length counts the entries only: two LUNs of 8 bytes are 16, and the 8-byte header
    // brings the transfer to 24.
    EXPECT_EQ(be32(luns.data), 16u);
    EXPECT_EQ(luns.srb->DataTransferLength, 24u);
    // Entries start at offset 8, and the LUN number is in the second byte of each, hence 9 and 17.
    EXPECT_EQ(luns.data[9], 0);
    EXPECT_EQ(luns.data[17], 1);

    RequestShape lun1;
    lun1.lun = 1;
    Request cap = scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {}, lun1);
    ASSERT_EQ(cap.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(be32(cap.data), (1u << 16) - 1);
    EXPECT_EQ(be32(cap.data + 4), 4096u);
    // Past LUN 1's end, though well inside LUN 0's.
    EXPECT_EQ(scsi(cdb10(0x28, 1 << 16, 1), 4096, {}, lun1).status, SRB_STATUS_INVALID_REQUEST);
    drive().clearHistory();
    std::vector<UCHAR> data(4096, 0x3C);
    ASSERT_EQ(scsi(cdb10(0x2A, 9, 1), 4096, data, lun1).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(ioCommands().size(), 1u);
    // LUNs count from 0 and namespaces here from 1, so LUN 1 is namespace 2. The store is then
    // read by that number to show where the data really went.
    EXPECT_EQ(ioCommands()[0].nsid, 2u);
    std::vector<UCHAR> stored(4096);
    ASSERT_TRUE(drive().store(2)->read(9, 1, stored).ok());
    EXPECT_EQ(stored, data);

    RequestShape lun2;
    lun2.lun = 2;
    // No third namespace exists. The answer is INVALID_LUN, not the INVALID_REQUEST given for a
    // bad block address on a LUN that exists.
    EXPECT_EQ(scsi(cdb10(0x28, 0, 1), 512, {}, lun2).status, SRB_STATUS_INVALID_LUN);
}

TEST_F(ScsiDataTest, ReportLunsFitsTheWindowItIsGiven) {
    ASSERT_TRUE(bringUp());
    Request one = scsi({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16);
    ASSERT_EQ(one.status, SRB_STATUS_SUCCESS);
    // One LUN: a list length of 8, four reserved bytes, then the all-zero entry of LUN 0.
    const UCHAR expect[16] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(one.data, expect, 16));
    EXPECT_EQ(one.srb->DataTransferLength, 16u);
    // A window smaller than the list: the header only, nothing written beyond it.
    Request header = scsi({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, 64);
    ASSERT_EQ(header.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(header.srb->DataTransferLength, 12u);
    EXPECT_EQ(header.data[12], 0xA5);
    // Another LUN of a single-namespace drive does not exist.
    RequestShape lun1;
    lun1.lun = 1;
    // TEST UNIT READY needs no data or valid LBA, so the LUN is the only thing that can be
    // refused.
    EXPECT_EQ(scsi({0x00, 0, 0, 0, 0, 0}, 0, {}, lun1).status, SRB_STATUS_INVALID_LUN);
}

// ---------------------------------------------------------------- status from the drive

struct StatusRow {
    const char* name;
    UCHAR sct, sc;
    UCHAR srbStatus;
    UCHAR scsiStatus;  // kNone: no sense data
    UCHAR key, asc, ascq;
};

class StatusTable : public ScsiHarness, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(StatusTable, AFailedReadReportsItsStatusAsSense) {
    const StatusRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    hbxhw::nvme::NvmeFaultRule rule;
    // The rule fails the READ on the drive although the request itself is valid, so the
    // translation of the status is all that varies between rows.
    rule.opcode = 0x02;
    rule.statusType = row.sct;
    rule.statusCode = row.sc;
    drive().armFault(rule);
    // LBA 77 is not 0, so an INFORMATION field left empty cannot pass for a named block.
    Request r = scsi(cdb10(0x28, 77, 1), 512);
    EXPECT_EQ(r.status, row.srbStatus);
    if (row.scsiStatus == kNone) {
        EXPECT_FALSE(r.autosense());
        return;
    }
    ASSERT_TRUE(r.autosense());
    EXPECT_EQ(r.srb->ScsiStatus, row.scsiStatus);
    // A media error of a one-block read names the block (VALID and INFORMATION); nothing
    // else claims to know a block.
    const bool namesBlock = row.sct == 2 && row.sc >= 0x80 && row.sc <= 0x84;
    EXPECT_EQ(r.sense()[0], namesBlock ? 0xF0 : 0x70);
    EXPECT_EQ(be32(r.sense() + 3), namesBlock ? 77u : 0u);
    EXPECT_EQ(r.senseKey(), row.key);
    EXPECT_EQ(r.asc(), row.asc);
    EXPECT_EQ(r.ascq(), row.ascq);
}

// SRB status and sense are chosen separately. Invalid Field and LBA Out Of Range both give ILLEGAL
// REQUEST, yet the first is an ERROR and the second an INVALID_REQUEST. SCSI status is mostly
// 0x02, CHECK CONDITION. A reservation conflict gives 0x18 and a command lost with its queue 0x40,
// TASK ABORTED. Rows with kNone carry an SRB status only, so their key and codes are not looked
// at.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTable,
    ::testing::Values(StatusRow{"InvalidOpcode", 0, 0x01, SRB_STATUS_ERROR, 0x02, 0x05, 0x20, 0},
                      StatusRow{"InvalidField", 0, 0x02, SRB_STATUS_ERROR, 0x02, 0x05, 0x24, 0},
                      StatusRow{"DataTransferError", 0, 0x04, SRB_STATUS_ERROR, 0x02, 0x03, 0, 0},
                      StatusRow{"PowerLossAbortIsRetried", 0, 0x05, SRB_STATUS_ABORTED, 0x02, 0x0B, 0x0B, 0x08},
                      StatusRow{"InternalError", 0, 0x06, SRB_STATUS_ERROR, 0x02, 0x04, 0x44, 0},
                      StatusRow{"AbortedBySqDeletion", 0, 0x08, SRB_STATUS_ABORTED, 0x40, 0x0B, 0, 0},
                      StatusRow{"InvalidNamespace", 0, 0x0B, SRB_STATUS_INVALID_LUN, 0x02, 0x05, 0x20, 0x09},
                      StatusRow{"Generic0x0F", 0, 0x0F, SRB_STATUS_INVALID_REQUEST, kNone, 0, 0, 0},
                      StatusRow{"LbaOutOfRange", 0, 0x80, SRB_STATUS_INVALID_REQUEST, 0x02, 0x05, 0x21, 0},
                      StatusRow{"CapacityExceeded", 0, 0x81, SRB_STATUS_INVALID_REQUEST, 0x02, 0x03, 0, 0},
                      StatusRow{"NamespaceNotReady", 0, 0x82, SRB_STATUS_ERROR, 0x02, 0x02, 0x04, 0},
                      StatusRow{"ReservationConflict", 0, 0x83, SRB_STATUS_ERROR, 0x18, 0, 0, 0},
                      StatusRow{"OtherGeneric", 0, 0x0C, SRB_STATUS_ERROR, kNone, 0, 0, 0},
                      StatusRow{"ConflictingAttributes", 1, 0x80, SRB_STATUS_INVALID_REQUEST, 0x02, 0x05, 0x24, 0},
                      StatusRow{"WriteToReadOnlyRange", 1, 0x82, SRB_STATUS_INVALID_REQUEST, 0x02, 0x07, 0x27, 0},
                      StatusRow{"WriteFault", 2, 0x80, SRB_STATUS_ERROR, 0x02, 0x03, 0x03, 0},
                      StatusRow{"UnrecoveredRead", 2, 0x81, SRB_STATUS_ERROR, 0x02, 0x03, 0x11, 0},
                      StatusRow{"GuardCheck", 2, 0x82, SRB_STATUS_ERROR, 0x02, 0x03, 0, 0},
                      StatusRow{"CompareFailure", 2, 0x85, SRB_STATUS_ERROR, 0x02, 0x0E, 0x1D, 0},
                      StatusRow{"AccessDenied", 2, 0x86, SRB_STATUS_INVALID_REQUEST, 0x02, 0x05, 0x20, 0x09},
                      StatusRow{"VendorSpecific", 7, 0x01, SRB_STATUS_ERROR, kNone, 0, 0, 0}),
    [](const ::testing::TestParamInfo<StatusRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a reference volume

TEST_F(ScsiDataTest, SixtyFourMebibytesThroughReadAndWriteEqualTheStore) {
    ASSERT_TRUE(bringUp());
    // Nothing below looks at single commands, so the drive need not keep a record of them over two
    // passes of 64 MiB.
    drive().keepHistory(false);
    const uint64_t total = 64ull << 20;
    const ULONG blockSize = 512;
    std::vector<UCHAR> expect(total);
    for (uint64_t i = 0; i < total; i += 8) {
        // Multiplying by an odd constant maps different 64-bit values to different results, so no
        // two 8-byte words of the volume are equal. Data that lands at the wrong LBA or in the
        // wrong order cannot match by chance.
        uint64_t v = (i + 1) * 0x9E3779B97F4A7C15ull;
        std::memcpy(&expect[i], &v, 8);
    }
    // Every form of WRITE and READ, aligned and mid-page buffers, lists that need the
    // intermediate buffer, and FUA on some.
    struct Shape {
        UCHAR op;  // 6, 10, 12 or 16
        ULONG bytes;
        ULONG offset;
        // Lengths of the separate pieces of the buffer. They must add up to `bytes`, and empty
        // leaves the layout to the harness.
        std::vector<ULONG> pieces;
        bool fua;
    };
    // One round of the five shapes moves 128 + 64 + 12 + 128 + 32 = 364 KiB. The pieces in the
    // third add up to 12 KiB, and its 512-byte piece ends inside a page.
    const Shape shapes[] = {{10, 128 * 1024, 0, {}, false}, {16, 64 * 1024, 512, {}, true},
                            {12, 12 * 1024, 0, {4096, 512, 3584, 4096}, false}, {6, 128 * 1024, 0, {}, false},
                            {16, 32 * 1024, 1024, {}, false}};
    auto cdbFor = [](const Shape& s, bool write, ULONG64 lba, ULONG blocks) {
        UCHAR fua = s.fua ? 0x08 : 0;
        switch (s.op) {
            // 256 blocks become 0 in the one-byte length, which these commands take as 256. The
            // volume has 131072 blocks, within the 21 LBA bits available, and there is no FUA bit
            // to pass on.
            case 6: return cdb6(write ? 0x0A : 0x08, static_cast<ULONG>(lba), static_cast<UCHAR>(blocks));
            case 10: return cdb10(write ? 0x2A : 0x28, static_cast<ULONG>(lba), static_cast<USHORT>(blocks), fua);
            case 12: return cdb12(write ? 0xAA : 0xA8, static_cast<ULONG>(lba), blocks, fua);
            default: return cdb16(write ? 0x8A : 0x88, lba, blocks, fua);
        }
    };
    // The first pass writes the whole volume and the second reads it back, so no read depends on a
    // block that is not written yet.
    for (int pass = 0; pass < 2; ++pass) {
        const bool write = pass == 0;
        uint64_t at = 0;
        // Reads start two shapes later than writes. Their boundaries then fall elsewhere, at 12
        // and 140 KiB rather than 128 and 192, so a read spans blocks that came from different
        // writes.
        unsigned n = write ? 0 : 2;
        while (at < total) {
            // A copy, since the last request may have to drop the pieces without changing the
            // table for later rounds.
            Shape s = shapes[n++ % 5];
            // READ(6) and WRITE(6) of 256 blocks say 0.
            ULONG bytes = static_cast<ULONG>(std::min<uint64_t>(s.bytes, total - at));
            // The pieces describe the full length. With a shortened request they would no longer
            // add up to it.
            if (bytes != s.bytes) s.pieces.clear();
            std::vector<UCHAR> out;
            if (write) out.assign(expect.begin() + at, expect.begin() + at + bytes);
            RequestShape shape;
            shape.bufferOffset = s.offset;
            shape.pieces = s.pieces;
            Request r = scsi(cdbFor(s, write, at / blockSize, bytes / blockSize), bytes, out, shape);
            ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << (write ? "write at " : "read at ") << at;
            if (!write) { ASSERT_EQ(0, std::memcmp(r.data, &expect[at], bytes)) << "read at " << at; }
            // Checked right after completion, before a later request could change the cache state
            // of the block.
            if (write && s.fua) { ASSERT_FALSE(drive().store(1)->isUnflushed(at / blockSize)) << at; }
            release(r);
            at += bytes;
        }
    }
    std::vector<UCHAR> store(total);
    // Reads the drive's store directly, without the SCSI path. An address error made alike by
    // WRITE and READ would cancel out in the second pass but shows here.
    ASSERT_TRUE(drive().store(1)->read(0, total / blockSize, store).ok());
    EXPECT_TRUE(store == expect);
    EXPECT_TRUE(drive().hostFaults().empty());
}
