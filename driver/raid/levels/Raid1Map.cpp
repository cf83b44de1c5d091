#include "raid/levels/Raid1Map.h"

#include <new>
#include <stddef.h>
#include <string.h>

#include "platform/OsServices.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/MemberTrim.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr USHORT kStatusFailed = 6;
constexpr USHORT kStatusMemberError = 5;
constexpr ULONG kSector = 512;
constexpr ULONG kEvenLayoutUnitBytes = 0x20000;
// The configuration's dirty-shutdown mark: both copies may differ, so every
// read takes copy 0 until they are made equal again.
constexpr ULONG kCfgDirtyShutdownSeen = 0x10;

ULONG sectorsOf(ULONG bytes) { return (bytes + kSector - 1) / kSector; }

Raid1Map* mirrorOf(const RaidReq* request) { return static_cast<Raid1Map*>(request->map); }

// Per-request words while the mirror works on a request: the retry count of
// a read (or the done marks of a write's copies) and the failed member
// request a read is recovering from.
// A read keeps its retry count in the low half of the word and the members
// whose missing pieces it has read from another copy in the high half.
ULONG retryCountOf(const RaidReq* request) { return static_cast<ULONG>(request->reservedWords[0]); }
void setRetryCount(RaidReq* request, ULONG count) {
    request->reservedWords[0] = (request->reservedWords[0] & ~0xFFFFFFFFull) | count;
}
ULONG filledMembers(const RaidReq* request) { return static_cast<ULONG>(request->reservedWords[0] >> 32); }
void addFilledMember(RaidReq* request, LONG member) {
    request->reservedWords[0] |= (1ull << 32) << member;
}
ULONG64& doneMarks(RaidReq* request) { return request->reservedWords[0]; }
ULONG64& issuedCopies(RaidReq* request) { return request->reservedWords[1]; }
MemberDiskReq* recovering(const RaidReq* request) {
    return reinterpret_cast<MemberDiskReq*>(static_cast<ULONG_PTR>(request->reservedWords[1]));
}
void setRecovering(RaidReq* request, const MemberDiskReq* mdr) {
    request->reservedWords[1] = reinterpret_cast<ULONG_PTR>(mdr);
}

// Takes one member request off a MapReq's failed list and gives it back to
// the pool (waiters are served in order).
void dropFailed(MapReq& mapReq, MemberDiskReq* mdr) {
    for (MemberDiskReq** at = &mapReq.failedList; *at != nullptr; at = &(*at)->next) {
        if (*at == mdr) {
            *at = mdr->next;
            mdr->next = nullptr;
            MemberDiskReq* alone = mdr;
            mapReq.freeMemberDiskReqs(&alone);
            return;
        }
    }
}

// The map request failed as a whole (it could not be carried at all): a
// failure without a member request that failed.
bool failedWhole(const MapReq& mapReq) {
    LONG listed = 0;
    for (const MemberDiskReq* mdr = mapReq.failedList; mdr != nullptr; mdr = mdr->next) {
        ++listed;
    }
    return mapReq.failedCount > listed;
}

void freeBoth(MapReq& mapReq) {
    if (mapReq.mdrList != nullptr) {
        mapReq.freeMemberDiskReqs(&mapReq.mdrList);
    }
    if (mapReq.failedList != nullptr) {
        mapReq.freeMemberDiskReqs(&mapReq.failedList);
    }
}

// ---- the bad-sector rewrite's state, kept in its companion's area
enum class ReassignPhase : UCHAR { ReadBad, ReadGood, Write };

struct ReassignState {
    SglEntry sgl;
    ULONG64 firstLba;     // member LBA of the first physical sector
    ULONG64 otherLba;     // the good copy of the current sector
    UCHAR* page;
    LONG member;
    LONG otherMember;
    ULONG count;          // physical sectors to go through
    ULONG index;
    ULONG physBlocks;     // 512-byte blocks of a physical sector
    ULONG rewritten;
    ULONG unreadable;     // sectors no copy could give
    ReassignPhase phase;
    UCHAR failed;
    UCHAR patrol;         // a read patrol's request, not a host read
};
static_assert(sizeof(ReassignState) <= kRaidDgReqAreaBytes);

ReassignState& reassignState(RaidDgReq* companion) { return *reinterpret_cast<ReassignState*>(companion->area); }

MemorySet* pagePool(RaidQob* engine) {
    return engine->memoryMgr != nullptr ? engine->memoryMgr->pagePools[kNonCachedPagePool] : nullptr;
}

}  // namespace

// ---- construction

Raid1Map::Raid1Map(RaidQob* engine, RaidVol* ownerVol, RaidDev* dev, const RaidMapRecord& record)
    : RaidMap(engine, ownerVol, dev, record),
      copyScratch(0),
      resyncDue(0),
      unlockedWrites(0),
      drainHead(nullptr),
      drainTail(nullptr) {
    copies = record.copies;
    // Pieces of a failed member are left out of reads and writes instead of
    // failing on every pass: a write keeps the copies it can, a read takes
    // those pieces from another copy afterwards.
    skipsFailedMembers = 1;
    readCursor = 0;
    unevenCopies = memberCount % copies != 0 ? 1 : 0;
    // A period holds n strips of the volume and c strips of every member.
    memberRowBlocks = static_cast<ULONG64>(copies) * static_cast<ULONG64>(stripBlocks);
    if (ownerVol != nullptr && ownerVol->dirtyStatus != RaidVolDirty::Clean && copies > 1 &&
        (engine == nullptr || !engine->crashdumpInstance())) {
        host::logPrint(3, "Raid1Map: '%s' was stopped with writes in flight: reads take copy 0 until resynced\n",
                       ownerVol->owner != nullptr ? ownerVol->owner->name : "");
        resyncDue = 1;
    }
}

Raid1Map::Raid1Map(const Raid1Map& source)
    : RaidMap(source),
      copyScratch(0),
      resyncDue(source.resyncDue),
      unlockedWrites(0),
      drainHead(nullptr),
      drainTail(nullptr) {
}

bool Raid1Map::resyncDueOn(const RaidVol* volume) {
    if (volume == nullptr) {
        return false;
    }
    const RaidMap* maps[2] = {volume->lowMap, volume->migrating != 0 ? volume->highMap : nullptr};
    for (const RaidMap* map : maps) {
        if (map != nullptr && map->level == 1 && static_cast<const Raid1Map*>(map)->resyncDue != 0) {
            return true;
        }
    }
    return false;
}

void Raid1Map::resyncDone(RaidVol* volume) {
    if (volume == nullptr) {
        return;
    }
    RaidMap* maps[2] = {volume->lowMap, volume->highMap};
    for (RaidMap* map : maps) {
        if (map != nullptr && map->level == 1) {
            static_cast<Raid1Map*>(map)->resyncDue = 0;
        }
    }
}

bool Raid1Map::copiesValid(const RaidMapRecord& record) {
    return record.copies >= 1 && record.copies <= kRaid1MaxCopies && record.copies <= record.memberCount;
}

// ---- geometry

void Raid1Map::mapCopy(ULONG64 lba, LONG copy, LONG* member, ULONG64* memberLba) const {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 n = static_cast<ULONG64>(memberCount);
    const ULONG64 p = (lba / strip) * static_cast<ULONG64>(copies) + static_cast<ULONG64>(copy);
    *member = static_cast<LONG>(p % n);
    *memberLba = (p / n) * strip + lba % strip;
}

void Raid1Map::mapCopyShift(ULONG64 lba, LONG copy, LONG* member, ULONG64* memberLba) const {
    const ULONG64 n = static_cast<ULONG64>(memberCount);
    const ULONG64 p = (lba >> stripShift) * static_cast<ULONG64>(copies) + static_cast<ULONG64>(copy);
    *member = static_cast<LONG>(p % n);
    *memberLba = ((p / n) << stripShift) + (lba & static_cast<ULONG64>(stripMask));
}

ULONG64 Raid1Map::memberToVolumeLbaCopy(LONG member, ULONG64 memberLba) const {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 c = static_cast<ULONG64>(copies);
    const ULONG64 p = (memberLba / strip) * static_cast<ULONG64>(memberCount) + static_cast<ULONG64>(member);
    copyScratch = static_cast<LONG>(p % c);
    return (p / c) * strip + memberLba % strip;
}

bool Raid1Map::memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const {
    *lba = memberToVolumeLbaCopy(member, memberLba);
    return false;
}

LONG Raid1Map::parityMember(ULONG64 lba) const {
    if (copies < 2) {
        return -1;
    }
    LONG member = 0;
    ULONG64 memberLba = 0;
    mapCopy(lba, 1, &member, &memberLba);
    return member;
}

bool Raid1Map::memberPresent(LONG member) const { return memberHealthy(member); }

bool Raid1Map::findOtherCopy(ULONG64* memberLba, LONG* member) const {
    const ULONG64 lba = memberToVolumeLbaCopy(*member, *memberLba);
    LONG copy = copyScratch;
    for (LONG tried = 1; tried < copies; ++tried) {
        copy = (copy + 1) % copies;
        copyScratch = copy;
        LONG m = 0;
        ULONG64 x = 0;
        mapCopy(lba, copy, &m, &x);
        if (memberPresent(m)) {
            *member = m;
            *memberLba = x;
            return true;
        }
    }
    return false;
}

bool Raid1Map::findReferenceCopy(ULONG64* memberLba, LONG* member) const {
    const ULONG64 lba = memberToVolumeLbaCopy(*member, *memberLba);
    const LONG own = copyScratch;
    for (LONG copy = 0; copy < copies; ++copy) {
        if (copy == own) {
            continue;
        }
        LONG m = 0;
        ULONG64 x = 0;
        mapCopy(lba, copy, &m, &x);
        if (memberPresent(m)) {
            copyScratch = copy;
            *member = m;
            *memberLba = x;
            return true;
        }
    }
    copyScratch = own;
    return false;
}

ULONG64 Raid1Map::volumeBlocks() const {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 rows = blocksPerMember / strip;
    return (rows * static_cast<ULONG64>(memberCount) / static_cast<ULONG64>(copies)) * strip;
}

// ---- state

void Raid1Map::evaluateState() {
    bool missing[kRaidMapMaxMembers] = {};
    for (LONG i = 0; i < memberCount; ++i) {
        const Disk* disk = members[i].disk;
        if (disk != nullptr && (disk->flags & RaidMapDiskFlag::Locked) != 0) {
            return;
        }
        missing[i] = members[i].failed != 0 || disk == nullptr ||
                     (disk->flags & (RaidMapDiskFlag::Failed | RaidMapDiskFlag::Usable)) != RaidMapDiskFlag::Usable;
    }
    LONG worst = 0;
    for (LONG s = 0; s < copies * memberCount; s += copies) {
        LONG count = 0;
        for (LONG j = 0; j < copies; ++j) {
            count += missing[(s + j) % memberCount] ? 1 : 0;
        }
        if (count > worst) {
            worst = count;
        }
    }
    if (state == kRaidMapFailed) {
        return;
    }
    if (worst == copies) {
        state = kRaidMapFailed;
    } else if (worst > 0) {
        state = kRaidMapDegraded;
    }
}

void Raid1Map::getRebuildUnit(ULONG* bytes, ULONG* count) const {
    *bytes = unevenCopies != 0 ? static_cast<ULONG>(stripBytes) : kEvenLayoutUnitBytes;
    *count = static_cast<ULONG>(copies);
}

ULONG Raid1Map::getUnitBlocks() const {
    if (copies != memberCount) {
        return static_cast<ULONG>(stripBlocks);
    }
    ULONG bytes = 0;
    ULONG count = 0;
    getRebuildUnit(&bytes, &count);
    return bytes / kSector;
}

void Raid1Map::recordUnreadable(const RaidReq* request, LONG member, ULONG64 firstLba, ULONG64 lastLba) {
    Disk* disk = members[member].disk;
    if (disk == nullptr || disk->badBlocks == nullptr) {
        return;
    }
    BbmLogMgr* log = disk->getBbmLogMgr();
    if (log == nullptr) {
        return;
    }
    // The log keeps disk LBAs.
    const ULONG64 base = request->mapStart + request->rowBase + levelLbaBias;
    bool store = false;
    log->addInterval(reinterpret_cast<BbmTree*>(disk->badBlocks), base + firstLba, base + lastLba, true, &store);
    if (store && raidDev != nullptr && raidDev->array != nullptr && raidDev->array->mpbMgr != nullptr) {
        raidDev->array->mpbMgr->storeMpb(kMpbStoreConfigChange);
    }
}

bool Raid1Map::countRetryError(LONG member) {
    if (member < 0 || member >= memberCount || members[member].disk == nullptr) {
        return false;
    }
    return members[member].disk->countReadRetryError();
}

// ---- replies

void Raid1Map::replyRead(RaidReq* request, USHORT status, USHORT detail, bool post) {
    if (request->lbaLock2.held()) {
        request->map->lockSet.release(&request->lbaLock2);
    }
    request->status = status;
    request->detail = detail;
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    if (post) {
        request->engine->eventQueue().post(request->completion);
    } else {
        request->complete();
    }
}

void Raid1Map::failPosted(RaidReq* request) { replyRead(request, kStatusFailed, QobIoDetail::MediumError, true); }

void Raid1Map::writeLong(RaidReq* request) { failPosted(request); }

// ---- read

Raid1Map::Coverage Raid1Map::copyCoverage(const RaidReq* request, LONG copy) const {
    const ULONG64 strips =
        (stripOffset(request->rowOffset) + static_cast<ULONG64>(sectorsOf(request->bytes)) + stripBlocks - 1) /
        static_cast<ULONG64>(stripBlocks);
    // Consecutive strips of one copy lie c members apart: the members repeat
    // after n strips.
    const LONG checks = strips > static_cast<ULONG64>(memberCount) ? memberCount : static_cast<LONG>(strips);
    LONG member = 0;
    ULONG64 memberLba = 0;
    mapCopy(request->rowOffset, copy, &member, &memberLba);
    LONG present = 0;
    for (LONG k = 0; k < checks; ++k) {
        present += memberPresent((member + k * copies) % memberCount) ? 1 : 0;
    }
    return present == checks ? Coverage::All : present == 0 ? Coverage::None : Coverage::Part;
}

LONG Raid1Map::chooseDegradedCopy(const RaidReq* request) {
    LONG cursor = readCursor;
    for (LONG tried = 0; tried < copies; ++tried) {
        cursor = (cursor + 1) % copies;
        if (copyCoverage(request, cursor) == Coverage::All) {
            readCursor = cursor;
            return cursor;
        }
    }
    readCursor = cursor;
    return -1;
}

LONG Raid1Map::chooseReadCopy(RaidReq* request) {
    if (copies < 2) {
        return 0;
    }
    // Copies that may differ: every read takes copy 0, whatever the state;
    // the pieces on missing members come from the next copy in turn.
    const RaidDev* dev = raidDev;
    if (resyncDue != 0 || (dev != nullptr && dev->config != nullptr &&
                           (dev->config->flags & kCfgDirtyShutdownSeen) != 0 && !engine()->crashdumpInstance())) {
        readCursor = 0;
        return 0;
    }
    if (state == kRaidMapDegraded) {
        // A copy whose every strip of the request is on a present member;
        // without one, the pieces on missing members are read from another
        // copy when they fail.
        const LONG copy = chooseDegradedCopy(request);
        return copy >= 0 ? copy : readCursor;
    }
    if (copies != 2) {
        readCursor = (readCursor + 1) % copies;
        return readCursor;
    }
    LONG m0 = 0;
    LONG m1 = 0;
    ULONG64 x0 = 0;
    ULONG64 x1 = 0;
    mapCopy(request->rowOffset, 0, &m0, &x0);
    mapCopy(request->rowOffset, 1, &m1, &x1);
    const Disk* d0 = members[m0].disk;
    const Disk* d1 = members[m1].disk;
    if (d0 == nullptr || d1 == nullptr) {
        readCursor = d0 == nullptr ? 1 : 0;
        return readCursor;
    }
    if (owner != nullptr && owner->activeHostReqs > 1) {
        readCursor = d0->activeRequests >= d1->activeRequests ? 1 : 0;
        return readCursor;
    }
    // One request at a time: the copy whose head is nearer.
    const ULONG64 base = request->mapStart + request->rowBase + levelLbaBias;
    const ULONG64 a0 = base + x0;
    const ULONG64 a1 = base + x1;
    const ULONG64 dist0 = a0 > d0->lastLba ? a0 - d0->lastLba : d0->lastLba - a0;
    const ULONG64 dist1 = a1 > d1->lastLba ? a1 - d1->lastLba : d1->lastLba - a1;
    readCursor = dist1 <= dist0 ? 1 : 0;
    return readCursor;
}

void Raid1Map::read(RaidReq* request) {
    if (state == kRaidMapFailed) {
        failPosted(request);
        return;
    }
    const LONG copy = chooseReadCopy(request);
    request->mapReqs[0].function = static_cast<ULONG>(copy);
    if (request->multi != 0 && request->sgl == nullptr) {
        request->getSglPrefix();
    }
    if (busyCount > 0 && !request->lbaLock2.held()) {
        const ULONG64 last = request->rowOffset + sectorsOf(request->bytes) - 1;
        if (!request->lockPhysRange(request->rowOffset, last, readLocked, request, 0) ||
            !lockSet.acquire(&request->lbaLock2, false)) {
            failPosted(request);
        }
        return;
    }
    continueRead(request);
}

void Raid1Map::readLocked(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    mirrorOf(request)->continueRead(request);
}

void Raid1Map::continueRead(RaidReq* request) {
    const ULONG copy = request->mapReqs[0].function;
    request->reservedWords[0] = 0;
    setRecovering(request, nullptr);
    request->mapReqs[0].startIo(QobIoCmd::Read, copy, request->rowOffset, request->bytes, request->sgl,
                                static_cast<LONG>(request->sglLength), raid1ReadReply);
}

void Raid1Map::raid1ReadReply(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    if (failedWhole(request->mapReqs[0])) {
        // Nothing names a member to take the read from instead.
        host::logPrint(3, "RaidReq::raid1ReadReply: '%s' Read (%p) FAILED !!!\n", request->volumeName(),
                       static_cast<void*>(request->hostReq));
        replyRead(request, kStatusFailed, request->detail != 0 ? request->detail : QobIoDetail::MediumError, false);
        return;
    }
    mirrorOf(request)->continueReadReply(request);
}

bool Raid1Map::missingPiece(const RaidReq* request, LONG* member, ULONG64* memberLba) const {
    const LONG copy = static_cast<LONG>(request->mapReqs[0].function);
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 first = request->rowOffset;
    const ULONG64 last = first + sectorsOf(request->bytes) - 1;
    // The members of one copy repeat after n strips.
    ULONG64 at = first;
    for (LONG k = 0; k < memberCount && at <= last; ++k) {
        LONG m = 0;
        ULONG64 x = 0;
        mapCopy(at, copy, &m, &x);
        if (!memberPresent(m) && (filledMembers(request) & (1u << m)) == 0) {
            *member = m;
            *memberLba = x;
            return true;
        }
        at = (at / strip + 1) * strip;
    }
    return false;
}

void Raid1Map::continueReadReply(RaidReq* request) {
    MapReq& first = request->mapReqs[0];
    if (first.failedList == nullptr) {
        // Pieces on members that were missing were left out of the read:
        // each missing member's pieces come from another copy in one read.
        LONG member = 0;
        ULONG64 memberLba = 0;
        if (missingPiece(request, &member, &memberLba)) {
            addFilledMember(request, member);
            setRetryCount(request, 0);
            setRecovering(request, nullptr);
            if (!findOtherCopy(&memberLba, &member)) {
                host::logPrint(3, "RaidReq::raid1ReadReply: '%s' Read (%p) FAILED !!!\n", request->volumeName(),
                               static_cast<void*>(request->hostReq));
                replyRead(request, kStatusFailed, QobIoDetail::MediumError, false);
                return;
            }
            MapReq& fill = request->mapReqs[1];
            freeBoth(fill);
            fill.startAtMember(QobIoCmd::Read, static_cast<ULONG>(copyScratch), request->rowOffset, request->bytes,
                               request->sgl, static_cast<LONG>(request->sglLength), readRetryDone, true, member);
            return;
        }
        replyRead(request, 0, memberFailedDetail(), false);
        return;
    }
    if (state == kRaidMapFailed) {
        host::logPrint(3, "RaidReq::raid1ReadReply: '%s' Read (%p) FAILED !!!\n", request->volumeName(),
                       static_cast<void*>(request->hostReq));
        replyRead(request, kStatusFailed, QobIoDetail::MediumError, false);
        return;
    }
    MemberDiskReq* failed = first.failedList;
    if (failed->request.detail == QobIoDetail::KnownBadBlock) {
        host::logPrint(3, "RaidReq::raid1ReadReply: '%s' Read (%p) FAILED !!!\n", request->volumeName(),
                       static_cast<void*>(request->hostReq));
        replyRead(request, kStatusMemberError, QobIoDetail::KnownBadBlock, false);
        return;
    }
    setRetryCount(request, 0);
    setRecovering(request, failed);
    if (failed->request.detail != QobIoDetail::MediumError) {
        raid1ReadRetry(request, failed);
        return;
    }
    if (request->lbaLock2.held()) {
        startReassign(request);
        return;
    }
    // The repair rewrites sectors of the request's range: nothing else of
    // this map may touch them meanwhile.
    const ULONG64 last = request->rowOffset + sectorsOf(request->bytes) - 1;
    if (!request->lockPhysRange(request->rowOffset, last, reassignLocked, request, 0) ||
        !lockSet.acquire(&request->lbaLock2, false)) {
        raid1ReadRetry(request, failed);
    }
}

void Raid1Map::raid1ReadRetry(RaidReq* request, MemberDiskReq* failed) {
    Raid1Map* map = mirrorOf(request);
    request->failedMembers.clear();
    LONG member = failed->memberIndex;
    ULONG64 memberLba = failed->memberLba;
    const USHORT detail = failed->request.detail;
    if (detail != QobIoDetail::MediumError && detail != QobIoDetail::KnownBadBlock && map->memberPresent(member) &&
        map->countRetryError(member)) {
        map->setMemberFailed(member);
        map->evaluateState();
    }
    if (retryCountOf(request) < static_cast<ULONG>(map->copies - 1) && map->findOtherCopy(&memberLba, &member)) {
        MapReq& retry = request->mapReqs[1];
        freeBoth(retry);
        // Only the pieces that lay on the failed member are read again.
        retry.startAtMember(QobIoCmd::Read, static_cast<ULONG>(map->copyScratch), request->rowOffset, request->bytes,
                            request->sgl, static_cast<LONG>(request->sglLength), readRetryDone, true, member);
        return;
    }
    host::logPrint(3, "RaidReq::raid1ReadRetry: '%s' Read(%p) FAILED !!!\n", request->volumeName(),
                   static_cast<void*>(request->hostReq));
    replyRead(request, kStatusFailed, QobIoDetail::MediumError, true);
}

void Raid1Map::readRetryDone(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    MapReq& retry = request->mapReqs[1];
    if (failedWhole(retry)) {
        host::logPrint(3, "RaidReq::raid1ReadRetry: '%s' Read(%p) FAILED !!!\n", request->volumeName(),
                       static_cast<void*>(request->hostReq));
        replyRead(request, kStatusFailed, QobIoDetail::MediumError, false);
        return;
    }
    if (retry.failedList != nullptr) {
        setRetryCount(request, retryCountOf(request) + 1);
        raid1ReadRetry(request, retry.failedList);
        return;
    }
    freeBoth(retry);
    // The retry read every piece of the failed member from the other copy.
    // A medium error's pieces each get their own repair; any other failure
    // of the member in this request is settled (and was counted once).
    MemberDiskReq* settled = recovering(request);
    MapReq& first = request->mapReqs[0];
    if (settled == nullptr) {
        // The pieces of a missing member came from another copy.
        request->failedMembers.clear();
        mirrorOf(request)->continueReadReply(request);
        return;
    }
    if (settled->request.detail != QobIoDetail::MediumError) {
        const UCHAR member = settled->memberIndex;
        MemberDiskReq* mdr = first.failedList;
        while (mdr != nullptr) {
            MemberDiskReq* after = mdr->next;
            if (mdr != settled && mdr->memberIndex == member &&
                mdr->request.detail != QobIoDetail::MediumError) {
                dropFailed(first, mdr);
            }
            mdr = after;
        }
    }
    dropFailed(first, settled);
    setRecovering(request, nullptr);
    request->failedMembers.clear();
    mirrorOf(request)->continueReadReply(request);
}

// ---- bad-sector rewrite

void Raid1Map::reassignLocked(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    mirrorOf(request)->startReassign(request);
}

void Raid1Map::startReassign(RaidReq* request) {
    request->poolWaiter.event = {reassignCompanion, request, 0};
    request->poolWaiter.next = nullptr;
    request->engine->raidReqPools->allocRaidReq(kRaidReqPoolDegraded, &request->poolWaiter);
}

void Raid1Map::reassignCompanion(void* argument, ULONG_PTR companionWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    auto* companion = static_cast<RaidDgReq*>(reinterpret_cast<RaidReq*>(companionWord));
    Raid1Map* map = mirrorOf(request);
    const MemberDiskReq* failed = recovering(request);
    companion->parent = request;
    companion->map = map;
    companion->hostReq = nullptr;
    companion->mapStart = request->mapStart;
    companion->rowBase = request->rowBase;
    companion->failedMembers.clear();
    companion->pageRequest.pageCount = 0;
    companion->pageRequest.heldPages = nullptr;
    request->companion = companion;

    ReassignState& st = reassignState(companion);
    memset(&st, 0, sizeof(st));
    // A drive's physical sector size is its own claim: never beyond a page.
    ULONG physical = map->getMaxPhysSectorSize();
    if (physical < kSector || physical > kSglPageBytes || (physical & (physical - 1)) != 0) {
        physical = physical > kSglPageBytes ? kSglPageBytes : kSector;
    }
    st.physBlocks = physical / kSector;
    st.member = failed->memberIndex;
    st.patrol = request->hostReq == nullptr ? 1 : 0;
    const ULONG64 mask = static_cast<ULONG64>(st.physBlocks) - 1;
    st.firstLba = failed->memberLba & ~mask;
    const ULONG64 last = (failed->memberLba + sectorsOf(failed->request.byteCount) - 1) | mask;
    st.count = static_cast<ULONG>((last + 1 - st.firstLba) / st.physBlocks);
    ++map->busyCount;

    MemorySet* pool = pagePool(request->engine);
    companion->pageRequest.grant = {reassignPage, companion, 0};
    companion->pageRequest.pageCount = 1;
    if (pool == nullptr || pool->getFreeMemoryBlocks(&companion->pageRequest, true, false) == MemoryGrant::Refused) {
        companion->pageRequest.pageCount = 0;
        st.failed = 1;
        --map->busyCount;
        request->engine->eventQueue().post(reassignEnded, request, 0);
    }
}

namespace {

void issueReassignIo(RaidDgReq* companion, UCHAR command, LONG member, ULONG64 memberLba) {
    ReassignState& st = reassignState(companion);
    st.sgl.length = st.physBlocks * kSector;
    st.sgl.flags = kSglTypeBuffer | kSglLast;
    st.sgl.address = reinterpret_cast<ULONG64>(st.page);
    companion->dgMapReq.startOneMemberIo(command, member, memberLba, st.sgl.length, &st.sgl,
                                         static_cast<LONG>(kSglBufferElementWords), &Raid1Map::reassignStep,
                                         companion);
}

}  // namespace

void Raid1Map::reassignPage(void* argument, ULONG_PTR) {
    auto* companion = static_cast<RaidDgReq*>(argument);
    ReassignState& st = reassignState(companion);
    st.page = companion->pageRequest.heldPages;
    Raid1Map* map = mirrorOf(companion->parent);
    if (map->unlockedWrites > 0) {
        // The repair counts as running already (busyCount), so the writes
        // waited for are the last ones without a lock.
        companion->next = nullptr;
        if (map->drainTail != nullptr) {
            map->drainTail->next = companion;
        } else {
            map->drainHead = companion;
        }
        map->drainTail = companion;
        return;
    }
    reassignDrained(companion, 0);
}

void Raid1Map::reassignDrained(void* argument, ULONG_PTR) {
    auto* companion = static_cast<RaidDgReq*>(argument);
    ReassignState& st = reassignState(companion);
    st.phase = ReassignPhase::ReadBad;
    issueReassignIo(companion, QobIoCmd::Read, st.member, st.firstLba);
}

void Raid1Map::reassignStep(void* argument, ULONG_PTR) {
    auto* companion = static_cast<RaidDgReq*>(argument);
    RaidReq* request = companion->parent;
    Raid1Map* map = mirrorOf(request);
    ReassignState& st = reassignState(companion);
    MapReq& io = companion->dgMapReq;
    const bool failed = io.failedCount > 0;
    const USHORT detail = failed && io.failedList != nullptr ? io.failedList->request.detail : 0;
    companion->freeMemberDiskReqs();
    companion->failedMembers.clear();
    const ULONG64 sectorLba = st.firstLba + static_cast<ULONG64>(st.index) * st.physBlocks;

    bool next = false;
    switch (st.phase) {
    case ReassignPhase::ReadBad:
        if (!failed) {
            next = true;
            break;
        }
        // A sector already logged bad is repaired from a good copy like a
        // fresh medium error; any other failure is the member's own.
        if (detail != QobIoDetail::MediumError && detail != QobIoDetail::KnownBadBlock) {
            st.failed = 1;
            break;
        }
        {
            const Disk* disk = map->members[st.member].disk;
            host::logPrint(3, "RaidDgReq::raid1ReassignBlock: '%s' reassigning lba %llx, pba %llx on member disk Tid %d\n",
                           request->volumeName(), static_cast<unsigned long long>(sectorLba),
                           static_cast<unsigned long long>(sectorLba + request->mapStart + request->rowBase),
                           disk != nullptr ? static_cast<int>(disk->target) : -1);
        }
        st.otherMember = st.member;
        st.otherLba = sectorLba;
        if (!map->findOtherCopy(&st.otherLba, &st.otherMember)) {
            // No copy to repair from: the sector is lost, not the member.
            map->recordUnreadable(request, st.member, sectorLba, sectorLba + st.physBlocks - 1);
            ++st.unreadable;
            next = true;
            break;
        }
        st.phase = ReassignPhase::ReadGood;
        issueReassignIo(companion, QobIoCmd::Read, st.otherMember, st.otherLba);
        return;
    case ReassignPhase::ReadGood:
        if (failed) {
            // The good copy could not give the sector either. That is no
            // fault of the member being repaired, whose drive answered.
            map->recordUnreadable(request, st.member, sectorLba, sectorLba + st.physBlocks - 1);
            ++st.unreadable;
            next = true;
            break;
        }
        st.phase = ReassignPhase::Write;
        issueReassignIo(companion, QobIoCmd::Write, st.member, sectorLba);
        return;
    case ReassignPhase::Write:
        if (failed) {
            st.failed = 1;
            break;
        }
        ++st.rewritten;
        next = true;
        break;
    }
    if (next && ++st.index < st.count) {
        st.phase = ReassignPhase::ReadBad;
        issueReassignIo(companion, QobIoCmd::Read, st.member, st.firstLba + static_cast<ULONG64>(st.index) * st.physBlocks);
        return;
    }
    --map->busyCount;
    request->engine->eventQueue().post(reassignEnded, request, 0);
}

void Raid1Map::reassignEnded(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    Raid1Map* map = mirrorOf(request);
    RaidDgReq* companion = request->companion;
    request->companion = nullptr;
    ReassignState& st = reassignState(companion);
    MemorySet* pool = pagePool(request->engine);
    if (st.page != nullptr && pool != nullptr) {
        setNextPage(st.page, nullptr);
        companion->pageRequest.heldPages = st.page;
        companion->pageRequest.pageCount = 1;
        pool->releaseMemoryBlocks(&companion->pageRequest, nullptr);
        st.page = nullptr;
    }
    const bool failed = st.failed != 0;
    const bool lost = st.unreadable != 0;
    const LONG member = st.member;
    const bool patrol = st.patrol != 0;
    companion->release();
    if (failed) {
        request->failedMembers.add(static_cast<UCHAR>(member));
        map->markReqFailedMembers(request);
        map->evaluateState();
    }
    if (patrol) {
        // Sectors no copy could give are not recovered either.
        const bool unrecovered = failed || lost;
        replyRead(request, unrecovered ? kStatusMemberError : 0, unrecovered ? QobIoDetail::MediumError : 0, false);
        return;
    }
    // The read is taken from the other copy even after a good rewrite.
    raid1ReadRetry(request, recovering(request));
}

// The read patrol's repair: the row read's failed member request is on the
// patrol request's first map request; the rewrite ends this request.
void Raid1Map::reassignAndRecoverBadBlock(RaidReq* request) {
    RaidDgReq* patrol = request->companion;
    if (patrol == nullptr || owner == nullptr || patrol != owner->patrolReq) {
        // A migration unit's regeneration: its own read found the sector.
        MemberDiskReq* lost = request->mapReqs[0].failedList;
        if (lost == nullptr || lost->request.detail != QobIoDetail::MediumError) {
            replyRead(request, 0, 0, true);
            return;
        }
        setRecovering(request, lost);
        startReassign(request);
        return;
    }
    request->companion = nullptr;
    MemberDiskReq* failed = patrol->dgMapReq.failedList;
    if (failed == nullptr || failed->request.detail != QobIoDetail::MediumError ||
        failed->memberIndex >= memberCount || failed->request.byteCount < kSector) {
        replyRead(request, kStatusMemberError, QobIoDetail::MediumError, true);
        return;
    }
    if (state != kRaidMapNormal) {
        // The copies of an uninitialised mirror were never made equal: the
        // other copy is no source for this one. The range is lost and the
        // member's bad-block log says so.
        const ULONG64 last = failed->memberLba + sectorsOf(failed->request.byteCount) - 1;
        recordUnreadable(request, failed->memberIndex, failed->memberLba, last);
        replyRead(request, kStatusMemberError, QobIoDetail::MediumError, true);
        return;
    }
    setRecovering(request, failed);
    startReassign(request);
}

// ---- write

void Raid1Map::write(RaidReq* request, ULONG flags) {
    (void)flags;
    if (state == kRaidMapFailed) {
        failPosted(request);
        return;
    }
    if (request->multi != 0 && request->sgl == nullptr) {
        request->getSglPrefix();
    }
    if (busyCount > 0 && !request->lbaLock2.held()) {
        const ULONG64 first = request->rowBase + request->rowOffset;
        const ULONG64 last = first + sectorsOf(request->bytes) - 1;
        if (!request->lbaLock2.init(first, last, 0, writeLocked, request, 0) ||
            !lockSet.acquire(&request->lbaLock2, false)) {
            failPosted(request);
        }
        return;
    }
    issueWrite(request);
}

void Raid1Map::writeLocked(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    mirrorOf(request)->issueWrite(request);
}

void Raid1Map::issueWrite(RaidReq* request) {
    // Three done marks: copies the map does not have are done already (copy
    // 1 of a one-copy map would land on the next strip's place), and so are
    // copies that lie wholly on missing members.
    bool issue[kRaid1MaxCopies] = {};
    ULONG64 marks = 0;
    for (LONG copy = 0; copy < kRaid1MaxCopies; ++copy) {
        issue[copy] = copy < copies && (state != kRaidMapDegraded || copyCoverage(request, copy) != Coverage::None);
        marks += issue[copy] ? 0 : 1;
    }
    if (marks == kRaid1MaxCopies) {
        // No copy left to take it: the map is failed in all but name.
        evaluateState();
        failPosted(request);
        return;
    }
    doneMarks(request) = marks;
    issuedCopies(request) = (issue[0] ? 1u : 0u) | (issue[1] ? 2u : 0u) | (issue[2] ? 4u : 0u);
    if (!request->lbaLock2.held()) {
        ++unlockedWrites;
    }
    const LONG length = static_cast<LONG>(request->sglLength);
    if (issue[2]) {
        request->mapReqs[2].startIo(QobIoCmd::Write, kRaidMapFunctionCopy2, request->rowOffset, request->bytes,
                                    request->sgl, length, writeCopyDone);
    }
    if (issue[0]) {
        request->mapReqs[0].startIo(QobIoCmd::Write, kRaidMapFunctionCopy0, request->rowOffset, request->bytes,
                                    request->sgl, length, writeCopyDone);
    }
    if (issue[1]) {
        request->mapReqs[1].startIo(QobIoCmd::Write, kRaidMapFunctionCopy1, request->rowOffset, request->bytes,
                                    request->sgl, length, writeCopyDone);
    }
}

void Raid1Map::writeCopyDone(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    if (++doneMarks(request) == 3) {
        raid1WriteReply(request);
    }
}

void Raid1Map::raid1WriteReply(RaidReq* request) {
    Raid1Map* map = mirrorOf(request);
    if (!request->lbaLock2.held() && map->unlockedWrites > 0 && --map->unlockedWrites == 0) {
        while (map->drainHead != nullptr) {
            RaidDgReq* waiting = map->drainHead;
            map->drainHead = static_cast<RaidDgReq*>(waiting->next);
            waiting->next = nullptr;
            request->engine->eventQueue().post(reassignDrained, waiting, 0);
        }
        map->drainTail = nullptr;
    }
    USHORT status = 0;
    USHORT detail = 0;
    const USHORT lastDetail = request->detail;
    bool copyLost = false;
    for (LONG copy = 0; copy < kRaid1MaxCopies; ++copy) {
        copyLost |= (issuedCopies(request) & (1u << copy)) != 0 && failedWhole(request->mapReqs[copy]);
    }
    if (copyLost) {
        // A copy could not be written at all: the copies may now differ,
        // which the host must hear of.
        host::logPrint(3, "RaidReq::raid1WriteReply: '%s' Write (%p) FAILED !!!\n", request->volumeName(),
                       static_cast<void*>(request->hostReq));
        map->markReqFailedMembers(request);
        map->evaluateState();
        status = kStatusMemberError;
        detail = lastDetail != 0 ? lastDetail : QobIoDetail::Generic;
    } else if (request->failedMembers.count == 0) {
        detail = map->memberFailedDetail();
        if (map->state == kRaidMapDegraded && map->markFastSync(request, detail)) {
            return;
        }
    } else {
        map->markReqFailedMembers(request);
        map->evaluateState();
        if (map->state == kRaidMapFailed) {
            host::logPrint(3, "RaidReq::raid1WriteReply: '%s' Write (%p) FAILED !!!\n", request->volumeName(),
                           static_cast<void*>(request->hostReq));
            status = kStatusFailed;
            detail = QobIoDetail::MediumError;
        } else {
            detail = map->memberFailedDetail();
            if (map->markFastSync(request, detail)) {
                return;
            }
        }
    }
    replyRead(request, status, detail, false);
}

// A degraded recovery mirror's write is marked in its fast-sync log, so that
// the partner, when it comes back, takes just the ranges it missed.
bool Raid1Map::markFastSync(RaidReq* request, USHORT detail) {
    RaidQob* qob = engine();
    RaidVol* volume = owner;
    if (qob == nullptr || qob->markFastSync == nullptr || volume == nullptr || request->hostReq == nullptr ||
        raidDev == nullptr || !raidDev->isRecoveryMirror() || volume->mirrorStatePresent == 0 ||
        (volume->mirrorState != 2 && volume->mirrorState != 3)) {
        return false;
    }
    return qob->markFastSync(qob, volume, request->hostReq->lba, request->bytes,
                             QobEvent{fastSyncMarked, request, detail});
}

void Raid1Map::fastSyncMarked(void* argument, ULONG_PTR detail) {
    replyRead(static_cast<RaidReq*>(argument), 0, static_cast<USHORT>(detail), false);
}

// ---- the other copy, for migration and rebuild

void Raid1Map::copyIoDone(void* argument, ULONG_PTR mapReqWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    const MapReq* mapReq = reinterpret_cast<const MapReq*>(mapReqWord);
    const bool failed = mapReq != nullptr && mapReq->failedCount > 0;
    replyRead(request, failed ? kStatusMemberError : 0, failed ? request->detail : 0, false);
}

// A member's blocks as another copy holds them (a rebuild's source).
void Raid1Map::regenerateMember(RaidReq* request, LONG member, ULONG64 memberLba) {
    LONG source = member;
    ULONG64 sourceLba = memberLba;
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    // The copy is found per strip: a range must not cross one.
    if (member < 0 || member >= memberCount || request->bytes == 0 || state == kRaidMapFailed ||
        memberLba / strip != (memberLba + request->bytes / kSector - 1) / strip ||
        !findReferenceCopy(&sourceLba, &source)) {
        if (member >= 0 && member < memberCount) {
            request->failedMembers.add(static_cast<UCHAR>(member));
        }
        failPosted(request);
        return;
    }
    // The regeneration keeps its member and sector for a read after a
    // repair in the fields of the multi-piece mode, which it does not use.
    request->pieceBytes = static_cast<ULONG>(member);
    request->cursorOffset = memberLba;
    request->remaining = 0;
    request->mapReqs[0].startOneMemberIo(QobIoCmd::Read, source, sourceLba, request->bytes, request->sgl,
                                         static_cast<LONG>(request->sglLength), regenerateReadDone, request);
}

// One medium error on the copy read: on a map whose other copies hold the
// data (normal, or three copies) the sectors are rewritten from another copy
// once and the copy read again. An uninitialised mirror's other copy holds
// nothing: the sectors are lost on both copies, which the bad-block log
// keeps, and the caller learns it by the detail of a successful reply with
// nothing read.
void Raid1Map::regenerateReadDone(void* argument, ULONG_PTR mapReqWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    Raid1Map* map = mirrorOf(request);
    MapReq* mapReq = reinterpret_cast<MapReq*>(mapReqWord);
    const MemberDiskReq* bad = mapReq != nullptr ? mapReq->failedList : nullptr;
    const bool single = mapReq != nullptr && mapReq->failedCount == 1 && bad != nullptr && bad->next == nullptr &&
                        bad->request.detail == QobIoDetail::MediumError;
    if (!single) {
        copyIoDone(argument, mapReqWord);
        return;
    }
    const ULONG64 first = bad->memberLba;
    const ULONG64 last = first + sectorsOf(bad->request.byteCount) - 1;
    if (map->state == kRaidMapUninitialised && map->copies < 3) {
        const LONG target = static_cast<LONG>(request->pieceBytes);
        const ULONG64 targetLba = request->cursorOffset;
        map->recordUnreadable(request, bad->memberIndex, first, last);
        map->recordUnreadable(request, target, targetLba, targetLba + sectorsOf(request->bytes) - 1);
        host::logPrint(3, "Raid1Map::regenerateReadDone: '%s' member %d blocks %llx..%llx lost\n",
                       map->volumeName != nullptr ? map->volumeName : "", static_cast<int>(bad->memberIndex),
                       static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
        request->freeMemberDiskReqs();
        request->failedMembers.clear();
        replyRead(request, 0, QobIoDetail::MediumError, false);
        return;
    }
    if (request->remaining == 0 && (map->state == kRaidMapNormal || map->copies >= 3)) {
        request->remaining = 1;
        request->savedCompletion = request->completion;
        request->completion = {regenerateRepaired, request, 0};
        map->reassignAndRecoverBadBlock(request);
        return;
    }
    copyIoDone(argument, mapReqWord);
}

void Raid1Map::regenerateRepaired(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    Raid1Map* map = mirrorOf(request);
    request->completion = request->savedCompletion;
    request->savedCompletion = {};
    request->freeMemberDiskReqs();
    if (request->status != 0) {
        request->complete();
        return;
    }
    // Rewritten: the copy is read again.
    request->failedMembers.clear();
    request->flags = 0;
    LONG source = static_cast<LONG>(request->pieceBytes);
    ULONG64 sourceLba = request->cursorOffset;
    if (!map->findReferenceCopy(&sourceLba, &source)) {
        request->failedMembers.add(static_cast<UCHAR>(request->pieceBytes));
        map->failPosted(request);
        return;
    }
    request->mapReqs[0].startOneMemberIo(QobIoCmd::Read, source, sourceLba, request->bytes, request->sgl,
                                         static_cast<LONG>(request->sglLength), regenerateReadDone, request);
}

// The stored "parity" of a mirror is copy 1, compared with what the
// regeneration read from copy 0. A third copy is held to copy 0 as well:
// where it differs, what this read returns is made to differ from copy 0
// too, so that the walk sees a mismatch and rewrites both copies.
void Raid1Map::readParity(RaidReq* request) {
    // Every piece of the other copy must be there: left-out pieces of a
    // missing member would read as nothing.
    if (copies < 2 || state == kRaidMapFailed || copyCoverage(request, 1) != Coverage::All) {
        failPosted(request);
        return;
    }
    const bool third = copies >= 3 && copyCoverage(request, 0) == Coverage::All &&
                       copyCoverage(request, 2) == Coverage::All;
    request->mapReqs[0].startIo(QobIoCmd::Read, kRaidMapFunctionCopy1, request->rowOffset, request->bytes,
                                request->sgl, static_cast<LONG>(request->sglLength),
                                third ? thirdCopyStart : copyIoDone);
}

// Copy 1 and, with three copies, copy 2: every copy but the one reads are
// served from while the copies may differ.
void Raid1Map::writeParity(RaidReq* request) {
    if (copies < 2 || state == kRaidMapFailed || copyCoverage(request, 1) != Coverage::All) {
        failPosted(request);
        return;
    }
    const bool third = copies >= 3 && copyCoverage(request, 2) != Coverage::None;
    doneMarks(request) = third ? 0 : 1;
    issuedCopies(request) = third ? 6 : 2;
    const LONG length = static_cast<LONG>(request->sglLength);
    if (third) {
        request->mapReqs[1].startIo(QobIoCmd::Write, kRaidMapFunctionCopy2, request->rowOffset, request->bytes,
                                    request->sgl, length, parityCopyWritten);
    }
    request->mapReqs[0].startIo(QobIoCmd::Write, kRaidMapFunctionCopy1, request->rowOffset, request->bytes,
                                request->sgl, length, parityCopyWritten);
}

void Raid1Map::parityCopyWritten(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    if (++doneMarks(request) < 2) {
        return;
    }
    const bool failed = request->mapReqs[0].failedCount > 0 ||
                        ((issuedCopies(request) & 4) != 0 && request->mapReqs[1].failedCount > 0);
    replyRead(request, failed ? kStatusMemberError : 0, failed ? request->detail : 0, false);
}

// ---- the third copy held to copy 0

namespace {

constexpr ULONG kCopyCheckPages = 16;

// The check's state, in its companion's area: a page list over the pages
// it compares in, then where it is.
struct CopyCheckState {
    SglEntry bounce;
    ULONG64 moreSlots[kCopyCheckPages - 1];
    ULONG offset;
    ULONG chunk;
    ULONG pages;
    UCHAR phase;  // 0: copy 2 read, 1: copy 0 read
};
static_assert(offsetof(CopyCheckState, moreSlots) == sizeof(SglEntry), "the page slots follow the header");
static_assert(sizeof(CopyCheckState) <= kRaidDgReqAreaBytes);

CopyCheckState& copyCheck(RaidDgReq* companion) { return *reinterpret_cast<CopyCheckState*>(companion->area); }

UCHAR* sglByte(const SglEntry* list, ULONG offset) {
    SrcSglPtr at(list);
    at.skip(offset);
    at.advance();
    return at.fragmentLeft != 0 ? reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(at.address)) : nullptr;
}

// True when `bytes` bytes of two lists from their offsets are equal.
bool sglRangesEqual(const SglEntry* a, ULONG aOffset, const SglEntry* b, ULONG bOffset, ULONG bytes) {
    SrcSglPtr x(a);
    SrcSglPtr y(b);
    x.skip(aOffset);
    y.skip(bOffset);
    while (bytes > 0) {
        x.advance();
        y.advance();
        if (x.fragmentLeft == 0 || y.fragmentLeft == 0) {
            return false;
        }
        ULONG n = x.fragmentLeft < y.fragmentLeft ? x.fragmentLeft : y.fragmentLeft;
        if (n > bytes) {
            n = bytes;
        }
        if (memcmp(reinterpret_cast<const void*>(static_cast<ULONG_PTR>(x.address)),
                   reinterpret_cast<const void*>(static_cast<ULONG_PTR>(y.address)), n) != 0) {
            return false;
        }
        x.consume(n);
        y.consume(n);
        bytes -= n;
    }
    return true;
}

}  // namespace

void Raid1Map::thirdCopyStart(void* argument, ULONG_PTR mapReqWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    const MapReq* mapReq = reinterpret_cast<const MapReq*>(mapReqWord);
    if (mapReq == nullptr || mapReq->failedCount > 0 || request->bytes == 0) {
        copyIoDone(argument, mapReqWord);
        return;
    }
    request->poolWaiter.event = {thirdCopyCompanion, request, 0};
    request->poolWaiter.next = nullptr;
    request->engine->raidReqPools->allocRaidReq(kRaidReqPoolDegraded, &request->poolWaiter);
}

void Raid1Map::thirdCopyCompanion(void* argument, ULONG_PTR companionWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    auto* companion = static_cast<RaidDgReq*>(reinterpret_cast<RaidReq*>(companionWord));
    companion->parent = request;
    companion->map = request->map;
    companion->hostReq = nullptr;
    companion->mapStart = request->mapStart;
    companion->rowBase = request->rowBase;
    companion->failedMembers.clear();
    request->companion = companion;
    CopyCheckState& st = copyCheck(companion);
    memset(&st, 0, sizeof(st));
    const ULONG pages = (request->bytes + kSglPageBytes - 1) / kSglPageBytes;
    st.pages = pages < kCopyCheckPages ? pages : kCopyCheckPages;
    MemorySet* pool = pagePool(request->engine);
    companion->pageRequest.heldPages = nullptr;
    companion->pageRequest.grant = {thirdCopyPages, companion, 0};
    companion->pageRequest.pageCount = static_cast<LONG>(st.pages);
    if (pool == nullptr || pool->getFreeMemoryBlocks(&companion->pageRequest, true, false) == MemoryGrant::Refused) {
        companion->pageRequest.pageCount = 0;
        st.pages = 0;
        // Unchecked: the copy counts as unreadable, which rewrites it.
        thirdCopyEnd(companion, true);
    }
}

void Raid1Map::thirdCopyPages(void* argument, ULONG_PTR) {
    auto* companion = static_cast<RaidDgReq*>(argument);
    CopyCheckState& st = copyCheck(companion);
    // The chain's links live in the pages themselves: their addresses are
    // taken before anything is read into them.
    UCHAR* page = companion->pageRequest.heldPages;
    for (ULONG i = 0; i < st.pages; ++i) {
        st.bounce.pages()[i] = reinterpret_cast<ULONG64>(page);
        page = page != nullptr ? nextPage(page) : nullptr;
    }
    thirdCopyRead(companion);
}

void Raid1Map::thirdCopyRead(RaidDgReq* companion) {
    RaidReq* request = companion->parent;
    CopyCheckState& st = copyCheck(companion);
    const ULONG most = st.pages * kSglPageBytes;
    st.chunk = request->bytes - st.offset < most ? request->bytes - st.offset : most;
    st.bounce.length = st.chunk;
    st.bounce.flags = kSglTypePageList | kSglLast;
    companion->freeMemberDiskReqs();
    companion->failedMembers.clear();
    companion->dgMapReq.startIo(QobIoCmd::Read, st.phase == 0 ? kRaidMapFunctionCopy2 : kRaidMapFunctionCopy0,
                                request->rowOffset + st.offset / kSector, st.chunk, &st.bounce,
                                static_cast<LONG>(st.bounce.words()), thirdCopyReadDone);
}

void Raid1Map::thirdCopyReadDone(void* argument, ULONG_PTR) {
    auto* companion = static_cast<RaidDgReq*>(argument);
    RaidReq* request = companion->parent;
    CopyCheckState& st = copyCheck(companion);
    if (companion->dgMapReq.failedCount > 0) {
        thirdCopyEnd(companion, true);
        return;
    }
    const bool same = sglRangesEqual(&st.bounce, 0, request->sgl, st.offset, st.chunk);
    if (st.phase == 0) {
        if (same) {
            st.offset += st.chunk;
            if (st.offset < request->bytes) {
                thirdCopyRead(companion);
                return;
            }
            thirdCopyEnd(companion, false);
            return;
        }
        // Copies 1 and 2 differ here: copy 0 tells whether copy 1 shows it.
        st.phase = 1;
        thirdCopyRead(companion);
        return;
    }
    if (same) {
        // Copy 1 equals copy 0 and copy 2 does not: what is returned for
        // copy 1 must not equal copy 0 any more.
        UCHAR* byte = sglByte(request->sgl, st.offset);
        if (byte != nullptr) {
            *byte = static_cast<UCHAR>(~*byte);
        }
    }
    thirdCopyEnd(companion, false);
}

void Raid1Map::thirdCopyEnd(RaidDgReq* companion, bool failed) {
    RaidReq* request = companion->parent;
    CopyCheckState& st = copyCheck(companion);
    MemorySet* pool = pagePool(request->engine);
    if (st.pages != 0 && pool != nullptr) {
        UCHAR* head = nullptr;
        for (ULONG i = st.pages; i > 0; --i) {
            auto* page = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(st.bounce.pages()[i - 1]));
            setNextPage(page, head);
            head = page;
        }
        companion->pageRequest.heldPages = head;
        companion->pageRequest.pageCount = static_cast<LONG>(st.pages);
        pool->releaseMemoryBlocks(&companion->pageRequest, nullptr);
        st.pages = 0;
    }
    request->companion = nullptr;
    companion->release();
    replyRead(request, failed ? kStatusMemberError : 0, failed ? QobIoDetail::MediumError : 0, false);
}

// ---- trim

void Raid1Map::trim(RaidReq* request) {
    if (state == kRaidMapFailed) {
        failPosted(request);
        return;
    }
    MemberTrim::start(request);
}
