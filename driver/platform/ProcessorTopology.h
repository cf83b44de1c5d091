// The active processors grouped into core groups (processors of one module:
// a cluster of small cores, or the hardware threads of one large core), each
// group with its core type, and the I/O queue every processor submits on.
//
// On a hybrid processor the NVMe port driver wants each processor to submit
// on a queue whose interrupt arrives on a processor of the same kind, and the
// processors of one module to share one queue.
#pragma once

#include "nt/kernel.h"

enum CoreType : ULONG {
    CoreTypeUnknown = 0,
    CoreTypeBigCore = 1,
    CoreTypeSmallCore = 2,
    CoreTypeSmallOnSoc = 3,
};
const char* coreTypeName(ULONG coreType);

struct ProcessorRecord {
    ULONG64 reserved;  // all ones from construction
    ULONG64 processorIndex;  // system-wide active-processor index
    ULONG64 groupIndex;
    ULONG64 queue;  // interrupt message number (1 upwards); 0 = none
    UCHAR assigned;
};

struct CoreGroupRecord {
    ULONG64 key;  // index in enumeration order
    ProcessorRecord* firstProcessor;  // the group's processors are consecutive records
    ULONG64 processorCount;
    ULONG coreType;
};

class ProcessorTopology {
public:
    static constexpr ULONG kMaxGroups = 64;
    static constexpr ULONG kMaxProcessors = 64;

    ProcessorTopology();
    // Lists the active processors in index order; at most 64 are held.
    void enumerate();
    // Gives the value to the upper half of the first range, depth first from
    // the left, whose two ends hold the same entry; false when low is not below high.
    static bool fillRange(ULONG* table, ULONG value, ULONG low, ULONG high);

    CoreGroupRecord groups[kMaxGroups];
    ProcessorRecord processors[kMaxProcessors];
    ULONG64 groupCount;
    ULONG64 processorCount;
    // The processor-group-relative number of each record, for group affinities.
    PROCESSOR_NUMBER numbers[kMaxProcessors];
};

// Orders core-group records by the index of their first processor (for qsort).
int compareCoreGroups(const void* a, const void* b);

class CoreTypeMap {
public:
    static constexpr ULONG64 kMinQueueCount = 2;
    static constexpr ULONG64 kMaxQueueCount = 65;  // queue 0 and at most 64 I/O queues

    CoreTypeMap();
    // messages: the interrupt messages' processor affinities, message 0 first.
    void build(const GROUP_AFFINITY* messages, ULONG messageCount);
    void assignQueues();
    // After the controller granted fewer queues: forgets the queues at or above
    // the new count and assigns again.
    void lowerQueueCount(ULONG64 newCount);
    LONG64 findDonorGroup(ULONG coreType);
    void spreadQueues();
    void trace() const;

    // The submission queue of a processor by its system-wide index; queue 1
    // for an index the map does not hold.
    ULONG64 queueForProcessor(ULONG processorIndex) const;
    ULONG64 queueForCurrentProcessor() const;

    ProcessorTopology topology;
    CoreGroupRecord* groupView;
    ULONG64 groupViewCount;
    ProcessorRecord* processorView;
    ULONG64 processorViewCount;
    ULONG64 bigCoreCursor;
    ULONG64 otherCursor;
    ULONG64 queueCount;

private:
    ULONG64& cursorFor(ULONG coreType) { return coreType == CoreTypeBigCore ? bigCoreCursor : otherCursor; }
    bool groupHasAssigned(const CoreGroupRecord& group) const;
    bool groupAllAssigned(const CoreGroupRecord& group) const;
    void giveGroupQueue(CoreGroupRecord& group, ULONG64 queue);
};

// Whether the processor's brand string contains the text (case-sensitive).
bool cpuBrandContains(const char* text);
