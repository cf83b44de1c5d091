/*
 * Keeps the cache drive's metadata header: it works out where each area lies, reads and checks a
 * stored header, writes it back, and lends out a paged buffer for other metadata transfers. image_
 * is the working header in memory; a write copies it to headerBuffer_, and a read replaces it only
 * after checkHeader accepts what arrived. init must set the disk, the layout and frameCount_
 * before a header read, because the check measures against them. Work runs as chains of completion
 * callbacks, with event lists holding the callers that wait for a header write, a dirty marking or
 * a clean marking. Header transfers and buffer transfers share the request bufferReq_.
 */
#include "raid/nvcache/NvCacheMdMgr.h"

#include <new>
#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/Mpb.h"
#include "raid/nvcache/NvCacheStats.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace {

constexpr ULONG kColdCacheAtBootParameter = 7;
constexpr ULONG kPowerSavingsParameterDefault = 1;
// Both header copies go out in one write: headerSgl_ names the same buffer twice, so the drive
// receives the header two times in a row, starting at copy 1.
constexpr ULONG kHeaderWriteBytes = 2 * kNvcHeaderBytes;
constexpr ULONG kHeapBufferBytes = 0x10000;
constexpr ULONG kTrimBufferBytes = 4088;
constexpr ULONG kEmptyMapBytes = 40;
constexpr ULONG kCleanMapMagic = 0xCAFE1150;
constexpr ULONG kMpbCopyZeroBytes = 264;
constexpr ULONG kLayoutFixedBytes = 0x18E0000;  // everything before the frames that does not grow with them
// Serves only for the first estimate in computeLayout. The areas are rounded up to larger units
// afterwards, so the loop there takes frames away until the real end fits.
constexpr ULONG kBytesPerFrame = 8224;          // frame data plus its packed, auxiliary and index metadata

// Member-request flag bytes. A header write must be durable when it
// completes: force unit access where the drive is told it, else a flush.
constexpr UCHAR kMdrNormal = 0x02 | MdrFlag::RestoreCacheLba;
constexpr UCHAR kMdrDurable = 0x02 | MdrFlag::FlushAfterWrite | MdrFlag::FuaSuffices | MdrFlag::RestoreCacheLba;

// When this is on, misuse of getMdIoBufPtr or flushMdIoBuffer aborts the engine instead of just
// failing the call.
bool checksOn() { return engineGlobals().conditionalChecksForRelease != 0; }

// Works for any nonzero unit, not just powers of two: with unit 512, 0 stays 0, 1 gives 512 and
// 513 gives 1024. The sum is formed in 64 bits, but the result is narrowed to ULONG, so the
// rounded value must fit in 32 bits.
ULONG roundUp(ULONG64 value, ULONG unit) { return static_cast<ULONG>((value + unit - 1) / unit * unit); }

// The areas that follow from the frame count; the layout's end.
ULONG placeAreas(NvCacheLayout* layout, ULONG frames) {
    // Each area starts where the one before it ends, so the order of these assignments matters.
    // checkHeader calls this again with the stored frame count and compares the results, so a
    // change here makes headers already on drives fail the check.
    layout->packedNba0 = kNvcPackedNba;
    // Eight bytes a frame, held in two equal copies. For 1000 frames, 8000 bytes round up to
    // 131072.
    layout->packedBytes = roundUp(8ull * frames, 0x20000);
    layout->packedNba1 = layout->packedNba0 + layout->packedBytes / kNvcSectorBytes;
    layout->auxNba = layout->packedNba1 + layout->packedBytes / kNvcSectorBytes;
    // Sixteen bytes a frame plus room for 16 further entries: 1000 frames need 16 * 1016 = 16256
    // bytes, which also round up to 131072.
    layout->auxBytes = roundUp(16ull * (frames + 16ull), 0x20000);
    layout->firstFrameNba = layout->auxNba + layout->auxBytes / kNvcSectorBytes;
    // Here the unit is sectors, 16 for each frame: 1000 frames take 16000 sectors, rounded up to
    // 16128, and the index array begins after them.
    layout->segIndexNba = layout->firstFrameNba + roundUp(16ull * frames, 256);
    layout->frameCount = frames;
    // The index array needs 8 bytes a frame: for 1000 frames that is 16 sectors, rounded up to
    // 256. The returned end is the first sector after it.
    return layout->segIndexNba + roundUp((8ull * frames + 511) / 512, 256);
}

void traceArea(const char* format, ULONG64 value) { host::logPrint(4, format, static_cast<unsigned long long>(value)); }

}  // namespace

// Allocation failures do not stop the constructor; they leave null members behind. ok() must
// therefore be asked before the object is put to use.
NvCacheMdMgr::NvCacheMdMgr(RaidQob* engine, NvCacheMdOwner* owner) : image_{}, engine_(engine), owner_(owner) {
    // A request whose scatter list could not be allocated is reported as null too, so a non-null
    // request has a usable list.
    auto makeReq = [engine]() -> MemberDiskReq* {
        void* place = MemoryMgr::memAlloc(engine, sizeof(MemberDiskReq));
        MemberDiskReq* request = place != nullptr ? new (place) MemberDiskReq(engine, kDiskReservedMdrSglWords) : nullptr;
        return request != nullptr && request->sglArea != nullptr ? request : nullptr;
    };
    bufferReq_ = makeReq();
    logReq_ = makeReq();
    trimReq_ = makeReq();
    flushReq_ = makeReq();
    headerBuffer_ = static_cast<NvCacheControlData*>(engine->memory.newNonCached(kNvcHeaderBytes));
    headerSgl_ = static_cast<SglEntry*>(MemoryMgr::memAlloc(engine, 2 * sizeof(SglEntry)));
    if (headerSgl_ != nullptr && headerBuffer_ != nullptr) {
        for (ULONG i = 0; i < 2; ++i) {
            headerSgl_[i] = SglEntry{};
            headerSgl_[i].length = kNvcHeaderBytes;
            // Only the second entry carries the end mark, so the list covers two header lengths
            // although both entries point at the one buffer.
            headerSgl_[i].flags = kSglTypeBuffer | (i == 1 ? kSglLast : 0);
            headerSgl_[i].address = reinterpret_cast<ULONG64>(headerBuffer_);
        }
    }
    heapBuffer_ = static_cast<UCHAR*>(engine->memory.newNonCached(kHeapBufferBytes));
    trimBuffer_ = static_cast<UCHAR*>(engine->memory.newNonCached(kTrimBufferBytes));
    if (trimBuffer_ != nullptr) {
        memset(trimBuffer_, 0, kTrimBufferBytes);
    }
    mdIoSgl_ = static_cast<MdIoSgl*>(MemoryMgr::memAlloc(engine, sizeof(MdIoSgl)));
    // The default 0xFFFFFFFF differs from 1, the one value that makes readCacheMdHdr skip the
    // drive. Without the parameter the stored header is read.
    host::readEngineParameter(engine->host(), kColdCacheAtBootParameter, &coldCacheAtBoot_, 0xFFFFFFFF);
    emptyMapArmed_ = true;
}

bool NvCacheMdMgr::ok() const {
    return bufferReq_ != nullptr && logReq_ != nullptr && trimReq_ != nullptr && flushReq_ != nullptr &&
           headerBuffer_ != nullptr && headerSgl_ != nullptr && heapBuffer_ != nullptr && trimBuffer_ != nullptr &&
           mdIoSgl_ != nullptr;
}

// ---------------------------------------------------------------- layout

ULONG NvCacheMdMgr::computeLayout(NvCacheLayout* layout, ULONG64 cacheSectors) {
    // The size is capped and then cut down to a multiple of 256 sectors, so 1000 sectors count as
    // 768.
    const ULONG64 usable = (cacheSectors < kNvcMaxCacheSectors ? cacheSectors : kNvcMaxCacheSectors) & ~0xFFull;
    ULONG frames = 0;
    // The subtraction below is unsigned. Without this test a drive smaller than the fixed part
    // would wrap around to a huge frame count.
    if (usable * kNvcSectorBytes > kLayoutFixedBytes) {
        frames = static_cast<ULONG>((usable * kNvcSectorBytes - kLayoutFixedBytes) / kBytesPerFrame);
    }
    ULONG end = placeAreas(layout, frames);
    // The end may lie beyond the usable size, so the difference is taken signed. At least 16
    // sectors must stay free behind the layout, and one frame is given up per turn until they do.
    while (static_cast<LONG64>(usable) - static_cast<LONG64>(end) < 16) {
        if (frames == 0) {
            break;  // not even the frameless layout fits: no frame at all
        }
        end = placeAreas(layout, --frames);
    }
    const bool fits = static_cast<LONG64>(usable) - static_cast<LONG64>(end) >= 16;
    if (!fits && frames == 0) {
        end = placeAreas(layout, 0);
    }
    layout->heapNba = kNvcHeapNba;
    layout->heapBytes = kNvcHeapBytes;
    // Packed fields are written one by one, never through a reference.
    for (ULONG i = 0; i < sizeof(layout->heapPageIndex) / sizeof(ULONG); ++i) {
        layout->heapPageIndex[i] = 0xFFFFFFFF;
    }
    layout->deltaLogNba = kNvcDeltaLogNba;
    layout->deltaLogBytes = kNvcDeltaLogBytes;
    layout->packedSelector = 0;
    layout->framesToSyncNba = kNvcFramesToSyncNba;
    layout->frameBytes = kNvcFrameBytes;
    layout->zero96 = 0;
    layout->sequence = 0;
    layout->sequenceCopy = 0;
    layout->batchNumber = 0;
    layout->deltaLogGeneration = 0;
    layout->generationStartNba = kNvcDeltaLogNba;
    layout->freeFrames = kNvcLayoutFreeFrames;
    layout->bootLogNba = kNvcBootLogNba;
    layout->bootLogSectors = kNvcBootLogSectors;
    layout->extentLogNba = kNvcExtentLogNba;
    layout->preOsState = NvcPreOsState::None;
    // The old flags are read here, so the caller must pass a layout whose flags already hold a
    // meaningful value. Flags other than the four cleared ones and Laid survive a new layout.
    layout->flags = (layout->flags & ~(NvcLayoutFlag::PreOsReset | NvcLayoutFlag::AuxSuspect |
                                       NvcLayoutFlag::BootLogPending | NvcLayoutFlag::WipePending)) |
                    NvcLayoutFlag::Laid;
    layout->frameTableAddress = 0;
    // Set even when nothing fits. The return value 0, not this field, tells the caller that the
    // drive can hold no frame.
    layout->totalSectors = end;
    return fits ? frames : 0;
}

// Resets the identity, volume, mode and counter fields of the image. The layout, the dirty word,
// the statistics and the copy of the RAID metadata are not touched here; init lays out the areas
// right after this call.
void NvCacheMdMgr::resetCacheMdHdr() {
    memcpy(image_.signature, kNvcSignature, kNvcSignatureBytes);
    image_.version = kNvcVersion;
    image_.stateOffset = kNvcStateOffset;
    image_.layoutOffset = kNvcLayoutOffset;
    image_.resetMark = 1;
    image_.cachedFamily = 0;
    image_.cachedVolumeId = 0;
    image_.cacheMode = 0;
    memset(image_.volumeName, 0, sizeof(image_.volumeName));
    image_.powerCycleCount = 0;
    image_.powerSavings = 0;
    // A plain assignment, so fill bits left from earlier use are dropped. writeBody later only
    // adds bits to this word.
    image_.fillWord = NvcFillBit::Written | NvcFillBit::HonourHighPriority | NvcFillBit::MayCacheFreely;
    memset(image_.counters, 0, sizeof(image_.counters));
}

// Starts over for a cache of the given size. It only changes memory: the new header reaches the
// drive with the next writeCacheMdHdr, and an existing header can still replace this image through
// readCacheMdHdr.
void NvCacheMdMgr::init(ULONG64 cacheSectors) {
    cacheDisk_ = nullptr;
    for (ULONG i = 0; i < kDiskTableSlots; ++i) {
        Disk* disk = engine_->diskTable.inUse(static_cast<LONG>(i)) ? engine_->diskTable.slots[i] : nullptr;
        // Both flags must be set, and the first such disk in table order wins. Without one,
        // cacheDisk_ stays null; header reads then end without a transfer and header writes report
        // failure.
        if (disk != nullptr && (disk->flags & (DiskFlag::OwnVolume | DiskFlag::Detected)) ==
                                   (DiskFlag::OwnVolume | DiskFlag::Detected)) {
            cacheDisk_ = disk;
            break;
        }
    }
    dirtyState_ = kDirtyIdle;
    // Callers still waiting for a dirty marking are let go here, because the state has just been
    // put back to idle.
    engine_->releaseEvents(&dirtyWaiters_);
    mdIoHeld_ = false;
    resetCacheMdHdr();
    frameCount_ = computeLayout(cacheSectors);
    image_.layout.sequence = 0;

    NvCacheLayout& layout = image_.layout;
    const ULONG64 driveSectors = cacheDisk_ != nullptr ? cacheDisk_->capacity : 0;
    // The map gets its place only if the drive has room behind the layout. The first comparison
    // guards the unsigned subtraction in the second, which would wrap on a drive shorter than the
    // layout.
    if (cacheDisk_ != nullptr && driveSectors >= layout.totalSectors &&
        driveSectors - layout.totalSectors >= kNvcCleanMapSectors) {
        image_.cleanMapNba = layout.totalSectors;
        layout.totalSectors += kNvcCleanMapSectors;
        // The value 1 is what headerWriteDone looks for, together with emptyMapArmed_, before it
        // writes the empty map.
        image_.cleanMapSectors = 1;
    } else {
        image_.cleanMapNba = 0;
        image_.cleanMapSectors = 0;
    }
    image_.usedPrbExtents = 0;
    emptyMapArmed_ = true;

    host::logPrint(4, "NvCacheMdMgr::init: NvCache objects and their locations on the NVC Volume (hex NBAs)\n");
    // A frame holds 8 KB, so 1024 frames make 8 MB. The division comes first and drops the rest:
    // 1500 frames are printed as 8 MB.
    host::logPrint(4, "NvCacheMdMgr::init: Cache size = %d MB, (%d %dK metadata frames, %d full PRB frames)\n",
                   static_cast<int>(frameCount_ / 1024 * 8), static_cast<int>(frameCount_), 8,
                   static_cast<int>(frameCount_ / kNvcFramesPerPrb * kNvcFramesPerPrb));
    traceArea("NvCacheMdMgr::init:    NvCacheControlData   %7llx\n", kNvcHeaderCopy1Nba);
    traceArea("NvCacheMdMgr::init:    SegNum Heap          %7llx\n", layout.heapNba);
    traceArea("NvCacheMdMgr::init:    OROM Boot Log        %7llx\n", layout.bootLogNba);
    traceArea("NvCacheMdMgr::init:    S4/CrashDmpExtLog    %7llx\n", layout.extentLogNba);
    traceArea("NvCacheMdMgr::init:    oromFramesToSyncNba  %7llx\n", layout.framesToSyncNba);
    traceArea("NvCacheMdMgr::init:    Metadata Delta Log   %7llx\n", layout.deltaLogNba);
    traceArea("NvCacheMdMgr::init:    Packed Metadata 0    %7llx\n", layout.packedNba0);
    traceArea("NvCacheMdMgr::init:    Packed Metadata 1    %7llx\n", layout.packedNba1);
    traceArea("NvCacheMdMgr::init:    Aux Packed Meta      %7llx\n", layout.auxNba);
    traceArea("NvCacheMdMgr::init:    First cache frame    %7llx\n", layout.firstFrameNba);
    traceArea("NvCacheMdMgr::init:    SegNum Index Array   %7llx\n", layout.segIndexNba);
    traceArea("NvCacheMdMgr::init:    Clean Prb Map        %7llx\n", image_.cleanMapNba);
    traceArea("NvCacheMdMgr::init:    Total NVM sectors    %7llx\n", layout.totalSectors);
    // Prints 0 when the layout is longer than the drive or there is no drive, where the unsigned
    // difference would wrap.
    traceArea("NvCacheMdMgr::init:    Unused NVM sectors   %7llx\n",
              driveSectors > layout.totalSectors ? driveSectors - layout.totalSectors : 0);
}

// ---------------------------------------------------------------- header check

NvcHeaderCheck NvCacheMdMgr::checkHeader(const NvCacheControlData& header, ULONG64 driveSectors, ULONG maxFrames) {
    // The tests go from the general to the particular: signature, version and offsets come first,
    // because the later fields have their expected meaning only in a header of this form. The
    // first test that fails names the result.
    if (memcmp(header.signature, kNvcSignature, kNvcSignatureBytes) != 0) {
        return NvcHeaderCheck::BadSignature;
    }
    if (header.version != kNvcVersion) {
        return NvcHeaderCheck::BadVersion;
    }
    if (header.stateOffset != kNvcStateOffset || header.layoutOffset != kNvcLayoutOffset) {
        return NvcHeaderCheck::BadOffsets;
    }
    const NvCacheLayout& got = header.layout;
    // The count is bounded before placeAreas uses it, since that function narrows its results to
    // 32 bits and an arbitrary count could overflow them.
    if (got.frameCount > maxFrames) {
        return NvcHeaderCheck::TooManyFrames;
    }
    if (got.frameBytes != kNvcFrameBytes) {
        return NvcHeaderCheck::BadFrameSize;
    }
    // Every area must lie where its frame count puts it; a header that says
    // otherwise would send reads and writes anywhere on the drive.
    NvCacheLayout want{};
    const ULONG end = placeAreas(&want, got.frameCount);
    const bool areasMatch =
        got.packedNba0 == want.packedNba0 && got.packedNba1 == want.packedNba1 &&
        got.packedBytes == want.packedBytes && got.auxNba == want.auxNba && got.auxBytes == want.auxBytes &&
        got.firstFrameNba == want.firstFrameNba && got.segIndexNba == want.segIndexNba &&
        got.heapNba == kNvcHeapNba && got.heapBytes == kNvcHeapBytes && got.deltaLogNba == kNvcDeltaLogNba &&
        got.deltaLogBytes == kNvcDeltaLogBytes && got.bootLogNba == kNvcBootLogNba &&
        got.bootLogSectors == kNvcBootLogSectors && got.extentLogNba == kNvcExtentLogNba;
    // A map address of 0 means that no map was reserved. Otherwise the map must start exactly at
    // the end of the layout, and the total must include it: with an end of 60000, cleanMapNba is
    // 60000 and totalSectors is 60000 plus kNvcCleanMapSectors.
    const bool mapReserved = header.cleanMapNba != 0;
    if (!areasMatch || (mapReserved && header.cleanMapNba != end) ||
        got.totalSectors != end + (mapReserved ? kNvcCleanMapSectors : 0)) {
        return NvcHeaderCheck::BadLayout;
    }
    if (got.totalSectors > driveSectors) {
        return NvcHeaderCheck::BeyondDrive;
    }
    // logEnd is the first sector after the delta log, so a generation start equal to it is refused
    // while the sector before it is accepted.
    const ULONG logEnd = kNvcDeltaLogNba + kNvcDeltaLogBytes / kNvcSectorBytes;
    if (header.cleanMapSectors > kNvcCleanMapSectors || (!mapReserved && header.cleanMapSectors != 0) ||
        header.usedPrbExtents > kNvcCleanMapMaxEntries || got.preOsState > NvcPreOsState::DumpOverflowed ||
        got.generationStartNba < kNvcDeltaLogNba || got.generationStartNba >= logEnd) {
        return NvcHeaderCheck::BadField;
    }
    return NvcHeaderCheck::Valid;
}

// ---------------------------------------------------------------- I/O helper

bool NvCacheMdMgr::startNvm(MemberDiskReq* request, UCHAR command, UCHAR flags, ULONG64 nba, ULONG bytes,
                            void* buffer, bool isSgl, QobEventCallback done) {
    // Callers take a false return to mean that the completion routine will not run, and call that
    // routine themselves. Success and failure thus pass through the same code.
    if (request == nullptr || cacheDisk_ == nullptr) {
        host::logPrint(3, "Disk::startNvmIo: FAILing startNvmIo '%s' ptl %4x, pba %llx, len %d -- no MDR available!\n",
                       cacheDisk_ != nullptr ? cacheDisk_->serial : "", cacheDisk_ != nullptr ? cacheDisk_->addressKey : 0,
                       static_cast<unsigned long long>(nba), static_cast<int>(bytes));
        return false;
    }
    // The event carries this object as its context, which is why the completion routines are
    // static and cast their first argument back.
    request->initIoReq(cacheDisk_, command, flags, nba, bytes, buffer, isSgl, QobEvent{done, this, 0}, 0,
                       kQobMemberTimeOut);
    return cacheDisk_->startNvmIo(request);
}

namespace {
// A missing request counts as failed, so the completion routines also work when they are called
// directly because no request existed.
bool requestFailed(const MemberDiskReq* request) {
    return request == nullptr || request->request.status != kQobStatusSuccess;
}
}  // namespace

// ---------------------------------------------------------------- header read

void NvCacheMdMgr::readCacheMdHdr(const QobEvent& completion) {
    // There is room for one read completion. A second read must not start before the first has
    // posted its event, or the first caller would never hear back.
    readCompletion_ = completion;
    // A caller that holds the buffer hands it to the read, which returns it;
    // a holder that comes later keeps its own.
    readHandedGrant_ = mdIoHeld_ ? mdIoGrants_ : 0;
    // Set to a failure beforehand, so that a read that is skipped or never delivers data looks
    // like a drive without a header.
    lastReadCheck_ = NvcHeaderCheck::BadSignature;
    if (coldCacheAtBoot_ == 1 || cacheDisk_ == nullptr) {
        finishHeaderRead();
        return;
    }
    startHeaderRead(kNvcHeaderCopy1Nba);
}

void NvCacheMdMgr::startHeaderRead(ULONG nba) {
    readNba_ = nba;
    host::logPrint(4, "NvCacheMdMgr::readMdHdr: Reading NvCache Metadata Header from %s at Nba %x\n",
                   cacheDisk_->serial, nba);
    if (!startNvm(bufferReq_, QobIoCmd::Read, kMdrNormal, nba, kNvcHeaderBytes, headerBuffer_, false,
                  &NvCacheMdMgr::headerReadDone)) {
        // The start failed, so the completion is run by hand. It moves on to copy 2 or ends the
        // read; as readNba_ then names copy 2, this goes round at most once more.
        headerReadDone(this, 0);
    }
}

// Copy 2 is tried when the transfer of copy 1 fails. Once a copy has arrived, the outcome of
// checkHeader ends the read, whatever it is.
void NvCacheMdMgr::headerReadDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    NvCacheControlData& buffer = *self->headerBuffer_;
    if (requestFailed(self->bufferReq_)) {
        host::logPrint(3, "NvCacheMdMgr::readMdHdrDone: Reading NvCache Metadata Header from %s FAILED\n",
                       self->cacheDisk_->serial);
        if (self->readNba_ == kNvcHeaderCopy1Nba) {
            self->startHeaderRead(kNvcHeaderCopy2Nba);
        } else {
            self->finishHeaderRead();
        }
        return;
    }
    // A stored suspect mark means the match flag beside it cannot be relied on, so that flag is
    // dropped. Both changes are made in the buffer before it is copied, so the image never takes
    // over the suspect mark.
    if ((buffer.layout.flags & NvcLayoutFlag::AuxSuspect) != 0) {
        buffer.layout.flags &= ~NvcLayoutFlag::AuxMatches;
    }
    buffer.layout.flags &= ~NvcLayoutFlag::AuxSuspect;
    const NvcHeaderCheck check = checkHeader(buffer, self->cacheDisk_->capacity, self->frameCount_);
    self->lastReadCheck_ = check;
    switch (check) {
        case NvcHeaderCheck::Valid:
            // The one place where stored data replaces the image. After any other result the image
            // keeps what it held before, such as the fresh layout from init.
            memcpy(&self->image_, &buffer, kNvcHeaderBytes);
            break;
        case NvcHeaderCheck::BadSignature:
        case NvcHeaderCheck::BadVersion:
            host::logPrint(4, "NvCacheMdMgr::readMdHdrDone: No valid NvCache Metadata Header found on %s\n",
                           self->cacheDisk_->serial);
            break;
        case NvcHeaderCheck::TooManyFrames:
            host::logPrint(3, "NvCacheMdMgr::readMdHdrDone: %d frames in Packed Metadata: max supported %d\n",
                           static_cast<int>(buffer.layout.frameCount), static_cast<int>(self->frameCount_));
            break;
        case NvcHeaderCheck::BadFrameSize:
            host::logPrint(3, "NvCacheMdMgr::readMdHdrDone: Packed metadata frame size %d !=  %d\n",
                           static_cast<int>(buffer.layout.frameBytes), static_cast<int>(kNvcFrameBytes));
            break;
        default:
            host::logPrint(3, "NvCacheMdMgr::readMdHdrDone: header on %s refused: layout check %lu failed\n",
                           self->cacheDisk_->serial, static_cast<unsigned long>(check));
            break;
    }
    self->finishHeaderRead();
}

void NvCacheMdMgr::finishHeaderRead() {
    // The grant number tells one holding of the buffer from the next. If the caller held grant 5
    // and the buffer has since gone to another sequence as grant 6, the numbers differ and that
    // holder keeps it. A stored 0 means that nothing was handed over.
    if (mdIoHeld_ && readHandedGrant_ != 0 && readHandedGrant_ == mdIoGrants_) {
        releaseMdIoBuffer();
    }
    if (readCompletion_.callback != nullptr) {
        engine_->eventQueue().post(readCompletion_);
    }
}

// ---------------------------------------------------------------- header write

void NvCacheMdMgr::writeCacheMdHdr(const QobEvent& completion) {
    // Without a drive the caller still gets its event; the failure shows only in writeFailed_.
    if (cacheDisk_ == nullptr) {
        writeFailed_ = true;
        if (completion.callback != nullptr) {
            engine_->eventQueue().post(completion);
        }
        return;
    }
    host::logPrint(4, "NvCacheMdMgr::writeCacheMdHdr: Writing Metadata Header to %s\n", cacheDisk_->serial);
    if (completion.callback != nullptr) {
        // Queued before the test for a running write. That write has already taken its copy of the
        // image, so it cannot vouch for later changes; the completion waits for the next one.
        engine_->queueEvent(&writePending_, completion);
    }
    if (writeInFlight_) {
        host::logPrint(4, "NvCacheMdMgr::writeCacheMdHdr:   Previous Write still active...\n");
        // A flag and not a count: three calls during one write lead to a single further write,
        // which serves all three.
        writeOwed_ = true;
        return;
    }
    writeInFlight_ = true;
    writeBody();
}

// The fields are changed before the write is asked for, because writeBody copies the image as it
// stands at that moment.
void NvCacheMdMgr::resetPreOsStateAndWriteMdHdr(const QobEvent& completion) {
    image_.layout.preOsState = NvcPreOsState::None;
    image_.layout.flags &= ~NvcLayoutFlag::PreOsReset;
    image_.layout.sequenceCopy = image_.layout.sequence;
    image_.usedPrbExtents = 0;
    // Besides emptying the map, a value other than 1 keeps headerWriteDone from starting the
    // empty-map write.
    image_.cleanMapSectors = 0;
    writeCacheMdHdr(completion);
}

// The remainder is placed back from the end of its area, which the head follows.
static_assert(offsetof(NvCacheControlData, mpbRemainderArea) + sizeof(NvCacheControlData::mpbRemainderArea) ==
                  offsetof(NvCacheControlData, mpbHead) &&
              kNvcMpbRemainderMax <= sizeof(NvCacheControlData::mpbRemainderArea));

void NvCacheMdMgr::copyRaidMetadata() {
    // The remainder of a long block lies before the head as on a disk; any
    // remainder of an earlier, longer block is cleared first. It is reached
    // from the end of its own area (which ends where the head begins), never
    // by stepping back from the head's array.
    UCHAR* const remainderEnd = image_.mpbRemainderArea + sizeof(image_.mpbRemainderArea);
    memset(remainderEnd - kNvcMpbRemainderMax, 0, kNvcMpbRemainderMax);
    const RaidDev* accelerated = engine_->findNvCachedRaidDev();
    const CfgArray* array = accelerated != nullptr ? accelerated->array : nullptr;
    // The buffer must at least reach past the 4-byte size field, which is read just below.
    if (array == nullptr || array->mpbBuffer == nullptr || array->mpbBufferBytes < MpbHdr::ImageSize + 4) {
        memset(image_.mpbHead, 0, kMpbCopyZeroBytes);
        return;
    }
    ULONG size = 0;
    memcpy(&size, array->mpbBuffer + MpbHdr::ImageSize, 4);
    // The size comes from the block itself, so it is limited to the buffer that holds it;
    // otherwise the copies below could read past the end.
    if (size > array->mpbBufferBytes) {
        size = array->mpbBufferBytes;
    }
    const ULONG head = size < kNvcMpbHeadBytes ? size : kNvcMpbHeadBytes;
    memset(image_.mpbHead, 0, kNvcMpbHeadBytes);
    memcpy(image_.mpbHead, array->mpbBuffer, head);
    const ULONG remainder = size - head;
    if (remainder == 0) {
        return;
    }
    // The remainder starts on a sector boundary counted back from the end of the area. With
    // 512-byte sectors, 700 bytes occupy 1024: they start 1024 bytes before the end, and the last
    // 324 bytes stay zero.
    const ULONG placed = roundUp(remainder, kNvcSectorBytes);
    if (placed > kNvcMpbRemainderMax) {
        // It would reach into the statistics record or out of the header:
        // only the head is kept.
        host::logPrint(3, "NvCacheMdMgr::writeCacheMdHdrBody: MPB of %lu bytes does not fit the header, only its "
                          "first %lu bytes are kept\n",
                       static_cast<unsigned long>(size), static_cast<unsigned long>(head));
        return;
    }
    memcpy(remainderEnd - placed, array->mpbBuffer + head, remainder);
}

// Takes the image to the drive. Reached from writeCacheMdHdr when no write is running, or from
// headerWriteDonePostComp for an owed one; writeInFlight_ is true in both cases.
void NvCacheMdMgr::writeBody() {
    // Cleared at the start, so that a request arriving while this write is out sets it again and
    // gets a write of its own.
    writeOwed_ = false;
    if (!writeServing_.empty()) {
        host::logPrint(2, "NvCacheMdMgr::writeCacheMdHdrBody: Write Metadata Header about to lose completions!\n");
        qobAbort(kQobAbortEngineCheck);
    }
    // The waiting completions become those of this write, and the pending list starts empty for
    // callers that come later. The serving list must be empty here, since the assignment would
    // overwrite what it held.
    writeServing_ = writePending_;
    writePending_ = QobEventList{};

    // The configuration reader's fast enumeration reads the accelerated
    // volume's metadata from here, and only where the platform allows it.
    if (engine_->initParms.featureFlagE != 0) {
        copyRaidMetadata();
    }
    // These values live outside the image and are fetched just before the copy, so the header
    // shows them as they are at the time of the write.
    image_.layout.frameTableAddress = owner_ != nullptr ? owner_->frameTableAddress() : 0;
    image_.layout.dirtySegCount = owner_ != nullptr ? owner_->dirtySegCount() : 0;
    image_.layout.flags &= ~NvcLayoutFlag::AuxSuspect;
    image_.fillWord |= NvcFillBit::HonourHighPriority | NvcFillBit::Written;
    image_.powerSavings = engine_->QobParam24 != 0 ? engine_->QobParam24 : kPowerSavingsParameterDefault;
    NvCacheStatsLive live{};
    NvCacheStats* stats = owner_ != nullptr ? owner_->attachedStats(&live) : nullptr;
    // Without the persistent statistics setting the image keeps the statistics bytes it already
    // has, and those are written again.
    if (stats != nullptr && engine_->initParms.persistentStats != 0) {
        stats->refresh(live);
        memcpy(image_.stats, stats->bytes(), kNvcStatsBytes);
    }
    // The image may change while the write is out; the buffer may not.
    memcpy(headerBuffer_, &image_, kNvcHeaderBytes);
    if (!startNvm(bufferReq_, QobIoCmd::Write, kMdrDurable, kNvcHeaderCopy1Nba, kHeaderWriteBytes, headerSgl_, true,
                  &NvCacheMdMgr::headerWriteDone)) {
        headerWriteDone(this, 0);
    }
}

void NvCacheMdMgr::headerWriteDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    self->writeFailed_ = requestFailed(self->bufferReq_);
    // The empty map follows only a header that reached the drive, since it is the header that says
    // where the map lies. cleanMapSectors must still be 1.
    if (!self->writeFailed_ && self->image_.cleanMapNba != 0 && self->image_.cleanMapSectors == 1 &&
        self->emptyMapArmed_) {
        // Disarmed before the buffer is asked for, so the map is tried once per init. If the
        // buffer is refused, the header write simply completes without it.
        self->emptyMapArmed_ = false;
        if (self->acquireMdIoBuffer(kMdIoBufPages, QobEvent{&NvCacheMdMgr::emptyMapBufferHeld, self, 0})) {
            // The header write counts as running until the map is done: its callers are released
            // from emptyMapWritten, not here.
            return;
        }
    }
    self->headerWriteDonePostComp();
}

// The empty clean-PRB map: written once after the first header write of a
// new layout, so that a reader finds a map that lists nothing.
void NvCacheMdMgr::emptyMapBufferHeld(void* context, ULONG_PTR) {
    // The flush reuses bufferReq_, which is free because the header write has completed and
    // writeInFlight_ still holds back the next one. The 40 bytes go out as one whole sector.
    auto* self = static_cast<NvCacheMdMgr*>(context);
    const ULONG header[10] = {kCleanMapMagic, 2, 0, 0, 2048, 2048, 0, 0, 0, 0};
    static_assert(sizeof(header) == kEmptyMapBytes);
    self->mdIoCursor_ = 0;
    self->putMdIoBuf(header, kEmptyMapBytes);
    self->setMdIoNba(self->image_.cleanMapNba);
    self->flushMdIoBuffer(QobEvent{&NvCacheMdMgr::emptyMapWritten, self, 0});
}

// A failed map write does not alter writeFailed_, which keeps telling how the header itself fared.
void NvCacheMdMgr::emptyMapWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    self->releaseMdIoBuffer();
    self->headerWriteDonePostComp();
}

void NvCacheMdMgr::headerWriteDonePostComp() {
    // Must come before writeBody, which aborts if the serving list still holds completions.
    engine_->releaseEvents(&writeServing_);
    if (writeOwed_) {
        host::logPrint(4, "NvCacheMdMgr::writeCacheMdHdrDonePostComp: Write Metadata Header owed -- reissue the write\n");
        // writeInFlight_ stays true from one write to the next, so a caller that comes in between
        // still queues up instead of starting a second write.
        writeBody();
        return;
    }
    host::logPrint(4, "NvCacheMdMgr::writeCacheMdHdrDonePostComp: Write Metadata Header Done\n");
    writeInFlight_ = false;
}

// ---------------------------------------------------------------- dirty marking

// The volumes whose marks a clean marking clears: those with the cache
// layer bound, and the cached volume the dirty marking marks, bound or not
// (a mark left behind would keep the volume dirty for good).
bool NvCacheMdMgr::volumeIsCached(const RaidDev* raidDev) const {
    // Empty slots of the volume table are passed in as they are, so null has to be answered here;
    // cleanHeaderWritten relies on it before it looks into the volume.
    if (raidDev == nullptr) {
        return false;
    }
    if (raidDev == engine_->findNvCachedRaidDev()) {
        return true;
    }
    return raidDev->ioPath != nullptr && (raidDev->ioPath->layerFlags & IoPathMgr::kNvCacheBound) != 0;
}

// Marks two places, the cache header and the RAID metadata of the cached volume, and releases its
// waiters after both have reported. A caller that arrives while a marking is out joins the waiters
// and starts no further writes.
void NvCacheMdMgr::markCacheDirty(const QobEvent& completion) {
    engine_->queueEvent(&dirtyWaiters_, completion);
    if (dirtyState_ != kDirtyIdle) {
        return;
    }
    dirtyState_ = kDirtyBothOut;
    // Lets a clean marking that is under way notice this one: it compares the count with the value
    // it noted at its start.
    ++dirtyMarkings_;
    image_.dirtyWord |= kNvcDirtyBit;
    writeCacheMdHdr(QobEvent{&NvCacheMdMgr::dirtyMarkWritten, this, 0});
    RaidDev* accelerated = engine_->findNvCachedRaidDev();
    CfgArray* array = accelerated != nullptr ? accelerated->array : nullptr;
    if (accelerated != nullptr && accelerated->config != nullptr && array != nullptr && array->mpbMgr != nullptr) {
        accelerated->config->cacheFlagByte = 1;
        array->mpbMgr->storeMpbAfter(QobEvent{&NvCacheMdMgr::dirtyMarkWritten, this, 0}, kMpbStoreConfigChange);
    } else {
        // No RAID metadata to mark: that half is done.
        engine_->eventQueue().post(&NvCacheMdMgr::dirtyMarkWritten, this, 0);
    }
}

// Runs once for each half, in either order. The first call moves the state from kDirtyBothOut to
// kDirtyOneDone; the second returns it to idle and releases the waiters.
void NvCacheMdMgr::dirtyMarkWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    if (self->dirtyState_ == kDirtyBothOut) {
        self->dirtyState_ = kDirtyOneDone;
        return;
    }
    self->dirtyState_ = kDirtyIdle;
    self->engine_->releaseEvents(&self->dirtyWaiters_);
}

// Works in the reverse direction in steps: record the batch, write the clean header, then clear
// the volumes' flags. Their marks go last, so if the sequence stops halfway the volumes still read
// as dirty. The completion says that the attempt has ended, not that the cache is clean.
void NvCacheMdMgr::markCacheClean(const QobEvent& completion) {
    // A cache with dirty segments, or one being marked dirty, is not clean:
    // the request ends without touching either mark.
    if (dirtyState_ != kDirtyIdle || (owner_ != nullptr && owner_->dirtySegCount() != 0)) {
        if (completion.callback != nullptr) {
            engine_->eventQueue().post(completion);
        }
        return;
    }
    if (completion.callback != nullptr) {
        engine_->queueEvent(&cleanWaiters_, completion);
    }
    // A later caller shares the outcome of the marking already running.
    if (cleanRunning_) {
        return;
    }
    cleanRunning_ = true;
    // If a dirty marking starts while the batch or the header is being written, the count moves
    // on, say from 3 to 4, and cleanHeaderWritten leaves the volumes' marks alone.
    cleanSeenMarkings_ = dirtyMarkings_;
    ++image_.layout.batchNumber;
    image_.dirtyWord &= ~kNvcDirtyBit;
    // True means the owner will call back when the batch is recorded. On false, or without an
    // owner, the sequence carries on at once.
    if (owner_ != nullptr &&
        owner_->recordCleanBatch(image_.layout.batchNumber, QobEvent{&NvCacheMdMgr::cleanBatchRecorded, this, 0})) {
        return;
    }
    cleanBatchRecorded(this, 0);
}

void NvCacheMdMgr::cleanBatchRecorded(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    self->writeCacheMdHdr(QobEvent{&NvCacheMdMgr::cleanHeaderWritten, self, 0});
}

void NvCacheMdMgr::cleanHeaderWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    // The volumes' marks go only when the header says clean on the drive and
    // nothing became dirty meanwhile; a marking that started since owns them.
    const bool stillClean = !self->writeFailed_ && self->dirtyMarkings_ == self->cleanSeenMarkings_ &&
                            self->dirtyState_ == kDirtyIdle &&
                            (self->owner_ == nullptr || self->owner_->dirtySegCount() == 0);
    // With two cached volumes the count rises from 1 to 3, and the two stores and the direct call
    // at the end bring it to 0. Starting from 0, a store that finished early could end the marking
    // while others were still to be started.
    self->cleanStoresOut_ = 1;  // held until every store is started
    if (stillClean) {
        for (LONG i = 0; i < self->engine_->raidDevSlotsInUse; ++i) {
            RaidDev* raidDev = self->engine_->raidDevs[i];
            if (!self->volumeIsCached(raidDev) || raidDev->config == nullptr || raidDev->array == nullptr ||
                raidDev->array->mpbMgr == nullptr) {
                continue;
            }
            raidDev->config->cacheFlagByte = 0;
            ++self->cleanStoresOut_;
            raidDev->array->mpbMgr->storeMpbAfter(QobEvent{&NvCacheMdMgr::cleanMarksStored, self, 0},
                                                  kMpbStoreConfigChange);
        }
    }
    // Gives back the initial count. If no store was started, this call ends the marking by itself
    // and the waiters are released right away.
    cleanMarksStored(self, 0);
}

void NvCacheMdMgr::cleanMarksStored(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    if (--self->cleanStoresOut_ > 0) {
        return;
    }
    // Cleared before the waiters are released, so that one of them can begin a new marking.
    self->cleanRunning_ = false;
    self->engine_->releaseEvents(&self->cleanWaiters_);
}

// ---------------------------------------------------------------- metadata I/O buffer

bool NvCacheMdMgr::acquireMdIoBuffer(ULONG pages, const QobEvent& completion) {
    // Hands the page buffer to one sequence at a time. True means the completion will follow, at
    // the grant or when the caller's turn comes; false means nothing was queued and the caller
    // must carry on without the buffer.
    MemorySet* pool = engine_->memoryMgr != nullptr ? engine_->memoryMgr->pagePools[kDramPagePool] : nullptr;
    if (pages == 0 || pages > kMdIoBufPages || pool == nullptr || mdIoSgl_ == nullptr) {
        return false;
    }
    if (mdIoHeld_) {
        if (mdIoWaiterCount_ == kMdIoWaiters) {
            host::logPrint(2, "NvCacheMdMgr::acquireMdIoBuffer: %lu sequences already wait for the buffer\n",
                           static_cast<unsigned long>(kMdIoWaiters));
            qobAbort(kQobAbortEngineCheck);
            return false;
        }
        // The waiters form a ring served in order of arrival. In a ring of 4 with head 3 and count
        // 2, the new entry goes to slot 5 % 4 = 1.
        mdIoWaiters_[(mdIoWaiterHead_ + mdIoWaiterCount_) % kMdIoWaiters] = MdIoWaiter{completion, pages};
        ++mdIoWaiterCount_;
        return true;
    }
    // Held from here on, also while the pages are still on their way, so
    // that later acquirers line up behind this one.
    mdIoHeld_ = true;
    // Gives this holding its own number, which the header read uses to tell whether the buffer has
    // changed hands.
    ++mdIoGrants_;
    mdIoGranted_ = completion;
    mdIoPageCount_ = pages;
    mdIoPagesReq_ = MemorySetReq{};
    mdIoPagesReq_.grant = QobEvent{&NvCacheMdMgr::mdIoPagesGranted, this, 0};
    mdIoPagesReq_.pageCount = static_cast<LONG>(pages);
    if (pool->getFreeMemoryBlocks(&mdIoPagesReq_, false, false) == MemoryGrant::Refused) {
        mdIoHeld_ = false;
        mdIoPageCount_ = 0;
        return false;
    }
    return true;
}

// Runs when the pool delivers the pages. Their addresses go straight into the page list of
// mdIoSgl_, which later serves both for the drive transfers and for finding the pages when bytes
// are copied.
void NvCacheMdMgr::mdIoPagesGranted(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    MdIoSgl& sgl = *self->mdIoSgl_;
    MemoryPageListEntry entry{sgl.head.pages(), self->mdIoPageCount_};
    self->mdIoPagesReq_.fillPageLists(&entry, 1);
    sgl.head.length = self->mdIoPageCount_ * kMemoryPageBytes;
    sgl.head.flags = kSglTypePageList | kSglLast;
    self->mdIoCursor_ = 0;
    // Copied before the call, because the holder may release the buffer inside it and a new
    // acquire would overwrite mdIoGranted_.
    const QobEvent granted = self->mdIoGranted_;
    if (granted.callback != nullptr) {
        granted.callback(granted.argument1, granted.argument2);
    }
}

// Returns the pages and wakes the next waiter. Calling it without holding the buffer does nothing,
// but it does not check who the holder is, so only the current holder may call it.
void NvCacheMdMgr::releaseMdIoBuffer() {
    if (!mdIoHeld_) {
        return;
    }
    MemorySet* pool = engine_->memoryMgr->pagePools[kDramPagePool];
    // Pages still on their way stay with the request until they come; only
    // pages that were placed in the list go back through a rebuilt chain.
    if (pool->isWaiting(&mdIoPagesReq_)) {
        return;
    }
    UCHAR* chain = nullptr;
    const ULONG64* slots = mdIoSgl_->head.pages();
    // Links the pages back into a chain from their list entries. Each page is put in front of the
    // last, so three pages end up as 2, 1, 0 with the chain starting at page 2.
    for (ULONG p = 0; p < mdIoPageCount_; ++p) {
        auto* page = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(slots[p]));
        setNextPage(page, chain);
        chain = page;
    }
    mdIoPagesReq_.heldPages = chain;
    mdIoPagesReq_.pageCount = static_cast<LONG>(mdIoPageCount_);
    pool->releaseMemoryBlocks(&mdIoPagesReq_, nullptr);
    mdIoHeld_ = false;
    mdIoPageCount_ = 0;
    mdIoCursor_ = 0;
    if (mdIoWaiterCount_ != 0) {
        // The next waiter is served through the event queue, not from inside this release, so
        // another caller may take the buffer first; mdIoNextWaiter checks for that.
        engine_->eventQueue().post(&NvCacheMdMgr::mdIoNextWaiter, this, 0);
    }
}

void NvCacheMdMgr::mdIoNextWaiter(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    if (self->mdIoHeld_ || self->mdIoWaiterCount_ == 0) {
        return;  // someone took it first; the next release serves the line
    }
    // Taken out of the ring before the acquire, which uses the same ring and count.
    const MdIoWaiter waiter = self->mdIoWaiters_[self->mdIoWaiterHead_];
    self->mdIoWaiterHead_ = (self->mdIoWaiterHead_ + 1) % kMdIoWaiters;
    --self->mdIoWaiterCount_;
    self->acquireMdIoBuffer(waiter.pages, waiter.completion);
}

// Appends bytes at the cursor and splits them at page ends, as the pages need not be adjacent in
// memory. If the bytes do not fit, nothing is copied and the cursor stays where it was.
bool NvCacheMdMgr::putMdIoBuf(const void* bytes, ULONG length) {
    const ULONG capacity = mdIoPageCount_ * kMemoryPageBytes;
    // Written as a subtraction so that cursor plus length cannot wrap; testing the length against
    // the capacity first keeps the difference from going below zero.
    if (!mdIoHeld_ || length > capacity || mdIoCursor_ > capacity - length) {
        return false;
    }
    const auto* from = static_cast<const UCHAR*>(bytes);
    const ULONG64* slots = mdIoSgl_->head.pages();
    while (length != 0) {
        const ULONG offset = mdIoCursor_ % kMemoryPageBytes;
        // With 4096-byte pages, a cursor at 4000 and 200 bytes to store, the first piece is 96
        // bytes and the second puts 104 at the start of the next page.
        const ULONG piece = kMemoryPageBytes - offset < length ? kMemoryPageBytes - offset : length;
        auto* page = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(slots[mdIoCursor_ / kMemoryPageBytes]));
        memcpy(page + offset, from, piece);
        from += piece;
        length -= piece;
        mdIoCursor_ += piece;
    }
    return true;
}

// Returns a place of the given length inside one page and moves the cursor past it. Unlike
// putMdIoBuf it cannot split: with 4096-byte pages and the cursor at 4000, a length of 200 is
// refused. The pointer is good only while the buffer is held.
UCHAR* NvCacheMdMgr::getMdIoBufPtr(ULONG length) {
    const ULONG capacity = mdIoPageCount_ * kMemoryPageBytes;
    const ULONG offset = mdIoCursor_ % kMemoryPageBytes;
    // The capacity test matters when the buffer is full: the cursor then stands at a page start,
    // the offset is 0, and the page test alone would let the request through.
    if (!mdIoHeld_ || length > kMemoryPageBytes - offset || mdIoCursor_ + length > capacity) {
        if (checksOn()) {
            host::logPrint(2, "NvCacheMdMgr::getMdIoBufPtr: getMdIoBufPtr: pageOffset %d + len %d > %d\n",
                           static_cast<int>(offset), static_cast<int>(length), static_cast<int>(kMemoryPageBytes));
            qobAbort(kQobAbortEngineCheck);
        }
        return nullptr;
    }
    auto* page = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(mdIoSgl_->head.pages()[mdIoCursor_ / kMemoryPageBytes]));
    mdIoCursor_ += length;
    return page + offset;
}

// Writes the bytes gathered so far to mdIoNba_, so setMdIoNba must have chosen the place before
// the first flush. An empty or unheld buffer is reported through mdWriteFailed_ and a posted
// completion.
void NvCacheMdMgr::flushMdIoBuffer(const QobEvent& completion) {
    mdIoFlushCompletion_ = completion;
    if (!mdIoHeld_ || mdIoCursor_ == 0) {
        if (checksOn()) {
            host::logPrint(2, "NvCacheMdMgr::flushMdIoBuffer: flushMdIoBuffer() called with empty buffer!\n");
            qobAbort(kQobAbortEngineCheck);
        }
        mdWriteFailed_ = true;
        engine_->eventQueue().post(completion);
        return;
    }
    // A partly filled last sector is written whole: with 512-byte sectors, a cursor at 1000 gives
    // 2 sectors.
    mdIoFlushSectors_ = roundUp(mdIoCursor_, kNvcSectorBytes) / kNvcSectorBytes;
    // The list names only the bytes written.
    mdIoSgl_->head.length = mdIoFlushSectors_ * kNvcSectorBytes;
    if (!startNvm(bufferReq_, QobIoCmd::Write, kMdrNormal, mdIoNba_, mdIoFlushSectors_ * kNvcSectorBytes,
                  &mdIoSgl_->head, true, &NvCacheMdMgr::mdIoFlushDone)) {
        mdIoFlushDone(this, 0);
    }
}

void NvCacheMdMgr::mdIoFlushDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    // The flush shortened the list to the bytes it wrote; the full length is restored for the next
    // use of the pages.
    self->mdIoSgl_->head.length = self->mdIoPageCount_ * kMemoryPageBytes;
    self->mdWriteFailed_ = requestFailed(self->bufferReq_);
    if (self->mdWriteFailed_) {
        host::logPrint(3, "NvCacheMdMgr::flushMdIoBufferDone: Writing MdIo Buffer to %s FAILED\n",
                       self->cacheDisk_ != nullptr ? self->cacheDisk_->serial : "");
    } else {
        // After a success the address moves on, so repeated fill and flush rounds write one
        // continuous run. After a failure the address and the cursor stay, and the buffer still
        // holds its bytes.
        self->mdIoNba_ += self->mdIoFlushSectors_;
        self->mdSectorsWritten_ += self->mdIoFlushSectors_;
        self->mdIoCursor_ = 0;
    }
    // Copied first, since the callback may start the next flush or read, which stores its own
    // completion in the same member.
    const QobEvent done = self->mdIoFlushCompletion_;
    if (done.callback != nullptr) {
        done.callback(done.argument1, done.argument2);
    }
}

// Fills the pages from mdIoNba_, starting at the first page and overwriting what was gathered
// there. The length must be a nonzero number of whole sectors within the pages held; it is
// refused, not rounded.
void NvCacheMdMgr::readMdIoBuffer(ULONG bytes, const QobEvent& completion) {
    mdIoFlushCompletion_ = completion;
    const ULONG capacity = mdIoPageCount_ * kMemoryPageBytes;
    if (!mdIoHeld_ || bytes == 0 || bytes > capacity || bytes % kNvcSectorBytes != 0) {
        mdReadFailed_ = true;
        engine_->eventQueue().post(completion);
        return;
    }
    mdIoFlushSectors_ = bytes / kNvcSectorBytes;
    mdIoSgl_->head.length = bytes;
    if (!startNvm(bufferReq_, QobIoCmd::Read, kMdrNormal, mdIoNba_, bytes, &mdIoSgl_->head, true,
                  &NvCacheMdMgr::mdIoReadDone)) {
        mdIoReadDone(this, 0);
    }
}

void NvCacheMdMgr::mdIoReadDone(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCacheMdMgr*>(context);
    self->mdIoSgl_->head.length = self->mdIoPageCount_ * kMemoryPageBytes;
    self->mdReadFailed_ = requestFailed(self->bufferReq_);
    if (self->mdReadFailed_) {
        host::logPrint(3, "NvCacheMdMgr::readMdIoBufferDone: Reading MdIo Buffer from %s FAILED\n",
                       self->cacheDisk_ != nullptr ? self->cacheDisk_->serial : "");
    } else {
        // Successive reads continue where the last one ended; after a failure the address stays at
        // the sectors that could not be read.
        self->mdIoNba_ += self->mdIoFlushSectors_;
    }
    // Back to the start, so that getMdIoBufPtr walks through the data just read. That function
    // checks against the pages held, not the bytes read, so the caller must keep count of how much
    // is valid.
    self->mdIoCursor_ = 0;
    const QobEvent done = self->mdIoFlushCompletion_;
    if (done.callback != nullptr) {
        done.callback(done.argument1, done.argument2);
    }
}
