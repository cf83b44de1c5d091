// Request routing: paths rewritten for the child and restored on the way up,
// disabled children, adapter requests fanned out and completed once, the
// controller's messages dispatched to the children's windows, and the child's
// MSI-X table programmed for the controller's vectors.
#include "RemapFixture.h"

#include "nt/scsi.h"
#include "nt/srbpnp.h"

namespace remaptest {
namespace {

using hbxhw::jox::FunctionKind;
using hbxhw::jox::JoxTopologyBuilder;
using hbxhw::pci::PciFunction;

// Each test drives the driver's entry points by hand in the order Storport uses, RemapPortBuildIo
// and then RemapPortStartIo. It compares what the child doubles recorded with what the upper
// double saw completed.
class RoutingTest : public RemapTest {
protected:
    // The three NVMe drives end up as children 2, 3 and 4, and the tests below rely on those
    // numbers. An ASSERT that fails in here returns from this helper only, not from the test that
    // called it.
    void threeDrives() {
        makeController();
        JoxTopologyBuilder b(*jox);
        for (unsigned f = 0; f < 3; ++f) b.endpointBelow(b.rootPort(1, f), FunctionKind::Nvme);
        ASSERT_EQ(start(), SP_RETURN_FOUND);
        // Start-up itself calls into the children, so the record is emptied to let the tests count
        // only the calls they cause.
        ChildDoubles::get().calls.clear();
    }
    // Returns copies in the order the calls were made, so a result stays valid after the record is
    // cleared.
    std::vector<ChildCall> callsOf(const std::string& what) {
        std::vector<ChildCall> out;
        for (const auto& c : ChildDoubles::get().calls)
            if (c.what == what) out.push_back(c);
        return out;
    }
};

// Follows one read through both entry points. The path is rewritten to 0 for the duration of each
// call into the child and is 2 again whenever the layers above can look at the request.
TEST_F(RoutingTest, ReadToPathTwoReachesTheChildAsPathZeroAndCompletesAsPathTwo) {
    threeDrives();
    SCSI_REQUEST_BLOCK* s = srb(SRB_FUNCTION_EXECUTE_SCSI, 2);
    s->CdbLength = 10;
    s->Cdb[0] = SCSIOP_READ;
    ASSERT_TRUE(RemapPortBuildIo(ext, s));
    EXPECT_EQ(s->PathId, 2) << "back with the layers above until start-I/O";
    ASSERT_TRUE(RemapPortStartIo(ext, s));
    // A recorded call holds the child's slot in child and, for build and start, the path the child
    // found in the request in value. That is how the rewrite shows, although the request itself
    // has its old path back by now.
    auto builds = callsOf("build"), starts = callsOf("start");
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].child, 2u);
    EXPECT_EQ(builds[0].value, 0u) << "the child sees path 0";
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].value, 0u);
    ASSERT_EQ(upper->completed.size(), 1u);
    EXPECT_EQ(upper->completed[0], s);
    EXPECT_EQ(s->PathId, 2);
    EXPECT_EQ(s->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(upper->readyCountDowns, 1u);
}

TEST_F(RoutingTest, DisabledAndUnknownPathsAnswerInvalidPathId) {
    makeController();
    JoxTopologyBuilder b(*jox);
    for (unsigned f = 0; f < 2; ++f) b.endpointBelow(b.rootPort(1, f), FunctionKind::Nvme);
    // Must be set before start(), because the children's find routines run there. The child in
    // slot 3 refuses its drive, so the slot stays assigned, which keeps the path taken, but is not
    // enabled.
    ChildDoubles::get().findAnswer[3] = SP_RETURN_NOT_FOUND;
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    EXPECT_TRUE(slot(3).assigned);
    EXPECT_FALSE(slot(3).enabled);
    // Path 3 is assigned but disabled, while 7 and 16 were given no drive in this topology. All
    // three must get the same answer.
    for (UCHAR path : {UCHAR{3}, UCHAR{7}, UCHAR{16}}) {
        SCOPED_TRACE(path);
        upper->completed.clear();
        SCSI_REQUEST_BLOCK* s = srb(SRB_FUNCTION_EXECUTE_SCSI, path);
        // FALSE tells the caller not to go on to start-I/O, so the request has to be completed
        // within the build call already. Otherwise nobody would ever answer it.
        EXPECT_FALSE(RemapPortBuildIo(ext, s));
        ASSERT_EQ(upper->completed.size(), 1u);
        EXPECT_EQ(s->SrbStatus, SRB_STATUS_INVALID_PATH_ID);
        EXPECT_EQ(s->PathId, path);
    }
    EXPECT_TRUE(callsOf("build").empty());
}

// One request from above becomes one copy for each child. The original may complete only when the
// last copy is back, and its status must not depend on the order in which the children answer.
TEST_F(RoutingTest, AdapterPowerRequestCompletesOnceAfterTheThirdCopyWithTheLowestChildsStatus) {
    threeDrives();
    auto& d = ChildDoubles::get();
    // The doubles now keep their copies in held instead of completing them at once, which lets the
    // test choose the order of completion.
    d.completeInStartIo = false;
    auto* s = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb(SRB_FUNCTION_POWER, 0));
    s->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    s->DevicePowerState = StorPowerDeviceD3;
    auto* raw = reinterpret_cast<SCSI_REQUEST_BLOCK*>(s);
    ASSERT_TRUE(RemapPortBuildIo(ext, raw));
    ASSERT_TRUE(RemapPortStartIo(ext, raw));
    ASSERT_EQ(d.held.size(), 3u);
    EXPECT_TRUE(upper->completed.empty());
    // The copies come back in another order than they went out.
    const UCHAR status[3] = {SRB_STATUS_ERROR, SRB_STATUS_BUSY, SRB_STATUS_SUCCESS};
    // With the order 2, 0, 1 the first two completions leave the original open, and index 1 is the
    // last and completes it. The children answer SUCCESS (child 4), ERROR (child 2), BUSY (child
    // 3), so the expected ERROR is neither the first nor the last status to arrive.
    for (int i : {2, 0, 1}) {
        auto [child, copy] = d.held[i];
        // Each child needs a request block of its own, since path and status are written per child
        // and would otherwise overwrite each other in the original.
        EXPECT_NE(copy, raw);
        EXPECT_EQ(copy->PathId, 0);
        copy->SrbStatus = status[i];
        // The device extension is what tells the bus driver which child is answering.
        ChildPortNotification(RequestComplete, slot(child).deviceExtension, copy);
        EXPECT_EQ(upper->completed.size(), i == 1 ? 1u : 0u);
    }
    EXPECT_EQ(raw->SrbStatus, SRB_STATUS_ERROR) << "the status of child 2's copy";
}

// An adapter power-up rescans the hierarchy before any child sees its copy, and
// does it from a work item at PASSIVE_LEVEL, not in start-I/O.
TEST_F(RoutingTest, AdapterPowerUpRescansFromAWorkItemBeforeTheChildrenGetTheirCopies) {
    makeController();
    JoxTopologyBuilder b(*jox);
    // The function models are kept so that the test can take the power from one of them behind the
    // driver's back and read its registers directly.
    std::vector<hbxhw::pci::PciFunction*> drives;
    for (unsigned f = 0; f < 3; ++f) drives.push_back(&b.endpointBelow(b.rootPort(1, f), FunctionKind::Nvme));
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    ChildDoubles::get().calls.clear();
    // The address assigned during start-up is the reference for the rescan. It must not be 0, or
    // the checks for a cleared and a restored BAR could not be told apart.
    const uint64_t bar0 = drives[1]->barAddress(0);
    ASSERT_NE(bar0, 0u);
    drives[1]->reset();  // power lost: BARs and command register cleared
    ASSERT_EQ(drives[1]->barAddress(0), 0u);

    auto* s = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb(SRB_FUNCTION_POWER, 0));
    s->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    s->DevicePowerState = StorPowerDeviceD0;
    auto* raw = reinterpret_cast<SCSI_REQUEST_BLOCK*>(s);
    ASSERT_TRUE(RemapPortBuildIo(ext, raw));
    ASSERT_TRUE(RemapPortStartIo(ext, raw));
    EXPECT_TRUE(callsOf("build").empty()) << "no copy before the rescan";
    EXPECT_EQ(drives[1]->barAddress(0), 0u) << "nothing rescanned in start-I/O";
    // Lets the simulated machine run so that the work item gets its turn. The time limit keeps a
    // request that never completes from hanging the test, and the size check that follows then
    // reports it.
    machine.runUntil([&] { return !upper->completed.empty(); }, machine.now() + 10'000'000);
    ASSERT_EQ(upper->completed.size(), 1u);
    EXPECT_EQ(upper->completed[0], raw);
    EXPECT_EQ(drives[1]->barAddress(0), bar0) << "the rescan wrote the BARs again";
    EXPECT_TRUE(drives[1]->memoryDecodeEnabled());
    // One build for each of the three drives, all made after the rescan, against a single
    // completion above.
    EXPECT_EQ(callsOf("build").size(), 3u);
    EXPECT_EQ(raw->SrbStatus, SRB_STATUS_SUCCESS);
}

// Message 0 is shared by all children. From message 1 on, a child is called only if the message
// lies in its window, and it gets the number relative to the window's start.
TEST_F(RoutingTest, MessageZeroReachesEveryChildAndHigherMessagesOnlyTheirWindows) {
    threeDrives();
    // The windows are narrowed by hand after start-up. They all begin at message 1 and overlap, so
    // one message can belong to several children.
    slot(3).messageCount = 2;  // window 1..2
    slot(4).messageCount = 8;  // window 1..8
    ChildDoubles::get().calls.clear();
    RemapPortMSInterrupt(ext, 0);
    auto msi = callsOf("msi");
    ASSERT_EQ(msi.size(), 3u);
    for (auto& c : msi) EXPECT_EQ(c.value, 0u);
    ChildDoubles::get().calls.clear();
    // Message 3 lies in child 2's window 1..64 and child 4's window 1..8, but beyond child 3's
    // 1..2. Each child called sees 3 - 1 = 2.
    RemapPortMSInterrupt(ext, 3);
    msi = callsOf("msi");
    std::vector<ULONG> children;
    for (auto& c : msi) {
        children.push_back(c.child);
        EXPECT_EQ(c.value, 2u) << "the child's own message number";
    }
    EXPECT_EQ(children, (std::vector<ULONG>{2, 4})) << "child 2 has 64 entries, child 3 ends at 2";
}

// Message 0 is kept for the controller, so entry e of the drive uses message e + 1. With 32
// messages, 0 to 31, entry 30 takes the last one and entry 31 would need a message 32 that does
// not exist.
TEST_F(RoutingTest, ThirtyTwoVectorsProgramEntriesZeroToThirtyAndMaskTheRest) {
    threeDrives();
    PciFunction* model = jox->domain(0).route(1, 0, 0);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(slot(2).firstMessage, 1u);
    EXPECT_EQ(slot(2).messageCount, 64u);
    EXPECT_TRUE(model->msixEnabled());
    for (unsigned e = 0; e < 64; ++e) {
        SCOPED_TRACE(e);
        if (e <= 30) {
            EXPECT_FALSE(model->msixEntryMasked(e));
            // The message number sits in the address from bit 12 upwards: entry 0 gives 0xFEE01000
            // and entry 30 gives 0xFEE1F000.
            EXPECT_EQ(model->msixEntryAddress(e), 0xFEE00000ull | (e + 1) << 12);
        } else {
            EXPECT_TRUE(model->msixEntryMasked(e)) << "never unmasked with address 0";
            EXPECT_EQ(model->msixEntryAddress(e), 0u);
        }
    }
    // End to end: the drive's vector 5 is the controller's message 6 and the child's message 5.
    model->raiseInterrupt(5);
    ASSERT_EQ(messages, std::vector<unsigned>{6});
    ChildDoubles::get().calls.clear();
    RemapPortMSInterrupt(ext, messages[0]);
    auto msi = callsOf("msi");
    ASSERT_FALSE(msi.empty());
    // Windows can overlap, so other children may be called for the same message. Only the first
    // call is checked, and it has to be child 2 with 6 - 1 = 5.
    EXPECT_EQ(msi[0].child, 2u);
    EXPECT_EQ(msi[0].value, 5u);
    model->raiseInterrupt(40);  // a masked entry: pending, no stray write
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(model->msixPending(40));
}

// Covers two ways a request ends other than plainly: a child's status that is altered on the way
// up, and a completion that the request's state does not permit.
TEST_F(RoutingTest, ModeSenseOfPageOneCIsCompletedWithoutAutosenseAndOtherStatesFail) {
    threeDrives();
    SCSI_REQUEST_BLOCK* s = srb(SRB_FUNCTION_EXECUTE_SCSI, 3);
    s->Cdb[0] = SCSIOP_MODE_SENSE;
    s->Cdb[2] = 0x1C;
    ASSERT_TRUE(RemapPortBuildIo(ext, s));
    // Applies to child 3, which completes inside start-I/O, so it has to be set before that call.
    // The child reports the error with the autosense flag, and the layers above must see the error
    // code without the flag.
    ChildDoubles::get().statusOf[3] = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    RemapPortStartIo(ext, s);
    EXPECT_EQ(s->SrbStatus, SRB_STATUS_ERROR);
    // A transport request in a state the child may not complete is failed, not dropped.
    upper->requestState = 3;
    SCSI_REQUEST_BLOCK* late = srb(SRB_FUNCTION_EXECUTE_SCSI, 2);
    ASSERT_TRUE(RemapPortBuildIo(ext, late));
    RemapPortStartIo(ext, late);
    ASSERT_EQ(upper->failed.size(), 1u);
    EXPECT_EQ(upper->failed[0], late);
}

// The answer states its own length, so a buffer is accepted only if it holds that whole length.
TEST_F(RoutingTest, DumpPointersAnswerTheContextBlockAndRefuseSmallBuffers) {
    threeDrives();
    SCSI_REQUEST_BLOCK* s = srb(SRB_FUNCTION_DUMP_POINTERS, 0);
    s->DataBuffer = machine.allocateBuffer(112);
    s->DataTransferLength = 112;
    ASSERT_TRUE(RemapPortBuildIo(ext, s));
    RemapPortStartIo(ext, s);
    EXPECT_EQ(s->SrbStatus, SRB_STATUS_SUCCESS);
    auto* answer = static_cast<UCHAR*>(s->DataBuffer);
    // The length is a little-endian 16-bit field at offset 2: 112 is 0x70, so byte 2 holds 0x70
    // and byte 3 holds 0.
    EXPECT_EQ(answer[2] | answer[3] << 8, 112);
    // Room for the pointer (72 bytes) is not room for the 112 the answer claims.
    for (ULONG bytes : {16u, 72u, 111u}) {
        SCOPED_TRACE(bytes);
        SCSI_REQUEST_BLOCK* small = srb(SRB_FUNCTION_DUMP_POINTERS, 0);
        small->DataBuffer = machine.allocateBuffer(bytes);
        small->DataTransferLength = bytes;
        // The build step lets even a short buffer pass. The refusal comes in start-I/O, as a
        // completion with an error status.
        ASSERT_TRUE(RemapPortBuildIo(ext, small));
        RemapPortStartIo(ext, small);
        EXPECT_EQ(small->SrbStatus, SRB_STATUS_INVALID_REQUEST);
        machine.freeBuffer(small->DataBuffer);
    }
    machine.freeBuffer(s->DataBuffer);
}

// A child knows itself as path 0. Each service it calls must put the child's index there, so that
// the call lands on unit 3/0/0 above and not on a unit of path 0.
TEST_F(RoutingTest, ChildPortServicesPutTheChildIndexInThePath) {
    threeDrives();
    const UnitKey unit{3, 0, 0};
    // The unit has to be known above before the services can act on it. The call for target 1
    // below shows what an unregistered unit gets: FALSE.
    upper->units[unit] = UnitState{};
    void* child = slot(3).deviceExtension;
    EXPECT_TRUE(ChildPortSetDeviceQueueDepth(child, 0, 0, 0, 17));
    EXPECT_EQ(upper->units[unit].depth, 17u);
    EXPECT_FALSE(ChildPortSetDeviceQueueDepth(child, 0, 1, 0, 17)) << "unknown unit";
    EXPECT_TRUE(ChildPortPauseDevice(child, 0, 0, 0, 5));
    EXPECT_TRUE(upper->units[unit].paused);
    EXPECT_TRUE(ChildPortResumeDevice(child, 0, 0, 0));
    EXPECT_FALSE(upper->units[unit].paused);
    EXPECT_TRUE(RpiDeviceBusy(port(), 3, 0, 5, 1));
    EXPECT_EQ(upper->units[unit].frozen, 32u) << "a member's queue holds back for 32 completions";
    // The same notification is sent in three states. When idle it starts an enumeration, during an
    // enumeration it only marks a rescan as pending, and during a power transition it does
    // neither.
    ChildPortNotification(BusChangeDetected, child, 0u);
    EXPECT_EQ(upper->enumerations, 1u);
    upper->enumerating = true;
    ChildPortNotification(BusChangeDetected, child, 0u);
    EXPECT_TRUE(upper->rescanPending);
    // The enumeration flag is still set here, so the third case also shows that the power
    // transition takes precedence over it.
    upper->powerTransition = true;
    upper->rescanPending = false;
    ChildPortNotification(BusChangeDetected, child, 0u);
    EXPECT_FALSE(upper->rescanPending);
    // The child gives the time in microseconds and the layer above takes milliseconds, rounded
    // down: 2500 becomes 2. The plus sign turns the lambda into a plain function pointer, which a
    // variable argument list needs.
    ChildPortNotification(RequestTimerCall, child, +[](PVOID) {}, 2500u);
    EXPECT_EQ(upper->timerMs, 2u);
    // The adapter's reference of a child that asked for D3 cold is held by its own unit, once
    // that is registered: before, nothing is taken.
    slot(3).d3ColdRequest = 1;
    EXPECT_EQ(ChildPortPoFxActivateComponent(child, nullptr), 0u);
    EXPECT_EQ(upper->adapterReferences, 0);
    EXPECT_TRUE(upper->poFxCalls.empty());
}

// The root-bus SATA controller goes to D3 with the adapter and comes back with
// it; its recovery from D3hot is waited out by the power-up's work item, not
// stalled through at DISPATCH_LEVEL where its copy is handed out (the
// machine's stall rule, bursts of short stalls included, stops that).
TEST_F(RoutingTest, AdapterPowerUpWaitsOutTheSataControllersRecoveryBeforeDispatchLevel) {
    makeController();
    JoxTopologyBuilder b(*jox);
    PciFunction& sata = b.endpoint(b.rootBus(), 23, 0, FunctionKind::Ahci);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    ChildDoubles::get().calls.clear();
    // The order matters: the recovery time arises only on the way out of D3, so the first pass
    // prepares the state that the second one tests.
    for (LONG state : {StorPowerDeviceD3, StorPowerDeviceD0}) {
        SCOPED_TRACE(state);
        upper->completed.clear();
        auto* s = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb(SRB_FUNCTION_POWER, 0));
        s->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
        s->DevicePowerState = static_cast<STOR_DEVICE_POWER_STATE>(state);
        auto* raw = reinterpret_cast<SCSI_REQUEST_BLOCK*>(s);
        KIRQL old;
        // Both entry points run at DISPATCH_LEVEL here. The level is lowered again before the
        // machine runs on, because a work item runs at PASSIVE_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ASSERT_TRUE(RemapPortBuildIo(ext, raw));
        ASSERT_TRUE(RemapPortStartIo(ext, raw));
        KeLowerIrql(old);
        ASSERT_TRUE(machine.runUntilIdle());
        ASSERT_EQ(upper->completed.size(), 1u);
        EXPECT_EQ(raw->SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(sata.powerState(), state == StorPowerDeviceD3 ? 3u : 0u);
    }
    EXPECT_TRUE(machine.violations().empty());
}

}  // namespace
}  // namespace remaptest

namespace remaptest {
namespace {

// Tests of removal, slot power and function reset. Each builds its own topology, with drives from
// child 2 upwards.
class LifecycleTest : public RemapTest {};

TEST_F(LifecycleTest, AdapterRemoveEndsTheBusDriverOnlyAfterEveryChildAnswered) {
    makeController();
    hbxhw::jox::JoxTopologyBuilder b(*jox);
    for (unsigned f = 0; f < 2; ++f) b.endpointBelow(b.rootPort(1, f), hbxhw::jox::FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    auto& d = ChildDoubles::get();
    // The children keep their copies of the remove request, so the test can look at the bus driver
    // between the first and the second answer.
    d.completeInStartIo = false;
    auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb(SRB_FUNCTION_PNP, 0));
    pnp->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    pnp->PnPAction = StorRemoveDevice;
    auto* raw = reinterpret_cast<SCSI_REQUEST_BLOCK*>(pnp);
    ASSERT_TRUE(RemapPortBuildIo(ext, raw));
    ASSERT_TRUE(RemapPortStartIo(ext, raw));
    ASSERT_EQ(d.held.size(), 2u);
    ChildPortNotification(RequestComplete, slot(2).deviceExtension, d.held[0].second);
    EXPECT_NE(PlatformContext::findByUser(ext), nullptr) << "still there while a child has its copy";
    // Fetched beforehand, because the notification that uses it ends the bus driver and the slots
    // go with it.
    void* lastChild = slot(3).deviceExtension;
    ChildPortNotification(RequestComplete, lastChild, d.held[1].second);
    ASSERT_EQ(upper->completed.size(), 1u);
    EXPECT_EQ(upper->completed[0], raw);
    EXPECT_EQ(PlatformContext::findByUser(ext), nullptr) << "destroyed and the context released";
    // The bus driver has already ended, so the fixture's flag must not go on saying that an
    // adapter was found.
    found = false;
}

// The slot power methods of a child are the volume port's to evaluate, on the child's own unit;
// after the power returns the function is programmed again from the bus driver's copy.
TEST_F(LifecycleTest, SlotPowerMethodsGoToTheVolumePortAndTheFunctionIsRestoredAfter) {
    makeController();
    hbxhw::jox::JoxTopologyBuilder b(*jox);
    hbxhw::pci::PciFunction& drive = b.endpointBelow(b.rootPort(1, 0), hbxhw::jox::FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    const uint64_t bar = drive.barAddress(0);
    ASSERT_NE(bar, 0u);
    UCHAR input[56] = {};
    // Success and failure must both reach the child unchanged, so the bus driver may not replace
    // the volume port's answer with one of its own.
    for (NTSTATUS answer : {NTSTATUS{0}, static_cast<NTSTATUS>(STOR_STATUS_UNSUCCESSFUL)}) {
        upper->acpiCalls.clear();
        upper->acpiAnswer = answer;
        EXPECT_EQ(ChildPortInvokeAcpiMethod(slot(2).deviceExtension, acpiMethodName("VPOF"), input, sizeof input,
                                            nullptr, 0),
                  answer);
        ASSERT_EQ(upper->acpiCalls.size(), 1u);
        const auto& c = upper->acpiCalls[0];
        // The call must be addressed to a unit and not to the adapter. The child passes only its
        // extension, and the bus driver derives path, target and LUN from it.
        EXPECT_TRUE(c.unit);
        EXPECT_EQ(c.path, slot(2).childIndex);
        EXPECT_EQ(c.target, 0);
        EXPECT_EQ(c.lun, 0);
        EXPECT_EQ(c.method, acpiMethodName("VPOF"));
        EXPECT_EQ(c.inputLength, 56u);
    }
    drive.reset();  // what losing the slot's power does to the function
    EXPECT_EQ(drive.barAddress(0), 0u);
    EXPECT_EQ(ChildPortRestorePciFunction(slot(2).deviceExtension), STOR_STATUS_SUCCESS);
    EXPECT_EQ(drive.barAddress(0), bar);
    // Without a child extension there is no unit to address, so the call is refused.
    EXPECT_EQ(ChildPortInvokeAcpiMethod(nullptr, acpiMethodName("VPON"), input, sizeof input, nullptr, 0),
              static_cast<NTSTATUS>(STOR_STATUS_INVALID_PARAMETER));
}

TEST_F(LifecycleTest, FunctionResetNeedsThePlatformMethodAndAnUnknownChildObjectFails) {
    makeController();
    hbxhw::jox::JoxTopologyBuilder b(*jox);
    hbxhw::pci::PciFunction& drive = b.endpointBelow(b.rootPort(1, 0), hbxhw::jox::FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    // An address of path 2, target 0, LUN 0. The 4 is the length in bytes of the part that follows
    // the header.
    STOR_ADDRESS_BTL8 unit{STOR_ADDRESS_TYPE_BTL8, 0, 4, 2, 0, 0, 0};
    auto* address = reinterpret_cast<STOR_ADDRESS*>(&unit);
    EXPECT_EQ(static_cast<ULONG>(RpiInvokeAcpiMethod(ext, address, acpiMethodName("VHBX"), nullptr, 0, nullptr, 0)),
              STOR_STATUS_INVALID_PARAMETER) << "no such unit";
    // The unit now exists and has an ACPI address, which takes the lookup one step further. It
    // still fails with the same status, because no ACPI object carries that address.
    upper->units[UnitKey{2, 0, 0}].acpiAddress = slot(2).acpiAddress;
    EXPECT_EQ(static_cast<ULONG>(RpiInvokeAcpiMethod(ext, address, acpiMethodName("VHBX"), nullptr, 0, nullptr, 0)),
              STOR_STATUS_INVALID_PARAMETER) << "no ACPI object with that address";
    drive.reset();
    // The function may be programmed again only after the platform's reset has succeeded. Here
    // that method is missing, so the call fails and the BAR stays at 0.
    EXPECT_EQ(ChildPortResetPciFunction(slot(2).deviceExtension), STOR_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(drive.barAddress(0), 0u) << "not restored without the platform's reset";
}

}  // namespace
}  // namespace remaptest
