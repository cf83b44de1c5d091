// The NVMe child's adapter and unit requests outside the data path: adapter
// power and PnP requests that arrive at DISPATCH_LEVEL are served at
// PASSIVE_LEVEL and complete once; the PnP actions, the SRB functions answered
// at once, and the unit controls for usage counts and the bus type.
#include <gtest/gtest.h>

#include "nt/srbpnp.h"
#include "nt/unitcontrol.h"
#include "os/kernel/MachineVerifier.h"
#include "platform/PlatformContext.h"
#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

// One namespace of 1 << 20 blocks of 512 bytes (512 MiB). The later fixtures start from these
// options and change one setting each, so a change here reaches all three.
HarnessOptions transitionOptions() {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.messages = 3;
    return o;
}

class TransitionTest : public NvmeHarness {
protected:
    TransitionTest() : NvmeHarness(transitionOptions()) {}
    // Requests are freed here and not when they complete: completionsOf() tells them apart by
    // address, so no address may be used again while the test still counts. The extension and the
    // data buffer go first because their pointers are read from the SRB.
    ~TransitionTest() override {
        for (SCSI_REQUEST_BLOCK* srb : owned_) {
            machine.freeBuffer(srb->SrbExtension);
            if (srb->DataBuffer != nullptr) machine.freeBuffer(srb->DataBuffer);
            machine.freeBuffer(srb);
        }
    }

    // Allocated at the size of the PnP block, so that pnp() can lay its wider view over the same
    // memory, while Length stays that of a plain SRB. The zeroing matters too: a null DataBuffer
    // tells the destructor there is nothing more to free.
    SCSI_REQUEST_BLOCK* request(UCHAR function) {
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_PNP_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof(SCSI_PNP_REQUEST_BLOCK));
        srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        srb->Function = function;
        srb->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
        owned_.push_back(srb);
        return srb;
    }
    // Only builds the request; the caller sends it, and may hang a data buffer on it first.
    // Without the adapter flag the same action is addressed to the unit, which can get another
    // answer.
    SCSI_REQUEST_BLOCK* pnp(ULONG action, bool adapter) {
        SCSI_REQUEST_BLOCK* srb = request(SRB_FUNCTION_PNP);
        auto* p = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
        p->PnPAction = static_cast<STOR_PNP_ACTION>(action);
        p->SrbPnPFlags = adapter ? SRB_PNP_FLAGS_ADAPTER_REQUEST : 0;
        return srb;
    }
    // Always an adapter request, and the action is Sleep for D0 as for D3: the device state alone
    // separates power-up from power-down.
    SCSI_REQUEST_BLOCK* power(STOR_DEVICE_POWER_STATE state) {
        SCSI_REQUEST_BLOCK* srb = request(SRB_FUNCTION_POWER);
        auto* p = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb);
        p->DevicePowerState = state;
        p->PowerAction = StorPowerActionSleep;
        p->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
        return srb;
    }
    // Build-I/O, then start-I/O when it asks for it, on this thread (PASSIVE_LEVEL).
    void send(SCSI_REQUEST_BLOCK* srb) {
        if (NvmePortBuildIo(childExtension(), srb)) NvmePortStartIo(childExtension(), srb);
    }
    // Counts over everything the bus has recorded, since this fixture takes nothing out of the
    // list: 0 is still pending, 2 would be a double completion.
    size_t completionsOf(SCSI_REQUEST_BLOCK* srb) const {
        return static_cast<size_t>(std::count(bus().completed.begin(), bus().completed.end(), srb));
    }

    std::vector<SCSI_REQUEST_BLOCK*> owned_;
};

// ---------------------------------------------------------------- at DISPATCH_LEVEL

struct DispatchRow {
    const char* name;
    bool shutDownFirst;  // the port was powered down before the request
    bool d3;             // POWER D3 (else D0)
    // Wins over d3, which is not looked at when this is set.
    bool remove;         // PNP removal instead of POWER
    // Checked for the power rows only; a removal leaves no port whose state could be read.
    NvmePortState after;
};

class AdapterRequestAtDispatch : public TransitionTest, public ::testing::WithParamInterface<DispatchRow> {};

// Start-I/O runs at DISPATCH_LEVEL: a request whose service waits on the controller returns
// from start-I/O having touched nothing, and completes once from PASSIVE_LEVEL.
TEST_P(AdapterRequestAtDispatch, IsServedInAWorkItemAndCompletesOnce) {
    const DispatchRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    if (row.shutDownFirst) {
        ASSERT_TRUE(port()->powerDown(StorPowerActionSleep, false));
    }
    SCSI_REQUEST_BLOCK* srb = row.remove ? pnp(StorRemoveDevice, true) : power(row.d3 ? StorPowerDeviceD3 : StorPowerDeviceD0);
    // Both baselines are taken after the optional power-down, whose own commands and register
    // writes would otherwise be charged to the request.
    const size_t commands = drive().history().size();
    const uint32_t cc = drive().cc();
    bool startIoReturned = false;
    size_t commandsInStartIo = 0;
    uint32_t ccInStartIo = 0;
    // The history and CC are sampled inside the DPC, right after start-I/O. Sampled later they
    // could already include what the work item did at PASSIVE_LEVEL, and the test could no longer
    // tell the two apart.
    machine.queueDpc(1, [&] {
        send(srb);
        startIoReturned = true;
        commandsInStartIo = drive().history().size();
        ccInStartIo = drive().cc();
    });
    ASSERT_TRUE(machine.runUntil([&] { return startIoReturned; }, 10'000'000));
    EXPECT_EQ(completionsOf(srb), 0u) << "completed inside start-I/O";
    EXPECT_EQ(commandsInStartIo, commands) << "an admin command went out at DISPATCH_LEVEL";
    EXPECT_EQ(ccInStartIo, cc);
    // Machine time runs in 100 ns units, so this allows 60 s for the controller to finish its
    // transition.
    ASSERT_TRUE(machine.runUntil([&] { return completionsOf(srb) != 0; }, 600'000'000LL));
    // One more second after the first completion, so that a second completion of the same request
    // has time to show up in the count.
    machine.runUntilIdle(10'000'000);
    EXPECT_EQ(completionsOf(srb), 1u);
    // The mask drops the two top bits of SrbStatus, which are flags (queue frozen, autosense
    // valid) and not part of the status code.
    EXPECT_EQ(srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    if (row.remove) {
        found_ = false;  // torn down
        EXPECT_EQ(drive().cc() & 1, 0u);
        EXPECT_EQ(PlatformContext::findByUser(childExtension()), nullptr);
        // Leaves before the checks below: they go through port(), and the removal has taken the
        // child's context away.
        return;
    }
    EXPECT_EQ(port()->state, row.after);
    EXPECT_EQ(port()->transitionBusy, 0);
    // Only a started port can be asked for data. One that is shut down holds its requests, so this
    // read would not complete.
    if (row.after == NvmePortState::Started) {
        auto read = makeIo(false, 0, 8);
        EXPECT_EQ(run(read), SRB_STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AdapterRequestAtDispatch,
                         ::testing::Values(DispatchRow{"PowerDown", false, true, false, NvmePortState::ShutDown},
                                           DispatchRow{"PowerUp", true, false, false, NvmePortState::Started},
                                           DispatchRow{"Removal", false, false, true, NvmePortState::Stopped}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unit power comes in HwUnitControl at DISPATCH_LEVEL. Bringing a powered-down controller back
// waits for it to become ready: that wait is spent at PASSIVE_LEVEL, so with the stall rule
// counting a burst of short stalls as one, nothing trips; the restart completes later and the
// unit carries requests again.
TEST_F(TransitionTest, UnitPowerUpAtDispatchLevelRestartsTheControllerAtPassiveLevel) {
    // Set before bringUp(), so the first start of the controller is held to the same limit of 1000
    // microseconds as the restart.
    hbxos::verifierSettings(machine).stallBurstLimitMicroseconds = 1000;
    ASSERT_TRUE(bringUp());
    ASSERT_TRUE(port()->powerDown(StorPowerActionSleep, false));
    ASSERT_EQ(port()->state, NvmePortState::ShutDown);
    STOR_ADDRESS_BTL8 unit{};
    STOR_UNIT_CONTROL_POWER p{};
    p.Address = reinterpret_cast<STOR_ADDRESS*>(&unit);
    p.PowerAction = StorPowerActionNone;
    p.PowerState = StorPowerDeviceD0;
    // Starts as a failure, so that only an answer really given by the unit control can satisfy the
    // check for success.
    SCSI_UNIT_CONTROL_STATUS status = ScsiUnitControlUnsuccessful;
    bool returned = false;
    machine.queueDpc(1, [&] {
        status = NvmePortUnitControl(childExtension(), ScsiUnitPower, &p);
        returned = true;
    });
    ASSERT_TRUE(machine.runUntil([&] { return returned; }, 10'000'000));
    EXPECT_EQ(status, ScsiUnitControlSuccess);
    // The success above was returned before the controller was necessarily back; the end of the
    // restart shows only in the port's state, which is why it is waited for separately.
    ASSERT_TRUE(machine.runUntil([&] { return port()->state == NvmePortState::Started; }, 600'000'000LL));
    machine.runUntilIdle(10'000'000);
    EXPECT_EQ(port()->transitionBusy, 0);
    auto read = makeIo(false, 0, 8);
    EXPECT_EQ(run(read), SRB_STATUS_SUCCESS);
}

// ---------------------------------------------------------------- PnP actions

struct PnpRow {
    const char* name;
    ULONG action;
    bool adapter;
    UCHAR status;
};

class PnpAction : public TransitionTest, public ::testing::WithParamInterface<PnpRow> {};

// The request is sent from the test's own thread and checked without running the machine, so the
// answer has to be there when send() returns. An unchanged command history shows that the drive
// was not involved, even for a start request.
TEST_P(PnpAction, IsAnsweredWithoutDisturbingARunningController) {
    const PnpRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    const size_t commands = drive().history().size();
    SCSI_REQUEST_BLOCK* srb = pnp(row.action, row.adapter);
    send(srb);
    EXPECT_EQ(completionsOf(srb), 1u);
    EXPECT_EQ(srb->SrbStatus & 0x3F, row.status);
    EXPECT_EQ(drive().history().size(), commands);
    EXPECT_EQ(port()->state, NvmePortState::Started);
    EXPECT_EQ(port()->transitionBusy, 0);
}

// request() zeroes the SRB, so no row carries a data buffer. The capabilities query succeeds for
// the adapter all the same, while the unit, which has to fill in a structure, refuses it.
INSTANTIATE_TEST_SUITE_P(
    Table, PnpAction,
    ::testing::Values(PnpRow{"AdapterQueryCapabilities", StorQueryCapabilities, true, SRB_STATUS_SUCCESS},
                      PnpRow{"AdapterStartWhileRunning", StorStartDevice, true, SRB_STATUS_SUCCESS},
                      PnpRow{"AdapterUnknownAction", 0x7F, true, SRB_STATUS_INVALID_REQUEST},
                      PnpRow{"UnitRemoval", StorRemoveDevice, false, SRB_STATUS_INVALID_REQUEST},
                      PnpRow{"UnitCapabilitiesWithoutBuffer", StorQueryCapabilities, false, SRB_STATUS_INVALID_REQUEST}),
    [](const auto& info) { return std::string(info.param.name); });

struct CapabilitiesRow {
    const char* name;
    LONG osLevel;
    // The seven cleared capabilities are bits 0 to 6, so 0x3FF becomes 0x380: silent install 0x80,
    // surprise removal 0x100, no display 0x200. Level 2 wants the unit displayed and loses 0x200
    // as well, which gives 0x180.
    ULONG flagsAfter;  // from all 0x3FF set
    // Below level 3 the caller's value must come back untouched, hence a recognisable start value
    // and not 0.
    ULONG address;     // from 0x12345678
};

class UnitCapabilities : public TransitionTest, public ::testing::WithParamInterface<CapabilitiesRow> {};

// D1, D2, lock, eject, removable, dock and unique id cleared, silent install set; before OS
// level 3 surprise removal is fine and the unit is displayed, from level 3 it is not displayed
// and the address is 0 (the bus driver puts its own there).
TEST_P(UnitCapabilities, AreTheDrivesAsTheOsLevelWantsThem) {
    const CapabilitiesRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    const LONG level = context()->osLevel;
    // The level is changed only around the request, after a normal bring-up. It can be put back as
    // soon as send() returns, because the query is answered within that call and the teardown then
    // sees the original value.
    context()->osLevel = row.osLevel;
    SCSI_REQUEST_BLOCK* srb = pnp(StorQueryCapabilities, false);
    auto* caps = static_cast<STOR_DEVICE_CAPABILITIES_EX*>(machine.allocateBuffer(sizeof(STOR_DEVICE_CAPABILITIES_EX)));
    std::memset(caps, 0, sizeof *caps);
    caps->Flags = 0x3FF;
    caps->Address = 0x12345678;
    // From here the buffer belongs to the SRB: the fixture's destructor frees it through
    // DataBuffer.
    srb->DataBuffer = caps;
    srb->DataTransferLength = sizeof *caps;
    send(srb);
    context()->osLevel = level;
    EXPECT_EQ(completionsOf(srb), 1u);
    EXPECT_EQ(srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(caps->Flags, row.flagsAfter);
    EXPECT_EQ(caps->Address, row.address);
}

INSTANTIATE_TEST_SUITE_P(Table, UnitCapabilities,
                         ::testing::Values(CapabilitiesRow{"OsLevel2", 2, 0x180, 0x12345678},
                                           CapabilitiesRow{"OsLevel4", 4, 0x380, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- functions answered at once

TEST_F(TransitionTest, FunctionsWithNothingToDoSucceedInBuildIo) {
    ASSERT_TRUE(bringUp());
    const UCHAR functions[] = {0x03 /* receive event */, SRB_FUNCTION_FLUSH,        SRB_FUNCTION_ABORT_COMMAND,
                               SRB_FUNCTION_RELEASE_RECOVERY, SRB_FUNCTION_TERMINATE_IO, SRB_FUNCTION_LOCK_QUEUE,
                               SRB_FUNCTION_UNLOCK_QUEUE,     SRB_FUNCTION_GET_DUMP_INFO, SRB_FUNCTION_FREE_DUMP_INFO};
    for (UCHAR f : functions) {
        SCOPED_TRACE(static_cast<int>(f));
        SCSI_REQUEST_BLOCK* srb = request(f);
        // False means that nothing is left for start-I/O, so the completion must already have been
        // made in this call; send() follows the same rule.
        EXPECT_FALSE(NvmePortBuildIo(childExtension(), srb));
        EXPECT_EQ(completionsOf(srb), 1u);
        EXPECT_EQ(srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    }
    // A function the port does not serve also ends in build-I/O, but with its own status, so the
    // caller does not go on to start-I/O with it.
    SCSI_REQUEST_BLOCK* other = request(0x30);
    EXPECT_FALSE(NvmePortBuildIo(childExtension(), other));
    EXPECT_EQ(other->SrbStatus & 0x3F, SRB_STATUS_BAD_FUNCTION);
}

// ---------------------------------------------------------------- unit control

TEST_F(TransitionTest, UsageOfRegisteredDataPagesIsCountedAndNeverBelowZero) {
    ASSERT_TRUE(bringUp());
    // Stands in for the parameter block of ScsiUnitUsage, which reaches the port as an untyped
    // pointer: the order and types of the fields have to match what the port reads.
    struct Usage {
        STOR_ADDRESS* Address;
        LONG UsageType;
        BOOLEAN InUse;
    };
    struct Step {
        LONG type;
        bool inUse;
        LONG count;
    };
    // The steps run in order on one port, each building on the count before it. Type 3 leaves the
    // 2 alone, and a release at 0 stays at 0. The last step shows that such a surplus release is
    // not remembered: the next use counts 1, not 0.
    const Step steps[] = {{7, false, 0}, {7, true, 1}, {7, true, 2}, {3, true, 2},
                          {7, false, 1}, {7, false, 0}, {7, false, 0}, {7, true, 1}};
    for (const Step& s : steps) {
        Usage u{nullptr, s.type, static_cast<BOOLEAN>(s.inUse ? 1 : 0)};
        EXPECT_EQ(NvmePortUnitControl(childExtension(), ScsiUnitUsage, &u), ScsiUnitControlSuccess);
        EXPECT_EQ(port()->dumpUsageCount, s.count);
        EXPECT_EQ(context()->dumpBlock.dumpUsageFlag, s.count) << "left for the crash-dump instance";
    }
}

TEST_F(TransitionTest, QueryBusTypeAnswersNvmeAndTheChildsPath) {
    ASSERT_TRUE(bringUp());
    struct BusType {
        STOR_ADDRESS* Address;
        ULONG BusType;
    };
    STOR_ADDRESS_BTL8 address{};
    // A value to be overwritten: the answer comes back in two places, the bus type in the query
    // itself and the path through its Address pointer.
    address.Path = 9;
    BusType query{reinterpret_cast<STOR_ADDRESS*>(&address), 0};
    EXPECT_EQ(NvmePortUnitControl(childExtension(), ScsiUnitQueryBusType, &query), ScsiUnitControlSuccess);
    // 17 is BusTypeNvme in the Windows STORAGE_BUS_TYPE enumeration.
    EXPECT_EQ(query.BusType, 17u);
    EXPECT_EQ(address.Path, port()->controllerIndex);
    EXPECT_EQ(NvmePortUnitControl(childExtension(), ScsiUnitQueryBusType, nullptr), ScsiUnitControlUnsuccessful);
}

}  // namespace

// ---------------------------------------------------------------- adapter runtime power

namespace {

struct PoFxRow {
    const char* name;
    LONG osLevel;
    ULONG status;      // what the registration answers
    BOOLEAN d3Cold;    // and whether it grants D3 cold
    std::vector<ULONG> words;  // the description as registered, in 32-bit words
};

class AdapterPoFx : public TransitionTest, public ::testing::WithParamInterface<PoFxRow> {};

// The component is StorPort's adapter component {DCAF9C10-895F-481F-A492-D4CED2F55633}.
constexpr ULONG kComponent[4] = {0xDCAF9C10, 0x481F895F, 0xCED492A4, 0x3356F5D2};

TEST_P(AdapterPoFx, RegistersOneComponentInTheLayoutOfTheOsLevel) {
    const PoFxRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    EXPECT_EQ(port()->poFxRegistered, 1) << "registered at passive initialisation";
    bus().poFxStatus = row.status;
    bus().d3ColdGrant = row.d3Cold;
    bus().poFxDescription.clear();
    // Bring-up has already registered once, so the flag and the recorded description are cleared;
    // what is checked below then stems from the call made here, under the row's OS level and
    // answers.
    port()->poFxRegistered = 0;
    const LONG level = context()->osLevel;
    context()->osLevel = row.osLevel;
    const uint64_t pool = machine.poolBytesOwnedBy(topAdapter());
    const ULONG answer = port()->initializeAdapterPoFxPowerInfo();
    context()->osLevel = level;
    EXPECT_EQ(machine.poolBytesOwnedBy(topAdapter()), pool) << "the description is freed after the call";
    // The method answers 0 or 1 and does not pass the status on: 0xC0000001 comes out as 1.
    EXPECT_EQ(answer, row.status == 0 ? 0u : 1u);
    EXPECT_EQ(port()->poFxRegistered, row.status == 0 ? 1 : 0);
    // Needs both the registration and the grant. The Refused row grants D3 cold together with a
    // failing status, and the port must not take it up.
    EXPECT_EQ(port()->d3ColdEnabled, row.status == 0 && row.d3Cold ? 1 : 0);
    // Has to stop the test on a mismatch, because the memcpy below takes its length from the
    // expected words and would read past a shorter description.
    ASSERT_EQ(bus().poFxDescription.size(), row.words.size() * 4);
    std::vector<ULONG> words(row.words.size());
    std::memcpy(words.data(), bus().poFxDescription.data(), words.size() * 4);
    EXPECT_EQ(words, row.words);
}

// Builds the expected description word by word: device header, one component, one F-state, each
// opening with its version and its size in bytes. Version 1 gives 16 + 32 + 32 = 80 bytes (20
// words), version 3 gives 24 + 40 + 32 = 96 bytes (24 words).
std::vector<ULONG> layout(bool v3) {
    std::vector<ULONG> w = {v3 ? 3u : 1u, v3 ? 24u : 16u, 1, v3 ? 0x44u : 0x04u};
    if (v3) w.insert(w.end(), {0, 0});  // idle time-outs
    w.insert(w.end(), {v3 ? 2u : 1u, v3 ? 40u : 32u, 1, 0});
    // The GUID as it lies in memory, read as little-endian words: 895F and 481F join to
    // 0x481F895F, and the bytes A4 92 D4 CE read as 0xCED492A4.
    w.insert(w.end(), std::begin(kComponent), std::end(kComponent));
    if (v3) w.insert(w.end(), {0, 0});  // deepest adapter-power-required and crash-dump-ready F-states
    // The two zero pairs are 64-bit values. The last word fills the structure up to its 32 bytes
    // and is compared like the rest, so the port has to leave it zero.
    w.insert(w.end(), {1, 32, 0, 0, 0, 0, 0xFFFFFFFF, 0});  // F0: latency and residency 0, power unknown
    return w;
}

// Level 4 gets the version 1 layout and level 5 version 3. The Refused row still expects the full
// description, since it is handed over before the answer is known.
INSTANTIATE_TEST_SUITE_P(Table, AdapterPoFx,
                         ::testing::Values(PoFxRow{"OsLevel4", 4, 0, 1, layout(false)},
                                           PoFxRow{"OsLevel5", 5, 0, 1, layout(true)},
                                           PoFxRow{"NoD3Cold", 5, 0, 0, layout(true)},
                                           PoFxRow{"Refused", 5, 0xC0000001, 1, layout(true)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---------------------------------------------------------------- restarts and power-down

namespace {

TEST_F(TransitionTest, ARestartAfterWhichAnotherDriveAnswersRaisesABusChange) {
    ASSERT_TRUE(bringUp());
    struct Step {
        const char* serial;
        ULONG busChanges;
    };
    // busChanges is a running total over the three restarts: the unchanged drive leaves 0, the new
    // serial raises it to 1, and the same serial again keeps it at 1, because the port now knows
    // the new drive.
    for (const Step& s : {Step{"SIM0000000000001", 0}, Step{"SIM0000000000777", 1}, Step{"SIM0000000000777", 1}}) {
        SCOPED_TRACE(s.serial);
        // Set before the restart, which is when the port gets to see the drive's identity again.
        drive().setSerial(s.serial);
        EXPECT_TRUE(port()->resetController());
        EXPECT_EQ(port()->state, NvmePortState::Started);
        EXPECT_EQ(bus().busChanges, s.busChanges);
    }
}

HarnessOptions fivePowerStates() {
    HarnessOptions o = transitionOptions();
    o.drive.powerStates.resize(5);  // NPSS 4
    return o;
}

class DeepestPowerDown : public NvmeHarness {
protected:
    DeepestPowerDown() : NvmeHarness(fivePowerStates()) {}
};

// The crash-dump instance's SHUTDOWN asks for the deepest state the drive lists before the
// normal shutdown; any other power-down does not.
TEST_F(DeepestPowerDown, TakesTheDriveToItsDeepestPowerStateFirstWhenAsked) {
    ASSERT_TRUE(bringUp());
    // The plain power-down goes first and ends with a power-up, because the second pass needs a
    // running controller to send its power-state command to.
    for (bool deepest : {false, true}) {
        SCOPED_TRACE(deepest);
        // Leaves only the commands of this power-down to be searched, not those of the bring-up or
        // of the power-up in the pass before.
        drive().clearHistory();
        ASSERT_TRUE(port()->powerDown(StorPowerActionShutdown, deepest));
        EXPECT_EQ(port()->state, NvmePortState::ShutDown);
        EXPECT_EQ((drive().csts() >> 2) & 3, 2u) << "shutdown complete";
        const auto& h = drive().history();
        // Looks on the admin queue (sqid 0) for Set Features (opcode 0x09) with feature 0x02,
        // Power Management, in the low byte of CDW10.
        auto ps = std::find_if(h.begin(), h.end(), [](const auto& r) {
            return r.sqid == 0 && r.opcode == 0x09 && (r.cdw10to15[0] & 0xFF) == 0x02;
        });
        if (!deepest) {
            EXPECT_EQ(ps, h.end());
            EXPECT_TRUE(port()->powerUp(StorPowerActionNone));
            continue;
        }
        ASSERT_NE(ps, h.end());
        // Index 1 is CDW11, which carries the requested state. States count from 0, so the last of
        // five is 4.
        EXPECT_EQ(ps->cdw10to15[1], 4u);
        EXPECT_EQ(drive().powerState(), 4u);
    }
}

HarnessOptions lineBased() {
    HarnessOptions o = transitionOptions();
    o.interruptMode = ChildInterruptNone;
    return o;
}

class LineBasedRemoval : public NvmeHarness {
protected:
    LineBasedRemoval() : NvmeHarness(lineBased()) {}
};

// A surprise removal of a controller on its interrupt line masks it (INTMS), completes what
// was on the drive once and leaves the port Stopped.
TEST_F(LineBasedRemoval, SurpriseRemovalMasksFlushesAndStops) {
    ASSERT_TRUE(bringUp());
    std::vector<Io> ios = readsInFlight(2);
    // Built by hand and freed at the end of the test, since this fixture does not derive from
    // TransitionTest and has no list of owned requests.
    auto* request = static_cast<SCSI_PNP_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_PNP_REQUEST_BLOCK)));
    std::memset(request, 0, sizeof *request);
    request->Function = SRB_FUNCTION_PNP;
    request->PnPAction = StorSurpriseRemoval;
    request->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(request);
    // Counted beforehand because earlier steps may have masked the line too; only a further write
    // of all ones, which masks all 32 vectors, proves that the removal did it.
    const size_t masksBefore = std::count(drive().intmsWrites().begin(), drive().intmsWrites().end(), 0xFFFFFFFFu);
    // Called on the port directly, past build-I/O and start-I/O. The result is therefore read from
    // the SRB and not from the bus's completions, and the port is still there for its state to be
    // checked.
    port()->processPnpRequest(srb);
    EXPECT_EQ(srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_GT(std::count(drive().intmsWrites().begin(), drive().intmsWrites().end(), 0xFFFFFFFFu), masksBefore);
    EXPECT_EQ(port()->state, NvmePortState::Stopped);
    EXPECT_EQ(drive().cc() & 1, 0u);
    // The machine is not run in between, so the reads must have been completed as aborted within
    // the call itself.
    for (const Io& io : ios) {
        EXPECT_EQ(completions(io), 1u);
        EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_ABORTED);
    }
    machine.freeBuffer(request);
}

}  // namespace
