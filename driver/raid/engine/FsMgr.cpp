/*
 * Places, allocates, marks and searches a bitmap of changed volume sections, and moves it between
 * memory and a disk. FsLog takes whole pages from the page pool, and the grant puts their
 * addresses into its SGL, which then serves both the bit lookups and the disk transfer. FsMgr
 * joins one log with one reusable disk request, so a second transfer cannot start while the first
 * is active. Completions are posted to the event queue rather than called, and a failed transfer
 * runs the failure callback before that. Marking, searching and transfers need a finished alloc;
 * free or reset ends the cycle.
 */
#include "raid/engine/FsMgr.h"

#include <new>
#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryAllocator.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"

namespace {

constexpr UCHAR kScsiRead10 = 0x28;
constexpr UCHAR kScsiWrite10 = 0x2A;
constexpr USHORT kFsLogOrigin = 0;
// The gap kept between the end of the volume's extent and the log behind it.
constexpr ULONG64 kFsLogGapSectors = 264;

// Assembles the word low byte first, so bit i of the result is bit i & 7 of byte i / 8, matching
// the order in which the log numbers its sections.
ULONG get32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}

ULONG popCount(ULONG v) {
    ULONG n = 0;
    while (v != 0) {
        // Clears the lowest set bit, so the loop runs once per set bit: 12 becomes 8, then 0,
        // giving 2.
        v &= v - 1;
        ++n;
    }
    return n;
}

}  // namespace

// ---- placement

ULONG64 fsLogAreaSectors(ULONG64 extent) {
    // Rounds up twice, to one bit per 256 sectors and then to whole pages. 8388608 sectors give
    // 32768 bits, one page and 8 sectors; one sector more gives 32769 bits, two pages and 16
    // sectors.
    const ULONG64 bits = (extent + 255) / 256;
    return ((bits + kFsLogSectionsPerPage - 1) >> 15) * kFsLogSectorsPerPage;
}

ULONG64 fsLogAreaFor(ULONG64 start, ULONG64 extent, ULONG64 usableEnd) {
    const ULONG64 area = fsLogAreaSectors(extent);
    // With start 2048 and extent 8388608 the area is 8 sectors, so a usable end of 8390928 or more
    // puts the log at 8390920. A smaller end puts it below the volume, at 2040.
    if (start + extent + area + kFsLogGapSectors <= usableEnd) {
        return start + extent + kFsLogGapSectors;
    }
    const ULONG64 below = start & ~7ull;
    // Without this test the unsigned subtraction below would wrap to a huge sector number.
    if (below < area) {
        return kFsLogNoArea;
    }
    return below - area;
}

// ---- the bitmap

FsLog::FsLog(RaidQob* owner)
    : engine(owner),
      sectionCount(0),
      sectionSize(0),
      sgl{},
      pageReq{},
      pageEntry{},
      pageCount(0),
      disabled(0),
      allocPending(0),
      wantedPages(0),
      allocCompletion{} {}

MemorySet* FsLog::pool() const {
    MemoryMgr* memory = engine != nullptr ? engine->memoryMgr : nullptr;
    return memory != nullptr ? memory->pagePools[kNonCachedPagePool] : nullptr;
}

void FsLog::alloc(ULONG64 size, ULONG sections, const QobEvent& completion) {
    // A second request leaves the existing pages and the pending completion untouched; only the
    // new caller's completion is posted.
    if (pageCount != 0 || allocPending != 0) {
        host::logPrint(2, "FsLog::alloc: FsLog::alloc while already alloced\n");
        qobAbort(kQobAbortEngineCheck);
        engine->eventQueue().post(completion);
        return;
    }
    allocCompletion = completion;
    sectionSize = size;
    sectionCount = sections;
    const ULONG pages = (sections + kFsLogSectionsPerPage - 1) >> 15;
    MemorySet* set = pool();
    const ULONG available = set != nullptr ? set->freePages : 0;
    const ULONG reserve = set != nullptr ? set->reserved : 0;
    // The SGL names at most kFsLogMaxPages pages, and a log of no section
    // or no size can address nothing: either way the volume goes without.
    if (set == nullptr || size == 0 || pages == 0 || pages > kFsLogMaxPages || available < reserve ||
        available - reserve < pages) {
        host::logPrint(3,
                       "FsLog::alloc: Vyx Vol FS log requires %d pages Non-Cached memory\n"
                       "                       only %d pages available, fast sync disabled\n",
                       static_cast<int>(pages), static_cast<int>(available));
        disabled = 1;
        pageCount = 0;
        engine->eventQueue().post(allocCompletion);
        return;
    }
    host::logPrint(4,
                   "FsLog::alloc: Vyx Vol FS log requires %d pages Non-Cached memory,\n"
                   "                      %d pages available, request granted\n",
                   static_cast<int>(pages), static_cast<int>(available));
    wantedPages = pages;
    // Set before the pool is asked, because allocGranted takes a zero here to mean that the log
    // was freed in the meantime.
    allocPending = 1;
    pageReq.grant = QobEvent{&FsLog::allocGranted, this, 1};
    pageReq.pageCount = static_cast<LONG>(pages);
    pageReq.heldPages = nullptr;
    // Only a refusal is finished here. Otherwise the completion waits until the pool runs the
    // grant event, which leads to allocDone(true).
    if (set->getFreeMemoryBlocks(&pageReq, false, false) == MemoryGrant::Refused) {
        allocDone(false);
    }
}

void FsLog::allocGranted(void* context, ULONG_PTR) {
    auto* self = static_cast<FsLog*>(context);
    if (self->allocPending == 0) {
        // Freed while it waited for its pages: whatever came goes back.
        if (self->pageReq.heldPages != nullptr && self->pool() != nullptr) {
            self->pool()->releaseMemoryBlocks(&self->pageReq, nullptr);
        }
        return;
    }
    self->allocDone(true);
}

void FsLog::allocDone(bool granted) {
    allocPending = 0;
    if (granted) {
        disabled = 0;
        // The page list points into the SGL itself, so fillPageLists stores the granted addresses
        // where both page() and the disk transfer look them up.
        pageEntry.list = sgl.pages;
        pageEntry.pages = wantedPages;
        pageReq.fillPageLists(&pageEntry, 1);
        // Must be set before clear(), which zeroes exactly pageCount pages.
        pageCount = static_cast<LONG>(wantedPages);
        sgl.length = wantedPages * kMemoryPageBytes;
        sgl.flags = kSglTypePageList | kSglLast;
        clear();
    } else {
        disabled = 1;
        pageCount = 0;
    }
    engine->eventQueue().post(allocCompletion);
}

void FsLog::clear() {
    for (LONG k = 0; k < pageCount; ++k) {
        memset(page(static_cast<ULONG>(k)), 0, kMemoryPageBytes);
    }
    host::logPrint(4, "FsLog::clear: Clearing FS log\n");
}

void FsLog::free() {
    MemorySet* set = pool();
    if (allocPending != 0 && set != nullptr && set->isWaiting(&pageReq)) {
        // Still queued for its pages: the request leaves the queue with
        // nothing held.
        pageReq.pageCount = 0;
        set->releaseMemoryBlocks(&pageReq, nullptr);
    }
    // A grant that still arrives after this finds the flag at zero and hands its pages back
    // instead of installing them.
    allocPending = 0;
    if (pageCount > 0 && set != nullptr) {
        // The pages go back as one chain in the order they were granted.
        UCHAR* head = nullptr;
        // Linking from the last page to the first leaves page 0 at the head of the chain.
        for (LONG k = pageCount - 1; k >= 0; --k) {
            UCHAR* p = page(static_cast<ULONG>(k));
            setNextPage(p, head);
            head = p;
        }
        pageReq.heldPages = head;
        pageReq.pageCount = pageCount;
        set->releaseMemoryBlocks(&pageReq, nullptr);
    }
    memset(sgl.pages, 0, sizeof(sgl.pages));
    sgl.length = 0;
    sgl.flags = 0;
    pageCount = 0;
    disabled = 0;
}

bool FsLog::log(ULONG64 start, ULONG bytes) {
    // Bytes beyond the last whole sector are dropped, and zero sectors must leave early because
    // the last section is computed from sectors - 1.
    const ULONG64 sectors = bytes / 512;
    if (sectors == 0) {
        return false;
    }
    if (pageCount == 0 || sectionSize == 0) {
        host::logPrint(2, "FsLog::log: FsMgr::log while not alloced\n");
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    const ULONG64 first = start / sectionSize;
    // The last section is inclusive. With 256-sector sections, 4096 bytes at sector 250 cover
    // sectors 250 to 257 and so mark sections 0 and 1.
    const ULONG64 last = (start + sectors - 1) / sectionSize;
    for (ULONG64 s = first; s <= last; ++s) {
        if (s >= sectionCount) {
            host::logPrint(2, "FsLog::log: FsLog::log section number out of range\n");
            qobAbort(kQobAbortEngineCheck);
            break;
        }
        // Splits the number into page, byte and bit: section 32770 is page 1, byte 0, bit 2.
        // Sections marked before an out-of-range one stay marked.
        UCHAR* p = page(static_cast<ULONG>(s >> 15));
        p[(s & (kFsLogSectionsPerPage - 1)) >> 3] |= static_cast<UCHAR>(1u << (s & 7));
    }
    return false;
}

bool FsLog::isLogged(ULONG s) const {
    if (s >= sectionCount || pageCount == 0) {
        return false;
    }
    const UCHAR* p = page(s >> 15);
    return (p[(s & (kFsLogSectionsPerPage - 1)) >> 3] & (1u << (s & 7))) != 0;
}

ULONG FsLog::word(ULONG w) const {
    // A word never crosses a page, since 32768 is a multiple of 32. The caller must make sure that
    // the word lies within the held pages.
    const ULONG s = w * 32;
    return get32(page(s >> 15) + ((s & (kFsLogSectionsPerPage - 1)) >> 3));
}

ULONG FsLog::getNextLoggedSection(ULONG s) const {
    const ULONG count = sectionCount;
    if (pageCount == 0) {
        host::logPrint(2, "FsLog::getNextLoggedSection: FsMgr::getNextLoggedSection while not alloced\n");
        qobAbort(kQobAbortEngineCheck);
        return count;
    }
    // Searches bit by bit up to a word boundary, then skips zero words, then goes bit by bit
    // again. With 100 sections and only 70 set, a search from 5 tests 5 to 31, skips word 1, stops
    // at word 2 and finds 70.
    while ((s & 31) != 0 && s < count) {
        if (isLogged(s)) {
            return s;
        }
        ++s;
    }
    // Only words wholly inside the count are tested as words; with 100 sections, 96 to 99 are left
    // to the bit loop, so bits past the count are never reported.
    const ULONG wholeWords = (count / 32) * 32;
    while (s < wholeWords) {
        if (word(s / 32) != 0) {
            break;
        }
        s += 32;
    }
    if (s >= count) {
        return count;
    }
    for (; s < count; ++s) {
        if (isLogged(s)) {
            return s;
        }
    }
    return count;
}

ULONG FsLog::countLoggedSections(ULONG first, ULONG end) const {
    if (end > sectionCount) {
        end = sectionCount;
    }
    if (first >= end || pageCount == 0) {
        return 0;
    }
    ULONG n = 0;
    ULONG s = first;
    // The end is exclusive. For 30 to 70 this loop tests 30 and 31, the word loop counts 32 to 63,
    // and the last loop tests 64 to 69.
    while (s < end && (s & 31) != 0) {
        n += isLogged(s) ? 1 : 0;
        ++s;
    }
    while (s + 32 <= end) {
        n += popCount(word(s / 32));
        s += 32;
    }
    for (; s < end; ++s) {
        n += isLogged(s) ? 1 : 0;
    }
    return n;
}

void FsLog::clearSection(ULONG s) {
    // An out-of-range section is ignored here, whereas log() aborts on one.
    if (s >= sectionCount || pageCount == 0) {
        return;
    }
    UCHAR* p = page(s >> 15);
    p[(s & (kFsLogSectionsPerPage - 1)) >> 3] &= static_cast<UCHAR>(~(1u << (s & 7)));
}

// ---- the manager

ULONG FsMgr::cachedBytes() {
    // Must stay in step with what create() takes; the last term is sized by the same
    // kMdrPoolSglWords that the request is constructed with.
    return MemoryAllocator::roundedSize(sizeof(FsMgr)) + MemoryAllocator::roundedSize(sizeof(FsLog)) +
           MemoryAllocator::roundedSize(sizeof(MemberDiskReq)) + MemoryAllocator::roundedSize(kMdrPoolSglWords * 4);
}

FsMgr* FsMgr::create(RaidQob* owner) {
    void* place = MemoryMgr::memAlloc(owner, sizeof(FsMgr));
    void* logPlace = MemoryMgr::memAlloc(owner, sizeof(FsLog));
    if (place == nullptr || logPlace == nullptr) {
        return nullptr;
    }
    void* requestPlace = MemoryMgr::memAlloc(owner, sizeof(MemberDiskReq));
    if (requestPlace == nullptr) {
        return nullptr;
    }
    auto* request = new (requestPlace) MemberDiskReq(owner, kMdrPoolSglWords);
    if (request->sglArea == nullptr) {
        return nullptr;
    }
    // The empty braces zero the counters, the link and the failure callback, so fail() has nothing
    // to call until an owner sets one.
    auto* manager = new (place) FsMgr{};
    manager->engine = owner;
    manager->log = new (logPlace) FsLog(owner);
    manager->request = request;
    return manager;
}

void FsMgr::reset() {
    if (log != nullptr) {
        log->free();
    }
    // Drops the old owner's callback so that a later failure cannot reach it. The request and the
    // transfer counters stay with the manager.
    failure = QobEvent{};
    next = nullptr;
}

void FsMgr::fail() {
    ++failures;
    if (failure.callback != nullptr) {
        failure.callback(failure.argument1, failure.argument2);
    }
}

bool FsMgr::start(Disk* disk, ULONG64 lba, bool isWrite) {
    // A disabled log holds no pages, so it is refused here too, and the caller then treats the
    // transfer as failed.
    if (disk == nullptr || (disk->flags & DiskFlag::Usable) == 0 || (disk->flags & DiskFlag::Failed) != 0 ||
        log->getPageCount() == 0 || request == nullptr || request->active()) {
        return false;
    }
    host::logPrint(4, isWrite ? "FsLogMpb::write: Storing FS log to disk %s, lba %08llx\n"
                              : "FsLogMpb::read: Reading FS log from disk %s, lba %08llx\n",
                   disk->serial, static_cast<unsigned long long>(lba));
    const QobEvent done{isWrite ? &FsMgr::writeDone : &FsMgr::readDone, this, 0};
    return disk->startDiskIo(request, isWrite ? kScsiWrite10 : kScsiRead10, lba, log->transferBytes(),
                             log->getSgl(), true, done, kFsLogOrigin, 0);
}

void FsMgr::read(Disk* disk, ULONG64 lba, const QobEvent& completion) {
    // Having no pages is an engine error only if the log was not disabled; a disabled one goes on
    // to the ordinary failure path.
    if (log->getPageCount() == 0 && !log->isDisabled()) {
        host::logPrint(2, "FsMgr::read: FsMgr::read while not alloced\n");
        qobAbort(kQobAbortEngineCheck);
    }
    readEvent = completion;
    ++reads;
    if (!start(disk, lba, false)) {
        fail();
        engine->eventQueue().post(readEvent);
    }
}

void FsMgr::write(Disk* disk, ULONG64 lba, const QobEvent& completion) {
    if (log->getPageCount() == 0 && !log->isDisabled()) {
        host::logPrint(2, "FsMgr::write: FsMgr::write while not alloced\n");
        qobAbort(kQobAbortEngineCheck);
    }
    writeEvent = completion;
    ++writes;
    // Nothing will call writeDone when the start fails, so the failure and the completion are both
    // delivered here.
    if (!start(disk, lba, true)) {
        fail();
        engine->eventQueue().post(writeEvent);
    }
}

void FsMgr::readDone(void* context, ULONG_PTR) {
    auto* self = static_cast<FsMgr*>(context);
    if (self->request->request.status != kQobStatusSuccess) {
        host::logPrint(3, "FsLogMpb::readDone: readFsLog failed\n");
        // Runs directly, before the completion is posted, so the owner knows of the loss by the
        // time its completion runs.
        self->fail();
    }
    self->engine->eventQueue().post(self->readEvent);
}

void FsMgr::writeDone(void* context, ULONG_PTR) {
    auto* self = static_cast<FsMgr*>(context);
    if (self->request->request.status != kQobStatusSuccess) {
        host::logPrint(3, "FsLogMpb::writeDone: writeFsLog failed\n");
        self->fail();
    }
    self->engine->eventQueue().post(self->writeEvent);
}
