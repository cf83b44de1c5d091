// ATA-style SMART emulation, the temperature descriptor and the temperature
// thresholds through the NVMe child, against the drive model's health log and
// its temperature-threshold feature.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/nvme_mgmt/MgmtHarness.h"

namespace mgmttest {
namespace {

constexpr ULONG kData = 44;  // SENDCMDOUTPARAMS data, from the header's start

class HealthRequestTest : public MgmtHarness {
protected:
    void SetUp() override { ASSERT_TRUE(bringUp()); }

    // The default payload is the 16 bytes before the data plus a 512-byte SMART sector.
    Request smart(ULONG code, ULONG payload = 528) { return ioctl("SCSIDISK", code, 28 + payload); }
    // One attribute entry of the SMART data: 12 bytes from data byte 2, in the emulation's order.
    const UCHAR* attribute(const Request& r, ULONG index) { return r.buffer + kData + 2 + 12 * index; }
    // Reads the low four bytes of the raw value, which starts at byte 5 of the entry; the copy is
    // needed because entries are not dword aligned.
    ULONG raw(const Request& r, ULONG index) {
        ULONG v;
        std::memcpy(&v, attribute(r, index) + 5, 4);
        return v;
    }
    // The sum is cut to its low byte, so a sector whose checksum byte balances the rest gives 0.
    UCHAR dataSum(const Request& r) {
        return static_cast<UCHAR>(std::accumulate(r.buffer + kData, r.buffer + kData + 512, 0u));
    }
    // The cast keeps the bit pattern of a negative temperature: -5 is stored as 0xFFFB. As used
    // below, kind 1 sets the over-temperature threshold and kind 2 the under-temperature one.
    Request setThreshold(USHORT selector, short celsius, UCHAR kind) {
        Request r = ioctl("SETTEMPT", 0x002DD200, 28 + 8);
        r.put16(28, selector);
        r.put16(30, static_cast<USHORT>(celsius));
        r.buffer[32] = kind;
        return r;
    }
    Request temperature() { return ioctl("TEMPERAT", 0, 28 + 40); }
};

TEST_F(HealthRequestTest, AttributesCarryTheHealthLogAndSumToZero) {
    drive().setTemperature(318);  // 45 degrees
    // Drops the commands sent while the drive was brought up, so the count of log reads below
    // belongs to this request alone.
    drive().clearHistory();
    Request r = smart(0x1B0502);
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.u32(28), 512u);
    EXPECT_EQ(dataSum(r), 0);
    // The order is part of what is tested, since the checks that follow find an attribute by its
    // index: index 5, for example, is ID 12, the power cycles.
    const UCHAR ids[] = {190, 232, 5, 242, 241, 12, 9, 174, 187};
    for (ULONG i = 0; i < 9; ++i) EXPECT_EQ(attribute(r, i)[0], ids[i]) << i;
    EXPECT_EQ(attribute(r, 0)[3], 55);  // 100 - 45
    EXPECT_EQ(attribute(r, 0)[4], 55);
    EXPECT_EQ(raw(r, 0), 45u);
    EXPECT_EQ(attribute(r, 1)[3], 100);  // available spare
    EXPECT_EQ(attribute(r, 2)[3], 100);  // 100 - percentage used
    EXPECT_EQ(raw(r, 5), 1u);            // power cycles
    for (ULONG i = 4; i < 9; ++i) EXPECT_EQ(attribute(r, i)[3], 100) << i;
    // The model keeps its health log for the whole controller (LPA bit 0 clear).
    auto logs = adminCommands(0x02);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].nsid, 0xFFFFFFFFu);
    // Page 2 is the health log, and the upper half holds the dword count less one: 512 / 4 - 1 =
    // 127.
    EXPECT_EQ(logs[0].cdw10to15[0], 0x02u | 127u << 16);
}

TEST_F(HealthRequestTest, ThresholdsTakeTheSpareThresholdAndTheDrivesTemperatureThreshold) {
    drive().clearHistory();
    Request r = smart(0x1B0503);
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(dataSum(r), 0);
    EXPECT_EQ(attribute(r, 1)[0], 232);
    EXPECT_EQ(attribute(r, 1)[1], 10);       // the log's spare threshold
    // 343 K is 70 degrees, and the attribute counts down from 100 as the temperature rises, so its
    // threshold becomes 30.
    EXPECT_EQ(attribute(r, 0)[1], 100 - 70);  // over-temperature threshold 343 K
    ASSERT_EQ(adminCommands(0x0A).size(), 1u);
    // Feature 4 is the temperature threshold; the zero select bits ask for its current value.
    EXPECT_EQ(adminCommands(0x0A)[0].cdw10to15[0], 0x04u);
}

TEST_F(HealthRequestTest, StatusFollowsTheCriticalWarning) {
    struct Case {
        UCHAR warning;
        // ATA reports SMART health in two cylinder registers: 0x4F and 0xC2 mean healthy, 0xF4 and
        // 0x2C that a threshold was exceeded.
        UCHAR low, high;
    } cases[] = {{0, 0x4F, 0xC2}, {0x02, 0xF4, 0x2C}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.warning));
        drive().setCriticalWarning(c.warning);
        // 24 bytes are the 16 before the data plus the eight returned registers, which is also the
        // size checked next.
        Request r = smart(0x1B0506, 24);
        ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.u32(28), 8u);
        EXPECT_EQ(r.buffer[kData + 0], 0xDA);
        EXPECT_EQ(r.buffer[kData + 3], c.low);
        EXPECT_EQ(r.buffer[kData + 4], c.high);
        EXPECT_EQ(r.buffer[kData + 6], 0xB0);
    }
}

// Short buffers are tested one byte under the limit, 527 of 528 and 23 of 24. They keep return
// code 0, while a code outside the range is refused with return code 6.
TEST_F(HealthRequestTest, SmartCodesAnsweredAtOnceOrRefused) {
    struct Case {
        const char* name;
        ULONG code;
        ULONG payload;
        UCHAR status;
        ULONG returnCode;
    } cases[] = {
        {"version", 0x1B0500, 24, SRB_STATUS_SUCCESS, 0},
        {"enable", 0x1B0504, 0, SRB_STATUS_SUCCESS, 0},
        {"disable", 0x1B0505, 0, SRB_STATUS_SUCCESS, 0},
        {"identify", 0x1B0501, 528, SRB_STATUS_SUCCESS, 0},
        {"identify, short", 0x1B0501, 527, SRB_STATUS_INVALID_REQUEST, 0},
        {"attributes, short", 0x1B0502, 527, SRB_STATUS_INVALID_REQUEST, 0},
        {"status, short of its registers", 0x1B0506, 23, SRB_STATUS_INVALID_REQUEST, 0},
        {"a code above the range", 0x1B0507, 528, SRB_STATUS_INVALID_REQUEST, 6},
        {"a code below the range", 0x1B04FF, 528, SRB_STATUS_INVALID_REQUEST, 6},
    };
    drive().clearHistory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = smart(c.code, c.payload);
        EXPECT_EQ(run(r), c.status);
        EXPECT_EQ(r.returnCode(), c.returnCode);
        if (c.code == 0x1B0500) {
            EXPECT_EQ(r.buffer[28], 1);
            EXPECT_EQ(r.buffer[29], 1);
            EXPECT_EQ(r.u32(32), 4u);
        }
        if (c.code == 0x1B0501 && c.status == SRB_STATUS_SUCCESS) {
            // ATA keeps the model number from word 27, which is byte 54.
            EXPECT_EQ(r.text(44 + 54, 4), "iSum");  // "Simulated ...", two characters a word, swapped
        }
    }
    // Neither the answered codes nor the refused ones may cost a health log read.
    EXPECT_TRUE(adminCommands(0x02).empty());
}

// A failing log read on the admin queue ends in SRB_STATUS_ERROR, which keeps a drive failure
// apart from the invalid-request status of a malformed buffer.
TEST_F(HealthRequestTest, ADriveErrorFailsTheSmartRequest) {
    hbxhw::nvme::NvmeFaultRule rule;
    rule.sqid = 0;
    rule.opcode = 0x02;
    drive().armFault(rule);
    Request r = smart(0x1B0502);
    EXPECT_EQ(run(r), SRB_STATUS_ERROR);
}

TEST_F(HealthRequestTest, TheTemperatureDescriptorShowsTheDriveInCelsius) {
    drive().setTemperature(318);
    Request r = temperature();
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.u16(36), 0x8000);  // critical: not reported
    EXPECT_EQ(r.u16(38), 0x8000);  // warning: not reported
    EXPECT_EQ(r.u16(40), 1);
    EXPECT_EQ(static_cast<short>(r.u16(54)), 45);
    EXPECT_EQ(static_cast<short>(r.u16(56)), 70);
    EXPECT_EQ(r.u16(58), 0x8000);
    EXPECT_EQ(r.buffer[60], 1);
    EXPECT_EQ(r.buffer[61], 0);

    // The fault hits Get Features and leaves the log read alone, so a temperature already obtained
    // must not be returned as a partial answer. Unlike the SMART path, this failure is reported as
    // an invalid request.
    hbxhw::nvme::NvmeFaultRule rule;
    rule.sqid = 0;
    rule.opcode = 0x0A;  // the threshold step
    drive().armFault(rule);
    Request failed = temperature();
    EXPECT_EQ(run(failed), SRB_STATUS_INVALID_REQUEST);
    Request shortOne = ioctl("TEMPERAT", 0, 28 + 39);
    EXPECT_EQ(run(shortOne), SRB_STATUS_INVALID_REQUEST);
}

// The conversion adds 273: 80 becomes 353 and -5 becomes 268. The second argument of
// temperatureThreshold picks the under-temperature value.
TEST_F(HealthRequestTest, ThresholdsSetInCelsiusReachTheDriveInKelvin) {
    Request over = setThreshold(1, 80, 1);
    ASSERT_EQ(run(over), SRB_STATUS_SUCCESS);
    EXPECT_EQ(drive().temperatureThreshold(0, false), 353);
    Request under = setThreshold(1, -5, 2);
    ASSERT_EQ(run(under), SRB_STATUS_SUCCESS);
    EXPECT_EQ(drive().temperatureThreshold(0, true), 268);
    auto sets = adminCommands(0x09);
    // The history was not cleared before, so the two commands are taken from the end; this check
    // also keeps `size() - 2` from going below zero.
    ASSERT_GE(sets.size(), 2u);
    EXPECT_EQ(sets[sets.size() - 2].cdw10to15[1], 353u);
    // Bit 20 selects the under-temperature threshold; without it the drive would overwrite the
    // over-temperature one.
    EXPECT_EQ(sets.back().cdw10to15[1], 268u | 1u << 20);

    // The descriptor reads back what was set.
    Request r = temperature();
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(static_cast<short>(r.u16(56)), 80);

    // Cleared so that the last check can show that no refused request got as far as a Set Features
    // command.
    drive().clearHistory();
    struct Case {
        const char* name;
        USHORT selector;
        short celsius;
        UCHAR kind;
    } refused[] = {{"no selector and no kind", 0, 50, 0}, {"below absolute zero", 1, -274, 1}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Request bad = setThreshold(c.selector, c.celsius, c.kind);
        EXPECT_EQ(run(bad), SRB_STATUS_INVALID_REQUEST);
    }
    Request shortOne = ioctl("SETTEMPT", 0, 28 + 5);
    EXPECT_EQ(run(shortOne), SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(adminCommands(0x09).empty());
}

}  // namespace
}  // namespace mgmttest
