// SCSI requests through the NVMe child's translation, on our model and on
// QEMU's "nvme" device from one table of cases: UNMAP as Dataset Management,
// VERIFY as the drive's Verify, an unreadable block as MEDIUM ERROR naming
// the block, and the driver's own power-down path ending in a shutdown the
// controller reports complete. What the requests did is checked against the
// medium itself (the model's store, QEMU's image file), read behind the
// driver's back. The QEMU runs skip, saying why, where QEMU cannot start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nt/unitcontrol.h"
#include "nvme/NvmeRegisters.h"
#include "tests/nvme_scsi/ScsiHarness.h"

using namespace scsitest;
using nvmetest::Device;
using Bytes = std::vector<UCHAR>;

namespace {

constexpr uint64_t kBlocks = 131072;  // 64 MiB of 512-byte blocks on both devices
constexpr ULONG kBadLba = 120000;     // reads of this block fail on both devices

nvmetest::HarnessOptions optionsFor(Device device) {
    nvmetest::HarnessOptions o = defaultOptions();
    o.device = device;
    o.drive.namespaces = {{.nsid = 1, .blocks = kBlocks, .blockSize = 512, .eui64 = {}}};
    o.drive.mdts = 7;
    o.drive.nn = 256;
    o.qemu.imageBytes = kBlocks * 512;
    o.qemu.failedReadSectors = {kBadLba};
    o.qemu.traceEvents = {"pci_nvme_ub_*", "pci_nvme_err_*"};
    return o;
}

std::string deviceName(const testing::TestParamInfo<Device>& info) {
    return info.param == Device::Qemu ? "Qemu" : "Model";
}

class ScsiOnBothDevices : public ScsiHarness, public testing::WithParamInterface<Device> {
protected:
    ScsiOnBothDevices() : ScsiHarness(optionsFor(GetParam())) {}

    void SetUp() override {
        if (!deviceMissing().empty()) GTEST_SKIP() << "QEMU cannot serve as the device here: " << deviceMissing();
        if (GetParam() == Device::Model) {
            drive().store(1)->lbaFaults().add(kBadLba, 1, hbxhw::media::LbaFault{});
        }
        ASSERT_TRUE(bringUp());
    }

    void TearDown() override {
        if (drive_) {
            for (const auto& fault : drive().hostFaults()) ADD_FAILURE() << "host fault: " << fault;
        }
        if (qemu()) {
            std::string log = qemu()->log();
            for (size_t at = log.find("pci_nvme_ub_"); at != std::string::npos; at = log.find("pci_nvme_ub_", at + 1)) {
                ADD_FAILURE() << "undefined by the standard: " << log.substr(at, log.find('\n', at) - at);
            }
        }
    }

    // What the medium holds, read behind the driver's back (unflushed writes as a reader sees them).
    Bytes medium(uint64_t lba, uint64_t blocks) {
        if (qemu() != nullptr) {
            auto image = qemu()->readImage(lba * 512, blocks * 512);
            return Bytes(image.begin(), image.end());
        }
        Bytes out(blocks * 512);
        drive().store(1)->read(lba, blocks, out);
        return out;
    }

    static Bytes pattern(size_t bytes, uint32_t seed) {
        Bytes b(bytes);
        for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<UCHAR>((i * 131u + seed * 7u + (i >> 9)) ^ (seed >> 3));
        return b;
    }

    Bytes writeBlocks(ULONG lba, USHORT blocks, uint32_t seed) {
        Bytes data = pattern(blocks * 512u, seed);
        Request w = scsi(cdb10(0x2A, lba, blocks), blocks * 512u, data);
        EXPECT_EQ(w.status, SRB_STATUS_SUCCESS) << "write at " << lba;
        release(w);
        return data;
    }

    static Bytes unmapList(const std::vector<std::pair<ULONG64, ULONG>>& ranges) {
        Bytes list(8 + 16 * ranges.size(), 0);
        putBe16(list.data(), ULONG(list.size() - 2));
        putBe16(list.data() + 2, ULONG(16 * ranges.size()));
        for (size_t i = 0; i < ranges.size(); ++i) {
            putBe64(list.data() + 8 + 16 * i, ranges[i].first);
            putBe32(list.data() + 16 + 16 * i, ranges[i].second);
        }
        return list;
    }
    Request unmap(const Bytes& list) {
        std::vector<UCHAR> cdb = {0x42, 0, 0, 0, 0, 0, 0, UCHAR(list.size() >> 8), UCHAR(list.size()), 0};
        return scsi(cdb, ULONG(list.size()), list);
    }

    // Deallocated blocks read as the namespace promises (DLFEAT 001b: zeroes); with any other
    // promise nothing is said about their contents.
    bool deallocatedReadZero() { return (port()->identifyNamespaceBuffer[33] & 7) == 1; }
};

// ---------------------------------------------------------------- UNMAP

TEST_P(ScsiOnBothDevices, UnmapDeallocatesTheRangesItNamesAndNothingElse) {
    Bytes wrote = writeBlocks(8192, 128, 5);
    // Two descriptors, one ending where the next written block begins.
    Request r = unmap(unmapList({{8200, 16}, {8250, 30}}));
    ASSERT_EQ(r.status, SRB_STATUS_SUCCESS);
    Bytes now = medium(8192, 128);
    Bytes readBack(128 * 512);
    Request read = scsi(cdb10(0x28, 8192, 128), 128 * 512);
    ASSERT_EQ(read.status, SRB_STATUS_SUCCESS);
    std::memcpy(readBack.data(), read.data, readBack.size());
    EXPECT_TRUE(readBack == now) << "what the driver reads is what the medium holds";
    auto inRange = [](ULONG lba) { return (lba >= 8200 && lba < 8216) || (lba >= 8250 && lba < 8280); };
    for (ULONG block = 0; block < 128; ++block) {
        const ULONG lba = 8192 + block;
        const UCHAR* got = now.data() + 512 * block;
        if (!inRange(lba)) {
            ASSERT_EQ(0, std::memcmp(got, wrote.data() + 512 * block, 512)) << "block " << lba << " was not named";
        } else if (deallocatedReadZero()) {
            ASSERT_EQ(Bytes(got, got + 512), Bytes(512, 0)) << "block " << lba << " was deallocated";
        }
    }

    // A descriptor past the end is refused before anything is deallocated.
    Bytes before = medium(kBlocks - 64, 64);
    Request past = unmap(unmapList({{kBlocks - 64, 8}, {kBlocks - 4, 5}}));
    EXPECT_EQ(past.status, SRB_STATUS_INVALID_REQUEST);
    ASSERT_TRUE(past.autosense());
    EXPECT_EQ(past.senseKey(), SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(past.asc(), 0x21);
    EXPECT_TRUE(medium(kBlocks - 64, 64) == before);
}

// ---------------------------------------------------------------- VERIFY and medium errors

TEST_P(ScsiOnBothDevices, VerifyChecksTheMediumThroughTheDrivesVerify) {
    writeBlocks(3000, 64, 9);
    EXPECT_EQ(scsi(cdb16(0x8F, 3000, 64), 0).status, SRB_STATUS_SUCCESS);
    Request bad = scsi(cdb10(0x2F, kBadLba, 1), 0);
    if (!port()->translator.supportsVerify()) {
        // Without the drive's Verify the request is answered as it always was.
        EXPECT_EQ(bad.status, SRB_STATUS_SUCCESS);
        return;
    }
    ASSERT_EQ(bad.status, SRB_STATUS_ERROR);
    ASSERT_TRUE(bad.autosense());
    EXPECT_EQ(bad.senseKey(), SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(bad.asc(), 0x11);
    EXPECT_EQ(bad.sense()[0], 0xF0) << "VALID: the block is named";
    EXPECT_EQ(be32(bad.sense() + 3), kBadLba);
}

// An unreadable block: MEDIUM ERROR 11/00 on every read that covers it, naming it when the
// read covered one block, or when the completion's More bit promised an error log entry that
// names it (our model sets More on every failed command, QEMU on none); its neighbours read
// and write as before.
TEST_P(ScsiOnBothDevices, AnUnreadableBlockIsAMediumErrorThatNamesTheBlock) {
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG blocks;
        bool namesBlock;
    };
    const Row rows[] = {
        {"READ(10) of the block", cdb10(0x28, kBadLba, 1), 1, true},
        {"READ(16) of the block", cdb16(0x88, kBadLba, 1), 1, true},
        {"READ(6) of the block", cdb6(0x08, kBadLba, 1), 1, true},
        {"READ(10) over the block", cdb10(0x28, kBadLba - 4, 8), 8, false},
    };
    for (const Row& row : rows) {
        Request r = scsi(row.cdb, row.blocks * 512);
        ASSERT_EQ(r.status, SRB_STATUS_ERROR) << row.name;
        ASSERT_TRUE(r.autosense()) << row.name;
        EXPECT_EQ(r.srb->ScsiStatus, SCSISTAT_CHECK_CONDITION) << row.name;
        EXPECT_EQ(r.senseKey(), SCSI_SENSE_MEDIUM_ERROR) << row.name;
        EXPECT_EQ(r.asc(), 0x11) << row.name;
        EXPECT_EQ(r.ascq(), 0) << row.name;
        const bool named = row.namesBlock || GetParam() == Device::Model;
        EXPECT_EQ(r.sense()[0], named ? 0xF0 : 0x70) << row.name;
        EXPECT_EQ(be32(r.sense() + 3), named ? kBadLba : 0u) << row.name;
        release(r);
    }
    EXPECT_EQ(scsi(cdb10(0x28, kBadLba - 8, 8), 8 * 512).status, SRB_STATUS_SUCCESS);
    Bytes after = writeBlocks(kBadLba + 1, 4, 11);
    EXPECT_TRUE(medium(kBadLba + 1, 4) == after);
}

// ---------------------------------------------------------------- shutdown

// The driver's own power-down (an adapter D3 request for a system shutdown) ends in a normal
// shutdown the controller reports complete, with everything written on the medium; power-up
// brings the controller back through a restart and the data reads back.
TEST_P(ScsiOnBothDevices, PowerDownShutsTheControllerDownAndPowerUpRestartsIt) {
    Bytes wrote = writeBlocks(60000, 8, 3);  // no FUA: on the model it waits in the drive's cache
    ASSERT_EQ(power(StorPowerDeviceD3, StorPowerActionShutdown), SRB_STATUS_SUCCESS);
    EXPECT_EQ(port()->state, NvmePortState::ShutDown);
    EXPECT_EQ(port()->registers.read32(nvmereg::CC) >> 14 & 3, 1u) << "normal shutdown";
    EXPECT_EQ(port()->registers.read32(nvmereg::CSTS) >> 2 & 3, 2u) << "shutdown complete";
    if (drive_) {
        EXPECT_EQ(drive().store(1)->unflushedSectors(), 0u) << "nothing left in the drive's cache";
        EXPECT_EQ(drive().ioSqCount(), 0u) << "the I/O queues were deleted first";
    }
    EXPECT_TRUE(medium(60000, 8) == wrote);
    Request refused = scsi(cdb10(0x28, 60000, 8), 4096);
    EXPECT_EQ(refused.status, SRB_STATUS_NOT_POWERED);

    ASSERT_EQ(power(StorPowerDeviceD0, StorPowerActionNone), SRB_STATUS_SUCCESS);
    EXPECT_EQ(port()->state, NvmePortState::Started);
    Request back = scsi(cdb10(0x28, 60000, 8), 4096);
    ASSERT_EQ(back.status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(Bytes(back.data, back.data + 4096) == wrote);
    Bytes more = writeBlocks(60100, 16, 4);
    EXPECT_TRUE(medium(60100, 16) == more);
}

INSTANTIATE_TEST_SUITE_P(Devices, ScsiOnBothDevices, testing::Values(Device::Model, Device::Qemu), deviceName);

}  // namespace
