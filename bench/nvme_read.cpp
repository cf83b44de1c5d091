// 4 KiB reads submitted and completed through the NVMe child driver against
// the controller model: PRP entries, submission, doorbell, the model's fetch
// and completion, the message interrupt, the deferred call's drain and the
// SRB's completion upward. The counter "instructions" is every instruction of
// one read on the host (driver, model, platform stand-in and scheduler).
//
// The driver's own share comes from callgrind, by source file:
//   valgrind --tool=callgrind --callgrind-out-file=nvme.cg build/rel/bench/bench_nvme_read \
//       --benchmark_filter=BM_NvmeRead4K --benchmark_min_time=2000x
//   callgrind_annotate --inclusive=no nvme.cg | grep -E "driver/nvme|hw/nvme|hw/media"
// and dividing the driver/nvme and hw/nvme self costs by the reads done.
#include <benchmark/benchmark.h>

#include "InstructionCounter.h"
#include "tests/nvme/NvmeHarness.h"

namespace {

class Rig : public nvmetest::NvmeHarness {
public:
    Rig() : NvmeHarness(options()) {}
    void TestBody() override {}
    static nvmetest::HarnessOptions options() {
        nvmetest::HarnessOptions o;
        o.drive.namespaces = {{1, 1 << 20, 512}};
        o.messages = 5;
        return o;
    }
    using NvmeHarness::bringUp;
    using NvmeHarness::freeIo;
    using NvmeHarness::Io;
    using NvmeHarness::makeIo;
    using NvmeHarness::run;
    using NvmeHarness::port;
};

void BM_NvmeRead4K(benchmark::State& state) {
    Rig rig;
    if (!rig.bringUp()) {
        state.SkipWithError("bring-up failed");
        return;
    }
    hbxbench::InstructionCounter counter;
    double instructions = 0;
    uint64_t reads = 0;
    uint64_t lba = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Rig::Io io = rig.makeIo(false, lba, 8);
        lba = (lba + 8) % (1 << 20);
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
    state.SetBytesProcessed(int64_t(reads) * 4096);
}
BENCHMARK(BM_NvmeRead4K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
