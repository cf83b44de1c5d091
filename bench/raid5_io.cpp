// RAID 5 on the engine: what one host write costs through a 3-disk rotating
// parity map on the engine harness - the parity lock, the page pool, the
// member reads the write needs (read-modify-write on a 4 KiB write inside a
// strip of a 3-disk map is a reconstruct-write: one other column), the
// parity kernel, and the member writes.
//
//   BM_Raid5Write/4096, BM_Raid5Write/65536   one write of that size at a
//                    random aligned volume LBA of a 3-disk map with 64 KiB
//                    strips, run on the virtual clock until it ends.
//
// Counters per request: host nanoseconds (ns_per_io) and user-space
// instructions retired by the process (instructions_per_io; -1 without a
// PMU counter). The engine's own instructions come from callgrind:
//
//   valgrind --tool=callgrind --callgrind-out-file=raid5.out \
//       bench_raid5_io --requests=2000 --bytes=4096
//   callgrind_annotate --inclusive=yes raid5.out | \
//       grep -E 'startWrite|popCompletion|svcStartDiskIo'
//
// engine instructions per write = (inclusive Ir of startWrite + inclusive
// Ir of EngineHarness::popCompletion - inclusive Ir of
// EngineHarness::svcStartDiskIo) / requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/InstructionCounter.h"
#include "engine_harness/EngineHarness.h"
#include "engine_harness/HarnessFixture.h"
#include "engine_maps/HostIo.h"
#include "os/kernel/Machine.h"
#include "raid/engine/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/RaidReq.h"

namespace {

constexpr int kMembers = 3;
constexpr ULONG kStripBlocks = 128;
constexpr ULONG64 kBlocksPerMember = 1u << 16;

void grab(void* slot, ULONG_PTR request) { *static_cast<RaidReq**>(slot) = reinterpret_cast<RaidReq*>(request); }
void done(void* argument, ULONG_PTR) {
    auto* request = static_cast<maptest::HostRequest*>(argument);
    request->status = request->raidReq->status;
    request->done = true;
    request->raidReq->release();
}

// Admission and start of one write on the worker (the callgrind anchor).
__attribute__((noinline)) void startWrite(RaidQob* engine, RaidMap* map, maptest::HostRequest& request, ULONG64 lba,
                                          ULONG bytes, const maptest::HostBuffer& buffer) {
    request.io.init();
    request.io.command = QobIoCmd::Write;
    request.io.lba = lba;
    request.io.byteCount = bytes;
    request.io.originTag = QobIoOrigin::Host;
    request.io.sgl = const_cast<SglEntry*>(buffer.sgl());
    request.io.sglLength = buffer.sglWords;
    RaidReq* raidReq = nullptr;
    QueuedQobEvent waiter{{grab, &raidReq, 0}, nullptr};
    engine->raidReqPools->allocRaidReq(map->reqPoolType, &waiter);
    request.raidReq = raidReq;
    if (raidReq == nullptr || !raidReq->setupForHostIo(map, &request.io, QobEvent{done, &request, 0})) {
        std::fprintf(stderr, "raid5_io: no request\n");
        std::exit(1);
    }
    map->write(raidReq, 0);
}

class Raid5Bench {
public:
    explicit Raid5Bench(ULONG bytes) : bytes_(bytes) {
        enginetest::resetImageStatics();
        machine_ = std::make_unique<hbxos::Machine>(hbxos::MachineConfig{});
        harness_ = std::make_unique<enginetest::EngineHarness>(*machine_);
        for (int i = 0; i < kMembers; ++i) {
            enginetest::HarnessDiskConfig config;
            config.geometry = hbxhw::media::Geometry{512, kBlocksPerMember + 4096};
            config.store.writeCacheEnabled = false;
            harness_->addDisk(config);
        }
        engine_ = harness_->start();
        if (engine_ == nullptr) {
            std::fprintf(stderr, "raid5_io: no engine\n");
            std::exit(1);
        }
        for (int i = 0; i < kMembers; ++i) {
            if (harness_->arriveDisk(static_cast<ULONG>(i), maptest::memberSerial(i)) == nullptr) {
                std::fprintf(stderr, "raid5_io: disk %d not taken\n", i);
                std::exit(1);
            }
        }
        RaidMapRecord record = maptest::raid0Record(kMembers, kStripBlocks, kBlocksPerMember, 0);
        record.level = 5;
        harness_->runOnWorker([&] { map_ = RaidMap::create(storage_, engine_, nullptr, nullptr, record); });
        if (map_ == nullptr) {
            std::fprintf(stderr, "raid5_io: no map\n");
            std::exit(1);
        }
        buffer_ = maptest::flatBuffer(bytes_, 1);
    }
    ~Raid5Bench() {
        harness_.reset();
        machine_.reset();
        enginetest::resetImageStatics();
    }

    bool write() {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        const ULONG64 blocks = kBlocksPerMember * (kMembers - 1) / 2;
        const ULONG64 lba = ((seed_ >> 33) % (blocks / (bytes_ / 512))) * (bytes_ / 512);
        maptest::HostRequest request;
        harness_->runOnWorker([&] { startWrite(engine_, map_, request, lba, bytes_, buffer_); });
        if (!request.done) {
            machine_->runUntil([&] { return request.done; }, 10'000'000);
        }
        return request.done && request.status == 0;
    }

private:
    ULONG bytes_;
    std::unique_ptr<hbxos::Machine> machine_;
    std::unique_ptr<enginetest::EngineHarness> harness_;
    RaidQob* engine_ = nullptr;
    RaidMap* map_ = nullptr;
    alignas(64) unsigned char storage_[kRaidMapStorageBytes];
    maptest::HostBuffer buffer_;
    uint64_t seed_ = 1;
};

void BM_Raid5Write(benchmark::State& state) {
    Raid5Bench rig(static_cast<ULONG>(state.range(0)));
    hbxbench::InstructionCounter counter(true);
    counter.start();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!rig.write()) {
            state.SkipWithError("write failed");
            break;
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double instructions = counter.stop();
    const double n = static_cast<double>(state.iterations());
    state.counters["ns_per_io"] = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
    state.counters["instructions_per_io"] = instructions >= 0 ? instructions / n : -1.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Raid5Write)->Arg(4096)->Arg(65536);

}  // namespace

int main(int argc, char** argv) {
    long requests = -1;
    ULONG bytes = 4096;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::strtol(argv[i] + 11, nullptr, 10);
        if (std::strncmp(argv[i], "--bytes=", 8) == 0) bytes = static_cast<ULONG>(std::strtoul(argv[i] + 8, nullptr, 10));
    }
    if (requests > 0) {
        Raid5Bench rig(bytes);
        for (long i = 0; i < requests; ++i) {
            if (!rig.write()) {
                std::fprintf(stderr, "raid5_io: write %ld failed\n", i);
                return 1;
            }
        }
        std::printf("raid5_io: %ld writes of %u bytes\n", requests, bytes);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
