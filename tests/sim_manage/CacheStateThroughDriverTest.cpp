// The engine's volatile cache as hbxsim lists it, read through the loaded
// driver's management interface: a volume made write-back by a volume action
// is cached from the next boot in a cache the machine description sizes;
// writes through the class layer leave dirty segments that `raid list`
// (text and JSON) reports, and a flush or the engine's idle destage brings
// them back to none, with the data where it was written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "sim/Management.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"
#include "sim/VolumeView.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

const char* const kMachine = R"(
[machine]
name = "cache"
processors = 2
memory = "256 MiB"
seed = 7
dram-cache = "4 MiB"

[[nvme]]
name = "n0"
serial = "CACHE-NVME-0"
capacity = "64 MiB"

[[nvme]]
name = "n1"
serial = "CACHE-NVME-1"
capacity = "64 MiB"
)";

constexpr int64_t kSecond = 10'000'000;  // virtual 100 ns units
constexpr uint32_t kBlock = 4096;

hbxos::StorPortAdapter& driverAdapter() {
    for (const auto& adapter : hbxos::StorPort::current().adapters()) {
        if (adapter->state() == hbxos::StorPortAdapter::State::Started) return *adapter;
    }
    throw std::runtime_error("no started adapter");
}

std::vector<uint8_t> blockOf(uint32_t seed) {
    std::vector<uint8_t> b(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i) b[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 8));
    return b;
}

class CacheStateThroughDriverTest : public simtest::SimStateTest {
protected:
    // First boot: a RAID 1 volume over both drives, its cache policy write-back.
    void createWriteBackVolume() {
        SimMachine sim(MachineDescription::parse(kMachine, "cache.toml"), options());
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
        hbxsim::ManagementClient client = hbxsim::ManagementClient::onAdapter(driverAdapter());
        // The description's dram-cache sized the engine's cache (MiB, configuration field 49).
        EXPECT_EQ(client.getU32(hbxsim::attr::kConfigManager, {}, 49), 4u);
        hbxsim::ManagedConfiguration config = hbxsim::readConfiguration(client);
        ASSERT_EQ(config.disks.size(), 2u);
        hbxsim::ManagedCreate create;
        create.name = "Data";
        create.level = 1;
        create.stripKiB = 64;
        create.sizeMiB = 32;
        for (const auto& d : config.disks) create.diskIndexes.push_back(d.index);
        hbxsim::createVolume(client, config, create);
        config = hbxsim::readConfiguration(client);
        const hbxsim::ManagedVolume* volume = config.volume("Data");
        ASSERT_NE(volume, nullptr);
        hbxsim::runVolumeAction(client, *volume, hbxsim::volumeAction::kCachePolicy, 0x101);
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }

    // What `raid list` shows of the volume now.
    struct Listed {
        nlohmann::ordered_json json;
        std::string text;
    };
    static Listed list(SimMachine& sim) {
        Listed l;
        EXPECT_TRUE(sim.inspectManagement()) << problemsOf(sim);
        const hbxsim::VolumeView* view = sim.managedVolumes();
        if (view == nullptr || view->find("Data") == nullptr) {
            ADD_FAILURE() << "the driver does not report volume Data";
            return l;
        }
        l.json = hbxsim::volumesJson(*view)["volumes"][0];
        l.text = hbxsim::volumesText(*view);
        return l;
    }
};

TEST_F(CacheStateThroughDriverTest, DirtySegmentsAreListedUntilAFlushOrTheIdleDestageWritesThemBack) {
    createWriteBackVolume();
    ASSERT_FALSE(HasFatalFailure());

    SimMachine sim(MachineDescription::parse(kMachine, "cache.toml"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    const hbxsim::DiskInfo* info = sim.disks()->find("Data");
    ASSERT_NE(info, nullptr);
    hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
    ASSERT_NE(disk, nullptr);

    Listed before = list(sim);
    EXPECT_EQ(before.json["cache"], "write-back") << before.json.dump(2);
    EXPECT_EQ(before.json["cacheDirtySegments"], 0) << before.json.dump(2);
    EXPECT_NE(before.text.find("write-back, 0 dirty segments"), std::string::npos) << before.text;

    // Eight 4 KiB writes, each into a segment of its own, out of order.
    const uint32_t kSpots[] = {5, 2, 7, 0, 3, 6, 1, 4};
    auto offsetOf = [](uint32_t spot) { return uint64_t{spot} * (256u << 10) + 8192; };
    for (uint32_t spot : kSpots) {
        const std::vector<uint8_t> b = blockOf(spot);
        ASSERT_TRUE(disk->write(offsetOf(spot), b.data(), kBlock)) << spot;
    }
    Listed written = list(sim);
    EXPECT_EQ(written.json["cacheDirtySegments"], 8) << written.json.dump(2);
    EXPECT_NE(written.text.find("write-back, 8 dirty segments"), std::string::npos) << written.text;

    // A flush of the volume writes them back.
    ASSERT_TRUE(disk->flush());
    Listed flushed = list(sim);
    EXPECT_EQ(flushed.json["cacheDirtySegments"], 0) << flushed.json.dump(2);

    // One more: the engine writes it back by itself once idle.
    const std::vector<uint8_t> again = blockOf(40);
    ASSERT_TRUE(disk->write(offsetOf(3), again.data(), kBlock));
    Listed one = list(sim);
    EXPECT_EQ(one.json["cacheDirtySegments"], 1) << one.json.dump(2);
    EXPECT_NE(one.text.find("write-back, 1 dirty segment "), std::string::npos) << one.text;
    sim.machine().advance(3 * kSecond);
    Listed idle = list(sim);
    EXPECT_EQ(idle.json["cacheDirtySegments"], 0) << idle.json.dump(2);

    for (uint32_t spot : kSpots) {
        std::vector<uint8_t> got(kBlock);
        ASSERT_TRUE(disk->read(offsetOf(spot), got.data(), kBlock)) << spot;
        EXPECT_EQ(got, spot == 3 ? again : blockOf(spot)) << spot;
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

}  // namespace
