// Queue memory of one controller: the admin pair and the I/O pairs, each queue
// one block of DMA memory (ring first, then for a submission queue its
// command table, the queue object in the last bytes), and the allocators that
// provide the blocks in normal operation and in the crash-dump instance.
#pragma once

#include "nt/storport.h"
#include "nvme/NvmeCommand.h"
#include "platform/Pool.h"
#include "platform/QueuedSpinLock.h"

class NvmePort;

class DmaAllocator {
public:
    struct Block {
        void* virtualAddress;
        ULONG64 physical;
    };
    virtual ~DmaAllocator() = default;
    // 0 on success, 1 on failure.
    virtual ULONG allocate(ULONG node, ULONG bytes, Block* out) = 0;
    virtual void free(void* virtualAddress, ULONG bytes) = 0;
};

class ContiguousDmaAllocator : public DmaAllocator {
public:
    explicit ContiguousDmaAllocator(NvmePort* owner) : owner_(owner), lastFailure(0) {}
    ULONG allocate(ULONG node, ULONG bytes, Block* out) override;
    void free(void* virtualAddress, ULONG bytes) override;

private:
    NvmePort* owner_;

public:
    ULONG lastFailure;
};

// The crash-dump instance carves the dump region; nothing is ever given back.
class DumpDmaAllocator : public DmaAllocator {
public:
    DumpDmaAllocator(UCHAR* virtualCursor, ULONG64 physicalCursor)
        : virtualCursor_(virtualCursor), physicalCursor_(physicalCursor) {}
    ULONG allocate(ULONG node, ULONG bytes, Block* out) override;
    void free(void*, ULONG) override {}

private:
    UCHAR* virtualCursor_;
    ULONG64 physicalCursor_;
};

struct NumaEntry {
    USHORT ordinal;
    ULONG node;
    USHORT group;
};

class NumaProcessorTable {
public:
    explicit NumaProcessorTable(NvmePort* owner);
    ~NumaProcessorTable();
    ULONG nodeOf(ULONG index) const { return index < count ? entries[index].node : 0; }

    NvmePort* owner;
    NumaEntry* entries;
    USHORT count;
};

class NvmeQueue {
public:
    virtual ~NvmeQueue() = default;
    virtual ULONG entryCount() const = 0;
};

class NvmeCompletionQueue : public NvmeQueue {
public:
    ULONG entryCount() const override { return entries; }
    void restart();
    // The entry at the head carries a phase different from the old one: it is new.
    bool hasNew() const;
    static ULONG blockBytes(ULONG entries);

    NvmeCqe* ring;
    ULONG entries;
    USHORT id;
    ULONG64 physical;
    volatile ULONG* headDoorbell;
    QueuedSpinLock lock;
    NvmeCqe* ringAgain;
    USHORT head;
    UCHAR oldPhase;
};

// A quarantined command identifier: its command timed out, and a late completion
// for it must find nothing to complete while the identifier is not handed out again.
inline NvmeCommand* const kQuarantinedSlot = reinterpret_cast<NvmeCommand*>(static_cast<ULONG_PTR>(1));

class NvmeSubmissionQueue : public NvmeQueue {
public:
    ULONG entryCount() const override { return entries; }
    void restart(NvmeCompletionQueue* cq);
    // 0 and the new tail, or 1 when full (nothing changed).
    ULONG push(NvmeCommand* command, USHORT* newTail);
    bool full() const;
    // Outstanding: a slot holds a command (or a quarantined identifier).
    bool idle() const { return freeSlots == static_cast<LONG>(entries); }
    static ULONG blockBytes(ULONG entries);

    NvmeSqe* ring;
    ULONG entries;
    USHORT id;
    ULONG64 physical;
    volatile ULONG* tailDoorbell;
    ULONG reserved[2];
    NvmeCompletionQueue* completionQueue;
    NvmeCommand** table;
    NvmeSqe* ringAgain;
    USHORT lastId;
    volatile LONG freeSlots;
    USHORT reportedHead;
    USHORT tail;
};

template <class T>
struct QueueVector {
    T** items;
    ULONG count;
    ULONG capacity;
    PoolOwner* poolOwner;
    UCHAR fixed;
    bool append(T* item);
    void release();
};

class NvmeQueueSet {
public:
    NvmeQueueSet(NvmePort* owner, PoolOwner* poolOwner, volatile UCHAR* registers, ULONG dstrd,
                 DmaAllocator* allocator);
    ~NvmeQueueSet();

    ULONG createQueuePair(USHORT id, ULONG node, ULONG submissionEntries, ULONG completionEntries);
    void drainCompletions(NvmeCompletionQueue* cq);
    void abortSubmissions(NvmeSubmissionQueue* sq);
    void flushAll();
    // Drains and aborts every pair and drops them; their memory is given back only when
    // giveBack is set (a controller that may still use it keeps it). Returns the bytes kept.
    ULONG64 destroyQueues(bool giveBack = true);
    NvmeCompletionQueue* cq(ULONG index) const { return index < cqs.count ? cqs.items[index] : nullptr; }
    NvmeSubmissionQueue* sq(ULONG index) const { return index < sqs.count ? sqs.items[index] : nullptr; }
    // The submission queue a completion entry names, or null for an identifier beyond the set.
    NvmeSubmissionQueue* sqForEntry(const NvmeCqe& entry) const { return sq(entry.sqid); }

    NvmePort* owner;
    NumaProcessorTable numa;
    QueueVector<NvmeCompletionQueue> cqs;
    QueueVector<NvmeSubmissionQueue> sqs;
    USHORT pairCount;
    USHORT requestedCount;
    ULONG ioQueueDepth;
    NvmeCompletionQueue* fixedCqs[2];
    NvmeSubmissionQueue* fixedSqs[2];
    DmaAllocator* allocator;
    volatile UCHAR* doorbellBase;
    ULONG doorbellStrideExponent;
    ULONG lastFailure;
    ULONG64 droppedEntries;  // completion entries naming no queue or no live command
};
