// What an engine SGL copy costs per KiB moved.
//
//   BM_CopySgl/pages/N       N KiB between two lists of whole 4 KiB pages
//                            (page lists: the common shape of host buffers)
//   BM_CopySgl/scattered/N   N KiB from a list of unaligned 4.5 KiB buffer
//                            elements into a page list
//   BM_CopySglRange/N        N KiB at odd offsets on both sides
//   BM_Memcpy/N              N KiB with one memcpy, for reference
//
// Counters per KiB: host nanoseconds (ns_per_KiB) and user-space instructions
// retired (instructions_per_KiB, from the PMU through perf_event_open; -1 when
// the machine offers no such counter).
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/Sgl.h"
#include "bench/InstructionCounter.h"

// The engine's trace sink: a copy never traces unless a check fails.
void host::logPrint(ULONG, const char*, ...) {}

namespace {

using hbxbench::InstructionCounter;

class PageMemory {
public:
    explicit PageMemory(size_t bytes) : bytes_(static_cast<unsigned char*>(std::aligned_alloc(4096, bytes))) {
        std::memset(bytes_, 0x5A, bytes);
    }
    ~PageMemory() { std::free(bytes_); }
    PageMemory(const PageMemory&) = delete;
    PageMemory& operator=(const PageMemory&) = delete;
    unsigned char* data() { return bytes_; }
    ULONG64 address(size_t offset) const { return static_cast<ULONG64>(reinterpret_cast<uintptr_t>(bytes_ + offset)); }

private:
    unsigned char* bytes_;
};

// An SGL built the way the engine builds them.
class List {
public:
    explicit List(size_t areaBytes) : area_(areaBytes / 8 + 2) {}
    SglBuilder& begin() {
        builder_.reset(area_.data(), static_cast<ULONG>(area_.size() * 8 - 32));
        return builder_;
    }
    void finish() { builder_.finish(); }
    const SglEntry* sgl() const { return reinterpret_cast<const SglEntry*>(area_.data()); }

private:
    std::vector<ULONG64> area_;
    SglBuilder builder_;
};

// Whole pages, every other page of the memory, so that nothing is contiguous.
void buildPages(List& list, PageMemory& memory, size_t bytes) {
    SglBuilder& b = list.begin();
    for (size_t done = 0; done < bytes; done += 4096) {
        b.append(memory.address(2 * done), 4096);
    }
    list.finish();
}

// 4.5 KiB buffer elements that start inside a page, with gaps between them.
void buildScattered(List& list, PageMemory& memory, size_t bytes) {
    SglBuilder& b = list.begin();
    size_t pos = 0x300;
    for (size_t done = 0; done < bytes;) {
        const ULONG piece = static_cast<ULONG>(bytes - done < 4608 ? bytes - done : 4608);
        b.append(memory.address(pos), piece);
        pos += piece + 0x500;
        done += piece;
    }
    list.finish();
}

void report(benchmark::State& state, double kib, double instructions) {
    const double perKiB = kib * static_cast<double>(state.iterations());
    state.counters["ns_per_KiB"] =
        benchmark::Counter(kib, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["instructions_per_KiB"] = instructions < 0 ? -1 : instructions / perKiB;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kib * 1024));
}

// The timed loop of the whole-list copies: one copySgl an iteration.
void copyWholeLists(benchmark::State& state, List& source, List& destination) {
    InstructionCounter counter;
    counter.start();
    for (auto _ : state) {
        RaidQob::copySgl(source.sgl(), destination.sgl());
        benchmark::ClobberMemory();
    }
    report(state, static_cast<double>(state.range(0)), counter.stop());
}

void BM_CopySglPages(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
    PageMemory from(2 * bytes + 4096), to(2 * bytes + 4096);
    List source(bytes / 256 + 256), destination(bytes / 256 + 256);
    buildPages(source, from, bytes);
    buildPages(destination, to, bytes);
    copyWholeLists(state, source, destination);
}
BENCHMARK(BM_CopySglPages)->Name("BM_CopySgl/pages")->Arg(4)->Arg(64)->Arg(1024);

void BM_CopySglScattered(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
    PageMemory from(2 * bytes + 8192), to(2 * bytes + 4096);
    List source(bytes / 128 + 256), destination(bytes / 256 + 256);
    buildScattered(source, from, bytes);
    buildPages(destination, to, bytes);
    copyWholeLists(state, source, destination);
}
BENCHMARK(BM_CopySglScattered)->Name("BM_CopySgl/scattered")->Arg(4)->Arg(64)->Arg(1024);

void BM_CopySglRange(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
    PageMemory from(2 * bytes + 16384), to(2 * bytes + 16384);
    List source(bytes / 256 + 256), destination(bytes / 256 + 256);
    buildPages(source, from, bytes + 8192);
    buildPages(destination, to, bytes + 8192);
    InstructionCounter counter;
    counter.start();
    for (auto _ : state) {
        RaidQob::copySglRange(source.sgl(), 1536, destination.sgl(), 2600, static_cast<ULONG>(bytes));
        benchmark::ClobberMemory();
    }
    report(state, static_cast<double>(state.range(0)), counter.stop());
}
BENCHMARK(BM_CopySglRange)->Arg(4)->Arg(64)->Arg(1024);

void BM_Memcpy(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
    PageMemory from(bytes), to(bytes);
    InstructionCounter counter;
    counter.start();
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    report(state, static_cast<double>(state.range(0)), counter.stop());
}
BENCHMARK(BM_Memcpy)->Arg(4)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
