// Each SCSI command on a RAID target: the engine request it becomes (command,
// LBA, byte count, flags) and what the build step decides, or the answer this
// layer gives without the engine.
#include "nt/srbpnp.h"
#include "raidport/RaidTargetRequests.h"
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

// A check condition whose sense data was filled in sets both bits, so the tests compare the whole
// status byte and not just the error code.
constexpr UCHAR kCheck = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
// 2 * 8192 = 16384 blocks (0x4000), so the last valid LBA is 16383. SetUp asserts this figure
// because the boundary rows below are computed from it.
constexpr ULONG64 kBlocks = 2 * (1u << 13);  // the striped volume's capacity

// Boots one striped volume afresh for each test, so a stopped volume or a changed write cache does
// not carry over. A failed assertion in SetUp keeps the test body from running with a null target.
class CommandTableTest : public HostTest {
protected:
    void SetUp() override {
        a = &boot({{"Stripe", 0, 1u << 13}});
        t = target("Stripe");
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->identity.capacity, kBlocks);
    }
    StorPortAdapter* a = nullptr;
    raidport::RaidTarget* t = nullptr;
};

// A 6-byte command has a 21-bit LBA with its top five bits in byte 1: 0x1F1234 is stored as 0x1F,
// 0x12, 0x34. The count is one byte, in which 0 stands for 256 blocks.
std::vector<UCHAR> cdb6(UCHAR op, ULONG lba, UCHAR blocks) {
    return {op, UCHAR((lba >> 16) & 0x1F), UCHAR(lba >> 8), UCHAR(lba), blocks, 0};
}

// Constructs each request and takes it through buildIo only. As startIo is not called, the rows
// show the translated command and the build verdict without any disk I/O.
TEST_F(CommandTableTest, EachBlockCommandBecomesItsEngineRequestOrIsStoppedAtBuild) {
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG transfer;      // the host's buffer
        bool fuaSetting;
        UCHAR command;       // of the engine request (0: none)
        ULONG64 lba;
        // The count saturates at 32 bits instead of wrapping: VERIFY(16) of 0x00800000 blocks is
        // 2^32 bytes, which would wrap to 0, and 0xFFFFFFFF is expected. START STOP UNIT carries
        // its start bit here, 1 or 0.
        ULONG bytes;
        // A read or write gets 0x02 only if its CDB asks for FUA and the setting is on, while
        // WRITE LONG has it with the setting off too. VERIFY becomes a read with 0x80 and no host
        // buffer.
        USHORT flags;
        // The range is judged before the buffer: READ(16) of 0xFFFFFFFF blocks into 512 bytes
        // fails with sense 0x21, not as an invalid request.
        UCHAR built;         // 0: on to start; else the SRB status set at build
        UCHAR asc;           // with a check condition
    };
    // The boundary rows work from a capacity of 16384: 4 blocks at 16380 end exactly there and
    // pass, 5 blocks reach 16385 and are refused. A READ(10) of 0 blocks succeeds at build even
    // beyond the end, but a WRITE LONG of no bytes still has its LBA checked, so 16383 passes and
    // 16384 does not. In the wrapping row, 1 + 0xFFFFFFFF is 2^32, which would look like 0 in a
    // 32-bit sum.
    const Row rows[] = {
        {"READ(6) of 8 blocks", cdb6(0x08, 0x10, 8), 4096, false, 0x28, 0x10, 4096, 0, 0, 0},
        {"WRITE(6) length 0 is 256 blocks", cdb6(0x0A, 0, 0), 256 * 512, false, 0x2A, 0, 256 * 512, 0, 0, 0},
        {"READ(6) with the top LBA bits", cdb6(0x08, 0x1F1234, 1), 512, false, 0x28, 0x1F1234, 512, 0, kCheck, 0x21},
        {"READ(10) with FUA, honoured", cdb10(0x28, 8, 2, 0x08), 1024, true, 0x28, 8, 1024, 0x02, 0, 0},
        {"WRITE(10) with FUA, setting off", cdb10(0x2A, 8, 2, 0x08), 1024, false, 0x2A, 8, 1024, 0, 0, 0},
        {"READ(10) ending at the capacity", cdb10(0x28, kBlocks - 4, 4), 2048, false, 0x28, kBlocks - 4, 2048, 0, 0, 0},
        {"READ(10) one block further", cdb10(0x28, kBlocks - 4, 5), 2560, false, 0x28, kBlocks - 4, 2560, 0, kCheck, 0x21},
        {"READ(10) of 0 blocks past the end", cdb10(0x28, kBlocks + 100, 0), 0, false, 0x28, kBlocks + 100, 0, 0,
         SRB_STATUS_SUCCESS, 0},
        {"WRITE(10) whose buffer is short", cdb10(0x2A, 0, 8), 2048, false, 0x2A, 0, 4096, 0, SRB_STATUS_INVALID_REQUEST, 0},
        {"WRITE(16) with FUA", cdb16(0x8A, 100, 3, 0x08), 1536, true, 0x2A, 100, 1536, 0x02, 0, 0},
        {"READ(16) far past the end", cdb16(0x88, 1ull << 40, 1), 512, false, 0x28, 1ull << 40, 512, 0, kCheck, 0x21},
        {"READ(16) whose count would wrap the LBA", cdb16(0x88, 1, 0xFFFFFFFF), 512, false, 0x28, 1, 0xFFFFFFFF, 0,
         kCheck, 0x21},
        {"VERIFY(10)", cdb10(0x2F, 16, 32), 0, false, 0x28, 16, 32 * 512, 0x80, 0, 0},
        {"VERIFY(16) counted in 64 bits", cdb16(0x8F, 0, 0x00800000), 0, false, 0x28, 0, 0xFFFFFFFF, 0x80, kCheck, 0x21},
        {"VERIFY(16) inside the volume", cdb16(0x8F, 64, 64), 0, false, 0x28, 64, 64 * 512, 0x80, 0, 0},
        {"WRITE LONG(10)", {0x3F, 0xC0, 0, 0, 0, 9, 0, 0x02, 0x08, 0}, 520, false, 0x3F, 9, 520, 0x02, 0, 0},
        {"WRITE LONG(10) without WR_UNCOR and PBLOCK", {0x3F, 0x40, 0, 0, 0, 9, 0, 0x02, 0x08, 0}, 520, false, 0x3F, 9, 520,
         0x02, kCheck, 0x20},
        {"WRITE LONG(10) longer than its buffer", {0x3F, 0xC0, 0, 0, 0, 9, 0, 0x02, 0x58, 0}, 520, false, 0x3F, 9, 600,
         0x02, SRB_STATUS_INVALID_REQUEST, 0},
        {"WRITE LONG(10) of no bytes at the capacity", {0x3F, 0xC0, 0, 0, UCHAR(kBlocks >> 8), UCHAR(kBlocks), 0, 0, 0, 0},
         0, false, 0x3F, kBlocks, 0, 0x02, kCheck, 0x21},
        {"WRITE LONG(10) of no bytes at the last block", {0x3F, 0xC0, 0, 0, UCHAR((kBlocks - 1) >> 8),
         UCHAR(kBlocks - 1), 0, 0, 0, 0}, 0, false, 0x3F, kBlocks - 1, 0, 0x02, 0, 0},
        {"WRITE LONG(16)", {0x9F, 0xD1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0x02, 0x08, 0, 0}, 520, false, 0x3F, 7, 520, 0x02, 0, 0},
        {"START STOP UNIT start", {0x1B, 0, 0, 0, 1, 0}, 0, false, 0x1B, 0, 1, 0, 0, 0},
        {"START STOP UNIT stop", {0x1B, 0, 0, 0, 0, 0}, 0, false, 0x1B, 0, 0, 0, 0, 0},
        {"READ(12) builds no engine request", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, false, 0, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set before the request is constructed, since the flags are checked ahead of buildIo.
        // Each row writes it, on or off, so no row inherits the setting of the one before.
        engineGlobals().FUAEnable = row.fuaSetting ? 1 : 0;
        // The buffer has at least one byte even for commands without data; their SRB then gets a
        // null pointer below.
        Srb s(machine, std::max<ULONG>(row.transfer, 1));
        s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s.srb->DataTransferLength = row.transfer;
        if (row.transfer == 0) s.srb->DataBuffer = nullptr;
        s.srb->TimeOutValue = 30;
        s.srb->CdbLength = static_cast<UCHAR>(row.cdb.size());
        std::copy(row.cdb.begin(), row.cdb.end(), s.srb->Cdb);
        alignas(16) unsigned char area[raidport::kRequestAreaBytes];
        // The constructor already decodes the CDB into the engine request, so the SRB must be
        // complete by this point.
        auto* request = new (area) raidport::HostRequest(raid(), s.srb, t);
        EXPECT_EQ(request->io.command, row.command);
        // READ(12) has no engine command, yet buildIo lets it through; it is refused only once
        // started, as the table of commands answered here shows.
        if (row.command != 0) {
            EXPECT_EQ(request->io.lba, row.lba);
            EXPECT_EQ(request->io.byteCount, row.bytes);
            EXPECT_EQ(request->io.requestFlags, row.flags);
            EXPECT_EQ(request->io.originTag, QobIoOrigin::Host);
            EXPECT_EQ(request->io.timeOut, 30);
            EXPECT_EQ(request->io.finalCallback, &host::completeHostIo);
            // The completion callback gets the request itself as its context, which is how it
            // finds its way back to the SRB.
            EXPECT_EQ(request->io.finalContext, request);
        }
        const BOOLEAN onward = request->buildIo();
        // A return of 1 sends the request on to startIo with the SRB status still 0. A return of 0
        // means the status is final and nothing is left to start.
        EXPECT_EQ(onward, row.built == 0 ? 1 : 0);
        EXPECT_EQ(s.srb->SrbStatus, row.built);
        if (row.built == kCheck) {
            // In fixed-format sense data, byte 2 holds the sense key and byte 12 the additional
            // sense code.
            EXPECT_EQ(s.senseBytes()[2], SCSI_SENSE_ILLEGAL_REQUEST);
            EXPECT_EQ(s.senseBytes()[12], row.asc);
        }
    }
}

TEST_F(CommandTableTest, FlushShutdownAndSynchronizeBecomeTheirEngineCommands) {
    struct Row {
        const char* name;
        UCHAR function;
        std::vector<UCHAR> cdb;
    };
    // FLUSH and SHUTDOWN have no CDB: the SRB function alone must select their engine command.
    const Row rows[] = {
        {"SYNCHRONIZE CACHE(10)", SRB_FUNCTION_EXECUTE_SCSI, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"FLUSH", SRB_FUNCTION_FLUSH, {}},
        {"SHUTDOWN", SRB_FUNCTION_SHUTDOWN, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Members::log.clear();
        Reply r = scsi(*a, t, row.cdb, 0, {}, row.function);
        EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.length, 0u);
    }
    // A stopped volume starts again and serves reads.
    for (UCHAR start : {0, 1}) {
        SCOPED_TRACE(start ? "START" : "STOP");
        // Byte 4 holds the start bit. The stop comes first, so the volume is running again when
        // the read after the loop needs it.
        Reply r = scsi(*a, t, {0x1B, 0, 0, 0, start, 0});
        EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.length, 0u);
    }
    EXPECT_EQ(scsi(*a, t, cdb10(0x28, 0, 8), 4096).status, SRB_STATUS_SUCCESS);
    // The synchronize reached the members as their own cache flushes.
    Members::log.clear();
    scsi(*a, t, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ULONG flushes = 0;
    for (const auto& record : Members::log) flushes += record.command == QobIoCmd::Synchronize ? 1 : 0;
    // One SYNCHRONIZE CACHE on the volume must fan out to one flush per member; skipping a member
    // would make the count fall short.
    EXPECT_EQ(flushes, members.size());
}

// Runs each command to completion through the adapter and checks status, sense and returned
// length. The empty member log then proves that the answer was made without disk I/O.
TEST_F(CommandTableTest, CommandsAnsweredHereGiveTheirStatusAndSense) {
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG buffer;
        UCHAR status;
        UCHAR key;
        UCHAR asc;
        // The returned length is the smallest of the full answer, the allocation length in the CDB
        // and the buffer: 12 for a 32-byte READ CAPACITY(16) answer with 12 bytes allocated.
        ULONG length;  // returned, when it succeeds
        bool out = false;  // the buffer (zeroes) goes to the volume, as the command's parameter list
    };
    // MODE SENSE(6) of every page gives a 4-byte header, 20 bytes of caching page and 12 of
    // exceptions page, 36 in all; allocating 30 cuts it to 30. MODE SENSE(10) has an 8-byte
    // header, hence 8 + 20 = 28 and 8 + 12 = 20. READ CAPACITY(10) is not cut short like this: a
    // 4-byte buffer is refused. Sense 0x20 rejects the operation code, 0x24 a field of the CDB and
    // 0x21 the LBA.
    const Row rows[] = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, SRB_STATUS_SUCCESS, 0, 0, 0},
        {"READ(12)", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, kCheck, 5, 0x20, 0},
        {"WRITE(12)", {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, kCheck, 5, 0x20, 0},
        {"an unknown operation", {0xC1, 0, 0, 0, 0, 0}, 0, kCheck, 5, 0x20, 0},
        {"READ(10) past the end", cdb10(0x28, kBlocks, 1), 512, kCheck, 5, 0x21, 0},
        {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_STATUS_SUCCESS, 0, 0, 8},
        {"READ CAPACITY(10) into 4 bytes", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, SRB_STATUS_INVALID_REQUEST, 0, 0, 0},
        {"READ CAPACITY(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, SRB_STATUS_SUCCESS, 0, 0, 32},
        {"READ CAPACITY(16), 12 bytes allocated", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, 32,
         SRB_STATUS_SUCCESS, 0, 0, 12},
        {"another SERVICE ACTION IN(16)", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, kCheck, 5, 0x24, 0},
        {"INQUIRY of a page it has not", {0x12, 1, 0x99, 0, 64, 0}, 64, kCheck, 5, 0x24, 0},
        {"INQUIRY of a page without EVPD", {0x12, 0, 0x80, 0, 64, 0}, 64, kCheck, 5, 0x24, 0},
        {"REQUEST SENSE", {0x03, 0, 0, 0, 18, 0}, 18, SRB_STATUS_SUCCESS, 0, 0, 18},
        {"REQUEST SENSE, 8 bytes allocated", {0x03, 0, 0, 0, 8, 0}, 18, SRB_STATUS_SUCCESS, 0, 0, 8},
        {"REQUEST SENSE in descriptor format", {0x03, 1, 0, 0, 252, 0}, 252, SRB_STATUS_SUCCESS, 0, 0, 8},
        {"MODE SENSE(6) of a page it has not", {0x1A, 0, 0x0A, 0, 255, 0}, 255, kCheck, 5, 0x24, 0},
        {"MODE SENSE(6) of a subpage", {0x1A, 0, 0x08, 0x01, 255, 0}, 255, kCheck, 5, 0x24, 0},
        {"MODE SENSE(6) of page 0, default values", {0x1A, 0, 0x80, 0, 255, 0}, 255, kCheck, 5, 0x24, 0},
        {"MODE SENSE(6) of page 0", {0x1A, 0, 0x00, 0, 255, 0}, 255, SRB_STATUS_SUCCESS, 0, 0, 4},
        {"MODE SENSE(6) of every page", {0x1A, 0, 0x3F, 0, 255, 0}, 255, SRB_STATUS_SUCCESS, 0, 0, 36},
        {"MODE SENSE(6) of every page, 30 allocated", {0x1A, 0, 0x3F, 0, 30, 0}, 255, SRB_STATUS_SUCCESS, 0, 0, 30},
        {"MODE SENSE(6) of every page, 20 allocated", {0x1A, 0, 0x3F, 0, 20, 0}, 255, SRB_STATUS_SUCCESS, 0, 0, 20},
        {"MODE SENSE(10) of the caching page", {0x5A, 0, 0x08, 0, 0, 0, 0, 0, 255, 0}, 255, SRB_STATUS_SUCCESS, 0, 0, 28},
        {"MODE SENSE(10) of the exceptions page", {0x5A, 0, 0x1C, 0, 0, 0, 0, 0, 255, 0}, 255, SRB_STATUS_SUCCESS, 0, 0, 20},
        {"UNMAP on a volume without trim", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 24, kCheck, 5, 0x20, 0, true},
        {"UNMAP with an empty parameter list", {0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, SRB_STATUS_SUCCESS, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Members::log.clear();
        // A row marked out sends its zeroes as the data argument; the others only state how many
        // bytes they can receive.
        Reply r = row.out ? scsi(*a, t, row.cdb, 0, std::vector<UCHAR>(row.buffer, 0)) : scsi(*a, t, row.cdb, row.buffer);
        EXPECT_EQ(r.status, row.status);
        // An invalid request falls in neither branch, because it carries no sense data and only
        // its status counts.
        if (row.status == kCheck) {
            EXPECT_EQ(r.scsiStatus, SCSISTAT_CHECK_CONDITION);
            EXPECT_EQ(r.key(), row.key);
            EXPECT_EQ(r.asc(), row.asc);
            EXPECT_EQ(r.length, 0u);
        } else if (row.status == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(r.length, row.length);
        }
        // None of these reached a member disk.
        EXPECT_TRUE(Members::log.empty());
    }
}

// Reads the caching page, switches the write cache on and off with MODE SELECT and reads it back,
// then tries malformed lists, which must be refused with the right sense code.
TEST_F(CommandTableTest, ModeSenseShowsTheWriteCacheAsModeSelectLeftIt) {
    // The page control goes into the top two bits of CDB byte 2: 0 current, 1 changeable, 2
    // default, 3 saved. With control 1 the byte is 0x48. The result is the write cache bit of the
    // page.
    auto caching = [&](UCHAR control) {
        Reply r = scsi(*a, t, {0x1A, 0, UCHAR(control << 6 | 0x08), 0, 255, 0}, 255);
        EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.data.size(), 24u);
        // The length byte does not count itself: 24 bytes in all, a 4-byte header and a 20-byte
        // page, give 23.
        EXPECT_EQ(r.data[0], 23);  // mode data length
        // Page code 0x08 with the top bit set, which says that the page can be saved.
        EXPECT_EQ(r.data[4], 0x88);
        EXPECT_EQ(r.data[5], 18);
        return r.data.size() > 6 && (r.data[6] & 0x04) != 0;
    };
    // As the members came (their write caches were never turned off), and changeable.
    EXPECT_TRUE(caching(0));
    EXPECT_TRUE(caching(1));
    // A zeroed 4-byte header announces no block descriptors, so the page follows at offset 4. Its
    // length byte of 18 leaves out the page's own first two bytes, which makes 4 + 2 + 18 = 24,
    // the list length in the CDB.
    std::vector<UCHAR> select(4 + 20, 0);
    select[4] = 0x08;
    select[5] = 18;
    select[6] = 0x04;
    EXPECT_EQ(scsi(*a, t, {0x15, 0x10, 0, 0, 24, 0}, 0, select).status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(caching(0));
    // The default and saved values are expected to show the cache on as well, not just the current
    // one.
    EXPECT_TRUE(caching(2));
    EXPECT_TRUE(caching(3));
    select[6] = 0;
    EXPECT_EQ(scsi(*a, t, {0x15, 0x10, 0, 0, 24, 0}, 0, select).status, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(caching(0));

    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        std::vector<UCHAR> list;
        UCHAR status;
        UCHAR asc;
    };
    std::vector<UCHAR> farDescriptors = select;
    farDescriptors[3] = 200;  // block descriptors said to run past the list
    // The page claims 18 bytes and would need a list of 24, but only 16 are sent. One row below
    // also uses this list with a CDB length of 200, beyond the data there is.
    std::vector<UCHAR> shortPage(4 + 12, 0);
    shortPage[4] = 0x08;
    shortPage[5] = 18;
    // 4 + 2 + 10 = 16 bytes, a complete list for a page the volume does have, so it is accepted.
    std::vector<UCHAR> exceptions(4 + 12, 0);
    exceptions[4] = 0x1C;
    exceptions[5] = 10;
    // Just as well formed as the exceptions list, so only the page code can be the reason for its
    // refusal.
    std::vector<UCHAR> control(4 + 12, 0);
    control[4] = 0x0A;
    control[5] = 10;
    // MODE SELECT(10) has an 8-byte header with a two-byte descriptor length at offsets 6 and 7,
    // so the page starts at 8 and the list is 28 bytes long.
    std::vector<UCHAR> select10(8 + 20, 0);
    select10[7] = 0;
    select10[8] = 0x08;
    select10[9] = 18;
    std::vector<UCHAR> select10Far = select10;
    // A descriptor length of 0xFFF0, or 65520. Added to the 28 bytes of header and page it makes
    // 65548, which would wrap to 12 in 16 bits and seem to fit the list.
    select10Far[6] = 0xFF;
    select10Far[7] = 0xF0;
    // Sense 0x1A means that the lengths do not agree, 0x26 that a field in the list is not
    // accepted. An empty list is no error, whereas 3 bytes are too few for the header.
    const Row rows[] = {
        {"an empty list", {0x15, 0x10, 0, 0, 0, 0}, {}, SRB_STATUS_SUCCESS, 0},
        {"a list shorter than its header", {0x15, 0x10, 0, 0, 3, 0}, {0, 0, 0}, kCheck, 0x1A},
        {"descriptors past the list", {0x15, 0x10, 0, 0, 24, 0}, farDescriptors, kCheck, 0x1A},
        {"a caching page cut short", {0x15, 0x10, 0, 0, 16, 0}, shortPage, kCheck, 0x1A},
        {"a list length past the buffer", {0x15, 0x10, 0, 0, 200, 0}, shortPage, kCheck, 0x1A},
        {"the exceptions page", {0x15, 0x10, 0, 0, 16, 0}, exceptions, SRB_STATUS_SUCCESS, 0},
        {"a page it has not", {0x15, 0x10, 0, 0, 16, 0}, control, kCheck, 0x26},
        {"MODE SELECT(10)", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 28, 0}, select10, SRB_STATUS_SUCCESS, 0},
        {"MODE SELECT(10) with descriptors far past the list", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 28, 0}, select10Far,
         kCheck, 0x1A},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reply r = scsi(*a, t, row.cdb, 0, row.list);
        EXPECT_EQ(r.status, row.status);
        if (row.status == kCheck) {
            EXPECT_EQ(r.key(), SCSI_SENSE_ILLEGAL_REQUEST);
            EXPECT_EQ(r.asc(), row.asc);
        }
    }
}

TEST_F(CommandTableTest, CapabilitiesShowAFixedSilentDiskAtTheVolumesAddress) {
    struct Row {
        const char* name;
        ULONG action;
        ULONG transfer;
        UCHAR status;
    };
    const Row rows[] = {
        {"query capabilities", StorQueryCapabilities, sizeof(STOR_DEVICE_CAPABILITIES_EX), SRB_STATUS_SUCCESS},
        {"query capabilities into a short buffer", StorQueryCapabilities, 7, SRB_STATUS_INVALID_REQUEST},
        {"another action", 0x02, sizeof(STOR_DEVICE_CAPABILITIES_EX), SRB_STATUS_INVALID_REQUEST},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SCSI_PNP_REQUEST_BLOCK pnp{};
        STOR_DEVICE_CAPABILITIES_EX caps{};
        // Sets the low eleven bits beforehand, so that success shows which ones the answer clears
        // and a refusal shows that the buffer was left alone.
        caps.Flags = 0x7FF;
        pnp.Function = SRB_FUNCTION_PNP;
        pnp.PnPAction = row.action;
        pnp.DataBuffer = &caps;
        pnp.DataTransferLength = row.transfer;
        // The request takes the general SRB type and must recognise a PnP block by its Function,
        // which is therefore filled in before the cast pointer is used.
        auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(&pnp);
        alignas(16) unsigned char area[raidport::kRequestAreaBytes];
        auto* request = new (area) raidport::HostRequest(raid(), srb, t);
        // PnP requests pass the build step even when they will be refused; the answer comes in
        // startIo, which returns 0 either way, so only the SRB status tells the outcome.
        EXPECT_EQ(request->buildIo(), 1);
        EXPECT_EQ(request->startIo(), 0);
        EXPECT_EQ(pnp.SrbStatus, row.status);
        if (row.status != SRB_STATUS_SUCCESS) {
            EXPECT_EQ(caps.Flags, 0x7FFu);
            continue;
        }
        // The flags expected below are those for this OS level or higher, so a lower one stops the
        // test here.
        ASSERT_GE(raid()->context->osLevel, 3);
        // No D1/D2, lock, eject, removal, dock or unique id; installs silently.
        EXPECT_EQ(caps.Flags, 0x7FFu & ~0x7Fu & ~0x600u);
        // The volume's index sits above the low 16 bits: index 0 gives 0x80FFFF and index 2 gives
        // 0x82FFFF.
        EXPECT_EQ(caps.Address, (t->raidIndex() << 16) | 0x80FFFF);
    }
}

TEST_F(CommandTableTest, InquiryAnswersFromTheVolumeAndLeavesItsOwnDataAlone) {
    // A copy from before the INQUIRYs, compared after the loop: shortening an answer must not
    // alter the data the volume keeps for later ones.
    const std::vector<UCHAR> kept(t->inquiry, t->inquiry + raidport::kInquiryBytes);
    for (UCHAR allocation : {36, 96, 5, 0}) {
        SCOPED_TRACE(int(allocation));
        // The buffer stays at 255 bytes so that the allocation length alone limits the answer: 36,
        // 96, 5 and 0 return 36, 36, 5 and 0 bytes.
        Reply r = scsi(*a, t, {0x12, 0, 0, 0, allocation, 0}, 255);
        EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.length, std::min<ULONG>(allocation, 36));
        // The additional length counts what follows byte 4, so 36 - 5 = 31, and it stays 31 even
        // when only 5 bytes are returned.
        if (r.data.size() > 4) EXPECT_EQ(r.data[4], 31);  // the data's own length, however much was asked for
        if (r.data.size() >= 36) EXPECT_EQ(std::memcmp(r.data.data() + 16, "Stripe", 6), 0);
    }
    EXPECT_EQ(std::vector<UCHAR>(t->inquiry, t->inquiry + raidport::kInquiryBytes), kept);

    // The block-limits page into a 2-byte buffer writes those 2 bytes and no more.
    Srb s(machine, 64);
    // The SRB is filled by hand so that the buffer can be larger than the length it declares; the
    // pattern in the other 62 bytes reveals any write beyond the 2 allowed.
    std::memset(s.buffer, 0xEE, 64);
    s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    // The SRB goes to the adapter without a target beside it, so path, target and LUN must name
    // the volume.
    s.srb->PathId = t->key.path;
    s.srb->TargetId = t->key.target;
    s.srb->Lun = t->key.lun;
    s.srb->DataTransferLength = 2;
    s.srb->CdbLength = 6;
    const UCHAR cdb[6] = {0x12, 1, 0xB0, 0, 64, 0};
    std::memcpy(s.srb->Cdb, cdb, 6);
    EXPECT_EQ(a->submitAndWait(s.srb), SRB_STATUS_SUCCESS);
    EXPECT_EQ(s.srb->DataTransferLength, 2u);
    EXPECT_EQ(s.buffer[1], 0xB0);
    EXPECT_TRUE(std::all_of(s.buffer + 2, s.buffer + 64, [](UCHAR c) { return c == 0xEE; }));
}

}  // namespace

namespace {

// Calls answerCapacity directly with a chosen block count, which allows sizes that the small test
// volume cannot have.
TEST(HostCapacityAnswer, LastBlockAndLengthByCommandAndSize) {
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG64 blocks;
        ULONG transfer;
        UCHAR status;
        ULONG length;
        ULONG64 lastLba;
    };
    // READ CAPACITY(10) has 32 bits for the last LBA. For 2^33 blocks it reports 0xFFFFFFFF, which
    // tells the host to use the 16-byte command; for 2^32 blocks the true last LBA, 2^32 - 1, is
    // that same value. The 16-byte command accepts a short buffer or allocation and cuts its
    // 32-byte answer, here to 20 or 8.
    const Row rows[] = {
        {"(10) of a small volume", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16384, 8, SRB_STATUS_SUCCESS, 8, 16383},
        {"(10) of 2^33 blocks", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1ull << 33, 8, SRB_STATUS_SUCCESS, 8, 0xFFFFFFFF},
        {"(10) of 2^32 blocks", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1ull << 32, 8, SRB_STATUS_SUCCESS, 8, 0xFFFFFFFF},
        {"(10) into 7 bytes", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16384, 7, SRB_STATUS_INVALID_REQUEST, 0, 0},
        {"(16) of 2^33 blocks", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 1ull << 33, 32,
         SRB_STATUS_SUCCESS, 32, (1ull << 33) - 1},
        {"(16) into a 20-byte buffer", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 100, 20,
         SRB_STATUS_SUCCESS, 20, 99},
        {"(16) allocating 8 bytes", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 100, 32, SRB_STATUS_SUCCESS,
         8, 99},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SCSI_REQUEST_BLOCK srb{};
        // Larger than the longest transfer of 32 bytes, so the guard byte at data[row.transfer]
        // lies inside the array in every row.
        UCHAR data[40];
        std::memset(data, 0xEE, sizeof(data));
        UCHAR sense[18] = {};
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = static_cast<UCHAR>(row.cdb.size());
        std::copy(row.cdb.begin(), row.cdb.end(), srb.Cdb);
        srb.DataBuffer = data;
        srb.DataTransferLength = row.transfer;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof(sense);
        raidport::answerCapacity(&srb, row.blocks, 0, false, false);
        EXPECT_EQ(srb.SrbStatus, row.status);
        EXPECT_EQ(srb.DataTransferLength, row.length);
        EXPECT_EQ(data[row.transfer], 0xEE);  // nothing past the buffer
        if (row.status != SRB_STATUS_SUCCESS) continue;
        const int lbaBytes = row.cdb[0] == 0x25 ? 4 : 8;
        ULONG64 last = 0;
        // The LBA is big-endian, so each byte shifts the earlier ones up: 0x00, 0x00, 0x3F, 0xFF
        // gives 16383.
        for (int i = 0; i < lbaBytes && i < int(row.length); ++i) last = last << 8 | data[i];
        if (int(row.length) >= lbaBytes) EXPECT_EQ(last, row.lastLba);
        // The 4-byte block length follows the LBA, and its low two bytes 0x02, 0x00 make 512. The
        // answer cut to 8 bytes ends before this field, so it is skipped there.
        if (row.length >= ULONG(lbaBytes + 4)) {
            EXPECT_EQ(data[lbaBytes + 2], 0x02);  // 512-byte blocks
            EXPECT_EQ(data[lbaBytes + 3], 0x00);
        }
    }
}

}  // namespace
