#include "raid/nvcache/NvcJobBridge.h"

#include <string.h>

#include <new>

#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcLogFrameJob.h"
#include "raid/nvcache/NvcModeBridge.h"
#include "raid/nvcache/NvcPowerBridge.h"
#include "raid/volume/RaidDev.h"

namespace {

template <typename T>
T* carve(RaidQob* engine, ULONG count) {
    if (count == 0) return nullptr;
    const ULONG64 bytes = static_cast<ULONG64>(sizeof(T)) * count;
    if (bytes > 0xFFFFFFFFull) return nullptr;
    void* place = engine->memory.newCached(static_cast<ULONG>(bytes));
    if (place == nullptr) return nullptr;
    memset(place, 0, static_cast<size_t>(bytes));
    return static_cast<T*>(place);
}

QobIoStatus toQobStatus(USHORT status, USHORT detail) {
    if (status == NvcIoStatus::Success) return QobIoStatus{kQobStatusSuccess, QobIoDetail::None};
    return QobIoStatus{kQobStatusError, detail != 0 ? detail : QobIoDetail::Generic};
}

void traceNoMdr(const Disk* disk, ULONG64 nba, ULONG bytes) {
    host::logPrint(3, "Disk::startNvmIo: FAILing startNvmIo '%s' ptl %4x, pba %llx, len %d -- no MDR available!\n",
                   disk != nullptr ? disk->serial : "", disk != nullptr ? disk->addressKey : 0,
                   static_cast<unsigned long long>(nba), static_cast<int>(bytes));
}

// A request the host gave: the member read goes straight into its list.
const SglEntry* hostList(const QobIoReq* request) {
    return request->sgl != nullptr ? request->sgl : &request->inlineSgl;
}

}  // namespace

// A member request of the bridge's own, with its split area carved beside it.
MemberDiskReq* NvcJobBridge::carveMdr(ULONG splitEntries) {
    void* place = engine_->memory.newCached(sizeof(MemberDiskReq));
    SglEntry* area = splitEntries != 0 ? carve<SglEntry>(engine_, splitEntries) : nullptr;
    if (place == nullptr || (splitEntries != 0 && area == nullptr)) return nullptr;
    auto* mdr = new (place) MemberDiskReq(nullptr, 0);
    mdr->engine = engine_;
    mdr->sglArea = area;
    mdr->sglWords = splitEntries * kSglBufferElementWords;
    return mdr;
}

NvcJobBridge::NvcJobBridge(NvCacheManager* manager, RaidQob* engine, ULONG jobs, ULONG afrs, ULONG hostReqs)
    : mgr_(manager), engine_(engine) {
    // The zero page and the sink for sectors a merge read must not overwrite.
    zeros_ = carve<UCHAR>(engine, 8192);
    bitBucket_ = carve<UCHAR>(engine, 512);
    lost_ = carve<const NvCacheFrameHdr*>(engine, kLostFrames);
    if (zeros_ == nullptr || bitBucket_ == nullptr || lost_ == nullptr) {
        zeros_ = nullptr;
        return;
    }

    if (hostReqs > 0xFFFF) hostReqs = 0xFFFF;
    hostReqs_ = carve<NvCacheHostReq>(engine, hostReqs);
    redoSlots_ = carve<IoSlot>(engine, hostReqs);
    freeHostReqStack_ = carve<USHORT>(engine, hostReqs);
    if (hostReqs_ == nullptr || redoSlots_ == nullptr || freeHostReqStack_ == nullptr) return;
    hostReqCount_ = hostReqs;
    for (ULONG i = hostReqs; i-- > 0;) freeHostReqStack_[freeHostReqTop_++] = static_cast<USHORT>(i);

    // Each job can have two I/Os out (a write-through's two writes); more
    // jobs than two per frame request would only wait.
    if (afrs != 0 && jobs > 2 * afrs) jobs = 2 * afrs;
    jobs_ = carve<NvCacheReq>(engine, jobs);
    slots_ = carve<IoSlot>(engine, 2 * jobs);
    logWaits_ = carve<LogWait>(engine, jobs);
    if (jobs_ == nullptr || slots_ == nullptr || logWaits_ == nullptr) return;
    for (ULONG i = 0; i < jobs; ++i) {
        slots_[2 * i].mdr = carveMdr(kMdrSplitEntries);
        if (slots_[2 * i].mdr == nullptr) return;
    }
    // 4 KiB hits read straight from the device; beyond these they take the
    // jobs' path.
    fastReads_ = carve<FastRead>(engine, kFastReads);
    if (fastReads_ == nullptr) return;
    for (ULONG i = kFastReads; i-- > 0;) {
        fastReads_[i].mdr = carveMdr(0);
        if (fastReads_[i].mdr == nullptr) break;
        fastReads_[i].owner = this;
        fastReads_[i].next = freeFastReads_;
        freeFastReads_ = &fastReads_[i];
    }
    jobCount_ = jobs;
    for (ULONG i = jobs; i-- > 0;) {
        jobs_[i].next = freeJobs_;
        freeJobs_ = &jobs_[i];
    }

    // Each active-frame request holds an 8 KiB buffer: as many as memory
    // gives, and the manager's count follows.
    if (afrs > 0xFFFE) afrs = 0xFFFE;
    afrs_ = carve<NvActiveFrameReqs*>(engine, afrs);
    freeAfrStack_ = carve<USHORT>(engine, afrs);
    afrWaitsForJob_ = carve<bool>(engine, afrs);
    if (afrs_ == nullptr || freeAfrStack_ == nullptr || afrWaitsForJob_ == nullptr) return;
    for (ULONG i = 0; i < afrs; ++i) {
        // The copy buffer is 16-byte aligned; the engine's memory gives 8.
        void* place = engine->memory.newCached(sizeof(NvActiveFrameReqs) + alignof(NvActiveFrameReqs));
        if (place == nullptr) break;
        const ULONG_PTR at = (reinterpret_cast<ULONG_PTR>(place) + alignof(NvActiveFrameReqs) - 1) &
                             ~static_cast<ULONG_PTR>(alignof(NvActiveFrameReqs) - 1);
        afrs_[i] = new (reinterpret_cast<void*>(at)) NvActiveFrameReqs;
        afrs_[i]->init(this, static_cast<USHORT>(i + 1));
        afrCount_ = i + 1;
    }
    for (ULONG i = afrCount_; i-- > 0;) freeAfrStack_[freeAfrTop_++] = static_cast<USHORT>(i);
}

// ---------------------------------------------------------------- pools

NvActiveFrameReqs* NvcJobBridge::afrOf(const NvCacheFrameHdr* frame) const {
    const ULONG index = frame->afrIndex();
    return index == 0 || index > afrCount_ ? nullptr : afrs_[index - 1];
}

NvActiveFrameReqs* NvcJobBridge::afrFor(NvCacheFrameHdr* frame) {
    if (NvActiveFrameReqs* afr = afrOf(frame)) return afr;
    if (freeAfrTop_ == 0 || !mgr_->takeFreeAfr()) return nullptr;
    NvActiveFrameReqs* afr = afrs_[freeAfrStack_[--freeAfrTop_]];
    afr->attach(frame);
    mgr_->frameRequestsTaken(frame);
    return afr;
}

void NvcJobBridge::releaseAfr(NvActiveFrameReqs* afr) {
    if (afr->frame != nullptr) {
        afr->frame->setAfrIndex(0);
        mgr_->frameRequestsReleased(afr->frame);
    }
    const USHORT index = afr->index;
    afr->init(this, index);
    if (afrWaitsForJob_[index - 1]) {
        afrWaitsForJob_[index - 1] = false;
        --afrsWaiting_;
    }
    freeAfrStack_[freeAfrTop_++] = static_cast<USHORT>(index - 1);
    mgr_->releaseAfr();
}

NvCacheReq* NvcJobBridge::allocJob() {
    NvCacheReq* job = freeJobs_;
    if (job == nullptr) return nullptr;
    freeJobs_ = job->next;
    job->next = nullptr;
    return job;
}

void NvcJobBridge::freeJob(NvCacheReq* job) {
    job->next = freeJobs_;
    freeJobs_ = job;
    if (afrsWaiting_ == 0) return;
    // Frames whose head job waited for a job run again.
    for (ULONG i = 0; i < afrCount_ && afrsWaiting_ != 0; ++i) {
        if (!afrWaitsForJob_[i]) continue;
        afrWaitsForJob_[i] = false;
        --afrsWaiting_;
        post(QobEvent{[](void* afr, ULONG_PTR) { static_cast<NvActiveFrameReqs*>(afr)->doNextJob(); }, afrs_[i], 0});
    }
}

void NvcJobBridge::waitForJob(NvActiveFrameReqs* afr) {
    if (afr->index == 0 || afr->index > afrCount_ || afrWaitsForJob_[afr->index - 1]) return;
    afrWaitsForJob_[afr->index - 1] = true;
    ++afrsWaiting_;
}

NvCacheHostReq* NvcJobBridge::takeJobHostReq() {
    if (freeHostReqTop_ == 0) return nullptr;
    NvCacheHostReq* r = &hostReqs_[freeHostReqStack_[--freeHostReqTop_]];
    *r = NvCacheHostReq{};
    r->host = this;
    return r;
}

void NvcJobBridge::releaseHostReq(NvCacheHostReq* hostReq) {
    freeHostReqStack_[freeHostReqTop_++] = static_cast<USHORT>(hostReq - hostReqs_);
    if (partsShort_) {
        // A request was put back for want of these: it may run again.
        partsShort_ = false;
        mgr_->updateReqsDisabled();
    }
}

// Each part counts as a job of the manager's request, as every frame part
// of a request does.
NvCacheHostReq* NvcJobBridge::takePartHostReq(NvCacheHostReq& whole, ULONG64 lba, ULONG sectors) {
    auto* hr = static_cast<NvcHostReq*>(whole.message);
    if (hr == nullptr || sectors == 0 || lba < whole.lba || lba + sectors > whole.lba + whole.sectors) return nullptr;
    NvCacheHostReq* r = takeJobHostReq();
    if (r == nullptr) return nullptr;
    r->message = hr;
    r->lba = lba;
    r->sectors = sectors;
    r->command = whole.command;
    r->outstandingJobs = 1;
    ++hr->jobsOutstanding;
    return r;
}

void NvcJobBridge::returnPartHostReq(NvCacheHostReq* part) {
    if (auto* hr = static_cast<NvcHostReq*>(part->message)) --hr->jobsOutstanding;
    releaseHostReq(part);
}

// Every part of a request takes a job host request, and a frame without
// one an active-frame request; early-completed writes keep theirs until
// the cache has the data, so a deep queue of them can use all there are.
bool NvcJobBridge::canTake(ULONG parts) {
    // More than the pools hold can never be had: waiting would be for good.
    if (parts > hostReqCount_ || parts > afrCount_) return true;
    const bool enough = freeHostReqTop_ >= parts && freeAfrTop_ >= parts;
    if (!enough) partsShort_ = true;
    return enough;
}

// ---------------------------------------------------------------- the manager's requests

bool NvcJobBridge::queueFrameIo(NvcHostReq* hostReq, NvCacheFrameHdr* frame, ULONG64 lba, ULONG sectors,
                                bool isWrite) {
    if (sectors == 0 || lba < hostReq->lba || lba + sectors > hostReq->lba + hostReq->sectors ||
        lba / kNvcSectorsPerFrame != frame->segment || (lba + sectors - 1) / kNvcSectorsPerFrame != frame->segment) {
        return false;
    }
    NvActiveFrameReqs* afr = afrFor(frame);
    if (afr == nullptr) return false;
    NvCacheHostReq* r = takeJobHostReq();
    NvCacheReq* job = r != nullptr ? allocJob() : nullptr;
    if (job == nullptr) {
        if (r != nullptr) releaseHostReq(r);
        if (afr->idle()) releaseAfr(afr);
        return false;
    }
    // One job host request per frame part: its data is the manager
    // request's, from the part's first sector.
    r->message = hostReq;
    r->lba = lba;
    r->sectors = sectors;
    r->command = isWrite ? NvcScsiOp::Write10 : NvcScsiOp::Read10;
    r->outstandingJobs = 1;
    if (isWrite && hostReq->earlyCompletionAllowed) {
        r->earlyArmed = true;
        r->earlyCompletions = 1;
    }
    job->reset(isWrite ? NvcJobType::Write : NvcJobType::Read);
    nvcSetupDmaJob(*job, *r, 0);
    afr->queueJob(job);
    return true;
}

// One job for a run of consecutive frames. Everything is taken before any
// frame is marked, so that a run refused here leaves nothing behind.
bool NvcJobBridge::queueRunIo(NvcHostReq* hostReq, NvCacheFrameHdr* const* frames, ULONG count, ULONG64 lba,
                              ULONG sectors, bool isWrite) {
    if (count < 2 || count > NvCacheHostReq::kMaxRunFrames || sectors == 0 || lba < hostReq->lba ||
        lba + sectors > hostReq->lba + hostReq->sectors || hostReq->request == nullptr) {
        return false;
    }
    const ULONG firstSegment = static_cast<ULONG>(lba / kNvcSectorsPerFrame);
    if ((lba + sectors - 1) / kNvcSectorsPerFrame != firstSegment + count - 1) return false;
    const ULONG firstFrame = mgr_->frameNumber(frames[0]);
    for (ULONG i = 0; i < count; ++i) {
        const NvCacheFrameHdr* f = frames[i];
        if (f->segment != firstSegment + i || mgr_->frameNumber(f) != firstFrame + i || f->bad() ||
            (i != 0 && afrOf(f) != nullptr)) {
            return false;
        }
    }
    const ULONG fromSector = static_cast<ULONG>(lba % kNvcSectorsPerFrame);
    const NvActiveFrameReqs* first = afrOf(frames[0]);
    if (first != nullptr && !first->idle() && !first->canJoin(fromSector, isWrite, true)) return false;
    // The run's host data must fit one member request's list.
    {
        const QobIoReq* host = hostReq->request;
        const ULONG64 offset = (lba - hostReq->lba) * 512;
        SglEntry probe[kSlotSglEntries];
        const SglEntry* source = host->sgl != nullptr ? host->sgl : &host->inlineSgl;
        if (offset + static_cast<ULONG64>(sectors) * 512 > host->byteCount ||
            RaidQob::copySglFragment(source, probe, sizeof(probe), static_cast<ULONG>(offset), sectors * 512) == 0) {
            return false;
        }
    }
    ULONG newAfrs = first == nullptr ? count : count - 1;
    if (freeHostReqTop_ == 0 || freeJobs_ == nullptr || freeAfrTop_ < newAfrs) return false;
    NvActiveFrameReqs* afrs[NvCacheHostReq::kMaxRunFrames];
    for (ULONG i = 0; i < count; ++i) {
        afrs[i] = afrFor(frames[i]);
        if (afrs[i] == nullptr) {
            for (ULONG k = 0; k < i; ++k) {
                if (afrs[k]->idle()) releaseAfr(afrs[k]);
            }
            return false;
        }
    }
    NvCacheHostReq* r = takeJobHostReq();
    NvCacheReq* job = allocJob();
    r->message = hostReq;
    r->lba = lba;
    r->sectors = sectors;
    r->command = isWrite ? NvcScsiOp::Write10 : NvcScsiOp::Read10;
    r->outstandingJobs = 1;
    // Not completed early: the run writes straight from the host's buffer,
    // which must stay until the data is on the device (and on the volume,
    // during a transition).
    r->runFrames = count;
    for (ULONG i = 0; i < count; ++i) {
        r->runAfrs[i] = afrs[i];
        if (frames[i]->dirty()) r->runWasDirty |= 1u << i;
    }
    for (ULONG i = 0; i < count; ++i) afrs[i]->markBusy(isWrite, true, nvcBusySectors(*r, firstSegment + i));
    job->reset(isWrite ? NvcJobType::Write : NvcJobType::Read);
    job->multiFrame = true;
    job->hostReq = r;
    job->lba = lba;
    job->segment = firstSegment;
    job->sectors = sectors;
    job->segmentsSpanned = count;
    job->frameOffset = fromSector * 512;
    job->hostOffset = 0;
    job->length = sectors * 512;
    afrs[0]->startMultiFrameJob(job);
    return true;
}

bool NvcJobBridge::runCanJoin(const NvCacheFrameHdr* frame, ULONG fromSector, bool isWrite) const {
    const NvActiveFrameReqs* afr = afrOf(frame);
    return afr != nullptr && afr->canJoin(fromSector, isWrite, true);
}

// A job of its own for a frame, with the frame's request list; neither is
// left taken when the other cannot be had.
NvCacheReq* NvcJobBridge::frameJob(NvCacheFrameHdr* frame, NvcJobType type, NvActiveFrameReqs*& afr) {
    afr = afrFor(frame);
    if (afr == nullptr) return nullptr;
    NvCacheReq* job = allocJob();
    if (job == nullptr) {
        if (afr->idle()) releaseAfr(afr);
        return nullptr;
    }
    job->reset(type);
    job->segment = frame->segment;
    return job;
}

bool NvcJobBridge::queueDestage(NvCacheFrameHdr* frame, const QobEvent* completion) {
    NvActiveFrameReqs* afr = nullptr;
    NvCacheReq* job = frameJob(frame, NvcJobType::Destage, afr);
    if (job == nullptr) return false;
    if (completion != nullptr) job->completion = *completion;
    afr->queueJob(job);
    return true;
}

bool NvcJobBridge::queueWipe(NvCacheFrameHdr* frame, ULONG first, ULONG count, const QobEvent& done) {
    if (count == 0 || first >= kNvcSectorsPerFrame || count > kNvcSectorsPerFrame - first) return false;
    NvActiveFrameReqs* afr = nullptr;
    NvCacheReq* job = frameJob(frame, NvcJobType::Wipe, afr);
    if (job == nullptr) return false;
    job->lba = static_cast<ULONG64>(frame->segment) * kNvcSectorsPerFrame + first;
    job->sectors = count;
    job->completion = done;
    afr->queueJob(job);
    return true;
}

bool NvcJobBridge::queueStage(NvCacheFrameHdr* frame, const QobEvent& done) {
    NvActiveFrameReqs* afr = nullptr;
    NvCacheReq* job = frameJob(frame, NvcJobType::Stage, afr);
    if (job == nullptr) return false;
    job->lba = static_cast<ULONG64>(frame->segment) * kNvcSectorsPerFrame;
    job->completion = done;
    afr->queueJob(job);
    return true;
}

bool NvcJobBridge::stageNow(const NvCacheFrameHdr* frame) const {
    // A stage queued behind a write could find nothing left to load and
    // then hold the head of the frame's queue for good: it is queued only
    // on a frame whose queue is empty, so it starts at once.
    const NvActiveFrameReqs* afr = afrOf(frame);
    return afr == nullptr || (afr->isStageable() && afr->head == nullptr);
}

bool NvcJobBridge::frameBusy(const NvCacheFrameHdr* frame) const {
    const NvActiveFrameReqs* afr = afrOf(frame);
    return afr != nullptr && !afr->idle();
}

bool NvcJobBridge::writeRunning(const NvCacheFrameHdr* frame) const {
    const NvActiveFrameReqs* afr = afrOf(frame);
    return afr != nullptr && afr->writesActive != 0;
}

void NvcJobBridge::sectorsInvalidated(NvCacheFrameHdr* frame, ULONG mask) {
    NvActiveFrameReqs* afr = afrOf(frame);
    if (afr != nullptr && afr->stagePending()) afr->staleForStage = static_cast<USHORT>(afr->staleForStage | mask);
}

// ---------------------------------------------------------------- the layer's settings

LruManager& NvcJobBridge::lru() { return *mgr_; }

ULONG64 NvcJobBridge::frameBaseNba() const { return mgr_->md_.image().layout.firstFrameNba; }

ULONG64 NvcJobBridge::volumeSectors() const {
    const NvCache* layer = mgr_->client();
    const RaidDev* volume = layer != nullptr ? layer->accelerated() : nullptr;
    return volume != nullptr ? volume->capacity : 0;
}

LONG NvcJobBridge::cacheMode() const {
    const NvCache* layer = mgr_->client();
    return layer != nullptr ? layer->currentMode() : NvcMode::Off;
}

bool NvcJobBridge::partialWrites() const { return mgr_->params().partialWrites != 0; }

// ---------------------------------------------------------------- I/O

NvcJobBridge::IoSlot* NvcJobBridge::slotFor(NvcIo& io) {
    const auto* at = reinterpret_cast<const UCHAR*>(&io);
    const auto* base = reinterpret_cast<const UCHAR*>(jobs_);
    if (at < base || at >= base + static_cast<size_t>(jobCount_) * sizeof(NvCacheReq)) return nullptr;
    const ULONG index = static_cast<ULONG>((at - base) / sizeof(NvCacheReq));
    NvCacheReq& job = jobs_[index];
    if (&io == &job.member) return &slots_[2 * index];
    if (&io == &job.backing) return &slots_[2 * index + 1];
    return nullptr;
}

bool NvcJobBridge::appendEntry(IoSlot& slot, ULONG& count, const void* address, ULONG bytes) {
    const auto addr = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(address));
    if (count != 0) {
        SglEntry& last = slot.sgl[count - 1];
        if (last.address + last.length == addr && address != bitBucket_ && address != zeros_) {
            last.length += bytes;
            return true;
        }
    }
    if (count == kSlotSglEntries) return false;
    SglEntry& e = slot.sgl[count++];
    memset(&e, 0, sizeof(e));
    e.length = bytes;
    e.flags = kSglTypeBuffer;
    e.address = addr;
    return true;
}

bool NvcJobBridge::buildSgl(IoSlot& slot, const NvcIo& io) {
    QobIoReq& r = slot.request;
    const bool isRead = io.command == NvcScsiOp::Read10;
    ULONG count = 0;
    switch (io.data.kind) {
    case NvcDataRef::AfrBuffer: {
        if (io.afr == nullptr || io.data.offset > 8192 || io.bytes > 8192 - io.data.offset) return false;
        UCHAR* buffer = io.afr->buffer + io.data.offset;
        if (!isRead || io.data.keepMask == 0) {
            r.setFlatBuffer(buffer, io.bytes);
            return true;
        }
        // A merge read: sectors the write just put in the buffer go to the sink.
        for (ULONG s = 0; s < io.bytes / 512; ++s) {
            const ULONG bufferSector = io.data.offset / 512 + s;
            const bool keep = (io.data.keepMask & (1u << bufferSector)) != 0;
            if (!appendEntry(slot, count, keep ? bitBucket_ : buffer + s * 512, 512)) return false;
        }
        break;
    }
    case NvcDataRef::Host: {
        ULONG offset = io.data.offset;
        QobIoReq* host = io.hostReq != nullptr ? hostRequestOf(*io.hostReq, offset) : nullptr;
        if (host == nullptr || offset + static_cast<ULONG64>(io.bytes) > host->byteCount) return false;
        const SglEntry* source = host->sgl != nullptr ? host->sgl : &host->inlineSgl;
        const ULONG words = RaidQob::copySglFragment(source, slot.sgl, sizeof(slot.sgl), offset, io.bytes);
        if (words == 0) return false;
        r.sgl = slot.sgl;
        r.sglLength = words;
        return true;
    }
    case NvcDataRef::Zeros:
        if (isRead) return false;
        for (ULONG done = 0; done < io.bytes; done += 8192) {
            if (!appendEntry(slot, count, zeros_, io.bytes - done < 8192 ? io.bytes - done : 8192)) return false;
        }
        break;
    case NvcDataRef::Gather:
        if (io.gather == nullptr) return false;
        for (ULONG done = 0; done < io.bytes; done += 8192) {
            NvActiveFrameReqs* afr = io.gather[done / 8192];
            if (afr == nullptr || !appendEntry(slot, count, afr->buffer, io.bytes - done < 8192 ? io.bytes - done : 8192)) {
                return false;
            }
        }
        break;
    default:
        return false;
    }
    if (count == 0) return false;
    slot.sgl[count - 1].flags |= kSglLast;
    r.sgl = slot.sgl;
    r.sglLength = count * kSglBufferElementWords;
    return true;
}

bool NvcJobBridge::issue(IoSlot& slot, bool isRead, void (*done)(void*, QobIoReq*)) {
    IoTarget* target = mgr_->client() != nullptr ? mgr_->client()->hostIoTarget : nullptr;
    if (target == nullptr) return false;
    slot.request.pushCompletion(done, &slot);
    if (isRead) {
        target->read(&slot.request);
    } else {
        target->write(&slot.request);
    }
    return true;
}

// The job's own member request on the cache device's Disk: a cache volume
// of one drive is reached on that drive at the volume's offset (taken off
// again when it completes), any other through the volume's own path.
bool NvcJobBridge::issueMember(IoSlot& slot, const NvcIo& io, bool isRead) {
    Disk* disk = mgr_->md_.cacheDisk();
    MemberDiskReq* mdr = slot.mdr;
    if (disk == nullptr || mdr == nullptr || mdr->active()) {
        traceNoMdr(disk, io.address, io.bytes);
        return false;
    }
    const QobIoReq& built = slot.request;
    const bool flat = built.sgl == &built.inlineSgl;
    void* buffer = flat ? reinterpret_cast<void*>(static_cast<ULONG_PTR>(built.inlineSgl.address)) : built.sgl;
    const UCHAR timeout = io.timeoutSeconds != 0 && io.timeoutSeconds <= 0xFF ? static_cast<UCHAR>(io.timeoutSeconds)
                                                                               : kQobMemberTimeOut;
    mdr->initIoReq(disk, isRead ? QobIoCmd::Read : QobIoCmd::Write, MdrFlag::RestoreCacheLba, io.address, io.bytes,
                   buffer, !flat, QobEvent{&NvcJobBridge::memberDone, &slot, 0}, 0, timeout);
    return disk->startNvmIo(mdr);
}

bool NvcJobBridge::startIo(NvcIo& io) {
    IoSlot* slot = slotFor(io);
    const bool isRead = io.command == NvcScsiOp::Read10;
    io.status = NvcIoStatus::MemberError;
    io.detail = NvcIoStatus::DetailGeneric;
    if (slot == nullptr || io.bytes == 0 || io.bytes % 512 != 0 || (!isRead && io.command != NvcScsiOp::Write10)) {
        return false;
    }
    QobIoReq& r = slot->request;
    r.init();
    if (!buildSgl(*slot, io)) return false;
    r.command = isRead ? QobIoCmd::Read : QobIoCmd::Write;
    r.lba = io.address;
    r.byteCount = io.bytes;
    slot->io = &io;
    slot->owner = this;
    slot->redoFor = nullptr;
    if (io.target == NvcIo::CacheDevice) {
        io.started = true;
        if (!issueMember(*slot, io, isRead)) {
            io.started = false;
            if (slot->mdr != nullptr && slot->mdr->request.status != kQobStatusSuccess) {
                io.detail = slot->mdr->request.detail != 0 ? slot->mdr->request.detail : NvcIoStatus::DetailGeneric;
            }
            return false;
        }
        return true;
    }
    backingIoStarted();
    io.started = true;
    if (!issue(*slot, isRead, &NvcJobBridge::slotDone)) {
        backingIoEnded(io);
        io.started = false;
        return false;
    }
    return true;
}

namespace {
void setIoResult(NvcIo& io, const QobIoReq& request) {
    if (request.status == kQobStatusSuccess) {
        io.status = NvcIoStatus::Success;
        io.detail = 0;
    } else {
        io.status = NvcIoStatus::MemberError;
        io.detail = request.detail != 0 ? request.detail : NvcIoStatus::DetailGeneric;
    }
}
}  // namespace

void NvcJobBridge::slotDone(void* context, QobIoReq* request) {
    auto* slot = static_cast<IoSlot*>(context);
    NvcIo& io = *slot->io;
    setIoResult(io, *request);
    slot->owner->post(io.done);
}

void NvcJobBridge::memberDone(void* context, ULONG_PTR) {
    auto* slot = static_cast<IoSlot*>(context);
    NvcIo& io = *slot->io;
    setIoResult(io, slot->mdr->request);
    slot->owner->post(io.done);
}

// ---------------------------------------------------------------- fast reads

bool NvcJobBridge::fastRead(QobIoReq* request, FastReadDone done, void* context) {
    const ULONG segment = static_cast<ULONG>(request->lba / kNvcSectorsPerFrame);
    const ULONG sector = static_cast<ULONG>(request->lba % kNvcSectorsPerFrame);
    if (request->byteCount != 8 * 512 || request->lba / kNvcSectorsPerFrame > 0xFFFFFFFFull ||
        sector + 8 > kNvcSectorsPerFrame) {
        return false;
    }
    // Whether a job works on the frame is known only while these jobs are
    // the manager's frame I/O.
    if (mgr_->frameIo_ != this) return false;
    NvCacheFrameHdr* frame = mgr_->frameHdrSet.lookup(segment);
    // A bad or lost frame answers its reads through the jobs, which know
    // which of its sectors may not be served.
    if (frame == nullptr || !frame->allValid(sector, 8) || frame->afrIndex() != 0 || frame->bad() || frameLost(frame)) {
        return false;
    }
    // The member read goes straight into the host's list, which must then
    // describe exactly the request's bytes.
    ULONG words = 0;
    const SglEntry* last = nullptr;
    if (RaidQob::getSglInfo(hostList(request), &words, &last) != request->byteCount) return false;
    if (!mgr_->getDmaReq()) return false;
    Disk* disk = mgr_->md_.cacheDisk();
    FastRead* f = freeFastReads_;
    const ULONG64 nba = frameBaseNba() + static_cast<ULONG64>(mgr_->frameNumber(frame)) * kNvcSectorsPerFrame + sector;
    if (f == nullptr || disk == nullptr) {
        traceNoMdr(disk, nba, request->byteCount);
        engine_->lastMemberStatus = QobIoStatus{kQobStatusError, QobIoDetail::OutOfResources};
        mgr_->putDmaReq();
        return false;
    }
    f->mdr->initIoReq(disk, QobIoCmd::Read, MdrFlag::RestoreCacheLba, nba, request->byteCount,
                      const_cast<SglEntry*>(hostList(request)), true, QobEvent{&NvcJobBridge::fastReadEnded, f, 0}, 0,
                      10);
    if (!disk->startNvmIo(f->mdr)) {
        mgr_->putDmaReq();
        return false;
    }
    freeFastReads_ = f->next;
    f->next = nullptr;
    f->request = request;
    f->frame = frame;
    f->segment = segment;
    f->sector = sector;
    f->done = done;
    f->context = context;
    ++fastReadsOut_;
    if (!frame->inCleanArea()) mgr_->touchPrb(frame);
    return true;
}

// Counted as the decision counts a read it answers whole from a frame:
// management's hit figures, the idle clock and the power analyser see the
// host's reads whichever way they were served. Only a read the drive served
// counts here: one sent back to the decision is counted there, once.
void NvcJobBridge::countFastReadServed() {
    ++mgr_->hits;
    mgr_->countDecision(false, NvcDecisionResult::Hit, 8);
    mgr_->idleClock_.noteDecision();
    if (mgr_->power_ != nullptr) mgr_->power_->countHost(false, 8);
}

void NvcJobBridge::fastReadEnded(void* context, ULONG_PTR) {
    auto* f = static_cast<FastRead*>(context);
    NvcJobBridge* self = f->owner;
    QobIoReq* request = f->request;
    const QobIoReq& member = f->mdr->request;
    // The read had no active request holding the frame: a frame reused for
    // another segment, or whose sectors were invalidated, while it ran may
    // have handed over other data.
    const NvCacheFrameHdr* now = self->mgr_->frameHdrSet.lookup(f->segment);
    bool redo = now != f->frame || !now->allValid(f->sector, 8);
    // A failed read goes to the jobs as well: they mark the frame bad on a
    // media error (or the next fast read would fail the same way for good),
    // serve a clean frame's sectors from the volume and fail only what the
    // cache alone held.
    if (member.status != kQobStatusSuccess) {
        host::logPrint(3, "NvCache::fastReadHit: cache read at %llx failed, status %u detail %#x\n",
                       static_cast<unsigned long long>(member.lba), member.status, member.detail);
        redo = true;
    }
    if (!redo) {
        request->transferred = request->byteCount;
        self->countFastReadServed();
    }
    const FastReadDone done = f->done;
    void* doneContext = f->context;
    f->request = nullptr;
    f->frame = nullptr;
    f->next = self->freeFastReads_;
    self->freeFastReads_ = f;
    --self->fastReadsOut_;
    self->mgr_->putDmaReq();
    done(doneContext, request, redo);
}

// Job I/O to the accelerated volume counts into the layer's own count too:
// a flush the layer holds back, and the staging walk, go on when it drains.
void NvcJobBridge::backingIoStarted() {
    ++backingInFlight_;
    if (NvCache* layer = mgr_->client()) {
        layer->incCacheTgtIos();
        countedLayer_ = layer;
        ++layerCounted_;
    }
}

void NvcJobBridge::backingIoEnded(const NvcIo& io) {
    (void)io;
    if (backingInFlight_ > 0) --backingInFlight_;
    // Only what was counted into the layer still attached is taken off it.
    if (layerCounted_ > 0) {
        NvCache* layer = countedLayer_;
        if (--layerCounted_ == 0) countedLayer_ = nullptr;
        if (layer != nullptr && layer == mgr_->client()) layer->decCacheTgtIos();
    }
}

void NvcJobBridge::post(const QobEvent& event) { engine_->eventQueue().post(event); }

void NvcJobBridge::waitForVolumeIo(ULONG, const QobEvent& granted) {
    // Host I/O that bypasses the cache is decided only for segments without
    // a frame; a segment being staged has one, so nothing can overtake.
    post(granted);
}

// ---------------------------------------------------------------- host data

QobIoReq* NvcJobBridge::hostRequestOf(NvCacheHostReq& r, ULONG& offset) {
    auto* hr = static_cast<NvcHostReq*>(r.message);
    if (hr == nullptr || hr->request == nullptr || r.lba < hr->lba) return nullptr;
    const ULONG64 at = (r.lba - hr->lba) * 512 + offset;
    if (at > 0xFFFFFFFFull) return nullptr;
    offset = static_cast<ULONG>(at);
    return hr->request;
}

void NvcJobBridge::copyHost(NvCacheHostReq& r, ULONG offset, UCHAR* memory, ULONG bytes, int direction) {
    QobIoReq* host = hostRequestOf(r, offset);
    if (host == nullptr || offset + static_cast<ULONG64>(bytes) > host->byteCount) return;
    SrcSglPtr cursor(host->sgl != nullptr ? host->sgl : &host->inlineSgl);
    if (cursor.skip(offset) != 0) return;
    ULONG moved = 0;
    while (moved < bytes) {
        cursor.advance();
        if (cursor.fragmentLeft == 0) break;
        const ULONG n = cursor.fragmentLeft < bytes - moved ? cursor.fragmentLeft : bytes - moved;
        auto* there = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(cursor.address));
        if (direction > 0) {
            memcpy(there, memory + moved, n);
        } else if (direction < 0) {
            memcpy(memory + moved, there, n);
        } else {
            memset(there, 0, n);
        }
        cursor.consume(n);
        moved += n;
    }
}

void NvcJobBridge::copyFromHost(NvCacheHostReq& r, ULONG offset, void* to, ULONG bytes) {
    copyHost(r, offset, static_cast<UCHAR*>(to), bytes, -1);
}

void NvcJobBridge::copyToHost(NvCacheHostReq& r, ULONG offset, const void* from, ULONG bytes) {
    copyHost(r, offset, static_cast<UCHAR*>(const_cast<void*>(from)), bytes, 1);
}

void NvcJobBridge::zeroHost(NvCacheHostReq& r, ULONG offset, ULONG bytes) { copyHost(r, offset, nullptr, bytes, 0); }

bool NvcJobBridge::hostIoDone(NvCacheHostReq& r, USHORT status, USHORT detail) {
    auto* hr = static_cast<NvcHostReq*>(r.message);
    if (hr == nullptr) return false;
    hr->jobCompleted(toQobStatus(status, detail));
    return true;
}

void NvcJobBridge::redoOnVolume(NvCacheHostReq& r) {
    auto* hr = static_cast<NvcHostReq*>(r.message);
    if (hr == nullptr) return;
    IoSlot& slot = redoSlots_[&r - hostReqs_];
    ULONG offset = 0;
    QobIoReq* host = hostRequestOf(r, offset);
    const ULONG bytes = r.sectors * 512;
    QobIoReq& req = slot.request;
    req.init();
    const SglEntry* source = host != nullptr ? (host->sgl != nullptr ? host->sgl : &host->inlineSgl) : nullptr;
    const ULONG words = source != nullptr && offset + static_cast<ULONG64>(bytes) <= host->byteCount
                            ? RaidQob::copySglFragment(source, slot.sgl, sizeof(slot.sgl), offset, bytes)
                            : 0;
    if (words == 0) {
        hr->jobCompleted(QobIoStatus{kQobStatusError, QobIoDetail::Generic});
        return;
    }
    req.sgl = slot.sgl;
    req.sglLength = words;
    req.command = r.isRead() ? QobIoCmd::Read : QobIoCmd::Write;
    req.lba = r.lba;
    req.byteCount = bytes;
    slot.owner = this;
    slot.io = nullptr;
    // The manager request stays with this record until the volume answers.
    slot.redoFor = reinterpret_cast<NvCacheHostReq*>(hr);
    if (!issue(slot, r.isRead(), &NvcJobBridge::redoDone)) hr->jobCompleted(QobIoStatus{kQobStatusError, QobIoDetail::Generic});
}

void NvcJobBridge::redoDone(void* context, QobIoReq* request) {
    auto* slot = static_cast<IoSlot*>(context);
    auto* hr = reinterpret_cast<NvcHostReq*>(slot->redoFor);
    slot->redoFor = nullptr;
    hr->jobCompleted(request->ioStatus());
}

// ---------------------------------------------------------------- metadata

void NvcJobBridge::logFrameEntry(NvCacheReq& job, const QobEvent& done) { startLogWait(job, done, false); }

void NvcJobBridge::logFrameRun(NvCacheReq& job, const QobEvent& done) { startLogWait(job, done, true); }

void NvcJobBridge::startLogWait(NvCacheReq& job, const QobEvent& done, bool run) {
    LogWait* w = &logWaits_[jobIndex(&job)];
    w->owner = this;
    w->job = &job;
    w->done = done;
    w->next = nullptr;
    w->recorded = false;
    w->run = run;
    w->runNext = 0;
    recordFrame(w);
}

// The record goes into the log and the log out to the device: the frame's
// new state is relied on only once it would survive a restart.
void NvcJobBridge::recordFrame(LogWait* w) {
    NvCacheDeltaLog& log = mgr_->log_;
    if (!w->recorded && w->run && w->runNext == 0 && compactRun(*w->job)) {
        // One record for the whole run, with the segments, as the frame
        // records it stands for would have carried them.
        const NvCacheHostReq* r = w->job->hostReq;
        const NvCacheFrameHdr* first = r->runAfrs[0]->frame;
        w->recorded = log.addMultiFrame(true, mgr_->frameNumber(first), r->runFrames, nvcToPackedEntry(*first),
                                        static_cast<UCHAR>(w->job->lba & 0xF));
    } else if (!w->recorded && w->run) {
        // Frame by frame, each with its state now; a page that fills up is
        // written and the rest follow into the next.
        const NvCacheHostReq* r = w->job->hostReq;
        while (w->runNext < r->runFrames) {
            const NvCacheFrameHdr* f = r->runAfrs[w->runNext]->frame;
            if (!log.addFrameRecord(NvcLogRec::Frame, mgr_->frameNumber(f), nvcToPackedEntry(*f))) break;
            ++w->runNext;
        }
        w->recorded = w->runNext == r->runFrames;
    } else if (!w->recorded) {
        // With its segment: the frame may have been promoted since its last
        // record, and a replay must find it under that segment.
        w->recorded = log.addFrameRecord(NvcLogRec::Frame, mgr_->frameNumber(w->job->afr->frame), w->job->entry);
    }
    if (log.flushWithRequest(QobEvent{&NvcJobBridge::logFlushed, w, 0}, w->recorded)) return;
    w->next = logWaitHead_;
    logWaitHead_ = w;
}

// A run goes in one compact record when the log keeps them so, its frames
// lie one after the other in the frame array and a replay of that record
// gives every frame the state it has now.
bool NvcJobBridge::compactRun(const NvCacheReq& job) const {
    const NvCacheHostReq* r = job.hostReq;
    if (!mgr_->log_.compactRecords() || r->runFrames < 2 || r->runFrames > NvCacheHostReq::kMaxRunFrames) return false;
    const ULONG firstFrame = mgr_->frameNumber(r->runAfrs[0]->frame);
    for (ULONG i = 1; i < r->runFrames; ++i) {
        if (mgr_->frameNumber(r->runAfrs[i]->frame) != firstFrame + i) return false;
    }
    return nvcFitsCompactRecord(r->runFrames, true, static_cast<UCHAR>(job.lba & 0xF),
                                [r](ULONG i) { return nvcToPackedEntry(*r->runAfrs[i]->frame); });
}

void NvcJobBridge::logFlushed(void* context, ULONG_PTR what) {
    auto* w = static_cast<LogWait*>(context);
    NvcJobBridge* self = w->owner;
    if (what == NvcLogNotify::Failed) {
        // The device holds an older state of the frame than the host may
        // have been told: the volume's next flush must say so.
        self->mgr_->noteLostWrite();
        self->post(w->done);
    } else if (!w->recorded) {
        self->recordFrame(w);
    } else {
        self->post(w->done);
    }
    self->retryLogWaits();
}

void NvcJobBridge::retryLogWaits() {
    LogWait* waiting = logWaitHead_;
    logWaitHead_ = nullptr;
    while (waiting != nullptr) {
        LogWait* w = waiting;
        waiting = w->next;
        w->next = nullptr;
        recordFrame(w);
    }
}

bool NvcJobBridge::cacheMarkedDirty(const QobEvent& whenMarked) {
    NvCacheMdMgr& md = mgr_->md_;
    if ((md.image().dirtyWord & kNvcDirtyBit) != 0 && md.dirtyState() == NvCacheMdMgr::kDirtyIdle) return true;
    md.markCacheDirty(whenMarked);
    return false;
}

void NvcJobBridge::setDestageFlushNeeded(ULONG prb) { mgr_->log_.setDestageFlushNeeded(prb); }

// ---------------------------------------------------------------- frame counts

void NvcJobBridge::frameDirtied(NvCacheFrameHdr* frame) {
    mgr_->adjustPrbDirty(frame, true);
    ++mgr_->counts_.dirtyFrames;
}

void NvcJobBridge::frameCleaned(NvCacheFrameHdr* frame, bool wasBad) {
    mgr_->adjustPrbDirty(frame, false);
    if (mgr_->counts_.dirtyFrames > 0) --mgr_->counts_.dirtyFrames;
    if (wasBad) mgr_->decDirtyAndBad();
}

void NvcJobBridge::markFrameBad(NvCacheReq& job, USHORT detail, bool countIfAlreadyBad) {
    mgr_->frameJobFailed(job.afr->frame, job.type == NvcJobType::Write, detail, countIfAlreadyBad);
}

void NvcJobBridge::writeLostAfterCompletion(NvCacheHostReq&, NvCacheReq& job) {
    mgr_->noteLostWrite();
    NvCacheFrameHdr* frame = job.afr != nullptr ? job.afr->frame : nullptr;
    // A write-through whose volume write failed left the data in the frame,
    // and a frame that is not dirty had it written through: only the flush
    // owes an error then.
    if (frame == nullptr || !job.member.failed() || !frame->dirty()) return;
    // Remembered before the bad-frame path runs: the destage that path
    // queues must already find the frame lost.
    if (!frameLost(frame)) {
        ULONG slot = kLostFrames;
        for (ULONG i = 0; i < kLostFrames && slot == kLostFrames; ++i) {
            if (lost_[i] == nullptr || !lost_[i]->dirty()) slot = i;
        }
        if (slot < kLostFrames) {
            lost_[slot] = frame;
        } else {
            // Still bad and dirty below, so its reads fail; only a destage
            // that can read it all would clean it.
            host::logPrint(2, "NvcJobBridge::writeLostAfterCompletion: too many lost frames to track");
        }
    }
    // A media error makes the frame bad on the bad-frame path; any other
    // failure must too, or its reads would return what the device holds.
    if (job.member.detail != QobIoDetail::MediumError && !frame->bad()) {
        frame->setBad(true);
        ++mgr_->counts_.badFrames;
        ++mgr_->counts_.dirtyBadFrames;
    }
}

// A lost frame stays lost while it is dirty: a host write over all of it
// (written around and retired) or freeing it ends that.
bool NvcJobBridge::frameLost(const NvCacheFrameHdr* frame) const {
    if (lost_ == nullptr || !frame->dirty()) return false;
    for (ULONG i = 0; i < kLostFrames; ++i) {
        if (lost_[i] == frame) return true;
    }
    return false;
}

void NvcJobBridge::frameIdle() {
    // A flush that arrived while frame jobs still ran (an early-completed
    // write's) goes on once the last of them is over.
    if (NvCache* layer = mgr_->client()) layer->framesWentIdle();
    // So does a transition's destage walk that found frames busy.
    if (NvcModeBridge* modes = mgr_->modeHost()) modes->framesWentIdle();
}

void NvcJobBridge::cleanAreaFrameWritten(NvCacheFrameHdr* frame) {
    // Write-back data in the clean area is destaged soon, so the area keeps
    // frames that can be taken without one; from the worker, once the write
    // that called this has left the frame.
    post(QobEvent{&NvcJobBridge::cleanAreaEvent, this, reinterpret_cast<ULONG_PTR>(frame)});
}

void NvcJobBridge::cleanAreaEvent(void* context, ULONG_PTR frame) {
    auto* self = static_cast<NvcJobBridge*>(context);
    const QobEvent done{&NvCacheManager::cleanDone, self->mgr_, 0};
    if (self->mgr_->cleanFrame(reinterpret_cast<NvCacheFrameHdr*>(frame), &done) == NvcCleanResult::DestageQueued) {
        self->mgr_->noteCleaningStarted();
    }
}
