// Firmware information, download and activation through the NVMe child, against
// the drive model's firmware slots.
#include <gtest/gtest.h>

#include "platform/FirmwareIoctl.h"
#include "tests/nvme_mgmt/MgmtHarness.h"

namespace mgmttest {
namespace {

// These tests send firmware requests through the driver and compare two result codes, the SRB
// status and the firmware return code inside the buffer, with the admin commands the drive model
// received. The builders nest: firmware() lays out the common block, and download(), activate()
// and info() fill in the function's structure behind it. An image has to be downloaded before a
// commit can put it into a slot, and the drive keeps both between requests of one test. Many
// refusals leave the SRB successful and appear only in the return code, so both codes have to be
// checked.
constexpr ULONG kStandard = 0x1B0780;

class FirmwareRequestTest : public MgmtHarness {
protected:
    // The options are a parameter so that a derived fixture can run the same request builders
    // against a differently configured drive.
    explicit FirmwareRequestTest(nvmetest::HarnessOptions options = mgmtOptions()) : MgmtHarness(std::move(options)) {}
    // A fatal failure here keeps the test body from running, so the tests use the drive without
    // calling bringUp() themselves.
    void SetUp() override { ASSERT_TRUE(bringUp()); }

    // A request of the standard form: the block at 28, the function's structure at 52.
    Request firmware(ULONG function, ULONG dataBytes) {
        // The size counts the whole buffer, header included. The block at 28 is 24 bytes long and
        // therefore ends at 52, the offset stored at 44 for the function's structure.
        Request r = ioctl("FIRMWARE", kStandard, 52 + dataBytes);
        r.put32(28, 1);
        r.put32(32, 24);
        r.put32(36, function);
        r.put32(44, 52);
        r.put32(48, dataBytes);
        return r;
    }
    // A version 1 download of `bytes` at image offset `offset`; the image follows at 76.
    Request download(ULONG64 offset, ULONG64 bytes, const UCHAR* image = nullptr) {
        // The structure takes 24 bytes at 52, which puts the image at 76. Without an image pointer
        // the bytes stay as ioctl() left them, enough for tests that care only about lengths.
        Request r = firmware(kFirmwareFunctionDownload, static_cast<ULONG>(24 + bytes));
        r.put32(52, 1);
        r.put32(56, 24);
        r.put64(60, offset);
        r.put64(68, bytes);
        if (image != nullptr) std::memcpy(r.buffer + 76, image, bytes);
        return r;
    }
    Request activate(UCHAR slot) {
        Request r = firmware(kFirmwareFunctionActivate, 12);
        r.put32(52, 1);
        r.put32(56, 12);
        r.buffer[60] = slot;
        return r;
    }
    // Here dataBytes is the room for the reply, and it limits how many slots can be reported.
    Request info(ULONG version, ULONG dataBytes) {
        Request r = firmware(kFirmwareFunctionGetInfo, dataBytes);
        r.put32(52, version);
        return r;
    }
};

TEST_F(FirmwareRequestTest, DownloadedPiecesAndActivationReachTheDriveAndShowInTheSlotInformation) {
    // Six pages: the first piece starts 76 bytes into a page and needs a PRP list.
    std::vector<UCHAR> image(24576);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UCHAR>(i * 7 + 3);
    // The drive takes the slot's revision from the first eight bytes of the image; the slot
    // information below shows it padded with spaces.
    std::memcpy(image.data(), "FW2.0\0\0\0", 8);
    drive().clearHistory();
    Request first = download(0, 20480, image.data());
    ASSERT_EQ(run(first), SRB_STATUS_SUCCESS);
    EXPECT_EQ(first.returnCode(), kFirmwareStatusSuccess);
    Request second = download(20480, 4096, image.data() + 20480);
    ASSERT_EQ(run(second), SRB_STATUS_SUCCESS);
    EXPECT_EQ(drive().firmwareImage(), image);
    auto downloads = adminCommands(0x11);
    ASSERT_EQ(downloads.size(), 2u);
    // Both command fields count dwords, and the length is zero-based: 20480 bytes give 5119. The
    // offset is not, so the second piece starts at dword 5120.
    EXPECT_EQ(downloads[0].cdw10to15[0], 20480u / 4 - 1);
    EXPECT_EQ(downloads[0].cdw10to15[1], 0u);
    EXPECT_EQ(downloads[1].cdw10to15[0], 4096u / 4 - 1);
    EXPECT_EQ(downloads[1].cdw10to15[1], 20480u / 4);
    EXPECT_TRUE(drive().hostFaults().empty());

    Request commit = activate(2);
    ASSERT_EQ(run(commit), SRB_STATUS_SUCCESS);
    EXPECT_EQ(commit.returnCode(), kFirmwareStatusSuccess);
    auto commits = adminCommands(0x10);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].cdw10to15[0], 2u | 8u);  // slot 2, replace and activate at the next reset
    EXPECT_EQ(drive().pendingFirmwareSlot(), 2);

    // A version 2 reply is a 24-byte head and 24 bytes per slot, with the revision 8 bytes into
    // each entry.
    Request v2 = info(2, 24 + 4 * 24);
    ASSERT_EQ(run(v2), SRB_STATUS_SUCCESS);
    EXPECT_EQ(v2.returnCode(), kFirmwareStatusSuccess);
    const ULONG at = 52;
    EXPECT_EQ(v2.u32(at), 2u);
    EXPECT_EQ(v2.buffer[at + 8], 1);   // upgrade supported
    EXPECT_EQ(v2.buffer[at + 9], 4);   // slots
    // Slot 1 stays active while slot 2 is pending, because no reset has happened since the commit.
    EXPECT_EQ(v2.buffer[at + 10], 1);  // active
    EXPECT_EQ(v2.buffer[at + 11], 2);  // pending activation
    EXPECT_EQ(v2.buffer[at + 12], 1);  // firmware shared
    EXPECT_EQ(v2.u32(at + 16), 4u);
    EXPECT_EQ(v2.u32(at + 20), 1u << (12 + 5));  // MDTS 5, MPSMIN 0
    for (ULONG s = 0; s < 4; ++s) EXPECT_EQ(v2.buffer[at + 24 + 24 * s], s + 1);
    EXPECT_EQ(v2.text(at + 24 + 8, 8), "FW1.0   ");
    EXPECT_EQ(v2.text(at + 48 + 8, 8), "FW2.0   ");
    EXPECT_EQ(v2.buffer[at + 24 + 1], 0);  // slot 1 writable on this drive
}

TEST_F(FirmwareRequestTest, InformationIntoAVersionOneBufferOfTwoSlotsReportsTwo) {
    drive().clearHistory();
    // Version 1 uses a 16-byte head and 16 bytes per slot, so this buffer has room for two of the
    // drive's four slots.
    Request r = info(1, 16 + 2 * 16);
    r.buffer[r.bytes] = 0xEE;  // the byte after the caller's buffer
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.buffer[52 + 9], 2);
    EXPECT_EQ(r.buffer[52 + 16], 1);
    EXPECT_EQ(r.buffer[52 + 32], 2);
    EXPECT_EQ(r.text(52 + 16 + 8, 8), "FW1.0   ");
    EXPECT_EQ(r.buffer[r.bytes], 0xEE);
    auto logs = adminCommands(0x02);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].cdw10to15[0] & 0xFF, 3u);
    // Only the part of the log page that covers the reported slots is read: 8 bytes of head and
    // two 8-byte revisions are 24 bytes, or 5 as a zero-based dword count.
    EXPECT_EQ(logs[0].cdw10to15[0] >> 16, (8u + 2 * 8) / 4 - 1);
    EXPECT_EQ(logs[0].nsid, 0xFFFFFFFFu);
}

TEST_F(FirmwareRequestTest, PiecesTheDriveCannotTakeAreRefusedBeforeAnythingIsSent) {
    // The image starts 76 bytes into its first page.
    const ULONG64 span513 = 513ull * 4096 - 76;
    // A command's first PRP entry and one full list page of 512 entries reach 513 pages. With 76
    // bytes of the first page already taken, 513 * 4096 - 76 = 2101172 bytes end exactly at the
    // last page's end, and 4 more touch a 514th.
    struct Case {
        const char* name;
        ULONG64 bytes;
        ULONG64 offset;
        UCHAR status;
        ULONG returnCode;
        bool sent;
    } cases[] = {
        {"513 pages", span513, 0, SRB_STATUS_SUCCESS, kFirmwareStatusSuccess, true},
        {"514 pages", span513 + 4, 0, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusInputBufferTooBig, false},
        {"an empty piece", 0, 0, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusInvalidParameter, false},
        {"a ragged piece", 6, 0, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusInvalidParameter, false},
        {"a ragged offset", 8, 2, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusInvalidParameter, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive().clearHistory();
        Request r = download(c.offset, c.bytes);
        EXPECT_EQ(run(r), c.status);
        EXPECT_EQ(r.returnCode(), c.returnCode);
        EXPECT_EQ(adminCommands(0x11).size(), c.sent ? 1u : 0u);
    }
    EXPECT_TRUE(drive().hostFaults().empty());
}

TEST_F(FirmwareRequestTest, AVersionTwoDownloadNamingASlotAnswersInvalidSlot) {
    drive().clearHistory();
    // The version 2 structure is 32 bytes long and has its slot number at 76, where a version 1
    // download has its image; here the image follows at 84.
    Request r = firmware(kFirmwareFunctionDownload, 32 + 64);
    r.put32(52, 2);
    r.put32(56, 32);
    r.put64(68, 64);
    r.buffer[76] = 5;
    EXPECT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.returnCode(), kFirmwareStatusInvalidSlot);
    EXPECT_TRUE(adminCommands(0x11).empty());
}

TEST_F(FirmwareRequestTest, TheInterfaceQueryAnswersAtOnce) {
    // 36 bytes are the 28-byte header and the 8-byte answer; one byte less and the answer no
    // longer fits.
    Request r = ioctl("TavixFw ", 0x7EF50410, 36);
    EXPECT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.u64(28), 1u);
    Request shortOne = ioctl("TavixFw ", 0x7EF50410, 35);
    EXPECT_EQ(run(shortOne), SRB_STATUS_INVALID_REQUEST);
}

TEST_F(FirmwareRequestTest, CommitStatusesMapToSrbStatusAndFirmwareStatus) {
    // The status type decides the pattern. Generic errors (type 0) and the media error (type 2)
    // fail the SRB, while command-specific ones (type 1) leave it successful and give the reason
    // in the return code. The same code can therefore mean two things: 0x07 is an abort under type
    // 0 and an invalid image under type 1.
    struct Case {
        const char* name;
        UCHAR slot;
        int sct;  // -1: no fault armed, the drive answers for itself
        UCHAR sc;
        UCHAR status;
        ULONG returnCode;
    } cases[] = {
        {"success", 1, -1, 0, SRB_STATUS_SUCCESS, kFirmwareStatusSuccess},
        {"a slot the drive does not have", 6, -1, 0, SRB_STATUS_SUCCESS, kFirmwareStatusInvalidSlot},
        {"invalid field", 1, 0, 0x02, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusError},
        {"invalid SGL descriptor", 1, 0, 0x0F, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusError},
        {"aborted by request", 1, 0, 0x07, SRB_STATUS_ABORTED, kFirmwareStatusError},
        {"invalid namespace", 1, 0, 0x0B, SRB_STATUS_INVALID_LUN, kFirmwareStatusError},
        {"internal error", 1, 0, 0x06, SRB_STATUS_ERROR, kFirmwareStatusError},
        {"invalid image", 1, 1, 0x07, SRB_STATUS_SUCCESS, kFirmwareStatusInvalidImage},
        {"needs a conventional reset", 1, 1, 0x0B, SRB_STATUS_SUCCESS, kFirmwareStatusPowerCycleRequired},
        {"needs a subsystem reset", 1, 1, 0x10, SRB_STATUS_SUCCESS, kFirmwareStatusPowerCycleRequired},
        {"overlapping range", 1, 1, 0x14, SRB_STATUS_SUCCESS, kFirmwareStatusInvalidParameter},
        {"another command-specific status", 1, 1, 0x09, SRB_STATUS_SUCCESS, kFirmwareStatusControllerError},
        {"a media status", 1, 2, 0x81, SRB_STATUS_ERROR, kFirmwareStatusError},
    };
    // The drive needs an image before a commit that replaces one.
    std::vector<UCHAR> image(4096, 0x5A);
    // One download is enough for the table, since only the first row commits successfully.
    Request load = download(0, 4096, image.data());
    ASSERT_EQ(run(load), SRB_STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A rule armed for the previous row must not answer this row's commit.
        drive().clearFaults();
        if (c.sct >= 0) {
            hbxhw::nvme::NvmeFaultRule rule;
            rule.sqid = 0;
            rule.opcode = 0x10;
            rule.statusType = static_cast<uint8_t>(c.sct);
            rule.statusCode = c.sc;
            drive().armFault(rule);
        }
        Request r = activate(c.slot);
        EXPECT_EQ(run(r), c.status);
        EXPECT_EQ(r.returnCode(), c.returnCode);
    }
}

}  // namespace
}  // namespace mgmttest

namespace mgmttest {
namespace {

nvmetest::HarnessOptions readOnlyFirstSlot() {
    nvmetest::HarnessOptions o = mgmtOptions();
    o.drive.firmwareSlot1ReadOnly = true;
    return o;
}

// Only the drive differs here; the tests of the base fixture are not run again for this class.
class ReadOnlySlotTest : public FirmwareRequestTest {
protected:
    ReadOnlySlotTest() : FirmwareRequestTest(readOnlyFirstSlot()) {}
};

TEST_F(ReadOnlySlotTest, TheFirstSlotIsReportedReadOnlyAndRefusesAnImage) {
    Request r = info(1, 16 + 4 * 16);
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    // Byte 1 of each 16-byte slot entry is the read-only flag: set for slot 1 and clear for slot
    // 2.
    EXPECT_EQ(r.buffer[52 + 16 + 1], 1);
    EXPECT_EQ(r.buffer[52 + 32 + 1], 0);
    std::vector<UCHAR> image(4096, 0x11);
    Request load = download(0, 4096, image.data());
    // A version 1 download names no slot, so it succeeds even here; the read-only slot is refused
    // at the commit.
    ASSERT_EQ(run(load), SRB_STATUS_SUCCESS);
    Request commit = activate(1);
    EXPECT_EQ(run(commit), SRB_STATUS_SUCCESS);
    EXPECT_EQ(commit.returnCode(), kFirmwareStatusInvalidSlot);
}

}  // namespace
}  // namespace mgmttest
