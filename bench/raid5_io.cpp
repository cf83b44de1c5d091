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
//       bench_raid5_io --requests=2000 --op=write --bytes=4096
//   callgrind_annotate --inclusive=yes raid5.out | \
//       grep -E 'startOnMap|popCompletion|svcStartDiskIo'
//
// engine instructions per write = (inclusive Ir of maptest::startOnMap
// + inclusive Ir of EngineHarness::popCompletion - inclusive Ir of
// EngineHarness::svcStartDiskIo) / requests.
#include <benchmark/benchmark.h>

#include "bench/IoBench.h"
#include "bench/MapRig.h"

namespace {

constexpr int kMembers = 3;
constexpr ULONG64 kBlocksPerMember = 1u << 16;

hbxbench::MapRigShape parityShape() {
    RaidMapRecord record = maptest::raid0Record(kMembers, 128, kBlocksPerMember, 0);
    record.level = 5;
    // Writes fall in the first half of the data area, as they always have.
    return {"raid5_io", record, kMembers, kBlocksPerMember + 4096, kBlocksPerMember * (kMembers - 1) / 2};
}

std::unique_ptr<hbxbench::MapRig> makeRig(ULONG bytes) { return std::make_unique<hbxbench::MapRig>(parityShape(), bytes); }

void BM_Raid5Write(benchmark::State& state) {
    auto rig = makeRig(static_cast<ULONG>(state.range(0)));
    hbxbench::measureIo(state, QobIoCmd::Write, *rig);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Raid5Write)->Arg(4096)->Arg(65536);

}  // namespace

int main(int argc, char** argv) { return hbxbench::ioBenchMain(argc, argv, "through a RAID 5 map", makeRig); }
