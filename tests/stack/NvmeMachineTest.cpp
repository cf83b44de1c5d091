// The loaded driver image on a machine whose NVMe drives sit behind the
// remapping controller: the volume port, the RAID port layer, the transport,
// the remapping bus driver and the NVMe child bring each drive to the class
// layer as a pass-through disk, and data written there lands in the drive's
// store and reads back equal.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "sim/DiskView.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

const char* const kTwoNvme = R"(
[machine]
name = "stack-nvme"
processors = 2
memory = "128 MiB"

[[nvme]]
name = "nvme0"
model = "Stack Alpha"
serial = "STACKA0001"
sectors = 65536

[[nvme]]
name = "nvme1"
model = "Stack Beta"
serial = "STACKB0002"
sectors = 65536
)";

using NvmeMachineTest = simtest::SimStateTest;

TEST_F(NvmeMachineTest, EachNvmeDriveReachesTheClassLayerAndCarries16MiBBothWays) {
    constexpr uint32_t kBytes = 16u << 20;
    constexpr uint32_t kChunk = 128u << 10;
    SimMachine sim(MachineDescription::parse(kTwoNvme, "test"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    hbxsim::DiskSet* set = sim.disks();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->view().disks.size(), 2u);
    // Each path of the bus driver is one drive; paths 2 and 3 in the order the description places them.
    const char* const drives[] = {"nvme0", "nvme1"};
    for (size_t n = 0; n < 2; ++n) {
        const hbxsim::DiskInfo& info = set->view().disks[n];
        SCOPED_TRACE(info.unit);
        EXPECT_EQ(info.address.path, 2 + n);
        ASSERT_TRUE(info.ready) << info.state;
        EXPECT_EQ(info.bytes(), 65536ull * 512);
        hbxos::ClassDisk* disk = set->classDisk(info);
        ASSERT_NE(disk, nullptr);
        disk->setQueueDepth(16);
        std::vector<uint8_t> expect(kBytes);
        uint32_t x = 0x2545F491u * static_cast<uint32_t>(n + 1);
        for (auto& b : expect) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        unsigned good = 0;
        for (uint32_t off = 0; off < kBytes; off += kChunk) {
            disk->writeAsync(off, expect.data() + off, kChunk, [&good](bool ok) { good += ok; });
        }
        ASSERT_TRUE(disk->drain());
        EXPECT_EQ(good, kBytes / kChunk);
        ASSERT_TRUE(disk->flush());
        std::vector<uint8_t> got(kBytes);
        for (uint32_t off = 0; off < kBytes; off += kChunk) {
            disk->readAsync(off, got.data() + off, kChunk, [](bool ok) { EXPECT_TRUE(ok); });
        }
        ASSERT_TRUE(disk->drain());
        EXPECT_TRUE(got == expect);
        // The bytes are the drive's own: its store holds them.
        std::vector<uint8_t> stored(kBytes);
        ASSERT_EQ(sim.store(drives[n]).read(0, kBytes / 512, stored).status, hbxhw::media::Status::Ok);
        EXPECT_TRUE(stored == expect);
    }
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    EXPECT_TRUE(sim.report().clean()) << problemsOf(sim);
}

// A write's data goes down as the caller's own pages, lent to the machine while the request
// is out: read-only pages (a write never stores into its data) reach the drive, are memory
// the machine knows only until the write is done, and the pass-through disk carries them to
// the store unchanged, in requests split at the class layer's transfer size; the image is
// synced once, by the flush, and then holds them.
TEST_F(NvmeMachineTest, AWritesPagesAreLentToItsRequestsAndTakenBackWhenItIsDone) {
    constexpr size_t kBytes = 1u << 20;
    SimMachine sim(MachineDescription::parse(kTwoNvme, "test"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    hbxsim::DiskSet* set = sim.disks();
    ASSERT_NE(set, nullptr);
    hbxos::ClassDisk* disk = set->classDisk(set->view().disks[0]);
    ASSERT_NE(disk, nullptr);
    disk->setQueueDepth(4);
    void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* data = static_cast<uint8_t*>(mapped);
    uint32_t x = 0x9E3779B9u;
    for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    const std::vector<uint8_t> expect(data, data + kBytes);
    ASSERT_EQ(::mprotect(mapped, kBytes, PROT_READ), 0);
    hbxos::Machine& machine = sim.machine();
    EXPECT_FALSE(machine.isSimulatedMemory(data, 1));
    hbxhw::media::Backing& image = sim.store("nvme0").backing();
    const uint64_t syncsBefore = image.syncs();
    bool done = false, ok = false;
    disk->writeAsync(4096, data, kBytes, [&](bool good) {
        ok = good;
        done = true;
    });
    EXPECT_TRUE(machine.isSimulatedMemory(data, hbxos::ClassDisk::kMaxTransfer)) << "lent while the request is out";
    ASSERT_TRUE(disk->drain());
    EXPECT_TRUE(done && ok);
    for (size_t at = 0; at < kBytes; at += hbxos::ClassDisk::kMaxTransfer) {
        EXPECT_FALSE(machine.isSimulatedMemory(data + at, 1)) << "taken back, byte " << at;
    }
    EXPECT_EQ(image.syncs(), syncsBefore) << "the image is not synced per request";
    ASSERT_TRUE(disk->flush());
    EXPECT_EQ(image.syncs(), syncsBefore + 1) << "SYNCHRONIZE CACHE syncs the image once";
    std::vector<uint8_t> stored(kBytes);
    ASSERT_TRUE(sim.store("nvme0").peekMedium(8, kBytes / 512, stored)) << "on the medium, past the cache";
    EXPECT_TRUE(stored == expect);
    ASSERT_EQ(::munmap(mapped, kBytes), 0);
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    EXPECT_TRUE(sim.report().clean()) << problemsOf(sim);
}

// The image's RAID engine runs its worker as the image's one system thread: it
// starts beside the pass-through drives, and the adapter's removal (which
// arrives where nothing may wait) still ends it and gives back its memory
// before the image goes; shutdown() reports a thread left running or a leak.
TEST_F(NvmeMachineTest, TheLoadedImageStartsItsEngineAndUnloadsWithoutALeak) {
    SimMachine sim(MachineDescription::parse(kTwoNvme, "test"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    const std::vector<std::string> threads = sim.machine().liveThreads();
    EXPECT_TRUE(std::any_of(threads.begin(), threads.end(),
                            [](const std::string& name) { return name.rfind("system#", 0) == 0; }))
        << "no engine worker runs after the image loaded";
    // The engine beside them keeps the drives reachable.
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    ASSERT_NE(sim.disks(), nullptr);
    EXPECT_EQ(sim.disks()->view().disks.size(), 2u);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    EXPECT_TRUE(sim.report().clean()) << problemsOf(sim);
}

}  // namespace
