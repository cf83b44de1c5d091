// The whole stack on an NVMe pass-through disk and on a RAID 0 volume over two
// NVMe drives: the loaded driver image on a simulated machine with three NVMe
// drives behind the remapping controller (nvme0 a pass-through disk, nvme1 and
// nvme2 the volume's members, its metadata written in the factory before the
// first boot), each request entering at the class layer and going down through
// the volume port, the RAID port layer (and for the volume the RAID engine and
// the transport's member requests), the remapping bus driver and the NVMe
// child to the drive models, and back.
//
//   Read4KiB / Write4KiB: one 4 KiB request at a time (queue depth 1), host
//     nanoseconds and user-space instructions per request (the process's PMU
//     counter; -1 where the machine offers none, then callgrind gives it).
//   SeqWrite1MiB: 1 MiB sequential writes, MiB/s, against memcpy of the same
//     bytes in the same run (memcpy_MiBps, stack_vs_memcpy).
// Each disk's span is written once before it is timed, and the drive images
// live in /dev/shm where there is one: the host's filesystem allocation and
// writeback are no part of the stack.
//
// The split by layer comes from callgrind (exact and repeatable); the image
// is dlopen'ed, so its symbols are in the profile:
//   valgrind --tool=callgrind --callgrind-out-file=stack.out \
//     build/release/bench/bench_stack_io --requests=1000 --op=read [--disk=raid0]
//   callgrind_annotate --inclusive=no --tree=caller --threshold=100 stack.out.1
//     (the dump after the requests; then sum the exclusive counts by layer:
//     each function by the folder whose object defines it, `nm -C` over the
//     build's objects; the C and C++ runtime's by the callers that asked)
//
// Figures of one run (Release -O2, shared 8-core host under load, no PMU;
// callgrind, 1000 requests each), instructions per 4 KiB request:
//                                       pass-through      RAID 0 volume
//                                       read / write       read / write
//   whole path, class layer and back  63,588 / 65,245  103,417 / 105,066
//   the driver image                   3,739 /  3,739   19,864 /  19,883
//     transport                           21 /     21   13,279 /  13,264
//       (of it clearing the member request's 12 KiB data buffer: 12,304)
//     platform (trace text formatting) 1,726 /  1,726    2,313 /   2,313
//     engine (driver/raid)               153 /    153    1,961 /   1,995
//     NVMe child                       1,080 /  1,080    1,081 /   1,081
//     RAID port layer                    188 /    188      625 /     625
//     remapping bus driver               371 /    371      388 /     388
//     volume port                        200 /    200      217 /     217
//   stand-in kernel (scheduler, DPCs,
//     the engine worker's switches)   27,372 / 27,347   46,069 /  46,056
//   stand-in StorPort                 17,498 / 17,492   17,230 /  17,227
//   hardware models                    7,988 /  9,454    8,749 /  10,150
//   class layer                        1,358 /  1,352    1,416 /   1,411
//   runtime not traced to a caller     5,695 /  5,968   10,075 /  10,372
// Host time (median of 3, host busy): 4 KiB read 15-17 us on the pass-through
// disk, 20-27 us on the RAID 0 volume; 4 KiB write 16-18 us and 35-42 us.
// 1 MiB sequential writes: pass-through 1,300-2,300 MiB/s, RAID 0
// 1,200-1,900 MiB/s, memcpy 29,000-34,000 MiB/s in the same runs (4-7 %).
// 1 MiB writes measured after many 4 KiB writes to the same disk slow down
// with their number, on either disk (after 25,000: 6-17 ms each instead of
// about 0.5 ms; after 110,000 on the volume or 200,000 on the pass-through
// disk: 18-22 ms). The time goes to the drive models' write-cache commits
// (image writes, copies, page faults), not to the driver; SeqWrite figures
// are therefore taken alone: --benchmark_filter=SeqWrite.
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
#include "sim/RaidFactory.h"

#ifndef CALLGRIND_ZERO_STATS
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(x)
#endif

namespace {

// 256 MiB of drive: room for the sequential writes to walk before wrapping.
constexpr uint64_t kSectors = 524288;
constexpr uint32_t kSmall = 4096;
constexpr uint32_t kLarge = 1u << 20;

// nvme0 is the pass-through disk; nvme1 and nvme2 carry the RAID 0 volume.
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

[[nvme]]
name = "nvme1"
model = "Bench Stack"
serial = "BENCHSTK02"
sectors = 524288

[[nvme]]
name = "nvme2"
model = "Bench Stack"
serial = "BENCHSTK03"
sectors = 524288
)";

enum class Target { Passthrough, Raid0 };
constexpr uint32_t kStripKiB = 128;

// One machine per process: built on first use (the volume's metadata written in
// the factory before the first boot), powered off at exit.
class StackRig {
public:
    static StackRig& get() {
        static StackRig rig;
        return rig;
    }

    hbxos::ClassDisk* disk(Target t) { return t == Target::Raid0 ? raid0_ : passthrough_; }
    bool ready() const { return passthrough_ != nullptr && raid0_ != nullptr; }
    const std::string& why() const { return why_; }

    void shutdown() {
        if (sim_) sim_->shutdown();
        sim_.reset();
        passthrough_ = raid0_ = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    ~StackRig() { shutdown(); }

private:
    StackRig() {
        // Drive images in memory where the host has a memory filesystem: the host's disk
        // writeback (stalls that land on whichever benchmark runs after many writes)
        // is no part of the stack.
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        dir_ = base / ("hbx-bench-stack-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        hbxsim::SimMachine::Options options;
        options.stateDir = dir_;
        const auto description = hbxsim::MachineDescription::parse(kMachine, "bench");
        try {
            hbxsim::SimMachine factory(description, options);
            hbxsim::RaidCreateRequest request;
            request.name = "V0";
            request.level = 0;
            request.drives = {"nvme1", "nvme2"};
            request.stripKiB = kStripKiB;
            hbxsim::RaidFactory::create(factory, request);
        } catch (const std::exception& e) {
            why_ = std::string("the RAID 0 volume was not made: ") + e.what();
            return;
        }
        sim_ = std::make_unique<hbxsim::SimMachine>(description, options);
        if (!sim_->loadDriver() || !sim_->inspectDisks() || sim_->disks() == nullptr) {
            for (const auto& p : sim_->problems()) why_ += p + "; ";
            if (why_.empty()) why_ = "the disks did not reach the class layer";
            return;
        }
        for (const auto& d : sim_->disks()->view().disks) {
            if (!d.ready) continue;
            if (d.drive == "nvme0") passthrough_ = sim_->disks()->classDisk(d);
            if (d.vendor == "Tavix" && d.product == "V0") raid0_ = sim_->disks()->classDisk(d);
        }
        if (passthrough_ == nullptr) why_ += "the NVMe pass-through disk did not reach the class layer; ";
        if (raid0_ == nullptr) why_ += "the RAID 0 volume did not reach the class layer; ";
    }

    std::filesystem::path dir_;
    std::unique_ptr<hbxsim::SimMachine> sim_;
    hbxos::ClassDisk* passthrough_ = nullptr;
    hbxos::ClassDisk* raid0_ = nullptr;
    std::string why_;
};

std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> data(bytes);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return data;
}

// The first write of a block makes the host's filesystem allocate room in the drive's
// image (several times the stack's own cost, and as noisy as the host is busy): each
// disk's span is written once before anything is timed on it.
void warm(Target target) {
    static bool warmed[2] = {false, false};
    if (warmed[static_cast<int>(target)]) return;
    warmed[static_cast<int>(target)] = true;
    hbxos::ClassDisk* disk = StackRig::get().disk(target);
    std::vector<uint8_t> data = pattern(kLarge);
    for (uint64_t off = 0; off < kSectors * 512; off += kLarge) disk->write(off, data.data(), kLarge);
}

// One request of `bytes` at `offset`; offsets walk the drive in order.
bool oneIo(hbxos::ClassDisk* disk, bool write, uint64_t offset, uint8_t* buffer, uint32_t bytes) {
    return write ? disk->write(offset, buffer, bytes) : disk->read(offset, buffer, bytes);
}

void smallIo(benchmark::State& state, Target target, bool write) {
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    hbxos::ClassDisk* disk = rig.disk(target);
    warm(target);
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

void BM_Read4KiB(benchmark::State& state, Target target) { smallIo(state, target, false); }
void BM_Write4KiB(benchmark::State& state, Target target) { smallIo(state, target, true); }

// 1 MiB sequential writes through the stack, then memcpy of the same bytes as
// many times, both timed in this run: the stack's share of a plain copy.
void BM_SeqWrite1MiB(benchmark::State& state, Target which) {
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    hbxos::ClassDisk* disk = rig.disk(which);
    std::vector<uint8_t> source = pattern(kLarge);
    std::vector<uint8_t> target(kLarge);
    const uint64_t span = kSectors * 512;
    warm(which);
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

BENCHMARK_CAPTURE(BM_Read4KiB, passthrough, Target::Passthrough)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write4KiB, passthrough, Target::Passthrough)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SeqWrite1MiB, passthrough, Target::Passthrough)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Read4KiB, raid0, Target::Raid0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write4KiB, raid0, Target::Raid0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SeqWrite1MiB, raid0, Target::Raid0)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// --requests=N [--op=read|write] [--bytes=N] [--disk=raid0]: N requests to the
// pass-through disk (or the RAID 0 volume) and nothing else, the callgrind
// counts zeroed before and dumped after them.
bool fixedRun(int argc, char** argv) {
    long requests = -1;
    bool write = false;
    Target target = Target::Passthrough;
    unsigned long bytes = kSmall;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::strtol(argv[i] + 11, nullptr, 10);
        if (std::strcmp(argv[i], "--op=write") == 0) write = true;
        if (std::strcmp(argv[i], "--disk=raid0") == 0) target = Target::Raid0;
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
    hbxos::ClassDisk* disk = rig.disk(target);
    for (uint64_t off = 0; off < 64 * uint64_t{bytes}; off += bytes) {
        oneIo(disk, write, off % span, buffer.data(), static_cast<uint32_t>(bytes));
    }
    long failed = 0;
    uint64_t offset = 0;
    CALLGRIND_ZERO_STATS;
    for (long i = 0; i < requests; ++i) {
        failed += oneIo(disk, write, offset, buffer.data(), static_cast<uint32_t>(bytes)) ? 0 : 1;
        offset = (offset + bytes) % span;
    }
    CALLGRIND_DUMP_STATS_AT("requests");
    std::printf("%ld %lu-byte %s requests through the whole stack to the %s, %ld failed\n", requests, bytes,
                write ? "write" : "read", target == Target::Raid0 ? "RAID 0 volume" : "pass-through disk", failed);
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
