// What the engine-path benchmarks share: the timed loop over one request at
// a time, the fixed run for callgrind and the program's entry. A rig is a
// class with `bool io(UCHAR command)` that runs one request to its end.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/InstructionCounter.h"
#include "raid/engine/QobIoReq.h"

namespace hbxbench {

// Counters per request: host nanoseconds (ns_per_io) and user-space
// instructions retired by the process (instructions_per_io; -1 without a
// PMU counter, when callgrind gives the figure).
template <class Rig>
void measureIo(benchmark::State& state, UCHAR command, Rig& rig) {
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

template <class Rig>
void measureIo(benchmark::State& state, UCHAR command) {
    Rig rig;
    measureIo(state, command, rig);
}

// --requests=N [--op=read|write] [--bytes=N]: N requests and nothing else
// (for callgrind); false without --requests. makeRig(bytes) builds the rig.
template <class MakeRig>
bool fixedIoRun(int argc, char** argv, const char* what, MakeRig makeRig) {
    long requests = -1;
    UCHAR command = QobIoCmd::Read;
    unsigned long bytes = 4096;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::strtol(argv[i] + 11, nullptr, 10);
        if (std::strcmp(argv[i], "--op=write") == 0) command = QobIoCmd::Write;
        if (std::strncmp(argv[i], "--bytes=", 8) == 0) bytes = std::strtoul(argv[i] + 8, nullptr, 10);
    }
    if (requests < 0) return false;
    if (bytes < 512 || bytes % 512 != 0 || bytes > 0x20000) {
        std::fprintf(stderr, "--bytes takes whole sectors up to 128 KiB\n");
        std::exit(2);
    }
    auto rig = makeRig(static_cast<ULONG>(bytes));
    long failed = 0;
    for (long i = 0; i < requests; ++i) failed += rig->io(command) ? 0 : 1;
    std::printf("%ld %lu-byte %s requests %s, %ld failed\n", requests, bytes,
                command == QobIoCmd::Write ? "write" : "read", what, failed);
    return true;
}

template <class MakeRig>
int ioBenchMain(int argc, char** argv, const char* what, MakeRig makeRig) {
    if (fixedIoRun(argc, argv, what, makeRig)) return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// A rig that takes no size (4 KiB requests only).
template <class Rig>
int ioBenchMain(int argc, char** argv, const char* what) {
    return ioBenchMain(argc, argv, what, [](ULONG) { return std::make_unique<Rig>(); });
}

}  // namespace hbxbench
