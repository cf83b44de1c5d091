// The non-volatile cache on the whole stack: a SATA disk (sata0) accelerated
// by a cache device volume on an NVMe drive (nvme0) in performance mode
// (write-back), made the way a user makes it, by hbxsim's `cache create`
// (the engine's own configuration requests, a restart when the engine must
// size its tables), then the loaded driver image on the simulated machine,
// each 4 KiB request entering at the class layer and going down through the
// volume port, the RAID port layer, the engine's chain (IoPathMgr -> NvCache
// -> the volume) and the transport to the drive models. The same volume is
// then measured with the cache turned off (`cache mode --mode off`, which
// writes back what only the cache held first): the volume uncached.
//
// The working set is 16 MiB at the start of the volume, every 4 KiB slot of
// it written once at queue depth 32 before anything is timed, so that the
// cache holds all of it (its frames are 8 KiB; the device has 64 MiB).
//
//   Read4KiB/{qd1,qd32}/{cached,uncached}: reads of slots of the working
//     set (queue depth 1: in order; 32: at seeded random slots, 512 per
//     iteration, drained at the end of each); cached, each one a hit.
//   Write4KiB/{qd1,qd32}/{cached,uncached}: writes of slots of the working
//     set, the same way; cached, each one lands on a frame the cache holds.
//
// Counters per request: member_cmds (commands the two drive models received,
// whatever the engine sent them for: host data, the cache's metadata and log,
// write-back, flushes), of them cache_drive_cmds and backing_cmds, and
// cache_drive_writes / backing_writes / flushes; instructions_per_io (the
// process's PMU counter, -1 where the machine offers none: then callgrind
// gives the figure) and ns_per_io.
//
// Fixed runs for callgrind, the counts zeroed before the requests and dumped
// after them (the dump holds the requests only):
//   valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=nvc.out \
//     build/rel/bench/bench_nvcache_io --requests=2000 --op=read --qd=1 --cache=on
//   (--op=read|write, --qd=1|32, --cache=on|off; --instr-atstart=no leaves the
//   making of the cache and the working set uninstrumented, which is faster
//   and counts the same); then
//   bench/callgrind_objects.py nvc.out.1 --per=2000
//   gives the instructions per request, the whole process's and the driver
//   image's (the image is loaded, so its functions are in an object of their own).
//   HBX_SPECIAL_POOL=0 runs the platform without its special pool.
//
// Recorded (RelWithDebInfo, special pool on as by default, callgrind over
// the requests only, 2,000 at queue depth 1 and 2,048 at 32; this 8-core
// host shared and busy, no PMU counter). Instructions per 4 KiB request,
// whole process / the driver image's own; drive commands per request:
//
//   The warm-up's writes are promoted into frames (the requests come from
//   hbxsim's own simulated process, so the classifier lets them be cached),
//   and every read below is a hit and every write lands on a frame held.
//                           cached                      uncached
//     read  QD1     69,870 /  9,985   0.992 cache  116,521 / 7,415   1 backing
//     write QD1     68,721 / 10,385   1.009 cache  107,595 / 7,402   1 backing
//     read  QD32    65,494 /  9,919   0.986 cache  110,162 / 7,148   1 backing
//     write QD32    66,660 / 10,259   1.001 cache  110,933 / 7,257   1 backing
//   Read64KiB/qd1/cached (asan Debug build, commands only): 3.15 cache-drive
//   commands per 64 KiB read, where a job per frame makes 8 (RunTest in
//   tests/nvcache_diff counts both on the engine): a read
//   whose eight frames lie one after the other in the frame array is one
//   command; the warm-up's queue-depth-32 promotions leave some requests'
//   frames out of order, and those are served frame by frame.
//   (cache-drive commands are reads for reads and writes for writes; the
//   metadata's flushes and log writes add 0.01-0.03 per request, the SATA
//   disk sees at most 0.017 per request. The whole process is cheaper cached
//   because the stand-in's NVMe path costs less than its AHCI path; the
//   driver's own cost rises by about 2,600-3,000 instructions, the
//   classifier's look at each request and the hit's LRU step included.)
//
//   4 KiB cached read at QD1, the jobs' cache-device I/O as member requests
//   on the cache device's Disk and the 4 KiB hit read straight from the
//   device (callgrind as above, 2,000 requests, HBX_SPECIAL_POOL=0, the
//   same build with the driver image before and after the change):
//     before  49,429 / 10,230   after  41,544 / 6,753
//   drive commands per read unchanged: 1 cache-drive command at QD1 and 32.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/InstructionCounter.h"
#include "bench/ValgrindWindow.h"
#include "os/classdisk/ClassDisk.h"
#include "sim/CacheCommands.h"
#include "sim/DiskView.h"
#include "sim/SimMachine.h"
#include "sim/VolumeView.h"

#ifndef CALLGRIND_ZERO_STATS
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(x)
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

namespace {

constexpr uint32_t kSmall = 4096;
constexpr uint64_t kWorkingSet = 16ull << 20;
constexpr uint64_t kSlots = kWorkingSet / kSmall;
constexpr unsigned kDeepQueue = 32;
constexpr int kQueuedBatch = 512;

// One SATA disk to accelerate and one NVMe drive for the cache, on a platform
// whose firmware offers the cache.
const char* const kMachine = R"(
[machine]
name = "bench-nvcache"
processors = 2
memory = "256 MiB"
nv-cache = true

[ahci]
ports = 1

[[ahci.disk]]
name = "sata0"
port = 0
model = "Bench NvCache HDD"
serial = "BENCHNVC00000001"
capacity = "4 GiB"
sector-size = 512

[[nvme]]
name = "nvme0"
model = "Bench NvCache SSD"
serial = "BENCHNVC00000002"
capacity = "1 GiB"
sector-size = 512
)";

constexpr const char* kCacheDrive = "nvme0";
constexpr const char* kBackingDrive = "sata0";

enum class Cache { On, Off };

// The commands both drives received so far.
struct DriveCounts {
    hbxhw::media::StoreStats cache, backing;
};

// One machine per process, its state directory in memory where the host has a
// memory filesystem. Made with the cache on; turned off (for good) when an
// uncached figure is first asked for.
class NvCacheRig {
public:
    static NvCacheRig& get() {
        static NvCacheRig rig;
        return rig;
    }

    // The accelerated volume's disk with the cache in the state asked for;
    // null (why() says why) when the machine could not be made so.
    hbxos::ClassDisk* disk(Cache want) {
        if (!why_.empty()) return nullptr;
        // The first boot also names the volume that `cache mode` takes.
        if (!sim_ && !boot()) return nullptr;
        if (want == Cache::Off && cache_ == Cache::On) {
            stop();
            if (!command(hbxsim::CacheAction::Mode, "off")) return nullptr;
            cache_ = Cache::Off;
            if (!boot()) return nullptr;
        }
        if (want != cache_) {
            why_ = "the cache was turned off earlier in this run; run the cached figures alone";
            return nullptr;
        }
        return disk_;
    }
    const std::string& why() const { return why_; }

    DriveCounts counts() {
        DriveCounts c;
        if (sim_) {
            c.cache = sim_->store(kCacheDrive).stats();
            c.backing = sim_->store(kBackingDrive).stats();
        }
        return c;
    }

    // `hbxsim cache list` on standard error after a clean power-off: the cache's
    // mode, state, frames and hits as the engine reports them.
    void list() {
        stop();
        if (why_.empty()) command(hbxsim::CacheAction::List, "");
    }

    void shutdown() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ~NvCacheRig() { shutdown(); }

private:
    NvCacheRig() {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        dir_ = base / ("hbx-bench-nvcache-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_, ec);
        std::filesystem::create_directories(dir_, ec);
        machineFile_ = dir_ / "machine.toml";
        std::ofstream(machineFile_) << kMachine;
        if (!command(hbxsim::CacheAction::Create, "performance")) return;
        cache_ = Cache::On;
    }

    // One of hbxsim's cache commands, run here as `hbxsim cache ...` runs it
    // (its own boot, the engine's configuration requests, a clean power-off).
    bool command(hbxsim::CacheAction action, const char* mode) {
        hbxsim::RunContext context;
        context.machineFile = machineFile_.string();
        context.stateDir = dir_.string();
        hbxsim::CacheRequest request;
        request.action = action;
        request.volume = kBackingDrive;
        request.mode = mode;
        if (action == hbxsim::CacheAction::Create) {
            request.drives = {kCacheDrive};
            request.sizeMiB = 64;
        } else if (action == hbxsim::CacheAction::Mode) {
            request.volume = volume_;
        }
        // Its report goes to standard error: standard output is the benchmark's.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        const int status = hbxsim::runCache(context, request);
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        if (status != hbxsim::kExitDone) {
            const char* const names[] = {"list", "create", "mode", "remove"};
            why_ = std::string("hbxsim cache ") + names[static_cast<int>(action)] +
                   " failed (exit " + std::to_string(status) + ")";
            return false;
        }
        return true;
    }

    bool boot() {
        hbxsim::SimMachine::Options options;
        options.stateDir = dir_;
        try {
            const auto description = hbxsim::MachineDescription::parse(kMachine, "bench");
            sim_ = std::make_unique<hbxsim::SimMachine>(description, options);
        } catch (const std::exception& e) {
            why_ = std::string("the machine was not built: ") + e.what();
            return false;
        }
        if (!sim_->loadDriver() || !sim_->inspectDisks() || sim_->disks() == nullptr) {
            for (const auto& p : sim_->problems()) why_ += p + "; ";
            if (why_.empty()) why_ = "the disks did not reach the class layer";
            return false;
        }
        // The accelerated volume is the one RAID volume besides the cache device
        // volume (hbxsim's `cache create` names that one); a volume the engine
        // made of a plain drive is exposed at the drive's unit.
        const hbxsim::VolumeView view = sim_->volumes();
        for (const hbxsim::VolumeInfo& v : view.volumes) {
            if (v.name == "NvCache") continue;
            if (!volume_.empty() && v.name != volume_) continue;
            const hbxsim::DiskInfo* info = v.exposed ? sim_->disks()->find(v.unit) : nullptr;
            disk_ = info != nullptr ? sim_->disks()->classDisk(*info) : nullptr;
            volume_ = v.name;
            if (disk_ == nullptr) why_ = "the volume " + v.name + " is not exposed: " + v.why;
            break;
        }
        if (disk_ == nullptr && why_.empty()) why_ = "no accelerated volume";
        return disk_ != nullptr;
    }

    void stop() {
        if (sim_) sim_->shutdown();
        sim_.reset();
        disk_ = nullptr;
    }

    std::filesystem::path dir_;
    std::filesystem::path machineFile_;
    std::unique_ptr<hbxsim::SimMachine> sim_;
    hbxos::ClassDisk* disk_ = nullptr;
    std::string volume_;
    Cache cache_ = Cache::On;
    std::string why_;
};

std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> data(bytes);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return data;
}

// Seeded random slots of the working set.
class RandomSlots {
public:
    explicit RandomSlots(uint64_t seed) : x_(seed) {}
    uint64_t next() {
        x_ = x_ * 6364136223846793005ull + 1442695040888963407ull;
        return (x_ >> 17) % kSlots * kSmall;
    }

private:
    uint64_t x_;
};

// Every slot of the working set written once (4 KiB at queue depth 32: the
// requests the cache takes), before the first figure of each cache state.
bool warm(hbxos::ClassDisk* disk, Cache cache) {
    static bool warmed[2] = {};
    bool& done = warmed[cache == Cache::On ? 0 : 1];
    if (done) return true;
    done = true;
    std::vector<uint8_t> data = pattern(kSmall);
    long failed = 0;
    disk->setQueueDepth(kDeepQueue);
    for (uint64_t off = 0; off < kWorkingSet; off += kSmall) {
        disk->writeAsync(off, data.data(), kSmall, [&failed](bool ok) { failed += ok ? 0 : 1; });
    }
    const bool drained = disk->drain();
    disk->setQueueDepth(1);
    return drained && failed == 0;
}

// `count` requests at queue depth `depth` (1: in order from `*walk`; 32: at
// random slots), to their end. False when any failed.
bool run(hbxos::ClassDisk* disk, bool write, unsigned depth, long count, uint64_t* walk, RandomSlots& slots,
         uint8_t* buffer) {
    if (depth == 1) {
        bool ok = true;
        for (long i = 0; i < count; ++i) {
            ok = (write ? disk->write(*walk, buffer, kSmall) : disk->read(*walk, buffer, kSmall)) && ok;
            *walk = (*walk + kSmall) % kWorkingSet;
        }
        return ok;
    }
    long failed = 0;
    disk->setQueueDepth(depth);
    auto done = [&failed](bool ok) { failed += ok ? 0 : 1; };
    for (long i = 0; i < count; ++i) {
        if (write) {
            disk->writeAsync(slots.next(), buffer, kSmall, done);
        } else {
            disk->readAsync(slots.next(), buffer, kSmall, done);
        }
    }
    const bool drained = disk->drain();
    disk->setQueueDepth(1);
    return drained && failed == 0;
}

void driveCounters(benchmark::State& state, const DriveCounts& before, const DriveCounts& after, double requests) {
    if (requests <= 0) return;
    const double cache = double(after.cache.commands - before.cache.commands);
    const double backing = double(after.backing.commands - before.backing.commands);
    state.counters["member_cmds"] = (cache + backing) / requests;
    state.counters["cache_drive_cmds"] = cache / requests;
    state.counters["backing_cmds"] = backing / requests;
    state.counters["cache_drive_writes"] = double(after.cache.writes - before.cache.writes) / requests;
    state.counters["backing_writes"] = double(after.backing.writes - before.backing.writes) / requests;
    state.counters["flushes"] =
        double(after.cache.flushes - before.cache.flushes + after.backing.flushes - before.backing.flushes) /
        requests;
}

void io(benchmark::State& state, bool write, unsigned depth, Cache cache) {
    NvCacheRig& rig = NvCacheRig::get();
    hbxos::ClassDisk* disk = rig.disk(cache);
    if (disk == nullptr) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    if (!warm(disk, cache)) {
        state.SkipWithError("writing the working set failed");
        return;
    }
    std::vector<uint8_t> buffer = pattern(kSmall);
    RandomSlots slots(depth * 7919u + (write ? 1u : 0u));
    uint64_t walk = 0;
    const long perIteration = depth == 1 ? 1 : kQueuedBatch;
    hbxbench::InstructionCounter counter;
    double instructions = 0, seconds = 0, requests = 0;
    const DriveCounts before = rig.counts();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        counter.start();
        const bool ok = run(disk, write, depth, perIteration, &walk, slots, buffer.data());
        const double n = counter.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
        requests += double(perIteration);
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    driveCounters(state, before, rig.counts(), requests);
    state.counters["ns_per_io"] = requests > 0 ? seconds * 1e9 / requests : 0;
    state.counters["instructions_per_io"] = instructions < 0 || requests == 0 ? -1 : instructions / requests;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    state.SetBytesProcessed(static_cast<int64_t>(requests * kSmall));
    if (!counter.available()) state.SetLabel("no PMU instruction counter: see callgrind in the source");
}

void BM_Read4KiB(benchmark::State& state, unsigned depth, Cache cache) { io(state, false, depth, cache); }
void BM_Write4KiB(benchmark::State& state, unsigned depth, Cache cache) { io(state, true, depth, cache); }

// 64 KiB reads of the working set in order at queue depth 1, each a hit on
// eight frames; the working set's frames were promoted in the order it was
// written, so a read's eight frames lie one after the other in the frame
// array (but where a PRB ends) and one multi-frame job serves them.
void BM_Read64KiBCached(benchmark::State& state) {
    constexpr uint64_t kLarge = 64 * 1024;
    NvCacheRig& rig = NvCacheRig::get();
    hbxos::ClassDisk* disk = rig.disk(Cache::On);
    if (disk == nullptr) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    if (!warm(disk, Cache::On)) {
        state.SkipWithError("writing the working set failed");
        return;
    }
    std::vector<uint8_t> buffer(kLarge);
    uint64_t walk = 0;
    double requests = 0, seconds = 0;
    const DriveCounts before = rig.counts();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = disk->read(walk, buffer.data(), kLarge);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        walk = (walk + kLarge) % kWorkingSet;
        requests += 1;
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    driveCounters(state, before, rig.counts(), requests);
    state.counters["ns_per_io"] = requests > 0 ? seconds * 1e9 / requests : 0;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    state.SetBytesProcessed(static_cast<int64_t>(requests * kLarge));
}

// The cached figures first: the uncached ones turn the cache off for the rest of the run.
BENCHMARK(BM_Read64KiBCached)->Name("Read64KiB/qd1/cached")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Read4KiB, qd1/cached, 1, Cache::On)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write4KiB, qd1/cached, 1, Cache::On)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Read4KiB, qd32/cached, kDeepQueue, Cache::On)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write4KiB, qd32/cached, kDeepQueue, Cache::On)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Read4KiB, qd1/uncached, 1, Cache::Off)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write4KiB, qd1/uncached, 1, Cache::Off)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Read4KiB, qd32/uncached, kDeepQueue, Cache::Off)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write4KiB, qd32/uncached, kDeepQueue, Cache::Off)->Unit(benchmark::kMicrosecond);

// --requests=N [--op=read|write] [--qd=1|32] [--cache=on|off]: the working
// set written, 64 requests more to settle, then N requests and nothing else,
// the callgrind counts zeroed before and dumped after them; the drives'
// commands per request printed.
bool fixedRun(int argc, char** argv) {
    long requests = -1;
    bool write = false;
    unsigned depth = 1;
    Cache cache = Cache::On;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::strtol(argv[i] + 11, nullptr, 10);
        if (std::strcmp(argv[i], "--op=write") == 0) write = true;
        if (std::strcmp(argv[i], "--qd=32") == 0) depth = kDeepQueue;
        if (std::strcmp(argv[i], "--cache=off") == 0) cache = Cache::Off;
    }
    if (requests < 0) return false;
    NvCacheRig& rig = NvCacheRig::get();
    hbxos::ClassDisk* disk = rig.disk(cache);
    if (disk == nullptr || !warm(disk, cache)) {
        std::fprintf(stderr, "no volume: %s\n", rig.why().empty() ? "writing the working set failed" : rig.why().c_str());
        std::exit(1);
    }
    std::vector<uint8_t> buffer = pattern(kSmall);
    RandomSlots slots(depth * 7919u + (write ? 1u : 0u));
    uint64_t walk = 0;
    bool ok = run(disk, write, depth, 64, &walk, slots, buffer.data());
    const DriveCounts before = rig.counts();
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    ok = run(disk, write, depth, requests, &walk, slots, buffer.data()) && ok;
    CALLGRIND_DUMP_STATS_AT("requests");
    CALLGRIND_STOP_INSTRUMENTATION;
    const DriveCounts after = rig.counts();
    std::printf("%ld 4096-byte %s requests at queue depth %u to the %s volume: %s\n", requests,
                write ? "write" : "read", depth, cache == Cache::On ? "cached" : "uncached",
                ok ? "all done" : "some failed");
    if (requests > 0) {
        const double n = double(requests);
        auto per = [n](uint64_t a, uint64_t b) { return double(b - a) / n; };
        std::printf("per request: cache drive %.3f commands (reads %.3f, writes %.3f, flushes %.3f), "
                    "backing drive %.3f (reads %.3f, writes %.3f, flushes %.3f)\n",
                    per(before.cache.commands, after.cache.commands), per(before.cache.reads, after.cache.reads),
                    per(before.cache.writes, after.cache.writes), per(before.cache.flushes, after.cache.flushes),
                    per(before.backing.commands, after.backing.commands),
                    per(before.backing.reads, after.backing.reads), per(before.backing.writes, after.backing.writes),
                    per(before.backing.flushes, after.backing.flushes));
    }
    rig.list();
    rig.shutdown();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (fixedRun(argc, argv)) return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    NvCacheRig::get().shutdown();
    benchmark::Shutdown();
    return 0;
}
