#include "raid/levels/MemberTrim.h"

#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/MemberLists.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"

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

MemorySet* pagePool(RaidQob* engine) {
    return engine->memoryMgr != nullptr ? engine->memoryMgr->pagePools[kNonCachedPagePool] : nullptr;
}

// Only the stripe and mirror layouts are split here; a mirror keeps its
// copy count, a stripe is one copy.
bool splitLevel(const RaidMap* map) { return map->level == 0 || map->level == 1; }
ULONG64 copiesOf(const RaidMap* map) {
    return map->level == 1 && map->copies > 0 ? static_cast<ULONG64>(map->copies) : 1;
}

// Volume blocks the map holds: whole rows of its members' areas.
ULONG64 volumeBlocks(const RaidMap* map) {
    const ULONG64 strip = static_cast<ULONG64>(map->stripBlocks);
    const ULONG64 rows = map->blocksPerMember / strip;
    return (rows * static_cast<ULONG64>(map->memberCount) / copiesOf(map)) * strip;
}

ULONG listWords(ULONG pages) { return 2 * pages + 2; }

}  // namespace

bool MemberTrim::memberRange(ULONG64 n, ULONG64 c, ULONG64 strip, ULONG64 m, ULONG64 start, ULONG64 end,
                             ULONG64* first, ULONG64* last) {
    // The copy positions of the strips [s0, s1] are the run [P0, P1]; the
    // member holds every n-th of them (c <= n: never two copies of a strip),
    // at consecutive member rows. Only the ends may lie in partly covered
    // strips.
    const ULONG64 s0 = start / strip;
    const ULONG64 s1 = end / strip;
    const ULONG64 p0 = s0 * c;
    const ULONG64 p1 = s1 * c + c - 1;
    const ULONG64 pf = p0 + (m + n - p0 % n) % n;
    if (pf > p1) {
        return false;
    }
    const ULONG64 pl = p1 - (p1 % n + n - m) % n;
    *first = (pf / n) * strip + (pf / c == s0 ? start % strip : 0);
    *last = (pl / n) * strip + (pl / c == s1 ? end % strip : strip - 1);
    return true;
}

void MemberTrim::start(RaidReq* request) {
    request->companion = nullptr;
    const QobIoReq* hostReq = request->hostReq;
    if (hostReq == nullptr || hostReq->sgl == nullptr || hostReq->byteCount < kUnmapHeaderBytes) {
        // A list without a header names nothing to trim.
        request->engine->eventQueue().post(endedEarly, request, 0);
        return;
    }
    // The host's LBAs are the volume's and the volume need not start at the
    // member's first block: even a one-member map gets its own list.
    request->poolWaiter.event = {companionGranted, request, 0};
    request->poolWaiter.next = nullptr;
    request->engine->raidReqPools->allocRaidReq(kRaidReqPoolDegraded, &request->poolWaiter);
}

void MemberTrim::fail(RaidReq* request, USHORT detail) {
    request->engine->eventQueue().post(endedEarly, request, detail);
}

void MemberTrim::companionGranted(void* argument, ULONG_PTR companionWord) {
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
    const ULONG words = listWords(pages);
    const ULONG n = static_cast<ULONG>(map->memberCount);
    MemorySet* pool = pagePool(request->engine);
    if (!splitLevel(map) || words > kTrimMaxListWords) {
        host::logPrint(3, "MemberTrim: '%s' UNMAP list of %lu bytes cannot be split for the members\n",
                       request->volumeName(), static_cast<unsigned long>(listBytes));
        fail(request, QobIoDetail::InvalidRequest);
        return;
    }
    // Every member's page list lives in the companion's area, and the pages
    // must be ones the pool can ever give: asking for more would wait for
    // ever (or be refused), and the host would hear nothing.
    if (pool == nullptr || n * words * 4 > kRaidDgReqAreaBytes || n * pages > pool->totalPages) {
        host::logPrint(3, "MemberTrim: '%s' no room for %lu member UNMAP lists of %lu pages\n", request->volumeName(),
                       static_cast<unsigned long>(n), static_cast<unsigned long>(pages));
        fail(request, QobIoDetail::OutOfResources);
        return;
    }
    for (ULONG m = 0; m < n; ++m) {
        SglEntry* list = memberList(companion, static_cast<LONG>(m), words);
        list->length = listBytes;
        list->flags = kTrimListFlags;
        list->reserved[0] = list->reserved[1] = list->reserved[2] = 0;
    }
    companion->word = pages;
    companion->pageRequest.grant = {pagesGranted, companion, 0};
    companion->pageRequest.pageCount = static_cast<LONG>(n * pages);
    if (pool->getFreeMemoryBlocks(&companion->pageRequest, true, false) == MemoryGrant::Refused) {
        companion->pageRequest.pageCount = 0;
        companion->word = 0;
        fail(request, QobIoDetail::OutOfResources);
    }
}

void MemberTrim::pagesGranted(void* argument, ULONG_PTR) {
    auto* companion = static_cast<RaidDgReq*>(argument);
    RaidReq* request = companion->parent;
    RaidMap* map = request->map;
    const ULONG pages = companion->word;
    const ULONG words = listWords(pages);
    MemoryPageListEntry entries[kRaidMapMaxMembers];
    for (LONG m = 0; m < map->memberCount; ++m) {
        entries[m] = {memberList(companion, m, words)->pages(), pages};
    }
    companion->pageRequest.fillPageLists(entries, static_cast<ULONG>(map->memberCount));
    split(request, companion);
}

void MemberTrim::split(RaidReq* request, RaidDgReq* companion) {
    RaidMap* map = request->map;
    const QobIoReq* hostReq = request->hostReq;
    const ULONG listBytes = hostReq->byteCount;
    const ULONG words = listWords(companion->word);
    const LONG n = map->memberCount;
    const ULONG64 copies = copiesOf(map);
    const ULONG64 strip = static_cast<ULONG64>(map->stripBlocks);
    const ULONG64 descriptors = levelmaps::hostUnmapDescriptorCount(hostReq);
    const ULONG64 capacity = volumeBlocks(map);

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
        const ULONG64 lba = readBe(descriptor, 8);
        const ULONG64 start = lba + map->lbaOffset;
        ULONG64 count = readBe(descriptor + 8, 4);
        // Only blocks of the volume are trimmed.
        if (count == 0 || start < lba || start >= capacity) {
            continue;
        }
        if (count > capacity - start) {
            count = capacity - start;
        }
        const ULONG64 end = start + count - 1;
        // Every copy of the range: a block that reads as zeroes after a trim
        // must do so whichever copy serves the read. A member's run is never
        // longer than the host's range, so its count fits 32 bits.
        for (LONG m = 0; m < n; ++m) {
            ULONG64 first = 0;
            ULONG64 last = 0;
            if (!memberRange(static_cast<ULONG64>(n), copies, strip, static_cast<ULONG64>(m), start, end, &first,
                             &last)) {
                continue;
            }
            UCHAR out[kUnmapDescriptorBytes] = {};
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
    // Every member gets its list, an empty one too, at the map's area.
    companion->word2 = 0;
    companion->startMultiMemberIo(map, QobIoCmd::TrimDescrpt, &companion->word2, static_cast<ULONG>(n), -1, -1, 0,
                                  listBytes, memberList(companion, 0, words), static_cast<LONG>(words),
                                  {membersDone, request, 0}, 0);
}

void MemberTrim::endedEarly(void* argument, ULONG_PTR detail) {
    finish(static_cast<RaidReq*>(argument), static_cast<USHORT>(detail));
}

void MemberTrim::membersDone(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    const RaidDgReq* companion = request->companion;
    // A member that refused its part leaves blocks unmapped only on the
    // others: the host must not take the range for trimmed.
    USHORT detail = 0;
    if (companion != nullptr && companion->dgMapReq.failedCount > 0) {
        detail = companion->detail != 0 ? companion->detail : QobIoDetail::Generic;
    }
    finish(request, detail);
}

void MemberTrim::finish(RaidReq* request, USHORT failedDetail) {
    RaidDgReq* companion = request->companion;
    if (companion != nullptr) {
        request->companion = nullptr;
        RaidMap* map = request->map;
        const ULONG pages = companion->word;
        const ULONG words = listWords(pages);
        MemorySet* pool = pagePool(request->engine);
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
    if (failedDetail != 0) {
        host::logPrint(3, "RaidReq::trimDone: '%s' Trim (%p) FAILED !!!\n", request->volumeName(),
                       static_cast<void*>(request->hostReq));
    }
    request->status = failedDetail != 0 ? kStatusFailed : 0;
    request->detail = failedDetail;
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    request->complete();
}
