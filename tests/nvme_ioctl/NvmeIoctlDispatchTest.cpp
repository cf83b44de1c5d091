// The I/O-control dispatcher of the NVMe child: header and buffer checks, the
// port states that refuse requests, the signatures it answers, and the runtime
// power reference a request holds while it is with the drive.
#include <gtest/gtest.h>

#include "tests/nvme_ioctl/NvmeIoctlHarness.h"

using namespace nvmeioctltest;

namespace {

class IoctlDispatchTest : public IoctlHarness {};

struct HeaderCase {
    const char* name;
    const char* signature;
    ULONG code;
    ULONG payload;        // the header's Length
    ULONG transfer;       // DataTransferLength (0: 28 + payload)
    ULONG headerLength;   // HeaderLength written into the header
    UCHAR status;
    ULONG returnCode;     // 0xFFFFFFFF: left as it was (0)
};

TEST_F(IoctlDispatchTest, HeadersBuffersAndSignaturesAreJudgedBeforeAnyHandlerRuns) {
    ASSERT_TRUE(bringUp());
    // A transfer of 0 becomes 28 + payload in make(), so only rows about a mismatch give their
    // own. The two rows for code 0xF0000004 tell the lengths apart: payload 7 with transfer 36 is
    // short only in the header, payload 8 with transfer 35 is one byte below 28 + 8 = 36 only in
    // the SRB.
    const HeaderCase cases[] = {
        {"buffer shorter than a header", "TavixNvm", 0xF0000008, 4, 27, 28, SRB_STATUS_INVALID_REQUEST, 0xFFFFFFFF},
        {"header length not 28", "TavixNvm", 0xF0000008, 4, 0, 24, SRB_STATUS_INVALID_REQUEST, 0},
        {"unknown signature", "NOTOURS!", 0xF0000008, 4, 0, 28, SRB_STATUS_INVALID_REQUEST, 0},
        {"unknown private code", "TavixNvm", 0xF0001234, 64, 0, 28, SRB_STATUS_INVALID_REQUEST, 6},
        {"payload length below the minimum", "TavixNvm", 0xF0000004, 7, 36, 28, SRB_STATUS_INVALID_REQUEST, 6},
        {"transfer length below the minimum", "TavixNvm", 0xF0000004, 8, 35, 28, SRB_STATUS_INVALID_REQUEST, 6},
        {"identify into a short buffer", "TavixNvm", 0xF0002800, 4096, 28 + 4095, 28, SRB_STATUS_INVALID_REQUEST, 6},
        {"remap code not answered", "TavixRmp", 0x80000D04, 8, 0, 28, SRB_STATUS_INVALID_REQUEST, 0},
        {"remap presence", "TavixRmp", 0x80000D03, 0, 0, 28, SRB_STATUS_SUCCESS, 1},
        {"version register", "TavixNvm", 0xF0000008, 4, 0, 28, SRB_STATUS_SUCCESS, 1},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = make(c.signature, c.code, c.payload, c.transfer);
        r.set32(0, c.headerLength);
        // Bring-up and earlier rows may have left commands in the history, so it is emptied for
        // the check below that a refused request sent nothing.
        drive().clearHistory();
        ASSERT_EQ(send(r), c.status);
        if (c.returnCode != 0xFFFFFFFF) EXPECT_EQ(r.returnCode(), c.returnCode);
        EXPECT_TRUE(guardIntact(r));
        if (c.status != SRB_STATUS_SUCCESS) EXPECT_TRUE(drive().history().empty());
    }
}

TEST_F(IoctlDispatchTest, InterfaceQueriesNameTheirInterfaceVersions) {
    ASSERT_TRUE(bringUp());
    struct {
        const char* signature;
        ULONG second;
    } cases[] = {{"TavixNvm", 2}, {"TavixRmp", 5}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.signature);
        // Both signatures share one code and an 8-byte answer, two dwords at offsets 28 and 32
        // right behind the header. The first is 1 for both, so only the second tells the
        // interfaces apart.
        Request r = make(c.signature, 0x7EF50410, 8);
        ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.u32(28), 1u);
        EXPECT_EQ(r.u32(32), c.second);
        EXPECT_TRUE(guardIntact(r));
    }
}

TEST_F(IoctlDispatchTest, RegistersAreAnsweredFromTheControllerAndItsLastConfiguration) {
    ASSERT_TRUE(bringUp());
    Request cap = make("TavixNvm", 0xF0000004, 8);
    Request vs = make("TavixNvm", 0xF0000008, 4);
    Request cc = make("TavixNvm", 0xF000000C, 4);
    ASSERT_EQ(send(cap), SRB_STATUS_SUCCESS);
    ASSERT_EQ(send(vs), SRB_STATUS_SUCCESS);
    ASSERT_EQ(send(cc), SRB_STATUS_SUCCESS);
    uint64_t deviceCap = drive().mmioRead(hbxhw::nvme::reg::CAP, 8);
    EXPECT_EQ(cap.u64(28), deviceCap);
    // The low 16 bits of CAP are MQES, the largest queue size counted from zero.
    EXPECT_EQ(cap.u64(28) & 0xFFFF, drive().config().mqes);
    EXPECT_EQ(vs.u32(28), drive().config().version);
    EXPECT_EQ(cc.u32(28), drive().cc());
    // Bit 0 of CC is the enable bit, which has to be set on a controller that was brought up.
    EXPECT_EQ(cc.u32(28) & 1, 1u);
}

TEST_F(IoctlDispatchTest, FailedOrDisabledPortsAnswerNoDeviceAndABusyControllerBusy) {
    ASSERT_TRUE(bringUp());
    struct {
        NvmePortState state;
        short busy;
        UCHAR status;
    } cases[] = {
        {NvmePortState::Failed, 0, SRB_STATUS_NO_DEVICE},
        {NvmePortState::logicalStateDisabled, 0, SRB_STATUS_NO_DEVICE},
        {NvmePortState::Started, 1, SRB_STATUS_BUSY},
    };
    for (auto& c : cases) {
        // The fields are forced by hand with no transition behind them, so the refusal comes from
        // the port's own state or busy mark and not from the drive.
        port()->state = c.state;
        port()->transitionBusy = c.busy;
        Request r = make("TavixNvm", 0xF0000008, 4);
        EXPECT_EQ(send(r), c.status);
        // make() zeroes the payload, so a 0 here shows that no register value was written into a
        // refused request.
        EXPECT_EQ(r.u32(28), 0u);
    }
    port()->state = NvmePortState::Started;
    port()->transitionBusy = 0;
}

TEST_F(IoctlDispatchTest, AnIoControlForALunWithoutNamespaceIsRefused) {
    ASSERT_TRUE(bringUp());
    // ioctlOptions() gives the drive a single namespace, so LUN 3 has none behind it.
    Request r = make("TavixNvm", 0xF0002C00, 4096, 0, 3);
    EXPECT_EQ(send(r), SRB_STATUS_INVALID_LUN);
}

TEST_F(IoctlDispatchTest, ARequestForTheDriveHoldsARuntimePowerReferenceUntilItCompletes) {
    ASSERT_TRUE(bringUp());
    port()->poFxRegistered = 1;
    // Answered at once: no reference is taken.
    Request now = make("TavixNvm", 0xF0000008, 4);
    ASSERT_EQ(send(now), SRB_STATUS_SUCCESS);
    EXPECT_EQ(bus().activations, 0u);

    Request log = make("TavixNvm", 0xF0000010, 524);
    log.buffer[28] = 2;
    log.set32(36, 512);
    ULONG idlesBefore = bus().idles;
    ASSERT_EQ(send(log), SRB_STATUS_SUCCESS);
    EXPECT_EQ(bus().activations, 1u);
    EXPECT_EQ(bus().idles, idlesBefore + 1);
    EXPECT_EQ(commandOf(log.srb)->powerReference, 0);

    // A refused reference: the request never reaches the drive.
    bus().activateStatus = 0xC0000001;
    Request refused = make("TavixNvm", 0xF0000010, 524);
    refused.buffer[28] = 2;
    refused.set32(36, 512);
    // The log request above used opcode 0x02 as well, so its record must go before the zero count
    // below means anything.
    drive().clearHistory();
    EXPECT_EQ(send(refused), SRB_STATUS_NOT_POWERED);
    EXPECT_EQ(sent(0x02), 0u);
    // No reference was granted, so none may be given back: the idle count stays where the first
    // log request left it.
    EXPECT_EQ(bus().idles, idlesBefore + 1);

    // Busy still lets it go on.
    bus().activateStatus = STOR_STATUS_BUSY;
    Request busy = make("TavixNvm", 0xF0000010, 524);
    busy.buffer[28] = 2;
    busy.set32(36, 512);
    EXPECT_EQ(send(busy), SRB_STATUS_SUCCESS);
    // A busy answer counts as a held reference, so this completion gives one back too, the second
    // after that of the first log request.
    EXPECT_EQ(bus().idles, idlesBefore + 2);
}

}  // namespace
