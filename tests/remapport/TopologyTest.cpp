// The bus driver's enumeration of the hierarchy behind the controller, against
// the fabric model: bus numbers, BARs, bridge windows, restore and retraining,
// a rescan, and the children it finds (template, ranges, ACPI addresses).
#include "RemapFixture.h"

namespace remaptest {
namespace {

using hbxhw::jox::FunctionKind;
using hbxhw::jox::JoxTopologyBuilder;
using hbxhw::pci::PciFunction;

// Each test follows the same order: makeController first, because the topology builder takes *jox,
// then the functions behind the controller, then start(), whose scan is what the expectations read
// back.
class TopologyTest : public RemapTest {};

TEST_F(TopologyTest, DriveBehindRootPortGetsBusOneTheFirstMegabyteAndAnNvmeChild) {
    makeController();
    JoxTopologyBuilder b(*jox);
    PciFunction& port = b.rootPort(1, 0);
    PciFunction& drive = b.endpointBelow(port, FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    // Offset 0x18 of a bridge holds the primary, secondary and subordinate bus numbers from the
    // low byte up. The mask drops the fourth byte, the latency timer, which is no bus number.
    EXPECT_EQ(port.read32(0x18) & 0xFFFFFF, 0x010100u) << "primary 0, secondary 1, subordinate 1";
    const uint64_t window = jox->config().bar1Address;
    EXPECT_EQ(drive.barAddress(0), window);
    // A bridge's memory base and limit registers keep address bits 31 to 20 in their bits 15 to 4.
    // A window at 0xA0000000 would give 0xA000. Equal base and limit mean a window of exactly 1
    // MiB, the smallest a bridge can forward.
    uint16_t mb = static_cast<uint16_t>((window >> 16) & 0xFFF0);
    EXPECT_EQ(port.read32(0x20), static_cast<uint32_t>(mb) | static_cast<uint32_t>(mb) << 16);
    EXPECT_EQ(drive.read16(0x04) & 0x6, 0x6) << "memory space and bus master";
    ChildSlot& s = slot(2);
    EXPECT_TRUE(s.enabled && s.found);
    EXPECT_EQ(s.kind, ChildKindNvme);
    EXPECT_EQ(s.attachment, ChildAttachmentOther);
    // Device 1 function 0 is 1 << 3 = 0x08 in bits 16 to 23, and the bus, here 0, starts at bit
    // 24. Bit 31 is set for a drive behind a bridge; the root-bus SATA controller further down has
    // it clear.
    EXPECT_EQ(s.acpiAddress, 0x8008FFFFu);
    EXPECT_EQ(s.registerRange.RangeStart.QuadPart, static_cast<LONGLONG>(window));
    EXPECT_EQ(s.registerRange.RangeLength, 16u << 10);
    EXPECT_EQ(s.interruptMode, ChildInterruptMsix);
    EXPECT_EQ(s.linkSpeedCode, 5u) << "Gen4";
    EXPECT_EQ(s.linkWidthCode, 4u) << "x4";
    ASSERT_EQ(ChildDoubles::get().arguments, std::vector<std::string>{"2"});
    EXPECT_EQ(s.portConfig.NumberOfAccessRanges, 2u) << "registers, then the MSI-X table";
    EXPECT_EQ(s.portConfig.NumberOfBuses, 1);
    EXPECT_EQ(s.portConfig.RequestedDumpBufferSize, 4096u);
    EXPECT_EQ(config->NumberOfBuses, 16);
    // Each request's extension must hold the child's own part and the bus driver's part together,
    // so the reported size is the sum.
    EXPECT_EQ(config->SrbExtensionSize, kNvmeDoubleSrbExtension + sizeof(RemapPortSrbPart));
    EXPECT_EQ(config->RequestedDumpBufferSize, 4096u);
    // Children start at slot 2 in these tests, and the two slots before it must stay empty.
    EXPECT_FALSE(slot(0).assigned || slot(1).assigned);
}

TEST_F(TopologyTest, TwoRootPortsOfOneMegabyteEachGetWindowsThatDoNotOverlap) {
    makeController();
    JoxTopologyBuilder b(*jox);
    PciFunction& p1 = b.rootPort(1, 0);
    PciFunction& p2 = b.rootPort(1, 2);
    hbxhw::pci::FunctionSpec spec = hbxhw::jox::endpointSpec(FunctionKind::Nvme);
    // One BAR of 1 MiB fills a bridge's smallest window completely, so a second window placed even
    // slightly too low would collide with the first.
    spec.bars = {{1 << 20, true}};
    jox->domain(0).add(*p1.secondary(), 0, 0, spec);
    jox->domain(0).add(*p2.secondary(), 0, 0, spec);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    // Turns the register at 0x20 back into an address range. The limit's low 20 bits are implied
    // ones: 0xA010A010 reads as 0xA0100000 to 0xA01FFFFF.
    auto window = [](PciFunction& p) {
        uint32_t v = p.read32(0x20);
        return std::make_pair(uint64_t{v & 0xFFF0} << 16, (uint64_t{(v >> 16) & 0xFFF0} << 16) | 0xFFFFF);
    };
    auto [b1, l1] = window(p1);
    auto [b2, l2] = window(p2);
    EXPECT_EQ(l1 - b1 + 1, 1u << 20);
    EXPECT_EQ(l2 - b2 + 1, 1u << 20);
    // Either port may have the lower window; the test demands disjoint ranges, not an order.
    EXPECT_TRUE(l1 < b2 || l2 < b1) << std::hex << b1 << "-" << l1 << " " << b2 << "-" << l2;
    EXPECT_EQ(p2.read32(0x18) & 0xFFFFFF, 0x020200u);
}

TEST_F(TopologyTest, SwitchPortsAreNumberedBelowTheirUpstreamPortAndRaiseTheRootPortsSubordinate) {
    makeController();
    JoxTopologyBuilder b(*jox);
    PciFunction& port = b.rootPort(6, 0);
    PciFunction& up = b.switchBelow(port, 2);
    PciFunction& d0 = b.endpointBelow(b.downstreamPort(up, 0), FunctionKind::Nvme);
    PciFunction& d1 = b.endpointBelow(b.downstreamPort(up, 1), FunctionKind::Nvme);
    PciFunction& after = b.rootPort(7, 0);
    b.endpointBelow(after, FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    // Numbers are handed out depth first: 1 for the bus below the root port, 2 inside the switch,
    // 3 and 4 below its downstream ports. The root port's subordinate can be settled only after
    // the whole switch is scanned, since it must cover bus 4.
    EXPECT_EQ(port.read32(0x18) & 0xFFFFFF, 0x040100u) << "secondary 1, subordinate 4";
    EXPECT_EQ(up.read32(0x18) & 0xFFFFFF, 0x040201u);
    EXPECT_EQ(b.downstreamPort(up, 0).read32(0x18) & 0xFFFFFF, 0x030302u);
    EXPECT_EQ(b.downstreamPort(up, 1).read32(0x18) & 0xFFFFFF, 0x040402u);
    EXPECT_EQ(after.read32(0x18) & 0xFFFFFF, 0x050500u) << "the next root port continues after the switch";
    // Looking up each drive's BAR address must lead back to that same drive, so the two BARs can
    // neither coincide nor lie outside the bridge windows above them.
    EXPECT_EQ(jox->domain(0).decoder(d0.barAddress(0)), &d0);
    EXPECT_EQ(jox->domain(0).decoder(d1.barAddress(0)), &d1);
    EXPECT_TRUE(slot(2).found && slot(3).found && slot(4).found);
    // A drive's ACPI address names the bridge directly above it: downstream port 2:0.0.
    EXPECT_EQ(slot(2).acpiAddress, 0x8200FFFFu);
    EXPECT_EQ(slot(3).acpiAddress, 0x8208FFFFu) << "downstream port 2:1.0";
}

TEST_F(TopologyTest, SixtyFourBitBarAboveFourGigabytesIsWrittenWholeAlsoAfterARestore) {
    hbxhw::jox::JoxConfig c;
    c.bar1Address = 0x2000000000ull;
    makeController(c);
    JoxTopologyBuilder b(*jox);
    // The drive sits directly on the root bus because the bridge window at 0x20 describes 32-bit
    // addresses and could not cover a BAR at 0x2000000000.
    PciFunction& drive = b.endpoint(b.rootBus(), 2, 0, FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    EXPECT_EQ(drive.barAddress(0), 0x2000000000ull);
    // Offset 0x14 is the upper half of the 64-bit BAR: 0x2000000000 >> 32 is 0x20. The lower half
    // carries no address bits here, so losing the upper write would leave the BAR at 0.
    EXPECT_EQ(drive.read32(0x14), 0x20u);
    drive.reset();
    // Proves the reset really cleared the BAR, so the matching address below can come only from
    // the restore.
    EXPECT_EQ(drive.barAddress(0), 0u);
    ASSERT_TRUE(slot(2).pciFunction->restoreIfReset(port()->controllerDeviceId));
    EXPECT_EQ(drive.barAddress(0), 0x2000000000ull);
    EXPECT_EQ(drive.read16(0x04) & 0x6, 0x6);
    EXPECT_FALSE(slot(2).pciFunction->restoreIfReset(port()->controllerDeviceId)) << "nothing to restore";
}

TEST_F(TopologyTest, FunctionThatReadsAllOnesAfterAResetIsLeftAlone) {
    makeController();
    JoxTopologyBuilder b(*jox);
    PciFunction& drive = b.endpointBelow(b.rootPort(1, 0), FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    drive.reset();
    drive.setPresent(false);
    // Both entry points are tried on the absent function: the unconditional restore and the one
    // that first looks for a reset. The second must also report that it restored nothing.
    slot(2).pciFunction->restoreConfiguration(port()->controllerDeviceId);
    EXPECT_FALSE(slot(2).pciFunction->restoreIfReset(port()->controllerDeviceId));
    drive.setPresent(true);
    EXPECT_EQ(drive.barAddress(0), 0u) << "nothing was written while it was gone";
    EXPECT_EQ(drive.read16(0x04), 0u);
}

TEST_F(TopologyTest, RetrainingToTheCurrentSpeedIsANoOpAndAStuckLinkGetsItsFormerTargetBack) {
    makeController();
    JoxTopologyBuilder b(*jox);
    PciFunction& rp = b.rootPort(1, 0);
    b.endpointBelow(rp, FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    ::PciFunction* f = slot(2).pciFunction;
    // Offsets from the PCI Express capability: 0x10 is link control, 0x12 link status with the
    // current speed in its low four bits, and 0x30 link control 2 with the target speed in its low
    // four bits.
    const uint32_t c = hbxhw::pci::PciFunction::kPcieCapability;
    uint64_t trainings = rp.link().trainings;
    EXPECT_TRUE(f->retrainUpstreamLink(4));
    // The link already runs at speed 4, so the call succeeds without a new training, which would
    // interrupt traffic for nothing.
    EXPECT_EQ(rp.link().trainings, trainings);
    EXPECT_EQ(rp.read16(c + 0x30) & 0xF, 4u);
    EXPECT_TRUE(f->retrainUpstreamLink(2));
    machine.advance(1000);
    EXPECT_EQ(rp.read16(c + 0x12) & 0xF, 2u) << "the link now runs at 5 GT/s";
    // A link that keeps training: the former speed becomes the target again.
    rp.link().stallTraining = true;
    // Bit 5 of link control starts a retraining. With the stall set it never finishes, so the
    // driver finds the link already busy when it is asked for speed 3.
    rp.write16(c + 0x10, static_cast<uint16_t>(rp.read16(c + 0x10) | 0x20));
    EXPECT_FALSE(f->retrainUpstreamLink(3));
    // The target must be 2, left by the successful retraining above, and not the 3 that was just
    // refused.
    EXPECT_EQ(rp.read16(c + 0x30) & 0xF, 2u);
}

TEST_F(TopologyTest, StuckCommonClockRetrainTimesOutAndTheScanGoesOn) {
    makeController();
    JoxTopologyBuilder b(*jox);
    PciFunction& rp1 = b.rootPort(1, 0);
    b.endpointBelow(rp1, FunctionKind::Nvme);
    rp1.link().stallTraining = true;  // the drive was pulled: the link never trains again
    b.endpointBelow(b.rootPort(1, 2), FunctionKind::Nvme);
    // The wait for the stuck link has to be bounded; otherwise start() would never return.
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    EXPECT_TRUE(slot(2).found);
    EXPECT_TRUE(slot(3).found) << "the scan went on past the stuck link";
}

TEST_F(TopologyTest, RescanAfterPowerUpWritesTheSameValues) {
    makeController();
    hbxhw::jox::buildDefaultTopology(*jox);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    // Reads the live registers on each call, so the same lambda serves before and after the power
    // loss. On bridges the list takes in the bus numbers at 0x18 and the memory window at 0x20; on
    // endpoints those offsets are BARs.
    auto snapshot = [&] {
        std::vector<uint32_t> regs;
        jox->domain(0).forEach([&](PciFunction& f) {
            for (uint32_t r : {0x04u, 0x10u, 0x14u, 0x18u, 0x1Cu, 0x20u, 0x24u, 0x24u}) regs.push_back(f.read32(r));
        });
        return regs;
    };
    auto before = snapshot();
    // Power lost: every function forgets its configuration.
    jox->domain(0).forEach([](PciFunction& f) { f.reset(); });
    port()->rescanDomains();
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TopologyTest, DefaultMachineAsTheDriverLeftIt) {
    makeController();
    auto storage = hbxhw::jox::buildDefaultTopology(*jox);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    std::vector<ULONG> kinds;
    for (ULONG s = 0; s < kChildSlotCount; ++s)
        if (slot(s).found) kinds.push_back(slot(s).kind);
    // 0:1.0, 0:1.2, the switch's two drives, then the SATA controller at 0:23.0.
    EXPECT_EQ(kinds, (std::vector<ULONG>{3, 3, 3, 3, 2}));
    auto tree = hbxhw::jox::describeTopology(*jox);
    // An ASSERT, because tree.back() below needs a tree that is not empty.
    ASSERT_EQ(tree.size(), 13u);
    unsigned drives = 0;
    for (const auto& e : tree) {
        // Class 1 with subclass 8 is non-volatile memory storage, so the SATA controller is not
        // counted among the drives.
        if (e.baseClass == 1 && e.subclass == 8) {
            ++drives;
            EXPECT_NE(e.bar[0], 0u);
            EXPECT_GE(e.bus, 1u);
        }
    }
    EXPECT_EQ(drives, 4u);
    EXPECT_EQ(tree.back().baseClass, 2) << "the network function behind 0:28.0";
    EXPECT_EQ(tree.back().depth, 1u);
}

TEST_F(TopologyTest, SataOnTheRootBusRaidClassAndNonStorageFunctions) {
    makeController();
    JoxTopologyBuilder b(*jox);
    PciFunction& sata = b.endpoint(b.rootBus(), 23, 0, FunctionKind::Ahci);
    b.endpointBelow(b.rootPort(1, 0), FunctionKind::RaidClass);
    b.endpointBelow(b.rootPort(28, 0), FunctionKind::NonStorage);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    // Slots follow the scan order of the root bus: 0:1.0 first, then 0:23.0.
    ChildSlot& raid = slot(2);
    ChildSlot& ahci = slot(3);
    EXPECT_EQ(raid.kind, ChildKindNvme) << "a RAID-class function is driven by the NVMe child";
    EXPECT_EQ(ahci.kind, ChildKindAhci);
    EXPECT_EQ(ahci.attachment, ChildAttachmentRootBusSata);
    // Device 23 function 0 is 23 * 8 = 184 = 0xB8 in bits 16 to 23. The controller is addressed by
    // its own position, not by a bridge's.
    EXPECT_EQ(ahci.acpiAddress, 0x00B8FFF0u);
    // An AHCI controller keeps its registers behind BAR 5, unlike NVMe, which uses BAR 0.
    EXPECT_EQ(ahci.registerRange.RangeStart.QuadPart, static_cast<LONGLONG>(sata.barAddress(5)));
    EXPECT_EQ(ahci.registerRange.RangeLength, 8u << 10);
    EXPECT_EQ(ahci.interruptMode, ChildInterruptMsi);
    // The dword at the MSI capability + 4 is the message address; on x86, interrupt messages go to
    // the 0xFEE00000 range.
    EXPECT_EQ(sata.read32(hbxhw::pci::PciFunction::kMsiCapability + 4), 0xFEE01000u);
    EXPECT_EQ(ahci.hwInitializationData.DeviceExtensionSize, kAhciDoubleExtension);
    EXPECT_FALSE(slot(4).assigned) << "the network function gets no child";
}

TEST_F(TopologyTest, MarkMemoryPassTouchesNoHardware) {
    makeController();
    hbxhw::jox::buildDefaultTopology(*jox);
    // Taken after the machine is built, so that variable writes made during setup do not count
    // against the pass.
    uint64_t writes = hbxos::Firmware::current().variableWrites();
    ASSERT_EQ(start(3), SP_RETURN_FOUND);
    EXPECT_EQ(jox->barAccesses(), 0u);
    EXPECT_EQ(hbxos::Firmware::current().variableWrites(), writes);
    EXPECT_TRUE(ChildDoubles::get().calls.empty());
}

TEST_F(TopologyTest, SelectorThreeGivesTwoDomainsThatShareTheSlots) {
    hbxhw::jox::JoxConfig c;
    c.selector = 3;
    c.firstBus1 = 0x01;
    c.lastBus1 = 0x0F;
    c.firstBus2 = 0x81;
    c.lastBus2 = 0x8F;
    // The first domain takes 16 MiB of BAR1 and the second begins right after it, which is where
    // the second drive's BAR is expected below.
    c.domain1MemoryBytes = 16 << 20;
    makeController(c);
    JoxTopologyBuilder first(*jox, 0), second(*jox, 1);
    PciFunction& a = first.endpointBelow(first.rootPort(1, 0), FunctionKind::Nvme);
    PciFunction& z = second.endpointBelow(second.rootPort(1, 0), FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    EXPECT_EQ(slot(2).pciFunction->read16(2), a.read16(2));
    EXPECT_EQ(slot(2).registerRange.RangeStart.QuadPart, static_cast<LONGLONG>(a.barAddress(0)));
    EXPECT_EQ(slot(3).registerRange.RangeStart.QuadPart, static_cast<LONGLONG>(z.barAddress(0)));
    EXPECT_EQ(a.barAddress(0), jox->config().bar1Address);
    EXPECT_EQ(z.barAddress(0), jox->config().bar1Address + (16 << 20));
    // The low seven bits of bus 128 are 0, so the value differs from that of bridge 0:1.0,
    // 0x8008FFFF, in bit 15 alone.
    EXPECT_EQ(slot(3).acpiAddress, 0x80087FFFu) << "bridge 128:1.0";
    EXPECT_EQ(jox->domain(1).route(0x81, 0, 0), &z);
}

TEST_F(TopologyTest, ControllerWindowBytesThatReachPastTheBarsAreClamped) {
    hbxhw::jox::JoxConfig c;
    c.selector = 3;
    c.firstBus1 = 0x20;
    // A last bus of 0x10 below a first bus of 0x20 leaves no bus to hand out, so the window's
    // length must become 0 rather than wrap to a huge number.
    c.lastBus1 = 0x10;                   // last below first
    c.domain1MemoryBytes = 0xFFFFFFFF;   // past BAR1
    c.bar0Size = 8 << 20;
    makeController(c);
    JoxTopologyBuilder first(*jox, 0);
    first.endpoint(first.rootBus(), 0, 0, FunctionKind::Nvme);
    first.endpointBelow(first.rootPort(1, 0), FunctionKind::Nvme);
    // The baseline for the last check: a window reaching past a BAR would show up as reads no
    // device claims.
    uint64_t unclaimed = hbxos::MmioSpace::instance().unclaimedReads();
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    EXPECT_EQ(port()->domains[0].busWindow.length, 0u);
    EXPECT_LE(port()->domains[0].memoryWindow.physical + port()->domains[0].memoryWindow.length,
              jox->config().bar1Address + jox->config().bar1Size);
    EXPECT_TRUE(slot(2).found) << "the root-bus drive still works";
    // A drive on the root bus needs no bus number of its own, but one behind a root port can be
    // reached only after the port is given a secondary bus.
    EXPECT_FALSE(slot(3).assigned) << "no bus number for the root port";
    EXPECT_EQ(hbxos::MmioSpace::instance().unclaimedReads(), unclaimed) << "nothing read outside the BARs";
}

}  // namespace
}  // namespace remaptest
