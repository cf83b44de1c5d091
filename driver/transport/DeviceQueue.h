// The transport's per-unit request queue. Every device (one LUN), every bus
// (its own REPORT LUNS and resets) and the transport itself (adapter power
// requests) is one. A queue keeps its requests on three lists, bounds what is
// outstanding at the child by a depth, honours the hold flags that resets,
// pauses, busy signals and power transitions set, and turns the child's
// completion into a retry or a completion. Runs go through the transport's
// deferred call so that a completion never starts new I/O on the child inline.
#pragma once

#include "nt/miniport.h"
#include "platform/LinkedList.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"

class DeviceQueue;
class PlatformContext;
class Transport;
class TransportRequest;
class TransportVisitor;

// {list-class table, head, tail, count}; elements embed {next, previous, list, owner}.
using IntrusiveList = LinkedList;

// Hold flags of a queue. A request may start only when every set flag is
// also set in its bypass mask.
namespace DeviceQueueFlag {
constexpr ULONG Rediscovering = 0x1;
constexpr ULONG Full = 0x2;
constexpr ULONG LunResetPending = 0x4;
constexpr ULONG Busy = 0x10;
constexpr ULONG Suspended = 0x40;
constexpr ULONG TargetResetPending = 0x80;
constexpr ULONG Paused = 0x200;
constexpr ULONG ResumeHold = 0x400;
}  // namespace DeviceQueueFlag

// Depth of a new queue and of a device queue.
constexpr ULONG kQueueInitialDepth = 1;
constexpr ULONG kDeviceQueueDepth = 64;
// The child's device-busy service holds a queue for this many completions.
constexpr ULONG kBusyFreezeCompletions = 32;
// Retries are paced by one timer per queue.
constexpr ULONG kRetryIntervalMs = 10;

class DeviceQueueRetryTimer final : public PlatformTimer {
public:
    DeviceQueueRetryTimer(PlatformTimerList* list, DeviceQueue* owner) : PlatformTimer(list, kRetryIntervalMs), queue(owner) {}
    void onExpired() override;
    DeviceQueue* queue;
};

// Paces a thermally throttled queue: the next throttled command waits for its expiry.
class DeviceQueueThrottleTimer final : public PlatformTimer {
public:
    DeviceQueueThrottleTimer(PlatformTimerList* list, DeviceQueue* owner) : PlatformTimer(list, 1), queue(owner) {}
    void onExpired() override;
    DeviceQueue* queue;
};

class DeviceQueue {
public:
    DeviceQueue(Transport* owner, PlatformContext* context);
    virtual ~DeviceQueue();
    DeviceQueue(const DeviceQueue&) = delete;
    DeviceQueue& operator=(const DeviceQueue&) = delete;

    // Queue or start a request (state 4).
    void submit(TransportRequest* request);
    // Put the queue on the transport's run list and queue the transport's run call.
    void scheduleRun();
    // Start what may start from the pending list.
    void run();
    // Hand one request to the child.
    void start(TransportRequest* request);
    // The child finished the request (the bus driver routes untagged SRBs here).
    void completeRequest(TransportRequest* request);
    // Resubmit everything waiting for the retry timer.
    void runRetries();
    // The throttle's wait is over: one throttled command may go.
    void throttleExpired();
    static void runRetriesRoutine(KDPC* dpc, PVOID context, PVOID queue, PVOID unused);
    // Fail every pending request with the status (retries still apply).
    void flush(UCHAR srbStatus);
    // Ends every request waiting for the retry timer with the status and no
    // further retry: the queue is going away, and its timer with it.
    ULONG endRetries(UCHAR srbStatus);
    // Ends every request still at the child with the status, as if the child
    // had answered: used when the child stopped answering even a target reset.
    // The requests' blocks stay out of the pools until a late completion
    // comes (or the transport goes), so a late answer touches nothing reused.
    ULONG abandonOutstanding(UCHAR srbStatus);
    // The same for the requests of one target only (a bus queue's).
    ULONG abandonOutstandingFor(UCHAR target, UCHAR srbStatus);
    // Takes the queue's unit away from the RAID port layer and the engine
    // (a device removes itself; a bus or the control queue has nothing to retire).
    virtual void retire() {}
    // beginQueue, pending, retry-waiting and outstanding requests, endQueue.
    void visitRequests(TransportVisitor* visitor);

    // ---- what the child-port services and the other transport objects change
    // Sets flag bits under the pending lock.
    void setFlags(ULONG bits);
    // Clears flag bits under the pending lock and runs the queue when requests wait.
    void clearFlags(ULONG bits);
    // The child's queue-depth service: the only way a depth is raised (0 is taken as 1).
    void setDepth(ULONG newDepth);
    // TASK SET FULL: the depth drops to what the device holds (never below 1, never raised here).
    void lowerDepth(ULONG held);
    // Device busy: hold ordinary requests until `completions` more completions
    // or until nothing is outstanding.
    void markBusy(ULONG completions);
    bool hasPending() const { return !pending.empty(); }
    // An EXECUTE_SCSI with the opcode for the target is at the child.
    bool hasOutstandingCommand(UCHAR target, UCHAR opcode);
    ULONG outstandingCount() const { return outstanding.count; }
    ULONG currentFlags() const { return __atomic_load_n(&flags, __ATOMIC_ACQUIRE); }

    Transport* transport;  // null once torn down: a run then stops
    IntrusiveList pending;
    IntrusiveList retryList;
    IntrusiveList outstanding;
    ULONG depth;
    ListLink runLink;  // on the transport's run list
    ULONG flags;
    QueuedSpinLock pendingLock;      // pending, flags, freezeCount
    QueuedSpinLock retryLock;        // retryList and the retry timer
    QueuedSpinLock outstandingLock;  // outstanding, clearing Full, freezeCount on completion
    ULONG freezeCount;
    DeviceQueueRetryTimer retryTimer;
    DeferredCall retryCall;
    ULONG throttleMode;  // 0 none; 1 or 2: thermal throttle class
    // Under pendingLock: the throttle timer runs for a waiting command; its
    // expiry leaves one pass for the next throttled command to use.
    DeviceQueueThrottleTimer throttleTimer;
    UCHAR throttleWaiting;
    UCHAR throttlePass;
    // Set when the watchdog gave the unit up: what is submitted from then on
    // ends at once as a selection time-out instead of waiting on a dead child.
    UCHAR retired;

private:
    // The part of completion after the status analysis: Busy bookkeeping,
    // the class's completion step, destruction and release.
    void finish(TransportRequest* request);
    // Microseconds a command waits before it goes to the child (0: none).
    ULONG throttleDelay(const TransportRequest* request);
    // Whether the request may start now as far as the throttle goes; when it
    // may not, the timer is started for it. pendingLock is held.
    bool throttlePasses(const TransportRequest* request);
    ULONG abandonWhere(bool oneTarget, UCHAR target, UCHAR srbStatus);
};

// Busy-waits: 999 us for every whole 1000 in n, then the remainder. Only the
// crash-dump instance paces its throttle this way: it has no timer and runs
// alone; everywhere else the throttle timer holds the queue.
void stallMicroseconds(ULONG n);
