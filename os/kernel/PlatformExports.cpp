// The platform routines a loaded driver image imports from the program. A
// program links the stand-in as a static library, so a routine nobody in the
// program calls would be left out and the image would fail to load; the
// machine references this table to keep them all. Add new routines here.
#include "nt/kernel.h"
#include "nt/storport.h"
#include "nt/miniport.h"
#include "nt/eventlog.h"
#include "nt/objects.h"
#include "nt/registry.h"
#include "nt/workitem.h"
#include "nt/acpi.h"
#include "nt/callback.h"
#include "nt/dump.h"
#include "nt/firmware.h"
#include "nt/hal.h"
#include "nt/pci.h"
#include "nt/version.h"
#include "nt/wpp.h"
#include "nt/xstate.h"
#include "nt/blockverify.h"
#include "nt/lockorder.h"
#include "nt/storportpower.h"

namespace hbxos {

// Gathers the addresses of the platform routines into one constant array that ends in a null
// pointer. Nothing is called here: naming a routine's address leaves a reference that the linker
// has to resolve, which pulls the library member defining it into the program. That works only
// once this object file is itself part of the link, so the array needs a reference from elsewhere.
// The entries hold no state and do not depend on one another, so their order carries no meaning
// apart from the null at the end.
extern const void* const kPlatformExports[];
// The extern declaration just above gives this array external linkage; a const array at namespace
// scope is otherwise private to its file, and a reference from another file would not link. That
// declaration has no bound, so code seeing only it cannot use sizeof and has to stop at the
// closing nullptr, which must stay last. The casts drop each signature, letting routines of
// different types share one array; a call through an entry would first need a cast back to the
// exact type. A new entry needs its header included above and a name that is not overloaded, since
// the cast cannot choose between overloads.
const void* const kPlatformExports[] = {
    reinterpret_cast<const void*>(&KeGetCurrentIrql),
    reinterpret_cast<const void*>(&KeRaiseIrql),
    reinterpret_cast<const void*>(&KeLowerIrql),
    reinterpret_cast<const void*>(&KeInitializeSpinLock),
    reinterpret_cast<const void*>(&KeAcquireSpinLockRaiseToDpc),
    reinterpret_cast<const void*>(&KeReleaseSpinLock),
    reinterpret_cast<const void*>(&KeAcquireSpinLockAtDpcLevel),
    reinterpret_cast<const void*>(&KeReleaseSpinLockFromDpcLevel),
    reinterpret_cast<const void*>(&KeAcquireInStackQueuedSpinLock),
    reinterpret_cast<const void*>(&KeReleaseInStackQueuedSpinLock),
    reinterpret_cast<const void*>(&KeAcquireInStackQueuedSpinLockAtDpcLevel),
    reinterpret_cast<const void*>(&KeReleaseInStackQueuedSpinLockFromDpcLevel),
    reinterpret_cast<const void*>(&KeInitializeDpc),
    reinterpret_cast<const void*>(&KeInsertQueueDpc),
    reinterpret_cast<const void*>(&KeRemoveQueueDpc),
    reinterpret_cast<const void*>(&KeSetTargetProcessorDpc),
    reinterpret_cast<const void*>(&KeInitializeEvent),
    reinterpret_cast<const void*>(&KeSetEvent),
    reinterpret_cast<const void*>(&KeClearEvent),
    reinterpret_cast<const void*>(&KeResetEvent),
    reinterpret_cast<const void*>(&KeReadStateEvent),
    reinterpret_cast<const void*>(&KeWaitForSingleObject),
    reinterpret_cast<const void*>(&KeDelayExecutionThread),
    reinterpret_cast<const void*>(&PsCreateSystemThread),
    reinterpret_cast<const void*>(&PsTerminateSystemThread),
    reinterpret_cast<const void*>(&ObReferenceObjectByHandle),
    reinterpret_cast<const void*>(&ObDereferenceObject),
    reinterpret_cast<const void*>(&ZwClose),
    reinterpret_cast<const void*>(&KeGetCurrentThread),
    reinterpret_cast<const void*>(&KeSetPriorityThread),
    reinterpret_cast<const void*>(&KeSetSystemAffinityThread),
    reinterpret_cast<const void*>(&KeRevertToUserAffinityThread),
    reinterpret_cast<const void*>(&KeQueryActiveProcessorCountEx),
    reinterpret_cast<const void*>(&KeGetCurrentProcessorNumberEx),
    reinterpret_cast<const void*>(&KeGetProcessorNumberFromIndex),
    reinterpret_cast<const void*>(&KeQueryGroupAffinity),
    reinterpret_cast<const void*>(&KeQueryLogicalProcessorRelationship),
    reinterpret_cast<const void*>(&KeQueryTickCount),
    reinterpret_cast<const void*>(&KeQueryTimeIncrement),
    reinterpret_cast<const void*>(&KeQueryPerformanceCounter),
    reinterpret_cast<const void*>(&KeStallExecutionProcessor),
    reinterpret_cast<const void*>(&ReadTimeStampCounter),
    reinterpret_cast<const void*>(&CpuIdEx),
    reinterpret_cast<const void*>(&MmGetPhysicalAddress),
    reinterpret_cast<const void*>(&ZwOpenKey),
    reinterpret_cast<const void*>(&InitSafeBootMode),
    reinterpret_cast<const void*>(&KeBugCheckEx),
    reinterpret_cast<const void*>(&StorPortNotification),
    reinterpret_cast<const void*>(&StorPortStallExecution),
    reinterpret_cast<const void*>(&StorPortQuerySystemTime),
    reinterpret_cast<const void*>(&StorPortAllocatePool),
    reinterpret_cast<const void*>(&StorPortFreePool),
    reinterpret_cast<const void*>(&StorPortAllocateContiguousMemorySpecifyCacheNode),
    reinterpret_cast<const void*>(&StorPortFreeContiguousMemorySpecifyCache),
    // registry, event log, named objects and work items (os/registry, os/eventlog, os/objects, os/workitem)
    reinterpret_cast<const void*>(&ZwQueryKey),
    reinterpret_cast<const void*>(&ZwEnumerateKey),
    reinterpret_cast<const void*>(&ZwQueryValueKey),
    reinterpret_cast<const void*>(&ZwEnumerateValueKey),
    reinterpret_cast<const void*>(&StorPortAllocateRegistryBuffer),
    reinterpret_cast<const void*>(&StorPortFreeRegistryBuffer),
    reinterpret_cast<const void*>(&StorPortRegistryRead),
    reinterpret_cast<const void*>(&StorPortRegistryWrite),
    reinterpret_cast<const void*>(&IoAllocateErrorLogEntry),
    reinterpret_cast<const void*>(&IoWriteErrorLogEntry),
    reinterpret_cast<const void*>(&IoFreeErrorLogEntry),
    reinterpret_cast<const void*>(&ZwOpenEvent),
    reinterpret_cast<const void*>(&ExEventObjectType),
    reinterpret_cast<const void*>(&IoAllocateWorkItem),
    reinterpret_cast<const void*>(&IoFreeWorkItem),
    reinterpret_cast<const void*>(&IoQueueWorkItem),
    reinterpret_cast<const void*>(&IoQueueWorkItemEx),
    reinterpret_cast<const void*>(&StorPortGetDeviceObjects),
    reinterpret_cast<const void*>(&StorPortInitializeWorker),
    reinterpret_cast<const void*>(&StorPortQueueWorkItem),
    reinterpret_cast<const void*>(&StorPortFreeWorker),
    // firmware, bus data, ACPI and I/O packets, dump stack, callback objects, trace (os/firmware, os/acpi,
    // os/dump, os/callbacks, os/trace)
    reinterpret_cast<const void*>(&MmMapIoSpace),
    reinterpret_cast<const void*>(&MmUnmapIoSpace),
    reinterpret_cast<const void*>(&ExGetFirmwareEnvironmentVariable),
    reinterpret_cast<const void*>(&ExSetFirmwareEnvironmentVariable),
    reinterpret_cast<const void*>(&StorPortGetBusData),
    reinterpret_cast<const void*>(&READ_REGISTER_UCHAR),
    reinterpret_cast<const void*>(&READ_REGISTER_USHORT),
    reinterpret_cast<const void*>(&READ_REGISTER_ULONG),
    reinterpret_cast<const void*>(&READ_REGISTER_ULONG64),
    reinterpret_cast<const void*>(&WRITE_REGISTER_UCHAR),
    reinterpret_cast<const void*>(&WRITE_REGISTER_USHORT),
    reinterpret_cast<const void*>(&WRITE_REGISTER_ULONG),
    reinterpret_cast<const void*>(&WRITE_REGISTER_ULONG64),
    reinterpret_cast<const void*>(&StorPortInitialize),
    reinterpret_cast<const void*>(&StorPortPauseDevice),
    reinterpret_cast<const void*>(&StorPortResumeDevice),
    reinterpret_cast<const void*>(&StorPortDeviceBusy),
    reinterpret_cast<const void*>(&StorPortDeviceReady),
    reinterpret_cast<const void*>(&StorPortSetDeviceQueueDepth),
    reinterpret_cast<const void*>(&StorPortBusy),
    reinterpret_cast<const void*>(&StorPortReady),
    reinterpret_cast<const void*>(&StorPortPause),
    reinterpret_cast<const void*>(&StorPortResume),
    reinterpret_cast<const void*>(&StorPortCompleteRequest),
    reinterpret_cast<const void*>(&StorPortGetScatterGatherList),
    reinterpret_cast<const void*>(&StorPortGetSystemAddress),
    reinterpret_cast<const void*>(&StorPortGetUncachedExtension),
    reinterpret_cast<const void*>(&StorPortInitializePoFxPower),
    reinterpret_cast<const void*>(&StorPortPoFxActivateComponent),
    reinterpret_cast<const void*>(&StorPortPoFxIdleComponent),
    reinterpret_cast<const void*>(&StorPortSetUnitAttributes),
    reinterpret_cast<const void*>(&StorPortInvokeAcpiMethod),
    reinterpret_cast<const void*>(&StorPortGetStartIoPerformanceParameters),
    reinterpret_cast<const void*>(&StorPortExtendedFunction),
    reinterpret_cast<const void*>(&StorPortGetDeviceBase),
    reinterpret_cast<const void*>(&StorPortFreeDeviceBase),
    reinterpret_cast<const void*>(&RtlIsNtDdiVersionAvailable),
    reinterpret_cast<const void*>(&RtlIsServicePackVersionInstalled),
    reinterpret_cast<const void*>(&IoAllocateIrp),
    reinterpret_cast<const void*>(&IoFreeIrp),
    reinterpret_cast<const void*>(&IoCallDriver),
    reinterpret_cast<const void*>(&IoCompleteRequest),
    reinterpret_cast<const void*>(&KeRegisterBugCheckReasonCallback),
    reinterpret_cast<const void*>(&KeDeregisterBugCheckReasonCallback),
    reinterpret_cast<const void*>(&StorPortMarkDumpMemory),
    reinterpret_cast<const void*>(&StorPortQueryDumpPolicy),
    reinterpret_cast<const void*>(&ExCreateCallback),
    reinterpret_cast<const void*>(&ExRegisterCallback),
    reinterpret_cast<const void*>(&ExUnregisterCallback),
    reinterpret_cast<const void*>(&WmiTraceMessage),
    reinterpret_cast<const void*>(&WmiTraceMessageVa),
    reinterpret_cast<const void*>(&KeSaveExtendedProcessorState),
    reinterpret_cast<const void*>(&KeRestoreExtendedProcessorState),
    reinterpret_cast<const void*>(&HbxDeclareSpinLockRank),
    reinterpret_cast<const void*>(&HbxVerifyBlockReturned),
    reinterpret_cast<const void*>(&HbxVerifyBlockPoolDestroyed),
    reinterpret_cast<const void*>(&HbxForgetSpinLockRank),
    reinterpret_cast<const void*>(&StorPortGetInlineEncryptionInformation),
    nullptr,
};

}  // namespace hbxos
