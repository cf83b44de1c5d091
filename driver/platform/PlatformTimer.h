// Millisecond timers of every layer of a controller, multiplexed on the one
// timer StorPort gives the adapter. The crash-dump instance has no StorPort
// timer: there a timer either runs inline after a busy wait or never fires.
#pragma once

#include "nt/storport.h"
#include "platform/LinkedList.h"
#include "platform/QueuedSpinLock.h"

class PlatformTimerList;

class PlatformTimer {
public:
    // list: the controller's timer list; ignored in the crash-dump instance.
    PlatformTimer(PlatformTimerList* list, ULONG initialPeriodMs);
    virtual ~PlatformTimer();
    virtual void onExpired() = 0;

    void start(ULONG milliseconds);
    void cancel();
    bool queued() const { return link.queued(); }

    ULONG period;  // milliseconds of the last start
    PlatformTimerList* list;
    ListLink link;
    LONG64 dueTime;  // 100 ns units of OsServices::queryTime
    UCHAR runInlineInCrashdump;

    PlatformTimer(const PlatformTimer&) = delete;
    PlatformTimer& operator=(const PlatformTimer&) = delete;
};

class PlatformTimerList {
public:
    // Empty, running, StorPort's timer requested on hwDeviceExtension.
    void init(void* hwDeviceExtension);
    // Forgets every queued timer and every extension that routes to this list.
    void reset();

    void insert(PlatformTimer* timer);
    void rearm();
    void stop();
    void requestTimer(ULONG milliseconds);
    void runExpired();
    // Unlinks the timer when it is on this list.
    void remove(PlatformTimer* timer);
    bool isStopped() const { return __atomic_load_n(&stopped, __ATOMIC_SEQ_CST) != 0; }

    LinkedList timers;  // ascending due time
    void* hwDeviceExtension;
    QueuedSpinLock lock;
    volatile LONG stopped;

private:
    // Requests StorPort's timer for the head's due time; the lock is held.
    void armForHead(LONG64 now);
};

// The routine handed to StorPort for every adapter.
void platformTimerCallback(void* hwDeviceExtension);

// The extensions whose StorPort timer callbacks reach a list: each layer of a
// controller joins its platform context and is routed to the context's list.
constexpr ULONG kTimerRouteSlots = 6 * 18;
bool registerTimerListExtension(PlatformTimerList* list, void* hwDeviceExtension);
void unregisterTimerListExtension(void* hwDeviceExtension);
PlatformTimerList* findTimerListByExtension(void* hwDeviceExtension);
