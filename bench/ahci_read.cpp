// 4 KiB reads through the loaded driver image to a SATA disk behind the AHCI
// function: the volume port, the RAID port layer, the transport, the
// remapping bus driver and the AHCI child (SCSI-to-ATA translation, command
// slot, FIS and PRDT, the HBA model's DMA, the message interrupt, the port DPC
// and the completion upward). The counter "instructions" is every instruction
// of one read on the host (all layers, the models, the stand-in and its scheduler).
//
// The AHCI child's own share comes from callgrind, as for the NVMe child
// (bench/nvme_read.cpp): profile 1000 and 3000 reads, and the difference of the
// self costs per source file over 2000 is one read's cost in each part:
//   for n in 1000 3000; do valgrind --tool=callgrind --callgrind-out-file=ahci.$n.cg \
//     build/bench/bench/bench_ahci_read --benchmark_filter=iterations:$n; done
//   callgrind_annotate --auto=no --inclusive=no --threshold=100 ahci.$n.cg   (then sum by file)
// driver/ahci/* is the AHCI child, hw/ahci/* and hw/media/* the model. Under
// valgrind the register window is the smaller reservation valgrind grants.
//
// Figures (RelWithDebInfo, GCC 12, one 4 KiB read, self instructions by file):
// driver/ahci 1755 (AhciPort.cpp 979 with its header, satl 280, AhciMiniport.cpp 194,
// devices/AtaDevice.cpp 143, AhciPortRequests.cpp 81, AhciController.cpp 78); the
// NVMe child's same measure on bench_nvme_read in the same build is 758 in
// driver/nvme (NvmePort 215, Translator 210, NvmeSubmit 144, NvmeCommand 94, NvmeQueue 95).
// Largest AHCI functions: AhciPort::startCommand 274, AhciPort::completeRequests 238,
// the SATL's READ/WRITE translation 129 with range decoding 53.
// The rest of the stack above the child: remapport 390, raidport 304, volport 224,
// platform 280, transport 31. The model and stand-in: hw/ahci 7741, hw/pci and hw/jox 17884 (the
// BAR decode of every register access through the remapping controller), hw/media 224,
// os 13137, C/C++ runtime 40032 (mostly the fixture's buffer clearing); 82163 in all.
// Inclusive: the port DPC's completion 22771, submission (AhciHwStorStartIo) 7174,
// the message interrupt 9027; of these, register writes 17167 and reads 11250, the
// register routines and the model behind them.
#include <benchmark/benchmark.h>

#include "InstructionCounter.h"
#include "ahci_stack/AhciStackFixture.h"

namespace {

using namespace ahcistack;

void BM_AhciRead4K(benchmark::State& state) {
    StackConfig config;
    config.disks = 1;
    AhciStack stack(config);
    const std::string problem = stack.load();
    if (!problem.empty() || stack.sataUnits().empty()) {
        state.SkipWithError(("bring-up failed: " + problem).c_str());
        return;
    }
    const hbxos::UnitAddress unit = stack.sataUnits()[0].address;
    hbxbench::InstructionCounter counter(true);
    double instructions = 0;
    uint64_t reads = 0, failures = 0, lba = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, false, false, lba, 8, false);
        lba = (lba + 8) % (config.sectors - 8);
        Command* c = stack.command(unit, cdb, length, 4096, false);
        state.ResumeTiming();
        counter.start();
        stack.submit(c);
        stack.wait([c] { return c->done; });
        const double n = counter.stop();
        state.PauseTiming();
        if (n >= 0) instructions += n;
        failures += c->status != SRB_STATUS_SUCCESS;
        stack.release(c);
        ++reads;
        state.ResumeTiming();
    }
    if (counter.available() && reads) state.counters["instructions"] = instructions / double(reads);
    state.counters["failures"] = double(failures);
    state.SetItemsProcessed(int64_t(reads));
    state.SetBytesProcessed(int64_t(reads) * 4096);
}
// Fixed counts: the difference of two callgrind profiles is the cost of the extra reads.
BENCHMARK(BM_AhciRead4K)->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_AhciRead4K)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
