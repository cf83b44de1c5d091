/*
 * Converts bad LBA ranges to the packed 8-byte entries of a metadata log area and back. A writer
 * appends range after range, handing the running entry count from call to call, and writes the
 * header last, once the final count is known. A range longer than one entry is cut into pieces,
 * and reading returns those pieces rather than the range they came from.
 */
#include "raid/metadata/BbmLogFormat.h"

#include "raid/metadata/Mpb.h"

// An inverted range needs no entry. 0..255 gives 255 / 256 + 1 = 1 entry, 0..256 gives 2.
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
        n = append(area, n, ranges[r], trimmed);
    }
    finish(area, n);
    return n;
}

ULONG BbmLogFormat::append(UCHAR* area, ULONG written, const BbmLogRange& range, bool* trimmed) {
    ULONG n = written;
    ULONG64 lba = range.first;
    ULONG64 last = range.last;
    while (lba <= last) {
        if (n >= kBbmLogMaxEntries) {
            *trimmed = true;
            break;
        }
        ULONG64 remaining = last - lba;  // sectors - 1
        // The size byte holds the sectors less one, so a full piece stores 255. For 1000..1299 the
        // first piece stores 255 and covers 1000..1255, the second starts at 1256 and stores 43.
        ULONG sectorsMinusOne = remaining >= kBbmSectorsPerEntry - 1 ? kBbmSectorsPerEntry - 1 : ULONG(remaining);
        UCHAR* e = area + BbmLogArea::HeaderSize + n * BbmLogArea::EntrySize;
        mpbPut8(e, BbmLogArea::EntrySectorsMinusOne, sectorsMinusOne);
        mpbPut8(e, BbmLogArea::EntryMember, range.member);
        mpbPut32(e, BbmLogArea::EntryLbaLow, ULONG(lba));
        mpbPut16(e, BbmLogArea::EntryLbaHigh, ULONG(lba >> 32));
        ++n;
        ULONG64 next = lba + sectorsMinusOne + 1;
        if (next <= lba) {
            break;  // the range ended at the top of the LBA space
        }
        lba = next;
    }
    return n;
}

void BbmLogFormat::finish(UCHAR* area, ULONG written) {
    if (written != 0) {
        mpbPut32(area, BbmLogArea::Signature, kBbmLogSignature);
        mpbPut32(area, BbmLogArea::Count, written);
    }
}

BbmLogRange BbmLogFormat::entry(const UCHAR* area, ULONG i) {
    const UCHAR* e = area + BbmLogArea::HeaderSize + i * BbmLogArea::EntrySize;
    BbmLogRange range;
    range.member = mpbGet8(e, BbmLogArea::EntryMember);
    range.first = mpbGet32(e, BbmLogArea::EntryLbaLow) | (ULONG64(mpbGet16(e, BbmLogArea::EntryLbaHigh)) << 32);
    range.last = range.first + mpbGet8(e, BbmLogArea::EntrySectorsMinusOne);
    return range;
}
