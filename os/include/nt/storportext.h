// StorPort's extended functions for message interrupts, performance
// optimizations, processor groups and NUMA nodes, declared in our own form.
// StorPort offers each of them through StorPortExtendedFunction with its
// function code; the named forms below are the documented wrappers.
#pragma once

#include "nt/miniport.h"
#include "nt/storport.h"

// Function codes of StorPortExtendedFunction.
constexpr ULONG ExtFunctionGetMessageInterruptInformation = 13;
// The codes have gaps and select the function StorPort runs. A wrong number still compiles and
// hands the same arguments to a different function.
constexpr ULONG ExtFunctionInitializePerformanceOptimizations = 14;
constexpr ULONG ExtFunctionGetActiveGroupCount = 18;
constexpr ULONG ExtFunctionGetGroupAffinity = 19;
constexpr ULONG ExtFunctionGetActiveNodeCount = 20;
constexpr ULONG ExtFunctionGetNodeAffinity = 21;
constexpr ULONG ExtFunctionGetHighestNodeNumber = 22;
constexpr ULONG ExtFunctionPoFxSetComponentLatency = 51;

enum KINTERRUPT_MODE : ULONG { LevelSensitive = 0, Latched = 1 };

// The 8-byte alignment of MessageAddress rounds the 28 bytes of members up to 32, which is also
// the stride in an array of these.
struct MESSAGE_INTERRUPT_INFORMATION {
    ULONG MessageId;
    ULONG MessageData;
    PHYSICAL_ADDRESS MessageAddress;
    ULONG InterruptVector;
    ULONG InterruptLevel;
    KINTERRUPT_MODE InterruptMode;
};
static_assert(offsetof(MESSAGE_INTERRUPT_INFORMATION, MessageAddress) == 8);
static_assert(offsetof(MESSAGE_INTERRUPT_INFORMATION, InterruptMode) == 24);
static_assert(sizeof(MESSAGE_INTERRUPT_INFORMATION) == 32);

// PERF_CONFIGURATION_DATA flags.
constexpr ULONG STOR_PERF_DPC_REDIRECTION = 0x1;
// The flags are separate bits to be combined with OR: redirection with message ranges is 0x1 | 0x4
// = 0x5. This bit goes with ConcurrentChannels, and the next one with the first and last
// redirection message numbers.
constexpr ULONG STOR_PERF_CONCURRENT_CHANNELS = 0x2;
constexpr ULONG STOR_PERF_INTERRUPT_MESSAGE_RANGES = 0x4;
constexpr ULONG STOR_PERF_ADV_CONFIG_LOCALITY = 0x8;
constexpr ULONG STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO = 0x10;
constexpr ULONG STOR_PERF_DPC_REDIRECTION_CURRENT_CPU = 0x20;

struct PERF_CONFIGURATION_DATA {
    ULONG Version;
    ULONG Size;
    ULONG Flags;
    ULONG ConcurrentChannels;
    // The range includes both ends: 1 to 8 covers eight messages and leaves message 0 out.
    ULONG FirstRedirectionMessageNumber;
    ULONG LastRedirectionMessageNumber;
    ULONG DeviceNode;
    ULONG Reserved;
    GROUP_AFFINITY* MessageTargets;  // filled by StorPort with each redirected message's affinity
};
// Eight ULONGs come to 32 bytes, so Reserved keeps the pointer aligned without hidden padding.
static_assert(offsetof(PERF_CONFIGURATION_DATA, MessageTargets) == 32);
static_assert(sizeof(PERF_CONFIGURATION_DATA) == 40);

// The pointer travels as an integer, so this typed parameter is the last place where the compiler
// checks the record's type. The same holds for the wrappers below.
inline ULONG StorPortGetMessageInterruptInformation(PVOID hwDeviceExtension, ULONG messageId,
                                                    MESSAGE_INTERRUPT_INFORMATION* information) {
    return StorPortExtendedFunction(ExtFunctionGetMessageInterruptInformation, hwDeviceExtension, messageId,
                                    reinterpret_cast<ULONG_PTR>(information));
}
inline ULONG StorPortInitializePerformanceOptimizations(PVOID hwDeviceExtension, PERF_CONFIGURATION_DATA* data) {
    return StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations, hwDeviceExtension,
                                    reinterpret_cast<ULONG_PTR>(data), 0);
}
// The count is a USHORT, while the node count below is a ULONG; a variable of the wrong width must
// not be cast to fit.
inline ULONG StorPortGetActiveGroupCount(PVOID hwDeviceExtension, USHORT* groups) {
    return StorPortExtendedFunction(ExtFunctionGetActiveGroupCount, hwDeviceExtension,
                                    reinterpret_cast<ULONG_PTR>(groups), 0);
}
// The mask has one bit for each processor of this group: 0xF means processors 0 to 3, numbered
// within the group.
inline ULONG StorPortGetGroupAffinity(PVOID hwDeviceExtension, USHORT group, KAFFINITY* affinity) {
    return StorPortExtendedFunction(ExtFunctionGetGroupAffinity, hwDeviceExtension, group,
                                    reinterpret_cast<ULONG_PTR>(affinity));
}
inline ULONG StorPortGetActiveNodeCount(PVOID hwDeviceExtension, ULONG* nodes) {
    return StorPortExtendedFunction(ExtFunctionGetActiveNodeCount, hwDeviceExtension,
                                    reinterpret_cast<ULONG_PTR>(nodes), 0);
}
// Returns a GROUP_AFFINITY because a bare mask would not say which group its bits belong to.
inline ULONG StorPortGetNodeAffinity(PVOID hwDeviceExtension, ULONG node, GROUP_AFFINITY* affinity) {
    return StorPortExtendedFunction(ExtFunctionGetNodeAffinity, hwDeviceExtension, node,
                                    reinterpret_cast<ULONG_PTR>(affinity));
}
// This is a number, not a count, and node numbers may have gaps. A table indexed by node needs
// highest + 1 entries: four when the highest is 3.
inline ULONG StorPortGetHighestNodeNumber(PVOID hwDeviceExtension, ULONG* highest) {
    return StorPortExtendedFunction(ExtFunctionGetHighestNodeNumber, hwDeviceExtension,
                                    reinterpret_cast<ULONG_PTR>(highest), 0);
}
// The longest time (100 ns units) a unit's component may take to return to
// its active state; 0 keeps it from idling at all.
inline ULONG StorPortPoFxSetComponentLatency(PVOID hwDeviceExtension, STOR_ADDRESS* address, ULONG component,
                                             ULONG64 latency) {
    // The latency follows as an additional 64-bit argument after the component; 10 ms is passed as
    // 100000.
    return StorPortExtendedFunction(ExtFunctionPoFxSetComponentLatency, hwDeviceExtension,
                                    reinterpret_cast<ULONG_PTR>(address), component, latency);
}
