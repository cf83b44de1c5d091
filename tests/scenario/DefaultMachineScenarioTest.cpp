// The default machine as a user lives with it: boot with the driver loaded,
// let the class layer find the disks, write seeded data of many sizes at a
// deep queue (some of it with forced unit access), power off cleanly, boot
// again on the same state and read everything back; then boot once more with
// one drive taken out and find the other disk intact.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

// The seeded word at a byte offset of a disk: data written at the wrong place is caught too.
uint64_t word(uint64_t seed, uint64_t offset) {
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + offset / 8 + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void fill(std::vector<uint8_t>& buffer, uint64_t seed, uint64_t offset) {
    for (size_t i = 0; i < buffer.size(); i += 8) {
        uint64_t w = word(seed, offset + i);
        std::memcpy(buffer.data() + i, &w, 8);
    }
}

struct Extent {
    uint64_t offset;
    uint32_t bytes;
    bool fua;
};

// Extents of 4 KiB to 1 MiB that tile the first `total` bytes, every fifth written with FUA.
std::vector<Extent> plan(uint64_t total, uint64_t seed) {
    std::vector<Extent> out;
    uint64_t at = 0, z = seed;
    while (at < total) {
        z = z * 6364136223846793005ull + 1442695040888963407ull;
        uint32_t bytes = 4096u << ((z >> 33) % 9);  // 4 KiB .. 1 MiB
        bytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, total - at));
        out.push_back({at, bytes, out.size() % 5 == 4});
        at += bytes;
    }
    return out;
}

class DefaultMachineScenario : public simtest::SimStateTest {
protected:
    static constexpr uint64_t kBytesPerDisk = 128ull << 20;
    static constexpr unsigned kDepth = 32;
    static constexpr uint32_t kMaxTransfer = 128u << 10;  // the adapter's largest request

    std::unique_ptr<SimMachine> boot(MachineDescription description = MachineDescription::builtIn()) {
        auto sim = std::make_unique<SimMachine>(std::move(description), options());
        EXPECT_TRUE(sim->loadDriver()) << problemsOf(*sim);
        EXPECT_TRUE(sim->inspectDisks()) << problemsOf(*sim);
        return sim;
    }

    hbxos::ClassDisk* disk(SimMachine& sim, const std::string& name) {
        const hbxsim::DiskInfo* info = sim.disks() ? sim.disks()->find(name) : nullptr;
        if (info == nullptr) return nullptr;
        return sim.disks()->classDisk(*info);
    }

    // Writes (or reads and compares) the plan at queue depth kDepth; FUA writes go as WRITE(16)
    // with the FUA bit through the pass-through path, one at a time between the others.
    void pass(SimMachine& sim, hbxos::ClassDisk& d, uint64_t seed, bool write) {
        d.setQueueDepth(kDepth);
        const auto extents = plan(kBytesPerDisk, seed);
        struct Pending {
            Extent e;
            std::vector<uint8_t> data;
            bool done = false, ok = false;
        };
        std::deque<Pending> pending;
        size_t next = 0, failures = 0, mismatches = 0;
        while (next < extents.size() || !pending.empty()) {
            while (next < extents.size() && pending.size() < kDepth) {
                const Extent& e = extents[next++];
                if (write && e.fua) {
                    // In pieces the adapter carries in one request, as a class driver splits them.
                    for (uint32_t done = 0; done < e.bytes; done += kMaxTransfer) {
                        const uint32_t bytes = std::min(kMaxTransfer, e.bytes - done);
                        std::vector<uint8_t> data(bytes);
                        fill(data, seed, e.offset + done);
                        const uint64_t lba = (e.offset + done) / d.blockSize();
                        uint8_t cdb[16] = {0x8A, 0x08};
                        for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
                        const uint32_t blocks = bytes / d.blockSize();
                        for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
                        auto r = d.passThrough(cdb, 16, hbxos::ClassDisk::Direction::Out, data.data(), bytes);
                        failures += !(r.completed && (r.srbStatus & 0x3F) == 0x01);
                    }
                    continue;
                }
                pending.push_back({e, std::vector<uint8_t>(e.bytes), false, false});
                Pending& p = pending.back();
                if (write) {
                    fill(p.data, seed, e.offset);
                    d.writeAsync(e.offset, p.data.data(), e.bytes, [&p](bool ok) { p.done = true, p.ok = ok; });
                } else {
                    d.readAsync(e.offset, p.data.data(), e.bytes, [&p](bool ok) { p.done = true, p.ok = ok; });
                }
            }
            sim.machine().runUntil([&] { return !pending.empty() && pending.front().done; });
            while (!pending.empty() && pending.front().done) {
                Pending& p = pending.front();
                failures += !p.ok;
                if (!write && p.ok) {
                    std::vector<uint8_t> expect(p.e.bytes);
                    fill(expect, seed, p.e.offset);
                    mismatches += expect != p.data;
                }
                pending.pop_front();
            }
            if (sim.machine().stopped()) break;
        }
        EXPECT_EQ(failures, 0u);
        EXPECT_EQ(mismatches, 0u);
    }
};

TEST_F(DefaultMachineScenario, DataWrittenBeforeACleanPowerOffReadsBackAfterTheNextBoot) {
    const std::map<std::string, uint64_t> seeds = {{"nvme0", 11}, {"nvme1", 12}};
    {
        auto sim = boot();
        for (const auto& [name, seed] : seeds) {
            hbxos::ClassDisk* d = disk(*sim, name);
            ASSERT_NE(d, nullptr) << name << " is not a ready disk";
            pass(*sim, *d, seed, true);
        }
        EXPECT_TRUE(sim->shutdown()) << problemsOf(*sim);
    }
    // Pass-through disks: the drive's image holds the disk's bytes where they are.
    for (const auto& [name, seed] : seeds) {
        std::ifstream image(dir / (name + ".img"), std::ios::binary);
        std::vector<uint8_t> got(1 << 20), expect(1 << 20);
        image.seekg(static_cast<std::streamoff>(kBytesPerDisk - got.size()));
        image.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
        fill(expect, seed, kBytesPerDisk - expect.size());
        EXPECT_TRUE(got == expect) << name;
    }
    {
        auto sim = boot();
        for (const auto& [name, seed] : seeds) {
            hbxos::ClassDisk* d = disk(*sim, name);
            ASSERT_NE(d, nullptr) << name;
            pass(*sim, *d, seed, false);
        }
        EXPECT_TRUE(sim->shutdown()) << problemsOf(*sim);
    }
    // One drive taken out between boots: the other disk is as it was.
    {
        MachineDescription without = MachineDescription::builtIn();
        std::erase_if(without.drives, [](const auto& d) { return d.name == "nvme1"; });
        auto sim = boot(without);
        EXPECT_EQ(disk(*sim, "nvme1"), nullptr);
        hbxos::ClassDisk* d = disk(*sim, "nvme0");
        ASSERT_NE(d, nullptr);
        pass(*sim, *d, seeds.at("nvme0"), false);
        EXPECT_TRUE(sim->shutdown()) << problemsOf(*sim);
    }
}

}  // namespace
