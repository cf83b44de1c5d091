// Background operations of the RAID engine on the simulated machine, timed on
// its virtual clock against the media model of the member drives:
//
//   BM_Rebuild/1, BM_Rebuild/5  a RAID 1 (two members) or RAID 5 (three
//       members) volume over NVMe drives is brought up with one member pulled;
//       a fourth drive is made a spare through the management interface and the
//       engine rebuilds onto it. From the first look at the running rebuild to
//       its end:
//         share_of_member_write  bytes rebuilt onto the spare per virtual
//                                second over the drive's modelled sequential
//                                write bandwidth (the goal is 0.8 or more)
//         rebuild_MiBps, member_write_MiBps  the two figures themselves
//         instructions_per_MiB   user-space instructions retired by the host
//                                (every thread of the process: the machine,
//                                the engine's worker) per rebuilt MiB; -1
//                                without a PMU counter and outside callgrind
//   BM_ParityInit  a RAID 5 volume over three drives has its parity
//       initialised (a volume action through the management interface), with
//       the same figures per member MiB the initialisation writes.
//   BM_Migrate  a RAID 0 volume over two drives is expanded onto a third
//       (a migration through the management interface): the same figures per
//       MiB of the volume's data moved (migrate_MiBps), the share being of
//       one member's modelled sequential write bandwidth.
//
// An operation the driver does not start is reported as such (the benchmark's
// error), not measured. Figures are of simulated time: they do not depend on
// the host's speed, only instructions_per_MiB does (quote medians of several
// runs for it).
//
// Run:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHBX_BUILD_BENCH=ON
//   cmake --build build/release --target bench_rebuild_rate
//   build/release/bench/bench_rebuild_rate
// Where the host has no PMU counter, callgrind counts the instructions (run
// it in a scratch folder and without --callgrind-out-file: the benchmark
// zeroes the counts when the operation starts, dumps them when it ends and
// reads the dump back from callgrind.out.<pid>.<n> in the working folder):
//   cd "$(mktemp -d)" && valgrind --tool=callgrind <build>/bench/bench_rebuild_rate
// Not with a sanitizer build: valgrind and ASan do not run together.
//
// Figures of one run each (share of the member's modelled sequential write
// bandwidth, 1,628 MiB/s; instructions per MiB from callgrind on a
// RelWithDebInfo build, every thread of the process: the simulated machine
// and its drives as well as the engine):
//                     one unit at a time          four units in flight
//   BM_Rebuild/1      0.22 (365 MiB/s)  5.50 M    0.89 (1,451 MiB/s)  5.47 M
//   BM_Rebuild/5      0.24 (383 MiB/s)  9.17 M    0.67 (1,083 MiB/s)  9.20 M
//   BM_ParityInit     0.22 (361 MiB/s)  9.55 M    0.80 (1,308 MiB/s)  9.65 M
// The parity initialisation's figure is per member MiB walked: a member
// writes a third of it (the parity strips of a three-member volume) and reads
// the rest. A RAID 5 rebuild's unit reads the other members before it writes:
// four units in flight leave the new disk waiting. With eight (the walk's
// units in flight now; a unit of a rebuild or an initialisation takes one
// page buffer, so the page pool holds eight of them):
//                     eight units in flight
//   BM_Rebuild/1      1.00 (1,626 MiB/s)  2.52 M
//   BM_Rebuild/5      0.99 (1,616 MiB/s)  4.42 M
//   BM_ParityInit     1.27 (2,073 MiB/s)  5.10 M
// The general migration walks one chunk at a time (its record must follow
// each chunk in order): a RAID 0 of 64 MiB over two members expanded onto a
// third, RelWithDebInfo, one run:
//   BM_Migrate        0.57 (932 MiB/s of volume data; each member writes a third)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/InstructionCounter.h"
#include "bench/ValgrindWindow.h"
#include "sim/Management.h"
#include "sim/RaidCommands.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"

namespace {

// The host instructions of a window of the run: the PMU counter, or under
// callgrind the counts it dumps at the window's end (read back from the
// dump); -1 when neither can count.
class WindowCounter {
public:
    WindowCounter() : pmu_(true) {}
    void start() {
        if (RUNNING_ON_VALGRIND) {
#ifdef CALLGRIND_ZERO_STATS
            CALLGRIND_ZERO_STATS;
#endif
            return;
        }
        pmu_.start();
    }
    double stop() {
        if (!RUNNING_ON_VALGRIND) return pmu_.stop();
#ifdef CALLGRIND_DUMP_STATS
        CALLGRIND_DUMP_STATS;
        ++dumps_;
        return dumpedInstructions("callgrind.out." + std::to_string(::getpid()) + "." + std::to_string(dumps_));
#else
        return -1;
#endif
    }

private:
    // The "totals:" (or "summary:") line of a callgrind dump: its first
    // figure is the instructions (Ir, the default event).
    static double dumpedInstructions(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        double summary = -1;
        while (std::getline(in, line)) {
            for (const char* key : {"totals:", "summary:"}) {
                const std::string k(key);
                if (line.compare(0, k.size(), k) == 0) {
                    const double v = std::strtod(line.c_str() + k.size(), nullptr);
                    if (k == "totals:") return v;
                    summary = v;
                }
            }
        }
        return summary;
    }

    hbxbench::InstructionCounter pmu_;
    int dumps_ = 0;
};

constexpr int64_t kSecond = 10'000'000;  // virtual 100 ns units
constexpr int64_t kLook = kSecond / 1000;
constexpr int64_t kStartLimit = 10 * kSecond;
constexpr int64_t kRunLimit = 600 * kSecond;

// 256 MiB drives: the operation walks the whole member.
const char* const kMachine = R"(
[machine]
name = "bench-rebuild"
processors = 2
memory = "256 MiB"

[[nvme]]
name = "nvme0"
serial = "BENCHRBD01"
capacity = "256 MiB"

[[nvme]]
name = "nvme1"
serial = "BENCHRBD02"
capacity = "256 MiB"

[[nvme]]
name = "nvme2"
serial = "BENCHRBD03"
capacity = "256 MiB"

[[nvme]]
name = "nvme3"
serial = "BENCHRBD04"
capacity = "256 MiB"
)";

std::filesystem::path stateDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    return base / ("hbx-bench-rebuild-" + std::to_string(::getpid()));
}

struct Measured {
    std::string why;  // empty: measured
    double bytesPerSecond = 0;
    uint64_t memberWriteBandwidth = 0;
    double instructions = -1;
    double mib = 0;
};

// Follows the volume's migration of `type` from its first look to its end.
void follow(hbxsim::SimMachine& sim, hbxsim::ManagementClient& client, uint32_t volume, uint32_t type,
            uint64_t memberBytes, WindowCounter& counter, Measured& m) {
    const int64_t asked = sim.machine().now();
    std::optional<hbxsim::ManagedMigration> now;
    for (;;) {
        now = hbxsim::readMigration(client, volume);
        if (!now) {
            m.why = "the volume went away";
            return;
        }
        if (now->migrating && now->type == type) break;
        if (sim.machine().now() - asked >= kStartLimit) {
            m.why = "no " + hbxsim::migrationTypeName(type) + " started within 10 s of virtual time";
            return;
        }
        sim.machine().advance(kLook);
    }
    const uint32_t firstProgress = now->progress;
    const int64_t start = sim.machine().now();
    counter.start();
    while (now && now->migrating && sim.machine().now() - start < kRunLimit) {
        sim.machine().advance(kLook);
        now = hbxsim::readMigration(client, volume);
    }
    m.instructions = counter.stop();
    if (!now || now->migrating) {
        m.why = hbxsim::migrationTypeName(type) + " did not end within 600 s of virtual time";
        return;
    }
    const double bytes = static_cast<double>(hbxsim::kProgressDone - firstProgress) / hbxsim::kProgressDone *
                         static_cast<double>(memberBytes);
    m.mib = bytes / (1 << 20);
    m.bytesPerSecond = bytes / (static_cast<double>(sim.machine().now() - start) / kSecond);
}

// Builds the volume in the factory, boots (without `missing`), runs `begin` on the management
// interface and measures the operation it starts on `target`'s drive.
Measured measure(unsigned level, const std::vector<std::string>& members, const std::vector<std::string>& missing,
                 const std::string& target, uint32_t type,
                 const std::function<void(hbxsim::ManagementClient&, const hbxsim::ManagedConfiguration&)>& begin) {
    Measured m;
    const std::filesystem::path dir = stateDir();
    std::filesystem::remove_all(dir);
    static WindowCounter counter;  // one count of dumps for the whole run
    try {
        hbxsim::SimMachine::Options options;
        options.stateDir = dir;
        const auto description = hbxsim::MachineDescription::parse(kMachine, "bench");
        {
            hbxsim::SimMachine factory(description, options);
            hbxsim::RaidCreateRequest request;
            request.name = "Bench";
            request.level = level;
            request.drives = members;
            request.stripKiB = 64;
            hbxsim::RaidFactory::create(factory, request);
        }
        options.missingDrives = missing;
        hbxsim::SimMachine sim(description, options);
        if (!sim.loadDriver() || !sim.inspectDisks() || sim.driverAdapter() == nullptr) {
            m.why = "the driver did not come up";
            return m;
        }
        m.memberWriteBandwidth = sim.sequentialWriteBandwidth(target);
        hbxsim::ManagementClient client = hbxsim::ManagementClient::onAdapter(*sim.driverAdapter());
        const bool ran = sim.machine().runGuarded([&] {
            try {
                const hbxsim::ManagedConfiguration config = hbxsim::readConfiguration(client);
                const hbxsim::ManagedVolume* volume = config.volume("Bench");
                if (volume == nullptr) {
                    m.why = "the driver does not report the volume";
                    return;
                }
                begin(client, config);
                const uint64_t walked = type == hbxsim::migrationType::kMigration
                                            ? static_cast<uint64_t>(volume->sizeMiB) << 20
                                            : volume->memberSectors * 512;
                follow(sim, client, volume->index, type, walked, counter, m);
            } catch (const hbxsim::ManagementRefusal& e) {
                m.why = std::string("the driver refused: ") + e.what() + " (result code " + std::to_string(e.code) + ")";
            } catch (const hbxsim::ManagementFailure& e) {
                m.why = e.what();
            }
        });
        if (!ran && m.why.empty()) m.why = "the machine stopped";
        sim.shutdown();
    } catch (const std::exception& e) {
        m.why = e.what();
    }
    std::filesystem::remove_all(dir);
    return m;
}

void report(benchmark::State& state, const Measured& m, const char* what) {
    if (!m.why.empty()) {
        state.SkipWithError(("no " + std::string(what) + " measured: " + m.why).c_str());
        return;
    }
    state.counters["share_of_member_write"] =
        m.memberWriteBandwidth != 0 ? m.bytesPerSecond / static_cast<double>(m.memberWriteBandwidth) : -1;
    state.counters[std::string(what) + "_MiBps"] = m.bytesPerSecond / (1 << 20);
    state.counters["member_write_MiBps"] = static_cast<double>(m.memberWriteBandwidth) / (1 << 20);
    state.counters["instructions_per_MiB"] = m.instructions < 0 || m.mib <= 0 ? -1 : m.instructions / m.mib;
}

void BM_Rebuild(benchmark::State& state) {
    const auto level = static_cast<unsigned>(state.range(0));
    const std::vector<std::string> members =
        level == 1 ? std::vector<std::string>{"nvme0", "nvme1"} : std::vector<std::string>{"nvme0", "nvme1", "nvme2"};
    for (auto _ : state) {
        const Measured m = measure(level, members, {"nvme1"}, "nvme3", hbxsim::migrationType::kRebuild,
                                   [](hbxsim::ManagementClient& client, const hbxsim::ManagedConfiguration& config) {
                                       for (const hbxsim::ManagedDisk& d : config.disks) {
                                           if (d.serial != "BENCHRBD04") continue;
                                           if ((d.flags & hbxsim::diskFlag::kPassThrough) != 0) {
                                               hbxsim::runDiskAction(client, d, hbxsim::diskAction::kClaim);
                                           }
                                           hbxsim::runDiskAction(client, d, hbxsim::diskAction::kSpare);
                                       }
                                   });
        report(state, m, "rebuild");
    }
}
BENCHMARK(BM_Rebuild)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ParityInit(benchmark::State& state) {
    for (auto _ : state) {
        const Measured m = measure(5, {"nvme0", "nvme1", "nvme2"}, {}, "nvme0", hbxsim::migrationType::kInitialize,
                                   [](hbxsim::ManagementClient& client, const hbxsim::ManagedConfiguration& config) {
                                       const hbxsim::ManagedVolume* v = config.volume("Bench");
                                       if (v->migration.migrating) return;  // it initialises already
                                       hbxsim::runVolumeAction(client, *v, hbxsim::volumeAction::kInitParity);
                                   });
        report(state, m, "init");
    }
}
BENCHMARK(BM_ParityInit)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Migrate(benchmark::State& state) {
    for (auto _ : state) {
        const Measured m = measure(0, {"nvme0", "nvme1"}, {}, "nvme0", hbxsim::migrationType::kMigration,
                                   [](hbxsim::ManagementClient& client, const hbxsim::ManagedConfiguration& config) {
                                       const hbxsim::ManagedVolume* v = config.volume("Bench");
                                       hbxsim::ManagedMigrate plan;
                                       plan.level = 0;
                                       plan.stripKiB = v->stripKiB;
                                       plan.sizeMiB = v->sizeMiB;
                                       for (const hbxsim::ManagedDisk& d : config.disks) {
                                           if (d.serial == "BENCHRBD03") plan.addDiskIndexes.push_back(d.index);
                                       }
                                       hbxsim::migrateVolume(client, config, *v, plan);
                                   });
        report(state, m, "migrate");
    }
}
BENCHMARK(BM_Migrate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
