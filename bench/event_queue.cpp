// The engine's worker queue: what a post costs until its callback has run.
//
//   BM_PostToRun/N      post N events from the test thread, then drain them
//                       (the queue alone: no worker, no scheduler hand-off)
//   BM_DpcToWorker      a DPC on another processor posts, the worker wakes
//                       and runs the callback (one scheduler round trip)
//
// Counters per event: host nanoseconds (ns_per_event) and user-space
// instructions retired (instructions_per_event, from the PMU through
// perf_event_open; -1 when the machine offers no such counter).
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "engine/RaidportDouble.h"
#include "os/kernel/Machine.h"
#include "platform/DriverGlobals.h"
#include "raid/engine/EventQueue.h"

// The port-layer double (and the engine's trace sink): bench programs are
// single sources.
#include "engine/RaidportDouble.cpp"
#include "bench/InstructionCounter.h"

namespace {

using hbxbench::InstructionCounter;

int gDriverObject;

void enterNormalInstance() {
    DriverGlobals* g = getDriverGlobals();
    g->operatingMode = OperatingMode::Uninitialized;
    g->initCallCount = 0;
    std::u16string path(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol");
    UNICODE_STRING s;
    s.Buffer = path.data();
    s.Length = static_cast<USHORT>(path.size() * 2);
    s.MaximumLength = s.Length;
    initDriverGlobals(g, &gDriverObject, &s);
}

struct Counter {
    uint64_t ran = 0;
    static void run(void* self, ULONG_PTR) { ++static_cast<Counter*>(self)->ran; }
};

void publish(benchmark::State& state, double events, double seconds, double instructions) {
    state.counters["ns_per_event"] = events > 0 ? seconds * 1e9 / events : 0;
    state.counters["instructions_per_event"] = instructions < 0 ? -1 : instructions / events;
    state.SetItemsProcessed(static_cast<int64_t>(events));
}

void BM_PostToRun(benchmark::State& state) {
    const auto batch = static_cast<ULONG>(state.range(0));
    hbxos::Machine machine;
    enterNormalInstance();
    double events = 0, seconds = 0, instructions = 0;
    InstructionCounter counter(true);
    {
        // The image "already has its worker": the queue is started without
        // one, so the test thread drains it and only the queue is measured.
        InterlockedBitTestAndSet(&EventQueue::onceBits, EventQueue::kThreadStartedBit);
        enginetest::RaidportDouble port(machine);
        port.start();
        EventQueue& queue = port.queue();
        Counter ran;
        const QobEvent event{&Counter::run, &ran, 0};
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            counter.start();
            for (ULONG i = 0; i < batch; ++i) {
                queue.post(event);
            }
            queue.processEvents();
            double n = counter.stop();
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
            events += batch;
        }
        benchmark::DoNotOptimize(ran.ran);
        InterlockedBitTestAndReset(&EventQueue::onceBits, EventQueue::kThreadStartedBit);
    }
    publish(state, events, seconds, instructions);
    if (!counter.available()) state.SetLabel("no PMU instruction counter");
}
BENCHMARK(BM_PostToRun)->Arg(1)->Arg(64)->Arg(1024);

struct DpcPoster {
    EventQueue* queue;
    QobEvent event;
};

void BM_DpcToWorker(benchmark::State& state) {
    hbxos::Machine machine;  // 4 processors: the worker runs on 1 to 3
    enterNormalInstance();
    double events = 0, seconds = 0, instructions = 0;
    InstructionCounter counter(true);
    {
        enginetest::RaidportDouble port(machine);
        // Battery dwell values: the worker goes back to its wait at once, so
        // every event is a full wake.
        port.start(enginetest::DwellValues{0, 0, 0, 0});
        Counter ran;
        DpcPoster poster{&port.queue(), QobEvent{&Counter::run, &ran, 0}};
        machine.runUntilIdle();
        for (auto _ : state) {
            const uint64_t target = ran.ran + 1;
            auto t0 = std::chrono::steady_clock::now();
            counter.start();
            machine.queueDpc(0, [&poster] { poster.queue->post(poster.event); });
            machine.runUntil([&] { return ran.ran == target; });
            double n = counter.stop();
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
            events += 1;
        }
        port.teardown();
    }
    publish(state, events, seconds, instructions);
    if (!counter.available()) state.SetLabel("no PMU instruction counter");
}
BENCHMARK(BM_DpcToWorker)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
