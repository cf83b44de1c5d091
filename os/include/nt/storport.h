// StorPort routines and types the driver calls, declared in our own form.
#pragma once

#include "nt/kernel.h"

// STOR_STATUS values.
constexpr ULONG STOR_STATUS_SUCCESS = 0;
// The values are unsigned, so a sign test written on the ULONG itself (status >= 0) holds for
// failures too; compare with STOR_STATUS_SUCCESS.
constexpr ULONG STOR_STATUS_UNSUCCESSFUL = 0xC1000001;
constexpr ULONG STOR_STATUS_NOT_IMPLEMENTED = 0xC1000002;
constexpr ULONG STOR_STATUS_INSUFFICIENT_RESOURCES = 0xC1000003;
constexpr ULONG STOR_STATUS_BUFFER_TOO_SMALL = 0xC1000004;
constexpr ULONG STOR_STATUS_ACCESS_DENIED = 0xC1000005;
constexpr ULONG STOR_STATUS_INVALID_PARAMETER = 0xC1000006;
constexpr ULONG STOR_STATUS_INVALID_DEVICE_REQUEST = 0xC1000007;
constexpr ULONG STOR_STATUS_INVALID_IRQL = 0xC1000008;
constexpr ULONG STOR_STATUS_INVALID_DEVICE_STATE = 0xC1000009;
constexpr ULONG STOR_STATUS_INVALID_BUFFER_SIZE = 0xC100000A;
constexpr ULONG STOR_STATUS_UNSUPPORTED_VERSION = 0xC100000B;
// Passing condition rather than a lasting failure: the worker routines in nt/workitem.h return it
// while a worker is still queued, and the call can be repeated later.
constexpr ULONG STOR_STATUS_BUSY = 0xC100000C;

// The value chosen decides which variable arguments StorPortNotification reads after the
// extension; the compiler cannot check them against it.
enum SCSI_NOTIFICATION_TYPE : ULONG {
    RequestComplete = 0,
    NextRequest = 1,
    NextLuRequest = 2,
    ResetDetected = 3,
    CallDisableInterrupts = 4,
    CallEnableInterrupts = 5,
    RequestTimerCall = 6,
    BusChangeDetected = 7,
    WMIEvent = 8,
    WMIReregister = 9,
    LinkUp = 10,
    LinkDown = 11,
    QueryTickCount = 12,
    BufferOverrunDetected = 13,
    TraceNotification = 14,
    GetExtendedFunctionTable = 15,
    // The numbering jumps to 0x1000 here, so this value must be spelled out and not left to follow
    // 15.
    EnablePassiveInitialization = 0x1000,
    InitializeDpc = 0x1001,
    IssueDpc = 0x1002,
    AcquireSpinLock = 0x1003,
    ReleaseSpinLock = 0x1004,
};

// The kinds start at 1, so a zeroed STOR_LOCK_HANDLE names no lock. StorSpinLockMax is a bound,
// not a lock to acquire.
enum STOR_SPINLOCK : ULONG {
    DpcLock = 1,
    StartIoLock = 2,
    InterruptLock = 3,
    StorSpinLockMax = 4,
};

// The caller owns this record, one for each acquisition. Keep it in place and unchanged from
// AcquireSpinLock to ReleaseSpinLock: a queued spin lock links waiters through the handle itself,
// so a copy cannot release it.
struct STOR_LOCK_HANDLE {
    STOR_SPINLOCK Lock;
    // The two members share storage, so only the one that suits the kind in Lock holds a
    // meaningful value.
    union {
        KLOCK_QUEUE_HANDLE LockHandle;
        KIRQL OldIrql;
    } Context;
};

using PHW_TIMER = void (*)(PVOID hwDeviceExtension);

// Forms used by the driver:
//   StorPortNotification(RequestTimerCall, ext, PHW_TIMER routine, ULONG microseconds)   0 cancels
//   StorPortNotification(AcquireSpinLock, ext, STOR_SPINLOCK kind, PVOID lockContext, STOR_LOCK_HANDLE*)
//   StorPortNotification(ReleaseSpinLock, ext, STOR_LOCK_HANDLE*)
void StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID hwDeviceExtension, ...);

// Busy-waits on the current processor instead of sleeping, so it works at raised IRQL but holds up
// other work there; keep waits short and use RequestTimerCall for longer ones.
void StorPortStallExecution(ULONG microseconds);
// 100 ns units since 1601-01-01 UTC.
void StorPortQuerySystemTime(LARGE_INTEGER* currentTime);

enum MEMORY_CACHING_TYPE : ULONG { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// The return value is the status and the memory arrives through bufferPointer, so check the status
// before using the pointer. Release the block with StorPortFreePool.
ULONG StorPortAllocatePool(PVOID hwDeviceExtension, ULONG numberOfBytes, ULONG tag, PVOID* bufferPointer);
ULONG StorPortFreePool(PVOID hwDeviceExtension, PVOID bufferPointer);
// The three address arguments are physical. The block may not cross a multiple of
// boundaryAddressMultiple, and 0 sets no such limit: with 0x10000, a block of 0x3000 bytes cannot
// start at 0x1E000, since it would run over 0x20000.
ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(PVOID hwDeviceExtension, SIZE_T numberOfBytes,
                                                       PHYSICAL_ADDRESS lowestAcceptableAddress,
                                                       PHYSICAL_ADDRESS highestAcceptableAddress,
                                                       PHYSICAL_ADDRESS boundaryAddressMultiple,
                                                       MEMORY_CACHING_TYPE cacheType, ULONG preferredNode,
                                                       PVOID* bufferPointer);
// Pass the same size and caching type as at allocation; the caller has to remember both along with
// the address.
ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID hwDeviceExtension, PVOID baseAddress, SIZE_T numberOfBytes,
                                               MEMORY_CACHING_TYPE cacheType);
constexpr ULONG MM_ANY_NODE_OK = 0x80000000;

struct STOR_SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS PhysicalAddress;
    ULONG Length;
    ULONG_PTR Reserved;
};
// The members take 8 + 4 + 8 bytes; four bytes of padding after Length align Reserved and make up
// the 24.
static_assert(sizeof(STOR_SCATTER_GATHER_ELEMENT) == 24);

// List is declared with one element but holds NumberOfElements of them, so sizeof covers a single
// one. Three elements take 16 + 3 * 24 = 88 bytes.
struct STOR_SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    STOR_SCATTER_GATHER_ELEMENT List[1];
};
static_assert(offsetof(STOR_SCATTER_GATHER_LIST, List) == 16);

// ---------------------------------------------------------------- port configuration
// What StorPort tells a miniport's find-adapter about the adapter (64-bit layout). An older
// StorPort hands a shorter record: Length tells how much of it is there.
struct MEMORY_REGION {
    UCHAR* VirtualBase;
    PHYSICAL_ADDRESS PhysicalBase;
    ULONG Length;
};

struct PORT_CONFIGURATION_INFORMATION {
    ULONG Length;
    ULONG SystemIoBusNumber;
    ULONG AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    ULONG InterruptMode;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG DmaChannel;
    ULONG DmaPort;
    ULONG DmaWidth;
    ULONG DmaSpeed;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    PVOID AccessRanges;
    PVOID MiniportDumpData;  // crash-dump instance: the normal instance's private dump data
    // From here to ReservedUchars the fields are single bytes at offsets 72 to 100, then padding
    // leads to SlotNumber at 104. Swapping two of them leaves every assertion below true, so their
    // order must be kept by hand.
    UCHAR NumberOfBuses;
    char InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN AtdiskPrimaryClaimed;
    BOOLEAN AtdiskSecondaryClaimed;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    BOOLEAN RealModeInitialized;
    BOOLEAN BufferAccessScsiPortControlled;
    UCHAR MaximumNumberOfTargets;
    UCHAR SrbType;
    UCHAR ReservedUchars[2];
    ULONG SlotNumber;
    ULONG BusInterruptLevel2;
    ULONG BusInterruptVector2;
    ULONG InterruptMode2;
    ULONG DmaChannel2;
    ULONG DmaPort2;
    ULONG DmaWidth2;
    ULONG DmaSpeed2;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    UCHAR Dma64BitAddresses;
    BOOLEAN ResetTargetSupported;
    UCHAR MaximumNumberOfLogicalUnits;
    BOOLEAN WmiDataProvider;
    ULONG SynchronizationModel;
    // Held as an untyped pointer, so the compiler does not check the signature of the routine
    // stored here.
    PVOID HwMSInterruptRoutine;
    ULONG InterruptSynchronizationMode;
    MEMORY_REGION DumpRegion;
    ULONG RequestedDumpBufferSize;
    BOOLEAN VirtualDevice;
    UCHAR DumpMode;  // 0 none, 1 crash dump, 2 hibernation, 3 mark memory, 4 resume
    UCHAR DmaAddressWidth;
    ULONG ExtendedFlags1;
    // This field occupies bytes 212 to 215, so it is present only when Length is at least 216; the
    // fields after it need correspondingly more.
    ULONG MaxNumberOfIO;
    ULONG MaxIOsPerLun;
    ULONG InitialLunQueueDepth;
    ULONG BusResetHoldTime;
    ULONG FeatureSupport;
};
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MiniportDumpData) == 64);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, SlotNumber) == 104);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, DumpMode) == 205);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, BusResetHoldTime) == 224);
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 232);
