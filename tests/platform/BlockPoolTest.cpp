/*
 * Exercises a block allocator that carves fixed-size blocks out of larger chunks, and the
 * scatter/gather lists built inside such blocks. The fixture supplies an owner whose byte count is
 * charged for chunks, plus a zeroed pool. A test picks normal or crash-dump mode before init,
 * because the mode settles where chunks come from: the machine's pool or a preset arena. The
 * machine's allocation counters and injected faults then show when the allocator was really
 * called. The scatter/gather tests reuse the fixture with blocks sized for eight elements.
 */
#include <algorithm>
#include <set>
#include <vector>

#include "PlatformFixture.h"
#include "platform/BlockPool.h"

namespace platformtest {
namespace {

class BlockPoolTest : public PlatformTest {
protected:
    void SetUp() override {
        owner.bytesAllocated = 0;
        owner.hwDeviceExtension = m().createAdapter(64);
    }
    PoolOwner owner{};
    BlockPool pool{};
};

TEST_F(BlockPoolTest, GrowsByDoublingToEightChunksThenRunsDry) {
    enterNormal();
    const ULONG n = 3;
    // The last argument is a power of two for alignment: 3 means 8 bytes, so a 20-byte request
    // becomes 24.
    pool.init(&owner, 20, n, 3);
    pool.checked = 0;  // the chunks' own mechanics, whatever blocks are still out
    EXPECT_EQ(pool.blockSize, 24u);
    EXPECT_EQ(pool.totalBlocks, n);
    EXPECT_EQ(pool.chunkCount, 1u);

    std::vector<void*> blocks;
    std::vector<ULONG> chunkBlocks;
    for (;;) {
        // Both counters are read before the call, so their change shows whether this alloc had to
        // grow the pool and by how many blocks.
        ULONG chunksBefore = pool.chunkCount;
        ULONG totalBefore = pool.totalBlocks;
        void* b = pool.alloc();
        if (b == nullptr) {
            break;
        }
        if (pool.chunkCount != chunksBefore) {
            chunkBlocks.push_back(pool.totalBlocks - totalBefore);
        }
        blocks.push_back(b);
    }
    // n, then n, 2n, 4n ... : the pool doubles each time it runs dry.
    EXPECT_EQ(chunkBlocks, (std::vector<ULONG>{n, 2 * n, 4 * n, 8 * n, 16 * n, 32 * n, 64 * n}));
    EXPECT_EQ(pool.chunkCount, 8u);
    EXPECT_EQ(blocks.size(), n * 128);
    EXPECT_EQ(pool.totalBlocks, n * 128);
    EXPECT_EQ(pool.alloc(), nullptr);  // the ninth growth is refused

    // Distinct, aligned, inside their chunks.
    std::set<void*> unique(blocks.begin(), blocks.end());
    EXPECT_EQ(unique.size(), blocks.size());
    for (ULONG i = 0; i < pool.chunkCount; ++i) {
        // Chunk 0 holds n blocks, and each later chunk matches the total before it. With n = 3,
        // chunk 3 holds 3 << 2 = 12, equal to 3 + 3 + 6.
        ULONG count = i == 0 ? n : n << (i - 1);
        // Each chunk carries one alignment unit of slack beyond its blocks, so 12 blocks take 12 *
        // 24 + 8 = 296 bytes.
        EXPECT_EQ(pool.chunks[i].bytes, count * 24 + 8);
    }
    ULONG charged = 0;
    for (ULONG i = 0; i < pool.chunkCount; ++i) {
        charged += pool.chunks[i].bytes;
    }
    // The owner is charged for whole chunks, slack included: 384 * 24 + 8 * 8 = 9280 bytes.
    EXPECT_EQ(owner.bytesAllocated, charged);

    pool.free(blocks.back());
    EXPECT_EQ(pool.alloc(), blocks.back());
    pool.destroy();
    EXPECT_EQ(m().poolStats().liveAllocations, 0u);
}

TEST_F(BlockPoolTest, BlocksComeFromTheTopOfAChunkAndReturnLastInFirstOut) {
    enterNormal();
    // Alignment 6 means 64 bytes, which rounds the 112-byte request up to 128.
    pool.init(&owner, 112, 5, 6);
    pool.checked = 0;  // the chunks' own mechanics, whatever blocks are still out
    EXPECT_EQ(pool.blockSize, 128u);
    ULONG_PTR chunk = reinterpret_cast<ULONG_PTR>(pool.chunks[0].address);
    // The chunk's own address need not be 64-byte aligned, so the first block starts at the next
    // multiple of 64, within the slack.
    ULONG_PTR first = (chunk + 63) & ~ULONG_PTR(63);
    std::vector<void*> got;
    for (int i = 0; i < 5; ++i) {
        got.push_back(pool.alloc());
    }
    for (int i = 0; i < 5; ++i) {
        // The first block handed out is the highest, at first + 512, and the fifth sits at first
        // itself.
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(got[i]), first + (4 - i) * 128) << i;
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(got[i]) % 64, 0u);
    }
    pool.free(got[1]);
    pool.free(got[3]);
    EXPECT_EQ(pool.alloc(), got[3]);
    EXPECT_EQ(pool.alloc(), got[1]);
    pool.destroy();
}

TEST_F(BlockPoolTest, FailedFirstGrowthRecoversOnNextAlloc) {
    enterNormal();
    // Makes the next pool allocation fail, which here is the one init makes for its first chunk.
    // Later allocations succeed without a reset.
    m().poolFaults().failNth = 1;
    pool.init(&owner, 32, 4, 3);
    EXPECT_EQ(pool.totalBlocks, 0u);
    EXPECT_EQ(pool.chunkCount, 0u);
    void* b = pool.alloc();
    ASSERT_NE(b, nullptr);
    // The failed init kept its block count, so the retry grows by the 4 blocks first asked for and
    // not by doubling zero.
    EXPECT_EQ(pool.totalBlocks, 4u);
    EXPECT_EQ(pool.chunkCount, 1u);
    pool.free(b);
    pool.destroy();
    EXPECT_EQ(m().poolStats().liveAllocations, 0u);
}

TEST_F(BlockPoolTest, FailedLaterGrowthIsRetried) {
    enterNormal();
    pool.init(&owner, 32, 2, 3);
    void* a = pool.alloc();
    void* b = pool.alloc();
    // Armed only once both blocks are out, so the fault hits the growth and not the first chunk.
    m().poolFaults().failNth = 1;
    EXPECT_EQ(pool.alloc(), nullptr);
    EXPECT_EQ(pool.chunkCount, 1u);
    void* c = pool.alloc();
    EXPECT_NE(c, nullptr);
    // The failed attempt left the doubling step untouched: the retry adds 2 blocks to the existing
    // 2.
    EXPECT_EQ(pool.totalBlocks, 4u);
    pool.free(a);
    pool.free(b);
    pool.free(c);
    pool.destroy();
}

TEST_F(BlockPoolTest, PoolCreatedEmptyGrowsByItsFirstExplicitGrowth) {
    enterNormal();
    uint64_t before = m().poolStats().totalAllocations;
    pool.init(&owner, 32, 0, 3);
    pool.checked = 0;  // the chunks' own mechanics, whatever blocks are still out
    EXPECT_EQ(pool.chunkCount, 0u);  // growing by nothing takes no chunk
    EXPECT_EQ(m().poolStats().totalAllocations, before);
    // Set before grow, since it governs how the chunk is obtained.
    pool.contiguous = 1;
    pool.grow(2);
    EXPECT_EQ(pool.totalBlocks, 2u);
    void* a = pool.alloc();
    void* b = pool.alloc();
    void* c = pool.alloc();  // doubles: 2 more
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pool.totalBlocks, 4u);
    // Contiguous chunks: every block sits at its physical twin.
    LONG64 base = MmGetPhysicalAddress(pool.chunks[0].address).QuadPart;
    // Block a comes from chunk 0, so its physical distance from the chunk's start must equal its
    // virtual distance.
    EXPECT_EQ(MmGetPhysicalAddress(a).QuadPart - base,
              static_cast<LONG64>(static_cast<UCHAR*>(a) - static_cast<UCHAR*>(pool.chunks[0].address)));
    (void)b;
    pool.destroy();
    EXPECT_EQ(m().poolStats().liveAllocations, 0u);
}

TEST_F(BlockPoolTest, SizesThatWrapAreRefused) {
    enterNormal();
    uint64_t before = m().poolStats().totalAllocations;
    // 0xFFFFFFF9 + 7 is exactly 2^32, which is 0 in a ULONG; without the refusal the pool would
    // hand out blocks of size zero.
    pool.init(&owner, 0xFFFFFFF9u, 1, 3);  // rounding the block wraps
    EXPECT_EQ(pool.alloc(), nullptr);
    BlockPool big{};
    // 2^28 * 2^5 = 2^33, so the product is lost entirely in 32 bits although the block size alone
    // is valid.
    big.init(&owner, 0x10000000u, 32, 3);  // 32 blocks of 256 MiB do not fit in 32 bits
    EXPECT_EQ(big.alloc(), nullptr);
    // The refusal comes before the allocator is asked, and destroying a pool without chunks is
    // allowed.
    EXPECT_EQ(m().poolStats().totalAllocations, before);
    pool.destroy();
    big.destroy();
}

TEST_F(BlockPoolTest, FreeingNothing) {
    enterNormal();
    pool.init(&owner, 16, 1, 3);
    pool.checked = 0;  // the chunks' own mechanics, whatever blocks are still out
    pool.free(nullptr);
    void* none = nullptr;
    pool.freeAndClear(none);
    EXPECT_EQ(none, nullptr);
    void* b = pool.alloc();
    void* held = b;
    pool.freeAndClear(held);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(pool.alloc(), b);  // it went back
    // The only block was reused, so neither null free added an entry and no growth was needed.
    EXPECT_EQ(pool.totalBlocks, 1u);
    pool.destroy();
}

TEST_F(BlockPoolTest, DestroyForgetsItsChunks) {
    enterNormal();
    pool.init(&owner, 16, 4, 3);
    pool.checked = 0;  // the chunks' own mechanics, whatever blocks are still out
    pool.alloc();
    pool.destroy();
    EXPECT_EQ(m().poolStats().liveAllocations, 0u);
    pool.destroy();  // no second free
    // No freed block comes back; a new chunk is made instead.
    void* b = pool.alloc();
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(m().poolStats().liveAllocations, 1u);
    pool.destroy();
}

TEST_F(BlockPoolTest, CrashdumpPoolsLiveInTheArenaAndAreNeverFreed) {
    enterCrashdump();
    UCHAR* arena = static_cast<UCHAR*>(m().allocateBuffer(4096));
    // The arena has to be in place before init, which takes the first chunk at once.
    setDumpArena(arena, 4096);
    uint64_t before = m().poolStats().totalAllocations;
    pool.init(&owner, 24, 4, 3);
    void* b = pool.alloc();
    EXPECT_GE(static_cast<UCHAR*>(b), arena);
    EXPECT_LT(static_cast<UCHAR*>(b), arena + 4096);
    pool.free(b);
    pool.destroy();  // a free of arena memory would be a pool violation
    EXPECT_EQ(m().poolStats().totalAllocations, before);
}

// ------------------------------------------------------------ scatter/gather

struct SgBlock {
    // Laid out like STOR_SCATTER_GATHER_LIST but with a fixed array, so sizeof covers a full list
    // and a local object can be viewed as one.
    ULONG count;
    ULONG_PTR reserved;
    STOR_SCATTER_GATHER_ELEMENT elements[8];
};

class ScatterGatherTest : public BlockPoolTest {
protected:
    void SetUp() override {
        BlockPoolTest::SetUp();
        enterNormal();
        pool.init(&owner, sizeof(SgBlock), 2, 3);
        // Must not exceed the array length in SgBlock, or a long list would run past its block.
        pool.elementLimit = 8;
        page = static_cast<UCHAR*>(m().allocateBuffer(4 * 4096, 4096));
    }
    void TearDown() override { pool.destroy(); }
    UCHAR* page = nullptr;
};

TEST_F(ScatterGatherTest, OneElementPerPageTouched) {
    // Starting 100 bytes before a page end splits 10000 bytes into 100 + 4096 + 4096 + 1708.
    UCHAR* va = page + 4096 - 100;
    STOR_SCATTER_GATHER_LIST* list = pool.allocSgList(va, 10000);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->NumberOfElements, 4u);
    const ULONG lengths[] = {100, 4096, 4096, 1708};
    UCHAR* cursor = va;
    for (ULONG i = 0; i < 4; ++i) {
        const STOR_SCATTER_GATHER_ELEMENT& e = list->List[i];
        EXPECT_EQ(e.Length, lengths[i]) << i;
        EXPECT_EQ(e.PhysicalAddress.QuadPart, MmGetPhysicalAddress(cursor).QuadPart) << i;
        // Reserved carries the piece's virtual address, next to its physical one.
        EXPECT_EQ(e.Reserved, reinterpret_cast<ULONG_PTR>(cursor)) << i;
        cursor += lengths[i];
    }
    pool.free(list);
}

TEST_F(ScatterGatherTest, EmptyBufferGivesAnEmptyList) {
    STOR_SCATTER_GATHER_LIST* list = pool.allocSgList(page, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->NumberOfElements, 0u);
    pool.free(list);
}

TEST_F(ScatterGatherTest, TooManyPagesGivesTheBlockBack) {
    pool.elementLimit = 3;
    // Taking and returning a block reveals which one the next alloc will use, so a block lost by
    // the failed build below would show up as a different pointer.
    void* next = pool.alloc();
    pool.free(next);
    EXPECT_EQ(pool.allocSgList(page + 4096 - 100, 10000), nullptr);
    EXPECT_EQ(pool.alloc(), next);  // the block went back on the free list
    pool.free(next);
    EXPECT_EQ(pool.totalBlocks, 2u);
}

TEST_F(ScatterGatherTest, BuildAppendsToWhatTheListHolds) {
    // Zeroed because building starts at the count already in the list.
    SgBlock block{};
    auto* list = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(&block);
    EXPECT_TRUE(buildSgList(list, 8, page, 4096));
    EXPECT_TRUE(buildSgList(list, 8, page + 2 * 4096 + 10, 20));
    ASSERT_EQ(list->NumberOfElements, 2u);
    EXPECT_EQ(list->List[1].Length, 20u);
    EXPECT_EQ(list->List[1].Reserved, reinterpret_cast<ULONG_PTR>(page + 2 * 4096 + 10));
    // The limit covers the whole list, not just the additions. With two elements held, the first
    // page becomes the third and stays there even though the call fails.
    EXPECT_FALSE(buildSgList(list, 3, page, 2 * 4096));  // one fits, the second page does not
    EXPECT_EQ(list->NumberOfElements, 3u);
}

}  // namespace
}  // namespace platformtest
