// The AHCI child as the bus driver drives it: find-adapter's port discovery
// and command memory, the routing of requests by target id, the adapter power
// request across the ports, removal, and adapter and unit control.
#include <gtest/gtest.h>

#include <cstring>

#include "AhciControllerFixture.h"
#include "nt/powersetting.h"
#include "nt/unitcontrol.h"
#include "os/dump/DumpStack.h"
#include "os/registry/Registry.h"
#include "os/workitem/WorkItems.h"
#include "nt/bugcheck.h"
#include "nt/callback.h"
#include "platform/DumpContextBlock.h"
#include "ahci_satl/EndDeviceDoubles.h"

namespace {

using namespace ahci_test;
using namespace ahcireg;

// Tests add the port count less one in the low bits and the slot count less one at kCapNcsShift,
// as AHCI encodes them: 7 << kCapNcsShift | 3 means eight slots and four ports.
constexpr uint32_t kCapNcq = kCapS64A | kCapSncq;

// A request and its extension in one object. SrbExtension points into the object itself, so an Srb
// must stay where it was built; a copy would still point at the first one's extension.
struct Srb {
    SCSI_REQUEST_BLOCK srb{};
    AhciSrbExtension ext{};
    Srb(UCHAR function, UCHAR target) {
        srb.Length = sizeof srb;
        srb.Function = function;
        srb.TargetId = target;
        srb.SrbExtension = &ext;
    }
    // Completion goes to the test, not up the bus.
    void keepHere() { ext.flags |= AhciSrbInternal; }
};

// The power and PnP blocks are other views of the same storage. Length, Function and SrbStatus lie
// at the same places in each view, so a test fills in the special fields here and reads the
// outcome from srb.SrbStatus.
SCSI_POWER_REQUEST_BLOCK* power(Srb& s) { return reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(&s.srb); }
SCSI_PNP_REQUEST_BLOCK* pnp(Srb& s) { return reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(&s.srb); }

// A device that names its own kind after IDENTIFY, as the optical drives do.
class KindDevice final : public EndDevice {
public:
    KindDevice(EndDevicePort* p, EndDeviceKind k) : EndDevice(p, kAtapiSignature), wanted(k) {}
    // Ignores the IDENTIFY data, so null may be passed. The wanted kind takes effect only once
    // this has been called, not at construction.
    void detectKind(const UCHAR*) override { kind = wanted; }
    bool supportsHipm() const override { return false; }
    bool supportsDipm() const override { return false; }
    UCHAR* sataLogPage() override { return page; }
    ULONG sataLogPageSize() const override { return sizeof page; }
    UCHAR devSlpExitTimeout() const override { return 0; }
    UCHAR devSlpMinAssertTime() const override { return 0; }
    // The same 512 bytes also serve as the SATA log page, so what a test writes through one
    // pointer shows through the other.
    UCHAR* identifyData() override { return page; }
    ULONG identifyDataSize() const override { return sizeof page; }
    ULONG identifyQueueDepth() const override { return 0; }
    void startRequest(SCSI_REQUEST_BLOCK*) override {}
    bool isRotational() const override { return true; }
    bool supportsHostAutoPartialToSlumber() const override { return false; }

private:
    EndDeviceKind wanted;
    UCHAR page[512] = {};
};

// These tests call attachHba and findAdapter themselves, because each needs its own capabilities,
// port mask or register state in place before the child first looks at the HBA.
class AhciFindAdapter : public AhciControllerTest {};

TEST_F(AhciFindAdapter, OnlyTheFirstEightPortsAreHandledAndEachGetsItsPiece) {
    // 32 ports, all implemented; NCS 31.
    attachHba(kCapNcq | 31 << kCapNcsShift | 31, 0xFFFFFFFF);
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    // The PI register has 32 bits set, but the controller keeps only the low eight, giving 0xFF.
    EXPECT_EQ(controller()->implementedPorts(), 0xFFu);
    EXPECT_EQ(controller()->number(), 4u);
    AhciMemoryRequirement need = ahciMemoryRequirement(controller()->capabilities());
    EXPECT_EQ(need.portCount, 8u);
    EXPECT_EQ(need.slots, 32u);
    // Room for two rounds of the eight pieces and 2048 bytes more. It follows the ports handled,
    // not the 32 the HBA offers.
    EXPECT_EQ(childConfig.RequestedDumpBufferSize, 2 * 8 * need.pieceBytes + 2048);
    for (unsigned n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(hba->port(n).clb, static_cast<uint32_t>(memoryPhysical() + n * need.pieceBytes));
        // The command list takes 32 slots of 32 bytes, 1024 bytes in all, and the received-FIS
        // area starts 512 bytes after it, at byte 1536 of the piece.
        EXPECT_EQ(hba->port(n).fb, static_cast<uint32_t>(memoryPhysical() + n * need.pieceBytes + 32 * 32 + 512));
    }
    EXPECT_EQ(hba->port(8).clb, 0u);  // a PI bit above 7 is ignored
    EXPECT_NE(hba->ghc() & kGhcIe, 0u);
    EXPECT_NE(hba->ghc() & kGhcAe, 0u);

    // The configuration the bus driver passes up.
    EXPECT_EQ(childConfig.MaximumTransferLength, 0x20000u);
    EXPECT_EQ(childConfig.NumberOfPhysicalBreaks, 52u);
    EXPECT_EQ(childConfig.MaximumNumberOfTargets, 8);
    EXPECT_EQ(childConfig.SrbExtensionSize, sizeof(AhciSrbExtension));
    EXPECT_EQ(childConfig.FeatureSupport & 0x2, 0x2u);
}

TEST_F(AhciFindAdapter, APortWhoseSetUpFailsLeavesItsPieceToTheNextPort) {
    attachHba(kCapNcq | 7 << kCapNcsShift | 3, 0x5);  // ports 0 and 2; NCS 7
    // Port 0 is found with its command list and FIS engines running and is told to stay that way.
    // A port that will not stop must not get new base addresses, so its clb is expected to stay 0.
    hba->port(0).cmd = kCmdSt | kCmdCr | kCmdFre | kCmdFr;
    hba->port(0).stuckRunning = true;
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    EXPECT_EQ(controller()->port(0)->mode(), AhciPortMode::Failed);
    EXPECT_EQ(hba->port(0).clb, 0u);
    // Pieces go out in the order in which ports are set up, not by port number: port 0 took none,
    // so port 2 gets the first piece, at offset 0.
    EXPECT_EQ(hba->port(2).clb, static_cast<uint32_t>(memoryPhysical()));
    EXPECT_EQ(ahciMemoryRequirement(controller()->capabilities()).slots, 8u);
    EXPECT_TRUE(controller()->port(2)->isInternal());
}

TEST_F(AhciFindAdapter, ASecondFindAdapterForTheSlotReusesItsPiece) {
    attachHba(kCapNcq | 3, 0x1);
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    void* first = slot->uncachedMemory;
    // The next find-adapter builds a new controller in the same extension memory, so the old
    // object and its hold on the platform context must go first. The found flag is set again by
    // that call, and the fixture cleans up the second controller.
    controller()->~AhciController();
    PlatformContext::release(extension);
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    EXPECT_EQ(slot->uncachedMemory, first);
    EXPECT_EQ(hba->port(0).clb, static_cast<uint32_t>(memoryPhysical()));
}

TEST_F(AhciFindAdapter, NoMatchingRegisterRangeIsAnError) {
    attachHba(kCapNcq | 3, 0x1);
    // Only the range in the child's configuration moves; slot->registerRange keeps 0xE0000000.
    // With no access range matching the slot's registers, find-adapter has to fail.
    slot->childAccessRanges[0].RangeStart.QuadPart = 0xD0000000;
    EXPECT_EQ(findAdapter(), SP_RETURN_ERROR);
    // The platform context was given back: only the adapter above still holds it.
    EXPECT_EQ(context->userCount, 1);
}

class AhciAdapter : public AhciControllerTest {
protected:
    // The default mask 0x5 implements ports 0 and 2 and leaves port 1 as a gap, which many tests
    // use as the port that must be skipped. The capabilities announce 32 slots and eight ports. A
    // failed ASSERT in here leaves only this helper, not the test that called it.
    void bringUp(uint32_t pi = 0x5) {
        attachHba(kCapNcq | 31 << kCapNcsShift | 7, pi);
        ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
        bindLayers();
    }
};

TEST_F(AhciAdapter, RequestsGoToThePortTheirTargetIdNames) {
    bringUp();
    // Target 1 lies inside the range of ports but is not implemented, and 9 lies beyond the last
    // port number, 7. Both end with the same status.
    struct Case {
        UCHAR target;
        UCHAR status;
    } cases[] = {{0, SRB_STATUS_PENDING}, {2, SRB_STATUS_PENDING}, {1, SRB_STATUS_INVALID_TARGET_ID},
                 {9, SRB_STATUS_INVALID_TARGET_ID}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Srb s(SRB_FUNCTION_EXECUTE_SCSI, c.target);
        s.keepHere();
        // TRUE means that start-I/O is to follow. A refused request already has its final status
        // when build returns FALSE, so the test does not start it.
        EXPECT_EQ(AhciHwStorBuildIo(extension, &s.srb), c.status == SRB_STATUS_PENDING ? TRUE_B : FALSE_B);
        EXPECT_EQ(s.srb.SrbStatus, c.status);
        if (c.status == SRB_STATUS_PENDING) {
            EXPECT_EQ(s.ext.controller, controller());
            EXPECT_NE(s.ext.flags & AhciSrbBuilt, 0u);
            AhciHwStorStartIo(extension, &s.srb);
            EXPECT_EQ(layers[c.target].started.back(), &s.srb);
        }
    }
    // A unit's power request does not belong to the adapter.
    Srb unitPower(SRB_FUNCTION_POWER, 0);
    // SrbPowerFlags stays 0 here, so the request lacks the adapter flag and is refused at build,
    // even though target 0 has a port.
    unitPower.keepHere();
    EXPECT_EQ(AhciHwStorBuildIo(extension, &unitPower.srb), FALSE_B);
    EXPECT_EQ(unitPower.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(AhciAdapter, AnAdapterD3CompletesWhenTheLastPortHasReported) {
    bringUp();
    Srb s(SRB_FUNCTION_POWER, 0);
    s.keepHere();
    power(s)->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    power(s)->DevicePowerState = StorPowerDeviceD3;
    power(s)->PowerAction = StorPowerActionSleep;
    // Start-I/O asks ports 0 and 2 to power down and leaves the request pending. The report of
    // port 0 alone changes nothing; that of port 2, the last one awaited, completes the request,
    // and by then the HBA's global interrupt enable is off.
    AhciHwStorStartIo(extension, &s.srb);
    EXPECT_EQ(s.srb.SrbStatus, SRB_STATUS_PENDING);
    EXPECT_EQ(layers[0].powerDowns.size(), 1u);
    EXPECT_EQ(layers[2].powerDowns.size(), 1u);
    controller()->portPowerTransitionDone(0, false);
    EXPECT_EQ(s.srb.SrbStatus, SRB_STATUS_PENDING);
    controller()->portPowerTransitionDone(2, false);
    EXPECT_EQ(s.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(hba->ghc() & kGhcIe, 0u);
    // A late report of a request already finished changes nothing.
    controller()->portPowerTransitionDone(2, false);
}

TEST_F(AhciAdapter, AnAdapterD3WithNothingToPowerDownCompletesInsideStartIo) {
    // Two ways to have nothing to wait for: an HBA without ports, and ports 0 and 2 whose layers
    // say their power state is unknown. Neither gets a powerDown call, so no report could ever
    // complete the request later.
    struct Case {
        uint32_t pi;
        bool unknown;
    } cases[] = {{0x0, false}, {0x5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pi);
        // The second round needs a fresh controller. bringUp overwrites the memory pointer and the
        // HBA double, so the first round's are released beforehand. Clearing memory and found
        // keeps the fixture from releasing them again if bringUp stops early.
        if (found) {
            controller()->~AhciController();
            PlatformContext::release(extension);
            hba.reset();
            StorPortFreeContiguousMemorySpecifyCache(storPortAdapter, memory, memoryBytes, MmCached);
            memory = nullptr;
            found = false;
        }
        bringUp(c.pi);
        for (auto& l : layers) l.stateUnknown = c.unknown;
        Srb s(SRB_FUNCTION_POWER, 0);
        s.keepHere();
        power(s)->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
        power(s)->DevicePowerState = StorPowerDeviceD3;
        power(s)->PowerAction = StorPowerActionSleep;
        AhciHwStorStartIo(extension, &s.srb);
        EXPECT_EQ(s.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(layers[0].powerDowns.empty());
    }
}

TEST_F(AhciAdapter, PoolsGivenBackAtShutdownAreThereAgainAfterD0) {
    bringUp();
    ASSERT_NE(controller()->dataBufferPool(), nullptr);
    ASSERT_NE(controller()->scatterGatherPool(), nullptr);
    Srb down(SRB_FUNCTION_POWER, 0);
    down.keepHere();
    power(down)->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    power(down)->DevicePowerState = StorPowerDeviceD3;
    // The shutdown action is what gives the pools back. They are checked only after both ports
    // have reported, when the request has completed.
    power(down)->PowerAction = StorPowerActionShutdown;
    AhciHwStorStartIo(extension, &down.srb);
    controller()->portPowerTransitionDone(0, false);
    controller()->portPowerTransitionDone(2, false);
    EXPECT_EQ(down.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(controller()->dataBufferPool(), nullptr);
    EXPECT_EQ(controller()->scatterGatherPool(), nullptr);

    Srb up(SRB_FUNCTION_POWER, 0);
    up.keepHere();
    power(up)->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    power(up)->DevicePowerState = StorPowerDeviceD0;
    // The D0 request names the same action as the D3 before it, and the pools have to be rebuilt
    // along this path.
    power(up)->PowerAction = StorPowerActionShutdown;
    AhciHwStorStartIo(extension, &up.srb);
    EXPECT_EQ(up.srb.SrbStatus, SRB_STATUS_SUCCESS);  // no port started a run
    ASSERT_NE(controller()->dataBufferPool(), nullptr);
    ASSERT_NE(controller()->scatterGatherPool(), nullptr);
    // Taking a block and returning it shows that the new pool can really be used and is not merely
    // a pointer that is set.
    void* block = controller()->dataBufferPool()->alloc();
    ASSERT_NE(block, nullptr);
    controller()->dataBufferPool()->free(block);
    // A list block holds what one command table can take.
    EXPECT_EQ(controller()->scatterGatherPool()->elementLimit, 53u);
    // The limit of 53 elements is one more than the 52 physical breaks find-adapter reports. With
    // 16 bytes in front and 24 for each element, a block comes to 16 + 1272 = 1288 bytes.
    EXPECT_EQ(controller()->scatterGatherPool()->blockSize, 16u + 53 * 24);
}

TEST_F(AhciAdapter, AnAdapterD0WithoutPowerActionKeepsThePortObjectsButSetsUpTheirChannels) {
    bringUp();
    for (LONG action : {StorPowerActionNone, StorPowerActionSleep}) {
        SCOPED_TRACE(action);
        // Ready is put in by hand so the two actions can be told apart: with no power action the
        // mode survives D0, while after sleep the port starts again as Uninitialized.
        controller()->port(0)->setMode(AhciPortMode::Ready);
        // Clearing the register stands for state lost in the low-power state. Finding the piece's
        // address there afterwards proves that D0 programmed the channel again, whichever action
        // was given.
        hba->port(0).clb = 0;
        // Only port 0's layer answers that a run has started, which is enough to keep the request
        // pending until the reports below.
        layers[0].powerUpStarts = true;
        Srb up(SRB_FUNCTION_POWER, 0);
        up.keepHere();
        power(up)->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
        power(up)->DevicePowerState = StorPowerDeviceD0;
        power(up)->PowerAction = action;
        AhciHwStorStartIo(extension, &up.srb);
        EXPECT_EQ(up.srb.SrbStatus, SRB_STATUS_PENDING);  // port 0 and 2 run their power-up
        EXPECT_EQ(hba->port(0).clb, static_cast<uint32_t>(memoryPhysical()));
        EXPECT_EQ(controller()->port(0)->mode(),
                  action == StorPowerActionNone ? AhciPortMode::Ready : AhciPortMode::Uninitialized);
        controller()->portPowerTransitionDone(0, false);
        controller()->portPowerTransitionDone(2, false);
        EXPECT_EQ(up.srb.SrbStatus, SRB_STATUS_SUCCESS);
    }
}

TEST_F(AhciAdapter, ASecondRemovalRequestCompletesAtOnceAndTheFirstTearsTheAdapterDownOnce) {
    bringUp();
    Srb first(SRB_FUNCTION_PNP, 0), second(SRB_FUNCTION_PNP, 0);
    for (Srb* s : {&first, &second}) {
        s->keepHere();
        pnp(*s)->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
        pnp(*s)->PnPAction = StorRemoveDevice;
    }
    // Hold the work item back: start-I/O runs under the controller's lock at DISPATCH_LEVEL.
    KIRQL old;
    // The queued removal work cannot run while the processor stays at DISPATCH_LEVEL. This leaves
    // a window in which the second request meets a removal that has begun but not finished.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    AhciHwStorStartIo(extension, &first.srb);
    EXPECT_EQ(first.srb.SrbStatus, SRB_STATUS_PENDING);
    EXPECT_TRUE(controller()->removing());
    // Interrupts are switched off within start-I/O itself and do not wait for the work item.
    EXPECT_EQ(hba->ghc() & kGhcIe, 0u);
    AhciHwStorStartIo(extension, &second.srb);
    EXPECT_EQ(second.srb.SrbStatus, SRB_STATUS_SUCCESS);
    KeLowerIrql(old);

    ASSERT_TRUE(machine.runUntilIdle());
    EXPECT_EQ(first.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // One completed work item for two requests: the second was answered directly and queued
    // nothing.
    EXPECT_EQ(hbxos::WorkItems::current().completed(), 1u);
    found = false;  // the removal destroyed the controller and gave the context back
    EXPECT_EQ(context->userCount, 1);
}

TEST_F(AhciAdapter, ARemovalWhoseWorkItemCannotBeQueuedFailsAndLeavesTheNextOneFree) {
    // The work item lives on the adapter's device object; with none to be had
    // the controller has no work item to queue.
    hbxos::WorkItems::current().setDeviceObjectsAvailable(false);
    // The work item is obtained during find-adapter, so device objects are withheld around
    // bring-up only. They are available again before the request, which shows that the failure
    // comes from the item missing since then.
    bringUp();
    hbxos::WorkItems::current().setDeviceObjectsAvailable(true);
    Srb s(SRB_FUNCTION_PNP, 0);
    s.keepHere();
    pnp(s)->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    pnp(s)->PnPAction = StorSurpriseRemoval;
    AhciHwStorStartIo(extension, &s.srb);
    EXPECT_EQ(s.srb.SrbStatus, SRB_STATUS_ERROR);
    // The mark must be taken back on failure. If it stayed set, a later removal would be taken for
    // a repeat and completed at once without any teardown.
    EXPECT_FALSE(controller()->removing());
}

TEST_F(AhciAdapter, ConnectedStandbyHintsReachThePortsOnlyAsAPair) {
    bringUp();
    // The values drive a small state: 3 leaves standby and 1 enters it. The sequence 3, 1, 1, 3
    // must reach port 2 as one enter and one exit, because an exit without an enter and a repeated
    // enter are both dropped.
    STOR_SYSTEM_POWER_HINTS hints{};
    hints.SystemPower = 3;  // exit without enter
    EXPECT_EQ(AhciHwStorAdapterControl(extension, ScsiAdapterSystemPowerHints, &hints), ScsiAdapterControlSuccess);
    EXPECT_EQ(layers[0].standbyExits, 0);
    hints.SystemPower = 1;
    AhciHwStorAdapterControl(extension, ScsiAdapterSystemPowerHints, &hints);
    AhciHwStorAdapterControl(extension, ScsiAdapterSystemPowerHints, &hints);
    EXPECT_EQ(layers[0].standbyEnters, 1);
    EXPECT_EQ(layers[2].standbyEnters, 1);
    EXPECT_EQ(layers[1].standbyEnters, 0);  // not implemented
    hints.SystemPower = 3;
    AhciHwStorAdapterControl(extension, ScsiAdapterSystemPowerHints, &hints);
    EXPECT_EQ(layers[2].standbyExits, 1);
    EXPECT_FALSE(controller()->connectedStandby());
}

TEST_F(AhciAdapter, SupportedControlTypesStayInsideTheCallersList) {
    bringUp();
    // Storage with the layout of the control type list but with room for 16 entries. The 0xAA
    // filling makes a write past the announced maximum of 6 visible in list[6].
    struct {
        ULONG max;
        BOOLEAN list[16];
    } query{};
    std::memset(query.list, 0xAA, sizeof query.list);
    query.max = 6;
    auto* list = reinterpret_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(&query);
    EXPECT_EQ(AhciHwStorAdapterControl(extension, ScsiQuerySupportedControlTypes, list), ScsiAdapterControlSuccess);
    // The index is the control type, so of the types 0 to 5 only type 3 is reported as not
    // supported.
    const BOOLEAN expected[] = {1, 1, 1, 0, 1, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(query.list[i], expected[i]) << i;
    EXPECT_EQ(query.list[6], 0xAA);  // type 12 falls outside
    EXPECT_EQ(AhciHwStorAdapterControl(extension, ScsiQuerySupportedControlTypes, nullptr),
              ScsiAdapterControlUnsuccessful);

    std::memset(query.list, 0, sizeof query.list);
    query.max = 16;
    // The fixture starts at level 3; the unit control types expected below are those reported at
    // level 6. The list is zeroed and max raised to 16, so the higher types fit as well.
    context->osLevel = 6;
    EXPECT_EQ(AhciHwStorUnitControl(extension, ScsiQuerySupportedUnitControlTypes, list), ScsiUnitControlSuccess);
    for (int t : {0, 1, 3, 4, 5, 7, 11, 12}) EXPECT_EQ(query.list[t], 1) << t;
    for (int t : {2, 6, 8, 9, 10, 13}) EXPECT_EQ(query.list[t], 0) << t;
}

TEST_F(AhciAdapter, UnitControlGoesToThePortTheAddressNames) {
    bringUp();
    struct Case {
        UCHAR target;
        SCSI_UNIT_CONTROL_STATUS status;
    } cases[] = {{2, ScsiUnitControlSuccess}, {1, ScsiUnitControlUnsuccessful}, {8, ScsiUnitControlUnsuccessful}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Port 1 is not implemented and now has no request layer either, so the refusal has to
        // come before the layer is used. Target 8 is the first number past the ports.
        controller()->port(1)->bindRequests(nullptr);
        // The parameter block of a unit power request: a pointer to the address, then the power
        // state. The address length of 4 counts the bytes that follow the address header.
        struct {
            STOR_ADDRESS_BTL8* address;
            ULONG powerState;
        } params{};
        STOR_ADDRESS_BTL8 address{};
        address.Type = STOR_ADDRESS_TYPE_BTL8;
        address.AddressLength = 4;
        address.Target = c.target;
        params.address = &address;
        EXPECT_EQ(AhciHwStorUnitControl(extension, ScsiUnitPower, &params), c.status);
    }
    EXPECT_EQ(layers[2].unitControls.size(), 1u);
}

TEST_F(AhciAdapter, TheInterruptMasksAndAcknowledgesEachInterruptingPortAndItsDpcServicesIt) {
    bringUp();
    AhciHwStorPassiveInitialize(extension);
    AhciPort* p2 = controller()->port(2);
    p2->enableInterrupts();
    // The port's mask is written into the double by hand, because the raised cause reaches the
    // host interrupt status only if the port lets it through.
    hba->port(2).ie = p2->interruptMaskValue();
    hba->raise(2, kIsDhrs);
    ASSERT_NE(hba->hostIs() & 0x4, 0u);
    // The interrupt routine acknowledges bit 2 (0x4) in the host status and masks the port,
    // leaving the rest to the DPC. After runUntilIdle the port's own status is clear and its mask
    // is back, so the next interrupt can come in.
    EXPECT_EQ(AhciHwStorMessageInterrupt(extension, 0), TRUE_B);
    EXPECT_EQ(hba->hostIs(), 0u);
    EXPECT_EQ(hba->port(2).ie, 0u);  // masked until the DPC has run
    ASSERT_TRUE(machine.runUntilIdle());
    EXPECT_EQ(hba->port(2).is, 0u);
    EXPECT_EQ(hba->port(2).ie, p2->interruptMaskValue());
    EXPECT_EQ(AhciHwStorMessageInterrupt(extension, 0), FALSE_B);  // nothing pending
}

TEST_F(AhciAdapter, ABugCheckKeepsTheRegistersUpToTheHighestImplementedPort) {
    bringUp(0x5);
    ASSERT_TRUE(controller()->bugCheckSnapshotRegistered());
    EXPECT_EQ(hbxos::DumpStack::current().callbackCount(KbCallbackAddPages, "HBX_AHCI_CONTROLLER"), 1u);
    // The signatures are written after bring-up, so they can appear in the snapshot only if the
    // callback reads the registers when it runs.
    hba->port(2).sig = 0xEB140101;
    hba->port(3).sig = 0x12345678;  // beyond the highest implemented port
    KBUGCHECK_ADD_PAGES pages{};
    // Flags and Count are filled with junk to show that the callback sets both itself and does not
    // rely on what it is handed.
    pages.Flags = 0x55;
    pages.Count = 9;
    copyAhciRegistersOnBugCheck(KbCallbackAddPages, controller()->bugCheckCallbackRecord(), &pages, sizeof pages);
    EXPECT_EQ(pages.Flags, KB_ADD_PAGES_FLAG_VIRTUAL_ADDRESS);
    EXPECT_EQ(pages.Count, 0u);
    const UCHAR* snap = controller()->registerSnapshot();
    uint32_t v;
    std::memcpy(&v, snap + PI, 4);
    EXPECT_EQ(v, 0x5u);
    std::memcpy(&v, snap + kPortBase + 2 * kPortStride + PxSIG, 4);
    EXPECT_EQ(v, 0xEB140101u);
    // With port 2 the highest, the copy covers 128 x 5 = 640 bytes. The registers of port 3 start
    // at 0x100 + 3 x 0x80 = 640, just behind it, so its signature must read as 0.
    std::memcpy(&v, snap + kPortBase + 3 * kPortStride + PxSIG, 4);
    EXPECT_EQ(v, 0u);  // 128 x (2 + 3) bytes only
}

TEST_F(AhciControllerTest, ASnapshotSettingOfZeroLeavesTheBugCheckAlone) {
    // The setting has to be in the registry before find-adapter, since that is where the bug-check
    // callback is registered or left out.
    hbxos::Registry::current().setDword(hbxos::Registry::current().adapterParametersKey(true),
                                        "ControllerRegistersCopyOnBugCheckEnabled", 0);
    attachHba(kCapNcq | 3, 0x1);
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    EXPECT_FALSE(controller()->bugCheckSnapshotRegistered());
    EXPECT_EQ(hbxos::DumpStack::current().callbackCount(KbCallbackAddPages, "HBX_AHCI_CONTROLLER"), 0u);
}

TEST_F(AhciAdapter, StartIoHoldsANotPoweredRequestOfAZeroPowerDriveOnly) {
    bringUp();
    PortDouble devicePort;
    struct Case {
        EndDeviceKind kind;
        bool held;
    } cases[] = {{EndDeviceKind::ZeroPowerOptical, true}, {EndDeviceKind::AtaDisk, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        KindDevice device(&devicePort, c.kind);
        // Gives the device its kind before the port sees it; until this call it still has the one
        // its base class started with.
        device.detectKind(nullptr);
        controller()->port(2)->setAttachedDevice(&device);
        layers[2].startStatus = SRB_STATUS_NOT_POWERED;
        Srb s(SRB_FUNCTION_EXECUTE_SCSI, 2);
        s.keepHere();
        ASSERT_EQ(AhciHwStorBuildIo(extension, &s.srb), TRUE_B);
        AhciHwStorStartIo(extension, &s.srb);
        EXPECT_EQ(s.srb.SrbStatus, SRB_STATUS_NOT_POWERED);
        // The device lives for one round of the loop but the port lives on, so the port must let
        // go of it before it is destroyed.
        controller()->port(2)->setAttachedDevice(nullptr);
    }
}

TEST_F(AhciAdapter, IoControlsWithoutAUsableHeaderAreRefusedAtBuild) {
    bringUp();
    // A missing buffer ends in ERROR. The other two have a buffer but no usable header: 27 bytes
    // is one short of the 28-byte SRB_IO_CONTROL, and a header length of 24 is refused although 64
    // bytes were sent.
    struct Case {
        bool buffer;
        ULONG transferLength;
        ULONG headerLength;
        UCHAR status;
    } cases[] = {
        {false, 28, 28, SRB_STATUS_ERROR},
        {true, 27, 28, SRB_STATUS_INVALID_REQUEST},
        {true, 64, 24, SRB_STATUS_INVALID_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transferLength);
        SRB_IO_CONTROL header{};
        header.HeaderLength = c.headerLength;
        Srb s(SRB_FUNCTION_IO_CONTROL, 0);
        s.keepHere();
        s.srb.DataBuffer = c.buffer ? &header : nullptr;
        s.srb.DataTransferLength = c.transferLength;
        EXPECT_EQ(AhciHwStorBuildIo(extension, &s.srb), FALSE_B);
        EXPECT_EQ(s.srb.SrbStatus, c.status);
    }
}

TEST_F(AhciFindAdapter, TheNormalInstanceLeavesTheDumpRecordForTheDumpInstanceWhichBringsUpOnlyItsPorts) {
    // The block of 8-byte user slots the dump instance receives.
    ASSERT_NE(context->userSlotBlock, nullptr);
    ASSERT_EQ(context->dumpBlock.userSlotBlockSize, kUserSlotBlockBytes);
    // These bytes are the PCI class code: base class 01 is mass storage and subclass 06 is SATA.
    // They must be set before find-adapter, which derives the record's second byte from them.
    context->pciConfig[0x0B] = 0x01;
    context->pciConfig[0x0A] = 0x06;
    attachHba(kCapNcq | 7 << kCapNcsShift | 3, 0x5);
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    ULONG size = 0;
    UCHAR* record = PlatformContext::getUserDumpSlot(context, extension, &size);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record[0], 0);  // no paging-file port known yet
    EXPECT_EQ(record[1], 1);  // a SATA AHCI function
    controller()->~AhciController();
    // The controller is gone, but the extension's hold on the platform context is kept on purpose:
    // record points into that context and is still used below. The hold is released at the end of
    // the test.
    found = false;

    // The dump instance: the record's port mask narrows what comes up.
    struct Case {
        UCHAR sata;
        UCHAR mask;
        ULONG ports;
    } cases[] = {{1, 0x04, 0x04}, {1, 0x00, 0x05}, {0, 0x04, 0x05}};
    getDriverGlobals()->operatingMode = OperatingMode::CrashdumpHibernate;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mask));
        record[0] = c.mask;
        record[1] = c.sata;
        // The command memory of the normal instance is handed over again as the dump region, with
        // both its virtual and its physical address.
        childConfig.DumpRegion.VirtualBase = static_cast<UCHAR*>(memory);
        childConfig.DumpRegion.PhysicalBase.QuadPart = static_cast<LONGLONG>(memoryPhysical());
        childConfig.DumpRegion.Length = memoryBytes;
        ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
        EXPECT_EQ(controller()->implementedPorts(), c.ports);
        EXPECT_EQ(controller()->dataBufferPool(), nullptr);  // no pools in the dump instance
        EXPECT_EQ(record[0], c.mask);                       // the dump instance only reads it
        controller()->~AhciController();
        found = false;
    }
    getDriverGlobals()->operatingMode = OperatingMode::Normal;
    PlatformContext::release(extension);
}

// The system names the disks that hold its paging or hibernation file; their ports go into the
// record the dump instance brings ports up by (every port when a disk may turn up on another).
TEST_F(AhciFindAdapter, APagingOrHibernationUsageAddsItsPortToTheDumpRecord) {
    context->pciConfig[0x0B] = 0x01;
    context->pciConfig[0x0A] = 0x06;
    attachHba(kCapNcq | kCapSxs | 7 << kCapNcsShift | 3, 0xD);  // ports 0, 2 and 3; external ports possible
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    ULONG size = 0;
    UCHAR* record = PlatformContext::getUserDumpSlot(context, extension, &size);
    ASSERT_NE(record, nullptr);
    struct UsageRecord {
        STOR_ADDRESS* Address;
        LONG UsageType;
        BOOLEAN InUse;
    };
    // Sends one usage notice for a port through unit control. The address and the usage record
    // live on this stack frame, so the child may read them only during the call.
    const auto use = [&](UCHAR port, LONG type) {
        STOR_ADDRESS_BTL8 address{};
        address.Type = STOR_ADDRESS_TYPE_BTL8;
        address.AddressLength = 4;
        address.Target = port;
        UsageRecord usage{reinterpret_cast<STOR_ADDRESS*>(&address), type, 1};
        return AhciHwStorUnitControl(extension, ScsiUnitUsage, &usage);
    };
    // Types 1 and 2 mark the port, so port 2 gives 0x04. Types 3 and 4 succeed without a mark, and
    // type 7 is not supported. If the port is hot-pluggable or external, its disk may turn up
    // elsewhere, so all implemented ports are marked: 0, 2 and 3 give 0x0D.
    struct Case {
        const char* what;
        UCHAR port;
        LONG type;
        uint32_t cmd;  // PxCMD bits of the port beside what find-adapter left
        SCSI_UNIT_CONTROL_STATUS status;
        UCHAR ports;
    } cases[] = {
        {"hibernation", 2, 2, 0, ScsiUnitControlSuccess, 0x04},
        {"paging", 0, 1, 0, ScsiUnitControlSuccess, 0x01},
        {"dump file", 2, 3, 0, ScsiUnitControlSuccess, 0x00},
        {"boot", 3, 4, 0, ScsiUnitControlSuccess, 0x00},
        {"hot-plug port", 2, 2, kCmdHpcp, ScsiUnitControlSuccess, 0x0D},
        {"external port", 3, 1, kCmdEsp, ScsiUnitControlSuccess, 0x0D},
        {"registered data", 2, 7, 0, ScsiUnitControlNotSupported, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        record[0] = 0;
        const uint32_t cmd = hba->port(c.port).cmd;
        // The bits are added after find-adapter and removed again after the call, so the child has
        // to look at PxCMD when the usage arrives.
        hba->port(c.port).cmd = cmd | c.cmd;
        EXPECT_EQ(use(c.port, c.type), c.status);
        EXPECT_EQ(record[0], c.ports);
        hba->port(c.port).cmd = cmd;
    }
    // Another usage adds its port to those already there.
    record[0] = 0;
    EXPECT_EQ(use(0, 2), ScsiUnitControlSuccess);
    EXPECT_EQ(use(3, 1), ScsiUnitControlSuccess);
    // Port 0 gives 0x01 and port 3 gives 0x08. The second call must OR its bit in, which makes
    // 0x09; storing it outright would lose port 0.
    EXPECT_EQ(record[0], 0x09);

    // The dump instance only reads the record.
    controller()->~AhciController();
    found = false;
    getDriverGlobals()->operatingMode = OperatingMode::CrashdumpHibernate;
    childConfig.DumpRegion.VirtualBase = static_cast<UCHAR*>(memory);
    childConfig.DumpRegion.PhysicalBase.QuadPart = static_cast<LONGLONG>(memoryPhysical());
    childConfig.DumpRegion.Length = memoryBytes;
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    // Port 2 is implemented but missing from the record, so the dump instance leaves it down.
    EXPECT_EQ(controller()->implementedPorts(), 0x09u);
    EXPECT_EQ(use(0, 2), ScsiUnitControlSuccess);
    EXPECT_EQ(record[0], 0x09);
    getDriverGlobals()->operatingMode = OperatingMode::Normal;
}

// The port state machine's runs, recorded per port.
class EnumerationRecorder final : public AhciPortSteps {
public:
    // Notes the call as a pair of synchronous and fromReset and reports success without touching
    // the port, so a test can count the runs and see how they were asked for.
    bool startEnumeration(bool synchronous, bool fromReset) override {
        runs.push_back({synchronous, fromReset});
        return true;
    }
    void startTaskFileRecovery(bool) override {}
    std::vector<std::pair<bool, bool>> runs;
};

TEST_F(AhciAdapter, PassiveInitialisationBringsUpEveryPortButTheDeferredOnes) {
    bringUp(0x7);
    EnumerationRecorder recorders[AhciController::kMaxPorts];
    // The recorders stand in for the state machine, so passive initialisation performs no real
    // enumeration. Unimplemented ports get one as well, to show that theirs stays empty.
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) controller()->port(n)->bindSteps(&recorders[n]);
    context->deferredStart.present = 1;
    context->deferredStart.entryCount = 3;
    // An entry is a port number and a kind, and only kind 0 defers. The number 255 matches no port
    // and must be passed over without effect.
    context->deferredStart.entries[0] = {1, 0};    // port 1 waits for its first request
    context->deferredStart.entries[1] = {2, 1};    // kind 1 does not defer
    context->deferredStart.entries[2] = {255, 0};  // no port
    ASSERT_EQ(AhciHwStorPassiveInitialize(extension), TRUE_B);
    EXPECT_EQ(recorders[0].runs.size(), 1u);
    EXPECT_TRUE(recorders[0].runs[0].first);  // synchronous
    EXPECT_TRUE(recorders[1].runs.empty());
    EXPECT_TRUE(controller()->port(1)->deferredStart());
    EXPECT_EQ(recorders[2].runs.size(), 1u);
    EXPECT_TRUE(recorders[3].runs.empty());  // not implemented
}

TEST_F(AhciAdapter, ResetBusReEnumeratesOnlySettledPorts) {
    bringUp(0xFF);
    EnumerationRecorder recorders[AhciController::kMaxPorts];
    // The order carries the expectation: ports 0 to 3 get the settled modes and must be enumerated
    // once each, while ports 4 to 7 are in the middle of something that a bus reset must not
    // disturb.
    const AhciPortMode modes[] = {AhciPortMode::Uninitialized, AhciPortMode::Ready,    AhciPortMode::NoDeviceFound,
                                  AhciPortMode::Failed,        AhciPortMode::NotReady, AhciPortMode::Enumerating,
                                  AhciPortMode::Paused,        AhciPortMode::FatalErrorRecovery};
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        controller()->port(n)->bindSteps(&recorders[n]);
        controller()->port(n)->setMode(modes[n]);
    }
    EXPECT_EQ(AhciHwStorResetBus(extension, 0), TRUE_B);
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) EXPECT_EQ(recorders[n].runs.size(), n < 4 ? 1u : 0u) << n;
}

TEST_F(AhciAdapter, AnAcDcChangeReachesEveryImplementedPortAndOtherCallbacksNone) {
    bringUp();
    EXPECT_EQ(controller()->acPower(), 1u);
    // The value true is what the controller already holds, so the proof here is the count: a
    // callback of another kind must not reach a port's APM setting.
    controller()->setPowerState(PO_CB_SYSTEM_STATE_LOCK, true);
    EXPECT_EQ(layers[0].apmChanges, 0);
    controller()->setPowerState(PO_CB_AC_STATUS, false);
    EXPECT_EQ(controller()->acPower(), 0u);
    EXPECT_EQ(layers[0].apmChanges, 1);
    EXPECT_EQ(layers[2].apmChanges, 1);
    EXPECT_EQ(layers[1].apmChanges, 0);
}

}  // namespace

// The child's own management requests answered at build time: a header and
// its data in one buffer, as the layers above send them.
struct Ioctl {
    // The Srb points at this object's own buffer and extension, so an Ioctl must not be copied or
    // moved. dataBytes is the room really given and also sets DataTransferLength, while length is
    // only what the header claims; tests let the two differ to reach the length checks.
    Srb s;
    std::vector<UCHAR> buffer;
    Ioctl(UCHAR target, const char* signature, ULONG code, ULONG dataBytes, ULONG length)
        : s(SRB_FUNCTION_IO_CONTROL, target), buffer(sizeof(SRB_IO_CONTROL) + dataBytes, 0xEE) {
        auto* h = header();
        std::memset(h, 0, sizeof *h);
        h->HeaderLength = sizeof(SRB_IO_CONTROL);
        // Copies eight bytes without a terminator, so a shorter signature has to be padded with
        // blanks, as in "CSMISAS ".
        std::memcpy(h->Signature, signature, 8);
        h->ControlCode = code;
        h->Length = length;
        s.srb.DataBuffer = buffer.data();
        s.srb.DataTransferLength = ULONG(buffer.size());
        s.keepHere();
    }
    SRB_IO_CONTROL* header() { return reinterpret_cast<SRB_IO_CONTROL*>(buffer.data()); }
    UCHAR* data() { return buffer.data() + sizeof(SRB_IO_CONTROL); }
    // Goes through memcpy because the offset need not be aligned for a ULONG. Data the child never
    // wrote still reads as 0xEE bytes, the constructor's filling.
    ULONG word(ULONG at) {
        ULONG v;
        std::memcpy(&v, data() + at, 4);
        return v;
    }
};

TEST_F(AhciAdapter, InterfaceQueryAndPortMaskAnswerAtBuild) {
    bringUp(0x5);
    // Each interface answers with two words. The first is 1 for all three; the second is the mask
    // of implemented ports, 5, for the first signature and 0 for the others.
    struct Case {
        const char* signature;
        ULONG first, second;
    } cases[] = {{"TavixRmp", 1, 5}, {"TavixATA", 1, 0}, {"TavixFw ", 1, 0}};
    for (const auto& c : cases) {
        Ioctl q(0, c.signature, 0x7EF50410, 8, 8);
        EXPECT_EQ(AhciHwStorBuildIo(extension, &q.s.srb), FALSE_B) << c.signature;
        EXPECT_EQ(q.s.srb.SrbStatus, SRB_STATUS_SUCCESS) << c.signature;
        EXPECT_EQ(q.word(0), c.first) << c.signature;
        EXPECT_EQ(q.word(4), c.second) << c.signature;
    }
    // Safe boot as the kernel says it.
    for (ULONG safe : {0u, 1u}) {
        InitSafeBootMode = safe;
        Ioctl q(0, "TavixATA", 0x80000A09, 4, 4);
        AhciHwStorBuildIo(extension, &q.s.srb);
        EXPECT_EQ(q.s.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(q.data()[0], safe);
    }
    // InitSafeBootMode is global to the process, so it is put back before the rest of the test and
    // for the tests that follow.
    InitSafeBootMode = 0;
    // The mask comes back in the header's ReturnCode and not in the data, which is why a data
    // length of 0 is enough here.
    Ioctl mask(0, "TavixRmp", 0x80000D03, 8, 0);
    AhciHwStorBuildIo(extension, &mask.s.srb);
    EXPECT_EQ(mask.s.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(mask.header()->ReturnCode, 0x5u);
}

// The configuration read's offset and width are the caller's: the whole read
// stays inside the 256-byte copy (a 4-byte read at 254 once ran past it).
TEST_F(AhciAdapter, ConfigurationReadStaysInsideTheFunctionsConfigurationSpace) {
    bringUp(0x5);
    // With each byte equal to its own offset, an answer shows exactly which bytes were read: four
    // bytes at 0 come back little-endian as 0x03020100.
    for (ULONG i = 0; i < 256; ++i) context->pciConfig[i] = UCHAR(i);
    // The end of the read decides: 252 + 4 = 256 just fits, while 254 + 4 = 258 does not. For
    // 0xFFFF + 4 the sum must be formed in more than 16 bits, where it would wrap to 3 and look
    // valid. A width of 3 is refused at any offset.
    struct Case {
        USHORT offset, width;
        UCHAR status;
        ULONG value;
    } cases[] = {{0, 4, SRB_STATUS_SUCCESS, 0x03020100}, {0x0A, 2, SRB_STATUS_SUCCESS, 0x0B0A},
                 {255, 1, SRB_STATUS_SUCCESS, 0xFF},       {252, 4, SRB_STATUS_SUCCESS, 0xFFFEFDFC},
                 {254, 4, SRB_STATUS_ERROR, 0},             {255, 2, SRB_STATUS_ERROR, 0},
                 {256, 1, SRB_STATUS_ERROR, 0},             {0xFFFF, 4, SRB_STATUS_ERROR, 0},
                 {0, 3, SRB_STATUS_ERROR, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.width));
        Ioctl r(0, "TavixATA", 0x80000A02, 8, 8);
        // The request holds the offset in bytes 0 and 1, the width in bytes 2 and 3, and receives
        // the value at byte 4.
        std::memcpy(r.data(), &c.offset, 2);
        std::memcpy(r.data() + 2, &c.width, 2);
        AhciHwStorBuildIo(extension, &r.s.srb);
        EXPECT_EQ(r.s.srb.SrbStatus, c.status);
        // A narrow read must also clear the upper bytes of the value: two bytes at 0x0A give
        // exactly 0x0B0A, although the buffer was filled with 0xEE.
        if (c.status == SRB_STATUS_SUCCESS) EXPECT_EQ(r.word(4), c.value);
    }
    // A buffer shorter than the request's own sizes is refused before anything is read.
    Ioctl shortRequest(0, "TavixATA", 0x80000A02, 4, 8);
    AhciHwStorBuildIo(extension, &shortRequest.s.srb);
    EXPECT_EQ(shortRequest.s.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(AhciAdapter, IdentifyAndPresenceNameThePortsDevice) {
    bringUp(0x5);
    PortDouble devicePort;
    KindDevice device(&devicePort, EndDeviceKind::AtaDisk);
    std::memset(device.identifyData(), 0x5A, 512);
    controller()->port(2)->setAttachedDevice(&device);
    // Port 2 has the device, port 0 is implemented but empty, port 1 is missing, and 16 is no port
    // number at all. For the last one the two requests differ: identify reports an invalid path,
    // presence an error.
    struct Case {
        UCHAR target;
        UCHAR identifyStatus, presentStatus;
        ULONG present;
    } cases[] = {{2, SRB_STATUS_SUCCESS, SRB_STATUS_SUCCESS, 1},
                 {0, SRB_STATUS_NO_DEVICE, SRB_STATUS_NO_DEVICE, 0},
                 {1, SRB_STATUS_INVALID_PATH_ID, SRB_STATUS_INVALID_PATH_ID, 0},
                 {16, SRB_STATUS_INVALID_PATH_ID, SRB_STATUS_ERROR, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.target));
        Ioctl id(c.target, "TavixATA", 0x80000A01, 512, 512);
        AhciHwStorBuildIo(extension, &id.s.srb);
        EXPECT_EQ(id.s.srb.SrbStatus, c.identifyStatus);
        // The last byte is checked, so a copy that stopped short of the full 512 bytes would still
        // show 0xEE.
        if (c.identifyStatus == SRB_STATUS_SUCCESS) EXPECT_EQ(id.data()[511], 0x5A);
        Ioctl present(c.target, "TavixATA", 0x80000A04, 4, 4);
        AhciHwStorBuildIo(extension, &present.s.srb);
        EXPECT_EQ(present.s.srb.SrbStatus, c.presentStatus);
        // A failed presence request writes its answer too: the 0 expected here could not come from
        // the untouched buffer, which holds 0xEE.
        EXPECT_EQ(present.word(0), c.present);
    }
    Ioctl small(2, "TavixATA", 0x80000A01, 500, 512);
    AhciHwStorBuildIo(extension, &small.s.srb);
    EXPECT_EQ(small.s.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST) << "a buffer without room for 512 bytes";
    controller()->port(2)->setAttachedDevice(nullptr);
}

// Register and link diagnostics: a header of the request's own in the data,
// a payload at byte 52 of the buffer, lengths that are the caller's.
TEST_F(AhciAdapter, RegisterDiagnosticsCheckTheirOwnLengthsIn64Bits) {
    bringUp(0x5);
    // The register block is 128 bytes per port: a payload of 64 gives status 4 and one of 132
    // gives status 5. In the last case the claimed payload is far larger than the buffer, so the
    // request is refused before its status word is written.
    struct Case {
        const char* name;
        UCHAR target;
        ULONG direction, function, payload;
        ULONG bufferPayload;  // bytes of payload room actually given
        UCHAR srbStatus;
        ULONG status;         // -1: not written
    } cases[] = {
        {"capabilities", 2, 0, 100, 20, 20, SRB_STATUS_SUCCESS, 0},
        {"capabilities written", 2, 1, 100, 20, 20, SRB_STATUS_ERROR, 1},
        {"interrupt status", 2, 0, 204, 4, 4, SRB_STATUS_SUCCESS, 0},
        {"interrupt status, no such port", 1, 0, 204, 4, 4, SRB_STATUS_ERROR, 1},
        {"register block, payload too short", 2, 0, 208, 64, 64, SRB_STATUS_ERROR, 4},
        {"register block, payload too long", 2, 0, 208, 132, 132, SRB_STATUS_ERROR, 5},
        {"bad direction", 2, 7, 100, 20, 20, SRB_STATUS_ERROR, 2},
        {"unknown function", 2, 0, 999, 20, 20, SRB_STATUS_INVALID_REQUEST, 3},
        {"a payload near 2^32 the buffer does not hold", 2, 0, 208, 0xFFFFFFF0, 128, SRB_STATUS_INVALID_REQUEST,
         0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ioctl r(c.target, "TavixATA", 0x80000A00, 24 + c.bufferPayload, 24 + c.bufferPayload);
        // The sum is formed in 64 bits and capped. 24 + 0xFFFFFFF0 is 0x100000008, which would
        // wrap to 8 in a ULONG and make the huge payload look tiny.
        r.header()->Length = ULONG(24ull + c.payload > 0xFFFFFFFFull ? 0xFFFFFFFF : 24 + c.payload);
        // Six words of 24 bytes follow the 28-byte header, which puts the payload at byte 52. The
        // last word, at byte 20 of the data, is the status; it starts as 0xFFFFFFFF so that a
        // request refused early can be told from one that reported.
        const ULONG fields[] = {52, c.direction, c.function, 52, c.payload, 0xFFFFFFFF};
        std::memcpy(r.data(), fields, sizeof fields);
        AhciHwStorBuildIo(extension, &r.s.srb);
        EXPECT_EQ(r.s.srb.SrbStatus, c.srbStatus);
        EXPECT_EQ(r.word(20), c.status);
        if (c.function == 208 && c.status == 4) EXPECT_EQ(r.word(16), 128u) << "the expected length";
        if (c.function == 100 && c.status == 0) {
            // The payload begins at data byte 24, and the ports-implemented register lies at
            // offset 12 in the HBA's general registers.
            EXPECT_EQ(r.word(24 + 12), 0x5u) << "the implemented ports";
        }
    }
}

// CSMI's SATA signature: phys are the implemented ports in order, the
// signature comes back as the Register D2H FIS that carried it.
TEST_F(AhciAdapter, CsmiSataSignatureNamesThePhysDevice) {
    bringUp(0x5);  // phy 0 = port 0, phy 1 = port 2
    PortDouble devicePort;
    KindDevice device(&devicePort, EndDeviceKind::Atapi);
    controller()->port(2)->setAttachedDevice(&device);
    // Phy 1 is port 2, which has the device. Phy 0 is port 0, present but without a device, giving
    // 2009; phy 2 does not exist, giving 2002. The SRB succeeds in all three cases, as the CSMI
    // result travels in ReturnCode.
    struct Case {
        UCHAR phy;
        ULONG returnCode;
    } cases[] = {{1, 0}, {0, 2009}, {2, 2002}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.phy));
        Ioctl q(0, "CSMISAS ", 26, 24, 24);
        q.data()[0] = c.phy;
        AhciHwStorBuildIo(extension, &q.s.srb);
        EXPECT_EQ(q.s.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(q.header()->ReturnCode, c.returnCode);
        if (c.returnCode == 0) {
            const std::vector<UCHAR> fis(q.data() + 4, q.data() + 17);
            // The ATAPI signature 0xEB140101 is spread over the FIS: 01, 14 and EB go to the three
            // LBA bytes 4 to 6, and the lowest byte, 01, to the sector count at byte 12. The first
            // byte, 0x34, is the FIS type.
            EXPECT_EQ(fis, (std::vector<UCHAR>{0x34, 0, 0, 0, 0x01, 0x14, 0xEB, 0, 0, 0, 0, 0, 0x01}));
        }
    }
    Ioctl small(0, "CSMISAS ", 26, 10, 24);
    AhciHwStorBuildIo(extension, &small.s.srb);
    EXPECT_EQ(small.s.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    controller()->port(2)->setAttachedDevice(nullptr);
}

// The hybrid idle control and the classifier statistics, answered at build
// time by the port's own request layer: the window is lengthened or ended
// only while it runs, turned on only for a hybrid disk that hints, and the
// statistics belong to hybrid disks alone.
TEST_F(AhciAdapter, HybridIdleControlFollowsThePortsWindowAndStatisticsNeedAHybridDisk) {
    // bringUp is not used here, because it would bind the recorders over the ports' own request
    // layers, and the hybrid hints live in those real layers.
    attachHba(kCapNcq | 31 << kCapNcsShift | 7, 0x5);
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    AhciHybridHints* hints = controller()->port(2)->requests()->hybridHints();
    ASSERT_NE(hints, nullptr);
    // Sends a window request with the seconds at byte 4. The SRB status tells whether the request
    // itself was acceptable, and the header's ReturnCode tells how the window took it, so both are
    // handed back.
    auto window = [&](UCHAR target, ULONG seconds, ULONG* returnCode) {
        Ioctl r(target, "TavixAoa", 0xC0002004, 40, 40);
        std::memcpy(r.data() + 4, &seconds, 4);
        AhciHwStorBuildIo(extension, &r.s.srb);
        *returnCode = r.header()->ReturnCode;
        if (r.s.srb.SrbStatus == SRB_STATUS_SUCCESS) EXPECT_EQ(r.word(8), 0u);
        return r.s.srb.SrbStatus;
    };
    ULONG rc = 0;
    EXPECT_EQ(window(2, 10, &rc), SRB_STATUS_SUCCESS);
    EXPECT_EQ(rc, 5u) << "never turned on";
    EXPECT_EQ(window(1, 10, &rc), SRB_STATUS_INVALID_TARGET_ID) << "a port the HBA does not have";
    hints->enable(30);
    EXPECT_EQ(window(2, 10, &rc), SRB_STATUS_SUCCESS);
    EXPECT_EQ(rc, 7u) << "on, but no window runs";
    hints->startWindow();
    // 5000 seconds is more than the window allows. The request still succeeds and the window keeps
    // running, with the time cut to the maximum.
    EXPECT_EQ(window(2, 5000, &rc), SRB_STATUS_SUCCESS);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(hints->state(), AhciHybridHints::kModeWindow) << "lengthened (to at most 900 s)";
    EXPECT_EQ(window(2, 0, &rc), SRB_STATUS_SUCCESS);
    EXPECT_EQ(hints->state(), AhciHybridHints::kModeIdle) << "ended at once";
    EXPECT_TRUE(hints->idleNeeded()) << "the disk is idled before its next command";

    // The buffer has all 40 bytes, but the header claims 39, so the check has to look at the
    // claimed length as well as the real one.
    Ioctl shortWindow(2, "TavixAoa", 0xC0002004, 40, 39);
    AhciHwStorBuildIo(extension, &shortWindow.s.srb);
    EXPECT_EQ(shortWindow.s.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    Ioctl enable(2, "TavixAoa", 0xC0002008, 8, 8);
    AhciHwStorBuildIo(extension, &enable.s.srb);
    EXPECT_EQ(enable.s.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(enable.header()->ReturnCode, 5u) << "no hybrid disk on the port";
    Ioctl version(2, "TavixAoa", 0xC0002000, 8, 8);
    AhciHwStorBuildIo(extension, &version.s.srb);
    EXPECT_EQ(version.s.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // A code unknown under a known signature ends in BAD_FUNCTION, unlike a known request with
    // wrong lengths, which ends in INVALID_REQUEST.
    Ioctl other(2, "TavixAoa", 0xC000200C, 8, 8);
    AhciHwStorBuildIo(extension, &other.s.srb);
    EXPECT_EQ(other.s.srb.SrbStatus, SRB_STATUS_BAD_FUNCTION);

    Ioctl statistics(2, "TavixCST", 0x42004, 516, 516);
    AhciHwStorBuildIo(extension, &statistics.s.srb);
    EXPECT_EQ(statistics.s.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST) << "no hybrid disk";
    // The clear request carries no data at all, so its refusal is due to port 0 having no hybrid
    // disk and not to a length.
    Ioctl clear(0, "TavixCST", 0x42008, 0, 0);
    clear.header()->ReturnCode = 2;
    AhciHwStorBuildIo(extension, &clear.s.srb);
    EXPECT_EQ(clear.s.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    Ioctl otherStatistics(2, "TavixCST", 0x42000, 8, 8);
    AhciHwStorBuildIo(extension, &otherStatistics.s.srb);
    EXPECT_EQ(otherStatistics.s.srb.SrbStatus, SRB_STATUS_BAD_FUNCTION);
}

// The thermal requests of a hybrid module's NVMe devices are the NVMe child's:
// a SATA port refuses them before anything reaches its disk.
TEST_F(AhciAdapter, TheNvmeChildsThermalRequestsAreRefused) {
    bringUp(0x5);
    struct Case {
        const char* signature;
        ULONG code;
    } cases[] = {{"TavixNvm", 0xE0003814}, {"TavixNvm", 0xF0000010}, {"TavixNvm", 0xF0000014},
                 {"SETTEMPT", 0x002DD200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        Ioctl r(0, c.signature, c.code, 524, 524);
        EXPECT_EQ(AhciHwStorBuildIo(extension, &r.s.srb), FALSE_B);
        EXPECT_EQ(r.s.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    }
    // Not even the layer's buildIo was called, so the refusal comes from the controller, ahead of
    // the port's request layer.
    EXPECT_TRUE(layers[0].built.empty());
    EXPECT_TRUE(layers[0].started.empty());
}
