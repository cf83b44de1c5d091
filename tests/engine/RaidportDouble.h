// A double of the RAID port layer for engine tests: it does to the engine's
// worker queue what the port layer does - owns the pool owner and adapter
// extension the queue allocates from, starts the queue with the four dwell
// values, raises and lowers the hold around power transitions, sets the stop
// flag on shutdown, and on teardown waits for the worker to end and resets
// the once-bits so that a later start builds a new worker.
//
// The engine's trace lines are read back from the machine's trace sink,
// where the port layer's host::logPrint puts them.
//
// Free of GoogleTest so that benchmarks can use it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/kernel/Machine.h"
#include "platform/Pool.h"
#include "raid/engine/RaidQob.h"

namespace enginetest {

struct TraceLine {
    ULONG level;
    std::string text;
};

// Lines the engine wrote through host::logPrint, oldest first (a snapshot,
// valid until the next call of these functions).
std::vector<TraceLine>& traceLines();
void clearTraceLines();
// The first line containing the fragment, or null.
const TraceLine* findTrace(const std::string& fragment);
// How many lines contain the fragment.
size_t countTraces(const std::string& fragment);

// The engine's default dwell values (milliseconds).
struct DwellValues {
    ULONG ac = 30;
    ULONG withIosAc = 6;
    ULONG dc = 0;
    ULONG withIosDc = 0;
};

class RaidportDouble {
public:
    // Builds the engine object in simulated memory and hands it freeEvents
    // free-event records, as the engine's start-up would.
    explicit RaidportDouble(hbxos::Machine& machine, ULONG freeEvents = kFreeEventCount);
    // Takes on an engine that createRaidQob built for the host object; the
    // engine's memory stays its builder's.
    RaidportDouble(hbxos::Machine& machine, RaidQob* engine, Raidport* hostObject);
    // Shuts the worker down when it still runs, waits for it to end, resets
    // the once-bits and gives back the queue's item pool.
    ~RaidportDouble();
    RaidportDouble(const RaidportDouble&) = delete;
    RaidportDouble& operator=(const RaidportDouble&) = delete;

    // EventQueue::start with the engine's counter and the dwell values;
    // true on failure, as the queue reports it.
    bool start(DwellValues dwell = {});
    // The same with the dwell values the engine read at its start.
    bool startWithEngineDwell();

    // Around a power transition.
    void hold() { queue().raiseHold(); }
    void release() { queue().lowerHold(); }

    // Shutdown or removal: the stop flag.
    void shutdown() { EventQueue::setStopFlag(); }

    // Lets the machine run until the worker has ended (thread-started bit
    // clear); false when it did not end within the limit.
    bool waitForWorkerEnd(int64_t limit100ns = 10'000'000);

    // Teardown as the port layer's destructor does it; the destructor calls it.
    void teardown();

    RaidQob& qob() { return *qob_; }
    EventQueue& queue() { return qob_->eventQueue(); }
    PoolOwner& poolOwner() { return poolOwner_; }
    Raidport* host() { return host_; }

private:
    hbxos::Machine& machine_;
    PoolOwner poolOwner_;
    RaidQob* qob_;
    Raidport* host_;
    bool ownsEngine_ = true;
    bool tornDown_ = false;
};

}  // namespace enginetest
