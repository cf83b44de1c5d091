// The timed loop of the NVMe read benchmarks: one 4 KiB read at a time through
// the driver's submission path on the harness, the buffer set-up and release
// outside the timing; reports instructions per read where the PMU offers them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "InstructionCounter.h"
#include "nt/types.h"

namespace hbxbench {

// Returns the number of reads done; `lbaSpan` bounds the LBAs the reads walk.
template <class Rig>
uint64_t timedNvmeReads(benchmark::State& state, Rig& rig, uint64_t lbaSpan) {
    InstructionCounter counter;
    double instructions = 0;
    uint64_t reads = 0;
    uint64_t lba = 0;
    for (auto _ : state) {
        state.PauseTiming();
        typename Rig::Io io = rig.makeIo(false, lba, 8);
        lba = (lba + 8) % lbaSpan;
        state.ResumeTiming();
        counter.start();
        UCHAR status = rig.run(io);
        double n = counter.stop();
        state.PauseTiming();
        if (n >= 0) instructions += n;
        benchmark::DoNotOptimize(status);
        rig.freeIo(io);
        ++reads;
        state.ResumeTiming();
    }
    if (counter.available() && reads) state.counters["instructions"] = instructions / double(reads);
    state.SetItemsProcessed(int64_t(reads));
    return reads;
}

}  // namespace hbxbench
