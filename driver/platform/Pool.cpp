/*
 * Serves memory from StorPort in normal operation and from a preassigned arena in the crash-dump
 * instance, adding each success to the owner's byte count. The arena is a cursor that only moves
 * forward, so setDumpArena has to supply it before the first allocatePool there.
 */
#include "platform/Pool.h"

#include "platform/DriverGlobals.h"

namespace {
DumpArena gDumpArena = {nullptr, 0};
}

DumpArena& dumpArena() { return gDumpArena; }

void setDumpArena(void* cursor, ULONG remainingBytes) {
    gDumpArena.cursor = static_cast<UCHAR*>(cursor);
    gDumpArena.remaining = remainingBytes;
}

void* allocatePool(PoolOwner* owner, ULONG size, ULONG tag) {
    if (size > 0xFFFFFFFCu) {
        return nullptr;  // rounding up would wrap to a tiny allocation
    }
    // Rounds up to 4 bytes: 10 becomes 12, and 12 stays 12.
    ULONG rounded = (size + 3u) & ~3u;
    if (isCrashdumpMode()) {
        // Objects with pointers, 64-bit fields and locks are carved from the arena: each
        // allocation starts on an 8-byte boundary, as pool does, whatever the sizes before it.
        const ULONG pad = static_cast<ULONG>((8u - (reinterpret_cast<ULONG_PTR>(gDumpArena.cursor) & 7u)) & 7u);
        // Subtracting the padding first avoids a sum that could wrap. With a cursor ending in 4,
        // pad is 4, so 20 remaining bytes just fit a request of 16.
        if (pad > gDumpArena.remaining || rounded > gDumpArena.remaining - pad) {
            return nullptr;
        }
        void* memory = gDumpArena.cursor + pad;
        gDumpArena.cursor += pad + rounded;
        gDumpArena.remaining -= pad + rounded;
        // The alignment padding uses up arena space but is not charged to the owner.
        owner->bytesAllocated += rounded;
        return memory;
    }
    if (tag == 0) {
        return nullptr;
    }
    void* memory = nullptr;
    if (StorPortAllocatePool(owner->hwDeviceExtension, rounded, tag, &memory) != STOR_STATUS_SUCCESS ||
        memory == nullptr) {
        return nullptr;
    }
    owner->bytesAllocated += rounded;
    return memory;
}

void* allocateContiguous(PoolOwner* owner, ULONG size) {
    PHYSICAL_ADDRESS lowest;
    lowest.QuadPart = 0;
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0x7FFFFFFF;
    PHYSICAL_ADDRESS boundary;
    boundary.QuadPart = 0;
    void* memory = nullptr;
    if (StorPortAllocateContiguousMemorySpecifyCacheNode(owner->hwDeviceExtension, size, lowest, highest, boundary,
                                                        MmCached, MM_ANY_NODE_OK, &memory) != STOR_STATUS_SUCCESS ||
        memory == nullptr) {
        return nullptr;
    }
    // Charged at the requested size, without the rounding allocatePool applies.
    owner->bytesAllocated += size;
    return memory;
}

void freePool(PoolOwner* owner, void* memory) {
    if (memory == nullptr || isCrashdumpMode()) {
        return;
    }
    StorPortFreePool(owner->hwDeviceExtension, memory);
}
