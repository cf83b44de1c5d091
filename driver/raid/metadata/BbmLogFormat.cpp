#include "raid/metadata/BbmLogFormat.h"

#include "raid/metadata/Mpb.h"

ULONG64 BbmLogFormat::rangeEntries(ULONG64 first, ULONG64 last) {
    if (last < first) {
        return 0;
    }
    ULONG64 sectors = last - first;  // one less than the count; cannot wrap when adding 1 below
    return sectors / kBbmSectorsPerEntry + 1;
}

ULONG BbmLogFormat::write(UCHAR* area, const BbmLogRange* ranges, ULONG count, bool* trimmed) {
    ULONG n = 0;
    *trimmed = false;
    for (ULONG r = 0; r < count; ++r) {
        ULONG64 lba = ranges[r].first;
        ULONG64 last = ranges[r].last;
        while (lba <= last) {
            if (n == kBbmLogMaxEntries) {
                *trimmed = true;
                break;
            }
            ULONG64 remaining = last - lba;  // sectors - 1
            ULONG sectorsMinusOne = remaining >= kBbmSectorsPerEntry - 1 ? kBbmSectorsPerEntry - 1 : ULONG(remaining);
            UCHAR* e = area + BbmLogArea::HeaderSize + n * BbmLogArea::EntrySize;
            mpbPut8(e, BbmLogArea::EntrySectorsMinusOne, sectorsMinusOne);
            mpbPut8(e, BbmLogArea::EntryMember, ranges[r].member);
            mpbPut32(e, BbmLogArea::EntryLbaLow, ULONG(lba));
            mpbPut16(e, BbmLogArea::EntryLbaHigh, ULONG(lba >> 32));
            ++n;
            ULONG64 next = lba + sectorsMinusOne + 1;
            if (next <= lba) {
                break;  // the range ended at the top of the LBA space
            }
            lba = next;
        }
    }
    if (n != 0) {
        mpbPut32(area, BbmLogArea::Signature, kBbmLogSignature);
        mpbPut32(area, BbmLogArea::Count, n);
    }
    return n;
}

BbmLogRange BbmLogFormat::entry(const UCHAR* area, ULONG i) {
    const UCHAR* e = area + BbmLogArea::HeaderSize + i * BbmLogArea::EntrySize;
    BbmLogRange range;
    range.member = mpbGet8(e, BbmLogArea::EntryMember);
    range.first = mpbGet32(e, BbmLogArea::EntryLbaLow) | (ULONG64(mpbGet16(e, BbmLogArea::EntryLbaHigh)) << 32);
    range.last = range.first + mpbGet8(e, BbmLogArea::EntrySectorsMinusOne);
    return range;
}
