// What the simulated machine costs the host: 4 KiB random writes through the
// whole engine (a 2-disk RAID 0 volume with 64 KiB strips on the engine
// harness, as bench_engine_io) at queue depth 1 and 32, against the same data
// work in a plain loop (the same 4 KiB written at random places of the same
// kind of RAM block store).
//
//   BM_SimWrites/1, BM_SimWrites/32   requests per host CPU-second
//                    (requests_per_cpu_s), hand-offs between simulated
//                    activities per request (handoffs_per_io), scheduling
//                    decisions and clock jumps per request.
//   BM_PlainWrites                    the plain loop (requests_per_cpu_s).
//
// Both first write enough to fill the write caches, so that what is timed is
// the steady state (every write destages an older one).
//
// The summary line at the end gives the ratio (plain / simulated).
//
// Instructions per request come from callgrind (exact and repeatable; this
// machine has no hardware instruction counter): a fixed run zeroes the
// counts after setting up and dumps them after the requests,
//
//   valgrind --tool=callgrind --callgrind-out-file=sim.out \
//       bench_sim_throughput --requests=20000 --depth=32
//   callgrind_annotate sim.out.2 | head      (the dump after the requests)
//
// instructions per request = the dump's total Ir / requests.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(x)
#endif

#include "engine_e2e/E2eFixture.h"
#include "hw/media/BlockStore.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace {

const std::vector<std::string> kSerials = {"BENCH-0", "BENCH-1"};
const e2etest::VolumeSpec kVolume{"BenchVol", 1u << 16, 128};
constexpr ULONG kBytes = 4096;
// Enough 4 KiB writes to fill both members' write caches (64 MiB each).
constexpr int kWarmUpWrites = 40'000;

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t nextRandom(uint64_t& seed) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
}

void hostDone(void* context, QobIoReq* io) {
    auto* request = static_cast<maptest::HostRequest*>(context);
    request->status = io->status;
    request->detail = io->detail;
    ++request->completions;
    request->done = true;
}

// The engine fixture run by hand: a machine, the harness, the members with
// the volume's metadata, the engine started and enumerated.
class SimRig : public e2etest::E2eTest {
public:
    SimRig() {
        SetUp();
        start(static_cast<ULONG>(kSerials.size()));
        writeArray(kSerials, {kVolume});
        bringUp(kSerials);
        volume_ = engine().findRaidDev(kVolume.name.c_str());
        if (volume_ == nullptr || volume_->ioPath == nullptr) {
            std::fprintf(stderr, "sim_throughput: the volume did not come up\n");
            std::exit(1);
        }
        buffer_ = maptest::flatBuffer(kBytes, 1);
    }
    ~SimRig() override { TearDown(); }

    // Steady state: the members' write caches full (64 MiB each, so from
    // here on every write destages an older one) and their media touched.
    void warmUp() {
        for (int i = 0; i < kWarmUpWrites / 32; ++i) writes(32);
    }
    void TestBody() override {}

    hbxos::Machine& machine() { return m(); }

    // `depth` writes at distinct random 4 KiB-aligned places, submitted
    // together and run until all ended; the number that failed.
    int writes(int depth) {
        const ULONG64 slots = blocksOf(kVolume, kSerials.size()) / 8;
        requests_.resize(static_cast<size_t>(depth));
        ULONG64 base = nextRandom(seed_) % slots;
        for (int i = 0; i < depth; ++i) {
            maptest::HostRequest& r = requests_[static_cast<size_t>(i)];
            r.io.init();
            r.io.command = QobIoCmd::Write;
            // Distinct places: requests of one batch never overlap.
            r.io.lba = ((base + static_cast<ULONG64>(i) * 7919 + nextRandom(seed_) % 7) % slots) * 8;
            r.io.byteCount = kBytes;
            r.io.originTag = QobIoOrigin::Host;
            r.io.sgl = const_cast<SglEntry*>(buffer_.sgl());
            r.io.sglLength = buffer_.sglWords;
            r.io.finalCallback = &hostDone;
            r.io.finalContext = &r;
            r.done = false;
            harness().post(QobEvent{&IoPathMgr::submitCb, volume_->ioPath, reinterpret_cast<ULONG_PTR>(&r.io)});
        }
        size_t ended = 0;
        m().runUntil(
            [&] {
                while (ended < requests_.size() && requests_[ended].done) ++ended;
                return ended == requests_.size();
            },
            60 * 10'000'000LL);
        int failed = 0;
        for (const auto& r : requests_) failed += (!r.done || r.status != 0) ? 1 : 0;
        return failed;
    }

private:
    RaidDev* volume_ = nullptr;
    maptest::HostBuffer buffer_;
    std::vector<maptest::HostRequest> requests_;
    uint64_t seed_ = 1;
};

void BM_SimWrites(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    SimRig rig;
    rig.warmUp();
    const hbxos::ScheduleStats before = rig.machine().scheduleStats();
    double cpu = 0, requests = 0;
    for (auto _ : state) {
        const double t0 = cpuSeconds();
        const int failed = rig.writes(depth);
        cpu += cpuSeconds() - t0;
        requests += depth;
        if (failed != 0) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    const hbxos::ScheduleStats after = rig.machine().scheduleStats();
    const double n = requests > 0 ? requests : 1;
    state.counters["requests_per_cpu_s"] = cpu > 0 ? requests / cpu : 0;
    state.counters["handoffs_per_io"] = static_cast<double>(after.handOffs - before.handOffs) / n;
    state.counters["decisions_per_io"] = static_cast<double>(after.decisions - before.decisions) / n;
    state.counters["clock_jumps_per_io"] = static_cast<double>(after.clockJumps - before.clockJumps) / n;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
}
BENCHMARK(BM_SimWrites)->Arg(1)->Arg(32)->MinTime(2.0);

// The data work alone: a 4 KiB write at a random 4 KiB-aligned place of the
// part of a member disk the volume takes, on a RAM block store of a harness
// member's size and configuration.
void BM_PlainWrites(benchmark::State& state) {
    enginetest::HarnessDiskConfig config;
    auto store = hbxhw::media::BlockStore::inRam(config.geometry, config.store);
    std::vector<uint8_t> data(kBytes, 0x5A);
    const uint64_t slots = kVolume.perMember * 512 / kBytes;
    const uint64_t perIo = kBytes / store->sectorSize();
    uint64_t seed = 1;
    for (int i = 0; i < kWarmUpWrites; ++i) {
        store->write((nextRandom(seed) % slots) * perIo, perIo, std::span<const uint8_t>(data));
    }
    double cpu = 0, requests = 0;
    for (auto _ : state) {
        const double t0 = cpuSeconds();
        for (int i = 0; i < 1000; ++i) {
            data[0] = static_cast<uint8_t>(i);
            store->write((nextRandom(seed) % slots) * perIo, perIo, std::span<const uint8_t>(data));
        }
        cpu += cpuSeconds() - t0;
        requests += 1000;
    }
    state.counters["requests_per_cpu_s"] = cpu > 0 ? requests / cpu : 0;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
}
BENCHMARK(BM_PlainWrites)->MinTime(1.0);

// Keeps the figures of the runs for the summary line.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("requests_per_cpu_s");
            if (it == r.counters.end()) continue;
            const std::string name = r.benchmark_name();
            if (name.find("BM_PlainWrites") == 0) plain_ = it->second;
            if (name == "BM_SimWrites/1/min_time:2.000") qd1_ = it->second;
            if (name == "BM_SimWrites/32/min_time:2.000") qd32_ = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print() const {
        std::printf("\nsimulated 4 KiB writes per host CPU-second: QD1 %.0f, QD32 %.0f; plain loop %.0f; "
                    "ratio plain/simulated QD1 %.1fx, QD32 %.1fx\n",
                    qd1_, qd32_, plain_, qd1_ > 0 ? plain_ / qd1_ : 0, qd32_ > 0 ? plain_ / qd32_ : 0);
    }

private:
    double plain_ = 0, qd1_ = 0, qd32_ = 0;
};

// --requests=N [--depth=D]: N writes in batches of D and nothing else, the
// callgrind counts zeroed before and dumped after them.
bool fixedRun(int argc, char** argv) {
    long requests = -1, depth = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::strtol(argv[i] + 11, nullptr, 10);
        if (std::strncmp(argv[i], "--depth=", 8) == 0) depth = std::max(1L, std::strtol(argv[i] + 8, nullptr, 10));
    }
    if (requests < 0) return false;
    SimRig rig;
    rig.warmUp();
    const hbxos::ScheduleStats before = rig.machine().scheduleStats();
    long failed = 0, done = 0;
    CALLGRIND_ZERO_STATS;
    while (done < requests) {
        failed += rig.writes(static_cast<int>(depth));
        done += depth;
    }
    CALLGRIND_DUMP_STATS_AT("requests");
    const hbxos::ScheduleStats after = rig.machine().scheduleStats();
    std::printf("%ld 4 KiB writes at queue depth %ld, %ld failed; %.2f hand-offs, %.2f decisions per request\n", done,
                depth, failed, static_cast<double>(after.handOffs - before.handOffs) / static_cast<double>(done),
                static_cast<double>(after.decisions - before.decisions) / static_cast<double>(done));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (fixedRun(argc, argv)) return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    summary.print();
    benchmark::Shutdown();
    return 0;
}
