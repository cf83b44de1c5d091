// The engine's memory: bump areas, RaidDev blocks and page pools with their
// ordered waiters.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "hw/media/SplitMix64.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"

namespace enginetest {
namespace {

constexpr ULONG kPage = 4096;

// A page request and the grants it saw.
struct PageRequest {
    MemorySetReq req{};
    int grants = 0;
    PKTHREAD grantThread = nullptr;
    explicit PageRequest(LONG pages) {
        req.pageCount = pages;
        // The grant event carries this object's address, so a request that is copied or moved must
        // have its event bound again, or the grant is counted on the wrong object.
        req.grant = QobEvent{&PageRequest::granted, this, 0};
    }
    static void granted(void* self, ULONG_PTR) {
        auto* r = static_cast<PageRequest*>(self);
        ++r->grants;
        r->grantThread = KeGetCurrentThread();
    }
    // Follows the held chain for at most pageCount steps, so a damaged chain cannot loop for ever.
    // A chain that ends early gives a shorter list, which the size checks then catch.
    std::vector<UCHAR*> pages() const {
        std::vector<UCHAR*> chain;
        UCHAR* p = req.heldPages;
        for (LONG i = 0; i < req.pageCount && p != nullptr; ++i) {
            chain.push_back(p);
            p = nextPage(p);
        }
        return chain;
    }
};

class EngineMemoryTest : public HarnessTest {
protected:
    // An engine whose page pool 0 holds `pages` pages of a test buffer.
    MemorySet& poolOf(ULONG pages) {
        engine_ = &startEngine();
        // One page more than asked for, because the pool is given a start 8 bytes into the buffer
        // and rounds it up to the next page. For 6 pages, 7 are allocated and the pool begins at
        // buffer_ + 4096.
        buffer_ = static_cast<UCHAR*>(m().allocateBuffer(static_cast<size_t>(pages + 1) * kPage, kPage));
        MemorySet::createFreeMemBlockList(engine_->memoryMgr, 0, buffer_ + 8, pages);
        return *engine_->memoryMgr->pagePools[0];
    }
    // Page requests run on the worker, as every engine user runs them.
    MemoryGrant get(MemorySet& pool, PageRequest& r, bool postGrant = false, bool front = false) {
        MemoryGrant result = MemoryGrant::Refused;
        harness().runOnWorker([&] { result = pool.getFreeMemoryBlocks(&r.req, postGrant, front); });
        return result;
    }
    void release(MemorySet& pool, PageRequest& r, const MemoryReleasePart* part = nullptr) {
        harness().runOnWorker([&] { pool.releaseMemoryBlocks(&r.req, part); });
        // Lets the worker finish whatever the release set off, so that callers can read the grant
        // counts at once.
        harness().settle();
    }
    static size_t freeListLength(const MemorySet& pool) {
        size_t n = 0;
        // The bound lets the count reach totalPages + 1 and no further: a list with a cycle gives
        // a wrong length instead of a hang.
        for (UCHAR* p = pool.freeList; p != nullptr && n <= pool.totalPages; p = nextPage(p)) ++n;
        return n;
    }

    RaidQob* engine_ = nullptr;
    UCHAR* buffer_ = nullptr;
};

TEST_F(EngineMemoryTest, APoolChainsItsPagesLowestFirst) {
    MemorySet& pool = poolOf(6);
    const UCHAR* first = buffer_ + kPage;  // the start rounded up to a page
    ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer_) % kPage, 0u);
    EXPECT_EQ(pool.firstPage, first);
    // lastPage is the start of the last page, not the end of the pool, hence five pages on and not
    // six.
    EXPECT_EQ(pool.lastPage, first + 5 * kPage);
    EXPECT_EQ(pool.totalPages, 6u);
    EXPECT_EQ(pool.freePages, 6u);
    EXPECT_EQ(pool.totalPagesCopy, 6u);
    EXPECT_EQ(pool.oneThird, 2u);
    EXPECT_EQ(pool.size, 6u * kPage);
    UCHAR* p = pool.freeList;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(p, first + i * kPage);
        p = nextPage(p);
    }
    EXPECT_EQ(p, nullptr);
    // Each filled pool takes its place in the page numbering after the others.
    const ULONG64 pool1Pages = engine_->memoryMgr->pagePools[kNonCachedPagePool]->totalPages;
    // Every page takes 8 units of the map. The engine's start has already filled the other pool,
    // so with N pages there this one begins at 8N and the map grows to 8(N + 6).
    EXPECT_EQ(pool.pageMapBase, pool1Pages * 8);
    EXPECT_EQ(engine_->memoryMgr->pageMapSize, (pool1Pages + 6) * 8);
}

TEST_F(EngineMemoryTest, ThePageCountIsKeptIn20Bits) {
    engine_ = &startEngine();
    buffer_ = static_cast<UCHAR*>(m().allocateBuffer(4 * kPage, kPage));
    // The count is 1048579, and its low 20 bits are 3. The four pages of the buffer are therefore
    // enough; they would not be if the full count were used.
    MemorySet::createFreeMemBlockList(engine_->memoryMgr, 0, buffer_, (1u << 20) + 3);
    EXPECT_EQ(engine_->memoryMgr->pagePools[0]->totalPages, 3u);
    EXPECT_EQ(freeListLength(*engine_->memoryMgr->pagePools[0]), 3u);
}

TEST_F(EngineMemoryTest, AnEmptyPoolReportsOnceAndRefusesWhatItCanNeverGive) {
    engine_ = &startEngine();
    // Drops the lines logged while the engine started, so the count below covers only this call.
    clearTraceLines();
    MemorySet::createFreeMemBlockList(engine_->memoryMgr, 0, nullptr, 0);
    MemorySet& pool = *engine_->memoryMgr->pagePools[0];
    EXPECT_EQ(countTraces("MemorySet::createFreeMemBlockList: No memory available for MemorySet PagePool !!!"), 1u);
    PageRequest one(1);
    EXPECT_EQ(get(pool, one), MemoryGrant::Refused);
    EXPECT_FALSE(pool.isWaiting(&one.req)) << "never left waiting for ever";
    // Asking for no pages succeeds even on an empty pool: the callback still runs once, with a
    // null chain.
    PageRequest none(0);
    EXPECT_EQ(get(pool, none), MemoryGrant::Granted);
    EXPECT_EQ(none.grants, 1);
    EXPECT_EQ(none.req.heldPages, nullptr);
}

TEST_F(EngineMemoryTest, ARequestLargerThanThePoolIsRefused) {
    MemorySet& pool = poolOf(4);
    // Five pages can never come free in a pool of four, so queueing the request would leave it
    // waiting for ever. It is refused at once, without a callback and without taking a page.
    PageRequest big(5);
    EXPECT_EQ(get(pool, big), MemoryGrant::Refused);
    EXPECT_EQ(big.grants, 0);
    EXPECT_FALSE(pool.isWaiting(&big.req));
    EXPECT_EQ(pool.freePages, 4u);
    const TraceLine* line = findTrace("MemorySet::getFreeMemoryBlocks: attempt to alloc 5 pages (MemorySet has 4 total)");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 2u);
    EXPECT_FALSE(aborted()) << "the assertion is a conditional check";
    // The flag changes only whether the failed check also aborts the engine; the request is
    // refused and logged either way.
    engineGlobals().conditionalChecksForRelease = 1;
    EXPECT_EQ(get(pool, big), MemoryGrant::Refused);
    EXPECT_TRUE(aborted());
    // The engine has already aborted at this point, so only the answer can be checked for the
    // negative count.
    PageRequest negative(-1);
    EXPECT_EQ(get(pool, negative), MemoryGrant::Refused);
}

TEST_F(EngineMemoryTest, GrantsRunAtOnceOrThroughTheWorker) {
    MemorySet& pool = poolOf(8);
    PageRequest now(3);
    PKTHREAD worker = nullptr;
    harness().runOnWorker([&] {
        // Kept to show below that a posted grant runs on the same worker thread.
        worker = KeGetCurrentThread();
        EXPECT_EQ(pool.getFreeMemoryBlocks(&now.req, false, false), MemoryGrant::Granted);
        EXPECT_EQ(now.grants, 1) << "called inside the request";
    });
    const std::vector<UCHAR*> chain = now.pages();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], pool.firstPage);
    // The granted pages are cut off from the free list. If the third still pointed at the fourth,
    // a holder walking its chain would run into free pages.
    EXPECT_EQ(nextPage(chain[2]), nullptr) << "the held chain ends with its last page";
    EXPECT_EQ(pool.freePages, 5u);
    EXPECT_EQ(pool.freeList, pool.firstPage + 3 * kPage);

    // With postGrant set the pages are taken at once but the callback waits until the worker has
    // finished its current work, so the caller can complete its own state before the grant is
    // seen.
    PageRequest later(2);
    harness().runOnWorker([&] {
        EXPECT_EQ(pool.getFreeMemoryBlocks(&later.req, true, false), MemoryGrant::Granted);
        EXPECT_EQ(later.grants, 0) << "posted, not called";
    });
    harness().settle();
    EXPECT_EQ(later.grants, 1);
    EXPECT_EQ(later.grantThread, worker);
}

TEST_F(EngineMemoryTest, AWaiterQueuedAtTheFrontIsServedFirst) {
    MemorySet& pool = poolOf(4);
    PageRequest holder(4), older(2), newer(2);
    ASSERT_EQ(get(pool, holder), MemoryGrant::Granted);
    EXPECT_EQ(get(pool, older), MemoryGrant::Queued);
    // The last argument puts this request ahead of the one already waiting.
    EXPECT_EQ(get(pool, newer, false, true), MemoryGrant::Queued);
    EXPECT_EQ(pool.waitersHead, &newer.req);
    EXPECT_EQ(pool.waitersTail, &older.req);

    // A part names the last page to give back and the number of pages up to it: here the first two
    // of the four. They are just enough for the front waiter, and the older one is served by the
    // holder's remaining two.
    MemoryReleasePart two{holder.pages()[1], 2};
    release(pool, holder, &two);
    EXPECT_EQ(newer.grants, 1);
    EXPECT_EQ(older.grants, 0);
    EXPECT_TRUE(pool.isWaiting(&older.req));
    release(pool, holder);
    EXPECT_EQ(older.grants, 1);
    EXPECT_EQ(pool.waitersHead, nullptr);
}

// A waiter that does not fit is passed over once, and smaller ones behind it may be served. From
// its second miss on the scan stops at it, so pages gather until it fits and a stream of small
// requests cannot starve it.
TEST_F(EngineMemoryTest, ALargeWaiterIsOvertakenOnceNotTwice) {
    MemorySet& pool = poolOf(10);
    PageRequest holderA(4), holderB(4), holderC(2);
    ASSERT_EQ(get(pool, holderA), MemoryGrant::Granted);
    ASSERT_EQ(get(pool, holderB), MemoryGrant::Granted);
    ASSERT_EQ(get(pool, holderC), MemoryGrant::Granted);
    // The holders have 4 + 4 + 2 of the 10 pages, so nothing is free and all four requests must
    // wait, in this order.
    PageRequest first(6), second(5), third(2), fourth(1);
    for (PageRequest* r : {&first, &second, &third, &fourth}) ASSERT_EQ(get(pool, *r), MemoryGrant::Queued);

    // Two pages free: enough for the third, not for the first two.
    release(pool, holderC);
    EXPECT_EQ(first.req.skipCount, 1u);
    EXPECT_EQ(second.req.skipCount, 1u);
    EXPECT_EQ(third.grants, 1);
    EXPECT_EQ(fourth.grants, 0) << "no page left for it";
    EXPECT_EQ(fourth.req.skipCount, 1u);

    // Still not enough for the first: the scan stops at it, so the fourth,
    // which would fit, is not served.
    MemoryReleasePart one{holderA.pages()[0], 1};
    release(pool, holderA, &one);
    EXPECT_EQ(first.req.skipCount, 2u);
    EXPECT_EQ(second.req.skipCount, 1u);
    EXPECT_EQ(fourth.grants, 0);
    EXPECT_EQ(pool.freePages, 1u);

    // Four free pages are still too few: the scan stops at the first again.
    release(pool, holderA);
    // The three pages holderA still had join the free one, which makes 4 of the 6 needed.
    EXPECT_EQ(first.grants, 0);
    EXPECT_EQ(first.req.skipCount, 3u);
    // Eight are enough for it; the second, which does not fit the two left,
    // stops the scan in turn.
    release(pool, holderB);
    // 8 free pages less the 6 granted leave 2. The fourth needs only one, but the second has now
    // missed twice and holds it back.
    EXPECT_EQ(first.grants, 1);
    EXPECT_EQ(pool.freePages, 2u);
    EXPECT_EQ(second.req.skipCount, 2u);
    EXPECT_EQ(fourth.grants, 0);
    // The third's two pages bring the free count to 4, one short of what the second needs, so the
    // fourth keeps waiting as well.
    release(pool, third);
    EXPECT_EQ(second.grants, 0);
    EXPECT_EQ(fourth.grants, 0);
    // Six more pages make 10: the second takes 5, the fourth takes 1, and 4 stay free.
    release(pool, first);
    EXPECT_EQ(second.grants, 1);
    EXPECT_EQ(fourth.grants, 1);
    EXPECT_EQ(pool.freePages, 4u);
    EXPECT_EQ(pool.waitersHead, nullptr);
}

TEST_F(EngineMemoryTest, APartialReleaseKeepsTheRestInOrder) {
    MemorySet& pool = poolOf(8);
    PageRequest r(5);
    ASSERT_EQ(get(pool, r), MemoryGrant::Granted);
    const std::vector<UCHAR*> chain = r.pages();
    // The part names an address inside the last page it gives back.
    MemoryReleasePart part{chain[1] + 100, 2};
    // Three pages were free and two come back, which makes five; the request keeps the last three
    // of its chain.
    release(pool, r, &part);
    EXPECT_EQ(r.req.pageCount, 3);
    EXPECT_EQ(r.pages(), (std::vector<UCHAR*>{chain[2], chain[3], chain[4]}));
    EXPECT_EQ(pool.freePages, 5u);
    EXPECT_EQ(pool.freeList, chain[0]) << "the run goes back in one piece, at the front";
    EXPECT_EQ(nextPage(chain[0]), chain[1]);
    EXPECT_EQ(freeListLength(pool), 5u);

    // The remaining three are pushed one after another, so their order is reversed and the last
    // one held heads the free list. Code that relies on the order of pages must not expect a full
    // release to restore it.
    release(pool, r);
    EXPECT_EQ(r.req.pageCount, 0);
    EXPECT_EQ(r.req.heldPages, nullptr);
    EXPECT_EQ(pool.freePages, 8u);
    EXPECT_EQ(pool.freeList, chain[4]) << "a full release pushes page by page";
}

TEST_F(EngineMemoryTest, APartNotHeldByTheRequestChangesNothing) {
    MemorySet& pool = poolOf(4);
    PageRequest a(2), b(2);
    ASSERT_EQ(get(pool, a), MemoryGrant::Granted);
    ASSERT_EQ(get(pool, b), MemoryGrant::Granted);
    // The part names a page held by the other request. This aborts the engine even with
    // conditionalChecksForRelease off, and neither the request nor the pool's free count changes.
    MemoryReleasePart foreign{b.pages()[0], 1};
    release(pool, a, &foreign);
    EXPECT_TRUE(aborted());
    EXPECT_EQ(a.req.pageCount, 2);
    EXPECT_EQ(pool.freePages, 0u);
}

// Pages are neither lost nor doubled whatever the sequence of grants, waits
// and full or partial releases.
TEST_F(EngineMemoryTest, PagesAreConservedAcrossARandomRun) {
    // Twelve requests of up to 8 pages can ask for far more than 24, so the run makes some of them
    // wait; none asks for more than the pool has, so none is refused.
    constexpr ULONG kPages = 24;
    MemorySet& pool = poolOf(kPages);
    // A fixed seed makes a failing run repeat step for step.
    hbxhw::media::SplitMix64 rng(7);
    // Held by pointer so that their addresses stay put: the pool's waiter list and the grant
    // events both refer to the requests in place.
    std::vector<std::unique_ptr<PageRequest>> requests;
    for (int i = 0; i < 12; ++i) requests.push_back(std::make_unique<PageRequest>(0));
    // Checks that every page is in exactly one place, either in one request's chain or on the free
    // list, and that the two counts add up to the whole pool.
    auto check = [&](int step) {
        std::set<UCHAR*> seen;
        size_t held = 0;
        for (const auto& r : requests) {
            for (UCHAR* p : r->pages()) {
                EXPECT_TRUE(seen.insert(p).second) << "page held twice at step " << step;
                EXPECT_GE(p, pool.firstPage);
                EXPECT_LE(p, pool.lastPage);
                EXPECT_EQ((p - pool.firstPage) % kPage, 0);
            }
            // A waiter's pageCount is what it asks for, not what it has, so it must not be counted
            // as held.
            if (r->grants > 0 && !pool.isWaiting(&r->req)) held += r->req.pageCount;
        }
        for (UCHAR* p = pool.freeList; p != nullptr; p = nextPage(p)) {
            EXPECT_TRUE(seen.insert(p).second) << "free page also held at step " << step;
        }
        EXPECT_EQ(freeListLength(pool), pool.freePages) << "step " << step;
        EXPECT_EQ(pool.freePages + held, kPages) << "step " << step;
    };
    for (int step = 0; step < 400; ++step) {
        PageRequest& r = *requests[rng.below(requests.size())];
        const bool holding = r.grants > 0 && r.req.pageCount > 0 && !pool.isWaiting(&r.req);
        // A queued request is linked into the pool's waiter list, so it can be neither released
        // nor overwritten until a later release serves it.
        if (pool.isWaiting(&r.req)) continue;
        if (!holding) {
            r = PageRequest(static_cast<LONG>(1 + rng.below(8)));
            // The assignment copied the event of a temporary object, so its target is set again to
            // the request that stays.
            r.req.grant = QobEvent{&PageRequest::granted, &r, 0};
            get(pool, r, rng.below(2) == 0, rng.below(4) == 0);
            // The grant may have been posted, and the check below needs it to have run.
            harness().settle();
        } else if (rng.below(2) == 0 && r.req.pageCount > 1) {
            const std::vector<UCHAR*> chain = r.pages();
            // Between 1 and one less than the number held, so a partial release always leaves the
            // request at least one page. With 5 held, n is 1 to 4 and the part ends at the nth
            // page.
            const ULONG n = static_cast<ULONG>(1 + rng.below(chain.size() - 1));
            MemoryReleasePart part{chain[n - 1], n};
            release(pool, r, &part);
        } else {
            release(pool, r);
            r.grants = 0;
        }
        check(step);
    }
    EXPECT_FALSE(aborted());
}

TEST_F(EngineMemoryTest, FillPageListsMovesHeldPagesIntoTheLists) {
    MemorySet& pool = poolOf(6);
    PageRequest r(5);
    ASSERT_EQ(get(pool, r), MemoryGrant::Granted);
    const std::vector<UCHAR*> chain = r.pages();
    ULONG64 firstList[2] = {};
    // The second list lives 64 bytes into the last page the first one placed.
    MemoryPageListEntry entries[2] = {{firstList, 2}, {reinterpret_cast<ULONG64*>(uintptr_t{64}), 3}};
    // The first entry takes two pages and the second three, all five that are held. The second
    // list address is an offset into the page placed last, so it becomes chain[1] + 64, and that
    // list is stored inside a page the request held.
    r.req.fillPageLists(entries, 2);
    EXPECT_EQ(firstList[0], reinterpret_cast<uintptr_t>(chain[0]));
    EXPECT_EQ(firstList[1], reinterpret_cast<uintptr_t>(chain[1]));
    ASSERT_EQ(entries[1].list, reinterpret_cast<ULONG64*>(chain[1] + 64)) << "the entry is updated";
    EXPECT_EQ(entries[1].list[0], reinterpret_cast<uintptr_t>(chain[2]));
    EXPECT_EQ(entries[1].list[2], reinterpret_cast<uintptr_t>(chain[4]));
    // The pages now belong to the lists: the request keeps no trace of them, and releasing it
    // would give nothing back.
    EXPECT_EQ(r.req.pageCount, 0);
    EXPECT_EQ(r.req.heldPages, nullptr);
}

// ---------------------------------------------------------------- RaidDev blocks

TEST_F(EngineMemoryTest, RaidDevBlocksCycleAndBoundTheirAllocations) {
    RaidQob& engine = startEngine();
    MemoryMgr& mgr = *engine.memoryMgr;
    EXPECT_EQ(mgr.freeRaidDevBlocks(), 4u);
    RaidDevMemoryBlock* block = mgr.takeRaidDevBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mgr.freeRaidDevBlocks(), 3u);
    // The first and last payload bytes are looked at to see that a block is handed out zeroed over
    // its whole length.
    EXPECT_EQ(block->payload[0], 0);
    EXPECT_EQ(block->payload[kRaidDevBlockPayloadBytes - 1], 0);

    // The budget of 64 bytes is used up exactly: 20 rounds up to 24, and 40 more make 64. Even a
    // single byte after that is refused.
    mgr.beginRaidDevBlock(block, 64);
    EXPECT_EQ(engine.memory.mode, MemoryAllocator::kModeRaidDevBlock);
    void* a = MemoryMgr::memAlloc(&engine, 20);
    void* b = MemoryMgr::memAlloc(&engine, 40);
    EXPECT_EQ(a, block->payload);
    EXPECT_EQ(b, block->payload + 24) << "8-byte units";
    EXPECT_EQ(MemoryMgr::memAlloc(&engine, 1), nullptr) << "never past the budget, checks off";
    EXPECT_FALSE(aborted());
    engineGlobals().conditionalChecksForRelease = 1;
    EXPECT_EQ(MemoryMgr::memAlloc(&engine, 1), nullptr);
    EXPECT_TRUE(aborted());
    EXPECT_NE(findTrace("MemoryMgr::memAlloc: Out of space in RaidDevMemory!!!"), nullptr);
    mgr.endRaidDevBlock();
    // Ending the block sends later allocations back to the cached area, so each begin needs its
    // end before anything else allocates.
    EXPECT_EQ(engine.memory.mode, MemoryAllocator::kModeCached);
    EXPECT_EQ(MemoryMgr::memAlloc(&engine, 8), nullptr) << "the cached area is closed";

    mgr.beginRaidDevBlock(block, 1u << 30);
    EXPECT_EQ(mgr.blockRemaining, static_cast<LONG>(kRaidDevBlockPayloadBytes)) << "no budget beyond the payload";
    mgr.endRaidDevBlock();
    mgr.freeRaidDevBlock(block);
    EXPECT_EQ(mgr.freeRaidDevBlocks(), 4u);
    // All four blocks are out after this loop; one more request gets null at once instead of
    // waiting.
    for (int i = 0; i < 4; ++i) ASSERT_NE(mgr.takeRaidDevBlock(), nullptr);
    EXPECT_EQ(mgr.takeRaidDevBlock(), nullptr);
}

TEST_F(EngineMemoryTest, BumpSizesRoundToEightAndNeverWrap) {
    ULONG rounded = 0;
    EXPECT_TRUE(MemoryAllocator::roundSize(1, &rounded));
    EXPECT_EQ(rounded, 8u);
    // This is the largest multiple of 8 that 32 bits can hold. One byte more would round up to
    // 2^32 and wrap to 0, so the rounding reports failure instead.
    EXPECT_TRUE(MemoryAllocator::roundSize(0xFFFFFFF8u, &rounded));
    EXPECT_EQ(rounded, 0xFFFFFFF8u);
    EXPECT_FALSE(MemoryAllocator::roundSize(0xFFFFFFF9u, &rounded));

    UCHAR area[64];
    MemoryAllocator memory{};
    memory.setAreas(area, 40, area + 40, 24);
    // 33 rounds up to 40, which fills the cached area, and the next byte is refused although the
    // area behind it still has room.
    EXPECT_EQ(memory.newCached(33), area);
    EXPECT_EQ(memory.cachedUsed, 40u);
    EXPECT_EQ(memory.newCached(1), nullptr);
    // The size cannot be rounded without wrapping, so nothing is taken, and the 24 bytes asked for
    // next still fit exactly.
    EXPECT_EQ(memory.newNonCached(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(memory.newNonCached(24), area + 40);
    EXPECT_EQ(memory.nonCachedUsed, 24u);
    // A size without an address gives no memory: the null start is checked, not only the bytes
    // left.
    memory.setAreas(nullptr, 100, nullptr, 100);
    EXPECT_EQ(memory.newCached(8), nullptr) << "an area that was never given";
}

}  // namespace
}  // namespace enginetest
