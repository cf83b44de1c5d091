// The migration engine of a volume: the walk over the volume in units, each
// under an LBA-range lock of the volume while host I/O goes on around it.
// Starting and stopping hold the whole volume and wait until the host
// requests in the maps have drained; in between each unit is locked and the
// type's unit operation works on it. The part already walked is
// served by lowMap, the rest by highMap (RaidVolIo.cpp chooses by the
// current unit's range). Everything runs on the engine's worker.
//
// Several units may be in flight, each on its own requests and under its own
// lock, so that the members are kept busy while each unit's commands start.
// They may end in any order, but a unit is counted done (the current unit,
// the units done, the progress and with them what the metadata and the
// checkpoint store) only when every unit before it is: a restart resumes at
// or before the first unfinished unit. A unit that ended keeps its lock until
// then, so that host requests into it wait until the boundary between the
// maps has passed it. A type that stores its place apart from the walk keeps
// the counted units locked longer, until that place covers them.
#include <cstring>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"

namespace {

// The user event of every change of a volume's migration state.
constexpr ULONG64 kMigrationUserEvent = 0x80;
// A level-0 migration other than a verify was aborted: the volume's data
// may be partly moved (the configuration layer reports it).
constexpr ULONG kCfgFlagMigrationAborted = 0x200;

RaidQob* engineOf(const RaidVol* volume) { return volume->owner != nullptr ? volume->owner->engine : nullptr; }

void notifyMigrationEvent(const RaidVol* volume) {
    RaidQob* engine = engineOf(volume);
    if (engine != nullptr) {
        engine->notifyUserEvent(kMigrationUserEvent);
    }
}

MemorySet* unitPagePool(const RaidVol* volume) {
    RaidQob* engine = engineOf(volume);
    return engine != nullptr && engine->memoryMgr != nullptr ? engine->memoryMgr->pagePools[kNonCachedPagePool]
                                                             : nullptr;
}


// The end of a map's data on its members (the journal's record lies there).
// A mirror's stripes are those of one copy: each member holds every copy's.
ULONG64 mapEnd(const RaidMap* map) {
    ULONG64 sectors = map->stripeCount * static_cast<ULONG64>(map->stripBlocks);
    if (map->level == 1 && map->copies > 1) {
        sectors *= static_cast<ULONG64>(map->copies);
    }
    return map->startLba + map->levelLbaBias + sectors;
}

constexpr ULONG kUnitBufferAreaBytes = kRaidDgReqAreaBytes;
constexpr ULONG kUnitBufferMaxPages = 128;

ULONG bufferStrideBytes(ULONG pages) { return 8 + 8 * pages; }

// A unit holds its buffers while its map I/O waits for pages of the same
// pool, so the units of every migration on the engine together keep to half
// of it: each migration sizes its units by its own slots, and two at once
// (the volumes of an array rebuilt together, or migrations of two arrays)
// would otherwise take it all. A unit whose pages do not fit waits, in
// order, for units to give theirs back; one alone always goes.
bool roomForUnitPages(const RaidQob* engine, const MemorySet* pool, ULONG pages) {
    return engine->migrationUnitPages == 0 || engine->migrationUnitPages + pages <= pool->totalPages / 2;
}

bool askPoolForUnitPages(MigrationUnit* unit, RaidQob* engine, MemorySet* pool) {
    MemorySetReq& pageReq = unit->req->pageRequest;
    const ULONG pages = static_cast<ULONG>(pageReq.pageCount);
    if (pool->getFreeMemoryBlocks(&pageReq, true, false) == MemoryGrant::Refused) {
        pageReq.pageCount = 0;
        return false;
    }
    unit->countedPages = pages;
    engine->migrationUnitPages += pages;
    return true;
}

void serveUnitsWaitingForRoom(RaidQob* engine, MemorySet* pool) {
    while (MigrationUnit* unit = engine->unitPageWaitHead) {
        if (!roomForUnitPages(engine, pool, static_cast<ULONG>(unit->req->pageRequest.pageCount))) {
            return;
        }
        engine->unitPageWaitHead = unit->nextWaiting;
        if (engine->unitPageWaitHead == nullptr) {
            engine->unitPageWaitTail = nullptr;
        }
        unit->nextWaiting = nullptr;
        unit->waitsForRoom = 0;
        // The size was checked against the pool when the unit asked.
        askPoolForUnitPages(unit, engine, pool);
    }
}

void leaveRoomQueue(MigrationUnit* unit, RaidQob* engine) {
    MigrationUnit* previous = nullptr;
    for (MigrationUnit* at = engine->unitPageWaitHead; at != nullptr; previous = at, at = at->nextWaiting) {
        if (at != unit) {
            continue;
        }
        (previous != nullptr ? previous->nextWaiting : engine->unitPageWaitHead) = unit->nextWaiting;
        if (engine->unitPageWaitTail == unit) {
            engine->unitPageWaitTail = previous;
        }
        break;
    }
    unit->nextWaiting = nullptr;
    unit->waitsForRoom = 0;
}

}  // namespace

// ---- small helpers

ULONG64 RaidVol::migrationDataSectors() const {
    const RaidMap* map = lowMap != nullptr && lowMap->level > 1 ? lowMap : highMap;
    if (map == nullptr) {
        map = lowMap;
    }
    if (map == nullptr) {
        return 0;
    }
    // A mirror's stripes count the strips of one copy's rows, and its row
    // lists every copy: the product is the volume's data all the same.
    const ULONG64 sectors = static_cast<ULONG64>(map->rowDataBlocks) * map->stripeCount;
    if (map->level == 1 && map->copies > 0) {
        // The stripes come from the disks, and nothing else checks a
        // mirror's: the walk stays within what the members hold.
        const ULONG64 room = map->blocksPerMember * static_cast<ULONG64>(map->memberCount / map->copies);
        return sectors < room ? sectors : room;
    }
    return sectors;
}

ULONG64 RaidVol::unitsLeft() const {
    if (direction != 0) {
        return unitsTotal > currentUnit ? unitsTotal - currentUnit : 0;
    }
    return currentUnit + 1;
}

void RaidVol::addCount(ULONG* counter, ULONG amount) {
    const ULONG64 sum = static_cast<ULONG64>(*counter) + amount;
    *counter = sum > kMigrationCountLimit ? kMigrationCountLimit : static_cast<ULONG>(sum);
}

// ---- the unit's page buffers (of the unit's Dg request)

ULONG MigrationUnit::bufferPageLimit(ULONG count) const {
    if (count == 0) {
        return 0;
    }
    ULONG pages = kUnitBufferMaxPages / count;
    const ULONG byArea = (kUnitBufferAreaBytes / count - 8) / 8;
    if (byArea < pages) {
        pages = byArea;
    }
    // A unit holds its buffers while its map I/O waits for pages of the same
    // pool: with helpers, the units together keep to half of it, so that the
    // map I/O of the unit at the head of the queue can always be served.
    const MemorySet* pool = unitPagePool(volume);
    const ULONG sharing = volume->unitSlots > 1 ? 2 * volume->unitSlots : 1;
    if (pool != nullptr && pool->totalPages / count / sharing < pages) {
        pages = pool->totalPages / count / sharing;
    }
    return pages;
}

SglEntry* MigrationUnit::buffer(ULONG index) const {
    return reinterpret_cast<SglEntry*>(req->area + index * bufferStrideBytes(bufferPages));
}

ULONG MigrationUnit::bufferWords() const { return 2 + 2 * bufferPages; }

bool MigrationUnit::takeBuffers(ULONG count, ULONG pages, QobEventCallback granted) {
    MemorySet* pool = unitPagePool(volume);
    if (pool == nullptr || req == nullptr || count == 0 || pages == 0 || pages > bufferPageLimit(count)) {
        return false;
    }
    bufferCount = count;
    bufferPages = pages;
    memset(req->area, 0, sizeof(req->area));
    for (ULONG b = 0; b < count; ++b) {
        SglEntry* list = buffer(b);
        list->length = pages * kMemoryPageBytes;
        list->flags = kSglTypePageList | kSglLast;
    }
    MemorySetReq& pageReq = req->pageRequest;
    pageReq.heldPages = nullptr;
    pageReq.pageCount = static_cast<LONG>(count * pages);
    pageReq.grant = {granted, this, 0};
    RaidQob* engine = engineOf(volume);
    if (count * pages > pool->totalPages) {
        pageReq.pageCount = 0;
        bufferCount = 0;
        return false;
    }
    // Behind units already waiting, so that none waits for ever.
    if (engine->unitPageWaitHead != nullptr || !roomForUnitPages(engine, pool, count * pages)) {
        waitsForRoom = 1;
        nextWaiting = nullptr;
        (engine->unitPageWaitTail != nullptr ? engine->unitPageWaitTail->nextWaiting : engine->unitPageWaitHead) = this;
        engine->unitPageWaitTail = this;
        buffersHeld = 1;
        return true;
    }
    if (!askPoolForUnitPages(this, engine, pool)) {
        bufferCount = 0;
        return false;
    }
    buffersHeld = 1;
    return true;
}

void MigrationUnit::giveBackCountedPages() {
    RaidQob* engine = engineOf(volume);
    MemorySet* pool = unitPagePool(volume);
    if (engine == nullptr || pool == nullptr) {
        return;
    }
    engine->migrationUnitPages -= countedPages < engine->migrationUnitPages ? countedPages : engine->migrationUnitPages;
    countedPages = 0;
    serveUnitsWaitingForRoom(engine, pool);
}

void MigrationUnit::placeBuffers() {
    MemoryPageListEntry entries[8];
    const ULONG count = bufferCount < 8 ? bufferCount : 8;
    for (ULONG b = 0; b < count; ++b) {
        entries[b] = {buffer(b)->pages(), bufferPages};
    }
    req->pageRequest.fillPageLists(entries, count);
}

void MigrationUnit::releaseBuffers() {
    MemorySet* pool = unitPagePool(volume);
    if (buffersHeld == 0 || req == nullptr || pool == nullptr) {
        buffersHeld = 0;
        return;
    }
    buffersHeld = 0;
    MemorySetReq& pageReq = req->pageRequest;
    if (waitsForRoom != 0) {
        // Never asked the pool: nothing is held or counted.
        leaveRoomQueue(this, engineOf(volume));
        pageReq.pageCount = 0;
        bufferCount = 0;
        return;
    }
    if (pool->isWaiting(&pageReq)) {
        // Never granted: leaving the queue gives nothing back.
        pool->releaseMemoryBlocks(&pageReq, nullptr);
        bufferCount = 0;
        giveBackCountedPages();
        return;
    }
    UCHAR* head = pageReq.heldPages;
    LONG total = pageReq.pageCount > 0 && head != nullptr ? pageReq.pageCount : 0;
    for (LONG b = static_cast<LONG>(bufferCount) - 1; b >= 0; --b) {
        ULONG64* slots = buffer(static_cast<ULONG>(b))->pages();
        for (LONG p = static_cast<LONG>(bufferPages) - 1; p >= 0; --p) {
            auto* page = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(slots[p] & ~kSglPageMask));
            if (page == nullptr) {
                continue;
            }
            slots[p] = 0;
            setNextPage(page, head);
            head = page;
            ++total;
        }
    }
    bufferCount = 0;
    pageReq.heldPages = head;
    pageReq.pageCount = total;
    if (total != 0) {
        pool->releaseMemoryBlocks(&pageReq, nullptr);
    }
    giveBackCountedPages();
}

// ---- starting

void RaidVol::setMigrating(LONG type) {
    host::logPrint(4, "RaidVol::setMigrating: RaidVol::setMigrating: migrType:%d for dev: '%s'\n",
                   static_cast<int>(type), name());
    migrating = 1;
    notifyMigrationEvent(this);
    direction = 1;
    migrType = type;
    // Nothing migrated yet: the unit lies past the end.
    windowLow = windowHigh = migrationDataSectors();
    progress = 0;
    progressTenth = 0;
    currentUnit = 0;
    if (owner != nullptr) {
        owner->setMigrType(type);
    }
}

void RaidVol::setMigrSignal() {
    host::logPrint(4, "RaidVol::setMigrSignal: RaidVol::setMigrSignal: sig:%d for dev: '%s'\n",
                   static_cast<int>(MigrSignal::Suspend), name());
    // A general migration keeps its own stop flag in its record; without one
    // the volume's stop request stands for it.
    stopRequest = 1;
    migrSignal = MigrSignal::Suspend;
}

const RaidVolMigrationOps* RaidVol::migrationOps(LONG type) {
    switch (type) {
    case MigrType::InitParity:
        return &kParityInitMigration;
    case MigrType::Verify:
    case MigrType::VerifyFix:
        return &kVerifyMigration;
    default:
        // Rebuild and replacement (type 1) and the general migration (type 3)
        // bring their own operations.
        return nullptr;
    }
}

void RaidVol::migrate(const RaidVolMigrationOps* ops) {
    host::logPrint(4, "RaidVol::migrate: RaidVol::migrate: (migrSignal:None) dev: '%s'\n", name());
    migrSignal = MigrSignal::None;
    stopRequest = 0;
    migrOps = ops;
    RaidQob* engine = engineOf(this);
    if (ops == nullptr || engine == nullptr || engine->raidReqPools == nullptr || lowMap == nullptr ||
        highMap == nullptr) {
        host::logPrint(2, "RaidVol::migrate: '%s' migration type %d cannot run\n", name(), static_cast<int>(migrType));
        qobAbort(kQobAbortEngineCheck);
        migrating = 0;
        notifyMigrationEvent(this);
        if (owner != nullptr && owner->migrStartsPending > 0) {
            owner->migrationStartStored();
        }
        return;
    }
    unitsRunning = 1;
    unitSlots = 0;
    unitsOut = 0;
    unitHead = 0;
    migrUnitWaiter.event = {&RaidVol::gotMigrationUnitReq, this, 0};
    engine->raidReqPools->allocRaidReq(kRaidReqPoolDegraded, &migrUnitWaiter);
}

namespace {

// The pool of a unit's map request: a nested layout's walk also writes
// through its spans' maps (a chunk in the temporary area), which work in a
// request of their own pool.
LONG unitIoPool(const RaidMap* map) {
    LONG pool = map->reqPoolType;
    for (LONG i = 0; map->level >= 10 && i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        const RaidMap* span = map->spanMaps[i];
        if (span != nullptr && span->reqPoolType > pool && span->reqPoolType != kRaidReqPoolDegraded) {
            pool = span->reqPoolType;
        }
    }
    return pool;
}

}  // namespace

void RaidVol::gotMigrationUnitReq(void* volume, ULONG_PTR raidReq) {
    auto* self = static_cast<RaidVol*>(volume);
    auto* request = reinterpret_cast<RaidDgReq*>(raidReq);
    if (request == nullptr) {
        return;
    }
    request->map = self->lowMap;
    request->hostReq = nullptr;
    request->status = 0;
    request->detail = 0;
    request->flags = 0;
    request->failedMembers.clear();
    self->migrationReq = request;
    // The unit's map I/O runs through a request of the maps' own pool (a
    // parity map works in a parity request); the Dg request keeps the
    // buffers and the unit lock.
    self->migrUnitWaiter.event = {&RaidVol::gotMigrationIoReq, self, 0};
    // A walk between two layouts does the I/O of both on it.
    LONG pool = unitIoPool(self->lowMap);
    const LONG highPool = unitIoPool(self->highMap);
    if (highPool > pool && highPool != kRaidReqPoolDegraded) {
        pool = highPool;
    }
    self->owner->engine->raidReqPools->allocRaidReq(pool, &self->migrUnitWaiter);
}

void RaidVol::gotMigrationIoReq(void* volume, ULONG_PTR raidReq) {
    auto* self = static_cast<RaidVol*>(volume);
    self->migrationIoReq = reinterpret_cast<RaidReq*>(raidReq);
    self->takeHelperUnits();
    const ULONG64 sectors = self->migrationDataSectors();
    self->migrationReq->lbaLock.init(0, sectors != 0 ? sectors - 1 : 0, &RaidVol::gotMigrSync, self, 0, -1);
    self->lockSet.acquire(&self->migrationReq->lbaLock, true);
}

// With host requests in the volume the migration waits for the last one to
// end (the idle notification); true when it must wait.
static bool waitForQuietVolume(RaidVol* self) {
    if (self->reqsInFlight == 0) {
        return false;
    }
    if (self->idleNotifyFn != nullptr) {
        host::logPrint(2, "RaidVol::gotMigrSync: idleNotifyFn NOT NULL!!!\n");
        qobAbort(kQobAbortEngineCheck);
    }
    self->waitingQuiet = 1;
    self->idleNotifyFn = &RaidVol::migrationIdle;
    self->idleNotifyContext = self;
    return true;
}

void RaidVol::gotMigrSync(void* volume, ULONG_PTR) {
    auto* self = static_cast<RaidVol*>(volume);
    if (waitForQuietVolume(self)) {
        return;
    }
    migrationQuiet(self, 0);
}

// Called by the host path when its last request in the maps ended; the
// request is still being finished there, so the migration goes on from the
// worker's queue.
void RaidVol::migrationIdle(void* volume) {
    auto* self = static_cast<RaidVol*>(volume);
    self->idleNotifyFn = nullptr;
    self->idleNotifyContext = nullptr;
    const QobEventCallback next = self->unitsStopping == 0 ? &RaidVol::migrationQuiet : &RaidVol::migrationStopQuiet;
    self->owner->engine->eventQueue().post(next, self, 0);
}

void RaidVol::migrationQuiet(void* volume, ULONG_PTR) {
    auto* self = static_cast<RaidVol*>(volume);
    self->waitingQuiet = 0;
    self->unitBytes = self->lowMap->getMigrationUnitBytes();
    self->migrOps->startStep(self);
}

void RaidVol::initMigration() {
    ULONG ratio = lowMap->stripBytes > 0 ? static_cast<ULONG>(highMap->stripBytes / lowMap->stripBytes) : 1;
    stripRatio = ratio != 0 ? ratio : 1;
    ULONG64 sectorsPerUnit = static_cast<ULONG64>(stripRatio) * (unitBytes / kRaidMapSectorBytes) * dataMembersOf(lowMap);
    if (sectorsPerUnit == 0) {
        sectorsPerUnit = 1;
    }
    unitSectors = static_cast<ULONG>(sectorsPerUnit);
    const ULONG64 dataSectors = migrationDataSectors();
    unitsTotal = (dataSectors + unitSectors - 1) / unitSectors;
    const ULONG64 lowEnd = lowMap->mapToMemberLba(dataSectors);
    const ULONG64 highEnd = highMap->mapToMemberLba(dataSectors);
    const bool ascending = lowEnd < highEnd || (lowEnd == highEnd && lowMap->startLba <= highMap->startLba);
    direction = ascending ? 1 : 0;
    // An upward walk stored at its end (a rebuild stores its place once
    // more before it stops) has nothing left; a stored index past that (the
    // metadata is outside input) starts the walk over.
    const ULONG64 lastPlace = ascending ? unitsTotal : (unitsTotal != 0 ? unitsTotal - 1 : 0);
    // A general migration's place comes from its checked record, where a
    // downward walk that ended stands below chunk 0.
    const bool walkEnded = migrType == MigrType::General && !ascending && currentUnit == ~0ull;
    if (unitsTotal != 0 && currentUnit > lastPlace && !walkEnded) {
        currentUnit = 0;
    }
    windowLow = static_cast<ULONG64>(unitSectors) * currentUnit;
    windowHigh = windowLow + unitSectors - 1;

    unitsDone = ascending ? currentUnit : (unitsTotal != 0 ? unitsTotal - 1 - currentUnit : 0);
    updateProgress();
    progressTenth = progress / 1000;
    if (unitsDone != 0) {
        host::logPrint(4, "RaidVol::initMigration: Resuming migration on '%s', %d pct previously completed\n", name(),
                       static_cast<int>(progress / 100));
    } else {
        host::logPrint(4, "RaidVol::initMigration: Starting migration on '%s'...\n", name());
    }
    host::logPrint(4,
                   "RaidVol::initMigration: '%s' ... %llx (of %llx) units left, effective strip = %dK "
                   "numHelperMigrReqs = %d \n",
                   name(), static_cast<unsigned long long>(unitsLeft()), static_cast<unsigned long long>(unitsTotal),
                   static_cast<int>(static_cast<ULONG64>(unitBytes) * stripRatio / 1024),
                   static_cast<int>(unitSlots > 1 ? unitSlots - 1 : 0));

    // The array's volumes give way to the migration.
    CfgArray* array = owner->array;
    if (array != nullptr) {
        array->throttled = 1;
        for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
            CfgRaidDev* config = array->raidDevs[i];
            if (config != nullptr) {
                config->setIoThrottle(config->ioThrottleLevel);
            }
        }
    }
    if (owner->verifyActive != 0) {
        owner->setVerifyActive(true);
    }
    owner->storeArrayMetadataAfter(QobEvent{&RaidVol::migrationStartStored, this, 0},
                                   unitsDone == 0 ? kMpbStoreConfigChange : kMpbStoreCleanDirty);
}

namespace {

// Spans of a nested volume start their migrations one after the other, and
// the device becomes active with the last start stored: the spans whose
// start was stored before are held, and resumed now that it is.
void resumeHeldSpans(RaidDev* device, const RaidVol* starting) {
    const RaidVol* top = device->volume;
    const RaidMap* map = top != nullptr ? top->lowMap : nullptr;
    if (map == nullptr || map->level < 10 || device->mode != RaidDevMode::Active ||
        device->engine->crashdumpInstance()) {
        return;
    }
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        RaidVol* span = map->members[i].volume;
        if (span == nullptr || span == starting || span->startHeld == 0) {
            continue;
        }
        span->startHeld = 0;
        if (span->migrating != 0 && span->unitsRunning == 0 && span->migrationReq == nullptr) {
            span->resumeMigration();
        }
    }
}

}  // namespace

void RaidVol::migrationStartStored(void* volume, ULONG_PTR) {
    auto* self = static_cast<RaidVol*>(volume);
    RaidDev* device = self->owner;
    device->migrationStartStored();
    if (self->isSpan != 0) {
        resumeHeldSpans(device, self);
    }
    if (self->migrating == 0 || self->migrationReq == nullptr) {
        return;
    }
    const bool crashdump = device->engine->crashdumpInstance();
    if (device->mode != RaidDevMode::Active || crashdump) {
        // The units run once the device holds its array: the migration is
        // resumed when the device becomes operational.
        self->releaseMigration();
        self->startHeld = self->isSpan != 0 && device->migrStartsPending != 0 ? 1 : 0;
        // A suspend or an abort that came while the start was stored ends
        // here.
        if (self->migrSignal != MigrSignal::None) {
            self->migrationFinished();
        }
        // A device not yet asked to become operational (one being created)
        // asks for its array when it is.
        if (!crashdump && device->operationalRequested != 0) {
            device->getArrayLock();
        }
        return;
    }
    self->startFirstUnit();
}

namespace {

// The walk's new layout is in the metadata by now. Where it lies behind
// another volume's data on a shared member (an array moves a volume onto
// the members of the one before it), that volume's journal stops writing
// there before the first unit does: a journal still marked dirty from
// earlier writes would otherwise write its record over the moved data. A
// journal write already out would land there whenever its drive carries it
// out: the first unit waits for it (true: the journal posts the walk on).
void takenJournalQuiet(void* volume, ULONG_PTR);

bool silenceTakenJournals(RaidVol* walking) {
    const RaidQob* engine = walking->owner != nullptr ? walking->owner->engine : nullptr;
    bool waits = false;
    // One journal still writing is waited for at a time; the walk looks at
    // all of them again once it posts.
    auto silence = [&](DsMgr* journal) {
        if (journal->yieldTakenArea() && !waits) {
            waits = journal->afterWritesInFlight(QobEvent{takenJournalQuiet, walking, 0});
        }
    };
    for (ULONG i = 0; engine != nullptr && i < kMaxRaidDevSlots; ++i) {
        const RaidDev* device = engine->raidDevs[i];
        if (device == nullptr || device == walking->owner || device->volume == nullptr) {
            continue;
        }
        for (LONG j = 0; j < kRaidMapMaxMembers; ++j) {
            DsMgr* journal = device->volume->journalAt(j);
            if (journal == nullptr) {
                break;
            }
            silence(journal);
        }
    }
    // A spanned layout being left: its spans' journals lie behind their
    // data, where the new layout may come to lie.
    const RaidMap* old = walking->migrType == MigrType::General ? walking->highMap : nullptr;
    for (LONG i = 0; old != nullptr && old->level >= 10 && i < old->memberCount && i < kRaidMapMaxMembers; ++i) {
        const RaidVol* span = old->members[i].volume;
        if (span != nullptr && span != walking && span->dsMgr != nullptr) {
            silence(span->dsMgr);
        }
    }
    return waits;
}

// A journal the walk silenced has no write out any more.
void takenJournalQuiet(void* volume, ULONG_PTR) {
    auto* self = static_cast<RaidVol*>(volume);
    if (self->migrating != 0 && self->migrationReq != nullptr) {
        self->startFirstUnit();
    }
}

}  // namespace

void RaidVol::startFirstUnit() {
    if (silenceTakenJournals(this)) {
        return;
    }
    if (dsMgr != nullptr) {
        const ULONG64 low = mapEnd(lowMap);
        const ULONG64 high = mapEnd(highMap);
        const ULONG64 sector = low > high ? low : high;
        if (dsMgr->recordSector != sector && dsMgr->recordSector != 0) {
            dsMgr->setPbaOfDsRecord(sector);
        }
    }
    lockSet.release(&migrationReq->lbaLock);
    CfgArray* array = owner->array;
    if (array != nullptr && array->mpbMgr != nullptr) {
        array->mpbMgr->checkpointCountdown = kMigrationCheckpointTicks;
    }
    startUnits();
}

// ---- the units

namespace {

// The pages (64 KiB) of one buffer of a unit with a 64 KiB strip; a verify
// unit has two.
constexpr ULONG kHelperUnitMinPages = 16;

// A request the pools can spare for a helper unit: some are left for the
// host's requests, which never wait behind the migration's helpers.
bool poolCanSpare(const RaidReqPools* pools, LONG type, ULONG wanted) {
    const RaidReqPool& pool = pools->pools[type];
    ULONG reserve = pools->made[type] / 4;
    if (reserve < 8) {
        reserve = 8;
    }
    return pool.waitersHead == nullptr && pool.freeCount >= wanted + reserve;
}

void storeGrantedReq(void* place, ULONG_PTR raidReq) { *static_cast<RaidReq**>(place) = reinterpret_cast<RaidReq*>(raidReq); }

// A free request of the pool, taken at once; null when none is handed.
RaidReq* takeFreeReq(RaidReqPools* pools, LONG type) {
    RaidReq* granted = nullptr;
    QueuedQobEvent waiter{};
    waiter.event = {&storeGrantedReq, &granted, 0};
    pools->allocRaidReq(type, &waiter);
    return granted;
}

void resetUnitSteps(MigrationUnit* unit) {
    unit->stepLba = 0;
    unit->stepOffset = 0;
    unit->stepBytes = 0;
    unit->stepPhase = 0;
    unit->stepFix = 0;
    unit->stepCopy = 0;
    unit->sectorRetry = 0;
    unit->retryEnd = 0;
}

}  // namespace

void RaidVol::takeHelperUnits() {
    units[0] = MigrationUnit{};
    units[0].volume = this;
    units[0].req = migrationReq;
    units[0].ioReq = migrationIoReq;
    unitSlots = 1;
    ULONG depth = migrOps != nullptr ? migrOps->unitDepth : 1;
    if (depth > kMigrationUnitSlots) {
        depth = kMigrationUnitSlots;
    }
    RaidQob* engine = engineOf(this);
    if (engine == nullptr || engine->raidReqPools == nullptr || engine->crashdumpInstance()) {
        return;
    }
    // Each unit keeps room for a strip of 64 KiB in each of its buffers, in
    // its share of half the page pool (see bufferPageLimit); a smaller pool
    // gets fewer helpers.
    const MemorySet* pagePool = unitPagePool(this);
    const ULONG pagePoolPages = pagePool != nullptr ? pagePool->totalPages : 0;
    const ULONG buffers = migrOps != nullptr && migrOps->unitBuffers != 0 ? migrOps->unitBuffers : 1;
    while (depth > 1 && pagePoolPages / (2 * depth) < buffers * kHelperUnitMinPages) {
        --depth;
    }
    RaidReqPools* pools = engine->raidReqPools;
    const LONG ioPool = unitIoPool(lowMap);
    const ULONG dgWanted = ioPool == kRaidReqPoolDegraded ? 2 : 1;
    while (unitSlots < depth) {
        if (!poolCanSpare(pools, kRaidReqPoolDegraded, dgWanted) || !poolCanSpare(pools, ioPool, 1)) {
            break;
        }
        RaidReq* dg = takeFreeReq(pools, kRaidReqPoolDegraded);
        if (dg == nullptr) {
            break;
        }
        RaidReq* io = takeFreeReq(pools, ioPool);
        if (io == nullptr) {
            dg->release();
            break;
        }
        MigrationUnit& unit = units[unitSlots];
        unit = MigrationUnit{};
        unit.volume = this;
        unit.req = static_cast<RaidDgReq*>(dg);
        unit.ioReq = io;
        unit.req->map = lowMap;
        unit.req->hostReq = nullptr;
        unit.req->status = 0;
        unit.req->detail = 0;
        unit.req->flags = 0;
        unit.req->failedMembers.clear();
        ++unitSlots;
    }
}

void RaidVol::nextUnitOfOp(MigrationUnit* unit, LONG status) {
    unit->req->freeMemberDiskReqs();
    unit->req->failedMembers.clear();
    if (unit->ioReq != nullptr) {
        unit->ioReq->freeMemberDiskReqs();
        unit->ioReq->failedMembers.clear();
    }
    unit->releaseBuffers();
    resetUnitSteps(unit);
    unit->state = 2;
    unit->status = status;
    if (status != MigrUnitStatus::Ok) {
        host::logPrint(3, "RaidVol::nextUnitOfOp: RaidVol::nextUnitOfOp: migrStat(%d) != Ok for dev: '%s'\n",
                       static_cast<int>(status), name());
        migrSignal = MigrSignal::Abort;
    }
    // Units are counted done in their own order: one that ended before an
    // earlier one waits for it, its lock still held.
    while (unitsOut != 0 && units[unitHead].state == 2) {
        MigrationUnit& done = units[unitHead];
        if (direction != 0) {
            ++currentUnit;
        } else {
            --currentUnit;
        }
        ++unitsDone;
        updateProgress();
        const ULONG tenth = progress / 1000;
        if (tenth != progressTenth) {
            progressTenth = tenth;
            host::logPrint(4, "RaidVol::nextUnitOfOp: '%s' ... %d pct completed, reqLimit %d\n", name(),
                           static_cast<int>(progress / 100), static_cast<int>(maxActiveReqs));
        }
        // A unit merged into the second lock holds no lock of its own. One
        // the type keeps joins the units before it there: they are counted
        // in order, so the second lock's range stays one piece.
        if (done.req->lbaLock.held() &&
            (!migrOps->keepsDoneUnitsLocked || lockSet.merge(&done.req->lbaLock) == nullptr)) {
            lockSet.release(&done.req->lbaLock);
        }
        done.state = 0;
        unitHead = (unitHead + 1) % unitSlots;
        --unitsOut;
    }
    if (migrOps->unitsCounted != nullptr) {
        migrOps->unitsCounted(this);
    }
    startUnits();
}

void RaidVol::startUnits() {
    // The first unfinished unit's range: the boundary host requests are
    // mapped by.
    windowLow = static_cast<ULONG64>(unitSectors) * currentUnit;
    windowHigh = windowLow + unitSectors - 1;
    while (migrSignal == MigrSignal::None && unitsOut < unitSlots && unitsDone + unitsOut < unitsTotal) {
        MigrationUnit& unit = units[(unitHead + unitsOut) % unitSlots];
        resetUnitSteps(&unit);
        unit.index = direction != 0 ? currentUnit + unitsOut : currentUnit - unitsOut;
        unit.low = static_cast<ULONG64>(unitSectors) * unit.index;
        unit.high = unit.low + unitSectors - 1;
        unit.state = 1;
        unit.status = MigrUnitStatus::Ok;
        ++unitsOut;
        unit.req->lbaLock.init(unit.low, unit.high, &RaidVol::unitLocked, &unit, 0, -1);
        lockSet.acquire(&unit.req->lbaLock, true);
    }
    if (unitsOut != 0) {
        // Those in flight end first (a suspend, an abort and the end wait
        // for every one of them).
        return;
    }
    if (migrOps->holdsStop != nullptr && migrOps->holdsStop(this)) {
        // The type finishes its own work first and comes back here.
        return;
    }

    // The walk stops.
    RaidDgReq* request = migrationReq;
    if (unitLock.held()) {
        lockSet.release(&unitLock);
    }
    host::logPrint(4, "RaidVol::nextUnitOfOp: nextUnitOfOp: currReqCount = %d for dev: '%s'\n",
                   static_cast<int>(reqsInFlight), name());
    unitsStopping = 1;
    if (activeHostReqs > 0 || reqsInFlight > 0) {
        const ULONG64 sectors = migrationDataSectors();
        request->lbaLock.init(0, sectors != 0 ? sectors - 1 : 0, &RaidVol::migrationStopLocked, this, 0, -1);
        lockSet.acquire(&request->lbaLock, true);
        return;
    }
    migrationStopQuiet(this, 0);
}

void RaidVol::unitLocked(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    unit->stepLba = unit->low;
    unit->volume->migrOps->unitOperation(unit);
}

void RaidVol::migrationStopLocked(void* volume, ULONG_PTR) {
    auto* self = static_cast<RaidVol*>(volume);
    if (waitForQuietVolume(self)) {
        return;
    }
    migrationStopQuiet(self, 0);
}

void RaidVol::migrationStopQuiet(void* volume, ULONG_PTR) {
    auto* self = static_cast<RaidVol*>(volume);
    self->waitingQuiet = 0;
    self->unitsStopping = 0;
    if (self->unitsDone >= self->unitsTotal) {
        self->migrating = 0;
        notifyMigrationEvent(self);
    }
    self->releaseMigration();
    self->migrationFinished();
}

RaidReq* MigrationUnit::prepareIo(RaidMap* map, ULONG64 rowOffset, ULONG64 rowBase, ULONG bytes, ULONG bufferIndex,
                                  QobEventCallback done) {
    RaidReq* request = ioReq;
    request->freeMemberDiskReqs();
    request->map = map;
    request->hostReq = nullptr;
    request->command = QobIoCmd::Read;
    request->bytes = bytes;
    request->totalBytes = bytes;
    request->sgl = buffer(bufferIndex);
    request->sglLength = bufferWords();
    request->completion = {done, this, 0};
    request->status = 0;
    request->detail = 0;
    request->flags = 0;
    request->failedMembers.clear();
    request->failedMapReq = nullptr;
    request->multi = 0;
    request->remaining = 0;
    request->pieceBytes = 0;
    request->mapStart = map->startLba;
    request->rowOffset = rowOffset;
    request->rowBase = rowBase;
    return request;
}

// ---- stopping

void RaidVol::releaseCheckpointSlot() {
    if (checkpointSlot == 0) {
        return;
    }
    // The slot belongs to the array's checkpoint record; its manager frees
    // it (and forgets the number) when it hands the slot back. A device that
    // gave its manager up at a suspend takes the array's again for that.
    if (owner == nullptr) {
        return;
    }
    if (owner->ckptMgr == nullptr) {
        CkptMgr::claimCkptId(owner, &checkpointSlot);
    }
    CkptMgr::releaseCkptId(owner, &checkpointSlot);
    checkpointSlot = 0;
}

void RaidVol::releaseMigration() {
    RaidDgReq* request = migrationReq;
    if (request != nullptr && request->lbaLock.held()) {
        lockSet.release(&request->lbaLock);
    }
    if (migrating != 0) {
        // Suspended: the device lets the checkpoint manager go (the slot
        // number stays with the volume for the resume).
        if (owner != nullptr) {
            CkptMgr::giveUp(owner);
        }
    } else {
        releaseCheckpointSlot();
    }
    notifyMigrationEvent(this);
    if (migrOps != nullptr && migrOps->finishStep != nullptr) {
        migrOps->finishStep(this);
    }
    // The helper units' requests go back to their pools; the first slot's
    // are the migration's own, below.
    for (ULONG slot = 0; slot < unitSlots; ++slot) {
        MigrationUnit& unit = units[slot];
        unit.releaseBuffers();
        if (slot == 0) {
            continue;
        }
        if (unit.req != nullptr && unit.req->lbaLock.held()) {
            lockSet.release(&unit.req->lbaLock);
        }
        if (unit.ioReq != nullptr) {
            unit.ioReq->release();
        }
        if (unit.req != nullptr) {
            unit.req->release();
        }
        unit = MigrationUnit{};
    }
    units[0] = MigrationUnit{};
    unitSlots = 0;
    unitsOut = 0;
    unitHead = 0;
    if (migrationIoReq != nullptr) {
        migrationIoReq->release();
        migrationIoReq = nullptr;
    }
    if (request != nullptr) {
        migrationReq = nullptr;
        request->release();
    }
    unitsRunning = 0;
}

void RaidVol::migrationFinished() {
    RaidDev* device = owner;
    const LONG signal = migrSignal;
    if (signal == MigrSignal::Suspend) {
        // Counted whether or not the walk had reached its end: the suspend
        // waits for this volume either way.
        if (device->migrSuspendsOut > 0 && --device->migrSuspendsOut == 0) {
            QueuedQobEvent& completion = device->migrSuspendCompletion;
            if (completion.event.callback != nullptr) {
                const QobEvent event = completion.event;
                completion.event = {};
                device->engine->eventQueue().post(event);
            }
        }
        if (migrating != 0) {
            host::logPrint(4, "RaidVol::migrationFinished: '%s' migration SUSPENDED with %llx (of %llx) units left\n",
                           name(), static_cast<unsigned long long>(unitsLeft()),
                           static_cast<unsigned long long>(unitsTotal));
            return;
        }
    }
    const bool aborted = signal == MigrSignal::Abort;
    if (aborted) {
        abortMigration();
    } else {
        host::logPrint(4, "RaidVol::migrationFinished: '%s' migration completed OK\n", name());
    }
    migrSignal = MigrSignal::None;
    currentUnit = 0;
    unitsDone = 0;
    migrating = 0;
    notifyMigrationEvent(this);
    if (highMap->activeReqs != 0) {
        host::logPrint(2, "RaidVol::migrationFinished: but highMap has active requests!!!\n");
        qobAbort(kQobAbortEngineCheck);
    }
    lowMap->findMissingMember();
    RaidMap::cloneFrom(highMap, lowMap);
    reqPoolMask = 1u << lowMap->reqPoolType;
    if (dsMgr != nullptr && dsMgr->recordSector != 0 && dsMgr->recordSector != mapEnd(lowMap)) {
        dsMgr->setPbaOfDsRecord(mapEnd(lowMap));
    }
    if (device->isMigrating()) {
        // Another span still walks: the device stops with the last one.
        return;
    }
    device->migrationStopped();
}

void RaidVol::abortMigration() {
    host::logPrint(3, "RaidVol::abortMigration: '%s' %s migration ABORTED with %llu (of %llu) units left!!!\n", name(),
                   isSpan != 0 ? "SubVol" : "RaidVol", static_cast<unsigned long long>(unitsLeft()),
                   static_cast<unsigned long long>(unitsTotal));
    migrating = 0;
    notifyMigrationEvent(this);
    if (highMap != nullptr && highMap->state > lowMap->state) {
        lowMap->state = highMap->state;
    }
    if (migrType == MigrType::Rebuild && rebuiltMemberIndex >= 0 && rebuiltMemberIndex < lowMap->memberCount) {
        lowMap->members[rebuiltMemberIndex].failed = 1;
        lowMap->failedMember = rebuiltMemberIndex;
    }
    if (migrType == MigrType::Rebuild) {
        // An aborted replacement keeps no checkpoint.
        releaseCheckpointSlot();
    }
    lowMap->evaluateState();
    // A parity initialisation that lost a member leaves parity that is only
    // good below where it stopped: the missing member's data cannot be
    // rebuilt from it, and serving it rebuilt from the rest would hand out
    // invented data.
    if (migrType == MigrType::InitParity && isParityLevel(lowMap) && lowMap->state == kRaidMapDegraded) {
        host::logPrint(3, "RaidVol::abortMigration: '%s' lost a member before its parity was initialised\n", name());
        lowMap->state = kRaidMapFailed;
    }
    if (lowMap->level == 0 && migrType != MigrType::Verify && owner != nullptr && owner->config != nullptr) {
        owner->config->setFlags(kCfgFlagMigrationAborted);
    }
    if (mirrorStatePresent != 0 && mirrorState == 3) {
        mirrorState = 2;
    }
}

void RaidVol::updateProgress() {
    const ULONG64 total = unitsTotal;
    const ULONG64 done = unitsDone;
    ULONG64 result = 0;
    if (total == 0) {
        result = 10000;
    } else if (done <= 429495) {
        result = done * 10000 / total;
    } else {
        ULONG64 factor = 10000;
        ULONG64 scale = 1;
        while (factor > 1 && done * factor > 0xFFFFFFFFull) {
            factor /= 2;
            scale *= 2;
        }
        const ULONG64 divisor = total / scale;
        result = divisor != 0 ? done * factor / divisor : 10000;
    }
    progress = result >= 10000 ? 10000 : static_cast<ULONG>(result);
}

// ---- resume at start-up

void RaidVol::resumeMigration() {
    RaidDev* device = owner;
    RaidQob* engine = device->engine;
    if (unitsRunning != 0) {
        // Its units are out already: nothing to resume.
        return;
    }
    migrating = 0;
    notifyMigrationEvent(this);
    if (lowMap == nullptr || highMap == nullptr) {
        host::logPrint(3, "RaidVol::resumeMigration: ERROR! Migration resume with unhandled migration type (%d) for raid dev: %s\n",
                       static_cast<int>(migrType), name());
        return;
    }
    // A dirty shutdown is what the last start found, not the live mark:
    // writes of this run (a cache layer's protective write while the path
    // was built, host writes while the walk was suspended) are no power cut
    // and must not send the walk back to its first unit.
    const bool dirty = device->dirtyAtStart != 0;
    switch (migrType) {
    case MigrType::InitParity: {
        if (dirty) {
            host::logPrint(4, "RaidVol::resumeMigration: '%s' parity init was cancelled by dirty shutdown: restarting...\n",
                           name());
        } else {
            host::logPrint(4, "RaidVol::resumeMigration: Resuming '%s' parity init\n", name());
        }
        const ULONG64 unit = dirty ? 0 : currentUnit;
        RaidMap::cloneFrom(lowMap, highMap);
        resumeParityOperation(MigrType::InitParity, unit);
        return;
    }
    case MigrType::Verify:
    case MigrType::VerifyFix: {
        if (dirty) {
            host::logPrint(4, "RaidVol::resumeMigration: '%s' Verify parity was cancelled by dirty shutdown: restarting...\n",
                           name());
        } else {
            host::logPrint(4, "RaidVol::resumeMigration: Resuming '%s' verify parity\n", name());
        }
        const ULONG64 unit = dirty ? 0 : currentUnit;
        RaidMap::cloneFrom(lowMap, highMap);
        resumeParityOperation(migrType, unit);
        return;
    }
    case MigrType::Rebuild:
        resumeRebuild();
        return;
    case MigrType::General: {
        const bool parityMap = isParityLevel(lowMap) || isParityLevel(highMap);
        const bool dirtyShutdown = device->config != nullptr &&
                                   (device->config->flags & CfgRaidDevFlag::RebuildParity) != 0 &&
                                   !engine->crashdumpInstance();
        if (dirtyShutdown && parityMap && device->getVolumeState() == kRaidMapDegraded) {
            host::logPrint(3,
                           "RaidVol::resumeMigration: '%s' degraded migration cancelled by dirty shutdown: making "
                           "RaidDev FAILED!\n",
                           name());
            lowMap->state = kRaidMapFailed;
            return;
        }
        host::logPrint(4, "RaidVol::resumeMigration: Resuming general migration for raid dev: %s\n", name());
        resumeGeneralMigration();
        return;
    }
    default:
        host::logPrint(3, "RaidVol::resumeMigration: ERROR! Migration resume with unhandled migration type (%d) for raid dev: %s\n",
                       static_cast<int>(migrType), name());
        return;
    }
}

// ---- the device's side

void RaidDev::setMigrType(LONG type) {
    host::logPrint(4, "RaidDev::setMigrType: RaidDev '%s' setting migration type: %d to %d\n", name,
                   static_cast<int>(migrType), static_cast<int>(type));
    migrType = type;
}

void RaidDev::migrationStartStored() {
    if (migrStartsPending > 0) {
        --migrStartsPending;
    }
    if (migrStartsPending != 0 || migrStartPending == 0) {
        return;
    }
    migrStartPending = 0;
    const QobEvent notification = savedNotification.event;
    savedNotification.event = {};
    // Run here, not queued: a device becoming active is Active before its
    // first unit is asked for.
    if (notification.callback != nullptr) {
        notification.callback(notification.argument1, notification.argument2);
    }
}

ULONG RaidDev::getMigrationProgress() const {
    if (volume == nullptr) {
        return 0;
    }
    if (volume->migrating != 0 || volume->lowMap == nullptr || volume->lowMap->level < 10) {
        return volume->progress;
    }
    ULONG64 sum = 0;
    ULONG count = 0;
    for (LONG i = 0; i < volume->lowMap->memberCount && i < kRaidMapMaxMembers; ++i) {
        const RaidVol* span = volume->lowMap->members[i].volume;
        if (span != nullptr && span != volume && span->migrating != 0) {
            sum += span->progress;
            ++count;
        }
    }
    return count != 0 ? static_cast<ULONG>(sum / count) : volume->progress;
}

void RaidDev::setVerifyActive(bool active) {
    verifyActive = active ? 1 : 0;
    if (volume == nullptr) {
        return;
    }
    if (active) {
        const ULONG members = array != nullptr ? array->memberCount : 0;
        volume->maxActiveReqs = RaidVol::throttledMaxActiveReqs(1, members);
    }
}

void RaidDev::reportMigrationSuspended() {
    host::logPrint(4, "RaidDev::reportMigrationSuspended: migration of '%s' suspended\n", name);
}

void RaidDev::migrationStopped() {
    // The volumes of the array get their request limits back.
    if (array != nullptr) {
        array->restoreRaidDevQueueDepth();
    }
    if (volume != nullptr) {
        volume->restoreQueueDepth();
    }
    // The end of the walk, its counts and maps are kept.
    storeArrayMetadataAfter(QobEvent{}, kMpbStoreConfigChange);
    // The configuration layer looks at the array again here: the next
    // volume's migration, a rebuild or a parity reconstruction it owes.
    if (array != nullptr && engine->raidCfgMgr != nullptr) {
        array->migrateNextVolume();
        engine->raidCfgMgr->checkArraysForRebuild();
    }
    reportMigrationSuspended();
}

void RaidDev::suspendMigration(const QobEvent& completion) {
    host::logPrint(4, "RaidDev::suspendMigration: Suspending migration for RaidDev: %s\n", name);
    if (migrSuspendCompletion.event.callback != nullptr) {
        host::logPrint(2, "RaidDev::suspendMigration: Recursive migration suspend issued for RaidDev %s!\n", name);
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    migrSuspendsOut = 0;
    // A migration whose units are not out (stored, or released while the
    // device was not active) is held already: it only takes the signal.
    auto signal = [this](RaidVol* target) {
        target->setMigrSignal();
        if (target->unitsRunning != 0) {
            ++migrSuspendsOut;
        }
    };
    if (volume != nullptr && volume->migrating != 0) {
        signal(volume);
    } else if (volume != nullptr && volume->lowMap != nullptr && volume->lowMap->level >= 10) {
        for (LONG i = 0; i < volume->lowMap->memberCount && i < kRaidMapMaxMembers; ++i) {
            RaidVol* span = volume->lowMap->members[i].volume;
            if (span != nullptr && span != volume && span->migrating != 0) {
                signal(span);
            }
        }
    }
    if (migrSuspendsOut == 0) {
        engine->eventQueue().post(completion);
        return;
    }
    migrSuspendCompletion.event = completion;
    reportMigrationSuspended();
}

LONG RaidQob::abortMigration(const char* name) {
    RaidDev* device = findRaidDev(name);
    RaidVol* volume = device != nullptr ? device->volume : nullptr;
    if (volume == nullptr || volume->lowMap == nullptr) {
        return -1;
    }
    RaidVol* targets[kRaidMapMaxMembers] = {};
    LONG count = 0;
    if (volume->migrating != 0) {
        targets[count++] = volume;
    } else if (volume->lowMap->level >= 10) {
        for (LONG i = 0; i < volume->lowMap->memberCount && i < kRaidMapMaxMembers; ++i) {
            RaidVol* span = volume->lowMap->members[i].volume;
            if (span != nullptr && span != volume && span->migrating != 0) {
                targets[count++] = span;
            }
        }
    }
    if (count == 0) {
        return 1;
    }
    for (LONG i = 0; i < count; ++i) {
        if (targets[i]->migrType == MigrType::General) {
            // The new layout holds only the chunks moved so far and the old
            // one no longer holds those: neither can serve the volume alone.
            host::logPrint(3, "RaidQob::abortMigration: '%s' moves to a new layout: it cannot be aborted\n",
                           device->name);
            return -1;
        }
    }
    for (LONG i = 0; i < count; ++i) {
        RaidVol* target = targets[i];
        target->migrSignal = MigrSignal::Abort;
        if (target->unitsRunning != 0) {
            // Its units (or its start) are out: the walk stops once they
            // have ended and aborts there.
            target->stopRequest = 1;
            continue;
        }
        // Held (suspended, or waiting for its device to become active): it
        // ends here, as a walk that met the signal would.
        target->migrationFinished();
    }
    return 0;
}
