// The NVMe pass-through request: which caller commands may reach the drive,
// the checks of the caller's data area, and round trips through the model
// (a plain admin command and a vendor-specific command that travels through an
// intermediate buffer with the unit paused).
#include <gtest/gtest.h>

#include "platform/DriverGlobals.h"
#include "tests/nvme_ioctl/NvmeIoctlHarness.h"

using namespace nvmeioctltest;

namespace {

constexpr ULONG kPassThrough = kNvmePassThrough;

class PassThroughTest : public IoctlHarness {
protected:
    // The globals outlive a test. Resetting winPe here and not at the end of a test body also
    // covers a failed ASSERT, which leaves the body early.
    ~PassThroughTest() override { getDriverGlobals()->winPe = 0; }
};

// length is the size of the caller's data area. nvm picks whether the opcode is judged as an NVM
// or an admin command, so 0x02 is Read in some rows and Get Log Page in others.
struct AdmissionCase {
    const char* name;
    bool nvm;
    UCHAR opcode;
    ULONG cdw10;
    ULONG cdw11;
    ULONG cdw12;
    ULONG length;
    bool admitted;
};

TEST_F(PassThroughTest, OnlyCommandsThatAreSafeAndFitTheCallersBufferAreAdmitted) {
    ASSERT_TRUE(bringUp());
    // Several commands count from zero: a log page with 127 in the upper half of cdw10 means 128
    // dwords, 512 bytes, while 128 means 516 and no longer fits. With cdw11 = 1 the count is 65536
    // + 128 dwords, 262656 bytes. Firmware download and Read work alike, so cdw12 = 2 is three
    // blocks, 1536 bytes. Vendor commands count plain dwords in cdw10: 4 is 16 bytes, 5 is 20.
    const AdmissionCase cases[] = {
        {"identify with a full page", false, 0x06, 1, 0, 0, 4096, true},
        {"identify into less than a page", false, 0x06, 1, 0, 0, 4095, false},
        {"log page of 512 bytes", false, 0x02, 127u << 16 | 2, 0, 0, 512, true},
        {"log page longer than the buffer", false, 0x02, 128u << 16 | 2, 0, 0, 512, false},
        {"boot partition log without boot partitions", false, 0x02, 0x15, 0, 0, 4, false},
        {"set power management", false, 0x09, 0x02, 0, 0, 0, true},
        {"set temperature threshold", false, 0x09, 0x04, 0, 0, 0, true},
        {"set thermal management", false, 0x09, 0x10, 0, 0, 0, true},
        {"set apst with its table", false, 0x09, 0x0C, 0, 0, 256, true},
        {"set apst without room", false, 0x09, 0x0C, 0, 0, 255, false},
        {"set number of queues", false, 0x09, 0x07, 0, 0, 0, false},
        {"set a vendor feature", false, 0x09, 0xC1, 0, 0, 0, true},
        {"get features", false, 0x0A, 0x07, 0, 0, 0, true},
        {"get host identifier, extended", false, 0x0A, 0x81, 1, 0, 8, false},
        {"firmware download of one dword", false, 0x11, 0, 0, 0, 4, true},
        {"firmware download longer than the buffer", false, 0x11, 1, 0, 0, 4, false},
        {"log page whose upper dword count reaches past the buffer", false, 0x02, 127u << 16 | 2, 1, 0, 512, false},
        {"security receive longer than the buffer", false, 0x82, 0, 16, 0, 8, false},
        {"self-test", false, 0x14, 0, 0, 0, 0, true},
        {"security receive", false, 0x82, 0, 0, 0, 0, true},
        {"commit with activation on a drive that needs a reset", false, 0x10, 3u << 3, 0, 0, 0, false},
        {"commit replacing an image", false, 0x10, 1u << 3, 0, 0, 0, true},
        {"format", false, 0x80, 0, 0, 0, 0, false},
        {"sanitize", false, 0x84, 0, 0, 0, 0, false},
        {"create a queue", false, 0x01, 0, 0, 0, 0, false},
        {"delete a queue", false, 0x00, 0, 0, 0, 0, false},
        {"vendor admin within the buffer", false, 0xC0, 4, 0, 0, 16, true},
        {"vendor admin beyond the buffer", false, 0xC0, 5, 0, 0, 16, false},
        {"flush", true, 0x00, 0, 0, 0, 0, true},
        {"read of two blocks", true, 0x02, 0, 0, 1, 1024, true},
        {"read beyond the buffer", true, 0x02, 0, 0, 2, 1024, false},
        {"write", true, 0x01, 0, 0, 0, 512, false},
        {"vendor nvm within the buffer", true, 0x81, 2, 0, 0, 8, true},
        {"vendor nvm beyond the buffer", true, 0x81, 3, 0, 0, 8, false},
    };
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        NvmeSqe e{};
        e.cdw0 = c.opcode;
        e.nsid = 1;
        e.cdw10 = c.cdw10;
        e.cdw11 = c.cdw11;
        e.cdw12 = c.cdw12;
        // The check is called directly, so no row sends anything to the drive, not even the ones
        // that are admitted.
        EXPECT_EQ(nvmePassThroughAdmitted(port(), e, c.length, c.nvm), c.admitted);
    }
    // The preinstallation environment allows what fits, and still nothing that does not.
    getDriverGlobals()->winPe = 1;
    NvmeSqe format{};
    format.cdw0 = 0x80;
    EXPECT_TRUE(nvmePassThroughAdmitted(port(), format, 0, false));
    // Identify returns 4096 bytes, so 512 is refused even here: winPe lifts the limit on opcodes
    // but not the size check.
    NvmeSqe tooLong{};
    tooLong.cdw0 = 0x06;
    EXPECT_FALSE(nvmePassThroughAdmitted(port(), tooLong, 512, false));
}

nvmetest::HarnessOptions fourKibibyteBlocks() {
    nvmetest::HarnessOptions o = ioctlOptions();
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 16, .blockSize = 4096, .eui64 = {}}};
    return o;
}

class FourKibibyteBlockTest : public IoctlHarness {
protected:
    FourKibibyteBlockTest() : IoctlHarness(fourKibibyteBlocks()) {}
};

TEST_F(FourKibibyteBlockTest, AReadIsSizedByTheBlocksOfItsNamespace) {
    ASSERT_TRUE(bringUp());
    NvmeSqe read{};
    read.cdw0 = 0x02;
    read.nsid = 1;
    read.cdw12 = 0;  // one block
    // cdw12 = 0 means one block, here 4096 bytes, so an area that would do for the 512-byte blocks
    // of ioctlOptions() is too small.
    EXPECT_FALSE(nvmePassThroughAdmitted(port(), read, 512, true));
    EXPECT_TRUE(nvmePassThroughAdmitted(port(), read, 4096, true));
    read.nsid = 9;  // no such namespace: the largest block size counts
    EXPECT_FALSE(nvmePassThroughAdmitted(port(), read, 512, true));
}

TEST_F(PassThroughTest, ExpectedDataSizesFollowTheOpcodeAndFeature) {
    // Feature 0x81 gives 16 bytes when bit 0 of cdw11 is set and 8 when it is clear. cdw10 = 10 is
    // taken as a dword count for vendor opcode 0xC4, giving 40 bytes, but not for Format (0x80),
    // which expects no data whatever cdw10 holds in that row.
    struct {
        UCHAR opcode;
        ULONG cdw10, cdw11;
        ULONG bytes;
    } cases[] = {
        {0x02, 127u << 16, 0, 512}, {0x06, 0, 0, 4096},   {0x0A, 0x03, 0, 4096}, {0x09, 0x0C, 0, 256},
        {0x0A, 0x0E, 0, 8},         {0x0A, 0x81, 1, 16},  {0x09, 0x81, 0, 8},    {0x0A, 0x07, 0, 0},
        {0xC4, 10, 0, 40},          {0x80, 10, 0, 0},     {0x14, 0, 0, 0},
    };
    for (auto& c : cases) {
        NvmeSqe e{};
        e.cdw0 = c.opcode;
        e.cdw10 = c.cdw10;
        e.cdw11 = c.cdw11;
        EXPECT_EQ(nvmeExpectedDataSize(e), c.bytes) << std::hex << int(c.opcode) << " " << c.cdw10;
    }
}

TEST_F(PassThroughTest, IdentifyTravelsToTheDriveAndBackWithItsCompletionEntry) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    Request r = passThrough(0x06, 1, 4096);
    ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.returnCode(), 1u);
    // The data area starts at offset 164, and byte 24 of the Identify Controller data is where the
    // model number begins.
    EXPECT_EQ(std::memcmp(r.buffer + 164 + 24, "Simulated NVMe Drive", 20), 0);
    NvmeCqe e = completionOf(r);
    EXPECT_EQ(e.sct(), 0);
    EXPECT_EQ(e.sc(), 0);
    EXPECT_EQ(sent(0x06, 0), 1u);
    EXPECT_TRUE(bus().pauses.empty());
    EXPECT_TRUE(guardIntact(r));
}

TEST_F(PassThroughTest, ASelectorOtherThanOneIsJudgedAndSentAsAnAdminCommand) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    // Identify is an admin command; judged as NVM it would be refused (not Flush, Read or vendor).
    Request r = passThrough(0x06, 1, 4096, 7);
    ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.returnCode(), 1u);
    EXPECT_EQ(sent(0x06, 0), 1u);
    // The same command with selector 1 is judged as an NVM command and refused with return code 6,
    // which shows that the selector alone decides.
    Request nvm = passThrough(0x06, 1, 4096, 1);
    EXPECT_EQ(send(nvm), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(nvm.returnCode(), 6u);
}

TEST_F(PassThroughTest, ADriveErrorIsReportedInTheCompletionEntryNotTheSrb) {
    ASSERT_TRUE(bringUp());
    // The dword count in cdw10 is 0, meaning one dword, so the 4-byte area passes the admission
    // check and the error comes from the drive itself.
    Request r = passThrough(0x02, 0x7F, 4);  // a log the drive does not have
    ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.returnCode(), 1u);
    NvmeCqe e = completionOf(r);
    EXPECT_EQ(e.sct(), hbxhw::nvme::sct::CommandSpecific);
    EXPECT_EQ(e.sc(), hbxhw::nvme::sc::InvalidLogPage);
}

TEST_F(PassThroughTest, AVendorCommandGoesThroughACopyWithTheUnitPaused) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    // 16 bytes come back from the drive into a 64-byte area the caller filled.
    Request r = passThrough(0xC0, 4, 64);
    // make() zeroes the buffer, so a pattern of its own is needed to tell the caller's bytes from
    // a merely cleared intermediate buffer.
    std::memset(r.buffer + 164, 0xEE, 64);
    // A time-out of 3 s lies below the shortest pause, so the bus must be asked for 10 instead.
    r.set32(kIoctlTimeoutOffset, 3);
    ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.returnCode(), 1u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r.buffer[164 + i], 0x40 + i) << i;
    // What the drive did not write is what the caller put there, never stale memory.
    for (int i = 16; i < 64; ++i) EXPECT_EQ(r.buffer[164 + i], 0xEE) << i;
    EXPECT_EQ(completionOf(r).dw0, 0xC0u);
    ASSERT_EQ(bus().pauses.size(), 1u);
    EXPECT_EQ(bus().pauses[0], 10u);  // at least 10 s
    EXPECT_EQ(bus().resumes, 1u);
    // The drive was given the copy, not the caller's area.
    const hbxhw::nvme::CommandRecord* sentVendor = lastSent(0xC0);
    ASSERT_NE(sentVendor, nullptr);
    // PRP1 is the physical address where the drive's data starts, so equality would mean that the
    // copy was bypassed.
    EXPECT_NE(sentVendor->prp1, machine.physicalAddress(r.buffer + 164));
    EXPECT_TRUE(guardIntact(r));
}

TEST_F(PassThroughTest, AVendorCommandTheDriveNeverAnswersEndsInAControllerReset) {
    ASSERT_TRUE(bringUp());
    hbxhw::nvme::NvmeFaultRule fault;
    fault.opcode = 0xC0;
    fault.neverComplete = true;
    drive().armFault(fault);
    Request r = passThrough(0xC0, 4, 64);
    r.srb->TimeOutValue = 12;
    int64_t start = machine.now();
    // Machine time counts 10,000,000 units to the second, so send() waits up to 60 s, which leaves
    // room for the 12 s time-out. The SRB still succeeds because the abort is reported in the
    // completion entry.
    ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
    // Not before the request's own time-out.
    EXPECT_GE(machine.now() - start, 12 * 10'000'000LL);
    EXPECT_EQ(r.returnCode(), 1u);
    NvmeCqe e = completionOf(r);
    EXPECT_EQ(e.sct(), 0);
    EXPECT_EQ(e.sc(), 0x08);  // aborted: its queue went away
    EXPECT_EQ(bus().resumes, 1u);
    // The request completes while the reset still brings the controller back.
    machine.runUntil([&] { return port()->transitionBusy == 0; }, 600'000'000LL);
    EXPECT_EQ(port()->state, NvmePortState::Started);

    // An answered vendor command leaves the timer stopped: the controller keeps running.
    Request answered = passThrough(0xC0, 4, 64);
    ASSERT_EQ(send(answered), SRB_STATUS_SUCCESS);
    EXPECT_EQ(completionOf(answered).sc(), 0);
    EXPECT_FALSE(port()->heldResetTimer.queued());
}

TEST_F(PassThroughTest, AVendorRequestThatNeverReachesTheDriveUndoesItsPauseAndCopy) {
    ASSERT_TRUE(bringUp());
    port()->poFxRegistered = 1;
    bus().activateStatus = 0xC0000001;
    // Taken before the request is built, so that an equal figure afterwards shows the intermediate
    // buffer was freed.
    uint64_t pool = machine.poolBytesOwnedBy(topAdapter());
    drive().clearHistory();
    Request r = passThrough(0xC0, 4, 64);
    EXPECT_EQ(send(r), SRB_STATUS_NOT_POWERED);
    // Equal counts hold whether the unit was never paused or was paused and resumed; what they
    // rule out is a pause left standing.
    EXPECT_EQ(bus().pauses.size(), bus().resumes);
    EXPECT_EQ(machine.poolBytesOwnedBy(topAdapter()), pool);
    EXPECT_EQ(sent(0xC0), 0u);

    // Held while the controller is down and then failed: the same.
    bus().activateStatus = 0;
    port()->state = NvmePortState::Stopped;
    ULONG idles = bus().idles;
    // send() would run the machine waiting for a completion that does not come while the port is
    // stopped, so the two entry points are called by hand.
    Request held = passThrough(0xC0, 4, 64);
    EXPECT_EQ(NvmePortBuildIo(childExtension(), held.srb), TRUE_B);
    NvmePortStartIo(childExtension(), held.srb);
    EXPECT_FALSE(completed(held.srb));
    port()->releaseHeldRequests(true);
    ASSERT_TRUE(completed(held.srb));
    EXPECT_EQ(held.status(), SRB_STATUS_ERROR);
    EXPECT_EQ(bus().pauses.size(), bus().resumes);
    // Both attempts count as activations, the refused one and the granted one, but only the
    // granted reference is given back, hence a single further idle.
    EXPECT_EQ(bus().activations, 2u);
    EXPECT_EQ(bus().idles, idles + 1);
    EXPECT_EQ(machine.poolBytesOwnedBy(topAdapter()), pool);
    port()->state = NvmePortState::Started;
}

TEST_F(PassThroughTest, FormatAndSanitizeAreRefusedOutsideThePreinstallationEnvironment) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    for (UCHAR op : {UCHAR(0x80), UCHAR(0x84)}) {
        Request r = passThrough(op, 0, 0, 0, 1);
        EXPECT_EQ(send(r), SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(r.returnCode(), 6u);
    }
    EXPECT_TRUE(drive().history().empty());
    EXPECT_TRUE(bus().pauses.empty());

    getDriverGlobals()->winPe = 1;
    ULONG changes = bus().busChanges;
    Request format = passThrough(0x80, 0, 0, 0, 1);
    ASSERT_EQ(send(format), SRB_STATUS_SUCCESS);
    EXPECT_EQ(format.returnCode(), 1u);
    // The history was not cleared after the refusals, so a count of one also shows that the
    // refused Format never got through.
    EXPECT_EQ(sent(0x80, 0), 1u);
    ASSERT_EQ(bus().pauses.size(), 1u);
    EXPECT_EQ(bus().pauses[0], 480u);
    EXPECT_EQ(bus().resumes, 1u);
    // After a format the namespace is read again and the layers above are told.
    machine.runUntil([&] { return bus().busChanges != changes; }, 100'000'000LL);
    EXPECT_EQ(bus().busChanges, changes + 1);
    EXPECT_GE(sent(0x06, 0), 1u);
}

TEST_F(PassThroughTest, DataAreasOutsideTheRequestAreRefusedBeforeAnythingIsSent) {
    ASSERT_TRUE(bringUp());
    // Each request has a transfer length of 28 + 136 + 4100 = 4264. Data at 168 for 4100 bytes
    // ends at 4268, four bytes too far; at 160 it would overlap the 164 bytes of header and
    // layout; at 165 it ends at 4261 and only the alignment is wrong. 0xFFFFF000 + 0x2000 wraps to
    // 0x1000 in 32 bits, so comparing the plain sum with 4264 would let it through.
    struct {
        const char* name;
        UCHAR version;
        ULONG offset;
        ULONG length;
    } cases[] = {
        {"layout version 2", 2, 164, 4096},
        {"data beyond the transfer length", 1, 168, 4100},
        {"data starting inside the request", 1, 160, 4096},
        {"data start not dword aligned", 1, 165, 4096},
        {"offset and length wrapping around", 1, 0xFFFFF000u, 0x2000},
    };
    drive().clearHistory();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = passThrough(0x06, 1, 4100);
        r.buffer[28] = c.version;
        r.set32(116, c.offset);
        r.set32(120, c.length);
        EXPECT_EQ(send(r), SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(r.returnCode(), 6u);
        EXPECT_TRUE(guardIntact(r));
    }
    // A request too short to hold the pass-through layout.
    Request shortOne = make("TavixNvm", kPassThrough, 135, 28 + 136);
    EXPECT_EQ(send(shortOne), SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(drive().history().empty());
}

}  // namespace
