// The management program's I/O-control call: lengths checked before anything
// is sent, the request as the miniport sees it (a kernel copy, the header's
// time-out and the caller's address), what is copied back, and a request the
// miniport does not complete within its time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nt/miniport.h"
#include "nt/scsi.h"
#include "os/storport/MiniportIoControl.h"
#include "os/storport/StorPort.h"
#include "tests/os/MachineFixture.h"

using hbxos::MiniportIoControlRequest;
using hbxos::MiniportIoControlResult;
using hbxos::StorPort;
using hbxos::StorPortAdapter;
using Outcome = MiniportIoControlResult::Outcome;

namespace {

// A miniport that answers I/O controls: the reply is the payload with every byte inverted,
// ReturnCode = ControlCode + 1, and DataTransferLength as the test chooses.
struct IoctlDouble {
    bool holdUntilReset = false;
    SCSI_REQUEST_BLOCK* held = nullptr;
    int64_t claimLength = -1;  // DataTransferLength written back; -1 leaves it
    unsigned ioctls = 0;
    unsigned resets = 0;
    // What the miniport saw of the last request.
    const void* buffer = nullptr;
    ULONG transferLength = 0;
    ULONG timeout = 0;
    hbxos::UnitAddress address;
    std::vector<uint8_t> seen;
    void* ext = nullptr;
};
IoctlDouble* g;

ULONG findAdapter(PVOID ext, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    g->ext = ext;
    config->NumberOfBuses = 1;
    config->MaximumNumberOfTargets = 4;
    config->MaximumNumberOfLogicalUnits = 1;
    return SP_RETURN_FOUND;
}

BOOLEAN initialize(PVOID) { return 1; }

void complete(PVOID ext, SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = status;
    StorPortNotification(RequestComplete, ext, srb);
}

BOOLEAN startIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function != SRB_FUNCTION_IO_CONTROL) {
        // Enumeration: no units.
        complete(ext, srb, srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? SRB_STATUS_SELECTION_TIMEOUT
                                                                      : SRB_STATUS_SUCCESS);
        return 1;
    }
    g->ioctls++;
    g->buffer = srb->DataBuffer;
    g->transferLength = srb->DataTransferLength;
    g->timeout = srb->TimeOutValue;
    g->address = {srb->PathId, srb->TargetId, srb->Lun};
    auto* bytes = static_cast<uint8_t*>(srb->DataBuffer);
    g->seen.assign(bytes, bytes + srb->DataTransferLength);
    if (g->holdUntilReset) {
        g->held = srb;
        return 1;
    }
    auto* header = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
    header->ReturnCode = header->ControlCode + 1;
    for (ULONG i = sizeof(SRB_IO_CONTROL); i < srb->DataTransferLength; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
    if (g->claimLength >= 0) srb->DataTransferLength = static_cast<ULONG>(g->claimLength);
    complete(ext, srb, SRB_STATUS_SUCCESS);
    return 1;
}

BOOLEAN resetBus(PVOID, ULONG) {
    g->resets++;
    return 1;
}

// The held request completed late, with a reply written into the kernel buffer after the
// caller gave up: it must not reach the caller.
void completeHeld() {
    SCSI_REQUEST_BLOCK* srb = g->held;
    g->held = nullptr;
    std::memset(static_cast<uint8_t*>(srb->DataBuffer) + sizeof(SRB_IO_CONTROL), 0xEE,
                srb->DataTransferLength - sizeof(SRB_IO_CONTROL));
    complete(g->ext, srb, SRB_STATUS_BUS_RESET);
}

class MiniportIoControlTest : public MachineTest {
protected:
    MiniportIoControlTest() {
        g = &state;
        HW_INITIALIZATION_DATA d{};
        d.HwInitializationDataSize = sizeof(d);
        d.DeviceExtensionSize = 64;
        d.SrbExtensionSize = 32;
        d.HwFindAdapter = findAdapter;
        d.HwInitialize = initialize;
        d.HwStartIo = startIo;
        d.HwResetBus = resetBus;
        EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
        adapter = &StorPort::current().addDevice();
        EXPECT_TRUE(adapter->start());
    }
    ~MiniportIoControlTest() override {
        adapter->remove();
        g = nullptr;
    }

    // A header and `payload` bytes counting up from 1, in a buffer of `size` bytes (0: just fits).
    static std::vector<uint8_t> request(uint32_t payload, uint32_t size = 0, uint32_t timeout = 5) {
        std::vector<uint8_t> buffer(size != 0 ? size : sizeof(SRB_IO_CONTROL) + payload, 0);
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(header.Signature, "TestSign", 8);
        header.Timeout = timeout;
        header.ControlCode = 0x1234;
        header.Length = payload;
        std::memcpy(buffer.data(), &header, sizeof(header));
        for (uint32_t i = 0; i < payload && sizeof(header) + i < buffer.size(); ++i) {
            buffer[sizeof(header) + i] = static_cast<uint8_t>(i + 1);
        }
        return buffer;
    }

    MiniportIoControlResult send(std::vector<uint8_t>& buffer, uint32_t in, uint32_t out,
                                 hbxos::UnitAddress address = {}) {
        MiniportIoControlRequest r;
        r.address = address;
        r.buffer = buffer.data();
        r.inputLength = in;
        r.outputLength = out;
        return hbxos::sendMiniportIoControl(*adapter, r);
    }

    IoctlDouble state;
    StorPortAdapter* adapter = nullptr;
};

TEST_F(MiniportIoControlTest, TheMiniportWorksOnAKernelCopyAndTheReplyComesBack) {
    std::vector<uint8_t> buffer = request(16);
    const std::vector<uint8_t> sent = buffer;
    MiniportIoControlResult r = send(buffer, buffer.size(), buffer.size(), {0, 2, 0});
    ASSERT_EQ(r.outcome, Outcome::Completed);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.returnCode, 0x1235u);
    EXPECT_EQ(r.bytesReturned, buffer.size());

    // The miniport saw the request as sent, in simulated memory that is not the caller's.
    EXPECT_EQ(state.seen, sent);
    EXPECT_NE(state.buffer, buffer.data());
    EXPECT_TRUE(machine.isSimulatedMemory(state.buffer, state.transferLength));
    EXPECT_EQ(state.timeout, 5u);
    EXPECT_EQ(state.address, (hbxos::UnitAddress{0, 2, 0}));
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(buffer[28 + i], static_cast<uint8_t>(~(i + 1))) << i;
}

// The caller's lengths, checked as the I/O manager and the port driver check them; a refused
// request never reaches the miniport.
TEST_F(MiniportIoControlTest, LengthsThatCannotHoldTheRequestAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        uint32_t payload, size, in, out;
        uint32_t headerLength;
        Outcome outcome;
    };
    const Case cases[] = {
        {"buffer shorter than the header", 0, 28, 27, 64, 28, Outcome::BadLength},
        {"no input at all", 0, 28, 0, 28, 28, Outcome::BadLength},
        {"payload beyond both lengths", 64, 60, 60, 60, 28, Outcome::BadLength},
        {"header length of another structure", 8, 36, 36, 36, 32, Outcome::BadHeader},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer = request(c.payload, c.size);
        std::memcpy(buffer.data(), &c.headerLength, 4);
        EXPECT_EQ(send(buffer, c.in, c.out).outcome, c.outcome) << c.what;
    }
    // A Length near 2^32 must not wrap past the check.
    std::vector<uint8_t> buffer = request(0, 64);
    const uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(buffer.data() + offsetof(SRB_IO_CONTROL, Length), &huge, 4);
    EXPECT_EQ(send(buffer, 64, 64).outcome, Outcome::BadLength);
    MiniportIoControlRequest nothing;
    EXPECT_EQ(hbxos::sendMiniportIoControl(*adapter, nothing).outcome, Outcome::BadLength);
    EXPECT_EQ(state.ioctls, 0u);
}

// Input and output lengths differ, as DeviceIoControl allows: the request may use the larger,
// and the reply never goes past the output length or past what the miniport says it returned,
// however much it claims.
TEST_F(MiniportIoControlTest, TheReplyIsBoundByTheOutputLengthAndTheMiniportsClaim) {
    struct Case {
        const char* what;
        uint32_t in, out;
        int64_t claim;
        uint32_t returned;
        uint32_t transferLength;
    };
    const Case cases[] = {
        {"output shorter than the request", 60, 40, -1, 40, 60},
        {"output longer than the input", 28, 60, -1, 60, 60},
        {"miniport returns less", 60, 60, 30, 30, 60},
        {"miniport claims more than it was given", 60, 60, 4096, 60, 60},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer = request(32, 100);
        std::fill(buffer.begin() + c.in, buffer.end(), 0xAB);
        state.claimLength = c.claim;
        MiniportIoControlResult r = send(buffer, c.in, c.out);
        ASSERT_TRUE(r.succeeded()) << c.what;
        EXPECT_EQ(r.bytesReturned, c.returned) << c.what;
        EXPECT_EQ(state.transferLength, c.transferLength) << c.what;
        // Bytes of the system buffer past the input reach the miniport as zero, not as the
        // caller's leftovers.
        if (c.in < c.transferLength) {
            EXPECT_EQ(state.seen[c.in], 0u) << c.what;
        }
        for (uint32_t i = c.returned; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], i < c.in ? static_cast<uint8_t>(i - 27) : 0xAB) << c.what << " byte " << i;
        }
    }
}

// A request the miniport holds: the call gives up after the header's time-out in virtual time
// and reports it; when the miniport completes it later (after StorPort's bus reset), the reply
// stays in the kernel buffer.
TEST_F(MiniportIoControlTest, ARequestNotCompletedInTimeIsReportedAsATimeOut) {
    state.holdUntilReset = true;
    std::vector<uint8_t> buffer = request(16, 0, 3);
    const std::vector<uint8_t> sent = buffer;
    const int64_t before = machine.now();
    MiniportIoControlResult r = send(buffer, buffer.size(), buffer.size());
    EXPECT_EQ(r.outcome, Outcome::TimedOut);
    EXPECT_EQ(r.bytesReturned, 0u);
    EXPECT_GE(machine.now() - before, 3 * 10'000'000LL);
    EXPECT_LT(machine.now() - before, 4 * 10'000'000LL);
    ASSERT_NE(state.held, nullptr);

    machine.queueDpc(0, completeHeld);
    machine.runUntil([&] { return adapter->outstanding() == 0; }, 10 * 10'000'000LL);
    EXPECT_EQ(adapter->outstanding(), 0u);
    EXPECT_EQ(buffer, sent);
    // The adapter serves the next request as usual.
    state.holdUntilReset = false;
    EXPECT_TRUE(send(buffer, buffer.size(), buffer.size()).succeeded());
}

// A header without a time-out takes StorPort's default, not zero.
TEST_F(MiniportIoControlTest, NoTimeOutInTheHeaderTakesTheDefault) {
    std::vector<uint8_t> buffer = request(4, 0, 0);
    ASSERT_TRUE(send(buffer, buffer.size(), buffer.size()).succeeded());
    EXPECT_EQ(state.timeout, hbxos::kMiniportIoControlDefaultTimeout);
}

}  // namespace
