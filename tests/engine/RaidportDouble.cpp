/*
 * Runs the engine's worker queue inside a simulated machine, from allocation to teardown, and
 * reads back the engine's trace lines. One constructor builds the engine in machine memory and the
 * other takes over a finished one; start then passes the queue its pool owner, the I/O counter and
 * the dwell values. Teardown stops the worker before it destroys the queue, and the engine last.
 * The trace functions share one snapshot that is rebuilt on each read, so earlier results do not
 * outlive the next call.
 */
#include "engine/RaidportDouble.h"

#include <new>

#include "os/trace/TraceSink.h"
#include "raidport/HostServices.h"

namespace enginetest {

namespace {
std::vector<TraceLine> gSnapshot;
}

std::vector<TraceLine>& traceLines() {
    gSnapshot.clear();
    // Without a current machine there is no sink to read, so the result is empty.
    if (hbxos::Machine::current() == nullptr) {
        return gSnapshot;
    }
    for (const hbxos::TraceLine& line : hbxos::TraceSink::current().lines()) {
        // Keeps only lines logged under the engine's own message GUID.
        if (IsEqualGUID(line.messageGuid, kEngineTraceGuid)) {
            gSnapshot.push_back({line.level, line.text});
        }
    }
    return gSnapshot;
}

void clearTraceLines() {
    gSnapshot.clear();
    if (hbxos::Machine::current() != nullptr) {
        hbxos::TraceSink::current().clear();
    }
}

const TraceLine* findTrace(const std::string& fragment) {
    for (const TraceLine& line : traceLines()) {
        if (line.text.find(fragment) != std::string::npos) {
            return &line;
        }
    }
    return nullptr;
}

size_t countTraces(const std::string& fragment) {
    size_t n = 0;
    for (const TraceLine& line : traceLines()) {
        if (line.text.find(fragment) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

RaidportDouble::RaidportDouble(hbxos::Machine& machine, ULONG freeEvents)
    : machine_(machine), poolOwner_{0, nullptr}, qob_(nullptr), host_(reinterpret_cast<Raidport*>(this)) {
    poolOwner_.hwDeviceExtension = machine_.createAdapter(256);
    void* memory = machine_.allocateBuffer(sizeof(RaidQob), alignof(RaidQob));
    // host_ is already set by the initializer list, so the engine receives this double's address
    // as its Raidport.
    qob_ = new (memory) RaidQob(host());
    if (freeEvents != 0) {
        auto* records = static_cast<QueuedQobEvent*>(
            machine_.allocateBuffer(static_cast<size_t>(freeEvents) * sizeof(QueuedQobEvent), 8));
        qob_->addFreeEvents(records, freeEvents);
    }
}

RaidportDouble::RaidportDouble(hbxos::Machine& machine, RaidQob* engine, Raidport* hostObject)
    : machine_(machine), poolOwner_{0, nullptr}, qob_(engine), host_(hostObject), ownsEngine_(false) {
    poolOwner_.hwDeviceExtension = machine_.createAdapter(256);
}

RaidportDouble::~RaidportDouble() { teardown(); }

bool RaidportDouble::startWithEngineDwell() {
    return start(DwellValues{qob_->EventQueueDwellAc, qob_->EventQueueDwellWithIOsAc, qob_->EventQueueDwellDc,
                             qob_->EventQueueDwellWithIOsDc});
}

bool RaidportDouble::start(DwellValues dwell) {
    return queue().start(host(), &poolOwner_, qob_->hostIosInProgressCounter(), dwell.ac, dwell.withIosAc, dwell.dc,
                         dwell.withIosDc);
}

bool RaidportDouble::waitForWorkerEnd(int64_t limit100ns) {
    if (!EventQueue::workerRunning()) {
        return true;
    }
    machine_.runUntil([] { return !EventQueue::workerRunning(); }, limit100ns);
    // Checks again because runUntil may also have returned at the limit.
    return !EventQueue::workerRunning();
}

void RaidportDouble::teardown() {
    // Lets a test call teardown itself before the destructor does.
    if (tornDown_) {
        return;
    }
    tornDown_ = true;
    if (!machine_.stopped() && EventQueue::workerRunning()) {
        shutdown();
        waitForWorkerEnd();
    }
    // Only once the worker has ended (or the machine is gone) may a later
    // adapter start create a new one.
    if (!EventQueue::workerRunning() || machine_.stopped()) {
        EventQueue::resetOnceBits();
    }
    // The queue is reached through the engine, so it must go first.
    queue().destroy();
    if (ownsEngine_) {
        // Placement new built the engine, so its destructor is called by hand and the memory stays
        // with the machine.
        qob_->~RaidQob();
    }
}

}  // namespace enginetest
