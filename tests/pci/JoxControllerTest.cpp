// The JOX controller model: its configuration registers, the configuration
// window of BAR0 for each restriction selector, BAR1 reaching the functions'
// BARs, and message writes turned into controller messages or machine faults.
#include <gtest/gtest.h>

#include "hw/jox/JoxTopology.h"
#include "nt/hal.h"
#include "os/MachineFixture.h"

namespace {

using namespace hbxhw::jox;
using hbxhw::pci::PciFunction;

// Each test builds its own JoxController, hangs functions below it and checks what crosses it in
// either direction. Going down, an offset in the configuration window picks a domain and bus, and
// a BAR1 access reaches a drive once the drive's BAR, the port's window and both command registers
// are programmed. Going up, a drive's message write either calls onMessage with a number or stops
// the machine that the fixture supplies.
class JoxControllerTest : public MachineTest {};

TEST_F(JoxControllerTest, ConfigurationRegistersCarryTheDescription) {
    JoxConfig config;
    config.selector = 3;
    config.firstBus1 = 0x10;
    config.lastBus1 = 0x1F;
    config.firstBus2 = 0x90;
    config.lastBus2 = 0x9F;
    config.domain1MemoryBytes = 16 << 20;
    config.msixVectors = 32;
    JoxController jox(config);
    PciFunction& f = jox.function();
    EXPECT_EQ(f.read16(0), kMakerVendorId);
    EXPECT_EQ(f.read32(0x40) & 1, 1u);
    EXPECT_EQ((f.read32(0x44) >> 8) & 3, 3u);
    EXPECT_EQ(f.read8(0xC8), 0x10);
    EXPECT_EQ(f.read8(0xC9), 0x1F);
    EXPECT_EQ(f.read8(0xCC), 0x90);
    EXPECT_EQ(f.read8(0xCD), 0x9F);
    EXPECT_EQ(f.read32(0xD0), 16u << 20);
    // The table size field holds the count minus one, so 32 vectors read back as 31.
    EXPECT_EQ((f.read16(PciFunction::kMsixCapability + 2) & 0x7FF) + 1, 32u);
    unsigned d;
    uint8_t bus;
    // With selector 3, megabytes 0 and 1 are the two root buses, then come the 16 buses of each
    // configured range. Megabyte 17 gives 0x10 + (17 - 2) = 0x1F, and 18 starts the second range
    // at 0x90.
    struct Case {
        uint64_t mb;
        bool ok;
        unsigned domain;
        uint8_t bus;
    } cases[] = {{0, true, 0, 0}, {1, true, 1, 128}, {2, true, 0, 0x10}, {17, true, 0, 0x1F},
                 {18, true, 1, 0x90}, {33, true, 1, 0x9F}, {34, false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mb);
        ASSERT_EQ(jox.configTarget(c.mb << 20, &d, &bus), c.ok);
        // The outputs are compared only for an accepted offset, as d and bus have no initial
        // value.
        if (c.ok) {
            EXPECT_EQ(d, c.domain);
            EXPECT_EQ(bus, c.bus);
        }
    }
}

TEST_F(JoxControllerTest, WindowsReachTheHierarchyThroughTheRegisterRoutines) {
    JoxController jox;
    jox.attach();
    JoxTopologyBuilder b(jox);
    PciFunction& port = b.rootPort(1, 0);
    PciFunction& drive = b.endpointBelow(port, FunctionKind::Nvme);
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONGLONG>(jox.config().bar0Address);
    auto* cfg = static_cast<volatile UCHAR*>(StorPortGetDeviceBase(nullptr, PCIBus, 0, pa, 4 << 20, 0));
    auto reg32 = [&](uint64_t offset) { return reinterpret_cast<volatile ULONG*>(cfg + offset); };
    // An offset is bus << 20, device * 8 + function << 12, then the register, so device 1 starts
    // at 0x8000.
    EXPECT_EQ(READ_REGISTER_ULONG(reg32((1 * 8 + 0) << 12)) & 0xFFFF, kMakerVendorId) << "root port 0:1.0";
    // Bus 1 is reachable only after this write, so it has to come before the drive is read.
    WRITE_REGISTER_ULONG(reg32((8 << 12) + 0x18), 0x00010100);  // secondary = subordinate = 1
    EXPECT_EQ(READ_REGISTER_ULONG(reg32(1 << 20)) & 0xFFFF, 0x1E0Fu) << "the drive at bus 1 in the second MB";
    EXPECT_EQ(READ_REGISTER_ULONG(reg32((1 << 20) + (1 << 12))), 0xFFFFFFFFu) << "device 1 does not exist";

    drive.write32(0x10, static_cast<uint32_t>(jox.config().bar1Address));
    drive.write32(0x14, 0);
    drive.write16(0x04, 0x0006);
    // Low half is the base, high half the limit: 0xC0000000 to 0xC00FFFFF. This literal must keep
    // covering the default bar1Address.
    port.write32(0x20, 0xC000C000);
    port.write16(0x04, 0x0006);
    pa.QuadPart = static_cast<LONGLONG>(jox.config().bar1Address);
    auto* mem = static_cast<volatile UCHAR*>(StorPortGetDeviceBase(nullptr, PCIBus, 0, pa, 0x4000, 0));
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(mem + 0x2000), 0xFEE05000);  // MSI-X entry 0
    EXPECT_EQ(drive.msixEntryAddress(0), 0xFEE05000u);
    StorPortFreeDeviceBase(nullptr, const_cast<UCHAR*>(mem));
    StorPortFreeDeviceBase(nullptr, const_cast<UCHAR*>(cfg));
}

TEST_F(JoxControllerTest, ChildMessagesBecomeControllerMessagesOrStopTheMachine) {
    JoxController jox;
    std::vector<unsigned> raised;
    jox.onMessage = [&](unsigned n) { raised.push_back(n); };
    JoxTopologyBuilder b(jox);
    PciFunction& drive = b.endpoint(b.rootBus(), 3, 0, FunctionKind::Nvme, {0, 0, 0, 4, 4, 4});
    drive.write16(0x04, 0x0006);
    drive.write32(0x10, 0xC0000000);
    drive.write32(0x14, 0);
    drive.write16(PciFunction::kMsixCapability + 2, 0x8000);
    // The message data is never written, so the 7 comes from the address: (0xFEE07000 -
    // 0xFEE00000) >> 12.
    drive.mmioWrite(0xC0002000, 4, 0xFEE07000);
    // Clearing the entry's vector control unmasks it.
    drive.mmioWrite(0xC000200C, 4, 0);
    drive.raiseInterrupt(0);
    ASSERT_EQ(raised, std::vector<unsigned>{7});
    EXPECT_EQ(jox.messages(7), 1u);
    for (uint64_t bad : {uint64_t{0}, uint64_t{0xFEE40000} /* vector 64 */, uint64_t{0xFEC07000}}) {
        // Entries are 16 bytes apart, so this is entry 1, and entry 0 keeps its good address.
        drive.mmioWrite(0xC0002010, 4, static_cast<uint32_t>(bad));
        drive.mmioWrite(0xC000201C, 4, 0);
        drive.raiseInterrupt(1);
        EXPECT_TRUE(machine.stopped()) << std::hex << bad;
        EXPECT_NE(jox.lastFault().find("not a controller vector"), std::string::npos);
        // Without this, the next address would find the machine already stopped and prove nothing.
        machine.clearViolations();
    }
    EXPECT_EQ(jox.faults(), 3u);
    EXPECT_EQ(raised.size(), 1u);
}

TEST_F(JoxControllerTest, DefaultTopologyHasEveryKindOfFunction) {
    JoxController jox;
    auto functions = buildDefaultTopology(jox);
    ASSERT_EQ(functions.size(), 5u);
    EXPECT_EQ(functions[0].kind, FunctionKind::Ahci);
    EXPECT_EQ(functions[0].function->read8(0x0A), 0x06);
    EXPECT_EQ(jox.domain(0).root().find(23, 0), functions[0].function);
    unsigned all = 0;
    jox.domain(0).forEach([&](PciFunction&) { ++all; });
    // The walk counts bridges too: 4 + 3 + 5 + 1 = 13.
    EXPECT_EQ(all, 13u) << "4 root ports, a switch of 3 ports, 5 storage functions, 1 network function";
}

}  // namespace
