// Work items: routines the system runs later on a worker thread at
// PASSIVE_LEVEL, in the kernel's form (IO_WORKITEM on a device object) and in
// StorPort's (a worker of the adapter), and the adapter's device objects.
#pragma once

#include "nt/storport.h"

struct DEVICE_OBJECT;
struct IO_WORKITEM;

enum WORK_QUEUE_TYPE : ULONG {
    CriticalWorkQueue = 0,
    DelayedWorkQueue = 1,
    HyperCriticalWorkQueue = 2,
};

using PIO_WORKITEM_ROUTINE = void (*)(DEVICE_OBJECT* deviceObject, PVOID context);
using PIO_WORKITEM_ROUTINE_EX = void (*)(PVOID ioObject, PVOID context, IO_WORKITEM* ioWorkItem);

// Up to DISPATCH_LEVEL. A work item may be queued again only after its routine
// started; its routine may free it.
IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* deviceObject);
void IoFreeWorkItem(IO_WORKITEM* ioWorkItem);
void IoQueueWorkItem(IO_WORKITEM* ioWorkItem, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType, PVOID context);
void IoQueueWorkItemEx(IO_WORKITEM* ioWorkItem, PIO_WORKITEM_ROUTINE_EX routine, WORK_QUEUE_TYPE queueType,
                       PVOID context);

// StorPort's extended functions for device objects and work items.
using PHW_WORKITEM = void (*)(PVOID hwDeviceExtension, PVOID context, PVOID worker);

ULONG StorPortGetDeviceObjects(PVOID hwDeviceExtension, PVOID* adapterDeviceObject, PVOID* physicalDeviceObject,
                               PVOID* lowerDeviceObject);
ULONG StorPortInitializeWorker(PVOID hwDeviceExtension, PVOID* worker);
// STOR_STATUS_BUSY while the worker is queued and has not started.
ULONG StorPortQueueWorkItem(PVOID hwDeviceExtension, PHW_WORKITEM routine, PVOID worker, PVOID context);
// STOR_STATUS_BUSY while the worker is queued or running.
ULONG StorPortFreeWorker(PVOID hwDeviceExtension, PVOID worker);
