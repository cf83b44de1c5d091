// The memory a controller borrows from the host (Set Features Host Memory
// Buffer): contiguous chunks where possible, otherwise one pool buffer cut at
// its physical discontinuities, described by at most 256 descriptors.
#pragma once

#include "nvme/NvmeQueue.h"

struct HmbDescriptor {
    ULONG64 address;
    ULONG pages;
    ULONG reserved;
};
static_assert(sizeof(HmbDescriptor) == 16);

class HmbDescriptorList {
public:
    static constexpr ULONG kMaxDescriptors = 256;
    bool addChunk(ULONG pages);
    void freeChunks();
    void release();

    HmbDescriptor* page;  // the page-aligned 4 KiB inside pageBlock: one physical page
    void* pageBlock;
    PoolOwner* poolOwner;
    ULONG count;
    DmaAllocator* chunkAllocator;
    void** chunks;
    ULONG chunkCount;
    ULONG chunkCapacity;
};

class HostMemoryBuffer {
public:
    struct Description {
        UCHAR memoryReturn;
        ULONG pages;
        ULONG count;
        ULONG64 listPhysical;
    };
    HostMemoryBuffer(NvmePort* owner, PoolOwner* poolOwner);
    ~HostMemoryBuffer();
    bool allocate(ULONG minimum, ULONG preferred, Description* out);
    void describe(Description* out, UCHAR memoryReturn) const;
    void release();
    void freeFallback();
    // Forgets the buffer without giving it back: the controller may still use it. Returns the
    // bytes left behind.
    ULONG64 abandon();

    ContiguousDmaAllocator chunkAllocator;
    HmbDescriptorList list;
    PoolOwner* poolOwner;
    ULONG size;
    UCHAR allocated;
    // The controller took the buffer (Set Features answered success) and has been neither
    // told to stop using it nor reset since.
    UCHAR enabled;
    UCHAR* fallback;
    UCHAR on;
    ULONG maxPages;

private:
    ULONG allocateChunks(ULONG pages, ULONG depth);
};
