/*
 * Runs the I/O of a map whose rows hold one rotating parity strip beside their data strips: host
 * reads and writes, regeneration of a member's content, direct parity access and the patrol's
 * rewrite of bad sectors. A request carries its own state, page lists and journal entry, and moves
 * through a chain of short steps: a completion hands the next step to inLoop, which runs it. Host
 * requests are cut into pieces, and pieces into chunks that fit the pages granted. A piece that
 * touches or relies on parity takes its range lock first, then pages, and gives both back before
 * the next piece starts. Errors seen on the way go to failMember, evaluateState and logBadRange,
 * and the map state they leave decides how the next piece is handled.
 */
#include "raid/levels/ParityMap.h"

#include <stddef.h>
#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/volume/MapReq.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/QobIoReq.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"
#include "raid/levels/ParityEngine.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/config/RaidCfgMgr.h"

namespace {

// Status for a request that the map as a whole could not serve. The patrol repair and the direct
// parity access report an error of a member by the other status, 5.
constexpr USHORT kStatusFailed = 6;
constexpr USHORT kStatusMemberError = 5;
constexpr ULONG kSector = 512;
constexpr ULONG kPage = 4096;
// A buffer's list takes one header slot and one slot per page. With 96 slots, five lists can have
// 18 pages each, as 5 * 19 = 95; takePages does this sum.
constexpr ULONG kListSlots = 96;  // page-list slots of a parity request

// An unchecked downcast: a request that reaches this map must have been made as a Raid5Req, since
// its page lists, state and lock are fields of that type.
Raid5Req* parityReq(RaidReq* request) { return static_cast<Raid5Req*>(request); }

// Where the request's bytes start in its list: 0 for a host request; a span
// piece of a nested volume reads and writes its parent's list from there.
ULONG sglBase(RaidReq* request) { return static_cast<Raid5Req*>(request)->word; }

// Null when the engine has no memory manager. takePages then refuses, and returnPages has nothing
// to give back.
MemorySet* pagePool(RaidQob* engine) {
    return engine->memoryMgr != nullptr ? engine->memoryMgr->pagePools[kNonCachedPagePool] : nullptr;
}

// Length of one list in 32-bit words, as the member I/O calls take it: two words for each 64-bit
// slot, the header slot included. A buffer of 18 pages gives 2 * 19 = 38.
ULONG listWords(const ParityWork& work) { return 2 * (work.pagesPerBuffer + 1); }

// Sets every buffer's list to describe `bytes` from the start of its pages.
void setListLengths(RaidReq* request, ULONG bytes) {
    // Has to run again whenever the chunk size changes, as the last chunk of a range can be
    // shorter than the one before. The write window behind the buffers is not touched here;
    // windowOver fills its header itself.
    const ParityWork& work = parityWork(request);
    for (ULONG b = 0; b < work.buffers; ++b) {
        SglEntry* list = parityList(request, b);
        list->length = bytes;
        list->flags = kSglTypePageList | kSglLast;
        list->reserved[0] = list->reserved[1] = list->reserved[2] = 0;
    }
}

// The low 12 bits of a slot are masked off, so the offset counts from the start of the first page.
// Offset 5000 is byte 904 of the second page. The slots are used as addresses directly.
UCHAR* pageByte(const SglEntry* list, ULONG offset) {
    const ULONG64 page = list->pages()[offset / kPage] & ~static_cast<ULONG64>(kPage - 1);
    return reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(page)) + offset % kPage;
}

// Copies between an SGL (from a byte offset) and a buffer's pages (from a
// byte offset). Returns the bytes moved.
ULONG copySglPages(const SglEntry* sgl, ULONG sglOffset, const SglEntry* list, ULONG listOffset, ULONG bytes,
                   bool toPages) {
    // Without a list there is nothing to copy to or from, and zero bytes are reported.
    if (sgl == nullptr) {
        return 0;
    }
    SrcSglPtr cursor(sgl);
    // A nonzero result of the skip ends the copy before the first byte moves.
    if (cursor.skip(sglOffset) != 0) {
        return 0;
    }
    ULONG moved = 0;
    // One turn moves the shortest of three lengths: the rest of the host fragment, the bytes still
    // wanted and the rest of the page. Neither side has to be aligned to the other.
    while (moved < bytes) {
        cursor.advance();
        // No fragment after an advance means that the list is used up. The loop stops and the
        // count returned is short.
        if (cursor.fragmentLeft == 0) {
            break;
        }
        ULONG n = cursor.fragmentLeft < bytes - moved ? cursor.fragmentLeft : bytes - moved;
        // With listOffset 0 and 3584 bytes moved, 512 bytes are left in the page. A longer
        // fragment is split there, because the next page can lie anywhere in memory.
        const ULONG inPage = kPage - (listOffset + moved) % kPage;
        if (n > inPage) {
            n = inPage;
        }
        UCHAR* page = pageByte(list, listOffset + moved);
        auto* host = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(cursor.address));
        if (toPages) {
            memcpy(page, host, n);
        } else {
            memcpy(host, page, n);
        }
        cursor.consume(n);
        moved += n;
    }
    return moved;
}

// Both lists are walked with the same offset from a page start, so one page limit holds for source
// and destination alike.
void copyPages(const SglEntry* from, const SglEntry* to, ULONG bytes) {
    for (ULONG done = 0; done < bytes;) {
        ULONG n = kPage - done % kPage;
        if (n > bytes - done) {
            n = bytes - done;
        }
        memcpy(pageByte(to, done), pageByte(from, done), n);
        done += n;
    }
}

// Clears page by page, as neighbouring slots need not be neighbouring memory. Used where lost
// sectors count as zeros and where a buffer must add nothing to an XOR.
void zeroPages(const SglEntry* list, ULONG bytes) {
    for (ULONG done = 0; done < bytes;) {
        ULONG n = kPage - done % kPage;
        if (n > bytes - done) {
            n = bytes - done;
        }
        memset(pageByte(list, done), 0, n);
        done += n;
    }
}

// computeParity calls a completion in any case, but it has finished by the time it returns. The
// code here simply goes on after the call, so its completion has nothing to do.
void noCompletion(void*, ULONG_PTR) {}

// XOR of `count` buffers, one list stride apart from `first`, into `into`.
// The job runs over whole buffers, whose stride its page count gives; the
// bytes past a short chunk are the request's own and go nowhere.
void xorBuffers(RaidReq* request, ULONG first, ULONG count, ULONG into, ULONG) {
    // Buffers of 18 pages give 73728 bytes here, even for a chunk of one sector. The engine steps
    // from source to source by this count, so a chunk's shorter length would point it at the wrong
    // lists.
    const ULONG bytes = parityWork(request).pagesPerBuffer * kPage;
    ParityJob job{};
    job.completion = noCompletion;
    // One round with `count` sources. Callers also pass a source as the destination: with first
    // and into both 0 the sum replaces buffer 0.
    job.mode = ParityMode::Rounds;
    job.byteCount = bytes;
    job.destination = parityList(request, into);
    job.source1 = parityList(request, first);
    job.wordA = 1;
    job.wordB = count;
    job.flags = ParityFlag::ListHeaders | ParityFlag::P;
    computeParity(&job);
}

// A known bad block has a detail of its own and does not match. Callers that treat the two alike
// test for both.
bool isMediumError(USHORT detail) { return detail == QobIoDetail::MediumError; }

// Null for a map without a journal; every user checks for that or has already found an entry in
// it.
DsMgr* journalOf(const RaidMap* map) { return static_cast<const ParityMap*>(map)->journal; }

// The request's word-aligned areas carry the state and the journal entry.
DsReq* dsReqOf(RaidReq* request) { return reinterpret_cast<DsReq*>(parityReq(request)->pageList2); }
// Both structures are laid over arrays inside the request by a cast. If one outgrew its array, it
// would write over the fields that follow, so the build stops here instead.
static_assert(sizeof(DsReq) <= sizeof(Raid5Req::pageList2), "a journal entry fits its request");
static_assert(sizeof(ParityWork) <= sizeof(Raid5Req::pageList1), "the parity state fits its request");

}  // namespace

// The state is raw request memory. read, write, regenerateMember and the patrol repair zero it
// first; the steps after them rely on those zeros, for instance for `buffers`, `locked` and the
// loop.
ParityWork& parityWork(RaidReq* request) { return *reinterpret_cast<ParityWork*>(parityReq(request)->pageList1); }

// The place of a list depends on pagesPerBuffer: with 18 pages, buffer 2 starts at slot 2 * 19 =
// 38. A new grant of another size therefore moves the lists, and the old pages have to go back
// before it. An index equal to work.buffers is valid and names the write window.
SglEntry* parityList(RaidReq* request, ULONG buffer) {
    const ParityWork& work = parityWork(request);
    return reinterpret_cast<SglEntry*>(&parityReq(request)->pageList0[buffer * (work.pagesPerBuffer + 1)]);
}

// A null manager detaches the journal. The constructor calls this last, when the map's row sizes
// are set, because the journal is handed the map itself.
void ParityMap::attachJournal(DsMgr* manager) {
    journal = manager;
    if (journal != nullptr) {
        journal->setPbaOfDsRecord(this);
        journal->dsRecordValid();
    }
}

// ---- mapping

void ParityMap::mapCopy0(ULONG64 lba, LONG* member, ULONG64* memberLba) const {
    // Strips are numbered through the volume's data, and the row is that number divided by the
    // data columns. With strips of 128 blocks and three data columns, LBA 1000 is in strip 7: row
    // 2, column 1, member LBA 2 * 128 + 104 = 360.
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 s = lba / strip;
    const ULONG64 row = s / static_cast<ULONG64>(dataColumns());
    const LONG k = static_cast<LONG>(s % static_cast<ULONG64>(dataColumns()));
    *member = columnMember(row, k);
    *memberLba = row * strip + lba % strip;
}

void ParityMap::mapCopy1(ULONG64 lba, LONG* member, ULONG64* memberLba) const {
    // The parity lies at the same member LBA as the data it covers, on the row's parity member.
    // For LBA 1000 of the example in mapCopy0 that is again member LBA 360.
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 row = lba / strip / static_cast<ULONG64>(dataColumns());
    *member = rowParityMember(row);
    *memberLba = row * strip + lba % strip;
}

bool ParityMap::memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const {
    // The reverse of mapCopy0. True means that the sector holds no host data, with *lba set to 0;
    // false comes with the volume LBA. Member LBA 360 in column 1, with strips of 128 and rows of
    // 384 blocks, gives 128 + 768 + 104 = 1000.
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 row = memberLba / strip;
    const LONG p = rowParityMember(row);
    if (member == p) {
        *lba = 0;
        return true;
    }
    LONG column = -1;
    // The column is found by asking columnMember for each one, so this stays right for whatever
    // rotation that function uses.
    for (LONG k = 0; k < dataColumns(); ++k) {
        if (columnMember(row, k) == member) {
            column = k;
            break;
        }
    }
    // A member that holds neither parity nor a data column of the row is answered like parity: no
    // volume address belongs to it.
    if (column < 0) {
        *lba = 0;
        return true;
    }
    *lba = static_cast<ULONG64>(column) * strip + row * volumeRowBlocks() + memberLba % strip;
    return false;
}

void ParityMap::getRebuildUnit(ULONG* bytes, ULONG* count) const {
    // One strip at a time, but at least 128 KiB: strips of 64 KiB give 128 KiB, strips of 256 KiB
    // stay 256 KiB.
    const ULONG strip = static_cast<ULONG>(stripBytes);
    *bytes = strip > 0x20000 ? strip : 0x20000;
    *count = 1;
}

// ---- state

void ParityMap::evaluateState() {
    // While a member's disk is locked the state is left as it is, whatever the other members look
    // like. The next call after the lock decides.
    for (LONG i = 0; i < memberCount; ++i) {
        const Disk* disk = members[i].disk;
        if (disk != nullptr && (disk->flags & RaidMapDiskFlag::Locked) != 0) {
            return;
        }
    }
    LONG missing = 0;
    // A member counts as missing when it is marked failed, has no disk, or its disk is marked
    // failed or not usable. The first one found becomes failedMember, so with several missing it
    // is the lowest index.
    for (LONG i = 0; i < memberCount; ++i) {
        const Disk* disk = members[i].disk;
        if (members[i].failed != 0 || disk == nullptr ||
            (disk->flags & (RaidMapDiskFlag::Failed | RaidMapDiskFlag::Usable)) != RaidMapDiskFlag::Usable) {
            ++missing;
            if (failedMember < 0 || failedMember >= memberCount || missing == 1) {
                failedMember = i;
            }
        }
    }
    // A failed map stays failed here, even if its members look complete again.
    if (state == kRaidMapFailed) {
        return;
    }
    // After a dirty shutdown the parity was not repaired: a missing member
    // cannot be rebuilt from it, so losing one fails the volume instead of
    // serving stale sectors.
    if (missing > 0 && dirtyShutdownSeen()) {
        state = kRaidMapFailed;
        return;
    }
    // With no member missing the state is not changed, so this function does not lead back from
    // degraded to normal. An uninitialised map that loses one member becomes degraded like any
    // other.
    if (missing == 1) {
        state = kRaidMapDegraded;
    } else if (missing > 1) {
        state = kRaidMapFailed;
    }
}

bool ParityMap::dirtyShutdownSeen() const {
    // Answers false when there is no volume or configuration to ask, and for the crash-dump
    // instance. Otherwise the configuration's RebuildParity flag tells that the parity still waits
    // for its repair.
    const RaidQob* engine = this->engine();
    if (raidDev == nullptr || raidDev->volume == nullptr || raidDev->config == nullptr ||
        (engine != nullptr && engine->crashdumpInstance())) {
        return false;
    }
    return (raidDev->config->flags & CfgRaidDevFlag::RebuildParity) != 0;
}

// Marks one member as failed; a repeated call for the same member changes nothing. Most callers
// run evaluateState next, which derives the map's state from these marks.
void ParityMap::failMember(LONG member) {
    if (member < 0 || member >= memberCount) {
        return;
    }
    if (members[member].failed == 0 && state != kRaidMapFailed) {
        // A different member lost on a degraded map takes the last redundancy, so the map fails at
        // once without going through setMemberFailed.
        if (state == kRaidMapDegraded && failedMember != member) {
            members[member].failed = 1;
            state = kRaidMapFailed;
            return;
        }
        setMemberFailed(member);
    }
    members[member].failed = 1;
}

// Records member sectors as lost, so that later reads can report them. A zero count is turned away
// because the range is inclusive: first + 0 - 1 would end before it begins.
void ParityMap::logBadRange(const RaidReq* request, LONG member, ULONG64 memberLba, ULONG blocks) {
    if (member < 0 || member >= memberCount || blocks == 0) {
        return;
    }
    Disk* disk = members[member].disk;
    if (disk == nullptr) {
        return;
    }
    // Member LBAs in this code count from the map's own start on the disk. The log holds disk
    // addresses, so the map start, the row base and the level's bias are added.
    const ULONG64 first = request->mapStart + request->rowBase + levelLbaBias + memberLba;
    const ULONG64 last = first + blocks - 1;
    host::logPrint(3, "ParityMap::logBadRange: '%s' member %d blocks %llx..%llx lost\n", volumeName != nullptr ? volumeName : "",
                   static_cast<int>(member), static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(last));
    // An engine with its own bad-block routine takes the range over completely; the log below is
    // then not touched.
    if (engine()->addBadBlocks != nullptr) {
        engine()->addBadBlocks(engine(), disk, first, last);
        return;
    }
    BbmLogMgr* log = disk->getBbmLogMgr();
    if (log == nullptr || disk->badBlocks == nullptr) {
        return;
    }
    // The log sets `store` when its change has to reach the disk. The metadata is then written
    // through the array that owns the disk, found by the disk's serial; without such a record the
    // entry stays in memory.
    bool store = false;
    log->addInterval(reinterpret_cast<BbmTree*>(disk->badBlocks), first, last, true, &store);
    if (store && engine()->raidCfgMgr != nullptr) {
        CfgDisk* record = engine()->raidCfgMgr->findCfgDiskBySerial(disk->serial);
        if (record != nullptr && record->array != nullptr && record->array->mpbMgr != nullptr) {
            record->array->mpbMgr->storeMpb(kMpbStoreConfigChange);
        }
    }
}

// ---- helpers

void ParityMap::inLoop(Raid5Req* request, QobEventCallback step, ULONG_PTR word) {
    // Runs the steps of a request one after another instead of nested. A member request that
    // completes inside its own start call only leaves its next step here and returns, so the stack
    // does not grow with the number of pieces. The first caller becomes the one that runs the
    // loop.
    ParityLoop& loop = parityWork(request).loop;
    loop.next = step;
    loop.nextWord = word;
    if (loop.running != 0) {
        // Called inline from the step the loop runs: it goes on once that
        // step has returned.
        return;
    }
    loop.running = 1;
    for (;;) {
        // The end is looked at before the next step, so once a step has finished the request no
        // further step of it runs.
        if (loop.endDue != 0) {
            // Nothing of the request is touched once it is handed back.
            const UCHAR end = loop.endDue;
            // The loop lives in the request, so its fields are cleared before the hand-over and
            // not after it.
            loop.endDue = 0;
            loop.running = 0;
            // 1 comes from endRequest and completes the request on this stack. The other value, 2,
            // comes from patrolFixEnd and sends the completion through the event queue.
            if (end == 1) {
                request->complete();
            } else {
                request->engine->eventQueue().post(request->completion);
            }
            return;
        }
        const QobEventCallback next = loop.next;
        if (next == nullptr) {
            // Waiting for a member request, a lock or pages: their
            // completion starts the loop again.
            loop.running = 0;
            return;
        }
        // Cleared before the call, so that a step which only starts I/O leaves it null and the
        // loop stops. A step whose I/O is done already has set it again by the time it returns.
        loop.next = nullptr;
        next(request, loop.nextWord);
    }
}

// Inside a running loop the completion is only noted, because the loop still reads its fields in
// the request after the step returns. Outside of one the request is completed directly.
void ParityMap::endRequest(Raid5Req* request) {
    ParityLoop& loop = parityWork(request).loop;
    if (loop.running != 0) {
        loop.endDue = 1;
        return;
    }
    request->complete();
}

// Ends a request through the event queue, so its completion does not run inside the caller.
// Despite its name it also carries success: patrolFixEnd passes status 0 when all went well.
void ParityMap::failPosted(RaidReq* request, USHORT status, USHORT detail) {
    request->status = status;
    request->detail = detail;
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    request->engine->eventQueue().post(request->completion);
}

bool ParityMap::columnCoverage(const RaidReq* request, const ParityWork& work, LONG column, ULONG64* first,
                               ULONG64* last) const {
    (void)request;
    // Gives the part of one column that the current piece covers, as inclusive block offsets
    // inside the strip, or false for none. With strips of 128 blocks, a piece of LBAs 100 to 199
    // in row 0 covers 100..127 of column 0, 0..71 of column 1 and nothing of column 2. The piece
    // must not be empty, as its last block is a + blocks - 1.
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 a = work.pieceLba;
    const ULONG64 e = a + work.pieceBlocks - 1;
    const ULONG64 start = work.row * volumeRowBlocks() + static_cast<ULONG64>(column) * strip;
    const ULONG64 end = start + strip - 1;
    if (e < start || a > end) {
        return false;
    }
    *first = (a > start ? a : start) - start;
    *last = (e < end ? e : end) - start;
    return true;
}

// Length of the piece that starts at LBA a, in bytes. With strips of 128 blocks and three data
// columns, a = 100 can run 284 blocks to the end of the row in a reconstruct-write, but only 28 to
// the end of the strip with the other methods or on a degraded map.
ULONG ParityMap::pieceBytes(ParityMethod method, ULONG64 a, ULONG bytes) const {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    ULONG64 limit = 0;
    if (method == ParityMethod::ReconstructWrite && state != kRaidMapDegraded) {
        // To the end of the row.
        const ULONG64 rowBlocks = volumeRowBlocks();
        limit = (rowBlocks - a % rowBlocks) * kSector;
    } else {
        limit = (strip - a % strip) * kSector;
    }
    if (method == ParityMethod::ReadModifyWrite && state == kRaidMapDegraded) {
        // One partial-parity entry per piece: the piece fits one chunk of
        // its four buffers.
        const MemorySet* pool = pagePool(engine());
        ULONG pages = kListSlots / 4 - 1;
        if (pool != nullptr && pool->totalPages / 4 < pages) {
            pages = pool->totalPages / 4;
        }
        if (pages != 0 && limit > pages * kPage) {
            limit = pages * kPage;
        }
    }
    // The volume's transfer limit holds for a piece too, so a long row is written in several
    // pieces.
    if (limit > maxTransferBytes) {
        limit = maxTransferBytes;
    }
    return bytes < limit ? bytes : static_cast<ULONG>(limit);
}

// Asks for the pages of `buffers` equal buffers. False means that nothing was taken and `granted`
// will not run, so the caller has to end the request or piece itself. On true the work continues
// in `granted`, and the caller must not go on by itself.
bool ParityMap::takePages(Raid5Req* request, ULONG buffers, ULONG blocks, QobEventCallback granted) {
    ParityWork& work = parityWork(request);
    MemorySet* pool = pagePool(engine());
    if (pool == nullptr || buffers == 0) {
        return false;
    }
    // Rounded up to whole pages: 9 blocks are 4608 bytes and need 2 pages. Getting fewer pages
    // than the range needs is no failure, since the chunk loops go over the range in steps of what
    // was granted.
    ULONG pages = (blocks * kSector + kPage - 1) / kPage;
    // One list more than the buffers: the window a data write goes out by.
    const ULONG bySlots = kListSlots / (buffers + 1) - 1;
    // A request for more than the pool owns could not be met even with all pages free, so the size
    // is cut to the pool's share per buffer.
    const ULONG byPool = pool->totalPages / buffers;
    if (pages > bySlots) {
        pages = bySlots;
    }
    if (pages > byPool) {
        pages = byPool;
    }
    if (pages == 0) {
        return false;
    }
    // Set before the pool is asked, because the grant callback finds the lists through these two
    // fields.
    work.pagesPerBuffer = pages;
    work.buffers = static_cast<UCHAR>(buffers);
    request->pageRequest.heldPages = nullptr;
    request->pageRequest.pageCount = static_cast<LONG>(pages * buffers);
    request->pageRequest.grant = {granted, request, 0};
    if (pool->getFreeMemoryBlocks(&request->pageRequest, true, false) == MemoryGrant::Refused) {
        // Without buffers returnPages does nothing, so the error path can call it without handing
        // back pages that never came.
        request->pageRequest.pageCount = 0;
        work.buffers = 0;
        return false;
    }
    return true;
}

namespace {

// Deals the granted pages out to the slots of the buffers' lists. All grant callbacks here call it
// first, as the lists hold no valid addresses before.
void placePages(RaidReq* request) {
    ParityWork& work = parityWork(request);
    MemoryPageListEntry entries[8];
    for (ULONG b = 0; b < work.buffers; ++b) {
        entries[b] = {parityList(request, b)->pages(), work.pagesPerBuffer};
    }
    parityReq(request)->pageRequest.fillPageLists(entries, work.buffers);
}

}  // namespace

// Gives the buffers' pages back as one chain, linked through the pages' own memory. It clears
// work.buffers, so a second call does nothing; the cleanup paths rely on this and call it without
// asking whether pages are held. The content of the buffers is gone afterwards.
void ParityMap::returnPages(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    MemorySet* pool = pagePool(engine());
    if (pool == nullptr || work.buffers == 0) {
        return;
    }
    UCHAR* head = nullptr;
    LONG total = 0;
    // Walked from the last page to the first, because each page is put at the head: the finished
    // chain begins with the first page of buffer 0.
    for (LONG b = static_cast<LONG>(work.buffers) - 1; b >= 0; --b) {
        ULONG64* slots = parityList(request, static_cast<ULONG>(b))->pages();
        for (LONG p = static_cast<LONG>(work.pagesPerBuffer) - 1; p >= 0; --p) {
            auto* page = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(slots[p] & ~static_cast<ULONG64>(kPage - 1)));
            // An empty slot is passed over and not counted, so pageCount matches the length of the
            // chain.
            if (page == nullptr) {
                continue;
            }
            slots[p] = 0;
            setNextPage(page, head);
            head = page;
            ++total;
        }
    }
    work.buffers = 0;
    request->pageRequest.heldPages = head;
    request->pageRequest.pageCount = total;
    if (total != 0) {
        pool->releaseMemoryBlocks(&request->pageRequest, nullptr);
    }
}

// ---- read

// A read of a map with all its members goes to them in one go. Once a
// member is missing, or a member read failed, the request is read again
// strip by strip through the request's pages: each strip from its member,
// or rebuilt from the others under the parity lock of its range.
void ParityMap::read(RaidReq* request) {
    if (state == kRaidMapFailed) {
        failPosted(request, kStatusFailed, QobIoDetail::MediumError);
        return;
    }
    ParityWork& work = parityWork(request);
    // Clears the loop as well, which is right only here at the start, when no step of the request
    // is running.
    memset(&work, 0, sizeof(work));
    work.reading = 1;
    if (request->multi != 0 && request->sgl == nullptr) {
        request->getSglPrefix();
    }
    // The direct path hands the request's list to the members from its beginning. A request whose
    // bytes start further in therefore takes the piecewise path, which copies at an offset.
    if (state == kRaidMapDegraded || sglBase(request) != 0) {
        startCarefulRead(parityReq(request));
        return;
    }
    // The whole range goes out as one request that is split over the members. No lock is taken, as
    // nothing is rebuilt from parity here.
    request->mapReqs[0].startIo(QobIoCmd::Read, kRaidMapFunctionCopy0, request->rowOffset, request->bytes,
                                request->sgl, static_cast<LONG>(request->sglLength), readReply);
}

void ParityMap::readReply(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    MapReq& mapReq = request->mapReqs[0];
    if (mapReq.failedList == nullptr && mapReq.failedCount == 0) {
        request->status = 0;
        request->detail = map->memberFailedDetail();
        request->flags |= kRaidReqReplyDue | kRaidReqDone;
        request->complete();
        return;
    }
    // A read error that is no medium error counts against its disk: close
    // together with another one it fails the member; alone it is forgotten
    // in time. Which members failed is then learnt again strip by strip.
    for (MemberDiskReq* mdr = mapReq.failedList; mdr != nullptr; mdr = mdr->next) {
        const USHORT detail = mdr->request.detail;
        const LONG member = mdr->memberIndex;
        if (detail == QobIoDetail::MediumError || detail == QobIoDetail::KnownBadBlock || member < 0 ||
            member >= map->memberCount || !map->memberHealthy(member)) {
            continue;
        }
        // countReadRetryError both records the error and tells whether the disk has had too many,
        // so it must be called once per failed read.
        if (map->members[member].disk->countReadRetryError()) {
            map->failMember(member);
            map->evaluateState();
        }
    }
    // The old results are dropped before the second try. Otherwise the piecewise read would find
    // them and take them for its own.
    request->freeMemberDiskReqs();
    request->failedMembers.clear();
    map->startCarefulRead(parityReq(request));
}

void ParityMap::startCarefulRead(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    // The request starts over from its first block, with everything before the loop cleared. The
    // repair member needs its own "none" value, because 0 is a valid member index.
    memset(&work, 0, offsetof(ParityWork, loop));
    work.reading = 1;
    work.repairMember = kParityNoMember;
    nextReadPiece(request);
}

// Each piece takes its lock (when it is rebuilt) before its pages, as every
// write does: a request never holds pages while it waits for a lock.
void ParityMap::nextReadPiece(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    returnPages(request);
    if (work.locked != 0) {
        work.locked = 0;
        lockSet.release(&request->lbaLock2);
    }
    // On the first call both values are 0, so the read begins at block 0. Later this steps over
    // the piece just done; clearing the length keeps it from being counted twice.
    work.pieceStart += work.pieceBlocks;
    work.pieceBlocks = 0;
    const ULONG totalBlocks = request->bytes / kSector;
    if (work.pieceStart >= totalBlocks || work.failStatus != 0 || state == kRaidMapFailed) {
        finishRead(request);
        return;
    }
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 a = request->rowOffset + work.pieceStart;
    // A piece ends with its strip, so it has one member to read from and one range to rebuild.
    ULONG blocks = static_cast<ULONG>(strip - a % strip);
    if (blocks > totalBlocks - work.pieceStart) {
        blocks = totalBlocks - work.pieceStart;
    }
    // What one buffer of the rebuild holds.
    const MemorySet* pool = pagePool(engine());
    // The same sum as in takePages for memberCount - 1 buffers and the window. With four members
    // it gives 96 / 4 - 1 = 23 pages, or 184 blocks. The piece must fit one grant, because
    // piecePagesGranted reads all of it at once.
    ULONG pages = kListSlots / static_cast<ULONG>(memberCount) - 1;
    if (pool != nullptr && pool->totalPages / static_cast<ULONG>(memberCount - 1) < pages) {
        pages = pool->totalPages / static_cast<ULONG>(memberCount - 1);
    }
    if (pages != 0 && blocks > pages * (kPage / kSector)) {
        blocks = pages * (kPage / kSector);
    }
    work.pieceBlocks = blocks;
    LONG member = 0;
    ULONG64 memberLba = 0;
    mapCopy0(a, &member, &memberLba);
    work.dataMember = static_cast<UCHAR>(member);
    work.rangeStart = memberLba;
    // A read piece is range and chunk in one, so the rebuild steps can use the range fields
    // without a chunk loop.
    work.rangeBlocks = blocks;
    work.chunkStart = 0;
    work.chunkBlocks = blocks;
    // For a member known to be missing no read is tried. The detail Generic keeps the rebuilt data
    // from being written back later.
    if (members[member].failed != 0 || !memberHealthy(member)) {
        startReconstruct(request, member, QobIoDetail::Generic);
        return;
    }
    // Buffer 0 would do for a plain read, but the piece asks for the same layout as a rebuild, so
    // both share one grant callback.
    if (!takePages(request, static_cast<ULONG>(memberCount - 1), blocks, piecePagesGranted)) {
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::OutOfResources;
        finishRead(request);
    }
}

void ParityMap::piecePagesGranted(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    placePages(request);
    setListLengths(request, work.pieceBlocks * kSector);
    // One callback for two paths: startReconstruct has set repairMember when the piece is rebuilt
    // from the others; otherwise the strip is read from its own member.
    if (work.repairMember != kParityNoMember) {
        map->reconstructPiece(request);
        return;
    }
    request->mapReqs[1].startOneMemberIo(QobIoCmd::Read, work.dataMember, work.rangeStart, work.pieceBlocks * kSector,
                                         parityList(request, 0), static_cast<LONG>(listWords(work)), pieceReadDone,
                                         request);
}

namespace {

void copyPieceToHost(RaidReq* request) {
    const ParityWork& work = parityWork(request);
    // A verify only asks whether the sectors can be read. The data stays in the pages and the
    // host's list is left alone.
    const bool verify = request->hostReq != nullptr && (request->hostReq->requestFlags & QobIoFlag::Verify) != 0;
    if (!verify) {
        copySglPages(request->sgl, sglBase(request) + work.pieceStart * kSector, parityList(request, 0), 0,
                     work.pieceBlocks * kSector, false);
    }
}

}  // namespace

// The member completions in this file follow this pattern: they do no work themselves, but name
// the step that looks at the result and leave it to inLoop.
void ParityMap::pieceReadDone(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterPieceRead, word);
}

void ParityMap::afterPieceRead(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    MapReq& reads = request->mapReqs[1];
    if (reads.failedList == nullptr && reads.failedCount == 0) {
        copyPieceToHost(request);
        map->nextReadPiece(request);
        return;
    }
    // A failure can be counted without an entry in the failed list. The detail is unknown then,
    // and Generic sends the piece down the path for errors that are not medium errors.
    const USHORT detail = reads.failedList != nullptr ? reads.failedList->request.detail : QobIoDetail::Generic;
    reads.freeMemberDiskReqs(&reads.failedList);
    request->failedMembers.clear();
    map->returnPages(request);
    map->startReconstruct(request, work.dataMember, detail);
}

// The piece's member failed (or is missing): rebuild its range from the
// other members, unless nothing may be rebuilt.
void ParityMap::startReconstruct(Raid5Req* request, LONG member, USHORT detail) {
    ParityWork& work = parityWork(request);
    if (detail == QobIoDetail::KnownBadBlock) {
        // Its data was lost before: the log says so until a write.
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::KnownBadBlock;
        finishRead(request);
        return;
    }
    const bool missing = members[member].failed != 0 || !memberHealthy(member);
    // On a degraded map the strips of the remaining members have no second source. With member 2
    // missing, a read error on member 0 cannot be made good from the rest.
    const bool survivorOfDegraded = state == kRaidMapDegraded && member != failedMember && !missing;
    if (state == kRaidMapUninitialised || survivorOfDegraded) {
        // No parity to trust (uninitialised), or the only redundancy is
        // already spent: the range is lost, and says so. One bad sector does
        // not fail the volume.
        if (isMediumError(detail) || state == kRaidMapUninitialised) {
            logBadRange(request, member, work.rangeStart, work.rangeBlocks);
        } else {
            failMember(member);
            evaluateState();
        }
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::MediumError;
        finishRead(request);
        return;
    }
    // The order of the tests matters: countReadRetryError records an error, so it is asked only
    // for a real read failure of a present member. The piece is rebuilt either way.
    if (!isMediumError(detail) && !missing && members[member].disk != nullptr &&
        members[member].disk->countReadRetryError()) {
        // Read errors that come close together: the member leaves the
        // array. A lone one is served from the others and forgotten in time.
        failMember(member);
        evaluateState();
    }
    work.repairMember = static_cast<UCHAR>(member);
    work.repairDetail = static_cast<UCHAR>(detail);
    work.locked = 0;
    // Nothing may change the other members' sectors while they are XORed.
    if (!request->lockPhysRange(work.rangeStart, work.rangeStart + work.rangeBlocks - 1, reconstructLocked, request,
                                0) ||
        !lockSet.acquire(&request->lbaLock2, true)) {
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::MediumError;
        finishRead(request);
    }
}

void ParityMap::reconstructLocked(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    // Set only once the lock is really held. The cleanup paths release by this mark, so a request
    // that fails before this point does not release a lock it does not own.
    work.locked = 1;
    if (!map->takePages(request, static_cast<ULONG>(map->memberCount - 1), work.rangeBlocks, piecePagesGranted)) {
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::OutOfResources;
        map->finishRead(request);
    }
}

void ParityMap::reconstructPiece(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    ParityMap* map = this;
    work.cursor = 0;
    // Reads the range from all members but the one being rebuilt, the parity's among them, into
    // buffers 0 to memberCount - 2. The cursor is kept in the request because the call takes its
    // address.
    request->mapReqs[1].startMultiMemberIo(QobIoCmd::Read, &work.cursor, static_cast<ULONG>(map->memberCount - 1),
                                           work.repairMember, -1, -1, work.rangeStart, work.rangeBlocks * kSector,
                                           parityList(request, 0), static_cast<LONG>(listWords(work)),
                                           reconstructReadDone, request);
}

void ParityMap::reconstructReadDone(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterReconstructRead, word);
}

void ParityMap::afterReconstructRead(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    MapReq& reads = request->mapReqs[1];
    if (reads.failedList != nullptr || reads.failedCount != 0) {
        // A second member failed over the same sectors: they are lost.
        for (MemberDiskReq* mdr = reads.failedList; mdr != nullptr; mdr = mdr->next) {
            // Unreadable sectors alone do not cost the second member its place in the array; an
            // error of another kind does.
            if (!isMediumError(mdr->request.detail) && mdr->request.detail != QobIoDetail::KnownBadBlock) {
                map->failMember(mdr->memberIndex);
            }
        }
        reads.freeMemberDiskReqs(&reads.failedList);
        request->failedMembers.clear();
        // The range is logged against the member that was to be rebuilt, as it is that member's
        // data the host asked for and cannot get.
        map->logBadRange(request, work.repairMember, work.rangeStart, work.rangeBlocks);
        map->evaluateState();
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::MediumError;
        map->finishRead(request);
        return;
    }
    const ULONG bytes = work.rangeBlocks * kSector;
    // In a row the XOR of all strips is zero, so the XOR of the others is the one left out. With
    // four members, buffers 0 to 2 are summed into buffer 0.
    xorBuffers(request, 0, static_cast<ULONG>(map->memberCount - 1), 0, bytes);
    // The host gets its data before the rewrite is tried, so a rewrite that fails does not spoil
    // the read.
    copyPieceToHost(request);
    // A medium error on a whole map is written back from the rebuilt data.
    if (map->state == kRaidMapNormal && isMediumError(work.repairDetail)) {
        request->mapReqs[1].startOneMemberIo(QobIoCmd::Write, work.repairMember, work.rangeStart, bytes,
                                             parityList(request, 0), static_cast<LONG>(listWords(work)),
                                             reconstructRewritten, request);
        return;
    }
    // No write was needed, and the word 0 says so to the next step. The loop is running here, so
    // this only sets that step.
    reconstructRewritten(request, 0);
}

void ParityMap::reconstructRewritten(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterReconstructRewrite, word);
}

void ParityMap::afterReconstructRewrite(void* argument, ULONG_PTR mapReqWord) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    // A nonzero word means that a rewrite was started and its result has to be looked at.
    if (mapReqWord != 0) {
        MapReq& writes = request->mapReqs[1];
        if (writes.failedList != nullptr) {
            // The sector cannot take the rewrite: the member goes.
            map->failMember(work.repairMember);
            map->evaluateState();
            writes.freeMemberDiskReqs(&writes.failedList);
            request->failedMembers.clear();
        }
    }
    // Without this, piecePagesGranted would take the next piece for a rebuild too, although its
    // member may be readable.
    work.repairMember = kParityNoMember;
    map->nextReadPiece(request);
}

void ParityMap::finishRead(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    // Reached with or without pages and lock, from early errors as well as from the normal end.
    // Both releases do nothing when there is nothing to give back.
    returnPages(request);
    if (work.locked != 0) {
        work.locked = 0;
        lockSet.release(&request->lbaLock2);
    }
    request->freeMemberDiskReqs();
    request->failedMembers.clear();
    // A failed map outranks whatever the pieces found: even if the copied pieces were good, the
    // request reports failure.
    if (state == kRaidMapFailed) {
        request->status = kStatusFailed;
        request->detail = QobIoDetail::MediumError;
    } else if (work.failStatus != 0) {
        request->status = work.failStatus;
        request->detail = work.failDetail;
    } else {
        request->status = 0;
        request->detail = memberFailedDetail();
    }
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    endRequest(request);
}

// ---- write

// A write goes piece by piece - one strip (read-modify-write, degraded) or
// one row (reconstruct-write) under one parity lock - over the host's own
// list, which is only ever read at offsets: no piece needs a list of its
// own, however finely the host's buffer is cut.
void ParityMap::write(RaidReq* request, ULONG) {
    if (state == kRaidMapFailed) {
        failPosted(request, kStatusFailed, QobIoDetail::MediumError);
        return;
    }
    ParityWork& work = parityWork(request);
    // Also gives the first call of startPiece its start: pieceStart and pieceBlocks are both 0, so
    // the first piece begins at block 0.
    memset(&work, 0, sizeof(work));
    if (request->multi != 0 && request->sgl == nullptr) {
        request->getSglPrefix();
    }
    startPiece(parityReq(request));
}

void ParityMap::startPiece(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    const ULONG pieceStart = work.pieceStart + work.pieceBlocks;
    const USHORT failStatus = work.failStatus;
    const USHORT failDetail = work.failDetail;
    // Everything before the loop is wiped for the new piece, except for the position and the first
    // error, which are carried over. The loop itself must survive, because this function usually
    // runs as part of a step the loop has called.
    memset(&work, 0, offsetof(ParityWork, loop));
    work.pieceStart = pieceStart;
    work.failStatus = failStatus;
    work.failDetail = failDetail;
    const ULONG totalBlocks = request->bytes / kSector;
    // An error in one piece ends the whole write; the pieces after it are not started.
    if (pieceStart >= totalBlocks || failStatus != 0 || state == kRaidMapFailed) {
        finishWrite(request);
        return;
    }
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 a = request->rowOffset + pieceStart;
    const ULONG left = (totalBlocks - pieceStart) * kSector;
    work.pieceLba = a;
    work.row = a / strip / static_cast<ULONG64>(dataColumns());
    work.parityMember = static_cast<UCHAR>(rowParityMember(work.row));
    LONG member = 0;
    ULONG64 memberLba = 0;
    mapCopy0(a, &member, &memberLba);
    work.dataMember = static_cast<UCHAR>(member);
    work.excluded = kParityNoMember;
    work.repairMember = kParityNoMember;

    // The default also serves an uninitialised map: its old parity means nothing, so the new one
    // is made from all data columns instead of being updated.
    ParityMethod method = ParityMethod::ReconstructWrite;
    if (state == kRaidMapNormal) {
        method = normalMethod(a, left);
    } else if (state == kRaidMapDegraded) {
        // Three cases with one member missing. If it held the row's parity, only data is written.
        // If it is the target, the parity is made from the other columns and the new data. If it
        // is another column, old parity and old data are updated, as the row cannot be read in
        // full.
        if (failedMember == work.parityMember) {
            method = ParityMethod::DataOnly;
        } else if (failedMember == member) {
            method = ParityMethod::ReconstructWrite;
            work.excluded = static_cast<UCHAR>(failedMember);
        } else {
            method = ParityMethod::ReadModifyWrite;
        }
    }
    work.method = static_cast<UCHAR>(method);
    // pieceBytes depends on the method and the state, so it can only be asked after the method is
    // chosen.
    work.pieceBlocks = pieceBytes(method, a, left) / kSector;
    const ULONG64 e = a + work.pieceBlocks - 1;
    ULONG64 lo = 0;
    ULONG64 hi = strip - 1;
    // Inside one strip the range is just the blocks written: LBAs 10 to 19 with strips of 128 give
    // offsets 10..19. A piece that crosses a strip border takes the whole strip: LBAs 100 to 199
    // touch 100..127 of one column and 0..71 of the next, so offsets 0..127 are locked.
    if (a / strip == e / strip) {
        lo = a % strip;
        hi = e % strip;
    }
    work.rangeStart = work.row * strip + lo;
    work.rangeBlocks = static_cast<ULONG>(hi - lo + 1);
    // The range covers the row's parity sectors, so two writes to different columns at the same
    // offsets wait for each other. Without that, both could update the same old parity and one
    // change would be lost.
    if (!request->lockPhysRange(work.rangeStart, work.rangeStart + work.rangeBlocks - 1, writeLocked, request, 0) ||
        !lockSet.acquire(&request->lbaLock2, true)) {
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::InvalidRequest;
        finishWrite(request);
    }
}

void ParityMap::writeLocked(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    work.locked = 1;
    DsMgr* journal = journalOf(map);
    const auto method = static_cast<ParityMethod>(work.method);
    // A data-only write leaves no parity to fall out of step with its data, so it needs no entry.
    if (journal != nullptr && method != ParityMethod::DataOnly) {
        // `logged` walks through the states of such an entry: 0 for none, 1 for due, 2 for queued,
        // 3 for on disk. computeChunk and afterJournal use it to find where they left off.
        if (map->state == kRaidMapDegraded &&
            (method == ParityMethod::ReadModifyWrite || work.excluded != kParityNoMember)) {
            // The partial parity goes to the log once it is known: what the
            // missing member holds cannot be taken from a row record. A
            // write of the missing member's own strip logs its new parity.
            work.logged = 1;
            journalReady(request, 0);
            return;
        }
        work.journaled = 1;
        DsReq* entry = dsReqOf(request);
        // The piece waits here for the journal: journalReady is the entry's completion event, and
        // no data or parity write is started before it has run. `journaled` makes endPiece take
        // the entry out again.
        entry->init(request, QobEvent{journalReady, request, 0});
        entry->row = DsMgr::rowOf(request, work.pieceLba);
        journal->addDirtyEntry(entry);
        return;
    }
    journalReady(request, 0);
}

void ParityMap::journalReady(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterJournal, word);
}

void ParityMap::afterJournal(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    // This step runs up to twice for a chunk with partial parity. The second time the pages are
    // filled and the journal write is done, so it must not ask for pages again.
    if (work.logged == 2) {
        // The partial parity is on disk: the chunk goes on.
        work.logged = 3;
        map->computeChunk(request);
        return;
    }
    // Read-modify-write (and a data-only write): old data, old parity, new
    // data and the partial parity; reconstruct-write: every column, the
    // parity and a spare for a rebuild.
    const auto method = static_cast<ParityMethod>(work.method);
    // With four members a reconstruct-write has five buffers: 0 to 2 for the data columns, 3 for
    // the parity and 4 as the spare. The lists then have 96 / 6 - 1 = 15 pages each, against 18
    // with four buffers.
    const ULONG buffers = method == ParityMethod::ReconstructWrite ? static_cast<ULONG>(map->memberCount + 1) : 4u;
    if (!map->takePages(request, buffers, work.rangeBlocks, pagesGranted)) {
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::OutOfResources;
        map->endPiece(request);
    }
}

void ParityMap::pagesGranted(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    // Also the callback when afterChunkReads lays the buffers out anew. startChunk goes on at
    // chunkStart, so chunks already written are not repeated.
    placePages(request);
    static_cast<ParityMap*>(request->map)->startChunk(request);
}

void ParityMap::startChunk(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    // A range of 256 blocks with 18 pages per buffer goes in two chunks, 144 blocks and then 112.
    const ULONG perChunk = work.pagesPerBuffer * (kPage / kSector);
    ULONG blocks = work.rangeBlocks - work.chunkStart;
    if (blocks > perChunk) {
        blocks = perChunk;
    }
    work.chunkBlocks = blocks;
    work.repairMember = kParityNoMember;
    const ULONG bytes = blocks * kSector;
    setListLengths(request, bytes);
    const ULONG64 memberLba = work.rangeStart + work.chunkStart;
    const auto method = static_cast<ParityMethod>(work.method);
    // The parity member is missing, so no old content is needed and the chunk goes straight to its
    // copy.
    if (method == ParityMethod::DataOnly) {
        computeChunk(request);
        return;
    }
    if (method == ParityMethod::ReadModifyWrite) {
        // Set to 2 before the first read is started. That read may complete inside its start call,
        // and the count must not reach zero before the second one is done.
        work.pending = 2;
        request->mapReqs[1].startOneMemberIo(QobIoCmd::Read, work.dataMember, memberLba, bytes, parityList(request, 0),
                                             static_cast<LONG>(listWords(work)), chunkReadDone, request);
        request->mapReqs[2].startOneMemberIo(QobIoCmd::Read, work.parityMember, memberLba, bytes,
                                             parityList(request, 1), static_cast<LONG>(listWords(work)),
                                             chunkReadDone, request);
        return;
    }
    // Reconstruct-write: a chunk whose columns the host covers whole needs
    // no reads at all.
    bool whole = true;
    // Offset of the chunk inside its strip. It is the same in all columns, so it can be compared
    // directly with what columnCoverage returns.
    const ULONG64 lo = work.rangeStart % static_cast<ULONG64>(stripBlocks) + work.chunkStart;
    const ULONG64 hi = lo + blocks - 1;
    // One column that the host does not cover over the full chunk is enough to need the reads; the
    // parity must include that column's old sectors.
    for (LONG k = 0; k < dataColumns() && whole; ++k) {
        ULONG64 first = 0;
        ULONG64 last = 0;
        if (!columnCoverage(request, work, k, &first, &last) || first > lo || last < hi) {
            whole = false;
        }
    }
    if (whole) {
        computeChunk(request);
        return;
    }
    work.pending = 1;
    work.cursor = 0;
    // All data columns, less the excluded one. That member's strip is not read: it is missing or
    // could not be read, and the host brings its sectors for this range.
    const ULONG count = static_cast<ULONG>(dataColumns() - (work.excluded != kParityNoMember ? 1 : 0));
    request->mapReqs[1].startMultiMemberIo(QobIoCmd::Read, &work.cursor, count, work.parityMember,
                                           work.excluded == kParityNoMember ? -1 : work.excluded, -1, memberLba,
                                           bytes, parityList(request, 0), static_cast<LONG>(listWords(work)),
                                           chunkReadDone, request);
}

namespace {

// The buffer of data column k in a reconstruct-write: the columns read, in
// member order, then the one left out.
ULONG columnBuffer(const ParityMap* map, const ParityWork& work, LONG column) {
    // The excluded column gets the last data buffer and the others move up. With three data
    // columns and column 1 excluded, column 0 is in buffer 0, column 2 in buffer 1 and column 1 in
    // buffer 2.
    const LONG member = map->columnMember(work.row, column);
    if (work.excluded != kParityNoMember && member == work.excluded) {
        return static_cast<ULONG>(map->dataColumns() - 1);
    }
    ULONG index = 0;
    for (LONG k = 0; k < column; ++k) {
        if (work.excluded == kParityNoMember || map->columnMember(work.row, k) != work.excluded) {
            ++index;
        }
    }
    return index;
}

// Gives -1 for a member without data in this row, which is the case for the row's parity member.
LONG columnOfMember(const ParityMap* map, ULONG64 row, LONG member) {
    for (LONG k = 0; k < map->dataColumns(); ++k) {
        if (map->columnMember(row, k) == member) {
            return k;
        }
    }
    return -1;
}

// The write window (the list after the buffers) over `bytes` of buffer b
// from byte `offset`.
SglEntry* windowOver(RaidReq* request, ULONG buffer, ULONG offset, ULONG bytes) {
    const ParityWork& work = parityWork(request);
    // There is one window per request. That is enough because the writes of a chunk go out one at
    // a time; a second write before the first completes would overwrite the list in use.
    SglEntry* window = parityList(request, work.buffers);
    const SglEntry* list = parityList(request, buffer);
    window->length = bytes;
    window->flags = kSglTypePageList | kSglLast;
    window->reserved[0] = window->reserved[1] = window->reserved[2] = 0;
    const ULONG first = offset / kPage;
    // The offset in the first page adds to the length. For 4096 bytes from offset 5120 the window
    // has (1024 + 4096 + 4095) / 4096 = 2 pages: the buffer's second page from byte 1024 on and
    // its third page. Only the first slot carries an offset.
    const ULONG pages = (offset % kPage + bytes + kPage - 1) / kPage;
    for (ULONG p = 0; p < pages; ++p) {
        const ULONG64 page = list->pages()[first + p] & ~static_cast<ULONG64>(kPage - 1);
        window->pages()[p] = page + (p == 0 ? offset % kPage : 0);
    }
    return window;
}

}  // namespace

void ParityMap::chunkReadDone(void* argument, ULONG_PTR word) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    // The two reads of a read-modify-write: the chain goes on after the last.
    if (--parityWork(request).pending > 0) {
        return;
    }
    inLoop(request, afterChunkReads, word);
}

void ParityMap::afterChunkReads(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    // Members whose reads failed in this chunk.
    LONG failed = -1;
    USHORT detail = 0;
    ULONG distinct = 0;
    // A read-modify-write has its data read in the second MapReq and its parity read in the third;
    // a reconstruct-write uses only the second for its columns. Looking through both serves either
    // method.
    for (ULONG i = 1; i <= 2; ++i) {
        MapReq& reads = request->mapReqs[i];
        for (MemberDiskReq* mdr = reads.failedList; mdr != nullptr; mdr = mdr->next) {
            if (static_cast<LONG>(mdr->memberIndex) != failed) {
                ++distinct;
                failed = mdr->memberIndex;
                detail = mdr->request.detail;
            }
        }
        reads.freeMemberDiskReqs(&reads.failedList);
    }
    request->failedMembers.clear();
    if (failed < 0) {
        map->computeChunk(request);
        return;
    }
    const auto method = static_cast<ParityMethod>(work.method);
    const bool wasDegraded = map->state == kRaidMapDegraded;
    // More than one member failed in the chunk, or one failed on a map that had already lost
    // another. One parity strip can make up for one member only.
    if (distinct > 1 || (wasDegraded && failed != map->failedMember)) {
        // Both redundancy and the data are gone for these sectors: the range
        // fails and says why; one bad sector does not fail the volume.
        if (isMediumError(detail)) {
            map->logBadRange(request, failed, work.rangeStart + work.chunkStart, work.chunkBlocks);
        } else {
            map->failMember(failed);
            map->evaluateState();
        }
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::MediumError;
        map->endPiece(request);
        return;
    }
    // An error that is not tied to sectors takes the member out. The chunk still goes on if the
    // map survives that, as the steps below work without the failed read.
    if (!isMediumError(detail) && detail != QobIoDetail::KnownBadBlock) {
        map->failMember(failed);
        map->evaluateState();
        if (map->state == kRaidMapFailed) {
            work.failStatus = kStatusFailed;
            work.failDetail = QobIoDetail::MediumError;
            map->endPiece(request);
            return;
        }
    }
    if (method == ParityMethod::ReadModifyWrite) {
        // Old data or old parity unreadable: this one-strip piece makes its
        // parity from the other columns instead; the writes that follow
        // rewrite the bad sectors. Its buffers are laid out anew for that.
        work.method = static_cast<UCHAR>(ParityMethod::ReconstructWrite);
        // The target strip needs no read: this piece lies in one strip, so the host's data covers
        // its whole range. With the other columns it gives the new parity, without the old data or
        // old parity.
        work.excluded = work.dataMember;
        if (work.logged != 0) {
            // The missing member's data is in the columns it is rebuilt
            // from: no partial parity for this piece.
            work.logged = 0;
        }
        map->returnPages(request);
        if (!map->takePages(request, static_cast<ULONG>(map->memberCount + 1), work.rangeBlocks, pagesGranted)) {
            work.failStatus = kStatusFailed;
            work.failDetail = QobIoDetail::OutOfResources;
            map->endPiece(request);
        }
        return;
    }
    map->startRepair(request, failed, detail);
}

// A data column the reconstruct-write needs could not be read: rebuild it
// from the parity and the other columns (never on an uninitialised map,
// whose parity means nothing).
void ParityMap::startRepair(Raid5Req* request, LONG member, USHORT detail) {
    ParityWork& work = parityWork(request);
    const LONG column = columnOfMember(this, work.row, member);
    // The failed member holds no data column of this row, so nothing that the new parity needs was
    // lost.
    if (column < 0) {
        computeChunk(request);
        return;
    }
    const ULONG64 lo = work.rangeStart % static_cast<ULONG64>(stripBlocks) + work.chunkStart;
    const ULONG64 hi = lo + work.chunkBlocks - 1;
    ULONG64 first = 0;
    ULONG64 last = 0;
    if (columnCoverage(request, work, column, &first, &last) && first <= lo && last >= hi) {
        // The host overwrites all of it.
        computeChunk(request);
        return;
    }
    // With no valid parity the old sectors are gone for good. They are logged as lost and enter
    // the new parity as zeros, which keeps the rest of the row consistent with them.
    if (state == kRaidMapUninitialised) {
        logBadRange(request, member, work.rangeStart + work.chunkStart, work.chunkBlocks);
        zeroPages(parityList(request, columnBuffer(this, work, column)), work.chunkBlocks * kSector);
        computeChunk(request);
        return;
    }
    work.repairMember = static_cast<UCHAR>(member);
    work.repairDetail = static_cast<UCHAR>(detail);
    // The old parity goes into the buffer meant for the new one. That is free until computeChunk,
    // which overwrites it after the repair is done with it.
    const ULONG parityBuffer = static_cast<ULONG>(memberCount - 1);
    request->mapReqs[2].startOneMemberIo(QobIoCmd::Read, work.parityMember, work.rangeStart + work.chunkStart,
                                         work.chunkBlocks * kSector, parityList(request, parityBuffer),
                                         static_cast<LONG>(listWords(work)), repairReadDone, request);
}

void ParityMap::repairReadDone(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterRepairRead, word);
}

void ParityMap::afterRepairRead(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    MapReq& reads = request->mapReqs[2];
    const LONG member = work.repairMember;
    const LONG column = columnOfMember(map, work.row, member);
    const ULONG bytes = work.chunkBlocks * kSector;
    if (reads.failedList != nullptr || column < 0) {
        reads.freeMemberDiskReqs(&reads.failedList);
        request->failedMembers.clear();
        map->logBadRange(request, member, work.rangeStart + work.chunkStart, work.chunkBlocks);
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::MediumError;
        map->endPiece(request);
        return;
    }
    // The column is the XOR of every other buffer with the parity.
    const ULONG target = columnBuffer(map, work, column);
    const ULONG spare = static_cast<ULONG>(map->memberCount);
    // The XOR below runs over the data and parity buffers in one go, the target's included. Zeros
    // there keep leftovers of the failed read out of the sum.
    zeroPages(parityList(request, target), bytes);
    // With four members, buffers 0 to 3 are summed into buffer 4 and the result is copied to the
    // target afterwards.
    xorBuffers(request, 0, static_cast<ULONG>(map->memberCount), spare, bytes);
    copyPages(parityList(request, spare), parityList(request, target), bytes);
    // On a normal map a medium error is mended by writing the rebuilt sectors back. For other
    // errors the member is out already, and the rebuilt data serves only the new parity.
    if (map->state == kRaidMapNormal && isMediumError(work.repairDetail)) {
        request->mapReqs[2].startOneMemberIo(QobIoCmd::Write, member, work.rangeStart + work.chunkStart, bytes,
                                             parityList(request, target), static_cast<LONG>(listWords(work)),
                                             repairWriteDone, request);
        return;
    }
    map->computeChunk(request);
}

void ParityMap::repairWriteDone(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterRepairWrite, word);
}

void ParityMap::afterRepairWrite(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    MapReq& writes = request->mapReqs[2];
    // The rebuilt column is still in its buffer, so the write goes on even when the member would
    // not take it; the member leaves the array instead.
    if (writes.failedList != nullptr) {
        writes.freeMemberDiskReqs(&writes.failedList);
        request->failedMembers.clear();
        map->failMember(work.repairMember);
        map->evaluateState();
    }
    map->computeChunk(request);
}

void ParityMap::computeChunk(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    const auto method = static_cast<ParityMethod>(work.method);
    const ULONG bytes = work.chunkBlocks * kSector;
    // The byte in the request's list where this chunk begins. It fits the methods whose piece lies
    // in one strip; the reconstruct-write works out an offset for each column instead.
    const ULONG hostOffset = sglBase(request) + (work.pieceStart + work.chunkStart) * kSector;
    if (method == ParityMethod::DataOnly) {
        // New data goes to buffer 2 in this method and in read-modify-write alike, and
        // nextChunkWrite sends it from there. The other roles are 0 for old data, 1 for parity and
        // 3 for partial parity.
        copySglPages(request->sgl, hostOffset, parityList(request, 2), 0, bytes, true);
    } else if (method == ParityMethod::ReadModifyWrite) {
        // New data beside the old: parity ^= old data ^ new data.
        if (work.logged != 3) {
            // Skipped on the second pass, after the log write: the new data has been in buffer 2
            // since the first.
            copySglPages(request->sgl, hostOffset, parityList(request, 2), 0, bytes, true);
        }
        DsMgr* journal = journalOf(this);
        // With old data 5, old parity 6 and new data 9, the partial parity is 6 ^ 5 = 3. The
        // function returns here and is called again from afterJournal, when the entry is on disk.
        if (work.logged == 1 && journal != nullptr) {
            // Degraded: the partial parity (old parity ^ old data) goes to
            // the log before anything is written.
            ParityJob job{};
            job.completion = noCompletion;
            job.mode = ParityMode::TwoSources;
            job.byteCount = bytes;
            job.destination = parityList(request, 3);
            job.source1 = parityList(request, 1);
            job.wordA = reinterpret_cast<ULONG64>(parityList(request, 0));
            job.flags = ParityFlag::P;
            computeParity(&job);
            work.logged = 2;
            work.journaled = 1;
            DsReq* entry = dsReqOf(request);
            entry->init(request, QobEvent{journalReady, request, 0});
            entry->ppList = parityList(request, 3);
            journal->queuePpEntry(entry);
            return;
        }
        ParityJob job{};
        job.completion = noCompletion;
        job.byteCount = bytes;
        job.destination = parityList(request, 1);
        job.flags = ParityFlag::P;
        // Both ways give the same parity. After the log it is partial parity ^ new data, 3 ^ 9 =
        // 10 in the example; without it the three sources are taken at once, 6 ^ 5 ^ 9 = 10. The
        // result replaces the old parity in buffer 1.
        if (work.logged == 3) {
            job.mode = ParityMode::TwoSources;
            job.source1 = parityList(request, 3);
            job.wordA = reinterpret_cast<ULONG64>(parityList(request, 2));
        } else {
            job.mode = ParityMode::ThreeSources;
            job.source1 = parityList(request, 1);
            job.wordA = reinterpret_cast<ULONG64>(parityList(request, 0));
            job.wordB = reinterpret_cast<ULONG64>(parityList(request, 2));
        }
        computeParity(&job);
    } else {
        // The host's part of every column over the chunk, then the XOR.
        const ULONG64 lo = work.rangeStart % static_cast<ULONG64>(stripBlocks) + work.chunkStart;
        const ULONG64 hi = lo + work.chunkBlocks - 1;
        // Lays the host's sectors over what was read. Sectors of a column that the host does not
        // write keep their old content, and the parity then covers both.
        for (LONG k = 0; k < dataColumns(); ++k) {
            ULONG64 first = 0;
            ULONG64 last = 0;
            if (!columnCoverage(request, work, k, &first, &last) || last < lo || first > hi) {
                continue;
            }
            const ULONG64 from = first > lo ? first : lo;
            const ULONG64 to = last < hi ? last : hi;
            // The way back from column and offset to the volume's address gives the place in the
            // host's list. For a request at LBA 100, strips of 128 blocks and column 1 of row 0,
            // block 0 of the strip is LBA 128, so its data begins 28 * 512 = 14336 bytes in.
            const ULONG64 volumeLba =
                work.row * volumeRowBlocks() + static_cast<ULONG64>(k) * static_cast<ULONG64>(stripBlocks) + from;
            copySglPages(request->sgl, sglBase(request) + static_cast<ULONG>((volumeLba - request->rowOffset) * kSector),
                         parityList(request, columnBuffer(this, work, k)), static_cast<ULONG>((from - lo) * kSector),
                         static_cast<ULONG>((to - from + 1) * kSector), true);
        }
        // All data buffers, the excluded column's included, into the buffer behind them, which
        // nextChunkWrite sends to the parity member.
        xorBuffers(request, 0, static_cast<ULONG>(dataColumns()), static_cast<ULONG>(memberCount - 1), bytes);
        DsMgr* journal = journalOf(this);
        // Ends the first pass as in read-modify-write. On the second call `logged` is 3, the test
        // fails and the writes start.
        if (work.logged == 1 && journal != nullptr) {
            // The missing member's strip: its new parity is all that holds
            // the new data, and goes to the log before it is written.
            work.logged = 2;
            work.journaled = 1;
            DsReq* entry = dsReqOf(request);
            entry->init(request, QobEvent{journalReady, request, 0});
            entry->ppList = parityList(request, static_cast<ULONG>(memberCount - 1));
            journal->queuePpEntry(entry);
            return;
        }
    }
    // The chunk's writes: the parity, then the data, one at a time.
    work.writeStage = 0;
    work.writeColumn = 0;
    nextChunkWrite(request);
}

void ParityMap::nextChunkWrite(Raid5Req* request) {
    // Called again after each write of the chunk; writeStage tells what is next. A
    // reconstruct-write with three data columns writes the parity at stage 0 and columns 0 to 2 at
    // stages 1 to 3, and at stage 4 the chunk is done. The other methods have one data write at
    // stage 1.
    ParityWork& work = parityWork(request);
    const auto method = static_cast<ParityMethod>(work.method);
    const ULONG bytes = work.chunkBlocks * kSector;
    const ULONG64 memberLba = work.rangeStart + work.chunkStart;
    const LONG words = static_cast<LONG>(listWords(work));
    if (work.writeStage == 0) {
        work.writeStage = 1;
        // A data-only write falls through to its data, as the member for this row's parity is
        // missing.
        if (method != ParityMethod::DataOnly) {
            const ULONG parityBuffer = method == ParityMethod::ReadModifyWrite ? 1u : static_cast<ULONG>(memberCount - 1);
            work.writeColumn = kParityNoMember;
            request->mapReqs[2].startOneMemberIo(QobIoCmd::Write, work.parityMember, memberLba, bytes,
                                                 parityList(request, parityBuffer), words, chunkWritten, request);
            return;
        }
    }
    if (method != ParityMethod::ReconstructWrite) {
        if (work.writeStage == 1) {
            work.writeStage = 2;
            work.writeColumn = static_cast<UCHAR>(columnOfMember(this, work.row, work.dataMember));
            request->mapReqs[0].startOneMemberIo(QobIoCmd::Write, work.dataMember, memberLba, bytes,
                                                 parityList(request, 2), words, chunkWritten, request);
            return;
        }
    } else {
        // Each column's part the host wrote, from its buffer.
        const ULONG64 lo = work.rangeStart % static_cast<ULONG64>(stripBlocks) + work.chunkStart;
        const ULONG64 hi = lo + work.chunkBlocks - 1;
        while (static_cast<LONG>(work.writeStage) - 1 < dataColumns()) {
            const LONG k = static_cast<LONG>(work.writeStage - 1);
            ++work.writeStage;
            ULONG64 first = 0;
            ULONG64 last = 0;
            // Columns without host data in this chunk are skipped: their sectors were only read
            // for the parity and have not changed.
            if (!columnCoverage(request, work, k, &first, &last) || last < lo || first > hi) {
                continue;
            }
            // Only the part the host wrote goes out, not the whole buffer, which keeps the write
            // as small as the change.
            const ULONG64 from = first > lo ? first : lo;
            const ULONG64 to = last < hi ? last : hi;
            const ULONG offset = static_cast<ULONG>((from - lo) * kSector);
            const ULONG count = static_cast<ULONG>((to - from + 1) * kSector);
            work.writeColumn = static_cast<UCHAR>(k);
            const ULONG64 row = work.row * static_cast<ULONG64>(stripBlocks);
            request->mapReqs[0].startOneMemberIo(QobIoCmd::Write, columnMember(work.row, k), row + from, count,
                                                 windowOver(request, columnBuffer(this, work, k), offset, count),
                                                 words, chunkWritten, request);
            return;
        }
    }
    // The chunk is written.
    work.chunkStart += work.chunkBlocks;
    // The next chunk starts only while the map stands and no error was noted. The range lock is
    // kept over all chunks, so the row cannot change in between.
    if (work.chunkStart < work.rangeBlocks && state != kRaidMapFailed && work.failStatus == 0) {
        if (work.logged == 3) {
            // One partial-parity entry per chunk: the next one is logged
            // afresh once this one is out of the log.
            DsMgr* journal = journalOf(this);
            // Taken out before the next chunk because both use the one entry area in the request.
            // Data and parity of this chunk are on disk by now, so the log no longer needs it.
            journal->markEntryClean(dsReqOf(request));
            work.journaled = 0;
            work.logged = 1;
        }
        startChunk(request);
        return;
    }
    endPiece(request);
}

void ParityMap::chunkWritten(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterChunkWrite, word);
}

void ParityMap::afterChunkWrite(void* argument, ULONG_PTR mapReqWord) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    auto* writes = reinterpret_cast<MapReq*>(mapReqWord);
    // A failed write sets no error for the host by itself: on a map with one member missing the
    // other strips and the parity stand for its data. Only if evaluateState fails the map does
    // endPiece turn this into an error.
    if (writes != nullptr && writes->failedList != nullptr) {
        // A member that was missing already is not news: the parity holds
        // what it should have taken. Another one leaves the array.
        for (MemberDiskReq* mdr = writes->failedList; mdr != nullptr; mdr = mdr->next) {
            map->failMember(mdr->memberIndex);
        }
        writes->freeMemberDiskReqs(&writes->failedList);
        request->failedMembers.clear();
        map->evaluateState();
    }
    map->nextChunkWrite(request);
}

// The piece is done (or failed): its journal entry, pages and lock go, and
// the next piece starts.
void ParityMap::endPiece(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    // The entry leaves the journal while the range is still locked, so no other write can be at
    // work on these sectors while their old entry is open. The lock goes last, before the next
    // piece asks for its own.
    returnPages(request);
    DsMgr* journal = journalOf(this);
    if (work.journaled != 0 && journal != nullptr) {
        DsReq* entry = dsReqOf(request);
        // The entry's memory belongs to the request and is used again by the next piece, so it
        // must be out of the journal before startPiece runs.
        if (entry->inUse != 0) {
            journal->markEntryClean(entry);
        }
        work.journaled = 0;
    }
    if (work.locked != 0) {
        work.locked = 0;
        lockSet.release(&request->lbaLock2);
    }
    // A map that failed during the piece gives the write an error even if no step noted one.
    // startPiece then sees the status and goes to finishWrite.
    if (state == kRaidMapFailed && work.failStatus == 0) {
        work.failStatus = kStatusFailed;
        work.failDetail = QobIoDetail::MediumError;
    }
    startPiece(request);
}

void ParityMap::finishWrite(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    // Pages, lock and journal entry need no care here: endPiece has given them back, or the piece
    // failed before it had any.
    request->freeMemberDiskReqs();
    request->failedMembers.clear();
    if (state == kRaidMapFailed) {
        host::logPrint(3, "Raid5Req::raid3_WriteDone: '%s' Write (%p) FAILED !!!\n", request->volumeName(),
                       static_cast<void*>(request->hostReq));
        request->status = kStatusFailed;
        request->detail = QobIoDetail::MediumError;
    } else if (work.failStatus != 0) {
        request->status = work.failStatus;
        request->detail = work.failDetail;
    } else {
        request->status = 0;
        request->detail = memberFailedDetail();
    }
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    endRequest(request);
}

// ---- the rest of the slots

void ParityMap::writeLong(RaidReq* request) {
    // A long write bypasses the parity: refused on every parity map.
    failPosted(request, kStatusFailed, QobIoDetail::MediumError);
}

// ---- member content for migration, rebuild and verify

// The parity sectors of a range inside one strip: the parity member's
// sectors at the same member LBAs.
void ParityMap::readParity(RaidReq* request) { parityIo(request, QobIoCmd::Read); }

// Writes the list's bytes over the parity as they are. Nothing is computed, so the caller must
// bring parity that matches the row.
void ParityMap::writeParity(RaidReq* request) { parityIo(request, QobIoCmd::Write); }

void ParityMap::parityIo(RaidReq* request, UCHAR command) {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG blocks = request->bytes / kSector;
    const ULONG64 a = request->rowOffset;
    LONG parity = 0;
    ULONG64 memberLba = 0;
    mapCopy1(a, &parity, &memberLba);
    // The range must not leave its strip: the next strip of the same row is covered by the same
    // parity sectors, so a longer range would have no single run of parity behind it. The test for
    // zero blocks comes first because a + 0 - 1 would name the block before.
    if (blocks == 0 || a / strip != (a + blocks - 1) / strip || state == kRaidMapFailed || !memberHealthy(parity)) {
        failPosted(request, kStatusFailed, QobIoDetail::MediumError);
        return;
    }
    request->mapReqs[0].startOneMemberIo(command, parity, memberLba, request->bytes, request->sgl,
                                         static_cast<LONG>(request->sglLength), memberIoDone, request);
}

void ParityMap::memberIoDone(void* argument, ULONG_PTR mapReqWord) {
    auto* request = static_cast<RaidReq*>(argument);
    const auto* mapReq = reinterpret_cast<const MapReq*>(mapReqWord);
    // A completion without a MapReq counts as success.
    const bool failed = mapReq != nullptr && (mapReq->failedCount != 0 || mapReq->failedList != nullptr);
    request->status = failed ? kStatusMemberError : 0;
    // A detail already set on the request is kept on failure; where there is none, a medium error
    // is reported, so a failure does not go back without a detail.
    request->detail = failed ? request->detail : 0;
    if (failed && request->detail == 0) {
        request->detail = QobIoDetail::MediumError;
    }
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    request->complete();
}

// A member's content from the others: the XOR of the same sectors of every
// other member, a page set at a time, into the request's list. One medium
// error on one of the others is repaired once in place and the chunk read
// again - on a normal map only: the parity of an uninitialised map is no
// source for anything, so there the lost sectors are recorded as lost and
// count as zeros in the result, which tells the caller so by its detail.
void ParityMap::regenerateMember(RaidReq* request, LONG member, ULONG64 memberLba) {
    ParityWork& work = parityWork(request);
    memset(&work, 0, sizeof(work));
    const ULONG blocks = request->bytes / kSector;
    if (blocks == 0 || member < 0 || member >= memberCount || state == kRaidMapFailed) {
        failPosted(request, kStatusFailed, QobIoDetail::MediumError);
        return;
    }
    // Every other member is needed for the XOR, so one that is not healthy ends the request before
    // any read. It is put in failedMembers, so that the caller learns which one stood in the way.
    for (LONG m = 0; m < memberCount; ++m) {
        if (m != member && !memberHealthy(m)) {
            request->failedMembers.add(static_cast<UCHAR>(m));
            failPosted(request, kStatusFailed, QobIoDetail::MediumError);
            return;
        }
    }
    // Some fields have another meaning in a regeneration: repairMember is the member whose content
    // is made, dataMember the one being mended, repairDetail is 1 once a mend has been tried, and
    // logged is 1 once zeros stood in for lost sectors.
    work.repairMember = static_cast<UCHAR>(member);
    work.rangeStart = memberLba;
    work.rangeBlocks = blocks;
    work.dataMember = kParityNoMember;
    work.repairDetail = 0;
    work.logged = 0;
    if (!takePages(parityReq(request), static_cast<ULONG>(memberCount - 1), blocks, regeneratePages)) {
        failPosted(request, kStatusFailed, QobIoDetail::OutOfResources);
    }
}

void ParityMap::regeneratePages(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    placePages(request);
    static_cast<ParityMap*>(request->map)->regenerateChunk(request);
}

void ParityMap::regenerateChunk(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    const ULONG left = work.rangeBlocks - work.chunkStart;
    const ULONG most = work.pagesPerBuffer * (kPage / kSector);
    // Chunks of what the pages hold: with four members that is at most 23 pages, or 184 blocks.
    work.chunkBlocks = left < most ? left : most;
    setListLengths(request, work.chunkBlocks * kSector);
    // The others in turn from the member after the one regenerated.
    work.cursor = (work.repairMember + 1) % memberCount;
    request->mapReqs[1].startMultiMemberIo(QobIoCmd::Read, &work.cursor, static_cast<ULONG>(memberCount - 1),
                                           work.repairMember, -1, -1, work.rangeStart + work.chunkStart,
                                           work.chunkBlocks * kSector, parityList(request, 0),
                                           static_cast<LONG>(listWords(work)), regenerateRead, request);
}

void ParityMap::regenerateRead(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterRegenerateRead, word);
}

void ParityMap::afterRegenerateRead(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    MapReq& reads = request->mapReqs[1];
    bool failed = reads.failedList != nullptr || reads.failedCount != 0;
    const MemberDiskReq* bad = reads.failedList;
    const USHORT badDetail = bad != nullptr ? bad->request.detail : 0;
    // Only a single failed request, on another member and for unreadable sectors, can be dealt
    // with here. Anything else leaves `failed` set and ends the regeneration.
    if (failed && bad != nullptr && bad->next == nullptr &&
        (isMediumError(badDetail) || badDetail == QobIoDetail::KnownBadBlock) &&
        bad->memberIndex < map->memberCount && bad->memberIndex != work.repairMember) {
        const LONG lost = bad->memberIndex;
        // A mend is tried once for the whole request. A second medium error after it is reported
        // to the caller, which keeps a bad disk from sending this into an endless loop of reads.
        if (map->state == kRaidMapNormal && work.repairDetail == 0 && isMediumError(badDetail)) {
            map->regenerateRepair(request, lost);
            return;
        }
        // Sectors already known lost count as zeros, as the parity of their
        // row was made with them.
        if (map->state == kRaidMapUninitialised ||
            (map->state == kRaidMapNormal && badDetail == QobIoDetail::KnownBadBlock)) {
            if (badDetail != QobIoDetail::KnownBadBlock) {
                map->logBadRange(request, lost, work.rangeStart + work.chunkStart, work.chunkBlocks);
            }
            // The failed read may have left anything in its buffer. Zeros take its place, so the
            // XOR runs over the same number of buffers as usual.
            zeroPages(parityList(request, regenerateBuffer(map, work, lost)), work.chunkBlocks * kSector);
            reads.freeMemberDiskReqs(&reads.failedList);
            request->failedMembers.clear();
            work.logged = 1;
            failed = false;
        }
    }
    if (!failed) {
        xorBuffers(request, 0, static_cast<ULONG>(map->memberCount - 1), 0, work.chunkBlocks * kSector);
        copySglPages(request->sgl, work.chunkStart * kSector, parityList(request, 0), 0, work.chunkBlocks * kSector,
                     false);
    }
    reads.freeMemberDiskReqs(&reads.failedList);
    // The finished member requests are freed before the next chunk uses the same MapReqs again.
    request->freeMemberDiskReqs();
    work.chunkStart += work.chunkBlocks;
    if (!failed && work.chunkStart < work.rangeBlocks) {
        map->regenerateChunk(request);
        return;
    }
    // The failed members stay in the request's list for the caller.
    map->returnPages(request);
    // Zeros in place of lost sectors are no failure of the request: it ends with status 0 but
    // carries MediumError as its detail. A real failure has both set.
    request->status = failed ? kStatusFailed : 0;
    request->detail = failed || work.logged != 0 ? QobIoDetail::MediumError : 0;
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    endRequest(request);
}

// The buffer a member's chunk was read into: the others in turn from the
// member after the regenerated one.
ULONG ParityMap::regenerateBuffer(const ParityMap* map, const ParityWork& work, LONG member) {
    const LONG n = map->memberCount;
    // With four members and member 2 regenerated, the others are read in the order 3, 0, 1. Member
    // 0 gives (0 - 2 - 1 + 8) % 4 = 1, its place in that order. Adding 2 * n keeps the value
    // positive before the remainder is taken.
    return static_cast<ULONG>((member - work.repairMember - 1 + 2 * n) % n);
}

// A member's sectors of the chunk could not be read (a medium error): they
// are the XOR of the member being regenerated and the others, and written
// back in place; then the chunk is read again. Once per regeneration.
void ParityMap::regenerateRepair(Raid5Req* request, LONG lost) {
    ParityWork& work = parityWork(request);
    MapReq& reads = request->mapReqs[1];
    reads.freeMemberDiskReqs(&reads.failedList);
    request->freeMemberDiskReqs();
    request->failedMembers.clear();
    // Set before the I/O starts, so the chunk read again afterwards knows that its one try is used
    // up.
    work.repairDetail = 1;
    work.dataMember = static_cast<UCHAR>(lost);
    host::logPrint(3, "ParityMap::regenerateRepair: '%s' member %d medium error at %llx: rewriting it\n",
                   volumeName != nullptr ? volumeName : "", static_cast<int>(lost),
                   static_cast<unsigned long long>(work.rangeStart + work.chunkStart));
    // The other members' sectors are in their buffers from the read that just failed in part. Only
    // the regenerated member's own sectors are missing, and they go into the unreadable member's
    // buffer. The member being regenerated must still hold valid content for this.
    request->mapReqs[1].startOneMemberIo(QobIoCmd::Read, work.repairMember, work.rangeStart + work.chunkStart,
                                         work.chunkBlocks * kSector, parityList(request, regenerateBuffer(this, work, lost)),
                                         static_cast<LONG>(listWords(work)), regenerateRepairRead, request);
}

void ParityMap::regenerateRepairRead(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterRegenerateRepairRead, word);
}

void ParityMap::afterRegenerateRepairRead(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    MapReq& io = request->mapReqs[1];
    // If the member to be regenerated cannot be read either, two strips of the row are unknown and
    // nothing can be worked out.
    if (io.failedList != nullptr || io.failedCount != 0) {
        map->regenerateRepairFailed(request);
        return;
    }
    request->freeMemberDiskReqs();
    const ULONG bytes = work.chunkBlocks * kSector;
    // The sum of all the buffers is the unreadable member's content. It overwrites buffer 0, which
    // does no harm because the whole chunk is read again after the write.
    xorBuffers(request, 0, static_cast<ULONG>(map->memberCount - 1), 0, bytes);
    request->mapReqs[1].startOneMemberIo(QobIoCmd::Write, work.dataMember, work.rangeStart + work.chunkStart, bytes,
                                         parityList(request, 0), static_cast<LONG>(listWords(work)),
                                         regenerateRepairWritten, request);
}

void ParityMap::regenerateRepairWritten(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterRegenerateRepairWrite, word);
}

void ParityMap::afterRegenerateRepairWrite(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    MapReq& io = request->mapReqs[1];
    if (io.failedList != nullptr || io.failedCount != 0) {
        map->regenerateRepairFailed(request);
        return;
    }
    request->freeMemberDiskReqs();
    // Reads the same chunk once more: chunkStart has not moved. The mended member now delivers its
    // sectors like the others.
    map->regenerateChunk(request);
}

// The repair did not work: the member that could not be read is the
// caller's failure.
void ParityMap::regenerateRepairFailed(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    MapReq& io = request->mapReqs[1];
    io.freeMemberDiskReqs(&io.failedList);
    request->freeMemberDiskReqs();
    // The list is emptied first, so the caller finds just the member whose sectors could not be
    // read, and not one that failed during the mend.
    request->failedMembers.clear();
    request->failedMembers.add(work.dataMember);
    returnPages(request);
    request->status = kStatusFailed;
    request->detail = QobIoDetail::MediumError;
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    endRequest(request);
}

void ParityMap::trim(RaidReq* request) {
    // Parity volumes keep every sector's parity: a trim sends nothing.
    request->engine->eventQueue().post(trimDone, request, 0);
}

void ParityMap::trimDone(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    // Success without any work: the sectors keep their content and the parity still matches them.
    request->status = 0;
    request->detail = 0;
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    request->complete();
}

// ---- the read patrol's repair

// The patrol found one member unreadable in a row of a whole map: the range
// is rebuilt from the other members and written back over the bad sectors,
// which the drive then reallocates. The patrol holds the range's lock. An
// uninitialised map has no parity to rebuild from: the range is lost, and
// the member's bad-block log says so.
void ParityMap::reassignAndRecoverBadBlock(RaidReq* request) {
    RaidDgReq* patrol = request->companion;
    // The repair takes its range from the patrol's failed read, so the request must come with the
    // very patrol request of the map's owner. Anything else is an engine error and is reported as
    // such.
    if (patrol == nullptr || owner == nullptr || patrol != owner->patrolReq) {
        host::logPrint(2, "ParityMap::reassignAndRecoverBadBlock:  read patrol abort\n");
        qobAbort(kQobAbortEngineCheck);
        failPosted(request, kStatusMemberError, QobIoDetail::MediumError);
        return;
    }
    request->companion = nullptr;
    ParityWork& work = parityWork(request);
    memset(&work, 0, sizeof(work));
    work.repairMember = kParityNoMember;
    const MemberDiskReq* failed = patrol->dgMapReq.failedList;
    // The first failed entry of the patrol's read names the member and the range. It must be a
    // medium error over at least one sector, because the length is turned into an inclusive range
    // below.
    if (failed == nullptr || failed->request.detail != QobIoDetail::MediumError ||
        failed->memberIndex >= memberCount || failed->request.byteCount < kSector) {
        failPosted(request, kStatusMemberError, QobIoDetail::MediumError);
        return;
    }
    const LONG member = failed->memberIndex;
    ULONG64 first = failed->memberLba;
    ULONG64 last = first + failed->request.byteCount / kSector - 1;
    const ULONG physical = getMaxPhysSectorSize();
    // A drive rewrites whole physical sectors, so the range grows to their borders. With 4096-byte
    // physical sectors the mask is 7, and blocks 1003 to 1005 become 1000 to 1007. The mask works
    // only for powers of two, so other sizes leave the range as it is.
    if (physical > kSector && physical <= kPage && (physical & (physical - 1)) == 0) {
        const ULONG64 mask = physical / kSector - 1;
        first &= ~mask;
        last |= mask;
    }
    // Widening the range may carry it past the member's last block; it is cut back there.
    if (last >= blocksPerMember) {
        last = blocksPerMember - 1;
    }
    // A degraded map has no redundancy left for this row either, so the range is recorded as lost
    // there too, without any read.
    if (state != kRaidMapNormal || !memberHealthy(member)) {
        logBadRange(request, member, first, static_cast<ULONG>(last - first + 1));
        failPosted(request, kStatusMemberError, QobIoDetail::MediumError);
        return;
    }
    work.repairMember = static_cast<UCHAR>(member);
    work.rangeStart = first;
    work.rangeBlocks = static_cast<ULONG>(last - first + 1);
    work.chunkStart = 0;
    work.chunkBlocks = 0;
    // Counted up once the repair really starts; patrolFixEnd takes it back. The early exits above
    // have not counted and do not go through that function.
    ++busyCount;
    patrolFixChunk(parityReq(request));
}

void ParityMap::patrolFixChunk(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    // The pages go back after each chunk and are asked for again, so a long range does not hold
    // them from start to end. The first call finds none and steps on by zero blocks.
    returnPages(request);
    work.chunkStart += work.chunkBlocks;
    work.chunkBlocks = 0;
    // An error in one chunk leaves the rest of the range unrepaired and ends the request with that
    // error.
    if (work.chunkStart >= work.rangeBlocks || work.failStatus != 0) {
        patrolFixEnd(request);
        return;
    }
    if (!takePages(request, static_cast<ULONG>(memberCount - 1), work.rangeBlocks - work.chunkStart,
                   patrolFixPages)) {
        work.failStatus = kStatusMemberError;
        work.failDetail = QobIoDetail::OutOfResources;
        patrolFixEnd(request);
    }
}

void ParityMap::patrolFixPages(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    placePages(request);
    // The grant may hold less than the rest of the range, so the chunk's size is fixed only here,
    // when the number of pages is known.
    ULONG blocks = work.rangeBlocks - work.chunkStart;
    const ULONG fits = work.pagesPerBuffer * (kPage / kSector);
    if (blocks > fits) {
        blocks = fits;
    }
    work.chunkBlocks = blocks;
    setListLengths(request, blocks * kSector);
    work.cursor = 0;
    request->mapReqs[1].startMultiMemberIo(QobIoCmd::Read, &work.cursor, static_cast<ULONG>(map->memberCount - 1),
                                           work.repairMember, -1, -1, work.rangeStart + work.chunkStart,
                                           blocks * kSector, parityList(request, 0),
                                           static_cast<LONG>(listWords(work)), patrolFixRead, request);
}

void ParityMap::patrolFixRead(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterPatrolFixRead, word);
}

void ParityMap::afterPatrolFixRead(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    MapReq& reads = request->mapReqs[1];
    if (reads.failedList != nullptr || reads.failedCount != 0) {
        // A second member cannot give these sectors either: they are lost.
        reads.freeMemberDiskReqs(&reads.failedList);
        // The count is cleared together with the list, because this MapReq serves the reads and
        // writes of all chunks and its next user looks at both.
        reads.failedCount = 0;
        request->failedMembers.clear();
        map->logBadRange(request, work.repairMember, work.rangeStart + work.chunkStart, work.chunkBlocks);
        // Set before patrolFixChunk is called, which then gives the pages back and ends the repair
        // instead of going on to the next chunk.
        work.failStatus = kStatusMemberError;
        work.failDetail = QobIoDetail::MediumError;
        map->patrolFixChunk(request);
        return;
    }
    const ULONG bytes = work.chunkBlocks * kSector;
    xorBuffers(request, 0, static_cast<ULONG>(map->memberCount - 1), 0, bytes);
    // The reads' member requests are freed before the same MapReq starts the write; otherwise both
    // would share one list.
    reads.freeMemberDiskReqs(&reads.mdrList);
    request->mapReqs[1].startOneMemberIo(QobIoCmd::Write, work.repairMember, work.rangeStart + work.chunkStart, bytes,
                                         parityList(request, 0), static_cast<LONG>(listWords(work)),
                                         patrolFixWritten, request);
}

void ParityMap::patrolFixWritten(void* request, ULONG_PTR word) {
    inLoop(static_cast<Raid5Req*>(request), afterPatrolFixWrite, word);
}

void ParityMap::afterPatrolFixWrite(void* argument, ULONG_PTR) {
    Raid5Req* request = static_cast<Raid5Req*>(argument);
    auto* map = static_cast<ParityMap*>(request->map);
    ParityWork& work = parityWork(request);
    MapReq& writes = request->mapReqs[1];
    if (writes.failedList != nullptr || writes.failedCount != 0) {
        // The sectors do not take the rewrite: still unreadable.
        writes.freeMemberDiskReqs(&writes.failedList);
        writes.failedCount = 0;
        request->failedMembers.clear();
        // Only the request is given an error. The member keeps its place in the array, unlike
        // after a failed rewrite in the read path.
        work.failStatus = kStatusMemberError;
        work.failDetail = QobIoDetail::MediumError;
    }
    writes.freeMemberDiskReqs(&writes.mdrList);
    map->patrolFixChunk(request);
}

void ParityMap::patrolFixEnd(Raid5Req* request) {
    ParityWork& work = parityWork(request);
    returnPages(request);
    request->freeMemberDiskReqs();
    request->failedMembers.clear();
    if (busyCount > 0) {
        --busyCount;
    }
    // Whatever went wrong, the patrol gets one status, and the detail tells the cause. Both are
    // taken from the state before the request is handed back, since the state goes with it.
    const USHORT status = work.failStatus != 0 ? kStatusMemberError : 0;
    const USHORT detail = work.failStatus != 0 ? work.failDetail : 0;
    // Inside a step the completion has to wait until the loop is done with the request, so 2 asks
    // the loop to post it. Outside of a loop failPosted does the same at once. Either way the
    // patrol's callback does not run on this stack.
    if (work.loop.running != 0) {
        request->status = status;
        request->detail = detail;
        request->flags |= kRaidReqReplyDue | kRaidReqDone;
        work.loop.endDue = 2;
        return;
    }
    failPosted(request, status, detail);
}

ParityMap::ParityMap(RaidQob* engine, RaidVol* ownerVolume, RaidDev* device, const RaidMapRecord& record)
    : RaidMap(engine, ownerVolume, device, record) {
    // The rotation repeats every n rows: the period is n rows of data.
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    // With four members and strips of 128 blocks the parity has been on each member once after
    // four rows. That period is 4 * 3 * 128 = 1536 blocks of the volume and 4 * 128 = 512 blocks
    // on a member.
    const ULONG64 n = static_cast<ULONG64>(memberCount);
    rowBlocks = n * (n - 1) * strip;
    memberRowBlocks = n * strip;
    // The journal belongs to the volume; a map of a volume without one writes its parity without
    // journal entries.
    if (ownerVolume != nullptr && ownerVolume->dsMgr != nullptr) {
        attachJournal(ownerVolume->dsMgr);
    }
}
