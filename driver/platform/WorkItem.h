// A work item an object embeds to run one of its routines later at
// PASSIVE_LEVEL: below OS level 3 an IO_WORKITEM on the adapter's device
// object, from level 3 a StorPort worker. One routine is queued at a time,
// and the item stays queued until that routine has returned: a queue while it
// runs makes it run once more afterwards, never beside it.
#pragma once

#include "nt/kernel.h"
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
    // A queue now would be taken: idle, or its routine runs with no further run owed yet.
    bool ready() const;
    // Queues routine(owner, argument); while the queued routine runs, owes one
    // more run after it instead. False when a run is already owed (queued and
    // not started, or owed after the running one) or the system refused it.
    bool queue(WorkItemRoutine routine, void* owner, void* argument);
    // Gives the system's work item back (the record becomes StateNone). The
    // running routine may call it on its own record and then free the memory
    // that holds the record: the run touches nothing of it afterwards.
    void free();
    // Gives the system's work item back once nothing of it runs any more:
    // false, and the record untouched, while the system still counts it
    // queued or running (a StorPort worker is not freed from its own routine).
    bool tryFree();

    // The routine every work item runs: the queued routine; then the record
    // becomes idle, or, queued again meanwhile, goes to the system once more.
    static void dispatch(void* deviceObject, void* record);

    void* owner;
    WorkItemRoutine routine;
    void* argument;
    void* hwDeviceExtension;
    LONG osLevel;
    ULONG state;
    void* item;  // IO_WORKITEM or StorPort worker

    // What a run keeps on its own stack: a queue while the routine runs owes
    // it one more round, and a free of the record tells it to let go.
    struct Run {
        UCHAR rerunOwed;
        UCHAR recordFreed;
    };
    Run* run;          // the run in progress, null when none
    KSPIN_LOCK lock;   // state, the routine's three words and run

private:
    // Queues the system's item with dispatch; false when StorPort refused it.
    bool handToSystem();
    static void dispatchIo(PVOID ioObject, PVOID context, IO_WORKITEM* ioWorkItem);
    static void dispatchStorPort(PVOID hwDeviceExtension, PVOID context, PVOID worker);
};
