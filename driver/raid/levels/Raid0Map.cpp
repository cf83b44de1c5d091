/*
 * Translates volume blocks to member blocks by striping and carries reads and writes through the
 * request's first map request. A read or write goes through startIo, which either fails it at once
 * because the map has failed or issues it with raid0IoReply as its completion. With no second copy
 * to turn to, that reply settles the request in one pass, without a retry. evaluateState sets the
 * failed state that startIo tests.
 */
#include "raid/levels/Raid0Map.h"

#include "raid/levels/MemberTrim.h"

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidReq.h"

namespace {

constexpr USHORT kStatusFailed = 6;

}  // namespace

// ---- mapping

void Raid0Map::mapCopy0(ULONG64 lba, LONG* member, ULONG64* memberLba) const {
    // With strips of 128 blocks and 3 members, lba 1000 is in strip 7 at offset 104: member 1, row
    // 2, member block 2 * 128 + 104 = 360.
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 s = lba / strip;
    *member = static_cast<LONG>(s % static_cast<ULONG64>(memberCount));
    *memberLba = (s / static_cast<ULONG64>(memberCount)) * strip + lba % strip;
}

// Gives mapCopy0's result only while stripBlocks is a power of two, with stripShift its exponent
// and stripMask equal to stripBlocks - 1.
void Raid0Map::mapCopy0Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const {
    const ULONG64 s = lba >> stripShift;
    *member = static_cast<LONG>(s % static_cast<ULONG64>(memberCount));
    *memberLba = ((s / static_cast<ULONG64>(memberCount)) << stripShift) + (lba & static_cast<ULONG64>(stripMask));
}

bool Raid0Map::memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const {
    // Undoes mapCopy0 when a row holds memberCount strips: member 1, block 360, strips of 128 and
    // rows of 384 give 128 + 2 * 384 + 104 = 1000.
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    *lba = static_cast<ULONG64>(member) * strip + (memberLba / strip) * static_cast<ULONG64>(rowDataBlocks) +
           memberLba % strip;
    return false;
}

ULONG64 Raid0Map::volumeBlocks() const {
    // Dividing first drops a partial strip at the members' end: 1000 blocks with strips of 128
    // count as 7 rows.
    return (blocksPerMember / static_cast<ULONG64>(stripBlocks)) * static_cast<ULONG64>(rowDataBlocks);
}

// ---- state

void Raid0Map::evaluateState() {
    // One locked disk leaves the state untouched, even if another member has failed, so all
    // members are checked for it before any is judged.
    for (LONG i = 0; i < memberCount; ++i) {
        const Disk* disk = members[i].disk;
        if (disk != nullptr && (disk->flags & RaidMapDiskFlag::Locked) != 0) {
            return;
        }
    }
    for (LONG i = 0; i < memberCount; ++i) {
        const Disk* disk = members[i].disk;
        if (members[i].failed != 0 || disk == nullptr ||
            (disk->flags & (RaidMapDiskFlag::Failed | RaidMapDiskFlag::Usable)) != RaidMapDiskFlag::Usable) {
            // One unusable member fails the whole map; nothing here sets the state back.
            state = kRaidMapFailed;
            return;
        }
    }
}

// ---- I/O

void Raid0Map::failPosted(RaidReq* request) {
    request->status = kStatusFailed;
    request->detail = QobIoDetail::MediumError;
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    request->engine->eventQueue().post(request->completion);
}

void Raid0Map::startIo(RaidReq* request, UCHAR command) {
    if (state == kRaidMapFailed) {
        failPosted(request);
        return;
    }
    // The list must be fetched before the call below reads sgl and sglLength.
    if (request->multi != 0 && request->sgl == nullptr) {
        request->getSglPrefix();
    }
    request->mapReqs[0].startIo(command, kRaidMapFunctionCopy0, request->rowOffset, request->bytes, request->sgl,
                                static_cast<LONG>(request->sglLength), raid0IoReply);
}

void Raid0Map::read(RaidReq* request) { startIo(request, QobIoCmd::Read); }

void Raid0Map::write(RaidReq* request, ULONG) { startIo(request, QobIoCmd::Write); }

void Raid0Map::writeLong(RaidReq* request) {
    if (memberCount != 1 || state == kRaidMapFailed) {
        failPosted(request);
        return;
    }
    startIo(request, QobIoCmd::WriteLong);
}

void Raid0Map::raid0IoReply(void* argument, ULONG_PTR mapReqWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    const MapReq* mapReq = reinterpret_cast<const MapReq*>(mapReqWord);
    RaidMap* map = request->map;
    // A null map request counts as success.
    if (mapReq == nullptr || mapReq->failedCount == 0) {
        request->status = 0;
        request->detail = 0;
    } else {
        host::logPrint(3, "RaidReq::raid0IoReply: '%s' %s (%p) FAILED !!!\n", request->volumeName(),
                       QobIoReq::cmdName(request->command), static_cast<void*>(request->hostReq));
        request->status = kStatusFailed;
        // A detail already on the request wins over Generic, but the first failed member's own
        // last failure detail replaces either.
        request->detail = request->detail != 0 ? request->detail : QobIoDetail::Generic;
        if (request->failedMembers.count > 0) {
            const Disk* disk = map->members[request->failedMembers.index[0]].disk;
            if (disk != nullptr && disk->lastFailureDetail != 0) {
                request->detail = disk->lastFailureDetail;
            }
            // A one-member level 0 map does not mark its disk failed here; otherwise marking
            // starts at the disk's fourth counted error.
            if (!(map->memberCount == 1 && map->level == 0) && disk != nullptr && disk->errorCount > 3) {
                map->markReqFailedMembers(request);
            }
        }
    }
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    request->complete();
}

void Raid0Map::readParity(RaidReq* request) {
    host::logPrint(2, "Raid0Map::readParity: Read Parity attempted for Raid0 Map !!!\n");
    qobAbort(kQobAbortEngineCheck);
    // If qobAbort returns, the request still gets its reply.
    failPosted(request);
}

void Raid0Map::writeParity(RaidReq* request) {
    host::logPrint(2, "Raid0Map::writeParity: Write Parity attempted for Raid0 Map !!!\n");
    qobAbort(kQobAbortEngineCheck);
    failPosted(request);
}

// ---- trim

void Raid0Map::trim(RaidReq* request) { MemberTrim::start(request); }
