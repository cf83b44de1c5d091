// The whole stack on an NVMe pass-through disk: the loaded driver image on a
// simulated machine with one NVMe drive behind the remapping controller, each
// request entering at the class layer and going down through the volume port,
// the RAID port layer, the transport, the remapping bus driver and the NVMe
// child to the drive model, and back.
//
//   Read4KiB / Write4KiB: one 4 KiB request at a time (queue depth 1), host
//     nanoseconds and user-space instructions per request (the process's PMU
//     counter; -1 where the machine offers none, then callgrind gives it).
//   SeqWrite1MiB: 1 MiB sequential writes, MiB/s, against memcpy of the same
//     bytes in the same run (memcpy_MiBps, stack_vs_memcpy).
//
// The split by layer comes from callgrind (exact and repeatable); the image
// is dlopen'ed, so its symbols are in the profile:
//   valgrind --tool=callgrind --callgrind-out-file=stack.out \
//     build/bench/bench/bench_stack_io --requests=2000 --op=read
//   callgrind_annotate --inclusive=no --threshold=100 stack.out.2 \
//     (the dump after the requests; then sum the exclusive counts by layer:
//     the image's functions by the driver folder whose objects define them,
//     the C and C++ runtime's by the callers that asked for them)
//
// Figures of one run (Release, shared 8-core host, no PMU; callgrind, 1000
// requests each), instructions per 4 KiB request, read / write:
//   whole path, class layer to model and back    52,830 / 54,436
//   the driver image                              3,323 /  3,323
//     platform (trace text formatting)            1,587 /  1,587
//     NVMe child (translation, queues, reaping)     944 /    944
//     remapping bus driver                          335 /    335
//     volume port                                   200 /    200
//     RAID port layer                               188 /    188
//     transport                                      21 /     21
//     image entry points and the rest                48 /     48
//   stand-in StorPort (adapter, extensions zeroed) 17,147 / 17,143
//   stand-in kernel (scheduler, DPCs, memory)     17,696 / 17,627
//   hardware models (NVMe, JOX, PCI decoding)      7,961 /  9,415
//   class layer                                    1,267 /  1,262
//   runtime not traced to a caller                 5,500 /  5,726
// Host time (median of 3 repetitions): 13.9 us per 4 KiB read, 19.3 us per
// 4 KiB write; 1 MiB sequential writes 1,941 MiB/s against memcpy 29,466 MiB/s
// in the same run (6.8%). The same program while the host was busy compiling
// gave 22 us, 93 us and 83 MiB/s: the drive image's file writes feel the load.
//
// A RAID 0 volume through the same path is not measured: the engine does not
// start in the loaded image yet.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/InstructionCounter.h"
#include "bench/ValgrindWindow.h"
#include "os/classdisk/ClassDisk.h"
#include "sim/DiskView.h"
#include "sim/SimMachine.h"

#ifndef CALLGRIND_ZERO_STATS
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(x)
#endif

namespace {

// 256 MiB of drive: room for the sequential writes to walk before wrapping.
constexpr uint64_t kSectors = 524288;
constexpr uint32_t kSmall = 4096;
constexpr uint32_t kLarge = 1u << 20;

const char* const kMachine = R"(
[machine]
name = "bench-stack"
processors = 2
memory = "128 MiB"

[[nvme]]
name = "nvme0"
model = "Bench Stack"
serial = "BENCHSTK01"
sectors = 524288
)";

// One machine per process: built on first use, powered off at exit.
class StackRig {
public:
    static StackRig& get() {
        static StackRig rig;
        return rig;
    }

    hbxos::ClassDisk* disk() { return disk_; }
    bool ready() const { return disk_ != nullptr; }
    const std::string& why() const { return why_; }

    void shutdown() {
        if (sim_) sim_->shutdown();
        sim_.reset();
        disk_ = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    ~StackRig() { shutdown(); }

private:
    StackRig() {
        dir_ = std::filesystem::temp_directory_path() / ("hbx-bench-stack-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        hbxsim::SimMachine::Options options;
        options.stateDir = dir_;
        sim_ = std::make_unique<hbxsim::SimMachine>(hbxsim::MachineDescription::parse(kMachine, "bench"), options);
        if (!sim_->loadDriver() || !sim_->inspectDisks() || sim_->disks() == nullptr ||
            sim_->disks()->view().disks.size() != 1 || !sim_->disks()->view().disks[0].ready) {
            for (const auto& p : sim_->problems()) why_ += p + "; ";
            if (why_.empty()) why_ = "the NVMe disk did not reach the class layer";
            return;
        }
        disk_ = sim_->disks()->classDisk(sim_->disks()->view().disks[0]);
        if (disk_ == nullptr) why_ = "no class disk";
    }

    std::filesystem::path dir_;
    std::unique_ptr<hbxsim::SimMachine> sim_;
    hbxos::ClassDisk* disk_ = nullptr;
    std::string why_;
};

std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> data(bytes);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return data;
}

// One request of `bytes` at `offset`; offsets walk the drive in order.
bool oneIo(hbxos::ClassDisk* disk, bool write, uint64_t offset, uint8_t* buffer, uint32_t bytes) {
    return write ? disk->write(offset, buffer, bytes) : disk->read(offset, buffer, bytes);
}

void smallIo(benchmark::State& state, bool write) {
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    hbxos::ClassDisk* disk = rig.disk();
    std::vector<uint8_t> buffer = pattern(kSmall);
    const uint64_t span = kSectors * 512;
    // Warm: the first requests allocate what later ones reuse.
    for (uint64_t off = 0; off < 64 * kSmall; off += kSmall) oneIo(disk, write, off, buffer.data(), kSmall);
    hbxbench::InstructionCounter counter;
    double instructions = 0, seconds = 0, requests = 0;
    uint64_t offset = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        counter.start();
        const bool ok = oneIo(disk, write, offset, buffer.data(), kSmall);
        const double n = counter.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
        requests += 1;
        offset = (offset + kSmall) % span;
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.counters["ns_per_io"] = requests > 0 ? seconds * 1e9 / requests : 0;
    state.counters["instructions_per_io"] = instructions < 0 || requests == 0 ? -1 : instructions / requests;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    state.SetBytesProcessed(static_cast<int64_t>(requests * kSmall));
    if (!counter.available()) state.SetLabel("no PMU instruction counter: see callgrind in the source");
}

void BM_Read4KiB(benchmark::State& state) { smallIo(state, false); }
void BM_Write4KiB(benchmark::State& state) { smallIo(state, true); }

// 1 MiB sequential writes through the stack, then memcpy of the same bytes as
// many times, both timed in this run: the stack's share of a plain copy.
void BM_SeqWrite1MiB(benchmark::State& state) {
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    hbxos::ClassDisk* disk = rig.disk();
    std::vector<uint8_t> source = pattern(kLarge);
    std::vector<uint8_t> target(kLarge);
    const uint64_t span = kSectors * 512;
    uint64_t offset = 0;
    double seconds = 0, writes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = disk->write(offset, source.data(), kLarge);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        writes += 1;
        offset = (offset + kLarge) % span;
        if (!ok) {
            state.SkipWithError("request failed");
            return;
        }
    }
    // The same bytes, the same number of times, by memcpy (outside the timed loop).
    double copySeconds = 0;
    for (double i = 0; i < writes; i += 1) {
        source[static_cast<size_t>(i) % kLarge] ^= 1;  // one changed byte: each copy is a copy
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(target.data(), source.data(), kLarge);
        benchmark::ClobberMemory();
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(target.data());
    const double mib = writes * kLarge / double(1 << 20);
    const double stack = seconds > 0 ? mib / seconds : 0;
    const double copy = copySeconds > 0 ? mib / copySeconds : 0;
    state.counters["stack_MiBps"] = stack;
    state.counters["memcpy_MiBps"] = copy;
    state.counters["stack_vs_memcpy"] = copy > 0 ? stack / copy : 0;
    state.SetBytesProcessed(static_cast<int64_t>(writes * kLarge));
}

BENCHMARK(BM_Read4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeqWrite1MiB)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// --requests=N [--op=read|write] [--bytes=N]: N requests and nothing else, the
// callgrind counts zeroed before and dumped after them.
bool fixedRun(int argc, char** argv) {
    long requests = -1;
    bool write = false;
    unsigned long bytes = kSmall;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::strtol(argv[i] + 11, nullptr, 10);
        if (std::strcmp(argv[i], "--op=write") == 0) write = true;
        if (std::strncmp(argv[i], "--bytes=", 8) == 0) bytes = std::strtoul(argv[i] + 8, nullptr, 10);
    }
    if (requests < 0) return false;
    if (bytes < 512 || bytes % 512 != 0 || bytes > kLarge) {
        std::fprintf(stderr, "--bytes takes whole sectors up to 1 MiB\n");
        std::exit(2);
    }
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        std::fprintf(stderr, "no disk: %s\n", rig.why().c_str());
        std::exit(1);
    }
    std::vector<uint8_t> buffer = pattern(bytes);
    const uint64_t span = kSectors * 512 / bytes * bytes;
    for (uint64_t off = 0; off < 64 * uint64_t{bytes}; off += bytes) oneIo(rig.disk(), write, off % span, buffer.data(), static_cast<uint32_t>(bytes));
    long failed = 0;
    uint64_t offset = 0;
    CALLGRIND_ZERO_STATS;
    for (long i = 0; i < requests; ++i) {
        failed += oneIo(rig.disk(), write, offset, buffer.data(), static_cast<uint32_t>(bytes)) ? 0 : 1;
        offset = (offset + bytes) % span;
    }
    CALLGRIND_DUMP_STATS_AT("requests");
    std::printf("%ld %lu-byte %s requests through the whole stack, %ld failed\n", requests, bytes,
                write ? "write" : "read", failed);
    rig.shutdown();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (fixedRun(argc, argv)) return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    StackRig::get().shutdown();
    benchmark::Shutdown();
    return 0;
}
