/*
 * Carries reads and writes of a striped volume whose members are themselves parity volumes,
 * cutting each request at span boundaries and handing every piece to the span's own map as a child
 * request. One piece is in flight at a time: startSpanIo picks the next piece and asks for a pool
 * request, spanRequestGranted fills and issues it, and spanPieceDone records the result and posts
 * startSpanIo again until the blocks run out or a piece fails. These steps share a SpanProgress
 * record inside the top request, so that request must stay alive and its SGL buffer untouched
 * until it completes. The mapping functions translate between volume LBAs and span LBAs in both
 * directions and return true when they cannot.
 */
#include "raid/levels/Raid50Map.h"

#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/volume/RaidReq.h"

namespace {

constexpr USHORT kStatusFailed = 6;
constexpr ULONG kSector = 512;

// The piece being carried: which one, and how far the request is. Kept in
// the top request's own SGL buffer, which a top request does not use.
struct SpanProgress {
    ULONG64 volumeLba;  // of the request
    ULONG done;         // blocks carried
    ULONG pieces;
    // Once nonzero, startSpanIo issues no further piece and ends the request with this status.
    USHORT status;
    // Can be set while status is still 0: a piece that succeeded may report a detail too.
    USHORT detail;
    UCHAR write;
};

SpanProgress& progressOf(RaidReq* request) { return *reinterpret_cast<SpanProgress*>(request->sglBuffer); }
static_assert(sizeof(SpanProgress) <= sizeof(RaidReq::sglBuffer), "the span progress fits the request");
static_assert(alignof(SpanProgress) <= 8, "the SGL buffer is word-aligned");

}  // namespace

// Here memberCount counts spans, not disks; the disks of span i are record.spans[i].memberCount,
// one of which per row holds parity.
Raid50Map::Raid50Map(RaidQob* engine, RaidVol* ownerVolume, RaidDev* device, const RaidMapRecord& record)
    : RaidMap(engine, ownerVolume, device, record) {
    state = kRaidMapUninitialised;
    LONG dataMembers = 0;
    for (LONG i = 0; i < memberCount; ++i) {
        dataMembers += record.spans[i].memberCount - 1;
    }
    // Data disks over all spans, not memberCount - 1: two spans of four disks give 6.
    memberCountLess1 = dataMembers;
    const ULONG64 k = static_cast<ULONG64>(record.spans[0].memberCount);
    // At level 50 a period is k * (k - 1) rows, a multiple of k, so it holds whole turns of the
    // rotating parity; four disks per span give 12 rows. Span 0 sets k for all spans. The k >= 2
    // test keeps the period from becoming zero blocks.
    const ULONG64 rows = record.level == 50 && k >= 2 ? k * (k - 1) : 1;
    rowBlocks = static_cast<ULONG64>(rowDataBlocks) * rows;
    memberRowBlocks = static_cast<ULONG64>(stripBlocks) * rows;
}

// ---- mapping

void Raid50Map::mapCopy0(ULONG64 lba, LONG* member, ULONG64* memberLba) const {
    // Finds the span by walking the widths along one top row. With two spans 256 blocks wide, LBA
    // 800 is row 1, offset 288: past span 0, so it is span 1 at 1 * 256 + 32 = 288. If the widths
    // do not cover the offset, the result is the last span at LBA 0.
    const ULONG64 row = static_cast<ULONG64>(rowDataBlocks);
    const ULONG64 r = lba % row;
    ULONG64 before = 0;
    for (LONG i = 0; i < memberCount; ++i) {
        const ULONG64 width = spanWidth(i);
        if (r < before + width) {
            *member = i;
            *memberLba = (lba / row) * width + (r - before);
            return;
        }
        before += width;
    }
    *member = memberCount - 1;
    *memberLba = 0;
}

// Goes from a disk position inside a span to the volume in two steps: the span's map gives the
// span LBA, then the span's place in the top row gives the volume LBA. True means no volume LBA
// exists, with *lba set to 0.
bool Raid50Map::spanToVolumeLba(const RaidMap* span, LONG member, ULONG64 memberLba, ULONG64* lba) const {
    ULONG64 spanLba = 0;
    if (span == nullptr || span->memberToLba(member, memberLba, &spanLba)) {
        *lba = 0;
        return true;
    }
    ULONG64 before = 0;
    for (LONG i = 0; i < memberCount; ++i) {
        const ULONG64 width = spanWidth(i);
        if (spanMaps[i] == span && width != 0) {
            *lba = (spanLba / width) * static_cast<ULONG64>(rowDataBlocks) + before + spanLba % width;
            return false;
        }
        before += width;
    }
    *lba = 0;
    return true;
}

bool Raid50Map::memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const {
    // A span LBA of span `member`.
    if (member < 0 || member >= memberCount || spanWidth(member) == 0) {
        *lba = 0;
        return true;
    }
    // Undoes mapCopy0: with two spans 256 wide, span 1 at LBA 288 gives 1 * 512 + 256 + 32 = 800.
    ULONG64 before = 0;
    for (LONG i = 0; i < member; ++i) {
        before += spanWidth(i);
    }
    const ULONG64 width = spanWidth(member);
    *lba = (memberLba / width) * static_cast<ULONG64>(rowDataBlocks) + before + memberLba % width;
    return false;
}

ULONG Raid50Map::spanPieces(ULONG64 lba, ULONG blocks, SpanPiece* out, ULONG max) const {
    ULONG count = 0;
    while (blocks > 0 && count < max) {
        LONG span = 0;
        ULONG64 spanLba = 0;
        mapCopy0(lba, &span, &spanLba);
        const ULONG64 width = spanWidth(span);
        // A piece ends where the span's strip in this row ends. With two spans 256 wide, 300
        // blocks from LBA 250 become 6 on span 0, 256 on span 1 and 38 on span 0 again, at span
        // LBA 256.
        ULONG64 n = width - spanLba % width;
        if (n > blocks) {
            n = blocks;
        }
        out[count++] = {span, spanLba, static_cast<ULONG>(n)};
        lba += n;
        blocks -= static_cast<ULONG>(n);
    }
    return count;
}

// ---- state

void Raid50Map::evaluateState() {
    // Relies on the state values rising with severity, so the volume shows its worst span. Spans
    // without a map are skipped, and if none has one the state stays as it was.
    LONG worst = kRaidMapNormal;
    bool any = false;
    for (LONG i = 0; i < memberCount; ++i) {
        const RaidMap* span = spanMaps[i];
        if (span == nullptr) {
            continue;
        }
        any = true;
        if (span->state > worst) {
            worst = span->state;
        }
    }
    if (any) {
        state = worst;
    }
}

// ---- I/O

void Raid50Map::failPosted(RaidReq* request) {
    request->status = kStatusFailed;
    request->detail = QobIoDetail::MediumError;
    request->flags |= kRaidReqReplyDue | kRaidReqDone;
    // Posted, not called, so the completion does not run inside the caller's read or write path.
    request->engine->eventQueue().post(request->completion);
}

void Raid50Map::startRequest(RaidReq* request, bool isWrite) {
    SpanProgress& progress = progressOf(request);
    progress = {};
    // The request names its place as a member-side period base plus an offset in the period; this
    // turns it back into a volume LBA. The zero test guards the division.
    const ULONG64 periods = memberRowBlocks != 0 ? request->rowBase / memberRowBlocks : 0;
    progress.volumeLba = periods * rowBlocks + request->rowOffset;
    progress.write = isWrite ? 1 : 0;
    startSpanIo(request, 0);
}

void Raid50Map::read(RaidReq* request) { startRequest(request, false); }

void Raid50Map::write(RaidReq* request, ULONG) { startRequest(request, true); }

// The next piece: a request of the span's own pool, bound to the span's map
// and to the parent's list at the piece's offset.
void Raid50Map::startSpanIo(void* argument, ULONG_PTR) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    auto* map = static_cast<Raid50Map*>(request->map);
    SpanProgress& progress = progressOf(request);
    const ULONG total = request->bytes / kSector;
    // A failure ends the request early, leaving later pieces unissued. A request of zero bytes
    // also ends here at once.
    if (progress.done >= total || progress.status != 0) {
        if (progress.status != 0) {
            host::logPrint(3, "RaidReq::raid50IoReply: '%s' %s (%p) FAILED !!!\n", request->volumeName(),
                           QobIoReq::cmdName(request->command), static_cast<void*>(request->hostReq));
        }
        // The spans may have changed state during the I/O, so the volume's state is refreshed
        // before the completion can look at it.
        map->evaluateState();
        request->status = progress.status;
        request->detail = progress.detail;
        request->flags |= kRaidReqReplyDue | kRaidReqDone;
        request->complete();
        return;
    }
    SpanPiece piece{};
    map->spanPieces(progress.volumeLba + progress.done, total - progress.done, &piece, 1);
    const RaidMap* span = piece.span >= 0 && piece.span < map->memberCount ? map->spanMaps[piece.span] : nullptr;
    // spanRequestGranted casts the granted request to Raid5Req, so only spans using the parity
    // pool may get past this test.
    if (span == nullptr || span->reqPoolType != kRaidReqPoolParity) {
        // A span without its map (or of a level this build cannot nest)
        // fails the piece - the request only.
        progress.status = kStatusFailed;
        progress.detail = QobIoDetail::MediumError;
        // The next run of startSpanIo sees the status and completes the request.
        request->engine->eventQueue().post(startSpanIo, request, 0);
        return;
    }
    // The waiter lives in the request itself, which works because a request waits for only one
    // child at a time.
    request->poolWaiter.event = {spanRequestGranted, request, 0};
    request->poolWaiter.next = nullptr;
    request->engine->raidReqPools->allocRaidReq(span->reqPoolType, &request->poolWaiter);
}

void Raid50Map::spanRequestGranted(void* argument, ULONG_PTR childWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    auto* map = static_cast<Raid50Map*>(request->map);
    SpanProgress& progress = progressOf(request);
    auto* child = static_cast<Raid5Req*>(reinterpret_cast<RaidReq*>(childWord));
    SpanPiece piece{};
    // Yields the same piece startSpanIo saw, since progress.done has not moved while the request
    // waited for its child.
    map->spanPieces(progress.volumeLba + progress.done, request->bytes / kSector - progress.done, &piece, 1);
    RaidMap* span = const_cast<RaidMap*>(map->spanMaps[piece.span]);
    child->map = span;
    child->hostReq = request->hostReq;
    child->command = request->command;
    child->bytes = piece.blocks * kSector;
    child->sgl = request->sgl;
    child->sglLength = request->sglLength;
    // Byte offset of the piece in the parent's list: the list is shared, not split.
    child->word = progress.done * kSector;
    if (request->sgl == nullptr && request->multi != 0) {
        // A piece of a request carried in parts (one too large for a map
        // request, or the part of one beyond a migration's boundary): its
        // data lies in the whole request's list, past what went before.
        child->sgl = request->origSgl;
        child->sglLength = request->origSglLength;
        // With totalBytes 1048576, remaining 262144 and 128 blocks done, the offset is 786432 +
        // 65536 = 851968.
        child->word = (request->totalBytes - request->remaining) + progress.done * kSector;
    }
    child->mapStart = span->startLba;
    // The reverse of startRequest, using the span's own period sizes: an offset within the period
    // and the member-side base of that period.
    child->rowOffset = piece.spanLba % span->rowBlocks;
    child->rowBase = (piece.spanLba / span->rowBlocks) * span->memberRowBlocks;
    child->completion = {spanPieceDone, request, reinterpret_cast<ULONG_PTR>(child)};
    // The child comes from a pool, so results and failure marks of an earlier use must not be
    // taken for this piece's.
    child->status = 0;
    child->detail = 0;
    child->flags = 0;
    child->multi = 0;
    child->failedMembers.clear();
    child->failedMapReq = nullptr;
    // Moved on before the I/O is issued, so the next startSpanIo begins past this piece however
    // soon the completion arrives.
    progress.done += piece.blocks;
    ++progress.pieces;
    if (progress.write != 0) {
        span->write(child, 0);
    } else {
        span->read(child);
    }
}

void Raid50Map::spanPieceDone(void* argument, ULONG_PTR childWord) {
    RaidReq* request = static_cast<RaidReq*>(argument);
    auto* child = static_cast<Raid5Req*>(reinterpret_cast<RaidReq*>(childWord));
    SpanProgress& progress = progressOf(request);
    // The first failure wins, and it replaces a detail left by an earlier successful piece. Among
    // successful pieces the first nonzero detail is kept.
    if (child->status != 0 && progress.status == 0) {
        // A failed piece fails this request; the span's own state says
        // what became of the span.
        progress.status = kStatusFailed;
        progress.detail = child->detail != 0 ? child->detail : QobIoDetail::MediumError;
    } else if (child->status == 0 && child->detail != 0 && progress.detail == 0 && progress.status == 0) {
        progress.detail = child->detail;
    }
    child->word = 0;
    // The child goes back before the next piece asks for one, so a request never holds two.
    child->release();
    // Going through the event queue keeps the stack from growing with the number of pieces.
    request->engine->eventQueue().post(startSpanIo, request, 0);
}

void Raid50Map::writeLong(RaidReq* request) { failPosted(request); }

// The top map has no parity of its own, so a parity read addressed to it is an engine error;
// should qobAbort return, the request is still completed as failed.
void Raid50Map::readParity(RaidReq* request) {
    host::logPrint(2, "Raid0Map::readParity: Read Parity attempted for Raid0 Map !!!\n");
    qobAbort(kQobAbortEngineCheck);
    failPosted(request);
}

void Raid50Map::writeParity(RaidReq* request) {
    host::logPrint(2, "Raid0Map::writeParity: Write Parity attempted for Raid0 Map !!!\n");
    qobAbort(kQobAbortEngineCheck);
    failPosted(request);
}

void Raid50Map::trim(RaidReq* request) {
    // The spans keep their parity: nothing goes to the members.
    request->engine->eventQueue().post(ParityMap::trimDone, request, 0);
}
