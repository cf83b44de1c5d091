// 4 KiB reads submitted and completed through the NVMe child driver against
// the controller model: PRP entries, submission, doorbell, the model's fetch
// and completion, the message interrupt, the deferred call's drain and the
// SRB's completion upward. The counter "instructions" is every instruction of
// one read on the host (driver, model, platform stand-in and scheduler).
//
// The driver's own share comes from callgrind. The simulated activities run on
// host threads of their own, so the whole run is profiled twice, with 1000 and
// with 3000 reads, and the difference of the self costs per source file, over
// 2000, is what one read costs in each part (bring-up and teardown cancel out):
//   for n in 1000 3000; do valgrind --tool=callgrind --callgrind-out-file=nvme.$n.cg \
//     build/rel/bench/bench_nvme_read --benchmark_filter=iterations:$n; done
//   callgrind_annotate --inclusive=no --threshold=100 nvme.$n.cg   (then sum by file)
// driver/nvme/* is the driver, hw/nvme/* and hw/media/* the model.
//
// Figures (RelWithDebInfo, GCC 12, one 4 KiB read, self instructions by file):
// driver/nvme 654, model 1001 (hw/nvme 787, hw/media 214), platform stand-in 5936,
// C/C++ runtime 50019 (mostly the harness's buffer clearing), the harness 568;
// 58581 in all. Inclusive: submission 5121 and the deferred call's drain 4756
// (both with the stand-in's locks, register routines and the model's doorbell
// handling behind them), PRP entries 230, interrupt 723.
#include <benchmark/benchmark.h>

#include "NvmeReadLoop.h"
#include "ValgrindWindow.h"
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
    const uint64_t reads = hbxbench::timedNvmeReads(state, rig, 1 << 20);
    state.SetBytesProcessed(int64_t(reads) * 4096);
}
// Fixed counts: the difference of two callgrind profiles is the cost of the extra reads,
// with bring-up and teardown cancelled out.
BENCHMARK(BM_NvmeRead4K)->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_NvmeRead4K)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
