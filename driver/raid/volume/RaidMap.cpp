/*
 * Turns a stored map record into a live RaidMap and answers for it afterwards: where a volume
 * block lies on a member, which members have failed, and how the default requests run. The two
 * create functions check the record's geometry before the level's class is constructed, because
 * the constructor and the address arithmetic index arrays and divide by row sizes without checking
 * again. Levels below 10 hold disks directly, while levels 30 and 50 hold span maps, so the
 * disk-based queries return a neutral answer for them. Failure state is shared between the
 * members' own marks, the map's state and failedMember, and the disks' flags. The default
 * operations start member I/O through the request's first MapReq and finish in completeRequest.
 */
#include "raid/volume/RaidMap.h"

#include <new>
#include <string.h>

#include "platform/DriverGlobals.h"
#include "raid/engine/Disk.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/Host.h"
#include "raid/volume/MapReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/volume/RaidVol.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidReq.h"
#include "raid/levels/LevelMaps.h"

namespace {

bool isPowerOfTwo(ULONG value) { return value != 0 && (value & (value - 1)) == 0; }

// Data width of one row of a flat map of this level, in strips.
LONG dataStrips(LONG level, LONG members) {
    // Level 1 counts its copies as width too: two members give 2, not 1. A level that is not flat
    // gives 0, which geometryValid later refuses as an empty row.
    switch (level) {
    case 0:
    case 1:
        return members;
    case 3:
    case 5:
        return members - 1;
    case 6:
        return members - 2;
    default:
        return 0;
    }
}

// Only levels 0, 1, 3 and 5 pass. The member limit matters beyond the arithmetic, since the
// constructor walks the per-member arrays up to memberCount with no bound of its own.
bool flatGeometryValid(LONG level, LONG members, ULONG stripBlocks) {
    if (members < 1 || members > kRaidMapMaxMembers) {
        return false;
    }
    if (stripBlocks == 0 || stripBlocks > kRaidMapMaxStripBlocks) {
        return false;
    }
    switch (level) {
    case 0:
    case 1:
        return true;
    case 3:
    case 5:
        return members >= 2;
    default:
        return false;
    }
}

// Both bits are tested under one mask, so a disk with Usable still set is refused once Failed is
// set as well.
bool diskUsable(const Disk* disk) {
    return disk != nullptr && (disk->flags & (RaidMapDiskFlag::Failed | RaidMapDiskFlag::Usable)) ==
                                  RaidMapDiskFlag::Usable;
}

bool diskLocked(const Disk* disk) { return disk != nullptr && (disk->flags & RaidMapDiskFlag::Locked) != 0; }

bool diskClaimedPresent(const Disk* disk) {
    const ULONG both = RaidMapDiskFlag::Detected | RaidMapDiskFlag::Claimed;
    return disk != nullptr && (disk->flags & both) == both;
}

// A disk counts as absent only when all three address bytes are 0xFF; one byte that differs is
// enough to make it present.
bool diskPresent(const Disk* disk) {
    return disk != nullptr && (disk->path != 0xFF || disk->target != 0xFF || disk->lun != 0xFF);
}

}  // namespace

// Everything the constructor assumes is settled here. The row must be non-empty, since
// mapToMemberLba divides by it, and must fit 0x7FFFFFFF bytes, since the constructor computes row
// sizes in a signed LONG.
bool RaidMapRecord::geometryValid() const {
    if (level == 30 || level == 50) {
        if (memberCount < 1 || memberCount > kRaidMapMaxMembers || stripBlocks == 0 ||
            stripBlocks > kRaidMapMaxStripBlocks) {
            return false;
        }
        ULONG64 rowBytes = 0;
        for (LONG i = 0; i < memberCount; ++i) {
            const RaidMapSpanRecord& span = spans[i];
            // A level 1 span passes the flat check, so it has to be refused separately; that
            // leaves 0, 3 and 5 as span levels.
            if (!flatGeometryValid(span.level, span.memberCount, span.stripBlocks) || span.level == 1) {
                return false;
            }
            rowBytes += static_cast<ULONG64>(dataStrips(span.level, span.memberCount)) * span.stripBlocks *
                        kRaidMapSectorBytes;
        }
        // Level 50 repeats its rows over b(b - 1) spans' worth; b >= 2.
        if (level == 50 && spans[0].memberCount < 2) {
            return false;
        }
        return rowBytes != 0 && rowBytes <= 0x7FFFFFFF;
    }
    if (!flatGeometryValid(level, memberCount, stripBlocks)) {
        return false;
    }
    if (level == 1 && (copies < 1 || copies > memberCount)) {
        return false;
    }
    // The widening comes before the multiplications, so an oversized row is seen at its true size
    // by the limit below instead of wrapping to a small one.
    const ULONG64 rowBytes = static_cast<ULONG64>(dataStrips(level, memberCount)) * stripBlocks * kRaidMapSectorBytes;
    return rowBytes != 0 && rowBytes <= 0x7FFFFFFF;
}

// ---- construction

RaidMap::RaidMap(RaidQob* engine, RaidVol* ownerVol, RaidDev* dev, const RaidMapRecord& record)
    : RaidMapLayout(), engine_(engine), lockSet(), spanMaps{} {
    // This clears the layout base only; engine_, lockSet and spanMaps belong to the derived class
    // and keep what the initialisers gave them. It must stay ahead of the assignments below.
    memset(static_cast<RaidMapLayout*>(this), 0, sizeof(RaidMapLayout));
    owner = ownerVol;
    raidDev = dev;
    levelMarker = ~0ULL;
    lockSet.init(engine);

    state = record.state;
    level = record.level;
    memberCount = record.memberCount;
    stripBytes = static_cast<LONG>(record.stripBlocks << 9);
    blocksPerMember = record.blocksPerMember;
    stripeCount = record.stripeCount;
    startLba = record.startLba;
    failedMember = record.failedMember;
    lbaOffset = record.lbaOffset;

    LONG lockedMembers = 0;
    if (level < 10) {
        for (LONG i = 0; i < memberCount; ++i) {
            Disk* disk = engine != nullptr ? engine->diskTable.findDisk(record.serials[i]) : nullptr;
            // If qobAbort returns, the member keeps the null disk left by the memset, and the next
            // loop marks it failed unless some member is locked.
            if (disk == nullptr) {
                host::logPrint(2, "RaidMap::RaidMap: Bad Serial!\n");
                qobAbort(kQobAbortEngineCheck);
                continue;
            }
            members[i].disk = disk;
            if (diskLocked(disk)) {
                ++lockedMembers;
            }
        }
    }

    LONG rowBytes = 0;
    for (LONG i = 0; i < memberCount; ++i) {
        if (level >= 10) {
            const RaidMapSpanRecord& span = record.spans[i];
            const LONG strips = dataStrips(span.level, span.memberCount);
            // A three-member level 5 span with 128-block strips gives 2 * (128 << 9) = 131072
            // bytes; two such spans add up to a row of 262144.
            memberDataBytes[i] = static_cast<ULONG>(strips > 0 ? strips : 0) * (span.stripBlocks << 9);
            members[i].startLba = startLba;
            rowBytes += static_cast<LONG>(memberDataBytes[i]);
            continue;
        }
        Disk* disk = members[i].disk;
        members[i].startLba = startLba;
        members[i].failed = 0;
        memberDataBytes[i] = static_cast<ULONG>(stripBytes);
        // One locked disk anywhere in the map holds back the failure marking of every member here,
        // including those the record itself lists as failed.
        if (lockedMembers == 0) {
            const bool unusable = disk == nullptr || (!diskUsable(disk) && !diskLocked(disk));
            const bool degradedHere = record.state == kRaidMapDegraded && record.failedMember == i;
            if (unusable || degradedHere || record.memberFailed[i] != 0) {
                // The mark is set before the call so that setMemberFailed does not see a new
                // failure: the map's state may still move to degraded, but diskFailNotify is not
                // called while a map is being built.
                members[i].failed = 1;
                setMemberFailed(i);
            }
        }
    }

    switch (level) {
    case 30:
    case 50:
        rowDataBytes = rowBytes;
        break;
    default:
        rowDataBytes = dataStrips(level, memberCount) * stripBytes;
        break;
    }
    memberCountLess1 = memberCount - 1;
    memberCountLess2 = memberCount - 2;
    stripBlocks = stripBytes / 512;
    rowDataBlocks = rowDataBytes / 512;
    rowBlocks = static_cast<ULONG64>(rowDataBlocks);
    memberRowBlocks = static_cast<ULONG64>(stripBlocks);
    stripMask = stripBlocks - 1;
    // Needs level and stripBlocks in their final form, so it cannot move above the assignments
    // before it.
    chooseMapFunctions();

    sectorSize = kRaidMapSectorBytes;
    unitSectors = kRaidMapUnitSectors;
    // Clears what setMemberFailed may have noted in the loop above, so memberFailedDetail reports
    // only failures that come after construction.
    failureNoted = 0;
    maxTransferBytes = kRaidMapMaxTransferBytes;
    if (engine != nullptr && engine->memoryMgr != nullptr &&
        engine->memoryMgr->pagePools[kNonCachedPagePool] != nullptr) {
        const ULONG pages = engine->memoryMgr->pagePools[kNonCachedPagePool]->totalPages;
        // One transfer may take at most a quarter of the non-cached pool: 1000 pages allow 250.
        // The division comes first, so the result is a whole number of pages, and the share can
        // only lower the fixed maximum.
        const ULONG64 share = static_cast<ULONG64>(pages / 4) * kMemoryPageBytes;
        if (share < maxTransferBytes) {
            maxTransferBytes = static_cast<ULONG>(share);
        }
    }
    maxTransferBytesX4 = 4 * maxTransferBytes;
}

// The copy gets a lock set of its own, so no lock held on the source carries over. The span map
// pointers are copied as they are, which leaves both maps naming the same span maps at this point.
RaidMap::RaidMap(const RaidMap& source)
    : RaidMapLayout(static_cast<const RaidMapLayout&>(source)), engine_(source.engine_), lockSet(), spanMaps{} {
    memcpy(spanMaps, source.spanMaps, sizeof(spanMaps));
    lockSet.init(source.engine_);
}

void RaidMap::chooseMapFunctions() {
    stripShift = 0;
    // The shift variants replace division by the strip size, which is right only for a power of
    // two; nested levels take the general functions whatever their strip size.
    if (level < 10 && isPowerOfTwo(static_cast<ULONG>(stripBlocks))) {
        // Two bits per step: at most 16 steps over a 32-bit strip.
        LONG shift = 0;
        ULONG value = static_cast<ULONG>(stripBlocks);
        // A strip of 128 blocks runs 128, 32, 8, 2 with shift 6, and the bit left over makes it 7
        // below. A strip of 256 ends at 1 with shift 8 and needs no extra step.
        while (value >= 4 && shift < 32) {
            value >>= 2;
            shift += 2;
        }
        if (value >= 2) {
            shift += 1;
        }
        stripShift = shift;
        mapFunctions[0] = callCopy0Shift;
        mapFunctions[1] = callCopy1Shift;
        mapFunctions[2] = callCopy2Shift;
    } else {
        mapFunctions[0] = callCopy0;
        mapFunctions[1] = callCopy1;
        mapFunctions[2] = callCopy2;
    }
    mapFunctions[3] = callByAddress;
}

// These static wrappers give the mapping methods one plain signature for the mapFunctions table.
// The copy variants cannot fail and return true; only callByAddress can return false.
bool RaidMap::callCopy0(const RaidMap* map, ULONG64 lba, LONG* member, ULONG64* memberLba) {
    map->mapCopy0(lba, member, memberLba);
    return true;
}
bool RaidMap::callCopy0Shift(const RaidMap* map, ULONG64 lba, LONG* member, ULONG64* memberLba) {
    map->mapCopy0Shift(lba, member, memberLba);
    return true;
}
bool RaidMap::callCopy1(const RaidMap* map, ULONG64 lba, LONG* member, ULONG64* memberLba) {
    map->mapCopy1(lba, member, memberLba);
    return true;
}
bool RaidMap::callCopy1Shift(const RaidMap* map, ULONG64 lba, LONG* member, ULONG64* memberLba) {
    map->mapCopy1Shift(lba, member, memberLba);
    return true;
}
bool RaidMap::callCopy2(const RaidMap* map, ULONG64 lba, LONG* member, ULONG64* memberLba) {
    map->mapCopy2(lba, member, memberLba);
    return true;
}
bool RaidMap::callCopy2Shift(const RaidMap* map, ULONG64 lba, LONG* member, ULONG64* memberLba) {
    map->mapCopy2Shift(lba, member, memberLba);
    return true;
}
bool RaidMap::callByAddress(const RaidMap* map, ULONG64 lba, LONG* member, ULONG64* memberLba) {
    *memberLba = 0;
    // Here the lba argument carries a disk's address key, of which the low 32 bits are compared,
    // and not a block number. False means that no member has that address.
    return map->memberIndexByAddress(static_cast<ULONG>(lba), member);
}

RaidMap* RaidMap::create(void* storage, RaidQob* engine, RaidVol* ownerVol, RaidDev* dev,
                         const RaidMapRecord& record) {
    if (storage == nullptr) {
        return nullptr;
    }
    // Must come before the construction, which trusts the record's counts and sizes.
    if (!record.geometryValid()) {
        host::logPrint(2, "RaidMap::create: refusing map of level %d with %d members and %u-block strips\n",
                       static_cast<int>(record.level), static_cast<int>(record.memberCount), record.stripBlocks);
        return nullptr;
    }
    RaidMap* map = LevelMaps::construct(storage, engine, ownerVol, dev, record);
    if (map == nullptr) {
        return nullptr;
    }
    map->evaluateState();
    // The constructor's failure marking can move failedMember away from the record's value. When
    // the map comes out failed from a record in one of these states, the member the record named
    // is put back.
    if (record.state <= kRaidMapUninitialised && map->state == kRaidMapFailed) {
        map->failedMember = record.failedMember;
    }
    return map;
}

RaidMap* RaidMap::createRaidMap(RaidQob* engine, RaidVol* ownerVol, RaidDev* dev, const RaidMapRecord& record) {
    if (!record.geometryValid()) {
        // With null storage create returns null at once, so a record with bad geometry costs no
        // allocation.
        return create(nullptr, engine, ownerVol, dev, record);
    }
    // The result needs no check here, because create also answers a failed allocation with null.
    void* storage = MemoryMgr::memAlloc(engine, kRaidMapStorageBytes);
    return create(storage, engine, ownerVol, dev, record);
}

bool RaidMap::cloneFrom(RaidMap* target, const RaidMap* source) {
    // Asked before anything is torn down: when the source's level has no class, the target is left
    // whole. Source and target must be different maps, as the target is destroyed before the
    // source is read.
    if (!LevelMaps::hasClass(source->level)) {
        host::logPrint(2, "RaidMap::cloneFrom: no map class for level %d\n", static_cast<int>(source->level));
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    // destroy() gives back what the level's map holds; the common part (the
    // lock set) is destroyed by name, the level classes adding no member
    // that needs it, and the copy then reuses the storage.
    target->destroy();
    target->RaidMap::~RaidMap();
    LevelMaps::copyConstruct(target, *source);
    return true;
}

// ---- geometry

ULONG64 RaidMap::mapToMemberLba(ULONG64 lba) const {
    LONG member = 0;
    ULONG64 offset = 0;
    // Slot 0 places the block within its row, and whole rows are added after it. With a 256-block
    // row and 128-block strips, lba 1000 is row 3, block 232, so the result is 3 * 128 = 384 plus
    // the offset found for block 232.
    mapFunctions[0](this, lba % rowBlocks, &member, &offset);
    const ULONG64 result = (lba / rowBlocks) * memberRowBlocks + offset;
    if (level < 10) {
        return result;
    }
    // On a nested map the result so far is an address inside the span, which the span's own map
    // resolves further. Without a span map the address is returned unresolved.
    const RaidMap* span = (member >= 0 && member < kRaidMapMaxMembers) ? spanMaps[member] : nullptr;
    return span != nullptr ? span->mapToMemberLba(result) : result;
}

// ---- members

bool RaidMap::memberHealthy(LONG index) const {
    if (index < 0 || index >= memberCount) {
        return false;
    }
    const Disk* disk = members[index].disk;
    // Level 0 looks only at the disk's Usable flag and ignores both the Failed flag and the map's
    // own failed mark; the other levels require all three to agree.
    if (level == 0) {
        return disk != nullptr && (disk->flags & RaidMapDiskFlag::Usable) != 0;
    }
    return members[index].failed == 0 && diskUsable(disk);
}

bool RaidMap::memberIndexByAddress(ULONG address, LONG* index) const {
    // Nested maps have no disks in members, so there is nothing to match.
    if (level >= 10) {
        return false;
    }
    for (LONG i = 0; i < memberCount; ++i) {
        const Disk* disk = members[i].disk;
        if (disk != nullptr && disk->addressKey == address) {
            *index = i;
            return true;
        }
    }
    return false;
}

void RaidMap::setMemberFailed(LONG index) {
    if (index < 0 || index >= memberCount) {
        return;
    }
    // Remembered before the mark is set, so that repeated calls for one member notify the
    // configuration once.
    const bool newlyFailed = members[index].failed == 0;
    if (newlyFailed) {
        members[index].failed = 1;
    }
    // Level 0 has no degraded state to enter: its state stays as it is here, and failedMember
    // keeps the first failure. On other levels only the first failure moves the state; a later one
    // changes just the member's mark and sends the notification.
    if (level == 0) {
        if (failedMember == -1) {
            failedMember = index;
        }
    } else if (state != kRaidMapDegraded && state != kRaidMapFailed) {
        state = kRaidMapDegraded;
        failedMember = index;
        failureNoted = 1;
        // A recovery mirror's partner that leaves starts its fast-sync log.
        if (level == 1 && owner != nullptr) {
            owner->vyxMemberFailed(index);
        }
    }
    // The configuration hears of it once, after the map's own state moved:
    // a restart must not take this member's copy for a current one.
    if (newlyFailed && level < 10 && members[index].disk != nullptr && engine_ != nullptr &&
        engine_->diskFailNotify != nullptr) {
        engine_->diskFailNotify(engine_, members[index].disk);
    }
}

void RaidMap::diskFailed(Disk* disk) {
    // A locked disk is left untouched: neither its flags nor the map's state change.
    if (disk == nullptr || diskLocked(disk)) {
        return;
    }
    disk->flags |= RaidMapDiskFlag::Failed;
    disk->updateUsable();
    for (LONG i = 0; i < memberCount; ++i) {
        // On a nested map no member matches, but the disk's flag has been set and evaluateState
        // still runs.
        if (level < 10 && members[i].disk == disk) {
            setMemberFailed(i);
            break;
        }
    }
    evaluateState();
}

void RaidMap::markReqFailedMembers(const RaidReq* request) {
    for (ULONG i = 0; i < request->failedMembers.count; ++i) {
        // Indexes outside the map are ignored by setMemberFailed, so the request's list needs no
        // check here.
        setMemberFailed(request->failedMembers.index[i]);
    }
}

Disk* RaidMap::findMissingMember() {
    // The reset lets a caller tell two null results apart: failedMember is -1 when nobody is
    // missing, and an index when the missing member has no disk.
    failedMember = -1;
    Disk* result = nullptr;
    for (LONG i = 0; i < memberCount && level < 10; ++i) {
        Disk* disk = members[i].disk;
        const bool usable = diskUsable(disk);
        if (members[i].failed != 0 || !usable) {
            result = disk;
            failedMember = i;
            // A member marked failed whose disk is usable ends the search. Otherwise the last
            // unusable member wins: with 0 and 1 both unusable the result is 1.
            if (usable) {
                break;
            }
        }
    }
    return result;
}

bool RaidMap::reviveFailed() {
    // Revival is tried only for a failed map under Windows PE, and only at levels 0, 1 and 5.
    if (state != kRaidMapFailed || getDriverGlobals()->winPe == 0 || (level != 0 && level != 1 && level != 5)) {
        return false;
    }
    state = kRaidMapNormal;
    for (LONG i = 0; i < memberCount; ++i) {
        members[i].failed = 0;
    }
    // Only the map's own marks were cleared, not the disks' flags, so the state is worked out
    // afresh. A result other than normal returns false, yet the new state stays in place.
    evaluateState();
    return state == kRaidMapNormal;
}

ULONG RaidMap::getMaxPhysSectorSize() const {
    ULONG largest = kRaidMapSectorBytes;
    for (LONG i = 0; i < memberCount && level < 10; ++i) {
        const Disk* disk = members[i].disk;
        if (diskClaimedPresent(disk) && disk->physicalSectorSize() > largest) {
            largest = disk->physicalSectorSize();
        }
    }
    return largest;
}

ULONG RaidMap::getRotationRate() const {
    bool allSolid = true;
    bool any = false;
    ULONG largest = 0;
    for (LONG i = 0; i < memberCount && level < 10; ++i) {
        const Disk* disk = members[i].disk;
        if (!diskClaimedPresent(disk)) {
            continue;
        }
        any = true;
        const ULONG rate = disk->rotationRate();
        if (rate != 1) {
            // Rate 1 means a non-rotating medium. Members with 1 and 7200 give 7200, and if the
            // present members all report 0 the answer is 0, not 1.
            allSolid = false;
            if (rate > largest) {
                largest = rate;
            }
        }
    }
    // No present member reports a rate: nothing says the volume rotates.
    return (!any || allSolid) ? 1 : largest;
}

namespace {

template <typename Get>
ULONG commonAttribute(const RaidMap* map, Get get) {
    if (map->level >= 10 || map->memberCount < 1 || map->members[0].disk == nullptr) {
        return 0;
    }
    const ULONG first = get(map->members[0].disk);
    ULONG lastNonZero = 0;
    for (LONG i = 1; i < map->memberCount; ++i) {
        const Disk* disk = map->members[i].disk;
        if (!diskPresent(disk)) {
            continue;
        }
        const ULONG value = get(disk);
        // Member 0 sets the value that the other present members must match, and a 0 among them is
        // a mismatch too: 5, 5, 0 gives 0. If member 0 reports 0, the last non-zero value is
        // taken, so 0, 5, 7 gives 7.
        if (first != 0 && value != first) {
            return 0;
        }
        if (value != 0) {
            lastNonZero = value;
        }
    }
    return first != 0 ? first : lastNonZero;
}

}  // namespace

ULONG RaidMap::getCommonMemberAttrA() const {
    return commonAttribute(this, [](const Disk* disk) { return disk->capabilityWordA(); });
}

ULONG RaidMap::getCommonMemberAttrB() const {
    return commonAttribute(this, [](const Disk* disk) { return disk->capabilityWordB(); });
}

ULONG RaidMap::getAlignmentWord() const {
    if (level >= 10 || memberCount < 1) {
        return 0;
    }
    if (diskClaimedPresent(members[0].disk)) {
        return members[0].disk->alignmentWord();
    }
    // Only member 1 stands in for an absent member 0; members beyond it are not asked.
    if (memberCount >= 2 && diskClaimedPresent(members[1].disk)) {
        return members[1].disk->alignmentWord();
    }
    return 0;
}

USHORT RaidMap::memberFailedDetail() {
    if (failureNoted == 0) {
        return 0;
    }
    // Reading the detail consumes it: the next call returns 0 until another failure is noted.
    failureNoted = 0;
    if (failedMember < 0 || failedMember >= memberCount || level >= 10) {
        return 0x83;
    }
    const Disk* disk = members[failedMember].disk;
    const USHORT detail = disk != nullptr ? disk->lastFailureDetail : 0;
    // A recorded detail of 0 or 0x83 is decided again from the disk as it is now: 0x83 while it is
    // still Usable, 0x81 when it is not or is gone.
    if (detail == 0 || detail == 0x83) {
        return disk != nullptr && (disk->flags & RaidMapDiskFlag::Usable) != 0 ? 0x83 : 0x81;
    }
    return detail;
}

// ---- default operations

void RaidMap::completeRequest(RaidReq* request, USHORT status, USHORT detail) {
    request->status = status;
    request->detail = detail;
    // Status, detail and both flags are in place before complete(), so whatever it runs finds the
    // finished result.
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    request->complete();
}

void RaidMap::passThrough(RaidReq* request) {
    MapReq* mapReq = &request->mapReqs[0];
    mapReq->prepare(QobIoCmd::MemberPassThrough, kRaidMapFunctionByAddress, request->rowOffset, request->bytes,
                    request->sgl, request->sglLength, passThroughDone);
    // What remains of the strip in bytes: at offset 100 in a 128-block strip, 28 blocks are left.
    mapReq->stripLeft = static_cast<ULONG>(stripBytes) - stripOffset(request->rowOffset) * kRaidMapSectorBytes;
    mapReq->startSingleMemberIo();
}

void RaidMap::passThroughDone(void* argument, ULONG_PTR mapReqWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    MapReq* mapReq = reinterpret_cast<MapReq*>(mapReqWord);
    USHORT status = 0;
    USHORT detail = 0;
    // Shared by passThrough, shutDown and regenerateMember. A single failed member fails the whole
    // request with the detail already held in it; a null MapReq counts as success.
    if (mapReq != nullptr && mapReq->failedCount > 0) {
        status = kQobStatusError;
        detail = request->detail;
    }
    completeRequest(request, status, detail);
}

void RaidMap::shutDown(RaidReq* request) {
    host::logPrint(4, "RaidMap::shutDown: '%s' ShutDown (%p) lba %lld, len %u\n", request->volumeName(),
                   static_cast<void*>(request->hostReq), static_cast<long long>(request->rowOffset), request->bytes);
    request->mapReqs[0].startAllMembersIo(QobIoCmd::Shutdown, passThroughDone);
}

void RaidMap::trim(RaidReq* request) {
    host::logPrint(2, "RaidMap::trim: RaidMap::trim: attempting to TRIM in unsupporte RAID level!\n");
    qobAbort(kQobAbortEngineCheck);
    // If qobAbort returns, the request is still completed, so its requester is not left waiting.
    completeRequest(request, 0, 0);
}

void RaidMap::regenerateMember(RaidReq* request, LONG member, ULONG64 memberLba) {
    // A bad index or an empty range is answered with a medium error before any member I/O starts.
    if (member < 0 || member >= memberCount || request->bytes == 0) {
        completeRequest(request, 6, QobIoDetail::MediumError);
        return;
    }
    // This default reconstructs nothing from the other members; it reads the wanted range from the
    // named member itself.
    request->mapReqs[0].startOneMemberIo(QobIoCmd::Read, member, memberLba, request->bytes, request->sgl,
                                         static_cast<LONG>(request->sglLength), passThroughDone, request);
}

void RaidMap::readMigrationUnitImpl(RaidReq* request) {
    // Migration of striped maps belongs to the migration engine; without it a
    // unit read cannot be served.
    completeRequest(request, 6, QobIoDetail::MediumError);
}
