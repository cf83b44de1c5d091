// The write-hole journal's record on the whole stack: a RAID 5 volume over
// three NVMe drives, 4 KiB writes at random places one at a time. With the
// engine's FUA setting on, each write's record reaches its drive as one FUA
// write and no flush follows it; with the setting off the record is a plain
// write followed by a flush of its drive. On battery the NVMe driver keeps
// FUA off the wire, and then it flushes the drive after the record itself:
// the record is still on the medium before its write completes. Either way
// the members are flushed only once many rows have left the record, and the
// data reads back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/media/BlockStore.h"
#include "os/classdisk/ClassDisk.h"
#include "os/registry/Registry.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

const char* const kMachine = R"(
[machine]
name = "journal-fua"
processors = 2
memory = "256 MiB"
seed = 7
[[nvme]]
name = "n0"
serial = "JFUA-NVME-0"
capacity = "64 MiB"
[[nvme]]
name = "n1"
serial = "JFUA-NVME-1"
capacity = "64 MiB"
[[nvme]]
name = "n2"
serial = "JFUA-NVME-2"
capacity = "64 MiB"
)";

const char* const kDrives[] = {"n0", "n1", "n2"};

struct Case {
    const char* what;
    bool fua;
    bool battery = false;  // the NVMe driver ignores FUA
};

class JournalDurabilityTest : public simtest::SimStateTest, public ::testing::WithParamInterface<Case> {};

TEST_P(JournalDurabilityTest, EachWritesRecordIsDurableWithOneCommandOrAWriteAndAFlush) {
    const MachineDescription machine = MachineDescription::parse(kMachine, "journal-fua.toml");
    {
        SimMachine factory(machine, options());
        hbxsim::RaidCreateRequest request;
        request.name = "R5";
        request.level = 5;
        request.drives = {kDrives[0], kDrives[1], kDrives[2]};
        request.stripKiB = 64;
        hbxsim::RaidFactory::create(factory, request);
    }
    SimMachine sim(machine, options());
    hbxos::Registry& registry = hbxos::Registry::current();
    registry.setDword(registry.adapterParametersKey(true), "FUAEnable", GetParam().fua ? 1 : 0);
    if (GetParam().battery) registry.setDword(registry.adapterParametersKey(true), "IsSystemOnBattery", 1);
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    hbxos::ClassDisk* volume = nullptr;
    for (const auto& d : sim.disks()->view().disks) {
        if (d.ready && d.product == "R5") volume = sim.disks()->classDisk(d);
    }
    ASSERT_NE(volume, nullptr) << problemsOf(sim);

    auto totals = [&] {
        hbxhw::media::StoreStats sum;
        for (const char* drive : kDrives) {
            const auto& s = sim.store(drive).stats();
            sum.reads += s.reads;
            sum.writes += s.writes;
            sum.fuaWrites += s.fuaWrites;
            sum.flushes += s.flushes;
        }
        return sum;
    };
    constexpr int kWrites = 40;
    const uint64_t slots = volume->bytes() / 4096;
    std::vector<uint64_t> places;
    std::vector<std::vector<uint8_t>> data;
    uint64_t x = 11;
    // One write first: the volume's first write marks it dirty in the metadata.
    std::vector<uint8_t> first(4096, 0x11);
    ASSERT_TRUE(volume->write(0, first.data(), 4096));
    const auto before = totals();
    for (int i = 0; i < kWrites; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        places.push_back(((x >> 20) % (slots - 1) + 1) * 4096);
        data.emplace_back(4096, static_cast<uint8_t>(i + 1));
        ASSERT_TRUE(volume->write(places.back(), data.back().data(), 4096)) << "write " << i;
    }
    const auto after = totals();
    const uint64_t fuaWrites = after.fuaWrites - before.fuaWrites;
    const uint64_t flushes = after.flushes - before.flushes;
    const uint64_t writes = after.writes - before.writes;
    if (GetParam().fua && GetParam().battery) {
        EXPECT_EQ(fuaWrites, 0u) << "FUA stays off the wire";
        EXPECT_EQ(flushes, uint64_t{kWrites}) << "the driver flushes the drive behind each record write";
    } else if (GetParam().fua) {
        EXPECT_EQ(fuaWrites, uint64_t{kWrites}) << "one FUA record write per host write";
        EXPECT_EQ(flushes, 0u) << "no flush behind a FUA record write, none of the members yet";
    } else {
        EXPECT_EQ(fuaWrites, 0u);
        EXPECT_EQ(flushes, uint64_t{kWrites}) << "each record write is followed by a flush of its drive";
    }
    EXPECT_EQ(writes, uint64_t{3 * kWrites}) << "the record, the data and the parity";
    for (int i = 0; i < kWrites; ++i) {
        std::vector<uint8_t> back(4096);
        ASSERT_TRUE(volume->read(places[i], back.data(), 4096));
        // A later write to the same place wins.
        int last = i;
        for (int j = i + 1; j < kWrites; ++j) {
            if (places[j] == places[i]) last = j;
        }
        EXPECT_EQ(back, data[last]) << "write " << i;
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

INSTANTIATE_TEST_SUITE_P(Settings, JournalDurabilityTest, ::testing::Values(Case{"FuaOn", true}, Case{"FuaOff", false},
                                                           Case{"FuaOnBattery", true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
