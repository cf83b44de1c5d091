// The engine's allocation entry point: bump allocation from the cached area,
// or - while a RaidDev is being built - from that RaidDev's own memory block;
// the pool of those blocks; and the engine's three page pools.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobObject.h"

class RaidQob;
class MemorySet;

constexpr ULONG kRaidDevBlockPayloadBytes = 200544;
constexpr ULONG kMemoryPagePools = 3;
constexpr ULONG kNonCachedPagePool = 1;
constexpr ULONG kDramPagePool = 2;

// One RaidDev's memory: a header and a zeroed payload.
struct RaidDevMemoryBlock : QobObject {
    RaidDevMemoryBlock* next;
    ULONG64 zero;
    UCHAR payload[kRaidDevBlockPayloadBytes];
};
static_assert(sizeof(RaidDevMemoryBlock) == 24 + kRaidDevBlockPayloadBytes);

struct RaidDevBlockList {
    RaidDevMemoryBlock* head;
};

class MemoryMgr {
public:
    // Makes the page pools and one memory block per RaidDev slot, all from
    // the engine's cached area; a block that does not fit is left out.
    explicit MemoryMgr(RaidQob* engine);

    // The engine's general allocation (8-byte units): from the current
    // RaidDev block in RaidDev-block mode, else from the cached area. Null
    // when it does not fit.
    static void* memAlloc(RaidQob* engine, ULONG size);

    // The objects every MemoryMgr makes, as the engine's memory sizing
    // counts them.
    static ULONG cachedBytes(ULONG maxRaidDevs);

    // RaidDev-block mode: allocations go into the block, at most budget
    // bytes, until the mode ends.
    RaidDevMemoryBlock* takeRaidDevBlock();
    void freeRaidDevBlock(RaidDevMemoryBlock* block);
    void beginRaidDevBlock(RaidDevMemoryBlock* block, ULONG budget);
    void endRaidDevBlock();

    bool complete() const;
    ULONG freeRaidDevBlocks() const;

    RaidQob* engine;
    MemorySet* pagePools[kMemoryPagePools];
    ULONG64 pageMapSize;
    RaidDevBlockList* freeBlocks;
    UCHAR* blockCursor;
    LONG blockRemaining;
};
