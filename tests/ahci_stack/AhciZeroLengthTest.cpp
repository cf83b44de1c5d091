// READ and WRITE naming no blocks on a SATA disk through the whole loaded driver: GOOD, no
// byte moved either way and none reported as moved, whatever buffer the request came with.
// The 6-byte forms are the exception: their 0 means 256 blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"

namespace {

using namespace ahcistack;

// The test body creates the stack, not SetUp, so the pointer stays null until then. Commands
// passed back by send() belong to the test, which returns them with release() while the stack
// still lives.
class ZeroLengthTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A test that stops before creating the stack has nothing to shut down. Otherwise the
        // problems found at shutdown fail the test even when its own checks passed.
        if (stack) {
            const std::string problems = stack->shutdown();
            EXPECT_TRUE(problems.empty()) << problems;
        }
    }
    // Sends the CDB with a buffer of `bytes` filled with `fill`; the finished command.
    Command* send(hbxos::UnitAddress unit, const std::vector<uint8_t>& cdb, uint32_t bytes, bool out, uint8_t fill) {
        Command* c = stack->command(unit, cdb.data(), static_cast<uint8_t>(cdb.size()), bytes, out);
        // The buffer is filled before the submit, so the same bytes serve as the data a write
        // would carry and as the background on which a read's stray bytes would show.
        std::memset(c->data, fill, bytes);
        stack->submit(c);
        EXPECT_TRUE(stack->wait([c] { return c->done; }));
        return c;
    }
    // Uses the ordinary checked path with a real block count. A failed read is recorded as a test
    // failure but still returns the buffer, so the caller's comparison runs too.
    std::vector<uint8_t> readBlocks(hbxos::UnitAddress unit, uint32_t lba, uint32_t blocks) {
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, false, false, lba, blocks, false);
        std::vector<uint8_t> data(blocks * 512u);
        EXPECT_EQ(stack->run(unit, cdb, length, data.data(), static_cast<uint32_t>(data.size()), false),
                  SRB_STATUS_SUCCESS);
        return data;
    }
    std::unique_ptr<AhciStack> stack;
};

std::vector<uint8_t> cdbOf(uint8_t op, uint32_t lba) {
    // The top three bits of a SCSI opcode give the CDB's size: 0x08 >> 5 is 0 for 6 bytes, 0x28
    // gives 1 for 10, 0xA8 gives 5 for 12, and 0x88 gives 4, which takes the 16-byte default. The
    // transfer length stays 0 in each form, and only the low 16 bits of the LBA are encoded.
    switch (op >> 5) {
        case 0: return {op, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0};
        case 1: return {op, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, 0, 0};
        case 5: return {op, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, 0, 0, 0, 0};
        default: {
            std::vector<uint8_t> c(16, 0);
            c[0] = op;
            c[8] = uint8_t(lba >> 8);
            c[9] = uint8_t(lba);
            return c;
        }
    }
}

TEST_F(ZeroLengthTest, NoBlocksMoveNothingAndReportNothingMovedExceptTheSixByteForms) {
    stack = std::make_unique<AhciStack>();
    const std::string problem = stack->load();
    ASSERT_TRUE(problem.empty()) << problem;
    std::vector<hbxos::FoundUnit> units = stack->sataUnits();
    ASSERT_FALSE(units.empty());
    const hbxos::UnitAddress disk = units[0].address;

    // Blocks 100 on hold a known pattern: a transfer that happened anyway would show.
    constexpr uint32_t kLba = 100;
    {
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, true, false, kLba, 256, false);
        std::vector<uint8_t> pattern(256 * 512);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 7);
        ASSERT_EQ(stack->run(disk, cdb, length, pattern.data(), static_cast<uint32_t>(pattern.size()), true),
                  SRB_STATUS_SUCCESS);
    }
    // This copy is the reference both for the writes that must change nothing and for the READ(6)
    // that must return all 256 blocks.
    const std::vector<uint8_t> before = readBlocks(disk, kLba, 256);

    struct Case {
        const char* name;
        uint8_t op;
        bool write;
        uint32_t bytes;
    } cases[] = {
        {"READ(10), one block's buffer", 0x28, false, 512},
        {"READ(10), 64 KiB buffer", 0x28, false, 65536},
        {"WRITE(10), one block's buffer", 0x2A, true, 512},
        {"WRITE(10), 64 KiB buffer", 0x2A, true, 65536},
        {"READ(12)", 0xA8, false, 512},
        {"WRITE(12)", 0xAA, true, 512},
        {"READ(16)", 0x88, false, 4096},
        {"WRITE(16)", 0x8A, true, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Command* cmd = send(disk, cdbOf(c.op, kLba), c.bytes, c.write, 0xEE);
        EXPECT_EQ(cmd->status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(cmd->srb->ScsiStatus, SCSISTAT_GOOD);
        EXPECT_EQ(cmd->srb->DataTransferLength, 0u);
        // A read left the buffer alone.
        for (uint32_t i = 0; i < c.bytes; ++i) {
            // Checked for writes as well as reads. Stopping at the first changed byte keeps a 64
            // KiB case from reporting 65536 failures.
            if (cmd->data[i] != 0xEE) {
                ADD_FAILURE() << "byte " << i << " of the buffer was written";
                break;
            }
        }
        stack->release(cmd);
    }
    // No write reached the medium.
    EXPECT_EQ(readBlocks(disk, kLba, 256), before);

    // READ(6) and WRITE(6) with 0 move 256 blocks.
    Command* read6 = send(disk, cdbOf(0x08, kLba), 256 * 512, false, 0xEE);
    EXPECT_EQ(read6->status, SRB_STATUS_SUCCESS);
    // 256 blocks of 512 bytes are 131072 bytes, exactly the buffer's size.
    EXPECT_EQ(read6->srb->DataTransferLength, 256u * 512);
    EXPECT_EQ(std::memcmp(read6->data, before.data(), before.size()), 0);
    stack->release(read6);
    Command* write6 = send(disk, cdbOf(0x0A, kLba), 256 * 512, true, 0x5A);
    EXPECT_EQ(write6->status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(write6->srb->DataTransferLength, 256u * 512);
    stack->release(write6);
    // 0x5A in each byte differs from the earlier pattern, so this passes only if the whole range
    // was rewritten.
    EXPECT_EQ(readBlocks(disk, kLba, 256), std::vector<uint8_t>(256 * 512, 0x5A));
}

}  // namespace
