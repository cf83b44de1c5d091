/*
 * Checks the functions that turn numeric storage codes into text for diagnostics. They share one
 * signature, so a single table of function, code and expected text drives one parameterized test,
 * with entries placed at the ends of ranges and in the gaps between them. A separate loop then
 * walks the low six bits of the SRB status to confirm that its two high flag bits behave alike for
 * each code.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/DiagnosticNames.h"

namespace {

// A null expected text is a requirement of its own: the function must return null, not a
// placeholder.
struct NameCase {
    const char* (*fn)(ULONG);
    const char* fnName;
    ULONG code;
    const char* expected;  // null: no name
};

class DiagnosticNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DiagnosticNames, MapsCodeToText) {
    const NameCase& c = GetParam();
    const char* got = c.fn(c.code);
    if (c.expected == nullptr) {
        // The message streams got only when the check fails, which is when it is not null.
        EXPECT_EQ(got, nullptr) << c.fnName << "(" << c.code << ") = " << got;
    } else {
        // Stops here on null, so the text comparison below has a string to work on.
        ASSERT_NE(got, nullptr) << c.fnName << "(" << c.code << ")";
        EXPECT_STREQ(got, c.expected) << c.fnName << "(" << c.code << ")";
    }
}

// Stringizes the function's name, so a failure tells which mapping broke.
#define CASE(fn, code, text) NameCase{&fn, #fn, code, text}

// An SRB status is a low six-bit code plus flags: 0xC1 is 0x80, 0x40 and 0x01, and only 0x80 adds
// the AUTOSENSE prefix. An unknown code gets no prefix, as 0x8C shows. For codes outside their
// range, the SRB, STOR status and control type functions return placeholder text, while the unit
// control status, power and PnP functions return null. Anyone printing the latter has to handle
// that. PnP code 1 is null although its neighbours 0 and 2 have names, so a plain range check
// would not do.
INSTANTIATE_TEST_SUITE_P(
    Edges, DiagnosticNames,
    ::testing::Values(
        CASE(srbStatusName, 0x81, "AUTOSENSE|SUCCESS"), CASE(srbStatusName, 0x41, "SUCCESS"),
        CASE(srbStatusName, 0xC1, "AUTOSENSE|SUCCESS"), CASE(srbStatusName, 0x00, "PENDING"),
        CASE(srbStatusName, 0x0B, "COMMAND_TIMEOUT"), CASE(srbStatusName, 0x0C, "unknown status"),
        CASE(srbStatusName, 0x8C, "unknown status"), CASE(srbStatusName, 0x0D, "MESSAGE_REJECTED"),
        CASE(srbStatusName, 0x16, "REQUEST_FLUSHED"), CASE(srbStatusName, 0x17, "unknown status"),
        CASE(srbStatusName, 0x20, "INVALID_LUN"), CASE(srbStatusName, 0xA8, "AUTOSENSE|INVALID_PARAMETER"),
        CASE(srbStatusName, 0x29, "unknown status"), CASE(srbStatusName, 0x30, "INTERNAL_ERROR"),
        CASE(srbStatusName, 0xB0, "AUTOSENSE|INTERNAL_ERROR"), CASE(srbStatusName, 0x3F, "unknown status"),
        CASE(srbFunctionName, 0x00, "EXECUTE_SCSI"), CASE(srbFunctionName, 0x09, "PROTOCOL_COMMAND"),
        CASE(srbFunctionName, 0x0A, "EXECUTE_NVME"), CASE(srbFunctionName, 0x0B, "unknown function"),
        CASE(srbFunctionName, 0x10, "ABORT_COMMAND"), CASE(srbFunctionName, 0x1A, "QUIESCE_DEVICE"),
        CASE(srbFunctionName, 0x1B, "unknown function"), CASE(srbFunctionName, 0x26, "DUMP_POINTERS"),
        CASE(srbFunctionName, 0x27, "FREE_DUMP_POINTERS"), CASE(srbFunctionName, 0x28, "STORAGE_REQUEST_BLOCK"),
        CASE(srbFunctionName, 0x29, "unknown function"), CASE(srbFunctionName, 0x2A, "GET_DUMP_INFO"),
        CASE(srbFunctionName, 0x2B, "FREE_DUMP_INFO"), CASE(srbFunctionName, 0x2C, "unknown function"),
        CASE(srbFunctionName, 0x126, "DUMP_POINTERS"),  // only the low 8 bits count
        CASE(storStatusName, 0, "SUCCESS"), CASE(storStatusName, 0xC1000001, "UNSUCCESSFUL"),
        CASE(storStatusName, 0xC1000007, "INVALID_DEVICE_REQUEST"), CASE(storStatusName, 0xC100000C, "BUSY"),
        CASE(storStatusName, 0xC1000000, "unknown status"), CASE(storStatusName, 0xC100000D, "unknown status"),
        CASE(storStatusName, 1, "unknown status"),
        CASE(adapterControlTypeName, 0, "ScsiQuerySupportedControlTypes"),
        CASE(adapterControlTypeName, 27, "ScsiAdapterPreparePLDR"),
        CASE(adapterControlTypeName, 28, "ScsiAdapter_NotSupported"),
        CASE(adapterControlTypeName, 29, "ScsiAdapter_NotSupported"),
        CASE(adapterControlTypeName, 30, "ScsiAdapterControlMax"),
        CASE(adapterControlTypeName, 31, "ScsiAdapter_NotSupported"),
        CASE(adapterControlTypeName, 0xFFFFFFFF, "MakeAdapterControlTypeSizeOfUlong"),
        CASE(unitControlTypeName, 0, "ScsiQuerySupportedUnitControlTypes"),
        CASE(unitControlTypeName, 16, "ScsiUnitNvmeIceInformation"),
        CASE(unitControlTypeName, 17, "ScsiUnitControlMax"), CASE(unitControlTypeName, 18, "ScsiUnit_NotSupported"),
        CASE(unitControlTypeName, 0xFFFFFFFF, "MakeUnitControlTypeSizeOfUlong"),
        CASE(unitControlStatusName, 0, "ScsiUnitControlSuccess"),
        CASE(unitControlStatusName, 2, "ScsiUnitControlNotSupported"), CASE(unitControlStatusName, 3, nullptr),
        CASE(raidSystemPowerName, 0, "RaidSystemPowerUnknown"), CASE(raidSystemPowerName, 4, "RaidSystemPowerHigh"),
        CASE(raidSystemPowerName, 5, nullptr), CASE(storPowerDeviceName, 0, "StorPowerDeviceUnspecified"),
        CASE(storPowerDeviceName, 1, "StorPowerDeviceD0"), CASE(storPowerDeviceName, 4, "StorPowerDeviceD3"),
        CASE(storPowerDeviceName, 5, "StorPowerDeviceMaximum"), CASE(storPowerDeviceName, 6, nullptr),
        CASE(storPowerActionName, 0, "StorPowerActionNone"), CASE(storPowerActionName, 7, "StorPowerActionWarmEject"),
        CASE(storPowerActionName, 8, nullptr), CASE(storPnpActionName, 0, "StorStartDevice"),
        CASE(storPnpActionName, 2, "StorRemoveDevice"), CASE(storPnpActionName, 4, "StorStopDevice"),
        CASE(storPnpActionName, 9, "StorQueryCapabilities"), CASE(storPnpActionName, 11, "StorQueryResourceRequirements"),
        CASE(storPnpActionName, 13, "StorFilterResourceRequirements"),
        CASE(storPnpActionName, 23, "StorSurpriseRemoval"), CASE(storPnpActionName, 1, nullptr),
        CASE(storPnpActionName, 24, nullptr)));

#undef CASE

// Every SRB status with a name has its autosense variant, and bit 0x40 never matters.
TEST(DiagnosticNamesAll, SrbStatusVariantsAgree) {
    int named = 0;
    for (ULONG code = 0; code < 0x40; ++code) {
        // Held as a std::string so that the comparisons below look at the text and not at
        // pointers.
        std::string plain = srbStatusName(code);
        EXPECT_EQ(plain, srbStatusName(code | 0x40)) << code;
        // Unnamed codes are left out of the count and must stay without the prefix when 0x80 is
        // set.
        if (plain == "unknown status") {
            EXPECT_STREQ(srbStatusName(code | 0x80), "unknown status") << code;
            continue;
        }
        ++named;
        // This covers code 0 as well: 0x80 must give "AUTOSENSE|PENDING".
        EXPECT_EQ("AUTOSENSE|" + plain, srbStatusName(code | 0x80)) << code;
        EXPECT_EQ("AUTOSENSE|" + plain, srbStatusName(code | 0xC0)) << code;
    }
    // Named codes form four runs: 0x00 to 0x0B, 0x0D to 0x16, 0x20 to 0x28, and 0x30 alone. A name
    // added or lost changes the sum of 32.
    EXPECT_EQ(named, 12 + 10 + 9 + 1);
}

}  // namespace
