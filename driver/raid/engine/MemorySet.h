// Pools of 4 KiB pages for the engine's run-time buffers (parity, migration,
// caches, logs), with an ordered queue of page requests that wait. Pages go
// back to their pool; the memory never goes back to the host.
#pragma once

#include <string.h>

#include "nt/types.h"
#include "raid/engine/QobEvent.h"

class MemoryMgr;

constexpr ULONG kMemoryPageBytes = 4096;
constexpr ULONG kMemoryPageMask = kMemoryPageBytes - 1;
constexpr ULONG kMemorySetMaxPages = 0xFFFFF;  // the page count is kept in 20 bits

// One entry of the page lists a request's pages are moved into: where the
// list is (below 4096: an offset into the last page the previous entry
// placed) and how many page addresses it takes.
struct MemoryPageListEntry {
    ULONG64* list;
    ULONG pages;
};

// A partial release: the page holding `lastPage` is the last one given back
// (the held chain is returned from its head up to and including that page).
struct MemoryReleasePart {
    void* lastPage;
    ULONG pageCount;
};

// A page request, embedded in the object that needs pages.
struct MemorySetReq {
    MemorySetReq* next;
    MemorySetReq* prev;
    QobEvent grant;      // run (or posted) when the pages are granted
    ULONG skipCount;     // releases that could not satisfy it while it waited
    UCHAR* heldPages;    // first held page; each page's first 8 bytes link the next
    LONG pageCount;      // wanted before the grant, still held after it

    // Writes held page addresses into the entries' lists, in chain order;
    // the pages leave the held chain.
    void fillPageLists(MemoryPageListEntry* entries, ULONG count);
};

enum class MemoryGrant : LONG {
    Queued = 0,   // not enough free pages now: the request waits in the queue
    Granted = 1,  // the pages are held and the grant has run (or is posted)
    Refused = -1, // more pages than the pool will ever have: nothing happens
};

class MemorySet {
public:
    // Fills pool `poolIndex` of the manager with the pages from `address`
    // (rounded up to a page). Done once per pool.
    static void createFreeMemBlockList(MemoryMgr* manager, ULONG poolIndex, void* address, ULONG pages);

    // Grants the request its pages from the free list, or queues it (at the
    // head when queueAtFront) until a release can. A grant calls the grant
    // event at once, or posts it to the worker when postGrant is set.
    MemoryGrant getFreeMemoryBlocks(MemorySetReq* request, bool postGrant, bool queueAtFront);

    // Gives back all of the request's pages (part null) or those up to the
    // part's last page, then serves the waiters in order: the first waiter
    // that does not fit may be overtaken once, not twice.
    void releaseMemoryBlocks(MemorySetReq* request, const MemoryReleasePart* part);

    bool isWaiting(const MemorySetReq* request) const;

    MemorySetReq* waitersHead;
    MemorySetReq* waitersTail;
    UCHAR* base;
    ULONG size;
    ULONG totalPages;
    ULONG freePages;
    ULONG totalPagesCopy;
    ULONG oneThird;
    ULONG reserved;
    UCHAR* freeList;
    UCHAR* firstPage;
    UCHAR* lastPage;
    ULONG64 pageMapBase;
    MemoryMgr* manager;

private:
    void grant(MemorySetReq* request, bool postGrant);
    void enqueue(MemorySetReq* request, bool atFront);
    void unlink(MemorySetReq* request);
    void serveWaiters();
};

// The first 8 bytes of a free or held page link the next one.
inline UCHAR* nextPage(const UCHAR* page) {
    UCHAR* next;
    memcpy(&next, page, sizeof(next));
    return next;
}
inline void setNextPage(UCHAR* page, UCHAR* next) { memcpy(page, &next, sizeof(next)); }
