// RAID 0 on the engine: what one 4 KiB host read or write costs through a
// map on the engine harness (RaidReq admission, the map's split into member
// requests, the member pool, Disk::startIo, and the member completion back
// to the host's completion).
//
//   BM_Raid0Io/read, BM_Raid0Io/write   one 4 KiB request at a random
//                    4 KiB-aligned volume LBA of a 2-disk map with 64 KiB
//                    strips, run on the virtual clock until it ends.
//
// Counters per request: host nanoseconds (ns_per_io, the simulated machine,
// the harness's block stores and the scheduler included) and user-space
// instructions retired by the process (instructions_per_io, from the PMU;
// -1 when the machine offers no such counter).
//
// The engine's own instruction count comes from callgrind, which is exact
// and repeatable. Run a fixed number of requests and nothing else:
//
//   valgrind --tool=callgrind --callgrind-out-file=raid0.out \
//       bench_raid0_io --requests=2000 --op=read
//   callgrind_annotate --inclusive=yes raid0.out | \
//       grep -E 'startOnMap|popCompletion|svcStartDiskIo'
//
// engine instructions per request = (inclusive Ir of maptest::startOnMap
// [admission and start on the worker] + inclusive Ir of
// EngineHarness::popCompletion [member completion up to the host's]
// - inclusive Ir of EngineHarness::svcStartDiskIo [the harness's disk])
// / requests.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/IoBench.h"
#include "engine_harness/EngineHarness.h"
#include "engine_harness/HarnessFixture.h"
#include "engine_maps/HostIo.h"
#include "os/kernel/Machine.h"
#include "raid/engine/RaidMap.h"
#include "raid/engine/RaidQob.h"

namespace {

constexpr int kMembers = 2;
constexpr ULONG kStripBlocks = 128;
constexpr ULONG64 kBlocksPerMember = 1u << 16;  // 32 MiB a member
constexpr ULONG kBytes = 4096;

// A started engine with two arrived harness disks and a RAID 0 map.
class Raid0Bench {
public:
    Raid0Bench() {
        enginetest::resetImageStatics();
        machine_ = std::make_unique<hbxos::Machine>(hbxos::MachineConfig{});
        harness_ = std::make_unique<enginetest::EngineHarness>(*machine_);
        for (int i = 0; i < kMembers; ++i) {
            enginetest::HarnessDiskConfig config;
            config.geometry = hbxhw::media::Geometry{512, kBlocksPerMember + 2048};
            config.store.writeCacheEnabled = false;
            harness_->addDisk(config);
        }
        engine_ = harness_->start();
        if (engine_ == nullptr) {
            std::fprintf(stderr, "raid0_io: no engine\n");
            std::exit(1);
        }
        for (int i = 0; i < kMembers; ++i) {
            if (harness_->arriveDisk(static_cast<ULONG>(i), maptest::memberSerial(i)) == nullptr) {
                std::fprintf(stderr, "raid0_io: disk %d not taken\n", i);
                std::exit(1);
            }
        }
        const RaidMapRecord record = maptest::raid0Record(kMembers, kStripBlocks, kBlocksPerMember, 0);
        harness_->runOnWorker([&] { map_ = RaidMap::create(storage_, engine_, nullptr, nullptr, record); });
        if (map_ == nullptr) {
            std::fprintf(stderr, "raid0_io: no map\n");
            std::exit(1);
        }
        buffer_ = maptest::flatBuffer(kBytes, 1);
    }
    ~Raid0Bench() {
        harness_.reset();
        machine_.reset();
        enginetest::resetImageStatics();
    }

    // One request; false when it failed.
    bool io(UCHAR command) {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        const ULONG64 lba = ((seed_ >> 33) % (kBlocksPerMember * kMembers / 8)) * 8;
        maptest::HostRequest request;
        harness_->runOnWorker(
            [&] { maptest::startOnMap(*engine_->raidReqPools, map_, request, command, lba, kBytes, &buffer_); });
        if (!request.done) {
            machine_->runUntil([&] { return request.done; }, 10'000'000);
        }
        return request.done && request.status == 0;
    }

private:
    std::unique_ptr<hbxos::Machine> machine_;
    std::unique_ptr<enginetest::EngineHarness> harness_;
    RaidQob* engine_ = nullptr;
    RaidMap* map_ = nullptr;
    alignas(64) unsigned char storage_[kRaidMapStorageBytes];
    maptest::HostBuffer buffer_;
    uint64_t seed_ = 1;
};

void BM_Raid0Io(benchmark::State& state, UCHAR command) { hbxbench::measureIo<Raid0Bench>(state, command); }
BENCHMARK_CAPTURE(BM_Raid0Io, read, QobIoCmd::Read);
BENCHMARK_CAPTURE(BM_Raid0Io, write, QobIoCmd::Write);

}  // namespace

int main(int argc, char** argv) { return hbxbench::ioBenchMain<Raid0Bench>(argc, argv, "through a RAID 0 map"); }
