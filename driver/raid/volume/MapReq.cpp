/*
 * Splits a volume request into member requests, starts them on the member disks and gathers the
 * replies. A start routine takes member requests from the engine's shared pool, or queues for them
 * and resumes from the event queue. mapExec then walks the scatter list and the map together until
 * a limit is met, finishPass starts what was built, and sioReply counts the replies down. After
 * the last reply continueAfterPass maps another pass while residual is not zero, and otherwise
 * frees the member requests and calls the completion. mdrList, memberMdrs, nextFreeMdr,
 * outstanding and residual tie these steps together and have to change in step.
 */
#include "raid/volume/MapReq.h"

#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTree.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidReq.h"

namespace {

bool conditionalChecks() { return engineGlobals().conditionalChecksForRelease != 0; }

void engineCheck(ULONG level, const char* text) {
    host::logPrint(level, "%s", text);
    qobAbort(kQobAbortEngineCheck);
}

// Rounds up: one sector and one byte count as two sectors.
ULONG sectorsOf(ULONG bytes) { return (bytes + kRaidMapSectorBytes - 1) / kRaidMapSectorBytes; }

// The largest transfer one member request may carry on the disk, in whole
// sectors, so that a cut at the limit never ends inside a sector.
ULONG transferLimit(const Disk* disk) { return disk->maxTransfer & ~(kRaidMapSectorBytes - 1); }

// Counts the pages a piece lies on, not its size in pages: two bytes across a page edge give 2.
// Zero bytes are answered first, because address + bytes - 1 would otherwise point before the
// piece.
ULONG pagesTouched(ULONG64 address, ULONG bytes) {
    if (bytes == 0) {
        return 0;
    }
    const ULONG64 first = address / kSglPageBytes;
    const ULONG64 last = (address + bytes - 1) / kSglPageBytes;
    return static_cast<ULONG>(last - first + 1);
}

// The MDR's own area: 8192 bytes the builder may fill, then room for the
// elements that finish a sector.
constexpr ULONG kMdrAreaBytes = 8224;

// A fragment may be appended without running past the MDR's area: the worst
// case is one new element (or page slot) at the write position.
bool builderHasRoom(const MemberDiskReq* mdr) {
    const UCHAR* areaEnd = reinterpret_cast<const UCHAR*>(mdr->sglArea) + kMdrAreaBytes;
    const SglBuilder& b = mdr->sglBuilder;
    // In page list mode a piece can use up a page slot as well as an element, so both write
    // positions need room for one more.
    if (b.pageListMode != 0) {
        return reinterpret_cast<const UCHAR*>(b.pageSlot + 1) + sizeof(ULONG64) <= areaEnd &&
               b.writePosition + sizeof(SglEntry) <= areaEnd;
    }
    return b.writePosition + sizeof(SglEntry) <= areaEnd;
}

// A piece the map leaves out: its member is failed and the map keeps its
// data on other members.
bool skippedMember(const RaidMap* map, UCHAR command, LONG member) {
    // Other commands are not left out. They get a member request even for a failed member, and
    // startMdr decides whether it goes to the disk or is failed.
    return map->skipsFailedMembers != 0 && (command == QobIoCmd::Write || command == QobIoCmd::Read) &&
           !map->memberHealthy(member);
}

// Reads the disk through the map slot at the time of the call, so the result is null for a request
// not attached to a slot and for a slot without a disk.
Disk* memberDisk(const MemberDiskReq* mdr) {
    const auto* slot = static_cast<const RaidMapMember*>(mdr->diskOrMember);
    return slot != nullptr ? slot->disk : nullptr;
}

}  // namespace

// ---- pool

void MemberDiskReqPool::push(MemberDiskReq* mdr) {
    // The list runs through mdr->next, which is overwritten here, so the caller must have taken
    // the request off its former list.
    mdr->next = freeList;
    freeList = mdr;
    ++freeCount;
}

// Returns null when the pool is empty. next is cleared so that the caller does not carry a link
// into the free list.
MemberDiskReq* MemberDiskReqPool::pop() {
    MemberDiskReq* mdr = freeList;
    if (mdr != nullptr) {
        freeList = mdr->next;
        mdr->next = nullptr;
        --freeCount;
    }
    return mdr;
}

// ---- construction

MapReq::MapReq(RaidReq* ownerReq) {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    owner = ownerReq;
    // Zero is a real member index, so the fields that name a member need -1 to say that none is
    // set.
    memberFilter = -1;
    singleMember = -1;
    firstMember = -1;
    excludedA = -1;
    excludedB = -1;
}

MemberDiskReqPool* MapReq::pool() const { return owner->engine->mdrPool; }

// Walks the links rather than the nodes, so the head needs no case of its own. A request that is
// not on the list leaves the list unchanged. next is cleared, so a caller that still needs the
// successor must read it first.
void MapReq::unlinkFrom(MemberDiskReq** list, MemberDiskReq* mdr) {
    for (MemberDiskReq** at = list; *at != nullptr; at = &(*at)->next) {
        if (*at == mdr) {
            *at = mdr->next;
            mdr->next = nullptr;
            return;
        }
    }
}

// ---- starts

void MapReq::prepare(UCHAR cmd, ULONG fn, ULONG64 volumeLba, ULONG bytes, const SglEntry* list, LONG listLength,
                     MapReqCompletion done) {
    beginPass(cmd, done, owner);
    function = fn;
    lba = volumeLba;
    byteCount = bytes;
    sgl = list;
    sglLength = listLength;
    memberFilter = -1;
    // residual equal to byteCount is how mapExec recognises that nothing has been mapped yet.
    residual = bytes;
    issue = 1;
    // Bytes from the start of the request to the end of its first strip. In a strip of 128
    // sectors, a start at sector 100 leaves 28 sectors.
    stripLeft = static_cast<ULONG>(map->stripBytes) - map->stripOffset(volumeLba) * kRaidMapSectorBytes;
}

// Tries to send the host's own list to a single member first and splits only when that is refused.
// A pass-through is never split: startSingleMemberIo finishes it, queues it or fails it.
void MapReq::startIo(UCHAR cmd, ULONG fn, ULONG64 volumeLba, ULONG bytes, const SglEntry* list, LONG listLength,
                     MapReqCompletion done) {
    prepare(cmd, fn, volumeLba, bytes, list, listLength, done);
    if (cmd == QobIoCmd::MemberPassThrough) {
        startSingleMemberIo();
        return;
    }
    if ((map->memberCount == 1 || bytes <= stripLeft) && startSingleMemberIo()) {
        return;
    }
    residual = bytes;
    issue = 1;
    memberFilter = -1;
    ULONG n = 1;
    // One member request serves the first, perhaps partial, strip, and one more is added for each
    // further strip up to the member count. With 64 KB strips, 16 KB left in the first and 100 KB
    // to move on four members, the rest goes 84, 20, -44 and n ends at 3. The signed type lets the
    // rest fall below zero.
    LONG64 rest = static_cast<LONG64>(bytes) - static_cast<LONG64>(stripLeft);
    while (rest > 0 && n < static_cast<ULONG>(map->memberCount)) {
        ++n;
        rest -= map->stripBytes;
    }
    // False means that this request now waits in the pool's queue; mapExecCb is posted once the
    // member requests have been handed over, so nothing more may be done here.
    if (allocMemberDiskReqs(n, n, mapExecCb)) {
        mapExec();
    }
}

// Like the split path of startIo, with two additions. A startMember of 0 or more maps just the
// pieces that fall on that member, and with issueNow false finishPass builds the member requests
// and posts the completion without starting them.
void MapReq::startAtMember(UCHAR cmd, ULONG fn, ULONG64 volumeLba, ULONG bytes, const SglEntry* list,
                           LONG listLength, MapReqCompletion done, bool issueNow, LONG startMember) {
    prepare(cmd, fn, volumeLba, bytes, list, listLength, done);
    issue = issueNow ? 1 : 0;
    memberFilter = startMember;
    // With a member filter a single member request is enough, as pieces on other members are
    // stepped over.
    ULONG n = 1;
    if (startMember < 0) {
        LONG64 rest = static_cast<LONG64>(bytes) - static_cast<LONG64>(stripLeft);
        while (rest > 0 && n < static_cast<ULONG>(map->memberCount)) {
            ++n;
            rest -= map->stripBytes;
        }
    }
    if (allocMemberDiskReqs(n, n, mapExecCb)) {
        mapExec();
    }
}

// True means the request has been dealt with, which includes queued and failed; false means
// nothing was started and the caller has to split it.
bool MapReq::startSingleMemberIo() {
    const bool passThrough = command == QobIoCmd::MemberPassThrough;
    if (command == QobIoCmd::Shutdown) {
        return false;
    }
    const QobIoReq* hostReq = owner->hostReq;
    // A pass-through is never coalesced: its flag word is not one to read.
    if (!passThrough && hostReq != nullptr && (hostReq->requestFlags & QobIoFlag::CoalescedWithMembers) != 0) {
        return false;
    }

    LONG member = 0;
    ULONG64 memberLba = 0;
    const bool mapped = map->mapRowOffset(function, lba, &member, &memberLba);
    if (passThrough) {
        // A request aimed at a disk that is no member of the map has nowhere
        // to go; it must not land on member 0.
        if (!mapped) {
            failWhole(QobIoDetail::InvalidTarget);
            return true;
        }
        // A pass-through aimed at a failed member is redirected to the healthy member with the
        // highest index: aimed at member 1 of four with only 0 and 3 healthy, it goes to 3. With
        // no healthy member it keeps its target and startMdr fails it.
        if (!map->memberHealthy(member)) {
            LONG lastHealthy = -1;
            for (LONG i = 0; i < map->memberCount; ++i) {
                if (map->memberHealthy(i)) {
                    lastHealthy = i;
                }
            }
            if (lastHealthy >= 0) {
                member = lastHealthy;
            }
        }
    } else {
        const MemberDiskReqPool* p = pool();
        const Disk* disk = map->members[member].disk;
        // The direct path leaves the pool alone once it is below its reserve, and it needs a disk
        // that can take the host's list and byte count uncut. Whatever fails this test goes
        // through mapExec, which can cut.
        if (p->freeCount < p->reserve || disk == nullptr || skippedMember(map, command, member) ||
            static_cast<ULONG>(sglLength) / 2 >= disk->sglPageLimit || byteCount > disk->maxTransfer) {
            return false;
        }
    }

    // Kept in the object because singleMemberCb needs both when the pass-through has to wait for a
    // member request.
    singleMember = member;
    singleMemberLba = memberLba;
    MemberDiskReq* mdr = pool()->pop();
    if (mdr == nullptr) {
        nextFreeMdr = nullptr;
        if (!passThrough) {
            return false;
        }
        // The pass-through waits for a member request like any other request.
        residual = byteCount;
        if (allocMemberDiskReqs(1, 1, singleMemberCb)) {
            singleMemberCb(this, 0);
        }
        return true;
    }
    mdr->mapReq = this;
    mdr->fresh = 1;
    mdr->next = mdrList;
    mdrList = mdr;
    // attachMemberDiskReq hands out nextFreeMdr, so this makes the request just popped the one
    // bound to the member.
    nextFreeMdr = mdr;
    attachMemberDiskReq(member);
    mdr->memberLba = memberLba;
    mdr->request.byteCount = byteCount;
    mdr->request.sgl = const_cast<SglEntry*>(sgl);
    mdr->sglLength = static_cast<ULONG>(sglLength);
    mdr->fresh = 0;
    // Both are set before the start, because the reply reads them: residual 0 says there is no
    // further pass and outstanding 1 makes this reply the last.
    residual = 0;
    outstanding = 1;
    startMdr(mdr, command);
    return true;
}

// Continues a pass-through that found the pool empty, either directly or from the event queue. By
// then the member request is on mdrList with nextFreeMdr pointing at it.
void MapReq::singleMemberCb(void* self, ULONG_PTR) {
    MapReq* req = static_cast<MapReq*>(self);
    MemberDiskReq* mdr = req->attachMemberDiskReq(req->singleMember);
    if (mdr == nullptr) {
        req->failWhole(QobIoDetail::OutOfResources);
        return;
    }
    mdr->memberLba = req->singleMemberLba;
    mdr->request.byteCount = req->byteCount;
    mdr->request.sgl = const_cast<SglEntry*>(req->sgl);
    mdr->sglLength = static_cast<ULONG>(req->sglLength);
    mdr->fresh = 0;
    req->residual = 0;
    req->outstanding = 1;
    req->startMdr(mdr, req->command);
}

// A request that cannot be carried at all: one failure recorded on the
// owner, the completion posted (never run inside the caller).
void MapReq::failWhole(USHORT detail) {
    // With nothing left to map and nothing outstanding the pass is over, and the posted completion
    // is what the caller hears of it.
    residual = 0;
    outstanding = 0;
    ++failedCount;
    owner->detail = detail;
    owner->failedMapReq = this;
    owner->engine->eventQueue().post(completion, completionArgument1, reinterpret_cast<ULONG_PTR>(this));
}

// Bypasses the map: memberLba is already relative to the member, and startMdr adds the offsets to
// the disk. beginPass leaves residual at 0, so the single reply ends the request.
void MapReq::startOneMemberIo(UCHAR cmd, LONG member, ULONG64 memberLba, ULONG bytes, const SglEntry* list,
                              LONG listLength, MapReqCompletion done, void* argument1) {
    beginPass(cmd, done, argument1);
    sgl = list;
    singleMember = member;
    singleMemberLba = memberLba;
    byteCount = bytes;
    sglLength = listLength;
    if (allocMemberDiskReqs(1, 1, issueOneMemberCb)) {
        issueOneMember();
    }
}

// What every pass starts from: its command, its completion (called with
// this request as the second argument), the owner's map, no failures yet
// and nothing left to split.
void MapReq::beginPass(UCHAR cmd, MapReqCompletion done, void* argument1) {
    completion = done;
    completionArgument1 = argument1;
    completionArgument2 = reinterpret_cast<ULONG_PTR>(this);
    command = cmd;
    map = owner->map;
    failedCount = 0;
    residual = 0;
    function = 0;
}

void MapReq::issueOneMemberCb(void* self, ULONG_PTR) { static_cast<MapReq*>(self)->issueOneMember(); }

void MapReq::issueOneMember() {
    // Counted before startMdr, since the reply takes it down again.
    outstanding = 1;
    MemberDiskReq* mdr = attachMemberDiskReq(singleMember);
    if (mdr == nullptr) {
        failWhole(QobIoDetail::OutOfResources);
        return;
    }
    mdr->memberLba = singleMemberLba;
    mdr->request.byteCount = byteCount;
    mdr->request.sgl = const_cast<SglEntry*>(sgl);
    mdr->sglLength = static_cast<ULONG>(sglLength);
    mdr->fresh = 0;
    startMdr(mdr, command);
}

// Starts the same member LBA and byte count on count members, each with its own part of the list.
// cursorWord belongs to the caller and is advanced in place, so the next request that uses it
// begins with the member after the last one looked at.
void MapReq::startMultiMemberIo(UCHAR cmd, LONG* cursorWord, ULONG count, LONG exclA, LONG exclB, LONG first,
                                ULONG64 memberLba, ULONG bytes, const SglEntry* list, LONG stride,
                                MapReqCompletion done, void* argument1) {
    beginPass(cmd, done, argument1);
    memberCursor = cursorWord;
    memberCount = count;
    excludedA = exclA;
    excludedB = exclB;
    firstMember = first;
    singleMemberLba = memberLba;
    byteCount = bytes;
    sgl = list;
    sglLength = stride;
    if (allocMemberDiskReqs(count, count, issueMultiMemberCb)) {
        issueMultiMember();
    }
}

void MapReq::issueMultiMemberCb(void* self, ULONG_PTR) { static_cast<MapReq*>(self)->issueMultiMember(); }

void MapReq::issueMultiMember() {
    ULONG left = memberCount;
    // All the starts are counted up front, so an early reply cannot bring the count to zero while
    // others are still to be started.
    outstanding = static_cast<LONG>(left);
    const SglEntry* list = sgl;
    auto startOn = [&](LONG member) {
        MemberDiskReq* mdr = attachMemberDiskReq(member);
        if (mdr == nullptr) {
            return;
        }
        mdr->memberLba = singleMemberLba;
        mdr->request.byteCount = byteCount;
        mdr->request.sgl = const_cast<SglEntry*>(list);
        mdr->sglLength = static_cast<ULONG>(sglLength);
        mdr->fresh = 0;
        // The parts of the list lie one after another, sglLength ULONGs apart: with a stride of 8
        // the second member starts at ULONG 8 and the third at 16. Without a list every member
        // gets null.
        if (list != nullptr) {
            list = reinterpret_cast<const SglEntry*>(reinterpret_cast<const ULONG*>(list) + sglLength);
        }
        startMdr(mdr, command);
    };
    // The fixed first member is started outside the rotation, which then passes over it so that it
    // is not used twice.
    if (firstMember >= 0 && left > 0) {
        startOn(firstMember);
        --left;
    }
    // Never more turns than the map has members twice over: a caller that
    // excluded too many members must not spin the worker.
    LONG turns = 2 * kRaidMapMaxMembers;
    while (left > 0 && turns-- > 0) {
        // With four members, the cursor at 2, member 3 excluded and two to start, the turns see 2,
        // 3 and 0: members 2 and 0 are started and the cursor is left at 1.
        const LONG m = *memberCursor;
        if (m != excludedA && m != excludedB && m != firstMember) {
            startOn(m);
            --left;
        }
        *memberCursor = (m + 1) % map->memberCount;
    }
    // Turns ran out before enough members were found. The missing starts are taken off the count;
    // if that leaves none, no reply will come and the failure has to post the completion.
    if (left > 0) {
        outstanding -= static_cast<LONG>(left);
        if (outstanding == 0) {
            failWhole(QobIoDetail::InvalidRequest);
        }
    }
}

// Sends a command without data to the members one after another, each after the reply of the one
// before. Here residual counts members still to be served, not bytes, which makes
// continueAfterPass come back after each reply.
void MapReq::startAllMembersIo(UCHAR cmd, MapReqCompletion done) {
    beginPass(cmd, done, owner);
    function = kRaidMapFunctionAllMembers;
    lba = 0;
    byteCount = 0;
    sgl = nullptr;
    stripLeft = 0;
    // issueToAllNext raises the count itself for each member it starts.
    outstanding = 0;
    mdrsToReserve = map->memberCount;
    residual = static_cast<ULONG>(map->memberCount);
    if (allocMemberDiskReqs(static_cast<ULONG>(map->memberCount), static_cast<ULONG>(map->memberCount),
                            issueToAllNextCb)) {
        issueToAllNext();
    }
}

void MapReq::issueToAllNextCb(void* self, ULONG_PTR) { static_cast<MapReq*>(self)->issueToAllNext(); }

void MapReq::issueToAllNext() {
    if (residual == 0) {
        return;
    }
    ++outstanding;
    --residual;
    // Taken after the decrement, so the order runs downwards: with four members it is 3, 2, 1, 0.
    // At 0 residual is also 0, and that member's reply completes the request.
    const LONG member = static_cast<LONG>(residual);
    MemberDiskReq* mdr = attachMemberDiskReq(member);
    if (mdr == nullptr) {
        failWhole(QobIoDetail::OutOfResources);
        return;
    }
    mdr->memberLba = 0;
    mdr->request.byteCount = 0;
    mdr->request.sgl = nullptr;
    mdr->sglLength = 0;
    mdr->sglBuilder.pageCount = 0;
    mdr->fresh = 0;
    // A start or stop takes over the host request's byteCount although it has no list. Other
    // commands go out with a count of 0.
    if (command == QobIoCmd::StartStopUnit && owner->hostReq != nullptr) {
        mdr->request.byteCount = owner->hostReq->byteCount;
        byteCount = owner->hostReq->byteCount;
    }
    startMdr(mdr, command);
}

// ---- member requests of the pool

bool MapReq::allocMemberDiskReqs(ULONG count, ULONG needed, QobEventCallback continuation) {
    MemberDiskReqPool* p = pool();
    // The list may be non-empty after failures, when continueAfterPass tops up a pass whose
    // surviving member requests are still on it.
    if (conditionalChecks() && mdrList != nullptr && failedCount == 0) {
        engineCheck(2, "MapReq::allocMemberDiskReqs: allocMemberDiskReqs: mdrList not empty!!!\n");
    }
    // While others wait, a map with priority 0 queues behind them even if enough is free. A map
    // with another priority may go ahead, provided the pool can cover it.
    if (p->freeCount < needed || (p->waitersHead != nullptr && map->priority == 0)) {
        mdrsToReserve = static_cast<LONG>(count);
        waiterEvent = {continuation, this, 0};
        waiterNeeded = needed;
        waiterNext = nullptr;
        waiterPrev = p->waitersTail;
        if (p->waitersTail != nullptr) {
            p->waitersTail->waiterNext = this;
        } else {
            p->waitersHead = this;
        }
        p->waitersTail = this;
        waiting = 1;
        return false;
    }
    // What the pass holds, also when it got it at once: a pass that loses
    // member requests to failures is topped up to this many again.
    mdrsToReserve = static_cast<LONG>(count);
    // New requests go in at the head, so nextFreeMdr set to the head afterwards covers them as
    // well as what was listed before.
    for (ULONG i = 0; i < count; ++i) {
        MemberDiskReq* mdr = p->pop();
        if (mdr == nullptr) {
            break;
        }
        mdr->mapReq = this;
        mdr->fresh = 1;
        mdr->next = mdrList;
        mdrList = mdr;
    }
    nextFreeMdr = mdrList;
    return true;
}

// Empties the given list, mdrList or another, into the pool and then serves the waiters from what
// has come free.
void MapReq::freeMemberDiskReqs(MemberDiskReq** list) {
    MemberDiskReqPool* p = pool();
    while (*list != nullptr) {
        MemberDiskReq* mdr = *list;
        *list = mdr->next;
        // The slot is cleared only if it still names this request. A request on the failed list
        // has lost its slot, and a later pass may have given it to another one.
        if (mdr->memberIndex < kRaidMapMaxMembers && memberMdrs[mdr->memberIndex] == mdr) {
            memberMdrs[mdr->memberIndex] = nullptr;
        }
        mdr->fresh = 1;
        mdr->mapReq = nullptr;
        p->push(mdr);
    }
    // nextFreeMdr walks mdrList, so it would point into the pool once that list is gone. Freeing
    // another list leaves it valid.
    if (list == &mdrList) {
        nextFreeMdr = nullptr;
    }
    // Waiters strictly in order: the first one that does not fit stops the
    // service and nobody overtakes it.
    while (p->waitersHead != nullptr && p->waitersHead->waiterNeeded <= p->freeCount) {
        MapReq* waiter = p->waitersHead;
        p->waitersHead = waiter->waiterNext;
        if (p->waitersHead != nullptr) {
            p->waitersHead->waiterPrev = nullptr;
        } else {
            p->waitersTail = nullptr;
        }
        waiter->waiterNext = nullptr;
        waiter->waiterPrev = nullptr;
        waiter->waiting = 0;
        // The requests are taken on the waiter's behalf before its event is posted, so nobody can
        // use them up before it runs.
        for (LONG i = 0; i < waiter->mdrsToReserve; ++i) {
            MemberDiskReq* mdr = p->pop();
            if (mdr == nullptr) {
                break;
            }
            mdr->mapReq = waiter;
            mdr->fresh = 1;
            mdr->next = waiter->mdrList;
            waiter->mdrList = mdr;
        }
        waiter->nextFreeMdr = waiter->mdrList;
        // Posted rather than called, so the waiter does not run inside the request that is
        // releasing.
        owner->engine->eventQueue().post(waiter->waiterEvent);
    }
}

// Binds the next free member request to a member. A second call for the same member returns the
// same request, which lets mapExec add several pieces to it. The result is null for an index out
// of range or when the pass has no member requests left.
MemberDiskReq* MapReq::attachMemberDiskReq(LONG member) {
    if (member < 0 || member >= kRaidMapMaxMembers) {
        return nullptr;
    }
    if (memberMdrs[member] != nullptr) {
        return memberMdrs[member];
    }
    MemberDiskReq* mdr = nextFreeMdr;
    if (mdr == nullptr) {
        if (conditionalChecks()) {
            engineCheck(2, "MapReq::attachMemberDiskReq: attachMemberDiskReqs: nextFreeInMdrList is NULL!!!\n");
        }
        return nullptr;
    }
    memberMdrs[member] = mdr;
    mdr->memberIndex = static_cast<UCHAR>(member);
    // From here diskOrMember holds a map slot, which is how memberDisk reads it, so the
    // direct-disk bit has to be off.
    mdr->diskOrMember = &map->members[member];
    mdr->stateBits &= static_cast<UCHAR>(~kMdrDirectDisk);
    mdr->request.hostRequest = owner->hostReq != nullptr ? owner->hostReq->hostRequest : nullptr;
    // The request stays on mdrList; only the free pointer moves on. Requests before it are bound
    // and the rest are still free.
    nextFreeMdr = mdr->next;
    return mdr;
}

// Takes the member's request out of this pass and gives it to the caller. This pass no longer
// frees it.
MemberDiskReq* MapReq::detachMemberDiskReq(LONG member) {
    if (member < 0 || member >= kRaidMapMaxMembers) {
        return nullptr;
    }
    MemberDiskReq* mdr = memberMdrs[member];
    if (mdr == nullptr) {
        return nullptr;
    }
    memberMdrs[member] = nullptr;
    // Moved on before unlinkFrom, which clears mdr->next.
    if (nextFreeMdr == mdr) {
        nextFreeMdr = mdr->next;
    }
    unlinkFrom(&mdrList, mdr);
    return mdr;
}

// ---- mapping

void MapReq::mapExecCb(void* self, ULONG_PTR) { static_cast<MapReq*>(self)->mapExec(); }

namespace {

// Where the pass last stood with every member request ending on a sector
// boundary, and how the member requests touched since then looked. When a
// request's area cannot take the rest of a sector, the pass goes back there
// and the next pass carries the rest.
struct MdrSnapshot {
    MemberDiskReq* mdr;
    SglBuilder builder;
    // The last element lies in the request's area, outside the copied builder, so its length has
    // to be saved on its own.
    ULONG lastLength;
    ULONG byteCount;
    ULONG64 memberLba;
    UCHAR fresh;
    UCHAR sglFull;
};

// take records a place and forgets earlier saves, save keeps a member request's state before its
// first change after that place, and restore puts cursor, counters and touched requests back
// together. A member request changed without a save would keep bytes that the next pass maps
// again.
struct SectorMark {
    SrcSglPtr cursor;
    ULONG residual;
    ULONG stripLeft;
    ULONG touched;  // bit per member whose request was saved since the mark
    MdrSnapshot saved[kRaidMapMaxMembers];

    void take(const SrcSglPtr& at, ULONG residualNow, ULONG stripLeftNow) {
        cursor = at;
        residual = residualNow;
        stripLeft = stripLeftNow;
        touched = 0;
    }
    void save(LONG member, MemberDiskReq* mdr) {
        // The first save after a mark is the one that counts; a later one would record a state
        // that already holds part of a sector.
        if ((touched & (1u << member)) != 0) {
            return;
        }
        // Member 3 sets bit 3, value 8. The mask needs a bit for each member, so
        // kRaidMapMaxMembers must not exceed the bits of a ULONG.
        touched |= 1u << member;
        MdrSnapshot& s = saved[member];
        s.mdr = mdr;
        s.builder = mdr->sglBuilder;
        // lastElement is read only when the request carries bytes; before that there is no element
        // of this pass to look at.
        s.lastLength = mdr->fresh == 0 && mdr->request.byteCount != 0 ? mdr->sglBuilder.lastElement->length : 0;
        s.byteCount = mdr->request.byteCount;
        s.memberLba = mdr->memberLba;
        s.fresh = mdr->fresh;
        s.sglFull = mdr->sglFull;
    }
    void restore(SrcSglPtr* at, ULONG* residualNow, ULONG* stripLeftNow) {
        for (LONG m = 0; m < kRaidMapMaxMembers; ++m) {
            if ((touched & (1u << m)) == 0) {
                continue;
            }
            MdrSnapshot& s = saved[m];
            MemberDiskReq* mdr = s.mdr;
            mdr->sglBuilder = s.builder;
            if (s.fresh == 0 && s.byteCount != 0) {
                mdr->sglBuilder.lastElement->length = s.lastLength;
            }
            mdr->request.byteCount = s.byteCount;
            mdr->memberLba = s.memberLba;
            // A request that was empty at the mark becomes fresh again, so finishPass does not
            // start it without data.
            mdr->fresh = s.byteCount == 0 ? 1 : s.fresh;
            mdr->sglFull = s.sglFull;
        }
        *at = cursor;
        *residualNow = residual;
        *stripLeftNow = stripLeft;
        touched = 0;
    }
};

}  // namespace

// Maps one pass. Each turn takes a piece of the scatter list that stays inside one fragment, one
// strip and the member's limits, adds it to that member's request and moves on. What does not fit
// stays in residual, cursor and stripLeft, from which the next pass continues.
void MapReq::mapExec() {
    LONG member = 0;
    ULONG64 memberLba = 0;
    const QobIoReq* hostReq = owner->hostReq;
    const bool coalesced = hostReq != nullptr && (hostReq->requestFlags & QobIoFlag::CoalescedWithMembers) != 0;

    if (residual == byteCount) {
        map->mapRowOffset(function, lba, &member, &memberLba);
        const Disk* disk = map->members[member].disk;
        // The whole request lies on one member within its disk's limits, so the list is handed
        // down as it came and no new one is built.
        if (residual <= stripLeft && (memberFilter < 0 || memberFilter == member) && !coalesced && disk != nullptr &&
            !skippedMember(map, command, member) &&
            static_cast<ULONG>(sglLength) / 2 < disk->sglPageLimit && byteCount <= disk->maxTransfer) {
            if (conditionalChecks() && byteCount > map->memberDataBytes[member]) {
                host::logPrint(2, "MapReq::mapExec: MapExec: byteCount=%d > strip=%d!!!\n", static_cast<int>(byteCount),
                               static_cast<int>(map->memberDataBytes[member]));
                qobAbort(kQobAbortEngineCheck);
            }
            residual = 0;
            MemberDiskReq* mdr = attachMemberDiskReq(member);
            if (mdr == nullptr) {
                failWhole(QobIoDetail::OutOfResources);
                return;
            }
            mdr->memberLba = memberLba;
            mdr->request.byteCount = byteCount;
            mdr->request.sgl = const_cast<SglEntry*>(sgl);
            mdr->sglLength = static_cast<ULONG>(sglLength);
            mdr->fresh = 0;
            if (issue != 0) {
                outstanding = 1;
                startMdr(mdr, command);
            } else {
                outstanding = 0;
                owner->engine->eventQueue().post(completion, completionArgument1, completionArgument2);
            }
            return;
        }
        // Done on the first pass only; later passes go on from where the cursor stopped.
        cursor.init(sgl);
    } else {
        // Finds the member again from the bytes already mapped: with 100 sectors in all and 40
        // left, it is looked up at lba + 60. The division is exact only if the previous pass ended
        // on a sector boundary, which is what the marks below are for.
        map->mapRowOffset(function, lba + (byteCount - residual) / kRaidMapSectorBytes, &member, &memberLba);
    }

    SectorMark mark;
    mark.take(cursor, residual, stripLeft);
    bool stop = false;
    bool enteringStrip = true;

    while (residual > 0 && !stop) {
        cursor.advance();
        ULONG d = cursor.fragmentLeft;
        // The list has nothing more to give although bytes are still due; the check after the loop
        // deals with it.
        if (d == 0) {
            break;
        }
        // The piece is the smallest of fragment, rest and strip: a fragment of 4096 bytes with
        // 10000 due and 1024 left in the strip gives 1024.
        if (d > residual) {
            d = residual;
        }
        if (d > stripLeft) {
            d = stripLeft;
        }
        // A piece for another member, or for one that is left out, skips this block but is still
        // counted off below, so the position stays right for the pieces after it.
        if ((memberFilter < 0 || memberFilter == member) && !skippedMember(map, command, member)) {
            MemberDiskReq* mdr = attachMemberDiskReq(member);
            // More members are touched than the pass holds member requests for. The pass ends and
            // the rest follows in the next one.
            if (mdr == nullptr) {
                break;
            }
            // Coming to a member that already carries part of this pass: its
            // request continues only with the member LBAs that follow it.
            if (enteringStrip && mdr->fresh == 0 &&
                memberLba != mdr->memberLba + mdr->request.byteCount / kRaidMapSectorBytes) {
                // A member request covers one unbroken range: one at member LBA 256 with 128
                // sectors can go on only at 384.
                break;
            }
            enteringStrip = false;
            // Has to come before the request is reset or extended, so that restore can undo both.
            mark.save(member, mdr);
            if (mdr->fresh != 0) {
                mdr->fresh = 0;
                mdr->request.byteCount = 0;
                mdr->sglBuilder.reset(mdr->sglArea, kSglMdrLimitBytes);
                mdr->memberLba = memberLba;
                mdr->sglFull = 0;
            }
            const Disk* disk = map->members[member].disk;
            // Without a disk the limit is 0, so the pass ends at the limit test below with this
            // request marked fresh again.
            const ULONG limit = disk != nullptr ? transferLimit(disk) : 0;
            if (d > limit) {
                d = limit;
            }
            const ULONG count = mdr->request.byteCount;
            const bool pagesOver = pagesTouched(cursor.address, d) + static_cast<ULONG>(mdr->sglBuilder.pageCount) >
                                   (disk != nullptr ? disk->sglPageLimit : 0U);
            if (pagesOver || mdr->sglFull != 0) {
                // A request may stop here only at the end of a sector. Otherwise it takes just the
                // bytes that finish the sector: with 512-byte sectors and 1300 bytes held, the
                // boundary is 1536 and the piece is cut to 236.
                if (count % kRaidMapSectorBytes == 0) {
                    if (count == 0) {
                        // The reset above cleared fresh although no bytes were added; left so,
                        // finishPass would start an empty request.
                        mdr->fresh = 1;
                    }
                    break;
                }
                const ULONG nextBoundary = (count / kRaidMapSectorBytes + 1) * kRaidMapSectorBytes;
                if (count + d >= nextBoundary) {
                    d = nextBoundary - count;
                }
            }
            if (count >= limit) {
                if (count == 0) {
                    mdr->fresh = 1;
                }
                break;
            }
            if (count + d > limit) {
                // The limit is whole sectors: cutting at it keeps the request
                // on a sector boundary.
                d = limit - count;
            }
            // A piece that runs past a sector end is taken up to that end
            // first, so that every sector end is a place the pass can go
            // back to.
            {
                // With 512-byte sectors, an empty request and a piece of 1300 bytes, the end is
                // 1300 and the last boundary 1024, so 1024 are taken now. The remaining 276 come
                // next turn, where no boundary lies beyond the bytes held and the piece stays
                // whole.
                const ULONG end = count + d;
                const ULONG lastBoundary = end - end % kRaidMapSectorBytes;
                if (end % kRaidMapSectorBytes != 0 && lastBoundary > count) {
                    d = lastBoundary - count;
                }
            }
            if (!builderHasRoom(mdr)) {
                // Goes back to the last sector boundary, which drops the part of a sector already
                // added. stop keeps the check for the end of the list from running on the restored
                // cursor.
                mark.restore(&cursor, &residual, &stripLeft);
                stop = true;
                break;
            }
            mdr->request.byteCount = count + d;
            // Once the builder reports full, the test above lets in only what finishes the current
            // sector.
            if (mdr->sglBuilder.append(cursor.address, d)) {
                mdr->sglFull = 1;
            }
        }
        stripLeft -= d;
        residual -= d;
        cursor.longSkip(d);
        // The place can be marked if the member just passed has no request or its request ends on
        // a whole sector.
        const MemberDiskReq* current = memberMdrs[member];
        if (current == nullptr || current->request.byteCount % kRaidMapSectorBytes == 0) {
            mark.take(cursor, residual, stripLeft);
        }
        // At the end of a strip the map names the next member and its LBA, and enteringStrip makes
        // the next turn check that the member's request can continue there.
        while (stripLeft == 0 && residual > 0) {
            map->mapRowOffset(function, lba + (byteCount - residual) / kRaidMapSectorBytes, &member, &memberLba);
            stripLeft = map->memberDataBytes[member];
            enteringStrip = true;
            if (stripLeft == 0) {
                // A member without data width could never be left again.
                stop = true;
                break;
            }
        }
    }

    // Bytes are due but the list is at its end, so list and byte count disagree. This cannot be
    // mapped by another pass, hence the abort.
    if (residual > 0 && !stop) {
        cursor.advance();
        if (cursor.fragmentLeft == 0 && cursor.more == 0) {
            host::logPrint(2, "MapReq::mapExec: '%s' End of SGList with nonzero residCnt!!!\n", owner->volumeName());
            qobAbort(kQobAbortEngineCheck);
            residual = 0;
        }
    }
    finishPass();
}

// Closes the lists built by mapExec and starts them. With issue 0 they stay built on mdrList and
// the completion is posted instead; the same happens when every piece was left out and nothing
// remains.
void MapReq::finishPass() {
    MemberDiskReq* toStart[kRaidMapMaxMembers];
    LONG n = 0;
    for (MemberDiskReq* mdr = mdrList; mdr != nullptr; mdr = mdr->next) {
        // Still fresh means that this pass put nothing into the request.
        if (mdr->fresh != 0 || n == kRaidMapMaxMembers) {
            continue;
        }
        void* end = mdr->sglBuilder.finish();
        mdr->request.sgl = static_cast<SglEntry*>(mdr->sglArea);
        mdr->sglLength = SglBuilder::wordsFrom(mdr->sglArea, end);
        // Collected first, because a failed reply unlinks its request from mdrList and rewrites
        // next, which would break a walk that starts them directly.
        toStart[n++] = mdr;
    }
    if (n == 0 && residual > 0) {
        // Nothing of the rest fits any member request: the disks' limits
        // cannot carry the request.
        failWhole(QobIoDetail::OutOfResources);
        return;
    }
    if (n == 0 || issue == 0) {
        outstanding = 0;
        owner->engine->eventQueue().post(completion, completionArgument1, completionArgument2);
        return;
    }
    // Count the whole pass before the first start: a start may complete
    // (posted) and the completion must find the pass outstanding.
    outstanding += n;
    for (LONG i = 0; i < n; ++i) {
        startMdr(toStart[i], command);
    }
}

// Sends one filled member request to its disk, or posts a failure for it. In both cases the
// outcome arrives through sioReply, so outstanding must already include it.
void MapReq::startMdr(MemberDiskReq* mdr, UCHAR cmd) {
    Disk* disk = memberDisk(mdr);
    QobIoReq& io = mdr->request;
    io.command = cmd;
    // Member LBA to disk LBA: with the map at 2048, row base and bias 0 and member LBA 100, the
    // disk sees 2148.
    const ULONG64 diskLba = owner->mapStart + owner->rowBase + map->levelLbaBias + mdr->memberLba;
    io.lba = diskLba;
    io.sglLength = mdr->sglLength;
    // The member completion reaches the map whether the lower layer pops
    // the completion stack or calls the final completion.
    io.finalCallback = mdrDoneCb;
    io.finalContext = mdr;
    io.completionDepth = 1;
    io.completionCallbacks[0] = mdrDoneCb;
    io.completionContexts[0] = mdr;
    io.status = 0;
    io.detail = 0;
    io.transferred = 0;
    // sioReply takes a value other than 0 for a transfer in chunks, so a value from earlier use
    // must not remain.
    mdr->splitRemaining = 0;
    mdr->stateBits &= static_cast<UCHAR>(~kMdrDirectDisk);
    mdr->stateBits |= kMdrActive;

    if (disk == nullptr) {
        // A member whose disk was never found takes no I/O.
        postFailure(mdr, QobIoDetail::Generic);
        return;
    }
    // Paired with countEnd in sioReply. It stands before the failures below because their replies
    // pass through countEnd too, and after the null test because a reply without a disk does not.
    disk->countStart(io);

    // A start or stop may also go to a member that is not healthy, as long as its disk is flagged
    // usable.
    const bool healthy = map->memberHealthy(mdr->memberIndex) ||
                         (cmd == QobIoCmd::StartStopUnit && (disk->flags & RaidMapDiskFlag::Usable) != 0);
    if (!healthy) {
        postFailure(mdr, QobIoDetail::Generic);
        return;
    }
    // Known bad blocks are kept as disk LBAs.
    if (cmd == QobIoCmd::Read && disk->badBlocks != nullptr && io.byteCount != 0 &&
        disk->badBlocks->findOverlap(diskLba, diskLba + sectorsOf(io.byteCount) - 1) != nullptr) {
        postFailure(mdr, QobIoDetail::KnownBadBlock);
        return;
    }
    if (owner->hostReq != nullptr) {
        io.originTag = owner->hostReq->originTag;
        io.traceHandle = owner->hostReq->traceHandle;
        io.requestFlags = owner->hostReq->requestFlags;
    }
    disk->startIo(mdr);
}

// Posted so that sioReply does not run inside startMdr, while the caller may still be starting
// other members.
void MapReq::postFailure(MemberDiskReq* mdr, USHORT detail) {
    mdr->request.status = kQobStatusError;
    mdr->request.detail = detail;
    owner->engine->eventQueue().post(postedReplyCb, mdr, 0);
}

void MapReq::postedReplyCb(void* context, ULONG_PTR) {
    MemberDiskReq* mdr = static_cast<MemberDiskReq*>(context);
    mdr->mapReq->sioReply(mdr);
}

void MapReq::mdrDoneCb(void* context, QobIoReq*) {
    MemberDiskReq* mdr = static_cast<MemberDiskReq*>(context);
    mdr->mapReq->sioReply(mdr);
}

// Takes one member's reply: starts the next chunk if the transfer was split, otherwise judges the
// result, closes the disk's count and, on the last reply of the pass, goes on to
// continueAfterPass.
void MapReq::sioReply(MemberDiskReq* mdr) {
    Disk* disk = memberDisk(mdr);
    QobIoReq& io = mdr->request;
    if (disk == nullptr) {
        noteMemberFailure(mdr, kQobStatusError, QobIoDetail::Generic, false);
        mdr->stateBits &= static_cast<UCHAR>(~(kMdrActive | kMdrDirectDisk));
        if (--outstanding == 0) {
            continueAfterPass();
        }
        return;
    }
    // A successful write over known bad blocks takes them off the disk's list. For a split
    // transfer this runs per chunk, as io still describes the chunk at this point.
    if (io.status == 0 && command == QobIoCmd::Write && disk->badBlocks != nullptr && io.byteCount != 0) {
        const ULONG64 last = io.lba + sectorsOf(io.byteCount) - 1;
        if (disk->badBlocks->findOverlap(io.lba, last) != nullptr) {
            if (owner->engine->removeBadBlocks != nullptr) {
                owner->engine->removeBadBlocks(owner->engine, disk, io.lba, last);
            }
        }
    }
    disk->mdrFifoDrain();
    if (mdr->splitRemaining != 0) {
        // The member request stays outstanding until its last chunk is back or one fails.
        if (io.status == 0 && mdr->nextChunk(io.byteCount)) {
            disk->startIo(mdr);
            return;
        }
        // Puts the full range back in place of the chunk's, so that the failure log and countEnd
        // see the request as it was started. With 1024 KB in all and 768 KB remaining, transferred
        // becomes 256 KB.
        io.lba = mdr->splitLba;
        io.byteCount = mdr->splitByteCount;
        io.transferred = mdr->splitByteCount - mdr->splitRemaining;
        io.sgl = mdr->splitSgl;
        mdr->sglLength = mdr->splitSglLength;
        mdr->splitRemaining = 0;
    }

    // Asked again at the reply: a member that failed while the I/O was running counts as failed
    // even if the disk reported success.
    const bool healthy = map->memberHealthy(mdr->memberIndex);
    const USHORT status = io.status;
    const USHORT detail = io.detail;
    bool failed = false;
    if (healthy) {
        if (status != 0) {
            failed = true;
            // A failed pass-through is reported to the owner but neither logged nor noted against
            // the disk.
            if (io.command == QobIoCmd::MemberPassThrough) {
                noteMemberFailure(mdr, status, detail, false);
            } else {
                host::logPrint(3, "MapReq::sioReply: %s Mdr %p FAILED!  ptl %4x, lba %llx len %d, req %d det %d\n",
                               owner->volumeName(), static_cast<void*>(mdr), disk->addressKey,
                               static_cast<unsigned long long>(io.lba), static_cast<int>(io.byteCount),
                               static_cast<int>(status), static_cast<int>(detail));
                // A failed trim is recorded for the request without being noted against the disk.
                noteMemberFailure(mdr, status, detail, io.command != QobIoCmd::TrimDescrpt);
            }
        }
    } else {
        failed = true;
        noteMemberFailure(mdr, kQobStatusError, QobIoDetail::Generic, false);
    }

    disk->countEnd(io);
    mdr->stateBits &= static_cast<UCHAR>(~(kMdrActive | kMdrDirectDisk));

    // Another pass will follow, so the request is released for refilling. A failed one has already
    // moved to failedList and is left as it is.
    if (residual > 0 && !failed) {
        mdr->fresh = 1;
    }
    --outstanding;
    if (outstanding > 0) {
        return;
    }
    continueAfterPass();
}

// The reply path for a member request without disk accounting: it has no countEnd, bad block or
// split handling, but counts down and continues the pass just as sioReply does.
void MapReq::subVolumeMdrDone(MemberDiskReq* mdr) {
    if (mdr->request.status != 0) {
        noteMemberFailure(mdr, 0, 0, false);
    } else if (residual > 0) {
        mdr->fresh = 1;
    }
    --outstanding;
    if (outstanding > 0) {
        return;
    }
    continueAfterPass();
}

void MapReq::continueAfterPass() {
    // The member requests go back first, so a completion that starts this object again finds
    // mdrList empty, and waiters are served. Nothing here is touched after the call, as the
    // completion may reuse the object.
    if (residual == 0) {
        freeMemberDiskReqs(&mdrList);
        completion(completionArgument1, completionArgument2);
        return;
    }
    // Replace the member requests this pass lost to the failed list.
    LONG onList = 0;
    for (MemberDiskReq* mdr = mdrList; mdr != nullptr; mdr = mdr->next) {
        mdr->fresh = 1;
        ++onList;
    }
    // The bindings belong to the finished pass. Clearing them lets the next pass give any request
    // on the list to any member.
    for (LONG i = 0; i < kRaidMapMaxMembers; ++i) {
        memberMdrs[i] = nullptr;
    }
    nextFreeMdr = mdrList;
    // Failed requests have left mdrList, so the gap shows here: 4 reserved and 3 on the list means
    // 1 wanted. A command to all members runs one at a time and needs just one.
    const LONG wanted = (function == kRaidMapFunctionAllMembers ? 1 : mdrsToReserve) - onList;
    if (failedCount > 0 && wanted > 0) {
        const QobEventCallback next = function == kRaidMapFunctionAllMembers ? issueToAllNextCb : mapExecCb;
        MemberDiskReqPool* p = pool();
        if (p->freeCount < static_cast<ULONG>(wanted) || p->waitersHead != nullptr) {
            allocMemberDiskReqs(static_cast<ULONG>(wanted), static_cast<ULONG>(wanted), next);
            return;
        }
        for (LONG i = 0; i < wanted; ++i) {
            // The free count was compared with wanted above, so pop finds a request each time.
            MemberDiskReq* mdr = p->pop();
            mdr->mapReq = this;
            mdr->fresh = 1;
            mdr->next = mdrList;
            mdrList = mdr;
        }
        nextFreeMdr = mdrList;
    }
    if (function == kRaidMapFunctionAllMembers) {
        issueToAllNext();
    } else {
        mapExec();
    }
}

// Records a failure on the owner and moves the member request from mdrList to failedList, where it
// keeps its member index and outcome and is not reused by later passes. The owner's detail is that
// of the latest failure.
void MapReq::noteMemberFailure(MemberDiskReq* mdr, USHORT status, USHORT detail, bool noteOnDisk) {
    Disk* disk = memberDisk(mdr);
    if (noteOnDisk && disk != nullptr) {
        disk->noteIoError(status, detail);
    }
    owner->detail = detail;
    ++failedCount;
    mdr->request.status = status;
    mdr->request.detail = detail;
    owner->failedMapReq = this;
    owner->failedMembers.add(mdr->memberIndex);
    // Clearing the slot lets a later pass attach another request to this member.
    if (mdr->memberIndex < kRaidMapMaxMembers && memberMdrs[mdr->memberIndex] == mdr) {
        memberMdrs[mdr->memberIndex] = nullptr;
    }
    // Read before unlinkFrom clears next; otherwise the free requests behind this one would be
    // lost to the pass.
    if (nextFreeMdr == mdr) {
        nextFreeMdr = mdr->next;
    }
    unlinkFrom(&mdrList, mdr);
    mdr->next = failedList;
    failedList = mdr;
}
