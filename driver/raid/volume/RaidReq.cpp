#include "raid/volume/RaidReq.h"

#include <new>
#include <string.h>

#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidMap.h"

namespace {

constexpr ULONG kSector = 512;

// Total bytes an SGL describes, walking at most `words` words of it; the
// walk stops at the last element.
ULONG64 sglBytes(const SglEntry* sgl, ULONG words) {
    ULONG64 total = 0;
    ULONG used = 0;
    const SglEntry* element = sgl;
    while (element != nullptr) {
        total += element->length;
        used += element->words();
        if (element->isLast() || (words != 0 && used >= words) || used > kSglMaxWords) {
            break;
        }
        element = element->next();
    }
    return total;
}

}  // namespace

// ---- failed members

void FailedMemberList::add(UCHAR member) {
    for (UCHAR i = 0; i < count; ++i) {
        if (index[i] == member) {
            return;
        }
    }
    if (count < sizeof(index)) {
        index[count++] = member;
    }
}

void FailedMemberList::addFromReq(const RaidReq* other) {
    for (UCHAR i = 0; i < other->failedMembers.count; ++i) {
        add(other->failedMembers.index[i]);
    }
}

// ---- construction

RaidReq::RaidReq(RaidQob* owner, LONG type)
    : next(nullptr),
      prev(nullptr),
      lbaLock(),
      poolType(type),
      engine(owner),
      hostReq(nullptr),
      map(nullptr),
      reservedWords{},
      mapStart(0),
      rowBase(0),
      detail(0),
      status(0),
      flags(0),
      failedMembers{},
      failedMapReq(nullptr),
      poolWaiter{},
      companion(nullptr),
      completion{},
      mapReqs{MapReq(this), MapReq(this), MapReq(this)},
      lbaLock2(),
      savedCompletion{},
      sglCursor(),
      sglBuffer{},
      multi(0),
      remaining(0),
      cursorOffset(0),
      pieceBytes(0),
      origSgl(nullptr),
      origSglLength(0),
      totalBytes(0),
      command(0),
      rowOffset(0),
      bytes(0),
      sgl(nullptr),
      sglLength(0),
      sectorBounce(nullptr) {}

RaidReq::RaidReq(RaidQob* owner) : RaidReq(owner, kRaidReqPoolPlain) {}

RaidReq* RaidReq::constructPlain(void* storage, RaidQob* owner) {
    return storage != nullptr ? new (storage) RaidReq(owner) : nullptr;
}

Raid5Req::Raid5Req(RaidQob* owner)
    : RaidReq(owner, kRaidReqPoolParity),
      parityWork{},
      pageRequest{},
      pageAddresses(MemoryMgr::memAlloc(owner, kRaidReqPageAddressBytes)),
      journalEntry{},
      pageList0{},
      pageList1{},
      pageList2{},
      word(0) {}

RaidDgReq::RaidDgReq(RaidQob* owner)
    : RaidReq(owner, kRaidReqPoolDegraded),
      work{},
      pageRequest{},
      pageAddresses(MemoryMgr::memAlloc(owner, kRaidReqPageAddressBytes)),
      dgMapReq(this),
      area{},
      word(0),
      word2(0),
      parent(nullptr) {}

// ---- release

void RaidReq::freeMemberDiskReqs() {
    for (MapReq& mapReq : mapReqs) {
        if (mapReq.mdrList != nullptr) {
            mapReq.freeMemberDiskReqs(&mapReq.mdrList);
        }
        if (mapReq.failedList != nullptr) {
            mapReq.freeMemberDiskReqs(&mapReq.failedList);
        }
    }
}

void RaidReq::release() {
    freeMemberDiskReqs();
    engine->raidReqPools->freeRaidReq(this);
}

void RaidDgReq::freeMemberDiskReqs() {
    if (dgMapReq.mdrList != nullptr) {
        dgMapReq.freeMemberDiskReqs(&dgMapReq.mdrList);
    }
    if (dgMapReq.failedList != nullptr) {
        dgMapReq.freeMemberDiskReqs(&dgMapReq.failedList);
    }
}

void RaidDgReq::release() {
    freeMemberDiskReqs();
    engine->raidReqPools->freeRaidReq(this);
}

// ---- binding

bool RaidReq::setupForHostIo(RaidMap* target, QobIoReq* request, const QobEvent& done) {
    map = target;
    hostReq = request;
    command = request->command;
    bytes = request->byteCount;
    sgl = request->sgl;
    sglLength = request->sglLength;
    completion = done;
    status = 0;
    detail = 0;
    flags = 0;
    failedMembers.clear();
    failedMapReq = nullptr;
    multi = 0;
    remaining = 0;
    pieceBytes = 0;
    mapStart = target->startLba;
    const ULONG64 lba = request->lba + target->lbaOffset;
    rowOffset = lba % target->rowBlocks;
    rowBase = (lba / target->rowBlocks) * target->memberRowBlocks;
    if (command == QobIoCmd::MemberPassThrough) {
        // The LBA names the member (its packed address), not a place.
        rowOffset = request->lba;
        rowBase = 0;
    }

    // A list shorter than the byte count would have every pass look for
    // bytes that are not there.
    const bool carriesData = command == QobIoCmd::Read || command == QobIoCmd::Write ||
                             command == QobIoCmd::WriteLong;
    const bool verify = (request->requestFlags & QobIoFlag::Verify) != 0;
    if (carriesData && !verify && bytes != 0 && (sgl == nullptr || sglBytes(sgl, sglLength) < bytes)) {
        status = kQobStatusError;
        detail = QobIoDetail::InvalidRequest;
        return false;
    }
    return true;
}

bool RaidReq::lockPhysRange(ULONG64 first, ULONG64 last, QobEventCallback grant, void* argument1,
                            ULONG_PTR argument2) {
    const ULONG physical = map->getMaxPhysSectorSize();
    if (physical > kSector) {
        const ULONG64 mask = physical / kSector - 1;
        first &= ~mask;
        last |= mask;
    }
    return lbaLock2.init(first + rowBase, last + rowBase, static_cast<ULONG64>(map->stripBlocks), grant, argument1,
                         argument2);
}

void RaidReq::complete() {
    if (completion.callback != nullptr) {
        completion.callback(completion.argument1, completion.argument2);
    }
}

const char* RaidReq::volumeName() const { return map != nullptr && map->volumeName != nullptr ? map->volumeName : ""; }

// ---- multi-request mode

void RaidReq::initMultiRequest(ULONG maxBytes) {
    if (multi == 0) {
        remaining = bytes;
        cursorOffset = rowOffset;
        sglCursor.init(sgl);
        totalBytes = bytes;
        origSgl = sgl;
        origSglLength = sglLength;
        savedCompletion = completion;
        completion = {multiPieceDone, this, 0};
        sgl = nullptr;
        multi = 1;
    }
    pieceBytes = bytes = remaining < maxBytes ? remaining : maxBytes;
}

namespace {

// The element the cursor sits at the very start of (nothing of it used
// yet), or null when it sits inside one.
const SglEntry* elementStartOf(const SrcSglPtr& at) {
    if (at.more == 0 && at.fragmentLeft == 0) {
        return nullptr;
    }
    if (at.inPageList == 0) {
        if (at.fragmentLeft == 0) {
            return at.element;
        }
        // A plain element was loaded: the cursor has moved past it already.
        const auto* current =
            reinterpret_cast<const SglEntry*>(reinterpret_cast<const UCHAR*>(at.element) - sizeof(SglEntry));
        return !current->isPageList() && at.address == current->address && at.fragmentLeft == current->length
                   ? current
                   : nullptr;
    }
    const SglEntry* list = at.element;
    if (at.fragmentLeft == 0) {
        return at.pageListBytesLeft <= 0 && !list->isLast() ? list->next() : nullptr;
    }
    const ULONG firstRun = kSglPageBytes - static_cast<ULONG>(list->address & kSglPageMask);
    return at.pageSlot == list->pages() + 1 && at.address == list->address &&
                   at.fragmentLeft == (firstRun < list->length ? firstRun : list->length)
               ? list
               : nullptr;
}

// Moves one sector between the host's fragments from `at` on and the page:
// into the host for a read, out of it for a write.
void moveSector(SrcSglPtr at, UCHAR* page, bool intoHost) {
    ULONG done = 0;
    while (done < kSector) {
        at.advance();
        if (at.fragmentLeft == 0) {
            break;
        }
        const ULONG n = at.fragmentLeft < kSector - done ? at.fragmentLeft : kSector - done;
        auto* host = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(at.address));
        if (intoHost) {
            memcpy(host, page + done, n);
        } else {
            memcpy(page + done, host, n);
        }
        at.consume(n);
        done += n;
    }
}

MemorySet* bouncePool(RaidQob* engine) {
    return engine != nullptr && engine->memoryMgr != nullptr ? engine->memoryMgr->pagePools[kNonCachedPagePool]
                                                             : nullptr;
}

}  // namespace

// The rest of the piece goes straight from the host's list: it starts at an
// element of it, so no list of the request's own is needed.
bool RaidReq::describeFromHostList(const SrcSglPtr& start) {
    const SglEntry* element = elementStartOf(start);
    if (element == nullptr || origSgl == nullptr) {
        return false;
    }
    const ULONG used = static_cast<ULONG>((reinterpret_cast<const UCHAR*>(element) -
                                           reinterpret_cast<const UCHAR*>(origSgl)) / 4);
    sgl = element;
    sglLength = origSglLength > used ? origSglLength - used : 0;
    sglCursor = start;
    bytes = pieceBytes;
    return true;
}

// The piece is the first sector alone, through a page: a write's bytes are
// gathered into it now, a read's scattered out of it when the piece ends.
bool RaidReq::bounceFirstSector(const SrcSglPtr& start) {
    MemorySet* pool = bouncePool(engine);
    if (pool == nullptr || pieceBytes < kSector) {
        return false;
    }
    if (sectorBounce == nullptr) {
        // Taken only when one is free now: a wait would leave the map's
        // caller without a list to go on with.
        if (pool->freePages == 0) {
            return false;
        }
        MemorySetReq take{};
        take.pageCount = 1;
        if (pool->getFreeMemoryBlocks(&take, false, false) != MemoryGrant::Granted || take.heldPages == nullptr) {
            return false;
        }
        sectorBounce = take.heldPages;
    }
    if (command != QobIoCmd::Read) {
        moveSector(start, sectorBounce, false);
    }
    auto* element = reinterpret_cast<SglEntry*>(sglBuffer);
    memset(element, 0, sizeof(*element));
    element->length = kSector;
    element->flags = kSglTypeBuffer | kSglLast;
    element->address = reinterpret_cast<ULONG64>(sectorBounce);
    sgl = element;
    sglLength = kSglBufferElementWords;
    sglCursor = start;
    sglCursor.skip(kSector);
    pieceBytes = bytes = kSector;
    return true;
}

void RaidReq::settleBounce() {
    if (sectorBounce == nullptr) {
        return;
    }
    if (command == QobIoCmd::Read && status == 0) {
        SrcSglPtr to(origSgl);
        to.skip(totalBytes - remaining);
        moveSector(to, sectorBounce, true);
    }
    MemorySet* pool = bouncePool(engine);
    if (pool != nullptr) {
        MemorySetReq back{};
        setNextPage(sectorBounce, nullptr);
        back.heldPages = sectorBounce;
        back.pageCount = 1;
        pool->releaseMemoryBlocks(&back, nullptr);
    }
    sectorBounce = nullptr;
}

void RaidReq::getSglPrefix() {
    const SrcSglPtr start = sglCursor;
    SglBuilder builder;
    // Full once the element area (the first 256 bytes) is used; the slack
    // after it takes the elements that finish a sector.
    builder.reset(sglBuffer, kRaidReqSglAreaBytes - sizeof(SglEntry));
    const UCHAR* bufferEnd = sglBuffer + kRaidReqSglBufferBytes;

    ULONG described = 0;
    ULONG a = pieceBytes;
    bool full = false;
    ULONG alignAttempts = 0;
    // The list filled up before the piece's first sector ended.
    bool tooFine = false;

    // The last place the list ended on a sector.
    SglBuilder markBuilder = builder;
    ULONG markLength = 0;
    ULONG markDescribed = 0;
    SrcSglPtr markCursor = sglCursor;

    while (a > 0) {
        if (full && a % kSector == 0) {
            break;
        }
        sglCursor.advance();
        if (sglCursor.fragmentLeft == 0) {
            host::logPrint(2, "RaidReq::getSglPrefix: Multi-request failed - byteCount > SGL!!!");
            break;
        }
        ULONG n = sglCursor.fragmentLeft < a ? sglCursor.fragmentLeft : a;
        // Every sector end is a place the list may end at: a fragment that
        // runs past one is taken up to it first. Small fragments that never
        // end on a sector would otherwise leave no place to go back to.
        const ULONG toBoundary = a % kSector;
        if (toBoundary != 0 && n > toBoundary) {
            n = toBoundary;
        }
        if (full && markDescribed != 0) {
            // The area is used: the list ends at the last sector end.
            builder = markBuilder;
            builder.lastElement->length = markLength;
            described = markDescribed;
            sglCursor = markCursor;
            break;
        }
        if (full && n < toBoundary && ++alignAttempts > 2) {
            tooFine = true;
            break;
        }
        const UCHAR* needEnd = builder.pageListMode != 0
                                   ? reinterpret_cast<const UCHAR*>(builder.pageSlot + 2)
                                   : builder.writePosition + sizeof(SglEntry);
        if (needEnd > bufferEnd || builder.writePosition + sizeof(SglEntry) > bufferEnd) {
            if (markDescribed == 0) {
                tooFine = true;
                break;
            }
            // No room for the rest of the sector: end at the last boundary.
            builder = markBuilder;
            if (markDescribed != 0) {
                builder.lastElement->length = markLength;
            }
            described = markDescribed;
            sglCursor = markCursor;
            break;
        }
        if (builder.append(sglCursor.address, n)) {
            full = true;
        }
        sglCursor.longSkip(n);
        described += n;
        a -= n;
        if (described % kSector == 0) {
            markBuilder = builder;
            markLength = builder.lastElement->length;
            markDescribed = described;
            markCursor = sglCursor;
        }
    }
    if (tooFine) {
        // The first sector alone is cut finer than the list holds. The
        // piece is still carried: from the host's own list when it starts
        // at an element of it, else its first sector through a page.
        if (describeFromHostList(start) || bounceFirstSector(start)) {
            return;
        }
        // No page to be had now: the piece carries nothing, which ends the
        // request with a resource failure the host may retry.
        host::logPrint(2, "RaidReq::getSglPrefix: '%s' sector in too many fragments and no page to carry it\n",
                       volumeName());
        sglCursor = start;
        builder.reset(sglBuffer, kRaidReqSglAreaBytes - sizeof(SglEntry));
        described = 0;
    }
    void* end = builder.finish();
    sglLength = SglBuilder::wordsFrom(sglBuffer, end);
    sgl = reinterpret_cast<const SglEntry*>(sglBuffer);
    pieceBytes = bytes = described;
}

void RaidReq::multiPieceDone(void* argument, ULONG_PTR) {
    RaidReq* self = static_cast<RaidReq*>(argument);
    if ((self->flags & kRaidReqDone) == 0) {
        return;
    }
    self->freeMemberDiskReqs();
    self->settleBounce();
    self->remaining -= self->pieceBytes;
    if (self->remaining == 0 || self->status != 0 || self->pieceBytes == 0) {
        if (self->status == 0 && self->remaining != 0) {
            // A piece that carried nothing would repeat for ever.
            self->status = kQobStatusError;
            self->detail = QobIoDetail::OutOfResources;
        }
        self->completion = self->savedCompletion;
        self->multi = 0;
        self->complete();
        return;
    }
    self->flags &= kRaidReqReplied;
    self->cursorOffset += self->pieceBytes / kSector;
    self->rowOffset = self->cursorOffset;
    self->sglCursor.init(self->origSgl);
    self->sglCursor.skip(self->totalBytes - self->remaining);
    self->failedMembers.clear();
    self->pieceBytes = self->bytes = self->remaining;
    self->sgl = nullptr;
    if (self->command == QobIoCmd::Read) {
        self->map->read(self);
    } else {
        self->map->write(self, 0);
    }
}

// ---- companion starts

void RaidDgReq::startMemberIo(RaidMap* target, UCHAR cmd, LONG member, ULONG64 memberLba, ULONG byteCount,
                              const SglEntry* list, const QobEvent& done) {
    map = target;
    mapStart = target->startLba;
    rowBase = 0;
    completion = done;
    dgMapReq.startOneMemberIo(cmd, member, memberLba, byteCount, list, static_cast<LONG>(sglLength), done.callback,
                              done.argument1);
}

void RaidDgReq::startMultiMemberIo(RaidMap* target, UCHAR cmd, LONG* cursor, ULONG count, LONG excluded,
                                   LONG firstMember, ULONG64 memberLba, ULONG byteCount, const SglEntry* list,
                                   LONG sglStride, const QobEvent& done, ULONG64 startLba) {
    map = target;
    mapStart = startLba != 0 ? startLba : target->startLba;
    rowBase = 0;
    completion = done;
    dgMapReq.startMultiMemberIo(cmd, cursor, count, excluded, -1, firstMember, memberLba, byteCount, list, sglStride,
                                done.callback, done.argument1);
}

// ---- pools

void RaidReqPools::init() {
    memset(pools, 0, sizeof(pools));
    engine = nullptr;
    madeMdrs = 0;
    memset(made, 0, sizeof(made));
}

bool RaidReqPools::createReqBlocks(RaidQob* owner) {
    void* poolPlace = MemoryMgr::memAlloc(owner, sizeof(MemberDiskReqPool));
    void* reqPlace = MemoryMgr::memAlloc(owner, sizeof(RaidReqPools));
    if (poolPlace == nullptr || reqPlace == nullptr) {
        host::logPrint(2, "RaidQob::createReqBlocks: Not enough cached memory!");
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    auto* mdrPool = static_cast<MemberDiskReqPool*>(poolPlace);
    mdrPool->init();
    auto* self = static_cast<RaidReqPools*>(reqPlace);
    self->init();
    self->engine = owner;
    owner->mdrPool = mdrPool;
    owner->raidReqPools = self;

    const InitParms& parms = owner->initParms;
    while (self->madeMdrs < parms.mdrCount) {
        void* place = MemoryMgr::memAlloc(owner, sizeof(MemberDiskReq));
        if (place == nullptr) {
            break;
        }
        auto* mdr = new (place) MemberDiskReq(owner, kMdrPoolSglWords);
        if (mdr->sglArea == nullptr) {
            break;
        }
        mdrPool->push(mdr);
        ++self->madeMdrs;
    }
    // One of each kind in turn, so that a short area still gets every kind.
    const ULONG wanted[kRaidReqPools] = {parms.raidReqCount, parms.raid5ReqCount, parms.raidDgReqCount};
    const LONG order[kRaidReqPools] = {kRaidReqPoolPlain, kRaidReqPoolDegraded, kRaidReqPoolParity};
    bool room = true;
    while (room) {
        bool any = false;
        for (LONG type : order) {
            if (self->made[type] >= wanted[type]) {
                continue;
            }
            any = true;
            if (self->create(owner, type, 1) != 1) {
                room = false;
                break;
            }
            ++self->made[type];
        }
        if (!any) {
            break;
        }
    }
    ULONG reserve = self->madeMdrs / 5;
    mdrPool->reserve = reserve < kMdrMinimumReserve + 1 ? kMdrMinimumReserve : reserve;
    bool enough = self->madeMdrs >= parms.minimumMdrs;
    for (ULONG type = 0; type < kRaidReqPools; ++type) {
        enough = enough && (wanted[type] == 0 || self->made[type] > 0);
    }
    if (!enough) {
        host::logPrint(2, "RaidQob::createReqBlocks: Not enough cached memory!");
        qobAbort(kQobAbortEngineCheck);
    }
    return enough;
}

ULONG RaidReqPools::create(RaidQob* owner, LONG type, ULONG count) {
    engine = owner;
    if (type < 0 || type >= static_cast<LONG>(kRaidReqPools)) {
        return 0;
    }
    ULONG made = 0;
    for (; made < count; ++made) {
        RaidReq* request = nullptr;
        switch (type) {
        case kRaidReqPoolPlain:
            request = RaidReq::constructPlain(MemoryMgr::memAlloc(owner, sizeof(RaidReq)), owner);
            break;
        // A parity or degraded request without its page-address array could
        // never carry a stripe: it is not counted as made.
        case kRaidReqPoolParity: {
            void* place = MemoryMgr::memAlloc(owner, sizeof(Raid5Req));
            Raid5Req* parity = place != nullptr ? new (place) Raid5Req(owner) : nullptr;
            request = parity != nullptr && parity->pageAddresses != nullptr ? parity : nullptr;
            break;
        }
        case kRaidReqPoolDegraded: {
            void* place = MemoryMgr::memAlloc(owner, sizeof(RaidDgReq));
            RaidDgReq* degraded = place != nullptr ? new (place) RaidDgReq(owner) : nullptr;
            request = degraded != nullptr && degraded->pageAddresses != nullptr ? degraded : nullptr;
            break;
        }
        default:
            break;
        }
        if (request == nullptr) {
            break;
        }
        RaidReqPool& pool = pools[type];
        request->next = pool.freeList;
        pool.freeList = request;
        ++pool.freeCount;
    }
    return made;
}

namespace {

void grant(QueuedQobEvent* waiter, RaidReq* request) {
    request->flags = 0;
    waiter->event.callback(waiter->event.argument1, reinterpret_cast<ULONG_PTR>(request));
}

}  // namespace

void RaidReqPools::allocRaidReq(LONG type, QueuedQobEvent* waiter) {
    RaidReqPool& pool = pools[type];
    RaidReq* request = pool.freeList;
    if (request != nullptr && pool.waitersHead == nullptr) {
        pool.freeList = request->next;
        request->next = nullptr;
        --pool.freeCount;
        grant(waiter, request);
        return;
    }
    waiter->next = nullptr;
    if (pool.waitersTail != nullptr) {
        pool.waitersTail->next = waiter;
    } else {
        pool.waitersHead = waiter;
    }
    pool.waitersTail = waiter;
}

void RaidReqPools::freeRaidReq(RaidReq* request) {
    RaidReqPool& pool = pools[request->poolType];
    request->hostReq = nullptr;
    request->map = nullptr;
    request->multi = 0;
    if (pool.waitersHead != nullptr) {
        QueuedQobEvent* waiter = pool.waitersHead;
        pool.waitersHead = waiter->next;
        if (pool.waitersHead == nullptr) {
            pool.waitersTail = nullptr;
        }
        waiter->next = nullptr;
        grant(waiter, request);
        return;
    }
    request->next = pool.freeList;
    pool.freeList = request;
    ++pool.freeCount;
}
