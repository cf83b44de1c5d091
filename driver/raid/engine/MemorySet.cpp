/*
 * Keeps pools of 4 KiB pages whose free and held chains run through the first 8 bytes of the pages
 * themselves, so a page's link lasts only until its holder overwrites it. A request takes its
 * pages as one run from the head of the free list, or waits in a doubly linked queue of requests.
 * A release puts pages back and then walks that queue, sending each waiter that fits through the
 * normal grant path again. Nothing here takes a lock, so calls on one pool must not overlap.
 */
#include "raid/engine/MemorySet.h"

#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"

namespace {

// Clears the low 12 bits: 0x5FF8 gives 0x5000.
UCHAR* pageOf(const void* address) {
    return reinterpret_cast<UCHAR*>(reinterpret_cast<ULONG_PTR>(address) & ~static_cast<ULONG_PTR>(kMemoryPageMask));
}

// Moves up to the next page boundary: 0x5001 gives 0x6000, while 0x5000 stays.
UCHAR* roundUpToPage(void* address) {
    return reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(address) + kMemoryPageMask) &
                                    ~static_cast<ULONG_PTR>(kMemoryPageMask));
}

}  // namespace

void MemorySet::createFreeMemBlockList(MemoryMgr* manager, ULONG poolIndex, void* address, ULONG pages) {
    if (manager == nullptr || poolIndex >= kMemoryPagePools || manager->pagePools[poolIndex] == nullptr) {
        return;
    }
    MemorySet* pool = manager->pagePools[poolIndex];
    // The byte size is a 32-bit figure, so the page count is kept modulo 2^20.
    const ULONG bytes = pages * kMemoryPageBytes;
    // For example, 0x100001 pages multiply to 4096 bytes in 32 bits, so total is 1.
    const ULONG total = bytes / kMemoryPageBytes;
    pool->base = static_cast<UCHAR*>(address);
    pool->size = bytes;
    pool->totalPages = total;
    pool->freePages = total;
    pool->totalPagesCopy = total;
    pool->oneThird = static_cast<ULONG>(static_cast<LONG>(total) / 3);
    pool->reserved = 0;
    // The total is not lowered for bytes skipped by rounding, so an unaligned region must have
    // room for them beyond its pages.
    pool->firstPage = roundUpToPage(address);
    pool->freeList = nullptr;
    pool->lastPage = pool->firstPage;
    if (total == 0) {
        host::logPrint(3, "MemorySet::createFreeMemBlockList: No memory available for MemorySet PagePool !!!");
    } else {
        pool->lastPage = pool->firstPage + static_cast<ULONG_PTR>(total - 1) * kMemoryPageBytes;
        UCHAR* higher = nullptr;
        // Linking from the last page down leaves the list in ascending address order. The loop
        // ends only on reaching firstPage, so an empty pool must not enter it.
        for (UCHAR* page = pool->lastPage;; page -= kMemoryPageBytes) {
            setNextPage(page, higher);
            higher = page;
            if (page == pool->firstPage) {
                break;
            }
        }
        pool->freeList = pool->firstPage;
    }
    // Each page takes 8 bytes of a map shared by the pools: if the first pool filled has 100 pages
    // and starts at 0, the next starts at 800.
    pool->pageMapBase = manager->pageMapSize;
    manager->pageMapSize += static_cast<ULONG64>(total) * 8;
}

MemoryGrant MemorySet::getFreeMemoryBlocks(MemorySetReq* request, bool postGrant, bool queueAtFront) {
    // A negative count turns into a huge unsigned one and is refused below.
    const ULONG wanted = static_cast<ULONG>(request->pageCount);
    if (wanted > totalPages) {
        // No release can ever satisfy it: waiting would be for ever.
        host::logPrint(2, "MemorySet::getFreeMemoryBlocks: attempt to alloc %d pages (MemorySet has %d total)",
                       static_cast<int>(request->pageCount), static_cast<int>(totalPages));
        if (engineGlobals().conditionalChecksForRelease != 0) {
            qobAbort(kQobAbortEngineCheck);
        }
        return MemoryGrant::Refused;
    }
    if (wanted > freePages) {
        // Skips are counted afresh each time the request joins the queue.
        request->skipCount = 0;
        enqueue(request, queueAtFront);
        return MemoryGrant::Queued;
    }
    // With free pages A-B-C-D and two wanted, the request holds A-B and the free list starts at C.
    // A request for no pages is granted with an empty chain.
    request->heldPages = wanted != 0 ? freeList : nullptr;
    UCHAR* page = freeList;
    UCHAR* last = nullptr;
    for (ULONG i = 0; i < wanted; ++i) {
        last = page;
        page = nextPage(page);
    }
    if (last != nullptr) {
        setNextPage(last, nullptr);
    }
    freeList = page;
    freePages -= wanted;
    // The free list and count are final before the callback runs, since it may call back into this
    // pool.
    grant(request, postGrant);
    return MemoryGrant::Granted;
}

void MemorySet::grant(MemorySetReq* request, bool postGrant) {
    if (request->grant.callback == nullptr) {
        return;
    }
    if (postGrant) {
        manager->engine->eventQueue().post(request->grant);
    } else {
        request->grant.callback(request->grant.argument1, request->grant.argument2);
    }
}

void MemorySet::releaseMemoryBlocks(MemorySetReq* request, const MemoryReleasePart* part) {
    if (part != nullptr) {
        // Any address inside the last page will do, not just its start.
        UCHAR* lastReleased = pageOf(part->lastPage);
        ULONG count = 0;
        UCHAR* page = request->heldPages;
        while (page != nullptr) {
            ++count;
            if (page == lastReleased) {
                break;
            }
            page = nextPage(page);
        }
        // Nothing has been changed yet, so the request keeps its pages and no waiter is served.
        if (page == nullptr) {
            host::logPrint(2, "MemorySet::releaseMemoryBlocks: page %p is not held by the request", lastReleased);
            qobAbort(kQobAbortEngineCheck);
            return;
        }
        if (count != part->pageCount && engineGlobals().conditionalChecksForRelease != 0) {
            host::logPrint(2, "MemorySet::releaseMemoryBlocks: release of %lu pages names %lu",
                           static_cast<unsigned long>(part->pageCount), static_cast<unsigned long>(count));
            qobAbort(kQobAbortEngineCheck);
        }
        // The released run goes back in one piece; the pool counts what it
        // really got back, so that no page is ever counted twice or lost.
        UCHAR* rest = nextPage(lastReleased);
        // The rest of the chain had to be read before this link is overwritten. If A-B-C is held
        // and B is the last page released, A-B goes in front of the free list and C stays held.
        setNextPage(lastReleased, freeList);
        freeList = request->heldPages;
        request->heldPages = rest;
        freePages += count;
        request->pageCount -= static_cast<LONG>(count);
    } else {
        // Pages are pushed one at a time, so a held chain A-B returns as B-A. The next link is
        // saved before the push replaces it.
        UCHAR* page = request->heldPages;
        ULONG count = 0;
        while (page != nullptr && count < static_cast<ULONG>(request->pageCount)) {
            UCHAR* next = nextPage(page);
            setNextPage(page, freeList);
            freeList = page;
            page = next;
            ++count;
        }
        freePages += count;
        request->heldPages = nullptr;
        request->pageCount = 0;
    }
    serveWaiters();
}

void MemorySet::serveWaiters() {
    MemorySetReq* waiter = waitersHead;
    while (waiter != nullptr) {
        MemorySetReq* following = waiter->next;
        // Say requests for 5 and 2 pages wait. With 3 free, the first is skipped once and the
        // second is served; if the next release leaves 4 free, the first is skipped again and the
        // walk stops there.
        if (static_cast<ULONG>(waiter->pageCount) > freePages) {
            // A large request may be overtaken by smaller ones once, not
            // twice: on its second skip nobody behind it is served.
            if (++waiter->skipCount > 1) {
                return;
            }
        } else {
            // The waiter must leave the queue first, as the grant path does not unlink it. Its
            // pages fit, so it cannot be queued again, and posting the grant keeps its callback
            // from changing the queue during this walk.
            unlink(waiter);
            getFreeMemoryBlocks(waiter, true, false);
        }
        waiter = following;
    }
}

void MemorySet::enqueue(MemorySetReq* request, bool atFront) {
    if (atFront) {
        request->prev = nullptr;
        request->next = waitersHead;
        if (waitersHead != nullptr) {
            waitersHead->prev = request;
        } else {
            waitersTail = request;
        }
        waitersHead = request;
    } else {
        request->next = nullptr;
        request->prev = waitersTail;
        if (waitersTail != nullptr) {
            waitersTail->next = request;
        } else {
            waitersHead = request;
        }
        waitersTail = request;
    }
}

// The request must be on this queue: null links are read as being at its head or tail.
void MemorySet::unlink(MemorySetReq* request) {
    if (request->prev != nullptr) {
        request->prev->next = request->next;
    } else {
        waitersHead = request->next;
    }
    if (request->next != nullptr) {
        request->next->prev = request->prev;
    } else {
        waitersTail = request->prev;
    }
    request->next = nullptr;
    request->prev = nullptr;
}

bool MemorySet::isWaiting(const MemorySetReq* request) const {
    for (const MemorySetReq* w = waitersHead; w != nullptr; w = w->next) {
        if (w == request) {
            return true;
        }
    }
    return false;
}

void MemorySetReq::fillPageLists(MemoryPageListEntry* entries, ULONG count) {
    UCHAR* lastPlaced = nullptr;
    for (ULONG i = 0; i < count; ++i) {
        MemoryPageListEntry& entry = entries[i];
        const ULONG_PTR where = reinterpret_cast<ULONG_PTR>(entry.list);
        // A small value is an offset into the page placed last, so a list can live inside a page
        // that was itself just handed out. An entry with offset 16 and two pages fills bytes 16 to
        // 31 of that page. The resolved pointer is stored back into the entry.
        if (where < kMemoryPageBytes && lastPlaced != nullptr) {
            entry.list = reinterpret_cast<ULONG64*>(lastPlaced + where);
        }
        for (ULONG n = 0; n < entry.pages && heldPages != nullptr; ++n) {
            UCHAR* page = heldPages;
            // The link is read before the page is placed, because a later list may overwrite its
            // first 8 bytes. If the chain runs out, the remaining slots are left unwritten.
            heldPages = nextPage(page);
            entry.list[n] = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(page));
            lastPlaced = page;
            // Keeps the count in step with the chain, so a later release returns only pages still
            // held.
            --pageCount;
        }
    }
}
