// The unit of RAID work on one map: a RaidReq carries one host (or internal)
// request through a volume's map - its geometry relative to the map, up to
// three MapReqs that fan the work out to the members, its LBA-range locks, its
// result and its completion. Requests are made once at engine start in three
// pools and never freed: plain RaidReqs, Raid5Reqs for the parity levels and
// RaidDgReqs for degraded and single-map work.
#pragma once

#include "nt/types.h"
#include "raid/engine/LbaLockSet.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/Sgl.h"
#include "raid/volume/MapReq.h"

class RaidQob;
class RaidMap;
struct QobIoReq;

// flags
constexpr UCHAR kRaidReqDone = 0x1;
constexpr UCHAR kRaidReqReplyDue = 0x2;
constexpr UCHAR kRaidReqReplied = 0x4;
constexpr UCHAR kRaidReqReplyReleased = 0x8;

constexpr ULONG kRaidReqPools = 3;
constexpr ULONG kRaidReqSglBufferBytes = 288;
constexpr ULONG kRaidReqSglAreaBytes = 256;
constexpr ULONG kRaidDgReqAreaBytes = 1072;
constexpr ULONG kRaidReqPageAddressBytes = 96;

// Members that failed during a request, each listed once.
struct FailedMemberList {
    UCHAR count;
    UCHAR index[6];

    void clear() { count = 0; }
    void add(UCHAR member);
    void addFromReq(const class RaidReq* other);
};

class RaidReq {
public:
    explicit RaidReq(RaidQob* engine);

    // Builds a plain request in place (pool 0).
    static RaidReq* constructPlain(void* storage, RaidQob* engine);

    // Frees all member requests and returns the request to its pool.
    virtual void release();
    // Frees all member requests and keeps the request.
    virtual void freeMemberDiskReqs();

    // Binds the request to a map and an engine request: geometry relative to
    // the map, the SGL, the completion. False, with the request's result set
    // (status 5, detail 0x1E), when the request's SGL describes fewer bytes
    // than its byte count: such a request would have the mapping run off the
    // end of its list.
    bool setupForHostIo(RaidMap* map, QobIoReq* hostReq, const QobEvent& completion);
    // Prepares the second lock over [first, last] (map-relative) rounded out
    // to whole physical sectors of the members and shifted by the row base;
    // the caller acquires it in the map's lock set. False when the range
    // cannot form a lock.
    bool lockPhysRange(ULONG64 first, ULONG64 last, QobEventCallback grant, void* argument1, ULONG_PTR argument2);
    // Calls the completion record.
    void complete();

    // Multi-request mode: pieces of at most maxBytes, one after the other.
    void initMultiRequest(ULONG maxBytes);
    void getSglPrefix();
    static void multiPieceDone(void* request, ULONG_PTR);

    // The volume's name for trace lines.
    const char* volumeName() const;

    // ---- base
    RaidReq* next;
    RaidReq* prev;
    LbaLock lbaLock;
    LONG poolType;
    RaidQob* engine;
    QobIoReq* hostReq;
    RaidMap* map;
    ULONG64 reservedWords[2];
    ULONG64 mapStart;
    ULONG64 rowBase;
    USHORT detail;
    USHORT status;
    UCHAR flags;
    FailedMemberList failedMembers;
    // The MapReq whose failure was noted last.
    MapReq* failedMapReq;
    // Waiting for a companion request, and the companion once granted.
    QueuedQobEvent poolWaiter;
    class RaidDgReq* companion;

    // ---- plain request
    QobEvent completion;
    MapReq mapReqs[3];
    ParityLock lbaLock2;
    QobEvent savedCompletion;
    SrcSglPtr sglCursor;
    UCHAR sglBuffer[kRaidReqSglBufferBytes];
    ULONG multi;
    ULONG remaining;
    ULONG64 cursorOffset;
    ULONG pieceBytes;
    const SglEntry* origSgl;
    ULONG origSglLength;
    ULONG totalBytes;
    UCHAR command;
    ULONG64 rowOffset;
    ULONG bytes;
    const SglEntry* sgl;
    ULONG sglLength;
    // A piece whose first sector is cut into more host fragments than the
    // request's own list holds, and that begins inside a fragment, carries
    // that sector through a page of the engine's: the page while the piece
    // runs.
    UCHAR* sectorBounce;

protected:
    RaidReq(RaidQob* engine, LONG poolType);
    ~RaidReq() = default;

private:
    // The ways a piece whose first sector does not fit the request's own
    // list is still carried; false when neither can be had now.
    bool describeFromHostList(const SrcSglPtr& start);
    bool bounceFirstSector(const SrcSglPtr& start);
    // Ends a bounced piece: a read's sector goes out to the host's
    // fragments, and the page goes back.
    void settleBounce();
};

// The parity levels' request (pool 1): the plain request with the page
// memory a parity update needs.
class Raid5Req : public RaidReq {
public:
    explicit Raid5Req(RaidQob* engine);

    UCHAR parityWork[64];
    MemorySetReq pageRequest;
    void* pageAddresses;  // 96 bytes of engine memory
    UCHAR journalEntry[64];
    ULONG64 pageList0[96];
    ULONG64 pageList1[32];
    ULONG64 pageList2[32];
    ULONG word;
};

// The companion request of degraded and single-map work (pool 2).
class RaidDgReq : public RaidReq {
public:
    explicit RaidDgReq(RaidQob* engine);

    void release() override;
    void freeMemberDiskReqs() override;

    void startMemberIo(RaidMap* map, UCHAR command, LONG member, ULONG64 memberLba, ULONG byteCount,
                       const SglEntry* sgl, const QobEvent& completion);
    void startMultiMemberIo(RaidMap* map, UCHAR command, LONG* cursor, ULONG count, LONG excluded, LONG firstMember,
                            ULONG64 memberLba, ULONG byteCount, const SglEntry* sgl, LONG sglStride,
                            const QobEvent& completion, ULONG64 startLba);

    UCHAR work[64];
    MemorySetReq pageRequest;
    void* pageAddresses;
    MapReq dgMapReq;
    // Page lists of the member requests a split trim builds, and the like.
    alignas(8) UCHAR area[kRaidDgReqAreaBytes];
    ULONG word;
    LONG word2;
    // The request this companion works for.
    RaidReq* parent;
};

// The member requests the fast path leaves for waiting map requests: a fifth
// of the pool, never fewer than this.
constexpr ULONG kMdrMinimumReserve = 6;

// One pool's free list and FIFO of waiters.
struct RaidReqPool {
    RaidReq* freeList;
    ULONG freeCount;
    QueuedQobEvent* waitersHead;
    QueuedQobEvent* waitersTail;
};

// The engine's three RaidReq pools.
class RaidReqPools {
public:
    void init();
    // Builds `count` requests of the pool's type from engine memory; returns
    // how many were made.
    ULONG create(RaidQob* engine, LONG poolType, ULONG count);

    // The engine's request blocks, made once at start from the cached area:
    // the member-request pool (as many as fit, up to the start-up count),
    // then plain, degraded and parity requests one of each in turn. The
    // pools are installed in the engine. False when a kind of request could
    // not be made at all or fewer member requests than the minimum were.
    static bool createReqBlocks(RaidQob* engine);
    // Member requests made, and the requests of each pool.
    ULONG madeMdrs;
    ULONG made[kRaidReqPools];

    // Hands a request of the pool to the waiter at once (its callback runs
    // with (argument1, the request)) or queues the waiter, a record the
    // caller owns until it is called.
    void allocRaidReq(LONG poolType, QueuedQobEvent* waiter);
    // Back to the pool: straight to the first waiter (posted) when one waits.
    void freeRaidReq(RaidReq* request);

    RaidReqPool pools[kRaidReqPools];
    RaidQob* engine;
};
