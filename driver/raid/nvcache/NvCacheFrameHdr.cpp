/*
 * Keeps a cache frame's per-sector invalid mask and walks the frames for the wiper. The validity
 * methods turn an offset and a length into a mask pattern and read or change the low half of
 * word3, where a set bit means an invalid sector. The walk keeps all its state in the caller's
 * cursor: the scan moves through one frame's mask and stepFrame moves on to the next frame.
 */
#include "raid/nvcache/NvCacheFrameHdr.h"

#include "raid/nvcache/NvcChecks.h"

namespace {

// Offset and length are tested separately, so offset 12 with length 8 passes, and nvcSectorMask
// then cuts the range to sectors 12 to 15 (0xF000).
bool rangeInBounds(ULONG offset, ULONG length) {
    return offset < kNvcSectorsPerFrame && length <= kNvcSectorsPerFrame;
}

}  // namespace

bool NvCacheFrameHdr::allValid(ULONG offset, ULONG length) const {
    if (!rangeInBounds(offset, length)) {
        if (nvcChecksOn()) {
            host::logPrint(2, "NvCacheFrameHdr::allValid: allValid: lbaOffset or length out of bounds\n");
            nvcCheckFailed();
        }
        return false;
    }
    return (invalidMask() & nvcSectorMask(offset, length)) == 0;
}

ULONG NvCacheFrameHdr::getPerSectorValidity(ULONG offset, ULONG length) const {
    if (!rangeInBounds(offset, length)) {
        if (nvcChecksOn()) {
            host::logPrint(2, "NvCacheFrameHdr::getPerSectorValidity: getPerSectorValidity: lbaOffset or length out "
                              "of bounds\n");
            nvcCheckFailed();
        }
        return invalidMask();
    }
    return invalidMask() & ~nvcSectorMask(offset, length) & kInvalidMaskBits;
}

void NvCacheFrameHdr::resetPerSectorValidity(ULONG offset, ULONG length) {
    if (!rangeInBounds(offset, length)) {
        if (nvcChecksOn()) {
            host::logPrint(2, "NvCacheFrameHdr::resetPerSectorValidity: resetPerSectorValidity: lbaOffset or length "
                              "invalid\n");
            nvcCheckFailed();
        }
        return;
    }
    setInvalidMask(invalidMask() | nvcSectorMask(offset, length));
    // New invalid sectors need wiping again: nextFrameToWipe passes over a frame while this flag
    // is set.
    setInvalidWiped(false);
}

// Links, colour and list type stay as they are, since only the named state bits are cleared.
void NvCacheFrameHdr::makeFree(ULONG frame) {
    word0 &= ~(kInCleanArea | kBad | kDirty | kZeroFill);
    word1 &= ~(kDemoting | kInvalidWiped);
    word3 = kInvalidMaskBits;  // nothing valid, no active request
    segment = nvcFreeKey(frame);
}

// ---------------------------------------------------------------- wiper walk

namespace {

ULONG cursorFrame(const NvCacheFrameCursor& cursor) {
    return static_cast<ULONG>(cursor.current - cursor.frames);
}

// One frame on; false (and the walk over) once every usable frame was seen.
bool stepFrame(NvCacheFrameCursor& cursor) {
    // The count, not the position, ends the walk. With 4 usable frames and a start on frame 2 the
    // order is 2, 3, 0, 1, and the fourth step finds 3 + 1 >= 4.
    if (cursor.usableFrames == 0 || cursor.framesVisited + 1 >= cursor.usableFrames) {
        cursor.current = nullptr;
        return false;
    }
    ULONG next = cursorFrame(cursor) + 1;
    if (next >= cursor.usableFrames) {
        next = 0;
    }
    cursor.current = cursor.frames + next;
    cursor.sector = 0;
    ++cursor.framesVisited;
    return true;
}

}  // namespace

NvcSectorRun NvCacheFrameHdr::getNextInvalidSector(NvCacheFrameCursor& cursor) {
    if (cursor.current == nullptr) {
        return {0, 0};
    }
    if (cursor.sector > kNvcSectorsPerFrame) {
        if (nvcChecksOn()) {
            host::logPrint(2, "NvCacheFrameHdr::getNextInvalidSector: getNextInvalid: lbaOffset out of bounds\n");
            nvcCheckFailed();
        }
        cursor.sector = kNvcSectorsPerFrame;
        return {0, 0};
    }
    // With mask 0x00F0 and sector 0, first stops at 4 and end at 8, giving a run of 4 sectors. The
    // next call starts at 8, finds nothing and leaves the sector at 16.
    const ULONG mask = cursor.current->invalidMask();
    ULONG first = cursor.sector;
    while (first < kNvcSectorsPerFrame && (mask & (1u << first)) == 0) {
        ++first;
    }
    ULONG end = first;
    while (end < kNvcSectorsPerFrame && (mask & (1u << end)) != 0) {
        ++end;
    }
    cursor.sector = end;
    if (first == end) {
        return {0, 0};
    }
    const ULONG64 frameNba = cursor.frameBaseNba + static_cast<ULONG64>(kNvcSectorsPerFrame) * cursorFrame(cursor);
    return {frameNba + first, end - first};
}

NvcSectorRun NvCacheFrameHdr::nextInvalidRun(NvCacheFrameCursor& cursor) {
    NvcSectorRun run = getNextInvalidSector(cursor);
    while (run.sectors == 0) {
        if (cursor.current == nullptr || cursor.sector < kNvcSectorsPerFrame || !stepFrame(cursor)) {
            return {0, 0};
        }
        if ((cursor.current->invalidMask() & 1) == 0) {
            return {0, 0};
        }
        run = getNextInvalidSector(cursor);
    }
    return run;
}

NvCacheFrameHdr* NvCacheFrameHdr::nextFrameToWipe(NvCacheFrameCursor& cursor) {
    while (cursor.current != nullptr) {
        const ULONG from = cursor.sector < kNvcSectorsPerFrame ? cursor.sector : kNvcSectorsPerFrame;
        // Keeps only the sectors not yet passed: from sector 12 on the pattern is 0xF000, and at
        // 16 it is 0.
        const ULONG later = from < kNvcSectorsPerFrame ? (0xFFFFu << from) & 0xFFFFu : 0;
        if ((cursor.current->invalidMask() & later) != 0 && !cursor.current->invalidWiped()) {
            return cursor.current;
        }
        if (!stepFrame(cursor)) {
            return nullptr;
        }
    }
    return nullptr;
}
