/*
 * Queues the millisecond timers of a controller in due order and runs them from one StorPort
 * timer. PlatformTimer::start stamps an absolute due time and hands the timer to the list, which
 * sorts it in under the lock and asks StorPort for a callback when the head may have changed. The
 * callback finds the list through a global table of extensions, so an extension has to be
 * registered before its callbacks do anything. runExpired then unlinks due timers one by one and
 * calls each with the lock dropped.
 */
#include "platform/PlatformTimer.h"

#include "platform/DriverGlobals.h"
#include "platform/OsServices.h"

namespace {

constexpr LONG64 kUnitsPerMs = 10000;

// A slot is free while its list is null. Several slots may lead to the same list, one for each
// layer's extension.
struct TimerRoute {
    void* extension;
    PlatformTimerList* list;
};

// Written at find-adapter and removal, read by StorPort timer callbacks at
// DISPATCH_LEVEL on any processor: entries are claimed and published with
// atomics, the list before the extension, so a reader that matches the
// extension finds its list.
TimerRoute gRoutes[kTimerRouteSlots];

LONG64 now100ns() { return getOsServices()->queryTime(nullptr); }

}  // namespace

// An extension that already has a route keeps it, and the call reports success without taking a
// second slot. False means a null argument or a full table.
bool registerTimerListExtension(PlatformTimerList* list, void* hwDeviceExtension) {
    if (list == nullptr || hwDeviceExtension == nullptr) {
        return false;
    }
    if (findTimerListByExtension(hwDeviceExtension) != nullptr) {
        return true;
    }
    for (TimerRoute& route : gRoutes) {
        // Set afresh for each slot, because a failed exchange writes the slot's current list into
        // it.
        PlatformTimerList* expected = nullptr;
        if (__atomic_compare_exchange_n(&route.list, &expected, list, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            __atomic_store_n(&route.extension, hwDeviceExtension, __ATOMIC_RELEASE);
            return true;
        }
    }
    return false;
}

void unregisterTimerListExtension(void* hwDeviceExtension) {
    if (hwDeviceExtension == nullptr) {
        return;
    }
    for (TimerRoute& route : gRoutes) {
        if (__atomic_load_n(&route.extension, __ATOMIC_ACQUIRE) == hwDeviceExtension) {
            // The extension goes first: once the list is null another registration may claim the
            // slot, and a later clear would wipe its extension.
            __atomic_store_n(&route.extension, nullptr, __ATOMIC_SEQ_CST);
            __atomic_store_n(&route.list, nullptr, __ATOMIC_SEQ_CST);
        }
    }
}

PlatformTimerList* findTimerListByExtension(void* hwDeviceExtension) {
    if (hwDeviceExtension == nullptr) {
        return nullptr;
    }
    for (TimerRoute& route : gRoutes) {
        if (__atomic_load_n(&route.extension, __ATOMIC_ACQUIRE) == hwDeviceExtension) {
            PlatformTimerList* list = __atomic_load_n(&route.list, __ATOMIC_ACQUIRE);
            // A null list means the slot is being torn down between the two loads, so the search
            // goes on.
            if (list != nullptr) {
                return list;
            }
        }
    }
    return nullptr;
}

void platformTimerCallback(void* hwDeviceExtension) {
    PlatformTimerList* list = findTimerListByExtension(hwDeviceExtension);
    if (list != nullptr) {
        list->runExpired();
    }
}

// ------------------------------------------------------------ PlatformTimer

PlatformTimer::PlatformTimer(PlatformTimerList* timerList, ULONG initialPeriodMs)
    : period(initialPeriodMs), list(nullptr), dueTime(0), runInlineInCrashdump(0) {
    link.clear();
    link.owner = nullptr;
    // In the crash-dump instance the list stays null, which turns cancel and the destructor into
    // no-ops. Elsewhere the owner pointer is how the list gets from a link back to its timer.
    if (!isCrashdumpMode()) {
        list = timerList;
        link.owner = this;
    }
}

PlatformTimer::~PlatformTimer() { cancel(); }

void PlatformTimer::start(ULONG milliseconds) {
    if (isCrashdumpMode()) {
        if (runInlineInCrashdump == 0) {
            return;
        }
        // Each stall lasts 500 microseconds, so 3 ms becomes 6 stalls. The expiry then runs on the
        // caller's stack before start returns.
        ULONG halves = 2 * milliseconds;
        for (ULONG i = 0; i < halves; ++i) {
            StorPortStallExecution(500);
        }
        onExpired();
        return;
    }
    LONG64 now = now100ns();
    // A queued timer has to leave the list before its due time changes: insert does not move a
    // linked timer, so it would keep its old place and break the order.
    if (link.queued()) {
        cancel();
    }
    period = milliseconds;
    dueTime = now + static_cast<LONG64>(milliseconds) * kUnitsPerMs;
    list->insert(this);
}

// Only unlinks the timer. It does not wait for an expiry already running, nor withdraw the
// StorPort request, whose callback copes with finding nothing due.
void PlatformTimer::cancel() {
    if (list != nullptr) {
        list->remove(this);
    }
}

// ------------------------------------------------------------ PlatformTimerList

void PlatformTimerList::init(void* extension) {
    timers.init();
    hwDeviceExtension = extension;
    lock.init();
    __atomic_store_n(&stopped, 0, __ATOMIC_SEQ_CST);
}

void PlatformTimerList::reset() {
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    // Timers dropped here do not expire; their onExpired is not called.
    while (timers.head != nullptr) {
        timers.popHead();
    }
    lock.release(&handle);
    for (TimerRoute& route : gRoutes) {
        if (__atomic_load_n(&route.list, __ATOMIC_ACQUIRE) == this) {
            __atomic_store_n(&route.extension, nullptr, __ATOMIC_SEQ_CST);
            __atomic_store_n(&route.list, nullptr, __ATOMIC_SEQ_CST);
        }
    }
}

void PlatformTimerList::remove(PlatformTimer* timer) {
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    // Checked under the lock because runExpired may have unlinked the timer already, or it was
    // never queued; both cases do nothing.
    if (timer->link.list == &timers) {
        timers.remove(&timer->link);
    }
    lock.release(&handle);
}

void PlatformTimerList::requestTimer(ULONG milliseconds) {
    // StorPort takes microseconds in 32 bits: a longer delay wraps to an early
    // callback, which finds nothing due and asks again for the rest.
    ULONG microseconds = milliseconds * 1000u + 1u;
    // The added microsecond keeps a 0 ms delay from becoming 0, the value stop uses to cancel the
    // timer. The sum is odd, so it is not zero even after wrapping.
    StorPortNotification(RequestTimerCall, hwDeviceExtension, &platformTimerCallback, microseconds);
}

void PlatformTimerList::armForHead(LONG64 now) {
    ListLink* head = timers.head;
    if (head == nullptr || head->owner == nullptr) {
        return;
    }
    LONG64 due = head->ownerAs<PlatformTimer>()->dueTime;
    // Rounds down to whole milliseconds: 29999 units ahead gives 2 ms, and an overdue head gives
    // 0.
    LONG64 delay = due > now ? (due - now) / kUnitsPerMs : 0;
    requestTimer(static_cast<ULONG>(delay > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : delay));
}

void PlatformTimerList::insert(PlatformTimer* timer) {
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    // While stopped (adapter powered down) timers queue in order but StorPort's
    // timer stays cancelled; rearm at power-up arms it for the earliest one.
    bool running = !isStopped();
    if (timers.head == nullptr) {
        if (!timer->link.queued()) {
            timers.append(&timer->link);
        }
        if (running) {
            armForHead(now100ns());
        }
    } else {
        // Looks for the first timer that is strictly later, so equal due times keep their order of
        // insertion: 20 added to 10, 20, 30 lands just before 30.
        ListLink* later = nullptr;
        for (ListLink* l = timers.head; l != nullptr; l = l->next) {
            if (l->ownerAs<PlatformTimer>()->dueTime > timer->dueTime) {
                later = l;
                break;
            }
        }
        if (later != nullptr) {
            if (!timer->link.queued()) {
                timers.insertBefore(later, &timer->link);
            }
            if (running) {
                armForHead(now100ns());
            }
        } else if (!timer->link.queued()) {
            timers.append(&timer->link);
        }
    }
    lock.release(&handle);
}

void PlatformTimerList::rearm() {
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    // Running again even when nothing is queued, so the next insert arms.
    __atomic_store_n(&stopped, 0, __ATOMIC_SEQ_CST);
    armForHead(now100ns());
    lock.release(&handle);
}

void PlatformTimerList::stop() {
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    // The flag and the cancellation share one hold of the lock, so an insert cannot see the list
    // running and arm StorPort's timer in between.
    __atomic_store_n(&stopped, 1, __ATOMIC_SEQ_CST);
    StorPortNotification(RequestTimerCall, hwDeviceExtension, &platformTimerCallback, 0u);
    lock.release(&handle);
}

void PlatformTimerList::runExpired() {
    LONG64 now = now100ns();
    if (isStopped() || timers.head == nullptr) {
        return;
    }
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    while (timers.head != nullptr) {
        ListLink* head = timers.head;
        PlatformTimer* timer = head->ownerAs<PlatformTimer>();
        // Less than a whole millisecond left counts as due, which matches the rounding in
        // armForHead: with 9999 units left the timer runs now instead of asking for another
        // callback.
        if (now < timer->dueTime && (timer->dueTime - now) / kUnitsPerMs != 0) {
            LONG64 delay = (timer->dueTime - now) / kUnitsPerMs;
            requestTimer(static_cast<ULONG>(delay > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : delay));
            break;
        }
        // Unlinked before the lock is dropped, so the expiry can start the same timer again. The
        // loop rereads the head afterwards because the list may have changed meanwhile.
        timers.remove(head);
        lock.release(&handle);
        // The expiry may restart, cancel or destroy the timer: nothing here
        // touches it once the call returns.
        timer->onExpired();
        lock.acquire(&handle);
    }
    lock.release(&handle);
    getOsServices()->runDeferredCalls(false);
}
