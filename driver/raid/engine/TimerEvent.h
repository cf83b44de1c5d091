// An engine timer event: counted down in whole ticks (seconds) of the
// engine's IntervalTimer, then its callback runs on the worker. Owned by the
// object whose work it times; never freed.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobObject.h"

// Returns whether a repeating event stays in the list.
using TimerCallback = bool (*)(void* argument1, ULONG_PTR argument2);

class TimerEvent final : public QobObject {
public:
    TimerEvent(TimerCallback timerCallback, void* firstArgument, ULONG_PTR secondArgument, ULONG periodTicks,
               bool repeats)
        : next(nullptr),
          prev(nullptr),
          callback(timerCallback),
          argument1(firstArgument),
          argument2(secondArgument),
          reserved(0),
          dueCounter(static_cast<LONG>(periodTicks)),
          period(periodTicks),
          repeating(repeats ? 1 : 0),
          reserved2(0),
          visited(0) {}

    TimerEvent* next;
    TimerEvent* prev;
    TimerCallback callback;
    void* argument1;
    ULONG_PTR argument2;
    ULONG64 reserved;
    LONG dueCounter;  // ticks left
    ULONG period;     // ticks between runs
    UCHAR repeating;
    UCHAR reserved2;
    UCHAR visited;    // handled in the current tick, or added during it
};
