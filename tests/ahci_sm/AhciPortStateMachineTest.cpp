// The port state machine against the AHCI HBA and SATA disk models: bring-up
// in synchronous and timer-driven runs, power-up-in-standby spin-up, the
// link-speed step-down after repeated interface-fatal errors, recovery from a
// task-file error (queued: only the logged tag fails; ATAPI: the others leave
// as after a reset), and hot unplug. The register-level HBA double stands in
// where the hardware must misbehave in a way the model will not: a link stuck
// at DET 1, an unknown signature, a device that never answers IDENTIFY.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "ahci/AhciPortStateMachine.h"
#include "ahci/AhciRegistry.h"
#include "ahci_core/AhciEngineFixture.h"
#include "hw/ahci/AhciHba.h"
#include "os/kernel/MachineVerifier.h"
#include "platform/QueuedSpinLock.h"

namespace {

using namespace ahci_test;
using namespace ahcireg;

constexpr uint64_t kModelAbar = 0xFE200000;
constexpr UCHAR kReadDmaExt = 0x25;
constexpr UCHAR kReadFpdma = 0x60;
constexpr UCHAR kWriteFpdma = 0x61;
constexpr int64_t kSecond = 10'000'000;

// The port as an attached device sees it, over the real command engine.
class EnginePort final : public EndDevicePort {
public:
    explicit EnginePort(AhciPort* p) : port(p) { settingsRecord.setDefaults(); }
    UCHAR portNumber() const override { return port->number(); }
    const AhciRegistrySettings& settings() const override { return settingsRecord; }
    ULONG hbaCapabilities() const override { return port->hbaCapabilities(); }
    ULONG portCommand() const override { return port->read(PxCMD); }
    bool allowsDeviceSleep() const override { return false; }
    LONG osLevel() const override { return 2; }
    bool issueInternalCommand(const UCHAR* fis, ULONG prdEntries, ULONG byteCount) override {
        return port->issueInternalCommand(fis, prdEntries, byteCount);
    }
    void clearLastRegisterFis() override {}
    bool setUnitQueueDepth(ULONG) override { return true; }

    AhciPort* port;
    AhciRegistrySettings settingsRecord{};
};

class DeviceFactory final : public AhciAttachedDevices {
public:
    explicit DeviceFactory(EndDevicePort* p) : devicePort(p) {}
    EndDevice* createDevice(AhciPort*, ULONG signature) override {
        made.push_back(std::make_unique<TestDevice>(devicePort, signature));
        ++created;
        return made.back().get();
    }
    EndDevice* updateDeviceKind(AhciPort*, EndDevice* device) override { return device; }
    void destroyDevice(AhciPort*, EndDevice* device) override {
        ++destroyed;
        std::erase_if(made, [&](const auto& d) { return d.get() == device; });
    }
    void onModeChanged(AhciPort*, AhciPortMode previous, bool) override { previousModes.push_back(previous); }

    EndDevicePort* devicePort;
    std::vector<std::unique_ptr<TestDevice>> made;
    int created = 0;
    int destroyed = 0;
    std::vector<AhciPortMode> previousModes;
};

std::string ataString(const UCHAR* identify, unsigned firstWord, unsigned words) {
    std::string s;
    for (unsigned w = firstWord; w < firstWord + words; ++w) {
        s += static_cast<char>(identify[2 * w + 1]);
        s += static_cast<char>(identify[2 * w]);
    }
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

hbxhw::ahci::AhciConfig diskOnPortZero(hbxhw::ahci::SataDiskConfig disk = {}) {
    hbxhw::ahci::AhciConfig c;
    c.portsImplemented = 0x1;
    disk.serial = "SMDISK0";
    disk.sectors = 8192;
    c.disks[0] = disk;
    return c;
}

// The machine's port over the HBA model (or, with a null config, the double).
class StateMachineTest : public AhciEngineTest {
protected:
    StateMachineTest() : AhciEngineTest(kCap32SlotsNcq, 0x1, false) {}
    ~StateMachineTest() override {
        // A test may end while a run waits or is in the middle of a step: the
        // port stops, and what is in flight finishes before the machine goes.
        if (machineUnderTest) {
            port->setMode(AhciPortMode::Stopped);
            machine.runUntilIdle(10'000'000);
            machineUnderTest->disarm();
        }
        machineUnderTest.reset();
        if (model) hbxos::MmioSpace::instance().unmap(const_cast<UCHAR*>(abarBase));
    }

    void useModel(hbxhw::ahci::AhciConfig config) {
        model = std::make_unique<hbxhw::ahci::AhciHba>(std::move(config));
        model->mapAbar(kModelAbar);
        abarBase = static_cast<volatile UCHAR*>(hbxos::MmioSpace::instance().map(kModelAbar, model->kAbarSize));
        capValue = static_cast<uint32_t>(hbxos::MmioSpace::instance().read(kModelAbar + CAP, 4));
        attach();
    }

    void useDouble() {
        hba = std::make_unique<AhciHbaDouble>(machine, kAbarPhysical, capValue, piValue);
        abarBase = hba->abar();
        attach();
        port->writeHba(GHC, kGhcAe);
    }

    // What find-adapter does for the port, then the state machine bound to it.
    void attach() {
        // No bus driver above: the child-port services have no unit to pause or tell.
        AhciPortBinding binding{abarBase, capValue, nullptr, &startIoLock, false, false, signatureIsAta};
        port->initialize(0, binding,
                         AhciPortMemory::carve(static_cast<UCHAR*>(piece), machine.physicalAddress(piece), layout));
        ASSERT_TRUE(port->channelSetup());
        enginePort = std::make_unique<EnginePort>(port.get());
        factory = std::make_unique<DeviceFactory>(enginePort.get());
        machineUnderTest = std::make_unique<AhciPortStateMachine>(&timers, port.get());
        machineUnderTest->bindDevices(factory.get());
        port->bindSteps(machineUnderTest.get());
    }

    uint32_t reg(uint32_t offset) const { return port->read(offset); }

    // Lets simulated time pass in 100 us steps until pred holds (hardware
    // conditions: the machine may be idle while a device event is due).
    bool waitFor(const std::function<bool()>& pred, int64_t limit) {
        for (int64_t waited = 0; waited < limit; waited += 1000) {
            if (pred()) return true;
            machine.advance(1000);
        }
        return pred();
    }

    bool settled() const {
        AhciPortMode m = port->mode();
        return m != AhciPortMode::Enumerating && m != AhciPortMode::FatalErrorRecovery && !machineUnderTest->running();
    }

    // Timer-driven runs go on as simulated time passes.
    bool runUntilSettled(int64_t limit = 60 * kSecond) { return machine.runUntil([&] { return settled(); }, limit); }

    // Brings the port up and leaves it Ready with its disk attached.
    void enumerate() {
        ASSERT_TRUE(machineUnderTest->startEnumeration(true, true));
        ASSERT_EQ(port->mode(), AhciPortMode::Ready);
        ASSERT_NE(port->attachedDevice(), nullptr);
    }

    // The port's interrupts as the DPC takes them, until `count` requests completed.
    void pumpUntil(size_t count) {
        for (int round = 0; round < 1000 && completions().size() < count; ++round) {
            waitFor([&] { return (reg(PxIS) & port->interruptMaskValue()) != 0 || completions().size() >= count; },
                    5 * kSecond);
            if ((reg(PxIS) & port->interruptMaskValue()) != 0) port->serviceInterrupt(true);
            runUntilSettled();
        }
    }

    std::string faults() const { return model ? ::testing::PrintToString(model->hostFaults()) : ""; }

    bool signatureIsAta = false;
    std::unique_ptr<hbxhw::ahci::AhciHba> model;
    std::unique_ptr<EnginePort> enginePort;
    std::unique_ptr<DeviceFactory> factory;
    std::unique_ptr<AhciPortStateMachine> machineUnderTest;
};

// ---- bring-up

struct BringUpCase {
    const char* name;
    bool synchronous;
    bool staggeredSpinUp;
    hbxhw::ahci::PowerUpInStandby standby;
};

class BringUp : public StateMachineTest, public ::testing::WithParamInterface<BringUpCase> {};

TEST_P(BringUp, FindsTheDiskIdentifiesItAndLeavesThePortReadyWithInterruptsOn) {
    const BringUpCase& c = GetParam();
    hbxhw::ahci::SataDiskConfig disk;
    disk.powerUpInStandby = c.standby;
    auto config = diskOnPortZero(disk);
    config.staggeredSpinUp = c.staggeredSpinUp;
    useModel(config);

    ASSERT_TRUE(machineUnderTest->startEnumeration(c.synchronous, true));
    if (!c.synchronous) {
        // The run waits on its timer; a second start while it is active does nothing.
        EXPECT_EQ(port->mode(), AhciPortMode::Enumerating);
        EXPECT_TRUE(machineUnderTest->running());
        EXPECT_FALSE(machineUnderTest->startEnumeration(false, true));
        ASSERT_TRUE(runUntilSettled());
    }
    ASSERT_EQ(port->mode(), AhciPortMode::Ready) << "step " << machineUnderTest->lastExecutedStep() << faults();
    EXPECT_EQ(machineUnderTest->lastExecutedStep(), StateDiscoveryComplete);
    EXPECT_EQ(machineUnderTest->runsEnded(), 1u);
    ASSERT_EQ(factory->created, 1);
    auto* device = static_cast<TestDevice*>(port->attachedDevice());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->deviceSignature(), kAtaSignature);
    EXPECT_EQ(ataString(device->identify, 10, 10), "SMDISK0");
    // A drive that powered up in standby was spun up and identified again.
    EXPECT_NE(device->word(2), 0x37C8);
    EXPECT_EQ(model->disk(0)->powerMode(), hbxhw::ahci::DiskPowerMode::Active);
    EXPECT_EQ(reg(PxCMD) & (kCmdSt | kCmdFre | kCmdCr | kCmdFr), kCmdSt | kCmdFre | kCmdCr | kCmdFr);
    EXPECT_EQ(reg(PxSSTS) & 0xF, 3u);
    EXPECT_NE(port->interruptMaskValue(), 0u);
    EXPECT_EQ(reg(PxIE), port->interruptMaskValue());
    EXPECT_EQ(machineUnderTest->busChanges(), 0u);

    // The engine serves requests on the port it left.
    Request* r = request(kReadFpdma, 0, 8);
    port->queueRequest(&r->srb);
    pumpUntil(1);
    ASSERT_EQ(completions().size(), 1u);
    EXPECT_EQ(completions()[0].srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(model->hostFaults().empty()) << faults();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BringUp,
    ::testing::Values(BringUpCase{"Synchronous", true, true, hbxhw::ahci::PowerUpInStandby::Off},
                      BringUpCase{"Timer", false, true, hbxhw::ahci::PowerUpInStandby::Off},
                      BringUpCase{"NoStaggeredSpinUp", true, false, hbxhw::ahci::PowerUpInStandby::Off},
                      BringUpCase{"StandbySynchronous", true, true, hbxhw::ahci::PowerUpInStandby::IdentifyIncomplete},
                      // The 2 s spin-up outlasts many 10 ms polls: every one re-arms the timer.
                      BringUpCase{"StandbyTimer", false, true, hbxhw::ahci::PowerUpInStandby::IdentifyIncomplete}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- link power the discovery leaves

struct LinkPowerCase {
    const char* name;
    LONG hipmSetting;
    bool aggressiveLinkPower;  // PxCMD.ALPE
    bool slumberAfterPartial;  // PxCMD.ASP before the run
    bool expectedAsp;
};

class LinkPower : public StateMachineTest, public ::testing::WithParamInterface<LinkPowerCase> {};

TEST_P(LinkPower, AutomaticPartialToSlumberFollowsTheDeviceOnlyWhenHostInitiatedPowerIsOn) {
    const LinkPowerCase& c = GetParam();
    useModel(diskOnPortZero());
    enginePort->settingsRecord.hipm[0] = c.hipmSetting;
    ULONG cmd = reg(PxCMD);
    if (c.aggressiveLinkPower) cmd |= 1u << 26;
    if (c.slumberAfterPartial) cmd |= 1u << 27;
    port->write(PxCMD, cmd);
    ASSERT_EQ(reg(PxCMD) & (3u << 26), cmd & (3u << 26));
    enumerate();
    // The disk offers host-initiated power management (word 76 bit 9) but not
    // host automatic partial-to-slumber (bit 13).
    EXPECT_EQ((reg(PxCMD) >> 27 & 1) != 0, c.expectedAsp);
}

INSTANTIATE_TEST_SUITE_P(Settings, LinkPower,
                         ::testing::Values(LinkPowerCase{"HipmOn", 1, true, true, false},
                                           LinkPowerCase{"HipmOff", 0, true, true, true},
                                           LinkPowerCase{"NoAggressiveLinkPower", 1, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ports where nothing usable is found

TEST_F(StateMachineTest, AnEmptyPortEndsInNoDeviceFoundWithoutABusChangeAndListensForHotPlug) {
    useModel(diskOnPortZero());
    model->unplug(0);
    ASSERT_TRUE(machineUnderTest->startEnumeration(false, true));
    ASSERT_TRUE(runUntilSettled());
    EXPECT_EQ(port->mode(), AhciPortMode::NoDeviceFound);
    EXPECT_EQ(machineUnderTest->lastExecutedStep(), StateStoppedTrying);
    EXPECT_EQ(port->attachedDevice(), nullptr);
    EXPECT_EQ(factory->created, 0);
    EXPECT_EQ(machineUnderTest->busChanges(), 0u);
    EXPECT_EQ(reg(PxCMD) & kCmdSt, 0u);
    EXPECT_NE(reg(PxIE), 0u);  // a device plugged in later interrupts

    // It does come later: the link change brings it up.
    model->plug(0);
    ASSERT_TRUE(waitFor([&] { return (reg(PxIS) & port->interruptMaskValue()) != 0; }, 5 * kSecond));
    port->serviceInterrupt(true);
    ASSERT_TRUE(machine.runUntil([&] { return machineUnderTest->runsEnded() == 2 && settled(); }, 60 * kSecond));
    EXPECT_EQ(port->mode(), AhciPortMode::Ready) << faults();
    EXPECT_NE(port->attachedDevice(), nullptr);
    EXPECT_EQ(machineUnderTest->busChanges(), 1u) << "the class layer must hear of the new disk";
}

TEST_F(StateMachineTest, ALinkStuckAtDet1EndsInNoDeviceFoundOneSecondAfterItsWaitBegan) {
    useDouble();
    hba->port(0).ssts = 0x001;  // device presence seen, no PHY communication
    ASSERT_TRUE(machineUnderTest->startEnumeration(false, true));
    ASSERT_TRUE(machine.runUntil([&] { return machineUnderTest->currentStep() == StateWaitWhileDET1; }, 5 * kSecond));
    int64_t began = machine.now();
    ASSERT_TRUE(runUntilSettled());
    EXPECT_EQ(port->mode(), AhciPortMode::NoDeviceFound);
    // The OS clock moves in 15.6 ms ticks and the step polls every 10 ms.
    int64_t waited = machine.now() - began;
    EXPECT_GE(waited, kSecond - 160'000);
    EXPECT_LT(waited, kSecond + 500'000);
}

// Teardown while an expiry is on its way: the timer list took it off and its
// steps wait for the start-I/O lock that another processor holds. The
// machine's destruction on a third activity must wait until that expiry has
// run its steps and left, not free the machine under it.
TEST_F(StateMachineTest, DestructionWaitsForAnExpiryAlreadyRunningOnAnotherProcessor) {
    useDouble();
    hba->port(0).ssts = 0x001;  // the run polls every 10 ms for a second
    ASSERT_TRUE(machineUnderTest->startEnumeration(false, true));
    ASSERT_TRUE(machine.runUntil([&] { return machineUnderTest->currentStep() == StateWaitWhileDET1; }, 5 * kSecond));
    const int64_t began = machine.now();
    auto since = [began] {
        LARGE_INTEGER frequency;
        LARGE_INTEGER t = KeQueryPerformanceCounter(&frequency);
        return (t.QuadPart * 10'000'000 / frequency.QuadPart) - began;
    };
    QueuedSpinLock other{};
    other.init();
    AhciPortStateMachine* sm = machineUnderTest.get();
    bool holderDone = false, destroyed = false;
    int64_t takenOffAt = -1, destroyedAt = 0, releasedAt = 0;
    // A DPC on processor 1 holds the start-I/O lock; every release of the
    // other lock lets the rest of the machine run. Once the timer list has
    // taken the machine's expiry off (it starts on processor 0 and spins for
    // the lock), the lock is held 40 ms longer.
    machine.queueDpc(1, [&] {
        KLOCK_QUEUE_HANDLE held;
        startIoLock.acquire(&held);
        while (since() < kSecond && (takenOffAt < 0 || since() < takenOffAt + 40 * 10'000)) {
            if (takenOffAt < 0 && !sm->queued()) takenOffAt = since();
            KLOCK_QUEUE_HANDLE h;
            other.acquire(&h);
            other.release(&h);
        }
        releasedAt = since();
        startIoLock.release(&held);
        holderDone = true;
    });
    // Teardown 10 ms after the expiry was taken off, while it still waits.
    machine.startThread([&] {
        LARGE_INTEGER delay;
        delay.QuadPart = -10'000;
        while (takenOffAt < 0 || since() < takenOffAt + 10 * 10'000) KeDelayExecutionThread(KernelMode, FALSE_B, &delay);
        port->bindSteps(nullptr);
        machineUnderTest.reset();
        destroyedAt = since();
        destroyed = true;
    }, "teardown");
    ASSERT_TRUE(machine.runUntil([&] { return holderDone && destroyed; }, 5 * kSecond));
    ASSERT_GE(takenOffAt, 0) << "the expiry never came";
    EXPECT_GE(destroyedAt, releasedAt) << "the machine went while its expiry still waited to run";
}

// A removal with commands in flight and a run waiting on its timer, whose
// expiry went with the timer list (the adapter's list is reset as it goes):
// the expiry is owed and never comes. Destruction at PASSIVE_LEVEL waits a
// bounded time for it; at DISPATCH_LEVEL, where only the crash-dump instance
// ends a machine, it does not wait at all. Neither stalls the processor.
class DestroyedAt : public StateMachineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DestroyedAt, AMachineWhoseExpiryWentWithItsListGoesWithoutStalling) {
    const bool raised = GetParam();
    hbxos::verifierSettings(machine).stallBurstLimitMicroseconds = 1000;
    useModel(diskOnPortZero());
    enumerate();
    std::vector<Request*> reads;
    for (int i = 0; i < 4; ++i) {
        reads.push_back(request(kReadFpdma, static_cast<uint64_t>(i) * 8, 8));
        port->queueRequest(&reads.back()->srb);
    }
    ASSERT_NE(port->outstandingCount(), 0u);
    ASSERT_TRUE(machineUnderTest->startEnumeration(false, true));
    ASSERT_TRUE(machineUnderTest->running());
    timers.reset();
    bool destroyed = false;
    auto destroy = [&] {
        port->bindSteps(nullptr);
        machineUnderTest.reset();
        destroyed = true;
    };
    if (raised) {
        machine.queueDpc(0, destroy);
    } else {
        machine.startThread(destroy, "removal");
    }
    ASSERT_TRUE(machine.runUntil([&] { return destroyed; }, 5 * kSecond));
    EXPECT_FALSE(machine.stopped());
    for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
}

INSTANTIATE_TEST_SUITE_P(Levels, DestroyedAt, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Dispatch" : "Passive"); });

struct SignatureCase {
    const char* name;
    ULONG portSignature;
    bool signatureIsAta;  // the HBA's PxSIG is not to be trusted
    ULONG deviceSignature;  // 0: none attached
};

class Signature : public StateMachineTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(Signature, DecidesWhatIsAttached) {
    const SignatureCase& c = GetParam();
    signatureIsAta = c.signatureIsAta;
    useDouble();
    hba->port(0).sig = c.portSignature;
    ASSERT_TRUE(machineUnderTest->startEnumeration(false, true));
    ASSERT_TRUE(machine.runUntil([&] { return factory->created != 0 || settled(); }, 5 * kSecond));
    if (c.deviceSignature == 0) {
        EXPECT_EQ(port->mode(), AhciPortMode::NoDeviceFound);
        EXPECT_EQ(factory->created, 0);
        EXPECT_EQ(port->attachedDevice(), nullptr);
    } else {
        ASSERT_NE(port->attachedDevice(), nullptr);
        EXPECT_EQ(port->attachedDevice()->deviceSignature(), c.deviceSignature);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Signature,
    ::testing::Values(SignatureCase{"Ata", kAtaSignature, false, kAtaSignature},
                      SignatureCase{"Atapi", kAtapiSignature, false, kAtapiSignature},
                      SignatureCase{"PortMultiplier", 0x96690101, false, 0},
                      SignatureCase{"Unreadable", 0xFFFFFFFF, false, 0},
                      SignatureCase{"UnreadableOnAnHbaWithItsOneAtaPort", 0xFFFFFFFF, true, kAtaSignature}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateMachineTest, ADeviceThatNeverAnswersIdentifyGetsTwoComresetsThenTheRunStops) {
    useDouble();  // the double's commands finish only when a test says so
    ASSERT_TRUE(machineUnderTest->startEnumeration(false, true));
    ASSERT_TRUE(runUntilSettled(200 * kSecond));
    EXPECT_EQ(port->mode(), AhciPortMode::NoDeviceFound);
    EXPECT_EQ(machineUnderTest->resets(), AhciPortStateMachine::kMaxResets);
    EXPECT_EQ(factory->created, 1);
    EXPECT_EQ(factory->destroyed, 1);
    // The device went away: one bus change for the class layer.
    EXPECT_EQ(machineUnderTest->busChanges(), 1u);
}

TEST_F(StateMachineTest, TheFifthTaskFileErrorGivesUpWithOneBusChange) {
    useDouble();
    // Four task-file errors on requests before; the next IDENTIFY fails too.
    for (int i = 0; i < 4; ++i) port->countTaskFileError();
    ASSERT_TRUE(machineUnderTest->startEnumeration(false, true));
    auto identifyIssued = [&] {
        return machineUnderTest->currentStep() == StateDiscoveryGetIdentifyDataWait1 && (hba->port(0).ci & 1) != 0;
    };
    ASSERT_TRUE(machine.runUntil(identifyIssued, 5 * kSecond));
    hba->failTaskFile(0, 0x04);
    ASSERT_TRUE(runUntilSettled());
    EXPECT_EQ(port->mode(), AhciPortMode::NoDeviceFound);
    EXPECT_EQ(machineUnderTest->lastExecutedStep(), StateStoppedTrying);
    EXPECT_EQ(factory->destroyed, 1);
    // Reported once, when the port gave up, not again at the run's end.
    EXPECT_EQ(machineUnderTest->busChanges(), 1u);
    EXPECT_EQ(machineUnderTest->resets(), 1u);
}

// ---- link faults

TEST_F(StateMachineTest, TheThirdInterfaceFatalErrorMakesTheNextComresetNegotiateGen2) {
    useModel(diskOnPortZero());
    enumerate();
    ASSERT_EQ(reg(PxSSTS) >> 4 & 0xF, 3u);
    const unsigned expectedSpeed[] = {3, 3, 2};
    for (unsigned round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        completions().clear();
        model->injectError(0, hbxhw::ahci::PortError::InterfaceFatal);
        Request* r = request(kReadFpdma, 8 * round, 8);
        port->queueRequest(&r->srb);
        ASSERT_TRUE(waitFor([&] { return (reg(PxIS) & kIsIfs) != 0; }, 5 * kSecond));
        port->serviceInterrupt(true);
        ASSERT_TRUE(runUntilSettled());
        EXPECT_EQ(port->mode(), AhciPortMode::Ready) << faults();
        EXPECT_EQ(reg(PxSSTS) >> 4 & 0xF, expectedSpeed[round]);
        // The request the link lost leaves once, as after a bus reset.
        ASSERT_EQ(completions().size(), 1u);
        EXPECT_EQ(completions()[0].srbStatus, SRB_STATUS_BUS_RESET);
    }
    EXPECT_EQ(port->fatalInterfaceErrorCount(), 0u);
    EXPECT_EQ(machineUnderTest->busChanges(), 0u);  // the same disk came back
    EXPECT_TRUE(model->hostFaults().empty()) << faults();
}

TEST_F(StateMachineTest, HotUnplugUnderWritesEndsInNoDeviceFoundWithOneBusChange) {
    useModel(diskOnPortZero());
    enumerate();
    model->disk(0)->store().latency().set(hbxhw::media::OpKind::Write, {20'000, 0, 0});
    for (int i = 0; i < 24; ++i) port->queueRequest(&request(kWriteFpdma, static_cast<uint64_t>(i) * 8, 8)->srb);
    machine.advance(30'000);
    model->unplug(0);
    ASSERT_TRUE(waitFor([&] { return (reg(PxIS) & port->interruptMaskValue()) != 0; }, 5 * kSecond));
    port->serviceInterrupt(true);
    ASSERT_TRUE(machine.runUntil([&] { return machineUnderTest->runsEnded() == 2 && settled(); }, 60 * kSecond));
    EXPECT_EQ(port->mode(), AhciPortMode::NoDeviceFound);
    EXPECT_EQ(port->removalCount(), 1u);
    EXPECT_EQ(port->attachedDevice(), nullptr);
    EXPECT_EQ(factory->destroyed, 1);
    EXPECT_EQ(machineUnderTest->busChanges(), 1u);
    EXPECT_EQ(port->outstandingCount(), 0u);
    std::map<SCSI_REQUEST_BLOCK*, int> seen;
    for (const auto& c : completions()) ++seen[c.srb];
    EXPECT_EQ(seen.size(), 24u);
    for (const auto& [srb, count] : seen) EXPECT_EQ(count, 1);
    EXPECT_TRUE(model->hostFaults().empty()) << faults();
}

// ---- COMRESET from a link power state

struct ComresetCase {
    const char* name;
    unsigned icc;           // PxCMD.ICC: the state the link is put in first (0: stays active)
    int64_t extraHold;      // 100 ns units the COMRESET is held beyond the active link's 1 ms
};

class ComresetFromPowerState : public StateMachineTest, public ::testing::WithParamInterface<ComresetCase> {
protected:
    // The time a synchronous run from COMRESET takes with the link in the case's state.
    int64_t resetRunTime(unsigned icc) {
        if (icc != 0) {
            port->write(PxCMD, (reg(PxCMD) & 0x0FFFFFFF) | icc << 28);
            const auto want = icc == 6 ? hbxhw::ahci::LinkPower::Slumber : hbxhw::ahci::LinkPower::DevSleep;
            EXPECT_TRUE(waitFor([&] { return model->linkPower(0) == want; }, kSecond));
        }
        int64_t before = machine.now();
        EXPECT_TRUE(machineUnderTest->startEnumeration(true, true));
        EXPECT_EQ(port->mode(), AhciPortMode::Ready);
        return machine.now() - before;
    }
};

TEST_P(ComresetFromPowerState, HoldsTheResetLongEnoughForTheDeviceToWake) {
    const ComresetCase& c = GetParam();
    useModel(diskOnPortZero());
    enumerate();
    // PxDEVSLP (MDAT 10, DETO 20) is written with the engine stopped.
    port->writePxCmd(reg(PxCMD) & ~kCmdSt);
    port->write(0x44, (port->read(0x44) & ~0x7FFCu) | 10u << 10 | 20u << 2);
    port->write(PxCMD, reg(PxCMD) | kCmdSt);
    int64_t active = resetRunTime(0);
    int64_t fromState = resetRunTime(c.icc);
    // The link out of a deeper state may take a little longer to come back up.
    EXPECT_GE(fromState - active, c.extraHold);
    EXPECT_LT(fromState - active, c.extraHold + 15'000);
    EXPECT_TRUE(model->hostFaults().empty()) << faults();
}

INSTANTIATE_TEST_SUITE_P(States, ComresetFromPowerState,
                         ::testing::Values(ComresetCase{"Slumber", 6, 100'000},
                                           // (MDAT + DETO + 1) ms = 31 ms, 30 ms beyond the active link's
                                           ComresetCase{"DevSleep", 8, 300'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- runs that start at DISPATCH_LEVEL

// A run started where the port DPC or a timer starts it (under the start-I/O
// lock) waits for the engine to stop, holds COMRESET, waits for the link to
// come back and looks for a link in a power state on its timer: the stall
// rule's bound on short stalls one after another holds, and the run still
// ends where a busy-polling one would.
struct RaisedRunCase {
    const char* name;
    bool disk;          // a disk on the port (else it is empty)
    unsigned icc;       // PxCMD.ICC the link is put in before the run (0: active)
    AhciPortMode expected;
    int64_t minimumHold;  // 100 ns units the run takes at least (COMRESET held long enough)
};

void PrintTo(const RaisedRunCase& c, std::ostream* os) { *os << c.name; }

class RaisedRun : public StateMachineTest, public ::testing::WithParamInterface<RaisedRunCase> {};

TEST_P(RaisedRun, WaitsOnItsTimerAndEndsAsABusyRunWould) {
    const RaisedRunCase& c = GetParam();
    hbxos::verifierSettings(machine).stallBurstLimitMicroseconds = 1000;
    useModel(diskOnPortZero());
    enumerate();
    if (!c.disk) {
        model->unplug(0);
        ASSERT_TRUE(waitFor([&] { return (reg(PxSSTS) & 0xF) == 0; }, kSecond));
    }
    if (c.icc != 0) {
        // PxDEVSLP (MDAT 10, DETO 20) is written with the engine stopped.
        port->writePxCmd(reg(PxCMD) & ~kCmdSt);
        port->write(0x44, (port->read(0x44) & ~0x7FFCu) | 10u << 10 | 20u << 2);
        port->write(PxCMD, reg(PxCMD) | kCmdSt);
        port->write(PxCMD, (reg(PxCMD) & 0x0FFFFFFF) | c.icc << 28);
        ASSERT_TRUE(waitFor([&] { return model->linkPower(0) == hbxhw::ahci::LinkPower::DevSleep; }, kSecond));
    }
    const int64_t before = machine.now();
    {
        QueuedSpinLockGuard guard(&startIoLock);
        ASSERT_TRUE(machineUnderTest->startEnumeration(false, true));
    }
    ASSERT_TRUE(runUntilSettled());
    EXPECT_EQ(port->mode(), c.expected) << "step " << machineUnderTest->lastExecutedStep() << faults();
    EXPECT_EQ(port->attachedDevice() != nullptr, c.disk);
    EXPECT_GE(machine.now() - before, c.minimumHold);
    EXPECT_FALSE(machine.stopped());
    for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
    EXPECT_TRUE(model->hostFaults().empty()) << faults();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RaisedRun,
    ::testing::Values(RaisedRunCase{"ComresetOnADisk", true, 0, AhciPortMode::Ready, 10'000},
                      // (MDAT + DETO + 1) ms = 31 ms of COMRESET
                      RaisedRunCase{"ComresetFromDevSleep", true, 8, AhciPortMode::Ready, 310'000},
                      // 100 ms looking for a link in a power state, then 50 ms more
                      RaisedRunCase{"EmptyPort", false, 0, AhciPortMode::NoDeviceFound, 1'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- task-file errors

// The mode the port was in when the error came, and the mode recovery leaves.
class QueuedError : public StateMachineTest, public ::testing::WithParamInterface<AhciPortMode> {};

TEST_P(QueuedError, FailsOnlyTheTaggedCommandAndTheOthersAreReissued) {
    useModel(diskOnPortZero());
    enumerate();
    std::vector<uint8_t> data(32 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    Request* w = request(kWriteFpdma, 0, 32);
    std::memcpy(w->data, data.data(), data.size());
    port->queueRequest(&w->srb);
    pumpUntil(1);
    completions().clear();
    model->disk(0)->store().lbaFaults().add(19, 1, {});  // inside the third read

    port->setMode(GetParam());
    std::vector<Request*> reads;
    for (int i = 0; i < 4; ++i) {
        reads.push_back(request(kReadFpdma, static_cast<uint64_t>(i) * 8, 8));
        port->queueRequest(&reads.back()->srb);
    }
    pumpUntil(4);
    ASSERT_EQ(completions().size(), 4u) << faults();
    EXPECT_EQ(port->mode(), GetParam());
    EXPECT_EQ(machineUnderTest->runsEnded(), 2u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Completion* c = completionOf(reads[i]);
        ASSERT_NE(c, nullptr);
        if (i == 2) {
            EXPECT_EQ(c->srbStatus, SRB_STATUS_ERROR);
            EXPECT_EQ(c->ataError, 0x40);  // UNC, from the NCQ error log
        } else {
            EXPECT_EQ(c->srbStatus, SRB_STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(reads[i]->data, data.data() + i * 4096, 4096), 0);
        }
    }
    EXPECT_TRUE(model->hostFaults().empty()) << faults();
}

INSTANTIATE_TEST_SUITE_P(Modes, QueuedError, ::testing::Values(AhciPortMode::Ready, AhciPortMode::Paused),
                         [](const auto& info) { return std::string(AhciPortStateMachine::modeName(info.param)); });

struct NonQueuedErrorCase {
    const char* name;
    ULONG signature;
    UCHAR thirdStatus;  // the request behind the failed one
};

class NonQueuedError : public StateMachineTest, public ::testing::WithParamInterface<NonQueuedErrorCase> {};

TEST_P(NonQueuedError, TheFailedCommandErrsAndTheOneBehindItIsReissuedOrLeavesAsAfterAReset) {
    const NonQueuedErrorCase& c = GetParam();
    useModel(diskOnPortZero());
    enumerate();
    // The kind of device decides the recovery; the disk model answers the commands.
    TestDevice kindOfDevice(enginePort.get(), c.signature);
    std::memcpy(kindOfDevice.identify, static_cast<TestDevice*>(port->attachedDevice())->identify, 512);
    EndDevice* disk = port->attachedDevice();
    port->setAttachedDevice(&kindOfDevice);
    model->disk(0)->store().lbaFaults().add(11, 1, {});  // the second read

    std::vector<Request*> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(request(kReadDmaExt, static_cast<uint64_t>(i) * 8, 8));
        port->queueRequest(&reads.back()->srb);
    }
    pumpUntil(3);
    ASSERT_EQ(completions().size(), 3u) << faults();
    EXPECT_EQ(port->mode(), AhciPortMode::Ready);
    EXPECT_EQ(completionOf(reads[0])->srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(completionOf(reads[1])->srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(completionOf(reads[2])->srbStatus, c.thirdStatus);
    EXPECT_EQ(port->outstandingCount(), 0u);
    port->setAttachedDevice(disk);
    EXPECT_TRUE(model->hostFaults().empty()) << faults();
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonQueuedError,
                         ::testing::Values(NonQueuedErrorCase{"Ata", kAtaSignature, SRB_STATUS_SUCCESS},
                                           NonQueuedErrorCase{"Atapi", kAtapiSignature, SRB_STATUS_BUS_RESET}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
