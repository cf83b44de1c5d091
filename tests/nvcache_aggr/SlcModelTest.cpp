// The NVMe drive model's SLC write buffer, driven by a bare host: the vendor
// Identify bits, log page 0xF2 and the flush opcodes 0xF3/0xF4 on a drive
// described with the buffer, and the refusals of a drive without it.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/nvme_model/ModelHost.h"
#include "tests/os/MachineFixture.h"

using hbxhw::nvme::NvmeConfig;
using hbxhw::nvme::NvmeController;
using nvmemodel::Cqe;
using nvmemodel::ModelHost;

namespace {

NvmeConfig drive(bool slc) {
    NvmeConfig c;
    c.namespaces = {{.nsid = 1, .blocks = 65536, .blockSize = 512, .eui64 = {}}};
    c.slc.present = slc;
    c.slc.bytes = 1u << 20;                 // 1 MiB of SLC
    c.slc.drainBytesPerSecond = 1u << 20;   // drained in a second
    return c;
}

class SlcModelTest : public MachineTest, public ::testing::WithParamInterface<bool> {
protected:
    SlcModelTest() : ctrl(drive(GetParam())), host(machine, ctrl) {}
    void SetUp() override {
        ASSERT_TRUE(host.enable());
        auto nq = ModelHost::cmd(0x09);
        nq[10] = 7;  // number of queues: one pair
        nq[11] = 0;
        ASSERT_EQ(host.adminCmd(nq).status, 0);
        ASSERT_TRUE(host.ioPair(io, 1, 8, 1));
        page = static_cast<uint8_t*>(host.contiguous(128 * 1024));
    }
    Cqe identify() {
        auto c = ModelHost::cmd(0x06);
        ModelHost::prp(c, host.phys(page));
        c[10] = 1;
        return host.adminCmd(c);
    }
    Cqe slcLog(uint64_t* available) {
        auto c = ModelHost::cmd(0x02);
        c[1] = 0xFFFFFFFF;
        ModelHost::prp(c, host.phys(page));
        c[10] = 0xF2 | 14u << 16;  // 15 dwords
        std::memset(page, 0xEE, 64);
        Cqe r = host.adminCmd(c);
        std::memcpy(available, page, 8);
        return r;
    }
    Cqe flush(uint8_t op) {
        auto c = ModelHost::cmd(op);
        c[1] = 0xFFFFFFFF;
        return host.adminCmd(c);
    }
    // 128 KiB written at `lba` (the PRP list spans the buffer's pages).
    Cqe write128k(uint64_t lba) {
        auto* list = reinterpret_cast<uint64_t*>(page + 124 * 1024);
        for (int i = 0; i < 31; ++i) list[i] = host.phys(page) + 4096ull * (i + 1);
        auto c = ModelHost::cmd(0x01, 1);
        ModelHost::prp(c, host.phys(page), host.phys(list));
        c[10] = uint32_t(lba);
        c[12] = 255;
        return host.run(io, c);
    }
    NvmeController ctrl;
    ModelHost host;
    ModelHost::Queue io;
    uint8_t* page = nullptr;
};

TEST_P(SlcModelTest, VendorFieldsFollowTheBuffer) {
    const bool slc = GetParam();
    ASSERT_EQ(identify().status, 0);
    EXPECT_EQ(page[3333], slc ? 0x05 : 0x00);
    uint64_t available = 0;
    if (!slc) {
        EXPECT_EQ(slcLog(&available).sc(), hbxhw::nvme::sc::InvalidLogPage);
        EXPECT_EQ(flush(0xF3).sc(), hbxhw::nvme::sc::InvalidOpcode);
        EXPECT_EQ(flush(0xF4).sc(), hbxhw::nvme::sc::InvalidOpcode);
        return;
    }
    ASSERT_EQ(slcLog(&available).status, 0);
    EXPECT_EQ(available, 100u);
    // Host writes fill the buffer; it does not drain on its own.
    for (uint64_t i = 0; i < 7; ++i) ASSERT_EQ(write128k(i * 256).status, 0);
    machine.advance(20'000'000);
    ASSERT_EQ(slcLog(&available).status, 0);
    EXPECT_EQ(available, 12u);  // 1 MiB - 896 KiB
    ASSERT_EQ(write128k(7 * 256).status, 0);
    ASSERT_EQ(slcLog(&available).status, 0);
    EXPECT_EQ(available, 0u);
    // A flush drains it over time; a cancel stops the draining.
    ASSERT_EQ(flush(0xF3).status, 0);
    EXPECT_TRUE(ctrl.slcFlushing());
    machine.advance(5'000'000);  // half a second
    ASSERT_EQ(slcLog(&available).status, 0);
    EXPECT_GE(available, 45u);
    EXPECT_LE(available, 55u);
    ASSERT_EQ(flush(0xF4).status, 0);
    EXPECT_FALSE(ctrl.slcFlushing());
    const uint64_t held = available;
    machine.advance(5'000'000);
    ASSERT_EQ(slcLog(&available).status, 0);
    EXPECT_LE(available, held + 1);
    // The flush commands carry no data and address no namespace.
    auto bad = ModelHost::cmd(0xF3);
    bad[1] = 1;
    EXPECT_EQ(host.adminCmd(bad).sc(), hbxhw::nvme::sc::InvalidField);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutBuffer, SlcModelTest, ::testing::Bool());

}  // namespace
