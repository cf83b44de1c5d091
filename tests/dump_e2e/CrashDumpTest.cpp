// A crash (or a hibernation) during a seeded write run: the crash-dump
// instance, a second copy of the driver started through the dump port, writes
// the file into the range of the disk the normal instance was told of, on an
// NVMe pass-through disk and on RAID 1 and RAID 5 volumes. Nothing else on any
// drive changes (compared with a copy taken at the crash), a RAID 5 volume's
// parity agrees on every row the dump touched, the dump instance keeps within
// its half of the preserved memory and takes no pool, and the next boot reads
// the file and the run's data back through the normal instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "hw/jox/JoxController.h"
#include "os/dump/DumpStack.h"
#include "sim/CrashDump.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::CrashReport;
using hbxsim::CrashRequest;
using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

// Three drives, or more: from the fifth on they sit behind the wider switch, and every one adds
// its share to the dump region the instance needs.
std::string smallMachine(unsigned drives = 3) {
    std::string text = "[machine]\nname = \"dump\"\nprocessors = 2\nmemory = \"256 MiB\"\nseed = 5\n";
    for (unsigned i = 0; i < drives; ++i) {
        text += "[[nvme]]\nname = \"n" + std::to_string(i) + "\"\nserial = \"DUMPTEST-NVME-" + std::to_string(i) +
                "\"\ncapacity = \"40 MiB\"\n";
    }
    return text;
}

struct DumpCase {
    const char* name;
    unsigned level;                   // RAID level, or 99 for a pass-through disk
    std::vector<std::string> drives;  // the volume's members, or the drive
    bool hibernate;
    unsigned nvmeDrives = 3;  // NVMe drives of the machine
};

constexpr unsigned kPassThrough = 99;

// A drive's sectors. Not a vector: the copy is read over at once, and zeroing
// the drives' megabytes first was half of the test's time.
struct DriveCopy {
    std::unique_ptr<uint8_t[]> bytes;
    size_t length = 0;
    const uint8_t* data() const { return bytes.get(); }
    size_t size() const { return length; }
};
using Copies = std::map<std::string, DriveCopy>;

class CrashDumpTest : public simtest::SimStateTest, public ::testing::WithParamInterface<DumpCase> {
protected:
    static MachineDescription machine() {
        return MachineDescription::parse(smallMachine(GetParam().nvmeDrives), "dump.toml");
    }

    static void boot(SimMachine& sim) {
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    }

    // Every drive's sectors as they are now.
    static Copies copyDrives(SimMachine& sim) {
        Copies copies;
        for (const auto& d : sim.description().drives) {
            auto& store = sim.store(d.name);
            DriveCopy copy;
            copy.length = store.capacity() * store.sectorSize();
            copy.bytes = std::make_unique_for_overwrite<uint8_t[]>(copy.length);
            EXPECT_TRUE(store.read(0, store.capacity(), std::span<uint8_t>(copy.bytes.get(), copy.length)).ok());
            copies[d.name] = std::move(copy);
        }
        return copies;
    }

    // The sectors of each drive that differ from `before` now, with what they hold. Read a
    // mebibyte at a time into one buffer: a second whole copy of every drive cost more than
    // the comparison.
    using Changed = std::map<std::string, std::map<uint64_t, std::array<uint8_t, 512>>>;
    static Changed changedSectors(SimMachine& sim, const Copies& before) {
        Changed changed;
        std::vector<uint8_t> chunk(1 << 20);
        for (const auto& d : sim.description().drives) {
            auto& store = sim.store(d.name);
            const DriveCopy& old = before.at(d.name);
            auto& mine = changed[d.name];
            if (store.sectorSize() != 512 || old.size() != store.capacity() * 512) {
                ADD_FAILURE() << d.name << ": not the drive copied at the crash";
                continue;
            }
            const uint64_t perChunk = chunk.size() / 512;
            for (uint64_t lba = 0; lba < store.capacity(); lba += perChunk) {
                const uint64_t count = std::min<uint64_t>(perChunk, store.capacity() - lba);
                EXPECT_TRUE(store.read(lba, count, std::span<uint8_t>(chunk.data(), count * 512)).ok());
                for (uint64_t i = 0; i < count; ++i) {
                    const uint8_t* now = chunk.data() + i * 512;
                    if (std::memcmp(now, old.data() + (lba + i) * 512, 512) == 0) continue;
                    std::memcpy(mine[lba + i].data(), now, 512);
                }
            }
        }
        return changed;
    }

    // The drives' sectors the file may reach: the file's blocks on a pass-through disk; on a
    // volume, the member sectors of the rows and strip offsets the file's blocks map to (the
    // array's metadata past the volume's data is the engine's own: marked dirty and clean).
    static std::set<uint64_t> allowedSectors(const DumpCase& c, const CrashReport& r,
                                             const hbxsim::DriveMetadata::Volume* v) {
        std::set<uint64_t> allowed;
        const uint64_t perBlock = r.blockBytes / 512;
        for (uint64_t b = r.firstBlock * perBlock; b < (r.firstBlock + r.blocks) * perBlock; ++b) {
            if (c.level == kPassThrough) {
                allowed.insert(b);
            } else if (c.level == 1) {
                allowed.insert(v->firstLba + b);
            } else {
                const uint64_t strip = v->stripKiB * 2;
                const uint64_t row = b / (strip * (v->members - 1));
                allowed.insert(v->firstLba + row * strip + b % strip);
            }
        }
        return allowed;
    }
};

TEST_P(CrashDumpTest, TheDumpLandsInTheMarkedRangeOnlyAndReadsBackAfterTheNextBoot) {
    const DumpCase& c = GetParam();
    CrashRequest request;
    request.disk = c.level == kPassThrough ? c.drives[0] : "Dump";
    request.hibernate = c.hibernate;
    request.seed = 7 + c.level;
    hbxsim::DriveMetadata::Volume layout;
    if (c.level != kPassThrough) {
        SimMachine factory(machine(), options());
        hbxsim::RaidFactory::create(factory, {"Dump", c.level, c.drives, 16, 0, false});
        ASSERT_TRUE(factory.shutdown()) << problemsOf(factory);
        const auto metadata = hbxsim::RaidFactory::readMetadata(factory.store(c.drives[0]));
        ASSERT_EQ(metadata.volumes.size(), 1u);
        layout = metadata.volumes[0];
    }

    CrashReport report;
    Copies atCrash;
    Changed afterDump;
    {
        SimMachine sim(machine(), options());
        boot(sim);
        report = hbxsim::crashMachine(sim, request, [&] { atCrash = copyDrives(sim); });
        ASSERT_EQ(report.error, "");
        afterDump = changedSectors(sim, atCrash);
        sim.powerCut();
        EXPECT_TRUE(sim.problems().empty()) << problemsOf(sim);
    }
    report.port.reset();

    // Where the dump instance wrote: the unit the normal instance showed the disk at.
    EXPECT_EQ(report.written, report.unit);
    EXPECT_FALSE(report.run.empty());
    // Within its half of the preserved arena, and nothing of the kernel's pool.
    EXPECT_GT(report.arenaUsed, 0u);
    EXPECT_LE(report.arenaUsed, report.arenaLimit);
    EXPECT_EQ(report.poolBytes, 0u);

    const std::set<uint64_t> allowed = allowedSectors(c, report, c.level == kPassThrough ? nullptr : &layout);
    std::set<uint64_t> touched;  // sectors the dump changed on any member
    ASSERT_EQ(afterDump.size(), atCrash.size());
    for (const auto& [drive, changed] : afterDump) {
        const bool behind = std::find(c.drives.begin(), c.drives.end(), drive) != c.drives.end();
        for (const auto& [s, bytes] : changed) {
            const bool metadata = c.level != kPassThrough && s >= layout.firstLba + layout.memberSectors;
            ASSERT_TRUE(behind && (allowed.count(s) != 0 || metadata))
                << "drive " << drive << " sector " << s << " changed outside the dump file";
            if (!metadata) touched.insert(s);
        }
    }
    EXPECT_FALSE(touched.empty());
    if (c.level == 5) {
        // Every row the dump touched: the members' sectors add up to nothing.
        for (uint64_t s : touched) {
            uint8_t sum[512] = {};
            for (const auto& d : c.drives) {
                // What the drive holds after the dump: what changed, or what it held at the crash.
                const auto& changed = afterDump.at(d);
                const auto now = changed.find(s);
                const uint8_t* sector = now != changed.end() ? now->second.data() : atCrash.at(d).data() + s * 512;
                for (int i = 0; i < 512; ++i) sum[i] ^= sector[i];
            }
            ASSERT_TRUE(std::all_of(sum, sum + 512, [](uint8_t b) { return b == 0; }))
                << "parity disagrees at member sector " << s;
        }
    }

    // The next boot (or the resume): the file and the run's data as they were written.
    SimMachine sim(machine(), options());
    boot(sim);
    EXPECT_EQ(hbxsim::verifyAfterCrash(sim, request, report), "");
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, CrashDumpTest,
    ::testing::Values(DumpCase{"NvmePassThrough", kPassThrough, {"n1"}, false},
                      DumpCase{"Raid1", 1, {"n0", "n1"}, false},
                      DumpCase{"Raid5", 5, {"n0", "n1", "n2"}, false},
                      DumpCase{"NvmePassThroughHibernation", kPassThrough, {"n2"}, true},
                      DumpCase{"Raid5Hibernation", 5, {"n0", "n1", "n2"}, true},
                      DumpCase{"Raid5OnTheLastOfSixDrives", 5, {"n3", "n4", "n5"}, false, 6},
                      DumpCase{"NvmePassThroughOfSixDrives", kPassThrough, {"n0"}, false, 6}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class DumpPortRefusalTest : public simtest::SimStateTest {};

// The dump port must hand the instance the normal instance's block: without it the
// instance's find-adapter refuses, and nothing reaches the drives.
TEST_F(DumpPortRefusalTest, AnInstanceWithoutTheHandOffBlockFindsNoAdapter) {
    SimMachine sim(MachineDescription::parse(smallMachine(), "dump.toml"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    std::vector<uint64_t> written;
    for (const auto& d : sim.description().drives) written.push_back(sim.store(d.name).stats().writtenSectors);
    hbxos::DumpPort::Setup setup;
    setup.imagePath = sim.driverPath();
    setup.dumpData = nullptr;
    const auto& c = sim.controller().jox().config();
    setup.resources.bus = c.systemBus;
    setup.resources.slot = c.slot;
    setup.resources.deviceId = c.deviceId;
    std::unique_ptr<hbxos::DumpPort> port;
    std::string error;
    ASSERT_TRUE(sim.machine().runGuarded([&] { port = hbxos::DumpPort::start(sim.machine(), setup, &error); }));
    EXPECT_EQ(port, nullptr);
    EXPECT_NE(error.find("find-adapter"), std::string::npos) << error;
    EXPECT_TRUE(sim.machine().violations().empty());
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(sim.store(sim.description().drives[i].name).stats().writtenSectors, written[i]);
    }
    sim.powerCut();
}

}  // namespace

namespace {

class DumpRegionTest : public simtest::SimStateTest {};

// A platform that hands over less than the normal instance asked for: the NVMe children whose
// share does not hold their queues stay out of the instance, the others still answer, and no
// child carves its queues over another's or past the region's end.
TEST_F(DumpRegionTest, ChildrenWhoseShareOfAShortRegionCannotHoldTheirQueuesStayOut) {
    SimMachine sim(MachineDescription::parse(smallMachine(6), "dump.toml"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    hbxos::StorPortAdapter* adapter = sim.driverAdapter();
    ASSERT_NE(adapter, nullptr);
    const hbxsim::DiskInfo* first = sim.disks()->find("n0");
    const hbxsim::DiskInfo* last = sim.disks()->find("n5");
    ASSERT_TRUE(first != nullptr && last != nullptr);
    const hbxos::UnitAddress firstUnit = first->address, lastUnit = last->address;
    const uint64_t firstBlocks = first->blocks;

    UCHAR status = 0;
    MINIPORT_DUMP_POINTERS pointers{};
    ASSERT_TRUE(sim.machine().runGuarded([&] {
        pointers = hbxos::DumpStack::current().askDumpPointers(
            [&](SCSI_REQUEST_BLOCK* srb) { adapter->submitAndWait(srb); }, &status);
    }));
    ASSERT_EQ(SRB_STATUS(status), SRB_STATUS_SUCCESS);
    sim.machine().beginDump();

    hbxos::DumpPort::Setup setup;
    setup.imagePath = sim.driverPath();
    setup.dumpData = pointers.MiniportPrivateDumpData;
    hbxsim::setControllerResources(sim, &setup);
    // Four drives' worth and a little: the fifth child's share falls just short.
    setup.dumpRegionBytes = 256 << 10;
    ASSERT_GT(adapter->portConfig().RequestedDumpBufferSize, setup.dumpRegionBytes);
    std::unique_ptr<hbxos::DumpPort> port;
    std::string error;
    ASSERT_TRUE(sim.machine().runGuarded([&] { port = hbxos::DumpPort::start(sim.machine(), setup, &error); }))
        << sim.machine().violations().back().message;
    ASSERT_NE(port, nullptr) << error;
    uint64_t blocks = 0;
    uint32_t blockBytes = 0;
    ASSERT_TRUE(sim.machine().runGuarded([&] {
        EXPECT_EQ(SRB_STATUS(port->readCapacity(firstUnit, &blocks, &blockBytes)), SRB_STATUS_SUCCESS);
        EXPECT_EQ(blocks, firstBlocks);
        EXPECT_NE(SRB_STATUS(port->readCapacity(lastUnit, &blocks, &blockBytes)), SRB_STATUS_SUCCESS);
    }));
    EXPECT_TRUE(sim.machine().violations().empty());
    port.reset();
    sim.powerCut();
}

}  // namespace
