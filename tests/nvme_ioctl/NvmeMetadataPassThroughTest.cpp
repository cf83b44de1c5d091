// Pass-through reads, writes and compares on namespaces whose blocks carry
// metadata, through the controller model. With extended LBAs each block's
// metadata travels behind its data, so the caller's area must hold both; with
// separate metadata the drive would move it through the command's metadata
// pointer, for which the driver has no buffer, so such commands never reach
// the drive. The model takes the metadata from (or puts it at) whatever address
// the command names: a pointer of 0 is a DMA outside the machine's memory.
#include <gtest/gtest.h>

#include <vector>

#include "nvme/NamespaceTable.h"
#include "platform/DriverGlobals.h"
#include "tests/nvme_ioctl/NvmeIoctlHarness.h"

using namespace nvmeioctltest;

namespace {

constexpr uint16_t kMetadataBytes = 8;

// Namespace 1 keeps 8 metadata bytes per block apart, namespace 2 behind each block's data,
// namespace 3 has none (LUNs 0, 1 and 2).
nvmetest::HarnessOptions nvmeMetadataOptions() {
    nvmetest::HarnessOptions o = ioctlOptions();
    hbxhw::nvme::NamespaceSpec separate{.nsid = 1, .blocks = 1 << 12, .blockSize = 512, .eui64 = {}};
    separate.metadataSize = kMetadataBytes;
    hbxhw::nvme::NamespaceSpec extended{.nsid = 2, .blocks = 1 << 12, .blockSize = 512, .eui64 = {}};
    extended.metadataSize = kMetadataBytes;
    extended.extendedMetadata = true;
    hbxhw::nvme::NamespaceSpec noMetadata{.nsid = 3, .blocks = 1 << 12, .blockSize = 512, .eui64 = {}};
    o.drive.namespaces = {separate, extended, noMetadata};
    return o;
}

class NvmeMetadataTest : public IoctlHarness {
protected:
    NvmeMetadataTest() : IoctlHarness(nvmeMetadataOptions()) {}
    ~NvmeMetadataTest() override { getDriverGlobals()->winPe = 0; }

    // A Read (0x02), Write (0x01) or Compare (0x05) of blocks from LBA 0 with room for dataBytes
    // at offset 164; the caller's own metadata pointer is set, as a caller may.
    Request command(UCHAR opcode, ULONG nsid, ULONG blocks, ULONG dataBytes) {
        Request r = passThrough(opcode, 0, dataBytes, 1, nsid);
        r.set64(48, 0x1000);
        r.set32(80, blocks - 1);
        return r;
    }
};

TEST_F(NvmeMetadataTest, TheNamespaceTableKnowsEachNamespacesMetadata) {
    ASSERT_TRUE(bringUp());
    struct {
        UCHAR lun;
        USHORT metadataSize;
        UCHAR extended;
    } cases[] = {{0, kMetadataBytes, 0}, {1, kMetadataBytes, 1}, {2, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.lun));
        const NvmeNamespace* ns = port()->namespaces.find(c.lun);
        ASSERT_NE(ns, nullptr);
        EXPECT_EQ(ns->blockSize, 512u);
        EXPECT_EQ(ns->metadataSize, c.metadataSize);
        EXPECT_EQ(ns->extendedMetadata, c.extended);
    }
}

TEST_F(NvmeMetadataTest, CommandsReachTheDriveOnlyWhenTheCallersAreaTakesAllTheyMove) {
    ASSERT_TRUE(bringUp());
    // Write and Compare are for the preinstallation environment only; Read is for everyone.
    getDriverGlobals()->winPe = 1;
    struct {
        const char* name;
        UCHAR opcode;
        ULONG nsid;
        ULONG blocks;
        ULONG dataBytes;
        bool sent;
    } cases[] = {
        {"read, separate metadata", 0x02, 1, 1, 512, false},
        {"write, separate metadata", 0x01, 1, 1, 512, false},
        {"compare, separate metadata", 0x05, 1, 2, 1024, false},
        {"read of two extended blocks into their data alone", 0x02, 2, 2, 1024, false},
        {"write of two extended blocks from their data alone", 0x01, 2, 2, 1024, false},
        {"read of two extended blocks with their metadata", 0x02, 2, 2, 2 * (512 + kMetadataBytes), true},
        {"read without metadata", 0x02, 3, 2, 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drive().clearHistory();
        Request r = command(c.opcode, c.nsid, c.blocks, c.dataBytes);
        if (c.sent) {
            EXPECT_EQ(send(r), SRB_STATUS_SUCCESS);
            EXPECT_EQ(r.returnCode(), 1u);
            EXPECT_EQ(completionOf(r).status & 0xFFFE, 0u) << "the drive's answer";
        } else {
            EXPECT_EQ(send(r), SRB_STATUS_INVALID_REQUEST);
            EXPECT_EQ(r.returnCode(), 6u);
        }
        EXPECT_EQ(sent(c.opcode, 1) + sent(c.opcode, 2) + sent(c.opcode, 3), c.sent ? 1u : 0u);
        EXPECT_TRUE(guardIntact(r));
    }
    EXPECT_EQ(dmaViolations(), 0u);
    EXPECT_TRUE(drive().hostFaults().empty()) << ::testing::PrintToString(drive().hostFaults());
}

TEST_F(NvmeMetadataTest, ExtendedBlocksRoundTripWithTheirMetadata) {
    ASSERT_TRUE(bringUp());
    getDriverGlobals()->winPe = 1;
    constexpr ULONG kBlocks = 3;
    constexpr ULONG kBytes = kBlocks * (512 + kMetadataBytes);
    std::vector<UCHAR> pattern(kBytes);
    for (ULONG i = 0; i < kBytes; ++i) pattern[i] = static_cast<UCHAR>(i * 7 + 3);

    Request write = command(0x01, 2, kBlocks, kBytes);
    std::memcpy(write.buffer + 164, pattern.data(), kBytes);
    ASSERT_EQ(send(write), SRB_STATUS_SUCCESS);
    EXPECT_EQ(completionOf(write).status & 0xFFFE, 0u);

    Request read = command(0x02, 2, kBlocks, kBytes);
    ASSERT_EQ(send(read), SRB_STATUS_SUCCESS);
    EXPECT_EQ(completionOf(read).status & 0xFFFE, 0u);
    EXPECT_EQ(std::vector<UCHAR>(read.buffer + 164, read.buffer + 164 + kBytes), pattern);

    // The drive compares the metadata too: one byte of the last block's metadata differs.
    struct {
        const char* name;
        ULONG changedAt;  // kBytes: nothing changed
        bool equal;
    } compares[] = {{"the same", kBytes, true}, {"other metadata", kBytes - 1, false}};
    for (const auto& c : compares) {
        SCOPED_TRACE(c.name);
        Request compare = command(0x05, 2, kBlocks, kBytes);
        std::memcpy(compare.buffer + 164, pattern.data(), kBytes);
        if (c.changedAt < kBytes) compare.buffer[164 + c.changedAt] ^= 0xFF;
        ASSERT_EQ(send(compare), SRB_STATUS_SUCCESS);
        EXPECT_EQ((completionOf(compare).status & 0xFFFE) == 0, c.equal);
        EXPECT_TRUE(guardIntact(compare));
    }
    EXPECT_TRUE(guardIntact(read));
    EXPECT_EQ(dmaViolations(), 0u);
}

}  // namespace
