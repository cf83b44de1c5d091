/*
 * Walks scatter/gather lists and builds new ones from them, so that the engine can copy, zero,
 * measure or cut a buffer described in pieces. A list mixes plain elements (one address, one
 * length) with page lists (a header and one address per page). The read cursor turns both into
 * contiguous fragments: callers repeat advance and consume until no fragment is left. The builder
 * works the other way, packing fragments into a caller's area: reset, then append until it reports
 * full, then finish. Built lists point at the source's memory, or at one shared scratch buffer for
 * marked units; no data is copied.
 */
#include "raid/engine/Sgl.h"

#include <string.h>

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

namespace {

// Where units marked bad are read to: their data is never looked at.
alignas(kSglPageBytes) UCHAR gSglScratch[kSglScratchBytes];

// Gates reports only: the walks below stop where the data ends whether or not these checks are on.
inline bool conditionalChecks() { return engineGlobals().conditionalChecksForRelease != 0; }

inline ULONG min32(ULONG a, ULONG b) { return a < b ? a : b; }

// The copy and zero routines dereference list addresses directly, so the lists they get must hold
// addresses the CPU can use.
inline void* toPointer(ULONG64 address) { return reinterpret_cast<void*>(static_cast<ULONG_PTR>(address)); }

inline ULONG64 toAddress(const void* pointer) { return static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(pointer)); }

void engineCheck(const char* message) {
    host::logPrint(2, "%s", message);
    qobAbort(kQobAbortEngineCheck);
}

// The usable end of a destination area: the builder's limit leaves room for
// one whole element past it, and stays on the 8-byte grid the elements use.
inline ULONG builderLimit(ULONG areaBytes) { return (areaBytes & ~7u) - 16; }

}  // namespace

// ---------------------------------------------------------------------------
// SrcSglPtr

void SrcSglPtr::init(const SglEntry* sgl) {
    // Nothing is loaded yet: with fragmentLeft at 0 the first advance reads sgl, which must point
    // to a real element.
    element = sgl;
    pageSlot = nullptr;
    address = 0;
    pageListBytesLeft = 0;
    fragmentLeft = 0;
    inPageList = 0;
    more = 1;
}

// Loads the next non-empty fragment and does nothing while the current one has bytes left, so a
// loop may call it on each round. Zero-length elements are passed over. If fragmentLeft is still 0
// on return, the list has ended.
void SrcSglPtr::advance() {
    while (fragmentLeft == 0 && more != 0) {
        if (inPageList != 0) {
            if (pageListBytesLeft > 0) {
                address = *pageSlot++;
                fragmentLeft = min32(static_cast<ULONG>(pageListBytesLeft), kSglPageBytes);
                pageListBytesLeft -= static_cast<LONG>(fragmentLeft);
            } else {
                inPageList = 0;
                // element stayed on the header while the pages were walked, because the last flag
                // and the step to the next element are taken from it.
                if (element->isLast()) {
                    more = 0;
                } else {
                    element = element->next();
                }
            }
        } else if (!element->isPageList()) {
            address = element->address;
            fragmentLeft = element->length;
            const bool last = element->isLast();
            element = element->next();
            // After the last element, element points beyond the list; clearing more keeps it from
            // being read.
            if (last) {
                more = 0;
            }
        } else {
            inPageList = 1;
            address = element->address;
            // The first page may start part-way in, and its address is the header's own field,
            // which is slot 0; hence the + 1 below. With 4096-byte pages, address 0x10E00 and
            // length 0x1400 give 0x200 bytes here and leave 0x1200, taken as 0x1000 and 0x200 from
            // the next two slots.
            fragmentLeft = min32(kSglPageBytes - static_cast<ULONG>(address & kSglPageMask), element->length);
            pageListBytesLeft = static_cast<LONG>(element->length - fragmentLeft);
            pageSlot = element->pages() + 1;
        }
    }
}

// Returns the bytes that could not be skipped because the list ended, 0 on success. Over two
// fragments of 0x1000, skipping 0x1800 leaves 0x800 in the second, while skipping 0x2800 returns
// 0x800. A skip may stop exactly at a fragment's end, so advance must run before address is used.
ULONG SrcSglPtr::skip(ULONG count) {
    if (count <= fragmentLeft) {
        consume(count);
        return 0;
    }
    while (count > 0) {
        if (fragmentLeft == 0) {
            advance();
            if (fragmentLeft == 0) {
                return count;
            }
        }
        const ULONG m = min32(count, fragmentLeft);
        consume(m);
        count -= m;
    }
    return 0;
}

void SrcSglPtr::longSkip(ULONG count) {
    if (skip(count) != 0 && conditionalChecks()) {
        engineCheck("SrcSglPtr::longSkip: skipCount > total SGL byteCount\n");
    }
}

// ---------------------------------------------------------------------------
// SglBuilder

void SglBuilder::reset(void* area, ULONG limitBytes) {
    limit = static_cast<UCHAR*>(area) + limitBytes;
    writePosition = static_cast<UCHAR*>(area);
    // With no page list open, lastElement equal to writePosition is how finish recognises an empty
    // list.
    lastElement = static_cast<SglEntry*>(area);
    pageSlot = nullptr;
    pageListBytes = 0;
    lastPageUsed = 0;
    pageCount = 0;
    pageListMode = 0;
}

void SglBuilder::closePageList() {
    if (pageListMode == 0) {
        return;
    }
    // The header was written with its first fragment's length; the running total replaces it now
    // that no more pages will join.
    lastElement->length = pageListBytes;
    pageListMode = 0;
    writePosition = reinterpret_cast<UCHAR*>(pageSlot + 1);
}

// writePosition stays on the header until closePageList, as the number of slots is not known yet.
// Slot 0 is the address field, so it needs no separate store.
bool SglBuilder::openPageList(ULONG64 address, ULONG byteCount, ULONG endInPage) {
    auto* header = reinterpret_cast<SglEntry*>(writePosition);
    header->length = byteCount;
    header->flags = kSglTypePageList;
    header->reserved[0] = header->reserved[1] = header->reserved[2] = 0;
    header->address = address;
    lastElement = header;
    pageListMode = 1;
    pageListBytes = byteCount;
    lastPageUsed = endInPage;
    pageSlot = header->pages();
    ++pageCount;
    return reinterpret_cast<UCHAR*>(pageSlot) >= limit;
}

// Returns true when the area is full: this piece is stored, but no other may follow. A piece joins
// the open page list if it can; otherwise it gets a new page list when it lies within one page, or
// a plain element when it crosses a page boundary.
bool SglBuilder::append(ULONG64 a, ULONG b) {
    if (b == 0) {
        return false;
    }
    // The fragment's end measured from the start of its first page.
    const ULONG64 c = b + (a & kSglPageMask);

    if (b <= kSglPageBytes && pageListMode != 0) {
        // The piece must start exactly where the last one ended: with slot 0x5000 and lastPageUsed
        // 0x200, 0x400 bytes at 0x5200 raise lastPageUsed to 0x600. The mask is needed because
        // slot 0 may hold an address inside its page.
        if (b + lastPageUsed <= kSglPageBytes && a == (*pageSlot & ~kSglPageMask) + lastPageUsed) {
            pageListBytes += b;
            lastPageUsed += b;
            return reinterpret_cast<UCHAR*>(pageSlot) >= limit;
        }
        // The cursor reads later pages from their start and fills each page before the next, so a
        // new slot needs an aligned piece and a previous page used to its end.
        if ((a & kSglPageMask) == 0 && lastPageUsed == kSglPageBytes) {
            ++pageSlot;
            *pageSlot = a;
            pageListBytes += b;
            lastPageUsed = b;
            ++pageCount;
            return reinterpret_cast<UCHAR*>(pageSlot) >= limit;
        }
    }
    if (b <= kSglPageBytes && pageListMode == 0 && c <= kSglPageBytes) {
        return openPageList(a, b, static_cast<ULONG>(c));
    }
    closePageList();
    if (b > kSglPageBytes || c > kSglPageBytes) {
        // pageCount guards the first append, when lastElement points at memory not yet written. A
        // merge takes no space, so it cannot fill the area.
        if (pageCount > 0 && lastElement->type() == kSglTypeBuffer && lastElement->address + lastElement->length == a) {
            lastElement->length += b;
            pageCount = static_cast<int16_t>(pageCount + c / kSglPageBytes);
            return false;
        }
        auto* element = reinterpret_cast<SglEntry*>(writePosition);
        element->length = b;
        element->flags = kSglTypeBuffer;
        element->reserved[0] = element->reserved[1] = element->reserved[2] = 0;
        element->address = a;
        lastElement = element;
        writePosition += sizeof(SglEntry);
        // Counts the pages touched: with 4096-byte pages, 0x2000 bytes starting at offset 0x800
        // make c 0x2800, which rounds up to 3.
        pageCount = static_cast<int16_t>(pageCount + (c + kSglPageMask) / kSglPageBytes);
        return writePosition > limit;
    }
    // Reached only when an open page list could not take the piece and has just been closed.
    return openPageList(a, b, static_cast<ULONG>(c));
}

void* SglBuilder::finish() {
    // This test must come first: while a page list is open, writePosition can still equal
    // lastElement, and the empty-list test below would overwrite the header.
    if (pageListMode != 0) {
        closePageList();
        lastElement->flags |= kSglLast;
        return writePosition;
    }
    if (writePosition == reinterpret_cast<UCHAR*>(lastElement)) {
        // Nothing was appended: a list still needs a terminated element.
        auto* element = reinterpret_cast<SglEntry*>(writePosition);
        memset(element, 0, sizeof(*element));
        element->flags = kSglLast;
        writePosition += sizeof(SglEntry);
        return writePosition;
    }
    lastElement->flags |= kSglLast;
    return writePosition;
}

// ---------------------------------------------------------------------------
// Engine operations over SGLs

void* RaidQob::sglScratchBuffer() { return gSglScratch; }

// Returns the byte total, plus the size in words and the final element if asked for. When the word
// limit ends the walk, the sums cover the elements visited and last is where it stopped.
ULONG RaidQob::getSglInfo(const SglEntry* sgl, ULONG* words, const SglEntry** last) {
    ULONG total = 0;
    ULONG count = 0;
    const SglEntry* element = sgl;
    for (;;) {
        total += element->length;
        count += element->words();
        if (element->isLast()) {
            break;
        }
        // A list without its last flag would be walked through whatever memory
        // follows it; no real list is this long.
        if (count > kSglMaxWords) {
            if (conditionalChecks()) {
                engineCheck("RaidQob::getSglInfo: RaidQob::getSglInfo endless SGL encountered\n");
            }
            break;
        }
        element = element->next();
    }
    if (words != nullptr) {
        *words = count;
    }
    if (last != nullptr) {
        *last = element;
    }
    return total;
}

// Stops when byteCount bytes are moved or either list runs out; the caller is not told of a
// shortfall.
void RaidQob::copySglRange(const SglEntry* source, ULONG sourceOffset, const SglEntry* destination,
                           ULONG destinationOffset, ULONG byteCount) {
    SrcSglPtr from(source);
    SrcSglPtr to(destination);
    from.longSkip(sourceOffset);
    to.longSkip(destinationOffset);
    while (byteCount > 0) {
        from.advance();
        to.advance();
        if (from.fragmentLeft == 0 || to.fragmentLeft == 0) {
            break;
        }
        // The two lists may be cut differently: with 0x1000 left in the source and 0x600 in the
        // destination, 0x600 bytes move and only the destination loads a new fragment next.
        const ULONG m = min32(min32(from.fragmentLeft, to.fragmentLeft), byteCount);
        memcpy(toPointer(to.address), toPointer(from.address), m);
        from.consume(m);
        to.consume(m);
        byteCount -= m;
    }
}

// Takes no length: the shorter list ends the copy.
void RaidQob::copySgl(const SglEntry* source, const SglEntry* destination) {
    SrcSglPtr from(source);
    SrcSglPtr to(destination);
    for (;;) {
        from.advance();
        to.advance();
        if (from.fragmentLeft == 0 || to.fragmentLeft == 0) {
            break;
        }
        const ULONG m = min32(from.fragmentLeft, to.fragmentLeft);
        memcpy(toPointer(to.address), toPointer(from.address), m);
        from.consume(m);
        to.consume(m);
    }
}

void RaidQob::zeroSgl(const SglEntry* sgl) {
    SrcSglPtr cursor(sgl);
    for (;;) {
        cursor.advance();
        if (cursor.fragmentLeft == 0) {
            break;
        }
        memset(toPointer(cursor.address), 0, cursor.fragmentLeft);
        cursor.consume(cursor.fragmentLeft);
    }
}

// Describes byteCount bytes of source, starting skip bytes in, as a new list in area. Returns its
// size in words, or 0 if the area is too small; a source that ends early gives a shorter list
// instead.
ULONG RaidQob::copySglFragment(const SglEntry* source, void* area, ULONG areaBytes, ULONG skip, ULONG byteCount) {
    if (area == nullptr || areaBytes < 2 * sizeof(SglEntry)) {
        engineCheck("RaidQob::copySglFragment: SGL area too small\n");
        return 0;
    }
    SglBuilder builder;
    // For an area of 100 bytes the limit is 96 - 16 = 80, so an append that starts at the limit
    // still fits.
    builder.reset(area, builderLimit(areaBytes));
    SrcSglPtr cursor(source);

    if (cursor.skip(skip) != 0 && conditionalChecks()) {
        engineCheck("RaidQob::copySglFragment: skipCount > total SGL byteCount\n");
    }
    ULONG left = byteCount;
    while (left > 0) {
        cursor.advance();
        if (cursor.fragmentLeft == 0) {
            if (conditionalChecks()) {
                engineCheck("RaidQob::copySglFragment: copyCount > remaining SGL byteCount\n");
            }
            break;
        }
        const ULONG m = min32(left, cursor.fragmentLeft);
        const bool full = builder.append(cursor.address, m);
        cursor.consume(m);
        left -= m;
        // Appending past a full area would write beyond it.
        if (full && left > 0) {
            // Filling the area with the final piece is no failure; bytes still to be placed are.
            host::logPrint(2, "RaidQob::copySglFragment: SGL area of %lu bytes full with %#lx bytes left\n",
                           static_cast<unsigned long>(areaBytes), static_cast<unsigned long>(left));
            qobAbort(kQobAbortEngineCheck);
            return 0;
        }
    }
    return SglBuilder::wordsFrom(area, builder.finish());
}

// Bit n of unitMask sends unit n to the scratch buffer instead of its source memory. With 512-byte
// units, 2048 bytes and mask 0b0110, the list holds 512 source bytes, 1024 scratch bytes and the
// last 512 source bytes. The initialOffset bytes count towards totalBytes but precede unit 0 and
// have no bit.
bool RaidQob::buildSglWithBbEntries(const SglEntry* source, void* area, ULONG areaBytes, ULONG totalBytes,
                                    ULONG64 unitMask, ULONG unitBytes, ULONG initialOffset, ULONG* words) {
    if (area == nullptr || areaBytes < 2 * sizeof(SglEntry) || unitBytes == 0) {
        engineCheck("RaidQob::buildSglWithBbEntries: buildSglWithBbEntries: invalid SGL area or unit size\n");
        return false;
    }
    SglBuilder builder;
    builder.reset(area, builderLimit(areaBytes));
    SrcSglPtr cursor(source);

    // Appends the next count source bytes as they are; false when the area
    // filled up.
    auto appendSource = [&](ULONG count) -> bool {
        while (count > 0) {
            cursor.advance();
            if (cursor.fragmentLeft == 0) {
                if (conditionalChecks()) {
                    engineCheck("RaidQob::buildSglWithBbEntries: buildSglWithBbEntries: ran out of SGL\n");
                }
                // Only a full area counts as failure, so a source that runs out still returns true
                // and the list holds fewer bytes.
                return true;
            }
            const ULONG m = min32(count, cursor.fragmentLeft);
            const bool full = builder.append(cursor.address, m);
            cursor.consume(m);
            count -= m;
            if (full) {
                return false;
            }
        }
        return true;
    };

    if (initialOffset > 0) {
        cursor.advance();
        if (cursor.fragmentLeft < initialOffset && conditionalChecks()) {
            engineCheck("RaidQob::buildSglWithBbEntries: buildSglWithBbEntries: invalid inital Offset\n");
        }
        // Taken fragment by fragment: a short first fragment must not yield an
        // element that names memory beyond it.
        if (!appendSource(initialOffset)) {
            return false;
        }
        totalBytes = (initialOffset < totalBytes) ? totalBytes - initialOffset : 0;
    }

    // A partial last unit counts as a whole one: 1300 bytes in 512-byte units make 3. The run
    // length is later capped by left, so 3 units give 1300 bytes, not 1536.
    const ULONG64 units = (static_cast<ULONG64>(totalBytes) + unitBytes - 1) / unitBytes;
    // The mask has 64 bits: more units cannot be described, whatever the checks say.
    if (units > 64) {
        engineCheck("RaidQob::buildSglWithBbEntries: buildSglWithBbEntries: IO requires a larger bit mask!\n");
        return false;
    }

    ULONG64 left = totalBytes;
    ULONG bit = 0;
    while (bit < units && left > 0) {
        // The shift stays defined because units is at most 64 here.
        const bool marked = ((unitMask >> bit) & 1) != 0;
        ULONG run = 1;
        while (bit + run < units && (((unitMask >> (bit + run)) & 1) != 0) == marked) {
            ++run;
        }
        const ULONG64 runBytes = static_cast<ULONG64>(run) * unitBytes;
        const ULONG bytes = static_cast<ULONG>(runBytes < left ? runBytes : left);
        if (marked) {
            // The scratch buffer is reused from its start for every piece.
            ULONG rest = bytes;
            while (rest > 0) {
                const ULONG piece = min32(rest, kSglScratchBytes);
                if (builder.append(toAddress(gSglScratch), piece)) {
                    return false;
                }
                rest -= piece;
            }
            // The source moves past the replaced bytes too, so that the next unmarked run starts
            // at its own memory.
            cursor.skip(bytes);
        } else if (!appendSource(bytes)) {
            return false;
        }
        left -= bytes;
        bit += run;
    }
    void* end = builder.finish();
    if (words != nullptr) {
        *words = SglBuilder::wordsFrom(area, end);
    }
    return true;
}
