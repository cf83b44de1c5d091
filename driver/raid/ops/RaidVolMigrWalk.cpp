// The general migration's walk (type 3): set-up, the chunk operation, the
// record writes and the resume at start-up. See MigrWalk.h for the rules
// that keep every chunk readable across a power cut.
#include <new>
#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/ops/MigrWalk.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"
#include "raid/engine/Sgl.h"
#include "raid/levels/ParityMap.h"
#include "raid/config/ArrayExtents.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"

namespace {

constexpr ULONG kSector = 512;
constexpr ULONG kPage = 4096;
constexpr ULONG_PTR kRefused = 0x100;
constexpr LONG kUnitFailed = 2;

RaidQob* engineOf(const RaidVol* volume) { return volume->owner != nullptr ? volume->owner->engine : nullptr; }


bool nestedMap(const RaidMap* map) { return map != nullptr && map->level >= 10; }

// The map that places a map's member sectors: a nested map's spans all lie
// alike on their disks, the first one stands for them.
const RaidMap* placingMap(const RaidMap* map) {
    if (!nestedMap(map)) {
        return map;
    }
    return map->memberCount > 0 ? map->spanMaps[0] : nullptr;
}

// A nested map's span of an LBA and the LBA within that span (all spans of
// one width, the top strip being a span's row of data).
const RaidMap* spanAt(const RaidMap* map, ULONG64 lba, ULONG64* spanLba) {
    const ULONG64 row = static_cast<ULONG64>(map->rowDataBlocks);
    const ULONG64 width = static_cast<ULONG64>(map->stripBlocks);
    const ULONG64 r = lba % row;
    const ULONG64 span = r / width;
    *spanLba = (lba / row) * width + r % width;
    return span < static_cast<ULONG64>(map->memberCount) ? map->spanMaps[span] : nullptr;
}

// The member sector (absolute) an LBA of the map lies at.
ULONG64 memberSector(const RaidMap* map, ULONG64 lba) {
    const RaidMap* placing = placingMap(map);
    return placing->startLba + placing->levelLbaBias + map->mapToMemberLba(lba);
}

// The disks a map writes (a nested map's: those of its spans).
ULONG mapDisks(const RaidMap* map, Disk** out, ULONG room) {
    ULONG count = 0;
    const LONG members = map->memberCount < kRaidMapMaxMembers ? map->memberCount : kRaidMapMaxMembers;
    for (LONG i = 0; i < members; ++i) {
        if (nestedMap(map)) {
            const RaidMap* span = map->spanMaps[i];
            count += span != nullptr && !nestedMap(span) ? mapDisks(span, out + count, room - count) : 0;
            continue;
        }
        Disk* disk = map->members[i].disk;
        bool seen = disk == nullptr;
        for (ULONG k = 0; k < count && !seen; ++k) {
            seen = out[k] == disk;
        }
        if (!seen && count < room) {
            out[count++] = disk;
        }
    }
    return count;
}

bool rangesMeet(ULONG64 aFirst, ULONG64 aLast, ULONG64 bFirst, ULONG64 bLast) {
    return aFirst <= bLast && bFirst <= aLast;
}

bool sharesDisk(const RaidMap* a, const RaidMap* b) {
    Disk* first[kMigrWalkMaxDisks] = {};
    Disk* second[kMigrWalkMaxDisks] = {};
    const ULONG firstCount = mapDisks(a, first, kMigrWalkMaxDisks);
    const ULONG secondCount = mapDisks(b, second, kMigrWalkMaxDisks);
    for (ULONG i = 0; i < firstCount; ++i) {
        for (ULONG j = 0; j < secondCount; ++j) {
            if (first[i] == second[j]) {
                return true;
            }
        }
    }
    return false;
}

MigrWalk* walkOf(const RaidVol* volume) { return volume->migrWalk; }

// A layout that can no longer give its data back: failed, or more members
// lost than it has redundancy (for a nested one, any of its spans so).
bool layoutLost(const RaidMap* map) {
    if (map == nullptr || map->state == kRaidMapFailed) {
        return true;
    }
    if (nestedMap(map)) {
        for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
            if (layoutLost(map->spanMaps[i])) {
                return true;
            }
        }
        return false;
    }
    LONG lost = 0;
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        lost += map->members[i].failed != 0 || map->members[i].disk == nullptr ? 1 : 0;
    }
    const LONG spare = map->level == 1 ? map->memberCount - 1 : (map->level == 3 || map->level == 5) ? 1 : 0;
    return lost > spare;
}

// The old-layout member range of a chunk: whole source strips (of its
// spans', for a nested source).
void oldRange(const RaidVol* volume, ULONG64 first, ULONG64 sectors, ULONG64* low, ULONG64* high) {
    const RaidMap* source = volume->highMap;
    const RaidMap* placing = placingMap(source);
    const ULONG64 strip = static_cast<ULONG64>(placing->stripBlocks);
    const ULONG64 a = source->mapToMemberLba(first);
    const ULONG64 b = source->mapToMemberLba(first + sectors - 1);
    const ULONG64 base = placing->startLba + placing->levelLbaBias;
    *low = base + a - a % strip;
    *high = base + b - b % strip + strip - 1;
}

void newRange(const RaidVol* volume, ULONG64 first, ULONG64 sectors, ULONG64* low, ULONG64* high) {
    *low = memberSector(volume->lowMap, first);
    *high = memberSector(volume->lowMap, first + sectors - 1);
}

ULONG64 chunkLength(const RaidVol* volume, const MigrWalk* walk, ULONG64 chunk) {
    const ULONG64 first = chunk * walk->record.chunkSectors;
    if (first >= walk->dataSectors) {
        return 0;
    }
    const ULONG64 left = walk->dataSectors - first;
    (void)volume;
    return left < walk->record.chunkSectors ? left : walk->record.chunkSectors;
}

MigrReservedArea reservedAreaOf(const CfgArray* array) {
    MigrReservedArea area{};
    if (array == nullptr) {
        return area;
    }
    area.smallestCapacity = array->getSmallestMemberCapacity();
    area.base = area.smallestCapacity > kCfgReservedSectors ? area.smallestCapacity - kCfgReservedSectors : 0;
    area.used = array->usedExtents;
    area.usedCount = array->usedCount < kCfgMaxUsedExtents ? array->usedCount : kCfgMaxUsedExtents;
    return area;
}

}  // namespace

MigrWalk::MigrWalk(RaidQob* owner, UCHAR* buffer)
    : engine(owner), sectors(buffer), requests{MemberDiskReq(nullptr, 0), MemberDiskReq(nullptr, 0)} {
    for (MemberDiskReq& request : requests) {
        request.engine = owner;
    }
}

// ---- set-up

// The walk's geometry from the two maps: lowMap the source, highMap the
// destination (the roles they have until the start step swaps them). False
// when this walk cannot move the volume safely.
bool RaidVol::prepareMigrWalk() {
    MigrWalk* walk = migrWalk;
    MigrWalkPlan plan{};
    if (walk == nullptr || !planMigrWalk(&plan, lowMap, highMap)) {
        return false;
    }
    walk->record = plan.record;
    walk->dataSectors = plan.dataSectors;
    walk->sourceMemberEnd = plan.sourceMemberEnd;
    walk->overlap = plan.overlap;
    walk->oneDiskToMirror = plan.oneDiskToMirror;
    return true;
}

bool RaidVol::planMigrWalk(MigrWalkPlan* plan, const RaidMap* source, const RaidMap* dest) const {
    CfgArray* array = owner != nullptr ? owner->array : nullptr;
    // A nested source is read through its spans' volumes.
    auto spansLinked = [](const RaidMap* map) {
        bool linked = !nestedMap(map) || map->memberCount > 0;
        for (LONG i = 0; nestedMap(map) && i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
            linked = linked && map->spanMaps[i] != nullptr && map->members[i].volume != nullptr &&
                     !nestedMap(map->spanMaps[i]);
        }
        return linked;
    };
    // A nested destination: every span in place, of one width, parity
    // spans whose rows are written whole, a span's row one member request.
    auto spansReady = [](const RaidMap* map) {
        bool ready = !nestedMap(map) || map->memberCount > 0;
        for (LONG i = 0; nestedMap(map) && i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
            const RaidMap* span = map->spanMaps[i];
            ready = ready && span != nullptr && map->members[i].volume != nullptr && isParityLevel(span) &&
                    map->stripBytes <= kRaidVolSpanMaxTransfer &&
                    static_cast<ULONG>(map->memberDataBytes[i]) == static_cast<ULONG>(map->stripBytes) &&
                    span->startLba == placingMap(map)->startLba;
        }
        return ready;
    };
    if (plan == nullptr || source == nullptr || dest == nullptr || source == dest || !spansReady(dest) ||
        !spansLinked(source) || array == nullptr) {
        return false;
    }
    const ULONG ratio = dest->stripBytes > 0 && source->stripBytes >= dest->stripBytes
                            ? static_cast<ULONG>(source->stripBytes / dest->stripBytes)
                            : 1;
    const ULONG64 chunk = static_cast<ULONG64>(ratio) * (static_cast<ULONG>(dest->stripBytes) / kSector) *
                          dataMembersOf(dest);
    const RaidMap* sized = dest->level > 1 ? dest : source;
    ULONG64 data = static_cast<ULONG64>(sized->rowDataBlocks) * sized->stripeCount;
    if (sized->level == 1 && sized->copies > 0) {
        const ULONG64 room = sized->blocksPerMember * static_cast<ULONG64>(sized->memberCount / sized->copies);
        data = data < room ? data : room;
    }
    if (chunk == 0 || chunk > 0xFFFFFFFFull || data == 0) {
        return false;
    }
    const ULONG64 total = (data + chunk - 1) / chunk;
    if (total > 0xFFFFFFFEull) {
        return false;
    }
    MigrRecordFields& r = plan->record;
    r = MigrRecordFields{};
    r.family = migrRecordFamily(array->mpbMgr != nullptr ? array->mpbMgr->family : 0);
    r.chunkSectors = static_cast<ULONG>(chunk);
    r.memberSectorsPerChunk = static_cast<ULONG>(dest->mapToMemberLba(chunk) != 0
                                                     ? dest->mapToMemberLba(chunk)
                                                     : chunk / dataMembersOf(dest));
    r.totalChunks = static_cast<ULONG>(total);
    r.newSize = owner->config != nullptr && owner->config->newSizeSectors != 0 ? owner->config->newSizeSectors
                                                                                : owner->size;
    plan->dataSectors = data;

    // The direction the engine walks in: the end of the data on the members
    // in each layout (as RaidVol::initMigration decides).
    const ULONG64 destEnd = dest->mapToMemberLba(data);
    const ULONG64 sourceEnd = source->mapToMemberLba(data);
    const bool ascending = destEnd < sourceEnd || (destEnd == sourceEnd && dest->startLba <= source->startLba);
    r.ascending = ascending ? 1 : 0;
    plan->sourceMemberEnd = sourceEnd;

    // Overlap: the new layout is written over disks the old one reads.
    plan->overlap = sharesDisk(dest, source) ? 1 : 0;
    const ULONG64 s = placingMap(source)->startLba;
    const ULONG64 d = placingMap(dest)->startLba;
    if (plan->overlap != 0 && (d + destEnd < s || s + sourceEnd < d)) {
        plan->overlap = 0;
    }
    plan->oneDiskToMirror = 0;
    if (source->level == 0 && source->memberCount == 1 && dest->level == 1 && dest->memberCount == dest->copies &&
        dest->memberCount == 2 && dest->members[0].disk == source->members[0].disk && d == s) {
        // The mirror's first copy is the source disk in place: its sectors
        // are rewritten with what they hold, nothing is read from a place
        // already written.
        plan->oneDiskToMirror = 1;
        plan->overlap = 0;
    }
    if (ascending && plan->overlap != 0 && s < d) {
        if (d < sourceEnd + s) {
            host::logPrint(2, "MigrRecord::init: Migration requires dest origin <= source!!!\n");
            return false;
        }
        plan->overlap = 0;
    }
    if (!ascending && plan->overlap != 0 && d < s) {
        if (s < d + destEnd) {
            host::logPrint(2, "MigrRecord::init: Migration requires dest origin >= source!!!\n");
            return false;
        }
        plan->overlap = 0;
    }
    // The temporary area and the record's sector come from disk values:
    // nothing is written unless they lie where no volume and no metadata is.
    const MigrReservedArea area = reservedAreaOf(array);
    r.temporaryStart = area.base;
    if (plan->overlap != 0 && !migrTemporaryAreaSafe(area.base, r.memberSectorsPerChunk, area)) {
        host::logPrint(2, "RaidVol::prepareMigrWalk: '%s' the temporary area cannot take a chunk\n", name());
        return false;
    }
    const RaidMap* recordMap = placingMap(dest);
    for (LONG i = 0; i < recordMap->memberCount && i < 2; ++i) {
        const Disk* disk = recordMap->members[i].disk;
        if (disk == nullptr || !migrRecordSectorSafe(disk->capacity, area)) {
            host::logPrint(2, "RaidVol::prepareMigrWalk: '%s' no safe place for the migration record\n", name());
            return false;
        }
    }
    // A parity row is written whole: a chunk's buffers must hold one (or
    // every chunk would end failed and the walk stop half-way).
    if (isParityLevel(dest) || nestedMap(dest)) {
        MigrationUnit probe{};
        probe.volume = const_cast<RaidVol*>(this);
        const ULONG64 rowBytes = static_cast<ULONG64>(dest->rowDataBlocks) * kSector;
        if (rowBytes > 128ull * kPage || rowBytes > static_cast<ULONG64>(probe.bufferPageLimit(2)) * kPage) {
            host::logPrint(2, "RaidVol::prepareMigrWalk: '%s' a row of the new layout does not fit the walk's buffers\n",
                           name());
            return false;
        }
    }
    return true;
}

namespace {

MemorySet* walkPagePool(const RaidVol* volume) {
    RaidQob* engine = engineOf(volume);
    return engine != nullptr && engine->memoryMgr != nullptr ? engine->memoryMgr->pagePools[kNonCachedPagePool]
                                                             : nullptr;
}

// The walk's object at the page's start, a fresh walk's new map behind it,
// then its three record sectors.
constexpr ULONG kWalkMapOffset = 1792;
constexpr ULONG kWalkSectorsOffset = kPage - 3 * kMigrRecordBytes;
static_assert(sizeof(MigrWalk) <= kWalkMapOffset, "the walk fits before its map");
static_assert(kWalkMapOffset + kRaidMapStorageBytes <= kWalkSectorsOffset, "the map fits before the sectors");

}  // namespace

void RaidVol::takeMigrWalkPage(QobEventCallback then) {
    migrWalkThen = then;
    MemorySet* pool = walkPagePool(this);
    if (migrWalk != nullptr) {
        owner->engine->eventQueue().post(then, this, 0);
        return;
    }
    migrWalkPageReq = MemorySetReq{};
    migrWalkPageReq.pageCount = 1;
    migrWalkPageReq.grant = {&RaidVol::migrWalkPageGranted, this, 0};
    if (pool == nullptr || pool->getFreeMemoryBlocks(&migrWalkPageReq, true, false) == MemoryGrant::Refused) {
        migrWalkPageReq.pageCount = 0;
        owner->engine->eventQueue().post(then, this, 1);
    }
}

void RaidVol::migrWalkPageGranted(void* volume, ULONG_PTR) {
    auto* self = static_cast<RaidVol*>(volume);
    UCHAR* page = self->migrWalkPageReq.heldPages;
    if (page == nullptr) {
        self->migrWalkThen(self, 1);
        return;
    }
    memset(page, 0, kPage);
    self->migrWalk = new (page) MigrWalk(self->owner->engine, page + kWalkSectorsOffset);
    self->migrWalk->volume = self;
    self->migrWalk->temporaryMap = self->migrSpareMap;
    self->migrSpareMap = nullptr;
    self->migrWalkThen(self, 0);
}

void RaidVol::releaseMigrWalkPage() {
    MigrWalk* walk = migrWalk;
    MemorySet* pool = walkPagePool(this);
    if (walk == nullptr) {
        return;
    }
    if (walk->pageMap != nullptr) {
        // The new layout moves into the volume's own map object before its
        // page goes.
        RaidMap* own = walk->temporaryMap;
        RaidMap::cloneFrom(own, walk->pageMap);
        if (lowMap == walk->pageMap) {
            lowMap = own;
        }
        if (highMap == walk->pageMap) {
            highMap = own;
        }
        walk->pageMap->destroy();
        walk->pageMap = nullptr;
        walk->temporaryMap = nullptr;
    }
    // The temporary map object stays the volume's second map object.
    migrSpareMap = walk->temporaryMap;
    migrWalk = nullptr;
    walk->~MigrWalk();
    UCHAR* page = reinterpret_cast<UCHAR*>(walk);
    setNextPage(page, nullptr);
    migrWalkPageReq.heldPages = page;
    migrWalkPageReq.pageCount = 1;
    if (pool != nullptr) {
        pool->releaseMemoryBlocks(&migrWalkPageReq, nullptr);
    }
}

namespace {

// A map the walk builds for a while (the probe of a plan, the new layout in
// the walk's page) never takes the volume's journal over: a parity map built
// for the volume would place the journal on itself and empty it, and the
// journal would keep pointing at storage that goes with the probe or the
// page. The journal stays on the volume's own map objects, which last.
RaidMap* createPassingMap(RaidVol* volume, UCHAR* storage, RaidQob* engine, RaidDev* device,
                          const RaidMapRecord& record) {
    DsMgr* journal = volume->dsMgr;
    volume->dsMgr = nullptr;
    RaidMap* map = RaidMap::create(storage, engine, volume, device, record);
    volume->dsMgr = journal;
    return map;
}

}  // namespace

void RaidVol::linkMigrSpans(RaidMap* map) const {
    if (map == nullptr || map->level < 10) {
        return;
    }
    for (LONG i = 0; i < migrSpanCount && i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        map->members[i].volume = migrSpans[i];
        map->spanMaps[i] = migrSpans[i] != nullptr ? migrSpans[i]->lowMap : nullptr;
    }
}

bool RaidVol::migrWalkPossible(const RaidMapRecord& record) {
    alignas(16) UCHAR storage[kRaidMapStorageBytes];
    RaidQob* engine = engineOf(this);
    RaidMap* probe = engine != nullptr ? createPassingMap(this, storage, engine, owner, record) : nullptr;
    if (probe == nullptr) {
        return false;
    }
    linkMigrSpans(probe);
    MigrWalkPlan plan{};
    const bool possible = planMigrWalk(&plan, lowMap, probe);
    probe->destroy();
    return possible;
}

// Posted by RaidQob::migrate (lowMap the current layout, highMap the new):
// the walk's page first.
void RaidVol::startMigration(void* volume, ULONG_PTR) {
    auto* self = static_cast<RaidVol*>(volume);
    host::logPrint(4, "RaidVol::startMigration: '%s' startMigration() entered\n", self->name());
    self->takeMigrWalkPage(&RaidVol::startWithPage);
}

void RaidVol::startWithPage(void* volume, ULONG_PTR refused) {
    auto* self = static_cast<RaidVol*>(volume);
    MigrWalk* walk = self->migrWalk;
    RaidDev* device = self->owner;
    if (refused == 0 && walk != nullptr && walk->pageMap == nullptr && device->config != nullptr) {
        UCHAR* storage = reinterpret_cast<UCHAR*>(walk) + kWalkMapOffset;
        walk->pageMap = createPassingMap(self, storage, device->engine, device,
                                         RaidVol::mapRecord(device->config->volume.maps[1], self->lbaOffset));
        if (walk->pageMap != nullptr) {
            walk->pageMap->volumeName = device->name;
            self->linkMigrSpans(walk->pageMap);
            // Writes into the new layout are journaled all the same.
            if (RaidVol::isParityLevel(walk->pageMap)) {
                static_cast<ParityMap*>(walk->pageMap)->journal = self->dsMgr;
            }
            self->highMap = walk->pageMap;
        }
    }
    if (refused != 0 || walk == nullptr || walk->pageMap == nullptr || !self->prepareMigrWalk()) {
        // Nothing moved: the volume keeps its layout.
        RaidMap* spare = walk != nullptr ? walk->temporaryMap : self->migrSpareMap;
        if (walk != nullptr && walk->pageMap != nullptr) {
            self->highMap = self->lowMap;
            walk->pageMap->destroy();
            walk->pageMap = nullptr;
            walk->temporaryMap = nullptr;
        }
        self->releaseMigrWalkPage();
        if (spare != nullptr) {
            RaidMap::cloneFrom(spare, self->lowMap);
            self->highMap = spare;
            self->migrSpareMap = nullptr;
        }
        self->dropMigrSpans();
        host::logPrint(2, "RaidVol::startMigration: '%s' migration refused\n", self->name());
        if (device->config != nullptr) {
            device->config->volume.maps[1].clear();
            device->config->newSizeSectors = 0;
        }
        ++device->migrStartsPending;
        device->migrationStartStored();
        return;
    }
    // The new map lists the span volumes from now on.
    self->migrSpanCount = 0;
    walk->resumed = 0;
    walk->record.phase = MigrPhase::NextChunk;
    walk->record.chunk = walk->record.ascending != 0 ? 0 : walk->record.totalChunks - 1;
    self->beginMigrWalk();
}

// Both for a fresh start and a resume: the walk is counted, the volume
// migrates (type 3) and the engine's start follows.
void RaidVol::beginMigrWalk() {
    ++owner->migrStartsPending;
    setMigrating(MigrType::General);
    migrate(&kGeneralMigration);
}

namespace {

void writeMigrRecord(MigrWalk* walk, ULONG phase, ULONG64 chunk, QobEventCallback then);

// Start step: the whole volume is quiet. The destination becomes lowMap,
// the record names where the walk begins, then the engine's set-up.
void walkStart(RaidVol* volume) {
    MigrWalk* walk = walkOf(volume);
    RaidMap* source = volume->lowMap;
    volume->lowMap = volume->highMap;
    volume->highMap = source;
    volume->reqPoolMask |= 1u << volume->lowMap->reqPoolType;
    volume->unitBytes = static_cast<ULONG>(volume->lowMap->stripBytes);
    volume->currentUnit = walk->record.chunk;
    walk->holdsRecordSector = 1;
    walk->chunksSinceCheckpoint = 0;
    writeMigrRecord(walk, walk->record.phase, walk->record.chunk, [](void* w, ULONG_PTR) {
        auto* self = static_cast<MigrWalk*>(w);
        self->volume->initMigration();
    });
}

// ---- the record

void flushNext(MigrWalk* walk);

void collectDisks(MigrWalk* walk) {
    walk->flushCount = 0;
    const RaidMap* maps[2] = {walk->volume->lowMap, walk->volume->highMap};
    for (const RaidMap* map : maps) {
        Disk* disks[kMigrWalkMaxDisks] = {};
        const ULONG count = map != nullptr ? mapDisks(map, disks, kMigrWalkMaxDisks) : 0;
        for (ULONG i = 0; i < count; ++i) {
            Disk* disk = disks[i];
            bool seen = false;
            for (ULONG k = 0; k < walk->flushCount; ++k) {
                seen = seen || walk->flushDisks[k] == disk;
            }
            if (!seen && walk->flushCount < kMigrWalkMaxDisks) {
                walk->flushDisks[walk->flushCount++] = disk;
            }
        }
    }
}

void copyWritten(void* walkArgument, ULONG_PTR argument) {
    auto* walk = static_cast<MigrWalk*>(walkArgument);
    const ULONG index = static_cast<ULONG>(argument & 0xFF);
    walk->copyOk[index] = (argument & kRefused) == 0 && walk->requests[index].request.status == kQobStatusSuccess;
    if (--walk->copiesOut == 0) {
        walk->engine->eventQueue().post(walk->recordDone);
    }
}

// Each copy is durable before the walk goes on (flushed after it, or
// written through): the next chunk may overwrite old data the record before
// this one would have a restart copy again.
void writeCopies(MigrWalk* walk) {
    const RaidMap* map = placingMap(walk->volume->lowMap);
    const LONG copies = map == nullptr ? 0 : map->memberCount < 2 ? map->memberCount : 2;
    walk->copiesOut = static_cast<ULONG>(copies);
    if (copies <= 0) {
        walk->copiesOut = 0;
        walk->engine->eventQueue().post(walk->recordDone);
        return;
    }
    for (LONG c = 0; c < copies; ++c) {
        Disk* disk = map->members[c].disk;
        walk->copyOk[c] = 0;
        if (disk == nullptr || disk->capacity == 0 ||
            !disk->startDiskIo(&walk->requests[c], QobIoCmd::Write, disk->capacity - 1, kMigrRecordBytes,
                               walk->sectors, false, QobEvent{&copyWritten, walk, static_cast<ULONG_PTR>(c)},
                               kMigrRecordOrigin, MdrFlag::FlushAfterWrite | MdrFlag::FuaSuffices)) {
            walk->engine->eventQueue().post(&copyWritten, walk, static_cast<ULONG_PTR>(c) | kRefused);
        }
    }
}

void diskFlushed(void* walkArgument, ULONG_PTR) {
    auto* walk = static_cast<MigrWalk*>(walkArgument);
    ++walk->flushNext;
    flushNext(walk);
}

// Every disk either layout uses is flushed before the record names the data
// copied to it: the record must never reach a medium before that data.
void flushNext(MigrWalk* walk) {
    while (walk->flushNext < walk->flushCount) {
        Disk* disk = walk->flushDisks[walk->flushNext];
        if (disk->startDiskIo(&walk->requests[0], QobIoCmd::Flush, 0, 0, nullptr, false,
                              QobEvent{&diskFlushed, walk, 0}, kMigrRecordOrigin, 0)) {
            return;
        }
        ++walk->flushNext;
    }
    writeCopies(walk);
}

// A slot record write of the array under way lands in the same sector: the
// record waits for it, or the older one could land last.
void startRecordIo(void* walkArgument, ULONG_PTR) {
    auto* walk = static_cast<MigrWalk*>(walkArgument);
    if (CkptMgr::recordWriteBusy(walk->volume->owner)) {
        walk->engine->eventQueue().post(&startRecordIo, walk, 0);
        return;
    }
    collectDisks(walk);
    walk->flushNext = 0;
    flushNext(walk);
}

void interimCheckpointed(void* walkArgument, ULONG_PTR);
void recordIoDone(void* walkArgument, ULONG_PTR);

void writeMigrRecord(MigrWalk* walk, ULONG phase, ULONG64 chunk, QobEventCallback then) {
    if (walk->recordBusy != 0) {
        if (then == &interimCheckpointed) {
            walk->recordQueued = 1;
        } else {
            walk->chunkRecordQueued = 1;
            walk->queuedPhase = phase;
            walk->queuedChunk = chunk;
            walk->queuedThen = then;
        }
        return;
    }
    walk->recordBusy = 1;
    if (then == &interimCheckpointed) {
        walk->interimChunk = chunk;
    }
    MigrRecordFields& r = walk->record;
    r.phase = phase;
    r.chunk = chunk;
    if (chunk < r.totalChunks) {
        ULONG64 low = 0;
        ULONG64 high = 0;
        const ULONG64 length = chunkLength(walk->volume, walk, chunk);
        if (length != 0) {
            oldRange(walk->volume, chunk * r.chunkSectors, length, &low, &high);
            r.checkpointFirst = low;
            r.checkpointLast = high;
            r.newMemberLba = memberSector(walk->volume->lowMap, chunk * r.chunkSectors);
        }
    }
    encodeMigrRecord(r, walk->sectors);
    walk->chunksSinceCheckpoint = 0;
    walk->recordDone = QobEvent{&recordIoDone, walk, reinterpret_cast<ULONG_PTR>(then)};
    ++walk->recordWrites;
    startRecordIo(walk, 0);
}

void recordIoDone(void* walkArgument, ULONG_PTR thenWord) {
    auto* walk = static_cast<MigrWalk*>(walkArgument);
    RaidVol* volume = walk->volume;
    const auto then = reinterpret_cast<QobEventCallback>(thenWord);
    walk->recordBusy = 0;
    const bool interim = walk->recordQueued != 0;
    walk->recordQueued = 0;
    then(walk, 0);
    // (The walk may have ended in there.)
    if (volume->migrWalk != walk) {
        return;
    }
    if (walk->chunkRecordQueued != 0 && walk->recordBusy == 0) {
        walk->chunkRecordQueued = 0;
        writeMigrRecord(walk, walk->queuedPhase, walk->queuedChunk, walk->queuedThen);
    }
    if (interim && walk->unit == nullptr && walk->recordBusy == 0 && volume->unitLock.held()) {
        // Made afresh, and only between chunks: a chunk under way has its
        // own record to come (one in the temporary area must not be named
        // as not yet begun).
        writeMigrRecord(walk, MigrPhase::NextChunk, volume->currentUnit, &interimCheckpointed);
    }
}

// ---- the chunk

void nextStep(MigrWalk* walk);
void nextSpanPiece(MigrWalk* walk);
void nextSubWrite(MigrWalk* walk);
void nextSubRead(MigrWalk* walk);
void writeStep(MigrWalk* walk);
void stageDone(MigrWalk* walk);
bool logLostSector(MigrWalk* walk, ULONG64 lba);

void endChunkNow(MigrWalk* walk, LONG status);

void interimCheckpointed(void* walkArgument, ULONG_PTR) {
    auto* walk = static_cast<MigrWalk*>(walkArgument);
    RaidVol* volume = walk->volume;
    if (volume->unitLock.held() && volume->currentUnit == walk->interimChunk) {
        volume->lockSet.release(&volume->unitLock);
    }
}

// Runs `step` now, or hands it to the loop on the stack (see MigrWalk).
void inWalkLoop(MigrWalk* walk, QobEventCallback step, void* argument, ULONG_PTR word) {
    walk->loopNext = step;
    walk->loopArgument = argument;
    walk->loopWord = word;
    if (walk->loopRunning != 0) {
        return;
    }
    walk->loopRunning = 1;
    for (;;) {
        if (walk->loopEndDue != 0) {
            const LONG status = walk->loopEndStatus;
            walk->loopEndDue = 0;
            walk->loopRunning = 0;
            endChunkNow(walk, status);
            return;
        }
        const QobEventCallback next = walk->loopNext;
        if (next == nullptr) {
            // Waiting for a read, a write, a lock or a record.
            walk->loopRunning = 0;
            return;
        }
        walk->loopNext = nullptr;
        next(walk->loopArgument, walk->loopWord);
    }
}

void endChunk(MigrWalk* walk, LONG status) {
    if (walk->loopRunning != 0) {
        walk->loopEndDue = 1;
        walk->loopEndStatus = status;
        return;
    }
    endChunkNow(walk, status);
}

void endChunkNow(MigrWalk* walk, LONG status) {
    RaidVol* volume = walk->volume;
    MigrationUnit* unit = walk->unit;
    walk->unit = nullptr;
    volume->highMap->evaluateState();
    if (volume->lowMap->state == kRaidMapFailed) {
        volume->highMap->state = kRaidMapFailed;
    }
    if (volume->highMap->state == kRaidMapFailed && status == MigrUnitStatus::Ok) {
        status = MigrUnitStatus::FailedMember;
    }
    // A walk that stops here leaves the volume to be served from the new
    // layout, which holds nothing yet of the chunks still to move: the
    // volume fails rather than answer with what lies there. A disk joining
    // a one-disk volume as its mirror is the exception: the first member
    // holds the whole volume in place.
    if (status != MigrUnitStatus::Ok && walk->oneDiskToMirror == 0 && volume->lowMap->state != kRaidMapFailed) {
        host::logPrint(2, "MigrRecord::migrChunkDone: '%s' the walk stops at chunk %llu: the volume fails\n",
                       volume->name(), static_cast<unsigned long long>(walk->chunk));
        volume->highMap->state = kRaidMapFailed;
        volume->lowMap->state = kRaidMapFailed;
    }
    volume->nextUnitOfOp(unit, status);
    // The next chunk's lock may queue behind a host request that waits for
    // the chunks kept locked: those are named by a record at once and let
    // go, or neither would ever move.
    MigrWalk* still = volume->migrWalk;
    if (still == nullptr || volume->unitsOut == 0 || !volume->unitLock.held()) {
        return;
    }
    const MigrationUnit& next = volume->units[volume->unitHead];
    if (still->unit == nullptr && next.req != nullptr && next.req->lbaLock.waiting()) {
        writeMigrRecord(still, MigrPhase::NextChunk, volume->currentUnit, &interimCheckpointed);
    }
}

void chunkCheckpointed(void* walkArgument, ULONG_PTR) {
    auto* walk = static_cast<MigrWalk*>(walkArgument);
    RaidVol* volume = walk->volume;
    MigrationUnit* unit = walk->unit;
    // Everything up to this chunk is named by the record: the chunks kept
    // locked since the last one go free, and this one is not kept.
    if (unit->req->lbaLock.held()) {
        volume->lockSet.release(&unit->req->lbaLock);
    }
    if (volume->unitLock.held()) {
        volume->lockSet.release(&volume->unitLock);
    }
    endChunk(walk, MigrUnitStatus::Ok);
}

void stepsFromTheLoop(void* walkArgument, ULONG_PTR) { nextStep(static_cast<MigrWalk*>(walkArgument)); }

void temporaryRecorded(void* walkArgument, ULONG_PTR) {
    auto* walk = static_cast<MigrWalk*>(walkArgument);
    walk->copyingBack = 1;
    walk->stepDone = 0;
    inWalkLoop(walk, &stepsFromTheLoop, walk, 0);
}

// Another request waits for a range the walk keeps locked.
bool someoneWaits(const RaidVol* volume, const MigrationUnit* unit) {
    return !volume->unitLock.waiters.empty() || !unit->req->lbaLock.waiters.empty();
}

// The chunk's lost sectors go into the new layout's bad-block logs once its
// final write is done; false when one cannot be logged.
bool logLostRuns(MigrWalk* walk) {
    for (ULONG run = 0; run < walk->lostRuns; ++run) {
        for (ULONG k = 0; k < walk->lostCount[run]; ++k) {
            if (!logLostSector(walk, walk->lostFirst[run] + k)) {
                return false;
            }
        }
    }
    walk->lostRuns = 0;
    return true;
}

void stageDone(MigrWalk* walk) {
    RaidVol* volume = walk->volume;
    const MigrRecordFields& r = walk->record;
    if ((walk->copyingBack != 0 || walk->useTemporary == 0) && !logLostRuns(walk)) {
        host::logPrint(2, "MigrRecord::migrReadsDone: '%s' Migration source read FAILED !!!\n", volume->name());
        endChunk(walk, MigrUnitStatus::FailedMember);
        return;
    }
    const bool ascending = r.ascending != 0;
    const bool last = ascending ? walk->chunk + 1 >= r.totalChunks : walk->chunk == 0;
    const ULONG64 next = ascending ? walk->chunk + 1 : (walk->chunk == 0 ? kMigrChunkBeforeFirst : walk->chunk - 1);
    if (walk->copyingBack != 0) {
        walk->copyingBack = 0;
        writeMigrRecord(walk, MigrPhase::NextChunk, next, &chunkCheckpointed);
        return;
    }
    if (walk->useTemporary != 0) {
        writeMigrRecord(walk, MigrPhase::InTemporaryArea, walk->chunk, &temporaryRecorded);
        return;
    }
    ++walk->chunksSinceCheckpoint;
    // The chunks since the record are copied again after a cut, from the
    // old layout: the next chunk's new place must not reach their old one.
    bool needed = walk->chunksSinceCheckpoint >= kMigrCheckpointInterval || last ||
                  volume->migrSignal != MigrSignal::None || someoneWaits(volume, walk->unit);
    if (!needed && walk->overlap != 0) {
        const ULONG64 length = chunkLength(volume, walk, next);
        const ULONG64 lowChunk = ascending ? r.chunk : walk->chunk;
        const ULONG64 highChunk = ascending ? walk->chunk : r.chunk;
        ULONG64 oldLow = 0;
        ULONG64 oldHigh = 0;
        ULONG64 unused = 0;
        oldRange(volume, lowChunk * r.chunkSectors, chunkLength(volume, walk, lowChunk), &oldLow, &unused);
        oldRange(volume, highChunk * r.chunkSectors, chunkLength(volume, walk, highChunk), &unused, &oldHigh);
        if (length != 0) {
            ULONG64 newLow = 0;
            ULONG64 newHigh = 0;
            newRange(volume, next * r.chunkSectors, length, &newLow, &newHigh);
            // Two chunks of margin, as the next chunk may be merged too.
            const ULONG64 margin = 2ull * r.memberSectorsPerChunk;
            needed = rangesMeet(newLow > margin ? newLow - margin : 0, newHigh + margin, oldLow, oldHigh);
        }
    }
    if (needed) {
        writeMigrRecord(walk, MigrPhase::NextChunk, next, &chunkCheckpointed);
        return;
    }
    // Kept locked (merged into the second lock) until a record names it.
    endChunk(walk, MigrUnitStatus::Ok);
}

void afterStepWrite(void* argument, ULONG_PTR);

void stepWritten(void* argument, ULONG_PTR word) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    inWalkLoop(walkOf(unit->volume), &afterStepWrite, argument, word);
}

void afterStepWrite(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    MigrWalk* walk = walkOf(unit->volume);
    RaidReq* request = unit->ioReq;
    RaidMap* target = request->map;
    if (request->failedMembers.count != 0 || request->status != 0) {
        host::logPrint(2, "MigrRecord::migrWritesDone: '%s' Migration write FAILED !!!\n", unit->volume->name());
        RaidMap* low = unit->volume->lowMap;
        // The temporary map stands for the destination's members.
        low->markReqFailedMembers(request);
        low->evaluateState();
        if (target != low) {
            target->markReqFailedMembers(request);
            target->evaluateState();
        }
        request->failedMembers.clear();
        request->freeMemberDiskReqs();
        // A layout that keeps its data without the lost member takes the
        // step again, degraded; the walk goes on.
        if (low->state != kRaidMapFailed && walk->writeRetries < kRaidMapMaxMembers) {
            ++walk->writeRetries;
            writeStep(walk);
            return;
        }
        endChunk(walk, MigrUnitStatus::FailedMember);
        return;
    }
    request->freeMemberDiskReqs();
    walk->writeRetries = 0;
    walk->stepDone += walk->stepSectors;
    nextStep(walk);
}

// ---- a nested map's share of a step, row by row through buffer 1

ULONG subLength(const RaidMap* map, ULONG64 lba, ULONG left) {
    const ULONG64 row = static_cast<ULONG64>(map->rowDataBlocks);
    const ULONG64 room = row - lba % row;
    return static_cast<ULONG>(left < room ? left : room);
}

void copyBuffer(const SglEntry* to, ULONG toOffset, const SglEntry* from, ULONG fromOffset, ULONG bytes);

void subWritten(void* argument, ULONG_PTR);

void nextSubWrite(MigrWalk* walk) {
    MigrationUnit* unit = walk->unit;
    RaidMap* target = walk->volume->lowMap;
    if (walk->subDone >= walk->stepSectors) {
        walk->stepDone += walk->stepSectors;
        nextStep(walk);
        return;
    }
    const ULONG64 lba = walk->chunkFirst + walk->stepDone + walk->subDone;
    walk->subSectors = subLength(target, lba, walk->stepSectors - walk->subDone);
    copyBuffer(unit->buffer(1), 0, unit->buffer(0), walk->subDone * kSector, walk->subSectors * kSector);
    RaidReq* write = unit->prepareIo(target, lba % target->rowBlocks, (lba / target->rowBlocks) * target->memberRowBlocks,
                                     walk->subSectors * kSector, 1, &subWritten);
    write->command = QobIoCmd::Write;
    target->write(write, 0);
}

void afterSubWrite(void* argument, ULONG_PTR);

void subWritten(void* argument, ULONG_PTR word) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    inWalkLoop(walkOf(unit->volume), &afterSubWrite, argument, word);
}

void afterSubWrite(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    MigrWalk* walk = walkOf(unit->volume);
    RaidReq* request = unit->ioReq;
    if (request->failedMembers.count != 0 || request->status != 0) {
        host::logPrint(2, "MigrRecord::migrWritesDone: '%s' Migration write FAILED !!!\n", unit->volume->name());
        request->failedMembers.clear();
        request->freeMemberDiskReqs();
        endChunk(walk, MigrUnitStatus::FailedMember);
        return;
    }
    request->freeMemberDiskReqs();
    walk->subDone += walk->subSectors;
    nextSubWrite(walk);
}

void subRead(void* argument, ULONG_PTR);

void nextSubRead(MigrWalk* walk) {
    MigrationUnit* unit = walk->unit;
    RaidMap* source = walk->volume->highMap;
    if (walk->subDone >= walk->stepSectors) {
        walk->readRetried = 0;
        writeStep(walk);
        return;
    }
    const ULONG64 lba = walk->chunkFirst + walk->stepDone + walk->subDone;
    walk->subSectors = subLength(source, lba, walk->stepSectors - walk->subDone);
    RaidReq* read = unit->prepareIo(source, lba % source->rowBlocks, (lba / source->rowBlocks) * source->memberRowBlocks,
                                    walk->subSectors * kSector, 1, &subRead);
    source->read(read);
}

void afterSubRead(void* argument, ULONG_PTR);

void subRead(void* argument, ULONG_PTR word) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    inWalkLoop(walkOf(unit->volume), &afterSubRead, argument, word);
}

void afterSubRead(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    MigrWalk* walk = walkOf(unit->volume);
    RaidReq* request = unit->ioReq;
    const bool failed = request->failedMembers.count != 0 || request->status != 0;
    request->failedMembers.clear();
    request->freeMemberDiskReqs();
    if (failed) {
        host::logPrint(2, "MigrRecord::migrReadsDone: '%s' Migration source read FAILED !!!\n", unit->volume->name());
        // Once more from the step's start; a second failure stops the walk
        // here (the spans' own redundancy had nothing to give).
        if (walk->readRetried == 0) {
            walk->readRetried = 1;
            nextStep(walk);
            return;
        }
        endChunk(walk, MigrUnitStatus::FailedMember);
        return;
    }
    copyBuffer(unit->buffer(0), walk->subDone * kSector, unit->buffer(1), 0, walk->subSectors * kSector);
    walk->subDone += walk->subSectors;
    nextSubRead(walk);
}

void writeStep(MigrWalk* walk) {
    MigrationUnit* unit = walk->unit;
    RaidVol* volume = walk->volume;
    if (nestedMap(volume->lowMap) && walk->copyingBack == 0 && walk->useTemporary != 0) {
        walk->tempSpan = 0;
        nextSpanPiece(walk);
        return;
    }
    RaidMap* target = walk->copyingBack != 0 || walk->useTemporary == 0 ? volume->lowMap : walk->temporaryMap;
    if (nestedMap(target)) {
        walk->subDone = 0;
        nextSubWrite(walk);
        return;
    }
    const ULONG64 lba = walk->chunkFirst + walk->stepDone;
    RaidReq* write = unit->prepareIo(target, lba % target->rowBlocks, (lba / target->rowBlocks) * target->memberRowBlocks,
                                     walk->stepSectors * kSector, 0, &stepWritten);
    write->command = QobIoCmd::Write;
    target->write(write, 0);
}

UCHAR* bufferByte(const SglEntry* list, ULONG offset) {
    const ULONG64 page = list->pages()[offset / kPage] & ~static_cast<ULONG64>(kPage - 1);
    return reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(page)) + offset % kPage;
}

void copyBuffer(const SglEntry* to, ULONG toOffset, const SglEntry* from, ULONG fromOffset, ULONG bytes) {
    for (ULONG done = 0; done < bytes; done += kSector) {
        memcpy(bufferByte(to, toOffset + done), bufferByte(from, fromOffset + done), kSector);
    }
}

bool lostOnMedium(const RaidReq* request) {
    return request->detail == QobIoDetail::MediumError || request->detail == QobIoDetail::KnownBadBlock;
}

// A sector no read of the old layout gives: its place in the new layout
// (every copy of it) goes into the bad-block log of the disk there, so that
// reads of it answer a medium error instead of whatever the buffer held.
// False when a disk there keeps no log or the log cannot take it.
bool logLostSector(MigrWalk* walk, ULONG64 lba) {
    RaidVol* volume = walk->volume;
    const RaidMap* dest = volume->lowMap;
    if (nestedMap(dest)) {
        // Its place is in the span that holds it.
        dest = spanAt(dest, lba, &lba);
        if (dest == nullptr) {
            return false;
        }
    }
    const ULONG64 rowOffset = lba % dest->rowBlocks;
    const ULONG64 rowBase = (lba / dest->rowBlocks) * dest->memberRowBlocks;
    LONG members[2] = {-1, -1};
    ULONG64 offsets[2] = {0, 0};
    dest->mapCopy0(rowOffset, &members[0], &offsets[0]);
    const ULONG copies = dest->level == 1 ? 2 : 1;
    if (copies == 2) {
        dest->mapCopy1(rowOffset, &members[1], &offsets[1]);
    }
    bool store = false;
    for (ULONG c = 0; c < copies; ++c) {
        if (members[c] < 0 || members[c] >= dest->memberCount) {
            return false;
        }
        Disk* disk = dest->members[members[c]].disk;
        BbmLogMgr* log = disk != nullptr && disk->badBlocks != nullptr ? disk->getBbmLogMgr() : nullptr;
        if (log == nullptr) {
            return false;
        }
        const ULONG64 sector = dest->startLba + dest->levelLbaBias + rowBase + offsets[c];
        bool wanted = false;
        if (log->addInterval(reinterpret_cast<BbmTree*>(disk->badBlocks), sector, sector, true, &wanted) !=
            BbmAddResult::Added) {
            return false;
        }
        store = store || wanted;
        host::logPrint(3, "MigrRecord::migrReadsDone: '%s' sector %llx unreadable in the old layout: logged bad on %s\n",
                       volume->name(), static_cast<unsigned long long>(sector), disk->serial);
    }
    ++walk->sectorsLogged;
    RaidDev* device = volume->owner;
    if (store && device->array != nullptr && device->array->mpbMgr != nullptr) {
        device->array->mpbMgr->storeMpb(kMpbStoreConfigChange);
    }
    return true;
}

void scanNext(MigrWalk* walk);

void afterSectorRead(void* argument, ULONG_PTR);

void sectorRead(void* argument, ULONG_PTR word) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    inWalkLoop(walkOf(unit->volume), &afterSectorRead, argument, word);
}

void afterSectorRead(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    MigrWalk* walk = walkOf(unit->volume);
    RaidReq* request = unit->ioReq;
    const ULONG offset = walk->scanSector * kSector;
    const bool failed = request->failedMembers.count != 0 || request->status != 0;
    request->failedMembers.clear();
    request->freeMemberDiskReqs();
    if (!failed) {
        memcpy(bufferByte(unit->buffer(0), offset), bufferByte(unit->buffer(1), 0), kSector);
    } else {
        memset(bufferByte(unit->buffer(0), offset), 0, kSector);
        const ULONG64 lba = walk->chunkFirst + walk->stepDone + walk->scanSector;
        const ULONG last = walk->lostRuns;
        if (last != 0 && walk->lostFirst[last - 1] + walk->lostCount[last - 1] == lba) {
            ++walk->lostCount[last - 1];
        } else if (last < MigrWalk::kLostRuns) {
            walk->lostFirst[last] = lba;
            walk->lostCount[last] = 1;
            ++walk->lostRuns;
        } else {
            host::logPrint(2, "MigrRecord::migrReadsDone: '%s' Migration source read FAILED !!!\n",
                           unit->volume->name());
            walk->sectorScan = 0;
            endChunk(walk, MigrUnitStatus::FailedMember);
            return;
        }
    }
    ++walk->scanSector;
    scanNext(walk);
}

void scanNext(MigrWalk* walk) {
    MigrationUnit* unit = walk->unit;
    RaidVol* volume = walk->volume;
    if (walk->scanSector >= walk->stepSectors) {
        walk->sectorScan = 0;
        writeStep(walk);
        return;
    }
    RaidMap* source = volume->highMap;
    const ULONG64 lba = walk->chunkFirst + walk->stepDone + walk->scanSector;
    RaidReq* read = unit->prepareIo(source, lba % source->rowBlocks, (lba / source->rowBlocks) * source->memberRowBlocks,
                                    kSector, 1, &sectorRead);
    source->read(read);
}

void afterStepRead(void* argument, ULONG_PTR);

void stepRead(void* argument, ULONG_PTR word) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    inWalkLoop(walkOf(unit->volume), &afterStepRead, argument, word);
}

void afterStepRead(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    MigrWalk* walk = walkOf(volume);
    RaidReq* request = unit->ioReq;
    if (request->failedMembers.count != 0 || request->status != 0) {
        host::logPrint(2, "MigrRecord::migrReadsDone: '%s' Migration source read FAILED !!!\n", volume->name());
        const bool medium = lostOnMedium(request);
        request->failedMembers.clear();
        request->freeMemberDiskReqs();
        if (walk->readRetried == 0) {
            walk->readRetried = 1;
            nextStep(walk);
            return;
        }
        // What the old layout cannot give (a striped one has no other copy,
        // a redundant one had none left to give) is found a sector at a
        // time and logged bad at its new place, so that the new layout never
        // serves the buffer's stale content as data.
        if (medium && walk->copyingBack == 0 && unit->bufferCount >= 2) {
            walk->sectorScan = 1;
            walk->scanSector = 0;
            scanNext(walk);
            return;
        }
        // The buffer does not hold the chunk's data: the walk stops here.
        endChunk(walk, MigrUnitStatus::FailedMember);
        return;
    }
    walk->readRetried = 0;
    request->freeMemberDiskReqs();
    writeStep(walk);
}

void nextStep(MigrWalk* walk) {
    MigrationUnit* unit = walk->unit;
    RaidVol* volume = walk->volume;
    if (walk->stepDone >= walk->chunkSectors) {
        stageDone(walk);
        return;
    }
    const ULONG64 most = static_cast<ULONG64>(unit->bufferPages) * (kPage / kSector);
    ULONG64 step = walk->chunkSectors - walk->stepDone;
    if (step > most) {
        const ULONG64 row = static_cast<ULONG64>(volume->lowMap->rowDataBlocks);
        step = row != 0 && most >= row ? most - most % row : most;
    }
    walk->stepSectors = static_cast<ULONG>(step);
    if (walk->copyingBack != 0 && nestedMap(volume->lowMap)) {
        walk->tempSpan = 0;
        nextSpanPiece(walk);
        return;
    }
    RaidMap* source = walk->copyingBack != 0 ? walk->temporaryMap : volume->highMap;
    if (nestedMap(source)) {
        walk->subDone = 0;
        nextSubRead(walk);
        return;
    }
    const ULONG64 lba = walk->chunkFirst + walk->stepDone;
    RaidReq* read = unit->prepareIo(source, lba % source->rowBlocks, (lba / source->rowBlocks) * source->memberRowBlocks,
                                    walk->stepSectors * kSector, 0, &stepRead);
    source->read(read);
}

void chunkBuffersGranted(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    unit->placeBuffers();
    MigrWalk* walk = walkOf(unit->volume);
    walk->stepDone = 0;
    // The first step goes out from the loop too: a read that answers inline
    // then returns to it rather than carrying the chunk's remaining steps on
    // top of its own frames.
    inWalkLoop(walk, &stepsFromTheLoop, walk, 0);
}

// The temporary map: the destination, moved so that the chunk's first
// member sector falls on the temporary area's start. A nested destination
// goes there span by span: the map is then span `span`'s, moved alike (the
// spans have disks of their own, each starts at the area's start).
void placeTemporaryMap(MigrWalk* walk, ULONG span = 0) {
    RaidVol* volume = walk->volume;
    RaidMap* temporary = walk->temporaryMap;
    const RaidMap* dest = volume->lowMap;
    ULONG64 at = 0;
    if (nestedMap(dest)) {
        ULONG64 spanLba = 0;
        spanAt(dest, walk->chunkFirst, &spanLba);
        dest = dest->spanMaps[span];
        at = dest->mapToMemberLba(spanLba);
    } else {
        at = dest->mapToMemberLba(walk->chunkFirst);
    }
    RaidMap::cloneFrom(temporary, dest);
    if (RaidVol::isParityLevel(temporary)) {
        static_cast<ParityMap*>(temporary)->journal = nullptr;
    }
    temporary->startLba = walk->record.temporaryStart - temporary->levelLbaBias - at;
    temporary->activeReqs = 0;
}

// ---- a nested destination's chunk in the temporary area, span by span:
// each span's part of the step is gathered into buffer 1 (a span's rows lie
// one after the other in it) and written through the span's moved map; the
// copy back reads them the same way and scatters them into buffer 0.

void spanPieceDone(void* argument, ULONG_PTR);

void nextSpanPiece(MigrWalk* walk) {
    MigrationUnit* unit = walk->unit;
    RaidVol* volume = walk->volume;
    const RaidMap* dest = volume->lowMap;
    const ULONG row = static_cast<ULONG>(dest->rowDataBlocks);
    const ULONG width = static_cast<ULONG>(dest->stripBlocks);
    const ULONG rows = walk->stepSectors / row;
    if (walk->tempSpan >= static_cast<ULONG>(dest->memberCount)) {
        if (walk->copyingBack != 0) {
            writeStep(walk);
            return;
        }
        walk->stepDone += walk->stepSectors;
        nextStep(walk);
        return;
    }
    const ULONG span = walk->tempSpan;
    if (walk->copyingBack == 0) {
        for (ULONG k = 0; k < rows; ++k) {
            copyBuffer(unit->buffer(1), k * width * kSector, unit->buffer(0), (k * row + span * width) * kSector,
                       width * kSector);
        }
    }
    placeTemporaryMap(walk, span);
    RaidMap* temporary = walk->temporaryMap;
    ULONG64 spanLba = 0;
    spanAt(dest, walk->chunkFirst + walk->stepDone, &spanLba);
    RaidReq* request = unit->prepareIo(temporary, spanLba % temporary->rowBlocks,
                                       (spanLba / temporary->rowBlocks) * temporary->memberRowBlocks,
                                       rows * width * kSector, 1, &spanPieceDone);
    if (walk->copyingBack != 0) {
        temporary->read(request);
        return;
    }
    request->command = QobIoCmd::Write;
    temporary->write(request, 0);
}

void afterSpanPiece(void* argument, ULONG_PTR);

void spanPieceDone(void* argument, ULONG_PTR word) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    inWalkLoop(walkOf(unit->volume), &afterSpanPiece, argument, word);
}

void afterSpanPiece(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    MigrWalk* walk = walkOf(unit->volume);
    RaidReq* request = unit->ioReq;
    RaidMap* dest = unit->volume->lowMap;
    const ULONG span = walk->tempSpan;
    if (request->failedMembers.count != 0 || request->status != 0) {
        host::logPrint(2, "MigrRecord::migrWritesDone: '%s' Migration temporary area %s of span %u FAILED !!!\n",
                       unit->volume->name(), walk->copyingBack != 0 ? "read" : "write", static_cast<unsigned>(span));
        // The moved map stands for the span's members.
        RaidMap* spanMap = const_cast<RaidMap*>(dest->spanMaps[span]);
        spanMap->markReqFailedMembers(request);
        spanMap->evaluateState();
        request->failedMembers.clear();
        request->freeMemberDiskReqs();
        endChunk(walk, MigrUnitStatus::FailedMember);
        return;
    }
    request->freeMemberDiskReqs();
    if (walk->copyingBack != 0) {
        const ULONG row = static_cast<ULONG>(dest->rowDataBlocks);
        const ULONG width = static_cast<ULONG>(dest->stripBlocks);
        for (ULONG k = 0; k < walk->stepSectors / row; ++k) {
            copyBuffer(unit->buffer(0), (k * row + span * width) * kSector, unit->buffer(1), k * width * kSector,
                       width * kSector);
        }
    }
    ++walk->tempSpan;
    nextSpanPiece(walk);
}

// The unit operation: one chunk.
void chunkOperation(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    MigrWalk* walk = walkOf(volume);
    MigrRecordFields& r = walk->record;
    walk->unit = unit;
    walk->chunk = unit->index;
    walk->chunkFirst = unit->index * r.chunkSectors;
    walk->chunkSectors = chunkLength(volume, walk, unit->index);
    walk->copyingBack = 0;
    walk->readRetried = 0;
    walk->writeRetries = 0;
    walk->sectorScan = 0;
    walk->lostRuns = 0;
    walk->useTemporary = 0;
    if (walk->chunkSectors == 0) {
        endChunk(walk, MigrUnitStatus::Ok);
        return;
    }
    if (walk->overlap != 0) {
        ULONG64 oldLow = 0;
        ULONG64 oldHigh = 0;
        ULONG64 newLow = 0;
        ULONG64 newHigh = 0;
        oldRange(volume, walk->chunkFirst, walk->chunkSectors, &oldLow, &oldHigh);
        newRange(volume, walk->chunkFirst, walk->chunkSectors, &newLow, &newHigh);
        walk->useTemporary = rangesMeet(newLow, newHigh, oldLow, oldHigh) ? 1 : 0;
    }
    if (walk->useTemporary != 0 && !nestedMap(volume->lowMap)) {
        placeTemporaryMap(walk);
    }
    // A resume whose record says the chunk is whole in the temporary area
    // copies it from there: its old place may be partly overwritten.
    if (r.phase == MigrPhase::InTemporaryArea && r.chunk == walk->chunk) {
        walk->copyingBack = 1;
        r.phase = MigrPhase::NextChunk;
        if (walk->useTemporary == 0 && !nestedMap(volume->lowMap)) {
            placeTemporaryMap(walk);
        }
    }
    // Buffer 0 carries the step; buffer 1 a sector read again on its own.
    const ULONG limit = unit->bufferPageLimit(2);
    ULONG pages = static_cast<ULONG>((walk->chunkSectors * kSector + kPage - 1) / kPage);
    const ULONG rowPages = static_cast<ULONG>(volume->lowMap->rowDataBlocks) * kSector / kPage;
    if (pages > limit) {
        pages = limit;
    }
    const bool wholeRows = RaidVol::isParityLevel(volume->lowMap) || nestedMap(volume->lowMap);
    if (pages == 0 || (wholeRows && pages < rowPages) ||
        !unit->takeBuffers(2, pages, &chunkBuffersGranted)) {
        host::logPrint(2, "MigrRecord::allocMemory: Not enough SGL space to do Migration reconstruction!!!\n");
        endChunk(walk, kUnitFailed);
    }
}

// Finish step: the walk stopped (completed, suspended or aborted).
void walkFinish(RaidVol* volume) {
    MigrWalk* walk = walkOf(volume);
    RaidDev* device = volume->owner;
    walk->holdsRecordSector = 0;
    walk->resumed = 0;
    const bool complete = volume->unitsTotal != 0 && volume->unitsDone >= volume->unitsTotal;
    if (volume->migrating == 0 && complete) {
        const ULONG64 size = walk->record.newSize;
        CfgRaidDev* config = device->config;
        const ULONG64 offset = config != nullptr ? config->lbaOffset : 0;
        device->size = size;
        const ULONG64 capacity = size > offset ? size - offset : 0;
        if (capacity != device->capacity) {
            device->capacity = capacity;
            device->capacityChanged = 1;
        }
        volume->leaveSpans();
        // A volume now spanned writes through its spans' journals: the one
        // its flat parity layout had goes back to the engine.
        if (nestedMap(volume->lowMap)) {
            volume->releaseOwnJournal();
        }
        if (config != nullptr) {
            config->sizeSectors = size;
            config->newSizeSectors = 0;
            config->volume.maps[1].clear();
            if (!nestedMap(volume->lowMap)) {
                config->spanCount = 0;
            }
            CfgArray* array = device->array;
            CfgUsedExtent* used = array != nullptr ? array->findUsedAt(volume->highMap->startLba) : nullptr;
            if (used != nullptr) {
                used->start = volume->lowMap->startLba;
                used->count = volume->lowMap->blocksPerMember;
            }
        }
        host::logPrint(4, "RaidVol::migrationFinished: '%s' now %llu sectors\n", volume->name(),
                       static_cast<unsigned long long>(size));
    }
    if (device->array != nullptr && device->array->raidDevCount != 0) {
        CkptMgr::resumeAfterMigrRecord(device);
    }
    // A suspended walk keeps its page (the new layout may live there) until
    // it resumes.
    if (volume->migrating == 0 || volume->migrSignal == MigrSignal::Abort) {
        volume->releaseMigrWalkPage();
    }
}

}  // namespace

const RaidVolMigrationOps kGeneralMigration{&walkStart, &chunkOperation, &walkFinish, 1, 2, true, nullptr, nullptr};

// ---- resume at start-up

namespace {

void copyRead(void* walkArgument, ULONG_PTR argument);

void readNextCopy(MigrWalk* walk) {
    RaidVol* volume = walk->volume;
    // A nested layout keeps its record on its first span's members.
    const RaidMap* map = placingMap(volume->lowMap);
    const ULONG copies = map == nullptr ? 0 : map->memberCount < 2 ? static_cast<ULONG>(map->memberCount) : 2;
    while (walk->readNext < copies) {
        const ULONG c = walk->readNext;
        Disk* disk = map->members[c].disk;
        walk->readOk[c] = 0;
        host::logPrint(4, "RaidVol::readMigrCkpt: Reading checkpoint from member %u\n", static_cast<unsigned>(c));
        if (disk != nullptr && disk->capacity != 0 &&
            disk->startDiskIo(&walk->requests[0], QobIoCmd::Read, disk->capacity - 1, kMigrRecordBytes,
                              walk->sectors + kMigrRecordBytes * (1 + c), false, QobEvent{&copyRead, walk, c},
                              kMigrRecordOrigin, 0)) {
            return;
        }
        ++walk->readNext;
    }
    volume->gotMigrCkpt();
}

void copyRead(void* walkArgument, ULONG_PTR argument) {
    auto* walk = static_cast<MigrWalk*>(walkArgument);
    const ULONG c = static_cast<ULONG>(argument & 0xFF);
    walk->readOk[c] = walk->requests[0].request.status == kQobStatusSuccess ? 1 : 0;
    if (walk->readOk[c] == 0) {
        host::logPrint(3, "RaidVol::gotMigrCkpt: ERROR Checkpoint read failed (status: 0x%x) or checkpoint "
                          "corrupted! Checkpoint %d IGNORED, read checkpoint from next disk!\n",
                       static_cast<unsigned>(walk->requests[0].request.status), static_cast<int>(c));
    }
    ++walk->readNext;
    readNextCopy(walk);
}

}  // namespace

// Start-up with a stored general migration: lowMap is the new layout,
// highMap the old (as the metadata keeps them).
void RaidVol::resumeGeneralMigration() {
    // The record is read from the members the walk writes it to.
    ++owner->migrStartsPending;
    migrating = 1;
    takeMigrWalkPage(&RaidVol::resumeWithPage);
}

void RaidVol::resumeWithPage(void* volume, ULONG_PTR refused) {
    auto* self = static_cast<RaidVol*>(volume);
    MigrWalk* walk = self->migrWalk;
    if (refused != 0 || walk == nullptr || walk->temporaryMap == nullptr) {
        host::logPrint(2, "RaidVol::resumeMigration: '%s' no memory to resume the migration\n", self->name());
        --self->owner->migrStartsPending;
        self->owner->migrationStartStored();
        return;
    }
    walk->readNext = 0;
    walk->readOk[0] = walk->readOk[1] = 0;
    readNextCopy(walk);
}

void RaidVol::gotMigrCkpt() {
    MigrWalk* walk = migrWalk;
    RaidDev* device = owner;
    --device->migrStartsPending;
    // The geometry the metadata says the migration is: the maps in the
    // roles they have at set-up.
    RaidMap* dest = lowMap;
    lowMap = highMap;
    highMap = dest;
    const bool prepared = walk->temporaryMap != nullptr && prepareMigrWalk();
    MigrRecordExpect expect{};
    CfgArray* array = device->array;
    const MpbMgr* store = array != nullptr ? array->mpbMgr : nullptr;
    expect.family = store != nullptr ? store->family : 0;
    expect.originalFamily = store != nullptr ? store->originalFamily : 0;
    expect.totalChunks = walk->record.totalChunks;
    expect.chunkSectors = walk->record.chunkSectors;
    expect.memberSectorsPerChunk = walk->record.memberSectorsPerChunk;
    expect.ascending = walk->record.ascending;
    // The new size is the record's (the metadata keeps only the layouts):
    // it must fit the new layout.
    expect.newSize = 0;
    expect.newSizeLimit = static_cast<ULONG64>(highMap->rowDataBlocks) * highMap->stripeCount;
    expect.temporaryStart = walk->record.temporaryStart;
    const RaidMap* recordMap = placingMap(highMap);
    const ULONG copies = recordMap == nullptr          ? 0
                         : recordMap->memberCount < 2 ? static_cast<ULONG>(recordMap->memberCount)
                                                      : 2;
    MigrRecordCopy read[2] = {{walk->readOk[0] != 0, walk->sectors + kMigrRecordBytes},
                              {walk->readOk[1] != 0, walk->sectors + 2 * kMigrRecordBytes}};
    const bool large = array != nullptr && array->hasLargeMember();
    const MigrRecordChoice choice = prepared ? chooseMigrRecord(read, copies, expect, large) : MigrRecordChoice{-1, {}, {}};
    if (choice.copy < 0) {
        // No copy can be trusted: resuming from a wrong chunk would copy old
        // data over moved chunks. The volume stays as it is, failed.
        host::logPrint(2, "RaidVol::readMigrCkpt: ERROR Checkpoint read failed or checkpoints corrupted on all "
                          "disks! Mark lowMap as FAILED!\n");
        highMap = lowMap;
        lowMap = dest;
        lowMap->state = kRaidMapFailed;
        migrating = 0;
        releaseMigrWalkPage();
        device->migrationStartStored();
        return;
    }
    // Nothing has moved yet (the record names the first chunk, not in the
    // temporary area) and the new layout cannot take the data (its disks
    // went missing with the cut that stopped the start): the volume stays
    // in its old layout, which holds all of it, rather than fail.
    const bool first = choice.fields.ascending != 0 ? choice.fields.chunk == 0
                                                    : choice.fields.chunk + 1 == walk->record.totalChunks;
    if (choice.fields.phase == MigrPhase::NextChunk && first && layoutLost(highMap)) {
        host::logPrint(2, "RaidVol::gotMigrCkpt: '%s' the new layout lost its disks before anything moved: the volume "
                          "stays in its old layout\n", name());
        for (LONG i = 0; nestedMap(highMap) && i < highMap->memberCount && i < kRaidMapMaxMembers; ++i) {
            RaidVol* span = highMap->members[i].volume;
            if (span != nullptr && span != this) {
                span->releaseJournals();
            }
        }
        RaidMap::cloneFrom(highMap, lowMap);
        migrating = 0;
        migrType = 0;
        currentUnit = 0;
        releaseMigrWalkPage();
        if (device->config != nullptr) {
            device->config->volume.maps[1].clear();
            device->config->newSizeSectors = 0;
        }
        device->migrationStartStored();
        device->storeArrayMetadataAfter(QobEvent{}, kMpbStoreConfigChange);
        return;
    }
    host::logPrint(4, "RaidVol::gotMigrCkpt: '%s' resuming at chunk %llu phase %u (copy %d)\n", name(),
                   static_cast<unsigned long long>(choice.fields.chunk), static_cast<unsigned>(choice.fields.phase),
                   static_cast<int>(choice.copy));
    walk->record.newSize = choice.fields.newSize;
    const ULONG64 checkpointFirst = choice.fields.checkpointFirst;
    const ULONG64 checkpointLast = choice.fields.checkpointLast;
    walk->record.phase = choice.fields.phase;
    walk->record.chunk = choice.fields.chunk;
    walk->record.checkpointFirst = checkpointFirst;
    walk->record.checkpointLast = checkpointLast;
    walk->resumed = 1;
    beginMigrWalk();
}
