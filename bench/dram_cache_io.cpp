// The engine's DRAM side on a whole 2-disk RAID 0 volume (64 KiB strips)
// from the members' metadata.
//
// The coalescer: 4 KiB sequential host writes at queue depth 32, with the
// volume's coalescing switches on (IoPathMgr -> IoCoalescer -> RaidDev, the
// stream detector running) and off (IoPathMgr -> RaidDev).
//
//   BM_SequentialWritesQd32/coalesced, BM_SequentialWritesQd32/plain
//        one iteration = 32 writes submitted together, run on the virtual
//        clock until all ended; the stream goes on where the last batch
//        stopped and wraps at the volume's end.
//
// The volatile cache: random 4 KiB re-reads at queue depth 32 of a working
// set of 512 blocks (8 MiB) read twice before, with the volume's cache policy
// on (write-back; IoPathMgr -> VolCache -> RaidDev) and off.
//
//   BM_RandomRereadsQd32/cached, BM_RandomRereadsQd32/plain
//
// Counters: member_requests_per_host (member requests the harness's disks
// saw / host writes), merged_per_host (merged requests the coalescer sent
// down / host writes), instructions_per_request (user-space instructions of
// the process per host write from the PMU; -1 without a counter; the
// simulated machine and the harness's stores included) and ns_per_request.
//
// Recorded (RelWithDebInfo, this machine; instructions from callgrind with
// --toggle-collect on E2eTest::runBatch (CoalescerBench::batch for the
// writes), warm-up batches included, so the whole simulated path: engine,
// harness disks and scheduler; 232 batches of 32 requests each):
//   sequential writes QD32  coalesced: 0.31 member requests per host write,
//                           merged_per_host 0.24, ~16,400 instructions each;
//                           plain: 1.00 member requests, ~27,600 instructions.
//   random re-reads QD32    cached: 0 member requests per host read once
//                           warm, ~14,000 instructions each; plain: 1.00
//                           member requests, ~31,100 instructions.
// With boundary division, read-ahead, the clean window and destage groups in
// the cache, the figures are those of before within 1% (the clean window is
// looked at only while something is dirty).
// Again with strip-sized read-ahead reads and division at strips and units
// (RelWithDebInfo, no PMU counter here, load average about 20): coalesced
// writes 0.31 member requests per host write, merged_per_host 0.24; plain
// 1.00; cached re-reads 0 member requests, plain 1.00. Wall time per request
// on the loaded machine: writes about 50 us either way (the virtual clock's
// disks dominate), re-reads 1.4 us cached against 3.3 us plain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/InstructionCounter.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/cache/IoCoalescer.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace {

const std::vector<std::string> kSerials = {"BENCH-0", "BENCH-1"};
constexpr ULONG kBytes = 4096;
constexpr ULONG kDepth = 32;

class CoalescerBench : public e2etest::E2eTest {
public:
    explicit CoalescerBench(bool coalescing, bool cached = false) {
        SetUp();
        start(static_cast<ULONG>(kSerials.size()));
        TestArray array = makeArray(0, kSerials, {"BenchVol"});
        array.devs[0].status = coalescing ? CfgRaidDevFlag::DefaultPair : 0;
        if (cached) {
            array.devs[0].policyHigh = 1;
            array.devs[0].policyLow = 1;
        }
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < kSerials.size(); ++i) writeImage(i, bytes);
        bringUp(kSerials);
        volume_ = engine().findRaidDev("BenchVol");
        if (volume_ == nullptr || volume_->ioPath == nullptr) {
            std::fprintf(stderr, "dram_cache_io: the volume did not come up\n");
            std::exit(1);
        }
        blocks_ = volume_->config->sizeSectors;
        for (ULONG i = 0; i < kDepth; ++i) buffers_.push_back(maptest::flatBuffer(kBytes, i + 1));
        // The stream detector opens a stream after three 1024-sector units.
        if (!cached) {
            for (int i = 0; i < 32; ++i) batch();
        }
    }
    ~CoalescerBench() override { TearDown(); }
    void TestBody() override {}

    void batch() {
        maptest::IoBatch b;
        for (ULONG i = 0; i < kDepth; ++i) {
            b.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *b.back();
            p.lba = next_;
            p.bytes = kBytes;
            p.write = true;
            p.buffer = buffers_[i];
            next_ += kBytes / 512;
            if (next_ + kBytes / 512 > blocks_) next_ = 8192;
        }
        runBatch(volume_, b);
    }
    // 32 reads of random blocks of the working set.
    void rereads(uint64_t& seed) {
        maptest::IoBatch b;
        std::vector<ULONG64> picked;
        for (ULONG i = 0; i < kDepth; ++i) {
            ULONG64 block = 0;
            do {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                block = (seed >> 33) % kWorkingSet;
            } while (std::find(picked.begin(), picked.end(), block) != picked.end());
            picked.push_back(block);
            b.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *b.back();
            p.lba = block * 32;  // one block a segment
            p.bytes = kBytes;
            p.buffer = buffers_[i];
        }
        runBatch(volume_, b);
    }
    void warm() {
        // Every block twice: seen once, then cached.
        for (int pass = 0; pass < 2; ++pass) {
            for (ULONG64 first = 0; first < kWorkingSet; first += kDepth) {
                maptest::IoBatch b;
                for (ULONG i = 0; i < kDepth; ++i) {
                    b.push_back(std::make_unique<maptest::PlannedIo>());
                    maptest::PlannedIo& p = *b.back();
                    p.lba = (first + i) * 32;
                    p.bytes = kBytes;
                    p.buffer = buffers_[i];
                }
                runBatch(volume_, b);
            }
        }
    }
    static constexpr ULONG64 kWorkingSet = 512;
    size_t memberRequests() { return harness().diskIos().size(); }
    ULONG64 merged() const {
        auto* c = static_cast<IoCoalescer*>(volume_->ioPath->coalescer);
        return c != nullptr ? c->mergedPassed : 0;
    }

private:
    RaidDev* volume_ = nullptr;
    ULONG64 blocks_ = 0;
    ULONG64 next_ = 8192;
    std::vector<maptest::HostBuffer> buffers_;
};

void BM_SequentialWritesQd32(benchmark::State& state, bool coalescing) {
    CoalescerBench bench(coalescing);
    hbxbench::InstructionCounter counter;
    const size_t membersBefore = bench.memberRequests();
    const ULONG64 mergedBefore = bench.merged();
    double instructions = 0;
    double ns = 0;
    ULONG64 requests = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        counter.start();
        bench.batch();
        const double n = counter.stop();
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        instructions = n < 0 || instructions < 0 ? -1 : instructions + n;
        requests += kDepth;
    }
    const double r = requests != 0 ? static_cast<double>(requests) : 1;
    state.counters["member_requests_per_host"] = static_cast<double>(bench.memberRequests() - membersBefore) / r;
    state.counters["merged_per_host"] = static_cast<double>(bench.merged() - mergedBefore) / r;
    state.counters["instructions_per_request"] = instructions < 0 ? -1 : instructions / r;
    state.counters["ns_per_request"] = ns / r;
}
BENCHMARK_CAPTURE(BM_SequentialWritesQd32, coalesced, true)->Iterations(200);
BENCHMARK_CAPTURE(BM_SequentialWritesQd32, plain, false)->Iterations(200);

void BM_RandomRereadsQd32(benchmark::State& state, bool cached) {
    CoalescerBench bench(false, cached);
    bench.warm();
    hbxbench::InstructionCounter counter;
    const size_t membersBefore = bench.memberRequests();
    uint64_t seed = 7;
    double instructions = 0;
    double ns = 0;
    ULONG64 requests = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        counter.start();
        bench.rereads(seed);
        const double n = counter.stop();
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        instructions = n < 0 || instructions < 0 ? -1 : instructions + n;
        requests += kDepth;
    }
    const double r = requests != 0 ? static_cast<double>(requests) : 1;
    state.counters["member_requests_per_host"] = static_cast<double>(bench.memberRequests() - membersBefore) / r;
    state.counters["instructions_per_request"] = instructions < 0 ? -1 : instructions / r;
    state.counters["ns_per_request"] = ns / r;
}
BENCHMARK_CAPTURE(BM_RandomRereadsQd32, cached, true)->Iterations(200);
BENCHMARK_CAPTURE(BM_RandomRereadsQd32, plain, false)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
