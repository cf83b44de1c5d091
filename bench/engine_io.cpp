// The whole engine path: what one 4 KiB host read or write costs from the
// volume's I/O path (IoPathMgr) through the RaidDev and its RAID 0 map to
// the member requests, and back to the host's completion, on the engine
// harness with a volume the engine found in the members' metadata.
//
//   BM_EngineIo/read, BM_EngineIo/write   one 4 KiB request at a random
//                    4 KiB-aligned LBA of a 2-disk RAID 0 volume with 64 KiB
//                    strips, run on the virtual clock until it ends.
//
// Counters per request: host nanoseconds (ns_per_io: the simulated machine,
// the harness's block stores and the scheduler included) and user-space
// instructions retired by the process (instructions_per_io, from the PMU;
// -1 when the machine offers no such counter).
//
// The engine's own count comes from callgrind (exact and repeatable):
//
//   valgrind --tool=callgrind --callgrind-out-file=engine.out \
//       bench_engine_io --requests=2000 --op=read
//   callgrind_annotate --inclusive=yes --threshold=100 engine.out | \
//       grep -E 'IoPathMgr::submitCb|popCompletion|svcStartDiskIo'
//
// engine instructions per request = (inclusive Ir of IoPathMgr::submitCb
// [the path, the volume and the map down to the member start] + inclusive
// Ir of EngineHarness::popCompletion [the member completion up to the
// host's] - inclusive Ir of EngineHarness::svcStartDiskIo [the harness's
// disk]) / requests.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/IoBench.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace {

const std::vector<std::string> kSerials = {"BENCH-0", "BENCH-1"};
const e2etest::VolumeSpec kVolume{"BenchVol", 1u << 16, 128};
constexpr ULONG kBytes = 4096;

// The engine test fixture run by hand: a machine, the harness, the members
// with the volume's metadata, the engine started and enumerated.
class EngineIoBench : public e2etest::E2eTest {
public:
    EngineIoBench() {
        SetUp();
        start(static_cast<ULONG>(kSerials.size()));
        writeArray(kSerials, {kVolume});
        bringUp(kSerials);
        volume_ = engine().findRaidDev(kVolume.name.c_str());
        if (volume_ == nullptr || volume_->ioPath == nullptr) {
            std::fprintf(stderr, "engine_io: the volume did not come up\n");
            std::exit(1);
        }
        buffer_ = maptest::flatBuffer(kBytes, 1);
    }
    ~EngineIoBench() override { TearDown(); }
    void TestBody() override {}

    // One request; false when it failed.
    bool io(UCHAR command) {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        const ULONG64 blocks = blocksOf(kVolume, kSerials.size());
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = ((seed_ >> 33) % (blocks / 8)) * 8;
        p.bytes = kBytes;
        p.write = command == QobIoCmd::Write;
        p.buffer = buffer_;
        runBatch(volume_, batch);
        return p.request.done && p.request.status == 0;
    }

private:
    RaidDev* volume_ = nullptr;
    maptest::HostBuffer buffer_;
    uint64_t seed_ = 1;
};

void BM_EngineIo(benchmark::State& state, UCHAR command) { hbxbench::measureIo<EngineIoBench>(state, command); }
BENCHMARK_CAPTURE(BM_EngineIo, read, QobIoCmd::Read);
BENCHMARK_CAPTURE(BM_EngineIo, write, QobIoCmd::Write);

}  // namespace

int main(int argc, char** argv) { return hbxbench::ioBenchMain<EngineIoBench>(argc, argv, "through the volume path"); }
