// 4 KiB reads through the NVMe child driver against each controller the tests
// run it on: our model (hw/nvme) and QEMU's "nvme" device. Host time is not
// comparable between the two (QEMU runs in real time and every register access
// is a socket round trip), so the figures are counts per read: "instructions"
// retired by the test thread in user mode (driver, platform stand-in, and the
// model or the qtest client), "registers" (register accesses that reached the
// device: QEMU's round trips) and "interrupts" delivered.
//
//   build/rel/bench/bench_nvme_read_peers
//
// Where the processor's counter is not offered (a virtual machine), callgrind
// gives the figures: profile each device with 500 and with 1500 reads and
// divide the difference of the self costs by 1000:
//   for d in Model Qemu; do for n in 500 1500; do valgrind --tool=callgrind \
//     --callgrind-out-file=$d.$n.cg build/rel/bench/bench_nvme_read_peers \
//     --benchmark_filter="$d/iterations:$n\$"; done; done
//   callgrind_annotate --auto=no --inclusive=no --threshold=100 $d.$n.cg  (then sum by file)
//
// Figures (RelWithDebInfo, GCC 12, one 4 KiB read, self instructions by file):
//   driver/nvme      662 on the model, 663 on QEMU: the same path, instruction for instruction
//   device side      999 (hw/nvme and hw/media) against 1551 (the qtest client and poller)
//   stand-in        5875 against 7101;  C/C++ runtime 41682 against 40375 (buffer clearing)
//   in all         49898 against 50449
// QEMU: 2 register accesses (the tail and head doorbells) and 1 interrupt per read;
// about 540 us of wall time per read against 6 us on the model.
#include <benchmark/benchmark.h>
#include "NvmeReadLoop.h"
#include "ValgrindWindow.h"
#include "tests/nvme/NvmeHarness.h"

namespace {

class Rig : public nvmetest::NvmeHarness {
public:
    explicit Rig(nvmetest::Device device) : NvmeHarness(options(device)) {}
    void TestBody() override {}
    static nvmetest::HarnessOptions options(nvmetest::Device device) {
        nvmetest::HarnessOptions o;
        o.device = device;
        o.drive.namespaces = {{1, 1 << 17, 512}};
        o.qemu.imageBytes = (1ull << 17) * 512;
        o.messages = 5;
        return o;
    }
    using NvmeHarness::bringUp;
    using NvmeHarness::deviceMissing;
    using NvmeHarness::freeIo;
    using NvmeHarness::Io;
    using NvmeHarness::makeIo;
    using NvmeHarness::qemu;
    using NvmeHarness::run;
};

void readOn(benchmark::State& state, nvmetest::Device device) {
    Rig rig(device);
    if (!rig.deviceMissing().empty()) {
        state.SkipWithError(rig.deviceMissing().c_str());
        return;
    }
    if (!rig.bringUp()) {
        state.SkipWithError("bring-up failed");
        return;
    }
    const uint64_t trips = rig.qemu() ? rig.qemu()->roundTrips() : 0;
    const uint64_t interrupts = rig.qemu() ? rig.qemu()->interruptsDelivered() : 0;
    const uint64_t reads = hbxbench::timedNvmeReads(state, rig, 1 << 17);
    if (rig.qemu() && reads) {
        state.counters["registers"] = double(rig.qemu()->roundTrips() - trips) / double(reads);
        state.counters["interrupts"] = double(rig.qemu()->interruptsDelivered() - interrupts) / double(reads);
    }
}

void BM_NvmeRead4KModel(benchmark::State& state) { readOn(state, nvmetest::Device::Model); }
void BM_NvmeRead4KQemu(benchmark::State& state) { readOn(state, nvmetest::Device::Qemu); }

// Two fixed counts each: the difference of two callgrind profiles is what the extra reads
// cost, bring-up and teardown cancelled out.
BENCHMARK(BM_NvmeRead4KModel)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_NvmeRead4KModel)->Unit(benchmark::kMicrosecond)->Iterations(1500);
BENCHMARK(BM_NvmeRead4KQemu)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_NvmeRead4KQemu)->Unit(benchmark::kMicrosecond)->Iterations(1500);

}  // namespace

BENCHMARK_MAIN();
