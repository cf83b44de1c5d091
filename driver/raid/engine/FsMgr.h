// The fast-sync log of a recovery mirror: one bit per section of the volume,
// set while the partner is away, so that bringing the partner back copies
// only the changed sections. FsLog is the bitmap, kept in whole 4 KiB pages
// of the engine's non-cached page pool that double as the buffer of the
// log's disk transfers; FsMgr owns one log and moves it to and from the
// master disk. The log on disk is the pages as they are (no header, no
// checksum): a log that cannot be trusted counts as lost, and the next
// update of the partner copies everything.
//
// Layout, in memory and on disk: page k holds sections 32768k..32768k+32767;
// byte j of a page holds sections 8j..8j+7, bit i (1 << i) section 8j+i;
// section s covers volume sectors s*S..s*S+S-1.
//
// Everything runs on the engine's worker thread; nothing here takes a lock.
#pragma once

#include "nt/types.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/Sgl.h"

class Disk;
class MemberDiskReq;
class RaidQob;

constexpr ULONG kFsLogSectionsPerPage = kMemoryPageBytes * 8;
// The log's SGL has room for this many page addresses; a volume that needs
// more runs without fast sync.
constexpr ULONG kFsLogMaxPages = 169;
// The largest recovery volume and the sectors one page of the log stands for
// on disk.
constexpr ULONG64 kFsLogMaxVolumeSectors = 0xA8000000ull;
constexpr ULONG kFsLogSectorsPerPage = kMemoryPageBytes / 512;
// What CfgArray::getPbaOfFsLogArea answers when the array has no room.
constexpr ULONG64 kFsLogNoArea = ~0ull;

// Where the log of a volume lives on its master: start sector A and member
// extent N of the volume's first map, and E the array's usable end. Behind
// the volume's extent when it fits with its gap, else just below the
// volume's start (aligned down to 8 sectors); kFsLogNoArea without room.
ULONG64 fsLogAreaFor(ULONG64 start, ULONG64 extent, ULONG64 usableEnd);
// The sectors the log area of N member sectors takes (8 per bitmap page).
ULONG64 fsLogAreaSectors(ULONG64 extent);

class FsLog {
public:
    explicit FsLog(RaidQob* engine);
    FsLog(const FsLog&) = delete;
    FsLog& operator=(const FsLog&) = delete;

    // Asks for the pages of `sections` bits of `sectionSize` sectors each;
    // the completion is posted once the log holds them (cleared) or is
    // disabled (no pages: fast sync is off for the volume).
    void alloc(ULONG64 sectionSize, ULONG sections, const QobEvent& completion);
    void free();
    SglEntry* getSgl() { return reinterpret_cast<SglEntry*>(&sgl); }
    LONG getPageCount() const { return pageCount; }
    void clear();
    // Sets the bits of the sections the whole sectors of the range touch.
    // Never pending: false.
    bool log(ULONG64 start, ULONG bytes);
    bool isDisabled() const { return disabled != 0; }
    bool allocating() const { return allocPending != 0; }
    // The first set section at or after s; the section count when none.
    ULONG getNextLoggedSection(ULONG s) const;
    ULONG countLoggedSections(ULONG first, ULONG end) const;
    void clearSection(ULONG s);
    bool isLogged(ULONG s) const;

    ULONG64 getSectionSize() const { return sectionSize; }
    ULONG getSectionCount() const { return sectionCount; }
    ULONG transferBytes() const { return static_cast<ULONG>(pageCount) * kMemoryPageBytes; }

    static void allocGranted(void* log, ULONG_PTR);

private:
    void allocDone(bool granted);
    UCHAR* page(ULONG k) const { return reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(sgl.pages[k])); }
    ULONG word(ULONG w) const;
    MemorySet* pool() const;

    RaidQob* engine;
    ULONG sectionCount;
    ULONG64 sectionSize;
    // One page-list element: {length, flags 0xA0, page addresses}.
    struct {
        ULONG length;
        UCHAR flags;
        UCHAR reserved[3];
        ULONG64 pages[kFsLogMaxPages];
    } sgl;
    MemorySetReq pageReq;
    MemoryPageListEntry pageEntry;
    LONG pageCount;
    UCHAR disabled;
    UCHAR allocPending;
    ULONG wantedPages;
    QobEvent allocCompletion;
};

class FsMgr {
public:
    // From engine memory: the manager, its log and its transfer request;
    // null when any of them does not fit.
    static FsMgr* create(RaidQob* engine);
    static ULONG cachedBytes();

    void alloc(ULONG64 sectionSize, ULONG sections, const QobEvent& completion) {
        log->alloc(sectionSize, sections, completion);
    }
    // Start the log's transfer to or from `disk` at `lba`; the completion is
    // posted in every case. A transfer that cannot start or ends in an error
    // calls the failure callback first (the log counts as lost).
    void read(Disk* disk, ULONG64 lba, const QobEvent& completion);
    void write(Disk* disk, ULONG64 lba, const QobEvent& completion);
    // The failure callback: the owning volume's markFsLogLost.
    void setFailureCallback(const QobEvent& callback) { failure = callback; }
    // Back to the engine's list: no pages, no owner.
    void reset();

    FsMgr* next;
    RaidQob* engine;
    FsLog* log;
    MemberDiskReq* request;
    QobEvent readEvent;
    QobEvent writeEvent;
    QobEvent failure;
    // Transfers started and failed (for the trace and the tests).
    ULONG reads;
    ULONG writes;
    ULONG failures;

private:
    bool start(Disk* disk, ULONG64 lba, bool isWrite);
    void fail();
    static void readDone(void* manager, ULONG_PTR);
    static void writeDone(void* manager, ULONG_PTR);
};
