// A crash dump and a hibernation image written to a SATA disk that a cache on
// an NVMe drive accelerates in performance mode, with every neighbour real:
// the normal instance takes a seeded pattern into its cache frames (the disk
// itself does not hold it at the crash), the dump instance writes the file
// through its cache filter over ranges those frames hold and reads back through
// it what the frozen frames hold newer than the disk, the boot loader
// reads the file through the pre-OS firmware at the next power-on, and the
// normal instance, after replaying what the dump run left, reads the file
// back as written and every other block as it was before the crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hw/firmware/PreOsDevice.h"
#include "hw/firmware/PreOsRaid.h"
#include "os/classdisk/ClassDisk.h"
#include "sim/CacheCommands.h"
#include "sim/CrashDump.h"
#include "sim/RaidCommands.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::CrashReport;
using hbxsim::CrashRequest;
using hbxsim::MachineDescription;
using hbxsim::SimMachine;
namespace preos = hbxhw::firmware::preos;

namespace {

constexpr const char* kMachine = R"([machine]
name = "dumpcache"
processors = 2
memory = "256 MiB"
seed = 5
nv-cache = true

[ahci]
ports = 1

[[ahci.disk]]
name = "sata0"
port = 0
serial = "DUMPCACHE-SATA-0"
capacity = "32 MiB"
sector-size = 512

[[nvme]]
name = "nvme0"
serial = "DUMPCACHE-NVME-0"
capacity = "128 MiB"
sector-size = 512
)";

constexpr uint64_t kPatternSeed = 11;
constexpr uint32_t kWriteBytes = 4096;  // small writes are what the cache takes
constexpr uint64_t kFileBytes = 1 << 20;

struct Range {
    uint64_t from, to;  // bytes of the volume
};

class CachedVolumeDumpTest : public simtest::SimStateTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        std::filesystem::create_directories(dir);
        machineFile = dir / "machine.toml";
        std::ofstream(machineFile) << kMachine;
    }

    MachineDescription machine() const { return MachineDescription::load(machineFile); }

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

    // The disk the class layer shows for the accelerated volume (the one RAID volume).
    static const hbxsim::DiskInfo* volumeDisk(SimMachine& sim) {
        for (const auto& v : sim.volumes().volumes) {
            if (!v.disk.empty() && std::find(v.members.begin(), v.members.end(), "sata0") != v.members.end()) {
                return sim.disks()->find(v.disk);
            }
        }
        return nullptr;
    }

    static std::vector<uint8_t> readAll(SimMachine& sim, hbxos::ClassDisk* disk, uint64_t bytes) {
        std::vector<uint8_t> out(bytes);
        constexpr uint32_t kChunk = 256 << 10;
        for (uint64_t at = 0; at < bytes; at += kChunk) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, bytes - at));
            bool ok = false;
            EXPECT_TRUE(sim.machine().runGuarded([&] { ok = disk->read(at, out.data() + at, n); }) && ok) << at;
        }
        return out;
    }

    std::filesystem::path machineFile;
};

TEST_P(CachedVolumeDumpTest, TheFileLandsOverDirtyFramesAndEveryOtherBlockKeepsItsData) {
    const bool hibernate = GetParam();
    accelerate();
    if (HasFailure()) return;

    CrashRequest request;
    request.hibernate = hibernate;
    request.seed = hibernate ? 21 : 22;
    request.runWrites = 0;  // the pattern below is the run
    request.fileBytes = kFileBytes;

    CrashReport report;
    std::vector<uint8_t> before;
    std::vector<Range> written;
    uint64_t sataStale = 0;  // pattern sectors the SATA disk itself lacked at the crash
    {
        SimMachine sim(machine(), options());
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
        const hbxsim::DiskInfo* info = volumeDisk(sim);
        ASSERT_NE(info, nullptr) << "no disk for the accelerated volume";
        request.disk = info->name;
        hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
        ASSERT_NE(disk, nullptr);
        const uint64_t fileStart =
            hbxsim::dumpFileFirstBlock(info->blocks, info->blockSize, kFileBytes / info->blockSize) * info->blockSize;
        // The volume's start, and both ends of the file's range: the file is written over
        // frames that hold newer data than the disk, and the rest of those frames must stay.
        written = {{0, 512 << 10},
                   {fileStart - (256 << 10), fileStart + (256 << 10)},
                   {fileStart + kFileBytes - (128 << 10), fileStart + kFileBytes + (384 << 10)}};
        std::vector<uint8_t> data(kWriteBytes);
        for (const Range& r : written) {
            for (uint64_t at = r.from; at < r.to; at += kWriteBytes) {
                hbxsim::fillPattern(kPatternSeed, at, data.data(), data.size());
                bool ok = false;
                ASSERT_TRUE(sim.machine().runGuarded([&] { ok = disk->write(at, data.data(), kWriteBytes); }) && ok)
                    << at;
            }
        }
        before = readAll(sim, disk, info->bytes());
        const auto metadata = hbxsim::RaidFactory::readMetadata(sim.store("sata0"));
        ASSERT_EQ(metadata.volumes.size(), 1u);
        const uint64_t firstLba = metadata.volumes[0].firstLba;
        report = hbxsim::crashMachine(sim, request, [&] {
            // What the cache alone holds: pattern sectors the SATA medium does not have.
            auto& sata = sim.store("sata0");
            std::vector<uint8_t> sector(512), want(512);
            for (const Range& r : written) {
                for (uint64_t at = r.from; at < r.to; at += 512) {
                    hbxsim::fillPattern(kPatternSeed, at, want.data(), 512);
                    if (!sata.read(firstLba + at / 512, 1, sector).ok() || sector != want) ++sataStale;
                }
            }
        }, [&](hbxos::DumpPort& port, const CrashReport& r) {
            // The instance reads what the frozen cache holds newer than the disk, and its own file.
            std::vector<uint8_t> got(64 << 10);
            EXPECT_EQ(port.read(r.unit, 0, got.data(), static_cast<uint32_t>(got.size())), SRB_STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(got.data(), before.data(), got.size()), 0) << "the dump instance read older data";
            EXPECT_EQ(port.read(r.unit, r.firstBlock, got.data(), static_cast<uint32_t>(got.size())), SRB_STATUS_SUCCESS);
            std::vector<uint8_t> head(got.size());
            hbxsim::fillDumpImage(request, 0, head.data(), head.size());
            EXPECT_TRUE(got == head) << "the dump instance read its file back wrong";
        });
        ASSERT_EQ(report.error, "");
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    report.port.reset();
    // The pattern's writes missed and were promoted into dirty frames: the
    // cache held sectors the disk lacked, or the run below proves nothing.
    RecordProperty("sectorsOnlyInTheCache", static_cast<int>(sataStale));
    EXPECT_GT(sataStale, 0u) << "the cache held none of the pattern that the disk lacked";

    const uint64_t fileStart = report.firstBlock * report.blockBytes;
    std::vector<uint8_t> image(kFileBytes);
    hbxsim::fillDumpImage(request, 0, image.data(), image.size());

    // The next power-on: the boot loader reads the file through the pre-OS firmware (a resume
    // reads its image this way), then the normal instance starts.
    SimMachine::Options o = options();
    o.preOsFirmware = false;
    SimMachine sim(machine(), o);
    std::vector<std::unique_ptr<preos::StoreDevice>> devices;
    std::vector<preos::PreOsDrive> drives;
    for (const auto& d : sim.description().drives) {
        devices.push_back(std::make_unique<preos::StoreDevice>(sim.store(d.name)));
        drives.push_back({hbxsim::identifyingSerial(d.serial), devices.back().get()});
    }
    const preos::MachineBoot boot = preos::runPreOsFirmware(
        drives, preos::BootRead{fileStart / 512, static_cast<uint32_t>(kFileBytes / 512)});
    EXPECT_EQ(boot.firmware.dumpState, preos::DumpState::Finalised) << boot.firmware.problem;
    EXPECT_GE(boot.firmware.extentLogExtents, 1u);
    EXPECT_TRUE(boot.bootData == image) << "the pre-OS firmware read another file";

    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    const hbxsim::DiskInfo* info = sim.disks()->find(request.disk);
    ASSERT_NE(info, nullptr);
    hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
    ASSERT_NE(disk, nullptr);
    const std::vector<uint8_t> after = readAll(sim, disk, before.size());
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(std::memcmp(after.data() + fileStart, image.data(), kFileBytes), 0) << "the file read back differs";
    for (uint64_t s = 0; s < after.size() / 512; ++s) {
        const uint64_t at = s * 512;
        if (at >= fileStart && at < fileStart + kFileBytes) continue;
        ASSERT_EQ(std::memcmp(after.data() + at, before.data() + at, 512), 0) << "byte " << at << " changed";
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

// The cache drive gone when the system stops: the dump instance cannot reach the
// frames that hold the newest copy of the volume's sectors, so it must not read
// older ones from the disk nor write a file those frames would shadow at the next
// boot. The dump fails, and every block keeps the data it had.
class CachedVolumeDumpWithoutCacheTest : public CachedVolumeDumpTest {};

TEST_F(CachedVolumeDumpWithoutCacheTest, TheDumpFailsAndNothingIsWrittenUnderTheFrames) {
    accelerate();
    if (HasFailure()) return;
    CrashRequest request;
    request.seed = 23;
    request.runWrites = 0;
    request.fileBytes = kFileBytes;
    std::vector<uint8_t> before;
    CrashReport report;
    {
        SimMachine sim(machine(), options());
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
        const hbxsim::DiskInfo* info = volumeDisk(sim);
        ASSERT_NE(info, nullptr);
        request.disk = info->name;
        hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
        ASSERT_NE(disk, nullptr);
        const uint64_t fileStart =
            hbxsim::dumpFileFirstBlock(info->blocks, info->blockSize, kFileBytes / info->blockSize) * info->blockSize;
        std::vector<uint8_t> data(kWriteBytes);
        for (uint64_t at = fileStart; at < fileStart + (256 << 10); at += kWriteBytes) {
            hbxsim::fillPattern(kPatternSeed, at, data.data(), data.size());
            bool ok = false;
            ASSERT_TRUE(sim.machine().runGuarded([&] { ok = disk->write(at, data.data(), kWriteBytes); }) && ok) << at;
        }
        // Durable before the crash: the dump cannot flush a cache drive it cannot reach.
        bool flushed = false;
        ASSERT_TRUE(sim.machine().runGuarded([&] { flushed = disk->flush(); }) && flushed);
        before = readAll(sim, disk, info->bytes());
        report = hbxsim::crashMachine(sim, request, [&] { sim.store("nvme0").setPresent(false); });
        EXPECT_NE(report.error, "") << "a dump written past a cache it could not reach was reported good";
        sim.store("nvme0").setPresent(true);
        sim.shutdown();
    }
    report.port.reset();

    SimMachine sim(machine(), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    const hbxsim::DiskInfo* info = sim.disks()->find(request.disk);
    ASSERT_NE(info, nullptr);
    hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
    ASSERT_NE(disk, nullptr);
    const std::vector<uint8_t> after = readAll(sim, disk, before.size());
    for (uint64_t at = 0; at < after.size(); at += 512) {
        ASSERT_EQ(std::memcmp(after.data() + at, before.data() + at, 512), 0) << "byte " << at << " changed";
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CachedVolumeDumpTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Hibernation" : "CrashDump");
                         });

}  // namespace
