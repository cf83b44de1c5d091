// Number parsing and capacity texts of the tools' library.
#include <gtest/gtest.h>

#include <cstring>

#include "common/Text.h"

namespace {

struct NumberCase {
    const char* text;
    UINT32 base;
    INT64 value;
    int stop;  // offset where parsing stops
};

TEST(ParseNumber, ReadsPrefixesSignsAndStopsAtTheFirstNonDigit)
{
    const NumberCase cases[] = {
        {"0x1A", 0, 26, 4},
        {"0X1a", 0, 26, 4},
        {"012", 0, 12, 3},
        {"12.5", 0, 12, 2},
        {"0", 0, 0, 1},
        {" \t-42", 10, -42, 5},
        {"-+7", 10, -7, 3},
        {"ff", 16, 255, 2},
        {"0xff", 16, 255, 4},
        {"1A", 10, 1, 1},
        {"z", 36, 35, 1},
        {"xyz", 10, 0, 0},         // nothing taken: the end is the start
        {"0xg", 0, 0, 1},          // "0x" without a digit is the number 0, then "xg"
        {"4294967296", 10, 4294967296LL, 10},
        {"7", 1, 0, 0},            // no such base
        {"18446744073709551617", 10, 0x7FFFFFFFFFFFFFFFLL, 20},   // held, not wrapped round to 1
        {"-99999999999999999999", 10, -0x7FFFFFFFFFFFFFFFLL, 21},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(uefi::parseNumber(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end - c.text, c.stop) << c.text << " base " << c.base;
    }
}

struct CapacityCase {
    UINT64 blocks;
    bool nearestTenth;
    bool fourK;
    const char* text;
    UINT64 tenths;
};

TEST(FormatCapacity, GivesTenthsOfGigabytesAndTerabytes)
{
    const CapacityCase cases[] = {
        {1953525168ull, false, false, "931.5GB", 9315},
        {7814037168ull, false, false, "3.6TB", 37260},
        {2048ull * 1024, false, false, "1.0GB", 10},
        {262144ull, false, true, "1.0GB", 10},             // 4K blocks count eight times as much
        {2048ull * 1014, false, false, "0.9GB", 9},
        {2048ull * 1014, true, false, "1.0GB", 10},        // rounded to the nearest tenth
        {2048ull * 1048575, false, false, "1023.9GB", 10239},
        {2048ull * 1048576, false, false, "1.0TB", 10240},
        {0, false, false, "0.0GB", 0},
    };
    for (const auto& c : cases) {
        char text[uefi::kCapacityTextSize];
        EXPECT_EQ(uefi::formatCapacity(text, c.blocks, c.nearestTenth, c.fourK), c.tenths) << c.blocks;
        EXPECT_STREQ(text, c.text) << c.blocks;
    }
}

TEST(FormatCapacity, StaysInsideItsBufferForAnyBlockCount)
{
    // A disk record's block count is the firmware's word: the largest
    // possible one must still give a terminated text inside ten characters.
    char text[uefi::kCapacityTextSize + 4];
    std::memset(text, 'Z', sizeof(text));
    uefi::formatCapacity(text, ~0ull, true, true);
    EXPECT_LT(std::strlen(text), uefi::kCapacityTextSize);
    for (size_t i = uefi::kCapacityTextSize; i < sizeof(text); ++i) {
        EXPECT_EQ(text[i], 'Z');
    }
}

TEST(TextHelpers, CompareSearchAndTrim)
{
    EXPECT_EQ(uefi::textCompareNoCaseN("jox", "JOX", 3), 0);
    EXPECT_NE(uefi::textCompareN("jox", "JOX", 3), 0);
    EXPECT_EQ(uefi::textCompareNoCaseN("JOXY", "JOX", 3), 0);
    EXPECT_NE(uefi::textCompareNoCaseN("JO", "JOX", 3), 0);  // a shorter text never matches a longer one
    EXPECT_STREQ(uefi::findAnyOf("/C:Vol", "+-:"), ":Vol");
    EXPECT_EQ(uefi::findAnyOf("abc", "+-:"), nullptr);
    EXPECT_TRUE(uefi::isAllDigits("0123"));
    EXPECT_FALSE(uefi::isAllDigits("12a"));
    EXPECT_STREQ(uefi::trimLeadingSpaces("   x "), "x ");
}

}  // namespace
