/*
 * Hands out memory from two fixed areas by moving a cursor towards each area's end. Both
 * allocation calls go through bump, which rounds the size, compares it with what is left and moves
 * the cursor only on success. setAreas has to run before the first allocation.
 */
#include "raid/engine/MemoryAllocator.h"

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

namespace {

void* bump(UCHAR** cursor, UCHAR* end, ULONG* used, ULONG size, const char* overrunMessage) {
    ULONG rounded = 0;
    // Compares the size with the bytes left instead of adding it to the cursor first, so no
    // pointer beyond the area is formed.
    const bool fits = MemoryAllocator::roundSize(size, &rounded) && *cursor != nullptr &&
                      rounded <= static_cast<ULONG_PTR>(end - *cursor);
    if (!fits) {
        if (engineGlobals().conditionalChecksForRelease != 0) {
            host::logPrint(2, "%s", overrunMessage);
            qobAbort(kQobAbortEngineCheck);
        }
        return nullptr;
    }
    void* result = *cursor;
    *cursor += rounded;
    *used += rounded;
    return result;
}

}  // namespace

bool MemoryAllocator::roundSize(ULONG size, ULONG* rounded) {
    // Above 0xFFFFFFF8 the rounding would wrap to a small value. An ordinary size such as 13
    // becomes 16.
    if (size > 0xFFFFFFFFu - (kBumpAlignment - 1)) {
        return false;
    }
    *rounded = (size + kBumpAlignment - 1) & ~(kBumpAlignment - 1);
    return true;
}

void MemoryAllocator::setAreas(UCHAR* cachedBase, ULONG cachedBytes, UCHAR* nonCachedBase, ULONG nonCachedBytes) {
    cachedCursor = cachedBase;
    cachedEnd = cachedBase != nullptr ? cachedBase + cachedBytes : nullptr;
    nonCachedCursor = nonCachedBase;
    nonCachedEnd = nonCachedBase != nullptr ? nonCachedBase + nonCachedBytes : nullptr;
    cachedUsed = 0;
    nonCachedUsed = 0;
    nonCachedWaste = 0;
}

void MemoryAllocator::closeAreas() {
    cachedCursor = cachedEnd;
    nonCachedCursor = nonCachedEnd;
}

void* MemoryAllocator::newCached(ULONG size) {
    return bump(&cachedCursor, cachedEnd, &cachedUsed, size, "MemoryAllocator::newCached: Out of cached memory!!!");
}

void* MemoryAllocator::newNonCached(ULONG size) {
    return bump(&nonCachedCursor, nonCachedEnd, &nonCachedUsed, size,
                "MemoryAllocator::newNonCached: Out of noncached memory!!!");
}
