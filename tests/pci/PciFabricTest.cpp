// The PCI Express fabric model against the rules of the PCI and PCI Express
// base specifications: BAR sizing, bridge routing of configuration and memory
// requests, power states, function reset, message generation and link training.
#include <gtest/gtest.h>

#include "hw/jox/JoxTopology.h"
#include "hw/pci/PciFabric.h"
#include "os/MachineFixture.h"

namespace {

using namespace hbxhw::pci;
using hbxhw::jox::endpointSpec;
using hbxhw::jox::FunctionKind;
using hbxhw::jox::rootPortSpec;
using hbxhw::jox::switchPortSpec;

// Tests add functions to one PciFabric, program them through their registers as enumeration
// software would, then route requests or raise interrupts and look at the result. The fixture
// stores what the fabric hands to onMessage as address and data pairs in sending order, so the
// length of that list tells a sent message from a held or dropped one. Order matters throughout:
// bus numbers come before routing, and BARs, bridge windows and command bits before memory access.
// Link training moves only with the machine's virtual clock.
struct Message {
    uint64_t address;
    uint32_t data;
};

// GoogleTest constructs a new fixture for each test, so the fabric and the message list start out
// empty.
class PciFabricTest : public MachineTest {
protected:
    PciFabricTest() {
        // The sending function is discarded, so tests identify a message by its address and data
        // alone.
        fabric.onMessage = [this](uint64_t a, uint32_t d, PciFunction&) { messages.push_back({a, d}); };
    }
    // Sizes a BAR the way enumeration software does and returns the read-back.
    static uint32_t sizeBar(PciFunction& f, unsigned reg) {
        // reg counts 32-bit registers, not BARs, so a 64-bit BAR needs two calls. Address bits
        // below the BAR's size stay zero when all ones are written, and the old value goes back
        // afterwards.
        uint32_t saved = f.read32(0x10 + 4 * reg);
        f.write32(0x10 + 4 * reg, 0xFFFFFFFF);
        uint32_t mask = f.read32(0x10 + 4 * reg);
        f.write32(0x10 + 4 * reg, saved);
        return mask;
    }
    PciFabric fabric;
    std::vector<Message> messages;
};

TEST_F(PciFabricTest, BarsSizeByTheirAddressMaskIn32And64BitForms) {
    FunctionSpec spec = endpointSpec(FunctionKind::NonStorage);  // BAR0 64 KB 64-bit, BAR2 16 KB 64-bit
    // These four entries fill five registers: the 64-bit BAR takes registers 1 and 2, the empty
    // one takes 3, and the 1 MB BAR lands in register 4.
    spec.bars = {{4096, false}, {1ull << 33, true}, {0, false}, {1 << 20, false}};
    PciFunction& f = fabric.add(fabric.root(), 2, 0, spec);
    EXPECT_EQ(sizeBar(f, 0), 0xFFFFF000u);
    EXPECT_EQ(sizeBar(f, 1), 0x00000004u);  // 8 GB: no low address bits, 64-bit type
    // 8 GB is 1 << 33, so bit 33 is the lowest address bit, which is bit 1 of the high half.
    EXPECT_EQ(sizeBar(f, 2), 0xFFFFFFFEu);  // high half of the 8 GB BAR
    EXPECT_EQ(sizeBar(f, 3), 0u);           // unimplemented register
    EXPECT_EQ(sizeBar(f, 4), 0xFFF00000u);
    f.write32(0x14, 0);
    f.write32(0x18, 0x4);  // 0x4_0000_0000
    EXPECT_EQ(f.barAddress(1), 0x400000000ull);
    EXPECT_EQ(f.read32(0x30), 0u) << "no expansion ROM";
}

TEST_F(PciFabricTest, AbsentFunctionsReadAllOnesAndReadOnlyFieldsIgnoreWrites) {
    PciFunction& f = fabric.add(fabric.root(), 3, 0, endpointSpec(FunctionKind::Nvme));
    EXPECT_EQ(fabric.configRead(0, 4, 0, 0, 4), 0xFFFFFFFFu);
    EXPECT_EQ(fabric.configRead(0, 3, 1, 0, 2), 0xFFFFu);
    f.write32(0x00, 0x12345678);
    EXPECT_EQ(f.read16(0), 0x1E0Fu);
    f.write16(0x04, 0xFFFF);
    // Only bits 0, 1, 2, 6, 8 and 10 of the command register accept a write.
    EXPECT_EQ(f.read16(0x04), 0x0547u);
    f.setPresent(false);
    EXPECT_EQ(fabric.configRead(0, 3, 0, 0x08, 4), 0xFFFFFFFFu);
    // Reading the function directly gives all ones too, so absence does not depend on routing.
    EXPECT_EQ(f.read16(0x04), 0xFFFFu);
}

TEST_F(PciFabricTest, ConfigurationAndMemoryRequestsPassOnlyThroughProgrammedBridges) {
    PciFunction& port = fabric.add(fabric.root(), 1, 0, rootPortSpec());
    PciFunction& up = fabric.add(*port.secondary(), 0, 0, switchPortSpec(true));
    PciFunction& down = fabric.add(*up.secondary(), 2, 0, switchPortSpec(false));
    PciFunction& drive = fabric.add(*down.secondary(), 0, 0, endpointSpec(FunctionKind::Nvme));
    EXPECT_EQ(fabric.route(3, 0, 0), nullptr) << "no bus numbers yet";
    // Each bridge's range must include the buses below it. Bus 3 passes 1 to 3 here, 2 to 3 at the
    // upstream port and 3 to 3 at the downstream port.
    port.write32(0x18, 0x00030100);  // primary 0, secondary 1, subordinate 3
    up.write32(0x18, 0x00030201);
    down.write32(0x18, 0x00030302);
    EXPECT_EQ(fabric.route(3, 0, 0), &drive);
    EXPECT_EQ(fabric.route(2, 2, 0), &down);
    EXPECT_EQ(fabric.route(3, 1, 0), nullptr) << "only device 0 below a downstream port";
    EXPECT_EQ(fabric.configRead(3, 0, 0, 0x0A, 2), 0x0108u);

    drive.write32(0x10, 0xE0100000);
    drive.write32(0x14, 0);
    drive.write16(0x04, 0x0006);
    EXPECT_EQ(fabric.mmioRead(0xE0100000, 4), 0xFFFFFFFFu) << "the bridges' windows are closed";
    for (PciFunction* b : {&port, &up, &down}) {
        // The limit covers its whole megabyte, so the window is 0xE0100000 to 0xE01FFFFF and
        // 0xE0200000 is the first address outside. A request crosses all three bridges, so each
        // needs the window and memory space enabled.
        b->write32(0x20, 0xE010E010);  // base = limit = the drive's megabyte
        b->write16(0x04, 0x0006);
    }
    EXPECT_EQ(fabric.decoder(0xE0100010), &drive);
    EXPECT_EQ(fabric.decoder(0xE0200000), nullptr);
    up.write16(0x04, 0x0004);  // memory space off in the middle
    EXPECT_EQ(fabric.decoder(0xE0100010), nullptr);
    up.write16(0x04, 0x0006);
    drive.write32(PciFunction::kPmCapability + 4, 0x3);  // D3hot
    EXPECT_EQ(drive.powerState(), 3u);
    EXPECT_EQ(fabric.decoder(0xE0100010), nullptr) << "D3hot decodes no memory";
    drive.write32(PciFunction::kPmCapability + 4, 0x0);
    EXPECT_EQ(fabric.decoder(0xE0100010), &drive) << "No_Soft_Reset keeps the BARs";

    // This comes last because the reset clears the command register and the BAR, undoing the setup
    // above.
    drive.write16(PciFunction::kPcieCapability + 0x08, 0x8000);  // initiate function-level reset
    EXPECT_EQ(drive.read16(0x04), 0u);
    EXPECT_EQ(drive.barAddress(0), 0u);
    EXPECT_EQ(drive.resets(), 1u);
}

TEST_F(PciFabricTest, MsixEntriesFunctionMaskAndPendingBits) {
    PciFunction& f = fabric.add(fabric.root(), 5, 0, endpointSpec(FunctionKind::Nvme, {0, 0, 0, 4, 4, 4}));
    f.write32(0x10, 0xE0000000);
    f.write32(0x14, 0);
    f.write16(0x04, 0x0006);
    const uint32_t c = PciFunction::kMsixCapability;
    // The field is the count minus one: four entries read as 3.
    EXPECT_EQ(f.read16(c + 2) & 0x7FF, 3u);
    EXPECT_EQ(f.read32(c + 4), 0x2000u);
    f.write16(c + 2, 0xC000);  // enable with the function masked
    EXPECT_TRUE(f.msixEntryMasked(1)) << "entries come up masked";
    // Entry 1 starts at 0x2000 + 16, with address low, address high, data and vector control in
    // that order.
    f.mmioWrite(0xE0002010, 4, 0xFEE02000);
    f.mmioWrite(0xE0002014, 4, 0);
    f.mmioWrite(0xE0002018, 4, 0x55);
    f.mmioWrite(0xE000201C, 4, 0);  // unmask entry 1
    // The entry is unmasked but the function is not, so the message is kept as a pending bit.
    f.raiseInterrupt(1);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(f.msixPending(1));
    // The pending bits start at 0x3000, and entry 1 is bit 1, hence 0x2.
    EXPECT_EQ(f.mmioRead(0xE0003000, 8), 0x2u);
    f.write16(c + 2, 0x8000);  // function mask off: the pending message goes out
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].address, 0xFEE02000u);
    EXPECT_EQ(messages[0].data, 0x55u);
    f.raiseInterrupt(2);  // still masked
    EXPECT_EQ(messages.size(), 1u);
    f.write16(0x04, 0x0002);  // no bus mastering: no message write
    f.raiseInterrupt(1);
    EXPECT_EQ(messages.size(), 1u);
    // Only the raise without bus mastering counts as dropped; those held by a mask do not.
    EXPECT_EQ(f.droppedMessages(), 1u);
}

TEST_F(PciFabricTest, MsiPerVectorMaskingAndMultipleMessages) {
    FunctionSpec spec = endpointSpec(FunctionKind::Nvme);
    // With no MSI-X table the interrupts go out through MSI.
    spec.msix.tableSize = 0;
    PciFunction& f = fabric.add(fabric.root(), 6, 0, spec);
    f.write16(0x04, 0x0004);
    const uint32_t c = PciFunction::kMsiCapability;
    // Bits 1 to 3 hold the power of two: 5 means 32 vectors.
    EXPECT_EQ(f.read16(c + 2), 0x018Au) << "64-bit, per-vector masking, 32 vectors capable";
    f.write32(c + 4, 0xFEE03000);
    f.write32(c + 8, 0);
    // The vector number goes into the low bits of this value, so vector 1 sends 0x41. With four
    // vectors its low two bits must be clear.
    f.write16(c + 0x0C, 0x40);
    f.write16(c + 2, 0x0021);  // enable, 4 vectors
    f.write32(c + 0x10, 0x4);  // mask vector 2
    f.raiseInterrupt(1);
    f.raiseInterrupt(2);
    f.raiseInterrupt(7);  // beyond the enabled count
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, 0x41u);
    // The exact match also shows that vector 7 left no pending bit.
    EXPECT_EQ(f.read32(c + 0x14), 0x4u) << "pending bit of the masked vector";
    // Unmasking sends the pending message at once, without another raise.
    f.write32(c + 0x10, 0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].data, 0x42u);
}

TEST_F(PciFabricTest, LinkRetrainsToTheTargetSpeedOnTheVirtualClockAndCanStall) {
    PciFunction& port = fabric.add(fabric.root(), 1, 0, rootPortSpec(0x7A38, 4, 4));
    PciFunction& drive = fabric.add(*port.secondary(), 0, 0, endpointSpec(FunctionKind::Nvme, {0, 0, 0, 3, 4}));
    const uint32_t c = PciFunction::kPcieCapability;
    // Speed is in the low four bits and width above them. The port allows 4 and the drive 3, so
    // the link settles on 3.
    EXPECT_EQ(port.read16(c + 0x12) & 0x3FF, 0x43u) << "trained at Gen3 x4";
    EXPECT_EQ(drive.read16(c + 0x12) & 0xF, 3u);
    port.link().trainingTime100ns = 1000;  // 100 us
    port.write16(c + 0x30, 1);             // target 2.5 GT/s
    port.write16(c + 0x10, 0x20);          // retrain
    // Bit 11 is link training. It is still set because no virtual time has passed.
    EXPECT_TRUE(port.read16(c + 0x12) & 0x0800);
    EXPECT_EQ(port.read16(c + 0x10) & 0x20, 0u) << "retrain link reads 0";
    // The clock counts in 100 ns units, so this is exactly the training time set above.
    machine.advance(1000);
    EXPECT_FALSE(port.read16(c + 0x12) & 0x0800);
    EXPECT_EQ(drive.read16(c + 0x12) & 0xF, 1u);
    port.link().stallTraining = true;
    port.write16(c + 0x30, 3);
    port.write16(c + 0x10, 0x20);
    machine.advance(100000);
    EXPECT_TRUE(port.read16(c + 0x12) & 0x0800) << "a stalled link keeps training";
    // The stall is lifted so that the absent drive is the only thing left to keep the link
    // training.
    port.link().stallTraining = false;
    drive.setPresent(false);
    port.write16(c + 0x10, 0x20);
    machine.advance(100000);
    EXPECT_TRUE(port.read16(c + 0x12) & 0x0800) << "nothing below: training never ends";
}

TEST_F(PciFabricTest, ExtendedCapabilitiesChainAndTheirWritableFields) {
    PciFunction& f = fabric.add(fabric.root(), 7, 0, endpointSpec(FunctionKind::Nvme, {0, 0, 0x1122334455667788}));
    EXPECT_EQ(f.read32(0x100) & 0xFFFF, 0x3u);
    EXPECT_EQ(f.read32(0x104), 0x55667788u);
    // The top 12 bits of a capability header give the offset of the next: 0x100 leads to 0x110,
    // then 0x120.
    EXPECT_EQ(f.read32(0x100) >> 20, 0x110u);
    EXPECT_EQ(f.read32(0x110) & 0xFFFF, 0x18u);
    f.write32(0x114, 0xFFFFFFFF);
    // Each 16-bit half is a latency limit with 13 writable bits; its top three stay zero.
    EXPECT_EQ(f.read32(0x114), 0x1FFF1FFFu);
    EXPECT_EQ(f.read32(0x120) & 0xFFFF, 0x1Eu);
    f.write32(0x128, 0xFFFFFFFF);
    // Bits 4 to 7 and 26 to 28 do not accept writes.
    EXPECT_EQ(f.read32(0x128), 0xE3FFFF0Fu);
    const uint32_t c = PciFunction::kPcieCapability;
    f.write16(c + 0x28, 0x0400);  // LTR mechanism enable
    EXPECT_EQ(f.read16(c + 0x28) & 0x400, 0x400u);
    f.write16(c + 0x0A, 0x000F);  // device status is write-1-to-clear
    EXPECT_EQ(f.read16(c + 0x0A), 0u);
}

}  // namespace
