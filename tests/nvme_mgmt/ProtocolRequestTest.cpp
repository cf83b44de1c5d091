// Protocol-specific queries, the topology report and the protocol command
// through the NVMe child, against the drive model.
#include <gtest/gtest.h>

#include "tests/nvme_mgmt/MgmtHarness.h"

namespace mgmttest {
namespace {

class ProtocolRequestTest : public MgmtHarness {
protected:
    // Each test gets its own drive, brought up before the body runs; the assertion stops a test
    // whose drive never became ready.
    void SetUp() override { ASSERT_TRUE(bringUp()); }

    // A protocol-specific query whose data starts `offset` bytes into the protocol data
    // block (at 36), in a buffer of `transfer` bytes.
    Request query(ULONG type, ULONG value, ULONG subValue, ULONG offset, ULONG length, ULONG transfer,
                  ULONG flags = 0) {
        Request r = ioctl("PROTOCOL", 0, transfer);
        r.put32(28, 50);  // protocol-specific property
        r.put32(36, ProtocolTypeNvme);
        r.put32(40, type);
        r.put32(44, value);
        r.put32(48, subValue);
        r.put32(52, offset);
        r.put32(56, length);
        // The flags decide what an identify query is about: the test below passes 1 to get the
        // controller and 0 to get the namespace.
        r.srb->SrbFlags = flags;
        return r;
    }
};

// The transfer is 587 bytes where 588 are needed, one short. The request still succeeds, but
// carries just the 28-byte header and an 8-byte descriptor header, hence 36. The size it reports
// is 512 bytes of data plus 48 for the descriptor header and the 40-byte protocol block.
TEST_F(ProtocolRequestTest, ALogPageQueryTooSmallForItsDataAnswersTheSizeItNeeds) {
    drive().clearHistory();
    Request r = query(2, 0x02, 0xFFFFFFFF, 40, 512, 36 + 40 + 511);
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.srb->DataTransferLength, 36u);
    EXPECT_EQ(r.u32(32), 512u + 48);
    EXPECT_TRUE(adminCommands(0x02).empty());
}

TEST_F(ProtocolRequestTest, QueriesReturnTheDrivesData) {
    drive().setTemperature(300);
    // A log page into a buffer of exactly its size.
    Request log = query(2, 0x02, 0xFFFFFFFF, 40, 512, 36 + 40 + 512);
    // This byte lies just past the transfer, in the spare page that the harness allocates, and
    // shows whether the answer overran its buffer.
    log.buffer[36 + 40 + 512] = 0xEE;
    ASSERT_EQ(run(log), SRB_STATUS_SUCCESS);
    // The data starts at 36 + 40 = 76, and the health log keeps its temperature in Kelvin at byte
    // 1.
    EXPECT_EQ(log.u16(76 + 1), 300);
    EXPECT_EQ(log.buffer[36 + 40 + 512], 0xEE);
    ASSERT_FALSE(adminCommands(0x02).empty());
    EXPECT_EQ(adminCommands(0x02).back().cdw10to15[0], 0x02u | 127u << 16);

    // Identify Controller from the port's copy, Identify Namespace from the drive.
    Request controller = query(1, 0, 0, 40, 4096, 36 + 40 + 4096, 1);
    ASSERT_EQ(run(controller), SRB_STATUS_SUCCESS);
    EXPECT_EQ(controller.text(76 + 24, 9), "Simulated");
    Request space = query(1, 0, 0, 40, 4096, 36 + 40 + 4096);
    ASSERT_EQ(run(space), SRB_STATUS_SUCCESS);
    // Identify Namespace begins with the size in blocks, here the 1 << 20 that the harness
    // configures.
    EXPECT_EQ(space.u64(76), 1ull << 20);
    EXPECT_EQ(space.returnCode(), 1u);

    // A feature's value comes back in the fixed return data.
    Request feature = query(3, 0x04, 0, 40, 0, 36 + 40 + 16);
    ASSERT_EQ(run(feature), SRB_STATUS_SUCCESS);
    // The fixed return data lies 24 bytes into the protocol block, at 60. The low 16 bits hold the
    // threshold, 343 K, so no data area is needed and the length is 0.
    EXPECT_EQ(feature.u32(60) & 0xFFFF, 343u);

    Request unknown = query(4, 0, 0, 40, 0, 36 + 40 + 16);
    EXPECT_EQ(run(unknown), SRB_STATUS_INVALID_REQUEST);
    // Covers all the queries above: the drive model must not have recorded a fault in how the host
    // drove it.
    EXPECT_TRUE(drive().hostFaults().empty());
}

// From 56 bytes of payload on, a refused request still reports the header and total sizes, so a
// caller can retry with enough room. Below that the two fields stay zero as the harness left them.
// The total is 16 + 40 + 128 + 136 = 320 bytes.
TEST_F(ProtocolRequestTest, TopologyNeedsRoomForTheWholeReport) {
    struct Case {
        const char* name;
        ULONG payload;
        UCHAR status;
        ULONG headerSize, totalSize;
    } cases[] = {
        {"below the header", 55, SRB_STATUS_INVALID_REQUEST, 0, 0},
        {"header only", 56, SRB_STATUS_INVALID_REQUEST, 56, 320},
        {"one byte short", 319, SRB_STATUS_INVALID_REQUEST, 56, 320},
        {"the whole report", 320, SRB_STATUS_SUCCESS, 56, 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = ioctl("TOPOLOGY", 0, 28 + c.payload);
        EXPECT_EQ(run(r), c.status);
        EXPECT_EQ(r.u32(28), c.headerSize);
        EXPECT_EQ(r.u32(32), c.totalSize);
    }
}

// Offsets in the report are relative to the record that holds them. The adapter record is at 44,
// so its 40 leads to the controller at 84 and its 168 to the device at 212; the checks below use
// those sums.
TEST_F(ProtocolRequestTest, TopologyDescribesTheControllerAndItsNamespace) {
    Request r = ioctl("TOPOLOGY", 0, 28 + 320);
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.u32(36), 1u);      // one controller
    EXPECT_EQ(r.u32(44 + 8), 128u);
    EXPECT_EQ(r.u32(44 + 12), 40u);
    EXPECT_EQ(r.u32(44 + 16), 1u);  // one device
    EXPECT_EQ(r.u32(44 + 24), 168u);
    EXPECT_EQ(r.u32(84 + 4), 1u);   // working
    EXPECT_EQ(r.u32(84 + 8), 3u);
    // The NVMe version layout, with the major number in the upper half and the minor in the second
    // byte: 1.4.
    EXPECT_EQ(r.u32(84 + 12), 0x00010400u);
    EXPECT_EQ(r.text(84 + 16, 8), "NVMe    ");
    EXPECT_EQ(r.text(84 + 24, 9), "Simulated");
    EXPECT_EQ(r.text(84 + 64, 5), "FW1.0");
    EXPECT_EQ(r.u32(212 + 4), 4u);
    EXPECT_EQ(r.u32(212 + 8), 1u);
    EXPECT_EQ(r.text(212 + 72, 5), "FW1.0");
    EXPECT_EQ(r.u64(212 + 80), 0u);  // the firmware field's second half
    // The capacity is in units of 1024 bytes: 1048576 blocks of 512 bytes make 524288.
    EXPECT_EQ(r.u64(212 + 88), (1ull << 20) * 512 / 1024);
}

// ---- the protocol command

constexpr ULONG kCommand = 80;
// The 64-byte command at 80 ends at 144, so an error area here overlaps neither it nor the data at
// 4096.
constexpr ULONG kErrorInfo = 160;
constexpr ULONG kData = 4096;

class ProtocolCommandTest : public ProtocolRequestTest {
protected:
    // Puts the opcode in the command's first byte and `cdw10` at its byte 40, then describes the
    // area for returned data by length (36) and offset (52). With `fromDevice` 0 both stay zero
    // and the command has no data. The default transfer of 8192 leaves exactly 4096 bytes from
    // kData on, so one more byte is out of bounds.
    Request admin(UCHAR opcode, ULONG cdw10, ULONG fromDevice, ULONG transfer = 8192) {
        Request r = protocolCommand(transfer);
        r.buffer[kCommand] = opcode;
        r.put32(kCommand + 40, cdw10);
        r.put32(56, STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND);
        if (fromDevice != 0) {
            r.put32(36, fromDevice);
            r.put32(52, kData);
        }
        return r;
    }
};

TEST_F(ProtocolCommandTest, AnAdminCommandReturnsItsDataAndStatus) {
    // Opcode 6 with 1 in this dword is Identify Controller, whose model number starts at byte 24
    // of the data.
    Request r = admin(0x06, 1, 4096);
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.u32(16), STORAGE_PROTOCOL_STATUS_SUCCESS);
    EXPECT_EQ(r.text(kData + 24, 9), "Simulated");

    // An NVM read goes to an I/O queue.
    drive().clearHistory();
    Request read = protocolCommand(8192);
    read.buffer[kCommand] = 0x02;
    read.put32(kCommand + 4, 1);
    // The count is zero-based, so 7 reads 8 blocks of 512 bytes, which fills the 4096-byte area
    // exactly.
    read.put32(kCommand + 48, 7);  // 8 blocks
    read.put32(56, STORAGE_PROTOCOL_SPECIFIC_NVME_NVM_COMMAND);
    read.put32(36, 4096);
    read.put32(52, kData);
    ASSERT_EQ(run(read), SRB_STATUS_SUCCESS);
    EXPECT_EQ(read.u32(16), STORAGE_PROTOCOL_STATUS_SUCCESS);
    bool onIoQueue = false;
    // Opcode 2 is Get Log Page on the admin queue and Read on an I/O queue, so the opcode alone
    // would not prove where the command went.
    for (const auto& c : drive().history()) onIoQueue = onIoQueue || (c.opcode == 0x02 && c.sqid != 0);
    EXPECT_TRUE(onIoQueue);
}

// A command that the drive fails still completes the SRB with success, and the failure shows in
// the return status at 16 and the error code at 20. If the caller gave an error area, the driver
// then reads one error log entry into it.
TEST_F(ProtocolCommandTest, ADriveErrorReturnsItsStatusAndTheErrorLogEntry) {
    hbxhw::nvme::NvmeFaultRule rule;
    rule.sqid = 0;
    rule.opcode = 0x06;
    rule.statusCode = 0x02;
    drive().armFault(rule);
    drive().clearHistory();
    Request r = admin(0x06, 1, 4096);
    // Length and offset of the error area: 64 bytes, the size of one error log entry.
    r.put32(28, 64);
    r.put32(44, kErrorInfo);
    ASSERT_EQ(run(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.u32(16), STORAGE_PROTOCOL_STATUS_ERROR);
    // The status code starts at bit 17 of the completion's last dword, just above the phase bit.
    EXPECT_EQ((r.u32(20) >> 17) & 0xFF, 0x02u);  // the completion's status field
    EXPECT_GE(r.u64(kErrorInfo), 1u);                 // the error count of the newest entry
    // The log entry holds the same status as a 16-bit field at byte 12, again with one bit below
    // the code.
    EXPECT_EQ((r.u16(kErrorInfo + 12) >> 1) & 0xFF, 0x02);
    auto logs = adminCommands(0x02);
    ASSERT_EQ(logs.size(), 1u);
    // Page 1 is the error log; 15 is the zero-based count for 16 dwords, or 64 bytes.
    EXPECT_EQ(logs[0].cdw10to15[0], 0x01u | 15u << 16);

    // Without an error-information area the request succeeds with the error status alone.
    drive().armFault(rule);
    Request plain = admin(0x06, 1, 4096);
    ASSERT_EQ(run(plain), SRB_STATUS_SUCCESS);
    EXPECT_EQ(plain.u32(16), STORAGE_PROTOCOL_STATUS_ERROR);
}

// Each row starts from the Identify request that succeeds above and damages it, so the refusal
// comes from the edit. Two rows are about sums: data at 4097 ends at 8193 in a buffer of 8192, and
// 0xFFFFFFF0 + 0x20 wraps to 0x10. The last rows change the protocol, the command length and the
// structure's version and length.
TEST_F(ProtocolCommandTest, RefusedCommandsNeverReachTheDrive) {
    struct Case {
        const char* name;
        void (*spoil)(Request&);
    } cases[] = {
        {"format NVM", [](Request& r) { r.buffer[kCommand] = 0x80; r.put32(36, 0); }},
        {"data both ways", [](Request& r) { r.put32(32, 16); r.put32(48, 200); }},
        {"data past the buffer", [](Request& r) { r.put32(52, 4097); }},
        {"error area that wraps", [](Request& r) { r.put32(28, 0x20); r.put32(44, 0xFFFFFFF0); }},
        {"data not on a dword",
         [](Request& r) {
             r.buffer[kCommand] = 0x02;
             r.put32(kCommand + 40, 0x02u | 1u << 16);  // 8 bytes of the health log
             r.put32(36, 8);
             // The 8 bytes fit well inside the buffer; only the offset, which is not a multiple of
             // 4, can be the reason to refuse.
             r.put32(52, 4098);
         }},
        {"a log whose upper dword count reaches past its area",
         [](Request& r) {
             r.buffer[kCommand] = 0x02;
             r.put32(kCommand + 40, 0x02u | 127u << 16);
             // This is the upper half of the dword count. With it the drive would return 65536 +
             // 128 dwords, 262656 bytes, into an area of 512, although the lower half alone
             // matches the area.
             r.put32(kCommand + 44, 1);  // NUMDU
             r.put32(36, 512);
         }},
        {"a download longer than its area",
         [](Request& r) {
             r.buffer[kCommand] = 0x11;
             // The zero-based count asks for 4096 bytes while the area for data to the device
             // holds 512, so the drive would read past what the caller supplied.
             r.put32(kCommand + 40, 4096 / 4 - 1);
             r.put32(36, 0);
             r.put32(32, 512);
             r.put32(48, kData);
         }},
        {"another protocol", [](Request& r) { r.put32(8, 2); }},
        {"a 32-byte command", [](Request& r) { r.put32(24, 32); }},
        {"structure version 2", [](Request& r) { r.put32(0, 2); }},
        {"structure length 80", [](Request& r) { r.put32(4, 80); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive().clearHistory();
        Request r = admin(0x06, 1, 4096);
        c.spoil(r);
        EXPECT_EQ(run(r), SRB_STATUS_INVALID_REQUEST);
        // The whole history must be empty, so no other command may be sent on behalf of a refused
        // request either.
        EXPECT_TRUE(drive().history().empty());
    }
    // A buffer that cannot hold the header and the command.
    drive().clearHistory();
    Request tiny = admin(0x06, 1, 0, 146);
    EXPECT_EQ(run(tiny), SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(drive().history().empty());
}

}  // namespace
// Get Features does not say in the command how many bytes it will move, so the driver has to know
// the size from the feature number and compare it with the caller's area. A feature that answers
// in the completion alone needs no area, 512 bytes do not fit in 256, and a feature of unknown
// size is refused even though an area is given.
TEST_F(ProtocolCommandTest, AFeatureMayMoveOnlyWhatItsAreaOrTheCommandsOwnPageHolds) {
    struct {
        const char* name;
        ULONG cdw10;
        ULONG fromDevice;
        bool sent;
    } cases[] = {
        {"number of queues, no data", 0x07, 0, true},
        {"host memory buffer attributes (a page) without an area", 0x0D, 0, false},
        {"host behavior support (512 bytes) in 256", 0x16, 256, false},
        {"a vendor feature, which the standard does not size", 0xC1, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drive().clearHistory();
        Request r = admin(0x0A, c.cdw10, c.fromDevice);
        EXPECT_EQ(run(r), c.sent ? SRB_STATUS_SUCCESS : SRB_STATUS_INVALID_REQUEST);
        // Counts the commands that reached the drive, so a refusal that came after sending would
        // fail here.
        EXPECT_EQ(adminCommands(0x0A).size(), c.sent ? 1u : 0u);
    }
}

}  // namespace mgmttest
