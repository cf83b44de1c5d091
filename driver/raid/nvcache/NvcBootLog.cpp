#include "raid/nvcache/NvcBootLog.h"

namespace {
ULONG getU16(const UCHAR* p) { return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8); }
ULONG getU32(const UCHAR* p) { return getU16(p) | (getU16(p + 2) << 16); }
constexpr ULONG kHeaderCopiesEnd = 32;
}  // namespace

bool nvcBootLogPlaceOk(ULONG nba, ULONG sectors, ULONG64 driveSectors) {
    return sectors != 0 && sectors <= NvcBootLogFmt::kMaxRecords && nba >= kHeaderCopiesEnd &&
           static_cast<ULONG64>(nba) + sectors <= driveSectors;
}

NvcBootLogReader::NvcBootLogReader(const UCHAR* log, ULONG bytes, ULONG segmentLimit)
    : log_(log), segmentLimit_(segmentLimit) {
    recordLimit_ = bytes / NvcBootLogFmt::kRecordBytes;
    if (recordLimit_ > NvcBootLogFmt::kMaxRecords) recordLimit_ = NvcBootLogFmt::kMaxRecords;
}

bool NvcBootLogReader::openRecord() {
    if (record_ >= recordLimit_) return false;
    const ULONG n = getU16(log_ + record_ * NvcBootLogFmt::kRecordBytes);
    if (n == 0 || n > NvcBootLogFmt::kEntriesPerRecord) return false;
    inRecord_ = n;
    entry_ = 0;
    ++records_;
    return true;
}

bool NvcBootLogReader::next(NvcSegmentRun* run) {
    while (!ended_) {
        if (inRecord_ == 0 && !openRecord()) {
            ended_ = true;
            break;
        }
        if (entry_ == inRecord_) {
            // Only a full record has a successor.
            if (inRecord_ < NvcBootLogFmt::kEntriesPerRecord) {
                ended_ = true;
                break;
            }
            ++record_;
            inRecord_ = 0;
            continue;
        }
        const UCHAR* e = log_ + record_ * NvcBootLogFmt::kRecordBytes + 2 + NvcBootLogFmt::kEntryBytes * entry_;
        ++entry_;
        ++entries_;
        const ULONG first = getU32(e);
        ULONG count = getU16(e + 4) / 4;
        if (count == 0 || first >= segmentLimit_) {
            ++skipped_;
            continue;
        }
        if (count > segmentLimit_ - first) {
            count = segmentLimit_ - first;
            ++cut_;
        }
        *run = NvcSegmentRun{first, count};
        return true;
    }
    return false;
}
