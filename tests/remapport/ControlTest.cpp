// Adapter and unit control: the order children are stopped and restarted in,
// the interrupt resource filter, unit power around the children, and the
// AHCI child's _DSM port addresses.
#include "RemapFixture.h"

#include <algorithm>

#include "nt/acpi.h"
#include "nt/srbpnp.h"
#include "platform/Pool.h"

namespace remaptest {
namespace {

using hbxhw::jox::FunctionKind;
using hbxhw::jox::JoxTopologyBuilder;

// Fixture for control calls on an adapter with NVMe doubles below it. The doubles log what reaches
// them in one shared ChildDoubles record, so a test clears that record before the step it wants to
// judge.
class ControlTest : public RemapTest {
protected:
    // The machine configuration passes through here so that a derived fixture can choose another
    // processor topology before the machine is used.
    explicit ControlTest(hbxos::MachineConfig c = {}) : RemapTest(std::move(c)) {}
    // Builds one root port per child, eight functions to a device: f = 0 sits below device 1
    // function 0, f = 8 would sit below device 2 function 0. The ASSERT leaves only this helper
    // when the start fails, not the test that called it.
    void children(unsigned count) {
        makeController();
        JoxTopologyBuilder b(*jox);
        for (unsigned f = 0; f < count; ++f) b.endpointBelow(b.rootPort(1 + f / 8, f % 8), FunctionKind::Nvme);
        ASSERT_EQ(start(), SP_RETURN_FOUND);
        // Starting the adapter may call into the children too; those calls must not count in what
        // a test reads afterwards.
        ChildDoubles::get().calls.clear();
    }
    // Picks the calls logged under one name and keeps their sequence, so comparing the result
    // checks both which children were called and in what order.
    std::vector<ULONG> order(const std::string& what) {
        std::vector<ULONG> out;
        for (const auto& c : ChildDoubles::get().calls)
            if (c.what == what) out.push_back(c.child);
        return out;
    }
};

// Four children take the indexes 2 to 5. Stop must reach them as 5, 4, 3, 2 and restart as 2, 3,
// 4, 5, so the record is cleared between the two calls to keep the sequences apart.
TEST_F(ControlTest, StopGoesFromTheLastChildToTheFirstAndRestartTheOtherWay) {
    children(4);
    EXPECT_EQ(RemapPortAdapterControl(ext, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(order("adapter"), (std::vector<ULONG>{5, 4, 3, 2}));
    ChildDoubles::get().calls.clear();
    EXPECT_EQ(RemapPortAdapterControl(ext, ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(order("adapter"), (std::vector<ULONG>{2, 3, 4, 5}));
    ChildDoubles::get().calls.clear();
    // Control types the adapter does not handle are answered with a failure and are not passed on
    // to a child.
    for (auto type : {ScsiSetBootConfig, ScsiAdapterPower, ScsiAdapterControlMax})
        EXPECT_EQ(RemapPortAdapterControl(ext, type, nullptr), ScsiAdapterControlUnsuccessful);
    EXPECT_TRUE(ChildDoubles::get().calls.empty());
    // Laid out like StorPort's list of supported control types: the number of entries the caller
    // has room for, then one flag per type. The flags start as FALSE, so an entry found set was
    // set by the driver.
    struct {
        ULONG max;
        BOOLEAN types[16];
    } list{16, {}};
    ASSERT_EQ(RemapPortAdapterControl(ext, ScsiQuerySupportedControlTypes, &list), ScsiAdapterControlSuccess);
    std::vector<int> supported;
    for (int t = 0; t < 16; ++t)
        if (list.types[t]) supported.push_back(t);
    // The numbers are the control type values whose flags came back set; adding or dropping a
    // supported type in the driver changes this list.
    EXPECT_EQ(supported, (std::vector<int>{0, 1, 2, 4, 5, 12, 14}));
}

// Eight topology entries that differ only in their last two fields, which both run from 0 to 7.
// The resource filter tests count on this giving eight processors to spread messages over.
hbxos::MachineConfig eightGroups() {
    hbxos::MachineConfig c;
    for (uint32_t i = 0; i < 8; ++i) c.topology.push_back({0, 0, i, i});
    return c;
}

class ResourceFilterTest : public ControlTest {
protected:
    ResourceFilterTest() : ControlTest(eightGroups()) {}
};

// Messages 0 and 1 and those from 10 on keep the policy of all close processors, with no target
// mask. The eight between them, 2 to 9, each name one processor, as many as the machine has.
TEST_F(ResourceFilterTest, EightSingleProcessorGroupsAndThirtyTwoMessages) {
    children(1);
    const ULONG descriptors = 32;
    // The 8 bytes are the list's own header (version, revision, count) and 32 is the size of one
    // descriptor on a 64-bit system. 32 descriptors therefore need 8 + 1024 bytes after the offset
    // of List.
    std::vector<uint8_t> buffer(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) + 8 + descriptors * 32);
    auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(buffer.data());
    list->ListSize = static_cast<ULONG>(buffer.size());
    list->AlternativeLists = 1;
    list->List[0].Count = descriptors;
    for (ULONG i = 0; i < descriptors; ++i) {
        IO_RESOURCE_DESCRIPTOR& d = list->List[0].Descriptors[i];
        d.Type = CmResourceTypeInterrupt;
        d.Flags = CM_RESOURCE_INTERRUPT_MESSAGE;
        // Equal minimum and maximum vectors make each descriptor ask for a single message.
        d.u.Interrupt.MinimumVector = d.u.Interrupt.MaximumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
    }
    ASSERT_EQ(RemapPortAdapterControl(ext, ScsiAdapterFilterResourceRequirements, list), ScsiAdapterControlSuccess);
    KAFFINITY all = 0;
    for (ULONG i = 0; i < descriptors; ++i) {
        SCOPED_TRACE(i);
        const auto& in = list->List[0].Descriptors[i].u.Interrupt;
        if (i < 2 || i >= 10) {
            EXPECT_EQ(in.AffinityPolicy, IrqPolicyAllCloseProcessors);
            EXPECT_EQ(in.TargetedProcessors, 0u);
        } else {
            EXPECT_EQ(in.AffinityPolicy, IrqPolicySpecifiedProcessors);
            EXPECT_EQ(__builtin_popcountll(in.TargetedProcessors), 1);
            // Eight masks of one bit each can only add up to 0xFF if no two are the same, so the
            // sum checked after the loop also rules out a processor that was given two messages.
            all |= in.TargetedProcessors;
        }
    }
    EXPECT_EQ(all, 0xFFu) << "one message on each processor";
}

// ListSize tells the truth and has room for two descriptors, while the counts claim 1000 lists and
// 5000 descriptors. The filter has to let the size bound its walk, whatever the counts say.
TEST_F(ControlTest, ResourceListThatClaimsMoreThanItsSizeIsReadOnlyWithinIt) {
    children(1);
    std::vector<uint8_t> buffer(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) + 8 + 2 * 32);
    auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(buffer.data());
    list->ListSize = static_cast<ULONG>(buffer.size());
    list->AlternativeLists = 1000;
    list->List[0].Count = 5000;
    for (ULONG i = 0; i < 2; ++i) {
        IO_RESOURCE_DESCRIPTOR& d = list->List[0].Descriptors[i];
        d.Type = CmResourceTypeInterrupt;
        d.Flags = CM_RESOURCE_INTERRUPT_MESSAGE;
        d.u.Interrupt.MinimumVector = d.u.Interrupt.MaximumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
    }
    EXPECT_EQ(RemapPortAdapterControl(ext, ScsiAdapterFilterResourceRequirements, list), ScsiAdapterControlSuccess);
    // Descriptor 1 is the last that fits. Its changed policy shows that the filter still handles
    // the entries within the size instead of refusing the whole list.
    EXPECT_EQ(list->List[0].Descriptors[1].u.Interrupt.AffinityPolicy, IrqPolicyAllCloseProcessors);
}

// The spreading works in pool, not on the stack: without pool the list is
// left as the PnP manager made it and the filter says it did nothing.
TEST_F(ResourceFilterTest, WithoutPoolTheListIsLeftAsItCame) {
    children(1);
    const ULONG descriptors = 8;
    std::vector<uint8_t> buffer(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) + 8 + descriptors * 32);
    auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(buffer.data());
    list->ListSize = static_cast<ULONG>(buffer.size());
    list->AlternativeLists = 1;
    list->List[0].Count = descriptors;
    for (ULONG i = 0; i < descriptors; ++i) {
        IO_RESOURCE_DESCRIPTOR& d = list->List[0].Descriptors[i];
        d.Type = CmResourceTypeInterrupt;
        d.Flags = CM_RESOURCE_INTERRUPT_MESSAGE;
        d.u.Interrupt.MinimumVector = d.u.Interrupt.MaximumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
    }
    // A copy of every byte, taken before the call, so that a list changed halfway before the
    // allocation failed would show up too.
    const std::vector<uint8_t> before = buffer;
    // Makes pool allocations with this one tag fail, which leaves the driver's other allocations
    // working.
    machine.poolFaults().failTag = makePoolTag("Rdsp");
    EXPECT_EQ(RemapPortAdapterControl(ext, ScsiAdapterFilterResourceRequirements, list), ScsiAdapterControlUnsuccessful);
    EXPECT_EQ(buffer, before);
    // With the fault lifted the same list goes through again: the failed attempt must leave
    // nothing behind that stops a later one. Descriptor 2 is the first one that gets a processor
    // of its own.
    machine.poolFaults().failTag = 0;
    EXPECT_EQ(RemapPortAdapterControl(ext, ScsiAdapterFilterResourceRequirements, list), ScsiAdapterControlSuccess);
    EXPECT_EQ(list->List[0].Descriptors[2].u.Interrupt.AffinityPolicy, IrqPolicySpecifiedProcessors);
}

// A D3 for LUN 1 must only drop the power reference of LUN 0 on the same path, while the same
// request for LUN 0 is passed to the child.
TEST_F(ControlTest, UnitPowerOfAFurtherLunOnlyMovesLunZerosReference) {
    children(1);
    // After the type come port 0, address length 4, path 2, target 0 and LUN 1. Path 2 is the
    // index of the only child.
    STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 2, 0, 1, 0};
    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD3};
    EXPECT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess);
    ASSERT_EQ(upper->poFxCalls.size(), 1u);
    EXPECT_EQ(upper->poFxCalls[0].path, 2);
    EXPECT_EQ(upper->poFxCalls[0].lun, 0);
    EXPECT_FALSE(upper->poFxCalls[0].activate);
    EXPECT_TRUE(ChildDoubles::get().calls.empty()) << "never reaches the child";
    // The power structure holds a pointer to this address, so changing the LUN here is enough to
    // turn the next call into one for LUN 0.
    address.Lun = 0;
    EXPECT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess);
    auto calls = ChildDoubles::get().calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value, static_cast<ULONG>(ScsiUnitPower)) << "forwarded with path 0";
    // The path is replaced for the forwarded call in the caller's own structure, so the driver has
    // to restore it before it returns.
    EXPECT_EQ(address.Path, 2) << "the caller's address is put back";
}

// Called at the lower level, where waiting is allowed, so the whole way up is finished when the
// control call returns and the checks need no run of the machine.
TEST_F(ControlTest, UnitPowerD0OfARuntimeD3DrivePowersItAndRestoresItBeforeTheChildSeesIt) {
    children(1);
    // With these two fields set, a D3 for the unit also takes the PCI function and the root port
    // above it to D3, as the checks after the call show.
    slot(2).d3ColdRequest = 1;
    slot(2).started = 0;
    // Bus 1, device 0 is the drive; bus 0, device 1, function 0 is the root port that children()
    // made for the first child.
    hbxhw::pci::PciFunction* model = jox->domain(0).route(1, 0, 0);
    hbxhw::pci::PciFunction* rootPort = jox->domain(0).route(0, 1, 0);
    STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 2, 0, 0, 0};
    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD3};
    ASSERT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess);
    EXPECT_EQ(model->powerState(), 3u);
    EXPECT_EQ(rootPort->powerState(), 3u);
    // Read before the reset below wipes it; the bus driver has to write back this same address
    // from what it saved.
    uint64_t bar = model->barAddress(0);
    model->reset();  // D3cold: the drive lost everything
    power.PowerState = StorPowerDeviceD0;
    ASSERT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess);
    EXPECT_EQ(rootPort->powerState(), 0u);
    EXPECT_EQ(model->barAddress(0), bar);
    EXPECT_TRUE(model->msixEnabled());
    // The child's message 0 is the controller's message 1, so entry 0 must hold 0xFEE00000 | 1 <<
    // 12 = 0xFEE01000 again after the reset.
    EXPECT_EQ(model->msixEntryAddress(0), 0xFEE01000u);
}

// StorPort asks for a unit's D0 at DISPATCH_LEVEL, where the function's 10 ms
// of recovery from D3hot may not be stalled out: the answer comes at once with
// the drive's queue held, and the child hears of its D0 only once a work item
// has waited out the recovery and configured the function again. The machine's
// stall rule (bursts of short stalls included) would stop a wait in stalls.
TEST_F(ControlTest, UnitPowerD0AtDispatchLevelHoldsTheDriveUntilItsFunctionHasRecovered) {
    children(1);
    slot(2).d3ColdRequest = 1;
    slot(2).started = 0;
    hbxhw::pci::PciFunction* model = jox->domain(0).route(1, 0, 0);
    hbxhw::pci::PciFunction* rootPort = jox->domain(0).route(0, 1, 0);
    STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 2, 0, 0, 0};
    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD3};
    ASSERT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess);
    ASSERT_EQ(model->powerState(), 3u);
    const uint64_t bar = model->barAddress(0);
    model->reset();
    // The D3 above has already reached the child. Without this the single call expected at the end
    // would be counted together with it.
    ChildDoubles::get().calls.clear();

    power.PowerState = StorPowerDeviceD0;
    power.PowerAction = StorPowerActionSleep;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const int64_t asked = machine.now();
    EXPECT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess);
    KeLowerIrql(old);
    // The clock runs in units of 100 ns, so 10,000 is one millisecond.
    EXPECT_LT(machine.now() - asked, 10'000) << "answered without waiting a millisecond";
    // The extra parentheses are needed: the commas inside the braces of UnitKey would otherwise
    // split the macro's argument.
    EXPECT_TRUE((upper->units[UnitKey{2, 0, 0}].paused)) << "the drive's queue is held";
    EXPECT_TRUE(ChildDoubles::get().calls.empty()) << "the child hears nothing of a function still recovering";

    // Only here does the work item get time to run. Everything checked above happened before it.
    ASSERT_TRUE(machine.runUntilIdle());
    // 105,000 units are 10.5 ms, so the two waits in a row take at least 21 ms. A shorter time
    // would mean that the root port and the drive shared one recovery.
    EXPECT_GE(machine.now() - asked, 2 * 105'000) << "the root port and then the drive each had their recovery";
    EXPECT_EQ(rootPort->powerState(), 0u);
    EXPECT_EQ(model->powerState(), 0u);
    EXPECT_EQ(model->barAddress(0), bar);
    EXPECT_TRUE(model->msixEnabled());
    const auto calls = ChildDoubles::get().calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value, static_cast<ULONG>(ScsiUnitPower));
    EXPECT_FALSE((upper->units[UnitKey{2, 0, 0}].paused)) << "the queue goes on after the child's D0";
}

// A runtime-D3 drive on its way up at DISPATCH_LEVEL, its work item either
// owed or asleep in the function's recovery, for what comes next to meet.
class UnitPowerUpRaceTest : public ControlTest {
protected:
    // Takes the drive to D3 first, then asks for D0 at DISPATCH_LEVEL so that the rest is left to
    // the work item. With false it returns while that item is still owed; with true it runs the
    // machine until the item has begun, with the function not yet in D0.
    void driveOnItsWayUp(bool intoTheRecovery) {
        children(1);
        slot(2).d3ColdRequest = 1;
        slot(2).started = 0;
        model = jox->domain(0).route(1, 0, 0);
        STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 2, 0, 0, 0};
        STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD3};
        ASSERT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess);
        ASSERT_EQ(model->powerState(), 3u);
        // Both records of the doubles still hold the D3 from above; cleared, they show only what
        // the power-up and the event that meets it cause.
        ChildDoubles::get().calls.clear();
        ChildDoubles::get().unitPower.clear();
        power.PowerState = StorPowerDeviceD0;
        atDispatch([&] { ASSERT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess); });
        if (intoTheRecovery) {
            machine.runUntil([&] { return slot(2).unitPowerUp == UnitPowerUpRunning; }, machine.now() + 50'000'000);
            ASSERT_EQ(slot(2).unitPowerUp, UnitPowerUpRunning) << "the work item sleeps in the recovery";
            ASSERT_NE(model->powerState(), 0u);
        }
    }
    // Runs f at DISPATCH_LEVEL and goes back to the old level. A failed ASSERT inside the lambda
    // returns from the lambda only, so the level is lowered in that case too.
    template <class F>
    void atDispatch(F f) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        f();
        KeLowerIrql(old);
    }
    // Counts how often one request was completed, so that a test can tell a lost completion (0)
    // and a double one (2) from the right answer of 1.
    ULONG completions(SCSI_REQUEST_BLOCK* s) {
        return static_cast<ULONG>(std::count(upper->completed.begin(), upper->completed.end(), s));
    }
    // The drive's PCI function, set by driveOnItsWayUp() and null until then.
    hbxhw::pci::PciFunction* model = nullptr;
};

// A D3 that meets the power-up while the function recovers is the child's
// only after its D0: given at once, the later D0 would leave the child
// believing D0 on a function put back in D3. Both ways a D3 comes are met.
TEST_F(UnitPowerUpRaceTest, DThreeDuringTheRecoveryIsGivenAfterTheDZeroAndLeavesEverythingInDThree) {
    // Each turn starts an adapter of its own, so the end of the loop body has to take everything
    // down again.
    for (bool asRequest : {false, true}) {
        SCOPED_TRACE(asRequest ? "power request" : "unit control");
        driveOnItsWayUp(true);
        SCSI_REQUEST_BLOCK* d3 = nullptr;
        if (asRequest) {
            d3 = srb(SRB_FUNCTION_POWER, 2);
            auto* p = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(d3);
            p->DevicePowerState = StorPowerDeviceD3;
            p->PowerAction = StorPowerActionSleep;
            atDispatch([&] {
                ASSERT_TRUE(RemapPortBuildIo(ext, d3));
                ASSERT_TRUE(RemapPortStartIo(ext, d3));
            });
        } else {
            STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 2, 0, 0, 0};
            // This structure and the address go out of scope before the machine runs on, so the D3
            // that is still owed cannot depend on the caller's memory; the driver must have noted
            // it by the time the call returns.
            STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), StorPowerActionSleep,
                                          StorPowerDeviceD3};
            atDispatch([&] { EXPECT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess); });
        }
        EXPECT_TRUE(ChildDoubles::get().unitPower.empty()) << "nothing reaches the child while the function recovers";
        EXPECT_TRUE((upper->units[UnitKey{2, 0, 0}].paused));
        ASSERT_TRUE(machine.runUntilIdle());
        // Pairs of child index and power state in the order the child heard them. Two entries also
        // mean that neither state was given twice.
        const std::vector<std::pair<ULONG, LONG>> told{{2, StorPowerDeviceD0}, {2, StorPowerDeviceD3}};
        EXPECT_EQ(ChildDoubles::get().unitPower, told);
        if (asRequest) {
            EXPECT_EQ(completions(d3), 1u);
            EXPECT_EQ(d3->SrbStatus, SRB_STATUS_SUCCESS);
            EXPECT_EQ(d3->PathId, 2);
        } else {
            EXPECT_EQ(model->powerState(), 3u) << "the function follows the child into D3";
        }
        EXPECT_EQ(slot(2).unitPowerUp, UnitPowerUpNone);
        EXPECT_FALSE((upper->units[UnitKey{2, 0, 0}].paused)) << "the queue goes on after both";
        // Clears the adapter, the completion list and the doubles' records, then installs the
        // doubles again, so that the second way of asking starts from the same state as the first.
        stop();
        upper->completed.clear();
        ChildDoubles::get().reset();
        setChildMiniports(&kAhciDouble, &kNvmeDouble);
    }
}

// A D0 after such a D3, still within the recovery, withdraws it: the child
// hears one D0, and the D3 request is answered without reaching it.
TEST_F(UnitPowerUpRaceTest, DZeroAfterAnOwedDThreeWithdrawsIt) {
    // The D3 request and the D0 must both arrive while the work item sleeps, so the machine is not
    // run between them.
    driveOnItsWayUp(true);
    SCSI_REQUEST_BLOCK* d3 = srb(SRB_FUNCTION_POWER, 2);
    reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(d3)->DevicePowerState = StorPowerDeviceD3;
    STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 2, 0, 0, 0};
    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD0};
    atDispatch([&] {
        ASSERT_TRUE(RemapPortBuildIo(ext, d3));
        ASSERT_TRUE(RemapPortStartIo(ext, d3));
        EXPECT_EQ(RemapPortUnitControl(ext, ScsiUnitPower, &power), ScsiUnitControlSuccess);
    });
    // The withdrawn D3 is already completed here, before the machine runs on. The same count after
    // the run checks that the work item does not complete it a second time.
    EXPECT_EQ(completions(d3), 1u);
    ASSERT_TRUE(machine.runUntilIdle());
    const std::vector<std::pair<ULONG, LONG>> told{{2, StorPowerDeviceD0}};
    EXPECT_EQ(ChildDoubles::get().unitPower, told);
    EXPECT_EQ(model->powerState(), 0u);
    EXPECT_EQ(completions(d3), 1u);
    EXPECT_FALSE((upper->units[UnitKey{2, 0, 0}].paused));
}

// The adapter removed while the unit power work item is owed, or asleep in
// the recovery: it must not wake into a torn-down bus driver, the child hears
// of no power after its removal, and the removal is reported once.
TEST_F(UnitPowerUpRaceTest, RemovalWithAPowerUpOwedOrRunningEndsTheAdapterOnceTheWorkItemIsThrough) {
    // Covers both moments: the work item queued but not begun, and the work item asleep in the
    // middle of the recovery.
    for (bool intoTheRecovery : {false, true}) {
        SCOPED_TRACE(intoTheRecovery ? "running" : "owed");
        driveOnItsWayUp(intoTheRecovery);
        auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb(SRB_FUNCTION_PNP, 0));
        // Marks the removal as one for the whole adapter and not for a single unit.
        pnp->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
        pnp->PnPAction = StorRemoveDevice;
        auto* raw = reinterpret_cast<SCSI_REQUEST_BLOCK*>(pnp);
        atDispatch([&] {
            ASSERT_TRUE(RemapPortBuildIo(ext, raw));
            ASSERT_TRUE(RemapPortStartIo(ext, raw));
        });
        ASSERT_TRUE(machine.runUntilIdle());
        EXPECT_EQ(completions(raw), 1u);
        EXPECT_EQ(raw->SrbStatus, SRB_STATUS_SUCCESS);
        // The extension pointer serves only as a key here; finding no context for it shows that
        // the teardown ran to its end.
        EXPECT_EQ(PlatformContext::findByUser(ext), nullptr) << "torn down and the context released";
        EXPECT_TRUE(ChildDoubles::get().unitPower.empty()) << "no D0 for a removed child";
        // The request above has already removed the adapter, so the fixture is told that none is
        // left before stop() runs.
        found = false;
        stop();
        upper->completed.clear();
        ChildDoubles::get().reset();
        setChildMiniports(&kAhciDouble, &kNvmeDouble);
    }
}

// Builds the _DSM input by hand, has the port address in it changed in place, and then checks two
// inputs that must stay untouched.
TEST_F(ControlTest, DsmPortAddressesOfTheSataControllerAreRemapped) {
    makeController();
    JoxTopologyBuilder b(*jox);
    // Device 23, function 0 on the root bus; these numbers come back in the address expected
    // below.
    b.endpoint(b.rootBus(), 23, 0, FunctionKind::Ahci);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    // "AeiC" "_DSM" size count, UUID buffer, revision, function 2, package {0x0002FFFF, 0x12345678}.
    std::vector<uint8_t> in;
    // Fields are written low byte first, as the ACPI input buffer has them on this platform.
    auto put16 = [&](uint16_t v) { in.push_back(v & 0xFF), in.push_back(v >> 8); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    put32(0x43696541);
    for (char c : std::string("_DSM")) in.push_back(static_cast<uint8_t>(c));
    put32(0);  // size, set below
    put32(4);
    put16(ACPI_METHOD_ARGUMENT_BUFFER);
    put16(16);
    const uint8_t uuid[16] = {0xDD, 0xCD, 0xD9, 0x9C, 0x45, 0x88, 0xFD, 0x4A, 0x83, 0x92, 0x31, 0xC4, 0xEB, 0x87, 0xCA, 0xBD};
    in.insert(in.end(), uuid, uuid + 16);
    put16(ACPI_METHOD_ARGUMENT_INTEGER), put16(4), put32(1);
    put16(ACPI_METHOD_ARGUMENT_INTEGER), put16(4), put32(2);
    // The package's length of 16 covers its two integers, each with 4 bytes of type and length and
    // 4 bytes of value.
    put16(ACPI_METHOD_ARGUMENT_PACKAGE_EX), put16(16);
    put16(ACPI_METHOD_ARGUMENT_INTEGER), put16(4), put32(0x0002FFFF);
    put16(ACPI_METHOD_ARGUMENT_INTEGER), put16(4), put32(0x12345678);
    uint32_t size = static_cast<uint32_t>(in.size());
    // The size field lies at offset 8, after the signature and the method name, and can only be
    // filled in once the total is known: 16 bytes of header, 20 for the UUID, 8 for each of the
    // two integers and 20 for the package, 72 in all.
    std::memcpy(&in[8], &size, 4);
    std::vector<uint8_t> original = in;
    port()->adjustChildDsmPortAddress(slot(2), in.data(), size);
    uint32_t first, second;
    // Counted from the end, the first package value is at 72 - 12 = 60 and the second at 72 - 4 =
    // 68.
    std::memcpy(&first, &in[size - 12], 4);
    std::memcpy(&second, &in[size - 4], 4);
    // The high word 0xB8 is 23 << 3 | 0, the controller's device and function. The port number 2,
    // which was the high word before, is now in the lowest digit of 0xFFF2.
    EXPECT_EQ(first, 0x00B8FFF2u);
    EXPECT_EQ(second, 0x12345678u);
    // A buffer whose size field disagrees, or another UUID, is left alone.
    std::vector<uint8_t> other = original;
    // Offset 16 is the first argument and 4 bytes of type and length precede its data, so this
    // alters the first byte of the UUID.
    other[16 + 4] ^= 0xFF;
    port()->adjustChildDsmPortAddress(slot(2), other.data(), size);
    std::memcpy(&first, &other[size - 12], 4);
    EXPECT_EQ(first, 0x0002FFFFu);
    std::vector<uint8_t> shortOne = original;
    // The length passed is 64 while the size field still says 72.
    port()->adjustChildDsmPortAddress(slot(2), shortOne.data(), size - 8);
    EXPECT_EQ(shortOne, original);
}

}  // namespace
}  // namespace remaptest
