// The engine's work queue and its one worker thread. All engine
// work - host I/O, member completions, timer ticks, management requests and
// internal continuations - is posted here and runs on the worker in post
// order, so engine objects need no locks of their own.
#pragma once

#include "nt/kernel.h"
#include "raid/engine/QobEvent.h"

class BlockPool;
class Raidport;
struct PoolOwner;

class EventQueue {
public:
    static constexpr ULONG kItemCount = 4096;
    static constexpr ULONG kCrashdumpItemCount = 128;
    static constexpr ULONG kItemBytes = sizeof(QueuedQobEvent);
    static constexpr KPRIORITY kBusyPriority = 16;   // after a post or a wake
    static constexpr KPRIORITY kDwellPriority = 8;   // while polling, and at creation
    static constexpr KAFFINITY kFallbackAffinity = 0xFE;
    static constexpr ULONG kMinEfficientProcessors = 4;
    // Records a drained event leaves for the next post: every engine event
    // would otherwise take and return a block of the item pool under its own
    // lock, twice per host request, beside the queue lock both already hold.
    static constexpr ULONG kSpareRecords = 16;

    // Driver-wide once-bits, set with a locked bit-test-and-set the first time.
    static constexpr LONG kLockInitialisedBit = 0;
    static constexpr LONG kEventInitialisedBit = 1;
    static constexpr LONG kThreadStartedBit = 2;

    EventQueue();

    // Returns true on FAILURE: no host, no pool owner, no item pool, or no
    // worker thread. The outcome is also kept in startStatus so that callers
    // which do not look at the result can still be checked.
    bool start(Raidport* host, PoolOwner* poolOwner, volatile LONG* hostIoCounter, ULONG dwellAcMs,
               ULONG dwellWithIosAcMs, ULONG dwellDcMs, ULONG dwellWithIosDcMs);

    // Queues a copy of the event for the worker (inline in the crash-dump
    // instance). Any thread at IRQL <= DISPATCH_LEVEL, and the worker itself.
    // Returns true when the event was queued; a post that finds no queue
    // record is counted in droppedPosts, traced and asserted.
    bool post(const QobEvent& event);
    bool post(QobEventCallback callback, void* argument1, ULONG_PTR argument2) {
        return post(QobEvent{callback, argument1, argument2});
    }

    // Runs queued events until the queue is empty, or a stop or hold ends it.
    void processEvents();

    // The worker's routine.
    void workerThread();
    static void workerThreadEntry(PVOID context);

    // ---- what the RAID port layer does around power transitions and removal
    // Hold: from now on each wake runs at most one event.
    void raiseHold();
    // Lowering the last hold wakes the worker for what queued up meanwhile.
    void lowerHold();
    // Shutdown and removal: the worker finishes the callback it runs and ends;
    // what is still queued never runs.
    static void setStopFlag();
    static bool workerRunning();
    // After the worker has ended, so that a later adapter start builds a new one.
    static void resetOnceBits();

    // The engine tells the worker the power source changed; it picks the
    // matching dwell values after its current batch.
    void notePowerSource(bool onBattery);

    // Gives back the item pool (the engine's teardown).
    void destroy();

    bool empty() const { return __atomic_load_n(&head, __ATOMIC_ACQUIRE) == nullptr; }

    // The worker's processor mask: the higher-efficiency-class processors
    // except processor 0, else processors 1 to 7 - in both cases only
    // processors that exist.
    static KAFFINITY computeAffinity();

    // ---- state, in the engine's layout
    BlockPool* itemPool;
    Raidport* host;
    QueuedQobEvent* head;
    QueuedQobEvent* tail;
    volatile LONG holdCount;
    volatile LONG* hostIoCounter;
    ULONG dwellAc;            // milliseconds
    ULONG dwellWithIosAc;
    ULONG dwellDc;
    ULONG dwellWithIosDc;
    volatile UCHAR powerSourceChanged;
    volatile UCHAR onDc;
    KAFFINITY affinity;
    // Posts that found no queue record: each one is work that never runs.
    volatile LONG droppedPosts;
    // STATUS_SUCCESS after a good start; the failure otherwise (a queue whose
    // worker could not be created holds posted events that nothing runs).
    NTSTATUS startStatus;
    PoolOwner* poolOwner;
    // Drained records kept for the next post (under the queue lock; the dump
    // instance has no lock and one thread). destroy gives them back.
    QueuedQobEvent* spareRecords;
    ULONG spareCount;

    // ---- driver-wide: one worker per driver image
    static PKTHREAD workerThreadObject;
    static KEVENT wakeEvent;
    static KSPIN_LOCK queueLock;
    static volatile UCHAR stopFlag;
    static volatile LONG onceBits;

private:
    LONG readHostIoCount() const;
    // Under the queue lock (or in the dump instance).
    QueuedQobEvent* takeSpare();
    bool keepSpare(QueuedQobEvent* record);
};
