// The small parts whose exact behaviour other code relies on: the generator
// behind every seed and the log's data hash.

#include <gtest/gtest.h>

#include <set>

#include "hw/media/SplitMix64.h"
#include "hw/media/WriteLog.h"

namespace hbxhw::media {
namespace {

TEST(SplitMix64Test, MatchesTheReferenceSequence)
{
    // Published splitmix64 outputs for seed 0; a change here changes every
    // seeded run recorded anywhere.
    SplitMix64 rng(0);
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rng.next(), 0x06C45D188009454Full);
}

TEST(SplitMix64Test, BelowStaysInBoundsAndCoversIt)
{
    SplitMix64 rng(9);
    EXPECT_EQ(rng.below(0), 0u);
    EXPECT_EQ(rng.below(1), 0u);
    std::set<uint64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t v = rng.below(7);
        ASSERT_LT(v, 7u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 7u);
    for (int i = 0; i < 100; ++i) ASSERT_LT(rng.below((1ull << 63) + 1), (1ull << 63) + 1);
}

TEST(WriteLogHashTest, IsFnv1a64)
{
    EXPECT_EQ(WriteLog::hash(nullptr, 0), 0xCBF29CE484222325ull);
    const uint8_t a[] = {'a'};
    EXPECT_EQ(WriteLog::hash(a, 1), 0xAF63DC4C8601EC8Cull);
    const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(WriteLog::hash(foobar, 6), 0x85944171F73967E8ull);
}

}  // namespace
}  // namespace hbxhw::media
