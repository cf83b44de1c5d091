// The checked kernel's verification of a driver's own block pools (equal blocks
// cut from one allocation and recycled without the kernel's allocator): the
// driver reports each block it takes back and the pool's end, so the checks
// the kernel makes for freed pool apply to its blocks too. A breach stops the
// machine ("block pool", or the rule of the object found inside the block).
#pragma once

#include "nt/kernel.h"

// What the pool itself found about a block handed back.
constexpr ULONG HBX_BLOCK_OK = 0;
constexpr ULONG HBX_BLOCK_ALREADY_FREE = 1;  // it is on the pool's free list already
constexpr ULONG HBX_BLOCK_NOT_OF_POOL = 2;   // not a block boundary of any of the pool's chunks

// A block about to go back on the free list; the kernel also fails it when a queued DPC,
// a held spin lock or an object a thread waits on lies inside it.
void HbxVerifyBlockReturned(const void* pool, const void* block, ULONG bytes, ULONG fault);
// A pool about to give its chunks back while blocksOut of its blocks are still in use.
void HbxVerifyBlockPoolDestroyed(const void* pool, ULONG blocksOut, ULONG bytes);
