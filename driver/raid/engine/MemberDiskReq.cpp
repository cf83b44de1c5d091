/*
 * Carries one command to one disk and decides at each reply what follows. initIoReq fills an idle
 * request and marks it active; the answer arrives in sioReply, which may send the same request out
 * again, as the next piece of a split transfer through nextChunk or as a flush behind a write.
 * When nothing is left to send, it clears the active bit and calls the saved event. The active bit
 * guards both ends: setting up a request still in flight and completing one twice are reported.
 */
#include "raid/engine/MemberDiskReq.h"
#include <cstring>

#include "raid/engine/Disk.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"

namespace {

bool checksOn() { return engineGlobals().conditionalChecksForRelease != 0; }

}  // namespace

MemberDiskReq::MemberDiskReq(RaidQob* owner, ULONG words)
    : next(nullptr), prev(nullptr), request{}, diskOrMember(nullptr), fifoNode{}, sglBuilder{}, savedEvent{},
      mapReq(nullptr), memberLba(0), sglLength(0), splitRemaining(0), sglFull(0), fresh(0), memberIndex(0),
      stateBits(0), sglArea(nullptr), sglWords(0), engine(owner), splitLba(0), splitByteCount(0), splitSgl(nullptr),
      splitSglLength(0), splitDepth(0) {
    request.init();
    request.timeOut = kQobMemberTimeOut;
    request.finalContext = this;
    fifoNode.owner = this;
    // words counts 4-byte units, so 16 words ask for 64 bytes. Without memory sglWords stays 0,
    // and nextChunk refuses to go on with a split.
    void* area = owner != nullptr ? MemoryMgr::memAlloc(owner, words * 4) : nullptr;
    if (area != nullptr) {
        sglArea = static_cast<SglEntry*>(area);
        sglWords = words;
    }
}

Disk* MemberDiskReq::disk() const {
    // The bit decides how the pointer is read. For a direct request the result holds only while
    // kMdrDirectDisk is set, so sioReply fetches its target before it clears the bit.
    if ((stateBits & kMdrDirectDisk) != 0 || diskOrMember == nullptr) {
        return static_cast<Disk*>(diskOrMember);
    }
    // A map's member slot: {start LBA, Disk, failed}.
    return *reinterpret_cast<Disk* const*>(static_cast<const UCHAR*>(diskOrMember) + sizeof(ULONG64));
}

void MemberDiskReq::initIoReq(Disk* target, UCHAR command, UCHAR flagsByte, ULONG64 lba, ULONG byteCount,
                              void* buffer, bool bufferIsSgl, const QobEvent& completion, USHORT originTag,
                              UCHAR timeOut) {
    if (active()) {
        host::logPrint(2, "MemberDiskReq::initIoReq: Attempt to reuse an active MDR! address=%p\n",
                       static_cast<void*>(this));
        qobAbort(kQobAbortEngineCheck);
    }
    stateBits |= kMdrActive | kMdrDirectDisk;
    request.lba = lba;
    request.byteCount = byteCount;
    request.transferred = 0;
    request.timeOut = timeOut;
    request.command = command;
    request.flags = flagsByte;
    request.setIoStatus(kQobStatusSuccess, QobIoDetail::None);
    request.requestFlags = 0;
    // A pooled request must not carry the trace of the one it served before.
    request.traceStart = 0;
    request.traceHandle = 0;
    request.completionDepth = 0;
    // sioReplyCb is registered on the completion stack and as the final callback, so that the
    // reply reaches sioReply by either route.
    request.pushCompletion(&MemberDiskReq::sioReplyCb, this);
    request.finalCallback = &MemberDiskReq::sioReplyCb;
    request.finalContext = this;
    savedEvent = completion;
    // A value left over from an earlier split would make sioReply take the first success for one
    // finished piece and send another.
    splitRemaining = 0;

    if (bufferIsSgl) {
        request.sgl = static_cast<SglEntry*>(buffer);
        ULONG words = 0;
        const SglEntry* last = nullptr;
        const ULONG total = RaidQob::getSglInfo(request.sgl, &words, &last);
        request.sglLength = words;
        if (checksOn() && total != byteCount) {
            host::logPrint(2, "MemberDiskReq::initIoReq: MemberDiskReq::initIoReq: byteCount != sglCount\n");
            qobAbort(kQobAbortEngineCheck);
        }
    } else if (sglArea != nullptr) {
        // A flat buffer becomes a one-entry list in the request's own area, which is therefore
        // occupied until the request completes.
        sglArea->length = byteCount;
        sglArea->flags = kSglLast;
        sglArea->reserved[0] = sglArea->reserved[1] = sglArea->reserved[2] = 0;
        sglArea->address = reinterpret_cast<ULONG64>(buffer);
        request.sgl = sglArea;
        request.sglLength = kSglBufferElementWords;
    } else {
        request.setFlatBuffer(buffer, byteCount);
    }
    diskOrMember = target;
    request.originTag = originTag;
    if (originTag != QobIoOrigin::KeepHostRequest) {
        request.hostRequest = nullptr;
    }
}

bool MemberDiskReq::nextChunk(ULONG done) {
    // A reply that claims more than is left counts as the rest, so the unsigned counter cannot
    // wrap.
    splitRemaining -= done < splitRemaining ? done : splitRemaining;
    if (splitRemaining == 0) {
        // The transfer is complete: the fields that described the last piece get the whole
        // request's values back, so sioReply and the caller see a single request.
        request.byteCount = splitByteCount;
        request.transferred = splitByteCount;
        request.sgl = splitSgl;
        request.sglLength = splitSglLength;
        request.lba = splitLba;
        return false;
    }
    const Disk* target = disk();
    const ULONG offset = splitByteCount - splitRemaining;
    // Cut down to whole 512-byte sectors; a maxTransfer below 512 gives 0 and is refused. For
    // 307200 bytes and a maxTransfer of 131072, the second piece starts at splitLba + 256 and the
    // third at splitLba + 512 with the last 45056 bytes.
    const ULONG piece = target->maxTransfer & ~511u;
    if (piece == 0 || sglArea == nullptr || (splitSgl == nullptr && (request.requestFlags & QobIoFlag::Verify) == 0)) {
        request.setIoStatus(kQobStatusError, QobIoDetail::OutOfResources);
        return false;
    }
    request.lba = splitLba + offset / 512;
    request.byteCount = splitRemaining < piece ? splitRemaining : piece;
    if ((request.requestFlags & QobIoFlag::Verify) != 0) {
        return true;
    }
    // The piece's list is built in this request's own area, whatever its size:
    // a piece that does not fit there is refused, never written past it.
    SglBuilder builder;
    const ULONG areaBytes = sglAreaBytes();
    // Keeps the subtraction below from wrapping and leaves the builder room for at least one
    // entry.
    if (areaBytes < 2 * sizeof(SglEntry)) {
        request.setIoStatus(kQobStatusError, QobIoDetail::OutOfResources);
        return false;
    }
    builder.reset(sglArea, (areaBytes & ~7u) - sizeof(SglEntry));
    SrcSglPtr cursor(splitSgl);
    if (cursor.skip(offset) != 0) {
        request.setIoStatus(kQobStatusError, QobIoDetail::InvalidRequest);
        return false;
    }
    ULONG left = request.byteCount;
    while (left > 0) {
        cursor.advance();
        if (cursor.fragmentLeft == 0) {
            // The list describes fewer bytes than the request moves.
            request.setIoStatus(kQobStatusError, QobIoDetail::InvalidRequest);
            return false;
        }
        // Piece and fragment borders need not coincide, so each step takes the smaller of what the
        // piece still lacks and what the fragment still holds. A full builder is an error only
        // while bytes are left over.
        const ULONG m = left < cursor.fragmentLeft ? left : cursor.fragmentLeft;
        const bool full = builder.append(cursor.address, m);
        cursor.consume(m);
        left -= m;
        if (full && left > 0) {
            request.setIoStatus(kQobStatusError, QobIoDetail::OutOfResources);
            return false;
        }
    }
    request.sgl = sglArea;
    request.sglLength = SglBuilder::wordsFrom(sglArea, builder.finish());
    return true;
}

void MemberDiskReq::sioReplyCb(void* mdr, QobIoReq*) { static_cast<MemberDiskReq*>(mdr)->sioReply(); }

void MemberDiskReq::sioReply() {
    const QobEvent event = savedEvent;
    if (!active()) {
        host::logPrint(2, "MemberDiskReq::sioReply: Attempt to complete already completed MDR! address=%p\n",
                       static_cast<void*>(this));
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    Disk* target = disk();
    if (target != nullptr) {
        if (engine != nullptr) {
            engine->lastMemberStatus = request.ioStatus();
        }
        target->mdrFifoDrain();
    }
    if (request.status == kQobStatusSuccess) {
        // False from nextChunk means that the transfer is complete or that the next piece could
        // not be built. In the second case it has set an error status, which is why the status is
        // tested again below.
        if (splitRemaining != 0 && nextChunk(request.byteCount)) {
            target->startIo(this);
            return;
        }
    }
    if (request.status == kQobStatusSuccess && target != nullptr) {
        // A write that starts in the reserved tail of the disk is flushed whatever its flags say.
        // Adding on the LBA side avoids a subtraction that would wrap for a very small capacity.
        const bool tail = request.lba + kDiskReservedTailSectors >= target->capacity;
        const bool durable =
            (request.flags & MdrFlag::FuaSuffices) != 0 && engineGlobals().FUAEnable != 0;
        if (request.command == QobIoCmd::Write &&
            (((request.flags & MdrFlag::FlushAfterWrite) != 0 && !durable) || tail)) {
            // The same request goes round again as a flush. No longer a Write, it cannot ask for
            // another flush; the flag, set here for tail writes too, lets the second reply turn
            // the command back into Write.
            request.command = QobIoCmd::Synchronize;
            request.flags |= MdrFlag::FlushAfterWrite;
            // A transport that answered the write through the completion
            // stack popped this request's entry; the flush must find it again.
            if (request.completionDepth < kQobCompletionDepth &&
                request.completionCallbacks[request.completionDepth] == &MemberDiskReq::sioReplyCb &&
                request.completionContexts[request.completionDepth] == this) {
                ++request.completionDepth;
            }
            target->startIo(this);
            return;
        }
        if (request.command == QobIoCmd::StartStopUnit && request.byteCount == 0 &&
            (request.flags & MdrFlag::MayEnterD3) != 0 && engine != nullptr && engine->nvCacheMgr != nullptr &&
            engine->nvCachePower != nullptr) {
            if (target->activeRequests <= 1) {
                target->sendRtd3(false);
                // The accelerated volume may go idle again.
                if (RaidDev* accelerated = engine->findNvCachedRaidDev(); accelerated != nullptr) {
                    host::setComponentLatency(engine->host(), accelerated, engine->CsQelF1Latency);
                }
            } else {
                host::logPrint(4, "MemberDiskReq::sioReply: %s busy, power-off cancelled\n", target->serial);
            }
        }
    }
    if (request.status != kQobStatusSuccess && request.command != QobIoCmd::SmartRead) {
        // Finished pieces are reported in transferred: if the last 45056 bytes of a 307200-byte
        // request fail, it becomes 262144. The other fields describe the whole request again.
        if (splitRemaining != 0) {
            request.lba = splitLba;
            request.byteCount = splitByteCount;
            request.sgl = splitSgl;
            request.sglLength = splitSglLength;
            request.transferred = splitByteCount - splitRemaining;
            splitRemaining = 0;
        }
        if (target != nullptr) {
            // A trim is advisory: a member that refuses or fails one still
            // holds every block readable, so it is no mark against the disk.
            if (request.command != QobIoCmd::TrimDescrpt) target->noteIoError(request.status, request.detail);
            host::logPrint(3, "MemberDiskReq::sioReply: %s %s LBA %#llx failed, status %u detail %#x\n",
                           target->serial, QobIoReq::cmdName(request.command),
                           static_cast<unsigned long long>(request.lba), request.status, request.detail);
        }
    }
    // Placed after the log line, which thus names the flush that failed, and before countEnd, so
    // that the disk's count and the caller see the original write.
    if (request.command == QobIoCmd::Synchronize && (request.flags & MdrFlag::FlushAfterWrite) != 0) {
        request.command = QobIoCmd::Write;
    }
    if (target != nullptr) {
        target->countEnd(request);
    }
    if ((request.flags & MdrFlag::RestoreCacheLba) != 0 && engine != nullptr &&
        (request.command == QobIoCmd::Read || request.command == QobIoCmd::Write)) {
        const Disk* own = engine->diskTable.firstOwnVolumeDisk();
        if (own != nullptr && own != target && own->memberDisk != nullptr) {
            if (request.lba < own->volumeOffset()) {
                if (checksOn()) {
                    host::logPrint(2, "Disk::restoreLbaNvcSdr0Member: Disk::restoreLbaNvcSdr0Member: LBA < 0!\n");
                    qobAbort(kQobAbortEngineCheck);
                }
            } else {
                // With a volume offset of 2048, a request at LBA 5000 is handed back with LBA
                // 2952.
                request.lba -= own->volumeOffset();
            }
        }
    }
    // Cleared before the event, because the callback may prepare this request again at once and
    // initIoReq reports one that is still active. Nothing after the callback may touch the
    // request.
    stateBits &= ~(kMdrActive | kMdrDirectDisk);
    if (event.callback != nullptr) {
        event.callback(event.argument1, event.argument2);
    }
}
