// A work item an object embeds to run one of its routines later at
// PASSIVE_LEVEL: below OS level 3 an IO_WORKITEM on the adapter's device
// object, from level 3 a StorPort worker. One routine is queued at a time.
#pragma once

#include "nt/workitem.h"

using WorkItemRoutine = void (*)(void* owner, void* argument);

class WorkItem {
public:
    enum State : ULONG {
        StateNone = 0,         // nothing allocated
        StateIdle = 1,         // ready to queue
        StateQueued = 2,       // routine queued or running
        StateQueueFailed = 3,  // the last queueing failed; may be queued again
    };
    static constexpr LONG kStorPortWorkerOsLevel = 3;

    // Allocates the kernel's or StorPort's work item; idle on success.
    bool init(void* hwDeviceExtension, LONG osLevel);
    bool ready() const { return state == StateIdle || state == StateQueueFailed; }
    // Queues routine(owner, argument); false when not ready or the system refused it.
    bool queue(WorkItemRoutine routine, void* owner, void* argument);
    // Gives the system's work item back (the record becomes StateNone).
    void free();

    // The routine every work item runs: the record becomes idle, then the
    // queued routine runs (so it may queue the record again).
    static void dispatch(void* deviceObject, void* record);

    void* owner;
    WorkItemRoutine routine;
    void* argument;
    void* hwDeviceExtension;
    LONG osLevel;
    ULONG state;
    void* item;  // IO_WORKITEM or StorPort worker

private:
    static void dispatchIo(PVOID ioObject, PVOID context, IO_WORKITEM* ioWorkItem);
    static void dispatchStorPort(PVOID hwDeviceExtension, PVOID context, PVOID worker);
};
