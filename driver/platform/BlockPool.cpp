/*
 * Hands out fixed-size aligned blocks from a few large chunks, linking free blocks through their
 * own first bytes. alloc pops the list head and grows the pool when the list is empty; free pushes
 * the block back, and both hold the pool's lock. Memory returns to the system only in destroy.
 * Checked builds also mark and poison free blocks, and test each return against the chunks. The
 * scatter/gather helpers build page-wise lists inside such blocks.
 */
#include "platform/BlockPool.h"

#include <string.h>

#include "nt/blockverify.h"
#include "platform/DriverGlobals.h"

#if defined(__SANITIZE_ADDRESS__)
#define HBX_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HBX_POOL_ASAN 1
#endif
#endif
#if HBX_POOL_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

namespace {

#ifdef NDEBUG
constexpr UCHAR kCheckedBuild = 0;
#else
constexpr UCHAR kCheckedBuild = 1;
#endif

// A free block of a checked pool carries, after its link, a mark of the pool it is free in:
// a block returned with the mark is looked for on the free list (a second return).
constexpr ULONG kMarkOffset = sizeof(void*);
constexpr ULONG64 kFreeMark = 0xF8EEB10CF8EEB10Cull;

void poisonBlock(void* block, ULONG bytes, ULONG keep) {
#if HBX_POOL_ASAN
    if (bytes > keep) {
        __asan_poison_memory_region(static_cast<UCHAR*>(block) + keep, bytes - keep);
    }
#else
    (void)block;
    (void)bytes;
    (void)keep;
#endif
}

void unpoisonBlock(void* block, ULONG bytes) {
#if HBX_POOL_ASAN
    __asan_unpoison_memory_region(block, bytes);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace

// The first grow runs without the lock, so the pool must not be shared until this returns. A
// failed first allocation is not reported; alloc tries again later.
BlockPool* BlockPool::init(PoolOwner* poolOwner, ULONG requestedBlockSize, ULONG initialBlocks, ULONG shift) {
    lock.init();
    owner = poolOwner;
    freeList = nullptr;
    totalBlocks = 0;
    alignmentShift = shift;
    contiguous = 0;
    memset(chunks, 0, sizeof(chunks));
    chunkCount = 0;
    elementLimit = 0;
    initialCount = initialBlocks;
    blocksOut = 0;
    checked = kCheckedBuild;

    // A free block carries the list link, so it is never smaller than one.
    ULONG64 size = requestedBlockSize < sizeof(void*) ? sizeof(void*) : requestedBlockSize;
    ULONG64 rounded = 0;
    if (shift < 32) {
        ULONG64 alignment = 1ull << shift;
        // Rounds up to the alignment: 100 bytes with shift 6 become 128, so consecutive blocks all
        // stay aligned.
        rounded = (size + alignment - 1) & ~(alignment - 1);
    }
    // A size that does not fit becomes 0, which makes grow do nothing and alloc return null.
    blockSize = rounded <= 0xFFFFFFFFull ? static_cast<ULONG>(rounded) : 0;

    grow(initialBlocks);
    return this;
}

// Inline: every free on the I/O path goes through it.
__attribute__((always_inline)) inline void BlockPool::pushBlock(void* block) {
    memcpy(block, &freeList, sizeof(freeList));
    freeList = block;
    if (checked != 0) {
        ULONG keep = sizeof(void*);
        if (blockSize >= kMarkOffset + sizeof(kFreeMark)) {
            // Mixing in the pool's address makes the mark differ between pools. Link and mark stay
            // outside the poisoned range because alloc and onFreeList read them while the block is
            // free.
            ULONG64 mark = kFreeMark ^ reinterpret_cast<ULONG_PTR>(this);
            memcpy(static_cast<UCHAR*>(block) + kMarkOffset, &mark, sizeof(mark));
            keep = kMarkOffset + sizeof(mark);
        }
        poisonBlock(block, blockSize, keep);
    }
}

// A missing mark answers no without a walk. A matching one may be leftover caller data, so the
// list decides; blocks too small for a mark are always looked up.
bool BlockPool::onFreeList(void* block) const {
    if (blockSize >= kMarkOffset + sizeof(kFreeMark)) {
        ULONG64 mark = 0;
        memcpy(&mark, static_cast<UCHAR*>(block) + kMarkOffset, sizeof(mark));
        if (mark != (kFreeMark ^ reinterpret_cast<ULONG_PTR>(this))) {
            return false;
        }
    }
    for (void* at = freeList; at != nullptr; memcpy(&at, at, sizeof(at))) {
        if (at == block) {
            return true;
        }
    }
    return false;
}

// The address must fall on a block boundary inside a chunk before onFreeList may read from it.
// With 128-byte blocks, offset 256 passes and offset 192 does not.
ULONG BlockPool::returnFault(void* block) const {
    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(block);
    const ULONG64 alignment = 1ull << alignmentShift;
    for (ULONG i = 0; i < chunkCount; ++i) {
        const ULONG_PTR start = (reinterpret_cast<ULONG_PTR>(chunks[i].address) + (alignment - 1)) &
                                ~static_cast<ULONG_PTR>(alignment - 1);
        // Inverts grow's size formula: the extra alignment bytes are taken off before dividing.
        const ULONG64 count = (chunks[i].bytes - alignment) / blockSize;
        if (address >= start && address < start + count * blockSize && (address - start) % blockSize == 0) {
            return onFreeList(block) ? HBX_BLOCK_ALREADY_FREE : HBX_BLOCK_OK;
        }
    }
    return HBX_BLOCK_NOT_OF_POOL;
}

// Adds one chunk, or leaves the pool unchanged on failure. After init, the caller must hold the
// lock.
void BlockPool::grow(ULONG count) {
    if (chunkCount >= kMaxChunks || count == 0 || blockSize == 0) {
        return;
    }
    if (initialCount == 0) {
        initialCount = count;
    }
    ULONG64 alignment = 1ull << alignmentShift;
    // One extra alignment unit leaves room to move the first block up to an aligned address.
    ULONG64 bytes = static_cast<ULONG64>(count) * blockSize + alignment;
    if (bytes > 0xFFFFFFFFull) {
        return;  // the chunk size would wrap and the blocks overrun it
    }
    void* memory = contiguous != 0 ? allocateContiguous(owner, static_cast<ULONG>(bytes))
                                   : allocatePool(owner, static_cast<ULONG>(bytes), kBlockPoolTag);
    if (memory == nullptr) {
        return;
    }
    chunks[chunkCount].address = memory;
    chunks[chunkCount].bytes = static_cast<ULONG>(bytes);
    ++chunkCount;

    ULONG_PTR start = (reinterpret_cast<ULONG_PTR>(memory) + (alignment - 1)) & ~static_cast<ULONG_PTR>(alignment - 1);
    UCHAR* block = reinterpret_cast<UCHAR*>(start);
    for (ULONG i = 0; i < count; ++i, block += blockSize) {
        pushBlock(block);
        ++totalBlocks;
    }
}

void* BlockPool::alloc() {
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    if (freeList == nullptr) {
        // Each growth doubles the total: starting from 32 blocks, the next chunks hold 32, 64 and
        // 128, until kMaxChunks is reached.
        grow(totalBlocks != 0 ? totalBlocks : initialCount);
    }
    void* block = freeList;
    if (block != nullptr) {
        memcpy(&freeList, block, sizeof(freeList));
        ++blocksOut;
        if (checked != 0) {
            unpoisonBlock(block, blockSize);
            // Clears the mark so that returning this block is not taken for a second return; the
            // rest of the block is not initialised.
            memset(static_cast<UCHAR*>(block) + kMarkOffset, 0,
                   blockSize >= kMarkOffset + sizeof(kFreeMark) ? sizeof(kFreeMark) : 0);
        }
    }
    lock.release(&handle);
    return block;
}

void BlockPool::free(void* block) {
    if (block == nullptr) {
        return;
    }
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    if (checked != 0 && !isCrashdumpMode()) {
        // Must run before pushBlock, which would itself put the block on the free list.
        HbxVerifyBlockReturned(this, block, blockSize, returnFault(block));
    }
    pushBlock(block);
    --blocksOut;
    lock.release(&handle);
}

// The list occupies a pool block and goes back through free. elementLimit is 0 after init, so
// until it is set any nonzero length fails.
STOR_SCATTER_GATHER_LIST* BlockPool::allocSgList(void* virtualAddress, ULONG length) {
    auto* list = static_cast<STOR_SCATTER_GATHER_LIST*>(alloc());
    if (list == nullptr) {
        return nullptr;
    }
    list->NumberOfElements = 0;
    if (length == 0) {
        return list;
    }
    if (!buildSgList(list, elementLimit, virtualAddress, length)) {
        free(list);
        return nullptr;
    }
    return list;
}

// In crash-dump mode the memory is kept and only the bookkeeping is reset.
void BlockPool::destroy() {
    if (!isCrashdumpMode()) {
        if (checked != 0 && chunkCount != 0) {
            HbxVerifyBlockPoolDestroyed(this, blocksOut, blockSize);
        }
        for (ULONG i = 0; i < chunkCount; ++i) {
            Chunk& chunk = chunks[i];
            if (chunk.address == nullptr) {
                continue;
            }
            // The current flag picks the release routine for every chunk, so contiguous must not
            // change while chunks exist.
            if (contiguous != 0) {
                StorPortFreeContiguousMemorySpecifyCache(owner->hwDeviceExtension, chunk.address, chunk.bytes,
                                                         MmCached);
            } else {
                StorPortFreePool(owner->hwDeviceExtension, chunk.address);
            }
        }
    }
    // Forget the chunks: a later alloc must not hand out freed memory and a
    // second destroy must not free it again.
    memset(chunks, 0, sizeof(chunks));
    chunkCount = 0;
    freeList = nullptr;
    totalBlocks = 0;
    blocksOut = 0;
}

// Appends after the elements already counted, so the caller sets NumberOfElements first. On
// failure the list is left partly filled.
bool buildSgList(STOR_SCATTER_GATHER_LIST* list, ULONG elementLimit, void* virtualAddress, ULONG length) {
    UCHAR* va = static_cast<UCHAR*>(virtualAddress);
    ULONG remaining = length;
    while (remaining != 0) {
        if (list->NumberOfElements >= elementLimit) {
            return false;
        }
        PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(va);
        // Elements stop at page ends, since the next virtual page may lie elsewhere physically:
        // 10000 bytes from page offset 3840 give 256, 4096, 4096 and 1552.
        ULONG inPage = 4096u - static_cast<ULONG>(physical.QuadPart & 0xFFF);
        ULONG elementLength = remaining < inPage ? remaining : inPage;
        STOR_SCATTER_GATHER_ELEMENT& element = list->List[list->NumberOfElements];
        element.PhysicalAddress = physical;
        element.Length = elementLength;
        element.Reserved = reinterpret_cast<ULONG_PTR>(va);
        ++list->NumberOfElements;
        va += elementLength;
        remaining -= elementLength;
    }
    return true;
}
