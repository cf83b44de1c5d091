// Drive telemetry in the crash dump: the maker's drives register "DriveLog"
// records by class, the crash-dump instance's port claims them, and a bug
// check's secondary dump data carries the drive's telemetry in pieces as large
// as the system allows, later pieces continuing where earlier ones stopped,
// with a directory naming every piece.
#include <gtest/gtest.h>

#include "os/dump/DumpStack.h"
#include "platform/OsServices.h"
#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;
using TelemetrySet = hbxhw::nvme::NvmeConfig::TelemetrySet;
using hbxhw::nvme::NvmeController;

namespace {

constexpr USHORT kMaker = 0x1F7A;
constexpr ULONG kPiece = 0xA00000;

HarnessOptions driveOptions(USHORT vendor, USHORT device, USHORT subsystem) {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 16, .blockSize = 512, .eui64 = {}}};
    o.drive.vendorId = vendor;
    o.drive.deviceId = device;
    o.drive.subsystemId = subsystem;
    o.messages = 3;
    return o;
}

size_t driveLogCallbacks() {
    return hbxos::DumpStack::current().callbackCount(KbCallbackSecondaryDumpData, "DriveLog");
}

struct ClassRow {
    const char* name;
    USHORT vendor, device, subsystem;
    ULONG dataRecords;  // 150 MiB: 17; 40 MiB: 5; none: 0
};

class DriveLogRegistration : public NvmeHarness, public ::testing::WithParamInterface<ClassRow> {
protected:
    DriveLogRegistration() : NvmeHarness(driveOptions(GetParam().vendor, GetParam().device, GetParam().subsystem)) {}
};

TEST_P(DriveLogRegistration, RegistersOneDirectoryAndThePiecesOfTheDrivesClass) {
    const ClassRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    const ULONG expected = row.dataRecords != 0 ? row.dataRecords + 1 : 0;
    EXPECT_EQ(driveLogCallbacks(), expected);
    DriveLogBlock* block = context()->driveLog;
    if (row.dataRecords == 0) {
        EXPECT_EQ(block, nullptr);
        return;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->recordCount, expected);
    EXPECT_EQ(block->nextFree, 1u);
    EXPECT_EQ(block->pieceSize, kPiece);
    EXPECT_EQ(context()->dumpBlock.driveLogBlock, block) << "the crash-dump instance finds it";
    // A second start of the same port registers nothing more.
    port()->registerDriveLog();
    EXPECT_EQ(block->recordCount, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, DriveLogRegistration,
    ::testing::Values(ClassRow{"FamilySingleFirstSubsystem", kMaker, 0x5002, 0x0100, 17},
                      ClassRow{"FamilyRangeSecondSubsystem", kMaker, 0x513F, 0x0200, 5},
                      ClassRow{"FurtherIdAnySubsystem", kMaker, 0x5201, 0x7777, 17},
                      ClassRow{"FamilyOtherSubsystem", kMaker, 0x5100, 0x0300, 0},
                      ClassRow{"PastTheRange", kMaker, 0x5140, 0x0100, 0},
                      ClassRow{"OtherVendor", 0x1E0F, 0x5001, 0x0100, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class DriveLogLimit : public NvmeHarness {
protected:
    DriveLogLimit() : NvmeHarness(driveOptions(kMaker, 0x5001, 0x0100)) {}
};

// Drives of one context share 128 records: a drive whose 17 would pass them gets none.
TEST_F(DriveLogLimit, ADriveThatWouldPassTheRecordsGetsNone) {
    ASSERT_TRUE(bringUp());
    DriveLogBlock* block = context()->driveLog;
    ASSERT_NE(block, nullptr);
    for (int drive = 2; drive <= 7; ++drive) {
        port()->driveLog = {};  // stands for the next drive of the context
        port()->registerDriveLog();
    }
    EXPECT_EQ(block->recordCount, 1u + 7 * 17);
    port()->driveLog = {};
    port()->registerDriveLog();
    EXPECT_EQ(block->recordCount, 120u);
    EXPECT_EQ(driveLogCallbacks(), 120u);
}

// The dump: the crash-dump instance's port claims the records, the kernel asks every record
// (newest first), and what the pieces carry, concatenated, is the drive's telemetry.
class DriveLogDump : public NvmeHarness {
protected:
    explicit DriveLogDump(HarnessOptions o) : NvmeHarness(std::move(o)) {}

    // What the crash-dump instance's start does for the port.
    void claimAsCrashDumpInstance() {
        getDriverGlobals()->operatingMode = OperatingMode::CrashdumpHibernate;
        port()->driveLog.registered = 0;
        port()->registerDriveLog();
        getDriverGlobals()->operatingMode = OperatingMode::Normal;
    }

    struct Dump {
        std::vector<uint8_t> directory;
        std::vector<std::vector<uint8_t>> pieces;  // in the order the kernel asked
        std::vector<GUID> guids;
    };
    Dump bugCheck(uint32_t maximumAllowed) {
        auto data = hbxos::DumpStack::current().collectSecondaryData(maximumAllowed);
        // The capture switched the image to polled crash-dump operation; the test goes on once
        // what the machine still had to run ran that way.
        machine.runUntilIdle(10'000'000);
        getDriverGlobals()->operatingMode = OperatingMode::Normal;
        selectOsServices(0);
        Dump d;
        for (auto& item : data) {
            if (item.component != "DriveLog") continue;
            if (item.guid.Data4[6] == 0xFF && item.guid.Data4[7] == 0xFF) {
                d.directory = item.data;
            } else {
                d.pieces.push_back(item.data);
                d.guids.push_back(item.guid);
            }
        }
        return d;
    }

    // The telemetry the directory says the pieces carry, in piece order.
    static std::vector<uint8_t> joined(const Dump& d, ULONG device, ULONG subsystem) {
        std::vector<uint8_t> all;
        EXPECT_EQ(d.directory.size(), d.pieces.size() * 28);
        for (size_t i = 0; i < d.pieces.size() && (i + 1) * 28 <= d.directory.size(); ++i) {
            const uint8_t* e = d.directory.data() + i * 28;
            uint32_t bytes, controller;
            uint16_t dev, sub;
            std::memcpy(&bytes, e + 16, 4);
            std::memcpy(&controller, e + 20, 4);
            std::memcpy(&dev, e + 24, 2);
            std::memcpy(&sub, e + 26, 2);
            EXPECT_EQ(std::memcmp(e, &d.guids[i], 16), 0) << "entry " << i << " names its piece";
            EXPECT_EQ(d.guids[i].Data4[7], i) << "the newest record is piece 0";
            EXPECT_EQ(controller, 2u);
            EXPECT_EQ(dev, device);
            EXPECT_EQ(sub, subsystem);
            if (bytes == 0) {
                EXPECT_EQ(d.pieces[i].size(), 1u) << "an empty piece answers one byte";
                continue;
            }
            EXPECT_EQ(d.pieces[i].size(), bytes);
            all.insert(all.end(), d.pieces[i].begin(), d.pieces[i].end());
        }
        return all;
    }
};

HarnessOptions setDrive(std::vector<TelemetrySet> sets) {
    HarnessOptions o = driveOptions(kMaker, 0x5003, 0x0200);
    o.drive.telemetrySets = std::move(sets);
    return o;
}

class DriveLogSets : public DriveLogDump {
protected:
    DriveLogSets()
        : DriveLogDump(setDrive({
              {3, 4, 5, 10000},  // header kept for 60 bytes, three blocks of data
              {4, 1, 5, 8192},   // the same item again: skipped
              {4, 0, 60, 4096},  // an identifier past the seen bitmap: captured, 76 + one block
              {4, 1, 60, 100},   // and captured again: 84 + one block
              {4, 2, 7, 0},      // the whole 4096-byte header, no data
          })) {}
};

TEST_F(DriveLogSets, CarriesEveryItemOnceAndBoundsTheDrivesItemIdentifier) {
    ASSERT_TRUE(bringUp());
    claimAsCrashDumpInstance();
    DriveLogBlock* block = context()->driveLog;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->nextFree, 6u);
    for (ULONG r = 1; r < 6; ++r) EXPECT_EQ(block->records[r].port, port()) << r;
    EXPECT_EQ(block->records[0].dumpIndex, 0xFFFF);
    EXPECT_EQ(block->records[5].dumpIndex, 0);
    EXPECT_EQ(block->records[1].dumpIndex, 4);

    Dump d = bugCheck(1 << 20);
    ASSERT_EQ(d.pieces.size(), 5u);
    std::vector<uint8_t> got = joined(d, 0x5003, 0x0200);

    // What the drive holds: each captured set's kept header, then its data blocks.
    std::vector<uint8_t> want;
    auto set = [&](uint32_t index, size_t keep, size_t blocks) {
        const size_t header = want.size();
        for (size_t i = 0; i < keep; ++i) want.push_back(uint8_t(0xA5 ^ i));
        const auto& s = drive().config().telemetrySets[index];
        std::memcpy(&want[header], &s.version, 2);
        std::memcpy(&want[header + 2], &s.revision, 2);
        const uint32_t count = 5;
        std::memcpy(&want[header + 8], &count, 4);
        std::memcpy(&want[header + 20], &s.itemBytes, 4);
        std::memcpy(&want[header + (s.version == 3 ? 52 : 56)], &s.itemId, 4);
        for (size_t o = 4096; o < 4096 * (blocks + 1); ++o) want.push_back(NvmeController::telemetrySetByte(index, o));
    };
    set(0, 60, 3);
    set(2, 76, 1);
    set(3, 84, 1);
    set(4, 4096, 0);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_FALSE(port()->driveLog.failed);
    EXPECT_EQ(port()->driveLog.seen[0], 1u << 5 | 1u << 7);
    EXPECT_EQ(port()->driveLog.seen[6], 0u);
    EXPECT_TRUE(drive().hostFaults().empty());
}

class DriveLogSetsRefused : public DriveLogDump {
protected:
    DriveLogSetsRefused() : DriveLogDump(setDrive({{2, 0, 1, 8192}, {3, 4, 2, 4096}})) {}
};

// A header of a version the driver does not know stops the capture for good: no piece carries
// anything, and no later set is asked for.
TEST_F(DriveLogSetsRefused, AnUnknownHeaderVersionEndsTheCapture) {
    ASSERT_TRUE(bringUp());
    claimAsCrashDumpInstance();
    drive().clearHistory();
    Dump d = bugCheck(1 << 20);
    EXPECT_TRUE(joined(d, 0x5003, 0x0200).empty());
    EXPECT_TRUE(port()->driveLog.failed);
    size_t reads = 0;
    for (const auto& c : drive().history()) reads += c.opcode == 0xD2;
    EXPECT_EQ(reads, 1u);
}

struct BlockRow {
    const char* name;
    uint8_t code;          // header byte 3
    uint32_t blocks;
    uint32_t maximumAllowed;
    size_t blockBytes;     // what the code makes of a block
};

class DriveLogBlocks : public DriveLogDump, public ::testing::WithParamInterface<BlockRow> {
protected:
    static HarnessOptions options(const BlockRow& row) {
        HarnessOptions o = driveOptions(kMaker, 0x5120, 0x0100);
        o.drive.telemetryBlockCode = row.code;
        o.drive.telemetryBlocks = row.blocks;
        return o;
    }
    DriveLogBlocks() : DriveLogDump(options(GetParam())) {}
};

// The system allows less than 10 MiB per callback: every piece is as large as it allows, and
// each record goes on with the block after the last one its predecessor carried.
TEST_P(DriveLogBlocks, PiecesAsLargeAsTheSystemAllowsContinueTheCapture) {
    const BlockRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    claimAsCrashDumpInstance();
    Dump d = bugCheck(row.maximumAllowed);
    ASSERT_EQ(d.pieces.size(), 17u);
    EXPECT_EQ(context()->driveLog->pieceSize, std::min<uint32_t>(row.maximumAllowed, kPiece));
    for (const auto& p : d.pieces) EXPECT_LE(p.size(), row.maximumAllowed);
    std::vector<uint8_t> got = joined(d, 0x5120, 0x0100);

    std::vector<uint8_t> want(8192);
    for (size_t i = 0; i < want.size(); ++i) want[i] = uint8_t(0x3C ^ i);
    want[3] = row.code;
    want[0x2A0] = uint8_t(row.blocks >> 24);
    want[0x2A1] = uint8_t(row.blocks >> 16);
    want[0x2A2] = uint8_t(row.blocks >> 8);
    want[0x2A3] = uint8_t(row.blocks);
    for (uint32_t b = 0; b < row.blocks; ++b) {
        for (size_t i = 0; i < row.blockBytes; ++i) want.push_back(NvmeController::telemetryBlockByte(b, i));
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(port()->driveLog.blocksLeft, 0u);
    EXPECT_TRUE(drive().hostFaults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DriveLogBlocks,
    ::testing::Values(BlockRow{"QuarterMiBPiecesOddCode", 0x41, 20, 256 * 1024, 4 * (128 * 0x41 + 1)},
                      BlockRow{"WholePiecesEvenCode", 0x40, 30, 16u << 20, 4 * 128 * 0x40}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
