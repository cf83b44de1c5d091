// The default machine as a user lives with it: its RAID 0 volume over two
// NVMe drives is made in the factory; then boot with the driver loaded, let the
// class layer find the two pass-through disks and the volume, write seeded
// data of many sizes at a deep queue (some of it with forced unit access),
// find the volume's strips on its members where the metadata puts them, power
// off cleanly, boot again on the same state and read everything back; then
// boot once more with one of the volume's drives taken out: the volume is
// failed and the other disks are intact.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "os/trace/TraceSink.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbParser.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"
#include "sim/RaidFactory.h"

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

// Where a RAID 0 volume keeps its data, as its members' metadata says.
struct Raid0Layout {
    uint64_t firstSector = 0;        // of the volume's data on every member
    uint32_t stripSectors = 0;
    std::vector<std::string> members;  // drive names in the map's member order
};

// Reads the metadata image at the end of a member as the engine does (outside input:
// parsed and checked before any field is taken) and the first volume's map from it.
std::optional<Raid0Layout> raid0LayoutOf(hbxsim::SimMachine& sim, const std::string& drive) {
    hbxhw::media::BlockStore& store = sim.store(drive);
    const uint64_t n = store.capacity();
    std::vector<uint8_t> image(kSectorSize);
    if (!store.read(mpbAnchorLba(n), 1, image).ok() || !Mpb::hasSignature(image.data())) return std::nullopt;
    const ULONG size = Mpb::imageSize(image.data());
    if (size == 0 || size > kMpbBound) return std::nullopt;
    const ULONG sectors = mpbSectors(size);
    std::vector<uint8_t> rest(static_cast<size_t>(sectors - 1) * kSectorSize);
    if (!rest.empty() && !store.read(mpbWriteLba(n, size), sectors - 1, rest).ok()) return std::nullopt;
    image.insert(image.end(), rest.begin(), rest.end());
    MpbLayout layout{};
    if (MpbParser::parse(image.data(), static_cast<ULONG>(image.size()), kMpbBound, &layout) != MpbVerdict::Valid ||
        layout.raidDevCount == 0) {
        return std::nullopt;
    }
    const UCHAR* map = image.data() + layout.firstRaidDev + MpbDev::Size + MpbVol::Size;
    Raid0Layout out;
    out.firstSector = mpbGet32(map, MpbMap::FirstLbaLow) | uint64_t{mpbGet32(map, MpbMap::FirstLbaHigh)} << 32;
    out.stripSectors = mpbGet16(map, MpbMap::StripSectors);
    if (mpbGet8(map, MpbMap::Level) != 0) return std::nullopt;
    for (ULONG m = 0; m < mpbGet8(map, MpbMap::MemberCount); ++m) {
        const ULONG index = mpbGet32(map, MpbMap::Size + 4 * m) & 0xFFFFFF;
        if (index >= layout.diskCount) return std::nullopt;
        const UCHAR* disk = image.data() + MpbHdr::Size + index * MpbDisk::Size;
        const std::string serial(reinterpret_cast<const char*>(disk + MpbDisk::Serial),
                                 strnlen(reinterpret_cast<const char*>(disk + MpbDisk::Serial), MpbDisk::SerialLength));
        for (const auto& d : sim.description().drives) {
            if (hbxsim::RaidFactory::serialOf(d) == serial) out.members.push_back(d.name);
        }
    }
    return out;
}

class DefaultMachineScenario : public simtest::SimStateTest {
protected:
    static constexpr unsigned kDepth = 32;

    // The factory step: the RAID 0 volume's metadata written onto its two drives, as
    // `hbxsim raid create` does, before the machine's first boot.
    hbxsim::RaidCreatePlan makeRaid0Volume(const std::string& name, std::vector<std::string> drives,
                                           uint32_t stripKiB,
                                           MachineDescription description = MachineDescription::builtIn()) {
        SimMachine sim(std::move(description), options());
        hbxsim::RaidCreateRequest request;
        request.name = name;
        request.level = 0;
        request.drives = std::move(drives);
        request.stripKiB = stripKiB;
        const hbxsim::RaidCreatePlan plan = hbxsim::RaidFactory::create(sim, request);
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
        return plan;
    }

    std::unique_ptr<SimMachine> boot(MachineDescription description = MachineDescription::builtIn()) {
        auto sim = std::make_unique<SimMachine>(std::move(description), options());
        EXPECT_TRUE(sim->loadDriver()) << problemsOf(*sim);
        EXPECT_TRUE(sim->inspectDisks()) << problemsOf(*sim);
        return sim;
    }

    // A disk by the drive it stands for, or a RAID volume by its name (the product its INQUIRY names).
    const hbxsim::DiskInfo* info(SimMachine& sim, const std::string& name) {
        if (sim.disks() == nullptr) return nullptr;
        if (const hbxsim::DiskInfo* d = sim.disks()->find(name)) return d;
        for (const auto& d : sim.disks()->view().disks) {
            if (d.vendor == "Tavix" && d.product == name) return &d;
        }
        return nullptr;
    }

    hbxos::ClassDisk* disk(SimMachine& sim, const std::string& name) {
        const hbxsim::DiskInfo* d = info(sim, name);
        return d != nullptr ? sim.disks()->classDisk(*d) : nullptr;
    }

    struct Load {
        std::string disk;
        uint64_t seed;
        uint64_t bytes;
    };

    // Writes (or reads and compares) each disk's plan, all disks at once, kDepth requests
    // in flight on each; FUA writes go as WRITE(16) with the FUA bit through the
    // pass-through path, in pieces the adapter carries, one at a time between the others.
    void pass(SimMachine& sim, const std::vector<Load>& loads, bool write) {
        struct Pending {
            Extent e;
            std::vector<uint8_t> data;
            bool done = false, ok = false;
        };
        struct Stream {
            const Load* load;
            hbxos::ClassDisk* d;
            uint32_t maxTransfer;
            std::vector<Extent> extents;
            size_t next = 0;
            std::deque<Pending> pending;
            size_t failures = 0, mismatches = 0;
        };
        // Buffers of finished requests serve the next ones: fresh megabyte buffers cost a map, a
        // clearing and an unmap each. Every byte of a reused buffer is written (by fill, or by the
        // read: what a read leaves is another extent's data, which no extent's words match).
        std::vector<std::vector<uint8_t>> spare;
        auto take = [&spare](uint32_t bytes) {
            std::vector<uint8_t> b;
            if (!spare.empty()) {
                b = std::move(spare.back());
                spare.pop_back();
            }
            b.resize(bytes);
            return b;
        };
        std::vector<uint8_t> expect;
        std::vector<Stream> streams;
        for (const Load& l : loads) {
            const hbxsim::DiskInfo* i = info(sim, l.disk);
            hbxos::ClassDisk* d = i != nullptr ? sim.disks()->classDisk(*i) : nullptr;
            ASSERT_NE(d, nullptr) << l.disk << " is not a ready disk";
            d->setQueueDepth(kDepth);
            streams.push_back({.load = &l,
                               .d = d,
                               .maxTransfer = i->maximumTransfer ? i->maximumTransfer : 128u << 10,
                               .extents = plan(l.bytes, l.seed),
                               .pending = {}});
        }
        auto busy = [&] {
            for (auto& s : streams) {
                if (s.next < s.extents.size() || !s.pending.empty()) return true;
            }
            return false;
        };
        while (busy() && !sim.machine().stopped()) {
            for (Stream& s : streams) {
                const uint64_t seed = s.load->seed;
                while (s.next < s.extents.size() && s.pending.size() < kDepth) {
                    const Extent& e = s.extents[s.next++];
                    if (write && e.fua) {
                        for (uint32_t done = 0; done < e.bytes; done += s.maxTransfer) {
                            const uint32_t bytes = std::min(s.maxTransfer, e.bytes - done);
                            std::vector<uint8_t> data = take(bytes);
                            fill(data, seed, e.offset + done);
                            const uint64_t lba = (e.offset + done) / s.d->blockSize();
                            uint8_t cdb[16] = {0x8A, 0x08};
                            for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
                            const uint32_t blocks = bytes / s.d->blockSize();
                            for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
                            auto r = s.d->passThrough(cdb, 16, hbxos::ClassDisk::Direction::Out, data.data(), bytes);
                            s.failures += !(r.completed && (r.srbStatus & 0x3F) == 0x01);
                            spare.push_back(std::move(data));
                        }
                        continue;
                    }
                    s.pending.push_back({e, take(e.bytes), false, false});
                    Pending& p = s.pending.back();
                    if (write) {
                        fill(p.data, seed, e.offset);
                        s.d->writeAsync(e.offset, p.data.data(), e.bytes, [&p](bool ok) { p.done = true, p.ok = ok; });
                    } else {
                        s.d->readAsync(e.offset, p.data.data(), e.bytes, [&p](bool ok) { p.done = true, p.ok = ok; });
                    }
                }
            }
            sim.machine().runUntil([&] {
                for (auto& s : streams) {
                    if (!s.pending.empty() && s.pending.front().done) return true;
                }
                return false;
            });
            for (Stream& s : streams) {
                while (!s.pending.empty() && s.pending.front().done) {
                    Pending& p = s.pending.front();
                    s.failures += !p.ok;
                    if (!write && p.ok) {
                        expect.resize(p.e.bytes);
                        fill(expect, s.load->seed, p.e.offset);
                        s.mismatches += expect != p.data;
                    }
                    spare.push_back(std::move(p.data));
                    s.pending.pop_front();
                }
            }
        }
        for (const Stream& s : streams) {
            EXPECT_FALSE(busy()) << s.load->disk << ": the machine stopped";
            EXPECT_EQ(s.failures, 0u) << s.load->disk;
            EXPECT_EQ(s.mismatches, 0u) << s.load->disk;
        }
    }
};

TEST_F(DefaultMachineScenario, TwoDisksAndARaid0VolumeKeepTheirDataAcrossBootsAndTheVolumeFailsWithoutAMember) {
    constexpr uint32_t kStripKiB = 128;
    const hbxsim::RaidCreatePlan made = makeRaid0Volume("V0", {"nvme2", "nvme3"}, kStripKiB);
    // 256 MiB in all: half on the volume, a quarter on each pass-through disk.
    const std::vector<Load> loads = {
        {"nvme0", 11, 64ull << 20}, {"nvme1", 12, 64ull << 20}, {"V0", 13, 128ull << 20}};
    const Load& volume = loads[2];
    {
        auto sim = boot();
        for (const Load& l : loads) {
            const hbxsim::DiskInfo* d = info(*sim, l.disk);
            ASSERT_NE(d, nullptr) << l.disk << " did not reach the class layer";
            EXPECT_TRUE(d->ready) << l.disk << ": " << d->state;
        }
        EXPECT_EQ(info(*sim, "nvme2"), nullptr) << "a member drive is not also a disk of its own";
        EXPECT_EQ(info(*sim, "nvme3"), nullptr);
        EXPECT_EQ(info(*sim, "V0")->unit, "1:0:0") << "on the path the volume port scans";
        EXPECT_EQ(info(*sim, "V0")->bytes(), made.volumeSectors * 512);
        pass(*sim, loads, true);
        EXPECT_TRUE(sim->shutdown()) << problemsOf(*sim);
    }
    {
        // The drives' stores: a pass-through disk's bytes where they are, the volume's strips
        // in turn on its members from where the metadata says its data starts.
        SimMachine sim(MachineDescription::builtIn(), options());
        for (const Load& l : {loads[0], loads[1]}) {
            std::vector<uint8_t> got(1 << 20), expect(1 << 20);
            const uint64_t at = l.bytes - got.size();
            ASSERT_TRUE(sim.store(l.disk).read(at / 512, got.size() / 512, got).ok());
            fill(expect, l.seed, at);
            EXPECT_TRUE(got == expect) << l.disk;
        }
        const auto layout = raid0LayoutOf(sim, "nvme2");
        ASSERT_TRUE(layout.has_value()) << "nvme2 carries no RAID 0 metadata";
        EXPECT_EQ(layout->stripSectors, kStripKiB * 1024 / 512);
        ASSERT_EQ(layout->members, (std::vector<std::string>{"nvme2", "nvme3"}));
        const uint64_t strip = uint64_t{layout->stripSectors} * 512;
        const size_t n = layout->members.size();
        std::vector<uint8_t> got(strip), expect(strip);
        size_t wrong = 0;
        for (uint64_t s = 0; s < volume.bytes / strip; ++s) {
            const uint64_t sector = layout->firstSector + (s / n) * layout->stripSectors;
            ASSERT_TRUE(sim.store(layout->members[s % n]).read(sector, layout->stripSectors, got).ok());
            fill(expect, volume.seed, s * strip);
            if (got != expect && wrong++ < 4) ADD_FAILURE() << "strip " << s << " is not on " << layout->members[s % n];
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    {
        auto sim = boot();
        ASSERT_NE(info(*sim, "V0"), nullptr);
        EXPECT_EQ(info(*sim, "V0")->unit, "1:0:0") << "the volume keeps its address across boots";
        pass(*sim, loads, false);
        EXPECT_TRUE(sim->shutdown()) << problemsOf(*sim);
    }
    // One of the volume's drives taken out between boots. The engine still builds the volume,
    // failed: it refuses the volume port's read of the unit's last blocks, and a unit whose
    // metadata cannot be read is kept hidden, so the class layer has no such disk. The member
    // left stays the engine's (no pass-through disk of its own); the other disks are intact.
    {
        MachineDescription without = MachineDescription::builtIn();
        std::erase_if(without.drives, [](const auto& d) { return d.name == "nvme3"; });
        auto sim = boot(without);
        bool refused = false;
        sim->machine().runGuarded([&] { refused = hbxos::TraceSink::current().contains("RaidDev V0 Read failed"); });
        EXPECT_TRUE(refused) << "the engine did not refuse a read of the failed volume";
        const hbxsim::DiskInfo* v = info(*sim, "V0");
        EXPECT_EQ(v, nullptr) << "failed volume at " << v->unit << ": " << v->state;
        EXPECT_EQ(sim->disks()->find("1:0:0"), nullptr);
        EXPECT_EQ(info(*sim, "nvme2"), nullptr);
        pass(*sim, {loads[0], loads[1]}, false);
        EXPECT_TRUE(sim->shutdown()) << problemsOf(*sim);
    }
}

// NVMe drives report a 20-character serial padded with blanks; a volume's metadata keeps
// its members' serials without them. Drives with short serials find their volume too.
TEST_F(DefaultMachineScenario, AVolumeOverDrivesWithShortSerialsIsFoundAtBoot) {
    MachineDescription machine = MachineDescription::builtIn();
    for (auto& d : machine.drives) {
        if (d.name == "nvme2") d.serial = "SHORT2";
        if (d.name == "nvme3") d.serial = "SHORT3";
    }
    makeRaid0Volume("V0", {"nvme2", "nvme3"}, 64, machine);
    auto sim = boot(machine);
    ASSERT_NE(info(*sim, "V0"), nullptr) << "the volume over nvme2 and nvme3 did not reach the class layer";
    EXPECT_EQ(info(*sim, "nvme2"), nullptr);
    EXPECT_EQ(info(*sim, "nvme3"), nullptr);
    pass(*sim, {{"V0", 21, 1 << 20}}, true);
    pass(*sim, {{"V0", 21, 1 << 20}}, false);
    EXPECT_TRUE(sim->shutdown()) << problemsOf(*sim);
}

}  // namespace
