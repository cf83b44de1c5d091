// The NVMe drives of a machine description as controller models behind the
// remapping controller: each answers configuration requests through the
// controller's configuration window at the place the description gives it,
// decodes its registers through the controller's memory window once the bus
// driver has numbered the buses and placed the BARs, keeps its namespace on the
// drive's image, and follows the interrupt mode the host enables.
#include <gtest/gtest.h>

#include <string>

#include "hw/jox/JoxController.h"
#include "hw/nvme/NvmeController.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

const char* const kTwoNvme = R"(
[machine]
name = "two-nvme"
processors = 2
memory = "128 MiB"

[[nvme]]
name = "nvme0"
model = "Flash Alpha 512"
serial = "ALPHA0001"
firmware = "A1.0"
sectors = 8192

[[nvme]]
name = "nvme1"
model = "Flash Beta 4K"
serial = "BETA0002"
firmware = "B2.0"
sectors = 2048
sector-size = 4096
write-cache = false
)";

using NvmeDrivesTest = simtest::SimStateTest;

constexpr uint64_t kMiB = 1ull << 20;

uint32_t configRead(hbxhw::jox::JoxController& jox, unsigned bus, unsigned reg) {
    return static_cast<uint32_t>(jox.barRead(0, bus * kMiB + reg, 4));
}

}  // namespace

TEST_F(NvmeDrivesTest, EachDriveIsAControllerModelReachedThroughTheRemappingController) {
    SimMachine sim(MachineDescription::parse(kTwoNvme, "test"), options());
    ASSERT_TRUE(sim.inspectController()) << problemsOf(sim);
    auto& jox = sim.controller().jox();
    const auto view = sim.report().controllerView;
    ASSERT_TRUE(view.has_value());

    struct Expect {
        std::string drive, position, serial;
        uint64_t sectors;
        uint32_t sectorSize;
        bool writeCache;
    };
    const Expect expects[] = {
        {"nvme0", "0:1.0/0.0", "ALPHA0001", 8192, 512, true},
        {"nvme1", "0:1.2/0.0", "BETA0002", 2048, 4096, false},
    };
    for (const auto& e : expects) {
        SCOPED_TRACE(e.drive);
        const hbxsim::ControllerFunctionView* f = nullptr;
        for (const auto& v : view->functions) {
            if (v.position == e.position) f = &v;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->drives, e.drive);
        EXPECT_EQ(f->childDriver, "NVMe");
        auto* model = sim.controller().nvme(e.drive);
        ASSERT_NE(model, nullptr);

        // Configuration space through the window: the function the model sits on.
        const uint32_t id = configRead(jox, f->bus, 0x00);
        EXPECT_EQ(id & 0xFFFF, model->config().vendorId);
        EXPECT_EQ(id >> 16, model->config().deviceId);
        EXPECT_EQ(configRead(jox, f->bus, 0x08) >> 8, 0x010802u) << "mass storage, NVM, NVM Express";

        // Its registers through the memory window, at the BAR the bus driver gave it.
        const uint64_t bar = (configRead(jox, f->bus, 0x10) & ~0xFu) | uint64_t{configRead(jox, f->bus, 0x14)} << 32;
        ASSERT_NE(bar, 0u);
        const uint64_t window = bar - jox.config().bar1Address;
        const uint64_t cap = jox.barRead(2, window + hbxhw::nvme::reg::CAP, 8);
        EXPECT_EQ(cap & 0xFFFF, model->config().mqes);
        EXPECT_TRUE(cap >> 37 & 1) << "NVM command set";
        EXPECT_EQ(jox.barRead(2, window + hbxhw::nvme::reg::VS, 4), model->config().version);

        // Identity from the description, namespace 1 on the drive's image.
        EXPECT_EQ(model->config().serial, e.serial);
        EXPECT_EQ(model->config().vwc, e.writeCache);
        EXPECT_EQ(model->store(1), &sim.store(e.drive));
        EXPECT_EQ(model->store(1)->capacity(), e.sectors);
        EXPECT_EQ(model->store(1)->sectorSize(), e.sectorSize);
        ASSERT_TRUE(model->config().namespaces[0].eui64.has_value());
    }
    EXPECT_NE(sim.controller().nvme("nvme0")->config().namespaces[0].eui64,
              sim.controller().nvme("nvme1")->config().namespaces[0].eui64)
        << "two drives never share an identifier";
    EXPECT_EQ(jox.faults(), 0u) << jox.lastFault();
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

TEST_F(NvmeDrivesTest, TheModelFollowsTheInterruptModeTheHostEnables) {
    SimMachine sim(MachineDescription::parse(kTwoNvme, "test"), options());
    auto* fn = sim.controller().nvmeFunction("nvme0");
    auto* model = sim.controller().nvme("nvme0");
    ASSERT_NE(fn, nullptr);
    using hbxhw::nvme::InterruptMode;
    using hbxhw::pci::PciFunction;
    EXPECT_EQ(model->interruptMode(), InterruptMode::Intx) << "nothing enabled yet";

    // MSI with four messages (Multiple Message Enable 2).
    fn->write16(PciFunction::kMsiCapability + 2, 0x0001 | 2 << 4);
    EXPECT_EQ(model->interruptMode(), InterruptMode::Msi);
    fn->write16(PciFunction::kMsiCapability + 2, 0);
    // MSI-X.
    fn->write16(PciFunction::kMsixCapability + 2, 0x8000);
    EXPECT_EQ(model->interruptMode(), InterruptMode::MsiX);
    fn->write16(PciFunction::kMsixCapability + 2, 0);
    EXPECT_EQ(model->interruptMode(), InterruptMode::Intx);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

TEST_F(NvmeDrivesTest, AFunctionLevelResetResetsTheControllerBehindIt) {
    SimMachine sim(MachineDescription::parse(kTwoNvme, "test"), options());
    auto* fn = sim.controller().nvmeFunction("nvme1");
    auto* model = sim.controller().nvme("nvme1");
    ASSERT_NE(fn, nullptr);
    using hbxhw::pci::PciFunction;
    constexpr uint64_t kBar = 0xC0100000;
    auto decode = [&] {
        fn->write32(0x10, static_cast<uint32_t>(kBar));
        fn->write32(0x14, 0);
        fn->write16(0x04, 0x0006);
    };
    decode();
    fn->mmioWrite(kBar + hbxhw::nvme::reg::AQA, 4, 0x001F001F);
    EXPECT_EQ(fn->mmioRead(kBar + hbxhw::nvme::reg::AQA, 4), 0x001F001Fu);
    fn->write16(PciFunction::kMsixCapability + 2, 0x8000);
    ASSERT_EQ(model->interruptMode(), hbxhw::nvme::InterruptMode::MsiX);

    // Initiate Function Level Reset (Device Control bit 15).
    fn->write16(PciFunction::kPcieCapability + 8, 0x8000);
    decode();
    EXPECT_EQ(fn->mmioRead(kBar + hbxhw::nvme::reg::AQA, 4), 0u) << "the register block is at its reset values";
    EXPECT_EQ(model->cc(), 0u);
    EXPECT_EQ(model->interruptMode(), hbxhw::nvme::InterruptMode::Intx) << "MSI-X went with the reset";
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}
