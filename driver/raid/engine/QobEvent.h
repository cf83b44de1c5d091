// The unit of deferred engine work and the shapes it is kept in.
#pragma once

#include "nt/types.h"

using QobEventCallback = void (*)(void* argument1, ULONG_PTR argument2);

// {callback, first argument, second argument}. A null callback means the
// event is empty; an empty event is never queued. Posting copies the event,
// so the poster may reuse its own record at once.
struct QobEvent {
    QobEventCallback callback;
    void* argument1;      // usually the object the callback is a method of
    ULONG_PTR argument2;  // the poster's: a request, a status, -1 for "cancelled"
};
static_assert(sizeof(QobEvent) == 24);

// A queued copy: the event and the link to the next queued record. The worker
// queue's item pool and the engine's free-event list hand out records of this
// shape.
struct QueuedQobEvent {
    QobEvent event;
    QueuedQobEvent* next;
};
static_assert(sizeof(QueuedQobEvent) == 32);
static_assert(offsetof(QueuedQobEvent, next) == 24);

// A wait list: engine objects that make others wait embed one and park events
// on it with RaidQob::queueEvent; RaidQob::releaseEvents posts them in order.
struct QobEventList {
    QueuedQobEvent* head;
    QueuedQobEvent* tail;

    bool empty() const { return head == nullptr; }
};
