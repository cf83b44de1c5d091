// The scheduler's shortcut for a point where only the caller can run must decide exactly as
// the full decision does: for the same seed, the same decision at every point (who goes on,
// among how many, on which processor, when), the same PRNG draws, the same hand-offs and, for
// the whole stack, the same bytes on the drives. Each workload runs with the shortcuts (as
// production runs), forced through the full decision at every point, and twice the same way.
// The stand-in workload also runs unchecked, as optimised builds run it: a checked build makes
// every solo decision the long way too, and an unchecked one decides where the caller stands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "nt/kernel.h"
#include "os/classdisk/ClassDisk.h"
#include "os/kernel/MachineImpl.h"
#include "sim/DiskView.h"
#include "sim/MachineDescription.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"

namespace {

using hbxos::DecisionAudit;
using hbxos::Machine;
using hbxos::MachineConfig;
using hbxos::Scheduler;

// Machines built inside one of these fold every decision into a digest, and take the full
// decision at every point when asked to.
class Audit {
public:
    explicit Audit(bool fullDecisions) : saved_(Scheduler::audit()) {
        Scheduler::audit().digest = true;
        Scheduler::audit().fullDecisions = fullDecisions;
    }
    ~Audit() { Scheduler::audit() = saved_; }
    Audit(const Audit&) = delete;
    Audit& operator=(const Audit&) = delete;

private:
    DecisionAudit saved_;
};

struct Outcome {
    uint64_t digest = 0;
    std::vector<std::string> trace;
    std::vector<std::string> log;
    uint64_t decisions = 0;
    uint64_t handOffs = 0;
    uint64_t soloDecisions = 0;
    uint64_t nextDraw = 0;  // what the scheduler's PRNG gives next: the same draws were taken
    std::vector<uint64_t> images;  // per drive, a hash of its image
    std::vector<std::string> violations;
};

// Seeded stand-in workload on three processors: what a solo decision can get wrong has its
// chance here. A holder keeps a spin lock across clock reads at DISPATCH_LEVEL while others
// spin on it; a waiter wakes on an event or its time-out; a thread queues DPCs to a processor
// it occupies at DISPATCH_LEVEL and runs on alone until it lowers; another changes its
// affinity mid-run (the shortcut must not keep it where it may no longer run); hardware
// events raise interrupts; everybody polls the clock, stalls or sleeps.
Outcome runStandIn(uint64_t seed, bool fullDecisions, bool checked = true) {
    Audit audit(fullDecisions);
    MachineConfig cfg;
    cfg.seed = seed;
    cfg.processors = 3;
    cfg.traceSchedule = true;
    cfg.checkSoloDecisions = checked;
    Machine m(cfg);
    static KSPIN_LOCK lock;
    static KEVENT ready;
    static KDPC dpc;
    static std::vector<std::string>* log;
    static Machine* machine;
    Outcome out;
    log = &out.log;
    machine = &m;
    KeInitializeSpinLock(&lock);
    KeInitializeEvent(&ready, SynchronizationEvent, 0);
    KeInitializeDpc(
        &dpc,
        [](KDPC*, PVOID, PVOID, PVOID) {
            KeAcquireSpinLockAtDpcLevel(&lock);
            KeQueryPerformanceCounter(nullptr);
            log->push_back("dpc");
            KeReleaseSpinLockFromDpcLevel(&lock);
        },
        nullptr);
    m.startThread(
        [] {
            for (int i = 0; i < 8; ++i) {
                KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                for (int k = 0; k < 6; ++k) KeQueryPerformanceCounter(nullptr);
                log->push_back("holder");
                KeReleaseSpinLock(&lock, old);
                KeSetEvent(&ready, 0, 0);
                KeStallExecutionProcessor(2);
            }
        },
        "holder");
    m.startThread(
        [] {
            for (int i = 0; i < 8; ++i) {
                LARGE_INTEGER timeout{};
                timeout.QuadPart = -1'500;
                const NTSTATUS s = KeWaitForSingleObject(&ready, Executive, KernelMode, 0, &timeout);
                KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                log->push_back(s == STATUS_TIMEOUT ? "waiter timed out" : "waiter woke");
                KeReleaseSpinLock(&lock, old);
            }
        },
        "waiter");
    m.startThread(
        [] {
            for (int i = 0; i < 5; ++i) {
                KIRQL old = 0;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                KeInsertQueueDpc(&dpc, nullptr, nullptr);
                for (int k = 0; k < 4; ++k) KeQueryPerformanceCounter(nullptr);
                log->push_back("raiser");
                KeLowerIrql(old);
                LARGE_INTEGER delay{};
                delay.QuadPart = -600;
                KeDelayExecutionThread(KernelMode, 0, &delay);
            }
        },
        "raiser");
    m.startThread(
        [] {
            for (int i = 0; i < 6; ++i) {
                KeSetSystemAffinityThread(KAFFINITY{1} << (i % 3));
                for (int k = 0; k < 5; ++k) {
                    LARGE_INTEGER ticks{};
                    KeQueryTickCount(&ticks);
                }
                log->push_back("mover on " + std::to_string(KeGetCurrentProcessorNumberEx(nullptr)));
                KeRevertToUserAffinityThread();
                machine->scheduleHardwareEvent(machine->now() + 50 + i * 7, [i] {
                    machine->interrupt(static_cast<unsigned>(i % 3), 5,
                                       [i] { log->push_back("isr " + std::to_string(i)); });
                });
                KeStallExecutionProcessor(1);
            }
        },
        "mover");
    m.runUntilIdle();
    Scheduler& s = *m.impl().scheduler;
    out.digest = s.decisionDigest();
    out.trace = m.scheduleTrace();
    out.decisions = m.scheduleStats().decisions;
    out.handOffs = m.scheduleStats().handOffs;
    out.soloDecisions = m.scheduleStats().soloDecisions;
    out.nextDraw = s.random().next();
    for (const auto& v : m.violations()) out.violations.push_back(v.kind + ": " + v.message);
    return out;
}

void expectSameRun(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.decisions, b.decisions);
    EXPECT_EQ(a.handOffs, b.handOffs);
    EXPECT_EQ(a.nextDraw, b.nextDraw);
    EXPECT_EQ(a.images, b.images);
}

TEST(DecisionShortcut, StandInRunsDecideAsTheFullDecisionDoes) {
    uint64_t shortcuts = 0;
    uint64_t uncheckedShortcuts = 0;
    std::vector<uint64_t> digests;
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Outcome fast = runStandIn(seed, false);
        const Outcome full = runStandIn(seed, true);
        EXPECT_EQ(fast.violations, std::vector<std::string>{});
        EXPECT_EQ(full.violations, std::vector<std::string>{});
        EXPECT_EQ(std::count(fast.log.begin(), fast.log.end(), "holder"), 8);
        EXPECT_EQ(std::count(fast.log.begin(), fast.log.end(), "dpc"), 5);
        EXPECT_EQ(std::count(fast.log.begin(), fast.log.end(), "raiser"), 5);
        expectSameRun(fast, full);
        EXPECT_EQ(full.soloDecisions, 0u) << "forced through the full decision";
        shortcuts += fast.soloDecisions;
        expectSameRun(fast, runStandIn(seed, false));
        const Outcome unchecked = runStandIn(seed, false, false);
        EXPECT_EQ(unchecked.violations, std::vector<std::string>{});
        expectSameRun(fast, unchecked);
        EXPECT_EQ(unchecked.soloDecisions, fast.soloDecisions);
        uncheckedShortcuts += unchecked.soloDecisions;
        digests.push_back(fast.digest);
    }
    EXPECT_GT(shortcuts, 0u) << "the workload has stretches where one activity runs alone";
    EXPECT_GT(uncheckedShortcuts, 0u);
    std::sort(digests.begin(), digests.end());
    EXPECT_NE(std::unique(digests.begin(), digests.end()), digests.begin() + 1)
        << "the seed decides the interleaving";
}

// The whole stack: the loaded driver image over five NVMe drives, a RAID 0 volume over two and
// a RAID 5 volume over three (made in the factory), seeded writes eight at a time to both.
const char* const kMachine = R"(
[machine]
name = "decision-shortcut"
processors = 2
memory = "128 MiB"
seed = %SEED%

[[nvme]]
name = "nvme0"
sectors = 65536

[[nvme]]
name = "nvme1"
sectors = 65536

[[nvme]]
name = "nvme2"
sectors = 65536

[[nvme]]
name = "nvme3"
sectors = 65536

[[nvme]]
name = "nvme4"
sectors = 65536
)";

uint64_t hashFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    uint64_t h = 0xCBF29CE484222325ull;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 0x100000001B3ull;
    }
    return h;
}

Outcome runStack(uint64_t seed, bool fullDecisions) {
    Outcome out;
    Audit audit(fullDecisions);
    // Drive images in memory where the host has a memory filesystem.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    const std::filesystem::path dir = base / ("hbx-decision-shortcut-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::string text = kMachine;
    text.replace(text.find("%SEED%"), 6, std::to_string(seed));
    const auto description = hbxsim::MachineDescription::parse(text, "test");
    hbxsim::SimMachine::Options options;
    options.stateDir = dir;
    {
        hbxsim::SimMachine factory(description, options);
        hbxsim::RaidCreateRequest request;
        request.name = "V0";
        request.level = 0;
        request.drives = {"nvme0", "nvme1"};
        request.stripKiB = 64;
        hbxsim::RaidFactory::create(factory, request);
        request.name = "V5";
        request.level = 5;
        request.drives = {"nvme2", "nvme3", "nvme4"};
        hbxsim::RaidFactory::create(factory, request);
    }
    {
        hbxsim::SimMachine sim(description, options);
        EXPECT_TRUE(sim.loadDriver());
        EXPECT_TRUE(sim.inspectDisks());
        std::vector<hbxos::ClassDisk*> volumes;
        if (sim.disks() != nullptr) {
            for (const auto& d : sim.disks()->view().disks) {
                if (d.ready && (d.product == "V0" || d.product == "V5")) volumes.push_back(sim.disks()->classDisk(d));
            }
        }
        EXPECT_EQ(volumes.size(), 2u);
        std::vector<std::vector<uint8_t>> buffers;
        uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
        auto next = [&x] { return (x = x * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
        int completed = 0;
        for (hbxos::ClassDisk* disk : volumes) {
            disk->setQueueDepth(8);
            const uint64_t slots = disk->bytes() / 4096 - 8;
            for (int i = 0; i < 24; ++i) {
                const uint32_t bytes = 4096u * (1 + static_cast<uint32_t>(next() % 4));
                std::vector<uint8_t> data(bytes);
                for (auto& b : data) b = static_cast<uint8_t>(next());
                buffers.push_back(std::move(data));
                disk->writeAsync(next() % slots * 4096, buffers.back().data(), bytes,
                                 [&completed](bool ok) { completed += ok ? 1 : 0; });
            }
        }
        for (hbxos::ClassDisk* disk : volumes) EXPECT_TRUE(disk->drain());
        EXPECT_EQ(completed, 48);
        Scheduler& s = *sim.machine().impl().scheduler;
        out.digest = s.decisionDigest();
        out.decisions = sim.machine().scheduleStats().decisions;
        out.handOffs = sim.machine().scheduleStats().handOffs;
        out.soloDecisions = sim.machine().scheduleStats().soloDecisions;
        out.nextDraw = s.random().next();
        for (const auto& v : sim.machine().violations()) out.violations.push_back(v.kind + ": " + v.message);
        EXPECT_TRUE(sim.shutdown());
        for (const auto& drive : sim.description().drives) out.images.push_back(hashFile(sim.state().imagePath(drive)));
    }
    std::filesystem::remove_all(dir);
    return out;
}

TEST(DecisionShortcut, WholeStackRunsWriteTheSameImagesEitherWay) {
    const Outcome fast = runStack(11, false);
    const Outcome full = runStack(11, true);
    EXPECT_EQ(fast.violations, std::vector<std::string>{});
    EXPECT_EQ(fast.images.size(), 5u);
    expectSameRun(fast, full);
    EXPECT_EQ(full.soloDecisions, 0u);
    EXPECT_GT(fast.soloDecisions, fast.decisions / 10) << "most points of a request find the caller alone";
    expectSameRun(fast, runStack(11, false));
}

}  // namespace
