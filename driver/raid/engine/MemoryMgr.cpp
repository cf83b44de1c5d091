/*
 * Builds the page pools and a free list of RaidDev blocks from the cached start-up area, and
 * steers later allocations. Between beginRaidDevBlock and endRaidDevBlock the allocator's mode
 * sends memAlloc to the current block, so what a RaidDev allocates through it during construction
 * lands in that block; otherwise memAlloc draws on the cached area. There is one cursor, so only
 * one block can be open at a time.
 */
#include "raid/engine/MemoryMgr.h"

#include <new>
#include <string.h>

#include "raid/engine/Host.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/RaidQob.h"

// Mirrors the constructor's allocations, each rounded by itself as newCached does. An allocation
// added there has to be added here too, or the area comes out too small.
ULONG MemoryMgr::cachedBytes(ULONG maxRaidDevs) {
    return kMemoryPagePools * MemoryAllocator::roundedSize(sizeof(MemorySet)) +
           MemoryAllocator::roundedSize(sizeof(RaidDevBlockList)) +
           maxRaidDevs * MemoryAllocator::roundedSize(sizeof(RaidDevMemoryBlock));
}

MemoryMgr::MemoryMgr(RaidQob* owner)
    : engine(owner), pagePools{}, pageMapSize(0), freeBlocks(nullptr), blockCursor(nullptr), blockRemaining(0) {
    MemoryAllocator& memory = engine->memory;
    for (MemorySet*& pool : pagePools) {
        // A failed allocation leaves the slot null and construction goes on; complete() reports it
        // afterwards.
        void* place = memory.newCached(sizeof(MemorySet));
        if (place != nullptr) {
            memset(place, 0, sizeof(MemorySet));
            pool = static_cast<MemorySet*>(place);
            pool->manager = this;
        }
    }
    host::logPrint(4, "MemoryMgr::MemoryMgr: %lu RaidDev blocks of %lu bytes",
                   static_cast<unsigned long>(engine->initParms.maxRaidDevs),
                   static_cast<unsigned long>(kRaidDevBlockPayloadBytes));
    void* head = memory.newCached(sizeof(RaidDevBlockList));
    if (head == nullptr) {
        return;
    }
    freeBlocks = static_cast<RaidDevBlockList*>(head);
    freeBlocks->head = nullptr;
    for (ULONG i = 0; i < engine->initParms.maxRaidDevs; ++i) {
        void* place = memory.newCached(sizeof(RaidDevMemoryBlock));
        if (place == nullptr) {
            // Running short here only makes the free list shorter. complete() does not look at the
            // number of blocks; freeRaidDevBlocks tells how many there are.
            continue;
        }
        auto* block = new (place) RaidDevMemoryBlock;
        block->zero = 0;
        memset(block->payload, 0, sizeof(block->payload));
        block->next = freeBlocks->head;
        freeBlocks->head = block;
    }
}

bool MemoryMgr::complete() const {
    for (MemorySet* pool : pagePools) {
        if (pool == nullptr) {
            return false;
        }
    }
    return freeBlocks != nullptr;
}

ULONG MemoryMgr::freeRaidDevBlocks() const {
    ULONG count = 0;
    for (RaidDevMemoryBlock* b = freeBlocks != nullptr ? freeBlocks->head : nullptr; b != nullptr; b = b->next) {
        ++count;
    }
    return count;
}

void* MemoryMgr::memAlloc(RaidQob* engine, ULONG size) {
    MemoryAllocator& memory = engine->memory;
    if (memory.mode != MemoryAllocator::kModeRaidDevBlock) {
        return memory.newCached(size);
    }
    MemoryMgr* self = engine->memoryMgr;
    ULONG rounded = 0;
    // The negative case is tested before the cast, which would turn it into a huge budget.
    if (self == nullptr || !MemoryAllocator::roundSize(size, &rounded) || self->blockRemaining < 0 ||
        rounded > static_cast<ULONG>(self->blockRemaining)) {
        // Never past the block: the RaidDev under construction fails instead.
        if (engineGlobals().conditionalChecksForRelease != 0) {
            host::logPrint(2, "MemoryMgr::memAlloc: Out of space in RaidDevMemory!!!");
            qobAbort(kQobAbortEngineCheck);
        }
        return nullptr;
    }
    void* result = self->blockCursor;
    self->blockCursor += rounded;
    self->blockRemaining -= static_cast<LONG>(rounded);
    return result;
}

RaidDevMemoryBlock* MemoryMgr::takeRaidDevBlock() {
    if (freeBlocks == nullptr || freeBlocks->head == nullptr) {
        return nullptr;
    }
    RaidDevMemoryBlock* block = freeBlocks->head;
    freeBlocks->head = block->next;
    block->next = nullptr;
    return block;
}

void MemoryMgr::freeRaidDevBlock(RaidDevMemoryBlock* block) {
    if (block == nullptr || freeBlocks == nullptr) {
        return;
    }
    block->next = freeBlocks->head;
    freeBlocks->head = block;
}

void MemoryMgr::beginRaidDevBlock(RaidDevMemoryBlock* block, ULONG budget) {
    if (budget > kRaidDevBlockPayloadBytes) {
        budget = kRaidDevBlockPayloadBytes;
    }
    // A null block leaves a budget of 0 but still switches the mode, so allocations fail instead
    // of falling through to the cached area.
    blockCursor = block != nullptr ? block->payload : nullptr;
    blockRemaining = block != nullptr ? static_cast<LONG>(budget) : 0;
    engine->memory.mode = MemoryAllocator::kModeRaidDevBlock;
}

void MemoryMgr::endRaidDevBlock() {
    // Until this runs memAlloc keeps drawing on the block, so each beginRaidDevBlock needs this
    // call, also when the construction fails.
    engine->memory.mode = MemoryAllocator::kModeCached;
    blockCursor = nullptr;
    blockRemaining = 0;
}
