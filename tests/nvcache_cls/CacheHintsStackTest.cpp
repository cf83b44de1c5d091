// A SATA disk accelerated by a cache on an NVMe drive, under the loaded
// driver: what the class layer writes on behalf of a process is classified by
// the adapter's classifier on its way into the cache, and with the I/O trace
// switch on each decision leaves its cache-policy hint line, naming young and
// named processes as the cache treats them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "os/process/Processes.h"
#include "os/registry/Registry.h"
#include "os/trace/TraceSink.h"
#include "sim/CacheCommands.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace {

constexpr const char* kMachine = R"([machine]
name = "cachehints"
processors = 2
memory = "256 MiB"
seed = 5
nv-cache = true

[ahci]
ports = 1

[[ahci.disk]]
name = "sata0"
port = 0
serial = "CACHEHINTS-SATA-0"
capacity = "32 MiB"
sector-size = 512

[[nvme]]
name = "nvme0"
serial = "CACHEHINTS-NVME-0"
capacity = "128 MiB"
sector-size = 512
)";

class CacheHintsStackTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        std::filesystem::create_directories(dir);
        machineFile = dir / "machine.toml";
        std::ofstream(machineFile) << kMachine;
    }

    // The engine's own configuration requests, as `hbxsim cache create` sends them.
    void accelerate() {
        hbxsim::RunContext context;
        context.machineFile = machineFile.string();
        context.stateDir = dir.string();
        context.json = true;
        hbxsim::CacheRequest request;
        request.action = hbxsim::CacheAction::Create;
        request.volume = "sata0";
        request.drives = {"nvme0"};
        request.mode = "performance";
        request.sizeMiB = 64;
        ASSERT_EQ(hbxsim::runCache(context, request), 0);
    }

    static const hbxsim::DiskInfo* volumeDisk(hbxsim::SimMachine& sim) {
        for (const auto& v : sim.volumes().volumes) {
            if (!v.disk.empty() && std::find(v.members.begin(), v.members.end(), "sata0") != v.members.end()) {
                return sim.disks()->find(v.disk);
            }
        }
        return nullptr;
    }

    static std::vector<std::string> hintLines() {
        std::vector<std::string> out;
        for (const hbxos::TraceLine& line : hbxos::TraceSink::current().lines()) {
            if (line.text.rfind("CACHEPOLICYHINTS, ", 0) == 0) out.push_back(line.text);
        }
        return out;
    }

    std::filesystem::path machineFile;
};

TEST_F(CacheHintsStackTest, EachHostWriteLeavesTheHintItsProcessEarned) {
    accelerate();
    if (HasFailure()) return;
    hbxsim::SimMachine sim(hbxsim::MachineDescription::load(machineFile), options());
    // The I/O trace switch the engine reads at its start, and the trace level that keeps hint lines.
    hbxos::Registry& registry = hbxos::Registry::current();
    registry.setDword(registry.adapterParametersKey(true), "EtwEnabled", 1);
    registry.setDword(registry.adapterParametersKey(true), "WppTraceLoggerMinimumLevel", 5);
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    const hbxsim::DiskInfo* info = volumeDisk(sim);
    ASSERT_NE(info, nullptr) << "no disk for the accelerated volume";
    hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
    ASSERT_NE(disk, nullptr);

    auto& processes = hbxos::Processes::current();
    const uint64_t ordinary = processes.start(u"\\Device\\HarddiskVolume3\\Tools\\copy.exe");
    const uint64_t named = processes.start(u"\\Device\\HarddiskVolume3\\Windows\\explorer.exe");
    std::vector<uint8_t> block(4096, 0x5A);
    uint64_t offset = 1 << 20;
    // The hint lines of one 4 KiB write of the requester's, each into a segment of its own.
    auto linesOf = [&](std::optional<hbxos::ClassDisk::Requester> requester) {
        hbxos::TraceSink::current().clear();
        disk->setRequester(requester);
        bool ok = false;
        EXPECT_TRUE(sim.machine().runGuarded([&] { ok = disk->write(offset, block.data(), 4096); }) && ok);
        offset += 64 << 10;
        return hintLines();
    };
    auto line = [](const char* kind, int event, ULONG raw) {
        char text[64];
        std::snprintf(text, sizeof text, "CACHEPOLICYHINTS, %s, EVENT: %d,", kind, event);
        char tail[32];
        std::snprintf(tail, sizeof tail, ",,RAW: %x", raw);
        return std::make_pair(std::string(text), std::string(tail));
    };
    auto expectOne = [&](const std::vector<std::string>& lines, const char* kind, int event, ULONG raw,
                         const char* name) {
        ASSERT_EQ(lines.size(), 1u) << name;
        const auto [head, tail] = line(kind, event, raw);
        EXPECT_EQ(lines[0].rfind(head, 0), 0u) << name << ": " << lines[0];
        EXPECT_NE(lines[0].find(", OP: 2a, "), std::string::npos) << name << ": " << lines[0];
        EXPECT_NE(lines[0].find(tail), std::string::npos) << name << ": " << lines[0];
    };

    // Within the adapter's first minute a write is boot-time caching.
    expectOne(linesOf(hbxos::ClassDisk::Requester{ordinary}), "INCLUDE", 701, 0x8000, "boot window");

    sim.machine().advance(61 * hbxsim::kSecond);
    const uint64_t young = processes.start(u"\\Device\\HarddiskVolume3\\Tools\\setup.exe");
    struct Case {
        const char* name;
        std::optional<hbxos::ClassDisk::Requester> requester;
        const char* kind;
        int event;
        ULONG raw;
    };
    const Case cases[] = {
        {"a process started just now", hbxos::ClassDisk::Requester{young}, "INCLUDE", 701, 0x14000},
        {"a named process", hbxos::ClassDisk::Requester{named}, "EXCLUDE", 700, 0x81},
        {"low priority", hbxos::ClassDisk::Requester{ordinary, 1}, "EXCLUDE", 700, 0x81},
        {"no system request", std::nullopt, "EXCLUDE", 700, 0x1000},
    };
    for (const Case& c : cases) expectOne(linesOf(c.requester), c.kind, c.event, c.raw, c.name);

    processes.end(young);
    processes.end(named);
    processes.end(ordinary);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

}  // namespace
