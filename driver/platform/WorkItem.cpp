/*
 * Defers a routine to a system worker and keeps at most one run of it going. A queue call stores
 * the routine and its two pointers under the record's lock, then hands the system's item over with
 * the record as context. The worker's loop copies those words out, runs the routine unlocked, and
 * then goes idle or starts an owed round. A run publishes a frame on its own stack through the
 * record, and that frame is how queue and free calls reach it meanwhile.
 */
#include "platform/WorkItem.h"

#include "platform/DriverGlobals.h"

namespace {

// The record's own lock, taken as its caller's level allows (the crash-dump
// instance has no work items and takes no locks).
class RecordLock {
public:
    explicit RecordLock(KSPIN_LOCK* lock) : lock_(lock), held_(false), atDpcLevel_(false) { take(); }
    ~RecordLock() {
        if (held_) drop();
    }
    void take() {
        if (isCrashdumpMode()) return;
        // Remembered for the release: the AtDpcLevel pair leaves the IRQL alone, while the
        // ordinary pair raises it and later restores it from the handle.
        atDpcLevel_ = KeGetCurrentIrql() >= DISPATCH_LEVEL;
        if (atDpcLevel_) {
            KeAcquireInStackQueuedSpinLockAtDpcLevel(lock_, &handle_);
        } else {
            KeAcquireInStackQueuedSpinLock(lock_, &handle_);
        }
        held_ = true;
    }
    void drop() {
        // Cleared first, so the destructor does not release a second time after an explicit drop.
        held_ = false;
        if (isCrashdumpMode()) return;
        if (atDpcLevel_) {
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle_);
        } else {
            KeReleaseInStackQueuedSpinLock(&handle_);
        }
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    KSPIN_LOCK* lock_;
    KLOCK_QUEUE_HANDLE handle_;
    bool held_;
    bool atDpcLevel_;
};

}  // namespace

bool WorkItem::init(void* extension, LONG level) {
    owner = nullptr;
    routine = nullptr;
    argument = nullptr;
    hwDeviceExtension = extension;
    osLevel = level;
    // Until an allocation succeeds the record stays StateNone with a null item, so after a failed
    // init queue() refuses and free() does nothing.
    state = StateNone;
    item = nullptr;
    run = nullptr;
    KeInitializeSpinLock(&lock);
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

bool WorkItem::ready() const {
    // Reads without the lock, so run is only compared with null: its frame is on a worker's stack
    // and may vanish at any moment.
    const ULONG current = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
    if (current == StateIdle || current == StateQueueFailed) return true;
    // Only a hint for callers that ask first; queue() decides under the lock.
    return current == StateQueued && __atomic_load_n(&run, __ATOMIC_ACQUIRE) != nullptr;
}

bool WorkItem::queue(WorkItemRoutine queuedRoutine, void* queuedOwner, void* queuedArgument) {
    if (item == nullptr) return false;
    {
        RecordLock guard(&lock);
        if (state == StateQueued) {
            // Handing the system's item over again now would let a second
            // worker run the routine beside the one still in it: the run is
            // owed, and handed over when the running one has returned.
            if (run == nullptr || run->rerunOwed != 0) return false;
            // Overwriting these words does not disturb the routine now running, because dispatch()
            // took its copies before publishing run and dropping the lock.
            routine = queuedRoutine;
            owner = queuedOwner;
            argument = queuedArgument;
            run->rerunOwed = 1;
            return true;
        }
        if (state != StateIdle && state != StateQueueFailed) return false;
        routine = queuedRoutine;
        owner = queuedOwner;
        argument = queuedArgument;
        // Set before the hand-over, since the worker may start, and even finish, before
        // handToSystem() returns.
        __atomic_store_n(&state, static_cast<ULONG>(StateQueued), __ATOMIC_RELEASE);
    }
    if (handToSystem()) return true;
    RecordLock guard(&lock);
    routine = nullptr;
    owner = nullptr;
    argument = nullptr;
    __atomic_store_n(&state, static_cast<ULONG>(StateQueueFailed), __ATOMIC_RELEASE);
    return false;
}

bool WorkItem::handToSystem() {
    if (osLevel >= kStorPortWorkerOsLevel) {
        return StorPortQueueWorkItem(hwDeviceExtension, dispatchStorPort, item, this) == STOR_STATUS_SUCCESS;
    }
    // IoQueueWorkItemEx returns nothing, so this path cannot report a refusal.
    IoQueueWorkItemEx(static_cast<IO_WORKITEM*>(item), dispatchIo, DelayedWorkQueue, this);
    return true;
}

void WorkItem::free() {
    if (item == nullptr) return;
    {
        RecordLock guard(&lock);
        if (run != nullptr) {
            // Written to the frame and not the record, as the caller may release the record's
            // memory next.
            run->recordFreed = 1;
            __atomic_store_n(&run, nullptr, __ATOMIC_RELEASE);
        }
    }
    if (osLevel >= kStorPortWorkerOsLevel) {
        StorPortFreeWorker(hwDeviceExtension, item);
    } else {
        IoFreeWorkItem(static_cast<IO_WORKITEM*>(item));
    }
    item = nullptr;
    state = StateNone;
}

bool WorkItem::tryFree() {
    if (item == nullptr) return true;
    if (osLevel >= kStorPortWorkerOsLevel) {
        if (StorPortFreeWorker(hwDeviceExtension, item) != STOR_STATUS_SUCCESS) return false;
        item = nullptr;
        state = StateNone;
        return true;
    }
    // IoFreeWorkItem gives no status to go by, so the record's own state decides here.
    if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) == StateQueued) return false;
    free();
    return true;
}

void WorkItem::dispatch(void*, void* record) {
    auto* self = static_cast<WorkItem*>(record);
    for (;;) {
        // A fresh frame each round clears both flags. Example: A runs, queue(B) sets rerunOwed to
        // 1 and returns true, queue(C) returns false; once A returns, B is handed over with the
        // state still StateQueued, and after B it becomes StateIdle.
        Run frame{0, 0};
        RecordLock guard(&self->lock);
        __atomic_store_n(&self->run, &frame, __ATOMIC_RELEASE);
        const WorkItemRoutine queued = self->routine;
        void* const queuedOwner = self->owner;
        void* const queuedArgument = self->argument;
        guard.drop();
        if (queued != nullptr) queued(queuedOwner, queuedArgument);
        // Tested before the lock is retaken, because the lock lies in the record too; the guard,
        // already dropped, touches nothing on return.
        if (frame.recordFreed != 0) {
            // The routine gave its record back; the memory that held it may be gone.
            return;
        }
        guard.take();
        // With run null and the state still queued, queue() refuses until the owed round has
        // started.
        __atomic_store_n(&self->run, nullptr, __ATOMIC_RELEASE);
        if (frame.rerunOwed == 0) {
            self->routine = nullptr;
            self->owner = nullptr;
            self->argument = nullptr;
            __atomic_store_n(&self->state, static_cast<ULONG>(StateIdle), __ATOMIC_RELEASE);
            return;
        }
        guard.drop();
        // Still queued: the owed run goes to the system as a first queue would.
        if (self->handToSystem()) return;
        // Refused: it runs here instead, after the one that just returned.
    }
}

void WorkItem::dispatchIo(PVOID ioObject, PVOID context, IO_WORKITEM*) { dispatch(ioObject, context); }

void WorkItem::dispatchStorPort(PVOID, PVOID context, PVOID) { dispatch(nullptr, context); }
