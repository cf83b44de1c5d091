// The dump port's questions for the hand-off block, answered by the RAID port
// layer itself (never by the layer below), through StorPort as the dump stack
// asks them of the normal instance.
#include <gtest/gtest.h>

#include <cstring>

#include "nt/dump.h"
#include "tests/raidport/RaidportFixture.h"

namespace {
using raidporttest::RaidportTest;
using hbxos::StorPortAdapter;

// Sends the dump-information and dump-pointer requests, and the ones that free them, through a
// started adapter and checks status, answer bytes and the miniport's start count. The stack is
// settled before that count is taken, so bring-up traffic is not mistaken for a request passed
// down. Buffers are filled with this non-zero pattern first, which makes every stray write or
// clearing visible. The last test calls the two fill functions directly, without an adapter.
constexpr UCHAR kUntouched = 0xA5;

class DumpRequestTest : public RaidportTest {
protected:
    // Reached through the running RAID port, so it can be used only between start() and
    // removeAdapter().
    DumpContextBlock* block() { return &raid()->context->dumpBlock; }
    size_t lowerStarts() const { return miniport::script().starts.size(); }
};

TEST_F(DumpRequestTest, DumpInfoAnswersTheBlockOnlyForVersionOneInsideTheBuffer) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    settle(a);
    // The real buffer stays 64 bytes in each row; only the claimed length changes, so the bytes
    // past the claim can be inspected.
    struct Case {
        const char* name;
        ULONG length;  // of a 64-byte buffer
        USHORT version;
        UCHAR status;
    } cases[] = {
        {"version 1, room to spare", 64, 1, SRB_STATUS_SUCCESS},
        {"version 1, exactly the block", 24, 1, SRB_STATUS_SUCCESS},
        {"version 2", 64, 2, SRB_STATUS_INVALID_REQUEST},
        {"version 0", 64, 0, SRB_STATUS_INVALID_REQUEST},
        {"shorter than the block", 23, 1, SRB_STATUS_INVALID_REQUEST},
        {"too short for the version word", 12, 1, SRB_STATUS_INVALID_REQUEST},
    };
    const size_t startsBefore = lowerStarts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Srb s(machine, 64);
        std::memset(s.buffer, kUntouched, 64);
        // The version is a two-byte word at offset 12, so a claim of 12 bytes ends just before it.
        // It has to be stored after the fill, which would overwrite it.
        std::memcpy(s.buffer + 12, &c.version, 2);
        s.srb->Function = SRB_FUNCTION_GET_DUMP_INFO;
        s.srb->DataTransferLength = c.length;
        EXPECT_EQ(SRB_STATUS(a.submitAndWait(s.srb)), c.status);
        if (c.status != SRB_STATUS_SUCCESS) {
            // A refused question leaves the caller's bytes as they were.
            for (size_t i = 0; i < 64; ++i) {
                // These two bytes hold the version stored above, not the pattern.
                if (i == 12 || i == 13) continue;
                ASSERT_EQ(s.buffer[i], kUntouched) << "byte " << i;
            }
            continue;
        }
        // The third word is the signature, which is compared as bytes below.
        ULONG words[3];
        std::memcpy(words, s.buffer, sizeof(words));
        EXPECT_EQ(words[0], 24u);
        EXPECT_EQ(words[1], 24u);
        EXPECT_EQ(std::memcmp(s.buffer + 8, "IDPM", 4), 0);
        EXPECT_EQ(s.buffer[12], 0);  // the version word is cleared with the rest
        void* address = nullptr;
        std::memcpy(&address, s.buffer + 16, sizeof(address));
        EXPECT_EQ(address, block());
        // The claimed length splits the rest of the buffer: with 64 the bytes 24 to 63 must be
        // zero, with 24 nothing is cleared and the bytes 24 to 63 must keep the pattern.
        for (ULONG i = 24; i < c.length; ++i) ASSERT_EQ(s.buffer[i], 0) << "byte " << i;
        for (ULONG i = c.length; i < 64; ++i) ASSERT_EQ(s.buffer[i], kUntouched) << "byte " << i;
    }
    Srb none(machine);
    none.srb->Function = SRB_FUNCTION_GET_DUMP_INFO;
    EXPECT_EQ(SRB_STATUS(a.submitAndWait(none.srb)), SRB_STATUS_INVALID_REQUEST);
    Srb free(machine);
    free.srb->Function = SRB_FUNCTION_FREE_DUMP_INFO;
    EXPECT_EQ(SRB_STATUS(a.submitAndWait(free.srb)), SRB_STATUS_SUCCESS);
    EXPECT_EQ(lowerStarts(), startsBefore) << "the layer below was asked";
    removeAdapter(a);
}

// Each row sets the function, the claimed length and the platform's refusal. A refusal gives
// BAD_FUNCTION for both functions, a short or absent buffer INVALID_REQUEST.
TEST_F(DumpRequestTest, DumpPointersNeedTheirFullSizeAndHonourTheRefusal) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    settle(a);
    struct Case {
        const char* name;
        UCHAR function;
        ULONG length;
        bool refuse;
        UCHAR status;
    } cases[] = {
        {"full structure", SRB_FUNCTION_DUMP_POINTERS, 112, false, SRB_STATUS_SUCCESS},
        {"64 bytes", SRB_FUNCTION_DUMP_POINTERS, 64, false, SRB_STATUS_INVALID_REQUEST},
        {"72 bytes: the pointer fits, the claimed size does not", SRB_FUNCTION_DUMP_POINTERS, 72, false,
         SRB_STATUS_INVALID_REQUEST},
        {"no buffer", SRB_FUNCTION_DUMP_POINTERS, 0, false, SRB_STATUS_INVALID_REQUEST},
        {"refused by the platform", SRB_FUNCTION_DUMP_POINTERS, 112, true, SRB_STATUS_BAD_FUNCTION},
        {"free, refused by the platform", SRB_FUNCTION_FREE_DUMP_POINTERS, 0, true, SRB_STATUS_BAD_FUNCTION},
        {"free", SRB_FUNCTION_FREE_DUMP_POINTERS, 0, false, SRB_STATUS_SUCCESS},
    };
    const size_t startsBefore = lowerStarts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set on every pass, because the plain free row comes right after a refused one and would
        // otherwise inherit its refusal.
        raid()->context->refuseDumpPointers = c.refuse ? 1 : 0;
        Srb s(machine, 128);
        std::memset(s.buffer, kUntouched, 128);
        s.srb->Function = c.function;
        s.srb->DataTransferLength = c.length;
        // Only the request loses its buffer; the bytes in s.buffer are still checked below.
        if (c.length == 0) s.srb->DataBuffer = nullptr;
        EXPECT_EQ(SRB_STATUS(a.submitAndWait(s.srb)), c.status);
        // A successful free has no answer to give, so it goes to the other branch, where the
        // buffer must be unchanged.
        if (c.status == SRB_STATUS_SUCCESS && c.function == SRB_FUNCTION_DUMP_POINTERS) {
            MINIPORT_DUMP_POINTERS answer;
            std::memcpy(&answer, s.buffer, sizeof(answer));
            EXPECT_EQ(answer.Version, 0x100);
            EXPECT_EQ(answer.Size, 112);
            EXPECT_EQ(answer.MiniportPrivateDumpData, block());
        } else {
            for (size_t i = 0; i < 128; ++i) ASSERT_EQ(s.buffer[i], kUntouched) << "byte " << i;
        }
    }
    raid()->context->refuseDumpPointers = 0;
    EXPECT_EQ(lowerStarts(), startsBefore) << "the layer below was asked";
    removeAdapter(a);
}

// The functions return the bare status while the SRB gets it combined with the flag that was
// there: success reads 0x01 as the return value and 0x81 in SrbStatus, an error 0x04 and 0x84.
TEST_F(DumpRequestTest, AnswersKeepTheAutosenseFlagTheyFound) {
    Srb s(machine, 112);
    DumpContextBlock block{};
    s.srb->SrbStatus = SRB_STATUS_AUTOSENSE_VALID;
    EXPECT_EQ(raidport::fillDumpPointers(s.srb, &block), SRB_STATUS_SUCCESS);
    EXPECT_EQ(s.srb->SrbStatus, SRB_STATUS_SUCCESS | SRB_STATUS_AUTOSENSE_VALID);
    s.srb->SrbStatus = SRB_STATUS_AUTOSENSE_VALID;
    EXPECT_EQ(raidport::fillDumpPointers(s.srb, nullptr), SRB_STATUS_ERROR);  // no platform context
    EXPECT_EQ(s.srb->SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    s.srb->SrbStatus = 0;
    // With a valid version in place, the missing context is what is left to cause the error.
    USHORT version = 1;
    std::memcpy(s.buffer + 12, &version, 2);
    EXPECT_EQ(raidport::fillDumpInfo(s.srb, nullptr), SRB_STATUS_ERROR);
}

}  // namespace
