// Fixed-size blocks for objects taken and returned on the I/O path at up to
// DISPATCH_LEVEL: chunks of pool cut into equal blocks on a free list, grown
// by doubling, so a warm pool never calls the kernel allocator.
//
// A checked build's pools are checked: a block returned twice or not a block of
// the pool, a block returned with a queued DPC, a held spin lock or a waiter
// inside, and a pool destroyed with blocks still in use stop the system (the
// kernel's block verification, nt/blockverify.h); a free block is poisoned for
// the address sanitizer where the build has it.
#pragma once

#include "nt/storport.h"
#include "platform/Pool.h"
#include "platform/QueuedSpinLock.h"

class BlockPool {
public:
    static constexpr ULONG kMaxChunks = 8;

    struct Chunk {
        void* address;
        ULONG bytes;
    };

    BlockPool* init(PoolOwner* owner, ULONG blockSize, ULONG initialCount, ULONG alignmentShift);
    void grow(ULONG count);
    void* alloc();
    void free(void* block);
    template <class T>
    void freeAndClear(T*& block) {
        if (block != nullptr) {
            free(block);
        }
        block = nullptr;
    }
    STOR_SCATTER_GATHER_LIST* allocSgList(void* virtualAddress, ULONG length);
    void destroy();

    QueuedSpinLock lock;
    PoolOwner* owner;
    void* freeList;  // a free block's first 8 bytes link to the next
    ULONG blockSize;  // 0 when the requested size could not be rounded
    ULONG totalBlocks;
    ULONG alignmentShift;
    UCHAR contiguous;  // set by the creator after init for DMA-able chunks
    Chunk chunks[kMaxChunks];
    ULONG chunkCount;
    ULONG elementLimit;  // scatter/gather pools: elements a block can hold
    // How far an empty pool grows: a first growth that failed must not leave
    // doubling stuck at zero blocks.
    ULONG initialCount;
    ULONG blocksOut;  // taken and not yet returned
    UCHAR checked;    // set by init in checked builds

private:
    void pushBlock(void* block);
    ULONG returnFault(void* block) const;
    bool onFreeList(void* block) const;
};

// Appends one element per 4 KiB page touched by the buffer; false when the
// list would need more than elementLimit elements.
bool buildSgList(STOR_SCATTER_GATHER_LIST* list, ULONG elementLimit, void* virtualAddress, ULONG length);
