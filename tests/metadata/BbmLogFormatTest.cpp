#include <gtest/gtest.h>

#include <vector>

#include "raid/metadata/BbmLogFormat.h"

namespace {

TEST(BbmLogFormat, EntriesOfARange) {
    EXPECT_EQ(BbmLogFormat::rangeEntries(100, 299), 1u);
    EXPECT_EQ(BbmLogFormat::rangeEntries(500, 1023), 3u);
    EXPECT_EQ(BbmLogFormat::rangeEntries(0, 255), 1u);
    EXPECT_EQ(BbmLogFormat::rangeEntries(0, 256), 2u);
    // A range wider than 2^32 sectors must not wrap to a count that fits.
    EXPECT_EQ(BbmLogFormat::rangeEntries(0, (1ULL << 40) - 1), 1ULL << 32);
    EXPECT_EQ(BbmLogFormat::rangeEntries(0, ~0ULL), 1ULL << 56);
    EXPECT_TRUE(BbmLogFormat::fits(253, 1));
    EXPECT_FALSE(BbmLogFormat::fits(253, 2));
}

TEST(BbmLogFormat, WritesPiecesAndTrimsAtTheLimit) {
    std::vector<UCHAR> area(8 + 8 * kBbmLogMaxEntries, 0);
    bool trimmed = true;
    BbmLogRange ranges[] = {{0, 500, 1023}, {2, 0xFFFFFFFFFFULL, 0xFFFFFFFFFFULL}};
    ASSERT_EQ(BbmLogFormat::write(area.data(), ranges, 2, &trimmed), 4u);
    EXPECT_FALSE(trimmed);
    EXPECT_EQ(area[0] | area[1] << 8 | area[2] << 16 | ULONG(area[3]) << 24, kBbmLogSignature);
    EXPECT_EQ(area[4], 4);
    BbmLogRange e0 = BbmLogFormat::entry(area.data(), 0);
    BbmLogRange e2 = BbmLogFormat::entry(area.data(), 2);
    BbmLogRange e3 = BbmLogFormat::entry(area.data(), 3);
    EXPECT_EQ(e0.first, 500u);
    EXPECT_EQ(e0.last, 755u);
    EXPECT_EQ(e2.first, 1012u);
    EXPECT_EQ(e2.last, 1023u);
    EXPECT_EQ(e3.member, 2u);
    EXPECT_EQ(e3.first, 0xFFFFFFFFFFULL);

    // More than the log carries: written up to the limit, and said so.
    BbmLogRange wide[] = {{0, 0, 200 * 256 - 1}, {1, 0, 100 * 256 - 1}};
    EXPECT_EQ(BbmLogFormat::write(area.data(), wide, 2, &trimmed), kBbmLogMaxEntries);
    EXPECT_TRUE(trimmed);
    EXPECT_EQ(BbmLogFormat::entry(area.data(), kBbmLogMaxEntries - 1).member, 1u);

    std::vector<UCHAR> untouched(16, 0x77);
    EXPECT_EQ(BbmLogFormat::write(untouched.data(), nullptr, 0, &trimmed), 0u);
    EXPECT_EQ(untouched, std::vector<UCHAR>(16, 0x77));

    // A range that ends at the top of the LBA space ends the loop.
    BbmLogRange top[] = {{0, ~0ULL - 10, ~0ULL}};
    EXPECT_EQ(BbmLogFormat::write(area.data(), top, 1, &trimmed), 1u);
}

}  // namespace
