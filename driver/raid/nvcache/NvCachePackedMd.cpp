/*
 * Turns cache frame headers into 8-byte packed entries and back, and runs the chains of device I/O
 * that save them, load them and move dirty tail frames. Each chain acquires the metadata manager's
 * I/O buffer, then alternates between handling one unit and waiting for its transfer, keeping its
 * position in members. It gives the buffer back before it posts its result to the event queue.
 * Packed writes queue their waiters and share runs; the other chains hold one completion each, so
 * a second start would overwrite the first. A full save writes the header last, once all it
 * describes is synchronized.
 */
#include "raid/nvcache/NvCachePackedMd.h"

#include <new>
#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheDeltaLog.h"
#include "raid/nvcache/NvCacheMdMgr.h"
#include "raid/nvcache/RbIdxTree.h"

namespace {
// Packed entries, tree links and PRB descriptors all move through the I/O buffer in steps of this
// size, so a unit boundary never splits an item only while kUnitBytes is a multiple of 8.
constexpr ULONG kEntryBytes = 8;
constexpr ULONG kAuxAlign = 4096;

// Rounds up to whole sectors, the smallest piece the device transfers here. With 512-byte sectors,
// 100 frames take 800 bytes and become 1024; 0 stays 0, which readBufferHeld relies on to spot an
// empty table.
ULONG sectorsUp(ULONG bytes) { return (bytes + kNvcSectorBytes - 1) / kNvcSectorBytes * kNvcSectorBytes; }
}  // namespace

// Folds a header into the form nvcLoadPackedEntry accepts, so the two must change together. Two
// list types have no stored form of their own: a high-priority frame becomes a host I/O frame plus
// the HighPriority bit, and an uncommitted frame becomes a free one. The tree links and the colour
// are not kept here; writeAux saves them separately.
NvcPackedEntry nvcToPackedEntry(const NvCacheFrameHdr& header) {
    NvcPackedEntry entry{};
    entry.segment = header.segment;
    entry.mask = static_cast<USHORT>(header.invalidMask());
    ULONG type = header.frameType();
    UCHAR state = 0;
    if (type == NvHiPriLruList) {
        state |= NvcPackedState::HighPriority;
        type = NvHostIoLruList;
    } else if (type == UncommittedPrbList) {
        // Not yet recorded as free is still free to whoever loads it.
        type = FreePrbList;
    }
    state |= static_cast<UCHAR>((type << NvcPackedState::TypeShift) & NvcPackedState::TypeMask);
    state |= header.bad() ? NvcPackedState::Bad : 0;
    state |= header.dirty() ? NvcPackedState::Dirty : 0;
    state |= header.inCleanArea() ? NvcPackedState::InCleanArea : 0;
    state |= header.zeroFill() ? NvcPackedState::ZeroFill : 0;
    entry.state = state;
    return entry;
}

NvcPackedEntry NvCacheFrameHdr::toPackedEntry() const { return nvcToPackedEntry(*this); }

// Checks one entry read from the device and fills the header from it. All checks come before the
// first store, so a refused entry leaves the header as it was. The free-key rules keep keys
// unique: a free frame must carry exactly the key made from its own number, and a used frame must
// stay below freeKeyLimit.
NvcLoadCheck nvcLoadPackedEntry(NvCacheFrameHdr& header, ULONG frame, const NvcPackedEntry& entry,
                                bool honourHighPriority, ULONG freeKeyLimit) {
    const ULONG type = (entry.state & NvcPackedState::TypeMask) >> NvcPackedState::TypeShift;
    // nvcToPackedEntry folds the first two types into others, so an entry that carries one of them
    // was not written by it.
    if (type == NvHiPriLruList || type == UncommittedPrbList || type == 7) {
        return NvcLoadCheck::BadType;
    }
    if (entry.zero != 0) {
        return NvcLoadCheck::ReservedByte;
    }
    // A mask of 0xFFFF leaves no valid part in the frame, so a Dirty bit beside it has nothing to
    // destage and is dropped, not refused. A free entry with Dirty and mask 0xFFFF therefore
    // loads, while the same entry with mask 0xFFF0 is refused as DirtyFree.
    const bool dirty = (entry.state & NvcPackedState::Dirty) != 0 && entry.mask != 0xFFFF;
    if (type == FreePrbList) {
        if (entry.segment != nvcFreeKey(frame)) {
            return NvcLoadCheck::FreeKeyBroken;
        }
        if (dirty) {
            return NvcLoadCheck::DirtyFree;
        }
    } else if (entry.segment >= freeKeyLimit) {
        // A used frame with a free key would collide with a free frame's.
        return NvcLoadCheck::FreeKeyBroken;
    }
    // Clearing the words first drops whatever the header held before, including bits that no
    // setter below touches.
    header.word0 = 0;
    header.word1 = 0;
    header.word3 = 0;
    header.segment = entry.segment;
    header.setInvalidMask(entry.mask);
    header.setBad((entry.state & NvcPackedState::Bad) != 0);
    header.setDirty(dirty);
    header.setInCleanArea((entry.state & NvcPackedState::InCleanArea) != 0);
    header.setZeroFill((entry.state & NvcPackedState::ZeroFill) != 0);
    // Undoes the folding done on saving. The bit counts only for type 0 and only when the caller
    // honours it; otherwise the frame loads with its plain type and just loses its priority.
    const bool highPriority = honourHighPriority && (entry.state & NvcPackedState::HighPriority) != 0 && type == 0;
    header.setFrameType(highPriority ? NvHiPriLruList : type);
    return NvcLoadCheck::Sound;
}

// A constructor cannot report failure, so missing memory shows only as a null saveReq_ or heap_. A
// request without its scatter-gather area is treated as no request at all. saveAll asks ok()
// before it uses either.
NvCachePackedMd::NvCachePackedMd(RaidQob* engine, NvCacheMdMgr* md) : engine_(engine), md_(md) {
    void* place = MemoryMgr::memAlloc(engine, sizeof(MemberDiskReq));
    saveReq_ = place != nullptr ? new (place) MemberDiskReq(engine, kDiskReservedMdrSglWords) : nullptr;
    if (saveReq_ != nullptr && saveReq_->sglArea == nullptr) saveReq_ = nullptr;
    heap_ = static_cast<ULONG*>(engine->memory.newNonCached(kNvcHeapBytes));
}

// Reads and writes both start from this copy, so a load finds what the last write stored only
// while the selector is unchanged between them. Nothing in these methods flips it.
ULONG NvCachePackedMd::selectedCopyNba() const {
    const NvCacheLayout& layout = md_->image().layout;
    return layout.packedSelector != 0 ? layout.packedNba0 : layout.packedNba1;
}

// ---------------------------------------------------------------- writing

bool NvCachePackedMd::writePacked(const QobEvent& waiter) {
    if (pendingCount_ == kMaxWaiters) {
        return false;
    }
    pending_[pendingCount_++] = waiter;
    // A waiter that joins late cannot rely on the current run, which may already have packed the
    // frames it cares about. notifyServing starts a new run for it.
    if (running_) {
        return true;  // served by a complete write after the one under way
    }
    running_ = true;
    if (!md_->acquireMdIoBuffer(NvCacheMdMgr::kMdIoBufPages, QobEvent{&NvCachePackedMd::writeBufferHeld, this, 0})) {
        // No buffer can be had: the write cannot even start.
        memcpy(serving_, pending_, sizeof(serving_));
        servingCount_ = pendingCount_;
        pendingCount_ = 0;
        notifyServing(NvcPmdNotify::Failed);
        running_ = false;
    }
    return true;
}

// Moves the waiters from pending_ to serving_ only now that the buffer is held, so those that
// joined while it was awaited share this run. No frame has been packed yet, which makes that
// correct; later arrivals collect in the emptied pending_.
void NvCachePackedMd::writeBufferHeld(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    memcpy(self->serving_, self->pending_, sizeof(self->serving_));
    self->servingCount_ = self->pendingCount_;
    self->pendingCount_ = 0;
    self->writeFrame_ = 0;
    const NvCacheMdMgr* md = self->md_;
    host::logPrint(4,
                   "NvCacheMdMgr::writePackedMdBody: Writing Packed Metadata with %d dirty frames to %s array on "
                   "device %s\n",
                   static_cast<int>(md->image().layout.dirtySegCount),
                   md->image().layout.packedSelector != 0 ? "Primary" : "Secondary",
                   md->cacheDisk() != nullptr ? md->cacheDisk()->serial : "");
    self->md_->setMdIoNba(self->selectedCopyNba());
    self->md_->setMdIoCursor(0);
    self->fillAndWrite();
}

// Packs entries until the unit is full or the frames run out, then flushes; unitWritten calls it
// again. writeFrame_ carries the position across units. The end is found by a pass that adds
// nothing: after the last frame is written the cursor is still 0. A table without headers counts
// as 0 frames and completes at once.
void NvCachePackedMd::fillAndWrite() {
    const ULONG frames = table_.headers != nullptr ? table_.frameCount : 0;
    while (writeFrame_ < frames && md_->mdIoCursor() < kUnitBytes) {
        const NvcPackedEntry entry = nvcToPackedEntry(table_.headers[kNvcReservedHeaders + writeFrame_]);
        md_->putMdIoBuf(&entry, kEntryBytes);
        ++writeFrame_;
    }
    // The buffer goes back before the waiters are told, because notifyServing may start the next
    // run, which acquires it again.
    if (md_->mdIoCursor() == 0) {
        // Nothing left: the previous unit was the last.
        md_->releaseMdIoBuffer();
        notifyServing(NvcPmdNotify::Complete);
        return;
    }
    const ULONG fill = md_->mdIoCursor();
    const ULONG rounded = sectorsUp(fill);
    // Only whole sectors can be flushed, so a short last unit is filled up with zeros. The loader
    // stops at frameCount and never parses that padding.
    if (rounded != fill) {
        static const UCHAR zeros[kNvcSectorBytes] = {};
        md_->putMdIoBuf(zeros, rounded - fill);
    }
    md_->flushMdIoBuffer(QobEvent{&NvCachePackedMd::unitWritten, this, 0});
}

void NvCachePackedMd::unitWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    if (self->md_->mdWriteFailed()) {
        host::logPrint(3, "NvCacheMdMgr::writePackedMdBody: Writing Packed Metadata FAILED at frame %lu\n",
                       static_cast<unsigned long>(self->writeFrame_));
        self->md_->releaseMdIoBuffer();
        self->notifyServing(NvcPmdNotify::Failed);
        return;
    }
    // Each waiter hears Unit after every unit, the last one included, and Complete only after
    // that. A receiver must therefore not take its first event for the end, and saveStep skips
    // these.
    for (ULONG i = 0; i < self->servingCount_; ++i) {
        if (self->serving_[i].callback != nullptr) {
            self->engine_->eventQueue().post(self->serving_[i].callback, self->serving_[i].argument1,
                                             NvcPmdNotify::Unit);
        }
    }
    self->md_->setMdIoCursor(0);
    self->fillAndWrite();
}

// Ends a run: posts the outcome to those it served, then starts over for those who came meanwhile.
void NvCachePackedMd::notifyServing(ULONG_PTR what) {
    for (ULONG i = 0; i < servingCount_; ++i) {
        if (serving_[i].callback != nullptr) {
            engine_->eventQueue().post(serving_[i].callback, serving_[i].argument1, what);
        }
    }
    servingCount_ = 0;
    if (pendingCount_ != 0 && running_) {
        // running_ must be false before the loop, or writePacked would only queue the waiters and
        // no write would start. They are copied out first because writePacked refills pending_
        // while the loop runs. The first call starts the run and the others join it.
        running_ = false;
        const ULONG count = pendingCount_;
        QobEvent waiting[kMaxWaiters];
        memcpy(waiting, pending_, sizeof(waiting));
        pendingCount_ = 0;
        for (ULONG i = 0; i < count; ++i) {
            writePacked(waiting[i]);
        }
        return;
    }
    running_ = false;
}

// ---------------------------------------------------------------- reading

void NvCachePackedMd::readPacked(const QobEvent& completion) {
    readCompletion_ = completion;
    NvCacheLayout& layout = md_->image().layout;
    layout.flags &= ~NvcLayoutFlag::PackedComplete;
    // More frames than allocated headers would make takeEntries write past the table. Such a table
    // is refused under the same code as a missing buffer.
    if (table_.headers == nullptr || table_.frameCount > table_.allocatedFrames ||
        !md_->acquireMdIoBuffer(NvCacheMdMgr::kMdIoBufPages, QobEvent{&NvCachePackedMd::readBufferHeld, this, 0})) {
        lastLoad_ = NvcLoadCheck::NoBuffer;
        engine_->eventQueue().post(completion.callback, completion.argument1, static_cast<ULONG_PTR>(lastLoad_));
    }
}

void NvCachePackedMd::readBufferHeld(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    self->readPhase_ = 0;
    self->readFrame_ = 0;
    self->readBytesLeft_ = sectorsUp(self->table_.frameCount * kEntryBytes);
    self->md_->setMdIoNba(self->selectedCopyNba());
    // With no frames there is nothing to read or refuse, so the load counts as complete and sound.
    if (self->readBytesLeft_ == 0) {
        self->md_->image().layout.flags |= NvcLayoutFlag::PackedComplete;
        self->finishRead(NvcLoadCheck::Sound);
        return;
    }
    self->readNextUnit();
}

void NvCachePackedMd::readNextUnit() {
    readUnitBytes_ = readBytesLeft_ < kUnitBytes ? readBytesLeft_ : kUnitBytes;
    readBytesLeft_ -= readUnitBytes_;
    md_->readMdIoBuffer(readUnitBytes_, QobEvent{&NvCachePackedMd::unitRead, this, 0});
}

// Handles each finished read in both phases: 0 for the entries, 1 for the links and PRB
// descriptors. The take methods return false both at the end and on a refusal, so lastLoad_ has to
// be looked at before the result is taken as the end of a phase.
void NvCachePackedMd::unitRead(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    NvCacheLayout& layout = self->md_->image().layout;
    if (self->md_->mdReadFailed()) {
        if (self->readPhase_ == 0) {
            // The copy the device names cannot be read: no frame table can
            // be believed, and the caller fails the cache.
            self->finishRead(NvcLoadCheck::MediaError);
        } else {
            // The links are rebuilt from the entries instead.
            self->finishRead(NvcLoadCheck::Sound);
        }
        return;
    }
    const bool more = self->readPhase_ == 0 ? self->takeEntries() : self->takeAux();
    if (self->lastLoad_ != NvcLoadCheck::Sound) {
        self->finishRead(self->lastLoad_);
        return;
    }
    if (more) {
        self->readNextUnit();
        return;
    }
    if (self->readPhase_ == 0) {
        layout.flags |= NvcLayoutFlag::PackedComplete;
        // Set only after takeEntries has used the old value: this load judged the HighPriority
        // bits by the fillWord it found, and a later one from this image will honour them.
        self->md_->image().fillWord |= NvcFillBit::HonourHighPriority;
        if ((layout.flags & NvcLayoutFlag::AuxMatches) != 0 && self->table_.prbDescriptors != nullptr) {
            // Cleared before the area is read and set again by takeAux only after its checks. If
            // the read fails, the load still ends Sound, and the missing flag is what tells the
            // caller that links and descriptors were not loaded.
            layout.flags &= ~NvcLayoutFlag::AuxMatches;
            self->readPhase_ = 1;
            self->auxItem_ = 0;
            self->auxDescBytes_ = 0;
            self->readBytesLeft_ = layout.auxBytes;
            self->md_->setMdIoNba(layout.auxNba);
            self->readNextUnit();
            return;
        }
    }
    self->finishRead(NvcLoadCheck::Sound);
}

// Takes the entries of the unit just read; true while more units follow.
bool NvCachePackedMd::takeEntries() {
    lastLoad_ = NvcLoadCheck::Sound;
    const bool honour = (md_->image().fillWord & NvcFillBit::HonourHighPriority) != 0;
    const ULONG limit = nvcFreeKeyLimit(table_.allocatedFrames);
    for (ULONG offset = 0; offset + kEntryBytes <= readUnitBytes_ && readFrame_ < table_.frameCount;
         offset += kEntryBytes) {
        NvcPackedEntry entry;
        const UCHAR* bytes = md_->getMdIoBufPtr(kEntryBytes);
        memcpy(&entry, bytes, kEntryBytes);
        const NvcLoadCheck check =
            nvcLoadPackedEntry(table_.headers[kNvcReservedHeaders + readFrame_], readFrame_, entry, honour, limit);
        if (check != NvcLoadCheck::Sound) {
            host::logPrint(3, "NvCacheMdMgr::startPackedMdRead: frame %lu: entry refused (%lu)\n",
                           static_cast<unsigned long>(readFrame_), static_cast<unsigned long>(check));
            lastLoad_ = check;
            return false;
        }
        ++readFrame_;
    }
    // Both conditions are needed: rounding up to sectors can leave bytes after the last frame, and
    // frames may remain although the planned bytes are used up.
    return readFrame_ < table_.frameCount && readBytesLeft_ != 0;
}

// Links of headers 0-15 and the frames, then at the next 4 KiB the PRB
// descriptors; true while more units follow.
bool NvCachePackedMd::takeAux() {
    const ULONG links = kNvcReservedHeaders + table_.frameCount;
    // The copy below goes in steps of 8, so this size must be a multiple of 8 or the last step
    // would run past the descriptor table.
    const ULONG descBytes = (table_.prbCount + kNvcPrbDescriptorBase) * sizeof(NvcPrbDesc);
    ULONG offset = 0;
    while (offset + kEntryBytes <= readUnitBytes_) {
        if (auxItem_ < links) {
            ULONG words[2];
            memcpy(words, md_->getMdIoBufPtr(kEntryBytes), kEntryBytes);
            NvCacheFrameHdr& h = table_.headers[auxItem_];
            h.setLeftIdx(words[0]);
            h.setRightIdx(words[1]);
            // The colour travels in bit 31 of the second word, where auxFill put it.
            h.setRed((words[1] & 0x80000000u) != 0);
            ++auxItem_;
            offset += kEntryBytes;
            if (auxItem_ == links) {
                // The descriptors start at the next 4 KiB of the area.
                const ULONG at = links * kEntryBytes;
                // For 100 frames and 16 reserved headers the links end at 116 * 8 = 928, so 3168
                // bytes are skipped and the descriptors start at 4096. auxFill aligns within its
                // unit while this aligns within the area; the two agree only while kUnitBytes is a
                // multiple of 4 KiB.
                const ULONG skip = (at + kAuxAlign - 1) / kAuxAlign * kAuxAlign - at;
                offset += skip;
                md_->setMdIoCursor(offset);
            }
        } else if (auxDescBytes_ < descBytes) {
            memcpy(static_cast<UCHAR*>(table_.prbDescriptors) + auxDescBytes_, md_->getMdIoBufPtr(kEntryBytes),
                   kEntryBytes);
            auxDescBytes_ += kEntryBytes;
            offset += kEntryBytes;
        } else {
            break;
        }
    }
    // With descriptors still missing but no bytes left, the area was too short for this table. The
    // check below then refuses it as TreeUnsound.
    if (auxDescBytes_ < descBytes && readBytesLeft_ != 0) {
        return true;
    }
    // Everything is in: links and lists are outside input until checked.
    RbIdxTree tree;
    tree.attach(table_.headers, kNvcReservedHeaders + table_.frameCount);
    LONG nodes = 0;
    if (auxDescBytes_ < descBytes || tree.check(&nodes) != RbIdxTreeCheck::Sound) {
        lastLoad_ = NvcLoadCheck::TreeUnsound;
        return false;
    }
    const auto* desc = static_cast<const NvcPrbDesc*>(table_.prbDescriptors);
    const ULONG descCount = table_.prbCount + kNvcPrbDescriptorBase;
    for (ULONG d = 0; d < descCount; ++d) {
        // Every link must stay inside the table, so that a walk along a list cannot index past its
        // end. The first kNvcFrameTypeCount descriptors have only their links checked, not their
        // list type.
        const bool linkOk = desc[d].nextIdx() < descCount && desc[d].prevIdx() < descCount &&
                            (d < kNvcFrameTypeCount || desc[d].listType() < kNvcFrameTypeCount);
        if (!linkOk) {
            lastLoad_ = NvcLoadCheck::PrbLinksBroken;
            return false;
        }
    }
    md_->image().layout.flags |= NvcLayoutFlag::AuxMatches;
    return false;
}

// The common end of a load once the buffer is held. On refusal both flags go, so the header image
// no longer claims a complete packed copy or matching links.
void NvCachePackedMd::finishRead(NvcLoadCheck result) {
    lastLoad_ = result;
    if (result != NvcLoadCheck::Sound) {
        md_->image().layout.flags &= ~(NvcLayoutFlag::PackedComplete | NvcLayoutFlag::AuxMatches);
    }
    md_->releaseMdIoBuffer();
    engine_->eventQueue().post(readCompletion_.callback, readCompletion_.argument1, static_cast<ULONG_PTR>(result));
}

// ---------------------------------------------------------------- tail relocation

void NvCachePackedMd::relocateTailFrames(RbIdxTree* index, const QobEvent& completion) {
    relocIndex_ = index;
    relocCompletion_ = completion;
    relocFrom_ = table_.frameCount / kNvcFramesPerPrb * kNvcFramesPerPrb;
    relocTo_ = 0;
    if (table_.headers == nullptr ||
        !md_->acquireMdIoBuffer(NvCacheMdMgr::kMdIoFramePages, QobEvent{&NvCachePackedMd::relocBufferHeld, this, 0})) {
        engine_->eventQueue().post(completion.callback, completion.argument1,
                                   static_cast<ULONG_PTR>(NvcLoadCheck::NoBuffer));
    }
}

void NvCachePackedMd::relocBufferHeld(void* context, ULONG_PTR) { static_cast<NvCachePackedMd*>(context)->relocNext(); }

void NvCachePackedMd::relocNext() {
    const ULONG boundary = table_.frameCount / kNvcFramesPerPrb * kNvcFramesPerPrb;
    NvCacheFrameHdr* frames = table_.headers + kNvcReservedHeaders;
    // Clean tail frames stay where they are: only a dirty one needs a new home here.
    while (relocFrom_ < table_.frameCount && !frames[relocFrom_].dirty()) {
        ++relocFrom_;
    }
    if (relocFrom_ >= table_.frameCount) {
        relocEnd(NvcLoadCheck::Sound);
        return;
    }
    // A mask of 0xFFFF means that no part of the frame is valid, so overwriting it loses nothing.
    // With fewer frames than one PRB the boundary is 0, and the first dirty frame ends the run
    // with NoFrameLeft.
    while (relocTo_ < boundary && frames[relocTo_].invalidMask() != 0xFFFF) {
        ++relocTo_;
    }
    if (relocTo_ >= boundary) {
        host::logPrint(2, "NvCacheMdMgr::relocateTailFrames: no frame below %lu left for dirty frame %lu\n",
                       static_cast<unsigned long>(boundary), static_cast<unsigned long>(relocFrom_));
        relocEnd(NvcLoadCheck::NoFrameLeft);
        return;
    }
    md_->setMdIoNba(md_->image().layout.firstFrameNba + kNvcSectorsPerFrame * relocFrom_);
    md_->readMdIoBuffer(kNvcFrameBytes, QobEvent{&NvCachePackedMd::relocRead, this, 0});
}

void NvCachePackedMd::relocRead(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    if (self->md_->mdReadFailed()) {
        self->relocEnd(NvcLoadCheck::MediaError);
        return;
    }
    self->md_->setMdIoNba(self->md_->image().layout.firstFrameNba + kNvcSectorsPerFrame * self->relocTo_);
    // The buffer still holds the frame just read. Setting the cursor to its full size makes the
    // flush write all of it to the new place.
    self->md_->setMdIoCursor(kNvcFrameBytes);
    self->md_->flushMdIoBuffer(QobEvent{&NvCachePackedMd::relocWritten, self, 0});
}

// The headers change only after the data is written at the target. If the read or the write fails,
// the source header still describes the dirty data at its old place; frames moved earlier in the
// run stay moved.
void NvCachePackedMd::relocWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    if (self->md_->mdWriteFailed()) {
        self->relocEnd(NvcLoadCheck::MediaError);
        return;
    }
    NvCacheFrameHdr* frames = self->table_.headers + kNvcReservedHeaders;
    NvCacheFrameHdr& from = frames[self->relocFrom_];
    NvCacheFrameHdr& to = frames[self->relocTo_];
    RbIdxTree* index = self->relocIndex_;
    // The index holds headers, not keys: both leave it before the state
    // moves, and the new home goes back in under the moved key.
    if (index != nullptr) {
        // The lookup is compared by address because another header may be in the index under the
        // same key, or none at all; only these two headers themselves may be removed.
        if (index->lookup(to.segment) == &to) index->remove(&to);
        if (index->lookup(from.segment) == &from) index->remove(&from);
    }
    // The target keeps its list, except that a free frame never holds dirty
    // data: a free target takes the moved frame's list (the loader refuses a
    // dirty free frame, and the free list would hand it out again).
    const ULONG targetType = to.frameType();
    const ULONG type = targetType == FreePrbList || targetType == UncommittedPrbList ? from.frameType() : targetType;
    to = from;
    // The copy brought along the links and colour of the source's place in the tree. They mean
    // nothing for the target, which insert places anew.
    to.setLeftIdx(0);
    to.setRightIdx(0);
    to.setRed(false);
    to.setFrameType(type);
    from.makeFree(self->relocFrom_);
    from.setFrameType(FreePrbList);
    if (index != nullptr) index->insert(&to);
    ++self->relocFrom_;
    ++self->relocTo_;
    self->relocNext();
}

void NvCachePackedMd::relocEnd(NvcLoadCheck result) {
    md_->releaseMdIoBuffer();
    engine_->eventQueue().post(relocCompletion_.callback, relocCompletion_.argument1, static_cast<ULONG_PTR>(result));
}

// ---------------------------------------------------------------- auxiliary write

void NvCachePackedMd::writeAux(const QobEvent& completion) {
    auxCompletion_ = completion;
    if (table_.headers == nullptr || table_.prbDescriptors == nullptr ||
        !md_->acquireMdIoBuffer(NvCacheMdMgr::kMdIoBufPages, QobEvent{&NvCachePackedMd::auxBufferHeld, this, 0})) {
        engine_->eventQueue().post(completion.callback, completion.argument1, NvcPmdNotify::Failed);
    }
}

void NvCachePackedMd::auxBufferHeld(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    host::logPrint(4, "NvCacheMdMgr::writePmdUnitDone: Writing AuxPacked Metadata to device %s\n",
                   self->md_->cacheDisk() != nullptr ? self->md_->cacheDisk()->serial : "");
    self->auxItem_ = 0;
    self->auxDescBytes_ = 0;
    self->auxStage_ = 0;
    self->md_->setMdIoNba(self->md_->image().layout.auxNba);
    self->md_->setMdIoCursor(0);
    self->auxFill();
}

// Fills one unit with links, then descriptors, resuming at auxItem_ and auxDescBytes_. As in
// fillAndWrite, a pass that adds nothing marks the end.
void NvCachePackedMd::auxFill() {
    const ULONG links = kNvcReservedHeaders + table_.frameCount;
    const ULONG descBytes = (table_.prbCount + kNvcPrbDescriptorBase) * sizeof(NvcPrbDesc);
    while (md_->mdIoCursor() < kUnitBytes) {
        if (auxItem_ < links) {
            const NvCacheFrameHdr& h = table_.headers[auxItem_];
            const ULONG words[2] = {h.leftIdx(), h.rightIdx() | (h.red() ? 0x80000000u : 0)};
            md_->putMdIoBuf(words, kEntryBytes);
            if (++auxItem_ == links) {
                // The padding keeps what the buffer held; only the cursor moves.
                const ULONG at = md_->mdIoCursor();
                md_->setMdIoCursor((at + kAuxAlign - 1) / kAuxAlign * kAuxAlign);
            }
        } else if (auxDescBytes_ < descBytes) {
            md_->putMdIoBuf(static_cast<const UCHAR*>(table_.prbDescriptors) + auxDescBytes_, kEntryBytes);
            auxDescBytes_ += kEntryBytes;
        } else {
            break;
        }
    }
    if (md_->mdIoCursor() == 0) {
        md_->releaseMdIoBuffer();
        // This sets the flag in the memory image only. During a full save it reaches the device
        // with the header write that saveStep issues at the end.
        md_->image().layout.flags |= NvcLayoutFlag::AuxMatches;
        engine_->eventQueue().post(auxCompletion_.callback, auxCompletion_.argument1, NvcPmdNotify::Complete);
        return;
    }
    const ULONG fill = md_->mdIoCursor();
    if (sectorsUp(fill) != fill) {
        static const UCHAR zeros[kNvcSectorBytes] = {};
        md_->putMdIoBuf(zeros, sectorsUp(fill) - fill);
    }
    md_->flushMdIoBuffer(QobEvent{&NvCachePackedMd::auxUnitWritten, this, 0});
}

void NvCachePackedMd::auxUnitWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    if (self->md_->mdWriteFailed()) {
        self->md_->releaseMdIoBuffer();
        self->engine_->eventQueue().post(self->auxCompletion_.callback, self->auxCompletion_.argument1,
                                         NvcPmdNotify::Failed);
        return;
    }
    self->md_->setMdIoCursor(0);
    self->auxFill();
}

// ---------------------------------------------------------------- full save

namespace {
namespace SaveStage {
// The stage names the event that is being awaited. It is set before the operation starts, so the
// completion finds it right however soon it comes.
constexpr ULONG LogFlushed = 0, PackedWritten = 1, AuxWritten = 2, IndexWritten = 3, Synced = 4, HeaderWritten = 5;
}
constexpr UCHAR kSaveNormal = 0x02 | MdrFlag::RestoreCacheLba;
constexpr ULONG kIndexPad = 8192;
constexpr ULONG kHeapWords = kNvcHeapBytes / 4;
constexpr ULONG kHeapPageWords = 2048;
// One heap word stands for 1024 index entries of 8 bytes, which is one 8 KiB piece of the array. A
// heap page of 2048 words therefore covers 2048 * 1024 = 2,097,152 frames.
constexpr ULONG kHeapStride = 1024;
}  // namespace

// Starts a full save in a fixed order: delta log, packed entries, links and descriptors, index
// array, heap, synchronize, header. The log and the index must stay alive until the completion is
// posted. One save runs at a time, since its state sits in single members; every outcome, early
// refusal included, arrives as Complete or Failed.
void NvCachePackedMd::saveAll(NvCacheDeltaLog* log, RbIdxTree* index, const QobEvent& completion) {
    saveLog_ = log;
    saveIndex_ = index;
    saveCompletion_ = completion;
    saveStage_ = SaveStage::LogFlushed;
    if (!ok() || table_.headers == nullptr || index == nullptr) {
        saveEnd(true);
        return;
    }
    // Without a log there is nothing to flush, so the chain is entered as if the flush had just
    // succeeded.
    if (log == nullptr) {
        saveStep(this, NvcLogNotify::Written);
        return;
    }
    if (!log->flushWithRequest(QobEvent{&NvCachePackedMd::saveStep, this, 0}, true)) {
        saveEnd(true);
    }
}

void NvCachePackedMd::saveStep(void* context, ULONG_PTR what) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    // In this switch, return means that the save goes on and waits for its next event, while break
    // drops through to the failing saveEnd below. A new stage has to keep to that.
    switch (self->saveStage_) {
        case SaveStage::LogFlushed:
            if (what != NvcLogNotify::Written) break;
            self->saveStage_ = SaveStage::PackedWritten;
            if (!self->writePacked(QobEvent{&NvCachePackedMd::saveStep, self, 0})) break;
            return;
        case SaveStage::PackedWritten:
            if (what == NvcPmdNotify::Unit) return;
            if (what != NvcPmdNotify::Complete) break;
            self->saveStage_ = SaveStage::AuxWritten;
            self->writeAux(QobEvent{&NvCachePackedMd::saveStep, self, 0});
            return;
        case SaveStage::AuxWritten:
            if (what != NvcPmdNotify::Complete) break;
            self->saveStage_ = SaveStage::IndexWritten;
            if (!self->md_->acquireMdIoBuffer(NvCacheMdMgr::kMdIoBufPages, QobEvent{&NvCachePackedMd::saveStep, self, 0})) break;
            return;
        case SaveStage::IndexWritten:
            // The buffer is held: the index array and its heap.
            self->indexBufferHeld();
            return;
        case SaveStage::Synced: {
            // Everything the header is about to vouch for is on the medium.
            if (self->saveReq_->request.status != kQobStatusSuccess) break;
            NvCacheLayout& layout = self->md_->image().layout;
            // The flags are raised only after the synchronize succeeded. Set earlier, a header
            // write from elsewhere could carry them to the device ahead of the data they describe.
            layout.flags |= NvcLayoutFlag::SegIndexWritten | NvcLayoutFlag::HeapWritten | NvcLayoutFlag::PackedComplete;
            layout.sequenceCopy = layout.sequence;
            self->saveStage_ = SaveStage::HeaderWritten;
            self->md_->writeCacheMdHdr(QobEvent{&NvCachePackedMd::saveStep, self, 0});
            return;
        }
        case SaveStage::HeaderWritten:
            self->saveEnd(self->md_->headerWriteFailed());
            return;
        default:
            break;
    }
    self->saveEnd(true);
}

void NvCachePackedMd::indexBufferHeld() {
    host::logPrint(4, "NvCacheMdMgr::startWriteSegnumIdxArray: Writing SegnumIndex Array to device %s\n",
                   md_->cacheDisk() != nullptr ? md_->cacheDisk()->serial : "");
    NvCacheLayout& layout = md_->image().layout;
    // Slots that the walk does not reach keep the highest key, so they sort after all used ones.
    for (ULONG i = 0; i < sizeof(layout.heapPageIndex) / sizeof(ULONG); ++i) layout.heapPageIndex[i] = 0xFFFFFFFF;
    heapCount_ = 0;
    heapPages_ = 0;
    walked_ = 0;
    lastIndexFrame_ = 0;
    NvCacheFrameHdr* first = saveIndex_->first();
    haveNextTreeKey_ = first != nullptr;
    nextTreeKey_ = first != nullptr ? first->segment : 0;
    // One past the last frame: indexFill looks at freeWalk_ - 1, so 0 means that the walk is over.
    freeWalk_ = table_.frameCount;
    md_->setMdIoNba(layout.segIndexNba);
    md_->setMdIoCursor(0);
    indexFill();
}

// One entry: the array, the heap every 1024th, the page index as it goes.
void NvCachePackedMd::indexEntry(ULONG segment, ULONG frame) {
    const ULONG pair[2] = {segment, frame};
    md_->putMdIoBuf(pair, sizeof(pair));
    NvCacheLayout& layout = md_->image().layout;
    constexpr ULONG kPageIndexWords = sizeof(layout.heapPageIndex) / sizeof(ULONG);
    // The slot is overwritten by each entry until a new heap page begins. Slot 0 keeps the first
    // key. Slot 1 follows the walk until entry 2,097,152 opens the second page, and then keeps
    // that page's first key. With 5000 frames, slot 1 ends with the last key, and the heap holds
    // the 5 keys of entries 0, 1024, 2048, 3072 and 4096.
    if (heapPages_ < kPageIndexWords) layout.heapPageIndex[heapPages_] = segment;
    if (walked_ % kHeapStride == 0) {
        if (heapCount_ % kHeapPageWords == 0) ++heapPages_;
        if (heapCount_ < kHeapWords) heap_[heapCount_++] = segment;
    }
    ++walked_;
    lastIndexFrame_ = frame;
}

// Writes the index array in ascending key order, one unit at a time. Used frames come from the
// tree, free ones from counting freeWalk_ down; a higher frame number has the lower free key, so
// the order holds throughout.
void NvCachePackedMd::indexFill() {
    // Used frames in key order from the index; then the free keys, which
    // are the complements of the frame numbers: highest frame first.
    while (md_->mdIoCursor() < kUnitBytes) {
        if (haveNextTreeKey_) {
            // Looked up again after every unit: the walk survives the wait.
            NvCacheFrameHdr* node = saveIndex_->find(nextTreeKey_);
            if (node == nullptr) {
                haveNextTreeKey_ = false;
                continue;
            }
            while (node != nullptr && md_->mdIoCursor() < kUnitBytes) {
                // The tree numbers all headers, the reserved ones included, while the array stores
                // frame numbers; header 16 is frame 0.
                indexEntry(node->segment, saveIndex_->numberOf(node) - kNvcReservedHeaders);
                node = saveIndex_->nextInOrder();
            }
            haveNextTreeKey_ = node != nullptr;
            // The unit is full, so the key of the first entry not yet written is kept as the place
            // to resume.
            if (node != nullptr) nextTreeKey_ = node->segment;
            continue;
        }
        // A frame whose segment is not its own free key is in use and belongs to the tree part, so
        // it is passed over here.
        while (freeWalk_ != 0 && table_.headers[kNvcReservedHeaders + freeWalk_ - 1].segment != nvcFreeKey(freeWalk_ - 1)) {
            --freeWalk_;
        }
        if (freeWalk_ == 0) break;
        --freeWalk_;
        indexEntry(nvcFreeKey(freeWalk_), freeWalk_);
    }
    const bool done = !haveNextTreeKey_ && freeWalk_ == 0;
    if (done) {
        // Pad to 8 KiB with keys above every other.
        while (md_->mdIoCursor() % kIndexPad != 0 && md_->mdIoCursor() < kUnitBytes) {
            const ULONG pad[2] = {0xFFFFFFFF, lastIndexFrame_};
            md_->putMdIoBuf(pad, sizeof(pad));
        }
    }
    // The last unit can turn out full before the walk knows that it is over, when only used frames
    // remain below freeWalk_. The next pass then adds nothing, and the end is handled directly
    // since there is nothing to flush.
    if (md_->mdIoCursor() == 0) {
        indexUnitWritten(this, 1);
        return;
    }
    md_->flushMdIoBuffer(QobEvent{&NvCachePackedMd::indexUnitWritten, this, done ? 1u : 0u});
}

// The argument says whether the unit just written was the last. After it, the I/O buffer is given
// back, because the heap goes out from its own memory with its own request.
void NvCachePackedMd::indexUnitWritten(void* context, ULONG_PTR last) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    if (self->md_->mdWriteFailed()) {
        self->md_->releaseMdIoBuffer();
        self->saveEnd(true);
        return;
    }
    if (last == 0) {
        self->md_->setMdIoCursor(0);
        self->indexFill();
        return;
    }
    // Each frame should appear once, either in the tree or under its free key. A different count
    // is logged, and the save goes on.
    if (self->walked_ != self->table_.frameCount) {
        host::logPrint(3, "NvCacheMdMgr::writeSegNumIdxArray: numFramesWalked %d != numCacheFrames %d\n",
                       static_cast<int>(self->walked_), static_cast<int>(self->table_.frameCount));
    }
    self->md_->releaseMdIoBuffer();
    // The whole heap area is written each time, so words left from an earlier, larger walk must be
    // overwritten with the highest key.
    for (ULONG i = self->heapCount_; i < kHeapWords; ++i) self->heap_[i] = 0xFFFFFFFF;
    host::logPrint(4, "NvCacheMdMgr::writeSegNumIdxArray: Writing Segnum Heap to device %s\n",
                   self->md_->cacheDisk() != nullptr ? self->md_->cacheDisk()->serial : "");
    Disk* disk = self->md_->cacheDisk();
    self->saveReq_->initIoReq(disk, QobIoCmd::Write, kSaveNormal, self->md_->image().layout.heapNba, kNvcHeapBytes,
                              self->heap_, false, QobEvent{&NvCachePackedMd::heapWritten, self, 0}, 0,
                              kQobMemberTimeOut);
    if (disk == nullptr || !disk->startNvmIo(self->saveReq_)) {
        self->saveEnd(true);
    }
}

void NvCachePackedMd::heapWritten(void* context, ULONG_PTR) {
    auto* self = static_cast<NvCachePackedMd*>(context);
    if (self->saveReq_->request.status != kQobStatusSuccess) {
        host::logPrint(3, "NvCacheMdMgr::writeSegNumHeapDone: Writing SegNum Heap to %s FAILED\n",
                       self->md_->cacheDisk() != nullptr ? self->md_->cacheDisk()->serial : "");
        self->saveEnd(true);
        return;
    }
    // The synchronize reuses saveReq_, which is free again now that the heap write has ended. Its
    // completion goes to saveStep, which reads the status from that same request.
    self->saveStage_ = SaveStage::Synced;
    Disk* disk = self->md_->cacheDisk();
    self->saveReq_->initIoReq(disk, QobIoCmd::Synchronize, 0, 0, 0, nullptr, false,
                              QobEvent{&NvCachePackedMd::saveStep, self, 0}, 0, kQobMemberTimeOut);
    if (!disk->startNvmIo(self->saveReq_)) {
        self->saveEnd(true);
    }
}

// The single end of a save. A failure is also recorded in the metadata manager, so it can be seen
// there and not only by the receiver of the completion.
void NvCachePackedMd::saveEnd(bool failed) {
    if (failed) {
        md_->setMdWriteFailed(true);
    }
    engine_->eventQueue().post(saveCompletion_.callback, saveCompletion_.argument1,
                               failed ? NvcPmdNotify::Failed : NvcPmdNotify::Complete);
}
