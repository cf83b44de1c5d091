// Data through RAID volumes on the engine, as the class layer sends it:
// seeded writes of every CDB form read back equal, and the members' stores
// hold each block where the volume's layout puts it.
#include <random>

#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

struct LayoutCase {
    const char* name;
    UCHAR level;
};

class DataTest : public HostTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DataTest, SeededWritesOfEveryFormReadBackAndLieWhereTheLayoutSays) {
    const LayoutCase& layout = GetParam();
    // A second volume in front of the one under test, so that member offsets count.
    StorPortAdapter& a = boot({{"Front", 0, 1u << 12}, {"Tested", layout.level, 1u << 13}});
    raidport::RaidTarget* t = target("Tested");
    ASSERT_NE(t, nullptr);
    const ULONG64 blocks = t->identity.capacity;
    ASSERT_EQ(blocks, layout.level == 1 ? (1u << 13) : 2 * (1u << 13));
    engineGlobals().FUAEnable = 1;  // put back by the fixture

    std::vector<UCHAR> model(blocks * 512, 0);
    std::mt19937 random(19);
    const UCHAR writes[] = {0x0A, 0x2A, 0x8A};
    for (int i = 0; i < 120; ++i) {
        const UCHAR op = writes[i % 3];
        ULONG count = 1 + random() % 256;  // up to 128 KiB, the adapter's transfer limit
        ULONG64 lba = random() % (blocks - count);
        if (op == 0x0A) lba %= 1u << 21;
        std::vector<UCHAR> data(count * 512);
        for (auto& b : data) b = static_cast<UCHAR>(random());
        std::vector<UCHAR> cdb;
        const UCHAR fua = i % 5 == 0 ? 0x08 : 0;
        if (op == 0x0A) {
            cdb = {0x0A, UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), UCHAR(count == 256 ? 0 : count), 0};
        } else if (op == 0x2A) {
            cdb = cdb10(op, static_cast<ULONG>(lba), static_cast<USHORT>(count), fua);
        } else {
            cdb = cdb16(op, lba, count, fua);
        }
        Reply w = scsi(a, t, cdb, 0, data);
        ASSERT_EQ(w.status, SRB_STATUS_SUCCESS) << "write " << i;
        EXPECT_EQ(w.length, data.size());
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(lba * 512));
    }
    // Read back in 64 KiB pieces through the three READ forms.
    const UCHAR reads[] = {0x08, 0x28, 0x88};
    for (ULONG64 lba = 0, i = 0; lba < blocks; lba += 128, ++i) {
        const UCHAR op = reads[i % 3];
        std::vector<UCHAR> cdb = op == 0x08 ? std::vector<UCHAR>{0x08, UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 128, 0}
                                 : op == 0x28 ? cdb10(op, static_cast<ULONG>(lba), 128)
                                              : cdb16(op, lba, 128);
        Reply r = scsi(a, t, cdb, 128 * 512);
        ASSERT_EQ(r.status, SRB_STATUS_SUCCESS) << "read at " << lba;
        ASSERT_TRUE(std::equal(r.data.begin(), r.data.end(), model.begin() + static_cast<std::ptrdiff_t>(lba * 512)))
            << "read at " << lba;
    }
    // Every block on the member (each copy of a mirror) the layout names.
    const ULONG copies = layout.level == 1 ? 2 : 1;
    for (ULONG64 lba = 0; lba < blocks; ++lba) {
        for (ULONG copy = 0; copy < copies; ++copy) {
            const auto [member, memberLba] = place(1, lba, copy);
            ASSERT_EQ(std::memcmp(memberBlock(member, memberLba), model.data() + lba * 512, 512), 0)
                << "block " << lba << " copy " << copy;
        }
    }
    // The volume in front was never written.
    for (ULONG64 lba = 0; lba < 2 * (1u << 12); ++lba) {
        const auto [member, memberLba] = place(0, lba);
        const UCHAR* b = memberBlock(member, memberLba);
        ASSERT_TRUE(std::all_of(b, b + 512, [](UCHAR c) { return c == 0; })) << "front block " << lba;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DataTest, ::testing::Values(LayoutCase{"stripes", 0}, LayoutCase{"mirror", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
