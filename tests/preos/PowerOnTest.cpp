// The pre-OS firmware in the simulated machine's power-on: hbxsim's machines
// run it before the driver loads whenever the drives carry a cache, and a
// machine built with it switched off leaves the cache device as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../sim/SimStateTest.h"
#include "hw/firmware/PreOsDevice.h"
#include "preos/CacheFixture.h"
#include "preos/RaidImage.h"
#include "sim/SimMachine.h"

using namespace preostest;
using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

// The cache drive has 4 KiB sectors, so the firmware's 512-byte view of it is exercised too.
const char* const kMachine = R"(
[machine]
name = "cached"
processors = 2
memory = "128 MiB"
seed = 11

[ahci]
ports = 1

[[ahci.disk]]
name = "slow"
serial = "SLOWDISK0001"
sectors = 70000

[[nvme]]
name = "flash"
serial = "FLASHDRIVE01"
sectors = 33280
sector-size = 4096
)";

constexpr uint32_t kCacheFamily = 0xC0FFEE;
constexpr uint32_t kSlowFamily = 0xB00;

}  // namespace

class PreOsPowerOnTest : public simtest::SimStateTest {
protected:
    SimMachine::Options firmware(bool on) const {
        SimMachine::Options o = options();
        o.preOsFirmware = on;
        return o;
    }
    // What a test fixture leaves on the drives: both volumes' metadata and a
    // dirty cache whose log holds segment 1 of the slow volume in frame 3.
    void writeDrives() {
        SimMachine sim(MachineDescription::parse(kMachine, "test"), firmware(false));
        EXPECT_EQ(sim.preOsBoot(), nullptr);
        StoreDevice flash(sim.store("flash"));
        StoreDevice slow(sim.store("slow"));
        MpbVolume cache;
        cache.name = "NvCache";
        cache.status = 0x4000;
        cache.volumeId = 1;
        cache.sizeSectors = cache.memberSectors = kCacheSectors;
        cache.members = {0};
        writeMpb(flash, mpbImage(kCacheFamily, 1, {{"FLASHDRIVE01", flash.sectors()}}, {cache}));
        MpbVolume accel;
        accel.name = "Slow";
        accel.volumeId = 4;
        accel.cacheMode = 3;
        accel.boundFamily = kCacheFamily;
        accel.boundVolumeId = 1;
        accel.sizeSectors = accel.memberSectors = 65536;
        accel.members = {0};
        writeMpb(slow, mpbImage(kSlowFamily, 1, {{"SLOWDISK0001", slow.sectors()}}, {accel}));
        for (uint64_t lba = 0; lba < 64; ++lba) slow.write(lba, 1, stamp(0x77, lba).data());

        CacheFixture image;
        image.header.set32(hdr::kCachedFamily, kSlowFamily);
        putLe16(image.header.bytes.data() + hdr::kCachedVolumeId, 4);
        image.writeHeader();
        image.block(0, LogBlock().rec0(PackedEntry::kDirty, 0, 3, 1).bytes(7));
        for (uint32_t s = 0; s < 16; ++s) image.dev.put(image.frameNba(3, s), stamp(0xCA, 16 + s));
        image.dev.forEachSector([&](uint64_t lba, const uint8_t* p) { flash.write(lba, 1, p); });
        flash.flush();
        slow.flush();
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    uint32_t cacheFlags(SimMachine& sim) {
        StoreDevice flash(sim.store("flash"));
        return readHeader(flash)->flags();
    }
};

TEST_F(PreOsPowerOnTest, EveryPowerOnRunsTheFirmwareUnlessSwitchedOff) {
    writeDrives();
    {
        SimMachine sim(MachineDescription::parse(kMachine, "test"), firmware(false));
        EXPECT_EQ(sim.preOsBoot(), nullptr);
        EXPECT_EQ(cacheFlags(sim) & (kPackedComplete | kBootLogPending), 0u) << "nothing touched the cache";
    }
    {
        SimMachine sim(MachineDescription::parse(kMachine, "test"), firmware(true));
        const auto* boot = sim.preOsBoot();
        ASSERT_NE(boot, nullptr);
        EXPECT_EQ(boot->cacheVolume, "NvCache");
        EXPECT_EQ(boot->acceleratedVolume, "Slow");
        EXPECT_TRUE(boot->firmware.replayed) << boot->firmware.problem;
        ASSERT_EQ(boot->bootData.size(), 64u * 512);
        EXPECT_EQ(boot->bootData[16 * 512 + 4], 0xCA);
        EXPECT_EQ(boot->bootData[0 * 512 + 4], 0x77);
        EXPECT_EQ(cacheFlags(sim) & (kPackedComplete | kBootLogPending), kPackedComplete | kBootLogPending);
        EXPECT_TRUE(sim.notices().empty()) << sim.notices().front();
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    {
        // What the first pass made durable is found again; nothing is replayed twice.
        SimMachine sim(MachineDescription::parse(kMachine, "test"), firmware(true));
        ASSERT_NE(sim.preOsBoot(), nullptr);
        EXPECT_FALSE(sim.preOsBoot()->firmware.replayed);
        EXPECT_EQ(sim.preOsBoot()->bootData[16 * 512 + 4], 0xCA);
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
}

TEST_F(PreOsPowerOnTest, AMachineWithoutACacheIsLeftAlone) {
    SimMachine sim(MachineDescription::parse(kMachine, "test"), firmware(true));
    ASSERT_NE(sim.preOsBoot(), nullptr);
    EXPECT_EQ(sim.preOsBoot()->cacheVolume, "");
    EXPECT_EQ(sim.store("flash").stats().writes, 0u);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}
