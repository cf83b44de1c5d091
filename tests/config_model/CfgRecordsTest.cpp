// The records of disks, volumes and maps: type and state codes, texts,
// visibility, and how a map enters its extent and members into the array.
#include <gtest/gtest.h>

#include "CfgTestSupport.h"

using cfgtest::ArrayBench;
using cfgtest::Runtime;
using cfgtest::takeAbort;

namespace {

// Checks configuration records built by hand, with no engine started: what they report about type,
// state, visibility and progress, and how a map enters an array. Two parameterised suites run rows
// of case structs through one test body each, so covering another rule takes just another row. The
// remaining tests set up records directly or through an ArrayBench and read them back. Engine
// checks show up in a global error word that takeAbort reads and clears, so a test that relies on
// it starts by clearing it.
struct TypeCase {
    ULONG flags;
    ULONG code;
    const char* text;
};

class DiskType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(DiskType, CodeAndText) {
    const TypeCase& c = GetParam();
    Disk disk;
    disk.flags = c.flags;
    CfgDisk cfg;
    cfg.disk = &disk;
    EXPECT_EQ(cfg.getTypeCode(), c.code) << std::hex << c.flags;
    char text[kCfgDiskTypeNameBytes];
    // The buffer starts full of x, so the comparison can match only if getTypeName writes its own
    // terminator.
    std::memset(text, 'x', sizeof(text));
    cfg.getTypeName(text);
    EXPECT_STREQ(text, c.text);
}

// The rows pin which bits win when several are set. 0x10000 beats 0x40, which beats 0x8000, which
// beats 0x2, so 0x40 | 0x8000 | 0x2 gives code 2. The pair 0x1 | 0x10 gives Spare even with 0x2,
// but adding 0x4, 0x80 or 0x1000000 turns it into None.
INSTANTIATE_TEST_SUITE_P(
    Table, DiskType,
    ::testing::Values(TypeCase{0x10000 | 0x40 | 0x2, 5, "Unknown"}, TypeCase{0x40 | 0x8000 | 0x2, 2, "Pass-thru"},
                      TypeCase{0x8000 | 0x2, 3, "Offline Array"}, TypeCase{0x1 | 0x10, 4, "Spare"},
                      TypeCase{0x1 | 0x10 | 0x4, 1, "None"}, TypeCase{0x1 | 0x10 | 0x80, 1, "None"},
                      TypeCase{0x1 | 0x10 | 0x1000000, 1, "None"}, TypeCase{0x1, 1, "None"},
                      TypeCase{0x1 | 0x10 | 0x2, 4, "Spare"}, TypeCase{0x2 | 0x10, 0, "Array Member"},
                      TypeCase{0x10, 1, "None"}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return "flags" + std::to_string(info.index); });

TEST(CfgRaidDevRecord, VisibilityIsNotTheWriteCachePolicy) {
    CfgRaidDev v(nullptr);
    // Write-back policy on a visible volume.
    v.setFlags(CfgRaidDevFlag::WriteCachePolicy | CfgRaidDevFlag::WriteBack);
    EXPECT_FALSE(v.hidden());
    EXPECT_FALSE(v.createdHidden());
    // Hiding it leaves the policy as it was, and showing it again too.
    v.setHidden(true);
    v.setCreatedHidden(true);
    EXPECT_TRUE(v.hidden());
    EXPECT_TRUE(v.createdHidden());
    EXPECT_EQ(v.flags, CfgRaidDevFlag::WriteCachePolicy | CfgRaidDevFlag::WriteBack);
    // Clearing the cache mask empties the flag word while the volume stays hidden, which shows
    // that visibility is kept outside that word.
    v.clearFlags(CfgRaidDevFlag::WriteCacheMask);
    EXPECT_TRUE(v.hidden());
    v.setHidden(false);
    EXPECT_FALSE(v.hidden());
    EXPECT_TRUE(v.createdHidden());
    EXPECT_EQ(v.flags, 0u);
}

TEST(CfgRaidDevRecord, NameIsCutToSixteenCharacters) {
    CfgRaidDev v(nullptr);
    v.setName("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_STREQ(v.name, "ABCDEFGHIJKLMNOP");
    v.setName(nullptr);
    EXPECT_STREQ(v.name, "");
}

struct StateCase {
    const char* what;
    UCHAR level;
    ULONG members;
    LONG runtimeState;  // -1: no RaidDev
    LONG migrating;     // migration type, -1: none
    // Goes into the high map and tells a rebuild from a disk replacement: with migration type 1,
    // target state 0 reads as code 11 and target state 2 as code 6.
    LONG targetState;   // state of the map migrated to
    // Counted in hundredths of a percent, so 1234 prints as 12.34% and 5 as 0.05%.
    ULONG progress;
    // A running migration changes the code but not this state: a rebuild keeps state 2 and reports
    // code 6. An unknown state 7 also stays 7 here and becomes code 4.
    ULONG raidState;
    ULONG stateCode;
    const char* text;
};

class VolumeState : public ::testing::TestWithParam<StateCase> {};

TEST_P(VolumeState, CodesAndProgressText) {
    const StateCase& c = GetParam();
    ArrayBench b;
    b.members({100000, 100000, 100000, 100000, 100000, 100000});
    CfgRaidDev& v = b.volume("V", c.level, c.members, 0, 1000, 2000);
    Runtime r;
    if (c.runtimeState >= 0) {
        v.raidDev = r.dev.get();
        r.low.get()->level = c.level;
        r.low.get()->state = c.runtimeState;
        r.high.get()->level = c.level;
        r.high.get()->state = c.targetState;
        if (c.migrating >= 0) {
            r.vol.get()->migrating = 1;
            r.dev.get()->migrType = c.migrating;
            r.vol.get()->progress = c.progress;
        }
    }
    EXPECT_EQ(v.getRaidState(), c.raidState) << c.what;
    EXPECT_EQ(v.getStateCode(), c.stateCode) << c.what;
    char text[64];
    v.getProgressText(text, sizeof(text));
    EXPECT_STREQ(text, c.text) << c.what;
}

// Level and size decide whether a raw state is reported as normal: state 1 on RAID 5 reads 0 with
// three members but 1 with five, and state 2 reads 0 on RAID 0 but stays 2 on RAID 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeState,
    ::testing::Values(
        StateCase{"no RaidDev", 5, 3, -1, -1, 0, 0, 0, 0, "Normal"},
        StateCase{"RAID 5 of 3 uninitialised reads normal", 5, 3, 1, -1, 0, 0, 0, 0, "Normal"},
        StateCase{"RAID 5 of 5 uninitialised", 5, 5, 1, -1, 0, 0, 1, 1, "Uninitialized"},
        StateCase{"RAID 0 degraded reads normal", 0, 2, 2, -1, 0, 0, 0, 0, "Normal"},
        StateCase{"RAID 0 failed", 0, 2, 3, -1, 0, 0, 3, 3, "Failed"},
        StateCase{"RAID 1 degraded", 1, 2, 2, -1, 0, 0, 2, 2, "Degraded"},
        StateCase{"unknown state", 5, 5, 7, -1, 0, 0, 7, 4, "Unknown"},
        StateCase{"a rebuild of a normal map replaces a disk", 5, 3, 2, 1, 0, 1234, 2, 11,
                  "DiskReplace: 12.34% Complete"},
        StateCase{"a rebuild", 5, 3, 2, 1, 2, 5, 2, 6, "Rebuild: 0.05% Complete"},
        StateCase{"an initialisation", 5, 5, 1, 0, 1, 10000, 1, 5, "Initialize: 100.00% Complete"},
        StateCase{"a migration type beyond the names", 5, 3, 0, 7, 0, 0, 0, 11, "Unknown: 0.00% Complete"}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return "case" + std::to_string(info.index); });

TEST(CfgRaidDevRecord, ProgressTextStaysInsideItsField) {
    ArrayBench b;
    b.members({100000, 100000, 100000});
    CfgRaidDev& v = b.volume("V", 5, 3, 0, 1000, 2000);
    Runtime r;
    v.raidDev = r.dev.get();
    r.vol.get()->migrating = 1;
    r.dev.get()->migrType = 4;
    r.vol.get()->progress = 4321;
    char text[12];
    std::memset(text, 'x', sizeof(text));
    v.getProgressText(text, 8);
    // The size includes the terminator: 8 bytes hold seven letters and the zero. Byte 8 keeps its
    // filler, so nothing was written past the given size.
    EXPECT_STREQ(text, "StateCh");
    EXPECT_EQ(text[8], 'x');
    // A state name fills at most a 17-byte field.
    r.vol.get()->migrating = 0;
    v.getProgressText(text, 4);
    EXPECT_STREQ(text, "Nor");
}

TEST(CfgRaidMapRecord, MemberCountOfANestedMapSumsItsSpans) {
    CfgRaidMap span0, span1, top;
    span0.clear();
    span1.clear();
    top.clear();
    span0.memberCount = 3;
    span1.memberCount = 2;
    // Level 50 makes getMemberCount add up the spans, 3 + 2 = 5. After the switch to level 5 the
    // map's own count of 4 is returned, although the span links were set.
    top.level = 50;
    top.memberCount = 2;
    top.members[0].span = &span0;
    top.members[1].span = &span1;
    EXPECT_EQ(top.getMemberCount(), 5u);
    top.level = 5;
    top.memberCount = 4;
    EXPECT_EQ(top.getMemberCount(), 4u);
}

TEST(CfgRaidMapRecord, UpdateConfigEntersTheExtentAndTheMembers) {
    takeAbort();
    ArrayBench b;
    b.members({100417, 100417});
    // Two more disks that are not members yet.
    Disk d2, d3;
    d2.capacity = d3.capacity = 200000;
    CfgDisk c2, c3;
    c2.disk = &d2;
    c3.disk = &d3;
    CfgRaidDev& v = b.volume("V", 5, 3, 4096, 20000, 40000);
    CfgRaidMap& map = v.volume.maps[0];
    // The bench put its own two disks into slots 0 and 1. Replacing slot 1 leaves its second disk
    // an array member that this map does not use, so the array ends with 2 + 2 = 4 members.
    map.members[1].disk = &c2;
    map.members[2].disk = &c3;
    map.updateConfig(&v);
    ASSERT_EQ(b.array.usedCount, 1u);
    // This compares pointers, not text: the extent refers to the volume's own name buffer, which
    // therefore has to outlive the extent.
    EXPECT_EQ(b.array.usedExtents[0].owner, v.name);
    EXPECT_EQ(b.array.usedExtents[0].start, 4096u);
    EXPECT_EQ(b.array.usedExtents[0].count, 20000u);
    // Disk 0 was a member already; the two others join, configured.
    ASSERT_EQ(b.array.memberCount, 4u);
    EXPECT_EQ(b.array.members[2], &c2);
    EXPECT_EQ(b.array.members[3], &c3);
    EXPECT_EQ(c2.array, &b.array);
    EXPECT_NE(d3.flags & DiskFlag::Configured, 0u);
    // Again: nothing more.
    map.updateConfig(&v);
    EXPECT_EQ(b.array.memberCount, 4u);
    EXPECT_EQ(b.array.usedCount, 1u);
    EXPECT_FALSE(takeAbort());

    // A map whose volume has no array: a check only under the release checks.
    v.array = nullptr;
    map.updateConfig(&v);
    EXPECT_FALSE(takeAbort());
    // The switch is global. It is put back to 0 at the end, or later tests would run with the
    // extra check.
    engineGlobals().conditionalChecksForRelease = 1;
    map.updateConfig(&v);
    EXPECT_TRUE(takeAbort());
    engineGlobals().conditionalChecksForRelease = 0;
}

}  // namespace
