// Throughput of the simulated block store on RAM backing: 4 KiB writes and
// reads as a drive model issues them, with the write cache on and off.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "hw/media/BlockStore.h"

namespace {

using hbxhw::media::BlockStore;
using hbxhw::media::SplitMix64;
using hbxhw::media::StoreConfig;

constexpr uint64_t kCapacityBytes = 1ull << 30;  // the working set: 1 GiB

std::unique_ptr<BlockStore> makeStore(uint32_t sectorSize, bool cached)
{
    StoreConfig c;
    c.writeCacheEnabled = cached;
    return BlockStore::inRam({sectorSize, kCapacityBytes / sectorSize}, c);
}

// args: sector size, cache on (1) / off (0), sequential (1) / random (0)
void BM_Write4KThenRead4K(benchmark::State& state)
{
    const uint32_t ss = uint32_t(state.range(0));
    const bool cached = state.range(1) != 0;
    const bool sequential = state.range(2) != 0;
    auto store = makeStore(ss, cached);
    const uint64_t perIo = 4096 / ss;
    const uint64_t slots = store->capacity() / perIo;
    std::vector<uint8_t> out(4096), in(4096);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7);
    SplitMix64 rng(1);
    uint64_t next = 0;
    for (auto _ : state) {
        const uint64_t slot = sequential ? next++ % slots : rng.below(slots);
        const uint64_t lba = slot * perIo;
        auto w = store->write(lba, perIo, in);
        auto r = store->read(lba, perIo, out);
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 4096);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_Write4KThenRead4K)
    ->ArgNames({"sector", "cache", "seq"})
    ->Args({512, 0, 1})
    ->Args({512, 1, 1})
    ->Args({4096, 0, 1})
    ->Args({4096, 1, 1})
    ->Args({4096, 0, 0})
    ->Args({4096, 1, 0});

// Reads of sectors already on the medium, the cache empty.
void BM_Read4K(benchmark::State& state)
{
    const uint32_t ss = uint32_t(state.range(0));
    auto store = makeStore(ss, false);
    const uint64_t perIo = 4096 / ss;
    const uint64_t slots = 16384;  // 64 MiB written up front
    std::vector<uint8_t> buf(4096, 0x5A);
    for (uint64_t s = 0; s < slots; ++s) store->write(s * perIo, perIo, buf);
    SplitMix64 rng(2);
    for (auto _ : state) {
        auto r = store->read(rng.below(slots) * perIo, perIo, buf);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_Read4K)->ArgName("sector")->Arg(512)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
