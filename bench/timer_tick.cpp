// The engine's interval timer: what one tick costs.
//
//   BM_TimerTick/N   one IntervalTimer::tick over N repeating events whose
//                    periods run from 1 to 8 seconds (about a third of them
//                    due in any tick); N = 3 is the engine's own set, 16 a
//                    configured engine with its volumes' and cache events.
//
// Counters per tick: host nanoseconds (ns_per_tick) and user-space
// instructions retired (instructions_per_tick, from the PMU through
// perf_event_open; -1 when the machine offers no such counter).
//
// For an instruction count on a machine without a PMU counter, run a fixed
// number of ticks under callgrind, counting only inside the tick:
//
//   valgrind --tool=callgrind --toggle-collect='IntervalTimer::tick()' \
//       bench_timer_tick --ticks=100000 --events=16
//
// and divide the total Ir by the tick count.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "raid/engine/IntervalTimer.h"
#include "raid/engine/TimerEvent.h"
#include "bench/InstructionCounter.h"

namespace {

using hbxbench::InstructionCounter;

struct Callbacks {
    uint64_t runs = 0;
    static bool run(void* self, ULONG_PTR) {
        ++static_cast<Callbacks*>(self)->runs;
        return true;
    }
};

// A timer with `count` repeating events of periods 1 to 8.
struct TimerSet {
    explicit TimerSet(ULONG count) : timer(nullptr) {
        for (ULONG i = 0; i < count; ++i) {
            events.push_back(std::make_unique<TimerEvent>(&Callbacks::run, &callbacks, 0, i % 8 + 1, true));
            timer.addEvent(events.back().get());
        }
    }
    IntervalTimer timer;
    Callbacks callbacks;
    std::vector<std::unique_ptr<TimerEvent>> events;
};

void BM_TimerTick(benchmark::State& state) {
    TimerSet set(static_cast<ULONG>(state.range(0)));
    InstructionCounter counter;
    double ticks = 0, seconds = 0, instructions = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        counter.start();
        set.timer.tick();
        const double n = counter.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
        ticks += 1;
    }
    benchmark::DoNotOptimize(set.callbacks.runs);
    state.counters["ns_per_tick"] = ticks > 0 ? seconds * 1e9 / ticks : 0;
    state.counters["instructions_per_tick"] = instructions < 0 ? -1 : instructions / ticks;
    state.SetItemsProcessed(static_cast<int64_t>(ticks));
    if (!counter.available()) state.SetLabel("no PMU instruction counter");
}
BENCHMARK(BM_TimerTick)->Arg(3)->Arg(16)->Arg(64);

// --ticks=N [--events=M]: N ticks and nothing else (for callgrind).
bool fixedRun(int argc, char** argv) {
    long ticks = -1;
    long events = 16;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--ticks=", 8) == 0) ticks = std::strtol(argv[i] + 8, nullptr, 10);
        if (std::strncmp(argv[i], "--events=", 9) == 0) events = std::strtol(argv[i] + 9, nullptr, 10);
    }
    if (ticks < 0) return false;
    TimerSet set(static_cast<ULONG>(events));
    for (long i = 0; i < ticks; ++i) set.timer.tick();
    std::printf("%ld ticks over %ld events, %llu callbacks\n", ticks, events,
                static_cast<unsigned long long>(set.callbacks.runs));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (fixedRun(argc, argv)) return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
