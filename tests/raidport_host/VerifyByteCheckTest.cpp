// VERIFY with a byte check on a RAID volume: the host sends data and the volume answers
// whether its blocks hold exactly that. Every byte-check form of the CDB, through StorPort,
// the RAID port layer and the engine to the member stores.
#include "raidport/RaidTargetRequests.h"
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

// Writes a known pattern to a striped volume and sends VERIFY requests whose data matches it,
// differs at a known byte or does not fit the CDB. Matches must end in plain success, differences
// in MISCOMPARE sense that carries the byte offset of the first one, and malformed requests in a
// refusal with no member command logged. SetUp lays down the pattern and then records the pool use
// of the adapter, which the comparing test checks again at its end.
class VerifyByteCheckTest : public HostTest {
protected:
    void SetUp() override {
        a = &boot({{"Stripe", 0, 1u << 13}});
        t = target("Stripe");
        ASSERT_NE(t, nullptr);
        // Blocks 16 to 23 hold a pattern; block 24 to 27 repeat one block of it.
        written.resize(8 * 512);
        // The first term repeats every 512 bytes, because 7 * 512 is a multiple of 256. XOR with
        // 31 times the block number then makes each of the eight blocks differ from the others in
        // every byte.
        for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<UCHAR>((i * 7 + 3) ^ (i / 512 * 31));
        ASSERT_EQ(scsi(*a, t, cdb10(0x2A, 16, 8), 0, written).status, SRB_STATUS_SUCCESS);
        oneBlock.assign(written.begin(), written.begin() + 512);
        std::vector<UCHAR> repeated;
        for (int i = 0; i < 4; ++i) repeated.insert(repeated.end(), oneBlock.begin(), oneBlock.end());
        ASSERT_EQ(scsi(*a, t, cdb10(0x2A, 24, 4), 0, repeated).status, SRB_STATUS_SUCCESS);
        // Taken after the writes, so that only memory kept by the VERIFY requests would show up as
        // a difference.
        pool = machine.poolBytesOwnedBy(raid()->context->poolOwner.hwDeviceExtension);
    }
    StorPortAdapter* a = nullptr;
    raidport::RaidTarget* t = nullptr;
    std::vector<UCHAR> written, oneBlock;
    uint64_t pool = 0;
};

// Reads the big-endian INFORMATION field of fixed-format sense data. It needs at least 7 bytes of
// sense, so the caller checks the size first. Offset 1553 arrives as 00 00 06 11.
ULONG information(const Reply& r) {
    return ULONG(r.sense[3]) << 24 | ULONG(r.sense[4]) << 16 | ULONG(r.sense[5]) << 8 | r.sense[6];
}

TEST_F(VerifyByteCheckTest, EqualDataPassesAndTheFirstDifferenceIsReportedAsAMiscompare) {
    std::vector<UCHAR> changed = written;
    // One flipped bit in the fourth block, at byte 3 * 512 + 17 = 1553 of the data.
    changed[3 * 512 + 17] ^= 0x01;
    std::vector<UCHAR> changedBlock = oneBlock;
    changedBlock[100] ^= 0x80;
    // In byte 1 of the CDB, 0x02 compares each block with its own data and 0x06 compares one sent
    // block with each. Starting at block 17 shifts the pattern by a block, so byte 0 already
    // differs. In the last row block 16 matches and block 17 does not, giving 512: the offset
    // counts from the start of the verified range, not within the single block sent.
    struct {
        const char* name;
        std::vector<UCHAR> cdb;
        const std::vector<UCHAR>* data;
        bool miscompare;
        ULONG offset;
    } rows[] = {
        {"VERIFY(10), every block, equal", cdb10(0x2F, 16, 8, 0x02), &written, false, 0},
        {"VERIFY(10), every block, one bit differs", cdb10(0x2F, 16, 8, 0x02), &changed, true, 3 * 512 + 17},
        {"VERIFY(16), every block, one bit differs", cdb16(0x8F, 16, 8, 0x02), &changed, true, 3 * 512 + 17},
        {"VERIFY(10), every block, against other blocks", cdb10(0x2F, 17, 8, 0x02), &written, true, 0},
        {"VERIFY(10), one block against each, equal", cdb10(0x2F, 24, 4, 0x06), &oneBlock, false, 0},
        {"VERIFY(16), one block against each, equal", cdb16(0x8F, 24, 4, 0x06), &oneBlock, false, 0},
        {"VERIFY(10), one block against each, differs", cdb10(0x2F, 24, 4, 0x06), &changedBlock, true, 100},
        {"VERIFY(10), one block against blocks that differ", cdb10(0x2F, 16, 2, 0x06), &oneBlock, true, 512},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Reply r = scsi(*a, t, row.cdb, 0, *row.data);
        if (!row.miscompare) {
            EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(r.scsiStatus, SCSISTAT_GOOD);
            continue;
        }
        EXPECT_EQ(r.status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r.scsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(r.length, 0u);
        ASSERT_GE(r.sense.size(), 14u);
        // Key 0x0E is MISCOMPARE, and 0x1D with qualifier 0 is a miscompare during a verify
        // operation.
        EXPECT_EQ(r.key(), 0x0E);
        EXPECT_EQ(r.asc(), 0x1D);
        EXPECT_EQ(r.sense[13], 0);
        // The VALID bit must be set, or the host may not rely on the INFORMATION field read next.
        EXPECT_EQ(r.sense[0] & 0x80, 0x80);
        EXPECT_EQ(information(r), row.offset);
    }
    // The blocks read to compare are given back with each request.
    EXPECT_EQ(machine.poolBytesOwnedBy(raid()->context->poolOwner.hwDeviceExtension), pool);
}

TEST_F(VerifyByteCheckTest, MalformedByteChecksAreRefusedBeforeAnythingIsRead) {
    // Each row breaks one thing. 0x04 is byte-check value 2 with the full 4096 bytes supplied;
    // 2048 bytes cover four of the eight blocks; 4097 blocks are refused though the one block of
    // data is there.
    struct {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG dataBytes;
        UCHAR status;
        UCHAR asc;
    } rows[] = {
        {"the reserved byte-check value", cdb10(0x2F, 16, 8, 0x04), 4096, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID,
         0x24},
        {"less data than blocks to check", cdb10(0x2F, 16, 8, 0x02), 2048, SRB_STATUS_INVALID_REQUEST, 0},
        {"no data for one block against each", cdb10(0x2F, 16, 8, 0x06), 0, SRB_STATUS_INVALID_REQUEST, 0},
        {"one block against more than one transfer's worth", cdb16(0x8F, 0, 4097, 0x06), 512,
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 0x24},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Members::log.clear();
        Reply r = scsi(*a, t, row.cdb, 0, std::vector<UCHAR>(row.dataBytes, 0));
        EXPECT_EQ(r.status, row.status);
        // A zero here marks rows that fail with a bare SRB status, for which no sense is checked.
        if (row.asc != 0) {
            EXPECT_EQ(r.key(), SCSI_SENSE_ILLEGAL_REQUEST);
            EXPECT_EQ(r.asc(), row.asc);
        }
        // Stricter than looking for reads: no member command of any kind may have been logged.
        EXPECT_TRUE(Members::log.empty());
    }
    // A VERIFY with no byte check ignores what the data says: no data moves.
    Members::log.clear();
    EXPECT_EQ(scsi(*a, t, cdb10(0x2F, 16, 8)).status, SRB_STATUS_SUCCESS);
}

}  // namespace
