// The cache's two multi-segment managers, each sending one request for
// several consecutive segments of one volume: a DestageMgr writes back a
// destage group (the dirty segments of one stripe row that a sequential
// write-back stream filled), a StageMgr loads the uncached segments of one
// strip ahead of a sequential read. Both come from the CacheMgr's free
// lists, each with a large target request of its own while in use. Worker
// only.
#pragma once

#include "raid/cache/CacheMgr.h"

// Room for one page-list element of a whole group's pages.
struct CacheTargetReq {
    CacheTargetReq* next;  // the free list
    QobIoReq request;
    alignas(8) ULONG sglWords[2 + 2 * kCachePagesPerEntry * kCacheGroupMaxSegments];
};

struct StageDestageMgr {
    StageDestageMgr* next;  // the free list, or the volume's destage groups
    CacheTargetReq* target;
    VolCache* volCache;
    // Slot i holds segment firstSegment + i.
    ULONG64 firstSegment;
    ULONG size;  // segments the manager may hold
    ULONG attached;
    bool inUse;
    bool executing;
    UCHAR command;
    QobIoCallback done;
    CacheEntry* slots[kCacheGroupMaxSegments];

    // Takes the request this manager sends, with its command and the
    // completion that brings it back here.
    void setRequest(CacheTargetReq* req, UCHAR command, QobIoCallback done);
    void start(VolCache* volCache, ULONG size, ULONG64 first);
    // False when the entry's slot is outside the manager, taken by another
    // entry, or the manager is full or already executing; an entry already
    // in its slot stays (counted once).
    bool attachEntry(CacheEntry* entry, bool* alreadyThere);
    // The attached entries' pages, in slot order from `from`, as the
    // request's one page-list element; the request covers `count` segments
    // (the volume's last may end inside its last segment).
    QobIoReq& setupTgtIo(ULONG from, ULONG count, UCHAR origin);
    // The request back to its pool, the manager emptied.
    void finish(CacheMgr* cache);
};

// A destage group: executes when every segment of the group is attached and
// holds all its sectors (covered), or dissolves when one of them is busy,
// clean, or has writes or write-backs queued by then.
struct DestageMgr : StageDestageMgr {
    ULONG covered;
    ULONG64 group;  // first segment / size

    void start(VolCache* volCache, ULONG size, ULONG64 first);
    bool attach(CacheEntry* entry);
    // One more attached entry holds every sector of its segment.
    void thisEntryCovered();
    bool execute();
    // Every entry forgets it; it leaves the volume's table and returns to
    // its pool with its request. A group being written stays.
    void dissolve();
    static void executeReply(void* mgr, QobIoReq* request);
};

// A read-ahead of consecutive uncached segments of one strip, attached in
// ascending order: slot 0 is the lowest. Its load takes the range's LBA lock
// (no write of the range below, none older than the segments' promotion) and
// waits for it, so it never reads what such a write is changing.
struct StageMgr : StageDestageMgr {
    bool lockWaiting;

    void start(VolCache* volCache, ULONG size);
    bool attach(CacheEntry* entry);
    // Sends the load, or waits for its lock; an empty manager goes back to
    // its pool. Segments that can no longer be loaded together (one got
    // work of its own, the volume's path is gone) get loads of their own.
    void execute();
    // Tried again whenever a guard of the volume goes.
    void tryLock();
    static void executeReply(void* mgr, QobIoReq* request);

private:
    bool lockFree() const;
    void send();
    void release();
};
