#include "platform/BlockPool.h"

#include <string.h>

#include "platform/DriverGlobals.h"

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

    // A free block carries the list link, so it is never smaller than one.
    ULONG64 size = requestedBlockSize < sizeof(void*) ? sizeof(void*) : requestedBlockSize;
    ULONG64 rounded = 0;
    if (shift < 32) {
        ULONG64 alignment = 1ull << shift;
        rounded = (size + alignment - 1) & ~(alignment - 1);
    }
    blockSize = rounded <= 0xFFFFFFFFull ? static_cast<ULONG>(rounded) : 0;

    grow(initialBlocks);
    return this;
}

void BlockPool::pushBlock(void* block) {
    memcpy(block, &freeList, sizeof(freeList));
    freeList = block;
}

void BlockPool::grow(ULONG count) {
    if (chunkCount >= kMaxChunks || count == 0 || blockSize == 0) {
        return;
    }
    if (initialCount == 0) {
        initialCount = count;
    }
    ULONG64 alignment = 1ull << alignmentShift;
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
        grow(totalBlocks != 0 ? totalBlocks : initialCount);
    }
    void* block = freeList;
    if (block != nullptr) {
        memcpy(&freeList, block, sizeof(freeList));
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
    pushBlock(block);
    lock.release(&handle);
}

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

void BlockPool::destroy() {
    if (!isCrashdumpMode()) {
        for (ULONG i = 0; i < chunkCount; ++i) {
            Chunk& chunk = chunks[i];
            if (chunk.address == nullptr) {
                continue;
            }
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
}

bool buildSgList(STOR_SCATTER_GATHER_LIST* list, ULONG elementLimit, void* virtualAddress, ULONG length) {
    UCHAR* va = static_cast<UCHAR*>(virtualAddress);
    ULONG remaining = length;
    while (remaining != 0) {
        if (list->NumberOfElements >= elementLimit) {
            return false;
        }
        PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(va);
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
