#include "raid/engine/IntervalTimer.h"

#include "raid/engine/Host.h"

IntervalTimer::IntervalTimer(RaidQob* owner)
    : tickEvent{{&IntervalTimer::tickEntry, this, 0}, nullptr}, head(nullptr), tail(nullptr), tickAmount(1),
      engine(owner), changes_(0) {}

void IntervalTimer::addEvent(TimerEvent* event) {
    if (contains(event)) {
        host::logPrint(4, "IntervalTimer::addEvent: IntervalTimer::removeEvent attempting to add an event that is "
                          "already there");
        return;
    }
    event->dueCounter = static_cast<LONG>(event->period);
    event->visited = 1;
    ++changes_;
    event->next = nullptr;
    event->prev = tail;
    if (tail != nullptr) {
        tail->next = event;
    } else {
        head = event;
    }
    tail = event;
}

void IntervalTimer::removeEvent(TimerEvent* event) {
    if (!contains(event)) {
        host::logPrint(4, "IntervalTimer::removeEvent: IntervalTimer::removeEvent attempting to remove an event "
                          "that is not there");
        return;
    }
    unlink(event);
}

void IntervalTimer::unlink(TimerEvent* event) {
    ++changes_;
    if (event->prev != nullptr) {
        event->prev->next = event->next;
    } else {
        head = event->next;
    }
    if (event->next != nullptr) {
        event->next->prev = event->prev;
    } else {
        tail = event->prev;
    }
    event->next = nullptr;
    event->prev = nullptr;
}

void IntervalTimer::tickEntry(void* timer, ULONG_PTR) { static_cast<IntervalTimer*>(timer)->tick(); }

void IntervalTimer::tick() {
    if (head == nullptr) {
        return;
    }
    for (TimerEvent* e = head; e != nullptr; e = e->next) {
        e->visited = 0;
    }
    TimerEvent* event = head;
    while (event != nullptr) {
        if (event->visited != 0) {
            event = event->next;
            continue;
        }
        event->visited = 1;
        if (event->dueCounter >= 0) {
            event->dueCounter -= tickAmount;
        }
        if (event->dueCounter > 0) {
            // Nothing ran, so the list is as it was: going on with the
            // successor is what a restart from the head would come to.
            event = event->next;
            continue;
        }
        TimerEvent* successor = event->next;
        if (event->repeating == 0) {
            unlink(event);
        }
        const ULONG changesBefore = changes_;
        const bool keep = event->callback != nullptr ? event->callback(event->argument1, event->argument2) : false;
        const bool listChanged = changes_ != changesBefore;
        if (event->repeating != 0) {
            if (keep) {
                event->dueCounter = static_cast<LONG>(event->period);
            } else if (contains(event)) {
                unlink(event);
            }
        }
        // A callback that added or removed events may have changed the list
        // anywhere: start over, skipping what this tick has visited. Every
        // event before the successor has been visited, so when the list is
        // as it was the successor is where a restart would arrive.
        event = listChanged ? head : successor;
    }
}
