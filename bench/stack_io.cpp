// The whole stack on an NVMe pass-through disk, on a RAID 0 volume over two
// NVMe drives and on a RAID 5 volume over three: the loaded driver image on a
// simulated machine with six NVMe drives behind the remapping controller (nvme0
// a pass-through disk, nvme1 and nvme2 the RAID 0 volume's members, nvme3 to
// nvme5 the RAID 5 volume's, the metadata written in the factory before the
// first boot), each request entering at the class layer and going down through
// the volume port, the RAID port layer (and for the volumes the RAID engine and
// the transport's member requests), the remapping bus driver and the NVMe
// child to the drive models, and back. The machine boots with the engine's FUA
// setting on (FUAEnable 1; --fua=off boots it off).
//
//   Read4KiB / Write4KiB: one 4 KiB request at a time (queue depth 1), host
//     nanoseconds and user-space instructions per request (the process's PMU
//     counter; -1 where the machine offers none, then callgrind gives it).
//   SeqWrite1MiB: 1 MiB sequential writes, MiB/s, against memcpy of the same
//     bytes in the same run (memcpy_MiBps, stack_vs_memcpy).
//   RandomWrite4KiB/raid5: 4 KiB writes at seeded random places of the RAID 5
//     volume, one at a time, with the commands its member drives received per
//     write (member_cmds_per_write, and of them reads, writes, FUA writes and
//     flushes); RandomWrite4KiBQd32/raid5 the same 32 at a time.
// Each disk's span is written once before it is timed, and the drive images
// live in /dev/shm where there is one: the host's filesystem allocation and
// writeback are no part of the stack.
//
// The split by layer comes from callgrind (exact and repeatable); the image
// is dlopen'ed, so its symbols are in the profile:
//   valgrind --tool=callgrind --callgrind-out-file=stack.out \
//     build/release/bench/bench_stack_io --requests=1000 --op=read [--disk=raid0]
//   callgrind_annotate --inclusive=no --tree=caller --threshold=100 stack.out.1
//     (the dump after the requests; then sum the exclusive counts by layer:
//     each function by the folder whose object defines it, `nm -C` over the
//     build's objects; the C and C++ runtime's by the callers that asked)
//
// Figures of one run (Release -O2, shared 8-core host under load, no PMU;
// callgrind, 1000 requests each), instructions per 4 KiB request:
//                                       pass-through      RAID 0 volume
//                                       read / write       read / write
//   whole path, class layer and back  63,588 / 65,245  103,417 / 105,066
//   the driver image                   3,739 /  3,739   19,864 /  19,883
//     transport                           21 /     21   13,279 /  13,264
//       (of it clearing the member request's 12 KiB data buffer: 12,304)
//     platform (trace text formatting) 1,726 /  1,726    2,313 /   2,313
//     engine (driver/raid)               153 /    153    1,961 /   1,995
//     NVMe child                       1,080 /  1,080    1,081 /   1,081
//     RAID port layer                    188 /    188      625 /     625
//     remapping bus driver               371 /    371      388 /     388
//     volume port                        200 /    200      217 /     217
//   stand-in kernel (scheduler, DPCs,
//     the engine worker's switches)   27,372 / 27,347   46,069 /  46,056
//   stand-in StorPort                 17,498 / 17,492   17,230 /  17,227
//   hardware models                    7,988 /  9,454    8,749 /  10,150
//   class layer                        1,358 /  1,352    1,416 /   1,411
//   runtime not traced to a caller     5,695 /  5,968   10,075 /  10,372
// RAID 5 random 4 KiB writes (--disk=raid5, random places, 500 requests),
// instructions per write: 328,353 when the journal flushed every member
// before each record write and each record write was followed by a flush;
// 218,148 with the record written FUA and the members flushed once per 64
// rows taken out. Of those 218,148: stand-in kernel 87,996 (40 %) and its
// containers (scheduler 18,978, machine 9,962: 54 % together); C runtime
// 24,822 (11 %; the stand-in StorPort clearing each SRB extension, memset,
// 9,096, and malloc/free); PCI model 15,947 (7 %); the RAID engine 13,097
// (6 %; the XOR kernel 2,869); NVMe child 6,192; driver platform 5,015;
// NVMe model 4,644; transport 4,507. What is left is the stand-in
// platform's cost per command (five member commands and the host's).
// Member commands per host write (reads, writes of them FUA, flushes):
//   queue depth 1:  9.00 before (2, 3 of them 1 FUA, 4 flushes);
//                   5.05 with FUAEnable on (2, 3 of them 1 FUA, 0.05),
//                   6.05 with it off (2, 3, 1.05)
//   queue depth 32: 4.31 before (2, 2.06, 0.24); 4.14 on (2, 2.10, 0.04),
//                   4.19 off (2, 2.07, 0.11)
// Host time (median of 3, host busy): 4 KiB read 15-17 us on the pass-through
// disk, 20-27 us on the RAID 0 volume; 4 KiB write 16-18 us and 35-42 us.
// 1 MiB sequential writes: pass-through 1,300-2,300 MiB/s, RAID 0
// 1,200-1,900 MiB/s, memcpy 29,000-34,000 MiB/s in the same runs (4-7 %).
// 1 MiB writes measured after many 4 KiB writes to the same disk slow down
// with their number, on either disk (after 25,000: 6-17 ms each instead of
// about 0.5 ms; after 110,000 on the volume or 200,000 on the pass-through
// disk: 18-22 ms). The time goes to the drive models' write-cache commits
// (image writes, copies, page faults), not to the driver; SeqWrite figures
// are therefore taken alone: --benchmark_filter=SeqWrite.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/InstructionCounter.h"
#include "bench/ValgrindWindow.h"
#include "os/classdisk/ClassDisk.h"
#include "os/kernel/MachineImpl.h"
#include "os/registry/Registry.h"
#include "sim/DiskView.h"
#include "sim/SimMachine.h"
#include "sim/RaidFactory.h"

#ifndef CALLGRIND_ZERO_STATS
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(x)
#endif

namespace {

// 256 MiB of drive: room for the sequential writes to walk before wrapping.
constexpr uint64_t kSectors = 524288;
constexpr uint32_t kSmall = 4096;
constexpr uint32_t kLarge = 1u << 20;

// nvme0 is the pass-through disk; nvme1 and nvme2 carry the RAID 0 volume,
// nvme3 to nvme5 the RAID 5 volume.
const char* const kMachine = R"(
[machine]
name = "bench-stack"
processors = 2
memory = "128 MiB"

[[nvme]]
name = "nvme0"
model = "Bench Stack"
serial = "BENCHSTK01"
sectors = 524288

[[nvme]]
name = "nvme1"
model = "Bench Stack"
serial = "BENCHSTK02"
sectors = 524288

[[nvme]]
name = "nvme2"
model = "Bench Stack"
serial = "BENCHSTK03"
sectors = 524288

[[nvme]]
name = "nvme3"
model = "Bench Stack"
serial = "BENCHSTK04"
sectors = 524288

[[nvme]]
name = "nvme4"
model = "Bench Stack"
serial = "BENCHSTK05"
sectors = 524288

[[nvme]]
name = "nvme5"
model = "Bench Stack"
serial = "BENCHSTK06"
sectors = 524288
)";

enum class Target { Passthrough, Raid0, Raid5 };
constexpr int kTargets = 3;
const char* const kRaid5Members[] = {"nvme3", "nvme4", "nvme5"};
constexpr uint32_t kStripKiB = 128;

// The engine's FUA setting (registry value FUAEnable) for the machine's
// first boot: on unless --fua=off. With it on the engine's own force-unit-
// access writes (the RAID 5 write-hole journal's) reach the drives as such.
bool& fuaSetting() {
    static bool on = true;
    return on;
}

// One machine per process: built on first use (the volumes' metadata written in
// the factory before the first boot), powered off at exit.
class StackRig {
public:
    static StackRig& get() {
        static StackRig rig;
        return rig;
    }

    hbxos::ClassDisk* disk(Target t) { return disks_[static_cast<int>(t)]; }
    bool ready() const { return disks_[0] != nullptr && disks_[1] != nullptr && disks_[2] != nullptr; }
    const std::string& why() const { return why_; }
    // Commands the RAID 5 volume's member drives have received so far.
    hbxhw::media::StoreStats raid5MemberStats() {
        hbxhw::media::StoreStats sum;
        if (!sim_) return sum;
        for (const char* drive : kRaid5Members) {
            const auto& s = sim_->store(drive).stats();
            sum.commands += s.commands;
            sum.reads += s.reads;
            sum.writes += s.writes;
            sum.fuaWrites += s.fuaWrites;
            sum.flushes += s.flushes;
        }
        return sum;
    }

    // The machine's schedule so far, as a seeded run must repeat it: decisions, hand-offs,
    // the clock and the scheduler's next PRNG draw (taking the draw changes what follows,
    // so only at the end of a run).
    std::string scheduleSummary() {
        if (!sim_) return "no machine";
        hbxos::Machine& m = sim_->machine();
        const hbxos::ScheduleStats s = m.scheduleStats();
        const uint64_t draw = m.impl().scheduler->random().next();
        return "decisions " + std::to_string(s.decisions) + ", hand-offs " + std::to_string(s.handOffs) + ", solo " +
               std::to_string(s.soloDecisions) + ", clock " + std::to_string(m.now()) + ", next draw " +
               std::to_string(draw);
    }

    void shutdown() {
        if (sim_) sim_->shutdown();
        sim_.reset();
        for (auto& d : disks_) d = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    ~StackRig() { shutdown(); }

private:
    StackRig() {
        // Drive images in memory where the host has a memory filesystem: the host's disk
        // writeback (stalls that land on whichever benchmark runs after many writes)
        // is no part of the stack.
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        dir_ = base / ("hbx-bench-stack-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        hbxsim::SimMachine::Options options;
        options.stateDir = dir_;
        const auto description = hbxsim::MachineDescription::parse(kMachine, "bench");
        try {
            hbxsim::SimMachine factory(description, options);
            hbxsim::RaidCreateRequest request;
            request.name = "V0";
            request.level = 0;
            request.drives = {"nvme1", "nvme2"};
            request.stripKiB = kStripKiB;
            hbxsim::RaidFactory::create(factory, request);
            request.name = "V5";
            request.level = 5;
            request.drives = {kRaid5Members[0], kRaid5Members[1], kRaid5Members[2]};
            hbxsim::RaidFactory::create(factory, request);
        } catch (const std::exception& e) {
            why_ = std::string("the RAID volumes were not made: ") + e.what();
            return;
        }
        sim_ = std::make_unique<hbxsim::SimMachine>(description, options);
        hbxos::Registry& registry = hbxos::Registry::current();
        registry.setDword(registry.adapterParametersKey(true), "FUAEnable", fuaSetting() ? 1 : 0);
        if (!sim_->loadDriver() || !sim_->inspectDisks() || sim_->disks() == nullptr) {
            for (const auto& p : sim_->problems()) why_ += p + "; ";
            if (why_.empty()) why_ = "the disks did not reach the class layer";
            return;
        }
        for (const auto& d : sim_->disks()->view().disks) {
            if (!d.ready) continue;
            if (d.drive == "nvme0") disks_[0] = sim_->disks()->classDisk(d);
            if (d.vendor == "Tavix" && d.product == "V0") disks_[1] = sim_->disks()->classDisk(d);
            if (d.vendor == "Tavix" && d.product == "V5") disks_[2] = sim_->disks()->classDisk(d);
        }
        if (disks_[0] == nullptr) why_ += "the NVMe pass-through disk did not reach the class layer; ";
        if (disks_[1] == nullptr) why_ += "the RAID 0 volume did not reach the class layer; ";
        if (disks_[2] == nullptr) why_ += "the RAID 5 volume did not reach the class layer; ";
    }

    std::filesystem::path dir_;
    std::unique_ptr<hbxsim::SimMachine> sim_;
    hbxos::ClassDisk* disks_[kTargets] = {};
    std::string why_;
};

std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> data(bytes);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return data;
}

// The first write of a block makes the host's filesystem allocate room in the drive's
// image (several times the stack's own cost, and as noisy as the host is busy): each
// disk's span is written once before anything is timed on it.
void warm(Target target) {
    static bool warmed[kTargets] = {};
    if (warmed[static_cast<int>(target)]) return;
    warmed[static_cast<int>(target)] = true;
    hbxos::ClassDisk* disk = StackRig::get().disk(target);
    std::vector<uint8_t> data = pattern(kLarge);
    // The RAID 5 case writes all over its volume; the others walk their first 256 MiB.
    const uint64_t whole = disk->bytes() / kLarge * kLarge;
    const uint64_t span = target == Target::Raid5 ? whole : std::min<uint64_t>(whole, kSectors * 512);
    for (uint64_t off = 0; off < span; off += kLarge) disk->write(off, data.data(), kLarge);
}

// One request of `bytes` at `offset`; offsets walk the drive in order.
bool oneIo(hbxos::ClassDisk* disk, bool write, uint64_t offset, uint8_t* buffer, uint32_t bytes) {
    return write ? disk->write(offset, buffer, bytes) : disk->read(offset, buffer, bytes);
}

void smallIo(benchmark::State& state, Target target, bool write) {
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    hbxos::ClassDisk* disk = rig.disk(target);
    warm(target);
    std::vector<uint8_t> buffer = pattern(kSmall);
    const uint64_t span = kSectors * 512;
    // Warm: the first requests allocate what later ones reuse.
    for (uint64_t off = 0; off < 64 * kSmall; off += kSmall) oneIo(disk, write, off, buffer.data(), kSmall);
    hbxbench::InstructionCounter counter;
    double instructions = 0, seconds = 0, requests = 0;
    uint64_t offset = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        counter.start();
        const bool ok = oneIo(disk, write, offset, buffer.data(), kSmall);
        const double n = counter.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
        requests += 1;
        offset = (offset + kSmall) % span;
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.counters["ns_per_io"] = requests > 0 ? seconds * 1e9 / requests : 0;
    state.counters["instructions_per_io"] = instructions < 0 || requests == 0 ? -1 : instructions / requests;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    state.SetBytesProcessed(static_cast<int64_t>(requests * kSmall));
    if (!counter.available()) state.SetLabel("no PMU instruction counter: see callgrind in the source");
}

void BM_Read4KiB(benchmark::State& state, Target target) { smallIo(state, target, false); }
void BM_Write4KiB(benchmark::State& state, Target target) { smallIo(state, target, true); }

// 4 KiB writes at seeded random 4 KiB-aligned offsets of the RAID 5 volume.
class RandomOffsets {
public:
    explicit RandomOffsets(uint64_t bytes, uint64_t seed = 5) : slots_(bytes / kSmall), x_(seed) {}
    uint64_t next() {
        x_ = x_ * 6364136223846793005ull + 1442695040888963407ull;
        return (x_ >> 17) % slots_ * kSmall;
    }

private:
    uint64_t slots_;
    uint64_t x_;
};

// What the member drives received per host write, beside the time and the
// instructions: all commands, and of them the flushes and the FUA writes.
void memberCounters(benchmark::State& state, const hbxhw::media::StoreStats& before,
                    const hbxhw::media::StoreStats& after, double writes) {
    if (writes <= 0) return;
    state.counters["member_cmds_per_write"] = double(after.commands - before.commands) / writes;
    state.counters["member_reads_per_write"] = double(after.reads - before.reads) / writes;
    state.counters["member_writes_per_write"] = double(after.writes - before.writes) / writes;
    state.counters["member_fua_per_write"] = double(after.fuaWrites - before.fuaWrites) / writes;
    state.counters["member_flushes_per_write"] = double(after.flushes - before.flushes) / writes;
}

// One 4 KiB write at a time (queue depth 1) at random places of the RAID 5
// volume: host nanoseconds, instructions and member commands per write.
void BM_RandomWrite4KiB(benchmark::State& state) {
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    hbxos::ClassDisk* disk = rig.disk(Target::Raid5);
    warm(Target::Raid5);
    std::vector<uint8_t> buffer = pattern(kSmall);
    RandomOffsets offsets(disk->bytes());
    for (int i = 0; i < 64; ++i) disk->write(offsets.next(), buffer.data(), kSmall);
    hbxbench::InstructionCounter counter;
    double instructions = 0, seconds = 0, requests = 0;
    const auto before = rig.raid5MemberStats();
    for (auto _ : state) {
        const uint64_t offset = offsets.next();
        auto t0 = std::chrono::steady_clock::now();
        counter.start();
        const bool ok = disk->write(offset, buffer.data(), kSmall);
        const double n = counter.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
        requests += 1;
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    memberCounters(state, before, rig.raid5MemberStats(), requests);
    state.counters["ns_per_io"] = requests > 0 ? seconds * 1e9 / requests : 0;
    state.counters["instructions_per_io"] = instructions < 0 || requests == 0 ? -1 : instructions / requests;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    state.SetBytesProcessed(static_cast<int64_t>(requests * kSmall));
    if (!counter.available()) state.SetLabel("no PMU instruction counter: see callgrind in the source");
}

// The same writes 32 at a time: each iteration keeps 32 outstanding at the
// volume (the class layer's queue) over kQueuedBatch writes, then drains.
constexpr int kQueuedBatch = 512;
constexpr unsigned kDeepQueue = 32;

void BM_RandomWrite4KiBQd32(benchmark::State& state) {
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    hbxos::ClassDisk* disk = rig.disk(Target::Raid5);
    warm(Target::Raid5);
    std::vector<uint8_t> buffer = pattern(kSmall);
    RandomOffsets offsets(disk->bytes(), 32);
    hbxbench::InstructionCounter counter;
    double instructions = 0, seconds = 0, requests = 0;
    long failed = 0;
    disk->setQueueDepth(kDeepQueue);
    const auto before = rig.raid5MemberStats();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        counter.start();
        for (int i = 0; i < kQueuedBatch; ++i) {
            disk->writeAsync(offsets.next(), buffer.data(), kSmall, [&failed](bool ok) { failed += ok ? 0 : 1; });
        }
        const bool drained = disk->drain();
        const double n = counter.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
        requests += kQueuedBatch;
        if (!drained || failed != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    memberCounters(state, before, rig.raid5MemberStats(), requests);
    disk->setQueueDepth(1);
    state.counters["ns_per_io"] = requests > 0 ? seconds * 1e9 / requests : 0;
    state.counters["instructions_per_io"] = instructions < 0 || requests == 0 ? -1 : instructions / requests;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    state.SetBytesProcessed(static_cast<int64_t>(requests * kSmall));
    if (!counter.available()) state.SetLabel("no PMU instruction counter: see callgrind in the source");
}

// 1 MiB sequential writes through the stack, then memcpy of the same bytes as
// many times, both timed in this run: the stack's share of a plain copy.
void BM_SeqWrite1MiB(benchmark::State& state, Target which) {
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    hbxos::ClassDisk* disk = rig.disk(which);
    std::vector<uint8_t> source = pattern(kLarge);
    std::vector<uint8_t> target(kLarge);
    const uint64_t span = kSectors * 512;
    warm(which);
    uint64_t offset = 0;
    double seconds = 0, writes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = disk->write(offset, source.data(), kLarge);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        writes += 1;
        offset = (offset + kLarge) % span;
        if (!ok) {
            state.SkipWithError("request failed");
            return;
        }
    }
    // The same bytes, the same number of times, by memcpy (outside the timed loop).
    double copySeconds = 0;
    for (double i = 0; i < writes; i += 1) {
        source[static_cast<size_t>(i) % kLarge] ^= 1;  // one changed byte: each copy is a copy
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(target.data(), source.data(), kLarge);
        benchmark::ClobberMemory();
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(target.data());
    const double mib = writes * kLarge / double(1 << 20);
    const double stack = seconds > 0 ? mib / seconds : 0;
    const double copy = copySeconds > 0 ? mib / copySeconds : 0;
    state.counters["stack_MiBps"] = stack;
    state.counters["memcpy_MiBps"] = copy;
    state.counters["stack_vs_memcpy"] = copy > 0 ? stack / copy : 0;
    state.SetBytesProcessed(static_cast<int64_t>(writes * kLarge));
}

BENCHMARK_CAPTURE(BM_Read4KiB, passthrough, Target::Passthrough)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write4KiB, passthrough, Target::Passthrough)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SeqWrite1MiB, passthrough, Target::Passthrough)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Read4KiB, raid0, Target::Raid0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write4KiB, raid0, Target::Raid0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SeqWrite1MiB, raid0, Target::Raid0)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_RandomWrite4KiB)->Name("BM_RandomWrite4KiB/raid5")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RandomWrite4KiBQd32)->Name("BM_RandomWrite4KiBQd32/raid5")->Unit(benchmark::kMicrosecond);

// --requests=N [--op=read|write] [--bytes=N] [--disk=raid0|raid5]: N requests
// to the pass-through disk (or the RAID 0 volume in order, or the RAID 5
// volume at seeded random places) and nothing else, the callgrind counts
// zeroed before and dumped after them; for the RAID 5 volume the member
// commands per request are printed too; last the schedule (decisions, hand-offs,
// the clock, the next PRNG draw), which a seeded run repeats exactly.
bool fixedRun(int argc, char** argv) {
    long requests = -1;
    bool write = false;
    Target target = Target::Passthrough;
    unsigned long bytes = kSmall;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) requests = std::strtol(argv[i] + 11, nullptr, 10);
        if (std::strcmp(argv[i], "--op=write") == 0) write = true;
        if (std::strcmp(argv[i], "--disk=raid0") == 0) target = Target::Raid0;
        if (std::strcmp(argv[i], "--disk=raid5") == 0) target = Target::Raid5;
        if (std::strncmp(argv[i], "--bytes=", 8) == 0) bytes = std::strtoul(argv[i] + 8, nullptr, 10);
    }
    if (requests < 0) return false;
    if (bytes < 512 || bytes % 512 != 0 || bytes > kLarge) {
        std::fprintf(stderr, "--bytes takes whole sectors up to 1 MiB\n");
        std::exit(2);
    }
    StackRig& rig = StackRig::get();
    if (!rig.ready()) {
        std::fprintf(stderr, "no disk: %s\n", rig.why().c_str());
        std::exit(1);
    }
    std::vector<uint8_t> buffer = pattern(bytes);
    const uint64_t span = kSectors * 512 / bytes * bytes;
    hbxos::ClassDisk* disk = rig.disk(target);
    // The RAID 5 volume takes its requests at random places (whole 4 KiB
    // slots of the volume, then as many bytes as asked from there).
    const bool random = target == Target::Raid5;
    RandomOffsets offsets(disk->bytes() - (bytes > kSmall ? bytes : kSmall) + kSmall);
    auto place = [&](uint64_t walk) { return random ? offsets.next() : walk; };
    for (uint64_t off = 0; off < 64 * uint64_t{bytes}; off += bytes) {
        oneIo(disk, write, place(off % span), buffer.data(), static_cast<uint32_t>(bytes));
    }
    long failed = 0;
    uint64_t offset = 0;
    const auto before = rig.raid5MemberStats();
    CALLGRIND_ZERO_STATS;
    for (long i = 0; i < requests; ++i) {
        failed += oneIo(disk, write, place(offset), buffer.data(), static_cast<uint32_t>(bytes)) ? 0 : 1;
        offset = (offset + bytes) % span;
    }
    CALLGRIND_DUMP_STATS_AT("requests");
    const char* const names[] = {"pass-through disk", "RAID 0 volume", "RAID 5 volume"};
    std::printf("%ld %lu-byte %s requests through the whole stack to the %s, %ld failed\n", requests, bytes,
                write ? "write" : "read", names[static_cast<int>(target)], failed);
    if (target == Target::Raid5 && requests > 0) {
        const auto after = rig.raid5MemberStats();
        const double n = double(requests);
        std::printf("member commands per request: %.3f (reads %.3f, writes %.3f of them FUA %.3f, flushes %.3f)\n",
                    double(after.commands - before.commands) / n, double(after.reads - before.reads) / n,
                    double(after.writes - before.writes) / n, double(after.fuaWrites - before.fuaWrites) / n,
                    double(after.flushes - before.flushes) / n);
    }
    std::printf("schedule: %s\n", rig.scheduleSummary().c_str());
    rig.shutdown();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // --fua=off: the machine boots with the engine's FUA setting off.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fua=off") == 0) {
            fuaSetting() = false;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    if (fixedRun(argc, argv)) return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    StackRig::get().shutdown();
    benchmark::Shutdown();
    return 0;
}
