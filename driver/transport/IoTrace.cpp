/*
 * Writes the per-I/O trace as comma-separated lines through host::logPrint. A host request gets
 * its start stamp, handle and source tag on entry, and the completion functions later work from
 * those fields, so stamping has to come before the completion line of the same request. For a
 * member request the tag selects a table entry, which supplies the text, the event number and the
 * set of columns. The functions that stamp or print do nothing for a null request or while the
 * trace switch is off, which leaves the request's trace fields untouched.
 */
#include "transport/IoTrace.h"

#include "nt/kernel.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"

namespace transport {

namespace {

// Ties a source tag to what its line looks like. The lookup compares tags one by one and stops at
// the first match, so the order of the table does not matter but a tag entered twice would only
// ever use its first entry.
struct TagEntry {
    USHORT tag;
    IoTraceCategory category;
};

using F = IoTraceCategory;
// The numbering has gaps (14, 16 to 31, 40 to 47, 66 to 79); a nonzero tag without an entry is
// printed with kDefault. Tags 55 and 62 share text and event 312, so a line with that event does
// not tell which of the two it came from.
constexpr TagEntry kTags[] = {
    {1, {"HBXCACHING, NVCFULLDESTAGE", 202, F::ReferenceLba}},
    {2, {"HBXCACHING, NVCPARTIALDESTAGE", 203, F::ReferenceLba}},
    {3, {"HBXCACHING, NVCFULLMAINTDESTAGE", 210, F::Standard}},
    {4, {"HBXCACHING, NVCPARTIALMAINTDESTAGE", 211, F::Standard}},
    {5, {"HBXCACHING, NVCMETADATAHDR", 204, F::Standard}},
    {6, {"HBXCACHING, NVCMETADATA", 205, F::Standard}},
    {7, {"HBXCACHING, NVCSEGNUMHEAP", 206, F::Standard}},
    {8, {"HBXCACHING, NVCSTAGE", 207, F::ReferenceLba}},
    {9, {"HBXCACHING, NVCHIT", 208, F::ReferenceLba}},
    {10, {"HBXCACHING, NVCREADAROUNDWRITE", 212, F::ReferenceLba}},
    {11, {"HBXCACHING, NVCTRIM", 224, F::Trim}},
    {12, {"HBXCACHING, NVCONTRIM", 225, F::Trim}},
    {13, {"HBXCACHING, NVCOFFTRIM", 226, F::Trim}},
    {15, {"HBXCACHING, NVCFREEFRMTRIM", 227, F::Trim}},
    {32, {"HBXCACHING, RAIDFULLMAINTDESTAGE", 254, F::Standard}},
    {33, {"HBXCACHING, RAIDPARTIALMAINTDESTAGE", 255, F::Standard}},
    {34, {"HBXCACHING, RAIDFULLDESTAGE", 256, F::ReferenceLba}},
    {35, {"HBXCACHING, RAIDPARTIALDESTAGE", 257, F::ReferenceLba}},
    {36, {"HBXCACHING, RAIDSTAGE", 250, F::ReferenceLba}},
    {37, {"HBXCACHING, RAIDPARTIALSTAGE", 252, F::ReferenceLba}},
    {38, {"HBXCACHING, RAIDFULLSTAGE", 251, F::ReferenceLba}},
    {39, {"HBXCACHING, RAIDDESTAGE", 253, F::ReferenceLba}},
    {48, {"RAID, DEMANDIO", 305, F::Standard}},
    {49, {"RAID, RAIDUTIL", 306, F::Standard}},
    {50, {"RAID, RAIDERRLOG", 307, F::Standard}},
    {51, {"RAID, RAIDCACHEMODE", 308, F::Standard}},
    {52, {"RAID, RAIDSPARE", 309, F::Standard}},
    {53, {"RAID, RAIDFSLOG", 310, F::Standard}},
    {54, {"RAID, RAIDDSRECORD", 311, F::Standard}},
    {55, {"RAID, RAIDPWRMGMT", 312, F::Standard}},
    {56, {"RAID, RAIDSMART", 313, F::Standard}},
    {57, {"RAID, RAIDERASEPART", 314, F::Standard}},
    {58, {"RAID, RAIDVOLDEL", 315, F::Standard}},
    {59, {"RAID, RAIDCHKPT", 316, F::Standard}},
    {60, {"RAID, RAIDMPB", 317, F::Standard}},
    {61, {"RAID, RAIDCACHEFLUSH", 318, F::NoRange}},
    {62, {"RAID, RAIDPWRMGMT", 312, F::Standard}},
    {63, {"RAID, RAIDDEVRESET", 319, F::NoRange}},
    {64, {"RAID, RAIDSHUTDOWN", 320, F::NoRange}},
    {65, {"RAID, RAIDTRIM", 321, F::Trim}},
    {80, {"DRAMCACHE, CLEAN", 600, F::Standard}},
    {81, {"DRAMCACHE, STAGE", 601, F::Standard}},
    {82, {"DRAMCACHE, FULLSTAGE", 602, F::Standard}},
    {83, {"DRAMCACHE, PARTIALSTAGE", 603, F::Standard}},
    {84, {"DRAMCACHE, DESTAGE", 604, F::Standard}},
    {85, {"DRAMCACHE, FULLDESTAGE", 605, F::Standard}},
    {86, {"DRAMCACHE, PARTIALDESTAGE", 606, F::Standard}},
};
// Stands in for nonzero tags without an entry: tag 14, for example, prints "RAID, DEFAULT" with
// event 322 and the full set of range columns.
constexpr IoTraceCategory kDefault = {"RAID, DEFAULT", 322, F::Standard};

constexpr ULONG kLevel = 4;
constexpr int kHostCompletionEvent = 104;
constexpr int kTrimDescriptorEvent = 400;
// Cache-policy hints are the most detailed lines.
constexpr ULONG kHintLevel = 5;
// Bits 6, 7 and 12; one of them is enough to make the hint an EXCLUDE.
constexpr ULONG kHintExcludeBits = 0x10C0;
constexpr int kHintExcludeEvent = 700;
constexpr int kHintIncludeEvent = 701;

// Counter ticks as microseconds, without overflowing the product for long uptimes.
LONG64 microseconds(LONG64 ticks, LONG64 frequency) {
    // Guards the two divisions and the remainder below against a zero frequency.
    if (frequency <= 0) return 0;
    // Whole seconds and the rest are scaled apart, so the second product stays below frequency *
    // 1000000 however large ticks is. At 10000000 ticks a second, 25000000 ticks give 2 * 1000000
    // + 5000000 * 1000000 / 10000000 = 2500000.
    return (ticks / frequency) * 1000000 + (ticks % frequency) * 1000000 / frequency;
}

}  // namespace

// Read afresh on each call, so the switch can change between the start of a request and its
// completion.
bool ioTraceOn() { return engineGlobals().EtwEnabled != 0; }

void stampIoStart(QobIoReq* request) {
    // Sets the stamp alone; the handle and the tag stay as they are, because they identify the
    // host request being served.
    if (request != nullptr && ioTraceOn()) request->traceStart = KeQueryPerformanceCounter(nullptr).QuadPart;
}

// Replaces stamp, handle and tag together, so calling it again on the same request starts that
// request's trace over under another handle.
void traceHostIo(QobIoReq* request, USHORT source) {
    if (request == nullptr || !ioTraceOn()) return;
    request->traceStart = KeQueryPerformanceCounter(nullptr).QuadPart;
    request->traceHandle = QobIoReq::nextTraceHandle();
    request->originTag = source;
}

void traceHostCompletion(const QobIoReq* request, UCHAR op) {
    if (request == nullptr || !ioTraceOn()) return;
    LARGE_INTEGER frequency;
    const LONG64 now = KeQueryPerformanceCounter(&frequency).QuadPart;
    // A stamp that is not earlier than now counts as no time passed, which keeps DELTA from going
    // negative here.
    const LONG64 elapsed = now > request->traceStart ? now - request->traceStart : 0;
    // The empty field after BC holds the place of the PORT column of the member lines, so both
    // kinds keep the same column positions. DELTA is narrowed to int, which holds about 35 minutes
    // of microseconds.
    host::logPrint(kLevel, "HOSTIO, RAIDCOMP, EVENT: %d, HANDLE: %x, OP: %x, LBA: %llx, BC: %x,, START: %llx, DELTA: %d\n",
                   kHostCompletionEvent, request->traceHandle, static_cast<ULONG>(op),
                   static_cast<unsigned long long>(request->lba), request->byteCount,
                   static_cast<unsigned long long>(microseconds(request->traceStart, frequency.QuadPart)),
                   static_cast<int>(microseconds(elapsed, frequency.QuadPart)));
}

// Carries no time columns. An UNMAP with several descriptors gives several lines under one handle,
// and that handle is what groups them.
void traceTrimDescriptor(const QobIoReq* request, ULONG64 lba, ULONG blocks) {
    if (request == nullptr || !ioTraceOn()) return;
    host::logPrint(kLevel, "TRIM, DESCRIPTOR, EVENT: %d,HANDLE: %x, OP: %x, TRIMLBA: %llx, TRIMBLOCKCOUNT: %x, TRIMCMD: %d\n",
                   kTrimDescriptorEvent, request->traceHandle, static_cast<ULONG>(request->command),
                   static_cast<unsigned long long>(lba), blocks, 0);
}

void traceCachePolicyHint(const QobIoReq* request, ULONG raw) {
    if (request == nullptr || !ioTraceOn()) return;
    // For example, raw 0x0040 shares bit 6 with the mask and prints EXCLUDE with event 700, while
    // raw 0x0001 shares nothing and prints INCLUDE with event 701.
    const bool exclude = (raw & kHintExcludeBits) != 0;
    LARGE_INTEGER frequency;
    const LONG64 now = KeQueryPerformanceCounter(&frequency).QuadPart;
    const LONG64 elapsed = now > request->traceStart ? now - request->traceStart : 0;
    host::logPrint(kHintLevel,
                   "CACHEPOLICYHINTS, %s, EVENT: %d,HANDLE: %x, OP: %x, LBA: %llx, BC: %x,, START: %llx, DELTA: %d,,RAW: %x\n",
                   exclude ? "EXCLUDE" : "INCLUDE", exclude ? kHintExcludeEvent : kHintIncludeEvent,
                   request->traceHandle, static_cast<ULONG>(request->command),
                   static_cast<unsigned long long>(request->lba), request->byteCount,
                   static_cast<unsigned long long>(microseconds(request->traceStart, frequency.QuadPart)),
                   static_cast<int>(microseconds(elapsed, frequency.QuadPart)), raw);
}

bool ioTraceCategory(USHORT sourceTag, IoTraceCategory* category) {
    // Leaves *category unwritten, so a caller must look at the result before using it.
    if (sourceTag == 0) return false;
    *category = kDefault;
    // The default is already in place, so the loop only replaces it on a match, and an unknown
    // nonzero tag still returns true.
    for (const TagEntry& e : kTags) {
        if (e.tag == sourceTag) {
            *category = e.category;
            break;
        }
    }
    return true;
}

void traceMemberIo(UCHAR port, const QobIoReq* request) {
    if (request == nullptr || !ioTraceOn()) return;
    IoTraceCategory c;
    // Tag 0 ends here, before the unfilled c could be read.
    if (!ioTraceCategory(request->originTag, &c)) return;
    LARGE_INTEGER frequency;
    const LONG64 now = KeQueryPerformanceCounter(&frequency).QuadPart;
    // START is the counter value itself in microseconds, not a time of day; DELTA is the distance
    // from it to now.
    const LONG64 start = microseconds(request->traceStart, frequency.QuadPart);
    const LONG64 elapsed = now > request->traceStart ? now - request->traceStart : 0;
    const int delta = static_cast<int>(microseconds(elapsed, frequency.QuadPart));
    const unsigned long long lba = request->lba;
    const unsigned long long startUs = static_cast<unsigned long long>(start);
    // The handle is the host request's: the engine copies it into each member request it spawns.
    const ULONG handle = request->traceHandle;
    const ULONG op = request->command;
    // Each form keeps the column order and leaves a column it has no value for empty. There is no
    // default case, so a new form prints nothing until it gets a case of its own.
    switch (c.form) {
    case IoTraceCategory::Standard:
        host::logPrint(kLevel,
                       "%s, EVENT: %d, HANDLE: %x, OP: %x, LBA: %llx, BC: %x, PORT: %x, START: %llx, DELTA: %d\n",
                       c.text, static_cast<int>(c.event), handle, op, lba, request->byteCount, port, startUs, delta);
        return;
    // With LBA 0x800, tag 36 prints REFLBA 800 and tag 1 prints REFLBA 0.
    case IoTraceCategory::ReferenceLba: {
        // The cache's own reference LBA needs the cache device's frame map, which this build does
        // not have: none. The RAID cache lines refer to the LBA itself.
        const unsigned long long reference = request->originTag >= 34 ? lba : 0;
        host::logPrint(kLevel,
                       "%s, EVENT: %d, HANDLE: %x, OP: %x, LBA: %llx, BC: %x, PORT: %x, START: %llx, DELTA: %d, "
                       "REFLBA: %llx\n",
                       c.text, static_cast<int>(c.event), handle, op, lba, request->byteCount, port, startUs, delta,
                       reference);
        return;
    }
    // The LBA column is empty because a trim may cover several ranges; traceTrimDescriptor prints
    // those one by one.
    case IoTraceCategory::Trim:
        host::logPrint(kLevel,
                       "%s, EVENT: %d, HANDLE: %x, OP: %x,, BC: %x, PORT: %x, START: %llx, DELTA: %d, TRIMCMD: %d\n",
                       c.text, static_cast<int>(c.event), handle, op, request->byteCount, port, startUs, delta, 0);
        return;
    // Both LBA and BC are left empty, hence the three commas in a row.
    case IoTraceCategory::NoRange:
        host::logPrint(kLevel, "%s, EVENT: %d, HANDLE: %x, OP: %x,,, PORT: %x, START: %llx, DELTA: %d\n", c.text,
                       static_cast<int>(c.event), handle, op, port, startUs, delta);
        return;
    }
}

}  // namespace transport
