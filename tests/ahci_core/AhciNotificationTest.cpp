// A device's asynchronous notification at the port, against the AHCI HBA and
// SATA disk models: a Set Device Bits FIS with the Notification bit leaves no
// PxSNTF bit standing (when the HBA has the register), is counted, and costs
// the port nothing else (no restart, no recovery, interrupts back on). An SDB
// FIS without the bit - the completion of queued commands - is no notification.
#include <gtest/gtest.h>

#include "AhciEngineFixture.h"
#include "hw/ahci/AhciHba.h"

namespace {

using namespace ahci_test;
using namespace ahcireg;

constexpr uint64_t kNotifyAbar = 0xFE300000;
constexpr UCHAR kReadFpdmaQueued = 0x60;

hbxhw::ahci::AhciConfig diskWithNotification(bool notificationRegister) {
    hbxhw::ahci::AhciConfig c;
    c.portsImplemented = 0x1;
    c.notificationRegister = notificationRegister;
    hbxhw::ahci::SataDiskConfig d;
    d.serial = "NOTIFY0";
    d.sectors = 4096;
    c.disks[0] = d;
    return c;
}

class AhciNotification : public AhciEngineTest, public ::testing::WithParamInterface<bool> {
protected:
    AhciNotification() : AhciEngineTest(kCap32SlotsNcq, 0x1, false), model(diskWithNotification(GetParam())) {
        model.mapAbar(kNotifyAbar);
        abarBase = static_cast<volatile UCHAR*>(hbxos::MmioSpace::instance().map(kNotifyAbar, model.kAbarSize));
        capValue = static_cast<uint32_t>(hbxos::MmioSpace::instance().read(kNotifyAbar + CAP, 4));
    }
    ~AhciNotification() override { hbxos::MmioSpace::instance().unmap(const_cast<UCHAR*>(abarBase)); }

    uint32_t reg(uint32_t offset) {
        return static_cast<uint32_t>(hbxos::MmioSpace::instance().read(kNotifyAbar + kPortBase + offset, 4));
    }

    void startEngine() override {
        port->write(PxCMD, kCmdFre);
        ASSERT_TRUE(machine.runUntil([&] { return (reg(PxCMD) & kCmdFr) != 0; }, 50'000'000));
        ASSERT_TRUE(machine.runUntil([&] { return (reg(PxTFD) & 0x88) == 0; }, 50'000'000));
        port->write(PxCMD, kCmdFre | kCmdSt);
    }

    // One interrupt of the port, as the DPC takes it.
    void takeInterrupt() {
        ASSERT_TRUE(machine.runUntil([&] { return (reg(PxIS) & port->interruptMaskValue()) != 0; }, 50'000'000));
        port->serviceInterrupt(true);
    }

    hbxhw::ahci::AhciHba model;
};

TEST_P(AhciNotification, ANotificationIsTakenAndClearsItsPortMultiplierBit) {
    const bool registerPresent = GetParam();
    EXPECT_EQ((capValue & kCapSsntf) != 0, registerPresent);
    bringUp(0);
    const uint32_t mask = port->interruptMaskValue();
    ASSERT_NE(mask & kIsSdbs, 0u) << "the port listens for Set Device Bits FISes";
    // The drive itself (port 0) and a device behind a port multiplier (port 9).
    for (unsigned pmPort : {0u, 9u, 15u}) {
        SCOPED_TRACE(pmPort);
        const ULONG before = port->notificationCount();
        ASSERT_TRUE(model.sendNotification(0, pmPort));
        EXPECT_EQ(reg(PxSNTF), registerPresent ? 1u << pmPort : 0u);
        takeInterrupt();
        EXPECT_EQ(port->notificationCount(), before + 1);
        EXPECT_EQ(reg(PxSNTF), 0u);
        EXPECT_EQ(reg(PxIS), 0u);
        EXPECT_EQ(reg(PxIE), mask) << "the port listens again";
    }
    // A disk's notification asks for no run of the state machine and reaches no unit.
    EXPECT_TRUE(steps.enumerations.empty());
    EXPECT_TRUE(steps.recoveries.empty());
    EXPECT_EQ(port->mode(), AhciPortMode::Ready);

    // Two notifications before the interrupt: the received-FIS area keeps only the second
    // FIS, yet no PxSNTF bit may stay standing.
    ASSERT_TRUE(model.sendNotification(0, 2));
    ASSERT_TRUE(model.sendNotification(0, 4));
    EXPECT_EQ(reg(PxSNTF), registerPresent ? 1u << 2 | 1u << 4 : 0u);
    takeInterrupt();
    EXPECT_EQ(reg(PxSNTF), 0u);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

TEST_P(AhciNotification, QueuedCompletionsAreNoNotification) {
    bringUp(0);
    std::vector<Request*> reads;
    for (int i = 0; i < 4; ++i) {
        Request* r = request(kReadFpdmaQueued, static_cast<uint64_t>(i) * 8, 8);
        reads.push_back(r);
        port->queueRequest(&r->srb);
    }
    for (int round = 0; round < 100 && completions().size() < reads.size(); ++round) takeInterrupt();
    ASSERT_EQ(completions().size(), reads.size());
    for (const auto& c : completions()) EXPECT_EQ(c.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(port->notificationCount(), 0u);
    EXPECT_EQ(reg(PxSNTF), 0u);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

INSTANTIATE_TEST_SUITE_P(NotificationRegister, AhciNotification, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithPxSntf" : "WithoutPxSntf");
                         });

}  // namespace
