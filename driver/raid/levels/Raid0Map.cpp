#include "raid/levels/Raid0Map.h"

#include <string.h>

#include "raid/levels/MemberLists.h"

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MapReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/RaidReq.h"
#include "raid/levels/Raid1Map.h"

namespace {

constexpr USHORT kStatusFailed = 6;
constexpr ULONG kUnmapHeaderBytes = 8;
constexpr ULONG kUnmapDescriptorBytes = 16;
constexpr UCHAR kTrimListFlags = kSglTypePageList | kSglLast;

using levelmaps::memberList;
using levelmaps::readBe;
using levelmaps::readFromSgl;
using levelmaps::writeBe;
using levelmaps::writeToPages;

}  // namespace

// ---- mapping

void Raid0Map::mapCopy0(ULONG64 lba, LONG* member, ULONG64* memberLba) const {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 s = lba / strip;
    *member = static_cast<LONG>(s % static_cast<ULONG64>(memberCount));
    *memberLba = (s / static_cast<ULONG64>(memberCount)) * strip + lba % strip;
}

void Raid0Map::mapCopy0Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const {
    const ULONG64 s = lba >> stripShift;
    *member = static_cast<LONG>(s % static_cast<ULONG64>(memberCount));
    *memberLba = ((s / static_cast<ULONG64>(memberCount)) << stripShift) + (lba & static_cast<ULONG64>(stripMask));
}

bool Raid0Map::memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    *lba = static_cast<ULONG64>(member) * strip + (memberLba / strip) * static_cast<ULONG64>(rowDataBlocks) +
           memberLba % strip;
    return false;
}

ULONG64 Raid0Map::volumeBlocks() const {
    return (blocksPerMember / static_cast<ULONG64>(stripBlocks)) * static_cast<ULONG64>(rowDataBlocks);
}

bool Raid0Map::memberRange(LONG member, ULONG64 start, ULONG64 end, ULONG64* first, ULONG64* last) const {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 n = static_cast<ULONG64>(memberCount);
    const ULONG64 m = static_cast<ULONG64>(member);
    // The first volume LBA at or after start that lies on the member.
    ULONG64 s = start / strip;
    ULONG64 v = start;
    if (s % n != m) {
        s += (m + n - s % n) % n;
        v = s * strip;
    }
    if (v > end) {
        return false;
    }
    // The last volume LBA at or before end on the member.
    ULONG64 t = end / strip;
    ULONG64 w = end;
    if (t % n != m) {
        const ULONG64 back = (t % n + n - m) % n;
        if (t < back) {
            return false;
        }
        t -= back;
        w = t * strip + strip - 1;
    }
    if (w < v) {
        return false;
    }
    LONG unused = 0;
    mapCopy0(v, &unused, first);
    mapCopy0(w, &unused, last);
    return true;
}

// ---- state

void Raid0Map::evaluateState() {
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
    if (mapReq == nullptr || mapReq->failedCount == 0) {
        request->status = 0;
        request->detail = 0;
    } else {
        host::logPrint(3, "RaidReq::raid0IoReply: '%s' %s (%p) FAILED !!!\n", request->volumeName(),
                       QobIoReq::cmdName(request->command), static_cast<void*>(request->hostReq));
        request->status = kStatusFailed;
        request->detail = request->detail != 0 ? request->detail : QobIoDetail::Generic;
        if (request->failedMembers.count > 0) {
            const Disk* disk = map->members[request->failedMembers.index[0]].disk;
            if (disk != nullptr && disk->lastFailureDetail != 0) {
                request->detail = disk->lastFailureDetail;
            }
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
    failPosted(request);
}

void Raid0Map::writeParity(RaidReq* request) {
    host::logPrint(2, "Raid0Map::writeParity: Write Parity attempted for Raid0 Map !!!\n");
    qobAbort(kQobAbortEngineCheck);
    failPosted(request);
}

// ---- trim

void Raid0Map::trim(RaidReq* request) {
    const QobIoReq* hostReq = request->hostReq;
    if (hostReq == nullptr || hostReq->sgl == nullptr || hostReq->byteCount < kUnmapHeaderBytes) {
        request->engine->eventQueue().post(trimDone, request, 0);
        return;
    }
    request->companion = nullptr;
    // Even a one-member map rewrites the list: the host's LBAs are the
    // volume's, and the volume need not start at the member's first block.
    request->poolWaiter.event = {startTrimSplit, request, 0};
    request->poolWaiter.next = nullptr;
    request->engine->raidReqPools->allocRaidReq(kRaidReqPoolDegraded, &request->poolWaiter);
}

void Raid0Map::startTrimSplit(void* argument, ULONG_PTR companionWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    auto* companion = static_cast<RaidDgReq*>(reinterpret_cast<RaidReq*>(companionWord));
    RaidMap* map = request->map;
    request->companion = companion;
    companion->parent = request;
    // The member trims are the host's: they carry its source and trace handle.
    companion->hostReq = request->hostReq;
    companion->map = map;
    companion->pageRequest.pageCount = 0;
    companion->pageRequest.heldPages = nullptr;
    companion->word = 0;

    const ULONG listBytes = request->hostReq->byteCount;
    const ULONG pages = (listBytes + kSglPageBytes - 1) / kSglPageBytes;
    const ULONG words = 2 * pages + 2;
    const ULONG n = static_cast<ULONG>(map->memberCount);
    MemorySet* pool = request->engine->memoryMgr != nullptr
                          ? request->engine->memoryMgr->pagePools[kNonCachedPagePool]
                          : nullptr;
    // Every member's list must fit the companion's area as well as the limit
    // of one list.
    if (words > kTrimMaxListWords || n * words * 4 > kRaidDgReqAreaBytes || pool == nullptr) {
        request->engine->eventQueue().post(trimDone, request, 0);
        return;
    }
    for (ULONG m = 0; m < n; ++m) {
        SglEntry* list = memberList(companion, static_cast<LONG>(m), words);
        list->length = listBytes;
        list->flags = kTrimListFlags;
        list->reserved[0] = list->reserved[1] = list->reserved[2] = 0;
    }
    companion->word = pages;
    companion->pageRequest.grant = {trimPagesGranted, companion, 0};
    companion->pageRequest.pageCount = static_cast<LONG>(n * pages);
    if (pool->getFreeMemoryBlocks(&companion->pageRequest, true, false) == MemoryGrant::Refused) {
        companion->pageRequest.pageCount = 0;
        companion->word = 0;
        request->engine->eventQueue().post(trimDone, request, 0);
    }
}

void Raid0Map::trimPagesGranted(void* argument, ULONG_PTR) {
    auto* companion = static_cast<RaidDgReq*>(argument);
    RaidReq* request = companion->parent;
    RaidMap* map = request->map;
    const ULONG pages = companion->word;
    const ULONG words = 2 * pages + 2;
    MemoryPageListEntry entries[kRaidMapMaxMembers];
    for (LONG m = 0; m < map->memberCount; ++m) {
        entries[m] = {memberList(companion, m, words)->pages(), pages};
    }
    companion->pageRequest.fillPageLists(entries, static_cast<ULONG>(map->memberCount));
    if (map->level == 0) {
        splitTrimRaid0(request, companion);
        return;
    }
    if (map->level == 1) {
        Raid1Map::splitTrimRaid1(request, companion);
        return;
    }
    request->engine->eventQueue().post(trimDone, request, 0);
}

void Raid0Map::splitTrimRaid0(RaidReq* request, RaidDgReq* companion) {
    auto* map = static_cast<Raid0Map*>(request->map);
    const QobIoReq* hostReq = request->hostReq;
    const ULONG listBytes = hostReq->byteCount;
    const ULONG words = 2 * companion->word + 2;
    const LONG n = map->memberCount;

    const ULONG64 descriptors = levelmaps::hostUnmapDescriptorCount(hostReq);
    const ULONG64 capacity = map->volumeBlocks();

    ULONG offsets[kRaidMapMaxMembers];
    ULONG counts[kRaidMapMaxMembers];
    for (LONG m = 0; m < n; ++m) {
        offsets[m] = kUnmapHeaderBytes;
        counts[m] = 0;
    }
    for (ULONG64 i = 0; i < descriptors; ++i) {
        UCHAR descriptor[kUnmapDescriptorBytes];
        if (readFromSgl(hostReq->sgl, static_cast<ULONG>(kUnmapHeaderBytes + i * kUnmapDescriptorBytes), descriptor,
                        sizeof(descriptor)) != sizeof(descriptor)) {
            break;
        }
        ULONG64 start = readBe(descriptor, 8) + map->lbaOffset;
        ULONG64 count = readBe(descriptor + 8, 4);
        // Only blocks of the volume are trimmed.
        if (count == 0 || start >= capacity) {
            continue;
        }
        if (count > capacity - start) {
            count = capacity - start;
        }
        const ULONG64 end = start + count - 1;
        for (LONG m = 0; m < n; ++m) {
            ULONG64 first = 0;
            ULONG64 last = 0;
            if (!map->memberRange(m, start, end, &first, &last)) {
                continue;
            }
            UCHAR out[kUnmapDescriptorBytes] = {};
            // Member LBAs inside the map's area: the member request carries
            // the area's start as its LBA and the port layer adds it to every
            // descriptor, so a volume after another on the same members
            // never names the first one's blocks.
            writeBe(out, first, 8);
            writeBe(out + 8, last - first + 1, 4);
            writeToPages(memberList(companion, m, words), offsets[m], out, sizeof(out));
            offsets[m] += kUnmapDescriptorBytes;
            ++counts[m];
        }
    }
    for (LONG m = 0; m < n; ++m) {
        if (counts[m] > 0xFFFF) {
            host::logPrint(2, "RaidReq::buildTrimHeader: Descriptor count was truncated\n");
            qobAbort(kQobAbortEngineCheck);
        }
        UCHAR out[kUnmapHeaderBytes] = {};
        writeBe(out, (16 * counts[m] + 6) & 0xFFFF, 2);
        writeBe(out + 2, (16 * counts[m]) & 0xFFFF, 2);
        writeToPages(memberList(companion, m, words), 0, out, sizeof(out));
    }
    companion->word2 = 0;
    companion->startMultiMemberIo(map, QobIoCmd::TrimDescrpt, &companion->word2, static_cast<ULONG>(n), -1, -1, 0,
                                  listBytes, memberList(companion, 0, words), static_cast<LONG>(words),
                                  {trimDone, request, 0}, 0);
}

void Raid0Map::trimDone(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    RaidDgReq* companion = request->companion;
    // A member that refused its part leaves blocks unmapped only on the
    // others: the host must not take the range for trimmed.
    const USHORT failedDetail =
        companion != nullptr && companion->dgMapReq.failedCount > 0 ? (companion->detail != 0 ? companion->detail : QobIoDetail::Generic) : 0;
    if (companion != nullptr) {
        request->companion = nullptr;
        RaidMap* map = request->map;
        const ULONG pages = companion->word;
        const ULONG words = 2 * pages + 2;
        MemorySet* pool = request->engine->memoryMgr != nullptr
                              ? request->engine->memoryMgr->pagePools[kNonCachedPagePool]
                              : nullptr;
        // The pages went into the member lists: chain them again to give
        // them back.
        if (pool != nullptr && companion->pageRequest.pageCount == 0 && companion->pageRequest.heldPages == nullptr &&
            pages != 0 && !pool->isWaiting(&companion->pageRequest)) {
            UCHAR* head = nullptr;
            LONG total = 0;
            for (LONG m = map->memberCount - 1; m >= 0; --m) {
                const ULONG64* slots = memberList(companion, m, words)->pages();
                for (LONG p = static_cast<LONG>(pages) - 1; p >= 0; --p) {
                    auto* page = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(slots[p]));
                    if (page == nullptr) {
                        continue;
                    }
                    setNextPage(page, head);
                    head = page;
                    ++total;
                }
            }
            companion->pageRequest.heldPages = head;
            companion->pageRequest.pageCount = total;
            if (total != 0) {
                pool->releaseMemoryBlocks(&companion->pageRequest, nullptr);
            }
        }
        companion->word = 0;
        companion->release();
    }
    request->status = failedDetail != 0 ? kStatusFailed : 0;
    request->detail = failedDetail;
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    request->complete();
}
