#include <cstring>

#include "PlatformFixture.h"
#include "platform/Pool.h"

namespace platformtest {
namespace {

class PoolTest : public PlatformTest {
protected:
    void SetUp() override {
        owner.bytesAllocated = 0;
        owner.hwDeviceExtension = m().createAdapter(64);
    }
    PoolOwner owner{};
};

TEST_F(PoolTest, TagSpellsItsTextInMemory) {
    ULONG tag = makePoolTag("pool");
    EXPECT_EQ(0, std::memcmp(&tag, "pool", 4));
    EXPECT_EQ(kBlockPoolTag, tag);
}

TEST_F(PoolTest, SizesAreRoundedToFourAndCharged) {
    enterNormal();
    const struct {
        ULONG size;
        ULONG charged;
    } cases[] = {{1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 8}, {4096, 4096}, {4097, 4100}};
    ULONG total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        void* p = allocatePool(&owner, c.size, makePoolTag("test"));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(m().isSimulatedMemory(p, c.charged));
        total += c.charged;
        EXPECT_EQ(owner.bytesAllocated, total);
        freePool(&owner, p);
        EXPECT_EQ(owner.bytesAllocated, total);  // frees do not lower the charge
    }
    EXPECT_EQ(m().poolStats().liveAllocations, 0u);
}

TEST_F(PoolTest, RefusedRequestsChargeNothing) {
    enterNormal();
    uint64_t before = m().poolStats().totalAllocations;
    EXPECT_EQ(allocatePool(&owner, 16, 0), nullptr);  // zero tag
    // Sizes whose rounding would wrap to a tiny block.
    for (ULONG size : {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        EXPECT_EQ(allocatePool(&owner, size, makePoolTag("test")), nullptr) << size;
    }
    EXPECT_EQ(m().poolStats().totalAllocations, before);
    m().poolFaults().failNth = 1;
    EXPECT_EQ(allocatePool(&owner, 16, makePoolTag("test")), nullptr);
    EXPECT_EQ(owner.bytesAllocated, 0u);
}

TEST_F(PoolTest, ContiguousMemoryIsPhysicallyContiguousBelowTwoGiB) {
    enterNormal();
    ULONG size = 3 * 4096;
    UCHAR* p = static_cast<UCHAR*>(allocateContiguous(&owner, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(owner.bytesAllocated, size);
    LONG64 base = MmGetPhysicalAddress(p).QuadPart;
    for (ULONG off = 0; off < size; off += 4096) {
        EXPECT_EQ(MmGetPhysicalAddress(p + off).QuadPart, base + off);
    }
    EXPECT_LE(base + size - 1, 0x7FFFFFFF);
    StorPortFreeContiguousMemorySpecifyCache(owner.hwDeviceExtension, p, size, MmCached);
}

TEST_F(PoolTest, CrashdumpHandsOutTheArenaUntilItRunsOut) {
    enterCrashdump();
    UCHAR* arena = static_cast<UCHAR*>(m().allocateBuffer(64));
    setDumpArena(arena, 16);
    uint64_t before = m().poolStats().totalAllocations;

    EXPECT_EQ(allocatePool(&owner, 5, 0), arena);  // tag unused here
    EXPECT_EQ(dumpArena().cursor, arena + 8);
    EXPECT_EQ(dumpArena().remaining, 8u);
    EXPECT_EQ(owner.bytesAllocated, 8u);

    EXPECT_EQ(allocatePool(&owner, 9, makePoolTag("test")), nullptr);  // 12 > 8
    EXPECT_EQ(dumpArena().cursor, arena + 8);
    EXPECT_EQ(dumpArena().remaining, 8u);
    EXPECT_EQ(owner.bytesAllocated, 8u);

    EXPECT_EQ(allocatePool(&owner, 0xFFFFFFFFu, makePoolTag("test")), nullptr);
    EXPECT_EQ(dumpArena().cursor, arena + 8);

    EXPECT_EQ(allocatePool(&owner, 8, makePoolTag("test")), arena + 8);  // exactly the rest
    EXPECT_EQ(dumpArena().remaining, 0u);
    EXPECT_EQ(allocatePool(&owner, 1, makePoolTag("test")), nullptr);

    // Arena memory is never given back, and the kernel's pool is never asked.
    freePool(&owner, arena);
    EXPECT_EQ(m().poolStats().totalAllocations, before);
}

TEST_F(PoolTest, CrashdumpArenaKeepsEveryAllocationPointerAligned) {
    enterCrashdump();
    UCHAR* arena = static_cast<UCHAR*>(m().allocateBuffer(64));
    setDumpArena(arena, 40);
    // A 4-byte allocation leaves the cursor off an 8-byte boundary: the next one skips to it.
    EXPECT_EQ(allocatePool(&owner, 3, 0), arena);
    EXPECT_EQ(allocatePool(&owner, 16, 0), arena + 8);
    EXPECT_EQ(dumpArena().cursor, arena + 24);
    EXPECT_EQ(dumpArena().remaining, 16u);
    EXPECT_EQ(owner.bytesAllocated, 20u);  // the skipped bytes are charged to nobody
    EXPECT_EQ(allocatePool(&owner, 4, 0), arena + 24);
    // With the cursor at +28 and 12 bytes left, 12 bytes do not fit behind the padding.
    EXPECT_EQ(allocatePool(&owner, 12, 0), nullptr);
    EXPECT_EQ(dumpArena().cursor, arena + 28);
    // 4 bytes of padding and 8 of the request take exactly the 12 left.
    EXPECT_EQ(allocatePool(&owner, 8, 0), arena + 32);
    EXPECT_EQ(allocatePool(&owner, 1, 0), nullptr);
    EXPECT_EQ(dumpArena().remaining, 0u);
}

TEST_F(PoolTest, CrashdumpWithoutArenaFails) {
    enterCrashdump();
    EXPECT_EQ(allocatePool(&owner, 4, makePoolTag("test")), nullptr);
}

}  // namespace
}  // namespace platformtest
