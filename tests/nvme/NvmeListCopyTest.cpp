// The intermediate buffer of a list whose pieces do not follow one another in
// memory: the driver's own lists (member requests over the engine's buffers)
// name each piece's virtual address, and the data moves piece by piece in the
// list's order, never from the contiguous run behind DataBuffer.
#include <gtest/gtest.h>

#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

struct Piece {
    ULONG offset;  // in the request's buffer
    ULONG length;
};

struct ListRow {
    const char* name;
    std::vector<Piece> pieces;
};

HarnessOptions listCopyOptions() {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.drive.mdts = 5;
    o.messages = 5;
    return o;
}

constexpr ULONG kSpan = 16384;  // the pieces lie within this much of the request's buffer

class NvmeListCopyTest : public NvmeHarness, public ::testing::WithParamInterface<ListRow> {
protected:
    NvmeListCopyTest() : NvmeHarness(listCopyOptions()) {}

    // An I/O whose list is the row's pieces of its buffer, each with its virtual address in
    // the reserved word, and whose DataBuffer names the first piece, as the transport builds
    // a member request.
    Io makePieceIo(bool write, ULONG64 lba, const std::vector<Piece>& pieces) {
        ULONG bytes = 0;
        for (const Piece& p : pieces) bytes += p.length;
        Io io = makeIo(write, lba, bytes / 512, kSpan);
        std::vector<std::pair<UCHAR*, ULONG>> elements;
        for (const Piece& p : pieces) {
            ULONG done = 0;
            while (done < p.length) {
                UCHAR* va = io.data + p.offset + done;
                const ULONG inPage = static_cast<ULONG>(4096 - (reinterpret_cast<uintptr_t>(va) & 4095));
                const ULONG take = std::min(inPage, p.length - done);
                elements.push_back({va, take});
                done += take;
            }
        }
        auto* list = static_cast<STOR_SCATTER_GATHER_LIST*>(machine.allocateBuffer(16 + 24 * elements.size()));
        list->NumberOfElements = static_cast<ULONG>(elements.size());
        for (size_t i = 0; i < elements.size(); ++i) {
            list->List[i].PhysicalAddress.QuadPart = static_cast<LONG64>(machine.physicalAddress(elements[i].first));
            list->List[i].Length = elements[i].second;
            list->List[i].Reserved = reinterpret_cast<ULONG_PTR>(elements[i].first);
        }
        machine.freeBuffer(bus().lists[io.srb]);
        bus().lists[io.srb] = list;
        io.srb->DataBuffer = io.data + pieces.front().offset;
        return io;
    }
};

TEST_P(NvmeListCopyTest, PiecesReachTheStoreInListOrderAndReadsReturnToTheirOwnPieces) {
    ASSERT_TRUE(bringUp());
    const ListRow& row = GetParam();
    const ULONG64 lba = 300;

    auto write = makePieceIo(true, lba, row.pieces);
    for (ULONG i = 0; i < kSpan; ++i) write.data[i] = UCHAR(i * 13 + i / 251 + 1);
    std::vector<uint8_t> expect;
    for (const Piece& p : row.pieces) expect.insert(expect.end(), write.data + p.offset, write.data + p.offset + p.length);
    ASSERT_EQ(run(write), SRB_STATUS_SUCCESS);
    std::vector<uint8_t> store(expect.size());
    ASSERT_TRUE(drive().store(1)->read(lba, store.size() / 512, store).ok());
    EXPECT_TRUE(store == expect) << "the store holds the pieces in the list's order";

    auto read = makePieceIo(false, lba, row.pieces);
    std::memset(read.data, 0xA5, kSpan);
    ASSERT_EQ(run(read), SRB_STATUS_SUCCESS);
    std::vector<bool> covered(kSpan, false);
    ULONG at = 0;
    for (const Piece& p : row.pieces) {
        EXPECT_EQ(0, std::memcmp(read.data + p.offset, expect.data() + at, p.length)) << "piece at " << p.offset;
        for (ULONG i = 0; i < p.length; ++i) covered[p.offset + i] = true;
        at += p.length;
    }
    for (ULONG i = 0; i < kSpan; ++i) {
        if (!covered[i]) {
            ASSERT_EQ(read.data[i], 0xA5) << "a byte outside every piece was written, at " << i;
        }
    }
    EXPECT_EQ(commandOf(read.srb)->dataBuffer, nullptr);
    EXPECT_TRUE(drive().hostFaults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, NvmeListCopyTest,
    ::testing::Values(
        // The engine's metadata image: everything after the first sector, then the first sector.
        ListRow{"TwoSectorsReversed", {{512, 512}, {0, 512}}},
        ListRow{"ThreeSectorsReversed", {{512, 1024}, {0, 512}}},
        // Pieces of separate buffers, out of order and across pages.
        ListRow{"ScatteredAcrossPages", {{5120, 3072}, {0, 1024}, {8192, 4096}}},
        ListRow{"StartsOffTheGrid", {{12800, 2048}, {2560, 1536}, {7168, 512}}}),
    [](const ::testing::TestParamInfo<ListRow>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class NvmeListRefusalTest : public NvmeListCopyTest {};

// A list that must go through the intermediate buffer but covers less than the transfer is
// refused, and the buffer taken for it is given back at once, not left on the command.
TEST_F(NvmeListRefusalTest, AShortListThatNeedsTheIntermediateBufferLeavesNoneBehind) {
    ASSERT_TRUE(bringUp());
    auto io = makePieceIo(true, 40, {{512, 512}, {0, 512}});
    EXPECT_EQ(port()->translator.buildPrps(io.bytes + 512, io.srb), Translator::PrpFailed);
    EXPECT_EQ(commandOf(io.srb)->dataBuffer, nullptr);
    EXPECT_EQ(commandOf(io.srb)->pageList, nullptr);
}

}  // namespace
