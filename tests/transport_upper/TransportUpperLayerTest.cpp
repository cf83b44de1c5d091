// The layer the bus driver climbs to through its extension prefix, over the
// transport and its scripted child: unit lookups and queue services reach
// the device queues, a child's completion ends its transport request once
// (a late one after the transport gave the request up only returns its
// block), the bus driver's one notification timer, and the StorPort services
// of the adapter (message information and message targets).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "nt/powersetting.h"
#include "nt/storportext.h"
#include "nt/storportpower.h"
#include "nt/unitcontrol.h"
#include "os/storport/StorPort.h"
#include "tests/transport/TransportFixture.h"
#include "transport/TransportUpperLayer.h"

using namespace transporttest;
using scriptedchild::script;

namespace {

// Timer routines are plain function pointers that can capture nothing, so they leave their traces
// in globals. The fixture's constructor resets them, so each test counts from zero.
int gTimerCalls = 0;
void* gTimerExtension = nullptr;
void timerA(PVOID ext) {
    ++gTimerCalls;
    gTimerExtension = ext;
}
// Counted apart from timerA, so a test that arms both can tell which of the two ran.
int gTimerBCalls = 0;
void timerB(PVOID) { ++gTimerBCalls; }

// Puts one device at 0:1:0 and routes the scripted child's completions through the upper layer, so
// an answer travels from the child through the layer to the transport's request and its Outcome.
class TransportUpperTest : public TransportTest {
protected:
    TransportUpperTest() {
        findAdapter();
        device = addDevice(0, 1, 0);
        device->depth = 64;
        // The last argument is null because these tests use only the unit, request and timer
        // services; the StorPort tests below pass an adapter's extension there instead.
        upper = std::make_unique<TransportUpperLayer>(transport, nullptr, nullptr);
        upper->setLowerExtension(transport->childExtension());
        // The bus driver's notification: by the request's state.
        script().complete = [this](SCSI_REQUEST_BLOCK* srb) {
            // The state decides which call gets the block: 1 and AtChild go to completion, while
            // any other state, Abandoned included, goes to failTransportRequest.
            ULONG state = upper->transportRequestState(srb);
            if (state == 1 || state == TransportRequestState::AtChild) upper->completeTransportRequest(srb);
            else upper->failTransportRequest(srb);
        };
        gTimerCalls = gTimerBCalls = 0;
        gTimerExtension = nullptr;
    }
    // The layer goes before the base fixture is torn down. The script's completion callback
    // reaches through this pointer, so no child answer may be delivered from here on.
    ~TransportUpperTest() override { upper.reset(); }

    TransportDevice* device = nullptr;
    std::unique_ptr<TransportUpperLayer> upper;
};

// Only the first row names the device the constructor added. The others miss by path, target or
// lun, up to 255, and must be answered as absent.
TEST_F(TransportUpperTest, UnitsAreTheTransportsDevices) {
    struct Case {
        UCHAR path, target, lun;
        bool exists;
    } cases[] = {{0, 1, 0, true}, {0, 0, 0, false}, {0, 1, 1, false}, {0, 8, 0, false}, {0, 1, 8, false},
                 {1, 1, 0, false}, {15, 1, 0, false}, {255, 255, 255, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << unsigned(c.path) << ":" << unsigned(c.target) << ":" << unsigned(c.lun));
        EXPECT_EQ(upper->unitExists(c.path, c.target, c.lun), c.exists);
        // Services on a unit that is not there change nothing and do not fault.
        upper->setUnitQueueDepth(c.path, c.target, c.lun, 7);
        // Pause and resume come as a pair in each pass, so the row that exists ends with its
        // Paused flag cleared, which the last check relies on.
        upper->pauseUnitQueue(c.path, c.target, c.lun);
        upper->resumeUnitQueue(c.path, c.target, c.lun);
        upper->freezeUnitQueue(c.path, c.target, c.lun, 32);
        EXPECT_EQ(upper->unitHasPassthroughTarget(c.path, c.target, c.lun), false);
    }
    // The constructor set the depth to 64, so 7 shows that the call for 0:1:0 reached the device
    // itself.
    EXPECT_EQ(device->depth, 7u);
    EXPECT_EQ(device->currentFlags() & DeviceQueueFlag::Paused, 0u);
}

TEST_F(TransportUpperTest, AUnitsAcpiAddressAndInlineEncryptionMarkAreItsDevices) {
    // The address is the one discovery recorded from the capabilities the bus driver answered.
    device->identity.capabilitiesWord = 0x8008FFFF;
    // A second unit with a different word shows that the lookup goes by target: 0:1:0 and 0:2:0
    // must each give back their own value, whole and unaltered.
    addDevice(0, 2, 0)->identity.capabilitiesWord = 0x00B8FFF0;
    struct Case {
        UCHAR path, target, lun;
        ULONG address;
    } cases[] = {{0, 1, 0, 0x8008FFFF}, {0, 2, 0, 0x00B8FFF0}, {0, 3, 0, 0}, {0, 1, 1, 0}, {1, 1, 0, 0},
                 {255, 255, 255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << unsigned(c.path) << ":" << unsigned(c.target) << ":" << unsigned(c.lun));
        EXPECT_EQ(upper->unitAcpiAddress(c.path, c.target, c.lun), c.address);
        upper->setUnitInlineEncryption(c.path, c.target, c.lun, true);  // no device: nothing to mark
    }
    // The table's first row set the mark; the call below clears it, so both directions are
    // covered.
    EXPECT_EQ(device->inlineEncryptionAvailable, 1);
    upper->setUnitInlineEncryption(0, 1, 0, false);
    EXPECT_EQ(device->inlineEncryptionAvailable, 0);
    // A unit being discovered again has no address until its capabilities come back.
    device->identity.capabilitiesWord = 0;
    // Zero is also the answer for a unit that does not exist, so the address alone cannot tell the
    // two apart; unitExists can.
    EXPECT_EQ(upper->unitAcpiAddress(0, 1, 0), 0u);
}

TEST_F(TransportUpperTest, PauseHoldsTheQueueAndResumeStartsWhatWaited) {
    upper->pauseUnitQueue(0, 1, 0);
    EXPECT_NE(device->currentFlags() & DeviceQueueFlag::Paused, 0u);
    Outcome outcome;
    // Submitted after the pause, then given 100 ms to start, so the empty list below means the
    // request was held and not merely that nothing had run yet.
    device->submit(request(device, &outcome));
    runMs(100);
    EXPECT_EQ(script().started.size(), 0u) << "a paused unit starts nothing";
    upper->resumeUnitQueue(0, 1, 0);
    EXPECT_TRUE(runUntil([&] { return outcome.completions == 1; }));
    EXPECT_EQ(outcome.status, SRB_STATUS_SUCCESS);
    // One start in all: resuming releases the waiting request a single time.
    EXPECT_EQ(script().started.size(), 1u);
}

TEST_F(TransportUpperTest, FreezeHoldsOrdinaryRequestsWhileOthersAreOutstanding) {
    // With Never the child keeps what it is given in script().held, so the first request stays
    // outstanding until the test answers it by hand.
    scriptedchild::unit(0, 1, 0).completion = scriptedchild::Completion::Never;
    Outcome first;
    device->submit(request(device, &first));
    runMs(10);
    ASSERT_EQ(script().started.size(), 1u);
    upper->freezeUnitQueue(0, 1, 0, 32);
    EXPECT_NE(device->currentFlags() & DeviceQueueFlag::Busy, 0u);
    // Changed only after the first request has started, so that one stays held while the second
    // will be answered by the child itself once it is let through.
    scriptedchild::unit(0, 1, 0).completion = scriptedchild::Completion::Later;
    Outcome second;
    device->submit(request(device, &second));
    runMs(100);
    EXPECT_EQ(script().started.size(), 1u) << "held while the first is outstanding";
    // The child answers the first: nothing is outstanding any more and the hold lifts.
    SCSI_REQUEST_BLOCK* held = script().held.front();
    // The test plays the child here: the status must be in the block before the block is handed
    // back through complete.
    held->SrbStatus = SRB_STATUS_SUCCESS;
    script().held.clear();
    // The lambda refers to the local pointer, so the DPC has to run before this scope ends; the
    // runUntil below sees to that by waiting for both requests.
    machine.queueDpc(1, [&] { script().complete(held); });
    EXPECT_TRUE(runUntil([&] { return first.completions == 1 && second.completions == 1; }));
}

TEST_F(TransportUpperTest, AChildsCompletionEndsItsRequestOnceAndALateOneOnlyReturnsTheBlock) {
    Outcome outcome;
    device->submit(request(device, &outcome));
    EXPECT_TRUE(runUntil([&] { return outcome.completions == 1; }));
    EXPECT_EQ(outcome.status, SRB_STATUS_SUCCESS);

    // A request the transport gave up on: the child's late answer must touch nothing reused.
    scriptedchild::unit(0, 1, 0).completion = scriptedchild::Completion::Never;
    Outcome late;
    device->submit(request(device, &late));
    runMs(10);
    ASSERT_EQ(script().held.size(), 1u);
    // The pointer is kept before the list is cleared, because the late answer below needs the same
    // block.
    SCSI_REQUEST_BLOCK* srb = script().held.front();
    script().held.clear();
    // Returns how many requests it ended, here one. The Outcome hears of it within the call, with
    // no machine time run in between.
    EXPECT_EQ(device->abandonOutstanding(SRB_STATUS_TIMEOUT), 1u);
    EXPECT_EQ(late.completions, 1);
    // The block can still be asked for its state although its request has ended, and this state is
    // what sends the late answer down the fail path of the fixture's callback.
    EXPECT_EQ(upper->transportRequestState(srb), TransportRequestState::Abandoned);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    machine.queueDpc(1, [&] { script().complete(srb); });
    // The late answer hands the block back, so from here the test looks only at the Outcome and no
    // longer at srb.
    runMs(10);
    EXPECT_EQ(late.completions, 1) << "the late answer completes nothing a second time";
}

TEST_F(TransportUpperTest, TheNotificationTimerRunsTheLastRoutineOnceWithTheBusDriversExtension) {
    // Platform timers keep the clock's granularity: due after the interval, within a tick.
    upper->armNotificationTimer(timerA, 20);
    // With an interval of 20 the checks fall at 10 ms, before it is due, and at 50 ms, which
    // leaves room for a late tick. The 200 ms after that would show a repeating timer.
    runMs(10);
    EXPECT_EQ(gTimerCalls, 0);
    runMs(40);
    EXPECT_EQ(gTimerCalls, 1);
    EXPECT_EQ(gTimerExtension, transport->childExtension());
    runMs(200);
    EXPECT_EQ(gTimerCalls, 1) << "once";

    upper->armNotificationTimer(timerA, 20);
    // timerA's count stays at the 1 left by the first part, so its replaced arming never ran,
    // while timerB runs once.
    upper->armNotificationTimer(timerB, 50);  // re-armed: only the last routine is pending
    runMs(200);
    EXPECT_EQ(gTimerCalls, 1);
    EXPECT_EQ(gTimerBCalls, 1);

    upper->armNotificationTimer(timerA, 20);
    // An interval of 0 withdraws the pending routine instead of running it at once.
    upper->armNotificationTimer(timerA, 0);  // cancelled
    runMs(200);
    EXPECT_EQ(gTimerCalls, 1);
}

// ---------------------------------------------------------------- StorPort services

BOOLEAN miniInit(PVOID) { return 1; }
ULONG miniFind(PVOID, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION*, BOOLEAN*) { return SP_RETURN_FOUND; }
// Commands end with a selection timeout, so no unit answers, while other functions succeed. The
// status is set before the notification, since RequestComplete hands the block back to StorPort.
BOOLEAN miniStart(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    srb->SrbStatus = srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? SRB_STATUS_SELECTION_TIMEOUT : SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, ext, srb);
    return 1;
}
BOOLEAN miniReset(PVOID, ULONG) { return 1; }

// No transport is built here: these tests give the layer a null transport and the extension of a
// started StorPort adapter.
class TransportUpperStorPortTest : public MachineTest {};

TEST_F(TransportUpperStorPortTest, MessagesAndTheirTargetsComeFromTheAdapter) {
    HW_INITIALIZATION_DATA d{};
    d.HwInitializationDataSize = sizeof d;
    d.DeviceExtensionSize = 64;
    d.HwFindAdapter = miniFind;
    d.HwInitialize = miniInit;
    d.HwStartIo = miniStart;
    d.HwResetBus = miniReset;
    ASSERT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
    hbxos::AdapterResources resources;
    // Five messages on four processors, so the spread of targets checked below has to wrap.
    resources.messages = 5;
    auto& adapter = hbxos::StorPort::current().addDevice(resources);
    ASSERT_TRUE(adapter.start());
    TransportUpperLayer upper(nullptr, nullptr, adapter.extension());

    // The bus driver counts the granted messages by asking until one is refused.
    ULONG count = 0;
    GROUP_AFFINITY a{};
    while (count < 64 && upper.messageInterruptInformation(count, &a)) ++count;
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(upper.activeProcessorCount(), 4u);

    GROUP_AFFINITY targets[5] = {};
    // The second and third arguments are the first and last message, both included: 0 to 4 covers
    // the five granted, and a last message of 5 is refused below.
    EXPECT_EQ(upper.initializePerformanceOptimizations(4, 0, 4, 13, targets), STOR_STATUS_SUCCESS);
    // Messages go round the processors in turn: the masks are 1, 2, 4, 8, and message 4 wraps back
    // to 1.
    for (unsigned m = 0; m < 5; ++m) EXPECT_EQ(targets[m].Mask, KAFFINITY{1} << (m % 4)) << m;
    ASSERT_EQ(adapter.performanceRequests.size(), 1u);
    EXPECT_EQ(adapter.performanceRequests[0].version, 8u);
    EXPECT_EQ(adapter.performanceRequests[0].concurrentChannels, 4u);
    EXPECT_EQ(upper.initializePerformanceOptimizations(4, 0, 5, 13, targets), STOR_STATUS_INVALID_PARAMETER)
        << "a range past the granted messages";
    // The layer still holds this adapter's extension, so nothing may be asked of it after the
    // removal.
    adapter.remove();
}

// The control routine is a plain function, so it records into this global, which the test clears
// before use.
std::vector<std::pair<GUID, ULONG>> gSettings;  // the setting and its value as the miniport heard them
SCSI_ADAPTER_CONTROL_STATUS miniControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    // Every control type is reported as supported, so the power setting notification is among
    // them. The loop stays below MaxControlType, the size of the list the caller supplied.
    if (type == ScsiQuerySupportedControlTypes) {
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = 1;
    }
    if (type == ScsiPowerSettingNotification) {
        auto* info = static_cast<STOR_POWER_SETTING_INFO*>(parameters);
        ULONG value = 0;
        // A value is read only when it is present and exactly four bytes long; anything else is
        // recorded as 0.
        if (info->Value != nullptr && info->ValueLength == 4) std::memcpy(&value, info->Value, 4);
        gSettings.push_back({info->PowerSettingGuid, value});
    }
    return ScsiAdapterControlSuccess;
}

TEST_F(TransportUpperStorPortTest, PowerSettingsAndInlineEncryptionAreAskedOfTheAdapter) {
    HW_INITIALIZATION_DATA d{};
    d.HwInitializationDataSize = sizeof d;
    d.DeviceExtensionSize = 64;
    d.HwFindAdapter = miniFind;
    d.HwInitialize = miniInit;
    d.HwStartIo = miniStart;
    d.HwResetBus = miniReset;
    // The one routine the previous test's miniport lacks: it is where changed power settings are
    // heard.
    d.HwAdapterControl = miniControl;
    ASSERT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
    auto& adapter = hbxos::StorPort::current().addDevice({});
    ASSERT_TRUE(adapter.start());
    TransportUpperLayer upper(nullptr, nullptr, adapter.extension());
    // Cleared after the adapter has started, so only the changes made below are counted.
    gSettings.clear();

    // The bus driver's three settings: each change reaches the adapter's control routine.
    const GUID apst1 = {0x7F68C523, 0x7536, 0x4A79, {0xB3, 0x39, 0x0B, 0xA0, 0x99, 0x8F, 0x5D, 0xC4}};
    const GUID apst2 = {0x5E8C011F, 0x01BC, 0x4821, {0xB9, 0x47, 0xDE, 0xFF, 0xA9, 0x5A, 0xF8, 0xD2}};
    const GUID acdc = {0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}};
    const GUID other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    const GUID guids[] = {apst1, apst2, acdc};
    EXPECT_EQ(upper.setPowerSettingNotificationGuids(0, guids), STOR_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(upper.setPowerSettingNotificationGuids(3, nullptr), STOR_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(adapter.powerSettingGuids.empty()) << "a malformed list never reaches StorPort";
    ASSERT_EQ(upper.setPowerSettingNotificationGuids(3, guids), STOR_STATUS_SUCCESS);
    ASSERT_EQ(adapter.powerSettingGuids.size(), 3u);
    // The list arrives complete and in the order given.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsEqualGUID(adapter.powerSettingGuids[i], guids[i])) << i;
    EXPECT_TRUE(adapter.changePowerSetting(acdc, {1, 0, 0, 0}));
    // The bytes are little-endian: 0x10, 0x27, 0, 0 is 0x2710, the 10000 expected below.
    EXPECT_TRUE(adapter.changePowerSetting(apst2, {0x10, 0x27, 0, 0}));
    EXPECT_FALSE(adapter.changePowerSetting(other, {1, 0, 0, 0})) << "not registered";
    // Three changes were tried, but the unregistered one never reached the control routine.
    ASSERT_EQ(gSettings.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(gSettings[0].first, acdc));
    EXPECT_EQ(gSettings[0].second, 1u);
    EXPECT_TRUE(IsEqualGUID(gSettings[1].first, apst2));
    EXPECT_EQ(gSettings[1].second, 10000u);

    // Inline encryption: the function's bus and slot and the caller's record go to StorPort,
    // whose answer comes back unchanged.
    STOR_UNIT_CONTROL_VERSIONED record{};
    // The shift binds tighter than the or, so the slot is 32. A PCI slot number keeps the device
    // in its low five bits and the function above them, which makes this device 0, function 1.
    EXPECT_EQ(upper.inlineEncryptionInformation(2, 0 | 1 << 5, &record), STOR_STATUS_NOT_IMPLEMENTED);
    adapter.inlineEncryptionAnswer = STOR_STATUS_SUCCESS;
    EXPECT_EQ(upper.inlineEncryptionInformation(3, 4, &record), STOR_STATUS_SUCCESS);
    EXPECT_EQ(upper.inlineEncryptionInformation(3, 4, nullptr), STOR_STATUS_INVALID_PARAMETER);
    // Three calls were made, but the one with a null record was turned down before it became a
    // query.
    ASSERT_EQ(adapter.inlineEncryptionQueries.size(), 2u);
    EXPECT_EQ(adapter.inlineEncryptionQueries[0].bus, 2u);
    EXPECT_EQ(adapter.inlineEncryptionQueries[0].slot, 32u);
    EXPECT_EQ(adapter.inlineEncryptionQueries[1].bus, 3u);
    // StorPort gets the caller's own record, not a copy, so an answer written there lands with the
    // caller.
    EXPECT_EQ(adapter.inlineEncryptionQueries[1].buffer, &record);

    // Without the adapter's extension nothing is asked.
    TransportUpperLayer detached(nullptr, nullptr, nullptr);
    // The same arguments succeeded above, so the refusal comes from the null extension alone.
    EXPECT_EQ(detached.setPowerSettingNotificationGuids(3, guids), STOR_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(detached.inlineEncryptionInformation(3, 4, &record), STOR_STATUS_INVALID_PARAMETER);
    adapter.remove();
}

}  // namespace
