// Register access through the machine's memory-mapped I/O space: a mapped
// pointer reaches the device that claims the physical range, unclaimed reads
// return all ones, and a pointer outside every mapping stops the machine.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "nt/hal.h"
#include "os/hal/MmioSpace.h"
#include "os/MachineFixture.h"

namespace {

// Stands in for a device's registers as a map from exact offset to value. Width is logged but
// never applied, so a value written at offset 0x14 comes back whole from 0x14 and is not visible
// at 0x15.
class RecordingDevice : public hbxos::MmioHandler {
public:
    uint64_t mmioRead(uint64_t offset, unsigned bytes) override {
        reads.push_back({offset, bytes});
        auto it = regs.find(offset);
        // An offset never written reads as 0, which a test can tell apart from the all ones of an
        // unclaimed address.
        return it == regs.end() ? 0 : it->second;
    }
    void mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override {
        writes.push_back({offset, bytes});
        regs[offset] = value;
    }
    std::map<uint64_t, uint64_t> regs;
    std::vector<std::pair<uint64_t, unsigned>> reads, writes;
};

class MmioSpaceTest : public MachineTest {
protected:
    // The space is one shared instance and the claims were made with a pointer to the member
    // device. This body runs before that member is destroyed, so the claims are gone while the
    // pointer is still valid.
    ~MmioSpaceTest() override { hbxos::MmioSpace::instance().releaseAll(&device); }
    RecordingDevice device;
};

TEST_F(MmioSpaceTest, RegistersReachTheClaimingDeviceAtTheirOffset) {
    auto& space = hbxos::MmioSpace::instance();
    space.claim(0xFE000000, 0x4000, &device);
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = 0xFE001000;
    auto* base = static_cast<volatile UCHAR*>(StorPortGetDeviceBase(nullptr, PCIBus, 0, pa, 0x1000, 0));
    ASSERT_NE(base, nullptr);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x14), 0x460001);
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 0x28), 0x123456789000ull);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x14)), 0x460001u);
    EXPECT_EQ(READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 0x28)), 0x123456789000ull);
    ASSERT_EQ(device.writes.size(), 2u);
    // Offsets count from the start of the claim, not of the mapping: 0xFE001000 + 0x14 -
    // 0xFE000000 = 0x1014.
    EXPECT_EQ(device.writes[0], std::make_pair(uint64_t{0x1014}, 4u));
    EXPECT_EQ(device.writes[1], std::make_pair(uint64_t{0x1028}, 8u));
    StorPortFreeDeviceBase(nullptr, const_cast<UCHAR*>(base));
}

TEST_F(MmioSpaceTest, AnAddressNoDeviceDecodesReadsAllOnesAndDropsWrites) {
    auto& space = hbxos::MmioSpace::instance();
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = 0xD0000000;
    auto* base = static_cast<volatile UCHAR*>(StorPortGetDeviceBase(nullptr, PCIBus, 0, pa, 0x100, 0));
    // Other tests in the process share the counter, so only its growth is checked.
    uint64_t before = space.unclaimedReads();
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base)), 0xFFFFFFFFu);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 2)), 0xFFFFu);
    EXPECT_EQ(READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 8)), ~0ull);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base), 1);
    // Each of the three reads counts once whatever its width, and the dropped write does not
    // count.
    EXPECT_EQ(space.unclaimedReads(), before + 3);
    // A device that starts decoding later answers through the same mapping.
    space.claim(0xD0000000, 0x100, &device);
    // Claim and mapping both start at 0xD0000000, so base + 4 is register 4.
    device.regs[4] = 0x55;
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 4), 0x55);
    StorPortFreeDeviceBase(nullptr, const_cast<UCHAR*>(base));
}

TEST_F(MmioSpaceTest, OverlappingClaimsAreAModelError) {
    auto& space = hbxos::MmioSpace::instance();
    space.claim(0x1000000, 0x1000, &device);
    RecordingDevice other;
    // The first claim covers 0x1000000 to 0x1000FFF; this one begins in its middle.
    EXPECT_THROW(space.claim(0x1000800, 0x1000, &other), std::logic_error);
    // This one begins below and ends at 0x10007FF, inside the first claim.
    EXPECT_THROW(space.claim(0xFFF800, 0x1000, &other), std::logic_error);
    // Starting exactly where the first claim ends is no overlap.
    space.claim(0x1001000, 0x1000, &other);
    // This local device dies before the fixture's destructor runs, and that destructor releases
    // only the fixture's own device.
    space.releaseAll(&other);
}

TEST_F(MmioSpaceTest, AnAccessPastTheMappingStopsTheMachine) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = 0xFE000000;
    auto* base = static_cast<volatile UCHAR*>(StorPortGetDeviceBase(nullptr, PCIBus, 0, pa, 0x10, 0));
    // The mapping is 0x10 bytes long, so offset 0x10 is the first byte beyond it. Inside the
    // mapping an unclaimed read would merely give all ones.
    EXPECT_FALSE(machine.runGuarded([&] { READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x10)); }));
    ASSERT_FALSE(machine.violations().empty());
    EXPECT_EQ(machine.violations().front().kind, "mmio");
    machine.clearViolations();
    StorPortFreeDeviceBase(nullptr, const_cast<UCHAR*>(base));
}

// The process's current address-space size, from the kernel's own accounting.
uint64_t addressSpaceBytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    uint64_t kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The number is in kB; strtoull skips the blanks before it and stops at the unit.
        if (std::strncmp(line, "VmSize:", 7) == 0) kib = std::strtoull(line + 7, nullptr, 10);
    }
    std::fclose(f);
    return kib << 10;
}

// A host that caps the address space (valgrind, a ulimit) still gets a register window, a
// smaller one; when not even the smallest fits, the error says so. Runs in a fresh child so
// the window is reserved under the cap rather than inherited.
TEST(MmioSpaceWindow, AnAddressSpaceCapShrinksTheWindowOrNamesTheFailure) {
    // This style runs the test binary again for the child instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each failed step leaves with its own exit code, 10 to 15, so the reported status tells which
    // one it was.
    EXPECT_EXIT(
        {
            auto cap = [](uint64_t headroom) {
                rlimit limit{};
                getrlimit(RLIMIT_AS, &limit);
                // The cap is relative to what the process already uses. Only the soft limit moves,
                // so the later call can raise it from 256 MiB to 3 GiB of headroom without
                // privileges.
                limit.rlim_cur = addressSpaceBytes() + headroom;
                if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(10);
            };
            cap(uint64_t{256} << 20);
            try {
                // This must throw under the small cap, and the failure must not stick: the next
                // call, under the larger cap, has to succeed.
                hbxos::MmioSpace::instance();
                std::_Exit(11);
            } catch (const std::runtime_error& e) {
                if (std::strstr(e.what(), "cannot reserve the register window") == nullptr) std::_Exit(12);
            }
            cap(uint64_t{3} << 30);
            auto& space = hbxos::MmioSpace::instance();
            RecordingDevice device;
            space.claim(0xFE000000, 0x1000, &device);
            device.regs[0x10] = 0xA5A5;
            PHYSICAL_ADDRESS pa;
            pa.QuadPart = 0xFE000000;
            auto* base = static_cast<volatile UCHAR*>(StorPortGetDeviceBase(nullptr, PCIBus, 0, pa, 0x1000, 0));
            if (base == nullptr || !space.inWindow(base)) std::_Exit(13);
            if (space.inWindow(base + (uint64_t{2} << 30))) std::_Exit(14);  // not the full-size window
            if (READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x10)) != 0xA5A5) std::_Exit(15);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
