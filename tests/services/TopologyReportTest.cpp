/*
 * Checks the topology report as raw bytes: one-controller reports are gathered in an accumulator,
 * which is then written out as one report for many controllers. A report is a 16-byte header, a
 * 40-byte header for each controller, then a 128-byte record and 136 bytes per device for each.
 * Offsets in a controller header count from that header, so they have to be worked out anew when a
 * controller moves between the two forms. The lookup functions read the same layout back and are
 * also given reports with false counts and offsets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "IoctlRequest.h"
#include "platform/TopologyReport.h"

namespace {

// Copies the bytes, since an offset in a report need not be aligned for a 32-bit read. Nothing is
// checked here; the caller keeps off + 4 inside the buffer.
uint32_t rd(const uint8_t* p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}
void wr(uint8_t* p, size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }

// A one-controller report as a controller driver produces it.
std::vector<uint8_t> childReport(uint32_t controllerId, std::vector<uint32_t> deviceIds) {
    std::vector<uint8_t> r(kTopologyOneControllerBytes, 0);
    wr(r.data(), 0, kTopologyOneControllerBytes);
    // The devices begin at 16 + 40 + 128 = 184, behind the report header, the controller header
    // and the record.
    wr(r.data(), 4, 184 + 136 * uint32_t(deviceIds.size()));
    wr(r.data(), 8, 1);
    wr(r.data(), 12, 0x5A5A);
    wr(r.data(), 16, controllerId);
    wr(r.data(), 20, 0x1111);
    wr(r.data(), 24, 128);
    // Counted from the controller header at 16: the record is at 16 + 40 = 56 and, by the 168
    // below, the devices are at 184.
    wr(r.data(), 28, 40);
    wr(r.data(), 32, uint32_t(deviceIds.size()));
    wr(r.data(), 36, 136 * uint32_t(deviceIds.size()));
    wr(r.data(), 40, 168);
    wr(r.data(), 56, controllerId);  // record: controller index
    // At most eight entries are written, so callers pass no more than eight ids.
    for (size_t i = 0; i < deviceIds.size() && i < 8; ++i) {
        uint8_t* d = r.data() + 184 + 136 * i;
        wr(d, 0, deviceIds[i]);
        wr(d, 4, 4);
        wr(d, 8, 1);
        d[135] = uint8_t(deviceIds[i]);
    }
    return r;
}

// All zero bytes is the empty state, with no slot in use.
std::unique_ptr<TopologyAccumulator> accumulator() {
    auto a = std::make_unique<TopologyAccumulator>();
    std::memset(a.get(), 0, sizeof(*a));
    return a;
}

std::vector<uint32_t> deviceIdsOf(const uint8_t* slot) {
    std::vector<uint32_t> ids;
    // Slots keep the one-controller layout, with the device count at 32 and the devices from 184
    // on.
    for (uint32_t i = 0; i < rd(slot, 32); ++i) ids.push_back(rd(slot, 184 + 136 * i));
    return ids;
}

// Id 3 is in both reports and is kept once. Ids 4-8 then fill the slot to eight, and 9 and 10 are
// dropped while the call still reports success.
TEST(TopologyAccumulate, SameControllerMergesDevicesByIdUpToEight) {
    auto acc = accumulator();
    auto a = childReport(7, {1, 2, 3});
    auto b = childReport(7, {3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_TRUE(TopologyReport::addController(acc.get(), a.data(), ULONG(a.size())));
    ASSERT_TRUE(TopologyReport::addController(acc.get(), b.data(), ULONG(b.size())));
    ASSERT_EQ(acc->slotCount, 1u);
    EXPECT_EQ(deviceIdsOf(acc->slots[0]), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(rd(acc->slots[0], 36), 8u * 136);
}

TEST(TopologyAccumulate, SeventeenthControllerIsDropped) {
    auto acc = accumulator();
    // Slots fill in order of arrival, so controller 3 is in slot 3 when it is looked up below.
    for (uint32_t id = 0; id < 16; ++id) {
        auto r = childReport(id, {id});
        ASSERT_TRUE(TopologyReport::addController(acc.get(), r.data(), ULONG(r.size())));
    }
    auto extra = childReport(99, {1});
    EXPECT_FALSE(TopologyReport::addController(acc.get(), extra.data(), ULONG(extra.size())));
    auto again = childReport(3, {42});  // a known controller still merges
    EXPECT_TRUE(TopologyReport::addController(acc.get(), again.data(), ULONG(again.size())));
    EXPECT_EQ(deviceIdsOf(acc->slots[3]), (std::vector<uint32_t>{3, 42}));
}

TEST(TopologyAccumulate, ChildClaimingTooManyDevicesIsBoundedToTheSlot) {
    auto acc = accumulator();
    auto r = childReport(1, {1, 2, 3, 4, 5, 6, 7, 8});
    wr(r.data(), 32, 500);
    // The 500 claimed devices are cut to the eight a slot holds, and the report is still accepted.
    ASSERT_TRUE(TopologyReport::addController(acc.get(), r.data(), ULONG(r.size())));
    EXPECT_EQ(rd(acc->slots[0], 32), 8u);
    auto more = childReport(1, {9});
    wr(more.data(), 40, 0x7FFFFFF0);  // devices placed far outside the report
    // Devices said to lie outside the report add nothing, and that alone does not make the call
    // fail.
    ASSERT_TRUE(TopologyReport::addController(acc.get(), more.data(), ULONG(more.size())));
    EXPECT_EQ(rd(acc->slots[0], 32), 8u);
}

TEST(TopologyAccumulate, ControllerFromMultiControllerReport) {
    auto acc = accumulator();
    for (uint32_t id : {10u, 20u}) {
        auto r = childReport(id, {id + 1, id + 2});
        TopologyReport::addController(acc.get(), r.data(), ULONG(r.size()));
    }
    std::vector<uint8_t> multi(2000, 0);
    wr(multi.data(), 0, 2000);
    ASSERT_TRUE(TopologyReport::build(acc.get(), multi.data(), ULONG(multi.size())));

    auto second = accumulator();
    // The last argument is the controller's position, not its id: 1 picks controller 20, and 2 is
    // past the end.
    ASSERT_TRUE(TopologyReport::addControllerFromReport(second.get(), multi.data(), ULONG(multi.size()), 1));
    EXPECT_FALSE(TopologyReport::addControllerFromReport(second.get(), multi.data(), ULONG(multi.size()), 2));
    ASSERT_EQ(second->slotCount, 1u);
    const uint8_t* slot = second->slots[0];
    EXPECT_EQ(rd(slot, 8), 1u);
    EXPECT_EQ(rd(slot, 16), 20u);
    // In the two-controller report this record lies 440 bytes from its header (496 - 56). In a
    // slot it is 40 again, so the offsets were rewritten on the way.
    EXPECT_EQ(rd(slot, 28), 40u);
    EXPECT_EQ(rd(slot, 40), 168u);
    EXPECT_EQ(rd(slot, 56), 20u);  // the record came along
    EXPECT_EQ(deviceIdsOf(slot), (std::vector<uint32_t>{21, 22}));
    EXPECT_EQ(rd(slot, 4), 16u + 168 + 2 * 136);
}

TEST(TopologyBuild, WritesControllersBackToBack) {
    auto acc = accumulator();
    auto a = childReport(1, {0x100, 0x101});
    auto b = childReport(2, {0x200});
    auto c = childReport(3, {});
    for (auto* r : {&a, &b, &c}) ASSERT_TRUE(TopologyReport::addController(acc.get(), r->data(), ULONG(r->size())));

    std::vector<uint8_t> report(4000, 0xEE);
    wr(report.data(), 0, 4000);
    wr(report.data(), 4, 0xDEAD);  // whatever the requester left there
    ASSERT_TRUE(TopologyReport::build(acc.get(), report.data(), ULONG(report.size())));
    const uint8_t* p = report.data();
    EXPECT_EQ(rd(p, 8), 3u);
    // 16 + 120 + 400 + 264 + 128 = 928 bytes. The third controller has no devices but still gets
    // its record.
    EXPECT_EQ(rd(p, 4), 16u + 3 * 40 + (128 + 2 * 136) + (128 + 136) + 128);
    // header 0: record right after the three headers
    EXPECT_EQ(rd(p, 16), 1u);
    // 120 is three 40-byte headers, and the devices follow the 128-byte record at 248.
    EXPECT_EQ(rd(p, 16 + 12), 120u);
    EXPECT_EQ(rd(p, 16 + 24), 248u);
    EXPECT_EQ(rd(p, 16 + 20), 272u);
    // header 1: record after controller 0's devices
    EXPECT_EQ(rd(p, 56 + 12), 120u + 128 + 272 - 40);
    EXPECT_EQ(rd(p, 96), 3u);

    // Header 1 is at 56 and stores 120 + 400 - 40 = 480, less by 40 because it lies one header
    // further on. That puts the record at 536.
    UCHAR* rec = TopologyReport::controllerRecord(report.data(), ULONG(report.size()), 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec - report.data(), 56 + 120 + 128 + 272 - 40);
    EXPECT_EQ(rd(rec, 0), 2u);
    EXPECT_EQ(TopologyReport::controllerRecord(report.data(), ULONG(report.size()), 3), nullptr);

    // The search goes across controllers: 0x200 belongs to the second and sits right behind its
    // record, at 536 + 128 = 664.
    UCHAR* dev = TopologyReport::findDevice(report.data(), ULONG(report.size()), 0x200);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev - report.data(), 56 + 120 + 128 + 272 - 40 + 128);
    EXPECT_EQ(TopologyReport::findDevice(report.data(), ULONG(report.size()), 0x999), nullptr);
}

TEST(TopologyBuild, TooFewHeadersFailsWithCountZero) {
    auto acc = accumulator();
    for (uint32_t id : {1u, 2u, 3u}) {
        auto r = childReport(id, {});
        TopologyReport::addController(acc.get(), r.data(), ULONG(r.size()));
    }
    std::vector<uint8_t> report(4000, 0);
    // Three headers end at 16 + 3 * 40 = 136, and the size field allows 135. The buffer itself is
    // larger, so it is the claimed size that stops the build.
    wr(report.data(), 0, 2 * 40 + 56 - 1);
    EXPECT_FALSE(TopologyReport::build(acc.get(), report.data(), ULONG(report.size())));
    EXPECT_EQ(rd(report.data(), 8), 0u);

    auto empty = accumulator();
    // With no controller gathered there is nothing to report, which counts as failure too.
    EXPECT_FALSE(TopologyReport::build(empty.get(), report.data(), ULONG(report.size())));
}

// The requester claims far more space than its buffer has: whatever length the
// buffer really has, the build stays inside it and only succeeds when all fits.
TEST(TopologyBuildHostile, NeverWritesPastTheRealBuffer) {
    auto acc = accumulator();
    auto a = childReport(1, {1, 2, 3, 4, 5, 6, 7, 8});
    auto b = childReport(2, {9, 10});
    TopologyReport::addController(acc.get(), a.data(), ULONG(a.size()));
    TopologyReport::addController(acc.get(), b.data(), ULONG(b.size()));
    // Comes to 1712 bytes. The loop runs from an empty report to eight bytes past this, so it
    // meets both outcomes.
    const ULONG needed = 16 + 2 * 40 + 128 + 8 * 136 + 128 + 2 * 136;
    for (ULONG transfer = 28; transfer <= 28 + needed + 8; ++transfer) {
        services_test::IoctlRequest r(transfer, "TOPOLOGY", 1, transfer - 28);
        // The first 28 bytes of the transfer come before the report, so transfer - 28 is the space
        // it really has.
        UCHAR* report = r.data() + 28;
        const ULONG bytes = transfer - 28;
        // Below four bytes there is no size field to write to.
        if (bytes >= 4) wr(report, 0, 0xFFFFFFFF);
        bool ok = TopologyReport::build(acc.get(), report, bytes);
        EXPECT_EQ(ok, bytes >= needed) << transfer;
        if (ok) {
            EXPECT_EQ(rd(report, 4), needed);
            // Device 10 is the last one written, so finding it shows that the tail is in place.
            EXPECT_NE(TopologyReport::findDevice(report, bytes, 10), nullptr);
        }
    }
}

TEST(TopologyReportHostile, ReadersStayInsideTheReport) {
    // 0 and 12 are short of the report header, 16 and 56 end exactly behind a header, and 200 has
    // room for one record, which would end at 56 + 128 = 184.
    for (ULONG bytes : {0u, 12u, 16u, 56u, 200u}) {
        hbxos::GuardedBuffer buf(bytes);
        if (bytes >= 16) {
            // The report header fits, so it can claim controllers the report has no room for.
            wr(buf.data(), 8, 0xFFFFFFFF);
        }
        if (bytes >= 56) {
            // One controller now, but with a record offset and a device count far beyond the
            // report.
            wr(buf.data(), 8, 1);
            wr(buf.data(), 16 + 12, 0x7FFFFFFF);
            wr(buf.data(), 16 + 16, 0xFFFFFFFF);
        }
        EXPECT_EQ(TopologyReport::controllerRecord(buf.data(), bytes, 0), nullptr);
        EXPECT_EQ(TopologyReport::findDevice(buf.data(), bytes, 0), nullptr);
        auto acc = accumulator();
        EXPECT_FALSE(TopologyReport::addControllerFromReport(acc.get(), buf.data(), bytes, 0));
    }
}

TEST(TopologyFormatting, HexFieldsAndDeviceTypeCodes) {
    char f16[16];
    std::memset(f16, 'x', 16);
    // The field was filled with x, so the zeros after the two digits show that the rest is
    // cleared.
    formatHexByte(f16, 0x1A);
    EXPECT_EQ(std::string(f16, 16), std::string("1A") + std::string(14, '\0'));
    // Only the low byte is printed, so 0x3FF gives FF.
    formatHexByte(f16, 0x3FF);
    EXPECT_EQ(std::string(f16, 2), "FF");
    char f8[8];
    std::memset(f8, 'x', 8);
    // Leading zeros keep the id at four digits.
    formatHexId16(f8, 0xAB);
    EXPECT_EQ(std::string(f8, 8), std::string("00AB") + std::string(4, '\0'));
    char f40[40];
    std::memset(f40, 'x', 40);
    formatHexId16Field40(f40, 0x8086);
    EXPECT_EQ(std::string(f40, 40), std::string("8086") + std::string(36, '\0'));

    // Indexed by kind. Kinds 1 and 2 share code 1, and kinds 0 and 10 both give 0.
    const ULONG expected[] = {0, 1, 1, 2, 3, 4, 7, 8, 5, 6, 0};
    for (ULONG kind = 0; kind <= 10; ++kind) EXPECT_EQ(topologyDeviceTypeCode(kind), expected[kind]) << kind;
}

}  // namespace
