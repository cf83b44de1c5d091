/*
 * Drives a volume's first segment into a pinned, dirty cache frame, then makes sure the volume's
 * own first two sectors carry the protective content. step() looks at the frame and picks one
 * action. Each I/O it starts stores its follow-up in next_, and ioDone() hands that to
 * continueWith(). A changed frame goes through commit(), after which a posted event runs step()
 * again, until finish() posts the caller's event. The chain shares frame_, next_ and work_, so one
 * operation may be outstanding at a time. The bridge class maps these requests onto the cache
 * manager, which starts a run from afterAttach().
 */
#include "raid/nvcache/NvcLightRoaming.h"

#include <string.h>

#include <new>

#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvCachePackedMd.h"
#include "raid/nvcache/NvcDecision.h"
#include "raid/nvcache/NvcModes.h"

namespace {

constexpr ULONG kSector = 512;
// Each pass makes one change; a sound run needs five at most. More means a
// change that does not stick: stop rather than spin.
constexpr ULONG kMaxPasses = 8;

struct ProtectiveContent {
    UCHAR bytes[kNvcProtectiveBytes];

    // Zeroing the whole array first matters: the disk signature, the unused partition slots and
    // the entire second sector are never written below and must read as zero.
    ProtectiveContent() : bytes{} {
        // Boot code: print the message and halt. Any loader that runs it
        // learns that this disk is not to be booted on its own.
        static const UCHAR code[] = {
            0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8E, 0xD8, 0xFB, 0xBE, 0x00, 0x00,  // cli; set up; si=msg
            0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2,  // print loop
            0xF4, 0xEB, 0xFD,                                                                    // hlt; jmp $-1
        };
        memcpy(bytes, code, sizeof code);
        static const char messages[] =
            "Invalid partition table\0Error loading operating system\0Missing operating system";
        // The code above takes 31 bytes, so offset 64 leaves it intact, and the 80 bytes of text
        // end at 144, well short of the partition entry at 446.
        constexpr ULONG kMessagesAt = 0x40;
        memcpy(bytes + kMessagesAt, messages, sizeof messages);
        // The message the code prints first.
        bytes[12] = static_cast<UCHAR>(0x7C00 + kMessagesAt);
        // The boot sector runs at 0x7C00, so the text sits at 0x7C40. It is stored low byte first
        // as 0x40, 0x7C, over the two zero bytes left in the code for the address.
        bytes[13] = static_cast<UCHAR>((0x7C00 + kMessagesAt) >> 8);
        // Disk signature 0 at 440; one GPT-protective entry at 446.
        static const UCHAR entry[16] = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFE, 0xBF, 0xD6,
                                        0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        memcpy(bytes + 446, entry, sizeof entry);
        bytes[510] = 0x55;
        bytes[511] = 0xAA;
    }
};

// Filled by its constructor during static initialisation, so code that runs before that would read
// zeros.
const ProtectiveContent kProtective;

}  // namespace

const UCHAR* nvcProtectiveContent() { return kProtective.bytes; }

// ---------------------------------------------------------------- the procedure

bool NvcLightRoaming::run(const QobEvent& done) {
    // A second run would overwrite the work buffer and the pending step of the first. The caller
    // keeps responsibility for its event when it gets false.
    if (running_) return false;
    running_ = true;
    done_ = done;
    outcome_ = Outcome::None;
    passes_ = 0;
    frame_ = nullptr;
    next_ = Next::None;
    // This first pass may already end the run, for example when the mode is not Performance. That
    // is why done_ and the reset state are set before it, and why true means only that done will
    // be posted.
    step();
    return true;
}

void NvcLightRoaming::stepEvent(void* context, ULONG_PTR) { static_cast<NvcLightRoaming*>(context)->step(); }

// Decides from the frame's current state alone and remembers nothing of the pass before. An absent
// frame takes three passes: promote it, stage it and mark it dirty, then check the volume's
// sectors.
void NvcLightRoaming::step() {
    ++passes_;
    // Read again on each pass, so a mode change during a run stops it at the next pass.
    const LONG mode = host_->cacheMode();
    if (mode != NvcMode::Performance) {
        const char* name = nvCacheModeName(mode);
        host::logPrint(4, "NvCacheMdMgr::handleLightRoaming: [LIGHT ROAMING] Skip LR feature as NvCacheMode is set to: %s\n",
                       name != nullptr ? name : "?");
        return finish(Outcome::Skipped);
    }
    if (passes_ == 1) {
        host::logPrint(4, "NvCacheMdMgr::handleLightRoaming: [LIGHT ROAMING] %s entered\n",
                       "NvCacheMdMgr::handleLightRoaming");
        if (!host_->volumePresent()) return finish(Outcome::Skipped);
    }
    // Passes 1 to 8 may act; the ninth ends the run before it touches the frame.
    if (passes_ > kMaxPasses) {
        host::logPrint(2, "NvCacheMdMgr::handleLightRoaming: [LIGHT_ROAMING] no progress after %d passes\n",
                       static_cast<int>(kMaxPasses));
        return finish(Outcome::NoProgress);
    }
    // Looked up afresh because the pass before may have released the frame or promoted another
    // one.
    frame_ = host_->segmentZeroFrame();
    if (frame_ == nullptr) {
        host::logPrint(4, "NvCacheMdMgr::handleLightRoaming: [LIGHT_ROAMING] GPT frame not found, promote it\n");
        frame_ = host_->promotePinnedSegmentZero();
        if (frame_ == nullptr) {
            host::logPrint(2, "NvCacheMdMgr::promoteGptFrame: Free frame not found!\n");
            return finish(Outcome::NoFreeFrame);
        }
        return commit(frame_, false);
    }
    // A clean frame that went bad holds nothing worth keeping, and what it
    // holds cannot be trusted as the partition table: a fresh frame takes
    // its place.
    if (!frame_->dirty() && frame_->bad()) {
        releaseFrame();
        // The header stays in place after the release, so frame_ can still be used to log the
        // frame as free. The next pass then finds no frame for segment 0 and promotes one.
        return commit(frame_, false);
    }
    if (frame_->frameType() == NvPinned) {
        if (frame_->invalidMask() != 0) {
            host::logPrint(4, "NvCacheMdMgr::handleLightRoaming: [LIGHT_ROAMING] GPT frame is not completely warm, to "
                              "be staged\n");
            // All 16 sectors are read, not just the invalid ones, because the frame is later
            // written as a whole.
            return startVolumeIo(false, kNvcSectorsPerFrame, work_, Next::StageMerge);
        }
        if (frame_->dirty()) {
            // The expected content waits in the second half while the volume's two sectors (1024 /
            // 512) are read into the first. The same copy serves as the write buffer if they
            // differ.
            memcpy(work_ + kHalfBytes, nvcProtectiveContent(), kNvcProtectiveBytes);
            return startVolumeIo(false, kNvcProtectiveBytes / kSector, work_, Next::CheckProtective);
        }
        host::logPrint(4, "NvCacheMdMgr::handleLightRoaming: [LIGHT_ROAMING] GPT frame is completely warm and clean, "
                          "to be marked dirty\n");
        // The frame still matches the volume here, but it will be the sole holder of the real
        // sectors 0-1 once the protective content replaces them. Dirty has to be recorded before
        // that write.
        host_->setFrameDirty(frame_, true);
        return commit(frame_, false);
    }
    host::logPrint(4, "NvCacheMdMgr::handleLightRoaming: [LIGHT_ROAMING] GPT frame present, type not NvPinned\n");
    if (!frame_->dirty()) {
        host::logPrint(4, "NvCacheMdMgr::handleLightRoaming: [LIGHT_ROAMING] GPT frame is clean, to be removed\n");
        // A clean frame holds nothing the volume lacks, so it can go without a write; the next
        // pass promotes a pinned one.
        releaseFrame();
        return commit(frame_, false);
    }
    host::logPrint(4, "NvCacheMdMgr::handleLightRoaming: [LIGHT_ROAMING] GPT frame is dirty, to be cleaned\n");
    // Read into the second half, where mergeValidSectors() expects the frame's data.
    startFrameIo(false, work_ + kHalfBytes, Next::CleanFrameRead);
}

// Runs the step that follows a finished I/O. Each case starts another I/O, commits the frame,
// posts a new pass or ends the run.
void NvcLightRoaming::continueWith(Next next) {
    switch (next) {
    case Next::StageMerge:
        // Only a dirty frame can hold sectors newer than the volume's. For a clean one the
        // volume's data is used as it is and the frame read is left out.
        if (frame_->dirty()) return startFrameIo(false, work_ + kHalfBytes, Next::StageWrite);
        return continueWith(Next::StageWrite);
    case Next::StageWrite:
        // The same test as in StageMerge: without that read the second half holds no data of this
        // frame, and merging would copy leftovers.
        if (frame_->dirty()) mergeValidSectors();
        return startFrameIo(true, work_, Next::StageWritten);
    case Next::StageWritten:
        frame_->setInvalidWiped(false);
        // Cleared only now that the frame's write has succeeded; earlier, the header would claim
        // sectors the cache device does not hold yet.
        frame_->setInvalidMask(0);
        host_->setFrameDirty(frame_, true);
        return commit(frame_, false);
    case Next::CheckProtective:
        // The usual end once an earlier run has written the content: nothing is written again.
        if (memcmp(work_, work_ + kHalfBytes, kNvcProtectiveBytes) == 0) return finish(Outcome::Protected);
        host::logPrint(4, "NvCacheMdMgr::checkProtectiveContentReadSlowDone: [LIGHT_ROAMING] Protected content not "
                          "present, to be corrected\n");
        host::logPrint(4, "NvCacheMdMgr::writeProtectiveContent: [LIGHT_ROAMING] %s entered\n",
                       "NvCacheMdMgr::writeProtectiveContent");
        return startVolumeIo(true, kNvcProtectiveBytes / kSector, work_ + kHalfBytes, Next::ProtectiveWritten);
    case Next::ProtectiveWritten:
        return finish(Outcome::ProtectionWritten);
    case Next::CleanFrameRead:
        // Sectors invalid in the frame must keep the volume's contents, so they are fetched and
        // merged first. A fully valid frame is written straight from the second half.
        if (frame_->invalidMask() != 0) return startVolumeIo(false, kNvcSectorsPerFrame, work_, Next::CleanVolumeRead);
        return startVolumeIo(true, kNvcSectorsPerFrame, work_ + kHalfBytes, Next::CleanWritten);
    case Next::CleanVolumeRead:
        mergeValidSectors();
        return startVolumeIo(true, kNvcSectorsPerFrame, work_, Next::CleanWritten);
    case Next::CleanWritten:
        // Goes before the release so that the dirty counts drop while the header still describes
        // this frame.
        host_->setFrameDirty(frame_, false);
        releaseFrame();
        // True asks for a volume flush before the free record, since the volume now holds the sole
        // copy of the data.
        return commit(frame_, true);
    case Next::Logged:
        // Look again from the start, from the worker rather than from the
        // completion.
        host_->post(QobEvent{&NvcLightRoaming::stepEvent, this, 0});
        return;
    case Next::None:
        return finish(Outcome::IoFailed);
    }
}

// Common completion of volume I/O, frame I/O and commits. Any failure ends the run without undoing
// earlier steps.
void NvcLightRoaming::ioDone(void* context, ULONG_PTR failed) {
    auto* self = static_cast<NvcLightRoaming*>(context);
    if (failed != 0) {
        host::logPrint(3, self->lastIoOnVolume_ ? "NvCacheMdMgr::slowDriveIoDone: Request status is failed!\n"
                                                : "NvCacheMdMgr::fastDriveIoDone: Request status is failed!\n");
        return self->finish(Outcome::IoFailed);
    }
    const Next next = self->next_;
    // Cleared before the call, because continueWith() may store the next step in it; clearing
    // afterwards would lose that step.
    self->next_ = Next::None;
    self->continueWith(next);
}

void NvcLightRoaming::commit(NvCacheFrameHdr* frame, bool volumeWritten) {
    // Set before the call so that a completion arriving before it returns finds its step. The two
    // I/O starters below keep the same order.
    next_ = Next::Logged;
    lastIoOnVolume_ = false;
    host_->commitFrame(frame, volumeWritten, QobEvent{&NvcLightRoaming::ioDone, this, 0});
}

void NvcLightRoaming::startVolumeIo(bool isWrite, ULONG sectors, UCHAR* buffer, Next next) {
    next_ = next;
    lastIoOnVolume_ = true;
    if (!host_->volumeIo(isWrite, sectors, buffer, QobEvent{&NvcLightRoaming::ioDone, this, 0})) {
        host::logPrint(3, "NvCacheMdMgr::slowDriveIoDone: Request status is failed!\n");
        // No completion follows a request that did not start, so the run has to end here or
        // running_ would stay set.
        finish(Outcome::IoFailed);
    }
}

void NvcLightRoaming::startFrameIo(bool isWrite, UCHAR* buffer, Next next) {
    next_ = next;
    lastIoOnVolume_ = false;
    if (!host_->frameIo(isWrite, frame_, buffer, QobEvent{&NvcLightRoaming::ioDone, this, 0})) {
        host::logPrint(2, "NvCacheMdMgr::startNvmIo: no MDR available\n");
        finish(Outcome::IoFailed);
    }
}

void NvcLightRoaming::mergeValidSectors() {
    const ULONG invalid = frame_->invalidMask();
    for (ULONG s = 0; s < kNvcSectorsPerFrame; ++s) {
        // With a mask of 0x0003, sectors 0 and 1 keep the volume's data and sectors 2 to 15 come
        // from the frame; sector 2 is copied from offset 9216 to offset 1024.
        if ((invalid & (1u << s)) == 0) memcpy(work_ + s * kSector, work_ + kHalfBytes + s * kSector, kSector);
    }
}

void NvcLightRoaming::releaseFrame() { host_->releaseFrame(frame_); }

void NvcLightRoaming::finish(Outcome outcome) {
    outcome_ = outcome;
    next_ = Next::None;
    // Cleared before the event is posted, so its handler can start a new run.
    running_ = false;
    host::logPrint(4, "NvCacheMdMgr::gptTransferDone: [LIGHT_ROAMING] %s entered\n", "NvCacheMdMgr::gptTransferDone");
    if (done_.callback != nullptr) host_->post(done_);
}

// ---------------------------------------------------------------- the manager's side

// The procedure over the running cache: the attached layer's mode, the
// frame index, the delta log and the two volumes' I/O paths. It runs while
// the layer's bind is still open, so no host request reaches segment 0 until
// it has ended.
class NvcLightRoamingBridge final : public NvcLightRoamingHost {
public:
    explicit NvcLightRoamingBridge(NvCacheManager* manager) : mgr_(manager), roaming_(this) {}

    NvcLightRoaming& roaming() { return roaming_; }

    LONG cacheMode() const override {
        return mgr_->client_ != nullptr ? mgr_->client_->currentMode() : static_cast<LONG>(NvcMode::Off);
    }

    bool volumePresent() override {
        return mgr_->initialised && mgr_->client_ != nullptr && mgr_->client_->hostIoTarget != nullptr &&
               mgr_->cacheDeviceTarget() != nullptr;
    }

    NvCacheFrameHdr* segmentZeroFrame() override { return mgr_->frameHdrSet.lookup(0); }

    // Takes the next free frame of the active pinned PRB, or of a fresh PRB from the Free list
    // when the active one has none left.
    NvCacheFrameHdr* promotePinnedSegmentZero() override {
        NvcPromoBlkSet& set = mgr_->promoBlkSet;
        NvcActivePrb& active = set.active[NvPinned];
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Skips frames already in use. With three frames left and the first two taken, the
            // cursor moves by two and one frame remains.
            while (active.prb != nullptr && active.framesLeft > 0 && !mgr_->isFreeKey(active.nextFrame->segment)) {
                ++active.nextFrame;
                --active.framesLeft;
            }
            if (active.prb != nullptr && active.framesLeft > 0) break;
            NvcPrbDesc* fresh = set.head(FreePrbList);
            // One refill is allowed: if the fresh PRB yields no free frame on the second attempt
            // either, the promotion fails.
            if (fresh == nullptr || attempt == 1) return nullptr;
            mgr_->refillActivePrb(NvPinned, fresh, 0);
            mgr_->keepUnpromotedFramesFree(fresh);
        }
        NvCacheFrameHdr* h = active.nextFrame;
        // The index finds headers by segment, so the header leaves it under its old key before the
        // segment changes.
        if (!mgr_->frameHdrSet.remove(h)) return nullptr;
        h->segment = 0;
        h->setFrameType(NvPinned);
        h->setInvalidMask(NvCacheFrameHdr::kInvalidMaskBits);
        h->setDirty(false);
        h->setZeroFill(false);
        h->setInvalidWiped(false);
        if (!mgr_->frameHdrSet.insert(h)) {
            // Puts the header back as a free frame of the pinned PRB. The cursor has not moved, so
            // the frame remains the next candidate.
            h->makeFree(mgr_->frameNumber(h));
            h->setFrameType(NvPinned);
            mgr_->frameHdrSet.insert(h);
            return nullptr;
        }
        ++active.nextFrame;
        --active.framesLeft;
        return h;
    }

    void setFrameDirty(NvCacheFrameHdr* frame, bool dirty) override {
        // Without this test a repeated call would count the same frame twice in the PRB and in the
        // manager's total.
        if (frame->dirty() == dirty) return;
        frame->setDirty(dirty);
        mgr_->adjustPrbDirty(frame, dirty);
        if (dirty) {
            ++mgr_->counts_.dirtyFrames;
        } else if (mgr_->counts_.dirtyFrames > 0) {
            --mgr_->counts_.dirtyFrames;
        }
    }

    void releaseFrame(NvCacheFrameHdr* frame) override {
        if (frame->inCleanArea() && mgr_->cleanAreaSize > 0) --mgr_->cleanAreaSize;
        // Removed while its segment is still the key it was indexed under. It goes back in below
        // as free, because promotion takes its frames out of this same index.
        mgr_->frameHdrSet.remove(frame);
        frame->makeFree(mgr_->frameNumber(frame));
        // A free frame of a PRB still in use, as a load leaves one: its PRB
        // keeps its list, the frame is recorded (and later saved) as free.
        frame->setFrameType(FreePrbList);
        mgr_->frameHdrSet.insert(frame);
    }

    // Chains up to four steps: flush the volume, mark the cache dirty, add the record, flush the
    // log. The pending commit is kept in members, so a second one must not start before done has
    // been delivered.
    void commitFrame(NvCacheFrameHdr* frame, bool volumeWritten, const QobEvent& done) override {
        commitFrame_ = frame;
        commitDone_ = done;
        addRetried_ = false;
        // A frame recorded free must not be reused before the volume holds
        // its data durably.
        if (volumeWritten && mgr_->flushAcceleratedVolume(QobEvent{&NvcLightRoamingBridge::volumeFlushed, this, 0})) {
            return;
        }
        volumeFlushed(this, 0);
    }

    bool volumeIo(bool isWrite, ULONG sectors, UCHAR* buffer, const QobEvent& done) override {
        IoTarget* target = mgr_->client_ != nullptr ? mgr_->client_->hostIoTarget : nullptr;
        if (target == nullptr) return false;
        volumeDone_ = done;
        QobIoReq& r = volumeReq_;
        r.init();
        r.command = isWrite ? QobIoCmd::Write : QobIoCmd::Read;
        r.lba = 0;
        r.byteCount = sectors * kSector;
        r.timeOut = 60;
        r.setFlatBuffer(buffer, r.byteCount);
        // Fails before anything is sent, so false still means that no completion will come.
        if (!r.pushCompletion(&NvcLightRoamingBridge::volumeIoDone, this)) return false;
        if (isWrite) {
            target->write(&r);
        } else {
            target->read(&r);
        }
        return true;
    }

    bool frameIo(bool isWrite, NvCacheFrameHdr* frame, UCHAR* buffer, const QobEvent& done) override {
        IoTarget* target = mgr_->cacheDeviceTarget();
        if (target == nullptr || frame == nullptr) return false;
        frameDone_ = done;
        QobIoReq& r = frameReq_;
        r.init();
        r.command = isWrite ? QobIoCmd::Write : QobIoCmd::Read;
        // Frames lie back to back, 16 sectors each: frame 5 starts 80 sectors after the first. The
        // 64-bit factor keeps the product from wrapping at high frame numbers.
        r.lba = mgr_->md_.image().layout.firstFrameNba + ULONG64{kNvcSectorsPerFrame} * mgr_->frameNumber(frame);
        r.byteCount = kNvcSectorsPerFrame * kSector;
        r.setFlatBuffer(buffer, r.byteCount);
        // The cache device's path owns the completion stack and ends a
        // request through its final callback.
        r.finalCallback = &NvcLightRoamingBridge::frameIoDone;
        r.finalContext = this;
        if (isWrite) {
            target->write(&r);
        } else {
            target->read(&r);
        }
        return true;
    }

    void post(const QobEvent& event) override { mgr_->engine_->eventQueue().post(event); }

private:
    // Turns the request status into the 0 or 1 that ioDone() expects, and posts it so that the
    // next step runs from the event queue instead of inside the I/O completion.
    static void volumeIoDone(void* context, QobIoReq* request) {
        auto* self = static_cast<NvcLightRoamingBridge*>(context);
        self->post(QobEvent{self->volumeDone_.callback, self->volumeDone_.argument1,
                            request->status == kQobStatusSuccess ? 0u : 1u});
    }

    static void frameIoDone(void* context, QobIoReq* request) {
        auto* self = static_cast<NvcLightRoamingBridge*>(context);
        self->post(QobEvent{self->frameDone_.callback, self->frameDone_.argument1,
                            request->status == kQobStatusSuccess ? 0u : 1u});
    }

    static void volumeFlushed(void* context, ULONG_PTR) {
        auto* self = static_cast<NvcLightRoamingBridge*>(context);
        // A dirty frame is only relied on once the header says the cache
        // holds dirty data.
        NvCacheMdMgr& md = self->mgr_->md_;
        // The bit alone is not enough: while a change of the dirty state is in progress, the
        // header does not count as marked.
        const bool marked = (md.image().dirtyWord & kNvcDirtyBit) != 0 && md.dirtyState() == NvCacheMdMgr::kDirtyIdle;
        if (self->commitFrame_->dirty() && !marked) {
            return md.markCacheDirty(QobEvent{&NvcLightRoamingBridge::addRecord, self, 0});
        }
        addRecord(self, 0);
    }

    static void addRecord(void* context, ULONG_PTR) {
        auto* self = static_cast<NvcLightRoamingBridge*>(context);
        NvCacheManager* mgr = self->mgr_;
        NvCacheFrameHdr* frame = self->commitFrame_;
        // On the first refusal the log is flushed and this function runs again; a second refusal
        // reports failure instead of flushing for ever.
        if (!mgr->log_.addFrameRecord(NvcLogRec::Frame, mgr->frameNumber(frame), nvcToPackedEntry(*frame))) {
            // The log's page is full: write it out and add the record again.
            if (self->addRetried_) return self->post(QobEvent{self->commitDone_.callback, self->commitDone_.argument1, 1});
            self->addRetried_ = true;
            return mgr->flushDeltaLog(QobEvent{&NvcLightRoamingBridge::addRecord, self, 0});
        }
        // The record counts once this flush completes, which delivers the commit's own event.
        mgr->flushDeltaLog(self->commitDone_);
    }

    NvCacheManager* mgr_;
    NvcLightRoaming roaming_;
    // The requests are members because they must outlive the call that sends them. There is one
    // per device, so each path carries a single request at a time.
    QobIoReq volumeReq_{};
    QobIoReq frameReq_{};
    QobEvent volumeDone_{};
    QobEvent frameDone_{};
    NvCacheFrameHdr* commitFrame_ = nullptr;
    QobEvent commitDone_{};
    bool addRetried_ = false;
};

// Posts done exactly once when it has a callback: through finish() if the run starts, or directly
// below if memory is short or a run is in progress.
void NvCacheManager::afterAttach(const QobEvent& done) {
    // The bridge is built on the first attach and reused afterwards, so the last outcome stays
    // readable between runs.
    if (lightRoaming_ == nullptr) {
        void* place = engine_->memory.newCached(sizeof(NvcLightRoamingBridge));
        if (place != nullptr) lightRoaming_ = new (place) NvcLightRoamingBridge(this);
    }
    if (lightRoaming_ != nullptr && lightRoaming_->roaming().run(done)) return;
    host::logPrint(2, "NvCacheMdMgr::handleLightRoaming: [LIGHT_ROAMING] cannot run, the partition table is not "
                      "protected\n");
    if (done.callback != nullptr) engine_->eventQueue().post(done);
}

// Null until an attach has created the bridge.
const NvcLightRoaming* NvCacheManager::lightRoaming() const {
    return lightRoaming_ != nullptr ? &lightRoaming_->roaming() : nullptr;
}
