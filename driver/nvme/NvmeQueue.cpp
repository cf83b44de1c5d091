/*
 * Builds and runs the memory side of the controller's queues: DMA blocks, a processor-to-node
 * table, the rings with their command slots, and the set that owns the pairs. createQueuePair
 * takes two blocks from the allocator, places each queue object at the end of its own block and
 * appends it to a vector. A pushed command lives in a table slot whose index is its command
 * identifier, until a completion or abortSubmissions clears the slot. destroyQueues has to run
 * before the set is destroyed, because the destructor releases only the pointer arrays.
 */
#include "nvme/NvmeQueue.h"

#include <new>
#include <string.h>

#include "nt/storportext.h"
#include "nvme/NvmePort.h"
#include "platform/OsServices.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x02}};
constexpr ULONG kVectorTag = makePoolTag("vect");
constexpr ULONG kNumaTag = makePoolTag("numa");
// Bounds the node loops below, whatever highest node number is reported.
constexpr ULONG kMaxNumaNodes = 64;

// Rounds up to whole 4096-byte pages: 4096 stays 4096 and 4097 becomes 8192.
ULONG roundPage(ULONG64 bytes) { return static_cast<ULONG>((bytes + 4095) & ~4095ull); }
}  // namespace

// ---------------------------------------------------------------- allocators

ULONG ContiguousDmaAllocator::allocate(ULONG node, ULONG bytes, Block* out) {
    void* top = owner_->topAdapterExtension();
    PHYSICAL_ADDRESS low, high, boundary;
    low.QuadPart = 0;
    // All bits set means no upper address limit, and the zero boundary means the block may cross
    // any address multiple.
    high.QuadPart = -1;
    boundary.QuadPart = 0;
    void* p = nullptr;
    ULONG status =
        StorPortAllocateContiguousMemorySpecifyCacheNode(top, bytes, low, high, boundary, MmCached, node, &p);
    // The node is a preference. Only a shortage of memory leads to a second try on any node; other
    // errors are reported as they are.
    if (status == STOR_STATUS_INSUFFICIENT_RESOURCES) {
        status = StorPortAllocateContiguousMemorySpecifyCacheNode(top, bytes, low, high, boundary, MmCached,
                                                                  MM_ANY_NODE_OK, &p);
    }
    if (status != STOR_STATUS_SUCCESS || p == nullptr) {
        lastFailure = status;
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "ContiguousDmaAllocator: %u bytes on node %u failed 0x%x", bytes,
                  node, status);
        return 1;
    }
    out->virtualAddress = p;
    // The block is physically contiguous, so the address of its first byte describes all of it.
    out->physical = static_cast<ULONG64>(MmGetPhysicalAddress(p).QuadPart);
    return 0;
}

// The size and cache type must match the allocation, which is why destroyQueues computes the size
// again with blockBytes.
void ContiguousDmaAllocator::free(void* virtualAddress, ULONG bytes) {
    if (virtualAddress == nullptr) return;
    StorPortFreeContiguousMemorySpecifyCache(owner_->topAdapterExtension(), virtualAddress, bytes, MmCached);
}

// Hands out consecutive pieces and ignores the node. Both cursors advance by the same amount, so
// the region must be contiguous physically as well as virtually; whole-page sizes keep the
// alignment of the starting address.
ULONG DumpDmaAllocator::allocate(ULONG, ULONG bytes, Block* out) {
    out->virtualAddress = virtualCursor_;
    out->physical = physicalCursor_;
    virtualCursor_ += bytes;
    physicalCursor_ += bytes;
    return 0;
}

// ---------------------------------------------------------------- NUMA table

NumaProcessorTable::NumaProcessorTable(NvmePort* port) : owner(port), entries(nullptr), count(0) {
    // The table stays empty, so nodeOf answers 0 for every index. The same holds after each early
    // return below.
    if (isCrashdumpMode()) return;
    // Every processor StorPort places on a node, node by node: the queue of a processor is
    // allocated on its node.
    void* top = port->topAdapterExtension();
    ULONG highest = 0;
    if (StorPortExtendedFunction(ExtFunctionGetHighestNodeNumber, top, reinterpret_cast<ULONG_PTR>(&highest), 0, 0) !=
        STOR_STATUS_SUCCESS) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "NumaProcessorTable: no highest node");
        return;
    }
    if (highest >= kMaxNumaNodes) highest = kMaxNumaNodes - 1;
    auto nodeAffinity = [top](ULONG node, GROUP_AFFINITY* affinity) {
        memset(affinity, 0, sizeof *affinity);
        return StorPortExtendedFunction(ExtFunctionGetNodeAffinity, top, node, reinterpret_cast<ULONG_PTR>(affinity),
                                        0) == STOR_STATUS_SUCCESS;
    };
    // First pass: count the processors to size the array. The second pass asks for the affinities
    // again and fills it.
    ULONG processors = 0;
    for (ULONG node = 0; node <= highest; ++node) {
        GROUP_AFFINITY affinity;
        if (!nodeAffinity(node, &affinity)) continue;
        for (ULONG bit = 0; bit < 64; ++bit) processors += (affinity.Mask >> bit) & 1;
    }
    if (processors == 0) return;
    // The count and the ordinals are USHORT, so the table stops at 65535 entries.
    if (processors > 0xFFFF) processors = 0xFFFF;
    entries = static_cast<NumaEntry*>(allocatePool(port->poolOwner(), processors * sizeof(NumaEntry), kNumaTag));
    if (entries == nullptr) return;
    memset(entries, 0, processors * sizeof(NumaEntry));
    ULONG n = 0;
    // The bound on n keeps the fill inside the array even if the second query reports more
    // processors than the first.
    for (ULONG node = 0; node <= highest && n < processors; ++node) {
        GROUP_AFFINITY affinity;
        if (!nodeAffinity(node, &affinity)) continue;
        for (ULONG bit = 0; bit < 64 && n < processors; ++bit) {
            if (((affinity.Mask >> bit) & 1) == 0) continue;
            // The ordinal is the position in node order, not the processor's bit number. With
            // masks 0x5 on node 0 and 0x3 on node 1, ordinals 0 and 1 lie on node 0, and 2 and 3
            // on node 1.
            entries[n] = NumaEntry{static_cast<USHORT>(n), node, affinity.Group};
            ++n;
        }
    }
    count = static_cast<USHORT>(n);
}

NumaProcessorTable::~NumaProcessorTable() {
    if (entries != nullptr) freePool(owner->poolOwner(), entries);
}

// ---------------------------------------------------------------- queues

ULONG NvmeCompletionQueue::blockBytes(ULONG entries) {
    return roundPage(16ull * entries + sizeof(NvmeCompletionQueue));
}

ULONG NvmeSubmissionQueue::blockBytes(ULONG entries) {
    // 72 is a 64-byte ring entry plus an 8-byte table pointer. 1024 entries take 73728 bytes, and
    // the queue object pushes the total into a further page.
    return roundPage(72ull * entries + sizeof(NvmeSubmissionQueue));
}

// The controller writes phase 1 on its first pass through a ring, so zeroed entries with oldPhase
// 0 read as not yet filled. Clearing only one of the two would make stale entries look new.
void NvmeCompletionQueue::restart() {
    memset(ring, 0, 16ull * entries);
    head = 0;
    oldPhase = 0;
}

bool NvmeCompletionQueue::hasNew() const {
    const volatile NvmeCqe* e = &ring[head];
    return (e->status & 1) != oldPhase;
}

void NvmeSubmissionQueue::restart(NvmeCompletionQueue* cq) {
    memset(ring, 0, 64ull * entries);
    memset(table, 0, sizeof(NvmeCommand*) * entries);
    lastId = 0;
    reportedHead = 0;
    tail = 0;
    // Every slot free is also what idle() tests for.
    freeSlots = static_cast<LONG>(entries);
    completionQueue = cq;
}

// One ring entry stays unused so that a full ring differs from an empty one. The second comparison
// covers the wrap: with 4 entries, tail 3 and reported head 0, next is 4, but 3 - 4 + 1 is 0 and
// matches. The freeSlots test is separate because quarantined identifiers hold slots without
// holding ring entries.
bool NvmeSubmissionQueue::full() const {
    USHORT next = static_cast<USHORT>(tail + 1);
    return next == reportedHead || static_cast<USHORT>(tail - entries + 1) == reportedHead || freeSlots <= 0;
}

// Takes no lock, so callers must serialize pushes to one queue. It does not ring the doorbell
// either; the caller gets the new tail for that.
ULONG NvmeSubmissionQueue::push(NvmeCommand* command, USHORT* newTail) {
    if (full()) return 1;
    ULONG slot = lastId;
    bool found = false;
    for (ULONG i = 0; i < entries; ++i) {
        // The search starts after the last identifier used, which puts off reusing a recent one.
        // With 4 entries and lastId 3 it tries 0, 1, 2, 3.
        slot = (slot + 1) % entries;
        if (table[slot] == nullptr) {
            found = true;
            break;
        }
    }
    if (!found) return 1;
    table[slot] = command;
    InterlockedDecrement(&freeSlots);
    lastId = static_cast<USHORT>(slot);
    // The identifier must be set before the copy below, since the controller reads the ring entry
    // and not the command.
    command->primary.entry.setCid(static_cast<USHORT>(slot));
    memcpy(&ring[tail], &command->primary.entry, sizeof(NvmeSqe));
    tail = static_cast<USHORT>((tail + 1) % entries);
    *newTail = tail;
    return 0;
}

template <class T>
bool QueueVector<T>::append(T* item) {
    if (count == capacity) {
        if (fixed) return false;
        // Capacity grows 1, 2, 4, 8. The old array is freed only after the copy, so a failed
        // allocation leaves the vector unchanged.
        ULONG next = capacity ? capacity * 2 : 1;
        auto** grown = static_cast<T**>(allocatePool(poolOwner, next * sizeof(T*), kVectorTag));
        if (grown == nullptr) return false;
        if (items != nullptr) {
            memcpy(grown, items, count * sizeof(T*));
            freePool(poolOwner, items);
        }
        items = grown;
        capacity = next;
    }
    items[count++] = item;
    return true;
}

// Frees the pointer array but not the queues it points to. A fixed array is a member of the queue
// set and is not pool memory.
template <class T>
void QueueVector<T>::release() {
    if (!fixed && items != nullptr) freePool(poolOwner, items);
    items = nullptr;
    count = capacity = 0;
}

// ---------------------------------------------------------------- queue set

NvmeQueueSet::NvmeQueueSet(NvmePort* port, PoolOwner* pool, volatile UCHAR* registers, ULONG dstrd,
                           DmaAllocator* dma)
    : owner(port),
      numa(port),
      cqs{nullptr, 0, 0, pool, 0},
      sqs{nullptr, 0, 0, pool, 0},
      pairCount(1),
      requestedCount(1),
      ioQueueDepth(1024),
      fixedCqs{nullptr, nullptr},
      fixedSqs{nullptr, nullptr},
      allocator(dma),
      doorbellBase(registers + 0x1000),
      doorbellStrideExponent(dstrd),
      lastFailure(0),
      droppedEntries(0) {
    // The dump instance uses the two-element member arrays, room for the admin pair and one I/O
    // pair, and so needs no pool for its vectors.
    if (isCrashdumpMode()) {
        cqs.items = fixedCqs;
        cqs.capacity = 2;
        cqs.fixed = 1;
        sqs.items = fixedSqs;
        sqs.capacity = 2;
        sqs.fixed = 1;
        return;
    }
    // One I/O pair per listed processor plus the admin pair; with an empty table that is still one
    // of each.
    USHORT pairs = static_cast<USHORT>(numa.count + 1);
    if (pairs < 2) pairs = 2;
    pairCount = requestedCount = pairs;
}

NvmeQueueSet::~NvmeQueueSet() {
    cqs.release();
    sqs.release();
}

// Returns 1 only when a block cannot be allocated; lastFailure tells which step failed.
ULONG NvmeQueueSet::createQueuePair(USHORT id, ULONG node, ULONG sEntries, ULONG cEntries) {
    ULONG stride = 4u << doorbellStrideExponent;
    DmaAllocator::Block block;
    ULONG bytes = NvmeCompletionQueue::blockBytes(cEntries);
    if (allocator->allocate(node, bytes, &block) != 0) {
        lastFailure = 0x301;
        return 1;
    }
    // The object takes the last bytes, so the ring starts exactly at the start of the block.
    // destroyQueues relies on this when it passes the ring pointer to free.
    auto* objectAt = static_cast<UCHAR*>(block.virtualAddress) + bytes - sizeof(NvmeCompletionQueue);
    auto* cq = new (objectAt) NvmeCompletionQueue();
    cq->ring = static_cast<NvmeCqe*>(block.virtualAddress);
    cq->ringAgain = cq->ring;
    cq->entries = cEntries;
    cq->id = id;
    cq->physical = block.physical;
    // Doorbells alternate, submission tail then completion head. With stride exponent 0, queue 1
    // has its tail at register offset 0x1008 and its head at 0x100C.
    cq->headDoorbell = reinterpret_cast<volatile ULONG*>(doorbellBase + (2ull * id + 1) * stride);
    cq->lock.init();
    cq->restart();
    if (!cqs.append(cq)) {
        lastFailure = 0x302;
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "createQueuePair %u: completion queue vector is full", id);
    }
    bytes = NvmeSubmissionQueue::blockBytes(sEntries);
    if (allocator->allocate(node, bytes, &block) != 0) {
        // The completion queue stays in its vector here, so the two counts differ. flushAll then
        // declines to run, while destroyQueues handles each vector separately.
        lastFailure = 0x303;
        return 1;
    }
    objectAt = static_cast<UCHAR*>(block.virtualAddress) + bytes - sizeof(NvmeSubmissionQueue);
    auto* sq = new (objectAt) NvmeSubmissionQueue();
    sq->ring = static_cast<NvmeSqe*>(block.virtualAddress);
    sq->ringAgain = sq->ring;
    sq->entries = sEntries;
    sq->id = id;
    sq->physical = block.physical;
    sq->tailDoorbell = reinterpret_cast<volatile ULONG*>(doorbellBase + 2ull * id * stride);
    sq->reserved[0] = sq->reserved[1] = 0;
    sq->table = reinterpret_cast<NvmeCommand**>(static_cast<UCHAR*>(block.virtualAddress) + 64ull * sEntries);
    // Must follow the ring, table and entries assignments, because restart clears memory through
    // them.
    sq->restart(cq);
    if (!sqs.append(sq)) {
        lastFailure = 0x304;
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "createQueuePair %u: submission queue vector is full", id);
    }
    return 0;
}

void NvmeQueueSet::drainCompletions(NvmeCompletionQueue* cq) { owner->reapCompletions(cq); }

void NvmeQueueSet::abortSubmissions(NvmeSubmissionQueue* sq) {
    for (ULONG id = 0; id < sq->entries; ++id) {
        NvmeCommand* command = sq->table[id];
        if (command == nullptr) continue;
        sq->reportedHead = 0;
        // The slot is emptied before completeCommand runs, so the command is no longer reachable
        // through its identifier when its completion is handled.
        sq->table[id] = nullptr;
        InterlockedIncrement(&sq->freeSlots);
        // The marker is not a real pointer. Its slot is freed, but there is no command to
        // complete.
        if (command == kQuarantinedSlot) continue;
        NvmeCqe entry;
        memset(&entry, 0, sizeof entry);
        entry.cid = static_cast<USHORT>(id);
        // Bit 0 of the status field is the phase, so the code starts at bit 1: 0x0010 shifted
        // right by one is status code 8.
        entry.status = 0x0010;  // aborted due to SQ deletion
        owner->completeCommand(command, &entry);
    }
}

void NvmeQueueSet::flushAll() {
    // The loop pairs the vectors by index, which only works when both have the same length.
    if (cqs.count != sqs.count) {
        lastFailure = 0x401;
        return;
    }
    for (ULONG i = 0; i < cqs.count; ++i) {
        KLOCK_QUEUE_HANDLE handle;
        cqs.items[i]->lock.acquire(&handle);
        // Draining comes first so that commands the controller has finished keep their real
        // status; only the rest are aborted. Both steps run under the completion queue's lock, so
        // completion handling must not acquire it again.
        drainCompletions(cqs.items[i]);
        abortSubmissions(sqs.items[i]);
        cqs.items[i]->lock.release(&handle);
    }
}

// Unlike flushAll this takes no queue lock, so nothing else may be using the queues during the
// call.
ULONG64 NvmeQueueSet::destroyQueues(bool giveBack) {
    for (ULONG i = 0; i < cqs.count; ++i) drainCompletions(cqs.items[i]);
    for (ULONG i = 0; i < sqs.count; ++i) abortSubmissions(sqs.items[i]);
    ULONG64 kept = 0;
    for (ULONG i = 0; i < cqs.count; ++i) {
        NvmeCompletionQueue* cq = cqs.items[i];
        // The size and block address are read before the destructor call, because the object lies
        // inside the block about to be freed.
        ULONG bytes = NvmeCompletionQueue::blockBytes(cq->entries);
        void* block = cq->ring;
        cq->~NvmeCompletionQueue();
        if (giveBack) allocator->free(block, bytes);
        else kept += bytes;
    }
    for (ULONG i = 0; i < sqs.count; ++i) {
        NvmeSubmissionQueue* sq = sqs.items[i];
        ULONG bytes = NvmeSubmissionQueue::blockBytes(sq->entries);
        void* block = sq->ring;
        sq->~NvmeSubmissionQueue();
        if (giveBack) allocator->free(block, bytes);
        else kept += bytes;
    }
    // Only the counts are reset. The pointer arrays keep their capacity, so createQueuePair can
    // fill the set again.
    cqs.count = 0;
    sqs.count = 0;
    return kept;
}
