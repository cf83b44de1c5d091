// The bad-block log as the array metadata carries it, directly behind the last
// raid-device entry: a signature, a count and 8-byte entries of at most 256
// sectors each. The in-memory trees that feed it belong to the log manager;
// this is only the conversion between ranges and entries.
#pragma once

#include "nt/types.h"

constexpr ULONG kBbmLogSignature = 0xABADB10C;
constexpr ULONG kBbmLogMaxEntries = 254;
constexpr ULONG kBbmSectorsPerEntry = 256;

namespace BbmLogArea {
constexpr ULONG Signature = 0;
constexpr ULONG Count = 4;
constexpr ULONG HeaderSize = 8;
constexpr ULONG EntrySize = 8;
constexpr ULONG EntrySectorsMinusOne = 0;
constexpr ULONG EntryMember = 1;
constexpr ULONG EntryLbaLow = 2;
constexpr ULONG EntryLbaHigh = 6;  // bits 32..47
// The largest BBM log size field a reader takes.
constexpr ULONG MaxAreaSize = 2047;
constexpr ULONG areaSize(ULONG entries) { return entries == 0 ? 0 : HeaderSize + EntrySize * entries; }
static_assert(areaSize(kBbmLogMaxEntries) <= MaxAreaSize);
}  // namespace BbmLogArea

// One bad range of one member: position in the array's member list and the
// first and last LBA, inclusive.
struct BbmLogRange {
    ULONG member;
    ULONG64 first;
    ULONG64 last;
};

class BbmLogFormat {
public:
    // Entries a range needs. 64-bit throughout: a range of 2^40 sectors must
    // not wrap to a small count and slip past the log's limit.
    static ULONG64 rangeEntries(ULONG64 first, ULONG64 last);

    // Whether a log of `total` entries can take a change that adds `added`
    // entries without passing the limit.
    static bool fits(ULONG64 total, ULONG64 added) { return total + added <= kBbmLogMaxEntries; }

    // Writes ranges (in the order given) as entries into `area`, which has
    // room for the header and kBbmLogMaxEntries entries. Returns the number of
    // entries written; *trimmed is set when some range did not fit whole and
    // its rest was left out (never more than the limit is written). An empty
    // log writes nothing and returns 0.
    static ULONG write(UCHAR* area, const BbmLogRange* ranges, ULONG count, bool* trimmed);
    // The same a range at a time, for a writer that keeps no list of them:
    // append() writes one range behind the `written` entries already there
    // and returns the new count (setting *trimmed when it had to stop at the
    // limit); finish() writes the header of a log of `written` entries.
    static ULONG append(UCHAR* area, ULONG written, const BbmLogRange& range, bool* trimmed);
    static void finish(UCHAR* area, ULONG written);

    // Entry i of a log area the parser accepted.
    static BbmLogRange entry(const UCHAR* area, ULONG i);
};
