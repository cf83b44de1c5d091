/*
 * Checks the lookups from result, state and migration codes to text: exact strings, the fallback
 * for codes out of range, and that every result text fits its fixed-size field.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "raid/config/ConfigResult.h"

namespace {

TEST(ConfigResult, TextsAndClamp) {
    EXPECT_STREQ(configResultText(ConfigResult::Ok), "Ok");
    EXPECT_STREQ(configResultText(ConfigResult::VolumeNameNotUnique), "Volume Name Not Unique");
    EXPECT_STREQ(configResultText(ConfigResult::InvalidSpindownPolicy), "Invalid Spindown Policy Error");
    EXPECT_STREQ(configResultText(50u), "Invalid Error Code");
    EXPECT_STREQ(configResultText(0xFFFFFFFFu), "Invalid Error Code");
    for (ULONG code = 0; code < kConfigResultCount; ++code) {
        // Strictly less, which leaves room for the terminating zero.
        EXPECT_LT(std::string(configResultText(code)).size(), kConfigResultTextField) << code;
    }
    char field[kConfigResultTextField];
    // Filled with a non-zero byte, so a zero in the last place can only come from the copy.
    std::memset(field, 'x', sizeof(field));
    copyConfigResultText(12, field);
    EXPECT_STREQ(field, "Too Many Online Disks: One or more disks not made online");
    EXPECT_EQ(field[kConfigResultTextField - 1], 0);
}

TEST(ConfigResult, StateAndMigrationNames) {
    EXPECT_STREQ(raidStateName(2), "Degraded");
    EXPECT_STREQ(raidStateName(4), "Unknown");
    EXPECT_STREQ(migrationTypeName(5), "VerifyAndFix");
    EXPECT_STREQ(migrationTypeName(7), "Unknown");
    EXPECT_STREQ(migrationTypeName(0xFFFFFFFF), "Unknown");
    // The same type gets a different name depending on the second argument.
    EXPECT_STREQ(migrationProgressName(1, 1), "DiskReplace");
    EXPECT_STREQ(migrationProgressName(1, 2), "Rebuild");
    // State and migration names share one table, with the migration names starting at this base.
    EXPECT_STREQ(kRaidStateAndMigrationNames[kMigrationNameBase], "Initialize");
}

}  // namespace
