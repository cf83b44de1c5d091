// What a pass-through command lets the drive move, against the buffer the driver gives it:
// the drive follows the command's own fields, never the caller's length, so a command whose
// transfer the caller's area does not cover must not reach the drive, and a command that moves
// nothing must still name memory the driver owns. Checked through the controller model, whose
// every DMA is held to the driver's live memory by the machine.
#include <gtest/gtest.h>

#include "platform/DriverGlobals.h"
#include "tests/nvme_ioctl/NvmeIoctlHarness.h"

using namespace nvmeioctltest;

namespace {

nvmetest::HarnessOptions withHostMemoryBuffer(bool vendorFormat = true) {
    nvmetest::HarnessOptions o = ioctlOptions();
    o.drive.hmpre = 16;
    o.drive.vendorCommandFormat = vendorFormat;
    return o;
}

class TransferTest : public IoctlHarness {
protected:
    explicit TransferTest(nvmetest::HarnessOptions o = withHostMemoryBuffer()) : IoctlHarness(std::move(o)) {}
    ~TransferTest() override { getDriverGlobals()->winPe = 0; }

    // Of an NVM command for namespace 1.
    Request passThrough(UCHAR opcode, ULONG cdw10, ULONG dataBytes, UCHAR selector = 0) {
        return IoctlHarness::passThrough(opcode, cdw10, dataBytes, selector, 1);
    }
};

class NoVendorFormatTest : public TransferTest {
protected:
    NoVendorFormatTest() : TransferTest(withHostMemoryBuffer(false)) {}
};

TEST_F(TransferTest, TheCallersAreaMustCoverWhatTheCommandsOwnFieldsMove) {
    ASSERT_TRUE(bringUp());
    struct {
        const char* name;
        bool winPe;
        bool nvm;
        UCHAR opcode;
        ULONG cdw10, cdw11, cdw12;
        ULONG length;
        bool admitted;
    } cases[] = {
        {"host memory buffer attributes without room", false, false, 0x0A, 0x0D, 0, 0, 0, false},
        {"host memory buffer attributes in a page", false, false, 0x0A, 0x0D, 0, 0, 4096, true},
        {"host behavior support without room", false, false, 0x0A, 0x16, 0, 0, 256, false},
        {"host behavior support in 512 bytes", false, false, 0x0A, 0x16, 0, 0, 512, true},
        {"timestamp without room", false, false, 0x0A, 0x0E, 0, 0, 4, false},
        {"number of queues moves nothing", false, false, 0x0A, 0x07, 0, 0, 0, true},
        {"a vendor feature is bounded by the driver", false, false, 0x0A, 0xC3, 0, 0, 0, true},
        {"vendor admin with metadata dwords", false, false, 0xC0, 4, 1, 0, 16, false},
        {"vendor nvm with metadata dwords", false, true, 0x81, 2, 1, 0, 8, false},
        // The preinstallation environment allows whatever fits; some commands never fit.
        {"setting the host memory buffer names memory by address", true, false, 0x09, 0x0D, 1, 0, 4096, false},
        {"creating a queue hands the drive memory for good", true, false, 0x01, 0, 0, 0, 4096, false},
        {"doorbell buffer configuration likewise", true, false, 0x7C, 0, 0, 0, 4096, false},
        {"an opcode the driver cannot size", true, false, 0x3F, 0, 0, 0, 4096, false},
        {"namespace attachment without its list", true, false, 0x15, 0, 0, 0, 1024, false},
        {"write of two blocks into one", true, true, 0x01, 0, 0, 1, 512, false},
        {"write of two blocks", true, true, 0x01, 0, 0, 1, 1024, true},
        {"dataset management ranges without room", true, true, 0x09, 1, 0, 0, 16, false},
        {"dataset management of two ranges", true, true, 0x09, 1, 0, 0, 32, true},
        {"copy with an unknown descriptor format", true, true, 0x19, 0, 0, 2u << 8, 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        getDriverGlobals()->winPe = c.winPe;
        NvmeSqe e{};
        e.cdw0 = c.opcode;
        e.nsid = 1;
        e.cdw10 = c.cdw10;
        e.cdw11 = c.cdw11;
        e.cdw12 = c.cdw12;
        EXPECT_EQ(nvmePassThroughAdmitted(port(), e, c.length, c.nvm), c.admitted);
    }
}

TEST_F(TransferTest, AFeatureThatReturnsAPageNeedsThePageAndGetsItInTheCallersArea) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    Request bare = passThrough(0x0A, 0x0D, 0);
    EXPECT_EQ(send(bare), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(bare.returnCode(), 6u);
    EXPECT_EQ(sent(0x0A), 0u);

    Request r = passThrough(0x0A, 0x0D, 4096);
    std::memset(r.buffer + 164, 0xEE, 4096);
    ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.returnCode(), 1u);
    EXPECT_EQ(r.u32(164), drive().hmbSizePages());  // the attributes' first field
    EXPECT_EQ(r.buffer[164 + 4095], 0);             // the whole page came from the drive
    EXPECT_TRUE(guardIntact(r));
    EXPECT_EQ(dmaViolations(), 0u);
}

TEST_F(TransferTest, CommandsThatMoveNothingOrAnUnsizedAmountStillNameDriverMemory) {
    ASSERT_TRUE(bringUp());
    struct {
        const char* name;
        UCHAR opcode;
        ULONG cdw10;
    } cases[] = {
        {"get number of queues", 0x0A, 0x07},
        {"set a vendor feature", 0x09, 0xC1},
        {"get a vendor feature", 0x0A, 0xC1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drive().clearHistory();
        Request r = passThrough(c.opcode, c.cdw10, 0);
        ASSERT_EQ(send(r), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.returnCode(), 1u);
        const hbxhw::nvme::CommandRecord* sentCommand = lastSent(c.opcode);
        ASSERT_NE(sentCommand, nullptr);
        // Never physical address 0 (nor anything in the first megabyte, which no buffer occupies).
        EXPECT_GE(sentCommand->prp1, 1u << 20);
        EXPECT_TRUE(guardIntact(r));
    }
    EXPECT_EQ(dmaViolations(), 0u);
}

TEST_F(NoVendorFormatTest, VendorCommandsOfADriveThatDeclaresNoFormatAreRefused) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    // In the standard format these would move 256 bytes; without it nobody knows.
    Request admin = passThrough(0xC0, 64, 16);
    EXPECT_EQ(send(admin), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(admin.returnCode(), 6u);
    Request nvm = passThrough(0x81, 64, 16, 1);
    EXPECT_EQ(send(nvm), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(nvm.returnCode(), 6u);
    EXPECT_TRUE(drive().history().empty());
    EXPECT_TRUE(bus().pauses.empty());
    EXPECT_EQ(dmaViolations(), 0u);
}

}  // namespace
