/*
 * Each callback run becomes one entry holding its id, thread, IRQL, processor and machine time.
 * Gate::run blocks before it records, so its entry carries the moment it was released and not the
 * moment it began.
 */
#include "engine/EventRecorder.h"

#include "os/kernel/Machine.h"

namespace enginetest {

void EventRecorder::record(void* recorder, ULONG_PTR id) {
    PROCESSOR_NUMBER number = {};
    ULONG processor = KeGetCurrentProcessorNumberEx(&number);
    static_cast<EventRecorder*>(recorder)->runs_.push_back(
        {id, KeGetCurrentThread(), KeGetCurrentIrql(), processor, hbxos::Machine::current()->now()});
}

std::vector<ULONG_PTR> EventRecorder::ids() const {
    std::vector<ULONG_PTR> out;
    for (const EventRun& run : runs_) {
        out.push_back(run.id);
    }
    return out;
}

Gate::Gate(EventRecorder* recorder) : recorder_(recorder) { KeInitializeEvent(&event_, NotificationEvent, FALSE_B); }

void Gate::run(void* gate, ULONG_PTR id) {
    Gate* self = static_cast<Gate*>(gate);
    // Set before the wait, so a test can tell that the worker has reached the gate.
    self->entered_ = true;
    KeWaitForSingleObject(&self->event_, Executive, KernelMode, FALSE_B, nullptr);
    EventRecorder::record(self->recorder_, id);
}

}  // namespace enginetest
