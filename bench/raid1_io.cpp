// RAID 1 on the engine: what one host write (and read) costs through a
// mirror map on the engine harness - RaidReq admission, the map's copies
// (one map request per copy), the member pool, Disk::startIo, and the
// member completions back to the host's completion.
//
//   BM_Raid1Io4k/write, BM_Raid1Io64k/write (and /read)   one request of 4 or
//                    64 KiB at a random aligned volume LBA of a 2-disk
//                    mirror with 64 KiB strips, run on the virtual clock
//                    until it ends.
//
// Counters per request: host nanoseconds (ns_per_io) and user-space
// instructions retired by the process (instructions_per_io, from the PMU;
// -1 without a counter).
//
// The engine's own instruction count comes from callgrind (exact and
// repeatable). Run a fixed number of requests and nothing else:
//
//   valgrind --tool=callgrind --callgrind-out-file=raid1.out \
//       bench_raid1_io --requests=2000 --op=write --bytes=4096
//   callgrind_annotate --inclusive=yes raid1.out | \
//       grep -E 'startOnMap|popCompletion|svcStartDiskIo'
//
// engine instructions per request = (inclusive Ir of maptest::startOnMap
// + inclusive Ir of EngineHarness::popCompletion - inclusive Ir of
// EngineHarness::svcStartDiskIo) / requests.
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

RaidMapRecord mirrorRecord() {
    RaidMapRecord record = maptest::raid0Record(kMembers, kStripBlocks, kBlocksPerMember, 0);
    record.level = 1;
    record.copies = 2;
    return record;
}

// A started engine with two arrived harness disks and a mirror map.
class Raid1Bench {
public:
    explicit Raid1Bench(ULONG bytes) : bytes_(bytes) {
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
            std::fprintf(stderr, "raid1_io: no engine\n");
            std::exit(1);
        }
        for (int i = 0; i < kMembers; ++i) {
            if (harness_->arriveDisk(static_cast<ULONG>(i), maptest::memberSerial(i)) == nullptr) {
                std::fprintf(stderr, "raid1_io: disk %d not taken\n", i);
                std::exit(1);
            }
        }
        const RaidMapRecord record = mirrorRecord();
        harness_->runOnWorker([&] { map_ = RaidMap::create(storage_, engine_, nullptr, nullptr, record); });
        if (map_ == nullptr) {
            std::fprintf(stderr, "raid1_io: no map\n");
            std::exit(1);
        }
        buffer_ = maptest::flatBuffer(bytes_, 1);
    }
    ~Raid1Bench() {
        harness_.reset();
        machine_.reset();
        enginetest::resetImageStatics();
    }

    // One request; false when it failed.
    bool io(UCHAR command) {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        const ULONG64 sectors = bytes_ / 512;
        const ULONG64 lba = ((seed_ >> 33) % (kBlocksPerMember / sectors)) * sectors;
        maptest::HostRequest request;
        harness_->runOnWorker(
            [&] { maptest::startOnMap(*engine_->raidReqPools, map_, request, command, lba, bytes_, &buffer_); });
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

template <ULONG Bytes>
class SizedRaid1Bench : public Raid1Bench {
public:
    SizedRaid1Bench() : Raid1Bench(Bytes) {}
};

void BM_Raid1Io4k(benchmark::State& state, UCHAR command) {
    hbxbench::measureIo<SizedRaid1Bench<4096>>(state, command);
}
void BM_Raid1Io64k(benchmark::State& state, UCHAR command) {
    hbxbench::measureIo<SizedRaid1Bench<65536>>(state, command);
}
BENCHMARK_CAPTURE(BM_Raid1Io4k, write, QobIoCmd::Write);
BENCHMARK_CAPTURE(BM_Raid1Io64k, write, QobIoCmd::Write);
BENCHMARK_CAPTURE(BM_Raid1Io4k, read, QobIoCmd::Read);
BENCHMARK_CAPTURE(BM_Raid1Io64k, read, QobIoCmd::Read);

// --requests=N [--op=read|write] [--bytes=4096|65536]: N requests and
// nothing else (for callgrind).
bool fixedRun(int argc, char** argv) {
    long requests = -1;
    UCHAR command = QobIoCmd::Read;
    ULONG bytes = 4096;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::strtol(argv[i] + 11, nullptr, 10);
        if (std::strcmp(argv[i], "--op=write") == 0) command = QobIoCmd::Write;
        if (std::strncmp(argv[i], "--bytes=", 8) == 0) bytes = static_cast<ULONG>(std::strtoul(argv[i] + 8, nullptr, 10));
    }
    if (requests < 0) return false;
    if (bytes < 512 || bytes % 512 != 0 || bytes > 0x20000) {
        std::fprintf(stderr, "raid1_io: --bytes takes whole sectors up to 128 KiB\n");
        std::exit(2);
    }
    Raid1Bench rig(bytes);
    long failed = 0;
    for (long i = 0; i < requests; ++i) failed += rig.io(command) ? 0 : 1;
    std::printf("%ld %u-byte %s requests through a RAID 1 map, %ld failed\n", requests, bytes,
                command == QobIoCmd::Write ? "write" : "read", failed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (fixedRun(argc, argv)) return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
