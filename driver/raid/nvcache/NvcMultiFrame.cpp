/*
 * Combines work on up to 24 consecutive 16-sector frames into one request to the accelerated
 * volume, and derives at bind how large such a request may be. A starter calls start or begin,
 * then adds each frame's AFR to the slot of its segment; the slots array doubles as the request's
 * gather list, so slot order is volume order. A destage starts itself when the last frame's buffer
 * becomes whole, while a stage starts on execute and first waits for volume I/O. Both end in
 * executeReply, which empties the slots.
 */
#include "raid/nvcache/NvcMultiFrame.h"

#include "raid/engine/Host.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvcChecks.h"
#include "raid/nvcache/NvcFrameJob.h"

namespace {

// The lower bound catches divisions that round down to nothing: an 8-sector strip is 0 whole
// frames and still counts as 1.
ULONG clampFrames(ULONG frames) {
    if (frames < 1) return 1;
    return frames > NvStageDestageMgr::kMaxFrames ? NvStageDestageMgr::kMaxFrames : frames;
}

ULONG gcd(ULONG a, ULONG b) {
    while (b != 0) {
        const ULONG t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

bool nvcUpdateGeometry(const NvcVolumeShape& volume, NvcLayerGeometry& out) {
    const ULONG e = volume.stripSectors;
    // Above level 1 the target size is the whole stripe, otherwise a single strip.
    const ULONG f = volume.raidLevel <= 1 ? volume.stripSectors : volume.stripeSectors;
    // Three quarters of the clean area bounds a request, and so do 24 frames: 1000 clean-area
    // frames give 750, cut to 24 frames or 384 sectors.
    ULONG64 d = ULONG64{volume.cleanAreaFrames} * 3 / 4 * kNvcSectorsPerFrame;
    if (d > ULONG64{NvStageDestageMgr::kMaxFrames} * kNvcSectorsPerFrame) {
        d = NvStageDestageMgr::kMaxFrames * kNvcSectorsPerFrame;
    }
    // Has to come before the modulo and gcd steps below, which divide by f. The caller's geometry
    // is left untouched.
    if (e == 0 || f == 0) {
        nvcJobCheckFailed("NvCache::updateGeometry: NvCache::updateGeometry bad strpe or strip size\n");
        return false;
    }
    const ULONG g = f;
    ULONG64 h;
    if (g % kNvcSectorsPerFrame == 0) {
        h = g;
    } else if (kNvcSectorsPerFrame % g == 0) {
        h = kNvcSectorsPerFrame;
    } else {
        // Least common multiple, so that the request ends on both a frame and a stripe boundary:
        // 24 sectors have gcd 8 with 16, giving 24 / 8 * 16 = 48.
        h = ULONG64{g} / gcd(g, kNvcSectorsPerFrame) * kNvcSectorsPerFrame;
    }
    // The aligned size exceeds the bound, so the strip is doubled while it still fits. With strip
    // 256, stripe 768 and bound 384, 256 cannot double and the result is 256 sectors, 16 frames.
    if (d < h) {
        ULONG64 o = e > kNvcSectorsPerFrame ? e : kNvcSectorsPerFrame;
        while (o <= d / 2) o *= 2;
        h = d < o ? d : o;
    }
    const ULONG64 frames = h / kNvcSectorsPerFrame;
    out.multiFrameSize =
        clampFrames(frames > 0xFFFFFFFFull ? NvStageDestageMgr::kMaxFrames : static_cast<ULONG>(frames));
    out.stripFrames = clampFrames(e / kNvcSectorsPerFrame);
    out.stripSectors = out.stripFrames * kNvcSectorsPerFrame;
    const bool power = (out.stripSectors & (out.stripSectors - 1)) == 0;
    ULONG log2 = 0;
    if (power) {
        while ((1u << log2) < out.stripSectors) ++log2;
    }
    // Zero cannot be mistaken for a real exponent, because stripSectors is at least 16. A
    // 128-sector strip gives 7; a 1024-sector strip is capped at 384 sectors, no power of two, and
    // gives 0.
    out.stripLog2 = log2;
    return true;
}

void NvStageDestageMgr::start(NvcJobHost* owner, ULONG frameCount, ULONG startSegment) {
    if (nvcChecksOn() && inUse) {
        nvcJobCheckFailed("NvStageDestageMgr::start: NvStageDestageMgr::start 'inUse' overlap\n");
    }
    host = owner;
    // The cap keeps every later slot index, which is checked against requested, inside the slots
    // array.
    requested = static_cast<LONG>(frameCount > kMaxFrames ? kMaxFrames : frameCount);
    firstSegment = startSegment;
    inUse = true;
    executing = false;
    entries = 0;
    covered = 0;
    for (NvActiveFrameReqs*& s : slots) s = nullptr;
}

bool NvDestageMgr::addEntry(NvActiveFrameReqs* afr) {
    const ULONG segment = afr->frame->segment;
    // The first test keeps the unsigned subtraction from wrapping. With firstSegment 100 and 24
    // requested, segments 100 to 123 are accepted.
    if (segment < firstSegment || segment - firstSegment >= static_cast<ULONG>(requested)) return false;
    NvActiveFrameReqs*& slot = slots[segment - firstSegment];
    if (slot != nullptr) return false;
    slot = afr;
    ++entries;
    afr->pendingMultiFrame = this;
    // A buffer already whole is counted here, since no later report may come for it. Adding never
    // starts the write, even when this entry completes the set.
    if (afr->frame->invalidMask() == 0) ++covered;
    return true;
}

void NvDestageMgr::thisEntryCovered() {
    if (covered >= entries) {
        if (nvcChecksOn()) {
            nvcJobCheckFailed("NvDestageMgr::thisEntryCovered: NvDestageMgr::thisEntryCovered overlap\n");
        }
        return;
    }
    ++covered;
    // Requires a full set as well as whole buffers: with 8 requested, 5 entries that are all
    // covered still wait for the other 3.
    if (covered == entries && entries == static_cast<ULONG>(requested) && !executing) execute();
}

bool NvDestageMgr::execute() {
    if (executing || !inUse) {
        if (nvcChecksOn()) nvcJobCheckFailed("NvDestageMgr::execute: NvDestageMgr::destage overlap\n");
        return false;
    }
    // One write covers the range without gaps, so an empty slot, or a single frame that is busy,
    // clean or without a valid buffer, abandons the whole set.
    for (LONG i = 0; i < requested; ++i) {
        NvActiveFrameReqs* afr = slots[i];
        if (afr == nullptr || afr->writesActive != 0 || afr->destagesActive != 0 || afr->stagesActive != 0 ||
            afr->demotesActive != 0 || !afr->frame->dirty() || afr->writesQueued != 0 || afr->destagesQueued != 0 ||
            !afr->bufferValid) {
            release();
            return false;
        }
    }
    // Done only after all frames passed the check, so an abandoned set marks none of them.
    for (LONG i = 0; i < requested; ++i) host->setDestageFlushNeeded(slots[i]->prbNumber());
    executing = true;
    request = NvcIo{};
    request.target = NvcIo::AcceleratedVolume;
    request.command = NvcScsiOp::Write10;
    request.traceKind = 39;
    request.address = ULONG64{firstSegment} * kNvcSectorsPerFrame;
    request.bytes = static_cast<ULONG>(requested) * 8192;
    request.data = NvcDataRef{NvcDataRef::Gather, 0, 0};
    request.gather = slots;
    request.done = QobEvent{&NvDestageMgr::executeReply, this, 0};
    request.started = host->startIo(request);
    if (!request.started) {
        nvcJobCheckFailed("NvDestageMgr::execute: multi-frame destage could not start\n");
        // A write that did not start still ends through executeReply, which releases the frames;
        // started being false makes it skip backingIoEnded.
        host->post(request.done);
    }
    return true;
}

void NvDestageMgr::executeReply(void* self, ULONG_PTR) {
    NvDestageMgr* mgr = static_cast<NvDestageMgr*>(self);
    if (!mgr->inUse || !mgr->executing) {
        if (nvcChecksOn()) nvcJobCheckFailed("NvDestageMgr::executeReply: NvDestageMgr::executeReply invalid call\n");
        return;
    }
    if (mgr->request.started) mgr->host->backingIoEnded(mgr->request);
    mgr->request.started = false;
    // The frames stay dirty: only a destage job records a frame clean, once
    // the volume's flush has made the data durable.
    mgr->release();
}

void NvDestageMgr::release() {
    for (NvActiveFrameReqs*& s : slots) {
        // An AFR that meanwhile points at another manager keeps that pointer.
        if (s != nullptr && s->pendingMultiFrame == this) s->pendingMultiFrame = nullptr;
        s = nullptr;
    }
    inUse = false;
    executing = false;
    // Last step, because from here on take can hand the manager to a new user.
    if (pool != nullptr) pool->put(this);
}

// Builds the free list through the managers' own poolNext links, so the array must outlive the
// pool and none of its managers may be in use.
void NvDestageMgrPool::init(NvDestageMgr* managers, ULONG count) {
    free_ = nullptr;
    available_ = 0;
    for (ULONG i = 0; i < count; ++i) {
        managers[i].pool = this;
        put(&managers[i]);
    }
}

NvDestageMgr* NvDestageMgrPool::take() {
    if (free_ == nullptr) return nullptr;
    NvStageDestageMgr* m = free_;
    free_ = m->poolNext;
    m->poolNext = nullptr;
    --available_;
    return static_cast<NvDestageMgr*>(m);
}

// A manager must not already be on the list: putting the head in again would link it to itself.
void NvDestageMgrPool::put(NvDestageMgr* mgr) {
    mgr->poolNext = free_;
    free_ = mgr;
    ++available_;
}

// The done callback is not touched, so a reused manager keeps the earlier one until its starter
// sets another.
void NvStageMgr::begin(NvcJobHost* owner, ULONG frameCount, ULONG startSegment) {
    start(owner, frameCount, startSegment);
    lowestSegment = -1;
    framesToRead = 0;
}

bool NvStageMgr::addEntry(NvActiveFrameReqs* afr) {
    const ULONG segment = afr->frame->segment;
    if (segment < firstSegment || segment - firstSegment >= static_cast<ULONG>(requested)) return false;
    NvActiveFrameReqs*& slot = slots[segment - firstSegment];
    if (slot != nullptr) return false;
    slot = afr;
    ++entries;
    if (lowestSegment < 0 || segment < static_cast<ULONG>(lowestSegment)) lowestSegment = static_cast<LONG>(segment);
    return true;
}

bool NvStageMgr::execute(ULONG frames) {
    if (lowestSegment < 0 || frames == 0) {
        inUse = false;
        return false;
    }
    if (executing || !inUse) {
        if (nvcChecksOn()) nvcJobCheckFailed("NvStageMgr::execute: NvDestageMgr::destage overlap\n");
        return false;
    }
    const ULONG first = static_cast<ULONG>(lowestSegment) - firstSegment;
    // Trims the count to the slots left after the lowest entry: with 24 requested from segment 100
    // and lowest segment 110, 20 frames become 14.
    if (first + frames > static_cast<ULONG>(requested)) frames = static_cast<ULONG>(requested) - first;
    for (ULONG i = first; i < first + frames; ++i) {
        if (slots[i] == nullptr) {
            if (nvcChecksOn()) {
                nvcJobCheckFailed("NvStageDestageMgr::setupTgtIo: NvDestageMgr::destage with bad entries\n");
            }
            release();
            return false;
        }
    }
    executing = true;
    framesToRead = frames;
    // The read is issued from lockGranted once the host grants the wait. Only after a true return
    // does done get called; a false return is the caller's only notice.
    host->waitForVolumeIo(static_cast<ULONG>(lowestSegment), QobEvent{&NvStageMgr::lockGranted, this, 0});
    return true;
}

void NvStageMgr::lockGranted(void* self, ULONG_PTR) {
    NvStageMgr* mgr = static_cast<NvStageMgr*>(self);
    const ULONG first = static_cast<ULONG>(mgr->lowestSegment) - mgr->firstSegment;
    ULONG64 lba = ULONG64{static_cast<ULONG>(mgr->lowestSegment)} * kNvcSectorsPerFrame;
    ULONG bytes = mgr->framesToRead * 8192;
    // Nothing past the volume's end is asked for.
    const ULONG64 end = mgr->host->volumeSectors();
    // The status is set by hand because no request runs; executeReply then passes the error on to
    // done.
    if (lba >= end) {
        mgr->request.status = NvcIoStatus::Error;
        mgr->request.detail = NvcIoStatus::DetailGeneric;
        mgr->host->post(QobEvent{&NvStageMgr::executeReply, mgr, 0});
        return;
    }
    // Shortens a read that crosses the end: 4 frames at sector 1600 are 64 sectors, but a volume
    // of 1630 sectors leaves 30, or 15360 bytes.
    if (lba + bytes / 512 > end) bytes = static_cast<ULONG>(end - lba) * 512;
    mgr->request = NvcIo{};
    mgr->request.target = NvcIo::AcceleratedVolume;
    mgr->request.command = NvcScsiOp::Read10;
    mgr->request.traceKind = 36;
    mgr->request.address = lba;
    mgr->request.bytes = bytes;
    mgr->request.data = NvcDataRef{NvcDataRef::Gather, 0, 0};
    // The gather list begins at the lowest entry's slot, matching the start address.
    mgr->request.gather = &mgr->slots[first];
    mgr->request.done = QobEvent{&NvStageMgr::executeReply, mgr, 0};
    mgr->request.started = mgr->host->startIo(mgr->request);
    if (!mgr->request.started) {
        nvcJobCheckFailed("NvStageMgr::execute: multi-frame stage could not start\n");
        mgr->host->post(QobEvent{&NvStageMgr::executeReply, mgr, 0});
    }
}

void NvStageMgr::executeReply(void* self, ULONG_PTR) {
    NvStageMgr* mgr = static_cast<NvStageMgr*>(self);
    if (!mgr->inUse || !mgr->executing) {
        if (nvcChecksOn()) nvcJobCheckFailed("NvStageMgr::executeReply: NvStageMgr::executeReply invalid call\n");
        return;
    }
    if (mgr->request.started) mgr->host->backingIoEnded(mgr->request);
    mgr->request.started = false;
    // Copied before release, after which the manager counts as free and may be begun again.
    const QobEvent done = mgr->done;
    const USHORT status = mgr->request.status;
    mgr->release();
    if (done.callback != nullptr) mgr->host->post(QobEvent{done.callback, done.argument1, status});
}

// Unlike the destage release, this neither clears AFR back pointers, which addEntry here never
// sets, nor returns the manager to a pool.
void NvStageMgr::release() {
    for (NvActiveFrameReqs*& s : slots) s = nullptr;
    inUse = false;
    executing = false;
    lowestSegment = -1;
}

// The downcast relies on pendingMultiFrame being set by NvDestageMgr::addEntry, not by the stage
// manager.
void nvcMultiFrameEntryCovered(NvStageDestageMgr* mgr) { static_cast<NvDestageMgr*>(mgr)->thisEntryCovered(); }
