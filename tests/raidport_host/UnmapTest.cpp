// UNMAP on RAID volumes: every range is checked against the volume before
// anything reaches a member, so neither another volume's blocks nor the
// array's metadata can be trimmed; the provisioning the volume reports
// matches what its trims really do.
#include <random>

#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

// Boots two RAID 0 volumes side by side on the same two members and sends UNMAP lists to the
// first, judging the result from the member stores and the command log rather than from the reply
// alone. SetUp fills both volumes with nonzero bytes, so a block of zeroes can only be the work of
// a trim. The refusal test compares whole stores with an earlier snapshot, while the success test
// checks block by block. A second, parameterized fixture boots one volume per case and compares
// three capability replies with each other and, for the mirror, with what a trim leaves on the
// members.
constexpr USHORT kTrim = 0x1000;
constexpr USHORT kZeroesAfterTrim = 0x4000;
constexpr ULONG64 kPerMember = 1u << 12;
// A stripe over two members holds 2 * 4096 = 8192 blocks, so the last valid LBA is 8191.
constexpr ULONG64 kBlocks = 2 * kPerMember;

class UnmapTest : public HostTest {
protected:
    void SetUp() override {
        memberCapabilities = kTrim | kZeroesAfterTrim;
        a = &boot({{"First", 0, kPerMember}, {"Second", 0, kPerMember}});
        raid()->qob->featureFlagC = 1;
        first = target("First");
        second = target("Second");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Every block of both volumes written with seeded bytes.
        std::mt19937 random(22);
        for (raidport::RaidTarget* t : {first, second}) {
            // 64 writes of 128 blocks cover the 8192 blocks of each volume exactly.
            for (ULONG64 lba = 0; lba < kBlocks; lba += 128) {
                std::vector<UCHAR> data(128 * 512);
                // Setting the low bit makes each byte odd and so never zero. Without it a random
                // zero byte would weaken the check that untrimmed blocks kept their data.
                for (auto& b : data) b = static_cast<UCHAR>(random() | 1);
                ASSERT_EQ(scsi(*a, t, cdb10(0x2A, static_cast<ULONG>(lba), 128), 0, data).status, SRB_STATUS_SUCCESS);
            }
        }
    }
    // Returns copies of the media, so a snapshot stays as it was while later commands change the
    // members.
    std::vector<std::vector<UCHAR>> stores() const {
        std::vector<std::vector<UCHAR>> s;
        for (const auto& d : members) s.push_back(d->media);
        return s;
    }
    // Looks at the whole log since it was last cleared. Writes from SetUp may be in it, but only
    // trim commands count.
    bool anyTrimReachedMembers() const {
        for (const auto& record : Members::log) {
            if (record.command == QobIoCmd::TrimDescrpt) return true;
        }
        return false;
    }
    StorPortAdapter* a = nullptr;
    raidport::RaidTarget* first = nullptr;
    raidport::RaidTarget* second = nullptr;
};

TEST_F(UnmapTest, RangesOutsideTheVolumeAreRefusedBeforeAnyMemberIsTouched) {
    struct Row {
        const char* name;
        std::vector<std::pair<ULONG64, ULONG>> ranges;
        UCHAR byte1;
        UCHAR asc;
    };
    std::vector<std::pair<ULONG64, ULONG>> tooMany;
    // 257 one-block ranges at LBAs 0 to 256 all lie inside the volume, so the count, one above
    // 256, is the only thing to refuse.
    for (ULONG i = 0; i < 257; ++i) tooMany.push_back({i, 1});
    // The first row puts a valid range ahead of the bad one: 8188 + 5 = 8193 passes the end by one
    // block, and the valid range must not be trimmed either. In the wrapping row the LBA 2^64 - 3
    // plus 8 gives 5, which a plain end comparison would accept.
    const Row rows[] = {
        {"one block past the end", {{0, 8}, {kBlocks - 4, 5}}, 0, 0x21},
        {"starting past the end", {{kBlocks + 1, 1}}, 0, 0x21},
        {"an LBA whose count wraps", {{~0ull - 2, 8}}, 0, 0x21},
        {"the whole member's worth", {{0, static_cast<ULONG>(kMemberSectors)}}, 0, 0x21},
        {"more descriptors than the block limits allow", tooMany, 0, 0x26},
        {"ANCHOR, which the volume does not offer", {{0, 8}}, 0x01, 0x24},
    };
    const auto before = stores();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so a trim found below belongs to this row's request.
        Members::log.clear();
        const std::vector<UCHAR> list = unmapList(row.ranges);
        std::vector<UCHAR> cdb = unmapCdb(list.size());
        cdb[1] = row.byte1;
        Reply r = scsi(*a, first, cdb, 0, list);
        EXPECT_EQ(r.status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r.key(), SCSI_SENSE_ILLEGAL_REQUEST);
        // The codes tell the causes apart: 0x21 is an LBA out of range, 0x26 a bad field in the
        // parameter list and 0x24 a bad field in the CDB.
        EXPECT_EQ(r.asc(), row.asc);
        EXPECT_FALSE(anyTrimReachedMembers());
    }
    EXPECT_EQ(stores(), before);
}

TEST_F(UnmapTest, ATrimInsideTheVolumeZeroesItsRangeAndLeavesTheOtherVolumeByteIdentical) {
    const auto before = stores();
    // The descriptor length claims ten descriptors; the list the host sent holds two.
    std::vector<UCHAR> list = unmapList({{kBlocks - 300, 300}, {10, 20}});
    // Byte 3 is the low byte of the block descriptor length: 160 is ten descriptors of 16 bytes,
    // while the list carries 32 bytes of them. Success here, with only the two sent ranges zeroed,
    // shows that the excess is ignored.
    list[3] = 160;
    Reply r = scsi(*a, first, unmapCdb(list.size()), 0, list);
    ASSERT_EQ(r.status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(anyTrimReachedMembers());
    // Looks in the member's own store, so a volume read path that merely returned zeroes would not
    // satisfy it.
    auto zero = [&](ULONG64 lba) {
        const auto [member, memberLba] = place(0, lba);
        const UCHAR* b = memberBlock(member, memberLba);
        return std::all_of(b, b + 512, [](UCHAR c) { return c == 0; });
    };
    for (ULONG64 lba = 0; lba < kBlocks; ++lba) {
        // The trimmed blocks are 10 to 29 and 7892 to 8191. Comparing both ways also catches a
        // trim that spills over an edge of either range.
        const bool trimmed = (lba >= 10 && lba < 30) || lba >= kBlocks - 300;
        ASSERT_EQ(zero(lba), trimmed) << "block " << lba;
    }
    // The second volume's blocks and the metadata behind both are as they were.
    for (size_t m = 0; m < members.size(); ++m) {
        const auto& now = members[m]->media;
        // Byte offset at which the second volume begins on each member. All that follows up to the
        // end of the media is compared.
        const size_t secondStart = firstLbas[1] * 512;
        EXPECT_TRUE(std::equal(now.begin() + static_cast<std::ptrdiff_t>(secondStart), now.end(),
                               before[m].begin() + static_cast<std::ptrdiff_t>(secondStart)))
            << "member " << m;
    }
    Reply back = scsi(*a, first, cdb10(0x28, 10, 20), 20 * 512);
    ASSERT_EQ(back.status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(std::all_of(back.data.begin(), back.data.end(), [](UCHAR c) { return c == 0; }));
}

TEST_F(UnmapTest, ATrimAMemberRefusesIsReportedFailed) {
    Members::failDetail = QobIoDetail::MediumError;
    Members::failCommand = QobIoCmd::TrimDescrpt;
    const std::vector<UCHAR> list = unmapList({{0, 64}});
    Reply r = scsi(*a, first, unmapCdb(list.size()), 0, list);
    EXPECT_TRUE(anyTrimReachedMembers());
    // The autosense bit is masked off because the test does not depend on whether sense data comes
    // with the error.
    EXPECT_EQ(r.status & ~SRB_STATUS_AUTOSENSE_VALID, SRB_STATUS_ERROR);
    EXPECT_EQ(r.length, 0u);
}

// What the volume tells of its provisioning, by layout and by what its
// members do after a trim.
struct ProvisioningCase {
    const char* name;
    UCHAR level;
    USHORT capabilities;
    bool unmaps;          // LBPU on the provisioning page, LBPME in READ CAPACITY(16)
    bool readsZeroes;     // LBPRZ in both
};

class ProvisioningTest : public HostTest, public ::testing::WithParamInterface<ProvisioningCase> {};

TEST_P(ProvisioningTest, PagesAndCapacityTellWhatATrimReallyDoes) {
    const ProvisioningCase& c = GetParam();
    memberCapabilities = c.capabilities;
    StorPortAdapter& a = boot({{"Volume", c.level, kPerMember}});
    raid()->qob->featureFlagC = 1;
    raidport::RaidTarget* t = target("Volume");
    ASSERT_NE(t, nullptr);
    // INQUIRY for vital product data page 0xB2, logical block provisioning.
    Reply page = scsi(a, t, {0x12, 1, 0xB2, 0, 64, 0}, 64);
    ASSERT_EQ(page.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(page.data.size(), 8u);
    EXPECT_EQ((page.data[5] & 0x80) != 0, c.unmaps);
    EXPECT_EQ((page.data[5] & 0x04) != 0, c.readsZeroes);
    // Provisioning type 2 is thin provisioning; 0 means that the volume reports none.
    EXPECT_EQ(page.data[6] & 0x07, c.unmaps ? 2 : 0);
    Reply capacity = scsi(a, t, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    ASSERT_EQ(capacity.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ((capacity.data[14] & 0x80) != 0, c.unmaps);
    EXPECT_EQ((capacity.data[14] & 0x40) != 0, c.readsZeroes);
    Reply limits = scsi(a, t, {0x12, 1, 0xB0, 0, 64, 0}, 64);
    ASSERT_EQ(limits.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(limits.data.size(), 64u);
    // A page length of 0x3C is 60 bytes after the 4-byte header, which makes the 64 bytes checked
    // above.
    EXPECT_EQ(limits.data[3], 0x3C);
    auto be32 = [&](size_t at) {
        return ULONG(limits.data[at]) << 24 | ULONG(limits.data[at + 1]) << 16 | ULONG(limits.data[at + 2]) << 8 |
               limits.data[at + 3];
    };
    // 256 descriptors of up to 65535 blocks each give 16776960 blocks.
    EXPECT_EQ(be32(20), c.unmaps ? 256u * 0xFFFF : 0u);  // maximum UNMAP LBA count
    EXPECT_EQ(be32(24), c.unmaps ? 256u : 0u);           // maximum descriptors
    if (c.readsZeroes && c.level == 1) {
        // The claim holds: a trimmed range reads zeroes from either copy.
        std::vector<UCHAR> data(64 * 512, 0x6B);
        // The fill is nonzero, so zeroes found afterwards come from the trim.
        ASSERT_EQ(scsi(a, t, cdb10(0x2A, 100, 64), 0, data).status, SRB_STATUS_SUCCESS);
        const std::vector<UCHAR> list = unmapList({{100, 64}});
        ASSERT_EQ(scsi(a, t, unmapCdb(list.size()), 0, list).status, SRB_STATUS_SUCCESS);
        // Both copies are inspected in the stores, since a read through the volume could be served
        // by one copy and hide a stale other.
        for (ULONG copy = 0; copy < 2; ++copy) {
            for (ULONG64 lba = 100; lba < 164; ++lba) {
                const auto [member, memberLba] = place(0, lba, copy);
                const UCHAR* b = memberBlock(member, memberLba);
                ASSERT_TRUE(std::all_of(b, b + 512, [](UCHAR x) { return x == 0; })) << "copy " << copy << " block " << lba;
            }
        }
    }
}

// The last case has members that zero after a trim but take no trims; the volume must then claim
// neither property.
INSTANTIATE_TEST_SUITE_P(
    Volumes, ProvisioningTest,
    ::testing::Values(ProvisioningCase{"stripes_reading_zeroes", 0, kTrim | kZeroesAfterTrim, true, true},
                      ProvisioningCase{"mirror_reading_zeroes", 1, kTrim | kZeroesAfterTrim, true, true},
                      ProvisioningCase{"stripes_keeping_old_data", 0, kTrim, true, false},
                      ProvisioningCase{"stripes_without_trim", 0, kZeroesAfterTrim, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
