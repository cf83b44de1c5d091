// The driver's one allocation wrapper: every byte is charged to an owner, and
// the crash-dump instance hands out the preserved dump arena instead of pool.
#pragma once

#include "nt/storport.h"

struct PoolOwner {
    ULONG bytesAllocated;  // rounded sizes; frees do not lower it
    void* hwDeviceExtension;
};

// Pool tags are four characters whose bytes spell the tag in memory order.
constexpr ULONG makePoolTag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}
constexpr ULONG kBlockPoolTag = makePoolTag("pool");

// The crash-dump instance's allocator state, set up by its platform context.
struct DumpArena {
    UCHAR* cursor;
    ULONG remaining;
};
DumpArena& dumpArena();
void setDumpArena(void* cursor, ULONG remainingBytes);

// Nonpaged pool rounded up to a multiple of 4 bytes; null on a zero tag (outside
// the crash-dump instance), on failure, or when the rounded size would wrap.
void* allocatePool(PoolOwner* owner, ULONG size, ULONG tag);

// Cached, physically contiguous memory below 2 GiB on any node.
void* allocateContiguous(PoolOwner* owner, ULONG size);

// Gives pool memory back; arena memory of the crash-dump instance never is.
void freePool(PoolOwner* owner, void* memory);
