// The boot firmware's log of the segments it read through the cache before
// the operating system ran: 512-byte records of up to 85 six-byte entries
// {first segment, L}, an entry covering L / 4 segments. A full record is
// followed by another; a shorter one is the last. The log is read from the
// drive, so the reader bounds everything: the record count by the log's
// area, n by 85 (0 or more ends the log unread), and every run by the free
// keys (a run reaching them is cut there, never wrapped into free frames).
#pragma once

#include "nt/types.h"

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
