// The AHCI child's management answers as a tool sees them: sent from above
// through the whole loaded driver, the real remapping bus driver merging or
// routing them to the AHCI child over the HBA and disk models. The topology
// report (one unit's, or every controller's), CSMI's phy information, and a
// CSMI STP pass-through write that a later SYNCHRONIZE CACHE must carry to
// the medium.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"

namespace {

using namespace ahcistack;

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t u64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
std::string text(const std::vector<uint8_t>& b, size_t at, size_t bytes) {
    std::string s(reinterpret_cast<const char*>(b.data() + at), bytes);
    s.resize(std::strlen(s.c_str()));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Offsets of a one-controller topology report in the request buffer (header included).
constexpr size_t kReport = 28;
constexpr size_t kControllerHeader = kReport + 16;
constexpr size_t kControllerRecord = kControllerHeader + 40;
constexpr size_t kFirstDevice = kControllerRecord + 128;
constexpr size_t kDeviceBytes = 136;

class AhciManagementTest : public ::testing::Test {
protected:
    void start(StackConfig config = {}) {
        stack = std::make_unique<AhciStack>(config);
        const std::string problem = stack->load();
        ASSERT_TRUE(problem.empty()) << problem;
        units = stack->sataUnits();
        ASSERT_EQ(units.size(), config.disks);
    }
    void TearDown() override {
        if (stack) {
            const std::string problems = stack->shutdown();
            EXPECT_TRUE(problems.empty()) << problems;
        }
    }

    // An I/O control with the SRB flags the request needs (bit 0 of a
    // "TOPOLOGY" asks for every controller); the SRB status.
    UCHAR send(hbxos::UnitAddress unit, const char* signature, ULONG code, uint32_t bytes, ULONG srbFlags,
               std::vector<uint8_t>* out, const std::function<void(uint8_t*)>& fill = {}) {
        const uint8_t noCdb[1] = {0};
        Command* c = stack->command(unit, noCdb, 0, bytes, false);
        c->srb->Function = SRB_FUNCTION_IO_CONTROL;
        c->srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT | srbFlags;
        std::memset(c->data, 0, bytes);
        auto* header = reinterpret_cast<SRB_IO_CONTROL*>(c->data);
        header->HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(header->Signature, signature, 8);
        header->ControlCode = code;
        header->Length = bytes - uint32_t(sizeof(SRB_IO_CONTROL));
        header->Timeout = 10;
        if (fill) fill(c->data);
        stack->submit(c);
        if (!stack->wait([c] { return c->done; })) return UCHAR(0xFF);
        out->assign(c->data, c->data + bytes);
        const UCHAR status = c->status;
        stack->release(c);
        return status;
    }

    std::unique_ptr<AhciStack> stack;
    std::vector<hbxos::FoundUnit> units;
};

// The merged report over the bus driver's children holds the AHCI controller
// with one entry per disk: the port and the child index in its id, the
// disk's model, firmware and size from IDENTIFY. A unit's own report holds
// only its disk, and a buffer too small for the ports answers the size needed.
TEST_F(AhciManagementTest, TopologyReportsTheAhciControllerAndItsDisksThroughTheBusDriver) {
    start();
    std::vector<uint8_t> r;
    ASSERT_EQ(send(units[0].address, "TOPOLOGY", 0, 4096, 1, &r), SRB_STATUS_SUCCESS);
    ASSERT_EQ(u32(r, kReport + 8), 1u) << "controllers";
    const uint32_t child = u32(r, kControllerHeader);
    ASSERT_EQ(u32(r, kControllerHeader + 16), 2u) << "devices";
    const size_t record = kControllerHeader + u32(r, kControllerHeader + 12);
    const size_t devices = kControllerHeader + u32(r, kControllerHeader + 24);
    EXPECT_EQ(record, kControllerRecord);
    EXPECT_EQ(u32(r, record), child);
    EXPECT_EQ(u32(r, record + 4), 1u) << "controller state";
    EXPECT_EQ(u32(r, record + 8), 2u) << "an AHCI controller";
    EXPECT_NE(u32(r, record + 12), 0u) << "the AHCI version";
    EXPECT_EQ(text(r, record + 16, 8).size(), 4u) << "the PCI vendor id as four hex digits";
    for (uint32_t port = 0; port < 2; ++port) {
        const size_t d = devices + kDeviceBytes * port;
        SCOPED_TRACE("port " + std::to_string(port));
        EXPECT_EQ(u32(r, d), child << 16 | port << 8) << "device id: child index and port";
        EXPECT_EQ(u32(r, d + 4), 4u);
        EXPECT_EQ(u32(r, d + 8), 1u) << "state";
        EXPECT_EQ(text(r, d + 24, 8), "ATA");
        EXPECT_EQ(text(r, d + 32, 40), std::string("Stack SATA ") + char('A' + port));
        EXPECT_EQ(text(r, d + 72, 16), "1.0");
        EXPECT_EQ(u64(r, d + 88), (uint64_t(1) << 17) / 2) << "capacity in KiB";
    }

    // One unit: the bus driver asks only the unit's child, for the unit's port.
    ASSERT_EQ(send(units[1].address, "TOPOLOGY", 0, 28 + 320, 0, &r), SRB_STATUS_SUCCESS);
    ASSERT_EQ(u32(r, kControllerHeader + 16), 1u);
    EXPECT_EQ(u32(r, kFirstDevice) >> 8 & 0xFF, 1u) << "the unit's port";
    EXPECT_EQ(text(r, kFirstDevice + 32, 40), "Stack SATA B");

    // Room for the controller but not for a device: the size that would do.
    EXPECT_EQ(send(units[1].address, "TOPOLOGY", 0, 28 + 200, 0, &r), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(u32(r, kReport + 4), 184u + 136u);
    EXPECT_EQ(stack->problems(), "");
}

// Every implemented port is a phy of the AHCI child; the bus driver numbers
// it within the child's range (child index x 8 + port) and names the child
// in the attached address.
TEST_F(AhciManagementTest, PhyInfoListsEveryPortOfTheAhciChildThroughTheBusDriver) {
    start();
    std::vector<uint8_t> r;
    ASSERT_EQ(send(units[0].address, "CSMISAS\0", 20, 28 + 2052, 0, &r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(r, 20), 0u) << "ReturnCode";
    ASSERT_EQ(r[28], 2) << "the HBA's two implemented ports";
    std::vector<uint8_t> t;
    ASSERT_EQ(send(units[0].address, "TOPOLOGY", 0, 4096, 1, &t), SRB_STATUS_SUCCESS);
    const uint32_t child = u32(t, kControllerHeader);
    for (uint32_t port = 0; port < 2; ++port) {
        SCOPED_TRACE("port " + std::to_string(port));
        const uint8_t* e = r.data() + 32 + 64 * port;
        EXPECT_EQ(e[0], 0x10) << "an end device";
        EXPECT_EQ(e[2], 1) << "SATA initiator";
        EXPECT_EQ(e[20], child * 8 + port) << "phy identifier";
        EXPECT_EQ(e[28], port) << "port identifier";
        EXPECT_GE(e[29], 0x08) << "a negotiated link";
        EXPECT_EQ(e[30], 0x08);
        EXPECT_GE(e[31], e[29]) << "the most the phy can do";
        EXPECT_EQ(e[36], 0x10) << "a disk is attached";
        EXPECT_EQ(e[39], 1) << "SATA target";
        EXPECT_EQ(e[49], port);
        EXPECT_EQ(e[50], child);
    }
    EXPECT_EQ(send(units[0].address, "CSMISAS\0", 20, 28 + 2051, 0, &r), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(stack->problems(), "");
}

// A write the caller sends as a raw FIS is not seen as a write by the
// translation: the SYNCHRONIZE CACHE after it must still reach the drive, or
// the data is lost at a power cut. A read-only pass-through leaves nothing
// to flush behind.
TEST_F(AhciManagementTest, StpPassThroughWriteIsFlushedBySynchronizeCache) {
    start();
    const hbxos::UnitAddress unit = units[0].address;
    const uint8_t sync[10] = {0x35};
    ASSERT_EQ(stack->run(unit, sync, 10, nullptr, 0, false), SRB_STATUS_SUCCESS);
    ASSERT_EQ(stack->store(0).unflushedSectors(), 0u);

    constexpr uint32_t kLba = 300, kBlocks = 8, kBytes = kBlocks * 512;
    std::vector<uint8_t> r;
    const UCHAR status = send(unit, "CSMISAS\0", 25, 164 + kBytes, 0, &r, [&](uint8_t* b) {
        b[32] = unit.lun;
        b[33] = unit.target;
        b[34] = unit.path;
        const uint8_t fis[20] = {0x27, 0x80, 0x35, 0, uint8_t(kLba), uint8_t(kLba >> 8), 0, 0x40,
                                 0,    0,    0,    0, kBlocks, 0};
        std::memcpy(b + 44, fis, sizeof fis);
        put32(b + 64, 2);  // data to the device
        put32(b + 68, kBytes);
        std::memset(b + 164, 0x5A, kBytes);
    });
    ASSERT_EQ(status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(u32(r, 20), 0u) << "ReturnCode";
    ASSERT_GT(stack->store(0).unflushedSectors(), 0u) << "the disk caches writes";

    ASSERT_EQ(stack->run(unit, sync, 10, nullptr, 0, false), SRB_STATUS_SUCCESS);
    EXPECT_EQ(stack->store(0).unflushedSectors(), 0u);
    stack->store(0).powerLoss();
    std::vector<uint8_t> medium(kBytes);
    ASSERT_TRUE(stack->store(0).read(kLba, kBlocks, medium).ok());
    EXPECT_TRUE(std::all_of(medium.begin(), medium.end(), [](uint8_t v) { return v == 0x5A; }))
        << "the pass-through write was lost";
    EXPECT_EQ(stack->problems(), "");
}

}  // namespace

namespace {

// The port reports of "TavixATA" on a disk port: sizes checked before any
// byte is written, the zero-power status only for a request carrying its
// magic word, the spin-up counter only on a power-up-in-standby disk, and a
// port's capabilities for the port the request names.
TEST_F(AhciManagementTest, PortPowerReportsOfADiskPortAnswerWithinTheirSizes) {
    start();
    const hbxos::UnitAddress unit = units[1].address;
    std::vector<uint8_t> r;
    struct Case {
        const char* what;
        ULONG code;
        uint32_t bytes;
        std::function<void(uint8_t*)> fill;
        UCHAR status;
    };
    const auto magic = [](uint8_t* b) { put32(b + 28, 0x1234); };
    const auto port = [](uint8_t port) { return [port](uint8_t* b) { b[28 + 2] = port; }; };
    const Case cases[] = {
        {"power statistics", 0x80000F00, 36, {}, SRB_STATUS_SUCCESS},
        {"power statistics, short", 0x80000F00, 35, {}, SRB_STATUS_INVALID_REQUEST},
        {"zero-power status", 0x80000C00, 240, magic, SRB_STATUS_SUCCESS},
        {"zero-power status without its magic", 0x80000C00, 240, {}, SRB_STATUS_INVALID_REQUEST},
        {"zero-power status, short", 0x80000C00, 239, magic, SRB_STATUS_INVALID_REQUEST},
        {"spin-up counter of an ordinary disk", 0xC000280C, 68, {}, SRB_STATUS_ERROR},
        {"unit capabilities of port 1", 0x80000FFA, 96, port(1), SRB_STATUS_SUCCESS},
        {"unit capabilities of a port the HBA lacks", 0x80000FFA, 96, port(5), SRB_STATUS_INVALID_REQUEST},
        {"unit capabilities, short", 0x80000FFA, 95, port(1), SRB_STATUS_INVALID_REQUEST},
    };
    // The RAID port layer finds the drive of a "TavixATA" request by the address in its ReturnCode.
    const auto addressed = [unit](const std::function<void(uint8_t*)>& fill) {
        return [unit, fill](uint8_t* b) {
            reinterpret_cast<SRB_IO_CONTROL*>(b)->ReturnCode = ULONG(unit.path) << 16 | ULONG(unit.target) << 8 | unit.lun;
            if (fill) fill(b);
        };
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(unit, "TavixATA", c.code, c.bytes, 0, &r, addressed(c.fill)), c.status) << c.what;
    }

    ASSERT_EQ(send(unit, "TavixATA", 0x80000C00, 240, 0, &r, addressed(magic)), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(r, 28), 0x1234u);
    EXPECT_EQ(u32(r, 32), 0x1234u);
    EXPECT_EQ(u32(r, 36), 0u) << "a disk is no packet device";

    // Bit 17 is taken away with the flags the port never reports; silent install is added.
    ASSERT_EQ(send(unit, "TavixATA", 0x80000FFA, 96, 0, &r, addressed([](uint8_t* b) {
                       b[30] = 1;
                       put32(b + 32 + 4, 1u << 17 | 1u << 0);
                   })),
              SRB_STATUS_SUCCESS);
    const uint32_t flags = u32(r, 32 + 4);
    EXPECT_EQ(flags & (1u << 17 | 1u << 0), 0u);
    EXPECT_NE(flags & (1u << 7), 0u);
    EXPECT_EQ(stack->problems(), "");
}

}  // namespace
