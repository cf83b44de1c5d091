// The carrier of a volume request over a map: a MapReq cuts the request strip
// by strip into at most one member-disk request per member per pass, reserves
// those requests from the engine-wide pool (waiting in FIFO order when it runs
// dry), starts them, collects their completions and maps the next pass while
// bytes remain. This is the main road of every RAID read and write.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/Sgl.h"
#include "raid/volume/RaidMap.h"

class MapReq;
class MemberDiskReq;
class RaidQob;
class RaidReq;
struct SglEntry;

// The pool of large-SGL member requests every MapReq draws from. Built once
// at engine start; never grows or shrinks.
struct MemberDiskReqPool {
    MemberDiskReq* freeList;
    ULONG freeCount;
    ULONG reserve;       // the single-member fast path leaves this many for waiters
    MapReq* waitersHead;
    MapReq* waitersTail;

    void init() {
        freeList = nullptr;
        freeCount = 0;
        reserve = 0;
        waitersHead = nullptr;
        waitersTail = nullptr;
    }
    void push(MemberDiskReq* mdr);
    MemberDiskReq* pop();
};

// Called when a MapReq is done: (first argument, the MapReq).
using MapReqCompletion = QobEventCallback;

class MapReq {
public:
    explicit MapReq(RaidReq* owner);

    // ---- map side
    // A striped request over the map.
    void startIo(UCHAR command, ULONG function, ULONG64 lba, ULONG byteCount, const SglEntry* sgl, LONG sglLength,
                 MapReqCompletion completion);
    // A striped request with an explicit mapping entry: with startMember >= 0
    // only the pieces on that member are carried; without issue the pieces
    // are mapped into member requests and the completion runs unissued.
    void startAtMember(UCHAR command, ULONG function, ULONG64 lba, ULONG byteCount, const SglEntry* sgl,
                       LONG sglLength, MapReqCompletion completion, bool issueNow, LONG startMember);
    // One member, no mapping.
    void startOneMemberIo(UCHAR command, LONG member, ULONG64 memberLba, ULONG byteCount, const SglEntry* sgl,
                          LONG sglLength, MapReqCompletion completion, void* argument1);
    // The same I/O on several members, round robin from *cursor, skipping up
    // to two members; each member's SGL lies `sglStride` words after the
    // previous one's.
    void startMultiMemberIo(UCHAR command, LONG* cursor, ULONG count, LONG excludedA, LONG excludedB,
                            LONG firstMember, ULONG64 memberLba, ULONG byteCount, const SglEntry* sgl, LONG sglStride,
                            MapReqCompletion completion, void* argument1);
    // A data-less command to every member, one member at a time, highest first.
    void startAllMembersIo(UCHAR command, MapReqCompletion completion);
    // Stores the fields of a striped request without starting it (the map's
    // pass-through operation then calls startSingleMemberIo).
    void prepare(UCHAR command, ULONG function, ULONG64 lba, ULONG byteCount, const SglEntry* sgl, LONG sglLength,
                 MapReqCompletion completion);
    // A request inside one strip, issued whole to one member without copying
    // its SGL. False lets the caller take the general path. A member
    // pass-through never returns false: it is issued, queued for a member
    // request, or failed (posted).
    bool startSingleMemberIo();

    bool allocMemberDiskReqs(ULONG count, ULONG needed, QobEventCallback continuation);
    // Returns the MDRs of a list (the MDR list or the failed list) to the pool
    // and serves waiters in order.
    void freeMemberDiskReqs(MemberDiskReq** list);
    MemberDiskReq* attachMemberDiskReq(LONG member);
    MemberDiskReq* detachMemberDiskReq(LONG member);
    void mapExec();
    void startMdr(MemberDiskReq* mdr, UCHAR command);
    void sioReply(MemberDiskReq* mdr);
    void subVolumeMdrDone(MemberDiskReq* mdr);
    void noteMemberFailure(MemberDiskReq* mdr, USHORT status, USHORT detail, bool noteOnDisk);

    // Continuations posted by the pool and the member completion.
    static void mapExecCb(void* mapReq, ULONG_PTR);
    static void issueOneMemberCb(void* mapReq, ULONG_PTR);
    static void issueMultiMemberCb(void* mapReq, ULONG_PTR);
    static void issueToAllNextCb(void* mapReq, ULONG_PTR);
    static void singleMemberCb(void* mapReq, ULONG_PTR);
    static void mdrDoneCb(void* context, struct QobIoReq* request);
    // A member request failed before it reached its disk.
    static void postedReplyCb(void* mdr, ULONG_PTR);

    bool idle() const { return mdrList == nullptr && failedList == nullptr && outstanding == 0; }

    // ---- state
    MapReq* waiterNext;
    MapReq* waiterPrev;
    SrcSglPtr cursor;
    MapReqCompletion completion;
    void* completionArgument1;
    ULONG_PTR completionArgument2;
    QobEvent waiterEvent;
    ULONG64 waiterNeeded;
    MemberDiskReq* mdrList;
    MemberDiskReq* failedList;
    ULONG function;
    RaidReq* owner;
    RaidMap* map;
    UCHAR command;
    ULONG64 lba;
    ULONG byteCount;
    ULONG residual;
    ULONG stripLeft;
    UCHAR issue;
    UCHAR waiting;  // queued on the pool's waiter queue
    LONG memberFilter;
    LONG mdrsToReserve;
    LONG outstanding;
    LONG failedCount;
    MemberDiskReq* nextFreeMdr;
    LONG singleMember;
    ULONG64 singleMemberLba;
    const SglEntry* sgl;
    LONG sglLength;
    LONG excludedA;
    LONG excludedB;
    LONG firstMember;
    ULONG memberCount;
    LONG* memberCursor;
    MemberDiskReq* memberMdrs[kRaidMapMaxMembers];

private:
    void beginPass(UCHAR command, MapReqCompletion done, void* argument1);
    MemberDiskReqPool* pool() const;
    void issueOneMember();
    void issueMultiMember();
    void issueToAllNext();
    void postFailure(MemberDiskReq* mdr, USHORT detail);
    void failWhole(USHORT detail);
    void finishPass();
    void continueAfterPass();
    static void unlinkFrom(MemberDiskReq** list, MemberDiskReq* mdr);
};
