// What the engine-path benchmarks share: the timed loop over one request at
// a time, the fixed run for callgrind and the program's entry. A rig is a
// class with `bool io(UCHAR command)` that runs one request to its end.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/InstructionCounter.h"
#include "raid/engine/QobIoReq.h"

namespace hbxbench {

// Counters per request: host nanoseconds (ns_per_io) and user-space
// instructions retired by the process (instructions_per_io; -1 without a
// PMU counter, when callgrind gives the figure).
template <class Rig>
void measureIo(benchmark::State& state, UCHAR command) {
    Rig rig;
    InstructionCounter counter(true);
    double requests = 0, seconds = 0, instructions = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        counter.start();
        const bool ok = rig.io(command);
        const double n = counter.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
        requests += 1;
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.counters["ns_per_io"] = requests > 0 ? seconds * 1e9 / requests : 0;
    state.counters["instructions_per_io"] = instructions < 0 ? -1 : instructions / requests;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    if (!counter.available()) state.SetLabel("no PMU instruction counter: see callgrind in the source");
}

// --requests=N [--op=read|write]: N requests and nothing else (for
// callgrind); false without --requests.
template <class Rig>
bool fixedIoRun(int argc, char** argv, const char* what) {
    long requests = -1;
    UCHAR command = QobIoCmd::Read;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::strtol(argv[i] + 11, nullptr, 10);
        if (std::strcmp(argv[i], "--op=write") == 0) command = QobIoCmd::Write;
    }
    if (requests < 0) return false;
    Rig rig;
    long failed = 0;
    for (long i = 0; i < requests; ++i) failed += rig.io(command) ? 0 : 1;
    std::printf("%ld 4 KiB %s requests %s, %ld failed\n", requests, command == QobIoCmd::Write ? "write" : "read",
                what, failed);
    return true;
}

template <class Rig>
int ioBenchMain(int argc, char** argv, const char* what) {
    if (fixedIoRun<Rig>(argc, argv, what)) return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace hbxbench
