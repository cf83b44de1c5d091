// Internal command requests: the SRBs and payloads of the private I/O
// controls, the reduced forms when their buffer cannot be had, the PnP
// capabilities query and the continuation that carries the result on.
#include "tests/transport/TransportFixture.h"
#include "transport/CommandRequest.h"
#include "transport/TransportWatchdog.h"

namespace transporttest {
namespace {

using scriptedchild::script;

// Gives the tests a device at path 1, target 2, LUN 0. The scripted unit for it is found under
// key(1, 2, 0), so the two sets of numbers must stay in step.
class CommandRequestTest : public TransportTest {
protected:
    void SetUp() override {
        // Set before findAdapter(), since the device sits on bus 1 and needs a second bus to
        // exist.
        script().buses = 2;
        findAdapter();
        device = addDevice(1, 2, 0);
    }
    TransportDevice* device = nullptr;
};

// Values copied out of a request by remember(), so a test can check them without touching the
// request after it has completed.
struct Continued {
    int calls = 0;
    TransportDevice* device = nullptr;
    UCHAR status = 0;
    ULONG word0 = 0;
    USHORT ids[2] = {0, 0};
    ULONG capabilities = 0;
    bool identify = false;
};
// The continuation is a plain function without a context argument, so its results go to a global.
// Tests that wait on the call count reset it first, because it outlives a single test.
Continued gContinued;

// Continuation used by most requests here. It reads the reply while the request is still at hand
// and leaves releasing it to the transport.
void remember(TransportDevice* device, CommandRequest* request) {
    ++gContinued.calls;
    gContinued.device = device;
    gContinued.status = request->srb.SrbStatus;
    // The SRB function decides which derived type the request has; the downcasts are valid only
    // behind these checks. A plain SCSI request leaves the reply fields as they were.
    if (request->srb.Function == SRB_FUNCTION_IO_CONTROL) {
        auto* control = static_cast<ControlRequest*>(request);
        // The reply is read in several ways whatever the control kind is, so a test must look only
        // at the fields that mean something for the kind it sent.
        gContinued.word0 = control->replyWord32(0);
        gContinued.ids[0] = control->replyWord16(2);
        gContinued.ids[1] = control->replyWord16(4);
        gContinued.identify = control->identifyData() != nullptr;
    } else if (request->srb.Function == SRB_FUNCTION_PNP) {
        gContinued.capabilities = static_cast<PnpCapabilitiesRequest*>(request)->capabilitiesWord();
    }
}

// The signature fills its 8 bytes without a terminator, hence the explicit length.
std::string signatureOf(const SCSI_REQUEST_BLOCK& srb) {
    const auto* header = static_cast<const SRB_IO_CONTROL*>(srb.DataBuffer);
    return std::string(reinterpret_cast<const char*>(header->Signature), 8);
}

TEST_F(CommandRequestTest, ControlRequestsCarryTheirSignatureCodeLengthAndPayload) {
    // Expected form of one control kind. timeOut belongs to the control header and can be 0, while
    // the SRB's own time-out is 30 throughout. transfer is the 28-byte header plus length, such as
    // 28 + 16 = 44; only the identify adds 4096 bytes of data: 28 + 48 + 4096 = 4172.
    struct Case {
        ControlKind kind;
        const char* signature;
        ULONG code;
        ULONG timeOut;
        ULONG length;
        ULONG transfer;
        ULONG srbFlags;
        ULONG mask;
        std::vector<std::pair<ULONG, UCHAR>> payload;  // payload offset, byte
    } cases[] = {
        {ControlKind::RemappedPortKind, "TavixRmp", 0x80000D01, 0, 16, 44, SRB_FLAGS_DATA_IN, 1, {{0, 0}}},
        {ControlKind::RemappedDeviceIds, "TavixRmp", 0x80000D04, 0, 8, 36, SRB_FLAGS_DATA_IN, 1, {{4, 0}}},
        {ControlKind::NvmeIdentify, "PROTOCOL", 0, 30, 48, 4172, 1, 1, {{12, 1}, {24, 40}}},
        {ControlKind::TemperatureEvent, "TavixNvm", 0xF0000014, 30, 68, 96, 1, 0, {{4, 'G'}, {44, 3}}},
        {ControlKind::TemperatureLog, "TavixNvm", 0xF0000010, 30, 524, 552, 1, 0, {{0, 2}, {4, 0xFF}, {8, 0x00}, {9, 0x02}}},
        {ControlKind::ThresholdProgramming, "SETTEMPT", 0x002DD200, 30, 8, 36, 1, 0, {{0, 0x5A}, {1, 0x01}, {2, 0x40}, {3, 0x01}, {4, 1}}},
        {ControlKind::ThermalThresholdsSet, "TavixNvm", 0xE0003814, 30, 12, 40, 1, 1, {{0, 1}, {4, 0x40}, {8, 0x5A}}},
        {ControlKind::ThermalThresholdsGet, "TavixNvm", 0xE0003814, 30, 12, 40, 1, 0, {{0, 0}}},
        {ControlKind::PairedDeviceFlags, "TavixNvm", 0xFFFF3BB8, 30, 4, 32, 1, 1, {{0, 0x40}, {1, 0x5A}}},
    };
    // One set of arguments serves the whole table, and the kinds lay it out differently. Threshold
    // programming stores both values as little-endian words, so 0x015A becomes 5A 01 and 0x0140
    // becomes 40 01; the paired device flags keep just the low bytes, 40 and 5A.
    ControlRequest::Arguments arguments{0x015A, 0x0140, 1, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        SCOPED_TRACE(c.code);
        // Requests are built by placement new in a block from the transport's pool. This one is
        // not submitted, so the test destroys it and then hands the block back itself, in that
        // order.
        auto* r = new (transport->allocRequestBlock()) ControlRequest(device, c.kind, &remember, &arguments);
        const SCSI_REQUEST_BLOCK& s = r->srb;
        EXPECT_EQ(s.Function, SRB_FUNCTION_IO_CONTROL);
        EXPECT_EQ(s.PathId, 1);
        EXPECT_EQ(s.TargetId, 2);
        EXPECT_EQ(s.Lun, 0);
        EXPECT_EQ(s.CdbLength, 0);
        EXPECT_EQ(s.TimeOutValue, 30u);
        EXPECT_EQ(s.SrbFlags, c.srbFlags);
        EXPECT_EQ(s.DataTransferLength, c.transfer);
        // The two thermal threshold kinds share a control code; the first payload byte and this
        // mask tell setting from getting.
        EXPECT_EQ(r->bypassMask, c.mask);
        EXPECT_EQ(r->retriesLeft, 3u);
        EXPECT_NE(r->scatterGatherList, nullptr);
        const auto* header = static_cast<const SRB_IO_CONTROL*>(s.DataBuffer);
        EXPECT_EQ(header->HeaderLength, 28u);
        EXPECT_EQ(signatureOf(s), c.signature);
        EXPECT_EQ(header->ControlCode, c.code);
        EXPECT_EQ(header->Timeout, c.timeOut);
        EXPECT_EQ(header->Length, c.length);
        EXPECT_EQ(header->ReturnCode, 0u);
        // Offsets count from the end of the 28-byte header, not from the start of the buffer.
        for (const auto& [offset, byte] : c.payload) EXPECT_EQ(r->payload()[offset], byte) << "payload " << offset;
        r->~ControlRequest();
        transport->releaseRequest(r);
    }
}

TEST_F(CommandRequestTest, TheTemperatureEventIsNamedAfterTheAddressAndCarriesItsCallback) {
    char name[32];
    formatTemperatureEventName(name, sizeof(name), 1, 2, 0);
    EXPECT_STREQ(name, "Global\\1:2:0_raidport");
    // The longest address used here takes 27 characters and a terminator, which fits the 32 bytes.
    formatTemperatureEventName(name, sizeof(name), 255, 255, 255);
    EXPECT_STREQ(name, "Global\\255:255:255_raidport");
    // Eight bytes hold the seven characters of the prefix and the terminator: a name that is too
    // long is cut short but still terminated.
    char tiny[8];
    formatTemperatureEventName(tiny, sizeof(tiny), 1, 2, 0);
    EXPECT_STREQ(tiny, "Global\\");

    // Serves only as a recognisable address; nothing calls it.
    int callback = 0;
    ControlRequest::Arguments arguments{0, 0, 0, &callback};
    auto* r = new (transport->allocRequestBlock()) ControlRequest(device, ControlKind::TemperatureEvent, &remember, &arguments);
    EXPECT_STREQ(reinterpret_cast<const char*>(r->payload() + 4), "Global\\1:2:0_raidport");
    // Two 8-byte values follow at offset 52, first the callback and then the device. They end at
    // 52 + 16 = 68, exactly the payload length of this kind.
    ULONG64 words[2];
    std::memcpy(words, r->payload() + 52, sizeof(words));
    EXPECT_EQ(words[0], reinterpret_cast<ULONG64>(&callback));
    EXPECT_EQ(words[1], reinterpret_cast<ULONG64>(device));
    r->~ControlRequest();
    transport->releaseRequest(r);
}

// Without its "TRIN" buffer the identify goes as 76 bytes and its reply is
// not read; the others go with their header only.
TEST_F(CommandRequestTest, WithoutTheirBufferRequestsGoInTheReducedForm) {
    // Makes pool allocations with this tag fail until the end of the test, where it is set back to
    // 0.
    machine.poolFaults().failTag = makePoolTag("TRIN");
    script().units[scriptedchild::key(1, 2, 0)].ioctl = [](SCSI_REQUEST_BLOCK*) { return SRB_STATUS_SUCCESS; };
    gContinued = {};
    auto* identify = new (transport->allocRequestBlock()) ControlRequest(device, ControlKind::NvmeIdentify, &remember);
    // 28 bytes of header and 48 of payload remain; the 4096 bytes for the answer are dropped.
    EXPECT_EQ(identify->srb.DataTransferLength, 76u);
    EXPECT_EQ(identify->payload()[24], 0);  // no data offset without room for the data
    EXPECT_EQ(identify->payload()[12], 1);
    // From here on the transport has the request, so the test does not use or release the pointer
    // again.
    device->submit(identify);
    ASSERT_TRUE(runUntil([] { return gContinued.calls == 1; }));
    EXPECT_EQ(gContinued.status, SRB_STATUS_SUCCESS);
    // The command itself succeeded, but there was no room for identify data, so the request must
    // report none.
    EXPECT_FALSE(gContinued.identify);

    auto* log = new (transport->allocRequestBlock()) ControlRequest(device, ControlKind::TemperatureLog, &remember);
    // Only the header is left, so Length is 0 and there is no payload to look at. The request is
    // not submitted and is released by hand below.
    EXPECT_EQ(log->srb.DataTransferLength, 28u);
    EXPECT_EQ(static_cast<const SRB_IO_CONTROL*>(log->srb.DataBuffer)->Length, 0u);
    log->~ControlRequest();
    transport->releaseRequest(log);
    machine.poolFaults().failTag = 0;
}

TEST_F(CommandRequestTest, RepliesAreReadWithinWhatTheRequestCarries) {
    scriptedchild::Unit& unit = script().units[scriptedchild::key(1, 2, 0)];
    // Plays the unit's side: it tells the requests apart by control code and writes its answer
    // over the payload, as a real reply would arrive.
    unit.ioctl = [](SCSI_REQUEST_BLOCK* srb) {
        UCHAR* payload = static_cast<UCHAR*>(srb->DataBuffer) + 28;
        const auto* header = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer);
        if (header->ControlCode == 0x80000D01) {
            payload[0] = 3;
        } else if (header->ControlCode == 0x80000D04) {
            // The words are little-endian: 34 12 at offset 2 reads back as 0x1234, and 78 56 at
            // offset 4 as 0x5678.
            payload[2] = 0x34;
            payload[3] = 0x12;
            payload[4] = 0x78;
            payload[5] = 0x56;
        } else {
            // Reached by the identify request in this test. The answer starts after the 48 payload
            // bytes and runs to 28 + 48 + 4096 = 4172, the very end of the full-size transfer.
            std::memset(payload + 48, 0xAB, 4096);
        }
        return SRB_STATUS_SUCCESS;
    };
    // The three requests run one at a time and share gContinued. The call count says which one has
    // finished, and its fields are checked before the next request overwrites them.
    gContinued = {};
    device->submit(new (transport->allocRequestBlock()) ControlRequest(device, ControlKind::RemappedPortKind, &remember));
    ASSERT_TRUE(runUntil([] { return gContinued.calls == 1; }));
    EXPECT_EQ(gContinued.device, device);
    EXPECT_EQ(gContinued.word0, 3u);

    device->submit(new (transport->allocRequestBlock()) ControlRequest(device, ControlKind::RemappedDeviceIds, &remember));
    ASSERT_TRUE(runUntil([] { return gContinued.calls == 2; }));
    EXPECT_EQ(gContinued.ids[0], 0x1234);
    EXPECT_EQ(gContinued.ids[1], 0x5678);

    device->submit(new (transport->allocRequestBlock()) ControlRequest(device, ControlKind::NvmeIdentify, &remember));
    ASSERT_TRUE(runUntil([] { return gContinued.calls == 3; }));
    EXPECT_TRUE(gContinued.identify);

    // Four payload bytes are the smallest case, which makes the limits easy to reach. A word at
    // offset 0 just fits; the other reads must return 0 without touching memory past the end.
    auto* small = new (transport->allocRequestBlock()) ControlRequest(device, ControlKind::PairedDeviceFlags, &remember);
    EXPECT_EQ(small->replyWord32(0), 0u);
    EXPECT_EQ(small->replyWord32(1), 0u);   // would reach past the 4 payload bytes
    // A 16-bit read at offset 3 needs bytes 3 and 4, one more than there are.
    EXPECT_EQ(small->replyWord16(3), 0u);
    // In 32 bits 0xFFFFFFFF + 4 wraps round to 3, so a bounds check that simply adds the size
    // would let this offset through.
    EXPECT_EQ(small->replyWord32(0xFFFFFFFF), 0u);
    small->~ControlRequest();
    transport->releaseRequest(small);
}

TEST_F(CommandRequestTest, ThePnpQueryAndScsiCommandsCarryTheResultToTheNextStep) {
    scriptedchild::Unit& unit = script().units[scriptedchild::key(1, 2, 0)];
    // Returning false leaves the SRB to the unit's normal handling. The INQUIRY later in this test
    // depends on that, as the hook stays installed.
    unit.custom = [](SCSI_REQUEST_BLOCK* srb) {
        if (srb->Function != SRB_FUNCTION_PNP) return false;
        auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
        EXPECT_EQ(pnp->PnPAction, StorQueryCapabilities);
        EXPECT_EQ(pnp->DataTransferLength, 24u);
        ULONG word = 0x1234ABCD;
        // The capabilities word sits 8 bytes into the 24-byte structure, where capabilitiesWord()
        // picks it up again.
        std::memcpy(static_cast<UCHAR*>(pnp->DataBuffer) + 8, &word, 4);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return true;
    };
    gContinued = {};
    auto* pnp = new (transport->allocRequestBlock()) PnpCapabilitiesRequest(device, &remember);
    EXPECT_EQ(pnp->bypassMask, kDiscoveryBypass);
    device->submit(pnp);
    ASSERT_TRUE(runUntil([] { return gContinued.calls == 1; }));
    EXPECT_EQ(gContinued.capabilities, 0x1234ABCDu);

    // An INQUIRY through the own buffer, with the unit's answer at hand in the continuation.
    static UCHAR type;
    // A lambda can be passed as a plain function pointer only if it captures nothing, so the
    // result goes through a static. 0xFF means still waiting, 0xEE that the command failed; other
    // values are the first data byte.
    type = 0xFF;
    auto* inquiry = new (transport->allocRequestBlock()) CommandRequest(device, [](TransportDevice*, CommandRequest* r) {
        type = r->succeeded() ? r->data()[0] : 0xEE;
    });
    // Byte 4 of the INQUIRY is its allocation length and matches the 40 bytes given to
    // buildScsi().
    const UCHAR cdb[6] = {SCSIOP_INQUIRY, 0, 0, 0, 40, 0};
    inquiry->buildScsi(cdb, 6, SRB_FLAGS_DATA_IN, 40);
    EXPECT_EQ(inquiry->srb.DataBuffer, inquiry->dataBuffer);
    // Set before the request is submitted, because the unit puts its device type into the first
    // INQUIRY byte, which is what the continuation reads.
    unit.deviceType = 5;
    device->submit(inquiry);
    ASSERT_TRUE(runUntil([] { return type != 0xFF; }));
    EXPECT_EQ(type, 5);
}

TEST_F(CommandRequestTest, ResetDeviceSendsALunResetForTheRequestsDeviceOnItsBus) {
    auto* r = new (transport->allocRequestBlock()) CommandRequest(device, &remember);
    // The reset travels in a request block of its own. r only supplies the device, is not
    // submitted, and is still the test's to release.
    r->resetDevice();
    // The continuation of r is not what signals the reset, so the test lets time pass and then
    // looks at what the unit was sent.
    runMs(10);
    ASSERT_EQ(scriptedchild::countStarted(SRB_FUNCTION_RESET_LOGICAL_UNIT), 1u);
    const scriptedchild::Started& s = script().started.back();
    EXPECT_EQ(s.path, 1);
    EXPECT_EQ(s.target, 2);
    EXPECT_EQ(s.lun, 0);
    r->~CommandRequest();
    transport->releaseRequest(r);

    // With an empty request pool (that cannot grow) nothing is sent.
    machine.poolFaults().failTag = kBlockPoolTag;
    std::vector<void*> taken;
    while (void* block = transport->allocRequestBlock()) taken.push_back(block);
    // Allocation now returns null, so the request is built in a block already taken. That block
    // stays in the list and is freed with the others.
    auto* none = new (taken.back()) CommandRequest(device, &remember);
    none->resetDevice();
    runMs(10);
    // Still the one reset from the first half of the test.
    EXPECT_EQ(scriptedchild::countStarted(SRB_FUNCTION_RESET_LOGICAL_UNIT), 1u);
    // The object has to be destroyed before the loop frees the memory it lives in.
    none->~CommandRequest();
    for (void* block : taken) transport->requestPool->free(block);
    machine.poolFaults().failTag = 0;
}

}  // namespace
}  // namespace transporttest
