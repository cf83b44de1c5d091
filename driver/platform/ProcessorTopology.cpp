/*
 * Sorts the active processors into runs that share a module, gives each run a core type, and works
 * out the I/O queue each processor submits on. CoreTypeMap::build drives it: the topology fills
 * the records, the interrupt affinities give some processors a queue directly, and assignQueues
 * fills the gaps from the module, from spare queues or from a donor group of the same core type.
 * The views point into the map's own topology member, so a copied map would still work on the
 * original's records. Until build has run, lookups answer queue 1.
 */
#include "platform/ProcessorTopology.h"

#include <string.h>

#include "platform/TraceLogger.h"

namespace {

// {5B0E2A31-7C4D-4E8B-9F21-3A6D8C1E4F73}
constexpr GUID kTraceGuid = {0x5b0e2a31, 0x7c4d, 0x4e8b, {0x9f, 0x21, 0x3a, 0x6d, 0x8c, 0x1e, 0x4f, 0x73}};
constexpr UCHAR kLevelError = 2;
constexpr UCHAR kLevelInfo = 4;
constexpr UCHAR kLevelVerbose = 5;

// Room for one relationship record with a single group mask, the only mask enumerate reads.
constexpr ULONG kRelationBufferBytes = 80;

// An empty needle matches at once. Adding n to i, rather than subtracting it from h, keeps the
// unsigned bound from wrapping when the needle is longer than the haystack.
bool textContains(const char* haystack, const char* needle) {
    const size_t h = strlen(haystack);
    const size_t n = strlen(needle);
    for (size_t i = 0; i + n <= h; ++i) {
        if (memcmp(haystack + i, needle, n) == 0) return true;
    }
    return false;
}

}  // namespace

const char* coreTypeName(ULONG coreType) {
    switch (coreType) {
    case CoreTypeBigCore:
        return "BigCore";
    case CoreTypeSmallCore:
        return "SmallCore";
    case CoreTypeSmallOnSoc:
        return "SmallOnSoc";
    default:
        return "Unknown";
    }
}

// ---------------------------------------------------------------- ProcessorTopology

ProcessorTopology::ProcessorTopology() {
    memset(groups, 0, sizeof(groups));
    memset(processors, 0, sizeof(processors));
    memset(numbers, 0, sizeof(numbers));
    for (ProcessorRecord& p : processors) p.reserved = ~0ull;
    groupCount = 0;
    processorCount = 0;
}

// Each processor's module is compared only with that of the processor before it. Module masks 0x3,
// 0x3, 0xC, 0xC and then four times 0xF0 give groups 0, 1 and 2 with 2, 2 and 4 processors. This
// relies on the processors of a module having adjacent indexes; otherwise one module would become
// several groups.
void ProcessorTopology::enumerate() {
    ULONG active = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
    if (active > kMaxProcessors) {
        traceLine(kLevelError, kTraceGuid, 1, "ProcessorTopology::enumerate: %u processors, keeping the first %u",
                  active, kMaxProcessors);
        // Processors past the limit get no record; queueForProcessor answers queue 1 for them.
        active = kMaxProcessors;
    }
    processorCount = 0;
    groupCount = 0;

    KAFFINITY previousMask = 0;
    USHORT previousGroup = 0;
    alignas(8) UCHAR buffer[kRelationBufferBytes];
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer);

    for (ULONG index = 0; index < active; ++index) {
        PROCESSOR_NUMBER number{};
        NTSTATUS status = KeGetProcessorNumberFromIndex(index, &number);
        if (!NT_SUCCESS(status)) {
            traceLine(kLevelError, kTraceGuid, 2, "ProcessorTopology::enumerate: no number for processor %u (%x)",
                      index, static_cast<ULONG>(status));
        }

        // Cleared so that a failed query reads as efficiency class 0, not as the answer left by
        // the previous query.
        memset(buffer, 0, sizeof(buffer));
        ULONG length = sizeof(buffer);
        status = KeQueryLogicalProcessorRelationship(&number, RelationProcessorCore, info, &length);
        if (!NT_SUCCESS(status)) {
            traceLine(kLevelError, kTraceGuid, 3, "ProcessorTopology::enumerate: core query of %u failed (%x)", index,
                      static_cast<ULONG>(status));
        }
        // Saved now because the module query below reuses the buffer.
        const UCHAR efficiencyClass = info->Processor.EfficiencyClass;

        memset(buffer, 0, sizeof(buffer));
        length = sizeof(buffer);
        status = KeQueryLogicalProcessorRelationship(&number, RelationProcessorModule, info, &length);
        if (!NT_SUCCESS(status)) {
            traceLine(kLevelError, kTraceGuid, 4, "ProcessorTopology::enumerate: module query of %u failed (%x)",
                      index, static_cast<ULONG>(status));
        }
        const KAFFINITY moduleMask = info->Processor.GroupMask[0].Mask;
        const USHORT moduleGroup = info->Processor.GroupMask[0].Group;

        // A module never spans processor groups, so equal masks in different
        // groups are different modules.
        if (index == 0 || moduleMask != previousMask || moduleGroup != previousGroup) {
            // Stays inside the array: a processor opens at most one group, and both limits are 64.
            CoreGroupRecord& group = groups[groupCount];
            group.key = groupCount;
            group.firstProcessor = &processors[index];
            group.processorCount = 0;
            // The class of the group's first processor decides for the whole group. Class 0 counts
            // as small only until the check after the loop.
            group.coreType = efficiencyClass != 0 ? CoreTypeBigCore : CoreTypeSmallCore;
            ++groupCount;
        }
        previousMask = moduleMask;
        previousGroup = moduleGroup;

        ProcessorRecord& record = processors[index];
        record.processorIndex = index;
        // Index 0 always opens a group, so groupCount is at least 1 here.
        record.groupIndex = groupCount - 1;
        // Old assignments must go when the topology is listed again, since assignQueues trusts a
        // set assigned flag to mean a queue of 1 or higher.
        record.queue = 0;
        record.assigned = 0;
        numbers[index] = number;
        ++groups[groupCount - 1].processorCount;
        ++processorCount;
    }

    bool allSmall = groupCount != 0;
    for (ULONG64 g = 0; g < groupCount; ++g) allSmall = allSmall && groups[g].coreType == CoreTypeSmallCore;
    if (allSmall) {
        // Cores that all report efficiency class 0 are not a hybrid processor.
        for (ULONG64 g = 0; g < groupCount; ++g) groups[g].coreType = CoreTypeBigCore;
    }
}

// Each successful call splits one range. From {0,0,0,0} with bounds 0 and 3, the value 5 gives
// {0,0,5,5}; then 6 gives {0,6,5,5}, because the ends differ and the left half is tried first;
// then 7 gives {0,6,5,7}. A fourth call with a new value finds no range with equal ends and
// returns false.
bool ProcessorTopology::fillRange(ULONG* table, ULONG value, ULONG low, ULONG high) {
    if (low >= high) return false;
    while (table[low] != table[high]) {
        const ULONG mid = low + (high - low) / 2;
        if (fillRange(table, value, low, mid)) return true;
        if (mid + 1 >= high) return false;
        low = mid + 1;
    }
    const ULONG mid = low + (high - low) / 2;
    for (ULONG i = mid + 1; i <= high; ++i) table[i] = value;
    return true;
}

// Compares instead of subtracting, as a 64-bit difference may not fit the int result. A group
// without a first processor sorts as index 0.
int compareCoreGroups(const void* a, const void* b) {
    const auto* ga = static_cast<const CoreGroupRecord*>(a);
    const auto* gb = static_cast<const CoreGroupRecord*>(b);
    const ULONG64 ia = ga->firstProcessor != nullptr ? ga->firstProcessor->processorIndex : 0;
    const ULONG64 ib = gb->firstProcessor != nullptr ? gb->firstProcessor->processorIndex : 0;
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

// ---------------------------------------------------------------- CoreTypeMap

CoreTypeMap::CoreTypeMap()
    : groupView(nullptr),
      groupViewCount(0),
      processorView(nullptr),
      processorViewCount(0),
      bigCoreCursor(0),
      otherCursor(0),
      queueCount(0) {}

bool CoreTypeMap::groupHasAssigned(const CoreGroupRecord& group) const {
    for (ULONG64 i = 0; i < group.processorCount; ++i) {
        if (group.firstProcessor[i].assigned) return true;
    }
    return false;
}

// True for an empty group too, which is why findDonorGroup tests processorCount first.
bool CoreTypeMap::groupAllAssigned(const CoreGroupRecord& group) const {
    for (ULONG64 i = 0; i < group.processorCount; ++i) {
        if (!group.firstProcessor[i].assigned) return false;
    }
    return true;
}

// Overwrites every queue in the group, so callers pass only groups in which no processor is
// assigned.
void CoreTypeMap::giveGroupQueue(CoreGroupRecord& group, ULONG64 queue) {
    for (ULONG64 i = 0; i < group.processorCount; ++i) {
        group.firstProcessor[i].queue = queue;
        group.firstProcessor[i].assigned = 1;
    }
}

void CoreTypeMap::build(const GROUP_AFFINITY* messages, ULONG messageCount) {
    topology.enumerate();
    groupView = topology.groups;
    groupViewCount = topology.groupCount;
    processorView = topology.processors;
    processorViewCount = topology.processorCount;
    // 0 or 1 messages give 2 queues, 33 give 33, and 100 give 65.
    queueCount = messageCount < kMinQueueCount ? kMinQueueCount : (messageCount > kMaxQueueCount ? kMaxQueueCount : messageCount);

    for (ULONG64 p = 0; p < processorViewCount; ++p) {
        ProcessorRecord& record = processorView[p];
        const PROCESSOR_NUMBER& number = topology.numbers[p];
        // Message 0 is left out, so no processor gets queue 0 from an affinity. The first message
        // that names the processor wins. With a null array nothing is matched and assignQueues
        // does all the work.
        for (ULONG m = 1; m < messageCount && messages != nullptr; ++m) {
            // An affinity names processors of its own processor group only.
            if (messages[m].Group != number.Group || number.Number >= 64 || ((messages[m].Mask >> number.Number) & 1) == 0) {
                continue;
            }
            ULONG64 queue = m;
            // Message 65 folds to queue 1, 66 to queue 2 and 128 to queue 64, which keeps the
            // number below the largest queue count.
            if (queue > 64) {
                queue = ((queue - 1) % 64) + 1;
                traceLine(kLevelInfo, kTraceGuid, 5, "CoreTypeMap::build: message %u folded to queue %llu", m,
                          static_cast<unsigned long long>(queue));
            }
            record.queue = queue;
            record.assigned = 1;
            break;
        }
    }
    assignQueues();
    trace();
}

// Works in three steps: complete the groups that have some queue, hand unused queues to groups
// that have none, then let the remaining groups share. Processors already assigned keep their
// queue, so lowerQueueCount can call this again.
void CoreTypeMap::assignQueues() {
    if (queueCount < kMinQueueCount) queueCount = kMinQueueCount;
    // At or past the last group, as there are never more groups than processors; findDonorGroup
    // pulls the start back to the last group.
    bigCoreCursor = processorViewCount;
    otherCursor = processorViewCount;

    // After this loop a group is either wholly assigned or wholly unassigned, which the later
    // steps depend on.
    for (ULONG64 g = 0; g < groupViewCount; ++g) {
        CoreGroupRecord& group = groupView[g];
        ProcessorRecord* first = nullptr;
        for (ULONG64 i = 0; i < group.processorCount && first == nullptr; ++i) {
            if (group.firstProcessor[i].assigned) first = &group.firstProcessor[i];
        }
        if (first == nullptr) continue;
        for (ULONG64 i = 0; i < group.processorCount; ++i) {
            if (!group.firstProcessor[i].assigned) {
                group.firstProcessor[i].queue = first->queue;
                group.firstProcessor[i].assigned = 1;
            }
        }
    }

    bool allAssigned = true;
    ULONG64 highest = 0;
    for (ULONG64 p = 0; p < processorViewCount; ++p) {
        allAssigned = allAssigned && processorView[p].assigned;
        if (processorView[p].queue > highest) highest = processorView[p].queue;
    }
    if (allAssigned) {
        traceLine(kLevelVerbose, kTraceGuid, 6, "CoreTypeMap::assignQueues: every processor has a queue");
        return;
    }

    if (queueCount != highest + 1) {
        if (highest >= queueCount - 1) return;
        // Spare queues start above the highest one in use; gaps below it are not filled. With 5
        // queues and highest 2, two groups get queues 3 and 4, and a third finds spare equal to 5
        // and goes to spreadQueues. With nothing assigned the first spare is 1, so queue 0 is not
        // handed out.
        ULONG64 spare = highest + 1;
        for (ULONG64 g = 0; g < groupViewCount; ++g) {
            CoreGroupRecord& group = groupView[g];
            if (group.processorCount == 0 || groupHasAssigned(group)) continue;
            if (spare == queueCount) {
                spreadQueues();
                return;
            }
            giveGroupQueue(group, spare++);
        }
        return;
    }
    spreadQueues();
}

void CoreTypeMap::lowerQueueCount(ULONG64 newCount) {
    // Queue 0 is the admin queue: a count below 2 leaves no I/O queue to hand
    // out, and the spare-queue count below it would wrap. The controller keeps
    // at least queue 1, as the build assumes.
    if (newCount < kMinQueueCount) newCount = kMinQueueCount;
    if (newCount > kMaxQueueCount) newCount = kMaxQueueCount;
    queueCount = newCount;
    for (ULONG64 p = 0; p < processorViewCount; ++p) {
        // With a new count of 4, queues 1 to 3 stay. The queue number is cleared along with the
        // flag, or it would still raise the highest queue that assignQueues looks for.
        if (processorView[p].queue >= newCount) {
            processorView[p].queue = 0;
            processorView[p].assigned = 0;
        }
    }
    assignQueues();
    trace();
}

// Walks downward from just below the cursor and leaves the cursor on the group it found, so
// successive calls rotate through the donors of a type. Big cores have their own cursor; the other
// types share one. Returns -1 when no group of the type is fully assigned.
LONG64 CoreTypeMap::findDonorGroup(ULONG coreType) {
    ULONG64& cursor = cursorFor(coreType);
    if (groupViewCount == 0) return -1;
    for (int pass = 0; pass < 2; ++pass) {
        LONG64 start = cursor == 0 ? LONG64(groupViewCount) - 1 : LONG64(cursor) - 1;
        if (start >= LONG64(groupViewCount)) start = LONG64(groupViewCount) - 1;
        for (LONG64 g = start; g >= 0; --g) {
            const CoreGroupRecord& group = groupView[g];
            if (group.coreType == coreType && group.processorCount > 0 && groupAllAssigned(group)) {
                cursor = group.key;
                return LONG64(group.key);
            }
        }
        // The first pass may have started midway, so the second starts again from the last group.
        cursor = groupViewCount;
    }
    return -1;
}

// With groups 1 and 2 assigned, and 0 and 3 of the same type not, group 0 takes the queue of group
// 2 and group 3 that of group 1. A group served here is fully assigned and can itself be a donor
// later in the loop.
void CoreTypeMap::spreadQueues() {
    for (ULONG64 g = 0; g < groupViewCount; ++g) {
        CoreGroupRecord& group = groupView[g];
        if (group.processorCount == 0 || groupHasAssigned(group)) continue;
        const LONG64 donor = findDonorGroup(group.coreType);
        if (donor >= 0) {
            // The donor number is used as an index, so a group's key must stay equal to its
            // position in groupView.
            giveGroupQueue(group, groupView[donor].firstProcessor->queue);
            continue;
        }
        // No group of this type has a queue yet. Once this one holds queue 1 it becomes the donor
        // for later groups of its type.
        cursorFor(group.coreType) = group.key;
        giveGroupQueue(group, 1);
        traceLine(kLevelInfo, kTraceGuid, 7, "CoreTypeMap::spreadQueues: group %llu (%s) falls back to queue 1",
                  static_cast<unsigned long long>(group.key), coreTypeName(group.coreType));
    }
}

void CoreTypeMap::trace() const {
    for (ULONG64 g = 0; g < groupViewCount; ++g) {
        const CoreGroupRecord& group = groupView[g];
        traceLine(kLevelVerbose, kTraceGuid, 8, "CoreTypeMap::trace: group %llu %s", static_cast<unsigned long long>(group.key),
                  coreTypeName(group.coreType));
        for (ULONG64 i = 0; i < group.processorCount; ++i) {
            traceLine(kLevelVerbose, kTraceGuid, 9, "CoreTypeMap::trace:   processor %llu queue %llu",
                      static_cast<unsigned long long>(group.firstProcessor[i].processorIndex),
                      static_cast<unsigned long long>(group.firstProcessor[i].queue));
        }
    }
}

ULONG64 CoreTypeMap::queueForProcessor(ULONG processorIndex) const {
    if (processorIndex >= processorViewCount) return 1;
    return processorView[processorIndex].queue;
}

ULONG64 CoreTypeMap::queueForCurrentProcessor() const {
    // The system-wide index, not the number within the processor group.
    return queueForProcessor(KeGetCurrentProcessorNumberEx(nullptr));
}

// ---------------------------------------------------------------- brand string

bool cpuBrandContains(const char* text) {
    int regs[4] = {};
    CpuIdEx(regs, static_cast<int>(0x80000000u), 0);
    // Compared unsigned, because these leaf numbers have the top bit set and would be negative as
    // int.
    if (static_cast<ULONG>(regs[0]) < 0x80000004u) return false;
    char brand[64];
    // The three leaves fill 48 bytes; the zeroed rest ends the string even if the processor
    // supplies no terminator.
    memset(brand, 0, sizeof(brand));
    for (ULONG leaf = 0; leaf < 3; ++leaf) {
        CpuIdEx(regs, static_cast<int>(0x80000002u + leaf), 0);
        memcpy(brand + 16 * leaf, regs, 16);
    }
    const bool found = textContains(brand, text);
    traceLine(kLevelInfo, kTraceGuid, 10, "cpuBrandContains: \"%s\" in \"%s\": %d", text, brand, found ? 1 : 0);
    return found;
}
