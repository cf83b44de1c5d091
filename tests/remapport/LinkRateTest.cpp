// Link-rate management of an NVMe drive's link, through the bus driver's routing
// on the JOX controller model: thresholds from the link's bandwidth, a burst of
// commands that raises the link at once, idle windows that lower it one step at
// a time down to the minimum, a retrain that never starts undone, a speed that
// waits for an earlier training retried from the manager's timer (never by
// stalling at DISPATCH_LEVEL, never after the adapter went), the power modes'
// parameter sets, and the statistics and parameters I/O controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "hw/jox/JoxTopology.h"
#include "os/firmware/Firmware.h"
#include "os/eventlog/EventLog.h"
#include "os/kernel/PowerMode.h"
#include "os/registry/Registry.h"
#include "remapport/LinkRate.h"
#include "remapport/RemapFixture.h"

namespace {

using hbxhw::jox::FunctionKind;
using hbxhw::jox::JoxTopologyBuilder;
using namespace remaptest;

constexpr int64_t kMs = 10'000;

class LinkRateTest : public RemapTest {
protected:
    // One NVMe drive on an x4 link of up to 16 GT/s, link-rate management enabled by the registry.
    void oneDrive() {
        makeController();
        JoxTopologyBuilder b(*jox);
        port_ = &b.rootPort(1, 0);
        drive_ = &b.endpointBelow(*port_, FunctionKind::Nvme);
        auto& reg = hbxos::Registry::current();
        reg.setDword(reg.adapterParametersKey(true), "DLRMEnable", 1);
        ASSERT_EQ(start(), SP_RETURN_FOUND);
        port()->passiveInitialize();
        ASSERT_NE(slot(2).linkRateManager, nullptr);
        ChildDoubles::get().calls.clear();
    }
    LinkRateManager& manager() { return *static_cast<LinkRateManager*>(slot(2).linkRateManager); }
    // Lets a started training finish and the manager see the new speed.
    void settle() {
        machine.advance(1 * kMs);
        manager().refresh();
    }
    void read(ULONG bytes) {
        SCSI_REQUEST_BLOCK* s = srb(SRB_FUNCTION_EXECUTE_SCSI, 2);
        s->CdbLength = 10;
        s->Cdb[0] = 0x28;
        s->DataTransferLength = bytes;
        if (RemapPortBuildIo(ext, s)) RemapPortStartIo(ext, s);
        srbs.push_back(s);
    }
    // A burst of submissions and completions of `count` commands, ten to a DPC: each command
    // of a real burst reaches the manager from its own start, with the doorbell between, so no
    // DPC reads the clock more than a few times in a row (many in a row are a clock poll).
    void burst(int count) {
        LinkRateManager* m = &manager();
        for (int done = 0; done < count; done += 10) {
            const int n = std::min(10, count - done);
            machine.queueDpc(0, [m, n] {
                for (int i = 0; i < n; ++i) {
                    m->accountSubmission(4096);
                    m->accountCompletion(4096);
                }
            });
        }
    }
    ~LinkRateTest() override {
        for (auto* s : srbs) machine.freeBuffer(s);
    }
    hbxhw::pci::PciFunction* port_ = nullptr;
    hbxhw::pci::PciFunction* drive_ = nullptr;
    std::vector<SCSI_REQUEST_BLOCK*> srbs;
};

TEST_F(LinkRateTest, ThresholdsOfAnX4LinkAtSpeedFourFollowTheWorkedExample) {
    oneDrive();
    LinkRateManager& m = manager();
    EXPECT_EQ(m.linkWidth, 4);
    EXPECT_EQ(m.currentSpeed, 4u);
    EXPECT_EQ(m.maximumSupportedSpeed, 4);
    EXPECT_EQ(m.upThreshold[4], 57839446ull);
    EXPECT_EQ(m.downThreshold[3], 1032847250ull);
    EXPECT_EQ(m.shortCommandThreshold, 1250u);
    EXPECT_EQ(m.longCommandThreshold, 40000u);
}

TEST_F(LinkRateTest, TheMaximumIsTheLinksCapabilityNotTheSpeedItRunsAtWhenLoaded) {
    makeController();
    JoxTopologyBuilder b(*jox);
    hbxhw::pci::PciFunction& rp = b.rootPort(1, 0);
    b.endpointBelow(rp, FunctionKind::Nvme);
    // The link came up at 5 GT/s.
    rp.write16(hbxhw::pci::PciFunction::kPcieCapability + 0x30, 2);
    rp.write16(hbxhw::pci::PciFunction::kPcieCapability + 0x10, static_cast<uint16_t>(rp.read16(hbxhw::pci::PciFunction::kPcieCapability + 0x10) | 0x20));
    auto& reg = hbxos::Registry::current();
    reg.setDword(reg.adapterParametersKey(true), "DLRMEnable", 1);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    machine.advance(1 * kMs);
    port()->passiveInitialize();
    ASSERT_NE(slot(2).linkRateManager, nullptr);
    EXPECT_EQ(manager().currentSpeed, 2u);
    EXPECT_EQ(manager().maximumSupportedSpeed, 4) << "a link that came up slow can still be raised";
    EXPECT_EQ(manager().parameters.maximumSpeed, 4);
}

// More than the short window's command threshold (1250) inside one window raises
// the link to its maximum at once. The stand-in's clock jumps ahead when an
// activity only reads it, so the window here is 5 s at 250 commands a second:
// the same threshold of 1250 commands.
TEST_F(LinkRateTest, MoreThanTheWindowsCommandThresholdRaisesTheLinkToItsMaximum) {
    oneDrive();
    LinkRateManager& m = manager();
    LinkRateParameters p{};
    p.shortWindowUs = 5000000;
    p.shortCommandRate = 250;
    m.applyParameters(p);
    ASSERT_EQ(m.shortCommandThreshold, 1250u);
    ASSERT_TRUE(m.setSpeed(2));
    settle();
    ASSERT_EQ(m.currentSpeed, 2u);
    m.resetStatistics();
    machine.advance(5001 * kMs);
    read(4096);  // opens a new short window
    const int64_t burstStart = machine.now();
    burst(1260);
    machine.runUntilIdle(machine.now() + 10000 * kMs);
    ASSERT_LT(machine.now() - burstStart, 5000 * kMs) << "all inside the window";
    EXPECT_EQ(m.currentSpeed, 2u) << "nothing decided inside the window";
    machine.advance(5001 * kMs);
    read(4096);  // the first request after the window ends decides
    settle();
    EXPECT_EQ(m.currentSpeed, 4u);
    EXPECT_EQ(m.raises[1], 1u) << "one raise from speed 2";
    EXPECT_EQ(m.commandTriggeredRaises, 1u);
    EXPECT_EQ(m.bytesInFlight, 0) << "every request counted down at its completion";
}

TEST_F(LinkRateTest, FewerCommandsThanTheThresholdDoNotRaiseTheLink) {
    oneDrive();
    LinkRateManager& m = manager();
    LinkRateParameters p{};
    p.shortWindowUs = 5000000;
    p.shortCommandRate = 250;
    m.applyParameters(p);
    ASSERT_TRUE(m.setSpeed(3));
    settle();
    machine.advance(5001 * kMs);
    read(4096);
    burst(1200);
    machine.runUntilIdle(machine.now() + 10000 * kMs);
    machine.advance(5001 * kMs);
    read(4096);
    settle();
    EXPECT_LE(m.currentSpeed, 3u) << "not raised (the long window may lower it)";
    EXPECT_EQ(m.raises[2], 0u);
    EXPECT_EQ(m.commandTriggeredRaises, 0u);
}

// A read a second: far below the thresholds, so each long window of 5 s lowers
// the link one speed (the window after a change starts when the change settled).
TEST_F(LinkRateTest, AnIdleLinkDropsOneSpeedPerLongWindowDownToTheMinimum) {
    oneDrive();
    LinkRateManager& m = manager();
    std::vector<std::pair<int, ULONG>> drops;  // second, new speed
    ULONG last = m.currentSpeed;
    for (int second = 1; second <= 30; ++second) {
        machine.advance(1000 * kMs);
        read(512);
        settle();
        if (m.currentSpeed != last) drops.push_back({second, last = m.currentSpeed});
    }
    ASSERT_EQ(drops.size(), 2u) << "4 to 3, 3 to 2, never below the minimum of 2";
    EXPECT_EQ(drops[0].second, 3u);
    EXPECT_EQ(drops[1].second, 2u);
    EXPECT_GE(drops[0].first, 5);
    EXPECT_LE(drops[0].first, 6);
    EXPECT_GE(drops[1].first - drops[0].first, 5) << "one step per long window";
    EXPECT_LE(drops[1].first - drops[0].first, 7);
    EXPECT_EQ(m.lowers[3], 1u);
    EXPECT_EQ(m.lowers[2], 1u);
}

TEST_F(LinkRateTest, ARetrainThatCannotStartIsUndoneAndCountsNothing) {
    oneDrive();
    LinkRateManager& m = manager();
    // An earlier training still running past the 500 us wait.
    port_->link().trainingTime100ns = 100 * kMs;
    port_->link().stallTraining = true;
    port_->write16(hbxhw::pci::PciFunction::kPcieCapability + 0x10, static_cast<uint16_t>(port_->read16(hbxhw::pci::PciFunction::kPcieCapability + 0x10) | 0x20));
    EXPECT_FALSE(m.setSpeed(2));
    EXPECT_EQ(m.targetSpeed, 4u);
    EXPECT_EQ(port_->read16(hbxhw::pci::PciFunction::kPcieCapability + 0x30) & 0xF, 4) << "Link Control 2 back at the current speed";
    for (ULONG i = 0; i < 6; ++i) {
        EXPECT_EQ(m.lowers[i], 0u);
        EXPECT_EQ(m.raises[i], 0u);
    }
}

constexpr uint32_t kLinkCtl = hbxhw::pci::PciFunction::kPcieCapability + 0x10;
constexpr uint32_t kLinkCtl2 = hbxhw::pci::PciFunction::kPcieCapability + 0x30;

// An earlier training of `ms` milliseconds is running on the drive's link.
void trainFor(hbxhw::pci::PciFunction& port, int64_t ms) {
    port.link().trainingTime100ns = ms * kMs;
    port.write16(kLinkCtl, static_cast<uint16_t>(port.read16(kLinkCtl) | 0x20));
}

// Restoring full speed after a power-up and pinning a speed are asked at
// DISPATCH_LEVEL (unit control, the I/O control's start-I/O). While the link is
// busy for 5 ms the attempts wait for it on the manager's timer: nothing stalls
// the processor, and the speed is reached once the training is over.
struct RetryRow {
    const char* name;
    ULONG startSpeed;  // the link is brought here first
    std::function<void(LinkRateManager&)> ask;
    ULONG wanted;
    bool raise;
};

class LinkRateRetry : public LinkRateTest, public ::testing::WithParamInterface<RetryRow> {};

TEST_P(LinkRateRetry, WaitsForABusyLinkOnItsTimerNotByStalling) {
    const RetryRow& r = GetParam();
    oneDrive();
    LinkRateManager& m = manager();
    if (m.currentSpeed != r.startSpeed) {
        ASSERT_TRUE(m.setSpeed(r.startSpeed));
        settle();
    }
    ASSERT_EQ(m.currentSpeed, r.startSpeed);
    trainFor(*port_, 5);
    const bool ran = machine.runGuarded([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        r.ask(m);
        KeLowerIrql(old);
    });
    ASSERT_TRUE(ran);
    ASSERT_TRUE(machine.violations().empty()) << "[" << machine.violations().front().kind << "] "
                                               << machine.violations().front().message;
    EXPECT_TRUE(m.retryArmed()) << "the link still trains: the next attempt waits on the timer";
    EXPECT_EQ(port_->read16(kLinkCtl2) & 0xF, r.startSpeed) << "the attempt that met the training was undone";
    // The timer counts in system ticks: the next attempt comes within one tick.
    machine.advance(50 * kMs);
    settle();
    EXPECT_FALSE(m.retryArmed());
    EXPECT_EQ(m.currentSpeed, r.wanted);
    EXPECT_EQ(port_->read16(kLinkCtl2) & 0xF, r.wanted);
    EXPECT_EQ(r.raise ? m.raises[r.startSpeed - 1] : m.lowers[r.startSpeed - 1], 1u) << "one change counted";
}

INSTANTIATE_TEST_SUITE_P(
    Asks, LinkRateRetry,
    ::testing::Values(RetryRow{"RestoreFullSpeed", 2, [](LinkRateManager& m) { m.restoreFullSpeed(); }, 4, true},
                      RetryRow{"PinnedSpeed", 4,
                               [](LinkRateManager& m) {
                                   LinkRateParameters p{};
                                   p.pinnedSpeed = 2;
                                   m.applyParameters(p);
                               },
                               2, false}),
    [](const ::testing::TestParamInfo<RetryRow>& i) { return std::string(i.param.name); });

// The adapter's stop or removal with a retry still armed: no attempt reaches the
// link afterwards, nor the manager's freed memory.
struct TeardownRow {
    const char* name;
    bool remove;
};

class LinkRateTeardown : public LinkRateTest, public ::testing::WithParamInterface<TeardownRow> {};

TEST_P(LinkRateTeardown, LeavesNoRetryBehind) {
    oneDrive();
    LinkRateManager& m = manager();
    ASSERT_TRUE(m.setSpeed(2));
    settle();
    trainFor(*port_, 5);
    m.restoreFullSpeed();
    ASSERT_TRUE(m.retryArmed());
    if (GetParam().remove) {
        port()->~RemapPort();
        PlatformContext::release(ext);
        found = false;
    } else {
        EXPECT_EQ(RemapPortAdapterControl(ext, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
        EXPECT_FALSE(m.retryArmed());
    }
    const auto trainings = port_->link().trainings;
    machine.advance(50 * kMs);
    EXPECT_EQ(port_->link().trainings, trainings) << "no retrain after the adapter went";
    EXPECT_EQ(port_->read16(kLinkCtl2) & 0xF, 2);
}

INSTANTIATE_TEST_SUITE_P(Teardowns, LinkRateTeardown,
                         ::testing::Values(TeardownRow{"Stop", false}, TeardownRow{"Removal", true}),
                         [](const ::testing::TestParamInfo<TeardownRow>& i) { return std::string(i.param.name); });

TEST_F(LinkRateTest, PowerModesSetTheirParametersAndModeFourDeactivatesManagement) {
    oneDrive();
    struct Row {
        ULONG mode;
        ULONG64 shortWindow;
        USHORT pinned;
        bool deactivated;
    } rows[] = {{1, 7000000, 0, false}, {2, 50000, 0, false}, {4, 50000, 4, true}, {0, 7000000, 0, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        hbxos::EventLog::current().clear();
        port()->onEffectivePowerModeChange(r.mode);
        // The notice reaches the system log whole, though longer than one entry holds.
        std::string notice;
        for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) {
            EXPECT_EQ(e.code, 0x40071008u);
            for (const std::string& piece : e.strings) notice += (notice.empty() ? "" : " ") + piece;
        }
        const std::string mode = std::to_string(r.mode);
        EXPECT_EQ(notice, r.deactivated ? "Power mode change detected, HBX DLRM deactivated as the new mode (" + mode +
                                              ") is higher than PoEffectivePowerModeBalanced."
                                        : "Power mode change detected, HBX DLRM activated as the new mode (" + mode +
                                              ") is PoEffectivePowerModeBalanced or lower.");
        const ULONG64 shortWindow = manager().parameters.shortWindowUs;
        const USHORT pinned = manager().parameters.pinnedSpeed;
        EXPECT_EQ(shortWindow, r.shortWindow);
        EXPECT_EQ(pinned, r.pinned) << "pinned 5 is held at what the link supports";
        EXPECT_EQ(port()->linkRateDeactivated, r.deactivated ? 1 : 0);
    }
}

// The system's power mode reaches the managers through the kernel's notification, found by name
// on systems from build 26100 outside the preinstallation environment; the subscription ends
// with the adapter.
struct PowerModeRow {
    const char* name;
    ULONG build;
    bool winPe;
    bool routines;  // the kernel offers the power-mode routines
    bool subscribed;
};

class PowerModeSubscription : public LinkRateTest, public ::testing::WithParamInterface<PowerModeRow> {};

TEST_P(PowerModeSubscription, FollowsTheSystemsModeOnNewSystemsOnly) {
    const PowerModeRow& r = GetParam();
    auto& mode = hbxos::PowerMode::current();
    mode.routinesPresent = r.routines;
    hbxos::Firmware::current().buildNumber = r.build;
    initializePortTemplates(&fakeDriverObject, nullptr);
    getDriverGlobals()->winPe = r.winPe ? 1 : 0;
    oneDrive();
    getDriverGlobals()->winPe = 0;
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(mode.registrations(), r.subscribed ? 1u : 0u);
    EXPECT_EQ(port()->powerModeRegistration != nullptr, r.subscribed);
    if (!r.subscribed) {
        mode.set(PoEffectivePowerModeMaxPerformance);
        EXPECT_EQ(port()->linkRateDeactivated, 0) << "nobody listens";
        return;
    }
    mode.set(PoEffectivePowerModeMaxPerformance);
    EXPECT_EQ(port()->linkRateDeactivated, 1);
    mode.set(PoEffectivePowerModeBatterySaver);
    EXPECT_EQ(port()->linkRateDeactivated, 0);
    const ULONG64 shortWindow = manager().parameters.shortWindowUs;
    EXPECT_EQ(shortWindow, 7000000u) << "the battery set";
    stop();
    EXPECT_EQ(mode.registrations(), 0u) << "the subscription ends with the adapter";
}

INSTANTIATE_TEST_SUITE_P(Systems, PowerModeSubscription,
                         ::testing::Values(PowerModeRow{"NewSystem", 26100, false, true, true},
                                           PowerModeRow{"OlderBuild", 26099, false, true, false},
                                           PowerModeRow{"PreinstallationEnvironment", 26100, true, true, false},
                                           PowerModeRow{"KernelWithoutTheRoutines", 26100, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkRateTest, RequestsCountedGoingDownAreUncountedComingBackWhateverTheModeDidMeanwhile) {
    oneDrive();
    ChildDoubles::get().completeInStartIo = false;
    for (int i = 0; i < 4; ++i) read(8192);
    EXPECT_EQ(manager().bytesInFlight, 4 * 8192);
    port()->onEffectivePowerModeChange(4);  // deactivated while they are at the child
    for (auto [child, held] : ChildDoubles::get().held) {
        held->SrbStatus = SRB_STATUS_SUCCESS;
        ChildPortNotification(RequestComplete, slot(child).deviceExtension, held);
    }
    EXPECT_EQ(manager().bytesInFlight, 0);
}

TEST_F(LinkRateTest, StatisticsAndParametersThroughTheIoControls) {
    oneDrive();
    auto ioctl = [&](ULONG code, ULONG transfer, ULONG length) {
        SCSI_REQUEST_BLOCK* s = srb(SRB_FUNCTION_IO_CONTROL, 2);
        auto* b = static_cast<UCHAR*>(machine.allocateBuffer(transfer));
        std::memset(b, 0, transfer);
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(b);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, "TavixRmp", 8);
        h->ControlCode = code;
        h->Length = length;
        s->DataBuffer = b;
        s->DataTransferLength = transfer;
        srbs.push_back(s);
        return s;
    };
    for (int i = 0; i < 3; ++i) read(4096);
    SCSI_REQUEST_BLOCK* stats = ioctl(0x80000D09, 287, 259);
    ASSERT_FALSE(RemapPortBuildIo(ext, stats));
    ASSERT_EQ(stats->SrbStatus, SRB_STATUS_SUCCESS);
    auto* b = static_cast<UCHAR*>(stats->DataBuffer);
    ULONG speed;
    std::memcpy(&speed, b + 28, 4);
    EXPECT_EQ(speed, 4u);
    EXPECT_EQ(b[32], 1) << "enabled by the registry";
    ULONG64 completions;
    std::memcpy(&completions, b + 135 + 8 * 3, 8);
    EXPECT_EQ(completions, 3u) << "three completions at speed 4";

    SCSI_REQUEST_BLOCK* set = ioctl(0x80000D0A, 62, 34);
    LinkRateParameters p{};
    p.pinnedSpeed = 9;
    p.shortWindowUs = 100000;
    std::memcpy(static_cast<UCHAR*>(set->DataBuffer) + 28, &p, sizeof p);
    ASSERT_FALSE(RemapPortBuildIo(ext, set));
    EXPECT_EQ(set->SrbStatus, SRB_STATUS_SUCCESS);
    const LinkRateParameters now = manager().parameters;
    EXPECT_EQ(USHORT{now.pinnedSpeed}, 4) << "held at the maximum supported speed";
    EXPECT_EQ(ULONG64{now.shortWindowUs}, 100000u);
    EXPECT_EQ(ULONG64{now.longWindowUs}, 5000000u) << "0 keeps the field";

    SCSI_REQUEST_BLOCK* reset = ioctl(0x80000D0B, 287, 259);
    ASSERT_FALSE(RemapPortBuildIo(ext, reset));
    EXPECT_EQ(reset->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ULONG64{manager().commandsAtSpeed[3]}, 0u);

    port()->linkRateSuspended = 1;
    SCSI_REQUEST_BLOCK* refused = ioctl(0x80000D0A, 62, 34);
    ASSERT_FALSE(RemapPortBuildIo(ext, refused));
    EXPECT_EQ(refused->SrbStatus, 0x17) << "not while a level suspends management";
    for (auto* s : srbs)
        if (s->Function == SRB_FUNCTION_IO_CONTROL) machine.freeBuffer(s->DataBuffer);
}

}  // namespace
