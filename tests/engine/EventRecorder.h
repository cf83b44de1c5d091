// Event callbacks for worker tests: what ran, in which order, where and how.
#pragma once

#include <cstdint>
#include <vector>

#include "nt/kernel.h"
#include "raid/engine/QobEvent.h"

namespace enginetest {

struct EventRun {
    ULONG_PTR id;
    PKTHREAD thread;
    KIRQL irql;
    unsigned processor;
    int64_t time100ns;
};

class EventRecorder {
public:
    // A callback whose first argument is the recorder and second the event id.
    static void record(void* recorder, ULONG_PTR id);
    QobEvent event(ULONG_PTR id) { return QobEvent{&EventRecorder::record, this, id}; }

    std::vector<ULONG_PTR> ids() const;
    const std::vector<EventRun>& runs() const { return runs_; }
    size_t count() const { return runs_.size(); }

private:
    std::vector<EventRun> runs_;
};

// An event that, once running on the worker, blocks until the test opens it:
// everything posted meanwhile queues up behind it.
class Gate {
public:
    explicit Gate(EventRecorder* recorder);
    static void run(void* gate, ULONG_PTR id);
    QobEvent event(ULONG_PTR id) { return QobEvent{&Gate::run, this, id}; }
    void open() { KeSetEvent(&event_, 0, FALSE_B); }
    bool entered() const { return entered_; }

private:
    KEVENT event_;
    EventRecorder* recorder_;
    bool entered_ = false;
};

}  // namespace enginetest
