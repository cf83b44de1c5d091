// The bad-block log manager: merging and splitting ranges, the entry counts,
// the limit of the metadata log, and the conversion to and from the log area.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "raid/metadata/BbmLogMgr.h"

namespace {

// Three trees, standing for three members, draw on one manager and one node pool. The entry limit
// therefore holds for their sum, not for each tree.
class BbmLogMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        mgr.init(nodes, BbmLogMgr::kNodes);
        for (BbmTree& t : trees) BbmLogMgr::initTree(&t);
    }
    // Returns the ranges of a tree in ascending order. The log cuts a range into pieces of at most
    // 256 sectors, so 500 to 1023 comes back as 500-755, 756-1011 and 1012-1023 and is joined
    // again here. Separate ranges that touch would be joined too, so this cannot show a missed
    // merge.
    std::vector<std::pair<ULONG64, ULONG64>> ranges(BbmTree& t) {
        // An 8-byte header and 8 bytes for each entry, sized for a full log.
        std::vector<UCHAR> area(8 + 8 * kBbmLogMaxEntries);
        std::vector<std::pair<ULONG64, ULONG64>> out;
        // Walk through the public conversion: one member, everything in order.
        BbmTree* members[] = {&t};
        // The conversion runs on a copy, so the fields of the manager under test stay as they are.
        BbmLogMgr probe = mgr;
        bool trimmed, mismatch;
        ULONG n = probe.bbmLogRuntimeToMpb(members, 1, area.data(), &trimmed, &mismatch);
        for (ULONG i = 0; i < n; ++i) {
            BbmLogRange r = BbmLogFormat::entry(area.data(), i);
            if (!out.empty() && out.back().second + 1 == r.first) {
                out.back().second = r.last;  // pieces of one range
            } else {
                out.emplace_back(r.first, r.last);
            }
        }
        return out;
    }
    // Callers that do not care about the store flag leave it out, and a local takes it.
    BbmAddResult add(BbmTree& t, ULONG64 a, ULONG64 b, bool* stored = nullptr) {
        bool s;
        return mgr.addInterval(&t, a, b, true, stored ? stored : &s);
    }

    // The manager works on this array, so it has to live as long as mgr.
    BbmNode nodes[BbmLogMgr::kNodes];
    BbmTree trees[3];
    BbmLogMgr mgr;
};

TEST_F(BbmLogMgrTest, MergesAndCounts) {
    bool stored = false;
    EXPECT_EQ(add(trees[0], 100, 199, &stored), BbmAddResult::Added);
    EXPECT_TRUE(stored);
    EXPECT_EQ(add(trees[0], 200, 299), BbmAddResult::Added);
    EXPECT_EQ(ranges(trees[0]), (std::vector<std::pair<ULONG64, ULONG64>>{{100, 299}}));
    // 100-199 and 200-299 only touch, yet they become one range of 200 sectors, which fits one
    // entry.
    EXPECT_EQ(trees[0].entryCount, 1u);
    EXPECT_EQ(add(trees[0], 500, 1023), BbmAddResult::Added);
    // 500 to 1023 is 524 sectors and takes three entries, on top of the one for 100-299.
    EXPECT_EQ(trees[0].entryCount, 4u);
    EXPECT_EQ(add(trees[1], 0, 9), BbmAddResult::Added);
    EXPECT_EQ(mgr.totalEntries(), 5u);

    // Already covered: nothing changes, the store still happens.
    EXPECT_EQ(add(trees[0], 120, 130, &stored), BbmAddResult::Added);
    EXPECT_TRUE(stored);
    EXPECT_EQ(mgr.totalEntries(), 5u);
    // Bridging two ranges makes one.
    EXPECT_EQ(add(trees[0], 250, 600), BbmAddResult::Added);
    EXPECT_EQ(ranges(trees[0]), (std::vector<std::pair<ULONG64, ULONG64>>{{100, 1023}}));
    // 100 to 1023 is 924 sectors: three full entries and a rest.
    EXPECT_EQ(trees[0].entryCount, 4u);

    stored = false;
    bool s;
    EXPECT_EQ(mgr.removeInterval(&trees[0], 150, 160, &s), BbmRemoveResult::Removed);
    EXPECT_TRUE(s);
    EXPECT_EQ(ranges(trees[0]), (std::vector<std::pair<ULONG64, ULONG64>>{{100, 149}, {161, 1023}}));
    // One entry for 100-149 and four for the 863 sectors from 161 to 1023.
    EXPECT_EQ(trees[0].entryCount, 5u);

    mgr.releaseNodes(&trees[0]);
    EXPECT_EQ(mgr.totalEntries(), 1u);
    // Only the single range of trees[1] still holds a node.
    EXPECT_EQ(mgr.freeNodes(), BbmLogMgr::kNodes - 1);
}

TEST_F(BbmLogMgrTest, NeverPassesTheLimit) {
    // 253 entries in separate ranges.
    for (ULONG i = 0; i < 253; ++i) {
        // The gaps of 1000 sectors keep the ranges from merging, so each costs one entry.
        ASSERT_EQ(add(trees[0], i * 1000, i * 1000), BbmAddResult::Added);
    }
    // A range needing two entries would make 255: refused whole.
    EXPECT_EQ(add(trees[1], 0, 511), BbmAddResult::WouldOverflow);
    // A refusal leaves no part of the range behind, neither in the total nor in the tree.
    EXPECT_EQ(mgr.totalEntries(), 253u);
    EXPECT_EQ(trees[1].entryCount, 0u);
    EXPECT_EQ(add(trees[1], 0, 255), BbmAddResult::Added);
    EXPECT_EQ(mgr.totalEntries(), 254u);
    // With the log at exactly 254 the answer is LogFull, not WouldOverflow, even for one sector.
    EXPECT_EQ(add(trees[2], 7, 7), BbmAddResult::LogFull);

    // Cutting a hole into a range would need one entry more: the range stays.
    bool s;
    // Without sector 100 the range would become 0-99 and 101-255, which makes 255 entries.
    EXPECT_EQ(mgr.removeInterval(&trees[1], 100, 100, &s), BbmRemoveResult::WouldOverflow);
    EXPECT_EQ(ranges(trees[1]), (std::vector<std::pair<ULONG64, ULONG64>>{{0, 255}}));

    std::vector<UCHAR> area(8 + 8 * kBbmLogMaxEntries);
    BbmTree* members[] = {&trees[0], &trees[1], &trees[2]};
    // Both flags start as true to show that the call clears them. A log exactly at the limit is
    // not trimmed.
    bool trimmed = true, mismatch = true;
    EXPECT_EQ(mgr.bbmLogRuntimeToMpb(members, 3, area.data(), &trimmed, &mismatch), 254u);
    EXPECT_FALSE(trimmed);
    EXPECT_FALSE(mismatch);
}

TEST_F(BbmLogMgrTest, AreaRoundTripAndHostileAreas) {
    // 512 sectors, so two entries; with the single sector below the area holds three.
    add(trees[0], 100, 611);
    add(trees[2], 0x123456789AULL, 0x123456789AULL);
    std::vector<UCHAR> area(8 + 8 * kBbmLogMaxEntries);
    BbmTree* members[] = {&trees[0], &trees[1], &trees[2]};
    bool trimmed, mismatch;
    ULONG n = mgr.bbmLogRuntimeToMpb(members, 3, area.data(), &trimmed, &mismatch);
    ASSERT_EQ(n, 3u);
    ULONG size = BbmLogArea::areaSize(n);

    BbmNode fresh[BbmLogMgr::kNodes];
    BbmLogMgr reader;
    reader.init(fresh, BbmLogMgr::kNodes);
    BbmTree read[3];
    for (BbmTree& t : read) BbmLogMgr::initTree(&t);
    BbmTree* readMembers[] = {&read[0], &read[1], &read[2]};
    ASSERT_TRUE(reader.bbmLogMpbToRuntime(area.data(), size, readMembers, 3));
    EXPECT_EQ(reader.totalEntries(), 3u);
    EXPECT_EQ(read[0].entryCount, 2u);
    EXPECT_EQ(read[2].entryCount, 1u);

    BbmLogMgr again;
    BbmNode more[BbmLogMgr::kNodes];
    again.init(more, BbmLogMgr::kNodes);
    BbmTree other[3];
    for (BbmTree& t : other) BbmLogMgr::initTree(&t);
    BbmTree* otherMembers[] = {&other[0], &other[1], &other[2]};
    EXPECT_FALSE(again.bbmLogMpbToRuntime(area.data(), size, otherMembers, 2));  // entry of member 2
    // The buffer has only 8 + 8 * 254 = 2040 bytes, so this size must be refused before entries
    // are read by it.
    EXPECT_FALSE(again.bbmLogMpbToRuntime(area.data(), 2048, otherMembers, 3));
    // Shorter than the 8-byte header.
    EXPECT_FALSE(again.bbmLogMpbToRuntime(area.data(), 7, otherMembers, 3));
    // The first four bytes are the signature; one flipped bit is enough for a refusal.
    area[0] ^= 1;
    EXPECT_FALSE(again.bbmLogMpbToRuntime(area.data(), size, otherMembers, 3));
}

TEST_F(BbmLogMgrTest, EventLogReports) {
    // Below the threshold of 127 there is no report. Reaching it gives one, and so does the higher
    // count after it, but the same count does not report twice.
    EXPECT_FALSE(mgr.takeReport(126, 127));
    EXPECT_TRUE(mgr.takeReport(127, 127));
    EXPECT_TRUE(mgr.takeReport(128, 127));
    EXPECT_FALSE(mgr.takeReport(128, 127));
}

// Random adds and removes against a plain set of bad sectors.
TEST_F(BbmLogMgrTest, AgreesWithASetOfSectors) {
    std::mt19937 rng(12345);
    std::set<ULONG64> bad;
    for (int step = 0; step < 3000; ++step) {
        ULONG64 a = rng() % 4000;
        // One draw in eight may span up to 600 sectors and so needs several entries; the others
        // stay within 20.
        ULONG64 b = a + rng() % (rng() % 8 == 0 ? 600 : 20);
        bool s;
        if (rng() % 3 != 0) {
            BbmAddResult r = mgr.addInterval(&trees[0], a, b, true, &s);
            // The set changes only when the manager accepted the request, because a refused one
            // must leave the tree untouched.
            if (r == BbmAddResult::Added) {
                for (ULONG64 x = a; x <= b; ++x) bad.insert(x);
            }
        } else if (mgr.removeInterval(&trees[0], a, b, &s) == BbmRemoveResult::Removed) {
            for (ULONG64 x = a; x <= b; ++x) bad.erase(x);
        }
        ASSERT_LE(mgr.totalEntries(), kBbmLogMaxEntries);
        if (step % 50 == 0) {
            std::vector<std::pair<ULONG64, ULONG64>> expect;
            // The set iterates in ascending order, so 5, 6, 7, 10 becomes 5-7 and 10-10.
            for (ULONG64 x : bad) {
                if (!expect.empty() && expect.back().second + 1 == x) {
                    expect.back().second = x;
                } else {
                    expect.emplace_back(x, x);
                }
            }
            ULONG entries = 0;
            for (auto& r : expect) entries += ULONG(BbmLogFormat::rangeEntries(r.first, r.second));
            // The other two trees stay empty, so the total is that of trees[0].
            ASSERT_EQ(mgr.totalEntries(), entries) << step;
            // ranges() joins pieces of 256, so compare sector sets instead.
            std::set<ULONG64> got;
            for (auto& r : ranges(trees[0])) for (ULONG64 x = r.first; x <= r.second; ++x) got.insert(x);
            ASSERT_EQ(got, bad) << step;
        }
    }
}

}  // namespace
