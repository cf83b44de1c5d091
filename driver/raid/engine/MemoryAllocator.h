// Bump allocation from the engine's two start-up areas: the cached area for
// objects, the non-cached area for DMA buffers. Nothing is ever freed; once
// the engine has taken what it needs the areas are closed.
#pragma once

#include "nt/types.h"

constexpr ULONG kBumpAlignment = 8;

struct MemoryAllocator {
    ULONG mode;  // kModeCached, or kModeRaidDevBlock while a RaidDev is built
    UCHAR* cachedCursor;
    UCHAR* cachedEnd;
    UCHAR* nonCachedCursor;
    UCHAR* nonCachedEnd;
    ULONG cachedUsed;
    ULONG nonCachedUsed;
    ULONG nonCachedWaste;

    static constexpr ULONG kModeCached = 0;
    static constexpr ULONG kModeRaidDevBlock = 1;

    // Every bump allocation takes whole 8-byte units. False when the size
    // cannot be rounded within 32 bits.
    static bool roundSize(ULONG size, ULONG* rounded);
    // The same as a plain value: 0 when the size cannot be rounded.
    static ULONG roundedSize(ULONG size) {
        ULONG rounded = 0;
        roundSize(size, &rounded);
        return rounded;
    }

    // Both areas from their starts, nothing used; a null start gives an
    // empty area.
    void setAreas(UCHAR* cachedBase, ULONG cachedBytes, UCHAR* nonCachedBase, ULONG nonCachedBytes);
    // Nothing more fits in either area.
    void closeAreas();

    // The next size bytes of the area, or null when they do not fit: an
    // allocation never reaches past an area's end. With the conditional
    // checks on, an overrun is also reported and asserted.
    void* newCached(ULONG size);
    void* newNonCached(ULONG size);

    ULONG cachedLeft() const { return static_cast<ULONG>(cachedEnd - cachedCursor); }
    ULONG nonCachedLeft() const { return static_cast<ULONG>(nonCachedEnd - nonCachedCursor); }
};
