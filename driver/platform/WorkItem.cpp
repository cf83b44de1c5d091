#include "platform/WorkItem.h"

bool WorkItem::init(void* extension, LONG level) {
    owner = nullptr;
    routine = nullptr;
    argument = nullptr;
    hwDeviceExtension = extension;
    osLevel = level;
    state = StateNone;
    item = nullptr;
    if (level >= kStorPortWorkerOsLevel) {
        PVOID worker = nullptr;
        if (StorPortInitializeWorker(extension, &worker) != STOR_STATUS_SUCCESS || worker == nullptr) return false;
        item = worker;
    } else {
        PVOID adapter = nullptr;
        if (StorPortGetDeviceObjects(extension, &adapter, nullptr, nullptr) != STOR_STATUS_SUCCESS || adapter == nullptr) {
            return false;
        }
        item = IoAllocateWorkItem(static_cast<DEVICE_OBJECT*>(adapter));
        if (item == nullptr) return false;
    }
    state = StateIdle;
    return true;
}

bool WorkItem::queue(WorkItemRoutine queuedRoutine, void* queuedOwner, void* queuedArgument) {
    if (item == nullptr || !ready()) return false;
    routine = queuedRoutine;
    owner = queuedOwner;
    argument = queuedArgument;
    state = StateQueued;
    if (osLevel >= kStorPortWorkerOsLevel) {
        if (StorPortQueueWorkItem(hwDeviceExtension, dispatchStorPort, item, this) != STOR_STATUS_SUCCESS) {
            routine = nullptr;
            owner = nullptr;
            argument = nullptr;
            state = StateQueueFailed;
            return false;
        }
    } else {
        IoQueueWorkItemEx(static_cast<IO_WORKITEM*>(item), dispatchIo, DelayedWorkQueue, this);
    }
    return true;
}

void WorkItem::free() {
    if (item == nullptr) return;
    if (osLevel >= kStorPortWorkerOsLevel) {
        StorPortFreeWorker(hwDeviceExtension, item);
    } else {
        IoFreeWorkItem(static_cast<IO_WORKITEM*>(item));
    }
    item = nullptr;
    state = StateNone;
}

void WorkItem::dispatch(void*, void* record) {
    auto* self = static_cast<WorkItem*>(record);
    const WorkItemRoutine queued = self->routine;
    void* const queuedOwner = self->owner;
    void* const queuedArgument = self->argument;
    self->routine = nullptr;
    self->owner = nullptr;
    self->argument = nullptr;
    self->state = StateIdle;
    if (queued != nullptr) queued(queuedOwner, queuedArgument);
}

void WorkItem::dispatchIo(PVOID ioObject, PVOID context, IO_WORKITEM*) { dispatch(ioObject, context); }

void WorkItem::dispatchStorPort(PVOID, PVOID context, PVOID) { dispatch(nullptr, context); }
