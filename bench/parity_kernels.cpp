// The parity engine's kernels against ISA-L on the same buffers in the same
// run: XOR of four sources (P, the RAID 5 case) and P+Q of four sources
// (the RAID 6 syndrome, coefficients 1, 2, 4, 8 as ISA-L's pq_gen uses),
// hot (4 KiB sources that stay in the cache) and cold (a 256 MiB arena
// walked so that every call meets memory it has not touched for a while).
//
//   BM_Parity/<kind>/<hot|cold>/<hbx|isal>   bytes_per_second over the sources
//   BM_ParityRatio/<kind>/<hot|cold>[/avx2]  both timed alternately on the
//                                            same buffers; counter ratio =
//                                            ISA-L time / our time (above 1:
//                                            ours is faster)
//
// Ours is the kernel set computeParity picks on this processor (AVX-512 with
// GFNI where the processor and the system have them); the /avx2 rows run the
// AVX2 set on the same buffers, the figure before the AVX-512 forms. The
// save and restore of the extended state around a job are not in the figure.
//
// Figures of three runs (RelWithDebInfo -O2, shared 8-core host with AVX-512
// and GFNI, under load), ratio = ISA-L time / ours, lowest-highest:
//                      AVX-512 + GFNI    AVX2 (the set before)
//   XOR 4+1, hot        1.02 - 1.08       0.32 - 0.45
//   XOR 4+1, cold       0.94 - 0.98       0.44 - 0.49
//   P+Q 4+2, hot        0.90 - 0.96       0.30 - 0.39
//   P+Q 4+2, cold       0.76 - 0.80       0.42 - 0.47
// Timed alone (BM_Parity) the cold P+Q kernels are within a few per cent of
// each other; timed alternately on neighbouring slices ours loses the rest.
//
// On a later host (AVX-512 + GFNI, 8 cores, lightly loaded), medians of three,
// timed alone (BM_Parity), ISA-L time / ours: XOR 4+1 hot 216 / 77 ns (2.8),
// cold 21.3 / 20.6 us (1.03); P+Q 4+2 hot 368 / 198 ns (1.86), cold 31.8 /
// 28.5 us (1.11). The alternating rows on that host: XOR hot 0.64-0.66, cold
// 0.95-1.01, P+Q hot 0.88-0.98, cold 1.00-1.06: a hot call lasts about as
// long as the two clock reads around it, so the hot rows there measure the
// clock and the order as much as the kernels.
//
// The GFNI P+Q kernel with passes of eight lines per source instead of two,
// against the two-line form, both timed alternately in turn (five runs of
// three repetitions each, shared 8-core host with AVX-512 and GFNI, load
// average about 11), medians of the fifteen ratios, ISA-L time / ours:
//                      two-line passes   eight-line passes
//   XOR 4+1, hot        1.06              1.05   (kernel unchanged)
//   XOR 4+1, cold       0.99              0.96   (kernel unchanged)
//   P+Q 4+2, hot        0.95              0.96
//   P+Q 4+2, cold       0.81              0.90   (0.81 - 1.03)
// The cold rows carry an order effect: a call that follows ours on the
// neighbouring slice runs about 2 us (a sixth) faster than one that follows
// ISA-L's, whichever kernel it is; after an untouched slice the ratio is
// 0.93 - 0.98.
//
// Both AVX-512 kernels then read line by line across the sources: each line
// is summed over every source before the next line, and the P+Q passes ask
// for the lines a kilobyte ahead in that order too (before: eight lines of
// one source, then of the next), so the streams advance together; the
// sources' addresses (and Q's matrices) sit in locals. Medians of the ratios
// (their count; lowest-highest), same shared host, load average 14-19:
//                   before (3-12)     P+Q changed (9)   both (9)  both (15)         both, tests beside (15)
//   XOR 4+1, hot     1.03 (0.99-1.24)  1.02 (0.87-1.25)  1.25      1.25 (1.15-1.36)  1.25 (1.02-1.75)
//   XOR 4+1, cold    0.98 (0.96-1.04)  0.94 (0.86-1.00)  1.10      1.07 (0.95-1.16)  1.11 (0.76-1.27)
//   P+Q 4+2, hot     0.94 (0.93-1.01)  1.20 (0.89-1.43)  1.11      1.20 (1.05-1.39)  1.33 (0.84-1.80)
//   P+Q 4+2, cold    0.88 (0.73-0.97)  0.99 (0.91-1.06)  1.09      0.99 (0.90-1.08)  0.94 (0.68-1.26)
// Timed call by call (medians of single calls, which a preempted call does
// not move), ISA-L time / ours for the cold P+Q call was 0.78-0.92 before and
// 1.05-1.09 after; for the cold XOR call 1.02 before and 1.25 after.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <isa-l/raid.h>

#include "raid/levels/ParityEngine.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kSources = 4;
constexpr size_t kArenaBytes = 256u << 20;

struct Arena {
    unsigned char* base = nullptr;
    size_t bytes = 0;
    explicit Arena(size_t size) : bytes(size) {
        base = static_cast<unsigned char*>(std::aligned_alloc(64, size));
        for (size_t i = 0; i < size; i += 8) {
            const uint64_t v = i * 0x9E3779B97F4A7C15ull;
            std::memcpy(base + i, &v, 8);
        }
    }
    ~Arena() { std::free(base); }
};

Arena& arena() {
    static Arena a(kArenaBytes);
    return a;
}

enum class Kind { Xor, PQ };

// The buffers of call n: sources then P (and Q), each `bytes` long.
struct Set {
    unsigned char* buffers[kSources + 2];
};

Set setFor(size_t n, bool cold, size_t bytes) {
    Set s{};
    const size_t stride = (kSources + 2) * bytes;
    const size_t slots = cold ? arena().bytes / stride : 1;
    unsigned char* at = arena().base + (n % slots) * stride;
    for (size_t i = 0; i < kSources + 2; ++i) s.buffers[i] = at + i * bytes;
    return s;
}

const UCHAR kCoef[kSources] = {1, 2, 4, 8};

void ours(Kind kind, const Set& s, size_t bytes, ParityKernelSet set) {
    const ParityKernels& k = parityKernels(set);
    const UCHAR* sources[kSources] = {s.buffers[0], s.buffers[1], s.buffers[2], s.buffers[3]};
    const ULONG flags = kind == Kind::Xor ? ParityFlag::P : (ParityFlag::P | ParityFlag::Weighted);
    k.kernel(sources, kSources, kCoef, s.buffers[4], s.buffers[5], static_cast<ULONG>(bytes), flags);
}

void theirs(Kind kind, const Set& s, size_t bytes) {
    void* array[kSources + 2];
    for (size_t i = 0; i < kSources + 2; ++i) array[i] = s.buffers[i];
    if (kind == Kind::Xor) {
        xor_gen(static_cast<int>(kSources + 1), static_cast<int>(bytes), array);
    } else {
        pq_gen(static_cast<int>(kSources + 2), static_cast<int>(bytes), array);
    }
}

void BM_Parity(benchmark::State& state, Kind kind, bool cold, bool isal) {
    const size_t bytes = cold ? 64 * 1024 : kPage;
    // Chosen once, as the engine does: each choice asks CPUID, which a
    // virtual machine's hypervisor answers in microseconds.
    const ParityKernelSet set = parityBestKernelSet();
    size_t n = 0;
    for (auto _ : state) {
        const Set s = setFor(n++, cold, bytes);
        if (isal) {
            theirs(kind, s, bytes);
        } else {
            ours(kind, s, bytes, set);
        }
        benchmark::DoNotOptimize(s.buffers[4][0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * kSources));
}

void BM_ParityRatio(benchmark::State& state, Kind kind, bool cold, ParityKernelSet set) {
    if (!parityKernelSetRuns(set)) {
        state.SkipWithError("this processor does not run the set");
        return;
    }
    const size_t bytes = cold ? 64 * 1024 : kPage;
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{};
    Clock::duration theirsTime{};
    size_t n = 0;
    bool same = true;
    unsigned char first[64];
    unsigned char firstQ[64];
    for (auto _ : state) {
        // Cold: each on its own slice, so neither finds the other's data in
        // the cache; which one goes first alternates.
        const Set a = setFor(2 * n, cold, bytes);
        const Set b = setFor(2 * n + 1, cold, bytes);
        const bool theirsFirst = (n & 1) == 0;
        ++n;
        auto t0 = Clock::now();
        if (theirsFirst) {
            theirs(kind, a, bytes);
        } else {
            ours(kind, a, bytes, set);
        }
        auto t1 = Clock::now();
        if (theirsFirst) {
            ours(kind, cold ? b : a, bytes, set);
        } else {
            theirs(kind, cold ? b : a, bytes);
        }
        auto t2 = Clock::now();
        (theirsFirst ? theirsTime : oursTime) += t1 - t0;
        (theirsFirst ? oursTime : theirsTime) += t2 - t1;
        if (!cold) {
            // Same sources, same P (and Q): the results agree.
            std::memcpy(first, a.buffers[4], 64);
            std::memcpy(firstQ, a.buffers[5], 64);
            theirs(kind, a, bytes);
            same = same && std::memcmp(first, a.buffers[4], 64) == 0 &&
                   (kind == Kind::Xor || std::memcmp(firstQ, a.buffers[5], 64) == 0);
        }
    }
    state.counters["ratio"] = oursTime.count() > 0
                                  ? static_cast<double>(theirsTime.count()) / static_cast<double>(oursTime.count())
                                  : 0.0;
    state.counters["same_result"] = same ? 1 : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * kSources * 2));
}

BENCHMARK_CAPTURE(BM_Parity, xor4_hot_hbx, Kind::Xor, false, false);
BENCHMARK_CAPTURE(BM_Parity, xor4_hot_isal, Kind::Xor, false, true);
BENCHMARK_CAPTURE(BM_Parity, xor4_cold_hbx, Kind::Xor, true, false);
BENCHMARK_CAPTURE(BM_Parity, xor4_cold_isal, Kind::Xor, true, true);
BENCHMARK_CAPTURE(BM_Parity, pq4_hot_hbx, Kind::PQ, false, false);
BENCHMARK_CAPTURE(BM_Parity, pq4_hot_isal, Kind::PQ, false, true);
BENCHMARK_CAPTURE(BM_Parity, pq4_cold_hbx, Kind::PQ, true, false);
BENCHMARK_CAPTURE(BM_Parity, pq4_cold_isal, Kind::PQ, true, true);
BENCHMARK_CAPTURE(BM_ParityRatio, xor4_hot, Kind::Xor, false, parityBestKernelSet());
BENCHMARK_CAPTURE(BM_ParityRatio, xor4_cold, Kind::Xor, true, parityBestKernelSet());
BENCHMARK_CAPTURE(BM_ParityRatio, pq4_hot, Kind::PQ, false, parityBestKernelSet());
BENCHMARK_CAPTURE(BM_ParityRatio, pq4_cold, Kind::PQ, true, parityBestKernelSet());
BENCHMARK_CAPTURE(BM_ParityRatio, xor4_hot/avx2, Kind::Xor, false, ParityKernelSet::Avx2);
BENCHMARK_CAPTURE(BM_ParityRatio, xor4_cold/avx2, Kind::Xor, true, ParityKernelSet::Avx2);
BENCHMARK_CAPTURE(BM_ParityRatio, pq4_hot/avx2, Kind::PQ, false, ParityKernelSet::Avx2);
BENCHMARK_CAPTURE(BM_ParityRatio, pq4_cold/avx2, Kind::PQ, true, ParityKernelSet::Avx2);

}  // namespace

int main(int argc, char** argv) {
    // The arena is filled before anything is timed.
    (void)arena();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
