// The boot firmware's log of the segments it read through the cache before
// the operating system ran: 512-byte records of up to 85 six-byte entries
// {first segment, L}, an entry covering L / 4 segments. A full record is
// followed by another; a shorter one is the last. The log is read from the
// drive, so the reader bounds everything: the record count by the log's
// area, n by 85 (0 or more ends the log unread), and every run by the free
// keys (a run reaching them is cut there, never wrapped into free frames).
#pragma once

#include "nt/types.h"

class LruManager;
class NvCacheDeltaLog;
struct NvCacheFrameHdr;
struct NvcPrbDesc;

namespace NvcBootLogFmt {
constexpr ULONG kRecordBytes = 512;
constexpr ULONG kEntriesPerRecord = 85;
constexpr ULONG kEntryBytes = 6;
constexpr ULONG kMaxRecords = 64;
// Frames one pass may insert.
constexpr ULONG kMaxInserted = 20094;
// Free PRBs a pass leaves for the host.
constexpr ULONG kFreePrbFloor = 16;
static_assert(2 + kEntriesPerRecord * kEntryBytes <= kRecordBytes);
}  // namespace NvcBootLogFmt

struct NvcSegmentRun {
    ULONG first;
    ULONG count;
};

// Whether the layout's place for the log (NBA and sectors, both read from
// the drive) may be read: at most 64 sectors, all on the drive, none of them
// in the header copies.
bool nvcBootLogPlaceOk(ULONG nba, ULONG sectors, ULONG64 driveSectors);

class NvcBootLogReader {
public:
    // `log` holds `bytes` bytes read from the log's place; segments at or
    // above `segmentLimit` are never handed out.
    NvcBootLogReader(const UCHAR* log, ULONG bytes, ULONG segmentLimit);

    // The next run of one or more segments; false at the end of the log.
    bool next(NvcSegmentRun* run);

    ULONG recordsRead() const { return records_; }
    ULONG entriesRead() const { return entries_; }
    ULONG entriesSkipped() const { return skipped_; }  // empty or beyond the limit
    ULONG entriesCut() const { return cut_; }          // clamped at the limit

private:
    bool openRecord();

    const UCHAR* log_;
    ULONG recordLimit_;
    ULONG segmentLimit_;
    ULONG record_ = 0;     // the record being read
    ULONG inRecord_ = 0;   // its entry count, 0: not opened
    ULONG entry_ = 0;      // the next entry in it
    bool ended_ = false;
    ULONG records_ = 0;
    ULONG entries_ = 0;
    ULONG skipped_ = 0;
    ULONG cut_ = 0;
};

// What one pass over the log did.
struct NvcBootLogCounts {
    ULONG64 oromHits;    // segments on boot-firmware frames with every sector valid
    ULONG64 otherHits;   // the same on frames of other lists
    ULONG64 missed;      // segments not cached, or cached with invalid sectors
    ULONG64 prbMoves;    // PRBs taken from other lists into the boot-firmware list
    ULONG inserted;      // frames promoted and not yet in the delta log
    bool staging;        // frames wait for their data
};

// The driver's side of one pass: segments the firmware read and the cache
// holds move towards the most recent end, missing ones are promoted as
// boot-firmware frames with nothing valid (their data is staged later, while
// idle) and then recorded in the delta log.
class NvcBootLogPass {
public:
    explicit NvcBootLogPass(LruManager& lru) : lru_(lru) {}

    // False, and the pass does not run, without a boundary: the log flag
    // clear, no most-recent clean PRB mark on the Host list, or fewer than
    // two PRBs on the boot-firmware list.
    bool begin(ULONG layoutFlags);
    // The segments of one run; false when the pass must stop (the boundary
    // reached the list's least recent end, free PRBs ran low, a promotion
    // failed or the pass inserted all it may).
    bool processRun(const NvcSegmentRun& run);
    // Records the promoted frames after the boundary as type-0 records, from
    // `*cursor` (null: from the boundary on). True when all are recorded;
    // false when the log's current block is full: close it or flush, then
    // call again with the same cursor.
    bool logPromoted(NvCacheDeltaLog& log, NvCacheFrameHdr** cursor);

    const NvcBootLogCounts& counts() const { return counts_; }
    NvCacheFrameHdr* boundary() const { return boundary_; }

    static constexpr ULONG kLayoutFlagBootLog = 0x40;

private:
    bool processSegment(ULONG segment);
    bool promote(ULONG segment);
    void retireOldestOromPrb(NvcPrbDesc* oldest);

    LruManager& lru_;
    NvCacheFrameHdr* boundary_ = nullptr;
    NvcBootLogCounts counts_{};
};
