#include "engine/RaidportDouble.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "raid/engine/Host.h"

namespace enginetest {

namespace {
std::vector<TraceLine> gTraceLines;
}

std::vector<TraceLine>& traceLines() { return gTraceLines; }

void clearTraceLines() { gTraceLines.clear(); }

const TraceLine* findTrace(const std::string& fragment) {
    for (const TraceLine& line : gTraceLines) {
        if (line.text.find(fragment) != std::string::npos) {
            return &line;
        }
    }
    return nullptr;
}

RaidportDouble::RaidportDouble(hbxos::Machine& machine, ULONG freeEvents) : machine_(machine), poolOwner_{0, nullptr} {
    poolOwner_.hwDeviceExtension = machine_.createAdapter(256);
    void* memory = machine_.allocateBuffer(sizeof(RaidQob), alignof(RaidQob));
    qob_ = new (memory) RaidQob(host());
    if (freeEvents != 0) {
        auto* records = static_cast<QueuedQobEvent*>(
            machine_.allocateBuffer(static_cast<size_t>(freeEvents) * sizeof(QueuedQobEvent), 8));
        qob_->addFreeEvents(records, freeEvents);
    }
}

RaidportDouble::~RaidportDouble() { teardown(); }

bool RaidportDouble::start(DwellValues dwell) {
    return queue().start(host(), &poolOwner_, qob_->hostIosInProgressCounter(), dwell.ac, dwell.withIosAc, dwell.dc,
                         dwell.withIosDc);
}

bool RaidportDouble::waitForWorkerEnd(int64_t limit100ns) {
    if (!EventQueue::workerRunning()) {
        return true;
    }
    machine_.runUntil([] { return !EventQueue::workerRunning(); }, limit100ns);
    return !EventQueue::workerRunning();
}

void RaidportDouble::teardown() {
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
    queue().destroy();
    qob_->~RaidQob();
}

}  // namespace enginetest

// The port layer's trace service, captured for the tests.
void host::logPrint(ULONG level, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    enginetest::traceLines().push_back({level, buffer});
}
