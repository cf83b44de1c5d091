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

#include "bench/IoBench.h"
#include "bench/MapRig.h"

namespace {

constexpr int kMembers = 2;
constexpr ULONG64 kBlocksPerMember = 1u << 16;  // 32 MiB a member

hbxbench::MapRigShape raid0Shape() {
    return {"raid0_io", maptest::raid0Record(kMembers, 128, kBlocksPerMember, 0), kMembers, kBlocksPerMember + 2048,
            kBlocksPerMember * kMembers};
}

std::unique_ptr<hbxbench::MapRig> makeRig(ULONG bytes) { return std::make_unique<hbxbench::MapRig>(raid0Shape(), bytes); }

void BM_Raid0Io(benchmark::State& state, UCHAR command) {
    auto rig = makeRig(4096);
    hbxbench::measureIo(state, command, *rig);
}
BENCHMARK_CAPTURE(BM_Raid0Io, read, QobIoCmd::Read);
BENCHMARK_CAPTURE(BM_Raid0Io, write, QobIoCmd::Write);

}  // namespace

int main(int argc, char** argv) { return hbxbench::ioBenchMain(argc, argv, "through a RAID 0 map", makeRig); }
