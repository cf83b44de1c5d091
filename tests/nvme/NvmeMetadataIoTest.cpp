// SCSI reads and writes of namespaces whose blocks carry metadata. The drive
// would move each block's metadata too: behind its data with extended LBAs
// (more than the host's blocks hold) or through the command's metadata pointer,
// for which the driver has no buffer (the model takes that address as given, so
// a pointer of 0 is a DMA outside the machine's memory). Such requests are
// refused before they reach the drive; a namespace without metadata is read
// and written as always.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

// LUN 0: metadata apart; LUN 1: metadata behind each block; LUN 2: none.
HarnessOptions metadataIoOptions() {
    HarnessOptions o;
    hbxhw::nvme::NamespaceSpec separate{.nsid = 1, .blocks = 1 << 12, .blockSize = 512, .eui64 = {}};
    separate.metadataSize = 8;
    hbxhw::nvme::NamespaceSpec extended{.nsid = 2, .blocks = 1 << 12, .blockSize = 512, .eui64 = {}};
    extended.metadataSize = 8;
    extended.extendedMetadata = true;
    hbxhw::nvme::NamespaceSpec noMetadata{.nsid = 3, .blocks = 1 << 12, .blockSize = 512, .eui64 = {}};
    o.drive.namespaces = {separate, extended, noMetadata};
    o.messages = 5;
    return o;
}

class NvmeMetadataIoTest : public NvmeHarness {
protected:
    NvmeMetadataIoTest() : NvmeHarness(metadataIoOptions()) {}
};

TEST_F(NvmeMetadataIoTest, BlocksWithMetadataAreRefusedBeforeTheDrive) {
    ASSERT_TRUE(bringUp());
    struct {
        const char* name;
        UCHAR lun;
        bool write;
        bool reachesDrive;
    } cases[] = {
        {"read, metadata apart", 0, false, false},
        {"write, metadata apart", 0, true, false},
        {"read, metadata behind each block", 1, false, false},
        {"write, metadata behind each block", 1, true, false},
        {"read, no metadata", 2, false, true},
        {"write, no metadata", 2, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drive().clearHistory();
        // READ(10) or WRITE(10) of 4 blocks at LBA 8, through build-I/O and start-I/O as the bus
        // driver sends it.
        auto io = makeIo(c.write, 8, 4);
        SCSI_REQUEST_BLOCK* srb = io.srb;
        srb->Lun = c.lun;
        srb->CdbLength = 10;
        std::memset(srb->Cdb, 0, sizeof srb->Cdb);
        srb->Cdb[0] = c.write ? 0x2A : 0x28;
        srb->Cdb[5] = 8;
        srb->Cdb[8] = 4;
        if (NvmePortBuildIo(childExtension(), srb)) NvmePortStartIo(childExtension(), srb);
        ASSERT_TRUE(completed(srb) || machine.runUntil([&] { return completed(srb); }, 10'000'000));
        const UCHAR status = srb->SrbStatus & 0x3F;
        size_t sent = 0;
        for (const auto& r : drive().history()) sent += r.opcode == (c.write ? 0x01 : 0x02);
        EXPECT_EQ(sent, c.reachesDrive ? 1u : 0u);
        if (c.reachesDrive) {
            EXPECT_EQ(status, SRB_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(status, SRB_STATUS_INVALID_REQUEST);
            ASSERT_TRUE(io.srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
            EXPECT_EQ(static_cast<UCHAR*>(io.srb->SenseInfoBuffer)[2] & 0xF, 0x05) << "ILLEGAL REQUEST";
        }
        freeIo(io);
    }
    for (const auto& v : machine.violations()) ADD_FAILURE() << v.kind << ": " << v.message;
    EXPECT_TRUE(drive().hostFaults().empty()) << ::testing::PrintToString(drive().hostFaults());
}

}  // namespace
