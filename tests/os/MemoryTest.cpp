// Simulated physical memory: pool is virtually but not physically contiguous,
// contiguous allocations are, everything translates and DMA reaches it.
#include <gtest/gtest.h>

#include <cstring>

#include "nt/storport.h"
#include "os/MachineFixture.h"
#include "os/kernel/MachineVerifier.h"

namespace {

using hbxos::PoolFaults;

// Makes the allocation calls a driver makes and checks the outcome against the machine's own view:
// physical addresses, DMA pointers, byte counts and violations. Each test has a fresh machine from
// the fixture, so counters, fault plans and freed ranges do not carry over from another test. Pool
// and contiguous blocks are given back and provoked violations cleared within the test, since the
// fixture's destructor turns what is left into failures.
constexpr uint64_t kPage = 4096;

class MemoryTest : public MachineTest {
protected:
    // Drops const only to fit the kernel routine's signature, and turns the signed QuadPart into
    // an unsigned value so that it compares cleanly with limits up to ~0.
    uint64_t phys(const void* p) { return static_cast<uint64_t>(MmGetPhysicalAddress(const_cast<void*>(p)).QuadPart); }
};

TEST_F(MemoryTest, PoolPagesAreNotPhysicallyContiguous) {
    PVOID p = nullptr;
    ASSERT_EQ(StorPortAllocatePool(nullptr, 8 * kPage, 'looP', &p), STOR_STATUS_SUCCESS);
    auto* b = static_cast<uint8_t*>(p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % kPage, 0u) << "page-sized pool is page aligned";
    // Compares each page with the one after it, so eight pages give seven pairs and i stops at 6.
    for (uint64_t i = 0; i + 1 < 8; ++i) {
        EXPECT_NE(phys(b + (i + 1) * kPage), phys(b + i * kPage) + kPage) << "page " << i;
        // Within a page the translation is linear.
        EXPECT_EQ(phys(b + i * kPage + 123), phys(b + i * kPage) + 123);
    }
    StorPortFreePool(nullptr, p);
}

TEST_F(MemoryTest, ContiguousMemoryIsContiguousAndWithinLimits) {
    struct Case {
        // Size in bytes, then the limits on the physical range. The high limit is inclusive, as
        // the check on the last byte shows, and a boundary of 0 means there is none.
        uint64_t bytes, low, high, boundary;
    };
    const Case cases[] = {
        {3 * kPage, 0, ~0ull, 0},
        {kPage, 0, 0xFFFFFFFF, 0},
        {2 * kPage, 0x2000000, 0x3FFFFFF, 0},          // a window
        {2 * kPage, 0, ~0ull, 0x10000},                 // must not cross 64 KiB
        {5000, 0, ~0ull, 0},                            // rounded up to pages
    };
    for (const Case& c : cases) {
        PVOID p = nullptr;
        PHYSICAL_ADDRESS lo, hi, bd;
        lo.QuadPart = static_cast<int64_t>(c.low);
        hi.QuadPart = static_cast<int64_t>(c.high);
        bd.QuadPart = static_cast<int64_t>(c.boundary);
        ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(nullptr, c.bytes, lo, hi, bd, MmCached, MM_ANY_NODE_OK, &p),
                  STOR_STATUS_SUCCESS);
        auto* b = static_cast<uint8_t*>(p);
        uint64_t first = phys(b);
        EXPECT_EQ(first % kPage, 0u);
        EXPECT_GE(first, c.low);
        EXPECT_LE(first + c.bytes - 1, c.high);
        // Steps by page over the requested size: for 5000 bytes it checks offsets 0 and 4096, so
        // the partly used second page is covered too.
        for (uint64_t off = 0; off < c.bytes; off += kPage) EXPECT_EQ(phys(b + off), first + off);
        // First and last byte must lie in the same boundary-sized stretch. With 64 KiB, 8 KiB at
        // 0x10E000 ends at 0x10FFFF and both divide to 0x10; starting at 0x10F000 it would end in
        // stretch 0x11.
        if (c.boundary != 0) EXPECT_EQ(first / c.boundary, (first + c.bytes - 1) / c.boundary);
        EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(nullptr, p, c.bytes, MmCached), STOR_STATUS_SUCCESS);
    }
    // Nothing fits below the arena.
    PVOID p = reinterpret_cast<PVOID>(1);
    PHYSICAL_ADDRESS lo{}, hi, bd{};
    hi.QuadPart = 0xFFFF;
    EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(nullptr, kPage, lo, hi, bd, MmCached, 0, &p),
              STOR_STATUS_INSUFFICIENT_RESOURCES);
    // The pointer went in as 1, so null here shows that the failed call wrote to it.
    EXPECT_EQ(p, nullptr);
}

TEST_F(MemoryTest, DeviceDmaReachesTheDriversVirtualView) {
    auto* buf = static_cast<uint8_t*>(machine.allocateBuffer(3 * kPage));
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(machine.isSimulatedMemory(buf, 3 * kPage));
    int local = 0;
    EXPECT_FALSE(machine.isSimulatedMemory(&local, sizeof local));
    for (uint64_t page = 0; page < 3; ++page) {
        // Each page is translated on its own, and the 100 bytes from offset 10 end at offset 109,
        // so no transfer leaves its page.
        uint64_t pa = machine.physicalAddress(buf + page * kPage + 10);
        EXPECT_EQ(pa, phys(buf + page * kPage + 10));
        auto* dev = static_cast<uint8_t*>(machine.dmaPointer(pa, 100));
        ASSERT_NE(dev, nullptr);
        // A different value for each page (0xA0 to 0xA2) would expose a transfer that landed on
        // the wrong one.
        std::memset(dev, 0xA0 + static_cast<int>(page), 100);
        EXPECT_EQ(buf[page * kPage + 10], 0xA0 + page);
        EXPECT_EQ(buf[page * kPage + 109], 0xA0 + page);
    }
    EXPECT_TRUE(machine.violations().empty());
}

TEST_F(MemoryTest, DmaOutsideSimulatedMemoryIsAViolation) {
    EXPECT_EQ(machine.dmaPointer(0x10, 8), nullptr);
    // Starts four bytes before the arena's end, so only half of the transfer fits; a range must
    // lie inside as a whole.
    EXPECT_EQ(machine.dmaPointer(0x100000 + machine.config().memoryBytes - 4, 8), nullptr);
    // The second reach is recorded although the machine may already have stopped at the first.
    ASSERT_EQ(machine.violations().size(), 2u);
    EXPECT_EQ(machine.violations()[0].kind, "dma");
    EXPECT_TRUE(machine.stopped());
    machine.clearViolations();
}

TEST_F(MemoryTest, PoolCountsPerOwnerAndInTotal) {
    void* a = machine.createAdapter(64);
    void* b = machine.createAdapter(64);
    PVOID p1, p2, p3;
    StorPortAllocatePool(a, 100, 'A', &p1);
    StorPortAllocatePool(a, 20, 'A', &p2);
    StorPortAllocatePool(b, 7, 'B', &p3);
    // The counts are of bytes asked for, not of rounded blocks: 100 + 20 for one owner, 7 for the
    // other, 127 together.
    EXPECT_EQ(machine.poolBytesOwnedBy(a), 120u);
    EXPECT_EQ(machine.poolBytesOwnedBy(b), 7u);
    EXPECT_EQ(machine.poolStats().liveBytes, 127u);
    EXPECT_EQ(machine.poolStats().liveAllocations, 3u);
    StorPortFreePool(a, p1);
    StorPortFreePool(a, p2);
    StorPortFreePool(b, p3);
    EXPECT_EQ(machine.poolBytesOwnedBy(a), 0u);
    EXPECT_EQ(machine.poolStats().liveBytes, 0u);
    // Unlike the live figures, this total does not go down when blocks are freed.
    EXPECT_EQ(machine.poolStats().totalAllocations, 3u);
}

TEST_F(MemoryTest, FaultPlanFailsTheChosenAllocations) {
    struct Case {
        const char* name;
        PoolFaults faults;
        std::vector<bool> expectOk;  // four allocations of 100 bytes, tags 'a','b','a','b'
    };
    // The plan's fields are the number of the allocation to fail, the tag to fail and a byte
    // budget, with 0 switching a field off. Under the budget of 250, two blocks of 100 fit, while
    // a third would reach 300, so the third and the fourth both fail.
    const Case cases[] = {
        {"third", {3, 0, 0}, {true, true, false, true}},
        {"first", {1, 0, 0}, {false, true, true, true}},
        {"tag", {0, 'b', 0}, {true, false, true, false}},
        {"budget", {0, 0, 250}, {true, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbering starts afresh with each plan: "first" expects its very next allocation to
        // fail, although the case before it has already made four requests.
        machine.poolFaults() = c.faults;
        std::vector<PVOID> got;
        for (int i = 0; i < 4; ++i) {
            PVOID p = reinterpret_cast<PVOID>(1);
            ULONG st = StorPortAllocatePool(nullptr, 100, i % 2 == 0 ? 'a' : 'b', &p);
            EXPECT_EQ(st == STOR_STATUS_SUCCESS, c.expectOk[static_cast<size_t>(i)]) << "allocation " << i;
            if (st == STOR_STATUS_SUCCESS) {
                got.push_back(p);
            } else {
                EXPECT_EQ(p, nullptr);
            }
        }
        // Frees what succeeded, so that no block of this case is still live when the next plan is
        // tried.
        for (PVOID p : got) StorPortFreePool(nullptr, p);
    }
    machine.poolFaults() = {};
    EXPECT_EQ(machine.poolFaults().failNth, 0u);
}

TEST_F(MemoryTest, ZeroTagAndZeroBytesAreServed) {
    PVOID p = nullptr;
    // A request for zero bytes still yields a real block, which has to be freed like any other.
    ASSERT_EQ(StorPortAllocatePool(nullptr, 0, 0, &p), STOR_STATUS_SUCCESS);
    EXPECT_NE(p, nullptr);
    StorPortFreePool(nullptr, p);
    // With nowhere to store the result the call is refused by status, so there is nothing to free.
    EXPECT_EQ(StorPortAllocatePool(nullptr, 8, 0, nullptr), STOR_STATUS_INVALID_PARAMETER);
}

TEST_F(MemoryTest, FreedBlocksAreReused) {
    hbxos::verifierSettings(machine).quarantineLimitBytes = 0;  // else a freed block waits in quarantine first
    PVOID p = nullptr, q = nullptr;
    StorPortAllocatePool(nullptr, 2 * kPage, 'x', &p);
    StorPortFreePool(nullptr, p);
    StorPortAllocatePool(nullptr, 2 * kPage, 'x', &q);
    // No other request came between the free and this allocation of the same size, so it gets the
    // same range.
    EXPECT_EQ(p, q);
    StorPortFreePool(nullptr, q);
}

// A freed block waits in quarantine, its place kept from the next blocks, until the quarantine
// is given back: then its range is free again and merges with its neighbours.
TEST_F(MemoryTest, AReleasedQuarantineGivesTheFreedRangesBack) {
    PVOID p = nullptr, q = nullptr, r = nullptr;
    ASSERT_EQ(StorPortAllocatePool(nullptr, 2 * kPage, 'x', &p), STOR_STATUS_SUCCESS);
    StorPortFreePool(nullptr, p);
    ASSERT_EQ(StorPortAllocatePool(nullptr, 2 * kPage, 'x', &q), STOR_STATUS_SUCCESS);
    EXPECT_NE(p, q) << "the freed block is still in quarantine";
    // Now both blocks are in quarantine, and the release below has two ranges to give back.
    StorPortFreePool(nullptr, q);
    machine.releaseQuarantine();
    ASSERT_EQ(StorPortAllocatePool(nullptr, 2 * kPage, 'x', &r), STOR_STATUS_SUCCESS);
    EXPECT_EQ(r, p) << "the first fit is the first freed block's range again";
    StorPortFreePool(nullptr, r);
}

}  // namespace

namespace {

TEST_F(MemoryTest, RegisteredStaticsTranslateAndTakeDma) {
    static uint8_t statics[3 * 4096 + 100];
    // Registers from 5 bytes into the array, so the range's start and length are not whole pages.
    uint64_t pa = machine.registerStaticMemory(statics + 5, sizeof statics - 5);
    EXPECT_EQ(phys(statics + 5), pa);
    EXPECT_EQ(phys(statics + 5 + 2 * kPage), pa + 2 * kPage) << "contiguous over the range";
    EXPECT_GE(pa, 0x100000 + machine.config().memoryBytes) << "above the arena";
    auto* dev = static_cast<uint8_t*>(machine.dmaPointer(pa + 7, 16));
    // 5 bytes skipped at registration plus 7 into the range make offset 12: the device gets the
    // static's own bytes, not a copy.
    ASSERT_EQ(dev, statics + 12);
    // The transfer begins 8 bytes before the range's end and asks for 16. The refusal is also
    // recorded as a violation, hence the clearing that follows.
    EXPECT_EQ(machine.dmaPointer(pa + sizeof statics - 5 - 8, 16), nullptr) << "past the range";
    machine.clearViolations();
    // Takes the same start address that was registered; after that the bytes no longer count as
    // simulated memory.
    machine.unregisterStaticMemory(statics + 5);
    EXPECT_FALSE(machine.isSimulatedMemory(statics + 5, 1));
}

}  // namespace
