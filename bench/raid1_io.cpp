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

#include "bench/IoBench.h"
#include "bench/MapRig.h"

namespace {

constexpr int kMembers = 2;
constexpr ULONG64 kBlocksPerMember = 1u << 16;  // 32 MiB a member

hbxbench::MapRigShape mirrorShape() {
    RaidMapRecord record = maptest::raid0Record(kMembers, 128, kBlocksPerMember, 0);
    record.level = 1;
    record.copies = 2;
    return {"raid1_io", record, kMembers, kBlocksPerMember + 2048, kBlocksPerMember};
}

std::unique_ptr<hbxbench::MapRig> makeRig(ULONG bytes) { return std::make_unique<hbxbench::MapRig>(mirrorShape(), bytes); }

template <ULONG Bytes>
void BM_Raid1Io(benchmark::State& state, UCHAR command) {
    auto rig = makeRig(Bytes);
    hbxbench::measureIo(state, command, *rig);
}
void BM_Raid1Io4k(benchmark::State& state, UCHAR command) { BM_Raid1Io<4096>(state, command); }
void BM_Raid1Io64k(benchmark::State& state, UCHAR command) { BM_Raid1Io<65536>(state, command); }
BENCHMARK_CAPTURE(BM_Raid1Io4k, write, QobIoCmd::Write);
BENCHMARK_CAPTURE(BM_Raid1Io64k, write, QobIoCmd::Write);
BENCHMARK_CAPTURE(BM_Raid1Io4k, read, QobIoCmd::Read);
BENCHMARK_CAPTURE(BM_Raid1Io64k, read, QobIoCmd::Read);

}  // namespace

int main(int argc, char** argv) { return hbxbench::ioBenchMain(argc, argv, "through a RAID 1 map", makeRig); }
