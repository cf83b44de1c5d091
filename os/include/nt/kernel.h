// Kernel executive and HAL routines the driver calls, declared in our own form.
// Semantics are those the platform documents; the stand-in in os/kernel
// implements them on the simulated machine.
#pragma once

#include "nt/types.h"

// ---------------------------------------------------------------- IRQL
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
// At this level and above a thread must not block: a wait with a non-zero timeout or a
// KeDelayExecutionThread needs a lower IRQL.
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL PROFILE_LEVEL = 27;
constexpr KIRQL HIGH_LEVEL = 31;

KIRQL KeGetCurrentIrql();
// The previous level comes back through oldIrql and is what KeLowerIrql must be given. Raise and
// lower nest like brackets, and newIrql may not lie below the current level.
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);

// ---------------------------------------------------------------- spin locks
using KSPIN_LOCK = ULONG_PTR;

// One waiter's place in the queue of a lock. Each acquirer brings its own entry, so waiters are
// served in order of arrival.
struct KSPIN_LOCK_QUEUE {
    KSPIN_LOCK_QUEUE* Next;
    KSPIN_LOCK* Lock;
};

// Usually lives on the acquirer's stack. It has to stay valid and unmoved from acquire to release,
// because the lock's queue links to it and the release routines receive nothing else: both the
// lock and the IRQL to restore are found through it.
struct KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
};

void KeInitializeSpinLock(KSPIN_LOCK* lock);
// Returns the IRQL held before the raise; pass exactly that value to KeReleaseSpinLock. The lock
// is not recursive, so taking it again on the same processor spins for ever.
KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql);
// Leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL or higher. Pair it with
// the FromDpcLevel release, which does not lower the IRQL either.
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);
void KeAcquireInStackQueuedSpinLock(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle);
void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* handle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(KLOCK_QUEUE_HANDLE* handle);

// ---------------------------------------------------------------- DPCs
struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, PVOID deferredContext, PVOID systemArgument1,
                                   PVOID systemArgument2);

// The layout is the stand-in's; the driver only embeds it and passes its address.
struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;  // target processor + 1, 0 = current
    ULONG Inserted;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID Reserved[2];
};

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID deferredContext);
// Returns false when the DPC is already queued; the new arguments are then dropped and the routine
// runs once, so the routine must pick up all pending work itself.
BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID systemArgument1, PVOID systemArgument2);
// Takes back only a DPC that is still queued. False can mean that its routine is running at this
// moment, so the result alone does not permit freeing the memory around it.
BOOLEAN KeRemoveQueueDpc(KDPC* dpc);
void KeSetTargetProcessorDpc(KDPC* dpc, ULONG number);

// ---------------------------------------------------------------- dispatcher objects
enum EVENT_TYPE : ULONG { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON : ULONG { Executive = 0 };
enum KPROCESSOR_MODE_VALUES : UCHAR { KernelMode = 0, UserMode = 1 };
using KPROCESSOR_MODE = UCHAR;

struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved0[3];
    LONG SignalState;
    PVOID Reserved[2];
};

struct KEVENT {
    // The header comes first, so the event's address is also the address of the dispatcher header
    // that a wait on the object works with.
    DISPATCHER_HEADER Header;
};

// A NotificationEvent stays signalled until it is cleared and releases all its waiters; a
// SynchronizationEvent releases one waiter and clears itself.
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(KEVENT* event);
// Unlike KeClearEvent, reports the state the event had before it was cleared.
LONG KeResetEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);
// timeout: null = for ever; negative = relative 100 ns units; positive = absolute.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, LARGE_INTEGER* timeout);
// The interval has the same sign rule as a wait's timeout: -10000 is 10000 units of 100 ns, a
// relative delay of 1 ms.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER* interval);

// ---------------------------------------------------------------- threads
struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PKSTART_ROUTINE = void (*)(PVOID startContext);

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;
// Read and write rights share only bit 0x20000, so a key needed for both is opened with the OR of
// the two, 0x2001F.
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    UNICODE_STRING* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};

// Fills every field, so the structure may start uninitialised. Only the name's address is stored:
// the UNICODE_STRING and its buffer must outlive the call that uses the attributes.
inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* oa, UNICODE_STRING* name, ULONG attributes,
                                       HANDLE root, PVOID securityDescriptor) {
    oa->Length = sizeof(OBJECT_ATTRIBUTES);
    oa->RootDirectory = root;
    oa->ObjectName = name;
    oa->Attributes = attributes;
    oa->SecurityDescriptor = securityDescriptor;
    oa->SecurityQualityOfService = nullptr;
}

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ACCESS_MASK desiredAccess,
                              OBJECT_ATTRIBUTES* objectAttributes, HANDLE processHandle,
                              PVOID clientId, PKSTART_ROUTINE startRoutine, PVOID startContext);
[[noreturn]] void PsTerminateSystemThread(NTSTATUS exitStatus);
// Turns a thread handle into an object pointer that can be waited on to see the thread end. The
// reference is separate from the handle: ZwClose ends one, ObDereferenceObject the other.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, PVOID objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
void ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);
PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
void KeSetSystemAffinityThread(KAFFINITY affinity);
void KeRevertToUserAffinityThread();

// ---------------------------------------------------------------- processors
constexpr USHORT ALL_PROCESSOR_GROUPS = 0xFFFF;

struct PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
};

struct GROUP_AFFINITY {
    KAFFINITY Mask;
    USHORT Group;
    USHORT Reserved[3];
};
static_assert(sizeof(GROUP_AFFINITY) == 16);

enum LOGICAL_PROCESSOR_RELATIONSHIP : ULONG {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
    RelationGroup = 4,
    RelationProcessorDie = 5,
    RelationNumaNodeEx = 6,
    RelationProcessorModule = 7,
    RelationAll = 0xFFFF,
};

struct PROCESSOR_RELATIONSHIP {
    UCHAR Flags;  // LTP_PC_SMT when the core runs more than one logical processor
    UCHAR EfficiencyClass;
    UCHAR Reserved[20];
    USHORT GroupCount;
    GROUP_AFFINITY GroupMask[1];
};
static_assert(sizeof(PROCESSOR_RELATIONSHIP) == 40);

struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    // Length of this record, which may differ from sizeof: a processor record with one group takes
    // 8 + 40 = 48 bytes, while the structure with its 72-byte union takes 80. Step through a
    // returned buffer by this value.
    ULONG Size;
    union {
        PROCESSOR_RELATIONSHIP Processor;
        UCHAR Raw[72];  // other relationship records; declared where they are used
    };
};

ULONG KeQueryActiveProcessorCountEx(USHORT groupNumber);
// The active processors of a group as a mask of processor numbers (0 for a group that does not exist).
KAFFINITY KeQueryGroupAffinity(USHORT groupNumber);
// The answer can be stale at once if the thread may move to another processor; it holds while the
// IRQL is DISPATCH_LEVEL or above, or the affinity is fixed.
ULONG KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number);
NTSTATUS KeGetProcessorNumberFromIndex(ULONG procIndex, PROCESSOR_NUMBER* number);
NTSTATUS KeQueryLogicalProcessorRelationship(PROCESSOR_NUMBER* processorNumber,
                                             LOGICAL_PROCESSOR_RELATIONSHIP relationshipType,
                                             SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* information,
                                             ULONG* length);

// ---------------------------------------------------------------- time
// The kernel's shared 64-bit tick count (KeQueryTickCount) and its increment in 100 ns units.
void KeQueryTickCount(LARGE_INTEGER* tickCount);
// Multiply a tick difference by this to get time: with an increment of 156250, 64 ticks are
// 10000000 units, or one second.
ULONG KeQueryTimeIncrement();
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* performanceFrequency);
void KeStallExecutionProcessor(ULONG microseconds);
// The processor's time-stamp counter (the rdtsc instruction).
ULONG64 ReadTimeStampCounter();
// The CPUID instruction: regs receives EAX, EBX, ECX, EDX for the leaf.
void CpuIdEx(int regs[4], int leaf, int subleaf);

// ---------------------------------------------------------------- memory
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID baseAddress);

// ---------------------------------------------------------------- registry
NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* objectAttributes);

// ---------------------------------------------------------------- system state
// Non-zero while Windows runs in safe boot.
extern ULONG InitSafeBootMode;

// ---------------------------------------------------------------- bug check
[[noreturn]] void KeBugCheckEx(ULONG bugCheckCode, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);

// ---------------------------------------------------------------- interlocked operations
inline LONG InterlockedIncrement(volatile LONG* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* v, LONG x) { return __atomic_exchange_n(v, x, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, whereas InterlockedIncrement and InterlockedDecrement
// return the new one.
inline LONG InterlockedExchangeAdd(volatile LONG* v, LONG x) { return __atomic_fetch_add(v, x, __ATOMIC_SEQ_CST); }
// Returns what the target held before the call. On a mismatch the builtin writes the value it
// found into the local comparand; on a match comparand already equals it. The exchange took place
// exactly when the result equals the comparand passed in.
inline LONG InterlockedCompareExchange(volatile LONG* v, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedOr(volatile LONG* v, LONG x) { return __atomic_fetch_or(v, x, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* v, LONG x) { return __atomic_fetch_and(v, x, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(volatile LONG64* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* v, PVOID x) {
    return __atomic_exchange_n(v, x, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* v, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Locked bit-test-and-set / -reset: return the bit's previous value.
inline BOOLEAN InterlockedBitTestAndSet(volatile LONG* base, LONG bit) {
    // The bit number may reach past one LONG: bit 37 selects base + 1 (37 >> 5) and mask 0x20 (37
    // & 31 = 5). The unsigned 1u keeps the shift to bit 31 well defined.
    LONG mask = static_cast<LONG>(1u << (bit & 31));
    // Comparing with zero matters: a raw mask such as 0x100 would be cut to 0 in a one-byte
    // BOOLEAN.
    return (__atomic_fetch_or(base + (bit >> 5), mask, __ATOMIC_SEQ_CST) & mask) != 0;
}
inline BOOLEAN InterlockedBitTestAndReset(volatile LONG* base, LONG bit) {
    LONG mask = static_cast<LONG>(1u << (bit & 31));
    // Only the selected bit is cleared, and true goes to the one caller that found it set, so
    // competing callers can use it to claim work.
    return (__atomic_fetch_and(base + (bit >> 5), ~mask, __ATOMIC_SEQ_CST) & mask) != 0;
}
