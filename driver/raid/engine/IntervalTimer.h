// The engine's coarse timer: a list of TimerEvents counted down once per
// tick. The RAID port layer's one-second platform timer posts the tick event
// to the worker every second, so every period is in seconds and every timer
// callback runs on the worker; the list needs no lock.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/TimerEvent.h"

class RaidQob;

class IntervalTimer {
public:
    explicit IntervalTimer(RaidQob* owner);

    // Appends the event, due in one period. An event already in the list is
    // left as it is (its countdown goes on).
    void addEvent(TimerEvent* event);
    // Unlinks the event; one that is not in the list is only traced.
    void removeEvent(TimerEvent* event);
    bool contains(const TimerEvent* event) const {
        return event != nullptr && (event->prev != nullptr || head == event);
    }

    // One tick: every event counts down once; due events run. A callback may
    // add or remove events (itself included): events added during a tick
    // first count down in the next one.
    void tick();
    // The posted form of a tick: the first argument is the timer.
    static void tickEntry(void* timer, ULONG_PTR);

    QueuedQobEvent tickEvent;  // {tickEntry, this, 0}: what the port layer posts each second
    TimerEvent* head;
    TimerEvent* tail;
    LONG tickAmount;
    RaidQob* engine;

private:
    void unlink(TimerEvent* event);

    ULONG changes_;  // additions and removals, so a tick sees when a callback changed the list
};
