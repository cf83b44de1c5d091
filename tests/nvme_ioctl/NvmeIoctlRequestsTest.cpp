// The driver's private requests against the controller model: identify copies,
// log pages, thermal management thresholds, the device power cap, the processor
// queue list and the partner flags of a hybrid pair.
#include <gtest/gtest.h>

#include "nt/scsi.h"
#include "tests/nvme_ioctl/NvmeIoctlHarness.h"

using namespace nvmeioctltest;

namespace {

// Each test builds a request, sends it through the driver and checks it from three sides: the SRB
// status, the return code in the request's header and the commands the controller model recorded.
// Payload fields start at buffer offset 28, behind that header, so the fixture's builders write
// them at absolute offsets. A test must call bringUp() before it sends anything, and clears the
// drive's history when it has to tell its own commands from earlier ones. Refused requests are
// mostly expected to leave that history empty, while guardIntact() checks that replies stay inside
// the caller's buffer.
constexpr ULONG kGetLogPage = 0xF0000010;
constexpr ULONG kThermal = 0xE0003814;
constexpr ULONG kPowerCap = 0x2D1C94;
constexpr ULONG kProcessorQueues = 0xE0003818;
constexpr ULONG kPartnerFlags = 0xFFFF3BB8;

// The power-cap tests depend on these states: 800 counts there as 8000 mW and 500 as 5000 mW. The
// thermal limits are in kelvin, 293 to 373, so the 70 and 80 degrees Celsius used below lie inside
// them.
nvmetest::HarnessOptions thermalDrive() {
    nvmetest::HarnessOptions o = ioctlOptions();
    o.drive.hctma = 1;
    o.drive.mntmt = 273 + 20;
    o.drive.mxtmt = 273 + 100;
    // PS0 8 W, PS1 5 W, PS2 2 W (0.0001 W scale), PS3 non-operational.
    o.drive.powerStates = {{800}, {500}, {200}, {5, 0, 0, true}};
    return o;
}

class RequestsTest : public IoctlHarness {
protected:
    RequestsTest() : IoctlHarness(thermalDrive()) {}

    // The payload of 524 bytes is 12 bytes of fields (page at 28, namespace at 32, length at 36)
    // and 512 bytes of room for the page at 40. The length is passed separately, so a test can ask
    // for more than that room.
    Request logPage(UCHAR id, ULONG length) {
        Request r = make("TavixNvm", kGetLogPage, 524);
        r.buffer[28] = id;
        r.set32(32, 0xFFFFFFFF);
        r.set32(36, length);
        return r;
    }
    // Operation 1 sets the thresholds and 0 reads them back into the same two fields, at 32 and
    // 36.
    Request thermal(ULONG operation, ULONG first = 0, ULONG second = 0) {
        Request r = make("TavixNvm", kThermal, 12);
        r.set32(28, operation);
        r.set32(32, first);
        r.set32(36, second);
        return r;
    }
    // Units 0 means percent of the first power state and 1 means milliwatts. The reply overwrites
    // the limit at 48 with the power of the chosen state, in the same units.
    Request powerCap(ULONG units, ULONG64 maxPower, ULONG version = 1, ULONG size = 24, ULONG payload = 28) {
        Request r = make("TavixNvm", kPowerCap, payload);
        r.set32(32, version);
        r.set32(36, size);
        r.set32(40, units);
        if (payload >= 28) r.set64(48, maxPower);  // a cut structure ends before it
        return r;
    }
};

TEST_F(RequestsTest, IdentifyCopiesComeFromTheControllerAndTheUnitsNamespace) {
    ASSERT_TRUE(bringUp());
    Request controller = make("TavixNvm", 0xF0002800, 4096);
    ASSERT_EQ(send(controller), SRB_STATUS_SUCCESS);
    EXPECT_EQ(controller.returnCode(), 1u);
    // The model number sits 24 bytes into the identify controller data, which itself starts at 28.
    EXPECT_EQ(std::memcmp(controller.buffer + 28 + 24, "Simulated NVMe Drive", 20), 0);
    EXPECT_TRUE(guardIntact(controller));

    // Without this, lastSent(0x06) could find an identify command from before the namespace
    // request.
    drive().clearHistory();
    Request ns = make("TavixNvm", 0xF0002C00, 4096);
    ASSERT_EQ(send(ns), SRB_STATUS_SUCCESS);
    EXPECT_EQ(ns.returnCode(), 1u);
    EXPECT_EQ(ns.u64(28), 1ull << 20);  // NSZE
    ASSERT_NE(lastSent(0x06), nullptr);
    EXPECT_EQ(lastSent(0x06)->nsid, 1u);
    EXPECT_TRUE(guardIntact(ns));
}

TEST_F(RequestsTest, IdentifyNamespaceFailureAnswersFailureAndFreesWhatItTook) {
    ASSERT_TRUE(bringUp());
    // Taken after bringUp(), so any difference at the end comes from this request alone.
    uint64_t pool = machine.poolBytesOwnedBy(topAdapter());
    hbxhw::nvme::NvmeFaultRule fault;
    fault.opcode = 0x06;
    drive().armFault(fault);
    Request ns = make("TavixNvm", 0xF0002C00, 4096);
    EXPECT_EQ(send(ns), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(ns.returnCode(), 6u);
    EXPECT_EQ(machine.poolBytesOwnedBy(topAdapter()), pool);
}

TEST_F(RequestsTest, AFollowUpThatCannotBePlacedAnswersItsRequestAndFreesWhatItTook) {
    ASSERT_TRUE(bringUp());
    uint64_t pool = machine.poolBytesOwnedBy(topAdapter());
    drive().clearHistory();
    // The admin queue takes no asynchronous command while the controller is not started.
    port()->state = NvmePortState::Initialized;
    Request ns = make("TavixNvm", 0xF0002C00, 4096);
    EXPECT_EQ(send(ns), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(ns.returnCode(), 6u);
    EXPECT_EQ(machine.poolBytesOwnedBy(topAdapter()), pool);
    // The request fails before a command reaches the drive, unlike the fault case above, where the
    // drive itself answers with an error.
    EXPECT_TRUE(drive().history().empty());
    port()->state = NvmePortState::Started;
}

TEST_F(RequestsTest, LogPagesUpToFiveHundredTwelveBytesAreRead) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    Request tooLong = logPage(2, 513);
    EXPECT_EQ(send(tooLong), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(tooLong.returnCode(), 6u);
    EXPECT_TRUE(drive().history().empty());

    Request health = logPage(2, 512);
    ASSERT_EQ(send(health), SRB_STATUS_SUCCESS);
    EXPECT_EQ(health.returnCode(), 1u);
    ASSERT_NE(lastSent(0x02), nullptr);
    // The dword count in the upper half of the first command dword is zero-based: 512 / 4 - 1 =
    // 127.
    EXPECT_EQ(lastSent(0x02)->cdw10to15[0] >> 16, 127u);
    EXPECT_EQ(lastSent(0x02)->nsid, 0xFFFFFFFFu);
    USHORT kelvin;
    // The temperature is a 16-bit value at byte 1 of the health page, an odd address, hence the
    // copy instead of a cast.
    std::memcpy(&kelvin, health.buffer + 40 + 1, 2);
    EXPECT_EQ(kelvin, drive().config().temperatureKelvin);
    EXPECT_TRUE(guardIntact(health));

    // Below a dword: one dword is read.
    Request tiny = logPage(2, 1);
    ASSERT_EQ(send(tiny), SRB_STATUS_SUCCESS);
    EXPECT_EQ(lastSent(0x02)->cdw10to15[0] >> 16, 0u);

    // The length of 64 is acceptable, so it is the page identifier that fails this request.
    Request missing = logPage(0x7F, 64);
    EXPECT_EQ(send(missing), SRB_STATUS_INVALID_REQUEST);
}

TEST_F(RequestsTest, ThermalThresholdsAreSetInKelvinAndReadBackInCelsius) {
    ASSERT_TRUE(bringUp());
    Request set = thermal(1, 80, 70);
    ASSERT_EQ(send(set), SRB_STATUS_SUCCESS);
    EXPECT_EQ(set.returnCode(), 1u);
    // The first threshold lands in the low half and the second in the high half: 80 becomes 353
    // and 70 becomes 343.
    EXPECT_EQ(drive().feature(0x10), (273u + 70) << 16 | (273u + 80));
    EXPECT_EQ(completions(set), 1u) << "a set completes its request once";

    // The 1 and 2 are placeholders that differ from the expected 80 and 70, so the reply must have
    // overwritten them.
    Request get = thermal(0, 1, 2);
    ASSERT_EQ(send(get), SRB_STATUS_SUCCESS);
    EXPECT_EQ(get.u32(32), 80u);
    EXPECT_EQ(get.u32(36), 70u);

    // The drive refuses a first threshold that is not above the second.
    Request refused = thermal(1, 60, 70);
    EXPECT_EQ(send(refused), SRB_STATUS_ERROR);
    EXPECT_EQ(drive().feature(0x10), (273u + 70) << 16 | (273u + 80));
    EXPECT_EQ(completions(refused), 1u) << "so does one the drive refuses";

    // A Celsius value that would wrap the 16-bit kelvin field never reaches the drive.
    drive().clearHistory();
    // 65535 + 273 is 65808, which cut to 16 bits would be 272 K, a plausible but wrong threshold.
    Request wrapping = thermal(1, 0xFFFF, 70);
    EXPECT_EQ(send(wrapping), SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(drive().history().empty());

    Request other = thermal(2);
    EXPECT_EQ(send(other), SRB_STATUS_ERROR);
}

class PlainDriveTest : public IoctlHarness {};

TEST_F(PlainDriveTest, ThermalThresholdsOfADriveWithoutThermalManagementFail) {
    ASSERT_TRUE(bringUp());
    Request get = make("TavixNvm", kThermal, 12);
    EXPECT_EQ(send(get), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(get.returnCode(), 6u);
    EXPECT_EQ(get.u32(32), 0x8000u);  // what the request was preset with
    Request set = make("TavixNvm", kThermal, 12);
    set.set32(28, 1);
    set.set32(32, 80);
    set.set32(36, 70);
    // A set on such a drive ends in SRB_STATUS_ERROR, whereas the get above ends in
    // SRB_STATUS_INVALID_REQUEST.
    EXPECT_EQ(send(set), SRB_STATUS_ERROR);
}

TEST_F(RequestsTest, APowerCapOfZeroPercentIsRefusedWithSense) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    Request r = powerCap(0, 0);
    ASSERT_EQ(send(r), SRB_STATUS_INVALID_REQUEST);
    // The flag is read from the SRB itself because send() returns the status without it.
    EXPECT_TRUE(r.srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    // Fixed-format sense data: the low four bits of byte 2 are the key, 5 for an illegal request,
    // and bytes 12 and 13 hold the additional code and its qualifier.
    EXPECT_EQ(r.sense()[2] & 0x0F, 5);
    EXPECT_EQ(r.sense()[12], 0x26);
    EXPECT_EQ(r.sense()[13], 0x03);
    EXPECT_TRUE(drive().history().empty());
}

TEST_F(RequestsTest, MalformedPowerCapsAreRefused) {
    ASSERT_TRUE(bringUp());
    // Each row breaks one rule and is otherwise acceptable. In the third the payload ends at 28 +
    // 24 = 52, while the power field occupies 48 to 55.
    struct {
        const char* name;
        ULONG units;
        ULONG64 maxPower;
        ULONG version, size, payload;
    } cases[] = {
        {"version 2", 0, 50, 2, 24, 28},
        {"size 20", 0, 50, 1, 20, 28},
        {"structure cut before its power field", 0, 50, 1, 24, 24},
        {"more than 100 percent", 0, 101, 1, 24, 28},
        {"more milliwatts than the first power state", 1, 8001, 1, 24, 28},
    };
    drive().clearHistory();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = powerCap(c.units, c.maxPower, c.version, c.size, c.payload);
        EXPECT_EQ(send(r), SRB_STATUS_INVALID_REQUEST);
        EXPECT_TRUE(guardIntact(r));
    }
    EXPECT_TRUE(drive().history().empty());
}

TEST_F(RequestsTest, APowerCapChoosesTheFirstOperationalStateWithinItAndMovesTheDriveThere) {
    ASSERT_TRUE(bringUp());
    ASSERT_EQ(drive().powerState(), 0u);
    // 50 % of 8 W is 4 W: state 2 (2 W) is the first that fits; the drive is in a faster state.
    Request half = powerCap(0, 50);
    ASSERT_EQ(send(half), SRB_STATUS_SUCCESS);
    EXPECT_EQ(half.u64(48), 25u);  // 2 W of 8 W
    EXPECT_EQ(drive().powerState(), 2u);

    // 6000 mW: state 1 (5 W) fits; the drive already draws less, and stays.
    drive().clearHistory();
    Request milliwatts = powerCap(1, 6000);
    ASSERT_EQ(send(milliwatts), SRB_STATUS_SUCCESS);
    EXPECT_EQ(milliwatts.u64(48), 5000u);
    EXPECT_EQ(drive().powerState(), 2u);
    // No Set Features command is sent, since moving to state 1 would raise the draw from 2 W to 5
    // W.
    EXPECT_EQ(sent(0x09), 0u);

    // 1 %: nothing operational fits; the last operational state (2) is chosen.
    Request least = powerCap(0, 1);
    ASSERT_EQ(send(least), SRB_STATUS_SUCCESS);
    // The reply names the chosen state's power, not the cap, so it can exceed what was asked: 25
    // percent for a cap of 1.
    EXPECT_EQ(least.u64(48), 25u);
}

TEST_F(RequestsTest, AFailedPowerStateChangeFailsTheRequest) {
    ASSERT_TRUE(bringUp());
    hbxhw::nvme::NvmeFaultRule fault;
    fault.opcode = 0x09;
    fault.statusCode = hbxhw::nvme::sc::InvalidField;
    drive().armFault(fault);
    Request r = powerCap(0, 50);
    EXPECT_EQ(send(r), SRB_STATUS_ERROR);
    // The same request moves the drive to state 2 when no fault is armed.
    EXPECT_EQ(drive().powerState(), 0u);
}

TEST_F(RequestsTest, TheProcessorQueueListNeverRunsPastThePayload) {
    ASSERT_TRUE(bringUp());
    CoreTypeMap& map = port()->coreTypeMap;
    // The port's own view is kept and put back at the end, so the port does not go on pointing at
    // the test's records.
    ProcessorRecord* savedView = map.processorView;
    ULONG64 savedCount = map.processorViewCount;
    static ProcessorRecord records[64];
    for (ULONG i = 0; i < 64; ++i) records[i].queue = 1 + i % 8;
    map.processorView = records;
    map.processorViewCount = 64;

    // The count at 32 and the entries from 40 on leave (payload - 12) / 4 entries: 264 gives 63
    // and 268 gives 64. With 1024 there is room for 253, and the 64 records become the limit.
    struct {
        ULONG payload;
        ULONG64 listed;
    } cases[] = {{264, 63}, {268, 64}, {1024, 64}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.payload);
        Request r = make("TavixNvm", kProcessorQueues, c.payload);
        ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.u64(32), c.listed);
        for (ULONG i = 0; i < c.listed; ++i) EXPECT_EQ(r.u32(40 + 4 * i), 1 + i % 8);
        EXPECT_TRUE(guardIntact(r));
    }
    // A header that claims less payload than the buffer holds bounds the reply too.
    Request claimed = make("TavixNvm", kProcessorQueues, 264, 28 + 1024);
    ASSERT_EQ(send(claimed), SRB_STATUS_SUCCESS);
    EXPECT_EQ(claimed.u64(32), 63u);
    // Offset 292 is where a 64th entry would go (40 + 4 * 63); it must stay untouched although the
    // buffer reaches further.
    EXPECT_EQ(claimed.u32(28 + 264), 0u);

    map.processorView = savedView;
    map.processorViewCount = savedCount;
}

TEST_F(RequestsTest, PartnerFlagsAreSetOnlyByAOne) {
    ASSERT_TRUE(bringUp());
    // The flags carry over from row to row, so the second row also shows that a 2 clears a flag
    // the first row set, and the third that a 0 does.
    struct {
        UCHAR first, second;
        UCHAR flag0, flag1;
    } cases[] = {{1, 1, 1, 1}, {1, 2, 1, 0}, {0, 1, 0, 1}, {0xFF, 0, 0, 0}};
    for (auto& c : cases) {
        Request r = make("TavixNvm", kPartnerFlags, 2);
        r.buffer[28] = c.first;
        r.buffer[29] = c.second;
        ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.returnCode(), 1u);
        EXPECT_EQ(port()->partnerFlags[0], c.flag0);
        EXPECT_EQ(port()->partnerFlags[1], c.flag1);
        // The power-setting handling reads them as the hybrid power policy and its hold.
        EXPECT_EQ(port()->hybridPowerPolicy, c.flag0);
        EXPECT_EQ(port()->hybridPowerPolicyHeld, c.flag1);
    }
}

}  // namespace
