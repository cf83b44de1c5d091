#include "raid/cache/IoCoalescer.h"

#include <new>
#include <stddef.h>
#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"

namespace {

bool conditionalChecks() { return engineGlobals().conditionalChecksForRelease != 0; }

void engineCheck(const char* text) {
    host::logPrint(2, "%s", text);
    qobAbort(kQobAbortEngineCheck);
}

// Held requests are linked through the first two layer words while they
// wait here (next, previous), and the members of a run through the third:
// none of them is below this layer at the time, so no lower layer owns them.
constexpr ULONG kNextWord = 0;
constexpr ULONG kPrevWord = 1;
constexpr ULONG kMemberWord = 2;
QobIoReq* linkOf(const QobIoReq* r, ULONG word) { return reinterpret_cast<QobIoReq*>(r->layerWords[word]); }
void setLink(QobIoReq* r, ULONG word, QobIoReq* to) { r->layerWords[word] = reinterpret_cast<ULONG_PTR>(to); }
QobIoReq* nextOf(const QobIoReq* r) { return linkOf(r, kNextWord); }
QobIoReq* prevOf(const QobIoReq* r) { return linkOf(r, kPrevWord); }
QobIoReq* memberNext(const QobIoReq* r) { return linkOf(r, kMemberWord); }

ULONG sectorsOf(const QobIoReq* r) { return r->byteCount / 512; }

bool isLog2(ULONG value, ULONG* shift) {
    if (value == 0 || (value & (value - 1)) != 0) {
        *shift = 0;
        return false;
    }
    ULONG s = 0;
    while ((1u << s) != value) ++s;
    *shift = s;
    return true;
}

ULONG memberMaxTransferSectors(const RaidMap* map, LONG index) {
    const Disk* disk = index < map->memberCount ? map->members[index].disk : nullptr;
    const ULONG bytes = disk != nullptr && disk->maxTransfer != 0 ? disk->maxTransfer : kCoalDefaultMaxTransfer;
    return bytes / 512;
}

// The SGL of a request as one list: its byte total and its length in words;
// false when the list does not describe exactly the request's bytes.
bool sglOf(const QobIoReq* r, ULONG* words) {
    if (r->sgl == nullptr) {
        return false;
    }
    const ULONG total = RaidQob::getSglInfo(r->sgl, words, nullptr);
    return total == r->byteCount && *words != 0;
}

}  // namespace

// ---------------------------------------------------------------- geometry

void CoalGeometry::set(ULONG sectors) {
    size = sectors;
    mask = sectors != 0 ? sectors - 1 : 0;
    isLog2(sectors, &shift);
}

// ---------------------------------------------------------------- the pool

CoalReq* CoalReq::fromRequest(QobIoReq* request) {
    return reinterpret_cast<CoalReq*>(reinterpret_cast<UCHAR*>(request) - offsetof(CoalReq, request));
}

ULONG IoCoalescerPool::cachedBytes() {
    return MemoryAllocator::roundedSize(sizeof(IoCoalescerPool)) +
           kCoalReqCount * MemoryAllocator::roundedSize(sizeof(CoalReq));
}

IoCoalescerPool* IoCoalescerPool::create(RaidQob* engine, ULONG elementLimit) {
    void* place = MemoryMgr::memAlloc(engine, sizeof(IoCoalescerPool));
    if (place == nullptr) {
        return nullptr;
    }
    auto* pool = static_cast<IoCoalescerPool*>(place);
    memset(pool, 0, sizeof(*pool));
    pool->elementLimit = elementLimit;
    for (ULONG i = 0; i < kCoalReqCount; ++i) {
        void* slot = MemoryMgr::memAlloc(engine, sizeof(CoalReq));
        if (slot == nullptr) {
            break;
        }
        auto* coalReq = static_cast<CoalReq*>(slot);
        memset(coalReq, 0, sizeof(*coalReq));
        coalReq->request.init();
        coalReq->elementLimit = elementLimit;
        ++pool->made;
        pool->put(coalReq);
    }
    return pool;
}

CoalReq* IoCoalescerPool::take() {
    CoalReq* coalReq = freeHead;
    if (coalReq != nullptr) {
        freeHead = coalReq->freeLink;
        coalReq->freeLink = nullptr;
        --freeCount;
    }
    return coalReq;
}

void IoCoalescerPool::put(CoalReq* coalReq) {
    coalReq->membersHead = nullptr;
    coalReq->membersTail = nullptr;
    coalReq->memberCount = 0;
    coalReq->parent = nullptr;
    coalReq->freeLink = freeHead;
    freeHead = coalReq;
    ++freeCount;
}

// ---------------------------------------------------------------- construction and binding

IoCoalescer::IoCoalescer(RaidQob* engineArg, RaidDev* raidDev)
    : attempts(0),
      attemptsSinceAdjust(0),
      goodAttempts(0),
      extraRequests(0),
      failedAttempts(0),
      pendingSummed(0),
      thresholdDelta(0),
      largestPending(0),
      averagePending(40),
      readGeometry{},
      maxTransfer(kCoalDefaultMaxTransfer),
      writeGeometry{},
      boundaryChecking(true),
      writeStripGeometryValid(false),
      stripGeometry{},
      readUnitValid(false),
      writeUnitValid(false),
      unitGeometry{},
      threshold(0),
      flushInProgress(nullptr),
      readCoalescing(false),
      writeCoalescing(false),
      readGeometrySet(false),
      writeGeometrySet(false),
      pendingHead(nullptr),
      pendingTail(nullptr),
      engine(engineArg),
      volume(raidDev),
      iosInTarget(0),
      pendingCount(0),
      hostInside(0),
      largestHostInside(0),
      thresholdDivisor(1),
      passedAlone(0),
      mergedPassed(0),
      mergedMembers(0),
      divided(0) {}

void IoCoalescer::bind(IoTarget* lower, const IoTargetDone& done) {
    hostIoTarget = lower;
    iosInTarget = 0;
    pendingCount = 0;
    pendingHead = nullptr;
    pendingTail = nullptr;
    flushInProgress = nullptr;
    hostInside = 0;
    largestHostInside = 0;
    done.call();
}

void IoCoalescer::setReadGeometry(const RaidMap* map) {
    boundaryChecking = true;
    ULONG c = 0;
    if ((map->level == 0 && map->memberCount == 1) || (map->level == 1 && map->memberCount == 2)) {
        c = memberMaxTransferSectors(map, 0);
        if (map->memberCount == 2) {
            const ULONG other = memberMaxTransferSectors(map, 1);
            c = other < c ? other : c;
        }
        c = c > 4 ? c - 4 : 0;
        boundaryChecking = false;
        readGeometry.set(32);
    } else {
        c = static_cast<ULONG>(map->stripBlocks);
        readGeometry.set(c < 32 ? c : 32);
    }
    stripGeometry.set(0);
    if (c != 0) {
        unitGeometry.set(c);
        readUnitValid = true;
    } else {
        readUnitValid = false;
    }
    threshold = kCoalInitialThreshold;
    readGeometrySet = true;
}

void IoCoalescer::setWriteGeometry(const RaidMap* map) {
    boundaryChecking = true;
    ULONG a = 0;
    const ULONG strip = static_cast<ULONG>(map->stripBlocks);
    switch (map->level) {
        case 0:
            if (map->memberCount == 1) {
                a = memberMaxTransferSectors(map, 0);
                boundaryChecking = false;
                writeGeometry.set(32);
            } else {
                a = strip;
                writeGeometry.set(a < 32 ? a : 32);
            }
            break;
        case 1:
            if (map->memberCount == 2) {
                const ULONG first = memberMaxTransferSectors(map, 0);
                const ULONG second = memberMaxTransferSectors(map, 1);
                a = (first < second ? first : second);
                a = a > 4 ? a - 4 : 0;
                boundaryChecking = false;
                writeGeometry.set(32);
            } else {
                a = strip;
                writeGeometry.set(a < 32 ? a : 32);
            }
            break;
        case 5:
        case 6:
            stripGeometry.set(strip);
            writeGeometry.set(static_cast<ULONG>(map->rowDataBlocks));
            a = 0;
            break;
        default:
            writeGeometry.set(0);
            a = 0;
            break;
    }
    writeStripGeometryValid = stripGeometry.size != 0;
    if (a != 0) {
        unitGeometry.set(a);
        writeUnitValid = true;
    } else {
        writeUnitValid = false;
    }
    threshold = kCoalInitialThreshold;
    writeGeometrySet = true;
}

// ---------------------------------------------------------------- host requests

bool IoCoalescer::coalescingOn(const QobIoReq* request) const {
    return request->command == QobIoCmd::Read ? readCoalescing : writeCoalescing;
}

bool IoCoalescer::isBig(const QobIoReq* request) const {
    if ((request->requestFlags & QobIoFlag::Sequential) == 0 || !coalescingOn(request)) {
        return false;
    }
    const bool isRead = request->command == QobIoCmd::Read;
    const CoalGeometry& direction = isRead ? readGeometry : writeGeometry;
    const ULONG sectors = sectorsOf(request);
    if (sectors >= direction.size) {
        return true;
    }
    if (!boundaryChecking) {
        return false;
    }
    const CoalGeometry& unit = isRead || writeUnitValid ? unitGeometry : writeGeometry;
    if (unit.size == 0) {
        return false;
    }
    return unit.unitOf(request->lba) != unit.unitOf(request->lba + sectors);
}

void IoCoalescer::read(QobIoReq* request) {
    if (flushInProgress != nullptr && conditionalChecks()) {
        engineCheck("IoCoalescer::read during cache flush");
    }
    hostIo(request, true);
}

void IoCoalescer::write(QobIoReq* request) {
    if (flushInProgress != nullptr && conditionalChecks()) {
        engineCheck("IoCoalescer::write during cache flush");
    }
    hostIo(request, false);
}

void IoCoalescer::hostIo(QobIoReq* request, bool) {
    ++hostInside;
    if (hostInside > largestHostInside) {
        largestHostInside = hostInside;
    }
    const bool sequential = (request->requestFlags & QobIoFlag::Sequential) != 0;
    const bool big = isBig(request);
    if (pendingHead == nullptr && (!sequential || !coalescingOn(request) || big || iosInTarget == 0)) {
        return passDown(request);
    }
    appendPending(request);
    if (pendingCount >= threshold || big || iosInTarget == 0) {
        releasePendingReqs(big);
    }
}

void IoCoalescer::trim(QobIoReq* request) {
    if (flushInProgress != nullptr && conditionalChecks()) {
        engineCheck("IoCoalescer::trim during cache flush");
    }
    ++hostInside;
    if (pendingHead == nullptr) {
        return passDown(request);
    }
    // Behind held writes of the same sectors a trim must not overtake them.
    appendPending(request);
}

void IoCoalescer::passDown(QobIoReq* request) {
    ++iosInTarget;
    if ((request->requestFlags & QobIoFlag::CoalescedWithMembers) == 0) {
        ++passedAlone;
    }
    if (!request->pushCompletion(&IoCoalescer::completeIo, this)) {
        // A full stack was failed by pushCompletion: it goes back up as it is.
        --iosInTarget;
        return request->completeIo();
    }
    switch (request->command) {
        case QobIoCmd::Read:
            return hostIoTarget->read(request);
        case QobIoCmd::Write:
            return hostIoTarget->write(request);
        case QobIoCmd::Trim:
            return hostIoTarget->trim(request);
        default:
            return hostIoTarget->write(request);
    }
}

// ---------------------------------------------------------------- the held list

void IoCoalescer::appendPending(QobIoReq* request) {
    setLink(request, kNextWord, nullptr);
    setLink(request, kPrevWord, pendingTail);
    if (pendingTail == nullptr) {
        pendingHead = request;
    } else {
        setLink(pendingTail, kNextWord, request);
    }
    pendingTail = request;
    ++pendingCount;
}

void IoCoalescer::removePending(QobIoReq* request) {
    QobIoReq* next = nextOf(request);
    QobIoReq* prev = prevOf(request);
    if (prev == nullptr) {
        pendingHead = next;
    } else {
        setLink(prev, kNextWord, next);
    }
    if (next == nullptr) {
        pendingTail = prev;
    } else {
        setLink(next, kPrevWord, prev);
    }
    setLink(request, kNextWord, nullptr);
    setLink(request, kPrevWord, nullptr);
    --pendingCount;
}

QobIoReq* IoCoalescer::nextPending(const QobIoReq* request) const {
    return nextOf(request);
}

// Into the held list behind `after`, or at its head when `after` is null.
void IoCoalescer::insertPendingAfter(QobIoReq* after, QobIoReq* request) {
    QobIoReq* next = after != nullptr ? nextOf(after) : pendingHead;
    setLink(request, kPrevWord, after);
    setLink(request, kNextWord, next);
    if (after != nullptr) setLink(after, kNextWord, request); else pendingHead = request;
    if (next != nullptr) setLink(next, kPrevWord, request); else pendingTail = request;
    ++pendingCount;
}

// A held request that crosses a boundary of its direction is divided at
// `at`: the part before takes its place in the held list, the part after
// follows it there. The request itself (the parts' parent) completes once
// its last part has; a part divided again leaves its place to its two
// parts. False when the pool or the parts' lists do not allow it: the
// request stays as it is.
bool IoCoalescer::divide(QobIoReq* request, ULONG64 at, CoalReq** firstPart) {
    const ULONG64 end = request->lba + sectorsOf(request);
    ULONG words = 0;
    if (at <= request->lba || at >= end || !sglOf(request, &words) || (words + 8) * 4 > kCoalSglBytes) {
        return false;
    }
    IoCoalescerPool* pool = engine->coalescerPool;
    CoalReq* parts[2] = {pool != nullptr ? pool->take() : nullptr, pool != nullptr ? pool->take() : nullptr};
    const bool isPart = (request->requestFlags & QobIoFlag::DividedPart) != 0;
    QobIoReq* parent = isPart ? CoalReq::fromRequest(request)->parent : request;
    const ULONG firstBytes = static_cast<ULONG>(at - request->lba) * 512;
    bool built = parts[0] != nullptr && parts[1] != nullptr;
    for (ULONG i = 0; built && i < 2; ++i) {
        CoalReq* c = parts[i];
        QobIoReq& p = c->request;
        p.init();
        p.command = request->command;
        p.lba = i == 0 ? request->lba : at;
        p.byteCount = i == 0 ? firstBytes : request->byteCount - firstBytes;
        p.timeOut = request->timeOut;
        p.originTag = request->originTag;
        p.hostRequest = request->hostRequest;
        p.traceHandle = request->traceHandle;
        p.sglLength = RaidQob::copySglFragment(request->sgl, c->sglArea, kCoalSglBytes, i == 0 ? 0 : firstBytes,
                                               p.byteCount);
        p.sgl = reinterpret_cast<SglEntry*>(c->sglArea);
        p.requestFlags = QobIoFlag::Sequential | QobIoFlag::CoalescedWithMembers | QobIoFlag::DividedPart;
        c->parent = parent;
        built = p.sglLength != 0 && RaidQob::getSglInfo(p.sgl, nullptr, nullptr) == p.byteCount;
    }
    if (!built) {
        for (CoalReq* c : parts) {
            if (c != nullptr) pool->put(c);
        }
        return false;
    }
    insertPendingAfter(request, &parts[0]->request);
    insertPendingAfter(&parts[0]->request, &parts[1]->request);
    removePending(request);
    request->requestFlags &= static_cast<USHORT>(~QobIoFlag::InRun);
    if (isPart) {
        // Its two parts stand for it now.
        ++parent->layerWords[0];
        pool->put(CoalReq::fromRequest(request));
    } else {
        // Out of the held list, its layer words count its parts and keep
        // the first failure among them.
        parent->layerWords[0] = 2;
        parent->layerWords[1] = 0;
    }
    ++divided;
    *firstPart = parts[0];
    return true;
}

void IoCoalescer::releasePendingReqs(bool force) {
    if (conditionalChecks()) {
        LONG length = 0;
        for (QobIoReq* r = pendingHead; r != nullptr; r = nextOf(r)) ++length;
        if (length != pendingCount) {
            engineCheck("IoCoalescer::releasePendingReqs length incorrect");
        }
    }
    while (QobIoReq* head = pendingHead) {
        const bool mergeable = (head->requestFlags & QobIoFlag::Sequential) != 0 && coalescingOn(head) &&
                               (head->requestFlags & QobIoFlag::Verify) == 0 && head->command != QobIoCmd::Trim &&
                               (head->command == QobIoCmd::Read || head->command == QobIoCmd::Write);
        if (!mergeable) {
            removePending(head);
            passDown(head);
            continue;
        }
        if (pendingCount < threshold && iosInTarget > 0 && flushInProgress == nullptr && !force) {
            return;
        }
        CoalReq* merged = coalescePendingReqs();
        if (merged != nullptr) {
            ++mergedPassed;
            mergedMembers += merged->memberCount;
            passDown(&merged->request);
            force = false;
            continue;
        }
        // The head alone (the first part, when it was divided).
        QobIoReq* alone = pendingHead;
        removePending(alone);
        passDown(alone);
    }
}

// Where a request that must be divided is divided, by kind: for a read or a
// write the first boundary of its direction's size after its start; for a
// strip or a unit the last such boundary not after its end. 0: it stays
// whole (the point is its end, or not inside it).
ULONG64 IoCoalescer::divisionPoint(const QobIoReq* request, LONG kind) const {
    const ULONG64 end = request->lba + sectorsOf(request);
    ULONG64 at = 0;
    switch (kind) {
        case kDivideRead:
        case kDivideWrite: {
            const CoalGeometry& g = kind == kDivideRead ? readGeometry : writeGeometry;
            at = g.size != 0 ? (g.unitOf(request->lba) + 1) * g.size : 0;
            break;
        }
        case kDivideStrip:
            at = stripGeometry.size != 0 ? stripGeometry.unitOf(end) * stripGeometry.size : 0;
            break;
        case kDivideUnit:
            at = unitGeometry.size != 0 ? unitGeometry.unitOf(end) * unitGeometry.size : 0;
            break;
        default:
            return 0;
    }
    if (at == end) return 0;
    if (at > end || at <= request->lba) {
        if (conditionalChecks()) engineCheck("IoCoalescer::divideForCoalesce unnecessary divide");
        return 0;
    }
    return at;
}

// Where the unit of the request's direction is known and boundaries are
// checked, a request reaching into a later unit without ending on its
// boundary is divided at the last unit boundary before its end; one that
// stays inside its unit is divided by `kind`. Without a unit and without
// boundary checking nothing is divided.
LONG IoCoalescer::divisionKind(const QobIoReq* request, LONG kind) const {
    const bool unitValid = request->command == QobIoCmd::Read ? readUnitValid : writeUnitValid;
    if (unitValid && boundaryChecking) {
        const ULONG64 end = request->lba + sectorsOf(request);
        if (unitGeometry.unitOf(end) > unitGeometry.unitOf(request->lba) && !unitGeometry.aligned(end)) {
            return kDivideUnit;
        }
        return kind;
    }
    if (!unitValid && !boundaryChecking) return kDivideNone;
    return kind;
}

// A run of writes that stays inside one unit of the write size (a stripe
// row) but crosses a strip boundary is cut back to its member that crosses
// it: the first such member when the run ends off a strip boundary, the last
// when it ends on one. The members after it wait for the next run. True when
// that member itself must be divided (it does not end on the first strip
// boundary after its start); it is then the run's last member.
bool IoCoalescer::trimRunToStrip(CoalReq* coalReq, ULONG64 runStart, ULONG64* runSectors) {
    const CoalGeometry& strip = stripGeometry;
    const ULONG64 runEnd = runStart + *runSectors;
    if (strip.size == 0 || strip.unitOf(runEnd) == strip.unitOf(runStart) ||
        runEnd == (strip.unitOf(runStart) + 1) * strip.size) {
        return false;
    }
    const bool endAligned = strip.aligned(runEnd);
    QobIoReq* crossing = nullptr;
    for (QobIoReq* r = coalReq->membersHead; r != nullptr; r = memberNext(r)) {
        if (strip.unitOf(r->lba + sectorsOf(r)) != strip.unitOf(r->lba)) {
            crossing = r;
            if (!endAligned) break;
        }
    }
    if (crossing == nullptr) return false;
    QobIoReq* dropped = memberNext(crossing);
    setLink(crossing, kMemberWord, nullptr);
    coalReq->membersTail = crossing;
    for (QobIoReq* r = dropped; r != nullptr; r = memberNext(r)) {
        r->requestFlags &= static_cast<USHORT>(~QobIoFlag::InRun);
        *runSectors -= sectorsOf(r);
        --coalReq->memberCount;
    }
    return crossing->lba + sectorsOf(crossing) != (strip.unitOf(crossing->lba) + 1) * strip.size;
}

// 0: the request stays inside one unit; 1: it reaches another unit and ends
// unaligned; 2: it ends on the next unit's boundary; 3: on a later one.
LONG IoCoalescer::classify(ULONG64 lba, ULONG64 sectors, const CoalGeometry& geometry) const {
    if (geometry.size == 0) {
        return 0;
    }
    const ULONG64 end = lba + sectors;
    const ULONG64 first = geometry.unitOf(lba);
    const ULONG64 last = geometry.unitOf(end);
    if (first == last) {
        return 0;
    }
    if (!geometry.aligned(end)) {
        return 1;
    }
    return last == first + 1 ? 2 : 3;
}

CoalReq* IoCoalescer::coalescePendingReqs() {
    QobIoReq* head = pendingHead;
    const bool isRead = head->command == QobIoCmd::Read;
    const CoalGeometry& direction = isRead ? readGeometry : writeGeometry;
    IoCoalescerPool* pool = engine->coalescerPool;

    ULONG headWords = 0;
    const ULONG headPages = (head->byteCount + kSglPageBytes - 1) / kSglPageBytes + 1;
    if (!sglOf(head, &headWords) || headWords * 4 >= kCoalSglBytes || sectorsOf(head) >= maxTransferSectors() ||
        (pool != nullptr && headPages >= pool->elementLimit)) {
        ++failedAttempts;
        statistics(false, 1, false);
        return nullptr;
    }
    const LONG headClass = classify(head->lba, sectorsOf(head), direction);
    if (headClass == 2) {
        ++goodAttempts;
        extraRequests += static_cast<ULONG>(pendingCount - 1);
        statistics(false, 1, false);
        return nullptr;
    }
    if (headClass == 0 && pendingCount == 1) {
        statistics(false, 1, false);
        return nullptr;
    }
    // A head that itself crosses a boundary of its direction is divided at
    // its first boundary: the part before goes down alone, the part after
    // starts the next run on the boundary. When it cannot be divided it goes
    // down whole.
    if ((headClass == 1 || headClass == 3) && boundaryChecking) {
        CoalReq* firstPart = nullptr;
        const ULONG64 at = divisionPoint(head, divisionKind(head, isRead ? kDivideRead : kDivideWrite));
        if (at != 0) divide(head, at, &firstPart);
        statistics(false, 1, false);
        return nullptr;
    }
    CoalReq* coalReq = pool != nullptr ? pool->take() : nullptr;
    if (coalReq == nullptr) {
        return nullptr;
    }

    ULONG64 runStart = head->lba;
    ULONG64 runSectors = sectorsOf(head);
    ULONG sglBytes = headWords * 4;
    bool alignedStart = !boundaryChecking || direction.aligned(runStart);
    coalReq->membersHead = head;
    coalReq->membersTail = head;
    coalReq->memberCount = 1;
    setLink(head, kMemberWord, nullptr);
    head->requestFlags |= QobIoFlag::InRun;
    ULONG taken = 0;

    const ULONG64 startUnit = direction.unitOf(runStart);
    auto limitReached = [&]() {
        if (runSectors >= maxTransferSectors() || sglBytes >= kCoalSglBytes) {
            return true;
        }
        const ULONG64 end = runStart + runSectors;
        return boundaryChecking && direction.size != 0 && direction.aligned(end) && direction.unitOf(end) > startUnit;
    };

    bool complete = limitReached();
    while (!complete) {
        ULONG takenThisPass = 0;
        ULONG scanned = 0;
        bool passEnded = false;
        bool reachedEnd = true;
        for (QobIoReq* r = nextPending(head); r != nullptr; r = nextPending(r)) {
            const bool qualifies = r->command == head->command && (r->requestFlags & QobIoFlag::Sequential) != 0 &&
                                   (r->requestFlags & (QobIoFlag::InRun | QobIoFlag::Verify)) == 0;
            if ((r->requestFlags & QobIoFlag::InRun) != 0) {
                reachedEnd = false;
                break;
            }
            if (!qualifies) {
                reachedEnd = false;
                break;
            }
            ULONG words = 0;
            const ULONG64 m = r->lba;
            const ULONG64 l = sectorsOf(r);
            const bool overlaps = m < runStart + runSectors && runStart < m + l;
            const bool fits = runSectors + l <= maxTransferSectors() && sglOf(r, &words) &&
                              sglBytes + words * 4 <= kCoalSglBytes;
            bool took = false;
            if (!overlaps && fits && l != 0) {
                if (m == runStart + runSectors) {
                    setLink(r, kMemberWord, nullptr);
                    setLink(coalReq->membersTail, kMemberWord, r);
                    coalReq->membersTail = r;
                    took = true;
                } else if (alignedStart && m + l == runStart) {
                    setLink(r, kMemberWord, coalReq->membersHead);
                    coalReq->membersHead = r;
                    runStart = m;
                    if (!boundaryChecking || direction.aligned(runStart)) {
                        alignedStart = false;
                    }
                    took = true;
                }
            }
            if (!took) {
                ++scanned;
                continue;
            }
            r->requestFlags |= QobIoFlag::InRun;
            runSectors += l;
            sglBytes += words * 4;
            ++coalReq->memberCount;
            const bool inOrder = taken == scanned;
            ++taken;
            ++takenThisPass;
            ++scanned;
            if (inOrder) {
                if (taken >= kCoalMaxExtraMembers - 1 || limitReached()) {
                    complete = true;
                    passEnded = true;
                    break;
                }
            } else {
                passEnded = true;
                reachedEnd = false;
                break;
            }
        }
        if (complete) {
            break;
        }
        (void)passEnded;
        if (takenThisPass == 0 || taken >= kCoalMaxExtraMembers || limitReached() || (reachedEnd && taken == scanned)) {
            complete = true;
        }
    }

    // A run that ends inside a unit of a boundary-checked direction ends on
    // the boundary: its last member is divided there, and the part after
    // goes to the head of the held list for the next run. When it cannot be
    // divided the run is cut back to its last member that ends on a
    // boundary; without one it stays as it is.
    if (boundaryChecking && coalReq->memberCount > 1) {
        LONG runClass = classify(runStart, runSectors, direction);
        LONG kind = isRead ? kDivideRead : kDivideWrite;
        if (runClass == 0 && !isRead && writeStripGeometryValid) {
            // A write inside one stripe row of a parity volume ends on a
            // strip boundary, so that each strip's part is written whole.
            if (trimRunToStrip(coalReq, runStart, &runSectors)) {
                runClass = 1;
                kind = kDivideStrip;
            }
        }
        QobIoReq* tail = coalReq->membersTail;
        CoalReq* firstPart = nullptr;
        const ULONG64 at = runClass == 1 || runClass == 3 ? divisionPoint(tail, divisionKind(tail, kind)) : 0;
        if ((runClass == 1 || runClass == 3) && tail != coalReq->membersHead && at != 0 &&
            divide(tail, at, &firstPart)) {
            QobIoReq* part = &firstPart->request;
            QobIoReq* before = coalReq->membersHead;
            while (memberNext(before) != tail) before = memberNext(before);
            setLink(before, kMemberWord, part);
            setLink(part, kMemberWord, nullptr);
            coalReq->membersTail = part;
            part->requestFlags |= QobIoFlag::InRun;
            runSectors -= sectorsOf(tail) - sectorsOf(part);
            QobIoReq* rest = nextOf(part);
            removePending(rest);
            insertPendingAfter(nullptr, rest);
        } else if ((runClass == 1 || runClass == 3) && kind != kDivideStrip) {
            // Drop members from the tail while the run ends unaligned.
            QobIoReq* keepTail = nullptr;
            ULONG64 end = runStart;
            ULONG count = 0;
            for (QobIoReq* r = coalReq->membersHead; r != nullptr; r = memberNext(r)) {
                end += sectorsOf(r);
                ++count;
                if (direction.aligned(end) || classify(runStart, end - runStart, direction) == 0) {
                    keepTail = r;
                }
            }
            if (keepTail != nullptr) {
                QobIoReq* dropped = memberNext(keepTail);
                setLink(keepTail, kMemberWord, nullptr);
                coalReq->membersTail = keepTail;
                for (QobIoReq* r = dropped; r != nullptr; r = memberNext(r)) {
                    r->requestFlags &= static_cast<USHORT>(~QobIoFlag::InRun);
                    runSectors -= sectorsOf(r);
                    --coalReq->memberCount;
                }
            }
        }
    }

    // The merged request: the head's header, the members' lists one after
    // the other in the area, one last element.
    QobIoReq& merged = coalReq->request;
    const QobIoReq* first = coalReq->membersHead;
    merged.init();
    merged.command = first->command;
    merged.lba = runStart;
    merged.timeOut = first->timeOut;
    merged.originTag = first->originTag;
    // It stands for several host requests, none of whose SRB may speak for
    // the others below (the transport reads force-unit-access and verify
    // from the owner's CDB).
    merged.hostRequest = nullptr;
    merged.traceHandle = first->traceHandle;
    UCHAR* area = reinterpret_cast<UCHAR*>(coalReq->sglArea);
    ULONG usedBytes = 0;
    ULONG bytes = 0;
    ULONG fitted = 0;
    SglEntry* lastElement = nullptr;
    QobIoReq* lastFitted = nullptr;
    for (QobIoReq* r = coalReq->membersHead; r != nullptr; r = memberNext(r)) {
        ULONG words = 0;
        const SglEntry* last = nullptr;
        RaidQob::getSglInfo(r->sgl, &words, &last);
        if (usedBytes + words * 4 > kCoalSglBytes) {
            break;
        }
        memcpy(area + usedBytes, r->sgl, words * 4);
        lastElement = reinterpret_cast<SglEntry*>(area + usedBytes + (reinterpret_cast<const UCHAR*>(last) -
                                                                      reinterpret_cast<const UCHAR*>(r->sgl)));
        lastElement->flags = static_cast<UCHAR>(lastElement->flags & ~kSglLast);
        usedBytes += words * 4;
        bytes += r->byteCount;
        ++fitted;
        lastFitted = r;
    }
    if (lastFitted != nullptr && memberNext(lastFitted) != nullptr) {
        for (QobIoReq* r = memberNext(lastFitted); r != nullptr; r = memberNext(r)) {
            r->requestFlags &= static_cast<USHORT>(~QobIoFlag::InRun);
        }
        setLink(lastFitted, kMemberWord, nullptr);
        coalReq->membersTail = lastFitted;
        coalReq->memberCount = fitted;
    }
    if (lastElement != nullptr) {
        lastElement->flags = static_cast<UCHAR>(lastElement->flags | kSglLast);
    }
    merged.sgl = reinterpret_cast<SglEntry*>(area);
    merged.sglLength = usedBytes / 4;
    merged.byteCount = bytes;

    const bool good = classify(runStart, bytes / 512, direction) == 2 || (!boundaryChecking && bytes / 512 > 31);
    statistics(good, coalReq->memberCount, coalReq->memberCount > 1);

    if (coalReq->memberCount < 2) {
        for (QobIoReq* r = coalReq->membersHead; r != nullptr; r = memberNext(r)) {
            r->requestFlags &= static_cast<USHORT>(~QobIoFlag::InRun);
        }
        pool->put(coalReq);
        return nullptr;
    }
    for (QobIoReq* r = coalReq->membersHead; r != nullptr; r = memberNext(r)) {
        removePending(r);
    }
    // Requests stepped over or cut from the run wait on for the next one.
    for (QobIoReq* r = pendingHead; r != nullptr; r = nextOf(r)) {
        r->requestFlags &= static_cast<USHORT>(~QobIoFlag::InRun);
    }
    merged.requestFlags = QobIoFlag::Sequential | QobIoFlag::CoalescedWithMembers;
    return coalReq;
}

// ---------------------------------------------------------------- adaptation

void IoCoalescer::statistics(bool good, ULONG runLength, bool merged) {
    pendingSummed += static_cast<ULONG>(pendingCount) + (merged ? 0 : 1);
    if (pendingCount > largestPending) {
        largestPending = pendingCount;
    }
    if (good) {
        ++goodAttempts;
        extraRequests += runLength - 1;
    }
    ++attempts;
    ++attemptsSinceAdjust;
    if (attempts > 1023) {
        const LONG delta = recomputeDelta();
        averagePending = attemptsSinceAdjust != 0 ? pendingSummed / attemptsSinceAdjust : 324;
        attempts /= 2;
        goodAttempts /= 2;
        extraRequests /= 2;
        failedAttempts /= 2;
        pendingSummed = 0;
        attemptsSinceAdjust = 0;
        applyDelta(delta);
    }
}

LONG IoCoalescer::recomputeDelta() const {
    const LONG f = static_cast<LONG>(failedAttempts);
    if (1024 - f < 256) {
        return -324;
    }
    const LONG g = static_cast<LONG>(goodAttempts);
    const LONG x = g != 0 ? static_cast<LONG>(extraRequests / goodAttempts) : 0;
    if (g >= 1018 - f && x > 0) {
        if (g >= 1020 - f) {
            return x >= 16 ? -4 : x >= 7 ? -2 : x >= 2 ? -1 : 0;
        }
        return x >= 2 ? -1 : 0;
    }
    if (g >= 1008 - f && g > 0) {
        return 0;
    }
    if (g >= 768 - f && g > 0) {
        return g < 928 - f ? 3 : g < 984 - f ? 2 : 1;
    }
    return 4;
}

void IoCoalescer::applyDelta(LONG delta) {
    thresholdDelta = delta;
    LONG next = threshold + delta < kCoalMaxThreshold ? threshold + delta : kCoalMaxThreshold;
    if (largestPending < threshold && largestPending < next) {
        next = largestPending;
    }
    const IoPathMgr* path = volume != nullptr ? volume->ioPath : nullptr;
    const bool writeStream =
        writeStripGeometryValid && path != nullptr && path->writeStream != nullptr && path->writeStream->activeStreams > 0;
    if (!writeStream && thresholdDivisor > 0) {
        const LONG byInside = largestHostInside / thresholdDivisor;
        if (byInside < next) next = byInside;
    }
    threshold = next > 1 ? next : 1;
    largestPending = 0;
    largestHostInside = 0;
    thresholdDelta = 0;
}

// ---------------------------------------------------------------- completions

void IoCoalescer::completeIo(void* context, QobIoReq* request) {
    auto* self = static_cast<IoCoalescer*>(context);
    if ((request->requestFlags & QobIoFlag::DividedPart) != 0) {
        self->completeDividedPart(request, request->ioStatus());
    } else if ((request->requestFlags & QobIoFlag::CoalescedWithMembers) != 0) {
        CoalReq* coalReq = CoalReq::fromRequest(request);
        const QobIoStatus status = request->ioStatus();
        const UCHAR issued = request->started;
        QobIoReq* member = coalReq->membersHead;
        coalReq->membersHead = nullptr;
        coalReq->membersTail = nullptr;
        // The merged request goes back to the pool first: a member's
        // completion may send new requests that need one.
        self->engine->coalescerPool->put(coalReq);
        while (member != nullptr) {
            QobIoReq* next = memberNext(member);
            setLink(member, kMemberWord, nullptr);
            member->requestFlags &= static_cast<USHORT>(~QobIoFlag::InRun);
            if ((member->requestFlags & QobIoFlag::DividedPart) != 0) {
                self->completeDividedPart(member, status);
                member = next;
                continue;
            }
            member->setIoStatus(status.status, status.detail);
            member->started = issued;
            member->transferred = status.status == kQobStatusSuccess ? member->byteCount : 0;
            if (member->completionDepth > kQobCompletionDepth && conditionalChecks()) {
                engineCheck("QobIoReq::completeIo invalid stack");
            }
            --self->hostInside;
            member->completeIo();
            member = next;
        }
    } else {
        --self->hostInside;
        request->completeIo();
    }
    --self->iosInTarget;
    if (self->iosInTarget < 0) {
        if (conditionalChecks()) {
            engineCheck("IoCoalescer::completeIo: iosInTarget < 0");
        }
        self->iosInTarget = 0;
    }
    if (self->iosInTarget == 0) {
        self->releasePendingReqs(false);
    }
}

// A part of a divided request is done: the request completes with its last
// part, failed with the first failure among them.
void IoCoalescer::completeDividedPart(QobIoReq* part, QobIoStatus status) {
    CoalReq* coalReq = CoalReq::fromRequest(part);
    QobIoReq* parent = coalReq->parent;
    engine->coalescerPool->put(coalReq);
    if (status.status != kQobStatusSuccess && parent->layerWords[1] == 0) {
        parent->layerWords[1] = (static_cast<ULONG_PTR>(status.status) << 16) | status.detail;
    }
    if (--parent->layerWords[0] != 0) {
        return;
    }
    const ULONG_PTR failure = parent->layerWords[1];
    parent->layerWords[0] = 0;
    parent->layerWords[1] = 0;
    if (failure != 0) {
        parent->setIoStatus(static_cast<USHORT>(failure >> 16), static_cast<USHORT>(failure & 0xFFFF));
    } else {
        parent->setIoStatus(kQobStatusSuccess, 0);
    }
    parent->started = 0;
    parent->transferred = failure == 0 ? parent->byteCount : 0;
    --hostInside;
    parent->completeIo();
}

void IoCoalescer::cacheFlush(QobIoReq* request) {
    if (flushInProgress != nullptr && conditionalChecks()) {
        engineCheck("IoCoalescer::cacheFlush during cache flush");
    }
    flushInProgress = request;
    releasePendingReqs(false);
    if (pendingCount != 0 && conditionalChecks()) {
        engineCheck("IoCoalescer::cacheFlush pendingReqs.length != 0");
    }
    if (!request->pushCompletion(&IoCoalescer::completeCacheFlush, this)) {
        flushInProgress = nullptr;
        return request->completeIo();
    }
    hostIoTarget->cacheFlush(request);
}

void IoCoalescer::completeCacheFlush(void* context, QobIoReq* request) {
    auto* self = static_cast<IoCoalescer*>(context);
    if ((self->iosInTarget != 0 || self->pendingCount != 0 || self->flushInProgress != request) &&
        conditionalChecks()) {
        engineCheck("IoCoalescer::completeCacheFlush I/Os invalid");
    }
    self->flushInProgress = nullptr;
    request->completeIo();
}
