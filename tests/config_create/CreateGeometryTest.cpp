// The layout of a new volume's map: rows of 256 sectors per data member, the
// strip limits, the refusals by level and member count, and the deal of a
// nested level's members to its spans.
#include <gtest/gtest.h>

#include <cstring>

#include "raid/config/CfgRaidDev.h"
#include "raid/config/CfgRaidMap.h"

namespace {

struct GeometryCase {
    const char* name;
    UCHAR level;
    UCHAR domains;
    ULONG members;
    ULONG64 size;
    ULONG strip;
    ConfigResult result;
    ULONG64 blocksPerMember;  // when accepted
    ULONG64 stripes;
};

CfgDisk* fakeDisk(ULONG i) { return reinterpret_cast<CfgDisk*>(static_cast<uintptr_t>(0x1000 + 0x100 * i)); }

TEST(CreateGeometry, NewMapsAreLaidOutInRowsOrRefused) {
    const GeometryCase cases[] = {
        // 1,000,000 sectors over two members: 1954 rows of 512, 3908 strips.
        {"raid0 two members", 0, 1, 2, 1000000, 128, ConfigResult::Ok, 128 * 3908 + 264, 3908},
        {"raid0 one member takes the size", 0, 1, 1, 1000000, 128, ConfigResult::Ok, 1000000 + 264, 3907 * 2},
        {"raid1 pair takes the size", 1, 2, 2, 1000000, 128, ConfigResult::Ok, 1000000 + 264, 3908},
        // RAID 10: rows of 4 x 256, each member holds two strips per row.
        {"raid10 four members", 1, 2, 4, 1000000, 128, ConfigResult::Ok, 2 * 128 * 2 * 977 + 264, 2 * 977},
        {"raid5 three members", 5, 1, 3, 1000000, 32, ConfigResult::Ok, 32 * 8 * 1954 + 264, 8 * 1954},
        {"raid5 two members", 5, 1, 2, 1000000, 128, ConfigResult::TooFewMembers, 0, 0},
        {"raid5 three members strip 512", 5, 1, 3, 1000000, 512, ConfigResult::InvalidStripSize, 0, 0},
        {"raid1 fewer members than copies", 1, 2, 1, 1000000, 128, ConfigResult::TooFewMembers, 0, 0},
        {"strip not a power of two", 0, 1, 2, 1000000, 96, ConfigResult::InvalidStripSize, 0, 0},
        {"strip below 8", 0, 1, 2, 1000000, 4, ConfigResult::InvalidStripSize, 0, 0},
        {"raid3 strip too big for its members", 3, 1, 4, 1000000, 128, ConfigResult::Raid3StripeTooBig, 0, 0},
        {"level 6 is not laid out", 6, 1, 4, 1000000, 128, ConfigResult::InvalidRaidLevel, 0, 0},
        {"seven members do not fit a map", 0, 1, 7, 1000000, 128, ConfigResult::TooManyMembers, 0, 0},
        {"no members", 0, 1, 0, 1000000, 128, ConfigResult::TooFewMembers, 0, 0},
    };
    CfgDisk* disks[8];
    for (ULONG i = 0; i < 8; ++i) disks[i] = fakeDisk(i);
    for (const GeometryCase& c : cases) {
        CfgRaidMap map;
        map.clear();
        map.level = c.level;
        map.domains = c.domains;
        map.blocksPerMember = 77;
        const ConfigResult r = map.setGeometry(disks, c.members, c.size, 4096, c.strip);
        EXPECT_EQ(r, c.result) << c.name;
        if (r != ConfigResult::Ok) {
            EXPECT_EQ(map.blocksPerMember, 77u) << c.name << ": a refusal leaves the map as it was";
            continue;
        }
        EXPECT_EQ(map.blocksPerMember, c.blocksPerMember) << c.name;
        EXPECT_EQ(map.stripeCount, c.stripes) << c.name;
        EXPECT_EQ(map.stripSectors, c.strip) << c.name;
        EXPECT_EQ(map.startLba, 4096u) << c.name;
        ASSERT_EQ(map.memberCount, c.members) << c.name;
        for (ULONG i = 0; i < c.members; ++i) EXPECT_EQ(map.members[i].disk, disks[i]) << c.name;
    }
}

TEST(CreateGeometry, ANestedLevelDealsItsMembersToTheSpans) {
    CfgRaidDev volume(nullptr);
    std::strcpy(volume.name, "Nested");
    volume.resetForCreate(50);
    CfgRaidMap& top = volume.volume.maps[0];
    EXPECT_EQ(top.level, 50);
    EXPECT_EQ(top.state, CfgMapState::Uninitialised);
    EXPECT_EQ(volume.spans[0].maps[0].level, 5);
    top.domains = 2;
    CfgDisk* disks[8];
    for (ULONG i = 0; i < 8; ++i) disks[i] = fakeDisk(i);
    // Six members in two spans of three; the top strip is a span's row of
    // data (two strips of 64).
    ASSERT_EQ(top.setGeometry(disks, 6, 1000000, 0, 64), ConfigResult::Ok);
    EXPECT_EQ(top.memberCount, 2);
    const CfgRaidMap& first = volume.spans[0].maps[0];
    const CfgRaidMap& second = volume.spans[1].maps[0];
    EXPECT_EQ(top.members[0].span, &first);
    EXPECT_EQ(first.memberCount, 3);
    EXPECT_EQ(second.memberCount, 3);
    EXPECT_EQ(first.members[0].disk, disks[0]);
    EXPECT_EQ(second.members[0].disk, disks[3]);
    EXPECT_EQ(second.members[2].disk, disks[5]);
    EXPECT_EQ(first.blocksPerMember, top.blocksPerMember);
    EXPECT_EQ(first.stripSectors, 64u);
    EXPECT_EQ(top.stripSectors, 128u);
    EXPECT_EQ(top.stripeCount, first.stripeCount);
    EXPECT_EQ(second.level, 5);
    EXPECT_EQ(second.domains, 1);
    // Four data members: rows of 4 x 256.
    EXPECT_EQ(top.blocksPerMember, 64ull * 4 * 977 + 264);
    EXPECT_EQ(top.getMemberCount(), 6u);

    // Spans the top map could not address alike are refused, the map left
    // as it was: unequal widths, and a span row that is no strip a record
    // can hold (three data strips).
    struct Case {
        const char* what;
        ULONG members;
        ULONG domains;
        ConfigResult result;
    };
    const Case refused[] = {
        {"seven members in two spans", 7, 2, ConfigResult::InvalidParameter},
        {"five members in two spans", 5, 2, ConfigResult::TooFewMembers},
        {"two spans of four", 8, 2, ConfigResult::InvalidStripSize},
        {"one span of four", 4, 1, ConfigResult::InvalidParameter},
    };
    for (const Case& c : refused) {
        top.domains = static_cast<UCHAR>(c.domains);
        const ULONG64 before = top.blocksPerMember;
        EXPECT_EQ(top.setGeometry(disks, c.members, 1000000, 0, 64), c.result) << c.what;
        EXPECT_EQ(top.blocksPerMember, before) << c.what;
    }
}

TEST(CreateGeometry, ResetForCreateKeepsNothingOfTheRecordsLastUse) {
    CfgRaidDev volume(nullptr);
    std::strcpy(volume.name, "Old");
    volume.flags = 0xFFFF;
    volume.sizeSectors = 1234;
    volume.spanCount = 2;
    volume.pendingAction = 4;
    volume.volume.maps[0].memberCount = 3;
    volume.volume.maps[1].level = 5;
    volume.resetForCreate(0);
    EXPECT_EQ(volume.flags, CfgRaidDevFlag::DefaultPair);
    EXPECT_EQ(volume.sizeSectors, 0u);
    EXPECT_EQ(volume.spanCount, 0);
    EXPECT_EQ(volume.pendingAction, 0u);
    EXPECT_EQ(volume.array, nullptr);
    for (const CfgRaidMap& map : volume.volume.maps) {
        EXPECT_EQ(map.memberCount, 0);
        EXPECT_EQ(map.level, 0);
        EXPECT_EQ(map.state, CfgMapState::Normal) << "a level-0 map has nothing to initialise";
        EXPECT_EQ(map.failedSlot, -1);
    }
    volume.resetForCreate(1);
    EXPECT_EQ(volume.volume.maps[0].state, CfgMapState::Uninitialised);
    EXPECT_EQ(volume.volume.maps[0].level, 1);
}

}  // namespace
