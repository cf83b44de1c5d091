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

// Many requests in flight at once, each in its own SRB's request area: none
// takes another's data.
TEST_P(DataTest, ThirtyTwoRequestsInFlightKeepTheirOwnData) {
    const LayoutCase& layout = GetParam();
    StorPortAdapter& a = boot({{"Tested", layout.level, 1u << 13}});
    raidport::RaidTarget* t = target("Tested");
    ASSERT_NE(t, nullptr);
    constexpr int kDepth = 32;
    constexpr ULONG kBlocksEach = 24;  // not a strip multiple: pieces cross strips
    std::mt19937 random(32);
    auto batch = [&](bool write, std::vector<std::vector<UCHAR>>& data) {
        std::vector<std::unique_ptr<Srb>> srbs;
        int done = 0;
        for (int i = 0; i < kDepth; ++i) {
            srbs.push_back(std::make_unique<Srb>(machine, kBlocksEach * 512));
            SCSI_REQUEST_BLOCK* srb = srbs.back()->srb;
            srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
            srb->PathId = t->key.path;
            srb->TargetId = t->key.target;
            srb->Lun = t->key.lun;
            srb->TimeOutValue = 30;
            srb->CdbLength = 10;
            const std::vector<UCHAR> cdb = cdb10(write ? 0x2A : 0x28, ULONG(i * 100 + 7), kBlocksEach);
            std::copy(cdb.begin(), cdb.end(), srb->Cdb);
            srb->SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
            if (write) std::memcpy(srbs.back()->buffer, data[i].data(), data[i].size());
            a.submit(srb, [&done](SCSI_REQUEST_BLOCK*) { ++done; });
        }
        EXPECT_TRUE(machine.runUntil([&] { return done == kDepth; }, 60 * 10'000'000ll));
        for (int i = 0; i < kDepth; ++i) {
            EXPECT_EQ(srbs[i]->srb->SrbStatus, SRB_STATUS_SUCCESS) << i;
            if (!write) data[i].assign(srbs[i]->buffer, srbs[i]->buffer + kBlocksEach * 512);
        }
    };
    std::vector<std::vector<UCHAR>> written(kDepth, std::vector<UCHAR>(kBlocksEach * 512));
    for (auto& d : written) {
        for (auto& b : d) b = static_cast<UCHAR>(random());
    }
    batch(true, written);
    std::vector<std::vector<UCHAR>> read(kDepth);
    batch(false, read);
    for (int i = 0; i < kDepth; ++i) EXPECT_EQ(read[i], written[i]) << "request " << i;
}

INSTANTIATE_TEST_SUITE_P(Layouts, DataTest, ::testing::Values(LayoutCase{"stripes", 0}, LayoutCase{"mirror", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
