// The volume's side of the host I/O path: admission under the limit of
// active requests, the queue of requests that wait for the volume, the dirty
// check before a write, binding a request to a RaidReq and a map (or two maps
// while the volume migrates) and the end of a request.
#include "raid/config/CfgArray.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"

namespace {

// Word 0 of layerWords is filled by appendPending, pushPendingFront and allocReq, so this holds
// only for a request that has been through one of them.
RaidVol* volumeOf(const QobIoReq* request) { return reinterpret_cast<RaidVol*>(request->layerWords[0]); }

bool checksOn() { return engineGlobals().conditionalChecksForRelease != 0; }

// The request leaves the volume's hands with a result and no transfer; it is
// completed on the worker, never inside the caller.
void postCompletion(RaidDev* raidDev, QobIoReq* request) {
    raidDev->engine->eventQueue().post(&RaidDev::completeRequestEvent, raidDev, reinterpret_cast<ULONG_PTR>(request));
}

bool outOfRange(const RaidDev* raidDev, const QobIoReq* request) {
    // Division drops a part sector at the end. With a capacity of 1000, LBA 992 and 8 sectors end
    // at exactly 1000 and pass; LBA 996 gives 1004 and fails. The LBA is compared on its own
    // first, so a huge one is rejected before the sum could wrap round to a small number.
    const ULONG64 sectors = request->byteCount / kRaidMapSectorBytes;
    return request->lba > raidDev->capacity || request->lba + sectors > raidDev->capacity;
}

// A write outside the device fails at once; one that goes on is owed a reply
// and ends the device's idle time.
bool admitWrite(RaidVol* volume, QobIoReq* request) {
    RaidDev* raidDev = volume->owner;
    // The range is checked only where isSpan is zero. The failure comes before writesUnreplied is
    // raised and before a slot in activeHostReqs is taken, so callers that see false have nothing
    // to undo.
    if (volume->isSpan == 0 && outOfRange(raidDev, request)) {
        raidDev->failIo(request, QobIoDetail::LbaOutOfRange);
        return false;
    }
    // endReq takes this count back when it replies to a Write or WriteLong, so each admitted write
    // must come here once. A write diverted to the migrating path later goes straight to
    // startMigratingReq, not through startReq again.
    ++raidDev->writesUnreplied;
    raidDev->idleTicks = 0;
    return true;
}

// A migration that began while the request waited for its RaidReq decides
// the map: the RaidReq goes back and the request takes the migrating path.
bool divertedToMigration(RaidVol* volume, RaidReq* raidReq, QobIoReq* request) {
    if (volume->migrating == 0) {
        return false;
    }
    raidReq->release();
    // startMigratingReq takes a slot itself. Without this step the diverted request would hold two
    // slots, and endReq gives back only one.
    --volume->activeHostReqs;
    volume->startMigratingReq(request);
    return true;
}

// The RaidReq the pool handed out for a host request, bound to the volume's
// low map; null when the request went another way (the migrating path, or
// it ended at once).
RaidReq* boundToLowMap(void* argument, ULONG_PTR raidReqWord, bool divertWhileMigrating) {
    auto* request = static_cast<QobIoReq*>(argument);
    RaidVol* self = volumeOf(request);
    auto* raidReq = reinterpret_cast<RaidReq*>(raidReqWord);
    // WriteLong, shutdown and pass-through requests ask not to be diverted: the migrating path
    // ends in doIo, which carries only reads and writes.
    if (divertWhileMigrating && divertedToMigration(self, raidReq, request)) {
        return nullptr;
    }
    return self->bindReq(raidReq, self->lowMap, request) ? raidReq : nullptr;
}

}  // namespace

// ---- the queue

bool RaidVol::admits() const {
    // A new request also waits when the queue is not empty, even with a slot free, so it can't
    // overtake those already waiting. With a limit of 32, the 32nd request is admitted and the
    // 33rd is queued.
    return activeHostReqs < maxActiveReqs && pendingHead == nullptr && runtimeStarted == IoTargetRun::Started;
}

// The queue is linked through the request's own queueLink, so queueing needs no memory and a
// request can be in one queue at a time.
void RaidVol::appendPending(QobIoReq* request) {
    request->layerWords[0] = reinterpret_cast<ULONG_PTR>(this);
    request->queueLink = nullptr;
    if (pendingTail != nullptr) {
        pendingTail->queueLink = request;
    } else {
        pendingHead = request;
    }
    pendingTail = request;
}

// Puts back a write that may not start yet, ahead of all waiters, so it keeps its turn.
void RaidVol::pushPendingFront(QobIoReq* request) {
    request->layerWords[0] = reinterpret_cast<ULONG_PTR>(this);
    request->queueLink = pendingHead;
    pendingHead = request;
    // On an empty queue the tail must be set as well. appendPending judges emptiness by the tail,
    // and with a null tail it would overwrite pendingHead and lose this request.
    if (pendingTail == nullptr) {
        pendingTail = request;
    }
}

QobIoReq* RaidVol::popPending() {
    QobIoReq* request = pendingHead;
    if (request == nullptr) {
        return nullptr;
    }
    pendingHead = request->queueLink;
    // When the last request leaves, the tail is cleared with the head; otherwise the next append
    // would link itself behind a request that is no longer queued.
    if (pendingHead == nullptr) {
        pendingTail = nullptr;
    }
    request->queueLink = nullptr;
    return request;
}

// ---- admission

bool RaidVol::needsDirtyMark() const {
    // A mark is needed only while the status is Clean and a map with a level above 0 is in use.
    // During a migration the high map counts too, since writes may land there.
    if (dirtyStatus != RaidVolDirty::Clean) {
        return false;
    }
    if (lowMap != nullptr && lowMap->level > 0) {
        return true;
    }
    return migrating != 0 && highMap != nullptr && highMap->level > 0;
}

// True means the write may start now. False means it is back at the head of the queue and no
// longer the caller's, who must stop there.
bool RaidVol::dirtyCheck(QobIoReq* request) {
    if (dirtyStatus != RaidVolDirty::Clean) {
        return true;
    }
    if (!needsDirtyMark()) {
        // Striping keeps no redundancy a dirty shutdown could leave stale.
        dirtyStatus = RaidVolDirty::DirtyWithRecord;
        return true;
    }
    // With this write at the head, admits() refuses every later request, reads included, so they
    // line up behind it until the queue is released. The markingDirty test keeps a second marking
    // from starting while one is under way.
    pushPendingFront(request);
    if (owner != nullptr && owner->markingDirty == 0) {
        owner->markDirty();
    }
    return false;
}

void RaidVol::submitRead(QobIoReq* request) {
    if (!admits()) {
        appendPending(request);
        return;
    }
    startRead(request);
}

void RaidVol::submitWrite(QobIoReq* request) {
    // The dirty check comes only for a write that may start now. A queued one gets its check when
    // releasePendingHostReqs takes it out.
    if (!admits()) {
        appendPending(request);
        return;
    }
    if (!dirtyCheck(request)) {
        return;
    }
    if (request->command == QobIoCmd::WriteLong) {
        startWriteLong(request);
    } else {
        startReq(request);
    }
}

bool RaidVol::acceptMemberReq(void* volume, QobIoReq* request) {
    RaidVol* self = static_cast<RaidVol*>(volume);
    // The member request answers its MapReq whichever way it completes.
    if (request->completionDepth > 0) {
        request->finalCallback = request->completionCallbacks[0];
        request->finalContext = request->completionContexts[0];
    }
    if (request->command == QobIoCmd::Read) {
        self->submitRead(request);
    } else {
        self->submitWrite(request);
    }
    return true;
}

// ---- starting with a RaidReq

void RaidVol::allocReq(RaidMap* map, QobIoReq* request, QobEventCallback continuation) {
    // A request that was admitted directly has never been in the queue, so the volume is stored
    // here for the continuation, which finds it with volumeOf.
    request->layerWords[0] = reinterpret_cast<ULONG_PTR>(this);
    // The waiter record belongs to the request itself, so waiting for a RaidReq needs no
    // allocation. The continuations read their first argument as the request and their second word
    // as the RaidReq.
    QueuedQobEvent* waiter = request->waiter();
    waiter->event = {continuation, request, reinterpret_cast<ULONG_PTR>(request)};
    waiter->next = nullptr;
    owner->engine->raidReqPools->allocRaidReq(map->reqPoolType, waiter);
}

// Ties a RaidReq to one map and makes endReq its completion. On false the end is already posted,
// so the caller must neither start I/O nor release the RaidReq.
bool RaidVol::bindReq(RaidReq* raidReq, RaidMap* map, QobIoReq* request) {
    raidReq->hostReq = request;
    raidReq->failedMembers.clear();
    // Counted before the setup can fail, because endReq lowers reqsInFlight on the failure path as
    // well.
    ++reqsInFlight;
    if (!raidReq->setupForHostIo(map, request, QobEvent{&RaidVol::endReq, this, reinterpret_cast<ULONG_PTR>(raidReq)})) {
        // A request whose buffer list is shorter than its byte count never
        // reaches a member; it ends with the result setupForHostIo left.
        raidReq->flags |= kRaidReqReplyDue | kRaidReqDone;
        // Posted, not called: endReq releases the RaidReq and completes the host request, and the
        // callers are still working with both.
        owner->engine->eventQueue().post(&RaidVol::endReq, this, reinterpret_cast<ULONG_PTR>(raidReq));
        return false;
    }
    return true;
}

void RaidVol::startRead(QobIoReq* request) {
    if (migrating != 0) {
        startMigratingReq(request);
        return;
    }
    // The slot is taken before a RaidReq is there, so requests waiting on the pool count toward
    // maxActiveReqs too.
    ++activeHostReqs;
    allocReq(lowMap, request, &RaidVol::gotReadReq);
}

void RaidVol::gotReadReq(void* argument, ULONG_PTR raidReqWord) {
    if (RaidReq* raidReq = boundToLowMap(argument, raidReqWord, true)) {
        raidReq->map->read(raidReq);
    }
}

void RaidVol::startReq(QobIoReq* request) {
    // A write out of range has already been failed here and takes no slot.
    if (!admitWrite(this, request)) {
        return;
    }
    if (migrating != 0) {
        startMigratingReq(request);
        return;
    }
    ++activeHostReqs;
    allocReq(lowMap, request, &RaidVol::gotWriteReq);
}

void RaidVol::gotWriteReq(void* argument, ULONG_PTR raidReqWord) {
    if (RaidReq* raidReq = boundToLowMap(argument, raidReqWord, true)) {
        raidReq->map->write(raidReq, 0);
    }
}

void RaidVol::startWriteLong(QobIoReq* request) {
    if (!admitWrite(this, request)) {
        return;
    }
    ++activeHostReqs;
    allocReq(lowMap, request, &RaidVol::gotWriteLongReq);
}

void RaidVol::gotWriteLongReq(void* argument, ULONG_PTR raidReqWord) {
    if (RaidReq* raidReq = boundToLowMap(argument, raidReqWord, false)) {
        raidReq->map->writeLong(raidReq);
    }
}

void RaidVol::startTrim(QobIoReq* request) {
    if (migrating != 0) {
        // Nothing may be unmapped under a moving layout; the hint is dropped.
        request->transferred = 0;
        request->clearIoStatus();
        postCompletion(owner, request);
        return;
    }
    ++activeHostReqs;
    allocReq(lowMap, request, &RaidVol::gotTrimReq);
}

void RaidVol::gotTrimReq(void* argument, ULONG_PTR raidReqWord) {
    auto* request = static_cast<QobIoReq*>(argument);
    RaidVol* self = volumeOf(request);
    auto* raidReq = reinterpret_cast<RaidReq*>(raidReqWord);
    // The migration may have begun while the trim waited for its RaidReq. It is then dropped as in
    // startTrim, not diverted. bindReq has not run, so only the slot goes back and reqsInFlight
    // stays as it is.
    if (self->migrating != 0) {
        raidReq->release();
        --self->activeHostReqs;
        request->transferred = 0;
        request->clearIoStatus();
        postCompletion(self->owner, request);
        // endReq never runs for this trim, so the slot it frees must be offered to the queue here;
        // if nothing else were active, the waiting requests would have no one to start them.
        self->releasePendingHostReqs(self->maxActiveReqs - self->activeHostReqs);
        return;
    }
    if (self->bindReq(raidReq, self->lowMap, request)) {
        self->lowMap->trim(raidReq);
    }
}

void RaidVol::startShutDownEvent(QobIoReq* request) {
    host::logPrint(4, "RaidVol::startShutDownEvent: RaidVol::startShutDownEvent continue shutdown.\n");
    ++activeHostReqs;
    allocReq(lowMap, request, &RaidVol::gotShutDownReq);
}

// Gives startShutDownEvent the form of an event callback, so a shutdown can go on after the array
// metadata is stored.
void RaidVol::startShutDownCb(void* volume, ULONG_PTR request) {
    static_cast<RaidVol*>(volume)->startShutDownEvent(reinterpret_cast<QobIoReq*>(request));
}

void RaidVol::gotShutDownReq(void* argument, ULONG_PTR raidReqWord) {
    if (RaidReq* raidReq = boundToLowMap(argument, raidReqWord, false)) {
        raidReq->map->shutDown(raidReq);
    }
}

void RaidVol::gotPassThroughReq(void* argument, ULONG_PTR raidReqWord) {
    if (RaidReq* raidReq = boundToLowMap(argument, raidReqWord, false)) {
        // Set after bindReq, so the setup cannot overwrite it: passThrough gets the host's LBA
        // unchanged by any row arithmetic.
        raidReq->rowOffset = raidReq->hostReq->lba;
        raidReq->map->passThrough(raidReq);
    }
}

// ---- while the volume migrates

// The migration's unit range and locks are in the maps' LBAs: a host LBA
// plus the volume's offset.
void RaidVol::startMigratingReq(QobIoReq* request) {
    ++activeHostReqs;
    const ULONG64 sectors = request->byteCount / kRaidMapSectorBytes;
    const ULONG64 first = request->lba + lbaOffset;
    // The last sector is inclusive: LBA 100 with 8 sectors ends at 107. A request without data
    // counts as one sector, as otherwise its end would lie before its start.
    const ULONG64 last = sectors != 0 ? first + sectors - 1 : first;
    RaidMap* map = lowMap;
    const bool belowWindow = direction == 1 && last < windowLow;
    const bool aboveWindow = direction == 0 && first > windowHigh;
    // A request wholly below the window (direction 1) or wholly above it (direction 0) belongs to
    // the low map. For the others the map is chosen only under the lock in migratingReqLocked, so
    // the RaidReq comes from the higher reqPoolType of the two maps.
    if (!belowWindow && !aboveWindow && highMap != nullptr && highMap->reqPoolType > lowMap->reqPoolType) {
        map = highMap;
    }
    allocReq(map, request, &RaidVol::gotMigratingReq);
}

void RaidVol::gotMigratingReq(void* argument, ULONG_PTR raidReqWord) {
    auto* request = static_cast<QobIoReq*>(argument);
    RaidVol* self = volumeOf(request);
    auto* raidReq = reinterpret_cast<RaidReq*>(raidReqWord);
    // bindReq comes only after the lock, and migratingReqLocked finds the host request through
    // this field.
    raidReq->hostReq = request;
    const ULONG64 sectors = request->byteCount / kRaidMapSectorBytes;
    const ULONG64 first = request->lba + self->lbaOffset;
    const ULONG64 last = sectors != 0 ? first + sectors - 1 : first;
    raidReq->lbaLock.init(first, last, &RaidVol::migratingReqLocked, self, raidReqWord, -1);
    // The lock covers the request's whole range and stays held over both parts of a split request,
    // until endReq releases it.
    self->lockSet.acquire(&raidReq->lbaLock, true);
}

void RaidVol::migratingReqLocked(void* volume, ULONG_PTR raidReqWord) {
    RaidVol* self = static_cast<RaidVol*>(volume);
    auto* raidReq = reinterpret_cast<RaidReq*>(raidReqWord);
    QobIoReq* request = raidReq->hostReq;
    // The migration may have ended while the request waited for its RaidReq or for the lock; the
    // low map then serves everything.
    if (self->migrating == 0 || self->highMap == nullptr) {
        if (self->bindReq(raidReq, self->lowMap, request)) {
            doIo(self->lowMap, raidReq);
        }
        return;
    }
    const bool upward = self->direction == 1;
    // The boundary is the first sector that belongs to the far map. In direction 0 with windowHigh
    // at 1023 it is 1024.
    const ULONG64 boundary = upward ? self->windowLow : self->windowHigh + 1;
    RaidMap* nearMap = upward ? self->lowMap : self->highMap;
    RaidMap* farMap = upward ? self->highMap : self->lowMap;
    const ULONG64 first = request->lba + self->lbaOffset;
    const ULONG64 end = first + request->byteCount / kRaidMapSectorBytes;
    // The end is exclusive. With the boundary at 1024, sectors 1016 to 1023 end at 1024 and go to
    // the near map, a start at 1024 goes to the far map, and 1020 to 1027 is split into 4 and 4
    // sectors.
    if (end <= boundary || first >= boundary) {
        RaidMap* map = end <= boundary ? nearMap : farMap;
        if (self->bindReq(raidReq, map, request)) {
            doIo(map, raidReq);
        }
        return;
    }
    // The request straddles the boundary: the part below it first, on the
    // near map, then the rest on the far map.
    if (!self->bindReq(raidReq, nearMap, request)) {
        return;
    }
    // bindReq has set up the whole request with endReq as completion; both are narrowed
    // afterwards. If endReq stayed, the host would get its reply with only the head transferred.
    raidReq->bytes = static_cast<ULONG>((boundary - first) * kRaidMapSectorBytes);
    raidReq->completion = {&RaidVol::migratingHeadPartDone, self, raidReqWord};
    doIo(nearMap, raidReq);
}

void RaidVol::migratingHeadPartDone(void* volume, ULONG_PTR raidReqWord) {
    RaidVol* self = static_cast<RaidVol*>(volume);
    auto* raidReq = reinterpret_cast<RaidReq*>(raidReqWord);
    // A completion without the done flag is ignored, since the host gets no reply for the head
    // alone.
    if ((raidReq->flags & kRaidReqDone) == 0) {
        return;
    }
    // A failed head ends the whole request with its result; the tail is never started.
    if (raidReq->status != 0 || raidReq->detail != 0) {
        endReq(self, raidReqWord);
        return;
    }
    QobIoReq* request = raidReq->hostReq;
    // Read before bindReq sets the RaidReq up for the whole request again.
    const ULONG headBytes = raidReq->bytes;
    const bool upward = self->direction == 1;
    RaidMap* farMap = upward ? self->highMap : self->lowMap;
    raidReq->freeMemberDiskReqs();
    // bindReq counts the RaidReq again for the tail. The slot in activeHostReqs is kept, as this
    // is still one host request.
    --self->reqsInFlight;
    if (!self->bindReq(raidReq, farMap, request)) {
        return;
    }
    // The tail part: its own start LBA and its own byte range of the data.
    const ULONG64 lba = request->lba + headBytes / kRaidMapSectorBytes + farMap->lbaOffset;
    // With rowBlocks 384 and memberRowBlocks 128, LBA 1024 lies in row 2: rowOffset is 1024 - 768
    // = 256 and rowBase is 2 * 128 = 256.
    raidReq->rowOffset = lba % farMap->rowBlocks;
    raidReq->rowBase = (lba / farMap->rowBlocks) * farMap->memberRowBlocks;
    raidReq->bytes = request->byteCount - headBytes;
    raidReq->multi = 1;
    raidReq->remaining = raidReq->bytes;
    raidReq->cursorOffset = raidReq->rowOffset;
    raidReq->sglCursor.init(request->sgl);
    raidReq->sglCursor.skip(headBytes);
    // Later pieces of the tail find their data by skipping what the whole
    // request has done: the head counts too.
    raidReq->totalBytes = request->byteCount;
    raidReq->origSgl = request->sgl;
    raidReq->origSglLength = request->sglLength;
    raidReq->pieceBytes = raidReq->bytes;
    raidReq->sgl = nullptr;
    // The saved completion is the endReq event that bindReq has just set. It must be saved before
    // the next line replaces it with multiPieceDone.
    raidReq->savedCompletion = raidReq->completion;
    raidReq->completion = {&RaidReq::multiPieceDone, raidReq, 0};
    doIo(farMap, raidReq);
}

void RaidVol::doIo(RaidMap* map, RaidReq* raidReq) {
    switch (raidReq->command) {
    case QobIoCmd::Read:
        map->read(raidReq);
        break;
    case QobIoCmd::Write:
        map->write(raidReq, 0);
        break;
    default:
        host::logPrint(2, "RaidMap::doIo: RaidMap::doIo: Unsupported IoReq!\n");
        qobAbort(kQobAbortEngineCheck);
        // Should qobAbort return, the request still ends, with an error, through its normal
        // completion.
        raidReq->status = kQobStatusError;
        raidReq->detail = QobIoDetail::InvalidRequest;
        raidReq->flags |= kRaidReqReplyDue | kRaidReqDone;
        raidReq->complete();
        break;
    }
}

// ---- the end of a request

void RaidVol::endReq(void* volume, ULONG_PTR raidReqWord) {
    RaidVol* self = static_cast<RaidVol*>(volume);
    auto* raidReq = reinterpret_cast<RaidReq*>(raidReqWord);
    RaidDev* raidDev = self->owner;
    QobIoReq* request = raidReq->hostReq;
    // A RaidReq may end here without a host request; its own command then stands in, and the reply
    // and completeIo are skipped.
    const UCHAR command = request != nullptr ? request->command : raidReq->command;

    if (checksOn()) {
        switch (command) {
        case QobIoCmd::MemberPassThrough:
        case QobIoCmd::StartStopUnit:
        case QobIoCmd::Read:
        case QobIoCmd::Write:
        case QobIoCmd::WriteLong:
        case QobIoCmd::Trim:
        case QobIoCmd::Shutdown:
            break;
        default:
            host::logPrint(2, "RaidVol::endReq: RaidVol::endReq invalid message function\n");
            qobAbort(kQobAbortEngineCheck);
            break;
        }
    }

    // Reply and end are separate steps, and endReq may be called for each or once for both. The
    // replied flag keeps a second call from replying again.
    if ((raidReq->flags & kRaidReqReplyDue) != 0 && (raidReq->flags & kRaidReqReplied) == 0 && request != nullptr) {
        const bool write = command == QobIoCmd::Write;
        if (write && self->isSpan == 0 && raidDev->array != nullptr && raidDev->array->repliesHeldForFailure != 0 &&
            (raidReq->flags & kRaidReqReplyReleased) == 0) {
            // The host hears of this write only once the failure it may have
            // met is in the metadata.
            --raidDev->writesUnreplied;
            raidReq->next = nullptr;
            if (raidDev->pendingRepliesTail != nullptr) {
                raidDev->pendingRepliesTail->next = raidReq;
            } else {
                raidDev->pendingRepliesHead = raidReq;
            }
            raidDev->pendingRepliesTail = raidReq;
            // The RaidReq keeps its slot, its lock and its in-flight count while the reply is
            // held. It gets past this test once kRaidReqReplyReleased is set.
            return;
        }
        if (write || command == QobIoCmd::WriteLong) {
            --raidDev->writesUnreplied;
            // Catches a count taken below zero: 0 - 1 compares as 0xFFFFFFFF.
            if (checksOn() && raidDev->writesUnreplied >= 0x70000000u) {
                host::logPrint(2, "RaidDev::sendReply: RaidDev::sendReply writesUnreplied less than 0\n");
                qobAbort(kQobAbortEngineCheck);
            }
        }
        request->transferred = request->byteCount;
        request->detail = raidReq->detail;
        request->status = raidReq->status;
        request->started = 0;
        if (raidReq->status != 0 || raidReq->detail != 0) {
            request->started = 1;
            ULONG diskWord = 0xFFFFFFFFu;
            RaidMap* map = raidReq->map;
            if (map != nullptr && map->level < 10) {
                const Disk* missing = map->findMissingMember();
                if (missing != nullptr) {
                    // The word names the missing member for the log: target 3 with failure detail
                    // 0x12 gives 0x030012FF. Without a missing member it stays all ones.
                    diskWord = (static_cast<ULONG>(missing->target) << 24) +
                               (static_cast<ULONG>(missing->lastFailureDetail) << 8) + 0xFF;
                }
            }
            if (raidDev->errorLog != nullptr && self->isSpan == 0) {
                raidDev->errorLog->addEntry(command, 1, raidReq->detail, diskWord);
            }
        }
        raidReq->flags |= kRaidReqReplied;
    }

    if ((raidReq->flags & kRaidReqDone) == 0) {
        return;
    }
    // Only requests from the migrating path hold a lock here.
    if (raidReq->lbaLock.held()) {
        self->lockSet.release(&raidReq->lbaLock);
    }
    if (--self->reqsInFlight == 0 && self->idleNotifyFn != nullptr) {
        self->idleNotifyFn(self->idleNotifyContext);
    }
    --self->activeHostReqs;
    // Tested with <= because a reset taken from the queue sets activeHostReqs to 0 directly,
    // whatever is still to end.
    const bool lastEnded = self->activeHostReqs <= 0;
    // The RaidReq goes back before the host request completes; the local request pointer, read at
    // the top, is what is used from here on.
    raidReq->release();
    if (request != nullptr) {
        request->completeIo();
    }
    // A reset whose member resets are done was waiting for exactly this.
    if (lastEnded && self->isSpan == 0) {
        raidDev->answerResetsIfIdle();
    }
    // Done last, with the slot already given back: with a limit of 32 and 31 still active, one
    // waiting request may start.
    self->releasePendingHostReqs(self->maxActiveReqs - self->activeHostReqs);
}

// ---- releasing the queue

void RaidVol::releasePendingHostReqs(LONG budget) {
    // Nothing is taken out while the target is not started; the requests stay queued in order.
    if (runtimeStarted != IoTargetRun::Started) {
        host::logPrint(3,
                       "RaidVol::releasePendingHostReqs: '%s' %s cannot process requst while underlying device is "
                       "OFF, runtimeState=%d\n",
                       name(), isSpan != 0 ? "SubVol" : "RaidVol", static_cast<int>(runtimeStarted));
        return;
    }
    while (budget > 0 && pendingHead != nullptr) {
        QobIoReq* request = popPending();
        switch (request->command) {
        case QobIoCmd::Read:
            startRead(request);
            --budget;
            break;
        case QobIoCmd::Write:
            if (!dirtyCheck(request)) {
                // dirtyCheck has put the write back at the head. Going on with the loop would pop
                // the same write again.
                return;
            }
            startReq(request);
            --budget;
            break;
        case QobIoCmd::WriteLong:
            if (!dirtyCheck(request)) {
                return;
            }
            startWriteLong(request);
            --budget;
            break;
        case QobIoCmd::Trim:
            startTrim(request);
            --budget;
            break;
        case QobIoCmd::VolumeStop:
            owner->volumeStopped = 2;
            // A volume the host itself put into D3 leaves its array's
            // disks to the host's power request.
            if (owner->targetPowerWord == 0 && owner->array != nullptr) {
                owner->engine->eventQueue().post(&CfgArray::updateDiskPwrStateCb, owner->array, 0);
            }
            request->transferred = 0;
            request->clearIoStatus();
            postCompletion(owner, request);
            // Whatever is queued behind the stop stays there; this call starts nothing more.
            return;
        case QobIoCmd::Flush:
            owner->cacheFlushQuiesced(request);
            return;
        case QobIoCmd::Synchronize:
            // A Synchronize is expected to be the last entry in the queue; one with requests
            // behind it trips the engine check.
            if (pendingHead != nullptr) {
                host::logPrint(2, "RaidVol::releasePendingHostReqs: !pendingIoReq.isEmpty\n");
                qobAbort(kQobAbortEngineCheck);
            }
            owner->cacheFlushQuiesced(request);
            return;
        case QobIoCmd::LunReset:
            activeHostReqs = 0;
            owner->lunResetReply();
            return;
        case QobIoCmd::DeviceReset:
            activeHostReqs = 0;
            owner->deviceResetReply();
            return;
        case QobIoCmd::Shutdown:
            // In the crash dump instance, a volume that is not Clean has its array metadata stored
            // first, and startShutDownCb then takes the same path as the direct call below.
            if (owner->engine->crashdumpInstance() && dirtyStatus != RaidVolDirty::Clean) {
                host::logPrint(4, "RaidVol::startShutDown: RaidVol::startShutDown clean raidDev.\n");
                owner->storeArrayMetadataAfter(
                    QobEvent{&RaidVol::startShutDownCb, this, reinterpret_cast<ULONG_PTR>(request)}, 0);
            } else {
                startShutDownEvent(request);
            }
            break;
        default:
            host::logPrint(2,
                           "RaidVol::releasePendingHostReqs: Non-handled function ID on 'pendingReqs' queue\n");
            qobAbort(kQobAbortEngineCheck);
            break;
        }
    }
}

void RaidVol::failPendingWrites(USHORT detail) {
    // Only the writes stop: a read behind them has nothing to do with the
    // state of the metadata.
    QobIoReq* keptHead = nullptr;
    QobIoReq* keptTail = nullptr;
    while (QobIoReq* request = popPending()) {
        // Queued writes have not been through admitWrite, so writesUnreplied does not include them
        // and needs no correction.
        if (request->command == QobIoCmd::Write || request->command == QobIoCmd::WriteLong) {
            owner->failIo(request, detail);
            continue;
        }
        request->queueLink = nullptr;
        if (keptTail != nullptr) {
            keptTail->queueLink = request;
        } else {
            keptHead = request;
        }
        keptTail = request;
    }
    // The kept requests are put back in their old order: a queue of read A, write B, read C
    // becomes A, C. If only writes were waiting, both ends become null.
    pendingHead = keptHead;
    pendingTail = keptTail;
}
